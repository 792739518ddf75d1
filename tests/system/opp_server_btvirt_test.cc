// The object push server between two daemons on the emulated air, with
// hvpctl as the application behind it: a peer finds the Object Push record,
// connects over OBEX and pushes an object in many packets; the application
// is asked, allows it on the proposed path in its exchange folder, and the
// file holds every byte. A refused push leaves no file; a pull without the
// owner card's type is forbidden; names that would leave the folder are
// refused before anyone is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/contacts_db.h"
#include "tests/support/obex_raw.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

struct Peer : hvp::test::ScriptedPeer {
  bool wait(const std::string& s, std::chrono::milliseconds limit = 60s) const { return wait_for(s, limit); }
};

// A, the phone: its daemon with the profiles on and connectable; B, the test
// OBEX client that pairs as a phone does, has found A's Object Push channel.
struct Rig {
  std::string bin, ctl, obx;
  Node* a = nullptr;
  Node* b = nullptr;
  CtlDaemon d;
  Peer p;
  std::string hex12, scn, psm;  // psm: the record's GOEP L2CAP PSM
};

// Use with ASSERT_NO_FATAL_FAILURE; `prep` readies A's folders before its daemon starts.
void start_phone(hvp::test::Sandbox& sbx, Rig* r, const std::vector<std::pair<std::string, std::string>>& props,
                 const std::function<void(Node*)>& prep) {
  r->bin = hvpd_test::hvpd_binary();
  r->ctl = hvp::test::built_program("tools/hvpctl");
  r->obx = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(r->bin.empty() || r->ctl.empty() || r->obx.empty()) << "hvpd, hvpctl or obx_peer not built";
  r->a = sbx.add_node();
  ASSERT_NE(r->a, nullptr) << sbx.error();
  prep(r->a);
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(r->a, r->bin, r->ctl, "a", &r->d, props, "OPS Supported Formats"));
  // Connectable for the peer (the server's application then holds the tunnel).
  const auto on = run_ctl(r->a, {r->ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(on.first, 0) << on.second;
}

// The server's application on A: `opp serve` with the arguments, answering pairing.
Process* start_serve(Rig& r, const char* name, std::vector<std::string> args) {
  hvp::test::SpawnOptions o;
  o.name = name;
  std::vector<std::string> argv = {r.ctl, "opp", "serve", "--pin", "0000"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process* s = r.a->spawn(argv, o);
  EXPECT_NE(s, nullptr) << r.a->error();
  EXPECT_TRUE(s != nullptr && hvp::test::wait_log(s, "opp serving", 20000ms)) << (s ? s->log() : "");
  return s;
}

void start_client(hvp::test::Sandbox& sbx, Rig* r) {
  r->b = sbx.add_node();
  ASSERT_NE(r->b, nullptr) << sbx.error();
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(r->b, r->obx, "obx_client", "OBX_PEER_OUT", "OBX_PEER_CMD",
                                                    {{"OBX_PEER_SECURE", "1"}}, "up", &r->p));
  const auto found = run_ctl(r->b, {r->ctl, "services", r->d.addr}, "services", 60000ms);
  ASSERT_EQ(found.first, 0) << found.second;
  const std::string mark = "0x1105 \"Object Push\" channel ";
  const size_t at = found.second.find(mark);
  ASSERT_NE(at, std::string::npos) << found.second;
  const size_t from = at + mark.size();
  r->scn = std::to_string(std::stoi(found.second.substr(from)));
  const size_t goep = found.second.find(" goep-psm ", from);
  if (goep != std::string::npos && goep < found.second.find('\n', from)) {
    r->psm = found.second.substr(goep + 10, found.second.find_first_of(" \n", goep + 10) - goep - 10);
  }
  r->hex12.clear();
  for (char c : r->d.addr) {
    if (c != ':') r->hex12.push_back(c);
  }
}

// A running `opp serve --folder /data/opp --yes` (`owner` its own card when
// not empty), B ready. Use with ASSERT_NO_FATAL_FAILURE.
void start_folder_pair(hvp::test::Sandbox& sbx, Rig* r, const std::string& owner, Process** serve) {
  ASSERT_NO_FATAL_FAILURE(start_phone(sbx, r, {{"service.qlmr.bt.activation", "1"}}, [&](Node* n) {
    fs::create_directories(n->path("/data/opp"));
    if (!owner.empty()) std::ofstream(n->path("/data/opp/op_default.vcf"), std::ios::binary) << owner;
  }));
  *serve = start_serve(*r, "serve", {"--folder", "/data/opp", "--yes"});
  ASSERT_NE(*serve, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_client(sbx, r));
}

TEST(OppServer, APeerPushesIntoTheExchangeFolderOnceTheApplicationAllows) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("opp-server");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  // The owner card a pull gets: the default name in the exchange folder.
  const std::string owner = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner;Phone\r\nTEL:555\r\nEND:VCARD\r\n";
  std::string db;
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(start_phone(
      sbx, &rig, {{"service.qlmr.bt.activation", "1"}, {"service.qlmr.bt.contacts_db", "/data/contacts.db"}},
      [&](Node* n) {
        fs::create_directories(n->path("/data/opp"));
        db = n->path("/data/contacts.db");
        EXPECT_TRUE(hvp::test::make_contacts_db(db));
        std::ofstream(n->path("/data/opp/op_default.vcf"), std::ios::binary) << owner;
      }));
  Node* a = rig.a;
  auto start_serving = [&](const char* name, bool refuse) {
    std::vector<std::string> args = {"--folder", "/data/opp", "--store", refuse ? "--no" : "--yes"};
    if (refuse) args.push_back("--yes");  // the pairing is answered all the same
    return start_serve(rig, name, args);
  };
  Process* serve = start_serving("serve", false);
  ASSERT_NE(serve, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_client(sbx, &rig));
  Node* b = rig.b;
  Peer& p = rig.p;
  const std::string& hex12 = rig.hex12;
  const std::string& scn = rig.scn;
  auto connect = [&](size_t nth) {
    ASSERT_NO_FATAL_FAILURE(p.cmd("econnect " + hex12 + " " + scn));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl connected rsp=0x20") >= nth; }, 60s))
        << p.dump() << serve->log();
  };
  // The answer line of the nth PUT ("" when it did not come).
  auto put = [&](const std::string& args, size_t nth) -> std::string {
    p.cmd("eput " + args);
    const bool came = wait_until([&] { return hvp::test::count_of(p.text(), "ecl put done") >= nth; }, 60s);
    EXPECT_TRUE(came) << p.dump();
    return came ? p.last("ecl put done") : std::string();
  };
  ASSERT_NO_FATAL_FAILURE(connect(1));

  // An object in many packets: asked for, allowed on the proposed path, whole.
  std::string last;
  last = put("100000", 1);
  EXPECT_NE(last.find("rsp=0x20 n=100000"), std::string::npos) << p.dump();
  ASSERT_TRUE(hvp::test::wait_log(serve, "opp received /data/opp/obj.bin format 255", 20000ms)) << serve->log();
  EXPECT_NE(serve->log().find("opp access push obj.bin from 00:AA:01:01:00:42 path /data/opp/obj.bin"),
            std::string::npos) << serve->log();
  const std::string got = read_file(a->path("/data/opp/obj.bin"));
  ASSERT_EQ(got.size(), 100000u);
  bool same = true;
  for (size_t i = 0; i < got.size() && same; ++i) {
    same = static_cast<uint8_t>(got[i]) == hvp::test::stream_byte(static_cast<uint32_t>(i), 1);
  }
  EXPECT_TRUE(same) << "the received object differs from what was pushed";

  // Names that would leave the folder are refused before anyone is asked.
  size_t n = 1;
  for (const char* bad : {"../evil.bin", "a/b.bin", "..", "a/../../x", "/etc/x", "back\\slash.bin"}) {
    SCOPED_TRACE(bad);
    last = put(std::string("10 name=") + bad, ++n);
    EXPECT_NE(last.find("rsp=0x40"), std::string::npos) << p.dump();
  }
  EXPECT_FALSE(fs::exists(a->path("/data/evil.bin")));
  EXPECT_EQ(hvp::test::count_of(serve->log(), "opp access push"), 1u) << serve->log();

  // A pushed business card reaches the contacts through the application.
  const std::string card_file = b->path("/data/card.vcf");
  std::ofstream(card_file, std::ios::binary)
      << "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nTEL;CELL:+1 555 0100\r\nEND:VCARD\r\n";
  last = put("0 name=card.vcf file=" + card_file, 8);
  EXPECT_NE(last.find("rsp=0x20"), std::string::npos) << p.dump();
  ASSERT_TRUE(hvp::test::wait_log(serve, "opp stored /data/opp/card.vcf status 3 name \"Jane Doe\"", 20000ms))
      << serve->log();
  EXPECT_EQ(hvp::test::sqlite_run(db, "SELECT p.name, f.number FROM view_v1_people p JOIN view_v1_phones f"
                                      " ON f.person = p._id;"),
            "Jane Doe|+1 555 0100");

  // An object aborted part way leaves no partial file.
  ASSERT_NO_FATAL_FAILURE(p.cmd("eput 60000 name=aborted.bin abort=20000"));
  ASSERT_TRUE(p.wait("ecl abort rsp=0x20")) << p.dump() << serve->log();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(a->path("/data/opp/aborted.bin")); }, 20s));
  EXPECT_EQ(serve->log().find("opp received /data/opp/aborted.bin"), std::string::npos) << serve->log();

  // The owner card comes to a pull of its type; a GET of anything else is forbidden.
  ASSERT_NO_FATAL_FAILURE(p.cmd("eget type=text/x-vcard"));
  ASSERT_TRUE(p.wait("ecl get done")) << p.dump() << serve->log();
  EXPECT_NE(p.last("ecl get done").find("rsp=0x20 n=" + std::to_string(owner.size())), std::string::npos)
      << p.dump() << serve->log();
  ASSERT_NO_FATAL_FAILURE(p.cmd("eget"));
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl get done") >= 2; }, 60s)) << p.dump();
  EXPECT_NE(p.last("ecl get done").find("rsp=0x43"), std::string::npos) << p.dump();
  // Two hundred pushes in a row: each arrives, the server serves on.
  size_t puts = 8;
  for (int i = 0; i < 200; ++i) {
    last = put("1000 name=n" + std::to_string(i) + ".bin", ++puts);
    ASSERT_NE(last.find("rsp=0x20 n=1000"), std::string::npos) << i << " " << p.dump();
  }
  for (int i = 0; i < 200; i += 37) EXPECT_EQ(fs::file_size(a->path("/data/opp/n" + std::to_string(i) + ".bin")), 1000u);
  ASSERT_NO_FATAL_FAILURE(p.cmd("edisconnect"));
  ASSERT_TRUE(hvp::test::wait_log(serve, "opp close", 30000ms)) << serve->log();
  serve->signal(SIGTERM);
  serve->wait(5000ms);

  // An application that refuses: the peer hears it and no file is left.
  Process* refuser = start_serving("serve-refuse", true);
  ASSERT_NE(refuser, nullptr);
  ASSERT_NO_FATAL_FAILURE(connect(2));
  last = put("5000 name=refused.bin", ++puts);
  EXPECT_NE(last.find("rsp=0x41"), std::string::npos) << p.dump() << refuser->log();
  EXPECT_FALSE(fs::exists(a->path("/data/opp/refused.bin")));
  // Refused once, a second push of the same connection is refused without asking.
  last = put("5000 name=again.bin", ++puts);
  EXPECT_NE(last.find("rsp=0x41"), std::string::npos) << p.dump();
  EXPECT_EQ(hvp::test::count_of(refuser->log(), "opp access push"), 1u) << refuser->log();
  refuser->signal(SIGTERM);
  refuser->wait(5000ms);
}

