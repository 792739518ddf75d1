// The AMP manager's control block, its initialisation, the channel API with
// the connection criteria, and the dispatch of the AMP timers.
#include <cstring>

#include "amp/amp_int.h"
#include "devmgr/btm_amp.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/scrutil.h"

// Gives upper layers an L2CAP-like channel API that can place a channel on BR/EDR or on an AMP
// controller, and routes expired AMP timers to their handlers. amp_init must run first, since it
// clears the shared amp_cb that all else here reads. Connection setup picks a transport from the
// criteria and the peer's discovery state, while configuration, data and disconnection find the
// channel by CID and feed an event to amp_ll_sm_exec. Timers carry their owner's address in param,
// which amp_manager_timeout casts back according to the event type.
tAMP_CB amp_cb;

namespace {

// Used by AMP_ConnectRsp when the caller passes no ERTM settings, so a missing argument means
// enhanced retransmission mode rather than Basic mode.
constexpr tL2CAP_ERTM_INFO kDefaultErtm = {L2CAP_FCR_ERTM_MODE, 0x19, 0xFF, 0xFF, 0xFF, 0xFF};

// With lo(), splits an address for the %08x%04x trace format: 00:11:22:33:44:55 gives 0x00112233
// here and 0x4455 there, printed as 001122334455.
uint32_t hi(const BD_ADDR a) { return (a[0] << 24) | (a[1] << 16) | (a[2] << 8) | a[3]; }
uint32_t lo(const BD_ADDR a) { return (a[4] << 8) | a[5]; }

// Criteria as they enter the system.
tAMP_CONN_CRITERIA normalise(tAMP_CONN_CRITERIA c) {
  // The range check ignores the autoswitch flag, but the fallback drops it: 7 becomes 2 whether or
  // not the flag was set.
  if ((c & ~AMP_AUTOSWITCH_ALLOWED) > 6) return 2;
  // The flag needs a base value to act on. Alone it counts as 0, and combined with 6 it is
  // removed, so later code can compare against plain 0 and 6.
  if (c == AMP_AUTOSWITCH_ALLOWED) return 0;
  if (c == (AMP_AUTOSWITCH_ALLOWED | 6)) return 6;
  return c;
}

// The one-shot criteria for (peer, service), consumed; else the default.
tAMP_CONN_CRITERIA take_criteria(const BD_ADDR bd_addr, const tAMP_UUID& u, const tAMP_RCB* p_rcb) {
  // An entry left by AMP_SetNextConnCriteria wins over the default given at registration. It is
  // used up by this lookup even if the connection attempt then fails, so a retry runs with the
  // default.
  if (tAMP_CRIT_MAP_ENTRY* e = amp_find_crit_map_entry_by_uuid(bd_addr, &u)) {
    // The value has to be read before the entry is cleared, because clearing also wipes the
    // criteria.
    const uint32_t c = e->criteria;
    *e = {};
    return normalise(c);
  }
  return normalise(p_rcb->criteria);
}

// Ends a channel whose criteria no longer fit its transport. A channel being configured on a
// physical link is left to amp_ll_drop_channel; any other is disconnected, freed and reported to
// its user here. The block may be gone on return, so callers must not touch p afterwards.
void drop_channel(tAMP_LLCB* p) {
  AMP_WARNING("AMP    CID 0x%04x requests AMP only and has to be disconnected", p->lcid);
  if (p->state == AMP_AMP_CONFIG && p->p_pl != nullptr) {
    amp_ll_drop_channel(p);
    return;
  }
  // The CID and the registration are saved first because amp_deallocate_llcb releases the block
  // that holds them. The user is told last, when the channel no longer exists, and FALSE tells it
  // that no response is expected.
  const uint16_t cid = p->lcid;
  const tAMP_RCB* p_rcb = p->p_rcb;
  L2CA_DisconnectReq(cid);
  amp_deallocate_llcb(cid);
  if (p_rcb != nullptr) p_rcb->cb.pAMP_DisconnectInd_Cb(cid, FALSE);
}

// An unanswered manager request is treated as a failure of the whole peer, not of one exchange, so
// the peer's AMP channels or its manager channel are taken down.
void a2mp_timeout(const BD_ADDR bd_addr) {
  AMP_WARNING("AMP  Remote host  BDA: %08x%04x  AMP Manager Protocol timeout", hi(bd_addr), lo(bd_addr));
  // Callers pass the address stored inside a remote host record, and amp_request_acl_disconn may
  // remove that record. The local copy keeps the address valid throughout.
  BD_ADDR a;
  bdcpy(a, bd_addr);
  amp_request_acl_disconn(a);
}

}  // namespace

