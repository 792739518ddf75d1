// The device manager's service discovery over SDP: the walk over the
// inquiry database with its EIR pre-check, one-device searches, and the
// RFCOMM record builder. SDP's server in this process answers over joined
// channels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "sdp/sdp_int.h"
#include "tests/sdp/sdp_loop_l2cap.h"

namespace {

using sdptest::g_l2c;

std::vector<std::string> g_done;
void Done(void* p) {
  g_done.push_back(p == nullptr ? "null" : std::to_string(*static_cast<tSDP_STATUS*>(p)));
}

const BD_ADDR kA = {0, 0, 0, 0, 0, 0xA};
const BD_ADDR kB = {0, 0, 0, 0, 0, 0xB};
const BD_ADDR kC = {0, 0, 0, 0, 0, 0xC};

class BtmDisc : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    g_l2c = {};
    g_done.clear();
    std::memset(&btm_cb.btm_inq_vars.inq_db, 0, sizeof(btm_cb.btm_inq_vars.inq_db));
    btm_discovery_db_init();
    sdp_init();
    const uint16_t cls = 0x1101;
    SDP_AddServiceClassIdList(SDP_CreateRecord(), 1, &cls);
    tSDP_UUID u{};
    u.len = 2;
    u.uu.uuid16 = 0x1101;
    BTM_SetDiscoveryParams(1, &u, 0, nullptr);
  }
  void TearDown() override {
    btm_discovery_db_reset();
    sdp_init();
  }
  // An inquired device; with `complete`, its EIR listed every service it has (none here).
  static void Inquired(const BD_ADDR a, bool complete) {
    tINQ_DB_ENT* e = btm_inq_db_new(a);
    ASSERT_NE(e, nullptr);
    e->inq_info.results.eir_complete_list = complete ? TRUE : FALSE;
  }
  static int Connects() {
    int n = 0;
    for (const std::string& c : g_l2c.calls) n += c.rfind("connect_req 1", 0) == 0 ? 1 : 0;
    return n;
  }
};

TEST_F(BtmDisc, WalkSkipsTheDeviceWhoseCompleteEirListLacksTheService) {
  Inquired(kA, false);
  Inquired(kB, true);
  Inquired(kC, false);
  ASSERT_EQ(BTM_StartDiscovery(Done, nullptr), BTM_CMD_STARTED);
  EXPECT_EQ(BTM_StartDiscovery(Done, nullptr), BTM_BUSY);
  g_l2c.Run();
  EXPECT_EQ(g_done, std::vector<std::string>{"0"});
  EXPECT_EQ(Connects(), 2);
  // Both answers accumulated in the one database.
  int found = 0;
  for (tSDP_DISC_REC* r = BTM_FindService(0x1101, nullptr); r != nullptr; r = BTM_FindService(0x1101, r)) found++;
  EXPECT_EQ(found, 2);
  EXPECT_NE(BTM_FindAttribute(ATTR_ID_SERVICE_CLASS_ID_LIST, nullptr), nullptr);
}

TEST_F(BtmDisc, OneDeviceProvenWithoutTheServiceEndsAtOnce) {
  Inquired(kB, true);
  ASSERT_EQ(BTM_StartDiscovery(Done, kB), BTM_CMD_STARTED);
  EXPECT_EQ(g_done, std::vector<std::string>{"0"});  // before the call returned
  EXPECT_EQ(Connects(), 0);

  // A 128-bit UUID is never ruled out by the EIR.
  g_done.clear();
  tSDP_UUID u{};
  u.len = 16;
  std::memcpy(u.uu.uuid128, sdp_base_uuid, 16);
  u.uu.uuid128[2] = 0x11;
  u.uu.uuid128[3] = 0x01;
  BTM_SetDiscoveryParams(1, &u, 0, nullptr);
  ASSERT_EQ(BTM_StartDiscovery(Done, kB), BTM_CMD_STARTED);
  g_l2c.Run();
  EXPECT_EQ(Connects(), 1);
  EXPECT_EQ(g_done, std::vector<std::string>{"0"});
  EXPECT_NE(BTM_FindService(0x1101, nullptr), nullptr);
}

TEST_F(BtmDisc, ParamsAreCutEmptyDatabaseRefusedAndResetEndsTheSearch) {
  tSDP_UUID five[5] = {};
  for (int i = 0; i < 5; ++i) {
    five[i].len = 2;
    five[i].uu.uuid16 = static_cast<uint16_t>(0x1100 + i);
  }
  BTM_SetDiscoveryParams(5, five, 0, nullptr);
  EXPECT_EQ(BTM_StartDiscovery(Done, nullptr), BTM_UNKNOWN_ADDR);  // nothing inquired
  g_l2c.deliver_data = false;
  ASSERT_EQ(BTM_StartDiscovery(Done, kA), BTM_CMD_STARTED);
  g_l2c.Run();
  ASSERT_FALSE(g_l2c.written.empty());
  // The ServiceSearchRequest holds the first three UUIDs only.
  const auto& req = g_l2c.written[0].pdu;
  EXPECT_EQ(req[6], 9);  // pattern length: 3 x 3 bytes
  btm_discovery_db_reset();
  EXPECT_EQ(g_done, std::vector<std::string>{"null"});
  g_l2c.refuse_connect = true;
  EXPECT_EQ(BTM_StartDiscovery(Done, kA), BTM_ERR_PROCESSING);
}

TEST_F(BtmDisc, RfcommRecordIsBuiltWholeOrNotAtAll) {
  uint8_t uuid[16];
  std::memcpy(uuid, sdp_base_uuid, 16);
  uuid[3] = 0x55;
  const int32_t h = BTM_AddSDPRecord(uuid, "Serial", 7);
  ASSERT_GT(h, 0);
  tSDP_RECORD* r = sdp_db_find_record(static_cast<uint32_t>(h));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->num_attributes, 5);
  EXPECT_EQ(sdp_db_find_attr_in_rec(r, 0x0100, 0x0100)->len, 7u);  // with its terminator
  EXPECT_EQ(sdp_db_find_attr_in_rec(r, 0x0001, 0x0001)->len, 17u);
  // A name that fills the pad leaves no room for the browse list: no record stays.
  const uint16_t before = sdp_cb.server_db.num_records;
  const std::string huge(400, 'n');
  EXPECT_EQ(BTM_AddSDPRecord(uuid, huge.c_str(), 7), -1);
  EXPECT_EQ(sdp_cb.server_db.num_records, before);

  EXPECT_EQ(BTM_DelSDPRecord(-1), -1);
  EXPECT_EQ(BTM_DelSDPRecord(0), FALSE);  // never empties the database
  EXPECT_EQ(sdp_cb.server_db.num_records, before);
  EXPECT_EQ(BTM_DelSDPRecord(h), TRUE);
  EXPECT_EQ(sdp_db_find_record(static_cast<uint32_t>(h)), nullptr);
}

}  // namespace
