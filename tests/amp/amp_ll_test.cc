// Channels on the AMP controller, on the wire: the peer's L2CAP signalling
// and data come in as BR/EDR ACL bytes, the AMP controller's commands and
// data go out through the AMP transport's seam and its events come back
// through the protocol task's dispatch. A physical link in operation is set
// up by hand (its state machine is not this test's subject).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

#include "amp/amp_int.h"
#include "l2cap/l2c_fcr.h"
#include "tests/l2cap/l2c_test_env.h"
#include "tests/support/fcs16.h"
#include "tests/support/tshark_check.h"

namespace l2ctest {
namespace {

using Strs = std::vector<std::string>;
using hvp::test::Crc16;
using hvp::test::DeliverEvent;

// Signalling commands without their length and options: code, identifier,
// then the first six bytes (CID, flags, result of a Configure Response).
Strs Heads(const Strs& sig) {
  Strs out;
  for (const std::string& s : sig) out.push_back(s.substr(0, 6) + s.substr(12, 17));
  return out;
}

constexpr uint16_t kPsm = 0x1001;
constexpr uint8_t kPlHandle = 0x05;
constexpr uint8_t kPeerCtrl = 0x11;  // the peer's AMP controller id
constexpr uint16_t kBlockLen = 100;
constexpr uint16_t kTotalBlocks = 4;

std::vector<std::string> g_ev;
std::vector<Bytes> g_rx;  // SDUs the profile received, in order
tL2CAP_ERTM_INFO g_ertm = {L2CAP_FCR_ERTM_MODE, L2CAP_FCR_CHAN_OPT_ERTM, 3, 3, 3, 3};
bool g_auto_cfg_rsp = true;

void PConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t psm, uint8_t id) {
  g_ev.push_back(Fmt("conn_ind %04x %04x", lcid, psm));
  AMP_ConnectRsp(bda, id, lcid, 0, 0, &g_ertm, nullptr);
}
void PConnCfm(uint16_t lcid, uint16_t r) { g_ev.push_back(Fmt("conn_cfm %04x %d", lcid, r)); }
void PCfgInd(uint16_t lcid, tL2CAP_CFG_INFO* c) {
  g_ev.push_back(Fmt("cfg_ind %04x", lcid));
  if (!g_auto_cfg_rsp) return;
  tL2CAP_CFG_INFO r{};
  r.result = 0;
  AMP_ConfigRsp(lcid, &r);
  (void)c;
}
// A profile that starts sending from its configuration confirm (as most do).
uint16_t g_send_on_cfm_cid = 0;
BT_HDR* Payload(const Bytes& b);
Bytes Pat(int i, size_t n);
// The flow the profile was last told of in a configuration confirm.
tL2CAP_EXT_FLOW_SPEC g_cfm_flow{};
void PCfgCfm(uint16_t lcid, tL2CAP_CFG_INFO* c) {
  g_ev.push_back(Fmt("cfg_cfm %04x %d", lcid, c->result));
  g_cfm_flow = c->ext_flow_spec_present ? c->ext_flow_spec : tL2CAP_EXT_FLOW_SPEC{};
  if (c->result == 0 && lcid == g_send_on_cfm_cid) AMP_DataWrite(lcid, Payload(Pat(7, 12)));
}
void PDiscInd(uint16_t lcid, BOOLEAN ack) {
  g_ev.push_back(Fmt("disc_ind %04x %d", lcid, ack));
  if (ack) AMP_DisconnectRsp(lcid);
}
void PDiscCfm(uint16_t lcid, uint16_t r) { g_ev.push_back(Fmt("disc_cfm %04x %d", lcid, r)); }
void PData(uint16_t lcid, BT_HDR* p) {
  g_ev.push_back(Fmt("data %04x %d", lcid, p->len));
  g_rx.emplace_back(bt_hdr_data(p), bt_hdr_data(p) + p->len);
  GKI_freebuf(p);
}

tAMP_APPL_INFO Profile() {
  tAMP_APPL_INFO a{};
  a.pAMP_ConnectInd_Cb = PConnInd;
  a.pAMP_ConnectCfm_Cb = PConnCfm;
  a.pAMP_ConfigInd_Cb = PCfgInd;
  a.pAMP_ConfigCfm_Cb = PCfgCfm;
  a.pAMP_DisconnectInd_Cb = PDiscInd;
  a.pAMP_DisconnectCfm_Cb = PDiscCfm;
  a.pAMP_DataInd_Cb = PData;
  return a;
}

std::string U16(uint16_t v) { return Fmt("%02x %02x", v & 0xFF, v >> 8); }
// The options: ERTM with this MPS, and the best-effort flow parameters.
std::string ErtmOpt(uint16_t mps = 200) { return "04 09 03 08 03 d0 07 e0 2e " + U16(mps); }
std::string BeFlowOpt() { return "06 10 01 01 ff ff ff ff ff ff ff ff ff ff ff ff ff ff"; }
std::string U32(uint32_t v) { return U16(static_cast<uint16_t>(v)) + " " + U16(static_cast<uint16_t>(v >> 16)); }
std::string Len(const std::string& hex) { return U16(static_cast<uint16_t>(Hex(hex).size())); }
// Our configuration request: ERTM, nothing else.
tL2CAP_CFG_INFO ErtmReq() {
  tL2CAP_CFG_INFO req{};
  req.fcr_present = TRUE;
  req.fcr = {L2CAP_FCR_ERTM_MODE, 8, 3, 2000, 12000, 200};
  return req;
}

// One parsed enhanced frame.
struct EFrame {
  uint16_t handle;
  uint16_t cid;
  uint16_t ctrl;
  Bytes payload;
};

class AmpLl : public L2capTest {
 protected:
  void SetUp() override {
    L2capTest::SetUp();
    g_ev.clear();
    g_rx.clear();
    g_send_on_cfm_cid = 0;
    g_auto_cfg_rsp = true;
    tL2C_LCB* lcb = Link();
    lcb->peer_chnl_mask[0] |= 0x08;  // the peer has an AMP manager
    lcb->peer_ext_fea = L2CAP_EXTFEA_SUPPORTED_MASK | 0x40;  // and the extended flow parameters
    // The protocol task's own routing of the AMP controller's events.
    btu_reset_dispatch();
    const tBTU_DISPATCH def = btu_dispatch;
    hvp::test::DropHciHandlers();
    btu_dispatch.btm_amp_create_logical_link_status_done = def.btm_amp_create_logical_link_status_done;
    btu_dispatch.btm_amp_accept_logical_link_status_done = def.btm_amp_accept_logical_link_status_done;
    btu_dispatch.btm_amp_disconnect_logical_link_status_done = def.btm_amp_disconnect_logical_link_status_done;
    btu_dispatch.btm_amp_logical_link_complete_evt = def.btm_amp_logical_link_complete_evt;
    btu_dispatch.btm_amp_disconnect_logical_link_complete_evt = def.btm_amp_disconnect_logical_link_complete_evt;
    btu_dispatch.btm_amp_logical_link_cancel_done = def.btm_amp_logical_link_cancel_done;
    btu_dispatch.l2c_amp_process_read_data_block_size_complete = def.l2c_amp_process_read_data_block_size_complete;
    btu_dispatch.l2c_amp_process_num_compl_data_blocks_evt = def.l2c_amp_process_num_compl_data_blocks_evt;
    amp_init();
    if (getenv("AMPLL_TRACE")) {
      AMP_SetTraceLevel(5);
      l2cb.l2cap_trace_level = 5;
    }
    BTM_SetSecurityLevel(FALSE, "amp", 51, BTM_SEC_NONE, kPsm, 0, 0);
    BTM_SetSecurityLevel(TRUE, "amp", 51, BTM_SEC_NONE, kPsm, 0, 0);
    info_ = Profile();
    ASSERT_EQ(AMP_Register(kPsm, &info_, 3), kPsm);
    // The local AMP controller, powered, with its data blocks.
    tAMP_LC& lc = amp_cb.lc;
    lc.hci_info_valid = TRUE;
    lc.info.amp_status = 1;
    lc.info.total_bw = 30000;
    lc.info.max_pdu_size = 1492;
    DeliverEvent(HCI_COMMAND_COMPLETE_EVT,
                 "01 0a 10 00 " + U16(1492) + " " + U16(kBlockLen) + " " + U16(kTotalBlocks), 1);
    // The peer: discovered, with one 802.11 controller.
    tAMP_RH& rh = amp_cb.rh[0];
    rh.in_use = TRUE;
    rh.state = AMP_RH_DISC_DONE;
    std::memcpy(rh.bd_addr, kPeer, BD_ADDR_LEN);
    rh.rcs_num = 1;
    rh.rc[0].in_use = TRUE;
    rh.rc[0].state = 4;
    rh.rc[0].ctrl_id = kPeerCtrl;
    rh.rc[0].ctrl_type = 1;
    rh.rc[0].ctrl_status = 1;
    rh.rc[0].info_valid = TRUE;
    rh.rc[0].total_bw = 30000;
    rh.rc[0].i_rh = 0;
    rh.as_timer.param = reinterpret_cast<uintptr_t>(&rh);
    rh.rc[0].as_timer.param = reinterpret_cast<uintptr_t>(&rh.rc[0]);
    amp_cb.rhs_num = 1;
    // The physical link to it, in operation.
    tAMP_PL& pl = lc.pl;
    pl.in_use = TRUE;
    pl.state = AMP_PL_OPERATING;
    pl.i_rh = 0;
    pl.i_rc = 0;
    pl.handle = kPlHandle;
    SigSent();
    HciSink::Get().DrainAmp();
  }

