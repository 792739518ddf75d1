// OBEX between real daemons on the emulated air, on the engine's own core: a
// test server on B and a client on A CONNECT, PUT and GET objects in many
// packets over RFCOMM and over L2CAP with single response mode, and
// authenticate both ways with right and wrong passwords. tshark's OBEX
// decode of both captures shows the operations that were sent. A hostile
// peer then sends crafted OBEX over RFCOMM and L2CAP (short CONNECT and
// SETPATH, headers of length 0-2, lying lengths, floods): each is answered
// or dropped, the server keeps its buffers and serves a normal client after.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;

constexpr int kScn = 5;
constexpr const char* kPsm = "0x1003";

struct Peer : hvp::test::ScriptedPeer {
  size_t count(const std::string& s) const { return hvp::test::count_of(text(), s); }
  bool wait(const std::string& s, std::chrono::milliseconds limit = 60s) const { return wait_for(s, limit); }
  // Waits for the n-th line holding s.
  bool wait_n(const std::string& s, size_t n, std::chrono::milliseconds limit = 60s) const {
    return wait_until([&] { return count(s) >= n; }, limit);
  }
  // The number after `key` in the last line that starts with `prefix`.
  long num(const std::string& prefix, const std::string& key) const {
    const std::string l = last(prefix);
    const size_t at = l.find(" " + key + "=");
    return at == std::string::npos ? -1 : std::stol(l.substr(at + key.size() + 2));
  }
  // A server peer's buffer figures from a new "stats" line; false when none
  // came.
  bool stats(long* pool3, long* pool4, long* sessions = nullptr) const {
    const size_t before = count("stats ");
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool sent = write(fd, "stats\n", 6) == 6;
    close(fd);
    if (!sent || !wait_n("stats ", before + 1, 20s)) return false;
    *pool3 = num("stats ", "pool3");
    *pool4 = num("stats ", "pool4");
    if (sessions != nullptr) *sessions = num("stats ", "sessions");
    return true;
  }
  // Asks for the figures until the buffers are back where they were (pool 3
  // within 4 of `pool3`, pool 4 whole, no session left when asked for), up
  // to `limit`: buffers on their way back (the last answers, a closing
  // channel) are waited for, not slept past. The last figures are left in
  // the out arguments.
  void settle(long pool3, long pool4, long* after3, long* after4, long* sessions = nullptr,
              std::chrono::milliseconds limit = 60s) const {
    wait_until(
        [&] {
          return stats(after3, after4, sessions) && *after3 >= pool3 - 4 && *after4 == pool4 &&
                 (sessions == nullptr || *sessions == 0);
        },
        limit);
  }
};

// A new node running obx_peer, on the hardware tunnel on loopback: a 1 MB PUT
// runs lossless under load (a loaded pty drops bursts of ACL packets).
void start_peer(Sandbox& sbx, const std::string& name, Peer* p) {
  Node* n = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  ASSERT_NE(n, nullptr) << sbx.error();
  // OBEX traces everything: no password or digest may show.
  std::filesystem::create_directories(n->path("/data/property"));
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "2";
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_OBEX")) << "5";
  const std::string bin = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(bin.empty()) << "obx_peer not built";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(n, bin, name, "OBX_PEER_OUT", "OBX_PEER_CMD", {}, "up", p,
                                                    hvp::test::Line::kTunnel));
}

void stop_clean(const Peer& p, std::string* cap) {
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(p, cap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(*cap));
}

// tshark decodes the RFCOMM channel and the L2CAP PSM as OBEX.
const std::vector<std::string> kDecodeAs = {"-d", "btrfcomm.dlci==10,obex", "-d", "btrfcomm.dlci==11,obex",
                                            "-d", std::string("btl2cap.psm==") + kPsm + ",obex"};

struct ObexCount {
  std::map<int, int> requests;  // opcode without the final bit -> packets
  std::map<int, int> answers;   // the same -> responses that followed it
  std::map<int, int> codes;     // response code -> responses
  int malformed = 0;
  std::string rows;
};

// The capture's OBEX packets in order; a response counts for the request before it.
ObexCount decode(const std::string& cap) {
  ObexCount c;
  std::string err;
  const auto rows = hvp::test::capture_fields(cap, {"frame.number", "obex.opcode", "obex.resp_code", "_ws.malformed"},
                                              "obex || _ws.malformed", &err, kDecodeAs);
  EXPECT_EQ(err, "");
  int last = -1;
  for (const auto& r : rows) {
    for (const auto& f : r) c.rows += f + " ";
    c.rows += "\n";
    if (r.size() > 3 && !r[3].empty()) c.malformed++;
    if (r.size() > 1 && !r[1].empty()) {
      last = static_cast<int>(std::stol(r[1].substr(0, r[1].find(',')), nullptr, 0) & 0x7F);
      c.requests[last]++;
    }
    if (r.size() > 2 && !r[2].empty()) {
      c.codes[static_cast<int>(std::stol(r[2].substr(0, r[2].find(',')), nullptr, 0) & 0x7F)]++;
      c.answers[last]++;
    }
  }
  return c;
}

