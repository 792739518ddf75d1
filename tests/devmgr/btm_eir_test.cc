// EIR blocks as peers send them: the field walk and its bounds, UUID lists of
// the three sizes, the service mask with the base-UUID form, and writing a
// service list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Hex;

// The EIR functions get a pointer without a length, so the block must have its full size. The zero
// padding also ends the walk, since a field of length 0 means there are no more.
std::vector<uint8_t> Block(const std::string& hex) {
  std::vector<uint8_t> b = Hex(hex);
  b.resize(BTM_EIR_LEN, 0);
  return b;
}

// `id` becomes part of the test name and has to be a plain identifier; `what` is the text printed
// on failure. mask0 holds services 0 to 31 of the lookup table, mask1 those from 32 on.
struct MaskCase {
  const char* id;
  const char* what;
  std::string eir;
  uint32_t mask0;
  uint32_t mask1;
  // True just for a complete list of 16-bit UUIDs. The complete 32-bit and 128-bit lists in the
  // cases below leave it false.
  bool complete;
};

// A 236-byte manufacturer field, then a UUID list that runs past byte 240.
std::string Overrun() {
  // Length ec is 236: the type byte and 235 data bytes. The next field starts at byte 237 and
  // claims 5 bytes where two are left; Block() cuts off its last byte.
  std::string s = "ec ff";
  for (int i = 0; i < 235; ++i) s += " 00";
  return s + " 05 03 08 11";
}

class EirMask : public ::testing::TestWithParam<MaskCase> {};

TEST_P(EirMask, FillsTheServiceMask) {
  const MaskCase& c = GetParam();
  const std::vector<uint8_t> eir = Block(c.eir);
  tBTM_INQ_RESULTS r{};
  btm_set_eir_uuid(eir.data(), &r);
  EXPECT_EQ(r.eir_uuid[0], c.mask0) << c.what;
  EXPECT_EQ(r.eir_uuid[1], c.mask1) << c.what;
  EXPECT_EQ(r.eir_complete_list != 0, c.complete) << c.what;
}

// A mask bit is the service's index in the lookup table. 0x111F has index 26, so it is bit 26 of
// the first word; 0x1200 has index 39, so it is bit 39 - 32 = 7 of the second. In the 32-bit list
// 0x0001110A must not be shortened to 0x110A.
INSTANTIATE_TEST_SUITE_P(
    Eir, EirMask,
    ::testing::Values(
        MaskCase{"ZeroLengthFirstField", "zero-length first field: no fields", "00 05 03 08 11 34 12", 0, 0, false},
        MaskCase{"Complete16", "complete 16-bit list, 0x1108 and an unknown UUID", "05 03 08 11 34 12", 1u << 8, 0, true},
        MaskCase{"Incomplete16AfterName", "incomplete 16-bit list after a name", "03 09 41 42 05 02 1f 11 00 12", 1u << 26, 1u << 7,
                 false},
        MaskCase{"List32", "32-bit list: small values map, large ones do not", "09 05 0a 11 00 00 0a 11 01 00", 1u << 10, 0,
                 false},
        MaskCase{"Base128", "128-bit base-UUID form of 0x1402",
                 "11 07 fb 34 9b 5f 80 00 00 80 00 10 00 00 02 14 00 00", 0, 1u << 13, false},
        MaskCase{"Off128", "128-bit UUID off the base is ignored",
                 "11 07 fb 34 9b 5f 80 00 00 80 00 10 00 00 02 14 01 00", 0, 0, false},
        MaskCase{"Overrun", "a field claiming more than is left is dropped", Overrun(), 0, 0, false}),
    [](const ::testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.id); });

TEST(Eir, TheLookupTableHoldsTheFortySixServicesInOrder) {
  const std::vector<uint16_t> expected = {
      0x1000, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109, 0x110A, 0x110B,
      0x110C, 0x110E, 0x1110, 0x1111, 0x1112, 0x1115, 0x1116, 0x1117, 0x1118, 0x111A, 0x111B, 0x111C,
      0x111D, 0x111E, 0x111F, 0x1120, 0x1122, 0x1123, 0x1124, 0x1125, 0x1126, 0x1127, 0x112D, 0x112E,
      0x112F, 0x1130, 0x1131, 0x1200, 0x1303, 0x1304, 0x1132, 0x1133, 0x1401, 0x1402};
  ASSERT_EQ(expected.size(), static_cast<size_t>(BTM_EIR_MAX_SERVICES));
  for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i) {
    uint32_t mask[2] = {};
    BTM_AddEirService(mask, expected[i]);
    // The whole word is compared, so a service that set a second bit in it would fail too.
    EXPECT_EQ(mask[i / 32], 1u << (i % 32)) << std::hex << expected[i];
    EXPECT_TRUE(BTM_HasEirService(mask, expected[i]));
    BTM_RemoveEirService(mask, expected[i]);
    EXPECT_EQ(mask[0] | mask[1], 0u);
  }
  uint32_t mask[2] = {};
  BTM_AddEirService(mask, 0x1234);
  // A UUID outside the table has no bit and leaves the mask as it was.
  EXPECT_EQ(mask[0] | mask[1], 0u);
}

