/*
 * Runs test programs inside throwaway Linux namespaces, and plain host commands under a time
 * limit. A sandbox is a folder plus an init process forked into new PID, mount and network
 * namespaces; the constructor makes the folder, starts the init, keeps fds open on its namespaces
 * and can start btvirt. Programs then go through spawn_in, which joins those namespaces, forks,
 * and learns from a close-on-exec pipe whether execve went through. Nodes add a folder tree and a
 * network namespace while sharing the sandbox's mounts and PIDs. Failures come back as text, and
 * teardown ends the programs before the init.
 */
#include "tests/support/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace hvp::test {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds for what a loaded machine may stall: a new network namespace can wait
// seconds behind the kernel's clean-up of others, and a killed process in it.
constexpr milliseconds kStartTimeout(60000);  // init, btvirt socket, pty link
// Bounds the waits that follow a SIGKILL, so a process stuck in the kernel delays a test instead
// of hanging it.
constexpr milliseconds kReapTimeout(30000);
// Checked before each append, so a stream can pass it by one read of up to 65536 bytes. Later
// output is still read and dropped, which keeps the child from blocking on a full pipe.
constexpr size_t kMaxCapture = 64u << 20;     // per stream of run_host

std::string errstr(int e) { return std::string(std::strerror(e)); }

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Makes each prefix of the path in turn: "/a/b" gives "/a", then "/a/b". EEXIST counts as success,
// so calling it again for the same path is fine.
bool mkdir_p(const std::string& path, std::string* err) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      if (err) *err = "mkdir " + cur + ": " + errstr(errno);
      return false;
    }
  }
  return true;
}

// Returning 0 even when a removal failed keeps nftw walking, so one stubborn entry does not save
// the rest of the tree.
int rm_entry(const char* p, const struct stat*, int type, struct FTW*) {
  if (type == FTW_DP) {
    rmdir(p);
  } else {
    unlink(p);
  }
  return 0;
}

