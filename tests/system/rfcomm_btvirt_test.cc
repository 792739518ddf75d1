// RFCOMM between real daemons on the emulated air, and against a hostile
// peer. Two daemons open a multiplexer and a credit-based DLC (PN, SABM/UA,
// MSC), carry 256 KB each way intact and in order, stop the sender when the
// receiver stops reading (both queues stay bounded) and resume, open a
// second DLC on the same multiplexer, and close the multiplexer after the
// last DLC; a server channel that needs authentication pairs before its UA.
// tshark decodes every capture: each frame's FCS is checked here, no data
// frame exceeds the negotiated size, and no side sends more data frames
// than it was granted credits. A raw L2CAP peer then sends malformed and
// abusive frames; the daemon answers as it should, keeps its memory and log
// bounded, and serves a normal client afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/rfc_frames.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Line;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace rfc = hvp::test::rfc;

// One daemon running rfc_peer: its node, progress file and command FIFO.
struct Peer : hvp::test::ScriptedPeer {
  bool wait(const std::string& s, std::chrono::milliseconds limit = 30s) const { return wait_for(s, limit); }
  // The number after `key` in the first line that starts with `prefix`
  // (-1 when there is none yet).
  long num(const std::string& prefix, const std::string& key) const {
    for (const std::string& l : lines(prefix)) {
      const size_t at = l.find(" " + key + "=");
      if (at != std::string::npos) return std::stol(l.substr(at + key.size() + 2));
    }
    return -1;
  }
  // The number after `key` in the last line that starts with `prefix` (-1
  // when there is none).
  long last_num(const std::string& prefix, const std::string& key) const {
    const std::string l = last(prefix);
    const size_t at = l.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::stol(l.substr(at + key.size() + 2));
  }
  // Asks for port h's status until `done` holds for its answer, up to
  // `limit`; false when it never did.
  bool status_until(long h, const std::function<bool(const Peer&)>& done, std::chrono::milliseconds limit = 60s) const {
    return wait_until(
        [&] {
          const size_t before = lines("status h=").size();
          cmd("status " + std::to_string(h));
          return wait_until([&] { return lines("status h=").size() > before; }, 20s) && done(*this);
        },
        limit);
  }
  // The most received on port h so far, by its "rx" lines.
  long received(long h) const {
    long most = 0;
    for (const std::string& l : lines("rx h=" + std::to_string(h) + " total=")) {
      most = std::max(most, std::stol(l.substr(l.find("total=") + 6)));
    }
    return most;
  }
};

// A new node running `prog` (rfc_peer or rfc_raw_peer) with `env` on `line`.
void start_peer(Sandbox& sbx, const std::string& prog, const std::string& name,
                std::vector<std::pair<std::string, std::string>> env, Peer* p, Line line = Line::kPty) {
  Node* n = sbx.add_node(hvp::test::node_on(line));
  ASSERT_NE(n, nullptr) << sbx.error();
  env.push_back({"RAW_PEER_OUT", n->path("/" + name + "_out.txt")});  // the raw peer's name for the same file
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(n, prog, name, "RFC_PEER_OUT", "RFC_PEER_CMD", env, "addr ", p, line));
}

std::string prog(const std::string& name) { return hvp::test::built_program("tests/support/" + name); }

void stop_clean(const Peer& p, std::string* cap) { ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(p, cap)); }

// ---- the decoded capture ----

// One RFCOMM frame as tshark decodes it.
struct RfcFrame {
  long number = 0;
  bool sent = false;  // by the capture's own daemon
  int dlci = -1, cr = 0, ea = 1, type = 0, pf = 0, len = 0, credits = -1, fcs = -1;
  int mcc = -1, mcc_cr = -1, pn_dlci = -1, pn_cl = -1, pn_n1 = -1, pn_k = -1;
  double t = 0;  // seconds from the capture's start
};

long field_num(const std::vector<std::string>& row, size_t i) {
  if (i >= row.size() || row[i].empty()) return -1;
  const std::string v = row[i].substr(0, row[i].find(','));
  return std::stol(v, nullptr, 0);
}

