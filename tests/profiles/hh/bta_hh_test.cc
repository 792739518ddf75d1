// The HID host module over the real HID host protocol, L2CAP and HCI edge:
// its state table, the open of a known device, reports to the call-outs,
// GET/SET transactions and their answers, unplug, removal and disable; and
// the boot-report parser.
#include "tests/profiles/hh/hh_sys_fake.h"

#include <cstring>

#include "profiles/hh/bta_hh_co.h"
#include "sdp/sdp_int.h"
#include "tests/hid/hid_test_env.h"

namespace hhtest {
namespace {

using hidtest::kPeer;
using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::ToHex;
using Strs = std::vector<std::string>;

Strs g_app;  // application callback events
Strs g_co;   // call-outs
void AppCb(uint8_t event, tBTA_HH* p) {
  switch (event) {
    case BTA_HH_OPEN_EVT:
    case BTA_HH_ADD_DEV_EVT:
    case BTA_HH_RMV_DEV_EVT:
      g_app.push_back(Fmt("ev%u st%u h%u", event, p->conn.status, p->conn.handle));
      break;
    case BTA_HH_GET_RPT_EVT:
      g_app.push_back(Fmt("ev%u st%u h%u [%s]", event, p->hs_data.status, p->hs_data.handle,
                          p->hs_data.status == 0 ? ToHex(p->hs_data.rsp_data.rpt_data.p_data,
                                                         p->hs_data.rsp_data.rpt_data.len).c_str()
                                                 : ""));
      break;
    case BTA_HH_GET_PROTO_EVT:
      g_app.push_back(Fmt("ev%u st%u h%u mode%u", event, p->hs_data.status, p->hs_data.handle,
                          p->hs_data.rsp_data.proto_mode));
      break;
    case BTA_HH_GET_DSCP_EVT:
      g_app.push_back(Fmt("ev%u [%s]", event, ToHex(p->dscp_info.descriptor, p->dscp_info.descriptor_len).c_str()));
      break;
    case BTA_HH_ENABLE_EVT:
    case BTA_HH_DISABLE_EVT:
      g_app.push_back(Fmt("ev%u st%u", event, p->status));
      break;
    default:
      g_app.push_back(Fmt("ev%u st%u h%u", event, p->dev_status.status, p->dev_status.handle));
      break;
  }
}
void CoOpen(uint8_t h, uint8_t sc, uint16_t mask, uint8_t app) {
  g_co.push_back(Fmt("open h%u sc%02x mask%04x app%u", h, sc, mask, app));
}
void CoData(uint8_t h, const uint8_t* p, uint16_t len, uint8_t, uint8_t, uint8_t, uint8_t) {
  g_co.push_back(Fmt("data h%u [%s]", h, ToHex(p, len).c_str()));
}
void CoClose(uint8_t h, uint8_t app) { g_co.push_back(Fmt("close h%u app%u", h, app)); }
constexpr tBTA_HH_CO_IF kCo = {CoOpen, CoData, CoClose};

const Bytes kDscp = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0xC0};

class HhTest : public hidtest::HidTest {
 protected:
  void SetUp() override {
    HidTest::SetUp();
    HID_HostDeregister();
    g_msgs.clear();
    g_app.clear();
    g_co.clear();
    bta_hh_co_install(&kCo);
    BTA_HhEnable(0, AppCb);
    Pump();
    ASSERT_EQ(g_app, (Strs{"ev0 st0"}));
    g_app.clear();
  }
  void TearDown() override {
    BTA_HhDisable();
    Pump();
    Out();
    bta_hh_co_install(nullptr);
    for (BT_HDR* p : g_msgs) GKI_freebuf(p);
    g_msgs.clear();
    HidTest::TearDown();
  }
  // A known keyboard added by the application; its handle.
  uint8_t AddKnown(uint16_t attr = 0) {
    BTA_HhAddDev(kPeer, attr, 0x40, 2, tBTA_HH_DEV_DSCP_INFO{static_cast<uint16_t>(kDscp.size()), kDscp.data()});
    Pump();
    EXPECT_EQ(g_app, (Strs{"ev11 st0 h0"}));
    g_app.clear();
    return 0;
  }
  // The known device opened by the application and accepted by the device.
  uint8_t OpenKnown(uint8_t mode = BTA_HH_PROTO_RPT_MODE) {
    const uint8_t h = AddKnown();
    Link();
    BTA_HhOpen(kPeer, mode, 0);
    Pump();
    EXPECT_TRUE(PeerAcceptsOpen(h));
    Pump();
    return h;
  }
};

// The state table: next state of every event in every state.
TEST_F(HhTest, StateTable) {
  // Rows: events 0..11; columns idle, waiting, connected.
  const uint8_t want[12][3] = {
      {2, 2, 3}, {1, 1, 3}, {2, 2, 3}, {1, 1, 1}, {1, 2, 3}, {1, 2, 3},
      {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 1, 3}, {1, 3, 3},
  };
  for (uint8_t ev = 0; ev < 12; ++ev) {
    for (uint8_t st = 1; st <= 3; ++st) EXPECT_EQ(bta_hh_next_state(st, ev), want[ev][st - 1]) << int(ev) << "/" << int(st);
  }
}

TEST_F(HhTest, OpenOfAKnownDeviceInReportMode) {
  const uint8_t h = OpenKnown();
  EXPECT_EQ(g_co, (Strs{"open h0 sc40 mask0000 app2"}));
  EXPECT_EQ(g_app, (Strs{"ev2 st0 h0"}));
  EXPECT_TRUE(Hidp().empty());  // no SET_PROTOCOL in report mode
  EXPECT_EQ(bta_hh_cb.cnt_num, 1);
  // Input reports reach the call-out byte for byte, after the header.
  g_co.clear();
  Rx(intr_, "a1 01 02 00 04 00 00 00 00 00");
  Pump();
  EXPECT_EQ(g_co, (Strs{"data h0 [01 02 00 04 00 00 00 00 00]"}));
  // The descriptor the application gave.
  BTA_HhGetDscpInfo(h);
  Pump();
  EXPECT_EQ(g_app.back(), "ev10 [" + ToHex(kDscp) + "]");
}

// Boot mode: the open waits for the SET_PROTOCOL handshake.
TEST_F(HhTest, OpenInBootModeWaitsForTheHandshake) {
  const struct {
    const char* hs;
    const char* app;
  } rows[] = {{"00", "ev2 st0 h0"}, {"03", "ev2 st8 h0"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.hs);
    OpenKnown(BTA_HH_PROTO_BOOT_MODE);
    EXPECT_EQ(Hidp(), (Strs{"0080 70"}));
    EXPECT_TRUE(g_app.empty());
    Rx(ctrl_, r.hs);
    Pump();
    EXPECT_EQ(g_app, (Strs{r.app}));
    BTA_HhRemoveDev(0);
    BTA_HhClose(0);
    Pump();
    PeerAnswersDisconnects();
    Pump();
    BTA_HhRemoveDev(0);
    Pump();
    g_app.clear();
    g_co.clear();
  }
}

// GET and SET transactions: what goes on the wire and what answers them.
TEST_F(HhTest, TransactionsAndTheirAnswers) {
  const uint8_t h = OpenKnown();
  g_app.clear();
  const struct {
    const char* what;
    void (*call)(uint8_t);
    const char* wire;
    const char* answer;
    const char* app;
  } rows[] = {
      {"get report, answered by data", [](uint8_t x) { BTA_HhGetReport(x, 1, 0, 64); }, "0080 49 40 00",
       "a1 01 02 03", "ev4 st0 h0 [01 02 03]"},
      {"get report, handshake 2", [](uint8_t x) { BTA_HhGetReport(x, 1, 0, 64); }, "0080 49 40 00", "02",
       "ev4 st2 h0 []"},
      {"get report, handshake 0", [](uint8_t x) { BTA_HhGetReport(x, 1, 0, 0); }, "0080 41", "00", "ev4 st3 h0 []"},
      {"get protocol", [](uint8_t x) { BTA_HhGetProtoMode(x); }, "0080 60", "a0 01", "ev6 st0 h0 mode0"},
      {"set protocol boot", [](uint8_t x) { BTA_HhSetProtoMode(x, 1); }, "0080 70", "00", "ev7 st0 h0"},
      {"set protocol report", [](uint8_t x) { BTA_HhSetProtoMode(x, 0); }, "0080 71", "0e", "ev7 st5 h0"},
      {"set idle", [](uint8_t x) { BTA_HhSetIdle(x, 0); }, "0080 90 00", "00", "ev9 st0 h0"},
      {"get idle", [](uint8_t x) { BTA_HhGetIdle(x); }, "0080 80", "a0 7d", "ev8 st0 h0"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    g_app.clear();
    r.call(h);
    Pump();
    EXPECT_EQ(Hidp(), (Strs{r.wire}));
    Rx(ctrl_, r.answer);
    Pump();
    EXPECT_EQ(g_app, (Strs{r.app}));
  }
  // Data on the control channel with nothing pending: no event.
  g_app.clear();
  Rx(ctrl_, "a1 09");
  Pump();
  EXPECT_TRUE(g_app.empty());
  // An output report goes on the interrupt channel.
  BTA_HhSendData(h, l2ctest::Sdu(2, 0x11));
  Pump();
  EXPECT_EQ(Hidp(), (Strs{"0081 a2 11 11"}));
}

// Unplug sent by the application; the device's disconnection then reports
// the unplug and frees the block.
TEST_F(HhTest, VirtualUnplugFreesTheBlock) {
  const uint8_t h = OpenKnown();
  g_app.clear();
  g_co.clear();
  BTA_HhSendCtrl(h, HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG);
  Pump();
  EXPECT_EQ(Hidp(), (Strs{"0080 15"}));
  PeerDisconnects(intr_, 0x81);
  PeerDisconnects(ctrl_, 0x80);
  Pump();
  EXPECT_EQ(g_co, (Strs{"close h0 app2"}));
  EXPECT_EQ(g_app, (Strs{"ev13 st0 h0"}));
  EXPECT_FALSE(hh_cb.devices[0].in_use);
  EXPECT_EQ(bta_hh_cb.cb_index[0], BTA_HH_IDX_INVALID);
  EXPECT_EQ(bta_hh_cb.cnt_num, 0);
  // The handle is gone.
  g_app.clear();
  BTA_HhClose(h);
  Pump();
  EXPECT_EQ(g_app, (Strs{"ev3 st13 h0"}));
}

// Requests for handles the module does not know, and removal of a connected device.
TEST_F(HhTest, UnknownHandlesAndRemovalOfAConnectedDevice) {
  BTA_HhClose(3);
  BTA_HhGetReport(5, 1, 0, 0);
  BTA_HhSendData(6, l2ctest::Sdu(3));
  BTA_HhRemoveDev(9);
  Pump();
  EXPECT_EQ(g_app, (Strs{"ev3 st13 h3", "ev4 st13 h5 []", "ev12 st13 h9"}));
  g_app.clear();
  const uint8_t h = OpenKnown();
  g_app.clear();
  BTA_HhRemoveDev(h);
  Pump();
  EXPECT_EQ(g_app, (Strs{"ev12 st6 h0"}));
}

// A connection that fails before the open completed is an open failure.
TEST_F(HhTest, FailureBeforeOpenIsReportedAsOpen) {
  AddKnown();
  BTA_HhOpen(kPeer, BTA_HH_PROTO_RPT_MODE, 0);
  Pump();
  // The device refuses the control channel.
  Bytes req;
  for (const std::string& x : SigOut()) {
    const Bytes b = hvp::test::Hex(x);
    if (b[0] == 0x02) req = b;
  }
  if (req.empty()) {
    // No link yet: the page fails for a reason that is not retried.
    l2c_link_hci_conn_comp_evt(0x05, 0, kPeer);
  } else {
    PeerSig(Fmt("03 %02x 08 00 00 00 %02x %02x 03 00 00 00", req[1], req[6], req[7]));
  }
  Pump();
  ASSERT_EQ(g_app.size(), 1u);
  EXPECT_EQ(g_app[0].substr(0, 3), "ev2");
  EXPECT_NE(g_app[0], "ev2 st0 h0");
  EXPECT_TRUE(g_co.empty());
  EXPECT_EQ(bta_hh_cb.cnt_num, 0);
}

// Disable with a device connected closes it first.
TEST_F(HhTest, DisableClosesConnectedDevicesFirst) {
  OpenKnown();
  g_app.clear();
  BTA_HhDisable();
  Pump();
  EXPECT_TRUE(g_app.empty());
  PeerAnswersDisconnects();
  Pump();
  EXPECT_EQ(g_app, (Strs{"ev3 st0 h0", "ev1 st0"}));
  BTA_HhEnable(0, AppCb);
  Pump();
}

// A known device that connects by itself opens without a request.
TEST_F(HhTest, KnownDeviceConnectingByItselfOpens) {
  AddKnown();
  Link();
  ASSERT_EQ(PeerConnect(HID_PSM_CONTROL, &ctrl_), 0);
  PeerConfigures(ctrl_);
  ASSERT_EQ(PeerConnect(HID_PSM_INTERRUPT, &intr_), 0);
  PeerConfigures(intr_);
  Pump();
  EXPECT_EQ(g_app, (Strs{"ev2 st0 h0"}));
  EXPECT_EQ(g_co, (Strs{"open h0 sc40 mask0000 app2"}));
}

// An unknown device: the search's record decides by its subclass whether
// the device is supported and which application it goes to.
TEST_F(HhTest, SearchResultOfAnUnknownDeviceDecidesTheOpen) {
  const struct {
    uint8_t sub_class;
    uint8_t app_id;   // 0: not supported
    const char* app;  // the open's report, none while the connection runs
  } rows[] = {{0x40, 2, ""}, {0x80, 1, ""}, {0x0C, 3, ""}, {0x04, 0, "ev2 st10 h255"}};
  const Bytes dscp = {0x05, 0x01, 0x09, 0x02};
  sdp_init();
  for (const auto& r : rows) {
    SCOPED_TRACE(int(r.sub_class));
    g_app.clear();
    Link();
    BTA_HhOpen(kPeer, BTA_HH_PROTO_RPT_MODE, 0x37);
    Pump();
    ASSERT_TRUE(hh_cb.sdp_busy);
    ASSERT_NE(hh_cb.sdp_cback, nullptr);
    // The search ends with this record (what the layer parsed from it).
    tHID_DEV_SDP_INFO rec{};
    rec.sub_class = r.sub_class;
    rec.ctry_code = 0x21;
    rec.dscp_info = {static_cast<uint16_t>(dscp.size()), dscp.data()};
    hh_cb.sdp_busy = FALSE;
    hh_cb.sdp_cback(0, HID_VIRTUAL_CABLE, &rec);
    Pump();
    EXPECT_EQ(bta_hh_cb.p_disc_db, nullptr);
    if (r.app_id == 0) {
      EXPECT_EQ(g_app, (Strs{r.app}));
      EXPECT_EQ(bta_hh_cb.kdev[0].app_id, 0);
    } else {
      EXPECT_TRUE(g_app.empty()) << ::testing::PrintToString(g_app);
      const tBTA_HH_DEV_CB& b = bta_hh_cb.kdev[0];
      EXPECT_EQ(b.app_id, r.app_id);
      EXPECT_EQ(b.ctry_code, 0x21);
      EXPECT_EQ(b.attr_mask, HID_VIRTUAL_CABLE | HID_SEC_REQUIRED);  // the open asked for security
      ASSERT_EQ(b.dscp_info.descriptor_len, dscp.size());
      EXPECT_EQ(ToHex(b.dscp_info.descriptor, dscp.size()), ToHex(dscp));
      EXPECT_EQ(hh_cb.devices[b.hid_handle].conn.conn_state, HID_CONN_STATE_CONNECTING_CTRL);
      BTA_HhRemoveDev(b.hid_handle);
      Pump();
    }
    Out();
    g_app.clear();
  }
}

// Boot reports: keyboard and mouse, and held keys.
TEST(HhBootReport, KeyboardAndMouse) {
  std::memset(&bta_hh_cb.kb_cb, 0, sizeof bta_hh_cb.kb_cb);
  tBTA_HH_BOOT_RPT out{};
  const uint8_t kb[] = {1, 0x02, 0, 0x04, 0, 0, 0, 0, 0};
  BTA_HhParseBootRpt(&out, kb, sizeof kb);
  EXPECT_EQ(out.dev_type, 1);
  EXPECT_EQ(out.data_rpt.keybd_rpt.mod_key[BTA_HH_MOD_SHFT_KEY], 1);
  EXPECT_EQ(out.data_rpt.keybd_rpt.mod_key[BTA_HH_MOD_CTRL_KEY], 0);
  EXPECT_EQ(out.data_rpt.keybd_rpt.this_char[0], 0x04);
  // The same report again: the key is held, no key code.
  BTA_HhParseBootRpt(&out, kb, sizeof kb);
  EXPECT_EQ(out.data_rpt.keybd_rpt.this_char[0], 0);
  // Caps Lock toggles and shows; Num Lock is kept inside.
  const uint8_t caps[] = {1, 0, 0, 0x39, 0x05};
  BTA_HhParseBootRpt(&out, caps, sizeof caps);
  EXPECT_EQ(out.data_rpt.keybd_rpt.caps_lock, 1);
  EXPECT_EQ(out.data_rpt.keybd_rpt.this_char[0], 0x05);
  // More than eight key bytes: only eight are read.
  const uint8_t many[] = {1, 0x80, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  BTA_HhParseBootRpt(&out, many, sizeof many);
  EXPECT_EQ(out.data_rpt.keybd_rpt.mod_key[BTA_HH_MOD_GUI_KEY], 1);
  EXPECT_EQ(out.data_rpt.keybd_rpt.this_char[5], 15);
  const uint8_t mouse[] = {2, 0xFF, 0xFE, 0x05};
  BTA_HhParseBootRpt(&out, mouse, sizeof mouse);
  EXPECT_EQ(out.dev_type, 2);
  EXPECT_EQ(out.data_rpt.mice_rpt.mouse_button, 7);
  EXPECT_EQ(out.data_rpt.mice_rpt.delta_x, -2);
  EXPECT_EQ(out.data_rpt.mice_rpt.delta_y, 5);
  const uint8_t short_mouse[] = {2, 1, 1};
  out = {};
  BTA_HhParseBootRpt(&out, short_mouse, sizeof short_mouse);
  EXPECT_EQ(out.data_rpt.mice_rpt.mouse_button, 0);
  const uint8_t other[] = {3, 1};
  BTA_HhParseBootRpt(&out, other, sizeof other);
  EXPECT_EQ(out.dev_type, 0);
  BTA_HhParseBootRpt(&out, nullptr, 0);
  EXPECT_EQ(out.dev_type, 0);
}

}  // namespace
}  // namespace hhtest
