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

// It adds nothing to ScriptedPeer and only gives this file a short name for the type.
struct Peer : hvp::test::ScriptedPeer {};

// A file that cannot be opened reads as an empty string, the same as an empty file. Binary mode
// keeps the CRLF line ends of the cards.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// One application parameter as hex text: tag, length, then the value bytes. The length is taken
// from the list, so param(4, {0, 0}) gives "04020000" and param(1, {1}) gives "010101". The length
// field is two digits, so a value must stay within 255 bytes.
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

// The text goes through a file because xmllint is run on a path. That path is put between single
// quotes for the shell and so must not contain one itself. A missing xmllint also makes this
// false.
bool well_formed(const std::string& xml, const std::string& file) {
  std::ofstream(file, std::ios::binary) << xml;
  return std::system(("xmllint --noout '" + file + "' 2>/dev/null").c_str()) == 0;
}

// The search resumes one character after each hit, so overlapping matches would count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

// B, the phone, serving its fixture database behind `hvpctl pbap serve`
// (and an agent for the pairing); A, the test OBEX client, connected to the
// phonebook target.
struct Rig {
  std::string bin, ctl, obx;
  hvp::test::CtlDaemon d;
  Node* a = nullptr;
  Node* b = nullptr;
  Process* agent = nullptr;
  Process* serve = nullptr;
  Peer p;
  // scn is the server's channel number as text, hex12 is B's address without its colons, and out
  // is the path where the client stores the object of each GET.
  std::string scn, hex12, out;
  // Requests sent so far. The client's transcript only grows, so get() and setpath() wait until it
  // holds this many answers; waiting for just one would be met at once by an earlier answer.
  size_t gets = 0, setpaths = 0;
  // Returns once the log shows "enabled", so a client may connect straight after. When that line
  // does not come the test is marked failed but the process is still returned; null means that the
  // spawn itself failed.
  Process* start_serve(const char* name, const char* answer) {
    hvp::test::SpawnOptions so;
    so.name = name;
    Process* s = b->spawn({ctl, "pbap", "serve", answer}, so);
    EXPECT_NE(s, nullptr) << b->error();
    EXPECT_TRUE(s != nullptr && hvp::test::wait_log(s, "enabled", 30000ms)) << (s ? s->log() : "") << d.d->log();
    return s;
  }
  // One GET's answer line ("" when it did not come); the object is in `out`.
  std::string get(const std::string& args) {
    // Without this, a GET that delivers no object would leave the previous one in place, and the
    // caller would read that as its result.
    std::remove(out.c_str());
    p.cmd("eget " + args + " out=" + out);
    ++gets;
    const bool came = wait_until([&] { return hvp::test::count_of(p.text(), "ecl get done") >= gets; }, 120s);
    EXPECT_TRUE(came) << args << "\n" << p.dump() << (serve ? serve->log() : "");
    return came ? p.last("ecl get done") : std::string();
  }
  // Works like get(), with its own counter: the nth request is finished when the nth "ecl setpath"
  // line is there, and that last line is returned.
  std::string setpath(const std::string& args) {
    p.cmd("esetpath " + args);
    ++setpaths;
    const bool came = wait_until([&] { return hvp::test::count_of(p.text(), "ecl setpath") >= setpaths; }, 120s);
    EXPECT_TRUE(came) << args << "\n" << p.dump();
    return came ? p.last("ecl setpath") : std::string();
  }
  // nth counts successful connections since the client started, so a caller that reconnects passes
  // one more than before: start() passes 1 and the test with the refusing application passes 2.
  void connect(size_t nth) {
    ASSERT_NO_FATAL_FAILURE(p.cmd("econnect " + hex12 + " " + scn + " target=pbap"));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl connected rsp=0x20") >= nth; }, 120s))
        << p.dump() << (serve ? serve->log() : "") << d.d->log();
  }
};

