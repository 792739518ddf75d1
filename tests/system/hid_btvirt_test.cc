// The HID host of a running daemon on an emulated controller, driven with
// hvpctl as the framework drives it, against a HID device on another
// daemon (tests/support/hid_peer). The daemon's kernel HID device is a FIFO
// under its HVPD_ROOT: the descriptor and every input report must arrive
// there byte for byte as uhid events. Then SET_REPORT, GET_REPORT and
// SET_PROTOCOL reach the device, virtual unplug frees it (a device that keeps
// its link too), an absent address
// runs the re-page cycle, and a hostile device leaves the daemon serving.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"
#include "tests/support/uhid_reader.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvp::test::wait_log;
using hvpd_test::read_file;
using hvpd_test::wait_until;
using Daemon = hvp::test::CtlDaemon;

// The descriptor of the device's record (tests/support/bin/hid_peer.cc).
const char* const kDscpHex =
    "05010906a1018501050719e029e71500250175019508810295017508810195057501050819012905910295017503910195067508150025650507190029658100c0";

struct Rig {
  hvp::test::Sandbox sbx{"hid-btvirt"};
  Daemon host;
  Node* nh = nullptr;
  Node* nd = nullptr;
  Process* dev = nullptr;
  std::string dev_addr, dev_out, ctl;
  hvp::test::UhidReader fifo;
};

