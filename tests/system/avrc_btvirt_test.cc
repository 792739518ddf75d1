// AVRCP on the project's own AVCTP between daemons on one emulated air: a
// controller against a target (a test peer's, and the daemon's own behind
// its A/V module), a headset's keys reaching the key stand-in, and hostile
// controllers.
#include <gtest/gtest.h>
#include <signal.h>

#include <linux/input.h>
#include <linux/uinput.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;

long num(const std::vector<std::string>& row, size_t i) {
  return i < row.size() && !row[i].empty() ? std::stol(row[i], nullptr, 0) : -1L;
}

// The daemon itself (A/V module enabled, an agent saying yes to pairing) on
// one node and the AVRCP test peer in `mode` on another, pairing with it.
struct DaemonRig {
  Sandbox sbx{"avrc-daemon"};
  Node* na = nullptr;
  Node* nb = nullptr;
  hvp::test::CtlDaemon a;
  Process* agent = nullptr;
  Process* peer = nullptr;
  std::string ctl, out;
  std::vector<std::pair<std::string, std::string>> peer_env;
};

void start_daemon_and_peer(DaemonRig* r, const std::string& mode) {
  const std::string hvpd = hvpd_test::hvpd_binary();
  r->ctl = hvp::test::built_program("tools/hvpctl");
  const std::string bin = hvp::test::built_program("tests/support/avrc_peer");
  ASSERT_FALSE(hvpd.empty() || r->ctl.empty() || bin.empty()) << "hvpd, hvpctl or avrc_peer not built";
  ASSERT_TRUE(r->sbx.ok()) << r->sbx.error();
  r->na = r->sbx.add_node();
  r->nb = r->sbx.add_node();
  ASSERT_TRUE(r->na != nullptr && r->nb != nullptr) << r->sbx.error();
  // The key stand-in: with a uinput node the module is a remote-control target.
  std::filesystem::create_directories(r->na->path("/dev"));
  std::ofstream(r->na->path("/dev/uinput")).flush();
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(r->na, hvpd, r->ctl, "a", &r->a,
                                                      {{"service.qlmr.bt.activation", "1"}}, "btui_av_callback 1"));
  const auto disc = hvp::test::run_ctl(r->na, {r->ctl, "discoverable", "on"}, "disc-a");
  ASSERT_EQ(disc.first, 0) << disc.second;
  hvp::test::SpawnOptions ao;
  ao.name = "agent";
  r->agent = r->na->spawn({r->ctl, "agent", "--yes"}, ao);
  ASSERT_NE(r->agent, nullptr) << r->na->error();
  ASSERT_TRUE(hvp::test::wait_log(r->agent, "agent: answering", 30000ms)) << r->agent->log();
  std::string hex;
  for (char c : r->a.addr)
    if (c != ':') hex += c;
  std::vector<std::pair<std::string, std::string>> env = {
      {"AVRC_PEER_MODE", mode}, {"AVRC_PEER_ADDR", hex}, {"AVRC_PEER_PAIR", "yes"}};
  env.insert(env.end(), r->peer_env.begin(), r->peer_env.end());
  const hvp::test::ScriptedPeer p =
      hvp::test::start_scripted_peer(r->nb, bin, "avrc_peer_" + mode, "AVRC_PEER_OUT", env);
  r->out = p.out;
  r->peer = p.proc;
  ASSERT_NE(r->peer, nullptr) << r->nb->error();
}

