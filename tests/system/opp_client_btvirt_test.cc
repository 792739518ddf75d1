// Object push between two daemons, each driven through hvpctl as the
// framework drives it: A's client pushes a file to B's server, pulls B's
// owner card and exchanges cards; B's application allows each request on
// the path its server proposes, or refuses, and A hears the outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/obex_raw.h"
#include "tests/support/sandbox.h"
#include "tests/support/tshark_check.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvpd_test::read_file;
namespace fs = std::filesystem;

constexpr const char* kFolder = "/data/data/com.quillmor.bt.app.opp/";

TEST(OppClient, PushPullAndExchangeBetweenTwoDaemons) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  hvp::test::Sandbox sbx("opp-client");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  Node* a = sbx.add_node();
  Node* b = sbx.add_node();
  ASSERT_TRUE(a != nullptr && b != nullptr) << sbx.error();
  for (Node* n : {a, b}) fs::create_directories(n->path(kFolder));
  const std::string card_a = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Alpha;Ann\r\nTEL:111\r\nEND:VCARD\r\n";
  const std::string card_b = "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Bravo;Bob\r\nTEL:222\r\nEND:VCARD\r\n";
  std::ofstream(a->path(std::string(kFolder) + "op_default.vcf"), std::ios::binary) << card_a;
  std::ofstream(b->path(std::string(kFolder) + "op_default.vcf"), std::ios::binary) << card_b;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 13 + (i >> 8)) & 0xFF);
  fs::create_directories(a->path("/data/out"));
  std::ofstream(a->path("/data/out/big.bin"), std::ios::binary) << big;

  CtlDaemon da, db;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, on, "OPS Supported Formats"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(b, bin, ctl, "b", &db, on, "OPS Supported Formats"));
  auto r = run_ctl(b, {ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(r.first, 0) << r.second;
  auto serve = [&](const char* name, bool refuse) {
    hvp::test::SpawnOptions o;
    o.name = name;
    std::vector<std::string> argv = {ctl, "opp", "serve", "--yes", "--pin", "0000"};
    if (refuse) argv.push_back("--no");
    Process* s = b->spawn(argv, o);
    EXPECT_TRUE(s != nullptr && hvp::test::wait_log(s, "opp serving", 20000ms)) << (s ? s->log() : b->error());
    return s;
  };
  const std::vector<std::string> yes = {"--yes", "--pin", "0000"};
  auto client = [&](std::vector<std::string> argv, const char* name) {
    argv.insert(argv.begin(), ctl);
    argv.insert(argv.end(), yes.begin(), yes.end());
    return run_ctl(a, argv, name, 120000ms);
  };

  Process* s = serve("serve", false);
  ASSERT_NE(s, nullptr);
  // A push: asked for on B, allowed, stored whole.
  r = client({"opp", "push", db.addr, "/data/out/big.bin"}, "push");
  EXPECT_EQ(r.first, 0) << r.second << s->log();
  EXPECT_NE(r.second.find("opp pushed /data/out/big.bin status 0"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("opp closed status 0"), std::string::npos) << r.second;
  ASSERT_TRUE(hvp::test::wait_log(s, std::string("opp received ") + kFolder + "big.bin format 255", 20000ms))
      << s->log();
  EXPECT_EQ(read_file(b->path(std::string(kFolder) + "big.bin")), big);

  // A pull: B's owner card lands in A's exchange folder under its own name.
  fs::remove(a->path(std::string(kFolder) + "op_default.vcf"));
  r = client({"opp", "pull", db.addr}, "pull");
  EXPECT_EQ(r.first, 0) << r.second << s->log();
  EXPECT_NE(r.second.find(std::string("opp pulled ") + kFolder + "op_default.vcf status 0"), std::string::npos)
      << r.second;
  EXPECT_EQ(read_file(a->path(std::string(kFolder) + "op_default.vcf")), card_b);

  // An exchange: A's card (under a name of its own) goes to B, B's comes back.
  std::ofstream(a->path(std::string(kFolder) + "ann.vcf"), std::ios::binary) << card_a;
  r = run_ctl(a, {ctl, "opp", "owner", "ann.vcf"}, "owner");
  ASSERT_EQ(r.first, 0) << r.second;
  r = client({"opp", "exchange", db.addr}, "exchange");
  EXPECT_EQ(r.first, 0) << r.second << s->log();
  EXPECT_NE(r.second.find(std::string("opp pushed ") + kFolder + "ann.vcf status 0"), std::string::npos) << r.second;
  // The card pulled before keeps its name: this one takes the next free one.
  EXPECT_NE(r.second.find(std::string("opp pulled ") + kFolder + "op_default-1.vcf status 0"), std::string::npos)
      << r.second;
  EXPECT_EQ(read_file(a->path(std::string(kFolder) + "op_default-1.vcf")), card_b);
  EXPECT_EQ(read_file(a->path(std::string(kFolder) + "op_default.vcf")), card_b);
  EXPECT_EQ(read_file(b->path(std::string(kFolder) + "ann.vcf")), card_a);
  s->signal(SIGTERM);
  s->wait(5000ms);

  // Refused on B: A hears "no permission" and fails; nothing is left on B.
  Process* no = serve("serve-refuse", true);
  ASSERT_NE(no, nullptr);
  fs::remove(b->path(std::string(kFolder) + "big.bin"));
  r = client({"opp", "push", db.addr, "/data/out/big.bin"}, "push-refused");
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_NE(r.second.find("opp pushed /data/out/big.bin status 3"), std::string::npos) << r.second << no->log();
  EXPECT_FALSE(fs::exists(b->path(std::string(kFolder) + "big.bin")));
  no->signal(SIGTERM);
  no->wait(5000ms);
  // Both captures are clean (but for tshark's reading of segmented SDUs),
  // and tshark reads the object push in them, over L2CAP.
  for (CtlDaemon* d : {&da, &db}) {
    std::string cap;
    ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(d->d, d->node, &cap));
    std::string err;
    const auto rows = hvp::test::capture_fields(cap, {"obex.opcode"}, "obex", &err);
    ASSERT_TRUE(err.empty()) << err;
    EXPECT_GT(rows.size(), 20u) << "tshark decodes the OBEX operations";
    const auto psms = hvp::test::capture_fields(cap, {"btl2cap.psm"}, "obex", &err);
    EXPECT_TRUE(std::any_of(psms.begin(), psms.end(), [](const std::vector<std::string>& f) {
      return !f.empty() && f[0] != "0x0003" && f[0] != "3";
    })) << "no OBEX over L2CAP";
  }
}

}  // namespace
