// The audio gateway between two daemons on emulated controllers. A runs the
// gateway with hvpctl as the framework's telephony side (hvpctl ag); B is the
// hands-free unit: it finds A's hands-free gateway record and connects to
// its channel through hvpctl rfcomm, sends the service level connection's
// commands and gets the answers byte for byte; the daemon reports the SLC,
// the framework rings with the caller's number every 4 s; both records
// decode in tshark with their attributes. A hostile unit (a flood of
// commands, a line without terminator far beyond the buffer) leaves A
// serving.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
namespace fs = std::filesystem;
using Daemon = hvp::test::CtlDaemon;

using hvp::test::spawn_fed;
constexpr auto count = hvp::test::count_of;
using hvp::test::type;

// B's view of A's records once the one of `uuid` is among them (a search
// made while A still registers them is made again).
std::string services_with(Node* nb, const std::string& ctl, const std::string& addr, const std::string& uuid) {
  std::string services;
  for (int i = 0; i < 5; ++i) {
    auto r = run_ctl(nb, {ctl, "services", addr}, "services-b", 60000ms);
    services = r.second;
    if (r.first == 0 && services.find(" " + uuid) != std::string::npos) break;
    std::this_thread::sleep_for(1000ms);
  }
  return services;
}

// Use with ASSERT_NO_FATAL_FAILURE: the channel of A's headset gateway record.
void headset_channel(Node* nb, const std::string& ctl, const std::string& addr, std::string* p_channel) {
  const std::string services = services_with(nb, ctl, addr, "0x1112");
  const std::string hs_rec = " 0x1112 0x1203 \"Headset Gateway\" channel ";
  const size_t at = services.find(hs_rec);
  ASSERT_NE(at, std::string::npos) << services;
  const size_t from = at + hs_rec.size();
  *p_channel = services.substr(from, services.find('\n', from) - from);
}

// Use with ASSERT_NO_FATAL_FAILURE: an agent answering pairing on each node.
void start_agents(const std::string& ctl, std::initializer_list<Node*> nodes) {
  for (Node* n : nodes) {
    hvp::test::SpawnOptions o;
    o.name = "agent";
    Process* agent = n->spawn({ctl, "agent", "--yes"}, o);
    ASSERT_NE(agent, nullptr) << n->error();
    ASSERT_TRUE(wait_log(agent, "agent: answering", 30000ms)) << agent->log();
  }
}

