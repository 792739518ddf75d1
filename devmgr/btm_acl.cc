// ACL links: the four link records with the peer's features and version,
// packet types, link policy and supervision timeout, the role switch and the
// link-key change (which may have to wake the link and switch encryption off
// and on), the one-slot guarded requests, the busy level, paging with one
// page outstanding, and the RFCOMM server channel numbers.
#include <atomic>
#include <cstring>

#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

// Keeps a record per ACL link in btm_cb.acl_db and runs the procedures that act on it. A link
// enters through btm_acl_created, waits for the peer's features unless they are already known, is
// configured, reported and counted in btm_establish_continue, and leaves through btm_acl_removed.
// Requests queue an HCI command and return; the matching event handler later updates the record
// and calls the stored callback, whose slot is emptied first. Role switch and key change are
// per-link state machines that share one encryption off/on cycle when both are under way.
// btm_acl_init has to run before the timers and the page queue are used.
constexpr tBT_TRACE_TYPE kBtmError = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// A slot is 0.625 ms, so 32000 slots are 20 seconds.
constexpr uint16_t BTM_DEFAULT_LINK_SUPER_TOUT = 32000;  // slots
constexpr int32_t BTM_DEV_REPLY_TIMEOUT = 3;             // seconds, the guarded requests
constexpr uint8_t HCI_ERR_NO_CONNECTION = 0x02;
constexpr uint8_t HCI_ERR_HW_FAILURE = 0x03;
constexpr uint8_t HCI_ERR_PEER_USER = 0x13;
constexpr uint8_t HCI_ERR_UNSUPPORTED_VALUE = 0x11;
// Reported in place of the link count while a page or an inquiry runs; it lies above what four
// links can reach.
constexpr uint8_t BTM_BUSY_LEVEL_PAGING = 10;
constexpr uint8_t BTM_SEC_MODE_SP = 4;

// Packet-type bits.
constexpr uint16_t BTM_ACL_BASIC_MASK = 0xCC18;    // DM1 DH1 DM3 DH3 DM5 DH5
// These bits have the opposite sense to the basic-rate ones: a set bit bars the packet type. Masks
// are therefore merged with OR here, but with AND for the basic types.
constexpr uint16_t BTM_ACL_EDR_EXCL_MASK = 0x3306; // the bits that forbid EDR types
constexpr uint16_t BTM_ACL_1_SLOT_BR = 0x0018;
// DM1 and DH1 set, plus the bits 0x3300 that bar the 3-slot and 5-slot EDR types. The bits 0x0006
// stay clear, so the one-slot EDR types remain allowed.
constexpr uint16_t BTM_ACL_1_SLOT_EDR = 0x3318;

// Page 0 feature bits (byte, mask).
constexpr bool feat(const uint8_t* f, int byte, uint8_t mask) { return (f[byte] & mask) != 0; }
bool local_feat(int byte, uint8_t mask) { return feat(btm_cb.devcb.local_features, byte, mask); }
bool peer_can_pause_encryption(const tACL_CONN* p) { return feat(p->features, 5, 0x04); }
bool local_can_pause_encryption() { return local_feat(5, 0x04); }
bool local_role_switch() { return local_feat(0, 0x20); }
bool peer_ssp(const uint8_t* f) { return feat(f, 6, 0x08); }

uint8_t hci_version() { return btm_cb.devcb.local_version.hci_version; }

// Hooks into L2CAP, null until btm_register_l2c_link is called; the code tests them before each
// use.
BOOLEAN (*l2c_disc_comp_fn)(uint16_t handle, uint8_t reason) = nullptr;
void (*l2c_resubmit_sec_req_fn)(const BD_ADDR bda) = nullptr;

bool same_bda(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }

uint8_t& num_acl_ref() { return btm_cb.num_acl; }
// Read from other tasks (shutdown counts the links it waits for).
void set_num_acl(uint8_t v) { std::atomic_ref<uint8_t>(num_acl_ref()).store(v, std::memory_order_relaxed); }

// Encryption must go off around a role switch or key change when the link is
// encrypted and not both sides can pause it.
bool must_switch_encryption_off(const tACL_CONN* p, const tBTM_SEC_DEV_REC* p_dev_rec) {
  // A link without a security record counts as unencrypted. One side lacking the pause feature is
  // enough to require the explicit off and on.
  return p_dev_rec != nullptr && (p_dev_rec->sec_flags & BTM_SEC_ENCRYPTED) != 0 &&
         !(peer_can_pause_encryption(p) && local_can_pause_encryption());
}

// The later steps of a role switch use this instead of a stored target: BTM_SwitchRole has already
// answered a request for the current role, so what remains is a change to the other one.
uint8_t opposite_role(uint8_t role) { return role == BTM_ROLE_MASTER ? BTM_ROLE_SLAVE : BTM_ROLE_MASTER; }

// Tells the busy-level listener, if it asked for role changes. This is separate from the callback
// of whoever requested the switch, which btm_acl_report_role_change serves.
void report_busy_role_change(const uint8_t* bda, uint8_t new_role, uint8_t hci_status) {
  if (btm_cb.p_bl_changed_cb != nullptr && (btm_cb.bl_evt_mask & BTM_BL_ROLE_CHG_MASK) != 0) {
    tBTM_BL_EVENT_DATA evt{};
    evt.role_chg = {BTM_BL_ROLE_CHG_EVT, bda, new_role, hci_status};
    btm_cb.p_bl_changed_cb(&evt);
  }
}

// Ends the link-key change: states back to 0, the callback (removed first)
// gets the record.
void end_key_change(tACL_CONN* p) {
  p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
  p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  if (btm_cb.trace_level > BT_TRACE_LEVEL_NONE) {
    LogMsg(kBtmError, "Change Link Key Complete Event: Handle 0x%02x, HCI Status 0x%02x", p->hci_handle,
           btm_cb.devcb.chg_link_key_ref_data.hci_status);
  }
  // The status delivered is whatever chg_link_key_ref_data already holds, so a caller with a new
  // status stores it before calling. With no callback registered, the states are still reset.
  if (tBTM_CMPL_CB* p_cb = btm_cb.devcb.p_chg_link_key_cb) {
    btm_cb.devcb.p_chg_link_key_cb = nullptr;
    p_cb(&btm_cb.devcb.chg_link_key_ref_data);
  }
}

// btm_acl_timeout tells the requests apart by the address of the timer entry, so every kind of
// request needs an entry of its own.
void start_guard(tGKI_TIMER_LIST_ENTRY* p_tle) { btu_start_timer(p_tle, BTU_TTYPE_BTM_ACL, BTM_DEV_REPLY_TIMEOUT); }

// Takes a pending request's callback (stopping its timer); null when none.
tBTM_CMPL_CB* take_request(tBTM_CMPL_CB*& slot, tGKI_TIMER_LIST_ENTRY* p_tle) {
  // The slot is passed by reference so that it can be emptied before the callback runs; the
  // callback may then issue the same request again. An answer that arrives after the guard expired
  // finds null here and is dropped.
  tBTM_CMPL_CB* p_cb = slot;
  if (p_cb != nullptr) {
    btu_stop_timer(p_tle);
    slot = nullptr;
  }
  return p_cb;
}

// Sends a page now: its peer becomes the page in progress.
void send_page(BT_HDR* p, const BD_ADDR bda) {
  // btm_acl_paging compares later pages with this address. The paging flag is left to the callers,
  // which set or keep it themselves.
  std::memcpy(btm_cb.connecting_bda, bda, BD_ADDR_LEN);
  // Cleared first so that a peer without a device record does not inherit the class of the
  // previously paged one.
  std::memset(btm_cb.connecting_dc, 0, DEV_CLASS_LEN);
  if (tBTM_SEC_DEV_REC* p_dev_rec = btm_find_or_alloc_dev(bda)) {
    std::memcpy(btm_cb.connecting_dc, p_dev_rec->dev_class, DEV_CLASS_LEN);
  }
  hcic_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
}

}  // namespace

void btm_register_l2c_link(BOOLEAN (*p_disc_comp)(uint16_t handle, uint8_t reason),
                           void (*p_resubmit_sec_req)(const BD_ADDR bda)) {
  l2c_disc_comp_fn = p_disc_comp;
  l2c_resubmit_sec_req_fn = p_resubmit_sec_req;
}

