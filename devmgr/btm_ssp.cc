// Secure simple pairing: the controller's IO capability, confirmation,
// passkey, keypress and out-of-band events, the application's replies, and
// Simple Pairing Complete. Each step moves the one pairing state machine.
// Event parameters are read through the byte reader; a short event is
// dropped. No passkey, numeric value or OOB value is ever traced.
#include <cstring>

#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "devmgr/btm_sec_hci.h"
#include "devmgr/btm_trace.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);

bool lvl(uint8_t n) { return btm_cb.trace_level >= n; }

bool is_pairing_bda(const uint8_t* bda) { return std::memcmp(bda, btm_cb.pairing_bda, BD_ADDR_LEN) == 0; }

// Splits an address for tracing with %08x%04x: hi() packs the first four bytes and lo() the last
// two, so 00:11:22:33:44:55 gives 0x00112233 and 0x4455. The casts keep the top byte from being
// shifted into the sign bit of an int.
uint32_t hi(const uint8_t* a) {
  return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | a[2] << 8 | a[3];
}
uint32_t lo(const uint8_t* a) { return static_cast<uint32_t>(a[4] << 8 | a[5]); }

// Returns void so that a handler, itself void, can trace and leave in one return statement. The
// trace carries only the event's label and its length, none of its bytes.
void short_event(const char* what, uint16_t len) {
  if (lvl(BT_TRACE_LEVEL_WARNING)) BTM_TRACE_LIMITED(kWarn, "btm: short %s (len %d) dropped", what, len);
}

uint8_t sp_callback(uint8_t event, tBTM_SP_EVT_DATA* p) {
  return btm_cb.api.p_sp_callback != nullptr ? btm_cb.api.p_sp_callback(event, p) : uint8_t{BTM_SUCCESS};
}

// The class held in connecting_dc belongs to the address in connecting_bda alone; for any other
// device the record keeps the class it already has.
void copy_connecting_class(tBTM_SEC_DEV_REC* p) {
  if (std::memcmp(p->bd_addr, btm_cb.connecting_bda, BD_ADDR_LEN) == 0) {
    std::memcpy(p->dev_class, btm_cb.connecting_dc, DEV_CLASS_LEN);
  }
}

bool local_bonding() { return (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) != 0; }

// Dedicated bonding for a local bonding, MITM kept.
uint8_t bonding_auth_req(uint8_t auth_req) {
  return local_bonding() ? static_cast<uint8_t>((auth_req & BTM_AUTH_SP_MITM) | BTM_AUTH_DD_BOND) : auth_req;
}

// Keeps what was sent as well as sending it: btm_proc_sp_req_evt() later derives just_works from
// loc_auth_req and loc_io_caps. The stored io_cap is also the default that
// btm_io_capabilities_req() offers in the next pairing.
void io_cap_reply(const uint8_t* bda, uint8_t io_cap, uint8_t oob, uint8_t auth_req) {
  btm_cb.devcb.loc_auth_req = auth_req;
  btm_cb.devcb.loc_io_caps = io_cap;
  btsnd_hcic_io_cap_req_reply(bda, io_cap, oob, auth_req);
}

}  // namespace

// The table is symmetric, so swapping the row and column index gives the same answer. Both indexes
// must be below BTM_IO_CAP_MAX.
const BOOLEAN btm_sec_io_map[BTM_IO_CAP_MAX][BTM_IO_CAP_MAX] = {
    {FALSE, FALSE, TRUE, FALSE},
    {FALSE, TRUE, TRUE, FALSE},
    {TRUE, TRUE, TRUE, FALSE},
    {FALSE, FALSE, FALSE, FALSE},
};

