// The port API against a fake RFCOMM side: results for bad handles and
// states, creation rules, writing and its segmentation, reading, purging,
// control signals and line status.
#include "tests/rfcomm/port_fake_rfc.h"
#include "tests/rfcomm/port_test_env.h"

namespace porttest {
namespace {

using PortApiTest = PortTest;

// Every call that takes a handle, with the result it gives for it.
struct HandleCall {
  const char* name;
  // True for calls that must answer PORT_RES_LINE_ERROR as long as a line error is pending on the
  // port.
  bool needs_clean_line;
  // Each wrapper fills in valid arguments for everything but the handle, so the result depends on
  // the handle and the state of its port.
  int (*call)(uint16_t h);
};

int CallGetState(uint16_t h) {
  tPORT_STATE s;
  return PORT_GetState(h, &s);
}
int CallSetState(uint16_t h) { return PORT_SetState(h, &default_port_pars); }
int CallQueueStatus(uint16_t h) {
  tPORT_QUEUE_STATUS s;
  return PORT_GetQueueStatus(h, &s);
}
int CallClearError(uint16_t h) {
  uint16_t e;
  tPORT_QUEUE_STATUS s;
  return PORT_ClearError(h, &e, &s);
}
int CallModem(uint16_t h) {
  uint8_t s;
  return PORT_GetModemStatus(h, &s);
}
int CallRxCnt(uint16_t h) {
  uint16_t n;
  return PORT_GetRxQueueCnt(h, &n);
}
int CallCheck(uint16_t h) {
  BD_ADDR a;
  return PORT_CheckConnection(h, a, nullptr);
}
// n starts at 99 to show whether a refused call really sets it to 0. If it does not, the wrapper
// returns -1 in place of the result and the comparison in the test fails.
int CallWriteData(uint16_t h) {
  uint16_t n = 99;
  const uint8_t d[4] = {1, 2, 3, 4};
  const int rc = PORT_WriteData(h, d, sizeof(d), &n);
  return rc == PORT_SUCCESS || n == 0 ? rc : -1;  // a refused write takes nothing
}
// Starts from a non-null dummy pointer, which is never dereferenced, to check that a refused read
// sets the caller's pointer to null.
int CallRead(uint16_t h) {
  BT_HDR* p = reinterpret_cast<BT_HDR*>(1);
  const int rc = PORT_Read(h, &p);
  return p == nullptr ? rc : -1;
}
// Like the write wrapper, but n must be 0 whatever the result, since the table is run just in
// situations where nothing may be read.
int CallReadData(uint16_t h) {
  uint8_t b[8];
  uint16_t n = 99;
  const int rc = PORT_ReadData(h, b, sizeof(b), &n);
  return n == 0 ? rc : -1;
}
int CallPurge(uint16_t h) { return PORT_Purge(h, PORT_PURGE_RXCLEAR | PORT_PURGE_TXCLEAR); }
int CallFlow(uint16_t h) { return PORT_FlowControl(h, TRUE); }
int CallControl(uint16_t h) { return PORT_Control(h, PORT_SET_RI); }
int CallSendError(uint16_t h) { return PORT_SendError(h, PORT_ERR_FRAME); }
int CallTest(uint16_t h) {
  const uint8_t d[3] = {1, 2, 3};
  return PORT_Test(h, d, sizeof(d));
}
int CallSetEvCb(uint16_t h) { return PORT_SetEventCallback(h, EvCb); }
int CallSetMask(uint16_t h) { return PORT_SetEventMask(h, 0); }
int CallSetDataCb(uint16_t h) { return PORT_SetDataCallback(h, nullptr); }

const HandleCall kHandleCalls[] = {
    {"GetState", true, CallGetState},       {"SetState", true, CallSetState},
    {"GetQueueStatus", false, CallQueueStatus}, {"ClearError", false, CallClearError},
    {"GetModemStatus", false, CallModem},   {"GetRxQueueCnt", true, CallRxCnt},
    {"CheckConnection", false, CallCheck},  {"WriteData", false, CallWriteData},
    {"Read", true, CallRead},               {"ReadData", true, CallReadData},
    {"Purge", false, CallPurge},            {"FlowControl", false, CallFlow},
    {"Control", false, CallControl},        {"SendError", false, CallSendError},
    {"Test", false, CallTest},              {"SetEventCallback", false, CallSetEvCb},
    {"SetEventMask", false, CallSetMask},   {"SetDataCallback", false, CallSetDataCb},
};

// Handles run from 1 to MAX_RFC_PORTS, so 0 and MAX_RFC_PORTS + 1 are bad in themselves, while 5
// is in range but has no open port. The two errors must stay distinct.
TEST_F(PortApiTest, EveryCallRefusesBadHandlesAndPortsNotOpen) {
  for (const HandleCall& c : kHandleCalls) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(0), PORT_RES_BAD_HANDLE);
    EXPECT_EQ(c.call(MAX_RFC_PORTS + 1), PORT_RES_BAD_HANDLE);
    EXPECT_EQ(c.call(5), PORT_RES_NOT_OPEN);  // never created
  }
  EXPECT_EQ(RFCOMM_RemoveConnection(0), PORT_RES_BAD_HANDLE);
  EXPECT_EQ(RFCOMM_RemoveServer(31), PORT_RES_BAD_HANDLE);
  EXPECT_EQ(RFCOMM_RemoveConnection(7), PORT_SUCCESS);  // not open: logged only
  // None of the refused calls may have reached the multiplexer side.
  EXPECT_TRUE(g_rfc.Take().empty());
}