// One controller against each target: the project's AVRCP as a test peer
// (control MTU 48, its own answers) and the daemon itself (its A/V module
// behind the target, the link paired by numeric comparison). Unit and
// subunit info get the automatic answers, the five pass-through operations
// are ACCEPTED and 0x20 NOT IMPLEMENTED, the 200-byte vendor-dependent
// command goes out cut and arrives whole, the browsing channel opens with
// an MTU of at least 335, and its two commands get General Reject with
// "invalid command". tshark's reading of the target's capture agrees and
// finds nothing malformed.
TEST(AvrcBtvirt, ControllerAgainstEachTarget) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    bool daemon;
    std::vector<std::string> wants;  // in the controller's notes
  };
  const Case cases[] = {
      {"the test peer's target", false,
       {"unit rsp 12 type 9 unit 0 company 001958", "vendor rsp 9 len 4"}},
      // Without vendor-dependent commands among its features, the module
      // answers NOT IMPLEMENTED once the daemon joined the cut pieces.
      {"the daemon's target", true, {"unit rsp 12 type 9 unit 0 company 000000", "vendor rsp 8 len 200"}},
  };
  const std::string bin = hvp::test::built_program("tests/support/avrc_peer");
  ASSERT_FALSE(bin.empty()) << "avrc_peer not built";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // What every target gives, read before its sandbox goes.
    auto check = [&](const std::string& out, const std::string& cap) {
      const std::string rc = read_file(out);
      std::vector<std::string> wants = c.wants;
      for (const char* w : {"subunit rsp 12 page 0 panel 1 type 9", "pass rsp 44 9", "pass rsp 46 9", "pass rsp 45 9",
                            "pass rsp 4b 9", "pass rsp 4c 9", "pass rsp 20 8"})
        wants.emplace_back(w);
      for (const std::string& want : wants) EXPECT_NE(rc.find(want), std::string::npos) << want << "\n" << rc;
      const size_t at = rc.find("browse open mtu ");
      ASSERT_NE(at, std::string::npos) << rc;
      EXPECT_GE(std::stol(rc.substr(at + 16)), 335);
      EXPECT_EQ(hvp::test::count_of(rc, "browse rx cr2 a0 00 01 00\n"), 2u) << rc;

      ASSERT_FALSE(cap.empty()) << "no capture";
      EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
      // The target's capture as tshark reads it: the vendor command came cut
      // into start and end packets; the answers' response codes; the General
      // Rejects on the browsing channel.
      std::string err;
      const auto rows = hvp::test::capture_fields(
          cap, {"hci_h4.direction", "btavctp.packet_type", "btavrcp.opcode", "btavrcp.ctype", "btavrcp.pdu_id",
                "btavrcp.status"},
          "btavctp", &err);
      ASSERT_TRUE(err.empty()) << err;
      int starts = 0, ends = 0, unit_rsp = 0, accepted = 0, not_impl = 0, general_rej = 0;
      for (const auto& r : rows) {
        const bool sent = num(r, 0) == 0;
        if (!sent && num(r, 1) == 1) ++starts;
        if (!sent && num(r, 1) == 3) ++ends;
        if (sent && num(r, 2) == 0x30 && num(r, 3) == 12) ++unit_rsp;
        if (sent && num(r, 2) == 0x7C && num(r, 3) == 9) ++accepted;
        if (sent && num(r, 2) == 0x7C && num(r, 3) == 8) ++not_impl;
        if (sent && num(r, 4) == 0xA0 && num(r, 5) == 0) ++general_rej;
      }
      EXPECT_GE(starts, 1);
      EXPECT_GE(ends, 1);
      EXPECT_EQ(unit_rsp, 1);
      EXPECT_EQ(accepted, 5);
      EXPECT_EQ(not_impl, 1);
      EXPECT_EQ(general_rej, 2);
    };
    if (!c.daemon) {
      Sandbox sbx("avrc");
      ASSERT_TRUE(sbx.ok()) << sbx.error();
      hvp::test::PeerPair pp;
      ASSERT_NO_FATAL_FAILURE(
          hvp::test::start_peer_pair(sbx, bin, "AVRC_PEER", {"target", "control"}, {}, "addr ", &pp));
      Process *target = pp.first.proc, *control = pp.second.proc;
      const std::string out = pp.second.out;
      const bool ended = wait_until([&] { return read_file(out).find("done") != std::string::npos; }, 120s);
      ASSERT_TRUE(ended) << "controller:\n" << read_file(out) << "\ntarget:\n" << read_file(pp.first.out)
                         << control->log() << target->log();
      EXPECT_NE(read_file(pp.first.out).find("vendor len 200 ok"), std::string::npos) << read_file(pp.first.out);
      for (Process* p : {target, control}) {
        ASSERT_TRUE(p->signal(SIGTERM));
        ASSERT_TRUE(p->wait(30000ms).has_value()) << p->log();
      }
      check(out, hvp::test::capture_in(pp.a->path("/mnt/sdcard")));
    } else {
      DaemonRig rig;
      ASSERT_NO_FATAL_FAILURE(start_daemon_and_peer(&rig, "control"));
      const std::string& out = rig.out;
      ASSERT_TRUE(wait_until([&] { return read_file(out).find("done") != std::string::npos; }, 120s))
          << "controller:\n" << read_file(out) << rig.peer->log() << rig.agent->log() << rig.a.d->log();
      EXPECT_NE(rig.agent->log().find("confirm "), std::string::npos) << rig.agent->log();
      // The accepted commands went on to the module's application; the
      // refused one did not.
      EXPECT_TRUE(wait_until(
          [&] {
            const std::string l = rig.a.d->log();
            return hvp::test::count_of(l, "btui_av_callback 10\n") >= 5 && l.find("AVRCP: BACKWARD") != std::string::npos;
          },
          20s))
          << rig.a.d->log();
      const std::string log = rig.a.d->log();
      EXPECT_NE(log.find("bta_av_rc_msg_cback handle: 0 opcode=0x7c"), std::string::npos) << log;
      EXPECT_EQ(hvp::test::count_of(log, "btui_av_callback 10\n"), 5u) << log;
      EXPECT_NE(log.find("btui_av_callback 8\n"), std::string::npos) << log;  // the remote control opened
      // PLAY's press came first (injected, or queued for the audio the
      // daemon is opening), STOP's after it.
      const size_t play = std::min(log.find("AVRCP: PLAY pressed"), log.find("queuing the PLAY command"));
      const size_t stop = log.find("AVRCP: STOP pressed");
      EXPECT_NE(stop, std::string::npos) << log;
      EXPECT_LT(play, stop) << log;
      ASSERT_TRUE(rig.peer->signal(SIGTERM));
      ASSERT_TRUE(rig.peer->wait(30000ms).has_value()) << rig.peer->log();
      ASSERT_TRUE(rig.a.d->signal(SIGTERM));
      ASSERT_TRUE(rig.a.d->wait(30000ms).has_value()) << rig.a.d->log();
      check(out, hvp::test::capture_in(rig.na->path("/mnt/sdcard")));
    }
  }
}

