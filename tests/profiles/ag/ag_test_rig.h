// What the audio gateway's threaded tests share: the module in the real
// protocol task over the scripted controller, the RFCOMM port layer played
// by the test (tests/profiles/jv/jv_port_fake.h, included by the test), and
// the log of the module's events.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "profiles/ag/bta_ag_api.h"
#include "profiles/ag/bta_ag_int.h"
#include "tests/profiles/dm/dm_test_sync.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sync_log.h"

namespace agtest {

struct Ev {
  uint8_t event;
  tBTA_AG data;
};
inline hvp::test::SyncLog<Ev> g_ev;
// Called with each event as the module gives it, in the protocol task: a
// test sees there what else that task had done by then.
inline std::atomic<void (*)(uint8_t)> g_on_event{nullptr};

inline void ag_cb(uint8_t e, tBTA_AG* p) {
  if (auto* f = g_on_event.load()) f(e);
  Ev ev{e, {}};
  if (p != nullptr) {
    switch (e) {
      case BTA_AG_OPEN_EVT: ev.data.open = p->open; break;
      case BTA_AG_CONN_EVT: ev.data.conn = p->conn; break;
      case BTA_AG_REGISTER_EVT:
      case BTA_AG_CLOSE_EVT:
      case BTA_AG_AUDIO_OPEN_EVT:
      case BTA_AG_AUDIO_CLOSE_EVT: ev.data.hdr = p->hdr; break;
      default: ev.data.val = p->val; break;
    }
  }
  g_ev.add(ev);
}

inline std::vector<Ev> events_of(uint8_t e) {
  std::vector<Ev> v;
  for (const Ev& x : g_ev.get())
    if (x.event == e) v.push_back(x);
  return v;
}
inline std::vector<uint8_t> event_list() {
  std::vector<uint8_t> v;
  for (const Ev& x : g_ev.get()) v.push_back(x.event);
  return v;
}

// Registration features of the adaptation (with three-way calling).
constexpr tBTA_AG_FEAT kFeatures = 0x101E3;

class AgRig : public ::testing::Test {
 protected:
  // Starts the protocol task, enables the module in the given mode and
  // registers one scb for both services.
  void start(uint8_t mode, tBTA_AG_FEAT features = kFeatures) {
    g_ev.clear();
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_TRUE(rig_.in_btu([mode] { BTA_AgEnable(mode, ag_cb); }));
    fence();
    ASSERT_EQ(events_of(BTA_AG_ENABLE_EVT).size(), 1u);
    enabled();
    reg(features);
    ASSERT_EQ(events_of(BTA_AG_REGISTER_EVT).size(), 1u);
  }
  // After the enable, which gives back what an earlier test's blocks held.
  virtual void enabled() {}
  void reg(tBTA_AG_FEAT features = kFeatures) {
    const char* names[2] = {"Headset Gateway", "Handsfree Gateway"};
    BTA_AgRegister(BTA_HSP_SERVICE_MASK | BTA_HFP_SERVICE_MASK, 0x37, features, names, 0);
    fence();
  }
  void TearDown() override {
    BTA_AgDisable();
    fence();
    rig_.stop();
  }
  void fence() { ASSERT_TRUE(hvp::test::BtaFence::wait()); }

  // Held by pointer so that a test can end the fake controller's thread
  // before what its rules use goes.
  std::unique_ptr<hvp::test::VendorRig> rig_holder_ = std::make_unique<hvp::test::VendorRig>();
  hvp::test::VendorRig& rig_ = *rig_holder_;
};

}  // namespace agtest
