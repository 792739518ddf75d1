// hvpctl fm against a real daemon whose controller carries the fake FM core:
// enable, tune, RDS (PS and radiotext printed) and alternate-frequency
// following, which jumps when the fake weakens the station.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_fm.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::FakeFmCore;
using hvp::test::FakeFmOptions;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
using Blocks = std::vector<std::array<uint8_t, 3>>;

constexpr uint16_t kPi = 0x5A01;
constexpr uint16_t kHome = 9000, kOtherProgramme = 9150, kAlternate = 9950;

void group(Blocks& out, int type, uint8_t low5, uint16_t c, uint16_t d, uint16_t pi = kPi) {
  const uint16_t b = static_cast<uint16_t>((type << 12) | 0x0400 | (10 << 5) | low5);
  for (auto [id, v] : {std::pair<uint8_t, uint16_t>{0x00, pi}, {0x10, b}, {0x20, c}, {0x30, d}})
    out.push_back({id, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
}
uint16_t two(const char* s) { return static_cast<uint16_t>((static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1])); }

// PS "HVP FM" with an AF list of method B in block C (tuned 90.0 MHz, code
// 25; alternates 91.5 and 99.5 MHz), then a radiotext in four 2A groups.
Blocks station_rds() {
  Blocks b;
  const char* ps = "HVP FM  ";
  const uint16_t af[] = {(229 << 8) | 25, (25 << 8) | 40, (25 << 8) | 120};
  for (int s = 0; s < 4; ++s) group(b, 0, static_cast<uint8_t>(s), af[s % 3], two(ps + 2 * s));
  const char* rt = "Tuned in to HVP!";
  for (int s = 0; s < 4; ++s) group(b, 2, static_cast<uint8_t>(s), two(rt + 4 * s), two(rt + 4 * s + 2));
  return b;
}

TEST(FmFake, TunePrintsRdsAndJumpsToTheAlternateWhenTheStationWeakens) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("fm_fake", {.controller = false});
  ASSERT_EQ(error, "");
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  std::filesystem::create_directories(node->path("/data/misc/bluetoothd"));
  for (auto [key, value] : {std::pair<const char*, const char*>{"service.qlmr.bt.activation", "1"},
                            {"service.qlmr.bt.TRC_BTAPP", "5"},
                            {"service.qlmr.bt.TRC_BTM", "5"}})
    std::ofstream(node->path(std::string("/data/property/") + key)) << value;
  hvp::test::chown_tree(node->root());
  FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  hvp::test::FakeVendor vendor(fc);
  FakeFmOptions o;
  o.stations = {{kHome, 30, 20, true, station_rds(), kPi},
                {kOtherProgramme, 40, 20, true, {}, 0x6B02},
                {kAlternate, 35, 18, true, {}, kPi}};
  auto fm = std::make_shared<FakeFmCore>(o);
  vendor.attach_fm(fm);
  fc.on(0x0C3F, {hvp::test::complete({0x00})});
  fc.on(0x1804, {hvp::test::complete({0x00})});
  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(wait_log(d, "btm: device status 0", 30s)) << d->log() << fc.describe();
  ASSERT_TRUE(wait_log(d, "BTAPP_FM: Registered IFS (res = 0)", 30s)) << d->log();

  struct Step {
    std::vector<std::string> args;
    std::string expect;
  } steps[] = {
      {{"fm", "on"}, "enabled status 0"},
      {{"fm", "tune", "90.0"}, "tune status 0 freq 90.00 rssi 30"},
      {{"fm", "tune", "87.49"}, "tune status 8"},
      {{"fm", "tune", "90.0"}, "tune status 0 freq 90.00"},
      {{"fm", "volume", "100"}, "volume status 0 value 100"},
  };
  for (const auto& s : steps) {
    std::vector<std::string> argv{ctl, "-t", "30000"};
    argv.insert(argv.end(), s.args.begin(), s.args.end());
    const auto [code, out] = run_ctl(node, argv, "fm-" + s.args[1]);
    EXPECT_EQ(code, 0) << out << d->log();
    EXPECT_NE(out.find(s.expect), std::string::npos) << out;
  }
  EXPECT_EQ(FakeFmCore::to_reg(kHome), fm->freq());

  hvp::test::SpawnOptions so;
  so.name = "fm-rds";
  Process* rds = node->spawn({ctl, "-t", "60000", "fm", "rds", "on"}, so);
  ASSERT_NE(rds, nullptr) << node->error();
  EXPECT_TRUE(wait_log(rds, "rds status 0 rds on af off", 30s)) << rds->log() << d->log();
  EXPECT_TRUE(wait_log(rds, "ps \"HVP FM\"", 30s)) << rds->log() << d->log();
  EXPECT_TRUE(wait_log(rds, "radiotext \"Tuned in to HVP!\"", 30s)) << rds->log();
  rds->signal(SIGTERM);
  ASSERT_TRUE(rds->wait(10000ms).has_value());

  so.name = "fm-af";
  Process* af = node->spawn({ctl, "-t", "120000", "fm", "af", "on"}, so);
  ASSERT_NE(af, nullptr) << node->error();
  EXPECT_TRUE(wait_log(af, "rds status 0 rds on af on", 30s)) << af->log() << d->log();
  // Wait until the module follows the list, then weaken the station.
  EXPECT_TRUE(wait_log(d, ">>>>>>>>>AF[2] [9950] type[1]", 30s)) << d->log();
  fm->set_signal(kHome, 127, 1);
  EXPECT_TRUE(wait_log(af, "af jump status 0 freq 99.50 rssi 35", 60s)) << af->log() << d->log();
  EXPECT_EQ(FakeFmCore::to_reg(kAlternate), fm->freq());
  af->signal(SIGTERM);
  ASSERT_TRUE(af->wait(10000ms).has_value());

  const auto [code, out] = run_ctl(node, {ctl, "-t", "30000", "fm", "off"}, "fm-off");
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("disabled status 0"), std::string::npos) << out << d->log();
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(30000ms).has_value()) << d->log();
}

// Without an FM core (every vendor command refused) the framework hears
// that the enable failed.
TEST(FmFake, EnableWithoutAnFmCoreReportsTheFailure) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("fm_nocore", {.controller = false});
  ASSERT_EQ(error, "");
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  std::filesystem::create_directories(node->path("/data/misc/bluetoothd"));
  for (auto [key, value] : {std::pair<const char*, const char*>{"service.qlmr.bt.activation", "1"},
                            {"service.qlmr.bt.TRC_BTAPP", "5"}})
    std::ofstream(node->path(std::string("/data/property/") + key)) << value;
  hvp::test::chown_tree(node->root());
  FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  hvp::test::FakeVendor vendor(fc);
  fc.on(0x0C3F, {hvp::test::complete({0x00})});
  fc.on(0x1804, {hvp::test::complete({0x00})});
  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(wait_log(d, "BTAPP_FM: Registered IFS (res = 0)", 30s)) << d->log();
  const auto [code, out] = run_ctl(node, {ctl, "-t", "30000", "fm", "on"}, "fm-on");
  EXPECT_EQ(code, 0) << out << d->log();
  EXPECT_NE(out.find("enabled status 9"), std::string::npos) << out;
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(30000ms).has_value()) << d->log();
}

}  // namespace