TEST(Eir, CheckEirDataFindsAFieldAndStopsAtTheBlockEnd) {
  std::vector<uint8_t> eir = Block("03 09 41 42 02 0a f4 01 01");
  // Starts at a value no field here has, so a call that failed to write the length would be
  // noticed.
  uint8_t len = 0xFF;
  const uint8_t* p = BTM_CheckEirData(eir.data(), BTM_EIR_COMPLETE_LOCAL_NAME_TYPE, &len);
  ASSERT_NE(p, nullptr);
  // The field's length byte is 3 and counts the type. The reported length does not, and the
  // pointer is already past the type.
  EXPECT_EQ(len, 2);
  EXPECT_EQ(std::memcmp(p, "AB", 2), 0);
  p = BTM_CheckEirData(eir.data(), BTM_EIR_TX_POWER_LEVEL_TYPE, &len);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(*p, 0xF4);
  // A field with only its type has no data but is there.
  p = BTM_CheckEirData(eir.data(), BTM_EIR_FLAGS_TYPE, &len);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(BTM_CheckEirData(eir.data(), BTM_EIR_MORE_16BITS_UUID_TYPE, &len), nullptr);
  // Length 0 alone does not tell a missing field from an empty one; the pointer does, null here
  // and set for the flags above.
  EXPECT_EQ(len, 0);
  // The last byte of the block as a length: nothing read past it.
  std::vector<uint8_t> edge(BTM_EIR_LEN, 0);
  // This field places the next length byte at 239, the last of the block, so even that field's
  // type would lie outside.
  edge[0] = 0xEE;  // 238 bytes of field 1 (bytes 1..238)
  edge[1] = 0xFF;
  edge[239] = 0x05;  // claims 5 more bytes than the block has
  EXPECT_EQ(BTM_CheckEirData(edge.data(), 0x05, &len), nullptr);
}

TEST(Eir, UuidListsPreferTheCompleteFieldAndCutToTheCallersRoom) {
  std::vector<uint8_t> eir = Block(
      "05 02 0a 11 0b 11 07 03 08 11 1e 11 1f 11 "
      "11 06 fb 34 9b 5f 80 00 00 80 00 10 00 00 0a 11 00 00 "
      "05 05 78 56 34 12");
  uint16_t u16[4] = {};
  uint8_t num = 0;
  // The last argument counts UUIDs, not bytes. The complete list holds three, two are copied, and
  // the returned type still says complete.
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), LEN_UUID_16, &num, reinterpret_cast<uint8_t*>(u16), 2),
            BTM_EIR_COMPLETE_16BITS_UUID_TYPE);
  EXPECT_EQ(num, 2);
  EXPECT_EQ(u16[0], 0x1108);
  EXPECT_EQ(u16[1], 0x111E);
  uint32_t u32 = 0;
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), LEN_UUID_32, &num, reinterpret_cast<uint8_t*>(&u32), 1),
            BTM_EIR_COMPLETE_32BITS_UUID_TYPE);
  EXPECT_EQ(u32, 0x12345678u);
  uint8_t u128[16];
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), LEN_UUID_128, &num, u128, 1), BTM_EIR_MORE_128BITS_UUID_TYPE);
  EXPECT_EQ(num, 1);
  // The 128-bit form comes back most significant byte first, the reverse of the block, while the
  // shorter ones are stored as integers.
  const std::vector<uint8_t> msb_first = Hex("00 00 11 0a 00 00 10 00 80 00 00 80 5f 9b 34 fb");
  EXPECT_EQ(std::vector<uint8_t>(u128, u128 + 16), msb_first);
  EXPECT_EQ(BTM_GetEirUuidList(eir.data(), 3, &num, u128, 1), 0);
  EXPECT_EQ(num, 0);
}

TEST(Eir, SupportedServicesStopsWhenTheRoomIsFull) {
  uint32_t mask[2] = {};
  for (uint16_t u : {0x1105, 0x111F, 0x1402}) BTM_AddEirService(mask, u);
  uint8_t out[8] = {};
  uint8_t* p = out;
  uint8_t num = 0;
  // Three services do not fit in room for two, so the type says there are more. The write pointer
  // moves on by 2 bytes for each UUID written.
  EXPECT_EQ(BTM_GetEirSupportedServices(mask, &p, 2, &num), BTM_EIR_MORE_16BITS_UUID);
  EXPECT_EQ(num, 2);
  EXPECT_EQ(p, out + 4);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), Hex("05 11 1f 11"));
  // The first call moved the pointer, so it is set back. Room for exactly three is enough for the
  // list to count as complete.
  p = out;
  EXPECT_EQ(BTM_GetEirSupportedServices(mask, &p, 3, &num), BTM_EIR_COMPLETE_16BITS_UUID);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), Hex("05 11 1f 11 02 14"));
}

}  // namespace
