// The security manager's side of the link events: connection up or failed,
// disconnection, authentication and encryption results (with the retry
// after transaction collisions), link key requests and notifications, the
// peer's host features and clock offset; the encryption request, the link
// key upgrade and disconnections through the security manager. No link key
// is ever traced: lines name key types, states and addresses only.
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

constexpr uint16_t kNoHandle = 0xFFFF;
// What belongs to the device outlives a link: its key and its name. Authentication, encryption,
// authorisation and the role switch belong to the link and are dropped by masking with this value.
constexpr uint8_t kKeepOnLinkChange =
    BTM_SEC_IN_USE | BTM_SEC_LINK_KEY_AUTHED | BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_NAME_KNOWN;

// Includes the level itself, so callers name the level of the line.
bool lvl(uint8_t n) { return btm_cb.trace_level >= n; }

// The state is tested along with the address, because pairing_bda alone does not show that a
// pairing is on. After a change to BTM_PAIR_STATE_IDLE the answer is false, so callers that need
// it later must ask beforehand.
bool is_pairing_dev(const tBTM_SEC_DEV_REC* p) {
  return p != nullptr && btm_cb.pairing_state != BTM_PAIR_STATE_IDLE &&
         std::memcmp(p->bd_addr, btm_cb.pairing_bda, BD_ADDR_LEN) == 0;
}

// Splits an address for log lines: 11:22:33:44:55:66 gives 0x11223344 here and 0x5566 from lo. The
// casts keep a high first byte from being shifted into the sign bit.
uint32_t hi(const uint8_t* a) {
  return static_cast<uint32_t>(a[0]) << 24 | static_cast<uint32_t>(a[1]) << 16 | a[2] << 8 | a[3];
}
uint32_t lo(const uint8_t* a) { return static_cast<uint32_t>(a[4] << 8 | a[5]); }

// The peer's name, escaped for a log line.
struct Shown {
  // Room for four characters per byte of the name, plus the terminator.
  char text[BD_NAME_LEN * 4 + 1];
};
Shown name_of(const tBTM_SEC_DEV_REC* p) {
  Shown s;
  const char* raw = reinterpret_cast<const char*>(p->sec_bd_name);
  // strnlen stops at the field's end, since a name of full length may have no terminator.
  hvp_log_escape(raw, strnlen(raw, BD_NAME_LEN), s.text, sizeof(s.text));
  return s;
}

void auth_complete_cb(const tBTM_SEC_DEV_REC* p, int result) {
  btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, result);
}

// Runs the device's procedure again and completes unless it is still under way.
void run_and_complete(tBTM_SEC_DEV_REC* p) {
  const tBTM_STATUS st = btm_sec_execute_procedure(p);
  // While a step is under way its own event comes back here. Otherwise the waiting callback is
  // answered and held-back requests are replayed.
  if (st != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, st);
}

// There is a single timer for collision retries and for the connection after a reject. Its param
// holds the function to run, so starting it again replaces the function set before.
void start_sec_timer(tBTU_USER_TIMER_FUNC fn, int32_t secs) {
  btm_cb.sec_collision_tle.param = reinterpret_cast<uintptr_t>(fn);
  btu_start_timer(&btm_cb.sec_collision_tle, BTU_TTYPE_USER_FUNC, secs);
}

// Both codes mean that the two sides started a procedure at the same moment, which is worth
// another try rather than a failure.
bool is_collision(uint8_t status) {
  return status == HCI_ERR_LMP_ERR_TRANS_COLLISION || status == HCI_ERR_DIFF_TRANSACTION_COLLISION;
}

// A collision: the device leaves the step and is retried 2 seconds later,
// for up to max_collision_delay ticks from the first of the series.
void handle_collision(uint16_t handle, uint8_t step_state) {
  const uint32_t now = GKI_get_tick_count();
  // Zero means that no series is running. The result handlers set it back to zero at the first
  // status that is not a collision.
  if (btm_cb.collision_start_time == 0) btm_cb.collision_start_time = now;
  // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x00000010 is
  // 32 ticks.
  if (now - btm_cb.collision_start_time >= btm_cb.max_collision_delay) return;
  tBTM_SEC_DEV_REC* p = handle == kNoHandle ? btm_sec_find_dev_by_sec_state(step_state) : btm_find_dev_by_handle(handle);
  // Only a device still in the step that collided is retried.
  if (p == nullptr || p->sec_state != step_state) return;
  // The retry runs the procedure, which does nothing unless the state is idle.
  p->sec_state = BTM_SEC_STATE_IDLE;
  btm_cb.p_collided_dev_rec = p;
  start_sec_timer(btm_sec_collision_timeout, BTM_SEC_COLLISION_RETRY_DELAY);
}

