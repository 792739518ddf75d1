// The daemon with a test PSM, for the L2CAP system test (there is no host
// bridge to register one through yet). It runs hvpd's own start-up with the
// given arguments; once the device is up it registers PSM 0x1001 in the
// protocol task and, by L2C_PEER_MODE, either waits for a peer ("listen",
// page scan on) or connects to L2C_PEER_ADDR ("connect"). Each side sends
// 1 MB of a known pattern as soon as the channel is open and checks what it
// receives; the connecting side then pings and disconnects. Progress lines
// go to the file L2C_PEER_OUT. L2C_PEER_SEC=auth makes the listener's PSM
// need authentication for incoming channels (both sides then pair without
// input or output, and the connecting side first runs an SDP search, whose
// channel on PSM 1 needs nothing).
// L2C_PEER_FCR picks the channel mode: "ertm" (both sides send, every byte
// must arrive once and in order) or "stream" (only the connecting side
// sends, SDUs numbered; the listener checks that what arrives is whole and
// in order and counts what was lost; the connector disconnects a while after
// its last SDU). L2C_PEER_TOTAL sets the bytes each side sends, L2C_PEER_SDU
// the size of its SDUs (600; the channel's MTU is raised to fit). The open and
// done lines end with the monotonic time in ms.
// L2C_PEER_FLOOD=1 makes the connector a hostile peer first: it brings the
// link up with a ping and floods it with C-frames of every signalling
// command type (tests/support/l2c_flood.h), one step a second ("flood step
// NAME frames=N"), then "flood done ms=.." and opens its channel as usual;
// after the data it runs 150 SDP searches one after another ("sdp cycles
// ok=.. bad=..") before its ping. The listener writes "pools p2=.. p3=..
// p4=.. ccbs=.. links=.. dropped=.." every second while the values change.
// L2C_PEER_AMP=CRITERIA opens the channel through the AMP manager with those
// criteria (both sides then need authentication and encryption, as an AMP
// link does): "ctrl N" follows the open line with the controller id the
// channel runs on, and "amp link up|down" each physical-link change; the
// BR/EDR link is then kept up after the channel. "on ctrl N" notes each
// change of the controller under the channel (a move); L2C_PEER_AS_THRES
// sets the auto-switch thresholds (bytes a second).
// L2C_PEER_CROSS=1 (with L2C_PEER_AMP) makes the listener open a channel of
// its own to the peer once their link is encrypted, so that both sides open
// at once; every channel then carries its data both ways, and each side
// ends the channel it opened.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include <time.h>

#include "amp/amp_api.h"
#include "amp/amp_int.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "runtime/btu/btu.h"
#include "runtime/hci/hcimsgs.h"
#include "sdp/sdp_api.h"
#include "tests/support/l2c_flood.h"
#include "tests/support/peer_daemon.h"

