// Small helpers the whole-daemon system tests share.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/tshark_check.h"

namespace hvp::test {

// How often `what` stands in `text`.
inline size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The lines of `log` that start with `prefix`, in order.
inline std::vector<std::string> lines_with(const std::string& log, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

// Context switches of every thread of a process so far: a thread that
// wakes, or spins long enough to be preempted, adds to them.
inline long context_switches(pid_t pid) {
  long n = 0;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(t.path() / "status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        n += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return n;
}

// Resident memory of a process in KiB (0 when gone).
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Hands a node's tree to the user the daemon drops to. Best effort: when the
// tests do not run as root the tree is already the caller's.
inline void chown_tree(const std::string& dir, uid_t uid = kBluetoothUid) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (lchown(e.path().c_str(), uid, uid) != 0) {
    }
  }
  if (chown(dir.c_str(), uid, uid) != 0) {
  }
}

// The first snoop capture (*.cfa) in `dir`, or "" when there is none.
inline std::string capture_in(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() == ".cfa") return e.path().string();
  }
  return {};
}

// A program of this build tree, `rel` below its top ("tests/support/l2c_peer",
// "tools/hvpctl"), or "" when it is not built.
inline std::string built_program(const std::string& rel) {
  const std::string hvpd = hvpd_test::hvpd_binary();
  if (hvpd.empty()) return {};
  const std::filesystem::path p = std::filesystem::path(hvpd).parent_path().parent_path().parent_path() / rel;
  return std::filesystem::exists(p) ? p.string() : std::string();
}

// A node whose daemon keeps a snoop capture under /mnt/sdcard, its tree
// handed to the Bluetooth user.
inline void prepare_capture_node(Node* node) {
  std::filesystem::create_directories(node->path("/mnt/sdcard"));
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
  chown_tree(node->root());
}

// What a whole-daemon test starts from: the built daemon, a sandbox and one
// node in it. `error` says what is missing ("" when everything is there).
struct DaemonNode {
  std::string bin;
  std::unique_ptr<Sandbox> sbx;
  Node* node = nullptr;
  std::string error;
};
inline DaemonNode daemon_node(const std::string& label, NodeOptions no = {}) {
  DaemonNode w;
  w.bin = hvpd_test::hvpd_binary();
  if (w.bin.empty()) {
    w.error = "hvpd not built";
    return w;
  }
  w.sbx = std::make_unique<Sandbox>(label);
  if (!w.sbx->ok()) {
    w.error = w.sbx->error();
    return w;
  }
  w.node = w.sbx->add_node(no);
  if (w.node == nullptr) w.error = w.sbx->error();
  return w;
}

// Lets the Bluetooth user at the node's pty (the daemon drops root before it
// opens the line). "" when done, else why not.
inline std::string open_pty_to_all(Node* node) {
  Process* p = node->spawn({"sh", "-c", "chmod 0666 \"$(readlink -f " + node->pty_path() + ")\""});
  if (p == nullptr) return node->error();
  if (p->wait(milliseconds(5000)).value_or(-1) != 0) return "chmod of the pty failed: " + p->log();
  return {};
}

// A scripted controller on the node's serial line, passing through to the
// sandbox's btvirt.
inline FakeControllerOptions fake_line(const Sandbox& sbx, const Node* node) {
  FakeControllerOptions fo;
  fo.btvirt = sbx.inner("/tmp/bt-server-bredr");
  fo.link = node->path(Node::kPtyDevice);
  return fo;
}

// The line a node's daemon reaches its controller by.
enum class Line {
  // The node's pty (socat to btvirt), as the handset's serial line; the
  // controller, and so the address, stays across restarts of the daemon.
  kPty,
  // The daemon's hardware tunnel on loopback: tests/support/hwtun_relay, a
  // TCP listener in the node relaying to btvirt's socket. Lossless under
  // load (a loaded pty drops bursts of ACL packets: it has no flow control;
  // TCP and the Unix socket do); every start is a new controller with a new
  // address. For the tests that move bulk data.
  kTunnel,
};

// A node for a daemon on `line`: a tunnel node has no pty (its socat would
// hold an idle controller that inquiries find).
inline NodeOptions node_on(Line line) {
  NodeOptions no;
  no.controller = line == Line::kPty;
  return no;
}

