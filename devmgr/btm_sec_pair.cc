// The pairing state machine: one pairing at a time, its flags and address,
// the 35-second guard of every state but idle, dedicated bonding and its
// cancel, legacy PIN requests and answers, and the configured PIN type.
// No PIN is ever traced: lines name lengths, states and addresses only.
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

constexpr uint8_t kSecModeSp = 4;
// The controller's PIN Code Request of this pairing still waits for its answer.
bool g_pin_req_outstanding = false;
// The pairing outlived its 35 seconds in a state that waits for the peer; a
// second expiry without any change ends it on the host's side.
bool g_final_deadline = false;

// Gives the peer one more period after a timeout has refused or let go of a step. It restarts the
// timer directly because btm_sec_change_pairing_state would clear the flag again. With no state
// change in between, a pairing ends after 35 + 35 = 70 seconds.
void arm_final_deadline() {
  g_final_deadline = true;
  btm_cb.pairing_tle.param = reinterpret_cast<uintptr_t>(&btm_sec_pairing_timeout);
  btu_start_timer(&btm_cb.pairing_tle, BTU_TTYPE_USER_FUNC, BTM_SEC_TIMEOUT_VALUE);
}

// These three hooks stay null until their owner registers, and their users test them first, so
// pairing code can run without them.
const tBTM_SEC_L2C_PAIR_IF* g_l2c = nullptr;
void (*g_new_gamp)(const uint8_t*, const uint8_t*) = nullptr;
uint8_t (*g_auth_write_exception)(const uint8_t*) = nullptr;

constexpr uint8_t kCodMajorAudio = 0x04;
constexpr uint8_t kCodMajorPeripheral = 0x05;
constexpr uint8_t kCodMinorKeyboard = 0x40;

// The major class sits in the low five bits of the middle byte; the mask drops the service bits
// above it. For a class of 00 25 40, 0x25 & 0x1F gives 0x05, a peripheral, and bit 0x40 of the
// last byte then makes it a keyboard.
uint8_t major_of(const DEV_CLASS dc) { return dc[1] & 0x1F; }
bool is_keyboard(const DEV_CLASS dc) {
  return major_of(dc) == kCodMajorPeripheral && (dc[2] & kCodMinorKeyboard) != 0;
}

// While no pairing runs, pairing_bda is filled with 0xFF once a pairing has ended, so an ordinary
// peer address does not match.
bool is_pairing_bda(const uint8_t* bda) {
  return bda != nullptr && std::memcmp(bda, btm_cb.pairing_bda, BD_ADDR_LEN) == 0;
}

// With no hook registered no device is an exception, and authentication is written to the
// controller as usual.
bool auth_write_exception(const uint8_t* bda) {
  return g_auth_write_exception != nullptr && g_auth_write_exception(bda) != 0;
}

void pin_neg_reply(const uint8_t* bda) { btsnd_hcic_pin_code_neg_reply(bda); }

void call_pin_callback(tBTM_SEC_DEV_REC* p) {
  if (btm_cb.api.p_pin_callback != nullptr) btm_cb.api.p_pin_callback(p->bd_addr, p->dev_class, p->sec_bd_name);
}

}  // namespace

// ---- Registrations and the calls they serve ----

void btm_sec_register_l2c_pairing(const tBTM_SEC_L2C_PAIR_IF* p_if) { g_l2c = p_if; }
// Only the pointer is kept, so the function must stay valid. Passing null switches the hook off.
void btm_sec_register_amp_gamp(void (*p_new_gamp)(const uint8_t*, const uint8_t*)) { g_new_gamp = p_new_gamp; }
void btm_sec_register_auth_write_exception(uint8_t (*p_is_exception)(const uint8_t*)) {
  g_auth_write_exception = p_is_exception;
}

// This and the next three calls do nothing when the table or the single entry is missing; an owner
// may fill in just the entries it serves.
void btm_sec_l2c_update_lcb_4_bonding(const uint8_t* bd_addr, BOOLEAN is_bonding) {
  if (g_l2c != nullptr && g_l2c->update_lcb_4_bonding != nullptr) g_l2c->update_lcb_4_bonding(bd_addr, is_bonding);
}
void btm_sec_l2c_pin_code_request(const uint8_t* bd_addr) {
  if (g_l2c != nullptr && g_l2c->pin_code_request != nullptr) g_l2c->pin_code_request(bd_addr);
}
void btm_sec_l2c_start_post_bond_timer(uint16_t handle) {
  if (g_l2c != nullptr && g_l2c->start_post_bond_timer != nullptr) g_l2c->start_post_bond_timer(handle);
}
void btm_sec_l2c_resubmit(const uint8_t* bd_addr) {
  if (g_l2c != nullptr && g_l2c->resubmit_pending_sec_req != nullptr) g_l2c->resubmit_pending_sec_req(bd_addr);
}
void btm_sec_new_gamp(const uint8_t* bd_addr, const uint8_t* link_key) {
  if (g_new_gamp != nullptr) g_new_gamp(bd_addr, link_key);
}

