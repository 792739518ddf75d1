// The HCI transport task as kernel task 0 on a pty: packets posted by other
// tasks reach the line, received packets reach the protocol task's mailbox,
// controller ids route to the AMP side, control requests and shutdown.
#include <array>
#include <fstream>

#include "runtime/gki/gki_int.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/upio.h"
#include "runtime/hci/userial.h"
#include "tests/support/hci_test_util.h"

using hvp::test::BtuCollector;
using hvp::test::Bytes;
using hvp::test::make_buf;
using hvp::test::Msg;
using hvp::test::PtyRoot;
using hvp::test::wait_for;

namespace {

// A fresh kernel with its tick for every test; every task joined after.
class HcisuTask : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    tick_ = std::thread([] { GKI_run(nullptr); });
    BtuCollector::get().start();
  }
  void TearDown() override {
    GKI_shutdown();
    tick_.join();
    BtuCollector::get().forget();
  }
  // Task 0 on the pty's line. Use with ASSERT_NO_FATAL_FAILURE.
  void start_on(const PtyRoot& pty) {
    ASSERT_TRUE(pty.ok());
    std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
    upio_reset();
    USERIAL_Init(USERIAL_PORT_0);
    ASSERT_EQ(GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0), 0);
    ASSERT_TRUE(wait_for([] { return USERIAL_IsOpen(); }));
  }
  // Task 0 ends and closes the line.
  void stop() {
    GKI_send_event(HCI_TASK, GKI_SHUTDOWN_EVT);
    ASSERT_TRUE(wait_for([] { return !USERIAL_IsOpen(); }));
  }
  std::thread tick_;
};

std::mutex g_mu;
std::vector<std::pair<uint8_t, Msg>> g_amp;  // controller id, message
uint8_t amp_send(uint8_t id, BT_HDR* p) {
  std::lock_guard<std::mutex> l(g_mu);
  g_amp.push_back({id, Msg{p->event, p->len, p->offset, p->layer_specific, Bytes(bt_hdr_data(p), bt_hdr_data(p) + p->len)}});
  GKI_freebuf(p);
  return 1;
}
std::atomic<int> g_cb_result{-1};
void cb(uint8_t r) { g_cb_result = r; }

std::atomic<int> g_expired{0};
void quick_timer(tGKI_TIMER_LIST* p_list) {
  if (GKI_update_timer_list(p_list, 1) == 0) return;
  GKI_disable();
  while (p_list->p_first != nullptr && p_list->p_first->ticks == 0) {
    GKI_remove_from_timer_list(p_list, p_list->p_first);
    ++g_expired;
  }
  GKI_enable();
}

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), {}};
}

