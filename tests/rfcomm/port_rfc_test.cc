// The port layer's handling of RFCOMM's indications, driven from a fake
// RFCOMM side: multiplexer start, PN, DLC establishment, RPN, MSC, RLS, the
// end of connections and the re-arming of server ports.
#include "tests/rfcomm/port_fake_rfc.h"
#include "tests/rfcomm/port_test_env.h"

namespace porttest {
namespace {

using PortRfcTest = PortTest;

// Both clients name the same peer, so they share one multiplexer and one failed start has to end
// them both. The test checks the management code, the event, the freed port records and the single
// release of the multiplexer.
TEST_F(PortRfcTest, MultiplexerStartFailureEndsEveryWaitingPort) {
  uint16_t a = 0, b = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &a, MgmtCb), PORT_SUCCESS);
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 4, FALSE, 0, kPeer, &b, MgmtCb), PORT_SUCCESS);
  PORT_SetEventCallback(a, EvCb);
  // Only a registers an event callback and mask, so g_events ends up with one entry while g_mgmt,
  // fed by the callback given at creation, gets one for each port.
  PORT_SetEventMask(a, PORT_EVT_CLOSED);
  tRFC_MCB* m = McbOf(a);
  ASSERT_EQ(McbOf(b), m);
  EXPECT_EQ(Count(g_rfc.Take(), "StartReq"), 1);  // the second waits for the first's start
  // A nonzero result is a failed start. The reports come in the order the ports were created.
  PORT_StartCnf(m, 4);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_START_FAILED, a}, {PORT_MGMT_START_FAILED, b}}));
  EXPECT_EQ(g_events, (std::vector<Ev>{{PORT_EVT_CLOSED, a}}));
  EXPECT_FALSE(PortOf(a)->in_use);
  EXPECT_FALSE(PortOf(b)->in_use);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"release_mcb 0"}));
}

TEST_F(PortRfcTest, MultiplexerStartSendsEveryWaitingPn) {
  uint16_t a = 0, b = 0;
  RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &a, MgmtCb);
  RFCOMM_CreateConnection(0x1101, 4, FALSE, 0, kPeer, &b, MgmtCb);
  g_rfc.Take();
  // The test sets the multiplexer state by hand, as RFCOMM would have done before it confirms the
  // start.
  McbOf(a)->state = RFC_MX_STATE_CONNECTED;
  PORT_StartCnf(McbOf(a), 0);
  // SCN 3 becomes DLCI 6 and SCN 4 becomes DLCI 8: the SCN doubled, with the direction bit 0. The
  // MTU argument of 0 asked for the default, which goes out as 1685.
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"ParNegReq 6 mtu:1685 k:7", "ParNegReq 8 mtu:1685 k:7"}));
  EXPECT_TRUE(g_mgmt.empty());
}

TEST_F(PortRfcTest, PeerMultiplexerIsRefusedOnlyWhenEveryPortIsElsewhere) {
  tRFC_MCB* other = PeerMux(kPeer2);
  tRFC_MCB* m = PeerMux(kPeer);
  // All port records are free at this point, so the peer's start is accepted with result 0.
  PORT_StartInd(m);
  EXPECT_EQ(g_rfc.Take().back(), "StartRsp 0");
  // Marking each record in use and bound to the other multiplexer leaves neither a free port nor
  // one that belongs to m. Only then does the same indication get result 1.
  for (tPORT& p : rfc_cb.port) {
    p.in_use = TRUE;
    p.rfc.p_mcb = other;
  }
  PORT_StartInd(m);
  EXPECT_EQ(g_rfc.Take().back(), "StartRsp 1");
  // These records were filled in by hand and never opened, so they are wiped directly instead of
  // being released as ports.
  for (tPORT& p : rfc_cb.port) std::memset(static_cast<void*>(&p), 0, sizeof(p));
}

TEST_F(PortRfcTest, PnForNoListenerIsAnsweredWithDm) {
  tRFC_MCB* m = PeerMux();
  // DLCI 9 is SCN 4 with the direction bit set, and no server listens there. The refusal must
  // leave the multiplexer's flow mode undefined, so that a later PN can still decide it.
  PORT_ParNegInd(m, 9, 500, RFCOMM_PN_CONV_LAYER_CBFC_I, 3);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"DM 9 pf:0", "idle_check 0"}));
  EXPECT_EQ(m->flow, PORT_FC_UNDEFINED);
}

