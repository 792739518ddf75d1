// RFCOMM frames: the frame checking sequence, the parser's verdict on
// received frames, and the bytes of every frame and control message the
// stack builds, read back from the ACL packets it sends.
#include <gtest/gtest.h>

#include <random>

#include "tests/rfcomm/rfc_test_env.h"

namespace rfctest {
namespace {

using Strs = std::vector<std::string>;

TEST(RfcFcs, TableMatchesTheBitwiseCrcAndKnownFrames) {
  std::mt19937 rng(7);
  for (int n = 1; n <= 4; ++n) {
    for (int i = 0; i < 200; ++i) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<uint8_t>(rng());
      EXPECT_EQ(rfc_calc_fcs(static_cast<uint16_t>(n), b.data()), RefFcs(b, n));
      EXPECT_TRUE(rfc_check_fcs(static_cast<uint16_t>(n), b.data(), RefFcs(b, n)));
      EXPECT_FALSE(rfc_check_fcs(static_cast<uint16_t>(n), b.data(), static_cast<uint8_t>(RefFcs(b, n) ^ 0x01)));
    }
  }
  // The initiator's SABM on DLCI 0 and the responder's UA.
  const Bytes sabm = Hex("03 3f 01");
  const Bytes ua = Hex("03 73 01");
  EXPECT_EQ(rfc_calc_fcs(3, sabm.data()), 0x1C);
  EXPECT_EQ(rfc_calc_fcs(3, ua.data()), 0xD7);
  EXPECT_EQ(rfc_calc_fcs(0, sabm.data()), 0);
}

// --- the parser, on a multiplexer block of its own --------------------------------

struct ParseCase {
  const char* name;
  const char* bytes;  // the received frame without its FCS
  int fcs;            // 0 none added, 1 good, 2 bad
  bool initiator;     // the local side's role
  bool credit_flow;
  uint8_t event;
  const char* info;  // information left in the buffer
  uint8_t credit;
};

class RfcParse : public ::testing::TestWithParam<ParseCase> {
 protected:
  void SetUp() override { GKI_init(); }
};

BT_HDR* Buf(const Bytes& b) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  *p = {0, static_cast<uint16_t>(b.size()), 12, 0};
  if (!b.empty()) std::memcpy(bt_hdr_data(p), b.data(), b.size());
  return p;
}

TEST_P(RfcParse, Verdict) {
  const ParseCase& c = GetParam();
  tRFC_MCB mcb{};
  mcb.is_initiator = c.initiator;
  mcb.flow = c.credit_flow ? PORT_FC_CREDIT : PORT_FC_TS710;
  Bytes b = Hex(c.bytes);
  if (c.fcs != 0) {
    const uint8_t good = RefFcs(b, (b[1] & 0xEF) == 0xEF ? 2 : 3);
    b.push_back(c.fcs == 1 ? good : static_cast<uint8_t>(good ^ 0x40));
  }
  BT_HDR* p = Buf(b);
  tRFC_FRAME_INFO f{};
  const uint8_t ev = rfc_parse_data(&mcb, &f, p);
  EXPECT_EQ(static_cast<int>(ev), static_cast<int>(c.event));
  if (ev != RFC_EVT_BAD_FRAME) {
    EXPECT_EQ(ToHex(std::span<const uint8_t>(bt_hdr_data(p), p->len)), c.info);
    EXPECT_EQ(f.credit, c.credit);
  }
  GKI_freebuf(p);
}

