// hvpctl says plainly why a command cannot be done, as a person at the phone
// needs to hear it: `devices` run without the daemon's HVPD_ROOT reads the
// daemon's own store (it asks the running daemon where its root is); the
// socket commands name the activation property and its value when the
// socket service is not running; a command that needs the device-manager
// tunnel while `hvpctl agent` holds it names that process; and a connection
// to a peer that needs pairing, with no agent to answer, says that pairing
// was asked and nobody answered.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_dm_db_store.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
namespace fs = std::filesystem;

struct Tools {
  std::string bin, ctl;
};
Tools tools() { return {hvpd_test::hvpd_binary(), hvp::test::built_program("tools/hvpctl")}; }

// One stored peer in the node's device store, as the daemon writes it.
void store_peer(Node* n) {
  const char* old = getenv("HVPD_ROOT");
  const std::string saved = old != nullptr ? old : "";
  setenv("HVPD_ROOT", n->root().c_str(), 1);
  fs::create_directories(n->path("/data/misc/bluetoothd"));
  tBTUI_DEVICE_DB db{};
  std::strcpy(db.local_device_name, "phone");
  tBTUI_DEVICE_RECORD& d = db.device[0];
  d.in_use = 1;
  const BD_ADDR a = {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42};
  std::memcpy(d.bd_addr, a, 6);
  std::strcpy(d.name, "stored peer");
  d.dev_class[0] = 0x5A;
  d.dev_class[1] = 0x02;
  d.dev_class[2] = 0x0C;
  EXPECT_TRUE(btui_nv_save(&db));
  if (old != nullptr) {
    setenv("HVPD_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("HVPD_ROOT");
  }
}

TEST(HvpctlAnswers, OneDaemonWithoutItsSocketService) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const Tools t = tools();
  ASSERT_FALSE(t.bin.empty()) << "hvpd not built";
  ASSERT_FALSE(t.ctl.empty()) << "hvpctl not built";
  hvp::test::Sandbox sbx("hvpctl-answers");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* n = sbx.add_node();
  ASSERT_NE(n, nullptr) << sbx.error();
  store_peer(n);
  CtlDaemon d;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(n, t.bin, t.ctl, "d", &d));

  // devices, run without the daemon's HVPD_ROOT: the daemon's store all the same.
  auto r = run_ctl(n, {"env", "-u", "HVPD_ROOT", t.ctl, "devices"}, "devices");
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find("00:AA:01:01:00:42 class 0x5A020C name \"stored peer\""), std::string::npos) << r.second;

  // The socket service is off until the activation property is 1: said with its value.
  struct Case {
    const char* value;  // null: not set
    std::string said;
  };
  const std::string prop = n->path("/data/property/service.qlmr.bt.activation");
  for (const Case& c : {Case{nullptr, "service.qlmr.bt.activation is not set"},
                        Case{"0", "service.qlmr.bt.activation is \"0\""},
                        Case{"2\n", "service.qlmr.bt.activation is \"2\""}}) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    fs::remove(prop);
    if (c.value != nullptr) std::ofstream(prop) << c.value;
    for (const char* cmd : {"listen", "connect"}) {
      std::vector<std::string> argv = {t.ctl, "rfcomm", cmd};
      if (std::string(cmd) == "connect") argv.push_back("00:11:22:33:44:55");
      argv.push_back("3");
      r = run_ctl(n, argv, std::string("rfcomm-") + cmd, 20000ms);
      EXPECT_EQ(r.first, 1) << r.second;
      EXPECT_NE(r.second.find("socket service is not running: " + c.said), std::string::npos) << r.second;
    }
  }

  // The agent holds the tunnel: a one-shot command says who has it.
  hvp::test::SpawnOptions o;
  o.name = "agent";
  Process* agent = n->spawn({t.ctl, "agent", "--yes"}, o);
  ASSERT_NE(agent, nullptr) << n->error();
  ASSERT_TRUE(wait_log(agent, "agent: answering", 60000ms)) << agent->log();
  r = run_ctl(n, {t.ctl, "info"}, "info-busy", 20000ms);
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_NE(r.second.find("the device-manager tunnel is held by another client: pid "), std::string::npos)
      << r.second;
  EXPECT_NE(r.second.find(t.ctl + " agent --yes)"), std::string::npos) << r.second;
  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait(60000ms).has_value()) << agent->log();
  r = run_ctl(n, {t.ctl, "info"}, "info-free", 20000ms);
  EXPECT_EQ(r.first, 0) << r.second;
}

