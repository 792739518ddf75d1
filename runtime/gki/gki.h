// The task kernel: tasks, event words, mailboxes, buffer pools, queues,
// countdown timers and delta timer lists, and the global kernel lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

// ---------------------------------------------------------------------------
// Tasks and events
// ---------------------------------------------------------------------------

using tGKI_TASK_ID = uint8_t;
using tGKI_EVENT_MASK = uint16_t;

enum : tGKI_TASK_ID {
  HCI_TASK = 0,         // "HCI": HCI transport task
  BTU_TASK = 1,         // "BTU": protocol task
  APPL_TASK = 2,        // "APPL": application task
  SBC_TASK = 3,         // "SBC": SBC encoder task
  AVR_TASK = 4,         // "AVR": audio source reader task
  PBS_TASK = 5,         // "PBS": phonebook database task
  UIPC_SOCKET_TASK = 6, // "uipc_socket_task": GPS socket reader
};
constexpr uint8_t GKI_MAX_TASKS = 7;
// GKI_get_taskid() of a thread that is no kernel task (the tick thread, ...).
constexpr tGKI_TASK_ID GKI_INVALID_TASK = 255;
// GKI_map_taskname() argument that stands for the calling task.
constexpr tGKI_TASK_ID GKI_CALLING_TASK = GKI_MAX_TASKS;

// Event word bits.
constexpr tGKI_EVENT_MASK TASK_MBOX_0_EVT_MASK = 0x0001;
constexpr tGKI_EVENT_MASK TASK_MBOX_1_EVT_MASK = 0x0002;
constexpr tGKI_EVENT_MASK TASK_MBOX_2_EVT_MASK = 0x0004;
constexpr tGKI_EVENT_MASK TASK_MBOX_3_EVT_MASK = 0x0008;
constexpr tGKI_EVENT_MASK TASK_MBOX_ALL_EVT_MASK = 0x000F;
constexpr tGKI_EVENT_MASK TIMER_0_EVT_MASK = 0x0010;
constexpr tGKI_EVENT_MASK TIMER_1_EVT_MASK = 0x0020;
constexpr tGKI_EVENT_MASK TIMER_2_EVT_MASK = 0x0040;
// Application events of a task: 0x0100 .. 0x4000.
constexpr tGKI_EVENT_MASK APPL_EVT_0 = 0x0100;
constexpr tGKI_EVENT_MASK APPL_EVT_1 = 0x0200;
constexpr tGKI_EVENT_MASK APPL_EVT_2 = 0x0400;
constexpr tGKI_EVENT_MASK APPL_EVT_3 = 0x0800;
constexpr tGKI_EVENT_MASK APPL_EVT_4 = 0x1000;
constexpr tGKI_EVENT_MASK APPL_EVT_5 = 0x2000;
constexpr tGKI_EVENT_MASK APPL_EVT_6 = 0x4000;
constexpr tGKI_EVENT_MASK GKI_SHUTDOWN_EVT = 0x8000;
constexpr tGKI_EVENT_MASK GKI_ALL_EVT_MASK = 0xFFFF;

constexpr tGKI_EVENT_MASK GKI_MBOX_EVT_MASK(uint8_t mbox) { return static_cast<tGKI_EVENT_MASK>(1u << mbox); }

// Mailboxes of a task.
enum : uint8_t { TASK_MBOX_0 = 0, TASK_MBOX_1 = 1, TASK_MBOX_2 = 2, TASK_MBOX_3 = 3 };
constexpr uint8_t NUM_TASK_MBOX = 4;

// Entry of a task; called with a null argument in the task's own thread.
// The task ends when it returns (it returns on GKI_SHUTDOWN_EVT).
using TASKPTR = void (*)(void* p_arg);

// Clears the kernel and builds the pool table. Called once before anything
// else; may be called again after GKI_shutdown (tests start fresh this way).
void GKI_init();

