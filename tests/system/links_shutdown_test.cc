// The daemon counts its ACL links for the shutdown: three links come up (the
// fake controller reports the connections and answers the reads), and
// SIGTERM waits up to links + 1 = 4 seconds for the profile layer. With links
// up, the profile layer's disable releases the hardware only after 5 s, so
// the wait runs its whole bound. (The bound against a layer that reports early
// or never is tested in tests/runtime/main/ksn_shutdown_wait_mt_test.cc.)
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_links.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::NodeOptions;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvp::test::chown_tree;
using hvpd_test::wait_until;
namespace fs = std::filesystem;

size_t count_of(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(LinksShutdown, SigtermWithThreeLinksWaitsFourSeconds) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  Sandbox sbx("links_shutdown");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  NodeOptions no;
  no.controller = false;
  Node* node = sbx.add_node(no);
  ASSERT_NE(node, nullptr) << sbx.error();
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.trace=TRC_BTM:5\n";
  chown_tree(node->root());

  hvp::test::FakeControllerOptions fo;
  fo.link = node->path(Node::kPtyDevice);
  hvp::test::FakeController fc(fo);
  ASSERT_TRUE(fc.ok()) << fc.error();
  hvp::test::FakeLinksOptions lo;
  lo.peer_features[6] = 0x00;  // no simple pairing: no page 1 to wait for
  hvp::test::FakeLinks links(fc, lo);

  hvp::test::SpawnOptions o;
  o.name = "hvpd";
  Process* d = node->spawn({bin, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(wait_until([&] { return d->log().find("btm: device status 0") != std::string::npos; }, 30s))
      << d->log() << fc.describe();

  // Three peers connect: each Connection Request is accepted by the stack,
  // and the fake then completes the link.
  for (uint8_t i = 0; i < 3; ++i) {
    fc.inject({hvp::test::event(0x04, {static_cast<uint8_t>(0x10 + i), 0x02, 0x01, 0xDC, 0x1B, 0x00, 0x0C, 0x02,
                                       0x5A, 0x01})
                   .after(std::chrono::milliseconds(20))});
  }
  ASSERT_TRUE(wait_until([&] { return count_of(d->log(), "SetPacketType Mask") >= 3; }, 10s))
      << d->log() << fc.describe(60);

  ASSERT_TRUE(d->signal(SIGTERM));
  auto rc = d->wait(hvp::test::kExitLimit);
  ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << d->log();
  EXPECT_EQ(*rc, 0) << d->log();
  // Four seconds of waiting (no links would be one), plus the shutdown, by
  // the daemon's own log: its exit comes after the sanitizers' leak check.
  const long took = hvp::test::log_ms_between(d->log(), "rcvd_sig: 15", "### shutdown done ###");
  ASSERT_GE(took, 0) << d->log();
  EXPECT_GE(took, 3800);
  EXPECT_LT(took, 7000);
}

}  // namespace