void btm_acl_init() {
  // btm_init has cleared the records.
  btm_cb.btm_def_link_super_tout = BTM_DEFAULT_LINK_SUPER_TOUT;
  btm_cb.acl_disc_reason = 0xFF;
  set_num_acl(0);
  btm_cb.pm_pend_link = BTM_PM_MAX_LINKS_NONE;
  GKI_init_q(&btm_cb.page_queue);
  tBTM_DEVCB& dev = btm_cb.devcb;
  GKI_init_timer_list_entry(&dev.rssi_timer);
  GKI_init_timer_list_entry(&dev.lnk_quality_timer);
  GKI_init_timer_list_entry(&dev.qossu_timer);
  // Routes pages through btm_acl_paging, which holds them back while another page or a
  // disconnection is under way. The queue it uses is set up above.
  btsnd_hcic_register_paging(btm_acl_paging);
}

// ---------------------------------------------------------------------------
// Lookups and queries
// ---------------------------------------------------------------------------

tACL_CONN* btm_bda_to_acl(const BD_ADDR bda) {
  if (bda == nullptr) return nullptr;
  for (tACL_CONN& p : btm_cb.acl_db) {
    // The in_use test matters because btm_acl_removed leaves the old address in the freed record.
    if (p.in_use && same_bda(p.remote_addr, bda)) return &p;
  }
  return nullptr;
}

uint8_t btm_handle_to_acl_index(uint16_t hci_handle) {
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
    if (btm_cb.acl_db[i].in_use && btm_cb.acl_db[i].hci_handle == hci_handle) return i;
  }
  // One past the last index means "no such link"; callers must test for it before indexing acl_db.
  return MAX_L2CAP_LINKS;
}

namespace {
tACL_CONN* acl_by_handle(uint16_t handle) {
  const uint8_t i = btm_handle_to_acl_index(handle);
  return i < MAX_L2CAP_LINKS ? &btm_cb.acl_db[i] : nullptr;
}
}  // namespace

BOOLEAN BTM_IsAclConnectionUp(const BD_ADDR remote_bda) { return btm_bda_to_acl(remote_bda) != nullptr; }

uint16_t BTM_GetNumAclLinks() {
  // Counts links that completed their set-up, not every record in use: a link still waiting for
  // its features is missing from it.
  return std::atomic_ref<uint8_t>(num_acl_ref()).load(std::memory_order_relaxed);
}

uint16_t BTM_GetHCIConnHandle(const BD_ADDR remote_bda) {
  const tACL_CONN* p = btm_bda_to_acl(remote_bda);
  // 0xFFFF cannot be a real handle, since connection handles have 12 bits.
  return p != nullptr ? p->hci_handle : 0xFFFF;
}

uint8_t* BTM_ReadRemoteFeatures(const BD_ADDR addr) {
  tACL_CONN* p = btm_bda_to_acl(addr);
  // Points into the live link record, not at a copy. The contents change when the record is reused
  // for another link.
  return p != nullptr ? p->features : nullptr;
}

tBTM_STATUS BTM_ReadRemoteVersion(const BD_ADDR addr, uint8_t* lmp_version, uint16_t* manufacturer,
                                  uint16_t* lmp_sub_version) {
  // The output pointers are optional. Until the version event has arrived, the values are those
  // the record was created with.
  const tACL_CONN* p = btm_bda_to_acl(addr);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  if (lmp_version != nullptr) *lmp_version = p->lmp_version;
  if (manufacturer != nullptr) *manufacturer = p->manufacturer;
  if (lmp_sub_version != nullptr) *lmp_sub_version = p->lmp_subversion;
  return BTM_SUCCESS;
}

uint16_t BTM_ReadPacketTypes(const BD_ADDR remote_bda) {
  const tACL_CONN* p = btm_bda_to_acl(remote_bda);
  return p != nullptr ? p->pkt_types_mask : 0;
}

tBTM_STATUS BTM_GetRole(const BD_ADDR remote_bd_addr, uint8_t* p_role) {
  const tACL_CONN* p = btm_bda_to_acl(remote_bd_addr);
  if (p == nullptr) {
    if (p_role != nullptr) *p_role = BTM_ROLE_UNDEFINED;
    return BTM_UNKNOWN_ADDR;
  }
  if (p_role != nullptr) *p_role = p->link_role;
  return BTM_SUCCESS;
}

uint16_t BTM_ReadClockOffset(const BD_ADDR remote_bda) {
  const tACL_CONN* p = btm_bda_to_acl(remote_bda);
  return p != nullptr ? p->clock_offset : 0;
}

uint8_t btm_get_acl_disc_reason_code() { return btm_cb.acl_disc_reason; }