void amp_init() {
  // Both control blocks are wiped before anything is registered, so values set by the calls below
  // are kept. Running this again forgets all channels, registrations and pending criteria.
  amp_cb = tAMP_CB{};
  amp_pl_be = tAMP_PL_BE{};
  amp_cb.a2mp_mtu = A2MP_MTU;
  amp_l2cap_if_init();
  amp_lc_register_with_btm();
  // The controller slot with a placeholder record: an 802.11 controller,
  // powered down, until the device manager adds the real one.
  tAMP_LC& lc = amp_cb.lc;
  lc.placeholder = TRUE;
  lc.in_use = TRUE;
  lc.state = 1;
  lc.lc_id = 1;
  lc.amp_idx = 1;
  lc.info.ctrl_type = 1;
  lc.info.amp_status = 0;
  lc.hci_info_valid = FALSE;
  lc.counted = TRUE;
  lc.placeholder = FALSE;
  // amp_manager_timeout ignores a timer whose param is 0 and otherwise casts it back to its owner,
  // so the three controller timers must point at lc before any of them starts.
  lc.power_timer.param = lc.info_timer.param = lc.assoc_timer.param = reinterpret_cast<uintptr_t>(&lc);
  amp_cb.lcs_num = 1;
  L2CA_AmpAddLc(lc.amp_idx);
  // Every new BR/EDR link key makes a new generic AMP key.
  btm_sec_register_amp_gamp([](const uint8_t* bd_addr, const uint8_t* link_key) {
    amp_sec_get_new_gamp(bd_addr, link_key, nullptr);
  });
}

// Returns the PSM that L2CAP assigned, which may differ from the one asked for, or 0 on failure.
// Later calls must use the returned value, since registrations are stored under it.
uint16_t AMP_Register(uint16_t psm, const tAMP_APPL_INFO* p_cb_info, tAMP_CONN_CRITERIA default_criteria) {
  // These four callbacks are mandatory. The connect indication may be null, which is handled
  // below.
  if (p_cb_info == nullptr || p_cb_info->pAMP_ConfigInd_Cb == nullptr || p_cb_info->pAMP_ConfigCfm_Cb == nullptr ||
      p_cb_info->pAMP_DisconnectInd_Cb == nullptr || p_cb_info->pAMP_DataInd_Cb == nullptr) {
    AMP_ERROR("AMP    no cb registering PSM: 0x%04x", psm);
    return 0;
  }
  // Layers started without the protocol task's initialisation still get a
  // full record.
  if (amp_cb.l2c_reg.pL2CA_ConfigInd_Cb == nullptr) amp_l2cap_reg_fill();
  // Works on a copy, so removing the connect indication for a user that takes no incoming
  // connections affects this PSM only and leaves the shared template intact.
  tL2CAP_APPL_INFO reg = amp_cb.l2c_reg;
  if (p_cb_info->pAMP_ConnectInd_Cb == nullptr) reg.pL2CA_ConnectInd_Cb = nullptr;
  const uint16_t assigned = L2CA_Register(psm, &reg);
  if (assigned == 0) return 0;
  tAMP_RCB* p_rcb = nullptr;
  // Registering an assigned PSM again reuses its block and replaces callbacks and criteria, so
  // channels already pointing at that block follow the new user.
  for (tAMP_RCB& r : amp_cb.rcb)
    if (r.in_use && r.psm == assigned) p_rcb = &r;
  if (p_rcb == nullptr) p_rcb = amp_allocate_rcb(assigned);
  if (p_rcb == nullptr) {
    AMP_ERROR("AMP    no RCB available, Real PSM: 0x%04x  Virtual PSM: 0x%04x", psm, assigned);
    // Undoes the L2CAP registration, otherwise the PSM would stay taken with no block here to
    // serve it.
    L2CA_Deregister(assigned);
    return 0;
  }
  p_rcb->cb = *p_cb_info;
  p_rcb->criteria = default_criteria;
  return assigned;
}

