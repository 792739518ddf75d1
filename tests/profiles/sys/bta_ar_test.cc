// The A/V registration arbiter on the real AVCTP, L2CAP and SDP database:
// which registrations reach the layers, and the AVRCP records as their
// attribute values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avctp/avct_api.h"
#include "avdtp/avdt_int.h"
#include "avctp/avrc_api.h"
#include "profiles/sys/bta_ar.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"
#include "tests/l2cap/l2c_test_env.h"

namespace artest {
namespace {

using hvp::test::Fmt;
using hvp::test::ToHex;

// Holds each announcement in order, as "add 110c" or "remove 110c", so that one comparison shows
// both the sequence and that nothing was announced twice.
std::vector<std::string> g_eir;
void Eir(uint16_t uuid, BOOLEAN add) { g_eir.push_back(Fmt("%s %04x", add ? "add" : "remove", uuid)); }

class BtaArTest : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    sdp_init();
    bta_ar_init();
    bta_sys_eir_register(Eir);
    g_eir.clear();
  }
  void TearDown() override {
    // The callback is taken out first, so the teardown that follows adds nothing to the log.
    bta_sys_eir_register(nullptr);
    L2capTest::TearDown();
  }
  static std::string Attr(uint32_t handle, uint16_t id) {
    tSDP_RECORD* r = sdp_db_find_record(handle);
    if (r == nullptr) return "no record";
    // The id is given as both ends of the range, so only that attribute can match. The value comes
    // back without its own type and length header, which is why a 16-bit number reads "00 02" and
    // not "09 00 02".
    tSDP_ATTRIBUTE* a = sdp_db_find_attr_in_rec(r, id, id);
    if (a == nullptr) return "none";
    return ToHex(std::span<const uint8_t>(a->value_ptr, a->len));
  }
  // Both the control and the browsing PSM have to be registered with L2CAP for this to hold.
  static bool AvctUp() { return l2cu_find_rcb_by_psm(AVCT_PSM) != nullptr && l2cu_find_rcb_by_psm(AVCT_BR_PSM) != nullptr; }
};

// AVCTP is registered by the first module only and stays until the last
// leaves; ids other than 18 and 19 register nothing.
TEST_F(BtaArTest, AvctpFollowsItsRegistrants) {
  bta_ar_reg_avct(672, 672, 0, 7);
  EXPECT_FALSE(AvctUp());
  bta_ar_reg_avct(672, 672, 0, BTA_ID_AV);
  EXPECT_TRUE(AvctUp());
  bta_ar_reg_avct(48, 335, 0, BTA_ID_AVK);
  // One bit for each module, so 3 means that both are in.
  EXPECT_EQ(bta_ar_cb.avct_registered, 3);
  bta_ar_dereg_avct(BTA_ID_AV);
  EXPECT_TRUE(AvctUp());
  bta_ar_dereg_avct(BTA_ID_AVK);
  EXPECT_FALSE(AvctUp());
}

// The target record: made by the first module, removed only by its owner;
// its attributes as the peer reads them.
TEST_F(BtaArTest, TargetRecordBelongsToItsFirstModule) {
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "AV Remote Control Target", "hvpd", 0, BTA_ID_AV);
  EXPECT_EQ(bta_ar_cb.sdp_tg_handle, 0u) << "categories 0 create nothing";
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "AV Remote Control Target", "hvpd", 0x0002, BTA_ID_AV);
  const uint32_t h = bta_ar_cb.sdp_tg_handle;
  ASSERT_NE(h, 0u);
  EXPECT_EQ(Attr(h, 0x0001), "19 11 0c");
  // Two sequences of six bytes each: UUID 0x0100 (L2CAP) with PSM 0x0017, then UUID 0x0017 (AVCTP)
  // with version 0x0100, which is 1.0.
  EXPECT_EQ(Attr(h, 0x0004), "35 06 19 01 00 09 00 17 35 06 19 00 17 09 01 00");
  EXPECT_EQ(Attr(h, 0x0009), "35 06 19 11 0e 09 01 00");
  EXPECT_EQ(Attr(h, 0x0311), "00 02");
  // The provider name "hvpd" is stored with its terminating zero.
  EXPECT_EQ(Attr(h, 0x0102), "68 76 70 64 00");
  EXPECT_EQ(Attr(h, 0x0005), "19 10 02");
  // The target record already has an owner, so this call makes no second one and, as the log at
  // the end shows, announces nothing.
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, "other", "other", 0x0001, BTA_ID_AVK);
  EXPECT_EQ(bta_ar_cb.sdp_tg_handle, h);
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AVK);
  EXPECT_NE(sdp_db_find_record(h), nullptr) << "survives the other module's deregistration";
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REM_CTRL_TARGET, BTA_ID_AV);
  EXPECT_EQ(sdp_db_find_record(h), nullptr);
  EXPECT_EQ(g_eir, (std::vector<std::string>{"add 110c", "remove 110c"}));
}

