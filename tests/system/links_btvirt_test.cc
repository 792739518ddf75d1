// ACL links on the emulated controller: the device manager in the real
// protocol task and transport, through the fake controller passing
// everything to btvirt, pages two raw peers (each a btvirt controller driven
// by the test, scanning and accepting). The second page waits for the first;
// each link gets its feature, extended-feature and version reads and the
// packet types the two sides' features give; the capture decodes clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_int.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/h4_pty.h"
#include "tests/support/sandbox.h"
#include "tests/support/tshark_check.h"

namespace {

using hvp::test::FakePacket;
using hvp::test::H4Pty;
using hvp::test::milliseconds;
using hvp::test::Node;
using hvp::test::Sandbox;
using hvp::test::VendorRig;

constexpr milliseconds kTimeout(5000);

// A raw peer: reset, address, page and inquiry scan; then it accepts every
// connection request until stopped.
class Peer {
 public:
  bool start(const std::string& pty) {
    if (!line_.open(pty)) return false;
    if (!line_.send_command(0x0C03) || !line_.wait_command_done(0x0C03, kTimeout)) return false;
    if (!line_.send_command(0x1009)) return false;
    auto ev = line_.wait_command_done(0x1009, kTimeout);
    if (!ev || ev->body.size() != 12) return false;
    for (size_t i = 0; i < 6; ++i) addr_[5 - i] = ev->body[6 + i];
    const uint8_t scan[] = {0x02};
    if (!line_.send_command(0x0C1A, scan) || !line_.wait_command_done(0x0C1A, kTimeout)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~Peer() { stop(); }
  const BD_ADDR& addr() const { return addr_; }
  int accepted() const { return accepted_; }

 private:
  void run() {
    while (!stop_) {
      auto p = line_.read_packet(milliseconds(100));
      if (!p || p->type != hvp::test::kH4Event || p->body.size() < 12 || p->body[0] != 0x04) continue;
      std::vector<uint8_t> accept(p->body.begin() + 2, p->body.begin() + 8);
      accept.push_back(0x01);  // stay slave
      if (line_.send_command(0x0409, accept)) ++accepted_;
    }
  }
  H4Pty line_;
  BD_ADDR addr_{};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
};

std::vector<FakePacket> Commands(const std::vector<FakePacket>& all, uint16_t op) {
  std::vector<FakePacket> out;
  for (const auto& p : all) {
    if (p.type == hvp::test::h4::kCommand && p.opcode() == op) out.push_back(p);
  }
  return out;
}
std::vector<FakePacket> Events(const std::vector<FakePacket>& all, uint8_t code) {
  std::vector<FakePacket> out;
  for (const auto& p : all) {
    if (p.type == hvp::test::h4::kEvent && !p.to_controller && p.event_code() == code) out.push_back(p);
  }
  return out;
}

// The packet types for a link, from the two sides' page-0 features (HCI
// version 3 or above on the local side).
uint16_t ExpectedTypes(const uint8_t* loc, const uint8_t* peer) {
  uint16_t local = 0x0018;
  if (loc[0] & 0x01) local = 0x0C18;
  if (loc[0] & 0x02) local |= 0xC000;
  if (!(loc[3] & 0x02)) local |= 0x1102;
  if (!(loc[3] & 0x04)) local |= 0x2204;
  if (loc[3] & 0x06) {
    if (!(loc[4] & 0x80)) local |= 0x0300;
    if (!(loc[5] & 0x01)) local |= 0x3000;
  }
  uint16_t t = static_cast<uint16_t>((local & 0xCC18) | (local & 0x3306));
  if (!(peer[0] & 0x01)) t &= 0xF3FF;
  if (!(peer[0] & 0x02)) t &= 0x3FFF;
  if (!(peer[3] & 0x02)) t |= 0x1102;
  if (!(peer[3] & 0x04)) t |= 0x2204;
  if (peer[3] & 0x06) {
    if (!(peer[4] & 0x80)) t |= 0x0300;
    if (!(peer[5] & 0x01)) t |= 0x3000;
  }
  return t;
}

TEST(LinksBtvirt, TwoLinksComeUpOnePageAtATimeWithTheirReads) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("links-btvirt");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* nb = sbx.add_node();
  Node* nc = sbx.add_node();
  ASSERT_NE(nb, nullptr) << sbx.error();
  ASSERT_NE(nc, nullptr) << sbx.error();
  Peer pb, pc;
  ASSERT_TRUE(pb.start(nb->pty_path()));
  ASSERT_TRUE(pc.start(nc->pty_path()));

  hvp::test::FakeControllerOptions opt;
  opt.btvirt = sbx.inner("/tmp/bt-server-bredr");
  opt.btsnoop = sbx.dir() + "/links.cfa";
  VendorRig rig(opt, /*with_vendor=*/false);
  ASSERT_TRUE(rig.fc().ok()) << rig.fc().error();
  ASSERT_TRUE(rig.start());
  ASSERT_TRUE(rig.in_btu([] { BTM_DeviceReset(nullptr); }));
  ASSERT_TRUE(hvp::test::eventually(
      [&] {
        BOOLEAN up = FALSE;
        rig.in_btu([&] { up = BTM_IsDeviceUp(); });
        return up;
      },
      milliseconds(15000)))
      << rig.fc().describe();

  const BD_ADDR& b = pb.addr();
  const BD_ADDR& c = pc.addr();
  // L2CAP pages both: the second page waits for the first to end.
  bool paged = false;
  ASSERT_TRUE(rig.in_btu([&] {
    tL2C_LCB* p_b = l2cu_allocate_lcb(b, FALSE);
    tL2C_LCB* p_c = l2cu_allocate_lcb(c, FALSE);
    paged = p_b != nullptr && p_c != nullptr && l2cu_create_conn(p_b) && l2cu_create_conn(p_c);
  }));
  ASSERT_TRUE(paged);
  uint16_t links = 0;
  ASSERT_TRUE(hvp::test::eventually(
      [&] {
        rig.in_btu([&] { links = BTM_GetNumAclLinks(); });
        return links == 2;
      },
      milliseconds(20000)))
      << "links " << links << "\n"
      << rig.fc().describe(80);
  EXPECT_EQ(pb.accepted() + pc.accepted(), 2);
  // Each link's set-up ends with its packet types; under load the second can
  // follow a quiet spell longer than the idle wait.
  rig.fc().wait_command(HCI_CHANGE_CONN_PACKET_TYPE, milliseconds(10000), 2);
  rig.fc().wait_idle(milliseconds(500));
  const auto all = rig.fc().packets();

  // The second Create Connection goes out only after the first completed.
  size_t first_create = 0, first_done = 0, second_create = 0;
  int creates = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    const FakePacket& p = all[i];
    if (p.type == hvp::test::h4::kCommand && p.opcode() == HCI_CREATE_CONNECTION) {
      if (++creates == 1) first_create = i;
      if (creates == 2) second_create = i;
    }
    if (creates == 1 && first_done == 0 && !p.to_controller && p.event_code() == 0x03) first_done = i;
  }
  ASSERT_EQ(creates, 2);
  EXPECT_LT(first_create, first_done);
  EXPECT_LT(first_done, second_create);