  // The peer's signalling, kept in the capture too.
  void Sig(const std::string& hex) {
    const Bytes b = Hex(hex);
    Bytes acl = {static_cast<uint8_t>(kHandle), 0x20, static_cast<uint8_t>(b.size() + 4), 0,
                 static_cast<uint8_t>(b.size()), 0, 1, 0};
    acl.insert(acl.end(), b.begin(), b.end());
    Record(acl, true);
    L2capTest::Sig(hex);
  }
  void Record(const Bytes& acl, bool received) {
    Bytes h4 = {0x02};
    h4.insert(h4.end(), acl.begin(), acl.end());
    cap_.add(h4, received);
  }
  hvp::test::BtsnoopWriter cap_;

  static tAMP_LLCB* Llcb(uint16_t cid) { return amp_find_llcb_by_cid(cid); }
  static tL2C_CCB* Ccb(uint16_t cid) { return l2cu_find_ccb_by_cid(nullptr, cid); }

  // Commands to the AMP controller since the last call (opcode on, hex).
  std::vector<std::string> AmpCmds() {
    collect();
    std::vector<std::string> out;
    out.swap(cmds_);
    return out;
  }
  // Enhanced frames to the AMP controller since the last call.
  std::vector<EFrame> AmpFrames() {
    collect();
    std::vector<EFrame> out;
    out.swap(amp_frames_);
    return out;
  }
  // Enhanced data frames on BR/EDR since the last call (signalling kept for SigSent-like checks).
  std::vector<EFrame> BrFrames() {
    drain_br();
    std::vector<EFrame> out;
    out.swap(br_frames_);
    return out;
  }
  std::vector<std::string> Signalling() {
    drain_br();
    std::vector<std::string> out;
    out.swap(sig_);
    return out;
  }
  // What went to BR/EDR, sorted; the controller takes each packet at once.
  void drain_br() {
    uint16_t n = 0;
    for (const hvp::test::Packet& p : HciSink::Get().Drain()) {
      if ((p.event & 0xFF00) != BT_EVT_TO_LM_HCI_ACL || p.bytes.size() < 8) continue;
      ++n;
      Record(p.bytes, false);
      EFrame f = Parse(p.bytes);
      if (f.cid == 1) {
        sig_.push_back(ToHex(std::span<const uint8_t>(p.bytes).subspan(8)));
      } else {
        br_frames_.push_back(std::move(f));
      }
    }
    const uint8_t nc[] = {1, static_cast<uint8_t>(kHandle), 0, static_cast<uint8_t>(n), 0};
    if (n != 0) l2c_link_process_num_completed_pkts(nc, sizeof(nc));
  }

  // The controller's Command Status for opcode.
  static void CmdStatus(uint16_t opcode, uint8_t status = 0) {
    DeliverEvent(HCI_COMMAND_STATUS_EVT, Fmt("%02x 01 ", status) + U16(opcode), 1);
  }
  static void LogicalLinkComplete(uint8_t status, uint16_t handle, uint8_t fs_id = 1) {
    DeliverEvent(0x45, Fmt("%02x ", status) + U16(handle) + Fmt(" %02x %02x", kPlHandle, fs_id), 1);
  }
  static void DiscLogicalLinkComplete(uint16_t handle) {
    DeliverEvent(0x46, "00 " + U16(handle) + " 16", 1);
  }
  static void CompletedBlocks(uint16_t total, uint16_t handle, uint16_t blocks) {
    DeliverEvent(0x48, U16(total) + " 01 " + U16(handle) + " 01 00 " + U16(blocks), 1);
  }

  // A frame of the peer on the AMP logical link (handle) or on BR/EDR (handle 0).
  void PeerFrame(uint16_t ll_handle, uint16_t cid, uint16_t ctrl, const Bytes& payload) {
    Bytes l2 = {0, 0, static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8), static_cast<uint8_t>(ctrl),
                static_cast<uint8_t>(ctrl >> 8)};
    l2.insert(l2.end(), payload.begin(), payload.end());
    const uint16_t len = static_cast<uint16_t>(l2.size() - 4 + 2);
    l2[0] = static_cast<uint8_t>(len);
    l2[1] = static_cast<uint8_t>(len >> 8);
    const uint16_t fcs = Crc16(l2.data(), l2.size());
    l2.push_back(static_cast<uint8_t>(fcs));
    l2.push_back(static_cast<uint8_t>(fcs >> 8));
    BT_HDR* p = AclBuf(ll_handle != 0 ? ll_handle : kHandle, cid, Bytes(l2.begin() + 4, l2.end()));
    if (ll_handle != 0) {
      p->event = static_cast<uint16_t>(BT_EVT_TO_BTU_HCI_ACL | 1);
      bt_hdr_data(p)[1] = static_cast<uint8_t>((ll_handle >> 8) | 0x30);
    }
    l2c_rcv_acl_data(p);
  }
  static uint16_t I(int tx, int req) { return static_cast<uint16_t>((tx << 1) | (req << 8)); }
  static uint16_t RR(int req) { return static_cast<uint16_t>(1 | (req << 8)); }

  // The peer opens an ERTM channel to kPsm on BR/EDR from its CID 0x50;
  // both configurations pass. Returns our CID.
  uint16_t OpenOnBrEdr() {
    Sig("02 01 04 00 " + U16(kPsm) + " 50 00");
    const uint16_t cid = 0x40;
    tL2CAP_CFG_INFO req = ErtmReq();
    EXPECT_TRUE(AMP_ConfigReq(cid, &req));
    const std::string o = ErtmOpt();
    Sig("04 02 " + Len("50 00 00 00 " + o) + " 40 00 00 00 " + o);
    Sig(Fmt("05 %02x ", Ccb(cid)->local_id) + Len("40 00 00 00 00 00 " + o) + " 40 00 00 00 00 00 " + o);
    EXPECT_EQ(Llcb(cid)->state, BR_EDR);
    EXPECT_EQ(Ccb(cid)->chnl_state, CST_OPEN);
    Signalling();
    BrFrames();
    g_ev.clear();
    return cid;
  }

  // A channel opened on BR/EDR asks to move to AMP; the peer answers pending
  // and the controller takes the Accept Logical Link. Gives our CID.
  void MovePendingOnAmp(uint16_t* cid) {
    *cid = OpenOnBrEdr();
    ASSERT_EQ(AMP_MoveReq(*cid, 0xFFFFFFFF), 1);
    const uint8_t req_id = Ccb(*cid)->local_id;
    Signalling();
    Sig(Fmt("0f %02x 04 00 40 00 01 00", req_id));
    ASSERT_EQ(AmpCmds().size(), 1u);
    CmdStatus(0x0439);
  }