// Starts the host daemon (its kernel HID device a FIFO) and the device.
void start(Rig* r, const std::vector<std::pair<std::string, std::string>>& dev_env) {
  const std::string bin = hvpd_test::hvpd_binary();
  r->ctl = hvp::test::built_program("tools/hvpctl");
  const std::string peer = hvp::test::built_program("tests/support/hid_peer");
  ASSERT_FALSE(bin.empty() || r->ctl.empty() || peer.empty()) << "hvpd, hvpctl or hid_peer not built";
  ASSERT_TRUE(r->sbx.ok()) << r->sbx.error();
  r->nh = r->sbx.add_node();
  r->nd = r->sbx.add_node();
  ASSERT_TRUE(r->nh != nullptr && r->nd != nullptr) << r->sbx.error();
  std::filesystem::create_directories(r->nh->path("/dev"));
  const std::string fifo = r->nh->path("/dev/bthid");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  r->fifo.fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(r->fifo.fd, 0);
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  ASSERT_NO_FATAL_FAILURE(
      hvp::test::start_ctl_daemon(r->nh, bin, r->ctl, "host", &r->host, on, "HVP_IF_RegisterSubSystem result = 0"));
  const hvp::test::ScriptedPeer dev = hvp::test::start_scripted_peer(r->nd, peer, "hid_peer", "HID_PEER_OUT", dev_env);
  r->dev_out = dev.out;
  r->dev = dev.proc;
  ASSERT_NE(r->dev, nullptr) << r->nd->error();
  ASSERT_TRUE(wait_until([&] { return read_file(r->dev_out).find("up") != std::string::npos; }, 30s))
      << read_file(r->dev_out) << r->dev->log();
  const std::string text = read_file(r->dev_out);
  const std::string hex = text.substr(text.find("addr ") + 5, 12);
  for (int i = 0; i < 6; ++i) r->dev_addr += (i ? ":" : "") + hex.substr(2 * i, 2);
  const auto en = run_ctl(r->nh, {r->ctl, "hid", "enable"}, "hid-enable", 30000ms);
  ASSERT_EQ(en.first, 0) << en.second << r->host.d->log();
  EXPECT_NE(en.second.find("enable - status 0"), std::string::npos) << en.second;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "AA:BB:.." as the security manager's log writes it: "aabb..".
std::string hex_lower(const std::string& colon) {
  std::string h;
  for (char c : lower(colon))
    if (c != ':') h += c;
  return h;
}

TEST(HidBtvirt, KeyboardReportsReachTheDeviceNodeAndRequestsTheDevice) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start(&r, {}));
  const auto open = run_ctl(r.nh, {r.ctl, "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
  ASSERT_EQ(open.first, 0) << open.second << r.host.d->log() << read_file(r.dev_out);
  EXPECT_NE(lower(open.second).find("open " + lower(r.dev_addr) + " status 0"), std::string::npos) << open.second;
  // The info record comes back with the descriptor of the device's record.
  const std::string dscp = kDscpHex;
  EXPECT_NE(open.second.find(dscp), std::string::npos) << open.second;
  // The descriptor, then both keyboard reports, byte for byte.
  ASSERT_TRUE(wait_until(
      [&] {
        r.fifo.read_all();
        return r.fifo.count("input ") >= 2;
      },
      30s))
      << ::testing::PrintToString(r.fifo.events) << read_file(r.dev_out) << r.host.d->log();
  ASSERT_GE(r.fifo.events.size(), 3u);
  EXPECT_EQ(r.fifo.events[0], "create " + dscp);
  EXPECT_EQ(r.fifo.events[1], "input 0102000b0000000000");
  EXPECT_EQ(r.fifo.events[2], "input 010000000000000000");
  const std::string dev_log = read_file(r.dev_out);
  EXPECT_NE(dev_log.find("rx ctrl 9000 len 2"), std::string::npos) << dev_log;  // SET_IDLE 0

  // SET_REPORT, GET_REPORT and SET_PROTOCOL reach the device.
  EXPECT_EQ(run_ctl(r.nh, {r.ctl, "hid", "set-report", r.dev_addr, "2", "01ff"}, "set-report").first, 0);
  EXPECT_EQ(run_ctl(r.nh, {r.ctl, "hid", "get-report", r.dev_addr, "3", "5", "16"}, "get-report").first, 0);
  EXPECT_EQ(run_ctl(r.nh, {r.ctl, "hid", "set-proto", r.dev_addr, "boot"}, "set-proto").first, 0);
  EXPECT_EQ(run_ctl(r.nh, {r.ctl, "hid", "send", r.dev_addr, "0102A"}, "send").first, 0);
  EXPECT_TRUE(wait_until(
      [&] {
        const std::string t = read_file(r.dev_out);
        return t.find("rx ctrl 5201ff len 3") != std::string::npos && t.find("rx ctrl 4b051000 len 4") != std::string::npos &&
               t.find("rx ctrl 70 len 1") != std::string::npos && t.find("rx intr a20102a0 len 4") != std::string::npos;
      },
      20s))
      << read_file(r.dev_out) << r.host.d->log();
  EXPECT_TRUE(wait_log(r.host.d, "BTA_HH_GET_RPT_EVT: len = 3, report = 050607", 10000ms)) << r.host.d->log();

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(r.host.d, r.nh, &cap));
  std::string err;
  const auto rows = hvp::test::capture_fields(cap, {"bthid.transaction_type"}, "bthid", &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_GT(rows.size(), 5u) << "tshark decodes the HIDP frames";
  // The keys typed are not in the capture: input reports are written as zeros.
  const std::string bytes = read_file(cap);
  EXPECT_EQ(bytes.find(std::string("\xa1\x01\x02\x00\x0b", 5)), std::string::npos) << "a key in the capture";
  EXPECT_NE(bytes.find(std::string("\xa1\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10)), std::string::npos);
}

// Virtual unplug: the framework's answer comes, both channels close and the
// device is gone from the host, whether the device lets go of its link or
// keeps it (the host then closes it after a few seconds).
TEST(HidBtvirt, UnplugFreesTheDeviceWhetherItDropsTheLinkOrKeepsIt) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* dev_note;  // what the device notes of the unplug
  };
  const Case cases[] = {
      {"the device drops the link", {}, "rx ctrl 15 len 1"},
      {"the device keeps the link", {{"HID_PEER_VUP", "keep"}}, "unplug kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    ASSERT_NO_FATAL_FAILURE(start(&r, c.env));
    const auto open = run_ctl(r.nh, {r.ctl, "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
    ASSERT_EQ(open.first, 0) << open.second << r.host.d->log() << read_file(r.dev_out);
    ASSERT_TRUE(wait_until(
        [&] {
          r.fifo.read_all();
          return r.fifo.count("create ") >= 1;
        },
        30s))
        << ::testing::PrintToString(r.fifo.events);
    const auto vup = run_ctl(r.nh, {r.ctl, "-t", "30000", "hid", "unplug", r.dev_addr}, "unplug", 40000ms);
    EXPECT_EQ(vup.first, 0) << vup.second << r.host.d->log();
    EXPECT_NE(lower(vup.second).find("unplug " + lower(r.dev_addr) + " status 0"), std::string::npos) << vup.second;
    EXPECT_NE(read_file(r.dev_out).find(c.dev_note), std::string::npos) << read_file(r.dev_out);
    EXPECT_TRUE(wait_until([&] { return read_file(r.dev_out).find("closed 0011") != std::string::npos; }, 20s))
        << read_file(r.dev_out);
    ASSERT_TRUE(wait_until(
        [&] {
          r.fifo.read_all();
          return r.fifo.count("destroy") >= 1;
        },
        20s))
        << ::testing::PrintToString(r.fifo.events);
    // Unplugged: a close of it is answered "not connected".
    const auto again = run_ctl(r.nh, {r.ctl, "hid", "close", r.dev_addr}, "close-again", 20000ms);
    EXPECT_NE(again.second.find("status 32"), std::string::npos) << again.second;
    std::string cap;
    ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(r.host.d, r.nh, &cap));
  }
}

// A keyboard without input and output (a first pairing by just works) gets
// an unauthenticated key; the host's secured control channel takes it,
// since neither side can do better, and the reports flow.
TEST(HidBtvirt, KeyboardPairedByJustWorksOpensAndReports) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start(&r, {{"HID_PEER_IO", "none"}}));
  const auto open = run_ctl(r.nh, {r.ctl, "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
  ASSERT_EQ(open.first, 0) << open.second << r.host.d->log() << read_file(r.dev_out);
  EXPECT_NE(lower(open.second).find("open " + lower(r.dev_addr) + " status 0"), std::string::npos) << open.second;
  EXPECT_NE(r.host.d->log().find("btm_sec_link_key_notification()  BDA:" + hex_lower(r.dev_addr) + ", TYPE: 4"),
            std::string::npos)
      << "just works";
  ASSERT_TRUE(wait_until(
      [&] {
        r.fifo.read_all();
        return r.fifo.count("input ") >= 2;
      },
      30s))
      << ::testing::PrintToString(r.fifo.events) << read_file(r.dev_out);
}

// A page to an address nobody answers: four attempts, then the open fails.
TEST(HidBtvirt, AbsentDeviceRunsTheRepageCycle) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start(&r, {}));
  // The device's record first (so that no search is needed), then it goes away.
  const auto open = run_ctl(r.nh, {r.ctl, "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
  ASSERT_EQ(open.first, 0) << open.second << r.host.d->log();
  const size_t at = open.second.find("info ");
  ASSERT_NE(at, std::string::npos) << open.second;
  const std::string info = open.second.substr(at + 5, open.second.find('\n', at) - at - 5);
  r.dev->signal(SIGKILL);
  r.dev->wait(5000ms);
  // The host's link to it stays up (the emulation reports no loss): close it.
  run_ctl(r.nh, {r.ctl, "hid", "close", r.dev_addr}, "close", 30000ms);
  run_ctl(r.nh, {r.ctl, "unbond", r.dev_addr}, "unbond", 30000ms);
  const auto add = run_ctl(r.nh, {r.ctl, "hid", "add", info}, "add", 20000ms);
  EXPECT_EQ(add.first, 0) << add.second;
  // An address no controller has, known to the host from an info record.
  std::string ghost_info = "0a0b0c0d0e0f" + info.substr(12);
  EXPECT_EQ(run_ctl(r.nh, {r.ctl, "hid", "add", ghost_info}, "add-ghost", 20000ms).first, 0);
  const auto ghost = run_ctl(r.nh, {r.ctl, "-t", "120000", "hid", "connect", "0A:0B:0C:0D:0E:0F"}, "ghost", 150000ms);
  EXPECT_EQ(ghost.first, 1) << ghost.second << r.host.d->log();
  // The failed open: the page's failure, reported as an error of the open.
  EXPECT_NE(ghost.second.find("open 0A:0B:0C:0D:0E:0F status 6"), std::string::npos) << ghost.second;
  // Four pages of the address went out: the open's and three re-pages.
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(r.host.d, r.nh, &cap));
  std::string err;
  const auto pages = hvp::test::capture_fields(
      cap, {"frame.number"}, "bthci_cmd.opcode == 0x0405 && bthci_cmd.bd_addr == 0a:0b:0c:0d:0e:0f", &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_EQ(pages.size(), 4u);
}

// A hostile device: a flood of reports and empty and short frames on both
// channels, faster than the device node is read; the daemon drops what the
// node cannot take rather than wait, passes on only reports the device
// sent, keeps serving, and the reports after the flood arrive.
TEST(HidBtvirt, HostileDeviceLeavesTheDaemonServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start(&r, {{"HID_PEER_FLOOD", "2000"}}));
  const auto open = run_ctl(r.nh, {r.ctl, "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
  ASSERT_EQ(open.first, 0) << open.second << r.host.d->log();
  ASSERT_TRUE(wait_until([&] { return read_file(r.dev_out).find("sent reports") != std::string::npos; }, 60s))
      << read_file(r.dev_out);
  ASSERT_TRUE(wait_until(
      [&] {
        r.fifo.read_all();
        return !r.fifo.events.empty() && r.fifo.events.back() == "input 010000000000000000";
      },
      60s))
      << r.fifo.events.size() << " events\n" << read_file(r.dev_out);
  // Whole events only, and only reports the device sent (9 bytes, or none
  // for its header-only frames).
  for (const std::string& e : r.fifo.events) {
    if (e.rfind("create ", 0) == 0 || e == "destroy") continue;
    EXPECT_TRUE(e.size() == 6 + 18 || e == "input ") << e;
  }
  EXPECT_GE(r.fifo.count("input 0100"), 1u);
  const auto info = run_ctl(r.nh, {r.ctl, "info"}, "info-after", 20000ms);
  EXPECT_EQ(info.first, 0) << info.second;
}

// A device asking for an MTU of 1: this host never sends it messages that
// small (its configuration is refused or the channel runs at 48 or more),
// and the daemon keeps serving.
TEST(HidBtvirt, DeviceAskingForMtu1LeavesTheDaemonServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start(&r, {{"HID_PEER_MTU", "1"}}));
  const auto open = run_ctl(r.nh, {r.ctl, "-t", "60000", "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
  if (open.first == 0) {
    // Open after all: every message to it is within its channel's MTU of 48 or more.
    EXPECT_EQ(run_ctl(r.nh, {r.ctl, "hid", "set-report", r.dev_addr, "2", std::string(300, 'a')}, "set-report").first, 0);
    EXPECT_TRUE(wait_until([&] { return read_file(r.dev_out).find("rx ctrl 52aaaa") != std::string::npos; }, 20s))
        << read_file(r.dev_out);
  }
  EXPECT_EQ(run_ctl(r.nh, {r.ctl, "info"}, "info-after", 20000ms).first, 0) << r.host.d->log();
}

// A hostile local client on the HID sub-system: thousands of commands in a
// burst (many in one write, several cut short) and it never reads the
// answers; the daemon keeps serving, and the next client is answered.
TEST(HidBtvirt, CommandFloodFromALocalClientLeavesTheDaemonServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start(&r, {}));
  const bool in_ns = r.nh->in_net([&] {
    hvpif::Client c;
    ASSERT_TRUE(c.connect());
    ASSERT_EQ(c.attach(SUB_HH), HVPIF_REG_OK);
    std::vector<uint8_t> burst;
    auto msg = [&](uint16_t id, const std::vector<uint8_t>& p) {
      // {id, length of the sub-system and parameters, sub-system}
      const size_t n = p.size() + 2;
      const uint8_t hdr[6] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(n),
                              static_cast<uint8_t>(n >> 8), SUB_HH, 0};
      burst.insert(burst.end(), hdr, hdr + 6);
      burst.insert(burst.end(), p.begin(), p.end());
    };
    const std::vector<uint8_t> ghost = {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    for (int i = 0; i < 3000; ++i) {
      switch (i % 5) {
        case 0:
          msg(0x1159, ghost);  // close of no device: answered, never read
          break;
        case 1:
          msg(0x115C, {1, 2});  // too short for an address
          break;
        case 2:
          msg(0x115B, {1, 2, 3, 4, 5, 6, 0, 0, 0x40, 2, 0xFF, 0xFF});  // descriptor beyond the message
          break;
        case 3:
          msg(0x1160, ghost);
          break;
        default:
          msg(0x115E, {1, 2, 3, 4, 5, 6, 9, 9, 0xFF, 0xFF});
          break;
      }
      if (burst.size() > 60000) {
        c.send_raw(burst);
        burst.clear();
      }
    }
    c.send_raw(burst);
    // Held open without reading while the daemon works through it.
    std::this_thread::sleep_for(3s);
  });
  EXPECT_TRUE(in_ns) << r.nh->error();
  const auto info = run_ctl(r.nh, {r.ctl, "info"}, "info-after", 20000ms);
  EXPECT_EQ(info.first, 0) << info.second << r.host.d->log();
  const auto open = run_ctl(r.nh, {r.ctl, "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
  EXPECT_EQ(open.first, 0) << open.second;
  // 600 closes of no device: their lines are limited, not 600.
  EXPECT_GE(hvp::test::count_of(r.host.d->log(), "not opened."), 1u);
  EXPECT_LT(hvp::test::count_of(r.host.d->log(), "not opened."), 60u);
}

// A record whose descriptor list is no sequence: the open fails with the
// search's status and the daemon keeps serving.
TEST(HidBtvirt, MalformedRecordFailsTheOpen) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Rig r;
  ASSERT_NO_FATAL_FAILURE(start(&r, {{"HID_PEER_SDP", "bad"}}));
  const auto open = run_ctl(r.nh, {r.ctl, "hid", "connect", r.dev_addr, "--yes"}, "hid-connect", 90000ms);
  EXPECT_EQ(open.first, 1) << open.second;
  EXPECT_NE(lower(open.second).find("open " + lower(r.dev_addr) + " status 7"), std::string::npos)
      << open.second << r.host.d->log();
  EXPECT_EQ(run_ctl(r.nh, {r.ctl, "info"}, "info-after", 20000ms).first, 0);
}

}  // namespace
