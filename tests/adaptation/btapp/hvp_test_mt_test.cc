// The TEST sub-system end to end in one process: the framework's client on a
// real bridge socket (private network namespace), an application task that
// runs the test mode's mail, the real protocol and transport tasks, and the
// scripted fake controller on a pty that sees the radio-test commands.
#include "adaptation/btapp/hvp_test.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::eventually;
using hvp::test::VendorRig;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

const bool g_netns = [] { return unshare(CLONE_NEWNET) == 0; }();

Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The framework's radio-test record p0..p22.
Bytes txrx(uint32_t mode, uint8_t p4 = 0) {
  Bytes r = u32le(mode);
  r.push_back(p4);
  for (uint8_t i = 5; i < 23; ++i) r.push_back(static_cast<uint8_t>(0xA0 + i));  // p5..p22 = A5..B6
  return r;
}
// command u32, length u16, data.
Bytes tst_cmd(uint32_t cmd, const Bytes& data, int len_field = -1) {
  Bytes m = u32le(cmd);
  const uint16_t n = len_field < 0 ? static_cast<uint16_t>(data.size()) : static_cast<uint16_t>(len_field);
  m.push_back(uint8_t(n));
  m.push_back(uint8_t(n >> 8));
  return cat(m, data);
}

std::atomic<int> g_disabled{0}, g_enabled{0};
const uint32_t kMask[2] = {0x10, 0};
const tHVP_TST_MAIN_HOOKS kHooks = {
    [](const uint32_t*) { return ++g_disabled, 0; },
    [](const uint32_t*) { return ++g_enabled, 0; },
    [](uint8_t) { return 1; },
    [] { return uint8_t{0}; },
    kMask,
};

// The application task of this process: the test mode's two mails.
void appl_task(void*) {
  for (;;) {
    const tGKI_EVENT_MASK ev = GKI_wait(TASK_MBOX_0_EVT_MASK | GKI_SHUTDOWN_EVT, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      int free_it = 1;
      if (p->event == 0x0800) free_it = HVP_TstHandleTestModeEvent(p, &btapp_dm_testmode_cb);
      if (p->event == 0x0801) free_it = KSN_TstHandleHciCbackEvent(p);
      if (free_it) GKI_freebuf(p);
    }
  }
}

class TestMode : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
    log_ = rig_.root() + "/hvpd.log";
    setenv("HVPD_LOG_FILE", log_.c_str(), 1);
    hvp_log_reopen();
    appl_trace_level = 5;
    g_disabled = 0;
    g_enabled = 0;
    btapp_dm_testmode_cb = 0;
    hvp_test_mode_cb.handle = -1;
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    // Test mode takes a device that is up: its scan steps fail on one that
    // has not been reset.
    ASSERT_TRUE(rig_.in_btu([] { BTM_DeviceReset(nullptr); }));
    ASSERT_TRUE(eventually(
        [&] {
          bool up = false;
          return rig_.in_btu([&] { up = BTM_IsDeviceUp(); }) && up;
        },
        milliseconds(10000)));
    rig_.settle(milliseconds(100));
    ASSERT_EQ(GKI_create_task(appl_task, APPL_TASK, "APPL", nullptr, 0), 0);
    hvp_tst_register_main_hooks(&kHooks);
    ASSERT_EQ(HVP_IF_ServerInit(), 0);
    ASSERT_EQ(HVP_TestmodeInit(0), 0);
    EXPECT_EQ(HVP_TestmodeInit(0), 0) << "a second start keeps the registration";
    ASSERT_TRUE(eventually([&] { return client_.connect(); }));
    ASSERT_EQ(client_.attach(SUB_TEST), 0);
  }
  void TearDown() override {
    if (!g_netns) return;
    client_.close();
    HVP_IF_UnregisterSubSystem(SUB_TEST);
    HVP_IF_ServerShutdown();
    rig_.stop();
    hvp_tst_register_main_hooks(nullptr);
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
  }
  void send(uint16_t id, const Bytes& params) { ASSERT_TRUE(client_.send(id, SUB_TEST, params)); }
  // The next answer: its id and parameters ({0} id on time-out).
  hvpif::Message answer(int timeout_ms = 5000) {
    hvpif::Message m;
    if (client_.recv(&m, timeout_ms) != 1) m.id = 0;
    return m;
  }
  void expect_answer(uint16_t id, const Bytes& params, const char* what) {
    const hvpif::Message m = answer();
    EXPECT_EQ(m.id, id) << what << "\n" << log();
    EXPECT_EQ(m.sub, SUB_TEST) << what;
    EXPECT_EQ(m.params, params) << what;
  }
  void expect_silence(const char* what) {
    hvpif::Message m;
    EXPECT_EQ(client_.recv(&m, 700), 0) << what << ": answered 0x" << std::hex << m.id;
  }
  void set(uint32_t mode, uint32_t expect) {
    send(HVPIF_TST_SET_TESTMODE, u32le(mode));
    expect_answer(HVPIF_TST_SET_TESTMODE_RSP, u32le(expect), "SET_TESTMODE");
  }
  size_t count(uint16_t opcode) { return rig_.fc().commands(opcode).size(); }
  Bytes params_of(uint16_t opcode, size_t nth = 1) { return rig_.command_params(opcode, nth); }
  std::string log() const { return hvpd_test::read_file(log_); }

  VendorRig rig_{{}, false};
  hvpif::Client client_;
  std::string log_;
};

