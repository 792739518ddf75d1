// RFCOMM decoder: frames in, header and multiplexer lines out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"

namespace {

using upper_test::has_line;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

Lines run(const Bytes& b, uint8_t recv) { return upper_test::decode(RPC_DispRFCOMMFrame, b, 0, recv); }

// A UIH frame on DLCI 0 carrying a multiplexer command.
Bytes mux(uint8_t type, const Bytes& value) {
  // The lowest bit of the length octet says that no further length octet follows, and the length
  // sits above it: two value bytes give (2 << 1) | 1 = 0x05. This form holds at most 127 bytes.
  Bytes cmd = {type, static_cast<uint8_t>((value.size() << 1) | 1)};
  cmd.insert(cmd.end(), value.begin(), value.end());
  // 0x03 addresses DLCI 0 and 0xEF is UIH with the P/F bit clear. The frame length counts the
  // command's own two header bytes as well, so a 2-byte MSC value is reported as "len:4".
  Bytes f = {0x03, 0xEF, static_cast<uint8_t>((cmd.size() << 1) | 1)};
  f.insert(f.end(), cmd.begin(), cmd.end());
  // The FCS of a UIH frame covers just address and control, which are the same in each frame built
  // here, so one constant fits whatever the command holds.
  f.push_back(0x70);  // FCS
  return f;
}

struct Case {
  // Becomes the test's name suffix, so it must be unique in the list and use only letters, digits
  // and underscores as GoogleTest requires.
  const char* name;
  Bytes frame;
  uint8_t recv;
  Lines want;  // time-stamped lines, dumps left out
  // How many dump rows with an offset are expected. The rows are counted rather than compared,
  // which keeps the cases short.
  size_t dump_rows;
};

// Each Case is one test: its frame is decoded once, then the lines are split into text and dump by
// their prefix.
class RfcGolden : public ::testing::TestWithParam<Case> {};

TEST_P(RfcGolden, Lines) {
  Lines all = run(GetParam().frame, GetParam().recv);
  Lines text;
  size_t rows = 0;
  for (const auto& l : all) {
    if (l.rfind("D|", 0) == 0) {
      // With "D|" and a four-digit offset in front, the colon falls at index 6. Dump lines without
      // such an offset are dropped without being counted.
      rows += l.find(": ") == 6;  // "D|0000: ..."
    } else {
      text.push_back(l);
    }
  }
  EXPECT_EQ(text, GetParam().want);
  EXPECT_EQ(rows, GetParam().dump_rows);
}

// Builds a frame for DLCI 2 with a two-octet length: the low seven bits with the lowest bit clear
// to announce a second octet, then the rest. For 2000 that is 80 << 1 = 0xA0 and 2000 >> 7 = 0x0F.
// n must stay below 32768.
Bytes data_frame(size_t n) {
  Bytes f = {0x09, 0xEF, static_cast<uint8_t>((n & 0x7F) << 1), static_cast<uint8_t>(n >> 7)};
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(i));
  f.push_back(0x40);
  return f;
}