// A failed command status (handle 0xFFFF) belongs to the device waiting in
// that step, found by its state.
tBTM_SEC_DEV_REC* find_for_step(uint16_t handle, uint8_t step_state) {
  return handle == kNoHandle ? btm_sec_find_dev_by_sec_state(step_state) : btm_find_dev_by_handle(handle);
}

// Hands a link key to the application and ends its waiting state. The old AMP keys are cleared
// before new ones are made from the link key. It also serves keys that did not have to wait, as in
// btm_sec_link_key_notification.
void report_delayed_key(tBTM_SEC_DEV_REC* p) {
  p->link_key_not_sent = FALSE;
  btm_sec_clear_amp_keys(p);
  btm_sec_new_gamp(p->bd_addr, p->link_key);
  if (btm_cb.api.p_link_key_callback != nullptr) {
    btm_cb.api.p_link_key_callback(p->bd_addr, p->dev_class, p->sec_bd_name, p->link_key, p->link_key_type);
  }
}

}  // namespace

// ---- Connections ----

void btm_sec_connected(const uint8_t* bda, uint16_t handle, uint8_t status, uint8_t enc_mode) {
  // The completion of a link, good or bad. Collisions between an incoming link and our own bonding
  // are sorted out first, then failures, then a key that came during setup. What remains is an
  // ordinary new link, whose handle and flags are set before the procedure runs.
  tBTM_SEC_DEV_REC* p = btm_find_dev(bda);
  // Placed ahead of the early returns so that it happens for failed links and unknown devices as
  // well.
  btm_acl_resubmit_page();
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "Security Manager: btm_sec_connected in state: %s  handle:%d status:%d enc_mode:%d  bda:%x RName:%s",
           btm_pair_state_descr(btm_cb.pairing_state), handle, status, enc_mode, lo(bda),
           p != nullptr ? name_of(p).text : "");
  }
  if (p != nullptr) {
    p->timestamp = btm_cb.dev_rec_count++;
    if ((p->sm4 & BTM_SM4_CONN_PEND) && (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && is_pairing_dev(p)) {
      // The peer's link failed before a PIN was asked for, so the bonding is still open and makes
      // its own link. With the name known that starts from the timer; otherwise the name is
      // fetched first.
      if (status != HCI_SUCCESS && btm_cb.pairing_state == BTM_PAIR_STATE_WAIT_PIN_REQ) {
        if (lvl(BT_TRACE_LEVEL_WARNING)) {
          LogMsg(kWarn, "Security Manager: btm_sec_connected: incoming connection failed without asking PIN");
        }
        p->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
        if (p->sec_flags & BTM_SEC_NAME_KNOWN) {
          btm_cb.p_collided_dev_rec = p;
          start_sec_timer(btm_sec_connect_after_reject_timeout, 0);
        } else {
          btm_sec_change_pairing_state(BTM_PAIR_STATE_GET_REM_NAME);
          BTM_ReadRemoteDeviceName(p->bd_addr, nullptr);
        }
        return;
      }
      btm_sec_l2c_update_lcb_4_bonding(p->bd_addr, TRUE);
    }
    p->sm4 &= static_cast<uint8_t>(~BTM_SM4_CONN_PEND);
  } else {
    // A failure for a device without a record leaves nothing to update.
    if (status != HCI_SUCCESS) return;
    p = btm_sec_alloc_dev(bda);
  }

  if (is_pairing_dev(p)) {
    // This is the end of the request that btm_sec_conn_req turned down, not of our bonding. The
    // flag is cleared so that a later reject counts as a real failure. While a local PIN is
    // awaited nothing is started; otherwise the bonding's own connection follows from the timer.
    if (status == HCI_ERR_HOST_REJECT_DEVICE && (btm_cb.pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT)) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "Security Manager: btm_sec_connected: Rcvd HCI_Connection_Complete");
      btm_cb.pairing_flags &= static_cast<uint8_t>(~BTM_PAIR_FLAGS_REJECTED_CONNECT);
      if (btm_cb.pairing_state == BTM_PAIR_STATE_WAIT_LOCAL_PIN) return;
      btm_cb.p_collided_dev_rec = p;
      start_sec_timer(btm_sec_connect_after_reject_timeout, 0);
      return;
    }
    // The peer's own link is being set up at the same time, so the pairing state is kept for that
    // completion.
    if (status == HCI_ERR_CONNECTION_EXISTS) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "Security Manager: btm_sec_connected: Wait for incoming connection");
      return;
    }
  }

  btm_restore_mode();

  if (status != HCI_SUCCESS) {
    if (is_pairing_dev(p)) {
      // The bonding failed. Its authentication demand and the stored key are given up, so a later
      // attempt pairs anew.
      p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
      p->sec_flags &= static_cast<uint8_t>(~(BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED));
      if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "security_required:%x ", p->security_required);
      // Idle before the application is told; the device test above had to come first, since it
      // fails once the state has changed.
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      auth_complete_cb(p, status);
    } else {
      switch (status) {
        case HCI_ERR_AUTH_FAILURE:
        case HCI_ERR_KEY_MISSING:
        case HCI_ERR_HOST_REJECT_SECURITY:
        case HCI_ERR_REPEATED_ATTEMPTS:
        case HCI_ERR_PAIRING_NOT_ALLOWED:
        case HCI_ERR_ENCRY_MODE_NOT_ACCEPTABLE:
        case HCI_ERR_UNIT_KEY_USED:
        case HCI_ERR_PAIRING_WITH_UNIT_KEY_NOT_SUPPORTED:
          // These errors mean that the key was not accepted or that security was refused. The key
          // is forgotten and the failure reported, while other errors, such as a page timeout, say
          // nothing about the key and leave it in place.
          p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_LINK_KEY_KNOWN);
          p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
          auth_complete_cb(p, status);
          break;
        default:
          break;
      }
    }
    const bool timeout = status == HCI_ERR_PAGE_TIMEOUT || status == HCI_ERR_CONNECTION_TOUT ||
                         status == HCI_ERR_UNSPECIFIED || status == HCI_ERR_LMP_RESPONSE_TIMEOUT;
    // Errors that show no answer from the peer are reported as a timeout, the rest as a processing
    // error.
    btm_sec_dev_rec_cback_event(p, timeout ? BTM_DEVICE_TIMEOUT : BTM_ERR_PROCESSING);
    return;
  }

  if (is_pairing_dev(p) && (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) {
    // The key arrived while the link was being set up. The link is the
    // record's all the same: what comes by handle (its features, its end)
    // must find it.
    p->hci_handle = handle;
    // The key had been waiting for the peer's name. It is reported before the pairing's success,
    // so the application has it when the result arrives.
    if (p->link_key_not_sent) report_delayed_key(p);
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    auth_complete_cb(p, HCI_SUCCESS);
    // Read before the change to idle, which ends the pairing these flags belong to.
    const bool local = (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) != 0;
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    if (local) btm_sec_l2c_update_lcb_4_bonding(p->bd_addr, TRUE);
    return;
  }

  // The link itself is announced to the ACL part by L2CAP's completion,
  // which follows this one; announcing it here too would apply its
  // settings twice.
  p->hci_handle = handle;
  // Drops what the previous link had reached, so the procedure starts from the key and the name
  // only.
  p->sec_flags &= kKeepOnLinkChange;
  // Encryption cannot run without a shared link key, so an encrypted link also counts as
  // authenticated.
  if (enc_mode != 0) p->sec_flags |= BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
  p->link_key_changed = FALSE;
  // In link mode the controller authenticates while it sets the link up, so a successful
  // completion already includes that step.
  if (btm_cb.security_mode == BTM_SEC_MODE_LINK) p->sec_flags |= BTM_SEC_AUTHENTICATED;
  if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "is_originator:%d ", p->is_originator);
  if ((p->sec_flags & BTM_SEC_NAME_KNOWN) && !p->is_originator) return;  // the channel's check runs it
  run_and_complete(p);
}