TEST_F(PortRfcTest, FirstPnFixesTheFlowModeOfTheMultiplexer) {
  const uint16_t s1 = Server(2);
  const uint16_t s2 = Server(3);
  tRFC_MCB* m = PeerMux();
  // DLCI 4 reaches the server on SCN 2. The peer's k of 5 becomes the credits we may send with,
  // while the answer grants our own 7. The MTU is the smaller of 800 and our 1685.
  PORT_ParNegInd(m, 4, 800, RFCOMM_PN_CONV_LAYER_CBFC_I, 5);
  EXPECT_EQ(m->flow, PORT_FC_CREDIT);
  EXPECT_EQ(PortOf(s1)->credit_tx, 5);
  EXPECT_EQ(PortOf(s1)->mtu, 800);
  EXPECT_EQ(PortOf(s1)->peer_mtu, 800);
  EXPECT_EQ(bdcmp(PortOf(s1)->bd_addr, kPeer), 0);
  // A later PN without credits on that multiplexer: none offered back.
  PORT_ParNegInd(m, 6, 2000, RFCOMM_PN_CONV_LAYER_TYPE_1, 5);
  // The second answer cuts the peer's 2000 down to 1685 and carries cl 0 and k 0, because that PN
  // did not ask for credits. Its k of 5 is ignored, and the multiplexer keeps the credit mode set
  // by the first PN.
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"ParNegRsp 4 mtu:800 cl:0xe0 k:7", "ParNegRsp 6 mtu:1685 cl:0x00 k:0"}));
  EXPECT_EQ(PortOf(s2)->credit_tx, 0);
  EXPECT_EQ(m->flow, PORT_FC_CREDIT);
}

TEST_F(PortRfcTest, PnResponseWithoutExactAcceptanceMeansMscFlow) {
  uint16_t h = 0;
  RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &h, MgmtCb);
  tRFC_MCB* m = McbOf(h);
  m->state = RFC_MX_STATE_CONNECTED;
  // CBFC_I is the value of a request; a peer that accepts credits answers with CBFC_R. Anything
  // else selects MSC flow control, so the k of 7 gives no credits, yet the MTU of 900 is still
  // taken and the DLC is still opened.
  PORT_ParNegCnf(m, 6, 900, RFCOMM_PN_CONV_LAYER_CBFC_I, 7);
  EXPECT_EQ(m->flow, PORT_FC_TS710);
  EXPECT_EQ(PortOf(h)->credit_tx, 0);
  EXPECT_EQ(PortOf(h)->mtu, 900);
  EXPECT_EQ(g_rfc.Take().back(), "DlcEstablishReq 6 mtu:900");
}

TEST_F(PortRfcTest, ClientOpenReportsConnectedTwiceAndDataFlowsAfterBothMscs) {
  uint16_t h = 0;
  ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &h, MgmtCb), PORT_SUCCESS);
  PORT_SetEventCallback(h, EvCb);
  PORT_SetEventMask(h, kAllEvents);
  tRFC_MCB* m = McbOf(h);
  m->state = RFC_MX_STATE_CONNECTED;
  // Set before the start is confirmed, as the Client() helper does, because this test walks
  // through the same steps by hand to look between them.
  m->peer_ready = TRUE;
  PORT_StartCnf(m, 0);
  PORT_ParNegCnf(m, 6, 1000, RFCOMM_PN_CONV_LAYER_CBFC_R, 5);
  EXPECT_EQ(PORT_Write(h, TxBuf(20, 1)), PORT_SUCCESS);  // queued while opening
  PortOf(h)->rfc.state = RFC_DLC_STATE_OPENED;
  g_rfc.Take();
  // PN agreed on 1000, but the confirm reports 600 for the channel, so peer_mtu must drop to the
  // smaller value.
  PORT_DlcEstablishCnf(m, 6, 600, 0);  // the channel carries 600 at most
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, h}}));
  EXPECT_EQ(PortOf(h)->state, PORT_STATE_OPENED);
  EXPECT_EQ(PortOf(h)->peer_mtu, 600);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"mx_timer_stop 0", "MSC 6 sig:0x0b brk:0 fc:0"}));
  // The port is already open for the user here, but the buffer written earlier stays queued until
  // the MSC exchange is complete in both directions.
  EXPECT_TRUE(g_rfc.TakeFrames().empty());
  tPORT_CTRL peer{PORT_DTRDSR_ON | PORT_CTSRTS_ON, 0, 0, 1, 0};
  // This confirms our own MSC. It is only half of the exchange, so still no frame may leave; the
  // peer's MSC in the next indication releases the queued 20 bytes.
  PORT_ControlCnf(m, 6, &peer);
  EXPECT_TRUE(g_rfc.TakeFrames().empty());
  PORT_ControlInd(m, 6, &peer);
  const auto frames = g_rfc.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, Bytes(20, 1));
  int connected = 0;
  // The connected bit is tested within each report, since one report can carry several event bits.
  for (uint32_t e : EventsOf(h)) connected += (e & PORT_EVT_CONNECTED) != 0;
  EXPECT_EQ(connected, 2);
  EXPECT_TRUE(AllEventsOf(h) & PORT_EVT_TX_EMPTY);
  ExpectNoBufferHeld();
}

