// RFCOMM on the real L2CAP and HCI edge: the test plays the peer device with
// L2CAP signalling and RFCOMM frames in ACL data, and reads what the stack
// sends back as the RFCOMM bytes inside the ACL packets. The port layer above
// is the real one; ports are created through its API.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "amp/amp_api.h"
#include "rfcomm/port_api.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfc_int.h"
#include "tests/l2cap/l2c_test_env.h"
#include "tests/support/hci_bytes.h"

namespace rfctest {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using l2ctest::kPeer;

// The frame checking sequence computed bit by bit, apart from the stack's table.
inline uint8_t RefFcs(const Bytes& b, size_t n) {
  uint8_t crc = 0xFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= b[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0xE0) : static_cast<uint8_t>(crc >> 1);
  }
  return static_cast<uint8_t>(0xFF - crc);
}

// A frame as a peer sends it: address (C/R given), control, length, credits,
// information, FCS over address and control (UIH) or over three bytes.
inline Bytes Frame(uint8_t dlci, uint8_t cr, uint8_t ctrl, const Bytes& info = {}, int credits = -1) {
  Bytes f = {static_cast<uint8_t>((dlci << 2) | (cr << 1) | 1), ctrl};
  if (info.size() > 127) {
    f.push_back(static_cast<uint8_t>(info.size() << 1));
    f.push_back(static_cast<uint8_t>(info.size() >> 7));
  } else {
    f.push_back(static_cast<uint8_t>((info.size() << 1) | 1));
  }
  if (credits >= 0) f.push_back(static_cast<uint8_t>(credits));
  hvp::test::Append(f, info);
  f.push_back(RefFcs(f, (ctrl & 0xEF) == 0xEF ? 2 : 3));
  return f;
}

// A control message (type with C/R, length, value).
inline Bytes Mx(uint8_t type, bool command, const Bytes& value) {
  Bytes m = {static_cast<uint8_t>(type | (command ? 2 : 0) | 1)};
  if (value.size() > 127) {
    m.push_back(static_cast<uint8_t>(value.size() << 1));
    m.push_back(static_cast<uint8_t>(value.size() >> 7));
  } else {
    m.push_back(static_cast<uint8_t>((value.size() << 1) | 1));
  }
  m.insert(m.end(), value.begin(), value.end());
  return m;
}

inline std::vector<std::string> g_mgmt;
inline std::vector<std::string> g_events;
inline std::vector<Bytes> g_data;
inline void MgmtCb(uint32_t code, uint16_t h) { g_mgmt.push_back(Fmt("mgmt %u h%u", code, h)); }
inline void EvCb(uint32_t ev, uint16_t h) { g_events.push_back(Fmt("ev %x h%u", ev, h)); }
inline int DataCb(uint16_t, void* p, uint16_t len) {
  g_data.emplace_back(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + len);
  return 0;
}

constexpr uint16_t kLcid = 0x0040;      // our channel
constexpr uint16_t kPeerCid = 0x0041;   // the peer's