void btm_sec_disconnected(uint16_t handle, uint8_t reason) {
  // Done before the lookup, because these two must happen even when the handle belongs to no
  // record.
  btm_acl_set_discing(FALSE);
  btm_acl_resubmit_page();
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  // Keeps what is known of the peer's simple pairing support, and drops the pending, retry and
  // upgrade marks, which belonged to this link.
  p->sm4 &= BTM_SM4_TRUE;
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_disconnected() sec_req:x%x  State: %s   reason:%d bda:%04x%08x RName:%s",
           p->security_required, btm_pair_state_descr(btm_cb.pairing_state), reason,
           (p->bd_addr[0] << 8) | p->bd_addr[1],
           static_cast<uint32_t>(p->bd_addr[2]) << 24 | p->bd_addr[3] << 16 | p->bd_addr[4] << 8 | p->bd_addr[5],
           name_of(p).text);
  }
  // A link lost during pairing ends the pairing, and the disconnect reason becomes its result.
  if (is_pairing_dev(p)) {
    btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
    auth_complete_cb(p, reason);
  }
  // A key still waiting for the peer's name is reported now, without it,
  // rather than lost with the link.
  if (p->link_key_not_sent && (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) report_delayed_key(p);
  p->p_callback = nullptr;
  p->sec_flags &= kKeepOnLinkChange;
  p->security_required = 0;
  // Marks the record as without a link; BTM_SetEncryption then answers BTM_WRONG_MODE. The
  // requirement and state are reset with it, so a new link starts a fresh procedure.
  p->hci_handle = kNoHandle;
  p->sec_state = BTM_SEC_STATE_IDLE;
}