// Starts task `task_id` (0..6) in a new joinable thread. 0 on success, 1 on a
// bad id or when the thread cannot be created (the task is then left dead).
// The stack arguments are only logged.
uint8_t GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char* taskname, uint16_t* stack, uint16_t stacksize);

// The calling thread's task id, or GKI_INVALID_TASK.
uint8_t GKI_get_taskid();

// ORs `event` into the task's pending word and wakes it. 1 for an id above 6.
uint8_t GKI_send_event(uint8_t task_id, uint16_t event);
uint8_t GKI_isend_event(uint8_t task_id, uint16_t event);

// Waits until an event of `flag` is pending or `timeout` ms (0 = none) pass;
// returns and clears the pending events of `flag`. A task that has been shut
// down gets GKI_SHUTDOWN_EVT whatever its mask.
tGKI_EVENT_MASK GKI_wait(uint16_t flag, uint32_t timeout);

// An event for `task_id` is expected within `usec` (at most
// GKI_EXPECT_MAX_US): a wait of that task begun before then watches its
// event word until that time before it sleeps, so a quick answer is taken
// without the sleep and wake-up. 0 withdraws the expectation. Nothing spins
// on a single CPU, where the poster could not run meanwhile.
constexpr uint32_t GKI_EXPECT_MAX_US = 1000;
void GKI_expect_event(uint8_t task_id, uint32_t usec);

// A descriptor served by a task's own wait: while one is attached, the
// task's GKI_wait sleeps in a poll of it and of the task's wake-up, and
// calls `service` in the task when it is readable or was asked to run
// again. The controller's line is read this way by the task that takes
// its packets: no reader thread and no hand-off per packet. The service
// answers what the wait does next:
//   GKI_FD_WAIT   wait until the descriptor is readable again;
//   GKI_FD_AGAIN  call again before sleeping (bytes still queued);
//   GKI_FD_DONE   the descriptor ended: stop watching it (it stays open);
//   n > 0         do not watch it for n ms, then call again (no buffer).
constexpr int GKI_FD_WAIT = 0;
constexpr int GKI_FD_AGAIN = -1;
constexpr int GKI_FD_DONE = -2;
using tGKI_FD_SERVICE = int (*)();
// False when the task does not run or already serves a descriptor.
bool GKI_attach_fd(uint8_t task_id, int fd, tGKI_FD_SERVICE service);
// Returns once the task neither watches the descriptor nor runs its
// service (at once when called from the task itself); the caller may then
// close it.
void GKI_detach_fd(uint8_t task_id);
// Called in the task (e.g. from a write that read the line meanwhile): its
// next wait runs the service before sleeping.
void GKI_fd_again(uint8_t task_id);

// Sleeps the calling thread for `timeout` ms.
void GKI_delay(uint32_t timeout);

// The global recursive kernel lock: queues, mailboxes, timers and timer
// lists. Buffer pools guard themselves (each buffer is taken and returned by
// an atomic operation on its header), so holding it never blocks them.
void GKI_disable();
void GKI_enable();
// Trace only; they give no exclusion.
void GKI_sched_lock();
void GKI_sched_unlock();

// Logs the task table and the error, then returns.
void GKI_exception(uint16_t code, const char* msg);

// The task's name; GKI_CALLING_TASK names the calling task; higher ids give "BAD".
const char* GKI_map_taskname(uint8_t task_id);

// Marks the task dead; a wait of that task returns GKI_SHUTDOWN_EVT.
void GKI_exit_task(uint8_t task_id);
// GKI_exit_task for every alive task.
void GKI_stop();
uint8_t GKI_suspend_task(uint8_t task_id);  // not implemented; 0
uint8_t GKI_resume_task(uint8_t task_id);   // not implemented; 0

// The 10 ms tick loop, run by the main thread once the start-up tasks exist.
// It returns only after GKI_shutdown has stopped the tick; the caller must
// not tear the process down itself then (the shutdown path exits).
void GKI_run(void* p_task_id);