// The result carries either a BTM status, such as BTM_DEVICE_TIMEOUT, or an HCI error code,
// depending on the caller. The device class can be null: a timeout without a record passes no
// class and an empty name.
void btm_sec_call_auth_complete(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                                int result) {
  if (btm_cb.api.p_auth_complete_callback != nullptr) {
    btm_cb.api.p_auth_complete_callback(bd_addr, dev_class, bd_name, result);
  }
}

void btm_sec_call_bond_cancel(tBTM_STATUS result) {
  if (btm_cb.api.p_bond_cancel_cmpl_callback != nullptr) btm_cb.api.p_bond_cancel_cmpl_callback(result);
}

// Simple Pairing support of the local controller is feature bit 51: byte 6, bit 3, as 6 * 8 + 3 =
// 51.
BOOLEAN btm_local_ssp_supported() { return (btm_cb.devcb.local_features[6] & 0x08) != 0 ? TRUE : FALSE; }

BOOLEAN btm_sec_is_pairing() { return btm_cb.pairing_state != BTM_PAIR_STATE_IDLE ? TRUE : FALSE; }

// ---- The state machine ----

const char* btm_pair_state_descr(uint8_t state) {
  static const char* const kNames[] = {"IDLE",           "GET_REM_NAME",     "WAIT_PIN_REQ",      "WAIT_LOCAL_PIN",
                                       "WAIT_NUM_CONFIRM", "KEY_ENTRY",      "WAIT_LOCAL_OOB_RSP", "WAIT_LOCAL_IOCAPS",
                                       "INCOMING_SSP",   "WAIT_AUTH_COMPLETE", "WAIT_DISCONNECT"};
  return state < sizeof(kNames) / sizeof(kNames[0]) ? kNames[state] : "???";
}

// Undoes the controller settings a pairing changed for its own duration. Each flag says that the
// controller may differ from the configured value, which btm_cb kept unchanged, and is cleared
// before the write so that the restore happens once.
void btm_restore_mode() {
  if (btm_cb.security_mode_changed) {
    btm_cb.security_mode_changed = FALSE;
    const BOOLEAN on = btm_cb.security_mode == BTM_SEC_MODE_LINK ? TRUE : FALSE;
    if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "btm_restore_mode: Authen Enable -> %d", on);
    btsnd_hcic_write_auth_enable(on);
  }
  if (btm_cb.pin_type_changed) {
    btm_cb.pin_type_changed = FALSE;
    btsnd_hcic_write_pin_type(btm_cb.pin_type);
  }
}

// Every change of pairing state goes through here, because the timer, the L2CAP bonding mark and
// the cleanup depend on it. Entering any state but idle restarts the 35-second timer, even when
// the state stays the same. Entering idle drops the flags, the saved PIN and the address, so
// callers must read what they still need beforehand.
void btm_sec_change_pairing_state(uint8_t new_state) {
  const uint8_t old_state = btm_cb.pairing_state;
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_change_pairing_state  Old: %s", btm_pair_state_descr(old_state));
    LogMsg(kEvt, "btm_sec_change_pairing_state  New: %s pairing_flags:0x%x", btm_pair_state_descr(new_state),
           btm_cb.pairing_flags);
  }
  btm_cb.pairing_state = new_state;
  // Any change counts as progress, so the next expiry is again treated as a first one.
  g_final_deadline = false;

  // The state is already idle when the waiting requests are checked below, so they do not find a
  // pairing in progress. The L2CAP update needs the peer's address and therefore comes before the
  // address is wiped.
  if (new_state == BTM_PAIR_STATE_IDLE) {
    btu_stop_timer(&btm_cb.pairing_tle);
    btm_cb.pairing_flags = 0;
    btm_cb.pin_code_len_saved = 0;
    g_pin_req_outstanding = false;
    btm_sec_l2c_update_lcb_4_bonding(btm_cb.pairing_bda, FALSE);
    btm_restore_mode();
    btm_sec_check_pending_reqs();
    btm_inq_clear_ssp();
    std::memset(btm_cb.pairing_bda, 0xFF, BD_ADDR_LEN);
    return;
  }
  // The peer's address must be in pairing_bda before idle is left, as BTM_SecBond and
  // btm_sec_pin_code_request see to; otherwise the wrong link would be marked as bonding.
  if (old_state == BTM_PAIR_STATE_IDLE) btm_sec_l2c_update_lcb_4_bonding(btm_cb.pairing_bda, TRUE);
  btm_cb.pairing_tle.param = reinterpret_cast<uintptr_t>(&btm_sec_pairing_timeout);
  btu_start_timer(&btm_cb.pairing_tle, BTU_TTYPE_USER_FUNC, BTM_SEC_TIMEOUT_VALUE);
}

void btm_sec_stop_timers() {
  btu_stop_timer(&btm_cb.pairing_tle);
  btu_stop_timer(&btm_cb.sec_collision_tle);
}

