// The port layer over the real RFCOMM layer, seen as bytes on its L2CAP
// channel: a peer opens a multiplexer and a DLC to a listening server port,
// exchanges MSCs, sends data under credits and closes. The test plays the AMP
// channel manager and the security check (port_fake_amp.h); it writes the
// peer's frames and checks the frames the daemon sends.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/rfcomm/port_fake_amp.h"

namespace portwire {
namespace {

using hvp::test::Bytes;
using hvp::test::ToHex;

// TS 07.10's CRC-8 (reversed 0x07), bit by bit: the check does not reuse the stack's table.
uint8_t Fcs(const uint8_t* p, size_t n) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : static_cast<uint8_t>(crc >> 1);
  }
  return static_cast<uint8_t>(~crc);
}

// The peer is the initiator: its commands carry C/R = 1.
Bytes PeerCmd(uint8_t dlci, uint8_t ctrl) {
  Bytes f = {static_cast<uint8_t>(dlci << 2 | 0x03), ctrl, 0x01};
  f.push_back(Fcs(f.data(), 3));
  return f;
}
Bytes PeerUih(uint8_t dlci, const Bytes& info, int credits = -1) {
  Bytes f = {static_cast<uint8_t>(dlci << 2 | 0x03), static_cast<uint8_t>(credits >= 0 ? 0xFF : 0xEF)};
  if (info.size() > 127) {
    f.push_back(static_cast<uint8_t>(info.size() << 1));
    f.push_back(static_cast<uint8_t>(info.size() >> 7));
  } else {
    f.push_back(static_cast<uint8_t>(info.size() << 1 | 1));
  }
  if (credits >= 0) f.push_back(static_cast<uint8_t>(credits));
  f.insert(f.end(), info.begin(), info.end());
  f.push_back(Fcs(f.data(), 2));
  return f;
}
// A multiplexer message (type byte with C/R and EA) on DLCI 0.
Bytes PeerMx(uint8_t type, const Bytes& value) {
  Bytes info = {type, static_cast<uint8_t>(value.size() << 1 | 1)};
  info.insert(info.end(), value.begin(), value.end());
  return PeerUih(0, info);
}

// A frame the daemon sent, taken apart (responder: commands C/R = 0).
struct Sent {
  uint8_t dlci = 0, cr = 0, ctrl = 0;
  int credits = -1;
  Bytes info;
};
Sent Parse(const Bytes& f) {
  Sent s;
  EXPECT_GE(f.size(), 4u);
  if (f.size() < 4) return s;
  s.dlci = f[0] >> 2;
  s.cr = (f[0] >> 1) & 1;
  s.ctrl = f[1];
  size_t pos = 2;
  size_t len = f[pos] >> 1;
  if (!(f[pos++] & 1)) len |= static_cast<size_t>(f[pos++]) << 7;
  const bool uih = (s.ctrl & 0xEF) == 0xEF;
  if (uih && (s.ctrl & 0x10) && s.dlci != 0) s.credits = f[pos++];
  EXPECT_EQ(f.size(), pos + len + 1) << ToHex(f);
  if (f.size() != pos + len + 1) return s;
  s.info.assign(f.begin() + static_cast<long>(pos), f.begin() + static_cast<long>(pos + len));
  EXPECT_EQ(f.back(), Fcs(f.data(), uih ? 2 : 3)) << ToHex(f);
  return s;
}

class PortWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    btu_cb = tBTU_CB{};
    GKI_init_timer_list(&btu_cb.timer_queue);
    GKI_init_timer_list(&btu_cb.quick_timer_queue);
    std::memset(static_cast<void*>(&rfc_cb), 0, sizeof(rfc_cb));
    g_amp.Reset();
    g_events.clear();
    g_mgmt.clear();
    ASSERT_EQ(RFCOMM_Init(), BT_PSM_RFCOMM);
  }

  void Deliver(const Bytes& frame) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 12;
    p->len = static_cast<uint16_t>(frame.size());
    p->event = 0;
    p->layer_specific = 0;
    std::memcpy(bt_hdr_data(p), frame.data(), frame.size());
    rfc_cb.reg_info.pAMP_DataInd_Cb(kLcid, p);
  }
  std::vector<Sent> Sends() {
    std::vector<Sent> out;
    for (const Bytes& f : g_amp.TakeWritten()) out.push_back(Parse(f));
    return out;
  }

  // The peer's L2CAP channel and multiplexer start, answered by a UA.
  void PeerMultiplexer() {
    rfc_cb.reg_info.pAMP_ConnectInd_Cb(kPeerAddr, kLcid, BT_PSM_RFCOMM, 7);
    tL2CAP_CFG_INFO cfg{};
    cfg.mtu_present = TRUE;
    cfg.mtu = 1691;
    rfc_cb.reg_info.pAMP_ConfigInd_Cb(kLcid, &cfg);
    tL2CAP_CFG_INFO cnf{};
    rfc_cb.reg_info.pAMP_ConfigCfm_Cb(kLcid, &cnf);
    Deliver(PeerCmd(0, 0x3F));
    EXPECT_EQ(ToHex(g_amp.TakeWritten().at(0)), ToHex(Bytes{0x03, 0x73, 0x01, 0xD7}));
  }

  // A server port on channel 2 with every event watched, and the peer's
  // multiplexer up.
  void ServerAndPeerMultiplexer(uint16_t* h) {
    ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 2, TRUE, 0, bd_addr_any, h, MgmtCb), PORT_SUCCESS);
    PORT_SetEventCallback(*h, EvCb);
    PORT_SetEventMask(*h, 0x3FFFF);
    PeerMultiplexer();
  }

  static constexpr uint16_t kLcid = 0x0040;
};

TEST_F(PortWireTest, PeerOpensAServerPortAndDataFlowsUnderCredits) {
  uint16_t h = 0;
  ASSERT_NO_FATAL_FAILURE(ServerAndPeerMultiplexer(&h));

  // PN for DLCI 4 asking for credits (K = 3): accepted with 7 credits back.
  Deliver(PeerMx(0x83, {0x04, 0xF0, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x03}));
  auto s = Sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dlci, 0);
  EXPECT_EQ(ToHex(s[0].info), ToHex(Bytes{0x81, 0x11, 0x04, 0xE0, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x07}));

  // SABM on DLCI 4: security passes, UA, the user hears of the connection.
  Deliver(PeerCmd(4, 0x3F));
  s = Sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dlci, 4);
  EXPECT_EQ(s[0].ctrl, 0x73);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, h}}));

  // The peer's MSC is answered, then ours goes (DTR/DSR, RTS/CTS, DCD); its answer completes the exchange.
  Deliver(PeerMx(0xE3, {0x13, 0x8D}));
  s = Sends();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(ToHex(s[0].info), ToHex(Bytes{0xE1, 0x05, 0x13, 0x8D}));
  EXPECT_EQ(ToHex(s[1].info), ToHex(Bytes{0xE3, 0x05, 0x13, 0x8D}));
  Deliver(PeerMx(0xE1, {0x13, 0x8D}));
  int connected = 0;
  for (const Ev& e : g_events) connected += (e.bits & PORT_EVT_CONNECTED) != 0;
  EXPECT_EQ(connected, 2);

  // Four data frames; once the user has read them the peer gets 6 credits in a credit-only UIH.
  for (uint8_t i = 0; i < 4; i++) Deliver(PeerUih(4, Bytes(100, i)));
  EXPECT_TRUE(Sends().empty());
  uint8_t buf[500];
  uint16_t n = 0;
  ASSERT_EQ(PORT_ReadData(h, buf, sizeof(buf), &n), PORT_SUCCESS);
  EXPECT_EQ(n, 400);
  EXPECT_EQ(buf[399], 3);
  s = Sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dlci, 4);
  EXPECT_EQ(s[0].ctrl, 0xFF);
  EXPECT_EQ(s[0].credits, 6);
  EXPECT_TRUE(s[0].info.empty());

  // The user writes 3500 bytes: three frames of at most the peer's 1000 use the three credits, the rest waits.
  const Bytes data = porttest::Pattern(3500);
  ASSERT_EQ(PORT_WriteData(h, data.data(), 3500, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 3500);
  s = Sends();
  ASSERT_EQ(s.size(), 3u);
  Bytes got;
  for (const Sent& f : s) {
    EXPECT_EQ(f.dlci, 4);
    EXPECT_EQ(f.info.size(), 1000u);
    got.insert(got.end(), f.info.begin(), f.info.end());
  }
  // More credits from the peer release the rest.
  Deliver(PeerUih(4, {}, 5));
  s = Sends();
  ASSERT_EQ(s.size(), 1u);
  got.insert(got.end(), s[0].info.begin(), s[0].info.end());
  EXPECT_TRUE(got == data);

  // A frame above the negotiated 1000 bytes is dropped; the port stays up.
  Deliver(PeerUih(4, Bytes(1001, 9)));
  uint16_t cnt = 7;
  EXPECT_EQ(PORT_GetRxQueueCnt(h, &cnt), PORT_SUCCESS);
  EXPECT_EQ(cnt, 0);

  // The peer closes the DLC: UA, management 19, and the server listens again.
  g_mgmt.clear();
  Deliver(PeerCmd(4, 0x53));
  s = Sends();
  ASSERT_GE(s.size(), 1u);
  EXPECT_EQ(s[0].ctrl, 0x73);
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_CLOSED, h}}));
  EXPECT_EQ(rfc_cb.port[h - 1].state, PORT_STATE_OPENING);
  EXPECT_EQ(rfc_cb.port[h - 1].dlci, 4);
}

