// TCS decoder: messages in, lines out. No layer produces TCS messages; the
// decoder is still held to the buffer's bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoders/upper_disp.h"
#include "tests/decoders/upper_log.h"

namespace {

using upper_test::field;
using upper_test::has_line;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

Lines run(const Bytes& b, uint8_t recv = 1) { return upper_test::decode(RPC_DispTcsMsg, b, 0, recv); }

TEST(TcsDisp, SetupGolden) {
  // The elements have different shapes. 0xC0 is followed by one value byte, 0xA1 stands alone and
  // 0x03 takes two bytes, all without a length. 0x02 and 0x05 have a length byte: the called
  // number's 4 covers one type/plan byte and three digits.
  Lines l = run({0x05, 0xC0, 0x01, 0x02, 0x02, 0x00, 0x05, 0x05, 0x04, 0x00, '1', '2', '3', 0xA1, 0x03, 0x00, 0x41}, 0);
  EXPECT_EQ(l, (Lines{"TCS SENT Msg  Name: SETUP (0x05)  Len: 17", field("IE", "Call Class (0xc0)"),
                      field("Class Value", "1 (0x01)"), field("IE", "Bearer Capability (0x02) Len: 2"),
                      field("Link Type", "0 (0x00)"), field("Contents", "05 "), field("IE", "Called Number (0x05)  Len: 4"),
                      field("Type/Plan", "0 (0x00)"), field("Number", "31 32 33 "), field("IE", "Send Complete (0xa1)"),
                      field("IE", "Destination CID (0x03)"), field("CID Value", "65 (0x0041)")}));
}

TEST(TcsDisp, ConfigurationDataHidesKeys) {
  // The element length of 24 is two leading bytes, a 6-byte address and the 16-byte key filled
  // with 0x5A.
  Bytes m = {0x40, 0x01, 24, 0x01, 0x00, 1, 2, 3, 4, 5, 6};
  m.insert(m.end(), 16, 0x5A);
  Lines l = run(m);
  EXPECT_TRUE(has_line(l, field("Entry 1 Address", "01 02 03 04 05 06 ")));
  EXPECT_TRUE(has_line(l, upper_test::field("Entry 1 Key", "").substr(0, 40)));
  // Hex is printed in lower case here, so "5a" is the form in which a key byte would appear.
  for (const auto& s : l) EXPECT_EQ(s.find("5a"), std::string::npos) << s;
}

TEST(TcsDisp, BearerWarningAndBadLength) {
  // Length 3 covers the type byte and two data bytes, which is the "actual: 2" in the warning.
  Lines w = run({0x05, 0x02, 0x03, 0x01, 0xAA, 0xBB});
  EXPECT_TRUE(has_line(w, "TCS - warning - bearer cap type: 1 exp len: 23  actual: 2"));
  // The length claims nine bytes where one is left, so the warning must be the last line.
  Lines b = run({0x05, 0x04, 0x09, 0x00});
  EXPECT_EQ(b.back(), "TCS - warning - bad len");
}

TEST(TcsDisp, ShortMessagesStayInBounds) {
  Bytes whole = {0x05, 0xC0, 0x01, 0x00, 0x12, 0x34, 0x07, 0x04, 1, 2, 3, 4, 0x01, 0x18};
  // The last cut is the whole message, whose final element states 0x18 bytes and has none. Nothing
  // is compared.
  for (size_t cut = 0; cut <= whole.size(); ++cut) run(Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
}

}  // namespace