// Picks the largest payload the link's packet types allow. The device's own address has no link
// record and is answered from the locally supported types.
uint16_t btm_get_max_packet_size(const BD_ADDR addr) {
  uint16_t types = 0;
  if (const tACL_CONN* p = btm_bda_to_acl(addr)) {
    types = p->pkt_types_mask;
  } else if (addr != nullptr && same_bda(addr, btm_cb.devcb.local_addr)) {
    types = btm_cb.devcb.btm_acl_pkt_types_supported;
  }
  // Zero means there is no link or no mask yet. Without this return, the clear forbid bits would
  // read as every EDR type being allowed, giving 1021.
  if (types == 0) return 0;
  const uint16_t acl_len = static_cast<uint16_t>(BTU_AclPktSize() - HCI_DATA_PREAMBLE_SIZE);
  // An EDR type is allowed when its forbid bit is clear, a basic-rate type
  // when its bit is set. DH5 comes before 2-DH3.
  struct Row {
    uint16_t bit;
    bool edr;
    uint16_t size;
  };
  static constexpr Row kRows[] = {
      {0x2000, true, 1021}, {0x1000, true, 679}, {0x0200, true, 552}, {0x8000, false, 339},
      {0x0100, true, 367},  {0x4000, false, 224}, {0x0800, false, 183}, {0x0400, false, 121},
      {0x0004, true, 83},   {0x0002, true, 54},   {0x0010, false, 27},  {0x0008, false, 17},
  };
  // The first allowed row wins. With 0x3318 the 3-slot and 5-slot EDR rows are barred and the
  // basic rows before them have clear bits, so the search ends at bit 0x0004 with 83. With 0xFF1E
  // every EDR row is barred and DH5 gives 339.
  for (const Row& r : kRows) {
    const bool allowed = r.edr ? (types & r.bit) == 0 : (types & r.bit) != 0;
    if (!allowed) continue;
    // The 1021 bytes of the largest type would not fit a controller packet that leaves exactly
    // 1017 after the HCI data preamble.
    if (r.bit == 0x2000 && acl_len == 1017) return 1017;
    return r.size;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Busy level
// ---------------------------------------------------------------------------

void btm_acl_update_busy_level(uint8_t event) {
  switch (event) {
    case BTM_BLI_ACL_UP_EVT:
      set_num_acl(static_cast<uint8_t>(btm_cb.num_acl + 1));
      break;
    case BTM_BLI_ACL_DOWN_EVT:
      // Stops at zero, as the unsigned count would otherwise wrap to 255.
      if (btm_cb.num_acl > 0) set_num_acl(static_cast<uint8_t>(btm_cb.num_acl - 1));
      break;
    case BTM_BLI_PAGE_EVT:
      btm_cb.is_paging = TRUE;
      break;
    case BTM_BLI_PAGE_DONE_EVT:
      btm_cb.is_paging = FALSE;
      break;
    case BTM_BLI_INQ_EVT:
      btm_cb.is_inquiry = TRUE;
      break;
    case BTM_BLI_INQ_DONE_EVT:
      btm_cb.is_inquiry = FALSE;
      break;
    default:
      break;
  }
  // With two links the level is 2. A page raises it to 10, a third link coming up meanwhile leaves
  // it at 10 without a report, and the end of the page brings it to 3.
  const uint8_t level = (btm_cb.is_paging || btm_cb.is_inquiry) ? BTM_BUSY_LEVEL_PAGING : btm_cb.num_acl;
  if (level == btm_cb.busy_level) return;
  btm_cb.busy_level = level;
  if (btm_cb.p_bl_changed_cb != nullptr && (btm_cb.bl_evt_mask & BTM_BL_UPDATE_MASK) != 0) {
    tBTM_BL_EVENT_DATA evt{};
    evt.update = {BTM_BL_UPDATE_EVT, level};
    btm_cb.p_bl_changed_cb(&evt);
  }
}

tBTM_STATUS BTM_RegBusyLevelNotif(tBTM_BL_CHANGE_CB* p_cb, uint8_t* p_level, uint16_t evt_mask) {
  if (p_level != nullptr) *p_level = btm_cb.busy_level;
  btm_cb.bl_evt_mask = evt_mask;
  // There is room for one listener. A null callback removes it, and a new one is refused until
  // that has been done. The current level is handed out in every case.
  if (p_cb == nullptr) {
    btm_cb.p_bl_changed_cb = nullptr;
  } else if (btm_cb.p_bl_changed_cb != nullptr) {
    return BTM_BUSY;
  } else {
    btm_cb.p_bl_changed_cb = p_cb;
  }
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_RegForLstoEvt(tBTM_LSTO_CBACK* p_cback) {
  // A later registration replaces the earlier one; null turns the reports off, which
  // btm_proc_lsto_evt tests for.
  btm_cb.p_lsto_cback = p_cback;
  return BTM_SUCCESS;
}

// ---------------------------------------------------------------------------
// Link up and down
// ---------------------------------------------------------------------------

void btm_acl_created(const BD_ADDR bda, const DEV_CLASS dc, const uint8_t* bdn, uint16_t hci_handle,
                     uint8_t link_role) {
  // A second report for a known peer refreshes handle and role and sends the default policy again.
  // It keeps the features and the counted flag, so the link neither takes another record nor
  // counts twice.
  if (tACL_CONN* p = btm_bda_to_acl(bda)) {
    p->hci_handle = hci_handle;
    p->link_role = link_role;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_API) {
      LogMsg(kBtmDebug, "Duplicate btm_acl_created: RemBdAddr: %02x%02x%02x%02x%02x%02x", bda[0], bda[1], bda[2],
             bda[3], bda[4], bda[5]);
    }
    // A local copy is needed because BTM_SetLinkPolicy clears unsupported bits in the value it is
    // given, which would otherwise change the default itself.
    uint16_t policy = btm_cb.btm_def_link_policy;
    BTM_SetLinkPolicy(p->remote_addr, &policy);
    return;
  }
  for (uint8_t i = 0; i < MAX_L2CAP_LINKS; ++i) {
    tACL_CONN* p = &btm_cb.acl_db[i];
    if (p->in_use) continue;
    *p = tACL_CONN{};
    // The record was reset as a whole just before, so nothing of the previous link, such as saved
    // packet types or a procedure state, carries over.
    p->in_use = TRUE;
    p->hci_handle = hci_handle;
    p->link_role = link_role;
    std::memcpy(p->remote_addr, bda, BD_ADDR_LEN);
    if (dc != nullptr) std::memcpy(p->remote_dc, dc, DEV_CLASS_LEN);
    if (bdn != nullptr) std::memcpy(p->remote_name, bdn, BD_NAME_LEN);
    btm_pm_sm_alloc(i);

    if (tBTM_SEC_DEV_REC* p_dev_rec = btm_find_dev_by_handle(hci_handle)) {
      // The clock offset and the version are requested here and arrive later; the set-up does not
      // wait for them.
      btsnd_hcic_read_rmt_clk_offset(hci_handle);
      btsnd_hcic_rmt_ver_req(hci_handle);
      const uint8_t zero[BTM_FEATURE_BYTES_PER_PAGE] = {};
      // All-zero features mean they were not read before. Otherwise the stored ones spare the link
      // a features request.
      if (std::memcmp(p_dev_rec->features, zero, sizeof(zero)) != 0) {
        std::memcpy(p->features, p_dev_rec->features, BTM_FEATURE_BYTES_PER_PAGE);
        if (btm_cb.security_mode == BTM_SEC_MODE_SP && peer_ssp(p->features)) {
          // Set-up continues in btm_read_remote_ext_features_complete, because the peer's host
          // support for Secure Simple Pairing is on page 1.
          btsnd_hcic_rmt_ext_features(hci_handle, 1);
        } else {
          p_dev_rec->sm4 |= BTM_SM4_KNOWN;
          btm_establish_continue(p);
        }
        return;
      }
    }
    // Nothing is known about the peer yet; btm_read_remote_features_complete carries the set-up on
    // from here.
    btsnd_hcic_rmt_features_req(hci_handle);
    return;
  }
  // A fifth link has no record and is not tracked here.
}

// The last step of link set-up: sends the packet types, default policy and supervision timeout,
// then reports the link as connected. Results of the three commands are not checked, so a command
// that cannot be queued does not hold back the report.
void btm_establish_continue(tACL_CONN* p) {
  btm_set_packet_types(p, btm_cb.devcb.btm_acl_pkt_types_supported);
  if (btm_cb.btm_def_link_policy != 0) {
    uint16_t policy = btm_cb.btm_def_link_policy;
    BTM_SetLinkPolicy(p->remote_addr, &policy);
  }
  BTM_SetLinkSuperTout(p->remote_addr, btm_cb.btm_def_link_super_tout);
  // The connect event goes to any registered listener; unlike the level and role events, it does
  // not depend on the event mask.
  if (btm_cb.p_bl_changed_cb != nullptr) {
    tBTM_BL_EVENT_DATA evt{};
    evt.conn = {BTM_BL_CONN_EVT, p->remote_addr, p->remote_dc, p->remote_name, p->features};
    btm_cb.p_bl_changed_cb(&evt);
  }
  // The set-up step can run more than once for a link, for instance on a repeated features event.
  // The flag keeps the count at one per link.
  if (p->counted) return;
  p->counted = TRUE;
  btm_acl_update_busy_level(BTM_BLI_ACL_UP_EVT);
}

void btm_acl_removed(const BD_ADDR bda) {
  tACL_CONN* p = btm_bda_to_acl(bda);
  if (p == nullptr) return;
  // Freed before anything is notified, so that code called from here no longer finds the link.
  p->in_use = FALSE;
  // A link whose set-up never finished (its features never came) was never
  // counted, so it takes nothing off the count.
  const bool counted = p->counted != FALSE;
  p->counted = FALSE;
  // The address is copied because the record is free from now on, and a callback may lead to it
  // being filled for a new link.
  BD_ADDR addr;
  std::memcpy(addr, p->remote_addr, BD_ADDR_LEN);
  // The link's voice links go with it.
  btm_sco_acl_removed(addr);
  // A role switch still waiting on this link can get no further event, so its requester is told
  // now. A switch waiting on another link is left alone.
  if (btm_cb.devcb.p_switch_role_cb != nullptr && same_bda(btm_cb.devcb.switch_role_ref_data.remote_bd_addr, addr)) {
    btm_acl_report_role_change(HCI_ERR_NO_CONNECTION, addr);
  }
  if (btm_cb.p_bl_changed_cb != nullptr) {
    tBTM_BL_EVENT_DATA evt{};
    evt.discn = {BTM_BL_DISCN_EVT, addr};
    btm_cb.p_bl_changed_cb(&evt);
  }
  if (counted) btm_acl_update_busy_level(BTM_BLI_ACL_DOWN_EVT);
}

void btm_acl_device_down() {
  for (tACL_CONN& p : btm_cb.acl_db) {
    if (!p.in_use) continue;
    // L2CAP hears it as a disconnection and removes the link here; without
    // L2CAP the link is removed directly.
    if (l2c_disc_comp_fn == nullptr || !l2c_disc_comp_fn(p.hci_handle, HCI_ERR_HW_FAILURE) || p.in_use) {
      // Also reached when L2CAP did not accept the handle or left the record in use, so that no
      // link record outlives the reset.
      btm_acl_removed(p.remote_addr);
    }
  }
  // Queued pages went with the controller's state.
  btm_acl_reset_paging();
  // While this flag is set btm_acl_paging queues every page, so it has to be down before the
  // device is used again.
  btm_acl_set_discing(FALSE);
  // A reset also ends the link-quality and QoS requests (the reset ends the
  // link-policy and RSSI reads itself), so neither kind stays blocked.
  tBTM_DEVCB& dev = btm_cb.devcb;
  btu_stop_timer(&dev.rssi_timer);
  if (tBTM_CMPL_CB* p_cb = take_request(dev.p_lnk_qual_cmpl_cb, &dev.lnk_quality_timer)) {
    tBTM_LINK_QUALITY_RESULT r{};
    r.status = BTM_DEV_RESET;
    p_cb(&r);
  }
  if (tBTM_CMPL_CB* p_cb = take_request(dev.p_qossu_cmpl_cb, &dev.qossu_timer)) {
    tBTM_QOS_SETUP_CMPL r{};
    r.status = BTM_DEV_RESET;
    p_cb(&r);
  }
}

// ---------------------------------------------------------------------------
// Remote features, version, clock offset, supervision timeout
// ---------------------------------------------------------------------------

namespace {
void features_known(tACL_CONN* p, tBTM_SEC_DEV_REC* p_dev_rec, bool set_sm4) {
  if (p_dev_rec != nullptr) {
    // Read before sm4 is overwritten, as the plain assignment below drops the pending bit. The
    // waiting security request is then resubmitted before the link is configured.
    const bool req_pend = (p_dev_rec->sm4 & BTM_SM4_REQ_PEND) != 0;
    if (set_sm4) p_dev_rec->sm4 = BTM_SM4_KNOWN;
    if (req_pend && l2c_resubmit_sec_req_fn != nullptr) l2c_resubmit_sec_req_fn(p->remote_addr);
  }
  btm_establish_continue(p);
}
}  // namespace

void btm_read_remote_features_complete(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  const uint8_t status = r.u8();
  // The handle is the low 12 bits; the upper four are masked off, so 0x200B becomes 0x00B.
  const uint16_t handle = r.u16le() & 0x0FFF;
  uint8_t features[BTM_FEATURE_BYTES_PER_PAGE];
  r.bytes(features, sizeof(features));
  // Checked after all the reads, so a short event changes nothing. After this return the link
  // stays unestablished: neither reported as connected nor counted.
  if (!r.ok() || status != HCI_SUCCESS) return;
  tACL_CONN* p = acl_by_handle(handle);
  if (p == nullptr) return;
  std::memcpy(p->features, features, sizeof(features));
  tBTM_SEC_DEV_REC* p_dev_rec = btm_find_dev_by_handle(handle);
  if (p_dev_rec == nullptr) p_dev_rec = btm_find_or_alloc_dev(p->remote_addr);
  // Kept in the device record too, where btm_acl_created finds them at the next connection and
  // skips the request.
  if (p_dev_rec != nullptr) std::memcpy(p_dev_rec->features, features, sizeof(features));

  // Both sides can do Secure Simple Pairing, so page 1 is needed for the peer's host setting. If
  // the command is queued, the set-up goes on in its completion handler; if not, it goes on at
  // once.
  if (btm_cb.security_mode == BTM_SEC_MODE_SP && peer_ssp(features)) {
    if (btsnd_hcic_rmt_ext_features(handle, 1)) return;
    features_known(p, p_dev_rec, false);  // sm4 left as it was
    return;
  }
  features_known(p, p_dev_rec, true);
}

void btm_read_remote_ext_features_complete(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.u16le() & 0x0FFF;
  const uint8_t page_num = r.u8();
  const uint8_t max_page = r.u8();
  uint8_t features[BTM_FEATURE_BYTES_PER_PAGE];
  r.bytes(features, sizeof(features));
  if (!r.ok() || status != HCI_SUCCESS) return;
  tACL_CONN* p = acl_by_handle(handle);
  if (p == nullptr) return;
  tBTM_SEC_DEV_REC* p_dev_rec = btm_find_dev_by_handle(handle);
  bool req_pend = false;
  if (p_dev_rec != nullptr) {
    req_pend = (p_dev_rec->sm4 & BTM_SM4_REQ_PEND) != 0;
    // BTM_SM4_TRUE needs page 1, a peer that has extended pages, and the host support bit in the
    // first octet. Any other answer still settles the question as BTM_SM4_KNOWN. The pending bit
    // is lost here, which is why it was saved above.
    p_dev_rec->sm4 = (page_num == 1 && max_page != 0 && (features[0] & 0x01) != 0) ? BTM_SM4_TRUE : BTM_SM4_KNOWN;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
      LogMsg(kBtmApi, "ext_features_complt page_num:%d max_page:%d f[0]:x%02x, sm4:%x, pend:%d", page_num, max_page,
             features[0], p_dev_rec->sm4, req_pend);
    }
  }
  if (req_pend && l2c_resubmit_sec_req_fn != nullptr) l2c_resubmit_sec_req_fn(p->remote_addr);
  btm_establish_continue(p);
}

void btm_read_remote_ext_features_failed(uint8_t status, uint16_t handle) {
  // The link is left without its establishing step: no link-up report.
  if (btm_cb.trace_level > BT_TRACE_LEVEL_NONE) {
    LogMsg(kBtmError, "btm_read_remote_ext_features_failed (status 0x%02x) for handle %d", status, handle);
  }
}

void btm_read_remote_version_complete(const uint8_t* p_evt, uint16_t len) {
  hvp::ByteReader r(p_evt, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.u16le() & 0x0FFF;
  const uint8_t lmp_version = r.u8();
  const uint16_t manufacturer = r.u16le();
  const uint16_t lmp_subversion = r.u16le();
  if (!r.ok() || status != HCI_SUCCESS) return;
  if (tACL_CONN* p = acl_by_handle(handle)) {
    p->lmp_version = lmp_version;
    p->manufacturer = manufacturer;
    p->lmp_subversion = lmp_subversion;
  }
}

void btm_process_clk_off_comp_evt(uint16_t hci_handle, uint16_t clock_offset) {
  // Read back by BTM_ReadClockOffset. An event for a handle without a record is ignored.
  if (tACL_CONN* p = acl_by_handle(hci_handle)) p->clock_offset = clock_offset;
}

void btm_proc_lsto_evt(uint16_t handle, uint16_t timeout) {
  tACL_CONN* p = acl_by_handle(handle);
  if (p != nullptr && btm_cb.p_lsto_cback != nullptr) btm_cb.p_lsto_cback(p->remote_addr, timeout);
}

// ---------------------------------------------------------------------------
// Packet types, link policy, supervision timeout
// ---------------------------------------------------------------------------

tBTM_STATUS btm_set_packet_types(tACL_CONN* p, uint16_t pkt_types) {
  const uint16_t local = btm_cb.devcb.btm_acl_pkt_types_supported;
  // A basic-rate type survives if it is both supported locally and asked for.
  uint16_t temp = static_cast<uint16_t>(local & BTM_ACL_BASIC_MASK & pkt_types);
  const bool edr_host = hci_version() > 2;
  // The forbid bits are joined from both sides: a type barred by either the request or the local
  // controller stays barred.
  if (edr_host) temp |= static_cast<uint16_t>((pkt_types | local) & BTM_ACL_EDR_EXCL_MASK);
  const uint8_t* f = p->features;
  if (!feat(f, 0, 0x01)) temp &= 0xF3FF;  // no 3-slot packets: no DM3/DH3
  if (!feat(f, 0, 0x02)) temp &= 0x3FFF;  // no 5-slot packets: no DM5/DH5
  if (edr_host) {
    // A peer without the 2 Mb/s rate gets 2-DH1, 2-DH3 and 2-DH5 barred; the next line does the
    // same for the 3 Mb/s types. Starting from 0xCC18 with a peer that has 3-slot packets but
    // neither 5-slot packets nor EDR, the mask goes 0x0C18, 0x1D1A, 0x3F1E.
    if (!feat(f, 3, 0x02)) temp |= 0x1102;
    if (!feat(f, 3, 0x04)) temp |= 0x2204;
    // Slot limits matter if the peer has at least one EDR rate. 0x0300 bars the 3-slot and 0x3000
    // the 5-slot EDR types.
    if (feat(f, 3, 0x06)) {
      if (!feat(f, 4, 0x80)) temp |= 0x0300;
      if (!feat(f, 5, 0x01)) temp |= 0x3000;
    }
  }
  if (btm_cb.trace_level > BT_TRACE_LEVEL_API) LogMsg(kBtmDebug, "SetPacketType Mask -> 0x%04x", temp);
  // The mask is recorded once the command is queued, not when the controller confirms it; on a
  // failure the previous mask stays.
  if (!btsnd_hcic_change_conn_type(p->hci_handle, temp)) return BTM_NO_RESOURCES;
  p->pkt_types_mask = temp;
  return BTM_CMD_STARTED;
}

tBTM_STATUS BTM_SetPacketTypes(const BD_ADDR remote_bda, uint16_t pkt_types) {
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  return btm_set_packet_types(p, pkt_types);
}

// Narrows every link to one-slot packets while voice is up, and restores the earlier types
// afterwards. A saved mask of zero means there is nothing to restore.
void btm_chg_all_acl_pkt_types(BOOLEAN to_one_slot) {
  for (tACL_CONN& p : btm_cb.acl_db) {
    if (!p.in_use) continue;
    if (to_one_slot) {
      if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
        LogMsg(kBtmDebug, "btm BEFORE SCO setting to 1 slot; hci hdl 0x%x", p.hci_handle);
      }
      // Saved the first time only. On a second call the current mask is already the one-slot one,
      // and saving that would lose the original.
      if (p.sco_pkt_types_mask_saved == 0) p.sco_pkt_types_mask_saved = p.pkt_types_mask;
      btm_set_packet_types(&p, hci_version() < 3 ? BTM_ACL_1_SLOT_BR : BTM_ACL_1_SLOT_EDR);
      continue;
    }
    if (p.sco_pkt_types_mask_saved == 0) continue;
    uint8_t mode = 0;
    // If the mode cannot be read, the saved mask is kept, so the types can still be restored
    // later.
    if (BTM_ReadPowerMode(p.remote_addr, &mode) != BTM_SUCCESS) continue;
    if (mode == BTM_PM_MD_SNIFF) {
      if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
        LogMsg(kBtmDebug, "btm last SCO removed; unsniffing hci hdl 0x%x", p.hci_handle);
      }
      // The Mode Change to active puts the saved types back.
      tBTM_PM_PWR_MD active{};
      active.mode = BTM_PM_MD_ACTIVE;
      BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p.remote_addr, &active);
    } else {
      if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
        LogMsg(kBtmDebug, "btm last SCO removed; hci hdl 0x%x, types 0x%02x", p.hci_handle,
               p.sco_pkt_types_mask_saved);
      }
      btm_set_packet_types(&p, p.sco_pkt_types_mask_saved);
      // Cleared so that the next voice link saves a fresh mask.
      p.sco_pkt_types_mask_saved = 0;
    }
  }
}

