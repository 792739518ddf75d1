// Buffer pools, buffer queues and task mailboxes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// One buffer in pool memory: header, payload, trailer, rounded to keep the
// next header aligned.
constexpr uint32_t buffer_stride(uint16_t size) {
  return static_cast<uint32_t>((BUFFER_PADDING_SIZE + size + BUFFER_ALIGN - 1) / BUFFER_ALIGN * BUFFER_ALIGN);
}

inline uint32_t* trailer_of(BUFFER_HDR_T* p_hdr, uint16_t size) {
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(payload_of(p_hdr)) + size);
}

// True when p_buf is a payload address inside a built pool: the kernel may
// read its header and trailer. Call under the lock.
bool buf_in_pool(void* p_buf, uint8_t* p_pool_id) {
  auto* p = static_cast<uint8_t*>(p_buf);
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    uint8_t* start = com().pool_start[id];
    if (start == nullptr || p < start + BUFFER_HDR_SIZE || p >= com().pool_end[id]) continue;
    size_t off = static_cast<size_t>(p - start - BUFFER_HDR_SIZE);
    if (off % com().pool_size[id] != 0) return false;
    *p_pool_id = id;
    return true;
  }
  return false;
}

// Damage test: the header must name the pool the buffer lies in and the
// trailer must be intact. Call under the lock.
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

// Builds a pool's memory on first use. Call under the lock.
bool gki_alloc_free_queue(uint8_t id) {
  FREE_QUEUE_T& q = com().freeq[id];
  std::printf("\ngki_alloc_free_queue in, id:%d \n", id);
  size_t stride = com().pool_size[id];
  size_t total = stride * q.total;
  auto* mem = static_cast<uint8_t*>(gki_pool_alloc(total));
  if (mem == nullptr) {
    std::printf("\ngki_alloc_free_queue out failed, id:%d\n", id);
    GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "gki_alloc_free_queue: Not enough memory");
    return false;
  }
  com().pool_start[id] = mem;
  com().pool_end[id] = mem + total;
  com().pool_own_mem[id] = 1;
  gki_diag.pool_builds.fetch_add(1);
  BUFFER_HDR_T* prev = nullptr;
  for (uint16_t i = 0; i < q.total; i++) {
    auto* h = reinterpret_cast<BUFFER_HDR_T*>(mem + stride * i);
    h->p_next = nullptr;
    h->q_id = id;
    h->task_id = GKI_FREE_BUF_OWNER;
    h->status = BUF_STATUS_FREE;
    h->Type = 0;
    *trailer_of(h, q.size) = GKI_MAGIC_NUMBER;
    if (prev != nullptr) prev->p_next = h;
    else q.p_first = h;
    prev = h;
  }
  q.p_last = prev;
  std::printf("\ngki_alloc_free_queue ret OK, id:%d  size:%d, totol:%d\n", id, q.size, static_cast<int>(total));
  return true;
}

// Lays out memory a caller gave to GKI_create_pool. Call under the lock.
void init_free_queue_mem(uint8_t id, uint8_t* mem) {
  FREE_QUEUE_T& q = com().freeq[id];
  size_t stride = com().pool_size[id];
  com().pool_start[id] = mem;
  com().pool_end[id] = mem + stride * q.total;
  BUFFER_HDR_T* prev = nullptr;
  for (uint16_t i = 0; i < q.total; i++) {
    auto* h = reinterpret_cast<BUFFER_HDR_T*>(mem + stride * i);
    *h = BUFFER_HDR_T{nullptr, id, GKI_FREE_BUF_OWNER, BUF_STATUS_FREE, 0};
    *trailer_of(h, q.size) = GKI_MAGIC_NUMBER;
    if (prev != nullptr) prev->p_next = h;
    else q.p_first = h;
    prev = h;
  }
  q.p_last = prev;
}

