// Tasks, event words, the global lock, the tick thread and shutdown.
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"
#include "platform/safe_file.h"
#include "platform/wakelock.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"

tGKI_CB gki_cb;
tGKI_DIAG gki_diag;
pthread_mutex_t gki_evt_mutex[GKI_MAX_TASKS];
pthread_cond_t gki_evt_cond[GKI_MAX_TASKS];

namespace {

constexpr const char* kTag = "GKI_LINUX";
constexpr const char* kWakeLockName = "qlmr_hvpd";
constexpr int kTickPriority = 12;

pthread_mutex_t g_gki_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// The tick thread's state; guarded by g_tick_mutex.
pthread_mutex_t g_tick_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_tick_cond = PTHREAD_COND_INITIALIZER;
uint8_t g_tick_flag;         // 1 while the tick thread shall tick
bool g_tick_quit;            // set by GKI_shutdown
bool g_tick_loop_active;     // GKI_run is in its loop
bool g_tick_kicked;          // a timer due sooner than the planned wake-up was started
// Where the tick last counted from (steady clock, ns); guarded by the global lock.
int64_t g_tick_base_ns;

pthread_once_t g_locks_once = PTHREAD_ONCE_INIT;

const char* task_name(uint8_t task_id);

void init_locks() {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  for (uint8_t i = 0; i < GKI_MAX_TASKS; i++) {
    pthread_mutex_init(&gki_evt_mutex[i], nullptr);
    pthread_cond_init(&gki_evt_cond[i], &attr);
  }
  pthread_condattr_destroy(&attr);
}

// The event locks exist from the first kernel call on, GKI_init or not.
inline void ensure_locks() { pthread_once(&g_locks_once, init_locks); }

void* gki_task_entry(void* arg) {
  uint8_t task_id = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(arg));
  gki_t_task_id = task_id;
  TASKPTR entry;
  {
    GkiLock lock;
    gki_cb.task[task_id].thread_id = pthread_self();
    entry = gki_cb.task[task_id].entry;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "gki_task_entry task_id=%i\n", task_id);
  entry(nullptr);
  hvp_log_print(HVP_LOG_INFO, kTag, "gki_task task_id=%i terminating\n", task_id);
  // Nobody reads this task's mailboxes any more: later sends are refused and
  // freed, and what is queued now is freed here.
  {
    GkiLock lock;
    gki_cb.task[task_id].state.store(TASK_DEAD);
    gki_stop_task_timers(task_id);
    gki_free_mailboxes(task_id);
  }
  return nullptr;
}

// Sleeps `ms`, resuming after a signal with the time left.
void sleep_ms(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  struct timespec rem;
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &rem) == EINTR) ts = rem;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

std::atomic<uint32_t> g_expect_cap_us{GKI_EXPECT_MAX_US};

// A task's served descriptor (GKI_attach_fd). fd, service and busy change
// under mu; the rest is the task's own, or atomic.
struct tGKI_FD_WAIT {
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv = PTHREAD_COND_INITIALIZER;  // busy went false
  int fd = -1;
  tGKI_FD_SERVICE service = nullptr;
  bool busy = false;                   // the task polls or serves fd now
  std::atomic<int> efd{-1};            // the task's wake-up; made once, kept
  std::atomic<bool> used{false};       // the task's waits poll (from its first attach on)
  std::atomic<bool> sleeping{false};   // in the poll: a sender writes efd
  std::atomic<bool> again{false};      // run the service before sleeping
  std::atomic<int64_t> resume_ns{0};   // the service rests until then (no buffer)
};
tGKI_FD_WAIT g_fd_wait[GKI_MAX_TASKS];

void write_wakeup(int efd) {
  if (efd < 0) return;
  const uint64_t one = 1;
  (void)!write(efd, &one, sizeof one);
}

// After an event was posted (or the task ended): a task asleep in its poll
// is woken through its descriptor, once.
inline void wake_fd_waiter(uint8_t task_id) {
  tGKI_FD_WAIT& w = g_fd_wait[task_id];
  if (w.sleeping.load() && w.sleeping.exchange(false)) write_wakeup(w.efd.load());
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole ticks since the tick's base, moving the base on by them. Under the
// global lock.
int32_t tick_elapsed_locked() {
  constexpr int64_t kTickNs = static_cast<int64_t>(GKI_TICK_MS) * 1'000'000;
  const int64_t passed = now_ns() - g_tick_base_ns;
  if (passed < kTickNs) return 0;
  const int64_t n = std::min<int64_t>(passed / kTickNs, GKI_MAX_INT32);
  g_tick_base_ns += n * kTickNs;
  return static_cast<int32_t>(n);
}

// The CPUs this process may run on: on one, a spinning waiter only delays
// the poster it waits for.
bool several_cpus() {
  static const bool several = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 1;
    return sysconf(_SC_NPROCESSORS_ONLN) > 1;
  }();
  return several;
}

