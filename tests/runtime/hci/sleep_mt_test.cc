// Controller sleep mode over a real pty to the fake controller: the sleep
// mode command on the wire, and the BT_WAKE line (the serial driver's vendor
// requests, recorded here) raised before writes and released after the idle
// time once the protocol task allows sleep.
#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/gki/gki_int.h"
#include "runtime/hci/hci_vsc.h"
#include "runtime/hci/hcilp.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::bytes_of;
using hvp::test::eventually;
using hvp::test::milliseconds;
using hvp::test::ResultLog;
using hvp::test::VendorRig;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

ResultLog g_results;
void on_result(uint8_t r) { g_results.add(r); }

struct WakeReq {
  unsigned long req;
  Clock::time_point at;
};
std::mutex g_mu;
std::vector<WakeReq> g_wake;

int record_ioctl(int, unsigned long req, void*) {
  if (req != USERIAL_IOCTL_BT_WAKE_ASSERT && req != USERIAL_IOCTL_BT_WAKE_DEASSERT) return -1;
  std::lock_guard<std::mutex> lk(g_mu);
  g_wake.push_back({req, Clock::now()});
  return 0;
}
std::vector<WakeReq> wake_log() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_wake;
}
void clear_wake() {
  std::lock_guard<std::mutex> lk(g_mu);
  g_wake.clear();
}

// The block the application task hands over.
Bytes block(uint8_t mode, uint8_t threshold, uint8_t bt_wake_polarity) {
  Bytes b(HCILP_PARAM_LEN, 0);
  const uint8_t v[] = {0, mode, threshold, 2, bt_wake_polarity, 0, 1, 1, 0, 0, 0};
  std::copy(std::begin(v), std::end(v), b.begin());
  return b;
}

class SleepMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    userial_set_vendor_ioctl(record_ioctl);
    // A known line state: released.
    tUSERIAL_IOCTL_DATA d{};
    USERIAL_Ioctl(USERIAL_PORT_0, USERIAL_IO_BT_WAKE_DEASSERT, &d);
    clear_wake();
    g_results.clear();
    HCILP_Init(USERIAL_PORT_0);
  }
  void TearDown() override {
    rig_.stop();
    userial_set_vendor_ioctl(nullptr);
  }

  // Enables with the block and waits for the answer; the Sleep Mode parameters.
  Bytes enable(const Bytes& b, int expect = 0) {
    const size_t n = rig_.fc().commands(HCI_VSC_WRITE_SLEEP_MODE).size();
    EXPECT_EQ(ksn_hcisu_lp_enable(b.data(), on_result), 1);
    auto r = g_results.wait(g_results.get().size() + 1);
    EXPECT_FALSE(r.empty());
    if (!r.empty()) {
      EXPECT_EQ(r.back(), expect);
    }
    auto cmds = rig_.fc().commands(HCI_VSC_WRITE_SLEEP_MODE);
    EXPECT_EQ(cmds.size(), n + 1);
    return cmds.empty() ? Bytes{} : bytes_of(cmds.back().payload());
  }
  // Sends a command and waits until the controller has it and has answered.
  hvp::test::FakePacket write_once() {
    const size_t n = rig_.fc().commands(0x0C14).size();
    EXPECT_TRUE(rig_.in_btu([] { btsnd_hcic_read_name(); }));
    auto p = rig_.fc().wait_command(0x0C14, milliseconds(3000), n + 1);
    EXPECT_TRUE(p.has_value());
    EXPECT_TRUE(rig_.fc().wait_idle(milliseconds(2000)));
    return p.value_or(hvp::test::FakePacket{});
  }

  VendorRig rig_;
};

struct PolarityCase {
  const char* name;
  uint8_t polarity;
  uint8_t threshold;
  uint32_t idle_ticks;
  unsigned long wake_req;   // the request that wakes the controller
  unsigned long sleep_req;  // the one that lets it sleep
};
void PrintTo(const PolarityCase& c, std::ostream* os) { *os << c.name; }

