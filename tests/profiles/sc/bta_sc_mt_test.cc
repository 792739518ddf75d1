// The SIM card module with the stand-alone card back end in the real
// protocol task: the client's SAP bytes go in through the scripted RFCOMM
// port, the module's answers come out as bytes, and its events reach the
// adaptation's callback as they would reach the framework.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_sc.h"
#include "profiles/sc/bta_sc_int.h"
#include "tests/profiles/jv/jv_port_fake.h"
#include "tests/sap/sap_msgs.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sync_log.h"

namespace {

using namespace saptest;
using hvp::test::eventually;

// The log outlives a single test, so SetUp clears it. enable() reads entry 0 and open() reads the
// last entry, and an event left from an earlier test would be taken for an answer.
hvp::test::SyncLog<uint8_t> g_ev;
void app_cb(uint8_t event, tBTA_SC*) { g_ev.add(event); }

constexpr tBTA_SC_CO_IF kCo = {bta_sc_co_sim_open, bta_sc_co_sim_close, bta_sc_co_sim_reset, bta_sc_co_sim_on,
                               bta_sc_co_sim_off,  bta_sc_co_atr,       bta_sc_co_apdu};
constexpr BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x07, 0x32, 0x11};

// The same message serves both ways: as the client's command in most tests, and as the module's
// own output in the refresh test.
Bytes Apdu(const Bytes& a) { return Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, a}}); }
Bytes Status(uint8_t s) { return Msg(SAP_STATUS_IND, {{SAP_PARAM_STATUS_CHANGE, {s}}}); }
Bytes ConnResp(uint8_t s) { return Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {s}}}); }
// The size goes out high byte first: 300 is 0x012C and becomes 01 2C.
Bytes ConnResp(uint8_t s, uint16_t size) {
  return Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {s}}, {SAP_PARAM_MAX_MSG_SIZE, {uint8_t(size >> 8), uint8_t(size)}}});
}
// The status byte follows the card's state in the tests below: 0xC3 while it is on, 0x43 once
// powered off, 0x03 once removed.
Bytes Reader(uint8_t result, uint8_t st) {
  return Msg(SAP_TRANSFER_CARD_READER_STATUS_RESP, {{SAP_PARAM_RESULT_CODE, {result}}, {SAP_PARAM_CARD_READER_STATUS, {st}}});
}

class Sc : public ::testing::Test {
 protected:
  void SetUp() override {
    jv_fake::reset();
    g_ev.clear();
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    // The control blocks belong to the protocol task, so they are set up there. They are globals
    // that keep their values from test to test; the call_active set by one test would otherwise
    // change the connect answers of the next.
    ASSERT_TRUE(rig_.in_btu([] {
      SAP_Init();
      std::memset(&bta_sc_cb, 0, sizeof(bta_sc_cb));
      bta_sc_co_install(&kCo);
      btapp_sc_cb.sap_state = 0;
      btapp_sc_cb.card_state = 0;
      btapp_sc_cb.call_active = 0;
    }));
  }
  void TearDown() override {
    BTA_ScDisable();
    // in_btu returns after its function has run, so an empty one gives the protocol task a turn at
    // the disable before the rig stops.
    rig_.in_btu([] {});
    rig_.stop();
  }
  // Returns void because the ASSERT macros need it; callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop when it fails. It must come before open(), which uses the port handle found here. The 32
  // and 300 are the message size bounds that the negotiation test probes.
  void enable() {
    BTA_ScEnable(0x37, "SIM Access", 3, 0, 32, 300, app_cb);
    ASSERT_TRUE(eventually([] { return !g_ev.get().empty(); }));
    ASSERT_EQ(g_ev.get()[0], BTA_SC_ENABLE_EVT);
    auto ports = jv_fake::used_ports();
    ASSERT_EQ(ports.size(), 1u);
    h_ = ports[0];
  }
  void open() {
    jv_fake::open(h_, kPeer);
    jv_fake::event(h_, PORT_EVT_CONNECTED);
    // The open must be the latest event, not just be present. On a second connection the log
    // already holds the first open, so the caller has to wait for the close event before coming
    // here.
    ASSERT_TRUE(eventually([] { return g_ev.get().size() >= 2 && g_ev.get().back() == BTA_SC_OPEN_EVT; }));
    // What the adaptation's callback would do.
    btapp_sc_cb.sap_state = BTAPP_SC_CONNECTED;
  }
  ::testing::AssertionResult exchange(const Bytes& in, const Bytes& expect) {
    // Everything written up to this mark belongs to earlier exchanges and is left out of the
    // comparison.
    const size_t before = jv_fake::port(h_).written.size();
    jv_fake::receive(h_, in);
    // The wait's result is dropped on purpose: on a timeout the comparison below fails and shows
    // both byte strings.
    eventually([&] { return jv_fake::port(h_).written.size() >= before + expect.size(); });
    // Enough bytes may have come while more are still on their way. These turns of the protocol
    // task let a surplus message show up, so that a status sent after an answer meant to stand
    // alone fails the match.
    for (int i = 0; i < 3; i++) rig_.in_btu([] {});
    const Bytes got = since(before);
    if (got == expect) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wrote " << hex(got) << " expected " << hex(expect);
  }
  Bytes since(size_t before) {
    // A copy, so that both iterators come from one vector that cannot grow while the range is
    // built.
    const Bytes w = jv_fake::port(h_).written;
    return before <= w.size() ? Bytes(w.begin() + static_cast<long>(before), w.end()) : Bytes{};
  }
  static std::string hex(const Bytes& b) {
    std::string s;
    // Two digits, a space and the terminator.
    char t[4];
    for (uint8_t c : b) {
      snprintf(t, sizeof(t), "%02X ", c);
      s += t;
    }
    return s;
  }
  hvp::test::VendorRig rig_;
  uint16_t h_ = 0;
};