// Works in three stages: decide from the pairing state whether this device may pair and who began
// it, pick a default auth_req, then let the application adjust the answer. The reply goes out here
// unless the application defers it to BTM_IoCapRsp().
void btm_io_capabilities_req(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  tBTM_SP_EVT_DATA evt{};
  tBTM_SP_IO_REQ& d = evt.io_req;
  if (!r.bytes_reversed(d.bd_addr, BD_ADDR_LEN)) return short_event("IO Capability Request", len);
  d.io_cap = btm_cb.devcb.loc_io_caps;
  d.oob_data = 0;
  d.auth_req = 0;
  // The record is created if the device is new, and it is marked before the checks below, so even
  // a refused request leaves the mark behind.
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(d.bd_addr);
  p->sm4 |= BTM_SM4_TRUE;

  uint8_t err = HCI_SUCCESS;
  const uint8_t st = btm_cb.pairing_state;
  // Idle, or waiting for a PIN request from this same address, counts as pairing begun on this
  // side. INCOMING_SSP was set by btm_io_capabilities_rsp() when the peer's capabilities came
  // first, so there the peer is the originator. Any other state, or another device's address in
  // the two waiting states, is answered as busy.
  if (st == BTM_PAIR_STATE_IDLE) {
    d.is_orig = TRUE;
  } else if (st == BTM_PAIR_STATE_WAIT_PIN_REQ && is_pairing_bda(d.bd_addr)) {
    d.is_orig = TRUE;
    d.auth_req = BTM_AUTH_AP_YES;
  } else if (st == BTM_PAIR_STATE_INCOMING_SSP && is_pairing_bda(d.bd_addr)) {
    d.is_orig = FALSE;
    if (btm_cb.pairing_flags & BTM_PAIR_FLAGS_PEER_STARTED_DD) d.auth_req = BTM_AUTH_AP_YES;
  } else {
    err = HCI_ERR_HOST_BUSY_PAIRING;
  }
  // Tested last so that it overrides the busy error: with pairing disabled the peer is told "not
  // allowed" whatever the state.
  if (btm_cb.pairing_disabled) err = HCI_ERR_PAIRING_NOT_ALLOWED;
  if (err != HCI_SUCCESS) {
    btsnd_hcic_io_cap_req_neg_reply(d.bd_addr, err);
    return;
  }

  const tBTM_SEC_SERV_REC* svc = p->p_cur_service;
  // For the originating side the peer's recorded BTM_AUTH_SPGB_YES wins first. Next, outside a
  // local bonding, the current service decides by its outgoing authentication flag. With neither,
  // the value set by the state check stands: 0 from idle, BTM_AUTH_AP_YES from WAIT_PIN_REQ.
  if (d.is_orig) {
    if (p->rmt_auth_req == BTM_AUTH_SPGB_YES) {
      d.auth_req = BTM_AUTH_SPGB_YES;
      if (lvl(BT_TRACE_LEVEL_DEBUG)) {
        LogMsg(kEvt, "btm_io_capabilities_req() rmt_auth_req is BTM_AUTH_SPGB_YES, so local auth_req is "
                     "BTM_AUTH_SPGB_YES");
      }
    } else if (!local_bonding() && svc != nullptr) {
      if (svc->security_flags & BTM_SEC_OUT_AUTHENTICATE) {
        d.auth_req = BTM_AUTH_SPGB_YES;
        if (lvl(BT_TRACE_LEVEL_DEBUG)) {
          LogMsg(kEvt, "btm_io_capabilities_req() security_flags has BTM_SEC_OUT_AUTHENTICATE, so local auth_req "
                       "is BTM_AUTH_SPGB_YES");
        }
      } else {
        d.auth_req = BTM_AUTH_SP_NO;
        if (lvl(BT_TRACE_LEVEL_DEBUG)) {
          LogMsg(kEvt, "btm_io_capabilities_req() security_flags didn't have BTM_SEC_OUT_AUTHENTICATE, so local "
                       "auth_req is BTM_AUTH_SP_NO");
        }
      }
    } else if (lvl(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(kEvt, "btm_io_capabilities_req() btm_cb.pairing_flags %d", btm_cb.pairing_flags);
    }
  } else if (svc == nullptr) {
    if (p->rmt_auth_req == BTM_AUTH_SPGB_YES) {
      d.auth_req = BTM_AUTH_SPGB_YES;
      if (lvl(BT_TRACE_LEVEL_DEBUG)) {
        LogMsg(kEvt, "btm_io_capabilities_req() p_cur_service was not defined, but rmt_auth_req is BTM_AUTH_SPGB_YES");
      }
    } else {
      d.auth_req = BTM_AUTH_SP_NO;
      if (lvl(BT_TRACE_LEVEL_DEBUG)) {
        LogMsg(kEvt, "btm_io_capabilities_req() p_cur_service was not defined, so auth_req is BTM_AUTH_SP_NO");
      }
    }
  } else {
    // As responder, a service asking for authentication in either direction is enough. With
    // neither flag set, auth_req keeps the value chosen by the state check above.
    if (svc->security_flags & (BTM_SEC_IN_AUTHENTICATE | BTM_SEC_OUT_AUTHENTICATE)) d.auth_req = BTM_AUTH_SPGB_YES;
    if (lvl(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(kEvt, "btm_io_capabilities_req() p_cur_service was defined, so security_flags = 0x%x auth_req=0x%x",
             svc->security_flags, d.auth_req);
    }
  }

  btm_sec_l2c_pin_code_request(d.bd_addr);
  // From idle no address has been recorded yet. The replies BTM_IoCapRsp() and
  // BTM_ConfirmReqReply() are matched against pairing_bda, so without this copy they would be
  // ignored.
  std::memcpy(btm_cb.pairing_bda, d.bd_addr, BD_ADDR_LEN);
  copy_connecting_class(p);
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS);

  // An upgrade is a one-time request: the flag is cleared as it is used, and the application is
  // not consulted.
  if (p->sm4 & BTM_SM4_UPGRADE) {
    p->sm4 &= static_cast<uint8_t>(~BTM_SM4_UPGRADE);
    d.auth_req = BTM_AUTH_SPGB_YES;
  } else if (btm_cb.api.p_sp_callback != nullptr) {
    // evt is passed both ways, since d refers to it and the application's edits reach the reply
    // below. Deferring takes both a nonzero result and oob_data set to BTM_OOB_UNKNOWN; a nonzero
    // result alone still sends the reply here. WAIT_LOCAL_IOCAPS is entered before this call, so
    // BTM_IoCapRsp() is accepted even from inside the callback.
    if (btm_cb.api.p_sp_callback(BTM_SP_IO_REQ_EVT, &evt) != 0 && d.oob_data == BTM_OOB_UNKNOWN) return;
  }
  // Applied after the callback, so in a local bonding the application can influence only the MITM
  // bit.
  d.auth_req = bonding_auth_req(d.auth_req);
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_io_capabilities_req: State: %s  IO_CAP:%d oob_data:%d auth_req:%d",
           btm_pair_state_descr(btm_cb.pairing_state), d.io_cap, d.oob_data, d.auth_req);
  }
  io_cap_reply(d.bd_addr, d.io_cap, d.oob_data, d.auth_req);
}