namespace {

constexpr uint16_t kPsm = 0x1001;
uint32_t kTotal = 1024 * 1024;
bool g_auth = false;
uint16_t kSdu = 600;
uint8_t g_mode = L2CAP_FCR_BASIC_MODE;
uint32_t g_sdus_rcvd = 0, g_last_sdu = 0xFFFFFFFF;
tGKI_TIMER_LIST_ENTRY g_disc_tle;
tL2CAP_ERTM_INFO g_ertm = {L2CAP_FCR_BASIC_MODE, L2CAP_FCR_CHAN_OPT_BASIC, 3, 3, 3, 3};

tL2CAP_CFG_INFO OurCfg() {
  tL2CAP_CFG_INFO cfg{};
  // Room for the SDUs both sides send, never below what the channel had.
  const uint16_t mtu = std::max<uint16_t>(kSdu, g_mode != L2CAP_FCR_BASIC_MODE ? 1000 : L2CAP_DEFAULT_MTU);
  if (g_mode != L2CAP_FCR_BASIC_MODE) {
    cfg.mtu_present = TRUE;
    cfg.mtu = mtu;
    cfg.fcr_present = TRUE;
    cfg.fcr = {g_mode, 10, 20, 0, 0, mtu};
  } else if (mtu > L2CAP_DEFAULT_MTU) {
    cfg.mtu_present = TRUE;
    cfg.mtu = mtu;
  }
  return cfg;
}

bool g_connect = false;
bool g_cross = false;
BD_ADDR g_peer{};
const char* g_out = nullptr;
uint16_t g_cid = 0;  // the first channel: the one watched and ended
// One channel: `out` when this side opened it (its data pattern and role).
struct Chan {
  uint16_t cid = 0;
  bool out = false;
  bool cfg_in = false, cfg_out = false, open = false;
  uint32_t sent = 0, rcvd = 0;
  bool bad = false, done = false, acked_all = false;
};
Chan g_chans[2];
Chan* ChanOf(uint16_t cid) {
  for (Chan& c : g_chans)
    if (c.cid != 0 && c.cid == cid) return &c;
  return nullptr;
}
Chan* NewChan(uint16_t cid, bool out) {
  for (Chan& c : g_chans) {
    if (c.cid == 0) {
      c = Chan{};
      c.cid = cid;
      c.out = out;
      if (g_cid == 0 || (out && !ChanOf(g_cid)->out)) g_cid = cid;
      return &c;
    }
  }
  return nullptr;
}
bool g_bad = false;  // the streaming check's
tGKI_TIMER_LIST_ENTRY g_tle;
bool g_amp = false;
tAMP_CONN_CRITERIA g_criteria = 0;

// The channel calls, through the AMP manager in AMP mode.
uint8_t DataWrite(uint16_t cid, BT_HDR* p) {
  if (!g_amp) return L2CA_DataWrite(cid, p);
  const uint8_t r = AMP_DataWrite(cid, p);
  return r == 0 ? L2CAP_DW_FAILED : r == 2 ? L2CAP_DW_CONGESTED : L2CAP_DW_SUCCESS;
}
void ConfigReq(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  if (g_amp) AMP_ConfigReq(lcid, p_cfg);
  else L2CA_ConfigReq(lcid, p_cfg);
}
void DisconnectReq(uint16_t lcid) {
  if (g_amp) AMP_DisconnectReq(lcid);
  else L2CA_DisconnectReq(lcid);
}
uint8_t CtrlOf(uint16_t lcid) {
  const tAMP_LLCB* l = amp_find_llcb_by_cid(lcid);
  return l != nullptr && l->p_pl != nullptr ? l->ctrl_id : 0;
}


void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  hvp::test::append_line(g_out, fmt, ap);
  va_end(ap);
}

void CheckDone(Chan& c);

// Monotonic milliseconds, for the benchmark's timing of open .. done.
unsigned long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000 + static_cast<unsigned long long>(ts.tv_nsec) / 1000000;
}

// Each second in AMP mode: the controller the channel runs on, noted when it changes.
tGKI_TIMER_LIST_ENTRY g_watch_tle;
int g_watch_ctrl = -1;
bool g_watching = false;
void WatchCtrl(tGKI_TIMER_LIST_ENTRY*) {
  if (g_cid == 0) return;
  const int c = CtrlOf(g_cid);
  if (c != g_watch_ctrl) Note("on ctrl %d ms=%llu", c, NowMs());
  g_watch_ctrl = c;
  g_watch_tle.param = reinterpret_cast<uintptr_t>(&WatchCtrl);
  btu_start_timer(&g_watch_tle, BTU_TTYPE_USER_FUNC, 1);
}

