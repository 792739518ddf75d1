// Framework RFCOMM sockets under load between two daemons on emulated
// controllers: many sockets moving data both ways at once, and a socket
// client that answers a connection but never takes the data connection.
// Lines: the pty of each node.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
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
using Daemon = hvp::test::CtlDaemon;

class BtsLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    bin_ = hvpd_test::hvpd_binary();
    ctl_ = hvp::test::built_program("tools/hvpctl");
    client_ = hvp::test::built_program("tests/support/bts_client");
    ASSERT_FALSE(bin_.empty() || ctl_.empty() || client_.empty()) << "hvpd, hvpctl or bts_client not built";
    sbx_ = std::make_unique<hvp::test::Sandbox>("bts-load");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    na_ = sbx_->add_node();
    nb_ = sbx_->add_node();
    ASSERT_TRUE(na_ != nullptr && nb_ != nullptr) << sbx_->error();
    const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
    const std::string ready = "btapp_bts_init: sub-system BTS registered";
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na_, bin_, ctl_, "a", &a_, on, ready));
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb_, bin_, ctl_, "b", &b_, on, ready));
    auto r = run_ctl(nb_, {ctl_, "discoverable", "on"}, "disc-b");
    ASSERT_EQ(r.first, 0) << r.second;
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl_, {na_, nb_}, &agents_));
  }

  Process* client(Node* n, const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {client_};
    argv.insert(argv.end(), args.begin(), args.end());
    hvp::test::SpawnOptions o;
    o.name = name;
    Process* p = n->spawn(argv, o);
    EXPECT_NE(p, nullptr) << n->error();
    return p;
  }

  // B listens on `channel`; the channel B really uses.
  std::string listen(Process** out, int channel, const std::string& args, const std::string& name) {
    std::vector<std::string> argv = {args == "stall" ? "stall" : "listen", std::to_string(channel)};
    if (args != "stall") argv.push_back(args);
    Process* p = client(nb_, argv, name);
    *out = p;
    if (p == nullptr || !wait_log(p, "listening on channel ", 15000ms)) {
      ADD_FAILURE() << (p ? p->log() : "") << b_.d->log().substr(0, 20000);
      return "";
    }
    const std::string log = p->log();
    const size_t at = log.find("listening on channel ") + 21;
    return log.substr(at, log.find('\n', at) - at);
  }

  // The agent holds the tunnel hvpctl info needs: it goes first.
  // What the daemons said about lost or refused data, for a failure's message.
  std::string trouble() const {
    std::string out;
    for (const Daemon* d : {&a_, &b_}) {
      std::istringstream in(d->d->log());
      for (std::string l; std::getline(in, l);) {
        for (const char* k : {"ERROR", "drop", "over run", "overrun", "Unable", "no more buffers", "full"}) {
          if (l.find(k) == std::string::npos) continue;
          if (out.size() < 20000) out += (d == &a_ ? "A: " : "B: ") + l + "\n";
          break;
        }
      }
    }
    return out;
  }

  void info_answers(Node* n, const std::string& tag) {
    for (Process* a : agents_) a->stop();
    const auto r = run_ctl(n, {ctl_, "info"}, "info-after-" + tag, 15000ms);
    EXPECT_EQ(r.first, 0) << r.second;
  }

  std::string bin_, ctl_, client_;
  std::unique_ptr<hvp::test::Sandbox> sbx_;
  Node* na_ = nullptr;
  Node* nb_ = nullptr;
  Daemon a_, b_;
  std::vector<Process*> agents_;
};