void BTM_IoCapRsp(const uint8_t* bd_addr, uint8_t io_cap, uint8_t oob, uint8_t auth_req) {
  if (lvl(BT_TRACE_LEVEL_API)) {
    LogMsg(kApi, "BTM_IoCapRsp: state: %s  oob: %d io_cap: %d", btm_pair_state_descr(btm_cb.pairing_state), oob,
           io_cap);
  }
  if (btm_cb.pairing_state != BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS || bd_addr == nullptr || !is_pairing_bda(bd_addr)) {
    return;
  }
  // An out-of-range value is dropped without a reply or a state change, so the pairing still waits
  // and a corrected call can follow.
  if (oob > 1 || io_cap >= BTM_IO_CAP_MAX) return;
  io_cap_reply(bd_addr, io_cap, oob, bonding_auth_req(auth_req));
}

void btm_io_capabilities_rsp(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  tBTM_SP_EVT_DATA evt{};
  tBTM_SP_IO_RSP& d = evt.io_rsp;
  r.bytes_reversed(d.bd_addr, BD_ADDR_LEN);
  d.io_cap = r.u8();
  d.oob_data = r.u8();
  d.auth_req = r.u8();
  // One check covers all four reads above; nothing in the shared state is touched until it passes.
  if (!r.ok()) return short_event("IO Capability Response", len);

  // A response arriving while idle means the peer began the pairing. Claiming the address and
  // entering INCOMING_SSP here is what lets the IO Capability Request that follows be treated as
  // the responder's. Existing trust is cleared for a device already on record; a new one has none
  // to clear.
  if (btm_cb.pairing_state == BTM_PAIR_STATE_IDLE) {
    std::memcpy(btm_cb.pairing_bda, d.bd_addr, BD_ADDR_LEN);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_INCOMING_SSP);
    if (tBTM_SEC_DEV_REC* p = btm_find_dev(d.bd_addr)) std::memset(p->trusted_mask, 0, sizeof(p->trusted_mask));
    btm_inq_stop_on_ssp();
  }
  btm_sec_l2c_pin_code_request(d.bd_addr);
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(d.bd_addr);
  copy_connecting_class(p);
  // Only a pairing the peer began can set this flag. btm_io_capabilities_req() reads it to raise
  // its default auth_req to BTM_AUTH_AP_YES.
  if (btm_cb.pairing_state == BTM_PAIR_STATE_INCOMING_SSP && (d.auth_req & BTM_AUTH_DD_BOND)) {
    btm_cb.pairing_flags |= BTM_PAIR_FLAGS_PEER_STARTED_DD;
  }
  p->rmt_auth_req = d.auth_req;
  p->rmt_io_caps = d.io_cap;
  sp_callback(BTM_SP_IO_RSP_EVT, &evt);
}

