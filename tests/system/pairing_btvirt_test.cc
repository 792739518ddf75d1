// Two daemons bond on the emulated air, by legacy PIN, by simple pairing
// just-works and by numeric comparison: the application's callbacks get the
// PIN request or the confirmation and answer it, both sides are given keys
// of the same type, and after the link has dropped and both sides have
// restored the device from the key they kept, an authenticated, encrypted
// channel opens with that key (Link Key Request Reply, no new pairing). A
// service that asks for MITM protection takes a just-works key when neither
// side can do better (both without input and output). Every trace
// runs at its highest level, and neither the PIN nor a link key shows in a
// log, in tshark's decode of a capture or in our own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "decoders/hci_disp.h"
#include "tests/decoders/btsnoop_read.h"
#include "tests/decoders/hci_log_capture.h"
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

constexpr const char* kPin = "80547163";  // digits found nowhere else in a run

std::string peer_binary() {
  const std::string hvpd = hvpd_test::hvpd_binary();
  if (hvpd.empty()) return {};
  const fs::path cand = fs::path(hvpd).parent_path().parent_path().parent_path() / "tests" / "support" / "bond_peer";
  return fs::exists(cand) ? cand.string() : std::string();
}

// Every layer's trace at debug, every HCI packet decoded (data included).
void trace_properties(Node* node) {
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_PROTOCOL")) << "2";
  for (const char* t : {"TRC_BTM", "TRC_BTAPP", "TRC_L2CAP", "TRC_HCI", "TRC_SDP", "TRC_RFCOMM"}) {
    std::ofstream(node->path(std::string("/data/property/service.qlmr.bt.") + t)) << "5";
  }
}

Process* start(Node* node, const std::string& bin, const std::string& mode, const Env& env) {
  trace_properties(node);
  hvp::test::SpawnOptions o;
  o.name = "bond_peer_" + mode;
  o.env = {{"BOND_PEER_MODE", mode},
           {"BOND_PEER_OUT", node->path("/bond_out.txt")},
           {"BOND_PEER_SECRETS", node->path("/secrets.txt")}};
  o.env.insert(o.env.end(), env.begin(), env.end());
  return hvp::test::start_node(node, bin, o);
}

// The first value after `key` in the notes ("" when absent).
std::string value_after(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return {};
  const size_t from = at + key.size();
  return text.substr(from, text.find_first_of(" \n", from) - from);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// The forms a 16-byte secret (32 hex digits, as the helper wrote it) could
// take in a log or a decode: either byte order, hex with or without
// separators, either case.
std::vector<std::string> secret_forms(const std::string& hex) {
  std::vector<std::string> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(hex.substr(i, 2));
  std::vector<std::string> out;
  for (int rev = 0; rev < 2; ++rev) {
    std::vector<std::string> b = bytes;
    if (rev) std::reverse(b.begin(), b.end());
    // Eight bytes in a row are enough to show a leak; a decode may break the
    // rest over lines.
    for (const char* sep : {"", " ", ":", "-"}) {
      for (size_t from : {size_t{0}, size_t{8}}) {
        std::string s;
        for (size_t i = from; i < from + 8; ++i) s += (i > from ? sep : "") + b[i];
        out.push_back(s);
        std::string up = s;
        for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(up);
      }
    }
  }
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The column header of a hex dump, which an ordered key would match.
std::string without_dump_headers(const std::string& text) {
  static const std::string kHeader = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
  std::string out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    const size_t at = l.find(kHeader);
    if (at != std::string::npos && l.find_first_not_of(' ', at + kHeader.size()) == std::string::npos) continue;
    out += l + "\n";
  }
  return out;
}

// `text` holds none of the secrets: the PIN as text or as its ASCII bytes in
// hex, nor any form of a key.
void expect_no_secret(const std::string& what, const std::string& all, const std::vector<std::string>& keys) {
  const std::string text = without_dump_headers(all);
  EXPECT_EQ(text.find(kPin), std::string::npos) << "PIN in " << what;
  std::string pin_hex, pin_hex_sp;
  for (const char* c = kPin; *c != 0; ++c) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", *c);
    pin_hex += b;
    pin_hex_sp += (pin_hex_sp.empty() ? "" : " ") + std::string(b);
  }
  const std::string low = lower(text);
  EXPECT_EQ(low.find(pin_hex), std::string::npos) << "PIN bytes in " << what;
  EXPECT_EQ(low.find(pin_hex_sp), std::string::npos) << "PIN bytes in " << what;
  for (const std::string& k : keys) {
    for (const std::string& f : secret_forms(k)) {
      const size_t at = text.find(f);
      EXPECT_EQ(at, std::string::npos) << "key " << f << " in " << what << ":\n"
                                       << (at == std::string::npos ? "" : text.substr(at < 600 ? 0 : at - 600, 800));
    }
  }
}