TEST_F(PortRfcTest, DialupAsksForThePeerSettingsBeforeTheMsc) {
  const uint16_t h = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, 1000, /*msc=*/false, 0x1103);
  EXPECT_EQ(PortOf(h)->local_ctrl.modem_signal, PORT_DTRDSR_ON | PORT_CTSRTS_ON);
  // Client() cleared the records: bring another one up and look.
  uint16_t f = 0;
  RFCOMM_CreateConnection(0x1111, 5, FALSE, 0, kPeer, &f, MgmtCb);
  // The multiplexer is already connected from bringing up h, so no start confirm is needed before
  // the PN answer. SCN 5 gives DLCI 10.
  PORT_ParNegCnf(McbOf(f), 10, 1000, RFCOMM_PN_CONV_LAYER_CBFC_R, 7);
  PortOf(f)->rfc.state = RFC_DLC_STATE_OPENED;
  g_rfc.Take();
  PORT_DlcEstablishCnf(McbOf(f), 10, 1685, 0);
  // The MSC is missing on purpose: it is held back until the peer has answered the settings
  // request.
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"mx_timer_stop 0", "PortNegReq 10 request"}));
  tPORT_STATE s = default_port_pars;
  PORT_PortNegCnf(McbOf(f), 10, &s, 0);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"MSC 10 sig:0x03 brk:0 fc:0"}));
  PORT_PortNegCnf(McbOf(f), 10, &s, 0);  // the MSC went already
  EXPECT_TRUE(g_rfc.Take().empty());
  // A failed negotiation ends the DLC and the port with code 14.
  PORT_PortNegCnf(McbOf(h), 6, &s, 1);
  // Client() ran without the MSC exchange, so h has not had its settings answered yet, and this
  // failure is its first answer. The release of the DLC has to come first, before the port record
  // is freed.
  EXPECT_EQ(g_rfc.Take().front(), "DlcReleaseReq 6");
  EXPECT_EQ(g_mgmt.back(), (Ev{PORT_MGMT_PORT_NEG_FAILED, h}));
  EXPECT_FALSE(PortOf(h)->in_use);
}

TEST_F(PortRfcTest, PeerRpnIsAcceptedByABoundPortAndRefusedWithoutOne) {
  tRFC_MCB* m = PeerMux();
  tPORT_STATE s = default_port_pars;
  s.baud_rate = PORT_BAUD_RATE_57600;
  // With no port for DLCI 8 the answer repeats the peer's settings but has a mask of 0, meaning
  // none were accepted.
  PORT_PortNegInd(m, 8, &s, 0x0001);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"PortNegRsp 8 baud:6 mask:0x0000"}));
  const uint16_t srv = Server(4);
  // The server on SCN 4 matches DLCI 8, so the same request now gets its full mask back. An RPN
  // may come before any PN, so it must also bind the port to the multiplexer, which the checks on
  // port_inx and p_mcb confirm.
  PORT_PortNegInd(m, 8, &s, 0x0001);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"PortNegRsp 8 baud:6 mask:0x0001"}));
  EXPECT_EQ(PortOf(srv)->peer_port_pars.baud_rate, PORT_BAUD_RATE_57600);
  EXPECT_EQ(m->port_inx[8], srv);
  EXPECT_EQ(PortOf(srv)->rfc.p_mcb, m);
}

