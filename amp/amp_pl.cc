// The physical link between the local AMP controller and one controller of a
// peer: its block, its state machine (creating, accepting, operating,
// disconnecting), the A2MP physical-link requests and responses of the peer,
// the race when both sides create at once, and the status notification.
#include <cstring>

#include "amp/amp_int.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/scrutil.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// write_step moves the count on by this much for each completed write, so the value has to match
// what one Write Remote AMP ASSOC command carries at most. Otherwise the next offset would no
// longer agree with what the controller already holds.
constexpr uint16_t kFrag = HCI_MAX_AMP_ASSOC_FRAG;
// Link key types of simple pairing (unauthenticated, authenticated); the
// combination and unit keys below them come from a PIN, and the debug key
// (3) is public.
constexpr uint8_t kUnauthCombKey = 4;
constexpr uint8_t kAuthCombKey = 5;
// Physical Link Complete of a link cancelled by our disconnection.
constexpr uint8_t kStatusNoConnection = 0x02;
// The moving substate of a channel whose peer asked for the move.
constexpr uint8_t kRcvdMoveInd = 5;

const char* state_name(uint8_t s) {
  switch (s) {
    case AMP_PL_IDLE: return "IDLE";
    case AMP_PL_CREATING: return "CREATING";
    case AMP_PL_ACCEPTING: return "ACCEPTING";
    case AMP_PL_OPERATING: return "OPERATING";
    case AMP_PL_DISCONNECTING: return "DISCONNECTING";
    default: return "UNKNOWN";
  }
}

const char* event_name(uint8_t e) {
  switch (e) {
    case AMP_PL_CREATE_REQ_FROM_ABOVE: return "CREATE_PHYS_LINK_REQUEST from above";
    case AMP_PL_DISCON_REQ_FROM_ABOVE: return "DISCON_PHYS_LINK_REQUEST from above";
    case AMP_PL_DISCON_TO_ACCEPT: return "DISCON_PHYS_LINK_TO_ACCEPT from above";
    case AMP_PL_DISCON_DEAD_RH: return "DISCON_PHYS_LINK to dead remote host";
    case AMP_PL_CREATE_FAIL_FROM_ABOVE: return "AMP_LL__PH_LNK_CREATE_FAIL from above";
    case AMP_PL_CREATE_REQ_FROM_PEER: return "CREATE_PHYS_LINK_REQUEST from peer";
    case AMP_PL_HCI_CREATE_STAT: return "HCI_CREATE_PHYS_LINK_COMMAND_STATUS";
    case AMP_PL_HCI_WRITE_REM_ASSOC_COMPL: return "HCI_WRITE_REMOTE_AMP_ASSOC_COMPLETE";
    case AMP_PL_HCI_CHANNEL_SELECT: return "HCI_CHANNEL_SELECT";
    case AMP_PL_HCI_READ_LOCAL_ASSOC_COMPL: return "HCI_READ_LOCAL_AMP_ASSOC_COMPLETE";
    case AMP_PL_HCI_PHYS_LINK_COMPL: return "HCI_PHYS_LINK_COMPLETE";
    case AMP_PL_HCI_ACCEPT_STAT: return "HCI_ACCEPT_PHYS_LINK_COMMAND_STATUS";
    case AMP_PL_HCI_DISCON_STAT: return "HCI_DISCON_PHYS_LINK_COMMAND_STATUS";
    case AMP_PL_HCI_DISCON_COMPL: return "HCI_DISCON_PHYS_LINK_COMPLETE";
    case AMP_PL_TIMEOUT: return "PHYSICAL LINK TIMEOUT";
    default: return "????_UNKNOWN_EVENT";
  }
}

// The range test comes before the index because a freshly allocated block holds AMP_INVALID_IND in
// i_rh until sm_idle fills it in. A host record that is no longer in use also gives null, so
// callers must be ready for that in the middle of a link's life.
tAMP_RH* rh_of(const tAMP_PL* p) {
  return p->i_rh < AMP_MAX_REMOTE_HOSTS && amp_cb.rh[p->i_rh].in_use ? &amp_cb.rh[p->i_rh] : nullptr;
}
tAMP_RC* rc_of(const tAMP_PL* p) {
  tAMP_RH* p_rh = rh_of(p);
  if (p_rh == nullptr || p->i_rc >= AMP_MAX_RC_PER_RH || !p_rh->rc[p->i_rc].in_use) return nullptr;
  return &p_rh->rc[p->i_rc];
}
bool host_in_use(const tAMP_PL* p) { return rh_of(p) != nullptr; }

// Takes the pointer by reference and nulls it, so the owner cannot keep a stale buffer and a
// second call does nothing.
void free_buf(BT_HDR*& p) {
  if (p != nullptr) GKI_freebuf(p);
  p = nullptr;
}

// On the creating side the peer's ASSOC belongs to the remote controller block, while the
// accepting side keeps it in p->p_assoc. Buffer and length are cleared together, and nothing
// happens when the controller record is gone.
void free_rc_assoc(tAMP_PL* p) {
  if (tAMP_RC* p_rc = rc_of(p)) {
    free_buf(p_rc->p_assoc);
    p_rc->assoc_len = 0;
  }
}

// The TRUE gives back the link count that sm_idle took, so this suits only a block that has been
// through sm_idle with valid start data.
void release(tAMP_PL* p) { amp_deallocate_plcb(p, TRUE); }

// The order matters: the release puts the state to IDLE, which is what the notification reports as
// link down. Reading p afterwards works because the block is a member of amp_cb.lc and the release
// leaves its bd_addr in place.
void release_and_notify(tAMP_PL* p) {
  release(p);
  amp_pl_status_notification(p);
}

// One timer serves three purposes in turn: guarding creation, guarding disconnection and measuring
// inactivity. The type lets amp_pl_timeout tell inactivity from the others, and param leads it
// back to the block.
void start_link_timer(tAMP_PL* p, uint16_t type, int secs) {
  p->link_timer.param = reinterpret_cast<uintptr_t>(p);
  btu_start_timer(&p->link_timer, type, secs);
}

// The A2MP Disconnect Physical Link Request, unless the peer asked for the
// teardown itself while its host is still there.
void send_a2mp_disc(tAMP_PL* p) {
  if (p->no_cancel_needed && host_in_use(p)) return;
  AMP_EVENT("AMP    PLh: 0x%02x  send CANCEL command in AMP protocol", p->handle);
  amp_send_disconnect_phys_link_request(p);
}

// Callers set state and substate before this, so that whatever ends the teardown is read in the
// right context. If the controller stays silent, the timer brings AMP_PL_TIMEOUT and
// sm_disconnecting drops the block.
void hci_disconnect(tAMP_PL* p) {
  start_link_timer(p, AMP_TT_PL_CR, AMP_PL_DISC_TOUT);
  btsnd_hcic_disc_physical_link(p->amp_idx, p->handle, AMP_PL_DISC_REASON);
  p->hci_disc_sent = TRUE;
}

// Writes the next fragment of the ASSOC at p_data (len bytes, count written).
void write_fragment(tAMP_PL* p, const uint8_t* p_data, uint16_t len) {
  // Hands over all that is still unwritten, not the size of one fragment: with len 600 and
  // assoc_cnt 248 it passes 352 bytes starting at offset 248. The count must not exceed len, or
  // the subtraction would wrap.
  btsnd_hcic_write_remote_amp_assoc(p->amp_idx, p->handle, p->assoc_cnt, static_cast<uint16_t>(len - p->assoc_cnt),
                                    p_data + p->assoc_cnt);
}

void stop_a2mp_create_timer(tAMP_PL* p) {
  if (p->create_timer.in_use) {
    AMP_EVENT("AMP    PLh: 0x%02x  AMP protocol timer is still running. Stop it.", p->handle);
    btu_stop_timer(&p->create_timer);
  }
}

}  // namespace

// Creation failure: the HCI link is torn down when a command is already
// out, and the peer is told when it knows of the attempt. The A2MP request
// goes out before the block is released, so that its ids are still the
// link's; the release then stops every timer of the block.
void amp_pl_sm_on_create_accept_fail(tAMP_PL* p, BOOLEAN hci_disc, BOOLEAN a2mp_disc) {
  // Channels waiting on the creating side fall back to BR/EDR here, and the peer's stored ASSOC is
  // dropped. This stands before the state test, so it is done even for a link that is neither
  // creating nor accepting.
  if (p->initiator) {
    free_rc_assoc(p);
    amp_use_br_edr_for_all_on_rh_rc(p->i_rh, p->i_rc);
  }
  free_buf(p->p_assoc);
  p->assoc_len = p->assoc_cnt = 0;
  // Only a link still coming up goes further. An operating link keeps its state, and one already
  // disconnecting keeps the teardown it has under way.
  if (p->state != AMP_PL_CREATING && p->state != AMP_PL_ACCEPTING) return;
  if (hci_disc) {
    p->state = AMP_PL_DISCONNECTING;
    // With this substate sm_disconnecting does not take a successful Disconnect Complete as the
    // end but waits for Physical Link Complete. The block therefore stays allocated after this
    // function returns.
    p->substate = AMP_PL_DISCONN_FROM_CONN;
    hci_disconnect(p);
    if (a2mp_disc) send_a2mp_disc(p);
    return;
  }
  if (a2mp_disc) send_a2mp_disc(p);
  release(p);
}

