// What the socket API's threaded tests share: the log of the events its
// callbacks report, and a fixture with the module enabled in the real
// protocol task over the scripted controller.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "profiles/jv/bta_jv_api.h"
#include "tests/profiles/dm/dm_test_sync.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/sync_log.h"

namespace jvtest {

struct Ev {
  tBTA_JV_EVT evt;
  tBTA_JV data;
  char cb;  // 'u' user, 's' server channel, 'c' client channel
};
inline hvp::test::SyncLog<Ev> g_ev;

inline void user_cb(tBTA_JV_EVT e, tBTA_JV* p) { g_ev.add({e, *p, 'u'}); }

inline std::vector<Ev> events_of(tBTA_JV_EVT e) {
  std::vector<Ev> v;
  for (const Ev& x : g_ev.get())
    if (x.evt == e) v.push_back(x);
  return v;
}

class JvRig : public ::testing::Test {
 protected:
  // Starts the protocol task, runs `prepare` in it, and enables the module;
  // the log starts empty after the one enable event. Use with
  // ASSERT_NO_FATAL_FAILURE.
  void start(std::function<void()> prepare = {}) {
    g_ev.clear();
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    if (prepare) {
      ASSERT_TRUE(rig_.in_btu(std::move(prepare)));
    }
    ASSERT_EQ(BTA_JvEnable(user_cb), 0);
    fence();
    ASSERT_EQ(events_of(BTA_JV_ENABLE_EVT).size(), 1u);
    g_ev.clear();
  }
  void TearDown() override {
    BTA_JvDisable();
    hvp::test::BtaFence::wait();
    rig_.stop();
  }
  void fence() { ASSERT_TRUE(hvp::test::BtaFence::wait()); }

  hvp::test::VendorRig rig_;
};

}  // namespace jvtest
