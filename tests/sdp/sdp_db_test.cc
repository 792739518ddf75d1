// Data-element helpers and the local service database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdp/sdp_int.h"
#include "tests/sdp/sdp_loop_l2cap.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Hex;
using hvp::test::ToHex;

// Gives every test an empty database with its first handle at 0x10000. Nothing here opens a
// connection; the tests call the helpers and the record functions directly.
class SdpDb : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    sdp_init();
  }
};

// Builds a sequence of n 16-bit UUIDs from 0x1100 up, three bytes each, so the length byte is 3 *
// n. The two bytes at the end are needed because the parser refuses a pattern that fills the whole
// input.
std::vector<uint8_t> Uuid16Pattern(int n) {
  std::vector<uint8_t> p = {0x35, static_cast<uint8_t>(3 * n)};
  for (int i = 0; i < n; ++i) {
    p.push_back(0x19);
    p.push_back(0x11);
    p.push_back(static_cast<uint8_t>(i));
  }
  p.push_back(0x00);  // what follows the pattern in a request
  p.push_back(0x01);
  return p;
}

TEST_F(SdpDb, UuidPatternLimitsAndForms) {
  tSDP_UUID_SEQ seq;
  // The protocol allows 12 UUIDs in a pattern.
  auto p12 = Uuid16Pattern(12);
  EXPECT_NE(sdpu_extract_uid_seq(p12.data(), static_cast<uint16_t>(p12.size()), &seq), nullptr);
  EXPECT_EQ(seq.num_uids, 12);
  // These patterns are well formed and have bytes after them, so the number of UUIDs is the only
  // reason to refuse them.
  for (int n : {13, 15, 16}) {
    auto p = Uuid16Pattern(n);
    EXPECT_EQ(sdpu_extract_uid_seq(p.data(), static_cast<uint16_t>(p.size()), &seq), nullptr) << n;
  }

  // The low three bits of an element header give the size form. 19 is a UUID of two bytes, while
  // 1d is a UUID whose length follows in one byte, so 1d 02 is accepted and 1d 03 is not, there
  // being no three-byte UUID.
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
  } cases[] = {
      {"uuid32_and_128", "35 16 1a 00 00 11 0a 1c 00 00 11 0a 00 00 10 00 80 00 00 80 5f 9b 34 fb 00", true},
      {"explicit_len_2", "35 04 1d 02 11 0a 00", true},
      {"explicit_len_3", "35 05 1d 03 11 0a 0b 00", false},
      {"not_a_sequence", "3d 03 19 11 0a 00", false},
      {"size_index_0", "30 19 11 0a 00", false},
      {"size_index_3", "33 19 11 0a 00 00 00 00 00 00", false},
      {"non_uuid_element", "35 03 09 11 0a 00", false},
      {"length_to_end", "35 03 19 11 0a", false},  // nothing after the pattern
      {"element_past_sequence", "35 02 19 11 0a 00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Hex(c.hex);
    EXPECT_EQ(sdpu_extract_uid_seq(b.data(), static_cast<uint16_t>(b.size()), &seq) != nullptr, c.ok);
  }
}