// Starts `bin` (the daemon, or a peer of tests/support/bin/, which takes the
// daemon's options) in the node with a snoop capture kept, on `line`, with
// `extra` options after the line's; null on failure (see node->error() and
// the relay's log).
inline Process* start_node(Node* node, const std::string& bin, SpawnOptions o, Line line = Line::kPty,
                           const std::vector<std::string>& extra = {}) {
  prepare_capture_node(node);
  std::vector<std::string> argv = {bin};
  if (line == Line::kPty) {
    if (!open_pty_to_all(node).empty()) return nullptr;
    argv.insert(argv.end(), {"-hp", Node::kPtyDevice});
  } else {
    const std::string relay = built_program("tests/support/hwtun_relay");
    if (relay.empty()) return nullptr;
    // A port of its own per start: an earlier relay of the node may still
    // be ending.
    static std::atomic<int> starts{0};
    const std::string port = std::to_string(10000 + starts++ % 20000);
    const std::string status = node->path("/hwtun_relay_" + port);
    SpawnOptions ro;
    ro.name = "hwtun_relay_" + port;
    if (node->spawn({relay, port, "/tmp/bt-server-bredr", status}, ro) == nullptr) return nullptr;
    if (!hvpd_test::wait_until([&] { return hvpd_test::read_file(status).find("ready") != std::string::npos; },
                               milliseconds(20000)))
      return nullptr;
    argv.insert(argv.end(), {"-hwtun", "127.0.0.1", "-hwtport", port});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  return node->spawn(argv, std::move(o));
}

// Starts the daemon (logged as "hvpd") on the node's serial line, with
// `extra` options after the port; null on failure (see node->error()).
inline Process* spawn_hvpd(Node* node, const std::string& bin, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {bin, "-hp", Node::kPtyDevice};
  argv.insert(argv.end(), extra.begin(), extra.end());
  SpawnOptions o;
  o.name = "hvpd";
  return node->spawn(argv, o);
}

// True once `text` is in the process's log, false after `limit`.
inline bool wait_log(Process* d, const std::string& text, milliseconds limit) {
  return hvpd_test::wait_until([&] { return d->log().find(text) != std::string::npos; }, limit);
}

// How long a daemon may take to exit after SIGTERM: its shutdown wait (at
// most links + 1 s), then, in sanitizer builds, the leak check at exit, which
// takes seconds on a loaded machine. Bounds on the shutdown itself are read
// from the daemon's log (log_ms_between), not from when the process ends.
inline constexpr milliseconds kExitLimit{60000};

// Milliseconds from the first log line holding `from` to the first holding
// `to` after it, by the lines' "MM-DD HH:MM:SS.mmm" stamps; -1 when missing.
inline long log_ms_between(const std::string& log, const std::string& from, const std::string& to) {
  auto stamp_of = [&](size_t at) -> long {
    const size_t bol = log.rfind('\n', at);
    int mo = 0, dd = 0, h = 0, m = 0, s = 0, ms = 0;
    if (std::sscanf(log.c_str() + (bol == std::string::npos ? 0 : bol + 1), "%d-%d %d:%d:%d.%d", &mo, &dd, &h, &m, &s,
                    &ms) != 6)
      return -1;
    return ((h * 60L + m) * 60L + s) * 1000L + ms;
  };
  const size_t a = log.find(from);
  if (a == std::string::npos) return -1;
  const size_t b = log.find(to, a);
  if (b == std::string::npos) return -1;
  const long t0 = stamp_of(a), t1 = stamp_of(b);
  if (t0 < 0 || t1 < 0) return -1;
  return t1 >= t0 ? t1 - t0 : t1 - t0 + 24L * 3600 * 1000;  // past midnight
}

// Ends the daemon with SIGTERM, then hands back its snoop capture under the
// node's /mnt/sdcard, checked by tshark. Use with ASSERT_NO_FATAL_FAILURE.
inline void stop_and_check_capture(Process* d, const Node* node, std::string* cap) {
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(kExitLimit).has_value()) << d->log();
  *cap = capture_in(node->path("/mnt/sdcard"));
  ASSERT_FALSE(cap->empty()) << "no capture";
  EXPECT_TRUE(CaptureIsClean(*cap));
}


