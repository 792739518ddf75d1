// Local users against two daemons on emulated controllers and the hvpctl
// beside each, as an unprivileged program on the handset would try them:
// uid 65534 (nobody) connects to the control port and to every data port,
// takes the names first, poses as the daemon and as the framework's
// listener. It never gets a byte of anyone's data nor an answer, nobody
// takes its word for the daemon's, and every refusal says who held the name.
// Then the daemon's own limits as a client sees them: a 65,535-byte method
// call followed by a valid one, and thousands of short connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/local_socket.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/other_user.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::OtherUser;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
using hvpd_test::wait_until;
using Daemon = hvp::test::CtlDaemon;
namespace fs = std::filesystem;

// The user id under which the uninvited programs run. The daemon and hvpctl are expected to print
// this number when they turn one away or find it holding a name.
constexpr uid_t kNobody = 65534;
// Cut off before the process id, which differs on each run. The checks look for this prefix after
// "is held by ".
const std::string kNobodyIs = "uid 65534 (pid ";

// nobody in the node's network namespace; null when it could not be entered.
std::unique_ptr<OtherUser> nobody(Node* n, const std::function<int(int ready, int stop)>& fn) {
  // The child is created while inside the node's network namespace and inherits it, so it sees
  // that node's socket names and loopback. What fn returns becomes the child's exit code, which
  // finish() hands back.
  std::unique_ptr<OtherUser> u;
  if (!n->in_net([&] { u = std::make_unique<OtherUser>(kNobody, fn); })) return nullptr;
  return u;
}

// Port 9049 becomes "qlmr.bt.hvpif.9049". Whoever binds that name first holds the port, which the
// rows below make use of.
std::string port_name(int port) { return "qlmr.bt.hvpif." + std::to_string(port); }

// Bytes that reach nobody from every connection it gets or makes, read until
// each closes (bounded); what it has learnt is its exit code: 0 nothing.
size_t drain(int fd, int ms) {
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in steps of 20 ms, so the deadline is noticed soon after it passes even on a silent
    // connection.
    if (poll(&p, 1, 20) <= 0) continue;
    char b[512];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    // Covers the end of the stream (0) and an error such as a reset (-1). The count returned does
    // not tell a closed connection from one that stayed silent until the deadline.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Connects to every dynamic data port over and over, writing forged bytes,
// until stopped: exit 0 when no byte ever came back.
int hammer(int ready, int stop) {
  OtherUser::say_ready(ready);
  size_t got = 0;
  // Ends the child by itself after two minutes if the test never gets to stop it.
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!OtherUser::stopped(stop) && std::chrono::steady_clock::now() < end) {
    for (int port = HVPIF_DYN_PORT_FIRST; port < HVPIF_DYN_PORT_FIRST + HVPIF_DYN_PORT_COUNT; ++port) {
      const int fd = hvp_socket_local_client(port_name(port).c_str());
      // No one is listening on this port at the moment. That is the usual case, so the round goes
      // on to the next port.
      if (fd < 0) continue;
      (void)!send(fd, "forged\n", 7, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Reading follows every connection, so a listener that took this client for its real peer
      // and sent it data would be noticed. MSG_NOSIGNAL on the send above keeps a connection that
      // is already closed from ending the child with SIGPIPE.
      got += drain(fd, 200);
      close(fd);
    }
    usleep(1000);
  }
  return got == 0 ? 0 : 1;
}

// Holds the name first and accepts whoever comes; exit 0 when no byte came.
int squat_one(const std::string& name, int ready, int stop) {
  const int lfd = hvp_socket_local_server(name.c_str(), 5);
  // 11 keeps "could not take the name" apart from 1, "received bytes", in the exit code.
  if (lfd < 0) return 11;
  // Reported once the name is bound. The test waits for this before it starts the real listener,
  // so the name is certain to be taken first.
  OtherUser::say_ready(ready);
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!OtherUser::stopped(stop, 10) && std::chrono::steady_clock::now() < end) {
    // Looks without waiting, since the pause of each round is in stopped(stop, 10). That way a
    // stop is noticed quickly while no one connects.
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) continue;
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    // Reads for up to 2 seconds, so that data sent some time after the connection was made is
    // counted too.
    got += drain(fd, 2000);
    close(fd);
  }
  return got == 0 ? 0 : 1;
}

