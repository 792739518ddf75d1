// Security and bonding: the device manager's security callbacks, with the
// peer's name fetched before a PIN or confirmation is asked, and the actions
// that carry the application's answers back. No key, PIN, passkey or OOB
// value is ever logged; the lines a peer's requests cause are rate-limited.
#include <algorithm>
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_co.h"
#include "profiles/dm/bta_dm_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

// Run-time service ids the device manager hands out.
constexpr uint8_t kFirstRuntimeSrvId = 52;
// Both ends of the range are inclusive: in bta_dm_authorize_cback an id without a table entry
// passes when it is 52 or 64 and is refused when it is 51 or 65.
constexpr uint8_t kLastRuntimeSrvId = 64;

// Copies a device manager's name (null: empty) into a 248-byte field ending in 0.
void copy_name(BD_NAME dst, const uint8_t* src) {
  // The whole field is zeroed first, so a 5-byte name is followed by 243 zeros and nothing from an
  // earlier use of the field shows through.
  std::memset(dst, 0, BD_NAME_LEN);
  if (src == nullptr) return;
  // The search covers at most 247 bytes, so an unterminated source is read no further than that
  // and the last byte of dst stays 0. A 247-byte name fits whole; a longer one is cut.
  const void* end = std::memchr(src, 0, BD_NAME_LEN - 1);
  const size_t n = end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - src) : BD_NAME_LEN - 1;
  std::memcpy(dst, src, n);
}

// An address in log lines as 4 + 2 bytes.
unsigned addr_hi(const BD_ADDR a) {
  // Puts the first byte highest, so that %08x of this and %04x of addr_lo print the bytes in
  // order: 1, 2, 3, 4, 5, 6 come out as 010203040506. The cast before the shift by 24 keeps a byte
  // of 0x80 or more out of the sign bit of an int.
  return static_cast<unsigned>(a[0]) << 24 | static_cast<unsigned>(a[1]) << 16 | static_cast<unsigned>(a[2]) << 8 | a[3];
}
unsigned addr_lo(const BD_ADDR a) { return static_cast<unsigned>(a[4]) << 8 | a[5]; }

// A null pointer and a name that starts with 0 both count as missing, and either one sends the
// callers to the remote name request.
bool name_empty(const uint8_t* p_name) { return p_name == nullptr || p_name[0] == 0; }

// Translates the module's service id into the device manager's and sets that bit in the 32-bit
// word that holds it: a translated id of 37 sets bit 5 of word 1. The id must be below
// BTA_DM_NUM_SEC_SERVICES, which both callers make sure of.
void set_trusted_bit(uint32_t* p_mask, tBTA_SERVICE_ID id) {
  const uint8_t btm_id = bta_service_id_to_btm_srv_id_lkup_tbl[id];
  p_mask[btm_id / 32] |= 1u << (btm_id % 32);
}

// The peer's trusted mask as the device manager holds it, or zero.
void read_trusted_mask(const BD_ADDR bd_addr, uint32_t* p_mask) {
  // Zeroed before the read, so that a null answer leaves a mask that trusts no service instead of
  // stack contents.
  std::memset(p_mask, 0, sizeof(uint32_t) * BTM_SEC_SERVICE_ARRAY_SIZE);
  const uint32_t* p_cur = BTM_ReadTrustedMask(bd_addr);
  if (p_cur != nullptr) std::memcpy(p_mask, p_cur, sizeof(uint32_t) * BTM_SEC_SERVICE_ARRAY_SIZE);
}

// Drops the event when the application has registered no callback, so callers that have not tested
// the pointer themselves can use it.
void sec_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p_data) {
  if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(event, p_data);
}

