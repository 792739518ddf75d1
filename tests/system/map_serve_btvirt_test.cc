// The message access server behind `hvpctl map serve` between two daemons on
// the emulated air: B's framework side answers every question from a folder
// store of 30 bMessage files; A, the project's OBEX test client, lists
// folders and messages, gets messages byte for byte, pushes two messages at
// once (each kept, each through a private spool file the daemon removes),
// and marks one message read and one deleted, which the store shows. Every
// listing is well-formed by xmllint and tshark decodes both captures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/common/hvpif_mse.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/obex_raw.h"
#include "tests/support/sandbox.h"
#include "tests/support/sbc_tools.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

constexpr const char* kMasTarget = "BB582B40420C11DBB0DE0800200C9A66";

std::string bmsg(const std::string& status, const std::string& folder, const std::string& name,
                 const std::string& tel, const std::string& text) {
  const std::string body = "BEGIN:MSG\r\n" + text + "\r\nEND:MSG\r\n";
  return "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:" + status + "\r\nTYPE:SMS_GSM\r\nFOLDER:" + folder +
         "\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:" + name + "\r\nTEL:" + tel +
         "\r\nEND:VCARD\r\nBEGIN:BENV\r\nBEGIN:VCARD\r\nVERSION:2.1\r\nN:Me\r\nTEL:+15550199\r\nEND:VCARD\r\n"
         "BEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:" + std::to_string(body.size()) + "\r\n" + body +
         "END:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
}

struct Rig {
  Node* a = nullptr;
  Node* b = nullptr;
  hvp::test::CtlDaemon d;
  hvp::test::ScriptedPeer p;
  Process* serve = nullptr;
  size_t setpaths = 0, gets = 0, puts = 0;
  std::string store, scn;  // B's store folder (host path); the server's channel

  std::string nth(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 120s) const {
    std::string got;
    wait_until(
        [&] {
          const auto l = p.lines(prefix);
          if (l.size() < n) return false;
          got = l[n - 1];
          return true;
        },
        limit);
    return got;
  }
  std::string setpath(const std::string& args) {
    p.cmd("esetpath " + args);
    return nth("ecl setpath", ++setpaths);
  }
  std::string get(const std::string& args) {
    p.cmd("eget " + args);
    return nth("ecl get done", ++gets);
  }
  std::string put(const std::string& args) {
    p.cmd("eput " + args);
    return nth("ecl put done", ++puts);
  }
  std::string dump() const {
    return p.dump() + "\n--- serve:\n" + (serve ? serve->log() : "") + "\n--- B:\n" + (d.d ? d.d->log() : "");
  }
};

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// B serving a store of 30 messages (20 in the inbox, handles 1..14, 5 sent,
// 5 deleted; pushed messages are numbered from 0x21) behind `hvpctl map
// serve`, and A connected to it. Use with ASSERT_NO_FATAL_FAILURE.
void start_rig(hvp::test::Sandbox& sbx, Rig* rp, std::vector<std::string>* inbox) {
  Rig& r = *rp;
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string obx = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || obx.empty()) << "hvpd, hvpctl or obx_peer not built";
  r.b = sbx.add_node();
  ASSERT_NE(r.b, nullptr) << sbx.error();
  r.store = r.b->path("/data/msgstore/telecom/msg");
  for (const char* f : {"inbox", "outbox", "sent", "deleted"}) fs::create_directories(r.store + "/" + f);
  for (int i = 1; i <= 30; ++i) {
    char h[8];
    std::snprintf(h, sizeof h, "%X", i);
    const char* folder = i <= 20 ? "inbox" : i <= 25 ? "sent" : "deleted";
    const std::string text = i == 3 ? "Tom & Jerry's \"<quote>\"" : "Message number " + std::to_string(i);
    const std::string m = bmsg(i % 2 == 0 ? "READ" : "UNREAD", std::string("telecom/msg/") + folder,
                               "Sender;" + std::to_string(i), "+1555010" + std::to_string(i % 10), text);
    std::ofstream(r.store + "/" + folder + "/" + h + ".bmsg", std::ios::binary) << m;
    if (i <= 20) inbox->push_back(m);
  }
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(r.b, bin, ctl, "b", &r.d, {{"service.qlmr.bt.activation", "1"}},
                                                      "btapp_bts_init: sub-system BTS registered"));
  r.serve = hvp::test::spawn_fed(r.b, ctl, "serve.in", "map serve /data/msgstore --name 'MAP Test' --yes", "map-serve");
  ASSERT_NE(r.serve, nullptr) << r.b->error();
  ASSERT_TRUE(hvp::test::wait_log(r.serve, "started ", 60000ms)) << r.dump();
  const auto on = hvp::test::run_ctl(r.b, {ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(on.first, 0) << on.second;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {r.b}));

  r.a = sbx.add_node();
  ASSERT_NE(r.a, nullptr) << sbx.error();
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(r.a, obx, "obx", "OBX_PEER_OUT", "OBX_PEER_CMD",
                                                    {{"OBX_PEER_SECURE", "1"}}, "up", &r.p));
  std::string hex12;
  for (char c : r.d.addr) {
    if (c != ':') hex12.push_back(c);
  }
  ASSERT_NO_FATAL_FAILURE(r.p.cmd("esdp " + hex12 + " 1132"));
  const std::string rec = r.nth("esdp ", 1);
  const size_t s = rec.find("scn=");
  ASSERT_NE(s, std::string::npos) << r.dump();
  r.scn = rec.substr(s + 4, rec.find(' ', s + 4) - s - 4);
  ASSERT_NO_FATAL_FAILURE(r.p.cmd("econnect " + hex12 + " " + r.scn + " target=" + kMasTarget));
  ASSERT_NE(r.nth("ecl connected", 1).find("rsp=0x20"), std::string::npos) << r.dump();
  ASSERT_TRUE(hvp::test::wait_log(r.serve, "open 0x", 30000ms)) << r.dump();
}