class ObexPair : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    sbx_ = std::make_unique<Sandbox>("obex");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "obx_client", &a_));
    ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "obx_server", &b_));
  }
  void server(const std::string& opts = "") {
    b_.cmd("server " + std::to_string(kScn) + " " + kPsm + opts);
    ASSERT_TRUE(b_.wait("server h=")) << b_.dump();
  }
  void stop_both() {
    ASSERT_NO_FATAL_FAILURE(stop_clean(a_, &cap_a_));
    ASSERT_NO_FATAL_FAILURE(stop_clean(b_, &cap_b_));
  }
  // Connects, puts n bytes, gets them back, disconnects.
  void put_get(const std::string& where, const std::string& opts, size_t n, int srm) {
    const size_t conn = a_.count("cl connected"), put = a_.count("cl put done"), get = a_.count("cl get done");
    const size_t closed = a_.count("cl closed"), sr_put = b_.count("sr put done"), sr_close = b_.count("sr close");
    a_.cmd("connect " + b_.addr + " " + where + opts);
    ASSERT_TRUE(a_.wait_n("cl connected", conn + 1)) << a_.dump() << b_.dump();
    a_.cmd("put " + std::to_string(n));
    const std::string s = " srm=" + std::to_string(srm);
    ASSERT_TRUE(a_.wait_n("cl put done", put + 1, 120s)) << a_.dump() << b_.dump();
    EXPECT_EQ(hvp::test::lines_with(a_.text(), "cl put done").back(), "cl put done n=" + std::to_string(n) + s);
    ASSERT_TRUE(b_.wait_n("sr put done", sr_put + 1)) << b_.dump();
    EXPECT_EQ(hvp::test::lines_with(b_.text(), "sr put done").back(), "sr put done n=" + std::to_string(n) + " bad=0");
    a_.cmd("get");
    ASSERT_TRUE(a_.wait_n("cl get done", get + 1, 120s)) << a_.dump() << b_.dump();
    EXPECT_EQ(hvp::test::lines_with(a_.text(), "cl get done").back(),
              "cl get done n=" + std::to_string(n) + " bad=0 rsp=0x20" + s);
    a_.cmd("disconnect");
    ASSERT_TRUE(a_.wait_n("cl closed", closed + 1)) << a_.dump();
    EXPECT_TRUE(b_.wait_n("sr close", sr_close + 1)) << b_.dump();
  }

  std::unique_ptr<Sandbox> sbx_;
  Peer a_, b_;
  std::string cap_a_, cap_b_;
};

TEST_F(ObexPair, AuthenticationBothWaysWithRightAndWrongPasswords) {
  ASSERT_NO_FATAL_FAILURE(server(" pw=Zq7x9Pw"));
  // Right both ways: the server's challenge is answered, and the client's.
  a_.cmd("connect " + b_.addr + " " + std::to_string(kScn) + " pw=Zq7x9Pw challenge");
  ASSERT_TRUE(a_.wait("cl connected")) << a_.dump() << b_.dump();
  EXPECT_TRUE(a_.has("cl unauthorized n=1")) << a_.dump();
  EXPECT_TRUE(a_.has("cl server digest ok")) << a_.dump();
  EXPECT_TRUE(b_.has("sr challenge")) << b_.dump();
  EXPECT_TRUE(b_.has("sr auth ok")) << b_.dump();
  a_.cmd("put 5000");
  ASSERT_TRUE(a_.wait("cl put done n=5000")) << a_.dump();
  a_.cmd("disconnect");
  ASSERT_TRUE(a_.wait("cl closed")) << a_.dump();
  ASSERT_TRUE(b_.wait("sr close")) << b_.dump();

  // A wrong password is challenged again, twice; the third wrong digest closes.
  a_.cmd("connect " + b_.addr + " " + std::to_string(kScn) + " pw=Wr0ngPw");
  ASSERT_TRUE(b_.wait("sr auth close")) << b_.dump() << a_.dump();
  EXPECT_TRUE(b_.has("sr auth fail n=1") && b_.has("sr auth fail n=2")) << b_.dump();
  ASSERT_TRUE(a_.wait_n("cl closed", 2)) << a_.dump();
  EXPECT_FALSE(a_.has("cl connected mtu=4096 cid=3")) << a_.dump();
  EXPECT_EQ(a_.count("cl connected"), 1u);

  // Over L2CAP too, and the server answering the client's challenge wrongly.
  b_.cmd("stats");
  ASSERT_TRUE(b_.wait("stats ")) << b_.dump();
  a_.cmd("connect " + b_.addr + " l2c=" + kPsm + " pw=Zq7x9Pw challenge");
  ASSERT_TRUE(a_.wait_n("cl connected", 2)) << a_.dump() << b_.dump();
  a_.cmd("disconnect");
  ASSERT_TRUE(a_.wait_n("cl closed", 3)) << a_.dump();
  ASSERT_NO_FATAL_FAILURE(stop_both());
  for (const std::string* cap : {&cap_a_, &cap_b_}) {
    ObexCount c = decode(*cap);
    EXPECT_EQ(c.malformed, 0) << c.rows;
    EXPECT_GE(c.codes[0x41], 5) << "Unauthorized with a challenge\n" << c.rows;
  }
  // The traces were on, and no password is in them.
  for (const Peer* p : {&a_, &b_}) {
    const std::string log = p->proc->log();
    EXPECT_NE(log.find("obx_start_timer"), std::string::npos) << "OBEX traces on";
    EXPECT_EQ(log.find("Zq7x9Pw"), std::string::npos);
    EXPECT_EQ(log.find("Wr0ngPw"), std::string::npos);
  }
}

