// Buffer pools, buffer queues and task mailboxes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/thread.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"

namespace {

struct PoolDef {
  uint16_t size;
  uint16_t count;
};
constexpr PoolDef kPoolDefs[GKI_NUM_FIXED_BUF_POOLS] = {
    {GKI_BUF0_SIZE, GKI_BUF0_MAX}, {GKI_BUF1_SIZE, GKI_BUF1_MAX}, {GKI_BUF2_SIZE, GKI_BUF2_MAX},
    {GKI_BUF3_SIZE, GKI_BUF3_MAX}, {GKI_BUF4_SIZE, GKI_BUF4_MAX}, {GKI_BUF5_SIZE, GKI_BUF5_MAX},
    {GKI_BUF6_SIZE, GKI_BUF6_MAX}, {GKI_BUF7_SIZE, GKI_BUF7_MAX},
};
static_assert(BUFFER_HDR_SIZE % BUFFER_ALIGN == 0);

void* (*g_alloc_hook)(size_t) = nullptr;

inline tGKI_COM_CB& com() { return gki_cb.com; }

inline BUFFER_HDR_T* hdr_of(void* p_buf) {
  return reinterpret_cast<BUFFER_HDR_T*>(static_cast<uint8_t*>(p_buf) - BUFFER_HDR_SIZE);
}
inline void* payload_of(BUFFER_HDR_T* p_hdr) { return reinterpret_cast<uint8_t*>(p_hdr) + BUFFER_HDR_SIZE; }

// One buffer in pool memory: header, payload, trailer, rounded to a cache
// line, so buffers that different threads hold never share one.
constexpr uint32_t kBufLine = 64;
constexpr uint32_t buffer_stride(uint16_t size) {
  return static_cast<uint32_t>((BUFFER_PADDING_SIZE + size + kBufLine - 1) / kBufLine * kBufLine);
}

inline uint32_t* trailer_of(BUFFER_HDR_T* p_hdr, uint16_t size) {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(payload_of(p_hdr)) + size);
}

// Bumped whenever pool memory goes away, so per-thread hints into it are dropped.
std::atomic<uint32_t> g_pool_gen{1};
// Bumped whenever the size-ordered pool list changes (under the lock).
std::atomic<uint32_t> g_list_gen{1};

// Per thread: the buffers it freed last, per pool, reused first (they are
// still in its cache). Only hints: a hint to a buffer whose word no longer
// names this thread (someone else took it) is skipped. A thread keeps at
// most an eighth of a pool this way, so others seldom need to steal.
constexpr uint8_t kHints = 16;
inline uint8_t hint_room(uint8_t id) {
  uint16_t eighth = gki_cb.com.freeq[id].total / 8;
  return static_cast<uint8_t>(eighth < kHints ? eighth : kHints);
}
struct ThreadHints {
  uint32_t gen;
  uint8_t park;  // parking slot + 1; 0 not yet asked for, kNoPark none
  uint8_t last_pool;  // the pool of the last fast take or free, looked at first
  // The first pool large enough for sizes in (fit_lo, fit_hi], as of list
  // generation fit_gen.
  uint8_t fit_pool;
  uint16_t fit_lo, fit_hi;
  uint32_t fit_gen;
  uint8_t n[GKI_NUM_TOTAL_BUF_POOLS];
  uint16_t cursor[GKI_NUM_TOTAL_BUF_POOLS];  // where the last scan found a buffer
  BUFFER_HDR_T* hint[GKI_NUM_TOTAL_BUF_POOLS][kHints];
};
thread_local ThreadHints t_hints;

__attribute__((always_inline)) inline ThreadHints& hints() {
  ThreadHints& h = t_hints;
  uint32_t gen = g_pool_gen.load(std::memory_order_acquire);
  if (h.gen != gen) {
    for (auto& n : h.n) n = 0;
    h.gen = gen;
  }
  return h;
}

// Parking. A thread with a parking slot is the holder of the buffers it
// takes and of those it frees while it has room for their hints (parked:
// free for every count, but its word names the slot). The holder changes
// such a word with a plain load and store instead of a compare-and-swap:
// it takes its parked buffers back, and frees what it holds, in its plain
// path. Anyone else changes a held word only after fencing the holder off:
// it raises g_stealing, runs a process-wide memory barrier (membarrier) so
// that every thread either has its `busy` mark visible or sees g_stealing,
// waits until no thread is in its plain path, and then uses a
// compare-and-swap, as holders do while g_stealing is up. So two frees of one
// buffer still race on one atomic word, and exactly one of them wins. A
// parked buffer is taken that way (stolen) only when no unparked one is left
// in the pool; a held buffer is changed that way only when it went to
// another thread outside the kernel's queues (queueing it drops the holder).
// Without membarrier nothing is parked or held and every change is a
// compare-and-swap.
constexpr uint8_t kParkSlots = 64;
constexpr uint8_t kNoPark = 0xFF;

struct alignas(64) ParkSlot {
  std::atomic<uint8_t> busy;   // the slot's thread is in its plain path
  std::atomic<uint8_t> taken;  // the slot belongs to a live thread
};
ParkSlot g_park[kParkSlots];
std::atomic<uint8_t> g_stealing{0};
pthread_mutex_t g_steal_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_park_once = PTHREAD_ONCE_INIT;
pthread_key_t g_park_key;
// Registering for membarrier makes the kernel wait for an RCU grace period
// once the process has threads (tens of milliseconds): it runs in a thread
// of its own, started by GKI_init, and until it is done threads go without a
// parking slot and ask again on their next take or free.
enum : uint8_t { kParkRegistering = 1, kParkReady = 2, kParkNone = 3 };
std::atomic<uint8_t> g_park_state{0};

constexpr uint32_t parked_word(uint8_t slot) {
  return gki_own_word(GKI_FREE_BUF_OWNER, BUF_STATUS_FREE, static_cast<uint8_t>(slot + 1));
}
// Unlinked, owned by `task_id`, held by `slot` (none for kNoPark).
constexpr uint32_t taken_word(uint8_t task_id, uint8_t slot) {
  return gki_own_word(task_id, BUF_STATUS_UNLINKED, slot == kNoPark ? 0 : static_cast<uint8_t>(slot + 1));
}