std::vector<RfcFrame> rfcomm_frames(const std::string& cap) {
  std::string err;
  const auto rows = hvp::test::capture_fields(
      cap,
      {"frame.number", "hci_h4.direction", "btrfcomm.dlci", "btrfcomm.cr", "btrfcomm.ea", "btrfcomm.frame_type",
       "btrfcomm.pf", "btrfcomm.len", "btrfcomm.credits", "btrfcomm.fcs", "btrfcomm.mcc.cmd", "btrfcomm.mcc.cr",
       "btrfcomm.mcc.dlci", "btrfcomm.pn.cl", "btrfcomm.max_frame_size", "btrfcomm.error_recovery_mode", "frame.time_relative"},
      "btrfcomm", &err);
  EXPECT_TRUE(err.empty()) << err;
  std::vector<RfcFrame> out;
  for (const auto& r : rows) {
    RfcFrame f;
    f.number = field_num(r, 0);
    f.sent = field_num(r, 1) == 0;
    f.dlci = static_cast<int>(field_num(r, 2));
    f.cr = static_cast<int>(field_num(r, 3));
    f.ea = static_cast<int>(field_num(r, 4));
    f.type = static_cast<int>(field_num(r, 5));
    f.pf = static_cast<int>(field_num(r, 6));
    f.len = static_cast<int>(field_num(r, 7));
    f.credits = static_cast<int>(field_num(r, 8));
    f.fcs = static_cast<int>(field_num(r, 9));
    f.mcc = static_cast<int>(field_num(r, 10));
    f.mcc_cr = static_cast<int>(field_num(r, 11));
    f.pn_dlci = static_cast<int>(field_num(r, 12));
    f.pn_cl = static_cast<int>(field_num(r, 13));
    f.pn_n1 = static_cast<int>(field_num(r, 14));
    f.pn_k = static_cast<int>(field_num(r, 15));
    f.t = r.size() > 16 && !r[16].empty() ? std::stod(r[16]) : 0;
    out.push_back(f);
  }
  return out;
}

// The FCS the frame must carry, from its decoded address, control and length.
int expected_fcs(const RfcFrame& f) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(f.dlci << 2 | f.cr << 1 | f.ea),
                            static_cast<uint8_t>((f.type & 0xEF) | (f.pf ? 0x10 : 0))};
  if ((f.type & 0xEF) != rfc::kUih) b.push_back(static_cast<uint8_t>(f.len << 1 | 1));
  return rfc::Crc8(b.data(), b.size());
}

// What the capture says about one daemon pair's RFCOMM traffic.
struct Audit {
  size_t frames = 0, data_frames = 0;
  int bad_fcs = 0, over_size = 0, over_credit = 0;
  std::string first_problem;
};

// Checks every frame's FCS, every data frame's size against the frame size
// its DLC negotiated (PN), and that neither side sends a data frame it has
// no credit for. `own_sent_only`: judge only the frames the capture's daemon
// sent (the peer's frames may be crafted).
Audit audit(const std::vector<RfcFrame>& frames, bool own_sent_only = false) {
  Audit a;
  std::map<int, int> n1;                    // DLCI -> negotiated size
  std::map<std::pair<int, bool>, long> allowance;  // (DLCI, sender is us) -> credits left
  std::map<int, bool> credit_based;
  auto problem = [&](const RfcFrame& f, const std::string& what) {
    if (a.first_problem.empty()) a.first_problem = "frame " + std::to_string(f.number) + ": " + what;
  };
  for (const RfcFrame& f : frames) {
    ++a.frames;
    const bool judge = !own_sent_only || f.sent;
    if (judge && f.fcs >= 0 && f.fcs != expected_fcs(f)) {
      ++a.bad_fcs;
      problem(f, "FCS " + std::to_string(f.fcs) + " expected " + std::to_string(expected_fcs(f)));
    }
    const int type = f.type & 0xEF;
    if (type != rfc::kUih) continue;
    if (f.dlci == 0) {
      if (f.mcc == 0x20 && f.pn_dlci > 0) {  // PN
        if (f.pn_n1 > 0) n1[f.pn_dlci] = static_cast<int>(f.pn_n1);
        const bool cmd = f.mcc_cr == 1;
        if (cmd && f.pn_cl == 0x0F) credit_based[f.pn_dlci] = true;
        if (!cmd && f.pn_cl != 0x0E) credit_based[f.pn_dlci] = false;
        // K credits are granted by the PN's sender to the other side.
        if (f.pn_k >= 0) allowance[{f.pn_dlci, !f.sent}] = f.pn_k;
      }
      continue;
    }
    if (f.credits > 0) allowance[{f.dlci, !f.sent}] += f.credits;
    if (f.len == 0) continue;
    ++a.data_frames;
    if (!judge) continue;
    if (n1.count(f.dlci) && f.len > n1[f.dlci]) {
      ++a.over_size;
      problem(f, "length " + std::to_string(f.len) + " > N1 " + std::to_string(n1[f.dlci]));
    }
    if (credit_based[f.dlci]) {
      long& left = allowance[{f.dlci, f.sent}];
      if (left <= 0) {
        ++a.over_credit;
        problem(f, "data frame without a credit on DLCI " + std::to_string(f.dlci));
      }
      --left;
    }
  }
  return a;
}

// ---- two daemons ----