// Removes a tree without following symlinks (the pty link points into /dev/pts).
void rm_rf(const std::string& path) {
  // FTW_DEPTH reports a folder after its contents, which rm_entry's rmdir relies on. FTW_MOUNT
  // keeps the walk on the folder's own file system.
  nftw(path.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Gives a node's tree to the Bluetooth user, as the daemon drops to it.
bool chown_tree(const std::string& root, uid_t uid, gid_t gid, std::string* err) {
  // nftw hands its callback no user pointer, and a lambda with captures cannot become a plain
  // function pointer. The values therefore travel in a static, one per thread so that parallel
  // calls do not mix.
  static thread_local struct {
    uid_t uid;
    gid_t gid;
    int err;
  } ctx;
  ctx = {uid, gid, 0};
  auto fn = [](const char* p, const struct stat*, int, struct FTW*) -> int {
    // lchown changes a symlink itself and not its target. The non-zero return below ends the walk
    // and becomes nftw's result.
    if (lchown(p, ctx.uid, ctx.gid) != 0) {
      ctx.err = errno;
      return 1;
    }
    return 0;
  };
  if (nftw(root.c_str(), fn, 16, FTW_PHYS | FTW_MOUNT) != 0) {
    *err = "chown " + root + ": " + errstr(ctx.err);
    return false;
  }
  return true;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(milliseconds(ms)); }

// Runs fn on a short-lived thread. Namespace changes (setns, unshare) and the
// forks that depend on them stay on that thread, so the caller's thread never
// ends up in a sandbox's PID or network namespace by accident.
template <class F>
auto on_temp_thread(F fn) -> decltype(fn()) {
  // The join makes the call synchronous, so fn may capture the caller's locals by reference. The
  // result type must be default-constructible, and errno set in fn is lost with its thread, so
  // callers carry it out in a variable.
  decltype(fn()) result{};
  std::thread t([&] { result = fn(); });
  t.join();
  return result;
}

// Follows the shell's convention: an exit status as it is, a signal as 128 plus its number, so
// SIGKILL (9) gives 137.
int wait_code(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Sets IFF_UP on lo in the calling thread's network namespace. Plain syscalls
// only: also used between fork and exec.
int bring_lo_up() {
  // The socket only serves as a handle for the interface ioctls, which act on the network
  // namespace it was made in. The function returns 0 or an errno value, not -1.
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  // Three bytes: the name and its terminating NUL.
  std::memcpy(ifr.ifr_name, "lo", 3);
  int rc = 0;
  if (ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    rc = errno;
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) rc = errno;
  }
  close(s);
  return rc;
}

// What a forked child reports through its status pipe before it execs (or,
// for the init, once it is ready).
struct ChildReport {
  // An index into kInitSteps or kSpawnSteps, depending on which child wrote it.
  int step;  // 0 = ready
  int err;
};

// The record is far below PIPE_BUF, so it arrives whole or not at all. A failed write is ignored,
// as the reader then sees the pipe close instead.
void report(int fd, int step, int err) {
  ChildReport r{step, err};
  ssize_t n = write(fd, &r, sizeof r);
  (void)n;
}

// Reads one report within timeout. False on EOF (child gone or exec done).
enum class ReportResult { kGot, kEof, kTimeout };
// EOF can only show once the parent has closed its own copy of the write end, so callers do that
// first. After EINTR the poll starts again with the full timeout.
ReportResult read_report(int fd, ChildReport* r, milliseconds timeout) {
  struct pollfd p = {fd, POLLIN, 0};
  int rc;
  do {
    rc = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return ReportResult::kTimeout;
  ssize_t n;
  do {
    n = read(fd, r, sizeof *r);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof *r) ? ReportResult::kGot : ReportResult::kEof;
}

// start_init looks texts up by the reported step: step 5 (kUpper) reads "mount tmpfs for the
// private /tmp". A new step needs its text at the same position.
const char* const kInitSteps[] = {
    "ready", "setsid", "unshare(CLONE_NEWNS|CLONE_NEWNET)", "make / private", "open sandbox folder",
    "mount tmpfs for the private /tmp", "mount tmpfs on /tmp", "recreate sandbox folder in /tmp",
    "bind sandbox folder", "bring lo up",
};

// Indexed by the literal numbers that spawn_in's child puts in `step` before each call; the two
// must change together.
const char* const kSpawnSteps[] = {
    "ok", "setns(mount)", "setns(net)", "chdir", "stdio", "execve",
};

// Keep in step with kInitSteps.
enum InitStep { kReady, kSetsid, kUnshare, kPrivate, kOpenDir, kUpper, kTmpfs, kRecreate, kBind, kLo };

// Everything the init needs, prepared before fork (the child only makes syscalls).
struct InitPlan {
  // Write end of the pipe that carries the init's one ChildReport.
  int ready_fd;
  // Read end of the lifeline, whose write end the creator holds in life_fd_.
  int life_fd;
  const char* dir;                        // sandbox folder
  bool dir_in_tmp;                        // hidden by the new /tmp unless bound back
  std::vector<std::string> dir_prefixes;  // its folders below /tmp, outermost first
  std::string upper_mnt;                  // <dir>/.tmp: the private layer's tmpfs
  std::string upper, work;                // overlay upper and work dirs in it
  std::string overlay_opts;
};

// These sit right above stdio so that one close_range from 5 up drops everything else. The bind
// mount spells kInitDirFd out as "/proc/self/fd/5", so that path has to follow any change of
// number.
constexpr int kInitReadyFd = 3;
constexpr int kInitLifeFd = 4;
constexpr int kInitDirFd = 5;

// Runs as PID 1 of the new PID namespace and never returns. Up to the ready report, a failing
// required step sends its number and errno and exits, which start_init turns into error_; after
// it, the process only reaps and watches the lifeline.
[[noreturn]] void init_main(const InitPlan& plan) {
  // Own the fds we need at fixed numbers and drop every other inherited one,
  // in particular other sandboxes' lifelines.
  int ready = fcntl(plan.ready_fd, F_DUPFD, 10);
  // Both fds first move to 10 or above. Otherwise, with the lifeline at 3, the dup2 of the ready
  // pipe onto 3 would overwrite it before it was copied.
  int life = fcntl(plan.life_fd, F_DUPFD, 10);
  dup2(ready, kInitReadyFd);
  dup2(life, kInitLifeFd);
  // Closes 5 and up, which includes the temporary copies made above.
  syscall(SYS_close_range, kInitLifeFd + 1, ~0U, 0);
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    // Lets go of the test's own stdio, so the init does not hold an output pipe of the test open.
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  // Handlers, ignored signals and the mask all come across fork from the test process, so they are
  // put back to defaults here. The calls for SIGKILL and SIGSTOP fail, which does not matter.
  for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
  sigset_t all;
  sigemptyset(&all);
  sigprocmask(SIG_SETMASK, &all, nullptr);
  prctl(PR_SET_NAME, "hvpd-sbx-init", 0, 0, 0);

  // Reads errno, so it must be called straight after the call that failed.
  auto fail = [](int step) {
    report(kInitReadyFd, step, errno);
    _exit(1);
  };
  if (setsid() < 0) fail(kSetsid);
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) fail(kUnshare);
  // A new mount namespace keeps the propagation type of its copied mounts. Where the host's / is
  // shared, the mounts made below would otherwise show up on the host too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(kPrivate);
  // Opened after unshare so the fd belongs to this mount namespace (a bind
  // from another namespace's mount is refused).
  int d = open(plan.dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (d < 0 || dup2(d, kInitDirFd) < 0) fail(kOpenDir);
  // The private /tmp: an overlay whose upper layer is our own tmpfs, so files
  // made in /tmp (btvirt's sockets) stay in this sandbox while the host's
  // /tmp (build trees, tools) stays readable at the same paths. Where overlay
  // is refused, a bare tmpfs.
  if (mount("tmpfs", plan.upper_mnt.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=256m") != 0)
    fail(kUpper);
  int overlay_errno = 0;
  // The chmod is needed because mkdir's mode is cut by the umask, while /tmp has to be writable
  // for every user.
  if (mkdir(plan.upper.c_str(), 01777) != 0 || chmod(plan.upper.c_str(), 01777) != 0 ||
      mkdir(plan.work.c_str(), 0700) != 0 ||
      mount("overlay", "/tmp", "overlay", MS_NOSUID | MS_NODEV, plan.overlay_opts.c_str()) != 0) {
    // The || chain stops at the first failure, so errno belongs to it. It must not end up 0,
    // because start_init reads 0 as "overlay in place".
    overlay_errno = errno != 0 ? errno : EINVAL;
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=256m") != 0) fail(kTmpfs);
    if (plan.dir_in_tmp) {
      // The bare tmpfs hides the sandbox folder, so its path is built again, outermost folder
      // first, as the mount point for the bind below.
      for (const std::string& p : plan.dir_prefixes) {
        if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) fail(kRecreate);
      }
    }
  }
  // The sandbox folder itself is the host's, at the same path: what is
  // written there (pty link, logs, HVPD_ROOT trees) is seen on both sides.
  if (plan.dir_in_tmp && mount("/proc/self/fd/5", plan.dir, nullptr, MS_BIND, nullptr) != 0) fail(kBind);
  close(kInitDirFd);
  // A procfs of our own PID namespace, so tools inside see sandbox PIDs.
  // Not fatal: the host's /proc works for everything the daemon needs.
  mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  // A new network namespace starts with lo down. bring_lo_up returns its error, so errno is set
  // from it for fail to report.
  if (int e = bring_lo_up(); e != 0) {
    errno = e;
    fail(kLo);
  }
  // Step kReady with a non-zero err means the sandbox runs, but on the bare tmpfs instead of the
  // overlay.
  report(kInitReadyFd, kReady, overlay_errno);
  close(kInitReadyFd);

  // Reap orphans until the creator goes away: its end of the lifeline closes
  // when it exits or is killed, and the kernel then kills the whole namespace
  // as this process (its init) exits.
  for (;;) {
    struct pollfd p = {kInitLifeFd, POLLIN, 0};
    // The 200 ms limit wakes the loop even when the lifeline is quiet, so orphans handed to this
    // process are collected about five times a second.
    int rc = poll(&p, 1, 200);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (rc > 0) {
      char c;
      if (read(kInitLifeFd, &c, 1) <= 0) _exit(0);
    }
  }
}

// Trailing slashes go ("/var/x//" becomes "/var/x") but a lone "/" stays. Unset and empty both
// mean /tmp.
std::string base_dir() {
  const char* b = std::getenv("HVPD_SANDBOX_BASE");
  std::string base = (b != nullptr && *b != '\0') ? b : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

// Removes sandbox folders left by test processes that died without cleaning
// up (SIGKILL by a ctest timeout): their name carries the owner's PID.
void sweep_stale(const std::string& base) {
  // The atomic exchange lets one sandbox per process do the sweep, even when several are built on
  // different threads.
  static std::atomic<bool> done{false};
  if (done.exchange(true)) return;
  DIR* d = opendir(base.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* e = readdir(d)) {
    long pid = 0;
    char tail[32];
    // Both fields must match, so "hvpd-sbx.1234.AbC123" gives PID 1234 while names of another
    // shape are skipped.
    if (std::sscanf(e->d_name, "hvpd-sbx.%ld.%31s", &pid, tail) != 2 || pid <= 0) continue;
    // Signal 0 only asks whether the PID exists. EPERM means a live process of another user, so
    // only ESRCH marks a folder as stale.
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(base + "/" + e->d_name);
  }
  closedir(d);
  // Removal waits until the directory stream is closed, so the listing does not change while it is
  // being read.
  for (const std::string& s : stale) rm_rf(s);
}

// Unset, empty and "0" are false; any other text, even "no", is true.
bool env_truthy(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

std::string basename_of(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

}  // namespace

// ---------------------------------------------------------------- host runs

std::string find_in_path(const std::string& name) {
  // A name with a slash is taken as a path and returned as given, without a look at PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  size_t start = 0;
  // <= and not <, so that an empty last element is seen: for "/bin:" (length 5) the second round
  // has start 5 and end 5 and searches ".".
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    // Appended piece by piece: GCC 12 at -O3 warns wrongly (-Wrestrict) on
    // assigning "." and then concatenating.
    const std::string_view dir = end > start ? std::string_view(p).substr(start, end - start) : std::string_view(".");
    std::string full;
    full.reserve(dir.size() + 1 + name.size());
    full.append(dir).append(1, '/').append(name);
    struct stat st;
    // Folders pass the X_OK test as well, hence the check for a regular file.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

// Makes the caller's process group the terminal's foreground group, the reverse of what spawn_in
// does for a foreground child.
void give_terminal() {
  if (!isatty(0)) return;
  // A background group asking for the terminal is stopped unless it blocks SIGTTOU.
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(0, getpgrp());
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Runs a command on the host, outside any sandbox. A command that could not be started is
// described in r.err, which otherwise holds the child's stderr; a failed execv shows as status
// 127.
HostRun run_host(const std::vector<std::string>& argv, milliseconds timeout) {
  HostRun r;
  if (argv.empty()) {
    r.err = "run_host: empty command";
    return r;
  }
  std::string exe = find_in_path(argv[0]);
  if (exe.empty()) {
    r.err = argv[0] + ": not found in PATH";
    return r;
  }
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.err = "pipe: " + errstr(errno);
    return r;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    r.err = "pipe: " + errstr(errno);
    close(out[0]);
    close(out[1]);
    return r;
  }
  int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(exe.c_str(), cargv.data());
    _exit(127);
  }
  // With these left open the pipes would never reach EOF, and the loop below would run to its
  // deadline each time.
  close(out[1]);
  close(err[1]);
  if (null >= 0) close(null);
  if (pid < 0) {
    r.err = "fork: " + errstr(errno);
    close(out[0]);
    close(err[0]);
    return r;
  }
  // Set in the child and here, so the group exists whichever side runs first; the kill(-pid) on a
  // timeout depends on it to reach grandchildren.
  setpgid(pid, pid);
  auto deadline = Clock::now() + timeout;
  bool killed = false;
  int open_fds = 2;
  struct pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sink[2] = {&r.out, &r.err};
  // Ends when both pipes reach EOF, not when the child exits: a grandchild that inherited them
  // keeps the loop going up to the deadline.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (killed) break;  // output still held open by a stray grandchild
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
      r.timed_out = true;
      // The second deadline leaves 2 s to drain what is still in the pipes. With a timeout of 5000
      // ms the loop ends by about 7 s.
      deadline = Clock::now() + milliseconds(2000);
      continue;
    }
    int rc = poll(p, 2, static_cast<int>(left));
    if (rc < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[65536];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (sink[i]->size() < kMaxCapture) sink[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p[i].fd);
        // poll skips entries with a negative fd, so the other stream can go on alone.
        p[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : p) {
    if (f.fd >= 0) close(f.fd);
  }
  int st = 0;
  auto reap_deadline = Clock::now() + kReapTimeout;
  // A child may close both streams and keep running, so it is polled here, and killed if it
  // outlasts kReapTimeout.
  for (;;) {
    pid_t w = waitpid(pid, &st, WNOHANG);
    if (w == pid) {
      r.status = wait_code(st);
      break;
    }
    if (w < 0) break;
    if (Clock::now() > reap_deadline) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      reap_deadline = Clock::now() + kReapTimeout;
    }
    sleep_ms(2);
  }
  if (r.timed_out) r.err += "\n[" + argv[0] + " killed after " + std::to_string(timeout.count()) + " ms]";
  return r;
}

// ---------------------------------------------------------------- Process

Process::~Process() {
  // Once exit_code_ is set the PID has been reaped and may belong to another process, so it must
  // not be signalled. The second kill covers a process that left its group.
  if (pid_ > 0 && !exit_code_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    wait(kReapTimeout);
  }
}

void Process::reap(int wstatus) { exit_code_ = wait_code(wstatus); }

pid_t Process::ns_pid() const {
  if (exit_code_) return -1;
  std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("NSpid:", 0) == 0) {
      // NSpid lists the PID in each nested namespace, innermost last: "4711 12" gives 12, the
      // number that programs in the sandbox see.
      std::istringstream ss(line.substr(6));
      pid_t v = -1, last = -1;
      while (ss >> v) last = v;
      return last;
    }
  }
  return -1;
}

std::string Process::log() const { return log_path_.empty() ? std::string() : read_file(log_path_); }

// Also reaps: the first call after the process ends stores its exit code. wait and signal build on
// this, so the PID is not waited for again afterwards.
bool Process::running() {
  if (exit_code_) return false;
  int st = 0;
  pid_t w = waitpid(pid_, &st, WNOHANG);
  if (w == pid_) {
    reap(st);
    return false;
  }
  if (w < 0 && errno == ECHILD) {
    exit_code_ = -1;  // reaped elsewhere; nothing more to learn
    return false;
  }
  return true;
}

// Looks at the process before the clock, so a timeout of 0 still picks up an exit that has already
// happened. nullopt means it is still running.
std::optional<int> Process::wait(milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!running()) return exit_code_;
    if (Clock::now() >= deadline) return std::nullopt;
    sleep_ms(2);
  }
}

bool Process::signal(int sig) {
  // A process that has not been reaped keeps its PID, so the kill below cannot hit a stranger that
  // got the same number.
  if (!running()) return false;
  bool ok = kill(-pid_, sig) == 0;
  if (!ok) ok = kill(pid_, sig) == 0;  // it left its group (setsid)
  return ok;
}

// Asks with SIGTERM, then forces with SIGKILL after `grace`. A process ended by the first gives
// 143, by the second 137; one that had already ended gives its stored code, and -1 means it
// outlasted kReapTimeout.
int Process::stop(milliseconds grace) {
  if (signal(SIGTERM)) {
    if (auto c = wait(grace)) return *c;
    signal(SIGKILL);
  }
  auto c = wait(kReapTimeout);
  return c ? *c : -1;
}

// ---------------------------------------------------------------- Sandbox

const std::string& Sandbox::unavailable_reason() {
  // Probed once per process and cached; an empty string means sandboxes work. The probe covers the
  // unshare, the private / and a tmpfs on /tmp, so trouble with the overlay or lo first shows in
  // start_init. Its mounts vanish with the child.
  static const std::string reason = [] {
    // Exactly what the init does, in a throwaway child.
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return "pipe: " + errstr(errno);
    pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID) != 0) report(p[1], 1, errno), _exit(1);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) report(p[1], 2, errno), _exit(1);
      if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) report(p[1], 3, errno), _exit(1);
      report(p[1], 0, 0);
      _exit(0);
    }
    close(p[1]);
    if (pid < 0) {
      close(p[0]);
      return "fork: " + errstr(errno);
    }
    ChildReport r{-1, 0};
    ReportResult rr = read_report(p[0], &r, kStartTimeout);
    close(p[0]);
    int st;
    waitpid(pid, &st, 0);
    static const char* const what[] = {"", "unshare(CLONE_NEWNS|CLONE_NEWNET|CLONE_NEWPID)",
                                       "making / private", "mounting a tmpfs on /tmp"};
    if (rr != ReportResult::kGot || r.step < 0 || r.step > 3) return std::string("namespace probe failed");
    if (r.step == 0) return std::string();
    return std::string("no sandbox here (needs root or CAP_SYS_ADMIN; CI runs as root): ") + what[r.step] +
           ": " + errstr(r.err);
  }();
  return reason;
}