inline void compiler_barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }

// At thread exit: the parked buffers become plain free ones, the slot free.
void unpark_all(void* arg) {
  auto slot = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg) - 1);
  ThreadHints& th = t_hints;
  if (th.gen == g_pool_gen.load(std::memory_order_acquire)) {
    for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
      for (uint8_t i = 0; i < th.n[id]; i++) {
        uint32_t w = parked_word(slot);
        th.hint[id][i]->own.compare_exchange_strong(w, GKI_FREE_WORD, std::memory_order_release,
                                                    std::memory_order_relaxed);
      }
      th.n[id] = 0;
    }
  }
  th.park = kNoPark;
  g_park[slot].taken.store(0, std::memory_order_release);
}

void* park_register(void*) {
  const bool ok = syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0 &&
                  pthread_key_create(&g_park_key, unpark_all) == 0;
  g_park_state.store(ok ? kParkReady : kParkNone, std::memory_order_release);
  return nullptr;
}

void park_start() {
  g_park_state.store(kParkRegistering, std::memory_order_relaxed);
  // No signal is ever delivered to the helper: the daemon's are for its
  // signal thread.
  if (!hvp_thread_start_detached(park_register, nullptr)) park_register(nullptr);
}

// The calling thread's parking slot, or kNoPark.
__attribute__((noinline)) uint8_t join_park(ThreadHints& th) {
  pthread_once(&g_park_once, park_start);
  const uint8_t state = g_park_state.load(std::memory_order_acquire);
  if (state == kParkRegistering) return kNoPark;  // th.park stays 0: asked again later
  th.park = kNoPark;
  if (state != kParkReady) return kNoPark;
  for (uint8_t slot = 0; slot < kParkSlots; slot++) {
    uint8_t expected = 0;
    if (g_park[slot].taken.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
      if (pthread_setspecific(g_park_key, reinterpret_cast<void*>(static_cast<uintptr_t>(slot) + 1)) != 0) {
        g_park[slot].taken.store(0, std::memory_order_release);
        return kNoPark;
      }
      th.park = static_cast<uint8_t>(slot + 1);
      return slot;
    }
  }
  return kNoPark;
}

inline uint8_t park_slot(ThreadHints& th) {
  if (__builtin_expect(th.park == 0, 0)) return join_park(th);
  return th.park == kNoPark ? kNoPark : static_cast<uint8_t>(th.park - 1);
}

// Exact test that an offset is a multiple of the pool's stride (no division).
inline bool on_stride(const tGKI_POOL_MEM& m, uint32_t off) {
  if ((off & ((1u << m.shift) - 1)) != 0) return false;
  return (off >> m.shift) * m.inv <= m.lim;
}

// The pool whose memory holds p_buf as a payload start, or false. Reads no
// header: an address that is no buffer is never dereferenced.
__attribute__((always_inline)) inline bool buf_in_pool(void* p_buf, uint8_t* p_pool_id) {
  auto p = reinterpret_cast<uintptr_t>(p_buf) - BUFFER_HDR_SIZE;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    const tGKI_POOL_MEM& m = gki_pool[id];
    uint8_t* start = m.start.load(std::memory_order_acquire);
    if (start == nullptr) continue;
    uintptr_t off = p - reinterpret_cast<uintptr_t>(start);
    if (off >= m.span) continue;
    if (!on_stride(m, static_cast<uint32_t>(off))) return false;
    *p_pool_id = id;
    return true;
  }
  return false;
}

// buf_in_pool, looking at `guess` first (pool memory never overlaps).
__attribute__((always_inline)) inline bool buf_in_pool_from(void* p_buf, uint8_t guess, uint8_t* p_pool_id) {
  const tGKI_POOL_MEM& m = gki_pool[guess];
  uint8_t* start = m.start.load(std::memory_order_acquire);
  uintptr_t off = reinterpret_cast<uintptr_t>(p_buf) - BUFFER_HDR_SIZE - reinterpret_cast<uintptr_t>(start);
  if (start != nullptr && off < m.span) {
    if (!on_stride(m, static_cast<uint32_t>(off))) return false;
    *p_pool_id = guess;
    return true;
  }
  return buf_in_pool(p_buf, p_pool_id);
}

// Damage test: the header must name the pool the buffer lies in and the
// trailer must be intact.
bool hdr_damaged(BUFFER_HDR_T* p_hdr, uint8_t pool_id) {
  if (p_hdr->q_id != pool_id) return true;
  return *trailer_of(p_hdr, com().freeq[pool_id].size) != GKI_MAGIC_NUMBER;
}

bool buf_damaged(void* p_buf) {
  if (p_buf == nullptr || (reinterpret_cast<uintptr_t>(p_buf) & 1u) != 0) return true;
  uint8_t pool_id;
  if (!buf_in_pool(p_buf, &pool_id)) return true;
  return hdr_damaged(hdr_of(p_buf), pool_id);
}

void set_layout(uint8_t id, uint8_t* mem, uint8_t own_mem) {
  FREE_QUEUE_T& q = com().freeq[id];
  tGKI_POOL_MEM& m = gki_pool[id];
  uint32_t stride = com().pool_size[id];
  m.span = stride * q.total;
  m.stride = stride;
  m.shift = static_cast<uint8_t>(__builtin_ctz(stride));
  uint32_t odd = stride >> m.shift;
  uint32_t inv = odd;  // Newton's iteration: inverse of an odd number mod 2^32
  for (int i = 0; i < 5; i++) inv *= 2 - odd * inv;
  m.inv = inv;
  m.lim = UINT32_MAX / odd;
  m.own_mem = own_mem;
  for (uint16_t i = 0; i < q.total; i++) {
    auto* h = reinterpret_cast<BUFFER_HDR_T*>(mem + static_cast<size_t>(stride) * i);
    h->p_next = nullptr;
    h->q_id = id;
    h->Type = 0;
    new (&h->own) std::atomic<uint32_t>(GKI_FREE_WORD);
    *trailer_of(h, q.size) = GKI_MAGIC_NUMBER;
  }
  m.start.store(mem, std::memory_order_release);
}