TEST_F(ObexPair, AClientRejectsAServerThatAnswersItsChallengeWrongly) {
  ASSERT_NO_FATAL_FAILURE(server(" pw=1234 rpw=5555"));
  a_.cmd("connect " + b_.addr + " " + std::to_string(kScn) + " pw=1234 challenge");
  ASSERT_TRUE(a_.wait("cl server digest wrong")) << a_.dump() << b_.dump();
  EXPECT_TRUE(b_.has("sr auth ok")) << b_.dump();
  ASSERT_TRUE(a_.wait("cl closed")) << a_.dump();
  EXPECT_FALSE(a_.has("cl connected")) << a_.dump();
  ASSERT_NO_FATAL_FAILURE(stop_both());
}

// ---- a hostile peer ----

// The engine's own client and server (request and response calls, both state
// machines): CONNECT, a 1 MB PUT in many packets, GET back, SETPATH, an ABORT
// mid-transfer that leaves no object behind, DISCONNECT. Both copies of the
// object are compared byte for byte.
class ObexEngine : public ObexPair {
 protected:
  static bool same_as_stream(const std::string& path, size_t n) {
    const std::string got = read_file(path);
    if (got.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
      if (static_cast<uint8_t>(got[i]) != hvp::test::stream_byte(static_cast<uint32_t>(i), 1)) return false;
    }
    return true;
  }
  void session(const std::string& where, const std::string& opts, int srm) {
    constexpr size_t kBig = 1024 * 1024;
    const std::string sr_file = b_.node->path("/sr_obj.bin"), cl_file = a_.node->path("/cl_obj.bin");
    b_.cmd("eserver " + std::to_string(kScn) + " " + kPsm + opts + " out=" + sr_file);
    ASSERT_TRUE(b_.wait("eserver rc=0")) << b_.dump();
    a_.cmd("econnect " + b_.addr + " " + where + opts + " out=" + cl_file);
    ASSERT_TRUE(a_.wait("ecl connected rsp=0x20")) << a_.dump() << b_.dump();
    a_.cmd("eput " + std::to_string(kBig));
    ASSERT_TRUE(a_.wait("ecl put done rsp=0x20 n=" + std::to_string(kBig), 300s)) << a_.dump() << b_.dump();
    ASSERT_TRUE(b_.wait("esr put done n=" + std::to_string(kBig))) << b_.dump();
    EXPECT_TRUE(a_.has("ecl put done rsp=0x20 n=" + std::to_string(kBig) + " srm=" + std::to_string(srm))) << a_.dump();
    EXPECT_TRUE(same_as_stream(sr_file, kBig));
    a_.cmd("eget");
    ASSERT_TRUE(a_.wait("ecl get done rsp=0x20 n=" + std::to_string(kBig), 300s)) << a_.dump() << b_.dump();
    EXPECT_TRUE(same_as_stream(cl_file, kBig));
    a_.cmd("esetpath");
    ASSERT_TRUE(a_.wait("ecl setpath rsp=0x20")) << a_.dump() << b_.dump();
    EXPECT_TRUE(b_.has("esr setpath flags=0x2")) << b_.dump();
    // Aborted once 50000 bytes went: the server drops what it had, writes nothing.
    std::filesystem::remove(sr_file);
    a_.cmd("eput 200000 abort=50000");
    ASSERT_TRUE(a_.wait("ecl abort rsp=0x20", 120s)) << a_.dump() << b_.dump();
    ASSERT_TRUE(b_.wait("esr abort")) << b_.dump();
    EXPECT_EQ(b_.count("esr put done"), 1u) << b_.dump();
    EXPECT_FALSE(std::filesystem::exists(sr_file));
    a_.cmd("edisconnect");
    ASSERT_TRUE(a_.wait("ecl disconnected rsp=0x20")) << a_.dump() << b_.dump();
    ASSERT_TRUE(a_.wait("ecl closed")) << a_.dump();
    ASSERT_TRUE(b_.wait("esr close")) << b_.dump();
    // The server takes the next connection.
    a_.cmd("econnect " + b_.addr + " " + where + opts + " out=" + cl_file);
    ASSERT_TRUE(a_.wait_n("ecl connected rsp=0x20", 2)) << a_.dump() << b_.dump();
    a_.cmd("edisconnect");
    ASSERT_TRUE(a_.wait_n("ecl closed", 2)) << a_.dump() << b_.dump();
  }
};

// CONNECT, PUT, GET and DISCONNECT in many packets, by the test peer's
// server and client and by the engine's own, over RFCOMM and over L2CAP
// with single response mode.
struct Transfer {
  const char* name;
  bool engine;  // the engine's client and server (else the test peer's)
  bool l2cap;   // L2CAP with single response mode (else RFCOMM)
};

class ObexTransfer : public ObexEngine, public ::testing::WithParamInterface<Transfer> {};

