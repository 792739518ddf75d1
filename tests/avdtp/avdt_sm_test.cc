// AVDTP's channel and stream state machines over the HCI edge: both roles of
// a stream's life, every time-out, the media path with its confirms, and
// the refusals of channels nobody waits for.
#include "tests/avdtp/avdt_test_env.h"

namespace avdttest {
namespace {

// The signalling channel has already taken 0x0040 by then, so L2CAP gives the media channel the
// next identifier.
constexpr uint16_t kMediaLcid = 0x0041;  // our media channel when the peer opens it second

// DataCb keeps the buffers it is given, so the test owns them: each must be freed once, either in
// the test body or in TearDown.
std::vector<BT_HDR*> g_rx;  // media handed to a data callback
uint32_t g_rx_ts = 0;
void DataCb(uint8_t, BT_HDR* p, uint32_t ts, uint8_t) {
  g_rx.push_back(p);
  g_rx_ts = ts;
}

// One command from the peer and the answer it must get, both as hex text. A null out means that no
// answer may be sent.
struct CmdCaseRow {
  const char* in;
  const char* out;
};

class SmTest : public AvdtTest {
 protected:
  // Frees media that a failed assertion left behind while the base environment is still up. The
  // list is cleared because it is a global, and the next test would otherwise free the same
  // buffers again.
  void TearDown() override {
    for (BT_HDR* p : g_rx) GKI_freebuf(p);
    g_rx.clear();
    AvdtTest::TearDown();
  }
  // The peer configures stream h (its own SEID 1), opens it, and opens the
  // media channel; the stream ends in SCB_OPEN_ST as acceptor.
  void PeerOpensStream(uint8_t h) {
    // A SEID sits in the upper six bits of its octet, hence h << 2: handle 1 goes out as 04. The
    // next 04 is the peer's own SEID 1, 01 00 is media transport without data, and 07 06 starts
    // the six codec octets.
    Cmd(Fmt("00 03 %02x 04 01 00 07 06 00 00 21 15 02 35", h << 2));
    ASSERT_EQ(g_last_evt, AVDT_CONFIG_IND_EVT);
    ASSERT_EQ(AVDT_ConfigRsp(h, 0, 0, 0), AVDT_SUCCESS);
    EXPECT_EQ(Out(), std::vector<std::string>{"02 03"});
    Cmd(Fmt("10 06 %02x", h << 2));
    EXPECT_EQ(Out(), std::vector<std::string>{"12 06"});
    ASSERT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_OPENING_ST);
    // Needs the signalling channel to hold 0x0040 and no other channel to be open. Otherwise our
    // end would not be kMediaLcid, and the configuration sent by PeerOpens would miss it.
    PeerOpens(kMediaPeer, kMediaLcid);
    ASSERT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_OPEN_ST);
    Out();
  }
  void PeerStarts(uint8_t h) {
    Cmd(Fmt("20 07 %02x", h << 2));
    EXPECT_EQ(Out(), std::vector<std::string>{"22 07"});
    ASSERT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_STREAM_ST);
    // Drops the start indication too, so that callers compare g_cb with later events alone.
    g_cb.clear();
  }
  // A media payload with room in front for the headers.
  static BT_HDR* Payload(uint16_t n, uint8_t fill) {
    // The tests pass the buffer to AVDT_WriteReq and do not free it afterwards.
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = AVDT_MEDIA_OFFSET;
    p->len = n;
    p->event = 0;
    p->layer_specific = 0;
    std::memset(bt_hdr_data(p), fill, n);
    return p;
  }
  // Answers L2CAP's connect request to PSM 0x19 from our cid with peer_cid,
  // and runs the configuration both ways.
  void PeerAccepts(uint16_t our_cid, uint16_t peer_cid) {
    // Our connect request must already be waiting in the sent packets. The peer's response has to
    // repeat its identifier, so that is read before anything else is sent.
    const std::vector<std::string> sig = SigSent();
    const uint8_t id = IdOf(sig, "02 ");
    // The response names the peer's channel first and ours second, low octet first: 0x0050 and
    // 0x0040 become 50 00 40 00. The zeros after them mean success.
    Sig(Fmt("03 %02x 08 00 %02x %02x %02x %02x 00 00 00 00", id, peer_cid & 0xFF, peer_cid >> 8, our_cid & 0xFF,
            our_cid >> 8));
    const std::vector<std::string> cfg = SigSent();
    // This is the identifier of our configure request, not a channel number. The peer's acceptance
    // below must carry it.
    const uint8_t cid = IdOf(cfg, "04 ");
    // The peer's own request, with the MTU option 01 02 a0 02, which is 0x02a0 or 672. The channel
    // opens only when this direction and ours are both configured.
    Sig(Fmt("04 31 08 00 %02x %02x 00 00 01 02 a0 02", our_cid & 0xFF, our_cid >> 8));
    Sig(Fmt("05 %02x 06 00 %02x %02x 00 00 00 00", cid, our_cid & 0xFF, our_cid >> 8));
    // Throws away our remaining L2CAP answers. AVDTP bytes for other channels stay in pending_ and
    // can still be read with Out.
    SigSent();
  }
};