// Ten framework sockets, each moving its own pattern both ways at once:
// every byte arrives, in order, on every socket, and both daemons still
// answer afterwards.
TEST_F(BtsLoad, TenSocketsMoveDataBothWaysAndEveryByteArrives) {
  constexpr int kSockets = 10;
  const std::string bytes = "40000";
  std::vector<Process*> servers, clients;
  std::vector<std::string> channels;
  for (int i = 0; i < kSockets; ++i) {
    Process* s = nullptr;
    const std::string ch = listen(&s, 2 + i, bytes, "listen-" + std::to_string(i));
    ASSERT_FALSE(ch.empty());
    servers.push_back(s);
    channels.push_back(ch);
  }
  for (int i = 0; i < kSockets; ++i) {
    clients.push_back(client(na_, {"connect", b_.addr, channels[i], bytes}, "connect-" + std::to_string(i)));
    ASSERT_NE(clients.back(), nullptr);
  }
  const auto end = std::chrono::steady_clock::now() + 200s;
  auto left = [&] {
    return std::max(1000ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
  };
  for (int i = 0; i < kSockets; ++i) {
    EXPECT_EQ(clients[i]->wait(left()).value_or(-1), 0) << "socket " << i << ": " << clients[i]->log()
                                                        << servers[i]->log();
    EXPECT_EQ(servers[i]->wait(left()).value_or(-1), 0) << "socket " << i << ": " << servers[i]->log();
  }
  for (int i = 0; i < kSockets; ++i) {
    EXPECT_NE(clients[i]->log().find("done sent=" + bytes + " received=" + bytes + "\n"), std::string::npos)
        << clients[i]->log();
    EXPECT_NE(servers[i]->log().find("done sent=" + bytes + " received=" + bytes + "\n"), std::string::npos)
        << servers[i]->log();
  }
  if (HasFailure()) ADD_FAILURE() << trouble();
  info_answers(na_, "a");
  info_answers(nb_, "b");
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a_.d, na_, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b_.d, nb_, &cap));
}

// 800 short sessions, each: connect, write, close at once. A's close often
// comes before its bridge has taken the data connection, and reaches B
// before B's framework has taken its own; every round's payload still
// reaches B whole, then the close.
TEST_F(BtsLoad, EveryByteWrittenBeforeACloseArrives) {
  const std::string rounds = "800";
  Process* srv = client(nb_, {"serve", "5", rounds}, "serve");
  ASSERT_NE(srv, nullptr);
  ASSERT_TRUE(wait_log(srv, "listening on channel ", 15000ms)) << srv->log();
  const std::string log = srv->log();
  const size_t at = log.find("listening on channel ") + 21;
  const std::string ch = log.substr(at, log.find('\n', at) - at);
  Process* cli = client(na_, {"burst", b_.addr, ch, rounds}, "burst");
  ASSERT_NE(cli, nullptr);
  // Both waits end below ctest's time-out, so that a hang still prints the logs.
  EXPECT_EQ(cli->wait(400000ms).value_or(-1), 0) << cli->log().substr(0, 4000);
  EXPECT_EQ(srv->wait(120000ms).value_or(-1), 0) << srv->log().substr(0, 4000);
  EXPECT_NE(srv->log().find("served " + rounds + " bad 0\n"), std::string::npos) << srv->log().substr(0, 4000);
  if (HasFailure()) ADD_FAILURE() << trouble();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a_.d, na_, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b_.d, nb_, &cap));
}

// A socket client on B answers A's connection and never accepts the data
// connection: B's other sockets still connect and carry data, B still
// answers hvpctl, and SIGTERM still ends B.
TEST_F(BtsLoad, ASocketClientThatNeverAcceptsStopsNeitherOthersNorSigterm) {
  Process* stall = nullptr;
  const std::string ch_stall = listen(&stall, 3, "stall", "stall");
  ASSERT_FALSE(ch_stall.empty());
  Process* waiting = client(na_, {"connect", b_.addr, ch_stall, "100"}, "connect-stalled");
  ASSERT_TRUE(wait_log(stall, "stalling", 60000ms)) << stall->log() << waiting->log();
  Process* srv = nullptr;
  const std::string ch = listen(&srv, 4, "5000", "listen-other");
  ASSERT_FALSE(ch.empty());
  Process* cli = client(na_, {"connect", b_.addr, ch, "5000"}, "connect-other");
  EXPECT_EQ(cli->wait(120000ms).value_or(-1), 0) << cli->log() << srv->log();
  EXPECT_EQ(srv->wait(30000ms).value_or(-1), 0) << srv->log();
  info_answers(nb_, "b");
  ASSERT_TRUE(b_.d->signal(SIGTERM));
  EXPECT_TRUE(b_.d->wait(15000ms).has_value()) << "SIGTERM did not end the daemon";
  stall->signal(SIGTERM);
  waiting->signal(SIGTERM);
}

}  // namespace
