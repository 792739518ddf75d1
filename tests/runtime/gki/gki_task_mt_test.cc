#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::KernelTest;
using gki_test::TaskRunners;
using Clock = std::chrono::steady_clock;

namespace {

using GkiTaskTest = KernelTest;

TEST_F(GkiTaskTest, WaitReturnsPendingEventsAtOnceAndKeepsTheRest) {
  TaskRunners::get().start(BTU_TASK);
  GKI_send_event(BTU_TASK, APPL_EVT_0 | APPL_EVT_3);
  struct Row {
    uint16_t mask;
    uint16_t expected;
  };
  // Bits outside the mask stay pending for the next wait.
  const Row rows[] = {{APPL_EVT_0, APPL_EVT_0}, {0xFFFF, APPL_EVT_3}};
  for (const Row& r : rows) {
    uint16_t got = 0;
    double ms = 0;
    TaskRunners::get().run(BTU_TASK, [&] {
      auto t0 = Clock::now();
      got = GKI_wait(r.mask, 0);
      ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    });
    EXPECT_EQ(got, r.expected);
    EXPECT_LT(ms, 100.0) << "did not block";
  }
}

TEST_F(GkiTaskTest, TimedWaitWithNothingPostedReturnsZeroAfterTheTimeout) {
  TaskRunners::get().start(APPL_TASK);
  uint16_t got = 0xFFFF;
  double ms = 0;
  TaskRunners::get().run(APPL_TASK, [&] {
    auto t0 = Clock::now();
    got = GKI_wait(APPL_EVT_1, 2500);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  EXPECT_EQ(got, 0);
  EXPECT_GE(ms, 2500.0);
  EXPECT_LT(ms, 3500.0);
}

TEST_F(GkiTaskTest, EventPostedFromAnotherThreadWakesATimedWait) {
  TaskRunners::get().start(HCI_TASK);
  uint16_t got = 0;
  double ms = 0;
  std::thread poster([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    GKI_send_event(HCI_TASK, APPL_EVT_0);
  });
  TaskRunners::get().run(HCI_TASK, [&] {
    auto t0 = Clock::now();
    got = GKI_wait(APPL_EVT_0, 5000);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  poster.join();
  EXPECT_EQ(got, APPL_EVT_0);
  EXPECT_LT(ms, 2000.0);
}

TEST_F(GkiTaskTest, BufferSentBeforeTheTaskWaitsIsSeenAsTheMailboxBit) {
  TaskRunners::get().start(BTU_TASK);
  struct Row {
    uint8_t mbox;
    uint16_t bit;
  };
  const Row rows[] = {{0, 0x0001}, {1, 0x0002}, {2, 0x0004}, {3, 0x0008}};
  for (const Row& r : rows) {
    auto* msg = static_cast<BT_HDR*>(GKI_getbuf(40));
    ASSERT_NE(msg, nullptr);
    msg->event = 0x1234;
    GKI_send_msg(BTU_TASK, r.mbox, msg);
    uint16_t got = 0;
    void* read = nullptr;
    void* again = reinterpret_cast<void*>(1);
    TaskRunners::get().run(BTU_TASK, [&] {
      got = GKI_wait(TASK_MBOX_ALL_EVT_MASK, 1000);
      read = GKI_read_mbox(r.mbox);
      again = GKI_read_mbox(r.mbox);
    });
    EXPECT_EQ(got, r.bit);
    EXPECT_EQ(read, msg);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(static_cast<BT_HDR*>(read)->event, 0x1234);
    GKI_freebuf(read);
  }
  // Reading from a thread that is no task, or a mailbox above 3: null.
  EXPECT_EQ(GKI_read_mbox(0), nullptr);
  void* bad = nullptr;
  TaskRunners::get().run(BTU_TASK, [&] { bad = GKI_read_mbox(4); });
  EXPECT_EQ(bad, nullptr);
}

TEST_F(GkiTaskTest, BufferLeftInAMailboxKeepsItsBit) {
  TaskRunners::get().start(BTU_TASK);
  for (int i = 0; i < 3; i++) GKI_send_msg(BTU_TASK, 0, GKI_getbuf(10));
  int reads = 0;
  TaskRunners::get().run(BTU_TASK, [&] {
    // One buffer per wait: each wait still sees the mailbox bit.
    while (GKI_wait(TASK_MBOX_0_EVT_MASK, 200) & TASK_MBOX_0_EVT_MASK) {
      void* p = GKI_read_mbox(0);
      if (p == nullptr) break;
      GKI_freebuf(p);
      reads++;
    }
  });
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(gki_test::pool_in_use(0), 0);
}

TEST_F(GkiTaskTest, BadTaskIdsAreRefused) {
  EXPECT_EQ(GKI_send_event(7, 0x0100), 1);
  EXPECT_EQ(GKI_send_event(255, 0x0100), 1);
  EXPECT_EQ(GKI_isend_event(7, 0x0100), 1);
  EXPECT_EQ(GKI_create_task([](void*) {}, 7, "X", nullptr, 0), 1);
  EXPECT_EQ(GKI_get_taskid(), GKI_INVALID_TASK);
  // A thread of its own, with no task id.
  uint8_t other = 0;
  std::thread([&] { other = GKI_get_taskid(); }).join();
  EXPECT_EQ(other, GKI_INVALID_TASK);
  uint16_t w = 1;
  std::thread([&] { w = GKI_wait(0xFFFF, 10); }).join();
  EXPECT_EQ(w, 0) << "a thread that is no task has no events";
}

TEST_F(GkiTaskTest, TaskIdsAndNames) {
  TaskRunners::get().start(PBS_TASK, "PBS");
  TaskRunners::get().start(UIPC_SOCKET_TASK, "uipc_socket_task");
  uint8_t id = 0;
  const char* self = nullptr;
  TaskRunners::get().run(PBS_TASK, [&] {
    id = GKI_get_taskid();
    self = GKI_map_taskname(GKI_CALLING_TASK);
  });
  EXPECT_EQ(id, PBS_TASK);
  EXPECT_STREQ(self, "PBS");
  EXPECT_STREQ(GKI_map_taskname(UIPC_SOCKET_TASK), "uipc_socket_task");
  EXPECT_STREQ(GKI_map_taskname(8), "BAD");
  EXPECT_STREQ(GKI_map_taskname(GKI_CALLING_TASK), "BAD") << "caller is no task";
  EXPECT_EQ(GKI_create_task([](void*) {}, PBS_TASK, "PBS", nullptr, 0), 1) << "already running";
}

std::atomic<uint16_t> g_last_evt;
std::atomic<int> g_ended;

void blocked_task(void*) {
  // Its mask does not hold the shutdown bit, yet shutdown must reach it.
  g_last_evt = GKI_wait(APPL_EVT_2, 0);
  g_ended++;
}

TEST_F(GkiTaskTest, ShutdownWakesBlockedTasksAndJoinsThem) {
  g_ended = 0;
  g_last_evt = 0;
  for (uint8_t id : {HCI_TASK, SBC_TASK, AVR_TASK}) ASSERT_EQ(GKI_create_task(blocked_task, id, "B", nullptr, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto t0 = Clock::now();
  GKI_shutdown();
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.0);
  EXPECT_EQ(g_ended.load(), 3) << "every thread was joined";
  EXPECT_EQ(g_last_evt.load(), GKI_SHUTDOWN_EVT);
  for (uint8_t id : {HCI_TASK, SBC_TASK, AVR_TASK}) EXPECT_EQ(gki_cb.task[id].state.load(), TASK_DEAD);
  // A message for a task that has ended is refused and freed.
  GKI_send_msg(HCI_TASK, 0, GKI_getbuf(10));
  EXPECT_EQ(last_exception(), GKI_ERROR_SEND_MSG_BAD_DEST);
  EXPECT_EQ(gki_test::pool_in_use(0), 0);
}

void busy_then_wait(void*) {
  // The shutdown bit arrives while the task is busy and not waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_last_evt = GKI_wait(APPL_EVT_2, 0);
  g_ended++;
}

TEST_F(GkiTaskTest, ShutdownReachesATaskThatWaitsOnlyLater) {
  g_ended = 0;
  ASSERT_EQ(GKI_create_task(busy_then_wait, APPL_TASK, "APPL", nullptr, 0), 0);
  GKI_shutdown();
  EXPECT_EQ(g_ended.load(), 1);
  EXPECT_EQ(g_last_evt.load(), GKI_SHUTDOWN_EVT);
}

TEST_F(GkiTaskTest, TaskThatReturnsIsDeadAndRefusesMessages) {
  g_ended = 0;
  ASSERT_EQ(GKI_create_task([](void*) { g_ended++; }, SBC_TASK, "SBC", nullptr, 0), 0);
  for (int i = 0; i < 200 && gki_cb.task[SBC_TASK].state.load() != TASK_DEAD; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(gki_cb.task[SBC_TASK].state.load(), TASK_DEAD);
  GKI_send_msg(SBC_TASK, 0, GKI_getbuf(10));
  EXPECT_EQ(last_exception(), GKI_ERROR_SEND_MSG_BAD_DEST);
  EXPECT_EQ(gki_test::pool_in_use(0), 0);
  // The id can be started again; the old thread is reaped first.
  ASSERT_EQ(GKI_create_task([](void*) { g_ended++; }, SBC_TASK, "SBC", nullptr, 0), 0);
  for (int i = 0; i < 200 && g_ended.load() < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_ended.load(), 2);
}

TEST_F(GkiTaskTest, ExitTaskWakesAWaitingTaskWithShutdown) {
  g_ended = 0;
  g_last_evt = 0;
  ASSERT_EQ(GKI_create_task(blocked_task, AVR_TASK, "AVR", nullptr, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  GKI_exit_task(AVR_TASK);
  for (int i = 0; i < 400 && g_ended.load() == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(g_ended.load(), 1);
  EXPECT_EQ(g_last_evt.load(), GKI_SHUTDOWN_EVT);
}

// Waits up to `limit` for `pred`, polling.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

double thread_cpu_ms(pthread_t thread) {
  clockid_t id;
  struct timespec ts {};
  if (pthread_getcpuclockid(thread, &id) != 0 || clock_gettime(id, &ts) != 0) return -1;
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// An event posted while the task spins for it is taken without sleeping on
// the condition (and so without the poster's futex wake). The cap is made
// far longer than any delay of a loaded machine, so only the spin itself is
// tested, not its speed.
TEST_F(GkiTaskTest, ExpectedEventPostedWhileTheTaskSpinsIsTakenWithoutSleeping) {
  TaskRunners::get().start(BTU_TASK);
  gki_set_expect_cap_us(60'000'000);
  std::thread poster([] {
    eventually([] { return gki_diag.spinning[BTU_TASK].load() != 0; });
    GKI_send_event(BTU_TASK, APPL_EVT_0);
  });
  uint16_t got = 0;
  uint32_t sleeps = 0, hits = 0;
  TaskRunners::get().run(BTU_TASK, [&] {
    const uint32_t sleeps0 = gki_diag.wait_sleeps[BTU_TASK].load();
    const uint32_t hits0 = gki_diag.spin_hits[BTU_TASK].load();
    GKI_expect_event(BTU_TASK, 60'000'000);
    got = GKI_wait(APPL_EVT_0, 0);
    sleeps = gki_diag.wait_sleeps[BTU_TASK].load() - sleeps0;
    hits = gki_diag.spin_hits[BTU_TASK].load() - hits0;
  });
  poster.join();
  EXPECT_EQ(got, APPL_EVT_0);
  EXPECT_EQ(hits, 1u) << "the event was not taken while spinning";
  EXPECT_EQ(sleeps, 0u);
}

// An expected event that never comes (a command never answered): the spin
// ends at the kernel's cap, however long was asked for, and the task sleeps
// without using the CPU until something is posted.
TEST_F(GkiTaskTest, ExpectedEventThatNeverComesSpinsNoLongerThanTheCap) {
  TaskRunners::get().start(BTU_TASK);
  std::atomic<uint32_t> sleeps0{UINT32_MAX};
  std::atomic<double> cpu0{0};
  uint16_t got = 0;
  std::thread waiter([&] {
    TaskRunners::get().run(BTU_TASK, [&] {
      cpu0 = thread_cpu_ms(pthread_self());
      sleeps0 = gki_diag.wait_sleeps[BTU_TASK].load();
      GKI_expect_event(BTU_TASK, 60'000'000);
      got = GKI_wait(APPL_EVT_0, 0);
    });
  });
  ASSERT_TRUE(eventually([&] { return sleeps0.load() != UINT32_MAX; }));
  EXPECT_TRUE(eventually([&] { return gki_diag.wait_sleeps[BTU_TASK].load() != sleeps0.load(); }))
      << "still spinning";
  const pthread_t thread = gki_cb.task[BTU_TASK].thread_id;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The cap is 1 ms; the rest is slack for sanitizers and a loaded machine.
  EXPECT_LT(thread_cpu_ms(thread) - cpu0.load(), 100.0) << "the task kept the CPU while waiting";
  GKI_send_event(BTU_TASK, APPL_EVT_0);
  waiter.join();
  EXPECT_EQ(got, APPL_EVT_0);
}

// Only a wait begun while the expectation holds spins for it: never an idle
// wait (that spin cost half the CPU of a bulk transfer), not once the
// expectation is withdrawn, nor after its time has passed.
TEST_F(GkiTaskTest, WithdrawnOrPassedExpectationDoesNotSpin) {
  TaskRunners::get().start(BTU_TASK);
  struct Row {
    const char* name;
    bool expect;
    bool withdraw;
    uint32_t delay_ms;
  };
  const Row rows[] = {{"idle", false, false, 0}, {"withdrawn", true, true, 0}, {"passed", true, false, 5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t spins = 1;
    TaskRunners::get().run(BTU_TASK, [&] {
      if (r.expect) GKI_expect_event(BTU_TASK, GKI_EXPECT_MAX_US);
      if (r.withdraw) GKI_expect_event(BTU_TASK, 0);
      if (r.delay_ms != 0) GKI_delay(r.delay_ms);
      const uint32_t spins0 = gki_diag.expect_spins[BTU_TASK].load();
      GKI_wait(APPL_EVT_0, 1);
      spins = gki_diag.expect_spins[BTU_TASK].load() - spins0;
    });
    EXPECT_EQ(spins, 0u);
  }
  GKI_expect_event(GKI_MAX_TASKS, GKI_EXPECT_MAX_US);  // no such task: ignored
}

// An expected event is spun for only while a CPU is spare: with every CPU
// busy the spinner holds one that the answer's carriers (the far end of the
// line, the kernel's workers) need, and its wait grows by a scheduler slice.
// Both kinds of wait (the event word alone, and with a served descriptor);
// an unreadable or malformed count leaves the spin as it was.
TEST_F(GkiTaskTest, ExpectedEventIsSpunForOnlyWhileACpuIsSpare) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one CPU: no spin at all";
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const int cpus = CPU_COUNT(&set);
  TaskRunners::get().start(BTU_TASK);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The wait spins only if it begins before the expectation's time is up,
  // and (with the descriptor) with time of its own left: 200 ms and 100 ms,
  // not the usual 1 ms a loaded machine can pass between the two.
  constexpr uint32_t kExpectUs = 200'000;
  gki_set_expect_cap_us(kExpectUs);
  struct Row {
    const char* name;
    std::string line;  // "" : no such file
    bool spins;
  };
  const Row rows[] = {
      {"one runnable thread", "0.50 0.40 0.30 1/300 77\n", true},
      {"one CPU left", "9.00 9.00 9.00 " + std::to_string(cpus - 1) + "/300 77\n", true},
      {"every CPU runnable", "9.00 9.00 9.00 " + std::to_string(cpus) + "/300 77\n", false},
      {"three times the CPUs", "40.0 40.0 40.0 " + std::to_string(cpus * 3) + "/900 77\n", false},
      {"malformed", "busy\n", true},
      {"no count file", "", true},
  };
  for (const bool with_fd : {false, true}) {
    if (with_fd) {
      ASSERT_TRUE(GKI_attach_fd(BTU_TASK, fds[0], [] { return GKI_FD_WAIT; }));
      // The attach's wake-up can still wait on the task's line; a wait that
      // met it would take a second pass and spin twice. Taken here.
      TaskRunners::get().run(BTU_TASK, [] { GKI_wait(APPL_EVT_0, 20); });
    }
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (with_fd ? ", served descriptor" : ", event word"));
      if (r.line.empty()) {
        gki_set_runnable_count_path("/nonexistent/loadavg");
      } else {
        set_runnable_count(r.line);
      }
      uint32_t spins = 0;
      TaskRunners::get().run(BTU_TASK, [&] {
        const uint32_t spins0 = gki_diag.expect_spins[BTU_TASK].load();
        GKI_expect_event(BTU_TASK, kExpectUs);
        GKI_wait(APPL_EVT_0, 100);
        GKI_expect_event(BTU_TASK, 0);
        spins = gki_diag.expect_spins[BTU_TASK].load() - spins0;
      });
      EXPECT_EQ(spins, r.spins ? 1u : 0u);
    }
  }
  GKI_detach_fd(BTU_TASK);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(GkiTaskTest, MailboxHandOffKeepsEveryMessageInOrder) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 2000;
  std::vector<int> next(kProducers, 0);
  std::atomic<int> received{0};
  bool in_order = true;
  TaskRunners::get().start(BTU_TASK);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([p] {
      for (int i = 0; i < kPerProducer;) {
        auto* msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 8));
        if (msg == nullptr) {  // pool briefly exhausted: the consumer frees
          std::this_thread::yield();
          continue;
        }
        msg->event = static_cast<uint16_t>(p);
        msg->len = static_cast<uint16_t>(i);
        GKI_send_msg(BTU_TASK, static_cast<uint8_t>(p % NUM_TASK_MBOX), msg);
        i++;
      }
    });
  }
  TaskRunners::get().run(BTU_TASK, [&] {
    while (received.load() < kProducers * kPerProducer) {
      uint16_t evt = GKI_wait(TASK_MBOX_ALL_EVT_MASK, 2000);
      if (evt == 0) break;
      for (uint8_t mb = 0; mb < NUM_TASK_MBOX; mb++) {
        if (!(evt & GKI_MBOX_EVT_MASK(mb))) continue;
        while (auto* msg = static_cast<BT_HDR*>(GKI_read_mbox(mb))) {
          if (msg->len != next[msg->event]) in_order = false;
          next[msg->event] = msg->len + 1;
          GKI_freebuf(msg);
          received++;
        }
      }
    }
  });
  for (auto& t : producers) t.join();
  EXPECT_EQ(received.load(), kProducers * kPerProducer);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(gki_test::pool_in_use(0), 0);
  EXPECT_EQ(exceptions(), 0u);
}

// A batch queued without wake-ups (the H4 reader's packets of one read)
// stays unseen until its one event, and that event hands over all of it; a
// dead destination frees the buffer and owes no wake-up.
TEST_F(GkiTaskTest, MessagesSentWithoutWakeUpArriveTogetherAtTheOneEvent) {
  constexpr int kBatch = 5;
  TaskRunners::get().start(BTU_TASK);
  std::atomic<int64_t> event_ns{0};
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the task sleeps by now
    for (int i = 0; i < kBatch; i++) {
      auto* msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 8));
      ASSERT_NE(msg, nullptr);
      msg->len = static_cast<uint16_t>(i);
      EXPECT_TRUE(GKI_send_msg_nowake(BTU_TASK, TASK_MBOX_0, msg));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    event_ns = Clock::now().time_since_epoch().count();
    GKI_send_event(BTU_TASK, TASK_MBOX_0_EVT_MASK);
  });
  uint16_t got = 0;
  int64_t woke_ns = 0;
  std::vector<int> lens;
  TaskRunners::get().run(BTU_TASK, [&] {
    got = GKI_wait(TASK_MBOX_0_EVT_MASK, 10000);
    woke_ns = Clock::now().time_since_epoch().count();
    while (auto* msg = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      lens.push_back(msg->len);
      GKI_freebuf(msg);
    }
  });
  poster.join();
  EXPECT_EQ(got, TASK_MBOX_0_EVT_MASK);
  EXPECT_GE(woke_ns, event_ns.load()) << "woken before the batch's event";
  EXPECT_EQ(lens, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(GKI_send_msg_nowake(GKI_MAX_TASKS, TASK_MBOX_0, GKI_getbuf(10)));
  EXPECT_EQ(gki_test::pool_in_use(0), 0);
}

}  // namespace
