// A headset, a car kit or a remote control bonds with the phone (a daemon
// run as the framework runs it, its A2DP and AVRCP services asking for
// authentication and encryption, `hvpctl agent --yes` its user) and then
// opens the phone's AVDTP or AVCTP channel with the key it kept, as a sink
// opening A2DP or a controller opening AVRCP does. The peer's IO capability
// decides the pairing on the emulated air: no input and no output gives
// just works and an unauthenticated key, which the phone's services take,
// since nothing better can be had; display yes/no or a keyboard gives an
// authenticated key (the emulated controller confirms numbers where a
// keyboard would type a passkey). A peer that bonded without MITM protection
// although both sides can confirm is paired again, with MITM, when it opens
// A2DP. (The emulated controller fails every pairing with a display-only
// peer asking for MITM, Simple Pairing Complete 0x05 right after the IO
// capabilities, having no passkey display: that peer is covered at the HCI
// edge, tests/devmgr/btm_sec_pair_test.cc.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::run_ctl;
using hvpd_test::wait_until;

struct Case {
  const char* name;
  const char* io;    // the peer's BOND_PEER_IO
  const char* mitm;  // its BOND_PEER_MITM
  const char* psm;   // the phone's PSM it opens
  const char* keys;  // the key types the peer is given, in order
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The phone: the daemon with its profiles on (made discoverable by its
// framework when asked) and, when `agents` is given, a user saying yes.
void start_phone(Node* np, const std::string& bin, const std::string& ctl, const std::string& tag,
                 hvp::test::CtlDaemon* phone, std::vector<hvp::test::Process*>* agents, bool discoverable) {
  // The key stand-in: with a uinput node the phone is a remote-control target.
  std::filesystem::create_directories(np->path("/dev"));
  std::ofstream(np->path("/dev/uinput")).flush();
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(np, bin, ctl, tag, phone, {{"service.qlmr.bt.activation", "1"}},
                                                      "btui_av_callback 1"));
  if (discoverable) {
    const auto disc = run_ctl(np, {ctl, "discoverable", "on"}, "discoverable");
    ASSERT_EQ(disc.first, 0) << disc.second;
  }
  if (agents != nullptr) {
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_yes_agents(ctl, {np}, agents));
  }
}

std::string hex_addr(const std::string& colon) {
  std::string h;
  for (char ch : colon)
    if (ch != ':') h += ch;
  return h;
}

// The phone's user, answering each question when the test says: `hvpctl
// agent` asking, its answers read from a FIFO the test holds open.
struct AskingAgent {
  hvp::test::Process* proc = nullptr;
  int fd = -1;
  size_t answered = 0, confirmed = 0;
  ~AskingAgent() {
    if (fd >= 0) close(fd);
  }
};

// Use with ASSERT_NO_FATAL_FAILURE.
void start_asking_agent(Node* np, const std::string& ctl, AskingAgent* a) {
  const std::string fifo = np->path("/agent.in");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  a->fd = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(a->fd, 0) << fifo;
  hvp::test::SpawnOptions o;
  o.name = "agent";
  a->proc = np->spawn({"/bin/sh", "-c", "exec \"$0\" agent < \"$1\"", ctl, fifo}, o);
  ASSERT_NE(a->proc, nullptr) << np->error();
  ASSERT_TRUE(hvp::test::wait_log(a->proc, "agent: answering", 20000ms)) << a->proc->log();
}

