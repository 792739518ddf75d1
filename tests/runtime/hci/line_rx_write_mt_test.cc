// The task that reads the line also writes it: while one of its writes
// waits on a full line, what the controller sends meanwhile is still taken
// (a peer that finishes its own write before it reads on would otherwise
// stall both ways), in order and without loss.
#include <atomic>
#include <thread>

#include "runtime/hci/userial.h"
#include "tests/runtime/gki/gki_test_util.h"
#include "tests/support/hci_test_util.h"

using gki_test::KernelTest;
using gki_test::TaskRunners;
using hvp::test::Bytes;
using hvp::test::PtyRoot;
using hvp::test::wait_for;

namespace {

constexpr uint16_t kFmt8N1 = USERIAL_DATABITS_8 | USERIAL_PARITY_NONE | USERIAL_STOPBITS_1;

class LineRxWrite : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    ASSERT_TRUE(pty_.ok());
    TaskRunners::get().start(BTU_TASK);
    std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
    USERIAL_Init(USERIAL_PORT_0);
    userial_set_rx_task(BTU_TASK);
    tUSERIAL_OPEN_CFG cfg{kFmt8N1, USERIAL_BAUD_115200, 0, 0};
    USERIAL_Open(USERIAL_PORT_0, &cfg, nullptr);  // no receiver: bytes stay queued
    ASSERT_TRUE(USERIAL_IsOpen());
  }
  void TearDown() override {
    USERIAL_Close(USERIAL_PORT_0);
    EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), GKI_poolcount(GKI_POOL_ID_3)) << "received buffers leaked";
    KernelTest::TearDown();
  }
  PtyRoot pty_;
};

TEST_F(LineRxWrite, AWriteWaitingOnAFullLineStillTakesWhatComes) {
  Bytes in(3000);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7);
  std::atomic<bool> taken_during_write{false};
  std::atomic<bool> writing{false};
  std::thread controller([&] {
    ASSERT_TRUE(wait_for([&] { return writing.load(); }, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the write waits by now
    pty_.write_master(in);
    taken_during_write = wait_for([] { return GKI_poolfreecount(GKI_POOL_ID_3) < GKI_poolcount(GKI_POOL_ID_3); }, 10000);
  });
  TaskRunners::get().run(BTU_TASK, [&] {
    // Nobody reads the controller's side: the line fills, the last write waits.
    const Bytes block(4096, 0x01);
    writing = true;
    for (int i = 0; i < 256 && USERIAL_Write(USERIAL_PORT_0, block.data(), 4096) == 4096; ++i) {
    }
  });
  controller.join();
  EXPECT_TRUE(taken_during_write) << "the line was not read while the write waited";
  Bytes got(in.size());
  size_t n = 0;
  wait_for(
      [&] {
        n += USERIAL_Read(USERIAL_PORT_0, got.data() + n, static_cast<uint16_t>(got.size() - n));
        return n == got.size();
      },
      5000);
  got.resize(n);
  EXPECT_EQ(got, in);
}

}  // namespace