// Ends the pairing through the idle path, so the timer and the flags are reset as well. It reports
// no authentication result itself.
void btm_sec_device_down() {
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_device_down()  State: %s", btm_pair_state_descr(btm_cb.pairing_state));
  }
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
}

// Runs when a pairing has stayed in one state for the whole period. Each state gets its own
// ending: states with an open controller request answer it first, and those where the controller
// should still report an outcome keep their state and arm the final deadline.
void btm_sec_pairing_timeout(tGKI_TIMER_LIST_ENTRY*) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(btm_cb.pairing_bda);
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_pairing_timeout()  State: %s   Flags: %u", btm_pair_state_descr(btm_cb.pairing_state),
           btm_cb.pairing_flags);
  }
  BD_ADDR bda;
  // Copied because going idle overwrites pairing_bda with 0xFF, while the replies and reports
  // below still need the address.
  std::memcpy(bda, btm_cb.pairing_bda, BD_ADDR_LEN);
  static const uint8_t kEmpty[1] = {0};
  if (g_final_deadline) {
    // The peer (or its controller) never answered: the link it holds goes,
    // so that neither the pairing nor a check waiting on it stays pending.
    if (lvl(BT_TRACE_LEVEL_WARNING)) {
      LogMsg(kWarn, "btm_sec_pairing_timeout() no answer in state: %s, pairing ended",
             btm_pair_state_descr(btm_cb.pairing_state));
    }
    // A handle of 0xFFFF means there is no link to drop.
    if (p != nullptr && p->hci_handle != 0xFFFF) btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE);
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    if (p != nullptr) {
      btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, BTM_DEVICE_TIMEOUT);
    } else {
      btm_sec_call_auth_complete(bda, nullptr, kEmpty, BTM_DEVICE_TIMEOUT);
    }
    return;
  }
  switch (btm_cb.pairing_state) {
    case BTM_PAIR_STATE_WAIT_PIN_REQ:
      // The flag says the connection was made for this bonding by btm_sec_dd_create_conn. The
      // attempt is then closed as a cancelled bonding, through the cancel callback and not the
      // authentication one.
      if (btm_cb.pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) {
        if (p != nullptr) p->security_required = 0;
        btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
        btm_sec_call_bond_cancel(BTM_SUCCESS);
      } else {
        arm_final_deadline();  // the controller's Authentication Complete should end it first
      }
      break;
    case BTM_PAIR_STATE_WAIT_LOCAL_PIN: {
      // A PIN asked for ahead of the connection has no controller request behind it, so there is
      // nothing to refuse. The flag must be tested before the idle state clears it.
      if (!(btm_cb.pairing_flags & BTM_PAIR_FLAGS_PRE_FETCH_PIN)) pin_neg_reply(bda);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      if (p != nullptr) {
        btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, BTM_DEVICE_TIMEOUT);
      } else {
        btm_sec_call_auth_complete(bda, nullptr, kEmpty, BTM_DEVICE_TIMEOUT);
      }
      break;
    }
    case BTM_PAIR_STATE_WAIT_NUM_CONFIRM:
      btsnd_hcic_user_conf_reply(bda, FALSE);
      arm_final_deadline();  // Simple Pairing Complete should end it first
      break;
    case BTM_PAIR_STATE_KEY_ENTRY:
      btsnd_hcic_user_passkey_neg_reply(bda);
      arm_final_deadline();
      break;
    case BTM_PAIR_STATE_WAIT_LOCAL_OOB_RSP:
      btsnd_hcic_rem_oob_neg_reply(bda);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      break;
    case BTM_PAIR_STATE_WAIT_LOCAL_IOCAPS:
      // The request is answered with the local capabilities, so the controller is not left waiting
      // for a reply after the pairing state is dropped.
      btsnd_hcic_io_cap_req_reply(bda, btm_cb.devcb.loc_io_caps, 0, BTM_AUTH_AP_YES);
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      break;
    case BTM_PAIR_STATE_WAIT_DISCONNECT:
      if (p != nullptr) {
        // Straight to the controller: a local bonding would only note the
        // request through btm_sec_disconnect and keep the link.
        if (p->hci_handle != 0xFFFF) btm_sec_send_hci_disconnect(p, HCI_ERR_AUTH_FAILURE);
        btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      } else if (lvl(BT_TRACE_LEVEL_ERROR)) {
        LogMsg(kErr, "btm_sec_pairing_timeout() BTM_PAIR_STATE_WAIT_DISCONNECT unknown BDA: %08x%04x",
               (bda[0] << 24) | (bda[1] << 16) | (bda[2] << 8) | bda[3], (bda[4] << 8) | bda[5]);
      }
      break;
    // States without a case of their own, such as GET_REM_NAME and WAIT_AUTH_COMPLETE, end here.
    // The pairing goes idle and this branch calls no result callback.
    default:
      if (lvl(BT_TRACE_LEVEL_WARNING)) {
        LogMsg(kWarn, "btm_sec_pairing_timeout() not processed state: %s", btm_pair_state_descr(btm_cb.pairing_state));
      }
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      break;
  }
}

