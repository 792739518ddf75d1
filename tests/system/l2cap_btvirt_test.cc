// Two daemons on one emulated air with a test PSM: the channel is made and
// configured, 1 MB goes each way intact, L2CA_Ping gets its Echo, and the
// channel is disconnected; the capture stays clean and never has more ACL
// packets outstanding than the controller's buffers. With the PSM secured,
// the authentication comes before the Connection Response. A peer that
// floods every signalling command type leaves the daemon able to serve it
// at once, with its pools whole and its log short.
// Lines: the megabyte runs over the hardware tunnel on loopback (a loaded
// pty drops bursts of ACL packets); the others over the pty.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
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
namespace fs = std::filesystem;

// A listener on a new node a, then a connector on a new node b that opens a
// channel to a's address; each writes its progress to its file.
struct Pair {
  Node* a = nullptr;
  Node* b = nullptr;
  std::string out_a, out_b;
  Process* listener = nullptr;
  Process* connector = nullptr;
};
void start_pair(Sandbox& sbx, const std::string& bin, const std::vector<std::pair<std::string, std::string>>& env,
                Pair* p, Line line = Line::kPty) {
  hvp::test::PeerPair pp;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_pair(sbx, bin, "L2C_PEER", {"listen", "connect"}, env, "addr ", &pp, line));
  *p = {pp.a, pp.b, pp.first.out, pp.second.out, pp.first.proc, pp.second.proc};
}
void stop_pair(const Pair& p) {
  for (Process* d : {p.listener, p.connector}) {
    ASSERT_TRUE(d->signal(SIGTERM));
    ASSERT_TRUE(d->wait(10000ms).has_value()) << d->log();
  }
}

// Nothing malformed but the ping's empty echoes, and the ping on the wire.
void ExpectCleanButEmptyEchoes(const std::string& cap) {
  size_t echoes = 0;
  EXPECT_TRUE(hvp::test::CaptureIsCleanButEmptyEchoes(cap, &echoes));
  EXPECT_GT(echoes, 0u) << "the ping is on the wire";
}

TEST(L2capBtvirt, ChannelCarriesAMegabyteEachWayThenPingAndDisconnect) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvp::test::built_program("tests/support/l2c_peer");
  ASSERT_FALSE(bin.empty()) << "l2c_peer not built";
  Sandbox sbx("l2cap");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start_pair(sbx, bin, {}, &pair, Line::kTunnel));
  const auto& [a, b, out_a, out_b, listener, connector] = pair;

  ASSERT_TRUE(wait_until([&] { return read_file(out_b).find("disc_cfm") != std::string::npos; }, 120s))
      << "connector:\n" << read_file(out_b) << connector->log() << "\nlistener:\n" << read_file(out_a);
  ASSERT_TRUE(wait_until([&] { return read_file(out_a).find("disc_ind") != std::string::npos; }, 10s)) << read_file(out_a);
  const std::string ra = read_file(out_a), rb = read_file(out_b);
  EXPECT_NE(ra.find("done tx=1048576 rx=1048576 ok"), std::string::npos) << ra;
  EXPECT_NE(rb.find("done tx=1048576 rx=1048576 ok"), std::string::npos) << rb;
  EXPECT_NE(rb.find("ping 0"), std::string::npos) << rb;
  EXPECT_NE(rb.find("disc_cfm 0"), std::string::npos) << rb;
  EXPECT_NE(ra.find("disc_ind 1"), std::string::npos) << ra;

  ASSERT_NO_FATAL_FAILURE(stop_pair(pair));
  for (Node* n : {a, b}) {
    const std::string cap = hvp::test::capture_in(n->path("/mnt/sdcard"));
    ASSERT_FALSE(cap.empty()) << "no capture";
    ExpectCleanButEmptyEchoes(cap);
    // The controller's single ACL buffer is never over-committed.
    std::string err;
    const auto rows = hvp::test::capture_fields(
        cap, {"hci_h4.type", "hci_h4.direction", "bthci_evt.num_compl_packets"},
        "(hci_h4.type == 0x02 && hci_h4.direction == 0x00) || bthci_evt.code == 0x13", &err);
    ASSERT_TRUE(err.empty()) << err;
    long outstanding = 0, worst = 0, sent = 0;
    for (const auto& row : rows) {
      if (row.size() < 3) continue;
      if (row[0] == "0x02" || row[0] == "2") {
        ++outstanding;
        ++sent;
      } else {
        for (size_t at = 0; at < row[2].size();) {
          const size_t comma = row[2].find(',', at);
          outstanding -= std::stol(row[2].substr(at, comma - at));
          at = comma == std::string::npos ? row[2].size() : comma + 1;
        }
      }
      worst = std::max(worst, outstanding);
    }
    EXPECT_GT(sent, 5000);
    EXPECT_LE(worst, 1) << "ACL packets outstanding beyond the controller's buffers";
  }
}

