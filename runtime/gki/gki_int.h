// Kernel internals shared by the kernel's own files (and its tests).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/gki/gki.h"

// Kernel header in front of every payload. Padded so payloads keep the
// heap's alignment. Owner, status and holder share one atomic word: a
// buffer has exactly one holder without a pool-wide lock. The holder is the
// parking slot of the one thread that may change the word with plain stores
// (see Parking in gki_buffer.cc); every other thread changes it by
// compare-and-swap, and a word another thread holds only after fencing that
// thread off.
struct alignas(16) BUFFER_HDR_T {
  BUFFER_HDR_T* p_next;         // next header in the queue or mailbox that holds it
  uint8_t q_id;                 // pool id
  uint8_t Type;                 // always 0
  std::atomic<uint32_t> own;    // owner task (bits 0-7), BUF_STATUS_* (8-15), holder slot + 1 (16-23, 0 none)
};
using tGKI_BUF_HDR = BUFFER_HDR_T;
constexpr size_t BUFFER_HDR_SIZE = sizeof(BUFFER_HDR_T);
constexpr size_t BUFFER_PADDING_SIZE = sizeof(BUFFER_HDR_T) + sizeof(uint32_t);  // header + trailer
constexpr size_t BUFFER_ALIGN = alignof(BUFFER_HDR_T);
static_assert(BUFFER_HDR_SIZE == 16);

constexpr uint32_t gki_own_word(uint8_t task_id, uint8_t status, uint8_t holder = 0) {
  return static_cast<uint32_t>(task_id) | (static_cast<uint32_t>(status) << 8) | (static_cast<uint32_t>(holder) << 16);
}
constexpr uint8_t gki_own_task(uint32_t w) { return static_cast<uint8_t>(w & 0xFF); }
constexpr uint8_t gki_own_status(uint32_t w) { return static_cast<uint8_t>((w >> 8) & 0xFF); }
constexpr uint8_t gki_own_holder(uint32_t w) { return static_cast<uint8_t>((w >> 16) & 0xFF); }
constexpr uint32_t GKI_FREE_WORD = gki_own_word(GKI_FREE_BUF_OWNER, BUF_STATUS_FREE);

// A pool's configuration; changed only under the global lock.
struct FREE_QUEUE_T {
  uint16_t size;     // payload bytes
  uint16_t total;    // buffers
};

// A built pool's memory. `start` is published last (release), so a reader
// that sees it non-null also sees the rest.
struct tGKI_POOL_MEM {
  std::atomic<uint8_t*> start;
  uint32_t span;    // bytes of pool memory
  uint32_t stride;  // one buffer with header, trailer and padding
  uint8_t shift;    // trailing zero bits of stride
  uint32_t inv;     // inverse of (stride >> shift) modulo 2^32
  uint32_t lim;     // UINT32_MAX / (stride >> shift)
  uint8_t own_mem;  // memory came from the heap (ours to free)
};
extern tGKI_POOL_MEM gki_pool[GKI_NUM_TOTAL_BUF_POOLS];
// Bit n set: pool n is restricted. Changed under the global lock, read by
// GKI_getbuf without it.
extern std::atomic<uint16_t> gki_pool_access_mask;

// Buffer and timer state; guarded by the global lock. Cleared by GKI_init.
struct tGKI_COM_CB {
  // Pools.
  FREE_QUEUE_T freeq[GKI_NUM_TOTAL_BUF_POOLS];
  uint32_t pool_size[GKI_NUM_TOTAL_BUF_POOLS];    // one buffer with header, trailer and padding
  uint8_t pool_list[GKI_NUM_TOTAL_BUF_POOLS];     // search order by size
  uint8_t curr_total_no_of_pools;
  void* p_user_mempool;

  // Mailboxes.
  BUFFER_HDR_T* OSTaskQFirst[GKI_MAX_TASKS][NUM_TASK_MBOX];
  BUFFER_HDR_T* OSTaskQLast[GKI_MAX_TASKS][NUM_TASK_MBOX];

  // Countdown timers.
  int32_t OSTaskTmr[GKI_MAX_TASKS][GKI_NUM_TIMERS];
  int32_t OSTaskTmrR[GKI_MAX_TASKS][GKI_NUM_TIMERS];
  int32_t OSNumOrigTicks;  // ticks the current countdown covers
  int32_t OSTicksTilExp;   // ticks until the next expiry
  uint32_t OSTicksTilStop; // stop grace count; 0 = not counting
  uint8_t timer_nesting;
  uint8_t system_tick_running;
  SYSTEM_TICK_CBACK p_tick_cb;
  // The tick sleeps until the next timer is due; this returns the whole
  // ticks passed since it last counted and moves its base on (null: no
  // such tick, the counters are advanced by GKI_timer_update alone).
  int32_t (*p_tick_elapsed)();
  tGKI_TIMER_LIST* timer_queues[GKI_MAX_TIMER_QUEUES];