// Whether a spin leaves a CPU to the threads that carry the awaited answer
// (the line's far end, the kernel's workers). With every CPU taken, the
// spinning task holds one of them, a carrier woken onto it waits for the
// spinner's share, and the wait the spin was to shorten grows by a scheduler
// slice (a millisecond a step of the reset chain on a loaded machine, where
// a sleeping waiter is woken at once). Judged from the kernel's count of
// runnable threads, read at most once per kSpareCheckNs.
constexpr int64_t kSpareCheckNs = 100'000'000;
std::atomic<int64_t> g_spare_checked_ns{0};  // 0: never
std::atomic<bool> g_spare{true};
std::atomic<const char*> g_loadavg_path{"/proc/loadavg"};

int cpus_usable() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  }();
  return n;
}

// "0.52 0.58 0.59 3/245 1234": the fourth field counts the runnable threads,
// the caller among them. Unreadable or malformed: a CPU is taken as spare,
// as before this check.
bool read_spare_cpu() {
  const int fd = hvp::open_regular_read(g_loadavg_path.load());
  if (fd < 0) return true;
  char buf[128];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return true;
  std::string_view text(buf, static_cast<size_t>(n));
  for (int field = 0; field < 3; field++) {
    const size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return true;
    text.remove_prefix(sp + 1);
  }
  int running = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), running);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != '/') return true;
  return running < cpus_usable();
}

bool spare_cpu(int64_t now) {
  int64_t checked = g_spare_checked_ns.load(std::memory_order_relaxed);
  // One reader at a time; the others go by the last reading.
  if ((checked == 0 || now - checked >= kSpareCheckNs) &&
      g_spare_checked_ns.compare_exchange_strong(checked, now, std::memory_order_relaxed)) {
    g_spare.store(read_spare_cpu(), std::memory_order_relaxed);
  }
  return g_spare.load(std::memory_order_relaxed);
}

// Watches the event word for a bit of `flag` up to the task's expected-event
// time, only while one is set: an idle wait spun on every sleep and cost
// about half the CPU of a bulk transfer. True when a bit was seen (the task
// still alive).
bool spin_for_event(uint8_t task_id, tGKI_TASK_CB& t, uint16_t flag) {
  const int64_t until = t.spin_until.load(std::memory_order_relaxed);  // capped when set
  if (until == 0 || !several_cpus()) return false;
  const int64_t start = now_ns();
  if (until <= start || !spare_cpu(start)) return false;
  gki_diag.expect_spins[task_id].fetch_add(1, std::memory_order_relaxed);
  gki_diag.spinning[task_id].store(1, std::memory_order_relaxed);
  bool seen = false;
  for (bool go = true; go;) {
    for (int i = 0; i < 32 && go; i++) {
      if (t.state.load(std::memory_order_relaxed) != TASK_READY) {
        go = false;
      } else if (((t.OSWaitEvt.load(std::memory_order_acquire) | t.mbox_bits.load(std::memory_order_acquire)) &
                  flag) != 0) {
        seen = true;
        go = false;
      } else {
        cpu_relax();
      }
    }
    if (go && now_ns() >= until) go = false;
  }
  gki_diag.spinning[task_id].store(0, std::memory_order_relaxed);
  return seen;
}

// Takes the pending events of `flag` (all of them, possibly none, when
// `force`); true when the wait ends with them (or with the shutdown).
bool take_events(uint8_t task_id, tGKI_TASK_CB& t, uint16_t flag, bool force, uint16_t* p_evt) {
  pthread_mutex_lock(&gki_evt_mutex[task_id]);
  t.OSWaitEvt.fetch_or(t.mbox_bits.load());
  if (t.state.load() != TASK_READY) {
    t.OSWaitEvt = 0;
    t.OSWaitForEvt = 0;
    pthread_mutex_unlock(&gki_evt_mutex[task_id]);
    *p_evt = GKI_SHUTDOWN_EVT;
    return true;
  }
  const uint16_t evt = t.OSWaitEvt.load() & flag;
  if (evt == 0 && !force) {
    pthread_mutex_unlock(&gki_evt_mutex[task_id]);
    return false;
  }
  t.OSWaitEvt.fetch_and(static_cast<uint16_t>(~flag));
  t.OSWaitForEvt = 0;
  pthread_mutex_unlock(&gki_evt_mutex[task_id]);
  *p_evt = evt;
  return true;
}

