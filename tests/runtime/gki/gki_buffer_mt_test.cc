#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::KernelTest;
using gki_test::pool_in_use;
using gki_test::TaskRunners;

namespace {

using GkiBufferMtTest = KernelTest;

TEST_F(GkiBufferMtTest, ContendingThreadsExhaustPoolsWithoutSharingABuffer) {
  constexpr int kThreads = 4;
  // 100 bytes: pools 1 (26), 2 (45), 3 (100), 4 (20) serve, 191 buffers in all.
  constexpr size_t kTotal = 26 + 45 + 100 + 20;
  std::vector<std::vector<void*>> got(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      while (void* p = GKI_getbuf(100)) {
        // Each buffer is written whole: overlap would show as damage.
        std::fill_n(static_cast<uint8_t*>(p), GKI_get_buf_size(p), static_cast<uint8_t>(t));
        got[t].push_back(p);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<void*> all;
  for (auto& v : got) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), kTotal) << "every buffer handed out once";
  for (uint8_t pool : {1, 2, 3, 4}) EXPECT_EQ(GKI_poolfreecount(pool), 0);
  EXPECT_EQ(exceptions(), 0u) << "exhaustion is no error";

  // Free concurrently; every pool is whole again and nothing was damaged.
  threads.clear();
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (void* p : got[t]) {
        for (uint16_t i = 0; i < GKI_get_buf_size(p); i++)
          if (static_cast<uint8_t*>(p)[i] != t) ADD_FAILURE() << "buffer shared";
        GKI_freebuf(p);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (uint8_t pool : {1, 2, 3, 4}) EXPECT_EQ(pool_in_use(pool), 0);
  EXPECT_EQ(exceptions(), 0u);
}

// A thread keeps the buffers it freed last in its cache; they still count as
// free and are served to other threads before the fallback to a larger pool.
TEST_F(GkiBufferMtTest, BuffersAnotherThreadFreedAreServedBeforeTheFallback) {
  std::vector<void*> all;
  for (int i = 0; i < GKI_BUF0_MAX; i++) all.push_back(GKI_getbuf(20));
  ASSERT_EQ(GKI_poolfreecount(0), 0);
  std::mutex m;
  std::condition_variable cv;
  bool freed = false, done = false;
  std::thread holder([&] {
    for (int i = 0; i < 10; i++) GKI_freebuf(all[i]);
    std::unique_lock<std::mutex> l(m);
    freed = true;
    cv.notify_all();
    cv.wait(l, [&] { return done; });  // alive, its cache untouched
  });
  {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return freed; });
  }
  EXPECT_EQ(GKI_poolfreecount(0), 10);
  EXPECT_EQ(GKI_poolutilization(0), (GKI_BUF0_MAX - 10) * 100 / GKI_BUF0_MAX);
  std::set<void*> again;
  for (int i = 0; i < 10; i++) {
    void* p = i % 3 == 0 ? GKI_getpoolbuf(0) : i % 3 == 1 ? GKI_igetpoolbuf(0) : GKI_getbuf(20);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(GKI_get_buf_size(p), GKI_BUF0_SIZE) << "served by a larger pool while pool 0 had free buffers";
    again.insert(p);
    all[i] = p;
  }
  EXPECT_EQ(again.size(), 10u);
  EXPECT_EQ(GKI_poolfreecount(0), 0);
  void* larger = GKI_getbuf(20);
  EXPECT_EQ(GKI_get_buf_size(larger), GKI_BUF1_SIZE) << "pool 0 exhausted now";
  EXPECT_EQ(GKI_igetpoolbuf(0), nullptr);
  {
    std::lock_guard<std::mutex> l(m);
    done = true;
    cv.notify_all();
  }
  holder.join();
  GKI_freebuf(larger);
  for (void* p : all) GKI_freebuf(p);
  EXPECT_EQ(pool_in_use(0), 0);
  EXPECT_EQ(pool_in_use(1), 0);
  EXPECT_EQ(exceptions(), 0u);
}