TEST_F(HcisuTask, PacketsControlRequestsAndShutdown) {
  PtyRoot pty;
  ASSERT_TRUE(pty.ok());
  // A power switch at rfkill0 so shutdown has a line to switch off.
  ASSERT_EQ(std::system(("mkdir -p " + pty.root() + "/sys/class/rfkill/rfkill0").c_str()), 0);
  std::ofstream(pty.root() + "/sys/class/rfkill/rfkill0/type") << "bluetooth\n";
  std::ofstream(pty.root() + "/sys/class/rfkill/rfkill0/state") << "1";
  std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
  upio_reset();
  USERIAL_Init(USERIAL_PORT_0);
  hcisu_register_amp_send(amp_send);
  ksn_hcisu_register_quick_timer_cback(quick_timer);
  ASSERT_EQ(GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0), 0);
  ASSERT_TRUE(wait_for([] { return USERIAL_IsOpen(); }));

  // A command for controller 0 reaches the line.
  EXPECT_EQ(ksn_hcisu_send(make_buf(0, {0x03, 0x0C, 0x00}), 0x2000), 1);
  EXPECT_EQ(pty.read_master(4), (Bytes{1, 0x03, 0x0C, 0x00}));
  // The same command for controller 1 goes to the AMP side with the id
  // cleared and never reaches the line.
  ksn_hcisu_send(make_buf(0, {0x03, 0x0C, 0x00}), 0x2001);
  ksn_hcisu_send(make_buf(0, {0x01, 0x20, 0x01, 0x00, 0x99}), 0x2101);
  EXPECT_TRUE(pty.drain_master(50).empty());
  {
    std::lock_guard<std::mutex> l(g_mu);
    ASSERT_EQ(g_amp.size(), 2u);
    EXPECT_EQ(g_amp[0].first, 1);
    EXPECT_EQ(g_amp[0].second.event, 0x2000);
    EXPECT_EQ(g_amp[1].second.event, 0x2100);
    g_amp.clear();
  }

  // Events from the controller reach the protocol task's mailbox 0.
  BtuCollector::get().take();
  pty.write_master({4, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00, 0xFF, 2, 0x01, 0x20, 0x02, 0x00, 0xDE, 0xAD});
  std::vector<Msg> got = BtuCollector::get().wait(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].event, BT_EVT_TO_BTU_HCI_EVT);
  EXPECT_EQ(got[0].len, 6);
  EXPECT_EQ(got[0].offset, 0);
  EXPECT_EQ(got[0].data, (Bytes{0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}));
  EXPECT_EQ(got[1].event, BT_EVT_TO_BTU_HCI_ACL);
  EXPECT_EQ(got[1].data, (Bytes{0x01, 0x20, 0x02, 0x00, 0xDE, 0xAD}));

  // A refused baud change (a rate the host UART cannot take) is a failure
  // for both request forms.
  uint8_t param[HCISU_PARAM_LEN] = {USERIAL_BAUD_1_5M};
  g_cb_result = -1;
  EXPECT_EQ(ksn_hcisu_reconfig(HCISU_RECFG_BAUD, param, cb), 1);
  ASSERT_TRUE(wait_for([] { return g_cb_result != -1; }));
  EXPECT_EQ(g_cb_result, 1);
  g_cb_result = -1;
  EXPECT_EQ(ksn_hcisu_update_baud_rate(USERIAL_BAUD_1_5M, 0, cb), 1);
  ASSERT_TRUE(wait_for([] { return g_cb_result != -1; }));
  EXPECT_EQ(g_cb_result, 1);
  // An unknown reconfigure operation answers 0.
  g_cb_result = -1;
  ksn_hcisu_reconfig(0x7777, nullptr, cb);
  ASSERT_TRUE(wait_for([] { return g_cb_result != -1; }));
  EXPECT_EQ(g_cb_result, 0);

  // An unknown control message is freed without effect.
  const uint16_t free_before = GKI_poolfreecount(GKI_POOL_ID_0);
  BT_HDR* junk = make_buf(0x50FF, {1, 2, 3});
  GKI_send_msg(HCI_TASK, HCISU_MBOX, junk);
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_0) == free_before; }));
  EXPECT_TRUE(pty.drain_master(20).empty());

  // Quick timers started from another task run on task 0's timer 2.
  tGKI_TIMER_LIST_ENTRY tle{};
  tGKI_TIMER_LIST_ENTRY tle2{};
  g_expired = 0;
  ksn_hcisu_start_quick_timer(&tle, 74, 3);
  ksn_hcisu_start_quick_timer(&tle2, 74, 5);
  EXPECT_TRUE(wait_for([] { return g_expired == 2; }));
  EXPECT_EQ(tle.event, 74);
  // A stopped timer never expires.
  ksn_hcisu_start_quick_timer(&tle, 74, 20);
  ksn_hcisu_stop_quick_timer(&tle);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(g_expired, 2);

  // Shutdown: power off, BT_WAKE released, port closed.
  GKI_send_event(HCI_TASK, GKI_SHUTDOWN_EVT);
  ASSERT_TRUE(wait_for([] { return !USERIAL_IsOpen(); }));
  EXPECT_EQ(read_file(pty.root() + "/sys/class/rfkill/rfkill0/state"), "0");
  hcisu_register_amp_send(nullptr);
  ksn_hcisu_register_quick_timer_cback(nullptr);
}

