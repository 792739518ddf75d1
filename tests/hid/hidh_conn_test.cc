// The HID host protocol against a scripted HID device over L2CAP bytes:
// connection states both ways, configuration, HIDP messages received and
// sent (with fragmentation), re-paging, and a hostile device.
#include "tests/hid/hid_test_env.h"

namespace hidtest {
namespace {

using Strs = std::vector<std::string>;

// The device connects: each step and the state it leaves the connection in.
TEST_F(HidTest, IncomingConnectionWalksTheStateTable) {
  uint8_t h = 0xFF;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  Link();
  const tHID_CONN& c = hh_cb.devices[h].conn;
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_UNUSED);
  ASSERT_EQ(PeerConnect(HID_PSM_CONTROL, &ctrl_), 0);
  // The security check passed at once: waiting for the interrupt channel.
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONNECTING_INTR);
  EXPECT_EQ(c.ctrl_cid, ctrl_);
  PeerConfigures(ctrl_);
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONNECTING_INTR);
  EXPECT_EQ(c.conn_flags & 0x06, 0x06);
  EXPECT_TRUE(g_user.empty());
  ASSERT_EQ(PeerConnect(HID_PSM_INTERRUPT, &intr_), 0);
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONFIG);
  PeerConfigures(intr_);
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONNECTED);
  EXPECT_EQ(hh_cb.devices[h].state, HID_DEV_CONNECTED);
  EXPECT_EQ(g_user, (Strs{"h0 ev0 d0"}));
  // The peer closes both: the close reports the stored reason (0).
  g_user.clear();
  PeerDisconnects(intr_, 0x71);
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_DISCONNECTING);
  EXPECT_TRUE(g_user.empty());
  PeerDisconnects(ctrl_, 0x70);
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_UNUSED);
  EXPECT_EQ(hh_cb.devices[h].state, HID_DEV_NO_CONN);
  EXPECT_EQ(g_user, (Strs{"h0 ev1 d0"}));
}

// Channel requests that are refused, and with which L2CAP result.
TEST_F(HidTest, RequestsOutOfPlaceAreRefused) {
  Link();
  uint16_t lcid = 0;
  // Not in the table: security block on either PSM.
  EXPECT_EQ(PeerConnect(HID_PSM_CONTROL, &lcid), L2CAP_CONN_SECURITY_BLOCK);
  EXPECT_EQ(PeerConnect(HID_PSM_INTERRUPT, &lcid), L2CAP_CONN_SECURITY_BLOCK);
  uint8_t h = 0;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  // Interrupt before control: no resources.
  EXPECT_EQ(PeerConnect(HID_PSM_INTERRUPT, &lcid), L2CAP_CONN_NO_RESOURCES);
  ASSERT_EQ(PeerConnect(HID_PSM_CONTROL, &ctrl_), 0);
  // A second control channel while one exists: no resources.
  EXPECT_EQ(PeerConnect(HID_PSM_CONTROL, &lcid), L2CAP_CONN_NO_RESOURCES);
  EXPECT_EQ(hh_cb.devices[h].conn.ctrl_cid, ctrl_);
}

// The peer's MTU and the largest message this host then sends.
TEST_F(HidTest, RemoteMtuIsTheLesserOf640AndThePeersAtLeast48) {
  const struct {
    uint16_t peer;
    uint16_t want;
  } rows[] = {{1000, 640}, {0, 640}, {640, 640}, {48, 48}, {100, 100}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.peer);
    const uint8_t h = Connected(r.peer);
    EXPECT_EQ(hh_cb.devices[h].conn.rem_mtu_size, r.want);
    HID_HostRemoveDev(h);
    EXPECT_EQ(PeerAnswersDisconnects(), (std::vector<uint16_t>{intr_, ctrl_}));
  }
}

