// AVDTP signalling over the HCI edge: what a peer's command is answered
// with, how long messages are cut at the peer's MTU and joined again, the
// transaction labels, and the configuration codec.
#include "tests/avdtp/avdt_test_env.h"

namespace avdttest {
namespace {

using MsgTest = AvdtTest;

// One received signalling packet and the one answer it must get (empty: none).
struct CmdCase {
  const char* name;
  // Hex octets. The first holds the label in its high nibble, the packet type in bits 2-3 and the
  // message type in bits 0-1; the signal follows. "10 02 04" is label 1, a single packet, a
  // command, signal 2, and SEID 1 shifted left by two.
  const char* in;
  // Null means that the packet must draw no answer at all, not even a reject.
  const char* out;
};

// All cases run in order on one stream and one signalling channel, so each must leave the stream
// idle for the next. A case that configured the stream would change what the "while idle" rows get
// back.
TEST_F(MsgTest, CommandsAreAnsweredOrRejectedAsTheirParametersSay) {
  // An answer repeats the command's label; its low two bits are 2 for accept, 3 for reject and 1
  // for a general reject. Signals are cut to six bits, so fe comes back as 3e. Rejects differ in
  // layout: set configuration and reconfigure put a category before the error, start and suspend
  // put the SEID there, and the others carry the error alone.
  const CmdCase cases[] = {
      {"discover lists the sink", "00 01", "02 01 04 08"},
      {"capabilities of seid 1", "10 02 04", "12 02 01 00 07 06 00 00 ff ff 02 35"},
      {"all capabilities of seid 1", "10 0c 04", "12 0c 01 00 07 06 00 00 ff ff 02 35"},
      {"capabilities of an unknown seid", "20 02 14", "23 02 12"},
      {"capabilities with a lying length", "20 02 04 00", "23 02 11"},
      {"set configuration: unknown category", "30 03 04 04 20 00", "33 03 20 17"},
      {"set configuration: recovery", "30 03 04 04 01 00 03 03 01 01 01 07 06 00 00 21 15 02 35", "33 03 07 1a"},
      {"set configuration: no codec", "30 03 04 04 01 00", "33 03 01 1a"},
      {"set configuration: free acp seid", "30 03 08 04 01 00 07 06 00 00 21 15 02 35", "33 03 00 12"},
      {"set configuration: int seid 0", "30 03 04 00 01 00 07 06 00 00 21 15 02 35", "33 03 00 12"},
      {"set configuration: codec longer than the message", "30 03 04 04 01 00 07 0a 00 00 21", "33 03 07 18"},
      {"set configuration: header cut short", "30 03 04", "33 03 00 11"},
      {"set configuration: mpeg codec to the sbc sink", "30 03 04 04 01 00 07 06 00 01 21 15 02 35", "33 03 00 29"},
      {"set configuration: media transport with length", "30 03 04 04 01 01 00", "33 03 01 23"},
      {"unknown signal", "40 20", "41 20"},
      {"unknown signal, top bits set", "40 fe", "41 3e"},
      {"abort with a bad seid is dropped", "50 0a 14", nullptr},
      {"open while idle", "60 06 04", "63 06 31"},
      {"close while idle", "60 08 04", "63 08 31"},
      {"get configuration while idle", "60 04 04", "63 04 31"},
      {"start of an unknown seid", "70 07 14", "73 07 14 12"},
      {"start while idle", "70 07 04", "73 07 04 31"},
      {"start with four seids", "70 07 04 04 04 04", "73 07 00 11"},
      {"suspend while idle", "70 09 04", "73 09 04 31"},
      {"delay report of the wrong length", "80 0d 04 00", "83 0d 11"},
      {"delay report while idle", "80 0d 04 00 10", "83 0d 31"},
      {"reconfigure an idle stream", "90 05 04 07 06 00 00 21 15 02 35", "93 05 00 14"},
      {"reconfigure with media transport", "90 05 04 01 00 07 06 00 00 21 15 02 35", "93 05 07 1a"},
      {"reconfigure without parameters", "90 05", "93 05 00 11"},
      {"security control while idle", "a0 0b 04 01 02", "a3 0b 31"},
      {"security control with no seid", "a0 0b", "a3 0b 11"},
      {"a response nobody asked for", "b2 01 04 08", nullptr},
      {"a general reject from the peer", "b1 01", nullptr},
      {"a continue without a start", "b8 01 02", nullptr},
      {"a packet shorter than its type", "c4 01", nullptr},
  };
  Stream();
  OpenSig();
  // Out() returns what was sent since its last call, so this discards the setup traffic before the
  // first case is judged.
  Out();
  for (const CmdCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cmd(c.in);
    std::vector<std::string> out = Out();
    if (c.out == nullptr) {
      // The macro evaluates the streamed text only on failure, so out[0] is not touched when the
      // vector is empty.
      EXPECT_TRUE(out.empty()) << out[0];
    } else {
      // Must be an ASSERT, because the next line indexes out[0]; a failure here ends the whole
      // test, not just this case.
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], c.out);
    }
    // None of these packets may reach the application: they are answered or dropped below it.
    // Clearing afterwards keeps one stray callback from failing the later cases too.
    EXPECT_TRUE(g_cb.empty()) << g_cb[0];
    g_cb.clear();
  }
  // Still serving.
  Cmd("00 01");
  EXPECT_EQ(Out(), std::vector<std::string>{"02 01 04 08"});
}