// Does not throw: a failed step leaves its text in error_ and skips the rest, and the destructor
// cleans up whatever had been made.
Sandbox::Sandbox(std::string label, SandboxOptions opt) : label_(std::move(label)) {
  if (!unavailable_reason().empty()) {
    error_ = unavailable_reason();
    return;
  }
  std::string base = base_dir();
  std::string e;
  if (!mkdir_p(base, &e)) {
    error_ = e;
    return;
  }
  sweep_stale(base);
  // sweep_stale parses this shape to find the owner's PID, so the two must change together.
  std::string templ = base + "/hvpd-sbx." + std::to_string(getpid()) + ".XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    error_ = "mkdtemp " + templ + ": " + errstr(errno);
    return;
  }
  dir_ = buf.data();
  // mkdtemp makes the folder 0700, which would keep the Bluetooth user out of the trees and logs
  // below it.
  chmod(dir_.c_str(), 0755);
  if (!mkdir_p(dir_ + "/logs", &e)) {
    error_ = e;
    return;
  }
  if (geteuid() == 0 && chown((dir_ + "/logs").c_str(), kBluetoothUid, kBluetoothUid) != 0) {
    error_ = "chown " + dir_ + "/logs: " + errstr(errno);
    return;
  }
  if (!start_init()) return;
  if (opt.btvirt && !start_btvirt()) return;
}