TEST(MapServe, AClientBrowsesGetsPushesAndSetsStatusOnTheFrameworksStore) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("map-serve");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  std::vector<std::string> inbox;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, &inbox));
  const std::string& store = r.store;
  const std::string& scn = r.scn;

  // Folders, as the store has them.
  EXPECT_NE(r.setpath("name=telecom").find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_NE(r.setpath("name=msg").find("rsp=0x20"), std::string::npos) << r.dump();
  const std::string fl = r.a->path("/data/folders.xml");
  EXPECT_NE(r.get("type=x-obex/folder-listing out=" + fl).find("rsp=0x20"), std::string::npos) << r.dump();
  std::string lint;
  EXPECT_EQ(hvp::test::run_tool("xmllint --noout '" + fl + "' 2>&1", &lint), 0) << lint << read_file(fl);
  for (const char* f : {"\"inbox\"", "\"outbox\"", "\"sent\"", "\"deleted\""}) {
    EXPECT_NE(read_file(fl).find(f), std::string::npos) << f << "\n" << read_file(fl);
  }
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "folder telecom/msg", 30000ms)) << r.dump();

  // Listings of each folder: the size the store has, well-formed.
  struct ListCase {
    const char* folder;
    const char* size_param;  // MessagesListingSize
    const char* has;
  };
  const ListCase lists[] = {
      {"inbox", "12020014", "Tom &amp; Jerry&apos;s &quot;&lt;quote&gt;&quot;"},
      {"sent", "12020005", "Message number 21"},
      {"deleted", "12020005", "Message number 30"},
      {"outbox", "12020000", ""},
  };
  int n = 0;
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.folder);
    const std::string ml = r.a->path("/data/list" + std::to_string(++n) + ".xml");
    const std::string done = r.get(std::string("name=") + c.folder + " type=x-bt/MAP-msg-listing app=0102001E out=" + ml);
    EXPECT_NE(done.find("rsp=0x20"), std::string::npos) << r.dump();
    EXPECT_NE(r.p.last("ecl app").find(c.size_param), std::string::npos) << done;
    if (*c.has != '\0') {
      EXPECT_EQ(hvp::test::run_tool("xmllint --noout '" + ml + "' 2>&1", &lint), 0) << lint << read_file(ml);
      EXPECT_NE(read_file(ml).find(c.has), std::string::npos) << read_file(ml);
    }
  }
  EXPECT_EQ(hvp::test::count_of(read_file(r.a->path("/data/list1.xml")), "<msg "), 20u)
      << read_file(r.a->path("/data/list1.xml"));

  // Messages byte for byte; an unknown handle is not found.
  EXPECT_NE(r.setpath("name=inbox").find("rsp=0x20"), std::string::npos) << r.dump();
  for (int i : {1, 3, 20}) {
    char h[20];
    std::snprintf(h, sizeof h, "%016X", i);
    const std::string f = r.a->path("/data/msg" + std::to_string(i));
    const std::string done = r.get(std::string("name=") + h + " type=x-bt/message app=0A0100140101 out=" + f);
    EXPECT_NE(done.find("rsp=0x20"), std::string::npos) << r.dump();
    EXPECT_EQ(read_file(f), inbox[i - 1]) << h;
  }
  EXPECT_NE(r.get("name=00000000000000FF type=x-bt/message app=0A0100140101").find("rsp=0x44"), std::string::npos)
      << r.dump();

  // Two pushes into the outbox, one right after the other: both kept.
  EXPECT_NE(r.setpath("up name=").find("rsp=0x20"), std::string::npos) << r.dump();
  std::vector<std::string> pushed;
  for (int i = 0; i < 2; ++i) {
    pushed.push_back(bmsg("READ", "", "Doe;Jane", "+15550100", "Pushed message " + std::to_string(i)));
    const std::string f = r.a->path("/data/push" + std::to_string(i));
    std::ofstream(f, std::ios::binary) << pushed.back();
    const std::string done = r.put("0 name=outbox type=x-bt/message app=140101 parts=64 file=" + f);
    EXPECT_NE(done.find("rsp=0x20"), std::string::npos) << r.dump();
    EXPECT_NE(done.find(i == 0 ? "name=21" : "name=22"), std::string::npos) << done;
  }
  EXPECT_EQ(files_in(store + "/outbox"), (std::vector<std::string>{"21.bmsg", "22.bmsg"}));
  // Each came through a spool file of its own, private to the daemon.
  EXPECT_NE(r.serve->log().find("push telecom/msg/outbox: 21 (spool mode 600)"), std::string::npos) << r.dump();
  EXPECT_NE(r.serve->log().find("push telecom/msg/outbox: 22 (spool mode 600)"), std::string::npos) << r.dump();
  EXPECT_EQ(read_file(store + "/outbox/21.bmsg"), pushed[0]);
  EXPECT_EQ(read_file(store + "/outbox/22.bmsg"), pushed[1]);
  // The spool: private, and empty once the framework took each message.
  struct stat st{};
  ASSERT_EQ(lstat(r.b->path("/data/bmsg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(files_in(r.b->path("/data/bmsg")).empty()) << files_in(r.b->path("/data/bmsg"))[0];
  // A push that is no bMessage is refused and reaches nobody.
  const std::string junk = r.a->path("/data/junk");
  std::ofstream(junk, std::ios::binary) << "this is no message at all\r\n";
  EXPECT_EQ(r.put("0 name=outbox type=x-bt/message app=140101 file=" + junk).find("rsp=0x20"), std::string::npos)
      << r.dump();
  EXPECT_EQ(files_in(store + "/outbox").size(), 2u);
  EXPECT_TRUE(files_in(r.b->path("/data/bmsg")).empty());

  // Status: 1 read, 5 deleted (it moves to the deleted folder).
  const std::string filler = r.a->path("/data/filler");
  std::ofstream(filler, std::ios::binary) << "0";
  EXPECT_NE(r.put("0 name=0000000000000001 type=x-bt/messageStatus app=170100180101 file=" + filler).find("rsp=0x20"),
            std::string::npos) << r.dump();
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "read 1 1: ok", 30000ms)) << r.dump();
  EXPECT_NE(read_file(store + "/inbox/1.bmsg").find("STATUS:READ\r\n"), std::string::npos);
  EXPECT_NE(r.put("0 name=0000000000000005 type=x-bt/messageStatus app=170101180101 file=" + filler).find("rsp=0x20"),
            std::string::npos) << r.dump();
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "delete 5 1: ok", 30000ms)) << r.dump();
  EXPECT_FALSE(fs::exists(store + "/inbox/5.bmsg"));
  EXPECT_TRUE(fs::exists(store + "/deleted/5.bmsg"));
  const std::string after = r.a->path("/data/after.xml");
  EXPECT_NE(r.get("name=inbox type=x-bt/MAP-msg-listing app=0102001E out=" + after).find("rsp=0x20"),
            std::string::npos) << r.dump();
  EXPECT_NE(r.p.last("ecl app").find("12020013"), std::string::npos) << r.dump();

  // Notifications: A serves the notification service and registers; the
  // framework's report goes out as a well-formed event report.
  const std::string report = r.a->path("/data/report.xml");
  ASSERT_NO_FATAL_FAILURE(r.p.cmd("eserver 9 0 record=0x1133 out=" + report));
  EXPECT_TRUE(r.p.wait_for("record ok", 60s)) << r.dump();
  EXPECT_NE(r.put("0 type=x-bt/MAP-NotificationRegistration app=0E0101 file=" + filler).find("rsp=0x20"),
            std::string::npos) << r.dump();
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "notify-reg ", 30000ms)) << r.dump();
  EXPECT_TRUE(r.p.wait_for("esr connect", 60s)) << r.dump();
  EXPECT_NE(r.serve->log().find(" on\n"), std::string::npos) << r.dump();
  hvp::test::type(r.b, "serve.in", "notify new 21 telecom/msg/inbox\n");
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "notify sent", 30000ms)) << r.dump();
  EXPECT_TRUE(r.p.wait_for("esr put done", 60s)) << r.dump();
  EXPECT_EQ(hvp::test::run_tool("xmllint --noout '" + report + "' 2>&1", &lint), 0) << lint << read_file(report);
  EXPECT_NE(read_file(report).find("NewMessage"), std::string::npos) << read_file(report);
  EXPECT_NE(read_file(report).find("\"21\""), std::string::npos) << read_file(report);

  ASSERT_NO_FATAL_FAILURE(r.p.cmd("edisconnect"));
  EXPECT_TRUE(r.p.wait_for("ecl disconnected", 60s)) << r.dump();
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "close", 30000ms)) << r.dump();

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(r.p, &cap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  std::string err;
  const auto obex = hvp::test::capture_fields(cap, {"obex.opcode", "obex.type"}, "obex", &err,
                                              {"-d", "btrfcomm.dlci==" + std::to_string(std::stoi(scn) * 2) + ",obex"});
  EXPECT_EQ(err, "");
  std::string rows;
  for (const auto& row : obex) {
    for (const auto& f : row) rows += f + " ";
    rows += "\n";
  }
  for (const char* t : {"x-obex/folder-listing", "x-bt/MAP-msg-listing", "x-bt/message", "x-bt/messageStatus"}) {
    EXPECT_NE(rows.find(t), std::string::npos) << t << "\n" << rows;
  }
  r.serve->signal(SIGTERM);
  std::string bcap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(r.d.d, r.b, &bcap));
}

