// BNEP's local-address poll on the real device manager: every 2 seconds while
// the controller is not up, then the address is read and no timer is left.
#include <gtest/gtest.h>

#include "bnep/bnep_api.h"
#include "runtime/btu/btu.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {
namespace {

class BnepPoll : public DevmgrTest {
 protected:
  // One second of the protocol task's list, running BNEP's entries.
  void Second() {
    GKI_update_timer_list(&btu_cb.timer_queue, 1);
    while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
      if (t->ticks > 0) break;
      GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
      if (t->event == BTU_TTYPE_BNEP) bnep_process_timeout(t);
    }
  }
  bool PollRunning() {
    for (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first; t != nullptr; t = t->p_next) {
      if (t->event == BTU_TTYPE_BNEP) return true;
    }
    return false;
  }
};

TEST_F(BnepPoll, PollsUntilTheDeviceIsUpThenStops) {
  BNEP_Init();
  EXPECT_TRUE(PollRunning());
  for (int i = 0; i < 6; ++i) Second();
  EXPECT_TRUE(PollRunning()) << "still polling while the controller is down";
  EXPECT_EQ(BNEP_GetMyBdAddr(), nullptr);

  BringUp();
  Second();
  Second();
  ASSERT_NE(BNEP_GetMyBdAddr(), nullptr);
  EXPECT_EQ(ToHex({BNEP_GetMyBdAddr(), BNEP_GetMyBdAddr() + 6}), "11 22 33 44 55 66");
  EXPECT_FALSE(PollRunning());
  EXPECT_EQ(btu_cb.timer_queue.p_first, nullptr) << "no timer left once the device is up";
}

}  // namespace
}  // namespace btmtest