namespace {

// Shared end of creating and accepting. The state becomes OPERATING before held requests and
// waiting channels are handled, because they look for a link in that state or act on it at once;
// the status callback comes last.
void link_up(tAMP_PL* p, bool accepting) {
  tAMP_LC* p_lc = &amp_cb.lc;
  p->state = AMP_PL_OPERATING;
  p->substate = 0;
  p_lc->state = AMP_LC_IN_USE;
  if (accepting) {
    if (tAMP_RC* p_rc = rc_of(p)) p_rc->state = 4;
    AMP_API("AMP    PLh: 0x%02x  Physical Link successfully accepted 0x%02x LLCBs", p->handle, p->num_llcbs);
  } else {
    AMP_API("AMP    PLh: 0x%02x  Physical Link succesfully created.", p->handle);
  }
  amp_pl_save_amp_key(p);
  // This has to precede the inactivity test below, since a held connect or move raises num_llcbs.
  // An accepted link that picks up one such channel goes from 0 to 1 and gets no inactivity timer.
  amp_process_held_requests(p_lc, p);
  // An accepted link that already carries a channel is not inactive.
  if (!accepting || p->num_llcbs == 0) {
    start_link_timer(p, AMP_TT_PL_INACT, AMP_PL_INACT_TOUT);
    if (p_lc->radio_on) btu_stop_timer(&p_lc->power_timer);
  }
  amp_start_l2cap_conn_for_pl(p);
  amp_pl_status_notification(p);
}

// True means that the event carried data, not that the command succeeded; the caller still has to
// test the status it gets back.
bool hci_ok(void* p_data, uint8_t* p_status) {
  if (p_data == nullptr) return false;
  *p_status = static_cast<tAMP_PL_HCI_EVT*>(p_data)->status;
  return true;
}

// An event the link's state has no use for.
uint8_t no_actions(const tAMP_PL* p) {
  AMP_EVENT("AMP    PLh: 0x%02x  No actions", p->handle);
  return AMP_SM_IGN_STATE;
}

// IDLE: a link starts on either side.
uint8_t sm_idle(tAMP_PL* p, uint8_t event, void* p_data) {
  if (event != AMP_PL_CREATE_REQ_FROM_ABOVE && event != AMP_PL_CREATE_REQ_FROM_PEER) return no_actions(p);
  const auto* d = static_cast<const tAMP_PL_START*>(p_data);
  // Index 0 is the one local controller. Bad start data is refused before a handle is taken or the
  // link is counted, so nothing has to be undone on this path.
  if (d == nullptr || d->i_lc != 0 || d->i_rh >= AMP_MAX_REMOTE_HOSTS || !amp_cb.rh[d->i_rh].in_use) {
    AMP_EVENT("AMP    PLh: 0x%02x  rcvd no data. No actions", p->handle);
    return AMP_SM_ERROR;
  }
  tAMP_LC* p_lc = &amp_cb.lc;
  // Handles run from 1 to 255 and skip 0: after 254 comes 255, and after 255 comes 1. A new number
  // for each link lets link_by_handle and amp_pl_local_assoc_frag turn away late events that
  // belong to the previous one.
  amp_cb.next_pl_handle = static_cast<uint8_t>(amp_cb.next_pl_handle >= 255 ? 1 : amp_cb.next_pl_handle + 1);
  p->handle = amp_cb.next_pl_handle;
  p->state = AMP_PL_IDLE;
  p->num_llcbs = 0;
  // The link is counted before its key is checked, so a refusal below has to give the count back.
  // This function does so for a request from above; for a request from the peer the caller must
  // release the block.
  p_lc->cur_num_phs_lnks++;
  tAMP_RH& rh = amp_cb.rh[d->i_rh];
  bdcpy(p->bd_addr, rh.bd_addr);
  p->i_rh = d->i_rh;
  p->rc_id = d->rc_id;
  p->i_rc = amp_find_rc_by_rh_rc_id(d->i_rh, d->rc_id);
  p->i_lc = 0;
  p->amp_idx = p_lc->amp_idx;
  const bool is_80211 = p_lc->info.ctrl_type == AMP_CTRL_TYPE_80211;
  // The length goes to the controller together with the key in both the create and the accept
  // command: 32 bytes on an 802.11 controller, 16 on the other type. It is set before
  // amp_pl_get_amp_key is called.
  p->amp_key_len = is_80211 ? 32 : 16;
  // The security test stands first, so no AMP key is fetched for a peer whose link is not
  // encrypted or whose link key does not come from simple pairing.
  if (!amp_pl_peer_secure(p->bd_addr) || !amp_pl_get_amp_key(p, p->bd_addr, p_lc->info.ctrl_type)) {
    uint8_t key_type = 0xFF;
    uint8_t lk[LINK_KEY_LEN];
    // The link key is read again only to name its type in the error; the copy on the stack is
    // wiped right after.
    btm_sec_get_bt_key(p->bd_addr, &key_type, lk);
    std::memset(lk, 0, sizeof(lk));
    AMP_ERROR("AMP    PLh: Wrong (%d) or Missing BR/EDR Link Key...Abort connection!!", key_type);
    // The mark is how amp_rcvd_create_phys_link_request learns of the refusal: it answers the peer
    // with status 6 and releases the block itself.
    p->key_mark = AMP_PL_KEY_NONE;
    std::memset(p->amp_key, 0, sizeof(p->amp_key));
    if (event == AMP_PL_CREATE_REQ_FROM_ABOVE) {
      // Nothing to wait for: the channels fall back now, not at their timers.
      for (tAMP_LLCB& l : amp_cb.llcb) {
        // Picks the channels bound to this very block. One that still has a link in p_pl returns
        // to LOG_LINK_OPERATIONAL, one without goes to BR_EDR, and p_pl_move is cleared so that it
        // does not point at a released block.
        if (l.in_use && l.state == LOG_LINK_MOVING && l.substate == AMP_MOVE_STATE_CREATE_PHY && l.p_pl_move == p) {
          l.state = l.p_pl != nullptr ? LOG_LINK_OPERATIONAL : BR_EDR;
          l.substate = 0;
          l.p_pl_move = nullptr;
        }
      }
      free_rc_assoc(p);
      amp_use_br_edr_for_all_on_rh_rc(p->i_rh, p->i_rc);
      release(p);
    }
    return AMP_SM_REFUSED;
  }
  p->key_mark = !p->amp_key_new ? AMP_PL_KEY_STORED : is_80211 ? AMP_PL_KEY_NEW_80211 : AMP_PL_KEY_NEW_ECMA;
  if (event == AMP_PL_CREATE_REQ_FROM_ABOVE) {
    p->initiator = TRUE;
    btsnd_hcic_create_physical_link(p->amp_idx, p->handle, p->amp_key_len, p->amp_key_type, p->amp_key);
    p->state = AMP_PL_CREATING;
    p->substate = AMP_PL_WAIT_CR_PHYS_L_STAT;
  } else {
    p->initiator = FALSE;
    // The caller sends the create response itself. With the flag set, a Disconnect Physical Link
    // Request that arrives while accepting does not bring out a second one.
    p->create_rsp_sent = TRUE;
    // A nonzero amp_status lets the accept command go out now. With status 0 it is held back, the
    // radio is switched on if it is off, and sm_accepting sends the command when AMP_PL_LC_READY
    // arrives. Both cases wait in the same substate.
    if (p_lc->info.amp_status != 0) {
      btsnd_hcic_accept_physical_link(p->amp_idx, p->handle, p->amp_key_len, p->amp_key_type, p->amp_key);
    } else if (!p_lc->radio_on) {
      AMP_EVENT("AMP    amp_pl_idle_sm() turn LC with lc_id 0x%02x ON", p_lc->lc_id);
      amp_power_ctrl_func(p_lc, TRUE);
    }
    p->state = AMP_PL_ACCEPTING;
    p->substate = AMP_PL_WAIT_ACCEPT_PHYS_L_STAT;
  }
  // Guards the whole set-up, including the time the radio takes to come up on the accepting side.
  // Physical Link Complete stops it.
  start_link_timer(p, AMP_TT_PL_CR, AMP_PL_CREATE_TOUT);
  return AMP_SM_OK;
}

// The next Write Remote AMP ASSOC step for the ASSOC at p_data; true when
// the whole ASSOC is written.
bool write_step(tAMP_PL* p, const uint8_t* p_data, uint16_t len) {
  // Runs when a write has completed, so the count first takes in the fragment just written. If
  // kFrag were 248 and len 600, the count would go 248, 496, then 744, which is cut to 600 and
  // ends the writing. A len of 0 ends at the first completion.
  p->assoc_cnt = static_cast<uint16_t>(p->assoc_cnt + kFrag);
  if (p->assoc_cnt >= len) {
    p->assoc_cnt = len;
    return true;
  }
  write_fragment(p, p_data, len);
  return false;
}

// The normal path is command status, the peer's ASSOC written in fragments, Channel Select, our
// ASSOC read in fragments, the A2MP create request, then Physical Link Complete. The substate
// admits each step up to the request in turn, and a step out of order ends in no_actions.
uint8_t sm_creating(tAMP_PL* p, uint8_t event, void* p_data) {
  tAMP_LC* p_lc = &amp_cb.lc;
  uint8_t status = 0;
  switch (event) {
    case AMP_PL_HCI_CREATE_STAT: {
      if (p->substate != AMP_PL_WAIT_CR_PHYS_L_STAT || !hci_ok(p_data, &status)) break;
      if (status != 0) {
        AMP_WARNING("AMP    PLh: 0x%02x status: 0x%04x. Try to connect on BR/EDR", p->handle, status);
        // Both flags are FALSE: the controller refused the command, so it has no link to tear
        // down, and the peer has not been told of the attempt.
        amp_pl_sm_on_create_accept_fail(p, FALSE, FALSE);
        return AMP_SM_OK;
      }
      tAMP_RC* p_rc = rc_of(p);
      if (p_rc == nullptr || p_rc->p_assoc == nullptr) {
        AMP_ERROR("!!! AMP PLh:0x%02x lost AMP ASSOC rcvd from the far end in AMP ASSOC Response. Try to connect on "
                  "BR/EDR",
                  p->handle);
        // The controller has taken the create command and must be told to disconnect. The peer
        // still knows nothing, because our A2MP request goes out only after the local ASSOC has
        // been read.
        amp_pl_sm_on_create_accept_fail(p, TRUE, FALSE);
        return AMP_SM_OK;
      }
      // The peer chose the length of this ASSOC, so it is held against the limit of our own
      // controller before the first fragment is written.
      if (p_rc->assoc_len > p_lc->info.max_assoc_len) {
        AMP_ERROR("!!! AMP    PLh:0x%02x not enough space:%d to write AMP Assoc. max:%d. Try to connect on BR/EDR",
                  p->handle, p_rc->assoc_len, p_lc->info.max_assoc_len);
        amp_pl_sm_on_create_accept_fail(p, TRUE, FALSE);
        return AMP_SM_OK;
      }
      p->assoc_cnt = 0;
      write_fragment(p, bt_hdr_data(p_rc->p_assoc), p_rc->assoc_len);
      p->substate = AMP_PL_WAIT_WRITE_REM_ASSOC_COMPL;
      return AMP_SM_OK;
    }
    case AMP_PL_HCI_WRITE_REM_ASSOC_COMPL: {
      if (p->substate != AMP_PL_WAIT_WRITE_REM_ASSOC_COMPL || !hci_ok(p_data, &status)) break;
      tAMP_RC* p_rc = rc_of(p);
      if (status != 0 || p_rc == nullptr || p_rc->p_assoc == nullptr) {
        AMP_ERROR("AMP    PLh: 0x%02x Write Remote AMP ASSOC failed (status 0x%02x). Try to connect on BR/EDR",
                  p->handle, status);
        amp_pl_sm_on_create_accept_fail(p, TRUE, FALSE);
        return AMP_SM_OK;
      }
      if (write_step(p, bt_hdr_data(p_rc->p_assoc), p_rc->assoc_len)) {
        // The controller now holds the whole ASSOC, so the copy in the remote controller block is
        // freed. The controller speaks next, with Channel Select.
        free_rc_assoc(p);
        p->substate = AMP_PL_WAIT_CHANN_SELECT_EVT;
      }
      return AMP_SM_OK;
    }
    case AMP_PL_HCI_CHANNEL_SELECT: {
      // Channel Select carries no status, so the substate is the only test. It also keeps a
      // repeated event from starting a second read.
      if (p->substate != AMP_PL_WAIT_CHANN_SELECT_EVT) break;
      p->substate = AMP_PL_WAIT_READ_LOCAL_ASSOC;
      if (p->p_assoc != nullptr) {
        AMP_WARNING("!!! AMP MGR: AMP ASSOC for PLh 0x%02x is not released when reading from HCI starts", p->handle);
        free_buf(p->p_assoc);
      }
      const uint16_t max = p_lc->info.max_assoc_len;
      // A limit of 0 counts as having no buffer and ends the attempt. The buffer has room for
      // exactly max bytes after the header, which is the bound amp_pl_local_assoc_frag checks
      // before it copies.
      p->p_assoc = max != 0 ? static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + max))) : nullptr;
      if (p->p_assoc == nullptr) {
        AMP_ERROR("!!! AMP MGR: Can't read HCI AMP ASSOC for PLh 0x%02x.  Try to connect on BR/EDR", p->handle);
        amp_pl_sm_on_create_accept_fail(p, TRUE, FALSE);
        return AMP_SM_OK;
      }
      p->p_assoc->offset = 0;
      p->p_assoc->len = 0;
      p->assoc_cnt = 0;
      p->assoc_len = max;
      const tAMP_RC* p_rc = rc_of(p);
      // Starts reading at offset 0. amp_pl_local_assoc_frag gathers the fragments, asks for the
      // next ones and raises AMP_PL_HCI_READ_LOCAL_ASSOC_COMPL once, at the end or on failure.
      // Without a remote controller record the local limit stands in for the peer's.
      btsnd_hcic_read_local_amp_assoc(p->amp_idx, p->handle, 0, p_rc != nullptr ? p_rc->max_assoc_len : max);
      return AMP_SM_OK;
    }
    case AMP_PL_HCI_READ_LOCAL_ASSOC_COMPL: {
      if (p->substate != AMP_PL_WAIT_READ_LOCAL_ASSOC || !hci_ok(p_data, &status)) break;
      if (status != 0 || p->p_assoc == nullptr) {
        AMP_ERROR("AMP    PLh: 0x%02x Read Local AMP ASSOC failed (status 0x%02x). Try to connect on BR/EDR", p->handle,
                  status);
        amp_pl_sm_on_create_accept_fail(p, TRUE, FALSE);
        return AMP_SM_OK;
      }
      // By now assoc_cnt is the number of bytes gathered, while assoc_len still holds the limit;
      // the count is therefore the length to send.
      if (!amp_send_create_phys_link_request(p, p->assoc_cnt, bt_hdr_data(p->p_assoc))) {
        AMP_ERROR("AMP    PLh: 0x%02x. Can't send Create Physical Link Request. Try to connect on BR/EDR", p->handle);
        amp_pl_sm_on_create_accept_fail(p, TRUE, FALSE);
        return AMP_SM_OK;
      }
      free_buf(p->p_assoc);
      p->assoc_len = p->assoc_cnt = 0;
      p->create_timer.param = reinterpret_cast<uintptr_t>(p);
      btu_start_timer(&p->create_timer, AMP_TT_PL_REQ, A2MP_REQ_TOUT);
      // From this substate on the peer knows of the attempt. Failure paths test it to decide
      // whether a disconnect request is due, and amp_rcvd_create_phys_link_request tests it to
      // recognise two crossed create requests.
      p->substate = AMP_PL_WAIT_CREATE_PHYS_L_COMPL;
      return AMP_SM_OK;
    }
    // Taken in whatever substate the link is in, since the controller can fail a creation at any
    // step. The A2MP timer may still be running here if the event arrives before the peer's
    // response.
    case AMP_PL_HCI_PHYS_LINK_COMPL: {
      if (!hci_ok(p_data, &status)) break;
      stop_a2mp_create_timer(p);
      btu_stop_timer(&p->link_timer);
      if (status == 0) {
        link_up(p, false);
        return AMP_SM_OK;
      }
      AMP_WARNING("AMP    PLh: 0x%02x  the status is: 0x%02x. Try to connect on BR/EDR", p->handle, status);
      // No HCI disconnect is needed because the controller has just reported that its attempt is
      // over. The peer is told only if our create request has gone out.
      amp_pl_sm_on_create_accept_fail(p, FALSE, p->substate == AMP_PL_WAIT_CREATE_PHYS_L_COMPL);
      return AMP_SM_OK;
    }
    case AMP_PL_HCI_DISCON_COMPL:
      AMP_WARNING("AMP    PLh: 0x%02x received Disconnect from HCI. Try to connect on BR/EDR", p->handle);
      amp_use_br_edr_for_all_on_rh_rc(p->i_rh, p->i_rc);
      free_rc_assoc(p);
      release(p);
      return AMP_SM_OK;
    case AMP_PL_DISCON_REQ_FROM_ABOVE:
    case AMP_PL_DISCON_DEAD_RH:
    case AMP_PL_TIMEOUT:
      if (event == AMP_PL_DISCON_DEAD_RH) p->no_cancel_needed = TRUE;
      amp_pl_sm_on_create_accept_fail(p, TRUE, p->substate == AMP_PL_WAIT_CREATE_PHYS_L_COMPL);
      return AMP_SM_OK;
    case AMP_PL_DISCON_TO_ACCEPT:
      // The race is lost, but the block lives on to accept the peer's link. This does not go
      // through amp_pl_sm_on_create_accept_fail because that would free p_assoc, which now holds
      // the peer's ASSOC, and would send the waiting channels to BR/EDR.
      p->state = AMP_PL_DISCONNECTING;
      p->substate = AMP_PL_DISCONN_TO_ACCEPT;
      // The peer is going ahead with its own request, so it must not get a disconnect request for
      // ours.
      p->no_cancel_needed = TRUE;
      btu_stop_timer(&p->create_timer);
      hci_disconnect(p);
      return AMP_SM_OK;
    case AMP_PL_CREATE_FAIL_FROM_ABOVE:
      // The peer has turned the request down and needs no further message, while the controller
      // still has a half-made link to drop.
      amp_pl_sm_on_create_accept_fail(p, TRUE, FALSE);
      return AMP_SM_OK;
    default:
      break;
  }
  return no_actions(p);
}