// Threads that free buffers and end: what they kept in their caches is free
// for everyone, and their slots serve later threads.
TEST_F(GkiBufferMtTest, BuffersFreedByThreadsThatEndAreFreeForEveryone) {
  for (int round = 0; round < 100; round++) {
    std::vector<void*> held;
    for (int i = 0; i < GKI_BUF0_MAX; i++) held.push_back(GKI_getbuf(20));
    std::thread([&] {
      for (void* p : held) GKI_freebuf(p);
    }).join();
    ASSERT_EQ(GKI_poolfreecount(0), GKI_BUF0_MAX);
    held.clear();
    for (int i = 0; i < GKI_BUF0_MAX; i++) held.push_back(GKI_getbuf(20));
    for (void* p : held) ASSERT_EQ(GKI_get_buf_size(p), GKI_BUF0_SIZE);
    for (void* p : held) GKI_freebuf(p);
  }
  EXPECT_EQ(exceptions(), 0u);
}

// Threads hold, tag, check and free buffers of one small pool so that
// cached buffers are stolen and pools fall back all the time: no buffer is
// ever held twice.
TEST_F(GkiBufferMtTest, ChurnOverASmallPoolNeverHandsOutABufferTwice) {
  constexpr int kThreads = 4;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      uint32_t seed = 777u + static_cast<uint32_t>(t);
      std::vector<uint8_t*> mine;
      for (int i = 0; i < 20000; i++) {
        seed = seed * 1103515245u + 12345u;
        if (mine.size() < 20 && (seed >> 16) % 3 != 0) {
          auto* p = static_cast<uint8_t*>(GKI_getbuf(40));
          if (p == nullptr) continue;
          std::fill_n(p, 40, static_cast<uint8_t>(t + 1));
          mine.push_back(p);
        } else if (!mine.empty()) {
          uint8_t* p = mine[(seed >> 8) % mine.size()];
          for (int k = 0; k < 40; k++)
            if (p[k] != t + 1) shared++;
          std::erase(mine, p);
          GKI_freebuf(p);
        }
      }
      for (uint8_t* p : mine) GKI_freebuf(p);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  for (uint8_t pool : {0, 1, 2, 3}) EXPECT_EQ(pool_in_use(pool), 0);
  EXPECT_EQ(exceptions(), 0u);
}

TEST_F(GkiBufferMtTest, RacingDoubleFreeFreesOnceAndRaisesOnce) {
  constexpr int kRounds = 200;
  for (int round = 0; round < kRounds; round++) {
    void* p = GKI_getbuf(30);
    ASSERT_NE(p, nullptr);
    uint32_t before = exceptions();
    std::atomic<bool> go{false};
    std::thread a([&] {
      while (!go.load()) {
      }
      GKI_freebuf(p);
    });
    std::thread b([&] {
      while (!go.load()) {
      }
      GKI_freebuf(p);
    });
    go = true;
    a.join();
    b.join();
    ASSERT_EQ(exceptions(), before + 1);
    ASSERT_EQ(last_exception(), GKI_ERROR_FREEBUF_BUF_LINKED);
    ASSERT_EQ(pool_in_use(0), 0);
    ASSERT_EQ(GKI_poolfreecount(0), 48);
  }
}

// The thread that took a buffer frees it with plain stores; a second free
// racing with it from another thread must still lose on the word.
TEST_F(GkiBufferMtTest, HolderRacingAnotherThreadToFreeFreesOnceAndRaisesOnce) {
  constexpr int kRounds = 300;
  std::mutex m;
  std::condition_variable cv;
  void* shared = nullptr;
  int round_taken = -1;
  std::atomic<int> go{-1};
  std::thread other([&] {
    for (int round = 0; round < kRounds; round++) {
      void* p;
      {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return round_taken == round; });
        p = shared;
      }
      while (go.load() != round) {
      }
      GKI_freebuf(p);
    }
  });
  for (int round = 0; round < kRounds; round++) {
    // A warm hint, so the holder's take and free are the plain ones.
    GKI_freebuf(GKI_getbuf(30));
    void* p = GKI_getbuf(30);
    ASSERT_NE(p, nullptr);
    uint32_t before = exceptions();
    {
      std::lock_guard<std::mutex> l(m);
      shared = p;
      round_taken = round;
    }
    cv.notify_one();
    go = round;
    GKI_freebuf(p);
    // The other thread's free is done once the buffer is free and one raise came, or two frees passed.
    for (int i = 0; i < 2000000 && exceptions() == before; i++) std::this_thread::yield();
    ASSERT_EQ(exceptions(), before + 1) << "round " << round;
    ASSERT_EQ(last_exception(), GKI_ERROR_FREEBUF_BUF_LINKED);
    ASSERT_EQ(pool_in_use(0), 0);
  }
  other.join();
  EXPECT_EQ(GKI_poolfreecount(0), 48);
}