TEST_F(TestMode, SwitchAndStateQueries) {
  // Before test mode: DUT is refused and the controller left alone; state 0.
  send(HVPIF_TST_SET_TESTMODE, u32le(0x11));
  expect_answer(HVPIF_TST_SET_TESTMODE_RSP, u32le(0), "DUT before test mode");
  send(HVPIF_TST_GET_TST_STATE, u32le(0xFFFFFFFF));
  expect_answer(HVPIF_TST_GET_TST_STATE_RSP, u32le(0), "state before");
  // SET 1 twice: {1} both times (the second already idle).
  set(1, 1);
  set(1, 1);
  EXPECT_EQ(HVP_GetTestmodeState(), HVP_TST_ST_IDLE);
  send(HVPIF_TST_GET_TST_STATE, u32le(0xFFFFFFFF));
  expect_answer(HVPIF_TST_GET_TST_STATE_RSP, u32le(1), "state in test mode");
  EXPECT_EQ(count(0x1803), 0u) << "no Enable Device Under Test so far";
  EXPECT_EQ(g_disabled.load(), 0) << "idle test mode keeps the profiles";
  // A trace level: echoed.
  set(0xFFFF0305u, 0xFFFF0305u);
  // A mode nobody knows: no answer; the next request is served.
  send(HVPIF_TST_SET_TESTMODE, u32le(0x77));
  send(HVPIF_TST_GET_TST_STATE, u32le(0xFFFFFFFF));
  expect_answer(HVPIF_TST_GET_TST_STATE_RSP, u32le(1), "after an unknown mode");
  // SET 0 from idle ends test mode at once.
  set(0, 0);
  EXPECT_EQ(HVP_GetTestmodeState(), HVP_TST_ST_NORMAL);
  EXPECT_EQ(btapp_dm_testmode_cb, 0);
}

TEST_F(TestMode, DutAndLeavingItThroughAReset) {
  set(1, 1);
  const size_t resets = count(0x0C03);
  set(0x11, 0x11);
  ASSERT_TRUE(rig_.fc().wait_command(0x1803, milliseconds(5000)).has_value()) << "Enable Device Under Test";
  EXPECT_EQ(HVP_GetTestmodeState(), HVP_TST_ST_DUT);
  EXPECT_EQ(g_disabled.load(), 1) << "profiles off for DUT";
  set(0x11, 0x11);  // again in DUT: done
  EXPECT_EQ(g_disabled.load(), 1) << "switched off once";
  // SET 0 in DUT: no answer; the controller is reset, then profiles are back and the state is 0.
  send(HVPIF_TST_SET_TESTMODE, u32le(0));
  expect_silence("SET 0 in DUT");
  ASSERT_TRUE(rig_.fc().wait_command(0x0C03, milliseconds(5000), resets + 1).has_value()) << "HCI Reset";
  ASSERT_TRUE(eventually([&] { return HVP_GetTestmodeState() == HVP_TST_ST_NORMAL; }, milliseconds(10000))) << log();
  EXPECT_TRUE(eventually([&] { return g_enabled.load() == 1; }));
  EXPECT_EQ(btapp_dm_testmode_cb, 0);
  send(HVPIF_TST_GET_TST_STATE, u32le(0xFFFFFFFF));
  expect_answer(HVPIF_TST_GET_TST_STATE_RSP, u32le(0), "after leaving DUT");
}

