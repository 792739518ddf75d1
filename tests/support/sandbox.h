// System-test sandbox: private namespaces, an emulated controller and a
// per-daemon file tree, so tests and several daemons run side by side.
//
// A Sandbox is one test's world: a private mount namespace whose /tmp is its
// own (an overlay on the host's /tmp: what is made there, such as btvirt's
// fixed sockets /tmp/bt-server-*, stays in the sandbox; the host's files
// under /tmp, such as build trees, stay readable at their paths), a PID
// namespace whose init is tied to the creating process (when that process
// dies, for any reason, the kernel kills everything inside), and its own
// `btvirt -s`.
// A Node is one daemon's slot in it: its own network namespace (abstract
// sockets, loopback) with lo up, its own HVPD_ROOT tree and a socat pty wired
// to a new btvirt controller.
//
// The sandbox folder (/tmp/hvpd-sbx.PID.XXXXXX, or under $HVPD_SANDBOX_BASE)
// is visible at the same path inside the sandbox and on the host, so every
// path a test is handed works on both sides.
//
// Nothing here throws or hangs: failures come back as error strings, and
// every wait is bounded. A Sandbox and its nodes are used from one thread at
// a time (any thread).
//
// Environment: HVPD_SANDBOX_BASE (folder for sandbox folders, default /tmp),
// HVPD_SANDBOX_KEEP=1 (keep folders and logs after the sandbox ends).
// Processes started inside get HVPD_SANDBOX_DIR and, in a node, HVPD_ROOT.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hvp::test {

using std::chrono::milliseconds;

// The daemon drops to the Bluetooth user; when the tests run as root, each
// node's tree, its pty and the log folder belong to this uid and gid.
constexpr uid_t kBluetoothUid = 1002;

// Result of a command run on the host (not in a sandbox).
struct HostRun {
  int status = -1;        // exit code; 128+N when killed by signal N; -1 when not run
  bool timed_out = false; // killed because it ran past its time
  std::string out;        // standard output
  std::string err;        // standard error, or why it could not run
};

// Runs argv (argv[0] searched in PATH) with stdin from /dev/null, capturing
// stdout and stderr. The whole process group is killed after `timeout`.
HostRun run_host(const std::vector<std::string>& argv, milliseconds timeout = milliseconds(60000));

// Makes the caller's process group the terminal's foreground group again
// (after a SpawnOptions::foreground process); nothing when stdin is no terminal.
void give_terminal();

// The full path of an executable found in PATH, or "" when absent.
std::string find_in_path(const std::string& name);

struct SpawnOptions {
  // Added to (or replacing entries of) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Removed from the inherited environment.
  std::vector<std::string> unset;
  // Where stdout and stderr go; default <sandbox>/logs/<node>-<name>.log.
  std::string log_path;
  // Keep the caller's stdin/stdout/stderr instead (interactive runs).
  bool inherit_stdio = false;
  // With inherit_stdio, when the caller's group holds the terminal on stdin:
  // the process's own group takes it (job control stops a background group
  // that sets the terminal up). The caller gives it back with give_terminal.
  bool foreground = false;
  // Working directory; default the node's HVPD_ROOT (the sandbox folder for
  // processes not in a node).
  std::string cwd;
  // Short label used in the log file name and messages; default basename(argv[0]).
  std::string name;
};

// A process started inside a sandbox. Owned by its Sandbox, which kills and
// reaps it at the latest when the sandbox goes.
class Process {
 public:
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }  // as seen by the test (host)
  pid_t ns_pid() const;               // as seen inside the sandbox (-1 once gone)
  const std::string& name() const { return name_; }
  const std::string& log_path() const { return log_path_; }
  std::string log() const;  // contents of the log file ("" when inherited)

  // True while not exited (reaps it when it has).
  bool running();
  // Waits up to timeout for exit; the exit code (128+N for signal N), or
  // nullopt when still running.
  std::optional<int> wait(milliseconds timeout);
  // Exit code once exited.
  std::optional<int> exit_code() const { return exit_code_; }
  // Sends sig to the process group (the process and whatever it forked).
  bool signal(int sig);
  // SIGTERM, up to `grace` to exit, then SIGKILL. Returns the exit code.
  int stop(milliseconds grace = milliseconds(3000));

 private:
  friend class Sandbox;
  Process() = default;
  void reap(int wstatus);

  pid_t pid_ = -1;
  std::string name_;
  std::string log_path_;
  std::optional<int> exit_code_;
};

class Sandbox;

