// Test mode of a running daemon, driven as a factory tool drives it through
// the framework: a TEST client's table on the emulated controller (which
// refuses vendor commands), the capture it switches on decoded by tshark, a
// peer of another uid kept out, and the radio tests' success path on the
// scripted controller; hvpctl's test commands for each.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::wait_log;
using hvpd_test::wait_until;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Each answer id is its request id plus 0x85, so 0x1163 is answered by 0x11E8 and 0x1166 by
// 0x11EB.
constexpr uint16_t kSet = 0x1163, kGet = 0x1164, kTxRx = 0x1165, kCmd = 0x1166;
constexpr uint16_t kSetRsp = 0x11E8, kGetRsp = 0x11E9, kTxRxRsp = 0x11EA, kCmdRsp = 0x11EB;

// Low byte first, whatever the host's order: 0x11 becomes 11 00 00 00.
Bytes u32le(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The radio-test record: mode, p4, then p5..p22 = 0x15..0x26.
Bytes txrx(uint32_t mode, uint8_t p4 = 0) {
  // The record is 4 + 1 + 18 = 23 bytes. Every byte from p5 on has its own value, so a check of
  // the command on the wire can tell which parameter landed where.
  Bytes r = u32le(mode);
  r.push_back(p4);
  for (uint8_t i = 5; i < 23; ++i) r.push_back(static_cast<uint8_t>(0x10 + i));
  return r;
}
// Four bytes of command, two of data length, then the data, all little-endian: tst_cmd(0x01000C3F,
// {10, 20}) gives 3F 0C 00 01 02 00 0A 14. Answers to kCmd have the same layout, with the status
// as the last data byte.
Bytes tst_cmd(uint32_t cmd, const Bytes& data) {
  Bytes m = u32le(cmd);
  m.push_back(uint8_t(data.size()));
  m.push_back(uint8_t(data.size() >> 8));
  return cat(m, data);
}
const Bytes kNoAnswer;

// One request and the answer it must get (kNoAnswer: none within a while).
struct Step {
  // Printed with a failure to tell the rows apart; it plays no part in the exchange.
  const char* what;
  uint16_t id;
  Bytes params;
  // Zero means that silence is expected; run_table then leaves the answer field unread.
  uint16_t answer_id;
  Bytes answer;
};

// Steps share one connection and run in order, each relying on the state the earlier ones left in
// the daemon. A fatal check ends this function but not its caller, which goes on to its next
// statement.
void run_table(hvpif::Client* c, const std::vector<Step>& steps, Process* d) {
  for (const Step& s : steps) {
    ASSERT_TRUE(c->send(s.id, SUB_TEST, s.params)) << s.what;
    hvpif::Message m;
    if (s.answer_id == 0) {
      // Silence can only be shown by waiting it out, so each such step costs the full 1500 ms. A
      // late answer would be taken by the next receive on this connection.
      EXPECT_EQ(c->recv(&m, 1500), 0) << s.what << ": answered 0x" << std::hex << m.id;
      continue;
    }
    // The daemon's log is fetched only when the check fails, as gtest does not evaluate the
    // streamed part otherwise.
    ASSERT_EQ(c->recv(&m, 15000), 1) << s.what << "\n" << d->log();
    EXPECT_EQ(m.id, s.answer_id) << s.what;
    EXPECT_EQ(m.sub, SUB_TEST) << s.what;
    EXPECT_EQ(m.params, s.answer) << s.what;
  }
}

// Waits until GET_TST_STATE answers `on`.
bool state_becomes(hvpif::Client* c, uint32_t on) {
  // Asks again on every try, since a mode change through a reset sends no answer to wait for. A
  // failed send, a timeout or another message just fails that try.
  return wait_until(
      [&] {
        hvpif::Message m;
        if (!c->send(kGet, SUB_TEST, u32le(0xFFFFFFFF)) || c->recv(&m, 5000) != 1) return false;
        return m.id == kGetRsp && m.params == u32le(on);
      },
      30s);
}

// Call it before chown_tree, so that the new files get the same owner as the rest of the tree, and
// before the daemon starts. An ofstream creates no directories, so /data/property must exist
// already.
void trace_properties(Node* node) {
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "4";
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTM")) << "5";
}

// Attaches to TEST once the daemon has registered it.
bool attach_test(hvpif::Client* c) {
  return wait_until(
      [&] {
        // Every try starts from a fresh connection, so nothing left from a refused registration
        // carries over. On success the client stays attached.
        c->close();
        return c->connect() && c->attach(SUB_TEST) == HVPIF_REG_OK;
      },
      20s);
}

// Gives the first field of the first matching packet and ignores later matches. With no match it
// returns "none (...)" with the error text, so a failed comparison shows the cause and front() is
// not called on an empty row.
std::string first_field(const std::string& cap, const std::string& field, const std::string& filter) {
  std::string err;
  const auto rows = hvp::test::capture_fields(cap, {field}, filter, &err);
  if (!err.empty() || rows.empty() || rows.front().empty()) return "none (" + err + ")";
  return rows.front().front();
}

TEST(TestModeBtvirt, ClientTableOnTheEmulatedController) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("testmode");
  ASSERT_EQ(error, "");
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  // The capture is looked for in this directory after the run. It has to exist before chown_tree
  // for its ownership to be changed too.
  fs::create_directories(node->path("/mnt/sdcard"));
  trace_properties(node);
  hvp::test::chown_tree(node->root());
  ASSERT_EQ(hvp::test::open_pty_to_all(node), "");
  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(wait_log(d, "btm: device status 0", 30s)) << d->log();

  // A fatal check inside the lambda leaves the lambda, not the test. Both clients are local to it,
  // so they are gone before hvpctl needs the single TEST registration.
  const bool in_ns = node->in_net([&] {
    hvpif::Client c;
    ASSERT_TRUE(attach_test(&c)) << d->log();
    hvpif::Client second;
    ASSERT_TRUE(second.connect());
    EXPECT_EQ(second.attach(SUB_TEST), HVPIF_REG_BUSY) << "one TEST client at a time";
    // The order matters. SET is answered with the mode now in force, so 0x11 gets 0 while test
    // mode is off. A radio test is answered with its mode and a status: 0xFFFFFFFF outside test
    // mode, the controller's own status inside it. Capture status 1 after 'S' means none is open,
    // 0 that one is. For pairing debug 5 is on, 4 is off, and 6 is turned down with status 1.
    const std::vector<Step> steps = {
        {"DUT before test mode", kSet, u32le(0x11), kSetRsp, u32le(0)},
        {"transmitter test without test mode", kTxRx, txrx(0x31), kTxRxRsp, cat(u32le(0x31), u32le(0xFFFFFFFF))},
        {"receiver test without test mode", kTxRx, txrx(0x41), kTxRxRsp, cat(u32le(0x41), u32le(0xFFFFFFFF))},
        {"SET 1", kSet, u32le(1), kSetRsp, u32le(1)},
        {"SET 1 again", kSet, u32le(1), kSetRsp, u32le(1)},
        {"state", kGet, u32le(0xFFFFFFFF), kGetRsp, u32le(1)},
        {"capture query, none open", kCmd, tst_cmd(0x03000000, {'S'}), kCmdRsp, {0, 0, 0, 3, 2, 0, 'S', 1}},
        {"capture open", kCmd, tst_cmd(0x03000000, {'Q'}), kCmdRsp, {0, 0, 0, 3, 2, 0, 'Q', 0}},
        {"capture query, open", kCmd, tst_cmd(0x03000000, {'S'}), kCmdRsp, {0, 0, 0, 3, 2, 0, 'S', 0}},
        {"AFH 10..20", kCmd, tst_cmd(0x01000C3F, {10, 20}), kCmdRsp, {0x3F, 0x0C, 0, 1, 1, 0, 0}},
        {"SSP debug on", kCmd, tst_cmd(0x01001804, {5}), kCmdRsp, {0x04, 0x18, 0, 1, 1, 0, 0}},
        {"SSP debug 6", kCmd, tst_cmd(0x01001804, {6}), kCmdRsp, {0x04, 0x18, 0, 1, 1, 0, 1}},
        {"SSP debug off", kCmd, tst_cmd(0x01001804, {4}), kCmdRsp, {0x04, 0x18, 0, 1, 1, 0, 0}},
        {"transmitter test, refused by btvirt", kTxRx, txrx(0x31), kTxRxRsp, cat(u32le(0x31), u32le(1))},
        {"capture close", kCmd, tst_cmd(0x03000000, {'R'}), kCmdRsp, {0, 0, 0, 3, 2, 0, 'R', 0}},
        {"SET 0 in a radio test: the reset answers nothing", kSet, u32le(0), 0, kNoAnswer},
    };
    run_table(&c, steps, d);
    // The last step got no answer, so the end of test mode has to be polled for.
    EXPECT_TRUE(state_becomes(&c, 0)) << "test mode ends after the reset\n" << d->log();
  });
  ASSERT_TRUE(in_ns) << node->error();
  EXPECT_TRUE(wait_log(d, " W HVP-BTAPP_TST: HVP_StackHciCmd(): simple pairing debug mode switched ON", 5s))
      << d->log();
  EXPECT_TRUE(wait_log(d, "BTM Device Status: BTM_DEV_STATUS_UP", 5s)) << d->log();

  // The capture switched on above, decoded: the stack commands with their
  // answers (btvirt knows Write Simple Pairing Mode, not AFH or the debug
  // mode), the transmitter test and btvirt's refusal of it.
  const std::string cap = hvp::test::capture_in(node->path("/mnt/sdcard"));
  // The 'R' step closed the capture, so tshark reads a finished file.
  ASSERT_FALSE(cap.empty()) << "no capture";
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  // The opcode is the low half of the client's command: 0x01000C3F goes out as 0x0C3F and
  // 0x01001804 as 0x1804. Filtering on the value and reading it back checks that the packet is
  // there.
  EXPECT_EQ(first_field(cap, "bthci_cmd.opcode", "bthci_cmd.opcode == 0x0c3f"), "0x0c3f") << "Set AFH";
  // The client was told status 0 for this same command, so that answer does not carry the
  // controller's verdict; the refusal shows up in the capture.
  EXPECT_EQ(first_field(cap, "bthci_evt.status", "bthci_evt.opcode == 0x0c3f"), "0x01");
  EXPECT_EQ(first_field(cap, "bthci_cmd.opcode", "bthci_cmd.opcode == 0x1804"), "0x1804") << "SSP debug mode";
  // No step in the table names 0x0C56; the daemon sends it by itself while the capture is open.
  // Event code 0x0E keeps the match to Command Complete.
  EXPECT_EQ(first_field(cap, "bthci_evt.status", "bthci_evt.opcode == 0x0c56 && bthci_evt.code == 0x0e"), "0x00")
      << "Write Simple Pairing Mode's Command Complete";
  EXPECT_EQ(first_field(cap, "bthci_cmd.opcode", "bthci_cmd.opcode == 0xfc51"), "0xfc51");
  EXPECT_EQ(first_field(cap, "bthci_evt.status", "bthci_evt.opcode == 0xfc51"), "0x01");

  // hvpctl's test commands on the same daemon.
  auto ctl_run = [&](const std::vector<std::string>& a, const char* tag) {
    std::vector<std::string> argv = {ctl, "-t", "15000", "test"};
    argv.insert(argv.end(), a.begin(), a.end());
    return hvp::test::run_ctl(node, argv, tag);
  };
  struct CtlCase {
    std::vector<std::string> args;
    int code;
    const char* out;
  };
  // Each case is a new hvpctl process, while test mode lives in the daemon and carries over. So
  // "radio 0x31" fails at first and after "mode on" gets the controller's status 1. The trace
  // answer packs its arguments into the low bytes: 3 and 5 give 0xFFFF0305.
  const CtlCase ctl_cases[] = {
      {{"state"}, 0, "test mode off"},
      {{"radio", "0x31"}, 0, "radio test 0x31 failed"},
      {{"mode", "dut", "x"}, 2, "usage"},
      {{"mode", "on"}, 0, "test mode answer 0x1"},
      {{"state"}, 0, "test mode on"},
      {{"afh", "5", "30"}, 0, "command 0x01000C3F status 0"},
      {{"sspdebug", "on"}, 0, "command 0x01001804 status 0"},
      {{"hci", "0x1804", "06"}, 0, "command 0x01001804 status 1"},
      {{"capture", "query"}, 0, "capture S status 1"},
      {{"trace", "3", "5"}, 0, "test mode answer 0xFFFF0305"},
      {{"radio", "0x31"}, 0, "radio test 0x31 status 0x01"},
      {{"mode", "off"}, 0, "no answer yet"},
  };
  for (const CtlCase& k : ctl_cases) {
    const auto [code, out] = ctl_run(k.args, "hvpctl-test");
    EXPECT_EQ(code, k.code) << k.args.front() << ": " << out;
    // A substring match, so other output around the phrase does not matter.
    EXPECT_NE(out.find(k.out), std::string::npos) << k.args.front() << ": " << out;
  }
  ASSERT_TRUE(wait_until(
      [&] { return ctl_run({"state"}, "hvpctl-state").second.find("test mode off") != std::string::npos; }, 30s));

  // A peer of another uid never reaches TEST (it could switch on debug keys).
  const auto other = hvp::test::run_ctl(
      node, {"setpriv", "--reuid=2000", "--regid=2000", "--clear-groups", ctl, "-t", "2000", "test", "sspdebug", "on"},
      "hvpctl-uid");
  // Exit code 1 sets this apart from the usage error's 2. The registration itself fails, before
  // any debug command could be sent.
  EXPECT_EQ(other.first, 1) << other.second;
  EXPECT_NE(other.second.find("no answer to the registration"), std::string::npos) << other.second;
  // The client sees just silence; the daemon's log gives the reason.
  EXPECT_TRUE(wait_log(d, "client uid 2000 not allowed", 5s)) << d->log();

  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << d->log();
}