// B's daemon killed in the middle of a push: the store holds the whole
// message or nothing of it, never a part.
// Killed or ended with SIGTERM in the middle of a push: SIGTERM ends it at
// once with its marks cleared.
class MapServeCut : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Signals, MapServeCut, ::testing::Values(SIGKILL, SIGTERM));

TEST_P(MapServeCut, EndingTheDaemonMidPushLeavesNoHalfMessage) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("map-kill");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  std::vector<std::string> inbox;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, &inbox));
  EXPECT_NE(r.setpath("name=telecom").find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_NE(r.setpath("name=msg").find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_NE(r.get("type=x-obex/folder-listing out=" + r.a->path("/data/folders.xml")).find("rsp=0x20"),
            std::string::npos) << r.dump();
  const std::string f = r.a->path("/data/long");
  const std::string whole = bmsg("READ", "", "Doe;Jane", "+15550100", std::string(3000, 'x'));
  std::ofstream(f, std::ios::binary) << whole;
  // Small first packets (the command line has room for a few), then the rest.
  r.p.cmd("eput 0 name=outbox type=x-bt/message app=140101 parts=16,16,16,16,16,16,16,16,16,16,16,16 file=" + f);
  ASSERT_TRUE(wait_until([&] { return r.p.lines("ecl put continue").size() >= 3; }, 60s)) << r.dump();
  r.d.d->signal(GetParam());
  if (GetParam() == SIGTERM) {
    const auto rc = r.d.d->wait(60000ms);
    ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM mid-push\n" << r.dump();
    EXPECT_EQ(*rc, 0) << r.dump();
    EXPECT_EQ(read_file(r.b->path("/data/property/service.qlmr.bt.hvpd")), "0");
    EXPECT_EQ(read_file(r.b->path("/data/property/service.qlmr.bt.hvpd_pid")), "0");
  }
  ASSERT_TRUE(hvp::test::wait_log(r.serve, "daemon closed", 60000ms)) << r.dump();
  // The store holds the whole message or nothing of it, never a part.
  const auto out = files_in(r.store + "/outbox");
  EXPECT_LE(out.size(), 1u);
  if (out.size() == 1) {
    EXPECT_EQ(read_file(r.store + "/outbox/" + out[0]), whole) << out[0];
  }
  EXPECT_EQ(files_in(r.store + "/inbox").size(), 20u);
  // At most the cut push's own spool file is left, for the next start to
  // clear (BtappMse.TheNextStartClearsWhatACutPushLeftInTheSpool).
  EXPECT_LE(files_in(r.b->path("/data/bmsg")).size(), 1u);
}

// What else can sit in a store folder: a FIFO where a message file belongs,
// a link out of the store, a FIFO and a link under the names a push and a
// status change write through. None holds the framework side, none is
// listed, sent or written through, and the push and the change still land.
TEST(MapServe, FifosAndLinksInTheStoreNeitherHoldNorLeakNorRedirect) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("map-fifo");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  std::vector<std::string> inbox;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, &inbox));
  const std::string outside = r.b->path("/data/outside.bmsg");
  const std::string secret = bmsg("UNREAD", "telecom/msg/inbox", "Spy;Eve", "+15550666", "SECRETSECRET");
  std::ofstream(outside, std::ios::binary) << secret;
  ASSERT_EQ(mkfifo((r.store + "/inbox/1F.bmsg").c_str(), 0600), 0);
  fs::create_symlink(outside, r.store + "/inbox/20.bmsg");
  ASSERT_EQ(mkfifo((r.store + "/outbox/21.bmsg.part").c_str(), 0600), 0);
  fs::create_symlink(outside, r.store + "/inbox/3.bmsg.part");

  EXPECT_NE(r.setpath("name=telecom").find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_NE(r.setpath("name=msg").find("rsp=0x20"), std::string::npos) << r.dump();
  const std::string ml = r.a->path("/data/list.xml");
  const std::string listed = r.get("name=inbox type=x-bt/MAP-msg-listing app=0102001E out=" + ml);
  EXPECT_NE(listed.find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_EQ(hvp::test::count_of(read_file(ml), "<msg "), 20u) << read_file(ml);
  EXPECT_EQ(read_file(ml).find("SECRET"), std::string::npos) << read_file(ml);
  EXPECT_NE(r.setpath("name=inbox").find("rsp=0x20"), std::string::npos) << r.dump();
  for (const char* h : {"0000000000000020", "000000000000001F"}) {
    EXPECT_NE(r.get(std::string("name=") + h + " type=x-bt/message app=0A0100140101").find("rsp=0x44"),
              std::string::npos) << h << "\n" << r.dump();
  }
  // A push written through the FIFO's name, and message 3 marked read through the link's.
  EXPECT_NE(r.setpath("up name=").find("rsp=0x20"), std::string::npos) << r.dump();
  const std::string pushed = bmsg("READ", "", "Doe;Jane", "+15550100", "Pushed past a FIFO");
  const std::string f = r.a->path("/data/push");
  std::ofstream(f, std::ios::binary) << pushed;
  const std::string done = r.put("0 name=outbox type=x-bt/message app=140101 parts=64 file=" + f);
  EXPECT_NE(done.find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_NE(done.find("name=21"), std::string::npos) << done;
  EXPECT_EQ(read_file(r.store + "/outbox/21.bmsg"), pushed);
  const std::string filler = r.a->path("/data/filler");
  std::ofstream(filler, std::ios::binary) << "0";
  EXPECT_NE(r.put("0 name=0000000000000003 type=x-bt/messageStatus app=170100180101 file=" + filler).find("rsp=0x20"),
            std::string::npos) << r.dump();
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "read 3 1: ok", 30000ms)) << r.dump();
  EXPECT_NE(read_file(r.store + "/inbox/3.bmsg").find("STATUS:READ\r\n"), std::string::npos);
  EXPECT_EQ(read_file(outside), secret);
  EXPECT_FALSE(fs::exists(r.store + "/outbox/21.bmsg.part"));
  EXPECT_FALSE(fs::exists(r.store + "/inbox/3.bmsg.part"));
}

