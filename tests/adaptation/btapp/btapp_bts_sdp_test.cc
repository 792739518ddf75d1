// Service records of framework sockets, written into the real local SDP
// database: each record's attributes, empty names, a record refused
// half-way, the class-of-device bit and the UUIDs announced for the
// extended inquiry response.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/sys/bta_sys.h"
#include "sdp/sdp_int.h"
#include "tests/adaptation/btapp/btapp_bts_fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The protocol list goes into the database as SDP writes it; a test can make
// it be refused.
bool g_refuse_protocols = false;

std::vector<uint16_t> g_eir;
void eir_cb(uint16_t uuid, uint8_t adding) {
  if (adding) g_eir.push_back(uuid);
}

class BtsSdp : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    sdp_init();
    btm_cb = tBTM_CB{};
    g_refuse_protocols = false;
    g_eir.clear();
    bta_sys_eir_register(eir_cb);
  }
  void TearDown() override { bta_sys_eir_register(nullptr); }
};

const tSDP_ATTRIBUTE* attr(uint32_t h, uint16_t id) {
  tSDP_RECORD* r = sdp_db_find_record(h);
  return r != nullptr ? sdp_db_find_attr_in_rec(r, id, id) : nullptr;
}
Bytes value(uint32_t h, uint16_t id) {
  const tSDP_ATTRIBUTE* a = attr(h, id);
  return a != nullptr ? Bytes(a->value_ptr, a->value_ptr + a->len) : Bytes{};
}

bool cod_object_transfer() { return (BTM_ReadDeviceClass()[0] & 0x10) != 0; }

TEST_F(BtsSdp, RecordsCarryTheirAttributes) {
  const uint32_t ftp = bts_register_sdp_ftp(4, "My FTP");
  ASSERT_NE(ftp, 0u);
  EXPECT_EQ(value(ftp, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x06}));
  EXPECT_EQ(value(ftp, ATTR_ID_PROTOCOL_DESC_LIST),
            (Bytes{0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x04, 0x35, 0x03, 0x19, 0x00, 0x08}));
  EXPECT_EQ(value(ftp, ATTR_ID_SERVICE_NAME), (Bytes{'M', 'y', ' ', 'F', 'T', 'P', 0}));
  EXPECT_EQ(value(ftp, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x06, 0x09, 0x01, 0x00}));
  EXPECT_EQ(value(ftp, ATTR_ID_BROWSE_GROUP_LIST), (Bytes{0x19, 0x10, 0x02}));

  const uint32_t pbs = bts_register_sdp_pbs(5, "Phonebook");
  ASSERT_NE(pbs, 0u);
  EXPECT_EQ(value(pbs, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x2F}));
  EXPECT_EQ(value(pbs, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x01}));
  EXPECT_EQ(value(pbs, 0x0311), Bytes{3});
  EXPECT_EQ(value(pbs, 0x0314), Bytes{1});
  EXPECT_EQ(attr(pbs, 0x0311)->type, UINT_DESC_TYPE);

  const uint32_t ops = bts_register_sdp_ops(6, "Push");
  ASSERT_NE(ops, 0u);
  EXPECT_EQ(value(ops, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x05}));
  EXPECT_EQ(value(ops, ATTR_ID_BT_PROFILE_DESC_LIST), (Bytes{0x35, 0x06, 0x19, 0x11, 0x05, 0x09, 0x01, 0x00}));
  EXPECT_EQ(value(ops, 0x0303), (Bytes{0x08, 0x01, 0x08, 0x02, 0x08, 0x03, 0x08, 0x04, 0x08, 0x05, 0x08, 0x06, 0x08, 0xFF}));
  EXPECT_EQ(value(ops, ATTR_ID_PROTOCOL_DESC_LIST)[11], 6) << "the server channel";

  const uint16_t before = sdp_cb.server_db.num_records;
  EXPECT_EQ(bts_register_sdp_spp(7, "Serial"), 0u);
  ASSERT_EQ(sdp_cb.server_db.num_records, before + 1);
  const uint32_t spp = sdp_cb.server_db.record[before].record_handle;
  EXPECT_EQ(value(spp, ATTR_ID_SERVICE_CLASS_ID_LIST), (Bytes{0x19, 0x11, 0x01}));
  EXPECT_EQ(value(spp, ATTR_ID_PROTOCOL_DESC_LIST),
            (Bytes{0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x07}));
  EXPECT_EQ(attr(spp, ATTR_ID_BT_PROFILE_DESC_LIST), nullptr);

  // What the extended inquiry response is told (serial port: nothing).
  EXPECT_EQ(g_eir, (std::vector<uint16_t>{0x1106, 0x112F, 0x1105}));
}