Sandbox::~Sandbox() {
  // HasFailure needs a running test, so current_test_info is checked first for sandboxes destroyed
  // outside one.
  bool failed = ::testing::UnitTest::GetInstance() != nullptr &&
                ::testing::UnitTest::GetInstance()->current_test_info() != nullptr &&
                ::testing::Test::HasFailure();
  // Comes before the logs are printed, so they hold the last output and the exit codes.
  teardown();
  if (failed && !dir_.empty()) {
    std::fprintf(stderr, "---- sandbox %s (%s): process logs ----\n%s---- end of sandbox logs ----\n",
                 label_.c_str(), dir_.c_str(), logs().c_str());
  }
  if (!dir_.empty()) {
    if (env_truthy("HVPD_SANDBOX_KEEP")) {
      std::fprintf(stderr, "sandbox %s kept at %s\n", label_.c_str(), dir_.c_str());
    } else {
      rm_rf(dir_);
    }
  }
}

void Sandbox::teardown() {
  // All programs are killed before the first wait, so their ends overlap instead of adding up.
  // procs_ itself stays filled, as logs() still reads it.
  for (auto& p : procs_) {
    if (p->pid_ > 0 && !p->exit_code_) {
      kill(-p->pid_, SIGKILL);
      kill(p->pid_, SIGKILL);
    }
  }
  for (auto& p : procs_) {
    if (p->pid_ > 0 && !p->wait(kReapTimeout)) {
      std::fprintf(stderr, "sandbox %s: %s (pid %d) did not die\n", label_.c_str(), p->name_.c_str(), p->pid_);
    }
  }
  // Closes the nodes' network namespace fds; Node pointers handed out earlier are invalid from
  // here on.
  nodes_.clear();
  if (life_fd_ >= 0) {
    close(life_fd_);
    life_fd_ = -1;
  }
  if (init_pid_ > 0) {
    // Closing the lifeline already tells the init to leave; SIGKILL spares waiting for it to
    // notice. When a PID namespace loses its init, the kernel kills everything left in it.
    kill(init_pid_, SIGKILL);
    auto deadline = Clock::now() + kReapTimeout;
    int st;
    while (waitpid(init_pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        std::fprintf(stderr, "sandbox %s: init %d did not exit\n", label_.c_str(), init_pid_);
        break;
      }
      sleep_ms(2);
    }
    init_pid_ = -1;
  }
  // An open fd keeps its namespace alive even with no process in it.
  for (int* fd : {&mnt_fd_, &pid_fd_, &net_fd_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool Sandbox::start_init() {
  InitPlan plan;
  plan.dir = dir_.c_str();
  plan.dir_in_tmp = dir_.rfind("/tmp/", 0) == 0;
  if (plan.dir_in_tmp) {
    // Starts after "/tmp/": "/tmp/a/hvpd-sbx.7.x" gives "/tmp/a" and then the whole path, the
    // order in which init_main has to create them.
    for (size_t pos = 5; pos != std::string::npos;) {
      size_t next = dir_.find('/', pos);
      plan.dir_prefixes.push_back(dir_.substr(0, next));
      pos = next == std::string::npos ? next : next + 1;
    }
  }
  plan.upper_mnt = dir_ + "/.tmp";
  plan.upper = plan.upper_mnt + "/upper";
  plan.work = plan.upper_mnt + "/work";
  // Overlay wants the upper and work folders on one file system, so both lie in the tmpfs that the
  // init mounts on upper_mnt.
  plan.overlay_opts = "lowerdir=/tmp,upperdir=" + plan.upper + ",workdir=" + plan.work;
  std::string e;
  if (!mkdir_p(plan.upper_mnt, &e)) {
    error_ = e;
    return false;
  }
  int ready[2], life[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error_ = "pipe: " + errstr(errno);
    return false;
  }
  if (pipe2(life, O_CLOEXEC) != 0) {
    error_ = "pipe: " + errstr(errno);
    close(ready[0]);
    close(ready[1]);
    return false;
  }
  plan.ready_fd = ready[1];
  plan.life_fd = life[0];
  int fork_errno = 0;
  pid_t pid = on_temp_thread([&]() -> pid_t {
    // Moves only later children of this thread into the new PID namespace, so the fork has to
    // follow on the same thread.
    if (unshare(CLONE_NEWPID) != 0) {
      fork_errno = errno;
      return -1;
    }
    pid_t c = fork();
    if (c == 0) init_main(plan);
    if (c < 0) fork_errno = errno;
    return c;
  });
  // With the parent's write end closed, an init that dies during set-up shows as EOF at once
  // instead of using up the timeout.
  close(ready[1]);
  close(life[0]);
  life_fd_ = life[1];
  if (pid < 0) {
    close(ready[0]);
    error_ = "starting sandbox init: " + errstr(fork_errno);
    return false;
  }
  // Stored before the report is read, so teardown also kills and reaps an init whose set-up
  // failed.
  init_pid_ = pid;
  ChildReport r{-1, 0};
  ReportResult rr = read_report(ready[0], &r, kStartTimeout);
  close(ready[0]);
  if (rr != ReportResult::kGot || r.step != kReady) {
    if (rr == ReportResult::kTimeout) {
      error_ = "sandbox init not ready within " + std::to_string(kStartTimeout.count()) + " ms";
    } else if (rr == ReportResult::kEof) {
      error_ = "sandbox init died during set-up";
    } else {
      int n = static_cast<int>(sizeof kInitSteps / sizeof kInitSteps[0]);
      error_ = std::string("sandbox init: ") + (r.step >= 0 && r.step < n ? kInitSteps[r.step] : "?") +
               ": " + errstr(r.err);
    }
    return false;
  }
  if (r.err != 0) {
    warning_ = "no overlay for the private /tmp (" + errstr(r.err) + "): the host's /tmp is hidden inside";
    std::fprintf(stderr, "sandbox %s: %s\n", label_.c_str(), warning_.c_str());
  }
  // The fds are taken while the init is known to be alive. setns uses them later without going
  // through its PID again.
  std::string ns = "/proc/" + std::to_string(pid) + "/ns/";
  mnt_fd_ = open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
  pid_fd_ = open((ns + "pid").c_str(), O_RDONLY | O_CLOEXEC);
  net_fd_ = open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC);
  if (mnt_fd_ < 0 || pid_fd_ < 0 || net_fd_ < 0) {
    error_ = "opening " + ns + "*: " + errstr(errno);
    return false;
  }
  return true;
}

// Maps a path inside the sandbox to one the test can open: "/tmp/x" with init 4711 becomes
// "/proc/4711/root/tmp/x". Needed for /tmp above all, which differs between the two sides.
std::string Sandbox::inner(const std::string& abs) const {
  return "/proc/" + std::to_string(init_pid_) + "/root" + abs;
}

bool Sandbox::start_btvirt() {
  if (find_in_path("btvirt").empty()) {
    error_ = "btvirt not found in PATH (Debian package bluez-test-tools)";
    return false;
  }
  std::string err;
  btvirt_ = spawn_in(net_fd_, "sbx", dir_, "", {"btvirt", "-s"}, {}, &err);
  if (btvirt_ == nullptr) {
    error_ = err;
    return false;
  }
  // Each connection to this socket is a new controller.
  std::string sock = inner("/tmp/bt-server-bredr");
  auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    struct stat st;
    if (stat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    // A btvirt that has exited ends the wait at once, with its log, rather than after the full
    // start timeout.
    if (!btvirt_->running()) {
      error_ = "btvirt exited (code " + std::to_string(btvirt_->exit_code().value_or(-1)) +
               ") before creating /tmp/bt-server-bredr; its log:\n" + btvirt_->log();
      return false;
    }
    if (Clock::now() > deadline) {
      error_ = "btvirt did not create /tmp/bt-server-bredr within " + std::to_string(kStartTimeout.count()) +
               " ms; its log:\n" + btvirt_->log();
      return false;
    }
    sleep_ms(5);
  }
}

// Runs in the sandbox's own network, without HVPD_ROOT. The sandbox owns the Process, so the
// pointer is good only as long as the sandbox lives.
Process* Sandbox::spawn(const std::vector<std::string>& argv, SpawnOptions opt) {
  std::string err;
  Process* p = spawn_in(net_fd_, "sbx", dir_, "", argv, std::move(opt), &err);
  if (p == nullptr) error_ = err;
  return p;
}

// Path, log name, environment and argument arrays are all built before the fork: the test may have
// other threads, and a child forked from such a process must not allocate. Returns null with *err
// set on failure.
Process* Sandbox::spawn_in(int net_fd, const std::string& prefix, const std::string& default_cwd,
                           const std::string& hvpd_root, const std::vector<std::string>& argv,
                           SpawnOptions opt, std::string* err) {
  if (init_pid_ <= 0 || mnt_fd_ < 0) {
    *err = "sandbox is not running";
    return nullptr;
  }
  if (argv.empty()) {
    *err = "spawn: empty command";
    return nullptr;
  }
  // Resolved here: the sandbox sees the host's file system except /tmp and /proc.
  std::string exe = find_in_path(argv[0]);
  if (exe.empty()) {
    *err = argv[0] + ": not found in PATH";
    return nullptr;
  }
  auto proc = std::unique_ptr<Process>(new Process());
  proc->name_ = opt.name.empty() ? basename_of(argv[0]) : opt.name;
  if (!opt.inherit_stdio) {
    std::string log = opt.log_path;
    if (log.empty()) {
      std::string stem = dir_ + "/logs/" + prefix + "-" + proc->name_;
      log = stem + ".log";
      // A second btvirt of the sandbox gets "sbx-btvirt.2.log", so earlier logs are not written
      // over.
      for (int i = 2; access(log.c_str(), F_OK) == 0; ++i) log = stem + "." + std::to_string(i) + ".log";
    }
    proc->log_path_ = log;
  }
  std::string cwd = opt.cwd.empty() ? default_cwd : opt.cwd;

  // Environment: inherited, minus what is unset or overridden.
  std::vector<std::pair<std::string, std::string>> set = std::move(opt.env);
  if (!hvpd_root.empty()) set.insert(set.begin(), {"HVPD_ROOT", hvpd_root});
  set.insert(set.begin(), {"HVPD_SANDBOX_DIR", dir_});
  // Filters only what is inherited, so a name in both opt.unset and opt.env still ends up set.
  auto dropped = [&](const std::string& key) {
    for (const auto& u : opt.unset)
      if (u == key) return true;
    for (const auto& kv : set)
      if (kv.first == key) return true;
    return false;
  };
  std::vector<std::string> envs;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string s = *e;
    if (!dropped(s.substr(0, s.find('=')))) envs.push_back(s);
  }
  for (const auto& kv : set) envs.push_back(kv.first + "=" + kv.second);
  std::vector<char*> cenv, cargv;
  // Pointers are taken only once envs is complete; a growing vector would move its strings and
  // leave earlier pointers dangling.
  for (auto& s : envs) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  int log_fd = -1, null_fd = -1;
  if (!opt.inherit_stdio) {
    int fd = open(proc->log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      *err = "open " + proc->log_path_ + ": " + errstr(errno);
      return nullptr;
    }
    // Moved to 10 or above so the child's dup2 calls onto 0, 1 and 2 cannot overwrite a source. If
    // the test had closed its stdin, open could have returned 0.
    log_fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    null_fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
  }
  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    *err = "pipe: " + errstr(errno);
    if (log_fd >= 0) close(log_fd);
    if (null_fd >= 0) close(null_fd);
    return nullptr;
  }
  int fork_errno = 0;
  int mnt_fd = mnt_fd_, pid_fd = pid_fd_;
  // The terminal is passed on only if this process group holds it now; a test in the background
  // leaves it alone.
  const bool take_tty = opt.inherit_stdio && opt.foreground && isatty(0) && tcgetpgrp(0) == getpgrp();
  pid_t pid = on_temp_thread([&]() -> pid_t {
    // Children of this thread are born in the sandbox's PID namespace.
    if (setns(pid_fd, CLONE_NEWPID) != 0) {
      fork_errno = errno;
      return -1;
    }
    pid_t c = fork();
    if (c == 0) {
      // Only syscalls from here to execve.
      setpgid(0, 0);
      if (take_tty) {
        // Before exec, so that the program never runs in the background; its
        // own mask is restored below.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, nullptr);
        tcsetpgrp(0, getpgrp());
      }
      int step = 1;
      // Joined after the fork, because the kernel refuses a mount namespace to a thread that
      // shares its working directory with others, as threads of one process do.
      if (setns(mnt_fd, CLONE_NEWNS) != 0) goto fail;
      step = 2;
      if (setns(net_fd, CLONE_NEWNET) != 0) goto fail;
      step = 3;
      // Must follow the mount namespace: joining one resets the working directory, and cwd has to
      // be looked up in the sandbox's view.
      if (chdir(cwd.c_str()) != 0) goto fail;
      step = 4;
      if (log_fd >= 0 && (dup2(null_fd, 0) < 0 || dup2(log_fd, 1) < 0 || dup2(log_fd, 2) < 0)) goto fail;
      // Ignored signals and the signal mask survive execve, so without this the program would
      // start with the test's settings.
      for (int s = 1; s < NSIG; ++s) signal(s, SIG_DFL);
      {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
      }
      // Marks the fds close-on-exec rather than closing them: the status pipe must still be there
      // to report a failed execve, and its closing on success is what the parent reads as EOF.
      syscall(SYS_close_range, 3, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */);
      step = 5;
      execve(exe.c_str(), cargv.data(), cenv.data());
    fail:
      report(status[1], step, errno);
      _exit(127);
    }
    if (c < 0) fork_errno = errno;
    return c;
  });
  // Without this the parent would hold the pipe open itself and never see the EOF that means
  // execve succeeded.
  close(status[1]);
  if (log_fd >= 0) close(log_fd);
  if (null_fd >= 0) close(null_fd);
  if (pid < 0) {
    close(status[0]);
    *err = "spawn " + argv[0] + ": " + errstr(fork_errno);
    return nullptr;
  }
  // Repeated from the child so that a signal to the group works as soon as this function returns,
  // whichever side ran first.
  setpgid(pid, pid);
  if (take_tty) {
    sigset_t ttou, old;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &ttou, &old);
    tcsetpgrp(0, pid);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  proc->pid_ = pid;
  ChildReport r{-1, 0};
  ReportResult rr = read_report(status[0], &r, milliseconds(2000));
  close(status[0]);
  Process* raw = proc.get();
  procs_.push_back(std::move(proc));  // owned (and reaped) from here on, even on failure
  if (rr == ReportResult::kGot) {
    int n = static_cast<int>(sizeof kSpawnSteps / sizeof kSpawnSteps[0]);
    *err = "spawn " + argv[0] + ": " + (r.step > 0 && r.step < n ? kSpawnSteps[r.step] : "?") + ": " +
           errstr(r.err);
    if (!warning_.empty()) *err += " (" + warning_ + ")";
    raw->wait(kReapTimeout);
    return nullptr;
  }
  // A timeout means another thread forked meanwhile and holds the pipe (our
  // child only makes syscalls before execve): it started.
  return raw;
}