// Two daemons on the hardware tunnel on loopback: their data runs lossless
// under load (a loaded pty drops bursts of ACL packets).
class RfcommPair : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    bin_ = prog("rfc_peer");
    ASSERT_FALSE(bin_.empty()) << "rfc_peer not built";
    sbx_ = std::make_unique<Sandbox>("rfcomm");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "rfc_server", {}, &a_, Line::kTunnel));
    ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "rfc_client", {}, &b_, Line::kTunnel));
    ASSERT_TRUE(a_.wait("up")) << a_.dump();
    ASSERT_TRUE(b_.wait("up")) << b_.dump();
  }
  // A server on A's channel scn and B's client to it, both connected; their
  // handles.
  void connect(int scn, const std::string& server_opts, long* ha, long* hb) {
    const std::string s = "server h=";
    const size_t before_a = hvp::test::lines_with(a_.text(), s).size();
    a_.cmd("server " + std::to_string(scn) + server_opts);
    ASSERT_TRUE(wait_until([&] { return hvp::test::lines_with(a_.text(), s).size() > before_a; }, 10s)) << a_.dump();
    const std::string ls = hvp::test::lines_with(a_.text(), s).back();
    ASSERT_NE(ls.find(" rc=0 "), std::string::npos) << ls;
    *ha = std::stol(ls.substr(s.size()));
    const std::string c = "client h=";
    const size_t before_b = hvp::test::lines_with(b_.text(), c).size();
    b_.cmd("connect " + a_.addr + " " + std::to_string(scn));
    ASSERT_TRUE(wait_until([&] { return hvp::test::lines_with(b_.text(), c).size() > before_b; }, 10s)) << b_.dump();
    const std::string lc = hvp::test::lines_with(b_.text(), c).back();
    ASSERT_NE(lc.find(" rc=0 "), std::string::npos) << lc;
    *hb = std::stol(lc.substr(c.size()));
    ASSERT_TRUE(b_.wait("mgmt h=" + std::to_string(*hb) + " code=0", 40s)) << b_.dump() << a_.dump();
    ASSERT_TRUE(a_.wait("mgmt h=" + std::to_string(*ha) + " code=0", 10s)) << a_.dump();
  }
  std::string rx_line(long h, long total) const {
    return "rx h=" + std::to_string(h) + " total=" + std::to_string(total) + " bad=0";
  }
  // An L2CAP Disconnection Request stands in the peer's capture so far.
  static bool l2cap_disconnected(const Peer& p) {
    const std::string cap = hvp::test::capture_in(p.node->path("/mnt/sdcard"));
    std::string err;
    return !cap.empty() && !hvp::test::capture_fields(cap, {"frame.number"}, "btl2cap.cmd_code == 0x06", &err).empty();
  }
  void stop_both() {
    ASSERT_NO_FATAL_FAILURE(stop_clean(a_, &cap_a_));
    ASSERT_NO_FATAL_FAILURE(stop_clean(b_, &cap_b_));
  }

  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
  Peer a_, b_;
  std::string cap_a_, cap_b_;
};

