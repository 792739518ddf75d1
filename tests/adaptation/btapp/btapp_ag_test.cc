// The audio gateway's adaptation between the framework's control messages
// and the module, both played by the test: connect requests bound, saved
// and refused; AT bytes held until the data channel is up, with the unit
// flowed off beyond the bound; AT+BVRA answered here only when all seven
// bytes came; closes answered by response or indication; an incoming
// connection on the framework's listener.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_ag.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "runtime/gki/gki.h"
#include "tests/adaptation/btapp/btapp_ag_fakes.h"

namespace {

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

BT_HDR* Mail(uint16_t event, const std::vector<uint8_t>& body) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + body.size() + 8)));
  p->event = BTAPP_AG_MAIL_EVT;
  p->layer_specific = event;
  p->offset = 0;
  p->len = static_cast<uint16_t>(body.size());
  std::memcpy(p + 1, body.data(), body.size());
  return p;
}
// Hands a mail to the handler as the application task does.
void Deliver(BT_HDR* p) {
  if (BTAPP_AgHandleEvents(p) != 0) GKI_freebuf(p);
}
// AT bytes from the unit, as the module's call-out mails them; `beyond`
// bytes follow the counted ones in the buffer.
void FromUnit(const std::string& at, const std::string& beyond = "") {
  std::vector<uint8_t> b = {1, 0, 0xFF, 0, static_cast<uint8_t>(at.size()), static_cast<uint8_t>(at.size() >> 8)};
  b.insert(b.end(), at.begin(), at.end());
  BT_HDR* p = Mail(BTAPP_AG_TX_DATA_EVT, b);
  std::memcpy(reinterpret_cast<uint8_t*>(p + 1) + b.size(), beyond.data(), beyond.size());
  Deliver(p);
}
void Opened(uint8_t service_id, uint8_t status = 0) {
  std::vector<uint8_t> b = {1, 0, 0, 0};
  b.insert(b.end(), kPeer, kPeer + 6);
  b.push_back(service_id);
  b.push_back(status);
  Deliver(Mail(BTA_AG_OPEN_EVT, b));
}
void Closed() { Deliver(Mail(BTA_AG_CLOSE_EVT, {1, 0, 0, 0})); }
void Ctrl(uint16_t id, std::vector<uint8_t> p) { btapp_ag_on_rx_ctrl(3, id, p.data(), static_cast<uint16_t>(p.size())); }
std::vector<uint8_t> Lsb(const BD_ADDR a) { return {a[5], a[4], a[3], a[2], a[1], a[0]}; }
void ConnectReq(uint16_t ch) {
  auto p = Lsb(kPeer);
  p.push_back(static_cast<uint8_t>(ch));
  p.push_back(static_cast<uint8_t>(ch >> 8));
  Ctrl(HVPIF_CONNECT_REQ, p);
}

class BtappAg : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    btapp_ag_enable();
    tBTA_AG_HDR hdr{1, 0};
    btui_ag_cback(BTA_AG_REGISTER_EVT, reinterpret_cast<tBTA_AG*>(&hdr));
    agfake::reset();
  }
};

TEST_F(BtappAg, ConnectRequestsOpenWithTheServersSecurityWaitAndAThirdIsRefused) {
  ConnectReq(30);
  ConnectReq(31);
  ConnectReq(8);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"open 1 sec 55 services 96", "connect_rsp 3 0"}));
  agfake::reset();
  Opened(BTA_AG_HFP_SERVICE_ID);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"setup_listener 3 30", "connect_rsp 0 0"}));
  agfake::reset();
  // The unit leaves: the framework is told, and the saved request runs.
  Closed();
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"disconnect_ind 30", "open 1 sec 55 services 96"}));
  EXPECT_EQ(btapp_ag_conn_snapshot().rf_chan, 31);
}

