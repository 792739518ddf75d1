// A server with several sessions on one RFCOMM channel, on the real port
// layer, RFCOMM, L2CAP and HCI edge: peers on their own links open the
// channel and CONNECT one after another while the others stay connected.
// Each CONNECT leaves one port listening for the next peer, until every
// session is taken.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "amp/amp_api.h"
#include "obex/obx_api.h"
#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "rfcomm/rfc_int.h"
#include "tests/l2cap/l2c_test_env.h"
#include "tests/rfcomm/rfc_test_env.h"

namespace {

using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using rfctest::Frame;
using rfctest::Mx;

constexpr uint8_t kScn = 5;
constexpr uint8_t kDlci = kScn * 2;
constexpr uint16_t kPeerCid = 0x0041;
constexpr uint16_t kFence = 0x7F01;

// Stands in for the protocol task's mailbox: what OBEX posts there is held
// until the test thread hands it back to OBEX, so every layer runs in the
// test thread.
class BtuMailbox {
 public:
  static BtuMailbox& Get() {
    static BtuMailbox m;
    return m;
  }
  void Start() {
    std::lock_guard<std::mutex> l(mu_);
    q_.clear();
    fences_ = 0;
    ASSERT_EQ(GKI_create_task(&BtuMailbox::Body, BTU_TASK, "BTU", nullptr, 0), 0);
  }
  // Hands every posted OBEX message back until none is left.
  void Pump() {
    for (int round = 0; round < 50; ++round) {
      std::vector<BT_HDR*> got = Fence();
      if (got.empty()) return;
      for (BT_HDR* p : got) {
        if (p->event == BTU_EVT_OBX_SR) obx_sr_proc_evt(bt_hdr_data(p));
        if (p->event == BTU_EVT_OBX_CL) obx_cl_proc_evt(bt_hdr_data(p));
        GKI_freebuf(p);
      }
    }
    ADD_FAILURE() << "OBEX kept posting";
  }
  void Drop() {
    std::lock_guard<std::mutex> l(mu_);
    for (BT_HDR* p : q_) GKI_freebuf(p);
    q_.clear();
  }