// Serves the confirmation, passkey request and passkey notification events. Each enters its own
// pairing state before the application is called, because the reply functions check that state and
// may be called from within the callback.
void btm_proc_sp_req_evt(uint8_t event, const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  // A passkey request carries only the six address bytes. The other two add a four-byte
  // little-endian value, so they need ten bytes to pass the check below.
  const uint32_t value = event == BTM_SP_KEY_REQ_EVT ? 0 : r.u32le();
  if (!r.ok()) return short_event("simple-pairing request", len);
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_proc_sp_req_evt() BDA: %08x%04x event: 0x%x, State: %s", hi(bda), lo(bda), event,
           btm_pair_state_descr(btm_cb.pairing_state));
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  // An event for an unknown device, or outside its own pairing, is refused in the form its type
  // allows. A passkey notification has no reply command, so the link is dropped instead, which
  // needs a record to supply the handle.
  if (p == nullptr || btm_cb.pairing_state == BTM_PAIR_STATE_IDLE || !is_pairing_bda(bda)) {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    if (event == BTM_SP_CFM_REQ_EVT) {
      btsnd_hcic_user_conf_reply(bda, FALSE);
    } else if (event == BTM_SP_KEY_NOTIF_EVT) {
      if (p != nullptr) btm_sec_disconnect(p->hci_handle, HCI_ERR_AUTH_FAILURE);
    } else {
      btsnd_hcic_user_passkey_neg_reply(bda);
    }
    return;
  }

  tBTM_SP_EVT_DATA evt{};
  // Address, class and name lead each of the three records alike.
  tBTM_SP_KEY_REQ& head = evt.key_req;
  std::memcpy(head.bd_addr, p->bd_addr, BD_ADDR_LEN);
  std::memcpy(head.dev_class, p->dev_class, DEV_CLASS_LEN);
  // One byte less than the field is copied, leaving the last for the terminator.
  std::memcpy(head.bd_name, p->sec_bd_name, sizeof(head.bd_name) - 1);

  if (event == BTM_SP_KEY_NOTIF_EVT) {
    // Nothing is left to answer on this side: the passkey is shown here and typed on the peer. The
    // user can still cancel through BTM_PasskeyReqReply(), which handles this state separately.
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
    evt.key_notif.passkey = value;
  } else if (event == BTM_SP_KEY_REQ_EVT) {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_KEY_ENTRY);
  } else {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_NUM_CONFIRM);
    tBTM_SP_CFM_REQ& c = evt.cfm_req;
    c.num_val = value;
    // One side asking for MITM is enough. If both sides have BTM_IO_CAP_IO and only the peer set
    // the bit, just_works is FALSE and the user must compare the number. If either side has
    // another capability, just_works is TRUE whatever the bits say.
    const bool mitm = ((btm_cb.devcb.loc_auth_req | p->rmt_auth_req) & BTM_AUTH_SP_MITM) != 0;
    c.just_works = (p->rmt_io_caps == BTM_IO_CAP_IO && btm_cb.devcb.loc_io_caps == BTM_IO_CAP_IO && mitm) ? FALSE
                                                                                                          : TRUE;
    c.loc_auth_req = btm_cb.devcb.loc_auth_req;
    c.rmt_auth_req = p->rmt_auth_req;
    if (lvl(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(kEvt, "btm_proc_sp_req_evt()  just_works:%d, io loc:%d, rmt:%d, auth loc:%d, rmt:%d", c.just_works,
             btm_cb.devcb.loc_io_caps, p->rmt_io_caps, btm_cb.devcb.loc_auth_req, p->rmt_auth_req);
      LogMsg(kEvt, "btm_proc_sp_req_evt() loc_auth_req 0x%x rmt_auth_req 0x%x ", btm_cb.devcb.loc_auth_req,
             p->rmt_auth_req);
    }
  }

  if (btm_cb.api.p_sp_callback != nullptr) {
    // Only BTM_NOT_AUTHORIZED is answered here. After any other result the application owes the
    // reply itself, through BTM_ConfirmReqReply() or BTM_PasskeyReqReply().
    if (btm_cb.api.p_sp_callback(event, &evt) == BTM_NOT_AUTHORIZED) {
      if (event == BTM_SP_CFM_REQ_EVT) BTM_ConfirmReqReply(BTM_NOT_AUTHORIZED, bda);
      if (event == BTM_SP_KEY_REQ_EVT) BTM_PasskeyReqReply(BTM_NOT_AUTHORIZED, bda, 0);
    }
    return;
  }
  if (event == BTM_SP_CFM_REQ_EVT) {
    // With no application registered there is nobody to compare numbers, so only a just-works
    // confirmation is accepted; a passkey request is refused below for the same reason.
    const tBTM_STATUS st = evt.cfm_req.just_works ? BTM_SUCCESS : BTM_ERR_PROCESSING;
    if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "calling BTM_ConfirmReqReply with status: %d", st);
    BTM_ConfirmReqReply(st, bda);
  } else if (event == BTM_SP_KEY_REQ_EVT) {
    BTM_PasskeyReqReply(BTM_ERR_PROCESSING, bda, 0);
  }
}