std::string Sandbox::logs() const {
  std::string out;
  for (const auto& p : procs_) {
    if (p->log_path_.empty()) continue;
    // Reflects the last poll: a process that ended since then is still listed as running.
    std::string code = p->exit_code_ ? "exit " + std::to_string(*p->exit_code_) : "running";
    out += "== " + p->name_ + " (" + code + ") " + p->log_path_ + "\n";
    std::string text = read_file(p->log_path_);
    // Keeps the last 16384 bytes, as the end of a log is where a failure shows.
    if (text.size() > 16384) text = "...\n" + text.substr(text.size() - 16384);
    out += text;
    if (!text.empty() && text.back() != '\n') out += "\n";
  }
  return out;
}

// Builds a node's tree and network namespace and, if asked, a controller reached through a pty.
// Null means failure, with the reason in the sandbox's error_.
Node* Sandbox::add_node(NodeOptions opt) {
  if (init_pid_ <= 0) {
    error_ = "sandbox is not running";
    return nullptr;
  }
  auto node = std::unique_ptr<Node>(new Node(this, "n" + std::to_string(nodes_.size())));
  node->root_ = dir_ + "/" + node->name_;
  std::string e;
  for (const char* sub : {"/data/property", "/sys/power", "/dev", "/etc/bluetooth", "/sdcard"}) {
    if (!mkdir_p(node->root_ + sub, &e)) {
      error_ = e;
      return nullptr;
    }
  }
  // The key node's stand-in (this machine has no uinput): a plain file the
  // daemon writes the keyboard's record and key events to.
  if (opt.key_node) {
    const int fd = open((node->root_ + "/dev/uinput").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      error_ = node->name_ + ": key node stand-in: " + errstr(errno);
      return nullptr;
    }
    close(fd);
  }
  // Runs before the pty link exists, so the link's device is handed over separately at the end.
  if (geteuid() == 0 && !chown_tree(node->root_, kBluetoothUid, kBluetoothUid, &e)) {
    error_ = e;
    return nullptr;
  }
  int ns_errno = 0;
  node->net_fd_ = on_temp_thread([&]() -> int {
    if (unshare(CLONE_NEWNET) != 0) {
      ns_errno = errno;
      return -1;
    }
    if (int rc = bring_lo_up(); rc != 0) {
      ns_errno = rc;
      return -1;
    }
    // thread-self is essential: /proc/self would name the main thread's namespace, not the one
    // just unshared here. After this thread ends, the returned fd is what keeps the namespace
    // alive.
    int fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) ns_errno = errno;
    return fd;
  });
  if (node->net_fd_ < 0) {
    error_ = node->name_ + ": network namespace: " + errstr(ns_errno);
    return nullptr;
  }
  Node* raw = node.get();
  // Stored before the controller is set up, so a failure there leaves the node owned by the
  // sandbox and its name used up.
  nodes_.push_back(std::move(node));
  if (!opt.controller) return raw;
  if (btvirt_ == nullptr) {
    error_ = raw->name_ + ": a controller needs the sandbox's btvirt";
    return nullptr;
  }
  if (find_in_path("socat").empty()) {
    error_ = "socat not found in PATH (Debian package socat)";
    return nullptr;
  }
  // The same path holds for socat inside and for the test outside, because the sandbox folder is
  // bound at its host path.
  std::string pty = raw->root_ + Node::kPtyDevice;
  // The connect comes first, so the link appears only once a controller is
  // attached; retry covers a connect racing btvirt's listen().
  std::vector<std::string> argv = {"socat", "UNIX-CONNECT:/tmp/bt-server-bredr,retry=20,interval=0.05",
                                   "PTY,link=" + pty + ",raw,echo=0"};
  SpawnOptions so;
  so.name = "socat";
  Process* socat = spawn_in(raw->net_fd_, raw->name_, raw->root_, raw->root_, argv, so, &e);
  if (socat == nullptr) {
    error_ = raw->name_ + ": " + e;
    return nullptr;
  }
  auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    struct stat st;
    // lstat looks at the link itself, whose appearance is the sign that socat is connected.
    if (lstat(pty.c_str(), &st) == 0) break;
    if (!socat->running()) {
      error_ = raw->name_ + ": socat exited (code " + std::to_string(socat->exit_code().value_or(-1)) +
               ") before making " + pty + "; its log:\n" + socat->log();
      return nullptr;
    }
    if (Clock::now() > deadline) {
      error_ = raw->name_ + ": no pty link " + pty + " within " + std::to_string(kStartTimeout.count()) +
               " ms; socat log:\n" + socat->log();
      return nullptr;
    }
    sleep_ms(5);
  }
  // The daemon opens its UART as the Bluetooth user.
  if (geteuid() == 0 && (chown(pty.c_str(), kBluetoothUid, kBluetoothUid) != 0 || chmod(pty.c_str(), 0660) != 0)) {
    error_ = raw->name_ + ": handing " + pty + " to uid " + std::to_string(kBluetoothUid) + ": " + errstr(errno);
    return nullptr;
  }
  raw->pty_path_ = pty;
  raw->serial_ = socat;
  return raw;
}