struct RadioCase {
  const char* what;
  Bytes record;
  uint16_t opcode;  // 0: nothing goes to the controller
  Bytes vsc;        // its parameters
  uint8_t status;   // the controller's answer
  Bytes answer;     // 0x11EA
};
void PrintTo(const RadioCase& c, std::ostream* os) { *os << c.what; }

class TestModeRadio : public TestMode, public ::testing::WithParamInterface<RadioCase> {};

TEST_P(TestModeRadio, CommandOnTheWireAndItsAnswer) {
  const RadioCase& c = GetParam();
  if (c.opcode != 0) rig_.fc().on(c.opcode, {hvp::test::complete({c.status})});
  set(1, 1);
  send(HVPIF_TST_TX_RX_TEST, c.record);
  expect_answer(HVPIF_TST_TX_RX_TEST_RSP, c.answer, c.what);
  if (c.opcode == 0) {
    for (uint16_t op : {HVP_TST_OPC_CARRIER, HVP_TST_OPC_TX, HVP_TST_OPC_RX}) EXPECT_EQ(count(op), 0u) << c.what;
    return;
  }
  EXPECT_EQ(params_of(c.opcode), c.vsc) << c.what;
  EXPECT_EQ(g_disabled.load(), 1) << c.what << ": profiles off for a radio test";
}

// p5..p22 are A5..B6: the address A5..AA, p11 AB, p12 AC, p13 AD, p14 AE,
// p15 AF, p16 B0, p17 B1, p18 B2, p19 B3, p20 B4, p21 B5, p22 B6.
INSTANTIATE_TEST_SUITE_P(
    Records, TestModeRadio,
    ::testing::Values(
        RadioCase{"transmitter test", txrx(0x31), HVP_TST_OPC_TX,
                  {0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAF, 0xB0, 0xB1, 0xB4, 0xB5, 0xB6, 0xB2, 0xB3}, 0x00,
                  cat(u32le(0x31), u32le(0))},
        RadioCase{"receiver test", txrx(0x41), HVP_TST_OPC_RX,
                  {0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xB0, 0xB1, 0xB4, 0xB5, 0xB6}, 0x00,
                  cat(u32le(0x41), u32le(0))},
        RadioCase{"carrier with a channel byte", txrx(0x21, 0x27), HVP_TST_OPC_CARRIER, {0x27, 0x02}, 0x00,
                  cat(u32le(0x21), u32le(0))},
        RadioCase{"carrier without", txrx(0x21), HVP_TST_OPC_CARRIER, {0x00, 0xAD, 0xAE, 0xB0, 0xB2, 0xB3}, 0x00,
                  cat(u32le(0x21), u32le(0))},
        RadioCase{"controller refuses (as btvirt does)", txrx(0x31), HVP_TST_OPC_TX,
                  {0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAF, 0xB0, 0xB1, 0xB4, 0xB5, 0xB6, 0xB2, 0xB3}, 0x01,
                  cat(u32le(0x31), u32le(1))},
        RadioCase{"code above the state map", txrx(0x50), 0, {}, 0, cat(u32le(0x50), u32le(0xFFFFFFFF))},
        RadioCase{"largest code", txrx(0xFFFFFFFF), 0, {}, 0, cat(u32le(0xFFFFFFFF), u32le(0xFFFFFFFF))},
        RadioCase{"idle code is no test", txrx(0x01), 0, {}, 0, cat(u32le(0x01), u32le(0xFFFFFFFF))}));

