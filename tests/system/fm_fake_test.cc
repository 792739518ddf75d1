// hvpctl fm against a real daemon whose controller carries the fake FM core:
// enable, tune, RDS (PS and radiotext printed) and alternate-frequency
// following, which jumps when the fake weakens the station.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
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

// PS "HVP FM" with an AF list of method B in block C (tuned 90.0 MHz, code
// 25; alternates 91.5 and 99.5 MHz), then a radiotext in four 2A groups.
Blocks station_rds() {
  return hvp::test::fm_rds_groups(kPi, "HVP FM  ", "Tuned in to HVP!", {(229 << 8) | 25, (25 << 8) | 40, (25 << 8) | 120});
}

// A daemon whose controller is the scripted fake (pass-through to btvirt),
// with the fake FM core when `fm` is given, and its profiles running.
struct FmDaemon {
  hvp::test::DaemonNode w;
  std::unique_ptr<FakeController> fc;
  std::unique_ptr<hvp::test::FakeVendor> vendor;
  Process* d = nullptr;
  Node* node() const { return w.node; }
};

void start(const std::string& label, std::shared_ptr<FakeFmCore> fm, FmDaemon* out) {
  out->w = hvp::test::daemon_node(label, {.controller = false});
  ASSERT_EQ(out->w.error, "");
  Node* node = out->w.node;
  std::filesystem::create_directories(node->path("/data/misc/bluetoothd"));
  for (auto [key, value] : {std::pair<const char*, const char*>{"service.qlmr.bt.activation", "1"},
                            {"service.qlmr.bt.TRC_BTAPP", "5"},
                            {"service.qlmr.bt.TRC_BTM", "5"},
                            // Every HCI packet decoded into the log.
                            {"service.qlmr.bt.TRC_PROTOCOL", "2"},
                            {"service.qlmr.bt.TRC_HCI", "5"}})
    std::ofstream(node->path(std::string("/data/property/") + key)) << value;
  hvp::test::chown_tree(node->root());
  out->fc = std::make_unique<FakeController>(hvp::test::fake_line(*out->w.sbx, node));
  ASSERT_TRUE(out->fc->ok()) << out->fc->error();
  out->vendor = std::make_unique<hvp::test::FakeVendor>(*out->fc);
  if (fm) out->vendor->attach_fm(fm);
  out->fc->on(0x0C3F, {hvp::test::complete({0x00})});
  out->fc->on(0x1804, {hvp::test::complete({0x00})});
  out->d = hvp::test::spawn_hvpd(node, out->w.bin);
  ASSERT_NE(out->d, nullptr) << node->error();
  ASSERT_TRUE(wait_log(out->d, "btm: device status 0", 30s)) << out->d->log() << out->fc->describe();
  ASSERT_TRUE(wait_log(out->d, "BTAPP_FM: Registered IFS (res = 0)", 30s)) << out->d->log();
}

FakeFmOptions band() {
  FakeFmOptions o;
  o.stations = {{kHome, 30, 20, true, station_rds(), kPi},
                {kOtherProgramme, 40, 20, true, {}, 0x6B02},
                {kAlternate, 35, 18, true, {}, kPi}};
  return o;
}

TEST(FmFake, TunePrintsRdsAndJumpsToTheAlternateWhenTheStationWeakens) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  auto fm = std::make_shared<FakeFmCore>(band());
  FmDaemon fd;
  ASSERT_NO_FATAL_FAILURE(start("fm_fake", fm, &fd));
  Node* node = fd.node();
  Process* d = fd.d;

  struct Step {
    std::vector<std::string> args;
    std::string expect;
  } steps[] = {
      {{"fm", "on"}, "enabled status 0"},
      {{"fm", "tune", "90.0"}, "tune status 0 freq 90.00 rssi 30"},
      {{"fm", "tune", "87.49"}, "tune status 8"},
      {{"fm", "tune", "90.0"}, "tune status 0 freq 90.00"},
      {{"fm", "volume", "100"}, "volume status 0 value 100"},
      {{"fm", "seek", "up"}, "seek status 0 freq 91.50 rssi 40"},
      {{"fm", "seek", "down"}, "seek status 0 freq 90.00 rssi 30"},
      {{"fm", "scan"}, "station 90.00 rssi 30\nstation 91.50 rssi 40\nstation 99.50 rssi 35\nscan status 0"},
      {{"fm", "tune", "90.0"}, "tune status 0 freq 90.00"},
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
  // The FM exchange as the project's HCI decoders print it: every packet known and whole.
  const std::string log = d->log();
  EXPECT_NE(log.find("(Hex Code: 0xfc15"), std::string::npos) << "FM register commands decoded";
  for (const char* bad : {"Error - Unknown HCI command", "Error - Unknown HCI event", "parameter length wrong"})
    EXPECT_EQ(log.find(bad), std::string::npos) << bad;
}

