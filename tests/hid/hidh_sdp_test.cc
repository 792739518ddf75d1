// Reading a HID device's service record: this process's own SDP server
// holds the record, the HID layer's search reads it over joined channels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hid/hidh_int.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"
#include "tests/sdp/sdp_loop_l2cap.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::Bytes;
using hvp::test::ToHex;
using sdptest::g_l2c;

const BD_ADDR kPeer = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// Starts at 0xFFFF so that a callback which never ran cannot pass for the success value 0; calls
// exposes a missing or repeated callback.
struct Result {
  int calls = 0;
  uint16_t result = 0xFFFF;
  uint16_t mask = 0;
  tHID_DEV_SDP_INFO rec{};
  Bytes dscp;
};
Result g_res;
void Cb(uint16_t result, uint16_t mask, tHID_DEV_SDP_INFO* rec) {
  ++g_res.calls;
  g_res.result = result;
  g_res.mask = mask;
  if (rec != nullptr) {
    // The struct copy takes only the dsc_list pointer, so the descriptor bytes are copied out as
    // well and tests need not rely on the memory behind it.
    g_res.rec = *rec;
    g_res.dscp.assign(rec->dscp_info.dsc_list, rec->dscp_info.dsc_list + rec->dscp_info.dl_len);
  }
}

void AddU8(uint32_t h, uint16_t id, uint8_t type, uint8_t v) { SDP_AddAttribute(h, id, type, 1, &v); }
void AddU16(uint32_t h, uint16_t id, uint16_t v) {
  // SDP carries integers high byte first: 3200 (0x0C80) is stored as 0C 80.
  const uint8_t be[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  SDP_AddAttribute(h, id, UINT_DESC_TYPE, 2, be);
}
void AddText(uint32_t h, uint16_t id, const std::string& s) {
  SDP_AddAttribute(h, id, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(s.size()),
                   reinterpret_cast<const uint8_t*>(s.data()));
}

// Each test adds a record, calls Search and reads g_res. Server, channels and result are globals,
// so SetUp resets them all.
class HidSdp : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    g_l2c = {};
    sdp_init();
    HID_HostInit();
    HID_SetTraceLevel(0);
    g_res = Result{};
    mem_.assign(4112, 0);
  }
  void TearDown() override { sdp_init(); }

  // A HID record; dscp_list is the raw value of attribute 0x0206 (empty: none).
  uint32_t Record(const Bytes& dscp_list, uint16_t cls = UUID_SERVCLASS_HUMAN_INTERFACE) {
    const uint32_t h = SDP_CreateRecord();
    SDP_AddServiceClassIdList(h, 1, &cls);
    // Longer than the 31 characters the reader keeps, so the cut is exercised.
    AddText(h, ATTR_ID_SERVICE_NAME, std::string(40, 'K'));
    AddText(h, 0x0102, "Maker");
    AddU16(h, 0x0200, 0x0100);
    AddU16(h, 0x0201, 0x0111);
    AddU8(h, 0x0202, UINT_DESC_TYPE, 0x40);
    AddU8(h, 0x0203, UINT_DESC_TYPE, 0x21);
    AddU8(h, 0x0204, BOOLEAN_DESC_TYPE, 1);
    AddU8(h, 0x0205, BOOLEAN_DESC_TYPE, 0);
    AddU8(h, 0x020D, BOOLEAN_DESC_TYPE, 1);
    AddU16(h, 0x020C, 3200);
    // An empty list leaves the attribute out altogether, which is a different case from a
    // malformed one.
    if (!dscp_list.empty()) {
      SDP_AddAttribute(h, 0x0206, DATA_ELE_SEQ_DESC_TYPE, static_cast<uint32_t>(dscp_list.size()), dscp_list.data());
    }
    return h;
  }
  // The returned status only tells whether the search started; its outcome is in g_res once Run
  // has moved the queued traffic.
  uint8_t Search() {
    const uint8_t st = HID_HostGetSDPRecord(kPeer, reinterpret_cast<tSDP_DISCOVERY_DB*>(mem_.data()),
                                            static_cast<uint32_t>(mem_.size()), Cb);
    g_l2c.Run();
    return st;
  }
  std::vector<uint8_t> mem_;
};

