// Countdown timers driven tick by tick from the test thread, so expiries are
// exact; the timers themselves belong to a kernel task.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::TaskRunners;

namespace {

// Timers are started on a task runner's thread while the tests read the list from their own, so
// both the callback and the readers take this lock.
std::mutex g_cb_mutex;
std::vector<int> g_cb_calls;  // 1 start, 0 stop

void record_tick_cb(BOOLEAN start) {
  std::lock_guard<std::mutex> l(g_cb_mutex);
  g_cb_calls.push_back(start ? 1 : 0);
}

class GkiTimerTest : public gki_test::KernelTest {
 protected:
  // The call list is file-wide and outlives each fixture. It is emptied before the callback is
  // registered, or a previous test's calls would spoil the comparisons of whole lists.
  void SetUp() override {
    KernelTest::SetUp();
    {
      std::lock_guard<std::mutex> l(g_cb_mutex);
      g_cb_calls.clear();
    }
    GKI_timer_queue_register_callback(record_tick_cb);
    TaskRunners::get().start(kTask, "BTU");
  }

  static constexpr uint8_t kTask = BTU_TASK;

  // Timer calls act on the task that makes them, so they have to go through the runner; from the
  // test thread they start nothing. Callers count on `fn` having finished on return, since their
  // lambdas capture locals by reference and the next line already advances ticks.
  void on_task(std::function<void()> fn) { TaskRunners::get().run(kTask, std::move(fn)); }

  // Advances `n` ticks; returns the tick numbers (1-based) at which `mask` fired.
  std::vector<int> advance(int n, uint16_t mask) {
    std::vector<int> fired;
    for (int i = 1; i <= n; i++) {
      // One tick per step, so an expiry can be pinned to its exact tick. With a mask of 0 nothing
      // is recorded or cleared and only time passes.
      GKI_timer_update(1);
      if (pending() & mask) {
        fired.push_back(i);
        // The event bit stays set until someone takes it; left alone it would be counted again on
        // every later tick.
        clear(mask);
      }
    }
    return fired;
  }

  uint16_t pending() {
    pthread_mutex_lock(&gki_evt_mutex[kTask]);
    uint16_t v = gki_cb.task[kTask].OSWaitEvt;
    pthread_mutex_unlock(&gki_evt_mutex[kTask]);
    return v;
  }
  void clear(uint16_t mask) {
    pthread_mutex_lock(&gki_evt_mutex[kTask]);
    // Only the given bits go, so events that a test is not watching stay pending.
    gki_cb.task[kTask].OSWaitEvt &= static_cast<uint16_t>(~mask);
    pthread_mutex_unlock(&gki_evt_mutex[kTask]);
  }
  static bool any_timer_running() {
    GKI_disable();
    bool running = gki_any_timer_running();
    GKI_enable();
    return running;
  }
  std::vector<int> cb_calls() {
    std::lock_guard<std::mutex> l(g_cb_mutex);
    return g_cb_calls;
  }
};

TEST_F(GkiTimerTest, OneShotTimersFireOnceAtTheirTick) {
  struct Row {
    uint8_t timer;
    int32_t ticks;
    uint16_t bit;
    int fires_at;
  };
  const Row rows[] = {
      {TIMER_0, 0, TIMER_0_EVT_MASK, 1},  // below 1 counts as 1
      {TIMER_0, -5, TIMER_0_EVT_MASK, 1},
      {TIMER_1, 1, TIMER_1_EVT_MASK, 1},
      {TIMER_2, 7, TIMER_2_EVT_MASK, 7},
      {TIMER_0, 100, TIMER_0_EVT_MASK, 100},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.timer) << " " << r.ticks);
    on_task([&] { GKI_start_timer(r.timer, r.ticks, FALSE); });
    // The 30 extra ticks catch a one-shot that reloads: the 7-tick row runs for 37 ticks, where a
    // repeat would add 14, 21, 28 and 35 to the list.
    EXPECT_EQ(advance(r.fires_at + 30, r.bit), std::vector<int>{r.fires_at});
  }
}