// Takes the first free buffer of a pool whose memory exists. Call under the lock.
void* take_free_buf(uint8_t id) {
  FREE_QUEUE_T& q = com().freeq[id];
  BUFFER_HDR_T* p_hdr = q.p_first;
  if (p_hdr == nullptr) return nullptr;
  q.p_first = p_hdr->p_next;
  if (q.p_first == nullptr) q.p_last = nullptr;
  if (++q.cur_cnt > q.max_cnt) q.max_cnt = q.cur_cnt;
  p_hdr->task_id = GKI_get_taskid();
  p_hdr->status = BUF_STATUS_UNLINKED;
  p_hdr->Type = 0;
  p_hdr->p_next = nullptr;
  return payload_of(p_hdr);
}

bool pool_exhausted(uint8_t id) { return com().freeq[id].cur_cnt >= com().freeq[id].total; }

void set_mbox_bit(uint8_t task_id, uint8_t mbox, bool nonempty) {
  auto bit = static_cast<uint8_t>(1u << mbox);
  if (nonempty) gki_cb.task[task_id].mbox_bits.fetch_or(bit);
  else gki_cb.task[task_id].mbox_bits.fetch_and(static_cast<uint8_t>(~bit));
}

// One locked read of a pool's free queue; out-of-range ids give `fallback`.
template <typename Fn>
uint16_t read_pool(uint8_t pool_id, uint16_t fallback, Fn fn) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return fallback;
  GKI_disable();
  uint16_t v = fn(com().freeq[pool_id]);
  GKI_enable();
  return v;
}

// Takes the lock and returns the header of a sound, unlinked buffer; on a
// damaged or already queued buffer it drops the lock, raises and returns null.
BUFFER_HDR_T* lock_unlinked_hdr(void* p_buf, const char* linked_msg) {
  GKI_disable();
  if (buf_damaged(p_buf)) {
    GKI_enable();
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Enqueue - Buffer corrupted");
    return nullptr;
  }
  BUFFER_HDR_T* p_hdr = hdr_of(p_buf);
  if (p_hdr->status != BUF_STATUS_UNLINKED) {
    GKI_enable();
    GKI_exception(GKI_ERROR_ENQUEUE_BUF_LINKED, linked_msg);
    return nullptr;
  }
  return p_hdr;
}

// Caller holds the lock.
void set_pool_restricted(uint8_t id, bool restricted) {
  if (restricted) com().pool_access_mask |= static_cast<uint16_t>(1u << id);
  else com().pool_access_mask &= static_cast<uint16_t>(~(1u << id));
}

}  // namespace

void gki_set_pool_alloc_hook(void* (*alloc)(size_t)) { g_alloc_hook = alloc; }

void* gki_pool_alloc(size_t size) { return g_alloc_hook != nullptr ? g_alloc_hook(size) : std::malloc(size); }

void gki_buffer_release() {
  GKI_disable();
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    if (com().pool_own_mem[id]) std::free(com().pool_start[id]);
    com().pool_start[id] = nullptr;
    com().pool_end[id] = nullptr;
    com().pool_own_mem[id] = 0;
  }
  GKI_enable();
}

void gki_buffer_init() {
  GKI_disable();
  for (auto& task : com().OSTaskQFirst)
    for (auto& mb : task) mb = nullptr;
  for (auto& task : com().OSTaskQLast)
    for (auto& mb : task) mb = nullptr;
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    com().freeq[id] = FREE_QUEUE_T{};
    com().pool_start[id] = nullptr;
    com().pool_end[id] = nullptr;
    com().pool_size[id] = 0;
    com().pool_own_mem[id] = 0;
  }
  com().pool_access_mask = GKI_DEF_BUFPOOL_PERM_MASK;
  for (uint8_t id = 0; id < GKI_NUM_FIXED_BUF_POOLS; id++) {
    com().freeq[id].size = kPoolDefs[id].size;
    com().freeq[id].total = kPoolDefs[id].count;
    com().pool_size[id] = buffer_stride(kPoolDefs[id].size);
    com().pool_list[id] = id;
  }
  com().curr_total_no_of_pools = GKI_NUM_FIXED_BUF_POOLS;
  GKI_enable();
}

