// The host bridge of a running daemon on an emulated controller, driven from
// the daemon's network namespace as the framework drives it: registration
// answers, a peer of another uid, and hvpctl's info and prompt.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

std::string hvpctl_binary() {
  const std::string d = hvpd_test::hvpd_binary();
  if (d.empty()) return {};
  const fs::path p = fs::path(d).parent_path().parent_path().parent_path() / "tools" / "hvpctl";
  return fs::exists(p) ? p.string() : std::string();
}

// Runs hvpctl in the node; its exit code and output.
std::pair<int, std::string> run_hvpctl(Node* node, const std::vector<std::string>& argv, const std::string& name) {
  hvp::test::SpawnOptions o;
  o.name = name;
  Process* p = node->spawn(argv, o);
  if (p == nullptr) return {-1, node->error()};
  const int code = p->wait(15000ms).value_or(-1);
  return {code, p->log()};
}

TEST(HvpctlBtvirt, BridgeOfARunningDaemon) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvpctl_binary();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  Sandbox sbx("hvpctl");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* node = sbx.add_node();
  ASSERT_NE(node, nullptr) << sbx.error();
  fs::create_directories(node->path("/mnt/sdcard"));
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "2";
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTM")) << "5";
  hvp::test::chown_tree(node->root());
  Process* chmod = node->spawn({"sh", "-c", "chmod 0666 \"$(readlink -f " + node->pty_path() + ")\""});
  ASSERT_NE(chmod, nullptr) << node->error();
  ASSERT_EQ(chmod->wait(5000ms).value_or(-1), 0) << chmod->log();

  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node->spawn({bin, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, 20s))
      << d->log();

  // hvpctl info: the controller's address once the device is up.
  std::pair<int, std::string> info;
  ASSERT_TRUE(wait_until(
      [&] {
        info = run_hvpctl(node, {ctl, "info"}, "hvpctl-info");
        return info.first == 0;
      },
      10s))
      << info.second << d->log();
  const size_t at = info.second.find("address ");
  ASSERT_NE(at, std::string::npos) << info.second;
  std::string addr = info.second.substr(at + 8, 17);
  for (char& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(info.second.find("\nname "), std::string::npos) << info.second;
  EXPECT_NE(info.second.find("\nclass 0x"), std::string::npos) << info.second;

  // The prompt: a command typed, the answer printed with its time stamp.
  const auto prompt =
      run_hvpctl(node, {"sh", "-c", "(echo info; sleep 2; echo quit) | " + ctl}, "hvpctl-prompt");
  EXPECT_EQ(prompt.first, 0) << prompt.second;
  EXPECT_NE(prompt.second.find("] DTUN_SIG_DM_LOCAL_INFO address "), std::string::npos) << prompt.second;

  // A peer running as another uid is refused without an answer.
  const auto other = run_hvpctl(
      node, {"setpriv", "--reuid=2000", "--regid=2000", "--clear-groups", ctl, "-t", "2000", "info"}, "hvpctl-uid");
  EXPECT_EQ(other.first, 1) << other.second;
  EXPECT_NE(other.second.find("no answer to the registration"), std::string::npos) << other.second;
  EXPECT_NE(d->log().find("client uid 2000 not allowed"), std::string::npos);

  // Registration answers of the running daemon.
  bool in_ns = node->in_net([&] {
    struct Case {
      uint16_t id, sub;
      int result;
    };
    for (const Case& k : {Case{HVPIF_CONNECT_REQ, SUB_DTUN, HVPIF_REG_PROTOCOL_ERROR},
                          Case{HVPIF_REGISTER_SUBSYS_REQ, SUB_AV, HVPIF_REG_NOT_REGISTERED},
                          Case{HVPIF_REGISTER_SUBSYS_REQ, SUB_DBG, HVPIF_REG_NOT_REGISTERED},
                          Case{HVPIF_REGISTER_SUBSYS_REQ, 23, HVPIF_REG_INVALID_SUBSYS}}) {
      hvpif::Client c;
      ASSERT_TRUE(c.connect());
      ASSERT_TRUE(c.send(k.id, k.sub, {}));
      hvpif::Message m;
      ASSERT_EQ(c.recv(&m, 3000), 1) << k.sub;
      ASSERT_EQ(m.params.size(), 2u);
      EXPECT_EQ(m.params[0], k.result) << k.sub;
    }
    hvpif::Client first, second;
    ASSERT_TRUE(first.connect());
    ASSERT_EQ(first.attach(SUB_DTUN), HVPIF_REG_OK);
    ASSERT_TRUE(second.connect());
    EXPECT_EQ(second.attach(SUB_DTUN), HVPIF_REG_BUSY);
    ASSERT_TRUE(first.dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO));
    hvpif::Message m;
    ASSERT_EQ(first.recv(&m, 3000), 1) << "the first stays attached";
    hvpif::Signal s;
    ASSERT_TRUE(hvpif::parse_signal(m, &s));
    EXPECT_EQ(s.id, DTUN_SIG_DM_LOCAL_INFO);
    first.close();
    // Re-attach at once after a close.
    hvpif::Client again;
    ASSERT_TRUE(again.connect());
    EXPECT_TRUE(wait_until([&] { return again.connect() && again.attach(SUB_DTUN) == HVPIF_REG_OK; }, 3s));
  });
  EXPECT_TRUE(in_ns) << node->error();

  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(6000ms).has_value()) << d->log();
  const std::string cap = hvp::test::capture_in(node->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  std::string err;
  const auto rows = hvp::test::capture_fields(cap, {"bthci_evt.bd_addr"}, "bthci_evt.opcode == 0x1009", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_FALSE(rows.empty()) << "no Read BD_ADDR answer in the capture";
  EXPECT_EQ(rows.front().front(), addr) << "hvpctl shows the emulated controller's address";
}

}  // namespace