// The defaults are read when a link is set up; changing them here sends nothing to links that are
// already running.
void BTM_SetDefaultLinkPolicy(uint16_t settings) { btm_cb.btm_def_link_policy = settings; }
void BTM_SetDefaultLinkSuperTout(uint16_t timeout) { btm_cb.btm_def_link_super_tout = timeout; }

// The settings are both input and output: bits for modes the local controller lacks are cleared in
// the caller's variable, even when the address turns out to be unknown. Asking for role switch and
// sniff on a controller without sniff sends role switch alone. The pointer must not be null.
tBTM_STATUS BTM_SetLinkPolicy(const BD_ADDR remote_bda, uint16_t* settings) {
  const bool api = btm_cb.trace_level > BT_TRACE_LEVEL_WARNING;
  if (api) LogMsg(kBtmApi, "BTM_SetLinkPolicy: requested settings: 0x%04x", *settings);
  struct Mode {
    uint16_t bit;
    int byte;
    uint8_t mask;
    const char* what;
  };
  static constexpr Mode kModes[] = {
      {HCI_ENABLE_MASTER_SLAVE_SWITCH, 0, 0x20, "switch"},
      {HCI_ENABLE_HOLD_MODE, 0, 0x40, "hold"},
      {HCI_ENABLE_SNIFF_MODE, 0, 0x80, "sniff"},
      {HCI_ENABLE_PARK_MODE, 1, 0x01, "park"},
  };
  for (const Mode& m : kModes) {
    if ((*settings & m.bit) != 0 && !local_feat(m.byte, m.mask)) {
      *settings &= static_cast<uint16_t>(~m.bit);
      if (api) LogMsg(kBtmApi, "BTM_SetLinkPolicy %s not supported (settings: 0x%04x)", m.what, *settings);
    }
  }
  const tACL_CONN* p = btm_bda_to_acl(remote_bda);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  return btsnd_hcic_write_policy_set(p->hci_handle, *settings) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

tBTM_STATUS BTM_SetLinkSuperTout(const BD_ADDR remote_bda, uint16_t timeout) {
  tACL_CONN* p = btm_bda_to_acl(remote_bda);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  // Stored for a slave as well: btm_acl_role_changed writes this value to the controller if the
  // link later becomes master.
  p->link_super_tout = timeout;
  if (p->link_role != BTM_ROLE_MASTER) return BTM_SUCCESS;  // only the master writes it
  return btsnd_hcic_write_link_super_tout(LOCAL_BR_EDR_CONTROLLER_ID, p->hci_handle, timeout) ? BTM_CMD_STARTED
                                                                                             : BTM_NO_RESOURCES;
}

tBTM_STATUS btm_remove_acl(const BD_ADDR bd_addr) {
  const uint16_t handle = BTM_GetHCIConnHandle(bd_addr);
  // Success means that the disconnect command was queued. The link record stays until
  // btm_acl_removed is called.
  return btsnd_hcic_disconnect(handle, HCI_ERR_PEER_USER) ? BTM_SUCCESS : BTM_NO_RESOURCES;
}

// ---------------------------------------------------------------------------
// Role switch and link-key change
// ---------------------------------------------------------------------------

tBTM_STATUS BTM_SwitchRole(const BD_ADDR remote_bd_addr, uint8_t new_role, tBTM_CMPL_CB* p_cb) {
  const uint8_t* a = remote_bd_addr;
  if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(kBtmApi, "BTM_SwitchRole BDA: %02x-%02x-%02x-%02x-%02x-%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  if (!local_role_switch()) return BTM_MODE_UNSUPPORTED;
  tBTM_DEVCB& dev = btm_cb.devcb;
  // There is a single record for the requester of a role switch, so a second request with a
  // callback is refused even for another link. The rest of the checks look at the link itself.
  if (dev.p_switch_role_cb != nullptr && p_cb != nullptr) {
    if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
      const uint8_t* o = dev.switch_role_ref_data.remote_bd_addr;
      LogMsg(kBtmDebug, "Role switch on other device is in progress 0x%02x%02x%02x%02x%02x%02x", o[0], o[1], o[2],
             o[3], o[4], o[5]);
    }
    return BTM_BUSY;
  }
  tACL_CONN* p = btm_bda_to_acl(remote_bd_addr);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  // Answered by the return value alone; the callback is not called.
  if (p->link_role == new_role) return BTM_SUCCESS;
  if (btm_is_sco_active_by_bdaddr(remote_bd_addr)) return BTM_NO_RESOURCES;
  if (p->switch_role_state != BTM_ACL_SWKEY_STATE_IDLE) {
    if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) LogMsg(kBtmDebug, "BTM_SwitchRole busy: %d", p->switch_role_state);
    return BTM_BUSY;
  }
  uint8_t pwr_mode = 0;
  const tBTM_STATUS st = BTM_ReadPowerMode(p->remote_addr, &pwr_mode);
  if (st != BTM_SUCCESS) return st;

  // A link in sniff or park has to become active first. btm_cont_rswitch_or_chglinkkey takes over
  // from the MODE_CHANGE state.
  if (pwr_mode == BTM_PM_MD_SNIFF || pwr_mode == BTM_PM_MD_PARK) {
    tBTM_PM_PWR_MD active{};
    active.mode = BTM_PM_MD_ACTIVE;
    if (BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p->remote_addr, &active) != BTM_CMD_STARTED) return BTM_WRONG_MODE;
    p->switch_role_state = BTM_ACL_SWKEY_STATE_MODE_CHANGE;
  } else if (must_switch_encryption_off(p, btm_find_dev(p->remote_addr))) {
    // A key change on the same link may already have asked for encryption to go off. Then no
    // second command is sent, and both procedures wait for the same event.
    if (p->encrypt_state != BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF) {
      if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, FALSE)) return BTM_NO_RESOURCES;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
    }
    p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
  } else {
    if (!btsnd_hcic_switch_role(p->remote_addr, new_role)) return BTM_NO_RESOURCES;
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
  }
  // Stored after the first command has been queued, so a request that returns an error leaves no
  // callback behind.
  if (p_cb != nullptr) {
    // Stands as the result until btm_acl_role_changed stores a real status. It is what the
    // requester gets if the switch command cannot be sent once encryption is off.
    dev.switch_role_ref_data.hci_status = HCI_ERR_UNSUPPORTED_VALUE;
    dev.switch_role_ref_data.role = new_role;
    std::memcpy(dev.switch_role_ref_data.remote_bd_addr, p->remote_addr, BD_ADDR_LEN);
    dev.p_switch_role_cb = p_cb;
  }
  return BTM_CMD_STARTED;
}