// ---------------------------------------------------------------- Node

Node::~Node() {
  if (net_fd_ >= 0) close(net_fd_);
}

std::string Node::path(const std::string& abs) const {
  // Both "etc/x" and "/etc/x" land below the node's root.
  if (abs.empty() || abs.front() != '/') return root_ + "/" + abs;
  return root_ + abs;
}

Process* Node::spawn(const std::vector<std::string>& argv, SpawnOptions opt) {
  std::string err;
  Process* p = sbx_->spawn_in(net_fd_, name_, root_, root_, argv, std::move(opt), &err);
  error_ = p == nullptr ? err : std::string();
  return p;
}

// fn runs on another thread, in the node's network but with the test's own mounts and PIDs.
// Sockets it opens stay bound to that network afterwards, so they can be used from any thread.
bool Node::in_net(const std::function<void()>& fn) {
  int e = 0;
  bool ok = on_temp_thread([&]() -> bool {
    if (setns(net_fd_, CLONE_NEWNET) != 0) {
      e = errno;
      return false;
    }
    fn();
    return true;
  });
  error_ = ok ? std::string() : name_ + ": setns(net): " + errstr(e);
  return ok;
}

int Node::connect_abstract(const std::string& name) {
  int fd = -1, e = 0;
  bool entered = in_net([&] {
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // An abstract name starts with a NUL byte, which takes one place of sun_path.
    if (name.size() + 1 > sizeof a.sun_path) {
      e = ENAMETOOLONG;
      return;
    }
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      e = errno;
      return;
    }
    // The exact length matters: in abstract addresses every byte counts, so passing the full
    // struct size would name another socket. For "ab" it is the offset of sun_path plus 3.
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), len) != 0) {
      e = errno;
      close(fd);
      fd = -1;
    }
  });
  if (!entered) return -1;
  // errno is per thread, so the value saved on the temporary thread is set again for the caller.
  // If the namespace could not be entered, error_ holds the reason instead.
  if (fd < 0) errno = e;
  return fd;
}

std::string own_network() {
  // Moves the calling thread itself for good, unlike the helpers that use a temporary thread.
  // Threads already running stay in the old network, while later ones inherit the new. An empty
  // result means success.
  if (unshare(CLONE_NEWNET) != 0) return "network namespace: " + errstr(errno);
  if (int rc = bring_lo_up(); rc != 0) return "lo up: " + errstr(rc);
  return "";
}

}  // namespace hvp::test