// ---- Authentication and encryption ----

void btm_sec_collision_timeout(tGKI_TIMER_LIST_ENTRY*) {
  if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_collision_timeout()");
  btm_cb.sec_collision_tle.param = 0;
  tBTM_SEC_DEV_REC* p = btm_cb.p_collided_dev_rec;
  // Taken out of the shared field before the procedure runs, because a new collision stores its
  // device there again.
  btm_cb.p_collided_dev_rec = nullptr;
  if (p != nullptr) run_and_complete(p);
}

// Result of an authentication, whether started by the procedure or part of a pairing. Collisions
// leave before the pairing state is touched. Otherwise the pairing ends, the application hears of
// it, and then a bonding closes or keeps its link while a service check moves on to its next step.
void btm_sec_auth_complete(uint16_t handle, uint8_t status) {
  const uint8_t old_state = btm_cb.pairing_state;
  const bool was_pairing = old_state != BTM_PAIR_STATE_IDLE;
  tBTM_SEC_DEV_REC* p = find_for_step(handle, BTM_SEC_STATE_AUTHENTICATING);
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    if (p != nullptr) {
      LogMsg(kEvt,
             "Security Manager: auth_complete PairState: %s  handle:%u  status:%d  dev->sec_state: %u  Bda:%08x, "
             "RName:%s",
             btm_pair_state_descr(old_state), handle, status, p->sec_state, hi(p->bd_addr), name_of(p).text);
    } else {
      LogMsg(kEvt, "Security Manager: auth_complete PairState: %s  handle:%u  status:%d",
             btm_pair_state_descr(old_state), handle, status);
    }
  }
  if (is_collision(status)) return handle_collision(handle, BTM_SEC_STATE_AUTHENTICATING);
  // Another result ends a series of collisions, so the next one gets its full time.
  btm_cb.collision_start_time = 0;
  btm_restore_mode();
  if (p == nullptr) return;

  const bool local_bond = (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) != 0;
  // Our own bonding is over and nobody asked for a disconnect meanwhile, so L2CAP's post-bond
  // timer takes care of the link.
  if (local_bond && !(btm_cb.pairing_flags & BTM_PAIR_FLAGS_DISC_WHEN_DONE) && is_pairing_dev(p)) {
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    btm_sec_l2c_start_post_bond_timer(p->hci_handle);
  }
  // Read and cleared together: the mark covers a single attempt, so a second failure is final.
  const bool was_retry = (p->sm4 & BTM_SM4_RETRY) != 0;
  p->sm4 &= static_cast<uint8_t>(~BTM_SM4_RETRY);
  // Both answers are taken before the state goes to idle, after which is_pairing_dev would return
  // false.
  const bool bonding_dev = local_bond && is_pairing_dev(p);
  const bool our_pairing = is_pairing_dev(p);
  if (was_pairing) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);

  // The procedure was not waiting for this result, so there is no step to continue. Only a failed
  // pairing with this device still has to be reported.
  if (p->sec_state != BTM_SEC_STATE_AUTHENTICATING) {
    if (status != HCI_SUCCESS && was_pairing && our_pairing) auth_complete_cb(p, status);
    return;
  }
  // The controller refused to authenticate again, but the link is already authenticated and
  // encrypted, so the step's goal is met.
  if (status == HCI_ERR_COMMAND_DISALLOWED &&
      (p->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) == (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) {
    status = HCI_SUCCESS;
  }
  if (was_pairing && our_pairing) auth_complete_cb(p, status);
  p->sec_state = BTM_SEC_STATE_IDLE;

  if (bonding_dev) {
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    // A bonding asks for no service, so the procedure does not run on. A failed one takes its link
    // down; after a good one the post-bond timer is started.
    if (status != HCI_SUCCESS) {
      btm_sec_send_hci_disconnect(p, HCI_ERR_PEER_USER);
    } else {
      btm_sec_l2c_start_post_bond_timer(p->hci_handle);
    }
    return;
  }
  if (status == HCI_SUCCESS) {
    p->sec_flags |= BTM_SEC_AUTHENTICATED;
    // With the flag set the procedure passes over authentication and goes on to encryption or
    // authorisation.
    run_and_complete(p);
    return;
  }
  if (!was_retry) {
    if (status == HCI_ERR_LMP_ERR_TRANS_COLLISION) {
      p->sm4 |= BTM_SM4_RETRY;
      if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "Collision retry sm4:x%x sec_flags:0x%x", p->sm4, p->sec_flags);
    } else if (status == HCI_ERR_KEY_MISSING && (p->sm4 & BTM_SM4_TRUE) == BTM_SM4_TRUE) {
      // The peer has lost the key. Ours is forgotten too, so the repeated authentication no longer
      // offers it from the record and can lead to a new pairing.
      p->sm4 |= BTM_SM4_RETRY;
      p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_LINK_KEY_KNOWN);
      if (lvl(BT_TRACE_LEVEL_DEBUG)) {
        LogMsg(kEvt, "Retry for missing key sm4:x%x sec_flags:0x%x", p->sm4, p->sec_flags);
      }
    }
    if (p->sm4 & BTM_SM4_RETRY) {
      btm_sec_execute_procedure(p);
      return;
    }
  }
  // No retry is left, so the requester gets the error and waiting requests are replayed.
  btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING);
}