// The controller record carries the union of both modules' categories.
TEST_F(BtaArTest, ControllerRecordMergesCategories) {
  // No provider name is given here, so attribute 0x0102 must be absent from the record, not empty.
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, "AV Remote Control", nullptr, 0x0001, BTA_ID_AV);
  const uint32_t h = bta_ar_cb.sdp_ct_handle;
  ASSERT_NE(h, 0u);
  bta_ar_reg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, "AV Remote Control", nullptr, 0x0002, BTA_ID_AVK);
  EXPECT_EQ(bta_ar_cb.sdp_ct_handle, h);
  // 0x0001 from module 18 and 0x0002 from module 19 give 0x0003. When 18 leaves, its bit goes and
  // 0x0002 remains; the record itself stays until 19 leaves as well.
  EXPECT_EQ(Attr(h, 0x0311), "00 03");
  EXPECT_EQ(Attr(h, 0x0102), "none");
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, BTA_ID_AV);
  EXPECT_EQ(Attr(h, 0x0311), "00 02");
  bta_ar_dereg_avrc(UUID_SERVCLASS_AV_REMOTE_CONTROL, BTA_ID_AVK);
  EXPECT_EQ(sdp_db_find_record(h), nullptr);
  EXPECT_EQ(bta_ar_cb.sdp_ct_handle, 0u);
  // One add and one remove: the second registration and the first deregistration change only the
  // categories and are not announced.
  EXPECT_EQ(g_eir, (std::vector<std::string>{"add 110e", "remove 110e"}));
}

TEST_F(BtaArTest, AddRecordRefusesOtherServiceClasses) {
  const uint32_t h = SDP_CreateRecord();
  // The record exists, so only the service class can be the reason for the refusal; the next call
  // turns this round, with a good class and a handle that belongs to no record.
  EXPECT_EQ(AVRC_AddRecord(0x1108, "x", "y", 1, h), AVRC_BAD_PARAM);
  EXPECT_EQ(AVRC_AddRecord(UUID_SERVCLASS_AV_REMOTE_CONTROL, "x", "y", 1, 0xDEAD), AVRC_FAIL);
}

}  // namespace
}  // namespace artest