// In UihWithCredit the P/F bit adds a credit octet after the length, and the length of 2 does not
// count it. LengthMismatch states 0x15 >> 1 = 10 but holds eight bytes before the FCS. In Msc,
// 0x0B >> 2 gives DLCI 2 and the bits of 0x8D give the signals. Pn holds the frame size low byte
// first, so F0 03 is 1008. In Data2000DumpsFirst64 four rows of 16 bytes stand for the 2000.
INSTANTIATE_TEST_SUITE_P(
    Edges, RfcGolden,
    ::testing::Values(
        Case{"SabmDlci0", {0x03, 0x3F, 0x01, 0x1C}, 1,
             {"RFCOMM RECV    -  SABME dlci: 0 [d:0, scn: 0] cr:1 pf:1 len:0 "}, 0},
        Case{"UihWithCredit", {0x0B, 0xFF, 0x05, 0x05, 0x41, 0x42, 0x9A}, 0,
             {"RFCOMM SENT    -    UIH dlci: 2 [d:0, scn: 1] cr:1 pf:1 len:2 credit:5"}, 1},
        Case{"LengthMismatch", {0x0B, 0xEF, 0x15, 1, 2, 3, 4, 5, 6, 7, 8, 0x9A}, 1,
             {"Received data length(8) is not matched length indicator(10)"}, 0},
        Case{"EaClear", {0x02, 0x3F, 0x01, 0x1C}, 1, {"EA in Address must be set to 1"}, 0},
        Case{"Msc", mux(0xE3, {0x0B, 0x8D}), 1,
             {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:4 ",
              "       Mx Ctrl -    MSC dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:4",
              "       Signals -    EA:1 FC:0 RTC:1 RTR:1 IC:0 DV:1"},
             0},
        Case{"RpnQuery", mux(0x93, {0x0B}), 1,
             {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:3 ",
              "       Mx Ctrl -    RPN dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:3"},
             0},
        Case{"RpnFull", mux(0x93, {0x0B, 0x07, 0x1B, 0x03, 0x11, 0x13, 0x7F, 0x3F}), 0,
             {"RFCOMM SENT    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:10 ",
              "       Mx Ctrl -    RPN dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:10",
              "     B D S P T - 115200, 8 bits, 1 stop bit, parity, even",
              "           FLC - XON/XOFF on input, XON/XOFF on output, ", "     XON, XOFF - 0x11, 0x13",
              "            PM - bit rate, data bits, stop bits, Parity, parity type, XON char, XOFF char, XON/XOFF on "
              "input, XON/XOFF on output, RTR on input, RTR on output, RTC on input, RTC on output, "},
             0},
        Case{"Rls", mux(0x53, {0x0B, 0x05}), 1,
             {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:4 ",
              "       Mx Ctrl -    RLS dlci: 2 [d:0, scn: 1] cr:1 pf:0 len:4", "       Line err(s) -  Parity, ",
              "                      (L1: 1, L2: 0, L3: 1, L4: 0)"},
             1},
        Case{"Pn", mux(0x83, {0x04, 0xF0, 0x07, 0x00, 0xF0, 0x03, 0x00, 0x07}), 0,
             {"RFCOMM SENT    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:10 ",
              "       Mx Ctrl -     PN dlci: 4 [d:0, scn: 2] cr:1 pf:0 len:10", "   DLCI Bits (D) - 0x04",
              "  Frame Type (I) - Use UIH frames, 0x0", " Conv Layer (CL) - 15", "    Priority (P) - 7",
              "   Ack Timer (T) - 0", "  Max Frame (N1) - 1008", "  Num xmits (N2) - 0", "    Win Size (K) - 7"},
             0},
        Case{"TypeEaClear", mux(0x82, {0x01}), 1,
             {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:3 ",
              "Unexpected subsequent type field octet:0x03"},
             0},
        Case{"MuxLengthMismatch", {0x03, 0xEF, 0x09, 0xE3, 0x07, 0x0B, 0x8D, 0x70}, 1,
             {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:4 ",
              "Received data length(2) is not matched 2nd length indicator(3)"},
             0},
        Case{"Test", mux(0x23, {1, 2, 3}), 1,
             {"RFCOMM RECV    -    UIH dlci: 0 [d:0, scn: 0] cr:1 pf:0 len:5 ",
              "       Mx Ctrl -   TEST         cr:1 pf:0 len:5"},
             1},
        Case{"Data2000DumpsFirst64", data_frame(2000), 1,
             {"RFCOMM RECV    -    UIH dlci: 2 [d:0, scn: 1] cr:0 pf:0 len:2000 "}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RfcDisp, ShortFramesStayInBounds) {
  // An RPN command with all eight value bytes makes the decoder read many fields in turn, so the
  // cuts land between and inside them.
  Bytes whole = mux(0x93, {0x0B, 0x07, 0x1B, 0x03, 0x11, 0x13, 0x7F, 0x3F});
  // The uncut frame is left out, since the RpnFull case already decodes the same bytes. Nothing is
  // compared here.
  for (size_t cut = 0; cut < whole.size(); ++cut) run(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)), 1);
}

}  // namespace
