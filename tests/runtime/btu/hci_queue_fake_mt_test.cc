// The command queue as the daemon runs it: the real protocol task (with the
// device manager behind it) and the real transport task on a pty to the
// scripted fake controller. The fake decides credits, order and silence; the
// test asserts what it recorded on the wire and what reached the callers.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/btm_api.h"
#include "platform/log.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hci_events.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"
#include "tests/support/sync_log.h"

namespace {

using hvp::test::Action;
using hvp::test::FakeController;
using hvp::test::FakeControllerOptions;
using hvp::test::FakePacket;
using hvp::test::milliseconds;
using hvp::test::VendorRig;
using hvp::test::bytes_of;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;


// What reached the callers (vendor callbacks, device status, reset), in order.
class Calls : public hvp::test::SyncLog<std::pair<std::string, Clock::time_point>> {
 public:
  void add(const std::string& s) { SyncLog::add({s, Clock::now()}); }
  std::vector<std::string> get() {
    std::vector<std::string> out;
    for (const auto& e : SyncLog::get()) out.push_back(e.first);
    return out;
  }
  // Waits for the first call equal to s; its time.
  std::optional<Clock::time_point> wait(const std::string& s, milliseconds timeout) {
    auto e = wait_first([&](const auto& c) { return c.first == s; }, timeout);
    if (!e.has_value()) return std::nullopt;
    return e->second;
  }
};

Calls g_calls;

// One callback function per command, so that a callback reaching the wrong
// command's completion shows.
template <int N>
void vsc_cb(tBTM_VSC_CMPL* p) {
  char b[32];
  std::snprintf(b, sizeof b, "cb%d %04x [", N, p->opcode);
  g_calls.add(b + hvp::test::ToHex(p->p_param_buf, p->param_len) + "]");
}

void dev_status_cb(tBTM_DEV_STATUS s) { g_calls.add("device status " + std::to_string(s)); }
void reset_cb(void* p) { g_calls.add(p == nullptr ? "reset done" : "reset failed"); }

// The wire from packet `from` on, as tokens: "C fc20" for a command of one
// of `ops` from the host, "E fc20" for a Command Complete or Command Status
// of one of them, "E 0000" for a credit-only event; the rest is left out.
std::string wire(const FakeController& fc, size_t from, const std::set<uint16_t>& ops) {
  std::string s;
  char b[16];
  const auto all = fc.packets();
  for (size_t i = from; i < all.size(); ++i) {
    const FakePacket& p = all[i];
    uint16_t op = 0;
    char dir = 0;
    if (p.to_controller && p.type == hvp::test::h4::kCommand) {
      op = p.opcode();
      dir = 'C';
    } else if (!p.to_controller && p.type == hvp::test::h4::kEvent) {
      auto pl = p.payload();
      if (p.event_code() == HCI_COMMAND_COMPLETE_EVT && pl.size() >= 3) {
        op = static_cast<uint16_t>(pl[1] | pl[2] << 8);
      } else if (p.event_code() == 0x0F && pl.size() >= 4) {
        op = static_cast<uint16_t>(pl[2] | pl[3] << 8);
      } else {
        continue;
      }
      dir = 'E';
    } else {
      continue;
    }
    if (!(dir == 'E' && op == 0) && ops.count(op) == 0) continue;
    std::snprintf(b, sizeof b, "%s%c %04x", s.empty() ? "" : " ", dir, op);
    s += b;
  }
  return s;
}

// The rig with its log in a file under its own root.
class QueueRig {
 public:
  QueueRig() : rig_(options(), /*with_vendor=*/false) {
    log_ = rig_.root() + "/hvpd.log";
    setenv("HVPD_LOG_FILE", log_.c_str(), 1);
    hvp_log_reopen();
    g_calls.clear();
  }
  ~QueueRig() {
    rig_.stop();
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
  }
  // Default answers carry one credit.
  static FakeControllerOptions options() { return FakeControllerOptions{}; }
  bool start() {
    if (!rig_.start()) return false;
    return rig_.in_btu([] { BTM_RegisterForDeviceStatusNotif(dev_status_cb); });
  }
  // The reset sequence over the fake's default answers, as at start-up; the
  // device is up afterwards (a device still waiting for its reset would let
  // commands through a closed window). Forgets the calls it made.
  bool bring_up() {
    if (!rig_.in_btu([] { BTM_DeviceReset(reset_cb); })) return false;
    if (!g_calls.wait("reset done", milliseconds(30000)).has_value()) return false;
    // The sequence ends with settings and vendor reads after "reset done":
    // wait until nothing has moved for 300 ms and nothing is outstanding.
    if (!settle()) return false;
    bool up = false;
    if (!rig_.in_btu([&] { up = BTM_IsDeviceUp(); })) return false;
    g_calls.clear();
    return up;
  }
  // True once the wire has been still for 300 ms with no command awaiting
  // its answer and, with queue_empty, none queued (within 20 s).
  bool settle(bool queue_empty = true) {
    const auto deadline = Clock::now() + milliseconds(20000);
    size_t n = fc().packets().size();
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(300));
      const size_t m = fc().packets().size();
      if (m == n && fc().wait_idle(milliseconds(100))) {
        const QueueState st = state();
        if (st.awaiting == 0 && (!queue_empty || st.xmit == 0)) return true;
      }
      n = m;
    }
    return false;
  }
  VendorRig& rig() { return rig_; }
  FakeController& fc() { return rig_.fc(); }
  std::string log() const { return hvpd_test::read_file(log_); }

  // Queue state, read in the protocol task that owns it.
  struct QueueState {
    uint16_t window = 0;
    uint16_t xmit = 0;
    uint16_t awaiting = 0;
    bool timer_running = false;
  };
  QueueState state() {
    QueueState st;
    EXPECT_TRUE(rig_.in_btu([&] {
      const tBTU_CMD_CB& cb = btu_cb.hci_cmd_cb[0];
      st.window = cb.cmd_window;
      st.xmit = cb.cmd_xmit_q.count;
      st.awaiting = cb.cmd_cmpl_q.count;
      st.timer_running = cb.cmd_cmpl_timer.in_use;
    }));
    return st;
  }

 private:
  VendorRig rig_;
  std::string log_;
};

