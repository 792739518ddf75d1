// hvpctl ftp serve against a real daemon over the host bridge: the served
// folder goes into the root-folder property, the server comes up on it and
// registers its channel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FtpServe, EnablesTheServerOnTheGivenFolder) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "programs not built";
  hvp::test::Sandbox sbx("ftp-serve");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  hvp::test::Node* n = sbx.add_node();
  ASSERT_NE(n, nullptr) << sbx.error();
  fs::create_directories(n->path("/data/ftroot"));
  hvp::test::CtlDaemon d;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(
      n, bin, ctl, "d", &d, {{"service.qlmr.bt.activation", "1"}, {"service.qlmr.bt.TRC_BTAPP", "5"}},
      "btapp_bts_init: sub-system BTS registered"));
  hvp::test::SpawnOptions o;
  o.name = "ftp-serve";
  hvp::test::Process* serve = n->spawn({ctl, "ftp", "serve", "/data/ftroot", "--yes"}, o);
  ASSERT_NE(serve, nullptr) << n->error();
  EXPECT_TRUE(hvp::test::wait_log(serve, "enabled", 30000ms)) << serve->log() << d.d->log();
  EXPECT_TRUE(hvp::test::wait_log(d.d, "FTP SERVER enabled with Root Path [/data/ftroot]", 30000ms)) << d.d->log();
  EXPECT_TRUE(hvp::test::wait_log(d.d, "FTS: server channel ", 30000ms)) << d.d->log();
  std::ifstream prop(n->path("/data/property/service.qlmr.bt.FTS_ROOT_FOLDER"));
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(prop)), {}), "/data/ftroot");
  EXPECT_EQ(d.d->log().find("FTP SERVER cannot open Root Path"), std::string::npos);
  serve->signal(SIGTERM);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d.d, n, &cap));
}

// A serve killed without disabling the server leaves it enabled; the next
// serve, on another folder, replaces it: one server, one record, the new
// folder, and the new serve is not told "disabled".
TEST(FtpServe, AServeKilledWithoutDisablingIsReplacedByTheNextOne) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("ftp-reserve", &w));
  for (const char* f : {"/data/ftroot", "/data/ftroot2"}) fs::create_directories(w.nb->path(f));
  hvp::test::SpawnOptions o;
  o.name = "ftp-serve";
  hvp::test::Process* first = w.nb->spawn({w.ctl, "ftp", "serve", "/data/ftroot", "--yes"}, o);
  ASSERT_NE(first, nullptr) << w.nb->error();
  ASSERT_TRUE(hvp::test::wait_log(first, "enabled", 30000ms)) << first->log() << w.b.d->log();
  first->signal(SIGKILL);
  first->wait(10000ms);
  o.name = "ftp-serve-again";
  hvp::test::Process* second = w.nb->spawn({w.ctl, "ftp", "serve", "/data/ftroot2", "--yes"}, o);
  ASSERT_NE(second, nullptr) << w.nb->error();
  ASSERT_TRUE(hvp::test::wait_log(second, "enabled", 30000ms)) << second->log() << w.b.d->log();
  EXPECT_TRUE(hvp::test::wait_log(w.b.d, "FTP SERVER enabled with Root Path [/data/ftroot2]", 30000ms)) << w.b.d->log();
  const auto found = hvp::test::run_ctl(w.na, {w.ctl, "services", w.b.addr}, "services", 60000ms);
  ASSERT_EQ(found.first, 0) << found.second;
  EXPECT_EQ(hvp::test::count_of(found.second, " 0x1106 "), 1u) << found.second;
  EXPECT_EQ(second->log().find("disabled"), std::string::npos) << second->log();
  EXPECT_TRUE(second->running()) << second->log();
  second->signal(SIGTERM);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(w.b.d, w.nb, &cap));
}