TEST(AgBtvirt, HandsFreeUnitRunsTheServiceLevelConnectionAndHearsTheRing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("ag-btvirt", &w));
  const std::string& ctl = w.ctl;
  Node* na = w.na;
  Node* nb = w.nb;
  Daemon& a = w.a;
  Daemon& b = w.b;
  auto r = run_ctl(na, {ctl, "discoverable", "on"}, "disc-a");
  ASSERT_EQ(r.first, 0) << r.second;

  // A's framework side listens for hands-free units.
  hvp::test::SpawnOptions so;
  so.name = "ag-a";
  Process* fw = na->spawn({ctl, "ag", "listen", "--ring", "5551234"}, so);
  ASSERT_NE(fw, nullptr) << na->error();
  ASSERT_TRUE(wait_log(fw, "listening", 10000ms)) << fw->log() << a.d->log();

  // B finds both gateway records; the hands-free one on channel 1.
  const std::string services = services_with(nb, ctl, a.addr, "0x111F");
  ASSERT_NE(services.find(" 0x111F 0x1203 \"Handsfree Gateway\" channel 1"), std::string::npos) << services;
  const size_t hs = services.find(" 0x1112 0x1203 \"Headset Gateway\" channel ");
  ASSERT_NE(hs, std::string::npos) << services;

  ASSERT_NO_FATAL_FAILURE(start_agents(ctl, {na, nb}));

  // B, the hands-free unit, connects to channel 1 and runs the SLC.
  Process* hf = spawn_fed(nb, ctl, "in-b.txt", "rfcomm connect " + a.addr + " 1", "hf-b");
  ASSERT_NE(hf, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(hf, "connected to " + a.addr, 30000ms)) << hf->log() << a.d->log() << b.d->log();
  ASSERT_TRUE(wait_log(fw, "connected " + b.addr + " channel 30", 15000ms)) << fw->log() << a.d->log();

  const std::string cind =
      "(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-3)),(\"signal\",(0-6)),(\"roam\",(0,1)),"
      "(\"battchg\",(0-5)),(\"callheld\",(0-2)),(\"bearer\",(0-7))";
  const std::vector<std::pair<std::string, std::string>> slc = {
      {"AT+BRSF=31\r", "\r\n+BRSF: 483\r\n\r\nOK\r\n"},
      {"AT+CIND=?\r", "\r\n+CIND: " + cind + "\r\n\r\nOK\r\n"},
      {"AT+CIND?\r", "\r\n+CIND: 0,0,1,5,0,5,0,0\r\n\r\nOK\r\n"},
      {"AT+CMER=3,0,0,1\r", "\r\nOK\r\n"},
      {"AT+CHLD=?\r", "\r\n+CHLD: (0,1,2,3,4)\r\n\r\nOK\r\n"},
  };
  std::string want;
  for (const auto& [cmd, ans] : slc) {
    type(nb, "in-b.txt", cmd);
    want += ans;
    ASSERT_TRUE(wait_log(hf, want, 15000ms)) << "after " << cmd << "\n" << hf->log() << fw->log() << a.d->log();
  }
  EXPECT_TRUE(wait_log(fw, "rx AT+CHLD=?\nslc", 15000ms)) << fw->log();
  // The incoming call: the call set-up indicator, then the framework's RING
  // with the caller's number every 4 s.
  const std::string ring = "\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n";
  want += "\r\n+CIEV: 2,1\r\n";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_log(hf, want + ring, 15000ms)) << hf->log();
  ASSERT_TRUE(wait_log(hf, want + ring + ring, 30000ms)) << hf->log();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3000ms);
  type(nb, "in-b.txt", "ATA\r");
  ASSERT_TRUE(wait_log(fw, "rx ATA", 10000ms)) << fw->log();

  // A hostile unit: many commands in one go, then a line far beyond any
  // buffer without a terminator, then a good command, which is answered.
  std::string flood;
  for (int i = 0; i < 400; ++i) flood += "AT+VGS=" + std::to_string(i % 16) + "\r";
  type(nb, "in-b.txt", flood);
  ASSERT_TRUE(wait_log(fw, "rx AT+VGS=15", 30000ms)) << fw->log();
  type(nb, "in-b.txt", std::string(20000, 'Z'));
  type(nb, "in-b.txt", "\rAT+CHUP\r");
  ASSERT_TRUE(wait_log(fw, "rx AT+CHUP", 30000ms)) << fw->log().substr(0, 2000) << a.d->log();
  EXPECT_GE(count(fw->log(), "rx AT+VGS="), 400u);

  // B leaves: the framework hears the disconnection.
  hf->signal(SIGTERM);
  hf->wait(5000ms);
  EXPECT_TRUE(wait_log(fw, "disconnected", 20000ms)) << fw->log() << a.d->log();
  fw->signal(SIGTERM);
  fw->wait(5000ms);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b.d, nb, &cap));
  // Both records as B received them, decoded: names, the hands-free
  // gateway's network and features, the headset's profile.
  bool hfp = false, hsp = false;
  for (const auto& e : fs::directory_iterator(nb->path("/mnt/sdcard"))) {
    if (e.path().extension() != ".cfa") continue;
    std::string err;
    const auto rows = hvp::test::capture_fields(
        e.path().string(),
        {"btsdp.service_name", "btsdp.service.hfp.gw.network", "btsdp.service.hfp.gw.supported_features.three_way_calling",
         "btsdp.service.hfp.gw.supported_features.ec_and_or_nr_function",
         "btsdp.service.hfp.gw.supported_features.inband_ring_tone_capability"},
        "btsdp.service_name", &err);
    EXPECT_TRUE(err.empty()) << err;
    for (const auto& row : rows) {
      if (row.size() < 5) continue;
      if (row[0].find("Handsfree Gateway") != std::string::npos) {
        hfp = true;
        EXPECT_NE(row[1].find("1"), std::string::npos) << row[1];
        EXPECT_NE(row[2].find("1"), std::string::npos) << row[2];
        EXPECT_NE(row[3].find("1"), std::string::npos) << row[3];
        EXPECT_EQ(row[4].find("1"), std::string::npos) << row[4];
      }
      if (row[0].find("Headset Gateway") != std::string::npos) hsp = true;
    }
  }
  EXPECT_TRUE(hfp) << "no decoded hands-free gateway record in B's captures";
  EXPECT_TRUE(hsp) << "no decoded headset gateway record in B's captures";
}

