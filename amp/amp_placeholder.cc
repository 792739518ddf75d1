/*
 * Relays AMP users' calls straight to L2CAP and routes L2CAP's callbacks back to the user that
 * owns the channel. L2CAP's callbacks mostly carry only a channel id, so one static control block
 * keeps a table of registrations and a table mapping channel ids to them. A user registers a PSM
 * first; channels are then recorded on an incoming connect indication or an outgoing connect
 * request, and forgotten on refusal, disconnect or deregistration. The tables have no lock, so
 * callers must not enter from several threads at once.
 */
#include "amp/amp_placeholder.h"

#include <array>

namespace {

struct tAMP_APPL {
  uint8_t in_use;
  uint16_t psm;  // as L2CAP assigned it
  tAMP_APPL_INFO info;
  tAMP_CONN_CRITERIA criteria;  // kept, unused: BR/EDR only
};

struct tAMP_CHNL {
  uint8_t in_use;
  uint16_t lcid;
  // Index into the registration table, not a PSM. It is stored in eight bits, so AMP_MAX_APPL must
  // not exceed 256.
  uint8_t appl;
};

struct tAMP_PH_CB {
  std::array<tAMP_APPL, AMP_MAX_APPL> appl;
  std::array<tAMP_CHNL, AMP_MAX_CHNL> chnl;
  // The registration whose connect request is in progress: L2CAP may confirm
  // before the channel id is known here.
  int connecting = -1;
};

tAMP_PH_CB amp_ph_cb;

tAMP_APPL* appl_by_psm(uint16_t psm) {
  for (tAMP_APPL& a : amp_ph_cb.appl)
    if (a.in_use && a.psm == psm) return &a;
  return nullptr;
}

tAMP_CHNL* chnl_by_lcid(uint16_t lcid) {
  // The in_use test matters because a cleared entry has lcid 0 and would otherwise match a lookup
  // of 0.
  for (tAMP_CHNL& c : amp_ph_cb.chnl)
    if (c.in_use && c.lcid == lcid) return &c;
  return nullptr;
}

// Records (or re-records: L2CAP reuses ids) the channel's owner.
void chnl_record(uint16_t lcid, int appl) {
  tAMP_CHNL* p = chnl_by_lcid(lcid);
  // Runs only when the id has no entry yet, so an id never occupies two slots and lookups by first
  // match stay unambiguous.
  for (size_t i = 0; p == nullptr && i < amp_ph_cb.chnl.size(); ++i)
    if (!amp_ph_cb.chnl[i].in_use) p = &amp_ph_cb.chnl[i];
  // The table has room for more channels than L2CAP holds; when full the
  // channel's callbacks are dropped.
  if (p == nullptr) return;
  *p = {1, lcid, static_cast<uint8_t>(appl)};
}

void chnl_forget(uint16_t lcid) {
  if (tAMP_CHNL* p = chnl_by_lcid(lcid)) *p = {};
}

// The user's record of a channel, or null.
const tAMP_APPL_INFO* info_of(uint16_t lcid) {
  // This lookup can write: while a connect request is in progress, an unknown id is taken to be
  // the new channel and recorded under the connecting registration. At any other time an unknown
  // id yields null.
  tAMP_CHNL* c = chnl_by_lcid(lcid);
  if (c == nullptr) {
    if (amp_ph_cb.connecting < 0) return nullptr;
    chnl_record(lcid, amp_ph_cb.connecting);
    c = chnl_by_lcid(lcid);
    if (c == nullptr) return nullptr;
  }
  const tAMP_APPL& a = amp_ph_cb.appl[c->appl];
  return a.in_use ? &a.info : nullptr;
}

void fwd_connect_ind(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id) {
  tAMP_APPL* a = appl_by_psm(psm);
  if (a == nullptr || a->info.pAMP_ConnectInd_Cb == nullptr) {
    L2CA_ConnectRsp(bd_addr, id, lcid, L2CAP_CONN_NO_PSM, 0);
    return;
  }
  // Pointer subtraction gives the table index, so the third registration is stored as 2. Recording
  // comes before the callback because the user may answer from inside it, and a refusal there must
  // find the entry to remove.
  chnl_record(lcid, static_cast<int>(a - amp_ph_cb.appl.data()));
  a->info.pAMP_ConnectInd_Cb(bd_addr, lcid, psm, id);
}

void fwd_connect_cfm(uint16_t lcid, uint16_t result) {
  // Looked up before the entry is dropped, so a refused connection is still reported. The pointer
  // refers to the registration table, which chnl_forget leaves alone. A pending result keeps the
  // entry for the later confirmation.
  const tAMP_APPL_INFO* p = info_of(lcid);
  if (result != L2CAP_CONN_OK && result != L2CAP_CONN_PENDING) chnl_forget(lcid);
  if (p != nullptr && p->pAMP_ConnectCfm_Cb != nullptr) p->pAMP_ConnectCfm_Cb(lcid, result);
}

void fwd_connect_pnd(uint16_t lcid) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  if (p != nullptr && p->pAMP_ConnectPnd_Cb != nullptr) p->pAMP_ConnectPnd_Cb(lcid);
}