// A headset's buttons against the daemon: each pressed and released by the
// peer, once the daemon's try to open audio to a remote-control-only peer
// is over (a PLAY before that would wait for the audio). What the module takes reaches the key stand-in as Linux input
// events: PLAY and PAUSE as press, sync and, 30 ms later, release, sync
// (the peer's own release is dropped), STOP as the peer's press and
// release, each with its sync, FORWARD, pressed and never released, as its
// press and the daemon's release 2 s later; volume up and down are not among the
// module's operations (answered NOT IMPLEMENTED) nor the key map's, and
// inject nothing.
TEST(AvrcBtvirt, HeadsetKeysArriveOnTheKeyStandIn) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  struct Key {
    uint8_t op;
    unsigned rsp;  // the answer to press and release
    std::vector<std::pair<int, int>> events;  // (code, value) of EV_KEY, each followed by a sync
    bool held = false;  // pressed, never released by the peer
  };
  const Key keys[] = {
      {0x44, 9, {{200, 1}, {200, 0}}},  // PLAY
      {0x46, 9, {{201, 1}, {201, 0}}},  // PAUSE
      {0x41, 8, {}},                    // volume up
      {0x42, 8, {}},                    // volume down
      {0x45, 9, {{166, 1}, {166, 0}}},  // STOP
      {0x4B, 9, {{163, 1}, {163, 0}}, true},  // FORWARD held: released 2 s on
  };
  DaemonRig rig;
  std::string ops;
  for (const Key& k : keys) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", k.op);
    ops += b;
    ops += k.held ? "+ " : " ";
  }
  const std::string go = rig.sbx.dir() + "/keys_go";
  rig.peer_env = {{"AVRC_PEER_KEYS", ops}, {"AVRC_PEER_KEYS_GO", go}};
  ASSERT_NO_FATAL_FAILURE(start_daemon_and_peer(&rig, "keys"));
  // The daemon tries the audio of the remote-control-only peer, which has
  // none; then the buttons.
  ASSERT_TRUE(hvp::test::wait_log(rig.a.d, "BTA_AV_OPEN_EVT::FAILED", 60000ms)) << rig.a.d->log();
  std::ofstream(go).flush();
  ASSERT_TRUE(wait_until([&] { return read_file(rig.out).find("keys done") != std::string::npos; }, 120s))
      << "peer:\n" << read_file(rig.out) << rig.peer->log() << rig.a.d->log();
  const std::string rc = read_file(rig.out);
  for (const Key& k : keys) {
    for (const char* st : {"pressed", "released"}) {
      if (k.held && st[0] == 'r') continue;
      char want[48];
      std::snprintf(want, sizeof want, "key %02x %s rsp %u\n", k.op, st, k.rsp);
      EXPECT_NE(rc.find(want), std::string::npos) << want << rc;
    }
  }
  std::vector<input_event> want;
  for (const Key& k : keys) {
    for (const auto& [code, value] : k.events) {
      want.push_back(input_event{{}, EV_KEY, static_cast<uint16_t>(code), value});
      want.push_back(input_event{{}, EV_SYN, SYN_REPORT, 0});
    }
  }
  const std::string node = rig.na->path("/dev/uinput");
  auto events = [&] {
    const std::string b = read_file(node);
    std::vector<input_event> got;
    for (size_t at = sizeof(uinput_user_dev); at + sizeof(input_event) <= b.size(); at += sizeof(input_event)) {
      input_event e;
      std::memcpy(&e, b.data() + at, sizeof e);
      got.push_back(e);
    }
    return got;
  };
  // The last release comes from the daemon, 2 to 3 s after the press.
  wait_until([&] { return events().size() >= want.size(); }, 30s);
  const std::string b = read_file(node);
  ASSERT_GE(b.size(), sizeof(uinput_user_dev)) << "no keyboard was made";
  uinput_user_dev dev;
  std::memcpy(&dev, b.data(), sizeof dev);
  EXPECT_STREQ(dev.name, "AVRCP");
  EXPECT_EQ(dev.id.bustype, BUS_BLUETOOTH);
  const std::vector<input_event> got = events();
  auto show = [](const std::vector<input_event>& v) {
    std::string s;
    for (const input_event& e : v) s += std::to_string(e.type) + ":" + std::to_string(e.code) + "=" + std::to_string(e.value) + " ";
    return s;
  };
  EXPECT_EQ(show(got), show(want)) << rig.a.d->log();
  ASSERT_TRUE(rig.peer->signal(SIGTERM));
  ASSERT_TRUE(rig.peer->wait(30000ms).has_value()) << rig.peer->log();
  ASSERT_TRUE(rig.a.d->signal(SIGTERM));
  ASSERT_TRUE(rig.a.d->wait(30000ms).has_value()) << rig.a.d->log();
  const std::string cap = hvp::test::capture_in(rig.na->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
}

