// The A/V module's registration belongs to the protocol task: enabling it
// from the application task posts the work there. Held busy, the protocol
// task has not registered the module yet; released, it does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_profiles_placeholder.h"
#include "profiles/sys/bta_sys.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::VendorRig;

bool wait_for(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

TEST(BtappAvEnable, TheModuleRegistersAndDeregistersInTheProtocolTask) {
  VendorRig rig;
  ASSERT_TRUE(rig.start()) << rig.fc().error();
  ASSERT_TRUE(rig.in_btu([] { btapp_dm_init(); }));
  ASSERT_FALSE(bta_sys_is_register(BTA_ID_AV));

  for (uint8_t enable : {1, 0}) {
    SCOPED_TRACE(enable == 1 ? "enable" : "disable");
    std::atomic<bool> held{false}, release{false};
    std::thread holder([&] {
      rig.in_btu(
          [&] {
            held = true;
            while (!release.load()) std::this_thread::sleep_for(1ms);
          },
          30s);
    });
    ASSERT_TRUE(wait_for([&] { return held.load(); }, 30s));
    btapp_av_enable(enable);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(bta_sys_is_register(BTA_ID_AV), enable == 1 ? FALSE : TRUE) << "changed outside the protocol task";
    release = true;
    holder.join();
    EXPECT_TRUE(wait_for([&] { return (bta_sys_is_register(BTA_ID_AV) != FALSE) == (enable == 1); }, 30s));
    ASSERT_TRUE(rig.in_btu([] {}, 30s));
  }
}

}  // namespace
