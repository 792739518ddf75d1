// The system-test sandbox itself: btvirt reached over the pty, namespaces
// that really separate, processes run inside, clean-up, and the capture check.
#include "tests/support/sandbox.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/h4_pty.h"
#include "tests/support/tshark_check.h"

namespace hvp::test {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Covers one command's reply. inquire uses a longer limit of its own, because an inquiry runs for
// seconds before it completes.
constexpr milliseconds kEventTimeout(3000);

// Sends raw H4 bytes and returns the next packet, type byte included.
Bytes exchange(H4Pty& line, const Bytes& out) {
  EXPECT_TRUE(line.write(out)) << line.error();
  auto p = line.read_packet(kEventTimeout);
  // EXPECT rather than ASSERT, since gtest's ASSERT macros only compile in functions returning
  // void. A timeout therefore records a failure and yields empty Bytes, and callers must check the
  // size before indexing.
  EXPECT_TRUE(p.has_value()) << "no answer to " << ToHex(out) << ": " << line.error();
  return p ? p->wire() : Bytes();
}

// Resets the node's controller and returns its address in wire order.
std::array<uint8_t, 6> reset_and_read_bdaddr(Node& node) {
  // Stays all zero on each early return, so a caller that goes on after a failure compares zeros,
  // not a real address.
  std::array<uint8_t, 6> addr{};
  H4Pty line;
  EXPECT_TRUE(line.open(node.pty_path())) << line.error();
  if (!line.is_open()) return addr;
  EXPECT_EQ(ToHex(exchange(line, {0x01, 0x03, 0x0c, 0x00})), "04 0e 04 01 03 0c 00");
  Bytes ev = exchange(line, {0x01, 0x09, 0x10, 0x00});
  // Command Complete, 10 parameter bytes: ncmd 1, opcode 0x1009, status 0, address.
  EXPECT_EQ(ev.size(), 13u) << ToHex(ev);
  // 13 is the type byte, the event code, the length byte and 10 parameters. The check also guards
  // the copy below: bytes 7 to 12 are exactly the six that addr can hold.
  if (ev.size() != 13) return addr;
  EXPECT_EQ(ToHex(std::span<const uint8_t>(ev.data(), 7)), "04 0e 0a 01 09 10 00");
  std::copy(ev.begin() + 7, ev.end(), addr.begin());
  EXPECT_NE(addr, (std::array<uint8_t, 6>{})) << "controller address is all zero";
  return addr;
}

bool path_exists(const std::string& p) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink still counts as existing. Any lstat error,
  // not just a missing file, reads as absent.
  return lstat(p.c_str(), &st) == 0;
}

// A listening abstract socket made in the calling thread's network namespace.
int listen_abstract(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a;
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  // The zero byte left at sun_path[0] is what makes the name abstract, with no file behind it. The
  // name must fit in the rest of sun_path, 107 bytes on Linux.
  std::memcpy(a.sun_path + 1, name.data(), name.size());
  // In an abstract name every byte within the length counts, trailing zeros included. The length
  // must stop at the last character: a 19-character name gives 2 + 1 + 19 = 22, where sizeof a
  // would bind a different name.
  socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  // The caller owns the descriptor. The name stays taken until it is closed.
  return fd;
}

// Runs a shell line in the node; its exit code (-1 when it did not finish).
int sh(Node& node, const std::string& line, std::string* log = nullptr) {
  SpawnOptions opt;
  opt.name = "sh";
  Process* p = node.spawn({"sh", "-c", line}, opt);
  EXPECT_NE(p, nullptr) << node.error();
  if (p == nullptr) return -1;
  // Ten seconds bounds a hung command. The log is copied whether or not the command finished, but
  // is left untouched if the spawn itself failed.
  auto code = p->wait(milliseconds(10000));
  if (log) *log = p->log();
  return code.value_or(-1);
}