// A buffer that went to another thread outside the kernel's queues is freed
// there after its holder is fenced off; through a mailbox it has no holder.
TEST_F(GkiBufferMtTest, BufferHandedOverOutsideTheQueuesIsFreedByItsNewOwner) {
  void* p = GKI_getbuf(30);
  ASSERT_NE(p, nullptr);
  uint32_t fences = gki_diag.holder_fences.load();
  std::thread([&] { GKI_freebuf(p); }).join();
  EXPECT_EQ(exceptions(), 0u);
  EXPECT_EQ(gki_diag.holder_fences.load(), fences + 1);
  EXPECT_EQ(pool_in_use(0), 0);
  // Freed is freed, for the thread that took it as well.
  GKI_freebuf(p);
  EXPECT_EQ(exceptions(), 1u);
  EXPECT_EQ(last_exception(), GKI_ERROR_FREEBUF_BUF_LINKED);
  EXPECT_EQ(pool_in_use(0), 0);

  // Queued and taken out by another task: its free needs no fence.
  TaskRunners::get().start(BTU_TASK);
  void* q = GKI_getbuf(30);
  GKI_send_msg(BTU_TASK, TASK_MBOX_1, q);
  fences = gki_diag.holder_fences.load();
  TaskRunners::get().run(BTU_TASK, [&] {
    if (void* got = GKI_read_mbox(TASK_MBOX_1)) GKI_freebuf(got);
  });
  EXPECT_EQ(gki_diag.holder_fences.load(), fences);
  EXPECT_EQ(exceptions(), 1u);
  EXPECT_EQ(pool_in_use(0), 0);
}

TEST_F(GkiBufferMtTest, DamagedBufferSentByAnotherThreadIsRefusedAndTheRestArrive) {
  TaskRunners::get().start(BTU_TASK);
  void* good1 = GKI_getbuf(60);
  void* bad = GKI_getbuf(60);
  void* good2 = GKI_getbuf(60);
  static_cast<uint8_t*>(bad)[GKI_get_buf_size(bad)] = 0;  // one byte past the payload
  std::thread sender([&] {
    GKI_send_msg(BTU_TASK, 1, good1);
    GKI_send_msg(BTU_TASK, 1, bad);
    GKI_send_msg(BTU_TASK, 1, good2);
  });
  sender.join();
  EXPECT_EQ(last_exception(), GKI_ERROR_BUF_CORRUPTED);
  std::vector<void*> got;
  TaskRunners::get().run(BTU_TASK, [&] {
    if (GKI_wait(TASK_MBOX_1_EVT_MASK, 1000) & TASK_MBOX_1_EVT_MASK)
      while (void* p = GKI_read_mbox(1)) got.push_back(p);
  });
  EXPECT_EQ(got, (std::vector<void*>{good1, good2}));
  for (void* p : got) GKI_freebuf(p);
  // The sender still owns the refused buffer; freeing it is refused as well.
  GKI_freebuf(bad);
  EXPECT_EQ(last_exception(), GKI_ERROR_BUF_CORRUPTED);
  EXPECT_EQ(pool_in_use(0), 1);
}

TEST_F(GkiBufferMtTest, SharedQueueUnderTheKernelLock) {
  tGKI_QUEUE q;
  GKI_init_q(&q);
  constexpr int kEach = 5000;
  std::atomic<int> taken{0};
  std::atomic<bool> producers_done{false};
  std::thread prod1([&] {
    for (int i = 0; i < kEach;) {
      void* p = GKI_getbuf(200);
      if (p == nullptr) {
        std::this_thread::yield();
        continue;
      }
      GKI_enqueue(&q, p);
      i++;
    }
  });
  std::thread prod2([&] {
    for (int i = 0; i < kEach;) {
      void* p = GKI_getbuf(200);
      if (p == nullptr) {
        std::this_thread::yield();
        continue;
      }
      GKI_enqueue_head(&q, p);
      i++;
    }
  });
  std::thread cons([&] {
    while (!producers_done.load() || !GKI_queue_is_empty(&q)) {
      if (void* p = GKI_dequeue(&q)) {
        GKI_freebuf(p);
        taken++;
      }
    }
  });
  prod1.join();
  prod2.join();
  producers_done = true;
  cons.join();
  EXPECT_EQ(taken.load(), 2 * kEach);
  EXPECT_EQ(q.count, 0);
  EXPECT_EQ(pool_in_use(1), 0);
  EXPECT_EQ(exceptions(), 0u);
}

}  // namespace
