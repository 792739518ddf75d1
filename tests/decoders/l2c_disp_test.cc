// L2CAP signalling decoder: whole packets in, exact lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"
#include "tests/support/hci_bytes.h"

namespace {

using upper_test::field;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// An ACL packet on channel cid: handle 0x0040 with the boundary flag pb,
// L2CAP length pdu_len (-1: the signalling bytes' count).
Bytes acl(const Bytes& sig, uint8_t pb = 2, int pdu_len = -1, uint16_t cid = 1) {
  // Passing pdu_len makes the L2CAP length disagree with the bytes really present, which is how
  // the cases for short and overlong PDUs are built.
  uint16_t l2 = pdu_len < 0 ? static_cast<uint16_t>(sig.size()) : static_cast<uint16_t>(pdu_len);
  // The ACL length still counts what is there, plus 4 for the L2CAP header: 8 signalling bytes
  // give 12, whatever pdu_len says.
  uint16_t acl_len = static_cast<uint16_t>(sig.size() + 4);
  // The boundary flag sits above the 12-bit handle, so pb 2 makes the second byte 0x20 and the
  // handle word 0x2040. Two-byte values go low byte first.
  return hvp::test::Join({0x40, static_cast<uint8_t>(pb << 4), static_cast<uint8_t>(acl_len),
                          static_cast<uint8_t>(acl_len >> 8), static_cast<uint8_t>(l2), static_cast<uint8_t>(l2 >> 8),
                          static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8)},
                         sig);
}

std::string f(const std::string& label, const std::string& v) { return field(label, v); }
// Not interchangeable with recv_hdr: sent commands print "ID 0x03, len 4" where received ones
// print "ID: 0x03, Len: 4". The tests compare whole lines, so the difference matters.
std::string sent_hdr(const char* name, int code, int id, int len) {
  char b[200];
  std::snprintf(b, sizeof b, "L2CAP SENT Command.  Name: %s (0x%02x) ID 0x%02x, len %d", name, code, id, len);
  return b;
}
std::string recv_hdr(const char* name, int code, int id, int len) {
  char b[200];
  std::snprintf(b, sizeof b, "L2CAP RECV Command.  Name: %s (0x%02x) ID: 0x%02x, Len: %d", name, code, id, len);
  return b;
}
// Right-aligns s so that it ends at column w; a longer text is not cut. The 27 characters of
// "Option MTU :   672 (0x02a0)" at width 57 get 30 spaces in front, so w has to change along with
// the text if the indent is to stay the same.
std::string pad(int w, const std::string& s) {
  char b[300];
  std::snprintf(b, sizeof b, "%*s", w, s.c_str());
  return b;
}
// The line expected after a command header on signalling channel 1. It is repeated for each
// command in a PDU; the case on channel 5 spells out its own.
const std::string kChan = f("Channel ID", "01");
const std::string kErr = "ERROR - parameter length wrong for the command op_code";

// pkt is the whole packet from the ACL header on, and recv is the direction handed to the decoder.
// An empty want means the packet is ignored, without even the closing "--".
struct Case {
  const char* name;
  Bytes pkt;
  uint8_t recv;
  Lines want;
};

class L2cGolden : public ::testing::TestWithParam<Case> {};

// Lines are compared as a complete ordered list, so a missing closing line or a repeated one
// fails.
TEST_P(L2cGolden, Lines) {
  EXPECT_EQ(upper_test::decode(RPC_DispL2CCmd, GetParam().pkt, 0, GetParam().recv), GetParam().want);
}

// Code 02, identifier 03 and length 4, then PSM 1 and source CID 0x40. Several cases reuse it with
// only the framing changed, so their results differ because of direction, boundary flag, channel
// or length alone.
const Bytes kConnReq = {0x02, 0x03, 0x04, 0x00, 0x01, 0x00, 0x40, 0x00};