// Gone, or a zombie nobody has reaped yet: either way no longer running.
bool pid_dead(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  // No entry in /proc means the process is gone. A pid of -1 has no entry either and reads as
  // dead, so a caller has to know that it holds a real pid.
  if (!std::getline(f, stat)) return true;
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so the search runs from the end. In "123 (sleep) Z 1" the last ')' is at 10 and the state
  // letter at 12.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool wait_dead(pid_t pid, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pid_dead(pid)) {
    // The pid is tested before the clock, so even a zero timeout looks at least once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(sandbox, ControllerAnswersResetAndReadBdAddrOverThePty) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("reset");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* node = sbx.add_node();
  ASSERT_NE(node, nullptr) << sbx.error();
  EXPECT_EQ(node->pty_path(), node->root() + "/dev/ttyHS0");
  reset_and_read_bdaddr(*node);
  // The serial line outlives its opener, as a UART does: a second open
  // reaches the same controller.
  H4Pty again;
  ASSERT_TRUE(again.open(node->pty_path())) << again.error();
  EXPECT_EQ(ToHex(exchange(again, {0x01, 0x03, 0x0c, 0x00})), "04 0e 04 01 03 0c 00");
  // The process serving the pty has to survive the first opener closing it, not be restarted for
  // the second.
  EXPECT_TRUE(node->serial()->running());
}

TEST(sandbox, TwoSandboxesAtOnceDoNotSeeEachOther) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox a("iso-a"), b("iso-b");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  Node* a0 = a.add_node();
  ASSERT_NE(a0, nullptr) << a.error();
  Node* a1 = a.add_node();
  ASSERT_NE(a1, nullptr) << a.error();
  Node* b0 = b.add_node();
  ASSERT_NE(b0, nullptr) << b.error();
  EXPECT_NE(a.dir(), b.dir());
  EXPECT_NE(a0->root(), a1->root());

  // One emulator gives every connection a new controller; b's first
  // controller matching a's first shows b has an emulator of its own.
  auto addr_a0 = reset_and_read_bdaddr(*a0);
  auto addr_a1 = reset_and_read_bdaddr(*a1);
  auto addr_b0 = reset_and_read_bdaddr(*b0);
  EXPECT_NE(addr_a0, addr_a1) << "two nodes of one sandbox share a controller";
  // Relies on emulators handing out the same address sequence. A shared emulator would give b0 a
  // third, different address.
  EXPECT_EQ(addr_b0, addr_a0) << "sandbox b reached sandbox a's btvirt";

  // Separate /tmp: each has its own btvirt socket, and a file made in one is
  // in neither the other nor the host's /tmp.
  struct stat sa, sb;
  ASSERT_EQ(stat(a.inner("/tmp/bt-server-bredr").c_str(), &sa), 0);
  ASSERT_EQ(stat(b.inner("/tmp/bt-server-bredr").c_str(), &sb), 0);
  // Different device numbers mean two separate mounts. Two directories on one filesystem would
  // report the same st_dev.
  EXPECT_NE(sa.st_dev, sb.st_dev);
  // The pid keeps the name apart from those of tests running in parallel, which share the host's
  // /tmp.
  std::string marker = "/tmp/hvpd-sbx-marker-" + std::to_string(getpid());
  EXPECT_EQ(sh(*a0, "echo a > " + marker), 0);
  EXPECT_TRUE(path_exists(a.inner(marker)));
  EXPECT_EQ(sh(*a1, "test -f " + marker), 0) << "nodes of one sandbox share its /tmp";
  // Exactly 1 is test's answer for a missing file. Accepting any non-zero code would also let
  // through -1 from a shell that never ran or finished.
  EXPECT_EQ(sh(*b0, "test -e " + marker), 1);
  EXPECT_FALSE(path_exists(marker));
  // The host's own files under /tmp (build trees) still show through.
  std::string host_file = "/tmp/hvpd-sbx-hostfile-" + std::to_string(getpid());
  { std::ofstream(host_file) << "host\n"; }
  // A sandbox that carries a warning may lack the host's /tmp files, so this part is checked only
  // when there is none.
  if (a.warning().empty()) {
    EXPECT_EQ(sh(*a0, "grep -q host " + host_file), 0);
  }
  std::remove(host_file.c_str());

  // Abstract sockets are per node: visible in the node that bound it only.
  std::string name = "hvpd-sbx-probe-" + std::to_string(getpid());
  int lfd = -1;
  // A socket belongs to the network namespace in which it was created, so lfd keeps listening in
  // a0 after in_net has returned.
  ASSERT_TRUE(a0->in_net([&] { lfd = listen_abstract(name); })) << a0->error();
  ASSERT_GE(lfd, 0) << std::strerror(errno);
  // Nobody calls accept: the connection completes as soon as it enters the listen backlog. This
  // success shows that the refusals below come from separation and not from a broken listener.
  int c = a0->connect_abstract(name);
  EXPECT_GE(c, 0) << std::strerror(errno);
  if (c >= 0) close(c);
  for (Node* other : {a1, b0}) {
    // Cleared so that a value left by an earlier call cannot pass for this attempt's error.
    errno = 0;
    int fd = other->connect_abstract(name);
    EXPECT_LT(fd, 0) << other->name() << " reached a0's abstract socket";
    // Refused is what Linux reports for an abstract name nobody has bound. Another error would
    // mean the attempt failed for some reason other than separation.
    EXPECT_EQ(errno, ECONNREFUSED);
    if (fd >= 0) close(fd);
  }
  int host_fd = listen_abstract(name);  // the host's namespace is free too
  EXPECT_GE(host_fd, 0) << std::strerror(errno);
  if (host_fd >= 0) close(host_fd);
  int b_fd = -1;
  ASSERT_TRUE(b0->in_net([&] { b_fd = listen_abstract(name); }));
  EXPECT_GE(b_fd, 0) << "same name taken in b0: " << std::strerror(errno);
  if (b_fd >= 0) close(b_fd);
  // A process started in a node lives in that node's network namespace.
  EXPECT_EQ(sh(*a0, "grep -q '@" + name + "' /proc/net/unix"), 0);
  // /proc/net/unix lists the sockets of the reader's own namespace and shows the leading zero byte
  // as '@'. grep returns 1 for no match and 2 for an error, so 1 is a real "not there".
  EXPECT_EQ(sh(*a1, "grep -q '@" + name + "' /proc/net/unix"), 1);
  // Closed last, because the name has to stay bound through all the checks above, including a0's
  // look at /proc/net/unix.
  close(lfd);
}