// An empty name: no name attribute for file transfer and phonebook; a name
// holding only the zero byte for serial port and object push.
TEST_F(BtsSdp, EmptyNames) {
  const uint32_t ftp = bts_register_sdp_ftp(4, "");
  const uint32_t pbs = bts_register_sdp_pbs(5, "");
  const uint32_t ops = bts_register_sdp_ops(6, "");
  ASSERT_NE(ftp, 0u);
  ASSERT_NE(pbs, 0u);
  ASSERT_NE(ops, 0u);
  EXPECT_EQ(attr(ftp, ATTR_ID_SERVICE_NAME), nullptr);
  EXPECT_EQ(attr(pbs, ATTR_ID_SERVICE_NAME), nullptr);
  EXPECT_EQ(value(ops, ATTR_ID_SERVICE_NAME), Bytes{0});
  const uint16_t before = sdp_cb.server_db.num_records;
  EXPECT_EQ(bts_register_sdp_spp(7, ""), 0u);
  EXPECT_EQ(value(sdp_cb.server_db.record[before].record_handle, ATTR_ID_SERVICE_NAME), Bytes{0});
  // A null name is an empty one.
  EXPECT_NE(bts_register_sdp_ftp(8, nullptr), 0u);
}

// File transfer and phonebook records refused half-way leave no record and
// answer 0; the file transfer's class-of-device bit is set all the same.
// Object push keeps what it could add; serial port reports the step.
TEST_F(BtsSdp, RecordRefusedHalfWay) {
  g_refuse_protocols = true;
  ASSERT_FALSE(cod_object_transfer());
  const uint16_t before = sdp_cb.server_db.num_records;
  EXPECT_EQ(bts_register_sdp_ftp(4, "FTP"), 0u);
  EXPECT_EQ(sdp_cb.server_db.num_records, before);
  EXPECT_TRUE(cod_object_transfer());
  EXPECT_EQ(bts_register_sdp_pbs(5, "PBS"), 0u);
  EXPECT_EQ(sdp_cb.server_db.num_records, before);
  EXPECT_TRUE(g_eir.empty()) << "nothing announced for records that are not there";

  EXPECT_EQ(bts_register_sdp_spp(7, "SPP"), BTS_SDP_ERR_PROTOCOL);
  EXPECT_EQ(sdp_cb.server_db.num_records, before + 1) << "a partly written serial port record stays";
  const uint32_t ops = bts_register_sdp_ops(6, "OPS");
  ASSERT_NE(ops, 0u);
  EXPECT_EQ(attr(ops, ATTR_ID_SERVICE_NAME), nullptr) << "skipped after the refused protocol list";
  EXPECT_NE(attr(ops, 0x0303), nullptr);
  EXPECT_NE(attr(ops, ATTR_ID_BROWSE_GROUP_LIST), nullptr);
}

TEST_F(BtsSdp, FullDatabase) {
  while (SDP_CreateRecord() != 0) {
  }
  EXPECT_EQ(bts_register_sdp_ftp(4, "FTP"), 0u);
  EXPECT_TRUE(cod_object_transfer());
  EXPECT_EQ(bts_register_sdp_pbs(5, "PBS"), 0u);
  EXPECT_EQ(bts_register_sdp_spp(7, "SPP"), BTS_SDP_ERR_NO_RECORD);
  EXPECT_EQ(bts_register_sdp_ops(6, "OPS"), 0u);
}

TEST_F(BtsSdp, ObjectPushSetsTheClassOfDeviceBit) {
  ASSERT_FALSE(cod_object_transfer());
  ASSERT_NE(bts_register_sdp_ops(6, "OPS"), 0u);
  EXPECT_TRUE(cod_object_transfer());
}

