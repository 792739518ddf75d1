// A task that serves a descriptor, under churn: other threads post events
// and messages to it while its line is detached, closed, replaced under the
// same number (with the old file kept alive elsewhere or not), ended and
// attached again. Every post and every byte must reach the task within a
// generous deadline; a lost wake-up leaves one of them waiting.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::KernelTest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kDeadline = std::chrono::seconds(20);
constexpr tGKI_EVENT_MASK kPosterEvt[2] = {APPL_EVT_0, APPL_EVT_1};

struct Shared {
  std::atomic<int> line{-1};     // what the service reads
  std::atomic<int> served{0};    // bytes the service took
  std::atomic<int> ended{0};     // ends of a line the service saw
  std::atomic<int> posted[2] = {0, 0};
  std::atomic<int> seen[2] = {0, 0};
  std::atomic<int> msgs{0};      // messages the task read
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
};
Shared g;

int service() {
  char b[64];
  const ssize_t n = read(g.line.load(), b, sizeof b);
  if (n > 0) {
    g.served += static_cast<int>(n);
    return GKI_FD_WAIT;
  }
  if (n == 0 || errno == EBADF) {
    ++g.ended;
    return GKI_FD_DONE;
  }
  return GKI_FD_WAIT;
}

void task_entry(void*) {
  for (unsigned round = 0;; ++round) {
    // Now and then the task expects an answer, so its wait spins first.
    if (round % 8 == 0) GKI_expect_event(BTU_TASK, 200);
    const uint16_t evt = GKI_wait(kPosterEvt[0] | kPosterEvt[1] | TASK_MBOX_0_EVT_MASK | GKI_SHUTDOWN_EVT, 0);
    if ((evt & GKI_SHUTDOWN_EVT) != 0) return;
    for (int k = 0; k < 2; ++k) {
      if ((evt & kPosterEvt[k]) != 0) g.seen[k].store(g.posted[k].load());
    }
    if ((evt & TASK_MBOX_0_EVT_MASK) != 0) {
      while (void* p = GKI_read_mbox(TASK_MBOX_0)) {
        GKI_freebuf(p);
        ++g.msgs;
      }
    }
  }
}

// Waits for cond, or records what was lost and stops every thread.
template <typename F>
bool arrives(F cond, const std::string& what) {
  const auto deadline = Clock::now() + kDeadline;
  while (!cond()) {
    if (g.failed.load()) return false;
    if (Clock::now() > deadline) {
      ADD_FAILURE() << what << " never reached the task";
      g.failed = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return true;
}

class GkiFdWaitStress : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    g.line = -1;
    g.served = 0;
    g.ended = 0;
    for (int k = 0; k < 2; ++k) {
      g.posted[k] = 0;
      g.seen[k] = 0;
    }
    g.msgs = 0;
    g.stop = false;
    g.failed = false;
    ASSERT_EQ(GKI_create_task(&task_entry, BTU_TASK, "STRESS", nullptr, 0), 0);
  }
  void TearDown() override {
    GKI_detach_fd(BTU_TASK);
    KernelTest::TearDown();
  }
};

