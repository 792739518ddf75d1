// The out-of-band block as bytes: what the builder writes for each room left,
// and what the reader finds (or refuses) in blocks a peer could send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Hex;
using hvp::test::ToHex;

const BT_OCTET16 kC = {0xc0, 0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7,
                       0xc8, 0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf};
const BT_OCTET16 kR = {0xd0, 0xd1, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7,
                       0xd8, 0xd9, 0xda, 0xdb, 0xdc, 0xdd, 0xde, 0xdf};
const std::string kAddr = "66 55 44 33 22 11";  // 11:22:33:44:55:66, least significant first
// The leading 0x11 counts the type byte and 16 value bytes but not itself, so a hash or randomizer
// field takes 18 bytes in the block.
const std::string kCField = "11 0e c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf";
const std::string kRField = "11 0f d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 da db dc dd de df";
const std::string kCodField = "04 0d 0c 02 5a";  // class 5a:02:0c

class OobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // btm_cb is global, so zeroing it gives each case the same start; the address, class and name
    // set below are what the builder reads from it. Address and class are kept most significant
    // byte first and come out reversed, as in kAddr and kCodField.
    std::memset(&btm_cb, 0, sizeof(btm_cb));
    const uint8_t addr[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    std::memcpy(btm_cb.devcb.local_addr, addr, 6);
    const uint8_t cod[3] = {0x5a, 0x02, 0x0c};
    std::memcpy(btm_cb.devcb.dev_class, cod, 3);
    std::strcpy(btm_cb.local_name, "hvpd");
  }
};

struct BuildCase {
  const char* name;
  uint16_t max_len;
  // Limit on name bytes. A limit above the real name length gives type 09 (complete); a limit at
  // or below it gives type 08 (shortened), since the builder then can't tell that nothing was cut.
  uint8_t name_len;
  std::string block;  // after the two length bytes
};

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base beside the one from OobTest.
class OobBuildTest : public OobTest, public ::testing::WithParamInterface<BuildCase> {};

TEST_P(OobBuildTest, WritesWhatFits) {
  const BuildCase& c = GetParam();
  std::vector<uint8_t> buf(c.max_len + 4, 0xEE);  // guard bytes past max_len stay
  const uint16_t n = BTM_BuildOobData(buf.data(), c.max_len, kC, kR, c.name_len);
  const std::vector<uint8_t> body = Hex(c.block);
  // The returned total includes its own two length bytes, so an address-only block is 2 + 6 = 8.
  // This must be an ASSERT because n bounds the iterator range below.
  ASSERT_EQ(n, body.size() + 2);
  EXPECT_EQ(buf[0] | buf[1] << 8, n);
  EXPECT_EQ(ToHex({buf.begin() + 2, buf.begin() + n}), c.block);
  for (size_t i = c.max_len; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xEE) << i;
}

// Running totals with everything present are 8 for length and address, 26 with C, 44 with R, 49
// with class and 55 with the four-letter name. A field that doesn't fit is skipped whole and
// later, smaller ones are still tried: at 25 there are 17 bytes left after the address, too few
// for C or R, yet class (5) and name (6) go in and end at 19.
const BuildCase kBuildCases[] = {
    {"address_only", 8, 10, kAddr},
    {"hash_fits_no_room_for_r", 26, 10, kAddr + " " + kCField},
    {"hash_needs_18", 25, 10, kAddr + " " + kCodField + " 05 09 68 76 70 64"},
    {"hash_and_rand", 44, 10, kAddr + " " + kCField + " " + kRField},
    {"class_needs_5", 48, 10, kAddr + " " + kCField + " " + kRField},
    {"class", 49, 10, kAddr + " " + kCField + " " + kRField + " " + kCodField},
    {"complete_name", 100, 10, kAddr + " " + kCField + " " + kRField + " " + kCodField + " 05 09 68 76 70 64"},
    {"name_cut_is_short", 100, 2, kAddr + " " + kCField + " " + kRField + " " + kCodField + " 03 08 68 76"},
    {"name_of_equal_length_is_short", 100, 4,
     kAddr + " " + kCField + " " + kRField + " " + kCodField + " 05 08 68 76 70 64"},
    {"name_needs_its_length_and_2", 54, 10, kAddr + " " + kCField + " " + kRField + " " + kCodField},
    {"name_just_fits", 55, 10, kAddr + " " + kCField + " " + kRField + " " + kCodField + " 05 09 68 76 70 64"},
};
INSTANTIATE_TEST_SUITE_P(Oob, OobBuildTest, ::testing::ValuesIn(kBuildCases),
                         [](const ::testing::TestParamInfo<BuildCase>& i) { return std::string(i.param.name); });