// The supplementary groups of a process.
std::set<int> groups_of(pid_t pid) {
  // The kernel lists the ids on one line, "Groups:" and then numbers parted by blanks; substr(7)
  // skips the label. If the process is gone the set is empty, so ask while it is still running.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  std::set<int> g;
  while (std::getline(in, line)) {
    if (line.rfind("Groups:", 0) != 0) continue;
    std::istringstream v(line.substr(7));
    int x;
    while (v >> x) g.insert(x);
  }
  return g;
}

// Holds the names of every dynamic data port first; exit 0 when no byte came.
int squat_all(int ready, int stop) {
  std::vector<int> lfds;
  for (int port = HVPIF_DYN_PORT_FIRST; port < HVPIF_DYN_PORT_FIRST + HVPIF_DYN_PORT_COUNT; ++port) {
    const int fd = hvp_socket_local_server(port_name(port).c_str(), 5);
    // One name that cannot be taken fails the whole child, so ready means that every dynamic
    // port's name is held.
    if (fd < 0) return 11;
    lfds.push_back(fd);
  }
  OtherUser::say_ready(ready);
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!OtherUser::stopped(stop, 10) && std::chrono::steady_clock::now() < end) {
    // One connection at a time: while one is drained, for up to 2 seconds, callers on the other
    // names wait in their listeners' backlog.
    for (int lfd : lfds) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) continue;
      const int fd = accept(lfd, nullptr, nullptr);
      if (fd < 0) continue;
      got += drain(fd, 2000);
      close(fd);
    }
  }
  return got == 0 ? 0 : 1;
}


int open_fds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  // Uses the error-code forms because descriptors and the process itself can vanish during the
  // listing. Any error ends the count, and a process that is gone gives 0.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}