// Builds a pool's memory on first use. Call under the lock.
bool gki_alloc_free_queue(uint8_t id) {
  FREE_QUEUE_T& q = com().freeq[id];
  std::printf("\ngki_alloc_free_queue in, id:%d \n", id);
  size_t total = static_cast<size_t>(com().pool_size[id]) * q.total;
  auto* mem = static_cast<uint8_t*>(gki_pool_alloc(total));
  if (mem == nullptr) {
    std::printf("\ngki_alloc_free_queue out failed, id:%d\n", id);
    GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "gki_alloc_free_queue: Not enough memory");
    return false;
  }
  set_layout(id, mem, 1);
  gki_diag.pool_builds.fetch_add(1);
  std::printf("\ngki_alloc_free_queue ret OK, id:%d  size:%d, totol:%d\n", id, q.size, static_cast<int>(total));
  return true;
}

// Drops a pool's memory. Call under the lock, with no buffer of it in use.
void drop_pool_mem(uint8_t id) {
  tGKI_POOL_MEM& m = gki_pool[id];
  uint8_t* start = m.start.load(std::memory_order_relaxed);
  if (start == nullptr) return;
  m.start.store(nullptr, std::memory_order_release);
  g_pool_gen.fetch_add(1, std::memory_order_acq_rel);
  if (m.own_mem) std::free(start);
  m.own_mem = 0;
  m.span = 0;
}

inline BUFFER_HDR_T* buf_at(const tGKI_POOL_MEM& m, uint8_t* start, uint32_t i) {
  return reinterpret_cast<BUFFER_HDR_T*>(start + static_cast<size_t>(m.stride) * i);
}

inline bool claim_word(BUFFER_HDR_T* h, uint32_t expected, uint32_t taken) {
  return h->own.compare_exchange_strong(expected, taken, std::memory_order_acquire, std::memory_order_relaxed);
}

// Fences off every holder's plain path for the scope (see Parking).
class HolderFence {
 public:
  HolderFence() {
    pthread_mutex_lock(&g_steal_mutex);
    g_stealing.store(1, std::memory_order_seq_cst);
    syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    for (auto& slot : g_park) {
      while (slot.busy.load(std::memory_order_acquire) != 0) sched_yield();
    }
    gki_diag.holder_fences.fetch_add(1, std::memory_order_relaxed);
  }
  ~HolderFence() {
    g_stealing.store(0, std::memory_order_release);
    pthread_mutex_unlock(&g_steal_mutex);
  }
  HolderFence(const HolderFence&) = delete;
  HolderFence& operator=(const HolderFence&) = delete;
};

// The calling thread's parking slot when it has one, without joining.
inline uint8_t own_slot_if_any() {
  uint8_t p = t_hints.park;
  return p == 0 || p == kNoPark ? kNoPark : static_cast<uint8_t>(p - 1);
}

// True when a change of word `w` by the calling thread must fence off its
// holder first: another live thread holds it.
inline bool held_elsewhere(uint32_t w) {
  uint8_t holder = gki_own_holder(w);
  if (holder == 0) return false;
  uint8_t mine = own_slot_if_any();
  return mine == kNoPark || holder != mine + 1;
}

// Takes any free buffer of the pool, parked ones included (see Parking).
__attribute__((noinline)) BUFFER_HDR_T* steal(uint8_t id, uint8_t* start, uint32_t taken) {
  const tGKI_POOL_MEM& m = gki_pool[id];
  uint16_t total = com().freeq[id].total;
  BUFFER_HDR_T* got = nullptr;
  HolderFence fence;
  for (uint16_t i = 0; i < total && got == nullptr; i++) {
    BUFFER_HDR_T* h = buf_at(m, start, i);
    uint32_t w = h->own.load(std::memory_order_relaxed);
    if (gki_own_status(w) == BUF_STATUS_FREE && claim_word(h, w, taken)) got = h;
  }
  return got;
}

// The next free buffer found in the pool, from where the last scan stopped;
// a parked one only when nothing else is left.
__attribute__((noinline)) BUFFER_HDR_T* scan_pool(uint8_t id, uint8_t* start, uint32_t taken, ThreadHints& th) {
  const tGKI_POOL_MEM& m = gki_pool[id];
  uint16_t total = com().freeq[id].total;
  uint32_t i = th.cursor[id];
  bool parked = false;
  for (uint16_t k = 0; k < total; k++) {
    if (++i >= total) i = 0;
    BUFFER_HDR_T* h = buf_at(m, start, i);
    uint32_t w = h->own.load(std::memory_order_relaxed);
    if (w == GKI_FREE_WORD) {
      if (claim_word(h, w, taken)) {
        th.cursor[id] = static_cast<uint16_t>(i);
        return h;
      }
    } else if (gki_own_status(w) == BUF_STATUS_FREE) {
      parked = true;
    }
  }
  return parked ? steal(id, start, taken) : nullptr;
}