// Method 18 on a listening socket: the record of the service the framework
// names, on the socket's real server channel.
struct Method18Case {
  const char* name;
  uint16_t uuid;
  Bytes classes;  // attribute 0x0001 of the new record
};
class BtsMethod18 : public BtsSdp, public ::testing::WithParamInterface<Method18Case> {};
TEST_P(BtsMethod18, RecordForTheSocketsService) {
  const Method18Case& k = GetParam();
  btapp_bts_init();
  auto put32 = [](Bytes* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p->push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  Bytes bind, listen;
  put32(&bind, 12);  // rc chan
  put32(&bind, 1);
  hvpif_bts_api_ctrl_cb(30, HVPIF_BTS_RFC_BIND_REQ, bind.data(), static_cast<uint16_t>(bind.size()));
  ASSERT_TRUE(BTM_TryAllocateSCN(12));  // taken: the socket gets another channel
  for (uint32_t v : {12u, 0u, 0u, 0u, 1u, static_cast<uint32_t>(HVPIF_DYN_PORT_FIRST)}) put32(&listen, v);
  hvpif_bts_api_ctrl_cb(30, HVPIF_BTS_RFC_LISTEN_REQ, listen.data(), static_cast<uint16_t>(listen.size()));
  tBTA_JV ev{};
  ev.rfc_start = {0, 3, 52, FALSE};
  ASSERT_NE(btsfake::srv_cb, nullptr);
  btsfake::srv_cb(BTA_JV_RFCOMM_START_EVT, &ev);
  ASSERT_EQ(btapp_bts_convert_rc_chan_to_scn(12), 2);

  Bytes rec = {DTUN_METHOD_DM_ADD_SDP_REC, 0, 0, 0, 12, 0};
  put32(&rec, 0x1234);
  const Bytes base = {0x00, 0x00, static_cast<uint8_t>(k.uuid >> 8), static_cast<uint8_t>(k.uuid), 0x00, 0x00,
                      0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  rec.insert(rec.end(), base.begin(), base.end());
  for (char ch : std::string("Socket")) rec.push_back(static_cast<uint8_t>(ch));
  rec.push_back(0);
  rec[2] = static_cast<uint8_t>(rec.size() - DTUN_HDR_LEN);
  const uint16_t before = sdp_cb.server_db.num_records;
  btapp_dm_run_method(rec.data(), static_cast<uint16_t>(rec.size() - DTUN_HDR_LEN));
  ASSERT_EQ(sdp_cb.server_db.num_records, before + 1);
  const uint32_t h = sdp_cb.server_db.record[before].record_handle;
  EXPECT_EQ(value(h, ATTR_ID_SERVICE_CLASS_ID_LIST), k.classes);
  const Bytes proto = value(h, ATTR_ID_PROTOCOL_DESC_LIST);
  ASSERT_GE(proto.size(), 12u);
  EXPECT_EQ(proto[11], 2) << "the socket's real server channel";
  EXPECT_EQ(value(h, ATTR_ID_SERVICE_NAME), (Bytes{'S', 'o', 'c', 'k', 'e', 't', 0}));
  hvpif_bts_api_ctrl_cb(30, HVPIF_SUBSYSTEM_DETACHED, nullptr, 0);
  btapp_dm_register_peer_hooks(nullptr);
  HVP_IF_UnregisterSubSystem(SUB_BTS);
}
INSTANTIATE_TEST_SUITE_P(
    Services, BtsMethod18,
    ::testing::Values(Method18Case{"object_push", 0x1105, {0x19, 0x11, 0x05}},
                      Method18Case{"phonebook", 0x1130, {0x19, 0x11, 0x2F}},
                      Method18Case{"serial_port", 0x1101, {0x1C, 0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                            0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace

// The test plays the protocol task: the device-management adaptation's jobs
// run at once, where they are posted.
void btapp_dm_send_job(uint8_t, BT_HDR* p_msg) {
  btapp_dm_run_job(p_msg);
  GKI_freebuf(p_msg);
}

// The database's own protocol-list writer, or a refusal.
BOOLEAN SDP_AddProtocolList(uint32_t handle, uint16_t num_elem, const tSDP_PROTOCOL_ELEM* p_elem_list) {
  if (g_refuse_protocols) return FALSE;
  Bytes v;
  for (uint16_t i = 0; i < num_elem; ++i) {
    const tSDP_PROTOCOL_ELEM& e = p_elem_list[i];
    v.push_back(0x35);
    v.push_back(static_cast<uint8_t>(3 + 2 * e.num_params));
    v.insert(v.end(), {0x19, static_cast<uint8_t>(e.protocol_uuid >> 8), static_cast<uint8_t>(e.protocol_uuid)});
    for (uint16_t k = 0; k < e.num_params; ++k) v.insert(v.end(), {0x08, static_cast<uint8_t>(e.params[k])});
  }
  return SDP_AddAttribute(handle, ATTR_ID_PROTOCOL_DESC_LIST, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(v.size()),
                          v.data());
}