void btm_acl_report_role_change(uint8_t hci_status, const uint8_t* bda) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  // Reports to the waiting requester if the address is the one it asked about. With nobody
  // waiting, or for another link, nothing happens.
  if (dev.p_switch_role_cb == nullptr || bda == nullptr || !same_bda(dev.switch_role_ref_data.remote_bd_addr, bda)) {
    return;
  }
  // The result is copied and the shared record cleared before the call, so the callback can start
  // another role switch without disturbing the data it is reading.
  tBTM_ROLE_SWITCH_CMPL ref = dev.switch_role_ref_data;
  ref.hci_status = hci_status;
  tBTM_CMPL_CB* p_cb = dev.p_switch_role_cb;
  dev.p_switch_role_cb = nullptr;
  dev.switch_role_ref_data = tBTM_ROLE_SWITCH_CMPL{};
  p_cb(&ref);
}

tBTM_STATUS BTM_ChangeLinkKey(const BD_ADDR remote_bd_addr, tBTM_CMPL_CB* p_cb) {
  tACL_CONN* p = btm_bda_to_acl(remote_bd_addr);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  // The busy test is on the link's own state, and it comes before the shared result record is
  // cleared below.
  if (p->change_key_state != BTM_ACL_SWKEY_STATE_IDLE) {
    if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
      LogMsg(kBtmDebug,
             "Link key change request declined since the previous request for this device has not completed ");
    }
    return BTM_BUSY;
  }
  tBTM_DEVCB& dev = btm_cb.devcb;
  dev.chg_link_key_ref_data = tBTM_CHANGE_KEY_CMPL{};
  uint8_t pwr_mode = 0;
  const tBTM_STATUS st = BTM_ReadPowerMode(p->remote_addr, &pwr_mode);
  if (st != BTM_SUCCESS) return st;

  if (pwr_mode == BTM_PM_MD_PARK) {  // a link in sniff is not woken first
    tBTM_PM_PWR_MD active{};
    active.mode = BTM_PM_MD_ACTIVE;
    if (BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p->remote_addr, &active) != BTM_CMD_STARTED) return BTM_WRONG_MODE;
    p->change_key_state = BTM_ACL_SWKEY_STATE_MODE_CHANGE;
  } else if (must_switch_encryption_off(p, btm_find_dev(p->remote_addr))) {
    // As in BTM_SwitchRole, an encryption-off command already sent for the other procedure is
    // shared.
    if (p->encrypt_state != BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF) {
      if (!btsnd_hcic_set_conn_encrypt(p->hci_handle, FALSE)) return BTM_NO_RESOURCES;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
    }
    p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
  } else {
    if (!btsnd_hcic_change_link_key(p->hci_handle)) return BTM_NO_RESOURCES;
    p->change_key_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
  }
  std::memcpy(dev.chg_link_key_ref_data.remote_bd_addr, p->remote_addr, BD_ADDR_LEN);
  // May be null; end_key_change then just resets the states.
  dev.p_chg_link_key_cb = p_cb;
  return BTM_CMD_STARTED;
}