TEST_F(SmTest, AnAcceptorRunsConfigureOpenStartSuspendClose) {
  const uint8_t h = Stream();
  PeerOpens(kSigPeer, kSigLcid);
  ASSERT_FALSE(g_cb.empty());
  // Handle 0 marks an event of the signalling channel as a whole; events of a stream carry its own
  // handle, here 1.
  EXPECT_EQ(g_cb.back(), "h0 ev16 err00");
  EXPECT_EQ(g_last.hdr.err_param, 1) << "the peer opened the channel";
  g_cb.clear();
  Out();

  Cmd("00 03 04 04 01 00 07 06 00 00 21 15 02 35");
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev4 err00"});
  EXPECT_EQ(g_last.config_ind.int_seid, 1);
  EXPECT_TRUE(Out().empty()) << "answered by the application";
  // Each command uses a new transaction label in the upper four bits, and the answer repeats it:
  // 10 is rejected with 13. The 00 is the service category and the last 13 the error code.
  Cmd("10 03 04 04 01 00 07 06 00 00 21 15 02 35");
  EXPECT_EQ(Out(), std::vector<std::string>{"13 03 00 13"}) << "in use while the first is unanswered";
  ASSERT_EQ(AVDT_ConfigRsp(h, 0, 0, 0), AVDT_SUCCESS);
  EXPECT_EQ(Out(), std::vector<std::string>{"02 03"});
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_CONF_ST);
  Cmd("20 03 04 04 01 00 07 06 00 00 21 15 02 35");
  EXPECT_EQ(Out(), std::vector<std::string>{"23 03 00 13"});
  Cmd("30 04 04");
  // The answer holds the values the peer configured, 21 15, and not the end point's full
  // capabilities ff ff.
  EXPECT_EQ(Out(), std::vector<std::string>{"32 04 01 00 07 06 00 00 21 15 02 35"});

  Cmd("40 06 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"42 06"});
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_OPENING_ST);
  // The timer limits the wait for the media channel. It must stop once that channel is open, or it
  // would later abort a healthy stream; the check after PeerOpens covers this.
  EXPECT_TRUE(avdt_scb_by_hdl(h)->timer_entry.in_use);
  g_cb.clear();
  // An MTU other than the default 672 shows that the indication reports what the peer configured.
  PeerOpens(kMediaPeer, kMediaLcid, 895);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev3 err00"});
  EXPECT_EQ(g_last.open_ind.peer_mtu, 895);
  EXPECT_EQ(g_last.open_ind.lcid, kMediaLcid);
  EXPECT_EQ(AVDT_GetL2CapChannel(h), kMediaLcid);
  EXPECT_FALSE(avdt_scb_by_hdl(h)->timer_entry.in_use);
  Out();
  g_cb.clear();

  Cmd("50 07 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"52 07"});
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev6 err00"});
  Cmd("60 07 04");
  // A start can name several streams, so the reject gives the SEID that failed, 04, before the
  // error 31.
  EXPECT_EQ(Out(), std::vector<std::string>{"63 07 04 31"}) << "already streaming";
  Cmd("70 09 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"72 09"});
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_OPEN_ST);
  // Starts again from the open state, so that the close below is sent to a running stream.
  Cmd("80 07 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"82 07"});
  g_cb.clear();

  Cmd("90 08 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"92 08"});
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_CLOSING_ST);
  // Accepting the close does not free the stream. That happens when the peer disconnects the media
  // channel, our 0x0041 and its 0x0042, and only then is the close indicated.
  Sig("06 0a 04 00 41 00 42 00");
  EXPECT_EQ(SigSent().back(), "07 0a 04 00 41 00 42 00");
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev10 err00"});
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_IDLE_ST);
  EXPECT_FALSE(avdt_scb_by_hdl(h)->in_use);
  // Configurable again.
  Cmd("a0 03 04 04 01 00 07 06 00 00 21 15 02 35");
  // The close was the event before this one, so a configuration indication here proves that the
  // freed end point was taken again.
  EXPECT_EQ(g_last_evt, AVDT_CONFIG_IND_EVT);
}

