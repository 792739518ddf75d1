// MTU selection, credit-based flow in both directions, MSC-based flow toward
// the peer, flow toward the user and the receive queue's limits.
#include <vector>

#include "tests/rfcomm/port_fake_rfc.h"
#include "tests/rfcomm/port_test_env.h"

namespace porttest {
namespace {

using PortFlowTest = PortTest;

struct MtuCase {
  uint16_t packet_size;  // btm_get_max_packet_size
  uint16_t mtu, rx_max, rx_low, critical;
};

class SelectMtuTest : public PortTest, public ::testing::WithParamInterface<MtuCase> {};

TEST_P(SelectMtuTest, MtuAndCreditLimitsFollowTheLink) {
  const MtuCase& c = GetParam();
  g_rfc.max_packet_size = c.packet_size;
  tPORT* p = port_allocate_port(4, kPeer);
  ASSERT_NE(p, nullptr);
  p->mtu = 0;
  port_select_mtu(p);
  EXPECT_EQ(p->mtu, c.mtu);
  EXPECT_EQ(p->credit_rx_max, c.rx_max);
  EXPECT_EQ(p->credit_rx_low, c.rx_low);
  EXPECT_EQ(p->rx_buf_critical, c.critical);
}
INSTANTIATE_TEST_SUITE_P(Links, SelectMtuTest,
                         ::testing::Values(MtuCase{0, 127, 10, 4, 15},      // no link known
                                           MtuCase{1021, 1011, 10, 4, 15},  // 3-DH5
                                           MtuCase{679, 1348, 10, 4, 15},   // 2-DH5: two packets
                                           MtuCase{339, 1685, 9, 3, 14},    // DH5: five fill 1695
                                           MtuCase{121, 1684, 9, 3, 14},    // DH3
                                           MtuCase{17, 1673, 9, 3, 14},     // DM1
                                           MtuCase{2000, 1685, 9, 3, 14}));

TEST_F(PortFlowTest, ApplicationMtuIsKept) {
  g_rfc.max_packet_size = 17;
  tPORT* p = port_allocate_port(4, kPeer);
  p->mtu = 300;
  port_select_mtu(p);
  EXPECT_EQ(p->mtu, 300);
  EXPECT_EQ(p->credit_rx_max, 10);
  EXPECT_EQ(p->credit_rx_low, 4);
  EXPECT_EQ(p->rx_buf_critical, 15);
}

TEST_F(PortFlowTest, CreditsOfferedInPnAreToppedUpAsTheUserReads) {
  const uint16_t s = Server(2);  // MTU 1685: at most 9 credits, low mark 3
  tRFC_MCB* m = PeerMux();
  Accept(m, 5, RFCOMM_PN_CONV_LAYER_CBFC_I, 4, RFCOMM_DEFAULT_MTU);
  const auto calls = g_rfc.Take();
  EXPECT_TRUE(Has(calls, "ParNegRsp 5 mtu:1685 cl:0xe0 k:7"));
  EXPECT_EQ(m->flow, PORT_FC_CREDIT);
  EXPECT_EQ(PortOf(s)->credit_tx, 4);
  EXPECT_EQ(PortOf(s)->dlci, 5);

  for (int i = 0; i < 7; i++) PORT_DataInd(m, 5, RxBuf(Pattern(100, static_cast<uint8_t>(i))));
  EXPECT_EQ(Count(g_rfc.Take(), "credit"), 0);  // credits return on reading, not on arrival
  BT_HDR* p = nullptr;
  for (int i = 0; i < 3; i++) {
    PORT_Read(s, &p);
    GKI_freebuf(p);
  }
  EXPECT_EQ(Count(g_rfc.Take(), "credit"), 0);  // 4 left, above the low mark
  PORT_Read(s, &p);
  GKI_freebuf(p);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"credit 5 6"}));
  EXPECT_EQ(PortOf(s)->credit_rx, 9);
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, NoCreditsWhileTheUserStoppedReceiveFlow) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, RFCOMM_DEFAULT_MTU);
  for (int i = 0; i < 5; i++) PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(10)));
  EXPECT_EQ(PORT_FlowControl(h, FALSE), PORT_SUCCESS);
  uint8_t buf[100];
  uint16_t n = 0;
  PORT_ReadData(h, buf, sizeof(buf), &n);  // 7 - 5 = 2: below the mark, but stopped
  EXPECT_EQ(n, 50);
  EXPECT_EQ(Count(g_rfc.Take(), "credit"), 0);
  EXPECT_EQ(PORT_FlowControl(h, TRUE), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("credit %d 7", Dlci(h))}));
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, TransmitCreditsBlockAtZeroAndAnyCreditByteResumes) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 2, 500);
  tPORT* p = PortOf(h);
  for (int i = 0; i < 4; i++) PORT_Write(h, TxBuf(50, static_cast<uint8_t>(i)));
  EXPECT_EQ(g_rfc.TakeFrames().size(), 2u);
  EXPECT_EQ(p->credit_tx, 0);
  EXPECT_TRUE(p->tx.peer_fc);
  EXPECT_EQ(p->tx.queue.count, 2);
  EXPECT_EQ(AllEventsOf(h) & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON), PORT_EVT_FLOW_CHANGE);

  g_events.clear();
  rfc_inc_credit(p, 1);
  auto frames = g_rfc.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Bytes(50, 2));
  EXPECT_TRUE(p->tx.peer_fc);  // that credit is spent again
  EXPECT_FALSE(AllEventsOf(h) & PORT_EVT_FLOW_ON);  // the user is not told to write into a blocked port
  rfc_inc_credit(p, 200);
  frames = g_rfc.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Bytes(50, 3));
  EXPECT_EQ(p->credit_tx, 199);
  EXPECT_FALSE(p->tx.peer_fc);
  EXPECT_TRUE(AllEventsOf(h) & PORT_EVT_TX_EMPTY);
  EXPECT_EQ(EventsOf(h).back() & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON), PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON);
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, PeerCreditsSaturateInsteadOfWrapping) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, 500);
  tPORT* p = PortOf(h);
  for (int i = 0; i < 300; i++) rfc_inc_credit(p, 255);
  EXPECT_EQ(p->credit_tx, 0xFFFF);
  EXPECT_FALSE(p->tx.peer_fc);
  PORT_Write(h, TxBuf(10));
  EXPECT_EQ(g_rfc.TakeFrames().size(), 1u);
  EXPECT_EQ(p->credit_tx, 0xFFFE);
}

