// H4 framing: the receiver over byte tables (including junk, empty events,
// oversized lengths and exhausted pools) and the writer's wire bytes,
// fragmentation and segment budget over a real pty.
#include <cstdio>

#include "runtime/gki/gki_int.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/hci_test_util.h"
#include "tests/runtime/hci/reasm_hook.h"

using hvp::test::BtuCollector;
using hvp::test::Bytes;
using hci_test::g_held;
using hci_test::kReasm;
using hvp::test::make_buf;
using hvp::test::Msg;
using hvp::test::PtyRoot;
using hvp::test::wait_for;

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new hvp::test::GkiEnv);

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// The receiver fed straight from the port layer's queue, no device.
class H4Rx : public ::testing::Test {
 protected:
  void SetUp() override {
    BtuCollector::get().start();
    BtuCollector::get().take();
    std::snprintf(userial_dev, sizeof userial_dev, "/nonexistent/tty");
    USERIAL_Init(USERIAL_PORT_0);
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
    hcisu_h4_open(&ksn_hcisu_h4_cfg);  // the port stays closed; framing is open
    hcisu_register_acl_hooks(nullptr);
  }
  void TearDown() override {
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

struct RxCase {
  const char* name;
  Bytes wire;
  std::vector<std::pair<uint16_t, Bytes>> want;  // event, data
};

TEST_F(H4Rx, ByteTables) {
  const Bytes cc = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  const std::vector<RxCase> cases = {
      {"command complete", cat({{4}, cc}), {{BT_EVT_TO_BTU_HCI_EVT, cc}}},
      {"junk before a type byte", cat({{0x00, 0xFF, 0x05, 0x08}, {4}, cc}), {{BT_EVT_TO_BTU_HCI_EVT, cc}}},
      {"event without parameters", {4, 0x0F, 0x00, 4, 0x13, 0x00}, {{BT_EVT_TO_BTU_HCI_EVT, {0x0F, 0x00}}, {BT_EVT_TO_BTU_HCI_EVT, {0x13, 0x00}}}},
      {"ACL", {2, 0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC}, {{BT_EVT_TO_BTU_HCI_ACL, {0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC}}}},
      {"ACL of length 0", {2, 0x01, 0x20, 0x00, 0x00}, {{BT_EVT_TO_BTU_HCI_ACL, {0x01, 0x20, 0x00, 0x00}}}},
      {"SCO", {3, 0x01, 0x00, 0x02, 0x11, 0x22}, {{BT_EVT_TO_BTU_HCI_SCO, {0x01, 0x00, 0x02, 0x11, 0x22}}}},
      {"diagnostic never reaches the protocol task", cat({{7}, filled(63, 0x07), {4}, cc}), {{BT_EVT_TO_BTU_HCI_EVT, cc}}},
      {"largest event fits", cat({{4, 0xFF, 0xFF}, filled(255, 0x33)}), {{BT_EVT_TO_BTU_HCI_EVT, cat({{0xFF, 0xFF}, filled(255, 0x33)})}}},
      {"largest SCO fits", cat({{3, 0x01, 0x00, 0xFF}, filled(255, 0x44)}),
       {{BT_EVT_TO_BTU_HCI_SCO, cat({{0x01, 0x00, 0xFF}, filled(255, 0x44)})}}},
      {"largest ACL that fits a pool-3 buffer", cat({{2, 0x01, 0x20, 0x04, 0x10}, filled(0x1004, 0x55)}),
       {{BT_EVT_TO_BTU_HCI_ACL, cat({{0x01, 0x20, 0x04, 0x10}, filled(0x1004, 0x55)})}}},
  };
  for (const RxCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, then one byte at a time: the state survives between reads.
    for (int bytewise = 0; bytewise < 2; ++bytewise) {
      if (bytewise) {
        for (uint8_t b : c.wire) feed({b});
      } else {
        feed(c.wire);
      }
      std::vector<Msg> got = BtuCollector::get().wait(c.want.size());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::vector<Msg> extra = BtuCollector::get().take();
      EXPECT_TRUE(extra.empty()) << "unexpected extra packets: " << extra.size();
      ASSERT_EQ(got.size(), c.want.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].event, c.want[i].first);
        EXPECT_EQ(got[i].offset, 0);
        EXPECT_EQ(got[i].layer_specific, 0);
        EXPECT_EQ(got[i].len, c.want[i].second.size());
        EXPECT_EQ(got[i].data, c.want[i].second);
      }
    }
  }
}