// Addresses found by an inquiry from node (standard results, mode 0).
std::vector<std::array<uint8_t, 6>> inquire(Node& node) {
  std::vector<std::array<uint8_t, 6>> found;
  H4Pty line;
  EXPECT_TRUE(line.open(node.pty_path())) << line.error();
  // GIAC, 2 x 1.28 s, unlimited responses.
  const uint8_t params[] = {0x33, 0x8b, 0x9e, 0x02, 0x00};
  EXPECT_TRUE(line.send_command(0x0401, params)) << line.error();
  // Well beyond the 2.56 s the inquiry lasts. The deadline is only tested between packets, so a
  // read begun just before it can add up to another 8 s.
  auto deadline = std::chrono::steady_clock::now() + milliseconds(8000);
  while (std::chrono::steady_clock::now() < deadline) {
    auto p = line.read_packet(milliseconds(8000));
    if (!p) break;
    // body starts at the event code, with the type byte held apart. Two bytes, code and length,
    // are the least an event can have.
    if (p->type != kH4Event || p->body.size() < 2) continue;
    uint8_t code = p->body[0];
    if (code == 0x01) return found;  // Inquiry Complete
    // Command Status carries its status right after the length byte. A refusal is recorded as a
    // failure, but the loop goes on reading until Inquiry Complete or a timeout.
    if (code == 0x0f && p->body.size() >= 3) {
      EXPECT_EQ(p->body[2], 0x00) << "inquiry refused: " << ToHex(p->body);
    }
    if (code == 0x02 && p->body.size() >= 3) {
      size_t n = p->body[2];
      // The size test keeps a count larger than the packet from reading past its end. The first
      // address needs a body of at least 9 bytes and is read from bytes 3 to 8.
      for (size_t i = 0; i < n && 3 + 6 * (i + 1) <= p->body.size(); ++i) {
        std::array<uint8_t, 6> a;
        std::copy_n(p->body.begin() + static_cast<long>(3 + 6 * i), 6, a.begin());
        // A device that answers more than once is listed more than once, which is harmless to a
        // caller that only searches.
        found.push_back(a);
      }
    }
  }
  // Reached on a read timeout or the deadline. The addresses gathered so far are still returned.
  ADD_FAILURE() << "no Inquiry Complete: " << line.error();
  return found;
}