// Peer commands carry C/R 1 toward a responder and 0 toward an initiator.
INSTANTIATE_TEST_SUITE_P(
    Frames, RfcParse,
    ::testing::Values(
        ParseCase{"SabmOfTheInitiatorPeer", "03 3f 01 1c", 0, false, false, RFC_EVT_SABME, "", 0},
        ParseCase{"UaToTheInitiator", "03 73 01 d7", 0, true, false, RFC_EVT_UA, "", 0},
        ParseCase{"TwoBytesAreTooShort", "03 3f", 0, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"ThreeBytesLeaveNoFcs", "03 3f 01", 0, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"AddressWithoutEa", "02 3f 01", 1, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"SabmWithoutPoll", "03 2f 01", 1, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"SabmWithResponseCr", "01 3f 01", 1, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"SabmWithBadFcs", "03 3f 01", 2, false, false, RFC_EVT_BAD_FRAME, "", 0},
        // A SABM for a DLCI without a channel is parsed, to be answered DM.
        ParseCase{"SabmOnDlci1", "07 3f 01", 1, false, false, RFC_EVT_SABME, "", 0},
        ParseCase{"SabmOnDlci63", "ff 3f 01", 1, false, false, RFC_EVT_SABME, "", 0},
        ParseCase{"SabmOnDlci61", "f7 3f 01", 1, false, false, RFC_EVT_SABME, "", 0},
        ParseCase{"UaWithoutFinal", "03 63 01", 1, true, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"UaWithCommandCr", "01 73 01", 1, true, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"DmWithoutFinalAccepted", "0b 0f 01", 1, true, false, RFC_EVT_DM, "", 0},
        ParseCase{"DiscWithInformation", "0b 53 03 00", 1, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"DiscOfAResponderPeer", "09 53 01", 1, true, false, RFC_EVT_DISC, "", 0},
        ParseCase{"LengthLonger", "0b ef 09 41 42", 1, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"LengthShorter", "0b ef 03 41 42", 1, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"TwoByteLengthMissing", "0b ef 00", 0, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"UihData", "0b ef 05 41 42", 1, false, false, RFC_EVT_UIH, "41 42", 0},
        ParseCase{"UihWithBadFcs", "0b ef 05 41 42", 2, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"UihMarkedResponseDelivered", "09 ef 03 41", 1, false, false, RFC_EVT_UIH, "41", 0},
        ParseCase{"UihWithCredits", "0b ff 03 05 41", 1, false, true, RFC_EVT_UIH, "41", 5},
        // Without credit flow the byte after the length is information.
        ParseCase{"UihPollWithoutCreditFlow", "0b ff 05 05 41", 1, false, false, RFC_EVT_UIH, "05 41", 0},
        ParseCase{"UihPollOnDlci0HasNoCredit", "03 ff 05 05 41", 1, false, true, RFC_EVT_UIH, "05 41", 0},
        ParseCase{"UihWithCreditsButNoByte", "0b ff 01", 1, false, true, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"UihOnDlci62", "fb ef 01", 1, false, false, RFC_EVT_BAD_FRAME, "", 0},
        ParseCase{"UnknownControl", "0b 11 01", 1, false, false, RFC_EVT_BAD_FRAME, "", 0}),
    [](const ::testing::TestParamInfo<ParseCase>& i) { return std::string(i.param.name); });

TEST(RfcParseLong, TwoByteLengthCoversTheInformation) {
  GKI_init();
  tRFC_MCB mcb{};
  const Bytes f = Frame(2, 1, 0xEF, Bytes(200, 0x33));
  EXPECT_EQ(f[2], 0x90);
  EXPECT_EQ(f[3], 0x01);
  BT_HDR* p = Buf(f);
  tRFC_FRAME_INFO info{};
  EXPECT_EQ(rfc_parse_data(&mcb, &info, p), RFC_EVT_UIH);
  EXPECT_EQ(p->len, 200);
  EXPECT_EQ(p->offset, 12 + 4);
  GKI_freebuf(p);
}

// --- builders and control messages, on a multiplexer the peer started -------------

class RfcBuild : public RfcTest {
 protected:
  void SetUp() override {
    RfcTest::SetUp();
    MuxUpAsResponder();
  }
  // A UIH on DLCI 0 as the responder sends it, around a control message.
  static std::string OurMx(const Bytes& msg) { return ToHex(Frame(0, 0, 0xEF, msg)); }
};

