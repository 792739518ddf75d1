// SDP between daemons on one emulated air (tests/support/bin/sdp_peer): A's
// client against B's server, with continuations, Device ID and a raw client
// playing the server's edge cases; A's client against a scripted server; the
// device manager's discovery walk over three inquired devices. Every capture
// must decode cleanly, and tshark's SDP decode must agree with the peers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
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
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

using Peer = hvp::test::ScriptedPeer;

Peer start(Node* node, const std::string& bin, const std::string& role, const Env& env = {}) {
  Env all = {{"SDP_PEER_ROLE", role}};
  all.insert(all.end(), env.begin(), env.end());
  return hvp::test::start_scripted_peer(node, bin, "sdp_peer_" + role, "SDP_PEER_OUT", all);
}

// Ends the peer (which must exit cleanly: a sanitizer report would not) and
// hands back its clean capture.
void stop_and_capture(const Peer& p, std::string* cap) {
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(p.proc, p.node, cap));
  EXPECT_EQ(p.proc->exit_code().value_or(-1), 0) << p.proc->log();
}

std::vector<std::vector<std::string>> fields(const std::string& cap, const std::vector<std::string>& f,
                                             const std::string& filter) {
  std::string err;
  auto rows = hvp::test::capture_fields(cap, f, filter, &err);
  EXPECT_TRUE(err.empty()) << err;
  return rows;
}

class SdpBtvirt : public hvp::test::PeerSandboxTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(open_sandbox("sdp_peer")); }
};

