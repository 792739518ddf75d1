// L2CAP's reassembly hooks under the real H4 receiver: a continuation that
// would overrun the frame L2CAP holds is refused by L2CAP, and nothing the
// hooks keep is freed by the receiver; a link released and made again by
// the protocol task while the reader fills its frame races nothing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "devmgr/btm_int.h"
#include "l2cap/l2c_int.h"
#include "runtime/gki/gki_int.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/hci_test_util.h"

using hvp::test::BtuCollector;
using hvp::test::Bytes;
using hvp::test::Msg;
using hvp::test::wait_for;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new hvp::test::GkiEnv);
constexpr BD_ADDR kPeer = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class L2cH4 : public ::testing::Test {
 protected:
  void SetUp() override {
    BtuCollector::get().start();
    BtuCollector::get().take();
    std::snprintf(userial_dev, sizeof userial_dev, "/nonexistent/tty");
    USERIAL_Init(USERIAL_PORT_0);
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
    hcisu_h4_open(&ksn_hcisu_h4_cfg);
    btm_init();
    l2c_init();  // registers its hooks with the transport
    l2cb.l2cap_trace_level = 0;
    tL2C_LCB* p = l2cu_allocate_lcb(kPeer, FALSE);
    p->handle = 1;
    p->link_state = LINK_CONNECTED;
  }
  void TearDown() override {
    for (tL2C_LCB& l : l2cb.lcb_pool) {
      if (l.in_use) l2cu_release_lcb(&l);
    }
    hcisu_register_acl_hooks(nullptr);
    userial_rx_flush();
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
  }
  void feed(const Bytes& b) {
    for (size_t done = 0; done < b.size();) {
      const uint16_t n = static_cast<uint16_t>(std::min<size_t>(b.size() - done, 60000));
      ASSERT_EQ(userial_rx_inject(b.data() + done, n), n);
      done += n;
      hcisu_h4_receive_msg();
    }
  }
};

TEST_F(L2cH4, OverrunningContinuationIsRefusedAndTheHeldBufferNeverFreedTwice) {
  const uint16_t pool3 = GKI_poolfreecount(GKI_POOL_ID_3);
  const uint32_t exceptions = gki_diag.exception_count.load();
  // A 1-byte start fragment, then a 4100-byte continuation, then a whole packet.
  const Bytes start = {2, 0x01, 0x20, 0x01, 0x00, 0xFF};
  const Bytes cont = cat({{2, 0x01, 0x10, 0x04, 0x10}, Bytes(4100, 0x42)});
  const Bytes whole = {2, 0x01, 0x20, 0x06, 0x00, 0x02, 0x00, 0x40, 0x00, 0xAA, 0xBB};
  feed(cat({start, cont, whole}));
  std::vector<Msg> got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, Bytes(whole.begin() + 1, whole.end()));
  EXPECT_EQ(l2cb.lcb_pool[0].p_hcit_rcv_acl, nullptr);
  EXPECT_EQ(gki_diag.exception_count.load(), exceptions) << "a buffer was freed twice";
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3; }));
}

TEST_F(L2cH4, FragmentsAreJoinedIntoOnePacket) {
  const Bytes a = {2, 0x01, 0x20, 0x05, 0x00, 0x04, 0x00, 0x40, 0x00, 0x01};
  const Bytes b = {2, 0x01, 0x10, 0x03, 0x00, 0x02, 0x03, 0x04};
  feed(cat({a, b}));
  std::vector<Msg> got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0x01, 0x20, 0x08, 0x00, 0x04, 0x00, 0x40, 0x00, 0x01, 0x02, 0x03, 0x04}));
}

