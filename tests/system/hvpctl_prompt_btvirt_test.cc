// hvpctl's prompt on a terminal, as a person uses it: completion of commands
// and of addresses the daemon reported, the history recalled with the arrow
// key and kept in its file.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Sandbox;
namespace fs = std::filesystem;

// hvpctl on a pseudo-terminal in the daemon's network namespace.
class Terminal {
 public:
  Terminal(pid_t daemon, const std::string& ctl, const std::string& history) {
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("HVPCTL_HISTORY", history.c_str(), 1);
      setenv("TERM", "xterm", 1);
      const std::string t = std::to_string(daemon);
      execlp("nsenter", "nsenter", "-t", t.c_str(), "-n", ctl.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Terminal() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return pid_ > 0 && fd_ >= 0; }
  void type(const std::string& keys) { (void)!write(fd_, keys.data(), keys.size()); }
  // What is shown from here on is what the next wait looks at.
  void mark() { mark_ = out_.size(); }
  // Reads until `text` has been shown `times` times since the mark; false on
  // time-out.
  bool wait(const std::string& text, int times = 1, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (hvp::test::count_of(out_.substr(mark_), text) < static_cast<size_t>(times)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[512];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      out_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  int exit_code(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (std::chrono::steady_clock::now() < end) {
      char buf[512];
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(fd_, buf, sizeof buf) > 0) out_.append(buf);
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
    }
    return -1;
  }
  const std::string& out() const { return out_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string out_;
  size_t mark_ = 0;
};

TEST(HvpctlPrompt, CompletesCommandsAndAddressesAndKeepsItsHistory) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  Sandbox sbx("hvpctl-prompt");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* node = sbx.add_node();
  ASSERT_NE(node, nullptr) << sbx.error();
  hvp::test::CtlDaemon a;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(node, bin, ctl, "a", &a));
  const std::string history = node->path("/hvpctl_history");

  {
    Terminal t(a.d->pid(), ctl, history);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.wait("hvpctl> ")) << t.out();
    // A command completed from its first letters ("hel" alone is unknown).
    // Each line is typed once the prompt is back, as a person would.
    t.mark();
    t.type("hel\t\r");
    ASSERT_TRUE(t.wait("commands:")) << t.out();
    ASSERT_TRUE(t.wait("hvpctl> ")) << t.out();
    // The arrow key brings it back.
    t.mark();
    t.type("\033[A\r");
    ASSERT_TRUE(t.wait("commands:")) << t.out();
    ASSERT_TRUE(t.wait("hvpctl> ")) << t.out();
    // The daemon reports its address, printed above the prompt line, which
    // is drawn again; the address then completes: the rest of it is
    // written after what was typed.
    t.mark();
    t.type("info\r");
    ASSERT_TRUE(t.wait(a.addr)) << t.out();
    const size_t shown = t.out().rfind(a.addr);
    ASSERT_TRUE(t.wait("hvpctl> ", 2)) << t.out();
    ASSERT_NE(t.out().find("hvpctl> ", shown), std::string::npos) << "the prompt was not drawn again";
    t.mark();
    t.type("services " + a.addr.substr(0, 8) + "\t");
    ASSERT_TRUE(t.wait(a.addr.substr(8))) << t.out();
    t.type("\025quit\r");  // Ctrl-U clears the line
    EXPECT_EQ(t.exit_code(), 0) << t.out();
  }
  std::ifstream in(history);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("help"), std::string::npos) << kept;
  EXPECT_NE(kept.find("info"), std::string::npos) << kept;
  EXPECT_EQ(fs::status(history).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // A new prompt recalls the last session's commands.
  Terminal t2(a.d->pid(), ctl, history);
  ASSERT_TRUE(t2.ok());
  ASSERT_TRUE(t2.wait("hvpctl> ")) << t2.out();
  t2.type("\033[A\033[A\033[A\r");  // quit, info, then help
  ASSERT_TRUE(t2.wait("commands:")) << t2.out();
  t2.type("quit\r");
  EXPECT_EQ(t2.exit_code(), 0) << t2.out();
}

}  // namespace
