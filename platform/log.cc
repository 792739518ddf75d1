#include "platform/log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_log_mutex;
int g_log_fd = -1;  // -1: not opened yet

int log_fd_locked() {
  if (g_log_fd >= 0) return g_log_fd;
  const char* path = std::getenv("HVPD_LOG_FILE");
  if (path != nullptr && *path != '\0') {
    g_log_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (g_log_fd < 0) g_log_fd = STDERR_FILENO;
  return g_log_fd;
}

}  // namespace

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

void hvp_log_write(int prio, const char* tag, const char* text) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tm;
  localtime_r(&tv.tv_sec, &tm);
  char line[1400];
  int n = std::snprintf(line, sizeof line, "%02d-%02d %02d:%02d:%02d.%03d %5d %5d %c %s: %s", tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000),
                        static_cast<int>(getpid()), static_cast<int>(syscall(SYS_gettid)),
                        hvp_log_priority_char(prio), tag != nullptr ? tag : "", text != nullptr ? text : "");
  if (n < 0) return;
  // Control characters inside the text would forge lines or drive a terminal:
  // escape all but a trailing newline.
  char safe[sizeof line];
  size_t raw = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  if (raw > 0 && line[raw - 1] == '\n') --raw;
  bool clean = true;
  for (size_t i = 0; i < raw && clean; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    clean = !((c < 0x20 && c != '\t') || c == 0x7F);
  }
  if (!clean) {
    const size_t m = hvp_log_escape(line, raw, safe, sizeof safe - 1);
    std::memcpy(line, safe, m);
    n = static_cast<int>(m);
  }
  size_t len = static_cast<size_t>(n) < sizeof line - 1 ? static_cast<size_t>(n) : sizeof line - 2;
  // One line per record: a text that already ends in a newline gets no second one.
  if (len == 0 || line[len - 1] != '\n') line[len++] = '\n';
  std::lock_guard<std::mutex> lock(g_log_mutex);
  int fd = log_fd_locked();
  ssize_t off = 0;
  while (off < static_cast<ssize_t>(len)) {
    ssize_t w = write(fd, line + off, len - static_cast<size_t>(off));
    if (w <= 0) break;
    off += w;
  }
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
  std::lock_guard<std::mutex> lock(g_log_mutex);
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