TEST_F(TestMode, RadioTestWithoutTestModeIsRefused) {
  for (uint32_t mode : {0x21u, 0x31u, 0x41u}) {
    send(HVPIF_TST_TX_RX_TEST, txrx(mode));
    expect_answer(HVPIF_TST_TX_RX_TEST_RSP, cat(u32le(mode), u32le(0xFFFFFFFF)), "without test mode");
  }
  rig_.settle(milliseconds(50));
  for (uint16_t op : {HVP_TST_OPC_CARRIER, HVP_TST_OPC_TX, HVP_TST_OPC_RX}) EXPECT_EQ(count(op), 0u);
  EXPECT_EQ(g_disabled.load(), 0);
}

TEST_F(TestMode, ReceiverReportsAreRelayedAndOthersNot) {
  // The receiver test's Command Complete, then two vendor events: one that is
  // not a receiver report (first byte 6) and one that is.
  rig_.fc().on(HVP_TST_OPC_RX, {hvp::test::complete({0x00}),
                                hvp::test::event(0xFF, {0x06, 0x01}).after(milliseconds(400)),
                                hvp::test::event(0xFF, {0x07, 0x11, 0x22}).after(milliseconds(50))});
  set(1, 1);
  send(HVPIF_TST_TX_RX_TEST, txrx(0x41));
  expect_answer(HVPIF_TST_TX_RX_TEST_RSP, cat(u32le(0x41), u32le(0)), "receiver test");
  expect_answer(HVPIF_TST_SEND_TST_CMD_RSP, {0xFF, 0xFF, 0x01, 0x02, 4, 0, 0xFF, 0x07, 0x11, 0x22}, "report");
  expect_silence("only the report");
}

TEST_F(TestMode, RunningTestAndAnotherRequest) {
  rig_.fc().on(HVP_TST_OPC_TX, {hvp::test::complete({0x00})});
  set(1, 1);
  send(HVPIF_TST_TX_RX_TEST, txrx(0x31));
  expect_answer(HVPIF_TST_TX_RX_TEST_RSP, cat(u32le(0x31), u32le(0)), "first");
  const size_t resets = count(0x0C03);
  // The same test again: the controller is reset and the command sent again.
  send(HVPIF_TST_TX_RX_TEST, txrx(0x31));
  expect_answer(HVPIF_TST_TX_RX_TEST_RSP, cat(u32le(0x31), u32le(0)), "again");
  EXPECT_TRUE(rig_.fc().wait_command(0x0C03, milliseconds(5000), resets + 1).has_value());
  EXPECT_EQ(count(HVP_TST_OPC_TX), 2u);
  // The reset brings the state back to idle; then a receiver test runs.
  ASSERT_TRUE(eventually([&] { return HVP_GetTestmodeState() == HVP_TST_ST_IDLE; }, milliseconds(10000))) << log();
  rig_.fc().on(HVP_TST_OPC_RX, {hvp::test::complete({0x00})});
  send(HVPIF_TST_TX_RX_TEST, txrx(0x41));
  expect_answer(HVPIF_TST_TX_RX_TEST_RSP, cat(u32le(0x41), u32le(0)), "receiver after the reset");
  // In the receiver test, a transmitter request starts a reset and is refused without answer.
  send(HVPIF_TST_TX_RX_TEST, txrx(0x31));
  expect_silence("refused while another test runs");
  EXPECT_EQ(count(HVP_TST_OPC_TX), 2u);
}

struct CmdCase {
  const char* what;
  Bytes msg;        // SEND_TST_CMD parameters
  Bytes answer;     // empty: none
  uint16_t opcode;  // HCI command that must go out (0: none checked)
  Bytes params;
};
void PrintTo(const CmdCase& c, std::ostream* os) { *os << c.what; }

class TestModeCommands : public TestMode, public ::testing::WithParamInterface<CmdCase> {};

