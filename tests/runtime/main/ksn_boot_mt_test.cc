// Start-up's task creation: a task that cannot start stops it, naming the task,
// and the tasks after it are not created.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"
#include "runtime/main/ksn_main.h"
#include "tests/runtime/main/daemon_child.h"

namespace {

void idle_task(void*) {
  while ((GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) == 0) {
  }
}

class BootTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HVPD_ROOT", root_.dir().c_str(), 1);
    GKI_init();
    KSN_Init();  // as BootEntry does before the tasks
  }
  void TearDown() override {
    // Let every created thread reach its entry before the kernel is torn down.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    GKI_shutdown();
    unsetenv("HVPD_ROOT");
  }
  static bool alive(uint8_t id) { return gki_cb.task[id].state.load() == TASK_READY; }
  hvpd_test::TempRoot root_;
};

TEST_F(BootTasks, EachTaskIsCreatedInOrder) {
  EXPECT_EQ(ksn_create_tasks(), nullptr);
  for (uint8_t id : {APPL_TASK, BTU_TASK, HCI_TASK, SBC_TASK, AVR_TASK, PBS_TASK}) EXPECT_TRUE(alive(id)) << int(id);
}

TEST_F(BootTasks, ATaskThatCannotStartStopsStartUp) {
  // The transport task's id is taken: its creation fails.
  ASSERT_EQ(GKI_create_task(idle_task, HCI_TASK, "taken", nullptr, 0), 0);
  const char* failed = ksn_create_tasks();
  ASSERT_NE(failed, nullptr);
  EXPECT_STREQ(failed, "HCI");
  EXPECT_TRUE(alive(APPL_TASK));
  EXPECT_TRUE(alive(BTU_TASK));
  for (uint8_t id : {SBC_TASK, AVR_TASK, PBS_TASK}) EXPECT_FALSE(alive(id)) << int(id);
}

}  // namespace