// Without an FM core (every vendor command refused) the framework hears
// that the enable failed.
TEST(FmFake, EnableWithoutAnFmCoreReportsTheFailure) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  FmDaemon fd;
  ASSERT_NO_FATAL_FAILURE(start("fm_nocore", nullptr, &fd));
  Node* node = fd.node();
  Process* d = fd.d;
  const auto [code, out] = run_ctl(node, {ctl, "-t", "30000", "fm", "on"}, "fm-on");
  EXPECT_EQ(code, 0) << out << d->log();
  EXPECT_NE(out.find("enabled status 9"), std::string::npos) << out;
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(30000ms).has_value()) << d->log();
}

std::vector<uint8_t> le(std::initializer_list<uint32_t> words, int width = 4) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

// A raw host-bridge client of sub-system FM; messages not yet waited for are
// kept for later waits.
struct Bridge {
  hvpif::Client c;
  std::vector<hvpif::Message> kept;
  bool attach() {
    return hvpd_test::wait_until([&] {
      c.close();
      return c.connect() && c.attach(SUB_FM) == HVPIF_REG_OK;
    }, 20s);
  }
  void pump(std::chrono::milliseconds for_) {
    const auto until = std::chrono::steady_clock::now() + for_;
    while (std::chrono::steady_clock::now() < until) {
      hvpif::Message m;
      if (c.recv(&m, 100) > 0) kept.push_back(m);
    }
  }
  // Waits for the next message `id` (30 s).
  bool wait_for(uint16_t id, std::vector<uint8_t>* out) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (true) {
      for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->id == id) {
          *out = it->params;
          kept.erase(it);
          return true;
        }
      if (std::chrono::steady_clock::now() >= until) return false;
      hvpif::Message m;
      if (c.recv(&m, 200) > 0) kept.push_back(m);
    }
  }
  size_t count(uint16_t id) const {
    return static_cast<size_t>(std::count_if(kept.begin(), kept.end(), [id](const hvpif::Message& m) { return m.id == id; }));
  }
};

// The host bridge's FM messages in their exact layouts, from a raw client:
// each request and the start of its result; and the RDS text the framework
// gets is printable and terminated whatever the station sends.
TEST(FmFake, HostBridgeLayoutsAndPrintableRdsText) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  FakeFmOptions o = band();
  const char ps[] = {'A', 0x01, 0x7F, static_cast<char>(0xFF), 'B', 0x0D, ' ', ' ', 0};
  o.stations[1].rds = hvp::test::fm_rds_groups(0x6B02, ps, "", {});
  auto fm = std::make_shared<FakeFmCore>(o);
  FmDaemon fd;
  ASSERT_NO_FATAL_FAILURE(start("fm_layouts", fm, &fd));
  const bool in_ns = fd.node()->in_net([&] {
    Bridge b;
    ASSERT_TRUE(b.attach());
    auto& c = b.c;
    auto wait_for = [&](uint16_t id, std::vector<uint8_t>* out) { return b.wait_for(id, out); };
    struct Row {
      const char* name;
      uint16_t id;
      std::vector<uint8_t> params;
      uint16_t want_id;
      std::vector<uint8_t> want;  // the result's first bytes
      size_t len;                 // the result's length
    } rows[] = {
        {"enable", 4362, {0x10}, 4362, le({0}), 4},
        {"tune 90.00", 4364, le({9000}, 2), 4364, le({0, 30, 9000}), 12},
        {"tune 87.49: outside the band", 4364, le({8749}, 2), 4364, le({8}), 12},
        {"tune 90.00 again", 4364, le({9000}, 2), 4364, le({0, 30, 9000}), 12},
        {"volume 100", 4380, le({100}, 2), 4381, le({0, 100}), 8},
        {"mute on", 4365, {1}, 4365, {0, 0, 0, 0, 1}, 5},
        {"mute off", 4365, {0}, 4365, {0, 0, 0, 0, 0}, 5},
        {"audio path 3 configures path 2", 4372, le({3}), 4372, le({0, 3}), 8},
        {"audio path 1: the same path, answered at once", 4372, le({1}), 4372, le({0, 1}), 8},
        {"a short request is ignored, the next served", 4364, {0x28}, 0, {}, 0},
        {"combined search up from 90.10", 4366, le({0x84, 100, 0, 0}), 4382, le({0, 40, 9150}), 12},
        {"rds on", 4368, {1, 0}, 4368, {0, 0, 0, 0, 1, 0}, 6},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      ASSERT_TRUE(c.send(r.id, SUB_FM, r.params));
      if (r.want_id == 0) continue;
      std::vector<uint8_t> got;
      ASSERT_TRUE(wait_for(r.want_id, &got)) << fd.d->log();
      EXPECT_EQ(r.len, got.size());
      ASSERT_GE(got.size(), r.want.size());
      EXPECT_EQ(r.want, std::vector<uint8_t>(got.begin(), got.begin() + static_cast<long>(r.want.size())));
    }
    // The 91.5 MHz station's name, as the framework receives it.
    std::vector<uint8_t> u;
    bool ps_seen = false;
    for (int i = 0; i < 50 && !ps_seen; ++i) {
      ASSERT_TRUE(wait_for(4370, &u)) << fd.d->log();
      ASSERT_EQ(77u, u.size());
      ps_seen = u[4] == 7;
    }
    ASSERT_TRUE(ps_seen);
    const std::vector<uint8_t> text(u.begin() + 12, u.end());
    EXPECT_EQ(std::string("A   B   "), std::string(reinterpret_cast<const char*>(text.data())));
    EXPECT_EQ(0, text.back());
    for (uint8_t ch : text) EXPECT_TRUE(ch == 0 || (ch >= 0x20 && ch < 0x7F)) << int(ch);
  });
  ASSERT_TRUE(in_ns) << fd.node()->error();
  ASSERT_TRUE(fd.d->signal(SIGTERM));
  ASSERT_TRUE(fd.d->wait(30000ms).has_value()) << fd.d->log();
}

