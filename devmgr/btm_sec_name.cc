// The security manager's use of every remote-name result: the name stored
// in the record, the PIN callback a PIN request waited for, the bonding that
// read the name first, a delayed link-key report and the procedure of a
// device that was getting the name. Its own file, so a test of the name
// request can stand in for it.
#include <cstring>

#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "devmgr/btm_sec_hci.h"
#include "devmgr/btm_trace.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcimsgs.h"

namespace {

constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);

bool lvl(uint8_t n) { return btm_cb.trace_level >= n; }

void notify_name(const uint8_t* bda, const uint8_t* dc, const uint8_t* name) {
  for (auto* cb : btm_cb.p_rmt_name_callback) {
    if (cb != nullptr) cb(bda, dc, name);
  }
}

}  // namespace

// Takes the result of a remote name request and hands it to whichever flow was waiting for it. The
// order of the blocks matters: a PIN wait and a bonding that read the name return early, so the
// delayed link-key report and the security procedure run only when neither applies. A null address
// means the result names no device, so the record is then found by its GETTING_NAME state.
void btm_sec_rmt_name_request_complete(const uint8_t* bda, const uint8_t* bdn, uint8_t status) {
  static const uint8_t kEmpty[1] = {0};
  static const DEV_CLASS kNoClass = {0, 0, 0};
  const uint8_t* name = bdn != nullptr ? bdn : kEmpty;
  if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_rmt_name_request_complete");
  // Without an address in the result, the link check falls back to the address of the connection
  // last being set up.
  const uint8_t* link_bda = bda != nullptr ? bda : btm_cb.connecting_bda;
  if (!BTM_IsAclConnectionUp(link_bda)) btm_acl_resubmit_page();

  tBTM_SEC_DEV_REC* p = bda != nullptr ? btm_find_dev(bda) : btm_sec_find_dev_by_sec_state(BTM_SEC_STATE_GETTING_NAME);
  const char* raw = reinterpret_cast<const char*>(name);
  // The peer's name, escaped for the log.
  char shown[BD_NAME_LEN * 4 + 1];
  // The name may fill all BD_NAME_LEN bytes with no terminator, so strnlen bounds the read. The
  // buffer allows four output characters for each name byte plus one terminator.
  hvp_log_escape(raw, strnlen(raw, BD_NAME_LEN), shown, sizeof(shown));
  if (p == nullptr) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) {
      LogMsg(kEvt, "Security Manager: rmt_name_complete PairState: %s  RemName: %s  status: %d",
             btm_pair_state_descr(btm_cb.pairing_state), shown, status);
    }
    // A device without a record still has its name announced, with an all-zero class, provided its
    // address is known. No pairing state is touched on this path.
    if (bda != nullptr) notify_name(bda, kNoClass, name);
    return;
  }
  if (lvl(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kEvt, "Security Manager: rmt_name_complete PairState: %s  RemName: %s  status: %d State:%d  p_dev_rec: 0x%08x ",
           btm_pair_state_descr(btm_cb.pairing_state), shown, status, p->sec_state, 0);
  }
  if (status == HCI_SUCCESS) {
    // Clearing the whole field first removes the tail of a longer earlier name: "Car" stored over
    // "Headset" would otherwise read "Cardset".
    std::memset(p->sec_bd_name, 0, sizeof(p->sec_bd_name));
    std::memcpy(p->sec_bd_name, name, strnlen(raw, BD_NAME_LEN));
    p->sec_flags |= BTM_SEC_NAME_KNOWN;
    if (lvl(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "setting BTM_SEC_NAME_KNOWN sec_flags:0x%x", p->sec_flags);
  } else {
    p->sec_bd_name[0] = 0;
  }
  // Remembered before the state is reset, because the end of this function resumes a security
  // procedure only for a record that was waiting for its name.
  const bool was_getting_name = p->sec_state == BTM_SEC_STATE_GETTING_NAME;
  if (was_getting_name) p->sec_state = BTM_SEC_STATE_IDLE;
  notify_name(p->bd_addr, p->dev_class, p->sec_bd_name);

  const bool is_pairing_dev = std::memcmp(p->bd_addr, btm_cb.pairing_bda, BD_ADDR_LEN) == 0;
  if (btm_cb.pairing_state == BTM_PAIR_STATE_WAIT_LOCAL_PIN && is_pairing_dev) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) {
      LogMsg(kEvt, "btm_sec_rmt_name_request_complete() delayed pin now being requested flags:0x%x, (p_pin_callback=0x%p)",
             btm_cb.pairing_flags, reinterpret_cast<void*>(btm_cb.api.p_pin_callback));
    }
    if (!(btm_cb.pairing_flags & (BTM_PAIR_FLAGS_WE_STARTED_DD | BTM_PAIR_FLAGS_PIN_REQD)) &&
        btm_cb.api.p_pin_callback != nullptr) {
      if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "btm_sec_rmt_name_request_complete() calling pin_callback");
      // Set before the callback, so that a second name result in the same pairing does not ask for
      // the PIN again.
      btm_cb.pairing_flags |= BTM_PAIR_FLAGS_PIN_REQD;
      btm_cb.api.p_pin_callback(p->bd_addr, p->dev_class, p->sec_bd_name);
    }
    btm_sec_change_pairing_state(BTM_PAIR_STATE_WAIT_LOCAL_PIN);
    return;
  }

  if (btm_cb.pairing_state == BTM_PAIR_STATE_GET_REM_NAME) {
    // The result belongs to another device or names none. The bonding stays in GET_REM_NAME and
    // asks again with its own address, while its running timer still limits the wait.
    if (bda == nullptr || !is_pairing_dev) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) {
        LogMsg(kWarn, "btm_sec_rmt_name_request_complete: wrong BDA, retry with pairing BDA");
      }
      BTM_ReadRemoteDeviceName(btm_cb.pairing_bda, nullptr);
      return;
    }
    if (lvl(BT_TRACE_LEVEL_EVENT)) {
      LogMsg(kEvt, "btm_sec_rmt_name_request_complete() continue bonding sm4: 0x%04x, status:0x%x", p->sm4, status);
    }
    // The state goes idle before the failure is reported, since BTM_SecBond refuses a new bonding
    // in any other state and the callback may want to start one.
    if (status != HCI_SUCCESS) {
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, status);
      return;
    }
    if (!(p->sm4 & BTM_SM4_KNOWN)) p->sm4 |= BTM_SM4_KNOWN;
    // Equality, not a bit test: KNOWN must be the only bit set, which marks a peer without Simple
    // Pairing. TRUE means the pairing now waits for a PIN; FALSE, the carkit case, goes on to
    // connect.
    if (p->sm4 == BTM_SM4_KNOWN && btm_sec_check_prefetch_pin(p)) return;
    if (btm_cb.pairing_flags & BTM_PAIR_FLAGS_REJECTED_CONNECT) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) {
        LogMsg(kWarn, "btm_sec_rmt_name_request_complete: waiting HCI_Connection_Complete after rejecting connection");
      }
      return;
    }
    // On success the call itself moves the pairing to WAIT_PIN_REQ. On failure it leaves the state
    // alone, so it is ended here.
    if (btm_sec_dd_create_conn(p) != BTM_CMD_STARTED) {
      if (lvl(BT_TRACE_LEVEL_WARNING)) {
        LogMsg(kWarn, "btm_sec_rmt_name_request_complete: failed to start connection");
      }
      btm_sec_change_pairing_state(BTM_PAIR_STATE_IDLE);
      btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, BTM_UNKNOWN_ADDR);
    }
    return;
  }

  if (p->link_key_not_sent) {
    // With no link the report stays pending, because the flag is left set.
    if (p->hci_handle == 0xFFFF) return;
    p->link_key_not_sent = FALSE;
    btm_sec_clear_amp_keys(p);
    btm_sec_new_gamp(p->bd_addr, p->link_key);
    if (btm_cb.api.p_link_key_callback != nullptr) {
      btm_cb.api.p_link_key_callback(p->bd_addr, p->dev_class, p->sec_bd_name, p->link_key, p->link_key_type);
    }
    // While outgoing authentication is still required, the completion is not reported from this
    // place.
    if (!(p->security_required & BTM_SEC_OUT_AUTHENTICATE)) {
      btm_sec_call_auth_complete(p->bd_addr, p->dev_class, p->sec_bd_name, HCI_SUCCESS);
    }
  }

  if ((btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) && is_pairing_dev &&
      (p->sec_flags & BTM_SEC_AUTHENTICATED)) {
    if (lvl(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "btm_sec_rmt_name_request_complete (none/ce)");
    p->security_required &= static_cast<uint16_t>(~BTM_SEC_OUT_AUTHENTICATE);
    btm_sec_l2c_start_post_bond_timer(p->hci_handle);
    return;
  }

  // From here on the name was one step of the record's security procedure. A failed read ends that
  // procedure with an error, and a good one lets it go on.
  if (!was_getting_name) return;
  if (status != HCI_SUCCESS) {
    btm_sec_dev_rec_cback_event(p, BTM_ERR_PROCESSING);
    return;
  }
  if (p->sm4 & BTM_SM4_REQ_PEND) {
    if (lvl(BT_TRACE_LEVEL_EVENT)) LogMsg(kEvt, "waiting for remote features!!");
    return;
  }
  const tBTM_STATUS st = btm_sec_execute_procedure(p);
  // BTM_CMD_STARTED means a further step is running and will report later. Any other value is the
  // final outcome and goes to the record's callback now.
  if (st != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(p, st);
}