void Pump(Chan& c) {
  while (c.open && c.sent < kTotal) {
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p == nullptr) return;
    const uint16_t n = static_cast<uint16_t>(kTotal - c.sent < kSdu ? kTotal - c.sent : kSdu);
    p->offset = L2CAP_MIN_OFFSET + 8;
    p->len = n;
    p->layer_specific = 0;
    p->event = 0;
    uint8_t* d = bt_hdr_data(p);
    for (uint16_t i = 0; i < n; ++i) d[i] = hvp::test::stream_byte(c.sent + i, c.out ? 1 : 0);
    if (g_mode == L2CAP_FCR_STREAM_MODE) {
      // SDU number first: the listener checks each SDU on its own.
      const uint32_t k = c.sent / kSdu;
      for (int b = 0; b < 4; ++b) d[b] = static_cast<uint8_t>(k >> (8 * b));
    }
    const uint8_t r = DataWrite(c.cid, p);
    if (r == L2CAP_DW_FAILED) {
      Note("write failed at %u", c.sent);
      return;
    }
    c.sent += n;
    if (r == L2CAP_DW_CONGESTED) return;  // on again when the congestion clears
  }
  CheckDone(c);
}

void Opened(Chan& c) {
  if (c.open || !c.cfg_in || !c.cfg_out) return;
  c.open = true;
  Note("open %04x mode %d ms=%llu", c.cid, L2CA_GetChnlFcrMode(c.cid), NowMs());
  if (g_amp) {
    Note("ctrl %d", CtrlOf(c.cid));
    if (!g_watching) {
      g_watching = true;
      WatchCtrl(&g_watch_tle);
    }
  }
  if (g_mode == L2CAP_FCR_STREAM_MODE && !c.out) return;  // streaming: the connector sends
  Pump(c);
}

void ConnInd(const BD_ADDR bda, uint16_t lcid, uint16_t, uint8_t id) {
  if (NewChan(lcid, false) == nullptr) {
    Note("no room for channel %04x", lcid);
    return;
  }
  if (g_amp) L2CA_SetIdleTimeoutByBdAddr(bda, 0xFFFF);
  if (g_amp) AMP_ConnectRsp(bda, id, lcid, L2CAP_CONN_OK, 0, &g_ertm, nullptr);
  else L2CA_ErtmConnectRsp(bda, id, lcid, L2CAP_CONN_OK, 0, &g_ertm);
  tL2CAP_CFG_INFO cfg = OurCfg();
  ConfigReq(lcid, &cfg);
}
void ConnCfm(uint16_t lcid, uint16_t result) {
  Note("conn_cfm %d", result);
  if (result != 0 || ChanOf(lcid) == nullptr) return;
  tL2CAP_CFG_INFO cfg = OurCfg();
  ConfigReq(lcid, &cfg);
}
void CfgInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  p_cfg->result = L2CAP_CFG_OK;
  p_cfg->mtu_present = FALSE;
  if (g_amp) AMP_ConfigRsp(lcid, p_cfg);
  else L2CA_ConfigRsp(lcid, p_cfg);
  if (Chan* c = ChanOf(lcid)) {
    c->cfg_in = true;
    Opened(*c);
  }
}
void CfgCfm(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  if (p_cfg->result != L2CAP_CFG_OK) {
    Note("cfg_cfm %d", p_cfg->result);
    return;
  }
  if (Chan* c = ChanOf(lcid)) {
    c->cfg_out = true;
    Opened(*c);
  }
}
void DiscInd(uint16_t lcid, BOOLEAN ack) {
  if (g_mode == L2CAP_FCR_STREAM_MODE && !g_connect) {
    Note("stream rx sdus=%u last=%u %s", g_sdus_rcvd, g_last_sdu, g_bad ? "BAD" : "ok");
  }
  Note("disc_ind %d ms=%llu", ack, NowMs());
  if (ack) {
    if (g_amp) AMP_DisconnectRsp(lcid);
    else L2CA_DisconnectRsp(lcid);
  }
}
void DiscCfm(uint16_t, uint16_t result) { Note("disc_cfm %d ms=%llu", result, NowMs()); }
void StreamData(BT_HDR* p) {
  const uint8_t* d = bt_hdr_data(p);
  if (p->len < 4) {
    g_bad = true;
  } else {
    const uint32_t k = d[0] | (d[1] << 8) | (d[2] << 16) | (static_cast<uint32_t>(d[3]) << 24);
    if (g_last_sdu != 0xFFFFFFFF && k <= g_last_sdu) g_bad = true;  // twice or out of order
    const uint64_t at = static_cast<uint64_t>(k) * kSdu;
    if (at >= kTotal || p->len != (kTotal - at < kSdu ? kTotal - at : kSdu)) g_bad = true;
    for (uint16_t i = 4; i < p->len && !g_bad; ++i) {
      if (d[i] != hvp::test::stream_byte(static_cast<uint32_t>(at) + i, 1)) g_bad = true;
    }
    if (g_bad) Note("bad sdu %u len %u", k, p->len);
    g_last_sdu = k;
  }
  ++g_sdus_rcvd;
  GKI_freebuf(p);
}