TEST_F(PortRfcTest, ServerAcceptsAndIsReArmedWhenTheConnectionEnds) {
  const uint16_t s = Server(2, 900);
  tPORT_STATE pars = default_port_pars;
  pars.rx_char1 = 'x';
  PORT_SetState(s, &pars);
  PORT_SetDataCallback(s, DataCb);
  tRFC_MCB* m = PeerMux();
  // The peer uses DLCI 5, which is SCN 2 with the direction bit set. Its N1 of 600 is below the
  // server's 900, so the connection runs at 600.
  Accept(m, 5, RFCOMM_PN_CONV_LAYER_CBFC_I, 7, 600);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, s}}));
  EXPECT_EQ(PortOf(s)->state, PORT_STATE_OPENED);
  EXPECT_EQ(PortOf(s)->mtu, 600);
  int connected = 0;
  for (uint32_t e : EventsOf(s)) connected += (e & PORT_EVT_CONNECTED) != 0;
  EXPECT_EQ(connected, 2);

  g_events.clear();
  g_mgmt.clear();
  // The DLC state is closed by hand before the indication, as RFCOMM would leave it when the peer
  // releases the channel.
  PortOf(s)->rfc.state = RFC_DLC_STATE_CLOSED;
  PORT_DlcReleaseInd(m, 5);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_CLOSED, s}}));
  EXPECT_TRUE(AllEventsOf(s) & PORT_EVT_CLOSED);
  // From here on the record must look like a fresh listener that kept what the user configured:
  // settings, callbacks, event mask and MTU stay, while all that belonged to the last peer is
  // gone.
  tPORT* p = PortOf(s);
  EXPECT_TRUE(p->in_use);
  EXPECT_EQ(p->state, PORT_STATE_OPENING);
  // Back to 4, twice the SCN, without the direction bit that the last peer's DLCI 5 had added.
  EXPECT_EQ(p->dlci, 4);
  EXPECT_EQ(bdcmp(p->bd_addr, bd_addr_any), 0);
  // The user's 900 returns instead of the 600 agreed with the last peer.
  EXPECT_EQ(p->mtu, 900);
  EXPECT_EQ(p->rfc.p_mcb, nullptr);
  EXPECT_EQ(p->user_port_pars.rx_char1, 'x');
  EXPECT_EQ(p->ev_mask, kAllEvents);
  EXPECT_EQ(p->p_callback, EvCb);
  EXPECT_EQ(p->p_mgmt_callback, MgmtCb);
  EXPECT_EQ(p->p_data_callback, DataCb);
  EXPECT_EQ(p->line_status, 0);
  // Zero marks a DLCI without a port; handles are never zero. A stale entry here would send later
  // indications for DLCI 5 to the re-armed port.
  EXPECT_EQ(m->port_inx[5], 0);

  // And it takes the next peer.
  g_mgmt.clear();
  Accept(m, 4, RFCOMM_PN_CONV_LAYER_CBFC_I, 7, 1000);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, s}}));
  // This peer offers 1000, so the server's own 900 decides. Had the earlier 600 stayed behind, it
  // would show here.
  EXPECT_EQ(PortOf(s)->mtu, 900);
}

TEST_F(PortRfcTest, PeerThatSkipsPnStillGetsItsDataQueued) {
  const uint16_t s = Server(2);
  tRFC_MCB* m = PeerMux();
  // A SABM without PN binds the listening port as RFCOMM's receive path does.
  m->port_inx[4] = static_cast<uint8_t>(s);
  // Both links are needed: port_inx leads from the DLCI to the port, and p_mcb leads from the port
  // back to its multiplexer.
  PortOf(s)->rfc.p_mcb = m;
  PORT_DlcEstablishInd(m, 4, RFCOMM_DEFAULT_MTU);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, s}}));
  PORT_DataInd(m, 4, RxBuf({1, 2, 3}));
  EXPECT_EQ(PortOf(s)->rx.queue.count, 1);
  // Status 0x02 is the overrun report. Without a PN no limits were negotiated, and the first data
  // must not be taken for an overflow because of that.
  EXPECT_FALSE(Has(g_rfc.Take(), "RLS 4 0x02"));
  ExpectNoBufferHeld();
}

