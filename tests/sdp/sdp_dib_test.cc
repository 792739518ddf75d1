// Device ID records: local ones written and read back, discovered ones read
// from a peer (this process's own server over joined channels).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sdp/sdp_int.h"
#include "tests/sdp/sdp_loop_l2cap.h"
#include "tests/support/hci_bytes.h"

namespace {

using sdptest::g_l2c;

// Collects each status handed to Done, so a test can require exactly one completion as well as the
// right result.
std::vector<tSDP_STATUS> g_status;
void Done(tSDP_STATUS s) { g_status.push_back(s); }

class SdpDi : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    // The loop is emptied before sdp_init, because registering the PSM writes into g_l2c; clearing
    // it afterwards would wipe that registration. Events left over from an earlier test go too.
    g_l2c = {};
    g_status.clear();
    sdp_init();
  }
  void TearDown() override { sdp_init(); }
  static tSDP_DI_RECORD Rec(bool primary, uint16_t product) {
    // Zeroed first, so the text fields not set here, such as documentation_url, are empty strings.
    tSDP_DI_RECORD d{};
    d.vendor = 0x0A12;
    d.vendor_id_source = 1;
    d.product = product;
    d.version = 0x0203;
    d.primary_record = primary ? TRUE : FALSE;
    std::strcpy(d.service_description, "hvpd handset");
    return d;
  }
};

TEST_F(SdpDi, PrimaryRecordIsWrittenOnceAndReadBack) {
  uint32_t h1 = 0, h2 = 0, h3 = 0;
  tSDP_DI_RECORD d = Rec(true, 0x1111);
  ASSERT_EQ(SDP_SetLocalDiRecord(&d, &h1), SDP_SUCCESS);
  // Both the product and the text change, so the read-back below tells an updated record from the
  // first one.
  d.product = 0x2222;
  d.service_description[0] = '\0';
  ASSERT_EQ(SDP_SetLocalDiRecord(&d, &h2), SDP_SUCCESS);
  EXPECT_EQ(h1, h2);  // the same record, updated
  tSDP_DI_RECORD other = Rec(false, 0x3333);
  ASSERT_EQ(SDP_SetLocalDiRecord(&other, &h3), SDP_SUCCESS);
  EXPECT_NE(h3, h1);

  tSDP_DI_GET_RECORD got;
  uint32_t h = 0;
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_SUCCESS);
  EXPECT_EQ(h, h1);
  EXPECT_EQ(got.spec_id, 0x0103);
  EXPECT_EQ(got.rec.vendor, 0x0A12);
  EXPECT_EQ(got.rec.product, 0x2222);
  EXPECT_EQ(got.rec.version, 0x0203);
  EXPECT_EQ(got.rec.vendor_id_source, 1);
  EXPECT_EQ(got.rec.primary_record, TRUE);
  EXPECT_STREQ(got.rec.service_description, "");

  // The non-primary record h3 is still there, yet the query finds nothing: only the primary record
  // answers it.
  EXPECT_TRUE(SDP_DeleteRecord(h1));
  h = 0;
  EXPECT_EQ(SDP_GetLocalDiRecord(&got, &h), SDP_NO_DI_RECORD_FOUND);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(SDP_SetLocalDiRecord(nullptr, &h), SDP_ILLEGAL_PARAMETER);
}

TEST_F(SdpDi, TooLongATextIsRefusedWithoutTouchingTheGoodRecord) {
  uint32_t h = 0;
  tSDP_DI_RECORD d = Rec(true, 0x1111);
  ASSERT_EQ(SDP_SetLocalDiRecord(&d, &h), SDP_SUCCESS);
  const uint16_t records = sdp_cb.server_db.num_records;
  tSDP_DI_RECORD bad = Rec(true, 0x9999);
  std::memset(bad.service_description, 'x', sizeof(bad.service_description));  // 100, no terminator
  // A non-zero start value, so that the 0 expected below proves the failing call cleared the
  // handle.
  uint32_t h2 = 7;
  EXPECT_EQ(SDP_SetLocalDiRecord(&bad, &h2), SDP_DI_REG_FAILED);
  EXPECT_EQ(h2, 0u);
  tSDP_DI_GET_RECORD got;
  uint32_t q = 0;
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &q), SDP_SUCCESS);
  EXPECT_EQ(q, h);
  EXPECT_EQ(got.rec.product, 0x1111);
  // As a non-primary record the same text cannot be an update of the existing one, so the record
  // count has to show that the refusal added none.
  bad.primary_record = FALSE;
  EXPECT_EQ(SDP_SetLocalDiRecord(&bad, &h2), SDP_DI_REG_FAILED);
  EXPECT_EQ(sdp_cb.server_db.num_records, records);  // nothing left behind
}