// Same fragment writing as on the creating side, but the peer's ASSOC comes from p->p_assoc, and
// no local ASSOC is read or sent. Failures here also tell the peer, since it asked for the link
// and is waiting for it.
uint8_t sm_accepting(tAMP_PL* p, uint8_t event, void* p_data) {
  tAMP_LC* p_lc = &amp_cb.lc;
  uint8_t status = 0;
  switch (event) {
    case AMP_PL_LC_READY:
      // Completes the start that sm_idle held back while the controller was not ready. The
      // substate does not change, because the command status is still to come.
      if (p->substate != AMP_PL_WAIT_ACCEPT_PHYS_L_STAT) break;
      btsnd_hcic_accept_physical_link(p->amp_idx, p->handle, p->amp_key_len, p->amp_key_type, p->amp_key);
      return AMP_SM_OK;
    case AMP_PL_HCI_ACCEPT_STAT:
      if (p->substate != AMP_PL_WAIT_ACCEPT_PHYS_L_STAT || !hci_ok(p_data, &status)) break;
      if (status != 0) {
        AMP_WARNING("AMP    PLh: 0x%02x status: 0x%02x. Can't accept the physical link", p->handle, status);
        amp_pl_sm_on_create_accept_fail(p, FALSE, TRUE);
        return AMP_SM_OK;
      }
      if (p->p_assoc == nullptr) {
        AMP_ERROR("!!! AMP PLh:0x%02x lost AMP ASSOC rcvd from the far end in CREATE PHYS LINK Request. Try to connect "
                  "on BR/EDR",
                  p->handle);
        amp_pl_sm_on_create_accept_fail(p, TRUE, TRUE);
        return AMP_SM_OK;
      }
      if (p->assoc_len > p_lc->info.max_assoc_len) {
        AMP_ERROR("!!! AMP MGR: PLh: 0x%02x not enough space (%d) to write AMP Assoc (%d). Try to connect on BR/EDR",
                  p->handle, p_lc->info.max_assoc_len, p->assoc_len);
        amp_pl_sm_on_create_accept_fail(p, TRUE, TRUE);
        return AMP_SM_OK;
      }
      p->assoc_cnt = 0;
      write_fragment(p, bt_hdr_data(p->p_assoc), p->assoc_len);
      p->substate = AMP_PL_ACC_WAIT_WRITE_REM_ASSOC_COMPL;
      return AMP_SM_OK;
    case AMP_PL_HCI_WRITE_REM_ASSOC_COMPL:
      if (p->substate != AMP_PL_ACC_WAIT_WRITE_REM_ASSOC_COMPL || !hci_ok(p_data, &status)) break;
      if (status != 0 || p->p_assoc == nullptr) {
        AMP_ERROR("AMP    PLh: 0x%02x Write Remote AMP ASSOC failed (status 0x%02x) on accepting side", p->handle,
                  status);
        amp_pl_sm_on_create_accept_fail(p, TRUE, TRUE);
        return AMP_SM_OK;
      }
      if (write_step(p, bt_hdr_data(p->p_assoc), p->assoc_len)) {
        free_buf(p->p_assoc);
        // The peer's ASSOC has served its purpose once written; the link now waits for Physical
        // Link Complete.
        p->assoc_len = p->assoc_cnt = 0;
        p->substate = AMP_PL_WAIT_ACCEPT_PHYS_L_COMPL;
      }
      return AMP_SM_OK;
    case AMP_PL_HCI_PHYS_LINK_COMPL:
      if (!hci_ok(p_data, &status)) break;
      btu_stop_timer(&p->create_timer);
      btu_stop_timer(&p->link_timer);
      if (status == 0) {
        link_up(p, true);
        return AMP_SM_OK;
      }
      AMP_WARNING("AMP    PLh: 0x%02x  the status is: 0x%02x. Accepting failed", p->handle, status);
      amp_pl_sm_on_create_accept_fail(p, FALSE, TRUE);
      return AMP_SM_OK;
    case AMP_PL_HCI_DISCON_COMPL:
      AMP_WARNING("AMP    PLh: 0x%02x received Disconnect from HCI on accepting side.", p->handle);
      release(p);
      return AMP_SM_OK;
    case AMP_PL_DISCON_REQ_FROM_ABOVE:
    case AMP_PL_DISCON_DEAD_RH:
    case AMP_PL_TIMEOUT:
      if (event == AMP_PL_DISCON_DEAD_RH) p->no_cancel_needed = TRUE;
      amp_pl_sm_on_create_accept_fail(p, TRUE, TRUE);
      return AMP_SM_OK;
    default:
      break;
  }
  return no_actions(p);
}

void disconnect_operating(tAMP_PL* p) {
  // Channels are asked to move off while the link still counts as operating. The teardown follows
  // at once and does not wait for the moves to finish.
  amp_move_ll_from_pl(p);
  p->state = AMP_PL_DISCONNECTING;
  p->substate = AMP_PL_DISCONN_FROM_OPERAT;
  AMP_EVENT("AMP    PLh: 0x%02x  send Disconnect command to HCI", p->handle);
  hci_disconnect(p);
  send_a2mp_disc(p);
}