// Resumes procedures that were waiting for the link to become active. The hci_status argument is
// what the requesters are told if the next command cannot be queued. A link with nothing waiting
// is left untouched.
void btm_cont_rswitch_or_chglinkkey(tACL_CONN* p, tBTM_SEC_DEV_REC* p_dev_rec, uint8_t hci_status) {
  if (p == nullptr) return;
  const bool rs_wait = p->switch_role_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE;
  const bool ck_wait = p->change_key_state == BTM_ACL_SWKEY_STATE_MODE_CHANGE;
  if (!rs_wait && !ck_wait) return;

  if (must_switch_encryption_off(p, p_dev_rec)) {
    // One command serves both waiting procedures, and btm_acl_encrypt_change moves both on when
    // encryption is off.
    if (btsnd_hcic_set_conn_encrypt(p->hci_handle, FALSE)) {
      if (rs_wait) p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
      if (ck_wait) p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_OFF;
      return;
    }
    // Not queued: both waiting procedures end.
    if (rs_wait) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
      btm_acl_report_role_change(hci_status, p->remote_addr);
    }
    if (ck_wait) {
      btm_cb.devcb.chg_link_key_ref_data.hci_status = hci_status;
      end_key_change(p);
    }
    return;
  }
  // Encryption need not be touched, so the commands go out at once. The two procedures are
  // independent from here: one failing to queue does not end the other.
  if (rs_wait) {
    if (btsnd_hcic_switch_role(p->remote_addr, opposite_role(p->link_role))) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
    } else {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
      btm_acl_report_role_change(hci_status, p->remote_addr);
    }
  }
  if (ck_wait) {
    if (btsnd_hcic_change_link_key(p->hci_handle)) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_IN_PROGRESS;
    } else {
      btm_cb.devcb.chg_link_key_ref_data.hci_status = hci_status;
      end_key_change(p);
    }
  }
}

// Advances the procedures that were waiting for encryption to go off or come back on. Role switch
// and key change are tested separately, not as alternatives, because one encryption event can move
// both.
void btm_acl_encrypt_change(uint16_t handle, uint8_t status, uint8_t encr_enable) {
  (void)status;
  tACL_CONN* p = acl_by_handle(handle);
  if (p == nullptr) return;
  tBTM_DEVCB& dev = btm_cb.devcb;

  if (p->switch_role_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF) {
    // Encryption is still on, so there is nothing to restore afterwards. The states return to
    // idle, and the switch command is sent all the same.
    if (encr_enable) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    } else {
      // SWITCHING records that encryption is off because of this procedure; btm_acl_role_changed
      // turns it on again when it sees this state.
      p->switch_role_state = BTM_ACL_SWKEY_STATE_SWITCHING;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_TEMP_FUNC;
    }
    if (!btsnd_hcic_switch_role(p->remote_addr, opposite_role(p->link_role))) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
      btm_acl_report_role_change(dev.switch_role_ref_data.hci_status, p->remote_addr);
    }
  } else if (p->switch_role_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_ON) {
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    // Copied first, because btm_acl_report_role_change clears the shared record these values are
    // needed from.
    const uint8_t hci_status = dev.switch_role_ref_data.hci_status;
    const uint8_t role = p->link_role;
    btm_acl_report_role_change(hci_status, p->remote_addr);
    report_busy_role_change(p->remote_addr, role, hci_status);
  }

  if (p->change_key_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_OFF) {
    if (encr_enable) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_IDLE;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
    } else {
      p->change_key_state = BTM_ACL_SWKEY_STATE_SWITCHING;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_TEMP_FUNC;
    }
    if (!btsnd_hcic_change_link_key(p->hci_handle)) end_key_change(p);
  } else if (p->change_key_state == BTM_ACL_SWKEY_STATE_ENCRYPTION_ON) {
    // Encryption is back, so the status stored by btm_acl_link_key_change can now be delivered.
    end_key_change(p);
  }
}