TEST_F(Sc, MessageSizeIsNegotiatedWithinItsBounds) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_NO_FATAL_FAILURE(open());
  // A refusal carries the bound that was missed, 32 for 31 and 300 for 301, and leaves the port
  // open, so the client can ask again on the same connection. Both bounds are inclusive: 300
  // itself is accepted, with no size in the answer.
  EXPECT_TRUE(exchange(Connect(31), ConnResp(SAP_CONN_MSG_SIZE_TOO_SMALL, 32)));
  EXPECT_TRUE(exchange(Connect(301), ConnResp(SAP_CONN_MSG_SIZE_TOO_LARGE, 300)));
  EXPECT_TRUE(exchange(Connect(300), Cat({ConnResp(SAP_CONN_OK), Status(BTA_SC_CARD_RESET)})));
}

TEST_F(Sc, ConnectDuringACallIsOkWithoutStatus) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_NO_FATAL_FAILURE(open());
  btapp_sc_cb.call_active = 1;
  // The match is exact, so a card status sent after the response would fail it.
  EXPECT_TRUE(exchange(Connect(300), ConnResp(SAP_CONN_OK_ONGOING_CALL)));
}

TEST_F(Sc, TheCardModelAnswersEachRequest) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(exchange(Connect(300), Cat({ConnResp(SAP_CONN_OK), Status(BTA_SC_CARD_RESET)})));
  // The order matters, since the cases share one card: those between "power off" and "power on"
  // expect result 3 because the card is off. While it is on, a known instruction gives 6, an
  // unknown or short one 1, and a second power on 5.
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"ATR", Msg(SAP_TRANSFER_ATR_REQ),
       Msg(SAP_TRANSFER_ATR_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_ATR, {0x01, 0x03, 0x3F, 0x00, 0xC0}}})},
      {"known GSM instruction", Apdu({0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}), Result(SAP_TRANSFER_APDU_RESP, 6)},
      {"unknown GSM instruction", Apdu({0xA0, 0x77, 0x00, 0x00}), Result(SAP_TRANSFER_APDU_RESP, 1)},
      {"other class", Apdu({0x00, 0xA4, 0x00, 0x00}), Result(SAP_TRANSFER_APDU_RESP, 1)},
      {"shorter than its header", Apdu({0xA0, 0xA4}), Result(SAP_TRANSFER_APDU_RESP, 1)},
      {"empty", Apdu({}), Result(SAP_TRANSFER_APDU_RESP, 1)},
      {"reader status, card on", Msg(SAP_TRANSFER_CARD_READER_STATUS_REQ), Reader(0, 0xC3)},
      {"power on while on", Msg(SAP_POWER_SIM_ON_REQ), Result(SAP_POWER_SIM_ON_RESP, 5)},
      {"power off", Msg(SAP_POWER_SIM_OFF_REQ), Result(SAP_POWER_SIM_OFF_RESP, 0)},
      {"APDU while off", Apdu({0xA0, 0xA4, 0x00, 0x00}), Result(SAP_TRANSFER_APDU_RESP, 3)},
      {"ATR while off", Msg(SAP_TRANSFER_ATR_REQ), Result(SAP_TRANSFER_ATR_RESP, 3)},
      {"reset while off", Msg(SAP_RESET_SIM_REQ), Result(SAP_RESET_SIM_RESP, 3)},
      {"reader status, card off", Msg(SAP_TRANSFER_CARD_READER_STATUS_REQ), Reader(0, 0x43)},
      {"power on", Msg(SAP_POWER_SIM_ON_REQ), Result(SAP_POWER_SIM_ON_RESP, 0)},
      {"APDU again", Apdu({0xA0, 0xF2, 0x00, 0x00}), Result(SAP_TRANSFER_APDU_RESP, 6)},
      {"reset", Msg(SAP_RESET_SIM_REQ), Result(SAP_RESET_SIM_RESP, 0)},
      {"disconnect", Msg(SAP_DISCONNECT_REQ), Msg(SAP_DISCONNECT_RESP)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(exchange(c.in, c.out));
  }
}

