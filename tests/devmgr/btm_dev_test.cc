// Security device records: allocation and the order of reuse when the 100
// records are full, adding bonded devices, the public reads, and the AMP key
// slots.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {
namespace {

struct Addr {
  BD_ADDR a;
};
Addr A(int n) { return Addr{{0x00, 0x1B, 0xDC, 0x00, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}}; }

const uint32_t kTrusted[3] = {0x1, 0x2, 0x3};
const LINK_KEY kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::string> g_keys;
uint8_t LinkKeyCb(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t* key, uint8_t type) {
  g_keys.push_back(Fmt("type %02x key[0] %02x", type, key[0]));
  return 0;
}

class DevRecTest : public DevmgrTest {
 protected:
  void SetUp() override {
    DevmgrTest::SetUp();
    g_keys.clear();
  }
  // Fills all 100 records, every one with a key unless listed in `no_key`.
  void Fill(const std::vector<int>& no_key) {
    for (int i = 0; i < BTM_SEC_MAX_DEVICE_RECORDS; ++i) {
      bool keyed = std::find(no_key.begin(), no_key.end(), i) == no_key.end();
      ASSERT_TRUE(BTM_SecAddDevice(A(i).a, nullptr, nullptr, nullptr, kTrusted, keyed ? kKey : nullptr, 4, 3));
    }
  }
};

TEST_F(DevRecTest, ReuseTakesTheOldestUnkeyedRecordThenTheOldestOfAll) {
  Fill({40, 70});
  // 70 is newer than 40 but both lack a key; refresh 40 so 70 is the older one.
  ASSERT_TRUE(BTM_SecAddDevice(A(40).a, nullptr, nullptr, nullptr, kTrusted, nullptr, 0, 0));
  EXPECT_FALSE(BTM_SecAddDevice(A(500).a, nullptr, nullptr, nullptr, kTrusted, nullptr, 0, 0));  // never reuses

  tBTM_SEC_DEV_REC* p = btm_sec_alloc_dev(A(501).a);
  EXPECT_EQ(p, &btm_cb.sec_dev_rec[70]);
  p = btm_sec_alloc_dev(A(502).a);  // the new 501 has no key either, and 40 is older
  EXPECT_EQ(p, &btm_cb.sec_dev_rec[40]);
  // 501 and 502 are unkeyed and newest: the newest unkeyed still goes before any keyed one.
  p = btm_sec_alloc_dev(A(503).a);
  EXPECT_EQ(p, &btm_cb.sec_dev_rec[70]);
  EXPECT_EQ(btm_find_dev(A(501).a), nullptr);

  // Every record keyed: the oldest stamp of all (record 0, stamped first).
  for (int i : {40, 70}) {
    BTM_SecAddDevice(btm_cb.sec_dev_rec[i].bd_addr, nullptr, nullptr, nullptr, kTrusted, kKey, 4, 3);
  }
  p = btm_sec_alloc_dev(A(504).a);
  EXPECT_EQ(p, &btm_cb.sec_dev_rec[0]);
  EXPECT_EQ(p->sec_flags, BTM_SEC_IN_USE);
  EXPECT_EQ(p->hci_handle, 0xFFFF);
  EXPECT_EQ(btm_find_dev(A(0).a), nullptr);
}

TEST_F(DevRecTest, AddDeviceNameRulesAndReads) {
  const uint8_t name[] = "Headset";
  const DEV_CLASS cod = {0x24, 0x04, 0x04};
  ASSERT_TRUE(BTM_SecAddDevice(A(1).a, cod, name, nullptr, kTrusted, kKey, 5, 1));
  uint8_t flags = 0;
  ASSERT_TRUE(BTM_GetSecurityFlags(A(1).a, &flags));
  EXPECT_EQ(flags, BTM_SEC_IN_USE | BTM_SEC_NAME_KNOWN | BTM_SEC_LINK_KEY_KNOWN);
  EXPECT_STREQ(BTM_SecReadDevName(A(1).a), "Headset");
  // Without a name: an empty name, the known bit stays.
  ASSERT_TRUE(BTM_SecAddDevice(A(1).a, nullptr, nullptr, nullptr, kTrusted, nullptr, 0, 1));
  EXPECT_STREQ(BTM_SecReadDevName(A(1).a), "");
  ASSERT_TRUE(BTM_GetSecurityFlags(A(1).a, &flags));
  EXPECT_TRUE(flags & BTM_SEC_NAME_KNOWN);
  LINK_KEY out{};
  EXPECT_EQ(BTM_SecGetDeviceLinkKey(A(1).a, out), BTM_SUCCESS);  // no key given: the old one stays
  EXPECT_EQ(std::memcmp(out, kKey, LINK_KEY_LEN), 0);
  EXPECT_EQ(BTM_ReadTrustedMask(A(1).a)[2], 3u);
  EXPECT_EQ(BTM_SecGetDeviceLinkKey(A(2).a, out), BTM_UNKNOWN_ADDR);
  EXPECT_EQ(BTM_SecReadDevName(A(2).a), nullptr);
  EXPECT_FALSE(BTM_GetSecurityFlags(A(2).a, &flags));

  EXPECT_TRUE(BTM_SecDeleteDevice(A(1).a));
  EXPECT_FALSE(BTM_SecDeleteDevice(A(1).a));
  EXPECT_NE(IndexOf(Sent(), "12 0c 07"), -1);  // Delete Stored Link Key for it
}

TEST_F(DevRecTest, NewRecordTakesTheClassFromTheInquiryDatabaseOrTheIncomingConnection) {
  tINQ_DB_ENT* e = btm_inq_db_new(A(7).a);
  const DEV_CLASS inq_cod = {0x5A, 0x02, 0x0C};
  std::memcpy(e->inq_info.results.dev_class, inq_cod, DEV_CLASS_LEN);
  EXPECT_EQ(std::memcmp(btm_sec_alloc_dev(A(7).a)->dev_class, inq_cod, DEV_CLASS_LEN), 0);

  const DEV_CLASS conn_cod = {0x00, 0x04, 0x20};
  std::memcpy(btm_cb.connecting_bda, A(8).a, BD_ADDR_LEN);
  std::memcpy(btm_cb.connecting_dc, conn_cod, DEV_CLASS_LEN);
  EXPECT_EQ(std::memcmp(btm_find_or_alloc_dev(A(8).a)->dev_class, conn_cod, DEV_CLASS_LEN), 0);
  EXPECT_EQ(btm_find_or_alloc_dev(A(8).a), btm_find_dev(A(8).a));
}

TEST_F(DevRecTest, AmpKeySlots) {
  btm_cb.api.p_link_key_callback = LinkKeyCb;
  uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_FALSE(BTM_SecAddAmpKey(A(3).a, key, BTM_AMP_KEY_TYPE_80211));  // unknown device
  ASSERT_TRUE(BTM_SecAddDevice(A(3).a, nullptr, nullptr, nullptr, kTrusted, kKey, 4, 3));
  EXPECT_TRUE(BTM_SecAddAmpKey(A(3).a, key, BTM_AMP_KEY_TYPE_80211));
  EXPECT_TRUE(BTM_SecAddAmpKey(A(3).a, key, BTM_AMP_KEY_TYPE_ECMA));
  EXPECT_FALSE(BTM_SecAddAmpKey(A(3).a, key, BTM_AMP_KEY_TYPE_DEDICATED_1));
  EXPECT_TRUE(g_keys.empty());  // added keys are not reported

  uint8_t out[32];
  uint8_t type = 0;
  EXPECT_EQ(btm_sec_get_amp_key(A(3).a, 1, &type, out), out);
  EXPECT_EQ(std::memcmp(out, key, 32), 0);
  EXPECT_EQ(type, 4);
  type = 0;
  EXPECT_EQ(btm_sec_get_amp_key(A(3).a, 0, &type, out), nullptr);  // empty slot, key type still written
  EXPECT_EQ(type, 4);
  EXPECT_EQ(btm_sec_get_amp_key(A(3).a, 3, &type, out), nullptr);

  btm_sec_save_amp_key(A(3).a, BTM_AMP_KEY_TYPE_GAMP, key, TRUE);
  btm_sec_save_amp_key(A(3).a, BTM_AMP_KEY_TYPE_DEDICATED_2, key, TRUE);
  EXPECT_EQ(g_keys, std::vector<std::string>{"type 81 key[0] a0"});  // slot 0 never reported

  btm_sec_free_dev(btm_find_dev(A(3).a));
  const tBTM_SEC_DEV_REC& r = btm_cb.sec_dev_rec[0];
  EXPECT_EQ(std::memcmp(r.amp_keys[0], key, 32), 0);
  EXPECT_EQ(std::memcmp(r.amp_keys[1], BTM_AMP_NO_KEY, 32), 0);
  EXPECT_EQ(std::memcmp(r.amp_keys[2], BTM_AMP_NO_KEY, 32), 0);
  EXPECT_EQ(btm_find_dev(A(3).a), nullptr);
  btm_cb.api.p_link_key_callback = nullptr;
}

TEST_F(DevRecTest, RoleSwitchNeedsBothSidesFeature) {
  const uint8_t feat[8] = {0x20};
  ASSERT_TRUE(BTM_SecAddDevice(A(4).a, nullptr, nullptr, feat, kTrusted, nullptr, 0, 0));
  btm_cb.devcb.local_features[0] = 0x20;
  EXPECT_TRUE(btm_dev_support_switch(A(4).a));
  btm_cb.devcb.local_features[0] = 0x00;
  EXPECT_FALSE(btm_dev_support_switch(A(4).a));
  EXPECT_FALSE(btm_dev_support_switch(A(5).a));
}

}  // namespace
}  // namespace btmtest