  // Wake lock "qlmr_hvpd" taken by the tick start callback.
  uint8_t wake_lock_held;
};

// Per task; the atomics are read by other threads without the global lock.
struct tGKI_TASK_CB {
  std::atomic<uint8_t> state;      // 0 dead, 1 alive; changed under the global lock
  std::atomic<uint8_t> mbox_bits;  // mailboxes holding a buffer (changed under the global lock)
  const char* name;
  pthread_t thread_id;
  uint8_t thread_joinable;  // a thread was started and not yet joined
  TASKPTR entry;
  // Changed under evt_mutex; OSWaitEvt is also read by a waiter that spins.
  std::atomic<uint16_t> OSWaitEvt;  // pending events
  uint16_t OSWaitForEvt;            // waited-for mask
  // Steady-clock nanoseconds until which the task's waits spin (0: no event
  // expected); set by GKI_expect_event.
  std::atomic<int64_t> spin_until;
};

constexpr uint8_t TASK_DEAD = 0;
constexpr uint8_t TASK_READY = 1;

struct tGKI_CB {
  tGKI_COM_CB com;
  tGKI_TASK_CB task[GKI_MAX_TASKS];
  std::atomic<uint32_t> OSTicks;  // tick count; written by the tick thread under the global lock
};

extern tGKI_CB gki_cb;

// Process-lifetime locks: none is ever destroyed, since any thread may still
// post to a task or take the kernel lock after a task ended.
extern pthread_mutex_t gki_evt_mutex[GKI_MAX_TASKS];
extern pthread_cond_t gki_evt_cond[GKI_MAX_TASKS];

// The kernel lock for a scope: every return path releases it.
class GkiLock {
 public:
  GkiLock() { GKI_disable(); }
  ~GkiLock() {
    if (held_) GKI_enable();
  }
  void unlock() {
    if (held_) GKI_enable();
    held_ = false;
  }
  GkiLock(const GkiLock&) = delete;
  GkiLock& operator=(const GkiLock&) = delete;

 private:
  bool held_ = true;
};

void gki_buffer_init();
// Frees what is left in a dead task's mailboxes: nobody will read them.
void gki_free_mailboxes(uint8_t task_id);
void gki_buffer_release();  // frees heap memory of every pool (re-initialisation)
void gki_timers_init();
bool gki_any_timer_running();
// Stops the countdown timers of a task that has ended: nobody would read
// their events, and they would keep the tick and the wake lock on.
void gki_stop_task_timers(uint8_t task_id);
// Calling thread's task id, or GKI_INVALID_TASK; set by the task's thread.
inline thread_local uint8_t gki_t_task_id = GKI_INVALID_TASK;
inline uint8_t gki_self_task_id() { return gki_t_task_id; }

// Start/stop callback of the tick thread.
void gki_system_tick_start_stop_cback(BOOLEAN start);
// Wakes the sleeping tick: a timer due sooner than it planned was started.
// Call under the global lock.
void gki_tick_kick();

// Test and diagnostics hooks.
struct tGKI_DIAG {
  std::atomic<uint32_t> exception_count;
  std::atomic<uint16_t> last_exception;
  std::atomic<uint32_t> tick_rounds;     // rounds of the tick loop (wake-ups of the tick thread)
  std::atomic<uint32_t> pool_builds;     // pools built from the heap
  std::atomic<uint32_t> holder_fences;   // words changed after fencing off the thread holding them
  std::atomic<uint32_t> expect_spins[GKI_MAX_TASKS]; // waits that spun for an expected event
  std::atomic<uint32_t> spin_hits[GKI_MAX_TASKS];    // waits whose events were taken while spinning
  std::atomic<uint32_t> wait_sleeps[GKI_MAX_TASKS];  // waits that slept on the event condition
  std::atomic<uint8_t> spinning[GKI_MAX_TASKS];      // 1 while the task spins for an expected event
};
extern tGKI_DIAG gki_diag;
// Replaces the heap allocator used for pool memory (null restores malloc).
void gki_set_pool_alloc_hook(void* (*alloc)(size_t));
void* gki_pool_alloc(size_t size);
// The longest spin GKI_expect_event may ask for, in microseconds (tests
// lengthen it; 0 restores GKI_EXPECT_MAX_US).
void gki_set_expect_cap_us(uint32_t usec);
// Where the kernel's count of runnable threads is read from (the fourth
// field of a load-average line; tests give a file of theirs, null restores
// "/proc/loadavg"). An expected event is spun for only while that count
// leaves a CPU spare; it is read again at most every 100 ms.
void gki_set_runnable_count_path(const char* path);
// Waits until threads can park buffers (the kernel's process-wide barrier
// is registered in the background from GKI_init on); for tests of parking.
void gki_park_wait_ready();
// True when pool memory of `pool_id` has been built.
bool gki_pool_built(uint8_t pool_id);
// True when the kernel lock can be taken at once (call from a thread that
// does not hold it).
bool gki_lock_is_free();
