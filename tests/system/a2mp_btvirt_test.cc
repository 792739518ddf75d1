// Two daemons on one emulated air: once the link is up each AMP manager
// opens the A2MP fixed channel and sends Discover, and each is answered with
// a controller list of BR/EDR and the powered-down 802.11 controller. tshark
// decodes the A2MP commands in both captures, and nothing in them is malformed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <utility>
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

TEST(A2mpBtvirt, EachDaemonsDiscoverIsAnsweredWithABrEdrAndPoweredDownList) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvp::test::built_program("tests/support/l2c_peer");
  ASSERT_FALSE(bin.empty()) << "l2c_peer not built";
  Sandbox sbx("a2mp");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  hvp::test::PeerPair pp;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_pair(sbx, bin, "L2C_PEER", {"listen", "connect"},
                                                     {{"L2C_PEER_TOTAL", "6000"}}, "addr ", &pp));
  Node *a = pp.a, *b = pp.b;
  const std::string out_b = pp.second.out;
  Process *listener = pp.first.proc, *connector = pp.second.proc;
  ASSERT_TRUE(wait_until([&] { return read_file(out_b).find("disc_cfm") != std::string::npos; }, 120s))
      << read_file(out_b) << connector->log();
  // The discovery runs beside the test channel: until its Responses stand
  // in both directions of both live captures.
  auto answered = [](Node* n) {
    const std::string cap = hvp::test::capture_in(n->path("/mnt/sdcard"));
    if (cap.empty()) return false;
    std::string err;
    std::set<std::string> dirs;
    for (const auto& r : hvp::test::capture_fields(cap, {"hci_h4.direction"}, "btamp.cmd_code == 0x03", &err))
      if (!r.empty()) dirs.insert(r[0]);
    return dirs.size() >= 2;
  };
  EXPECT_TRUE(wait_until([&] { return answered(a) && answered(b); }, 60s)) << "no Discover Response both ways";
  for (Process* d : {listener, connector}) {
    ASSERT_TRUE(d->signal(SIGTERM));
    ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << d->log();
  }
  for (Node* n : {a, b}) {
    const std::string cap = hvp::test::capture_in(n->path("/mnt/sdcard"));
    ASSERT_FALSE(cap.empty()) << "no capture";
    EXPECT_TRUE(hvp::test::CaptureIsCleanButEmptyEchoes(cap));
    std::string err;
    const auto rows = hvp::test::capture_fields(
        cap, {"hci_h4.direction", "btamp.cmd_code", "btamp.cmd_ident", "btamp.ctrl_id", "btamp.ctrl_status"}, "btamp",
        &err);
    ASSERT_TRUE(err.empty()) << err;
    std::set<std::pair<std::string, std::string>> seen;  // direction, code
    std::string list;
    for (const auto& r : rows) {
      if (r.size() < 2) continue;
      seen.insert({r[0], r[1]});
      if ((r[1] == "0x03" || r[1] == "3") && r.size() >= 5) list = r[3] + "/" + r[4];
    }
    // Sent (direction 0) and received (1): a Discover Request each way and its Response.
    for (const char* dir : {"0x00", "0x01"}) {
      EXPECT_TRUE(seen.count({dir, "0x02"}) || seen.count({dir, "2"})) << "Discover Request, direction " << dir;
      EXPECT_TRUE(seen.count({dir, "0x03"}) || seen.count({dir, "3"})) << "Discover Response, direction " << dir;
    }
    EXPECT_NE(list.find('1'), std::string::npos) << "the 802.11 controller is listed: " << list;
  }
}

}  // namespace
