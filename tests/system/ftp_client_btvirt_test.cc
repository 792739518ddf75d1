// The file transfer client between two daemons on the emulated air: A's
// client (driven by tests/support/bin/ftc_peer) against B's server behind
// `hvpctl ftp serve`. A finds the folder browsing record, connects, lists
// the root, makes a folder, puts and gets files byte for byte, copies,
// moves and deletes, and changes folders up and down; a refusing
// application leaves everything as it was.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/obex_raw.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace fs = std::filesystem;
using namespace hvp::test::obex_raw;

std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(hvp::test::stream_byte(static_cast<uint32_t>(i), seed));
  return s;
}

struct Rig {
  std::string bin, ctl, ftc;
  Node* a = nullptr;  // the client
  Node* b = nullptr;  // the server
  hvp::test::CtlDaemon d;
  hvp::test::ScriptedPeer p;
  Process* serve = nullptr;
  std::string hex12;

  // The nth line starting with `prefix` ("" when it did not come in time).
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
  void cmd(const std::string& c) { ASSERT_NO_FATAL_FAILURE(p.cmd(c)); }
  std::string earlier_b;  // the logs of B's daemons before a restart
  std::string dump() const {
    return p.dump() + "\n--- serve:\n" + (serve ? serve->log() : "") + "\n--- B before:\n" + earlier_b +
           "\n--- B:\n" + (d.d ? d.d->log() : "") + "\n--- A:\n" + (p.proc ? p.proc->log() : "");
  }
};

Process* start_serve(Rig& r, const char* name, const char* answer) {
  hvp::test::SpawnOptions o;
  o.name = name;
  Process* s = r.b->spawn({r.ctl, "ftp", "serve", "/data/ftroot", answer}, o);
  EXPECT_NE(s, nullptr) << r.b->error();
  EXPECT_TRUE(s != nullptr && hvp::test::wait_log(s, "enabled", 30000ms)) << (s ? s->log() : "");
  return s;
}

// Use with ASSERT_NO_FATAL_FAILURE: B's daemon (its node made) serving
// /data/ftroot, connectable, its pairing answered yes.
void start_server(Rig* r, const char* answer, bool reliable, const std::string& tag = "b") {
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(
      r->b, r->bin, r->ctl, tag, &r->d,
      {{"service.qlmr.bt.activation", "1"}, {"service.qlmr.bt.FTS_RELIABLE", reliable ? "1" : "0"}},
      "btapp_bts_init: sub-system BTS registered"));
  r->serve = start_serve(*r, ("serve-" + tag).c_str(), answer);
  ASSERT_NE(r->serve, nullptr);
  ASSERT_TRUE(hvp::test::wait_log(r->d.d, "FTS: server channel ", 30000ms)) << r->d.d->log();
  const auto on = run_ctl(r->b, {r->ctl, "discoverable", "on"}, "discoverable-" + tag);
  ASSERT_EQ(on.first, 0) << on.second;
  hvp::test::SpawnOptions o;
  o.name = "agent-" + tag;
  Process* agent = r->b->spawn({r->ctl, "agent", "--yes"}, o);
  ASSERT_NE(agent, nullptr) << r->b->error();
  ASSERT_TRUE(hvp::test::wait_log(agent, "agent: answering", 20000ms)) << agent->log();
}

// Use with ASSERT_NO_FATAL_FAILURE: B serving /data/ftroot (prepared by the
// caller through `prep`), its pairing answered yes, and A's client up.
void start_rig(hvp::test::Sandbox& sbx, Rig* r, const char* answer, bool raw_client = false, bool reliable = false) {
  r->bin = hvpd_test::hvpd_binary();
  r->ctl = hvp::test::built_program("tools/hvpctl");
  r->ftc = hvp::test::built_program("tests/support/ftc_peer");
  ASSERT_FALSE(r->bin.empty() || r->ctl.empty() || r->ftc.empty()) << "hvpd, hvpctl or ftc_peer not built";
  r->b = sbx.add_node();
  ASSERT_NE(r->b, nullptr) << sbx.error();
  fs::create_directories(r->b->path("/data/ftroot"));
  ASSERT_NO_FATAL_FAILURE(start_server(r, answer, reliable));
  r->a = sbx.add_node();
  ASSERT_NE(r->a, nullptr) << sbx.error();
  fs::create_directories(r->a->path("/data/ftc"));
  if (raw_client) {
    // The test OBEX client, pairing as a phone does.
    const std::string obx = hvp::test::built_program("tests/support/obx_peer");
    ASSERT_FALSE(obx.empty()) << "obx_peer not built";
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(r->a, obx, "obx", "OBX_PEER_OUT", "OBX_PEER_CMD",
                                                      {{"OBX_PEER_SECURE", "1"}}, "up", &r->p));
  } else {
    ASSERT_NO_FATAL_FAILURE(
        hvp::test::start_peer_on(r->a, r->ftc, "ftc", "FTC_PEER_OUT", "FTC_PEER_CMD", {}, "up", &r->p));
  }
  for (char c : r->d.addr) {
    if (c != ':') r->hex12.push_back(c);
  }
}

// The listing A last received.
std::string listing(const Rig& r) { return read_file(r.p.out + ".list"); }

// xmllint's verdict on it.
bool well_formed(const Rig& r) {
  return std::system(("xmllint --noout '" + r.p.out + ".list'").c_str()) == 0;
}