void* GKI_getbuf(uint16_t size) {
  if (size == 0) {
    GKI_exception(GKI_ERROR_BUF_SIZE_ZERO, "getbuf: Size is zero");
    return nullptr;
  }
  GKI_disable();
  uint8_t i = 0;
  for (; i < com().curr_total_no_of_pools; i++) {
    if (size <= com().freeq[com().pool_list[i]].size) break;
  }
  if (i == com().curr_total_no_of_pools) {
    GKI_enable();
    GKI_exception(GKI_ERROR_BUF_SIZE_TOOBIG, "getbuf: Size is too big");
    return nullptr;
  }
  for (; i < com().curr_total_no_of_pools; i++) {
    uint8_t id = com().pool_list[i];
    // A pool made public later may be smaller than its place in the list suggests.
    if ((com().pool_access_mask & (1u << id)) != 0 || pool_exhausted(id) || com().freeq[id].size < size) continue;
    if (com().pool_start[id] == nullptr && !gki_alloc_free_queue(id)) {
      GKI_enable();
      return nullptr;
    }
    void* p = take_free_buf(id);
    GKI_enable();
    return p;
  }
  GKI_enable();
  return nullptr;
}

void* GKI_getpoolbuf(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return nullptr;
  GKI_disable();
  if (pool_exhausted(pool_id)) {
    uint16_t size = com().freeq[pool_id].size;
    GKI_enable();
    return GKI_getbuf(size);
  }
  if (com().pool_start[pool_id] == nullptr && !gki_alloc_free_queue(pool_id)) {
    GKI_enable();
    return nullptr;
  }
  void* p = take_free_buf(pool_id);
  GKI_enable();
  return p;
}

void* GKI_igetpoolbuf(uint8_t pool_id) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return nullptr;
  GKI_disable();
  void* p = nullptr;
  if (com().pool_start[pool_id] != nullptr && !pool_exhausted(pool_id)) p = take_free_buf(pool_id);
  GKI_enable();
  return p;
}

void GKI_freebuf(void* p_buf) {
  GKI_disable();
  if (p_buf == nullptr) {
    GKI_enable();
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted");
    return;
  }
  // The header's pool id is checked before it indexes the pool table, and
  // the header is read only for an address inside pool memory.
  uint8_t pool_id;
  if (!buf_in_pool(p_buf, &pool_id)) {
    GKI_enable();
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted");
    return;
  }
  if (hdr_of(p_buf)->q_id >= GKI_NUM_TOTAL_BUF_POOLS) {
    GKI_enable();
    GKI_exception(GKI_ERROR_FREEBUF_BAD_QID, "Bad Buf QId");
    return;
  }
  BUFFER_HDR_T* p_hdr = hdr_of(p_buf);
  if (hdr_damaged(p_hdr, pool_id)) {
    GKI_enable();
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Free - Buf Corrupted");
    return;
  }
  if (p_hdr->status != BUF_STATUS_UNLINKED) {
    GKI_enable();
    GKI_exception(GKI_ERROR_FREEBUF_BUF_LINKED, "Freeing Linked Buf");
    return;
  }
  FREE_QUEUE_T& q = com().freeq[pool_id];
  p_hdr->p_next = nullptr;
  if (q.p_last != nullptr) q.p_last->p_next = p_hdr;
  else q.p_first = p_hdr;
  q.p_last = p_hdr;
  p_hdr->task_id = GKI_FREE_BUF_OWNER;
  p_hdr->status = BUF_STATUS_FREE;
  if (q.cur_cnt > 0) q.cur_cnt--;
  GKI_enable();
}

uint16_t GKI_get_buf_size(void* p_buf) {
  if (p_buf == nullptr || (reinterpret_cast<uintptr_t>(p_buf) & 1u) != 0) return 0;
  GKI_disable();
  uint8_t pool_id;
  uint16_t size = buf_in_pool(p_buf, &pool_id) ? com().freeq[pool_id].size : 0;
  GKI_enable();
  return size;
}

