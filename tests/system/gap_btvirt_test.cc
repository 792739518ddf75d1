// Two daemons on one emulated air with GAP channels on a dynamic PSM: in
// basic and in enhanced retransmission mode a channel carries data both ways
// cut by the peer's MTU (5000 bytes at MTU 1000 are five SDUs on the wire),
// two channels share the PSM and closing one keeps its registration; a PSM
// that needs authentication pairs before its channel opens; a listener that
// does not read holds the peer off with RNR, holds a bounded queue and loses
// nothing once it reads.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;

using Env = std::vector<std::pair<std::string, std::string>>;

// Nothing malformed, except that tshark 4.0 cannot dissect the first I-frame
// of a segmented SDU (an SDU of 1000 over the emulated controller's 192-byte
// ACL packets takes an MPS of 910 and two I-frames): those are let through
// when they are such start frames, their length agreeing with the SDU's.
void expect_clean(const std::string& cap) {
  const hvp::test::CaptureReport rep = hvp::test::check_capture(cap);
  ASSERT_TRUE(rep.ran) << rep.error;
  if (rep.problems.empty()) return;
  std::string err;
  std::set<std::string> starts;
  for (const auto& row : hvp::test::capture_fields(cap, {"frame.number", "btl2cap.length", "btl2cap.sdulength"},
                                                   "btl2cap.cid >= 0x40 && btl2cap.control_sar == 1", &err)) {
    if (row.size() == 3 && std::stol(row[1]) > 6 && std::stol(row[2]) > std::stol(row[1]) - 6) starts.insert(row[0]);
  }
  ASSERT_TRUE(err.empty()) << err;
  for (const std::string& p : rep.problems) {
    const std::string n = p.substr(6, p.find(':') - 6);
    EXPECT_TRUE(starts.count(n) != 0 && p.find("BT L2CAP") != std::string::npos) << cap << ": " << p;
  }
}

struct PairRun {
  std::string ra, rb;          // listener's and connector's progress
  std::string cap_a, cap_b;    // their captures
};

// A listener on a, a connector on b, until `done` shows in the connector's
// (or listener's) progress; then both stop and `check` runs on the results.
void run(const std::string& label, const Env& env, const std::string& done_b, const std::string& done_a,
         const std::function<void(const PairRun&)>& check) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvp::test::built_program("tests/support/gap_peer");
  ASSERT_FALSE(bin.empty()) << "gap_peer not built";
  Sandbox sbx(label);
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  hvp::test::PeerPair pp;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_pair(sbx, bin, "GAP_PEER", {"listen", "connect"}, env, "addr ", &pp));
  Node *a = pp.a, *b = pp.b;
  const std::string out_a = pp.first.out, out_b = pp.second.out;
  Process *listener = pp.first.proc, *connector = pp.second.proc;
  const bool ended = wait_until([&] { return read_file(out_b).find(done_b) != std::string::npos; }, 120s) &&
                     wait_until([&] { return read_file(out_a).find(done_a) != std::string::npos; }, 60s);
  PairRun r;
  r.ra = read_file(out_a);
  r.rb = read_file(out_b);
  ASSERT_TRUE(ended) << "connector:\n" << r.rb << "\nlistener:\n" << r.ra << connector->log() << listener->log();
  for (Process* p : {listener, connector}) {
    ASSERT_TRUE(p->signal(SIGTERM));
    ASSERT_TRUE(p->wait(hvp::test::kExitLimit).has_value()) << p->log();
  }
  r.cap_a = hvp::test::capture_in(a->path("/mnt/sdcard"));
  r.cap_b = hvp::test::capture_in(b->path("/mnt/sdcard"));
  ASSERT_FALSE(r.cap_a.empty() || r.cap_b.empty()) << "no capture";
  for (const std::string& cap : {r.cap_a, r.cap_b}) expect_clean(cap);
  check(r);
}

long num(const std::vector<std::string>& row, size_t i) {
  return i < row.size() && !row[i].empty() ? std::stol(row[i], nullptr, 0) : -1L;
}

// The SDUs of 1000 bytes on the channels, as tshark decodes them: {sent, received}.
std::pair<int, int> sdus_of_1000(const std::string& cap, bool ertm) {
  std::string err;
  const auto rows = hvp::test::capture_fields(
      cap, {"hci_h4.direction", "btl2cap.length", "btl2cap.control_sar", "btl2cap.sdulength", "btl2cap.control_type"},
      "btl2cap.cid >= 0x40", &err);
  EXPECT_TRUE(err.empty()) << err;
  int sent = 0, rcvd = 0;
  for (const auto& row : rows) {
    bool sdu = false;
    if (!ertm) {
      sdu = num(row, 1) == 1000;
    } else if (num(row, 4) == 0) {  // I-frames: whole, or the start of a segmented SDU
      sdu = (num(row, 2) == 0 && num(row, 1) == 1004) || (num(row, 2) == 1 && num(row, 3) == 1000);
    }
    if (!sdu) continue;
    (num(row, 0) == 0 ? sent : rcvd)++;
  }
  return {sent, rcvd};
}

struct ModeCase {
  const char* name;
  const char* fcr;
  int mode;
};

class GapBtvirtModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(GapBtvirtModes, ChannelsCarryDataBothWaysCutByThePeersMtuAndShareThePsm) {
  const ModeCase& mc = GetParam();
  run(std::string("gap-") + mc.name, {{"GAP_PEER_FCR", mc.fcr}}, "done", "registered=0", [&](const PairRun& r) {
    EXPECT_NE(r.rb.find("mtu 1000 mode " + std::to_string(mc.mode)), std::string::npos) << r.rb;
    EXPECT_NE(r.ra.find("mtu 1000 mode " + std::to_string(mc.mode)), std::string::npos) << r.ra;
    // Both ways, on both channels.
    EXPECT_NE(r.ra.find(" 5000 ok"), std::string::npos) << r.ra;
    EXPECT_NE(r.rb.find("echo h0 5000 ok"), std::string::npos) << r.rb;
    EXPECT_NE(r.rb.find("echo h1 3000 ok"), std::string::npos) << r.rb;
    EXPECT_NE(r.rb.find("echo h1 2000 ok"), std::string::npos) << r.rb;
    EXPECT_EQ(r.ra.find("BAD"), std::string::npos) << r.ra;
    EXPECT_EQ(r.rb.find("BAD"), std::string::npos) << r.rb;
    // The first close keeps the PSM for the other channel; the last removes it.
    const size_t first = r.ra.find("closed h");
    ASSERT_NE(first, std::string::npos) << r.ra;
    EXPECT_EQ(r.ra.find("registered=1", first), r.ra.find("registered=", first)) << r.ra;
    EXPECT_NE(r.ra.find("registered=0", first), std::string::npos) << r.ra;
    // 10000 bytes each way in exchanges of 5000, 3000 and 2000: ten SDUs of
    // 1000 each way, in both captures.
    const auto [sent_b, rcvd_b] = sdus_of_1000(r.cap_b, mc.mode == 3);
    EXPECT_EQ(sent_b, 10) << "connector's SDUs";
    EXPECT_EQ(rcvd_b, 10) << "listener's SDUs, seen by the connector";
    const auto [sent_a, rcvd_a] = sdus_of_1000(r.cap_a, mc.mode == 3);
    EXPECT_EQ(sent_a, 10);
    EXPECT_EQ(rcvd_a, 10);
  });
}

INSTANTIATE_TEST_SUITE_P(Modes, GapBtvirtModes,
                         ::testing::Values(ModeCase{"basic", "basic", 0}, ModeCase{"ertm", "ertm", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The listener's PSM needs authentication: the connector's Connection Request
// for it is answered "pending" until the pairing has authenticated the link,
// and only then with success; data flows after that.
TEST(GapBtvirt, IncomingSecurityPairsBeforeTheChannelOpens) {
  run("gap-sec", {{"GAP_PEER_SEC", "auth"}}, "echo h0 5000 ok", "rx h", [](const PairRun& r) {
    EXPECT_NE(r.rb.find("sdp 0"), std::string::npos) << r.rb;
    std::string err;
    auto first_frame = [&](const std::string& filter) {
      const auto rows = hvp::test::capture_fields(r.cap_a, {"frame.number"}, filter, &err);
      return rows.empty() || rows.front().empty() ? -1L : std::stol(rows.front().front());
    };
    const long auth_done = first_frame("bthci_evt.code == 0x06 && bthci_evt.status == 0x00");
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_GT(auth_done, 0) << "Authentication Complete\n" << r.ra;
    long req = -1, ok = -1, pending = -1;
    for (const auto& row : hvp::test::capture_fields(
             r.cap_a, {"frame.number", "btl2cap.cmd_code", "btl2cap.psm", "btl2cap.result"},
             "btl2cap.cmd_code == 0x02 || btl2cap.cmd_code == 0x03", &err)) {
      if (num(row, 1) == 2) {
        if (req < 0 && num(row, 2) == 0x1003) req = num(row, 0);
      } else if (req > 0 && ok < 0) {
        if (num(row, 3) == 1 && pending < 0) pending = num(row, 0);
        if (num(row, 3) == 0) ok = num(row, 0);
      }
    }
    ASSERT_TRUE(err.empty()) << err;
    ASSERT_GT(req, 0) << "the Connection Request for the PSM";
    ASSERT_GT(ok, 0) << "its successful Connection Response";
    EXPECT_GT(pending, 0) << "answered pending first";
    EXPECT_LT(auth_done, ok) << "the channel opens only once the link is authenticated";
    const long first_data = first_frame("btl2cap.cid >= 0x40 && btl2cap.length == 1000");
    EXPECT_GT(first_data, ok);
  });
}

// The listener reads nothing for 8 s while the connector sends 200 KB: the
// listener's queue reaches its bound and stops there, RNR holds the peer
// off, and once it reads every byte arrives, in order, none dropped.
TEST(GapBtvirt, NonReadingListenerHoldsThePeerOffAndLosesNothing) {
  run("gap-nonread", {{"GAP_PEER_FCR", "ertm"}, {"GAP_PEER_SCRIPT", "nonread"}, {"GAP_PEER_TOTAL", "200000"}},
      "sent 200000", "done rx=", [](const PairRun& r) {
        const size_t at = r.ra.find("done rx=200000 ok held_max=");
        ASSERT_NE(at, std::string::npos) << r.ra;
        const int held = std::stoi(r.ra.substr(at + 27));
        EXPECT_GE(held, 8) << "the bound was reached";
        EXPECT_LE(held, 8 + 64) << "and held";
        EXPECT_NE(r.ra.find("dropped=0"), std::string::npos) << r.ra;
        std::string err;
        const auto rnr = hvp::test::capture_fields(
            r.cap_a, {"frame.number"},
            "hci_h4.direction == 0x00 && btl2cap.cid >= 0x40 && btl2cap.control_type == 1 && "
            "btl2cap.control_supervisory == 2",
            &err);
        ASSERT_TRUE(err.empty()) << err;
        EXPECT_FALSE(rnr.empty()) << "RNR sent by the listener";
        const auto rnr_seen = hvp::test::capture_fields(
            r.cap_b, {"frame.number"},
            "hci_h4.direction == 0x01 && btl2cap.control_type == 1 && btl2cap.control_supervisory == 2", &err);
        EXPECT_FALSE(rnr_seen.empty()) << "RNR reached the connector";
      });
}

}  // namespace