// ---- Bonding ----

tBTM_STATUS btm_sec_dd_create_conn(tBTM_SEC_DEV_REC* p) {
  const uint8_t* a = p->bd_addr;
  // Zero means the connection was started, 1 that no link block could be had, and any other value
  // that creating the connection failed. A missing registration counts as 1.
  const uint8_t r = g_l2c != nullptr && g_l2c->create_bonding_conn != nullptr ? g_l2c->create_bonding_conn(a) : 1;
  if (r == 1) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) {
      LogMsg(kWarn, "Security Manager: failed allocate LCB [%02x%02x%02x%02x%02x%02x]", a[0], a[1], a[2], a[3], a[4],
             a[5]);
    }
    return BTM_NO_RESOURCES;
  }
  // Marks the link as opened for the bonding alone, which lets a cancel or timeout drop it. If
  // creation then fails the flag stays set; callers go idle on any failure, and that clears it.
  btm_cb.pairing_flags |= BTM_PAIR_FLAGS_DISC_WHEN_DONE;
  if (r != 0) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) {
      LogMsg(kWarn, "Security Manager: failed create  [%02x%02x%02x%02x%02x%02x]", a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    return BTM_NO_RESOURCES;
  }
  btm_acl_update_busy_level(2);  // paging
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
  return BTM_CMD_STARTED;
}

BOOLEAN btm_sec_check_prefetch_pin(tBTM_SEC_DEV_REC* p) {
  // Decides whether a PIN is wanted before connecting. TRUE means the pairing is now in
  // WAIT_LOCAL_PIN and the caller must stop; FALSE means nothing was asked and the caller should
  // connect.
  const uint8_t major = major_of(p->dev_class);
  // The low two bits are not part of the minor class, so a last byte of 0x22 gives 0x20 and still
  // counts as a carkit.
  const uint8_t minor = p->dev_class[2] & 0xFC;
  if (major == kCodMajorAudio && (minor == 0x08 || minor == 0x20)) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) {
      LogMsg(kWarn, "btm_sec_check_prefetch_pin: Skipping pre-fetch PIN for carkit COD Major: 0x%02x Minor: 0x%02x",
             major, minor);
    }
    // Authentication is switched on for this pairing, and the flag makes btm_restore_mode put the
    // configured setting back. The flag is set even when the hook exempts the device from the
    // write.
    if (!btm_cb.security_mode_changed) {
      btm_cb.security_mode_changed = TRUE;
      if (!auth_write_exception(p->bd_addr)) btsnd_hcic_write_auth_enable(TRUE);
    }
    return FALSE;
  }
  // Must come first: BTM_PINCodeReply ignores an answer in any other state, and both the saved PIN
  // and a callback that answers at once lead there.
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  if (btm_cb.pin_code_len_saved != 0) {
    BTM_PINCodeReply(p->bd_addr, BTM_SUCCESS, btm_cb.pin_code_len_saved, btm_cb.pin_code, p->trusted_mask);
  } else if (btm_cb.api.p_pin_callback != nullptr && !(btm_cb.pairing_flags & BTM_PAIR_FLAGS_PIN_REQD)) {
    if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "btm_sec_check_prefetch_pin: PIN code callback called");
    // Without a link the flag records that the PIN has been asked for, so a later name result does
    // not ask again. It is set before the callback runs.
    if (!BTM_IsAclConnectionUp(p->bd_addr)) btm_cb.pairing_flags |= BTM_PAIR_FLAGS_PIN_REQD;
    call_pin_callback(p);
  }
  // Also TRUE when no PIN callback is registered; the pairing timeout then ends the wait.
  return TRUE;
}