TEST_F(GkiTimerTest, ContinuousTimerReloadsUntilStopped) {
  on_task([] { GKI_start_timer(TIMER_0, 100, TRUE); });
  EXPECT_EQ(advance(350, TIMER_0_EVT_MASK), (std::vector<int>{100, 200, 300}));
  on_task([] { GKI_stop_timer(TIMER_0); });
  // Had the timer kept running it would fire 50 ticks into this stretch, as the 350 ticks before
  // ended halfway between 300 and 400.
  EXPECT_TRUE(advance(300, TIMER_0_EVT_MASK).empty());
}

TEST_F(GkiTimerTest, ShortTimerStartedLaterFiresFirstAndTheLongOneKeepsItsTime) {
  on_task([] { GKI_start_timer(TIMER_0, 100, FALSE); });
  EXPECT_TRUE(advance(60, TIMER_0_EVT_MASK).empty());  // 40 ticks left
  on_task([] { GKI_start_timer(TIMER_1, 5, FALSE); });
  std::vector<int> t0, t1;
  // Counting goes on from the 60 ticks already spent, so both results are measured from the start
  // of TIMER_0: the 5-tick timer is due at 60 + 5 = 65, the long one still at 100. Both bits are
  // read from one snapshot before either is cleared.
  for (int i = 61; i <= 130; i++) {
    GKI_timer_update(1);
    uint16_t p = pending();
    if (p & TIMER_0_EVT_MASK) t0.push_back(i);
    if (p & TIMER_1_EVT_MASK) t1.push_back(i);
    clear(TIMER_0_EVT_MASK | TIMER_1_EVT_MASK);
  }
  EXPECT_EQ(t1, std::vector<int>{65});
  EXPECT_EQ(t0, std::vector<int>{100});
}

TEST_F(GkiTimerTest, TimersOfSeveralTasksFireIndependently) {
  TaskRunners::get().start(APPL_TASK, "APPL");
  on_task([] { GKI_start_timer(TIMER_2, 30, FALSE); });
  TaskRunners::get().run(APPL_TASK, [] { GKI_start_timer(TIMER_2, 10, TRUE); });
  int appl_fires = 0;
  std::vector<int> btu;
  // Only the BTU task's events are polled and cleared here. The other task's timer expires at 10,
  // 20, 30 and 40 meanwhile, and all four land in the same bit.
  for (int i = 1; i <= 45; i++) {
    GKI_timer_update(1);
    if (pending() & TIMER_2_EVT_MASK) {
      btu.push_back(i);
      clear(TIMER_2_EVT_MASK);
    }
  }
  TaskRunners::get().run(APPL_TASK, [&] {
    // Coalesced bits: at least one pending expiry of the 10-tick timer.
    appl_fires = GKI_wait(TIMER_2_EVT_MASK, 1) == TIMER_2_EVT_MASK ? 1 : 0;
  });
  EXPECT_EQ(btu, std::vector<int>{30});
  EXPECT_EQ(appl_fires, 1);
}

TEST_F(GkiTimerTest, TickStopsTenTicksAfterTheLastTimerStopped) {
  on_task([] { GKI_start_timer(TIMER_0, 50, TRUE); });
  EXPECT_EQ(cb_calls(), std::vector<int>{1}) << "first timer starts the tick";
  on_task([] { GKI_start_timer(TIMER_1, 500, FALSE); });
  EXPECT_EQ(cb_calls(), std::vector<int>{1}) << "already ticking";
  advance(20, 0);
  on_task([] {
    GKI_stop_timer(TIMER_0);
    GKI_stop_timer(TIMER_1);
  });
  // Nine idle ticks must leave the tick on and the next one must stop it. The 50 after that show
  // that the stop is reported once and not on each idle tick.
  advance(9, 0);
  EXPECT_EQ(cb_calls(), std::vector<int>{1});
  advance(1, 0);
  EXPECT_EQ(cb_calls(), (std::vector<int>{1, 0})) << "stopped on the 10th tick";
  EXPECT_EQ(gki_cb.com.system_tick_running, 0);
  advance(50, 0);
  EXPECT_EQ(cb_calls(), (std::vector<int>{1, 0}));
}

