// The file transfer client between two daemons on the emulated air: A's
// client (driven by tests/support/bin/ftc_peer) against B's server behind
// `hvpctl ftp serve`. A finds the folder browsing record, connects, lists
// the root, makes a folder, puts and gets files byte for byte, copies,
// moves and deletes, and changes folders up and down; a refusing
// application leaves everything as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvpd_test::read_file;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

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
  std::string dump() const { return p.dump() + "\n--- serve:\n" + (serve ? serve->log() : "") + "\n--- B:\n" + d.d->log(); }
};

Process* start_serve(Rig& r, const char* name, const char* answer) {
  hvp::test::SpawnOptions o;
  o.name = name;
  Process* s = r.b->spawn({r.ctl, "ftp", "serve", "/data/ftroot", answer}, o);
  EXPECT_NE(s, nullptr) << r.b->error();
  EXPECT_TRUE(s != nullptr && hvp::test::wait_log(s, "enabled", 30000ms)) << (s ? s->log() : "");
  return s;
}

// Use with ASSERT_NO_FATAL_FAILURE: B serving /data/ftroot (prepared by the
// caller through `prep`), its pairing answered yes, and A's client up.
void start_rig(hvp::test::Sandbox& sbx, Rig* r, const char* answer) {
  r->bin = hvpd_test::hvpd_binary();
  r->ctl = hvp::test::built_program("tools/hvpctl");
  r->ftc = hvp::test::built_program("tests/support/ftc_peer");
  ASSERT_FALSE(r->bin.empty() || r->ctl.empty() || r->ftc.empty()) << "hvpd, hvpctl or ftc_peer not built";
  r->b = sbx.add_node();
  ASSERT_NE(r->b, nullptr) << sbx.error();
  fs::create_directories(r->b->path("/data/ftroot"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(r->b, r->bin, r->ctl, "b", &r->d,
                                                      {{"service.qlmr.bt.activation", "1"}},
                                                      "btapp_bts_init: sub-system BTS registered"));
  r->serve = start_serve(*r, "serve", answer);
  ASSERT_NE(r->serve, nullptr);
  ASSERT_TRUE(hvp::test::wait_log(r->d.d, "FTS: server channel ", 30000ms)) << r->d.d->log();
  const auto on = run_ctl(r->b, {r->ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(on.first, 0) << on.second;
  hvp::test::SpawnOptions o;
  o.name = "agent";
  Process* agent = r->b->spawn({r->ctl, "agent", "--yes"}, o);
  ASSERT_NE(agent, nullptr) << r->b->error();
  ASSERT_TRUE(hvp::test::wait_log(agent, "agent: answering", 20000ms)) << agent->log();
  r->a = sbx.add_node();
  ASSERT_NE(r->a, nullptr) << sbx.error();
  fs::create_directories(r->a->path("/data/ftc"));
  ASSERT_NO_FATAL_FAILURE(
      hvp::test::start_peer_on(r->a, r->ftc, "ftc", "FTC_PEER_OUT", "FTC_PEER_CMD", {}, "up", &r->p));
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

  // 3 MB put into the new folder and fetched back whole.
  const std::string three = pattern(3 * 1024 * 1024, 2);
  std::ofstream(r.a->path("/data/ftc/three.bin"), std::ios::binary) << three;
  r.cmd("put /data/ftc/three.bin");
  EXPECT_EQ(r.nth("put status=", 1, 300s), "put status=0") << r.dump();
  EXPECT_EQ(read_file(root + "/sub/three.bin"), three);
  r.cmd("get three.bin /data/ftc/back.bin");
  EXPECT_EQ(r.nth("get status=", 1, 300s), "get status=0") << r.dump();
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
  EXPECT_TRUE(read_file(root + "/sub/copy.bin") == three);
  r.cmd("move copy.bin moved.bin");
  EXPECT_EQ(r.nth("move status=", 1), "move status=0") << r.dump();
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
  r.cmd("up");
  EXPECT_EQ(r.nth("chdir status=", 2), "chdir status=1") << r.dump();
  r.cmd("cd sub");
  EXPECT_EQ(r.nth("chdir status=", 3), "chdir status=0") << r.dump();
  r.cmd("cd nowhere");
  EXPECT_EQ(r.nth("chdir status=", 4), "chdir status=1") << r.dump();
  r.cmd("up");
  EXPECT_EQ(r.nth("chdir status=", 5), "chdir status=0") << r.dump();

  // 8 MB from the root, byte for byte.
  const auto t0 = std::chrono::steady_clock::now();
  r.cmd("get big.bin /data/ftc/big.bin");
  EXPECT_EQ(r.nth("get status=", 2, 600s), "get status=0") << r.dump();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  std::printf("8 MB GET took %lld ms\n", static_cast<long long>(ms.count()));
  EXPECT_TRUE(read_file(r.a->path("/data/ftc/big.bin")) == big);

  // A missing file: not found, and no partial local file.
  r.cmd("get absent.bin /data/ftc/absent.bin");
  EXPECT_EQ(r.nth("get status=", 3), "get status=3") << r.dump();
  EXPECT_FALSE(fs::exists(r.a->path("/data/ftc/absent.bin")));

  r.cmd("close");
  EXPECT_NE(r.nth("close status=", 1), "") << r.dump();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(r.d.d, r.b, &cap));
}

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

}  // namespace