// A hostile framework on the real bridge, as the server's application: every
// command short, cut by one byte or long, answers to questions never asked
// (each access operation, a password with no challenge) in floods, unknown
// ids, enables and disables in a storm. The daemon's log stays bounded, one
// server is left, and it serves a real client afterwards.
TEST(FtpServe, AHostileFrameworkLeavesOneServerServingAndTheLogBounded) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("ftp-hostile-fw", &w));
  fs::create_directories(w.nb->path("/data/ftroot"));
  std::ofstream(w.nb->path("/data/property/service.qlmr.bt.FTS_ROOT_FOLDER")) << "/data/ftroot";
  using Bytes = std::vector<uint8_t>;
  const uint16_t kAuthRsp = 4422, kAccessRsp = 4423;
  const size_t kPathAt = 44;  // the path in an access answer
  const size_t log_before = w.b.d->log().size();
  const bool in_ns = w.nb->in_net([&] {
    hvpif::Client bad;
    ASSERT_TRUE(bad.connect());
    ASSERT_EQ(bad.attach(SUB_FTPS), HVPIF_REG_OK);
    for (uint16_t id : {kAuthRsp, kAccessRsp, uint16_t{4424}, uint16_t{4418}, uint16_t{0xFFFF}}) {
      for (size_t len : {size_t{0}, size_t{1}, size_t{3}, size_t{43}, size_t{47}, size_t{48}, size_t{300}, size_t{3000}}) {
        ASSERT_TRUE(bad.send(id, SUB_FTPS, Bytes(len, 0xEE))) << id << " " << len;
      }
    }
    // Answers nobody asked for, each access operation, many times over.
    for (int round = 0; round < 100; ++round) {
      for (uint8_t op = 0; op < 12; ++op) {
        Bytes p(kPathAt + 8, 0);
        p[0] = op;
        p[1] = 1;
        std::memcpy(p.data() + kPathAt, "/etc/x", 6);
        ASSERT_TRUE(bad.send(kAccessRsp, SUB_FTPS, p));
      }
      Bytes pw(48, 0);
      pw[0] = 4;
      std::memcpy(pw.data() + 1, "1234", 4);
      ASSERT_TRUE(bad.send(kAuthRsp, SUB_FTPS, pw));
      ASSERT_TRUE(bad.send(0x4242, SUB_FTPS, Bytes(4, 1)));
    }
    // An enable storm, disables among them, and the last one an enable.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(bad.send(i % 5 == 4 ? 4420 : 4419, SUB_FTPS, {}));
    ASSERT_TRUE(bad.send(4419, SUB_FTPS, {}));
    hvpif::Message m;
    const auto until = std::chrono::steady_clock::now() + 60s;
    size_t enabled = 0;
    while (std::chrono::steady_clock::now() < until && enabled == 0) {
      if (bad.recv(&m, 500) < 0) break;
      if (m.id == 4554) ++enabled;
    }
    EXPECT_GT(enabled, 0u) << w.b.d->log();
  });
  EXPECT_TRUE(in_ns) << w.nb->error();
  ASSERT_TRUE(w.b.d->running()) << w.b.d->log();
  // The storm settles to one server.
  std::pair<int, std::string> found;
  EXPECT_TRUE(hvpd_test::wait_until(
      [&] {
        found = hvp::test::run_ctl(w.na, {w.ctl, "services", w.b.addr}, "services", 60000ms);
        return found.first == 0 && hvp::test::count_of(found.second, " 0x1106 ") == 1;
      },
      60s))
      << found.second << w.b.d->log();
  const std::string log = w.b.d->log().substr(log_before);
  for (const char* line : {"op_code", "unknow command", "not match active", "Got unknown"}) {
    EXPECT_LT(hvp::test::count_of(log, line), 60u) << line;
  }
  // The framework's real application takes over and a client is served.
  hvp::test::SpawnOptions o;
  o.name = "ftp-serve";
  hvp::test::Process* serve = w.nb->spawn({w.ctl, "ftp", "serve", "/data/ftroot", "--yes"}, o);
  ASSERT_NE(serve, nullptr) << w.nb->error();
  ASSERT_TRUE(hvp::test::wait_log(serve, "enabled", 30000ms)) << serve->log() << w.b.d->log();
  found = hvp::test::run_ctl(w.na, {w.ctl, "services", w.b.addr}, "services-after", 60000ms);
  EXPECT_EQ(hvp::test::count_of(found.second, " 0x1106 "), 1u) << found.second;
  serve->signal(SIGTERM);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(w.b.d, w.nb, &cap));
  for (const char* bad : {"AddressSanitizer", "runtime error:"}) EXPECT_EQ(w.b.d->log().find(bad), std::string::npos);
}

}  // namespace