// Starts a bonding from this side. BTM_CMD_STARTED means the outcome arrives later by callback;
// other values are final. The path depends on what is known: an existing link is authenticated, a
// peer without Simple Pairing gets its PIN fetched first, an unknown one has its name read first,
// and the rest are connected at once.
tBTM_STATUS BTM_SecBond(const uint8_t* bd_addr, uint8_t pin_len, const uint8_t* p_pin, const uint32_t* trusted_mask) {
  if (bd_addr == nullptr) return BTM_ILLEGAL_VALUE;
  const uint8_t* a = bd_addr;
  if (lvl(BT_TRACE_LEVEL_API)) {
    LogMsg(kApi, "BTM_SecBond BDA: %02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
    LogMsg(kApi, "BTM_SecBond: PIN length %d", pin_len);
  }
  if (btm_cb.pairing_state != BTM_PAIR_STATE_IDLE) {
    if (lvl(BT_TRACE_LEVEL_ERROR)) {
      LogMsg(kErr, "BTM_SecBond: already busy in state: %s", btm_pair_state_descr(btm_cb.pairing_state));
    }
    return BTM_WRONG_MODE;
  }
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bd_addr);
  if (p->hci_handle != 0xFFFF && (p->sec_flags & BTM_SEC_AUTHENTICATED)) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "BTM_SecBond -> Already Paired");
    return BTM_SUCCESS;
  }
  // An old key would let the peers authenticate without pairing anew. This comes before any
  // pairing data is written, so a failure leaves the state machine idle and unchanged.
  if (BTM_DeleteStoredLinkKey(bd_addr, nullptr) != BTM_SUCCESS) return BTM_NO_RESOURCES;

  // A PIN that is missing, empty or longer than BTM_MAX_PIN_LEN is not an error: the bonding goes
  // on as if none had been given, and the PIN is asked for when needed.
  if (p_pin != nullptr && pin_len >= 1 && pin_len <= BTM_MAX_PIN_LEN) {
    btm_cb.pin_code_len_saved = pin_len;
    std::memcpy(btm_cb.pin_code, p_pin, pin_len);
  }
  // Address and flags are stored while the state is still idle, because the first state change
  // below uses the address to mark the link.
  std::memcpy(btm_cb.pairing_bda, bd_addr, BD_ADDR_LEN);
  btm_cb.pairing_flags = BTM_PAIR_FLAGS_WE_STARTED_DD;
  p->security_required = BTM_SEC_OUT_AUTHENTICATE;
  p->is_originator = TRUE;
  if (trusted_mask != nullptr) std::memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));
  p->sec_flags &= static_cast<uint8_t>(~(BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED | BTM_SEC_LINK_KEY_KNOWN |
                                         BTM_SEC_LINK_KEY_AUTHED | BTM_SEC_ROLE_SWITCHED));

  // A keyboard types the PIN on its own side, so the controller is set to a fixed PIN for this
  // pairing. btm_cb.pin_type keeps the configured type, from which btm_restore_mode writes it
  // back.
  if (!btm_local_ssp_supported() && is_keyboard(p->dev_class) && btm_cb.pin_type != BTM_PIN_TYPE_FIXED) {
    btm_cb.pin_type_changed = TRUE;
    btsnd_hcic_write_pin_type(BTM_PIN_TYPE_FIXED);
  }

  if (p->hci_handle != 0xFFFF) {
    if (!btsnd_hcic_auth_request(p->hci_handle)) return BTM_NO_RESOURCES;
    p->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    btm_sec_l2c_update_lcb_4_bonding(bd_addr, TRUE);
    return BTM_CMD_STARTED;
  }

  // The PIN is fetched early when Simple Pairing is ruled out, either by the local controller or
  // by a peer whose only bit is KNOWN. A carkit yields FALSE and falls through to the connection.
  if ((!btm_local_ssp_supported() || p->sm4 == BTM_SM4_KNOWN) && btm_sec_check_prefetch_pin(p)) {
    return BTM_CMD_STARTED;
  }
  if (btm_cb.security_mode == kSecModeSp && !(p->sm4 & BTM_SM4_KNOWN)) {
    // A link to this peer is already being set up, so neither a name request nor a second
    // connection is started; the pairing waits for the controller's request.
    if (p->sm4 & BTM_SM4_CONN_PEND) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    } else {
      // The state is set before the request, so that btm_sec_rmt_name_request_complete recognises
      // the result and continues the bonding from there.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_GET_REM_NAME);
      BTM_ReadRemoteDeviceName(bd_addr, nullptr);
    }
    return BTM_CMD_STARTED;
  }
  const tBTM_STATUS st = btm_sec_dd_create_conn(p);
  // Going idle also discards the saved PIN and restores a PIN type changed above.
  if (st != BTM_CMD_STARTED) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  return st;
}

// Cancels a bonding started here; one started by the peer gives BTM_WRONG_MODE. How it ends
// depends on progress: a pending PIN entry ends at once, a link made for the bonding is dropped,
// and a connection still being made is cancelled at the controller.
tBTM_STATUS BTM_SecBondCancel(const uint8_t* bd_addr) {
  if (lvl(BT_TRACE_LEVEL_API)) {
    LogMsg(kApi, "BTM_SecBondCancel()  State: %s flags:0x%x", btm_pair_state_descr(btm_cb.pairing_state),
           btm_cb.pairing_flags);
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr || !is_pairing_bda(bd_addr)) return BTM_UNKNOWN_ADDR;
  if (!(btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) || btm_cb.pairing_state == BTM_PAIR_STATE_IDLE) {
    return BTM_WRONG_MODE;
  }
  if (btm_cb.pairing_state == BTM_PAIR_STATE_WAIT_LOCAL_PIN) {
    p->security_required = 0;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    btm_sec_call_bond_cancel(BTM_SUCCESS);
    return BTM_SUCCESS;
  }
  if (p->hci_handle != 0xFFFF) {
    // The disconnect is already under way, so a second cancel sends nothing more.
    if (p->sec_state == BTM_SEC_STATE_DISCONNECTING) return BTM_CMD_STARTED;
    if (btm_cb.pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) {
      return btm_sec_send_hci_disconnect(p, HCI_ERR_PEER_USER);
    }
    // The link was there before the bonding and may serve others, so it is kept and only its
    // bonding mark is removed.
    btm_sec_l2c_update_lcb_4_bonding(bd_addr, FALSE);
    return BTM_NOT_AUTHORIZED;
  }
  if (btm_cb.pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) {
    // The cancel is only requested here. btm_create_conn_cancel_complete clears the state and
    // calls the cancel callback when the controller answers.
    return btsnd_hcic_create_conn_cancel(bd_addr) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
  }
  return BTM_NOT_AUTHORIZED;
}

