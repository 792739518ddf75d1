#include "platform/log.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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