 private:
  // Everything posted before now.
  std::vector<BT_HDR*> Fence() {
    auto* f = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    f->event = kFence;
    f->len = 0;
    f->offset = 0;
    unsigned want;
    {
      std::lock_guard<std::mutex> l(mu_);
      want = ++sent_;
    }
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, f);
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return fences_ >= want; }));
    std::vector<BT_HDR*> out;
    while (!q_.empty()) {
      BT_HDR* p = q_.front();
      q_.pop_front();
      if (p->event == kFence) {
        GKI_freebuf(p);
        break;
      }
      out.push_back(p);
    }
    return out;
  }
  static void Body(void*) {
    BtuMailbox& m = Get();
    for (;;) {
      const uint16_t ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
      if (ev & GKI_SHUTDOWN_EVT) return;
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
        std::lock_guard<std::mutex> l(m.mu_);
        m.q_.push_back(p);
        if (p->event == kFence) ++m.fences_;
        m.cv_.notify_all();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<BT_HDR*> q_;
  unsigned fences_ = 0;
  unsigned sent_ = 0;
};

struct SrEv {
  tOBX_HANDLE handle;
  tOBX_EVT event;
};
std::vector<SrEv> g_sr;
void SrCback(tOBX_HANDLE h, tOBX_EVT e, tOBX_EVT_PARAM, BT_HDR* p_pkt) {
  g_sr.push_back({h, e});
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// One peer device on its own link.
struct Peer {
  uint16_t handle;
  BD_ADDR addr;
  uint16_t lcid = 0;  // our channel on its link
};

class ObxRfcSessions : public l2ctest::L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    BtuMailbox::Get().Start();
    amp_init();
    ASSERT_EQ(RFCOMM_Init(), BT_PSM_RFCOMM);
    rfc_cb.trace_level = 0;
    OBX_Init();
    for (bool orig : {false, true}) {
      BTM_SetSecurityLevel(orig, "rfc", 60, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_L2CAP, 0);
      BTM_SetSecurityLevel(orig, "obx", 61, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, kScn);
    }
    g_sr.clear();
  }
  void TearDown() override {
    for (tOBX_SR_SESS_CB& scb : obx_cb.sr_sess) btu_stop_timer(&scb.ll_cb.tle);
    rfc_release_all();
    BtuMailbox::Get().Drop();
    L2capTest::TearDown();
    BtuMailbox::Get().Drop();
  }

  struct Out {
    uint16_t handle;
    uint16_t cid;
    Bytes bytes;  // behind the L2CAP header
  };
  // What went to every link since the last call; the controller takes it all.
  std::vector<Out> Sent() {
    std::vector<Out> out;
    for (;;) {
      std::vector<hvp::test::Packet> pk = hvp::test::HciSink::Get().Drain();
      std::vector<int> per(8, 0);
      int acl = 0;
      for (const hvp::test::Packet& p : pk) {
        if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
        const uint16_t h = static_cast<uint16_t>((p.bytes[0] | (p.bytes[1] << 8)) & 0x0FFF);
        if (h < per.size()) per[h]++;
        ++acl;
        const uint16_t cid = static_cast<uint16_t>(p.bytes[6] | (p.bytes[7] << 8));
        out.push_back({h, cid, Bytes(p.bytes.begin() + 8, p.bytes.end())});
      }
      if (acl == 0) break;
      for (uint16_t h = 0; h < per.size(); ++h) {
        if (per[h] == 0) continue;
        const Bytes nc = {0x01, static_cast<uint8_t>(h), 0x00, static_cast<uint8_t>(per[h]), 0x00};
        l2c_link_process_num_completed_pkts(nc.data(), static_cast<uint16_t>(nc.size()));
      }
    }
    return out;
  }
  // What went to peer p (RFCOMM frames), pumping OBEX first.
  std::vector<std::string> SentTo(const Peer& p) {
    BtuMailbox::Get().Pump();
    std::vector<std::string> v;
    for (const Out& o : Sent()) {
      if (o.handle == p.handle && o.cid == kPeerCid) v.push_back(ToHex(o.bytes));
    }
    return v;
  }
  void RxFrame(const Peer& p, const Bytes& f) {
    Rx(p.lcid, ToHex(f), p.handle);
    BtuMailbox::Get().Pump();
  }

  // The peer's link, its L2CAP channel to RFCOMM and the multiplexer on it.
  void PeerUp(Peer& p) {
    Link(p.handle, p.addr);
    Rx(L2CAP_SIGNALLING_CID, Fmt("02 01 04 00 03 00 %02x %02x", kPeerCid & 0xFF, kPeerCid >> 8), p.handle);
    std::vector<Bytes> sig;
    for (const Out& o : Sent()) {
      if (o.handle == p.handle && o.cid == L2CAP_SIGNALLING_CID && o.bytes.size() >= 6) sig.push_back(o.bytes);
    }
    ASSERT_EQ(sig.size(), 2u) << (sig.empty() ? std::string() : ToHex(sig[0]));
    ASSERT_EQ(sig[0][0], 0x03);  // connect response: our cid
    p.lcid = static_cast<uint16_t>(sig[0][4] | (sig[0][5] << 8));
    const uint8_t cfg_id = sig[1][1];
    Rx(L2CAP_SIGNALLING_CID, Fmt("04 02 08 00 %02x %02x 00 00 01 02 e8 03", p.lcid & 0xFF, p.lcid >> 8), p.handle);
    Rx(L2CAP_SIGNALLING_CID, Fmt("05 %02x 06 00 %02x %02x 00 00 00 00", cfg_id, p.lcid & 0xFF, p.lcid >> 8),
       p.handle);
    Sent();
    RxFrame(p, Frame(0, 1, 0x3F));
    ASSERT_EQ(SentTo(p), std::vector<std::string>{"03 73 01 d7"});
  }
  // The peer opens the server's channel: true when the DLC came up (UA), false on DM.
  bool PeerOpensDlc(const Peer& p) {
    RxFrame(p, Frame(0, 1, 0xEF, Mx(0x80, true, {kDlci, 0xF0, 0, 0, 0x7F, 0x00, 0, 7})));
    SentTo(p);
    RxFrame(p, Frame(kDlci, 1, 0x3F));
    const std::vector<std::string> s = SentTo(p);
    if (s.empty() || s[0] != ToHex(Frame(kDlci, 1, 0x73))) return false;
    RxFrame(p, Frame(0, 1, 0xEF, Mx(0xE0, true, {static_cast<uint8_t>((kDlci << 2) | 3), 0x8D})));
    SentTo(p);
    return true;
  }
  // The peer's OBEX CONNECT; the profile's answer; the response on the peer's DLC.
  std::string PeerConnects(const Peer& p) {
    const size_t before = g_sr.size();
    RxFrame(p, Frame(kDlci, 1, 0xEF, Hex("80 00 07 10 00 04 00")));
    SentTo(p);
    if (g_sr.size() != before + 1 || g_sr.back().event != OBX_CONNECT_REQ_EVT) return "no CONNECT event";
    EXPECT_EQ(OBX_ConnectRsp(g_sr.back().handle, OBX_RSP_OK, nullptr), OBX_SUCCESS);
    std::string all;
    for (const std::string& s : SentTo(p)) all += s + " | ";
    return all;
  }
  // Sessions whose port listens.
  static int Listening(tOBX_HANDLE server) {
    int n = 0;
    const tOBX_SR_CB* p_cb = obx_sr_get_cb(server);
    for (uint8_t k = 0; k < p_cb->num_sess; ++k) {
      const tOBX_SR_SESS_CB& s = obx_cb.sr_sess[p_cb->sess[k] - 1];
      if (s.ll_cb.id != 0 && s.state == OBX_SS_NOT_CONNECTED && s.ll_cb.tx_mtu == 0) ++n;
    }
    return n;
  }
};

