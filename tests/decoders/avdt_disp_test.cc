// AVDTP decoder: signalling, media and report packets in, lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/sbc/a2d_api.h"
#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"

namespace {

using upper_test::has_line;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// `ls` picks the kind of packet: 0 is signalling, 1 is media and 2 is reports. It has no default,
// so each test names it.
Lines run(const Bytes& b, uint16_t ls, uint8_t recv = 1) { return upper_test::decode(RPC_DispAvdtMsg, b, ls, recv); }
Lines text(const Lines& all) { return upper_test::without_dumps(all); }
// Dump titles are logged with a "D|" prefix, which keeps them apart from decoded lines with the
// same text.
bool has_dump_title(const Lines& all, const std::string& title) { return has_line(all, "D|" + title); }

TEST(AvdtDisp, ShortSingle) {
  // 0x10 is label 1, packet type 0 and message type 0. The signal id would be in the second byte,
  // so it is shown as N/A.
  EXPECT_EQ(run({0x10}, 0), (Lines{"AVDTP RECV CTRL msg - label: 0x01, SINGLE(0) pkt, CMD(0) msg, N/A(0) signal id",
                                   "Bad message length 1"}));
}

TEST(AvdtDisp, GeneralRejectHeaderOnly) {
  // Message type 1 is a general reject. The third byte, 0x12, is not printed: the header line is
  // the whole output.
  EXPECT_EQ(run({0x21, 0x05, 0x12}, 0),
            (Lines{"AVDTP RECV CTRL msg - label: 0x02, SINGLE(0) pkt, GRJ(1) msg, RECONFIG(5) signal id"}));
}

TEST(AvdtDisp, DiscoverResponseOddByteIgnored) {
  // Each endpoint takes two bytes. In 0x0A the id is 0x0A >> 2 = 2 and bit 1 marks it as used. In
  // the second byte, 0x08 sets the tsep bit. The last byte, 0x55, is half an entry and is dropped.
  Lines l = run({0x02, 0x01, 0x04, 0x08, 0x0A, 0x00, 0x55}, 0);
  EXPECT_EQ(l, (Lines{"AVDTP RECV CTRL msg - label: 0x00, SINGLE(0) pkt, RSP(2) msg, DISCOVER(1) signal id",
                      "SEP[1]: id:0x1, used:0, media type:AUDIO[0], tsep:1",
                      "SEP[2]: id:0x2, used:1, media type:AUDIO[0], tsep:0"}));
}

// An SBC capability written by our own codec-information builder prints the
// fields A2D_ParsSbcInfo reads from it.
TEST(AvdtDisp, SbcCapabilityFromBuilder) {
  tA2D_SBC_INFO cap{};
  cap.samp_freq = A2D_SBC_IE_SAMP_FREQ_44 | A2D_SBC_IE_SAMP_FREQ_48;
  cap.ch_mode = A2D_SBC_IE_CH_MD_JOINT | A2D_SBC_IE_CH_MD_STEREO;
  cap.block_len = A2D_SBC_IE_BLOCKS_16 | A2D_SBC_IE_BLOCKS_8;
  cap.num_subbands = A2D_SBC_IE_SUBBAND_8;
  cap.alloc_mthd = A2D_SBC_IE_ALLOC_MD_L;
  cap.min_bitpool = 2;
  cap.max_bitpool = 53;
  uint8_t ie[A2D_SBC_INFO_LEN];
  ASSERT_EQ(A2D_BldSbcInfo(A2D_MEDIA_TYPE_AUDIO, &cap, ie), A2D_SUCCESS);
  tA2D_SBC_INFO parsed{};
  // The expected lines are made from `parsed`, so both codec calls must have succeeded before
  // anything is compared.
  ASSERT_EQ(A2D_ParsSbcInfo(&parsed, std::span<const uint8_t>(ie, sizeof ie), TRUE), A2D_SUCCESS);

  Bytes pkt = {0x32, 0x02, 0x01, 0x00, 0x07};  // GETCAP response: media transport, then codec
  // `ie` starts with its own length byte, 6, and so supplies both the LOSC and the six bytes after
  // it. The capabilities add up to 2 + 1 + 7 = 10 bytes, the total printed below.
  pkt.insert(pkt.end(), ie, ie + sizeof ie);
  Lines l = run(pkt, 0);
  char a[200], b[200];
  std::snprintf(a, sizeof a, "SBC Info samp_freq:%x, ch_mode:%x, block_len:%x, num_subbands:%x,", parsed.samp_freq,
                parsed.ch_mode, parsed.block_len, parsed.num_subbands);
  std::snprintf(b, sizeof b, "alloc_mthd:%x, min_bitpool:%x, max_bitpool:%x", parsed.alloc_mthd, parsed.min_bitpool,
                parsed.max_bitpool);
  EXPECT_EQ(l, (Lines{"AVDTP RECV CTRL msg - label: 0x03, SINGLE(0) pkt, RSP(2) msg, GETCAP(2) signal id",
                      "Service Category: total len:10", "Service Category: MEDIA TRANS(1), LOSC: 0, len:10",
                      "Service Category: MEDIA CODEC(7), LOSC: 6, len:8", "Media Type: AUDIO(0)",
                      "Codec Type: SBC(0)", a, b}));
  // These literals pin the values, since a builder and parser that were wrong in the same way
  // would still agree with each other. The fields are in hex, so the maximum bitpool 53 appears as
  // 35.
  EXPECT_EQ(std::string(a), "SBC Info samp_freq:30, ch_mode:3, block_len:50, num_subbands:4,");
  EXPECT_EQ(std::string(b), "alloc_mthd:1, min_bitpool:2, max_bitpool:35");
}

TEST(AvdtDisp, SbcBadBitpoolShowsTypesOnly) {
  // The maximum bitpool 0xFF is above 250, the highest SBC allows, so the codec fields are
  // refused. The media and codec types come before that check and stay in the output.
  Lines l = run({0x32, 0x02, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0xFF}, 0);
  EXPECT_EQ(text(l).back(), "Codec Type: SBC(0)");
}

TEST(AvdtDisp, CapabilityEdges) {
  // The codec entry claims 9 bytes while 2 remain. What is left is dumped under the title "data".
  Lines losc = run({0x32, 0x02, 0x01, 0x00, 0x07, 0x09, 0x00, 0x00}, 0);
  EXPECT_TRUE(has_line(losc, "Not enough data for losc"));
  EXPECT_TRUE(has_dump_title(losc, "data"));
  // A lone category byte has no length byte after it, so it is reported as leftover.
  Lines left = run({0x32, 0x02, 0x01, 0x00, 0x02}, 0);
  EXPECT_EQ(text(left).back(), "service category: leftover len:1");
  // The same holds when the lone byte is the whole payload: the total is still printed first.
  Lines one = run({0x32, 0x02, 0x05}, 0);
  EXPECT_EQ(text(one), (Lines{"AVDTP RECV CTRL msg - label: 0x03, SINGLE(0) pkt, RSP(2) msg, GETCAP(2) signal id",
                              "Service Category: total len:1", "service category: leftover len:1"}));
  // A multiplexing entry of length 0 lacks even its flag byte. It is reported as bad and nothing
  // is dumped.
  Lines bad_mux = run({0x32, 0x02, 0x06, 0x00}, 0);
  EXPECT_TRUE(has_line(bad_mux, "Multiplexing Capabilities: BAD losc"));
  EXPECT_FALSE(has_dump_title(bad_mux, "Multiplexing Capabilities"));
  // After the flag byte 0x80 each id sits in the top five bits of its byte, so 0x08 reads as 1 and
  // 0x30 as 6.
  Lines mux = run({0x32, 0x02, 0x06, 0x09, 0x80, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40}, 0);
  EXPECT_TRUE(has_line(mux, "ok frag, TSID-media:x1, TCID:x2, TSID-report:x3, TCID:x4, TSID-recovery:x5, TCID:x6, "));
  EXPECT_TRUE(has_dump_title(mux, "Multiplexing Capabilities"));
}

TEST(AvdtDisp, CommandsAndRejects) {
  // SEIDs occupy the top six bits: 0x04 >> 2 is 1 and 0x08 >> 2 is 2.
  EXPECT_TRUE(has_line(run({0x40, 0x03, 0x04, 0x08, 0x01, 0x00}, 0, 0), "ACP SEID:0x1, INT SEID:0x2"));
  // This command carries a list of SEIDs, and the index in the output counts from 0, so the second
  // one is [1].
  EXPECT_TRUE(has_line(run({0x40, 0x07, 0x04, 0x08}, 0), "ACP SEID[1]: seid:0x2"));
  EXPECT_TRUE(has_line(run({0x43, 0x07, 0x04, 0x31}, 0), "ACP SEID:0x1, error: BAD_STATE"));
  // Signal 3 is rejected with a service category as the first byte, where the reject of signal 7
  // above has a SEID.
  EXPECT_TRUE(has_line(run({0x43, 0x03, 0x07, 0x29}, 0), "service: MEDIA CODEC(7), error: UNSUP_CFG"));
  // A delay report needs a SEID and a two-byte delay, but only one delay byte is there. The length
  // in the message leaves out the two header bytes: 4 - 2 = 2.
  Lines delay = run({0x40, 0x0D, 0x04, 0x01}, 0);
  EXPECT_TRUE(has_line(delay, "Bad message length 2"));
}

TEST(AvdtDisp, MediaPackets) {
  // A plain 12-byte RTP header: version 2, payload type 0x60, sequence number 1, timestamp 0x80
  // and SSRC 1.
  Bytes rtp = {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01};
  Bytes p100 = rtp;
  p100.resize(100, 0x9C);
  Lines l = run(p100, 1);
  EXPECT_EQ(text(l), (Lines{"AVDTP  RECV Media pkt - NO AL hdr",
                            "    - ver:2 pad:0 extention:0 CSRC count:0 m_pt:0x60, marker:0",
                            "    - seq:0x0001 timestamp:0x00000080 SSRC:0x00000001",
                            "    - offset:12, len:100, pad_len:0"}));
  size_t rows = 0;
  // The comparison adds 1 for each dump row whose offset starts with "00". Of the 100 bytes only
  // the first two rows, 0000 and 0010, may appear.
  for (const auto& s : l) rows += s.rfind("D|00", 0) == 0;
  EXPECT_EQ(rows, 2u);  // 32 bytes in rows of 16

  Bytes padded = rtp;
  // 0xA0 sets the padding bit, so the last byte is a padding count. It says 64, while only one
  // byte follows the header.
  padded[0] = 0xA0;
  padded.push_back(0x40);
  EXPECT_EQ(text(run(padded, 1)).back(), "Got bad media packet");

  // Here the packet starts with an adaptation-layer header. The transport session id is in the top
  // five bits: 0x90 >> 3 is 18.
  Bytes ext = {0x90, 0x08, 0x12, 0x00, 0x60, 0x00, 0x01, 0x00, 0x00};
  Lines al = run(ext, 1);
  EXPECT_TRUE(has_line(al, "D|AVDTP  RECV Media pkt - AL hdr"));
  EXPECT_TRUE(has_line(al, "    - tsid:18, cont:0, len: 0x8"));
}

TEST(AvdtDisp, ReportPackets) {
  // A sender report. The NTP time is 5 seconds and the fraction 0x80000000, half of 2^32, which
  // prints as 5.500.
  Bytes sr = {0x80, 200, 0x00, 0x06, 0, 0, 0, 9, 0, 0, 0, 5, 0x80, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  EXPECT_EQ(run(sr, 2), (Lines{"AVDTP  RECV Report pkt - NO AL hdr", " - SR SSRC=0x00000009 rc=0 NTP=5.500",
                               " -    RTP=0x00000001 pkts=2 octets=3"}));
  // Not a known RTCP type, so read after an adaptation-layer header.
  Bytes bad = {0x08, 0x80, 203, 0x00, 0x01, 0, 0, 0, 1};
  Lines l = run(bad, 2);
  EXPECT_EQ(text(l).back(), "Bad Report pkt - packet type: 203");
  // One SDES chunk: the SSRC, then item type 1 (CNAME) with length 3 and its text.
  Bytes sdes = {0x81, 202, 0x00, 0x03, 0, 0, 0, 9, 1, 3, 'a', 'b', 'c'};
  EXPECT_TRUE(has_line(run(sdes, 2), " - SDES SSRC=0x00000009 sc=1 cname len=3 abc"));
}

TEST(AvdtDisp, UnsupportedLayerSpecific) {
  // Value 3 has no decoder, so the packet is only named and dumped.
  Lines l = run({1, 2, 3}, 3);
  EXPECT_EQ(l[0], "AVDTP RECV - unsupported packet (ls:3)");
  EXPECT_TRUE(has_dump_title(l, "unsupported packet"));
}

TEST(AvdtDisp, ShortPacketsStayInBounds) {
  Bytes all = {0x90, 0x08, 0x12, 0x00, 0xBF, 0x00, 0x01, 0x00, 0x00, 0, 0, 0, 1, 0, 0, 0, 2, 0, 1, 0, 0, 0, 0, 0x44};
  for (uint16_t ls = 0; ls < 3; ++ls) {
    // Every prefix goes through each of the three packet kinds. The only check is that no read
    // leaves the packet, which a crash or a memory checker would show.
    for (size_t cut = 0; cut <= all.size(); ++cut) run(Bytes(all.begin(), all.begin() + static_cast<long>(cut)), ls);
  }
}

}  // namespace