TEST_P(TestModeCommands, AnswerAndWire) {
  const CmdCase& c = GetParam();
  // The stack commands need a controller that is up (the fixture's reset).
  send(HVPIF_TST_SEND_TST_CMD, c.msg);
  if (c.answer.empty()) {
    expect_silence(c.what);
  } else {
    expect_answer(HVPIF_TST_SEND_TST_CMD_RSP, c.answer, c.what);
  }
  if (c.opcode != 0) {
    EXPECT_EQ(params_of(c.opcode), c.params) << c.what;
  }
  // The channel still serves: the capture query answers.
  send(HVPIF_TST_SEND_TST_CMD, tst_cmd(0x03000000, {'S'}));
  expect_answer(HVPIF_TST_SEND_TST_CMD_RSP, {0, 0, 0, 3, 2, 0, 'S', 1}, "capture query after");
}

// AFH 10..20 marked bad: bits 10..20 of the 79-bit map cleared.
const Bytes kAfhMap = {0xFF, 0x03, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};

INSTANTIATE_TEST_SUITE_P(
    Table, TestModeCommands,
    ::testing::Values(
        CmdCase{"AFH channels", tst_cmd(0x01000C3F, {10, 20}), {0x3F, 0x0C, 0, 1, 1, 0, 0}, 0x0C3F, kAfhMap},
        CmdCase{"AFH without its range", tst_cmd(0x01000C3F, {10}), {0x3F, 0x0C, 0, 1, 1, 0, 1}, 0, {}},
        CmdCase{"SSP debug 6", tst_cmd(0x01001804, {6}), {0x04, 0x18, 0, 1, 1, 0, 1}, 0, {}},
        CmdCase{"stack opcode not handled", tst_cmd(0x01000C03, {}), {0x03, 0x0C, 0, 1, 1, 0, 1}, 0, {}},
        CmdCase{"capture: bad id", tst_cmd(0x03000000, {'X'}), {0, 0, 0, 3, 2, 0, 'X', 1}, 0, {}},
        CmdCase{"unknown class", tst_cmd(0x02000000, {1}), {}, 0, {}},
        CmdCase{"class with the top bit set", tst_cmd(0xF0000000, {1}), {}, 0, {}},
        CmdCase{"length above 1138", cat(tst_cmd(0x03000000, {'S'}, 1139), Bytes(1138, 'S')), {}, 0, {}},
        CmdCase{"length above the bytes sent", tst_cmd(0x03000000, {'S', 'S'}, 10), {}, 0, {}},
        CmdCase{"no length", u32le(0x03000000), {}, 0, {}}));