// Stops the tick, ends and joins every task (6 down to 0) and releases the
// wake lock. Call from a thread that is no kernel task (the signal thread).
void GKI_shutdown();

// The process heap; freeing null does nothing.
void* GKI_os_malloc(uint32_t size);
void GKI_os_free(void* p_mem);

// The kernel's own traces: at most 255 characters, info priority, tag "GKI_LINUX".
void GKI_TRACE(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---------------------------------------------------------------------------
// Buffers, pools and queues
// ---------------------------------------------------------------------------

using tGKI_POOL_ID = uint8_t;

enum : tGKI_POOL_ID {
  GKI_POOL_ID_0 = 0,  // 64 bytes x 48, public
  GKI_POOL_ID_1 = 1,  // 288 x 26, public
  GKI_POOL_ID_2 = 2,  // 660 x 45, public
  GKI_POOL_ID_3 = 3,  // 4112 x 100, public
  GKI_POOL_ID_4 = 4,  // 49152 x 20, public
  GKI_POOL_ID_5 = 5,  // 748 x 64, restricted
  GKI_POOL_ID_6 = 6,  // 268 x 60, restricted
  GKI_POOL_ID_7 = 7,  // 9472 x 2, restricted
  GKI_POOL_ID_8 = 8,  // slot without a pool
};
// Pool slots (ids 0..8) and the pools defined at start-up (0..7).
constexpr uint8_t GKI_NUM_TOTAL_BUF_POOLS = 9;
constexpr uint8_t GKI_NUM_FIXED_BUF_POOLS = 8;
constexpr tGKI_POOL_ID GKI_INVALID_POOL = 255;

constexpr uint16_t GKI_BUF0_SIZE = 64, GKI_BUF0_MAX = 48;
constexpr uint16_t GKI_BUF1_SIZE = 288, GKI_BUF1_MAX = 26;
constexpr uint16_t GKI_BUF2_SIZE = 660, GKI_BUF2_MAX = 45;
constexpr uint16_t GKI_BUF3_SIZE = 4112, GKI_BUF3_MAX = 100;
constexpr uint16_t GKI_BUF4_SIZE = 49152, GKI_BUF4_MAX = 20;
constexpr uint16_t GKI_BUF5_SIZE = 748, GKI_BUF5_MAX = 64;
constexpr uint16_t GKI_BUF6_SIZE = 268, GKI_BUF6_MAX = 60;
constexpr uint16_t GKI_BUF7_SIZE = 9472, GKI_BUF7_MAX = 2;
constexpr uint16_t GKI_MAX_BUF_SIZE = GKI_BUF4_SIZE;  // largest request GKI_getbuf serves
// Bit n set: pool n is restricted (served only to callers that name it).
constexpr uint16_t GKI_DEF_BUFPOOL_PERM_MASK = 0xFFE0;

// GKI_set_pool_permission / GKI_create_pool access values.
enum : uint8_t { GKI_PUBLIC_POOL = 0, GKI_RESTRICTED_POOL = 1 };

// Buffer status (kernel header).
enum : uint8_t { BUF_STATUS_FREE = 0, BUF_STATUS_UNLINKED = 1, BUF_STATUS_QUEUED = 2 };
// Owner byte of a free buffer.
constexpr uint8_t GKI_FREE_BUF_OWNER = 0xF0;
// Written after every payload; a buffer whose trailer differs is damaged.
constexpr uint32_t GKI_MAGIC_NUMBER = 0xDDBADDBA;

// Exception codes.
constexpr uint16_t GKI_ERROR_BUF_CORRUPTED = 0xFFFF;
constexpr uint16_t GKI_ERROR_NOT_BUF_OWNER = 0xFFFE;
constexpr uint16_t GKI_ERROR_FREEBUF_BAD_QID = 0xFFFD;
constexpr uint16_t GKI_ERROR_FREEBUF_BUF_LINKED = 0xFFFC;
constexpr uint16_t GKI_ERROR_SEND_MSG_BAD_DEST = 0xFFFB;
constexpr uint16_t GKI_ERROR_SEND_MSG_BUF_LINKED = 0xFFFA;
constexpr uint16_t GKI_ERROR_ENQUEUE_BUF_LINKED = 0xFFF9;
constexpr uint16_t GKI_ERROR_DELETE_POOL_BAD_QID = 0xFFF8;
constexpr uint16_t GKI_ERROR_BUF_SIZE_TOOBIG = 0xFFF7;
constexpr uint16_t GKI_ERROR_BUF_SIZE_ZERO = 0xFFF6;

// A queue of buffers linked through their kernel headers (payload addresses).
struct tGKI_QUEUE {
  void* p_first;
  void* p_last;
  uint16_t count;
};

// A buffer of at least `size` payload bytes from a public pool, or null.
void* GKI_getbuf(uint16_t size);
// A buffer of that pool; when it is exhausted, GKI_getbuf(its size). Null for an id above 8.
void* GKI_getpoolbuf(uint8_t pool_id);
// For a caller holding the kernel lock: that pool only, no fallback, no allocation.
void* GKI_igetpoolbuf(uint8_t pool_id);
void GKI_freebuf(void* p_buf);
uint16_t GKI_get_buf_size(void* p_buf);
void GKI_change_buf_owner(void* p_buf, uint8_t task_id);
// The payload address of the buffer that contains p_addr, or null.
void* GKI_find_buf_start(void* p_addr);

uint16_t GKI_poolcount(uint8_t pool_id);
uint16_t GKI_poolfreecount(uint8_t pool_id);
uint16_t GKI_get_pool_bufsize(uint8_t pool_id);
uint16_t GKI_poolutilization(uint8_t pool_id);

// A pool in a free slot; its id, or GKI_INVALID_POOL. p_mem null: from the heap.
uint8_t GKI_create_pool(uint16_t size, uint16_t count, uint8_t permission, void* p_mem);
void GKI_delete_pool(uint8_t pool_id);
// permission GKI_RESTRICTED_POOL restricts, any other value makes public. 0, or 255 for a bad id.
uint8_t GKI_set_pool_permission(uint8_t pool_id, uint8_t permission);
void GKI_register_mempool(void* p_mem);

void GKI_init_q(tGKI_QUEUE* p_q);
void GKI_enqueue(tGKI_QUEUE* p_q, void* p_buf);
void GKI_enqueue_head(tGKI_QUEUE* p_q, void* p_buf);
void* GKI_dequeue(tGKI_QUEUE* p_q);
void* GKI_remove_from_queue(tGKI_QUEUE* p_q, void* p_buf);
void* GKI_getfirst(tGKI_QUEUE* p_q);
void* GKI_getnext(void* p_buf);
BOOLEAN GKI_queue_is_empty(tGKI_QUEUE* p_q);

// Appends the buffer to mailbox `mbox` of `task_id` and posts its event bit.
// A bad or dead destination frees the buffer.
void GKI_send_msg(uint8_t task_id, uint8_t mbox, void* msg);
// The same without the wake-up: the caller posts the mailbox's event bit
// once after several (one wake-up of the receiver per batch). True when the
// buffer was queued, so that a wake-up is owed.
bool GKI_send_msg_nowake(uint8_t task_id, uint8_t mbox, void* msg);
// The first buffer of the calling task's mailbox, or null.
void* GKI_read_mbox(uint8_t mbox);

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

// Kernel ticks of 10 ms.
constexpr uint32_t GKI_TICKS_PER_SEC = 100;
constexpr uint32_t GKI_TICK_MS = 1000 / GKI_TICKS_PER_SEC;
constexpr uint32_t GKI_MS_TO_TICKS(uint32_t ms) { return ms / GKI_TICK_MS; }
constexpr uint32_t GKI_SECS_TO_TICKS(uint32_t s) { return s * GKI_TICKS_PER_SEC; }
constexpr uint32_t GKI_TICKS_TO_MS(uint32_t t) { return t * GKI_TICK_MS; }

// Countdown timers of a task.
enum : uint8_t { TIMER_0 = 0, TIMER_1 = 1, TIMER_2 = 2 };
constexpr uint8_t GKI_NUM_TIMERS = 3;
// Ticks without a timer running before the tick stops.
constexpr uint32_t GKI_TIMER_STOP_GRACE_TICKS = 10;
// Timer-list slots kept for GKI_timer_queue_empty.
constexpr uint8_t GKI_MAX_TIMER_QUEUES = 3;
// ticks of an entry that is in no list.
constexpr int32_t GKI_UNUSED_LIST_ENTRY = static_cast<int32_t>(0x80000000u);
constexpr int32_t GKI_MAX_INT32 = 0x7FFFFFFF;

using TIMER_CBACK = void (*)(void* p_tle);

struct tGKI_TIMER_LIST_ENTRY {
  tGKI_TIMER_LIST_ENTRY* p_next;
  tGKI_TIMER_LIST_ENTRY* p_prev;
  TIMER_CBACK p_cback;  // for the owner's use
  int32_t ticks;        // delta to the entry before (to now for the first); 0 expired
  uintptr_t param;      // the owner's word: a control block, a function, ...
  uint16_t event;       // the owner's kind of timer
  uint8_t in_use;       // 1 while in a list
};

// A delta timer list, in units its owner advances it by.
struct tGKI_TIMER_LIST {
  tGKI_TIMER_LIST_ENTRY* p_first;
  tGKI_TIMER_LIST_ENTRY* p_last;
  int32_t last_ticks;  // absolute expiry of the last entry
};

// The tick thread's start (1) / stop (0) callback.
using SYSTEM_TICK_CBACK = void (*)(BOOLEAN start);

// Countdown timer `tnum` of the calling task; ticks below 1 count as 1.
// Only a kernel task has timers: a call from another thread changes nothing.
void GKI_start_timer(uint8_t tnum, int32_t ticks, BOOLEAN is_continuous);
void GKI_stop_timer(uint8_t tnum);
uint32_t GKI_get_tick_count();
uint32_t GKI_get_os_tick_count();
// Called by the tick thread with 1 every tick.
void GKI_timer_update(int32_t ticks_since_last_update);
void GKI_timer_queue_register_callback(SYSTEM_TICK_CBACK p_callback);
int32_t GKI_ready_to_sleep();
BOOLEAN GKI_timer_queue_empty();
// Writes "NN:NN:NN:NN:" and a NUL (13 bytes) into tbuf.
void GKI_get_time_stamp(char* tbuf);

// Timer lists. They belong to one task but other tasks may change them, so
// every operation runs under the kernel lock.
void GKI_init_timer_list(tGKI_TIMER_LIST* p_timer_listq);
void GKI_init_timer_list_entry(tGKI_TIMER_LIST_ENTRY* p_tle);
// p_tle->ticks holds the timeout on entry.
void GKI_add_to_timer_list(tGKI_TIMER_LIST* p_timer_listq, tGKI_TIMER_LIST_ENTRY* p_tle);
void GKI_remove_from_timer_list(tGKI_TIMER_LIST* p_timer_listq, tGKI_TIMER_LIST_ENTRY* p_tle);
// Advances the list; the number of expired entries (ticks 0) at its head.
uint16_t GKI_update_timer_list(tGKI_TIMER_LIST* p_timer_listq, int32_t num_units_since_last_update);
int32_t GKI_get_remaining_ticks(tGKI_TIMER_LIST* p_timer_listq, tGKI_TIMER_LIST_ENTRY* p_target_tle);