TEST_F(BtappAg, VolumeStepsStayWithinTheRangeAndAConnectionWithAudioWaitsForTheSlc) {
  for (int i = 0; i < 17; ++i) btapp_ag_change_spk_volume(0, TRUE);
  btapp_ag_change_mic_volume(0, FALSE);
  const auto c = agfake::get();
  ASSERT_EQ(c.size(), 18u);
  EXPECT_EQ(c[0], "result 1 0 1");
  EXPECT_EQ(c[16], "result 1 0 15");
  EXPECT_EQ(c[17], "result 1 1 0");
  agfake::reset();
  EXPECT_EQ(btapp_ag_connect_device(kPeer, TRUE), 1);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"open 1 sec 55 services 96"}));
  agfake::reset();
  Opened(BTA_AG_HFP_SERVICE_ID);
  EXPECT_EQ(agfake::count("connect"), 0) << "not the framework's connection";
  tBTA_AG_CONN conn{{1, 0}, 0};
  btui_ag_cback(BTA_AG_CONN_EVT, reinterpret_cast<tBTA_AG*>(&conn));
  btui_ag_cback(BTA_AG_CONN_EVT, reinterpret_cast<tBTA_AG*>(&conn));
  EXPECT_EQ(agfake::count("audio_open 1"), 1);
  EXPECT_EQ(btapp_ag_connect_device(kPeer, FALSE), 0) << "the application is connected";
  Closed();
}

TEST_F(BtappAg, DiscoveryLearnsWhichServiceIsConnected) {
  ConnectReq(30);
  Opened(BTA_AG_HFP_SERVICE_ID);
  ASSERT_NE(btapp_dm_get_peer_hooks(), nullptr);
  EXPECT_TRUE(btapp_dm_get_peer_hooks()->ag_service_connected(kPeer, BTA_AG_HFP_SERVICE_ID));
  EXPECT_FALSE(btapp_dm_get_peer_hooks()->ag_service_connected(kPeer, BTA_AG_HSP_SERVICE_ID));
  Closed();
  EXPECT_FALSE(btapp_dm_get_peer_hooks()->ag_service_connected(kPeer, BTA_AG_HFP_SERVICE_ID));
}

TEST_F(BtappAg, AFrameworkCloseIsAnsweredWithItsResponse) {
  ConnectReq(30);
  Opened(BTA_AG_HFP_SERVICE_ID);
  agfake::reset();
  Ctrl(HVPIF_DISCONNECT_REQ, {0, 0});
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"pm_active", "idle 0", "close 1"}));
  agfake::reset();
  Closed();
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"disconnect_rsp 30"}));
}

TEST_F(BtappAg, BvraIsRefusedHereOnlyWhenSevenBytesCame) {
  ConnectReq(30);
  Opened(BTA_AG_HFP_SERVICE_ID);
  FromUnit("AT+BVRA=1\r");
  EXPECT_EQ(agfake::to_peer, "\r\nERROR\r\n");
  EXPECT_EQ(agfake::count("send_data"), 0);
  agfake::to_peer.clear();
  // Six bytes, whatever lies behind them in the buffer: not +BVRA.
  FromUnit("AT+BVR", "A=1\r");
  EXPECT_EQ(agfake::to_peer, "");
  Ctrl(HVPIF_DATA_CHAN_IND, {30, 0, 7, 0, 0, 0});
  EXPECT_EQ(agfake::sent, "AT+BVR");
}

TEST_F(BtappAg, BytesBeforeTheDataChannelWaitBoundedAndInOrder) {
  ConnectReq(30);
  Opened(BTA_AG_HFP_SERVICE_ID);
  agfake::reset();
  std::string all;
  for (int i = 0; i < 60; ++i) {
    std::string chunk = "AT+VTS=" + std::to_string(i % 10) + std::string(90, 'x') + "\r";
    all += chunk;
    FromUnit(chunk);
  }
  EXPECT_EQ(agfake::count("flow 1 0"), 1) << "flowed off once past the bound";
  EXPECT_EQ(agfake::count("send_data"), 0);
  Ctrl(HVPIF_DATA_CHAN_IND, {30, 0, 7, 0, 0, 0});
  EXPECT_EQ(agfake::sent, all);
  EXPECT_EQ(agfake::count("flow 1 1"), 1);
  // From now on straight through.
  FromUnit("ATA\r");
  EXPECT_EQ(agfake::sent, all + "ATA\r");
}