uint8_t sm_operating(tAMP_PL* p, uint8_t event, void* p_data) {
  switch (event) {
    case AMP_PL_DISCON_DEAD_RH:
      p->no_cancel_needed = TRUE;
      [[fallthrough]];
    case AMP_PL_DISCON_REQ_FROM_ABOVE:
      disconnect_operating(p);
      return AMP_SM_OK;
    case AMP_PL_HCI_DISCON_COMPL: {
      const auto* e = static_cast<const tAMP_PL_HCI_EVT*>(p_data);
      if (e == nullptr) break;
      AMP_WARNING("AMP    amp_pl_operating_sm() PLh: 0x%02x stat: 0x%02x reason: 0x%02x. Link disconnected by controller.",
                  p->handle, e->status, e->reason);
      // The count serves only the trace below. The call itself is what asks the channels to leave
      // before the block is released.
      const uint16_t moving = amp_move_ll_from_pl(p);
      if (e->reason == 0xFF && moving != 0) {
        for (const tAMP_LLCB& l : amp_cb.llcb)
          if (l.in_use && l.state == LOG_LINK_MOVING && l.p_pl == p)
            AMP_EVENT("AMP    CID 0x%04x plans to move back to AMP on controller hint", l.lcid);
      }
      // The controller has already dropped the link, so no HCI command goes out. The peer is told
      // unless it asked for the teardown itself, and before the release, while the block is still
      // the link's.
      if (!p->no_cancel_needed) amp_send_disconnect_phys_link_request(p);
      release_and_notify(p);
      return AMP_SM_OK;
    }
    default:
      break;
  }
  return no_actions(p);
}

// The substate decides which event ends the teardown. A link that was operating ends at Disconnect
// Complete, one still being set up ends at a failed Physical Link Complete, and one that lost the
// race turns into an accepting link in the same block.
uint8_t sm_disconnecting(tAMP_PL* p, uint8_t event, void* p_data) {
  uint8_t status = 0;
  switch (event) {
    case AMP_PL_HCI_PHYS_LINK_COMPL:
      if (!hci_ok(p_data, &status)) break;
      if (status == kStatusNoConnection && p->substate == AMP_PL_DISCONN_TO_ACCEPT) {
        AMP_EVENT("AMP    Time to accept link after lost race.");
        // Only sm_idle takes AMP_PL_CREATE_REQ_FROM_PEER, so the block has to look idle before the
        // event is given to it.
        p->state = AMP_PL_IDLE;
        p->substate = 0;
        // sm_idle will count the accepted link again, so the cancelled one is taken off first: the
        // count goes from 1 to 0 and back to 1.
        if (amp_cb.lc.cur_num_phs_lnks > 0) amp_cb.lc.cur_num_phs_lnks--;
        btu_stop_timer(&p->link_timer);
        // The accepted link is a new one: its own teardown tells the peer.
        p->hci_disc_sent = FALSE;
        p->no_cancel_needed = FALSE;
        tAMP_PL_START d{p->i_lc, p->rc_id, p->i_rh};
        // Runs the state machine from inside itself. p_assoc is left alone on the way, so
        // sm_accepting finds the peer's ASSOC that was saved when the race was lost. The link also
        // gets a new handle here.
        amp_pl_sm_exec(p, AMP_PL_CREATE_REQ_FROM_PEER, &d);
        // No key for the peer now: the accepted link cannot be given one.
        if (p->in_use && p->state == AMP_PL_IDLE) release_and_notify(p);
        return AMP_SM_OK;
      }
      if (p->substate == AMP_PL_DISCONN_FROM_CONN) {
        if (status != 0) {
          AMP_EVENT("AMP    PLh: 0x%02x status: 0x%02x. Disconnected while creating connection.", p->handle, status);
          release(p);
          return AMP_SM_OK;
        }
        // The link came up while being torn down: down it goes again.
        amp_pl_save_amp_key(p);
        // An established link ends with Disconnect Complete, so the substate changes to make that
        // event release the block instead of waiting for another Physical Link Complete.
        p->substate = AMP_PL_DISCONN_FROM_OPERAT;
        hci_disconnect(p);
        send_a2mp_disc(p);
        return AMP_SM_OK;
      }
      AMP_WARNING("AMP    PLh: 0x%02x   the status is: 0x%02x. Unexpected. . Still, remove phys link info.", p->handle,
                  status);
      release_and_notify(p);
      return AMP_SM_OK;
    case AMP_PL_HCI_DISCON_STAT:
      if (!hci_ok(p_data, &status)) break;
      // Success only means that the controller has taken the command; its outcome arrives as a
      // separate event, so the block and its timer stay.
      if (status == 0) return AMP_SM_OK;
      AMP_WARNING("AMP    PLh: 0x%02x  the status is: 0x%02x. Controller can't disconnect. Remove phys link info.",
                  p->handle, status);
      release_and_notify(p);
      return AMP_SM_OK;
    case AMP_PL_HCI_DISCON_COMPL:
      if (!hci_ok(p_data, &status)) break;
      // Releasing the block here would lose the peer's saved ASSOC. The Physical Link Complete of
      // the cancelled attempt is the event that starts the accepting.
      if (status == 0 && p->substate == AMP_PL_DISCONN_TO_ACCEPT) {
        AMP_EVENT("AMP    This is Disconnect after lost race. Wait for Phys Link Compl.");
        return AMP_SM_OK;
      }
      if (status == 0 && p->substate == AMP_PL_DISCONN_FROM_CONN) {
        AMP_EVENT("AMP    This is Disconnect while Connecting/Accepting. Wait for Phys Link Compl.");
        return AMP_SM_OK;
      }
      // Channels that waited for this link to go away may now ask for a new one.
      if (status == 0) amp_notif_llcbs_on_pl_disconn(p->i_rh, p->i_rc, p->i_lc);
      AMP_EVENT("AMP    Remove phys link info.");
      release_and_notify(p);
      return AMP_SM_OK;
    case AMP_PL_TIMEOUT:
      AMP_WARNING("AMP    PLh: 0x%02x disconnect timed out. Remove phys link info.", p->handle);
      // The last resort when the controller never finishes the disconnect: channels are put back
      // on BR/EDR and the block is freed, so that a new link can be made.
      amp_use_br_edr_for_all_on_rh_rc(p->i_rh, p->i_rc);
      release_and_notify(p);
      return AMP_SM_OK;
    default:
      break;
  }
  return no_actions(p);
}

// The remote controller block of host i_rh with id rc_id, or none.
tAMP_RC* find_rc(uint16_t i_rh, uint8_t rc_id) {
  const uint16_t i_rc = amp_find_rc_by_rh_rc_id(i_rh, rc_id);
  return i_rc == AMP_INVALID_IND ? nullptr : &amp_cb.rh[i_rh].rc[i_rc];
}

}  // namespace

tAMP_PL* amp_allocate_plcb(tAMP_LC* p_lc) {
  // The controller has a single link block, so null also means that another link holds it; callers
  // have to be ready for that. The link count is not raised here but in sm_idle.
  if (p_lc == nullptr || p_lc->pl.in_use) return nullptr;
  tAMP_PL* p = &p_lc->pl;
  // The timer entries are part of the block, so they are stopped before it is cleared; wiping an
  // entry still queued would damage the timer list.
  btu_stop_timer(&p->create_timer);
  btu_stop_timer(&p->disc_timer);
  btu_stop_timer(&p->link_timer);
  *p = tAMP_PL{};
  p->in_use = TRUE;
  p->state = AMP_PL_IDLE;
  // Zero would be a valid host and controller index, so the cleared fields are set to the invalid
  // value until sm_idle knows the real ones.
  p->i_rh = p->i_rc = AMP_INVALID_IND;
  p->create_timer.param = p->disc_timer.param = p->link_timer.param = reinterpret_cast<uintptr_t>(p);
  return p;
}

// Pass FALSE as count for a block that sm_idle has not counted yet, and TRUE after that. With TRUE
// the count falls by one, and when the last link goes the power timer is refreshed. A block not in
// use is left alone, so a second release is harmless.
void amp_deallocate_plcb(tAMP_PL* p, BOOLEAN count) {
  if (p == nullptr || !p->in_use) return;
  tAMP_LC* p_lc = &amp_cb.lc;
  if (count && p->i_lc == 0) {
    if (p_lc->cur_num_phs_lnks == 0) {
      AMP_WARNING("AMP    PLh: 0x%02x is not in use, can't deallocate", p->handle);
      return;
    }
    if (--p_lc->cur_num_phs_lnks == 0) {
      amp_refresh_power_timer(p_lc);
      AMP_EVENT("AMP    LC lc_id 0x%02x has no physical links left", p_lc->lc_id);
    }
  } else if (p->i_lc != 0) {
    AMP_WARNING("AMP    amp_deallocate_plcb() p_pl->i_lc = 0x%04x", p->i_lc);
  }
  free_buf(p->p_assoc);
  p->assoc_len = p->assoc_cnt = 0;
  AMP_EVENT("AMP    PLh: 0x%02x is deallocated", p->handle);
  btu_stop_timer(&p->create_timer);
  btu_stop_timer(&p->disc_timer);
  btu_stop_timer(&p->link_timer);
  // The key does not outlive the link. Address, indexes and disc_id do stay: release_and_notify
  // still reports the address, and the peer's disconnect response is matched against the block
  // after its release.
  std::memset(p->amp_key, 0, sizeof(p->amp_key));
  p->state = AMP_PL_IDLE;
  p->substate = 0;
  p->in_use = FALSE;
}

const char* amp_get_pl_substate_name(uint8_t state, uint8_t substate) {
  if (state > AMP_PL_DISCONNECTING) return "/UNKNOWN";
  if (state == AMP_PL_IDLE || state == AMP_PL_OPERATING) return "";
  switch (substate) {
    case AMP_PL_WAIT_CR_PHYS_L_STAT: return "/WAIT_CR_PHYS_L_STAT";
    case AMP_PL_WAIT_WRITE_REM_ASSOC_COMPL:
    case AMP_PL_ACC_WAIT_WRITE_REM_ASSOC_COMPL: return "/WAIT_WRITE_REM_ASSOC_COMPL";
    case AMP_PL_WAIT_CHANN_SELECT_EVT: return "/WAIT_CHANN_SELECT_EVT";
    case AMP_PL_WAIT_READ_LOCAL_ASSOC: return "/WAIT_READ_LOCAL_ASSOC";
    case AMP_PL_WAIT_CREATE_PHYS_L_COMPL: return "/WAIT_CREATE_PHYS_L_COMPL";
    case AMP_PL_WAIT_ACCEPT_PHYS_L_STAT: return "/WAIT_ACCEPT_PHYS_L_STAT";
    case AMP_PL_WAIT_ACCEPT_PHYS_L_COMPL: return "/WAIT_ACCEPT_PHYS_L_COMPL";
    case AMP_PL_DISCONN_FROM_OPERAT: return "/DISCONN_FROM_OPERAT";
    case AMP_PL_DISCONN_FROM_CONN: return "/DISCONN_FROM_CONN";
    case AMP_PL_DISCONN_TO_ACCEPT: return "/DISCONN_TO_ACCEPT";
    default: return "/????_UNKNOWN_SUBST";
  }
}