TEST_F(PortApiTest, PendingLineErrorRefusesReadsUntilCleared) {
  const uint16_t h = Client(3);
  // The data arrives before the error, so the reads below are refused although three bytes are
  // waiting.
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf({1, 2, 3}));
  PORT_LineStatusInd(McbOf(h), Dlci(h), PORT_ERR_FRAME);
  for (const HandleCall& c : kHandleCalls) {
    SCOPED_TRACE(c.name);
    // The other calls are skipped, not run: ClearError would end the pending error and Purge would
    // throw away the three bytes counted below.
    if (c.needs_clean_line) {
      EXPECT_EQ(c.call(h), PORT_RES_LINE_ERROR);
    }
  }
  // A write is dropped (and its buffer freed) while the error is pending.
  EXPECT_EQ(PORT_Write(h, TxBuf(10)), PORT_RES_LINE_ERROR);
  uint16_t errors = 0;
  tPORT_QUEUE_STATUS st{};
  EXPECT_EQ(PORT_ClearError(h, &errors, &st), PORT_SUCCESS);
  EXPECT_EQ(errors, PORT_ERR_FRAME);
  // Counts bytes, not buffers: one buffer of three bytes is queued. The refused reads took nothing
  // from it.
  EXPECT_EQ(st.in_queue_size, 3);
  uint16_t n = 0;
  EXPECT_EQ(PORT_GetRxQueueCnt(h, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 3);
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, CreateConnectionChecksChannelAndDuplicates) {
  // Preset so that the check below can tell a cleared handle from one that was left untouched.
  uint16_t h = 77;
  // Valid channels are 1 to 30. 0 is refused here for a client and 31 below for a server.
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 0, FALSE, 0, kPeer, &h, MgmtCb), PORT_RES_BAD_SCN);
  EXPECT_EQ(h, 0);
  h = 77;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 31, TRUE, 0, kPeer, &h, MgmtCb), PORT_RES_BAD_SCN);
  EXPECT_EQ(h, 0);

  uint16_t c1 = 0, c2 = 0, s1 = 0, s2 = 0;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 4, FALSE, 0, kPeer, &c1, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(c1, 2);  // the first port after start-up
  // The same channel to the same peer is a duplicate, and the caller's handle is cleared rather
  // than set to the existing port.
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 4, FALSE, 0, kPeer, &c2, MgmtCb), PORT_RES_IN_USE);
  EXPECT_EQ(c2, 0);
  // Another peer, or a server on the same channel, is fine.
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 4, FALSE, 0, kPeer2, &c2, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 4, TRUE, 0, bd_addr_any, &s1, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 4, TRUE, 0, bd_addr_any, &s2, MgmtCb), PORT_SUCCESS);
  // A server starts with the channel times two, here 4 * 2 = 8. It keeps its handle when a
  // connection ends and has no multiplexer until a peer arrives.
  EXPECT_EQ(PortOf(s1)->dlci, 8);
  EXPECT_TRUE(PortOf(s1)->keep_port_handle);
  EXPECT_EQ(PortOf(s1)->rfc.p_mcb, nullptr);
}