void btm_acl_role_changed(uint8_t hci_status, const uint8_t* bd_addr, uint8_t new_role) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  BD_ADDR bda;
  // Without an address in the call, the event is taken to be about the link of the recorded
  // request.
  std::memcpy(bda, bd_addr != nullptr ? bd_addr : dev.switch_role_ref_data.remote_bd_addr, BD_ADDR_LEN);
  tACL_CONN* p = btm_bda_to_acl(bda);
  if (p == nullptr) {
    // The link is gone. A failure still ends the waiting request; a success has no record to
    // update.
    if (hci_status != HCI_SUCCESS) btm_acl_report_role_change(hci_status, bda);
    return;
  }
  // The role-switch record belongs to a switch asked for on another link
  // while one is waiting there: this link's change leaves it alone.
  const bool others_switch =
      dev.p_switch_role_cb != nullptr && !same_bda(dev.switch_role_ref_data.remote_bd_addr, bda);
  if (!others_switch) dev.switch_role_ref_data.hci_status = hci_status;
  if (hci_status == HCI_SUCCESS) {
    if (!others_switch) {
      dev.switch_role_ref_data.role = new_role;
      std::memcpy(dev.switch_role_ref_data.remote_bd_addr, bda, BD_ADDR_LEN);
    }
    p->link_role = new_role;
    // Only the master writes the supervision timeout, so the value stored while this side was
    // slave is sent now.
    if (new_role == BTM_ROLE_MASTER) BTM_SetLinkSuperTout(p->remote_addr, p->link_super_tout);
  } else {
    new_role = p->link_role;  // the old role on failure
  }
  btm_sco_chk_pend_rolechange(p->hci_handle);

  if (p->switch_role_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
    // The key change still needs encryption off. This side just marks itself as waiting, and
    // btm_acl_link_key_change sends the one command that turns encryption on; the following
    // encryption event then completes both.
    if (p->change_key_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      return;
    }
    // Also done after a failed switch, since encryption was taken off for it either way. The
    // status is kept in the record until btm_acl_encrypt_change reports it.
    if (btsnd_hcic_set_conn_encrypt(p->hci_handle, TRUE)) {
      p->switch_role_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON;
      return;  // reported once encryption is back on
    }
    // The command could not be queued, so no encryption event will come to finish the switch; it
    // is reported below instead.
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  } else if (p->switch_role_state == BTM_ACL_SWKEY_STATE_IN_PROGRESS) {
    // No encryption change was needed for this switch, so it is complete with this event.
    p->switch_role_state = BTM_ACL_SWKEY_STATE_IDLE;
    p->encrypt_state = BTM_ACL_ENCRYPT_STATE_IDLE;
  }
  btm_acl_report_role_change(hci_status, bda);
  report_busy_role_change(p->remote_addr, new_role, hci_status);
  if (btm_cb.trace_level > BT_TRACE_LEVEL_API) {
    LogMsg(kBtmDebug, "Role Switch Event: new_role 0x%02x, HCI Status 0x%02x, rs_st:%d", new_role, hci_status,
           p->switch_role_state);
  }
}

void btm_acl_link_key_change(uint16_t handle, uint8_t status) {
  tACL_CONN* p = acl_by_handle(handle);
  if (p == nullptr) return;
  // Stored before any state is looked at, because the report may come later, from
  // btm_acl_encrypt_change.
  btm_cb.devcb.chg_link_key_ref_data.hci_status = status;
  if (p->change_key_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
    // The mirror of the case in btm_acl_role_changed: whichever of the two finishes last turns
    // encryption on for both.
    if (p->switch_role_state == BTM_ACL_SWKEY_STATE_SWITCHING) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      return;
    }
    if (btsnd_hcic_set_conn_encrypt(p->hci_handle, TRUE)) {
      p->change_key_state = BTM_ACL_SWKEY_STATE_ENCRYPTION_ON;
      p->encrypt_state = BTM_ACL_ENCRYPT_STATE_ENCRYPT_ON;
      return;
    }
  }
  // Reached by a change that did not touch encryption, and by one whose encryption-on command
  // could not be queued.
  end_key_change(p);
}

// ---------------------------------------------------------------------------
// Guarded one-slot requests
// ---------------------------------------------------------------------------

namespace {
// Stores the request, starts its guard and sends the command; nothing stays
// pending when it cannot be queued.
template <typename Send>
tBTM_STATUS start_request(tBTM_CMPL_CB*& slot, tGKI_TIMER_LIST_ENTRY* p_tle, const BD_ADDR bda, tBTM_CMPL_CB* p_cb,
                          Send send) {
  // One request of a kind at a time, across all links: an RSSI read on one link makes an RSSI read
  // on another BTM_BUSY, while a link-quality read can still start.
  if (slot != nullptr) return BTM_BUSY;
  const tACL_CONN* p = btm_bda_to_acl(bda);
  if (p == nullptr) return BTM_UNKNOWN_ADDR;
  if (!send(p->hci_handle)) return BTM_NO_RESOURCES;
  // Set after the command is queued, so the error returns above leave the slot empty and the timer
  // idle.
  slot = p_cb;
  start_guard(p_tle);
  return BTM_CMD_STARTED;
}
}  // namespace

tBTM_STATUS BTM_ReadLinkPolicy(const BD_ADDR remote_bda, tBTM_CMPL_CB* p_cb) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  return start_request(dev.p_rlinkp_cmpl_cb, &dev.rlinkp_timer, remote_bda, p_cb,
                       [](uint16_t h) { return btsnd_hcic_read_policy_set(h); });
}

tBTM_STATUS BTM_ReadRSSI(const BD_ADDR remote_bda, tBTM_CMPL_CB* p_cb) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  return start_request(dev.p_rssi_cmpl_cb, &dev.rssi_timer, remote_bda, p_cb,
                       [](uint16_t h) { return btsnd_hcic_read_rssi(h); });
}

tBTM_STATUS BTM_ReadLinkQuality(const BD_ADDR remote_bda, tBTM_CMPL_CB* p_cb) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  return start_request(dev.p_lnk_qual_cmpl_cb, &dev.lnk_quality_timer, remote_bda, p_cb,
                       [](uint16_t h) { return btsnd_hcic_get_link_quality(h); });
}

tBTM_STATUS BTM_SetQoS(const BD_ADDR bd, const FLOW_SPEC* p_flow, tBTM_CMPL_CB* p_cb) {
  if (p_flow == nullptr) return BTM_ILLEGAL_VALUE;
  tBTM_DEVCB& dev = btm_cb.devcb;
  const FLOW_SPEC f = *p_flow;
  // The lambda holds a reference to the local copy; that works because start_request calls it
  // before returning and does not keep it.
  return start_request(dev.p_qossu_cmpl_cb, &dev.qossu_timer, bd, p_cb, [&f](uint16_t h) {
    return btsnd_hcic_qos_setup(h, f.qos_flags, f.service_type, f.token_rate, f.peak_bandwidth, f.latency,
                                f.delay_variation);
  });
}

void btm_read_link_policy_complete(const uint8_t* p_evt, uint16_t len) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  // Taken before the event is parsed, so even a malformed answer ends the request and frees the
  // slot.
  tBTM_CMPL_CB* p_cb = take_request(dev.p_rlinkp_cmpl_cb, &dev.rlinkp_timer);
  if (p_cb == nullptr) return;
  hvp::ByteReader r(p_evt, len);
  tBTM_LNK_POLICY_RESULTS res{};
  res.hci_status = r.u8();
  const uint16_t handle = r.u16le() & 0x0FFF;
  const uint16_t settings = r.u16le();
  if (!r.ok() && res.hci_status == HCI_SUCCESS) res.hci_status = HCI_ERR_UNSPECIFIED;  // a short answer is no answer
  if (res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.settings = settings;
    // If the link has gone in the meantime, the result is still delivered, with its address left
    // unset.
    if (const tACL_CONN* p = acl_by_handle(handle)) std::memcpy(res.rem_bda, p->remote_addr, BD_ADDR_LEN);
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  p_cb(&res);
}

void btm_read_rssi_complete(const uint8_t* p_evt, uint16_t len) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  tBTM_CMPL_CB* p_cb = take_request(dev.p_rssi_cmpl_cb, &dev.rssi_timer);
  if (p_cb == nullptr) return;
  hvp::ByteReader r(p_evt, len);
  tBTM_RSSI_RESULT res{};
  res.hci_status = r.u8();
  const uint16_t handle = r.u16le() & 0x0FFF;
  // RSSI is a signed octet: 0xF6 is -10.
  const int8_t rssi = static_cast<int8_t>(r.u8());
  if (!r.ok() && res.hci_status == HCI_SUCCESS) res.hci_status = HCI_ERR_UNSPECIFIED;
  if (res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.rssi = rssi;
    if (const tACL_CONN* p = acl_by_handle(handle)) std::memcpy(res.rem_bda, p->remote_addr, BD_ADDR_LEN);
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  if (btm_cb.trace_level > BT_TRACE_LEVEL_API) {
    LogMsg(kBtmDebug, "BTM RSSI Complete: rssi %d, hci status 0x%02x", res.rssi, res.hci_status);
  }
  p_cb(&res);
}