// Each round replaces the line under one descriptor number in another way
// and checks that a byte written to the new line is served.
TEST_F(GkiFdWaitStress, PostsAndBytesReachATaskWhoseLineIsReplacedWhileItSleeps) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  const int rd = p[0];  // the line's number, whatever file it stands for
  int wr = p[1];
  g.line = rd;
  ASSERT_TRUE(GKI_attach_fd(BTU_TASK, rd, service));

  std::vector<std::thread> posters;
  for (int k = 0; k < 2; ++k) {
    posters.emplace_back([k] {
      while (!g.stop.load()) {
        const int n = g.posted[k].load() + 1;
        g.posted[k].store(n);
        GKI_send_event(BTU_TASK, kPosterEvt[k]);
        if (!arrives([&] { return g.seen[k].load() >= n; }, "event " + std::to_string(n) + " of poster " +
                                                                 std::to_string(k))) {
          return;
        }
      }
    });
  }
  posters.emplace_back([] {
    for (int sent = 1; !g.stop.load(); ++sent) {
      void* m = GKI_getbuf(32);
      if (m == nullptr) {
        ADD_FAILURE() << "no buffer";
        g.failed = true;
        return;
      }
      GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
      if (!arrives([&] { return g.msgs.load() >= sent; }, "message " + std::to_string(sent))) return;
    }
  });

  int kept = -1;
  const auto replace = [&](bool keep_old_readable) {
    int q[2];
    if (pipe2(q, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    if (keep_old_readable) {
      // The old file lives on under another number, with bytes in it: a
      // wait still holding it would be woken for it, never for the new one.
      kept = dup(rd);
      (void)!write(wr, "o", 1);
    }
    if (dup3(q[0], rd, O_CLOEXEC) != rd) return false;  // the old file leaves the number
    close(q[0]);
    close(wr);
    wr = q[1];
    return true;
  };

  const auto start = Clock::now();
  int expected = 0;
  for (int round = 0; !g.failed.load() && Clock::now() - start < std::chrono::seconds(6); ++round) {
    const int shape = round % 5;
    if (shape == 0) {
      // Detached while asleep, replaced, attached again.
      GKI_detach_fd(BTU_TASK);
      ASSERT_TRUE(replace(false));
      ASSERT_TRUE(GKI_attach_fd(BTU_TASK, rd, service));
    } else if (shape == 1) {
      // The same, the old file still open and readable elsewhere.
      GKI_detach_fd(BTU_TASK);
      ASSERT_TRUE(replace(true));
      ASSERT_TRUE(GKI_attach_fd(BTU_TASK, rd, service));
    } else if (shape == 2) {
      // The line ends: the task drops it on its own; then a new line.
      const int ended = g.ended.load();
      close(wr);
      wr = -1;
      if (!arrives([&] { return g.ended.load() > ended; }, "the end of the line")) break;
      GKI_detach_fd(BTU_TASK);
      int q[2];
      ASSERT_EQ(pipe2(q, O_NONBLOCK | O_CLOEXEC), 0);
      ASSERT_EQ(dup3(q[0], rd, O_CLOEXEC), rd);
      close(q[0]);
      wr = q[1];
      ASSERT_TRUE(GKI_attach_fd(BTU_TASK, rd, service));
    } else if (shape == 3) {
      // Replaced without a pause between the detach and the attach, bytes
      // already waiting in the new line.
      GKI_detach_fd(BTU_TASK);
      ASSERT_TRUE(replace(false));
      ASSERT_EQ(write(wr, "x", 1), 1);
      ++expected;
      ASSERT_TRUE(GKI_attach_fd(BTU_TASK, rd, service));
    }
    // shape 4: the line stays; only the bytes and the posts go on.
    ASSERT_EQ(write(wr, "x", 1), 1);
    ++expected;
    if (!arrives([&] { return g.served.load() >= expected; }, "byte " + std::to_string(expected))) break;
    if (kept >= 0) close(kept);
    kept = -1;
  }
  if (kept >= 0) close(kept);
  g.stop = true;
  for (std::thread& t : posters) t.join();
  GKI_detach_fd(BTU_TASK);
  if (wr >= 0) close(wr);
  close(rd);
  EXPECT_FALSE(g.failed.load());
  EXPECT_EQ(g.served.load(), expected) << "bytes of a replaced line were served";
}

// A line closed by its owner without a detach: the wait must still tell
// the service (which reads the end), not drop the descriptor unseen and
// leave the line unserved for good.
TEST_F(GkiFdWaitStress, ALineClosedUnderTheTaskStillReachesItsService) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  g.line = p[0];
  ASSERT_TRUE(GKI_attach_fd(BTU_TASK, p[0], service));
  ASSERT_EQ(write(p[1], "x", 1), 1);
  ASSERT_TRUE(arrives([] { return g.served.load() == 1; }, "the first byte"));
  close(p[0]);
  // The task is woken by a post, as any sleeper would be sooner or later.
  g.posted[0] = 1;
  GKI_send_event(BTU_TASK, kPosterEvt[0]);
  ASSERT_TRUE(arrives([] { return g.seen[0].load() == 1; }, "the post"));
  EXPECT_TRUE(arrives([] { return g.ended.load() == 1; }, "the closed line"));
  close(p[1]);
}

}  // namespace