// Handles an encryption change, both as the answer to a step and when it comes on its own. The
// link flags follow the event first, since the procedure reads them. Then either the waiting step
// is finished or a delayed incoming request is submitted again.
void btm_sec_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "Security Manager: encrypt_change status:%d State:%d, encr_enable = %d", status,
           btm_cb.pairing_state, encr_enable);
  }
  if (is_collision(status)) return handle_collision(handle, BTM_SEC_STATE_ENCRYPTING);
  btm_cb.collision_start_time = 0;
  tBTM_SEC_DEV_REC* p = find_for_step(handle, BTM_SEC_STATE_ENCRYPTING);
  if (p == nullptr) return;
  if (status == HCI_SUCCESS) {
    if (encr_enable) {
      // Encryption uses the link key, so both flags are set together; switching encryption off
      // takes back only its own.
      p->sec_flags |= BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED;
    } else {
      p->sec_flags &= static_cast<uint8_t>(~BTM_SEC_ENCRYPTED);
    }
  }
  if (p->sec_state == BTM_SEC_STATE_ENCRYPTING) {
    p->sec_state = BTM_SEC_STATE_IDLE;
    if (status != HCI_SUCCESS) {
      btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING);
    } else {
      run_and_complete(p);
    }
  } else if (p->sec_state == BTM_SEC_STATE_DELAY_FOR_ENC) {
    // The stored callback only kept the device busy; its owner was already told BTM_DELAY_CHECK.
    // It is cleared before the resubmission, which would otherwise find the device still busy.
    p->p_callback = nullptr;
    p->sec_state = BTM_SEC_STATE_IDLE;
    btm_sec_l2c_resubmit(p->bd_addr);
  }
}

// Secures an existing link without a service. It uses the same procedure as the access checks, so
// only one of them can run per device. The callback, if given, hears each result: at once when
// nothing was started, otherwise when the last step ends.
tBTM_STATUS BTM_SetEncryption(const uint8_t* bd_addr, tBTM_SEC_CBACK* p_callback, void* p_ref_data) {
  tBTM_SEC_DEV_REC* p = btm_find_dev(bd_addr);
  if (p == nullptr || p->hci_handle == kNoHandle) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "Security Manager: BTM_SetEncryption not connected");
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_WRONG_MODE);
    return BTM_WRONG_MODE;
  }
  if ((p->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) == (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "Security Manager: BTM_SetEncryption already encrypted");
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_SUCCESS);
    return BTM_SUCCESS;
  }
  if (p->p_callback != nullptr) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "Security Manager: BTM_SetEncryption busy");
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_BUSY);
    return BTM_BUSY;
  }
  // The inbound bits go with is_originator FALSE below. The procedure picks its bits by direction,
  // so the two must agree. They are added to what is already required, not put in its place.
  p->security_required |= BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT;
  p->p_ref_data = p_ref_data;
  p->is_originator = FALSE;
  p->p_callback = p_callback;
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "Security Manager: BTM_SetEncryption Handle:%d State:%d Flags:0x%x Required:0x%x", p->hci_handle,
           p->sec_state, p->sec_flags, p->security_required);
  }
  const tBTM_STATUS st = btm_sec_execute_procedure(p);
  if (st != BTM_CMD_STARTED) {
    // Cleared before the requester is called, so the device is free again for a request made from
    // within the callback.
    p->p_callback = nullptr;
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, st);
  }
  return st;
}

