// The kernel lock and what it guards across threads: every refusal leaves
// the lock free, nothing is queued to a task that has ended, a buffer taken
// out of a queue is the one asked for, shutdown frees what tasks left in
// their mailboxes and joins the tasks from 6 down to 0, and timer lists
// changed by several tasks stay whole.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::KernelTest;
using gki_test::pool_in_use;
using gki_test::TaskRunners;

namespace {

using GkiLockTest = KernelTest;

void* queued_buf(tGKI_QUEUE* q) {
  void* p = GKI_getbuf(20);
  GKI_enqueue(q, p);
  return p;
}

void* damaged_buf() {
  auto* p = static_cast<uint8_t*>(GKI_getbuf(20));
  p[GKI_get_buf_size(p)] ^= 0xFF;
  return p;
}

// Each row is a call that is refused or finds nothing; made on a thread of
// its own, after which another thread must get the lock at once.
TEST_F(GkiLockTest, KernelLockIsFreeAfterEveryRefusal) {
  static tGKI_QUEUE q;
  static tGKI_TIMER_LIST list;
  static tGKI_TIMER_LIST_ENTRY entry;
  GKI_init_q(&q);
  GKI_init_timer_list(&list);
  GKI_init_timer_list_entry(&entry);
  int local = 0;
  struct Row {
    const char* what;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"free null", [] { GKI_freebuf(nullptr); }},
      {"free of no kernel buffer", [&] { GKI_freebuf(&local); }},
      {"free of a damaged buffer", [] { GKI_freebuf(damaged_buf()); }},
      {"free of a queued buffer", [] { GKI_freebuf(queued_buf(&q)); }},
      {"free twice", [] {
         void* p = GKI_getbuf(20);
         GKI_freebuf(p);
         GKI_freebuf(p);
       }},
      {"enqueue of a damaged buffer", [] { GKI_enqueue(&q, damaged_buf()); }},
      {"enqueue of a queued buffer", [] { GKI_enqueue(&q, queued_buf(&q)); }},
      {"enqueue head of a queued buffer", [] { GKI_enqueue_head(&q, queued_buf(&q)); }},
      {"send to a task that does not run", [] { GKI_send_msg(SBC_TASK, 0, GKI_getbuf(20)); }},
      {"send of a damaged buffer", [] { GKI_send_msg(BTU_TASK, 0, damaged_buf()); }},
      {"send of a queued buffer", [] { GKI_send_msg(BTU_TASK, 0, queued_buf(&q)); }},
      {"getbuf of 0 bytes", [] { GKI_getbuf(0); }},
      {"getbuf too big", [] { GKI_getbuf(60000); }},
      {"find of an address outside the pools", [&] { GKI_find_buf_start(&local); }},
      {"delete of a pool in use", [] {
         GKI_getpoolbuf(7);
         GKI_delete_pool(7);
       }},
      {"remove of a buffer that is not queued", [] { GKI_remove_from_queue(&q, GKI_getbuf(20)); }},
      {"dequeue of an empty queue", [] {
         tGKI_QUEUE empty;
         GKI_init_q(&empty);
         GKI_dequeue(&empty);
       }},
      {"remaining ticks of an entry not listed", [] { GKI_get_remaining_ticks(&list, &entry); }},
      {"remove of an entry not listed", [] { GKI_remove_from_timer_list(&list, &entry); }},
      {"negative timeout", [] {
         entry.ticks = -1;
         GKI_add_to_timer_list(&list, &entry);
       }},
  };
  TaskRunners::get().start(BTU_TASK, "BTU");
  // The running task takes the lock for a moment now and then: free means
  // taken soon, since a lock left held by the ended thread is never freed.
  auto lock_comes_free = [] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gki_lock_is_free()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  };
  for (const Row& row : rows) {
    std::thread t(row.call);
    t.join();
    EXPECT_TRUE(lock_comes_free()) << row.what;
  }
  EXPECT_GT(exceptions(), 0u);
}