// Takes a free buffer of a built pool: the caller's last freed first (still
// in its cache), else the next free one in the pool. Null when every buffer
// is in use.
__attribute__((always_inline)) inline BUFFER_HDR_T* take_free_buf(uint8_t id, uint8_t* start) {
  uint8_t task_id = gki_self_task_id();
  ThreadHints& th = hints();
  uint8_t slot = park_slot(th);
  uint32_t mine = slot != kNoPark ? parked_word(slot) : GKI_FREE_WORD;
  uint32_t taken = taken_word(task_id, slot);
  if (slot != kNoPark) {
    ParkSlot& ps = g_park[slot];
    ps.busy.store(1, std::memory_order_relaxed);
    compiler_barrier();  // the store-load order comes from the stealer's membarrier
    if (g_stealing.load(std::memory_order_acquire) == 0) {
      while (th.n[id] > 0) {
        BUFFER_HDR_T* h = th.hint[id][--th.n[id]];
        if (h->own.load(std::memory_order_relaxed) == mine) {
          h->own.store(taken, std::memory_order_relaxed);
          compiler_barrier();
          ps.busy.store(0, std::memory_order_release);
          return h;
        }
      }
    }
    compiler_barrier();
    ps.busy.store(0, std::memory_order_release);
  }
  while (th.n[id] > 0) {
    BUFFER_HDR_T* h = th.hint[id][--th.n[id]];
    if (claim_word(h, mine, taken)) return h;
  }
  return scan_pool(id, start, taken, th);
}

inline void* hand_out(BUFFER_HDR_T* h) {
  h->p_next = nullptr;
  h->Type = 0;
  return payload_of(h);
}

// Free buffers of a pool (all of them before it is built).
uint16_t free_count(uint8_t id) {
  const tGKI_POOL_MEM& m = gki_pool[id];
  uint8_t* start = m.start.load(std::memory_order_acquire);
  uint16_t total = com().freeq[id].total;
  if (start == nullptr) return total;
  uint16_t n = 0;
  for (uint16_t i = 0; i < total; i++)
    if (gki_own_status(buf_at(m, start, i)->own.load(std::memory_order_relaxed)) == BUF_STATUS_FREE) n++;
  return n;
}

enum class Take { kGot, kExhausted, kNoMemory };

// Builds a pool on first use; its memory, or null on a heap failure.
__attribute__((noinline)) uint8_t* build_pool(uint8_t id) {
  GkiLock lock;
  uint8_t* start = gki_pool[id].start.load(std::memory_order_acquire);
  if (start == nullptr && gki_alloc_free_queue(id)) start = gki_pool[id].start.load(std::memory_order_acquire);
  return start;
}

// A buffer of one pool, building it first if needed.
__attribute__((always_inline)) inline Take take_from_pool(uint8_t id, void** p_out) {
  uint8_t* start = gki_pool[id].start.load(std::memory_order_acquire);
  if (__builtin_expect(start == nullptr, 0)) {
    start = build_pool(id);
    if (start == nullptr) return Take::kNoMemory;
  }
  BUFFER_HDR_T* h = take_free_buf(id, start);
  if (h == nullptr) return Take::kExhausted;
  *p_out = hand_out(h);
  return Take::kGot;
}

void set_mbox_bit(uint8_t task_id, uint8_t mbox, bool nonempty) {
  auto bit = static_cast<uint8_t>(1u << mbox);
  if (nonempty) gki_cb.task[task_id].mbox_bits.fetch_or(bit);
  else gki_cb.task[task_id].mbox_bits.fetch_and(static_cast<uint8_t>(~bit));
}

// Moves an unlinked buffer to queued (owned by `owner`, or its own owner for
// GKI_FREE_BUF_OWNER). False when it is not unlinked.
// A queued buffer has no holder: whoever takes it out frees it by
// compare-and-swap.
bool mark_queued(BUFFER_HDR_T* p_hdr, uint8_t owner) {
  uint32_t w = p_hdr->own.load(std::memory_order_relaxed);
  std::optional<HolderFence> fence;
  for (;;) {
    if (gki_own_status(w) != BUF_STATUS_UNLINKED) return false;
    if (!fence && held_elsewhere(w)) {
      fence.emplace();
      w = p_hdr->own.load(std::memory_order_relaxed);
      continue;
    }
    uint8_t task = owner == GKI_FREE_BUF_OWNER ? gki_own_task(w) : owner;
    if (p_hdr->own.compare_exchange_weak(w, gki_own_word(task, BUF_STATUS_QUEUED), std::memory_order_acq_rel,
                                         std::memory_order_relaxed))
      return true;
  }
}

// A queued buffer taken out of its queue or mailbox. Call under the lock.
void mark_unlinked(BUFFER_HDR_T* p_hdr) {
  p_hdr->p_next = nullptr;
  uint32_t w = p_hdr->own.load(std::memory_order_relaxed);
  p_hdr->own.store(gki_own_word(gki_own_task(w), BUF_STATUS_UNLINKED), std::memory_order_release);
}

// Under the caller's lock: the header of a sound, unlinked buffer, now
// queued; on a damaged or already queued buffer it raises and returns null.
BUFFER_HDR_T* queue_hdr(GkiLock& lock, void* p_buf, const char* linked_msg) {
  if (buf_damaged(p_buf)) {
    lock.unlock();
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted");
    return nullptr;
  }
  BUFFER_HDR_T* p_hdr = hdr_of(p_buf);
  if (!mark_queued(p_hdr, GKI_FREE_BUF_OWNER)) {
    lock.unlock();
    GKI_exception(GKI_ERROR_ENQUEUE_BUF_LINKED, linked_msg);
    return nullptr;
  }
  return p_hdr;
}

// Caller holds the lock.
void set_pool_restricted(uint8_t id, bool restricted) {
  if (restricted) gki_pool_access_mask.fetch_or(static_cast<uint16_t>(1u << id), std::memory_order_relaxed);
  else gki_pool_access_mask.fetch_and(static_cast<uint16_t>(~(1u << id)), std::memory_order_relaxed);
}

// Raises `code` and returns (the caller's lock, if any, already released).
void raise_exc(uint16_t code, const char* text) { GKI_exception(code, text); }

}  // namespace

tGKI_POOL_MEM gki_pool[GKI_NUM_TOTAL_BUF_POOLS];
std::atomic<uint16_t> gki_pool_access_mask{GKI_DEF_BUFPOOL_PERM_MASK};

void gki_set_pool_alloc_hook(void* (*alloc)(size_t)) { g_alloc_hook = alloc; }

void* gki_pool_alloc(size_t size) {
  if (g_alloc_hook != nullptr) return g_alloc_hook(size);
  return std::aligned_alloc(kBufLine, (size + kBufLine - 1) / kBufLine * kBufLine);
}