TEST_F(SmTest, AnInitiatorOpensWithSetConfigurationThenOpenThenTheMediaChannel) {
  const uint8_t h = Stream(AVDT_TSEP_SRC);
  tAVDT_SEP_CONFIG cfg = SbcCaps();
  ASSERT_EQ(AVDT_OpenReq(h, kPeer, 2, &cfg), AVDT_SUCCESS);
  // The request is accepted at once, but its command waits in the queue until the signalling
  // channel has been opened.
  ASSERT_EQ(avdt_ccb_by_bd(kPeer)->cmd_q.count, 1) << "nothing before the channel is open";
  PeerAccepts(0x0040, 0x0050);
  // Here 08 is the peer's SEID 2 and 04 our SEID 1, each shifted left by two. Later commands name
  // the stream by the peer's SEID alone.
  EXPECT_EQ(Out(0x0050), std::vector<std::string>{"00 03 08 04 01 00 07 06 00 00 ff ff 02 35"});
  Rx(0x0040, "02 03");
  EXPECT_EQ(Out(0x0050), std::vector<std::string>{"10 06 08"});
  Rx(0x0040, "12 06");
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_OPENING_ST);
  g_cb.clear();
  // The accepted open made us send a second connect request, which PeerAccepts now finds and
  // answers. The open is confirmed to the application only after this channel is configured.
  PeerAccepts(0x0041, 0x0051);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev2 err00"});
  EXPECT_EQ(g_last.open_cfm.peer_mtu, 672);
  EXPECT_EQ(g_last.open_cfm.lcid, 0x0041);
  g_cb.clear();
  uint8_t hl[] = {h};
  ASSERT_EQ(AVDT_StartReq(hl, 1), AVDT_SUCCESS);
  EXPECT_EQ(Out(0x0050), std::vector<std::string>{"20 07 08"}) << "the peer's SEID";
  Rx(0x0040, "22 07");
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev5 err00"});
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_STREAM_ST);
  ASSERT_EQ(AVDT_SuspendReq(hl, 1), AVDT_SUCCESS);
  EXPECT_EQ(Out(0x0050), std::vector<std::string>{"30 09 08"});
  // The peer rejects with error 31 for its SEID 2. The application gets that code in the suspend
  // confirm.
  Rx(0x0040, "33 09 08 31");
  EXPECT_EQ(g_cb.back(), "h1 ev7 err31");
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_STREAM_ST) << "a refused suspend keeps streaming";
  ASSERT_EQ(AVDT_CloseReq(h), AVDT_SUCCESS);
  EXPECT_EQ(Out(0x0050), std::vector<std::string>{"40 08 08"});
  // As initiator we disconnect the media channel ourselves once the close is accepted. The close
  // confirm waits for the peer's disconnect response.
  Rx(0x0040, "42 08");
  const std::vector<std::string> sig = SigSent();
  const uint8_t id = IdOf(sig, "06 ");
  EXPECT_EQ(sig.back(), Fmt("06 %02x 04 00 51 00 41 00", id));
  Sig(Fmt("07 %02x 04 00 51 00 41 00", id));
  EXPECT_EQ(g_cb.back(), "h1 ev9 err00");
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_IDLE_ST);
}