// Use with ASSERT_NO_FATAL_FAILURE.
void start(hvp::test::Sandbox& sbx, Rig& r) {
  r.bin = hvpd_test::hvpd_binary();
  r.ctl = hvp::test::built_program("tools/hvpctl");
  r.obx = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(r.bin.empty() || r.ctl.empty() || r.obx.empty()) << "hvpd, hvpctl or obx_peer not built";
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  r.b = sbx.add_node();
  ASSERT_NE(r.b, nullptr) << sbx.error();
  Node* b = r.b;
  fs::create_directories(b->path("/data/data/com.quillmor.bt.app.system"));
  // path() gives the place of a node's file as this process sees it, while the daemon's property
  // below names the same file as /data/contacts.db.
  ASSERT_TRUE(hvp::test::make_pbap_db(b->path("/data/contacts.db")));
  // The owner's card. It is the first card of telecom/pb.vcf, and the totals of 21 in both tests
  // include it along with the fixture's contacts.
  std::ofstream(b->path("/data/data/com.quillmor.bt.app.system/0_21.vcf"), std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner;Me\r\nFN:Me Owner\r\nTEL:+15550000000\r\nEND:VCARD\r\n";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(
      b, r.bin, r.ctl, "b", &r.d,
      {{"service.qlmr.bt.activation", "1"}, {"service.qlmr.bt.contacts_db", "/data/contacts.db"},
       {"service.qlmr.bt.TRC_BTAPP", "5"}},
      "btapp_bts_init: sub-system BTS registered"));
  const auto on = run_ctl(b, {r.ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(on.first, 0) << on.second;
  hvp::test::SpawnOptions o;
  o.name = "agent";
  r.agent = b->spawn({r.ctl, "agent", "--yes"}, o);
  ASSERT_NE(r.agent, nullptr) << b->error();
  // Answering before A pairs.
  ASSERT_TRUE(hvp::test::wait_log(r.agent, "agent: answering", 60000ms)) << r.agent->log();
  // Up before A looks for the service, since the channel is read below from what B then offers.
  r.serve = r.start_serve("serve", "--yes");
  ASSERT_NE(r.serve, nullptr);
  r.a = sbx.add_node();
  ASSERT_NE(r.a, nullptr) << sbx.error();
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(r.a, r.obx, "obx_client", "OBX_PEER_OUT", "OBX_PEER_CMD",
                                                    {{"OBX_PEER_SECURE", "1"}}, "up", &r.p));
  const auto found = run_ctl(r.a, {r.ctl, "services", r.d.addr}, "services", 60000ms);
  ASSERT_EQ(found.first, 0) << found.second;
  // 0x112F is the service class of the phonebook server. The channel is searched for from this
  // point on, so the channel of a service listed earlier is not picked up.
  const size_t rec = found.second.find(" 0x112F");
  ASSERT_NE(rec, std::string::npos) << found.second;
  const size_t ch = found.second.find(" channel ", rec);
  ASSERT_NE(ch, std::string::npos) << found.second;
  // " channel " is 9 characters long, so the text from ch + 9 to the line end is the number alone:
  // " channel 19" gives "19".
  r.scn = found.second.substr(ch + 9, found.second.find('\n', ch) - ch - 9);
  // The client's econnect command gets the address as bare digits: "00:aa:01:00:00:42" becomes
  // "00aa01000042".
  for (char c : r.d.addr)
    if (c != ':') r.hex12.push_back(c);
  r.out = r.a->path("/o");
  ASSERT_NO_FATAL_FAILURE(r.connect(1));
}