// An ACL length above what a receive buffer takes is a framing error: the
// bytes the port holds are dropped and the protocol task gets a Hardware
// Error event (its recovery resets the controller); the next packet after
// the flush is received intact. Skipping such a length would eat up to
// 64 KiB of answers.
TEST_F(H4Rx, AclLengthAboveTheHostsBufferIsAFramingError) {
  const Bytes cc = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  const Bytes hw_error = {0x10, 0x01, 0x00};
  struct Case {
    const char* name;
    Bytes header;
    bool pool_empty;
  };
  const std::vector<Case> cases = {
      {"one byte above", {2, 0x01, 0x20, 0x05, 0x10}, false},
      {"largest length", {2, 0x01, 0x20, 0xFF, 0xFF}, false},
      {"largest length, no buffer for the header", {2, 0x01, 0x20, 0xFF, 0xFF}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<void*> held;
    if (c.pool_empty) {
      for (void* p; (p = GKI_getpoolbuf(GKI_POOL_ID_3)) != nullptr;) held.push_back(p);
      GKI_freebuf(held.back());  // one for the port layer's queue
      held.pop_back();
    }
    // What follows the bad header in the port cannot be trusted: flushed.
    const Bytes wire = cat({c.header, filled(40, 0x04), {4}, cc});
    ASSERT_EQ(userial_rx_inject(wire.data(), static_cast<uint16_t>(wire.size())), wire.size());
    hcisu_h4_receive_msg();
    for (void* p : held) GKI_freebuf(p);
    std::vector<Msg> got = BtuCollector::get().wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].event, 0x1000);
    EXPECT_EQ(got[0].data, hw_error);
    uint8_t b;
    EXPECT_EQ(USERIAL_Read(USERIAL_PORT_0, &b, 1), 0) << "port not flushed";
    feed(cat({{4}, cc}));
    got = BtuCollector::get().wait(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, cc);
    EXPECT_TRUE(BtuCollector::get().take().empty());
  }
}

TEST_F(H4Rx, ExhaustedPoolSkipsThePacketAndStaysInStep) {
  // Every buffer an event could get: pool 2 and the larger public pools.
  std::vector<void*> held;
  for (void* p; (p = GKI_getpoolbuf(GKI_POOL_ID_2)) != nullptr;) held.push_back(p);
  std::vector<void*> acl_held;
  // Keep pool-3 room for the port layer's own queue: give back one buffer.
  GKI_freebuf(held.back());
  held.pop_back();
  // And the events' own reserve.
  for (void* p; (p = userial_rx_reserve_buf()) != nullptr;) held.push_back(p);
  const Bytes evt30 = cat({{0x0E, 30}, filled(30, 0x30)});
  const Bytes cc = {0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  // The port layer takes the one free buffer for the bytes; the receiver
  // then finds none for the event.
  ASSERT_EQ(userial_rx_inject(cat({{4}, evt30}).data(), 33), 33);
  hcisu_h4_receive_msg();  // frees the port buffer once read
  for (void* p : held) GKI_freebuf(p);
  feed(cat({{4}, cc}));
  std::vector<Msg> got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, cc);
  EXPECT_TRUE(BtuCollector::get().take().empty());
}

// One link whose packets the protocol task has not taken yet (a flood, a
// task stopped by load) holds at most its bound of receive buffers: beyond
// it that link's packets are dropped and counted, another link's packet
// still finds a buffer, and once the task has taken them, the flooding
// link's next packet is delivered again.
TEST_F(H4Rx, OneLinkHoldsAtMostItsBoundOfReceiveBuffers) {
  const Bytes a = {2, 0x01, 0x20, 0x03, 0x00, 0xAA, 0xBB, 0xCC};  // handle 1
  const Bytes b = {2, 0x02, 0x20, 0x03, 0x00, 0x11, 0x22, 0x33};  // handle 2
  const int flood = GKI_BUF3_MAX + 20;
  const uint32_t drops = hcisu_acl_link_drops();
  Bytes wire;
  for (int i = 0; i < flood; ++i) wire.insert(wire.end(), a.begin(), a.end());
  BtuCollector::get().hold();
  feed(wire);
  feed(b);
  BtuCollector::get().release();
  wait_for([&] { return BtuCollector::get().count() >= static_cast<size_t>(HCISU_ACL_LINK_BOUND + 1); }, 20000);
  std::vector<Msg> got = BtuCollector::get().take();
  int from_a = 0, from_b = 0;
  for (const Msg& m : got) {
    from_a += m.data.at(0) == 0x01;
    from_b += m.data.at(0) == 0x02;
  }
  EXPECT_EQ(from_a, HCISU_ACL_LINK_BOUND);
  EXPECT_EQ(from_b, 1) << "the other link found no buffer";
  EXPECT_EQ(hcisu_acl_link_drops() - drops, static_cast<uint32_t>(flood - HCISU_ACL_LINK_BOUND));
  feed(a);
  got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, Bytes(a.begin() + 1, a.end()));
}