void GKI_change_buf_owner(void* p_buf, uint8_t task_id) {
  GKI_disable();
  uint8_t pool_id;
  if (p_buf != nullptr && buf_in_pool(p_buf, &pool_id)) hdr_of(p_buf)->task_id = task_id;
  GKI_enable();
}

void* GKI_find_buf_start(void* p_addr) {
  auto* p = static_cast<uint8_t*>(p_addr);
  GKI_disable();
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    uint8_t* start = com().pool_start[id];
    if (start == nullptr || p < start || p >= com().pool_end[id]) continue;
    size_t idx = static_cast<size_t>(p - start) / com().pool_size[id];
    uint8_t* payload = start + idx * com().pool_size[id] + BUFFER_HDR_SIZE;
    // Only addresses inside a payload belong to a buffer.
    if (p >= payload && p < payload + com().freeq[id].size) {
      GKI_enable();
      return payload;
    }
    break;
  }
  GKI_enable();
  GKI_exception(GKI_ERROR_BUF_SIZE_ZERO, "GKI_get_buf_start:: bad addr");
  return nullptr;
}

uint16_t GKI_poolcount(uint8_t pool_id) {
  return read_pool(pool_id, 0, [](const FREE_QUEUE_T& q) { return q.total; });
}

uint16_t GKI_poolfreecount(uint8_t pool_id) {
  return read_pool(pool_id, 0, [](const FREE_QUEUE_T& q) {
    return q.total >= q.cur_cnt ? static_cast<uint16_t>(q.total - q.cur_cnt) : uint16_t{0};
  });
}

uint16_t GKI_get_pool_bufsize(uint8_t pool_id) {
  return read_pool(pool_id, 0, [](const FREE_QUEUE_T& q) { return q.size; });
}

uint16_t GKI_poolutilization(uint8_t pool_id) {
  return read_pool(pool_id, 100, [](const FREE_QUEUE_T& q) {
    return q.total == 0 ? uint16_t{100} : static_cast<uint16_t>(q.cur_cnt * 100u / q.total);
  });
}

uint8_t GKI_create_pool(uint16_t size, uint16_t count, uint8_t permission, void* p_mem) {
  if (size > 0xFFF3 || count == 0) return GKI_INVALID_POOL;
  auto rounded = static_cast<uint16_t>((size + 3u) & ~3u);
  GKI_disable();
  uint8_t id = 0;
  for (; id < GKI_NUM_TOTAL_BUF_POOLS; id++) {
    if (com().freeq[id].total == 0 && com().pool_start[id] == nullptr) break;
  }
  if (id == GKI_NUM_TOTAL_BUF_POOLS) {
    GKI_enable();
    return GKI_INVALID_POOL;
  }
  FREE_QUEUE_T& q = com().freeq[id];
  q = FREE_QUEUE_T{};
  q.size = rounded;
  q.total = count;
  com().pool_size[id] = buffer_stride(rounded);
  if (p_mem != nullptr) {
    // Caller memory must keep headers aligned.
    if ((reinterpret_cast<uintptr_t>(p_mem) % BUFFER_ALIGN) != 0) {
      q = FREE_QUEUE_T{};
      GKI_enable();
      return GKI_INVALID_POOL;
    }
    init_free_queue_mem(id, static_cast<uint8_t*>(p_mem));
    com().pool_own_mem[id] = 0;
  } else if (!gki_alloc_free_queue(id)) {
    q = FREE_QUEUE_T{};
    com().pool_size[id] = 0;
    GKI_enable();
    return GKI_INVALID_POOL;
  }
  // Keep the search list ordered by size.
  uint8_t pos = 0;
  uint8_t n = com().curr_total_no_of_pools;
  while (pos < n && com().freeq[com().pool_list[pos]].size < rounded) pos++;
  for (uint8_t j = n; j > pos; j--) com().pool_list[j] = com().pool_list[j - 1];
  com().pool_list[pos] = id;
  com().curr_total_no_of_pools++;
  set_pool_restricted(id, permission == GKI_RESTRICTED_POOL);
  GKI_enable();
  return id;
}