// B's 20 records: a large one first, 18 small ones and a primary Device ID
// record. A reads the large one with ServiceSearchAttribute at 32 bytes a
// response, then B's Device ID record, then plays a raw client on PSM 1.
TEST_F(SdpBtvirt, LargeRecordOverContinuationsDeviceIdAndServerEdges) {
  Node* na = node();
  Node* nb = node();
  ASSERT_TRUE(na != nullptr && nb != nullptr);
  Peer b = start(nb, bin_, "server", {{"SDP_PEER_EIR", "1101"}});
  ASSERT_NE(b.proc, nullptr) << nb->error();
  ASSERT_TRUE(b.wait_for("ready", 30s)) << b.text() << b.proc->log();
  EXPECT_EQ(b.after("large handle "), "00010000 ok 1");
  EXPECT_EQ(b.after("fillers "), "18 di 0 handle 00010013 browse 1 records 20");
  const std::string record = b.after("record ");
  ASSERT_GT(record.size(), 2u * 256) << "the record takes the long sequence header";
  const std::string b_addr = b.after("addr ");
  ASSERT_EQ(b_addr.size(), 12u);

  Peer a = start(na, bin_, "client", {{"SDP_PEER_ADDR", b_addr}, {"SDP_PEER_STEPS", "ssa,di,raw"}});
  ASSERT_NE(a.proc, nullptr) << na->error();
  ASSERT_TRUE(a.wait_for("steps done", 90s)) << a.text() << a.proc->log() << "\nB:\n" << b.proc->log();

  // The list reassembled from the continuations is B's record, whole, in the
  // outer sequence of the ServiceSearchAttribute response.
  const std::string ssa = a.after("ssa status ");
  const std::string raw = ssa.substr(ssa.find(" raw ") + 5);
  EXPECT_EQ(ssa.substr(0, ssa.find(" raw ")), "0 records 1");
  char outer[24];
  std::snprintf(outer, sizeof outer, "36%04zx", record.size() / 2);
  EXPECT_EQ(raw, outer + record);

  EXPECT_EQ(a.after("di status "),
            "0 num 1 get 0 profile 0103 vendor 0042 product 4d31 version 0217 primary 1 source 1 desc [hvpd test device]");
  EXPECT_EQ(a.after("raw ss total "), "20 current 20 cont 0");
  const std::string sa = a.after("raw sa bytes ");
  EXPECT_EQ(sa.substr(0, 2), "16") << sa;
  EXPECT_EQ(sa.substr(sa.find("cont ") + 5), "020010") << sa;
  EXPECT_EQ(a.after("raw forged pdu "), "01 error 5");
  EXPECT_EQ(a.after("raw resume pdu "), "05 bytes 16") << "the forged state left the genuine one usable";
  EXPECT_NE(a.text().find("raw done"), std::string::npos);

  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(b, &cap_b));

  // On the wire (A's capture): every ServiceSearchAttribute response of the
  // large record held at most 32 list bytes and all but the last carried a
  // continuation state.
  const auto rsps = fields(cap_a, {"btsdp.attribute_list_byte_count", "btsdp.continuation_state.length"},
                           "btsdp.pdu == 0x07");
  const size_t list_len = raw.size() / 2;
  ASSERT_GE(rsps.size(), list_len / 32) << "continuations";
  size_t total = 0;
  for (size_t i = 0; i < rsps.size(); ++i) {
    ASSERT_EQ(rsps[i].size(), 2u);
    const unsigned long n = std::stoul(rsps[i][0], nullptr, 0);
    EXPECT_LE(n, 32u);
    total += n;
    EXPECT_EQ(rsps[i][1], i + 1 < rsps.size() ? "2" : "") << "response " << i;
  }
  EXPECT_EQ(total, list_len);

  // tshark's own reassembly of those responses decodes to B's attributes,
  // field by field.
  const std::vector<std::string> names = {
      "btsdp.service.attribute",       "btsdp.service_record_handle",           "btsdp.data_element.value.uuid_16",
      "btsdp.protocol.channel",        "btsdp.lang.code",                       "btsdp.lang.encoding",
      "btsdp.lang.attribute_base",     "btsdp.protocol.version",                "btsdp.documentation_url",
      "btsdp.service_name",            "btsdp.service_description",             "btsdp.provider_name",
      "btsdp.data_element.value.unsigned_int", "btsdp.data_element.value.boolean"};
  const auto dec = fields(cap_a, names, "btsdp.pdu == 0x07 && btsdp.reassembled_attribute_list");
  ASSERT_EQ(dec.size(), 1u);
  ASSERT_EQ(dec[0].size(), names.size());
  const std::vector<std::string> want = {
      "0x0000,0x0001,0x0004,0x0005,0x0006,0x0009,0x000a,0x0100,0x0101,0x0102,0x0300,0x0301,0x0302",
      "0x00010000",
      "0x1101,0x0100,0x0003,0x1002,0x1101",
      "5",
      "en",
      "106",
      "0x0100",
      "0x0102",
      "http://hvpd.invalid/docs/sdp",
      "hvpd large serial port record",
      "A record made large on purpose so that a small byte count splits it over many responses and continuations",
      "hvpd system test of the service discovery server",
      "305419896,48879",
      "1"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(dec[0][i], want[i]) << names[i];

  // The Device ID values as tshark reads them from B's answer.
  const auto did = fields(cap_a,
                          {"btsdp.service.did.vendor_id", "btsdp.service.did.product_id", "btsdp.service.did.version",
                           "btsdp.service.did.primary_record", "btsdp.service.did.vendor_id_source"},
                          "btsdp.service.did.vendor_id");
  ASSERT_EQ(did.size(), 1u);
  ASSERT_EQ(did[0].size(), 5u);
  EXPECT_EQ(std::stoul(did[0][0], nullptr, 0), 0x0042u);
  EXPECT_EQ(std::stoul(did[0][1], nullptr, 0), 0x4D31u);
  EXPECT_EQ(std::stoul(did[0][2], nullptr, 0), 0x0217u);
  EXPECT_TRUE(did[0][3] == "1" || did[0][3] == "True") << did[0][3];

  // The raw requests and B's answers as tshark reads them: 100 asked, 20
  // given; the forged continuation answered with error 5.
  // (The Device ID search came first, with its own ServiceSearch.)
  const auto asked = fields(cap_a, {"btsdp.maximum_service_record_count"}, "btsdp.pdu == 0x02");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1], std::vector<std::string>{"100"});
  const auto given = fields(cap_a, {"btsdp.ssr.total_count", "btsdp.ssr.current_count"}, "btsdp.pdu == 0x03");
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[1], (std::vector<std::string>{"20", "20"}));
  const auto errs = fields(cap_a, {"btsdp.error_code"}, "btsdp.pdu == 0x01");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(std::stoul(errs[0][0], nullptr, 0), 5u);
}