// Data of a PIN, key-notification or remote-OOB event from the kept state.
void fill_pending(tBTA_DM_SEC_EVT event, const uint8_t* p_name, tBTA_DM_SEC_CBACK_DATA* p) {
  // Clears what the chosen case does not set, such as loc_auth_req and rmt_auth_req of a confirm
  // request, so that no stack contents reach the application.
  std::memset(p, 0, sizeof(*p));
  switch (event) {
    case BTA_DM_SP_CFM_REQ_EVT:
      std::memcpy(p->cfm_req.bd_addr, bta_dm_cb.pin_bd_addr, BD_ADDR_LEN);
      std::memcpy(p->cfm_req.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
      copy_name(p->cfm_req.bd_name, p_name);
      p->cfm_req.num_val = bta_dm_cb.num_val;
      p->cfm_req.just_works = bta_dm_cb.just_works;
      break;
    case BTA_DM_SP_KEY_NOTIF_EVT:
      std::memcpy(p->key_notif.bd_addr, bta_dm_cb.pin_bd_addr, BD_ADDR_LEN);
      std::memcpy(p->key_notif.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
      copy_name(p->key_notif.bd_name, p_name);
      // num_val serves two events: bta_dm_sp_cback stores the passkey there for a key notification
      // and the number to compare for a confirm request.
      p->key_notif.passkey = bta_dm_cb.num_val;
      break;
    case BTA_DM_SP_RMT_OOB_EVT:
      std::memcpy(p->rmt_oob.bd_addr, bta_dm_cb.pin_bd_addr, BD_ADDR_LEN);
      std::memcpy(p->rmt_oob.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
      copy_name(p->rmt_oob.bd_name, p_name);
      break;
    default:  // BTA_DM_PIN_REQ_EVT
      std::memcpy(p->pin_req.bd_addr, bta_dm_cb.pin_bd_addr, BD_ADDR_LEN);
      std::memcpy(p->pin_req.dev_class, bta_dm_cb.pin_dev_class, DEV_CLASS_LEN);
      copy_name(p->pin_req.bd_name, p_name);
      break;
  }
}

// The peer's name for a pending request has arrived (or could not be read).
void bta_dm_pinname_cback(void* p_data) {
  const auto* p_res = static_cast<const tBTM_REMOTE_DEV_NAME*>(p_data);
  const tBTA_DM_SEC_EVT event = bta_dm_cb.pin_evt;
  if (event == 0) return;  // nothing waits for a name (stale answer)
  // Cleared before the application is called, so that a second name answer finds 0 and is dropped.
  // The local copy carries the event through the rest of the function.
  bta_dm_cb.pin_evt = 0;
  BD_NAME name{};
  // A failed read does not hold the event back; it goes out with an empty name, because the device
  // manager was already told BTM_CMD_STARTED for this request.
  if (p_res != nullptr && p_res->status == BTM_SUCCESS) {
    // At most 247 bytes go into the zeroed array, so the name stays terminated even at full
    // length.
    const size_t n = std::min<size_t>(p_res->length, BD_NAME_LEN - 1);
    std::memcpy(name, p_res->remote_bd_name, n);
  }
  tBTA_DM_SEC_CBACK_DATA data;
  fill_pending(event, name, &data);
  sec_cback(event, &data);
}

// Keeps the peer for `event` and asks for its name; TRUE when the request started.
bool fetch_name_first(const BD_ADDR bd_addr, const uint8_t* dev_class, tBTA_DM_SEC_EVT event) {
  std::memcpy(bta_dm_cb.pin_bd_addr, bd_addr, BD_ADDR_LEN);
  if (dev_class != nullptr) {
    std::memcpy(bta_dm_cb.pin_dev_class, dev_class, DEV_CLASS_LEN);
  } else {
    // An unknown class is stored as zeros; otherwise fill_pending would report the class of an
    // earlier peer with this one.
    std::memset(bta_dm_cb.pin_dev_class, 0, DEV_CLASS_LEN);
  }
  // Set before the request goes out, because bta_dm_pinname_cback drops an answer that finds
  // pin_evt at 0.
  bta_dm_cb.pin_evt = event;
  if (BTM_ReadRemoteDeviceName(bd_addr, bta_dm_pinname_cback) == BTM_CMD_STARTED) return true;
  // No answer belongs to a request that did not start. Left set, the event would be reported a
  // second time by the next stray name answer, after the caller has already reported it without a
  // name.
  bta_dm_cb.pin_evt = 0;
  return false;
}

// Asks the application whether a peer may use a service. BTM_CMD_STARTED means only that the
// question was passed on; the decision comes back through bta_dm_auth_reply. With no callback, or
// with an id that is neither in the table nor in the run-time range, the request is refused at
// once.
uint8_t bta_dm_authorize_cback(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                               const uint8_t*, uint8_t service_id, BOOLEAN) {
  tBTA_DM_SEC_CBACK_DATA data{};
  std::memcpy(data.authorize.bd_addr, bd_addr, BD_ADDR_LEN);
  if (dev_class != nullptr) std::memcpy(data.authorize.dev_class, dev_class, DEV_CLASS_LEN);
  copy_name(data.authorize.bd_name, bd_name);
  // The scan turns the device manager's service id back into the module's own. It starts at 1, so
  // entry 0 is never a match, and the first entry that fits wins.
  uint8_t index = 1;
  while (index < BTA_DM_NUM_SEC_SERVICES && bta_service_id_to_btm_srv_id_lkup_tbl[index] != service_id) index++;
  const bool matched = index < BTA_DM_NUM_SEC_SERVICES;
  // An id without a table entry is passed through unchanged. If neither 55 nor 20 is in the table,
  // 55 reaches the application as service 55, while 20 is refused by the range test below.
  data.authorize.service = matched ? index : service_id;
  if (bta_dm_cb.p_sec_cback == nullptr ||
      (!matched && (service_id < kFirstRuntimeSrvId || service_id > kLastRuntimeSrvId))) {
    return BTM_NOT_AUTHORIZED;
  }
  bta_dm_cb.p_sec_cback(BTA_DM_AUTHORIZE_EVT, &data);
  return BTM_CMD_STARTED;
}

// Asks the application for a PIN, which bta_dm_pin_reply later delivers. Without a name the
// request is parked and bta_dm_pinname_cback raises the event; if the name request cannot start,
// the event goes out right away with an empty name. Both ways return BTM_CMD_STARTED.
uint8_t bta_dm_pin_cback(const uint8_t* bd_addr, const uint8_t* dev_class, const uint8_t* bd_name) {
  if (bta_dm_cb.p_sec_cback == nullptr) return BTM_NOT_AUTHORIZED;
  if (name_empty(bd_name)) {
    if (fetch_name_first(bd_addr, dev_class, BTA_DM_PIN_REQ_EVT)) return BTM_CMD_STARTED;
    if (bta_dm_trace_on(BT_TRACE_LEVEL_WARNING)) {
      LOGMSG_LIMITED(BTA_DM_TRACE_WARNING, " bta_dm_pin_cback() -> Failed to start Remote Name Request  ");
    }
  }
  tBTA_DM_SEC_CBACK_DATA data{};
  std::memcpy(data.pin_req.bd_addr, bd_addr, BD_ADDR_LEN);
  if (dev_class != nullptr) std::memcpy(data.pin_req.dev_class, dev_class, DEV_CLASS_LEN);
  copy_name(data.pin_req.bd_name, bd_name);
  bta_dm_cb.p_sec_cback(BTA_DM_PIN_REQ_EVT, &data);
  return BTM_CMD_STARTED;
}

// The module supplies no keys: the device manager uses those of its own database.
uint8_t bta_dm_link_key_request_cback(const uint8_t*, uint8_t*) { return BTM_NOT_AUTHORIZED; }

// Hands a new key to the application. The two AMP key types go out as BTA_DM_AMP_KEY_EVT; any
// other type reports a successful bonding in BTA_DM_AUTH_CMPL_EVT with the key inside. Without a
// callback nothing is reported, and the result is the same.
uint8_t bta_dm_new_link_key_cback(const uint8_t* bd_addr, const uint8_t*, const uint8_t* bd_name,
                                  const uint8_t* key, uint8_t key_type) {
  if (bta_dm_cb.p_sec_cback == nullptr) return BTM_CMD_STARTED;
  tBTA_DM_SEC_CBACK_DATA data{};
  // The type also decides how much of key is read: BTM_AMP_KEY_LEN bytes for these two,
  // LINK_KEY_LEN bytes for the others, so the caller's buffer has to match its type.
  if (key_type == BTM_AMP_KEY_TYPE_80211 || key_type == BTM_AMP_KEY_TYPE_ECMA) {
    std::memcpy(data.amp_key.bd_addr, bd_addr, BD_ADDR_LEN);
    std::memcpy(data.amp_key.amp_key, key, BTM_AMP_KEY_LEN);
    data.amp_key.key_type = key_type;
    bta_dm_cb.p_sec_cback(BTA_DM_AMP_KEY_EVT, &data);
  } else {
    std::memcpy(data.auth_cmpl.bd_addr, bd_addr, BD_ADDR_LEN);
    copy_name(data.auth_cmpl.bd_name, bd_name);
    data.auth_cmpl.key_present = TRUE;
    std::memcpy(data.auth_cmpl.key, key, LINK_KEY_LEN);
    data.auth_cmpl.key_type = key_type;
    data.auth_cmpl.success = TRUE;
    bta_dm_cb.p_sec_cback(BTA_DM_AUTH_CMPL_EVT, &data);
  }
  std::memset(&data, 0, sizeof(data));  // the key does not linger on the stack
  return BTM_CMD_STARTED;
}

// Success is reported by the new-link-key event.
uint8_t bta_dm_authentication_complete_cback(const uint8_t* bd_addr, const uint8_t*, const uint8_t* bd_name,
                                             int result) {
  if (result != BTM_SUCCESS && bta_dm_cb.p_sec_cback != nullptr) {
    tBTA_DM_SEC_CBACK_DATA data{};
    std::memcpy(data.auth_cmpl.bd_addr, bd_addr, BD_ADDR_LEN);
    copy_name(data.auth_cmpl.bd_name, bd_name);
    data.auth_cmpl.success = FALSE;
    // The device manager's own result is passed on as the reason, unlike in bta_dm_bond, which
    // reports a fixed 1.
    data.auth_cmpl.fail_reason = static_cast<uint8_t>(result);
    bta_dm_cb.p_sec_cback(BTA_DM_AUTH_CMPL_EVT, &data);
  }
  return BTM_SUCCESS;
}

// Reports how a cancel ended, with every status other than BTM_SUCCESS reduced to BTA_FAILURE.
void bta_dm_bond_cancel_complete_cback(tBTM_STATUS result) {
  tBTA_DM_SEC_CBACK_DATA data{};
  data.bond_cancel_cmpl.result = result == BTM_SUCCESS ? BTA_SUCCESS : BTA_FAILURE;
  sec_cback(BTA_DM_BOND_CANCEL_CMPL_EVT, &data);
}

// Reports a confirm, key-notification or remote-OOB request, fetching the
// name first when the device manager has none. 1 in both cases.
uint8_t report_sp(tBTA_DM_SEC_EVT event, const BD_ADDR bd_addr, const uint8_t* dev_class, const uint8_t* bd_name,
                  const tBTM_SP_CFM_REQ* p_cfm, bool* p_pending) {
  // The event can be parked because bta_dm_sp_cback has already put the number or passkey into
  // bta_dm_cb and fetch_name_first adds the peer; bta_dm_pinname_cback rebuilds the event from
  // there.
  if (name_empty(bd_name)) {
    if (fetch_name_first(bd_addr, dev_class, event)) {
      *p_pending = true;
      return BTM_CMD_STARTED;
    }
    if (bta_dm_trace_on(BT_TRACE_LEVEL_WARNING)) {
      LOGMSG_LIMITED(BTA_DM_TRACE_WARNING, " bta_dm_sp_cback() -> Failed to start Remote Name Request  ");
    }
  }
  // fill_pending takes the peer from bta_dm_cb and not from the arguments, so the peer has to be
  // stored even when its name was known and nothing was fetched.
  std::memcpy(bta_dm_cb.pin_bd_addr, bd_addr, BD_ADDR_LEN);
  if (dev_class != nullptr) std::memcpy(bta_dm_cb.pin_dev_class, dev_class, DEV_CLASS_LEN);
  tBTA_DM_SEC_CBACK_DATA data;
  fill_pending(event, bd_name, &data);
  // Only a confirm request passes p_cfm. The other two events pass null, as they carry no
  // authentication requirements.
  if (p_cfm != nullptr) {
    data.cfm_req.loc_auth_req = p_cfm->loc_auth_req;
    data.cfm_req.rmt_auth_req = p_cfm->rmt_auth_req;
  }
  // The pointer needs no test here, since bta_dm_sp_cback returns before this call when no
  // callback is registered.
  bta_dm_cb.p_sec_cback(event, &data);
  return BTM_CMD_STARTED;
}

// The override holds for a single peer: while it is set for one address, a capability request from
// another keeps its auth_req.
bool just_works_applies(const BD_ADDR bd_addr) {
  return bta_dm_cb.just_works_override && std::memcmp(bta_dm_cb.just_works_peer, bd_addr, BD_ADDR_LEN) == 0;
}

}  // namespace

// Sorts the device manager's SP events. Those the user must see go through report_sp, while
// capability, OOB and upgrade questions go to the bta_dm_co_if() hooks, some of which answer by
// changing p_data in place. p_data must be of the kind that event names, because each case reads
// its own member. Without an application callback every event is refused before p_data is read.
uint8_t bta_dm_sp_cback(uint8_t event, void* p_data) {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_EVENT)) LOGMSG_LIMITED(BTA_DM_TRACE_EVENT, "bta_dm_sp_cback: %d", event);
  if (bta_dm_cb.p_sec_cback == nullptr) return BTM_NOT_AUTHORIZED;
  auto* p = static_cast<tBTM_SP_EVT_DATA*>(p_data);
  uint8_t status = BTM_CMD_STARTED;
  bool pending = false;
  switch (event) {
    case BTM_SP_IO_REQ_EVT: {
      // A reference and not a copy: the hook and the override below write their answers into the
      // caller's event data, and a copy would lose them.
      tBTM_SP_IO_REQ& r = p->io_req;
      bta_dm_co_if()->io_req(r.bd_addr, &r.io_cap, &r.oob_data, &r.auth_req, r.is_orig);
      // Comes after the hook, which is given auth_req to change; in the other order the hook could
      // undo the override.
      if (just_works_applies(r.bd_addr)) {
        if (bta_dm_trace_on(BT_TRACE_LEVEL_DEBUG)) LOGMSG_LIMITED(BTA_DM_TRACE_DEBUG, "Overriding auth_req:%d => %d", r.auth_req, 0);
        r.auth_req = 0;
      }
      if (bta_dm_trace_on(BT_TRACE_LEVEL_EVENT)) {
        LOGMSG_LIMITED(BTA_DM_TRACE_EVENT, "io mitm: %d oob_data:%d", r.auth_req, r.oob_data);
      }
      break;
    }
    case BTM_SP_IO_RSP_EVT:
      bta_dm_co_if()->io_rsp(p->io_rsp.bd_addr, p->io_rsp.io_cap, p->io_rsp.oob_data, p->io_rsp.auth_req);
      break;
    case BTM_SP_CFM_REQ_EVT: {
      const tBTM_SP_CFM_REQ& r = p->cfm_req;
      // Both values are kept before report_sp runs, because the event is built from bta_dm_cb,
      // either at once or when the name arrives.
      bta_dm_cb.just_works = r.just_works;
      bta_dm_cb.num_val = r.num_val;
      if (bta_dm_trace_on(BT_TRACE_LEVEL_WARNING)) {
        LOGMSG_LIMITED(BTA_DM_TRACE_WARNING, " bta_dm_sp_cback() loc_auth_req = 0x%x rmt_auth_req 0x%x ", r.loc_auth_req,
               r.rmt_auth_req);
      }
      status = report_sp(BTA_DM_SP_CFM_REQ_EVT, r.bd_addr, r.dev_class, r.bd_name, &r, &pending);
      break;
    }
    case BTM_SP_KEY_NOTIF_EVT: {
      const tBTM_SP_KEY_NOTIF& r = p->key_notif;
      bta_dm_cb.num_val = r.passkey;
      status = report_sp(BTA_DM_SP_KEY_NOTIF_EVT, r.bd_addr, r.dev_class, r.bd_name, nullptr, &pending);
      break;
    }
    case BTM_SP_KEYPRESS_EVT: {
      tBTA_DM_SEC_CBACK_DATA data{};
      std::memcpy(data.key_press.bd_addr, p->key_press.bd_addr, BD_ADDR_LEN);
      data.key_press.notif_type = p->key_press.notif_type;
      // Goes out at once even if the peer's name is unknown, as only the address and the
      // notification type are reported.
      bta_dm_cb.p_sec_cback(BTA_DM_SP_KEYPRESS_EVT, &data);
      break;
    }
    case BTM_SP_LOC_OOB_EVT:
      // The hook is called on failure too, with FALSE, and gets both values either way, so it has
      // to look at the flag before using them.
      bta_dm_co_if()->loc_oob(p->loc_oob.status == BTM_SUCCESS ? TRUE : FALSE, p->loc_oob.c, p->loc_oob.r);
      break;
    case BTM_SP_RMT_OOB_EVT: {
      const tBTM_SP_RMT_OOB& r = p->rmt_oob;
      status = report_sp(BTA_DM_SP_RMT_OOB_EVT, r.bd_addr, r.dev_class, r.bd_name, nullptr, &pending);
      // Runs even while the event is still waiting for a name, so the hook is not held up by the
      // name request.
      bta_dm_co_if()->rmt_oob(r.bd_addr);
      break;
    }
    // Nothing is reported, but the event needs its own case: the default would answer it with
    // BTM_NOT_AUTHORIZED.
    case BTM_SP_COMPLT_EVT:
      break;
    case BTM_SP_UPGRADE_EVT:
      // The hook gets the address of the upgrade field and can change the decision in place.
      bta_dm_co_if()->lk_upgrade(p->upgrade.bd_addr, &p->upgrade.upgrade);
      break;
    default:  // passkey entry among them: refused
      status = BTM_NOT_AUTHORIZED;
      break;
  }
  // A request parked for its name is not settled yet, so its status line is left out.
  if (!pending && bta_dm_trace_on(BT_TRACE_LEVEL_EVENT)) LOGMSG_LIMITED(BTA_DM_TRACE_EVENT, "dm status: %d", status);
  return status;
}