// A hostile client on the daemon's message access channel, one connection per
// case: CONNECT storms, requests packed in one write, a 64 kB packet whose
// bytes never come, a listing whose answers it stops reading, each ended by
// closing the link. After each, the project's client connects and lists the
// inbox in full, and the framework side is still serving.
TEST(MapServe, APackingStormingClientLeavesTheDaemonServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  namespace raw = hvp::test::obex_raw;
  hvp::test::Sandbox sbx("map-storm");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  std::vector<std::string> inbox;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, &inbox));
  std::string target = "\x46" + raw::u16(19);
  for (size_t i = 0; i < 32; i += 2) target.push_back(static_cast<char>(std::stoi(std::string(kMasTarget + i, 2), nullptr, 16)));
  const std::string connect = raw::request(0x80, std::string("\x10\x00", 2) + raw::u16(0x1000) + target);
  const std::string type = std::string("\x42") + raw::u16(3 + 21) + std::string("x-bt/MAP-msg-listing") + '\0';
  std::string hex12;
  for (char c : r.d.addr) {
    if (c != ':') hex12.push_back(c);
  }
  size_t lists = 0;
  auto lists_inbox = [&] {
    const size_t connected = r.p.lines("ecl connected").size();
    r.p.cmd("econnect " + hex12 + " " + r.scn + " target=" + kMasTarget);
    const std::string conn = r.nth("ecl connected", connected + 1, 60s);
    if (conn.find("rsp=0x20") == std::string::npos) return false;
    r.setpath("name=telecom");
    r.setpath("name=msg");
    const std::string ml = r.a->path("/data/l" + std::to_string(++lists) + ".xml");
    const bool ok = r.get("name=inbox type=x-bt/MAP-msg-listing app=0102001E out=" + ml).find("rsp=0x20") != std::string::npos &&
                    hvp::test::count_of(read_file(ml), "<msg ") == 20;
    const size_t closed = hvp::test::count_of(r.p.text(), "ecl closed");
    r.p.cmd("edisconnect");
    return wait_until([&] { return hvp::test::count_of(r.p.text(), "ecl closed") > closed; }, 60s) && ok;
  };
  r.p.cmd("edisconnect");
  ASSERT_TRUE(wait_until([&] { return r.p.has("ecl disconnected") || r.p.has("ecl closed"); }, 60s)) << r.dump();
  struct Case {
    const char* what;
    std::string bytes;
    int times;
    bool hold;  // stop reading first
  };
  // The connection id the server gives each link counts up from 1; these cases use what it is for their link.
  const Case cases[] = {
      {"a CONNECT storm", connect, 60, false},
      {"CONNECTs packed in one write", connect + connect + connect + connect + connect + connect, 1, false},
      {"a CONNECT and listings packed in one write", connect + raw::request(0x83, raw::name_hdr("inbox") + type) + raw::request(0x83, raw::name_hdr("inbox") + type), 1, false},
      {"a 64 kB packet whose bytes never come", connect + std::string("\x83\xFF\xFF", 3) + type, 1, false},
      {"listings whose answers are never read", connect + raw::request(0x83, raw::name_hdr("inbox") + type), 30, true},
  };
  size_t opens = 0, closes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    r.p.cmd("rawrfc " + hex12 + " " + r.scn);
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(r.p.text(), "raw open") > opens; }, 60s)) << r.dump();
    ++opens;
    if (c.hold) r.p.cmd("rawhold on");
    r.p.cmd("raw " + raw::hex(c.bytes) + " " + std::to_string(c.times));
    wait_until([&] { return false; }, 2s);
    if (hvp::test::count_of(r.p.text(), "raw closed") == closes) r.p.cmd("rawclose");
    ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(r.p.text(), "raw closed") > closes; }, 60s)) << r.dump();
    closes = hvp::test::count_of(r.p.text(), "raw closed");
    if (c.hold) r.p.cmd("rawhold off");
    EXPECT_TRUE(lists_inbox()) << r.dump();
    ASSERT_TRUE(r.d.d->running()) << r.dump();
  }
  EXPECT_TRUE(r.serve->running()) << r.dump();

  // Names that would leave the store, for a folder or a listing: nothing outside it is listed.
  fs::create_directories(r.b->path("/data/secret"));
  std::ofstream(r.b->path("/data/secret/1.bmsg"), std::ios::binary)
      << bmsg("UNREAD", "telecom/msg/inbox", "Spy;Eve", "+15550666", "SECRETSECRET");
  const size_t connected = r.p.lines("ecl connected").size();
  r.p.cmd("econnect " + hex12 + " " + r.scn + " target=" + kMasTarget);
  ASSERT_NE(r.nth("ecl connected", connected + 1, 60s).find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_NE(r.setpath("name=telecom").find("rsp=0x20"), std::string::npos) << r.dump();
  EXPECT_NE(r.setpath("name=msg").find("rsp=0x20"), std::string::npos) << r.dump();
  for (const char* name : {"../../../secret", "inbox/../../../../secret", "/data/secret", ".."}) {
    SCOPED_TRACE(name);
    const std::string ml = r.a->path("/data/t" + std::to_string(++lists) + ".xml");
    std::ofstream(ml) << "";
    r.get(std::string("name=") + name + " type=x-bt/MAP-msg-listing app=0102001E out=" + ml);
    EXPECT_EQ(read_file(ml).find("SECRET"), std::string::npos) << read_file(ml);
    r.setpath(std::string("name=") + name);
  }
  const std::string ml = r.a->path("/data/after.xml");
  EXPECT_NE(r.get("name=inbox type=x-bt/MAP-msg-listing app=0102001E out=" + ml).find("rsp=0x20"), std::string::npos)
      << r.dump();
  EXPECT_EQ(hvp::test::count_of(read_file(ml), "<msg "), 20u) << read_file(ml) << r.dump();
}

