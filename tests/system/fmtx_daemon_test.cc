// The whole daemon drives the FM transmitter of its controller (a scripted
// controller with the fake transmitter core between the daemon's serial line
// and btvirt) for framework clients of sub-system FMTX: hvpctl fmtx as a
// person runs it, and raw clients that check where the events go, what the
// module is given, and that a hostile client leaves the others served.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/common/hvpif_fmtx.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_fmtx.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

std::pair<int, std::string> ctl(Node* node, const std::string& bin, const std::vector<std::string>& args,
                                const std::string& name) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  hvp::test::SpawnOptions o;
  o.name = name;
  Process* p = node->spawn(argv, o);
  if (p == nullptr) return {-1, node->error()};
  const int code = p->wait(120000ms).value_or(-1);
  return {code, p->log()};
}

Bytes u32(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)}; }

// The next message with id `id` within `ms`, or an empty one (id 0).
hvpif::Message next(hvpif::Client* c, uint16_t id, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    hvpif::Message m;
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count());
    if (c->recv(&m, left > 0 ? left : 1) <= 0) break;
    if (m.id == id) return m;
  }
  return {};
}

size_t writes_of(const hvp::test::FakeFmTx& tx, uint8_t reg) {
  size_t n = 0;
  for (const auto& w : tx.writes()) n += w.first == reg;
  return n;
}