// The initializer is positional, so the order must follow the members of tBTM_APPL_INFO. The null
// entry keeps the place of a callback this module does not provide; without it the last two would
// move up by one.
const tBTM_APPL_INFO bta_security = {
    bta_dm_authorize_cback,
    bta_dm_pin_cback,
    bta_dm_new_link_key_cback,
    bta_dm_link_key_request_cback,
    bta_dm_authentication_complete_cback,
    nullptr,
    bta_dm_bond_cancel_complete_cback,
    bta_dm_sp_cback,
};

// Turns the override on for one peer, or off when peer_addr is null. A second call replaces the
// first peer, so at most one has the override at a time.
void bta_dm_set_just_works(const BD_ADDR peer_addr) {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_DM_TRACE_DEBUG, "bta_dm_set_just_works()");
  bta_dm_cb.just_works_override = peer_addr != nullptr ? TRUE : FALSE;
  if (peer_addr != nullptr) {
    std::memcpy(bta_dm_cb.just_works_peer, peer_addr, BD_ADDR_LEN);
  } else {
    std::memset(bta_dm_cb.just_works_peer, 0, BD_ADDR_LEN);
  }
}

// Leaves the same state as bta_dm_set_just_works with a null address.
void bta_dm_reset_just_works() {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_DEBUG)) LogMsg(BTA_DM_TRACE_DEBUG, "bta_dm_reset_just_works()");
  bta_dm_cb.just_works_override = FALSE;
  std::memset(bta_dm_cb.just_works_peer, 0, BD_ADDR_LEN);
}