  // The peer creates a channel on our AMP controller from its CID 0x50 and
  // both sides answer pending with the best-effort flow parameters: the Accept
  // Logical Link goes out. Gives our CID and our request's identifier.
  void PendOnAmp(uint16_t* cid, uint8_t* our_id) {
    Sig("0c 07 05 00 " + U16(kPsm) + " 50 00 01");
    *cid = 0x40;
    tL2CAP_CFG_INFO req = ErtmReq();
    ASSERT_TRUE(AMP_ConfigReq(*cid, &req));
    ASSERT_NE(Ccb(*cid), nullptr);
    *our_id = Ccb(*cid)->local_id;
    const std::string opts = ErtmOpt() + " " + BeFlowOpt();
    Sig("04 02 " + Len("40 00 00 00 " + opts) + " 40 00 00 00 " + opts);
    Sig(Fmt("05 %02x ", *our_id) + Len("40 00 00 00 04 00 " + BeFlowOpt()) + " 40 00 00 00 04 00 " + BeFlowOpt());
  }

  // The peer creates a channel (ours 0x40) on our AMP controller, and our
  // configuration request asks for a guaranteed flow; the request as sent.
  void GuaranteedChannelRequested(tL2CAP_CFG_INFO* req) {
    Sig("0c 07 05 00 " + U16(kPsm) + " 50 00 01");
    Signalling();
    *req = ErtmReq();
    req->ext_flow_spec_present = TRUE;
    req->ext_flow_spec = {0, 2, 600, 10000, 20000, 30000};
    ASSERT_TRUE(AMP_ConfigReq(0x40, req));
  }

  // The peer creates a second best-effort channel (ours 0x41, its 0x51) on
  // the physical link of the first, and both configure it up to the peer's
  // pending answer to our request, whose id is given back.
  void SecondBestEffortChannel(uint8_t* our_id) {
    Sig("0c 08 05 00 " + U16(kPsm) + " 51 00 01");
    ASSERT_NE(Llcb(0x41), nullptr);
    Signalling();
    tL2CAP_CFG_INFO req = ErtmReq();
    ASSERT_TRUE(AMP_ConfigReq(0x41, &req));
    *our_id = Ccb(0x41)->local_id;
    const std::string opts = ErtmOpt() + " " + BeFlowOpt();
    Sig("04 03 " + Len("41 00 00 00 " + opts) + " 41 00 00 00 " + opts);
    Signalling();
    Sig(Fmt("05 %02x ", *our_id) + Len("41 00 00 00 04 00 " + BeFlowOpt()) + " 41 00 00 00 04 00 " + BeFlowOpt());
  }

  // The peer creates a channel on our AMP controller and the two sides
  // configure it in lockstep; the logical link completes before (true) or
  // after (false) the peer's final response.
  uint16_t CreateOnAmp(bool ll_first, uint16_t ll_handle = 0x0012) {
    Sig("0c 07 05 00 " + U16(kPsm) + " 50 00 01");
    const uint16_t cid = 0x40;
    EXPECT_EQ(Llcb(cid)->state, AMP_AMP_CONFIG);
    EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 1);
    Strs sig = Signalling();
    EXPECT_EQ(sig, Strs{"0d 07 08 00 40 00 50 00 00 00 00 00"}) << "Create Channel Response, success";
    tL2CAP_CFG_INFO req = ErtmReq();
    EXPECT_TRUE(AMP_ConfigReq(cid, &req));
    sig = Signalling();
    const uint8_t our_id = Ccb(cid)->local_id;
    // A request carries no time-outs of its own.
    const std::string our_opts = "04 09 03 08 03 00 00 00 00 c8 00 " + BeFlowOpt();
    EXPECT_EQ(sig, Strs{Fmt("04 %02x ", our_id) + Len("50 00 00 00 " + our_opts) + " 50 00 00 00 " + our_opts})
        << "our request carries the best-effort flow parameters";
    const std::string peer_opts = ErtmOpt() + " " + BeFlowOpt();
    Sig("04 02 " + Len("40 00 00 00 " + peer_opts) + " 40 00 00 00 " + peer_opts);
    sig = Signalling();
    EXPECT_EQ(sig, Strs{"05 02 " + Len("50 00 00 00 04 00 " + ErtmOpt()) + " 50 00 00 00 04 00 " + ErtmOpt()})
        << "the profile's success goes out as pending";
    EXPECT_TRUE(AmpCmds().empty()) << "no logical link before both sides are pending";
    Sig(Fmt("05 %02x ", our_id) + Len("40 00 00 00 04 00 " + BeFlowOpt()) + " 40 00 00 00 04 00 " + BeFlowOpt());
    Strs cmds = AmpCmds();
    EXPECT_EQ(cmds, Strs{"39 04 21 05 01 01 ff ff ff ff ff ff ff ff ff ff ff ff ff ff "
                         "01 01 ff ff ff ff ff ff ff ff ff ff ff ff ff ff"})
        << "the acceptor's Accept Logical Link on the physical link";
    EXPECT_TRUE(Signalling().empty()) << "no final response before the logical link";
    CmdStatus(0x0439);
    if (ll_first) {
      LogicalLinkComplete(0, ll_handle);
      EXPECT_EQ(Heads(Signalling()), Strs{"05 02 50 00 00 00 00 00"}) << "final success after the link";
      EXPECT_EQ(std::count(g_ev.begin(), g_ev.end(), Fmt("cfg_cfm %04x 0", cid)), 0);
      Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", our_id));
    } else {
      Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", our_id));
      EXPECT_TRUE(Signalling().empty());
      EXPECT_EQ(Llcb(cid)->state, AMP_AMP_CONFIG);
      LogicalLinkComplete(0, ll_handle);
      EXPECT_EQ(Heads(Signalling()), Strs{"05 02 50 00 00 00 00 00"});
    }
    EXPECT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL);
    EXPECT_EQ(Ccb(cid)->chnl_state, CST_OPEN);
    EXPECT_EQ(std::count(g_ev.begin(), g_ev.end(), Fmt("cfg_cfm %04x 0", cid)), 1);
    return cid;
  }

  tAMP_APPL_INFO info_{};

 private:
  static EFrame Parse(const Bytes& b) {
    EFrame f{};
    f.handle = static_cast<uint16_t>(b[0] | (b[1] << 8));
    f.cid = static_cast<uint16_t>(b[6] | (b[7] << 8));
    if (f.cid >= 0x40 && b.size() >= 12) {
      f.ctrl = static_cast<uint16_t>(b[8] | (b[9] << 8));
      f.payload.assign(b.begin() + 10, b.end() - 2);
    }
    return f;
  }
  void collect() {
    for (hvp::test::Packet& p : HciSink::Get().DrainAmp()) {
      if ((p.event & 0xFF00) == BT_EVT_TO_LM_HCI_CMD) {
        cmds_.push_back(ToHex(p.bytes));
      } else if (p.bytes.size() >= 8) {
        amp_frames_.push_back(Parse(p.bytes));
      }
    }
  }
  std::vector<std::string> cmds_;
  std::vector<EFrame> amp_frames_;
  std::vector<std::string> sig_;
  std::vector<EFrame> br_frames_;
};

BT_HDR* Payload(const Bytes& b) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
  p->offset = L2CAP_MIN_OFFSET + 2;
  p->len = static_cast<uint16_t>(b.size());
  p->layer_specific = 0;
  p->event = 0;
  std::memcpy(bt_hdr_data(p), b.data(), b.size());
  return p;
}
Bytes Pat(int i, size_t n) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(i * 31 + k);
  return b;
}

// --- creation on AMP -------------------------------------------------------------

class AmpCreate : public AmpLl, public ::testing::WithParamInterface<bool> {};