int ms_until(int64_t when_ns, int64_t now) {
  const int64_t ms = (when_ns - now + 999'999) / 1'000'000;
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
}

// The wait of a task that serves a descriptor: one poll of the descriptor
// and of the task's wake-up serves both, and the service runs here, in the
// task. `deadline_ns` 0 waits without a timeout.
tGKI_EVENT_MASK wait_with_fd(uint8_t task_id, tGKI_TASK_CB& t, uint16_t flag, int64_t deadline_ns) {
  tGKI_FD_WAIT& w = g_fd_wait[task_id];
  const int efd = w.efd.load();
  for (;;) {
    uint16_t evt;
    if (take_events(task_id, t, flag, false, &evt)) return evt;
    pthread_mutex_lock(&w.mu);
    const int fd = w.fd;
    const tGKI_FD_SERVICE service = w.service;
    if (fd >= 0) w.busy = true;
    pthread_mutex_unlock(&w.mu);

    int64_t now = now_ns();
    const int64_t resume = w.resume_ns.load(std::memory_order_relaxed);
    const bool resting = fd >= 0 && resume > now;
    int result = GKI_FD_WAIT;
    bool served = false;
    if (fd >= 0 && !resting && (w.again.exchange(false) || resume != 0)) {
      // Bytes still queued, or the rest after a shortage is over.
      w.resume_ns.store(0, std::memory_order_relaxed);
      result = service();
      served = true;
    } else {
      int ms = -1;
      if (deadline_ns != 0) ms = ms_until(deadline_ns, now);
      if (resting) ms = ms < 0 ? ms_until(resume, now) : std::min(ms, ms_until(resume, now));
      pollfd p[2] = {{efd, POLLIN, 0}, {fd >= 0 && !resting ? fd : -1, POLLIN, 0}};
      // Armed under the event lock: a sender that posts after this sees
      // `sleeping` and writes the wake-up.
      pthread_mutex_lock(&gki_evt_mutex[task_id]);
      t.OSWaitEvt.fetch_or(t.mbox_bits.load());
      const bool sleep = t.state.load() == TASK_READY && (t.OSWaitEvt.load() & flag) == 0 && ms != 0;
      if (sleep) {
        t.OSWaitForEvt = flag;
        w.sleeping.store(true);
      }
      pthread_mutex_unlock(&gki_evt_mutex[task_id]);
      if (sleep) {
        int n = 0;
        // The expected answer comes on the descriptor: watched without
        // sleeping until it is due.
        const int64_t until = t.spin_until.load(std::memory_order_relaxed);
        if (until != 0 && p[1].fd >= 0 && several_cpus() && until > now && spare_cpu(now)) {
          gki_diag.expect_spins[task_id].fetch_add(1, std::memory_order_relaxed);
          while ((n = poll(p, 2, 0)) == 0 && now_ns() < until) cpu_relax();
          if (n > 0) gki_diag.spin_hits[task_id].fetch_add(1, std::memory_order_relaxed);
        }
        if (n == 0) {
          gki_diag.wait_sleeps[task_id].fetch_add(1, std::memory_order_relaxed);
          n = poll(p, 2, ms);
        }
        w.sleeping.store(false);
        if (n > 0 && (p[0].revents & POLLIN) != 0) {
          uint64_t v;
          (void)!read(efd, &v, sizeof v);
        }
        if (n > 0 && p[1].fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
          result = service();
          served = true;
        }
      }
    }
    if (served) {
      if (result == GKI_FD_AGAIN) w.again.store(true);
      if (result > 0) w.resume_ns.store(now_ns() + static_cast<int64_t>(result) * 1'000'000, std::memory_order_relaxed);
    }
    if (fd >= 0) {
      pthread_mutex_lock(&w.mu);
      w.busy = false;
      // The descriptor ended: it stays open for its owner's close, unwatched.
      if (served && result == GKI_FD_DONE && w.fd == fd) {
        w.fd = -1;
        w.service = nullptr;
      }
      pthread_cond_broadcast(&w.cv);
      pthread_mutex_unlock(&w.mu);
    }
    if (deadline_ns != 0 && now_ns() >= deadline_ns) {
      take_events(task_id, t, flag, true, &evt);
      return evt;
    }
  }
}

void appl_warning(const char* fmt, int value) {
  if (appl_trace_level.load(std::memory_order_relaxed) > BT_TRACE_LEVEL_ERROR) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING), fmt, value);
  }
}