TEST_F(GkiTimerTest, StartingATimerWithinTheGraceCancelsTheStop) {
  on_task([] { GKI_start_timer(TIMER_0, 5, FALSE); });
  on_task([] { GKI_stop_timer(TIMER_0); });
  advance(6, 0);
  on_task([] { GKI_start_timer(TIMER_0, 20, FALSE); });
  // Six of the ten grace ticks were used up, so a stop that was not cancelled would come four
  // ticks into this run, well before the expiry at 20.
  EXPECT_EQ(advance(30, TIMER_0_EVT_MASK), std::vector<int>{20});
  // Only one start: the restart found the tick still on.
  std::vector<int> calls = cb_calls();
  ASSERT_FALSE(calls.empty());
  // The whole list is not compared because the run above goes ten ticks past the expiry, long
  // enough for a regular stop to be recorded as well.
  EXPECT_EQ(calls.front(), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), 1);
}

TEST_F(GkiTimerTest, ExpiredOneShotLetsTheTickStop) {
  on_task([] { GKI_start_timer(TIMER_0, 3, FALSE); });
  EXPECT_EQ(advance(3, TIMER_0_EVT_MASK), std::vector<int>{3});
  advance(10, 0);
  EXPECT_EQ(cb_calls(), (std::vector<int>{1, 0})) << "no timer runs: the tick rests";
}

TEST_F(GkiTimerTest, TimersOfAnEndedTaskStopAndLetTheTickRest) {
  on_task([] { GKI_start_timer(TIMER_0, 5, TRUE); });
  EXPECT_EQ(advance(12, TIMER_0_EVT_MASK), (std::vector<int>{5, 10}));
  // The timer is continuous and nobody stops it, so ending the task has to do that; otherwise the
  // tick would never come to rest.
  GKI_exit_task(kTask);
  EXPECT_FALSE(any_timer_running());
  advance(10, 0);
  EXPECT_EQ(cb_calls(), (std::vector<int>{1, 0}));
}

TEST_F(GkiTimerTest, TickCountAdvancesByTheTicksGiven) {
  uint32_t t0 = GKI_get_tick_count();
  for (int i = 0; i < 25; i++) GKI_timer_update(1);
  GKI_timer_update(5);
  // The difference is unsigned, so the starting count does not matter: 25 single ticks and one
  // step of 5 make 30.
  EXPECT_EQ(GKI_get_tick_count() - t0, 30u);
  EXPECT_EQ(GKI_get_os_tick_count(), GKI_get_tick_count());
  char stamp[16];
  std::memset(stamp, 'x', sizeof stamp);
  GKI_get_time_stamp(stamp);
  // The buffer was filled with 'x', so a length of 12 also proves that the terminator was written.
  // The text is four groups of two characters, each followed by a colon.
  EXPECT_EQ(std::strlen(stamp), 12u);
  for (int i : {2, 5, 8, 11}) EXPECT_EQ(stamp[i], ':');
}

TEST_F(GkiTimerTest, CallsFromOutsideATaskOrForABadTimerChangeNothing) {
  GKI_start_timer(TIMER_0, 5, FALSE);  // the test thread is no task
  on_task([] { GKI_start_timer(3, 5, FALSE); });
  // An accepted timer would show up twice, as a running timer and as a start call in the list.
  EXPECT_FALSE(any_timer_running());
  EXPECT_TRUE(cb_calls().empty());
  EXPECT_TRUE(advance(20, 0x0070 | 0x0080).empty());
}

}  // namespace
