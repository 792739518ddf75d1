// The SIM access server between two daemons on emulated controllers. A runs
// the server with hvpctl as the framework's side (hvpctl sap); B is the SAP
// client: it finds A's SIM Access record, connects to its channel through
// hvpctl rfcomm and speaks SAP over the project's own RFCOMM, with the card
// call-outs answered by the stand-alone card model.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/sap/sap_msgs.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using namespace saptest;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
using Daemon = hvp::test::CtlDaemon;

using hvp::test::spawn_fed;
using hvp::test::type;
void type(Node* node, const std::string& in, const Bytes& b) {
  std::ofstream(node->path("/" + in), std::ios::app | std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(SapBtvirt, ClientConnectsAndTransfersAnApdu) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("sap-btvirt", &w));
  const std::string& ctl = w.ctl;
  Node* na = w.na;
  Node* nb = w.nb;
  Daemon& a = w.a;
  Daemon& b = w.b;
  auto r = run_ctl(na, {ctl, "discoverable", "on"}, "disc-a");
  ASSERT_EQ(r.first, 0) << r.second;
  // A's framework side enables the server.
  Process* fw = spawn_fed(na, ctl, "in-a.txt", "sap", "sap-a");
  ASSERT_NE(fw, nullptr) << na->error();
  ASSERT_TRUE(wait_log(fw, "enabled", 15000ms)) << fw->log() << a.d->log();
  // B finds the SIM Access record and its channel.
  std::string services;
  for (int i = 0; i < 5; ++i) {
    r = run_ctl(nb, {ctl, "services", a.addr}, "services-b", 60000ms);
    services = r.second;
    if (r.first == 0 && services.find(" 0x112D") != std::string::npos) break;
    std::this_thread::sleep_for(1000ms);
  }
  const std::string rec = " 0x112D 0x1204 \"SIM Access\" channel ";
  const size_t at = services.find(rec);
  ASSERT_NE(at, std::string::npos) << services;
  const int channel = std::atoi(services.c_str() + at + rec.size());
  ASSERT_GT(channel, 0) << services;
  for (Node* n : {na, nb}) {
    hvp::test::SpawnOptions o;
    o.name = "agent";
    Process* agent = n->spawn({ctl, "agent", "--yes"}, o);
    ASSERT_NE(agent, nullptr) << n->error();
    ASSERT_TRUE(wait_log(agent, "agent: answering", 30000ms)) << agent->log();
  }
  Process* cl = spawn_fed(nb, ctl, "in-b.txt", "rfcomm connect " + a.addr + " " + std::to_string(channel), "sap-b");
  ASSERT_NE(cl, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(cl, "connected to " + a.addr, 30000ms)) << cl->log() << a.d->log() << b.d->log();
  ASSERT_TRUE(wait_log(fw, "open " + b.addr, 15000ms)) << fw->log() << a.d->log();

  const Bytes conn_ok = Cat({Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {0}}}),
                             Msg(SAP_STATUS_IND, {{SAP_PARAM_STATUS_CHANGE, {1}}})});
  const std::vector<std::pair<Bytes, Bytes>> steps = {
      {Connect(301), Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {2}}, {SAP_PARAM_MAX_MSG_SIZE, {0x01, 0x2C}}})},
      {Connect(31), Msg(SAP_CONNECT_RESP, {{SAP_PARAM_CONNECTION_STATUS, {3}}, {SAP_PARAM_MAX_MSG_SIZE, {0x00, 0x20}}})},
      {Connect(300), conn_ok},
      {Msg(SAP_TRANSFER_ATR_REQ),
       Msg(SAP_TRANSFER_ATR_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_ATR, {0x01, 0x03, 0x3F, 0x00, 0xC0}}})},
      {Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, {0xA0, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}}}),
       Result(SAP_TRANSFER_APDU_RESP, 6)},
      // A PIN, which no capture keeps.
      {Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, {0xA0, 0x20, 0x00, 0x01, 0x08, '1', '3', '5', '7', 0xFF, 0xFF,
                                                             0xFF, 0xFF}}}),
       Result(SAP_TRANSFER_APDU_RESP, 6)},
      {Msg(SAP_POWER_SIM_OFF_REQ), Result(SAP_POWER_SIM_OFF_RESP, 0)},
      {Msg(SAP_TRANSFER_APDU_REQ, {{SAP_PARAM_COMMAND_APDU, {0xA0, 0xF2, 0x00, 0x00, 0x16}}}), Result(SAP_TRANSFER_APDU_RESP, 3)},
      {Msg(SAP_POWER_SIM_ON_REQ), Result(SAP_POWER_SIM_ON_RESP, 0)},
      {Msg(SAP_RESET_SIM_REQ), Result(SAP_RESET_SIM_RESP, 0)},
      {Msg(SAP_TRANSFER_CARD_READER_STATUS_REQ),
       Msg(SAP_TRANSFER_CARD_READER_STATUS_RESP, {{SAP_PARAM_RESULT_CODE, {0}}, {SAP_PARAM_CARD_READER_STATUS, {0xC3}}})},
  };
  std::string want;
  for (const auto& [in, out] : steps) {
    type(nb, "in-b.txt", in);
    want += str(out);
    ASSERT_TRUE(wait_log(cl, want, 15000ms)) << fw->log() << a.d->log();
  }
  // The framework reports the card removed: the client hears it.
  type(na, "in-a.txt", "card 3\n");
  want += str(Msg(SAP_STATUS_IND, {{SAP_PARAM_STATUS_CHANGE, {3}}}));
  ASSERT_TRUE(wait_log(cl, want, 15000ms)) << fw->log() << a.d->log();
  // Messages the server does not take, several in one packet: each is
  // answered with ERROR_RESP and the server serves on. (Lying lengths are
  // left to the layer tests: the capture must decode cleanly.)
  type(nb, "in-b.txt", Cat({Msg(SAP_STATUS_IND, {{SAP_PARAM_STATUS_CHANGE, {1}}}), Msg(SAP_ERROR_RESP)}));
  want += str(Cat({Msg(SAP_ERROR_RESP), Msg(SAP_ERROR_RESP)}));
  ASSERT_TRUE(wait_log(cl, want, 15000ms)) << a.d->log();
  type(nb, "in-b.txt", Msg(SAP_DISCONNECT_REQ));
  want += str(Msg(SAP_DISCONNECT_RESP));
  ASSERT_TRUE(wait_log(cl, want, 15000ms)) << a.d->log();
  // The client keeps the link: the server drops it after its timer.
  EXPECT_TRUE(wait_log(fw, "close", 30000ms)) << fw->log() << a.d->log();
  cl->signal(SIGTERM);
  cl->wait(5000ms);
  type(na, "in-a.txt", "disable\n");
  EXPECT_TRUE(wait_log(fw, "disabled", 15000ms)) << fw->log();
  fw->signal(SIGTERM);
  fw->wait(5000ms);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b.d, nb, &cap));
  // B's capture holds the SDP answer, so its SAP is decoded: both
  // directions, requests and answers.
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator(nb->path("/mnt/sdcard"))) {
    if (e.path().extension() != ".cfa") continue;
    std::string err;
    for (const auto& row : hvp::test::capture_fields(e.path().string(), {"btsap.msg_id"}, "btsap", &err))
      if (!row.empty()) ids.insert(row[0]);
  }
  for (const char* id : {"0x00", "0x01", "0x05", "0x06", "0x07", "0x08", "0x11", "0x12"})
    EXPECT_TRUE(ids.count(id) != 0) << "no decoded SAP message " << id << " in B's capture";
  // Both captures hold the VERIFY with its PIN written as zeros.
  for (Node* n : {na, nb}) {
    for (const auto& e : std::filesystem::directory_iterator(n->path("/mnt/sdcard"))) {
      if (e.path().extension() != ".cfa") continue;
      std::ifstream f(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes.find("1357\xff\xff\xff\xff"), std::string::npos) << e.path() << ": the PIN in clear";
      EXPECT_NE(bytes.find(std::string("\xa0\x20\x00\x01\x08\0\0\0\0\0\0\0\0", 13)), std::string::npos) << e.path();
    }
  }
}

}  // namespace