TEST_F(SmTest, EveryTimeoutFiresAndIsReported) {
  const uint8_t src = Stream(AVDT_TSEP_SRC);
  const uint8_t snk = Stream(AVDT_TSEP_SNK);
  OpenSig();
  Out();
  tAVDT_CCB* p_ccb = avdt_ccb_by_bd(kPeer);

  // Response timer: a DISCOVER never answered.
  tAVDT_SEP_INFO info[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, info, 2, CtrlCb), AVDT_SUCCESS);
  ASSERT_EQ(Out().size(), 1u);
  // One timer entry of the channel serves for response, retransmission and idle time-outs. Expire
  // therefore checks the type as well, so a wrong timer running here fails the test.
  Expire(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RSP);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h0 ev0 err08"});
  g_cb.clear();

  // Retransmission timer: a SET_CONFIGURATION never answered fails, not resent.
  tAVDT_SEP_CONFIG cfg = SbcCaps();
  ASSERT_EQ(AVDT_OpenReq(src, kPeer, 3, &cfg), AVDT_SUCCESS);
  ASSERT_EQ(Out().size(), 1u);
  Expire(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_RET);
  EXPECT_EQ(g_cb, std::vector<std::string>{Fmt("h%u ev2 err08", src)});
  // The failed command must leave nothing behind: no repeat on the channel, and the source stream
  // idle again.
  EXPECT_TRUE(Out().empty()) << "no second command";
  EXPECT_EQ(avdt_scb_by_hdl(src)->state, AVDT_SCB_IDLE_ST);
  g_cb.clear();

  // Transport channel timer: the peer answers OPEN's response but never
  // opens the media channel; we abort.
  Cmd(Fmt("00 03 %02x 04 01 00 07 06 00 00 21 15 02 35", snk << 2));
  ASSERT_EQ(AVDT_ConfigRsp(snk, 0, 0, 0), AVDT_SUCCESS);
  Cmd(Fmt("10 06 %02x", snk << 2));
  // Both answers are collected in one go: the accepted configuration and the accepted open, each
  // with its own label.
  EXPECT_EQ(Out(), (std::vector<std::string>{"02 03", "12 06"}));
  EXPECT_FALSE(p_ccb->timer_entry.in_use) << "a stream holds the channel";
  Expire(&avdt_scb_by_hdl(snk)->timer_entry, BTU_TTYPE_AVDT_SCB_TC);
  const std::vector<std::string> out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Hex(out[0])[1], AVDT_SIG_ABORT);
  // This SEID came from the peer's configuration command, where it followed ours. The sink's own
  // SEID here is 2 and would be sent as 08.
  EXPECT_EQ(Hex(out[0])[2], 0x04) << "the peer's SEID";
  EXPECT_EQ(avdt_scb_by_hdl(snk)->state, AVDT_SCB_CLOSING_ST);
  g_cb.clear();
  // Builds the acceptance from the label of our abort: a first octet of 20 is answered with 22. An
  // answer with another label would not match the command.
  Cmd(Fmt("%x2 0a", Hex(out[0])[0] >> 4));
  // There is no media channel to disconnect, so the accepted abort alone ends the stream and
  // confirms the close.
  EXPECT_EQ(g_cb, std::vector<std::string>{Fmt("h%u ev9 err00", snk)});
  EXPECT_EQ(avdt_scb_by_hdl(snk)->state, AVDT_SCB_IDLE_ST);

  // Idle timer: no stream holds the channel any more; it closes.
  ASSERT_TRUE(p_ccb->timer_entry.in_use);
  SigSent();
  Expire(&p_ccb->timer_entry, BTU_TTYPE_AVDT_CCB_IDLE);
  const std::vector<std::string> sig = SigSent();
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig.back().substr(0, 2), "06");
  EXPECT_EQ(p_ccb->state, AVDT_CCB_CLOSING_ST);
  Sig(Fmt("07 %02x 04 00 41 00 40 00", IdOf(sig, "06 ")));
  EXPECT_EQ(g_cb.back(), "h0 ev17 err00");
  // The channel block is freed once the peer confirms the disconnect, so p_ccb must not be used
  // after this.
  EXPECT_EQ(avdt_ccb_by_bd(kPeer), nullptr);
}