TEST(FmtxDaemon, HvpctlAndTwoClientsDriveTheTransmitter) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("fmtx_daemon", {.controller = false});
  ASSERT_EQ(error, "");
  const std::string hvpctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(hvpctl.empty()) << "hvpctl not built";
  std::ofstream(node->path("/data/property/service.qlmr.bt.activation")) << "1";
  hvp::test::chown_tree(node->root());

  hvp::test::FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  hvp::test::FakeVendor vendor(fc);
  auto tx = std::make_shared<hvp::test::FakeFmTx>(hvp::test::fake_fmtx_band());
  vendor.attach_fmtx(tx);
  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(hvp::test::wait_log(d, "btapp_fmtx_init", 60s)) << d->log();

  // As a person: on, tune, a power level, the best channels, RDS.
  auto r = ctl(node, hvpctl, {"fmtx", "on"}, "fmtx-on");
  ASSERT_EQ(r.first, 0) << r.second << d->log();
  EXPECT_NE(r.second.find("enabled status 0"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find("power on status 0"), std::string::npos) << r.second;
  r = ctl(node, hvpctl, {"fmtx", "tune", "88.1"}, "fmtx-tune");
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find("freq 88.10 status 0"), std::string::npos) << r.second;
  EXPECT_EQ(tx->written16(0x6B), 3);
  r = ctl(node, hvpctl, {"fmtx", "tune", "88.2"}, "fmtx-tune-off-grid");
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_NE(r.second.find("status 3"), std::string::npos) << r.second;
  r = ctl(node, hvpctl, {"fmtx", "power", "12"}, "fmtx-power");
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_EQ(tx->written(0x72), Bytes{12 | 1});
  r = ctl(node, hvpctl, {"fmtx", "best", "3"}, "fmtx-best");
  ASSERT_EQ(r.first, 0) << r.second;
  // The band's quiet channels, quietest first.
  const size_t a = r.second.find("channel 88.70 noise -124"), b = r.second.find("channel 99.10 noise -122"),
               c = r.second.find("channel 105.50 noise -120");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << r.second;
  r = ctl(node, hvpctl, {"fmtx", "rds", "HVP FM", "Hello from hvpd"}, "fmtx-rds");
  ASSERT_EQ(r.first, 0) << r.second;
  const auto pieces = tx->rds_pieces();
  auto has_piece = [&](const std::string& s) {
    return std::find(pieces.begin(), pieces.end(), Bytes(s.begin(), s.end())) != pieces.end();
  };
  EXPECT_TRUE(has_piece("HVP FM") && has_piece("Hello from hvpd")) << r.second;

  const bool in_ns = node->in_net([&] {
    hvpif::Client first, second;
    ASSERT_TRUE(first.connect());
    ASSERT_EQ(first.attach(SUB_FMTX), HVPIF_REG_OK);
    ASSERT_TRUE(second.connect());
    ASSERT_EQ(second.attach(SUB_FMTX), HVPIF_REG_OK) << "FMTX takes several clients";
    // Events go to the client that attached last.
    ASSERT_TRUE(first.send(HVPIF_FMTX_TXFREQ, SUB_FMTX, u32(8830)));
    auto m = next(&second, HVPIF_FMTX_SET_FREQ_EVT, 20000);
    ASSERT_EQ(m.id, HVPIF_FMTX_SET_FREQ_EVT) << d->log();
    ASSERT_EQ(m.params.size(), HVPIF_FMTX_EVT_LEN);
    EXPECT_EQ(m.params[0], 0);
    EXPECT_EQ(m.params[1] | m.params[2] << 8, 8830);
    EXPECT_EQ(next(&first, HVPIF_FMTX_SET_FREQ_EVT, 1500).id, 0);
    // The last one leaves: the other is served on.
    // Once the daemon has closed its end, the detach is on its way ahead of
    // anything the other client sends next.
    const auto open_fds = [&] {
      std::error_code ec;
      size_t n = 0;
      for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(d->pid()) + "/fd", ec);
           !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
      return n;
    };
    const size_t fds = open_fds();
    second.close();
    ASSERT_TRUE(hvpd_test::wait_until([&] { return open_fds() < fds; }, 20s)) << d->log();
    ASSERT_TRUE(first.send(HVPIF_FMTX_TXFREQ, SUB_FMTX, u32(8850)));
    m = next(&first, HVPIF_FMTX_SET_FREQ_EVT, 20000);
    ASSERT_EQ(m.id, HVPIF_FMTX_SET_FREQ_EVT) << "the remaining client is not served\n" << d->log();
    EXPECT_EQ(m.params[1] | m.params[2] << 8, 8850);

    // What each command becomes at the module, seen at the core.
    Bytes cfg{5};  // pre-emphasis 2
    const Bytes two = u32(2);
    cfg.insert(cfg.end(), two.begin(), two.end());
    ASSERT_TRUE(first.send(HVPIF_FMTX_CONFIG, SUB_FMTX, cfg));
    m = next(&first, HVPIF_FMTX_CFG_EVT, 20000);
    ASSERT_EQ(m.id, HVPIF_FMTX_CFG_EVT);
    EXPECT_EQ(m.params[1], 5);
    EXPECT_EQ(tx->written(0xA3)[0] & 0x30, 0x20);
    ASSERT_TRUE(first.send(HVPIF_FMTX_SETMUTE, SUB_FMTX, Bytes{3}));
    ASSERT_EQ(next(&first, HVPIF_FMTX_MUTE_EVT, 20000).id, HVPIF_FMTX_MUTE_EVT);
    EXPECT_EQ(tx->written(0x63), Bytes{4});
    const size_t d7 = writes_of(*tx, 0xD7);
    ASSERT_TRUE(first.send(HVPIF_FMTX_INTF_NOTIF, SUB_FMTX, Bytes{4}));  // refused
    ASSERT_TRUE(first.send(HVPIF_FMTX_INTF_NOTIF, SUB_FMTX, Bytes{6}));  // audio detection only
    ASSERT_TRUE(hvpd_test::wait_until([&] { return writes_of(*tx, 0xD7) == d7 + 1; }, 20s));
    EXPECT_EQ(tx->written(0xD7), Bytes{0x20});
    ASSERT_TRUE(first.send(HVPIF_FMTX_INTF_NOTIF, SUB_FMTX, Bytes{0}));
    std::this_thread::sleep_for(1500ms);  // a search meeting a busy module is answered busy
    ASSERT_TRUE(first.send(HVPIF_FMTX_SEARCH_BEST_CHANS, SUB_FMTX, Bytes{50, 0}));
    m = next(&first, HVPIF_FMTX_BCHNL_EVT, 60000);
    ASSERT_EQ(m.id, HVPIF_FMTX_BCHNL_EVT) << d->log();
    ASSERT_EQ(m.params.size(), HVPIF_FMTX_BCHNL_EVT_LEN);
    EXPECT_EQ(m.params[1] | m.params[2] << 8, 40);  // cut to 40
    uint32_t f0;
    std::memcpy(&f0, m.params.data() + HVPIF_FMTX_BCHNL_FREQ_AT, 4);
    EXPECT_EQ(f0, 8870u);
    std::vector<uint32_t> freqs(40);
    std::memcpy(freqs.data(), m.params.data() + HVPIF_FMTX_BCHNL_FREQ_AT, 160);
    EXPECT_EQ(std::count(freqs.begin(), freqs.end(), 0u), 0) << "every slot of 40 filled";

    // A hostile client: short and lying commands, unknown ids. Nothing
    // reaches the module from them, and the daemon answers the next one.
    hvpif::Client bad;
    ASSERT_TRUE(bad.connect());
    ASSERT_EQ(bad.attach(SUB_FMTX), HVPIF_REG_OK);
    const size_t before = tx->writes().size();
    ASSERT_TRUE(bad.send(HVPIF_FMTX_TXFREQ, SUB_FMTX, Bytes{0x6A}));
    ASSERT_TRUE(bad.send(HVPIF_FMTX_CONFIG, SUB_FMTX, Bytes{0, 1}));
    ASSERT_TRUE(bad.send(HVPIF_FMTX_CONFIG, SUB_FMTX, Bytes{0, 25, 0, 0, 0}));  // power level 25
    ASSERT_TRUE(bad.send(HVPIF_FMTX_AUDIO_CHIRP, SUB_FMTX, Bytes{1, 2, 3}));
    ASSERT_TRUE(bad.send(HVPIF_FMTX_RDS_RAW, SUB_FMTX, Bytes{0xFF, 0xFF, 1, 2, 3}));
    ASSERT_TRUE(bad.send(HVPIF_FMTX_RDS_INIT, SUB_FMTX, Bytes{1, 0, 0, 0, 200, 'x'}));
    ASSERT_TRUE(bad.send(HVPIF_FMTX_RDS_UPDATE, SUB_FMTX, Bytes(100, 0)));
    ASSERT_TRUE(bad.send(HVPIF_FMTX_SETMUTE, SUB_FMTX, Bytes{}));
    ASSERT_TRUE(bad.send(4398, SUB_FMTX, Bytes(300, 0xEE)));
    ASSERT_TRUE(bad.send(HVPIF_FMTX_TXFREQ, SUB_FMTX, u32(8870)));
    m = next(&bad, HVPIF_FMTX_SET_FREQ_EVT, 20000);
    ASSERT_EQ(m.id, HVPIF_FMTX_SET_FREQ_EVT) << d->log();
    EXPECT_EQ(m.params[1] | m.params[2] << 8, 8870);
    for (size_t i = before; i < tx->writes().size(); ++i)
      EXPECT_TRUE(tx->writes()[i].first != 0x80 && tx->writes()[i].first != 0x4F) << "a lying command went through";
  });
  ASSERT_TRUE(in_ns) << node->error();

  r = ctl(node, hvpctl, {"fmtx", "off"}, "fmtx-off");
  ASSERT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find("disabled status 0"), std::string::npos) << r.second;
  EXPECT_EQ(tx->written(0x72), Bytes{0});
  ASSERT_TRUE(d->signal(SIGTERM));
  EXPECT_TRUE(d->wait(20s).has_value()) << d->log();
}

}  // namespace