TEST_F(PortWireTest, PnForAChannelNobodyServesIsAnsweredWithDm) {
  PeerMultiplexer();
  Deliver(PeerMx(0x83, {0x0A, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x03}));
  const auto s = Sends();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].dlci, 10);
  EXPECT_EQ(s[0].ctrl & 0xEF, 0x0F);  // DM
}

// What a peer asks for is answered, whatever else is open: a peer waiting
// for an answer that never comes waits out its own timer. Servers listen on
// channels 1 (headset) and 2 (hands-free); the hands-free DLC is open.
TEST_F(PortWireTest, EveryPeerRequestIsAnswered) {
  struct Case {
    const char* name;
    Bytes frame;
    uint8_t dlci;      // of the answer
    uint8_t ctrl;      // its control byte, P/F masked off
    uint8_t mx_type;   // for a UIH answer on DLCI 0: the message type byte
    bool hs_removed;   // the headset server is gone, as the gateway does once hands-free opens
  };
  const Case cases[] = {
      {"SABM for server channel 31", PeerCmd(62, 0x3F), 62, 0x0F, 0, false},
      {"SABM for server channel 31, other direction", PeerCmd(63, 0x3F), 63, 0x0F, 0, false},
      {"DISC for server channel 31", PeerCmd(62, 0x53), 62, 0x0F, 0, false},
      {"SABM for DLCI 1", PeerCmd(1, 0x3F), 1, 0x0F, 0, false},
      {"PN for the headset channel", PeerMx(0x83, {0x02, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x03}), 0, 0xEF, 0x81, false},
      {"SABM for the headset channel", PeerCmd(2, 0x3F), 2, 0x63, 0, false},
      {"PN for the removed headset channel", PeerMx(0x83, {0x02, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x03}), 2, 0x0F,
       0, true},
      {"SABM for the removed headset channel", PeerCmd(2, 0x3F), 2, 0x0F, 0, true},
      // Above the largest size the multiplexer carries: answered with the size taken.
      {"PN asking for 65535 bytes", PeerMx(0x83, {0x02, 0xF0, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x03}), 0, 0xEF, 0x81,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    uint16_t hs = 0, hf = 0;
    ASSERT_EQ(RFCOMM_CreateConnection(0x1108, 1, TRUE, 0, bd_addr_any, &hs, MgmtCb), PORT_SUCCESS);
    ASSERT_EQ(RFCOMM_CreateConnection(0x111F, 2, TRUE, 0, bd_addr_any, &hf, MgmtCb), PORT_SUCCESS);
    PeerMultiplexer();
    Deliver(PeerMx(0x83, {0x04, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x03}));
    Deliver(PeerCmd(4, 0x3F));
    Deliver(PeerMx(0xE3, {0x13, 0x8D}));
    Deliver(PeerMx(0xE1, {0x13, 0x8D}));
    ASSERT_EQ(rfc_cb.port[hf - 1].state, PORT_STATE_OPENED);
    if (c.hs_removed) {
      ASSERT_EQ(RFCOMM_RemoveServer(hs), PORT_SUCCESS);
    }
    Sends();
    Deliver(c.frame);
    const auto s = Sends();
    EXPECT_EQ(s.size(), 1u) << "no answer";
    if (s.size() != 1) continue;
    EXPECT_EQ(s[0].dlci, c.dlci);
    EXPECT_EQ(s[0].ctrl & 0xEF, c.ctrl);
    if (c.mx_type != 0) {
      ASSERT_FALSE(s[0].info.empty());
      EXPECT_EQ(s[0].info[0], c.mx_type);
    }
    if (c.mx_type == 0x81) {
      // The smaller of the size asked for and the 1685 a server port takes.
      const int asked = c.frame.at(9) | (c.frame.at(10) << 8);
      ASSERT_EQ(s[0].info.size(), 10u);
      EXPECT_EQ(s[0].info[6] | (s[0].info[7] << 8), std::min(asked, 1685));
    }
    rfc_release_all();
  }
}

// A frame of a peer that answered our multiplexer (the responder): its
// commands and UIH frames carry C/R = 0, its responses C/R = 1.
Bytes RspFrame(uint8_t dlci, uint8_t ctrl, bool response) {
  Bytes f = {static_cast<uint8_t>(dlci << 2 | (response ? 0x03 : 0x01)), ctrl, 0x01};
  f.push_back(Fcs(f.data(), 3));
  return f;
}
Bytes RspMx(uint8_t type, const Bytes& value) {
  Bytes f = {0x01, 0xEF, static_cast<uint8_t>((value.size() + 2) << 1 | 1), type,
             static_cast<uint8_t>(value.size() << 1 | 1)};
  f.insert(f.end(), value.begin(), value.end());
  f.push_back(Fcs(f.data(), 2));
  return f;
}

// The same when the daemon opened the multiplexer: the gateway connected
// out to the peer's hands-free channel 3, and the peer (a unit with a
// headset side as well) then asks for the gateway's headset channel 1 on
// that multiplexer, with the direction bit of the initiator's servers.
TEST_F(PortWireTest, EveryRequestOfTheAnsweringPeerIsAnswered) {
  struct Case {
    const char* name;
    Bytes frame;
    uint8_t dlci;     // of the answer
    uint8_t ctrl;     // its control byte, P/F masked off
    uint8_t mx_type;  // for a UIH answer on DLCI 0: the message type byte
  };
  const Case cases[] = {
      {"PN for the headset channel", RspMx(0x83, {0x03, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x03}), 0, 0xEF, 0x81},
      {"SABM for the headset channel", RspFrame(3, 0x3F, false), 3, 0x63, 0},
      {"PN for a channel nobody serves", RspMx(0x83, {0x0B, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x03}), 11, 0x0F, 0},
      {"SABM for server channel 31", RspFrame(63, 0x3F, false), 63, 0x0F, 0},
  };
  constexpr uint16_t kOwnLcid = 0x0041;  // what the fake channel layer gives our connect
  auto deliver = [](const Bytes& frame) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    p->offset = 12;
    p->len = static_cast<uint16_t>(frame.size());
    p->event = 0;
    p->layer_specific = 0;
    std::memcpy(bt_hdr_data(p), frame.data(), frame.size());
    rfc_cb.reg_info.pAMP_DataInd_Cb(kOwnLcid, p);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    uint16_t hs = 0, hf = 0;
    ASSERT_EQ(RFCOMM_CreateConnection(0x1112, 1, TRUE, 0, bd_addr_any, &hs, MgmtCb), PORT_SUCCESS);
    ASSERT_EQ(RFCOMM_CreateConnection(0x111F, 3, FALSE, 0, kPeerAddr, &hf, MgmtCb), PORT_SUCCESS);
    rfc_cb.reg_info.pAMP_ConnectCfm_Cb(kOwnLcid, 0);
    tL2CAP_CFG_INFO cfg{};
    cfg.mtu_present = TRUE;
    cfg.mtu = 1691;
    rfc_cb.reg_info.pAMP_ConfigInd_Cb(kOwnLcid, &cfg);
    tL2CAP_CFG_INFO cnf{};
    rfc_cb.reg_info.pAMP_ConfigCfm_Cb(kOwnLcid, &cnf);
    auto s = Sends();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].ctrl & 0xEF, 0x2F);  // our SABM for the multiplexer
    deliver(RspFrame(0, 0x73, true));
    s = Sends();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].info.size(), 10u);  // our PN for DLCI 6
    ASSERT_EQ(s[0].info[2], 6);
    deliver(RspMx(0x81, {0x06, 0xE0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x07}));
    s = Sends();
    ASSERT_EQ(s.size(), 1u);
    ASSERT_EQ(s[0].dlci, 6);
    ASSERT_EQ(s[0].ctrl & 0xEF, 0x2F);
    deliver(RspFrame(6, 0x73, true));
    deliver(RspMx(0xE3, {0x1B, 0x8D}));
    deliver(RspMx(0xE1, {0x1B, 0x8D}));
    ASSERT_EQ(rfc_cb.port[hf - 1].state, PORT_STATE_OPENED);
    Sends();
    deliver(c.frame);
    s = Sends();
    EXPECT_EQ(s.size(), 1u) << "no answer";
    if (s.size() != 1) continue;
    EXPECT_EQ(s[0].dlci, c.dlci);
    EXPECT_EQ(s[0].ctrl & 0xEF, c.ctrl);
    if (c.mx_type != 0) {
      ASSERT_GE(s[0].info.size(), 3u);
      EXPECT_EQ(s[0].info[0], c.mx_type);
      EXPECT_EQ(s[0].info[2] & 0x3F, 3) << "the PN answer names the DLCI asked for";
    }
    rfc_release_all();
  }
}

