// The phonebook access server between two daemons on the emulated air: B,
// the phone, serves its contacts database (a fixture made with sqlite3) with
// hvpctl as the application that allows or refuses each access; A, the test
// OBEX client, connects to the phonebook target and pulls whole phonebooks,
// call histories, one card by handle and listings, read back with
// python3-vobject and xmllint.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/pbap_db.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

struct Peer : hvp::test::ScriptedPeer {};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::string param(uint8_t tag, std::initializer_list<uint8_t> v) {
  char b[8];
  std::string s;
  std::snprintf(b, sizeof b, "%02x%02x", tag, static_cast<unsigned>(v.size()));
  s += b;
  for (uint8_t x : v) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

bool well_formed(const std::string& xml, const std::string& file) {
  std::ofstream(file, std::ios::binary) << xml;
  return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()) == 0;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

TEST(Pbap, AClientPullsPhonebooksCardsAndListingsFromTheContactsDatabase) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string obx = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || obx.empty()) << "hvpd, hvpctl or obx_peer not built";
  hvp::test::Sandbox sbx("pbap");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* b = sbx.add_node();
  ASSERT_NE(b, nullptr) << sbx.error();
  fs::create_directories(b->path("/data/data/com.quillmor.bt.app.system"));
  ASSERT_TRUE(hvp::test::make_pbap_db(b->path("/data/contacts.db")));
  std::ofstream(b->path("/data/data/com.quillmor.bt.app.system/0_21.vcf"), std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner;Me\r\nFN:Me Owner\r\nTEL:+15550000000\r\nEND:VCARD\r\n";
  hvp::test::CtlDaemon d;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(
      b, bin, ctl, "b", &d,
      {{"service.qlmr.bt.activation", "1"}, {"service.qlmr.bt.contacts_db", "/data/contacts.db"},
       {"service.qlmr.bt.TRC_BTAPP", "5"}},
      "btapp_bts_init: sub-system BTS registered"));
  const auto on = run_ctl(b, {ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(on.first, 0) << on.second;
  hvp::test::SpawnOptions o;
  o.name = "agent";
  Process* agent = b->spawn({ctl, "agent", "--yes"}, o);
  ASSERT_NE(agent, nullptr) << b->error();
  auto start_serve = [&](const char* name, const char* answer) {
    hvp::test::SpawnOptions so;
    so.name = name;
    Process* s = b->spawn({ctl, "pbap", "serve", answer}, so);
    EXPECT_NE(s, nullptr) << b->error();
    EXPECT_TRUE(s != nullptr && hvp::test::wait_log(s, "enabled", 30000ms)) << (s ? s->log() : "") << d.d->log();
    return s;
  };
  Process* serve = start_serve("serve", "--yes");
  ASSERT_NE(serve, nullptr);

  Node* a = sbx.add_node();
  ASSERT_NE(a, nullptr) << sbx.error();
  Peer p;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(a, obx, "obx_client", "OBX_PEER_OUT", "OBX_PEER_CMD",
                                                    {{"OBX_PEER_SECURE", "1"}}, "up", &p));
  const auto found = run_ctl(a, {ctl, "services", d.addr}, "services", 60000ms);
  ASSERT_EQ(found.first, 0) << found.second;
  const size_t rec = found.second.find(" 0x112F");
  ASSERT_NE(rec, std::string::npos) << found.second;
  const size_t ch = found.second.find(" channel ", rec);
  ASSERT_NE(ch, std::string::npos) << found.second;
  const std::string scn = found.second.substr(ch + 9, found.second.find('\n', ch) - ch - 9);
  std::string hex12;
  for (char c : d.addr)
    if (c != ':') hex12.push_back(c);
  const std::string out = a->path("/tmp-object");
  size_t gets = 0;
  auto get = [&](const std::string& args) -> std::string {
    std::remove(out.c_str());
    p.cmd("eget " + args + " out=" + out);
    ++gets;
    const bool came = wait_until([&] { return hvp::test::count_of(p.text(), "ecl get done") >= gets; }, 120s);
    EXPECT_TRUE(came) << args << "\n" << p.dump() << serve->log();
    return came ? p.last("ecl get done") : std::string();
  };
  ASSERT_NO_FATAL_FAILURE(p.cmd("econnect " + hex12 + " " + scn + " target=pbap"));
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl connected rsp=0x20") >= 1; }, 120s))
      << p.dump() << serve->log() << d.d->log();

  // The whole phonebook: the owner card, then every contact as its rows say.
  std::string r = get("name=telecom/pb.vcf type=x-bt/phonebook");
  EXPECT_NE(r.find("rsp=0x20"), std::string::npos) << r;
  const std::string pb = slurp(out);
  const auto cs = hvp::test::pbap_contacts();
  std::string want = "fn=Me Owner\nn=Owner|Me\ntel=+15550000000\n--\n";
  for (size_t k = 0; k < cs.size(); k++) {
    const auto& c = cs[k];
    want += "fn=" + c.given + " " + c.family + "\nn=" + c.family + "|" + c.given + "\ntel=" + c.number + "\n";
    if (k % 2 == 1) want += "tel=+4420" + std::to_string(k + 1) + "\n";
    want += "adr=" + c.street + "|" + c.city + "\n";
    if (k % 2 == 0) want += "org=Company " + std::to_string(k + 1) + "\n";
    if (k == 0) want += "photo=13 bytes\n";
    want += "--\n";
  }
  EXPECT_EQ(hvp::test::vobject_cards(pb), want);
  EXPECT_NE(serve->log().find("access pull-phonebook /telecom/pb.vcf from "), std::string::npos) << serve->log();

  // Call histories, newest first, with their times.
  struct History {
    const char* name;
    size_t cards;
    const char* kind;
  };
  for (const History& h : {History{"ich", 3, "RECEIVED"}, History{"och", 2, "DIALED"}, History{"mch", 3, "MISSED"}}) {
    r = get(std::string("name=telecom/") + h.name + ".vcf type=x-bt/phonebook");
    EXPECT_NE(r.find("rsp=0x20"), std::string::npos) << h.name << r;
    const std::string cards = hvp::test::vobject_cards(slurp(out));
    EXPECT_EQ(count(cards, "--\n"), h.cards) << h.name << cards;
    EXPECT_EQ(count(cards, std::string("call=:") + h.kind), 0u);
    EXPECT_EQ(count(cards, std::string("call=") + h.kind + ":"), h.cards) << cards;
  }
  EXPECT_NE(p.text().find("ecl app 090102"), std::string::npos) << "mch carries its new missed calls";

  // The sizes alone.
  r = get("name=telecom/pb.vcf type=x-bt/phonebook app=" + param(4, {0, 0}));
  EXPECT_NE(p.last("ecl app").find("08020015"), std::string::npos) << p.dump();
  EXPECT_TRUE(slurp(out).empty());

  // One card by handle, after the folder changes.
  size_t setpaths = 0;
  auto setpath = [&](const std::string& args) {
    p.cmd("esetpath " + args);
    ++setpaths;
    const bool came = wait_until([&] { return hvp::test::count_of(p.text(), "ecl setpath") >= setpaths; }, 120s);
    EXPECT_TRUE(came) << args << "\n" << p.dump();
    return came ? p.last("ecl setpath") : std::string();
  };
  EXPECT_EQ(setpath("name=telecom"), "ecl setpath rsp=0x20");
  EXPECT_EQ(setpath("name=pb"), "ecl setpath rsp=0x20");
  r = get("name=5.vcf type=x-bt/vcard");
  EXPECT_NE(r.find("rsp=0x20"), std::string::npos) << r;
  EXPECT_EQ(hvp::test::vobject_cards(slurp(out)).substr(0, 37), "fn=Edsger Dijkstra\nn=Dijkstra|Edsger\n");

  // Listings: the current folder's, ordered, searched, and its size alone.
  r = get("type=x-bt/vcard-listing app=" + param(1, {1}));
  std::string xml = slurp(out);
  EXPECT_TRUE(well_formed(xml, a->path("/l.xml"))) << xml;
  EXPECT_EQ(count(xml, "<card "), 21u) << "the current folder's listing" << xml;
  EXPECT_EQ(setpath("noname flags=0x03"), "ecl setpath rsp=0x20");
  EXPECT_EQ(setpath("noname flags=0x03"), "ecl setpath rsp=0x20");
  // Outside the tree, and backing up at the root.
  EXPECT_EQ(setpath("name=etc"), "ecl setpath rsp=0x40");
  EXPECT_EQ(setpath("noname flags=0x03"), "ecl setpath rsp=0x44");
  r = get("type=x-bt/vcard-listing name=telecom/pb app=" + param(1, {1}));
  xml = slurp(out);
  EXPECT_TRUE(well_formed(xml, a->path("/l.xml"))) << xml;
  EXPECT_NE(xml.find("<card handle = \"4.vcf\" name = \"&lt;O&#039;Neil&gt;;&amp;;&quot;Jerry&quot;;Tom\"/>"), std::string::npos) << xml;
  EXPECT_EQ(count(xml, "<card "), 21u) << xml;
  EXPECT_LT(xml.find("Backus;John"), xml.find("Turing;Alan")) << "alphabetical";
  r = get("type=x-bt/vcard-listing name=telecom/pb app=" + param(3, {0}) + param(2, {'T', 'u', 'r', 'i', 'n', 'g'}));
  xml = slurp(out);
  EXPECT_EQ(count(xml, "<card "), 1u) << xml;
  EXPECT_NE(xml.find("<card handle = \"2.vcf\" name = \"Turing;Alan\"/>"), std::string::npos) << xml;
  r = get("type=x-bt/vcard-listing name=telecom/pb app=" + param(4, {0, 0}));
  EXPECT_NE(p.last("ecl app").find("08020015"), std::string::npos) << p.dump();
  r = get("type=x-bt/vcard-listing name=telecom/mch app=" + param(4, {0, 0}));
  EXPECT_NE(p.last("ecl app").find("08020003"), std::string::npos) << p.dump();
  EXPECT_NE(p.last("ecl app").find("090102"), std::string::npos) << p.dump();

  // A refusing application: the pull is answered Unauthorized.
  serve->signal(SIGTERM);
  ASSERT_TRUE(serve->wait(60000ms).has_value());
  Process* refuse = start_serve("refuse", "--no");
  ASSERT_NE(refuse, nullptr);
  p.cmd("edisconnect");
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl closed") >= 1; }, 120s)) << p.dump();
  p.cmd("econnect " + hex12 + " " + scn + " target=pbap");
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl connected rsp=0x20") >= 2; }, 120s))
      << p.dump() << refuse->log();
  r = get("name=telecom/pb.vcf type=x-bt/phonebook");
  EXPECT_NE(r.find("rsp=0x41"), std::string::npos) << r;
  EXPECT_NE(refuse->log().find("access pull-phonebook /telecom/pb.vcf from "), std::string::npos) << refuse->log();
  refuse->signal(SIGTERM);
  agent->signal(SIGTERM);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d.d, b, &cap));
}

}  // namespace