TEST_F(SmTest, AStreamWhosePeerNeverClosesTheMediaChannelClosesItAfterTheTimer) {
  const uint8_t h = Stream();
  OpenSig();
  Out();
  PeerOpensStream(h);
  PeerStarts(h);
  Cmd("30 08 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"32 08"});
  SigSent();
  // The stream uses the same timer and type for both waits on the media channel, the one for its
  // opening and this one for its closing.
  Expire(&avdt_scb_by_hdl(h)->timer_entry, BTU_TTYPE_AVDT_SCB_TC);
  const std::vector<std::string> sig = SigSent();
  ASSERT_FALSE(sig.empty());
  EXPECT_EQ(sig.back(), Fmt("06 %02x 04 00 42 00 41 00", IdOf(sig, "06 ")));
  Sig(Fmt("07 %02x 04 00 42 00 41 00", IdOf(sig, "06 ")));
  // The application gets the same close indication as when the peer disconnects the channel
  // itself.
  EXPECT_EQ(g_cb.back(), "h1 ev10 err00");
}

TEST_F(SmTest, MediaWritesCarryTheRtpHeaderAndAreConfirmed) {
  const uint8_t h = Stream(AVDT_TSEP_SRC);
  OpenSig();
  Out();
  PeerOpensStream(h);
  // Open but not streaming: refused through the confirm.
  g_cb.clear();
  // The return value only says that the request was taken. The packet's fate comes in event 15,
  // here with error 31.
  ASSERT_EQ(AVDT_WriteReq(h, Payload(4, 0x11), 100, 0x60), AVDT_SUCCESS);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev15 err31"});
  EXPECT_TRUE(Out(kMediaPeer).empty());
  PeerStarts(h);
  for (uint32_t i = 0; i < 3; ++i) {
    ASSERT_EQ(AVDT_WriteReq(h, Payload(4, 0x22), 1000 + 128 * i, 0x60), AVDT_SUCCESS);
  }
  // The 12 octets are 80 for version 2, payload type 60, the sequence number, the timestamp and a
  // zero source. Timestamps 1000, 1128 and 1256 are 3e8, 468 and 4e8. Numbering starts at 0, so
  // the write refused above used no number.
  EXPECT_EQ(Out(kMediaPeer), (std::vector<std::string>{"80 60 00 00 00 00 03 e8 00 00 00 00 22 22 22 22",
                                                       "80 60 00 01 00 00 04 68 00 00 00 00 22 22 22 22",
                                                       "80 60 00 02 00 00 04 e8 00 00 00 00 22 22 22 22"}));
  EXPECT_EQ(g_cb, (std::vector<std::string>{"h1 ev15 err00", "h1 ev15 err00", "h1 ev15 err00"}));
  g_cb.clear();

  // Congested: at most one packet waits, the newest.
  tAVDT_TC_TBL* p_tbl = avdt_ad_tc_tbl_by_lcid(kMediaLcid);
  ASSERT_NE(p_tbl, nullptr);
  avdt_ad_tc_cong_ind(p_tbl, TRUE);
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(AVDT_WriteReq(h, Payload(2, static_cast<uint8_t>(0x30 + i)), 0, 0x60), 0);
  EXPECT_TRUE(Out(kMediaPeer).empty());
  EXPECT_TRUE(g_cb.empty());
  avdt_ad_tc_cong_ind(p_tbl, FALSE);
  // The three writes took the numbers 3, 4 and 5. Only the last, filled with 32, goes out, so the
  // receiver sees a gap where the replaced packets were.
  EXPECT_EQ(Out(kMediaPeer), std::vector<std::string>{"80 60 00 05 00 00 00 00 00 00 00 00 32 32"});
  // Three writes give a single confirm: the two replaced packets are not confirmed at all.
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev15 err00"});
  g_cb.clear();

  // A packet L2CAP refuses (larger than the peer's MTU) is not confirmed as sent.
  ASSERT_EQ(AVDT_WriteReq(h, Payload(700, 0x44), 0, 0x60), AVDT_SUCCESS);
  // The 700 octets of payload and 12 of header make 712, above the 672 the peer configured.
  EXPECT_TRUE(Out(kMediaPeer).empty());
  EXPECT_EQ(g_cb, std::vector<std::string>{"h1 ev15 err31"});
  g_cb.clear();

  // A suspend frees the held packet and confirms it as dropped.
  avdt_ad_tc_cong_ind(p_tbl, TRUE);
  ASSERT_EQ(AVDT_WriteReq(h, Payload(2, 0x55), 0, 0x60), 0);
  Cmd("70 09 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"72 09"});
  // The order matters: the suspend is indicated first, then the held packet is confirmed as
  // dropped.
  EXPECT_EQ(g_cb, (std::vector<std::string>{"h1 ev8 err00", "h1 ev15 err31"}));
  EXPECT_EQ(AVDT_WriteReq(9, Payload(2, 0), 0, 0), AVDT_BAD_HANDLE);
}

TEST_F(SmTest, ReceivedMediaIsCutToItsPayload) {
  struct RtpCase {
    const char* name;
    const char* pkt;
    int payload;  // -1: dropped
    uint8_t first;
  };
  // The payload is what remains after the fixed 12 octets and the optional parts. In the padding
  // case the last octet, 04, removes four octets including itself and leaves aa bb. In the third
  // case 12 + 8 for two sources + 4 + 4 for the extension makes 28, leaving cc. The dropped cases
  // claim more than they hold: 8f announces 15 sources, or 60 octets, with one octet present.
  const RtpCase cases[] = {
      {"plain", "80 60 00 07 00 00 00 10 00 00 00 00 aa bb", 2, 0xaa},
      {"padding of 4", "a0 60 00 07 00 00 00 10 00 00 00 00 aa bb cc dd ee 04", 2, 0xaa},
      {"2 csrcs and an extension of 1", "92 60 00 07 00 00 00 10 00 00 00 00 01 01 01 01 02 02 02 02 be de 00 01 "
                                         "09 09 09 09 cc", 1, 0xcc},
      {"shorter than its header", "80 60 00 07 00 00", -1, 0},
      {"csrcs past the end", "8f 60 00 07 00 00 00 10 00 00 00 00 aa", -1, 0},
      {"extension past the end", "90 60 00 07 00 00 00 10 00 00 00 00 be de ff ff", -1, 0},
      {"padding past the end", "a0 60 00 07 00 00 00 10 00 00 00 00 aa ff", -1, 0},
  };
  // Built by hand because Stream sets no data callback, and without one there would be nothing to
  // observe.
  tAVDT_CS cs{};
  cs.cfg = SbcCaps();
  cs.p_ctrl_cback = CtrlCb;
  cs.p_data_cback = DataCb;
  cs.mtu = 672;
  cs.flush_to = 0xFFFF;
  cs.tsep = AVDT_TSEP_SNK;
  uint8_t h = 0;
  ASSERT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
  OpenSig();
  Out();
  PeerOpensStream(h);
  Rx(kMediaLcid, "80 60 00 07 00 00 00 10 00 00 00 00 aa bb");
  EXPECT_TRUE(g_rx.empty()) << "not streaming yet";
  PeerStarts(h);
  for (const RtpCase& c : cases) {
    SCOPED_TRACE(c.name);
    Rx(kMediaLcid, c.pkt);
    if (c.payload < 0) {
      // This holds only because each delivered packet is removed from g_rx at the end of its
      // round.
      EXPECT_TRUE(g_rx.empty());
      continue;
    }
    ASSERT_EQ(g_rx.size(), 1u);
    EXPECT_EQ(g_rx[0]->len, c.payload);
    EXPECT_EQ(bt_hdr_data(g_rx[0])[0], c.first);
    EXPECT_EQ(g_rx[0]->layer_specific, 7) << "the sequence number";
    EXPECT_EQ(g_rx_ts, 0x10u);
    // Freed and removed here, so that TearDown does not free it a second time and the next round
    // again expects exactly one packet.
    GKI_freebuf(g_rx[0]);
    g_rx.clear();
  }
}

TEST_F(SmTest, ReportsShorterThanTheirFieldsAreDropped) {
  struct ReportCase {
    const char* name;
    const char* rpt;
    const char* got;  // null: no callback
  };
  // The receiver report's loss count is the three octets 01 02 03, which is 66051, and its
  // sequence number 00 00 01 00 is 256. The overlong cname claims nine octets where two follow.
  const ReportCase cases[] = {
      {"receiver report", "81 c9 00 06 00 00 00 01 05 01 02 03 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "h1 rr lost=66051 seq=256"},
      {"receiver report cut short", "81 c9 00 06 00 00 00 01 05 01 02", nullptr},
      {"sender report", "80 c8 00 06 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 09 00 00 00 00",
       "h1 sr pkts=9"},
      {"sender report cut short", "80 c8 00 06 00 00 00 01 00 00 00 00", nullptr},
      {"cname", "81 ca 00 03 00 00 00 01 01 03 61 62 63 00", "h1 sdes abc"},
      {"cname longer than the packet", "81 ca 00 03 00 00 00 01 01 09 61 62", nullptr},
      {"sdes item that is not cname", "81 ca 00 03 00 00 00 01 02 03 61 62 63 00", nullptr},
      {"unknown type", "81 cc 00 01 00 00 00 01", nullptr},
      {"shorter than a header", "81 c9", nullptr},
  };
  const uint8_t h = Stream(AVDT_TSEP_SRC, AVDT_PSC_TRANS | AVDT_PSC_REPORT);
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_reports.clear();
    const Bytes b = Hex(c.rpt);
    // Calls the report handler directly, so the stream needs no peer, no configuration and no open
    // channel.
    avdt_scb_hdl_report(avdt_scb_by_hdl(h), b.data(), static_cast<uint16_t>(b.size()));
    if (c.got == nullptr) {
      // The message is evaluated only if the check fails, and then g_reports has a first element.
      EXPECT_TRUE(g_reports.empty()) << g_reports[0];
    } else {
      EXPECT_EQ(g_reports, std::vector<std::string>{c.got});
    }
  }
}

TEST_F(SmTest, ChannelsNobodyWaitsForAreRefused) {
  Stream();
  OpenSig();
  // A media channel before any configuration: no such PSM user waiting.
  Sig("02 09 04 00 19 00 43 00");
  // Result 2 tells the peer that the PSM is not supported. An end point exists, but it is not
  // waiting for a media channel.
  EXPECT_EQ(SigSent().back(), "03 09 08 00 41 00 43 00 02 00 00 00");
  // A second signalling channel while one is open: the same.
  Sig("02 0a 04 00 19 00 44 00");
  EXPECT_EQ(SigSent().back(), "03 0a 08 00 42 00 44 00 02 00 00 00");
  Cmd("00 01");
  // The refusals left the signalling channel usable. In the answer 04 is SEID 1 with the in-use
  // bit clear, and 08 marks an audio sink.
  EXPECT_EQ(Out(), std::vector<std::string>{"02 01 04 08"});
}

TEST_F(SmTest, BothSidesOpeningTheSignallingChannelKeepOurs) {
  tAVDT_SEP_INFO info[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, info, 2, CtrlCb), AVDT_SUCCESS);
  // Kept now because the identifier of our request is needed below, after other signalling has
  // been taken.
  const std::vector<std::string> ours = SigSent();
  ASSERT_FALSE(ours.empty());
  Sig("02 0b 04 00 19 00 45 00");
  // The peer's request is refused with result 4, no resources, while ours on 0x0040 stays pending
  // and is completed next.
  EXPECT_EQ(SigSent().back(), "03 0b 08 00 41 00 45 00 04 00 00 00");
  Sig(Fmt("03 %02x 08 00 50 00 40 00 00 00 00 00", IdOf(ours, "02 ")));
  const std::vector<std::string> cfg = SigSent();
  Sig("04 31 08 00 40 00 00 00 01 02 a0 02");
  Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", IdOf(cfg, "04 ")));
  EXPECT_EQ(Out(0x0050), std::vector<std::string>{"00 01"}) << "the discover waited for the channel";
}

TEST_F(SmTest, AFullTransportTableRefusesChannelsInsteadOfUsingANullEntry) {
  // Takes every entry out of the unused state, so that the search for a free one finds none.
  for (tAVDT_TC_TBL& t : avdt_cb.ad.tc_tbl) t.state = AVDT_AD_ST_IDLE;
  Sig("02 07 04 00 19 00 41 00");
  EXPECT_EQ(SigSent().back(), "03 07 08 00 40 00 41 00 04 00 00 00");
  EXPECT_EQ(avdt_ccb_by_bd(kPeer), nullptr) << "no channel block left behind";
  // Our own request for a new peer: the signalling channel cannot be had.
  const BD_ADDR other = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02};
  tAVDT_SEP_INFO info[2];
  ASSERT_EQ(AVDT_DiscoverReq(other, info, 2, CtrlCb), AVDT_SUCCESS);
  // The request itself returned success, so the failure has to arrive by callback: first the
  // discover with error 07, then a disconnect for the channel that was not opened.
  EXPECT_EQ(g_cb, (std::vector<std::string>{"h0 ev0 err07", "h0 ev17 err00"}));
  EXPECT_EQ(avdt_ccb_by_bd(other), nullptr);
}