// ---- Actions ----

void bta_dm_add_device(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_ADD_DEVICE& m = p_data->add_dev;
  uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE] = {};
  // tm has its bits at the module's service ids, but the device manager numbers services its own
  // way, so the mask cannot be copied and each bit is translated singly. A device that is not
  // trusted keeps the zero mask.
  if (m.is_trusted) {
    for (uint8_t id = 0; id < BTA_DM_NUM_SEC_SERVICES; id++) {
      if (m.tm & BTA_SERVICE_MASK(id)) set_trusted_bit(trusted, id);
    }
  }
  // Class and link key are passed only when their flags say they are known; null tells the device
  // manager that there is none, so unset message fields are not taken for data.
  if (!BTM_SecAddDevice(m.bd_addr, m.dc_known ? m.dc : nullptr, nullptr, nullptr, trusted,
                        m.link_key_known ? m.link_key : nullptr, m.key_type, m.io_cap) &&
      bta_dm_trace_on(BT_TRACE_LEVEL_ERROR)) {
    LogMsg(BTA_DM_TRACE_ERROR, "BTA_DM: Error adding device %08x%04x",
           addr_hi(m.bd_addr), addr_lo(m.bd_addr));
  }
}

void bta_dm_bond(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_BOND& m = p_data->bond;
  const tBTM_STATUS status = BTM_SecBond(m.bd_addr, 0, nullptr, nullptr);
  // A started bonding ends later, in bta_dm_new_link_key_cback or
  // bta_dm_authentication_complete_cback. Any other status is final, and the application hears of
  // it from here.
  if (status == BTM_CMD_STARTED || bta_dm_cb.p_sec_cback == nullptr) return;
  tBTA_DM_SEC_CBACK_DATA data{};
  std::memcpy(data.auth_cmpl.bd_addr, m.bd_addr, BD_ADDR_LEN);
  copy_name(data.auth_cmpl.bd_name, reinterpret_cast<const uint8_t*>(BTM_SecReadDevName(m.bd_addr)));
  // An immediate BTM_SUCCESS is reported as a completed bonding without a key: key_present stays 0
  // from the initializer.
  data.auth_cmpl.success = status == BTM_SUCCESS ? TRUE : FALSE;
  data.auth_cmpl.fail_reason = 1;
  bta_dm_cb.p_sec_cback(BTA_DM_AUTH_CMPL_EVT, &data);
}