// A long message is cut at the peer's MTU of 48 into start, continue and end
// packets; the peer sees each packet's size and NOSP.
struct FragCase {
  // Number of parameter bytes, without any signalling header.
  uint16_t params;
  std::vector<std::string> shape;  // per packet: "type len" (len = packet length)
  // Packet count expected in the start packet; a message that fits one packet has no such field,
  // so the 0 there is not compared.
  uint8_t nosp;
};

TEST_F(MsgTest, LongMessagesAreCutAtMtu48AsTheTableSays) {
  // A start packet spends 3 of its 48 bytes on headers, a continue or end packet 1, and a single
  // packet 2. So 100 parameters go as 45 + 47 + 8, the last packet being 9 bytes long, while 46
  // just fit a single packet and 47 need two. With 92 the end packet is exactly full, and with 140
  // it carries one byte.
  const FragCase cases[] = {
      {100, {"start 48", "cont 48", "end 9"}, 3},
      {92, {"start 48", "end 48"}, 2},
      {46, {"single 48"}, 0},
      {47, {"start 48", "end 3"}, 2},
      {140, {"start 48", "cont 48", "cont 48", "end 2"}, 4},
  };
  OpenSig(48);
  tAVDT_CCB* p_ccb = avdt_ccb_by_bd(kPeer);
  ASSERT_NE(p_ccb, nullptr);
  Out();
  for (const FragCase& c : cases) {
    SCOPED_TRACE(c.params);
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
    p->offset = AVDT_MSG_OFFSET;
    p->len = c.params;
    // The signal travels in event, and the label and message type in layer_specific; the checks
    // below look for both in the packets that go out. The label 5 is arbitrary but not zero, so a
    // lost label shows.
    p->event = AVDT_SIG_GETCAP;
    p->layer_specific = (5 << 4) | AVDT_MSG_TYPE_RSP;
    // Each byte holds its own index, so a byte lost, repeated or out of order at a cut shows up
    // once the pieces are joined.
    for (uint16_t i = 0; i < c.params; ++i) bt_hdr_data(p)[i] = static_cast<uint8_t>(i);
    EXPECT_FALSE(avdt_msg_send(p_ccb, p));
    const std::vector<std::string> out = Out();
    ASSERT_EQ(out.size(), c.shape.size());
    Bytes joined;
    for (size_t i = 0; i < out.size(); ++i) {
      const Bytes b = Hex(out[i]);
      const uint8_t type = (b[0] >> 2) & 3;
      static const char* names[] = {"single", "start", "cont", "end"};
      EXPECT_EQ(Fmt("%s %zu", names[type], b.size()), c.shape[i]);
      EXPECT_EQ(b[0] >> 4, 5) << "label on every packet";
      EXPECT_EQ(b[0] & 3, AVDT_MSG_TYPE_RSP);
      // Header bytes to drop before joining: label and signal for a single packet, label, NOSP and
      // signal for a start, and the label byte alone for continue and end.
      size_t skip = type == 0 ? 2 : type == 1 ? 3 : 1;
      if (type == 1) {
        EXPECT_EQ(b[1], c.nosp);
        EXPECT_EQ(b[2], AVDT_SIG_GETCAP);
      }
      if (type == 0) {
        EXPECT_EQ(b[1], AVDT_SIG_GETCAP);
      }
      joined.insert(joined.end(), b.begin() + static_cast<long>(skip), b.end());
    }
    // The size is asserted first so that the loop below cannot index past the end of joined.
    ASSERT_EQ(joined.size(), c.params);
    for (uint16_t i = 0; i < c.params; ++i) ASSERT_EQ(joined[i], static_cast<uint8_t>(i));
  }
}