// A sender that reaches the lock while the task is ending must see it dead:
// the buffer is refused and freed, never left in a mailbox nobody empties.
TEST_F(GkiLockTest, SendRacingTheEndOfATaskIsRefusedAndFreed) {
  TaskRunners::get().start(AVR_TASK, "AVR");
  void* p = GKI_getbuf(20);
  GKI_disable();  // the end of the task and the send meet at the lock
  std::thread sender([p] { GKI_send_msg(AVR_TASK, TASK_MBOX_1, p); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  GKI_exit_task(AVR_TASK);
  GKI_enable();
  sender.join();
  EXPECT_EQ(last_exception(), GKI_ERROR_SEND_MSG_BAD_DEST);
  EXPECT_EQ(pool_in_use(0), 0) << "the buffer was queued to a task that had ended";
  EXPECT_EQ(gki_cb.com.OSTaskQFirst[AVR_TASK][TASK_MBOX_1], nullptr);
}

// The head is taken under the same lock as the test that it is the head: a
// queue rotated by another thread in between must not hand out another buffer.
TEST_F(GkiLockTest, RemoveFromQueueReturnsTheBufferAskedFor) {
  static tGKI_QUEUE q;
  GKI_init_q(&q);
  for (int i = 0; i < 4; i++) GKI_enqueue(&q, GKI_getbuf(20));
  std::atomic<bool> stop{false};
  std::vector<std::thread> rotators;
  for (int r = 0; r < 3; r++) {
    rotators.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        GKI_disable();
        void* p = GKI_dequeue(&q);
        if (p != nullptr) GKI_enqueue(&q, p);
        GKI_enable();
      }
    });
  }
  int wrong = 0;
  int missing = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until && wrong == 0) {
    for (int i = 0; i < 1000; i++) {
      void* p = GKI_getfirst(&q);
      if (p == nullptr) continue;
      void* got = GKI_remove_from_queue(&q, p);
      if (got == nullptr) {
        missing++;
        continue;
      }
      if (got != p) wrong++;
      GKI_enqueue(&q, got);
    }
  }
  stop = true;
  for (auto& t : rotators) t.join();
  EXPECT_EQ(wrong, 0) << "another buffer than the one asked for was taken";
  EXPECT_EQ(missing, 0) << "a buffer always in the queue was not found";
  EXPECT_EQ(q.count, 4);
  while (void* p = GKI_dequeue(&q)) GKI_freebuf(p);
  EXPECT_EQ(pool_in_use(0), 0);
}

std::mutex g_order_mu;
std::vector<uint8_t> g_order;

void recording_task(void*) {
  GKI_wait(APPL_EVT_0, 0);  // only shutdown ends it
  std::lock_guard<std::mutex> l(g_order_mu);
  g_order.push_back(GKI_get_taskid());
}