void BTM_ConfirmReqReply(tBTM_STATUS res, const uint8_t* bd_addr) {
  if (lvl(BT_TRACE_LEVEL_API)) {
    LogMsg(kApi, "BTM_ConfirmReqReply() State: %s  Res: %u", btm_pair_state_descr(btm_cb.pairing_state), res);
  }
  if (btm_cb.pairing_state != BTM_PAIR_STATE_WAIT_NUM_CONFIRM || bd_addr == nullptr || !is_pairing_bda(bd_addr)) {
    return;
  }
  // Leaving WAIT_NUM_CONFIRM before replying means a second call for the same request fails the
  // check above and sends nothing.
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  if (res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY) {
    btm_cb.acl_disc_reason = HCI_SUCCESS;
    // BTM_SUCCESS_NO_SECURITY accepts the pairing as well, but leaves the link key flag unset.
    if (res == BTM_SUCCESS) {
      if (tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr)) p->sec_flags |= BTM_SEC_LINK_KEY_AUTHED;
    }
    btsnd_hcic_user_conf_reply(bd_addr, TRUE);
  } else {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    btsnd_hcic_user_conf_reply(bd_addr, FALSE);
  }
}

void BTM_PasskeyReqReply(tBTM_STATUS res, const uint8_t* bd_addr, uint32_t passkey) {
  if (lvl(BT_TRACE_LEVEL_API)) {
    LogMsg(kApi, "BTM_PasskeyReqReply: State: %s  res:%d", btm_pair_state_descr(btm_cb.pairing_state), res);
  }
  if (btm_cb.pairing_state == BTM_PAIR_STATE_IDLE || bd_addr == nullptr || !is_pairing_bda(bd_addr)) return;

  // The passkey was already answered or is being displayed, so success has nothing to add and any
  // other result cancels the pairing. Handle 0xFFFF marks a device without a link: its bond is
  // cancelled, since there is no connection to drop.
  if (btm_cb.pairing_state == BTM_PAIR_STATE_WAIT_AUTH_COMPLETE) {
    if (res == BTM_SUCCESS) return;
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
    if (p == nullptr) return;
    if (p->hci_handle == 0xFFFF) {
      BTM_SecBondCancel(bd_addr);
    } else {
      btm_sec_disconnect(p->hci_handle, HCI_ERR_AUTH_FAILURE);
    }
    p->sec_flags &= static_cast<uint8_t>(~(BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED));
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    return;
  }
  if (btm_cb.pairing_state != BTM_PAIR_STATE_KEY_ENTRY) return;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  // A passkey above BTM_MAX_PASSKEY_VAL is handled as a refusal even with BTM_SUCCESS, so the
  // controller gets an answer either way.
  if (res == BTM_SUCCESS && passkey <= BTM_MAX_PASSKEY_VAL) {
    btm_cb.acl_disc_reason = HCI_SUCCESS;
    btsnd_hcic_user_passkey_reply(bd_addr, passkey);
  } else {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    btsnd_hcic_user_passkey_neg_reply(bd_addr);
  }
}