TEST_F(SmTest, AStreamBoundToOnePeerTakesNoCommandsFromAnother) {
  const uint8_t h = Stream();
  OpenSig();
  Out();
  Cmd("00 03 04 04 01 00 07 06 00 00 21 15 02 35");
  ASSERT_EQ(AVDT_ConfigRsp(h, 0, 0, 0), AVDT_SUCCESS);
  EXPECT_EQ(Out(), std::vector<std::string>{"02 03"});
  // A second peer on its own link and signalling channel.
  const BD_ADDR peer2 = {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x09};
  Link(0x0002, peer2);
  // The opening is written out because PeerOpens sends on the default link. Our end is 0x0041,
  // since the first peer's signalling channel holds 0x0040.
  Rx(L2CAP_SIGNALLING_CID, "02 07 04 00 19 00 61 00", 0x0002);
  tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, 0x0041);
  ASSERT_NE(c, nullptr);
  Rx(L2CAP_SIGNALLING_CID, "04 08 08 00 41 00 00 00 01 02 a0 02", 0x0002);
  Rx(L2CAP_SIGNALLING_CID, Fmt("05 %02x 06 00 41 00 00 00 00 00", c->local_id), 0x0002);
  ASSERT_NE(avdt_ccb_by_bd(peer2), nullptr);
  ASSERT_EQ(avdt_ccb_by_bd(peer2)->state, AVDT_CCB_OPEN_ST);
  Out(0x0061);
  g_cb.clear();
  // Commands that touch the stream are refused as if it were in the wrong state or in use, and the
  // abort gets no answer at all. Discover is still served: 06 is SEID 1 with the in-use bit 02
  // set.
  const CmdCaseRow rows[] = {
      {"00 06 04", "03 06 31"},
      {"10 03 04 04 01 00 07 06 00 00 21 15 02 35", "13 03 00 13"},
      {"20 04 04", "23 04 31"},
      {"30 0a 04", nullptr},
      {"40 01", "42 01 06 08"},
  };
  for (const CmdCaseRow& r : rows) {
    SCOPED_TRACE(r.in);
    Rx(0x0041, r.in, 0x0002);
    const std::vector<std::string> out = Out(0x0061);
    if (r.out == nullptr) {
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(out, std::vector<std::string>{r.out});
    }
  }
  EXPECT_TRUE(g_cb.empty());
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_CONF_ST);
  // The stream must still belong to the first peer. Moving it here would send later commands to
  // the wrong device.
  EXPECT_EQ(avdt_scb_by_hdl(h)->p_ccb, avdt_ccb_by_bd(kPeer));
  EXPECT_TRUE(Out().empty()) << "nothing went to the first peer";
}