void fwd_config_ind(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  // No null test on the callback: AMP_Register rejects users lacking the two configuration
  // callbacks, the disconnect indication or the data indication.
  if (p != nullptr) p->pAMP_ConfigInd_Cb(lcid, p_cfg);
}

void fwd_config_cfm(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  if (p != nullptr) p->pAMP_ConfigCfm_Cb(lcid, p_cfg);
}

void fwd_disconnect_ind(uint16_t lcid, BOOLEAN ack_needed) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  // Forgotten before the user is told, so if the callback opens a channel that gets the same id,
  // the new entry is not erased afterwards.
  chnl_forget(lcid);
  if (p != nullptr) {
    p->pAMP_DisconnectInd_Cb(lcid, ack_needed);
  } else if (ack_needed) {
    // With no owner to acknowledge the disconnect, the reply is sent from here.
    L2CA_DisconnectRsp(lcid);
  }
}

void fwd_disconnect_cfm(uint16_t lcid, uint16_t result) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  chnl_forget(lcid);
  if (p != nullptr && p->pAMP_DisconnectCfm_Cb != nullptr) p->pAMP_DisconnectCfm_Cb(lcid, result);
}

void fwd_qos_violation(const BD_ADDR bd_addr) {
  // The event names only a device address, not a channel, so it goes to every registration that
  // has a handler.
  for (tAMP_APPL& a : amp_ph_cb.appl)
    if (a.in_use && a.info.pAMP_QoSViolationInd_Cb != nullptr) a.info.pAMP_QoSViolationInd_Cb(bd_addr);
}

void fwd_data_ind(uint16_t lcid, BT_HDR* p_buf) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  if (p == nullptr) {
    // Without an owner nobody else would release the buffer; otherwise it is handed on to the
    // user's data callback.
    GKI_freebuf(p_buf);
    return;
  }
  p->pAMP_DataInd_Cb(lcid, p_buf);
}

void fwd_congestion(uint16_t lcid, BOOLEAN congested) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  if (p != nullptr && p->pAMP_CongestionStatus_Cb != nullptr) p->pAMP_CongestionStatus_Cb(lcid, congested);
}

void fwd_tx_complete(uint16_t lcid, uint16_t count) {
  const tAMP_APPL_INFO* p = info_of(lcid);
  if (p != nullptr && p->pAMP_TxComplete_Cb != nullptr) p->pAMP_TxComplete_Cb(lcid, count);
}

constexpr tL2CAP_APPL_INFO kServerFwd = {fwd_connect_ind,    fwd_connect_cfm,   fwd_connect_pnd,
                                         fwd_config_ind,     fwd_config_cfm,    fwd_disconnect_ind,
                                         fwd_disconnect_cfm, fwd_qos_violation, fwd_data_ind,
                                         fwd_congestion,     fwd_tx_complete};
// Without a connect indication L2CAP registers a client only.
constexpr tL2CAP_APPL_INFO kClientFwd = {nullptr,            fwd_connect_cfm,   fwd_connect_pnd,
                                         fwd_config_ind,     fwd_config_cfm,    fwd_disconnect_ind,
                                         fwd_disconnect_cfm, fwd_qos_violation, fwd_data_ind,
                                         fwd_congestion,     fwd_tx_complete};

}  // namespace

// Assigning a fresh block empties both tables and puts connecting back to -1. L2CAP is not told,
// so its own registrations are unaffected.
void amp_init() { amp_ph_cb = {}; }
void amp_manager_timeout(tGKI_TIMER_LIST_ENTRY*) {}
uint8_t HCISU_AmpInit() { return 0; }
void HCISU_AmpShutdown(uint8_t) {}