TEST_F(H4Rx, LineClosedMidPacketDropsThePartAndReopensInStep) {
  const uint16_t free_before = GKI_poolfreecount(GKI_POOL_ID_2);
  feed({4, 0x0E, 0x04, 0x01, 0x03});  // the line ends here
  EXPECT_LT(GKI_poolfreecount(GKI_POOL_ID_2), free_before) << "part-received event held";
  USERIAL_Close(USERIAL_PORT_0);
  hcisu_h4_open(&ksn_hcisu_h4_cfg);
  EXPECT_EQ(GKI_poolfreecount(GKI_POOL_ID_2), free_before) << "dropped on reopen";
  feed({4, 0x0F, 0x04, 0x00, 0x01, 0x05, 0x04});
  std::vector<Msg> got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0x0F, 0x04, 0x00, 0x01, 0x05, 0x04}));
}

TEST_F(H4Rx, ReassemblyHooksJoinContinuationFragments) {
  g_held = nullptr;
  hcisu_register_acl_hooks(&kReasm);
  // L2CAP length 6 on CID 0x40: 1 byte in the first fragment, 5 in the next.
  feed({2, 0x01, 0x20, 0x05, 0x00, 0x06, 0x00, 0x40, 0x00, 0xA1});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(BtuCollector::get().take().empty()) << "held until complete";
  feed({2, 0x01, 0x10, 0x05, 0x00, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6});
  std::vector<Msg> got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, BT_EVT_TO_BTU_HCI_ACL);
  EXPECT_EQ(got[0].data, (Bytes{0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x40, 0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}));
  // A continuation with nothing held is discarded by length; the stream stays in step.
  feed({2, 0x01, 0x10, 0x03, 0x00, 0x04, 0x0E, 0x00, 4, 0x0F, 0x00});
  got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, (Bytes{0x0F, 0x00}));
}

// Buffers L2CAP keeps (its held first fragment) are never freed by the
// receiver: when the frame cannot be completed the hook is told to drop it.
TEST_F(H4Rx, ReassemblyNeverFreesWhatL2capHolds) {
  struct Case {
    const char* name;
    Bytes before;  // then the line is reopened when `reopen`
    bool reopen;
    Bytes after;
    std::vector<Bytes> want;
    int drops;  // frames the hook is told to drop
  };
  const Bytes start = {2, 0x01, 0x20, 0x05, 0x00, 0x06, 0x00, 0x40, 0x00, 0xA1};  // 1 of 6 L2CAP bytes
  const Bytes rest = {2, 0x01, 0x10, 0x05, 0x00, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  const Bytes whole = {0x01, 0x20, 0x0A, 0x00, 0x06, 0x00, 0x40, 0x00, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  const std::vector<Case> cases = {
      // The 4100 bytes fit a fresh buffer but not the held frame after its first byte.
      {"continuation too long for the held frame", cat({start, {2, 0x01, 0x10, 0x04, 0x10}, filled(0x1004, 0x42)}),
       false, cat({start, rest}), {whole}, 1},
      {"reopen in the middle of a continuation's payload", cat({start, {2, 0x01, 0x10, 0x05, 0x00, 0xA2, 0xA3}}), true,
       cat({start, rest}), {whole}, 1},
      {"empty continuation, then a reopen", cat({start, {2, 0x01, 0x10, 0x00, 0x00}}), true, rest, {whole}, 0},
  };
  hcisu_register_acl_hooks(&kReasm);
  const uint16_t pool3 = GKI_poolfreecount(GKI_POOL_ID_3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_held = nullptr;
    hci_test::g_pending = false;
    hci_test::g_drops = 0;
    const uint32_t exceptions = gki_diag.exception_count.load();
    feed(c.before);
    if (c.reopen) hcisu_h4_open(&ksn_hcisu_h4_cfg);
    EXPECT_EQ(hci_test::g_drops, c.drops);
    feed(c.after);
    std::vector<Msg> got = BtuCollector::get().wait(c.want.size());
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].data, c.want[i]);
    // L2CAP drops whatever it still holds.
    if (g_held != nullptr) GKI_freebuf(g_held);
    g_held = nullptr;
    EXPECT_EQ(gki_diag.exception_count.load(), exceptions) << "a buffer was freed twice";
    EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3; }));
  }
}