// {0x22 report, text descriptor} inside the list's one sequence.
// Sized first: GCC 12 at -O2 misjudges an insert after a short list.
Bytes DscpList(const Bytes& dscp) {
  // Both lengths are single bytes, so dscp may hold at most 251 bytes. The outer length adds 4 for
  // the report type element and the text header: 7 descriptor bytes give 35 0B 08 22 25 07 and
  // then the data.
  Bytes v(6 + dscp.size());
  v[0] = 0x35;
  v[1] = static_cast<uint8_t>(4 + dscp.size());
  v[2] = 0x08;
  v[3] = 0x22;
  v[4] = 0x25;
  v[5] = static_cast<uint8_t>(dscp.size());
  std::copy(dscp.begin(), dscp.end(), v.begin() + 6);
  return v;
}

TEST_F(HidSdp, RecordFieldsAndMaskAreRead) {
  const Bytes dscp = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};
  Record(DscpList(dscp));
  ASSERT_EQ(Search(), HID_SUCCESS);
  ASSERT_EQ(g_res.calls, 1);
  EXPECT_EQ(g_res.result, 0);
  // Attribute 0x0205 is stored as 0, so HID_RECONN_INIT must be absent from the mask.
  EXPECT_EQ(g_res.mask, HID_VIRTUAL_CABLE | HID_NORMALLY_CONNECTABLE | HID_SUP_TOUT_AVLBL);
  EXPECT_EQ(std::string(g_res.rec.svc_name), std::string(31, 'K'));
  EXPECT_EQ(std::string(g_res.rec.prov_name), "Maker");
  // Record adds no description, and a missing one must read as an empty string.
  EXPECT_EQ(std::string(g_res.rec.svc_descr), "");
  EXPECT_EQ(g_res.rec.rel_num, 0x0100);
  EXPECT_EQ(g_res.rec.hpars_ver, 0x0111);
  EXPECT_EQ(g_res.rec.sub_class, 0x40);
  EXPECT_EQ(g_res.rec.ctry_code, 0x21);
  EXPECT_EQ(g_res.rec.sup_timeout, 3200);
  EXPECT_EQ(ToHex(g_res.dscp), ToHex(dscp));
  // A flag left set would make the next search fail with HID_ERR_SDP_BUSY.
  EXPECT_FALSE(hh_cb.sdp_busy);
}

// Records the layer cannot use, and what the search reports.
TEST_F(HidSdp, UnusableRecordsAreReported) {
  const struct {
    const char* what;
    Bytes list;
    uint16_t cls;
    uint16_t result;
  } rows[] = {
      {"no descriptor list", {}, UUID_SERVCLASS_HUMAN_INTERFACE, 13},
      {"list of a text, not a sequence", {0x25, 0x02, 0x01, 0x02}, UUID_SERVCLASS_HUMAN_INTERFACE, 13},
      {"inner sequence of one element", {0x35, 0x02, 0x08, 0x22}, UUID_SERVCLASS_HUMAN_INTERFACE, 13},
      {"descriptor of the wrong type", {0x35, 0x04, 0x08, 0x22, 0x08, 0x01}, UUID_SERVCLASS_HUMAN_INTERFACE, 13},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Starts the server afresh so that an earlier row's record cannot answer this search.
    sdp_init();
    g_res = Result{};
    Record(r.list, r.cls);
    ASSERT_EQ(Search(), HID_SUCCESS);
    EXPECT_EQ(g_res.calls, 1);
    EXPECT_EQ(g_res.result, r.result);
  }
}

TEST_F(HidSdp, NoHidRecordAndASecondSearch) {
  const uint16_t spp = 0x1101;
  const uint32_t h = SDP_CreateRecord();
  SDP_AddServiceClassIdList(h, 1, &spp);
  // Holding back delivery keeps the first search outstanding while the second is tried.
  g_l2c.deliver = false;
  ASSERT_EQ(HID_HostGetSDPRecord(kPeer, reinterpret_cast<tSDP_DISCOVERY_DB*>(mem_.data()), 4112, Cb), HID_SUCCESS);
  EXPECT_EQ(HID_HostGetSDPRecord(kPeer, reinterpret_cast<tSDP_DISCOVERY_DB*>(mem_.data()), 4112, Cb),
            HID_ERR_SDP_BUSY);
  sdp_init();
  g_l2c = {};
  // Clears the state of the abandoned search, which would otherwise refuse the next one as busy.
  HID_HostInit();
  ASSERT_EQ(Search(), HID_SUCCESS);
  // g_res was not reset in between, so a count of 1 also shows that the abandoned search never
  // called back.
  EXPECT_EQ(g_res.calls, 1);
  EXPECT_NE(g_res.result, 0);
}

}  // namespace