TEST_F(MsgTest, APeerMtuBelow48IsRefusedWith48AndTheChannelWaitsForABetterOne) {
  // An L2CAP connection request with identifier 7 for PSM 0x0019, the AVDTP one, from the peer's
  // channel 0x0041.
  Sig("02 07 04 00 19 00 41 00");
  SigSent();
  Sig("04 08 08 00 40 00 00 00 01 02 10 00");  // MTU 16
  const std::vector<std::string> sig = SigSent();
  ASSERT_FALSE(sig.empty());
  // The response has result 1, unacceptable parameters, and its MTU option proposes 0x0030, which
  // is 48.
  EXPECT_EQ(sig.back(), "05 08 0a 00 41 00 00 00 01 00 01 02 30 00");
  tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, kSigLcid);
  ASSERT_NE(c, nullptr);
  // The peer accepts our own configuration request, using the identifier we sent it under. Only
  // the peer's refused half is then missing, so the state check below tests just that.
  Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", c->local_id));
  ASSERT_NE(avdt_ccb_by_bd(kPeer), nullptr);
  EXPECT_NE(avdt_ccb_by_bd(kPeer)->state, AVDT_CCB_OPEN_ST) << "not open on a refused configuration";
  // The retry comes on the same channel without a new connection; accepting it completes both
  // directions and opens the link.
  Sig("04 09 08 00 40 00 00 00 01 02 30 00");  // MTU 48
  EXPECT_EQ(SigSent().back(), "05 09 06 00 41 00 00 00 00 00");
  EXPECT_EQ(avdt_ccb_by_bd(kPeer)->state, AVDT_CCB_OPEN_ST);
  EXPECT_EQ(avdt_ad_tc_tbl_by_type(AVDT_CHAN_SIG, avdt_ccb_by_bd(kPeer), nullptr)->peer_mtu, 48);
}

TEST_F(MsgTest, AFragmentedCommandIsJoinedAndAnswered) {
  Stream();
  OpenSig();
  Out();
  // GET_CAPABILITIES cut into start (NOSP 3), continue and end: "10 02 04".
  Cmd("14 03 02");
  // A continue packet with no payload is legal here: it adds nothing, draws no answer and leaves
  // the message waiting for its end.
  Cmd("18");
  EXPECT_TRUE(Out().empty());
  Cmd("1c 04");
  EXPECT_EQ(Out(), std::vector<std::string>{"12 02 01 00 07 06 00 00 ff ff 02 35"});
  // A start packet in a small buffer still takes the rest of its message.
  {
    // Built by hand rather than through Cmd so that the start packet sits in a buffer from the
    // chosen pool. Its NOSP says 2 although three packets follow in all, and the message is joined
    // all the same.
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_1));
    const Bytes start = Hex("54 02 0c");
    *p = BT_HDR{BT_EVT_TO_BTU_HCI_ACL, static_cast<uint16_t>(8 + start.size()), 0, 0};
    uint8_t* d = bt_hdr_data(p);
    // ACL header, then L2CAP header, both little endian: connection handle 1 with the
    // first-fragment flag, ACL length 4 + 3 = 7, L2CAP length 3, channel 0x0040. The buffer length
    // is therefore 8 + 3 = 11.
    const uint8_t hdr[] = {0x01, 0x20, static_cast<uint8_t>(4 + start.size()), 0x00, static_cast<uint8_t>(start.size()),
                           0x00, 0x40, 0x00};
    std::memcpy(d, hdr, 8);
    std::memcpy(d + 8, start.data(), start.size());
    l2c_rcv_acl_data(p);
    std::string cont = "58";
    for (int i = 0; i < 300; ++i) cont += " 00";
    Cmd(cont);  // 300 bytes of padding: more than a small buffer holds
    Cmd("5c 04");
    const std::vector<std::string> out = Out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], "53 0c 11") << "joined, parsed, and refused for its length";
  }
  // A message longer than any buffer can join: 40 continues of 600 bytes
  // after a start are dropped with it, and nothing is written beyond the
  // buffer; the end then finds no start, and the next command is answered.
  {
    Cmd("64 2a 02");
    std::string cont = "68";
    // One header byte and 599 zeros make the 600-byte packet, so the 40 continues offer 40 * 599 =
    // 23960 bytes to join.
    for (int i = 0; i < 599; ++i) cont += " 00";
    for (int i = 0; i < 40; ++i) Cmd(cont);
    EXPECT_EQ(avdt_ccb_by_bd(kPeer)->p_rx_msg, nullptr) << "the overlong message was dropped";
    Cmd("6c 04");
    EXPECT_TRUE(Out().empty());
    // A fresh label and a complete command show that the dropped message left nothing behind that
    // blocks the channel.
    Cmd("70 01");
    EXPECT_EQ(Out(), std::vector<std::string>{"72 01 04 08"});
  }
  // A start then a single: the single stands alone; the stale start is gone.
  Cmd("24 02 02");
  Cmd("30 01");
  EXPECT_EQ(Out(), std::vector<std::string>{"32 01 04 08"});
  // Had the start with label 2 survived the single packet, this end could have completed it as a
  // capabilities request and drawn an answer.
  Cmd("3c 04");
  EXPECT_TRUE(Out().empty());
}