TEST_F(PortApiTest, HandlesGoRoundNotLowestFree) {
  uint16_t h[MAX_RFC_PORTS] = {};
  // Takes every port. Handles begin at 2, reach 30 at index 28 and wrap to 1 at index 29, so the
  // next request finds none. The channels wrap too, to stay within 1 to 30.
  for (int i = 0; i < MAX_RFC_PORTS; i++) {
    ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 1 + i % 30, TRUE, 0, bd_addr_any, &h[i], MgmtCb), PORT_SUCCESS);
  }
  EXPECT_EQ(h[0], 2);
  EXPECT_EQ(h[28], 30);
  EXPECT_EQ(h[29], 1);
  uint16_t extra = 9;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 5, TRUE, 0, bd_addr_any, &extra, MgmtCb), PORT_RES_NO_PORT);
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(RFCOMM_RemoveServer(5), PORT_SUCCESS);
  EXPECT_EQ(RFCOMM_RemoveServer(20), PORT_SUCCESS);
  // The search goes on after the last handed out (1): 5 first, then 20.
  uint16_t again = 0;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 5, TRUE, 0, bd_addr_any, &again, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(again, 5);
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 5, TRUE, 0, bd_addr_any, &again, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(again, 20);
}

TEST_F(PortApiTest, ClientOnResponderMuxTakesOddDlci) {
  // The peer started this multiplexer, so this side is the responder. A client port then gets the
  // channel times two plus one: 6 * 2 + 1 = 13.
  tRFC_MCB* m = PeerMux();
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 6, FALSE, 0, kPeer, &h, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(PortOf(h)->dlci, 13);
  EXPECT_EQ(PortOf(h)->rfc.p_mcb, m);
  // The multiplexer is up: PN at once, no second start.
  const auto calls = g_rfc.Take();
  EXPECT_TRUE(Has(calls, "ParNegReq 13 mtu:1685 k:7")) << calls.size();
  EXPECT_EQ(Count(calls, "StartReq"), 0);
}

TEST_F(PortApiTest, ClientRefusedOnADlciThePeerAlreadyUses) {
  const uint16_t s = Server(6);
  tRFC_MCB* m = PeerMux();
  // The negotiation binds the listening server's port to DLCI 13 on this multiplexer. A client to
  // channel 6 would need that same DLCI, so it must be refused without overwriting the entry in
  // port_inx.
  PORT_ParNegInd(m, 13, 500, RFCOMM_PN_CONV_LAYER_CBFC_I, 7);  // the peer took 13 for our channel 6
  ASSERT_EQ(m->port_inx[13], s);
  uint16_t h = 9;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 6, FALSE, 0, kPeer, &h, MgmtCb), PORT_RES_IN_USE);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(m->port_inx[13], s);
}

class CreateMtuTest : public PortTest, public ::testing::WithParamInterface<std::pair<uint16_t, uint16_t>> {};

// Each pair is the MTU asked for and the one stored. 0 selects the maximum, 2000 is cut to 1685,
// and 500 is kept. keep_mtu must hold the same value as mtu.
TEST_P(CreateMtuTest, MtuIsCappedAt1685) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 2, TRUE, GetParam().first, bd_addr_any, &h, MgmtCb), PORT_SUCCESS);
  EXPECT_EQ(PortOf(h)->mtu, GetParam().second);
  EXPECT_EQ(PortOf(h)->keep_mtu, GetParam().second);
}
INSTANTIATE_TEST_SUITE_P(Given, CreateMtuTest,
                         ::testing::Values(std::pair<uint16_t, uint16_t>{0, 1685}, std::pair<uint16_t, uint16_t>{2000, 1685},
                                           std::pair<uint16_t, uint16_t>{1685, 1685},
                                           std::pair<uint16_t, uint16_t>{500, 500}));

TEST_F(PortApiTest, NoMultiplexerBlockFreesThePortAndClearsTheHandle) {
  g_rfc.no_mcb = true;
  uint16_t h = 9;
  EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &h, MgmtCb), PORT_RES_NO_PORT);
  EXPECT_EQ(h, 0);
  // 2 is the handle a first request would get. It must be free again, or every failed attempt
  // would use up a port.
  EXPECT_FALSE(PortOf(2)->in_use);
}