// The adaptation's forwarding rules, from a raw client: an audio-quality
// result that comes between a tune request and its result is dropped; only
// every tenth radiotext reaches the framework; an AF list while AF is not
// requested is ignored (the module is not switched to follow it).
TEST(FmFake, ForwardingRulesOfTheAdaptation) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  constexpr uint16_t kRt = 9400;
  FakeFmOptions o = band();
  // Eleven radiotexts "T00 " .. "T10 " in turn, each a 2A group of segment 0;
  // every read of the RDS buffer gives all eleven in order.
  Blocks rt;
  for (int i = 0; i < 11; ++i) {
    const uint16_t b = static_cast<uint16_t>((2 << 12) | 0x0400 | (10 << 5));
    const uint16_t cd[2] = {static_cast<uint16_t>(('T' << 8) | ('0' + i / 10)), static_cast<uint16_t>((('0' + i % 10) << 8) | ' ')};
    for (auto [id, v] : {std::pair<uint8_t, uint16_t>{0x00, 0x7C03}, {0x10, b}, {0x20, cd[0]}, {0x30, cd[1]}})
      rt.push_back({id, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
  }
  o.stations.push_back({kRt, 30, 20, true, rt, 0x7C03});
  auto fm = std::make_shared<FakeFmCore>(o);
  FmDaemon fd;
  ASSERT_NO_FATAL_FAILURE(start("fm_forwarding", fm, &fd));
  const bool in_ns = fd.node()->in_net([&] {
    Bridge b;
    ASSERT_TRUE(b.attach());
    std::vector<uint8_t> got;
    ASSERT_TRUE(b.c.send(4362, SUB_FM, std::vector<uint8_t>{0x10}));
    ASSERT_TRUE(b.wait_for(4362, &got)) << fd.d->log();
    ASSERT_EQ(le({0}), got);

    {
      SCOPED_TRACE("audio quality between a tune request and its result is dropped");
      ASSERT_TRUE(b.c.send(4364, SUB_FM, le({kRt}, 2)));
      ASSERT_TRUE(b.wait_for(4364, &got)) << fd.d->log();
      EXPECT_EQ(le({0, 30, kRt}), got);
      // Notifications on: the module answers with the signal it holds, at once, even while it tunes.
      ASSERT_TRUE(b.c.send(4377, SUB_FM, std::vector<uint8_t>{1}));
      ASSERT_TRUE(b.wait_for(4377, &got)) << fd.d->log();
      ASSERT_EQ(12u, got.size());
      EXPECT_EQ(le({0, 30}), std::vector<uint8_t>(got.begin(), got.begin() + 8));
      b.kept.clear();
      ASSERT_TRUE(b.c.send(4364, SUB_FM, le({kRt}, 2)));
      ASSERT_TRUE(b.c.send(4377, SUB_FM, std::vector<uint8_t>{1}));
      ASSERT_TRUE(b.wait_for(4364, &got)) << fd.d->log();
      EXPECT_EQ(le({0, 30, kRt}), got);
      EXPECT_EQ(0u, b.count(4377)) << "none before the tune's result";
      ASSERT_TRUE(b.c.send(4377, SUB_FM, std::vector<uint8_t>{0}));
    }
    {
      SCOPED_TRACE("one radiotext in ten reaches the framework");
      ASSERT_TRUE(b.c.send(4368, SUB_FM, std::vector<uint8_t>{1, 0}));
      ASSERT_TRUE(b.wait_for(4368, &got)) << fd.d->log();
      std::vector<int> seen;
      for (int i = 0; i < 200 && seen.size() < 4; ++i) {
        ASSERT_TRUE(b.wait_for(4370, &got)) << fd.d->log();
        ASSERT_EQ(77u, got.size());
        if (got[4] != 9) continue;
        ASSERT_EQ('T', got[12]);
        seen.push_back((got[13] - '0') * 10 + (got[14] - '0'));
      }
      ASSERT_EQ(4u, seen.size());
      // Ten events apart in a cycle of eleven: each one a text earlier.
      for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ((seen[i - 1] + 10) % 11, seen[i]) << i;
    }
    {
      SCOPED_TRACE("an AF list while AF is off is ignored");
      ASSERT_TRUE(b.c.send(4364, SUB_FM, le({kHome}, 2)));
      ASSERT_TRUE(b.wait_for(4364, &got)) << fd.d->log();
      bool ps = false;
      for (int i = 0; i < 200 && !ps; ++i) {
        ASSERT_TRUE(b.wait_for(4370, &got)) << fd.d->log();
        ps = got[4] == 7 && std::string(reinterpret_cast<const char*>(&got[12])) == "HVP FM  ";
      }
      ASSERT_TRUE(ps);
      // The PS groups carry the list: it has come whole with the name, and again since.
      b.pump(3000ms);
      EXPECT_EQ(0u, b.count(4368)) << "no RDS mode change for a list nobody asked to follow";
    }
  });
  ASSERT_TRUE(in_ns) << fd.node()->error();
  ASSERT_TRUE(fd.d->signal(SIGTERM));
  ASSERT_TRUE(fd.d->wait(30000ms).has_value()) << fd.d->log();
}

// A hostile FM core (short completions, flags that never clear with an
// interrupt storm, a station list with a lying count) gets an answer to every
// request, and once it behaves the receiver tunes as before: the daemon keeps
// serving.
TEST(FmFake, AHostileCoreLeavesTheDaemonServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  auto fm = std::make_shared<FakeFmCore>(band());
  FmDaemon fd;
  ASSERT_NO_FATAL_FAILURE(start("fm_hostile", fm, &fd));
  Node* node = fd.node();
  Process* d = fd.d;
  auto fm_ctl = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{ctl, "-t", "60000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_ctl(node, argv, "fm-" + args[1]);
  };
  {
    const auto [code, out] = fm_ctl({"fm", "on"});
    ASSERT_EQ(code, 0) << out << d->log();
    ASSERT_NE(out.find("enabled status 0"), std::string::npos) << out;
  }
  struct Row {
    const char* name;
    hvp::test::FmHostile h;
  } rows[3];
  rows[0].name = "short completions";
  rows[0].h.short_completion = 3;
  rows[1].name = "flags never clear, interrupt storms";
  rows[1].h.sticky_flags = true;
  rows[1].h.irq_storm = 20;
  rows[2].name = "a station list with a lying count";
  rows[2].h.lying_list = true;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fm->set_hostile(r.h);
    for (const auto& [args, printed] : {std::pair<std::vector<std::string>, const char*>{{"fm", "tune", "91.5"}, "tune status"},
                                       {{"fm", "scan"}, "scan status"}}) {
      const auto [code, out] = fm_ctl(args);
      EXPECT_EQ(code, 0) << out << d->log();
      EXPECT_NE(out.find(printed), std::string::npos) << out;
    }
    fm->set_hostile({});
    const auto [code, out] = fm_ctl({"fm", "tune", "90.0"});
    EXPECT_EQ(code, 0) << out << d->log();
    EXPECT_NE(out.find("tune status 0 freq 90.00"), std::string::npos) << out;
  }
  const auto [code, out] = fm_ctl({"fm", "off"});
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("disabled status 0"), std::string::npos) << out << d->log();
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(30000ms).has_value()) << d->log();
  for (const char* bad : {"AddressSanitizer", "runtime error:"}) EXPECT_EQ(d->log().find(bad), std::string::npos) << bad;
}

}  // namespace
