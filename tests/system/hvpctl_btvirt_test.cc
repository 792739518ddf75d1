// The host bridge of a running daemon on an emulated controller, driven from
// the daemon's network namespace as the framework drives it: the attach and
// detach rules as one table, control framing, a peer of another uid, and
// hvpctl's info and prompt.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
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
using hvp::test::wait_log;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

// Runs hvpctl in the node; its exit code and output.
std::pair<int, std::string> run_hvpctl(Node* node, const std::vector<std::string>& argv, const std::string& name) {
  hvp::test::SpawnOptions o;
  o.name = name;
  Process* p = node->spawn(argv, o);
  if (p == nullptr) return {-1, node->error()};
  const int code = p->wait(150000ms).value_or(-1);
  return {code, p->log()};
}

TEST(HvpctlBtvirt, BridgeOfARunningDaemon) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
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
  ASSERT_EQ(hvp::test::open_pty_to_all(node), "");

  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node->spawn({bin, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, 60s))
      << d->log();

  // hvpctl info: the controller's address once the device is up.
  std::pair<int, std::string> info;
  ASSERT_TRUE(wait_until(
      [&] {
        info = run_hvpctl(node, {ctl, "info"}, "hvpctl-info");
        return info.first == 0;
      },
      60s))
      << info.second << d->log();
  const size_t at = info.second.find("address ");
  ASSERT_NE(at, std::string::npos) << info.second;
  std::string addr = info.second.substr(at + 8, 17);
  for (char& c : addr) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(info.second.find("\nname "), std::string::npos) << info.second;
  EXPECT_NE(info.second.find("\nclass 0x"), std::string::npos) << info.second;

  // The prompt: a command typed, the answer printed with its time stamp.
  // "quit" follows once the answer is shown, however long the daemon takes.
  const std::string shown = node->path("/prompt_shown");
  const auto prompt = run_hvpctl(
      node,
      {"bash", "-c",
       "set -o pipefail; (echo info; for i in $(seq 1200); do"
       " grep -q 'LOCAL_INFO address ' \"$1\" 2>/dev/null && break; sleep 0.1; done; echo quit) | \"$0\" | tee \"$1\"",
       ctl, shown},
      "hvpctl-prompt");
  EXPECT_EQ(prompt.first, 0) << prompt.second;
  EXPECT_NE(prompt.second.find("] DTUN_SIG_DM_LOCAL_INFO address "), std::string::npos) << prompt.second;

  // A peer running as another uid is refused without an answer.
  const auto other = run_hvpctl(
      node, {"setpriv", "--reuid=2000", "--regid=2000", "--clear-groups", ctl, "-t", "2000", "info"}, "hvpctl-uid");
  EXPECT_EQ(other.first, 1) << other.second;
  EXPECT_NE(other.second.find("no answer to the registration"), std::string::npos) << other.second;
  EXPECT_TRUE(wait_log(d, "client uid 2000 not allowed", 30s)) << d->log();

  // The attach and detach rules of the running daemon, which registers DTUN
  // (one client) and FMTX (up to ten) at start.
  ASSERT_TRUE(wait_log(d, "btapp_fmtx_init: btapp_fmtx_init", 30s)) << d->log();
  bool in_ns = node->in_net([&] {
    struct Case {
      const char* what;
      uint16_t first_id, sub;
      int result;  // -1: the first ten attach, then this case is the eleventh
    };
    const Case cases[] = {
        {"first message not a registration", HVPIF_CONNECT_REQ, SUB_DTUN, HVPIF_REG_PROTOCOL_ERROR},
        {"NONE", HVPIF_REGISTER_SUBSYS_REQ, SUB_NONE, HVPIF_REG_NOT_REGISTERED},
        {"CTRL", HVPIF_REGISTER_SUBSYS_REQ, SUB_CTRL, HVPIF_REG_NOT_REGISTERED},
        {"AV", HVPIF_REGISTER_SUBSYS_REQ, SUB_AV, HVPIF_REG_NOT_REGISTERED},
        {"HCIUTILS", HVPIF_REGISTER_SUBSYS_REQ, SUB_HCIUTILS, HVPIF_REG_NOT_REGISTERED},
        {"AVRC", HVPIF_REGISTER_SUBSYS_REQ, SUB_AVRC, HVPIF_REG_NOT_REGISTERED},
        {"DBG", HVPIF_REGISTER_SUBSYS_REQ, SUB_DBG, HVPIF_REG_NOT_REGISTERED},
        {"id 23", HVPIF_REGISTER_SUBSYS_REQ, 23, HVPIF_REG_INVALID_SUBSYS},
    };
    for (const Case& k : cases) {
      hvpif::Client c;
      ASSERT_TRUE(c.connect()) << k.what;
      ASSERT_TRUE(c.send(k.first_id, k.sub, {})) << k.what;
      hvpif::Message m;
      ASSERT_EQ(c.recv(&m, 30000), 1) << k.what;
      EXPECT_EQ(m.id, HVPIF_REGISTER_SUBSYS_RSP) << k.what;
      EXPECT_EQ(m.sub, SUB_CTRL) << k.what;
      ASSERT_EQ(m.params.size(), 2u) << k.what;
      EXPECT_EQ(m.params[0] | m.params[1] << 8, k.result) << k.what;
      EXPECT_EQ(c.recv(&m, 30000), -1) << k.what << ": a refused client is disconnected";
    }

    // A second single client is busy; the first stays attached and served.
    hvpif::Client first, second;
    ASSERT_TRUE(first.connect());
    ASSERT_EQ(first.attach(SUB_DTUN), HVPIF_REG_OK);
    ASSERT_TRUE(second.connect());
    EXPECT_EQ(second.attach(SUB_DTUN), HVPIF_REG_BUSY);
    // An oversized message keeps its first 4112 bytes, and the next parses.
    std::vector<uint8_t> big = {0x0C, 0x10, 0x88, 0x13, SUB_DTUN, 0};  // HVPIF_SET_CONFIG, length 5000
    big.resize(4 + 5000, 0xEE);
    ASSERT_TRUE(first.send_raw(big));
    ASSERT_TRUE(first.dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO));
    hvpif::Message m;
    ASSERT_EQ(first.recv(&m, 30000), 1) << d->log();
    hvpif::Signal s;
    ASSERT_TRUE(hvpif::parse_signal(m, &s));
    EXPECT_EQ(s.id, DTUN_SIG_DM_LOCAL_INFO);
    EXPECT_TRUE(wait_log(d, "truncate data (888 out of 5000)", 30s)) << d->log();
    // Re-attach at once after a close.
    first.close();
    hvpif::Client again;
    ASSERT_TRUE(again.connect());
    EXPECT_EQ(again.attach(SUB_DTUN), HVPIF_REG_OK);

    // Ten FMTX clients attach; the eleventh is busy.
    std::vector<std::unique_ptr<hvpif::Client>> fmtx;
    for (int i = 0; i < HVPIF_MAX_CLIENTS; ++i) {
      fmtx.push_back(std::make_unique<hvpif::Client>());
      ASSERT_TRUE(fmtx.back()->connect());
      ASSERT_EQ(fmtx.back()->attach(SUB_FMTX), HVPIF_REG_OK) << i;
    }
    hvpif::Client eleventh;
    ASSERT_TRUE(eleventh.connect());
    EXPECT_EQ(eleventh.attach(SUB_FMTX), HVPIF_REG_BUSY);
    // Unregistration on a multi-client sub-system: 4, and the connection stays.
    ASSERT_TRUE(fmtx[0]->send(HVPIF_UNREGISTER_SUBSYS_REQ, SUB_FMTX, {}));
    ASSERT_EQ(fmtx[0]->recv(&m, 30000), 1);
    EXPECT_EQ(m.id, HVPIF_UNREGISTER_SUBSYS_RSP);
    EXPECT_EQ(m.params, std::vector<uint8_t>({4, 0}));
    EXPECT_EQ(fmtx[0]->recv(&m, 500), 0) << "still open";
    // A closed client's slot is free at once.
    fmtx[9]->close();
    hvpif::Client late;
    ASSERT_TRUE(late.connect());
    EXPECT_EQ(late.attach(SUB_FMTX), HVPIF_REG_OK);
  });
  EXPECT_TRUE(in_ns) << node->error();

  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(60000ms).has_value()) << d->log();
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