TEST_P(AmpCreate, LockstepConfigurationThenTheChannelRunsOnItsLogicalLink) {
  const uint16_t cid = CreateOnAmp(GetParam());
  EXPECT_EQ(Ccb(cid)->out_mps, 200) << "the peer's MPS fits the AMP packet";
  // Our data goes to the AMP controller with the logical link's handle.
  ASSERT_EQ(AMP_DataWrite(cid, Payload(Pat(1, 20))), L2CAP_DW_SUCCESS);
  std::vector<EFrame> f = AmpFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].handle, 0x3012);
  EXPECT_EQ(f[0].cid, 0x50);
  EXPECT_EQ(f[0].payload, Pat(1, 20));
  EXPECT_TRUE(BrFrames().empty()) << "nothing of it on BR/EDR";
  // The peer's data on the logical link reaches the profile.
  PeerFrame(0x0012, cid, I(0, 1), Pat(2, 30));
  ASSERT_EQ(g_rx.size(), 1u);
  EXPECT_EQ(g_rx[0], Pat(2, 30));
}

INSTANTIATE_TEST_SUITE_P(Order, AmpCreate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "LinkFirst" : "PeerFinalFirst"; });

TEST_F(AmpLl, DataOnAmpIsHeldToTheControllersBlocks) {
  const uint16_t cid = CreateOnAmp(true);
  AmpFrames();
  // 12 SDUs of 150 bytes: a frame is 4 + 4 + 2 + 150 + 2 bytes, two 100-byte blocks.
  for (int i = 0; i < 12; ++i) ASSERT_NE(AMP_DataWrite(cid, Payload(Pat(i, 150))), L2CAP_DW_FAILED);
  std::vector<Bytes> got;
  int txseq = 0;
  for (int round = 0; round < 40 && got.size() < 12; ++round) {
    std::vector<EFrame> f = AmpFrames();
    uint16_t out = 0;
    for (const EFrame& e : f) {
      EXPECT_EQ((e.ctrl >> 1) & 0x3F, txseq % 64) << "in order, none twice";
      ++txseq;
      got.push_back(e.payload);
      out = static_cast<uint16_t>(out + 2);
    }
    EXPECT_LE(out, kTotalBlocks) << "never past the controller's blocks";
    // A completion for a handle nobody has returns nothing to our link.
    CompletedBlocks(kTotalBlocks, 0x0000, 2);
    EXPECT_TRUE(AmpFrames().empty());
    // The peer acknowledges; the controller returns the blocks.
    PeerFrame(0x0012, cid, RR(txseq % 64), {});
    CompletedBlocks(kTotalBlocks, 0x0012, out);
  }
  ASSERT_EQ(got.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(got[i], Pat(i, 150)) << i;
  // More completions than were sent never take the counts below zero.
  CompletedBlocks(kTotalBlocks, 0x0012, 50);
  for (int i = 0; i < 3; ++i) ASSERT_NE(AMP_DataWrite(cid, Payload(Pat(20 + i, 150))), L2CAP_DW_FAILED);
  EXPECT_EQ(AmpFrames().size(), 2u) << "still only the controller's four blocks";
}


// --- moves ---------------------------------------------------------------------

// The payloads of the enhanced I-frames, with their sequence numbers.
struct Seen {
  std::vector<int> txseq;
  std::vector<Bytes> sdus;
};
void Take(Seen& s, const std::vector<EFrame>& f) {
  for (const EFrame& e : f) {
    if (e.ctrl & 1) continue;  // S-frames
    s.txseq.push_back((e.ctrl >> 1) & 0x3F);
    s.sdus.push_back(e.payload);
  }
}

TEST_F(AmpLl, ErtmChannelMovesToAmpAndBackWithNothingLostOrTwice) {
  const uint16_t cid = OpenOnBrEdr();
  Seen br, amp;
  int n = 0;
  const auto write = [&] { ASSERT_NE(AMP_DataWrite(cid, Payload(Pat(n++, 40))), L2CAP_DW_FAILED); };
  write();
  write();
  Take(br, BrFrames());
  ASSERT_EQ(br.sdus.size(), 2u);
  PeerFrame(0, cid, RR(2), {});  // acknowledged on BR/EDR

  // We move it to AMP: our request, the peer's pending, the controller's logical link.
  ASSERT_EQ(AMP_MoveReq(cid, 0xFFFFFFFF), 1);
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 3) + sig[0].substr(5), Fmt("0e  03 00 40 00 %02x", kPeerCtrl));
  const uint8_t req_id = static_cast<uint8_t>(std::stoi(sig[0].substr(3, 2), nullptr, 16));
  write();  // waits for the move
  Sig(Fmt("0f %02x 04 00 40 00 01 00", req_id));
  EXPECT_EQ(AmpCmds().size(), 1u) << "Accept Logical Link";
  CmdStatus(0x0439);
  LogicalLinkComplete(0, 0x0013);
  EXPECT_TRUE(Signalling().empty()) << "the final answer is the peer's";
  Sig(Fmt("0f %02x 04 00 40 00 00 00", req_id));
  sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 3) + sig[0].substr(5), "10  04 00 40 00 00 00") << "positive confirmation";
  EXPECT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 1);
  Sig(Fmt("11 %s 02 00 40 00", sig[0].substr(3, 2).c_str()));
  Take(amp, AmpFrames());
  EXPECT_EQ(amp.sdus.size(), 1u) << "what waited for the move goes when it ends";
  write();
  Take(amp, AmpFrames());
  EXPECT_TRUE(BrFrames().empty()) << "nothing more on BR/EDR";
  ASSERT_EQ(amp.sdus.size(), 2u) << "the SDU written during the move, then the next";
  PeerFrame(0x0013, cid, RR(4), {});
  CompletedBlocks(kTotalBlocks, 0x0013, 2);

  // The peer moves it back to BR/EDR.
  Sig("0e 09 03 00 50 00 00");
  EXPECT_EQ(Signalling(), Strs{"0f 09 04 00 50 00 00 00"}) << "success at once: BR/EDR needs no link";
  write();  // waits
  Sig("10 0a 04 00 50 00 00 00");
  EXPECT_EQ(Signalling(), Strs{"11 0a 02 00 50 00"});
  EXPECT_EQ(Llcb(cid)->state, BR_EDR);
  EXPECT_EQ(AmpCmds(), Strs{"3a 04 02 13 00"}) << "the old logical link goes";
  CmdStatus(0x043A);
  DiscLogicalLinkComplete(0x0013);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0) << "the physical link carries nothing now";
  Take(br, BrFrames());
  EXPECT_EQ(br.sdus.size(), 3u) << "what waited for the move goes when it ends";
  write();
  Take(br, BrFrames());
  EXPECT_TRUE(AmpFrames().empty());
  ASSERT_EQ(br.sdus.size(), 4u);
  // Every SDU once, in order, sequence numbers running on across the moves.
  std::vector<int> seq = br.txseq;
  seq.insert(seq.begin() + 2, amp.txseq.begin(), amp.txseq.end());
  std::vector<Bytes> all = br.sdus;
  all.insert(all.begin() + 2, amp.sdus.begin(), amp.sdus.end());
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(seq[i], i);
    EXPECT_EQ(all[i], Pat(i, 40)) << i;
  }
}

// A peer's move that this side refuses, with the result the peer hears.
struct RefuseCase {
  const char* name;
  uint32_t criteria;
  uint8_t to_ctrl;
  uint16_t result;
};
class AmpRefuse : public AmpLl, public ::testing::WithParamInterface<RefuseCase> {};

TEST_P(AmpRefuse, PeerMoveIsAnsweredAndTheChannelStaysPut) {
  const RefuseCase& c = GetParam();
  const uint16_t cid = OpenOnBrEdr();
  Llcb(cid)->criteria = c.criteria;
  Sig(Fmt("0e 09 03 00 50 00 %02x", c.to_ctrl));
  EXPECT_EQ(Signalling(), Strs{Fmt("0f 09 04 00 50 00 %02x 00", c.result)});
  EXPECT_TRUE(AmpCmds().empty()) << "no logical link for a refused move";
  Sig("10 0a 04 00 50 00 01 00");  // the peer's negative confirmation
  EXPECT_EQ(Signalling(), Strs{"11 0a 02 00 50 00"});
  EXPECT_EQ(Llcb(cid)->state, BR_EDR);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0);
  ASSERT_NE(AMP_DataWrite(cid, Payload(Pat(7, 10))), L2CAP_DW_FAILED);
  EXPECT_EQ(BrFrames().size(), 1u) << "it still runs on BR/EDR";
}

