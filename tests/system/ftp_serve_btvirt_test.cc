// hvpctl ftp serve against a real daemon over the host bridge: the served
// folder goes into the root-folder property, the server comes up on it and
// registers its channel.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace
