/*
 * Opens a port device and, where no driver answers but a FIFO at the path plus ".ctl" exists,
 * stands in for the driver. One thread per such port turns FIFO lines into queued messages and
 * signals the process, which can then fetch them through hvp_btport_ioctl; answers and line
 * settings go to a ".log" file. A single mutex guards the node table and the queues.
 * hvp_btport_forget ends the thread but leaves the port's own descriptor open.
 */
#include "platform/btport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Node {
  bool used = false;
  int fd = -1;
  int ctl = -1;       // the FIFO of driver messages
  int ctl_keep = -1;  // a writer of our own, so the FIFO never reads as ended
  // A byte written to this pipe tells serve to return.
  int wake[2] = {-1, -1};
  std::string log;
  std::deque<tBTPORT_MSG> q;
  std::thread t;
};
constexpr size_t kNodes = 2;
constexpr size_t kMaxQueued = 64;  // driver messages kept for the daemon
std::array<Node, kNodes> nodes;
std::mutex mu;

Node* node_of(int fd) {
  for (Node& n : nodes)
    if (n.used && n.fd == fd) return &n;
  return nullptr;
}

void append(const std::string& path, const char* text) {
  if (path.empty()) return;
  // Without O_CREAT, text is logged only if the file already exists.
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const ssize_t w = write(fd, text, std::strlen(text));
    (void)w;
  }
  close(fd);
}

// Reads the FIFO's lines, queues each message and raises the notification.
void serve(Node* n) {
  std::string line;
  for (;;) {
    pollfd p[2] = {{n->ctl, POLLIN, 0}, {n->wake[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // Tested before the FIFO, so a stop request wins over pending input.
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    char buf[256];
    const ssize_t r = read(n->ctl, buf, sizeof buf);
    if (r <= 0) continue;
    for (ssize_t i = 0; i < r; ++i) {
      if (buf[i] != '\n') {
        // Characters past the 64th are dropped, so input without newlines cannot grow the string.
        if (line.size() < 64) line.push_back(buf[i]);
        continue;
      }
      unsigned type = 0, value = 0;
      // "3 1f" gives type 3 and value 31; "3" alone keeps value 0, and a line with no leading
      // number is skipped.
      const int got = std::sscanf(line.c_str(), "%u %x", &type, &value);
      line.clear();
      if (got < 1) continue;
      int fd;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (n->q.size() >= kMaxQueued) continue;
        n->q.push_back({type, static_cast<uint16_t>(value)});
        fd = n->fd;
      }
      sigval v{};
      v.sival_int = fd;
      // Sent with mu released; the signal's value carries the descriptor, so the receiver knows
      // which port has a message.
      sigqueue(getpid(), SIGUSR1, v);
    }
  }
}

}  // namespace

int hvp_btport_open(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  tBTPORT_MSG probe{};
  // ENOTTY or EINVAL means the device does not know the request; any other outcome counts as a
  // driver.
  if (ioctl(fd, BTPORT_IOCTL_GET_MSG, &probe) == 0 || (errno != ENOTTY && errno != EINVAL)) return fd;  // the driver
  const std::string ctl = std::string(path) + ".ctl";
  struct stat st {};
  if (lstat(ctl.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return fd;  // nothing to take messages from
  std::lock_guard<std::mutex> lock(mu);
  for (Node& n : nodes) {
    if (n.used) continue;
    n = Node{};
    // The reading end must come first: a non-blocking open for writing fails while a FIFO has no
    // reader.
    n.ctl = open(ctl.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    n.ctl_keep = open(ctl.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (n.ctl < 0 || pipe2(n.wake, O_CLOEXEC) != 0) {
      if (n.ctl >= 0) close(n.ctl);
      if (n.ctl_keep >= 0) close(n.ctl_keep);
      n = Node{};
      return fd;
    }
    n.used = true;
    n.fd = fd;
    n.log = std::string(path) + ".log";
    // The thread keeps this pointer, so the slot must stay in place and unused by others until the
    // join.
    n.t = std::thread(serve, &n);
    return fd;
  }
  return fd;
}

int hvp_btport_ioctl(int fd, unsigned long req, void* arg) {
  std::unique_lock<std::mutex> lock(mu);
  Node* n = node_of(fd);
  if (n == nullptr) {
    // A real ioctl may block, so it runs without holding up the other ports.
    lock.unlock();
    return ioctl(fd, req, arg);
  }
  char text[64];
  switch (req) {
    case BTPORT_IOCTL_GET_MSG:
      if (n->q.empty()) {
        errno = EAGAIN;
        return -1;
      }
      *static_cast<tBTPORT_MSG*>(arg) = n->q.front();
      n->q.pop_front();
      return 0;
    case BTPORT_IOCTL_ANSWER: {
      const auto* a = static_cast<const tBTPORT_ANSWER*>(arg);
      std::snprintf(text, sizeof text, "answer %u %x\n", a->result, a->value);
      break;
    }
    case BTPORT_IOCTL_SET_LINES: {
      const auto* l = static_cast<const tBTPORT_LINES*>(arg);
      std::snprintf(text, sizeof text, "lines %x %x\n", l->mask, l->values);
      break;
    }
    default:
      errno = ENOTTY;
      return -1;
  }
  const std::string log = n->log;
  lock.unlock();
  append(log, text);
  return 0;
}

void hvp_btport_forget(int fd) {
  std::thread t;
  Node* n;
  {
    std::lock_guard<std::mutex> lock(mu);
    n = node_of(fd);
    if (n == nullptr) return;
    const char x = 1;
    const ssize_t w = write(n->wake[1], &x, 1);
    (void)w;
    // Moved out so that the join happens without mu, which serve may need before it can return.
    t = std::move(n->t);
    n->fd = -1;  // no longer found; the slot stays taken until its thread ends
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(mu);
  for (int f : {n->ctl, n->ctl_keep, n->wake[0], n->wake[1]})
    if (f >= 0) close(f);
  *n = Node{};
}