TEST(TestModeFake, RadioTestsSucceedOnTheScriptedController) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  // Without the emulated controller the line is free for FakeController, which must be on it with
  // its replies scripted before the daemon starts.
  auto [bin, sbx, node, error] = hvp::test::daemon_node("testmode_fake", {.controller = false});
  ASSERT_EQ(error, "");
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  fs::create_directories(node->path("/mnt/sdcard"));
  trace_properties(node);
  hvp::test::chown_tree(node->root());
  FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  // Declared after fc, so it is destroyed before the controller it refers to.
  hvp::test::FakeVendor vendor(fc);
  // The stack commands btvirt does not know, completed.
  fc.on(0x0C3F, {hvp::test::complete({0x00})});
  fc.on(0x1804, {hvp::test::complete({0x00})});
  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(wait_log(d, "btm: device status 0", 30s)) << d->log() << fc.describe();

  const bool in_ns = node->in_net([&] {
    hvpif::Client c;
    ASSERT_TRUE(attach_test(&c)) << d->log();
    run_table(&c,
              {
                  {"AFH 30..40", kCmd, tst_cmd(0x01000C3F, {30, 40}), kCmdRsp, {0x3F, 0x0C, 0, 1, 1, 0, 0}},
                  {"SET 1", kSet, u32le(1), kSetRsp, u32le(1)},
                  {"transmitter test", kTxRx, txrx(0x31), kTxRxRsp, cat(u32le(0x31), u32le(0))},
                  {"SET 0: reset, no answer", kSet, u32le(0), 0, kNoAnswer},
              },
              d);
    // The second round needs the reset to be over: its SET 1 must enter test mode anew, not find
    // it still on.
    ASSERT_TRUE(state_becomes(&c, 0)) << d->log();
    run_table(&c,
              {
                  {"SET 1 after the reset", kSet, u32le(1), kSetRsp, u32le(1)},
                  {"carrier on channel 0x27", kTxRx, txrx(0x21, 0x27), kTxRxRsp, cat(u32le(0x21), u32le(0))},
                  {"SET 0", kSet, u32le(0), 0, kNoAnswer},
              },
              d);
    ASSERT_TRUE(state_becomes(&c, 0)) << d->log();
  });
  ASSERT_TRUE(in_ns) << node->error();
  // The transmitter test as the controller got it: the address as the
  // framework sent it, then p15, p16, p17, p20, p21, p22, p18, p19.
  auto tx = fc.wait_command(0xFC51, 1000ms);
  // The command was sent during the first table, so the lookup has to cover what the controller
  // has already received.
  ASSERT_TRUE(tx.has_value());
  // With p5 = 0x15, the address p5..p10 is 15..1A, p15..p17 are 1F 20 21, p20..p22 are 24 25 26,
  // and p18 and p19 close with 22 23. The mode, p4 and p11..p14 (1B..1E) are not sent.
  EXPECT_EQ(Bytes(tx->payload().begin(), tx->payload().end()),
            (Bytes{0x15, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1F, 0x20, 0x21, 0x24, 0x25, 0x26, 0x22, 0x23}));
  auto carrier = fc.wait_command(0xFC14, 1000ms);
  ASSERT_TRUE(carrier.has_value());
  // The first byte is p4, the channel given to txrx(0x21, 0x27).
  EXPECT_EQ(Bytes(carrier->payload().begin(), carrier->payload().end()), (Bytes{0x27, 0x02}));

  // hvpctl: the receiver test and the report the controller sends.
  const auto on = hvp::test::run_ctl(node, {ctl, "test", "mode", "on"}, "hvpctl-on");
  EXPECT_NE(on.second.find("test mode answer 0x1"), std::string::npos) << on.second;
  // The report arrives as an event of its own after the status answer, so hvpctl has to stay and
  // listen for it.
  const auto rx = hvp::test::run_ctl(node, {ctl, "-t", "15000", "test", "radio", "0x41", "--listen", "3"}, "hvpctl-rx");
  EXPECT_EQ(rx.first, 0) << rx.second;
  EXPECT_NE(rx.second.find("radio test 0x41 status 0x00"), std::string::npos) << rx.second;
  EXPECT_NE(rx.second.find("controller event 0xFF: 07 64 00 00 00 03 00 00 00"), std::string::npos)
      << rx.second << d->log();
  const auto off = hvp::test::run_ctl(node, {ctl, "test", "mode", "off"}, "hvpctl-off");
  EXPECT_EQ(off.first, 0) << off.second;
  EXPECT_NE(off.second.find("no answer yet"), std::string::npos) << off.second;
  // "mode off" returns before the reset is known to be over; the next "mode on" must start from
  // test mode off.
  ASSERT_TRUE(wait_until(
      [&] {
        return hvp::test::run_ctl(node, {ctl, "test", "state"}, "hvpctl-state").second.find("test mode off") !=
               std::string::npos;
      },
      30s));
  // Device Under Test, and out of it again through a reset.
  for (const auto& [mode, out] : {std::pair<const char*, const char*>{"on", "test mode answer 0x1"},
                                  std::pair<const char*, const char*>{"dut", "test mode answer 0x11"},
                                  std::pair<const char*, const char*>{"off", "no answer yet"}}) {
    // "dut" relies on the "on" before it: with test mode off, a request for 0x11 is answered with
    // 0.
    const auto r = hvp::test::run_ctl(node, {ctl, "-t", "15000", "test", "mode", mode}, "hvpctl-dut");
    EXPECT_EQ(r.first, 0) << mode << ": " << r.second;
    EXPECT_NE(r.second.find(out), std::string::npos) << mode << ": " << r.second << d->log();
  }
  // The answer 0x11 came from the daemon; this checks that the command reached the controller too.
  EXPECT_TRUE(fc.wait_command(0x1803, 5000ms).has_value()) << "Enable Device Under Test Mode";
  EXPECT_TRUE(wait_until(
      [&] {
        return hvp::test::run_ctl(node, {ctl, "test", "state"}, "hvpctl-state").second.find("test mode off") !=
               std::string::npos;
      },
      30s));

  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << d->log();
  // This capture is written from the fake controller's own record, not by the daemon, and after
  // the daemon has ended so that it holds the whole session.
  const std::string cap = sbx->dir() + "/testmode_fake.cfa";
  std::string err;
  ASSERT_TRUE(fc.write_btsnoop(cap, &err)) << err;
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  // The AFH command on the wire (channels 30..40 bad), and its Command Complete decoded.
  auto afh = fc.wait_command(0x0C3F, 1000ms);
  ASSERT_TRUE(afh.has_value());
  // One bit per channel, lowest bit first, 1 for usable. Byte 3 covers channels 24..31, and 0x3F
  // clears 30 and 31; byte 4 clears 32..39; byte 5 is 0xFE, which clears 40. The last byte is 0x7F
  // because the channels end at 78.
  EXPECT_EQ(Bytes(afh->payload().begin(), afh->payload().end()),
            (Bytes{0xFF, 0xFF, 0xFF, 0x3F, 0x00, 0xFE, 0xFF, 0xFF, 0xFF, 0x7F}));
  EXPECT_EQ(first_field(cap, "bthci_evt.status", "bthci_evt.opcode == 0x0c3f && bthci_evt.code == 0x0e"), "0x00");
  EXPECT_EQ(first_field(cap, "bthci_evt.code", "bthci_evt.code == 0xff"), "0xff") << "the receiver report";
}

}  // namespace