bool gki_pool_built(uint8_t pool_id) {
  return pool_id < GKI_NUM_TOTAL_BUF_POOLS && gki_pool[pool_id].start.load(std::memory_order_acquire) != nullptr;
}

void gki_buffer_release() {
  GkiLock lock;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) drop_pool_mem(id);
}

void gki_park_wait_ready() {
  pthread_once(&g_park_once, park_start);
  while (g_park_state.load(std::memory_order_acquire) == kParkRegistering) usleep(500);
}

void gki_buffer_init() {
  pthread_once(&g_park_once, park_start);
  GkiLock lock;
  for (auto& task : com().OSTaskQFirst)
    for (auto& mb : task) mb = nullptr;
  for (auto& task : com().OSTaskQLast)
    for (auto& mb : task) mb = nullptr;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    drop_pool_mem(id);
    com().freeq[id] = FREE_QUEUE_T{};
    com().pool_size[id] = 0;
  }
  gki_pool_access_mask.store(GKI_DEF_BUFPOOL_PERM_MASK, std::memory_order_relaxed);
  for (uint8_t id = 0; id < GKI_NUM_FIXED_BUF_POOLS; id++) {
    com().freeq[id].size = kPoolDefs[id].size;
    com().freeq[id].total = kPoolDefs[id].count;
    com().pool_size[id] = buffer_stride(kPoolDefs[id].size);
    com().pool_list[id] = id;
  }
  com().curr_total_no_of_pools = GKI_NUM_FIXED_BUF_POOLS;
  g_list_gen.fetch_add(1, std::memory_order_release);
}

namespace {

// The common case on one thread, kept small: the caller's last freed buffer
// of the pool, still parked, taken back with plain stores (see Parking).
// Null sends the caller the whole way.
__attribute__((always_inline)) inline void* take_parked_fast(uint8_t id) {
  ThreadHints& th = t_hints;
  uint8_t park = th.park;
  uint8_t n = th.n[id];
  if (th.gen != g_pool_gen.load(std::memory_order_acquire) || static_cast<uint8_t>(park - 1) >= kParkSlots || n == 0)
    return nullptr;
  uint8_t slot = static_cast<uint8_t>(park - 1);
  ParkSlot& ps = g_park[slot];
  BUFFER_HDR_T* h = th.hint[id][n - 1];
  ps.busy.store(1, std::memory_order_relaxed);
  compiler_barrier();  // the store-load order comes from the fence's membarrier
  if (g_stealing.load(std::memory_order_acquire) != 0 || h->own.load(std::memory_order_relaxed) != parked_word(slot)) {
    compiler_barrier();
    ps.busy.store(0, std::memory_order_release);
    return nullptr;
  }
  th.n[id] = static_cast<uint8_t>(n - 1);
  th.last_pool = id;
  h->own.store(taken_word(gki_self_task_id(), slot), std::memory_order_relaxed);
  compiler_barrier();
  ps.busy.store(0, std::memory_order_release);
  return hand_out(h);
}

__attribute__((noinline)) void* getbuf_slow(uint16_t size) {
  if (size == 0) {
    raise_exc(GKI_ERROR_BUF_SIZE_ZERO, "getbuf: Size is zero");
    return nullptr;
  }
  uint8_t n = com().curr_total_no_of_pools;
  uint16_t restricted = gki_pool_access_mask.load(std::memory_order_relaxed);
  bool fits = false;
  // The list is in size order: the first pool large enough and those after
  // it, public ones only (a pool made public later may be smaller than its
  // place in the list suggests).
  for (uint8_t i = 0; i < n; i++) {
    uint8_t id = com().pool_list[i];
    if (com().freeq[id].size < size) continue;
    fits = true;
    if ((restricted & (1u << id)) != 0) continue;
    void* p = nullptr;
    switch (take_from_pool(id, &p)) {
      case Take::kGot: return p;
      case Take::kNoMemory: return nullptr;
      case Take::kExhausted: break;
    }
  }
  if (!fits) raise_exc(GKI_ERROR_BUF_SIZE_TOOBIG, "getbuf: Size is too big");
  return nullptr;
}

}  // namespace

namespace {

// The first pool in the size order large enough for `size`, remembered per
// thread for the range of sizes it serves first; false when none is.
__attribute__((always_inline)) inline bool first_fit(uint16_t size, uint8_t* p_id) {
  ThreadHints& th = t_hints;
  const uint32_t gen = g_list_gen.load(std::memory_order_acquire);
  if (size > th.fit_lo && size <= th.fit_hi && th.fit_gen == gen) {
    *p_id = th.fit_pool;
    return true;
  }
  uint8_t n = com().curr_total_no_of_pools;
  uint16_t below = 0;
  for (uint8_t i = 0; i < n; i++) {
    uint8_t id = com().pool_list[i];
    uint16_t pool_size = com().freeq[id].size;
    if (pool_size < size) {
      if (pool_size > below) below = pool_size;  // the list need not be in size order
      continue;
    }
    th.fit_pool = id;
    th.fit_lo = below;
    th.fit_hi = pool_size;
    th.fit_gen = gen;
    *p_id = id;
    return true;
  }
  return false;
}

}  // namespace

void* GKI_getbuf(uint16_t size) {
  // The first pool large enough, when it is public and the caller has a
  // buffer of it parked; anything else (zero, restricted, exhausted, not
  // built) goes the whole way.
  uint8_t id;
  if (size != 0 && first_fit(size, &id) &&
      (gki_pool_access_mask.load(std::memory_order_relaxed) & (1u << id)) == 0) {
    if (void* p = take_parked_fast(id)) return p;
  }
  return getbuf_slow(size);
}