TEST_F(RfcommPair, CreditFlowCarriesDataBothWaysStopsAndResumesAndClosesTheMux) {
  long ha = 0, hb = 0;
  ASSERT_NO_FATAL_FAILURE(connect(3, "", &ha, &hb));

  // 256 KB each way at once.
  a_.cmd("send " + std::to_string(ha) + " 262144");
  b_.cmd("send " + std::to_string(hb) + " 262144");
  ASSERT_TRUE(a_.wait(rx_line(ha, 262144), 120s)) << a_.dump() << b_.dump();
  ASSERT_TRUE(b_.wait(rx_line(hb, 262144), 60s)) << b_.dump() << a_.dump();
  EXPECT_TRUE(a_.has("txdone h=" + std::to_string(ha) + " total=262144")) << a_.dump();
  EXPECT_TRUE(b_.has("txdone h=" + std::to_string(hb) + " total=262144")) << b_.dump();
  EXPECT_FALSE(a_.has("bad byte")) << a_.dump();
  EXPECT_FALSE(b_.has("bad byte")) << b_.dump();

  // A stops reading: B's flow turns off, neither queue grows past its bound.
  a_.cmd("hold " + std::to_string(ha));
  ASSERT_TRUE(a_.wait("hold h=")) << a_.dump();
  b_.cmd("send " + std::to_string(hb) + " 196608");
  ASSERT_TRUE(b_.wait("flow h=" + std::to_string(hb) + " off", 30s)) << b_.dump();
  // Time for the queues to grow past their bounds, were they unbounded;
  // then both must hold data back.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(a_.status_until(ha, [](const Peer& p) { return p.last_num("status h=", "rxq") > 0; })) << a_.dump();
  ASSERT_TRUE(b_.status_until(hb, [](const Peer& p) { return p.last_num("status h=", "txq") > 0; })) << b_.dump();
  const long a_rxq = a_.last_num("status h=", "rxq"), a_max = a_.last_num("status h=", "max_rxq");
  const long b_txq = b_.last_num("status h=", "txq"), b_max = b_.last_num("status h=", "max_txq");
  const long b_sent = b_.last_num("status h=", "sent");
  EXPECT_GT(a_rxq, 0) << a_.last("status");
  EXPECT_LE(a_max, 25050) << "the held receiver's queue is bounded: " << a_.last("status");
  EXPECT_LE(b_max, 16700 + 4096) << "the stopped sender's queue is bounded: " << b_.last("status");
  EXPECT_GT(b_txq, 0) << b_.last("status");
  EXPECT_LT(b_sent, 262144 + 196608) << "the sender was stopped: " << b_.last("status");
  // Reading again lets everything through.
  a_.cmd("read " + std::to_string(ha));
  ASSERT_TRUE(a_.wait(rx_line(ha, 262144 + 196608), 60s)) << a_.dump() << b_.dump();
  EXPECT_TRUE(b_.wait("flow h=" + std::to_string(hb) + " on", 10s)) << b_.dump();

  // The user's own receive flow switch: off holds the data back, on
  // delivers it.
  const size_t flow_offs = hvp::test::count_of(b_.text(), "flow h=" + std::to_string(hb) + " off");
  a_.cmd("flow " + std::to_string(ha) + " 0");
  ASSERT_TRUE(a_.wait("flow_control h=" + std::to_string(ha) + " rc=0")) << a_.dump();
  b_.cmd("send " + std::to_string(hb) + " 65536");
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(b_.text(), "flow h=" + std::to_string(hb) + " off") > flow_offs; },
                         30s))
      << b_.dump();
  EXPECT_FALSE(a_.has(rx_line(ha, 262144 + 196608 + 65536)));
  a_.cmd("flow " + std::to_string(ha) + " 1");
  ASSERT_TRUE(a_.wait(rx_line(ha, 262144 + 196608 + 65536), 60s)) << a_.dump() << b_.dump();

  // Modem signals travel in MSC: B drops and raises DTR, A sees DSR change.
  b_.cmd("control " + std::to_string(hb) + " 2");
  ASSERT_TRUE(a_.wait("event h=" + std::to_string(ha) + " ev=0x10", 10s)) << a_.dump();
  b_.cmd("control " + std::to_string(hb) + " 1");
  ASSERT_TRUE(a_.wait("event h=" + std::to_string(ha) + " ev=0x810", 10s)) << a_.dump();

  // A second DLC on the same multiplexer.
  long ha2 = 0, hb2 = 0;
  ASSERT_NO_FATAL_FAILURE(connect(5, "", &ha2, &hb2));
  a_.cmd("send " + std::to_string(ha2) + " 16384");
  b_.cmd("send " + std::to_string(hb2) + " 16384");
  ASSERT_TRUE(a_.wait(rx_line(ha2, 16384), 30s)) << a_.dump();
  ASSERT_TRUE(b_.wait(rx_line(hb2, 16384), 30s)) << b_.dump();

  // A client on A, the multiplexer's responder, to a server on B: the odd
  // DLCI of channel 9.
  b_.cmd("server 9");
  ASSERT_TRUE(b_.wait("server h=", 10s)) << b_.dump();
  const std::string lb9 = b_.last("server h=");
  ASSERT_NE(lb9.find("scn=9"), std::string::npos) << lb9;
  const long hb9 = std::stol(lb9.substr(9));
  a_.cmd("connect " + b_.addr + " 9");
  ASSERT_TRUE(a_.wait("client h=", 10s)) << a_.dump();
  const long ha9 = a_.num("client h=", "h");
  ASSERT_TRUE(a_.wait("mgmt h=" + std::to_string(ha9) + " code=0", 30s)) << a_.dump() << b_.dump();
  ASSERT_TRUE(b_.wait("mgmt h=" + std::to_string(hb9) + " code=0", 10s)) << b_.dump();
  a_.cmd("send " + std::to_string(ha9) + " 16384");
  ASSERT_TRUE(b_.wait(rx_line(hb9, 16384), 30s)) << b_.dump();
  a_.cmd("close " + std::to_string(ha9));
  ASSERT_TRUE(b_.wait("mgmt h=" + std::to_string(hb9) + " code=19")) << b_.dump();

  // Closing both: the peers hear 19; the multiplexer goes after the last.
  b_.cmd("close " + std::to_string(hb2));
  ASSERT_TRUE(b_.wait("mgmt h=" + std::to_string(hb2) + " code=19")) << b_.dump();
  ASSERT_TRUE(a_.wait("mgmt h=" + std::to_string(ha2) + " code=19")) << a_.dump();
  b_.cmd("close " + std::to_string(hb));
  ASSERT_TRUE(b_.wait("mgmt h=" + std::to_string(hb) + " code=19")) << b_.dump();
  ASSERT_TRUE(a_.wait("mgmt h=" + std::to_string(ha) + " code=19")) << a_.dump();
  // The idle multiplexer closes its channel after its grace.
  ASSERT_TRUE(wait_until([&] { return l2cap_disconnected(a_) && l2cap_disconnected(b_); }, 60s))
      << a_.dump() << b_.dump();
  ASSERT_NO_FATAL_FAILURE(stop_both());

  for (const std::string* cap : {&cap_a_, &cap_b_}) {
    EXPECT_TRUE(hvp::test::CaptureIsClean(*cap));
    const auto frames = rfcomm_frames(*cap);
    const Audit au = audit(frames);
    EXPECT_GT(au.data_frames, 2u * 262144 / 1685) << *cap;
    EXPECT_EQ(au.bad_fcs, 0) << au.first_problem;
    EXPECT_EQ(au.over_size, 0) << au.first_problem;
    EXPECT_EQ(au.over_credit, 0) << au.first_problem;
    // The set-up in order on DLCI 0 and the first DLC, credit-based.
    auto first = [&](auto pred) {
      for (const RfcFrame& f : frames) {
        if (pred(f)) return f.number;
      }
      return -1L;
    };
    const long sabm0 = first([](const RfcFrame& f) { return f.dlci == 0 && (f.type & 0xEF) == rfc::kSabm; });
    const long ua0 = first([](const RfcFrame& f) { return f.dlci == 0 && (f.type & 0xEF) == rfc::kUa; });
    const long pn = first([](const RfcFrame& f) { return f.mcc == 0x20 && f.mcc_cr == 1 && f.pn_cl == 0x0F; });
    const long pn_rsp = first([](const RfcFrame& f) { return f.mcc == 0x20 && f.mcc_cr == 0 && f.pn_cl == 0x0E; });
    const long sabm = first([](const RfcFrame& f) { return f.dlci == 6 && (f.type & 0xEF) == rfc::kSabm; });
    const long ua = first([](const RfcFrame& f) { return f.dlci == 6 && (f.type & 0xEF) == rfc::kUa; });
    const long msc = first([](const RfcFrame& f) { return f.mcc == 0x38; });
    const long data = first([](const RfcFrame& f) { return f.dlci == 6 && (f.type & 0xEF) == rfc::kUih && f.len > 0; });
    const long disc0 = first([](const RfcFrame& f) { return f.dlci == 0 && (f.type & 0xEF) == rfc::kDisc; });
    EXPECT_GT(sabm0, 0);
    EXPECT_LT(sabm0, ua0);
    EXPECT_LT(ua0, pn) << "PN with CL 0xF0 after the multiplexer is up";
    EXPECT_LT(pn, pn_rsp) << "answered with CL 0xE0";
    EXPECT_LT(pn_rsp, sabm);
    EXPECT_LT(sabm, ua);
    EXPECT_LT(ua, msc);
    EXPECT_LT(msc, data);
    EXPECT_GT(disc0, data) << "the multiplexer is closed after its last DLC";
    EXPECT_GT(first([](const RfcFrame& f) { return f.dlci == 19 && (f.type & 0xEF) == rfc::kSabm; }), 0)
        << "the responder's client uses the odd DLCI";
    // ... soon after the last DLC's DISC is answered.
    double last_ua = -1, disc0_t = -1;
    for (const RfcFrame& f : frames) {
      if (f.dlci > 0 && (f.type & 0xEF) == rfc::kUa) last_ua = f.t;
      if (f.dlci == 0 && (f.type & 0xEF) == rfc::kDisc && disc0_t < 0) disc0_t = f.t;
    }
    EXPECT_GE(disc0_t, last_ua);
    EXPECT_LT(disc0_t - last_ua, 3.5) << "the idle multiplexer closes within its 2 s grace";
    // One multiplexer, one L2CAP channel on PSM 3, disconnected at the end.
    std::string err;
    const auto conns = hvp::test::capture_fields(*cap, {"frame.number"}, "btl2cap.cmd_code == 0x02 && btl2cap.psm == 3", &err);
    EXPECT_EQ(conns.size(), 1u) << "one channel for both DLCs";
    const auto discs = hvp::test::capture_fields(*cap, {"frame.number"}, "btl2cap.cmd_code == 0x06", &err);
    EXPECT_FALSE(discs.empty()) << "the multiplexer's channel is closed";
  }
}