// Switches encryption on or off directly, outside a check. It returns TRUE when the command was
// sent; the outcome arrives in btm_sec_encrypt_change, which finds the state set here. A device in
// the middle of a step is refused, since its state would be overwritten.
BOOLEAN BTM_snd_conn_encrypt(uint16_t handle, BOOLEAN enable) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  if (p == nullptr) {
    if (lvl(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "BTM_snd_conn_encrypt Error no  p_dev_rec : 0x%x\n", 0);
    return FALSE;
  }
  if (p->sec_state != BTM_SEC_STATE_IDLE) return FALSE;
  if (!btsnd_hcic_set_conn_encrypt(handle, enable)) return FALSE;
  p->sec_state = BTM_SEC_STATE_ENCRYPTING;
  return TRUE;
}

// ---- Link keys ----

void btm_sec_link_key_request(const uint8_t* bda) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_link_key_request()  BDA: %02x:%02x:%02x:%02x:%02x:%02x", bda[0], bda[1], bda[2], bda[3],
           bda[4], bda[5]);
    LogMsg(kEvt, "btm_sec_link_key_request() : sec_flags=0x%x", p->sec_flags);
  }
  // A key in the record is used without asking the application. Each path through this function
  // sends one reply, as the controller waits for it.
  if (p->sec_flags & BTM_SEC_LINK_KEY_KNOWN) {
    btsnd_hcic_link_key_req_reply(bda, p->link_key);
    return;
  }
  btm_sec_l2c_pin_code_request(bda);
  // While this device is being paired an old key must not be offered, so the application is not
  // asked. The negative reply lets the controller go on to pairing.
  if (is_pairing_dev(p) || btm_cb.api.p_link_key_req_callback == nullptr ||
      btm_cb.api.p_link_key_req_callback(bda, p->link_key) != 0) {
    btsnd_hcic_link_key_neg_reply(bda);
    return;
  }
  if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_link_key_request() : p_link_key_req_callback");
  // The callback wrote the key straight into the record. BTM_SEC_LINK_KEY_KNOWN is not set, so the
  // application is asked again at the next request.
  btsnd_hcic_link_key_req_reply(bda, p->link_key);
}

// Stores a new key and reports it, now or once the peer's name is known. The key is in the record
// before the pairing state changes or a callback runs, so whatever follows already finds it there.
void btm_sec_link_key_notification(const uint8_t* bda, const uint8_t* link_key, uint8_t key_type) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_link_key_notification()  BDA:%04x%08x, TYPE: %d", (bda[0] << 8) | bda[1],
           static_cast<uint32_t>(bda[2]) << 24 | bda[3] << 16 | bda[4] << 8 | bda[5], key_type);
  }
  btm_restore_mode();
  p->sec_flags |= BTM_SEC_LINK_KEY_KNOWN;
  if (btm_cb.devcb.local_version.hci_version == 0) p->link_key_type = 0xFF;
  if (key_type != 6) p->link_key_type = key_type;  // a changed combination key keeps the type
  std::memcpy(p->link_key, link_key, LINK_KEY_LEN);

  const bool local_bond = (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) != 0;
  // A pairing started by the peer is finished with its key. Our own stays open until
  // btm_sec_auth_complete, which decides what happens to the link.
  if (is_pairing_dev(p) && !local_bond) btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);

  constexpr uint8_t kCodMajorPeripheral = 0x05;
  // Peripherals such as keyboards are reported without waiting for a name. The major class is the
  // low five bits of the middle byte: class 0x002540 has 0x25 there, and 0x25 & 0x1F gives 0x05.
  if (!(p->sec_flags & BTM_SEC_NAME_KNOWN) && (p->dev_class[1] & 0x1F) != kCodMajorPeripheral) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) {
      LogMsg(kEvt, "btm_sec_link_key_notification()  Delayed BDA: %08x%04x Type:%d", hi(bda), lo(bda), key_type);
    }
    // Holds the report back. If the link is lost first, btm_sec_disconnected sends it without the
    // name.
    p->link_key_not_sent = TRUE;
    // The report waits for the name, so the name is asked for whoever
    // started the pairing (unless the device is getting it already).
    if ((local_bond && is_pairing_dev(p)) || (!local_bond && p->sec_state != BTM_SEC_STATE_GETTING_NAME)) {
      btsnd_hcic_rmt_name_req(p->bd_addr, HCI_PAGE_SCAN_REP_MODE_R1, 0, 0);
    }
    return;
  }
  // When a check asked for the authentication, its result is reported by btm_sec_auth_complete;
  // here only pairings without that demand are reported.
  if (!(p->security_required & BTM_SEC_OUT_AUTHENTICATE)) auth_complete_cb(p, HCI_SUCCESS);
  report_delayed_key(p);
}