void AMP_Deregister(uint16_t psm) {
  tAMP_RCB* p_rcb = nullptr;
  for (tAMP_RCB& r : amp_cb.rcb)
    if (r.in_use && r.psm == psm) p_rcb = &r;
  if (p_rcb == nullptr) {
    AMP_WARNING("AMP - PSM: 0x%04x not found for deregistration", psm);
    L2CA_Deregister(psm);
    return;
  }
  // The channels hear of the deregistration while their user block is still valid. The block is
  // freed only at the end, after the remaining pointers to it are cleared, so no channel refers to
  // a reused slot.
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.p_rcb == p_rcb) amp_ll_sm_exec(&l, UL__PSM_DEREGISTER, nullptr);
  L2CA_Deregister(psm);
  // Channels still waiting for L2CAP lose their user with the block.
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.p_rcb == p_rcb) l.p_rcb = nullptr;
  amp_deallocate_rcb(p_rcb);
}

// Returns the new channel's CID, or 0 if none was started. Criteria other than AMP-only fall back
// to BR/EDR whenever the AMP path isn't ready, while AMP-only requests are parked in a waiting
// state or refused.
uint16_t AMP_ConnectReq(uint16_t psm, const BD_ADDR bd_addr, const tL2CAP_ERTM_INFO* p_ertm_info,
                        const tSDP_UUID* p_uuid) {
  if (bd_addr == nullptr) return 0;
  tAMP_RCB* p_rcb = amp_find_rcb_by_psm(psm);
  if (p_rcb == nullptr) {
    AMP_WARNING("AMP    AMP_ConnectReq() no RCB for L2CA_conn_req, PSM: 0x%04x", psm);
    return 0;
  }
  const tAMP_UUID u = amp_uuid_of(p_uuid);
  tAMP_CONN_CRITERIA crit = take_criteria(bd_addr, u, p_rcb);
  // Basic mode rules out AMP, so it overrides even AMP-only criteria. This precedes the controller
  // check, so such a request proceeds over BR/EDR with no local controller.
  if (p_ertm_info != nullptr && p_ertm_info->preferred_mode == L2CAP_FCR_BASIC_MODE) crit = 0;
  if (crit == AMP_USE_AMP_ONLY && amp_no_local_ctrlrs()) {
    AMP_WARNING("AMP    AMP_ConnectReq()  No local AMP controllers. Connection uses AMP only. Drop the connection.");
    return 0;
  }
  if (crit == 0) return amp_start_l2cap_no_amp_connect(p_rcb, psm, bd_addr, p_ertm_info, 0, &u);
  tAMP_RH* p_rh = amp_find_p_rh_by_bd_addr(bd_addr);
  if (p_rh == nullptr) {
    // Nothing is known about the peer yet. The channel starts on BR/EDR but keeps its criteria, so
    // a later move remains possible.
    if (crit != AMP_USE_AMP_ONLY) return amp_start_l2cap_no_amp_connect(p_rcb, psm, bd_addr, p_ertm_info, crit, &u);
    // An AMP-only channel first needs the manager's fixed channel to the peer. If that can't be
    // started, nothing is allocated and the request fails.
    if (!L2CA_ConnectFixedChnl(AMP_MGR_CID, bd_addr)) return 0;
    return amp_set_conn_descr_in_llcb(AMP_WAIT_REMOTE_HOST_PAGING, psm, crit, bd_addr, p_ertm_info, &u);
  }
  // The peer is known but its discovery is unfinished. The choice is the same as for an unknown
  // peer, except that the fixed channel isn't requested again.
  if (p_rh->state != AMP_RH_DISC_DONE) {
    if (crit != AMP_USE_AMP_ONLY) return amp_start_l2cap_no_amp_connect(p_rcb, psm, bd_addr, p_ertm_info, crit, &u);
    return amp_set_conn_descr_in_llcb(AMP_WAIT_REMOTE_HOST_PAGING, psm, crit, bd_addr, p_ertm_info, &u);
  }
  // While the peer is autoswitching, decisions here are made without the autoswitch flag. The
  // channel still stores the unmasked crit, so the flag applies again afterwards.
  tAMP_CONN_CRITERIA eff = crit;
  if (p_rh->as_switching) eff &= ~AMP_AUTOSWITCH_ALLOWED;
  tAMP_LC* p_lc = nullptr;
  tAMP_RC* p_rc = nullptr;
  // p_lc and p_rc are used only after this succeeds; without a usable pair, AMP-only fails and the
  // rest go over BR/EDR.
  if (!amp_find_best_amp_ctrlr_pair(p_rh, 0, &p_lc, &p_rc)) {
    if (eff == AMP_USE_AMP_ONLY) return 0;
    return amp_start_l2cap_no_amp_connect(p_rcb, psm, bd_addr, p_ertm_info, crit, &u);
  }
  if (p_lc->info.amp_status == 0) {
    // Powered down: only a power hook could bring it up, and none is
    // registered here, so AMP-only channels wait until their timer ends it.
    if ((eff == 5 || eff == AMP_USE_AMP_ONLY) && !p_lc->radio_on) amp_power_ctrl_func(p_lc, TRUE);
    if (eff == AMP_USE_AMP_ONLY)
      return amp_set_conn_descr_in_llcb(AMP_WAIT_LOCAL_CONTROLLER_ON, psm, crit, bd_addr, p_ertm_info, &u);
    return amp_start_l2cap_no_amp_connect(p_rcb, psm, bd_addr, p_ertm_info, crit, &u);
  }
  // A physical link to the peer in operation carries the channel from the start.
  tAMP_PL* p_pl = &p_lc->pl;
  // An operating link isn't enough: it must lead to this peer and to the remote controller just
  // chosen, or the channel would be bound to the wrong link.
  if (p_pl->in_use && p_pl->state == AMP_PL_OPERATING && p_pl->i_rh == amp_get_rh_ind(p_rh) &&
      p_pl->i_rc == amp_get_rc_ind(p_rh, p_rc))
    return amp_start_l2cap_connect(p_pl, p_lc, psm, bd_addr, p_ertm_info, crit, &u);
  // Any other link state: the controller side's.
  if (eff != AMP_USE_AMP_ONLY) return amp_start_l2cap_no_amp_connect(p_rcb, psm, bd_addr, p_ertm_info, crit, &u);
  // The channel must exist before the event is raised, because the state machine acts on its
  // block. The CID is returned whatever the state machine reports.
  const uint16_t cid = amp_set_conn_descr_in_llcb(AMP_WAIT_REMOTE_HOST_PAGING, psm, crit, bd_addr, p_ertm_info, &u);
  if (cid == 0) {
    AMP_WARNING("AMP    AMP_ConnectReq()  Can't allocate CID. Drop connection request.");
    return 0;
  }
  tAMP_TOPOLOGY t{0, amp_get_rh_ind(p_rh), amp_get_rc_ind(p_rh, p_rc)};
  amp_ll_sm_exec(amp_find_llcb_by_cid(cid), UL__SEND_AMP_INFO_ASSOC_REQ, &t);
  return cid;
}