// One daemon's slot: own network namespace, HVPD_ROOT and serial line.
class Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  ~Node();

  const std::string& name() const { return name_; }  // "n0", "n1", ...
  // HVPD_ROOT of this node: data/property, sys/power, dev, etc/bluetooth,
  // sdcard (owned by kBluetoothUid when running as root).
  const std::string& root() const { return root_; }
  // Full path of an absolute device path under this node's root
  // (path("/data/property") == root() + "/data/property").
  std::string path(const std::string& abs) const;
  // The pty link of the serial line to this node's controller, as a host
  // path for the test's side: root()/dev/ttyHS0. Empty when the node was
  // made without a controller.
  const std::string& pty_path() const { return pty_path_; }
  // The same line as the daemon names it: its port option ("-hp") resolves
  // under HVPD_ROOT, and this is also its default port.
  static constexpr const char* kPtyDevice = "/dev/ttyHS0";
  // The socat process carrying the serial line (null without a controller).
  Process* serial() const { return serial_; }

  // Starts argv inside the sandbox in this node's network namespace, with
  // HVPD_ROOT=root() and cwd root(). Null on failure (see error()).
  Process* spawn(const std::vector<std::string>& argv, SpawnOptions opt = {});
  // Runs fn on a thread inside this node's network namespace (and nothing
  // else of the sandbox): sockets it creates belong to this node, e.g. to
  // reach the daemon's abstract sockets. False when the namespace could not
  // be entered.
  bool in_net(const std::function<void()>& fn);
  // Connects a stream socket to the abstract name in this node's network
  // namespace; the fd, or -1 with errno set.
  int connect_abstract(const std::string& name);

  const std::string& error() const { return error_; }

 private:
  friend class Sandbox;
  Node(Sandbox* sbx, std::string name) : sbx_(sbx), name_(std::move(name)) {}

  Sandbox* sbx_;
  std::string name_;
  std::string root_;
  std::string pty_path_;
  Process* serial_ = nullptr;
  int net_fd_ = -1;
  std::string error_;
};

struct SandboxOptions {
  // Start `btvirt -s` (the emulated BR/EDR controllers).
  bool btvirt = true;
};

struct NodeOptions {
  // Wire a socat pty to a new btvirt controller at root()/dev/ttyHS0.
  bool controller = true;
  // A plain file at root()/dev/uinput standing in for the key node, so that
  // the daemon is a remote-control target as on a handset.
  bool key_node = true;
};

class Sandbox {
 public:
  // Empty when namespaces can be made here; otherwise why not (for GTEST_SKIP).
  static const std::string& unavailable_reason();

  // `label` names the test in messages. Check ok() before use.
  explicit Sandbox(std::string label = "sandbox", SandboxOptions opt = {});
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Kills every process, ends the namespaces and removes the folder (kept when
  // HVPD_SANDBOX_KEEP=1). Logs of every process are printed to stderr when
  // the running gtest test has failed.
  ~Sandbox();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Set when the private /tmp could not be layered over the host's (then
  // only the sandbox folder of the host's /tmp is visible inside).
  const std::string& warning() const { return warning_; }

  // The sandbox folder (same path inside and outside).
  const std::string& dir() const { return dir_; }
  // Host path of a path inside the sandbox's private mounts, e.g.
  // inner("/tmp/bt-server-bredr") -> /proc/<init>/root/tmp/bt-server-bredr.
  std::string inner(const std::string& abs) const;
  // PID of the sandbox's init as seen by the host.
  pid_t init_pid() const { return init_pid_; }
  Process* btvirt() const { return btvirt_; }

  // Adds a node; null on failure (see error()).
  Node* add_node(NodeOptions opt = {});
  const std::vector<std::unique_ptr<Node>>& nodes() const { return nodes_; }

  // Starts argv inside the sandbox's own network namespace (not a node's).
  Process* spawn(const std::vector<std::string>& argv, SpawnOptions opt = {});

  // Every process log, each with a header line (what ~Sandbox prints on failure).
  std::string logs() const;

 private:
  friend class Node;
  bool start_init();
  bool start_btvirt();
  Process* spawn_in(int net_fd, const std::string& prefix, const std::string& default_cwd,
                    const std::string& hvpd_root, const std::vector<std::string>& argv,
                    SpawnOptions opt, std::string* err);
  void teardown();

  std::string label_;
  std::string dir_;
  pid_t init_pid_ = -1;
  int life_fd_ = -1;  // write end of the init's lifeline pipe
  int mnt_fd_ = -1;
  int pid_fd_ = -1;
  int net_fd_ = -1;
  Process* btvirt_ = nullptr;
  std::vector<std::unique_ptr<Process>> procs_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::string error_;
  std::string warning_;
};

// Moves the calling thread (and what it forks later) into a network
// namespace of its own with lo up, so local names and ports it and its
// children use meet no other test's. The error, or empty.
std::string own_network();

}  // namespace hvp::test

// In a gtest test: skip (with the reason) where namespaces cannot be made.
#define HVPD_SKIP_WITHOUT_SANDBOX()                                              \
  do {                                                                           \
    if (!::hvp::test::Sandbox::unavailable_reason().empty())                     \
      GTEST_SKIP() << ::hvp::test::Sandbox::unavailable_reason();                \
  } while (0)