// The framework asks A for a connection to B, which offers only a headset
// (0x1108): A looks for a hands-free unit, then for the newer headset class,
// then for the headset, and connects to the headset's channel; the framework
// then serves the headset on the connection's data channel.
TEST(AgBtvirt, AConnectionTheFrameworkAsksForFallsBackFromHandsFreeToTheHeadset) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("ag-disc-btvirt", &w));
  const std::string& ctl = w.ctl;
  Node* na = w.na;
  Node* nb = w.nb;
  Daemon& a = w.a;
  Daemon& b = w.b;
  auto r = run_ctl(nb, {ctl, "discoverable", "on"}, "disc-b");
  ASSERT_EQ(r.first, 0) << r.second;
  hvp::test::SpawnOptions so;
  Process* hs = spawn_fed(nb, ctl, "in-b.txt", "rfcomm listen 6 --uuid 1108 --name Headset", "hs-b");
  ASSERT_NE(hs, nullptr) << nb->error();
  ASSERT_TRUE(wait_log(hs, "service record 0x", 15000ms)) << hs->log() << b.d->log();
  // The record is in; the agents take the tunnel for the pairing.
  ASSERT_NO_FATAL_FAILURE(start_agents(ctl, {na, nb}));

  so.name = "ag-a";
  Process* fw = na->spawn({ctl, "ag", "connect", b.addr, "8"}, so);
  ASSERT_NE(fw, nullptr) << na->error();
  ASSERT_TRUE(wait_log(fw, "connect result 0", 90000ms)) << fw->log() << a.d->log() << b.d->log();
  EXPECT_TRUE(wait_log(hs, "connection from " + a.addr, 20000ms)) << hs->log();
  // The framework took the connection's data channel: the headset's button
  // press is answered.
  type(nb, "in-b.txt", "AT+CKPD=200\r");
  EXPECT_TRUE(wait_log(fw, "rx AT+CKPD=200", 20000ms)) << fw->log() << a.d->log();
  EXPECT_TRUE(wait_log(hs, "\r\nOK\r\n", 20000ms)) << hs->log();
  hs->signal(SIGTERM);
  hs->wait(5000ms);
  EXPECT_TRUE(wait_log(fw, "disconnected", 30000ms)) << fw->log() << a.d->log();
  fw->signal(SIGTERM);
  fw->wait(5000ms);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b.d, nb, &cap));
  // The classes A searched for, in the order of its requests.
  std::vector<std::string> searched;
  for (const auto& e : fs::directory_iterator(na->path("/mnt/sdcard"))) {
    if (e.path().extension() != ".cfa") continue;
    std::string err;
    const auto rows = hvp::test::capture_fields(e.path().string(), {"btsdp.data_element.value.uuid_16"},
                                                "btsdp.pdu == 0x06", &err);
    EXPECT_TRUE(err.empty()) << err;
    for (const auto& row : rows) {
      if (row.empty() || row[0].empty()) continue;
      const std::string u = row[0].substr(0, row[0].find(','));
      if (searched.empty() || searched.back() != u) searched.push_back(u);
    }
  }
  EXPECT_EQ(searched, (std::vector<std::string>{"0x111e", "0x1131", "0x1108"})) << cap;
}