// A new client right after the last DLC's close, while the multiplexer is
// still closing, gets a new multiplexer on a new channel.
TEST_F(RfcommPair, ClientRightAfterTheLastCloseGetsANewMultiplexer) {
  long ha = 0, hb = 0;
  ASSERT_NO_FATAL_FAILURE(connect(3, "", &ha, &hb));
  b_.cmd("close " + std::to_string(hb) + " then " + a_.addr + " 3");
  ASSERT_TRUE(b_.wait("mgmt h=" + std::to_string(hb) + " code=19")) << b_.dump();
  ASSERT_TRUE(wait_until([&] { return hvp::test::lines_with(b_.text(), "client h=").size() == 2; }, 10s)) << b_.dump();
  const std::string l2 = hvp::test::lines_with(b_.text(), "client h=").back();
  ASSERT_NE(l2.find(" rc=0 "), std::string::npos) << l2;
  const long hb2 = std::stol(l2.substr(9));
  ASSERT_TRUE(b_.wait("mgmt h=" + std::to_string(hb2) + " code=0", 40s)) << b_.dump() << a_.dump();
  b_.cmd("send " + std::to_string(hb2) + " 16384");
  ASSERT_TRUE(a_.wait(rx_line(ha, 16384), 30s)) << a_.dump();
  ASSERT_NO_FATAL_FAILURE(stop_both());
  std::string err;
  const auto conns = hvp::test::capture_fields(cap_b_, {"frame.number"}, "btl2cap.cmd_code == 0x02 && btl2cap.psm == 3", &err);
  EXPECT_EQ(conns.size(), 2u) << "a second channel for the second multiplexer";
  const Audit au = audit(rfcomm_frames(cap_b_));
  EXPECT_EQ(au.bad_fcs + au.over_size + au.over_credit, 0) << au.first_problem;
}