// Returns the PSM L2CAP assigned, which may differ from the one asked for and is the key for later
// calls, or 0 on failure. When a PSM is registered again its slot is reused, so channels already
// recorded under that index go to the new callbacks.
uint16_t AMP_Register(uint16_t psm, const tAMP_APPL_INFO* p_cb_info, tAMP_CONN_CRITERIA default_criteria) {
  if (p_cb_info == nullptr || p_cb_info->pAMP_ConfigInd_Cb == nullptr || p_cb_info->pAMP_ConfigCfm_Cb == nullptr ||
      p_cb_info->pAMP_DisconnectInd_Cb == nullptr || p_cb_info->pAMP_DataInd_Cb == nullptr)
    return 0;
  tAMP_APPL* slot = nullptr;
  for (tAMP_APPL& a : amp_ph_cb.appl)
    if (!a.in_use) {
      slot = &a;
      break;
    }
  // Checked before calling L2CAP, so a full table leaves no registration there without an entry
  // here.
  if (slot == nullptr) return 0;
  uint16_t assigned = L2CA_Register(psm, p_cb_info->pAMP_ConnectInd_Cb != nullptr ? &kServerFwd : &kClientFwd);
  if (assigned == 0) return 0;
  // A second registration of the same PSM replaces the first, as in L2CAP.
  if (tAMP_APPL* old = appl_by_psm(assigned)) slot = old;
  *slot = {1, assigned, *p_cb_info, default_criteria};
  return assigned;
}

void AMP_Deregister(uint16_t psm) {
  L2CA_Deregister(psm);
  tAMP_APPL* a = appl_by_psm(psm);
  if (a == nullptr) return;
  // Channels refer to their owner by index, so they are cleared along with it; otherwise a later
  // registration in the same slot would inherit them.
  int idx = static_cast<int>(a - amp_ph_cb.appl.data());
  for (tAMP_CHNL& c : amp_ph_cb.chnl)
    if (c.in_use && c.appl == idx) c = {};
  *a = {};
}

uint16_t AMP_ConnectReq(uint16_t psm, const BD_ADDR bd_addr, const tL2CAP_ERTM_INFO* p_ertm_info,
                        const tSDP_UUID*) {
  tAMP_APPL* a = appl_by_psm(psm);
  if (a == nullptr) return 0;
  // Must be set before the L2CAP call, since info_of relies on it for callbacks arriving inside
  // that call, and reset afterwards so that later unknown ids are not claimed.
  amp_ph_cb.connecting = static_cast<int>(a - amp_ph_cb.appl.data());
  uint16_t lcid = p_ertm_info != nullptr ? L2CA_ErtmConnectReq(psm, bd_addr, p_ertm_info) : L2CA_ConnectReq(psm, bd_addr);
  // A new channel id is ours whatever an earlier channel with that id left
  // behind (a refusal sent straight to L2CAP, say).
  if (lcid != 0) chnl_record(lcid, amp_ph_cb.connecting);
  amp_ph_cb.connecting = -1;
  return lcid;
}

BOOLEAN AMP_ConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                       const tL2CAP_ERTM_INFO* p_ertm_info, const tSDP_UUID*) {
  // A refusal ends the channel, so its entry goes now; OK and pending keep it for the callbacks
  // that follow.
  if (result != L2CAP_CONN_OK && result != L2CAP_CONN_PENDING) chnl_forget(lcid);
  if (p_ertm_info != nullptr) return L2CA_ErtmConnectRsp(bd_addr, id, lcid, result, status, p_ertm_info);
  return L2CA_ConnectRsp(bd_addr, id, lcid, result, status);
}

// These calls pass through by channel id without consulting the tables. A disconnect request
// therefore leaves the entry in place, and the disconnect callbacks remove it.
BOOLEAN AMP_ConfigReq(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) { return L2CA_ConfigReq(lcid, p_cfg); }
BOOLEAN AMP_ConfigRsp(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) { return L2CA_ConfigRsp(lcid, p_cfg); }
uint8_t AMP_DataWrite(uint16_t lcid, BT_HDR* p_buf) { return L2CA_DataWrite(lcid, p_buf); }
BOOLEAN AMP_DisconnectReq(uint16_t lcid) { return L2CA_DisconnectReq(lcid); }
BOOLEAN AMP_DisconnectRsp(uint16_t lcid) { return L2CA_DisconnectRsp(lcid); }

void AMP_ChangeConnCriteria(const BD_ADDR, const tSDP_UUID*, tAMP_CONN_CRITERIA) {}
void AMP_SetAsThreshold(uint32_t, uint32_t) {}
uint8_t AMP_GetCtrlrUsedForConn(const BD_ADDR, const tSDP_UUID*) { return 0; }