TEST_F(Sc, RemovedCardIsReportedAndRefused) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(exchange(Connect(300), Cat({ConnResp(SAP_CONN_OK), Status(BTA_SC_CARD_RESET)})));
  // Taken before the removal, so the comparison below sees the status message alone and not the
  // connect answers.
  const size_t before = jv_fake::port(h_).written.size();
  // The framework's card status, as the bridge's thread would pass it.
  const uint8_t removed[2] = {3, 0};
  btapp_sc_on_rx_ctrl(0, HVPIF_SAPS_CARD_STATUS, removed, 2);
  ASSERT_TRUE(eventually([&] { return since(before) == Status(BTA_SC_CARD_REMOVED); }));
  // A removed card gives result 4, where one that is only powered off gives 3.
  EXPECT_TRUE(exchange(Msg(SAP_RESET_SIM_REQ), Result(SAP_RESET_SIM_RESP, 4)));
  EXPECT_TRUE(exchange(Msg(SAP_TRANSFER_CARD_READER_STATUS_REQ), Reader(0, 0x03)));
  // A new client still connects, and hears that the card is gone.
  jv_fake::close(h_, PORT_MGMT_CLOSED);
  jv_fake::event(h_, PORT_EVT_CLOSED);
  // Without this wait open() could be satisfied by the first connection's open event, still the
  // last in the log.
  ASSERT_TRUE(eventually([] { return g_ev.get().back() == BTA_SC_CLOSE_EVT; }));
  ASSERT_NO_FATAL_FAILURE(open());
  EXPECT_TRUE(exchange(Connect(300), Cat({ConnResp(SAP_CONN_OK), Status(BTA_SC_CARD_REMOVED)})));
}

TEST_F(Sc, RefreshIsSentToTheClientAsACommand) {
  ASSERT_NO_FATAL_FAILURE(enable());
  ASSERT_NO_FATAL_FAILURE(open());
  ASSERT_TRUE(exchange(Connect(300), Cat({ConnResp(SAP_CONN_OK), Status(BTA_SC_CARD_RESET)})));
  const size_t before = jv_fake::port(h_).written.size();
  btapp_sc_refresh();
  // The second byte, 0x09, counts the nine bytes after it: 01 03 02 01 00 is a tag, a length of 3
  // and three bytes, and 02 02 81 82 a tag, a length of 2 and two bytes.
  const Bytes expect = Apdu({0xD0, 0x09, 0x01, 0x03, 0x02, 0x01, 0x00, 0x02, 0x02, 0x81, 0x82});
  EXPECT_TRUE(eventually([&] { return since(before) == expect; })) << hex(since(before));
}

TEST_F(Sc, AFailedStartLeavesNothingBehind) {
  {
    // The protocol task uses the fake's state too, so the result is changed under its lock.
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().create_result = PORT_RES_NO_PORT;
  }
  uint8_t scn_before = 0;
  ASSERT_TRUE(rig_.in_btu([&] {
    // Allocating and freeing at once shows which channel number is next. If the failed start kept
    // its channel, the same probe afterwards would give another number.
    scn_before = BTM_AllocateSCN();
    BTM_FreeSCN(scn_before);
  }));
  BTA_ScEnable(0x37, "SIM Access", 3, 0, 32, 300, app_cb);
  ASSERT_TRUE(eventually([] { return !g_ev.get().empty(); }));
  EXPECT_EQ(g_ev.get(), std::vector<uint8_t>{BTA_SC_DISABLE_EVT});
  uint8_t scn_after = 0;
  // Starts as 1 so that the 0 expected below can only come from the control block.
  uint8_t enabled = 1;
  ASSERT_TRUE(rig_.in_btu([&] {
    enabled = bta_sc_cb.enabled;
    scn_after = BTM_AllocateSCN();
    BTM_FreeSCN(scn_after);
  }));
  EXPECT_EQ(enabled, 0);
  EXPECT_EQ(scn_after, scn_before);
  // A later enable works.
  {
    std::lock_guard<std::mutex> lk(jv_fake::st().mu);
    jv_fake::st().create_result = PORT_SUCCESS;
  }
  // The disable event of the failed start is still entry 0, where enable() expects the enable
  // event.
  g_ev.clear();
  ASSERT_NO_FATAL_FAILURE(enable());
}

}  // namespace