TEST_F(SmTest, ACommandWithoutABufferFailsAtOnceAndTheNextOneGoesOut) {
  OpenSig();
  Out();
  // Empties the pool that command buffers come from. The buffers must be given back before the
  // second request, which is expected to succeed.
  std::vector<void*> held;
  while (void* p = GKI_getpoolbuf(GKI_POOL_ID_2)) held.push_back(p);
  tAVDT_SEP_INFO info[2];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, info, 2, CtrlCb), AVDT_SUCCESS);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h0 ev0 err81"});
  // If the channel stayed busy after the failure, the next request would be turned away, as no
  // answer could ever arrive to release it.
  EXPECT_FALSE(avdt_ccb_by_bd(kPeer)->proc_busy) << "nobody waits for ever";
  for (void* p : held) GKI_freebuf(p);
  g_cb.clear();
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, info, 2, CtrlCb), AVDT_SUCCESS);
  // Label 0 shows that the failed request did not use one up.
  EXPECT_EQ(Out(), std::vector<std::string>{"00 01"});
}

TEST_F(SmTest, ApiChecksItsArguments) {
  tAVDT_CS cs{};
  cs.cfg = SbcCaps();
  cs.p_ctrl_cback = CtrlCb;
  uint8_t h = 0;
  // Recovery is not supported, so asking for it is refused. Neither refused call takes a stream,
  // as three can still be created below.
  cs.cfg.psc_mask = AVDT_PSC_TRANS | AVDT_PSC_RECOV;
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_BAD_PARAMS);
  cs.cfg.psc_mask = AVDT_PSC_TRANS;
  cs.p_ctrl_cback = nullptr;
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_BAD_PARAMS);
  cs.p_ctrl_cback = CtrlCb;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
  // Three streams fill the table, so the fourth finds no room.
  EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_NO_RESOURCES);
  // Holds valid handles despite its name. What is wrong in the first two calls is the count: 0 is
  // too few, and 4 is more than the three streams there can be.
  const uint8_t none[4] = {1, 2, 3, 1};
  EXPECT_EQ(AVDT_StartReq(none, 0), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_StartReq(none, 4), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_StartReq(none, 1), AVDT_BAD_HANDLE) << "no peer";
  tAVDT_SEP_CONFIG cfg{};
  // Valid SEIDs run from 1 to 62, so 0 and 63 are the nearest values outside.
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 0, &cfg, CtrlCb), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_GetCapReq(kPeer, 63, &cfg, CtrlCb), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_OpenReq(1, kPeer, 0, &cfg), AVDT_BAD_PARAMS);
  EXPECT_EQ(AVDT_OpenReq(7, kPeer, 1, &cfg), AVDT_BAD_HANDLE);
  EXPECT_EQ(AVDT_ConfigRsp(1, 0, 0, 0), AVDT_BAD_HANDLE) << "not in use";
  EXPECT_EQ(AVDT_DisconnectReq(kPeer, CtrlCb), AVDT_BAD_PARAMS);
  ASSERT_EQ(AVDT_GetCapReq(kPeer, 1, &cfg, CtrlCb), AVDT_SUCCESS);
  tAVDT_SEP_INFO info[1];
  // The capability request before this is still waiting for its channel, and a peer has one such
  // procedure at a time.
  EXPECT_EQ(AVDT_DiscoverReq(kPeer, info, 1, CtrlCb), AVDT_BUSY);
  const BD_ADDR b2 = {1, 2, 3, 4, 5, 6}, b3 = {1, 2, 3, 4, 5, 7};
  EXPECT_EQ(AVDT_DiscoverReq(b2, info, 1, CtrlCb), AVDT_SUCCESS);
  // The second peer took the last channel block, so a third is refused at once.
  EXPECT_EQ(AVDT_DiscoverReq(b3, info, 1, CtrlCb), AVDT_NO_RESOURCES);
  EXPECT_EQ(AVDT_ConnectReq(kPeer, 0, CtrlCb), AVDT_BUSY) << "still opening";
  // 0xFF reads the level without changing it, which the third call confirms by still returning 3.
  EXPECT_EQ(AVDT_SetTraceLevel(0xFF), 0);
  EXPECT_EQ(AVDT_SetTraceLevel(3), 3);
  EXPECT_EQ(AVDT_SetTraceLevel(0xFF), 3);
  AVDT_SetTraceLevel(0);
}