INSTANTIATE_TEST_SUITE_P(Cases, AmpRefuse,
                         ::testing::Values(RefuseCase{"never_amp", 0, 1, 6}, RefuseCase{"same_controller", 3, 0, 3},
                                           RefuseCase{"unknown_controller", 3, 7, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A peer's move that came while the physical link was still being accepted
// goes on when the link comes up.
TEST_F(AmpLl, APeerMoveHeldForThePhysicalLinkGoesOnOnceTheLinkIsUp) {
  const uint16_t cid = OpenOnBrEdr();
  Llcb(cid)->criteria = 3;
  amp_cb.lc.pl.state = AMP_PL_ACCEPTING;
  Sig(Fmt("0e 09 03 00 50 00 %02x", amp_cb.lc.lc_id));
  Signalling();
  ASSERT_EQ(amp_pl_be.held_move_cid, cid) << "held for the link";
  EXPECT_TRUE(AmpCmds().empty());
  amp_cb.lc.pl.state = AMP_PL_OPERATING;
  amp_process_held_requests(&amp_cb.lc, &amp_cb.lc.pl);  // what the link coming up does
  EXPECT_EQ(amp_pl_be.held_move_cid, 0);
  EXPECT_EQ(Llcb(cid)->p_pl_move, &amp_cb.lc.pl);
  EXPECT_EQ(AmpCmds().size(), 1u) << "the move's logical link";
}

TEST_F(AmpLl, CrossedMoveRequestsSettleOnOneMove) {
  const uint16_t cid = OpenOnBrEdr();
  ASSERT_EQ(AMP_MoveReq(cid, 0xFFFFFFFF), 1);
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(AMP_MoveReq(cid, 0xFFFFFFFF), 1) << "one under way already";
  EXPECT_TRUE(Signalling().empty()) << "and no second request";
  // The peer's own request crosses ours.
  Sig("0e 09 03 00 50 00 01");
  sig = Signalling();
  const uint8_t req_id = Ccb(cid)->local_id;
  // Whichever keeps its request, the channel ends on AMP exactly once.
  if (!sig.empty() && sig[0].rfind("0f 09", 0) == 0) {
    // Ours gave way: we accept theirs.
    ASSERT_EQ(sig[0], "0f 09 04 00 50 00 01 00") << "pending while the link is made";
    EXPECT_EQ(AmpCmds().size(), 1u) << "Create Logical Link";
    CmdStatus(0x0438);
    LogicalLinkComplete(0, 0x0014);
    EXPECT_EQ(Signalling(), Strs{"0f 09 04 00 50 00 00 00"});
    Sig("10 0a 04 00 50 00 00 00");
  } else {
    // Theirs was refused as a collision; ours goes on.
    Sig(Fmt("0f %02x 04 00 40 00 01 00", req_id));
    EXPECT_EQ(AmpCmds().size(), 1u) << "Accept Logical Link";
    CmdStatus(0x0439);
    LogicalLinkComplete(0, 0x0014);
    Sig(Fmt("0f %02x 04 00 40 00 00 00", req_id));
  }
  EXPECT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 1) << "counted once";
  EXPECT_TRUE(AmpCmds().empty()) << "one logical link";
}

TEST_F(AmpLl, DisconnectionWhileMovingReleasesTheMovesLink) {
  uint16_t cid = 0;
  ASSERT_NO_FATAL_FAILURE(MovePendingOnAmp(&cid));
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 1);
  // The profile closes the channel while its logical link is being made.
  ASSERT_TRUE(AMP_DisconnectReq(cid));
  EXPECT_EQ(AmpCmds(), Strs{"3b 04 02 05 01"}) << "Logical Link Cancel";
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0);
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 2), "06") << "Disconnection Request";
  Sig(Fmt("07 %s 04 00 50 00 40 00", sig[0].substr(3, 2).c_str()));
  EXPECT_EQ(Llcb(cid), nullptr) << "released";
  EXPECT_EQ(g_ev.back(), Fmt("disc_cfm %04x 0", cid));
  // The cancelled link's completion finds nobody and changes nothing.
  LogicalLinkComplete(0x02, 0x0014);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0);
}

// A criteria change that drops a channel whose logical link is half made goes
// the normal way down: the link is cancelled, the physical link's count drops.
TEST_F(AmpLl, CriteriaDropCancelsTheHalfMadeLogicalLink) {
  g_auto_cfg_rsp = true;
  uint16_t cid = 0;
  uint8_t our_id = 0;
  ASSERT_NO_FATAL_FAILURE(PendOnAmp(&cid, &our_id));
  ASSERT_EQ(AmpCmds().size(), 1u) << "Accept Logical Link";
  CmdStatus(0x0439);
  Signalling();
  ASSERT_EQ(amp_cb.lc.pl.num_llcbs, 1);
  tSDP_UUID none{};
  none.len = 2;
  ASSERT_TRUE(AMP_ChangeConnCriteria(kPeer, &none, AMP_USE_AMP_NEVER));
  EXPECT_EQ(AmpCmds(), Strs{"3b 04 02 05 01"}) << "Logical Link Cancel";
  EXPECT_EQ(g_ev.back(), Fmt("disc_ind %04x 0", cid));
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 2), "06");
  Sig(Fmt("07 %s 04 00 50 00 40 00", sig[0].substr(3, 2).c_str()));
  ASSERT_NE(Llcb(cid), nullptr) << "waits for the link being cancelled";
  DeliverEvent(HCI_COMMAND_COMPLETE_EVT, "01 3b 04 00 05 01", 1);
  LogicalLinkComplete(0x02, 0x0000);  // the cancelled creation ends
  EXPECT_EQ(Llcb(cid), nullptr) << "both sides down: released";
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0);
  EXPECT_EQ(amp_pl_be.count, 0);
}

// A bit-31 channel follows the measured throughput: above the BR/EDR
// threshold it moves to AMP, after ten seconds of little traffic there it
// comes back.
TEST_F(AmpLl, AutoSwitchMovesTheChannelByThroughput) {
  AMP_SetAsThreshold(1000, 1000);
  const uint16_t cid = OpenOnBrEdr();
  Llcb(cid)->criteria = AMP_AUTOSWITCH_ALLOWED | 3;
  for (int i = 0; i < 8; ++i) ASSERT_NE(AMP_DataWrite(cid, Payload(Pat(i, 150))), L2CAP_DW_FAILED);
  ASSERT_EQ(BrFrames().size(), 8u);
  PeerFrame(0, cid, RR(8), {});
  EXPECT_TRUE(Signalling().empty()) << "nothing moves before the count is looked at";
  tAMP_RH& rh = amp_cb.rh[0];
  ASSERT_TRUE(rh.as_run);
  amp_manager_timeout(&rh.as_timer);
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 3) + sig[0].substr(5), Fmt("0e  03 00 40 00 %02x", kPeerCtrl)) << "above the threshold";
  const uint8_t req_id = Ccb(cid)->local_id;
  Sig(Fmt("0f %02x 04 00 40 00 01 00", req_id));
  ASSERT_EQ(AmpCmds().size(), 1u);
  CmdStatus(0x0439);
  LogicalLinkComplete(0, 0x0015);
  Sig(Fmt("0f %02x 04 00 40 00 00 00", req_id));
  sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  Sig(Fmt("11 %s 02 00 40 00", sig[0].substr(3, 2).c_str()));
  ASSERT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL);
  // A little traffic on AMP starts its count; ten quiet seconds bring it back.
  ASSERT_NE(AMP_DataWrite(cid, Payload(Pat(9, 10))), L2CAP_DW_FAILED);
  tAMP_RC& rc = rh.rc[0];
  ASSERT_TRUE(rc.as_run);
  for (int s = 0; s < 9; ++s) {
    amp_manager_timeout(&rc.as_timer);
    ASSERT_TRUE(Signalling().empty()) << "second " << s;
  }
  amp_manager_timeout(&rc.as_timer);
  sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 3) + sig[0].substr(5), "0e  03 00 40 00 00") << "back to BR/EDR";
  Sig(Fmt("0f %02x 04 00 40 00 00 00", Ccb(cid)->local_id));
  EXPECT_EQ(Llcb(cid)->state, BR_EDR);
  EXPECT_EQ(AmpCmds(), Strs{"3a 04 02 15 00"}) << "the AMP link goes";
}