void btm_read_link_quality_complete(const uint8_t* p_evt, uint16_t len) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  tBTM_CMPL_CB* p_cb = take_request(dev.p_lnk_qual_cmpl_cb, &dev.lnk_quality_timer);
  if (p_cb == nullptr) return;
  hvp::ByteReader r(p_evt, len);
  tBTM_LINK_QUALITY_RESULT res{};
  res.hci_status = r.u8();
  const uint16_t handle = r.u16le() & 0x0FFF;
  const uint8_t lq = r.u8();
  // A truncated event reads as an error, so a missing octet is not delivered as a quality of zero.
  if (!r.ok() && res.hci_status == HCI_SUCCESS) res.hci_status = HCI_ERR_UNSPECIFIED;
  if (res.hci_status == HCI_SUCCESS) {
    res.status = BTM_SUCCESS;
    res.link_quality = lq;
    if (const tACL_CONN* p = acl_by_handle(handle)) std::memcpy(res.rem_bda, p->remote_addr, BD_ADDR_LEN);
  } else {
    res.status = BTM_ERR_PROCESSING;
  }
  if (btm_cb.trace_level > BT_TRACE_LEVEL_API) {
    LogMsg(kBtmDebug, "BTM Link Quality Complete: Link Quality %d, hci status 0x%02x", res.link_quality,
           res.hci_status);
  }
  p_cb(&res);
}

void btm_qos_setup_complete(uint8_t status, uint16_t handle, const FLOW_SPEC* p_flow) {
  tBTM_DEVCB& dev = btm_cb.devcb;
  tBTM_CMPL_CB* p_cb = take_request(dev.p_qossu_cmpl_cb, &dev.qossu_timer);
  if (p_cb == nullptr) return;
  tBTM_QOS_SETUP_CMPL res{};
  res.status = status == HCI_SUCCESS ? BTM_SUCCESS : BTM_ERR_PROCESSING;
  res.hci_status = status;
  res.handle = handle;
  if (p_flow != nullptr) {
    res.flow = *p_flow;
    // The token bucket size is always delivered as zero, whatever the given flow holds. Without a
    // flow, the result keeps its initial one.
    res.flow.token_bucket_size = 0;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
      LogMsg(kBtmDebug, "BTM: p_flow->delay_variation: 0x%02x", res.flow.delay_variation);
    }
  }
  p_cb(&res);
}

void btm_acl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  // A request whose answer never came ends as an HCI error, so its kind is
  // not blocked for good.
  tBTM_DEVCB& dev = btm_cb.devcb;
  // The entry's address identifies the request. take_request empties the slot, so an answer
  // arriving later is ignored; just the status field is filled in for the callback.
  if (p_tle == &dev.rlinkp_timer) {
    if (tBTM_CMPL_CB* p_cb = take_request(dev.p_rlinkp_cmpl_cb, p_tle)) {
      tBTM_LNK_POLICY_RESULTS r{};
      r.status = BTM_ERR_PROCESSING;
      p_cb(&r);
    }
  } else if (p_tle == &dev.rssi_timer) {
    if (tBTM_CMPL_CB* p_cb = take_request(dev.p_rssi_cmpl_cb, p_tle)) {
      tBTM_RSSI_RESULT r{};
      r.status = BTM_ERR_PROCESSING;
      p_cb(&r);
    }
  } else if (p_tle == &dev.lnk_quality_timer) {
    if (tBTM_CMPL_CB* p_cb = take_request(dev.p_lnk_qual_cmpl_cb, p_tle)) {
      tBTM_LINK_QUALITY_RESULT r{};
      r.status = BTM_ERR_PROCESSING;
      p_cb(&r);
    }
  } else if (p_tle == &dev.qossu_timer) {
    if (tBTM_CMPL_CB* p_cb = take_request(dev.p_qossu_cmpl_cb, p_tle)) {
      tBTM_QOS_SETUP_CMPL r{};
      r.status = BTM_ERR_PROCESSING;
      p_cb(&r);
    }  } else if (p_tle == &btm_cb.btm_inq_vars.txpwer_timer) {
    btm_read_linq_tx_power_timeout();  // type 9 also guards the inquiry's transmit-power read
  }
}

// ---------------------------------------------------------------------------
// Paging
// ---------------------------------------------------------------------------

void btm_acl_paging(BT_HDR* p, const BD_ADDR bda) {
  // The buffer belongs to this function from the call on: it is sent, queued or freed on every
  // path.
  if (p == nullptr || bda == nullptr) {
    if (p != nullptr) GKI_freebuf(p);
    return;
  }
  const uint8_t* c = btm_cb.connecting_bda;
  if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
    LogMsg(kBtmDebug, "btm_acl_paging discing:%d, paging:%d BDA: %06x%06x", btm_cb.discing, btm_cb.paging,
           (bda[0] << 16) + (bda[1] << 8) + bda[2], (bda[3] << 16) + (bda[4] << 8) + bda[5]);
  }
  // While a disconnection is in progress no page goes out, not even for a connected peer. The flag
  // is set so that pages arriving after it still line up behind the queued ones.
  if (btm_cb.discing) {
    btm_cb.paging = TRUE;
    GKI_enqueue(&btm_cb.page_queue, p);
    return;
  }
  // A link to this peer exists, so no page is needed, and the command passes without touching the
  // paging state.
  if (BTM_IsAclConnectionUp(bda)) {
    hcic_send_cmd(LOCAL_BR_EDR_CONTROLLER_ID, p);
    return;
  }
  if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
    LogMsg(kBtmDebug, "connecting_bda: %06x%06x", (c[0] << 16) + (c[1] << 8) + c[2], (c[3] << 16) + (c[4] << 8) + c[5]);
  }
  // A command for the peer already being paged may go through; others wait. With A being paged, B
  // is queued, while another command for A is sent at once.
  if (btm_cb.paging && !same_bda(bda, btm_cb.connecting_bda)) {
    GKI_enqueue(&btm_cb.page_queue, p);
    return;
  }
  send_page(p, bda);
  btm_cb.paging = TRUE;
}

void btm_acl_resubmit_page() {
  // Sends the next queued page. The paging flag stays set while one is sent and drops when the
  // queue holds nothing usable.
  while (auto* p = static_cast<BT_HDR*>(GKI_dequeue(&btm_cb.page_queue))) {
    // The peer's address follows the 3-byte command header.
    hvp::ByteReader r(bt_hdr_data(p), p->len);
    r.skip(HCIC_PREAMBLE_SIZE);
    BD_ADDR bda;
    // HCI carries the address lowest octet first, while BD_ADDR holds it highest first.
    r.bytes_reversed(bda, BD_ADDR_LEN);
    if (!r.ok()) {
      GKI_freebuf(p);  // not a page; never ours to send
      continue;
    }
    send_page(p, bda);
    return;
  }
  btm_cb.paging = FALSE;
}

void btm_acl_reset_paging() {
  while (void* p = GKI_dequeue(&btm_cb.page_queue)) GKI_freebuf(p);
  // Cleared together with the queue; if it stayed set, the next page to a different peer would
  // wait behind one that no longer exists.
  btm_cb.paging = FALSE;
}

// Lowering the flag does not send what was queued meanwhile; btm_acl_resubmit_page does that.
void btm_acl_set_discing(BOOLEAN discing) { btm_cb.discing = discing; }

// ---------------------------------------------------------------------------
// RFCOMM server channel numbers
// ---------------------------------------------------------------------------

uint8_t BTM_AllocateSCN() {
  // Number 1 is never handed out.
  for (uint8_t x = 1; x < BTM_MAX_SCN; ++x) {
    // Index x stands for channel x + 1. The search starts at index 1, so the first number given
    // out is 2, and 0 tells the caller that none is free.
    if (!btm_cb.btm_scn[x]) {
      btm_cb.btm_scn[x] = TRUE;
      return static_cast<uint8_t>(x + 1);
    }
  }
  return 0;
}

BOOLEAN BTM_TryAllocateSCN(uint8_t scn) {
  // Refuses 0, which would index before the table, and 1, which BTM_AllocateSCN does not hand out
  // either. A number already taken is refused on the next line.
  if (scn <= 1 || scn >= BTM_MAX_SCN) return FALSE;
  if (btm_cb.btm_scn[scn - 1]) return FALSE;
  btm_cb.btm_scn[scn - 1] = TRUE;
  return TRUE;
}

BOOLEAN BTM_FreeSCN(uint8_t scn) {
  // Keeps the index inside the table. Freeing a number that was not taken also returns TRUE.
  if (scn == 0 || scn > BTM_MAX_SCN) return FALSE;
  btm_cb.btm_scn[scn - 1] = FALSE;
  return TRUE;
}