// SIGTERM in the middle of a transfer each way ends both daemons at once.
TEST_F(RfcommPair, BothDaemonsEndCleanlyOnSigtermMidTransfer) {
  long ha = 0, hb = 0;
  ASSERT_NO_FATAL_FAILURE(connect(3, "", &ha, &hb));
  a_.cmd("send " + std::to_string(ha) + " 4194304");
  b_.cmd("send " + std::to_string(hb) + " 4194304");
  ASSERT_TRUE(wait_until([&] { return a_.received(ha) >= 65536 && b_.received(hb) >= 65536; }, 60s))
      << a_.dump() << b_.dump();
  ASSERT_NO_FATAL_FAILURE(stop_both());
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_a_));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_b_));
}

TEST_F(RfcommPair, ServerChannelThatNeedsAuthenticationPairsBeforeItsUa) {
  long ha = 0, hb = 0;
  ASSERT_NO_FATAL_FAILURE(connect(7, " auth", &ha, &hb));
  a_.cmd("send " + std::to_string(ha) + " 16384");
  ASSERT_TRUE(b_.wait(rx_line(hb, 16384), 30s)) << b_.dump();
  EXPECT_TRUE(a_.has("pairing confirm") || b_.has("pairing confirm")) << a_.dump() << b_.dump();
  ASSERT_NO_FATAL_FAILURE(stop_both());
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_a_));
  std::string err;
  auto first_frame = [&](const std::string& filter) {
    const auto rows = hvp::test::capture_fields(cap_a_, {"frame.number"}, filter, &err);
    return rows.empty() || rows.front().empty() ? -1L : std::stol(rows.front().front());
  };
  const long sabm = first_frame("btrfcomm.dlci == 14 && btrfcomm.frame_type == 0x2f");
  const long auth = first_frame("bthci_cmd.opcode == 0x0411");
  const long auth_done = first_frame("bthci_evt.code == 0x06 && bthci_evt.status == 0x00");
  const long ua = first_frame("btrfcomm.dlci == 14 && btrfcomm.frame_type == 0x63");
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_GT(sabm, 0);
  EXPECT_GT(auth, sabm) << "the SABM asks for the authentication";
  EXPECT_GT(auth_done, auth);
  EXPECT_GT(ua, auth_done) << "the UA only once the link is authenticated";
  const Audit au = audit(rfcomm_frames(cap_a_));
  EXPECT_EQ(au.bad_fcs + au.over_size + au.over_credit, 0) << au.first_problem;
}

// Once a paired channel is open and idle neither side wakes: the link's
// idle timer that pairing started is stopped when the channel opens, and the
// tick sleeps while no timer is due (it kept both awake 100 times a second).
TEST_F(RfcommPair, PairedIdleChannelLetsBothSidesSleep) {
  long ha = 0, hb = 0;
  ASSERT_NO_FATAL_FAILURE(connect(7, " auth", &ha, &hb));
  a_.cmd("send " + std::to_string(ha) + " 16384");
  ASSERT_TRUE(b_.wait(rx_line(hb, 16384), 30s)) << b_.dump();
  // Until the last answers are through and the tick has had its grace: a
  // second with at most one wake-up on each side.
  auto quiet = [](pid_t pid) {
    const long s0 = hvp::test::context_switches(pid);
    std::this_thread::sleep_for(1s);
    return hvp::test::context_switches(pid) - s0 <= 1;
  };
  wait_until([&] { return quiet(a_.proc->pid()) && quiet(b_.proc->pid()); }, 60s);
  const long sa = hvp::test::context_switches(a_.proc->pid());
  const long sb = hvp::test::context_switches(b_.proc->pid());
  std::this_thread::sleep_for(10s);
  const long da = hvp::test::context_switches(a_.proc->pid()) - sa;
  const long db = hvp::test::context_switches(b_.proc->pid()) - sb;
  EXPECT_LT(da, 10) << "the accepting side kept waking";
  EXPECT_LT(db, 10) << "the connecting side kept waking";
  ASSERT_NO_FATAL_FAILURE(stop_both());
}