// Our decoders' text of every packet of a capture.
std::string our_decode(const std::string& cap) {
  std::vector<hvp::test::SnoopRecord> recs;
  EXPECT_TRUE(hvp::test::read_btsnoop(cap, &recs));
  std::string out;
  hvp::test::LogCapture lc;
  for (const auto& r : recs) {
    hvp::test::HciBuf b(r.pkt);
    switch (r.type) {
      case 1: RPC_DispHciCmd(b.hdr()); break;
      case 2: RPC_DispHciAclData(b.hdr(), r.received); break;
      case 4: RPC_DispHciEvt(b.hdr()); break;
      default: break;
    }
    for (const std::string& l : lc.take()) out += l + "\n";
  }
  return out;
}

// Frame numbers of the packets that match a display filter.
std::vector<long> frames(const std::string& cap, const std::string& filter) {
  std::string err;
  std::vector<long> out;
  for (const auto& row : hvp::test::capture_fields(cap, {"frame.number"}, filter, &err)) {
    if (!row.empty() && !row.front().empty()) out.push_back(std::stol(row.front()));
  }
  EXPECT_TRUE(err.empty()) << err;
  return out;
}

struct Case {
  const char* name;
  const char* pair;      // BOND_PEER_PAIR
  const char* sec;       // the listener's BOND_PEER_SEC
  const char* prompt;    // what both applications are asked
  // Bond on a link that is already up. The emulated controller tells no
  // host features with a remote name, so a bonding that starts unconnected
  // takes the peer for legacy and pairs by PIN; once the link is up its
  // features are read.
  bool link_first;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PairingBtvirt : public ::testing::TestWithParam<Case> {};

TEST_P(PairingBtvirt, BondThenReconnectWithTheKeptKey) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const Case& c = GetParam();
  const std::string bin = peer_binary();
  ASSERT_FALSE(bin.empty()) << "bond_peer not built";
  Sandbox sbx(std::string("pairing-") + c.name);
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* a = sbx.add_node();
  Node* b = sbx.add_node();
  ASSERT_TRUE(a != nullptr && b != nullptr) << sbx.error();
  const std::string out_a = a->path("/bond_out.txt"), out_b = b->path("/bond_out.txt");
  // The bonding side gives BTM_SecBond a PIN in every case, as callers do
  // for a peer that may turn out legacy.
  Env env = {{"BOND_PEER_PAIR", c.pair}, {"BOND_PEER_SEC", c.sec}, {"BOND_PEER_PIN", kPin}};
  if (c.link_first) env.push_back({"BOND_PEER_FIRST", "sdp"});

  Process* listener = start(a, bin, "listen", env);
  ASSERT_NE(listener, nullptr) << a->error();
  ASSERT_TRUE(wait_until([&] { return read_file(out_a).find("addr ") != std::string::npos; }, 30s)) << listener->log();
  env.push_back({"BOND_PEER_ADDR", value_after(read_file(out_a), "addr ")});
  Process* bonder = start(b, bin, "bond", env);
  ASSERT_NE(bonder, nullptr) << b->error();
  ASSERT_TRUE(wait_until([&] { return read_file(out_b).find("\nend") != std::string::npos; }, 120s))
      << "bonder:\n" << read_file(out_b) << "\nlistener:\n" << read_file(out_a);
  ASSERT_TRUE(wait_until([&] { return read_file(out_a).find("restored") != std::string::npos; }, 20s)) << read_file(out_a);
  for (Process* p : {listener, bonder}) {
    ASSERT_TRUE(p->signal(SIGTERM));
    ASSERT_TRUE(p->wait(60000ms).has_value()) << p->log();
  }
  const std::string ra = read_file(out_a), rb = read_file(out_b);
  SCOPED_TRACE("bonder:\n" + rb + "\nlistener:\n" + ra);