TEST_F(BtappAg, AnIncomingUnitUsesTheFrameworksListener) {
  Ctrl(HVPIF_LISTEN_REQ, {0, 0, 0, 0, 0, 0, 30, 0});
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"visibility 0 1"}));
  agfake::reset();
  Opened(BTA_AG_HFP_SERVICE_ID);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"connect_ind 30"}));
  agfake::reset();
  FromUnit("AT+BRSF=31\r");
  std::vector<uint8_t> ack(kPeer, kPeer + 6);
  ack.push_back(30);
  ack.push_back(0);
  Ctrl(HVPIF_CONNECT_IND_ACK, ack);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"connect_datapath 30", "send_data 40"}));
  EXPECT_EQ(agfake::sent, "AT+BRSF=31\r");
  // The SLC the framework reports goes to the module.
  Ctrl(HVPIF_NOTIFY_SLC_ESTABLISHED, Lsb(kPeer));
  EXPECT_EQ(agfake::count("slc_ready 1"), 1);
  // A headset with no listener of its own is closed at once.
  agfake::reset();
  Closed();
  Opened(BTA_AG_HSP_SERVICE_ID);
  EXPECT_EQ(agfake::count("close 1"), 1);
}

TEST_F(BtappAg, AudioTheDeviceManagerOpenedStaysFromTheFrameworkAndEndsWithItsConnection) {
  // The framework's request is still opening when the device manager asks
  // for a connection with audio: the audio is the device manager's.
  ConnectReq(30);
  ASSERT_EQ(btapp_ag_connect_device(kPeer, TRUE), 1);
  Opened(BTA_AG_HFP_SERVICE_ID);
  tBTA_AG_CONN conn{{1, 0}, 0};
  btui_ag_cback(BTA_AG_CONN_EVT, reinterpret_cast<tBTA_AG*>(&conn));
  ASSERT_EQ(agfake::count("audio_open 1"), 1);
  agfake::reset();
  tBTA_AG_HDR hdr{1, 0};
  btui_ag_cback(BTA_AG_AUDIO_OPEN_EVT, reinterpret_cast<tBTA_AG*>(&hdr));
  Deliver(Mail(BTA_AG_AUDIO_OPEN_EVT, {1, 0, 0, 0}));
  EXPECT_EQ(agfake::count("msg sub"), 0) << "the framework asked for no audio";
  // The connection goes first, then its audio: what follows is the framework's.
  Closed();
  btui_ag_cback(BTA_AG_AUDIO_CLOSE_EVT, reinterpret_cast<tBTA_AG*>(&hdr));
  Deliver(Mail(BTA_AG_AUDIO_CLOSE_EVT, {1, 0, 0, 0}));
  btapp_ag_on_skt_disconnect();
  agfake::reset();
  ConnectReq(30);
  Opened(BTA_AG_HFP_SERVICE_ID);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"open 1 sec 55 services 96", "setup_listener 3 30", "connect_rsp 0 0"}));
}

TEST_F(BtappAg, ScoSwitchOpensTheEntrysAudioAndAnAudioUpIsAnsweredAtOnce) {
  ConnectReq(30);
  Opened(BTA_AG_HFP_SERVICE_ID);
  agfake::reset();
  const tBTAPP_AG_CONN_INFO c = btapp_ag_conn_snapshot();
  btapp_ag_do_sco_switch(&c);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"audio_open 1"}));
  Deliver(Mail(BTA_AG_AUDIO_OPEN_EVT, {1, 0, 0, 0}));
  agfake::reset();
  btapp_ag_do_sco_switch(&c);
  char up[48];
  std::snprintf(up, sizeof up, "msg sub %d id 0x%04x", SUB_SCO, HVPIF_CONNECT_RSP);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{up}));
}

