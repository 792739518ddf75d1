// The GOEP helpers against the real local SDP database and device manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_int.h"
#include "obex/goep_api.h"
#include "sdp/sdp_int.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::ToHex;

// Registers services through the GOEP helpers and reads the outcome back from the real SDP
// database and the device manager's security table. SetUp starts the GKI buffers first, then SDP
// and the device manager, and GOEP last. Record tests take the handle that registration returned,
// read the encoded record and search it for byte runs, while the failure test counts records
// instead. The security test scans btm_cb directly, since no handle leads to those entries.
class Goep : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    sdp_init();
    btm_init();
    GOEP_Init();
  }
  static std::string Read(uint32_t h) {
    std::vector<uint8_t> buf(1024);
    int32_t len = static_cast<int32_t>(buf.size());
    // len goes in as the buffer size and comes out as the record's length. The return value is the
    // offset where the record starts, so the bytes are taken from there and not from the front of
    // the buffer.
    const int32_t start = SDP_ReadRecord(h, buf.data(), &len);
    if (start < 0) return "none";
    return ToHex(buf.data() + start, static_cast<size_t>(len));
  }
  static int Records() {
    int n = 0;
    // Probing every handle in the range also counts a record whose handle the caller never
    // received.
    for (uint32_t h = 0x10000; h < 0x10000 + SDP_MAX_RECORDS; ++h) n += sdp_db_find_record(h) != nullptr;
    return n;
  }
};

constexpr uint16_t kOpp = 0x1105;

TEST_F(Goep, RfcommRecordsTable) {
  struct Case {
    const char* name;
    const char* service;
    uint16_t version;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // Attribute 0x0004 holds 0x11 = 17 bytes: L2CAP (5), RFCOMM with channel 9 (7) and OBEX (5).
  const std::string proto = "09 00 04 35 11 35 03 19 01 00 35 05 19 00 03 08 09 35 03 19 00 08";
  const std::string browse = "09 00 05 35 03 19 10 02";
  // Length 5 is the four letters of OPPX plus a closing zero.
  const std::string name = "09 01 00 25 05 4f 50 50 58 00";
  const std::string profile = "09 00 09 35 08 35 06 19 11 05 09 01 02";
  const Case cases[] = {
      {"full", "OPPX", 0x0102, {proto, browse, name, profile}, {}},
      {"version 0: no profile descriptor", "OPPX", 0, {proto, browse, name}, {"09 00 09"}},
      {"empty name: no name attribute", "", 0x0102, {proto, profile}, {"09 01 00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t h = 0;
    ASSERT_EQ(GOEP_Register(c.service, &h, 9, 1, &kOpp, kOpp, c.version), GOEP_SUCCESS);
    ASSERT_NE(h, 0u);
    const std::string rec = Read(h);
    EXPECT_NE(rec.find("09 00 01 35 03 19 11 05"), std::string::npos) << rec;
    for (const std::string& s : c.has) EXPECT_NE(rec.find(s), std::string::npos) << s << " in " << rec;
    for (const std::string& s : c.lacks) EXPECT_EQ(rec.find(s), std::string::npos) << s << " in " << rec;
    SDP_DeleteRecord(h);
  }
}

TEST_F(Goep, BadCallsCreateNothingAndAFailedRecordLeavesNoHandle) {
  uint32_t h = 0x1234;
  EXPECT_EQ(GOEP_Register("x", nullptr, 9, 1, &kOpp, kOpp, 0x0102), GOEP_INVALID_PARAM);
  EXPECT_EQ(GOEP_Register("x", &h, 0, 1, &kOpp, kOpp, 0x0102), GOEP_INVALID_PARAM);
  // L2CAP requires an even upper byte in a PSM, so 0x1101 is refused, while 0x1001 in the next
  // test is valid.
  EXPECT_EQ(GOEP_Register2("x", &h, 0x1101, 1, &kOpp, kOpp, 0x0102), GOEP_INVALID_PARAM);
  EXPECT_EQ(Records(), 0);
  // A name the record cannot hold: the record is a failure, deleted, its handle cleared.
  const std::string huge(SDP_MAX_ATTR_LEN + 10, 'n');
  // Set to nonzero again, so the 0 expected below can only have been written by the failed call.
  h = 0x1234;
  EXPECT_EQ(GOEP_Register(huge.c_str(), &h, 9, 1, &kOpp, kOpp, 0x0102), GOEP_ERROR);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(Records(), 0);
  EXPECT_EQ(GOEP_AddProtoLists(0, 9), GOEP_INVALID_PARAM);
}

TEST_F(Goep, L2capRecordCarriesThePsm) {
  uint32_t h = 0;
  ASSERT_EQ(GOEP_Register2("MAP", &h, 0x1001, 1, &kOpp, kOpp, 0x0102), GOEP_SUCCESS);
  const std::string rec = Read(h);
  // Without RFCOMM the list is 0x0a = 10 bytes, L2CAP (5) and OBEX (5); the PSM 0x1001 is in
  // attribute 0x0200.
  EXPECT_NE(rec.find("09 00 04 35 0a 35 03 19 01 00 35 03 19 00 08"), std::string::npos) << rec;
  EXPECT_NE(rec.find("09 02 00 09 10 01"), std::string::npos) << rec;
  EXPECT_EQ(GOEP_AddProtoLists(h, 3), GOEP_SUCCESS);
  EXPECT_NE(Read(h).find("09 00 0d"), std::string::npos);
}

TEST_F(Goep, SecurityNameIsCutToTwentyOneCharacters) {
  struct Case {
    const char* name;
    const char* stored;
  };
  const Case cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRSTU"},
      {"ABCDEFGHIJKLMNOPQRSTU", "ABCDEFGHIJKLMNOPQRSTU"},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
      {nullptr, ""},
  };
  // Each case gets its own service id, 12 to 15, so the scan below can't match an entry of an
  // earlier case.
  uint8_t id = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    ASSERT_TRUE(GOEP_SetSecurityLevel(FALSE, c.name, id, 0x12, 9));
    bool found = false;
    for (const tBTM_SEC_SERV_REC& r : btm_cb.sec_serv_rec) {
      if (r.service_id == id && r.security_flags != 0) {
        found = true;
        EXPECT_STREQ(r.term_service_name, c.stored);
        EXPECT_EQ(r.psm, 3);
        EXPECT_EQ(r.term_mx_chan_id, 9u);
      }
    }
    // Without this check a missing entry would pass, because the comparisons in the loop would not
    // run.
    EXPECT_TRUE(found);
    ++id;
  }
}

TEST_F(Goep, NamesAndBuffers) {
  EXPECT_STREQ(GOEP_ErrorName(GOEP_SUCCESS), "GOEP_SUCCESS (0x00)");
  EXPECT_STREQ(GOEP_ErrorName(GOEP_INVALID_PARAM), "GOEP_INVALID_PARAM (0x03)");
  EXPECT_STREQ(GOEP_ErrorName(7), "UNKNOWN GOEP ERROR");
  void* p = GKI_getbuf(32);
  GOEP_FreeBuf(&p);
  EXPECT_EQ(p, nullptr);
  // The first call cleared p, so this one covers a null buffer and the next a null address.
  GOEP_FreeBuf(&p);
  GOEP_FreeBuf(nullptr);
  EXPECT_EQ(GOEP_SetTraceLevel(255), 2);
}

}  // namespace