  // The bonding: started, asked and answered on both sides, keys of one type.
  EXPECT_NE(rb.find("bond 1"), std::string::npos);
  EXPECT_NE(rb.find("auth_cmpl 0"), std::string::npos);
  EXPECT_NE(ra.find(c.prompt), std::string::npos) << c.prompt;
  if (std::string(c.pair) == "pin") {
    EXPECT_EQ(rb.find("pin_req"), std::string::npos) << "the PIN given to the bonding answers the request";
  } else {
    EXPECT_NE(rb.find(c.prompt), std::string::npos) << c.prompt;
    EXPECT_EQ(ra.find("pin_req"), std::string::npos) << "no PIN with simple pairing";
  }
  for (const std::string* r : {&ra, &rb}) {
    if (std::string(c.pair) != "pin") {
      EXPECT_NE(r->find("cfm_answered"), std::string::npos);
    }
    EXPECT_EQ(hvp::test::count_of(*r, "key type "), 1u) << "one pairing only";
    // The key reached the application while the bonding's link was up (the
    // listener does not know the peer's name: the key waits for it), and
    // both links dropped.
    EXPECT_EQ(hvp::test::count_of(*r, "link down"), 2u);
    EXPECT_LT(r->find("key type "), r->find("link down"));
  }
  const std::string type_a = value_after(ra, "key type "), type_b = value_after(rb, "key type ");
  ASSERT_FALSE(type_a.empty());
  EXPECT_EQ(type_a, type_b) << "both sides store keys of the same type";
  EXPECT_NE(rb.find("restored 1 type " + type_b), std::string::npos);

  // The reconnection with the kept key.
  EXPECT_NE(rb.find("conn_cfm 0"), std::string::npos);
  const std::string fa = value_after(ra, "open flags="), fb = value_after(rb, "open flags=");
  ASSERT_FALSE(fa.empty() || fb.empty());
  for (const std::string& f : {fa, fb}) {
    const unsigned long v = std::stoul(f, nullptr, 16);
    EXPECT_EQ(v & 0x06, 0x06u) << "authenticated and encrypted: " << f;
  }
  EXPECT_NE(rb.find("disc_cfm 0"), std::string::npos);

  // The captures: one Link Key Notification each, and after it (the
  // reconnection) the controller asked for the key and got it.
  std::vector<std::string> keys;
  for (Node* n : {a, b}) {
    for (const std::string& k : lines_of(n->path("/secrets.txt"))) keys.push_back(k);
  }
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], keys[1]) << "the same key on both sides";
  long replies_after = 0;
  for (Node* n : {a, b}) {
    const std::string cap = hvp::test::capture_in(n->path("/mnt/sdcard"));
    ASSERT_FALSE(cap.empty()) << "no capture";
    EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
    const std::vector<long> notif = frames(cap, "bthci_evt.code == 0x18");
    ASSERT_EQ(notif.size(), 1u) << n->name();
    // The emulated controller asks only the side that authenticates (the
    // listener's incoming check in legacy mode, else the bonding side); each
    // request after the pairing is answered with the key.
    const std::vector<long> req = frames(cap, "bthci_evt.code == 0x17");
    const std::vector<long> reply = frames(cap, "bthci_cmd.opcode == 0x040b");
    const std::vector<long> neg = frames(cap, "bthci_cmd.opcode == 0x040c");
    const auto later = [&](const std::vector<long>& v) {
      return std::count_if(v.begin(), v.end(), [&](long f) { return f > notif.front(); });
    };
    replies_after += later(reply);
    EXPECT_EQ(later(req), later(reply)) << n->name();
    EXPECT_EQ(later(neg), 0) << n->name();

    // No secret in tshark's decode of the whole capture, nor in ours.
    const hvp::test::HostRun v = hvp::test::run_host({"tshark", "-r", cap, "-V", "-x"}, 60000ms);
    ASSERT_EQ(v.status, 0) << v.err;
    expect_no_secret(n->name() + " tshark", v.out, keys);
    expect_no_secret(n->name() + " decode", our_decode(cap), keys);
  }
  EXPECT_GE(replies_after, 1) << "the reconnection used the stored key";
  for (Process* p : {listener, bonder}) {
    const std::string log = p->log();
    EXPECT_NE(log.find("btm_sec_change_pairing_state"), std::string::npos) << "the debug traces ran";
    for (const char* bad : {"AddressSanitizer", "runtime error:"}) EXPECT_EQ(log.find(bad), std::string::npos) << bad;
    expect_no_secret(p->name() + " log", log, keys);
  }
}

const Case kCases[] = {
    {"legacy_pin", "pin", "enc", "pin_req", false},
    {"just_works", "jw", "enc", "cfm_req just_works=1", true},
    {"numeric_comparison", "nc", "mitm", "cfm_req just_works=0", true},
    {"mitm_takes_just_works_key_when_nothing_better", "jw", "mitm", "cfm_req just_works=1", true},
};
INSTANTIATE_TEST_SUITE_P(Pairing, PairingBtvirt, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