// B's PSM 1 is a script: 30 handles in two parts, a small record for each
// ServiceAttribute, an ErrorResponse for a ServiceSearchAttribute.
TEST_F(SdpBtvirt, ClientReadsTwentyOneOfThirtyHandlesAndEndsOnAnErrorResponse) {
  Node* na = node();
  Node* nb = node();
  ASSERT_TRUE(na != nullptr && nb != nullptr);
  Peer b = start(nb, bin_, "script");
  ASSERT_NE(b.proc, nullptr) << nb->error();
  ASSERT_TRUE(b.wait_for("ready", 30s)) << b.text() << b.proc->log();
  const std::string b_addr = b.after("addr ");
  ASSERT_EQ(b_addr.size(), 12u);
  Peer a = start(na, bin_, "client", {{"SDP_PEER_ADDR", b_addr}, {"SDP_PEER_STEPS", "ss21,ssaerr"}});
  ASSERT_NE(a.proc, nullptr) << na->error();
  ASSERT_TRUE(a.wait_for("steps done", 90s)) << a.text() << a.proc->log() << "\nB:\n" << b.text();

  EXPECT_EQ(a.after("ss21 status "), "0 records 21");
  EXPECT_EQ(a.after("ssaerr status "), "65523");  // 0xFFF3
  const std::string script = b.text();
  EXPECT_EQ(hvp::test::count_of(script, "script ss cont "), 2u) << script;
  EXPECT_EQ(hvp::test::count_of(script, "script sa "), 21u) << script;
  EXPECT_NE(script.find("script sa 00010014"), std::string::npos) << "the 21st handle";
  EXPECT_EQ(script.find("script sa 00010015"), std::string::npos) << "no 22nd";

  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(b, &cap_b));
  const auto ss = fields(cap_a, {"btsdp.maximum_service_record_count", "btsdp.continuation_state.length"},
                         "btsdp.pdu == 0x02");
  ASSERT_EQ(ss.size(), 2u);
  EXPECT_EQ(ss[0], (std::vector<std::string>{"21", ""}));  // tshark leaves an empty state out
  EXPECT_EQ(ss[1], (std::vector<std::string>{"21", "2"}));
  EXPECT_EQ(fields(cap_a, {"frame.number"}, "btsdp.pdu == 0x04").size(), 21u);
  EXPECT_EQ(fields(cap_a, {"frame.number"}, "btsdp.pdu == 0x01").size(), 1u);
}

// Three devices inquired; C's complete EIR list lacks 0x1101 though its
// database has it. The walk for 0x1101 searches B and D only, into one
// database; C never sees an SDP channel.
TEST_F(SdpBtvirt, DiscoveryWalkSkipsTheDeviceWhoseEirProvesTheServiceAbsent) {
  Node* na = node();
  Node* nb = node();
  Node* nc = node();
  Node* nd = node();
  ASSERT_TRUE(na != nullptr && nb != nullptr && nc != nullptr && nd != nullptr);
  Peer b = start(nb, bin_, "server", {{"SDP_PEER_EIR", "1101,1105"}});
  Peer c = start(nc, bin_, "server", {{"SDP_PEER_EIR", "1105"}});
  Peer d = start(nd, bin_, "server", {{"SDP_PEER_EIR", "1101"}});
  for (const Peer* p : {&b, &c, &d}) {
    ASSERT_NE(p->proc, nullptr);
    ASSERT_TRUE(p->wait_for("ready", 30s)) << p->text() << p->proc->log();
    EXPECT_NE(p->text().find("complete 1"), std::string::npos) << p->text();
    EXPECT_NE(p->text().find("write eir 0"), std::string::npos) << p->text();
  }
  Peer a = start(na, bin_, "walk");
  ASSERT_NE(a.proc, nullptr);
  ASSERT_TRUE(a.wait_for("steps done", 90s)) << a.text() << a.proc->log();
  const std::string text = a.text();
  const std::string ab = b.after("addr "), ac = c.after("addr "), ad = d.after("addr ");
  EXPECT_NE(text.find("found " + ab + " complete 1 has 0"), std::string::npos) << text;
  EXPECT_NE(text.find("found " + ac + " complete 1 has 1"), std::string::npos) << text;
  EXPECT_NE(text.find("found " + ad + " complete 1 has 0"), std::string::npos) << text;
  EXPECT_NE(text.find("walk start 1"), std::string::npos) << text;
  EXPECT_NE(text.find("walk status 0"), std::string::npos) << text;
  EXPECT_EQ(hvp::test::count_of(text, "walk rec "), 2u) << text;
  EXPECT_NE(text.find("walk rec " + ab), std::string::npos) << text;
  EXPECT_NE(text.find("walk rec " + ad), std::string::npos) << text;
  EXPECT_EQ(text.find("walk rec " + ac), std::string::npos) << text;

  std::string cap_a, cap_c;
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(c, &cap_c));
  EXPECT_EQ(fields(cap_a, {"frame.number"}, "btl2cap.cmd_code == 0x02 && btl2cap.psm == 1").size(), 2u);
  EXPECT_TRUE(fields(cap_c, {"frame.number"}, "btl2cap.cmd_code == 0x02").empty()) << "C was never asked";
  for (const Peer* p : {&b, &d}) {
    std::string cap;
    ASSERT_NO_FATAL_FAILURE(stop_and_capture(*p, &cap));
    EXPECT_EQ(fields(cap, {"frame.number"}, "btl2cap.cmd_code == 0x02 && btl2cap.psm == 1").size(), 1u);
  }
}