TEST_F(PortFlowTest, CreditsRideOnDataUnlessTheFrameIsFull) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, 500);
  tPORT* p = PortOf(h);
  p->credit_rx = 5;
  PORT_Write(h, TxBuf(500));  // as long as the peer MTU: no room for credits
  PORT_Write(h, TxBuf(499));
  const auto frames = g_rfc.TakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].credits, 0);
  EXPECT_EQ(frames[1].credits, p->credit_rx_max - 5);
}

int FlowOffs(const std::vector<uint32_t>& evs) {
  int n = 0;
  for (uint32_t e : evs) n += (e & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON)) == PORT_EVT_FLOW_CHANGE;
  return n;
}
int FlowOns(const std::vector<uint32_t>& evs) {
  int n = 0;
  for (uint32_t e : evs) n += (e & PORT_EVT_FLOW_ON) != 0;
  return n;
}

TEST_F(PortFlowTest, UserSeesFlowOffOnceAbove16700BytesAndOnOnceDrained) {
  // Before the MSC exchange writes queue, and only the queue's size stops the user.
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, RFCOMM_DEFAULT_MTU, /*msc=*/false);
  for (int i = 0; i < 9; i++) PORT_Write(h, TxBuf(1685));  // 15165 bytes
  EXPECT_EQ(FlowOffs(EventsOf(h)), 0);
  PORT_Write(h, TxBuf(1685));  // 16850 in 10 buffers
  PORT_Write(h, TxBuf(10));
  EXPECT_EQ(FlowOffs(EventsOf(h)), 1);
  EXPECT_EQ(FlowOns(EventsOf(h)), 0);
  g_events.clear();
  ExchangeMsc(h);
  EXPECT_EQ(g_rfc.TakeFrames().size(), 11u);
  EXPECT_EQ(FlowOns(EventsOf(h)), 1);
  EXPECT_EQ(FlowOffs(EventsOf(h)), 0);
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, UserSeesFlowOffAboveTenBuffers) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, RFCOMM_DEFAULT_MTU, /*msc=*/false);
  for (int i = 0; i < 10; i++) PORT_Write(h, TxBuf(10));
  EXPECT_EQ(FlowOffs(EventsOf(h)), 0);
  PORT_Write(h, TxBuf(10));
  EXPECT_EQ(FlowOffs(EventsOf(h)), 1);
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, AggregateFlowStopsAndRestartsEveryOpenPort) {
  const uint16_t a = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 500);
  const uint16_t b = Client(4, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 500);
  ASSERT_EQ(McbOf(a), McbOf(b));
  tRFC_MCB* m = McbOf(a);
  PORT_FlowInd(m, 0, FALSE);
  EXPECT_FALSE(m->peer_ready);
  EXPECT_EQ(EventsOf(a), (std::vector<uint32_t>{PORT_EVT_FLOW_CHANGE}));
  EXPECT_EQ(EventsOf(b), (std::vector<uint32_t>{PORT_EVT_FLOW_CHANGE}));
  PORT_Write(a, TxBuf(30, 0xA));
  PORT_Write(b, TxBuf(40, 0xB));
  EXPECT_TRUE(g_rfc.TakeFrames().empty());
  g_events.clear();
  PORT_FlowInd(m, 0, TRUE);
  const auto frames = g_rfc.TakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  const uint32_t want = PORT_EVT_TX_DONE | PORT_EVT_TX_EMPTY | PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON;
  EXPECT_EQ(AllEventsOf(a), want);
  EXPECT_EQ(AllEventsOf(b), want);
}