void gki_set_timer_scheduling() {
  int policy = sched_getscheduler(0);
  if (policy < 0) {
    appl_warning("getscheduler failed: %d", errno);
    return;
  }
  appl_warning("gki_set_timer_scheduling(()::scheduler current policy: %d", policy);
  struct sched_param param;
  std::memset(&param, 0, sizeof param);
  param.sched_priority = kTickPriority;
  int rc = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  if (rc != 0) appl_warning("sched_setscheduler() failed with error: %d", rc);
}

void mark_alive(tGKI_TASK_CB& t, TASKPTR entry, const char* name) {
  t.state.store(TASK_READY);
  t.name = name;
  t.entry = entry;
}

// Marks the id alive for a new thread, reaping the id's ended thread first.
// False when the id is taken.
bool claim_task(uint8_t task_id, TASKPTR entry, const char* name) {
  tGKI_TASK_CB& t = gki_cb.task[task_id];
  pthread_t old;
  {
    GkiLock lock;
    if (t.state.load() == TASK_READY) {
      lock.unlock();
      GKI_TRACE("Error! task %d already exists", task_id);
      return false;
    }
    if (!t.thread_joinable) {
      mark_alive(t, entry, name);
      return true;
    }
    old = t.thread_id;
    if (pthread_equal(old, pthread_self())) return false;
    t.thread_joinable = 0;
  }
  int result = pthread_join(old, nullptr);
  if (result != 0) hvp_log_print(HVP_LOG_ERROR, kTag, "pthread_join() FAILED: result: %d", result);
  GkiLock lock;
  if (t.state.load() == TASK_READY || t.thread_joinable) return false;  // another creator won
  mark_alive(t, entry, name);
  return true;
}

}  // namespace

void GKI_TRACE(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  hvp_log_write(HVP_LOG_INFO, kTag, text);
}

void GKI_init() {
  ensure_locks();
  // Pool memory of an earlier run is ours to return; no thread holds it now.
  gki_buffer_release();
  gki_cb.com = tGKI_COM_CB{};
  for (uint8_t i = 0; i < GKI_MAX_TASKS; i++) {
    tGKI_TASK_CB& t = gki_cb.task[i];
    t.state.store(TASK_DEAD);
    t.mbox_bits.store(0);
    t.name = nullptr;
    t.thread_id = pthread_t{};
    t.thread_joinable = 0;
    t.entry = nullptr;
    t.spin_until.store(0);
    tGKI_FD_WAIT& w = g_fd_wait[i];
    pthread_mutex_lock(&w.mu);
    w.fd = -1;
    w.service = nullptr;
    w.used.store(false);
    pthread_mutex_unlock(&w.mu);
    pthread_mutex_lock(&gki_evt_mutex[i]);
    t.OSWaitEvt = 0;
    t.OSWaitForEvt = 0;
    pthread_mutex_unlock(&gki_evt_mutex[i]);
  }
  gki_buffer_init();
  gki_timers_init();
  // The first reading of the runnable count is taken now, not in the flight
  // of the first command's answer (the controller's reset).
  g_spare_checked_ns.store(0);
  (void)spare_cpu(now_ns());
  gki_cb.OSTicks.store(static_cast<uint32_t>(times(nullptr)));

  pthread_mutex_lock(&g_tick_mutex);
  // The tick rests until the first timer starts, so an idle process sleeps.
  g_tick_flag = 0;
  g_tick_quit = false;
  g_tick_loop_active = false;
  g_tick_kicked = false;
  pthread_mutex_unlock(&g_tick_mutex);
}

uint8_t GKI_create_task(TASKPTR task_entry, uint8_t task_id, const char* taskname, uint16_t* stack,
                        uint16_t stacksize) {
  if (task_id >= GKI_MAX_TASKS) {
    GKI_TRACE("Error! task ID > max task allowed");
    return 1;
  }
  tGKI_TASK_CB& t = gki_cb.task[task_id];
  if (!claim_task(task_id, task_entry, taskname)) return 1;
  pthread_mutex_lock(&gki_evt_mutex[task_id]);
  t.OSWaitEvt = 0;
  t.OSWaitForEvt = 0;
  pthread_mutex_unlock(&gki_evt_mutex[task_id]);

  hvp_log_print(HVP_LOG_INFO, kTag, "GKI creating JOINABLE task %i\n", task_id);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, gki_task_entry, reinterpret_cast<void*>(static_cast<uintptr_t>(task_id)));
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // A task without a thread must not look alive: senders would queue to nobody.
    {
      GkiLock lock;
      t.state.store(TASK_DEAD);
      gki_free_mailboxes(task_id);
    }
    std::printf("pthread_create failed(%d), %s!\n\r", rc, taskname != nullptr ? taskname : "");
    std::fflush(stdout);
    return 1;
  }
  {
    GkiLock lock;
    t.thread_id = thread;
    t.thread_joinable = 1;
  }

  struct sched_param param;
  int policy;
  if (pthread_getschedparam(thread, &policy, &param) == 0) {
    param.sched_priority = 0;  // the only priority of the normal policy
    pthread_setschedparam(thread, SCHED_OTHER, &param);
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "Leaving GKI_create_task %x %d %x %s %x %d\n",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(task_entry)), task_id,
                static_cast<unsigned>(thread), taskname != nullptr ? taskname : "",
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(stack)), stacksize);
  return 0;
}