// The listener's PSM needs authentication for incoming channels: the peer's
// Connection Request is answered "pending" at most until the pairing has
// authenticated the link, and only then with success; the peer's SDP channel
// before it (PSM 1) is answered at once.
TEST(L2capBtvirt, SecuredPsmAuthenticatesBeforeTheConnectionResponse) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvp::test::built_program("tests/support/l2c_peer");
  ASSERT_FALSE(bin.empty()) << "l2c_peer not built";
  Sandbox sbx("l2cap-sec");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start_pair(sbx, bin, {{"L2C_PEER_SEC", "auth"}, {"L2C_PEER_TOTAL", "6000"}}, &pair));
  const auto& [a, b, out_a, out_b, listener, connector] = pair;
  ASSERT_TRUE(wait_until([&] { return read_file(out_b).find("disc_cfm") != std::string::npos; }, 60s))
      << "connector:\n" << read_file(out_b) << "\nlistener:\n" << read_file(out_a) << listener->log();
  EXPECT_NE(read_file(out_a).find("done tx=6000 rx=6000 ok"), std::string::npos) << read_file(out_a);
  ASSERT_NO_FATAL_FAILURE(stop_pair(pair));

  const std::string cap = hvp::test::capture_in(a->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  std::string err;
  auto first_frame = [&](const std::string& filter) {
    const auto rows = hvp::test::capture_fields(cap, {"frame.number"}, filter, &err);
    return rows.empty() || rows.front().empty() ? -1L : std::stol(rows.front().front());
  };
  const long auth = first_frame("bthci_cmd.opcode == 0x0411");
  const long auth_done = first_frame("bthci_evt.code == 0x06 && bthci_evt.status == 0x00");
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_GT(auth, 0) << "Authentication Requested";
  ASSERT_GT(auth_done, 0) << "Authentication Complete";
  // The signalling in order: {frame, code, psm, result}.
  struct Sig {
    long frame;
    int code;
    long psm, result;
  };
  std::vector<Sig> sig;
  for (const auto& row : hvp::test::capture_fields(cap, {"frame.number", "btl2cap.cmd_code", "btl2cap.psm", "btl2cap.result"},
                                                    "btl2cap.cmd_code == 0x02 || btl2cap.cmd_code == 0x03", &err)) {
    if (row.size() < 2) continue;
    auto num = [&](size_t i) { return i < row.size() && !row[i].empty() ? std::stol(row[i], nullptr, 0) : -1L; };
    sig.push_back({num(0), static_cast<int>(num(1)), num(2), num(3)});
  }
  ASSERT_TRUE(err.empty()) << err;
  auto answers_after = [&](long psm) {
    std::vector<Sig> out;
    bool seen = false;
    for (const Sig& s : sig) {
      if (s.code == 2) {
        if (seen) break;
        seen = s.psm == psm;
      } else if (seen) {
        out.push_back(s);
      }
    }
    return out;
  };
  // PSM 1 (the peer's SDP search) is answered at once, before any security step.
  const std::vector<Sig> sdp = answers_after(1);
  ASSERT_FALSE(sdp.empty()) << "the SDP channel's Connection Response";
  EXPECT_EQ(sdp.front().result, 0);
  EXPECT_LT(sdp.front().frame, auth) << "PSM 1 never waits";
  // The secured PSM: "pending" until the link is authenticated, then success.
  const std::vector<Sig> sec = answers_after(0x1001);
  ASSERT_FALSE(sec.empty()) << "the secured channel's Connection Response";
  for (size_t i = 0; i + 1 < sec.size(); ++i) EXPECT_EQ(sec[i].result, 1) << sec[i].frame;
  EXPECT_EQ(sec.back().result, 0);
  EXPECT_LT(auth, sec.back().frame);
  EXPECT_LT(auth_done, sec.back().frame) << "the channel is answered only once the link is authenticated";
  ExpectCleanButEmptyEchoes(cap);
}