TEST_F(PortFlowTest, MscFlowStopsThePeerAboveTenBuffersAndResumesAtThree) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000);
  ASSERT_EQ(McbOf(h)->flow, PORT_FC_TS710);
  const uint8_t dlci = Dlci(h);
  for (int i = 0; i < 10; i++) PORT_DataInd(McbOf(h), dlci, RxBuf(Pattern(100)));
  EXPECT_EQ(Count(g_rfc.Take(), "Flow"), 0);
  PORT_DataInd(McbOf(h), dlci, RxBuf(Pattern(100)));  // the 11th
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("Flow %d fc:1", dlci)}));
  PORT_DataInd(McbOf(h), dlci, RxBuf(Pattern(100)));
  EXPECT_TRUE(g_rfc.Take().empty());  // told once
  BT_HDR* p = nullptr;
  for (int i = 0; i < 8; i++) {
    PORT_Read(h, &p);
    GKI_freebuf(p);
  }
  EXPECT_TRUE(g_rfc.Take().empty());  // 4 buffers left
  PORT_Read(h, &p);
  GKI_freebuf(p);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("Flow %d fc:0", dlci)}));
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, MscFlowStopsThePeerAbove16700Bytes) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1685);
  for (int i = 0; i < 10; i++) PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(1670)));  // 16700: not above
  EXPECT_EQ(Count(g_rfc.Take(), "Flow"), 0);
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(1)));
  EXPECT_EQ(Count(g_rfc.Take(), "Flow"), 1);
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, UserFlowOffOnMscMuxSendsFcAndKeepsItWhileTheQueueIsFull) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000);
  EXPECT_EQ(PORT_FlowControl(h, FALSE), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("MSC %d sig:0x0b brk:0 fc:1", Dlci(h))}));
  EXPECT_EQ(PORT_FlowControl(h, FALSE), PORT_SUCCESS);
  EXPECT_TRUE(g_rfc.Take().empty());
  EXPECT_EQ(PORT_FlowControl(h, TRUE), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("MSC %d sig:0x0b brk:0 fc:0", Dlci(h))}));
}