TEST_F(PortRfcTest, ListeningServerAbsorbsAFailedIncomingAttempt) {
  const uint16_t s = Server(2);
  tRFC_MCB* m = PeerMux();
  PORT_ParNegInd(m, 5, 300, RFCOMM_PN_CONV_LAYER_CBFC_I, 7);
  ASSERT_EQ(PortOf(s)->rfc.p_mcb, m);
  g_rfc.Take();
  // Security refused the incoming DLC.
  port_rfc_closed(PortOf(s), PORT_MGMT_SEC_FAILED);
  // The listener never reached a connection, so its user hears nothing about the failed attempt;
  // the port just goes back to listening.
  EXPECT_TRUE(g_mgmt.empty());
  EXPECT_TRUE(g_events.empty());
  tPORT* p = PortOf(s);
  EXPECT_TRUE(p->in_use);
  EXPECT_EQ(p->state, PORT_STATE_OPENING);
  EXPECT_EQ(p->dlci, 4);
  EXPECT_EQ(p->rfc.p_mcb, nullptr);
  EXPECT_EQ(p->mtu, RFCOMM_DEFAULT_MTU);  // the failed peer's N1 does not stay
  EXPECT_EQ(m->port_inx[5], 0);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{"idle_check 0"}));
}

TEST_F(PortRfcTest, LostMultiplexerClosesOpenPortsAndUnbindsListeners) {
  const uint16_t c = Client(3);
  const uint16_t s = Server(2);
  tRFC_MCB* m = McbOf(c);
  // DLCI 4 belongs to the server on SCN 2. The PN binds it to the client's multiplexer without
  // opening it, so one multiplexer now holds an open port and a listener.
  PORT_ParNegInd(m, 4, 500, RFCOMM_PN_CONV_LAYER_CBFC_I, 7);  // bound, still listening
  ASSERT_EQ(PortOf(s)->rfc.p_mcb, m);
  g_rfc.Take();
  PORT_CloseInd(m);
  // Only the client is reported and freed. The server is unbound silently and keeps its record for
  // the next peer.
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_MUX_LOST, c}}));
  EXPECT_FALSE(PortOf(c)->in_use);
  EXPECT_TRUE(PortOf(s)->in_use);
  EXPECT_EQ(PortOf(s)->rfc.p_mcb, nullptr);
  EXPECT_TRUE(EventsOf(s).empty());
  EXPECT_TRUE(AllEventsOf(c) & PORT_EVT_CLOSED);
  EXPECT_EQ(g_rfc.Take().back(), "release_mcb 0");
}

TEST_F(PortRfcTest, CommandTimeoutClosesEveryPortOfTheMultiplexer) {
  const uint16_t a = Client(3);
  const uint16_t b = Client(4);
  // The same SCN at a second peer lives on a different multiplexer, so the timeout must not touch
  // it.
  const uint16_t other = Client(3, RFCOMM_PN_CONV_LAYER_CBFC_R, 7, 1000, true, 0x1101, kPeer2);
  Port_TimeOutCloseMux(McbOf(a));
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_MUX_TIMEOUT, a}, {PORT_MGMT_MUX_TIMEOUT, b}}));
  EXPECT_TRUE(PortOf(other)->in_use);
}

TEST_F(PortRfcTest, DlcFailureEndsTheClientWithStartFailed) {
  uint16_t h = 0;
  RFCOMM_CreateConnection(0x1101, 3, FALSE, 0, kPeer, &h, MgmtCb);
  PORT_SetEventCallback(h, EvCb);
  PORT_SetEventMask(h, kAllEvents);
  // The nonzero result ends the port before it ever opened, so the user gets the start failure
  // code and the closed event.
  PORT_DlcEstablishCnf(McbOf(h), 6, 0, RFCOMM_SECURITY_ERR);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_START_FAILED, h}}));
  EXPECT_TRUE(AllEventsOf(h) & PORT_EVT_CLOSED);
  EXPECT_FALSE(PortOf(h)->in_use);
}