TEST_F(SdpDi, DiscoveredRecordsCarryTheLocalValues) {
  uint32_t h = 0;
  tSDP_DI_RECORD d = Rec(true, 0x4242);
  std::strcpy(d.documentation_url, "http://example.invalid/doc");
  ASSERT_EQ(SDP_SetLocalDiRecord(&d, &h), SDP_SUCCESS);
  EXPECT_TRUE(TNB_ExtCreateRecord());  // the primary exists: only the extension attributes
  EXPECT_EQ(sdp_cb.server_db.num_records, 1);
  // 600 words of 8 bytes give the 4800 bytes passed as the database size, and uint64_t keeps the
  // storage aligned for the struct.
  std::vector<uint64_t> mem(600);
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(mem.data());
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(SDP_DiDiscover(peer, db, 4800, Done), SDP_SUCCESS);
  // The loop only queues events, so connecting, configuring, the request and its answer all happen
  // in here, and Done is called before it returns.
  g_l2c.Run();
  ASSERT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_SUCCESS});
  EXPECT_EQ(SDP_GetNumDiRecords(db), 1);
  tSDP_DI_GET_RECORD got;
  ASSERT_EQ(SDP_GetDiRecord(1, &got, db), SDP_SUCCESS);
  EXPECT_EQ(got.spec_id, 0x0103);
  EXPECT_EQ(got.rec.vendor, 0x0A12);
  EXPECT_EQ(got.rec.product, 0x4242);
  EXPECT_EQ(got.rec.version, 0x0203);
  EXPECT_EQ(got.rec.primary_record, TRUE);
  EXPECT_STREQ(got.rec.service_description, "hvpd handset");
  EXPECT_STREQ(got.rec.documentation_url, "http://example.invalid/doc");
  // Record numbers start at 1, so with one record found 2 is already past the end.
  EXPECT_EQ(SDP_GetDiRecord(2, &got, db), SDP_NO_DI_RECORD_FOUND);

  // Without the primary-record attribute: 10.
  EXPECT_TRUE(SDP_DeleteAttribute(h, ATTR_ID_PRIMARY_RECORD));
  g_status.clear();
  // The database holds what the first discovery received, so the deletion shows only after another
  // one.
  ASSERT_EQ(SDP_DiDiscover(peer, db, 4800, Done), SDP_SUCCESS);
  g_l2c.Run();
  EXPECT_EQ(SDP_GetDiRecord(1, &got, db), SDP_ERR_ATTR_NOT_PRESENT);
}

TEST_F(SdpDi, DiscoveredTextsWithoutTerminatorAreCutToFit) {
  // The channel still opens and is configured, but the client's request is only recorded; the
  // server never answers it, and the response built below is the only one.
  g_l2c.deliver_data = false;
  std::vector<uint64_t> mem(600);
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(mem.data());
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  tSDP_UUID u{};
  u.len = 2;
  u.uu.uuid16 = 0x1200;
  ASSERT_TRUE(SDP_InitDiscoveryDb(db, 4800, 1, &u, 0, nullptr));
  ASSERT_TRUE(SDP_ServiceSearchAttributeRequest(peer, db, Done));
  g_l2c.Run();
  // A record whose description is 150 bytes with no terminator.
  std::vector<uint8_t> rec = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x12, 0x00, 0x09, 0x01, 0x01, 0x25, 150};
  // With its 13 leading bytes the record is now 163 long. The two list headers make that 167, and
  // the whole PDU is 175 bytes, so p[4] becomes 170. Each length still fits in one byte.
  rec.insert(rec.end(), 150, 'd');
  std::vector<uint8_t> list = {0x35, static_cast<uint8_t>(rec.size() + 2), 0x35, static_cast<uint8_t>(rec.size())};
  hvp::test::Append(list, rec);
  std::vector<uint8_t> p = {0x07, 0, 0, 0, 0, static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())};
  hvp::test::Append(p, list);
  p.push_back(0);
  p[4] = static_cast<uint8_t>(p.size() - 5);
  // 0x40 is the first CID the loop hands out, which makes it the client's end; the server's end is
  // 0x41.
  sdp_data_ind(0x40, sdptest::MakeBuf(p));
  g_l2c.Run();
  ASSERT_EQ(g_status, std::vector<tSDP_STATUS>{SDP_SUCCESS});
  tSDP_DI_GET_RECORD got;
  // Filled with non-zero bytes, so a missing terminator would show as a string longer than
  // expected.
  std::memset(&got, 0x7f, sizeof(got));
  // The record lacks required attributes, hence the error, but the description is copied all the
  // same: 99 of its 150 bytes and a terminator fill the 100-byte field.
  EXPECT_EQ(SDP_GetDiRecord(1, &got, db), SDP_ERR_ATTR_NOT_PRESENT);
  EXPECT_EQ(std::string(got.rec.service_description), std::string(99, 'd'));
}

TEST_F(SdpDi, ExtensionRecordAndItsHelpers) {
  // Fails while there is no primary record to add the attribute to; the same call succeeds once
  // one has been created.
  EXPECT_FALSE(TNB_ExtAddPinCode());
  EXPECT_TRUE(TNB_ExtCreateRecord());
  const uint32_t h = sdp_cb.server_db.di_primary_handle;
  ASSERT_NE(h, 0u);
  tSDP_RECORD* r = sdp_db_find_record(h);
  ASSERT_NE(sdp_db_find_attr_in_rec(r, 0x0005, 0x0005), nullptr);
  ASSERT_NE(sdp_db_find_attr_in_rec(r, 0x8001, 0x8001), nullptr);
  EXPECT_TRUE(TNB_ExtAddPinCode());
  EXPECT_EQ(sdp_db_find_attr_in_rec(r, 0x8002, 0x8002)->len, 4u);
  const std::string longtext(150, 's');
  const uint32_t shown = tnb_sdp_show_ext(0, longtext.c_str());
  EXPECT_EQ(shown, h);  // the primary record again
  tSDP_DI_GET_RECORD got;
  uint32_t q = 0;
  ASSERT_EQ(SDP_GetLocalDiRecord(&got, &q), SDP_SUCCESS);
  EXPECT_EQ(got.rec.product, 0x1234);
  EXPECT_EQ(std::string(got.rec.service_description), std::string(99, 's'));
}

}  // namespace