void GKI_delete_pool(uint8_t pool_id) {
  GKI_disable();
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS || com().freeq[pool_id].total == 0 || com().freeq[pool_id].cur_cnt != 0) {
    GKI_enable();
    GKI_exception(GKI_ERROR_DELETE_POOL_BAD_QID, "Deleting bad pool");
    return;
  }
  if (com().pool_own_mem[pool_id]) std::free(com().pool_start[pool_id]);
  com().freeq[pool_id] = FREE_QUEUE_T{};
  com().pool_start[pool_id] = nullptr;
  com().pool_end[pool_id] = nullptr;
  com().pool_size[pool_id] = 0;
  com().pool_own_mem[pool_id] = 0;
  com().pool_access_mask |= static_cast<uint16_t>(1u << pool_id);
  uint8_t n = com().curr_total_no_of_pools;
  uint8_t j = 0;
  for (uint8_t i = 0; i < n; i++) {
    if (com().pool_list[i] != pool_id) com().pool_list[j++] = com().pool_list[i];
  }
  com().curr_total_no_of_pools = j;
  GKI_enable();
}

uint8_t GKI_set_pool_permission(uint8_t pool_id, uint8_t permission) {
  if (pool_id >= GKI_NUM_TOTAL_BUF_POOLS) return GKI_INVALID_POOL;
  GKI_disable();
  set_pool_restricted(pool_id, permission == GKI_RESTRICTED_POOL);
  GKI_enable();
  return 0;
}

void GKI_register_mempool(void* p_mem) {
  GKI_disable();
  com().p_user_mempool = p_mem;
  GKI_enable();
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
  BUFFER_HDR_T* p_hdr = lock_unlinked_hdr(p_buf, "Eneueue - buf already linked");
  if (p_hdr == nullptr) return;
  p_hdr->p_next = nullptr;
  if (p_q->p_last != nullptr) hdr_of(p_q->p_last)->p_next = p_hdr;
  else p_q->p_first = p_buf;
  p_q->p_last = p_buf;
  p_q->count++;
  p_hdr->status = BUF_STATUS_QUEUED;
  GKI_enable();
}

void GKI_enqueue_head(tGKI_QUEUE* p_q, void* p_buf) {
  if (p_q == nullptr) return;
  BUFFER_HDR_T* p_hdr = lock_unlinked_hdr(p_buf, "Eneueue head - buf already linked");
  if (p_hdr == nullptr) return;
  if (p_q->p_first != nullptr) {
    p_hdr->p_next = hdr_of(p_q->p_first);
  } else {
    p_hdr->p_next = nullptr;
    p_q->p_last = p_buf;
  }
  p_q->p_first = p_buf;
  p_q->count++;
  p_hdr->status = BUF_STATUS_QUEUED;
  GKI_enable();
}

void* GKI_dequeue(tGKI_QUEUE* p_q) {
  if (p_q == nullptr) return nullptr;
  GKI_disable();
  if (p_q->count == 0 || p_q->p_first == nullptr) {
    GKI_enable();
    return nullptr;
  }
  void* p_buf = p_q->p_first;
  BUFFER_HDR_T* p_hdr = hdr_of(p_buf);
  if (p_hdr->p_next != nullptr) {
    p_q->p_first = payload_of(p_hdr->p_next);
  } else {
    p_q->p_first = nullptr;
    p_q->p_last = nullptr;
  }
  p_q->count--;
  p_hdr->p_next = nullptr;
  p_hdr->status = BUF_STATUS_UNLINKED;
  GKI_enable();
  return p_buf;
}