uint8_t GKI_get_taskid() { return gki_t_task_id; }

uint8_t GKI_send_event(uint8_t task_id, uint16_t event) {
  if (task_id >= GKI_MAX_TASKS) return 1;
  ensure_locks();
  pthread_mutex_lock(&gki_evt_mutex[task_id]);
  gki_cb.task[task_id].OSWaitEvt.fetch_or(event, std::memory_order_release);
  pthread_mutex_unlock(&gki_evt_mutex[task_id]);
  // Signalled after the unlock: a waiter woken while we still held the
  // mutex would go back to sleep on it and need a second wake-up. The
  // waiter tests the word under the mutex, so no signal is lost, and the
  // condition lives as long as the process.
  pthread_cond_signal(&gki_evt_cond[task_id]);
  wake_fd_waiter(task_id);
  return 0;
}

uint8_t GKI_isend_event(uint8_t task_id, uint16_t event) {
  GKI_TRACE("GKI_isend_event %d %x", task_id, event);
  GKI_TRACE("GKI_isend_event %d %x done", task_id, event);
  return GKI_send_event(task_id, event);
}

tGKI_EVENT_MASK GKI_wait(uint16_t flag, uint32_t timeout) {
  uint8_t rtask = gki_t_task_id;
  if (rtask >= GKI_MAX_TASKS) {
    // No event word: nothing can arrive. A timed wait still passes its time
    // so a polling caller does not spin; an endless one returns at once.
    GKI_TRACE("GKI_wait: caller is no kernel task");
    if (timeout != 0) sleep_ms(timeout);
    return 0;
  }
  tGKI_TASK_CB& t = gki_cb.task[rtask];
  const int64_t deadline_ns = timeout != 0 ? now_ns() + static_cast<int64_t>(timeout) * 1'000'000 : 0;
  if (g_fd_wait[rtask].used.load()) {
    hvp_log_kick();
    return wait_with_fd(rtask, t, flag, deadline_ns);
  }
  struct timespec deadline;
  if (timeout != 0) {
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += timeout / 1000;
    deadline.tv_nsec += static_cast<long>(timeout % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= 1000000000L;
    }
  }

  // A spin first while the answer the task expects is on its way: it takes
  // it without the sleep and wake-up of the futex.
  hvp_log_kick();  // lines this task queued while busy go out now
  if (spin_for_event(rtask, t, flag)) {
    // Taken without the event mutex: the poster may still hold it, and
    // waiting for it would sleep after all. Posters only OR bits in, so
    // clearing ours atomically loses none of theirs.
    t.OSWaitEvt.fetch_or(t.mbox_bits.load());
    const uint16_t evt = t.OSWaitEvt.fetch_and(static_cast<uint16_t>(~flag)) & flag;
    if (evt != 0) {
      gki_diag.spin_hits[rtask].fetch_add(1, std::memory_order_relaxed);
      return evt;
    }
  }
  pthread_mutex_lock(&gki_evt_mutex[rtask]);
  t.OSWaitForEvt = flag;
  for (;;) {
    // A buffer left in a mailbox keeps its bit set, so it is never stranded.
    t.OSWaitEvt.fetch_or(t.mbox_bits.load());
    if (t.state.load() != TASK_READY) {
      t.OSWaitEvt = 0;
      t.OSWaitForEvt = 0;
      pthread_mutex_unlock(&gki_evt_mutex[rtask]);
      return GKI_SHUTDOWN_EVT;
    }
    if ((t.OSWaitEvt & flag) != 0) break;
    if (g_fd_wait[rtask].used.load()) {
      // A descriptor was attached (its signal may have come before this
      // sleep, while the task spun): its poll serves the rest of the wait.
      t.OSWaitForEvt = 0;
      pthread_mutex_unlock(&gki_evt_mutex[rtask]);
      return wait_with_fd(rtask, t, flag, deadline_ns);
    }
    gki_diag.wait_sleeps[rtask].fetch_add(1, std::memory_order_relaxed);
    if (timeout != 0) {
      if (pthread_cond_timedwait(&gki_evt_cond[rtask], &gki_evt_mutex[rtask], &deadline) == ETIMEDOUT) {
        t.OSWaitEvt.fetch_or(t.mbox_bits.load());
        break;
      }
    } else {
      pthread_cond_wait(&gki_evt_cond[rtask], &gki_evt_mutex[rtask]);
    }
  }
  uint16_t evt = t.OSWaitEvt.load() & flag;
  t.OSWaitEvt.fetch_and(static_cast<uint16_t>(~flag));
  t.OSWaitForEvt = 0;
  pthread_mutex_unlock(&gki_evt_mutex[rtask]);
  return evt;
}