// The smallest block is 8 bytes, so a room of 7 yields 0 rather than a partial address.
TEST_F(OobTest, BuildRefusesNullOrShortBuffer) {
  uint8_t buf[8];
  EXPECT_EQ(BTM_BuildOobData(nullptr, 100, kC, kR, 4), 0);
  EXPECT_EQ(BTM_BuildOobData(buf, 7, kC, kR, 4), 0);
}

struct ReadCase {
  const char* name;
  std::string block;     // whole block, as given
  uint8_t tag;
  const char* expected;  // data found (hex), or null for none
};

// Needs no btm_cb set-up, as the reader works only on the bytes it is handed.
class OobReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(OobReadTest, FindsOnlyWholeFields) {
  const ReadCase& c = GetParam();
  const std::vector<uint8_t> block = Hex(c.block);
  // A nonzero start value shows that a failed read clears the length itself.
  uint8_t len = 0xAA;
  const uint8_t* p = BTM_ReadOobData(block.data(), static_cast<uint16_t>(block.size()), c.tag, &len);
  if (c.expected == nullptr) {
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(len, 0);
  } else {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ToHex({p, p + len}), c.expected);
  }
}

// The address has no length or type byte and is found by position; the other fields are walked by
// their length bytes. In truncated_last_field the length 9 needs 10 bytes where 4 remain. In
// field_past_the_total the name is whole in the buffer but starts at offset 13, where the stated
// total of 0x0d ends.
const ReadCase kReadCases[] = {
    {"address", "08 00 " + kAddr, BTM_OOB_BD_ADDR_TYPE, "66 55 44 33 22 11"},
    {"hash", "1a 00 " + kAddr + " " + kCField, BTM_OOB_HASH_C_TYPE, "c0 c1 c2 c3 c4 c5 c6 c7 c8 c9 ca cb cc cd ce cf"},
    {"second_field", "1f 00 " + kAddr + " " + kCField + " " + kCodField, BTM_OOB_COD_TYPE, "0c 02 5a"},
    {"absent_tag", "0d 00 " + kAddr + " " + kCodField, BTM_OOB_HASH_C_TYPE, nullptr},
    {"truncated_last_field", "11 00 " + kAddr + " " + kCodField + " 09 09 68 76", BTM_OOB_NAME_COMPLETE_TYPE, nullptr},
    {"field_past_the_total", "0d 00 " + kAddr + " " + kCodField + " 03 09 68 76", BTM_OOB_NAME_COMPLETE_TYPE,
     nullptr},
    {"total_7_is_no_block", "07 00 66 55 44 33 22", BTM_OOB_BD_ADDR_TYPE, nullptr},
    // A total that claims more than the buffer holds is not walked at all.
    {"total_past_the_buffer", "40 00 " + kAddr + " " + kCodField, BTM_OOB_COD_TYPE, nullptr},
    {"zero_length_field_ends", "0e 00 " + kAddr + " 00 " + kCodField, BTM_OOB_COD_TYPE, nullptr},
    {"one_length_byte", "01", BTM_OOB_BD_ADDR_TYPE, nullptr},
};
// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Oob, OobReadTest, ::testing::ValuesIn(kReadCases),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.name); });

// Passes the builder's return value as the reader's buffer size, which ties both to the same
// meaning of the total: here 55 of the 100 bytes.
TEST_F(OobTest, ReadsWhatTheBuilderWrote) {
  uint8_t buf[100];
  const uint16_t n = BTM_BuildOobData(buf, sizeof(buf), kC, kR, 10);
  uint8_t len = 0;
  const uint8_t* p = BTM_ReadOobData(buf, n, BTM_OOB_RAND_R_TYPE, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ToHex({p, p + len}), ToHex({kR, kR + 16}));
  p = BTM_ReadOobData(buf, n, BTM_OOB_NAME_COMPLETE_TYPE, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), len), "hvpd");
  EXPECT_EQ(BTM_ReadOobData(nullptr, 100, BTM_OOB_BD_ADDR_TYPE, &len), nullptr);
}

}  // namespace