TEST_F(SdpDb, AttributeIdLists) {
  // consumed is the distance from the start to the returned pointer. In id_and_range that is 2
  // header bytes, 3 for the id and 5 for the range, together 10. The two cases named empty succeed
  // with no ranges and return right behind the header they read.
  struct Case {
    const char* name;
    const char* hex;
    bool ok;
    int ranges;
    size_t consumed;
  } cases[] = {
      {"id_and_range", "35 08 09 00 01 0a 01 00 01 05 00", true, 2, 10},
      {"fixed_size_header_is_empty", "31 09 00 01", true, 0, 1},
      {"length_past_request_is_empty", "35 20 09 00 01", true, 0, 2},
      {"non_uint_element_fails", "35 06 09 00 01 19 11 0a", false, 0, 0},
      {"text_element_fails", "35 05 09 00 01 25 00", false, 0, 0},
      {"uint8_fails", "35 02 08 01", false, 0, 0},
      {"truncated_id", "35 02 09 00", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Hex(c.hex);
    tSDP_ATTR_SEQ seq;
    const uint8_t* p = sdpu_extract_attr_seq(b.data(), static_cast<uint16_t>(b.size()), &seq);
    // ASSERT and not EXPECT, because the pointer is used below when the case is meant to succeed.
    ASSERT_EQ(p != nullptr, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(seq.num_attr, c.ranges);
    EXPECT_EQ(static_cast<size_t>(p - b.data()), c.consumed);
  }
  std::vector<uint8_t> many = {0x35, 16 * 3};
  for (int i = 0; i < 16; ++i) many.insert(many.end(), {0x09, 0x00, static_cast<uint8_t>(i)});
  tSDP_ATTR_SEQ seq;
  EXPECT_EQ(sdpu_extract_attr_seq(many.data(), static_cast<uint16_t>(many.size()), &seq), nullptr);
  // The length byte and the vector shrink together. A length of 48 over 45 bytes would be taken as
  // an empty list, as in length_past_request_is_empty, and would not test the limit of 15.
  many[1] = 15 * 3;
  many.resize(2 + 15 * 3);
  EXPECT_NE(sdpu_extract_attr_seq(many.data(), static_cast<uint16_t>(many.size()), &seq), nullptr);
  EXPECT_EQ(seq.num_attr, 15);
}

TEST_F(SdpDb, UuidsCompareAcrossSizes) {
  const auto u16 = Hex("11 0a");
  const auto u32 = Hex("00 00 11 0a");
  // The upper half is not zero, so this value has no 16-bit form and must differ from 110a,
  // although its low half is the same.
  const auto u32_other = Hex("00 01 11 0a");
  const auto u128 = Hex("00 00 11 0a 00 00 10 00 80 00 00 80 5f 9b 34 fb");
  // Only the last byte differs from the base UUID, which is enough to keep it from matching any
  // short form.
  const auto u128_other = Hex("00 00 11 0a 00 00 10 00 80 00 00 80 5f 9b 34 fc");
  EXPECT_TRUE(sdpu_compare_uuid_arrays(u32.data(), 4, u16.data(), 2));
  EXPECT_TRUE(sdpu_compare_uuid_arrays(u16.data(), 2, u32.data(), 4));
  EXPECT_TRUE(sdpu_compare_uuid_arrays(u32.data(), 4, u128.data(), 16));
  EXPECT_TRUE(sdpu_compare_uuid_arrays(u128.data(), 16, u16.data(), 2));
  EXPECT_FALSE(sdpu_compare_uuid_arrays(u32_other.data(), 4, u16.data(), 2));
  EXPECT_FALSE(sdpu_compare_uuid_arrays(u16.data(), 2, u128_other.data(), 16));
  EXPECT_FALSE(sdpu_compare_uuid_arrays(u16.data(), 2, u16.data(), 3));
  EXPECT_TRUE(sdpu_is_base_uuid(u128.data()));
  EXPECT_FALSE(sdpu_is_base_uuid(u128_other.data()));
}

TEST_F(SdpDb, EntriesAndAttributeIdListsAreEncoded) {
  std::vector<uint8_t> text(300, 'a');
  tSDP_ATTRIBUTE a{300, text.data(), 0x0100, TEXT_STR_DESC_TYPE};
  std::vector<uint8_t> out(400);
  // Three bytes for the attribute id, three for the text header 26 01 2c and 300 of text make 306.
  // The length helper has to agree with what the builder writes.
  EXPECT_EQ(sdpu_build_attrib_entry(out.data(), &a) - out.data(), 306);
  EXPECT_EQ(sdpu_get_attrib_entry_len(&a), 306);
  EXPECT_EQ(ToHex(out.data(), 7), "09 01 00 26 01 2c 61");
  uint8_t v[2] = {0x12, 0x34};
  tSDP_ATTRIBUTE u{2, v, 0x0201, UINT_DESC_TYPE};
  EXPECT_EQ(sdpu_build_attrib_entry(out.data(), &u) - out.data(), 6);
  EXPECT_EQ(ToHex(out.data(), 6), "09 02 01 09 12 34");

  // Without a list of ids the request asks for all attributes, as the one range 0000 to ffff.
  EXPECT_EQ(sdpu_build_attrib_seq(out.data(), nullptr, 0) - out.data(), 7);
  EXPECT_EQ(ToHex(out.data(), 7), "35 05 0a 00 00 ff ff");
  const uint16_t ids[] = {0x0001, 0x0100};
  EXPECT_EQ(sdpu_build_attrib_seq(out.data(), ids, 2) - out.data(), 8);
  EXPECT_EQ(ToHex(out.data(), 8), "35 06 09 00 01 09 01 00");
  // 90 ids of three bytes are 270, or 01 0e, which no longer fits a one-byte length. The header
  // grows to three bytes, and the total is 273.
  std::vector<uint16_t> many(90, 7);
  std::vector<uint8_t> big(3 + 270);
  EXPECT_EQ(sdpu_build_attrib_seq(big.data(), many.data(), 90) - big.data(), 273);
  EXPECT_EQ(ToHex(big.data(), 3), "36 01 0e");
}

// Gives the record's attribute list as text, or "none" when there is no such record.
// SDP_ReadRecord takes the buffer size in len and returns the list length there; its result is the
// offset where the list starts, which need not be 0.
std::string Read(uint32_t h) {
  std::vector<uint8_t> buf(1024);
  int32_t len = static_cast<int32_t>(buf.size());
  const int32_t start = SDP_ReadRecord(h, buf.data(), &len);
  if (start < 0) return "none";
  return ToHex(buf.data() + start, static_cast<size_t>(len));
}

TEST_F(SdpDb, HandlesFollowTheLastRecord) {
  const uint32_t a = SDP_CreateRecord();
  EXPECT_EQ(a, 0x10000u);
  EXPECT_EQ(Read(a), "35 08 09 00 00 0a 00 01 00 00");
  const uint32_t b = SDP_CreateRecord();
  EXPECT_EQ(b, 0x10001u);
  // A new handle is one above the last record's. Deleting the last record therefore makes its
  // handle available again.
  EXPECT_TRUE(SDP_DeleteRecord(b));
  EXPECT_EQ(SDP_CreateRecord(), 0x10001u);  // the deleted one's handle again
  EXPECT_FALSE(SDP_DeleteRecord(0x12345));
  // Two records exist at this point, so the loop starts at 2 and fills the database to its limit.
  for (int i = 2; i < SDP_MAX_RECORDS; ++i) EXPECT_NE(SDP_CreateRecord(), 0u);
  EXPECT_EQ(SDP_CreateRecord(), 0u);  // 20 records
  EXPECT_TRUE(SDP_DeleteRecord(0));   // empties the database
  EXPECT_EQ(sdp_cb.server_db.num_records, 0);
}

TEST_F(SdpDb, AttributesStaySortedAndReplaced) {
  const uint32_t h = SDP_CreateRecord();
  const uint8_t v1[] = {0x00, 0x01};
  const uint8_t v2[] = {0x00, 0x02};
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0300, UINT_DESC_TYPE, 2, v1));
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0200, UINT_DESC_TYPE, 2, v1));
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0300, UINT_DESC_TYPE, 2, v2));  // replaces
  // The ids come out in rising order although 0x0300 was added first, and it appears once, with
  // the second value. The length 14 is 20 bytes: 8 for the handle and 6 for each attribute.
  EXPECT_EQ(Read(h), "35 14 09 00 00 0a 00 01 00 00 09 02 00 09 00 01 09 03 00 09 00 02");
  EXPECT_TRUE(SDP_DeleteAttribute(h, 0x0200));
  EXPECT_FALSE(SDP_DeleteAttribute(h, 0x0200));
  EXPECT_EQ(Read(h), "35 0e 09 00 00 0a 00 01 00 00 09 03 00 09 00 02");
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0400, UINT_DESC_TYPE, 2, nullptr));  // a value without data
  // With the handle and 0x0300 already there, eleven more ids bring the record to 13 attributes,
  // its limit.
  for (uint16_t id = 1; id <= 11; ++id) EXPECT_TRUE(SDP_AddAttribute(h, id, UINT_DESC_TYPE, 2, v1));
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0400, UINT_DESC_TYPE, 2, v1));  // a 14th
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0005, UINT_DESC_TYPE, 2, v2));   // a replacement still fits
}