void* GKI_getpoolbuf(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return nullptr;
  // A slot without a pool counts as exhausted: the fallback asks for its size (0).
  if (com().freeq[pool_id].total == 0) return GKI_getbuf(com().freeq[pool_id].size);
  void* p = nullptr;
  switch (take_from_pool(pool_id, &p)) {
    case Take::kGot: return p;
    case Take::kNoMemory: return nullptr;
    case Take::kExhausted: break;
  }
  return GKI_getbuf(com().freeq[pool_id].size);
}

void* GKI_igetpoolbuf(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return nullptr;
  uint8_t* start = gki_pool[pool_id].start.load(std::memory_order_acquire);
  if (start == nullptr) return nullptr;
  BUFFER_HDR_T* h = take_free_buf(pool_id, start);
  return h != nullptr ? hand_out(h) : nullptr;
}

namespace {

__attribute__((noinline)) void freebuf_slow(void* p_buf) {
  // The address must be a payload start inside built pool memory before its
  // header is read; then the header's pool id, the trailer and the status.
  uint8_t pool_id;
  if (p_buf == nullptr || !buf_in_pool(p_buf, &pool_id)) {
    raise_exc(GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted");
    return;
  }
  BUFFER_HDR_T* p_hdr = hdr_of(p_buf);
  if (p_hdr->q_id >= GKI_NUM_TOTAL_BUF_POOLS) {
    raise_exc(GKI_ERROR_FREEBUF_BAD_QID, "Bad Buf QId");
    return;
  }
  if (hdr_damaged(p_hdr, pool_id)) {
    raise_exc(GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted");
    return;
  }
  uint32_t w = p_hdr->own.load(std::memory_order_relaxed);
  if (gki_own_status(w) != BUF_STATUS_UNLINKED) {
    raise_exc(GKI_ERROR_FREEBUF_BUF_LINKED, "Freeing Linked Buf");
    return;
  }
  ThreadHints& th = hints();
  uint8_t slot = park_slot(th);
  bool room = slot != kNoPark && th.n[pool_id] < hint_room(pool_id);
  uint32_t to = room ? parked_word(slot) : GKI_FREE_WORD;
  if (slot != kNoPark && gki_own_holder(w) == slot + 1) {
    // Ours: a plain store, unless someone is fencing holders off (see Parking).
    ParkSlot& ps = g_park[slot];
    ps.busy.store(1, std::memory_order_relaxed);
    compiler_barrier();
    if (g_stealing.load(std::memory_order_acquire) == 0) {
      w = p_hdr->own.load(std::memory_order_relaxed);
      if (gki_own_holder(w) == slot + 1 && gki_own_status(w) == BUF_STATUS_UNLINKED) {
        p_hdr->own.store(to, std::memory_order_release);
        compiler_barrier();
        ps.busy.store(0, std::memory_order_release);
        if (room) th.hint[pool_id][th.n[pool_id]++] = p_hdr;
        return;
      }
    }
    compiler_barrier();
    ps.busy.store(0, std::memory_order_release);
    w = p_hdr->own.load(std::memory_order_relaxed);
  }
  // One compare-and-swap: of two racing frees exactly one succeeds.
  std::optional<HolderFence> fence;
  for (;;) {
    if (gki_own_status(w) != BUF_STATUS_UNLINKED) {
      fence.reset();
      raise_exc(GKI_ERROR_FREEBUF_BUF_LINKED, "Freeing Linked Buf");
      return;
    }
    if (!fence && held_elsewhere(w)) {
      fence.emplace();
      w = p_hdr->own.load(std::memory_order_relaxed);
      continue;
    }
    if (p_hdr->own.compare_exchange_weak(w, to, std::memory_order_release, std::memory_order_relaxed)) break;
  }
  fence.reset();
  if (room) th.hint[pool_id][th.n[pool_id]++] = p_hdr;
}

}  // namespace

void GKI_freebuf(void* p_buf) {
  // The common case, kept small: a sound buffer the caller holds, parked
  // with a plain store while there is room for its hint (see Parking). The
  // same checks as the whole way, which raises on what fails them.
  uint8_t pool_id;
  ThreadHints& th = t_hints;
  if (p_buf != nullptr && buf_in_pool_from(p_buf, th.last_pool % GKI_NUM_TOTAL_BUF_POOLS, &pool_id)) {
    BUFFER_HDR_T* p_hdr = hdr_of(p_buf);
    uint8_t park = th.park;
    uint32_t w = p_hdr->own.load(std::memory_order_relaxed);
    uint8_t n = th.n[pool_id];
    if (p_hdr->q_id == pool_id && *trailer_of(p_hdr, com().freeq[pool_id].size) == GKI_MAGIC_NUMBER &&
        (w & 0xFFFF00u) == taken_word(0, static_cast<uint8_t>(park - 1)) &&
        static_cast<uint8_t>(park - 1) < kParkSlots && th.gen == g_pool_gen.load(std::memory_order_acquire) &&
        n < hint_room(pool_id)) {
      ParkSlot& ps = g_park[park - 1];
      ps.busy.store(1, std::memory_order_relaxed);
      compiler_barrier();
      if (g_stealing.load(std::memory_order_acquire) == 0 && p_hdr->own.load(std::memory_order_relaxed) == w) {
        p_hdr->own.store(parked_word(static_cast<uint8_t>(park - 1)), std::memory_order_release);
        compiler_barrier();
        ps.busy.store(0, std::memory_order_release);
        th.hint[pool_id][n] = p_hdr;
        th.n[pool_id] = static_cast<uint8_t>(n + 1);
        th.last_pool = pool_id;
        return;
      }
      compiler_barrier();
      ps.busy.store(0, std::memory_order_release);
    }
  }
  freebuf_slow(p_buf);
}

uint16_t GKI_get_buf_size(void* p_buf) {
  if (p_buf == nullptr || (reinterpret_cast<uintptr_t>(p_buf) & 1u) != 0) return 0;
  uint8_t pool_id;
  return buf_in_pool(p_buf, &pool_id) ? com().freeq[pool_id].size : 0;
}

void GKI_change_buf_owner(void* p_buf, uint8_t task_id) {
  uint8_t pool_id;
  if (p_buf == nullptr || !buf_in_pool(p_buf, &pool_id)) return;
  std::atomic<uint32_t>& own = hdr_of(p_buf)->own;
  uint32_t w = own.load(std::memory_order_relaxed);
  std::optional<HolderFence> fence;
  // A free buffer has no owner to change.
  while (gki_own_status(w) != BUF_STATUS_FREE) {
    if (!fence && held_elsewhere(w)) {
      fence.emplace();
      w = own.load(std::memory_order_relaxed);
      continue;
    }
    if (own.compare_exchange_weak(w, (w & ~0xFFu) | task_id, std::memory_order_relaxed)) break;
  }
}

void* GKI_find_buf_start(void* p_addr) {
  auto p = reinterpret_cast<uintptr_t>(p_addr);
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    const tGKI_POOL_MEM& m = gki_pool[id];
    uint8_t* start = m.start.load(std::memory_order_acquire);
    if (start == nullptr) continue;
    uintptr_t off = p - reinterpret_cast<uintptr_t>(start);
    if (off >= m.span) continue;
    uintptr_t payload = reinterpret_cast<uintptr_t>(start) + off / m.stride * m.stride + BUFFER_HDR_SIZE;
    // Only addresses inside a payload belong to a buffer.
    if (p >= payload && p < payload + com().freeq[id].size) return reinterpret_cast<void*>(payload);
    break;
  }
  raise_exc(GKI_ERROR_BUF_SIZE_ZERO, "GKI_get_buf_start:: bad addr");
  return nullptr;
}

uint16_t GKI_poolcount(uint8_t pool_id) {
  return pool_id < GKI_NUM_TOTAL_BUF_POOLS ? com().freeq[pool_id].total : 0;
}

uint16_t GKI_poolfreecount(uint8_t pool_id) { return pool_id < GKI_NUM_TOTAL_BUF_POOLS ? free_count(pool_id) : 0; }

uint16_t GKI_get_pool_bufsize(uint8_t pool_id) {
  return pool_id < GKI_NUM_TOTAL_BUF_POOLS ? com().freeq[pool_id].size : 0;
}

uint16_t GKI_poolutilization(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return 100;
  uint16_t total = com().freeq[pool_id].total;
  if (total == 0) return 100;
  return static_cast<uint16_t>((total - free_count(pool_id)) * 100u / total);
}

uint8_t GKI_create_pool(uint16_t size, uint16_t count, uint8_t permission, void* p_mem) {
  if (size > 0xFFF3 || count == 0) return GKI_INVALID_POOL;
  // Caller memory must keep headers aligned.
  if (p_mem != nullptr && (reinterpret_cast<uintptr_t>(p_mem) % BUFFER_ALIGN) != 0) return GKI_INVALID_POOL;
  auto rounded = static_cast<uint16_t>((size + 3u) & ~3u);
  GkiLock lock;
  uint8_t id = 0;
  while (id < GKI_NUM_TOTAL_BUF_POOLS && (com().freeq[id].total != 0 || gki_pool_built(id))) id++;
  if (id == GKI_NUM_TOTAL_BUF_POOLS) return GKI_INVALID_POOL;
  FREE_QUEUE_T& q = com().freeq[id];
  q.size = rounded;
  q.total = count;
  com().pool_size[id] = buffer_stride(rounded);
  if (p_mem != nullptr) {
    set_layout(id, static_cast<uint8_t*>(p_mem), 0);
  } else if (!gki_alloc_free_queue(id)) {
    q = FREE_QUEUE_T{};
    com().pool_size[id] = 0;
    return GKI_INVALID_POOL;
  }
  // Keep the search list ordered by size.
  uint8_t pos = 0;
  uint8_t n = com().curr_total_no_of_pools;
  while (pos < n && com().freeq[com().pool_list[pos]].size < rounded) pos++;
  for (uint8_t j = n; j > pos; j--) com().pool_list[j] = com().pool_list[j - 1];
  com().pool_list[pos] = id;
  com().curr_total_no_of_pools++;
  g_list_gen.fetch_add(1, std::memory_order_release);
  set_pool_restricted(id, permission == GKI_RESTRICTED_POOL);
  return id;
}

void GKI_delete_pool(uint8_t pool_id) {
  GkiLock lock;
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS || com().freeq[pool_id].total == 0 ||
      free_count(pool_id) != com().freeq[pool_id].total) {
    lock.unlock();
    raise_exc(GKI_ERROR_DELETE_POOL_BAD_QID, "Deleting bad pool");
    return;
  }
  drop_pool_mem(pool_id);
  com().freeq[pool_id] = FREE_QUEUE_T{};
  com().pool_size[pool_id] = 0;
  set_pool_restricted(pool_id, true);
  uint8_t n = com().curr_total_no_of_pools;
  uint8_t j = 0;
  for (uint8_t i = 0; i < n; i++) {
    if (com().pool_list[i] != pool_id) com().pool_list[j++] = com().pool_list[i];
  }
  com().curr_total_no_of_pools = j;
  g_list_gen.fetch_add(1, std::memory_order_release);
}

