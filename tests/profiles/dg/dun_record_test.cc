// The service records of the four serial services, byte for byte as the SDP
// server holds them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/dg/dun_api.h"
#include "sdp/sdp_int.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::ToHex;

// Builds service records through DUN_AddRecord on the real SDP server and compares the stored
// bytes as hex text. Read gives SDP_ReadRecord the buffer's capacity in len and gets the length
// back in it, with the start offset as the result; a negative offset becomes "none". The second
// test checks the security id for each service class.
std::string Read(uint32_t h) {
  std::vector<uint8_t> buf(1024);
  int32_t len = static_cast<int32_t>(buf.size());
  const int32_t start = SDP_ReadRecord(h, buf.data(), &len);
  if (start < 0) return "none";
  return ToHex(std::span<const uint8_t>(buf.data() + start, static_cast<size_t>(len)));
}

TEST(DunRecord, FourClassesByteForByte) {
  // The buffer pools come first, then the SDP server that holds the records, then the DUN layer.
  GKI_init();
  sdp_init();
  DUN_Init();
  struct Case {
    const char* name;
    uint16_t uuid;
    const char* service_name;
    uint8_t scn;
    uint16_t features;
    const char* want;  // the attributes after the record handle
  } cases[] = {
      // No profile descriptor list and no audio feedback for the serial port.
      {"serial_port", 0x1101, "SPP", 3, 0,
       "09 00 01 35 03 19 11 01 "
       "09 00 04 35 0c 35 03 19 01 00 35 05 19 00 03 08 03 "
       "09 00 05 35 03 19 10 02 "
       "09 01 00 25 04 53 50 50 00"},
      {"dial_up", 0x1103, "Dial-up Networking", 4, 0,
       "09 00 01 35 03 19 11 03 "
       "09 00 04 35 0c 35 03 19 01 00 35 05 19 00 03 08 04 "
       "09 00 05 35 03 19 10 02 "
       "09 00 09 35 08 35 06 19 11 03 09 01 00 "
       "09 01 00 25 13 44 69 61 6c 2d 75 70 20 4e 65 74 77 6f 72 6b 69 6e 67 00 "
       "09 03 05 28 00"},
      // Features bits 0, 1 and 3: audio feedback, class 1 and class 2.
      {"fax", 0x1111, "Fax", 5, 0x000B,
       "09 00 01 35 03 19 11 11 "
       "09 00 04 35 0c 35 03 19 01 00 35 05 19 00 03 08 05 "
       "09 00 05 35 03 19 10 02 "
       "09 00 09 35 08 35 06 19 11 11 09 01 00 "
       "09 01 00 25 04 46 61 78 00 "
       "09 03 02 28 01 09 03 03 28 00 09 03 04 28 01 09 03 05 28 01"},
      {"lan_access_no_name", 0x1102, nullptr, 6, 0,
       "09 00 01 35 03 19 11 02 "
       "09 00 04 35 0c 35 03 19 01 00 35 05 19 00 03 08 06 "
       "09 00 05 35 03 19 10 02 "
       "09 00 09 35 08 35 06 19 11 02 09 01 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t h = SDP_CreateRecord();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(DUN_AddRecord(c.uuid, c.service_name, c.scn, c.features, h), DUN_SUCCESS);
    const std::string got = Read(h);
    const std::string want = c.want;
    // Keeps the subtraction below from wrapping round, and catches "none", which is shorter than
    // each expected text.
    ASSERT_GE(got.size(), want.size()) << got;
    // Compares the tail alone, because the record begins with its handle, which is not part of the
    // table.
    EXPECT_EQ(got.substr(got.size() - want.size()), want) << got;
    // Each row starts without the record of the row before.
    SDP_DeleteRecord(h);
  }
}

TEST(DunRecord, SecurityServiceIdsByClass) {
  EXPECT_EQ(dun_sec_id(0x1103), 3);
  EXPECT_EQ(dun_sec_id(0x1111), 11);
  // The serial port and LAN access share id 1; the other two have their own.
  EXPECT_EQ(dun_sec_id(0x1101), 1);
  EXPECT_EQ(dun_sec_id(0x1102), 1);
}

}  // namespace