// Answers an incoming connection and fixes the channel's criteria. A null address is handled like
// an unknown CID.
BOOLEAN AMP_ConnectRsp(const BD_ADDR bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                       const tL2CAP_ERTM_INFO* p_ertm_info, const tSDP_UUID* p_uuid) {
  tAMP_LLCB* p = bd_addr != nullptr ? amp_find_llcb_by_cid(lcid) : nullptr;
  if (p == nullptr) {
    AMP_WARNING("AMP - no LLCB for AMP_ConnectRsp, CID: %d", lcid);
    return FALSE;
  }
  const tL2CAP_ERTM_INFO* ertm = p_ertm_info != nullptr ? p_ertm_info : &kDefaultErtm;
  const tAMP_UUID u = amp_uuid_of(p_uuid);
  // A channel whose user has deregistered has no default to fall back on, so it gets 0 and any
  // one-shot entry is left unused.
  tAMP_CONN_CRITERIA crit = p->p_rcb != nullptr ? take_criteria(bd_addr, u, p->p_rcb) : 0;
  if (ertm->preferred_mode == L2CAP_FCR_BASIC_MODE) {
    AMP_API("AMP_ConnectRsp()  CID: 0x%04x  uses Basic Mode. Set criteria to BR/EDR only", lcid);
    crit = 0;
  }
  // Stored before the response goes to L2CAP, so anything triggered by that call already sees the
  // final criteria and UUID.
  p->criteria = crit;
  p->uuid = u;
  const BOOLEAN rc = L2CA_ErtmConnectRsp(bd_addr, id, lcid, result, status, ertm);
  // A refusal ends the channel here: L2CAP has let it go.
  if (result != L2CAP_CONN_OK && result != L2CAP_CONN_PENDING && amp_find_llcb_by_cid(lcid) == p) amp_deallocate_llcb(lcid);
  return rc;
}