TEST_F(MsgTest, LabelsCountModulo16AcrossCommands) {
  OpenSig();
  Out();
  tAVDT_SEP_INFO info[4];
  std::vector<int> labels;
  // Seventeen commands are one more than there are labels, so the last pass shows the wrap from 15
  // to 0. Each is answered before the next is issued, so exactly one packet goes out per pass.
  for (int i = 0; i < 17; ++i) {
    ASSERT_EQ(AVDT_DiscoverReq(kPeer, info, 4, CtrlCb), AVDT_SUCCESS);
    const std::vector<std::string> out = Out();
    ASSERT_EQ(out.size(), 1u);
    const Bytes b = Hex(out[0]);
    labels.push_back(b[0] >> 4);
    // The format puts the label digit in front of a literal 2, the accept type: label 10 gives "a2
    // 01 04 08".
    Cmd(Fmt("%x2 01 04 08", b[0] >> 4));
    ASSERT_EQ(g_cb.size(), 1u);
    EXPECT_EQ(g_cb[0], "h0 ev0 err00");
    EXPECT_EQ(g_last.discover_cfm.num_seps, 1);
    g_cb.clear();
  }
  EXPECT_EQ(labels[15], 15);
  EXPECT_EQ(labels[16], 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(labels[i], i);
}

TEST_F(MsgTest, AnAnswerWithTheWrongLabelIsDroppedAndTheCommandStillWaits) {
  OpenSig();
  Out();
  tAVDT_SEP_INFO info[4];
  ASSERT_EQ(AVDT_DiscoverReq(kPeer, info, 4, CtrlCb), AVDT_SUCCESS);
  ASSERT_EQ(Out().size(), 1u);
  Cmd("52 01 04 08");  // label 5, ours is 0
  EXPECT_TRUE(g_cb.empty());
  // Label 0 matches the command still outstanding, so this reject completes it. The 31 reported to
  // the application is the peer's own code.
  Cmd("03 01 31");  // a reject carrying a code: the discover fails with it
  ASSERT_EQ(g_cb.size(), 1u);
  EXPECT_EQ(g_cb[0], "h0 ev0 err31");
}

// The configuration parser, element by element.
struct CfgCase {
  const char* name;
  const char* in;
  // The signal decides what happens to an unknown category: it is skipped in a capabilities
  // response but refused in set configuration and reconfigure.
  uint8_t sig;
  uint8_t err;
  // The category the parser was at when it stopped: the one at fault on an error, or the last
  // known one on success.
  uint8_t elem;
  // One bit per category, 1 shifted left by its number: reporting (2) and multiplexing (6) give
  // 0x0004 + 0x0040 = 0x0044. The codec sets no bit. Compared only when err is 0.
  uint16_t psc;
};

TEST_F(MsgTest, ConfigurationElementsAreCheckedAgainstTheirLimits) {
  // Whether a multiplexing element is long enough depends on what came before it: after reporting,
  // 5 bytes pass and 3 fail, and after recovery 7 pass. A single leftover byte cannot form a
  // category and length pair, so it fails while elem still names the element before it.
  const CfgCase cases[] = {
      {"transport and codec", "01 00 07 06 00 00 21 15 02 35", AVDT_SIG_SETCONFIG, 0, 7, 0x0002},
      {"mux 5 after reporting", "02 00 06 05 80 08 10 18 20", AVDT_SIG_GETCAP, 0, 6, 0x0044},
      {"mux 3 after reporting", "02 00 06 03 80 08 10", AVDT_SIG_GETCAP, 0x28, 6, 0x0044},
      {"mux 7 after recovery", "03 03 01 02 03 06 07 00 08 10 18 20 28 30", AVDT_SIG_GETCAP, 0, 6, 0x0048},
      {"recovery of type 2", "03 03 02 02 03", AVDT_SIG_GETCAP, 0x22, 3, 0x0008},
      {"recovery window 0", "03 03 01 00 03", AVDT_SIG_GETCAP, 0x25, 3, 0x0008},
      {"recovery window 25", "03 03 01 19 03", AVDT_SIG_GETCAP, 0x25, 3, 0x0008},
      {"recovery of length 2", "03 02 01 01", AVDT_SIG_GETCAP, 0x25, 3, 0},
      {"reporting with a length", "02 01 00", AVDT_SIG_GETCAP, 0x11, 2, 0},
      {"header compression of 2", "05 02 00 00", AVDT_SIG_GETCAP, 0x26, 5, 0},
      {"codec of length 1", "07 01 00", AVDT_SIG_GETCAP, 0x80, 7, 0},
      {"delay reporting with a length", "08 01 00", AVDT_SIG_GETCAP, 0x80, 8, 0},
      {"content protection of 1", "04 01 00", AVDT_SIG_GETCAP, 0x27, 4, 0},
      {"unknown category skipped in capabilities", "20 02 aa bb 01 00", AVDT_SIG_GETCAP, 0, 1, 0x0002},
      {"unknown category refused in set configuration", "20 00", AVDT_SIG_SETCONFIG, 0x17, 0x20, 0},
      {"unknown category refused in reconfigure", "09 00", AVDT_SIG_RECONFIG, 0x17, 9, 0},
      {"unknown category longer than the message", "20 05 aa", AVDT_SIG_GETCAP, 0x18, 0x20, 0},
      {"one byte left over", "01 00 07", AVDT_SIG_GETCAP, 0x18, 1, 0x0002},
      {"codec longer than the message", "07 09 00 00", AVDT_SIG_GETCAP, 0x18, 7, 0},
  };
  for (const CfgCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes in = Hex(c.in);
    // Fresh for each case, since the mask builds up element by element and would otherwise carry
    // bits over.
    tAVDT_SEP_CONFIG cfg{};
    uint8_t elem = 0;
    EXPECT_EQ(avdt_msg_prs_cfg(&cfg, in.data(), static_cast<uint16_t>(in.size()), &elem, c.sig), c.err);
    EXPECT_EQ(elem, c.elem);
    if (c.err == 0) {
      EXPECT_EQ(cfg.psc_mask, c.psc);
    }
  }
  uint8_t elem = 0;
  // An empty message is an error rather than an empty configuration, and it is refused before
  // either null pointer is used.
  EXPECT_EQ(avdt_msg_prs_cfg(nullptr, nullptr, 0, &elem, AVDT_SIG_GETCAP), AVDT_ERR_BAD_STATE);
}

TEST_F(MsgTest, CodecElementsLongerThanTheRoomAreStoredCutAndSentUnderTheirTrueLength) {
  for (const uint8_t len : {12, 255}) {
    SCOPED_TRACE(len);
    Bytes in = {0x07, len};
    for (int i = 0; i < len; ++i) in.push_back(static_cast<uint8_t>(0xA0 + i));
    tAVDT_SEP_CONFIG cfg{};
    uint8_t elem = 0;
    ASSERT_EQ(avdt_msg_prs_cfg(&cfg, in.data(), static_cast<uint16_t>(in.size()), &elem, AVDT_SIG_GETCAP), 0);
    // The first byte keeps the length the peer declared, even though only nine bytes of the
    // content are stored after it.
    EXPECT_EQ(cfg.codec_info[0], len);
    EXPECT_EQ(cfg.num_codec, 1);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(cfg.codec_info[1 + i], 0xA0 + i);
    uint8_t out[64];
    const uint16_t n = avdt_msg_bld_cfg(out, sizeof(out), &cfg);
    // The length byte never claims more bytes than follow.
    ASSERT_EQ(n, 11);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 9);
  }
  // Content protection: the stored first element goes out under its own length.
  tAVDT_SEP_CONFIG cp{};
  cp.num_protect = 1;
  cp.protect_info[0] = 200;  // claims more than the 90-byte area
  uint8_t out[128];
  const uint16_t n = avdt_msg_bld_cfg(out, sizeof(out), &cp);
  // One byte of the 90-byte area is the length itself, so at most 89 bytes of content can follow;
  // with the category and length in front, 91 go out. The claimed 200 is cut to match.
  ASSERT_EQ(n, 2 + 89);
  EXPECT_EQ(out[1], 89);
}