// A move whose answer never comes ends where the channel runs, releasing
// what the move took.
TEST_F(AmpLl, MoveThatTimesOutReturnsTheChannelAndCancelsTheTarget) {
  uint16_t cid = 0;
  ASSERT_NO_FATAL_FAILURE(MovePendingOnAmp(&cid));
  ASSERT_EQ(btu_remaining_time(&Llcb(cid)->state_timer), 9u);
  amp_manager_timeout(&Llcb(cid)->state_timer);
  EXPECT_EQ(Llcb(cid)->state, BR_EDR);
  EXPECT_EQ(AmpCmds(), Strs{"3b 04 02 05 01"}) << "the target link is cancelled";
  EXPECT_EQ(btu_remaining_time(&Llcb(cid)->release_timer), 2u);
  amp_manager_timeout(&Llcb(cid)->release_timer);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0) << "the target's count given back";
  ASSERT_NE(AMP_DataWrite(cid, Payload(Pat(1, 10))), L2CAP_DW_FAILED);
  Signalling();
}

// What a hostile or broken controller can send about logical links changes
// nothing it should not: short events, unknown handles, controller 0.
TEST_F(AmpLl, MalformedOrStrayLogicalLinkEventsAreDropped) {
  const uint16_t cid = CreateOnAmp(true);
  const struct {
    uint8_t code;
    const char* params;
    uint8_t ctrl;
  } cases[] = {
      {0x45, "00 12", 1},              // Logical Link Complete cut short
      {0x45, "00 99 00 05 01", 1},     // for a physical link handle... nobody waits
      {0x46, "00 77 00 16", 1},        // Disconnection of a handle nobody has
      {0x46, "00 12", 1},              // cut short
      {0x46, "00 12 00 16", 0},        // from the BR/EDR controller
      {0x0f, "00 01 39 04", 1},        // a status nobody waits for
      {0x48, "04 00 05 12 00", 1},     // completions claiming more entries than it holds
  };
  for (const auto& c : cases) {
    DeliverEvent(c.code, c.params, c.ctrl);
    EXPECT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL) << c.params;
    EXPECT_TRUE(Llcb(cid)->ll_valid) << c.params;
  }
  EXPECT_TRUE(AmpCmds().empty());
  ASSERT_EQ(AMP_DataWrite(cid, Payload(Pat(3, 20))), L2CAP_DW_SUCCESS);
  EXPECT_EQ(AmpFrames().size(), 1u) << "the channel still carries data";
}

// tshark reads the channel's creation on AMP and its moves as standard L2CAP.
TEST_F(AmpLl, CaptureOfCreateAndMoveSignallingDecodes) {
  const uint16_t cid = CreateOnAmp(true);
  Sig("0e 09 03 00 50 00 00");  // the peer moves it to BR/EDR
  Sig("10 0a 04 00 50 00 00 00");
  ASSERT_EQ(Llcb(cid)->state, BR_EDR);
  ASSERT_EQ(AMP_MoveReq(cid, 0xFFFFFFFF), 1);  // and we move it back
  const uint8_t req_id = Ccb(cid)->local_id;
  Sig(Fmt("0f %02x 04 00 40 00 01 00", req_id));
  CmdStatus(0x0439);
  LogicalLinkComplete(0, 0x0016);
  Sig(Fmt("0f %02x 04 00 40 00 00 00", req_id));
  Signalling();
  Sig(Fmt("11 %02x 02 00 40 00", Ccb(cid)->local_id));
  Signalling();
  ASSERT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL);

  char dir[] = "/tmp/hvpd-ampll-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/moves.btsnoop";
  ASSERT_TRUE(cap_.write(path));
  EXPECT_TRUE(hvp::test::CaptureIsClean(path));
  std::string err;
  const auto rows = hvp::test::capture_fields(path, {"btl2cap.cmd_code"}, "btl2cap.cmd_code", &err);
  EXPECT_TRUE(err.empty()) << err;
  std::vector<std::string> codes;
  for (const auto& r : rows) codes.push_back(r.at(0));
  for (const char* want : {"0x0c", "0x0d", "0x0e", "0x0f", "0x10", "0x11"})
    EXPECT_NE(std::find(codes.begin(), codes.end(), want), codes.end()) << want;
  std::remove(path.c_str());
  rmdir(dir);
}

// Our own channel to a peer with an operating physical link is created on
// it; as initiator this side creates the logical link.
TEST_F(AmpLl, OurChannelIsCreatedOnTheOperatingPhysicalLink) {
  const uint16_t cid = AMP_ConnectReq(kPsm, kPeer, &g_ertm, nullptr);
  ASSERT_NE(cid, 0);
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  const uint8_t id = Ccb(cid)->local_id;
  EXPECT_EQ(sig[0], Fmt("0c %02x 05 00 ", id) + U16(kPsm) + Fmt(" %02x 00 %02x", cid & 0xFF, kPeerCtrl))
      << "Create Channel Request to the peer's controller";
  EXPECT_EQ(Llcb(cid)->state, AMP_AMP_CONFIG);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 1);
  Sig(Fmt("0d %02x 08 00 50 00 %02x 00 00 00 00 00", id, cid & 0xFF));
  EXPECT_EQ(g_ev.back(), Fmt("conn_cfm %04x 0", cid));
  tL2CAP_CFG_INFO req = ErtmReq();
  ASSERT_TRUE(AMP_ConfigReq(cid, &req));
  const uint8_t our_id = Ccb(cid)->local_id;
  const std::string opts = ErtmOpt() + " " + BeFlowOpt();
  Sig("04 02 " + Len(Fmt("%02x 00 00 00 ", cid & 0xFF) + opts) + Fmt(" %02x 00 00 00 ", cid & 0xFF) + opts);
  Sig(Fmt("05 %02x ", our_id) + Len("40 00 00 00 04 00 " + BeFlowOpt()) + Fmt(" %02x 00 00 00 04 00 ", cid & 0xFF) +
      BeFlowOpt());
  Strs cmds = AmpCmds();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].substr(0, 11), "38 04 21 05") << "Create Logical Link on our physical link";
  CmdStatus(0x0438);
  LogicalLinkComplete(0, 0x0017);
  Sig(Fmt("05 %02x 06 00 %02x 00 00 00 00 00", our_id, cid & 0xFF));
  EXPECT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL);
  ASSERT_EQ(AMP_DataWrite(cid, Payload(Pat(4, 16))), L2CAP_DW_SUCCESS);
  std::vector<EFrame> f = AmpFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].handle, 0x3017);
  // Closing it takes the logical link down before the block goes.
  Signalling();
  ASSERT_TRUE(AMP_DisconnectReq(cid));
  EXPECT_EQ(AmpCmds(), Strs{"3a 04 02 17 00"});
  sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  Sig(Fmt("07 %s 04 00 50 00 %02x 00", sig[0].substr(3, 2).c_str(), cid & 0xFF));
  ASSERT_NE(Llcb(cid), nullptr) << "the logical link is still going";
  CmdStatus(0x043A);
  DiscLogicalLinkComplete(0x0017);
  EXPECT_EQ(Llcb(cid), nullptr);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0);
  EXPECT_EQ(g_ev.back(), Fmt("disc_cfm %04x 0", cid));
}

// The physical link's end: a channel configured on it stops the link's
// inactivity time; once its last channel is released the link goes 20 s
// later, or at once when the peer's controller is gone.
class AmpPlEnd : public AmpLl, public ::testing::WithParamInterface<bool> {};