// Numbers after "key=" in the line of `text` that starts with `head` (the
// first such line, or the last with last=true); -1 when absent.
long field(const std::string& text, const std::string& head, const std::string& key, bool last = false) {
  size_t at = last ? text.rfind(head) : text.find(head);
  if (at == std::string::npos) return -1;
  const size_t eol = text.find('\n', at);
  const std::string line = text.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
  const size_t k = line.find(" " + key + "=");
  if (k == std::string::npos) return -1;
  return std::stol(line.substr(k + key.size() + 2));
}

// The connector floods the link with C-frames of every signalling command
// type, then opens its channel: it is open within a second of the flood's
// end and carries its data; 150 SDP searches one after another all succeed;
// the listener's pools and channel blocks come back to what they were, and
// its log stays short (peer-driven lines are rate-limited).
TEST(L2capBtvirt, SignallingFloodLeavesTheDaemonServingAndWhole) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvp::test::built_program("tests/support/l2c_peer");
  ASSERT_FALSE(bin.empty()) << "l2c_peer not built";
  Sandbox sbx("l2cap-flood");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(start_pair(sbx, bin, {{"L2C_PEER_FLOOD", "1"}, {"L2C_PEER_TOTAL", "20000"}}, &pair));
  const auto& [a, b, out_a, out_b, listener, connector] = pair;
  ASSERT_TRUE(wait_until([&] { return read_file(out_b).find("disc_cfm") != std::string::npos; }, 240s))
      << "connector:\n" << read_file(out_b) << "\nlistener:\n" << read_file(out_a);
  const std::string rb = read_file(out_b);
  EXPECT_EQ(rb.find("flood link lost"), std::string::npos) << rb;
  const long flood_done = field(rb, "flood done", "ms");
  const long opened = field(rb, "open ", "ms");
  ASSERT_GT(flood_done, 0) << rb;
  ASSERT_GT(opened, 0) << rb;
  EXPECT_LT(opened - flood_done, 1000) << "the channel opens within a second of the flood\n" << rb;
  EXPECT_NE(rb.find("done tx=20000 rx=20000 ok"), std::string::npos) << rb;
  EXPECT_NE(rb.find("sdp cycles ok=150 bad=0"), std::string::npos) << rb;
  EXPECT_NE(rb.find("ping 0"), std::string::npos) << rb;
  EXPECT_NE(rb.find("disc_cfm 0"), std::string::npos) << rb;
  // Pools and channel blocks as before the peer came (the most free while
  // nothing was dropped yet), once its link is gone.
  long p2 = -1, p3 = -1, p4 = -1, ccbs = -1;
  {
    const std::string t = read_file(out_a);
    for (size_t at = t.find("pools "); at != std::string::npos; at = t.find("pools ", at + 1)) {
      const std::string line = t.substr(at, t.find('\n', at) - at);
      if (field(line, "pools", "dropped") != 0) break;
      p2 = std::max(p2, field(line, "pools", "p2"));
      p3 = std::max(p3, field(line, "pools", "p3"));
      p4 = std::max(p4, field(line, "pools", "p4"));
      ccbs = std::max(ccbs, field(line, "pools", "ccbs"));
    }
  }
  ASSERT_GT(p2, 0) << read_file(out_a);
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string t = read_file(out_a);
        return field(t, "pools", "links", true) == 0 && field(t, "pools", "p2", true) == p2 &&
               field(t, "pools", "p3", true) == p3 &&
               field(t, "pools", "p4", true) == p4 && field(t, "pools", "ccbs", true) == ccbs;
      },
      30s))
      << read_file(out_a);
  const std::string ra = read_file(out_a);
  EXPECT_GT(field(ra, "pools", "dropped", true), 0) << "the flood asked for more answers than it got\n" << ra;
  EXPECT_NE(ra.find("done tx=20000 rx=20000 ok"), std::string::npos) << ra;
  // Thousands of refused commands, a bounded log.
  const std::string log = listener->log();
  size_t l2cap_lines = 0;
  for (size_t at = log.find("L2CAP"); at != std::string::npos; at = log.find("L2CAP", at + 1)) ++l2cap_lines;
  EXPECT_LT(l2cap_lines, 400u) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  ASSERT_NO_FATAL_FAILURE(stop_pair(pair));
}

}  // namespace