TEST(FtpClient, BrowsesPutsAndGetsOnAnotherDaemonsServer) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("ftp-client");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, "--yes"));
  const std::string root = r.b->path("/data/ftroot");
  const std::string big = pattern(8 * 1024 * 1024, 1);
  std::ofstream(root + "/big.bin", std::ios::binary) << big;
  std::ofstream(root + "/a&b.txt", std::ios::binary) << "x";
  std::ofstream(root + "/unlisted.bin", std::ios::binary) << "x";
  // Only the files of the browse list are listed (and every folder).
  std::ofstream(r.b->path("/data/misc/bluetoothd/browselist.txt")) << "big.bin\na&b.txt\nthree.bin\n";

  // Connected over L2CAP (the record's PSM) in single response mode: the
  // root is listed at once, well formed, without a parent entry.
  r.cmd("open " + r.hex12 + " srm");
  ASSERT_NE(r.nth("open service=8", 1), "") << r.dump();
  ASSERT_NE(r.nth("list bytes=", 1).find("status=0"), std::string::npos) << r.dump();
  std::string xml = listing(r);
  EXPECT_NE(xml.find("<folder-listing version=\"1.0\">"), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"big.bin\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("name=\"a&amp;b.txt\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("<parent-folder"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("unlisted.bin"), std::string::npos) << xml;
  EXPECT_EQ(xml.find("name=\".\""), std::string::npos) << xml;
  EXPECT_EQ(xml.find("name=\"..\""), std::string::npos) << xml;
  EXPECT_TRUE(well_formed(r)) << xml;

  // A folder made, entered (the server lists nothing in it yet) and left.
  r.cmd("mkdir sub");
  EXPECT_EQ(r.nth("mkdir status=", 1), "mkdir status=0") << r.dump();
  EXPECT_TRUE(fs::is_directory(root + "/sub"));
  ASSERT_NE(r.nth("list bytes=", 2), "") << r.dump();
  EXPECT_NE(listing(r).find("<parent-folder"), std::string::npos) << listing(r);
  // Each later folder change, copy or move lists the folder by itself too; the
  // client takes its next request once that listing has ended.
  size_t lists = 2;
  const auto listed = [&] { return r.nth("list bytes=", ++lists).find("status=0") != std::string::npos; };

  // 3 MB put into the new folder and fetched back whole.
  const std::string three = pattern(3 * 1024 * 1024, 2);
  std::ofstream(r.a->path("/data/ftc/three.bin"), std::ios::binary) << three;
  r.cmd("put /data/ftc/three.bin");
  EXPECT_EQ(r.nth("put status=", 1, 300s), "put status=0") << r.dump();
  EXPECT_EQ(read_file(root + "/sub/three.bin"), three);
  r.cmd("get three.bin /data/ftc/back.bin");
  ASSERT_EQ(r.nth("get status=", 1, 300s), "get status=0") << r.dump();
  EXPECT_TRUE(read_file(r.a->path("/data/ftc/back.bin")) == three);

  // Permissions: user read and write, group read, other nothing.
  r.cmd("perms three.bin 3 1 0");
  EXPECT_EQ(r.nth("perms status=", 1), "perms status=0") << r.dump();
  EXPECT_EQ(fs::status(root + "/sub/three.bin").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::permissions(root + "/sub/three.bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);

  // Copy, move and delete in the folder.
  r.cmd("copy three.bin copy.bin");
  EXPECT_EQ(r.nth("copy status=", 1), "copy status=0") << r.dump();
  EXPECT_TRUE(listed()) << r.dump();
  EXPECT_TRUE(read_file(root + "/sub/copy.bin") == three);
  r.cmd("move copy.bin moved.bin");
  EXPECT_EQ(r.nth("move status=", 1), "move status=0") << r.dump();
  EXPECT_TRUE(listed()) << r.dump();
  EXPECT_FALSE(fs::exists(root + "/sub/copy.bin"));
  EXPECT_TRUE(fs::exists(root + "/sub/moved.bin"));
  r.cmd("rm moved.bin");
  EXPECT_EQ(r.nth("remove status=", 1), "remove status=0") << r.dump();
  EXPECT_FALSE(fs::exists(root + "/sub/moved.bin"));
  r.cmd("rm nothing.bin");
  EXPECT_EQ(r.nth("remove status=", 2), "remove status=3") << r.dump();

  // Up to the root (flags 0x03), above it refused, down again by name (0x02).
  r.cmd("up");
  EXPECT_EQ(r.nth("chdir status=", 1), "chdir status=0") << r.dump();
  EXPECT_TRUE(listed()) << r.dump();
  r.cmd("up");
  EXPECT_EQ(r.nth("chdir status=", 2), "chdir status=1") << r.dump();
  r.cmd("cd sub");
  EXPECT_EQ(r.nth("chdir status=", 3), "chdir status=0") << r.dump();
  EXPECT_TRUE(listed()) << r.dump();
  r.cmd("cd nowhere");
  EXPECT_EQ(r.nth("chdir status=", 4), "chdir status=1") << r.dump();
  r.cmd("up");
  EXPECT_EQ(r.nth("chdir status=", 5), "chdir status=0") << r.dump();
  EXPECT_TRUE(listed()) << r.dump();

  // A folder of 5,000 entries comes in many packets, whole and well formed.
  fs::create_directories(root + "/many");
  for (int i = 0; i < 5000; ++i) fs::create_directory(root + "/many/f" + std::to_string(10000 + i));
  EXPECT_EQ(r.p.lines("list bytes=").size(), lists) << r.dump();
  r.cmd("ls many");
  EXPECT_NE(r.nth("list bytes=", lists + 1).find("status=0"), std::string::npos) << r.dump();
  EXPECT_EQ(hvp::test::count_of(listing(r), "<folder name=\"f1"), 5000u);
  EXPECT_TRUE(well_formed(r));

  // 8 MB from the root, byte for byte.
  const auto t0 = std::chrono::steady_clock::now();
  r.cmd("get big.bin /data/ftc/big.bin");
  EXPECT_EQ(r.nth("get status=", 2, 600s), "get status=0") << r.dump();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("8 MB GET took %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_TRUE(read_file(r.a->path("/data/ftc/big.bin")) == big);

  // Aborted by the client part way: a get leaves no local file, a put
  // nothing on the server, and the session goes on.
  const size_t before_cut = r.p.lines("progress ").size();  // the whole gets' lines
  r.cmd("get big.bin /data/ftc/cut.bin");
  ASSERT_TRUE(wait_until([&] { return r.p.lines("progress ").size() > before_cut + 2; }, 120s)) << r.dump();
  const size_t progress = r.p.lines("progress ").size();
  r.cmd("abort");
  EXPECT_EQ(r.nth("get status=", 3, 120s), "get status=6") << r.dump();
  EXPECT_FALSE(fs::exists(r.a->path("/data/ftc/cut.bin")));
  const std::string eight = r.a->path("/data/ftc/big.bin");
  fs::copy_file(eight, r.a->path("/data/ftc/up.bin"));
  r.cmd("put /data/ftc/up.bin");
  ASSERT_TRUE(wait_until([&] { return r.p.lines("progress ").size() > progress + 2; }, 120s)) << r.dump();
  r.cmd("abort");
  EXPECT_EQ(r.nth("put status=", 2, 120s), "put status=6") << r.dump();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(root + "/up.bin") && !fs::exists(root + "/.hvpd-part-up.bin"); }, 30s));

  // A search value longer than its one-byte length is refused, not sent.
  const size_t lists2 = r.p.lines("list bytes=").size();
  r.cmd("pblist . len=300");
  EXPECT_EQ(r.nth("list bytes=", lists2 + 1), "list bytes=0 status=1") << r.dump();

  // A missing file: not found, and no partial local file.
  r.cmd("get absent.bin /data/ftc/absent.bin");
  EXPECT_EQ(r.nth("get status=", 4), "get status=3") << r.dump();
  EXPECT_FALSE(fs::exists(r.a->path("/data/ftc/absent.bin")));

  r.cmd("close");
  EXPECT_NE(r.nth("close status=", 1), "") << r.dump();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop_and_check_obex_capture(r.d.d, r.b, &cap));
}