// Commands and ACL data are written by their sender when nothing is queued,
// otherwise through task 0: whatever the mix, the line carries the packets in
// the order they were sent (a direct write never overtakes a queued packet).
TEST_F(HcisuTask, DirectCommandWritesKeepTheSendingOrder) {
  PtyRoot pty;
  ASSERT_NO_FATAL_FAILURE(start_on(pty));
  constexpr int kPackets = 300;
  Bytes wire;
  std::thread reader([&] { wire = pty.read_master(static_cast<size_t>(kPackets) * 5, 5000); });
  for (int i = 0; i < kPackets; ++i) {
    // Four bytes each, the last one the sequence number (the writer does
    // not read the lengths).
    const uint8_t n = static_cast<uint8_t>(i);
    // A sender faster than task 0 would empty the pool: leave it room.
    ASSERT_TRUE(wait_for([] { return GKI_poolfreecount(GKI_POOL_ID_0) > 8; }));
    if (i % 3 == 0) {
      ksn_hcisu_send(make_buf(0, {0x01, 0x20, 0x00, n}), 0x2100);
    } else {
      ksn_hcisu_send(make_buf(0, {0x01, 0xFC, 0x01, n}), 0x2000);
    }
  }
  reader.join();
  ASSERT_EQ(wire.size(), static_cast<size_t>(kPackets) * 5);
  for (int i = 0; i < kPackets; ++i) {
    const uint8_t* p = &wire[static_cast<size_t>(i) * 5];
    ASSERT_EQ(p[0], i % 3 == 0 ? 2 : 1) << "packet " << i;
    ASSERT_EQ(p[4], static_cast<uint8_t>(i)) << "packet " << i << " out of order";
  }
  stop();
}

// ACL data sent while nothing is queued goes out from the sender's own task:
// task 0 is not woken for every packet (two hand-offs per packet were half
// the data path's cost).
TEST_F(HcisuTask, AclOnAnIdleLineIsWrittenWithoutWakingTask0) {
  PtyRoot pty;
  ASSERT_NO_FATAL_FAILURE(start_on(pty));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // task 0 settles
  constexpr int kPackets = 40;
  const uint32_t sleeps0 = gki_diag.wait_sleeps[HCI_TASK].load();
  Bytes wire;
  for (int i = 0; i < kPackets; ++i) {
    ksn_hcisu_send(make_buf(0, {0x01, 0x20, 0x01, 0x00, static_cast<uint8_t>(i)}), 0x2100);
    const Bytes got = pty.read_master(6, 5000);
    wire.insert(wire.end(), got.begin(), got.end());
  }
  ASSERT_EQ(wire.size(), static_cast<size_t>(kPackets) * 6);
  for (int i = 0; i < kPackets; ++i) EXPECT_EQ(wire[static_cast<size_t>(i) * 6 + 5], i);
  EXPECT_LT(gki_diag.wait_sleeps[HCI_TASK].load() - sleeps0, static_cast<uint32_t>(kPackets / 4))
      << "task 0 woke for the packets";
  stop();
}

// Other tasks start and stop quick timers while task 0 runs its timer 2:
// the list head is only read under the kernel lock (TSan sees the race
// otherwise), and every timer that was left running expires.
TEST_F(HcisuTask, QuickTimersChangedFromOtherThreadsWhileTheyRun) {
  std::snprintf(userial_dev, sizeof userial_dev, "/nonexistent/tty");
  USERIAL_Init(USERIAL_PORT_0);
  ksn_hcisu_register_quick_timer_cback(quick_timer);
  ASSERT_EQ(GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0), 0);
  g_expired = 0;
  tGKI_TIMER_LIST_ENTRY keep{};
  ksn_hcisu_start_quick_timer(&keep, 74, 1000);  // keeps timer 2 running throughout
  std::vector<std::thread> threads;
  std::array<tGKI_TIMER_LIST_ENTRY, 3> last{};
  for (size_t t = 0; t < last.size(); ++t) {
    threads.emplace_back([t, &last] {
      tGKI_TIMER_LIST_ENTRY e{};
      for (int i = 0; i < 150; ++i) {
        ksn_hcisu_start_quick_timer(&e, 74, 1 + i % 3);
        std::this_thread::sleep_for(std::chrono::microseconds(500 + 300 * t));
        ksn_hcisu_stop_quick_timer(&e);
      }
      ksn_hcisu_start_quick_timer(&last[t], 74, 2);
    });
  }
  for (auto& th : threads) th.join();
  auto all_expired = [&last] {
    GKI_disable();
    bool none = true;
    for (auto& e : last) none = none && e.in_use == 0;
    GKI_enable();
    return none;
  };
  EXPECT_TRUE(wait_for(all_expired)) << "a timer left running never expired";
  ksn_hcisu_stop_quick_timer(&keep);
  GKI_send_event(HCI_TASK, GKI_SHUTDOWN_EVT);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ksn_hcisu_register_quick_timer_cback(nullptr);
}