// A peer MTU below 48: L2CAP answers the configuration as unacceptable, so
// the channel never opens; were one to reach this layer it is taken as 48.
TEST_F(HidTest, PeerMtuBelow48NeverBecomesTheRemoteMtu) {
  uint8_t h = 0;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  Link();
  ASSERT_EQ(PeerConnect(HID_PSM_CONTROL, &ctrl_), 0);
  PeerSig(Fmt("04 20 08 00 %02x %02x 00 00 01 02 01 00", ctrl_ & 0xFF, ctrl_ >> 8));
  bool refused = false;
  for (const std::string& x : SigOut()) {
    const Bytes b = Hex(x);
    if (b[0] == 0x05 && b.size() >= 10) refused = (b[8] | (b[9] << 8)) == L2CAP_CFG_UNACCEPTABLE_PARAMS;
  }
  EXPECT_TRUE(refused);
  EXPECT_NE(hh_cb.devices[h].conn.rem_mtu_size, 1);
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = 1;
  hst_reg_info.pL2CA_ConfigInd_Cb(ctrl_, &cfg);
  EXPECT_EQ(hh_cb.devices[h].conn.rem_mtu_size, HID_HOST_MIN_MTU);
  Out();
}

// HIDP messages from the device: what the user is told, per channel.
TEST_F(HidTest, ReceivedMessagesBecomeEventsByType) {
  const struct {
    const char* what;
    bool on_ctrl;
    const char* msg;
    Strs user;
  } rows[] = {
      {"handshake", true, "03", {"h0 ev7 d3"}},
      {"control nop", true, "10", {}},
      {"input report", false, "a1 01 00 04 00 00 00 00 00", {"h0 ev3 d1 [01 00 04 00 00 00 00 00]"}},
      {"feature on control", true, "a3 05 06", {"h0 ev5 d3 [05 06]"}},
      {"continuation on interrupt", false, "b1 07", {"h0 ev4 d1 [07]"}},
      {"continuation on control", true, "b2", {"h0 ev6 d2 []"}},
      {"a request only a device answers", true, "41", {}},
      {"reserved type", false, "c0 01", {}},
      {"reserved type f", true, "ff", {}},
      {"empty frame", false, "", {}},
      {"empty frame on control", true, "", {}},
  };
  const uint8_t h = Connected();
  for (const auto& r : rows) {
    g_user.clear();
    Rx(r.on_ctrl ? ctrl_ : intr_, r.msg);
    EXPECT_EQ(g_user, r.user) << r.what;
    EXPECT_EQ(hh_cb.devices[h].conn.conn_state, HID_CONN_STATE_CONNECTED) << r.what;
  }
}

// Virtual cable unplug from the device: interrupt closed first, then
// control, and the unplug reported before the close.
TEST_F(HidTest, VirtualCableUnplugClosesInterruptFirst) {
  Connected();
  Rx(ctrl_, "15");
  EXPECT_EQ(g_user, (Strs{"h0 ev8 d0"}));
  EXPECT_EQ(PeerAnswersDisconnects(), (std::vector<uint16_t>{intr_, ctrl_}));
  EXPECT_EQ(g_user, (Strs{"h0 ev8 d0", "h0 ev1 d0"}));
}

// What a transaction looks like on the wire, fragmentation included.
TEST_F(HidTest, TransactionsAreFramedAndFragmented) {
  const uint8_t h = Connected(640);
  auto sdu = [](uint16_t n) {
    BT_HDR* p = l2ctest::Sdu(n, 0x5A);
    return p;
  };
  // Messages go to the device's CIDs of the two channels.
  const std::string c = Fmt("%04x ", next_peer_cid_ - 2), i = Fmt("%04x ", next_peer_cid_ - 1);
  const std::string z639 = ToHex(Bytes(639, 0x5A)), z361 = ToHex(Bytes(361, 0x5A));
  const struct {
    const char* what;
    uint8_t type, param;
    uint16_t data;
    uint8_t rpt_id;
    int len;  // -1 no buffer
    Strs wire;
  } rows[] = {
      {"SET_REPORT of 1000 bytes", HID_TRANS_SET_REPORT, 2, 0, 0, 1000, {c + "52 " + z639, c + "b2 " + z361}},
      {"DATA of MTU - 1 bytes ends with an empty DATC", HID_TRANS_DATA, 2, 0, 0, 639, {i + "a2 " + z639, i + "b2"}},
      {"DATA of 3 bytes", HID_TRANS_DATA, 2, 0, 0, 3, {i + "a2 5a 5a 5a"}},
      {"GET_REPORT with id and size", HID_TRANS_GET_REPORT, 1 | 8, 64, 7, -1, {c + "49 07 40 00"}},
      {"GET_REPORT without id", HID_TRANS_GET_REPORT, 1, 0, 0, -1, {c + "41"}},
      {"SET_IDLE carries the rate", HID_TRANS_SET_IDLE, 0, 0x1234, 0, -1, {c + "90 34"}},
      {"SET_PROTOCOL", HID_TRANS_SET_PROTOCOL, 0, 0, 0, -1, {c + "70"}},
      {"virtual cable unplug", HID_TRANS_CONTROL, 5, 0, 0, -1, {c + "15"}},
  };
  for (const auto& r : rows) {
    Hidp();
    EXPECT_EQ(HID_HostWriteDev(h, r.type, r.param, r.data, r.rpt_id, r.len < 0 ? nullptr : sdu(r.len)), HID_SUCCESS)
        << r.what;
    EXPECT_EQ(Hidp(), r.wire) << r.what;
  }
  // A type no channel carries.
  EXPECT_EQ(HID_HostWriteDev(h, HID_TRANS_HANDSHAKE, 0, 0, 0, sdu(3)), HID_ERR_INVALID_PARAM);
  EXPECT_EQ(HID_HostWriteDev(h, HID_TRANS_DATAC, 0, 0, 0, nullptr), HID_ERR_INVALID_PARAM);
  EXPECT_TRUE(Hidp().empty());
}

