// Commands for scripted daemons: lines read from a FIFO on a thread of their
// own and posted, one message each, to the protocol task, where the handler
// registered for the message class runs them in order.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"

namespace hvp::test {

constexpr size_t kMaxCmdLine = 2048;

// Posts `line` to the protocol task as a message of class `cls` (dropped when
// empty, too long or no buffer is free).
inline void post_cmd_line(uint16_t cls, const std::string& line) {
  if (line.empty() || line.size() > kMaxCmdLine) return;
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + line.size())));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->event = cls;
  p->len = static_cast<uint16_t>(line.size());
  std::memcpy(bt_hdr_data(p), line.data(), line.size());
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p);
}

// The text of a posted command (the message is freed).
inline std::string take_cmd_line(BT_HDR* p) {
  std::string line(reinterpret_cast<const char*>(bt_hdr_data(p)), p->len);
  GKI_freebuf(p);
  return line;
}

// Starts a detached reader of the FIFO at `path` (opened read-write, so that
// it stays open between the test's writers); false when it cannot be opened.
inline bool start_cmd_fifo(const char* path, uint16_t cls) {
  const int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  std::thread([fd, cls] {
    std::string pending;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, -1) <= 0) continue;  // no time-out: an idle peer sleeps
      char buf[256];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        post_cmd_line(cls, pending.substr(0, nl));
        pending.erase(0, nl + 1);
      }
      if (pending.size() > kMaxCmdLine) pending.clear();
    }
  }).detach();
  return true;
}

}  // namespace hvp::test