// What a user that holds its receive flow off reads when it is told.
Bytes g_read;
void ReadingEvCb(uint32_t ev, uint16_t h) {
  g_events.push_back({ev, h});
  if (!(ev & PORT_EVT_RX_DATA)) return;
  uint8_t buf[1000];
  uint16_t n = 0;
  while (PORT_ReadData(h, buf, sizeof buf, &n) == PORT_SUCCESS && n != 0) g_read.insert(g_read.end(), buf, buf + n);
}

// A peer writes, closes the DLC and at once its multiplexer (or drops the
// channel under it) while the user holds its receive flow off (a socket
// whose framework has not taken the connection yet): the user is offered
// the bytes before the port ends, instead of the port's queue going with it.
TEST_F(PortWireTest, APeersLastBytesAreOfferedBeforeItsMultiplexerEnds) {
  struct Case {
    const char* name;
    bool channel_drops;  // the L2CAP channel goes instead of a DISC on DLCI 0
  };
  for (const Case& c : {Case{"DISC of the multiplexer", false}, Case{"the channel under it drops", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    g_read.clear();
    uint16_t h = 0;
    ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 2, TRUE, 0, bd_addr_any, &h, MgmtCb), PORT_SUCCESS);
    PORT_SetEventCallback(h, ReadingEvCb);
    PORT_SetEventMask(h, PORT_EVT_RX_DATA);
    PeerMultiplexer();
    Deliver(PeerMx(0x83, {0x04, 0xF0, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x03}));
    Deliver(PeerCmd(4, 0x3F));
    Deliver(PeerMx(0xE3, {0x13, 0x8D}));
    Deliver(PeerMx(0xE1, {0x13, 0x8D}));
    ASSERT_EQ(PORT_FlowControl(h, FALSE), PORT_SUCCESS);
    Deliver(PeerUih(4, Bytes(100, 7)));
    Deliver(PeerUih(4, Bytes(50, 8)));
    EXPECT_TRUE(g_read.empty()) << "told while its flow is held off";
    g_mgmt.clear();
    Deliver(PeerCmd(4, 0x53));
    if (c.channel_drops) {
      rfc_cb.reg_info.pAMP_DisconnectInd_Cb(kLcid, FALSE);
    } else {
      Deliver(PeerCmd(0, 0x53));
    }
    EXPECT_EQ(g_mgmt.size(), 1u) << "the port ends with its multiplexer";
    Bytes want(100, 7);
    want.insert(want.end(), 50, 8);
    EXPECT_EQ(ToHex(g_read), ToHex(want));
    rfc_release_all();
  }
}