// Sends a vendor command through the device manager as its callers do.
void vendor(uint16_t opcode, Bytes params, tBTM_VSC_CMPL_CBACK* cb) {
  EXPECT_EQ(BTM_VendorSpecificCommand(opcode, static_cast<uint8_t>(params.size()), params.data(), cb),
            BTM_CMD_STARTED);
}

// ---------------------------------------------------------------------------
// Credits
// ---------------------------------------------------------------------------

struct CreditCase {
  const char* name;
  uint8_t credits;       // in every answer of the fake
  std::string before;    // the wire once the answers have settled
  bool release;          // then a credit-only event with credit 2 is injected
  std::string after;     // and the wire settles to this
  std::vector<std::string> calls;
};
void PrintTo(const CreditCase& c, std::ostream* os) { *os << c.name; }

class HciQueueCredits : public ::testing::TestWithParam<CreditCase> {};

TEST_P(HciQueueCredits, WhatGoesOutWhen) {
  const CreditCase& c = GetParam();
  QueueRig q;
  // Each answer comes 150 ms after its command, so that whatever the window
  // lets out is on the wire before the next answer.
  const uint8_t cr = c.credits;
  q.fc().handle(0xFC20, 0xFFFC, [cr](const FakePacket& cmd) {
    auto pl = cmd.payload();
    const uint8_t tag = pl.empty() ? 0 : pl[0];
    return std::vector<Action>{hvp::test::complete({0x00, tag, static_cast<uint8_t>(0xC0 | cr)}, cr)
                                   .after(milliseconds(150))};
  });
  ASSERT_TRUE(q.start()) << q.fc().error();
  ASSERT_TRUE(q.bring_up()) << q.fc().describe();
  const size_t from = q.fc().packets().size();
  const std::set<uint16_t> ops = {0xFC20, 0xFC21, 0xFC22, 0xFC23};

  ASSERT_TRUE(q.rig().in_btu([] {
    vendor(0xFC20, {0x10}, vsc_cb<0>);
    vendor(0xFC21, {0x11}, vsc_cb<1>);
    vendor(0xFC22, {0x12}, vsc_cb<2>);
    vendor(0xFC23, {0x13}, vsc_cb<3>);
  }));

  // A held command may stay in the transmit queue.
  ASSERT_TRUE(q.settle(/*queue_empty=*/false)) << q.fc().describe();
  EXPECT_EQ(wire(q.fc(), from, ops), c.before) << q.fc().describe();

  if (c.release) {
    q.fc().inject({hvp::test::complete({}, 2).for_opcode(0)});
    ASSERT_TRUE(q.settle(/*queue_empty=*/false)) << q.fc().describe();
    EXPECT_EQ(wire(q.fc(), from, ops), c.after) << q.fc().describe();
  }
  EXPECT_EQ(g_calls.get(), c.calls);
  // A held command still waits in the transmit queue; a closed window is
  // guarded by the command timer (its timeout reopens it), an open one idle.
  const auto st = q.state();
  EXPECT_EQ(st.window, c.credits);
  EXPECT_EQ(st.awaiting, 0);
  EXPECT_EQ(st.xmit, c.credits == 0 ? 1 : 0);
  EXPECT_EQ(st.timer_running, c.credits == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HciQueueCredits,
    ::testing::Values(
        // One credit: strictly one command, one answer.
        CreditCase{"One", 1,
                   "C fc20 E fc20 C fc21 E fc21 C fc22 E fc22 C fc23 E fc23",
                   false,
                   "",
                   {"cb0 fc20 [00 10 c1]", "cb1 fc21 [00 11 c1]", "cb2 fc22 [00 12 c1]", "cb3 fc23 [00 13 c1]"}},
        // Three credits: the first answer lets the other three out at once.
        CreditCase{"Three", 3,
                   "C fc20 E fc20 C fc21 C fc22 C fc23 E fc21 E fc22 E fc23",
                   false,
                   "",
                   {"cb0 fc20 [00 10 c3]", "cb1 fc21 [00 11 c3]", "cb2 fc22 [00 12 c3]", "cb3 fc23 [00 13 c3]"}},
        // No credit: nothing moves until a credit-only event gives two, which
        // lets exactly two out; their answers close the window again (the
        // credit is set, not added), so the fourth stays.
        CreditCase{"Zero", 0,
                   "C fc20 E fc20",
                   true,
                   "C fc20 E fc20 E 0000 C fc21 C fc22 E fc21 E fc22",
                   {"cb0 fc20 [00 10 c0]", "cb1 fc21 [00 11 c0]", "cb2 fc22 [00 12 c0]"}}),
    [](const ::testing::TestParamInfo<CreditCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Several outstanding commands
// ---------------------------------------------------------------------------

// Five commands out at once, answered out of order, a Command Status among
// them for a command with an older one still outstanding: each answer finds
// its own command's copy, and every vendor callback gets its own answer.
TEST(HciQueueFake, InterleavedStatusAndCompleteMatchTheirOwnCommands) {
  QueueRig q;
  q.fc().on(0xFC30, {hvp::test::complete({0x00, 0x01, 0xA1}, 5).after(milliseconds(20))});
  q.fc().on(0x0401, {hvp::test::status(0x00, 1).after(milliseconds(60))});
  q.fc().on(0xFC31, {hvp::test::complete({0x00, 0x02, 0xB2}, 1).after(milliseconds(600))});
  q.fc().on(0xFC32, {hvp::test::complete({0x00, 0x03, 0xC3}, 1).after(milliseconds(120))});
  q.fc().on(0xFC33, {hvp::test::status(0x12, 1).after(milliseconds(300))});
  ASSERT_TRUE(q.start()) << q.fc().error();
  ASSERT_TRUE(q.bring_up()) << q.fc().describe();
  const size_t from = q.fc().packets().size();

  ASSERT_TRUE(q.rig().in_btu([] {
    vendor(0xFC30, {0x01}, vsc_cb<1>);
    const LAP giac = {0x9E, 0x8B, 0x33};
    EXPECT_TRUE(btsnd_hcic_inquiry(giac, 4, 0));
    vendor(0xFC31, {0x02}, vsc_cb<2>);
    vendor(0xFC32, {0x03}, vsc_cb<3>);
    vendor(0xFC33, {0x04}, vsc_cb<4>);
  }));
  ASSERT_TRUE(g_calls.wait("cb2 fc31 [00 02 b2]", milliseconds(30000)).has_value()) << q.fc().describe();
  ASSERT_TRUE(q.fc().wait_idle(milliseconds(2000)));

  // The wire: one command, its answer with five credits, the other four at
  // once, then the answers in the fake's order.
  const auto all = q.fc().packets();
  std::string order;
  for (size_t i = from; i < all.size(); ++i) {
    const FakePacket& p = all[i];
    if (p.to_controller && p.type == hvp::test::h4::kCommand) {
      char b[8];
      std::snprintf(b, sizeof b, "%04x ", p.opcode());
      order += b;
    }
  }
  EXPECT_EQ(order, "fc30 0401 fc31 fc32 fc33 ") << q.fc().describe();
  EXPECT_EQ(wire(q.fc(), from, {0x0401, 0xFC30, 0xFC31, 0xFC32, 0xFC33}),
            "C fc30 E fc30 C 0401 C fc31 C fc32 C fc33 E 0401 E fc32 E fc33 E fc31")
      << q.fc().describe();
  EXPECT_EQ(bytes_of(q.fc().commands(0x0401).at(0).payload()), (Bytes{0x33, 0x8B, 0x9E, 0x04, 0x00}));

  EXPECT_EQ(g_calls.get(), (std::vector<std::string>{"cb1 fc30 [00 01 a1]", "cb3 fc32 [00 03 c3]",
                                                    "cb4 fc33 [12]", "cb2 fc31 [00 02 b2]"}));
  const std::string log = q.log();
  EXPECT_EQ(log.find("Event mismatch"), std::string::npos) << log;
  // Nothing left behind: no copy, no guard.
  const auto st = q.state();
  EXPECT_EQ(st.awaiting, 0);
  EXPECT_EQ(st.xmit, 0);
  EXPECT_EQ(st.window, 1);
  EXPECT_FALSE(st.timer_running);
}

// The largest vendor command (255 parameter bytes) and the largest Command
// Complete (252 return bytes) cross the line whole, and the callback gets
// every return byte.
TEST(HciQueueFake, LargestCommandAndAnswerReachTheirEnds) {
  QueueRig q;
  q.fc().handle(0xFC60, [](const FakePacket& cmd) {
    auto pl = cmd.payload();
    Bytes ret{0x00};
    for (size_t i = 0; ret.size() < 252; ++i) ret.push_back(static_cast<uint8_t>(pl.size() > i ? pl[i] ^ 0xFF : 0));
    return std::vector<Action>{hvp::test::complete(ret, 1)};
  });
  ASSERT_TRUE(q.start()) << q.fc().error();
  ASSERT_TRUE(q.bring_up()) << q.fc().describe();

  Bytes params(255);
  for (size_t i = 0; i < params.size(); ++i) params[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(q.rig().in_btu([&] { vendor(0xFC60, params, vsc_cb<1>); }));
  std::string want = "cb1 fc60 [00";
  for (size_t i = 0; i < 251; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, " %02x", static_cast<uint8_t>(i ^ 0xFF));
    want += b;
  }
  want += "]";
  ASSERT_TRUE(g_calls.wait(want, milliseconds(30000)).has_value()) << (g_calls.get().empty() ? "" : g_calls.get()[0]);
  auto cmd = q.fc().commands(0xFC60);
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ(bytes_of(cmd[0].payload()), params);
  EXPECT_EQ(q.fc().stray_bytes(), 0u);
}

// ---------------------------------------------------------------------------
// Silent controller
// ---------------------------------------------------------------------------

// One unanswered vendor command holds the queue for 8 seconds; then the
// banner, 0x1F to its caller, device status 2, and the next command goes.
TEST(HciQueueFake, SilentControllerTimesTheCommandOutAfterEightSeconds) {
  QueueRig q;
  q.fc().silent(0xFC40);
  q.fc().on(0xFC41, {hvp::test::complete({0x00, 0x41}, 1)});
  ASSERT_TRUE(q.start()) << q.fc().error();
  ASSERT_TRUE(q.bring_up()) << q.fc().describe();

  ASSERT_TRUE(q.rig().in_btu([] {
    vendor(0xFC40, {0xAB, 0xCD}, vsc_cb<1>);
    vendor(0xFC41, {}, vsc_cb<2>);
  }));
  auto silent = q.fc().wait_command(0xFC40, milliseconds(30000));
  ASSERT_TRUE(silent.has_value()) << q.fc().describe();
  EXPECT_EQ(bytes_of(silent->payload()), (Bytes{0xAB, 0xCD}));

  // While the guard runs: the second command waits, the protocol task stays
  // responsive and holds the copy.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(q.fc().commands(0xFC41).empty()) << q.fc().describe();
  const auto held = q.state();
  EXPECT_EQ(held.window, 0);
  EXPECT_EQ(held.xmit, 1);
  EXPECT_EQ(held.awaiting, 1);
  EXPECT_TRUE(held.timer_running);
  EXPECT_TRUE(g_calls.get().empty());

  const auto failed = g_calls.wait("cb1 fc40 [1f]", milliseconds(60000));
  ASSERT_TRUE(failed.has_value()) << q.fc().describe();
  const auto waited = std::chrono::duration_cast<milliseconds>(*failed - silent->at).count();
  EXPECT_GE(waited, 6900);   // a one-second list: 7 to 8 s after the start
  EXPECT_LE(waited, 12000);  // the tick runs late on a loaded machine, never early

  ASSERT_TRUE(g_calls.wait("cb2 fc41 [00 41]", milliseconds(30000)).has_value()) << q.fc().describe();
  EXPECT_EQ(g_calls.get(),
            (std::vector<std::string>{"cb1 fc40 [1f]", "device status 2", "cb2 fc41 [00 41]"}));
  auto next = q.fc().commands(0xFC41);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(next[0].at - silent->at).count(), 6900);

  // The controller's answer, too late: no second callback, nothing else sent.
  ASSERT_TRUE(q.settle()) << q.fc().describe();
  const size_t sent = q.fc().received_count();
  q.fc().inject({hvp::test::complete({0x00, 0x40}, 1).for_opcode(0xFC40)});
  ASSERT_TRUE(q.settle()) << q.fc().describe();
  EXPECT_EQ(g_calls.get(),
            (std::vector<std::string>{"cb1 fc40 [1f]", "device status 2", "cb2 fc41 [00 41]"}));
  EXPECT_EQ(q.fc().received_count(), sent) << q.fc().describe();

  // The banner: five error lines with the tag "HVPD", in a row.
  const std::string hashes(70, '#');
  const std::vector<std::string> banner = {hashes, "#", "# WARNING : BTU HCI(id=0) command timeout. opcode=0xfc40",
                                           "#", hashes};
  const std::string log = q.log();
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    size_t nl = log.find('\n', at);
    if (nl == std::string::npos) nl = log.size();
    const std::string line = log.substr(at, nl - at);
    const size_t tag = line.find(" E HVPD: ");
    if (tag != std::string::npos) lines.push_back(line.substr(tag + 9));
    at = nl + 1;
  }
  EXPECT_EQ(lines, banner) << log;

  const auto st = q.state();
  EXPECT_EQ(st.awaiting, 0);
  EXPECT_EQ(st.xmit, 0);
  EXPECT_FALSE(st.timer_running);
}

// Two commands in a row that time out (no answer between them): the
// controller or the line is lost, so the port is flushed and the device
// manager recovers as after a Hardware Error: device down, the reset on the
// wire, and up again. An answer between two timeouts starts the count anew.
TEST(HciQueueFake, TimeoutsInARowRecoverAsAfterAHardwareError) {
  QueueRig q;
  q.fc().silent(0xFC40);
  q.fc().on(0xFC41, {hvp::test::complete({0x00}, 1)});
  q.fc().silent(0xFC42);
  q.fc().silent(0xFC43);
  ASSERT_TRUE(q.start()) << q.fc().error();
  ASSERT_TRUE(q.bring_up()) << q.fc().describe();
  ASSERT_TRUE(q.rig().in_btu([] {
    vendor(0xFC40, {}, vsc_cb<1>);
    vendor(0xFC41, {}, vsc_cb<2>);
    vendor(0xFC42, {}, vsc_cb<3>);
    vendor(0xFC43, {}, vsc_cb<4>);
  }));
  ASSERT_TRUE(g_calls.wait("cb3 fc42 [1f]", milliseconds(60000)).has_value()) << q.fc().describe();
  // Timeouts with an answer between them are only reported.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(q.fc().commands(0x0C03).size(), 1u);
  ASSERT_TRUE(g_calls.wait("cb4 fc43 [1f]", milliseconds(60000)).has_value()) << q.fc().describe();
  ASSERT_TRUE(q.fc().wait_command(0x0C03, milliseconds(30000), 2).has_value()) << q.fc().describe();
  ASSERT_TRUE(g_calls.wait("device status 0", milliseconds(30000)).has_value()) << q.fc().describe();
  EXPECT_EQ(g_calls.get(),
            (std::vector<std::string>{"cb1 fc40 [1f]", "device status 2", "cb2 fc41 [00]", "cb3 fc42 [1f]",
                                      "device status 2", "cb4 fc43 [1f]", "device status 2", "device status 1",
                                      "device status 0"}));
  EXPECT_NE(q.log().find("commands keep timing out"), std::string::npos) << q.log();
}

// ---------------------------------------------------------------------------
// Hardware Error
// ---------------------------------------------------------------------------

size_t count_commands(const FakeController& fc, uint16_t opcode) { return fc.commands(opcode).size(); }

// The device manager's path: device down, and a reset only when the device
// was up; the reset goes out although the queue was full and the window shut.
TEST(HciQueueFake, HardwareErrorReportsDownAndResetsADeviceThatIsUp) {
  QueueRig q;
  ASSERT_TRUE(q.start()) << q.fc().error();
  // The error line is rate-limited per process: an earlier test's error
  // within the last second would keep this one's first line out.
  std::this_thread::sleep_for(milliseconds(1100));

  // Not up yet: reported down, but nothing is sent.
  q.fc().inject({hvp::test::hardware_error(0x05)});
  ASSERT_TRUE(g_calls.wait("device status 1", milliseconds(30000)).has_value()) << q.log();
  q.fc().wait_idle(milliseconds(300));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(q.fc().received_count(), 0u) << q.fc().describe();
  EXPECT_NE(q.log().find("Ctlr H/w error event"), std::string::npos) << q.log();

  // Brought up by the reset sequence over the fake's default answers.
  ASSERT_TRUE(q.bring_up()) << q.fc().describe();
  EXPECT_EQ(count_commands(q.fc(), 0x0C03), 1u);

  // A command held by a controller that stopped answering, another queued.
  q.fc().silent(0xFC50);
  ASSERT_TRUE(q.rig().in_btu([] {
    vendor(0xFC50, {}, vsc_cb<1>);
    vendor(0xFC51, {}, vsc_cb<2>);
  }));
  ASSERT_TRUE(q.fc().wait_command(0xFC50, milliseconds(30000)).has_value());

  // Now the error: down, then the reset on the wire, the sequence again, up.
  q.fc().inject({hvp::test::hardware_error(0x2A)});
  ASSERT_TRUE(q.fc().wait_command(0x0C03, milliseconds(30000), 2).has_value()) << q.fc().describe();
  ASSERT_TRUE(g_calls.wait("device status 0", milliseconds(30000)).has_value()) << q.fc().describe();
  const auto calls = g_calls.get();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "device status 1");
  EXPECT_EQ(calls.back(), "device status 0");

  // The flushed commands never went out and never call back.
  EXPECT_TRUE(q.fc().commands(0xFC51).empty()) << q.fc().describe();
  for (const auto& c : calls) EXPECT_EQ(c.rfind("cb", 0), std::string::npos) << c;
  // After the error, the reset was the first command and the sequence
  // followed it in order.
  std::string after;
  bool seen_error = false;
  for (const auto& p : q.fc().packets()) {
    if (!p.to_controller && p.type == hvp::test::h4::kEvent && p.event_code() == 0x10) seen_error = true;
    if (seen_error && p.to_controller && p.type == hvp::test::h4::kCommand) {
      char b[8];
      std::snprintf(b, sizeof b, "%04x ", p.opcode());
      after += b;
    }
  }
  EXPECT_EQ(after.rfind("0c03 1005 ", 0), 0u) << after;
  EXPECT_NE(after.find("1003 "), std::string::npos) << after;
  bool up_again = false;
  ASSERT_TRUE(q.rig().in_btu([&] { up_again = BTM_IsDeviceUp(); }));
  EXPECT_TRUE(up_again);
  const std::string log = q.log();
  size_t n = 0;
  for (size_t at = log.find("Ctlr H/w error event"); at != std::string::npos;
       at = log.find("Ctlr H/w error event", at + 1))
    ++n;
  // The line is rate-limited: the second error, within a second of the
  // first, may be counted rather than logged.
  EXPECT_GE(n, 1u) << log;
  EXPECT_LE(n, 2u) << log;
}

}  // namespace
