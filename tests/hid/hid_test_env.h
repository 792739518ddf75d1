// The HID host protocol on the real L2CAP and HCI edge: the test is the HID
// device, sending L2CAP signalling and HIDP messages as ACL bytes and
// reading back what the host sends.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hid/hidh_int.h"
#include "tests/l2cap/l2c_test_env.h"

namespace hidtest {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using l2ctest::kHandle;
using l2ctest::kPeer;

// What the layer told its user, in order; buffers as hex.
inline std::vector<std::string> g_user;
inline void UserCb(uint8_t h, uint8_t ev, uint32_t data, BT_HDR* p) {
  std::string s = Fmt("h%u ev%u d%x", h, ev, data);
  if (p != nullptr) {
    s += " [" + ToHex(bt_hdr_data(p), p->len) + "]";
    GKI_freebuf(p);
  }
  g_user.push_back(s);
}

class HidTest : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    HID_HostInit();
    HID_SetTraceLevel(0);
    g_user.clear();
    ASSERT_EQ(HID_HostSetSecurityLevel("", 0), HID_SUCCESS);
    ASSERT_EQ(HID_HostRegister(UserCb), HID_SUCCESS);
  }
  void TearDown() override {
    HID_HostDeregister();
    L2capTest::TearDown();
  }

  struct AclOut {
    uint16_t cid;
    Bytes payload;
  };
  // Every ACL packet since the last call, the controller taking each at once.
  std::vector<AclOut> Out() {
    std::vector<AclOut> out;
    for (;;) {
      std::vector<hvp::test::Packet> pk = hvp::test::HciSink::Get().Drain();
      int n = 0;
      for (const hvp::test::Packet& p : pk) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
        ++n;
        const uint16_t h = static_cast<uint16_t>((p.bytes[0] | (p.bytes[1] << 8)) & 0x0FFF);
        out.push_back({static_cast<uint16_t>(p.bytes[6] | (p.bytes[7] << 8)), Bytes(p.bytes.begin() + 8, p.bytes.end())});
        const uint8_t nc[] = {1, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), 1, 0};
        l2c_link_process_num_completed_pkts(nc, sizeof nc);
      }
      if (n == 0) break;
    }
    return out;
  }
  // Signalling commands sent (as hex); HIDP messages go to hidp_.
  std::vector<std::string> SigOut() {
    std::vector<std::string> s;
    for (const AclOut& a : Out()) {
      if (a.cid == L2CAP_SIGNALLING_CID) {
        s.push_back(ToHex(a.payload));
      } else {
        hidp_.push_back(Fmt("%04x ", a.cid) + ToHex(a.payload));
      }
    }
    return s;
  }
  // HIDP messages sent since the last call: "CID hex".
  std::vector<std::string> Hidp() {
    SigOut();
    std::vector<std::string> v;
    v.swap(hidp_);
    return v;
  }
  void PeerSig(const std::string& hex) { Rx(L2CAP_SIGNALLING_CID, hex); }

  // The peer asks for a channel on psm; returns the connection response's
  // result (0xFFFF when none came) and our CID through lcid.
  uint16_t PeerConnect(uint16_t psm, uint16_t* lcid, uint8_t id = 0x10) {
    const uint16_t pc = next_peer_cid_++;
    PeerSig(Fmt("02 %02x 04 00 %02x %02x %02x %02x", id, psm & 0xFF, psm >> 8, pc & 0xFF, pc >> 8));
    uint16_t result = 0xFFFF;
    for (const std::string& x : SigOut()) {
      const Bytes b = Hex(x);
      if (b[0] == 0x03 && b.size() >= 12) {
        *lcid = static_cast<uint16_t>(b[4] | (b[5] << 8));
        result = static_cast<uint16_t>(b[8] | (b[9] << 8));
        if (result == 0) sig_after_.clear();
      } else {
        sig_after_.push_back(x);
      }
    }
    return result;
  }
  // The peer's configuration of lcid (MTU option unless 0) and its accept of ours.
  void PeerConfigures(uint16_t lcid, uint16_t mtu = 672) {
    std::string opts;
    if (mtu != 0) opts = Fmt(" 01 02 %02x %02x", mtu & 0xFF, mtu >> 8);
    PeerSig(Fmt("04 20 %02x 00 %02x %02x 00 00", static_cast<unsigned>(4 + Hex(opts).size()), lcid & 0xFF, lcid >> 8) +
            opts);
    SigOut();
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, lcid);
    if (c == nullptr) return;
    PeerSig(Fmt("05 %02x 06 00 %02x %02x 00 00 00 00", c->local_id, lcid & 0xFF, lcid >> 8));
    SigOut();
  }
  // A device added and connected from its side: control then interrupt.
  uint8_t Connected(uint16_t mtu = 672, uint16_t attr = 0) {
    uint8_t h = 0xFF;
    EXPECT_EQ(HID_HostAddDev(kPeer, attr, &h), HID_SUCCESS);
    if (l2cu_find_lcb_by_bd_addr(kPeer) == nullptr) Link();
    EXPECT_EQ(PeerConnect(HID_PSM_CONTROL, &ctrl_), 0);
    PeerConfigures(ctrl_, mtu);
    EXPECT_EQ(PeerConnect(HID_PSM_INTERRUPT, &intr_), 0);
    PeerConfigures(intr_, mtu);
    EXPECT_EQ(hh_cb.devices[h].conn.conn_state, HID_CONN_STATE_CONNECTED);
    Hidp();
    g_user.clear();
    return h;
  }
  // The device's side of an open this host started for handle h: it accepts
  // both channel requests and configures both channels. False when a
  // request was missing.
  bool PeerAcceptsOpen(uint8_t h) {
    const tHID_CONN& c = hh_cb.devices[h].conn;
    for (int ch = 0; ch < 2; ++ch) {
      Bytes req;
      for (const std::string& x : SigOut()) {
        const Bytes b = Hex(x);
        if (b[0] == 0x02 && b.size() >= 8) req = b;
      }
      if (req.empty()) return false;
      const uint16_t lcid = static_cast<uint16_t>(req[6] | (req[7] << 8));
      const uint16_t pcid = static_cast<uint16_t>(0x80 + ch);
      PeerSig(Fmt("03 %02x 08 00 %02x %02x %02x %02x 00 00 00 00", req[1], pcid & 0xFF, pcid >> 8, lcid & 0xFF,
                  lcid >> 8));
      if (ch == 0) ctrl_ = c.ctrl_cid;
    }
    intr_ = c.intr_cid;
    PeerConfigures(ctrl_);
    PeerConfigures(intr_);
    return c.conn_state == HID_CONN_STATE_CONNECTED;
  }
  // The peer answers every disconnection request we sent; returns the
  // channels we asked to close, in order.
  std::vector<uint16_t> PeerAnswersDisconnects() {
    std::vector<uint16_t> v;
    std::vector<std::string> sent;
    sent.swap(sig_after_);
    for (const std::string& x : SigOut()) sent.push_back(x);
    for (const std::string& x : sent) {
      Bytes b = Hex(x);
      if (b.size() < 8 || b[0] != 0x06) continue;
      v.push_back(static_cast<uint16_t>(b[6] | (b[7] << 8)));
      b[0] = 0x07;
      PeerSig(ToHex(b));
    }
    SigOut();
    return v;
  }
  // The peer closes our channel lcid, its own being peer_cid.
  void PeerDisconnects(uint16_t lcid, uint16_t peer_cid) {
    PeerSig(Fmt("06 30 04 00 %02x %02x %02x %02x", lcid & 0xFF, lcid >> 8, peer_cid & 0xFF, peer_cid >> 8));
    SigOut();
  }
  // Runs the protocol task's timer list for n seconds.
  void Seconds(int n) {
    for (int i = 0; i < n; ++i) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks > 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event == BTU_TTYPE_HID_HOST_REPAGE_TO) hidh_proc_repage_timeout(t);
      }
    }
  }

  uint16_t next_peer_cid_ = 0x0070;
  uint16_t ctrl_ = 0, intr_ = 0;
  std::vector<std::string> sig_after_;
  std::vector<std::string> hidp_;
};

}  // namespace hidtest