// An ASSERT in here ends only this function; the calling test runs on. The line object is gone
// before the inquiry starts, so the scan setting has to last in the controller without an open
// line.
void make_discoverable(Node& node) {
  H4Pty line;
  ASSERT_TRUE(line.open(node.pty_path())) << line.error();
  const uint8_t inquiry_and_page_scan[] = {0x03};
  ASSERT_TRUE(line.send_command(0x0c1a, inquiry_and_page_scan)) << line.error();
  auto done = line.wait_command_done(0x0c1a, kEventTimeout);
  ASSERT_TRUE(done.has_value()) << line.error();
  EXPECT_EQ(ToHex(done->wire()), "04 0e 04 01 1a 0c 00");
}

TEST(sandbox, SandboxesHaveSeparateAirs) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  // Each emulator numbers its controllers alike, so b's discoverable node is
  // its third: an address a's nodes never have.
  Sandbox a("air-a"), b("air-b");
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  Node* a0 = a.add_node();
  Node* a1 = a.add_node();
  ASSERT_TRUE(a0 && a1) << a.error();
  Node* b_nodes[3];
  for (Node*& n : b_nodes) {
    n = b.add_node();
    ASSERT_NE(n, nullptr) << b.error();
  }
  auto addr_a0 = reset_and_read_bdaddr(*a0);
  auto addr_a1 = reset_and_read_bdaddr(*a1);
  std::array<uint8_t, 6> addr_b[3];
  for (int i = 0; i < 3; ++i) addr_b[i] = reset_and_read_bdaddr(*b_nodes[i]);
  // If b's third address matched one of a's, the absence check at the end could not tell the two
  // sandboxes apart.
  ASSERT_NE(addr_b[2], addr_a0);
  ASSERT_NE(addr_b[2], addr_a1);
  // Must come after the address reads, because those reset the controller, and a reset turns
  // scanning off again.
  make_discoverable(*a1);
  make_discoverable(*b_nodes[2]);

  auto found = inquire(*a0);
  // The control for the next check: only an inquiry that does find a1 makes the absence of b's
  // node meaningful.
  EXPECT_NE(std::find(found.begin(), found.end(), addr_a1), found.end()) << "a0 does not see a1";
  EXPECT_EQ(std::find(found.begin(), found.end(), addr_b[2]), found.end()) << "a0 sees a node of sandbox b";
}