TEST_F(PortFlowTest, ReceiveQueueDropsAtTheCriticalCountAndTellsThePeer) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000);
  const uint8_t dlci = Dlci(h);
  const int critical = PortOf(h)->rx_buf_critical;  // 14 for the MTU of 1685 chosen at binding
  ASSERT_EQ(critical, 14);
  for (int i = 0; i < critical; i++) PORT_DataInd(McbOf(h), dlci, RxBuf(Pattern(10)));
  g_events.clear();
  g_rfc.Take();
  PORT_DataInd(McbOf(h), dlci, RxBuf(Pattern(10)));
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("RLS %d 0x02", dlci)}));
  EXPECT_EQ(PortOf(h)->rx.queue.count, critical);
  EXPECT_TRUE(g_events.empty());  // the user hears nothing of it
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, ReceiveQueueDropsAbove25050Bytes) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1685);
  tPORT* p = PortOf(h);
  p->rx_buf_critical = 100;  // only the byte limit counts here
  for (int i = 0; i < 15; i++) PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(1670)));  // 25050
  EXPECT_EQ(p->rx.queue_size, 25050u);
  g_rfc.Take();
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(1)));
  EXPECT_EQ(p->rx.queue_size, 25050u);
  EXPECT_TRUE(Has(g_rfc.Take(), Fmt("RLS %d 0x02", Dlci(h))));
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, FrameAboveTheNegotiatedMtuIsDropped) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 100);
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(101)));
  EXPECT_EQ(PortOf(h)->rx.queue.count, 0);
  EXPECT_TRUE(g_events.empty());
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(100)));
  EXPECT_EQ(PortOf(h)->rx.queue.count, 1);
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_RX_DATA}));
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, EventCharWhileStoppedIsReportedOnReEnable) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000);
  tPORT_STATE s = default_port_pars;
  s.rx_char1 = '\n';
  PORT_SetState(h, &s);
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf({'a', '\n'}));
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_RX_DATA | PORT_EVT_RX_EVENT_CHAR}));
  g_events.clear();
  PORT_FlowControl(h, FALSE);
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf({'b', '\n'}));
  EXPECT_TRUE(g_events.empty());
  PORT_FlowControl(h, TRUE);
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_RX_DATA | PORT_EVT_RX_EVENT_CHAR}));
  g_events.clear();
  PORT_FlowControl(h, FALSE);
  PORT_FlowControl(h, TRUE);  // data still queued, the character was reported already
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_RX_DATA}));
  ExpectNoBufferHeld();
}

TEST_F(PortFlowTest, DataCallbackTakesDataAtOnceAndReturnsCredits) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, RFCOMM_DEFAULT_MTU);
  PORT_SetDataCallback(h, DataCb);
  for (int i = 0; i < 4; i++) PORT_DataInd(McbOf(h), Dlci(h), RxBuf({static_cast<uint8_t>(i)}));
  EXPECT_EQ(g_data_cb.size(), 4u);
  EXPECT_EQ(PortOf(h)->rx.queue.count, 0);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("credit %d 6", Dlci(h))}));
  ExpectNoBufferHeld();
}

}  // namespace
// Many busy credit-based ports share one bound of received frames: each
// tops its peer up to its share only (never below two credits), so that
// together they hold no more kernel buffers than the bound, whatever each
// port's own maximum.
TEST_F(PortFlowTest, ManyBusyPortsShareTheReceiveBound) {
  constexpr int kPorts = 10;
  std::vector<uint16_t> hs;
  for (int i = 0; i < kPorts; ++i) hs.push_back(Client(static_cast<uint8_t>(2 + i), RFCOMM_PN_CONV_LAYER_CBFC_R, 7, 1000));
  // Every peer spends its credits but one; each user reads all.
  for (uint16_t h : hs) {
    tPORT* p = PortOf(h);
    const uint16_t spend = p->credit_rx - 1;
    for (uint16_t k = 0; k < spend; ++k) {
      p->credit_rx--;  // as the DLC machine counts a received frame
      PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Bytes(100, 1)));
    }
    uint8_t buf[4096];
    uint16_t n = 0;
    while (PORT_ReadData(h, buf, sizeof buf, &n) == PORT_SUCCESS && n != 0) {
    }
  }
  uint32_t outstanding = 0;
  for (uint16_t h : hs) {
    EXPECT_GE(PortOf(h)->credit_rx, PORT_CREDIT_RX_MIN) << "every peer may still send";
    outstanding += PortOf(h)->credit_rx;
  }
  EXPECT_LE(outstanding, GKI_BUF3_MAX / 4u) << "a bounded part of the pool";
  ExpectNoBufferHeld();
}