// Answers the agent's next question, if one waits, with yes. The emulated
// controller sends a pairing's Authentication Complete to the answering side
// instead of the asking one when the answering side's confirmation reaches it
// last, and the asking side then waits for ever. So the phone confirms only
// once the peer has confirmed its own (or 10 s after the question, when the
// peer was asked nothing: a loaded peer can take seconds), the peer's reply
// given some time to reach the controller.
void answer_next(AskingAgent* a, const hvp::test::ScriptedPeer& dev, std::chrono::steady_clock::time_point* asked_at) {
  const std::string log = a->proc->log();
  size_t at = std::string::npos;
  for (size_t i = 0, from = 0; i <= a->answered; ++i, from = at + 1) {
    at = log.find("(yes/no): ", from);
    if (at == std::string::npos) return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (*asked_at == std::chrono::steady_clock::time_point{}) *asked_at = now;
  const size_t line = log.rfind('\n', at);
  const bool confirm = log.compare(line == std::string::npos ? 0 : line + 1, 8, "confirm ") == 0;
  if (confirm && dev.lines("cfm_answered").size() <= a->confirmed && now - *asked_at < 10s) return;
  if (confirm) std::this_thread::sleep_for(300ms);
  ASSERT_EQ(write(a->fd, "yes\n", 4), 4);
  ++a->answered;
  if (confirm) ++a->confirmed;
  *asked_at = {};
}

class PairingIoCapBtvirt : public ::testing::TestWithParam<Case> {};

TEST_P(PairingIoCapBtvirt, BondedPeerOpensThePhonesServiceWithItsKey) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const Case& c = GetParam();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string peer = hvp::test::built_program("tests/support/bond_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || peer.empty()) << "hvpd, hvpctl or bond_peer not built";
  hvp::test::Sandbox sbx(std::string("pair-iocap-") + c.name);
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* np = sbx.add_node();
  Node* nh = sbx.add_node();
  ASSERT_TRUE(np != nullptr && nh != nullptr) << sbx.error();
  hvp::test::CtlDaemon phone;
  ASSERT_NO_FATAL_FAILURE(start_phone(np, bin, ctl, "phone", &phone, nullptr, true));
  AskingAgent agent;
  ASSERT_NO_FATAL_FAILURE(start_asking_agent(np, ctl, &agent));

  const std::string addr = hex_addr(phone.addr);
  const hvp::test::ScriptedPeer dev = hvp::test::start_scripted_peer(
      nh, peer, "bond_peer", "BOND_PEER_OUT",
      {{"BOND_PEER_MODE", "bond"}, {"BOND_PEER_ADDR", addr}, {"BOND_PEER_FIRST", "sdp"}, {"BOND_PEER_PAIR", "jw"},
       {"BOND_PEER_IO", c.io}, {"BOND_PEER_MITM", c.mitm}, {"BOND_PEER_PSM", c.psm}});
  ASSERT_NE(dev.proc, nullptr) << nh->error();
  std::chrono::steady_clock::time_point asked_at{};
  ASSERT_TRUE(wait_until(
      [&] {
        answer_next(&agent, dev, &asked_at);
        return dev.has("\nend");
      },
      180000ms))
      << dev.dump() << phone.d->log() << agent.proc->log();
  const std::string out = dev.text();
  SCOPED_TRACE(dev.dump());

  EXPECT_NE(out.find("bond 1"), std::string::npos);
  EXPECT_NE(out.find("auth_cmpl 0"), std::string::npos);
  std::string keys;
  for (const std::string& l : dev.lines("key type ")) keys += (keys.empty() ? "" : " ") + l.substr(9);
  EXPECT_EQ(keys, c.keys);
  EXPECT_EQ(dev.after("conn_cfm "), "0") << "the phone took the channel";
  const std::string flags = dev.after("open flags=");
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(std::stoul(flags, nullptr, 16) & 0x06, 0x06u) << "authenticated and encrypted: " << flags;

  agent.proc->stop();
  for (hvp::test::Process* p : {dev.proc, phone.d}) {
    ASSERT_TRUE(p->signal(SIGTERM));
    ASSERT_TRUE(p->wait(60000ms).has_value()) << p->log();
  }
  const std::string cap = hvp::test::capture_in(np->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
}

const Case kCases[] = {
    {"a2dp_sink_no_input_no_output", "none", "yes", "19", "4"},
    {"avrcp_controller_no_input_no_output", "none", "yes", "17", "4"},
    {"avrcp_controller_display_yes_no", "yesno", "yes", "17", "5"},
    {"a2dp_sink_keyboard_only", "keyboard", "yes", "19", "5"},
    {"a2dp_sink_display_yes_no", "yesno", "yes", "19", "5"},
    {"a2dp_upgrades_a_key_made_without_mitm", "yesno", "no", "19", "4 5"},
};
INSTANTIATE_TEST_SUITE_P(Peers, PairingIoCapBtvirt, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A headset bonded with the phone pages it after the phone has restarted:
// the restarted phone is connectable again without the framework asking,
// takes the headset's A2DP channel with the key it stored, and nothing
// pairs anew.
TEST(PairingRestartBtvirt, BondedHeadsetReconnectsAfterThePhoneRestarts) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string peer = hvp::test::built_program("tests/support/bond_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || peer.empty()) << "hvpd, hvpctl or bond_peer not built";
  hvp::test::Sandbox sbx("pair-restart");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* np = sbx.add_node();
  Node* nh = sbx.add_node();
  ASSERT_TRUE(np != nullptr && nh != nullptr) << sbx.error();
  hvp::test::CtlDaemon phone;
  std::vector<hvp::test::Process*> agents;
  ASSERT_NO_FATAL_FAILURE(start_phone(np, bin, ctl, "phone", &phone, &agents, true));
  const std::string go = nh->path("/go");
  const hvp::test::ScriptedPeer dev = hvp::test::start_scripted_peer(
      nh, peer, "bond_peer", "BOND_PEER_OUT",
      {{"BOND_PEER_MODE", "bond"}, {"BOND_PEER_ADDR", hex_addr(phone.addr)}, {"BOND_PEER_FIRST", "sdp"},
       {"BOND_PEER_PAIR", "jw"}, {"BOND_PEER_PSM", "19"}, {"BOND_PEER_GO", go}});
  ASSERT_NE(dev.proc, nullptr) << nh->error();
  ASSERT_TRUE(dev.wait_for("restored 1 type 4", 120000ms)) << dev.dump() << phone.d->log();

  // The phone restarts; its framework sets no scan mode.
  for (hvp::test::Process* a : agents) a->stop();
  ASSERT_TRUE(phone.d->signal(SIGTERM));
  ASSERT_TRUE(phone.d->wait(60000ms).has_value()) << phone.d->log();
  agents.clear();
  ASSERT_NO_FATAL_FAILURE(start_phone(np, bin, ctl, "phone-again", &phone, &agents, false));
  std::ofstream(go).flush();
  ASSERT_TRUE(dev.wait_for("\nend", 120000ms)) << dev.dump() << phone.d->log();
  SCOPED_TRACE(dev.dump());
  EXPECT_EQ(dev.after("conn_cfm "), "0") << "the restarted phone took the headset's channel";
  EXPECT_EQ(dev.lines("key type ").size(), 1u) << "no new pairing";
  const std::string flags = dev.after("open flags=");
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(std::stoul(flags, nullptr, 16) & 0x06, 0x06u) << flags;
  for (hvp::test::Process* a : agents) a->stop();
  for (hvp::test::Process* p : {dev.proc, phone.d}) {
    ASSERT_TRUE(p->signal(SIGTERM));
    ASSERT_TRUE(p->wait(60000ms).has_value()) << p->log();
  }
}

}  // namespace