// Boundary flag 0 is decoded when sent but ignored when received. A PDU may hold several commands,
// each with its own header and channel lines, and ends in a single "--". In PduShorterThanCommand
// the PDU claims 6 bytes while the command takes 4 + 4 = 8, hence the error line. In
// ConfigRspFcrAndHint, the pairs D0 07, E0 2E and 9E 02 read low byte first as 2000, 12000 and
// 670, and option type 0x81 is type 1, the MTU, with the hint bit set.
INSTANTIATE_TEST_SUITE_P(
    Edges, L2cGolden,
    ::testing::Values(
        Case{"ConnReqSent", acl(kConnReq, 0), 0,
             {sent_hdr("L2C Connection Request", 2, 3, 4), kChan, f("PSM", "0x1"), f("Source CID", "0x40"), "--"}},
        Case{"RecvFlagZeroIgnored", acl(kConnReq, 0), 1, {}},
        Case{"ContinuationIgnored", acl(kConnReq, 1), 0, {}},
        Case{"OtherChannelIgnored", acl(kConnReq, 2, -1, 0x40), 1, {}},
        Case{"LeSignalling", acl(kConnReq, 2, -1, 5), 1,
             {recv_hdr("L2C Connection Request", 2, 3, 4), f("Channel ID", "05"), f("PSM", "0x1"),
              f("Source CID", "0x40"), "--"}},
        Case{"EmptyPdu", acl({}, 2), 1, {"--"}},
        // Config plus echo in one PDU: two blocks, one closing line.
        Case{"ConfigThenEcho",
             acl({0x04, 0x05, 0x08, 0x00, 0x41, 0x00, 0x00, 0x00, 0x01, 0x02, 0xA0, 0x02,  //
                  0x08, 0x06, 0x02, 0x00, 0xAB, 0xCD}),
             1,
             {recv_hdr("L2C Configuration Request", 4, 5, 8), kChan, f("Destination CID", "65 (0x0041)"),
              f("Flags (last request)", "0x0000"), pad(57, "Option MTU :   672 (0x02a0)"),
              recv_hdr("L2C Echo Request", 8, 6, 2), kChan, f("Data", "ab cd "), "--"}},
        Case{"DisconnectLongerReadsNextHeader",
             acl({0x06, 0x01, 0x08, 0x00, 0x40, 0x00, 0x41, 0x00, 0x07, 0x02, 0x00, 0x00}), 1,
             {recv_hdr("L2C Disconnection Request", 6, 1, 8), kChan, f("Destination CID", "0x40"),
              f("Source CID", "0x41"), recv_hdr("L2C Disconnection Response", 7, 2, 0), kChan, "--"}},
        Case{"PduShorterThanCommand", acl(kConnReq, 2, 6), 1,
             {recv_hdr("L2C Connection Request", 2, 3, 4), kChan, f("PSM", "0x1"), f("Source CID", "0x40"), kErr,
              "--"}},
        Case{"Echo20Bytes",
             acl({0x08, 0x01, 0x14, 0x00, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}), 1,
             {recv_hdr("L2C Echo Request", 8, 1, 20), kChan,
              f("Data", "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f "), f("0", "10 11 12 13 "), "--"}},
        Case{"InfoExtFeatures",
             acl({0x0B, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0xB8, 0x00, 0x00, 0x00}), 1,
             {recv_hdr("L2C Information Response", 11, 1, 8), kChan, f("InfoType", "Ext Features"),
              f("Result", "0x0"), pad(43, "Supported : "), pad(71, "Enhanced Retransmission Mode"),
              pad(57, "Streaming Mode"), pad(70, "No-FCS-Check Flag Supported"), pad(57, "Fixed Channels"), "--"}},
        Case{"InfoExtFeaturesNone",
             acl({0x0B, 0x01, 0x08, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}), 1,
             {recv_hdr("L2C Information Response", 11, 1, 8), kChan, f("InfoType", "Ext Features"),
              f("Result", "0x0"), "--"}},
        Case{"InfoFixedChannels",
             acl({0x0B, 0x01, 0x0C, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0}), 1,
             {recv_hdr("L2C Information Response", 11, 1, 12), kChan, f("InfoType", "Fixed Channels"),
              f("Result", "0x0"), pad(83, "L2CAP Signaling Channel      (Supported)"),
              pad(85, "Connectionless reception     (Unsupported)"),
              pad(85, "AMP Manager Protocol Channel (Unsupported)"), pad(85, "ATT Protocol Channel (Unsupported)"),
              pad(85, "ULP Signalling Channel (Unsupported)"), pad(85, "SMP Channel (Unsupported)"), "--"}},
        Case{"UnknownCodeGoesOnAtParameters", acl({0x20, 0x01, 0x00, 0x00, 0x0A, 0x02, 0x02, 0x00, 0x02, 0x00}), 1,
             {recv_hdr("??? Unknown event ???", 0x20, 1, 0), kChan,
              "Error - Unknown L2CAP command: 32 [0x20] Length: 0", recv_hdr("L2C Information Request", 10, 2, 2),
              kChan, f("InfoType", "Ext Features"), "--"}},
        Case{"RejectReasons", acl({0x01, 0x01, 0x02, 0x00, 0x05, 0x00, 0x01, 0x02, 0x06, 0x00, 0x02, 0x00, 0x40,
                                   0x00, 0x41, 0x00}),
             1,
             {recv_hdr("L2C Command Reject", 1, 1, 2), kChan, f("reason", "?? Unknown ?? (05)"),
              recv_hdr("L2C Command Reject", 1, 2, 6), kChan, f("Reason", "Invalid CID in request (0x0002)"),
              f("Local Channel ID", "0x40"), f("Remote Channel ID", "0x41"), "--"}},
        Case{"ConfigRspFcrAndHint",
             acl({0x05, 0x09, 0x12, 0x00, 0x40, 0x00, 0x01, 0x00, 0x00, 0x00,  //
                  0x04, 0x09, 0x03, 0x05, 0x03, 0xD0, 0x07, 0xE0, 0x2E, 0x9E, 0x02,  //
                  0x81, 0x02, 0x30, 0x00}),
             0,
             {sent_hdr("L2C Configuration Response", 5, 9, 18), kChan, f("Source CID", "64 (0x0040)"),
              f("Flags (not last response)", "0x0001"), f("Result", "0 (0x0000)"), pad(43, "Option FCR : "),
              pad(52, "Mode             3(eRTM)"), pad(52, "Tx Win Size      5"), pad(52, "Max Transmit     3"),
              pad(52, "Rtrans t-out  2000"), pad(52, "Mon t-out    12000"), pad(52, "MPS            670"),
              f("Option (hint) MTU", "30 00 "), "--"}},
        Case{"ConfigRspLongerThanBuffer", acl({0x05, 0x09, 0x40, 0x00, 0x40, 0x00, 0x00, 0x00}), 1,
             {recv_hdr("L2C Configuration Response", 5, 9, 64), kChan, recv_hdr("??? Unknown event ???", 0x40, 0, 0),
              kChan, "Error - Unknown L2CAP command: 64 [0x40] Length: 0", "--"}},
        // A length field beyond the buffer: shown as far as the bytes go.
        Case{"EchoBeyondBuffer", acl({0x08, 0x01, 0xFF, 0x00, 0xAA}, 2, 0x103), 1,
             {recv_hdr("L2C Echo Request", 8, 1, 255), kChan, f("Data", "aa "), "--"}},
        Case{"FcsOption", acl({0x04, 0x05, 0x07, 0x00, 0x41, 0x00, 0x00, 0x00, 0x05, 0x01, 0x00}), 1,
             {recv_hdr("L2C Configuration Request", 4, 5, 7), kChan, f("Destination CID", "65 (0x0041)"),
              f("Flags (last request)", "0x0000"), pad(61, "Option FCS :     0 (Bypass FCS)"), "--"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Cuts the packet at successive points in the command header, the fixed parameters and the start
// of the option, where a decoder going by the length fields alone would run off the end.
TEST(L2cDisp, TruncatedFirstFragmentNeverReadsPast) {
  // The PDU says 200 bytes but the fragment carries a config request header only.
  for (size_t cut = 8; cut < 20; ++cut) {
    // 8 bytes of ACL and L2CAP headers plus 14 signalling bytes make 22, so the largest cut, 19,
    // still removes some. The command claims 12 parameter bytes, though only 10 follow its header
    // even before cutting.
    Bytes full = acl({0x04, 0x05, 0x0C, 0x00, 0x41, 0x00, 0x00, 0x00, 0x03, 0x16, 0, 0, 0, 0}, 2, 200);
    // Shortens the bytes only; the lengths in the headers keep their larger values.
    full.resize(cut);
    upper_test::Log log;
    upper_test::Buf b(full);
    RPC_DispL2CCmd(b.hdr(), 1);
    auto lines = log.take();
    // At a cut of 8 only the two headers are left, with no signalling byte, so the call is made
    // but its output is not checked. From 9 bytes on, the block must still end in its closing
    // line.
    if (cut > 8) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back(), "--");
    }
  }
}

}  // namespace