TEST(sandbox, EachNodeHasItsOwnLoopback) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("loopback");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* n0 = sbx.add_node({.controller = false});
  Node* n1 = sbx.add_node({.controller = false});
  ASSERT_TRUE(n0 && n1) << sbx.error();
  EXPECT_TRUE(n0->pty_path().empty());
  // lo is up (a TCP round trip on 127.0.0.1 works), and the same port is
  // free again in the other node.
  uint16_t port = 0;
  int listener = -1;
  // A wanted port of 0 lets the kernel choose a free one, and getsockname reports which. On
  // failure it returns -1 and leaves *got unset; on success the caller closes the descriptor.
  auto listen_tcp = [](uint16_t want, uint16_t* got) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in in;
    std::memset(&in, 0, sizeof in);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(want);
    socklen_t len = sizeof in;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&in), len) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&in), &len) != 0) {
      close(fd);
      return -1;
    }
    *got = ntohs(in.sin_port);
    return fd;
  };
  ASSERT_TRUE(n0->in_net([&] {
    listener = listen_tcp(0, &port);
    // Leaves only the lambda. The ASSERT_GE after in_net then reports the failed listener.
    if (listener < 0) return;
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in to;
    std::memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    EXPECT_EQ(connect(c, reinterpret_cast<struct sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    close(c);
  }));
  ASSERT_GE(listener, 0) << std::strerror(errno);
  int again = -1;
  uint16_t port1 = 0;
  // n0's listener is still open at this point. In a shared namespace this bind to the same address
  // and port would fail as already in use.
  ASSERT_TRUE(n1->in_net([&] { again = listen_tcp(port, &port1); }));
  EXPECT_GE(again, 0) << "port " << port << " of n0 is taken in n1";
  if (again >= 0) close(again);
  close(listener);
}

TEST(sandbox, SpawnRunsInsideTheNodeWithItsRoot) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("spawn");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* node = sbx.add_node();
  ASSERT_NE(node, nullptr) << sbx.error();
  for (const char* sub : {"data/property", "sys/power", "dev", "etc/bluetooth", "sdcard"}) {
    struct stat st;
    EXPECT_TRUE(stat(node->path(std::string("/") + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << sub;
  }
  std::string log;
  // Each test prints its word only on success, and the final echo makes the shell return 0
  // regardless, so a missing item shows up in the log checks below rather than here.
  ASSERT_EQ(sh(*node,
               "echo root=$HVPD_ROOT; echo cwd=$(pwd); echo extra=$EXTRA; echo home=${HOME-unset}; "
               "test -S /tmp/bt-server-bredr && echo btvirt; test -e " + node->pty_path() + " && echo pty; "
               "echo oops >&2",
               &log),
            0);
  // The newline ends the match, so a longer path that merely starts with the root does not pass.
  EXPECT_NE(log.find("root=" + node->root() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd=" + node->root() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("btvirt\n"), std::string::npos) << log;
  EXPECT_NE(log.find("pty\n"), std::string::npos) << log;
  EXPECT_NE(log.find("oops\n"), std::string::npos) << "stderr not in the log: " << log;

  // The daemon drops to the Bluetooth user: its tree and its UART stay usable.
  if (geteuid() == 0 && !find_in_path("setpriv").empty()) {
    // The relative paths depend on the shell starting in the node's root, as checked above.
    // Supplementary groups are cleared so that access must come from the Bluetooth uid and gid
    // alone, and exec 3<> opens the pty for reading and writing without sending a byte.
    EXPECT_EQ(sh(*node, "setpriv --reuid=" + std::to_string(kBluetoothUid) + " --regid=" +
                            std::to_string(kBluetoothUid) + " --clear-groups sh -c '" +
                            "echo 1 > data/property/probe && echo x > sys/power/wake_lock && "
                            "echo x > sdcard/f && exec 3<> " + node->pty_path() + "'",
                 &log),
              0)
        << log;
  }

  SpawnOptions env_opt;
  env_opt.env = {{"EXTRA", "x1"}};
  env_opt.unset = {"HOME"};
  env_opt.log_path = sbx.dir() + "/logs/env-check.log";
  // ${HOME-unset} gives "unset" only when the variable does not exist. A HOME that was merely
  // emptied would print nothing.
  Process* p = node->spawn({"sh", "-c", "echo extra=$EXTRA home=${HOME-unset}"}, env_opt);
  ASSERT_NE(p, nullptr) << node->error();
  EXPECT_EQ(p->wait(milliseconds(10000)), 0);
  EXPECT_EQ(p->log(), "extra=x1 home=unset\n");

  struct Case {
    const char* what;
    std::vector<std::string> argv;
    int signal;  // sent once it runs; 0 = none
    int code;
  };
  // A death by signal is reported the shell's way, as 128 plus the number: 137 for SIGKILL, 143
  // for SIGTERM. In the last case "exit 0" keeps sh alive as the parent of sleep, so 143 shows
  // that sh itself was hit; losing only its child would give 0.
  const Case cases[] = {
      {"exit code comes back", {"sh", "-c", "exit 7"}, 0, 7},
      {"killed by signal", {"sleep", "30"}, SIGKILL, 128 + SIGKILL},
      {"terminated", {"sh", "-c", "sleep 30; exit 0"}, SIGTERM, 128 + SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Process* q = node->spawn(c.argv);
    ASSERT_NE(q, nullptr) << node->error();
    EXPECT_GT(q->ns_pid(), 0);
    // One process has two numbers, one inside the sandbox and one on the host. Equal values would
    // mean it shares the host's numbering.
    EXPECT_NE(q->ns_pid(), q->pid()) << "not in the sandbox's PID namespace";
    if (c.signal != 0) {
      // An empty result means still running. The short wait also gives the program time to start
      // before the signal, and wait can be called again afterwards.
      EXPECT_FALSE(q->wait(milliseconds(100)).has_value()) << "exited early";
      EXPECT_TRUE(q->signal(c.signal));
    }
    EXPECT_EQ(q->wait(milliseconds(5000)), c.code);
  }

  Process* slow = node->spawn({"sleep", "30"});
  ASSERT_NE(slow, nullptr);
  // 143 shows that SIGTERM was enough and that stop did not have to end with SIGKILL.
  EXPECT_EQ(slow->stop(milliseconds(2000)), 128 + SIGTERM);

  // A missing program or a bad working directory must come back from spawn as nullptr with a
  // reason in error(), not as a Process that exits at once.
  EXPECT_EQ(node->spawn({"hvpd-no-such-program"}), nullptr);
  EXPECT_NE(node->error().find("not found"), std::string::npos) << node->error();
  SpawnOptions bad_cwd;
  bad_cwd.cwd = "/nonexistent-dir";
  EXPECT_EQ(node->spawn({"sh"}, bad_cwd), nullptr);
  EXPECT_NE(node->error().find("chdir"), std::string::npos) << node->error();
}

TEST(sandbox, ProbeProgramTalksToTheControllerFromInside) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  std::string probe = std::string(HVPD_BINARY_DIR) + "/tests/support/h4_probe";
  ASSERT_EQ(access(probe.c_str(), X_OK), 0) << probe << " not built";
  Sandbox sbx("probe");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  // With a warning, host files under /tmp may not show inside the sandbox, so a probe built there
  // could not be started.
  if (!sbx.warning().empty() && probe.rfind("/tmp/", 0) == 0) GTEST_SKIP() << sbx.warning();
  Node* node = sbx.add_node();
  ASSERT_NE(node, nullptr) << sbx.error();
  Process* p = node->spawn({probe, node->pty_path()});
  ASSERT_NE(p, nullptr) << node->error();
  EXPECT_EQ(p->wait(milliseconds(10000)), 0) << p->log();
  std::string log = p->log();
  EXPECT_NE(log.find("< 04 0e 04 01 03 0c 00"), std::string::npos) << log;
  EXPECT_NE(log.find("Read Local Version Information"), std::string::npos) << log;
  EXPECT_NE(log.find("BD_ADDR "), std::string::npos) << log;
}

TEST(sandbox, EverythingGoesWithTheSandbox) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  std::string dir;
  // Plain copies, because the Sandbox, Node and Process objects they come from are gone when the
  // checks run.
  pid_t init = -1, btvirt = -1, socat = -1, child = -1;
  {
    Sandbox sbx("cleanup");
    ASSERT_TRUE(sbx.ok()) << sbx.error();
    Node* node = sbx.add_node();
    ASSERT_NE(node, nullptr) << sbx.error();
    Process* p = node->spawn({"sleep", "30"});
    ASSERT_NE(p, nullptr) << node->error();
    dir = sbx.dir();
    init = sbx.init_pid();
    btvirt = sbx.btvirt()->pid();
    socat = node->serial()->pid();
    child = p->pid();
  }
  EXPECT_FALSE(path_exists(dir));
  // Checked without waiting, unlike in the killed-owner test: the destructor must not return
  // before these processes have ended.
  for (pid_t pid : {init, btvirt, socat, child}) EXPECT_TRUE(pid_dead(pid)) << pid;
}

TEST(sandbox, KilledOwnerTakesTheSandboxAlong) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  // A test process killed outright (a ctest timeout) runs no destructor: the
  // kernel must still end everything in its sandbox. (The sandbox's init
  // itself lingers until the host's init has reaped the killed processes,
  // which the dead owner had started and so no longer reaps.)
  int pfd[2];
  ASSERT_EQ(pipe(pfd), 0);
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    close(pfd[0]);
    Sandbox sbx("orphan");
    Node* node = sbx.ok() ? sbx.add_node() : nullptr;
    Process* p = node != nullptr ? node->spawn({"sleep", "60"}) : nullptr;
    // Whatever failed to start is sent as -1, leaving the verdict to the parent, since a gtest
    // failure in the forked child would not reach the parent's results.
    pid_t pids[3] = {sbx.btvirt() ? sbx.btvirt()->pid() : -1, node ? node->serial()->pid() : -1,
                     p ? p->pid() : -1};
    // A fixed, zero-filled size tells the reader how much to expect and guarantees a terminated
    // string. Both messages are far below the pipe's atomic write limit, so neither is split.
    char path[256] = {};
    std::snprintf(path, sizeof path, "%s", sbx.dir().c_str());
    if (write(pfd[1], pids, sizeof pids) != sizeof pids || write(pfd[1], path, sizeof path) != sizeof path) _exit(1);
    // Holds the sandbox open until SIGKILL arrives, so that its destructor never runs.
    pause();
    _exit(0);
  }
  // If the parent kept its own write end open, its read could never see end of file after an owner
  // that exits early, and the test would hang.
  close(pfd[1]);
  pid_t pids[3] = {-1, -1, -1};
  char path[256] = {};
  bool got = read(pfd[0], pids, sizeof pids) == sizeof pids && read(pfd[0], path, sizeof path) == sizeof path;
  close(pfd[0]);
  // Kill and reap come before the ASSERT on got, so a failed setup does not leave the owner
  // behind.
  kill(owner, SIGKILL);
  int st;
  waitpid(owner, &st, 0);
  ASSERT_TRUE(got) << "owner could not set up its sandbox";
  for (pid_t pid : pids) {
    // Without this a -1 would pass the next check, because pid_dead finds no such process.
    ASSERT_GT(pid, 0);
    // Polled, because the kernel ends the sandbox's processes on its own time after the owner has
    // been reaped.
    EXPECT_TRUE(wait_dead(pid, milliseconds(5000))) << "pid " << pid << " outlived its sandbox's owner";
  }
  // Its folder stays until a sandbox made by another process sweeps it
  // (perhaps right now, in a parallel test); do it here.
  std::string dir = path;
  // Guards the recursive delete: the marker has to begin the last path component. For
  // /tmp/hvpd-sbx.ab both positions are 4; for /tmp/hvpd-sbx.ab/x they are 4 and 16, and the test
  // stops.
  ASSERT_EQ(dir.find("/hvpd-sbx."), dir.rfind('/'));
  std::error_code ec;
  // The error_code form does not throw, so a parallel test that removes the folder first causes no
  // failure.
  std::filesystem::remove_all(dir, ec);
}

// Hand-made btsnoop captures through the tshark check.
TEST(sandbox, CaptureCheckFindsMalformedFramesAndDamagedFiles) {
  if (find_in_path("tshark").empty()) GTEST_FAIL() << "tshark not found (Debian package tshark)";
  char tmpl[] = "/tmp/hvpd-capture.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;

  struct Record {
    Bytes h4;
    bool received;
  };
  struct Case {
    const char* name;
    std::vector<Record> records;
    size_t chop;  // bytes cut off the end of the file
    bool readable;
    std::vector<std::string> problem_frames;  // "frame N" prefixes
  };
  const Bytes reset = {0x01, 0x03, 0x0c, 0x00};
  const Bytes reset_done = {0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
  const Bytes bdaddr = {0x01, 0x09, 0x10, 0x00};
  // Read BD_ADDR's Command Complete whose length (10) promises more than follows.
  const Bytes bdaddr_cut = {0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10, 0x00, 0x42, 0x00, 0x00};
  // Frames count from 1, so the cut event, the fourth record, is "frame 4". In the last case 3
  // bytes go from the 7 of the final record, which leaves a header promising more data than
  // follows; that must count as unreadable, not as a malformed frame.
  const Case cases[] = {
      {"well-formed command and event", {{reset, false}, {reset_done, true}}, 0, true, {}},
      {"truncated event", {{reset, false}, {reset_done, true}, {bdaddr, false}, {bdaddr_cut, true}}, 0, true,
       {"frame 4"}},
      {"file cut inside a record", {{reset, false}, {reset_done, true}}, 3, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BtsnoopWriter w;
    for (const Record& r : c.records) w.add(r.h4, r.received);
    std::string file = dir + "/capture.btsnoop";
    {
      // The inner scope closes the stream, so the whole file is written out before the check reads
      // it.
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(w.bytes().data()),
              static_cast<std::streamsize>(w.bytes().size() - c.chop));
      ASSERT_TRUE(f.good());
    }
    CaptureReport rep = check_capture(file);
    EXPECT_EQ(rep.ran, c.readable) << rep.error;
    // ASSERT, because the loop below indexes both lists by the same i.
    ASSERT_EQ(rep.problems.size(), c.problem_frames.size()) << ::testing::PrintToString(rep.problems);
    for (size_t i = 0; i < rep.problems.size(); ++i) {
      // The added ": " keeps "frame 4" from also matching "frame 40".
      EXPECT_EQ(rep.problems[i].rfind(c.problem_frames[i] + ": ", 0), 0u) << rep.problems[i];
      EXPECT_NE(rep.problems[i].find("Malformed"), std::string::npos) << rep.problems[i];
    }
    EXPECT_EQ(static_cast<bool>(CaptureIsClean(file)), c.readable && c.problem_frames.empty());
  }

  // The well-formed capture decodes into fields a later test can assert on.
  BtsnoopWriter w;
  // Times are in microseconds. The second record is 1000 later, one millisecond, which is the .001
  // expected in frame.time_epoch below.
  w.add(reset, false, 1700000000000000);
  w.add(reset_done, true, 1700000000001000);
  std::string file = dir + "/fields.btsnoop";
  ASSERT_TRUE(w.write(file));
  EXPECT_TRUE(CaptureIsClean(file));
  std::string err;
  auto rows = capture_fields(file, {"frame.number", "bthci_cmd.opcode", "bthci_evt.code", "bthci_evt.status",
                                    "frame.time_epoch"},
                             "", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0], "1");
  // The opcode travels low byte first, so bytes 03 0c read as 0x0c03.
  EXPECT_EQ(rows[0][1], "0x0c03");
  EXPECT_EQ(rows[1][2], "0x0e");
  EXPECT_EQ(rows[1][3], "0x00");
  // Only the prefix is compared, leaving the number of decimals open.
  EXPECT_EQ(rows[1][4].rfind("1700000000.001", 0), 0u) << rows[1][4];
  auto events = capture_fields(file, {"frame.number"}, "bthci_evt", &err);
  ASSERT_EQ(events.size(), 1u) << err;
  // The filter drops the command but does not renumber: the event keeps its place in the file, 2.
  EXPECT_EQ(events[0][0], "2");

  // A file that cannot be opened must fail the check rather than pass for having no malformed
  // frames.
  EXPECT_FALSE(CaptureIsClean(dir + "/missing.btsnoop"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace hvp::test
