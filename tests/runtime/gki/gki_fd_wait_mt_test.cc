// A task whose wait serves a descriptor: the service runs in the task when
// the descriptor is readable or asked to run again, rests when told, stops
// at the end of the descriptor; events, mailboxes and timeouts still work
// while the task sleeps in the poll, and a detach is prompt and final.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::KernelTest;
using gki_test::TaskRunners;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

template <typename F>
bool wait_until(F cond, int timeout_ms = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the service saw and what it answers; the service is a plain
// function, so its state is here.
struct ServiceState {
  int fd = -1;
  std::atomic<int> calls{0};
  std::atomic<int> taken{0};      // bytes read from the descriptor
  std::atomic<int> handled{0};    // bytes "processed", one per call
  std::atomic<int> backlog{0};    // read, not yet processed
  std::atomic<uint8_t> task{GKI_INVALID_TASK};
  std::atomic<int> rest_ms{0};    // answered once, on the first call
  std::atomic<int> slow_ms{0};    // each call lasts this long
  std::atomic<bool> inside{false};
};
ServiceState g_svc;

// Reads what is there, processes one byte per call and asks to run again
// while some are left; EOF ends it.
int service() {
  g_svc.inside = true;
  g_svc.task = GKI_get_taskid();
  const int call = ++g_svc.calls;
  if (g_svc.slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_svc.slow_ms.load()));
  if (call == 1 && g_svc.rest_ms > 0) {
    g_svc.inside = false;
    return g_svc.rest_ms;
  }
  int verdict = GKI_FD_WAIT;
  char b[256];
  const ssize_t n = read(g_svc.fd, b, sizeof b);
  if (n > 0) {
    g_svc.taken += static_cast<int>(n);
    g_svc.backlog += static_cast<int>(n);
  } else if (n == 0) {
    verdict = GKI_FD_DONE;
  }
  if (g_svc.backlog > 0) {
    --g_svc.backlog;
    ++g_svc.handled;
    if (g_svc.backlog > 0 && verdict == GKI_FD_WAIT) verdict = GKI_FD_AGAIN;
  }
  g_svc.inside = false;
  return verdict;
}

class GkiFdWait : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    int p[2];
    ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
    rd_ = p[0];
    wr_ = p[1];
    g_svc.fd = rd_;
    g_svc.calls = 0;
    g_svc.taken = 0;
    g_svc.handled = 0;
    g_svc.backlog = 0;
    g_svc.task = GKI_INVALID_TASK;
    g_svc.rest_ms = 0;
    g_svc.slow_ms = 0;
    TaskRunners::get().start(BTU_TASK);
  }
  void TearDown() override {
    GKI_detach_fd(BTU_TASK);
    KernelTest::TearDown();
    if (rd_ >= 0) close(rd_);
    if (wr_ >= 0) close(wr_);
  }
  void put(int n) {
    std::string s(static_cast<size_t>(n), 'x');
    ASSERT_EQ(write(wr_, s.data(), s.size()), n);
  }
  void attach() { ASSERT_TRUE(GKI_attach_fd(BTU_TASK, rd_, service)); }
  int rd_ = -1;
  int wr_ = -1;
};