// Learns whether the peer's host supports simple pairing, on which the mode 4 checks depend.
void btm_sec_rmt_host_support_feat_evt(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  BD_ADDR bda;
  // HCI sends addresses with the lowest byte first, while records keep the highest first.
  r.bytes_reversed(bda, BD_ADDR_LEN);
  const uint8_t f0 = r.u8();
  // Tested once after both reads, so an event that is too short changes nothing.
  if (!r.ok()) return;
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_rmt_host_support_feat_evt  sm4: 0x%x  p[0]: 0x%x", p->sm4, f0);
  if ((p->sm4 & BTM_SM4_TRUE) == 0) {
    // Bit 0 of the host features is simple pairing support. The first answer stands, as the test
    // above lets no later one through. The assignment replaces the whole field, so marks set while
    // the support was unknown go away.
    p->sm4 = (f0 & 0x01) ? BTM_SM4_TRUE : BTM_SM4_KNOWN;
    if (lvl(BT_TRACE_LEVEL_EVENT)) {
      LogMsg(kEvt, "btm_sec_rmt_host_support_feat_evt sm4: 0x%x features[0]: 0x%x", p->sm4, f0);
    }
  }
}

void btm_sec_update_clock_offset(uint16_t handle, uint16_t clock_offset) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  if (p == nullptr) return;
  // Bit 15 marks the offset as valid for later connection requests: 0x1234 is stored as 0x9234.
  // The inquiry entry gets the same value when there is one.
  p->clock_offset = clock_offset | 0x8000;
  if (tBTM_INQ_INFO* inq = BTM_InqDbRead(p->bd_addr)) inq->results.clock_offset = clock_offset | 0x8000;
}

// ---- Link-key upgrade ----

void btm_sec_check_upgrade(tBTM_SEC_DEV_REC* p, BOOLEAN is_originator) {
  // Without a key there is nothing to upgrade; the coming authentication pairs anyway.
  if (!(p->sec_flags & BTM_SEC_LINK_KEY_KNOWN)) return;
  const uint16_t mitm = is_originator ? BTM_SEC_OUT_MITM : BTM_SEC_IN_MITM;
  const uint8_t loc = btm_cb.devcb.loc_io_caps;
  if (lvl(BT_TRACE_LEVEL_DEBUG)) {
    LogMsg(kEvt, "btm_sec_check_upgrade id:%d, link_key_typet:%d, rmt_io_caps:%d, chk flags:x%x, flags:x%x",
           p->p_cur_service != nullptr ? p->p_cur_service->service_id : 0, p->link_key_type, p->rmt_io_caps, mitm,
           p->security_required);
  }
  // An upgrade needs all of this: the service asks for MITM protection in this direction, the key
  // is of type 4, an unauthenticated combination key, and the two IO capabilities allow a better
  // one. Both capabilities are checked against the range before they index the table.
  if (!(p->security_required & mitm) || p->link_key_type != 4 || p->rmt_io_caps >= BTM_IO_CAP_MAX ||
      loc >= BTM_IO_CAP_MAX || !btm_sec_io_map[p->rmt_io_caps][loc]) {
    return;
  }
  if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "need upgrade!! sec_flags:0x%x", p->sec_flags);
  tBTM_SP_EVT_DATA evt{};
  std::memcpy(evt.upgrade.bd_addr, p->bd_addr, BD_ADDR_LEN);
  // The default is to upgrade. The application may change the answer in its callback, and without
  // a callback the default holds.
  evt.upgrade.upgrade = TRUE;
  if (btm_cb.api.p_sp_callback != nullptr) btm_cb.api.p_sp_callback(BTM_SP_UPGRADE_EVT, &evt);
  if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "evt_data.upgrade:0x%x", evt.upgrade.upgrade);
  if (evt.upgrade.upgrade) {
    p->sm4 |= BTM_SM4_UPGRADE;
    // With these flags gone the procedure authenticates again, and btm_sec_link_key_request no
    // longer replies with the old key from the record, so a new pairing can replace it.
    p->sec_flags &= static_cast<uint8_t>(~(BTM_SEC_AUTHENTICATED | BTM_SEC_LINK_KEY_KNOWN | BTM_SEC_LINK_KEY_AUTHED));
  }
}

// ---- Disconnections, master key, links the manager makes ----

