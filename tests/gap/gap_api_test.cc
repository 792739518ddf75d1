// GAP's device-control wrappers on the device manager's real HCI dispatch:
// the status mapping, the class-of-device commands as the Write Class of
// Device bytes they send, the two request records and the argument checks
// that keep the controller untouched, and the search for an address by a
// whole name through inquiry and remote-name events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gap/gap_api.h"
#include "gap/gap_int.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {
namespace {

std::vector<std::string> g_gap;

std::string AddrOf(const uint8_t* a) { return Fmt("%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]); }

void GapCb(uint16_t event, void* p) {
  switch (event) {
    case GAP_EVT_INQUIRY_RESULTS_EVT:
      g_gap.push_back("result " + AddrOf(static_cast<tBTM_INQ_RESULTS*>(p)->remote_bd_addr));
      break;
    case GAP_EVT_INQUIRY_COMPLETE: {
      auto* c = static_cast<tGAP_INQ_CMPL*>(p);
      g_gap.push_back(Fmt("inq cmpl %04x %d", c->status, c->num_results));
      break;
    }
    case GAP_EVT_REM_NAME_COMPLETE: {
      auto* n = static_cast<tBTM_REMOTE_DEV_NAME*>(p);
      const char* s = reinterpret_cast<const char*>(n->remote_bd_name);
      g_gap.push_back(Fmt("name %04x [", n->status) + std::string(s, strnlen(s, n->length)) + "]");
      break;
    }
    case GAP_EVT_FIND_ADDR_COMPLETE: {
      auto* r = static_cast<tGAP_FINDADDR_RESULTS*>(p);
      g_gap.push_back(Fmt("found %04x ", r->status) + AddrOf(r->bd_addr));
      break;
    }
    default:
      g_gap.push_back(Fmt("event %d", event));
  }
}

std::string WireAddr(uint8_t last) { return Fmt("%02x 44 33 22 11 00", last); }
std::string MemAddr(uint8_t last) { return Fmt("0011223344%02x", last); }
std::string Standard(uint8_t last) { return "01 " + WireAddr(last) + " 01 00 00 0c 02 5a 34 12"; }
// A remote-name answer: status, address, the name padded to 248 bytes.
std::string NameEvt(uint8_t last, const std::string& name) {
  std::vector<uint8_t> n(name.begin(), name.end());
  n.resize(248, 0);
  return "00 " + WireAddr(last) + " " + ToHex(n);
}

class GapApiTest : public DevmgrTest {
 protected:
  void SetUp() override {
    DevmgrTest::SetUp();
    BringUp();
    Sent();
    GAP_Init();
    gap_cb.trace_level = 0;
    g_gap.clear();
  }
  void TearDown() override {
    btu_stop_timer(&btm_cb.btm_inq_vars.rmt_name_timer_ent);
    btm_inq_db_reset();
    DevmgrTest::TearDown();
  }
  // An inquiry of GAP's up to the Inquiry command and its status.
  void InquiryUp() {
    Complete(HCI_SET_EVENT_FILTER, "00");
    ASSERT_EQ(Sent(), std::vector<std::string>{"01 04 05 33 8b 9e 08 00"});
    Event(0x0F, "00 01 01 04");
  }
  static tBTM_INQ_PARAMS Params(uint8_t mode = 0, uint8_t duration = 8) {
    tBTM_INQ_PARAMS p{};
    p.mode = mode;
    p.duration = duration;
    return p;
  }
};

TEST_F(GapApiTest, DeviceManagerStatusesMapToGapStatuses) {
  const struct {
    tBTM_STATUS btm;
    tGAP_STATUS gap;
  } rows[] = {{0, GAP_ST_SUCCESS},       {1, GAP_ST_STARTED},        {2, GAP_ST_BUSY},
              {3, GAP_ST_FAILED},        {4, GAP_ST_BAD_PARAM},      {5, GAP_ST_BAD_PARAM},
              {6, GAP_ST_WRONG_MODE},    {7, GAP_ST_UNKNOWN_DEVICE}, {8, GAP_ST_CONN_FAILED},
              {9, GAP_ST_FAILED},        {10, GAP_ST_FAILED},        {12, GAP_ST_FAILED},
              {17, GAP_ST_FAILED},       {255, GAP_ST_FAILED}};
  for (const auto& r : rows) EXPECT_EQ(gap_convert_btm_status(r.btm), r.gap) << "btm status " << int{r.btm};
}

TEST_F(GapApiTest, ClassOfDeviceCommandsWriteTheClassTheyDescribe) {
  // Start: services 0x5A00|0x20 (byte 0 0x5a, top of byte 1 0x20), major 0x02, minor 0x0c.
  const DEV_CLASS start = {0x5A, 0x22, 0x0C};
  const struct {
    const char* what;
    uint8_t cmd;
    tGAP_COD cod;
    const char* wire;  // Write Class of Device, or "" when the class stays as it is
    tGAP_STATUS st;
  } rows[] = {
      {"major and minor", GAP_COD_CMD_MAJOR_MINOR, {0x14, 0x05, 0xFFFF}, "24 0c 03 14 25 5a", GAP_ST_SUCCESS},
      {"add a service bit already set", GAP_COD_CMD_ADD_SERVICES, {0, 0, 0x0200}, "", GAP_ST_SUCCESS},
      {"add a new service bit", GAP_COD_CMD_ADD_SERVICES, {0, 0, 0x8000}, "24 0c 03 0c 22 da", GAP_ST_SUCCESS},
      {"the low five bits are no services", GAP_COD_CMD_ADD_SERVICES, {0x3F, 0x1F, 0x001F}, "",
       GAP_ST_SUCCESS},
      {"clear service bits", GAP_COD_CMD_CLEAR_SERVICES, {0, 0, 0x0220}, "24 0c 03 0c 02 58", GAP_ST_SUCCESS},
      {"all", GAP_COD_CMD_ALL, {0x04, 0x01, 0x0400}, "24 0c 03 04 21 5e", GAP_ST_SUCCESS},
      {"replace", GAP_COD_CMD_REPLACE, {0x08, 0x03, 0x0140}, "24 0c 03 08 43 01", GAP_ST_SUCCESS},
      {"unknown command", 3, {0x08, 0x03, 0x0140}, "", GAP_ST_BAD_PARAM},
  };
  for (const auto& r : rows) {
    std::memcpy(btm_cb.devcb.dev_class, start, DEV_CLASS_LEN);
    EXPECT_EQ(GAP_SetDeviceClass(&r.cod, r.cmd), r.st) << r.what;
    const std::vector<std::string> sent = Sent();
    if (r.wire[0] == '\0') {
      EXPECT_TRUE(sent.empty()) << r.what;
    } else {
      EXPECT_EQ(sent, std::vector<std::string>{r.wire}) << r.what;
    }
    Complete(HCI_WRITE_CLASS_OF_DEVICE, "00");
  }
  tGAP_COD cod{};
  std::memcpy(btm_cb.devcb.dev_class, start, DEV_CLASS_LEN);
  EXPECT_EQ(GAP_ReadDeviceClass(&cod), GAP_ST_SUCCESS);
  EXPECT_EQ(cod.minor, 0x0C);
  EXPECT_EQ(cod.major, 0x02);
  EXPECT_EQ(cod.service, 0x5A20);
}

TEST_F(GapApiTest, ArgumentChecksLeaveTheControllerUntouched) {
  const struct {
    const char* what;
    tBTM_INQ_PARAMS p;
    uint16_t min, max;  // 0, 0: a single inquiry
    tGAP_STATUS st;
  } rows[] = {
      {"duration 0", Params(0, 0), 0, 0, GAP_ST_BAD_TIMING},
      {"duration 49", Params(0, 49), 0, 0, GAP_ST_BAD_TIMING},
      {"mode 2", Params(2, 8), 0, 0, GAP_ST_BAD_MODE},
      {"periodic: mode 2", Params(2, 8), 10, 20, GAP_ST_BAD_MODE},
      {"periodic: duration not below the minimum", Params(0, 10), 10, 20, GAP_ST_BAD_TIMING},
      {"periodic: minimum 1", Params(0, 1), 1, 20, GAP_ST_BAD_TIMING},
      {"periodic: minimum 0xFFFF", Params(0, 8), 0xFFFF, 0xFFFF, GAP_ST_BAD_TIMING},
      {"periodic: maximum not above the minimum", Params(0, 8), 20, 20, GAP_ST_BAD_TIMING},
      {"periodic: duration 49", Params(0, 49), 60, 70, GAP_ST_BAD_TIMING},
  };
  for (const auto& r : rows) {
    const tGAP_STATUS st = r.min == 0 ? GAP_StartInquiry(&r.p, GapCb, GapCb)
                                      : GAP_StartPeriodicInquiry(&r.p, r.min, r.max, GapCb);
    EXPECT_EQ(st, r.st) << r.what;
    EXPECT_TRUE(Sent().empty()) << r.what;
    EXPECT_FALSE(gap_cb.blk[0].in_use || gap_cb.blk[1].in_use) << r.what;
  }
  EXPECT_EQ(GAP_SetPairableMode(2, FALSE), GAP_ST_BAD_MODE);
  EXPECT_EQ(GAP_ReadLocalDeviceInfo(), GAP_ST_UNSUPPORTED);
}

TEST_F(GapApiTest, TwoRequestRecordsAThirdRequestHasNone) {
  const tBTM_INQ_PARAMS p = Params();
  ASSERT_EQ(GAP_StartInquiry(&p, GapCb, GapCb), GAP_ST_STARTED);
  Sent();
  const uint8_t bda[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x09};
  ASSERT_EQ(GAP_GetRemoteDeviceName(bda, GapCb), GAP_ST_STARTED);
  EXPECT_TRUE(gap_is_service_busy(GAP_EVT_INQUIRY_COMPLETE));
  EXPECT_TRUE(gap_is_service_busy(GAP_EVT_REM_NAME_COMPLETE));
  EXPECT_EQ(GAP_StartDiscovery(GapCb), GAP_ST_NO_RESOURCES);
  EXPECT_EQ(GAP_GetRemoteDeviceName(bda, GapCb), GAP_ST_NO_RESOURCES);
  // A refused start frees its record again: the name is busy in the device manager.
  Event(0x07, NameEvt(0x09, "Peer"));
  EXPECT_EQ(g_gap, std::vector<std::string>{"name 0000 [Peer]"});
  ASSERT_FALSE(gap_is_service_busy(GAP_EVT_REM_NAME_COMPLETE));
  // The inquiry's record stays; its results and completion go to its callbacks.
  Complete(HCI_SET_EVENT_FILTER, "00");
  Event(0x0F, "00 01 01 04");
  Event(0x02, Standard(0x07));
  Event(0x01, "00");
  EXPECT_EQ(g_gap, (std::vector<std::string>{"name 0000 [Peer]", "result " + MemAddr(0x07), "inq cmpl 0000 1"}));
  EXPECT_FALSE(gap_cb.blk[0].in_use || gap_cb.blk[1].in_use);
  // The results are there to walk, then none.
  tBTM_INQ_RESULTS r{};
  EXPECT_EQ(GAP_GetNextInquiryResult(&r), GAP_ST_SUCCESS);  // before any first: the first
  EXPECT_EQ(AddrOf(r.remote_bd_addr), MemAddr(0x07));
  EXPECT_EQ(GAP_GetNextInquiryResult(&r), GAP_ST_NO_RESULTS);
  EXPECT_EQ(AddrOf(r.remote_bd_addr), "000000000000");
  // Nothing to cancel: no record, after the device manager said yes.
  EXPECT_NE(GAP_CancelInquiry(), GAP_ST_SUCCESS);
}

TEST_F(GapApiTest, FailedInquiryCompletesWithGapFailure) {
  const tBTM_INQ_PARAMS p = Params();
  ASSERT_EQ(GAP_StartInquiry(&p, GapCb, GapCb), GAP_ST_STARTED);
  Sent();
  Complete(HCI_SET_EVENT_FILTER, "00");
  Event(0x0F, "00 01 01 04");
  Event(0x01, "0c");
  EXPECT_EQ(g_gap, std::vector<std::string>{"inq cmpl 0114 0"});
}

// The search reads the names of the devices found, oldest first, and takes
// only a device whose whole name is the one searched: "Phone 2" and "Phon"
// are not "Phone".
TEST_F(GapApiTest, FindAddrByNameComparesWholeNames) {
  const tBTM_INQ_PARAMS p = Params();
  BD_ADDR out{};
  ASSERT_EQ(GAP_FindAddrByName("Phone", &p, GapCb, out), GAP_ST_STARTED);
  EXPECT_EQ(GAP_FindAddrByName("Phone", &p, GapCb, out), GAP_ST_BUSY);
  Sent();
  InquiryUp();
  for (uint8_t last : {0x01, 0x02, 0x03}) Event(0x02, Standard(last));
  Event(0x01, "00");
  std::vector<std::string> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const uint8_t first = static_cast<uint8_t>(std::stoul(sent[0].substr(9, 2), nullptr, 16));
  Event(0x0F, "00 01 19 04");
  std::vector<uint8_t> order = {first};
  // Whichever it asked first, the answers come in this order of names.
  const char* names[] = {"Phone 2", "Phon", "Phone"};
  uint8_t found = 0;
  for (int i = 0; i < 3; ++i) {
    const uint8_t asked = order.back();
    Event(0x07, NameEvt(asked, names[i]));
    if (i == 2) {
      found = asked;
      break;
    }
    sent = Sent();
    ASSERT_EQ(sent.size(), 1u) << "the next entry is asked";
    order.push_back(static_cast<uint8_t>(std::stoul(sent[0].substr(9, 2), nullptr, 16)));
    Event(0x0F, "00 01 19 04");
  }
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<uint8_t>{1, 2, 3})) << "each device asked once";
  EXPECT_EQ(g_gap, std::vector<std::string>{"found 0000 " + MemAddr(found)});
  EXPECT_FALSE(gap_cb.findaddr_cb.in_use);
}

TEST_F(GapApiTest, FindAddrByNameWithoutAMatchReportsNoResults) {
  const tBTM_INQ_PARAMS p = Params();
  BD_ADDR out{};
  ASSERT_EQ(GAP_FindAddrByName("Phone", &p, GapCb, out), GAP_ST_STARTED);
  Sent();
  InquiryUp();
  Event(0x02, Standard(0x01));
  Event(0x01, "00");
  Sent();
  Event(0x0F, "00 01 19 04");
  Event(0x07, NameEvt(0x01, "Phone book"));
  EXPECT_EQ(g_gap, std::vector<std::string>{"found 0102 000000000000"});
  // An inquiry that found nothing reports the same at once.
  g_gap.clear();
  btm_inq_db_reset();
  ASSERT_EQ(GAP_FindAddrByName("Phone", &p, GapCb, out), GAP_ST_STARTED);
  Sent();
  InquiryUp();
  Event(0x01, "00");
  EXPECT_EQ(g_gap, std::vector<std::string>{"found 0102 000000000000"});
}

}  // namespace
}  // namespace btmtest