// Task 0 stand-in that only collects what reaches its mailbox 2, on request.
std::vector<uint16_t> g_mbox2;
std::atomic<bool> g_mbox2_ready{false};
void holder_task(void*) {
  for (;;) {
    tGKI_EVENT_MASK ev = GKI_wait(APPL_EVT_1 | GKI_SHUTDOWN_EVT, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    while (BT_HDR* p = static_cast<BT_HDR*>(GKI_read_mbox(HCISU_MBOX))) {
      g_mbox2.push_back(p->event);
      GKI_freebuf(p);
    }
    g_mbox2_ready = true;
  }
}
std::vector<uint16_t> mbox2() {
  g_mbox2_ready = false;
  GKI_send_event(HCI_TASK, APPL_EVT_1);
  wait_for([] { return g_mbox2_ready.load(); });
  auto r = g_mbox2;
  g_mbox2.clear();
  return r;
}

TEST_F(HcisuTask, WhatReachesMailboxTwo) {
  ASSERT_EQ(GKI_create_task(holder_task, HCI_TASK, "HCI", nullptr, 0), 0);
  hcisu_register_amp_send(amp_send);
  // Controller 0 is posted; controller 1 never enters the mailbox.
  ksn_hcisu_send(make_buf(0, {0x03, 0x0C, 0x00}), 0x2000);
  ksn_hcisu_send(make_buf(0, {0x03, 0x0C, 0x00}), 0x2001);
  EXPECT_EQ(mbox2(), (std::vector<uint16_t>{0x2000}));
  {
    std::lock_guard<std::mutex> l(g_mu);
    ASSERT_EQ(g_amp.size(), 1u);
    EXPECT_EQ(g_amp[0].second.event, 0x2000);
    g_amp.clear();
  }
  // Starting a quick timer from another task on an empty list posts 0x500A
  // once; a second start while the list is not empty posts nothing.
  tGKI_TIMER_LIST_ENTRY a{}, b{};
  ksn_hcisu_start_quick_timer(&a, 74, 100);
  ksn_hcisu_start_quick_timer(&b, 74, 100);
  ksn_hcisu_start_quick_timer(&a, 74, 50);  // restart: still one entry
  EXPECT_EQ(mbox2(), (std::vector<uint16_t>{0x500A}));
  ksn_hcisu_stop_quick_timer(&a);
  ksn_hcisu_stop_quick_timer(&b);
  EXPECT_EQ(a.in_use, 0);
  EXPECT_EQ(hcisu_quick_timer_queue.p_first, nullptr);
  ksn_hcisu_start_quick_timer(&a, 74, 10);
  EXPECT_EQ(mbox2(), (std::vector<uint16_t>{0x500A})) << "empty again: posts again";
  ksn_hcisu_stop_quick_timer(&a);
  // Control requests are posted with their event.
  ksn_hcisu_lp_allow_bt_device_sleep();
  ksn_hcisu_lp_disable(nullptr);
  ksn_hcisu_userial_oper(nullptr, 0, 9, 0);
  EXPECT_EQ(mbox2(), (std::vector<uint16_t>{0x5006, 0x5004, 0x5080}));
  hcisu_register_amp_send(nullptr);
}

}  // namespace