tBTM_STATUS btm_sec_send_hci_disconnect(tBTM_SEC_DEV_REC* p, uint8_t reason) {
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "btm_sec_send_hci_disconnect:  handle:0x%x, reason=0x%x", p->hci_handle, reason);
  }
  // A disconnect is already on its way, so a second request reports it as started and sends
  // nothing.
  if (p->sec_state == BTM_SEC_STATE_DISCONNECTING) return BTM_CMD_STARTED;
  const uint8_t old = p->sec_state;
  p->sec_state = BTM_SEC_STATE_DISCONNECTING;
  if (!btsnd_hcic_disconnect(p->hci_handle, reason)) {
    // The command did not go out, so the step that was running before goes on as if nothing had
    // been asked.
    p->sec_state = old;
    return BTM_NO_RESOURCES;
  }
  return BTM_CMD_STARTED;
}

// Takes a link down on request. Handles without a record go straight to the controller. During our
// own bonding with the device the link has to stay, so the wish is only noted in pairing_flags and
// BTM_BUSY returned.
tBTM_STATUS btm_sec_disconnect(uint16_t handle, uint8_t reason) {
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  if (p == nullptr) {
    btsnd_hcic_disconnect(handle, reason);
    return BTM_SUCCESS;
  }
  if ((btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && is_pairing_dev(p)) {
    btm_cb.pairing_flags |= BTM_PAIR_FLAGS_DISC_WHEN_DONE;
    return BTM_BUSY;
  }
  return btm_sec_send_hci_disconnect(p, reason);
}

// Passes the result on to the callback set by BTM_SetMasterKeyCompCback, if there is one. A handle
// without a record is reported with an address of all ones, so the callback does not get a null
// address.
void btm_sec_mkey_comp_event(uint16_t handle, uint8_t status, uint8_t key_flag) {
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "Security Manager: mkey comp status:%d State:%d", status, btm_cb.pairing_state);
  }
  if (btm_cb.p_mkey_cback == nullptr) return;
  static const BD_ADDR kUnknown = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  tBTM_SEC_DEV_REC* p = btm_find_dev_by_handle(handle);
  btm_cb.p_mkey_cback(p != nullptr ? p->bd_addr : kUnknown, status, key_flag);
}

// BTM_SUCCESS says only that the command was sent; the outcome comes through
// btm_sec_mkey_comp_event.
tBTM_STATUS BTM_SecUseMasterLinkKey(BOOLEAN use_master_key) {
  return btsnd_hcic_master_link_key(use_master_key) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

void BTM_SetMasterKeyCompCback(tBTM_MKEY_CALLBACK* p_mkey_cback) { btm_cb.p_mkey_cback = p_mkey_cback; }

// Starts an outgoing link. The connecting address and class are stored as for an incoming request,
// and the record is prepared before the command goes out.
void btm_sec_create_conn(const uint8_t* bda, uint16_t packet_types, uint8_t page_scan_rep_mode,
                         uint8_t page_scan_mode, uint16_t clock_offset, uint8_t allow_switch) {
  tBTM_SEC_DEV_REC* p = btm_find_or_alloc_dev(bda);
  std::memcpy(btm_cb.connecting_bda, p->bd_addr, BD_ADDR_LEN);
  std::memcpy(btm_cb.connecting_dc, p->dev_class, DEV_CLASS_LEN);
  btm_cb.acl_disc_reason = 0xFF;
  // The side that pages starts as master; a role switch may change this later.
  p->role_master = TRUE;
  // Clears a step left from earlier, so the procedure can start when the link is up.
  p->sec_state = BTM_SEC_STATE_IDLE;
  // Role switch only while no SCO link exists.
  const uint8_t switch_ok = btm_is_sco_active_by_bdaddr(bda) ? 0 : allow_switch;
  btsnd_hcic_create_conn(bda, packet_types, page_scan_rep_mode, page_scan_mode, clock_offset, switch_ok);
}

// Goes on with a check that was waiting for a role switch. A change in any other state is not its
// concern and is ignored.
void btm_sec_role_changed(tBTM_SEC_DEV_REC* p) {
  if (p->sec_state != BTM_SEC_STATE_SWITCHING_ROLE) return;
  // Bit 0x0100 demands that we are master and bit 0x0400 that we are not. If the role is still the
  // wrong one, the check ends with an error.
  if (((p->security_required & 0x0100) && !p->role_master) || ((p->security_required & 0x0400) && p->role_master)) {
    btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING);
    return;
  }
  // The demand is met, so the role bits go: 0x0130 becomes 0x0030, and the procedure runs on with
  // authentication and encryption.
  p->security_required &= static_cast<uint16_t>(~0x0F00);
  p->sec_flags |= BTM_SEC_ROLE_SWITCHED;
  p->sec_state = BTM_SEC_STATE_IDLE;
  if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kApi, "Security Manager: role changed");
  run_and_complete(p);
}