TEST_F(PortApiTest, WriteDataCutsByPeerMtuAndReportsOnce) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000);
  const Bytes data = Pattern(9000);
  uint16_t written = 0;
  EXPECT_EQ(PORT_WriteData(h, data.data(), 9000, &written), PORT_SUCCESS);
  EXPECT_EQ(written, 9000);
  const auto frames = g_rfc.TakeFrames();
  // 9000 bytes at a peer MTU of 1000 make nine full frames.
  ASSERT_EQ(frames.size(), 9u);
  Bytes joined;
  for (const Frame& f : frames) {
    EXPECT_EQ(f.data.size(), 1000u);
    joined.insert(joined.end(), f.data.begin(), f.data.end());
  }
  EXPECT_EQ(joined, data);
  // One event with both bits for the whole call, not one for each of the nine frames.
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_TX_DONE | PORT_EVT_TX_EMPTY}));
}

TEST_F(PortApiTest, WriteDataJoinsSmallWritesAndStopsAtTheHighMark) {
  // Before the MSC exchange everything is queued.
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000, /*msc=*/false);
  const Bytes a = Pattern(600, 1), b = Pattern(400, 2), c = Pattern(1, 3);
  uint16_t n = 0;
  PORT_WriteData(h, a.data(), 600, &n);
  // 600 + 400 is exactly the peer MTU, so the second write still fits into the first buffer. One
  // more byte would make 1001 and needs a buffer of its own.
  PORT_WriteData(h, b.data(), 400, &n);  // 1000: still one frame
  EXPECT_EQ(n, 400);
  EXPECT_EQ(PortOf(h)->tx.queue.count, 1);
  PORT_WriteData(h, c.data(), 1, &n);  // would pass the peer MTU
  EXPECT_EQ(PortOf(h)->tx.queue.count, 2);
  EXPECT_EQ(PortOf(h)->tx.queue_size, 1001u);
  EXPECT_TRUE(g_rfc.TakeFrames().empty());

  // Above 16700 bytes or 10 buffers the writer is told how much was taken.
  const Bytes big = Pattern(20000);
  PORT_WriteData(h, big.data(), 20000, &n);
  EXPECT_LT(n, 20000);
  // The writer stops between buffers, never inside one, so the amount taken is a multiple of the
  // MTU. The caller must send the rest again, starting from n.
  EXPECT_EQ(n % 1000, 0);
  // The mark may be passed by one buffer. The two buffers queued earlier count as well, so with a
  // mark of 10 at most nine new ones fit and n cannot exceed 9000.
  EXPECT_LE(PortOf(h)->tx.queue.count, PORT_TX_BUF_HIGH_WM + 1);
  // A flow change without PORT_EVT_FLOW_ON tells the writer to stop. PORT_EVT_FLOW_ON follows
  // further down, when the queue has drained.
  EXPECT_TRUE(AllEventsOf(h) & PORT_EVT_FLOW_CHANGE);
  EXPECT_FALSE(AllEventsOf(h) & PORT_EVT_FLOW_ON);

  // Once both MSCs are exchanged the queue drains in order.
  g_events.clear();
  ExchangeMsc(h);
  const auto frames = g_rfc.TakeFrames();
  // The first frame is the joined pair, the second the single byte, and the large block follows.
  // The buffers leave as they were queued and are not joined again.
  ASSERT_GE(frames.size(), 3u);
  Bytes first;
  first.insert(first.end(), a.begin(), a.end());
  first.insert(first.end(), b.begin(), b.end());
  EXPECT_EQ(frames[0].data, first);
  EXPECT_EQ(frames[1].data, c);
  EXPECT_EQ(PortOf(h)->tx.queue.count, 0);
  const uint32_t ev = AllEventsOf(h);
  EXPECT_TRUE(ev & PORT_EVT_CONNECTED);
  EXPECT_TRUE(ev & PORT_EVT_TX_EMPTY);
  EXPECT_TRUE(ev & PORT_EVT_FLOW_ON);
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, WriteNeverOvertakesQueuedData) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000);
  tRFC_MCB* m = McbOf(h);
  // Blocks the whole multiplexer, so the first write has to wait in the queue.
  m->peer_ready = FALSE;
  PORT_Write(h, TxBuf(10, 0xA));  // queued
  m->peer_ready = TRUE;           // the multiplexer is ready again; nothing drained yet
  // The line could take this write at once, but the earlier one is still queued. It has to line up
  // behind it, or the peer would receive the bytes in the wrong order.
  PORT_Write(h, TxBuf(10, 0xB));
  EXPECT_TRUE(g_rfc.TakeFrames().empty());
  // DLCI 0 addresses the multiplexer as a whole, and the flow indication is what sets the queue
  // moving.
  PORT_FlowInd(m, 0, TRUE);
  const auto frames = g_rfc.TakeFrames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].data, Bytes(10, 0xA));
  EXPECT_EQ(frames[1].data, Bytes(10, 0xB));
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, WriteDataJoinsOnlyABufferWithRoomLeft) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000, /*msc=*/false);
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));  // a user's smaller buffer, nearly full
  p->offset = PORT_DATA_OFFSET;
  // Fills the buffer until just 10 bytes are free. Room therefore depends on the real size of the
  // last queued buffer and not on the peer MTU alone: 100 more bytes must go into a new one.
  p->len = static_cast<uint16_t>(GKI_get_buf_size(p) - sizeof(BT_HDR) - PORT_DATA_OFFSET - 10);
  p->event = 0;
  p->layer_specific = 0;
  ASSERT_EQ(PORT_Write(h, p), PORT_SUCCESS);
  const Bytes d = Pattern(100);
  uint16_t n = 0;
  PORT_WriteData(h, d.data(), 100, &n);
  EXPECT_EQ(n, 100);
  EXPECT_EQ(PortOf(h)->tx.queue.count, 2);  // not squeezed behind the user's data
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, WriteDropsOnFullQueueAndReportsLineError) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 1000, /*msc=*/false);
  // The limit is tested before a buffer is added, so one more than the critical mark is accepted.
  for (int i = 0; i < PORT_TX_BUF_CRITICAL_WM + 1; i++) EXPECT_EQ(PORT_Write(h, TxBuf(100)), PORT_SUCCESS);
  EXPECT_EQ(PortOf(h)->tx.queue.count, PORT_TX_BUF_CRITICAL_WM + 1);
  g_events.clear();
  EXPECT_EQ(PORT_Write(h, TxBuf(100)), PORT_SUCCESS);  // dropped, yet 0
  EXPECT_EQ(PortOf(h)->tx.queue.count, PORT_TX_BUF_CRITICAL_WM + 1);
  // The return value does not show the loss; this event is the caller's one sign that the buffer
  // was dropped.
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_LINE_ERROR}));
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, WriteRefusesBuffersWithoutRoomOrAboveThePeerMtu) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_TYPE_1, 0, 200);
  BT_HDR* p = TxBuf(10);
  p->offset = 4;  // no room for the frame header and the layers below
  EXPECT_EQ(PORT_Write(h, p), PORT_RES_BAD_LENGTH);
  // The peer MTU here is 200: 201 bytes are refused and 200 pass. PORT_Write takes over the buffer
  // even when it refuses it, so the test frees none of them.
  EXPECT_EQ(PORT_Write(h, TxBuf(201)), PORT_RES_BAD_LENGTH);
  EXPECT_EQ(PORT_Write(h, TxBuf(200)), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.TakeFrames().size(), 1u);
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_TX_DONE | PORT_EVT_TX_EMPTY}));
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, ServerDropsWritesUntilItsDlcOpens) {
  const uint16_t s = Server(2);
  uint16_t n = 5;
  const uint8_t d[3] = {1, 2, 3};
  // The call succeeds although nothing is taken. A caller has to look at n, which goes from 5 to
  // 0, to notice it.
  EXPECT_EQ(PORT_WriteData(s, d, 3, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(PortOf(s)->tx.queue.count, 0);
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, ReadDataCopiesWholeAndPartBuffers) {
  const uint16_t h = Client(3);
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf({1, 2, 3}));
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf({4, 5, 6, 7}));
  uint8_t out[8] = {};
  uint16_t n = 0;
  // Five bytes take the whole first buffer and two bytes of the second. The second stays queued
  // with its start moved on, so {6, 7} remain: two bytes in one buffer.
  EXPECT_EQ(PORT_ReadData(h, out, 5, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(Bytes(out, out + 5), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(PortOf(h)->rx.queue_size, 2u);
  EXPECT_EQ(PortOf(h)->rx.queue.count, 1);
  BT_HDR* p = nullptr;
  EXPECT_EQ(PORT_Read(h, &p), PORT_SUCCESS);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(bt_hdr_data(p), bt_hdr_data(p) + p->len), (Bytes{6, 7}));
  // PORT_Read hands the buffer itself to the caller, who must free it.
  GKI_freebuf(p);
  // An empty queue is not an error: the call succeeds and sets the pointer to null.
  EXPECT_EQ(PORT_Read(h, &p), PORT_SUCCESS);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(PortOf(h)->rx.queue_size, 0u);
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, ReadDataOfZeroStillReturnsCreditsOnlyWithDataQueued) {
  // MTU 1685: at most 9 credits, low mark 3.
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, RFCOMM_DEFAULT_MTU);
  tPORT* p = PortOf(h);
  uint16_t n = 0;
  uint8_t out[4];
  p->credit_rx = 3;  // the peer used its credits up to the low mark
  EXPECT_EQ(PORT_ReadData(h, out, 0, &n), PORT_SUCCESS);
  EXPECT_EQ(Count(g_rfc.Take(), "credit"), 0);  // nothing queued: no flow update
  PORT_DataInd(McbOf(h), Dlci(h), RxBuf({9}));
  EXPECT_EQ(PORT_ReadData(h, out, 0, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 0);
  // With a byte queued, even a read of length zero tops the peer up: 9 - 3 = 6 credits. The byte
  // itself stays in the queue, as n is 0.
  EXPECT_TRUE(Has(g_rfc.Take(), Fmt("credit %d 6", Dlci(h))));
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, PurgeFreesQueuesReturnsCreditsAndReportsTxEmpty) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 0, RFCOMM_DEFAULT_MTU);
  tPORT* p = PortOf(h);
  // Each buffer costs the peer one credit whatever its length, so four are owed once the queue is
  // purged.
  for (int i = 0; i < 4; i++) PORT_DataInd(McbOf(h), Dlci(h), RxBuf(Pattern(50)));
  PORT_Write(h, TxBuf(10));  // no transmit credits: queued
  ASSERT_EQ(p->tx.queue.count, 1);
  g_rfc.Take();
  g_events.clear();
  EXPECT_EQ(PORT_Purge(h, PORT_PURGE_RXCLEAR), PORT_SUCCESS);
  EXPECT_EQ(p->rx.queue.count, 0);
  EXPECT_EQ(p->rx.queue_size, 0u);
  EXPECT_TRUE(Has(g_rfc.Take(), Fmt("credit %d 6", Dlci(h))));  // 7 - 4 = 3: topped up to 9
  EXPECT_EQ(PORT_Purge(h, PORT_PURGE_TXCLEAR), PORT_SUCCESS);
  EXPECT_EQ(p->tx.queue.count, 0);
  // A writer waiting for the queue to empty must hear of it even though the data was discarded and
  // not sent.
  EXPECT_TRUE(AllEventsOf(h) & PORT_EVT_TX_EMPTY);
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, ControlSendsOnChangeAndBreakAlways) {
  const uint16_t h = Client(3);
  EXPECT_EQ(PORT_Control(h, PORT_SET_DTRDSR), PORT_SUCCESS);  // already on
  EXPECT_TRUE(g_rfc.Take().empty());
  EXPECT_EQ(PORT_Control(h, PORT_SET_RI), PORT_SUCCESS);
  // PORT_SET_RI adds bit 0x04 to the signals already on: 0x0b becomes 0x0f. The message carries
  // the full set, not just the change.
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("MSC %d sig:0x0f brk:0 fc:0", Dlci(h))}));
  EXPECT_EQ(PORT_Control(h, PORT_BREAK), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("MSC %d sig:0x0f brk:1 fc:0", Dlci(h))}));
  EXPECT_EQ(PORT_Control(h, PORT_CLR_RI), PORT_SUCCESS);  // the break is over
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("MSC %d sig:0x0b brk:0 fc:0", Dlci(h))}));
  // An unknown control code is accepted and sends nothing.
  EXPECT_EQ(PORT_Control(h, 42), PORT_SUCCESS);
  EXPECT_TRUE(g_rfc.Take().empty());
}