// The smallest MTU a peer gets is 48: a transfer at it still ends.
TEST_F(HidTest, SmallestMtuStillMovesPayload) {
  const uint8_t h = Connected(48);
  EXPECT_EQ(HID_HostWriteDev(h, HID_TRANS_DATA, 2, 0, 0, l2ctest::Sdu(100)), HID_SUCCESS);
  const Strs w = Hidp();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(Hex(w[0].substr(5)).size(), 48u);
  EXPECT_EQ(Hex(w[1].substr(5)).size(), 48u);
  EXPECT_EQ(Hex(w[2].substr(5)).size(), 100u - 47 - 47 + 1);
}

// Writes that cannot go: not registered, bad handle, not connected, congested.
TEST_F(HidTest, WritesThatCannotGoReleaseTheirBuffer) {
  uint8_t h = 0;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  EXPECT_EQ(HID_HostWriteDev(h, HID_TRANS_DATA, 2, 0, 0, l2ctest::Sdu(3)), HID_ERR_NO_CONNECTION);
  EXPECT_EQ(HID_HostWriteDev(9, HID_TRANS_DATA, 2, 0, 0, l2ctest::Sdu(3)), HID_ERR_INVALID_PARAM);
  EXPECT_EQ(HID_HostWriteDev(3, HID_TRANS_DATA, 2, 0, 0, l2ctest::Sdu(3)), HID_ERR_INVALID_PARAM);
  HID_HostRemoveDev(h);
  const uint8_t c = Connected();
  hh_cb.devices[c].conn.conn_flags |= HID_CONN_FLAGS_CONGESTED;
  EXPECT_EQ(HID_HostWriteDev(c, HID_TRANS_DATA, 2, 0, 0, l2ctest::Sdu(3)), HID_ERR_CONGESTED);
  EXPECT_TRUE(Hidp().empty());
}

// The table's operations and their results.
TEST_F(HidTest, DeviceTableOperations) {
  uint8_t h = 0xFF;
  ASSERT_EQ(HID_HostAddDev(kPeer, 1, &h), HID_SUCCESS);
  uint8_t again = 0xFF;
  ASSERT_EQ(HID_HostAddDev(kPeer, 2, &again), HID_SUCCESS);
  EXPECT_EQ(again, h);
  EXPECT_EQ(hh_cb.devices[h].attr_mask, 2);
  for (uint8_t i = 1; i < HID_HOST_MAX_DEVICES; ++i) {
    BD_ADDR a = {1, 2, 3, 4, 5, i};
    uint8_t x = 0;
    EXPECT_EQ(HID_HostAddDev(a, 0, &x), HID_SUCCESS);
  }
  BD_ADDR full = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(HID_HostAddDev(full, 0, &again), HID_ERR_NO_RESOURCES);
  EXPECT_EQ(HID_HostRemoveDev(7), HID_ERR_INVALID_PARAM);
  EXPECT_EQ(HID_HostCloseDev(h), HID_ERR_NO_CONNECTION);
  EXPECT_EQ(HID_HostRegister(UserCb), HID_ERR_ALREADY_REGISTERED);
  ASSERT_EQ(HID_HostDeregister(), HID_SUCCESS);
  EXPECT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_ERR_NOT_REGISTERED);
  EXPECT_EQ(HID_HostDeregister(), HID_ERR_NOT_REGISTERED);
  EXPECT_EQ(HID_HostRegister(nullptr), HID_ERR_INVALID_PARAM);
  ASSERT_EQ(HID_HostRegister(UserCb), HID_SUCCESS);
  for (const tHID_HOST_DEV_CTB& d : hh_cb.devices) EXPECT_FALSE(d.in_use);
}

}  // namespace
}  // namespace hidtest