TEST_P(AmpPlEnd, TheLinkGoesAfterItsLastChannel) {
  const bool peer_ctrl = GetParam();
  tAMP_PL& pl = amp_cb.lc.pl;
  pl.amp_idx = AMP_CONTROLLER_ID;
  amp_pl_start_inact_timer(&pl, AMP_PL_INACT_TOUT);  // as the link came up
  const uint16_t cid = CreateOnAmp(true, 0x0012);
  EXPECT_FALSE(pl.link_timer.in_use) << "a configured channel stops the inactivity time";
  AmpCmds();
  Signalling();
  if (!peer_ctrl) amp_cb.rh[0].rc[0].in_use = FALSE;
  Sig(Fmt("06 0b 04 00 %02x 00 50 00", cid & 0xFF));
  EXPECT_EQ(AmpCmds(), Strs{"3a 04 02 12 00"});
  CmdStatus(0x043A);
  DiscLogicalLinkComplete(0x0012);
  EXPECT_EQ(Llcb(cid), nullptr);
  EXPECT_EQ(pl.num_llcbs, 0);
  if (peer_ctrl) {
    EXPECT_TRUE(AmpCmds().empty()) << "not at once";
    ASSERT_TRUE(pl.link_timer.in_use);
    EXPECT_EQ(pl.link_timer.event, AMP_TT_PL_INACT);
    EXPECT_EQ(btu_remaining_time(&pl.link_timer), 20u);
    btu_stop_timer(&pl.link_timer);
    amp_manager_timeout(&pl.link_timer);
  }
  EXPECT_EQ(AmpCmds(), Strs{Fmt("37 04 02 %02x 1f", kPlHandle)}) << "Disconnect Physical Link";
  EXPECT_EQ(pl.state, AMP_PL_DISCONNECTING);
}

INSTANTIATE_TEST_SUITE_P(PeerController, AmpPlEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Known" : "Gone"; });

// Best-effort channels of one physical link share its one best-effort
// logical link: only the first creates it and only the last takes it down.
TEST_F(AmpLl, SecondBestEffortChannelSharesTheLogicalLink) {
  const uint16_t a = CreateOnAmp(true, 0x0012);
  const uint16_t b = 0x41;
  uint8_t our_id = 0;
  ASSERT_NO_FATAL_FAILURE(SecondBestEffortChannel(&our_id));
  EXPECT_TRUE(AmpCmds().empty()) << "no second logical link";
  EXPECT_EQ(Heads(Signalling()), Strs{"05 03 51 00 00 00 00 00"}) << "final success at once";
  Sig(Fmt("05 %02x 06 00 41 00 00 00 00 00", our_id));
  ASSERT_EQ(Llcb(b)->state, LOG_LINK_OPERATIONAL);
  EXPECT_EQ(Llcb(b)->ll_handle, 0x0012);
  EXPECT_EQ(amp_pl_be.count, 2);
  ASSERT_EQ(AMP_DataWrite(b, Payload(Pat(5, 12))), L2CAP_DW_SUCCESS);
  std::vector<EFrame> f = AmpFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].handle, 0x3012);
  EXPECT_EQ(f[0].cid, 0x51);
  // The first one goes: the link stays for the second.
  Sig("06 0b 04 00 40 00 50 00");
  EXPECT_EQ(Llcb(a), nullptr);
  EXPECT_TRUE(AmpCmds().empty()) << "still in use";
  Sig("06 0c 04 00 41 00 51 00");
  EXPECT_EQ(AmpCmds(), Strs{"3a 04 02 12 00"}) << "the last one takes it down";
  CmdStatus(0x043A);
  DiscLogicalLinkComplete(0x0012);
  EXPECT_EQ(Llcb(b), nullptr);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0);
  EXPECT_EQ(amp_pl_be.count, 0);
}

// A second best-effort channel finds the shared link up and is answered
// final at once; what its profile sends from the confirm already runs on
// that link, none of it on BR/EDR (where it would overtake or trail the
// rest and break the peer's sequence).
TEST_F(AmpLl, ASharedBestEffortChannelSendsOnTheLinkFromItsConfirm) {
  CreateOnAmp(true, 0x0012);
  const uint16_t b = 0x41;
  uint8_t our_id = 0;
  ASSERT_NO_FATAL_FAILURE(SecondBestEffortChannel(&our_id));
  Signalling();
  AmpFrames();
  BrFrames();
  g_send_on_cfm_cid = b;
  Sig(Fmt("05 %02x 06 00 41 00 00 00 00 00", our_id));
  ASSERT_EQ(std::count(g_ev.begin(), g_ev.end(), Fmt("cfg_cfm %04x 0", b)), 1);
  ASSERT_EQ(Llcb(b)->state, LOG_LINK_OPERATIONAL);
  const std::vector<EFrame> f = AmpFrames();
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].handle, 0x3012);
  EXPECT_EQ(f[0].cid, 0x51);
  EXPECT_TRUE(BrFrames().empty()) << "nothing of it on BR/EDR";
}

// A peer request AMP cannot take is answered by the manager; the profile
// never sees it.
struct PeerCfgCase {
  const char* name;
  std::string opts;
  std::string answer;  // the result and options of our answer
};
class AmpPeerCfg : public AmpLl, public ::testing::WithParamInterface<PeerCfgCase> {};

TEST_P(AmpPeerCfg, RefusedByTheManager) {
  const PeerCfgCase& c = GetParam();
  Sig("0c 07 05 00 " + U16(kPsm) + " 50 00 01");
  Signalling();
  g_ev.clear();
  Sig("04 02 " + Len("40 00 00 00 " + c.opts) + " 40 00 00 00 " + c.opts);
  const Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 6) + sig[0].substr(12), "05 02 50 00 00 00 " + c.answer);
  EXPECT_TRUE(g_ev.empty()) << "slot 3 not called";
  EXPECT_EQ(Llcb(0x40)->substate, AMP_WAIT_CONFIG);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmpPeerCfg,
    ::testing::Values(PeerCfgCase{"no_flow_spec", ErtmOpt(), "01 00 " + BeFlowOpt()},
                      PeerCfgCase{"flush_timeout_too", ErtmOpt() + " " + BeFlowOpt() + " 02 02 ff ff", "01 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the peer sends while the AMP configuration is still finishing
// reaches the profile after its configuration confirm, in order.
TEST_F(AmpLl, DataDuringConfigurationWaitsForTheConfirm) {
  uint16_t cid = 0;
  uint8_t our_id = 0;
  ASSERT_NO_FATAL_FAILURE(PendOnAmp(&cid, &our_id));
  CmdStatus(0x0439);
  LogicalLinkComplete(0, 0x0012);
  g_ev.clear();
  // The link is up, the peer's final answer not yet here.
  PeerFrame(0x0012, cid, I(0, 0), Pat(1, 10));
  PeerFrame(0x0012, cid, I(1, 0), Pat(2, 11));
  EXPECT_TRUE(g_rx.empty()) << "held";
  Sig(Fmt("05 %02x 06 00 40 00 00 00 00 00", our_id));
  EXPECT_EQ(g_ev, (Strs{"cfg_cfm 0040 0", "data 0040 10", "data 0040 11"}));
  ASSERT_EQ(g_rx.size(), 2u);
  EXPECT_EQ(g_rx[0], Pat(1, 10));
  EXPECT_EQ(g_rx[1], Pat(2, 11));
}

// A peer repeating its move request gets one move, one logical link.
TEST_F(AmpLl, RepeatedPeerMoveRequestsMakeOneMove) {
  const uint16_t cid = OpenOnBrEdr();
  for (int i = 0; i < 50; ++i) Sig(Fmt("0e %02x 03 00 50 00 01", 0x20 + i));
  const Strs sig = Signalling();
  EXPECT_EQ(sig, Strs{"0f 20 04 00 50 00 01 00"}) << "pending to the first; the rest wait on it";
  EXPECT_EQ(AmpCmds().size(), 1u) << "one Create Logical Link";
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 1);
  CmdStatus(0x0438);
  LogicalLinkComplete(0, 0x0018);
  Sig("10 60 04 00 50 00 00 00");
  EXPECT_EQ(Llcb(cid)->state, LOG_LINK_OPERATIONAL);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 1);
}

