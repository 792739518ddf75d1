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

}  // namespace