// --- the writer, over a pty -------------------------------------------------

class H4Tx : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pty_.ok());
    BtuCollector::get().start();
    BtuCollector::get().take();
    std::snprintf(userial_dev, sizeof userial_dev, "/dev/ttyHS0");
    USERIAL_Init(USERIAL_PORT_0);
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
    hcisu_h4_open(&ksn_hcisu_h4_cfg);
    ASSERT_TRUE(USERIAL_IsOpen());
    hcisu_set_acl_data_size(8);  // packet size 12
  }
  void TearDown() override {
    USERIAL_Close(USERIAL_PORT_0);
    hcisu_set_acl_data_size(672);
  }
  PtyRoot pty_;
};

TEST_F(H4Tx, TypeByteGoesInFrontOfThePacket) {
  hcisu_h4_send(make_buf(0x2000, {0x03, 0x0C, 0x00}));
  EXPECT_EQ(pty_.read_master(4), (Bytes{1, 0x03, 0x0C, 0x00}));
  // A vendor command keeps a callback word in front: offset 4.
  hcisu_h4_send(make_buf(0x2000, {0x18, 0xFC, 0x02, 0xAB, 0xCD}, 4));
  EXPECT_EQ(pty_.read_master(6), (Bytes{1, 0x18, 0xFC, 0x02, 0xAB, 0xCD}));
  hcisu_h4_send(make_buf(0x2200, {0x01, 0x00, 0x01, 0x77}));
  EXPECT_EQ(pty_.read_master(5), (Bytes{3, 0x01, 0x00, 0x01, 0x77}));
  // No wire type for this class: nothing goes out.
  hcisu_h4_send(make_buf(0x2400, {0x01, 0x02}));
  EXPECT_TRUE(pty_.drain_master(50).empty());
}

TEST_F(H4Tx, AclFragmentsAtThePacketSize) {
  struct Case {
    const char* name;
    size_t data_len;
    Bytes wire;
  };
  auto payload = [](size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(0xB0 + i));
    return b;
  };
  const Bytes p20 = payload(20);
  const std::vector<Case> cases = {
      {"exactly the packet size", 8, cat({{2, 0x05, 0x20, 0x08, 0x00}, payload(8)})},
      {"one byte more", 9,
       {2, 0x05, 0x20, 0x08, 0x00, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 2, 0x05, 0x10, 0x01, 0x00, 0xB8}},
      {"three fragments", 20,
       cat({{2, 0x05, 0x20, 0x08, 0x00}, Bytes(p20.begin(), p20.begin() + 8), {2, 0x05, 0x10, 0x08, 0x00},
            Bytes(p20.begin() + 8, p20.begin() + 16), {2, 0x05, 0x10, 0x04, 0x00}, Bytes(p20.begin() + 16, p20.end())})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // L2CAP writes the first fragment's own length in the header.
    const uint16_t first = static_cast<uint16_t>(std::min<size_t>(c.data_len, 8));
    Bytes pkt = cat({{0x05, 0x20, static_cast<uint8_t>(first), 0x00}, payload(c.data_len)});
    hcisu_h4_send(make_buf(0x2100, pkt));
    EXPECT_EQ(pty_.read_master(c.wire.size()), c.wire);
    EXPECT_TRUE(pty_.drain_master(20).empty());
  }
  EXPECT_TRUE(BtuCollector::get().take().empty());
}

TEST_F(H4Tx, HugeControllerAclSizesNeverFragment) {
  // The device manager passes the controller's buffer-size reply on as it is.
  const Bytes pkt = cat({{0x05, 0x20, 0x10, 0x00}, filled(16, 0x5C)});
  for (uint16_t data_size : {0xFFFF, 0xFFFC, 0xFFFB}) {
    SCOPED_TRACE(data_size);
    hcisu_set_acl_data_size(data_size);
    EXPECT_GT(hcisu_acl_pkt_size(), hcisu_acl_data_size());
    hcisu_h4_send(make_buf(0x2100, pkt));
    EXPECT_EQ(pty_.read_master(pkt.size() + 1), cat({{2}, pkt}));
    EXPECT_TRUE(pty_.drain_master(20).empty());
  }
}