// A hands-free unit without three-way calling and a headset, each against
// A's telephony side (hvpctl ag listen --ring): the unit's SLC is up after
// AT+CMER, the indicators follow the call it answers with ATA and ends with
// AT+CHUP; the headset hears RING and answers and ends the call with its
// button (AT+CKPD). Commands the telephony side does not know get ERROR.
TEST(AgBtvirt, UnitsWithoutThreeWayCallingAndHeadsetsAnswerTheRing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::CtlPair w;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair("ag-units-btvirt", &w));
  const std::string& ctl = w.ctl;
  Node* na = w.na;
  Node* nb = w.nb;
  Daemon& a = w.a;
  Daemon& b = w.b;
  auto r = run_ctl(na, {ctl, "discoverable", "on"}, "disc-a");
  ASSERT_EQ(r.first, 0) << r.second;
  std::string hs_channel;
  ASSERT_NO_FATAL_FAILURE(headset_channel(nb, ctl, a.addr, &hs_channel));
  ASSERT_NO_FATAL_FAILURE(start_agents(ctl, {na, nb}));

  struct Step {
    std::string send;    // typed by the unit ("" waits only)
    std::string answer;  // what the unit then hears, after all before it
    std::string fw;      // a line the telephony side prints ("" none)
  };
  const std::string cind =
      "(\"call\",(0,1)),(\"callsetup\",(0-3)),(\"service\",(0-3)),(\"signal\",(0-6)),(\"roam\",(0,1)),"
      "(\"battchg\",(0-5)),(\"callheld\",(0-2)),(\"bearer\",(0-7))";
  const std::string ok = "\r\nOK\r\n";
  struct Case {
    const char* name;
    std::string channel;     // of A's record
    std::string fw_channel;  // the telephony side's listener
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"hands-free unit without three-way calling", "1", "30",
       {
           {"AT+BRSF=4\r", "\r\n+BRSF: 483\r\n" + ok, ""},
           {"AT+CIND=?\r", "\r\n+CIND: " + cind + "\r\n" + ok, ""},
           {"AT+CIND?\r", "\r\n+CIND: 0,0,1,5,0,5,0,0\r\n" + ok, ""},
           {"AT+CMER=3,0,0,1\r", ok, "slc"},
           {"", "\r\n+CIEV: 2,1\r\n\r\nRING\r\n\r\n+CLIP: \"5551234\",129\r\n", "ring"},
           {"ATA\r", ok + "\r\n+CIEV: 1,1\r\n\r\n+CIEV: 2,0\r\n", "call active"},
           {"AT+CIND?\r", "\r\n+CIND: 1,0,1,5,0,5,0,0\r\n" + ok, ""},
           {"AT+XYZZY\r", "\r\nERROR\r\n", ""},
           {"AT+CHUP\r", ok + "\r\n+CIEV: 1,0\r\n", "call ended"},
       }},
      {"headset", hs_channel, "8",
       {
           {"", "\r\nRING\r\n", "ring"},
           {"AT+CKPD=200\r", ok, "call active"},
           {"AT+VGS=7\r", ok, ""},
           {"AT+BRSF=4\r", "\r\nERROR\r\n", ""},
           {"AT+CKPD=200\r", ok, "call ended"},
       }},
  };
  // One telephony side serves the units in turn.
  hvp::test::SpawnOptions so;
  so.name = "ag-a";
  Process* fw = na->spawn({ctl, "ag", "listen", "--ring", "5551234"}, so);
  ASSERT_NE(fw, nullptr) << na->error();
  ASSERT_TRUE(wait_log(fw, "listening", 10000ms)) << fw->log() << a.d->log();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = "in-" + std::to_string(++n) + ".txt";
    // What the telephony side prints for this unit.
    const size_t mark = fw->log().size();
    auto fw_says = [&](const std::string& text) {
      return hvpd_test::wait_until([&] { return fw->log().find(text, mark) != std::string::npos; },
                                   std::chrono::seconds(20));
    };
    Process* unit = spawn_fed(nb, ctl, in, "rfcomm connect " + a.addr + " " + c.channel, "unit-b");
    ASSERT_NE(unit, nullptr) << nb->error();
    ASSERT_TRUE(wait_log(unit, "connected to " + a.addr, 30000ms)) << unit->log() << a.d->log() << b.d->log();
    ASSERT_TRUE(fw_says("connected " + b.addr + " channel " + c.fw_channel)) << fw->log() << a.d->log();
    std::string want;
    for (const Step& st : c.steps) {
      if (!st.send.empty()) type(nb, in, st.send);
      want += st.answer;
      ASSERT_TRUE(wait_log(unit, want, 20000ms)) << "after " << st.send << "\n" << unit->log() << fw->log();
      if (!st.fw.empty()) {
        ASSERT_TRUE(fw_says(st.fw)) << fw->log();
      }
    }
    unit->signal(SIGTERM);
    unit->wait(5000ms);
    EXPECT_TRUE(fw_says("disconnected")) << fw->log() << a.d->log();
  }
  fw->signal(SIGTERM);
  EXPECT_TRUE(fw->wait(10000ms).has_value()) << fw->log();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(b.d, nb, &cap));
}