TEST_F(BtappAg, ADefaultHeadsetIsTheOnlyOneAndAnAuthorizedOneIsTrustedForBothServices) {
  for (auto& r : btui_device_db.device) r = tBTUI_DEVICE_RECORD{};
  btui_device_db.device[0].is_default_headset = 1;
  btui_device_db.device[24].is_default_headset = 1;
  btui_device_db.device[3].trusted_mask = 0x4;
  btapp_ag_set_device_default_headset(&btui_device_db.device[3]);
  for (size_t i = 0; i < btui_device_db.device.size(); ++i) {
    EXPECT_EQ(btui_device_db.device[i].is_default_headset, i == 3 ? 1 : 0) << i;
  }
  btapp_ag_set_audio_device_authorized(&btui_device_db.device[3]);
  EXPECT_EQ(btui_device_db.device[3].trusted_mask, 0x64u) << "what it was trusted for stays";
  EXPECT_EQ(btui_device_db.device[3].is_trusted, 1);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"store 3", "store 3", "sec_add 3"}));
  for (auto& r : btui_device_db.device) r = tBTUI_DEVICE_RECORD{};
}

// Two hands-free units: the second application's entry, the second unit on
// the first one's data channel, the router between them and the framework.
const BD_ADDR kPeer2 = {0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C};
void OpenedAs(uint16_t h, const BD_ADDR peer, uint8_t service_id) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(h), 0, static_cast<uint8_t>(h - 1), 0};
  b.insert(b.end(), peer, peer + 6);
  b.push_back(service_id);
  b.push_back(0);
  Deliver(Mail(BTA_AG_OPEN_EVT, b));
}
void ClosedAs(uint16_t h) { Deliver(Mail(BTA_AG_CLOSE_EVT, {static_cast<uint8_t>(h), 0, static_cast<uint8_t>(h - 1), 0})); }
void FromUnitAs(uint16_t h, const std::string& at) {
  std::vector<uint8_t> b = {static_cast<uint8_t>(h), 0, 0xFF, 0, static_cast<uint8_t>(at.size()), 0};
  b.insert(b.end(), at.begin(), at.end());
  Deliver(Mail(BTAPP_AG_TX_DATA_EVT, b));
}
void ConnectReqTo(const BD_ADDR peer, uint16_t ch) {
  auto p = Lsb(peer);
  p.push_back(static_cast<uint8_t>(ch));
  p.push_back(0);
  Ctrl(HVPIF_CONNECT_REQ, p);
}
void FromFramework(const std::string& s) {
  btapp_ag_on_rx_data(7, reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()));
}

class BtappAgDual : public BtappAg {
 protected:
  void SetUp() override {
    BtappAg::SetUp();
    tBTA_AG_HDR hdr{2, 1};
    btui_ag_cback(BTA_AG_REGISTER_EVT, reinterpret_cast<tBTA_AG*>(&hdr));
    ConnectReqTo(kPeer, 30);
    ConnectReqTo(kPeer2, 31);
    OpenedAs(1, kPeer, BTA_AG_HFP_SERVICE_ID);
    Ctrl(HVPIF_DATA_CHAN_IND, {30, 0, 7, 0, 0, 0});
    agfake::reset();
  }
};