// A guaranteed flow gets its own logical link, made with the two
// sides' flow parameters as they are and found again by its identifier.
TEST_F(AmpLl, GuaranteedChannelMakesItsOwnLogicalLink) {
  const uint16_t cid = 0x40;
  tL2CAP_CFG_INFO req{};
  ASSERT_NO_FATAL_FAILURE(GuaranteedChannelRequested(&req));
  EXPECT_EQ(req.ext_flow_spec.id, 2) << "guaranteed identifiers start at 2";
  const uint8_t our_id = Ccb(cid)->local_id;
  const std::string ours = "06 10 02 02 " + U16(600) + " 10 27 00 00 20 4e 00 00 30 75 00 00";
  const std::string theirs = "06 10 07 02 " + U16(500) + " 10 27 00 00 20 4e 00 00 30 75 00 00";
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_NE(sig[0].find(ours), std::string::npos) << "our request carries our flow parameters";
  Sig("04 02 " + Len("40 00 00 00 " + ErtmOpt() + " " + theirs) + " 40 00 00 00 " + ErtmOpt() + " " + theirs);
  Sig(Fmt("05 %02x ", our_id) + Len("40 00 00 00 04 00 " + ours) + " 40 00 00 00 04 00 " + ours);
  Strs cmds = AmpCmds();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], "39 04 21 05 " + ours.substr(6) + " " + theirs.substr(6)) << "transmit ours, receive theirs";
  CmdStatus(0x0439);
  LogicalLinkComplete(0, 0x0019, 7);  // another flow's link: not ours
  EXPECT_EQ(Llcb(cid)->substate, AMP_WAIT_CONFIG_IND_FIN_RSP);
  LogicalLinkComplete(0, 0x0020, 2);
  EXPECT_EQ(Llcb(cid)->ll_handle, 0x0020);
  EXPECT_EQ(amp_pl_be.count, 0) << "not the best-effort link";
}

// The peer's final answer to our guaranteed flow, while the logical link is
// being made: a rejection that offers a flow of our size and rate, no slower
// than ours, becomes our flow, which the profile is told with the rejection;
// any other answer leaves our flow as it was.
std::string Flow(uint8_t stype, uint16_t sdu, uint32_t inter, uint32_t lat, uint32_t flush) {
  return Fmt("06 10 02 %02x ", stype) + U16(sdu) + " " + U32(inter) + " " + U32(lat) + " " + U32(flush);
}
struct CounterCase {
  const char* name;
  std::string rsp;  // result, flags' second byte and options of the peer's final response
  tL2CAP_EXT_FLOW_SPEC want;
};
constexpr tL2CAP_EXT_FLOW_SPEC kOurFlow = {2, 2, 600, 10000, 20000, 30000};
class AmpCounter : public AmpLl, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(AmpCounter, ARejectedGuaranteedFlowTakesThePeersCounterProposal) {
  const CounterCase& c = GetParam();
  const uint16_t cid = 0x40;
  tL2CAP_CFG_INFO req{};
  ASSERT_NO_FATAL_FAILURE(GuaranteedChannelRequested(&req));
  const uint8_t our_id = Ccb(cid)->local_id;
  const std::string mine = Flow(2, 600, 10000, 20000, 30000);
  const std::string theirs = Flow(2, 500, 10000, 20000, 30000);
  Sig("04 02 " + Len("40 00 00 00 " + ErtmOpt() + " " + theirs) + " 40 00 00 00 " + ErtmOpt() + " " + theirs);
  Sig(Fmt("05 %02x ", our_id) + Len("40 00 00 00 04 00 " + mine) + " 40 00 00 00 04 00 " + mine);
  ASSERT_EQ(AmpCmds().size(), 1u) << "Accept Logical Link";
  CmdStatus(0x0439);
  ASSERT_EQ(Llcb(cid)->substate, AMP_WAIT_CONFIG_IND_FIN_RSP);
  g_ev.clear();
  g_cfm_flow = {};
  Sig(Fmt("05 %02x ", our_id) + Len("40 00 00 00 " + c.rsp) + " 40 00 00 00 " + c.rsp);
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0].substr(0, 12), "cfg_cfm 0040");
  ASSERT_NE(Llcb(cid), nullptr);
  const tL2CAP_EXT_FLOW_SPEC& got = Llcb(cid)->own_cfg.ext_flow_spec;
  for (const tL2CAP_EXT_FLOW_SPEC* f : {&got, static_cast<const tL2CAP_EXT_FLOW_SPEC*>(&g_cfm_flow)}) {
    EXPECT_EQ(f->id, c.want.id);
    EXPECT_EQ(f->stype, c.want.stype);
    EXPECT_EQ(f->max_sdu_size, c.want.max_sdu_size);
    EXPECT_EQ(f->sdu_inter_time, c.want.sdu_inter_time);
    EXPECT_EQ(f->access_latency, c.want.access_latency);
    EXPECT_EQ(f->flush_timeout, c.want.flush_timeout);
  }
  EXPECT_EQ(AmpCmds().size(), 1u) << "the logical link being made is cancelled";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AmpCounter,
    ::testing::Values(
        CounterCase{"FasterAccessShorterFlush", "05 00 " + Flow(2, 600, 10000, 15000, 25000), {2, 2, 600, 10000, 15000, 25000}},
        CounterCase{"FasterAccessOnly", "05 00 " + Flow(2, 600, 10000, 15000, 30000), {2, 2, 600, 10000, 15000, 30000}},
        CounterCase{"SlowerAccess", "05 00 " + Flow(2, 600, 10000, 25000, 30000), kOurFlow},
        CounterCase{"LongerFlush", "05 00 " + Flow(2, 600, 10000, 15000, 35000), kOurFlow},
        CounterCase{"OtherSduSize", "05 00 " + Flow(2, 500, 10000, 15000, 30000), kOurFlow},
        CounterCase{"OtherRate", "05 00 " + Flow(2, 600, 20000, 15000, 30000), kOurFlow},
        CounterCase{"BestEffort", "05 00 " + Flow(1, 600, 10000, 15000, 30000), kOurFlow},
        CounterCase{"WithAnMtuOption", "05 00 01 02 " + U16(600) + " " + Flow(2, 600, 10000, 15000, 30000), kOurFlow},
        CounterCase{"TheSameFlow", "05 00 " + Flow(2, 600, 10000, 20000, 30000), kOurFlow},
        CounterCase{"AnotherResult", "01 00 " + Flow(2, 600, 10000, 15000, 30000), kOurFlow}),
    [](const ::testing::TestParamInfo<CounterCase>& i) { return std::string(i.param.name); });

// Service types that contradict once both sides committed end the channel.
TEST_F(AmpLl, MismatchedServiceTypesDropTheChannel) {
  const uint16_t cid = 0x40;
  tL2CAP_CFG_INFO req{};
  ASSERT_NO_FATAL_FAILURE(GuaranteedChannelRequested(&req));
  Signalling();
  g_ev.clear();
  Sig("04 02 " + Len("40 00 00 00 " + ErtmOpt() + " " + BeFlowOpt()) + " 40 00 00 00 " + ErtmOpt() + " " + BeFlowOpt());
  EXPECT_EQ(g_ev, Strs{Fmt("disc_ind %04x 0", cid)});
  Strs sig = Signalling();
  ASSERT_EQ(sig.size(), 1u);
  EXPECT_EQ(sig[0].substr(0, 2), "06") << "Disconnection Request";
  EXPECT_TRUE(AmpCmds().empty());
  Sig(Fmt("07 %s 04 00 50 00 40 00", sig[0].substr(3, 2).c_str()));
  EXPECT_EQ(Llcb(cid), nullptr);
  EXPECT_EQ(amp_cb.lc.pl.num_llcbs, 0);
}
}  // namespace
}  // namespace l2ctest
