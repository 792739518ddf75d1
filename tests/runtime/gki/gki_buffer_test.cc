/*
 * Drives the kernel's fixed-size buffer pools and buffer queues from one thread: which pool serves
 * a request, what an exhausted pool does, which misuses are refused, and how pools are created,
 * deleted and rebuilt. A test identifies the serving pool by mapping the buffer's payload size
 * back to a pool id, and empties pools on purpose to force the fallback. Refusals are seen through
 * the fixture's exception counter and last code, so the count is mostly read just before an
 * operation and compared just after. Pool counters are checked alongside, since a refused call
 * must leave them unchanged.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "platform/log.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "tests/runtime/gki/gki_test_util.h"

using gki_test::KernelTest;
using gki_test::pool_in_use;

namespace {

// The pool that served a buffer, from its size (every pool size is distinct).
int pool_of(void* p) {
  // Null gives -1 and an unknown size gives -2. Neither is a pool id, so a table row can expect
  // null as -1 and a foreign buffer still fails the comparison.
  if (p == nullptr) return -1;
  uint16_t size = GKI_get_buf_size(p);
  for (uint8_t id = 0; id < GKI_NUM_FIXED_BUF_POOLS; id++)
    if (GKI_get_pool_bufsize(id) == size) return id;
  return -2;
}

// Takes every free buffer of a pool; returns them for freeing later.
std::vector<void*> drain_pool(uint8_t pool) {
  std::vector<void*> held;
  // Loops on the free count, not until null: once this pool is empty, GKI_getpoolbuf falls back to
  // a larger public pool and would drain that too. The null check ends the loop when the pool's
  // memory cannot be obtained, because the count is non-zero even before the pool is built.
  while (GKI_poolfreecount(pool) > 0) {
    void* p = GKI_getpoolbuf(pool);
    if (p == nullptr) break;
    held.push_back(p);
  }
  return held;
}

// Clears the list after freeing, so a second call on the same vector cannot free a buffer twice.
void free_all(std::vector<void*>& bufs) {
  for (void* p : bufs) GKI_freebuf(p);
  bufs.clear();
}

using GkiBufferTest = KernelTest;

TEST_F(GkiBufferTest, PoolTableAsBuiltAtStartUp) {
  struct Row {
    uint8_t pool;
    uint16_t size;
    uint16_t count;
  };
  // Sizes rise only up to pool 4; pools 5 to 7 are out of order, so an id says nothing about
  // relative size. Slot 8 is empty until GKI_create_pool fills it.
  const Row rows[] = {{0, 64, 48},  {1, 288, 26}, {2, 660, 45}, {3, 4112, 100},
                      {4, 49152, 20}, {5, 748, 64}, {6, 268, 60}, {7, 9472, 2}, {8, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(int(r.pool));
    EXPECT_EQ(GKI_get_pool_bufsize(r.pool), r.size);
    EXPECT_EQ(GKI_poolcount(r.pool), r.count);
    EXPECT_EQ(GKI_poolfreecount(r.pool), r.count);
  }
  // Ids above 8: zero counts, utilisation 100; a slot without buffers: 100.
  EXPECT_EQ(GKI_get_pool_bufsize(9), 0);
  EXPECT_EQ(GKI_poolcount(9), 0);
  EXPECT_EQ(GKI_poolfreecount(9), 0);
  EXPECT_EQ(GKI_poolutilization(9), 100);
  EXPECT_EQ(GKI_poolutilization(8), 100);
  EXPECT_EQ(GKI_poolutilization(0), 0);
  // No pool memory exists before the first request.
  EXPECT_FALSE(gki_pool_built(4));
}

TEST_F(GkiBufferTest, GetbufChoosesTheSmallestPublicPool) {
  struct Row {
    uint16_t size;
    int pool;            // -1: null
    uint16_t exception;  // 0: none
  };
  // Rows sit on both sides of each size limit: 64 fits pool 0, while 65 needs the 288 bytes of
  // pool 1. 9000 goes to pool 4 although pool 7 has 9472 bytes, because pool 7 is not served by
  // size.
  const Row rows[] = {
      {0, -1, 0xFFF6},    {1, 0, 0},        {64, 0, 0},    {65, 1, 0},     {268, 1, 0},  // 268: pool 6 is restricted
      {288, 1, 0},        {289, 2, 0},      {660, 2, 0},   {661, 3, 0},    {700, 3, 0},  // 700: never pool 5
      {4112, 3, 0},       {4113, 4, 0},     {9000, 4, 0},  {49152, 4, 0},  {49153, -1, 0xFFF7},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.size);
    uint32_t before = exceptions();
    void* p = GKI_getbuf(r.size);
    EXPECT_EQ(pool_of(p), r.pool);
    if (r.exception != 0) {
      EXPECT_EQ(exceptions(), before + 1);
      EXPECT_EQ(last_exception(), r.exception);
    } else {
      EXPECT_EQ(exceptions(), before);
    }
    if (p != nullptr) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << "payload alignment";
      // Returned in each round, so a later row never meets a partly used pool.
      GKI_freebuf(p);
    }
  }
  // Only the rows for 0 and 49153 may raise.
  EXPECT_EQ(exceptions(), 2u);
}

TEST_F(GkiBufferTest, ExhaustedPoolFallsBackToLargerPublicPools) {
  struct Row {
    const char* what;
    std::vector<uint8_t> drained;
    uint16_t size;
    int pool;  // -1: null
  };
  // Each row drains the listed pools, then asks once. For 700 with pool 3 empty, pool 5 (748)
  // would fit but is passed over for pool 4 (49152). For 268 with pool 1 empty, the exact fit in
  // pool 6 is passed over for pool 2 (660).
  const Row rows[] = {
      {"700 with pool 3 free", {}, 700, 3},
      {"700 with pool 3 exhausted: never restricted pool 5", {3}, 700, 4},
      {"100: pool 1 first", {}, 100, 1},
      {"100: then pool 2", {1}, 100, 2},
      {"100: then pool 3", {1, 2}, 100, 3},
      {"100: then pool 4", {1, 2, 3}, 100, 4},
      {"100: all exhausted gives null", {1, 2, 3, 4}, 100, -1},
      {"10 still served by pool 0", {1, 2, 3, 4}, 10, 0},
      {"268 with pool 1 exhausted skips restricted pool 6", {1}, 268, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<void*> held;
    for (uint8_t pool : r.drained) {
      std::vector<void*> d = drain_pool(pool);
      // Also proves that the row began with a full pool, so nothing leaked from the row before.
      EXPECT_EQ(d.size(), GKI_poolcount(pool));
      held.insert(held.end(), d.begin(), d.end());
    }
    uint32_t before = exceptions();
    void* p = GKI_getbuf(r.size);
    EXPECT_EQ(pool_of(p), r.pool);
    EXPECT_EQ(exceptions(), before) << "exhaustion is no error";
    if (p != nullptr) held.push_back(p);
    // Must come before the in-use check: held contains the drained buffers as well as the one just
    // served.
    free_all(held);
    for (uint8_t pool = 0; pool < GKI_NUM_FIXED_BUF_POOLS; pool++) EXPECT_EQ(pool_in_use(pool), 0);
  }
}

TEST_F(GkiBufferTest, GetpoolbufServesRestrictedPoolsAndFallsBack) {
  // Restricted pools are reachable when named by id, unlike in a request by size.
  EXPECT_EQ(pool_of(GKI_getpoolbuf(5)), 5);
  EXPECT_EQ(pool_of(GKI_getpoolbuf(7)), 7);
  EXPECT_EQ(GKI_getpoolbuf(9), nullptr);
  std::vector<void*> p6 = drain_pool(6);
  EXPECT_EQ(p6.size(), 60u);
  EXPECT_EQ(pool_of(GKI_getpoolbuf(6)), 1) << "smallest public pool of at least 268 bytes";
  // The fallback buffer is charged to pool 1, so pool 6 stays at its 60.
  EXPECT_EQ(pool_in_use(6), 60);
}

TEST_F(GkiBufferTest, PoolMemoryIsBuiltOnceOnFirstUse) {
  // Compared as a difference: the second request and both frees must add no further build.
  uint32_t builds = gki_diag.pool_builds.load();
  void* a = GKI_getbuf(30);
  void* b = GKI_getbuf(30);
  GKI_freebuf(a);
  GKI_freebuf(b);
  EXPECT_EQ(gki_diag.pool_builds.load(), builds + 1);
  EXPECT_FALSE(gki_pool_built(1));
  EXPECT_FALSE(gki_pool_built(4)) << "an unused large pool takes no memory";
}

TEST_F(GkiBufferTest, HeapFailureWhileBuildingAPoolReturnsNullAndLeavesTheLockFree) {
  // Stands in for an exhausted heap: every attempt to get pool memory now fails.
  gki_set_pool_alloc_hook([](size_t) -> void* { return nullptr; });
  EXPECT_EQ(GKI_getbuf(30), nullptr);
  EXPECT_EQ(last_exception(), 0xFFF7);
  EXPECT_EQ(GKI_getpoolbuf(5), nullptr);
  // Another thread must be able to take the kernel lock at once.
  auto other = std::async(std::launch::async, [] {
    // Runs on a second thread because a lock left held by the failed request would block there.
    GKI_disable();
    GKI_enable();
  });
  EXPECT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // Passing null restores normal allocation, as the request below shows: the failed attempt must
  // not mark the pool as built or lose a buffer.
  gki_set_pool_alloc_hook(nullptr);
  void* p = GKI_getbuf(30);
  EXPECT_EQ(pool_of(p), 0) << "the next request builds the pool";
  EXPECT_EQ(pool_in_use(0), 1);
}

// Buffer refusals: each row breaks a buffer and applies one operation.
TEST_F(GkiBufferTest, DamagedOrMisusedBuffersAreRefused) {
  enum Op { FREE, ENQUEUE, ENQUEUE_HEAD, SEND };
  enum Damage { TRAILER, LINKED, POOL_ID, DOUBLE_FREE };
  struct Row {
    const char* what;
    Op op;
    Damage damage;
    uint16_t code;
  };
  // The code depends on the operation as well as the damage: a queued buffer gives 0xFFFC on free,
  // 0xFFF9 on either enqueue and 0xFFFA on send.
  const Row rows[] = {
      {"free, byte past payload", FREE, TRAILER, 0xFFFF},
      {"enqueue, byte past payload", ENQUEUE, TRAILER, 0xFFFF},
      {"enqueue head, byte past payload", ENQUEUE_HEAD, TRAILER, 0xFFFF},
      {"send, byte past payload", SEND, TRAILER, 0xFFFF},
      {"free of a queued buffer", FREE, LINKED, 0xFFFC},
      {"enqueue of a queued buffer", ENQUEUE, LINKED, 0xFFF9},
      {"enqueue head of a queued buffer", ENQUEUE_HEAD, LINKED, 0xFFF9},
      {"send of a queued buffer", SEND, LINKED, 0xFFFA},
      {"free with a bad pool id", FREE, POOL_ID, 0xFFFD},
      {"free twice", FREE, DOUBLE_FREE, 0xFFFC},
  };
  // The receiver must be running; otherwise a send is refused with 0xFFFB and frees the buffer,
  // which would hide the code under test.
  gki_test::TaskRunners::get().start(BTU_TASK, "BTU");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // 20 is served by pool 0 and 300 by pool 2, so each refusal is checked on two payload sizes.
    for (uint16_t size : {uint16_t(20), uint16_t(300)}) {
      void* p = GKI_getbuf(size);
      ASSERT_NE(p, nullptr);
      // Size and pool are read while the buffer is still intact, as the checks and the repair need
      // them after the damage.
      uint16_t cap = GKI_get_buf_size(p);
      uint8_t pool = static_cast<uint8_t>(pool_of(p));
      tGKI_QUEUE holder, target;
      GKI_init_q(&holder);
      GKI_init_q(&target);
      uint8_t saved = 0;
      switch (r.damage) {
        // cap is the index of the first byte past the payload. XOR with a non-zero value is
        // certain to change it, and the same XOR in the repair step restores it.
        case TRAILER: static_cast<uint8_t*>(p)[cap] ^= 0x5A; break;
        case LINKED: GKI_enqueue(&holder, p); break;
        case POOL_ID:
          // The header lies directly before the payload and its q_id names the owning pool. The
          // old value is saved because the buffer can only be returned with it in place.
          saved = reinterpret_cast<BUFFER_HDR_T*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE)->q_id;
          reinterpret_cast<BUFFER_HDR_T*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE)->q_id = 200;
          break;
        case DOUBLE_FREE: GKI_freebuf(p); break;
      }
      // Taken after the damage, since DOUBLE_FREE has already returned the buffer. For pool 0 the
      // count is 48 in that row and 47 in the others, and the operation must not move it.
      uint16_t free_before = GKI_poolfreecount(pool);
      uint32_t before = exceptions();
      switch (r.op) {
        case FREE: GKI_freebuf(p); break;
        case ENQUEUE: GKI_enqueue(&target, p); break;
        case ENQUEUE_HEAD: GKI_enqueue_head(&target, p); break;
        case SEND: GKI_send_msg(BTU_TASK, TASK_MBOX_0, p); break;
      }
      EXPECT_EQ(exceptions(), before + 1);
      EXPECT_EQ(last_exception(), r.code);
      EXPECT_EQ(GKI_poolfreecount(pool), free_before) << "nothing freed";
      EXPECT_EQ(target.count, 0);
      EXPECT_EQ(gki_cb.com.OSTaskQFirst[BTU_TASK][0], nullptr) << "nothing sent";
      // Repair and return the buffer so the pool stays whole.
      switch (r.damage) {
        case TRAILER: static_cast<uint8_t*>(p)[cap] ^= 0x5A; GKI_freebuf(p); break;
        // Unlink first: freeing while still queued would be refused again.
        case LINKED: GKI_dequeue(&holder); GKI_freebuf(p); break;
        case POOL_ID:
          reinterpret_cast<BUFFER_HDR_T*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE)->q_id = saved;
          GKI_freebuf(p);
          break;
        case DOUBLE_FREE: break;
      }
      EXPECT_EQ(pool_in_use(pool), 0);
    }
  }
}

TEST_F(GkiBufferTest, FreeingWhatIsNoKernelBufferIsRefused) {
  uint8_t local[64] = {};
  void* heap = std::malloc(64);
  // Null, an address in the middle of a stack array and a block from malloc: none is a payload the
  // kernel handed out, and all three get the same code.
  void* const bad[] = {nullptr, local + 16, heap};
  for (void* p : bad) {
    uint32_t before = exceptions();
    GKI_freebuf(p);
    EXPECT_EQ(exceptions(), before + 1);
    EXPECT_EQ(last_exception(), 0xFFFF);
  }
  std::free(heap);
  // An address inside pool memory that is not a payload start.
  void* p = GKI_getbuf(30);
  // Four bytes into the payload still lies in pool memory, so a plain range check would not be
  // enough; the buffer must stay taken.
  GKI_freebuf(static_cast<uint8_t*>(p) + 4);
  EXPECT_EQ(last_exception(), 0xFFFF);
  EXPECT_EQ(pool_in_use(0), 1);
  EXPECT_EQ(GKI_get_buf_size(static_cast<uint8_t*>(p) + 1), 0) << "odd address";
}

TEST_F(GkiBufferTest, SendToATaskThatDoesNotRunFreesTheBuffer) {
  struct Row {
    uint8_t task;
    uint8_t mbox;
  };
  // The last row names a running task, so there only mailbox number 4 can cause the refusal.
  const Row rows[] = {{APPL_TASK, 0}, {7, 0}, {255, 0}, {BTU_TASK, 4}};
  gki_test::TaskRunners::get().start(BTU_TASK, "BTU");
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << int(r.task) << "/" << int(r.mbox));
    void* p = GKI_getbuf(30);
    GKI_send_msg(r.task, r.mbox, p);
    EXPECT_EQ(last_exception(), 0xFFFB);
    // Here the send consumes the buffer although it fails, so the caller must not free it. A
    // damaged or queued buffer, by contrast, is left as it was.
    EXPECT_EQ(pool_in_use(0), 0) << "freed";
  }
}

TEST_F(GkiBufferTest, QueueOperationsKeepOrderLinksAndCount) {
  tGKI_QUEUE q;
  GKI_init_q(&q);
  EXPECT_TRUE(GKI_queue_is_empty(&q));
  EXPECT_EQ(GKI_dequeue(&q), nullptr);
  EXPECT_EQ(GKI_dequeue(nullptr), nullptr);
  EXPECT_EQ(GKI_getfirst(&q), nullptr);
  void* b[4];
  for (auto& p : b) p = GKI_getbuf(30);
  // The order grows as 1, then 1 2, then 0 1 2 after the insertion at the head, then 0 1 2 3.
  GKI_enqueue(&q, b[1]);
  GKI_enqueue(&q, b[2]);
  GKI_enqueue_head(&q, b[0]);
  GKI_enqueue(&q, b[3]);
  EXPECT_EQ(q.count, 4);
  EXPECT_FALSE(GKI_queue_is_empty(&q));
  std::vector<void*> walk;
  for (void* p = GKI_getfirst(&q); p != nullptr; p = GKI_getnext(p)) walk.push_back(p);
  EXPECT_EQ(walk, std::vector<void*>(b, b + 4));
  EXPECT_EQ(q.p_last, b[3]);

  // Removal from any position keeps last and count right.
  void* outsider = GKI_getbuf(30);
  EXPECT_EQ(GKI_remove_from_queue(&q, outsider), nullptr);
  EXPECT_EQ(q.count, 4);
  // Takes the tail, then a middle buffer, then the head. Removing the tail must move p_last back
  // to b[2], and at the end b[2] is both first and last.
  EXPECT_EQ(GKI_remove_from_queue(&q, b[3]), b[3]);
  EXPECT_EQ(q.p_last, b[2]);
  EXPECT_EQ(GKI_remove_from_queue(&q, b[1]), b[1]);
  EXPECT_EQ(GKI_remove_from_queue(&q, b[0]), b[0]);
  EXPECT_EQ(q.count, 1);
  EXPECT_EQ(q.p_first, b[2]);
  EXPECT_EQ(q.p_last, b[2]);
  GKI_enqueue(&q, b[3]);
  EXPECT_EQ(GKI_dequeue(&q), b[2]);
  EXPECT_EQ(GKI_dequeue(&q), b[3]);
  EXPECT_EQ(GKI_dequeue(&q), nullptr);
  // An emptied queue must drop its tail pointer too, or the next enqueue would link behind a
  // buffer that has left.
  EXPECT_EQ(q.p_last, nullptr);

  tGKI_QUEUE empty;
  GKI_init_q(&empty);
  EXPECT_EQ(GKI_remove_from_queue(&empty, b[0]), nullptr);
  EXPECT_EQ(empty.count, 0);
  // Dequeued and removed buffers are unlinked again: freeing works.
  uint32_t before = exceptions();
  for (void* p : b) GKI_freebuf(p);
  GKI_freebuf(outsider);
  EXPECT_EQ(exceptions(), before);
  EXPECT_EQ(pool_in_use(0), 0);
}

TEST_F(GkiBufferTest, FindBufStartAndOwner) {
  void* p = GKI_getbuf(200);
  // 200 bytes come from pool 1 (288), so offset 123 is inside the payload and must lead back to
  // its start.
  EXPECT_EQ(GKI_find_buf_start(static_cast<uint8_t*>(p) + 123), p);
  EXPECT_EQ(GKI_find_buf_start(p), p);
  // Reads the header afresh on each call, so the second check sees the change of owner. The own
  // word is not a bare task id; gki_own_task extracts it.
  auto owner = [p] {
    return gki_own_task(reinterpret_cast<BUFFER_HDR_T*>(static_cast<uint8_t*>(p) - BUFFER_HDR_SIZE)->own.load());
  };
  EXPECT_EQ(owner(), GKI_INVALID_TASK) << "taken by a thread that is no task";
  GKI_change_buf_owner(p, 3);
  EXPECT_EQ(owner(), 3);
  int local = 0;
  EXPECT_EQ(GKI_find_buf_start(&local), nullptr);
  EXPECT_EQ(last_exception(), 0xFFF6);
  GKI_freebuf(p);
}

TEST_F(GkiBufferTest, CreatedPoolJoinsTheSizeOrderAndDeleteRefusesPoolsInUse) {
  // Served once before the list changes: what the caller's thread learnt of
  // the order must not outlive it.
  void* first = GKI_getbuf(20);
  EXPECT_EQ(GKI_get_buf_size(first), 64);
  GKI_freebuf(first);
  // A refused size must not use up the slot: the next creation still gets id 8.
  EXPECT_EQ(GKI_create_pool(0xFFF4, 2, GKI_PUBLIC_POOL, nullptr), GKI_INVALID_POOL);
  uint8_t id = GKI_create_pool(30, 3, GKI_PUBLIC_POOL, nullptr);
  ASSERT_EQ(id, 8);
  EXPECT_EQ(GKI_get_pool_bufsize(id), 32) << "rounded up to 4";
  EXPECT_EQ(GKI_create_pool(30, 3, GKI_PUBLIC_POOL, nullptr), GKI_INVALID_POOL) << "no free slot";
  void* p = GKI_getbuf(20);
  EXPECT_EQ(GKI_get_buf_size(p), 32) << "smallest public pool first";
  // Refused while p is out; the same call succeeds once p has been freed.
  GKI_delete_pool(id);
  EXPECT_EQ(last_exception(), 0xFFF8);
  EXPECT_EQ(GKI_get_pool_bufsize(id), 32) << "kept";
  GKI_freebuf(p);
  GKI_delete_pool(id);
  EXPECT_EQ(GKI_get_pool_bufsize(id), 0);
  // With the 32-byte pool gone, a request for 20 returns to pool 0.
  EXPECT_EQ(GKI_get_buf_size(GKI_getbuf(20)), 64);

  // Caller memory, restricted.
  alignas(16) static uint8_t mem[4 * 64];
  // Each 16-byte buffer gets 64 bytes of mem, which leaves 48 for what the kernel stores around
  // the payload. The array is static, so it outlives the pool placed in it.
  id = GKI_create_pool(16, 4, GKI_RESTRICTED_POOL, mem);
  ASSERT_EQ(id, 8);
  EXPECT_EQ(GKI_get_buf_size(GKI_getbuf(10)), 64) << "restricted: not served by size";
  void* q = GKI_getpoolbuf(id);
  // The address range proves that the buffer was carved from the caller's array.
  EXPECT_GE(q, static_cast<void*>(mem));
  EXPECT_LT(q, static_cast<void*>(mem + sizeof mem));
  GKI_freebuf(q);
  EXPECT_EQ(GKI_set_pool_permission(9, GKI_PUBLIC_POOL), 255);
  // Making the pool public puts it into the search by size, where its 16 bytes come before pool 0
  // for a request of 10.
  EXPECT_EQ(GKI_set_pool_permission(id, GKI_PUBLIC_POOL), 0);
  void* r = GKI_getbuf(10);
  EXPECT_EQ(GKI_get_buf_size(r), 16);
  GKI_freebuf(r);
  GKI_delete_pool(id);
  EXPECT_EQ(GKI_get_pool_bufsize(id), 0);
}

// Caller memory comes with whatever bytes it held: every buffer in it starts
// plainly free, none looks kept by some thread (taking those would fence
// every thread off).
TEST_F(GkiBufferTest, CallerMemoryWithOldBytesGivesPlainFreeBuffers) {
  alignas(16) static uint8_t mem[6 * 64];
  // Non-zero bytes in every header position: a kernel that trusted them would read owner marks
  // that no thread had set.
  std::memset(mem, 0xA5, sizeof mem);
  uint8_t id = GKI_create_pool(16, 6, GKI_RESTRICTED_POOL, mem);
  ASSERT_EQ(id, 8);
  const uint32_t fences = gki_diag.holder_fences.load();
  std::vector<void*> held = drain_pool(id);
  EXPECT_EQ(held.size(), 6u);
  // Taking all six buffers without a single fence shows that their owner words were reset when the
  // pool was created.
  EXPECT_EQ(gki_diag.holder_fences.load(), fences);
  free_all(held);
  // Deletion works only with every buffer back, and the zero size below confirms that it happened.
  GKI_delete_pool(id);
  EXPECT_EQ(GKI_get_pool_bufsize(id), 0);
}

TEST_F(GkiBufferTest, PublicPoolSmallerThanItsPlaceInTheListIsSkipped) {
  // Pool 6 (268) sits after pool 4 in the search list; made public it must
  // never serve a request larger than itself.
  ASSERT_EQ(GKI_set_pool_permission(6, GKI_PUBLIC_POOL), 0);
  // With 3 and 4 empty, the search for 4000 bytes reaches pool 6, whose 268 bytes are too few. The
  // request must end in null, not in a short buffer.
  std::vector<void*> p3 = drain_pool(3), p4 = drain_pool(4);
  EXPECT_EQ(GKI_getbuf(4000), nullptr);
  EXPECT_EQ(pool_in_use(6), 0);
}

TEST_F(GkiBufferTest, ExceptionIsLoggedWithTheKernelTag) {
  char path[] = "/tmp/gki_log_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Only the unique name is needed; the log opens the file itself through the environment
  // variable.
  close(fd);
  const char* old = getenv("HVPD_LOG_FILE");
  // Copied because the pointer from getenv may no longer be valid after setenv changes the
  // variable.
  std::string saved = old != nullptr ? old : "";
  setenv("HVPD_LOG_FILE", path, 1);
  // The variable takes effect on reopening, so this follows setenv here and again when the old
  // target is restored.
  hvp_log_reopen();
  void* p = GKI_getbuf(30);
  GKI_freebuf(p);
  // The second free raises 0xFFFC, which the log prints in decimal as 65532.
  GKI_freebuf(p);
  tGKI_TIMER_LIST list;
  GKI_init_timer_list(&list);
  tGKI_TIMER_LIST_ENTRY idle{};
  GKI_init_timer_list_entry(&idle);
  // The entry was never started, so the call returns 0 and writes the error trace looked for
  // below.
  EXPECT_EQ(GKI_get_remaining_ticks(&list, &idle), 0);
  if (old != nullptr) setenv("HVPD_LOG_FILE", saved.c_str(), 1);
  else unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The whole log is already in memory, so the file can go before any check fails.
  unlink(path);
  EXPECT_NE(all.find(" I GKI_LINUX: GKI_exception(): Task State Table"), std::string::npos) << all;
  EXPECT_NE(all.find(" I GKI_LINUX: GKI_exception 65532 Freeing Linked Buf\n"), std::string::npos) << all;
  EXPECT_NE(all.find("* GKI_exception(): 65532 Freeing Linked Buf"), std::string::npos) << all;
  EXPECT_NE(all.find("GKI_exception 65532 Freeing Linked Buf done"), std::string::npos) << all;
  EXPECT_NE(all.find(std::string(68, '*')), std::string::npos);
  // Kernel-layer error traces go through the trace output: error priority, no tag.
  EXPECT_NE(all.find(" E : GKI_get_remaining_ticks: timer entry is not active\n"), std::string::npos) << all;
  // Together with the search for 68 above, this fixes the banner at exactly 68 stars.
  EXPECT_EQ(all.find(std::string(69, '*')), std::string::npos);
}

TEST_F(GkiBufferTest, ReinitialisedKernelStartsWithFullPools) {
  // Kept on purpose: shutdown must cope with buffers still taken. The pointers in held are stale
  // afterwards and are not freed.
  std::vector<void*> held = drain_pool(0);
  EXPECT_EQ(GKI_poolfreecount(0), 0);
  GKI_shutdown();
  GKI_init();
  EXPECT_EQ(GKI_poolfreecount(0), 48);
  // The count is full although no memory exists yet; the request below builds the pool anew.
  EXPECT_FALSE(gki_pool_built(0));
  EXPECT_NE(GKI_getbuf(10), nullptr);
}

}  // namespace