// ---- the hostile peer ----

// The stats line of one step of the raw peer.
std::string stats(const Peer& p, const std::string& step) { return p.last("stats " + step + " "); }
long stat(const Peer& p, const std::string& step, const std::string& key) {
  const std::string l = stats(p, step);
  const size_t at = l.find(" " + key + "=");
  return at == std::string::npos ? -1 : std::stol(l.substr(at + key.size() + 2));
}
std::string stat_str(const Peer& p, const std::string& step, const std::string& key) {
  const std::string l = stats(p, step);
  const size_t at = l.find(" " + key + "=");
  if (at == std::string::npos) return "?";
  const size_t from = at + key.size() + 2;
  return l.substr(from, l.find(' ', from) - from);
}

TEST(RfcommHostile, CraftedFramesAreRefusedAndTheDaemonKeepsServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = prog("rfc_peer"), raw = prog("rfc_raw_peer");
  ASSERT_FALSE(bin.empty() || raw.empty()) << "helpers not built";
  Sandbox sbx("rfcomm-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer a, c, b;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, bin, "rfc_server", {}, &a));
  ASSERT_TRUE(a.wait("up")) << a.dump();
  a.cmd("server 3");
  ASSERT_TRUE(a.wait("server h=")) << a.dump();
  const long ha = a.num("server h=", "h");
  a.cmd("hold " + std::to_string(ha));  // what the raw peer sends piles up
  ASSERT_TRUE(a.wait("hold h=")) << a.dump();
  std::this_thread::sleep_for(1s);
  const long rss_before = hvp::test::rss_kib(a.proc->pid());
  const size_t log_before = hvp::test::count_of(a.proc->log(), "\n");

  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, raw, "rfc_raw_peer", {{"RAW_PEER_ADDR", a.addr}, {"RAW_PEER_SCN", "3"}}, &c));
  // While the peer waits in its "recv" step, A sends 20 frames' worth.
  ASSERT_TRUE(c.wait("step recv", 90s)) << c.dump() << a.dump();
  a.cmd("send " + std::to_string(ha) + " 2540");
  // ... and while the peer's FCoff is in force, 10 more.
  ASSERT_TRUE(c.wait("step recvoff", 30s)) << c.dump() << a.dump();
  a.cmd("send " + std::to_string(ha) + " 1270");
  ASSERT_TRUE(c.wait("steps done", 150s)) << c.dump() << a.dump();
  ASSERT_TRUE(a.proc->running()) << a.proc->log();
  const long rss_after = hvp::test::rss_kib(a.proc->pid());
  const size_t log_after = hvp::test::count_of(a.proc->log(), "\n");

  // What came back for each step.
  const std::string all = c.dump();
  EXPECT_EQ(stats(c, "open").find("open=1") != std::string::npos, true) << all;
  for (const char* quiet : {"short", "badfcs"}) {
    EXPECT_EQ(stat(c, quiet, "ua") + stat(c, quiet, "dm") + stat(c, quiet, "nsc"), 0) << quiet << ": " << stats(c, quiet);
  }
  EXPECT_EQ(stat(c, "sabm0", "ua"), 1) << stats(c, "sabm0");
  // Unknown command 0x40, RPN and FCon of bad lengths: NSC naming each; the
  // message whose own length lies, a type with EA 0 and responses: nothing.
  const std::string nsc_lies = stat_str(c, "lies", "nsc_types");
  EXPECT_NE(nsc_lies.find("43"), std::string::npos) << stats(c, "lies");
  EXPECT_NE(nsc_lies.find("93"), std::string::npos) << stats(c, "lies");
  EXPECT_NE(nsc_lies.find("a3"), std::string::npos) << stats(c, "lies");
  EXPECT_LE(stat(c, "lies", "nsc"), 4) << stats(c, "lies");
  EXPECT_EQ(stat(c, "pn", "nsc"), 4) << "PN with N1 0, 22 and DLCI 1, 62: " << stats(c, "pn");
  // N1 65535 is answered with the size the server takes.
  EXPECT_EQ(stat(c, "pn", "pn"), 1) << stats(c, "pn");
  EXPECT_EQ(stat(c, "unknown", "dm"), 3) << stats(c, "unknown");
  EXPECT_EQ(stat(c, "sabm31", "dm"), 2) << "a SABM for server channel 31 is answered: " << stats(c, "sabm31");
  // One DM per SABM (61 DLCIs, those naming no channel too), but a daemon
  // whose channel the flood keeps congested drops answers beyond its command
  // queue's bound.
  EXPECT_LE(stat(c, "flood", "dm"), 16 * 61) << stats(c, "flood");
  EXPECT_GE(stat(c, "flood", "dm"), 16 * 58 / 2) << stats(c, "flood");
  EXPECT_EQ(stat(c, "flood", "ua"), 0) << stats(c, "flood");
  EXPECT_EQ(stat(c, "flooddisc", "dm"), 58) << stats(c, "flooddisc");
  EXPECT_EQ(stat(c, "dlc", "pn"), 1) << stats(c, "dlc");
  EXPECT_EQ(stat_str(c, "dlc", "pn_last"), "d6/cle0/n1=127/k7") << stats(c, "dlc");
  EXPECT_EQ(stat(c, "dlcsabm", "ua"), 1) << stats(c, "dlcsabm");
  EXPECT_GE(stat(c, "dlcmsc", "msc"), 1) << stats(c, "dlcmsc");
  EXPECT_EQ(stat(c, "recv", "data"), 2540) << "65536 credits granted in all do not wrap to none: " << stats(c, "recv");
  EXPECT_GE(stat(c, "fcoff", "other"), 1) << "the FCoff response: " << stats(c, "fcoff");
  EXPECT_EQ(stat(c, "recvoff", "data"), 0) << "nothing sent under FCoff: " << stats(c, "recvoff");
  EXPECT_EQ(stat(c, "fcon", "data"), 1270) << "FCon lets the held data go: " << stats(c, "fcon");
  EXPECT_GE(stat(c, "overrun", "rls"), 1) << "more than granted: the overrun is reported: " << stats(c, "overrun");
  EXPECT_EQ(stat_str(c, "overrun", "rls_status"), "3") << stats(c, "overrun");
  EXPECT_EQ(stat_str(c, "test", "test_echo"), "same") << stats(c, "test");
  EXPECT_EQ(stat(c, "againsabm0", "ua"), 1) << "a new multiplexer after the abrupt close: " << stats(c, "againsabm0");
  EXPECT_EQ(stat_str(c, "againpn", "pn_last"), "d6/cle0/n1=500/k7") << stats(c, "againpn");
  EXPECT_EQ(stat(c, "againsabm", "ua"), 1) << "the server listens again: " << stats(c, "againsabm");
  EXPECT_EQ(stat(c, "againdisc", "ua"), 1) << stats(c, "againdisc");
  EXPECT_EQ(stat(c, "againdisc0", "ua"), 1) << stats(c, "againdisc0");

  // Bounded memory and log.
  EXPECT_LT(rss_after - rss_before, 8 * 1024) << "KiB before " << rss_before << " after " << rss_after;
  EXPECT_LT(log_after - log_before, 400u) << "log lines the peer's ~1800 frames caused";

  // A normal client still connects and carries data.
  c.proc->stop();
  a.cmd("read " + std::to_string(ha));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, bin, "rfc_client", {}, &b));
  ASSERT_TRUE(b.wait("up")) << b.dump();
  b.cmd("connect " + a.addr + " 3");
  ASSERT_TRUE(b.wait("client h=")) << b.dump();
  const long hb = b.num("client h=", "h");
  ASSERT_TRUE(b.wait("mgmt h=" + std::to_string(hb) + " code=0", 40s)) << b.dump() << a.dump();
  b.cmd("send " + std::to_string(hb) + " 16384");
  ASSERT_TRUE(a.wait("rx h=" + std::to_string(ha) + " total=16384 bad=0", 30s)) << a.dump();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop_clean(a, &cap));
  // The daemon's own frames are sound; the peer's crafted ones are not
  // judged. tshark 4.0 calls the crafted frames malformed, and also any
  // control message with a 2-byte length (the 300-byte Test echo, which the
  // raw peer checked byte for byte).
  const Audit au = audit(rfcomm_frames(cap), true);
  EXPECT_EQ(au.bad_fcs + au.over_size + au.over_credit, 0) << au.first_problem;
  const hvp::test::CaptureReport rep = hvp::test::check_capture(cap);
  ASSERT_TRUE(rep.ran) << rep.error;
  for (const std::string& pr : rep.problems) {
    EXPECT_TRUE(pr.find("RFCOMM") != std::string::npos || pr.find("MCC length") != std::string::npos) << pr;
  }
}

}  // namespace