class RfcTest : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    p_lcb_ = Link();
    amp_init();
    ASSERT_EQ(RFCOMM_Init(), BT_PSM_RFCOMM);
    rfc_cb.trace_level = 0;
    // L2CAP lets PSM 3 through; each DLC asks again for its channel.
    BTM_SetSecurityLevel(FALSE, "rfc", 60, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0);
    BTM_SetSecurityLevel(TRUE, "rfc", 60, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0);
    g_mgmt.clear();
    g_events.clear();
    g_data.clear();
  }
  void TearDown() override {
    rfc_release_all();
    L2capTest::TearDown();
  }

  // No security needed for the DLCs of server channel scn.
  static void OpenChannelSecurity(uint8_t scn) {
    BTM_SetSecurityLevel(FALSE, "spp", 61, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn);
    BTM_SetSecurityLevel(TRUE, "spp", 61, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, scn);
  }

  // A listening server port on scn.
  uint16_t Server(uint8_t scn, uint16_t mtu = 0) {
    uint16_t h = 0;
    EXPECT_EQ(RFCOMM_CreateConnection(0x1101, scn, TRUE, mtu, BT_BD_ANY, &h, MgmtCb), PORT_SUCCESS);
    PORT_SetEventCallback(h, EvCb);
    PORT_SetEventMask(h, 0x3FFFF);
    return h;
  }

  // The peer opens its L2CAP channel to PSM 3 and both sides configure it
  // (the peer's MTU: peer_mtu; 0 leaves the option out).
  void PeerOpensChannel(uint16_t peer_mtu = 1000) {
    Sig(Fmt("02 01 04 00 03 00 %02x %02x", kPeerCid & 0xFF, kPeerCid >> 8));
    const std::vector<std::string> sig = SigSent();
    ASSERT_GE(sig.size(), 2u);
    EXPECT_EQ(sig[0], "03 01 08 00 40 00 41 00 00 00 00 00");
    EXPECT_NE(sig[1].find("01 02 9b 06"), std::string::npos) << sig[1];  // our MTU 1691
    if (peer_mtu != 0) {
      Sig(Fmt("04 02 08 00 40 00 00 00 01 02 %02x %02x", peer_mtu & 0xFF, peer_mtu >> 8));
    } else {
      Sig("04 02 04 00 40 00 00 00");
    }
    ConfirmOurConfig();
    SigSent();
  }
  // The peer accepts our configuration request.
  void ConfirmOurConfig() {
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, kLcid);
    ASSERT_NE(c, nullptr);
    Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", c->local_id));
  }

  // The peer's frame to our channel.
  void RxFrame(const Bytes& f) { Rx(kLcid, ToHex(f)); }

  // The RFCOMM frames sent on the peer's channel since the last call.
  std::vector<std::string> RfcSent() {
    std::vector<std::string> out;
    for (;;) {
      std::vector<hvp::test::Packet> pk = hvp::test::HciSink::Get().Drain();
      int acl = 0;
      for (const hvp::test::Packet& p : pk) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
        ++acl;
        const uint16_t cid = static_cast<uint16_t>(p.bytes[6] | (p.bytes[7] << 8));
        if (cid == kPeerCid) out.push_back(ToHex(std::span<const uint8_t>(p.bytes).subspan(8)));
      }
      if (acl == 0) break;
      // The controller took them: room for what waits behind.
      const Bytes nc = {0x01, static_cast<uint8_t>(l2ctest::kHandle), 0x00, static_cast<uint8_t>(acl), 0x00};
      l2c_link_process_num_completed_pkts(nc.data(), static_cast<uint16_t>(nc.size()));
    }
    return out;
  }

  // Brings the multiplexer up as responder: channel, SABM/UA on DLCI 0.
  void MuxUpAsResponder() {
    PeerOpensChannel();
    RxFrame(Frame(0, 1, 0x3F));
    ASSERT_EQ(RfcSent(), std::vector<std::string>{"03 73 01 d7"});
    ASSERT_EQ(Mcb()->state, RFC_MX_STATE_CONNECTED);
  }

  // A server port on scn connected by the peer (PN, SABM, MSC both ways).
  uint16_t PeerOpensDlc(uint8_t scn, uint8_t cl = 0xF0, uint8_t k = 3) {
    OpenChannelSecurity(scn);
    const uint16_t h = Server(scn);
    MuxUpAsResponder();
    const uint8_t dlci = static_cast<uint8_t>(scn * 2);
    RxFrame(Frame(0, 1, 0xEF, Mx(0x80, true, {dlci, cl, 0, 0, 0x7F, 0x00, 0, k})));
    EXPECT_EQ(RfcSent().size(), 1u);  // PN response
    RxFrame(Frame(dlci, 1, 0x3F));
    std::vector<std::string> s = RfcSent();
    EXPECT_FALSE(s.empty());
    if (!s.empty()) {
      EXPECT_EQ(s[0], ToHex(Frame(dlci, 1, 0x73)));
    }
    RxFrame(Frame(0, 1, 0xEF, Mx(0xE0, true, {static_cast<uint8_t>((dlci << 2) | 3), 0x8D})));
    RfcSent();
    g_mgmt.clear();
    g_events.clear();
    return h;
  }

  tRFC_MCB* Mcb() {
    for (tRFC_MCB& m : rfc_cb.rfc_mcb)
      if (m.state != RFC_MX_STATE_IDLE) return &m;
    return nullptr;
  }

  // Runs a timer as if it had expired.
  static void Expire(tGKI_TIMER_LIST_ENTRY* p_tle) {
    ASSERT_TRUE(p_tle->in_use);
    btu_stop_timer(p_tle);
    rfcomm_process_timeout(p_tle);
  }
  // Seconds a running timer was started with.
  static int TimerSecs(tGKI_TIMER_LIST_ENTRY& t) { return t.in_use ? static_cast<int>(btu_remaining_time(&t)) : -1; }

  tL2C_LCB* p_lcb_ = nullptr;
};

}  // namespace rfctest