void bta_dm_bond_cancel(tBTA_DM_MSG* p_data) {
  if (bta_dm_trace_on(BT_TRACE_LEVEL_EVENT)) LogMsg(BTA_DM_TRACE_EVENT, " bta_dm_bond_cancel ");
  const tBTM_STATUS status = BTM_SecBondCancel(p_data->bond_cancel.bd_addr);
  // The two accepted statuses leave the report to bta_dm_bond_cancel_complete_cback; sending one
  // here as well could give the application two for one cancel.
  if (status != BTM_SUCCESS && status != BTM_CMD_STARTED) {
    tBTA_DM_SEC_CBACK_DATA data{};
    data.bond_cancel_cmpl.result = BTA_FAILURE;
    sec_cback(BTA_DM_BOND_CANCEL_CMPL_EVT, &data);
  }
}

void bta_dm_pin_reply(tBTA_DM_MSG* p_data) {
  tBTA_DM_API_PIN_REPLY& m = p_data->pin_reply;
  uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE];
  // The current mask is read so that the reply can carry it back unchanged; a zero mask would not
  // show the services the peer is already trusted for.
  read_trusted_mask(m.bd_addr, trusted);
  // An accepted reply with an unusable length becomes a refusal: accept with pin_len 0 is answered
  // exactly as if the user had declined, with no PIN passed on.
  if (m.accept && m.pin_len >= 1 && m.pin_len <= BTA_DM_PIN_MAX_LEN) {
    BTM_PINCodeReply(m.bd_addr, BTM_SUCCESS, m.pin_len, m.p_pin, trusted);
  } else {
    BTM_PINCodeReply(m.bd_addr, BTM_NOT_AUTHORIZED, 0, nullptr, trusted);
  }
  std::memset(m.p_pin, 0, sizeof(m.p_pin));  // the buffer goes back to a shared pool
}