void btm_create_conn_cancel_complete(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  const uint8_t status = r.u8();
  // An event too short to hold the status byte is dropped.
  if (!r.ok()) return;
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_create_conn_cancel_complete(): in State: %s  status:%d",
           btm_pair_state_descr(btm_cb.pairing_state), status);
  }
  if (status != HCI_SUCCESS) {
    btm_sec_call_bond_cancel(BTM_ERR_PROCESSING);
    return;
  }
  // Other code may cancel connections too. The pairing is ended only if its own connection was
  // being made, or if a bonding started here still waits for its PIN.
  const bool ours = (btm_cb.pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) ||
                    (btm_cb.pairing_state == BTM_PAIR_STATE_WAIT_LOCAL_PIN &&
                     (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD));
  if (!ours) return;
  // Looked up before the idle state wipes pairing_bda; the record may be gone, which does not stop
  // the cancel.
  if (tBTM_SEC_DEV_REC* p = btm_find_dev(btm_cb.pairing_bda)) p->security_required = 0;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
  btm_sec_call_bond_cancel(BTM_SUCCESS);
}

void btm_sec_connect_after_reject_timeout(tGKI_TIMER_LIST_ENTRY*) {
  tBTM_SEC_DEV_REC* p = btm_cb.p_collided_dev_rec;
  if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_connect_after_reject_timeout()");
  // The collision data is cleared before the new attempt, so a second expiry finds no record and
  // returns.
  btm_cb.sec_collision_tle.param = 0;
  btm_cb.p_collided_dev_rec = nullptr;
  if (p == nullptr) return;
  if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) {
      LogMsg(kWarn, "Security Manager: btm_sec_connect_after_reject_timeout: failed to start connection");
    }
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, BTM_UNKNOWN_ADDR);
  }
}

// ---- Legacy PIN ----

