// The device-management module enabled in the real protocol task on a pty to
// the fake controller with its link behaviour: tests open links the way the
// wire does (L2CAP pages), report profile connections through the framework's
// hooks and read the commands the fake received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_int.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"
#include "tests/support/fake_links.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sync_log.h"

namespace dmtest {

using hvp::test::Bda;
using hvp::test::FakePacket;
using hvp::test::milliseconds;
using Clock = std::chrono::steady_clock;

inline const BD_ADDR kA = {0x00, 0x1B, 0xDC, 0x0A, 0x0A, 0x0A};
inline const BD_ADDR kB = {0x00, 0x1B, 0xDC, 0x0B, 0x0B, 0x0B};
inline Bda B(const BD_ADDR a) { return {a[0], a[1], a[2], a[3], a[4], a[5]}; }

// One security-callback event as the application saw it.
struct SecEvt {
  uint8_t event;
  tBTA_DM_SEC_CBACK_DATA data;
  Clock::time_point at;
};

class SecLog : public hvp::test::SyncLog<SecEvt> {
 public:
  static SecLog& Get() {
    static SecLog log;
    return log;
  }
  static void Cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p_data) {
    SecEvt e{event, {}, Clock::now()};
    if (p_data != nullptr) e.data = *p_data;
    Get().add(e);
  }
  std::vector<SecEvt> all() { return get(); }
  std::vector<SecEvt> of(uint8_t event) {
    std::vector<SecEvt> out;
    for (const auto& e : all()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
};

inline std::vector<FakePacket> CommandsOf(const std::vector<FakePacket>& all, uint16_t op) {
  std::vector<FakePacket> out;
  for (const auto& p : all) {
    if (p.type == hvp::test::h4::kCommand && p.opcode() == op) out.push_back(p);
  }
  return out;
}
inline uint16_t U16(std::span<const uint8_t> p, size_t off) {
  return off + 1 < p.size() ? static_cast<uint16_t>(p[off] | (p[off + 1] << 8)) : 0;
}

class DmLinkRig : public ::testing::Test {
 protected:
  void SetUp() override {
    SecLog::Get().clear();
    rig_ = std::make_unique<hvp::test::VendorRig>();
    ASSERT_TRUE(rig_->fc().ok()) << rig_->fc().error();
    hvp::test::FakeLinksOptions lo;
    lo.credits = 4;
    lo.peer_features[5] &= static_cast<uint8_t>(~0x04);  // peers cannot pause encryption
    links_ = std::make_unique<hvp::test::FakeLinks>(rig_->fc(), lo);
    // A fresh module for every test of the process (the tasks are not running yet).
    bta_dm_cb = tBTA_DM_CB{};
    bta_dm_disabling = 0;
    ASSERT_TRUE(rig_->start()) << rig_->fc().error();
    ASSERT_EQ(BTA_EnableBluetooth(&SecLog::Cback), 0);
    ASSERT_TRUE(hvp::test::eventually([] { return !SecLog::Get().of(BTA_DM_ENABLE_EVT).empty(); },
                                      milliseconds(10000)))
        << rig_->fc().describe();
    // The EIR is not rebuilt before the app-ready timer's first one is out.
    ASSERT_TRUE(hvp::test::eventually([&] {
      bool running = true;
      rig_->in_btu([&] { running = bta_dm_cb.app_ready_timer.in_use != 0; });
      return !running;
    }));
    ASSERT_TRUE(rig_->fc().wait_command(0x0C52, milliseconds(3000)).has_value()) << rig_->fc().describe();
    rig_->fc().wait_idle(milliseconds(100));
  }
  void TearDown() override {
    rig_->stop();
    rig_.reset();  // the fake's thread ends before the link rules it calls go
    links_.reset();
  }

  // L2CAP pages the peer; true once the module lists the link.
  bool Connect(const BD_ADDR a) {
    bool paged = false;
    if (!rig_->in_btu([a, &paged] {
          tL2C_LCB* p_lcb = l2cu_allocate_lcb(a, FALSE);
          paged = p_lcb != nullptr && l2cu_create_conn(p_lcb);
        })) {
      return false;
    }
    if (!paged) return false;
    return hvp::test::eventually([&] { return InList(a); }, milliseconds(5000));
  }
  bool InList(const BD_ADDR a) {
    bool in = false;
    rig_->in_btu([&] { in = bta_dm_find_peer_device(a) != nullptr; });
    return in;
  }
  uint16_t Handle(const BD_ADDR a) { return links_->handle_of(B(a)).value_or(0); }
  // The peer's controller sends an event about its link.
  void PeerRoleChange(const BD_ADDR a, uint8_t new_role, uint8_t status = 0) {
    std::vector<uint8_t> v{status};
    const auto w = hvp::test::FakeLinks::wire(B(a));
    v.insert(v.end(), w.begin(), w.end());
    v.push_back(new_role);
    rig_->fc().inject({hvp::test::event(0x12, v)});
  }
  void PeerDisconnects(const BD_ADDR a, uint8_t reason = 0x13) {
    const uint16_t h = Handle(a);
    rig_->fc().inject({hvp::test::event(0x05, {0x00, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), reason})});
  }
  // Runs fn in the protocol task.
  void InBtu(std::function<void()> fn) { ASSERT_TRUE(rig_->in_btu(std::move(fn))); }
  size_t Count(uint16_t op) { return rig_->fc().commands(op).size(); }
  std::optional<FakePacket> WaitCommand(uint16_t op, size_t nth, milliseconds t = milliseconds(3000)) {
    return rig_->fc().wait_command(op, t, nth);
  }

  std::unique_ptr<hvp::test::VendorRig> rig_;
  std::unique_ptr<hvp::test::FakeLinks> links_;
};

}  // namespace dmtest