// A reliable session: A's client and B's server store the session when the
// link drops in the middle of a 4 MB get (and then of a 3 MB put), and A
// resumes it from its stored record: the transfer goes on where it stopped
// and the file arrives byte for byte; the put's target appears only whole.
// A session whose file changed meanwhile is refused cleanly on resume.
// Over L2CAP, with and without single response mode.
class FtpClientResume : public ::testing::TestWithParam<bool> {
 protected:
  // B serving a 4 MB file with reliable sessions on, and A's client in a
  // session with it (over L2CAP, single response mode when the parameter says).
  void start(const char* name, int seed) {
    sbx_ = std::make_unique<hvp::test::Sandbox>(std::string(name) + (GetParam() ? "-srm" : ""));
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    ASSERT_NO_FATAL_FAILURE(start_rig(*sbx_, &r, "--yes", false, true));
    ASSERT_TRUE(hvp::test::wait_log(r.d.d, "FTP SERVER reliable sessions on", 30000ms)) << r.d.d->log();
    root = r.b->path("/data/ftroot");
    four = pattern(4 * 1024 * 1024, seed);
    std::ofstream(root + "/four.bin", std::ios::binary) << four;
    std::ofstream(r.b->path("/data/misc/bluetoothd/browselist.txt")) << "four.bin\n";
    a_rec = r.a->path("/data/misc/bluetoothd/ft_session_9");
    b_rec = r.b->path("/data/misc/bluetoothd/ft_session_4");
    const std::string srm = GetParam() ? " srm" : "";
    resume = "open " + r.hex12 + srm + " nonce=0xffffffff";
    r.cmd("open " + r.hex12 + srm + " nonce=0x5eed");
    ASSERT_NE(r.nth("open service=8", 1), "") << r.dump();
    ASSERT_NE(r.nth("list bytes=", 1), "") << r.dump();
  }
  // Arms the test peer's drop (`arm`), starts `op` and waits for the nth
  // drop (its line `dropped`) and the close, with both sides' records stored.
  void cut(const std::string& arm, const std::string& op, const std::string& dropped, size_t n) {
    r.cmd(arm);
    r.cmd(op);
    ASSERT_NE(r.nth(dropped, n), "") << r.dump();
    ASSERT_NE(r.nth("close status=", n), "") << r.dump();
    EXPECT_TRUE(wait_until([&] { return fs::exists(a_rec) && fs::exists(b_rec); }, 60s)) << r.dump();
  }

  // B's daemon ended by `sig`, then its `hvpctl ftp serve`, and A's link to
  // it gone. The emulated air never ends a link whose far controller went
  // away (no supervision time-out): a killed daemon's link A drops itself,
  // and one that a clean end left behind goes when it idles on A. A link
  // still up on A would carry A's next connection to the restarted B into
  // the void.
  void stop_server(int sig) {
    ASSERT_TRUE(r.d.d->signal(sig));
    ASSERT_TRUE(r.d.d->wait(60000ms).has_value()) << r.d.d->log();
    r.serve->stop();
    r.earlier_b += r.d.d->log();
    if (sig == SIGKILL) r.cmd("drop");
    ASSERT_TRUE(r.p.links_gone(90s)) << r.dump();
  }
  // B's daemon started again on the same node: the same controller and
  // address, the same stored files.
  void start_server_again() {
    const std::string addr = r.d.addr;
    ASSERT_NO_FATAL_FAILURE(start_server(&r, "--yes", true, "b" + std::to_string(++starts_)));
    ASSERT_EQ(r.d.addr, addr);
    ASSERT_TRUE(hvp::test::wait_log(r.d.d, "FTP SERVER reliable sessions on", 30000ms)) << r.d.d->log();
  }

  std::unique_ptr<hvp::test::Sandbox> sbx_;
  Rig r;
  std::string root, four, a_rec, b_rec, resume;
  int starts_ = 0;
};

TEST_P(FtpClientResume, AReliableSessionCutByADroppedLinkResumesAndCompletes) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  ASSERT_NO_FATAL_FAILURE(start("ftp-client-resume", 3));

  // The get, cut a quarter of the way.
  ASSERT_NO_FATAL_FAILURE(cut("dropat 1000000", "get four.bin /data/ftc/four.bin", "drop link rc=0", 1));
  EXPECT_EQ(fs::status(a_rec).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(r.p.lines("get status=").empty()) << "suspended, not ended: " << r.dump();
  EXPECT_TRUE(fs::exists(r.a->path("/data/ftc/four.bin"))) << "the part got is kept for the resume";
  r.cmd(resume);
  ASSERT_EQ(r.nth("get status=", 1, 200s), "get status=0") << r.dump();
  EXPECT_TRUE(read_file(r.a->path("/data/ftc/four.bin")) == four) << "the file after the resume";
  EXPECT_NE(r.nth("open service=8", 2), "") << r.dump();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec) && !fs::exists(b_rec); }, 60s)) << "records used up";

  // The put, cut part way: nothing under the target name until it is whole.
  const std::string three = pattern(3 * 1024 * 1024, 4);
  std::ofstream(r.a->path("/data/ftc/up.bin"), std::ios::binary) << three;
  ASSERT_NO_FATAL_FAILURE(cut("dropat 1000000", "put /data/ftc/up.bin", "drop link rc=0", 2));
  EXPECT_FALSE(fs::exists(root + "/up.bin"));
  EXPECT_TRUE(fs::exists(root + "/.hvpd-part-up.bin")) << "the part is kept for the resume";
  r.cmd(resume);
  EXPECT_EQ(r.nth("put status=", 1, 200s), "put status=0") << r.dump();
  EXPECT_TRUE(wait_until([&] { return fs::exists(root + "/up.bin"); }, 30s));
  EXPECT_TRUE(read_file(root + "/up.bin") == three) << "the file after the resume";
  EXPECT_FALSE(fs::exists(root + "/.hvpd-part-up.bin"));

  // Cut again, and the server's file changes before the resume: the
  // client's request of it is refused, and neither side keeps anything.
  ASSERT_NO_FATAL_FAILURE(cut("dropat 1000000", "get four.bin /data/ftc/again.bin", "drop link rc=0", 3));
  std::ofstream(root + "/four.bin", std::ios::binary | std::ios::app) << "changed";
  r.cmd(resume);
  const std::string failed = r.nth("get status=", 2, 200s);
  EXPECT_NE(failed, "") << r.dump();
  EXPECT_NE(failed, "get status=0") << r.dump();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec) && !fs::exists(b_rec); }, 60s)) << r.dump();
  EXPECT_FALSE(fs::exists(r.a->path("/data/ftc/again.bin")));

  r.cmd("close");
  EXPECT_NE(r.nth("close status=", 4), "") << r.dump();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop_and_check_obex_capture(r.d.d, r.b, &cap));
  // tshark reads the session requests: the create and the three resumes.
  std::string err;
  int sessions = 0;
  for (const auto& row : hvp::test::capture_fields(cap, {"obex.opcode"}, "obex.opcode", &err)) {
    if (!row.empty() && !row[0].empty() && (std::stol(row[0], nullptr, 0) & 0x7F) == 0x07) ++sessions;
  }
  EXPECT_EQ(err, "");
  EXPECT_GE(sessions, 4) << cap;
}