class SleepPolarity : public SleepMode, public ::testing::WithParamInterface<PolarityCase> {};

TEST_P(SleepPolarity, WakeBeforeWriteReleaseAfterIdle) {
  const PolarityCase& c = GetParam();
  const Bytes params = enable(block(1, c.threshold, c.polarity));
  EXPECT_EQ(params, (Bytes{0x01, c.threshold, 0x02, c.polarity, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}));
  EXPECT_EQ(HCILP_IsEnabled(), 1);
  EXPECT_EQ(hcilp_idle_ticks(), c.idle_ticks);

  // The line follows the polarity: start from the sleeping level.
  tUSERIAL_IOCTL_DATA d{};
  USERIAL_Ioctl(USERIAL_PORT_0,
                c.sleep_req == USERIAL_IOCTL_BT_WAKE_ASSERT ? USERIAL_IO_BT_WAKE_ASSERT : USERIAL_IO_BT_WAKE_DEASSERT, &d);
  clear_wake();
  auto pkt = write_once();
  auto log = wake_log();
  ASSERT_FALSE(log.empty()) << "no wake-up before the write";
  EXPECT_EQ(log.front().req, c.wake_req);
  EXPECT_LE(log.front().at, pkt.at) << "woken only after the bytes went out";
  clear_wake();

  // Once the answer is in nothing is outstanding: the protocol task allows
  // sleep by itself, and after the idle time the line is released.
  ASSERT_TRUE(eventually([] { return !wake_log().empty(); }));
  log = wake_log();
  EXPECT_EQ(log.front().req, c.sleep_req);
  const auto waited = std::chrono::duration_cast<milliseconds>(log.front().at - pkt.at);
  EXPECT_GE(waited.count(), static_cast<int64_t>(c.idle_ticks) * 10 - 15);
  EXPECT_EQ(hcilp_sleep_state(), HCILP_SLEEP_ASLEEP);

  // Allowing again while asleep changes nothing.
  clear_wake();
  ksn_hcisu_lp_allow_bt_device_sleep();
  std::this_thread::sleep_for(milliseconds(c.idle_ticks * 10 + 100));
  EXPECT_TRUE(wake_log().empty());
  EXPECT_EQ(hcilp_sleep_state(), HCILP_SLEEP_ASLEEP);

  // The next write wakes it again first.
  pkt = write_once();
  log = wake_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().req, c.wake_req);
  EXPECT_LE(log.front().at, pkt.at);
}

// BT_WAKE level 0 asks the driver to assert the line.
INSTANTIATE_TEST_SUITE_P(Cases, SleepPolarity,
                         ::testing::Values(PolarityCase{"ActiveLow", 0, 2, 5, USERIAL_IOCTL_BT_WAKE_ASSERT,
                                                        USERIAL_IOCTL_BT_WAKE_DEASSERT},
                                           PolarityCase{"ActiveHigh", 1, 3, 7, USERIAL_IOCTL_BT_WAKE_DEASSERT,
                                                        USERIAL_IOCTL_BT_WAKE_ASSERT}),
                         [](const ::testing::TestParamInfo<PolarityCase>& i) { return std::string(i.param.name); });

TEST_F(SleepMode, WriteDuringIdleTimeRestartsTheWait) {
  // 200 ticks: long enough that a loaded machine's late second write still
  // comes well inside the first idle time.
  enable(block(1, 80, 0));
  write_once();
  clear_wake();
  // The answer left nothing outstanding: the idle timer runs.
  ASSERT_TRUE(eventually([] { return hcilp_sleep_state() == HCILP_SLEEP_IDLE_TIMER; }));
  std::this_thread::sleep_for(milliseconds(200));
  const auto second = write_once();  // stops the timer; the line stays at the waking level
  ASSERT_TRUE(eventually([] { return !wake_log().empty(); }));
  EXPECT_EQ(wake_log().front().req, USERIAL_IOCTL_BT_WAKE_DEASSERT);
  // Released a whole idle time after the second write, not after the first
  // (some 1.8 s): the idle time less at most one tick, since the timer's
  // first tick is the running tick's next one.
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(wake_log().front().at - second.at).count(), 1985);
}