TEST_F(RfcBuild, SupervisoryAndCreditFrames) {
  tRFC_MCB* m = Mcb();
  rfc_send_sabme(m, 4);
  rfc_send_ua(m, 4);
  rfc_send_disc(m, 4);
  rfc_send_dm(m, 4, TRUE);
  rfc_send_dm(m, 4, FALSE);
  rfc_send_credit(m, 4, 9);
  // The responder's commands carry C/R 0 and its responses C/R 1.
  EXPECT_EQ(RfcSent(), (Strs{ToHex(Frame(4, 0, 0x3F)), ToHex(Frame(4, 1, 0x73)), ToHex(Frame(4, 0, 0x53)),
                             ToHex(Frame(4, 1, 0x1F)), ToHex(Frame(4, 1, 0x0F)), ToHex(Frame(4, 0, 0xFF, {}, 9))}));
}

TEST_F(RfcBuild, ControlMessages) {
  tRFC_MCB* m = Mcb();
  tPORT_STATE s = {3, 3, 0, 1, 2, 0x0C, 0x7E, 0x11, 0x13};
  tPORT_CTRL brk = {PORT_DTRDSR_ON | PORT_DCD_ON, 5, 0, 1, 1};
  tPORT_CTRL plain = {PORT_CTSRTS_ON | PORT_RING_ON, 0, 0, 1, 0};
  rfc_send_pn(m, 4, TRUE, 1000, 0xF0, 7);
  rfc_send_rpn(m, 4, TRUE, &s, 0x3F7F);
  rfc_send_rpn(m, 4, TRUE, nullptr, 0);
  rfc_send_msc(m, 4, TRUE, &brk);
  rfc_send_msc(m, 4, FALSE, &plain);
  rfc_send_rls(m, 4, TRUE, 0x04);
  rfc_send_fcon(m, FALSE);
  rfc_send_fcoff(m, TRUE);
  EXPECT_EQ(RfcSent(),
            (Strs{OurMx(Hex("83 11 04 f0 00 00 e8 03 00 07")),
                  // parity type 2, parity 1, one stop bit, 8 bits; the event character is not sent
                  OurMx(Hex("93 11 13 03 2b 0c 11 13 7f 3f")), OurMx(Hex("93 03 13")),
                  OurMx(Hex("e3 07 13 87 53")), OurMx(Hex("e1 05 13 49")), OurMx(Hex("53 05 13 05")),
                  OurMx(Hex("a1 01")), OurMx(Hex("63 01"))}));
}

TEST_F(RfcBuild, DataUihLengthAndCreditByte) {
  tRFC_MCB* m = Mcb();
  m->flow = PORT_FC_CREDIT;
  auto data = [](uint16_t n, uint16_t credits) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    *p = {0, n, PORT_DATA_OFFSET, credits};
    std::memset(bt_hdr_data(p), 0x61, n);
    return p;
  };
  EXPECT_EQ(rfc_send_buf_uih(m, 4, data(200, 0)), L2CAP_DW_SUCCESS);
  EXPECT_EQ(rfc_send_buf_uih(m, 4, data(3, 6)), L2CAP_DW_SUCCESS);
  EXPECT_EQ(rfc_send_buf_uih(m, 4, data(9, 0)), L2CAP_DW_SUCCESS);
  Strs s = RfcSent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0], ToHex(Frame(4, 0, 0xEF, Bytes(200, 0x61))));
  EXPECT_EQ(s[0].substr(0, 17), "11 ef 90 01 61 61");  // 200: 0x90 0x01
  EXPECT_EQ(s[1], ToHex(Frame(4, 0, 0xFF, Bytes(3, 0x61), 6)));
  // The FCS covers address and control only: not the information.
  EXPECT_EQ(s[0].substr(s[0].size() - 2), s[2].substr(s[2].size() - 2));
  // A buffer without headroom for the header is not sent.
  auto* tight = data(3, 0);
  tight->offset = 2;
  EXPECT_EQ(rfc_send_buf_uih(m, 4, tight), L2CAP_DW_FAILED);
  EXPECT_TRUE(RfcSent().empty());
}

struct MxCase {
  const char* name;
  const char* msg;     // the control message the peer sends on DLCI 0
  const char* answer;  // our control message in answer, "" none
};

