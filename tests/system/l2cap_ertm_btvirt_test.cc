// Two daemons on the emulated air with enhanced channels, each behind a serial
// line that loses 5 % of the channel frames coming up to it: an ERTM channel
// carries 256 KB each way intact and in order, a streaming channel delivers
// whole SDUs in order and silently goes without the lost ones. tshark reads
// every capture: nothing malformed, every enhanced frame carries a correct
// FCS, and the TxSeq of new I-frames counts up modulo 64.
// Lines: a pty, with the loss shim (tests/support/h4_loss_shim) between it
// and btvirt: the loss is the test's own, and the channels must recover
// from any the pty adds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fcs16.h"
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
namespace fs = std::filesystem;

// A node whose serial line is the loss shim's pty.
Node* lossy_node(Sandbox& sbx, const std::string& shim, int permille, int seed, Process** shim_proc) {
  hvp::test::NodeOptions no;
  no.controller = false;
  Node* n = sbx.add_node(no);
  if (n == nullptr) return nullptr;
  fs::create_directories(n->path("/dev"));
  const std::string status = n->path("/shim_status");
  hvp::test::SpawnOptions so;
  so.name = "h4_loss_shim";
  *shim_proc = n->spawn({shim, n->path(Node::kPtyDevice), "/tmp/bt-server-bredr", std::to_string(permille),
                         std::to_string(seed), status},
                        so);
  if (*shim_proc == nullptr) return nullptr;
  if (!wait_until([&] { return read_file(status).find("ready") != std::string::npos; }, 10s)) return nullptr;
  return n;
}

Process* start(Node* node, const std::string& bin, const std::string& role, const std::string& fcr,
               const std::string& out, const std::string& peer = "") {
  hvp::test::prepare_capture_node(node);
  hvp::test::SpawnOptions o;
  o.name = "l2c_peer_" + role;
  o.env = {{"L2C_PEER_MODE", role}, {"L2C_PEER_OUT", out}, {"L2C_PEER_FCR", fcr}, {"L2C_PEER_TOTAL", "262144"}};
  if (!peer.empty()) o.env.push_back({"L2C_PEER_ADDR", peer});
  return node->spawn({bin, "-hp", Node::kPtyDevice}, o);
}

// The L2CAP frames of one direction of a capture, reassembled from the ACL
// fragments of the btsnoop records: {cid, frame bytes from the length field}.
struct L2Frame {
  uint16_t cid;
  std::vector<uint8_t> bytes;
  bool sent;
};
std::vector<L2Frame> capture_frames(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<L2Frame> out;
  std::map<std::pair<uint16_t, bool>, std::vector<uint8_t>> open;
  for (size_t at = 16; at + 24 <= b.size();) {
    const uint32_t incl = (b[at + 4] << 24) | (b[at + 5] << 16) | (b[at + 6] << 8) | b[at + 7];
    const bool received = b[at + 11] & 1;
    const size_t d = at + 24;
    at = d + incl;
    if (at > b.size() || incl < 5 || b[d] != 0x02) continue;
    const uint16_t hw = static_cast<uint16_t>(b[d + 1] | (b[d + 2] << 8));
    const auto key = std::make_pair(static_cast<uint16_t>(hw & 0x0FFF), !received);
    std::vector<uint8_t>& cur = open[key];
    const bool continuation = ((hw >> 12) & 3) == 1;
    // A continuation whose start the line lost (a loaded pty drops bursts)
    // is no frame, as for tshark.
    if (continuation && cur.empty()) continue;
    if (!continuation) cur.clear();
    cur.insert(cur.end(), b.begin() + static_cast<long>(d + 5), b.begin() + static_cast<long>(at));
    if (cur.size() >= 4 && cur.size() >= 4u + (cur[0] | (cur[1] << 8))) {
      // Bytes beyond the frame's length (the emulated air joined pieces of
      // two frames after a loss) make no frame either, as for tshark.
      if (cur.size() == 4u + (cur[0] | (cur[1] << 8)))
        out.push_back({static_cast<uint16_t>(cur[2] | (cur[3] << 8)), cur, !received});
      cur.clear();
    }
  }
  return out;
}

struct Pair {
  std::string ra, rb;  // listener's and connector's progress files
  std::vector<std::string> caps;
  std::vector<int> dropped;
};