TEST_F(H4Tx, SegmentBudgetHandsThePartSentPacketBack) {
  Bytes pkt = {0x05, 0x20, 0x08, 0x00};
  for (int i = 0; i < 20; ++i) pkt.push_back(static_cast<uint8_t>(i));
  hcisu_h4_send(make_buf(0x2100, pkt, 0, /*budget*/ 1));
  EXPECT_EQ(pty_.read_master(13), cat({{2, 0x05, 0x20, 0x08, 0x00}, {0, 1, 2, 3, 4, 5, 6, 7}}));
  EXPECT_TRUE(pty_.drain_master(20).empty()) << "only one fragment";
  std::vector<Msg> got = BtuCollector::get().wait(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].event, BT_EVT_TO_BTU_L2C_SEG_XMIT);
  // Offset and length point at the second fragment's header, in place.
  EXPECT_EQ(got[0].offset, 8);
  EXPECT_EQ(got[0].len, 16);
  EXPECT_EQ(got[0].data, cat({{0x05, 0x10, 0x08, 0x00}, {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}}));
  EXPECT_EQ(got[0].layer_specific, 0);
  // A budget of 3 sends all three.
  hcisu_h4_send(make_buf(0x2100, pkt, 0, 3));
  EXPECT_EQ(pty_.read_master(13 + 13 + 9).size(), 35u);
  EXPECT_TRUE(BtuCollector::get().wait(1, 100).empty());
}

// The protocol task spins for the answer to a command: writing a command
// sets the expectation, the command's Complete or Status withdraws it
// before it is posted; other packets change nothing.
bool answer_expected() { return gki_cb.task[BTU_TASK].spin_until.load() != 0; }

TEST_F(H4Tx, CommandIsExpectedToBeAnsweredUntilItsCompleteOrStatus) {
  const Bytes reset = {1, 0x03, 0x0C, 0x00};
  struct Case {
    const char* name;
    Bytes answer;
    bool withdraws;
  };
  const std::vector<Case> cases = {
      {"command complete", {4, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}, true},
      {"command status", {4, 0x0F, 0x04, 0x00, 0x01, 0x03, 0x0C}, true},
      {"another event", {4, 0x13, 0x05, 0x01, 0x01, 0x00, 0x01, 0x00}, false},
      {"ACL data", {2, 0x01, 0x20, 0x02, 0x00, 0xAA, 0xBB}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller each row: this test's answers come from a thread a
    // loaded machine may slow past the spin cap, and a controller measured
    // that slow is rightly no longer spun for.
    hcisu_h4_init(BTU_TASK, HCI_TASK, HCISU_RX_EVT);
    hcisu_h4_open(&ksn_hcisu_h4_cfg);  // the port is open already: framing only
    GKI_expect_event(BTU_TASK, 0);
    hcisu_h4_send(make_buf(0x2000, {0x03, 0x0C, 0x00}));
    EXPECT_EQ(pty_.read_master(4), reset);
    EXPECT_TRUE(answer_expected());
    pty_.write_master(c.answer);
    ASSERT_EQ(BtuCollector::get().wait(1).size(), 1u);
    EXPECT_EQ(answer_expected(), !c.withdraws);
  }
  // Data written expects nothing.
  for (uint16_t cls : {uint16_t{0x2100}, uint16_t{0x2200}}) {
    GKI_expect_event(BTU_TASK, 0);
    hcisu_h4_send(make_buf(cls, {0x01, 0x00, 0x01, 0x77}));
    EXPECT_EQ(pty_.read_master(5).size(), 5u);
    EXPECT_FALSE(answer_expected()) << std::hex << cls;
  }
}

// A controller whose answers take longer than the kernel's spin cap is not
// spun for: the task would sleep after the spin anyway.
TEST_F(H4Tx, ControllerSlowerThanTheSpinCapIsNotSpunFor) {
  const Bytes cc = {4, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};
  hcisu_h4_send(make_buf(0x2000, {0x03, 0x0C, 0x00}));
  EXPECT_EQ(pty_.read_master(4).size(), 4u);
  EXPECT_TRUE(answer_expected()) << "a new controller's round trip is not known yet";
  // Slow enough to count even smoothed from nothing.
  std::this_thread::sleep_for(std::chrono::microseconds(GKI_EXPECT_MAX_US * 20));
  pty_.write_master(cc);
  ASSERT_EQ(BtuCollector::get().wait(1).size(), 1u);
  hcisu_h4_send(make_buf(0x2000, {0x03, 0x0C, 0x00}));
  EXPECT_EQ(pty_.read_master(4).size(), 4u);
  EXPECT_FALSE(answer_expected());
  pty_.write_master(cc);
  ASSERT_EQ(BtuCollector::get().wait(1).size(), 1u);
}

}  // namespace