TEST_F(SdpDb, LongValuesAreCutOrRefusedAndARefusedReplacementKeepsTheOld) {
  const uint32_t h = SDP_CreateRecord();  // 4 pad bytes used by the handle
  std::vector<uint8_t> big(400, 'x');
  // 346 bytes of sequence are refused and 345 accepted, while the 400 bytes of text below are cut
  // to 346. Text can still be read after a cut; a sequence cut in the middle of an element could
  // not be parsed.
  EXPECT_FALSE(SDP_AddAttribute(h, 0x0301, DATA_ELE_SEQ_DESC_TYPE, 346, big.data()));
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0301, DATA_ELE_SEQ_DESC_TYPE, 345, big.data()));
  // Deleting the sequence gives its space back, without which the text below would have none.
  EXPECT_TRUE(SDP_DeleteAttribute(h, 0x0301));
  EXPECT_TRUE(SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, 400, big.data()));
  EXPECT_EQ(sdp_db_find_attr_in_rec(sdp_db_find_record(h), 0x0100, 0x0100)->len, 346u);

  const uint32_t g = SDP_CreateRecord();
  const uint8_t old[] = {0x19, 0x11, 0x0a};
  EXPECT_TRUE(SDP_AddAttribute(g, 0x0001, DATA_ELE_SEQ_DESC_TYPE, 3, old));
  // The old value must not be removed before it is certain that the new one fits; the read below
  // shows the first three bytes still in place.
  EXPECT_FALSE(SDP_AddAttribute(g, 0x0001, DATA_ELE_SEQ_DESC_TYPE, 360, big.data()));
  EXPECT_EQ(Read(g), "35 10 09 00 00 0a 00 01 00 01 09 00 01 35 03 19 11 0a");
}