void Data(uint16_t lcid, BT_HDR* p) {
  if (g_mode == L2CAP_FCR_STREAM_MODE) {
    StreamData(p);
    return;
  }
  Chan* c = ChanOf(lcid);
  if (c == nullptr) {
    GKI_freebuf(p);
    return;
  }
  const uint8_t* d = bt_hdr_data(p);
  for (uint16_t i = 0; i < p->len && !c->bad; ++i) {
    if (d[i] != hvp::test::stream_byte(c->rcvd + i, c->out ? 0 : 1)) {
      c->bad = true;
      Note("bad byte at %u", c->rcvd + i);
    }
  }
  c->rcvd += p->len;
  GKI_freebuf(p);
  CheckDone(*c);
}
void Cong(uint16_t lcid, BOOLEAN congested) {
  if (Chan* c = ChanOf(lcid); c != nullptr && !congested) Pump(*c);
}

void DiscLater(tGKI_TIMER_LIST_ENTRY*);

void PingDone(uint16_t result) {
  Note("ping %d", result);
  if (g_mode == L2CAP_FCR_ERTM_MODE) {
    // The peer may still be waiting for our acknowledgement of its last
    // frames (a lost one is asked for again by its 2 s poll, and a lost
    // answer to that after its 12 s monitor timer): give it that time.
    // A channel that may move by its traffic is given the time to move back
    // on its quiet.
    g_disc_tle.param = reinterpret_cast<uintptr_t>(&DiscLater);
    btu_start_timer(&g_disc_tle, BTU_TTYPE_USER_FUNC, g_criteria & AMP_AUTOSWITCH_ALLOWED ? 30 : 15);
    return;
  }
  DisconnectReq(g_cid);
}

void DiscLater(tGKI_TIMER_LIST_ENTRY*) { DisconnectReq(g_cid); }

bool g_flood = false;
void SdpCycles();

void CheckDone(Chan& c) {
  if (g_mode == L2CAP_FCR_STREAM_MODE) {
    if (c.done || !c.out || c.sent < kTotal) return;
    c.done = true;
    Note("stream tx=%u", c.sent);
    g_disc_tle.param = reinterpret_cast<uintptr_t>(&DiscLater);
    btu_start_timer(&g_disc_tle, BTU_TTYPE_USER_FUNC, 5);  // the queue drains first
    return;
  }
  if (c.done || c.sent < kTotal || c.rcvd < kTotal) return;
  // In ERTM what was written may still be on its way: wait for the peer's
  // acknowledgement of the last frame.
  // (The AMP manager reports no completions: the peer's own check of what
  // it got stands for them.)
  if (g_mode == L2CAP_FCR_ERTM_MODE && !c.acked_all && !g_amp) return;
  c.done = true;
  if (g_cross) Note("done %04x tx=%u rx=%u %s ms=%llu", c.cid, c.sent, c.rcvd, c.bad ? "BAD" : "ok", NowMs());
  else Note("done tx=%u rx=%u %s ms=%llu", c.sent, c.rcvd, c.bad ? "BAD" : "ok", NowMs());
  if (!c.out) return;
  if (g_flood) {
    SdpCycles();
    return;
  }
  L2CA_Ping(g_peer, PingDone);
}

