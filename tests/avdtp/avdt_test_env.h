// AVDTP on the real L2CAP and HCI edge: the test plays the peer with L2CAP
// signalling and AVDTP packets in ACL data, and reads what AVDTP sends back
// as the bytes inside the ACL packets.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "avdtp/avdt_api.h"
#include "avdtp/avdt_int.h"
#include "tests/l2cap/l2c_test_env.h"

namespace avdttest {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using l2ctest::kPeer;

inline std::vector<std::string> g_cb;  // control callback events, as text
inline tAVDT_CTRL g_last{};             // data of the last event
inline uint8_t g_last_evt = 0xFF;
inline std::vector<std::string> g_reports;

inline void CtrlCb(uint8_t handle, const uint8_t*, uint8_t event, tAVDT_CTRL* p) {
  g_last_evt = event;
  if (p != nullptr) g_last = *p;
  uint8_t err = p != nullptr ? p->hdr.err_code : 0;
  if (event == AVDT_START_IND_EVT || event == AVDT_SUSPEND_IND_EVT) err = 0;
  g_cb.push_back(Fmt("h%u ev%u err%02x", handle, event, err));
}
inline void ReportCb(uint8_t handle, uint8_t type, tAVDT_REPORT_DATA* p) {
  if (type == AVDT_RTCP_PT_RR) {
    g_reports.push_back(Fmt("h%u rr lost=%u seq=%u", handle, p->rr.packet_lost, p->rr.seq_num_rcvd));
  } else if (type == AVDT_RTCP_PT_SR) {
    g_reports.push_back(Fmt("h%u sr pkts=%u", handle, p->sr.pkt_count));
  } else {
    g_reports.push_back(Fmt("h%u sdes %s", handle, reinterpret_cast<const char*>(p->cname)));
  }
}

// The SBC capabilities of a local end point: every mode, bitpool 2..53.
inline tAVDT_SEP_CONFIG SbcCaps() {
  tAVDT_SEP_CONFIG c{};
  const uint8_t sbc[] = {6, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x35};
  std::memcpy(c.codec_info, sbc, sizeof(sbc));
  c.num_codec = 1;
  c.psc_mask = AVDT_PSC_TRANS;
  return c;
}

constexpr uint16_t kSigLcid = 0x0040;   // our signalling channel (peer opened first)
constexpr uint16_t kSigPeer = 0x0041;
constexpr uint16_t kMediaPeer = 0x0042;

class AvdtTest : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    p_lcb_ = Link();
    tAVDT_REG reg{};
    reg.ctrl_mtu = 672;
    reg.ret_tout = 4;
    reg.sig_tout = 4;
    reg.idle_tout = 10;
    reg.sec_mask = BTM_SEC_NONE;
    AVDT_Register(&reg, CtrlCb);
    avdt_trace_level = 0;
    g_cb.clear();
    g_reports.clear();
    g_last_evt = 0xFF;
  }
  void TearDown() override {
    avdt_scb_init();
    avdt_ccb_init();
    L2capTest::TearDown();
  }

  // A local stream: an SBC sink (default) or source.
  uint8_t Stream(uint8_t tsep = AVDT_TSEP_SNK, uint16_t psc = AVDT_PSC_TRANS, uint16_t nsc = 0) {
    tAVDT_CS cs{};
    cs.cfg = SbcCaps();
    cs.cfg.psc_mask = psc;
    cs.p_ctrl_cback = CtrlCb;
    cs.p_report_cback = ReportCb;
    cs.mtu = 672;
    cs.flush_to = 0xFFFF;
    cs.tsep = tsep;
    cs.media_type = 0;
    cs.nsc_mask = nsc;
    uint8_t h = 0;
    EXPECT_EQ(AVDT_CreateStream(&h, &cs), AVDT_SUCCESS);
    return h;
  }

  // Identifier of the last signalling command L2CAP sent with this code.
  static uint8_t IdOf(const std::vector<std::string>& sig, const std::string& code) {
    for (auto it = sig.rbegin(); it != sig.rend(); ++it) {
      if (it->rfind(code, 0) == 0) return Hex(*it)[1];
    }
    ADD_FAILURE() << "no L2CAP command " << code;
    return 0;
  }

  // The peer opens a channel to PSM 0x19 from its cid; both configure
  // (the peer's MTU: peer_mtu). Returns what L2CAP answered.
  std::vector<std::string> PeerOpens(uint16_t peer_cid, uint16_t our_cid, uint16_t peer_mtu = 672) {
    Sig(Fmt("02 07 04 00 19 00 %02x %02x", peer_cid & 0xFF, peer_cid >> 8));
    std::vector<std::string> sig = SigSent();
    Sig(Fmt("04 08 08 00 %02x %02x 00 00 01 02 %02x %02x", our_cid & 0xFF, our_cid >> 8, peer_mtu & 0xFF, peer_mtu >> 8));
    std::vector<std::string> more = SigSent();
    sig.insert(sig.end(), more.begin(), more.end());
    tL2C_CCB* c = l2cu_find_ccb_by_cid(nullptr, our_cid);
    if (c != nullptr) Sig(Fmt("05 %02x 06 00 %02x %02x 00 00 00 00", c->local_id, our_cid & 0xFF, our_cid >> 8));
    more = SigSent();
    sig.insert(sig.end(), more.begin(), more.end());
    return sig;
  }
  void OpenSig(uint16_t peer_mtu = 672) {
    PeerOpens(kSigPeer, kSigLcid, peer_mtu);
    ASSERT_NE(avdt_ccb_by_bd(kPeer), nullptr);
    ASSERT_EQ(avdt_ccb_by_bd(kPeer)->state, AVDT_CCB_OPEN_ST);
    g_cb.clear();
  }

  // The peer's AVDTP signalling packet.
  void Cmd(const std::string& hex) { Rx(kSigLcid, hex); }

  // Takes everything sent so far off the edge, giving the controller's
  // buffers back, so that what waited behind goes out too.
  void Pull() {
    for (;;) {
      std::vector<hvp::test::Packet> pk = hvp::test::HciSink::Get().Drain();
      std::map<uint16_t, int> acl;  // packets per link handle
      for (hvp::test::Packet& p : pk) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
        ++acl[static_cast<uint16_t>((p.bytes[0] | (p.bytes[1] << 8)) & 0x0FFF)];
        pending_.push_back(std::move(p.bytes));
      }
      if (acl.empty()) break;
      for (const auto& [handle, n] : acl) {
        const Bytes nc = {0x01, static_cast<uint8_t>(handle), static_cast<uint8_t>(handle >> 8), static_cast<uint8_t>(n), 0x00};
        l2c_link_process_num_completed_pkts(nc.data(), static_cast<uint16_t>(nc.size()));
      }
    }
  }
  // The payloads sent on the peer's channel dst since they were last taken.
  std::vector<std::string> Take(uint16_t dst) {
    Pull();
    std::vector<std::string> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
      const uint16_t cid = static_cast<uint16_t>((*it)[6] | ((*it)[7] << 8));
      if (cid == dst) {
        out.push_back(ToHex(std::span<const uint8_t>(*it).subspan(8)));
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // L2CAP signalling commands sent.
  std::vector<std::string> SigSent() { return Take(L2CAP_SIGNALLING_CID); }
  // AVDTP bytes sent on the peer's channel dst.
  std::vector<std::string> Out(uint16_t dst = kSigPeer) { return Take(dst); }

  // Runs a timer as if it had expired.
  static void Expire(tGKI_TIMER_LIST_ENTRY* p_tle, uint16_t type) {
    ASSERT_TRUE(p_tle->in_use);
    ASSERT_EQ(p_tle->event, type);
    btu_stop_timer(p_tle);
    avdt_process_timeout(p_tle);
  }

  tL2C_LCB* p_lcb_ = nullptr;
  std::vector<Bytes> pending_;
};

}  // namespace avdttest