void GKI_expect_event(uint8_t task_id, uint32_t usec) {
  if (task_id >= GKI_MAX_TASKS) return;
  const uint32_t cap = g_expect_cap_us.load(std::memory_order_relaxed);
  if (usec > cap) usec = cap;
  gki_cb.task[task_id].spin_until.store(usec != 0 ? now_ns() + static_cast<int64_t>(usec) * 1000 : 0,
                                        std::memory_order_relaxed);
}

void gki_set_runnable_count_path(const char* path) {
  g_loadavg_path.store(path != nullptr ? path : "/proc/loadavg");
  g_spare_checked_ns.store(0);
}

void gki_set_expect_cap_us(uint32_t usec) { g_expect_cap_us.store(usec != 0 ? usec : GKI_EXPECT_MAX_US); }

bool GKI_attach_fd(uint8_t task_id, int fd, tGKI_FD_SERVICE service) {
  if (task_id >= GKI_MAX_TASKS || fd < 0 || service == nullptr) return false;
  ensure_locks();
  tGKI_FD_WAIT& w = g_fd_wait[task_id];
  pthread_mutex_lock(&w.mu);
  bool ok = w.fd < 0 && gki_cb.task[task_id].state.load() == TASK_READY;
  if (ok && w.efd.load() < 0) {
    const int e = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (e < 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "GKI_attach_fd: eventfd failed: %s", std::strerror(errno));
      ok = false;
    } else {
      w.efd.store(e);
    }
  }
  if (ok) {
    w.fd = fd;
    w.service = service;
    w.again.store(false);
    w.resume_ns.store(0);
    w.used.store(true);
  }
  pthread_mutex_unlock(&w.mu);
  if (!ok) return false;
  // A task asleep must watch the new descriptor: in its poll, or still in
  // the condition wait of its first sleep.
  write_wakeup(w.efd.load());
  pthread_mutex_lock(&gki_evt_mutex[task_id]);
  pthread_cond_signal(&gki_evt_cond[task_id]);
  pthread_mutex_unlock(&gki_evt_mutex[task_id]);
  return true;
}

void GKI_detach_fd(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  tGKI_FD_WAIT& w = g_fd_wait[task_id];
  pthread_mutex_lock(&w.mu);
  w.fd = -1;
  w.service = nullptr;
  if (gki_t_task_id != task_id) {
    while (w.busy) {
      write_wakeup(w.efd.load());  // out of its poll
      pthread_cond_wait(&w.cv, &w.mu);
    }
  }
  pthread_mutex_unlock(&w.mu);
}

void GKI_fd_again(uint8_t task_id) {
  if (task_id < GKI_MAX_TASKS) g_fd_wait[task_id].again.store(true);
}

void GKI_delay(uint32_t timeout) { sleep_ms(timeout); }

bool gki_lock_is_free() {
  if (pthread_mutex_trylock(&g_gki_mutex) != 0) return false;
  pthread_mutex_unlock(&g_gki_mutex);
  return true;
}

void GKI_disable() { pthread_mutex_lock(&g_gki_mutex); }
void GKI_enable() { pthread_mutex_unlock(&g_gki_mutex); }

void GKI_sched_lock() { GKI_TRACE("GKI_sched_lock"); }
void GKI_sched_unlock() { GKI_TRACE("GKI_sched_unlock"); }

void GKI_exception(uint16_t code, const char* msg) {
  static constexpr char kStars[] = "********************************************************************";
  static_assert(sizeof kStars == 69);
  if (msg == nullptr) msg = "";
  gki_diag.last_exception.store(code);
  gki_diag.exception_count.fetch_add(1);
  GKI_TRACE("GKI_exception(): Task State Table\n");
  for (uint8_t i = 0; i < GKI_MAX_TASKS; i++) {
    GKI_TRACE("TASK ID [%d] task name [%s] state [%d]\n", i, task_name(i), gki_cb.task[i].state.load());
  }
  GKI_TRACE("GKI_exception %d %s", code, msg);
  GKI_TRACE("\n%s\n", kStars);
  GKI_TRACE("* GKI_exception(): %d %s\n", code, msg);
  GKI_TRACE("%s\n", kStars);
  GKI_TRACE("GKI_exception %d %s done", code, msg);
}