alignas(8) uint8_t g_sdp_db[2048];
tSDP_DISCOVERY_DB* SdpDb() {
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1002;  // the public browse group
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_sdp_db);
  SDP_InitDiscoveryDb(db, sizeof g_sdp_db, 1, &uuid, 0, nullptr);
  return db;
}

void ConnectChannel() {
  const uint16_t cid = g_amp ? AMP_ConnectReq(kPsm, g_peer, &g_ertm, nullptr)
                             : L2CA_ErtmConnectReq(kPsm, g_peer, g_mode != L2CAP_FCR_BASIC_MODE ? &g_ertm : nullptr);
  if (cid != 0) NewChan(cid, true);
  Note("connecting %04x", cid);
}

void Encrypted(const uint8_t*, void*, tBTM_STATUS result) {
  Note("encrypted %d", result);
  // The BR/EDR link stays when the channel goes, so that the AMP link's own
  // idle end shows.
  L2CA_SetIdleTimeoutByBdAddr(g_peer, 0xFFFF);
  ConnectChannel();
}

void SdpDone(tSDP_STATUS status) {
  Note("sdp %d", status);
  // An AMP link is made only over a paired, encrypted BR/EDR link, which a
  // dynamic PSM's own check leaves to its user: pair and encrypt first.
  if (g_amp) {
    BTM_SetEncryption(g_peer, Encrypted, nullptr);  // answers through Encrypted, at once or later
    return;
  }
  ConnectChannel();
}

void TxDone(uint16_t lcid, uint16_t count) {
  Chan* c = ChanOf(lcid);
  if (c != nullptr && count == 0xFFFF && c->sent >= kTotal) {
    c->acked_all = true;
    CheckDone(*c);
  }
}

// The hostile part of the connector (L2C_PEER_FLOOD).
std::vector<hvp::test::FloodStep> g_steps;
size_t g_step = 0;
uint8_t g_flood_id = 0;
tGKI_TIMER_LIST_ENTRY g_flood_tle;
int g_sdp_left = 150, g_sdp_ok = 0, g_sdp_bad = 0;
tSDP_DISCOVERY_DB* SdpDb();

void SdpCycleDone(tSDP_STATUS status) {
  (status == 0 ? g_sdp_ok : g_sdp_bad)++;
  SdpCycles();
}

void SdpCycles() {
  while (g_sdp_left > 0) {
    --g_sdp_left;
    if (SDP_ServiceSearchRequest(g_peer, SdpDb(), SdpCycleDone)) return;
    ++g_sdp_bad;
  }
  Note("sdp cycles ok=%d bad=%d", g_sdp_ok, g_sdp_bad);
  L2CA_Ping(g_peer, PingDone);
}

void FloodTick(tGKI_TIMER_LIST_ENTRY*) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(g_peer);
  if (p_lcb == nullptr || p_lcb->link_state != LINK_CONNECTED) {
    Note("flood link lost");
    return;
  }
  btu_start_timer(&p_lcb->timer_entry, BTU_TTYPE_L2CAP_LINK, 30);  // no idle end meanwhile
  if (g_step < g_steps.size()) {
    const hvp::test::FloodStep& st = g_steps[g_step++];
    const int n = hvp::test::flood_push(p_lcb, st, 24, st.count > 168 ? 2 : 24, &g_flood_id);
    Note("flood step %s frames=%d", st.name, n);
  } else if (p_lcb->link_xmit_data_q.count == 0) {
    Note("flood done ms=%llu", NowMs());
    ConnectChannel();
    return;
  }
  btu_start_timer(&g_flood_tle, BTU_TTYPE_USER_FUNC, 1);
}

void FloodLinkUp(uint16_t result) {
  Note("flood link %d", result);
  g_steps = hvp::test::flood_steps();
  g_flood_tle.param = reinterpret_cast<uintptr_t>(&FloodTick);
  btu_start_timer(&g_flood_tle, BTU_TTYPE_USER_FUNC, 1);
}