// Events for the link pass through here and go to the handler of the state at entry. A handler may
// release the block or run this function again, so a caller must not assume that the link still
// exists or keeps its state afterwards.
uint8_t amp_pl_sm_exec(tAMP_PL* p, uint8_t event, void* p_data) {
  if (p == nullptr || !p->in_use) {
    AMP_WARNING_LIMITED("AMP    PLh: 0x%02x  is NOT IN USE and rcv evt: 0x%04x.", p != nullptr ? p->handle : 0, event);
    return AMP_SM_IGN_STATE;
  }
  AMP_EVENT("AMP    PLh: 0x%02x evt %s(%d) moves SM from %s%s", p->handle, event_name(event), event,
            state_name(p->state), amp_get_pl_substate_name(p->state, p->substate));
  uint8_t rc;
  switch (p->state) {
    case AMP_PL_IDLE: rc = sm_idle(p, event, p_data); break;
    case AMP_PL_CREATING: rc = sm_creating(p, event, p_data); break;
    case AMP_PL_ACCEPTING: rc = sm_accepting(p, event, p_data); break;
    case AMP_PL_OPERATING: rc = sm_operating(p, event, p_data); break;
    case AMP_PL_DISCONNECTING: rc = sm_disconnecting(p, event, p_data); break;
    default: return AMP_SM_UNKNOWN_STATE;
  }
  if (rc != AMP_SM_IGN_STATE)
    AMP_EVENT("AMP    PLh: 0x%02x to    %s%s", p->handle, state_name(p->state),
              amp_get_pl_substate_name(p->state, p->substate));
  return rc;
}

BOOLEAN amp_pl_peer_secure(const BD_ADDR bd_addr) {
  // Looked up first: a peer without a record must not make the device
  // manager log for every request it sends.
  uint8_t flags = 0;
  // Looks at the link as it is now, not just at stored data: without encryption in force the peer
  // does not count as secure, whatever key it has.
  if (btm_find_dev(bd_addr) == nullptr || !BTM_GetSecurityFlags(bd_addr, &flags) || !(flags & BTM_SEC_ENCRYPTED))
    return FALSE;
  uint8_t key_type = 0xFF;
  uint8_t lk[LINK_KEY_LEN];
  // Only the type of the key matters here, so the copied key bytes are wiped at once.
  const bool have = btm_sec_get_bt_key(bd_addr, &key_type, lk) != nullptr;
  std::memset(lk, 0, sizeof(lk));
  // Keys of simple pairing; combination and unit keys come from a PIN.
  return have && (key_type == kUnauthCombKey || key_type == kAuthCombKey);
}

// Makes a copy that the block owns, since the source is a received message and the controller
// takes the ASSOC in several later steps. Callers check len against the controller's limit first.
// On failure the block is left with no buffer and a length of 0.
BOOLEAN amp_save_amp_assoc_to_accept(tAMP_PL* p, uint16_t len, const uint8_t* p_assoc) {
  if (p->p_assoc != nullptr) {
    AMP_WARNING("!!! AMP MGR: AMP ASSOC for PLh 0x%02x is not released when saving of AMP ASSOC to send to HCI starts",
                p->handle);
    free_buf(p->p_assoc);
  }
  p->assoc_len = p->assoc_cnt = 0;
  p->p_assoc = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(BT_HDR_SIZE + len + 1)));
  if (p->p_assoc == nullptr) {
    AMP_ERROR("!!! AMP MGR: Can't write HCI AMP ASSOC for PLh 0x%02x", p->handle);
    return FALSE;
  }
  p->p_assoc->offset = 0;
  p->p_assoc->len = len;
  if (len != 0) std::memcpy(bt_hdr_data(p->p_assoc), p_assoc, len);
  p->assoc_len = len;
  return TRUE;
}

// FALSE means that the handle belongs to no link here. TRUE means that the fragment was dealt
// with, which includes a late one being dropped or a failure being handed to the state machine.
BOOLEAN amp_pl_local_assoc_frag(uint8_t handle, uint8_t status, uint16_t remaining, const uint8_t* p_frag,
                                uint16_t frag_len) {
  tAMP_LC* p_lc = &amp_cb.lc;
  tAMP_PL* p = &p_lc->pl;
  if (!p->in_use || p->handle != handle) {
    AMP_ERROR("AMP amp_hcic_read_local_amp_assoc_resp() Can't find description for PL handle 0x%02x on AMP Ctrlr "
              "0x%04x",
              handle, p_lc->amp_idx);
    return FALSE;
  }
  // Only a link reading its ASSOC takes fragments: after a lost race the
  // buffer holds the peer's ASSOC, which a late fragment must not touch.
  if (p->state != AMP_PL_CREATING || p->substate != AMP_PL_WAIT_READ_LOCAL_ASSOC || p->p_assoc == nullptr) {
    AMP_WARNING_LIMITED("AMP    PLh: 0x%02x  late AMP ASSOC fragment dropped", handle);
    return TRUE;
  }
  tAMP_PL_HCI_EVT e{status, handle, 0};
  if (status != 0) {
    AMP_ERROR("AMP amp_hcic_read_local_amp_assoc_resp() Controller 0x%04x returns HCI status 0x%04x", p_lc->amp_idx,
              status);
    amp_pl_sm_exec(p, AMP_PL_HCI_READ_LOCAL_ASSOC_COMPL, &e);
    return TRUE;
  }
  // Bounds the copy below, as the buffer holds max_assoc_len bytes. With a limit of 672 and 500
  // bytes gathered, a fragment of 200 would reach 700 and fails the read. A fragment longer than
  // what the controller says remains is refused as well.
  if (p->assoc_cnt + frag_len > p_lc->info.max_assoc_len || frag_len > remaining) {
    AMP_ERROR("!!! AMP MGR: AMP ASSOC reading fails for controller %i.", p_lc->amp_idx);
    AMP_ERROR("!!! AMP MGR: the size of ASSOC is bigger than declared %i.", p_lc->info.max_assoc_len);
    p->assoc_cnt = 0;
    e.status = HCI_ERR_UNSPECIFIED;
    amp_pl_sm_exec(p, AMP_PL_HCI_READ_LOCAL_ASSOC_COMPL, &e);
    return TRUE;
  }
  if (frag_len != 0) std::memcpy(bt_hdr_data(p->p_assoc) + p->assoc_cnt, p_frag, frag_len);
  p->assoc_cnt = static_cast<uint16_t>(p->assoc_cnt + frag_len);
  p->p_assoc->len = p->assoc_cnt;
  // remaining includes the fragment just received. With 300 remaining and 248 received, the next
  // read starts at the new count; then 52 of 52 arrive, nothing is left and the state machine is
  // told.
  if (frag_len < remaining) {
    const tAMP_RC* p_rc = rc_of(p);
    btsnd_hcic_read_local_amp_assoc(p->amp_idx, handle, p->assoc_cnt,
                                    p_rc != nullptr ? p_rc->max_assoc_len : p_lc->info.max_assoc_len);
    return TRUE;
  }
  amp_pl_sm_exec(p, AMP_PL_HCI_READ_LOCAL_ASSOC_COMPL, &e);
  return TRUE;
}

// --- the peer's messages --------------------------------------------------------

