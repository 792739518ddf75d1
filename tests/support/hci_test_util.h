// Shared pieces of the transport tests: a pty wired to the serial port
// path under a private HVPD_ROOT, and small byte helpers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"
#include "tests/support/hci_bytes.h"

namespace hvp::test {


// Kernel pools for every test of the program, once.
class GkiEnv : public ::testing::Environment {
 public:
  void SetUp() override { GKI_init(); }
  // Ends and joins every task the tests started.
  void TearDown() override;
};

inline std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// A loopback TCP port that was free a moment ago.
inline uint16_t free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t n = sizeof sa;
  getsockname(s, reinterpret_cast<sockaddr*>(&sa), &n);
  close(s);
  return ntohs(sa.sin_port);
}

// A fresh HVPD_ROOT with dev/ttyHS0 linked to the slave side of a pty.
class PtyRoot {
 public:
  PtyRoot() {
    char tmpl[] = "/tmp/hvpd-hci-XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("HVPD_ROOT", root_.c_str(), 1);
    char name[128];
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) return;
    slave_name_ = name;
    std::string dev = root_ + "/dev";
    mkdir_p(dev);
    symlink(slave_name_.c_str(), (dev + "/ttyHS0").c_str());
  }
  ~PtyRoot() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    std::system(("rm -rf " + root_).c_str());
    unsetenv("HVPD_ROOT");
  }
  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slave_name() const { return slave_name_; }
  const std::string& root() const { return root_; }
  // The daemon's side stays open through its own descriptor; closing ours
  // lets the master see the line end when the daemon closes.
  void close_slave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }
  void close_master() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  void write_master(const Bytes& b) const {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = write(master_, b.data() + done, b.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // Reads exactly n bytes from the master within the timeout (fewer on timeout).
  Bytes read_master(size_t n, int timeout_ms = 2000) const {
    Bytes out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.size() < n) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      uint8_t buf[4096];
      ssize_t r = read(master_, buf, std::min(sizeof buf, n - out.size()));
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }
  // Everything that arrives within quiet_ms of silence.
  Bytes drain_master(int quiet_ms = 100) const {
    Bytes out;
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, quiet_ms) <= 0) break;
      uint8_t buf[4096];
      ssize_t r = read(master_, buf, sizeof buf);
      if (r <= 0) break;
      out.insert(out.end(), buf, buf + r);
    }
    return out;
  }

 private:
  static void mkdir_p(const std::string& p) { std::system(("mkdir -p " + p).c_str()); }
  std::string root_;
  std::string slave_name_;
  int master_ = -1;
  int slave_ = -1;
};

// Polls cond every millisecond for up to timeout_ms.
template <typename F>
bool wait_for(F cond, int timeout_ms = 2000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A message as the protocol task would see it in its mailbox 0.
struct Msg {
  uint16_t event, len, offset, layer_specific;
  Bytes data;  // len bytes from offset
};

// Stands in for the protocol task (task 1): copies everything that reaches
// its mailbox 0 and frees it.
class BtuCollector {
 public:
  static BtuCollector& get() {
    static BtuCollector c;
    return c;
  }
  void start() {
    if (started_) return;
    started_ = true;
    GKI_create_task(task, BTU_TASK, "BTU", nullptr, 0);
  }
  // After GKI_shutdown ended the task.
  void forget() { started_ = false; }
  std::vector<Msg> take() {
    std::lock_guard<std::mutex> l(mu_);
    auto r = std::move(msgs_);
    msgs_.clear();
    return r;
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return msgs_.size();
  }
  // Held, the task reads nothing (a protocol task stopped by load): what is
  // posted stays in its mailbox until release.
  void hold() { held_ = true; }
  void release() {
    held_ = false;
    GKI_send_event(BTU_TASK, TASK_MBOX_0_EVT_MASK);
  }
  // Waits until n messages arrived (or the timeout) and takes them.
  std::vector<Msg> wait(size_t n, int timeout_ms = 2000) {
    wait_for([&] { return count() >= n; }, timeout_ms);
    return take();
  }

 private:
  static void task(void*) {
    for (;;) {
      tGKI_EVENT_MASK ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
      if (ev & GKI_SHUTDOWN_EVT) return;
      if ((ev & TASK_MBOX_0_EVT_MASK) && !get().held_) {
        while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
          // Taken as the protocol task takes it: the reader's bound per link counts it no more.
          if ((p->event & BT_EVT_MASK) == BT_EVT_TO_BTU_HCI_ACL) hcisu_acl_taken(p);
          Msg m{p->event, p->len, p->offset, p->layer_specific, Bytes(bt_hdr_data(p), bt_hdr_data(p) + p->len)};
          {
            std::lock_guard<std::mutex> l(get().mu_);
            get().msgs_.push_back(std::move(m));
          }
          GKI_freebuf(p);
        }
      }
    }
  }
  bool started_ = false;
  std::atomic<bool> held_{false};
  std::mutex mu_;
  std::vector<Msg> msgs_;
};

// A message buffer holding bytes at an offset, as a layer would build it.
inline BT_HDR* make_buf(uint16_t event, const Bytes& b, uint16_t offset = 0, uint16_t layer_specific = 0) {
  BT_HDR* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + offset + b.size())));
  p->event = event;
  p->offset = offset;
  p->len = static_cast<uint16_t>(b.size());
  p->layer_specific = layer_specific;
  std::memcpy(bt_hdr_data(p), b.data(), b.size());
  return p;
}

inline void GkiEnv::TearDown() {
  GKI_shutdown();
  BtuCollector::get().forget();
}

}  // namespace hvp::test