// All steps share one OBEX session, and the server remembers its current folder. The SETPATH steps
// therefore depend on their order: two go down to telecom/pb, two come back to the root, and the
// later listings name their folder from there.
TEST(Pbap, AClientPullsPhonebooksCardsAndListingsFromTheContactsDatabase) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("pbap");
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(start(sbx, rig));
  Peer& p = rig.p;
  // A reference to the pointer, so that the later restart with "--no" also replaces the process
  // whose log rig.get() prints on failure.
  Process*& serve = rig.serve;
  const std::string& out = rig.out;
  Node* a = rig.a;
  auto get = [&](const std::string& args) { return rig.get(args); };
  auto setpath = [&](const std::string& args) { return rig.setpath(args); };

  // The whole phonebook: the owner card, then every contact as its rows say.
  std::string r = get("name=telecom/pb.vcf type=x-bt/phonebook");
  EXPECT_NE(r.find("rsp=0x20"), std::string::npos) << r;
  const std::string pb = slurp(out);
  const auto cs = hvp::test::pbap_contacts();
  std::string want = "fn=Me Owner\nn=Owner|Me\ntel=+15550000000\n--\n";
  // Builds the expected text from the fixture's rows. Contact k = 0 has one number, "org=Company
  // 1" and the photo; k = 1 has a second number, "tel=+44202", and no organisation. The order of
  // the lines must match what vobject_cards prints, as the whole text is compared at once.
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
    // "--" closes each card in the printed text, so counting it counts cards. Each of them must
    // also carry a call line that starts with the right kind, and none may have an empty field in
    // front of the kind.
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
  EXPECT_EQ(setpath("name=telecom"), "ecl setpath rsp=0x20");
  EXPECT_EQ(setpath("name=pb"), "ecl setpath rsp=0x20");
  // The name has no folder in it: it is looked up in telecom/pb, where the two SETPATHs above have
  // led.
  r = get("name=5.vcf type=x-bt/vcard");
  EXPECT_NE(r.find("rsp=0x20"), std::string::npos) << r;
  // 37 characters are exactly the first two lines, 19 and 18 with their line ends, so the rest of
  // the card is not compared.
  EXPECT_EQ(hvp::test::vobject_cards(slurp(out)).substr(0, 37), "fn=Edsger Dijkstra\nn=Dijkstra|Edsger\n");

  // Listings: the current folder's, ordered, searched, and its size alone.
  r = get("type=x-bt/vcard-listing app=" + param(1, {1}));
  std::string xml = slurp(out);
  EXPECT_TRUE(well_formed(xml, a->path("/l.xml"))) << xml;
  EXPECT_EQ(count(xml, "<card "), 21u) << "the current folder's listing" << xml;
  // Flag bit 0 means go up one level and bit 1 means do not create a folder. Two of these undo the
  // two steps down and end at the root.
  EXPECT_EQ(setpath("noname flags=0x03"), "ecl setpath rsp=0x20");
  EXPECT_EQ(setpath("noname flags=0x03"), "ecl setpath rsp=0x20");
  // Outside the tree, and backing up at the root.
  EXPECT_EQ(setpath("name=etc"), "ecl setpath rsp=0x40");
  EXPECT_EQ(setpath("noname flags=0x03"), "ecl setpath rsp=0x44");
  r = get("type=x-bt/vcard-listing name=telecom/pb app=" + param(1, {1}));
  xml = slurp(out);
  EXPECT_TRUE(well_formed(xml, a->path("/l.xml"))) << xml;
  // With the entities undone the name reads <O'Neil>;&;"Jerry";Tom, so one contact tests all five
  // characters that XML needs escaped.
  EXPECT_NE(xml.find("<card handle = \"4.vcf\" name = \"&lt;O&#039;Neil&gt;;&amp;;&quot;Jerry&quot;;Tom\"/>"), std::string::npos) << xml;
  EXPECT_EQ(count(xml, "<card "), 21u) << xml;
  EXPECT_LT(xml.find("Backus;John"), xml.find("Turing;Alan")) << "alphabetical";
  // Tag 3 with value 0 searches by name, and tag 2 carries the text, here "0206547572696e67" for
  // "Turing".
  r = get("type=x-bt/vcard-listing name=telecom/pb app=" + param(3, {0}) + param(2, {'T', 'u', 'r', 'i', 'n', 'g'}));
  xml = slurp(out);
  EXPECT_EQ(count(xml, "<card "), 1u) << xml;
  EXPECT_NE(xml.find("<card handle = \"2.vcf\" name = \"Turing;Alan\"/>"), std::string::npos) << xml;
  r = get("type=x-bt/vcard-listing name=telecom/pb app=" + param(4, {0, 0}));
  EXPECT_NE(p.last("ecl app").find("08020015"), std::string::npos) << p.dump();
  // A call history answers the size request with two parameters: 3 entries, as many as the cards
  // pulled above, and 2 new missed calls in tag 09.
  r = get("type=x-bt/vcard-listing name=telecom/mch app=" + param(4, {0, 0}));
  EXPECT_NE(p.last("ecl app").find("08020003"), std::string::npos) << p.dump();
  EXPECT_NE(p.last("ecl app").find("090102"), std::string::npos) << p.dump();

  // A refusing application: the pull is answered Unauthorized. The ending
  // serve's disable closes the connection and B then the link: A connects
  // again once it is down, not as B takes its multiplexer down.
  const auto downs = [&] { return hvp::test::count_of(rig.d.d->log(), "BTA_DM_LINK_DOWN_EVT"); };
  // Taken before serve is told to stop, because the link may go down at any moment after that and
  // the wait below needs a count from before it.
  const size_t down = downs();
  serve->signal(SIGTERM);
  ASSERT_TRUE(serve->wait(60000ms).has_value());
  serve = rig.start_serve("refuse", "--no");
  ASSERT_NE(serve, nullptr);
  p.cmd("edisconnect");
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl closed") >= 1; }, 120s)) << p.dump();
  ASSERT_TRUE(wait_until([&] { return downs() > down; }, 120s)) << p.dump() << rig.d.d->log();
  ASSERT_NO_FATAL_FAILURE(rig.connect(2));
  r = get("name=telecom/pb.vcf type=x-bt/phonebook");
  EXPECT_NE(r.find("rsp=0x41"), std::string::npos) << r;
  EXPECT_NE(serve->log().find("access pull-phonebook /telecom/pb.vcf from "), std::string::npos) << serve->log();
  serve->signal(SIGTERM);
  rig.agent->signal(SIGTERM);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(rig.d.d, rig.b, &cap));
}