// The last line starting with `prefix`, without it; "" when none.
std::string last_after(const std::string& text, const std::string& prefix) {
  std::istringstream in(text);
  std::string got;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(prefix, 0) == 0) got = l.substr(prefix.size());
  }
  return got;
}

// Every count of `now` at least the one of `before` (space-separated).
bool no_fewer(const std::string& now, const std::string& before) {
  std::istringstream a(now), b(before);
  long x = 0, y = 0;
  int n = 0;
  while (b >> y) {
    if (!(a >> x) || x < y) return false;
    ++n;
  }
  return n > 0;
}

size_t count_lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// Ends the peer and judges its capture: the crafted peer's requests are
// not judged (tshark may call a cut pattern malformed), everything else is.
void stop_allowing_crafted_sdp(const Peer& p) {
  ASSERT_TRUE(p.proc->signal(SIGTERM));
  ASSERT_TRUE(p.proc->wait(std::chrono::milliseconds(6000)).has_value()) << p.proc->log();
  EXPECT_EQ(p.proc->exit_code().value_or(-1), 0) << p.proc->log();
  const std::string cap = hvp::test::capture_in(p.node->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  const hvp::test::CaptureReport rep = hvp::test::check_capture(cap);
  ASSERT_TRUE(rep.ran) << rep.error;
  for (const std::string& pr : rep.problems) EXPECT_NE(pr.find("SDP"), std::string::npos) << pr;
}

// A crafted peer writes 200 requests of every kind (ServiceSearch,
// ServiceAttribute, ServiceSearchAttribute, a forged continuation state and
// a cut pattern) to B's server as raw ACL packets, never waiting
// for an answer, probes until B has worked through them, and closes the
// channel; its own SDP client then reads B's large record, within a second.
// B's buffer pools come back to their counts before the flood and its log
// stays short. Once with B keeping up, once with B's protocol task stopped
// by the flood's first request, as a loaded machine stops it: the flood then
// outruns B, which drops what finds no buffer (once, a close sent at the
// flood's end was among it and the flooder waited 10 s for its answer).
// While B is stopped the whole flood waits in its emulated line, which
// holds about a thousand packets and drops the rest, now and then an event
// among them (a buffer credit no host gets back): that flood is half as large.
TEST_F(SdpBtvirt, FloodOfEveryRequestKindLeavesTheServerAnswering) {
  struct Case {
    const char* name;
    const char* stall_ms;
    int per_kind;
  };
  for (const Case& c : {Case{"server keeping up", nullptr, 200}, Case{"server stopped by the flood", "1500", 100}}) {
    SCOPED_TRACE(c.name);
    Node* na = node();
    Node* nb = node();
    ASSERT_TRUE(na != nullptr && nb != nullptr);
    Env benv = {{"SDP_PEER_EIR", "1101"}, {"SDP_PEER_POOLS", "1"}};
    if (c.stall_ms != nullptr) benv.push_back({"SDP_PEER_STALL_MS", c.stall_ms});
    Peer b = start(nb, bin_, "server", benv);
    ASSERT_NE(b.proc, nullptr) << nb->error();
    ASSERT_TRUE(b.wait_for("ready", 30s)) << b.text() << b.proc->log();
    ASSERT_TRUE(b.wait_for("pools ", 30s)) << b.text();
    const std::string idle = b.after("pools ");
    const std::string b_addr = b.after("addr ");
    const size_t log_before = b.proc->log().size();

    Peer a = start(na, bin_, "client",
                   {{"SDP_PEER_ADDR", b_addr}, {"SDP_PEER_STEPS", "flood,ssa"},
                    {"SDP_PEER_FLOOD", std::to_string(c.per_kind)}});
    ASSERT_NE(a.proc, nullptr) << na->error();
    ASSERT_TRUE(a.wait_for("steps done", 120s)) << a.text() << a.proc->log() << "\nB:\n" << b.proc->log();
    const std::string posted = a.after("flood posted ");
    EXPECT_EQ(posted.substr(0, posted.find(' ')), std::to_string(5 * c.per_kind)) << a.text();
    const std::string through = a.after("flood worked through after ");
    EXPECT_NE(through.find(" probe 1"), std::string::npos) << a.text();
    if (c.stall_ms != nullptr) {
      EXPECT_NE(b.text().find("stalled 1500 ms"), std::string::npos) << b.text();
    }
    EXPECT_EQ(a.after("ssa status ").substr(0, 11), "0 records 1") << a.text();
    const std::string after = a.after("ssa after flood ");
    ASSERT_FALSE(after.empty()) << a.text();
    EXPECT_LT(std::stol(after), 1000) << a.text();

    // Every buffer B took for the flood comes back.
    EXPECT_TRUE(wait_until([&] { return no_fewer(last_after(b.text(), "pools "), idle); }, 30s))
        << "idle " << idle << "\nnow " << last_after(b.text(), "pools ") << "\n" << a.text() << "\nB:\n" << b.text();
    const std::string log = b.proc->log().substr(log_before);
    EXPECT_LT(count_lines(log), 80u) << log;
    EXPECT_LT(log.size(), 16u * 1024) << log;

    ASSERT_NO_FATAL_FAILURE(stop_allowing_crafted_sdp(a));
    ASSERT_NO_FATAL_FAILURE(stop_allowing_crafted_sdp(b));
  }
}

// With protocol decoding on (trace level 3), both daemons decode every SDP
// PDU into their logs, and the client the attribute list it reassembled
// from several responses.
TEST_F(SdpBtvirt, DaemonsDecodeSdpIntoTheirLogs) {
  Node* na = node();
  Node* nb = node();
  ASSERT_TRUE(na != nullptr && nb != nullptr);
  for (Node* n : {na, nb}) {
    fs::create_directories(n->path("/data/property"));
    std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_PROTOCOL")) << "3";
    std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "2";
  }
  Peer b = start(nb, bin_, "server", {{"SDP_PEER_EIR", "1101"}});
  ASSERT_NE(b.proc, nullptr) << nb->error();
  ASSERT_TRUE(b.wait_for("ready", 30s)) << b.text() << b.proc->log();
  Peer a = start(na, bin_, "client", {{"SDP_PEER_ADDR", b.after("addr ")}, {"SDP_PEER_STEPS", "ssa"}});
  ASSERT_NE(a.proc, nullptr) << na->error();
  ASSERT_TRUE(a.wait_for("steps done", 90s)) << a.text() << a.proc->log();
  EXPECT_EQ(a.after("ssa status ").substr(0, 11), "0 records 1") << a.text();
  const std::string la = a.proc->log(), lb = b.proc->log();
  EXPECT_NE(la.find("Sent SDP message.  PDU Id: SERVICE_SEARCH_ATTR_REQ"), std::string::npos) << la;
  EXPECT_NE(la.find("Rcvd SDP message.  PDU Id: SERVICE_SEARCH_ATTR_RSP"), std::string::npos) << la;
  EXPECT_NE(la.find("Full Attribute List:"), std::string::npos) << la;
  EXPECT_NE(lb.find("Rcvd SDP message.  PDU Id: SERVICE_SEARCH_ATTR_REQ"), std::string::npos) << lb;
  EXPECT_NE(lb.find("Sent SDP message.  PDU Id: SERVICE_SEARCH_ATTR_RSP"), std::string::npos) << lb;
  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(b, &cap_b));
}