TEST_F(GkiLockTest, ShutdownEndsTasksFromSixDownToZeroAndFreesTheirMailboxes) {
  g_order.clear();
  for (uint8_t id = 0; id < GKI_MAX_TASKS; id++) ASSERT_EQ(GKI_create_task(recording_task, id, "T", nullptr, 0), 0);
  // Messages no task reads: four mailboxes of two tasks, two of them larger.
  for (uint8_t mb = 0; mb < NUM_TASK_MBOX; mb++) {
    GKI_send_msg(BTU_TASK, mb, GKI_getbuf(20));
    GKI_send_msg(HCI_TASK, mb, GKI_getbuf(mb < 2 ? 20 : 500));
  }
  EXPECT_EQ(pool_in_use(0), 6);
  EXPECT_EQ(pool_in_use(2), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  GKI_shutdown();
  EXPECT_EQ(g_order, (std::vector<uint8_t>{6, 5, 4, 3, 2, 1, 0}));
  EXPECT_EQ(pool_in_use(0), 0) << "queued messages were not freed at shutdown";
  EXPECT_EQ(pool_in_use(2), 0);
  EXPECT_EQ(exceptions(), 0u);
}

TEST_F(GkiLockTest, MessagesLeftByATaskThatReturnsAreFreed) {
  std::atomic<bool> release{false};
  static std::atomic<bool>* s_release = &release;
  ASSERT_EQ(GKI_create_task(
                [](void*) {
                  while (!s_release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                },
                PBS_TASK, "PBS", nullptr, 0),
            0);
  for (int i = 0; i < 3; i++) GKI_send_msg(PBS_TASK, TASK_MBOX_2, GKI_getbuf(20));
  EXPECT_EQ(pool_in_use(0), 3);
  release = true;
  for (int i = 0; i < 400 && gki_cb.task[PBS_TASK].state.load() != TASK_DEAD; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 400 && pool_in_use(0) != 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool_in_use(0), 0);
}

// Several tasks and the tick thread change one timer list at once. Without
// the kernel lock around each list operation this is a data race (TSan) and
// the links tear.
TEST_F(GkiLockTest, TimerListChangedBySeveralTasksStaysWhole) {
  constexpr int kTasks = 4;
  constexpr int kEntries = 8;
  static tGKI_TIMER_LIST list;
  static tGKI_TIMER_LIST_ENTRY entries[kTasks][kEntries];
  GKI_init_timer_list(&list);
  for (auto& row : entries)
    for (auto& e : row) GKI_init_timer_list_entry(&e);
  start_tick();
  // The tick thread's timer work runs under the same lock while a timer runs.
  TaskRunners::get().start(PBS_TASK);
  TaskRunners::get().run(PBS_TASK, [] { GKI_start_timer(TIMER_0, 1, TRUE); });
  std::atomic<int> torn{0};
  auto check_links = [&] {
    GKI_disable();
    int n = 0;
    tGKI_TIMER_LIST_ENTRY* prev = nullptr;
    for (tGKI_TIMER_LIST_ENTRY* e = list.p_first; e != nullptr; e = e->p_next) {
      if (e->p_prev != prev || ++n > kTasks * kEntries) {
        torn++;
        break;
      }
      prev = e;
    }
    if (prev != list.p_last) torn++;
    GKI_enable();
  };
  std::vector<std::thread> drivers;
  for (int t = 0; t < kTasks; t++) {
    uint8_t id = static_cast<uint8_t>(t + 1);
    TaskRunners::get().start(id);
    drivers.emplace_back([&, t, id] {
      TaskRunners::get().run(id, [&, t] {
        uint32_t seed = 12345u + static_cast<uint32_t>(t);
        for (int i = 0; i < 20000 && torn.load() == 0; i++) {
          seed = seed * 1103515245u + 12345u;
          tGKI_TIMER_LIST_ENTRY& e = entries[t][seed % kEntries];
          switch ((seed >> 8) % 4) {
            case 0:
            case 1:
              // Neighbours' deltas change under the lock, so the timeout is set under it too.
              GKI_disable();
              e.ticks = static_cast<int32_t>((seed >> 12) % 50);
              GKI_add_to_timer_list(&list, &e);
              GKI_enable();
              break;
            case 2:
              GKI_remove_from_timer_list(&list, &e);
              break;
            case 3:
              GKI_update_timer_list(&list, 1);
              GKI_disable();
              if (e.in_use) GKI_get_remaining_ticks(&list, &e);
              GKI_enable();
              break;
          }
          if (i % 64 == 0) check_links();
        }
        for (auto& own : entries[t]) GKI_remove_from_timer_list(&list, &own);
      });
    });
  }
  for (auto& d : drivers) d.join();
  TaskRunners::get().run(PBS_TASK, [] { GKI_stop_timer(TIMER_0); });
  check_links();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(list.p_first, nullptr);
  EXPECT_EQ(list.p_last, nullptr);
  EXPECT_EQ(list.last_ticks, 0);
}

}  // namespace
