#include "platform/log.h"
#include "platform/thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_log_mutex;
int g_log_fd = -1;  // -1: not opened yet

// Buffered mode: lines are appended here in call order under g_log_mutex
// and written by one writer thread, so a caller pays no write(2). The
// writer takes the whole batch and writes it with g_writing set; anyone who
// writes directly (an error line, a flush, a full buffer) first waits until
// the batch is out, so the file keeps the call order.
constexpr size_t kPendingCap = 256 * 1024;
// Once woken the writer lets a burst gather this long: one write and one
// wake-up for many lines. Idle, it sleeps without a timeout.
constexpr auto kGather = std::chrono::milliseconds(1);
struct Pending {
  char data[kPendingCap];
  size_t len;
};
Pending* g_pending = nullptr;   // allocated once buffered mode is on; never freed
Pending* g_batch = nullptr;     // the writer's side
bool g_buffered = false;
bool g_writer_started = false;
bool g_writer_asleep = false;   // the writer waits for a signal (nothing was pending)
bool g_writing = false;         // a batch is being written outside the lock
bool g_writer_held = false;     // tests: the writer takes nothing
pid_t g_writer_pid = 0;         // the process that owns the writer (not a forked child)
// Never destroyed: the writer still waits on them while the process exits.
struct LogSignals {
  std::condition_variable work;  // something was queued for the writer
  std::condition_variable done;  // a batch is out
};
LogSignals& log_cv() {
  static LogSignals* s = new LogSignals;
  return *s;
}
std::atomic<bool> g_dying{false};  // a fatal signal is flushing
// A thread that defers wake-ups queues without waking the writer and wakes
// it when it goes idle (hvp_log_kick): the wake-up is off its busy path.
thread_local bool t_defer_wake = false;
std::atomic<bool> g_wake_owed{false};

// Process and thread ids for the line prefix, asked for once (per fork).
std::atomic<pid_t> g_pid{0};
std::atomic<uint32_t> g_fork_gen{0};
pid_t self_pid() {
  pid_t p = g_pid.load(std::memory_order_relaxed);
  if (p == 0) {
    p = getpid();
    g_pid.store(p, std::memory_order_relaxed);
  }
  return p;
}
pid_t self_tid() {
  thread_local pid_t tid = 0;
  thread_local uint32_t gen = 0;
  const uint32_t now = g_fork_gen.load(std::memory_order_relaxed);
  if (tid == 0 || gen != now) {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    gen = now;
  }
  return tid;
}

int log_fd_locked() {
  if (g_log_fd >= 0) return g_log_fd;
  const char* path = std::getenv("HVPD_LOG_FILE");
  if (path != nullptr && *path != '\0') {
    // Non-blocking: a FIFO without a reader, or whose reader stalls, must not
    // hold the daemon; what it cannot take now is dropped.
    g_log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0600);
  }
  if (g_log_fd < 0) g_log_fd = STDERR_FILENO;
  return g_log_fd;
}