// A peer asking for four SDP channels of B at once gets two, the others
// are refused with "no resources" (4); once it has closed its two, its own
// search of B runs to its end.
TEST_F(SdpBtvirt, OnePeerGetsTwoServerChannelsAndTheRestAreRefused) {
  Node* na = node();
  Node* nb = node();
  ASSERT_TRUE(na != nullptr && nb != nullptr);
  Peer b = start(nb, bin_, "server", {{"SDP_PEER_EIR", "1101"}});
  ASSERT_NE(b.proc, nullptr) << nb->error();
  ASSERT_TRUE(b.wait_for("ready", 30s)) << b.text() << b.proc->log();
  Peer a = start(na, bin_, "client", {{"SDP_PEER_ADDR", b.after("addr ")}, {"SDP_PEER_STEPS", "hold,release,ssa"}});
  ASSERT_NE(a.proc, nullptr) << na->error();
  ASSERT_TRUE(a.wait_for("steps done", 90s)) << a.text() << a.proc->log() << "\nB:\n" << b.proc->log();
  EXPECT_EQ(a.after("hold results "), "0 0 4 4") << a.text();
  EXPECT_EQ(a.after("releasing "), "2") << a.text();
  EXPECT_EQ(a.after("ssa status ").substr(0, 11), "0 records 1") << a.text();
  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(stop_and_capture(b, &cap_b));
}

}  // namespace