void* GKI_remove_from_queue(tGKI_QUEUE* p_q, void* p_buf) {
  if (p_q == nullptr || p_buf == nullptr) return nullptr;
  GKI_disable();
  if (p_q->p_first == p_buf) {
    GKI_enable();
    return GKI_dequeue(p_q);
  }
  BUFFER_HDR_T* p_target = hdr_of(p_buf);
  BUFFER_HDR_T* p_prev = p_q->p_first != nullptr ? hdr_of(p_q->p_first) : nullptr;
  for (uint16_t n = 1; p_prev != nullptr && n < p_q->count; n++) {
    if (p_prev->p_next == p_target) {
      p_prev->p_next = p_target->p_next;
      if (p_q->p_last == p_buf) p_q->p_last = payload_of(p_prev);
      p_q->count--;
      p_target->p_next = nullptr;
      p_target->status = BUF_STATUS_UNLINKED;
      GKI_enable();
      return p_buf;
    }
    p_prev = p_prev->p_next;
  }
  GKI_enable();
  return nullptr;
}

void* GKI_getfirst(tGKI_QUEUE* p_q) {
  if (p_q == nullptr) return nullptr;
  GKI_disable();
  void* p = p_q->p_first;
  GKI_enable();
  return p;
}

void* GKI_getnext(void* p_buf) {
  if (p_buf == nullptr) return nullptr;
  GKI_disable();
  BUFFER_HDR_T* p_next = hdr_of(p_buf)->p_next;
  GKI_enable();
  return p_next != nullptr ? payload_of(p_next) : nullptr;
}

BOOLEAN GKI_queue_is_empty(tGKI_QUEUE* p_q) {
  if (p_q == nullptr) return TRUE;
  GKI_disable();
  BOOLEAN empty = p_q->count == 0 ? TRUE : FALSE;
  GKI_enable();
  return empty;
}

// ---------------------------------------------------------------------------
// Mailboxes
// ---------------------------------------------------------------------------

void GKI_send_msg(uint8_t task_id, uint8_t mbox, void* msg) {
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX || gki_cb.task[task_id].state.load() != TASK_READY) {
    GKI_exception(GKI_ERROR_SEND_MSG_BAD_DEST, "Sending to unknown dest");
    GKI_freebuf(msg);
    return;
  }
  GKI_disable();
  if (buf_damaged(msg)) {
    GKI_enable();
    GKI_exception(GKI_ERROR_BUF_CORRUPTED, "Send - Buffer corrupted");
    return;
  }
  BUFFER_HDR_T* p_hdr = hdr_of(msg);
  if (p_hdr->status != BUF_STATUS_UNLINKED) {
    GKI_enable();
    GKI_exception(GKI_ERROR_SEND_MSG_BUF_LINKED, "Send - buffer linked");
    return;
  }
  p_hdr->p_next = nullptr;
  if (com().OSTaskQFirst[task_id][mbox] != nullptr) com().OSTaskQLast[task_id][mbox]->p_next = p_hdr;
  else com().OSTaskQFirst[task_id][mbox] = p_hdr;
  com().OSTaskQLast[task_id][mbox] = p_hdr;
  p_hdr->status = BUF_STATUS_QUEUED;
  p_hdr->task_id = task_id;
  set_mbox_bit(task_id, mbox, true);
  GKI_enable();
  GKI_send_event(task_id, GKI_MBOX_EVT_MASK(mbox));
}

void* GKI_read_mbox(uint8_t mbox) {
  uint8_t task_id = GKI_get_taskid();
  if (task_id >= GKI_MAX_TASKS || mbox >= NUM_TASK_MBOX) return nullptr;
  GKI_disable();
  BUFFER_HDR_T* p_hdr = com().OSTaskQFirst[task_id][mbox];
  if (p_hdr == nullptr) {
    GKI_enable();
    return nullptr;
  }
  com().OSTaskQFirst[task_id][mbox] = p_hdr->p_next;
  if (p_hdr->p_next == nullptr) {
    com().OSTaskQLast[task_id][mbox] = nullptr;
    set_mbox_bit(task_id, mbox, false);
  }
  p_hdr->p_next = nullptr;
  p_hdr->status = BUF_STATUS_UNLINKED;
  GKI_enable();
  return payload_of(p_hdr);
}