// Many open ports share one bound of queued transmit buffers: a user whose
// peer holds its data back gets its part taken, is told to stop, and is
// told to go on once its queue went out, so that busy ports together never
// hold the buffers the HCI receiver needs.
TEST_F(PortFlowTest, ManyBusyPortsShareTheTransmitBound) {
  constexpr int kPorts = 10;
  std::vector<uint16_t> hs;
  for (int i = 0; i < kPorts; ++i) hs.push_back(Client(static_cast<uint8_t>(2 + i), RFCOMM_PN_CONV_LAYER_CBFC_R, 0, 500));
  const Bytes data = Pattern(6000, 4);
  uint32_t queued = 0;
  for (uint16_t h : hs) {
    uint16_t n = 0;
    ASSERT_EQ(PORT_WriteData(h, data.data(), static_cast<uint16_t>(data.size()), &n), PORT_SUCCESS);
    EXPECT_LT(n, data.size()) << "the rest waits with the user";
    queued += PortOf(h)->tx.queue.count;
  }
  EXPECT_LE(queued, GKI_BUF3_MAX / 3u) << "a bounded part of the pool";
  const uint16_t h = hs.front();
  EXPECT_EQ(AllEventsOf(h) & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON), PORT_EVT_FLOW_CHANGE) << "told to stop";
  g_events.clear();
  rfc_inc_credit(PortOf(h), 50);
  EXPECT_EQ(PortOf(h)->tx.queue.count, 0);
  EXPECT_EQ(EventsOf(h).back() & (PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON), PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON);
  g_rfc.TakeFrames();
  ExpectNoBufferHeld();
}


// The transmit bound shrinks as further ports open: a port whose queue was
// within its part before is over it now. A write it then refuses turns its
// user's flow off, so that the user waits for the flow to come back on
// once the queue went out, instead of holding the rest of its data forever.
TEST_F(PortFlowTest, AWriteRefusedUnderAShrunkenShareStopsTheUserUntilTheQueueWent) {
  const uint16_t h = Client(2, RFCOMM_PN_CONV_LAYER_CBFC_R, 20, 500, /*msc=*/false);
  const Bytes data = Pattern(1500, 9);
  uint16_t n = 0;
  ASSERT_EQ(PORT_WriteData(h, data.data(), 1500, &n), PORT_SUCCESS);
  ASSERT_EQ(n, 1500u) << "within its share while it is the only port";
  ASSERT_EQ(PortOf(h)->tx.queue.count, 3);
  EXPECT_EQ(FlowOffs(EventsOf(h)), 0);
  for (int i = 0; i < 9; ++i) Client(static_cast<uint8_t>(3 + i), RFCOMM_PN_CONV_LAYER_CBFC_R, 7, 500);
  ASSERT_LT(port_tx_buf_limit(), PortOf(h)->tx.queue.count);
  g_events.clear();
  ASSERT_EQ(PORT_WriteData(h, data.data(), 1500, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(FlowOffs(EventsOf(h)), 1) << "refused: the user is told to stop";
  g_events.clear();
  ExchangeMsc(h);  // the queue goes out
  EXPECT_EQ(PortOf(h)->tx.queue.count, 0);
  EXPECT_EQ(FlowOns(EventsOf(h)), 1) << "and to go on";
  ASSERT_EQ(PORT_WriteData(h, data.data(), 1500, &n), PORT_SUCCESS);
  EXPECT_GT(n, 0u);
  g_rfc.TakeFrames();
  ExpectNoBufferHeld();
}

}  // namespace porttest