// The listener's view of what a peer may hold.
tGKI_TIMER_LIST_ENTRY g_pools_tle;
std::string g_last_pools;
bool g_cross_opened = false;
void PoolsTick(tGKI_TIMER_LIST_ENTRY*) {
  // Crossing: open ours once the peer's link is encrypted, as the peer
  // opens its own then.
  for (const tL2C_LCB& l : l2cb.lcb_pool) {
    uint8_t flags = 0;
    if (!g_cross || g_cross_opened || !l.in_use || !BTM_GetSecurityFlags(l.remote_bd_addr, &flags) ||
        (flags & BTM_SEC_ENCRYPTED) == 0)
      continue;
    g_cross_opened = true;
    std::memcpy(g_peer, l.remote_bd_addr, BD_ADDR_LEN);
    L2CA_SetIdleTimeoutByBdAddr(g_peer, 0xFFFF);
    Note("cross open ms=%llu", NowMs());
    ConnectChannel();
  }
  int ccbs = 0, links = 0;
  for (const tL2C_CCB& c : l2cb.ccb_pool) ccbs += c.in_use ? 0 : 1;
  for (const tL2C_LCB& l : l2cb.lcb_pool) links += l.in_use ? 1 : 0;
  char line[128];
  std::snprintf(line, sizeof line, "pools p2=%u p3=%u p4=%u ccbs=%d links=%d dropped=%u",
                GKI_poolfreecount(GKI_POOL_ID_2), GKI_poolfreecount(GKI_POOL_ID_3), GKI_poolfreecount(GKI_POOL_ID_4),
                ccbs, links, L2CA_DroppedAnswers());
  if (g_last_pools != line) Note("%s ms=%llu", line, NowMs());
  g_last_pools = line;
  btu_start_timer(&g_pools_tle, BTU_TTYPE_USER_FUNC, 1);
}

tL2CAP_APPL_INFO g_info = {ConnInd, ConnCfm, nullptr, CfgInd, CfgCfm, DiscInd, DiscCfm, nullptr, Data, Cong, TxDone};
tAMP_APPL_INFO g_amp_info = {ConnInd, ConnCfm, nullptr, CfgInd,  CfgCfm,  DiscInd, DiscCfm, nullptr,
                             nullptr, nullptr, nullptr, nullptr, Data,    Cong,    nullptr};
void AmpStatus(uint8_t, const tAMP_STATUS_DATA* p) {
  if (p != nullptr) Note("amp link %s ms=%llu", p->link_up ? "up" : "down", NowMs());
}

// With authentication on, this helper is the user at both ends: it takes
// over the security callbacks from the device-management module (whose
// questions would otherwise wait for a framework) and confirms the pairing.
uint8_t ConfirmPairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) {
    BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  }
  return 0;
}
const tBTM_APPL_INFO kPairingUser = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ConfirmPairing};