void btm_sec_pin_code_request(const uint8_t* bda) {
  if (bda == nullptr) return;
  // The state on entry is kept, since the state changes below but later steps must still know
  // whether the peer started this pairing.
  const uint8_t st = btm_cb.pairing_state;
  if (st != BTM_PAIR_STATE_IDLE) {
    const bool same = is_pairing_bda(bda);
    if (same && st == BTM_PAIR_STATE_WAIT_AUTH_COMPLETE) {
      // The controller asks again for the same pairing.
      if (btm_cb.pin_code_len != 0) {
        btsnd_hcic_pin_code_req_reply(bda, btm_cb.pin_code_len, btm_cb.pin_code);
      } else {
        pin_neg_reply(bda);
      }
      return;
    }
    // The one request expected during a pairing comes from the same peer in WAIT_PIN_REQ, and it
    // falls through to the normal handling. Others are answered here, from the kept PIN or with a
    // refusal.
    if (!(same && st == BTM_PAIR_STATE_WAIT_PIN_REQ)) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) {
        BTM_TRACE_LIMITED(kWarn, "btm_sec_pin_code_request() rejected - state: %s", btm_pair_state_descr(st));
        BTM_TRACE_LIMITED(kWarn, "btm_sec_pin_code_request from remote dev. for local initiated pairing");
      }
      // The kept PIN belongs to the pairing in progress, never to another peer.
      if (!same) {
        pin_neg_reply(bda);
        return;
      }
      if (btm_cb.pin_code_len != 0) {
        // The pairing now waits for the outcome, so a further request from the controller takes
        // the repeat path above.
        btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
        btsnd_hcic_pin_code_req_reply(bda, btm_cb.pin_code_len, btm_cb.pin_code);
      } else {
        pin_neg_reply(bda);
      }
      return;
    }
  }

  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  // A PIN request shows that this pairing is a legacy one. The plain assignment drops other bits,
  // so the later test for equality with BTM_SM4_KNOWN holds.
  p->sm4 = BTM_SM4_KNOWN;
  // With no pairing running, the peer started this one. Its address and flag are recorded before
  // the state leaves idle, and trust granted to the device earlier is not carried over.
  if (st == BTM_PAIR_STATE_IDLE) {
    std::memcpy(btm_cb.pairing_bda, bda, BD_ADDR_LEN);
    btm_cb.pairing_flags = BTM_PAIR_FLAGS_PEER_STARTED_DD;
    std::memset(p->trusted_mask, 0, sizeof(p->trusted_mask));
  }

  // With a fixed PIN configured nobody is asked; the stored code is sent straight away, unless
  // pairing is disabled.
  if (!btm_cb.pairing_disabled && btm_cb.pin_type == BTM_PIN_TYPE_FIXED) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_pin_code_request fixed pin replying");
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
    btsnd_hcic_pin_code_req_reply(bda, btm_cb.cfg_pin_len, btm_cb.cfg_pin_code);
    return;
  }

  static const DEV_CLASS kNoClass = {0, 0, 0};
  if (std::memcmp(bda, btm_cb.connecting_bda, BD_ADDR_LEN) == 0 &&
      std::memcmp(btm_cb.connecting_dc, kNoClass, DEV_CLASS_LEN) != 0) {
    // The class from the connection setup replaces the record's one when it is for this peer and
    // not all zero. The keyboard test below depends on it.
    std::memcpy(p->dev_class, btm_cb.connecting_dc, DEV_CLASS_LEN);
  }

  if (btm_cb.pin_code_len_saved != 0) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_pin_code_request bonding sending reply");
    btsnd_hcic_pin_code_req_reply(bda, btm_cb.pin_code_len_saved, btm_cb.pin_code);
    // The saved PIN is used up here. With a saved length of 4, pin_code_len becomes 4 and the
    // saved length 0, so a repeated request is answered from pin_code_len while a later pairing
    // does not reuse the saved one.
    btm_cb.pin_code_len = btm_cb.pin_code_len_saved;
    btm_cb.pin_code_len_saved = 0;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
    return;
  }

  // The request is refused when pairing is off, when nobody can be asked, or when a keyboard that
  // was not approached from this side wants to pair.
  if (btm_cb.pairing_disabled || btm_cb.api.p_pin_callback == nullptr ||
      (!p->is_originator && is_keyboard(p->dev_class))) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) {
      BTM_TRACE_LIMITED(kWarn, "btm_sec_pin_code_request(): Pairing disabled:%d; PIN callback:%x, Dev Rec:%x!",
                        btm_cb.pairing_disabled, btm_cb.api.p_pin_callback != nullptr, 1);
    }
    pin_neg_reply(bda);
    // A refused request of a peer leaves nothing to wait for.
    if (st == BTM_PAIR_STATE_IDLE) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    return;
  }

  // No PIN has been given yet. Clearing the length keeps a repeated request from being answered
  // with the PIN of an earlier pairing.
  btm_cb.pin_code_len = 0;
  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
  g_pin_req_outstanding = true;
  std::memcpy(btm_cb.connecting_bda, p->bd_addr, BD_ADDR_LEN);
  std::memcpy(btm_cb.connecting_dc, p->dev_class, DEV_CLASS_LEN);

  if (!(p->sec_flags & BTM_SEC_NAME_KNOWN)) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_pin_code_request going for remote name");
    // PIN_REQD is still clear on this return, which is what lets the name result make the
    // callback.
    if (btsnd_hcic_rmt_name_req(p->bd_addr, HCI_PAGE_SCAN_REP_MODE_R1, 0, 0)) return;  // the name brings the PIN callback
    if (lvl(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "can not send rmt_name_req?? fake a name and call callback");
    // The placeholder name is not the peer's: the flag stays clear, so the
    // name is read again later.
    p->sec_bd_name[0] = 'f';
    p->sec_bd_name[1] = '0';
  } else if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_pin_code_request going for callback");
  }
  // Set before the callback, so a name result that arrives later does not ask a second time.
  btm_cb.pairing_flags |= BTM_PAIR_FLAGS_PIN_REQD;
  call_pin_callback(p);
}