TEST_F(MsgTest, ATwoByteRejectAnswersTheOutstandingOpenAsNotSupported) {
  const uint8_t h = Stream(AVDT_TSEP_SRC);
  OpenSig();
  Out();
  tAVDT_SEP_CONFIG cfg = SbcCaps();
  // One open request becomes two commands: set configuration goes out now, and the open itself
  // follows only once the peer accepts it.
  ASSERT_EQ(AVDT_OpenReq(h, kPeer, 1, &cfg), AVDT_SUCCESS);
  std::vector<std::string> out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "00 03 04 04 01 00 07 06 00 00 ff ff 02 35");
  Cmd("02 03");
  out = Out();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "10 06 04");
  // The packet ends after the signal, so the 19 in the callback is filled in on our side, not read
  // from the peer.
  Cmd("13 06");  // the older general reject
  ASSERT_FALSE(g_cb.empty());
  EXPECT_EQ(g_cb.back(), Fmt("h%u ev2 err19", h));
  EXPECT_EQ(avdt_scb_by_hdl(h)->state, AVDT_SCB_IDLE_ST);
}

TEST_F(MsgTest, ADelayReportRejectIsMatchedButReachesNoStream) {
  const uint8_t h = Stream(AVDT_TSEP_SRC, AVDT_PSC_TRANS | AVDT_PSC_DELAY_RPT);
  OpenSig();
  Out();
  // The peer configures our source, so the stream has a peer.
  Cmd("00 03 04 04 01 00 07 06 00 00 21 15 02 35");
  ASSERT_EQ(g_last_evt, AVDT_CONFIG_IND_EVT);
  // The answer has to wait for the configuration indication checked above; the last two zeros
  // accept the configuration without an error or category.
  ASSERT_EQ(AVDT_ConfigRsp(h, 0, 0, 0), AVDT_SUCCESS);
  Out();
  g_cb.clear();
  ASSERT_EQ(AVDT_DelayReport(h, 1, 100), AVDT_SUCCESS);
  // The delay goes out as 16 bits, high byte first: 100 is 00 64. Our label starts at 0 regardless
  // of the label the peer used in its own command.
  EXPECT_EQ(Out(), std::vector<std::string>{"00 0d 04 00 64"});
  tAVDT_CCB* p_ccb = avdt_ccb_by_bd(kPeer);
  EXPECT_FALSE(p_ccb->timer_entry.in_use) << "no timer for a delay report";
  Cmd("03 0d 31");
  EXPECT_TRUE(g_cb.empty());
  EXPECT_EQ(p_ccb->p_curr_cmd, nullptr) << "the command is freed";
  // A second report goes out at once under label 1, which shows that the rejected one no longer
  // holds up the queue.
  ASSERT_EQ(AVDT_DelayReport(h, 1, 5), AVDT_SUCCESS);
  EXPECT_EQ(Out(), std::vector<std::string>{"10 0d 04 00 05"});
}

TEST_F(MsgTest, LookupsOutsideTheTablesFindNothing) {
  // 0x003F lies just below 0x0040, the first dynamic L2CAP channel; the rest probe zero, a fixed
  // channel, and values above, up to the 16-bit maximum.
  for (const uint16_t lcid : {0x0000, 0x0001, 0x003F, 0x004A, 0x0100, 0xFFFF}) {
    EXPECT_EQ(avdt_ad_tc_tbl_by_lcid(lcid), nullptr) << lcid;
  }
  EXPECT_EQ(avdt_ccb_by_idx(2), nullptr);
  // Handle 0 belongs to no stream; callbacks that concern the whole link carry it, as in the
  // discover tests.
  EXPECT_EQ(avdt_scb_by_hdl(0), nullptr);
  EXPECT_EQ(avdt_scb_by_hdl(4), nullptr);
  // Data and indications on channels AVDTP does not own are dropped.
  OpenSig();
  Out();
  // The same discover command is answered on the signalling channel, so silence here comes from
  // the channel and not from the content.
  Rx(0x0049, "00 01");
  EXPECT_TRUE(Out().empty());
}

}  // namespace
}  // namespace avdttest