// Completions that leave nothing outstanding ask the transport task to let
// the controller sleep: with sleep mode off it could do nothing with that,
// so it is not woken for it (a stream's every burst of completions did).
TEST_F(SleepMode, CompletionsWakeTheTransportTaskOnlyWithSleepModeOn) {
  auto completions = [&](uint32_t* woken) {
    ASSERT_TRUE(rig_.fc().wait_idle(milliseconds(2000)));
    ASSERT_TRUE(rig_.in_btu([] {}));
    std::this_thread::sleep_for(milliseconds(100));
    const uint32_t before = gki_diag.wait_sleeps[HCI_TASK].load();
    for (int i = 0; i < 5; ++i) {
      rig_.fc().inject({hvp::test::event(0x13, {0x01, 0x01, 0x00, 0x01, 0x00})});
      ASSERT_TRUE(rig_.fc().wait_idle(milliseconds(2000)));
      ASSERT_TRUE(rig_.in_btu([] {}));  // the protocol task has handled it
      std::this_thread::sleep_for(milliseconds(20));
    }
    *woken = gki_diag.wait_sleeps[HCI_TASK].load() - before;
  };
  ASSERT_TRUE(hcilp_sleep_off());
  uint32_t woken = 0;
  ASSERT_NO_FATAL_FAILURE(completions(&woken));
  EXPECT_EQ(woken, 0u);
  enable(block(1, 40, 0));
  ASSERT_FALSE(hcilp_sleep_off());
  ASSERT_NO_FATAL_FAILURE(completions(&woken));
  EXPECT_GE(woken, 1u);
  EXPECT_NE(hcilp_sleep_state(), HCILP_SLEEP_AWAKE);
}

TEST_F(SleepMode, ModeWithoutHostWakeNeverDrivesTheLine) {
  const Bytes params = enable(block(4, 2, 0));
  EXPECT_EQ(params.front(), 0x04);
  EXPECT_EQ(HCILP_IsEnabled(), 1);
  write_once();
  ksn_hcisu_lp_allow_bt_device_sleep();
  std::this_thread::sleep_for(milliseconds(200));
  write_once();
  EXPECT_TRUE(wake_log().empty());
}

TEST_F(SleepMode, RefusedEnableLeavesSleepOff) {
  rig_.vendor().set_status(HCI_VSC_WRITE_SLEEP_MODE, 0x0C);
  enable(block(1, 2, 0), 1);
  EXPECT_EQ(HCILP_IsEnabled(), 0) << "host drives BT_WAKE although the controller refused";
  write_once();
  ksn_hcisu_lp_allow_bt_device_sleep();
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_TRUE(wake_log().empty());
}

TEST_F(SleepMode, DisableWhileIdleTimerRunsStopsIt) {
  // About three seconds: a loaded machine's late disable still comes well
  // inside the idle time.
  enable(block(1, 120, 0));
  write_once();
  clear_wake();
  ksn_hcisu_lp_allow_bt_device_sleep();
  ASSERT_TRUE(eventually([] { return hcilp_sleep_state() == HCILP_SLEEP_IDLE_TIMER; }));
  ASSERT_EQ(ksn_hcisu_lp_disable(on_result), 1);
  auto r = g_results.wait(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1], 0);
  auto cmds = rig_.fc().commands(HCI_VSC_WRITE_SLEEP_MODE);
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(bytes_of(cmds[1].payload()).front(), 0x00);
  EXPECT_EQ(HCILP_IsEnabled(), 0);
  std::this_thread::sleep_for(milliseconds(3400));
  EXPECT_TRUE(wake_log().empty()) << "the idle timer still fired after the disable";
}

}  // namespace