class RfcMxMsg : public RfcBuild, public ::testing::WithParamInterface<MxCase> {};

TEST_P(RfcMxMsg, Answer) {
  RxFrame(Frame(0, 1, 0xEF, Hex(GetParam().msg)));
  const Strs sent = RfcSent();
  if (std::string(GetParam().answer).empty()) {
    EXPECT_TRUE(sent.empty()) << (sent.empty() ? "" : sent[0]);
  } else {
    EXPECT_EQ(sent, Strs{OurMx(Hex(GetParam().answer))});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Messages, RfcMxMsg,
    ::testing::Values(MxCase{"UnknownCommandGetsNsc", "43 01", "11 03 43"},
                      MxCase{"UnknownResponseDropped", "41 01", ""},
                      MxCase{"PnOnDlci1GetsNsc", "83 11 01 f0 00 00 00 01 00 03", "11 03 83"},
                      MxCase{"PnOnDlci62GetsNsc", "83 11 3e f0 00 00 00 01 00 03", "11 03 83"},
                      MxCase{"PnWithN1Of22GetsNsc", "83 11 02 f0 00 00 16 00 00 03", "11 03 83"},
                      MxCase{"BadPnResponseDropped", "81 11 01 e0 00 00 00 01 00 03", ""},
                      MxCase{"ShortPnGetsNsc", "83 0f 02 f0 00 00 00 01 00", "11 03 83"},
                      MxCase{"LengthLieDropped", "83 13 02 f0 00 00 00 01 00 03", ""},
                      MxCase{"EaZeroDropped", "82 01", ""},
                      MxCase{"FconWithValueGetsNsc", "a3 03 00", "11 03 a3"},
                      MxCase{"FcoffAnswered", "63 01", "61 01"},
                      MxCase{"FconAnswered", "a3 01", "a1 01"},
                      MxCase{"EmptyTestGetsNsc", "23 01", "11 03 23"},
                      MxCase{"TestEchoed", "23 07 01 02 03", "21 07 01 02 03"},
                      MxCase{"TestResponseDropped", "21 03 09", ""},
                      MxCase{"NscDropped", "11 03 43", ""},
                      MxCase{"MscOnBadDlciByteGetsNsc", "e3 05 09 8d", "11 03 e3"},
                      MxCase{"ShortMscGetsNsc", "e3 03 0b", "11 03 e3"},
                      MxCase{"RpnWithBadLengthGetsNsc", "93 05 0b 03", "11 03 93"},
                      MxCase{"RlsWithBadLengthGetsNsc", "53 03 0b", "11 03 53"},
                      // No port on DLCI 2: an RLS is still answered, an MSC is ignored.
                      MxCase{"RlsAnswered", "53 05 0b 03", "51 05 0b 03"},
                      MxCase{"MscWithoutPortIgnored", "e3 05 0b 8d", ""}),
    [](const ::testing::TestParamInfo<MxCase>& i) { return std::string(i.param.name); });

TEST_F(RfcBuild, LongTestComesBackWithATwoByteLength) {
  Bytes value(300);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i);
  RxFrame(Frame(0, 1, 0xEF, Mx(0x20, true, value)));
  const Strs sent = RfcSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], OurMx(Mx(0x20, false, value)));
  EXPECT_EQ(sent[0].substr(0, 23), "01 ef 5e 02 21 58 02 00");  // 303 in the frame, 300 in the message
}

// A value that fills its buffer to the end is echoed from a fresh buffer.
TEST_F(RfcBuild, TestValueWithoutRoomIsEchoedFromAFreshBuffer) {
  Bytes value(630);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 3);
  const Bytes f = Frame(0, 1, 0xEF, Mx(0x20, true, value));
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(GKI_get_buf_size(p), 660);
  *p = {0, static_cast<uint16_t>(f.size()), 8, 0};
  std::memcpy(bt_hdr_data(p), f.data(), f.size());
  RFCOMM_BufDataInd(kLcid, p);
  const Strs sent = RfcSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], OurMx(Mx(0x20, false, value)));
}

}  // namespace
}  // namespace rfctest