// A daemon killed in the middle of a push leaves nothing under the object's
// name, and once restarted nothing half written either.
// The record's GOEP PSM takes a raw OBEX peer over L2CAP in single response
// mode: a push in many packets arrives whole, and tshark reads the capture.
TEST(OppServer, ARawPeerPushesOverL2capInSingleResponseMode) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("opp-srm");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig rig;
  Process* serve = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_folder_pair(sbx, &rig, "", &serve));
  ASSERT_FALSE(rig.psm.empty()) << "no GOEP PSM in the record";
  Peer& p = rig.p;
  ASSERT_NO_FATAL_FAILURE(p.cmd("econnect " + rig.hex12 + " l2c=" + rig.psm + " srm"));
  ASSERT_TRUE(p.wait("ecl connected rsp=0x20")) << p.dump() << serve->log();
  ASSERT_NO_FATAL_FAILURE(p.cmd("eput 300000 name=srm.bin"));
  ASSERT_TRUE(p.wait("ecl put done", 120s)) << p.dump() << serve->log();
  EXPECT_NE(p.last("ecl put done").find("rsp=0x20 n=300000"), std::string::npos) << p.dump();
  ASSERT_TRUE(hvp::test::wait_log(serve, "opp received /data/opp/srm.bin", 20000ms)) << serve->log();
  const std::string got = read_file(rig.a->path("/data/opp/srm.bin"));
  ASSERT_EQ(got.size(), 300000u);
  bool same = true;
  for (size_t i = 0; i < got.size() && same; ++i) {
    same = static_cast<uint8_t>(got[i]) == hvp::test::stream_byte(static_cast<uint32_t>(i), 1);
  }
  EXPECT_TRUE(same) << "the received object differs from what was pushed";
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(rig.d.d, rig.a, &cap));
}