// With every shared pool an event could come from spent (a peer's answers,
// data), the controller's events still get through: the reader has a
// reserve no other path is served from.
TEST_F(L2cH4, EventsFindABufferWhenThePoolsAreSpent) {
  std::vector<void*> held;
  while (void* p = GKI_getbuf(GKI_BUF2_SIZE)) held.push_back(p);
  ASSERT_EQ(GKI_poolfreecount(GKI_POOL_ID_2), 0);
  ASSERT_EQ(GKI_poolfreecount(GKI_POOL_ID_3), 0);
  // One buffer back for the port layer's bytes; it is in use while they are read.
  GKI_freebuf(held.back());
  held.pop_back();
  const Bytes evt = {4, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};  // Command Complete of Reset
  for (int i = 0; i < 3; ++i) feed(evt);
  std::vector<Msg> got = BtuCollector::get().wait(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].data, Bytes(evt.begin() + 1, evt.end()));
  for (void* p : held) GKI_freebuf(p);
}

// The reader's thread feeds start fragments and their continuations while
// another thread, as the protocol task does, releases the link and makes it
// again (cleared block, handle set on Connection Complete). Each frame is
// either delivered whole or dropped; none is freed twice or leaked.
TEST_F(L2cH4, LinkReleasedWhileTheReaderFillsItsFrame) {
  const uint16_t pool3 = GKI_poolfreecount(GKI_POOL_ID_3);
  const uint32_t exceptions = gki_diag.exception_count.load();
  // A start fragment with the L2CAP header of a 40-byte frame and 8 bytes,
  // then the other 32 in a continuation.
  Bytes start = {2, 0x01, 0x20, 0x0C, 0x00, 0x28, 0x00, 0x40, 0x00};
  start.resize(start.size() + 8, 0x11);
  Bytes cont = {2, 0x01, 0x10, 0x20, 0x00};
  cont.resize(cont.size() + 32, 0x22);
  const Bytes pair = cat({start, cont});
  std::atomic<bool> stop{false};
  std::thread protocol([&] {
    while (!stop.load()) {
      tL2C_LCB* p = &l2cb.lcb_pool[0];
      l2cu_release_lcb(p);
      p = l2cu_allocate_lcb(kPeer, FALSE);
      p->link_state = LINK_CONNECTED;
      l2cu_set_lcb_handle(p, 1);
    }
  });
  for (int i = 0; i < 3000; ++i) {
    feed(pair);
    for (const Msg& m : BtuCollector::get().take()) {
      // A whole frame, or a fragment the reader passed on alone while its
      // link was gone (the protocol task drops those).
      EXPECT_TRUE(m.data.size() == 48u || m.data.size() == 16u || m.data.size() == 36u) << m.data.size();
    }
  }
  stop = true;
  protocol.join();
  BtuCollector::get().take();
  // How many came whole depends on the scheduling; once the link stays, the
  // next frame comes whole: nothing of the race is left in the reassembly.
  // Frames of the race may still be waiting for the protocol task, so the
  // frame after it is told apart by its bytes; dropped whole at the link's
  // bound while they wait, it is sent again.
  Bytes after = pair;
  std::fill(after.begin() + 9, after.begin() + 17, 0x33);
  std::fill(after.begin() + 22, after.end(), 0x44);
  for (int k = 0; k < 600; ++k) {
    const uint32_t drops = hcisu_acl_link_drops();
    feed(after);
    if (hcisu_acl_link_drops() == drops) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const Bytes expect = cat({{0x01, 0x20, 0x2C, 0x00, 0x28, 0x00, 0x40, 0x00}, Bytes(8, 0x33), Bytes(32, 0x44)});
  bool whole = false;
  wait_for([&] {
    for (const Msg& m : BtuCollector::get().take()) whole = whole || m.data == expect;
    return whole;
  }, 60000);
  EXPECT_TRUE(whole) << "the frame after the race";
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.in_use) l2cu_release_lcb(&l);
  }
  feed({2, 0x07, 0x20, 0x00, 0x00});  // a fragment for no link: the orphan, if any, goes
  BtuCollector::get().take();
  EXPECT_EQ(gki_diag.exception_count.load(), exceptions) << "a buffer was freed twice";
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3; }));
}

}  // namespace