TEST_F(TestMode, SspDebugIsAnnouncedEachTime) {
  for (int i = 0; i < 2; ++i) {
    send(HVPIF_TST_SEND_TST_CMD, tst_cmd(0x01001804, {5}));
    expect_answer(HVPIF_TST_SEND_TST_CMD_RSP, {0x04, 0x18, 0, 1, 1, 0, 0}, "debug on");
  }
  send(HVPIF_TST_SEND_TST_CMD, tst_cmd(0x01001804, {4}));
  expect_answer(HVPIF_TST_SEND_TST_CMD_RSP, {0x04, 0x18, 0, 1, 1, 0, 0}, "debug off");
  const std::string l = log();
  size_t n = 0;
  for (size_t at = l.find("debug mode switched ON"); at != std::string::npos;
       at = l.find("debug mode switched ON", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 2u) << l;
  EXPECT_NE(l.find(" W HVP-BTAPP_TST: HVP_StackHciCmd(): simple pairing debug mode switched ON"), std::string::npos)
      << "at warning level\n" << l;
}

TEST_F(TestMode, FloodOfRequestsStaysServed) {
  // Many requests in one write: each is answered, or dropped beyond the share; none is lost silently
  // to a later one, and the bridge keeps serving.
  Bytes burst;
  for (int i = 0; i < 200; ++i) {
    const Bytes p = u32le(0xFFFFFFFF);
    burst.insert(burst.end(), {0x64, 0x11, 6, 0, SUB_TEST, 0});
    burst.insert(burst.end(), p.begin(), p.end());
  }
  ASSERT_TRUE(client_.send_raw(burst));
  int answers = 0;
  hvpif::Message m;
  while (client_.recv(&m, 1500) == 1) {
    EXPECT_EQ(m.id, HVPIF_TST_GET_TST_STATE_RSP);
    ++answers;
  }
  EXPECT_GE(answers, 8);
  EXPECT_LE(answers, 200);
  send(HVPIF_TST_GET_TST_STATE, u32le(0xFFFFFFFF));
  expect_answer(HVPIF_TST_GET_TST_STATE_RSP, u32le(0), "after the flood");
}

// Mail buffers come back from the pools with whatever their last user left
// in the header: the request is still read where it was written.
TEST_F(TestMode, MailInAReusedBuffer) {
  for (const auto& [size, count] : {std::pair<uint16_t, int>{GKI_BUF0_SIZE, GKI_BUF0_MAX},
                                    std::pair<uint16_t, int>{GKI_BUF3_SIZE, GKI_BUF3_MAX}}) {
    std::vector<BT_HDR*> bufs;
    for (int i = 0; i < count; ++i) {
      auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(size - sizeof(BT_HDR))));
      if (p == nullptr) break;
      std::memset(p, 0xEE, size);
      p->offset = static_cast<uint16_t>(size / 2);
      bufs.push_back(p);
    }
    for (BT_HDR* p : bufs) GKI_freebuf(p);
  }
  set(1, 1);
  send(HVPIF_TST_SEND_TST_CMD, tst_cmd(0x03000000, {'S'}));
  expect_answer(HVPIF_TST_SEND_TST_CMD_RSP, {0, 0, 0, 3, 2, 0, 'S', 1}, "capture query");
}

// The mail built from a control message: the record's address reversed, the
// command's length checked against the limit and what came.
TEST(TestModeMail, BuiltFromTheControlMessage) {
  uint8_t out[HVP_TST_MAX_CMD_LEN + HVP_TST_CMD_HDR_LEN];
  const Bytes rec = txrx(0x31, 0x05);
  ASSERT_EQ(hvp_tst_build_mail(HVPIF_TST_TX_RX_TEST, rec.data(), uint16_t(rec.size()), out, sizeof out), 24);
  EXPECT_EQ(Bytes(out, out + 24), (Bytes{0x31, 0, 0, 0, 0x05, 0xAA, 0xA9, 0xA8, 0xA7, 0xA6, 0xA5, 0x00, 0xAB, 0xAC,
                                         0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6}));
  EXPECT_EQ(hvp_tst_build_mail(HVPIF_TST_TX_RX_TEST, rec.data(), 22, out, sizeof out), -1) << "short record";
  EXPECT_EQ(hvp_tst_build_mail(HVPIF_TST_SET_TESTMODE, rec.data(), 3, out, sizeof out), -1) << "short mode";
  const Bytes full = cat(tst_cmd(0x03000000, {}, 1138), Bytes(1138, 'S'));
  EXPECT_EQ(hvp_tst_build_mail(HVPIF_TST_SEND_TST_CMD, full.data(), uint16_t(full.size()), out, sizeof out), 1152);
  EXPECT_EQ(hvp_tst_build_mail(HVPIF_TST_SEND_TST_CMD, full.data(), uint16_t(full.size() - 1), out, sizeof out), -1);
  EXPECT_EQ(hvp_tst_build_mail(HVPIF_TST_SEND_TST_CMD, full.data(), uint16_t(full.size()), out, 1151), -1)
      << "never past the mail";
  // Above 1138 is refused by the limit itself, even with room for it.
  const Bytes over = cat(tst_cmd(0x03000000, {}, 1139), Bytes(1139, 'S'));
  uint8_t room[2 * sizeof out];
  EXPECT_EQ(hvp_tst_build_mail(HVPIF_TST_SEND_TST_CMD, over.data(), uint16_t(over.size()), room, sizeof room), -1);
  EXPECT_EQ(hvp_tst_build_mail(0x1167, rec.data(), uint16_t(rec.size()), out, sizeof out), -1);
}

}  // namespace