// Runs in the protocol task.
void OnUp(tGKI_TIMER_LIST_ENTRY*) {
  btm_cb.security_mode = 2;  // no remote-features step yet to learn the peer's support
  if (g_auth) {
    btm_cb.devcb.loc_io_caps = 3;  // no input, no output: the pairing confirms itself
    BTM_SecRegister(&kPairingUser);
  }
  // An AMP link needs a simple-pairing key on an encrypted link, both ways.
  const uint16_t in_sec = static_cast<uint16_t>(BTM_SEC_IN_AUTHENTICATE | (g_amp ? BTM_SEC_IN_ENCRYPT : 0));
  BTM_SetSecurityLevel(FALSE, "l2c_peer", 60, g_auth && !g_connect ? in_sec : uint16_t{BTM_SEC_NONE}, kPsm, 0, 0);
  BTM_SetSecurityLevel(TRUE, "l2c_peer", 60, g_amp ? BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT : BTM_SEC_NONE,
                       kPsm, 0, 0);
  if (g_amp) {
    if (const char* t = std::getenv("L2C_PEER_AS_THRES")) {
      const uint32_t n = static_cast<uint32_t>(std::strtoul(t, nullptr, 10));
      AMP_SetAsThreshold(n, n);
    }
    if (AMP_Register(kPsm, &g_amp_info, g_criteria) == 0) Note("amp register failed");
    AMP_RegisterForStatusNotif(AmpStatus, TRUE, 1);
  } else {
    L2CA_Register(kPsm, &g_info);
  }
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  Note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  if (g_connect && g_auth) {
    tSDP_UUID uuid{};
    uuid.len = 2;
    uuid.uu.uuid16 = 0x1002;  // the public browse group
    auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_sdp_db);
    if (!SDP_InitDiscoveryDb(db, sizeof g_sdp_db, 1, &uuid, 0, nullptr) || !SDP_ServiceSearchRequest(g_peer, db, SdpDone)) {
      Note("sdp not started");
      SdpDone(1);
    }
  } else if (g_connect && g_flood) {
    if (!L2CA_Ping(g_peer, FloodLinkUp)) Note("flood ping not started");
  } else if (g_connect) {
    ConnectChannel();
    Note("connecting %04x", g_cid);
  } else {
    btsnd_hcic_write_scan_enable(0x02);
    g_pools_tle.param = reinterpret_cast<uintptr_t>(&PoolsTick);
    PoolsTick(&g_pools_tle);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("L2C_PEER_MODE");
  g_out = std::getenv("L2C_PEER_OUT");
  if (mode == nullptr || g_out == nullptr) {
    std::fprintf(stderr, "l2c_peer: L2C_PEER_MODE and L2C_PEER_OUT are needed\n");
    return 2;
  }
  g_connect = std::strcmp(mode, "connect") == 0;
  const char* sec = std::getenv("L2C_PEER_SEC");
  g_auth = sec != nullptr && std::strcmp(sec, "auth") == 0;
  if (const char* fcr = std::getenv("L2C_PEER_FCR")) {
    if (std::strcmp(fcr, "ertm") == 0) g_mode = L2CAP_FCR_ERTM_MODE;
    if (std::strcmp(fcr, "stream") == 0) g_mode = L2CAP_FCR_STREAM_MODE;
    g_ertm.preferred_mode = g_mode;
    g_ertm.allowed_modes = static_cast<uint8_t>(L2CAP_FCR_CHAN_OPT_BASIC |
                                                (g_mode == L2CAP_FCR_ERTM_MODE ? L2CAP_FCR_CHAN_OPT_ERTM : 0) |
                                                (g_mode == L2CAP_FCR_STREAM_MODE ? L2CAP_FCR_CHAN_OPT_STREAM : 0));
  }
  if (const char* flood = std::getenv("L2C_PEER_FLOOD")) g_flood = std::strcmp(flood, "1") == 0;
  if (const char* amp = std::getenv("L2C_PEER_AMP")) {
    g_amp = true;
    g_criteria = static_cast<tAMP_CONN_CRITERIA>(std::strtoul(amp, nullptr, 0));
  }
  if (const char* cross = std::getenv("L2C_PEER_CROSS")) g_cross = g_amp && std::strcmp(cross, "1") == 0;
  if (const char* total = std::getenv("L2C_PEER_TOTAL")) kTotal = static_cast<uint32_t>(std::strtoul(total, nullptr, 10));
  if (const char* sdu = std::getenv("L2C_PEER_SDU")) {
    const unsigned long n = std::strtoul(sdu, nullptr, 10);
    if (n < 8 || n > L2CAP_MTU_SIZE) {
      std::fprintf(stderr, "l2c_peer: L2C_PEER_SDU must be 8..%u\n", L2CAP_MTU_SIZE);
      return 2;
    }
    kSdu = static_cast<uint16_t>(n);
  }
  if (g_connect && !hvp::test::parse_peer_addr(std::getenv("L2C_PEER_ADDR"), g_peer)) return 2;
  hvp::test::start_when_up(&g_tle, &OnUp);
  return hvpd_main(argc, argv);
}