namespace hidtest {
namespace {

using Strs = std::vector<std::string>;

// This host opens: control request, the device accepts, then the interrupt
// request, both configured, open reported.
TEST_F(HidTest, OutgoingOpenRequestsControlThenInterrupt) {
  uint8_t h = 0;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  Link();
  ASSERT_EQ(HID_HostOpenDev(h), HID_SUCCESS);
  EXPECT_EQ(HID_HostOpenDev(h), HID_ERR_CONN_IN_PROCESS);
  const tHID_CONN& c = hh_cb.devices[h].conn;
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONNECTING_CTRL);
  Strs s = SigOut();
  ASSERT_EQ(s.size(), 1u);
  Bytes req = Hex(s[0]);
  ASSERT_EQ(req[0], 0x02);
  EXPECT_EQ(req[4] | (req[5] << 8), HID_PSM_CONTROL);
  // The device accepts: our configuration and the interrupt request follow.
  PeerSig(Fmt("03 %02x 08 00 80 00 %02x %02x 00 00 00 00", req[1], c.ctrl_cid & 0xFF, c.ctrl_cid >> 8));
  s = SigOut();
  ASSERT_EQ(s.size(), 2u) << ::testing::PrintToString(s);
  EXPECT_EQ(s[0].substr(0, 2), "02");  // interrupt request, after security passed
  EXPECT_EQ(s[1].substr(0, 2), "04");  // configuration of the control channel
  req = Hex(s[0]);
  EXPECT_EQ(req[4] | (req[5] << 8), HID_PSM_INTERRUPT);
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONNECTING_INTR);
  PeerSig(Fmt("03 %02x 08 00 81 00 %02x %02x 00 00 00 00", req[1], c.intr_cid & 0xFF, c.intr_cid >> 8));
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONFIG);
  PeerConfigures(c.ctrl_cid);
  PeerConfigures(c.intr_cid);
  EXPECT_EQ(c.conn_state, HID_CONN_STATE_CONNECTED);
  EXPECT_EQ(g_user, (Strs{"h0 ev0 d0"}));
  EXPECT_EQ(HID_HostOpenDev(h), HID_ERR_ALREADY_CONN);
}

// A device that does not answer pages: retrying with counts 2, 3 and 4 at
// 2-second intervals, then close with 0x104.
TEST_F(HidTest, AbsentDeviceIsPagedFourTimesThenClosed) {
  uint8_t h = 0;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  ASSERT_EQ(HID_HostOpenDev(h), HID_SUCCESS);
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_EQ(hh_cb.devices[h].conn.conn_state, HID_CONN_STATE_CONNECTING_CTRL);
    l2c_link_hci_conn_comp_evt(0x04, 0, kPeer);  // page timeout
    if (attempt < 4) {
      EXPECT_TRUE(g_user.empty()) << ::testing::PrintToString(g_user);
      Seconds(1);
      EXPECT_TRUE(g_user.empty());
      Seconds(1);
      EXPECT_EQ(g_user, (Strs{Fmt("h0 ev2 d%x", attempt + 1)}));
      g_user.clear();
    }
  }
  EXPECT_EQ(g_user, (Strs{"h0 ev1 d104"}));
  Seconds(5);
  EXPECT_EQ(g_user.size(), 1u);
}

// Closing during the re-page wait stops the timer: no retry follows.
TEST_F(HidTest, CloseDuringRepageWaitStopsTheCycle) {
  uint8_t h = 0;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  ASSERT_EQ(HID_HostOpenDev(h), HID_SUCCESS);
  l2c_link_hci_conn_comp_evt(0x04, 0, kPeer);
  EXPECT_EQ(HID_HostCloseDev(h), HID_ERR_NO_CONNECTION);
  Seconds(5);
  EXPECT_TRUE(g_user.empty()) << ::testing::PrintToString(g_user);
}