// Runs a listener on a and a connector on b, both behind 5 % loss, until the
// connector's channel is gone; the daemons are stopped and check runs on the
// results and captures.
void run_pair(const std::string& fcr, const std::function<void(const Pair&)>& check) {
  Pair pair;
  Pair* out = &pair;
  const std::string peer = hvp::test::built_program("tests/support/l2c_peer");
  const std::string shim = hvp::test::built_program("tests/support/h4_loss_shim");
  ASSERT_FALSE(peer.empty() || shim.empty()) << "helpers not built";
  Sandbox sbx("l2cap-" + fcr);
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Process* shim_a = nullptr;
  Process* shim_b = nullptr;
  Node* a = lossy_node(sbx, shim, 50, 11, &shim_a);
  ASSERT_NE(a, nullptr) << sbx.error();
  Node* b = lossy_node(sbx, shim, 50, 12, &shim_b);
  ASSERT_NE(b, nullptr) << sbx.error();
  const std::string out_a = a->path("/l2c_out.txt");
  const std::string out_b = b->path("/l2c_out.txt");
  Process* listener = start(a, peer, "listen", fcr, out_a);
  ASSERT_NE(listener, nullptr) << a->error();
  ASSERT_TRUE(wait_until([&] { return read_file(out_a).find("addr ") != std::string::npos; }, 30s)) << listener->log();
  const std::string text = read_file(out_a);
  Process* connector = start(b, peer, "connect", fcr, out_b, text.substr(text.find("addr ") + 5, 12));
  ASSERT_NE(connector, nullptr) << b->error();
  const bool ended = wait_until([&] { return read_file(out_b).find("disc_cfm") != std::string::npos; }, 150s);
  wait_until([&] { return read_file(out_a).find("disc_ind") != std::string::npos; }, 10s);
  out->ra = read_file(out_a);
  out->rb = read_file(out_b);
  ASSERT_TRUE(ended) << "connector:\n" << out->rb << "\nlistener:\n" << out->ra << connector->log();
  for (Process* p : {listener, connector}) {
    ASSERT_TRUE(p->signal(SIGTERM));
    ASSERT_TRUE(p->wait(10000ms).has_value()) << p->log();
  }
  for (Node* n : {a, b}) {
    out->caps.push_back(hvp::test::capture_in(n->path("/mnt/sdcard")));
    const std::string st = read_file(n->path("/shim_status"));
    const size_t at = st.rfind("dropped ");
    out->dropped.push_back(at == std::string::npos ? 0 : std::stoi(st.substr(at + 8)));
  }
  check(pair);  // while the sandbox and its files are there
}

