// The SIM Access server's service record, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sap/sap_api.h"
#include "sdp/sdp_int.h"
#include "tests/support/hci_bytes.h"

namespace {

// Returns the record as hex text. The length passed in is the buffer's capacity and comes back as
// the record's byte count, and a non-negative result is the offset at which the record starts. A
// negative result gives "none", which then fails the size check in the test with a readable
// message.
std::string Read(uint32_t h) {
  std::vector<uint8_t> buf(1024);
  int32_t len = static_cast<int32_t>(buf.size());
  const int32_t start = SDP_ReadRecord(h, buf.data(), &len);
  if (start < 0) return "none";
  return hvp::test::ToHex(std::span<const uint8_t>(buf.data() + start, static_cast<size_t>(len)));
}

TEST(SapRecord, ClassesProfileAndANameOfAtMost21Bytes) {
  GKI_init();
  sdp_init();
  struct Case {
    const char* name;
    const char* service_name;
    const char* want;
  } cases[] = {
      {"short_name", "SIM",
       "09 00 01 35 06 19 11 2d 19 12 04 "
       "09 00 04 35 0c 35 03 19 01 00 35 05 19 00 03 08 07 "
       "09 00 05 35 03 19 10 02 "
       "09 00 09 35 08 35 06 19 11 2d 09 01 02 "
       "09 01 00 25 03 53 49 4d"},
      // Cut at 21 bytes, without a terminator.
      {"long_name", "SIM Access Server of the handset",
       "09 00 09 35 08 35 06 19 11 2d 09 01 02 "
       "09 01 00 25 15 53 49 4d 20 41 63 63 65 73 73 20 53 65 72 76 65 72 20 6f 66 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t h = SDP_CreateRecord();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(SAP_AddRecord(c.service_name, 7, h), 0);
    const std::string got = Read(h);
    const std::string want = c.want;
    ASSERT_GE(got.size(), want.size()) << got;
    // Compares the tail alone, so an expected string may leave out the attributes ahead of it. The
    // long case starts at attribute 0x0009, and its name has length 0x15 = 21, ending in the space
    // after "of".
    EXPECT_EQ(got.substr(got.size() - want.size()), want) << got;
    SDP_DeleteRecord(h);
  }
}

}  // namespace