// The server's answer to A's last request is lost with the link (A's side
// drops it before its client sees it): on resume A asks again under the
// number the server answered, and the server answers the same chunk again
// (the get) or writes it once (the put): both files arrive byte for byte.
// In single response mode the get goes on from the offset A got to.
TEST_P(FtpClientResume, AnAnswerLostWithTheLinkIsAskedForAgain) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  ASSERT_NO_FATAL_FAILURE(start("ftp-client-lost-answer", 5));

  ASSERT_NO_FATAL_FAILURE(
      cut("dropanswer 1000000", "get four.bin /data/ftc/four.bin", "drop link before answer rc=0", 1));
  r.cmd(resume);
  ASSERT_EQ(r.nth("get status=", 1, 200s), "get status=0") << r.dump();
  EXPECT_TRUE(read_file(r.a->path("/data/ftc/four.bin")) == four) << "the file after the resume";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec) && !fs::exists(b_rec); }, 60s)) << "records used up";

  if (GetParam()) {
    // In single response mode a put's only answer after the first is the
    // final one, whose loss this test does not cover.
    r.cmd("close");
    EXPECT_NE(r.nth("close status=", 2), "") << r.dump();
    return;
  }
  const std::string three = pattern(3 * 1024 * 1024, 6);
  std::ofstream(r.a->path("/data/ftc/up.bin"), std::ios::binary) << three;
  ASSERT_NO_FATAL_FAILURE(cut("dropanswer 1000000", "put /data/ftc/up.bin", "drop link before answer rc=0", 2));
  r.cmd(resume);
  EXPECT_EQ(r.nth("put status=", 1, 200s), "put status=0") << r.dump();
  EXPECT_TRUE(wait_until([&] { return fs::exists(root + "/up.bin"); }, 30s)) << r.dump();
  EXPECT_TRUE(read_file(root + "/up.bin") == three) << "the file after the resume";

  r.cmd("close");
  EXPECT_NE(r.nth("close status=", 3), "") << r.dump();
}

// The answer lost with the link is the last one, with which the server ended
// the operation: after the resume the request asked again under the answered
// number gets that same answer again, so the get and the put complete byte
// for byte.
TEST_P(FtpClientResume, AFinalAnswerLostWithTheLinkIsSentAgain) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  ASSERT_NO_FATAL_FAILURE(start("ftp-client-lost-final", 7));
  size_t drops = 0;
  if (!GetParam()) {
    // (In single response mode the answers stream: which one a drop takes is not known.)
    // A whole get first gives the parts the file comes in; the drop takes the answer after the
    // last but one, the final one.
    const std::string small = pattern(50000, 8);
    std::ofstream(root + "/small.bin", std::ios::binary) << small;
    const size_t before = r.p.lines("progress ").size();
    r.cmd("get small.bin /data/ftc/first.bin");
    ASSERT_EQ(r.nth("get status=", 1), "get status=0") << r.dump();
    const std::vector<std::string> parts = r.p.lines("progress ");
    ASSERT_GE(parts.size(), before + 2) << r.dump();
    unsigned long long all_but_last = 0;
    for (size_t i = before; i + 1 < parts.size(); ++i) all_but_last += std::stoull(parts[i].substr(parts[i].rfind(' ')));
    ASSERT_NO_FATAL_FAILURE(cut("dropanswer " + std::to_string(all_but_last), "get small.bin /data/ftc/small.bin",
                                "drop link before answer rc=0", ++drops));
    EXPECT_EQ(r.p.lines("get status=").size(), 1u) << "suspended, not ended: " << r.dump();
    r.cmd(resume);
    ASSERT_EQ(r.nth("get status=", 2, 200s), "get status=0") << r.dump();
    EXPECT_TRUE(read_file(r.a->path("/data/ftc/small.bin")) == small) << "the file after the resume";
    EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec) && !fs::exists(b_rec); }, 60s)) << "records used up";
  }
  const std::string up = pattern(200000, 9);
  std::ofstream(r.a->path("/data/ftc/up.bin"), std::ios::binary) << up;
  ASSERT_NO_FATAL_FAILURE(cut("dropanswer " + std::to_string(up.size()), "put /data/ftc/up.bin",
                              "drop link before answer rc=0", ++drops));
  r.cmd(resume);
  EXPECT_EQ(r.nth("put status=", 1, 200s), "put status=0") << r.dump();
  EXPECT_TRUE(wait_until([&] { return read_file(root + "/up.bin") == up; }, 30s)) << r.dump();
  EXPECT_FALSE(fs::exists(root + "/.hvpd-part-up.bin"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec) && !fs::exists(b_rec); }, 60s)) << "records used up";
  r.cmd("close");
  EXPECT_NE(r.nth("close status=", drops + 1), "") << r.dump();
}