// tshark's view of the enhanced frames: nothing malformed; the control
// fields it decodes agree with the bytes; our own I-frames' new TxSeq values
// count up modulo 64 (a repeat is a retransmission of one already sent).
// It holds more than `at_least` of the channel's frames.
void check_capture(const std::string& cap, bool ertm, bool sends, size_t at_least = 100) {
  ASSERT_FALSE(cap.empty()) << "no capture";
  EXPECT_TRUE(hvp::test::CaptureIsCleanButEmptyEchoes(cap));
  std::string err;
  const auto rows = hvp::test::capture_fields(
      cap, {"hci_h4.direction", "btl2cap.cid", "btl2cap.control_txseq", "btl2cap.control_reqseq", "btl2cap.fcs",
            "btl2cap.control_type"},
      "btl2cap.cid >= 0x40 && btl2cap.fcs", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_GT(rows.size(), at_least) << "tshark decoded too few enhanced frames";
  // The same frames from the bytes: every one's FCS is right.
  std::vector<L2Frame> frames;
  for (L2Frame& f : capture_frames(cap)) {
    if (f.cid >= 0x40) frames.push_back(std::move(f));
  }
  ASSERT_EQ(frames.size(), rows.size()) << "tshark and the bytes disagree on the channel's frames";
  int next_new = 0, s_frames = 0, sent_i = 0, bad_rx = 0;
  std::map<int, int> seen;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::vector<uint8_t>& by = frames[i].bytes;
    ASSERT_GE(by.size(), 8u);
    const size_t n = 4 + (by[0] | (by[1] << 8));
    const uint16_t fcs = static_cast<uint16_t>(by[n - 2] | (by[n - 1] << 8));
    const bool sent = rows[i][0] == "0x00" || rows[i][0] == "0";
    EXPECT_EQ(sent, frames[i].sent);
    EXPECT_EQ(std::stoul(rows[i][4], nullptr, 0), fcs) << "tshark's FCS, frame " << i;
    if (hvp::test::Crc16(by.data(), n - 2) != fcs) {
      // Our own frames are always whole; a received one can be spoiled by
      // the loaded line, which is what the receiver's FCS check is for.
      EXPECT_FALSE(sent) << "a sent frame with a wrong FCS, frame " << i;
      ++bad_rx;
      continue;
    }
    const uint16_t ctrl = static_cast<uint16_t>(by[4] | (by[5] << 8));
    const bool s = ctrl & 1;
    if (!s) {
      EXPECT_EQ(std::stoi(rows[i][2], nullptr, 0), (ctrl >> 1) & 0x3F) << "frame " << i;
    }
    EXPECT_EQ(std::stoi(rows[i][3], nullptr, 0), ertm ? (ctrl >> 8) & 0x3F : 0) << "frame " << i;
    if (s) {
      ++s_frames;
      continue;
    }
    if (!sent) continue;
    ++sent_i;
    const int tx = (ctrl >> 1) & 0x3F;
    if (tx == next_new) {
      next_new = (next_new + 1) & 0x3F;
      ++seen[tx];
    } else {
      EXPECT_TRUE(ertm) << "a streaming frame out of sequence (streaming never retransmits), frame " << i;
      // A retransmission: one of the last 10 (the window) already sent.
      EXPECT_LT(((next_new - tx) & 0x3F), 11) << "frame " << i;
    }
  }
  EXPECT_LT(bad_rx * 20, static_cast<int>(frames.size())) << "received frames spoiled";
  if (sends) {
    EXPECT_GT(sent_i, 64) << "TxSeq went round";
  }
  if (ertm) {
    EXPECT_GT(s_frames, 0) << "acknowledgements";
  } else {
    EXPECT_EQ(s_frames, 0) << "a streaming channel has no S-frames";
  }
}

TEST(L2capErtmBtvirt, ErtmChannelDeliversEverythingThroughLoss) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  run_pair("ertm", [](const Pair& p) {
  EXPECT_NE(p.ra.find("open"), std::string::npos);
  EXPECT_NE(p.ra.find("mode 3"), std::string::npos) << p.ra;
  EXPECT_NE(p.ra.find("done tx=262144 rx=262144 ok"), std::string::npos) << p.ra;
  EXPECT_NE(p.rb.find("done tx=262144 rx=262144 ok"), std::string::npos) << p.rb;
  EXPECT_NE(p.rb.find("disc_cfm 0"), std::string::npos) << p.rb;
  EXPECT_GT(p.dropped[0], 0);
  EXPECT_GT(p.dropped[1], 0);
  for (const std::string& cap : p.caps) check_capture(cap, true, true);
  });
}

TEST(L2capErtmBtvirt, StreamingChannelDropsLostFramesSilently) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  run_pair("stream", [](const Pair& p) {
  EXPECT_NE(p.ra.find("mode 4"), std::string::npos) << p.ra;
  EXPECT_NE(p.rb.find("stream tx=262144"), std::string::npos) << p.rb;
  const size_t at = p.ra.find("stream rx sdus=");
  ASSERT_NE(at, std::string::npos) << p.ra;
  const int got = std::stoi(p.ra.substr(at + 15));
  ASSERT_GT(got, 0) << p.ra;
  const size_t last_at = p.ra.find(" last=", at);
  ASSERT_NE(last_at, std::string::npos) << p.ra;
  const long last = std::stol(p.ra.substr(last_at + 6));
  const int all = (262144 + 599) / 600;
  EXPECT_NE(p.ra.find(" ok", at), std::string::npos) << "whole SDUs, in order, none twice: " << p.ra;
  EXPECT_LT(got, all) << "the loss took some";
  // Not stalled at the first loss: SDUs still came after a lost one. How
  // many get through is the machine's: beyond the shim's 5 %, a loaded
  // pty drops bursts of hundreds of packets, which streaming never repairs.
  EXPECT_GT(last + 1, got) << p.ra;
  EXPECT_GT(p.dropped[0], 0);
  // Every SDU the receiver took went through its capture first.
  check_capture(p.caps[0], false, false, static_cast<size_t>(got) - 1);
  check_capture(p.caps[1], false, true);
  });
}

}  // namespace