void write_all(int fd, const char* p, size_t len) {
  size_t off = 0;
  while (off < len) {
    ssize_t w = write(fd, p + off, len - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

// Writes what is pending now, in order. Call with the lock held.
void drain_locked(std::unique_lock<std::mutex>& lock) {
  log_cv().done.wait(lock, [] { return !g_writing; });
  if (g_pending != nullptr && g_pending->len > 0) {
    write_all(log_fd_locked(), g_pending->data, g_pending->len);
    g_pending->len = 0;
  }
}

void* writer_main(void*) {
  std::unique_lock<std::mutex> lock(g_log_mutex);
  for (;;) {
    if (g_pending->len == 0 || g_writer_held) {
      g_writer_asleep = true;
      log_cv().work.wait(lock, [] { return g_pending->len > 0 && !g_writer_held; });
      g_writer_asleep = false;
      log_cv().work.wait_for(lock, kGather, [] { return g_pending->len >= kPendingCap / 2; });
      if (g_pending->len == 0 || g_writer_held) continue;  // a flush wrote it meanwhile
    }
    std::swap(g_pending, g_batch);
    g_writing = true;
    const int fd = log_fd_locked();
    lock.unlock();
    write_all(fd, g_batch->data, g_batch->len);
    g_batch->len = 0;
    lock.lock();
    g_writing = false;
    log_cv().done.notify_all();
  }
  return nullptr;
}

// Starts the writer on first use, with every signal blocked: signals belong
// to the threads that wait for them. False when no thread can be had.
bool writer_ready_locked() {
  if (g_writer_started) return g_writer_pid == self_pid();
  g_writer_started = true;
  g_writer_pid = self_pid();
  const bool ok = hvp_thread_start_detached(writer_main, nullptr);
  if (!ok) g_writer_pid = 0;
  return ok;
}

// A fatal signal: what is pending goes out before the default action runs.
// No lock (the thread that holds it may be the one that faulted): a batch
// the writer has in flight is written again, so its lines may appear twice,
// but nothing that was queued is lost.
struct sigaction g_old_actions[NSIG];
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

void fatal_flush(int sig, siginfo_t* info, void*) {
  if (!g_dying.exchange(true) && g_pending != nullptr && g_log_fd >= 0) {
    if (g_writing && g_batch != nullptr) write_all(g_log_fd, g_batch->data, g_batch->len);
    write_all(g_log_fd, g_pending->data, g_pending->len);
  }
  sigaction(sig, &g_old_actions[sig], nullptr);
  // A fault repeats when the handler returns; a sent signal (abort's
  // included) is sent again, to the handler that was there before.
  if (info == nullptr || info->si_code <= 0) raise(sig);
}

void flush_at_exit() { hvp_log_flush(); }

// After a fork the child drops what is pending (the parent writes it) and,
// without a writer of its own, writes for itself.
void prepare_fork() { g_log_mutex.lock(); }
void parent_after_fork() { g_log_mutex.unlock(); }
void child_after_fork() {
  if (g_pending != nullptr) g_pending->len = 0;
  g_writing = false;
  g_pid.store(0, std::memory_order_relaxed);
  g_fork_gen.fetch_add(1, std::memory_order_relaxed);
  g_log_mutex.unlock();
}
const int g_atfork_registered = pthread_atfork(prepare_fork, parent_after_fork, child_after_fork);

}  // namespace

void hvp_log_set_buffered(bool on) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(flush_at_exit); });
  (void)g_atfork_registered;
  std::unique_lock<std::mutex> lock(g_log_mutex);
  if (on && g_pending == nullptr) {
    g_pending = new Pending;
    g_batch = new Pending;
    g_pending->len = 0;
    g_batch->len = 0;
    struct sigaction sa {};
    sa.sa_sigaction = fatal_flush;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    for (int sig : kFatalSignals) sigaction(sig, &sa, &g_old_actions[sig]);
  }
  if (!on) drain_locked(lock);
  g_buffered = on;
}

void hvp_log_defer_wake(bool on) { t_defer_wake = on; }

void hvp_log_kick() {
  if (!g_wake_owed.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_wake_owed.store(false, std::memory_order_relaxed);
  if (g_writer_asleep && g_pending != nullptr && g_pending->len > 0) log_cv().work.notify_one();
}

void hvp_log_hold_writer(bool hold) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_writer_held = hold;
  if (!hold) log_cv().work.notify_one();
}

void hvp_log_flush() {
  std::unique_lock<std::mutex> lock(g_log_mutex);
  drain_locked(lock);
}

char hvp_log_priority_char(int prio) {
  switch (prio) {
    case HVP_LOG_VERBOSE: return 'V';
    case HVP_LOG_DEBUG: return 'D';
    case HVP_LOG_INFO: return 'I';
    case HVP_LOG_WARN: return 'W';
    case HVP_LOG_ERROR: return 'E';
    case HVP_LOG_FATAL: return 'F';
    default: return 'E';
  }
}

namespace {

bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// True when p[0, n) holds a control character other than tab, or DEL. Eight
// bytes a step: decoded traces are long padded lines, and a byte at a time
// was a good part of writing them.
bool has_control(const char* p, size_t n) {
  constexpr uint64_t k01 = 0x0101010101010101ull;
  constexpr uint64_t k80 = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    const uint64_t below = (x - 0x20 * k01) & ~x & k80;  // some byte under 0x20
    const uint64_t y = x ^ (0x7F * k01);
    const uint64_t del = (y - k01) & ~y & k80;  // some byte 0x7F
    if ((below | del) == 0) continue;
    for (size_t j = i; j < i + 8; ++j) {
      if (is_control(static_cast<unsigned char>(p[j]))) return true;
    }
  }
  for (; i < n; ++i) {
    if (is_control(static_cast<unsigned char>(p[i]))) return true;
  }
  return false;
}

}  // namespace