uint8_t GKI_set_pool_permission(uint8_t pool_id, uint8_t permission) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return GKI_INVALID_POOL;
  GkiLock lock;
  set_pool_restricted(pool_id, permission == GKI_RESTRICTED_POOL);
  return 0;
}

void GKI_register_mempool(void* p_mem) {
  GkiLock lock;
  com().p_user_mempool = p_mem;
}

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------

void GKI_init_q(tGKI_QUEUE* p_q) {
  if (p_q == nullptr) return;
  p_q->p_first = nullptr;
  p_q->p_last = nullptr;
  p_q->count = 0;
}

void GKI_enqueue(tGKI_QUEUE* p_q, void* p_buf) {
  if (p_q == nullptr) return;
  GkiLock lock;
  BUFFER_HDR_T* p_hdr = queue_hdr(lock, p_buf, "Eneueue - buf already linked");
  if (p_hdr == nullptr) return;
  p_hdr->p_next = nullptr;
  if (p_q->p_last != nullptr) hdr_of(p_q->p_last)->p_next = p_hdr;
  else p_q->p_first = p_buf;
  p_q->p_last = p_buf;
  p_q->count++;
}

void GKI_enqueue_head(tGKI_QUEUE* p_q, void* p_buf) {
  if (p_q == nullptr) return;
  GkiLock lock;
  BUFFER_HDR_T* p_hdr = queue_hdr(lock, p_buf, "Eneueue head - buf already linked");
  if (p_hdr == nullptr) return;
  if (p_q->p_first != nullptr) {
    p_hdr->p_next = hdr_of(p_q->p_first);
  } else {
    p_hdr->p_next = nullptr;
    p_q->p_last = p_buf;
  }
  p_q->p_first = p_buf;
  p_q->count++;
}