void amp_rcvd_create_phys_link_request(const uint8_t* p_msg, uint16_t len, uint16_t i_rh) {
  // The message is a code, an identifier, a two-byte length, two controller ids and then the
  // ASSOC. The code is skipped, and a message too short for its header is dropped without an
  // answer, since its identifier cannot be relied on.
  hvp::ByteReader r(p_msg, len);
  r.u8();
  const uint8_t id = r.u8();
  const uint16_t dlen = r.u16le();
  if (!r.ok() || i_rh >= AMP_MAX_REMOTE_HOSTS) return;
  // Ensures that the ASSOC taken by pointer below lies inside the message: with dlen 102 there
  // must be 102 bytes left, two for the ids and 100 for the ASSOC.
  if (dlen < 2 || r.remaining() < dlen) {
    amp_send_cmd_reject(id, i_rh);
    return;
  }
  // The sender names its own controller first, so the first id is the remote one for us. The
  // answer puts ours first in the same way.
  const uint8_t rem_id = r.u8();
  const uint8_t loc_id = r.u8();
  const uint16_t alen = static_cast<uint16_t>(dlen - 2);
  const uint8_t* p_assoc = p_msg + A2MP_HDR_LEN + 2;
  tAMP_LC* p_lc = &amp_cb.lc;
  tAMP_RH* p_rh = &amp_cb.rh[i_rh];
  auto answer = [&](uint8_t status) { amp_send_create_phys_link_response(id, loc_id, rem_id, status, i_rh); };
  if (amp_find_lccb_by_lc_id(loc_id) == AMP_INVALID_IND) {
    AMP_WARNING_LIMITED("AMP    Create Phys Link Request: Unknown Local Ctrl ID 0x%02x", loc_id);
    return answer(1);
  }
  tAMP_RC* p_rc = find_rc(i_rh, rem_id);
  if (p_rc == nullptr) {
    AMP_WARNING_LIMITED("AMP    Create Phys Link Request: Unknown Remote Ctrl ID 0x%02x", rem_id);
    return answer(1);
  }
  if (p_rc->ctrl_type != p_lc->info.ctrl_type) {
    AMP_WARNING_LIMITED("AMP    Create Phys Link Request: Ctrlrs types differ: lc:0x%02x, rc:0x%02x",
                        p_lc->info.ctrl_type, p_rc->ctrl_type);
    return answer(1);
  }
  // An ASSOC larger than our controller takes is refused before a block is allocated or a buffer
  // is requested for it.
  if (alen > p_lc->info.max_assoc_len) return answer(2);
  tAMP_PL* p = amp_find_phys_link_to_rc(p_lc, p_rc);
  if (p != nullptr && p->state != AMP_PL_IDLE) {
    switch (p->state) {
      case AMP_PL_OPERATING:
      case AMP_PL_DISCONNECTING:
        AMP_WARNING_LIMITED("AMP    Create Phys Link Request: Phys Link already exists between lc_id 0x%02x and rc_id "
                            "0x%02x",
                            loc_id, rem_id);
        return answer(5);
      case AMP_PL_ACCEPTING:
        AMP_WARNING_LIMITED("AMP    Create Phys Link Request: lc_id 0x%02x already accepts phys link request for rc_id "
                            "0x%02x",
                            loc_id, rem_id);
        return answer(2);
      default:
        break;
    }
    // Creating.
    if (p->substate != AMP_PL_WAIT_CREATE_PHYS_L_COMPL) {
      // Our own request has not gone out, so the peer knows nothing of a race and no tie-break is
      // needed; we simply give way.
      AMP_EVENT("AMP    Create Phys Link Request: have to stop before sending AMP Create Phys... remote host wins the "
                "race");
      // This must come before the event, as AMP_PL_DISCON_TO_ACCEPT carries p_assoc over to the
      // accepting link. Any partly read ASSOC of our own is replaced by it.
      if (!amp_save_amp_assoc_to_accept(p, alen, p_assoc)) return;
      answer(0);
      amp_pl_sm_exec(p, AMP_PL_DISCON_TO_ACCEPT, nullptr);
      return;
    }
    AMP_EVENT("AMP    Create Phys Link Request: race in phys link creation for lc_id 0x%02x and rc_id 0x%02x", loc_id,
              rem_id);
    // Both requests have crossed, so a rule has to pick one. The winner refuses the peer's request
    // with status 3 and carries on with its own.
    if (amp_win_race(i_rh)) {
      AMP_EVENT("AMP    Create Phys Link Request: local host wins the race (lc_id 0x%02x, rc_id 0x%02x)", loc_id,
                rem_id);
      return answer(3);
    }
    if (!amp_save_amp_assoc_to_accept(p, alen, p_assoc)) return;
    for (tAMP_LLCB& l : amp_cb.llcb) {
      if (l.in_use && l.state == LOG_LINK_MOVING && l.substate == AMP_MOVE_STATE_CREATE_PHY && l.p_pl_move == p) {
        l.state = l.p_pl != nullptr ? LOG_LINK_OPERATIONAL : BR_EDR;
        l.substate = 0;
      }
    }
    answer(0);
    amp_pl_sm_exec(p, AMP_PL_DISCON_TO_ACCEPT, nullptr);
    return;
  }
  // Checked before a block is taken, so a refused peer cannot tie up the controller's only one.
  if (!amp_pl_peer_secure(p_rh->bd_addr) || !btm_sec_is_ssp_link_key_created()) {
    AMP_WARNING_LIMITED("AMP    Create Phys Link Request: failed security.");
    return answer(6);
  }
  // sm_idle treats amp_status 0 as a controller that must first be brought up, which cannot be
  // done without a power hook.
  if (p_lc->info.amp_status == 0 && amp_cb.p_power_hook == nullptr) return answer(2);
  if (p == nullptr) p = amp_allocate_plcb(p_lc);
  if (p == nullptr) {
    AMP_WARNING_LIMITED("AMP amp_rcvd_create_phys_link_request() no available space for PLCB. i_lc = 0x%04x, i_rh = "
                        "0x%04x",
                        0, i_rh);
    return answer(2);
  }
  if (!amp_save_amp_assoc_to_accept(p, alen, p_assoc)) {
    // FALSE, because sm_idle has not run and the link is not counted yet. The release after the
    // key check below passes TRUE for the opposite reason.
    amp_deallocate_plcb(p, FALSE);
    return answer(2);
  }
  tAMP_PL_START d{0, rem_id, i_rh};
  amp_pl_sm_exec(p, AMP_PL_CREATE_REQ_FROM_PEER, &d);
  // The answer waits until the state machine has run, because only then is it known whether the
  // peer has a usable key: status 6 without one, status 0 with one.
  if (p->key_mark == AMP_PL_KEY_NONE) {
    answer(6);
    amp_deallocate_plcb(p, TRUE);
    return;
  }
  answer(0);
}

void amp_rcvd_create_phys_link_response(const uint8_t* p_msg, uint16_t len, uint16_t i_rh) {
  hvp::ByteReader r(p_msg, len);
  r.u8();
  const uint8_t id = r.u8();
  const uint16_t dlen = r.u16le();
  r.u8();
  r.u8();
  const uint8_t status = r.u8();
  // The reader covers seven bytes: code, identifier, two of length, two ids and the status. The
  // ids are not looked at, as the identifier and host are enough to find the single link.
  if (!r.ok() || dlen < 3 || i_rh >= AMP_MAX_REMOTE_HOSTS) {
    AMP_WARNING_LIMITED("AMP    Create Physical Link Response of %u bytes dropped", len);
    return;
  }
  tAMP_PL* p = &amp_cb.lc.pl;
  // Identifier 0 stands for no request outstanding, so it is refused outright; otherwise it would
  // match a block whose create_id has been cleared.
  if (id == 0 || !p->in_use || p->i_rh != i_rh || p->create_id != id) {
    AMP_WARNING_LIMITED("AMP amp_rcvd_create_phys_link_response() no PLCB with msg_id = 0x%04x from i_rh = 0x%04x, i_rc "
                        "unknown",
                        id, i_rh);
    return;
  }
  // Clearing the identifier makes a repeated response count as unknown.
  p->create_id = 0;
  btu_stop_timer(&p->create_timer);
  // Acceptance by the peer changes no state. The link comes up with the controller's Physical Link
  // Complete, and link_timer still guards that wait.
  if (status == 0) return;
  AMP_WARNING("AMP    Create Physical Link is rejected by the far end. Status value = 0x%02x", status);
  // Status 3 is what the winner of a race sends, so our attempt is not ended here: the peer's own
  // create request will turn this side to accepting. Status 4 does not end it either.
  if (status == 3 || status == 4) return;
  // Read before the event, whose handler may start the teardown or release the block.
  const uint16_t i_rc = p->i_rc;
  amp_pl_sm_exec(p, AMP_PL_CREATE_FAIL_FROM_ABOVE, nullptr);
  amp_use_br_edr_for_all_on_rh_rc(i_rh, i_rc);
}

void amp_rcvd_disconnect_phys_link_request(const uint8_t* p_msg, uint16_t len, uint16_t i_rh) {
  hvp::ByteReader r(p_msg, len);
  r.u8();
  const uint8_t id = r.u8();
  const uint16_t dlen = r.u16le();
  if (!r.ok() || i_rh >= AMP_MAX_REMOTE_HOSTS) return;
  // The body is exactly the two controller ids, so a longer one is rejected as well as a shorter
  // one.
  if (dlen != 2 || r.remaining() < 2) {
    amp_send_cmd_reject(id, i_rh);
    return;
  }
  const uint8_t rem_id = r.u8();
  const uint8_t loc_id = r.u8();
  auto answer = [&](uint8_t status) { amp_send_disconnect_phys_link_response(id, loc_id, rem_id, status, i_rh); };
  if (amp_find_lccb_by_lc_id(loc_id) == AMP_INVALID_IND) {
    AMP_WARNING_LIMITED("AMP    Disconn Phys Link Request: Invalid lc_id 0x%02x", loc_id);
    return answer(1);
  }
  tAMP_RC* p_rc = find_rc(i_rh, rem_id);
  if (p_rc == nullptr) {
    AMP_WARNING_LIMITED("AMP    Disconn Phys Link Request: Invalid rc_id 0x%02x.", rem_id);
    return answer(2);
  }
  tAMP_PL* p = amp_find_phys_link_to_rc(&amp_cb.lc, p_rc);
  if (p == nullptr) {
    AMP_WARNING_LIMITED("AMP    Disconn Phys Link Request: Phys link between rc_id 0x%02x and lc_id 0x%02x doesn't "
                        "exist.",
                        rem_id, loc_id);
    return answer(2);
  }
  // Set before the event is raised, so that the teardown does not send the peer a disconnect
  // request for a link it has just asked us to drop.
  p->no_cancel_needed = TRUE;
  switch (p->state) {
    case AMP_PL_CREATING:
    case AMP_PL_OPERATING:
      answer(0);
      amp_pl_sm_exec(p, AMP_PL_DISCON_REQ_FROM_ABOVE, nullptr);
      break;
    case AMP_PL_ACCEPTING:
      if (!p->create_rsp_sent) {
        p->create_rsp_sent = TRUE;
        amp_send_create_phys_link_response(id, loc_id, rem_id, 4, i_rh);
      }
      answer(0);
      amp_pl_sm_exec(p, AMP_PL_DISCON_REQ_FROM_ABOVE, nullptr);
      break;
    case AMP_PL_DISCONNECTING:
      // The teardown is already running, so the request is only acknowledged and no second one is
      // started.
      answer(0);
      break;
    default:
      answer(2);
      break;
  }
}

BOOLEAN amp_rcvd_disconnect_phys_link_response(const uint8_t* p_msg, uint16_t len, uint16_t i_rh) {
  hvp::ByteReader r(p_msg, len);
  r.u8();
  const uint8_t id = r.u8();
  const uint16_t dlen = r.u16le();
  r.u8();
  r.u8();
  const uint8_t status = r.u8();
  if (!r.ok() || dlen < 3 || i_rh >= AMP_MAX_REMOTE_HOSTS) return FALSE;
  // Matched by host and identifier, also on a block released meanwhile.
  tAMP_PL* p = &amp_cb.lc.pl;
  // Identifier 0 means that no disconnect request is waiting for an answer.
  if (id == 0 || p->i_rh != i_rh || p->disc_id != id) {
    AMP_WARNING_LIMITED("AMP    Disconnect Physical Link Response identifier 0x%02x is unknown", id);
    return FALSE;
  }
  p->disc_id = 0;
  btu_stop_timer(&p->disc_timer);
  // Channels go back to BR/EDR whatever the status says; the return value is what tells success
  // from refusal.
  amp_use_br_edr_for_all_on_rh_rc(i_rh, p->i_rc);
  return status == 0;
}

// --- the creating side's start ------------------------------------------------

