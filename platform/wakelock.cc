#include "platform/wakelock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/root.h"

namespace {

// Appends one name per line, so a test can read the history of locks.
int write_name(const char* file, const char* id) {
  if (id == nullptr) return -1;
  // Non-blocking and no link: a FIFO planted here must not hold the tick.
  int fd = open(hvp::root_path(file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW,
                0644);
  if (fd < 0) return -1;
  std::string line = std::string(id) + "\n";
  ssize_t n = write(fd, line.data(), line.size());
  close(fd);
  return n == static_cast<ssize_t>(line.size()) ? 0 : -1;
}

}  // namespace

int acquire_wake_lock(int lock, const char* id) {
  if (lock != PARTIAL_WAKE_LOCK) return -1;
  return write_name("/sys/power/wake_lock", id);
}

int release_wake_lock(const char* id) { return write_name("/sys/power/wake_unlock", id); }