void* GKI_dequeue(tGKI_QUEUE* p_q) {
  if (p_q == nullptr) return nullptr;
  GkiLock lock;
  if (p_q->count == 0 || p_q->p_first == nullptr) return nullptr;
  void* p_buf = p_q->p_first;
  BUFFER_HDR_T* p_hdr = hdr_of(p_buf);
  if (p_hdr->p_next != nullptr) {
    p_q->p_first = payload_of(p_hdr->p_next);
  } else {
    p_q->p_first = nullptr;
    p_q->p_last = nullptr;
  }
  p_q->count--;
  mark_unlinked(p_hdr);
  return p_buf;
}

void* GKI_remove_from_queue(tGKI_QUEUE* p_q, void* p_buf) {
  if (p_q == nullptr || p_buf == nullptr) return nullptr;
  // One lock over the search and the unlink, so the buffer found is the one taken.
  GkiLock lock;
  if (p_q->p_first == p_buf) return GKI_dequeue(p_q);
  BUFFER_HDR_T* p_target = hdr_of(p_buf);
  BUFFER_HDR_T* p_prev = p_q->p_first != nullptr ? hdr_of(p_q->p_first) : nullptr;
  for (uint16_t n = 1; p_prev != nullptr && n < p_q->count; n++) {
    if (p_prev->p_next == p_target) {
      p_prev->p_next = p_target->p_next;
      if (p_q->p_last == p_buf) p_q->p_last = payload_of(p_prev);
      p_q->count--;
      mark_unlinked(p_target);
      return p_buf;
    }
    p_prev = p_prev->p_next;
  }
  return nullptr;
}

void* GKI_getfirst(tGKI_QUEUE* p_q) {
  if (p_q == nullptr) return nullptr;
  GkiLock lock;
  return p_q->p_first;
}

void* GKI_getnext(void* p_buf) {
  if (p_buf == nullptr) return nullptr;
  GkiLock lock;
  BUFFER_HDR_T* p_next = hdr_of(p_buf)->p_next;
  return p_next != nullptr ? payload_of(p_next) : nullptr;
}

BOOLEAN GKI_queue_is_empty(tGKI_QUEUE* p_q) {
  if (p_q == nullptr) return TRUE;
  GkiLock lock;
  return p_q->count == 0 ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------
// Mailboxes
// ---------------------------------------------------------------------------

void GKI_send_msg(uint8_t task_id, uint8_t mbox, void* msg) {
  if (GKI_send_msg_nowake(task_id, mbox, msg)) GKI_send_event(task_id, GKI_MBOX_EVT_MASK(mbox));
}

bool GKI_send_msg_nowake(uint8_t task_id, uint8_t mbox, void* msg) {
  GkiLock lock;
  // Alive is tested under the lock that ending a task takes, so nothing is
  // queued to a task after its mailboxes were emptied.
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX || gki_cb.task[task_id].state.load() != TASK_READY) {
    lock.unlock();
    raise_exc(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest");
    GKI_freebuf(msg);
    return false;
  }
  if (buf_damaged(msg)) {
    lock.unlock();
    raise_exc(GKI_ERROR_BUF_CORRUPTED, "Send - Buffer corrupted");
    return false;
  }
  BUFFER_HDR_T* p_hdr = hdr_of(msg);
  if (!mark_queued(p_hdr, task_id)) {
    lock.unlock();
    raise_exc(GKI_ERROR_SEND_MSG_BUF_LINKED, "Send - buffer linked");
    return false;
  }
  p_hdr->p_next = nullptr;
  if (com().OSTaskQFirst[task_id][mbox] != nullptr) com().OSTaskQLast[task_id][mbox]->p_next = p_hdr;
  else com().OSTaskQFirst[task_id][mbox] = p_hdr;
  com().OSTaskQLast[task_id][mbox] = p_hdr;
  set_mbox_bit(task_id, mbox, true);
  return true;
}

namespace {

// Unlinks the first buffer of a mailbox. Call under the lock.
BUFFER_HDR_T* mbox_take(uint8_t task_id, uint8_t mbox) {
  BUFFER_HDR_T* p_hdr = com().OSTaskQFirst[task_id][mbox];
  if (p_hdr == nullptr) return nullptr;
  com().OSTaskQFirst[task_id][mbox] = p_hdr->p_next;
  if (p_hdr->p_next == nullptr) {
    com().OSTaskQLast[task_id][mbox] = nullptr;
    set_mbox_bit(task_id, mbox, false);
  }
  mark_unlinked(p_hdr);
  return p_hdr;
}

}  // namespace

void* GKI_read_mbox(uint8_t mbox) {
  uint8_t task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX) return nullptr;
  GkiLock lock;
  BUFFER_HDR_T* p_hdr = mbox_take(task_id, mbox);
  return p_hdr != nullptr ? payload_of(p_hdr) : nullptr;
}

void gki_free_mailboxes(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  GkiLock lock;
  for (uint8_t mbox = 0; mbox < NUM_TASK_MBOX; mbox++) {
    while (BUFFER_HDR_T* p_hdr = mbox_take(task_id, mbox)) GKI_freebuf(payload_of(p_hdr));
  }
}