BOOLEAN AMP_ConfigReq(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAMP_LLCB* p = p_cfg != nullptr ? amp_find_llcb_by_cid(lcid) : nullptr;
  if (p == nullptr) {
    AMP_WARNING("AMP - no LLCB for AMP_ConfigReq, CID: %d", lcid);
    return FALSE;
  }
  if (p->p_pl != nullptr && !(p_cfg->fcr_present && (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE || p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE)))
    AMP_WARNING("AMP_ConfigReq() CID 0x%04x mode is neither enhanced nor streaming. Is not supposed to use AMP", lcid);
  const uint8_t rc = amp_ll_sm_exec(p, UL_CONF_REQ, p_cfg);
  // An event ignored in the current state still counts as success here, whereas AMP_ConfigRsp
  // accepts only AMP_SM_OK.
  return rc == AMP_SM_OK || rc == AMP_SM_IGN_STATE;
}

BOOLEAN AMP_ConfigRsp(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg) {
  tAMP_LLCB* p = p_cfg != nullptr ? amp_find_llcb_by_cid(lcid) : nullptr;
  if (p == nullptr) return FALSE;
  if (p->p_pl != nullptr && !(p_cfg->fcr_present && (p_cfg->fcr.mode == L2CAP_FCR_ERTM_MODE || p_cfg->fcr.mode == L2CAP_FCR_STREAM_MODE)))
    AMP_WARNING("AMP_ConfigRsp() CID 0x%04x mode is neither enhanced nor streaming. Is not supposed to use AMP", lcid);
  return amp_ll_sm_exec(p, UL_CONF_RESP, p_cfg) == AMP_SM_OK;
}

// Takes over a non-null buffer: with no channel it is freed here, otherwise it passes to the state
// machine. The caller must not reuse it, even on failure.
uint8_t AMP_DataWrite(uint16_t lcid, BT_HDR* p_buf) {
  if (p_buf == nullptr) return L2CAP_DW_FAILED;
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) {
    AMP_WARNING_LIMITED("AMP_DataWrite()  can't find log link for CID 0x%04x", lcid);
    GKI_freebuf(p_buf);
    return L2CAP_DW_FAILED;
  }
  switch (amp_ll_sm_exec(p, UL_DATA_REQ, p_buf)) {
    case AMP_SM_DW_SENT: return L2CAP_DW_SUCCESS;
    // Congested is reported apart from failure so that the sender can slow down rather than treat
    // the packet as refused.
    case AMP_SM_DW_CONGESTED: return L2CAP_DW_CONGESTED;
    default: return L2CAP_DW_FAILED;
  }
}

BOOLEAN AMP_DisconnectReq(uint16_t lcid) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) return FALSE;
  return amp_ll_sm_exec(p, UL_DISC_REQ, nullptr) == AMP_SM_OK;
}

BOOLEAN AMP_DisconnectRsp(uint16_t lcid) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  // A channel without a block here may still be known to L2CAP, so the response is passed straight
  // on.
  if (p == nullptr) return L2CA_DisconnectRsp(lcid);
  // Set before the event so that the state machine can see that a response to the peer is
  // outstanding.
  p->disc_rsp_owed = TRUE;
  amp_ll_sm_exec(p, UL_DISC_RESP, nullptr);
  return TRUE;
}

uint8_t AMP_MoveReq(uint16_t lcid, tAMP_CONN_CRITERIA criteria) {
  tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  if (p == nullptr) return 0;
  // 0xFFFFFFFF means keep the current criteria and only request the move.
  if (criteria != 0xFFFFFFFFu) p->criteria = criteria;
  return amp_chan_move_req(lcid);
}

