// The real tick thread (GKI_run) with the wake-lock files of the platform.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::TaskRunners;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class GkiTickTest : public gki_test::KernelTest {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gki_tick_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "sys/power");
    setenv("HVPD_ROOT", root_.c_str(), 1);
    KernelTest::SetUp();
    TaskRunners::get().start(BTU_TASK, "BTU");
  }
  void TearDown() override {
    KernelTest::TearDown();
    unsetenv("HVPD_ROOT");
    fs::remove_all(root_);
  }

  std::vector<std::string> locks() { return read_lines(root_ / "sys/power/wake_lock"); }
  std::vector<std::string> unlocks() { return read_lines(root_ / "sys/power/wake_unlock"); }

  // Polls until pred holds; the time it took, or a negative value on timeout.
  template <typename Pred>
  double wait_for(Pred pred, double limit_s = 5.0) {
    auto t0 = Clock::now();
    while (!pred()) {
      if (std::chrono::duration<double>(Clock::now() - t0).count() > limit_s) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  void on_task(std::function<void()> fn) { TaskRunners::get().run(BTU_TASK, std::move(fn)); }

  fs::path root_;
};

TEST_F(GkiTickTest, IdleKernelNeverTakesTheWakeLockAndTheTickSleeps) {
  start_tick();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint32_t rounds = gki_diag.tick_rounds.load();
  uint32_t ticks = GKI_get_tick_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(gki_diag.tick_rounds.load(), rounds) << "the tick thread woke while no timer ran";
  EXPECT_EQ(GKI_get_tick_count(), ticks);
  EXPECT_TRUE(locks().empty());
}

TEST_F(GkiTickTest, WakeLockIsTakenAtTheFirstTimerAndReleased100msAfterTheLastStops) {
  start_tick();
  int fired = 0;
  on_task([&] {
    GKI_start_timer(TIMER_0, 2, TRUE);
    GKI_start_timer(TIMER_1, 1000, FALSE);
    for (int i = 0; i < 3; i++)
      if (GKI_wait(TIMER_0_EVT_MASK, 1000) == TIMER_0_EVT_MASK) fired++;
  });
  EXPECT_EQ(fired, 3);
  EXPECT_EQ(locks(), std::vector<std::string>{"qlmr_hvpd"}) << "taken once, at the first timer";
  EXPECT_TRUE(unlocks().empty());

  on_task([] { GKI_stop_timer(TIMER_0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(unlocks().empty()) << "timer 1 still runs";

  auto t0 = Clock::now();
  on_task([] { GKI_stop_timer(TIMER_1); });
  double ms = wait_for([&] { return !unlocks().empty(); });
  double since_stop = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  ASSERT_GE(ms, 0) << "wake lock never released";
  EXPECT_GE(since_stop, 85.0);  // 10 ticks; the first may be partly gone
  EXPECT_LT(since_stop, 1000.0);
  EXPECT_EQ(unlocks(), std::vector<std::string>{"qlmr_hvpd"});

  // The tick then stands still.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  uint32_t ticks = GKI_get_tick_count();
  uint32_t rounds = gki_diag.tick_rounds.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(GKI_get_tick_count(), ticks);
  EXPECT_EQ(gki_diag.tick_rounds.load(), rounds);
}

TEST_F(GkiTickTest, OneShotTimerFiresOnTimeAndTheTickThenRests) {
  start_tick();
  double ms = 0;
  uint16_t evt = 0;
  on_task([&] {
    auto t0 = Clock::now();
    GKI_start_timer(TIMER_2, 5, FALSE);
    evt = GKI_wait(TIMER_2_EVT_MASK, 2000);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  EXPECT_EQ(evt, TIMER_2_EVT_MASK);
  EXPECT_GE(ms, 45.0);
  EXPECT_LT(ms, 1000.0);
  EXPECT_GE(wait_for([&] { return !unlocks().empty(); }), 0) << "released after the expiry";
  EXPECT_EQ(locks().size(), 1u);
}

TEST_F(GkiTickTest, TimerStartedBeforeTheTickThreadRunsStillFires) {
  uint16_t evt = 0;
  on_task([] { GKI_start_timer(TIMER_0, 3, FALSE); });
  start_tick();
  on_task([&] { evt = GKI_wait(TIMER_0_EVT_MASK, 2000); });
  EXPECT_EQ(evt, TIMER_0_EVT_MASK);
  EXPECT_EQ(locks(), std::vector<std::string>{"qlmr_hvpd"});
}

TEST_F(GkiTickTest, ShutdownStopsTheTickAndReleasesTheWakeLock) {
  start_tick();
  on_task([] { GKI_start_timer(TIMER_0, 1, TRUE); });
  EXPECT_GE(wait_for([&] { return !locks().empty(); }), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = Clock::now();
  GKI_shutdown();
  tick_.join();  // GKI_run has returned
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
  EXPECT_EQ(unlocks(), std::vector<std::string>{"qlmr_hvpd"});
  // Nothing ticks any more.
  uint32_t ticks = GKI_get_tick_count();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(GKI_get_tick_count(), ticks);
}

// The tick sleeps until the next timer is due: a one-second timer costs a
// wake-up or two, not one per 10 ms tick, and still fires on time.
TEST_F(GkiTickTest, LongTimerCostsOneWakeUpAndFiresOnTime) {
  start_tick();
  uint16_t evt = 0;
  double ms = 0;
  uint32_t rounds = 0;
  on_task([&] {
    const uint32_t rounds0 = gki_diag.tick_rounds.load();
    auto t0 = Clock::now();
    GKI_start_timer(TIMER_1, 100, FALSE);
    evt = GKI_wait(TIMER_1_EVT_MASK, 5000);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    rounds = gki_diag.tick_rounds.load() - rounds0;
  });
  EXPECT_EQ(evt, TIMER_1_EVT_MASK);
  EXPECT_GE(ms, 990.0);
  EXPECT_LT(ms, 4000.0);
  EXPECT_LE(rounds, 5u) << "the tick woke every tick";
}

// A timer started while the tick sleeps towards a later one wakes it, and
// counts from when it was started, not from when the tick last counted.
TEST_F(GkiTickTest, SoonerTimerStartedMidSleepFiresOnTime) {
  start_tick();
  on_task([] { GKI_start_timer(TIMER_1, 300, FALSE); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  uint16_t evt = 0;
  double ms = 0;
  on_task([&] {
    auto t0 = Clock::now();
    GKI_start_timer(TIMER_2, 30, FALSE);
    evt = GKI_wait(TIMER_2_EVT_MASK, 5000);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  EXPECT_EQ(evt, TIMER_2_EVT_MASK);
  EXPECT_GE(ms, 290.0) << "counted from the tick's last count";
  EXPECT_LT(ms, 1500.0) << "waited for the later timer";
}

// Several tasks start, restart and stop timers of different lengths at once
// while the tick sleeps towards the next expiry, stops and restarts: every
// timer left running fires, none before its time.
TEST_F(GkiTickTest, TimersOfManyTasksStartedAndStoppedAtOnceAllFireOnTime) {
  start_tick();
  constexpr uint8_t kTasks[] = {HCI_TASK, APPL_TASK, SBC_TASK, AVR_TASK};
  constexpr int32_t kTicks[] = {1, 2, 3, 5, 8, 13, 21};
  constexpr tGKI_EVENT_MASK kEvt[] = {TIMER_0_EVT_MASK, TIMER_1_EVT_MASK, TIMER_2_EVT_MASK};
  constexpr int kRounds = 40;
  for (uint8_t id : kTasks) TaskRunners::get().start(id);
  std::atomic<int> lost{0}, early{0}, fired{0};
  std::vector<std::thread> drivers;
  for (uint8_t id : kTasks) {
    drivers.emplace_back([&, id] {
      TaskRunners::get().run(id, [&, id] {
        std::mt19937 rng(id);
        for (int round = 0; round < kRounds; round++) {
          const uint8_t keep = static_cast<uint8_t>(rng() % GKI_NUM_TIMERS);
          const uint8_t other = static_cast<uint8_t>((keep + 1) % GKI_NUM_TIMERS);
          const int32_t ticks = kTicks[rng() % std::size(kTicks)];
          // A longer and a sooner timer come and go around the one awaited.
          GKI_start_timer(other, ticks + 7, FALSE);
          auto t0 = Clock::now();
          GKI_start_timer(keep, ticks, FALSE);
          if (rng() % 2) GKI_stop_timer(other);
          else GKI_start_timer(other, 1, FALSE);
          const uint16_t evt = GKI_wait(kEvt[keep], static_cast<uint32_t>(ticks) * GKI_TICK_MS + 3000);
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          GKI_stop_timer(other);
          GKI_wait(kEvt[0] | kEvt[1] | kEvt[2], 1);  // left-over expiries
          // Now and then all of the task's timers rest past the stop grace,
          // so the tick stops and restarts while the others run theirs.
          if (round % 7 == id % 7) std::this_thread::sleep_for(std::chrono::milliseconds(150));
          if (evt != kEvt[keep]) {
            lost++;
            break;  // the runner's own wait for the closure is bounded
          }
          else if (ms < (ticks - 1) * static_cast<double>(GKI_TICK_MS)) early++;
          else fired++;
        }
      });
    });
  }
  for (auto& d : drivers) d.join();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(fired.load(), kRounds * static_cast<int>(std::size(kTasks)));
}

}  // namespace