BOOLEAN amp_start_phys_link_creation(uint16_t i_rh, uint16_t i_rc) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS || i_rc >= AMP_MAX_RC_PER_RH) {
    AMP_WARNING("AMP amp_start_phys_link_creation() bad i_rh 0x%02x or i_rc 0x%02x", i_rh, i_rc);
    return FALSE;
  }
  tAMP_LC* p_lc = &amp_cb.lc;
  tAMP_RH* p_rh = &amp_cb.rh[i_rh];
  tAMP_RC* p_rc = &p_rh->rc[i_rc];
  // Two groups of channels are served. Those moving start the link at once, while those waiting to
  // be set up on AMP pass a security check first and get their link through
  // amp_pl_create_for_waiting. If neither group has a member, the peer's ASSOC is freed at the
  // end.
  bool served = false;
  tAMP_PL* p_new = nullptr;
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || l.state != LOG_LINK_MOVING || l.substate != AMP_MOVE_STATE_GET_ASSOC || l.i_rh != i_rh ||
        l.i_rc != i_rc)
      continue;
    // Works on a copy, so the channel keeps its autoswitch permission; the bit is only disregarded
    // while the host has as_switching set.
    tAMP_CONN_CRITERIA c = l.criteria;
    if (p_rh->as_switching) c &= ~AMP_AUTOSWITCH_ALLOWED;
    if (c != 3 && c != 4 && c != 5) continue;
    served = true;
    if (p_new != nullptr) {
      l.substate = AMP_MOVE_STATE_CREATE_PHY;
      l.p_pl_move = p_new;
      continue;
    }
    if (tAMP_PL* p_old = amp_find_phys_link_to_rc(p_lc, p_rc)) {
      AMP_WARNING("AMP amp_start_phys_link_creation() there is phys link betw i_lc:%02x and i_rh:%02x i_rc:%02x, the "
                  "state %02x",
                  0, i_rh, i_rc, p_old->state);
      // A link to this remote controller is already there, so no second one is started. The
      // channel returns to its old AMP link if it has one, else to BR/EDR.
      l.state = l.p_pl != nullptr ? LOG_LINK_OPERATIONAL : BR_EDR;
      l.substate = 0;
      continue;
    }
    p_new = amp_allocate_plcb(p_lc);
    if (p_new == nullptr) {
      AMP_WARNING("AMP amp_start_phys_link_creation() move failed no available space for PLCB. i_lc:%02x i_rh:%02x "
                  "i_rc:%02x",
                  0, i_rh, i_rc);
      free_buf(p_rc->p_assoc);
      p_rc->assoc_len = 0;
      l.state = BR_EDR;
      l.substate = 0;
      return FALSE;
    }
    // Both fields are set before the event because sm_idle, when it finds no key, looks for
    // channels in this substate with this p_pl_move to send them back.
    l.substate = AMP_MOVE_STATE_CREATE_PHY;
    l.p_pl_move = p_new;
    tAMP_PL_START d{0, p_rc->ctrl_id, i_rh};
    amp_pl_sm_exec(p_new, AMP_PL_CREATE_REQ_FROM_ABOVE, &d);
  }
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || l.state != AMP_LOG_LINK_WAITING || l.i_rh != i_rh || l.i_rc != i_rc) continue;
    if (l.substate < AMP_WAIT_REMOTE_HOST_PAGING ||
        (l.substate > AMP_WAIT_REMOTE_CONTROLLER_ASSOC && l.substate != AMP_WAIT_PHYSICAL_LINK_DISCONNECT))
      continue;
    if (l.criteria != AMP_USE_AMP_ONLY)
      AMP_WARNING("AMP    CID 0x%04x waits for AMP with unexpected criteria 0x%08x", l.lcid, l.criteria);
    if (l.substate != AMP_WAIT_REMOTE_CONTROLLER_ASSOC)
      AMP_WARNING("AMP    CID 0x%04x waits for AMP in unexpected substate 0x%02x", l.lcid, l.substate);
    served = true;
    // Substate and timer are set before the request, so a result delivered from inside the call
    // already finds the channel ready for it. amp_sec_comp receives the channel pointer back as
    // its reference data.
    l.substate = AMP_WAIT_SECURITY_VERIFICATION;
    l.state_timer.param = reinterpret_cast<uintptr_t>(&l);
    btu_start_timer(&l.state_timer, AMP_TT_LL, AMP_LL_SECUR_TOUT);
    // The registered PSM is used unless there is no registration or it holds 0xFFFF; then the
    // channel's own PSM is checked.
    const uint16_t psm = l.p_rcb != nullptr && l.p_rcb->psm != 0xFFFF ? l.p_rcb->psm : l.psm;
    AMP_DEBUG("AMP    Security verification request for CID 0x%04x", l.lcid);
    btm_sec_l2cap_access_req(l.bd_addr, psm, BTM_GetHCIConnHandle(l.bd_addr), TRUE, amp_sec_comp, &l);
  }
  if (!served) {
    AMP_WARNING("AMP amp_start_phys_link_creation() no LLCB entry for i_rh = 0x%02x, i_rc = 0x%02x", i_rh, i_rc);
    free_buf(p_rc->p_assoc);
    p_rc->assoc_len = 0;
    return FALSE;
  }
  return TRUE;
}

void amp_process_held_requests(tAMP_LC* p_lc, tAMP_PL* p) {
  if (p_lc->held_conn_cid != 0) {
    tAMP_LLCB* l = amp_find_llcb_by_cid(p_lc->held_conn_cid);
    // A held request is taken only if its channel belongs to the peer this link leads to;
    // otherwise it stays held.
    if (l != nullptr && l->in_use && bdcmp(l->bd_addr, p->bd_addr) == 0) {
      const uint8_t id = p_lc->held_conn_id;
      // The held fields are cleared before the callback, and the identifier is copied first, so
      // the same request is not taken twice if the callback leads back here.
      p_lc->held_conn_cid = 0;
      p_lc->held_conn_id = 0;
      p->num_llcbs++;
      l->p_pl = p;
      if (l->state == AMP_AMP_CONFIG && l->substate == AMP_WAIT_CONFIG) {
        AMP_EVENT("AMP - Calling Connect_Ind_Cb() after hold, CID: 0x%04x", l->lcid);
        if (l->p_rcb != nullptr && l->p_rcb->cb.pAMP_ConnectInd_Cb != nullptr)
          l->p_rcb->cb.pAMP_ConnectInd_Cb(l->bd_addr, l->lcid, l->psm, id);
      } else {
        AMP_WARNING("AMP    held connect CID 0x%04x in wrong state 0x%02x/0x%02x", l->lcid, l->state, l->substate);
      }
    }
  }
  if (p_lc->held_move_cid != 0) {
    tAMP_LLCB* l = amp_find_llcb_by_cid(p_lc->held_move_cid);
    if (l != nullptr && l->in_use && bdcmp(l->bd_addr, p->bd_addr) == 0) {
      p_lc->held_move_cid = 0;
      l->p_pl_move = p;
      l->i_lc = 0;
      // The channel is counted on the new link before the move is answered, so an accepted link
      // does not look empty when link_up decides on the inactivity timer.
      p->num_llcbs++;
      if (l->state == LOG_LINK_MOVING && l->substate == kRcvdMoveInd) {
        // The logical link on it is the logical-link side's to start.
        L2CA_AmpMoveChanRsp(l->lcid, 1);
      } else {
        AMP_WARNING("AMP    held move CID 0x%04x in wrong state 0x%02x/0x%02x", l->lcid, l->state, l->substate);
      }
    }
  }
  // A peer's move held by the logical-link side for want of this link.
  amp_ll_resume_held_move();
}

uint8_t amp_pl_create_for_waiting(tAMP_LLCB* l) {
  // Gives a waiting channel its physical link. The result is that of the channel's state machine
  // when it is run at once, and AMP_SM_OK when the channel merely waits;
  // amp_start_l2cap_conn_for_pl then finds it by the substate set below.
  if (l == nullptr || l->i_rh >= AMP_MAX_REMOTE_HOSTS || l->i_rc >= AMP_MAX_RC_PER_RH) return AMP_SM_ERROR;
  tAMP_LC* p_lc = &amp_cb.lc;
  tAMP_RH* p_rh = &amp_cb.rh[l->i_rh];
  tAMP_RC* p_rc = &p_rh->rc[l->i_rc];
  l->substate = AMP_WAIT_PHYSICAL_LINK_CREATION;
  l->state_timer.param = reinterpret_cast<uintptr_t>(l);
  // The link's own timers end a creation first; this one is the last guard.
  btu_start_timer(&l->state_timer, AMP_TT_LL, 3 * AMP_PL_CREATE_TOUT);
  if (tAMP_PL* p_old = amp_find_phys_link_to_rc(p_lc, p_rc)) {
    if (p_old->state != AMP_PL_OPERATING) return AMP_SM_OK;  // set going when it is up
    tAMP_TOPOLOGY t{0, 0, 0};
    return amp_ll_sm_exec(l, UL_CREATE_FROM_WAIT, &t);
  }
  tAMP_PL* p_new = amp_allocate_plcb(p_lc);
  if (p_new == nullptr) {
    AMP_WARNING("AMP    CID 0x%04x: the AMP controller's link is taken", l->lcid);
    // The single link block is held by a link to another controller, so this channel is sent to
    // BR/EDR instead of waiting for it.
    return amp_ll_sm_exec(l, UL__BR_EDR_FROM_WAIT, nullptr);
  }
  tAMP_PL_START d{0, p_rc->ctrl_id, l->i_rh};
  amp_pl_sm_exec(p_new, AMP_PL_CREATE_REQ_FROM_ABOVE, &d);
  return AMP_SM_OK;
}

uint16_t amp_move_ll_from_pl(tAMP_PL* p) {
  for (tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.state == LOG_LINK_OPERATIONAL && l.p_pl == p) amp_chan_move_req(l.lcid);
  // Counted in a second pass because a request to move need not put the channel into the moving
  // state. Channels that were already moving off this link are included.
  uint16_t moving = 0;
  for (const tAMP_LLCB& l : amp_cb.llcb)
    if (l.in_use && l.state == LOG_LINK_MOVING && l.p_pl == p) ++moving;
  return moving;
}

void amp_sec_comp(const uint8_t* bd_addr, void* p_ref_data, uint8_t result) {
  auto* l = static_cast<tAMP_LLCB*>(p_ref_data);
  AMP_EVENT("AMP    security result %d for a channel waiting for its physical link", result);
  // The result can arrive after the channel has gone or its block serves another peer, so both use
  // and address are checked before the result is believed.
  if (l == nullptr || !l->in_use || bd_addr == nullptr || bdcmp(l->bd_addr, bd_addr) != 0) return;
  // A result of no security required counts as success for the channel's state machine.
  uint8_t res = result == BTM_SUCCESS_NO_SECURITY ? uint8_t{BTM_SUCCESS} : result;
  amp_ll_sm_exec(l, UL_SECUR_RES, &res);
}

tAMP_PL* amp_find_phys_link_to_rc(tAMP_LC* p_lc, const tAMP_RC* p_rc) {
  if (p_lc == nullptr || p_rc == nullptr || !p_lc->pl.in_use) return nullptr;
  tAMP_PL* p = &p_lc->pl;
  const tAMP_RC* p_pl_rc = rc_of(p);
  // Compares the records by pointer. A link whose host or controller record is no longer in use
  // gives null here and so matches nothing.
  return p_pl_rc == p_rc ? p : nullptr;
}

tAMP_PL* amp_find_operational_phys_link_to_bd_addr(tAMP_LC* p_lc, const BD_ADDR bd_addr) {
  if (p_lc == nullptr || bd_addr == nullptr || !p_lc->pl.in_use) return nullptr;
  tAMP_PL* p = &p_lc->pl;
  return p->state == AMP_PL_OPERATING && bdcmp(p->bd_addr, bd_addr) == 0 ? p : nullptr;
}