namespace {

const char* task_name(uint8_t task_id) {
  const char* name;
  GkiLock lock;
  if (task_id < GKI_MAX_TASKS) {
    name = gki_cb.task[task_id].name;
  } else if (task_id == GKI_CALLING_TASK) {
    uint8_t self = gki_t_task_id;
    name = self < GKI_MAX_TASKS ? gki_cb.task[self].name : "BAD";
  } else {
    name = "BAD";
  }
  return name != nullptr ? name : "";
}

}  // namespace

const char* GKI_map_taskname(uint8_t task_id) {
  GKI_TRACE("GKI_map_taskname %d", task_id);
  const char* name = task_name(task_id);
  GKI_TRACE("GKI_map_taskname %d %s done", task_id, name);
  return name;
}

void GKI_exit_task(uint8_t task_id) {
  if (task_id >= GKI_MAX_TASKS) return;
  {
    GkiLock lock;
    gki_cb.task[task_id].state.store(TASK_DEAD);
    gki_stop_task_timers(task_id);
    gki_free_mailboxes(task_id);
  }
  // A task blocked in GKI_wait notices at once that it has ended.
  pthread_mutex_lock(&gki_evt_mutex[task_id]);
  pthread_cond_signal(&gki_evt_cond[task_id]);
  pthread_mutex_unlock(&gki_evt_mutex[task_id]);
  wake_fd_waiter(task_id);
  GKI_TRACE("GKI_exit_task %d done", task_id);
}

void GKI_stop() {
  for (uint8_t i = 0; i < GKI_MAX_TASKS; i++) {
    if (gki_cb.task[i].state.load() == TASK_READY) GKI_exit_task(i);
  }
}

uint8_t GKI_suspend_task(uint8_t task_id) {
  GKI_TRACE("GKI_suspend_task %d - NOT implemented", task_id);
  GKI_TRACE("GKI_suspend_task %d done", task_id);
  return 0;
}

uint8_t GKI_resume_task(uint8_t task_id) {
  GKI_TRACE("GKI_resume_task %d - NOT implemented", task_id);
  GKI_TRACE("GKI_resume_task %d done", task_id);
  return 0;
}

void gki_system_tick_start_stop_cback(BOOLEAN start) {
  // Called under the global lock, which also guards wake_lock_held.
  if (start) {
    // The tick counts from now: a restart before the tick thread saw it
    // rest must not count the rest as ticks.
    g_tick_base_ns = now_ns();
    acquire_wake_lock(PARTIAL_WAKE_LOCK, kWakeLockName);
    gki_cb.com.wake_lock_held = 1;
    pthread_mutex_lock(&g_tick_mutex);
    g_tick_flag = 1;
    pthread_cond_signal(&g_tick_cond);
    pthread_mutex_unlock(&g_tick_mutex);
  } else {
    pthread_mutex_lock(&g_tick_mutex);
    g_tick_flag = 0;
    pthread_mutex_unlock(&g_tick_mutex);
    release_wake_lock(kWakeLockName);
    gki_cb.com.wake_lock_held = 0;
  }
}

void gki_tick_kick() {
  pthread_mutex_lock(&g_tick_mutex);
  g_tick_kicked = true;
  pthread_cond_signal(&g_tick_cond);
  pthread_mutex_unlock(&g_tick_mutex);
}