// A user that writes and closes at once: what waits for credits still goes
// out, then the DISC; a peer that never gives credits holds the DISC back
// only for the drain bound.
class PortCloseDrainTest : public PortWireTest {
 protected:
  // A server port open on DLCI 4 with the peer's 3 credits, MSCs done.
  uint16_t OpenWithThreeCredits() {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(0x1101, 2, TRUE, 0, bd_addr_any, &h, MgmtCb), PORT_SUCCESS);
    PORT_SetEventCallback(h, EvCb);
    PORT_SetEventMask(h, 0x3FFFF);
    PeerMultiplexer();
    Deliver(PeerMx(0x83, {0x04, 0xF0, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x03}));
    Deliver(PeerCmd(4, 0x3F));
    Deliver(PeerMx(0xE3, {0x13, 0x8D}));
    Deliver(PeerMx(0xE1, {0x13, 0x8D}));
    Sends();
    return h;
  }
  static bool IsDisc(const Sent& f) { return f.dlci == 4 && f.ctrl == 0x53; }
};

TEST_F(PortCloseDrainTest, QueuedDataGoesBeforeTheDisc) {
  struct Case {
    const char* name;
    bool peer_gives_credits;
    size_t bytes_after_close;  // what the peer still gets after the close
  };
  const Case cases[] = {
      {"credits come: the rest, then the DISC", true, 500},
      {"no credits: the DISC at the bound, the rest dropped", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const uint16_t h = OpenWithThreeCredits();
    const Bytes data = porttest::Pattern(3500);
    uint16_t n = 0;
    ASSERT_EQ(PORT_WriteData(h, data.data(), 3500, &n), PORT_SUCCESS);
    Bytes got;
    for (const Sent& f : Sends()) got.insert(got.end(), f.info.begin(), f.info.end());
    ASSERT_EQ(got.size(), 3000u);

    ASSERT_EQ(RFCOMM_RemoveConnection(h), PORT_SUCCESS);
    auto s = Sends();
    EXPECT_TRUE(s.empty()) << "the DISC went with 500 bytes still queued";
    if (c.peer_gives_credits) {
      Deliver(PeerUih(4, {}, 5));
    } else {
      ASSERT_TRUE(rfc_cb.port[h - 1].rfc.tle.in_use);
      EXPECT_GT(btu_remaining_time(&rfc_cb.port[h - 1].rfc.tle), 5u);
      btu_stop_timer(&rfc_cb.port[h - 1].rfc.tle);
      rfcomm_process_timeout(&rfc_cb.port[h - 1].rfc.tle);
    }
    s = Sends();
    ASSERT_FALSE(s.empty());
    EXPECT_TRUE(IsDisc(s.back())) << "no DISC after the queue";
    size_t after = 0;
    for (size_t i = 0; i + 1 < s.size(); ++i) {
      EXPECT_EQ(s[i].dlci, 4);
      got.insert(got.end(), s[i].info.begin(), s[i].info.end());
      after += s[i].info.size();
    }
    EXPECT_EQ(after, c.bytes_after_close);
    if (c.peer_gives_credits) {
      EXPECT_TRUE(got == data);
    }
    // The peer's UA ends the port.
    g_mgmt.clear();
    Deliver(Bytes{0x11, 0x73, 0x01, Fcs(Bytes{0x11, 0x73, 0x01}.data(), 3)});
    EXPECT_FALSE(rfc_cb.port[h - 1].in_use && rfc_cb.port[h - 1].state == PORT_STATE_CLOSING);
    rfc_release_all();
  }
}

// The peer closes one DLC while its data still waits for the user: that
// data stays readable, only that port ends once it is read (or at the
// bound), and the multiplexer's other port carries on.
TEST_F(PortWireTest, PeerCloseWithUnreadDataEndsOnlyThatPort) {
  struct Case {
    const char* name;
    bool user_reads;
  };
  for (const Case& c : {Case{"the user reads, then the port ends", true}, Case{"never read: the bound", false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    uint16_t h4 = 0, h6 = 0;
    ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 2, TRUE, 0, bd_addr_any, &h4, MgmtCb), PORT_SUCCESS);
    ASSERT_EQ(RFCOMM_CreateConnection(0x1101, 3, TRUE, 0, bd_addr_any, &h6, MgmtCb), PORT_SUCCESS);
    PeerMultiplexer();
    for (uint8_t dlci : {4, 6}) {
      Deliver(PeerMx(0x83, {dlci, 0xF0, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x03}));
      Deliver(PeerCmd(dlci, 0x3F));
      Deliver(PeerMx(0xE3, {static_cast<uint8_t>(dlci << 2 | 3), 0x8D}));
    }
    Sends();
    Deliver(PeerUih(4, Bytes(100, 7)));
    g_mgmt.clear();
    Deliver(PeerCmd(4, 0x53));  // DISC
    auto s = Sends();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].ctrl, 0x73);  // UA
    tGKI_TIMER_LIST_ENTRY* t = &rfc_cb.port[h4 - 1].rfc.tle;
    ASSERT_TRUE(t->in_use);
    btu_stop_timer(t);
    rfcomm_process_timeout(t);
    EXPECT_TRUE(g_mgmt.empty()) << "a port ended while its data was unread";
    uint8_t buf[200];
    uint16_t n = 0;
    if (c.user_reads) {
      ASSERT_EQ(PORT_ReadData(h4, buf, sizeof(buf), &n), PORT_SUCCESS);
      EXPECT_EQ(n, 100);
      ASSERT_TRUE(t->in_use);
      btu_stop_timer(t);
      rfcomm_process_timeout(t);
    } else {
      for (int i = 0; i < 100 && t->in_use; ++i) {
        btu_stop_timer(t);
        rfcomm_process_timeout(t);
      }
      EXPECT_FALSE(t->in_use) << "no bound";
    }
    EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_CLOSED, h4}}));
    // The other port still carries data.
    ASSERT_EQ(PORT_WriteData(h6, buf, 50, &n), PORT_SUCCESS);
    s = Sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].dlci, 6);
    EXPECT_EQ(s[0].info.size(), 50u);
    rfc_release_all();
  }
}