TEST_F(ObxRfcSessions, EachConnectOpensTheNextListeningPortUntilAllSessionsAreTaken) {
  tOBX_START_PARAMS sp = {};
  sp.p_cback = SrCback;
  sp.mtu = 0x0400;
  sp.scn = kScn;
  sp.max_sessions = 3;
  tOBX_HANDLE server = 0;
  ASSERT_EQ(OBX_StartServer(&sp, &server), OBX_SUCCESS);
  EXPECT_EQ(Listening(server), 1);

  // RFCOMM multiplexes two devices: two peers on RFCOMM.
  Peer peers[2] = {{1, {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x01}}, {2, {0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x02}}};
  std::vector<tOBX_HANDLE> handles;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(PeerUp(peers[i]));
    ASSERT_TRUE(PeerOpensDlc(peers[i])) << "the channel is refused to peer " << i;
    const std::string rsp = PeerConnects(peers[i]);
    // Response OK, version, flags, the server's MTU 1024.
    EXPECT_NE(rsp.find("a0 00 07 10 00 04 00"), std::string::npos) << rsp;
    handles.push_back(g_sr.back().handle);
    // The third session listens for the next client.
    EXPECT_EQ(Listening(server), 1);
  }
  EXPECT_NE(handles[0], handles[1]);
  for (tOBX_HANDLE h : handles) EXPECT_EQ(obx_sr_get_scb(h)->state, OBX_SS_CONNECTED);
  EXPECT_EQ(OBX_StopServer(server), OBX_SUCCESS);
  BtuMailbox::Get().Pump();
}

}  // namespace