// Takes the PIN answer, from the application or from a PIN saved by BTM_SecBond. It counts only in
// WAIT_LOCAL_PIN and for the device being paired. A refusal ends or rejects the pairing; a good
// PIN is either kept until a connection exists or sent to the controller at once.
void BTM_PINCodeReply(const uint8_t* bd_addr, uint8_t res, uint8_t pin_len, const uint8_t* p_pin,
                      const uint32_t* trusted_mask) {
  if (lvl(BT_TRACE_LEVEL_API)) {
    LogMsg(kApi, "BTM_PINCodeReply(): PairState: %s   PairFlags: 0x%02x  PinLen:%d  Result:%d",
           btm_pair_state_descr(btm_cb.pairing_state), btm_cb.pairing_flags, pin_len, res);
  }
  if (btm_cb.pairing_state != BTM_PAIR_STATE_WAIT_LOCAL_PIN) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "BTM_PINCodeReply() - Wrong State: %d", btm_cb.pairing_state);
    return;
  }
  if (!is_pairing_bda(bd_addr)) {
    if (lvl(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "BTM_PINCodeReply() - Wrong BD Addr");
    return;
  }
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr) {
    if (lvl(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "BTM_PINCodeReply() - no dev CB");
    return;
  }

  if (res != BTM_SUCCESS || p_pin == nullptr || pin_len < 1 || pin_len > BTM_MAX_PIN_LEN) {
    // A PIN request of the controller may be outstanding in either kind of
    // pairing: it always gets its answer.
    const bool asked = g_pin_req_outstanding;
    g_pin_req_outstanding = false;
    if (btm_cb.pairing_flags & BTM_PAIR_FLAGS_PEER_STARTED_DD) {
      // The peer's pairing is not ended yet: after the refusal the controller still has its
      // outcome to report.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
      btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
      pin_neg_reply(bd_addr);
      return;
    }
    p->security_required = 0;
    // Read before going idle, which clears the flags. Only a bonding started here has its failure
    // reported from this function.
    const bool local_bond = (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) != 0;
    if (asked) {
      btm_cb.acl_disc_reason = HCI_ERR_HOST_REJECT_SECURITY;
      pin_neg_reply(bd_addr);
    }
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    if (local_bond) btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, HCI_ERR_HOST_REJECT_SECURITY);
    return;
  }

  if (trusted_mask != nullptr) std::memcpy(p->trusted_mask, trusted_mask, sizeof(p->trusted_mask));
  // Set ahead of the result; the failed connection below takes it back.
  p->sec_flags |= BTM_SEC_LINK_KEY_AUTHED;

  // A PIN fetched before any link exists. It is saved, authentication is switched on, and the
  // connection is opened; btm_sec_pin_code_request later sends the saved PIN. Once
  // security_mode_changed is set, a PIN takes the direct path below.
  if ((btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && p->hci_handle == 0xFFFF &&
      !btm_cb.security_mode_changed) {
    btm_cb.pin_code_len_saved = pin_len;
    // The prefetch path passes btm_cb.pin_code itself, and memcpy must not be given overlapping
    // buffers.
    if (p_pin != btm_cb.pin_code) std::memcpy(btm_cb.pin_code, p_pin, pin_len);
    btm_cb.security_mode_changed = TRUE;
    if (!auth_write_exception(bd_addr)) btsnd_hcic_write_auth_enable(TRUE);
    btm_cb.acl_disc_reason = 0xFF;
    // When an incoming connection was refused or one is already being set up, no new one is
    // opened. The pairing waits for the controller's PIN request instead.
    if (btm_cb.pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) {
        LogMsg(kWarn, "BTM_PINCodeReply(): waiting HCI_Connection_Complete after rejected incoming connection");
      }
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    } else if (p->sm4 & BTM_SM4_CONN_PEND) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) {
        LogMsg(kWarn, "BTM_PINCodeReply(): link is connecting so wait pin code request from peer");
      }
      btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_PIN_REQ);
    } else if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_LINK_KEY_AUTHED);
      btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, HCI_ERR_AUTH_FAILURE);
    }
    return;
  }

  btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_AUTH_COMPLETE);
  btm_cb.acl_disc_reason = HCI_SUCCESS;
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "BTM_PINCodeReply(): Saving pin_len: %d btm_cb.pin_code_len: %d", pin_len, btm_cb.pin_code_len);
  }
  if (btm_cb.pin_code_len_saved == 0 && p_pin != btm_cb.pin_code) std::memcpy(btm_cb.pin_code, p_pin, pin_len);
  // Remembered so that a repeated request from the controller in WAIT_AUTH_COMPLETE can be
  // answered without asking again.
  btm_cb.pin_code_len = pin_len;
  g_pin_req_outstanding = false;
  btsnd_hcic_pin_code_req_reply(bd_addr, pin_len, p_pin);
}

// Sets the configured PIN type and code, which btm_restore_mode returns to after a pairing and
// btm_sec_pin_code_request uses when the type is fixed.
void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len) {
  if (lvl(BT_TRACE_LEVEL_API)) LogMsg(kApi, "BTM_SetPinType: pin type %d [variable-0, fixed-1], pin_len %d",
                                      pin_type, pin_code_len);
  // A longer code is cut to the size of the buffer, and the copy below relies on that limit.
  if (pin_code_len > sizeof(btm_cb.cfg_pin_code)) pin_code_len = sizeof(btm_cb.cfg_pin_code);
  // The controller is told only of a real change and only once its setup has passed the
  // buffer-size step. Before that the type is just recorded.
  if (pin_type != btm_cb.pin_type && btm_cb.devcb.state > BTM_DEV_STATE_WAIT_BUF_SIZE) {
    btsnd_hcic_write_pin_type(pin_type);
  }
  btm_cb.pin_type = pin_type;
  btm_cb.cfg_pin_len = pin_code_len;
  if (pin_code != nullptr && pin_code != btm_cb.cfg_pin_code && pin_code_len != 0) {
    std::memcpy(btm_cb.cfg_pin_code, pin_code, pin_code_len);
  }
}