TEST_F(PortRfcTest, PeerSignalsAndBreakBecomeEvents) {
  const uint16_t h = Client(3);
  tPORT_CTRL c{PORT_DTRDSR_ON | PORT_CTSRTS_ON | PORT_DCD_ON, 0, 0, 1, 0};
  c.modem_signal = PORT_DTRDSR_ON | PORT_RING_ON;  // CTS and DCD off, RI on
  c.break_signal = 3;
  // Changes are measured against the signals from Client()'s MSC exchange: DTR/DSR, CTS and DCD
  // on. CTS and DCD drop and RI rises, which gives three change bits plus the break, all in one
  // report.
  PORT_ControlInd(McbOf(h), Dlci(h), &c);
  EXPECT_EQ(EventsOf(h),
            (std::vector<uint32_t>{PORT_EVT_CTS_CHANGE | PORT_EVT_DCD_CHANGE | PORT_EVT_RI_CHANGE | PORT_EVT_BREAK}));
  g_events.clear();
  c.modem_signal = PORT_DTRDSR_ON | PORT_RING_ON | PORT_CTSRTS_ON;
  c.break_signal = 0;
  PORT_ControlInd(McbOf(h), Dlci(h), &c);
  // Only CTS differs from the previous MSC, and as it came back on, the ON bit joins the CHANGE
  // bit. RI stayed on, so it is not reported again.
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_CTS_CHANGE | PORT_EVT_CTS_ON}));
  uint8_t sig = 0;
  EXPECT_EQ(PORT_GetModemStatus(h, &sig), PORT_SUCCESS);
  EXPECT_EQ(sig, PORT_DTRDSR_ON | PORT_RING_ON | PORT_CTSRTS_ON);
  tPORT_QUEUE_STATUS st{};
  PORT_GetQueueStatus(h, &st);
  // DCD has been off since the first MSC, and the queue status shows this as a hold.
  EXPECT_EQ(st.flags, PORT_FLAG_RLSD_HOLD);
  // Only masked events reach the user.
  g_events.clear();
  PORT_SetEventMask(h, PORT_EVT_DSR_CHANGE);
  // DSR, CTS and RI all drop at once, but the mask lets only the DSR change through.
  c.modem_signal = 0;
  PORT_ControlInd(McbOf(h), Dlci(h), &c);
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{PORT_EVT_DSR_CHANGE}));
}

// One received line status and the exact event bits it must produce.
struct RlsCase {
  uint8_t status;
  uint32_t events;
};
class LineStatusTest : public PortTest, public ::testing::WithParamInterface<RlsCase> {};

TEST_P(LineStatusTest, ReceivedLineStatusGivesItsEvents) {
  const uint16_t h = Client(3);
  PORT_LineStatusInd(McbOf(h), Dlci(h), GetParam().status);
  EXPECT_EQ(EventsOf(h), (std::vector<uint32_t>{GetParam().events}));
  EXPECT_EQ(PortOf(h)->line_status, GetParam().status);
}
// The last case sets 0x02 and 0x04 together and expects both events in a single report.
INSTANTIATE_TEST_SUITE_P(Status, LineStatusTest,
                         ::testing::Values(RlsCase{0x02, PORT_EVT_OVERRUN}, RlsCase{0x04, PORT_EVT_LINE_ERROR},
                                           RlsCase{0x08, PORT_EVT_LINE_ERROR},
                                           RlsCase{0x06, PORT_EVT_OVERRUN | PORT_EVT_LINE_ERROR}));

TEST_F(PortRfcTest, SendErrorAndOverrunGoToThePeerAsRls) {
  const uint16_t h = Client(3);
  EXPECT_EQ(PORT_SendError(h, PORT_ERR_FRAME), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take(), (std::vector<std::string>{Fmt("RLS %d 0x04", Dlci(h))}));
  const uint16_t s = Server(9);
  EXPECT_EQ(PORT_SendError(s, PORT_ERR_FRAME), PORT_RES_NOT_OPEN);  // no multiplexer
}