void amp_notif_llcbs_on_pl_disconn(uint16_t i_rh, uint16_t i_rc, uint16_t i_lc) {
  if (i_rh >= AMP_MAX_REMOTE_HOSTS || i_rc >= AMP_MAX_RC_PER_RH || i_lc != 0) return;
  tAMP_RH* p_rh = &amp_cb.rh[i_rh];
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || l.state != AMP_LOG_LINK_WAITING || l.substate != AMP_WAIT_PHYSICAL_LINK_DISCONNECT ||
        l.i_rh != i_rh || l.i_rc != i_rc)
      continue;
    // The old ASSOC went with the old link, so a waiting channel starts again by asking the peer
    // for a new one. If the request cannot be prepared, only that channel goes to BR/EDR.
    if (p_rh->in_use && amp_prep_get_request(p_rh, &p_rh->rc[i_rc], A2MP_GET_ASSOC_REQ)) {
      l.substate = AMP_WAIT_REMOTE_CONTROLLER_ASSOC;
    } else {
      amp_use_br_edr_for_one(&l);
    }
  }
}

void amp_pl_status_notification(const tAMP_PL* p) {
  AMP_EVENT("amp_pl_status_notificatication(pl state: %d, in_use, %d):: notif_mask: 0x%08x", p->state, p->in_use,
            amp_cb.status_mask);
  if (amp_cb.p_status_cb == nullptr || !(amp_cb.status_mask & 1)) return;
  tAMP_STATUS_DATA d{};
  // Derived from the state and not from in_use, so callers set the state first: after link_up it
  // gives 1, after a release it gives 0.
  d.link_up = p->state != AMP_PL_IDLE ? 1 : 0;
  bdcpy(d.bd_addr, p->bd_addr);
  amp_cb.p_status_cb(0, &d);
}

void amp_pl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  auto* p = reinterpret_cast<tAMP_PL*>(p_tle->param);
  if (p == nullptr) return;
  // An idle link is closed in the normal way, as if asked from above. The other timers raise
  // AMP_PL_TIMEOUT, which sm_operating ignores.
  if (p_tle->event == AMP_TT_PL_INACT) {
    AMP_EVENT("AMP  Phys link handle 0x%02x inactivity timeout", p->handle);
    amp_pl_sm_exec(p, AMP_PL_DISCON_REQ_FROM_ABOVE, nullptr);
    return;
  }
  amp_pl_sm_exec(p, AMP_PL_TIMEOUT, nullptr);
}

void amp_pl_start_inact_timer(tAMP_PL* p, int secs) {
  if (p != nullptr && p->in_use) start_link_timer(p, AMP_TT_PL_INACT, secs);
}

void amp_pl_stop_inact_timer(tAMP_PL* p) {
  // link_timer also guards creation and disconnection, so it is stopped only while it is measuring
  // inactivity; otherwise a stuck teardown would lose its guard.
  if (p != nullptr && p->link_timer.in_use && p->link_timer.event == AMP_TT_PL_INACT) btu_stop_timer(&p->link_timer);
}

void amp_pl_last_channel_gone(tAMP_PL* p) {
  // Only a link in use that is not being torn down already.
  if (p == nullptr || !p->in_use || p->state != AMP_PL_OPERATING) return;
  if (p->i_rh >= AMP_MAX_REMOTE_HOSTS || p->i_rc >= AMP_MAX_RC_PER_RH) {
    AMP_WARNING("AMP  PL handle 0x%03x has invalid indexes i_rh: 0x%02x i_rc: 0x%02x", p->handle, p->i_rh, p->i_rc);
    return;
  }
  // While the remote controller is still known the link is kept for a while, so that another
  // channel can use it. Without its record there is nothing to wait for and the link goes down at
  // once.
  if (amp_cb.rh[p->i_rh].in_use && amp_cb.rh[p->i_rh].rc[p->i_rc].in_use) {
    AMP_EVENT("AMP  Start disconnect inactivity timer for PL handle 0x%03x", p->handle);
    start_link_timer(p, AMP_TT_PL_INACT, AMP_PL_RELEASE_INACT_TOUT);
    return;
  }
  AMP_EVENT("AMP  Rem Ctrlr is not in use, immediately start disconnecting PL handle 0x%03x", p->handle);
  amp_pl_sm_exec(p, AMP_PL_DISCON_REQ_FROM_ABOVE, nullptr);
}

// The logical-link side owns this (its set-up helpers); this is the least
// form until that lands: the channels waiting for the link are created on it
// first, then the moves waiting for it and the BR/EDR channels that want AMP
// are asked to move.
uint8_t amp_start_l2cap_conn_for_pl(tAMP_PL* p) {
  if (p == nullptr || p->i_lc != 0 || p->i_rh >= AMP_MAX_REMOTE_HOSTS || p->i_rc >= AMP_MAX_RC_PER_RH) return 0;
  tAMP_RH* p_rh = &amp_cb.rh[p->i_rh];
  // The ids handed over with each move request, local controller first.
  uint8_t pair[2] = {amp_cb.lc.lc_id, p->rc_id};
  uint8_t n = 0;
  for (tAMP_LLCB& l : amp_cb.llcb) {
    // Only channels past their security check wait for the link itself.
    if (!l.in_use || l.state != AMP_LOG_LINK_WAITING || l.substate != AMP_WAIT_PHYSICAL_LINK_CREATION ||
        l.i_rh != p->i_rh || l.i_rc != p->i_rc || l.i_lc != 0)
      continue;
    tAMP_TOPOLOGY t{0, 0, 0};
    amp_ll_sm_exec(&l, UL_CREATE_FROM_WAIT, &t);
    ++n;
  }
  for (tAMP_LLCB& l : amp_cb.llcb) {
    if (!l.in_use || l.state != LOG_LINK_MOVING || l.substate != AMP_MOVE_STATE_CREATE_PHY || l.i_rh != p->i_rh ||
        l.i_rc != p->i_rc)
      continue;
    AMP_EVENT("AMP - Go to SM to move CID 0x%04x to Ctrlr IDs: local %x, remote: %x", l.lcid, pair[0], pair[1]);
    // Stops at the first move that is not accepted and leaves the remaining moving channels as
    // they are; the BR/EDR channels are still gone through.
    if (amp_ll_sm_exec(&l, UL_MOVE_REQ, pair) != AMP_SM_OK) break;
    ++n;
  }
  for (tAMP_LLCB& l : amp_cb.llcb) {
    // These channels are matched by the peer's address instead of host and controller indexes. The
    // return value counts the channels given an event in the three passes, whatever the outcome in
    // the first and the last.
    if (!l.in_use || l.state != BR_EDR || !p_rh->in_use || bdcmp(l.bd_addr, p_rh->bd_addr) != 0) continue;
    tAMP_CONN_CRITERIA c = l.criteria;
    if (p_rh->as_switching) c &= ~AMP_AUTOSWITCH_ALLOWED;
    if (c < 2 || c > 5) continue;
    amp_ll_sm_exec(&l, UL_MOVE_REQ, pair);
    ++n;
  }
  return n;
}

// --- HCI ----------------------------------------------------------------------

namespace {

// Controller index and handle must both match a link in use, so an event for an earlier link with
// another handle finds nothing.
tAMP_PL* link_by_handle(uint8_t amp_idx, uint8_t handle) {
  tAMP_PL* p = &amp_cb.lc.pl;
  return amp_cb.lc.in_use && amp_cb.lc.amp_idx == amp_idx && p->in_use && p->handle == handle ? p : nullptr;
}
// For command status events, which name no handle: the link is found by the state it must be in
// while waiting for that status. A substate of 0xFF matches any.
tAMP_PL* link_in(uint8_t amp_idx, uint8_t state, uint8_t substate) {
  tAMP_PL* p = &amp_cb.lc.pl;
  return amp_cb.lc.in_use && amp_cb.lc.amp_idx == amp_idx && p->in_use && p->state == state &&
                 (substate == 0xFF || p->substate == substate)
             ? p
             : nullptr;
}
BOOLEAN give_status(tAMP_PL* p, uint8_t event, uint8_t status) {
  if (p == nullptr) return FALSE;
  // The handle is filled in from the block because the status event does not carry one.
  tAMP_PL_HCI_EVT e{status, p->handle, 0};
  amp_pl_sm_exec(p, event, &e);
  return TRUE;
}

// An event that names its link by handle: status (where it carries one), handle, reason (where it carries
// one), in that order; a short one or one for no link of ours is not taken.
BOOLEAN give_event(const uint8_t* p_params, uint16_t len, uint8_t amp_idx, uint8_t event, bool has_status,
                   bool has_reason) {
  // A null pointer is read as length 0, so the first read fails and the event is not taken.
  hvp::ByteReader r(p_params, p_params != nullptr ? len : 0);
  tAMP_PL_HCI_EVT e{};
  if (has_status) e.status = r.u8();
  e.handle = r.u8();
  if (has_reason) e.reason = r.u8();
  // The reader is checked once after all fields. With status and reason expected, the bytes 00 05
  // 13 give status 0, handle 5 and reason 0x13, while 00 05 alone fails and returns FALSE.
  tAMP_PL* p = r.ok() ? link_by_handle(amp_idx, e.handle) : nullptr;
  if (p == nullptr) return FALSE;
  amp_pl_sm_exec(p, event, &e);
  return TRUE;
}

}  // namespace

BOOLEAN amp_hcic_create_phys_link_status(uint8_t status, uint8_t amp_idx) {
  return give_status(link_in(amp_idx, AMP_PL_CREATING, AMP_PL_WAIT_CR_PHYS_L_STAT), AMP_PL_HCI_CREATE_STAT, status);
}

BOOLEAN amp_hcic_accept_phys_link_status(uint8_t status, uint8_t amp_idx) {
  return give_status(link_in(amp_idx, AMP_PL_ACCEPTING, AMP_PL_WAIT_ACCEPT_PHYS_L_STAT), AMP_PL_HCI_ACCEPT_STAT,
                     status);
}

BOOLEAN amp_hcic_disconnect_physical_link_status(uint8_t status, uint8_t amp_idx) {
  // A link in DISCONNECTING may be there for three reasons, and the status means the same for
  // each, so the substate is not tested.
  return give_status(link_in(amp_idx, AMP_PL_DISCONNECTING, 0xFF), AMP_PL_HCI_DISCON_STAT, status);
}

BOOLEAN amp_hcic_write_rem_assoc_com_compl(const uint8_t* p_params, uint16_t len, uint8_t amp_idx) {
  return give_event(p_params, len, amp_idx, AMP_PL_HCI_WRITE_REM_ASSOC_COMPL, true, false);
}

BOOLEAN amp_hcic_channel_select_event(const uint8_t* p_params, uint16_t len, uint8_t amp_idx) {
  return give_event(p_params, len, amp_idx, AMP_PL_HCI_CHANNEL_SELECT, false, false);
}

BOOLEAN amp_hcic_physical_link_complete(const uint8_t* p_params, uint16_t len, uint8_t amp_idx) {
  return give_event(p_params, len, amp_idx, AMP_PL_HCI_PHYS_LINK_COMPL, true, false);
}

BOOLEAN amp_hcic_disconnect_physical_link_complete(const uint8_t* p_params, uint16_t len, uint8_t amp_idx) {
  return give_event(p_params, len, amp_idx, AMP_PL_HCI_DISCON_COMPL, true, true);
}