// B's daemon itself restarts while the session is suspended. Ended cleanly
// (SIGTERM) and started again on the same controller, it takes the stored
// session back and A resumes it: the 4 MB get and the 3 MB put arrive byte
// for byte, the put's target only whole. Killed (SIGKILL) or ended cleanly
// in the middle of a get or a put, it has nothing stored, and the restarted
// server refuses the resume: nothing is left under the target name, the
// client keeps no record, and a new session works.
TEST_P(FtpClientResume, ASessionResumesAfterTheServerDaemonRestarts) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  ASSERT_NO_FATAL_FAILURE(start("ftp-client-restart", 7));

  ASSERT_NO_FATAL_FAILURE(cut("dropat 1000000", "get four.bin /data/ftc/four.bin", "drop link rc=0", 1));
  ASSERT_NO_FATAL_FAILURE(stop_server(SIGTERM));
  ASSERT_NO_FATAL_FAILURE(start_server_again());
  r.cmd(resume);
  ASSERT_EQ(r.nth("get status=", 1, 200s), "get status=0") << r.dump();
  EXPECT_TRUE(read_file(r.a->path("/data/ftc/four.bin")) == four) << "the file after the resume";
  EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec) && !fs::exists(b_rec); }, 60s)) << "records used up";

  const std::string three = pattern(3 * 1024 * 1024, 8);
  std::ofstream(r.a->path("/data/ftc/up.bin"), std::ios::binary) << three;
  ASSERT_NO_FATAL_FAILURE(cut("dropat 1000000", "put /data/ftc/up.bin", "drop link rc=0", 2));
  ASSERT_NO_FATAL_FAILURE(stop_server(SIGTERM));
  ASSERT_NO_FATAL_FAILURE(start_server_again());
  EXPECT_FALSE(fs::exists(root + "/up.bin"));
  EXPECT_TRUE(fs::exists(root + "/.hvpd-part-up.bin")) << "the part is kept for the resume";
  r.cmd(resume);
  EXPECT_EQ(r.nth("put status=", 1, 200s), "put status=0") << r.dump();
  EXPECT_TRUE(wait_until([&] { return fs::exists(root + "/up.bin"); }, 30s)) << r.dump();
  EXPECT_TRUE(read_file(root + "/up.bin") == three) << "the file after the resume";
  EXPECT_FALSE(fs::exists(root + "/.hvpd-part-up.bin"));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec) && !fs::exists(b_rec); }, 60s)) << "records used up";

  // A session of its own, with a new nonce, once its first listing is in.
  auto open_new = [&] {
    const size_t opens = r.p.lines("open service=").size(), lists = r.p.lines("list bytes=").size();
    r.cmd("open " + r.hex12 + (GetParam() ? " srm" : "") + " nonce=0x600d");
    ASSERT_NE(r.nth("open service=8", opens + 1), "") << r.dump();
    ASSERT_NE(r.nth("list bytes=", lists + 1), "") << r.dump();
  };
  // Ended by `sig` once `grown` (the file being written) holds a megabyte,
  // in the middle of the transfer, and started again once A's link is gone.
  // Nothing was stored: a kill stores nothing, and a clean end stops the
  // server, which ends its session instead of suspending it. So the resume
  // is refused, and the client closes (the session's operation ends with
  // it) keeping no record.
  auto end_mid = [&](int sig, const std::string& op, const std::string& grown) {
    const size_t closes = r.p.lines("close status=").size();
    const size_t opens = r.p.lines("open service=").size();
    // A killed put leaves its part behind: the wait below is for this op's bytes.
    fs::remove(grown);
    r.cmd(op);
    ASSERT_TRUE(wait_until([&] {
      std::error_code ec;
      return fs::file_size(grown, ec) > 1000000 && !ec;
    }, 120s)) << r.dump();
    ASSERT_NO_FATAL_FAILURE(stop_server(sig));
    ASSERT_NE(r.nth("close status=", closes + 1), "") << r.dump();
    ASSERT_TRUE(wait_until([&] { return fs::exists(a_rec); }, 60s)) << r.dump();
    ASSERT_NO_FATAL_FAILURE(start_server_again());
    EXPECT_FALSE(fs::exists(b_rec)) << "nothing was stored";
    r.cmd(resume);
    const std::string closed = r.nth("close status=", closes + 2, 200s);
    EXPECT_NE(closed, "") << r.dump();
    EXPECT_NE(closed, "close status=0") << r.dump();
    EXPECT_TRUE(wait_until([&] { return !fs::exists(a_rec); }, 60s)) << r.dump();
    EXPECT_EQ(r.p.lines("open service=").size(), opens) << "the refused session never opened";
  };
  const std::string killed = pattern(3 * 1024 * 1024, 9);
  std::ofstream(r.a->path("/data/ftc/killed.bin"), std::ios::binary) << killed;
  const std::string part = root + "/.hvpd-part-killed.bin", got = r.a->path("/data/ftc/got.bin");
  struct Ended {
    int sig;
    std::string op, grown, target;
  };
  const Ended ended[] = {
      {SIGKILL, "put /data/ftc/killed.bin", part, root + "/killed.bin"},
      {SIGKILL, "get four.bin /data/ftc/got.bin", got, got},
      {SIGTERM, "put /data/ftc/killed.bin", part, root + "/killed.bin"},
      {SIGTERM, "get four.bin /data/ftc/got.bin", got, got},
  };
  for (const Ended& e : ended) {
    SCOPED_TRACE(std::to_string(e.sig) + " " + e.op);
    if (&e != ended) {
      ASSERT_NO_FATAL_FAILURE(open_new());
    }
    ASSERT_NO_FATAL_FAILURE(end_mid(e.sig, e.op, e.grown));
    EXPECT_FALSE(fs::exists(e.target)) << "nothing half written under the target name";
  }

  // A new session gets and puts both files whole.
  const size_t gets = r.p.lines("get status=").size(), puts = r.p.lines("put status=").size();
  ASSERT_NO_FATAL_FAILURE(open_new());
  r.cmd("get four.bin /data/ftc/got.bin");
  EXPECT_EQ(r.nth("get status=", gets + 1, 200s), "get status=0") << r.dump();
  EXPECT_TRUE(read_file(got) == four) << "the file of the new session";
  r.cmd("put /data/ftc/killed.bin");
  EXPECT_EQ(r.nth("put status=", puts + 1, 200s), "put status=0") << r.dump();
  EXPECT_TRUE(wait_until([&] { return fs::exists(root + "/killed.bin"); }, 30s)) << r.dump();
  EXPECT_TRUE(read_file(root + "/killed.bin") == killed) << "the file of the new session";
  EXPECT_FALSE(fs::exists(part));

  const size_t closes = r.p.lines("close status=").size();
  r.cmd("close");
  EXPECT_NE(r.nth("close status=", closes + 1), "") << r.dump();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop_and_check_obex_capture(r.d.d, r.b, &cap));
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpClientResume, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return std::string(i.param ? "SingleResponseMode" : "EachPacketAnswered");
                         });

TEST(FtpClient, ARefusingApplicationLeavesTheFolderAsItWas) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("ftp-client-no");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, "--no"));
  const std::string root = r.b->path("/data/ftroot");
  std::ofstream(root + "/keep.txt", std::ios::binary) << "keep";
  std::ofstream(r.b->path("/data/misc/bluetoothd/browselist.txt")) << "keep.txt\n";
  std::ofstream(r.a->path("/data/ftc/keep.txt"), std::ios::binary) << "other";
  r.cmd("open " + r.hex12);
  ASSERT_NE(r.nth("open service=8", 1), "") << r.dump();
  // A refused listing is an empty one: the adaptation ends it at its first entry.
  ASSERT_NE(r.nth("list bytes=", 1).find("status=0"), std::string::npos) << r.dump();
  EXPECT_EQ(listing(r).find("keep.txt"), std::string::npos) << listing(r);
  // Every operation is refused with its status, the folder untouched.
  struct Case {
    const char* cmd;
    const char* answer;
  };
  const Case cases[] = {
      {"put /data/ftc/keep.txt", "put status=2"}, {"get keep.txt /data/ftc/got.txt", "get status=2"},
      {"rm keep.txt", "remove status=2"},        {"mkdir made", "mkdir status=1"},
      {"move keep.txt moved.txt", "move status=1"},
  };
  for (const Case& c : cases) {
    const std::string word = std::string(c.answer).substr(0, std::string(c.answer).find(' '));
    const size_t before = r.p.lines(word + " ").size();
    r.cmd(c.cmd);
    EXPECT_EQ(r.nth(word + " ", before + 1), c.answer) << c.cmd << "\n" << r.dump();
  }
  EXPECT_EQ(read_file(root + "/keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(root + "/made"));
  EXPECT_FALSE(fs::exists(root + "/moved.txt"));
  EXPECT_FALSE(fs::exists(r.a->path("/data/ftc/got.txt")));
  r.cmd("close");
  EXPECT_NE(r.nth("close status=", 1), "") << r.dump();
}

// A server that challenges every CONNECT: the challenge reaches the
// application, a wrong password leaves the client unconnected, the right
// one connects.
TEST(FtpClient, AnswersTheServersChallengeWithTheApplicationsPassword) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("ftp-client-auth");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  const std::string ftc = hvp::test::built_program("tests/support/ftc_peer");
  const std::string obx = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(ftc.empty() || obx.empty()) << "ftc_peer or obx_peer not built";
  Node* b = sbx.add_node();
  ASSERT_NE(b, nullptr) << sbx.error();
  hvp::test::ScriptedPeer server;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(b, obx, "obx", "OBX_PEER_OUT", "OBX_PEER_CMD", {}, "up", &server));
  ASSERT_NO_FATAL_FAILURE(server.cmd("server 5 0 pw=secret record=0x1106"));
  ASSERT_TRUE(server.wait_for("record ok", 20s)) << server.dump();
  Node* a = sbx.add_node();
  ASSERT_NE(a, nullptr) << sbx.error();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(a, ftc, "ftc", "FTC_PEER_OUT", "FTC_PEER_CMD", {}, "up", &r.p));
  r.cmd("open " + server.addr);
  EXPECT_NE(r.nth("auth realm=", 1), "") << r.dump() << server.dump();
  // Refused, the server challenges again; the application gives up.
  r.cmd("auth wrong");
  EXPECT_NE(r.nth("auth realm=", 2), "") << r.dump() << server.dump();
  r.cmd("close");
  EXPECT_NE(r.nth("close status=", 1), "") << r.dump() << server.dump();
  EXPECT_TRUE(r.p.lines("open ").empty()) << r.dump();
  EXPECT_TRUE(server.has("sr auth fail")) << server.dump();
  const size_t asked = r.p.lines("auth realm=").size();
  r.cmd("open " + server.addr);
  EXPECT_NE(r.nth("auth realm=", asked + 1), "") << r.dump() << server.dump();
  r.cmd("auth secret");
  EXPECT_NE(r.nth("open service=8", 1), "") << r.dump() << server.dump();
  EXPECT_TRUE(server.has("sr auth ok")) << server.dump();
}