TEST_P(ObexTransfer, ConnectPutGetDisconnect) {
  const Transfer& t = GetParam();
  const std::string where = t.l2cap ? std::string("l2c=") + kPsm : std::to_string(kScn);
  const std::string opts = t.l2cap ? " srm" : "";
  const int srm = t.l2cap ? 1 : 0;
  if (t.engine) {
    ASSERT_NO_FATAL_FAILURE(session(where, opts, srm));
    return;
  }
  ASSERT_NO_FATAL_FAILURE(server(opts));
  ASSERT_NO_FATAL_FAILURE(put_get(where, opts, 60000, srm));
  if (t.l2cap) {
    EXPECT_TRUE(b_.has("sr connect mtu=400")) << b_.dump();
    EXPECT_TRUE(b_.has("l2c=1")) << b_.dump();
  } else {
    EXPECT_TRUE(b_.has("l2c=0")) << b_.dump();
    EXPECT_EQ(a_.num("cl connected", "mtu"), 4096);
  }
  ASSERT_NO_FATAL_FAILURE(stop_both());
  // Both captures decode as the OBEX that went: one CONNECT, PUTs and GETs in
  // many packets, one DISCONNECT.
  for (const std::string* cap : {&cap_a_, &cap_b_}) {
    ObexCount c = decode(*cap);
    EXPECT_EQ(c.malformed, 0) << c.rows;
    EXPECT_EQ(c.requests[0x00], 1) << "CONNECT\n" << c.rows;
    EXPECT_EQ(c.requests[0x01], 1) << "DISCONNECT";
    if (t.l2cap) {
      EXPECT_GE(c.requests[0x02], 100) << "PUT in many packets";
      // Single response mode: the PUT is answered once to engage it and once at its end,
      // and one GET brings the whole object.
      EXPECT_EQ(c.answers[0x02], 2) << c.rows;
      EXPECT_EQ(c.requests[0x03], 1) << c.rows;
      EXPECT_GE(c.answers[0x03], 100) << c.rows;
    } else {
      // 60000 bytes at most 4096 a packet, each packet answered.
      EXPECT_GE(c.requests[0x02], 15) << "PUT in many packets";
      EXPECT_EQ(c.answers[0x02], c.requests[0x02]) << "each PUT packet answered";
      EXPECT_GE(c.requests[0x03], 15) << "GET in many packets";
      EXPECT_EQ(c.answers[0x03], c.requests[0x03]) << "each GET answered";
      EXPECT_EQ(c.codes[0x20], 4) << "CONNECT, the last PUT, the last GET and DISCONNECT answered OK";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, ObexTransfer,
                         ::testing::Values(Transfer{"PeerOverRfcomm", false, false},
                                           Transfer{"PeerOverL2capWithSingleResponseMode", false, true},
                                           Transfer{"EngineOverRfcomm", true, false},
                                           Transfer{"EngineOverL2capWithSingleResponseMode", true, true}),
                         [](const ::testing::TestParamInfo<Transfer>& i) { return std::string(i.param.name); });

// A reliable session over RFCOMM: created before the CONNECT, suspended on
// both sides when the client drops the link in the middle of a 1 MB PUT,
// resumed by a new client made from the kept record, and the PUT goes on from
// the packet the server expects next: the object arrives byte for byte.
TEST_F(ObexEngine, ReliableSessionSuspendedByADroppedLinkResumesWhereItStopped) {
  constexpr size_t kBig = 1024 * 1024;
  const std::string sr_file = b_.node->path("/sr_obj.bin"), cl_file = a_.node->path("/cl_obj.bin");
  const std::string scn = std::to_string(kScn);
  b_.cmd("eserver " + scn + " 0 nonce=0x5a5a out=" + sr_file);
  ASSERT_TRUE(b_.wait("eserver rc=0")) << b_.dump();
  a_.cmd("econnect " + b_.addr + " " + scn + " nonce=0x1234 out=" + cl_file);
  ASSERT_TRUE(a_.wait("ecl connected rsp=0x20")) << a_.dump() << b_.dump();
  // The session was created first, and the server heard of it with the CONNECT.
  EXPECT_TRUE(a_.has("ecl session rsp=0x20 op=0")) << a_.dump();
  EXPECT_TRUE(b_.has("esr session op=0 ssn=0")) << b_.dump();

  a_.cmd("eput " + std::to_string(kBig) + " drop=300000");
  ASSERT_TRUE(a_.wait("ecl drop link rc=")) << a_.dump();
  ASSERT_TRUE(a_.wait("ecl suspended ssn=")) << a_.dump() << b_.dump();
  ASSERT_TRUE(a_.wait("ecl closed")) << a_.dump();
  ASSERT_TRUE(b_.wait("esr suspended ssn=")) << b_.dump();
  EXPECT_TRUE(b_.has(" rc=0")) << b_.dump();
  EXPECT_FALSE(b_.has("esr put done")) << b_.dump();
  // The client saved the PUT it was in (a lost transport marks the record).
  const std::string cl_susp = hvp::test::lines_with(a_.text(), "ecl suspended").back();
  EXPECT_NE(cl_susp.find(" state=0x8"), std::string::npos) << cl_susp;

  a_.cmd("eresume " + b_.addr + " " + scn);
  ASSERT_TRUE(a_.wait("eresume rc=0")) << a_.dump();
  ASSERT_TRUE(a_.wait("ecl session rsp=0x20 op=3")) << a_.dump() << b_.dump();
  ASSERT_TRUE(a_.wait("ecl resumed rsp=0x20")) << a_.dump() << b_.dump();
  EXPECT_TRUE(b_.has("esr session op=3")) << b_.dump();
  EXPECT_TRUE(b_.has("esr connect resumed")) << b_.dump();
  ASSERT_TRUE(a_.wait("ecl put done rsp=0x20 n=" + std::to_string(kBig), 300s)) << a_.dump() << b_.dump();
  ASSERT_TRUE(b_.wait("esr put done n=" + std::to_string(kBig))) << b_.dump();
  EXPECT_TRUE(same_as_stream(sr_file, kBig)) << "the object after the resume";
  // The resumed session carries on: a GET back, then DISCONNECT closes the session too.
  a_.cmd("eget");
  ASSERT_TRUE(a_.wait("ecl get done rsp=0x20 n=" + std::to_string(kBig), 300s)) << a_.dump() << b_.dump();
  EXPECT_TRUE(same_as_stream(cl_file, kBig));
  a_.cmd("edisconnect");
  ASSERT_TRUE(a_.wait("ecl disconnected rsp=0x20")) << a_.dump() << b_.dump();
  ASSERT_TRUE(a_.wait("ecl session rsp=0x20 op=1")) << a_.dump() << b_.dump();
  // The second close: the first was the dropped link's.
  ASSERT_TRUE(a_.wait_n("ecl closed", 2)) << a_.dump();
  EXPECT_TRUE(b_.wait("esr session op=1")) << b_.dump();
  // The record was used up: a second resume of it is refused by the server,
  // which closes the transport without an answer.
  ASSERT_EQ(a_.count("ecl closed"), 2u) << a_.dump();
  a_.cmd("eresume " + b_.addr + " " + scn);
  ASSERT_TRUE(a_.wait_n("eresume rc=0", 2)) << a_.dump();
  ASSERT_TRUE(a_.wait_n("ecl closed", 3)) << a_.dump() << b_.dump();
  EXPECT_EQ(a_.count("ecl session rsp=0x20 op=3"), 1u) << a_.dump();
  EXPECT_EQ(b_.count("esr session op=3"), 1u) << b_.dump();
}

// The same over L2CAP with single response mode: the PUT streams without
// answers, so the resume agrees on the object offset the server has, and the
// PUT goes on from there.
TEST_F(ObexEngine, ReliableSessionInSingleResponseModeResumesFromTheServersOffset) {
  constexpr size_t kBig = 1024 * 1024;
  const std::string sr_file = b_.node->path("/sr_obj.bin");
  const std::string l2c = std::string("l2c=") + kPsm;
  b_.cmd("eserver " + std::to_string(kScn) + " " + kPsm + " srm nonce=7 out=" + sr_file);
  ASSERT_TRUE(b_.wait("eserver rc=0")) << b_.dump();
  a_.cmd("econnect " + b_.addr + " " + l2c + " srm nonce=0x99");
  ASSERT_TRUE(a_.wait("ecl connected rsp=0x20")) << a_.dump() << b_.dump();
  a_.cmd("eput " + std::to_string(kBig) + " drop=300000");
  ASSERT_TRUE(a_.wait("ecl suspended ssn=")) << a_.dump() << b_.dump();
  ASSERT_TRUE(a_.wait("ecl closed")) << a_.dump();
  ASSERT_TRUE(b_.wait("esr suspended ssn=")) << b_.dump();
  // Saved in single response mode: PUT_S, SRM engaged.
  const std::string cl_susp = hvp::test::lines_with(a_.text(), "ecl suspended").back();
  EXPECT_NE(cl_susp.find(" state=0xf"), std::string::npos) << cl_susp;
  a_.cmd("eresume " + b_.addr + " " + l2c);
  ASSERT_TRUE(a_.wait("eresume rc=0")) << a_.dump();
  ASSERT_TRUE(a_.wait("ecl resumed rsp=0x20")) << a_.dump() << b_.dump();
  ASSERT_TRUE(a_.wait("ecl put done rsp=0x20 n=" + std::to_string(kBig), 300s)) << a_.dump() << b_.dump();
  ASSERT_TRUE(b_.wait("esr put done n=" + std::to_string(kBig))) << b_.dump();
  EXPECT_TRUE(same_as_stream(sr_file, kBig)) << "the object after the resume";
  a_.cmd("edisconnect");
  ASSERT_TRUE(a_.wait_n("ecl closed", 2)) << a_.dump() << b_.dump();
}

// A hostile client against a server with reliable sessions, over RFCOMM:
// session requests with lying lengths, unknown resumes, forged addresses and a
// flood of session commands are answered on a connection or end the channel
// before one; the server then serves a reliable session and holds no more
// buffers than before.
TEST_F(ObexEngine, HostileSessionRequestsLeaveTheServerServing) {
  const std::string scn = std::to_string(kScn);
  auto stats = [&](long* pool3, long* pool4) { ASSERT_TRUE(b_.stats(pool3, pool4)) << b_.dump(); };
  auto open_raw = [&] {
    const size_t before = a_.count("raw open");
    a_.cmd("rawrfc " + b_.addr + " " + scn);
    ASSERT_TRUE(a_.wait_n("raw open", before + 1, 40s)) << a_.dump() << b_.dump();
  };
  auto send = [&](const std::string& hex, int times, long* sent) {
    const size_t before = a_.count("raw sent");
    a_.cmd("raw " + hex + " " + std::to_string(times));
    ASSERT_TRUE(a_.wait_n("raw sent", before + 1, 20s)) << a_.dump();
    *sent = std::stol(hvp::test::lines_with(a_.text(), "raw sent ").back().substr(9));
  };
  b_.cmd("eserver " + scn + " 0 nonce=3");
  ASSERT_TRUE(b_.wait("eserver rc=0")) << b_.dump();
  long pool3 = 0, pool4 = 0, sent = 0;
  ASSERT_NO_FATAL_FAILURE(stats(&pool3, &pool4));

  // Before a connection: a create from another address, a resume of an
  // unknown session, a header running past its packet: each ends the channel.
  for (const char* hex : {"870017520014050100000601020304050601040a0b0c0d",
                          "870029520026050103000600000000000001040a0b0c0d0210000102030405060708090a0b0c0d0e0f",
                          "870009520fff050100"}) {
    const size_t closed = a_.count("raw closed");
    ASSERT_NO_FATAL_FAILURE(open_raw());
    ASSERT_NO_FATAL_FAILURE(send(hex, 1, &sent));
    ASSERT_TRUE(a_.wait_n("raw closed", closed + 1)) << hex << a_.dump() << b_.dump();
  }
  EXPECT_FALSE(b_.has("esr session op=0")) << b_.dump();
  EXPECT_FALSE(b_.has("esr session op=3")) << b_.dump();

  // On a connection: each is answered and the connection stays.
  const size_t closes = a_.count("raw closed");
  ASSERT_NO_FATAL_FAILURE(open_raw());
  ASSERT_NO_FATAL_FAILURE(send("8000071000ffff", 1, &sent));
  ASSERT_TRUE(b_.wait("esr connect mtu=")) << b_.dump();
  ASSERT_TRUE(a_.wait("raw rx a0")) << a_.dump();
  const size_t refused = b_.count("esr session op=7");
  ASSERT_NO_FATAL_FAILURE(send("870009520006050107", 300, &sent));
  EXPECT_GE(sent, 20) << a_.dump();
  ASSERT_TRUE(b_.wait_n("esr session op=7", refused + static_cast<size_t>(sent), 120s))
      << b_.count("esr session op=7") - refused << " of " << sent;
  ASSERT_NO_FATAL_FAILURE(send("870029520026050103000600000000000001040a0b0c0d0210000102030405060708090a0b0c0d0e0f", 1,
                               &sent));
  ASSERT_NO_FATAL_FAILURE(send("870009520006050102", 1, &sent));
  ASSERT_TRUE(b_.wait("esr session op=2")) << b_.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(a_.count("raw closed"), closes) << a_.dump();
  const size_t sr_closes = b_.count("esr close");
  a_.cmd("rawclose");
  ASSERT_TRUE(a_.wait_n("raw closed", closes + 1)) << a_.dump();
  ASSERT_TRUE(b_.wait_n("esr close", sr_closes + 1)) << b_.dump();

  // A reliable session is served, and the pools are as they were.
  a_.cmd("econnect " + b_.addr + " " + scn + " nonce=0x42");
  ASSERT_TRUE(a_.wait("ecl connected rsp=0x20")) << a_.dump() << b_.dump();
  EXPECT_TRUE(a_.has("ecl session rsp=0x20 op=0")) << a_.dump();
  a_.cmd("eput 30000");
  ASSERT_TRUE(a_.wait("ecl put done rsp=0x20 n=30000")) << a_.dump() << b_.dump();
  a_.cmd("edisconnect");
  ASSERT_TRUE(a_.wait("ecl closed")) << a_.dump();
  long after3 = 0, after4 = 0;
  b_.settle(pool3, pool4, &after3, &after4);
  EXPECT_GE(after3, pool3 - 4) << b_.dump();
  EXPECT_EQ(after4, pool4) << b_.dump();
}

// OBX_StopServer with a client connected over RFCOMM: the session's transport
// is closed, the server channel goes, nothing is kept; a server started again
// on the channel serves.
TEST_F(ObexEngine, StopServerClosesAConnectedRfcommSessionAndItsChannel) {
  const std::string scn = std::to_string(kScn);
  auto stats = [&](long* pool3, long* pool4, long* sessions) {
    ASSERT_TRUE(b_.stats(pool3, pool4, sessions)) << b_.dump();
  };
  long pool3 = 0, pool4 = 0, sessions = 0;
  ASSERT_NO_FATAL_FAILURE(stats(&pool3, &pool4, &sessions));
  b_.cmd("eserver " + scn + " 0");
  ASSERT_TRUE(b_.wait("eserver rc=0")) << b_.dump();
  a_.cmd("econnect " + b_.addr + " " + scn);
  ASSERT_TRUE(a_.wait("ecl connected rsp=0x20")) << a_.dump() << b_.dump();
  a_.cmd("eput 20000");
  ASSERT_TRUE(a_.wait("ecl put done rsp=0x20 n=20000")) << a_.dump() << b_.dump();
  long mid3 = 0, mid4 = 0, connected = 0;
  ASSERT_NO_FATAL_FAILURE(stats(&mid3, &mid4, &connected));
  EXPECT_EQ(connected, 1);

  b_.cmd("estop");
  ASSERT_TRUE(b_.wait("estop rc=0")) << b_.dump();
  ASSERT_TRUE(a_.wait("ecl closed")) << a_.dump() << b_.dump();
  EXPECT_FALSE(b_.has("esr close")) << "a stopped server tells its profile nothing more\n" << b_.dump();
  // The channel is gone: a client is refused.
  a_.cmd("econnect " + b_.addr + " " + scn);
  ASSERT_TRUE(a_.wait_n("ecl closed", 2)) << a_.dump() << b_.dump();
  EXPECT_EQ(a_.count("ecl connected"), 1u) << a_.dump();
  long after3 = 0, after4 = 0, left = 0;
  b_.settle(pool3, pool4, &after3, &after4, &left);
  EXPECT_EQ(left, 0);
  EXPECT_GE(after3, pool3 - 4) << b_.dump();
  EXPECT_EQ(after4, pool4) << b_.dump();

  // Started again on the same channel, the server serves.
  b_.cmd("eserver " + scn + " 0");
  ASSERT_TRUE(b_.wait_n("eserver rc=0", 2)) << b_.dump();
  a_.cmd("econnect " + b_.addr + " " + scn);
  ASSERT_TRUE(a_.wait_n("ecl connected rsp=0x20", 2)) << a_.dump() << b_.dump();
  a_.cmd("edisconnect");
  ASSERT_TRUE(a_.wait_n("ecl closed", 3)) << a_.dump() << b_.dump();
}

class ObexHostile : public ObexPair {
 protected:
  void SetUp() override {
    ObexPair::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "obx_raw", &c_));
    ASSERT_NO_FATAL_FAILURE(server(" srm"));
  }
  // Sends hex and waits for the n-th raw reply line, or for the close.
  // Sends hex `times` times; how many the channel took.
  void send(const std::string& hex, int times = 1, long* sent = nullptr) {
    const size_t before = c_.count("raw sent");
    c_.cmd("raw " + hex + " " + std::to_string(times));
    ASSERT_TRUE(c_.wait_n("raw sent", before + 1, 20s)) << c_.dump();
    const std::string l = hvp::test::lines_with(c_.text(), "raw sent ").back();
    const long n = std::stol(l.substr(9));
    if (sent != nullptr) *sent = n;
    if (times == 1) {
      ASSERT_EQ(n, 1) << l;
    }
  }
  void stats(long* pool3, long* pool4) { ASSERT_TRUE(b_.stats(pool3, pool4)) << b_.dump(); }
  // A channel opened just as the server's multiplexer ends (its idle time
  // after the last channel closed runs out on a loaded machine) is lost
  // with it (code 16); an application opens again, and so does this.
  // The peer's last channel, dropped by the server or closed by the test,
  // is closed on its own side first: until then a new one to the same
  // channel is refused (rc=2).
  void open_raw(const std::string& how) {
    ASSERT_TRUE(wait_until([&] { return c_.count("raw closed") >= c_.count("raw open"); }, 60s)) << c_.dump();
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t before = c_.count("raw open"), lost = c_.count("raw closed code=16");
      c_.cmd(how);
      ASSERT_TRUE(wait_until([&] { return c_.count("raw open") > before || c_.count("raw closed code=16") > lost; },
                             40s))
          << c_.dump() << b_.dump();
      if (c_.count("raw open") > before) return;
    }
    FAIL() << "the channel was lost three times\n" << c_.dump() << b_.dump();
  }
  Peer c_;
};

