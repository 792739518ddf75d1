// Kernel serial-port redirection between two daemons: with redirection on,
// B's dial-up connection to A is carried through A's /dev/BtPort0 (a pty a
// test stands in for the driver's node, its messages served by the platform
// stand-in): bytes go both ways between B and the pty, the driver's
// modem-line change and status request are answered, and closing drops the
// remote DTE's lines before the device is released.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
using hvpd_test::wait_until;
namespace fs = std::filesystem;
using Daemon = hvp::test::CtlDaemon;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DgRedirBtvirt, DunThroughTheKernelPortWithModemLines) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "programs not built";
  hvp::test::Sandbox sbx("dg-redir");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  ASSERT_NE(na, nullptr) << sbx.error();
  ASSERT_NE(nb, nullptr) << sbx.error();
  Daemon a, b;
  const std::string ready = "DG-DUN [BTA_DG_ENABLE_EVT]";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(
      na, bin, ctl, "a", &a,
      {{"service.qlmr.bt.activation", "1"}, {"service.qlmr.bt.TRC_BTAPP", "5"}, {"service.qlmr.bt.btport_redir_on", "1"}},
      ready));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb, bin, ctl, "b", &b, {{"service.qlmr.bt.activation", "1"}}, ready));
  ASSERT_EQ(run_ctl(na, {ctl, "discoverable", "on"}, "disc-a").first, 0);
  // No driver here: no major number, no nodes made.
  EXPECT_TRUE(wait_log(a.d, "btport_create_node: invalid btport major -1", 20000ms));

  // The driver's node: a pty whose other side the test reaches by a socket.
  const std::string node = na->path("/dev/BtPort0");
  const std::string sock = na->path("/btport0.sock");
  fs::create_directories(na->path("/dev"));
  hvp::test::SpawnOptions po;
  po.name = "pty";
  Process* pty = na->spawn({"socat", "PTY,link=" + node + ",raw,echo=0", "UNIX-LISTEN:" + sock}, po);
  ASSERT_NE(pty, nullptr);
  ASSERT_TRUE(wait_until([&] { return fs::exists(node) && fs::exists(sock); }, 10s)) << pty->log();
  Process* mod = na->spawn({"sh", "-c", "chmod 0666 \"$(readlink -f " + node + ")\""}, po);
  ASSERT_TRUE(mod != nullptr && mod->wait(5000ms).value_or(-1) == 0);
  ASSERT_EQ(mkfifo((node + ".ctl").c_str(), 0600), 0);
  std::ofstream(node + ".log").flush();
  hvp::test::chown_tree(na->path("/dev"));

  hvp::test::SpawnOptions o;
  o.name = "dun-a";
  Process* dun = na->spawn({ctl, "dun", "on"}, o);
  ASSERT_NE(dun, nullptr);
  ASSERT_TRUE(wait_log(dun, "dial-up networking on", 20000ms)) << dun->log() << a.d->log();
  auto r = run_ctl(nb, {ctl, "services", a.addr}, "services-b", 60000ms);
  ASSERT_EQ(r.first, 0) << r.second;
  const std::string rec = "0x1103 \"Dial-up Networking\" channel ";
  const size_t at = r.second.find(rec);
  ASSERT_NE(at, std::string::npos) << r.second;
  const size_t from = at + rec.size();
  const std::string channel = r.second.substr(from, r.second.find('\n', from) - from);
  for (Node* n : {na, nb}) {
    hvp::test::SpawnOptions ao;
    ao.name = "agent";
    Process* agent = n->spawn({ctl, "agent", "--yes"}, ao);
    ASSERT_NE(agent, nullptr);
    ASSERT_TRUE(wait_log(agent, "agent: answering", 30000ms)) << agent->log();
  }

  std::ofstream(nb->path("/in-b.txt")).flush();
  hvp::test::chown_tree(nb->root());
  hvp::test::SpawnOptions co;
  co.name = "dial";
  Process* cli = nb->spawn({"sh", "-c", "tail -f in-b.txt | exec " + ctl + " rfcomm connect " + a.addr + " " + channel}, co);
  ASSERT_NE(cli, nullptr);
  ASSERT_TRUE(wait_log(cli, "connected to " + a.addr, 60000ms)) << cli->log() << a.d->log();
  ASSERT_TRUE(wait_log(a.d, "Opening DUN redirection port /dev/BtPort0", 20000ms)) << a.d->log();

  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // B to the kernel port: no modem emulator answers, the bytes arrive as sent.
  std::ofstream(nb->path("/in-b.txt"), std::ios::app) << "ATD*99# through the kernel port\n" << std::flush;
  std::string got;
  ASSERT_TRUE(wait_until(
      [&] {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
          char buf[256];
          const ssize_t n = read(s, buf, sizeof buf);
          if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got.find("through the kernel port\n") != std::string::npos;
      },
      20s))
      << got << a.d->log();
  EXPECT_EQ(got, "ATD*99# through the kernel port\n");
  EXPECT_EQ(a.d->log().find("Got ATD"), std::string::npos);
  // The kernel port to B.
  const std::string back = "CONNECT from the tty side\r\n";
  ASSERT_EQ(write(s, back.data(), back.size()), static_cast<ssize_t>(back.size()));
  EXPECT_TRUE(wait_log(cli, "CONNECT from the tty side", 20000ms)) << cli->log();

  // The driver's modem lines: DSR and CTS set, RING and DCD dropped; answered ok.
  const std::string log = node + ".log";
  std::ofstream(node + ".ctl") << "5 3\n" << std::flush;
  EXPECT_TRUE(wait_log(a.d, "[DCE] DSR SET", 20000ms)) << a.d->log();
  EXPECT_TRUE(wait_log(a.d, "[DCE] CTS SET", 20000ms));
  EXPECT_TRUE(wait_log(a.d, "[DCE] RING    CLR", 20000ms));
  EXPECT_TRUE(wait_log(a.d, "[DCE] DCD     CLR", 20000ms));
  EXPECT_TRUE(wait_until([&] { return slurp(log).find("answer 1 0\n") != std::string::npos; }, 20s)) << slurp(log);
  // A status request is answered with the port's modem status.
  std::ofstream(node + ".ctl") << "6\n" << std::flush;
  EXPECT_TRUE(wait_until([&] { return hvp::test::count_of(slurp(log), "answer 1 ") == 2; }, 20s)) << slurp(log);
  EXPECT_TRUE(wait_log(a.d, "fetched rfcomm status, notify driver", 20000ms));

  // B hangs up: DTR and RTS dropped toward the driver, then the device released.
  cli->signal(SIGTERM);
  cli->wait(10000ms);
  EXPECT_TRUE(wait_log(a.d, "BTPORT_StopRedirection", 30000ms)) << a.d->log();
  EXPECT_NE(slurp(log).find("lines 3 0\n"), std::string::npos) << slurp(log);
  EXPECT_TRUE(wait_log(a.d, "bta_dg_co_close(): DSR&CTS CLEARED [DTE->DCE]", 20000ms));
  close(s);

  dun->signal(SIGTERM);
  dun->wait(10000ms);
  for (Daemon* d : {&a, &b}) {
    d->d->signal(SIGTERM);
    EXPECT_TRUE(d->d->wait(30000ms).has_value()) << "SIGTERM did not end the daemon";
  }
}

}  // namespace