// A client that lies and loops: every request gets its answer, the daemon
// serves on with its buffers coming back.
TEST(Pbap, AHostileClientIsAnsweredAndTheServerServesOn) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("pbap-hostile");
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(start(sbx, rig));
  // A search value of 2000 bytes, in triplets that claim 255 each.
  const std::string v2000 = rig.a->path("/v2000");
  {
    std::string b;
    // Each round adds 2 header bytes and 250 value bytes, 2016 in all. A claimed length of 255
    // reaches 5 bytes into the next triplet, and in the last round past the end of the data.
    for (int i = 0; i < 8; i++) b += std::string("\x02\xff", 2) + std::string(250, 'f');
    std::ofstream(v2000, std::ios::binary) << b;
  }
  const std::string v65 = rig.a->path("/v65"), long_name = rig.a->path("/n280"), long_dir = rig.a->path("/n300");
  // 0x41 is 65, so this length is true and it is the size of the value that gets refused.
  std::ofstream(v65, std::ios::binary) << std::string("\x02\x41", 2) << std::string(65, 'f');
  std::ofstream(long_name, std::ios::binary) << std::string(280, 'p');
  std::ofstream(long_dir, std::ios::binary) << std::string(300, 'x');
  struct Case {
    const char* what;
    std::string args;
    const char* rsp;
  };
  // 0x20 is success, 0x40 bad request and 0x44 not found. In the first case "04ff" claims 255
  // bytes where two follow. Four cases expect 0x20 and are part of the total of 204 checked below,
  // so adding or removing such a case changes that number.
  const std::vector<Case> gets = {
      {"a length past the header", "name=telecom/pb type=x-bt/vcard-listing app=04ff0000", "rsp=0x20"},
      {"a length of zero", "name=telecom/pb type=x-bt/vcard-listing app=0400", "rsp=0x20"},
      {"unknown tags", "name=telecom/pb type=x-bt/vcard-listing app=ee02abcd7f00" + param(4, {0, 2}), "rsp=0x20"},
      {"a search value of 2000 bytes", "name=telecom/pb type=x-bt/vcard-listing appfile=" + v2000, "rsp=0x40"},
      {"a search value of 65 bytes", "name=telecom/pb type=x-bt/vcard-listing appfile=" + v65, "rsp=0x40"},
      {"a filter of 3 bytes", "name=telecom/pb.vcf type=x-bt/phonebook app=0603ffffff" + param(4, {0, 1}),
       "rsp=0x20"},
      {"an offset past the end", "name=telecom/pb.vcf type=x-bt/phonebook app=" + param(5, {0xff, 0xff}), "rsp=0x44"},
      {"a card beyond the table", "name=telecom/pb/999.vcf type=x-bt/vcard", "rsp=0x44"},
      {"a card of no repository", "name=telecom/xyz/1.vcf type=x-bt/vcard", "rsp=0x44"},
      {"a listing of no repository", "name=nothing type=x-bt/vcard-listing", "rsp=0x44"},
      {"no type", "name=telecom/pb.vcf", "rsp=0x40"},
      {"a phonebook without a name", "type=x-bt/phonebook", "rsp=0x40"},
      {"a name too long", "name=@" + long_name + " type=x-bt/phonebook", "rsp=0x40"},
  };
  for (const Case& c : gets) EXPECT_NE(rig.get(c.args).find(c.rsp), std::string::npos) << c.what << "\n" << rig.p.dump();
  // The order matters, as the folder carries over. The refused requests leave the client at the
  // root, where going up gives 0x44. Then telecom is entered, and flags 0xff, which include the
  // bit for going up, succeed from there and return to the root.
  const std::vector<std::pair<std::string, std::string>> setpaths = {
      {"noname flags=0x01", "rsp=0x40"},
      {"name=../../etc", "rsp=0x40"},
      {"name=@" + long_dir, "rsp=0x40"},
      {"name=SIM1", "rsp=0x44"},
      {"noname flags=0x03", "rsp=0x44"},
      {"name=telecom flags=0x00", "rsp=0x20"},
      {"noname flags=0xff", "rsp=0x20"},
  };
  for (const auto& [args, rsp] : setpaths)
    EXPECT_NE(rig.setpath(args).find(rsp), std::string::npos) << args << "\n" << rig.p.dump();
  // GET loops: the buffers they take come back (the kernel's pools are
  // small, so a buffer kept per GET would starve the server long before).
  for (int i = 0; i < 100; i++) {
    // The two requests take different paths: the first is answered with a size and no object, the
    // second with a body of cards.
    rig.get("name=telecom/pb type=x-bt/vcard-listing app=" + param(4, {0, 0}));
    rig.get("name=telecom/ich.vcf type=x-bt/phonebook");
  }
  // 4 successes from the table above and 2 for each of the 100 rounds. It has to be counted before
  // the plain pull below, which adds another.
  EXPECT_EQ(hvp::test::count_of(rig.p.text(), "ecl get done rsp=0x20"), 204u) << rig.p.dump();
  // And a plain pull still works.
  EXPECT_NE(rig.get("name=telecom/pb.vcf type=x-bt/phonebook").find("rsp=0x20"), std::string::npos);
  EXPECT_EQ(hvp::test::count_of(hvpd_test::read_file(rig.out), "BEGIN:VCARD"), 21u);
  rig.serve->signal(SIGTERM);
  rig.agent->signal(SIGTERM);
  // The capture holds the client's malformed parameters on purpose: only the
  // daemon's clean end is checked here.
  ASSERT_TRUE(rig.d.d->signal(SIGTERM));
  // The wait gives a value only if the daemon has exited within the minute.
  EXPECT_TRUE(rig.d.d->wait(60000ms).has_value()) << rig.d.d->log();
}

}  // namespace