// A management callback that removes its port from inside the callback.
uint16_t g_remove_in_cb = 0;
void RemovingMgmtCb(uint32_t code, uint16_t h) {
  g_mgmt.push_back({code, h});
  // The handle is compared so that the callback removes only the chosen port. With g_remove_in_cb
  // at 0 it merely records, as no port has handle 0.
  if (h == g_remove_in_cb) RFCOMM_RemoveConnection(h);
}
void RemovingEvCb(uint32_t ev, uint16_t h) {
  g_events.push_back({ev, h});
  // The removal waits for the closed event; other events are only recorded.
  if (h == g_remove_in_cb && (ev & PORT_EVT_CLOSED)) RFCOMM_RemoveConnection(h);
}

TEST_F(PortRfcTest, UserClosingFromItsCallbackGetsOneEnd) {
  const uint16_t h = Client(3);
  g_remove_in_cb = h;
  // The callbacks are swapped in the record itself, after Client() has brought the port up with
  // the plain recording ones.
  PortOf(h)->p_callback = RemovingEvCb;
  PortOf(h)->p_mgmt_callback = RemovingMgmtCb;
  PortOf(h)->rfc.state = RFC_DLC_STATE_CLOSED;
  PORT_CloseInd(McbOf(h));
  EXPECT_FALSE(PortOf(h)->in_use);
  // The removal runs inside the closing of the same port, so it must not lead to a second
  // management report or a second release.
  EXPECT_EQ(g_mgmt.size(), 1u);
  // The variable outlives this test and handles are reused, so it is reset here.
  g_remove_in_cb = 0;
  ExpectNoBufferHeld();
}

TEST_F(PortRfcTest, ServerRemovedWhileItsPeerWaitsForSecurityIsRefused) {
  const uint16_t s = Server(2);
  tRFC_MCB* m = PeerMux();
  PORT_ParNegInd(m, 4, 500, RFCOMM_PN_CONV_LAYER_CBFC_I, 7);
  // This puts the DLC at the point where the peer's SABM has arrived and its security check is
  // still running.
  PortOf(s)->rfc.state = RFC_DLC_STATE_TERM_WAIT_SEC_CHECK;
  EXPECT_EQ(RFCOMM_RemoveServer(s), PORT_SUCCESS);
  // The record may not be freed yet, because the answer to the security check will still arrive
  // for this DLCI.
  EXPECT_EQ(PortOf(s)->state, PORT_STATE_CLOSING);
  g_rfc.Take();
  PORT_DlcEstablishInd(m, 4, 1685);  // security done only now
  // Result 1 refuses the peer that was let through too late, and only after that is the record
  // freed.
  EXPECT_EQ(g_rfc.Take().front(), "DlcEstablishRsp 4 mtu:0 res:1");
  EXPECT_FALSE(PortOf(s)->in_use);
  EXPECT_TRUE(g_mgmt.empty());  // the removal cleared the callback
}

TEST_F(PortRfcTest, RemoveServerEndsAKeptPortForGood) {
  const uint16_t s = Server(2);
  tRFC_MCB* m = PeerMux();
  Accept(m, 4);
  EXPECT_EQ(RFCOMM_RemoveServer(s), PORT_SUCCESS);
  EXPECT_EQ(g_rfc.Take().back(), "DlcReleaseReq 4");
  // RFCOMM's side of the release is played by hand: the DLC is marked closed and the port is then
  // told so. Until that moment the removed server keeps its record.
  PortOf(s)->rfc.state = RFC_DLC_STATE_CLOSED;
  port_rfc_closed(PortOf(s), PORT_MGMT_CLOSED);
  EXPECT_FALSE(PortOf(s)->in_use);
  // RemoveConnection instead re-arms it.
  const uint16_t s2 = Server(3);
  Accept(m, 6);
  EXPECT_EQ(RFCOMM_RemoveConnection(s2), PORT_SUCCESS);
  PortOf(s2)->rfc.state = RFC_DLC_STATE_CLOSED;
  port_rfc_closed(PortOf(s2), PORT_MGMT_CLOSED);
  // Ending the connection alone leaves the server registered, so the same closing steps return
  // this port to listening instead of freeing it.
  EXPECT_TRUE(PortOf(s2)->in_use);
  EXPECT_EQ(PortOf(s2)->state, PORT_STATE_OPENING);
}

}  // namespace
}  // namespace porttest