// A client that closes its port and at once connects to the same channel of
// the same peer again (an OBEX client after a session ends) gets a new port:
// it waits for the peer's UA to the old DLC's DISC, then opens the DLCI on
// the multiplexer that is still up. Until then the DLCI is not reused.
TEST_F(PortWireTest, AClientReconnectingWhileItsOldPortClosesIsConnected) {
  struct Case {
    const char* name;
    bool ua;  // the peer answers the DISC; else the multiplexer's channel drops
  };
  for (const Case& c : {Case{"the peer's UA ends the old DLC", true}, Case{"the channel drops first", false}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    constexpr uint16_t kOwnLcid = 0x0041;  // what the fake channel layer gives our connect
    auto deliver = [](const Bytes& frame) {
      auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
      p->offset = 12;
      p->len = static_cast<uint16_t>(frame.size());
      p->event = 0;
      p->layer_specific = 0;
      std::memcpy(bt_hdr_data(p), frame.data(), frame.size());
      rfc_cb.reg_info.pAMP_DataInd_Cb(kOwnLcid, p);
    };
    // The channel and the multiplexer: our SABM, the peer's UA.
    const auto open_mux = [&] {
      rfc_cb.reg_info.pAMP_ConnectCfm_Cb(kOwnLcid, 0);
      tL2CAP_CFG_INFO cfg{};
      cfg.mtu_present = TRUE;
      cfg.mtu = 1691;
      rfc_cb.reg_info.pAMP_ConfigInd_Cb(kOwnLcid, &cfg);
      tL2CAP_CFG_INFO cnf{};
      rfc_cb.reg_info.pAMP_ConfigCfm_Cb(kOwnLcid, &cnf);
      auto s = Sends();
      ASSERT_EQ(s.size(), 1u);
      ASSERT_EQ(s[0].ctrl & 0xEF, 0x2F);
      deliver(RspFrame(0, 0x73, true));
    };
    // Our PN for DLCI 4 and SABM, answered; the user hears of the connection.
    const auto open_dlc = [&](uint16_t h) {
      auto s = Sends();
      ASSERT_EQ(s.size(), 1u);
      ASSERT_EQ(s[0].info.size(), 10u) << "no PN: dlci " << int(s[0].dlci) << " ctrl " << int(s[0].ctrl);
      ASSERT_EQ(s[0].info[2], 4);
      deliver(RspMx(0x81, {0x04, 0xE0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x07}));
      s = Sends();
      ASSERT_EQ(s.size(), 1u);
      ASSERT_EQ(s[0].dlci, 4);
      ASSERT_EQ(s[0].ctrl & 0xEF, 0x2F) << "no SABM";
      g_mgmt.clear();
      deliver(RspFrame(4, 0x73, true));
      EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, h}}));
      Sends();
    };
    uint16_t h = 0;
    ASSERT_EQ(RFCOMM_CreateConnection(0x1105, 2, FALSE, 0, kPeerAddr, &h, MgmtCb), PORT_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(open_mux());
    ASSERT_NO_FATAL_FAILURE(open_dlc(h));

    ASSERT_EQ(RFCOMM_RemoveConnection(h), PORT_SUCCESS);
    auto s = Sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].ctrl & 0xEF, 0x43) << "no DISC of the DLC";
    uint16_t h2 = 0;
    ASSERT_EQ(RFCOMM_CreateConnection(0x1105, 2, FALSE, 0, kPeerAddr, &h2, MgmtCb), PORT_SUCCESS);
    EXPECT_NE(h2, 0);
    EXPECT_TRUE(Sends().empty()) << "DLCI 4 reused before its DISC was answered";
    uint16_t h3 = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(0x1105, 2, FALSE, 0, kPeerAddr, &h3, MgmtCb), PORT_RES_IN_USE)
        << "a third client for the channel";
    // The waiting client is no server: the peer's PN for the other direction of the channel finds nobody.
    deliver(RspMx(0x83, {0x05, 0xF0, 0x00, 0x00, 0x7F, 0x00, 0x00, 0x03}));
    s = Sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].dlci, 5);
    EXPECT_EQ(s[0].ctrl & 0xEF, 0x0F) << "no DM";
    EXPECT_EQ(rfc_cb.port[h2 - 1].rfc.p_mcb, nullptr);
    if (c.ua) {
      deliver(RspFrame(4, 0x73, true));
      ASSERT_NO_FATAL_FAILURE(open_dlc(h2));
    } else {
      g_amp.calls.clear();
      rfc_cb.reg_info.pAMP_DisconnectInd_Cb(kOwnLcid, FALSE);
      EXPECT_EQ(g_amp.calls, (std::vector<std::string>{"ConnectReq"})) << "no new multiplexer";
      ASSERT_NO_FATAL_FAILURE(open_mux());
      ASSERT_NO_FATAL_FAILURE(open_dlc(h2));
    }
    const tRFC_MCB* mcb = rfc_find_lcid_mcb(kOwnLcid);
    ASSERT_NE(mcb, nullptr);
    EXPECT_EQ(mcb->state, RFC_MX_STATE_CONNECTED);
    EXPECT_EQ(mcb->port_inx[4], h2);
    rfc_release_all();
  }
}