TEST_F(PortApiTest, SetStateNegotiatesOnlyOnABaudChange) {
  const uint16_t h = Client(3);
  tPORT_STATE s = default_port_pars;
  // A changed flow control type alone is stored without a message to the peer; the new baud rate
  // below is what triggers the negotiation.
  s.fc_type = PORT_FC_CTS_ON_INPUT;
  EXPECT_EQ(PORT_SetState(h, &s), PORT_SUCCESS);
  EXPECT_TRUE(g_rfc.Take().empty());
  s.baud_rate = PORT_BAUD_RATE_115200;
  EXPECT_EQ(PORT_SetState(h, &s), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("PortNegReq %d baud:7", Dlci(h))}));
  tPORT_STATE got{};
  EXPECT_EQ(PORT_GetState(h, &got), PORT_SUCCESS);
  EXPECT_EQ(got.baud_rate, PORT_BAUD_RATE_115200);
}

TEST_F(PortApiTest, CheckConnectionNeedsAnOpenFlowingDlc) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &h, MgmtCb), PORT_SUCCESS);
  BD_ADDR a{};
  // The port exists but its DLC is not open yet, so the handle is valid and the result is a line
  // error, not PORT_RES_NOT_OPEN. The null pointer shows that the channel id is optional.
  EXPECT_EQ(PORT_CheckConnection(h, a, nullptr), PORT_RES_LINE_ERROR);
  RFCOMM_RemoveConnection(h);
  h = Client(4);
  uint16_t lcid = 0;
  EXPECT_EQ(PORT_CheckConnection(h, a, &lcid), PORT_SUCCESS);
  EXPECT_EQ(bdcmp(a, kPeer), 0);
  EXPECT_EQ(lcid, McbOf(h)->lcid);
}