void GKI_run(void* /*p_task_id*/) {
  pthread_mutex_lock(&g_tick_mutex);
  if (g_tick_quit || g_tick_loop_active) {
    pthread_mutex_unlock(&g_tick_mutex);
    return;
  }
  g_tick_loop_active = true;
  pthread_mutex_unlock(&g_tick_mutex);

  gki_set_timer_scheduling();
  GKI_timer_queue_register_callback(gki_system_tick_start_stop_cback);
  {
    GkiLock lock;
    gki_cb.com.p_tick_elapsed = tick_elapsed_locked;
  }
  hvp_log_print(HVP_LOG_DEBUG, kTag, "GKI_run(): Start/Stop GKI_timer_update_registered!");
  GKI_TRACE("GKI_run ");

  // A timer started before the callback existed still needs the tick.
  {
    GkiLock lock;
    if (!gki_cb.com.system_tick_running && gki_any_timer_running()) {
      gki_cb.com.system_tick_running = 1;
      gki_cb.com.OSTicksTilStop = 0;
      gki_system_tick_start_stop_cback(TRUE);
    }
  }

  // The tick sleeps until the next timer (or the end of the stop grace) is
  // due, not tick by tick: a long timer then costs one wake-up, not one per
  // tick. Starting a sooner timer kicks it awake.
  for (;;) {
    pthread_mutex_lock(&g_tick_mutex);
    while (g_tick_flag != 1 && !g_tick_quit) pthread_cond_wait(&g_tick_cond, &g_tick_mutex);
    bool quit = g_tick_quit;
    g_tick_kicked = false;
    pthread_mutex_unlock(&g_tick_mutex);
    if (quit) break;

    int64_t wake_ns;
    {
      GkiLock lock;
      int32_t due = gki_cb.com.OSTicksTilExp;
      const uint32_t stop = gki_cb.com.OSTicksTilStop;
      if (stop != 0 && (due <= 0 || stop < static_cast<uint32_t>(due))) due = static_cast<int32_t>(stop);
      if (due < 1) due = 1;
      wake_ns = g_tick_base_ns + static_cast<int64_t>(due) * GKI_TICK_MS * 1'000'000;
    }
    gki_diag.tick_rounds.fetch_add(1, std::memory_order_relaxed);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(wake_ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(wake_ns % 1'000'000'000);
    pthread_mutex_lock(&g_tick_mutex);
    while (!g_tick_kicked && !g_tick_quit && g_tick_flag == 1) {
      if (pthread_cond_clockwait(&g_tick_cond, &g_tick_mutex, CLOCK_MONOTONIC, &ts) == ETIMEDOUT) break;
    }
    pthread_mutex_unlock(&g_tick_mutex);
    {
      // Counted and applied in one hold: a timer started in between would be
      // charged ticks that passed before it, and fire early.
      GkiLock lock;
      const int32_t n = tick_elapsed_locked();
      if (n > 0) GKI_timer_update(n);
    }
  }

  pthread_mutex_lock(&g_tick_mutex);
  g_tick_loop_active = false;
  pthread_cond_broadcast(&g_tick_cond);
  pthread_mutex_unlock(&g_tick_mutex);
}

void GKI_shutdown() {
  // The tick goes first: after this no timer posts and no callback runs.
  {
    GkiLock lock;
    gki_cb.com.p_tick_cb = nullptr;
    gki_cb.com.p_tick_elapsed = nullptr;
  }
  pthread_mutex_lock(&g_tick_mutex);
  g_tick_quit = true;
  pthread_cond_broadcast(&g_tick_cond);
  while (g_tick_loop_active) pthread_cond_wait(&g_tick_cond, &g_tick_mutex);
  pthread_mutex_unlock(&g_tick_mutex);

  for (int i = GKI_MAX_TASKS - 1; i >= 0; i--) {
    uint8_t id = static_cast<uint8_t>(i);
    tGKI_TASK_CB& t = gki_cb.task[id];
    bool alive;
    bool joinable;
    pthread_t thread;
    {
      // Dead under the lock that GKI_send_msg tests it under: nothing is
      // queued to the task from here on.
      GkiLock lock;
      alive = t.state.load() == TASK_READY;
      joinable = t.thread_joinable != 0;
      thread = t.thread_id;
      if (alive) t.state.store(TASK_DEAD);
    }
    if (!alive && !joinable) continue;
    if (alive) {
      pthread_mutex_lock(&gki_evt_mutex[id]);
      t.OSWaitEvt.fetch_and(static_cast<uint16_t>(~TASK_MBOX_ALL_EVT_MASK));
      pthread_mutex_unlock(&gki_evt_mutex[id]);
      GKI_send_event(id, GKI_SHUTDOWN_EVT);
    }
    if (joinable && id != gki_t_task_id) {
      int result = pthread_join(thread, nullptr);
      if (result != 0) hvp_log_print(HVP_LOG_ERROR, kTag, "pthread_join() FAILED: result: %d", result);
      GkiLock lock;
      t.thread_joinable = 0;
    }
    if (alive) GKI_exit_task(id);
    // What the task left in its mailboxes would never be read.
    gki_free_mailboxes(id);
  }

  // The global mutex and the event mutexes live on: a thread that is no task
  // may still reach them, and GKI_init may follow.
  GkiLock lock;
  if (gki_cb.com.wake_lock_held) {
    GKI_TRACE("GKI_shutdown :  release_wake_lock(%s)", kWakeLockName);
    release_wake_lock(kWakeLockName);
    gki_cb.com.wake_lock_held = 0;
  }
  gki_cb.com.system_tick_running = 0;
}

void* GKI_os_malloc(uint32_t size) { return std::malloc(size); }

void GKI_os_free(void* p_mem) {
  if (p_mem != nullptr) std::free(p_mem);
}