// A server port whose user takes no connection now answers the peer's SABM
// with DM and stays listening, told nothing, also when the setting was made
// while a connection was open; once cleared, the next SABM is connected.
TEST_F(PortWireTest, ARefusingServerAnswersDmAndListensOn) {
  uint16_t h = 0;
  ASSERT_NO_FATAL_FAILURE(ServerAndPeerMultiplexer(&h));
  const auto sabm = [&](uint8_t want_ctrl) {
    g_mgmt.clear();
    Deliver(PeerCmd(4, 0x3F));
    const auto s = Sends();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].dlci, 4);
    EXPECT_EQ(s[0].ctrl, want_ctrl);
  };
  ASSERT_NO_FATAL_FAILURE(sabm(0x73));
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, h}}));
  ASSERT_EQ(PORT_RefuseConnections(h, TRUE), PORT_SUCCESS);
  // The peer ends the open one: the port listens, refusing.
  Deliver(PeerCmd(4, 0x53));
  Sends();
  ASSERT_EQ(rfc_cb.port[h - 1].state, PORT_STATE_OPENING);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("refused " + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(sabm(0x1F));
    EXPECT_TRUE(g_mgmt.empty()) << "a refused connection is told";
    EXPECT_EQ(rfc_cb.port[h - 1].state, PORT_STATE_OPENING);
  }
  ASSERT_EQ(PORT_RefuseConnections(h, FALSE), PORT_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(sabm(0x73));
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, h}}));
}


