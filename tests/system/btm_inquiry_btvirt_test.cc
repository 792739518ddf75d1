// Two stacks on one emulated controller set: B becomes discoverable and
// connectable with the default scan settings, a class, a name and EIR
// services; A inquires and finds B once with its class, RSSI and services,
// reads B's name, and a second inquiry limited to one response ends with
// Inquiry Cancel. Both run the real protocol and transport tasks on their
// node's serial line (tests/support/bin/btm_inq_peer), and A's capture must
// decode cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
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
using hvpd_test::wait_until;
namespace fs = std::filesystem;

using hvp::test::lines_with;

std::string value_after(const std::string& log, const std::string& prefix) {
  const auto v = lines_with(log, prefix);
  return v.empty() ? std::string() : v.front().substr(prefix.size());
}

TEST(BtmInquiryBtvirt, AFindsDiscoverableBOnceWithClassRssiServicesAndName) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string peer = std::string(HVPD_BINARY_DIR) + "/tests/support/btm_inq_peer";
  ASSERT_TRUE(fs::exists(peer)) << peer;
  Sandbox sbx("btm_inquiry");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* a = sbx.add_node();
  ASSERT_NE(a, nullptr) << sbx.error();
  Node* b = sbx.add_node();
  ASSERT_NE(b, nullptr) << sbx.error();
  for (Node* n : {a, b}) fs::create_directories(n->path("/mnt/sdcard"));

  hvp::test::SpawnOptions ob;
  ob.name = "peer-b";
  Process* pb = b->spawn({peer, "scan", "hvpd peer B"}, ob);
  ASSERT_NE(pb, nullptr) << b->error();
  ASSERT_TRUE(wait_until([&] { return pb->log().find("peer ready") != std::string::npos; }, 20s)) << pb->log();
  const std::string blog = pb->log();
  for (const char* step : {"set name: 1", "set class: 0", "write eir: 0", "set connectability: 0",
                           "set discoverability: 0"}) {
    EXPECT_NE(blog.find(step), std::string::npos) << step << "\n" << blog;
  }
  const std::string b_addr = value_after(blog, "local address ");
  ASSERT_EQ(b_addr.size(), 17u) << blog;

  hvp::test::SpawnOptions oa;
  oa.name = "inquirer-a";
  Process* pa = a->spawn({peer, "inquire", "3"}, oa);
  ASSERT_NE(pa, nullptr) << a->error();
  ASSERT_TRUE(wait_until([&] { return pa->log().find("inquirer done") != std::string::npos; }, 40s)) << pa->log();
  const std::string alog = pa->log();
  EXPECT_NE(alog.find("start inquiry 1: 1"), std::string::npos) << alog;

  // First inquiry: B exactly once, with the class, an RSSI, the services
  // (0x1105, 0x1108, 0x111F: entries 5, 8, 26) from a complete list and the EIR.
  const auto found1 = lines_with(alog, "found 1 " + b_addr);
  ASSERT_EQ(found1.size(), 1u) << alog;
  std::smatch m;
  const std::regex re("class ([0-9a-f]{6}) rssi (-?[0-9]+) services ([0-9a-f]{8}) ([0-9a-f]{8}) complete (\\d) eir (\\d)");
  ASSERT_TRUE(std::regex_search(found1[0], m, re)) << found1[0];
  EXPECT_EQ(m[1].str(), "5a020c");
  EXPECT_NE(std::stoi(m[2].str()), 127) << "no RSSI reported";
  EXPECT_EQ(m[3].str(), "00000000");
  EXPECT_EQ(m[4].str(), "04000120");
  EXPECT_EQ(m[5].str(), "1");
  EXPECT_EQ(m[6].str(), "1");
  EXPECT_NE(alog.find("inquiry 1 complete status 0"), std::string::npos) << alog;
  EXPECT_NE(alog.find("name " + b_addr + " status 0 [hvpd peer B]"), std::string::npos) << alog;

  // Second inquiry, one response at most: B once, then Inquiry Cancel ends it.
  EXPECT_EQ(lines_with(alog, "found 2 " + b_addr).size(), 1u) << alog;
  EXPECT_NE(alog.find("inquiry 2 complete status 0 num 1"), std::string::npos) << alog;
  ASSERT_TRUE(wait_until([&] { return pa->log().find("exit") != std::string::npos; }, 10s)) << pa->log();

  const std::string cap = hvp::test::capture_in(a->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture of A";
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  std::string err;
  const auto cmds = hvp::test::capture_fields(cap, {"bthci_cmd.opcode"}, "bthci_cmd", &err);
  ASSERT_TRUE(err.empty()) << err;
  int inquiries = 0, cancels = 0, names = 0;
  for (const auto& row : cmds) {
    if (row.empty()) continue;
    inquiries += row.front() == "0x0401";
    cancels += row.front() == "0x0402";
    names += row.front() == "0x0419";
  }
  EXPECT_EQ(inquiries, 2);
  EXPECT_EQ(cancels, 1);
  EXPECT_EQ(names, 1);
  // The Inquiry Cancel's completion ended the second inquiry: no Inquiry
  // Complete after it.
  const auto evts = hvp::test::capture_fields(cap, {"frame.number", "bthci_evt.code", "bthci_evt.opcode"},
                                              "bthci_evt.code == 0x01 || bthci_evt.opcode == 0x0402", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_FALSE(evts.empty());
  EXPECT_EQ(evts.back().size() > 2 ? evts.back()[2] : std::string(), "0x0402");

  pb->stop();
  const std::string bcap = hvp::test::capture_in(b->path("/mnt/sdcard"));
  if (!bcap.empty()) {
    EXPECT_TRUE(hvp::test::CaptureIsClean(bcap));
  }
}

}  // namespace