TEST(LocalUsersBtvirt, NobodyConnectsToTakesOverOrPosesAsNoSocket) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  hvp::test::Sandbox sbx("local-users");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  // A and B run daemons for the whole test and are the two ends of each connection. C starts
  // without one, because a row must take its control port's name before the daemon can.
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  Node* nc = sbx.add_node();
  ASSERT_TRUE(na != nullptr && nb != nullptr && nc != nullptr) << sbx.error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  // Start-up is waited for up to this log line, because later rows use the BTS subsystem on both
  // daemons.
  const std::string ready = "btapp_bts_init: sub-system BTS registered";
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, bin, ctl, "a", &a, on, ready));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb, bin, ctl, "b", &b, on, ready));
  auto r = run_ctl(nb, {ctl, "discoverable", "on"}, "disc-b");
  ASSERT_EQ(r.first, 0) << r.second;
  std::vector<Process*> agents;
  for (Node* n : {na, nb}) {
    hvp::test::SpawnOptions o;
    o.name = "agent";
    Process* agent = n->spawn({ctl, "agent", "--yes"}, o);
    ASSERT_NE(agent, nullptr) << n->error();
    ASSERT_TRUE(wait_log(agent, "agent: answering", 5000ms)) << agent->log();
    // agents[0] is A's and agents[1] is B's. Later steps stop them by index, as an agent holds its
    // daemon's tunnel while it runs.
    agents.push_back(agent);
  }
  // B's server socket, listening through every row.
  Process* srv = spawn_fed(nb, ctl, "in-b.txt", "rfcomm listen 6", "listen-b");
  ASSERT_NE(srv, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(srv, "listening on channel ", 10000ms)) << srv->log() << b.d->log();
  const size_t at = srv->log().find("listening on channel ");
  // Takes the channel from the log, as later rows must dial the one really in use. The searched
  // text is 21 characters long, so "listening on channel 6" followed by a line break gives "6".
  const std::string channel = srv->log().substr(at + 21, srv->log().find('\n', at) - at - 21);

  // A row is a name for failure messages and a lambda that captures the test's locals by
  // reference. Rows run in order against the same daemons and the same listener on B, so each has
  // to leave those usable for the next.
  struct Row {
    const char* what;
    std::function<void()> run;
  };
  const Row rows[] = {
      {"control port, connecting: no answer, closed",
       [&] {
         auto u = nobody(na, [](int, int) {
           hvpif::Client c;
           // Connecting by itself is expected to work: the refusal comes afterwards, as a closed
           // connection. Hence 11, a failure of the set-up, and not 0.
           if (!c.connect()) return 11;
           // A failed send counts as success, since the daemon may have closed the connection by
           // then.
           if (!c.send(HVPIF_REGISTER_SUBSYS_REQ, SUB_DTUN, {}) || !c.dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return 0;
           hvpif::Message m;
           // The result must be -1, a closed connection. A message, or 5 seconds of silence on an
           // open connection, makes the exit code 1.
           return c.recv(&m, 5000) == -1 ? 0 : 1;
         });
         ASSERT_NE(u, nullptr);
         EXPECT_EQ(u->finish(20000), 0);
         EXPECT_TRUE(wait_log(a.d, "client uid 65534 not allowed", 5s)) << a.d->log();
       }},
      {"control port, its name taken first: the daemon says who holds it, hvpctl does not take its word",
       [&] {
         // A fake daemon: attaches anyone and sends a forged local address.
         auto u = nobody(nc, [](int ready, int stop) {
           const int lfd = hvp_socket_local_server("qlmr.bt.hvpif.9000", 5);
           if (lfd < 0) return 11;
           // The daemon on C is started after this, so it finds the name already bound.
           OtherUser::say_ready(ready);
           size_t got = 0;
           while (!OtherUser::stopped(stop, 10)) {
             pollfd p{lfd, POLLIN, 0};
             if (poll(&p, 1, 0) != 1) continue;
             const int fd = accept(lfd, nullptr, nullptr);
             if (fd < 0) continue;
             // A message is a two-byte id, a two-byte length and that many bytes, low byte first.
             // The length here is 4, so 8 bytes are sent and the rest of the array stays unused.
             uint8_t forged[6 + 4 + DTUN_LOCAL_INFO_LEN] = {0x02, 0x10, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00};
             (void)!send(fd, forged, 8, MSG_NOSIGNAL);
             // Length 12, of which the last six bytes are the forged address: 4 + 12 = 16, the
             // size of the array. Each address byte is 0x66, so it is easy to find if hvpctl
             // prints it.
             uint8_t sig[6 + 4 + 6] = {0x03, 0x11, 12, 0, 1, 0, DTUN_SIG_DM_LOCAL_INFO, 0, 6, 0,
                                       0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
             (void)!send(fd, sig, sizeof sig, MSG_NOSIGNAL);
             got += drain(fd, 2000);
             close(fd);
           }
           return got == 0 ? 0 : 1;
         });
         ASSERT_NE(u, nullptr);
         ASSERT_TRUE(u->ready());
         ASSERT_EQ(hvp::test::open_pty_to_all(nc), "");
         hvp::test::chown_tree(nc->root());
         Process* d = hvp::test::spawn_hvpd(nc, bin);
         ASSERT_NE(d, nullptr) << nc->error();
         // The daemon has to give up by itself with exit code 1. A daemon still running after 30
         // seconds reads as -1 and fails too.
         EXPECT_EQ(d->wait(30000ms).value_or(-1), 1) << d->log();
         EXPECT_NE(d->log().find("the name qlmr.bt.hvpif.9000 is held by " + kNobodyIs), std::string::npos)
             << d->log();
         // No real daemon runs on C by now, so hvpctl reaches the fake one, which accepts and
         // answers. It has to look at who holds the name instead of relying on the reply.
         const auto info = run_ctl(nc, {ctl, "info"}, "info-c", 20000ms);
         EXPECT_EQ(info.first, 1) << info.second;
         EXPECT_NE(info.second.find("qlmr.bt.hvpif.9000 is held by " + kNobodyIs), std::string::npos) << info.second;
         EXPECT_NE(info.second.find("not the daemon"), std::string::npos) << info.second;
         // The forged address may have arrived, but none of it may be shown to the user.
         EXPECT_EQ(info.second.find("66:66:66"), std::string::npos) << info.second;
         u->stop();
         // Exit code 0 means that hvpctl sent no byte, not even a request, before it turned away.
         EXPECT_EQ(u->finish(), 0) << "the fake daemon was sent nothing";
       }},
      {"data ports, connecting while the daemon and hvpctl listen: every byte goes where it belongs",
       [&] {
         // Both nodes are hammered, because each end of the connection has a data port of its own.
         // Both children report ready first, so they are at work while the ports are opened.
         auto ua = nobody(na, hammer), ub = nobody(nb, hammer);
         ASSERT_TRUE(ua != nullptr && ub != nullptr);
         ASSERT_TRUE(ua->ready() && ub->ready());
         Process* cli = spawn_fed(na, ctl, "in-a.txt", "rfcomm connect " + b.addr + " " + channel, "connect-a");
         ASSERT_NE(cli, nullptr) << na->error();
         ASSERT_TRUE(wait_log(cli, "connected to " + b.addr, 40000ms)) << cli->log() << srv->log() << a.d->log();
         ASSERT_TRUE(wait_log(srv, "connection from " + a.addr, 20000ms)) << srv->log();
         // One line in each direction, so both data ports are shown to carry the right peer's
         // bytes.
         type(na, "in-a.txt", "one from A\n");
         EXPECT_TRUE(wait_log(srv, "one from A", 20000ms)) << srv->log() << cli->log();
         type(nb, "in-b.txt", "one from B\n");
         EXPECT_TRUE(wait_log(cli, "one from B", 20000ms)) << cli->log() << srv->log();
         // The hammering clients write "forged" on each connection they get. Had a listener taken
         // one of them for its peer, the word would show up in its output.
         EXPECT_EQ(srv->log().find("forged"), std::string::npos) << srv->log();
         EXPECT_EQ(cli->log().find("forged"), std::string::npos) << cli->log();
         cli->signal(SIGTERM);
         cli->wait(5000ms);
         // B's listener outlives this row. Waiting for the disconnect leaves the channel free for
         // the next caller.
         EXPECT_TRUE(wait_log(srv, "disconnected " + a.addr, 20000ms)) << srv->log();
         ua->stop();
         ub->stop();
         EXPECT_EQ(ua->finish(20000), 0) << "nobody read nothing on A";
         EXPECT_EQ(ub->finish(20000), 0) << "nobody read nothing on B";
       }},
      {"data ports, names taken first: listen and connect fail and say who holds the name",
       [&] {
         auto u = nobody(na, squat_all);
         ASSERT_NE(u, nullptr);
         ASSERT_TRUE(u->ready());
         // Listening needs the data port's name on A, so it fails with exit code 1 before any peer
         // is involved.
         const auto lst = run_ctl(na, {ctl, "rfcomm", "listen", "5"}, "listen-a", 30000ms);
         EXPECT_EQ(lst.first, 1) << lst.second;
         EXPECT_NE(lst.second.find("cannot listen on the data port: qlmr.bt.hvpif.9049 is held by " + kNobodyIs),
                   std::string::npos)
             << lst.second;
         Process* cli = spawn_fed(na, ctl, "in-a2.txt", "rfcomm connect " + b.addr + " " + channel, "connect-a2");
         ASSERT_NE(cli, nullptr) << na->error();
         // Typed while the connection is being tried. If either side used the held name all the
         // same, this line would reach nobody's listener or B, and both are checked below.
         type(na, "in-a2.txt", "secret from A\n");
         EXPECT_EQ(cli->wait(60000ms).value_or(-1), 1) << cli->log() << a.d->log();
         EXPECT_NE(cli->log().find("connection to " + b.addr + " channel " + channel + " failed"), std::string::npos)
             << cli->log();
         // hvpctl's exit code shows only that the connection failed. The daemon's log shows that
         // it failed because of who held the name.
         EXPECT_NE(a.d->log().find("the name qlmr.bt.hvpif.9049 is held by " + kNobodyIs), std::string::npos)
             << a.d->log();
         EXPECT_EQ(srv->log().find("secret from A"), std::string::npos);
         u->stop();
         EXPECT_EQ(u->finish(20000), 0) << "nobody got no byte on the names it held";
       }},
      {"the framework's data listener posed by nobody: the daemon does not connect to it",
       [&] {
         // The framework on B binds a socket; nobody takes its data port's name
         // before the framework listens there.
         std::unique_ptr<OtherUser> u;
         int port = -1, scn = -1;
         // Plays the framework on B. The same connection is used again in a second in_net call
         // below to acknowledge the incoming call.
         hvpif::Client fw;
         ASSERT_TRUE(nb->in_net([&] {
           ASSERT_TRUE(fw.connect()) << fw.error();
           ASSERT_EQ(fw.attach(SUB_BTS), HVPIF_REG_OK);
           // Two 32-bit values, low byte first: 7 and 41. The listen request below carries both
           // again, along with the port.
           std::vector<uint8_t> p = {7, 0, 0, 0, 41, 0, 0, 0};
           ASSERT_TRUE(fw.send(HVPIF_BTS_RFC_BIND_REQ, SUB_BTS, p));
           hvpif::Message m;
           // Passes over other messages until the reply comes. It also ends on a closed connection
           // or after 5 quiet seconds, so the id is checked again afterwards.
           while (fw.recv(&m, 5000) == 1 && m.id != HVPIF_BTS_RFC_BIND_RSP) {
           }
           ASSERT_EQ(m.id, HVPIF_BTS_RFC_BIND_RSP);
           hvpif::Reader rd(m.params);
           // The first 32-bit value has to be 0. The reader moves on as it reads, so the next call
           // yields the data port given to this socket.
           ASSERT_EQ(rd.u32(), 0u);
           port = static_cast<int>(rd.u32());
           // Started between the bind reply, which names the port, and the listen request. Later
           // than that, the name would not be sure to be taken first.
           u = std::make_unique<OtherUser>(kNobody, [port](int ready, int stop) {
             const int lfd = hvp_socket_local_server(port_name(port).c_str(), 5);
             if (lfd < 0) return 11;
             OtherUser::say_ready(ready);
             size_t got = 0;
             while (!OtherUser::stopped(stop, 10)) {
               pollfd pf{lfd, POLLIN, 0};
               if (poll(&pf, 1, 0) != 1) continue;
               const int fd = accept(lfd, nullptr, nullptr);
               if (fd < 0) continue;
               got += drain(fd, 2000);
               close(fd);
             }
             return got == 0 ? 0 : 1;
           });
           ASSERT_TRUE(u->ready());
           p.clear();
           // Each value goes out as four bytes, lowest first; 9049, which is 0x2359, would become
           // 59 23 00 00.
           for (uint32_t v : {7u, 0u, 0u, 0u, 41u, static_cast<uint32_t>(port)})
             for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (8 * i)));
           ASSERT_TRUE(fw.send(HVPIF_BTS_RFC_LISTEN_REQ, SUB_BTS, p));
           while (fw.recv(&m, 5000) == 1 && m.id != HVPIF_BTS_RFC_LISTEN_RSP) {
           }
           ASSERT_EQ(m.id, HVPIF_BTS_RFC_LISTEN_RSP);
           // Checked before the fixed offsets are used. Two 32-bit values with the single channel
           // byte at offset 4 between them fill the first 9 bytes, and two more of 4 bytes make
           // 17. The reader starts at offset 9.
           ASSERT_GE(m.params.size(), 17u);
           hvpif::Reader lr(std::span<const uint8_t>(m.params).subspan(9));
           ASSERT_EQ(lr.u32(), 0u) << "listening";
           scn = m.params[4];
         }));
         // A failed ASSERT inside the lambda leaves just the lambda, so what it should have set is
         // checked again here.
         ASSERT_NE(u, nullptr);
         ASSERT_GT(scn, 0);
         Process* cli = spawn_fed(na, ctl, "in-a3.txt", "rfcomm connect " + b.addr + " " + std::to_string(scn),
                                  "connect-a3");
         ASSERT_NE(cli, nullptr) << na->error();
         // The framework acknowledges the connection; the daemon then connects
         // to its data port, and finds nobody's listener there.
         ASSERT_TRUE(nb->in_net([&] {
           hvpif::Message m;
           const auto end = std::chrono::steady_clock::now() + 60s;
           // Reads in steps of half a second until the indication arrives or a minute has passed,
           // since the call from A first has to get through to B.
           while (std::chrono::steady_clock::now() < end && !(fw.recv(&m, 500) == 1 && m.id == HVPIF_BTS_RFC_CON_IND)) {
           }
           ASSERT_EQ(m.id, HVPIF_BTS_RFC_CON_IND) << cli->log() << b.d->log();
           ASSERT_GE(m.params.size(), 5u);
           // Sends bytes 1 to 4 of the indication back as the acknowledgement. The size check
           // above keeps begin() + 5 within the message.
           ASSERT_TRUE(fw.send(HVPIF_BTS_RFC_CON_IND_ACK, SUB_BTS, std::vector<uint8_t>(m.params.begin() + 1,
                                                                                        m.params.begin() + 5)));
         }));
         EXPECT_TRUE(wait_log(b.d, "listener " + port_name(port) + " is held by " + kNobodyIs, 20s)) << b.d->log();
         type(na, "in-a3.txt", "secret for the framework\n");
         // That nothing arrives cannot be waited for, so the typed line gets 2 seconds to show up
         // on nobody's listener before that child is stopped.
         std::this_thread::sleep_for(2s);
         cli->signal(SIGTERM);
         cli->wait(5000ms);
         nb->in_net([&] { fw.close(); });
         u->stop();
         EXPECT_EQ(u->finish(20000), 0) << "nobody's listener got no byte";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    row.run();
  }
  // A fatal failure in a row ends that row's lambda, and the loop still runs the others. The test
  // stops here, before the second table.
  if (HasFatalFailure()) return;

  // Beside the bridge: the dial-up port, the GPS tunnel and the files a
  // root daemon touches before it becomes the Bluetooth user.
  const std::string helper = hvp::test::built_program("tests/support/qlmr_bt_helper");
  const std::string dun_peer = hvp::test::built_program("tests/support/dun_ppp_peer");
  ASSERT_FALSE(helper.empty() || dun_peer.empty()) << "peers not built";
  const Row more[] = {
      {"dial-up port, its name taken first: the call is refused and the helper talks to no one else",
       [&] {
         const std::string name = port_name(9043);
         // Takes just the dial-up port's name and leaves the other data ports free, so the refusal
         // has to come from this one.
         auto u = nobody(na, [&](int ready, int stop) { return squat_one(name, ready, stop); });
         ASSERT_NE(u, nullptr);
         ASSERT_TRUE(u->ready());
         hvp::test::SpawnOptions o;
         o.name = "dun-a";
         Process* dun = na->spawn({ctl, "dun", "on"}, o);
         ASSERT_NE(dun, nullptr);
         ASSERT_TRUE(wait_log(dun, "dial-up networking on", 20000ms)) << dun->log() << a.d->log();
         // The search needs B's tunnel, which its agent holds meanwhile.
         agents[1]->stop();
         std::pair<int, std::string> svc;
         // Repeated until the search exits with 0, as the daemon may take a moment to free the
         // tunnel after the agent stops. svc keeps the last result for the lines below and for the
         // failure message.
         ASSERT_TRUE(wait_until([&] { return (svc = run_ctl(nb, {ctl, "services", a.addr}, "services-b", 60000ms)).first == 0; },
                                90s))
             << svc.second;
         hvp::test::SpawnOptions ao;
         ao.name = "agent-b2";
         // B's agent comes back before the dial-up call, so that B has one to answer for it again.
         agents[1] = nb->spawn({ctl, "agent", "--yes"}, ao);
         ASSERT_NE(agents[1], nullptr) << nb->error();
         ASSERT_TRUE(wait_log(agents[1], "agent: answering", 10000ms)) << agents[1]->log();
         const std::string rec = "0x1103 \"Dial-up Networking\" channel ";
         const size_t at = svc.second.find(rec);
         ASSERT_NE(at, std::string::npos) << svc.second;
         const size_t from = at + rec.size();
         // What follows the found text up to the line break is the channel: a record ending in
         // "channel 3" gives "3".
         const std::string dun_ch = svc.second.substr(from, svc.second.find('\n', from) - from);
         // The temporary stream closes at the end of the statement, so the script is complete
         // before it is run. With exec, hvpctl takes the shell's place and socat deals with it
         // directly.
         std::ofstream(nb->path("/dial.sh")) << "#!/bin/sh\nexec " << ctl << " rfcomm connect " << a.addr << " "
                                             << dun_ch << "\n";
         // Mode 0755: writable by the owner, readable and executable by all.
         fs::permissions(nb->path("/dial.sh"), fs::perms::owner_all | fs::perms::group_read |
                                                   fs::perms::group_exec | fs::perms::others_read |
                                                   fs::perms::others_exec);
         hvp::test::SpawnOptions so;
         so.name = "dial-b";
         // socat ties the two programs' input and output together, so the modem peer talks over
         // the connection that hvpctl makes to A.
         Process* dial = nb->spawn({"socat", "EXEC:./dial.sh", "EXEC:" + dun_peer}, so);
         ASSERT_NE(dial, nullptr);
         EXPECT_TRUE(wait_log(dial, "modem: NO CARRIER", 90000ms)) << dial->log() << a.d->log();
         EXPECT_NE(a.d->log().find("the name " + name + " is held by " + kNobodyIs), std::string::npos)
             << a.d->log();
         // The call has to end before PPP is started at all, not when PPP finds no partner.
         EXPECT_EQ(a.d->log().find("start_pppd"), std::string::npos) << a.d->log();
         dial->signal(SIGTERM);
         dial->wait(10000ms);
         // The PPP helper itself, pointed at nobody's listener: it says who
         // holds the name and sends nothing.
         const auto h = run_ctl(na, {helper, "pppd", "172.16.0.1:172.16.0.10", name}, "helper-a", 30000ms);
         EXPECT_EQ(h.first, 1) << h.second;
         EXPECT_NE(h.second.find(name + " is held by " + kNobodyIs), std::string::npos) << h.second;
         dun->signal(SIGTERM);
         dun->wait(10000ms);
         u->stop();
         EXPECT_EQ(u->finish(20000), 0) << "nobody got no byte on the dial-up port's name";
       }},
      {"GPS tunnel: nobody is closed at once and takes no turn; the GPS daemon is served",
       [&] {
         // Sends one packet to the tunnel's TCP port on loopback. With hold it stays to learn
         // whether the daemon closes the connection; without it the child leaves after sending.
         auto gps = [](const std::vector<uint8_t>& pkt, bool hold, int ready, int stop) {
           const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
           sockaddr_in sa{};
           sa.sin_family = AF_INET;
           sa.sin_port = htons(27015);
           sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
           bool up = false;
           // Tries for up to 400 times 50 ms, or 20 seconds, as the tunnel may not be listening
           // yet. The callers allow 30 seconds for ready, so the child can use all its tries.
           for (int i = 0; i < 400 && !up; ++i) {
             up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
             if (!up) usleep(50 * 1000);
           }
           if (!up) return 11;
           (void)!send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL);
           OtherUser::say_ready(ready);
           if (!hold) return 0;
           // Closed by the daemon (end of stream or reset) before it is stopped.
           pollfd p{fd, POLLIN, 0};
           // poll reports a closed connection as readable. Readable with no byte to read thus
           // means closed, while any byte received makes the result false.
           const bool closed = poll(&p, 1, 20000) == 1 && drain(fd, 1000) == 0;
           // Stays alive with its own end still open until the test stops it, so that root's
           // client has to get in beside it.
           OtherUser::stopped(stop, 20000);
           return closed ? 0 : 1;
         };
         const std::vector<uint8_t> forged = {0xFF, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0xFC};
         auto u = nobody(na, [&](int ready, int stop) { return gps(forged, true, ready, stop); });
         ASSERT_NE(u, nullptr);
         ASSERT_TRUE(u->ready(30000));
         EXPECT_TRUE(wait_log(a.d, "GPS tunnel: refused a client of uid 65534", 20s)) << a.d->log();
         std::this_thread::sleep_for(1s);
         // This text is the log's sign that tunnel bytes were taken in. It has to be absent before
         // root's client starts, as that client is expected to produce it.
         EXPECT_EQ(a.d->log().find("btu_uipc_rx_cback"), std::string::npos) << "nobody's bytes reached the controller";
         // Root, as the GPS daemon, gets in while nobody still holds its connection.
         std::unique_ptr<OtherUser> g;
         ASSERT_TRUE(na->in_net([&] {
           g = std::make_unique<OtherUser>(0, [&](int ready, int stop) {
             return gps({0xFF, 1, 2, 3, 4, 5, 6, 0xFC}, false, ready, stop);
           });
         }));
         ASSERT_TRUE(g->ready(30000));
         EXPECT_TRUE(wait_log(a.d, "btu_uipc_rx_cback", 20s)) << a.d->log();
         EXPECT_EQ(g->finish(), 0);
         u->stop();
         EXPECT_EQ(u->finish(30000), 0) << "nobody's connection was closed by the daemon";
       }},
      {"the HID node and the contacts database planted as links by the Bluetooth user: a root daemon changes "
       "neither target and takes no group from it",
       [&] {
         // A fresh node, because the links have to be in place before a daemon starts there for
         // the first time.
         Node* nd = sbx.add_node();
         ASSERT_NE(nd, nullptr) << sbx.error();
         ASSERT_EQ(hvp::test::open_pty_to_all(nd), "");
         const std::string db = "/data/data/com.android.providers.contacts/databases/contacts2.db";
         fs::create_directories(nd->path(fs::path(db).parent_path().string()));
         fs::create_directories(nd->path("/dev"));
         // Runs after the directories are made, so that the Bluetooth user may create the links
         // inside them.
         hvp::test::chown_tree(nd->root());
         // Root's file, outside anything the Bluetooth user owns.
         const std::string victim = sbx.dir() + "/root-only";
         std::ofstream(victim) << "root's";
         // Group 4242 marks the file: if the daemon took over the group of what the link points
         // to, the number would turn up in its group list.
         ASSERT_EQ(chown(victim.c_str(), 0, 4242), 0);
         ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
         // The links are made under the Bluetooth user's own id, with no more rights than that
         // user has. Exit code 0 needs both of them.
         OtherUser bt(hvp::test::kBluetoothUid, [&](int, int) {
           return symlink(victim.c_str(), nd->path("/dev/bthid").c_str()) == 0 &&
                          symlink(victim.c_str(), nd->path(db).c_str()) == 0
                      ? 0
                      : 1;
         });
         ASSERT_EQ(bt.finish(), 0) << "the links were not planted";
         Process* d = hvp::test::spawn_hvpd(nd, bin);
         ASSERT_NE(d, nullptr) << nd->error();
         ASSERT_TRUE(wait_log(d, "HVPD starting", 30000ms)) << d->log();
         // Its log lines may reach the file after the start-up banner on stderr.
         EXPECT_TRUE(wait_log(d, "bthid: not handed over", 30000ms)) << d->log();
         struct stat st {};
         ASSERT_EQ(stat(victim.c_str(), &st), 0);
         // Owner, group and mode together show whether a chown or chmod went through either link
         // to the file.
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_gid, 4242u);
         EXPECT_EQ(st.st_mode & 0777, 0600u);
         // Read before the SIGTERM, since a process that has ended has no group list.
         EXPECT_EQ(groups_of(d->pid()).count(4242), 0u) << "the daemon took the link target's group";
         d->signal(SIGTERM);
         EXPECT_TRUE(d->wait(hvp::test::kExitLimit).has_value());
       }},
  };
  for (const Row& row : more) {
    SCOPED_TRACE(row.what);
    row.run();
  }

  // A's daemon as a client sees it afterwards: a method call of the longest
  // length a head can claim, then a valid one, which is answered; then
  // thousands of short connections leave no descriptor and a bounded log.
  const pid_t apid = a.d->pid();
  agents[0]->stop();  // it holds A's tunnel
  ASSERT_TRUE(na->in_net([&] {
    hvpif::Client c;
    // Tried again until the attach succeeds, as the tunnel may not be free at once after the agent
    // stops.
    ASSERT_TRUE(wait_until([&] { return c.connect() && c.attach(SUB_DTUN) == HVPIF_REG_OK; }, 10s)) << c.error();
    // The length field FF FF claims 65,535 bytes, the most that 16 bits can hold. With the four
    // bytes of id and length the message is 65,539 bytes long, filled up with 0xEE.
    std::vector<uint8_t> big = {0x02, 0x11, 0xFF, 0xFF, SUB_DTUN, 0, DTUN_METHOD_DM_GET_LOCAL_INFO, 0, 0, 0};
    big.resize(4 + 65535, 0xEE);
    ASSERT_TRUE(c.send_raw(big));
    // Sent straight after the long message. It is understood only if the daemon took exactly the
    // claimed length off the stream before it.
    ASSERT_TRUE(c.dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO));
    int infos = 0;
    hvpif::Message m;
    const auto end = std::chrono::steady_clock::now() + 20s;
    // A quiet half second does not end the loop; a closed connection (-1), the second answer or
    // the 20 seconds do.
    while (infos < 2 && std::chrono::steady_clock::now() < end && c.recv(&m, 500) >= 0) {
      hvpif::Signal s;
      if (hvpif::parse_signal(m, &s) && s.id == DTUN_SIG_DM_LOCAL_INFO) ++infos;
    }
    EXPECT_EQ(infos, 2) << "both calls answered";
    c.close();

    const int fds0 = open_fds(apid);
    const size_t log0 = a.d->log().size();
    for (int i = 0; i < 2000; ++i) {
      hvpif::Client k;
      ASSERT_TRUE(k.connect()) << i << " " << k.error();
      k.close();
    }
    // Getting attached after the 2000 connections shows that the daemon still serves a client.
    hvpif::Client last;
    ASSERT_TRUE(wait_until([&] { return last.connect() && last.attach(SUB_DTUN) == HVPIF_REG_OK; }, 10s));
    last.close();
    // The daemon closes its ends in its own time, so the count is polled until it is back at or
    // below the starting value.
    EXPECT_TRUE(wait_until([&] { return open_fds(apid) <= fds0; }, 10s)) << open_fds(apid) << " vs " << fds0;
    const size_t grown = a.d->log().size() - log0;
    // 64 KiB over 2000 connections is about 32 bytes each, so even one ordinary log line per
    // connection would go past it.
    EXPECT_LT(grown, 64u * 1024) << grown << " bytes of log for 2000 connections";
  }));

  // B's listener ends before the daemons are stopped, so it does not lose its daemon while
  // listening.
  srv->signal(SIGTERM);
  srv->wait(5000ms);
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b.d, nb, &cap));
}

}  // namespace