// The peer closes a DLC whose bytes its server's user has not read yet, and
// at once opens the channel again: the old connection ends first, its bytes
// offered to the user with its close, and the new one starts on an empty
// port, so that no byte of one is taken for the other's.
TEST_F(PortWireTest, AReconnectWhileTheLastBytesWaitEndsTheOldConnectionFirst) {
  uint16_t h = 0;
  ASSERT_NO_FATAL_FAILURE(ServerAndPeerMultiplexer(&h));
  Deliver(PeerCmd(4, 0x3F));
  Sends();
  ASSERT_EQ(g_mgmt, (std::vector<Ev>{{PORT_SUCCESS, h}}));
  Deliver(PeerUih(4, Bytes(40, 0xA1)));
  Deliver(PeerCmd(4, 0x53));  // DISC: its bytes stay readable for a while
  Sends();
  ASSERT_EQ(rfc_cb.port[h - 1].rx.queue.count, 1u);
  g_mgmt.clear();
  g_events.clear();
  Deliver(PeerCmd(4, 0x3F));
  const auto s = Sends();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().dlci, 4);
  EXPECT_EQ(s.back().ctrl, 0x73) << "the new connection is answered";
  EXPECT_EQ(g_mgmt, (std::vector<Ev>{{PORT_MGMT_CLOSED, h}, {PORT_SUCCESS, h}})) << "the old one ends first";
  bool offered = false;
  for (const Ev& e : g_events) offered = offered || (e.bits & PORT_EVT_RX_DATA) != 0;
  EXPECT_TRUE(offered) << "its bytes are offered with its close";
  EXPECT_EQ(rfc_cb.port[h - 1].rx.queue.count, 0u) << "the new connection starts empty";
  Deliver(PeerUih(4, Bytes(7, 0xB2)));
  uint8_t buf[64];
  uint16_t n = 0;
  ASSERT_EQ(PORT_ReadData(h, buf, sizeof buf, &n), PORT_SUCCESS);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(buf[0], 0xB2);
}

}  // namespace
}  // namespace portwire
