// Two daemons on one emulated BR/EDR air, each with a fake 802.11 AMP
// controller in its own network namespace, the two joined by the fake air.
// A channel that may run on AMP only brings up the physical link (the air
// compares the keys both controllers were given), is created on AMP,
// configured there and carries 1 MB each way intact; 20 s after it is gone
// the physical link is torn down. A channel that may switch
// by its traffic moves to AMP under load and back when quiet, losing
// nothing. tshark decodes the Create Channel and Move Channel signalling in
// the BR/EDR captures. Both daemons creating the link at once settle it by
// address: one link, both channels on it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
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
using hvpd_test::read_file;
using hvpd_test::wait_until;
using std::chrono::milliseconds;

constexpr const char* kTotal = "1048576";

// The "ms=" value on the first line of `text` holding `what`; 0 if none.
unsigned long long ms_after(const std::string& text, const std::string& what) {
  const size_t at = text.find(what);
  if (at == std::string::npos) return 0;
  const size_t ms = text.find("ms=", at);
  const size_t eol = text.find('\n', at);
  if (ms == std::string::npos || (eol != std::string::npos && ms > eol)) return 0;
  return std::strtoull(text.c_str() + ms + 3, nullptr, 10);
}

// The L2CAP signalling codes in a BR/EDR capture, as tshark reads them.
std::vector<std::string> l2cap_codes(const std::string& cap, std::string* err) {
  std::vector<std::string> codes;
  for (const auto& r : hvp::test::capture_fields(cap, {"btl2cap.cmd_code"}, "btl2cap.cmd_code", err)) {
    if (r.empty()) continue;
    // "0x0c" or "12", one or more per frame.
    std::string v = r[0];
    for (size_t at = 0; at < v.size();) {
      const size_t comma = v.find(',', at);
      const std::string one = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
      codes.push_back(one.rfind("0x", 0) == 0 ? std::to_string(std::stoul(one, nullptr, 16)) : one);
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  return codes;
}

bool has_code(const std::vector<std::string>& codes, int code) {
  for (const std::string& c : codes)
    if (c == std::to_string(code)) return true;
  return false;
}

class AmpBtvirt : public hvp::test::PeerSandboxTest {
 protected:
  // The node's Wi-Fi interface (near end of a veth pair whose far end `air`
  // is in the sandbox's namespace) and the daemon's AMP properties.
  void wire(Node* n, const std::string& mac, const std::string& air) {
    hvp::test::HostRun ip;
    ASSERT_TRUE(n->in_net([&] {
      ip = hvp::test::run_host({"ip", "link", "add", "wlan0", "address", mac, "mtu", "4000", "type", "veth", "peer",
                                "name", air, "netns", std::to_string(sbx_->init_pid())});
    }));
    ASSERT_EQ(ip.status, 0) << ip.err;
    std::filesystem::create_directories(n->path("/dev"));
    std::filesystem::create_directories(n->path("/data/property"));
    std::ofstream(n->path("/data/property/service.qlmr.bt.amp_drv")) << "ve";
    std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_AMP")) << "5";
    std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "4";
    std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BTM")) << "5";
  }

  Process* peer(Node* n, const std::string& mode, const std::string& out, const std::string& criteria,
                const std::string& addr = "", const std::string& total = kTotal,
                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    hvp::test::prepare_capture_node(n);
    hvp::test::chown_tree(n->root());
    if (!hvp::test::open_pty_to_all(n).empty()) return nullptr;
    hvp::test::SpawnOptions o;
    o.name = "l2c_peer_" + mode;
    o.env = {{"L2C_PEER_MODE", mode}, {"L2C_PEER_OUT", out},   {"L2C_PEER_TOTAL", total},
             {"L2C_PEER_FCR", "ertm"}, {"L2C_PEER_SEC", "auth"}, {"L2C_PEER_AMP", criteria}};
    if (!addr.empty()) o.env.push_back({"L2C_PEER_ADDR", addr});
    for (const auto& e : extra) o.env.push_back(e);
    return n->spawn({bin_, "-hp", Node::kPtyDevice}, o);
  }

  // Two nodes wired to the fake air, the listener's daemon and then the
  // connector's, both with their AMP controller up, the connector opening a
  // channel with `criteria`.
  void start_pair(const std::string& criteria, const std::string& total = kTotal,
                  const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(open_sandbox("l2c_peer"));
    const std::string air_bin = hvp::test::built_program("tests/support/fake_amp_air");
    ASSERT_FALSE(air_bin.empty()) << "fake_amp_air not built";
    a_ = node();
    b_ = node();
    ASSERT_TRUE(a_ != nullptr && b_ != nullptr);
    const std::string mac_a = "02:00:00:00:a0:01", mac_b = "02:00:00:00:b0:01";
    ASSERT_NO_FATAL_FAILURE(wire(a_, mac_a, "air0"));
    ASSERT_NO_FATAL_FAILURE(wire(b_, mac_b, "air1"));
    hvp::test::SpawnOptions so;
    so.name = "air";
    std::vector<std::string> air_args = {air_bin, "--ctrl", a_->path("/dev/wl_drv"), "air0", mac_a,
                                         "--ctrl", b_->path("/dev/wl_drv"), "air1", mac_b};
    if (cross_) air_args.push_back("--cross-gate");
    air_ = sbx_->spawn(air_args, so);
    ASSERT_NE(air_, nullptr) << sbx_->error();
    ASSERT_TRUE(hvp::test::wait_log(air_, "ready", milliseconds(20000))) << air_->log();
    out_a_ = a_->path("/l2c_out.txt");
    out_b_ = b_->path("/l2c_out.txt");
    listener_ = peer(a_, "listen", out_a_, criteria, "", total, extra);
    ASSERT_NE(listener_, nullptr) << a_->error();
    ASSERT_TRUE(wait_until([&] { return read_file(out_a_).find("addr ") != std::string::npos; }, 60s))
        << listener_->log();
    // Both controllers are up before the channel asks for one.
    ASSERT_TRUE(hvp::test::wait_log(listener_, "new AMP controller is detected", milliseconds(60000)))
        << listener_->log() << air_->log();
    const std::string text = read_file(out_a_);
    connector_ = peer(b_, "connect", out_b_, criteria, text.substr(text.find("addr ") + 5, 12), total, extra);
    ASSERT_NE(connector_, nullptr) << b_->error();
    ASSERT_TRUE(hvp::test::wait_log(connector_, "new AMP controller is detected", milliseconds(60000)))
        << connector_->log();
  }

  void stop_all() {
    for (Process* d : {listener_, connector_}) {
      if (d == nullptr) continue;
      EXPECT_TRUE(d->signal(SIGTERM));
      EXPECT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << d->log();
      // The driver took every command and packet: none was lost on the way.
      EXPECT_EQ(d->log().find("UAMP_Write error"), std::string::npos) << d->log();
    }
    if (air_ != nullptr && air_->signal(SIGTERM)) air_->wait(10000ms);
  }

  std::string dump() const {
    return "connector:\n" + read_file(out_b_) + "\nlistener:\n" + read_file(out_a_) + "\nair:\n" +
           (air_ != nullptr ? air_->log().substr(0, 4000) : "");
  }

  bool cross_ = false;  // both sides open at once, their creations crossing
  Node* a_ = nullptr;
  Node* b_ = nullptr;
  Process* air_ = nullptr;
  Process* listener_ = nullptr;
  Process* connector_ = nullptr;
  std::string out_a_, out_b_;
};

TEST_F(AmpBtvirt, AnAmpOnlyChannelRunsOnAmpWithMatchingKeysAndItsLinkGoesWhenIdle) {
  ASSERT_NO_FATAL_FAILURE(start_pair("6"));
  Node* b = b_;
  Process* air = air_;
  const std::string out_a = out_a_, out_b = out_b_;
  ASSERT_TRUE(wait_until([&] { return read_file(out_b).find("disc_cfm") != std::string::npos; }, 300s))
      << dump() << connector_->log();
  for (const std::string& out : {out_a, out_b}) {
    const std::string got = read_file(out);
    EXPECT_NE(got.find("mode 3"), std::string::npos) << "ERTM\n" << got;
    EXPECT_NE(got.find("ctrl 1"), std::string::npos) << "on the AMP controller\n" << got;
    EXPECT_NE(got.find("amp link up"), std::string::npos) << got;
  }
  EXPECT_NE(read_file(out_b).find("done tx=1048576 rx=1048576 ok"), std::string::npos) << read_file(out_b);
  EXPECT_NE(read_file(out_a).find("done tx=1048576 rx=1048576 ok"), std::string::npos) << read_file(out_a);
  const std::string air_log = air->log();
  EXPECT_NE(air_log.find("0 pl up"), std::string::npos) << air_log;
  EXPECT_EQ(air_log.find("pl keys differ"), std::string::npos) << air_log;
  EXPECT_NE(air_log.find("ll up"), std::string::npos) << air_log;
  // 20 s after its last channel was released the link goes; the BR/EDR link
  // stays up meanwhile, so it is the AMP link's own time-out.
  EXPECT_TRUE(wait_until([&] { return air->log().find("pl down") != std::string::npos; }, 180s)) << air->log();
  std::string down;
  EXPECT_TRUE(wait_until(
      [&] {
        down = read_file(out_b);
        return down.find("amp link down") != std::string::npos;
      },
      60s))
      << down;
  const unsigned long long disc_ms = ms_after(down, "disc_cfm"), down_ms = ms_after(down, "amp link down");
  ASSERT_TRUE(disc_ms != 0 && down_ms != 0) << down;
  EXPECT_GE(down_ms, disc_ms + 19000) << "not before 20 s without a channel\n" << down;
  EXPECT_LE(down_ms, disc_ms + 60000) << "but then\n" << down;
  EXPECT_EQ(read_file(out_b).find("disc_ind"), std::string::npos) << "the BR/EDR side saw no loss";

  stop_all();
  // The BR/EDR capture of the creating side: the channel was created on the
  // AMP controller (Create Channel Request and Response, L2CAP codes 0x0c
  // and 0x0d).
  const std::string cap = hvp::test::capture_in(b->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  std::string err;
  const std::vector<std::string> codes = l2cap_codes(cap, &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_TRUE(has_code(codes, 0x0c)) << "Create Channel Request";
  EXPECT_TRUE(has_code(codes, 0x0d)) << "Create Channel Response";
}

// A channel that may switch by its traffic opens on BR/EDR, moves to AMP
// once it carries more than the threshold, and back to BR/EDR after ten
// quiet seconds; every byte of both streams arrives once and in order.
TEST_F(AmpBtvirt, AnAutoSwitchChannelMovesToAmpUnderLoadAndBackWhenQuiet) {
  // Long enough that the move, a second or two in, comes while the data
  // still runs on a loaded machine too (2 MB could end just before it).
  const std::string total = "8388608";
  ASSERT_NO_FATAL_FAILURE(start_pair("0x80000003", total, {{"L2C_PEER_AS_THRES", "20000"}}));
  ASSERT_TRUE(wait_until([&] { return read_file(out_b_).find("disc_cfm") != std::string::npos; }, 400s))
      << dump() << connector_->log();
  const std::string got = read_file(out_b_);
  for (const std::string& out : {out_a_, out_b_}) {
    EXPECT_NE(read_file(out).find("done tx=" + total + " rx=" + total + " ok"), std::string::npos) << dump();
    EXPECT_NE(read_file(out).find("mode 3"), std::string::npos) << dump();
  }
  // BR/EDR first, AMP while the data runs, BR/EDR again once quiet.
  const size_t on_bredr = got.find("on ctrl 0");
  const size_t on_amp = got.find("on ctrl 1", on_bredr == std::string::npos ? 0 : on_bredr);
  const size_t back = on_amp == std::string::npos ? std::string::npos : got.find("on ctrl 0", on_amp);
  ASSERT_NE(on_bredr, std::string::npos) << got;
  ASSERT_NE(on_amp, std::string::npos) << got;
  ASSERT_NE(back, std::string::npos) << got;
  const unsigned long long amp_ms = ms_after(got.substr(on_amp), "on ctrl 1");
  const unsigned long long back_ms = ms_after(got.substr(back), "on ctrl 0");
  const unsigned long long done_ms = ms_after(got, "done tx=");
  EXPECT_LT(amp_ms, done_ms) << "moved while the data ran\n" << got;
  EXPECT_GE(back_ms, done_ms + 9000) << "back after the quiet seconds\n" << got;
  stop_all();
  // Both moves in the BR/EDR capture: Move Channel Request, Response,
  // Confirmation and its Response (codes 0x0e to 0x11).
  const std::string cap = hvp::test::capture_in(b_->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  std::string err;
  const std::vector<std::string> codes = l2cap_codes(cap, &err);
  ASSERT_TRUE(err.empty()) << err;
  int moves = 0;
  for (const std::string& c : codes) moves += c == "14" ? 1 : 0;
  EXPECT_GE(moves, 2) << "a Move Channel Request each way";
  for (int code : {0x0f, 0x10, 0x11}) EXPECT_TRUE(has_code(codes, code)) << "code " << code;
}

// Both daemons open an AMP-only channel to each other at once; the air holds
// both Channel Selected events until both are creating, and the BR/EDR lines
// stand still from before they go out until both hosts have sent their
// Create Physical Link Request, so the requests cross whatever the
// scheduling. The host with the greater address wins; the other tears its
// half down and accepts: one link, both channels on it, data both ways on
// each, and once they are gone the link ends on both sides.
TEST_F(AmpBtvirt, CrossedCreationsSettleByAddressOnOneLinkCarryingBothChannels) {
  cross_ = true;
  const std::string total = "262144";
  ASSERT_NO_FATAL_FAILURE(start_pair("6", total, {{"L2C_PEER_CROSS", "1"}}));
  Process* air = air_;
  {
    ASSERT_TRUE(hvp::test::wait_log(air, "both creating", milliseconds(120000))) << air->log() << dump();
    // Neither request can reach the other host before both are sent.
    std::vector<Process*> lines = {a_->serial(), b_->serial()};
    for (Process* l : lines) ASSERT_TRUE(l != nullptr && l->signal(SIGSTOP));
    struct Resume {
      std::vector<Process*> lines;
      ~Resume() {
        for (Process* l : lines) l->signal(SIGCONT);
      }
    } resume{lines};
    ASSERT_TRUE(air->signal(SIGUSR1));
    for (Process* d : {listener_, connector_})
      ASSERT_TRUE(hvp::test::wait_log(d, "to    CREATING/WAIT_CREATE_PHYS_L_COMPL", milliseconds(60000)))
          << d->log() << air->log();
  }
  // Both see the other's request while their own is out; only then may the
  // loser's acceptance complete the link.
  for (Process* d : {listener_, connector_})
    ASSERT_TRUE(hvp::test::wait_log(d, "race in phys link creation", milliseconds(60000))) << d->log() << air->log();
  ASSERT_TRUE(air->signal(SIGUSR1));
  const std::string out_a = out_a_, out_b = out_b_;
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Each side ends the channel it opened once both ways are through.
  ASSERT_TRUE(wait_until(
      [&] { return read_file(out_a).find("disc_cfm") != std::string::npos && read_file(out_b).find("disc_cfm") !=
                                                                                  std::string::npos; },
      400s))
      << dump() << connector_->log() << listener_->log();
  for (const std::string& out : {out_a, out_b}) {
    const std::string got = read_file(out);
    EXPECT_EQ(count(got, "ctrl 1\n"), 2u) << "both channels on the AMP controller\n" << got;
    EXPECT_EQ(count(got, " tx=" + total + " rx=" + total + " ok"), 2u) << got;
    EXPECT_EQ(count(got, "BAD"), 0u) << got;
    EXPECT_EQ(count(got, "amp link up"), 1u) << got;
  }
  EXPECT_NE(read_file(out_a).find("cross open"), std::string::npos) << read_file(out_a);
  // Both requests crossed; the greater address won, the other gave way.
  const std::string addr_a = read_file(out_a).substr(read_file(out_a).find("addr ") + 5, 12);
  const std::string addr_b = read_file(out_b).substr(read_file(out_b).find("addr ") + 5, 12);
  ASSERT_NE(addr_a, addr_b);
  Process* winner = addr_a > addr_b ? listener_ : connector_;
  Process* loser = addr_a > addr_b ? connector_ : listener_;
  for (Process* d : {listener_, connector_})
    EXPECT_NE(d->log().find("race in phys link creation"), std::string::npos) << d->log();
  EXPECT_NE(winner->log().find("local host wins the race"), std::string::npos) << winner->log();
  EXPECT_EQ(winner->log().find("Time to accept link after lost race."), std::string::npos) << winner->log();
  EXPECT_EQ(loser->log().find("local host wins the race"), std::string::npos) << loser->log();
  EXPECT_NE(loser->log().find("Time to accept link after lost race."), std::string::npos) << loser->log();
  std::string air_log = air->log();
  EXPECT_NE(air_log.find("channel select released"), std::string::npos) << air_log;
  EXPECT_EQ(count(air_log, "0 pl up"), 1u) << air_log;
  EXPECT_EQ(count(air_log, "pl sides up 2"), 1u) << "exactly one link\n" << air_log;
  EXPECT_EQ(air_log.find("pl keys differ"), std::string::npos) << air_log;
  EXPECT_GE(count(air_log, "ll up"), 1u) << air_log;  // best-effort channels may share one
  // Idle, the one link goes on both sides: nothing of the lost half stays.
  EXPECT_TRUE(wait_until([&] { return air->log().find("pl sides up 0") != std::string::npos; }, 180s)) << air->log();
  for (const std::string& out : {out_a, out_b})
    EXPECT_TRUE(wait_until([&] { return read_file(out).find("amp link down") != std::string::npos; }, 60s))
        << read_file(out);
  air_log = air->log();
  EXPECT_EQ(count(air_log, "0 pl up"), 1u) << "no second link\n" << air_log;
  for (const std::string& out : {out_a, out_b}) EXPECT_EQ(read_file(out).find("disc_ind 0"), std::string::npos);
  stop_all();
}

}  // namespace