// A paired peer writing AVCTP by hand: a command for a PID nobody serves is
// answered with IPID and its PID, broken fragment runs and a flood of
// unknown-PID commands are taken without harm, and the UNIT INFO after them
// still gets its answer; the daemon keeps serving.
TEST(AvrcBtvirt, HostilePeerLeavesTheDaemonsTargetServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  DaemonRig rig;
  ASSERT_NO_FATAL_FAILURE(start_daemon_and_peer(&rig, "hostile"));
  ASSERT_TRUE(wait_until([&] { return read_file(rig.out).find("rx 62110e0c") != std::string::npos; }, 120s))
      << "peer:\n" << read_file(rig.out) << rig.peer->log() << rig.agent->log() << rig.a.d->log();
  const std::string rx = read_file(rig.out);
  EXPECT_NE(rx.find("rx 131234"), std::string::npos) << rx;  // label 1, response, IPID, PID 0x1234
  EXPECT_FALSE(rig.a.d->wait(0ms).has_value()) << rig.a.d->log();
  // The agent holds the device-manager tunnel; once it is gone the daemon
  // answers a new client.
  ASSERT_TRUE(rig.agent->signal(SIGTERM));
  ASSERT_TRUE(rig.agent->wait(10000ms).has_value()) << rig.agent->log();
  const auto info = hvp::test::run_ctl(rig.na, {rig.ctl, "info"}, "info-after", 20000ms);
  EXPECT_EQ(info.first, 0) << info.second << rig.a.d->log();
  ASSERT_TRUE(rig.peer->signal(SIGTERM));
  rig.peer->wait(10000ms);
  ASSERT_TRUE(rig.a.d->signal(SIGTERM));
  const auto rc = rig.a.d->wait(30000ms);
  ASSERT_TRUE(rc.has_value()) << rig.a.d->log();
  EXPECT_EQ(*rc, 0) << rig.a.d->log();
}

}  // namespace