// A lost link: a normally connectable device without reconnect-initiate is
// paged again with no close; one that reconnects by itself is closed.
TEST_F(HidTest, LostLinkRepagesOnlyDevicesThatWaitForUs) {
  const struct {
    uint16_t attr;
    Strs user;
  } rows[] = {
      {HID_NORMALLY_CONNECTABLE | HID_RECONN_INIT, {"h0 ev1 d0"}},
      {HID_NORMALLY_CONNECTABLE, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.attr);
    const uint8_t h = Connected(672, r.attr);
    btm_cb.acl_disc_reason = 0x08;
    l2c_link_hci_disc_comp(kHandle, 0x08);
    EXPECT_EQ(g_user, r.user);
    EXPECT_EQ(hh_cb.devices[h].state, HID_DEV_NO_CONN);
    g_user.clear();
    Seconds(2);
    if (r.user.empty()) {
      EXPECT_EQ(g_user, (Strs{"h0 ev2 d1"}));
    } else {
      EXPECT_TRUE(g_user.empty());
    }
    HID_HostRemoveDev(h);
    g_user.clear();
    Out();
  }
}

// The secured control channel's level only grows: opening a device that
// asks for none does not weaken the record another device relies on.
TEST_F(HidTest, SecuredControlRecordNeverWeakens) {
  ASSERT_EQ(HID_HostSetSecurityLevel("", 0x37), HID_SUCCESS);
  ASSERT_EQ(HID_HostSetSecurityLevel("", 0), HID_SUCCESS);
  uint16_t in_flags = 0;
  for (const tBTM_SEC_SERV_REC& s : btm_cb.sec_serv_rec) {
    if ((s.security_flags & BTM_SEC_IN_USE) && s.service_id == BTM_SEC_SERVICE_HID_SEC_CTRL) in_flags = s.security_flags;
  }
  EXPECT_EQ(in_flags & (BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT),
            BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT);
}

// A device that needs security gets its interrupt channel only over a link
// that has what the control channel demanded.
TEST_F(HidTest, InterruptChannelOfASecuredDeviceNeedsASecuredLink) {
  uint8_t h = 0;
  ASSERT_EQ(HID_HostAddDev(kPeer, 0, &h), HID_SUCCESS);
  Link();
  ASSERT_EQ(PeerConnect(HID_PSM_CONTROL, &ctrl_), 0);
  PeerConfigures(ctrl_);
  // From here the device counts as one that needs security, and the link
  // has none of it.
  hh_cb.devices[h].attr_mask |= HID_SEC_REQUIRED;
  hh_cb.ctrl_sec_level = 0x36;
  EXPECT_EQ(PeerConnect(HID_PSM_INTERRUPT, &intr_), L2CAP_CONN_SECURITY_BLOCK);
  EXPECT_EQ(PeerAnswersDisconnects(), (std::vector<uint16_t>{ctrl_}));
  EXPECT_EQ(g_user, (Strs{"h0 ev1 df"}));
}

// A hostile device: floods of reports, frames of every length, the same
// unplug twice; the layer stays consistent and keeps no buffer.
TEST_F(HidTest, HostileDeviceLeavesTheLayerServing) {
  const uint8_t h = Connected();
  for (int i = 0; i < 2000; ++i) Rx(intr_, "a1 01 02 03");
  EXPECT_EQ(g_user.size(), 2000u);
  g_user.clear();
  for (int n = 0; n < 700; n += 7) Rx(n % 2 ? ctrl_ : intr_, ToHex(Bytes(n, static_cast<uint8_t>(0x80 | n))));
  // Unknown CIDs are dropped.
  Rx(0x0055, "a1 01");
  g_user.clear();
  EXPECT_EQ(hh_cb.devices[h].conn.conn_state, HID_CONN_STATE_CONNECTED);
  // A second unplug while the channels close finds nothing to act on.
  Rx(ctrl_, "15");
  Rx(ctrl_, "15");
  EXPECT_EQ(g_user, (Strs{"h0 ev8 d0"}));
  PeerAnswersDisconnects();
  EXPECT_EQ(hh_cb.devices[h].state, HID_DEV_NO_CONN);
  EXPECT_EQ(g_user, (Strs{"h0 ev8 d0", "h0 ev1 d0"}));
}

}  // namespace
}  // namespace hidtest