TEST_F(SmTest, ASecondConnectRequestRepeatsTheConnectIndication) {
  OpenSig();
  g_cb.clear();
  ASSERT_EQ(AVDT_ConnectReq(kPeer, 0, CtrlCb), AVDT_SUCCESS);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h0 ev16 err00"});
  // Without this the link could go down together with the signalling channel, and the reconnect
  // below would have no link to use.
  p_lcb_->idle_timeout = 4;  // the link outlives its last channel
  ASSERT_EQ(AVDT_DisconnectReq(kPeer, CtrlCb), AVDT_SUCCESS);
  const std::vector<std::string> sig = SigSent();
  ASSERT_FALSE(sig.empty());
  // A connect while closing reconnects once the channel has gone.
  g_cb.clear();
  ASSERT_EQ(AVDT_ConnectReq(kPeer, 0, CtrlCb), AVDT_SUCCESS);
  // Completes the old disconnect with the identifier saved earlier. The pending connect then sends
  // a new request, which PeerAccepts answers on our new channel 0x0041.
  Sig(Fmt("07 %02x 04 00 41 00 40 00", IdOf(sig, "06 ")));
  EXPECT_TRUE(g_cb.empty()) << "no disconnect while a reconnect is pending";
  PeerAccepts(0x0041, 0x0052);
  EXPECT_EQ(g_cb, std::vector<std::string>{"h0 ev16 err00"});
  // The parameter tells who opened the channel: 0 for us, 1 for the peer, as in the acceptor test.
  EXPECT_EQ(g_last.hdr.err_param, 0) << "we opened it";
}

}  // namespace
}  // namespace avdttest