void BTM_SendKeypressNotif(const uint8_t* bd_addr, uint8_t type) {
  if (btm_cb.pairing_state == BTM_PAIR_STATE_KEY_ENTRY && bd_addr != nullptr) {
    btsnd_hcic_send_keypress_notif(bd_addr, type);
  }
}

// Progress information only: it is handed to the application and moves no pairing state.
void btm_keypress_notif_evt(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  tBTM_SP_EVT_DATA evt{};
  r.bytes_reversed(evt.key_press.bd_addr, BD_ADDR_LEN);
  evt.key_press.notif_type = r.u8();
  if (!r.ok()) return short_event("Keypress Notification", len);
  if (btm_cb.api.p_sp_callback != nullptr) btm_cb.api.p_sp_callback(BTM_SP_KEYPRESS_EVT, &evt);
}

// Success means only that the command was sent. The values arrive later in
// btm_read_local_oob_complete(), which passes them on as BTM_SP_LOC_OOB_EVT.
tBTM_STATUS BTM_ReadLocalOobData() {
  return btsnd_hcic_read_local_oob_data() ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

void btm_read_local_oob_complete(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  tBTM_SP_EVT_DATA evt{};
  const uint8_t status = r.u8();
  // Only the status byte is required at this point, so a failure event without the two values
  // still reaches the application as an error.
  if (!r.ok()) return short_event("Read Local OOB Data", len);
  if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_read_local_oob_complete:%d", status);
  if (status == HCI_SUCCESS && r.bytes_reversed(evt.loc_oob.c, BT_OCTET16_LEN) &&
      r.bytes_reversed(evt.loc_oob.r, BT_OCTET16_LEN)) {
    evt.loc_oob.status = BTM_SUCCESS;
  } else {
    // A success too short to hold both values is no success.
    evt = tBTM_SP_EVT_DATA{};
    evt.loc_oob.status = BTM_ERR_PROCESSING;
  }
  // evt lives on this stack frame, so the application must copy the values it wants before
  // returning.
  if (btm_cb.api.p_sp_callback != nullptr) btm_cb.api.p_sp_callback(BTM_SP_LOC_OOB_EVT, &evt);
  std::memset(&evt, 0, sizeof(evt));
}

void btm_rem_oob_req(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  BD_ADDR bda;
  if (!r.bytes_reversed(bda, BD_ADDR_LEN)) return short_event("Remote OOB Data Request", len);
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_rem_oob_req() BDA: %02x:%02x:%02x:%02x:%02x:%02x", bda[0], bda[1], bda[2], bda[3], bda[4],
           bda[5]);
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  // Another device's request never takes over a pairing under way.
  const bool free_for_it = btm_cb.pairing_state == BTM_PAIR_STATE_IDLE || is_pairing_bda(bda);
  if (p != nullptr && btm_cb.api.p_sp_callback != nullptr && free_for_it) {
    tBTM_SP_EVT_DATA evt{};
    std::memcpy(evt.rmt_oob.bd_addr, p->bd_addr, BD_ADDR_LEN);
    std::memcpy(evt.rmt_oob.dev_class, p->dev_class, DEV_CLASS_LEN);
    std::memcpy(evt.rmt_oob.bd_name, p->sec_bd_name, sizeof(evt.rmt_oob.bd_name) - 1);
    // The request may arrive while idle, so the address is recorded here; BTM_RemoteOobDataReply()
    // checks both it and the state set next.
    std::memcpy(btm_cb.pairing_bda, bda, BD_ADDR_LEN);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_OOB_RSP);
    if (btm_cb.api.p_sp_callback(BTM_SP_RMT_OOB_EVT, &evt) == BTM_NOT_AUTHORIZED) {
      BTM_RemoteOobDataReply(BTM_NOT_AUTHORIZED, bda, nullptr, nullptr);
    }
    return;
  }
  // Reached for an unknown device, with no callback registered, or while another device is
  // pairing. The controller still gets its answer, and the pairing state stays as it was.
  btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
  btsnd_hcic_rem_oob_neg_reply(bda);
}