void hvp_log_write(int prio, const char* tag, const char* text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  const int pid = static_cast<int>(self_pid());
  const int tid = static_cast<int>(self_tid());
  // Traces write many lines a millisecond: the prefix of an untagged line is
  // formatted once per millisecond, priority and thread, not per line.
  thread_local struct {
    time_t sec = -1;
    int ms = -1, prio = -1, pid = -1, tid = -1;
    char text[96];
    int len = 0;
  } cached;
  char own[1400];
  const char* prefix;
  int plen;
  if (tag == nullptr && cached.sec == tv.tv_sec && cached.ms == ms && cached.prio == prio && cached.pid == pid &&
      cached.tid == tid) {
    prefix = cached.text;
    plen = cached.len;
  } else {
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    plen = std::snprintf(own, sizeof own, "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c %s: ", tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec, ms, pid, tid, hvp_log_priority_char(prio),
                         tag != nullptr ? tag : "");
    if (plen < 0) return;
    if (static_cast<size_t>(plen) >= sizeof own) plen = static_cast<int>(sizeof own - 1);
    prefix = own;
    if (tag == nullptr && static_cast<size_t>(plen) < sizeof cached.text) {
      std::memcpy(cached.text, own, static_cast<size_t>(plen));
      cached.len = plen;
      cached.sec = tv.tv_sec;
      cached.ms = ms;
      cached.prio = prio;
      cached.pid = pid;
      cached.tid = tid;
    }
  }
  // As one snprintf of prefix and text would: cut to the buffer, n the
  // length it would have had.
  char line[1400];
  const char* body = text != nullptr ? text : "";
  const size_t blen = std::strlen(body);
  const size_t pcopy = std::min(static_cast<size_t>(plen), sizeof line - 1);
  std::memcpy(line, prefix, pcopy);
  const size_t bcopy = std::min(blen, sizeof line - 1 - pcopy);
  std::memcpy(line + pcopy, body, bcopy);
  line[pcopy + bcopy] = '\0';
  int n = static_cast<int>(static_cast<size_t>(plen) + blen);
  // Control characters inside the text would forge lines or drive a terminal:
  // escape all but a trailing newline.
  char safe[sizeof line];
  size_t raw = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  if (raw > 0 && line[raw - 1] == '\n') --raw;
  const bool clean = !has_control(line, raw);
  if (!clean) {
    const size_t m = hvp_log_escape(line, raw, safe, sizeof safe - 1);
    std::memcpy(line, safe, m);
    n = static_cast<int>(m);
  }
  size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  // One line per record: a text that already ends in a newline gets no second one.
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  std::unique_lock<std::mutex> lock(g_log_mutex);
  // Fatal lines go out before the call returns. A child after a fork has
  // no writer and writes for itself; a full buffer is written by the caller.
  if (g_buffered && prio < HVP_LOG_FATAL && g_pending->len + len <= kPendingCap && writer_ready_locked()) {
    log_fd_locked();  // opened now: a fatal signal must not have to open it
    std::memcpy(g_pending->data + g_pending->len, line, len);
    const bool half = g_pending->len < kPendingCap / 2 && g_pending->len + len >= kPendingCap / 2;
    g_pending->len += len;
    if (half || (g_writer_asleep && !t_defer_wake)) {
      log_cv().work.notify_one();
    } else if (g_writer_asleep) {
      g_wake_owed.store(true, std::memory_order_relaxed);
    }
    return;
  }
  drain_locked(lock);
  write_all(log_fd_locked(), line, len);
}

void hvp_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  char text[1200];
  std::vsnprintf(text, sizeof text, fmt, ap);
  hvp_log_write(prio, tag, text);
}

void hvp_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
}

void hvp_log_reopen() {
  std::unique_lock<std::mutex> lock(g_log_mutex);
  drain_locked(lock);
  if (g_log_fd >= 0 && g_log_fd != STDERR_FILENO) close(g_log_fd);
  g_log_fd = -1;
}

size_t hvp_log_escape(const char* in, size_t len, char* out, size_t out_size) {
  if (out == nullptr || out_size == 0) return 0;
  size_t o = 0;
  auto put = [&](const char* s, size_t k) {
    if (o + k >= out_size) return false;
    std::memcpy(out + o, s, k);
    o += k;
    return true;
  };
  for (size_t i = 0; in != nullptr && i < len; ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    char esc[5];
    bool ok;
    if (c == '\n') ok = put("\\n", 2);
    else if (c == '\r') ok = put("\\r", 2);
    else if (c == '\t') ok = put("\\t", 2);
    else if (c == '\\') ok = put("\\\\", 2);
    else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      ok = put(esc, 4);
    } else {
      ok = put(reinterpret_cast<const char*>(&c), 1);
    }
    if (!ok) break;
  }
  out[o] = '\0';
  return o;
}

namespace {
int64_t monotonic_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

bool hvp_log_limit_pass(hvp_log_limit* lim, uint32_t* repeated) {
  const int64_t now = monotonic_ms();
  std::lock_guard<std::mutex> lock(lim->mu);
  if (lim->started && now - lim->last_ms < 1000) {
    if (lim->suppressed < UINT32_MAX) ++lim->suppressed;
    return false;
  }
  lim->started = true;
  lim->last_ms = now;
  if (repeated != nullptr) *repeated = lim->suppressed;
  lim->suppressed = 0;
  return true;
}

void hvp_log_limited(hvp_log_limit* lim, int prio, const char* tag, const char* fmt, ...) {
  uint32_t repeated = 0;
  if (!hvp_log_limit_pass(lim, &repeated)) return;
  char text[1200];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (repeated == 0) {
    hvp_log_write(prio, tag, text);
    return;
  }
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
  hvp_log_print(prio, tag, "%s (repeated %u times)", text, repeated);
}