  // Local features, from the controller's answer.
  uint8_t loc[8] = {};
  for (const auto& p : all) {
    auto pl = p.payload();
    if (!p.to_controller && p.event_code() == 0x0E && pl.size() >= 12 && (pl[1] | (pl[2] << 8)) == 0x1003) {
      std::copy(pl.begin() + 4, pl.begin() + 12, loc);
    }
  }
  const auto feats = Events(all, 0x0B);
  ASSERT_EQ(feats.size(), 2u);
  EXPECT_EQ(Commands(all, 0x041B).size(), 2u);  // features
  EXPECT_EQ(Commands(all, 0x041D).size(), 2u);  // version
  EXPECT_EQ(Events(all, 0x0C).size(), 2u);
  const auto types = Commands(all, HCI_CHANGE_CONN_PACKET_TYPE);
  ASSERT_EQ(types.size(), 2u);
  size_t ext_wanted = 0;
  for (const auto& f : feats) {
    auto pl = f.payload();
    ASSERT_EQ(pl.size(), 11u);
    ASSERT_EQ(pl[0], 0x00);
    const uint16_t h = static_cast<uint16_t>(pl[1] | (pl[2] << 8));
    if (pl[3 + 6] & 0x08) ++ext_wanted;  // the peer has simple pairing: page 1 is read
    const uint16_t want = ExpectedTypes(loc, pl.data() + 3);
    bool found = false;
    for (const auto& t : types) {
      auto tp = t.payload();
      if ((tp[0] | (tp[1] << 8)) != h) continue;
      found = true;
      EXPECT_EQ(tp[2] | (tp[3] << 8), want) << "handle " << h;
    }
    EXPECT_TRUE(found) << "no packet-type change for handle " << h;
  }
  EXPECT_EQ(Commands(all, 0x041C).size(), ext_wanted);
  uint16_t held = 0;
  rig.in_btu([&] { held = BTM_ReadPacketTypes(b); });
  EXPECT_NE(held, 0);

  pb.stop();
  pc.stop();
  rig.stop();
  auto report = hvp::test::check_capture(opt.btsnoop);
  EXPECT_TRUE(report.ran) << report.error;
  for (const auto& p : report.problems) ADD_FAILURE() << p;
}

}  // namespace