void AMP_MoveRsp(uint16_t lcid, uint16_t result) { amp_chan_move_resp_conf(lcid, result, 1); }
void AMP_MoveCfm(uint16_t lcid, uint16_t result) { amp_chan_move_resp_conf(lcid, result, 0); }

// Applies new criteria to each existing channel of the peer and service, and returns TRUE if at
// least one matched, even when nothing changed. Future connections are not affected.
BOOLEAN AMP_ChangeConnCriteria(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid, tAMP_CONN_CRITERIA criteria) {
  if (bd_addr == nullptr) return FALSE;
  const tAMP_UUID u = amp_uuid_of(p_uuid);
  BOOLEAN matched = FALSE;
  // The search resumes from an index, not from the block, so it continues correctly when
  // drop_channel has freed the current entry.
  for (uint16_t i = amp_find_llcb_by_bd_addr_uuid_starting(0, bd_addr, &u); i != AMP_INVALID_IND;
       i = amp_find_llcb_by_bd_addr_uuid_starting(static_cast<uint16_t>(i + 1), bd_addr, &u)) {
    tAMP_LLCB* p = &amp_cb.llcb[i];
    matched = TRUE;
    tAMP_CONN_CRITERIA c = criteria == AMP_AUTOSWITCH_ALLOWED ? 0 : criteria == (AMP_AUTOSWITCH_ALLOWED | 6) ? 6 : criteria;
    // In these states the peer's configuration decides the mode. If it is absent or Basic, the
    // criteria are forced to 0: an AMP-only request on a Basic channel in LOG_LINK_OPERATIONAL
    // becomes 0 and leads to a move request below.
    const bool running = p->state == LOG_LINK_OPERATIONAL || p->state == BR_EDR || p->state == LOG_LINK_MOVING;
    if (running && (!p->peer_cfg.fcr_present || p->peer_cfg.fcr.mode == L2CAP_FCR_BASIC_MODE)) {
      if (c != 0) AMP_WARNING("AMP    CID: 0x%04x has Basic FCR mode, must use criteria AMP_USE_AMP_NEVER", p->lcid);
      c = 0;
    }
    // Unchanged criteria trigger no action, so repeating a call doesn't request a second move.
    if (c == p->criteria) continue;
    p->criteria = c;
    switch (p->state) {
      case AMP_LOG_LINK_WAITING:
        amp_ll_sm_exec(p, UL__BR_EDR_FROM_WAIT, nullptr);
        break;
      case AMP_AMP_CONFIG:
        if (c == 0) drop_channel(p);
        break;
      case LOG_LINK_OPERATIONAL:
        // Criteria 0 asks an operating channel to move. The autoswitch test can't also match then,
        // since 0 has no flag set.
        if (c == 0) amp_chan_move_req(p->lcid);
        if (c & AMP_AUTOSWITCH_ALLOWED) amp_incr_amp_ctrl_auto_sw_cnt(p, 0);
        break;
      case BR_EDR:
        // A channel already running on BR/EDR can't satisfy AMP-only and is dropped. Other changed
        // values, 0 included, are passed to the state machine.
        if (c == AMP_USE_AMP_ONLY) {
          drop_channel(p);
        } else {
          amp_ll_sm_exec(p, UL__TRY_TO_MOVE_TO_AMP, nullptr);
        }
        break;
      case AMP_BR_EDR_CONFIG:
        if (c == AMP_USE_AMP_ONLY) drop_channel(p);
        break;
      default:
        break;
    }
  }
  return matched;
}

// Stores criteria for the next connection to this peer and service. Older entries for the pair are
// cleared first, so at most one exists and replacing one always finds a free slot. The value is
// normalised when it is consumed. FALSE means a null address or a full table.
BOOLEAN AMP_SetNextConnCriteria(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid, tAMP_CONN_CRITERIA criteria) {
  if (bd_addr == nullptr) return FALSE;
  const tAMP_UUID u = amp_uuid_of(p_uuid);
  while (tAMP_CRIT_MAP_ENTRY* e = amp_find_crit_map_entry_by_uuid(bd_addr, &u)) *e = {};
  for (tAMP_CRIT_MAP_ENTRY& e : amp_cb.crit_map) {
    if (e.in_use) continue;
    e.in_use = TRUE;
    bdcpy(e.bd_addr, bd_addr);
    e.uuid = u;
    e.criteria = criteria;
    return TRUE;
  }
  AMP_WARNING("AMP    AMP_SetNextConnCriteria()  Can't save uuid/criteria for BDA: %08x%04x", hi(bd_addr), lo(bd_addr));
  return FALSE;
}

