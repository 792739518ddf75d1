// A process of another local user, as an unprivileged program on the
// handset would be: `fn` runs as that user in a forked child of the calling
// thread (so in that thread's network namespace: fork inside Node::in_net to
// reach a node's abstract sockets). fn says it is ready with one byte on
// `ready`, may watch `stop` (readable at end of file once stop() is called),
// and returns the child's exit code. The child is killed at the latest when
// the object goes.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace hvp::test {

class OtherUser {
 public:
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  OtherUser(uid_t uid, const std::function<int(int ready, int stop)>& fn) {
    int r[2], s[2];
    if (pipe(r) != 0) return;
    if (pipe(s) != 0) {
      close(r[0]);
      close(r[1]);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      // Only its own pipe ends: an inherited end of another child's stop pipe
      // would keep that child from seeing its stop.
      for (int fd = 3; fd < 4096; ++fd)
        if (fd != r[1] && fd != s[0]) close(fd);
      if (setgroups_none() != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(90);
      _exit(fn(r[1], s[0]));
    }
    close(r[1]);
    close(s[0]);
    ready_ = r[0];
    stop_ = s[1];
  }
  ~OtherUser() {
    stop();
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (ready_ >= 0) close(ready_);
  }
  static void say_ready(int fd) { (void)!write(fd, "r", 1); }
  // In the child: true once the parent called stop(), waiting at most ms.
  static bool stopped(int stop_fd, int ms = 0) {
    pollfd p{stop_fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  bool ready(int ms = 10000) {
    pollfd p{ready_, POLLIN, 0};
    char c;
    return pid_ > 0 && poll(&p, 1, ms) == 1 && read(ready_, &c, 1) == 1;
  }
  void stop() {
    if (stop_ >= 0) close(stop_);
    stop_ = -1;
  }
  // The child's exit code, or -1 when it did not end within ms.
  int finish(int ms = 10000) {
    if (code_) return *code_;
    if (pid_ <= 0) return -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return *code_;
  }
  pid_t pid() const { return pid_; }

 private:
  static int setgroups_none() { return setgroups(0, nullptr); }
  pid_t pid_ = -1;
  int ready_ = -1;
  int stop_ = -1;
  std::optional<int> code_;
};

}  // namespace hvp::test
