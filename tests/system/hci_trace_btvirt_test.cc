// The whole daemon on the emulated controller with every HCI packet decoded:
// each packet of its capture has its decoded block in the log, no sanitizer
// complains, and our decode of the capture agrees with tshark's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <fstream>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "decoders/hci_disp.h"
#include "tests/decoders/btsnoop_read.h"
#include "tests/decoders/hci_log_capture.h"
#include "tests/decoders/hci_tshark_compare.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
namespace fs = std::filesystem;

size_t count_of(const std::string& log, const std::string& what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
  return n;
}

// Protocol trace 2 decodes every HCI packet, data included (3 and above
// leave HCI data out); every other layer at debug. (The trace properties are
// only read when TRC_BTAPP is among them.)
void trace_properties(Node* node) {
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_PROTOCOL")) << "2";
  for (const char* t : {"TRC_BTM", "TRC_BTAPP", "TRC_L2CAP", "TRC_HCI", "TRC_SDP", "TRC_RFCOMM"}) {
    std::ofstream(node->path(std::string("/data/property/service.qlmr.bt.") + t)) << "5";
  }
}

// Stops the daemon, then checks its log against its capture and the capture
// against tshark.
void check_run(Process* d, Node* node, size_t* acl_count, size_t* sco_count) {
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << d->log();
  const std::string log = d->log();

  for (const char* bad : {"AddressSanitizer", "LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"}) {
    EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
  }

  const std::string cap = hvp::test::capture_in(node->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  std::vector<hvp::test::SnoopRecord> recs;
  ASSERT_TRUE(hvp::test::read_btsnoop(cap, &recs));
  size_t cmds = 0, evts = 0, acls = 0, scos = 0;
  for (const auto& r : recs) {
    cmds += r.type == 1;
    acls += r.type == 2;
    scos += r.type == 3;
    evts += r.type == 4;
  }
  std::cout << recs.size() << " packets: " << cmds << " commands, " << evts << " events, " << acls << " ACL, " << scos
            << " SCO\n";
  ASSERT_GT(cmds, 10u);
  *acl_count = acls;
  *sco_count = scos;
  // One decoded block per packet.
  EXPECT_EQ(count_of(log, "SENT Command to HCI. Name: "), cmds);
  EXPECT_EQ(count_of(log, "RCVD Event from HCI. Name: ") + count_of(log, "Error - Unknown HCI event: "), evts);
  EXPECT_EQ(count_of(log, "RCVD ACL Data from HCI.") + count_of(log, "SENT ACL Data to HCI.") +
                count_of(log, "SENT MULTI-AV Data to HCI."),
            acls);
  EXPECT_EQ(count_of(log, "RCVD SCO Data from HCI.") + count_of(log, "SENT SCO Data to HCI."), scos);
  // What the daemon and btvirt exchange is all well-formed and known.
  EXPECT_EQ(count_of(log, "ERROR - parameter length wrong"), 0u);

  // Our decode of the capture against tshark's.
  std::vector<std::vector<std::string>> blocks;
  {
    hvp::test::LogCapture lc;
    for (const auto& r : recs) {
      hvp::test::HciBuf b(r.pkt);
      switch (r.type) {
        case 1: RPC_DispHciCmd(b.hdr()); break;
        case 2: RPC_DispHciAclData(b.hdr(), r.received); break;
        case 3: RPC_DispHciScoData(b.hdr(), r.received); break;
        case 4: RPC_DispHciEvt(b.hdr()); break;
        default: break;
      }
      blocks.push_back(lc.take());
    }
  }
  std::string err;
  auto res = hvp::test::cross_check(cap, blocks, &err);
  ASSERT_TRUE(err.empty()) << err;
  EXPECT_EQ(res.frames, recs.size());
  EXPECT_GT(res.compared, recs.size());
  for (const auto& dis : res.disagreements) ADD_FAILURE() << dis;
  for (const char* f : {"bthci_cmd.opcode", "bthci_evt.opcode", "bthci_evt.status", "bthci_evt.bd_addr",
                        "bthci_evt.comp_id", "bthci_evt.max_data_length_acl"}) {
    EXPECT_EQ(res.fields_compared.count(f), 1u) << f << " never compared";
  }
}

TEST(HciTraceBtvirt, EveryPacketDecodedWithoutSanitizerReport) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("hci_trace");
  ASSERT_EQ(error, "");
  fs::create_directories(node->path("/mnt/sdcard"));
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
  trace_properties(node);
  hvp::test::chown_tree(node->root());
  ASSERT_EQ(hvp::test::open_pty_to_all(node), "");

  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(hvp::test::wait_log(d, "btm: device status 0", 30s)) << d->log();
  size_t acls = 0, scos = 0;
  check_run(d, node, &acls, &scos);
}

}  // namespace

namespace {

using hvp::test::FakeController;
using Bytes = std::vector<uint8_t>;

// The scripted controller, in front of btvirt, adds what btvirt does not give
// a lone daemon: an incoming connection with ACL data, SCO data, inquiry and
// vendor events.
TEST(HciTraceFake, DataAndEventsDecodedWithoutSanitizerReport) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("hci_trace_fake", {.controller = false});
  ASSERT_EQ(error, "");
  fs::create_directories(node->path("/mnt/sdcard"));
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
  trace_properties(node);
  hvp::test::chown_tree(node->root());

  FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  hvp::test::FakeVendor vendor(fc);
  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(hvp::test::wait_log(d, "btm: device status 0", 30s))
      << d->log() << fc.describe();

  const Bytes peer = {0x13, 0x71, 0xDA, 0x7D, 0x1A, 0x00};
  auto with = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Bytes name(248, 0);
  std::memcpy(name.data(), "peer", 4);
  fc.inject({
      hvp::test::event(0x02, with(with({1}, peer), {1, 0, 0, 0x0C, 0x02, 0x5A, 0x34, 0x12})),
      hvp::test::event(0x07, with(with({0}, peer), name)),
      hvp::test::event(0x04, with(peer, {0x0C, 0x02, 0x5A, 0x01})),
      hvp::test::event(0x03, with(with({0, 0x0B, 0}, peer), {1, 0})),
      // L2CAP information request on the signalling channel.
      hvp::test::acl(0x200B, {0x06, 0x00, 0x01, 0x00, 0x0A, 0x01, 0x02, 0x00, 0x02, 0x00}),
      hvp::test::acl(0x200B, Bytes(300, 0xA5)),
      hvp::test::sco(0x0006, Bytes(48, 0x55)),
      hvp::test::event(0x13, {1, 0x0B, 0, 1, 0}),
      hvp::test::event(0xFF, {0x01, 0x02, 0x03}),
      hvp::test::event(0x05, {0, 0x0B, 0, 0x13}),
  });
  // The disconnection is the last packet: once it is decoded, so is the rest.
  ASSERT_TRUE(hvp::test::wait_log(d, "(Hex Code: 0x05 ", 30s)) << d->log() << fc.describe();
  size_t acls = 0, scos = 0;
  check_run(d, node, &acls, &scos);
  EXPECT_GE(acls, 2u);
  EXPECT_GE(scos, 1u);
}

}  // namespace