// Carries the answer to bta_dm_authorize_cback. BTA_DM_NOT_AUTH refuses, BTA_DM_AUTH_PERM grants
// and adds the service to the peer's trusted mask, and any other response grants with the mask as
// it was.
void bta_dm_auth_reply(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_AUTH_REPLY& m = p_data->auth_reply;
  uint32_t trusted[BTM_SEC_SERVICE_ARRAY_SIZE];
  read_trusted_mask(m.bd_addr, trusted);
  if (m.response == BTA_DM_NOT_AUTH) {
    BTM_DeviceAuthorized(m.bd_addr, BTM_NOT_AUTHORIZED, trusted);
    return;
  }
  // The bound protects the table lookup in set_trusted_bit, since the application may answer for a
  // run-time service id. An id beyond the table is still granted but adds no trusted bit.
  if (m.response == BTA_DM_AUTH_PERM && m.service < BTA_DM_NUM_SEC_SERVICES) set_trusted_bit(trusted, m.service);
  BTM_DeviceAuthorized(m.bd_addr, BTM_SUCCESS, trusted);
}

void bta_dm_confirm(tBTA_DM_MSG* p_data) {
  // Only a value equal to TRUE confirms; anything else is sent as a refusal.
  BTM_ConfirmReqReply(p_data->confirm.accept == TRUE ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, p_data->confirm.bd_addr);
}