void BTM_RemoteOobDataReply(tBTM_STATUS res, const uint8_t* bd_addr, const BT_OCTET16 c, const BT_OCTET16 r) {
  if (lvl(BT_TRACE_LEVEL_API)) {
    LogMsg(kApi, "BTM_RemoteOobDataReply():  State: %s  res:%d", btm_pair_state_descr(btm_cb.pairing_state), res);
  }
  if (btm_cb.pairing_state != BTM_PAIR_STATE_WAIT_LOCAL_OOB_RSP || bd_addr == nullptr || !is_pairing_bda(bd_addr)) {
    return;
  }
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  // Both values are needed. Success with either one missing becomes a negative reply, which is
  // also how btm_rem_oob_req() can pass nullptr for a refusal.
  if (res == BTM_SUCCESS && c != nullptr && r != nullptr) {
    btm_cb.acl_disc_reason = HCI_SUCCESS;
    btsnd_hcic_rem_oob_reply(bd_addr, c, r);
  } else {
    btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
    btsnd_hcic_rem_oob_neg_reply(bd_addr);
  }
}

void btm_simple_pair_complete(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  const uint8_t status = r.u8();
  BD_ADDR bda;
  r.bytes_reversed(bda, BD_ADDR_LEN);
  if (!r.ok()) return short_event("Simple Pairing Complete", len);
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  if (p == nullptr) {
    if (lvl(BT_TRACE_LEVEL_ERROR)) {
      BTM_TRACE_LIMITED(kErr, "btm_simple_pair_complete() with unknown BDA: %08x%04x", hi(bda), lo(bda));
    }
    return;
  }
  tBTM_SP_EVT_DATA evt{};
  evt.complt.status = BTM_SUCCESS;
  // Success only marks the device and reports it, leaving the pairing state alone. When pairing
  // was not allowed, the link is expected to go down by itself, so a timer bounds the wait. Other
  // failures may drop the link here.
  if (status == HCI_SUCCESS) {
    p->sec_flags |= BTM_SEC_AUTHENTICATED;
  } else if (status == HCI_ERR_PAIRING_NOT_ALLOWED) {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_DISCONNECT);
    btu_start_timer(&btm_cb.pairing_tle, BTU_TTYPE_USER_FUNC, BTM_SEC_WAIT_DISC_TIMEOUT);
    evt.complt.status = BTM_ERR_PROCESSING;
  } else {
    evt.complt.status = BTM_ERR_PROCESSING;
    // The timer belongs to the pairing under way, so it is stopped only when the failure is that
    // pairing's own. A device still in AUTHENTICATING keeps its link at this point. A failure
    // outside the current pairing drops that device's link and leaves the timer running.
    if (is_pairing_bda(bda) && btm_cb.pairing_state != BTM_PAIR_STATE_IDLE) {
      btu_stop_timer(&btm_cb.pairing_tle);
      if (p->sec_state != BTM_SEC_STATE_AUTHENTICATING) btm_sec_disconnect(p->hci_handle, HCI_ERR_AUTH_FAILURE);
    } else {
      btm_sec_disconnect(p->hci_handle, HCI_ERR_AUTH_FAILURE);
    }
  }
  std::memcpy(evt.complt.bd_addr, p->bd_addr, BD_ADDR_LEN);
  std::memcpy(evt.complt.dev_class, p->dev_class, DEV_CLASS_LEN);
  // Reached for success and failure alike once the device is known, so the application sees an end
  // to the pairing in both cases.
  if (btm_cb.api.p_sp_callback != nullptr) btm_cb.api.p_sp_callback(BTM_SP_COMPLT_EVT, &evt);
}