namespace artest {
namespace {

std::vector<std::string> g_avdt;
// The leading 18 or 19 names the module that was called, so one shared log shows the order across
// both. Of the address only the last byte is kept, and missing data reads as err255, distinct from
// an error code of 0.
void Av(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p) {
  g_avdt.push_back(Fmt("18 h%u ev%u %02x err%u", handle, event, bd_addr != nullptr ? bd_addr[5] : 0,
                       p != nullptr ? p->hdr.err_code : 0xFF));
}
void Avk(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p) {
  g_avdt.push_back(Fmt("19 h%u ev%u %02x err%u", handle, event, bd_addr != nullptr ? bd_addr[5] : 0,
                       p != nullptr ? p->hdr.err_code : 0xFF));
}

class BtaArAvdtTest : public BtaArTest {
 protected:
  void TearDown() override {
    // Covers a test that stops at a failure with AVDTP still registered; it has to go before the
    // base class takes down the layers below.
    AVDT_Deregister();
    BtaArTest::TearDown();
  }
  static bool AvdtUp() { return l2cu_find_rcb_by_psm(AVDT_PSM) != nullptr; }
  // Only the MTU differs between records, so it tells whose record reached AVDTP.
  static tAVDT_REG Reg(uint16_t mtu) { return tAVDT_REG{mtu, 4, 4, 10, 0}; }
};

// AVDTP is registered by the first module, with its record, and
// deregistered after the last; other ids change nothing.
TEST_F(BtaArAvdtTest, AvdtpFollowsItsRegistrants) {
  g_avdt.clear();
  tAVDT_REG r1 = Reg(672), r2 = Reg(48);
  bta_ar_reg_avdt(&r1, Av, 7);
  EXPECT_FALSE(AvdtUp());
  EXPECT_EQ(bta_ar_cb.avdt_registered, 0);
  bta_ar_reg_avdt(&r1, Av, BTA_ID_AV);
  EXPECT_TRUE(AvdtUp());
  bta_ar_reg_avdt(&r2, Avk, BTA_ID_AVK);
  EXPECT_EQ(bta_ar_cb.avdt_registered, 3);
  EXPECT_EQ(avdt_cb.rcb.ctrl_mtu, 672) << "a later registrant's record is not passed on";
  bta_ar_dereg_avdt(7);
  EXPECT_EQ(bta_ar_cb.avdt_registered, 3);
  bta_ar_dereg_avdt(BTA_ID_AV);
  EXPECT_TRUE(AvdtUp());
  // The leaving module's callback is dropped at once, although AVDTP stays up for the other.
  EXPECT_EQ(bta_ar_cb.p_av_conn_cback, nullptr);
  bta_ar_dereg_avdt(BTA_ID_AVK);
  EXPECT_FALSE(AvdtUp());
}

// AVDTP's control events reach module 18 first, then 19; a connection
// notice of one module goes to the other only, with handle 0, event 22 and
// zeroed data.
TEST_F(BtaArAvdtTest, ControlEventsFanOutAndConnectionNoticesCross) {
  tAVDT_REG r = Reg(672);
  bta_ar_reg_avdt(&r, Av, BTA_ID_AV);
  bta_ar_reg_avdt(&r, Avk, BTA_ID_AVK);
  g_avdt.clear();
  tAVDT_CTRL data{};
  data.hdr.err_code = 7;
  // Calls the callback that AVDTP itself holds, as the protocol would. Error code 7 shows that the
  // caller's data reaches both modules, in contrast to the zeroed data of the notices below.
  avdt_cb.p_conn_cback(0, l2ctest::kPeer, AVDT_CONNECT_IND_EVT, &data);
  EXPECT_EQ(g_avdt, (std::vector<std::string>{Fmt("18 h0 ev16 %02x err7", l2ctest::kPeer[5]),
                                              Fmt("19 h0 ev16 %02x err7", l2ctest::kPeer[5])}));
  g_avdt.clear();
  bta_ar_avdt_conn(BTA_ID_AV, l2ctest::kPeer);
  EXPECT_EQ(g_avdt, std::vector<std::string>{Fmt("19 h0 ev22 %02x err0", l2ctest::kPeer[5])});
  g_avdt.clear();
  bta_ar_avdt_conn(BTA_ID_AVK, l2ctest::kPeer);
  EXPECT_EQ(g_avdt, std::vector<std::string>{Fmt("18 h0 ev22 %02x err0", l2ctest::kPeer[5])});
  g_avdt.clear();
  // Three steps share one check: an unknown id tells nobody, and once 19 has left, a notice from
  // 18 has no receiver and must not come back to 18 itself.
  bta_ar_avdt_conn(7, l2ctest::kPeer);
  bta_ar_dereg_avdt(BTA_ID_AVK);
  bta_ar_avdt_conn(BTA_ID_AV, l2ctest::kPeer);
  EXPECT_TRUE(g_avdt.empty()) << "nobody to tell";
  bta_ar_dereg_avdt(BTA_ID_AV);
}

}  // namespace
}  // namespace artest
