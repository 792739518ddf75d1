// Runs the built hvpd as a child process in a private file tree (HVPD_ROOT),
// with its standard output captured and its log in a file.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hvpd_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// <build>/runtime/main/hvpd, found from this test program's place in <build>/tests.
inline std::string hvpd_binary() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  for (fs::path dir = self.parent_path(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    fs::path cand = dir / "runtime" / "main" / "hvpd";
    if (fs::exists(cand)) return cand.string();
  }
  return {};
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A fresh HVPD_ROOT that the Bluetooth user (1002) can write once the daemon
// has dropped root.
class TempRoot {
 public:
  TempRoot() {
    char tmpl[] = "/tmp/hvpd-main-test.XXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d != nullptr ? d : "";
    if (!dir_.empty()) {
      fs::create_directories(dir_ + "/data/property");
      fs::create_directories(dir_ + "/dev");
      // The key node's stand-in (this machine has no uinput), as on a handset.
      std::ofstream(dir_ + "/dev/uinput").flush();
      if (geteuid() == 0) {
        for (const auto& p : {dir_, dir_ + "/data", dir_ + "/data/property", dir_ + "/dev", dir_ + "/dev/uinput"}) {
          if (chown(p.c_str(), 1002, 1002) != 0) {
          }
        }
      }
    }
  }
  ~TempRoot() {
    std::error_code ec;
    if (!dir_.empty() && std::getenv("HVPD_TEST_KEEP") == nullptr) fs::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::string prop(const std::string& key) const { return read_file(dir_ + "/data/property/" + key); }
  void set_prop(const std::string& key, const std::string& value) const {
    std::ofstream(dir_ + "/data/property/" + key) << value;
    if (geteuid() == 0) {
      if (chown((dir_ + "/data/property/" + key).c_str(), 1002, 1002) != 0) {
      }
    }
  }

 private:
  std::string dir_;
};

class DaemonChild {
 public:
  // run_as: a uid (and gid) to become before the exec; 0 keeps ours.
  // own_net: a network namespace of its own (root only), so its sockets
  // meet nobody else's; without it the daemon shares our loopback.
  DaemonChild(const TempRoot& root, const std::vector<std::string>& args, uid_t run_as = 0, bool own_net = true)
      : root_(root) {
    log_path_ = root.dir() + "/hvpd.log";
    out_path_ = root.dir() + "/hvpd.out";
    const std::string bin = hvpd_binary();
    pid_ = fork();
    if (pid_ == 0) {
      // Own network namespace when we can: the daemon's sockets stay its own.
      if (own_net && geteuid() == 0 && unshare(CLONE_NEWNET) != 0) {
      }
      setenv("HVPD_ROOT", root.dir().c_str(), 1);
      setenv("HVPD_LOG_FILE", log_path_.c_str(), 1);
      int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open((root.dir() + "/hvpd.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(root.dir().c_str()) != 0) _exit(126);
      if (run_as != 0 && (setgid(run_as) != 0 || setuid(run_as) != 0)) _exit(125);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(bin.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~DaemonChild() {
    if (pid_ > 0 && !exit_code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string out() const { return read_file(out_path_); }
  std::string log() const { return read_file(log_path_); }
  // True once `text` is in the log, false after `limit`. A running daemon's
  // lines reach the file from its log writer, a little after they are logged.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit) const {
    return wait_until([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // The exit code (128+N for signal N), or nullopt when still running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    auto end = std::chrono::steady_clock::now() + limit;
    do {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return exit_code_;
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }
  bool signal(int sig) const { return kill(pid_, sig) == 0; }
  // Up and running: the single-instance marks are ours and the tasks run.
  bool wait_started(std::chrono::milliseconds limit) {
    return wait_until(
        [&] {
          return root_.prop("service.qlmr.bt.hvpd_pid") == std::to_string(pid_) &&
                 log().find("ksn_create_signal_handler() sigset") != std::string::npos;
        },
        limit);
  }

 private:
  const TempRoot& root_;
  pid_t pid_ = -1;
  std::string log_path_;
  std::string out_path_;
  std::optional<int> exit_code_;
};

}  // namespace hvpd_test