// A hostile framework client on the real bridge: every command short, cut by
// one byte, or for sessions nobody has, an unknown id, a length header that
// lies. The daemon answers the same client's next well-formed start, and
// serves the real application afterwards.
TEST(MapServe, AHostileFrameworkLeavesTheDaemonServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  hvp::test::Sandbox sbx("map-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* b = sbx.add_node();
  ASSERT_NE(b, nullptr) << sbx.error();
  fs::create_directories(b->path("/data/msgstore/telecom/msg/inbox"));
  hvp::test::CtlDaemon d;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(b, bin, ctl, "b", &d, {{"service.qlmr.bt.activation", "1"}},
                                                      "btapp_bts_init: sub-system BTS registered"));
  using Bytes = std::vector<uint8_t>;
  struct Cmd {
    uint16_t id;
    size_t len;
  };
  const Cmd cmds[] = {
      {HVPIF_MSE_START, HVPIF_MSE_START_LEN},
      {HVPIF_MSE_STOP, 1},
      {HVPIF_MSE_FOLDER_ENTRY_RSP, HVPIF_MSE_FOLDER_ENTRY_RSP_LEN},
      {HVPIF_MSE_MSG_LIST_INFO_RSP, HVPIF_MSE_MSG_LIST_INFO_RSP_LEN},
      {HVPIF_MSE_MSG_LIST_ENTRY_RSP, HVPIF_MSE_MSG_LIST_ENTRY_RSP_LEN},
      {HVPIF_MSE_GET_MSG_RSP, HVPIF_MSE_GET_MSG_PATH_AT + 1},
      {HVPIF_MSE_PUSH_MSG_RSP, HVPIF_MSE_PUSH_MSG_RSP_LEN},
      {HVPIF_MSE_SET_MSG_STATUS_RSP, HVPIF_MSE_SET_MSG_STATUS_RSP_LEN},
      {HVPIF_MSE_NOTIF_REG_RSP, HVPIF_MSE_NOTIF_REG_RSP_LEN},
      {HVPIF_MSE_SEND_NOTIF, HVPIF_MSE_SEND_NOTIF_LEN},
      {HVPIF_MSE_ACCESS_RSP, HVPIF_MSE_ACCESS_RSP_LEN},
      {HVPIF_MSE_UPDATE_INBOX_RSP, HVPIF_MSE_UPDATE_INBOX_RSP_LEN},
      {4511, 40},
      {0xFFFF, 3000},
  };
  const bool in_ns = b->in_net([&] {
    hvpif::Client bad;
    ASSERT_TRUE(bad.connect());
    ASSERT_EQ(bad.attach(SUB_MSE), HVPIF_REG_OK);
    for (const Cmd& c : cmds) {
      for (size_t len : {size_t{0}, size_t{1}, size_t{3}, c.len - 1, c.len, c.len + 700}) {
        Bytes p(len, 0xEE);
        if (len >= 2) p[0] = 0x34, p[1] = 0x12;  // session 0x1234: nobody's
        if (c.id == HVPIF_MSE_START && len >= c.len) continue;  // the well-formed start comes below
        if (c.id == HVPIF_MSE_SEND_NOTIF && len >= 5) p[0] = 4, p[4] = 0;  // an instance that is not there
        ASSERT_TRUE(bad.send(c.id, SUB_MSE, p)) << c.id << " " << len << d.d->log();
      }
    }
    // Unterminated texts fill the whole start command: cut, not overread.
    Bytes st(HVPIF_MSE_START_LEN, 'A');
    st[562] = 0x02;
    ASSERT_TRUE(bad.send(HVPIF_MSE_START, SUB_MSE, st));
    hvpif::Message m;
    bool started = false;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!started && std::chrono::steady_clock::now() < until) {
      if (bad.recv(&m, 500) < 0) break;
      started = m.id == HVPIF_MSE_STARTED_EVT && m.params.size() == HVPIF_MSE_STARTED_EVT_LEN && m.params[51] == 0;
    }
    EXPECT_TRUE(started) << d.d->log();
    // A header claiming more than comes, then the end of the connection.
    ASSERT_TRUE(bad.send_raw(Bytes{0x93, 0x11, 0xFF, 0xFF, SUB_MSE, 0, 1, 2, 3}));
  });
  EXPECT_TRUE(in_ns) << b->error();
  // The framework's real application is served.
  hvp::test::SpawnOptions o;
  o.name = "map-serve";
  Process* serve = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        if (serve != nullptr && serve->log().find("started ") != std::string::npos) return true;
        if (serve == nullptr || serve->log().find("not free") != std::string::npos) {
          serve = b->spawn({ctl, "map", "serve", "/data/msgstore", "--yes"}, o);
        }
        return false;
      },
      60s))
      << (serve != nullptr ? serve->log() : b->error()) << d.d->log();
  EXPECT_TRUE(d.d->running()) << d.d->log();
  serve->signal(SIGTERM);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d.d, b, &cap));
}

}  // namespace