TEST_F(SdpDb, DeletingAMiddleRecordKeepsTheOthersReadable) {
  uint32_t h[3];
  for (int i = 0; i < 3; ++i) {
    h[i] = SDP_CreateRecord();
    const uint16_t cls = static_cast<uint16_t>(0x1100 + i);
    EXPECT_TRUE(SDP_AddServiceClassIdList(h[i], 1, &cls));
  }
  // Read before the deletion, so that the comparison shows whether removing a record in front of
  // it changed its contents.
  const std::string last = Read(h[2]);
  EXPECT_TRUE(SDP_DeleteRecord(h[1]));
  EXPECT_EQ(Read(h[1]), "none");
  EXPECT_EQ(Read(h[2]), last);
  EXPECT_EQ(Read(h[0]), "35 10 09 00 00 0a 00 01 00 00 09 00 01 35 03 19 11 00");
}

TEST_F(SdpDb, SearchNeedsEveryUuidOfThePattern) {
  const uint32_t a = SDP_CreateRecord();
  // Record a lists both UUIDs; b, c and d pass a count of 1 and list only 0x1105.
  const uint16_t both[] = {0x1105, 0x1106};
  SDP_AddServiceClassIdList(a, 2, both);
  const uint32_t b = SDP_CreateRecord();
  SDP_AddServiceClassIdList(b, 1, both);
  const uint32_t c = SDP_CreateRecord();  // the second UUID nested three levels down
  SDP_AddServiceClassIdList(c, 1, both);
  // The attribute's own sequence header is not part of the stored value, so these are three
  // sequences inside it around UUID 0x1106.
  const uint8_t deep[] = {0x35, 0x07, 0x35, 0x05, 0x35, 0x03, 0x19, 0x11, 0x06};
  SDP_AddAttribute(c, 0x0300, DATA_ELE_SEQ_DESC_TYPE, sizeof(deep), deep);
  const uint32_t d = SDP_CreateRecord();  // four levels down: not searched
  SDP_AddServiceClassIdList(d, 1, both);
  const uint8_t deeper[] = {0x35, 0x09, 0x35, 0x07, 0x35, 0x05, 0x35, 0x03, 0x19, 0x11, 0x06};
  SDP_AddAttribute(d, 0x0300, DATA_ELE_SEQ_DESC_TYPE, sizeof(deeper), deeper);

  // The pattern gives 0x1105 in two bytes and 0x1106 in four, so the search also has to match
  // UUIDs of different sizes.
  auto pat = Hex("35 08 19 11 05 1a 00 00 11 06 00");
  tSDP_UUID_SEQ seq;
  ASSERT_NE(sdpu_extract_uid_seq(pat.data(), static_cast<uint16_t>(pat.size()), &seq), nullptr);
  std::vector<uint32_t> found;
  for (tSDP_RECORD* r = sdp_db_service_search(nullptr, &seq); r != nullptr; r = sdp_db_service_search(r, &seq)) {
    found.push_back(r->record_handle);
  }
  // b lacks the second UUID, and in d it lies too deep. The records come back in the order they
  // were created.
  EXPECT_EQ(found, (std::vector<uint32_t>{a, c}));
}