// A scripted peer of tests/support/bin/ in a node: the daemon with a script,
// writing its progress lines to a file the test reads and, when it has one,
// taking commands from a FIFO.
struct ScriptedPeer {
  Node* node = nullptr;
  Process* proc = nullptr;
  std::string out, fifo, addr;  // addr: from its "addr " line, once started by start_peer_on
  std::string text() const { return hvpd_test::read_file(out); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  bool wait_for(const std::string& what, milliseconds limit) const {
    return hvpd_test::wait_until([&] { return has(what); }, limit);
  }
  std::vector<std::string> lines(const std::string& prefix) const { return lines_with(text(), prefix); }
  // The rest of the first line starting with `prefix`, or "".
  std::string after(const std::string& prefix) const {
    for (const std::string& l : lines(prefix)) return l.substr(prefix.size());
    return {};
  }
  // The last line that starts with `prefix` ("" when none).
  std::string last(const std::string& prefix) const {
    const std::vector<std::string> ls = lines(prefix);
    return ls.empty() ? std::string() : ls.back();
  }
  // Writes one command line to the FIFO. Use with ASSERT_NO_FATAL_FAILURE.
  void cmd(const std::string& line) const {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo;
    const std::string l = line + "\n";
    EXPECT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    close(fd);
  }
  std::string dump() const { return "--- " + (node ? node->name() : "") + " out:\n" + text(); }
  // Until a peer with a "links" command ("links N") has no ACL link left.
  bool links_gone(milliseconds limit) const {
    return hvpd_test::wait_until(
        [&] {
          const size_t before = lines("links ").size();
          cmd("links");
          const auto answered = [&] { return lines("links ").size() > before; };
          return hvpd_test::wait_until(answered, milliseconds(10000)) && lines("links ").back() == "links 0";
        },
        limit);
  }
};

// Starts `bin` on the node's `line` with a capture kept, its progress file
// named in `out_var` (and a command FIFO in `cmd_var`, when given), and `env`
// (logged as `name`); proc is null on failure (see node->error()).
inline ScriptedPeer start_scripted_peer(Node* node, const std::string& bin, const std::string& name,
                                        const std::string& out_var,
                                        const std::vector<std::pair<std::string, std::string>>& env = {},
                                        const std::string& cmd_var = "", Line line = Line::kPty) {
  ScriptedPeer p;
  p.node = node;
  p.out = node->path("/" + name + "_out.txt");
  SpawnOptions o;
  o.name = name;
  o.env = {{out_var, p.out}};
  if (!cmd_var.empty()) {
    p.fifo = node->path("/" + name + "_cmd");
    if (mkfifo(p.fifo.c_str(), 0600) != 0) return p;
    o.env.push_back({cmd_var, p.fifo});
  }
  o.env.insert(o.env.end(), env.begin(), env.end());
  p.proc = start_node(node, bin, o, line);
  return p;
}

// A daemon driven through hvpctl, and the address hvpctl reports for it
// (upper case, as hvpctl prints it).
struct CtlDaemon {
  Node* node = nullptr;
  Process* d = nullptr;
  std::string addr;
};

// Runs a program in the node: its exit code (-1 when it did not start or end
// in time) and its output.
inline std::pair<int, std::string> run_ctl(Node* node, const std::vector<std::string>& argv, const std::string& name,
                                           milliseconds limit = milliseconds(60000)) {
  SpawnOptions o;
  o.name = name;
  Process* p = node->spawn(argv, o);
  if (p == nullptr) return {-1, node->error()};
  const int code = p->wait(limit).value_or(-1);
  return {code, p->log()};
}

// Prepares the node (capture, trace levels, the system properties in
// `props`), starts its daemon on `line`, waits for the device to be up and for `ready`
// in its log (when given), and takes the address from `hvpctl info`. Use with
// ASSERT_NO_FATAL_FAILURE.
inline void start_ctl_daemon(Node* node, const std::string& bin, const std::string& ctl, const std::string& tag,
                             CtlDaemon* out, const std::vector<std::pair<std::string, std::string>>& props = {},
                             const std::string& ready = "", Line line = Line::kPty) {
  std::filesystem::create_directories(node->path("/data/misc/bluetoothd"));
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "4";
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTM")) << "5";
  for (const auto& [key, value] : props) std::ofstream(node->path("/data/property/" + key)) << value;
  out->node = node;
  SpawnOptions o;
  o.name = "hvpd";
  out->d = start_node(node, bin, o, line);
  ASSERT_NE(out->d, nullptr) << node->error();
  ASSERT_TRUE(wait_log(out->d, "btm: device status 0", milliseconds(20000))) << out->d->log();
  if (!ready.empty()) {
    ASSERT_TRUE(wait_log(out->d, ready, milliseconds(20000))) << out->d->log();
  }
  std::pair<int, std::string> info;
  ASSERT_TRUE(hvpd_test::wait_until(
      [&] {
        info = run_ctl(node, {ctl, "info"}, "info-" + tag, milliseconds(10000));
        return info.first == 0;
      },
      std::chrono::seconds(15)))
      << info.second << out->d->log();
  const size_t at = info.second.find("address ");
  ASSERT_NE(at, std::string::npos) << info.second;
  out->addr = info.second.substr(at + 8, 17);
}

// A fixture with one sandbox per test (named after it) and a peer program of
// tests/support/bin/; skipped where no sandbox can be made.
class PeerSandboxTest : public ::testing::Test {
 protected:
  // Call first in SetUp (with ASSERT_NO_FATAL_FAILURE; it may skip).
  void open_sandbox(const std::string& program) {
    if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
    bin_ = built_program("tests/support/" + program);
    ASSERT_FALSE(bin_.empty()) << program << " not built";
    sbx_ = std::make_unique<Sandbox>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
  }
  Node* node() {
    Node* n = sbx_->add_node();
    EXPECT_NE(n, nullptr) << sbx_->error();
    return n;
  }
  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
};

// start_scripted_peer on `node`, waited for until `ready` is in its progress
// file, with the address of its "addr " line. Use with ASSERT_NO_FATAL_FAILURE.
inline void start_peer_on(Node* node, const std::string& bin, const std::string& name, const std::string& out_var,
                          const std::string& cmd_var, const std::vector<std::pair<std::string, std::string>>& env,
                          const std::string& ready, ScriptedPeer* p, Line line = Line::kPty) {
  *p = start_scripted_peer(node, bin, name, out_var, env, cmd_var, line);
  ASSERT_NE(p->proc, nullptr) << node->error();
  ASSERT_TRUE(p->wait_for(ready, milliseconds(40000))) << p->dump() << p->proc->log();
  ASSERT_TRUE(p->wait_for("addr ", milliseconds(40000))) << p->dump() << p->proc->log();
  p->addr = p->after("addr ").substr(0, 12);
}

// Two peers of tests/support/bin/ on `line`, in new nodes a and b: `bin`
// with <prefix>_MODE=`modes.first` in a, waited for until `ready` and its
// address, then with <prefix>_MODE=`modes.second` and <prefix>_ADDR=a's
// address in b; both with <prefix>_OUT (their progress) and `env`. Use with
// ASSERT_NO_FATAL_FAILURE.
struct PeerPair {
  Node* a = nullptr;
  Node* b = nullptr;
  ScriptedPeer first, second;
};
inline void start_peer_pair(Sandbox& sbx, const std::string& bin, const std::string& prefix,
                            const std::pair<std::string, std::string>& modes,
                            const std::vector<std::pair<std::string, std::string>>& env, const std::string& ready,
                            PeerPair* p, Line line = Line::kPty) {
  p->a = sbx.add_node(node_on(line));
  p->b = sbx.add_node(node_on(line));
  ASSERT_TRUE(p->a != nullptr && p->b != nullptr) << sbx.error();
  const std::string name = std::filesystem::path(bin).filename().string();
  std::vector<std::pair<std::string, std::string>> ea = env, eb = env;
  ea.push_back({prefix + "_MODE", modes.first});
  ASSERT_NO_FATAL_FAILURE(
      start_peer_on(p->a, bin, name + "_" + modes.first, prefix + "_OUT", "", ea, ready, &p->first, line));
  eb.push_back({prefix + "_MODE", modes.second});
  eb.push_back({prefix + "_ADDR", p->first.addr});
  p->second = start_scripted_peer(p->b, bin, name + "_" + modes.second, prefix + "_OUT", eb, "", line);
  ASSERT_NE(p->second.proc, nullptr) << p->b->error();
}

// SIGTERM ends the peer cleanly (exit 0) within kExitLimit; its capture
// is handed back. Use with ASSERT_NO_FATAL_FAILURE.
inline void stop_clean(const ScriptedPeer& p, std::string* cap) {
  ASSERT_TRUE(p.proc->signal(SIGTERM));
  const auto rc = p.proc->wait(kExitLimit);
  ASSERT_TRUE(rc.has_value()) << "no exit after SIGTERM\n" << p.proc->log();
  EXPECT_EQ(*rc, 0) << p.proc->log();
  *cap = capture_in(p.node->path("/mnt/sdcard"));
  ASSERT_FALSE(cap->empty()) << "no capture";
}

// Two daemons driven through hvpctl with the profile modules started (the
// framework has Bluetooth on), each in its node of one sandbox; B is
// discoverable; both on `line`. Use with ASSERT_NO_FATAL_FAILURE.
struct CtlPair {
  std::string bin, ctl;
  std::unique_ptr<Sandbox> sbx;
  Node* na = nullptr;
  Node* nb = nullptr;
  CtlDaemon a, b;
};
inline void start_ctl_pair(const std::string& label, CtlPair* w, Line line = Line::kPty) {
  w->bin = hvpd_test::hvpd_binary();
  w->ctl = built_program("tools/hvpctl");
  ASSERT_FALSE(w->bin.empty()) << "hvpd not built";
  ASSERT_FALSE(w->ctl.empty()) << "hvpctl not built";
  w->sbx = std::make_unique<Sandbox>(label);
  ASSERT_TRUE(w->sbx->ok()) << w->sbx->error();
  w->na = w->sbx->add_node(node_on(line));
  w->nb = w->sbx->add_node(node_on(line));
  ASSERT_NE(w->na, nullptr) << w->sbx->error();
  ASSERT_NE(w->nb, nullptr) << w->sbx->error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  const std::string ready = "btapp_bts_init: sub-system BTS registered";
  ASSERT_NO_FATAL_FAILURE(start_ctl_daemon(w->na, w->bin, w->ctl, "a", &w->a, on, ready, line));
  ASSERT_NO_FATAL_FAILURE(start_ctl_daemon(w->nb, w->bin, w->ctl, "b", &w->b, on, ready, line));
  const auto r = run_ctl(w->nb, {w->ctl, "discoverable", "on"}, "disc-b");
  ASSERT_EQ(r.first, 0) << r.second;
}

// hvpctl (`ctl` with `args`, logged as `name`) with its standard input fed
// from the node's file `in`, which the test appends to with type(); null on
// failure (see node->error()).
inline Process* spawn_fed(Node* node, const std::string& ctl, const std::string& in, const std::string& args,
                          const std::string& name) {
  std::ofstream(node->path("/" + in)).flush();
  chown_tree(node->root());
  SpawnOptions o;
  o.name = name;
  return node->spawn({"sh", "-c", "tail -f " + in + " | exec " + ctl + " " + args}, o);
}
inline void type(Node* node, const std::string& in, const std::string& text) {
  std::ofstream(node->path("/" + in), std::ios::app) << text << std::flush;
}

// Each node's daemon answers pairing as a person would say yes (secure
// simple pairing authenticates every link). Use with ASSERT_NO_FATAL_FAILURE.
inline void start_yes_agents(const std::string& ctl, std::initializer_list<Node*> nodes,
                             std::vector<Process*>* agents = nullptr) {
  for (Node* n : nodes) {
    SpawnOptions o;
    o.name = "agent";
    Process* agent = n->spawn({ctl, "agent", "--yes"}, o);
    ASSERT_NE(agent, nullptr) << n->error();
    ASSERT_TRUE(wait_log(agent, "agent: answering", milliseconds(20000))) << agent->log();
    if (agents != nullptr) agents->push_back(agent);
  }
}

}  // namespace hvp::test