void AMP_SetAsThreshold(uint32_t thres_bredr, uint32_t thres_amp) {
  amp_cb.as_thres_bredr = thres_bredr;
  amp_cb.as_thres_amp = thres_amp;
}

uint8_t AMP_GetCtrlrUsedForConn(const BD_ADDR bd_addr, const tSDP_UUID* p_uuid) {
  if (bd_addr == nullptr || p_uuid == nullptr) return 0;
  const tAMP_UUID u = amp_uuid_of(p_uuid);
  // Only the first matching channel is consulted. The result is 0 if that one has no physical
  // link, even if a later match has one.
  const uint16_t i = amp_find_llcb_by_bd_addr_uuid_starting(0, bd_addr, &u);
  if (i == AMP_INVALID_IND || amp_cb.llcb[i].p_pl == nullptr) return 0;
  return amp_cb.llcb[i].ctrl_id;
}

uint16_t AMP_GetMaxPacketSize(const BD_ADDR bd_addr, uint16_t lcid) {
  if (bd_addr == nullptr) return 0;
  const tAMP_LLCB* p = amp_find_llcb_by_cid(lcid);
  // On a physical link the controller's PDU size applies, but only if the address is the channel's
  // own; a mismatch yields 0. In all other cases the BR/EDR limit for the peer is returned.
  if (p != nullptr && p->p_pl != nullptr)
    return bdcmp(bd_addr, p->bd_addr) == 0 ? static_cast<uint16_t>(amp_cb.lc.info.max_pdu_size) : 0;
  return btm_get_max_packet_size(bd_addr);
}

// Holds a single listener. Unregistering clears it without checking who asks, and succeeds even if
// none was set.
uint8_t AMP_RegisterForStatusNotif(tAMP_STATUS_CBACK p_cback, BOOLEAN is_register, uint32_t mask) {
  if (!is_register) {
    amp_cb.p_status_cb = nullptr;
    amp_cb.status_mask = 0;
    return 0;
  }
  // Occupancy is tested before the arguments, so a second registration gets 3 even with a null
  // callback. The current listener must unregister first.
  if (amp_cb.p_status_cb != nullptr) return 3;
  if (p_cback == nullptr || mask == 0) return 5;
  amp_cb.p_status_cb = p_cback;
  amp_cb.status_mask = mask;
  return 0;
}

void AMP_AddAMPCtrlr(uint8_t index) { btm_amp_dev_enable(index, TRUE); }
void AMP_RemoveAMPCtrlr(uint8_t index) { btm_amp_dev_enable(index, FALSE); }

// Disconnects the peer's channels that are in AMP-related states. If there are none, it closes the
// manager's fixed channel and removes the peer's record.
void amp_request_acl_disconn(const BD_ADDR bd_addr) {
  if (amp_find_p_rh_by_bd_addr(bd_addr) == nullptr) {
    AMP_WARNING("AMP  Remote host  BDA: %08x%04x  BDA is unknown, ignore it.", hi(bd_addr), lo(bd_addr));
    return;
  }
  bool any = false;
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || bdcmp(l.bd_addr, bd_addr) != 0) continue;
    // Channels in other states, such as BR_EDR, are left running and don't count, so they don't
    // prevent the manager channel from being closed.
    if (l.state == AMP_AMP_CONFIG || l.state == LOG_LINK_OPERATIONAL || l.state == LOG_LINK_DISCONNECTING ||
        l.state == LOG_LINK_MOVING) {
      L2CA_DisconnectReq(l.lcid);
      any = true;
    }
  }
  // Other users' channels may run on the link: only the AMP manager's own
  // channel goes, and L2CAP drops the link once nothing else holds it.
  if (!any) {
    L2CA_RemoveFixedChnl(AMP_MGR_CID, bd_addr);
    // Removal comes last because it may invalidate the storage bd_addr points to. If channels were
    // disconnected above, the record stays.
    amp_remove_rh(bd_addr);
  }
}