// While a hands-free channel is open, the same peer asks for the headset
// gateway's channel on that multiplexer, whichever side opened it: it gets
// an answer at once (the gateway serves one unit), not the silence that
// leaves the peer to wait out its own timer.
TEST(AgBtvirt, AHeadsetChannelAskedWhileHandsFreeIsOpenIsAnswered) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  for (const bool gateway_connects : {false, true}) {
    SCOPED_TRACE(gateway_connects ? "the gateway connected to the unit" : "the unit connected to the gateway");
    hvp::test::CtlPair w;
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_pair(gateway_connects ? "ag-hs-out" : "ag-hs-in", &w));
    const std::string& ctl = w.ctl;
    Node* na = w.na;
    Node* nb = w.nb;
    Daemon& a = w.a;
    Daemon& b = w.b;
    for (Node* n : {na, nb}) {
      auto r = run_ctl(n, {ctl, "discoverable", "on"}, "disc");
      ASSERT_EQ(r.first, 0) << r.second;
    }
    Process* unit = nullptr;
    if (gateway_connects) {
      unit = spawn_fed(nb, ctl, "in-hf.txt", "rfcomm listen 6 --uuid 111E --name Handsfree", "hf-b");
      ASSERT_NE(unit, nullptr) << nb->error();
      ASSERT_TRUE(wait_log(unit, "service record 0x", 15000ms)) << unit->log() << b.d->log();
    }
    std::string hs_channel;
    ASSERT_NO_FATAL_FAILURE(headset_channel(nb, ctl, a.addr, &hs_channel));
    ASSERT_NO_FATAL_FAILURE(start_agents(ctl, {na, nb}));
    hvp::test::SpawnOptions so;
    so.name = "ag-a";
    Process* fw = nullptr;
    if (gateway_connects) {
      fw = na->spawn({ctl, "ag", "connect", b.addr, "30"}, so);
      ASSERT_NE(fw, nullptr) << na->error();
      ASSERT_TRUE(wait_log(fw, "connect result 0", 90000ms)) << fw->log() << a.d->log() << b.d->log();
      ASSERT_TRUE(wait_log(unit, "connection from " + a.addr, 20000ms)) << unit->log();
    } else {
      fw = na->spawn({ctl, "ag", "listen"}, so);
      ASSERT_NE(fw, nullptr) << na->error();
      ASSERT_TRUE(wait_log(fw, "listening", 10000ms)) << fw->log() << a.d->log();
      unit = spawn_fed(nb, ctl, "in-hf.txt", "rfcomm connect " + a.addr + " 1", "hf-b");
      ASSERT_NE(unit, nullptr) << nb->error();
      ASSERT_TRUE(wait_log(unit, "connected to " + a.addr, 30000ms)) << unit->log() << a.d->log() << b.d->log();
    }
    const auto asked = std::chrono::steady_clock::now();
    Process* hs = spawn_fed(nb, ctl, "in-hs.txt", "rfcomm connect " + a.addr + " " + hs_channel, "hs-b");
    ASSERT_NE(hs, nullptr) << nb->error();
    const auto rc = hs->wait(60000ms);
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(rc.has_value()) << hs->log();
    EXPECT_LT(took, 15s) << "the peer waited out its own timer\n" << hs->log() << b.d->log().substr(0, 20000);
    unit->signal(SIGTERM);
    unit->wait(5000ms);
    fw->signal(SIGTERM);
    fw->wait(10000ms);
  }
}

}  // namespace