TEST_F(ObexHostile, CraftedPacketsAreAnsweredOrDroppedAndTheServerKeepsServing) {
  long pool3 = 0, pool4 = 0;
  ASSERT_NO_FATAL_FAILURE(stats(&pool3, &pool4));

  // --- over RFCOMM ---
  ASSERT_NO_FATAL_FAILURE(open_raw("rawrfc " + b_.addr + " " + std::to_string(kScn)));
  size_t bad = b_.count("sr bad request");
  ASSERT_NO_FATAL_FAILURE(send("800003"));  // CONNECT without its fixed fields
  ASSERT_TRUE(b_.wait_n("sr bad request", ++bad)) << b_.dump();
  ASSERT_TRUE(c_.wait("raw rx c00003")) << c_.dump();
  ASSERT_NO_FATAL_FAILURE(send("850003"));  // SETPATH without its flags
  ASSERT_TRUE(b_.wait_n("sr bad request", ++bad)) << b_.dump();
  // A good CONNECT, then requests whose headers have lengths 0, 1 and 2.
  ASSERT_NO_FATAL_FAILURE(send("8000071000ffff"));
  ASSERT_TRUE(c_.wait("raw rx a0000c1000")) << c_.dump();
  bad = b_.count("sr bad request");
  ASSERT_NO_FATAL_FAILURE(send("820006480000"));
  ASSERT_NO_FATAL_FAILURE(send("820006480001"));
  ASSERT_NO_FATAL_FAILURE(send("830006010002"));
  ASSERT_TRUE(b_.wait_n("sr bad request", bad + 3)) << b_.dump() << "no connection id: refused, answered";
  // A flood of short CONNECTs, each answered, in one stream.
  bad = b_.count("sr bad request");
  long flood = 0;
  ASSERT_NO_FATAL_FAILURE(send("800003", 300, &flood));
  EXPECT_GE(flood, 20) << c_.dump();
  ASSERT_TRUE(b_.wait_n("sr bad request", bad + static_cast<size_t>(flood), 120s)) << b_.count("sr bad request") - bad;
  // A length beyond the receive MTU drops the transport.
  const size_t closes = b_.count("sr close l2c=0");
  ASSERT_NO_FATAL_FAILURE(send("82ffff"));
  ASSERT_TRUE(b_.wait_n("sr close l2c=0", closes + 1)) << b_.dump();
  ASSERT_TRUE(c_.wait("raw closed")) << c_.dump();
  // A length of 4 and a bad opcode, each on a fresh channel.
  for (const char* hex : {"82000400", "84000300"}) {
    const size_t n = b_.count("sr close l2c=0");
    ASSERT_NO_FATAL_FAILURE(open_raw("rawrfc " + b_.addr + " " + std::to_string(kScn)));
    ASSERT_NO_FATAL_FAILURE(send(hex));
    ASSERT_TRUE(b_.wait_n("sr close l2c=0", n + 1)) << hex << b_.dump();
  }

  // A packet cut off by a close: the half packet is let go with the channel.
  {
    const size_t n = b_.count("sr close l2c=0");
    ASSERT_NO_FATAL_FAILURE(open_raw("rawrfc " + b_.addr + " " + std::to_string(kScn)));
    ASSERT_NO_FATAL_FAILURE(send("8000071000ffff"));
    ASSERT_NO_FATAL_FAILURE(send("820fa0480f9d6161616161"));
    c_.cmd("rawclose");
    ASSERT_TRUE(b_.wait_n("sr close l2c=0", n + 1)) << b_.dump();
  }

  // --- over L2CAP ---
  ASSERT_NO_FATAL_FAILURE(open_raw(std::string("rawl2c ") + b_.addr + " " + kPsm));
  bad = b_.count("sr bad request");
  ASSERT_NO_FATAL_FAILURE(send("800003"));
  ASSERT_TRUE(b_.wait_n("sr bad request", bad + 1)) << b_.dump();
  ASSERT_NO_FATAL_FAILURE(send("85000402"));  // SETPATH of 4
  ASSERT_TRUE(b_.wait_n("sr bad request", bad + 2)) << b_.dump();
  ASSERT_NO_FATAL_FAILURE(send("8000071000ffff"));
  ASSERT_TRUE(c_.wait("raw rx a0000c1000")) << c_.dump();
  ASSERT_NO_FATAL_FAILURE(send("820006480002"));
  ASSERT_TRUE(b_.wait_n("sr bad request", bad + 3)) << b_.dump();
  long sent = 0;
  ASSERT_NO_FATAL_FAILURE(send("830003", 200, &sent));
  // The sender's channel takes what its buffer quota allows before it is
  // congested: enough to pile requests up at the server.
  EXPECT_GE(sent, 10) << c_.dump();
  ASSERT_TRUE(b_.wait_n("sr bad request", bad + 3 + static_cast<size_t>(sent), 120s))
      << b_.count("sr bad request") - bad << " of " << sent + 3 << c_.dump();
  // A length field that is not the SDU's drops the channel.
  const size_t l2c_closes = b_.count("sr close l2c=1");
  ASSERT_NO_FATAL_FAILURE(send("8000081000ffff"));
  ASSERT_TRUE(b_.wait_n("sr close l2c=1", l2c_closes + 1)) << b_.dump();
  for (const char* hex : {"8200", "820002", "84000300"}) {
    const size_t n = b_.count("sr close l2c=1");
    ASSERT_NO_FATAL_FAILURE(open_raw(std::string("rawl2c ") + b_.addr + " " + kPsm));
    ASSERT_NO_FATAL_FAILURE(send(hex));
    ASSERT_TRUE(b_.wait_n("sr close l2c=1", n + 1)) << hex << b_.dump();
  }

  // The server still serves, and holds no more buffers than before. The
  // emulated controller hands data over under the sender's handle: with the
  // raw peer's link still up at B, A's link would get another handle at B
  // than at A and lose B's packets until B's idle timer ends it.
  ASSERT_TRUE(b_.links_gone(90s)) << b_.dump();
  ASSERT_NO_FATAL_FAILURE(put_get(std::to_string(kScn), "", 20000, 0));
  ASSERT_NO_FATAL_FAILURE(put_get(std::string("l2c=") + kPsm, " srm", 20000, 1));
  long after3 = 0, after4 = 0;
  b_.settle(pool3, pool4, &after3, &after4);
  EXPECT_GE(after3, pool3 - 4) << b_.dump();
  EXPECT_EQ(after4, pool4) << b_.dump();
  std::string cap_c;
  ASSERT_NO_FATAL_FAILURE(stop_both());
  ASSERT_NO_FATAL_FAILURE(stop_clean(c_, &cap_c));
}

}  // namespace