// A phonebook server's record with a GOEP PSM but no profile version: used
// over L2CAP as version 1.2; a pull of the phonebook's size only (MaxListCount
// 0) reports the parameters and makes no local file.
TEST(FtpClient, PhonebookRecordWithAPsmAndAPullOfItsSizeOnly) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("ftp-client-pbap");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  const std::string ftc = hvp::test::built_program("tests/support/ftc_peer");
  const std::string obx = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(ftc.empty() || obx.empty()) << "ftc_peer or obx_peer not built";
  Node* b = sbx.add_node();
  ASSERT_NE(b, nullptr) << sbx.error();
  hvp::test::ScriptedPeer server;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(b, obx, "obx", "OBX_PEER_OUT", "OBX_PEER_CMD", {}, "up", &server));
  ASSERT_NO_FATAL_FAILURE(server.cmd("server 5 0x1005 record=0x112F"));
  ASSERT_TRUE(server.wait_for("record ok", 20s)) << server.dump();
  Node* a = sbx.add_node();
  ASSERT_NE(a, nullptr) << sbx.error();
  fs::create_directories(a->path("/data/ftc"));
  Rig r;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(a, ftc, "ftc", "FTC_PEER_OUT", "FTC_PEER_CMD", {}, "up", &r.p));
  r.cmd("open " + server.addr + " pbap");
  EXPECT_EQ(r.nth("open service=", 1), "open service=22 version=0x0102") << r.dump() << server.dump();
  EXPECT_TRUE(server.has("sr connect")) << server.dump();
  EXPECT_NE(server.text().find("l2c"), std::string::npos) << server.dump();
  r.cmd("pbget telecom/pb.vcf /data/ftc/pb.vcf 0");
  EXPECT_NE(r.nth("phonebook size=", 1), "") << r.dump() << server.dump();
  EXPECT_EQ(r.nth("get status=", 1), "get status=0") << r.dump() << server.dump();
  EXPECT_FALSE(fs::exists(a->path("/data/ftc/pb.vcf")));
  // A put is not a phonebook operation.
  std::ofstream(a->path("/data/ftc/x.vcf")) << "x";
  r.cmd("put /data/ftc/x.vcf");
  EXPECT_EQ(r.nth("put status=", 1), "put status=2") << r.dump();
}