TEST_F(GkiFdWait, ServiceRunsInTheTaskAndAgainFinishesWithoutNewBytes) {
  attach();
  EXPECT_FALSE(GKI_attach_fd(BTU_TASK, wr_, service)) << "one descriptor per task";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // asleep in its poll
  put(100);
  // One read takes all 100; the other 99 calls come only from "again".
  ASSERT_TRUE(wait_until([] { return g_svc.handled == 100; })) << "handled " << g_svc.handled;
  EXPECT_EQ(g_svc.taken, 100);
  EXPECT_EQ(g_svc.task, BTU_TASK);
  // The task still runs its own work between the service's calls.
  bool ran = false;
  TaskRunners::get().run(BTU_TASK, [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(GkiFdWait, AttachIsRefusedForATaskThatDoesNotRun) {
  EXPECT_FALSE(GKI_attach_fd(APPL_TASK, rd_, service));
  EXPECT_FALSE(GKI_attach_fd(GKI_MAX_TASKS, rd_, service));
  EXPECT_FALSE(GKI_attach_fd(BTU_TASK, -1, service));
  EXPECT_FALSE(GKI_attach_fd(BTU_TASK, rd_, nullptr));
}

// Events, mailboxes and timed waits of a task asleep in its poll.
TEST_F(GkiFdWait, EventsMailboxesAndTimeoutsWhileThePollWaits) {
  attach();
  struct Case {
    const char* name;
    uint32_t timeout;
    int post_after_ms;  // -1: nothing is posted
    bool as_mail;
    uint16_t want;
    double min_ms, max_ms;
  };
  const Case cases[] = {
      {"timed wait, nothing comes", 300, -1, false, 0, 300, 2500},
      {"event from another thread", 10000, 50, false, APPL_EVT_1, 40, 2500},
      {"mail from another thread", 10000, 50, true, TASK_MBOX_1_EVT_MASK, 40, 2500},
      {"endless wait, event comes", 0, 50, false, APPL_EVT_1, 40, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted from when the task is about to wait, not from when the poster
    // started: a loaded machine may start the task later.
    std::atomic<bool> waiting{false};
    std::thread poster([&] {
      if (c.post_after_ms < 0) return;
      const auto limit = Clock::now() + std::chrono::seconds(30);
      while (!waiting.load() && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(c.post_after_ms));
      if (c.as_mail) {
        void* p = GKI_getbuf(32);
        ASSERT_NE(p, nullptr);
        GKI_send_msg(BTU_TASK, TASK_MBOX_1, p);
      } else {
        GKI_send_event(BTU_TASK, APPL_EVT_1);
      }
    });
    uint16_t got = 0xFFFF;
    double ms = 0;
    TaskRunners::get().run(BTU_TASK, [&] {
      const auto t0 = Clock::now();
      waiting.store(true);
      got = GKI_wait(static_cast<uint16_t>(APPL_EVT_1 | TASK_MBOX_1_EVT_MASK), c.timeout);
      ms = ms_since(t0);
      while (void* p = GKI_read_mbox(TASK_MBOX_1)) GKI_freebuf(p);
    });
    poster.join();
    EXPECT_EQ(got, c.want);
    EXPECT_GE(ms, c.min_ms);
    EXPECT_LT(ms, c.max_ms);
  }
  // Bytes that came meanwhile were served all the same.
  put(3);
  EXPECT_TRUE(wait_until([] { return g_svc.handled == 3; }));
}

TEST_F(GkiFdWait, ARestingServiceIsLeftAloneUntilItsTime) {
  g_svc.rest_ms = 300;
  attach();
  put(5);
  ASSERT_TRUE(wait_until([] { return g_svc.calls == 1; }));
  const auto t0 = Clock::now();
  // Readable all along, yet not served while it rests (no busy loop).
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(g_svc.calls, 1);
  ASSERT_TRUE(wait_until([] { return g_svc.handled == 5; }));
  EXPECT_GE(ms_since(t0), 140.0);
}

TEST_F(GkiFdWait, EndOfTheDescriptorStopsItsWatchButNotTheTask) {
  attach();
  put(2);
  ASSERT_TRUE(wait_until([] { return g_svc.handled == 2; }));
  close(wr_);
  wr_ = -1;
  ASSERT_TRUE(wait_until([] { return g_svc.calls >= 3; }));
  const int calls = g_svc.calls;
  const uint32_t sleeps = gki_diag.wait_sleeps[BTU_TASK].load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(g_svc.calls, calls) << "an ended descriptor was served again";
  EXPECT_LT(gki_diag.wait_sleeps[BTU_TASK].load() - sleeps, 20u) << "the wait spun on the ended descriptor";
  bool ran = false;
  TaskRunners::get().run(BTU_TASK, [&] { ran = true; });
  EXPECT_TRUE(ran);
  // Attaching again is allowed once it was dropped.
  GKI_detach_fd(BTU_TASK);
  EXPECT_TRUE(GKI_attach_fd(BTU_TASK, rd_, service));
}

TEST_F(GkiFdWait, DetachIsPromptWhileThePollWaitsAndWaitsOutARunningService) {
  attach();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  auto t0 = Clock::now();
  GKI_detach_fd(BTU_TASK);
  EXPECT_LT(ms_since(t0), 500.0);
  put(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(g_svc.calls, 0) << "served after the detach";
  // The wait goes on with its wake-up alone.
  bool ran = false;
  TaskRunners::get().run(BTU_TASK, [&] { ran = true; });
  EXPECT_TRUE(ran);

  // A detach while the service runs returns only after it ended.
  g_svc.slow_ms = 300;
  attach();
  ASSERT_TRUE(wait_until([] { return g_svc.inside.load(); }));
  GKI_detach_fd(BTU_TASK);
  EXPECT_FALSE(g_svc.inside) << "detach returned while the service still ran";
  const int calls = g_svc.calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(g_svc.calls, calls);
}

// A line attached while the task is on its way into its first sleep (here
// held there by a spin for an expected event) is watched from that sleep
// on: the attach's wake-up must not fall between the task's look at the
// line and its sleep.
TEST_F(GkiFdWait, ALineAttachedAsTheTaskGoesToSleepIsServed) {
  gki_set_expect_cap_us(2'000'000);
  TaskRunners::get().run(BTU_TASK, [] { GKI_expect_event(BTU_TASK, 1'000'000); });
  ASSERT_TRUE(wait_until([] { return gki_diag.spinning[BTU_TASK].load() == 1; }));
  attach();
  put(1);
  EXPECT_TRUE(wait_until([] { return g_svc.handled == 1; }, 20000)) << "the line was never served";
}

}  // namespace