void amp_manager_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  if (p_tle == nullptr || p_tle->param == 0) {
    AMP_WARNING("AMP  timer entry without its owner");
    return;
  }
  // The level is checked first so that the event name isn't looked up when the trace is off.
  if (amp_trace_level.load(std::memory_order_relaxed) > 3)
    AMP_EVENT("AMP  BTU_TTYPE %s(0x%04x)", amp_get_btu_ttype_name(p_tle->event), p_tle->event);
  switch (p_tle->event) {
    case AMP_TT_RH_REQ: {
      auto* p_rh = reinterpret_cast<tAMP_RH*>(p_tle->param);
      // One event type serves several timers of the same owner, so the entry's address tells which
      // request expired. Its id is zeroed to mark that request as no longer outstanding, before
      // the peer is torn down.
      if (p_tle == &p_rh->disc_timer) p_rh->disc_id = 0;
      if (p_tle == &p_rh->chng_timer) p_rh->chng_id = 0;
      a2mp_timeout(p_rh->bd_addr);
      break;
    }
    case AMP_TT_RC_REQ: {
      auto* p_rc = reinterpret_cast<tAMP_RC*>(p_tle->param);
      if (p_tle == &p_rc->info_timer) p_rc->info_id = 0;
      if (p_tle == &p_rc->assoc_timer) p_rc->assoc_id = 0;
      // The index is checked because a controller record may not be tied to a host; then only the
      // id is cleared.
      if (p_rc->i_rh < AMP_MAX_REMOTE_HOSTS) a2mp_timeout(amp_cb.rh[p_rc->i_rh].bd_addr);
      break;
    }
    case AMP_TT_PL_REQ: {
      auto* p_pl = reinterpret_cast<tAMP_PL*>(p_tle->param);
      if (p_tle == &p_pl->create_timer) p_pl->create_id = 0;
      if (p_tle == &p_pl->disc_timer) p_pl->disc_id = 0;
      if (p_pl->i_rh < AMP_MAX_REMOTE_HOSTS) a2mp_timeout(amp_cb.rh[p_pl->i_rh].bd_addr);
      break;
    }
    case AMP_TT_RH_AS:
      amp_rh_auto_sw_tout(reinterpret_cast<tAMP_RH*>(p_tle->param));
      break;
    case AMP_TT_RC_AS:
      amp_rc_auto_sw_tout(reinterpret_cast<tAMP_RC*>(p_tle->param));
      break;
    case AMP_TT_LC: {
      auto* p_lc = reinterpret_cast<tAMP_LC*>(p_tle->param);
      // The info and assoc timers report a failed read. The remaining timer of this owner is the
      // power timer, handled below.
      if (p_tle == &p_lc->info_timer || p_tle == &p_lc->assoc_timer) {
        amp_lc_get_tout(p_lc, p_tle == &p_lc->info_timer ? AMP_LC_TOUT_INFO : AMP_LC_TOUT_ASSOC);
        break;
      }
      AMP_EVENT("AMP   Power_On timer expired for LC with lc_id 0x%02x. %s", p_lc->lc_id, "Turn Controller Off");
      // The hook is optional, but radio_on is cleared either way, which lets a later
      // AMP_ConnectReq ask for power again.
      if (amp_cb.p_power_hook != nullptr) amp_cb.p_power_hook(p_lc->amp_idx, FALSE);
      p_lc->radio_on = FALSE;
      break;
    }
    case AMP_TT_PL_CR:
    case AMP_TT_PL_INACT:
      amp_pl_timeout(p_tle);
      break;
    case AMP_TT_LL:
    case AMP_TT_LL_MOVE:
      // Setup and move timeouts raise the same event; the state machine tells them apart by the
      // channel's state.
      amp_ll_sm_exec(reinterpret_cast<tAMP_LLCB*>(p_tle->param), LOG_LINK_TIMEOUT, nullptr);
      break;
    case AMP_TT_LL_RELEASE: {
      auto* p = reinterpret_cast<tAMP_LLCB*>(p_tle->param);
      AMP_WARNING("AMP  Not needed after move logical link for CID 0x%04x wasn't released in time", p->lcid);
      amp_ll_sm_exec(p, DISCON_AFTER_RELEASE_TIMEOUT, nullptr);
      break;
    }
    default:
      AMP_WARNING("AMP  Timeout for event type 0x%04x is not expected", p_tle->event);
      break;
  }
}