// Against a daemon whose only OBEX service is object push: folder browsing
// alone finds nothing (close status 7); with object push allowed too, the
// search falls back to it and the client pushes a card there.
TEST(FtpClient, FallsBackToObjectPushWhenThePeerHasNoFolderBrowsing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("ftp-client-opp");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  r.bin = hvpd_test::hvpd_binary();
  r.ctl = hvp::test::built_program("tools/hvpctl");
  r.ftc = hvp::test::built_program("tests/support/ftc_peer");
  ASSERT_FALSE(r.bin.empty() || r.ctl.empty() || r.ftc.empty()) << "hvpd, hvpctl or ftc_peer not built";
  r.b = sbx.add_node();
  ASSERT_NE(r.b, nullptr) << sbx.error();
  fs::create_directories(r.b->path("/data/opp"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(r.b, r.bin, r.ctl, "b", &r.d, {{"service.qlmr.bt.activation", "1"}},
                                                      "OPS Supported Formats"));
  const auto on = run_ctl(r.b, {r.ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(on.first, 0) << on.second;
  hvp::test::SpawnOptions o;
  o.name = "opp-serve";
  r.serve = r.b->spawn({r.ctl, "opp", "serve", "--folder", "/data/opp", "--yes"}, o);
  ASSERT_NE(r.serve, nullptr) << r.b->error();
  ASSERT_TRUE(hvp::test::wait_log(r.serve, "opp serving", 20000ms)) << r.serve->log();
  r.a = sbx.add_node();
  ASSERT_NE(r.a, nullptr) << sbx.error();
  fs::create_directories(r.a->path("/data/ftc"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(r.a, r.ftc, "ftc", "FTC_PEER_OUT", "FTC_PEER_CMD", {}, "up", &r.p));
  for (char c : r.d.addr) {
    if (c != ':') r.hex12.push_back(c);
  }
  r.cmd("open " + r.hex12 + " ftp");
  EXPECT_EQ(r.nth("close status=", 1), "close status=7") << r.dump();
  EXPECT_EQ(r.p.lines("open ").size(), 0u) << r.dump();

  const std::string card = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nEND:VCARD\r\n";
  std::ofstream(r.a->path("/data/ftc/jane.vcf"), std::ios::binary) << card;
  r.cmd("open " + r.hex12 + " ftp+opp srm");
  ASSERT_NE(r.nth("open service=7", 1), "") << r.dump();
  r.cmd("ls");
  EXPECT_EQ(r.nth("list bytes=", 1), "list bytes=0 status=1") << r.dump();
  r.cmd("put /data/ftc/jane.vcf");
  EXPECT_EQ(r.nth("put status=", 1), "put status=0") << r.dump();
  EXPECT_TRUE(wait_until([&] { return read_file(r.b->path("/data/opp/jane.vcf")) == card; }, 30s)) << r.dump();
  r.cmd("close");
  EXPECT_EQ(r.nth("close status=", 2), "close status=0") << r.dump();
}

// A hostile client on the server's RFCOMM channel: names that would leave
// the root, links inside it pointing out, a lying length, a folder chain
// past the path limit, ABORT mid-GET and an abort storm mid-PUT are
// answered with errors, nothing is read or written outside the root, and
// the server then serves a good put.
TEST(FtpServerHostile, RawClientNeverLeavesTheRootAndTheServerServesOn) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("ftp-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, "--yes", true));
  const std::string root = r.b->path("/data/ftroot");
  fs::create_directories(r.b->path("/data/outside"));
  std::ofstream(r.b->path("/data/outside/secret"), std::ios::binary) << "SECRETSECRET";
  fs::create_symlink(r.b->path("/data/outside/secret"), root + "/link");
  fs::create_directory_symlink(r.b->path("/data/outside"), root + "/dirlink");
  const auto found = run_ctl(r.a, {r.ctl, "services", r.d.addr}, "services", 60000ms);
  ASSERT_EQ(found.first, 0) << found.second;
  const size_t at = found.second.find(" 0x1106 ");
  ASSERT_NE(at, std::string::npos) << found.second;
  const size_t ch = found.second.find(" channel ", at);
  ASSERT_NE(ch, std::string::npos) << found.second;
  const std::string scn = std::to_string(std::stoi(found.second.substr(ch + 9)));

  r.cmd("rawrfc " + r.hex12 + " " + scn);
  ASSERT_TRUE(wait_until([&] { return r.p.has("raw open"); }, 60s)) << r.dump();
  // Each request's answer: the hex of the response (a command line holds 2,048 characters).
  auto ask = [&](const std::string& bytes) {
    EXPECT_LE(bytes.size(), 1000u);
    const size_t before = r.p.lines("raw rx ").size();
    r.cmd("raw " + hex(bytes));
    return r.nth("raw rx ", before + 1, 60s);
  };
  const std::string target = "\x46" + u16(19) +
                             std::string("\xF9\xEC\x7B\xC4\x95\x3C\x11\xD2\x98\x4E\x52\x54\x00\xDC\x9E\x09", 16);
  const std::string conn = ask(request(0x80, std::string("\x10\x00", 2) + u16(0x1000) + target));
  ASSERT_EQ(conn.substr(0, 9), "raw rx a0") << r.dump();
  const size_t cb = conn.find("cb", 9 + 12);
  ASSERT_NE(cb, std::string::npos) << conn;
  std::string id;
  for (size_t i = cb + 2; i + 1 < cb + 10; i += 2) id.push_back(static_cast<char>(std::stoi(conn.substr(i, 2), nullptr, 16)));
  const std::string cid = "\xCB" + id;

  struct Case {
    const char* what;
    std::string bytes;
    const char* answers;  // the response codes allowed, as hex pairs
  };
  const std::string evil = "EVIL";
  const Case cases[] = {
      {"put ../x", request(0x82, cid + name_hdr("../x") + body_hdr(evil, true)), "c0"},
      {"put a/../../x", request(0x82, cid + name_hdr("a/../../x") + body_hdr(evil, true)), "c0"},
      {"put /etc/passwd", request(0x82, cid + name_hdr("/etc/passwd") + body_hdr(evil, true)), "c0"},
      {"put with an inner NUL", request(0x82, cid + name_hdr(std::string("x\0y", 3)) + body_hdr(evil, true)), "c0"},
      // The link itself is replaced by the whole object, as a put replaces a file.
      {"put over a folder link", request(0x82, cid + name_hdr("dirlink") + body_hdr(evil, true)), "a0 c0 c1 c3 c4"},
      {"get ..", request(0x83, cid + name_hdr("..")), "c0"},
      {"get a link pointing out", request(0x83, cid + name_hdr("link")), "c0 c1 c3 c4 d0"},
      {"setpath ..", request(0x85, std::string("\x02\x00", 2) + cid + name_hdr("..")), "c0 c4"},
      {"setpath a/b", request(0x85, std::string("\x02\x00", 2) + cid + name_hdr("a/b")), "c0"},
      {"setpath into a folder link", request(0x85, std::string("\x02\x00", 2) + cid + name_hdr("dirlink")), "c0 c1 c3 c4"},
      {"setpath above the root", request(0x85, std::string("\x03\x00", 2) + cid), "c0 c3 c4"},
      {"put longer than its length", request(0x82, cid + name_hdr("lie.bin") + length_hdr(4) + body_hdr(std::string(30, 'L'), true)), "c0 c3 cb cd d0"},
      {"delete ../x", request(0x82, cid + name_hdr("../x")), "c0"},
      // Longer than a name may be: refused, never cut; as long as a folder
      // entry may be: stored whole under it.
      {"put of 300 characters", request(0x82, cid + name_hdr(std::string(296, 'n') + ".bin") + body_hdr(evil, true)), "c0"},
      {"put of 255 characters", request(0x82, cid + name_hdr(std::string(251, 'm') + ".bin") + body_hdr(evil, true)), "a0"},
  };
  for (const Case& c : cases) {
    const std::string got = ask(c.bytes);
    ASSERT_GE(got.size(), 9u) << c.what << "\n" << r.dump();
    EXPECT_NE(std::string(c.answers).find(got.substr(7, 2)), std::string::npos) << c.what << ": " << got;
    EXPECT_EQ(got.find(hex("SECRET")), std::string::npos) << c.what << ": " << got;
  }
  // A chain of folders made and entered until the path is too long: refused
  // from then on, and back at the root afterwards.
  size_t made = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string got = ask(request(0x85, std::string("\x00\x00", 2) + cid + name_hdr(std::string(20, 'd'))));
    if (got.substr(7, 2) != "a0") break;
    ++made;
  }
  EXPECT_GT(made, 2u);
  EXPECT_LT(made, 60u) << "no bound on the path";
  EXPECT_EQ(ask(request(0x85, std::string("\x02\x00", 2) + cid + name_hdr(""))).substr(7, 2), "a0");
  // ABORT in the middle of a GET: answered, the server serves on.
  std::ofstream(root + "/big.bin", std::ios::binary) << std::string(200000, 'B');
  std::ofstream(r.b->path("/data/misc/bluetoothd/browselist.txt")) << "big.bin\n";
  EXPECT_EQ(ask(request(0x83, cid + name_hdr("big.bin"))).substr(7, 2), "90") << r.dump();
  const size_t aborts = hvp::test::count_of(r.p.text(), "raw rx a00003");
  r.cmd("raw " + hex(request(0xFF, cid)));
  EXPECT_TRUE(wait_until([&] { return hvp::test::count_of(r.p.text(), "raw rx a00003") > aborts; }, 60s)) << r.dump();
  // An abort storm in the middle of a put, its ABORTs in one burst, faster
  // than they are answered: answered, the session kept, nothing left behind.
  ask(request(0x02, cid + name_hdr("storm.bin") + length_hdr(100000) + body_hdr(std::string(30, 'S'), false)));
  const size_t answered = hvp::test::count_of(r.p.text(), "raw rx a0");
  r.cmd("raw " + hex(request(0xFF, cid)) + " 20");
  EXPECT_TRUE(wait_until([&] { return hvp::test::count_of(r.p.text(), "raw rx a0") > answered; }, 60s)) << r.dump();
  EXPECT_FALSE(wait_until([&] { return r.p.has("raw closed"); }, 3s)) << r.dump();
  // The server serves on in the same session: a good put lands whole.
  const std::string good = ask(request(0x82, cid + name_hdr("good.bin") + length_hdr(4) + body_hdr("GOOD", true)));
  EXPECT_NE(good, "") << r.dump();
  EXPECT_TRUE(wait_until([&] { return read_file(root + "/good.bin") == "GOOD"; }, 60s)) << r.dump();
  EXPECT_EQ(read_file(root + "/" + std::string(251, 'm') + ".bin"), evil);
  EXPECT_EQ(read_file(r.b->path("/data/outside/secret")), "SECRETSECRET");
  for (const auto& e : fs::recursive_directory_iterator(r.b->path("/data"))) {
    const std::string n = e.path().filename().string();
    EXPECT_TRUE(n != "x" && n != "passwd" && n != "lie.bin" && n != "storm.bin" &&
                n.find(".hvpd-part") == std::string::npos && n.find("nnnn") == std::string::npos)
        << e.path();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(r.b->path("/data/outside")), fs::directory_iterator()), 1);
}

// A hostile client packing, storming and lying on the server's channel, one
// connection per case: many requests in one write, CONNECT storms, a packet
// of 64 kB whose bytes never come and a close in the middle of it, a header
// past its packet, a FIFO where a file belongs. After each, on the same
// connection or on a new one when the server dropped it, a good GET is
// answered. Then a client that stops reading mid-GET: SIGTERM ends the
// daemon at once with its marks cleared.
TEST(FtpServerHostile, PackedStormingAndLyingClientsLeaveItServingAndSigtermEndsItMidTransfer) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("ftp-storm");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start_rig(sbx, &r, "--yes", true));
  const std::string root = r.b->path("/data/ftroot");
  const std::string small = "SMALL-FILE-CONTENT";
  std::ofstream(root + "/small.txt", std::ios::binary) << small;
  std::ofstream(root + "/big.bin", std::ios::binary) << pattern(3u << 20, 5);
  ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0600), 0);
  const auto found = run_ctl(r.a, {r.ctl, "services", r.d.addr}, "services", 60000ms);
  ASSERT_EQ(found.first, 0) << found.second;
  const size_t at = found.second.find(" 0x1106 ");
  ASSERT_NE(at, std::string::npos) << found.second;
  const size_t ch = found.second.find(" channel ", at);
  ASSERT_NE(ch, std::string::npos) << found.second;
  const std::string scn = std::to_string(std::stoi(found.second.substr(ch + 9)));
  const std::string target = "\x46" + u16(19) +
                             std::string("\xF9\xEC\x7B\xC4\x95\x3C\x11\xD2\x98\x4E\x52\x54\x00\xDC\x9E\x09", 16);
  const std::string connect = request(0x80, std::string("\x10\x00", 2) + u16(0x1000) + target);
  size_t opens = 0;
  // A new connection: its connection id header.
  auto open = [&]() -> std::string {
    r.cmd("rawrfc " + r.hex12 + " " + scn);
    if (!wait_until([&] { return hvp::test::count_of(r.p.text(), "raw open") > opens; }, 60s)) return "";
    ++opens;
    const size_t before = r.p.lines("raw rx ").size();
    r.cmd("raw " + hex(connect));
    const std::string conn = r.nth("raw rx ", before + 1, 60s);
    const size_t cb = conn.find("cb", 9 + 12);
    if (conn.substr(0, 9) != "raw rx a0" || cb == std::string::npos) return "";
    std::string id;
    for (size_t i = cb + 2; i + 1 < cb + 10; i += 2) id.push_back(static_cast<char>(std::stoi(conn.substr(i, 2), nullptr, 16)));
    return "\xCB" + id;
  };
  const std::string want = hex(small);
  struct Case {
    const char* what;
    std::function<std::string(const std::string& cid)> bytes;
    int times;
  };
  auto get = [](const std::string& cid, const std::string& name) { return request(0x83, cid + name_hdr(name)); };
  const Case cases[] = {
      {"three GETs in one write", [&](const std::string& c) { return get(c, "small.txt") + get(c, "small.txt") + get(c, "small.txt"); }, 1},
      {"a PUT and a GET in one write", [&](const std::string& c) { return request(0x82, c + name_hdr("packed.bin") + body_hdr("PACKED", true)) + get(c, "small.txt"); }, 1},
      {"a CONNECT storm", [&](const std::string&) { return connect; }, 60},
      {"CONNECTs packed in one write", [&](const std::string&) { std::string b; for (int i = 0; i < 20; ++i) b += connect; return b; }, 1},
      {"a GET of a FIFO", [&](const std::string& c) { return get(c, "pipe"); }, 1},
      {"a PUT onto a FIFO's name", [&](const std::string& c) { return request(0x82, c + name_hdr("pipe") + length_hdr(4) + body_hdr("FIFO", true)); }, 1},
      {"a header past its packet", [&](const std::string& c) { return request(0x83, c + std::string("\x01\xFF\xF0", 3) + "ab"); }, 1},
      {"a packet shorter than its header", [&](const std::string&) { return std::string("\x83\x00\x01", 3); }, 1},
      {"a 64 kB packet whose bytes never come", [&](const std::string& c) { return std::string("\x82\xFF\xFF", 3) + c; }, 1},
  };
  size_t closes = 0;  // "raw closed" lines seen for the links before this one
  auto is_closed = [&] { return hvp::test::count_of(r.p.text(), "raw closed") > closes; };
  auto close_link = [&] {
    if (!is_closed()) r.cmd("rawclose");
    const bool gone = wait_until(is_closed, 60s);
    closes = hvp::test::count_of(r.p.text(), "raw closed");
    return gone;
  };
  // The good GET, continued until its body comes; false when the link went first.
  auto served = [&](const std::string& cid) {
    const size_t seen = hvp::test::count_of(r.p.text(), want);
    for (int step = 0; step < 4 && !is_closed(); ++step) {
      const size_t rx = r.p.lines("raw rx ").size();
      r.cmd("raw " + hex(step == 0 ? get(cid, "small.txt") : request(0x83, cid)));
      wait_until([&] { return r.p.lines("raw rx ").size() > rx || is_closed(); }, 60s);
      if (hvp::test::count_of(r.p.text(), want) > seen) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string cid = open();
    ASSERT_FALSE(cid.empty()) << r.dump();
    r.cmd("raw " + hex(c.bytes(cid)) + " " + std::to_string(c.times));
    // The server's answers to what it took, before the good request.
    wait_until([&] { return false; }, 2s);
    // Left waiting for bytes that never come: the link closes mid-packet.
    if (std::string(c.what).find("64 kB") != std::string::npos) {
      ASSERT_TRUE(close_link()) << r.dump();
      cid = open();
      ASSERT_FALSE(cid.empty()) << r.dump();
    }
    bool ok = !is_closed() && served(cid);
    if (!ok) {
      // Dropped: a new link is served.
      ASSERT_TRUE(close_link()) << r.dump();
      cid = open();
      ASSERT_FALSE(cid.empty()) << r.dump();
      ok = served(cid);
    }
    EXPECT_TRUE(ok) << r.dump();
    ASSERT_TRUE(close_link()) << r.dump();
    ASSERT_TRUE(r.d.d->running()) << r.d.d->log();
  }
  EXPECT_TRUE(fs::is_fifo(root + "/pipe") || read_file(root + "/pipe") == "FIFO");

  // A GET whose answers are never read, the channel's flow held: SIGTERM ends it.
  const std::string cid = open();
  ASSERT_FALSE(cid.empty()) << r.dump();
  r.cmd("rawhold on");
  r.cmd("raw " + hex(request(0x83, cid + name_hdr("big.bin"))));
  for (int i = 0; i < 20; ++i) r.cmd("raw " + hex(request(0x83, cid)));
  EXPECT_TRUE(hvp::test::wait_log(r.serve, "access get", 30000ms)) << r.dump();
  wait_until([&] { return false; }, 2s);
  ASSERT_TRUE(r.d.d->signal(SIGTERM));
  const auto rc = r.d.d->wait(60000ms);
  ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM mid-transfer\n" << r.d.d->log();
  EXPECT_EQ(*rc, 0) << r.d.d->log();
  EXPECT_EQ(read_file(r.b->path("/data/property/service.qlmr.bt.hvpd")), "0");
  EXPECT_EQ(read_file(r.b->path("/data/property/service.qlmr.bt.hvpd_pid")), "0");
  for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(r.d.d->log().find(bad), std::string::npos) << r.d.d->log();
  }
}

}  // namespace
