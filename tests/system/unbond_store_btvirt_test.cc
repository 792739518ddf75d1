// `hvpctl unbond` against a daemon whose device store holds a bonded
// headset. When the store takes the removal, hvpctl says "unbonded" and the
// headset stays gone after a restart. When the store cannot be written (its
// file made read-only, as a full disk refuses the write), the daemon tells
// the framework (DTUN_DM_ERROR) and hvpctl reports the failure and exits 1:
// the bond is still stored, and comes back after a restart as reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::run_ctl;
using Daemon = hvp::test::CtlDaemon;

constexpr const char* kHeadset = "00:AA:01:01:00:99";
constexpr const char* kStore = "/data/misc/bluetoothd/devices.db";

void stop(Daemon* d) {
  ASSERT_TRUE(d->d->signal(SIGTERM));
  ASSERT_TRUE(d->d->wait(hvp::test::kExitLimit).has_value()) << d->d->log();
}

struct Case {
  const char* name;
  bool store_fails;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UnbondStoreBtvirt : public ::testing::TestWithParam<Case> {};

TEST_P(UnbondStoreBtvirt, AnswerFollowsTheStore) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const Case& c = GetParam();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  hvp::test::Sandbox sbx(std::string("unbond-") + c.name);
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* n = sbx.add_node();
  ASSERT_NE(n, nullptr) << sbx.error();

  // A first run writes the store; the headset's bond goes in beside it.
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(n, bin, ctl, "first", &d));
  ASSERT_NO_FATAL_FAILURE(stop(&d));
  const std::string store = n->path(kStore);
  const hvp::test::HostRun ins = hvp::test::run_host(
      {"sqlite3", store,
       "INSERT INTO devices(slot, bd_addr, name, dev_class, short_name, link_key, key_type, io_cap, trusted,"
       " trusted_mask, services) VALUES(0, X'00AA01010099', 'headset', X'240404', '',"
       " X'0f1e2d3c4b5a69788796a5b4c3d2e1f0', 4, 3, 0, 0, 0)"},
      20000ms);
  ASSERT_EQ(ins.status, 0) << ins.err;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(n, bin, ctl, "second", &d));
  auto r = run_ctl(n, {ctl, "devices"}, "devices-before");
  ASSERT_NE(r.second.find(std::string(kHeadset) + " class 0x240404 name \"headset\" bonded key type 4"),
            std::string::npos)
      << r.second;

  if (c.store_fails) {
    ASSERT_EQ(chmod(store.c_str(), 0400), 0);
  }
  r = run_ctl(n, {ctl, "unbond", kHeadset}, "unbond", 60000ms);
  if (c.store_fails) {
    EXPECT_EQ(r.first, 1) << r.second;
    EXPECT_NE(r.second.find("unbonding " + std::string(kHeadset) + " failed: the daemon could not write its device store"),
              std::string::npos)
        << r.second;
    EXPECT_TRUE(hvp::test::wait_log(d.d, "RemoveBonding: the device store could not be written", 10000ms))
        << d.d->log();
  } else {
    EXPECT_EQ(r.first, 0) << r.second << d.d->log();
    EXPECT_NE(r.second.find(std::string("unbonded ") + kHeadset), std::string::npos) << r.second;
  }
  ASSERT_NO_FATAL_FAILURE(stop(&d));
  if (c.store_fails) {
    ASSERT_EQ(chmod(store.c_str(), 0600), 0);
  }

  // After a restart the store says what the answer said.
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(n, bin, ctl, "third", &d));
  r = run_ctl(n, {ctl, "devices"}, "devices-after");
  EXPECT_EQ(r.second.find(kHeadset) != std::string::npos, c.store_fails) << r.second;
  ASSERT_NO_FATAL_FAILURE(stop(&d));
}

const Case kCases[] = {{"store_takes_it", false}, {"store_fails", true}};
INSTANTIATE_TEST_SUITE_P(Store, UnbondStoreBtvirt, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