// A hostile peer in raw OBEX on the server's channel: names that leave the
// folder or hold a NUL, a body longer than its Length, ABORT with nothing
// running, mid-push and mid-pull: each answered, nothing written outside
// the folder or left half, and a good push lands afterwards.
TEST(OppServer, AHostileRawPeerIsAnsweredAndLeavesNothingBehind) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  using namespace hvp::test::obex_raw;
  hvp::test::Sandbox sbx("opp-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig rig;
  const std::string owner = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner;Phone\r\nEND:VCARD\r\n";
  Process* serve = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_folder_pair(sbx, &rig, owner, &serve));
  Peer& p = rig.p;
  ASSERT_NO_FATAL_FAILURE(p.cmd("rawrfc " + rig.hex12 + " " + rig.scn));
  ASSERT_TRUE(p.wait("raw open")) << p.dump();
  // The first answer line after a request (a command line holds 2,048 characters).
  auto ask = [&](const std::string& bytes) {
    EXPECT_LE(bytes.size(), 1000u);
    const size_t before = p.lines("raw rx ").size();
    p.cmd("raw " + hex(bytes));
    std::string got;
    wait_until([&] {
      const auto l = p.lines("raw rx ");
      if (l.size() <= before) return false;
      got = l[before];
      return true;
    }, 60s);
    return got.size() >= 9 ? got.substr(7, 2) : std::string("none");
  };
  ASSERT_EQ(ask(request(0x80, std::string("\x10\x00", 2) + u16(0x1000))), "a0") << p.dump();
  const std::string evil = "EVIL";
  struct Case {
    const char* what;
    std::string bytes;
    const char* answers;
  };
  const Case cases[] = {
      {"abort with nothing running", request(0xFF, ""), "a0 c0 c3 d3"},
      {"../../x", request(0x82, name_hdr("../../x") + body_hdr(evil, true)), "c0"},
      {"a/../../x", request(0x82, name_hdr("a/../../x") + body_hdr(evil, true)), "c0"},
      {"/etc/x", request(0x82, name_hdr("/etc/x") + body_hdr(evil, true)), "c0"},
      {"an inner NUL", request(0x82, name_hdr(std::string("x\0y.bin", 7)) + body_hdr(evil, true)), "c0"},
      {"a body longer than its Length",
       request(0x82, name_hdr("lie.bin") + length_hdr(4) + body_hdr(std::string(30, 'L'), true)), "c0"},
      // Longer than a name may be: refused, never stored under a cut name.
      {"300 characters", request(0x82, name_hdr(std::string(296, 'n') + ".bin") + body_hdr(evil, true)), "c0"},
      // As long as the folder allows: stored under it whole.
      {"255 characters", request(0x82, name_hdr(std::string(251, 'm') + ".bin") + body_hdr(evil, true)), "a0"},
  };
  for (const Case& c : cases) {
    const std::string got = ask(c.bytes);
    EXPECT_NE(std::string(c.answers).find(got), std::string::npos) << c.what << ": " << got << "\n" << p.dump();
  }
  // ABORT mid-push: answered, no part and no object left.
  EXPECT_EQ(ask(request(0x02, name_hdr("half.bin") + length_hdr(100000) + body_hdr(std::string(30, 'H'), false))),
            "90") << p.dump();
  EXPECT_EQ(ask(request(0xFF, "")), "a0") << p.dump();
  // ABORT mid-pull of the owner card: answered.
  const std::string vcard_type = std::string("\x42", 1) + u16(3 + 13) + std::string("text/x-vcard\0", 13);
  const std::string pulled = ask(request(0x03, vcard_type));
  EXPECT_TRUE(pulled == "90" || pulled == "a0") << pulled << p.dump();
  if (pulled == "90") {
    EXPECT_EQ(ask(request(0xFF, "")), "a0") << p.dump();
  }
  // The server serves on.
  EXPECT_EQ(ask(request(0x82, name_hdr("good.bin") + length_hdr(4) + body_hdr("GOOD", true))), "a0") << p.dump();
  EXPECT_TRUE(wait_until([&] { return read_file(rig.a->path("/data/opp/good.bin")) == "GOOD"; }, 30s));
  EXPECT_EQ(read_file(rig.a->path("/data/opp/" + std::string(251, 'm') + ".bin")), evil);
  for (const auto& e : fs::recursive_directory_iterator(rig.a->path("/data"))) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n != "x" && n != "lie.bin" && n != "half.bin" && n.find(".hvpd-part") == std::string::npos &&
                n.find('y') != 1 && n.find("nnnn") == std::string::npos)
        << e.path();
  }
  EXPECT_EQ(read_file(rig.a->path("/data/opp/op_default.vcf")), owner);
}

// A peer that stops reading in the middle of a big owner-card pull, over
// L2CAP in single response mode and over RFCOMM with its GETs sent ahead:
// the server sends no more than the channel holds, serves other channels
// meanwhile with its log quiet, and once the peer goes away the next
// client pulls the whole card.
TEST(OppServer, APeerThatStopsReadingMidPullHoldsNothingOnceItGoes) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  using namespace hvp::test::obex_raw;
  hvp::test::Sandbox sbx("opp-stall");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig rig;
  std::string owner = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner;Phone\r\nNOTE:";
  while (owner.size() < 2000000) owner += "0123456789abcdefghijklmnopqrstuvwxyz";
  owner += "\r\nEND:VCARD\r\n";
  Process* serve = nullptr;
  ASSERT_NO_FATAL_FAILURE(start_folder_pair(sbx, &rig, owner, &serve));
  ASSERT_FALSE(rig.psm.empty()) << "no GOEP PSM in the record";
  Peer& p = rig.p;
  auto rx = [&] {
    const size_t before = p.lines("rawcount ").size();
    p.cmd("rawcount");
    wait_until([&] { return p.lines("rawcount ").size() > before; }, 30s);
    const std::string l = p.last("rawcount rx=");
    return l.empty() ? size_t{0} : std::stoul(l.substr(12));
  };
  const std::string vcard_type = std::string("\x42", 1) + u16(3 + 13) + std::string("text/x-vcard\0", 13);
  struct Case {
    const char* what;
    std::string open, again;  // the raw channel; the next client's connect
    std::string get;          // the pull's first request
    size_t first;             // bytes received before the peer stops reading
  };
  const Case cases[] = {
      {"L2CAP, single response mode", "rawl2c " + rig.hex12 + " " + rig.psm, "l2c=" + rig.psm + " srm",
       request(0x83, vcard_type + "\x97\x01"), 30000},
      // One GET at a time: the next is asked for once the peer has stopped reading.
      {"RFCOMM", "rawrfc " + rig.hex12 + " " + rig.scn, rig.scn, request(0x83, vcard_type), 40},
  };
  size_t round = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++round;
    ASSERT_NO_FATAL_FAILURE(p.cmd("rawhold off"));
    ASSERT_NO_FATAL_FAILURE(p.cmd(k.open));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "raw open") >= round; }, 60s)) << p.dump();
    const size_t answers = p.lines("raw rx ").size();
    ASSERT_NO_FATAL_FAILURE(p.cmd("raw " + hex(request(0x80, std::string("\x10\x00", 2) + u16(0x0380)))));
    ASSERT_TRUE(wait_until([&] { return p.lines("raw rx ").size() > answers; }, 60s)) << p.dump();
    ASSERT_EQ(p.lines("raw rx ")[answers].substr(0, 9), "raw rx a0") << p.dump();
    const size_t from = rx();
    ASSERT_NO_FATAL_FAILURE(p.cmd("raw " + hex(k.get)));
    ASSERT_TRUE(wait_until([&] { return rx() > from + k.first; }, 120s)) << p.dump() << serve->log();
    const size_t holds = hvp::test::count_of(p.text(), "rawhold on rc=0");
    ASSERT_NO_FATAL_FAILURE(p.cmd("rawhold on"));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "rawhold on rc=0") > holds; }, 60s)) << p.dump();
    if (k.first < 1000) {
      ASSERT_NO_FATAL_FAILURE(p.cmd("raw " + hex(request(0x83, ""))));
    }
    // The pull stands still well short of the card.
    size_t held = 0;
    ASSERT_TRUE(wait_until([&] {
      const size_t now = rx();
      const bool still = now == held;
      held = now;
      if (!still) std::this_thread::sleep_for(2s);
      return still;
    }, 120s)) << p.dump();
    EXPECT_LT(held - from, owner.size() / 4) << p.dump();
    const size_t log_lines = hvp::test::count_of(rig.d.d->log(), "\n");
    // Other channels are served meanwhile: the peer's records search.
    const size_t found = p.lines("esdp rc=0 scn=").size();
    ASSERT_NO_FATAL_FAILURE(p.cmd("esdp " + rig.hex12 + " 1105"));
    EXPECT_TRUE(wait_until([&] { return p.lines("esdp rc=0 scn=").size() > found; }, 60s)) << p.dump();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(rx(), held) << p.dump();
    EXPECT_LT(hvp::test::count_of(rig.d.d->log(), "\n"), log_lines + 300) << rig.d.d->log();
    // The peer goes away: the server lets the pull go and serves the next client whole.
    const size_t closes = hvp::test::count_of(serve->log(), "opp close");
    ASSERT_NO_FATAL_FAILURE(p.cmd("rawclose"));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(serve->log(), "opp close") > closes; }, 60s))
        << serve->log() << p.dump();
    const std::string out = rig.b->path("/data/pulled" + std::to_string(round) + ".vcf");
    const size_t connected = hvp::test::count_of(p.text(), "ecl connected rsp=0x20");
    ASSERT_NO_FATAL_FAILURE(p.cmd("econnect " + rig.hex12 + " " + k.again + " out=" + out));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl connected rsp=0x20") > connected; }, 60s))
        << p.dump() << serve->log();
    const size_t gets = hvp::test::count_of(p.text(), "ecl get done");
    ASSERT_NO_FATAL_FAILURE(p.cmd("eget type=text/x-vcard out=" + out));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(p.text(), "ecl get done") > gets; }, 240s))
        << p.dump() << serve->log();
    EXPECT_NE(p.last("ecl get done").find("rsp=0x20 n=" + std::to_string(owner.size())), std::string::npos)
        << p.dump();
    EXPECT_EQ(read_file(out), owner);
    const size_t ended = hvp::test::count_of(serve->log(), "opp close");
    ASSERT_NO_FATAL_FAILURE(p.cmd("edisconnect"));
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(serve->log(), "opp close") > ended; }, 60s))
        << serve->log();
  }
}