// A connects to B's listening socket; pairing is needed and no agent is
// there to answer it on A.
TEST(HvpctlAnswers, ConnectionThatNeedsPairingWithNobodyToAnswer) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const Tools t = tools();
  ASSERT_FALSE(t.bin.empty()) << "hvpd not built";
  ASSERT_FALSE(t.ctl.empty()) << "hvpctl not built";
  hvp::test::Sandbox sbx("hvpctl-pairing");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  ASSERT_NE(na, nullptr) << sbx.error();
  ASSERT_NE(nb, nullptr) << sbx.error();
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  const std::string ready = "btapp_bts_init: sub-system BTS registered";
  CtlDaemon a, b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, t.bin, t.ctl, "a", &a, on, ready));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb, t.bin, t.ctl, "b", &b, on, ready));
  auto r = run_ctl(nb, {t.ctl, "discoverable", "on"}, "disc-b");
  ASSERT_EQ(r.first, 0) << r.second;
  hvp::test::SpawnOptions o;
  o.name = "listen-b";
  Process* srv = nb->spawn({"sh", "-c", "sleep 600 | exec " + t.ctl + " rfcomm listen 6"}, o);
  ASSERT_NE(srv, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(srv, "listening on channel ", 60000ms)) << srv->log() << b.d->log();
  // B answers its side as a person would say yes; A has nobody.
  o.name = "agent-b";
  Process* agent = nb->spawn({t.ctl, "agent", "--yes"}, o);
  ASSERT_NE(agent, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(agent, "agent: answering", 60000ms)) << agent->log();

  r = run_ctl(na, {t.ctl, "rfcomm", "connect", b.addr, "3"}, "connect-a", 90000ms);
  EXPECT_EQ(r.first, 1) << r.second << a.d->log();
  EXPECT_NE(r.second.find("pairing with " + b.addr + " was asked and nobody answered"), std::string::npos)
      << r.second << a.d->log();
}

// The message, printing and file transfer commands as a new user types them,
// with what is wrong in their input: a folder that is missing or is a file,
// a file to print that is missing or is a folder, a printer nobody has.
// Each ends at once with one line that says so, and changes nothing.
TEST(HvpctlAnswers, MessagePrintAndFileCommandsSayWhatIsWrongWithTheirInput) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const Tools t = tools();
  ASSERT_FALSE(t.bin.empty()) << "hvpd not built";
  ASSERT_FALSE(t.ctl.empty()) << "hvpctl not built";
  hvp::test::Sandbox sbx("hvpctl-input");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* n = sbx.add_node();
  ASSERT_NE(n, nullptr) << sbx.error();
  CtlDaemon d;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(n, t.bin, t.ctl, "d", &d, {{"service.qlmr.bt.activation", "1"}},
                                                      "btapp_bts_init: sub-system BTS registered"));
  std::ofstream(n->path("/data/afile")) << "x";
  std::ofstream(n->path("/data/page.txt")) << "hello";
  fs::create_directories(n->path("/data/emptystore"));
  const std::string prop = n->path("/data/property/service.qlmr.bt.FTS_ROOT_FOLDER");
  std::ofstream(prop) << "/data/served";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string said;
  };
  const std::string nobody = "00:11:22:33:44:55";
  const Case cases[] = {
      {{"map", "serve", "/data/nostore", "--yes"}, 1, "no message store at /data/nostore/telecom/msg"},
      {{"map", "serve", "/data/afile", "--yes"}, 1, "no message store at /data/afile/telecom/msg"},
      {{"map", "serve", "/data/emptystore", "--yes"}, 1, "no message store at /data/emptystore/telecom/msg"},
      {{"map", "serve", "relative", "--yes"}, 2, "usage"},
      {{"ftp", "serve", "/data/nofolder", "--yes"}, 1, "/data/nofolder is not a folder"},
      {{"ftp", "serve", "/data/afile", "--yes"}, 1, "/data/afile is not a folder"},
      {{"print", nobody, "/data/missing.txt"}, 1, "cannot print /data/missing.txt: No such file or directory"},
      {{"print", nobody, "/data"}, 1, "cannot print /data: it is a folder"},
      {{"print", "nobody", "/data/page.txt"}, 2, "usage"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    std::vector<std::string> argv = {t.ctl};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    hvp::test::SpawnOptions o;
    o.name = "input";
    Process* p = n->spawn(argv, o);
    ASSERT_NE(p, nullptr) << n->error();
    const auto code = p->wait(20000ms);
    if (!code) p->signal(SIGKILL), p->wait(10000ms);  // hung: gone before the next case
    EXPECT_EQ(code.value_or(-1), c.code) << p->log();
    EXPECT_NE(p->log().find(c.said), std::string::npos) << p->log();
  }
  // The refused folders never became the served one.
  EXPECT_EQ(hvpd_test::read_file(prop), "/data/served");
  // A printer nobody has: the print ends with its failure, not a hang. Run
  // without the daemon's HVPD_ROOT, the file is still looked for in its root.
  const auto r = run_ctl(n, {"env", "-u", "HVPD_ROOT", t.ctl, "-t", "60000", "print", nobody, "/data/page.txt"},
                         "print-nobody", 120000ms);
  EXPECT_EQ(r.first, 1) << r.second << d.d->log();
  EXPECT_NE(r.second.find("closed status 5 (no printing service found at that address)"), std::string::npos)
      << r.second;
  const auto caps = run_ctl(n, {t.ctl, "-t", "60000", "print", "caps", nobody}, "caps-nobody", 120000ms);
  EXPECT_EQ(caps.first, 1) << caps.second << d.d->log();
  EXPECT_NE(caps.second.find("no printing service found at " + nobody), std::string::npos) << caps.second;
  EXPECT_TRUE(d.d->running()) << d.d->log();
}

}  // namespace