TEST_F(PortApiTest, TestCommandNeedsAMultiplexerAndFitsItsBuffer) {
  uint16_t s = Server(2);
  const Bytes d = Pattern(700);
  EXPECT_EQ(PORT_Test(s, d.data(), 3), PORT_RES_NOT_OPEN);  // listening: no multiplexer
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, RFCOMM_DEFAULT_MTU);
  // The peer MTU of 1685 would allow 700 bytes, but the command is built in a fixed-size buffer,
  // which sets the lower limit.
  EXPECT_EQ(PORT_Test(h, d.data(), 700), PORT_RES_BAD_LENGTH);  // within the MTU, not a pool-2 buffer
  EXPECT_EQ(PORT_Test(h, d.data(), 20), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"Test cmd:1 len:20 off:22"}));
  ExpectNoBufferHeld();
}

TEST_F(PortApiTest, RemoveConnectionReleasesTheDlcThenThePort) {
  const uint16_t h = Client(3);
  // Multiplexer and DLCI are saved first, because the port's own record no longer serves for
  // looking them up once it is freed.
  tRFC_MCB* m = McbOf(h);
  const uint8_t dlci = Dlci(h);
  EXPECT_EQ(RFCOMM_RemoveConnection(h), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("DlcReleaseReq %d", dlci)}));
  // Removal has two stages. The port stays allocated in CLOSING until the DLC has ended, and the
  // management callback stays silent until then, although the events are reported at once.
  EXPECT_EQ(PortOf(h)->state, PORT_STATE_CLOSING);
  const uint32_t ev = AllEventsOf(h);
  EXPECT_TRUE(ev & PORT_EVT_CLOSED);
  EXPECT_TRUE(ev & PORT_EVT_LINE_ERROR);
  EXPECT_TRUE(ev & PORT_EVT_DSR_CHANGE);  // the peer's signals drop
  EXPECT_TRUE(g_mgmt.empty());
  // The DLC ends: management 19, the port is freed.
  g_events.clear();
  // The fake side does not finish the release by itself, so the test sets the closed state and
  // calls the routine that ends it.
  PortOf(h)->rfc.state = RFC_DLC_STATE_CLOSED;
  port_rfc_closed(PortOf(h), PORT_MGMT_CLOSED);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_CLOSED, h}}));
  // The closing events were delivered in the first stage and must not come twice.
  EXPECT_TRUE(g_events.empty());
  EXPECT_FALSE(PortOf(h)->in_use);
  // The entry must be cleared, or the DLCI would still lead to a port that may since have been
  // given to someone else.
  EXPECT_EQ(m->port_inx[dlci], 0);
}

}  // namespace
}  // namespace porttest