void bta_dm_passkey_cancel(tBTA_DM_MSG* p_data) {
  // Cancelling is a refusal of the passkey request; the 0 only fills the passkey argument.
  BTM_PasskeyReqReply(BTM_NOT_AUTHORIZED, p_data->passkey_cancel.bd_addr, 0);
}

// Only starts the read. The result comes back to bta_dm_sp_cback as BTM_SP_LOC_OOB_EVT and goes on
// to the loc_oob hook.
void bta_dm_loc_oob(tBTA_DM_MSG*) { BTM_ReadLocalOobData(); }

void bta_dm_ci_io_req_act(tBTA_DM_MSG* p_data) {
  const tBTA_DM_CI_IO_REQ& m = p_data->ci_io_req;
  // mitm_required alone picks the authentication requirement; the capability and OOB flag are
  // passed on as they came.
  BTM_IoCapRsp(m.bd_addr, m.io_cap, m.oob_data, m.mitm_required ? BTM_AUTH_AP_YES : BTM_AUTH_AP_NO);
}

void bta_dm_ci_rmt_oob_act(tBTA_DM_MSG* p_data) {
  tBTA_DM_CI_RMT_OOB& m = p_data->ci_rmt_oob;
  BTM_RemoteOobDataReply(m.accept == TRUE ? BTM_SUCCESS : BTM_NOT_AUTHORIZED, m.bd_addr, m.c, m.r);
  // Wiped only after the reply has read them, and also when the data was refused, because the
  // message buffer is reused like that of a PIN.
  std::memset(m.c, 0, sizeof(m.c));
  std::memset(m.r, 0, sizeof(m.r));
}

void bta_dm_add_ampkey(tBTA_DM_MSG* p_data) {
  tBTA_DM_API_ADD_AMPKEY& m = p_data->add_ampkey;
  if (!BTM_SecAddAmpKey(m.bd_addr, m.amp_key, m.key_type) && bta_dm_trace_on(BT_TRACE_LEVEL_ERROR)) {
    LogMsg(BTA_DM_TRACE_ERROR, "BTA_DM: Error adding AMP Key for device %08x%04x",
           addr_hi(m.bd_addr), addr_lo(m.bd_addr));
  }
  // The key is wiped whether or not the device manager accepted it, so this has to stay outside
  // the error branch and after the call that reads it.
  std::memset(m.amp_key, 0, sizeof(m.amp_key));
}