TEST_F(SdpDb, ValueBuildersWriteTheirListsAndRefuseWhatDoesNotFit) {
  const uint32_t h = SDP_CreateRecord();
  tSDP_PROTOCOL_ELEM pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {3}}};
  EXPECT_TRUE(SDP_AddProtocolList(h, 2, pl));
  EXPECT_TRUE(SDP_AddProfileDescriptorList(h, 0x1101, 0x0102));
  EXPECT_TRUE(SDP_AddLanguageBaseAttrIDList(h, 0x656e, 0x006a, 0x0100));
  EXPECT_EQ(Read(h),
            "35 34 09 00 00 0a 00 01 00 00 09 00 04 35 0c 35 03 19 01 00 35 05 19 00 03 08 03 09 00 06 35 09 09 65 6e "
            "09 00 6a 09 01 00 09 00 09 35 08 35 06 19 11 01 09 01 02");
  std::vector<uint16_t> uuids(67, 0x1101);
  // Each UUID takes three bytes: 66 make 198 and fit, 67 make 201 and do not.
  EXPECT_TRUE(SDP_AddServiceClassIdList(h, 66, uuids.data()));
  EXPECT_FALSE(SDP_AddServiceClassIdList(h, 67, uuids.data()));  // past the 200-byte work area
  tSDP_PROTOCOL_ELEM many[19];
  for (auto& e : many) e = {0x0100, 2, {1, 2}};
  EXPECT_FALSE(SDP_AddProtocolList(h, 19, many));
  EXPECT_TRUE(SDP_AddUuidSequence(h, 0x0005, 40, uuids.data()));  // cut to 32
  // 32 UUIDs of three bytes. This builder shortens the list and still succeeds, unlike
  // SDP_AddServiceClassIdList, which refuses.
  EXPECT_EQ(sdp_db_find_attr_in_rec(sdp_db_find_record(h), 5, 5)->len, 96u);

  uint8_t types[3] = {TEXT_STR_DESC_TYPE, TEXT_STR_DESC_TYPE, TEXT_STR_DESC_TYPE};
  // Each text adds two header bytes: 62 and 32 make 94, and the third would bring it to 116. The
  // call succeeds with the first two only.
  uint8_t lens[3] = {60, 30, 20};
  std::vector<uint8_t> t(60, 'a');
  const uint8_t* vals[3] = {t.data(), t.data(), t.data()};
  const uint32_t g = SDP_CreateRecord();
  EXPECT_TRUE(SDP_AddSequence(g, 0x0200, 3, types, lens, vals));  // the third would pass 100 bytes
  EXPECT_EQ(sdp_db_find_attr_in_rec(sdp_db_find_record(g), 0x200, 0x200)->len, 94u);
  // With its header this single element takes 101 bytes. No element is left to store, so the call
  // fails and does not add an empty sequence.
  lens[0] = 99;
  std::vector<uint8_t> t99(99, 'b');
  vals[0] = t99.data();
  EXPECT_FALSE(SDP_AddSequence(g, 0x0201, 1, types, lens, vals));
}

TEST_F(SdpDb, ReadRecordUsesTheLongHeaderPast255Bytes) {
  const uint32_t h = SDP_CreateRecord();
  std::vector<uint8_t> text(300, 'z');
  SDP_AddAttribute(h, 0x0100, TEXT_STR_DESC_TYPE, 300, text.data());
  std::vector<uint8_t> buf(512);
  int32_t len = 512;
  EXPECT_EQ(SDP_ReadRecord(h, buf.data(), &len), 0);
  // The header takes 3 bytes, the handle attribute 8 and the text 306. Without the header that is
  // 314, or 01 3a.
  EXPECT_EQ(len, 3 + 8 + 306);
  EXPECT_EQ(ToHex(buf.data(), 3), "36 01 3a");
  len = 100;  // too small for the text: the list ends before it
  // Only the handle attribute fits, so the short header of two bytes is used. The list starts one
  // byte later than with the long header and is 2 + 8 bytes long.
  EXPECT_EQ(SDP_ReadRecord(h, buf.data(), &len), 1);
  EXPECT_EQ(len, 10);
}

TEST_F(SdpDb, ConnectionBlocksAreFourAndFoundByCidAndDatabase) {
  tCONN_CB* c[4];
  for (auto& p : c) {
    p = sdpu_allocate_ccb();
    ASSERT_NE(p, nullptr);
    // Each block leaves the idle state before the next allocation, so the calls must find four
    // different blocks.
    p->con_state = SDP_STATE_CONNECTED;
  }
  EXPECT_EQ(sdpu_allocate_ccb(), nullptr);
  c[2]->connection_id = 0x55;
  // Only the address of this database is compared, so its contents are left unset.
  tSDP_DISCOVERY_DB db;
  c[3]->p_db = &db;
  EXPECT_EQ(sdpu_find_ccb_by_cid(0x55), c[2]);
  EXPECT_EQ(sdpu_find_ccb_by_db(&db), c[3]);
  // Blocks without a database must not be found through a null pointer.
  EXPECT_EQ(sdpu_find_ccb_by_db(nullptr), nullptr);
  sdpu_release_ccb(c[2]);
  EXPECT_EQ(sdpu_find_ccb_by_cid(0x55), nullptr);
  // The other three are still in use, so the block just released is the only one that can come
  // back.
  EXPECT_EQ(sdpu_allocate_ccb(), c[2]);
  for (auto& p : c) sdpu_release_ccb(p);
}

}  // namespace