TEST(OppServer, ADaemonKilledMidPushLeavesNoObject) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("opp-killed");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  const std::string folder = "/data/data/com.quillmor.bt.app.opp/";
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  Rig rig;
  ASSERT_NO_FATAL_FAILURE(start_phone(sbx, &rig, on, [&](Node* n) { fs::create_directories(n->path(folder)); }));
  Node* a = rig.a;
  CtlDaemon& d = rig.d;
  Process* serve = start_serve(rig, "serve", {"--yes"});
  ASSERT_NE(serve, nullptr);
  ASSERT_NO_FATAL_FAILURE(start_client(sbx, &rig));
  Peer& p = rig.p;
  const std::string& hex12 = rig.hex12;
  const std::string& scn = rig.scn;
  ASSERT_NO_FATAL_FAILURE(p.cmd("econnect " + hex12 + " " + scn));
  ASSERT_TRUE(p.wait("ecl connected rsp=0x20")) << p.dump() << serve->log();
  ASSERT_NO_FATAL_FAILURE(p.cmd("eput 4000000 name=big.bin"));
  // Killed once a part of the object is down.
  const std::string part = a->path(folder + ".hvpd-part-big.bin");
  ASSERT_TRUE(wait_until(
      [&] {
        std::error_code ec;
        return fs::file_size(part, ec) > 500000 && !ec;
      },
      60s))
      << p.dump() << serve->log();
  ASSERT_TRUE(d.d->signal(SIGKILL));
  d.d->wait(15000ms);
  EXPECT_FALSE(fs::exists(a->path(folder + "big.bin")));
  serve->signal(SIGTERM);
  serve->wait(5000ms);
  // Started again: the half-written push is gone too.
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, rig.bin, rig.ctl, "a-again", &d, on, "OPS Supported Formats"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(a->path(folder + "big.bin")));
}

}  // namespace