TEST_F(BtappAgDual, TheSecondUnitSharesTheChannelAndIsAnnouncedBySignal) {
  FromUnitAs(2, "AT+BRSF=1\r");  // before its open: held like any unit's bytes
  OpenedAs(2, kPeer2, BTA_AG_HFP_SERVICE_ID);
  EXPECT_EQ(agfake::count("connect_rsp"), 0);
  EXPECT_EQ(agfake::count("setup_listener"), 0);
  ASSERT_EQ(agfake::sigs.size(), 1u);
  EXPECT_EQ(agfake::sigs[0].id, DTUN_SIG_AG_DUALHF_NOTIFY_APP);
  EXPECT_EQ(agfake::sigs[0].params, (std::vector<uint8_t>{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C, 1}));
  EXPECT_EQ(btapp_ag_conn_snapshot(1).dhandle, 7u);
  // The router answers what it can itself; the framework never sees it.
  agfake::reset();
  FromUnitAs(2, "AT+BRSF=1\r");
  EXPECT_EQ(agfake::per_handle(2), "\r\n+BRSF: 99\r\n\r\nOK\r\n");
  FromUnitAs(2, "AT+CMER=3,0,0,1\r");
  EXPECT_EQ(agfake::per_handle(2), "\r\n+BRSF: 99\r\n\r\nOK\r\n\r\nOK\r\n");
  ASSERT_EQ(agfake::sigs.size(), 1u) << "the unit's service level is up";
  EXPECT_EQ(agfake::sigs[0].id, DTUN_SIG_AG_DUALHF_SLC_UP);
  EXPECT_EQ(agfake::sigs[0].params, (std::vector<uint8_t>{0x00, 0x1B, 0xDC, 0x0A, 0x0B, 0x0C}));
  FromUnitAs(2, "AT+CMER=3,0,0,1\r");
  EXPECT_EQ(agfake::sigs.size(), 1u) << "once";
  EXPECT_EQ(agfake::sent, "");
  // What it does not know goes on to the framework, also from a packet
  // where the router answers the line before it.
  FromUnitAs(1, "AT+CIND?\r");
  EXPECT_EQ(agfake::sent, "AT+CIND?\r");
  agfake::reset();
  FromUnitAs(1, "AT+CMEE=1\rAT+CIND=?\rAT+CLIP=1\rAT+COPS");
  EXPECT_EQ(agfake::per_handle(1), "\r\nOK\r\n\r\nOK\r\n");
  EXPECT_EQ(agfake::sent, "AT+CIND=?\rAT+COPS");
}

TEST_F(BtappAgDual, FrameworkLinesGoToTheUnitsThatAskedOrToTheCallsUnit) {
  OpenedAs(2, kPeer2, BTA_AG_HFP_SERVICE_ID);
  agfake::reset();
  FromFramework("\r\nRING\r\n");
  EXPECT_EQ(agfake::per_handle(1), "\r\nRING\r\n");
  EXPECT_EQ(agfake::per_handle(2), "\r\nRING\r\n");
  agfake::reset();
  FromFramework("\r\n+CIND: 1,0\r\n");
  EXPECT_EQ(agfake::per_handle(1), "\r\n+CIND: 1,0\r\n") << "no call: the first unit";
  FromUnitAs(2, "ATA\r");
  EXPECT_EQ(agfake::sent, "ATA\r");
  FromFramework("\r\nOK\r\n");
  EXPECT_EQ(agfake::per_handle(2), "\r\nOK\r\n") << "the answer goes to the unit that answered";
  // Audio for the unit the framework names.
  agfake::reset();
  auto a = Lsb(kPeer2);
  a.push_back(31);
  a.push_back(0);
  btapp_ag_on_rx_sco_ctrl(7, HVPIF_CONNECT_REQ, a.data(), static_cast<uint16_t>(a.size()));
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"audio_open 2"}));
  // The first unit leaves: the second keeps the channel, and has it alone.
  agfake::reset();
  ClosedAs(1);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"disconnect_ind 30"}));
  agfake::reset();
  FromFramework("\r\n+VGS: 5\r\n");
  EXPECT_EQ(agfake::per_handle(2), "\r\n+VGS: 5\r\n");
}

TEST_F(BtappAgDual, TheSharedChannelStaysWhileAUnitIsLeftAndRequestsWaitForAFreeEntry) {
  OpenedAs(2, kPeer2, BTA_AG_HFP_SERVICE_ID);
  ConnectReqTo(kPeer, 8);
  ConnectReqTo(kPeer, 9);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"connect_rsp 3 0"})) << "one waits, the next is refused";
  agfake::reset();
  // A framework close names its unit.
  std::vector<uint8_t> d = {0, 0};
  const auto l = Lsb(kPeer2);
  d.insert(d.end(), l.begin(), l.end());
  Ctrl(HVPIF_DISCONNECT_REQ, d);
  EXPECT_EQ(agfake::count("close 2"), 1);
  agfake::reset();
  ClosedAs(2);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"disconnect_rsp 31", "open 2 sec 55 services 96"}))
      << "the first unit keeps the channel; the waiting request takes the free entry";
  agfake::reset();
  ClosedAs(1);
  EXPECT_EQ(agfake::get(), (std::vector<std::string>{"disconnect_ind 30", "disconnect_datapath 7"}))
      << "the waiting request has no data channel yet";
}

}  // namespace
