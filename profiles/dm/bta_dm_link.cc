// Link events, roles and link policy, signal strength, the local extended
// inquiry response and the AMP auto-switch settings of the device-management
// module. Everything here runs in the protocol task but the busy-level
// callback's posting and the two AMP calls.
#include "profiles/dm/bta_dm_link.h"

#include <array>
#include <cstring>

#include "amp/amp_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

// Turns controller link events into messages, handles them in bta_dm_acl_change, and keeps one
// entry per connected peer in bta_dm_cb.device_list. Link up and link down edit that list, then
// re-run the role choice and the AMP threshold choice, which both read it. Other modules feed the
// same state through bta_dm_rm_cback and bta_dm_policy_cback. The inquiry response is rebuilt
// whole by bta_dm_set_eir from lists held in bta_dm_cb, so the add and remove functions change a
// list first and then call it. Signal strength is read per listed peer, and each answer comes back
// through its own callback.
const uint16_t bta_dm_eir_company_id = 0x001D;

namespace {

constexpr tBT_TRACE_TYPE kError = 0x0500;
constexpr tBT_TRACE_TYPE kWarning = 0x0501;
constexpr tBT_TRACE_TYPE kApi = 0x0502;
constexpr tBT_TRACE_TYPE kEvent = 0x0503;
constexpr tBT_TRACE_TYPE kDebug = 0x0504;
// A relaxed load is enough here, because no other data depends on the order in which the level is
// seen.
uint8_t level() { return appl_trace_level.load(std::memory_order_relaxed); }

constexpr uint16_t kPolicySwitch = 0x0001;  // master/slave switch
constexpr uint16_t kPolicySniffPark = 0x000C;
constexpr uint8_t kIdAv = 18;
constexpr uint8_t kIdAvStream = 19;

// Row 0: {0, rows that follow, scatternet setting}.
constexpr std::array<tBTA_DM_RM, 4> bta_dm_rm_cfg{{
    {0, 3, 1},
    {14, 1, BTA_MASTER_ROLE_ONLY},
    {14, 2, BTA_MASTER_ROLE_ONLY},
    {kIdAv, BTA_ALL_APP_ID, BTA_MASTER_ROLE_PREF},
}};

// Names longer than 50 bytes may be cut to 50. The mask words are full, and there are no flags and
// no manufacturer data, so those two records are skipped with these settings.
constexpr tBTA_DM_EIR_CONF bta_dm_eir_cfg{50, {0xFFFFFFFF, 0xFFFFFFFF}, 0, nullptr, 0, nullptr};

// Rows: transfer size from which AMP pays, auto-switch threshold on BR/EDR,
// on AMP; columns: audio busy, SCO up, two or more ACL links, at most one.
constexpr uint32_t bta_dm_amp_switch_cfg[3][4] = {
    {100000, 225000, 400000, 950000},
    {112000, 252000, 448000, 1064000},
    {40000, 90000, 160000, 380000},
};

// Counts what is left after the two header bytes of the name record, which bta_dm_set_eir does not
// subtract: 222 + 2 + 16 = 240.
constexpr int kEirRoom = 222;        // of the 240 bytes, the last 16 stay free
// Sizes the scratch arrays: 111 UUIDs of two bytes fill 222 bytes, so a list limited by the
// remaining room cannot overrun them.
constexpr uint8_t kMaxUuid16Count = 111;
// Byte 0 holds the number of bytes in use and the other 239 hold records, so the count fits in one
// byte.
constexpr uint8_t kQlmrBlockSize = 240;

bool same(const BD_ADDR a, const BD_ADDR b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }

void sec_cback(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p_data) {
  if (bta_dm_cb.p_sec_cback != nullptr) bta_dm_cb.p_sec_cback(event, p_data);
}

// Updates the stored policy of one peer first and then sends the whole word down, so bits set
// earlier by other callers survive.
void set_peer_policy(tBTA_DM_PEER_DEVICE* p_dev, uint16_t bits, bool set) {
  if (set) {
    p_dev->link_policy = static_cast<uint16_t>(p_dev->link_policy | bits);
  } else {
    p_dev->link_policy = static_cast<uint16_t>(p_dev->link_policy & ~bits);
  }
  BTM_SetLinkPolicy(p_dev->peer_bdaddr, &p_dev->link_policy);
  // A link that may no longer sleep is woken now.
  if (!set && (bits & kPolicySniffPark) != 0) bta_dm_pm_active(p_dev->peer_bdaddr);
}

// Steps of role management that depend on the whole peer list.
void bta_dm_adjust_roles() {
  // Runs after a link comes or goes and after each bta_dm_rm_cback call. It sets the role wanted
  // for the device as a whole and then asks for switches on single links.
  const tBTA_DM_ACTIVE_LINK& list = bta_dm_cb.device_list;
  if (list.count == 0) {
    L2CA_SetDesireRole(BTM_ROLE_SLAVE);
    return;
  }
  const uint8_t scatternet = p_bta_dm_rm_cfg[0].cfg;
  // Master is forced when scatternet is 0, or when audio runs beside another link. With the
  // table's setting of 1, one stream and two links give true, while one stream on a single link
  // gives false.
  const bool master_needed = scatternet == 0 || (bta_dm_cb.cur_av_count != 0 && list.count > 1);
  if (master_needed) L2CA_SetDesireRole(BTM_ROLE_MASTER);
  bool master_chosen = false;
  for (int i = 0; i < list.count; i++) {
    const tBTA_DM_PEER_DEVICE& d = list.peer_device[i];
    if (d.conn_state != BTA_DM_CONNECTED) continue;
    // Without a forced master, the first connected peer that has any role preference is enough to
    // ask for master, and master_chosen keeps the request from being repeated.
    if (!master_needed && !master_chosen && d.pref_role != BTA_ANY_ROLE && scatternet == 1) {
      L2CA_SetDesireRole(BTM_ROLE_MASTER);
      master_chosen = true;
    }
    // With two or more links every connected peer is asked to become slave. With a single link
    // this happens only if its preference is master-only.
    if (d.pref_role == BTA_MASTER_ROLE_ONLY || list.count > 1) BTM_SwitchRole(d.peer_bdaddr, BTM_ROLE_MASTER, nullptr);
  }
  // Slave is requested only after the whole list has been walked, since a later peer could still
  // have called for master.
  if (!master_needed && !master_chosen) L2CA_SetDesireRole(BTM_ROLE_SLAVE);
}

void bta_dm_role_change(const tBTA_DM_ACL_CHANGE& m) {
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
  // A role change for a peer that is not in the list ends here, so neither the other modules nor
  // the application hear of it.
  if (p_dev == nullptr) return;
  const tBTA_DM_ACTIVE_LINK& list = bta_dm_cb.device_list;
  if (level() > 4) {
    LogMsg(kDebug, "bta_dm_acl_change role chg info:x%x new_role:%d dev count:%d", p_dev->info, m.new_role,
           list.count);
  }
  if ((p_dev->info & BTA_DM_DI_AV_ACTIVE) != 0) {
    // A stream on a slave link of a scatternet would stutter: take master back.
    if (m.new_role == BTM_ROLE_SLAVE && list.count > 1 && m.hci_status == 0) {
      BTM_SwitchRole(p_dev->peer_bdaddr, BTM_ROLE_MASTER, nullptr);
      // Clearing the switch bit keeps the peer from moving the role again. The switch above is
      // requested before the bit is cleared.
      bta_dm_policy_cback(BTA_SYS_PLCY_CLR, 0, kPolicySwitch, p_dev->peer_bdaddr);
    } else if (p_bta_dm_cfg->avoid_scatter && m.new_role == BTM_ROLE_MASTER) {
      bta_dm_policy_cback(BTA_SYS_PLCY_CLR, 0, kPolicySwitch, p_dev->peer_bdaddr);
    }
  } else {
    if (level() > 1) LogMsg(kWarning, "bta_dm_check_av:%d", bta_dm_cb.cur_av_count);
    if (bta_dm_cb.cur_av_count != 0) {
      for (int i = 0; i < list.count; i++) {
        const tBTA_DM_PEER_DEVICE& d = list.peer_device[i];
        if (level() > 1) LogMsg(kWarning, "[%d]: state:%d, info:x%x", i, d.conn_state, d.info);
        // The changed link carries no stream, so the loop looks for the one that does. The first
        // streaming peer is made master-side and locked, and the break leaves later ones
        // untouched.
        if (d.conn_state != BTA_DM_CONNECTED || (d.info & BTA_DM_DI_AV_ACTIVE) == 0) continue;
        if (BTM_SwitchRole(d.peer_bdaddr, BTM_ROLE_MASTER, bta_dm_rs_cback) == BTM_CMD_STARTED) {
          bta_dm_cb.rs_event = 0;
        }
        bta_dm_policy_cback(BTA_SYS_PLCY_CLR, 0, kPolicySwitch, d.peer_bdaddr);
        break;
      }
    }
  }
  bta_sys_notify_role_chg(m.bd_addr, m.new_role, m.hci_status);
  tBTA_DM_SEC_CBACK_DATA sec{};
  std::memcpy(sec.role_chg.bd_addr, m.bd_addr, BD_ADDR_LEN);
  sec.role_chg.new_role = m.new_role;
  sec_cback(BTA_DM_ROLE_CHG_EVT, &sec);
}

void bta_dm_link_up(const tBTA_DM_ACL_CHANGE& m) {
  tBTA_DM_ACTIVE_LINK& list = bta_dm_cb.device_list;
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
  // A peer already listed has its entry reused and reset below. When the list is full no entry is
  // made, yet the link-up event still goes to the application.
  if (p_dev == nullptr && list.count < BTA_DM_NUM_PEER_DEVICE) {
    p_dev = &list.peer_device[list.count++];
    std::memset(p_dev, 0, sizeof(*p_dev));
    std::memcpy(p_dev->peer_bdaddr, m.bd_addr, BD_ADDR_LEN);
  }
  if (p_dev != nullptr) {
    // The link starts from the current default policy, so default changes made through
    // bta_dm_policy_cback reach the entries of later links.
    p_dev->link_policy = bta_dm_cb.cur_policy;
    p_dev->conn_state = BTA_DM_CONNECTED;
    p_dev->pref_role = BTA_ANY_ROLE;
    p_dev->info = 0;
    const uint8_t* p_loc = BTM_ReadLocalFeatures();
    const uint8_t* p_rmt = BTM_ReadRemoteFeatures(m.bd_addr);
    // Bit 0x02 of feature byte 5 is sniff subrating. It is used only if both sides report it, and
    // either feature pointer may be null.
    if (p_loc != nullptr && p_rmt != nullptr && (p_loc[5] & 0x02) != 0 && (p_rmt[5] & 0x02) != 0) {
      p_dev->info = BTA_DM_DI_USE_SSR;
    }
    if (level() > 1) LogMsg(kWarning, "info:x%x", p_dev->info);
  }
  tBTA_DM_SEC_CBACK_DATA sec{};
  std::memcpy(sec.link_up.bd_addr, m.bd_addr, BD_ADDR_LEN);
  sec_cback(BTA_DM_LINK_UP_EVT, &sec);
}

void bta_dm_link_down(const tBTA_DM_ACL_CHANGE& m) {
  tBTA_DM_ACTIVE_LINK& list = bta_dm_cb.device_list;
  for (int i = 0; i < list.count; i++) {
    if (!same(list.peer_device[i].peer_bdaddr, m.bd_addr)) continue;
    // Closes the gap so that entries 0 to count - 1 stay in use without holes, which each loop
    // over the list relies on. Pointers into the list taken before this may now refer to another
    // peer.
    for (int j = i; j + 1 < list.count; j++) list.peer_device[j] = list.peer_device[j + 1];
    list.count--;
    break;
  }
  bta_dm_search_link_down(m.bd_addr);
  // While the module is being disabled, the loss of the last link restarts the connection-down
  // timer.
  if (bta_dm_disabling.load() != 0 && BTM_GetNumAclLinks() == 0) bta_dm_disable_restart_conn_down_timer();
  tBTA_DM_SEC_CBACK_DATA sec{};
  std::memcpy(sec.link_down.bd_addr, m.bd_addr, BD_ADDR_LEN);
  sec.link_down.reason = btm_get_acl_disc_reason_code();
  sec_cback(BTA_DM_LINK_DOWN_EVT, &sec);
}

// ---- signal strength -----------------------------------------------------------

void bta_dm_rssi_cback(void* p) {
  const auto* r = static_cast<const tBTM_RSSI_RESULT*>(p);
  // A failed read produces no event, so the application sees a missing report and not a zero
  // value.
  if (r == nullptr || r->status != BTM_SUCCESS) return;
  tBTA_DM_SEC_CBACK_DATA sec{};
  std::memcpy(sec.sig_strength.bd_addr, r->rem_bda, BD_ADDR_LEN);
  // The mask tells the receiver which value is filled in. RSSI and link quality arrive as separate
  // events, even when both were asked for.
  sec.sig_strength.mask = BTA_SIG_STRENGTH_RSSI_MASK;
  sec.sig_strength.rssi_value = r->rssi;
  sec_cback(BTA_DM_SIG_STRENGTH_EVT, &sec);
}

void bta_dm_link_quality_cback(void* p) {
  const auto* r = static_cast<const tBTM_LINK_QUALITY_RESULT*>(p);
  if (r == nullptr || r->status != BTM_SUCCESS) return;
  tBTA_DM_SEC_CBACK_DATA sec{};
  std::memcpy(sec.sig_strength.bd_addr, r->rem_bda, BD_ADDR_LEN);
  sec.sig_strength.mask = BTA_SIG_STRENGTH_LINK_QUALITY_MASK;
  sec.sig_strength.link_quality_value = r->link_quality;
  sec_cback(BTA_DM_SIG_STRENGTH_EVT, &sec);
}

// Declared ahead because the reader arms the timer with this callback and the callback calls the
// reader again.
void bta_dm_signal_strength_timer_cback(void*);

void bta_dm_read_signal_strength() {
  const tBTA_DM_ACTIVE_LINK& list = bta_dm_cb.device_list;
  for (int i = 0; i < list.count; i++) {
    if ((bta_dm_cb.signal_strength_mask & BTA_SIG_STRENGTH_RSSI_MASK) != 0) {
      BTM_ReadRSSI(list.peer_device[i].peer_bdaddr, bta_dm_rssi_cback);
    }
    if ((bta_dm_cb.signal_strength_mask & BTA_SIG_STRENGTH_LINK_QUALITY_MASK) != 0) {
      BTM_ReadLinkQuality(list.peer_device[i].peer_bdaddr, bta_dm_link_quality_cback);
    }
  }
  // The period is in seconds and the timer takes milliseconds, so 5 becomes 5000. Each round arms
  // the next one, and a period of 0 gives a single reading.
  if (bta_dm_cb.signal_strength_period != 0) {
    bta_dm_cb.signal_strength_timer.p_cback = bta_dm_signal_strength_timer_cback;
    bta_sys_start_timer(&bta_dm_cb.signal_strength_timer, 0,
                        static_cast<int32_t>(bta_dm_cb.signal_strength_period) * 1000);
  }
}

void bta_dm_signal_strength_timer_cback(void*) { bta_dm_read_signal_strength(); }

// ---- extended inquiry response --------------------------------------------------

bool timers_hold_eir() { return bta_dm_cb.disable_timer.in_use != 0 || bta_dm_cb.app_ready_timer.in_use != 0; }

bool same_uuid(const tSDP_UUID& a, const tSDP_UUID& b) {
  // Lengths are compared first, so a 16-bit UUID and a 32-bit UUID of equal value count as
  // different. An unknown length matches nothing, not even itself.
  if (a.len != b.len) return false;
  switch (a.len) {
    case LEN_UUID_16:
      return a.uu.uuid16 == b.uu.uuid16;
    case LEN_UUID_32:
      return a.uu.uuid32 == b.uu.uuid32;
    case LEN_UUID_128:
      return std::memcmp(a.uu.uuid128, b.uu.uuid128, LEN_UUID_128) == 0;
    default:
      return false;
  }
}

}  // namespace

const tBTA_DM_RM* const p_bta_dm_rm_cfg = bta_dm_rm_cfg.data();
const tBTA_DM_EIR_CONF* const p_bta_dm_eir_cfg = &bta_dm_eir_cfg;
// Points at rows of four columns: the first index picks the kind of threshold, the second the load
// column held in amp_as_index.
const uint32_t (*const p_bta_dm_amp_switch_cfg)[4] = bta_dm_amp_switch_cfg;

// ---- link events -------------------------------------------------------------------

void bta_dm_bl_change_cback(tBTM_BL_EVENT_DATA* p_data) {
  // The event is copied into a message of its own, since p_bda points at an address the caller
  // owns. If no buffer is available the event is dropped.
  auto* p_msg = static_cast<tBTA_DM_ACL_CHANGE*>(GKI_getbuf(sizeof(tBTA_DM_ACL_CHANGE)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_ACL_CHANGE_EVT;
  p_msg->event = p_data->event;
  switch (p_data->event) {
    case BTM_BL_CONN_EVT:
      p_msg->is_new = TRUE;
      std::memcpy(p_msg->bd_addr, p_data->conn.p_bda, BD_ADDR_LEN);
      break;
    case BTM_BL_DISCN_EVT:
      std::memcpy(p_msg->bd_addr, p_data->discn.p_bda, BD_ADDR_LEN);
      break;
    case BTM_BL_UPDATE_EVT:
      p_msg->busy_level = p_data->update.busy_level;
      break;
    case BTM_BL_ROLE_CHG_EVT:
      p_msg->new_role = p_data->role_chg.new_role;
      p_msg->hci_status = p_data->role_chg.hci_status;
      std::memcpy(p_msg->bd_addr, p_data->role_chg.p_bda, BD_ADDR_LEN);
      break;
    default:
      break;
  }
  // Events not handled in the switch are posted too, and bta_dm_acl_change ignores them. The
  // message must not be touched after this call.
  bta_sys_sendmsg(p_msg);
}

// Returns a pointer into the list itself, so writes through it change the stored peer. It should
// not be kept across a link-down, which moves entries.
tBTA_DM_PEER_DEVICE* bta_dm_find_peer_device(const BD_ADDR peer_addr) {
  for (int i = 0; i < bta_dm_cb.device_list.count; i++) {
    if (same(bta_dm_cb.device_list.peer_device[i].peer_bdaddr, peer_addr)) return &bta_dm_cb.device_list.peer_device[i];
  }
  return nullptr;
}

void bta_dm_acl_change(tBTA_DM_MSG* p_data) {
  const tBTA_DM_ACL_CHANGE& m = p_data->acl_change;
  switch (m.event) {
    case BTM_BL_UPDATE_EVT: {
      tBTA_DM_SEC_CBACK_DATA sec{};
      sec.busy_level.level = m.busy_level;
      sec_cback(BTA_DM_BUSY_LEVEL_EVT, &sec);
      return;
    }
    case BTM_BL_ROLE_CHG_EVT:
      bta_dm_role_change(m);
      return;
    case BTM_BL_CONN_EVT:
      bta_dm_link_up(m);
      break;
    case BTM_BL_DISCN_EVT:
      bta_dm_link_down(m);
      break;
    default:
      return;
  }
  // Reached only for link up and link down, because busy-level and role events return earlier. The
  // list must already be updated, as both calls read its count and flags.
  bta_dm_adjust_roles();
  bta_dm_update_as_threshold();
}

// ---- roles and policy ----------------------------------------------------------------

void bta_dm_rm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr) {
  tBTA_DM_PEER_DEVICE* p_dev = peer_addr != nullptr ? bta_dm_find_peer_device(peer_addr) : nullptr;
  if (status == BTA_SYS_CONN_OPEN && p_dev != nullptr) {
    p_dev->conn_state = BTA_DM_CONNECTED;
    // Row 0 is not a rule: its app_id field holds how many rule rows follow, here 3, so the rules
    // are rows 1 to 3.
    const int rows = p_bta_dm_rm_cfg[0].app_id;
    for (int i = 1; i <= rows; i++) {
      const tBTA_DM_RM& r = p_bta_dm_rm_cfg[i];
      if (r.id != id || (r.app_id != BTA_ALL_APP_ID && r.app_id != app_id)) continue;
      // The preference is only raised, never lowered, so this relies on stronger roles having
      // larger values. The first matching row ends the search, so a specific row must stand before
      // a wildcard row.
      if (r.cfg > p_dev->pref_role) p_dev->pref_role = r.cfg;
      break;
    }
  }
  if ((id == kIdAv || id == kIdAvStream) && (status == BTA_SYS_CONN_BUSY || status == BTA_SYS_CONN_IDLE)) {
    if (p_dev != nullptr) {
      if (status == BTA_SYS_CONN_BUSY) {
        p_dev->info = static_cast<uint8_t>(p_dev->info | BTA_DM_DI_AV_ACTIVE);
      } else {
        p_dev->info = static_cast<uint8_t>(p_dev->info & ~BTA_DM_DI_AV_ACTIVE);
      }
    }
    // For id 18 the app_id argument carries the number of audio streams, which the role choice
    // then reads as cur_av_count.
    if (id == kIdAv) bta_dm_cb.cur_av_count = app_id;
    if (level() > 1) LogMsg(kWarning, "bta_dm_rm_cback:%d, status:%d", bta_dm_cb.cur_av_count, status);
  }
  bta_dm_adjust_roles();
}

void bta_dm_policy_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint16_t policy, const uint8_t* peer_addr) {
  if (level() > 4) LogMsg(kDebug, " bta_dm_policy_cback cmd:%d, policy:0x%x", status, policy);
  tBTA_DM_PEER_DEVICE* p_dev = nullptr;
  if (peer_addr != nullptr) {
    p_dev = bta_dm_find_peer_device(peer_addr);
    // An address that was given but is not listed stops everything, including default-policy
    // changes. A null address passes on, and then only the default cases do anything.
    if (p_dev == nullptr) return;
  }
  switch (status) {
    case BTA_SYS_PLCY_SET:
    case BTA_SYS_PLCY_CLR:
      if (p_dev != nullptr) set_peer_policy(p_dev, policy, status == BTA_SYS_PLCY_SET);
      break;
    case BTA_SYS_PLCY_DEF_SET:
    case BTA_SYS_PLCY_DEF_CLR:
      // One bit per module id in a 32-bit mask.
      if (id >= 32) return;
      if (status == BTA_SYS_PLCY_DEF_SET) {
        bta_dm_cb.role_policy_mask &= ~(1u << id);
        // The mask has a bit for each module that forbids role switches. If modules 18 and 20 both
        // cleared the default, a set from 18 leaves bit 20, and the default stays cleared until 20
        // sets it too.
        if (bta_dm_cb.role_policy_mask != 0) return;
        bta_dm_cb.cur_policy = static_cast<uint16_t>(bta_dm_cb.cur_policy | kPolicySwitch);
      } else {
        bta_dm_cb.cur_policy = static_cast<uint16_t>(bta_dm_cb.cur_policy & ~kPolicySwitch);
        bta_dm_cb.role_policy_mask |= 1u << id;
      }
      BTM_SetDefaultLinkPolicy(bta_dm_cb.cur_policy);
      break;
    default:
      break;
  }
}

void bta_dm_link_policy(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_LINK_POLICY& m = p_data->link_policy;
  if (level() > 4) LogMsg(kDebug, " bta_dm_link_policy set:%d, policy:0x%x", m.set, m.policy_mask);
  tBTA_DM_PEER_DEVICE* p_dev = bta_dm_find_peer_device(m.bd_addr);
  if (p_dev != nullptr) set_peer_policy(p_dev, m.policy_mask, m.set != 0);
}

void bta_dm_signal_strength(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_SIG_STRENGTH& m = p_data->sig_strength;
  // Stopping leaves the mask and period as they were, and a start overwrites both before the first
  // reading.
  if (!m.start) {
    bta_sys_stop_timer(&bta_dm_cb.signal_strength_timer);
    return;
  }
  bta_dm_cb.signal_strength_mask = m.mask;
  bta_dm_cb.signal_strength_period = m.period;
  bta_dm_read_signal_strength();
}

// ---- extended inquiry response ---------------------------------------------------------

void bta_dm_set_eir(const char* local_name) {
  if (timers_hold_eir()) return;
  const char* name = local_name;
  if (name == nullptr) {
    char* p_name = nullptr;
    // Without a name the build goes on and writes an empty name record, so the services are still
    // advertised.
    if (BTM_ReadLocalDeviceName(&p_name) != BTM_SUCCESS || p_name == nullptr) {
      if (level() > 0) LogMsg(kError, "Fail to read local device name for EIR");
    } else {
      name = p_name;
    }
  }
  auto* p_buf = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_2));
  if (p_buf == nullptr) {
    if (level() > 0) LogMsg(kError, "bta_dm_set_eir couldn't allocate buffer");
    return;
  }
  p_buf->offset = 0;
  // The response data starts after the buffer header and the space kept for the command's own
  // leading fields. It is zeroed so that unused bytes go out as 0.
  uint8_t* const p_eir = reinterpret_cast<uint8_t*>(p_buf + 1) + HCIC_EXT_INQ_RESP_DATA_OFFSET;
  std::memset(p_eir, 0, BTM_EIR_LEN);
  if (level() > 4) LogMsg(kDebug, "BTA is generating EIR");
  hvp::ByteWriter w(p_eir, BTM_EIR_LEN);
  const tBTA_DM_EIR_CONF& cfg = *p_bta_dm_eir_cfg;
  int room = kEirRoom;

  // The local name, shortened when the services would not fit beside it.
  if (name == nullptr) {
    w.u8(1);
    w.u8(BTM_EIR_COMPLETE_LOCAL_NAME_TYPE);
  } else {
    size_t len = strnlen(name, BD_NAME_LEN - 1);
    uint8_t uuids[2 * kMaxUuid16Count];
    uint8_t* p = uuids;
    uint8_t n16 = 0;
    // This first call only serves to count the services. The bytes it writes are thrown away, and
    // the list is fetched again once the name length is settled.
    BTM_GetEirSupportedServices(bta_dm_cb.eir_uuid, &p, kMaxUuid16Count, &n16);
    uint8_t type = BTM_EIR_COMPLETE_LOCAL_NAME_TYPE;
    // Name, two header bytes and 2 * n16 must fit in 222, hence 220. With 5 services the limit is
    // 210, so a name of 215 bytes is cut to 50, while one of 50 or less is never cut.
    if (len > cfg.bta_dm_eir_min_name_len && static_cast<int>(len) > 220 - 2 * n16) {
      if (level() > 1) LogMsg(kWarning, "BTA EIR: local name is shortened");
      len = cfg.bta_dm_eir_min_name_len;
      type = BTM_EIR_SHORTENED_LOCAL_NAME_TYPE;
    }
    w.u8(static_cast<uint8_t>(len + 1));
    w.u8(type);
    w.bytes(reinterpret_cast<const uint8_t*>(name), len);
    room -= static_cast<int>(len);
  }

  if (room >= 2) {
    // Two bytes go to the record header. A 20-byte name leaves room 202, so max is 100; 5 UUIDs
    // then take 12 bytes and leave 190 for the 32-bit list.
    const uint8_t max = static_cast<uint8_t>((room - 2) / 2);
    uint8_t uuids[2 * kMaxUuid16Count];
    uint8_t* p = uuids;
    uint8_t n = 0;
    uint8_t type = BTM_GetEirSupportedServices(bta_dm_cb.eir_uuid, &p, max, &n);
    // The header is reserved now and filled in later, because length and type depend on how many
    // UUIDs get written.
    uint8_t* hdr = w.reserve(2);
    w.bytes(uuids, 2u * n);
    // Custom UUIDs are added only if the service list was complete. They share its record and its
    // limit, so n goes on counting from the services.
    if (type == BTM_EIR_COMPLETE_16BITS_UUID) {
      for (const tSDP_UUID& u : bta_dm_cb.custom_uuid) {
        if (u.len != LEN_UUID_16) continue;
        if (n >= max) {
          type = BTM_EIR_MORE_16BITS_UUID;
          break;
        }
        w.u16le(u.uu.uuid16);
        n++;
      }
    }
    if (type == BTM_EIR_MORE_16BITS_UUID && level() > 1) LogMsg(kWarning, "BTA EIR: UUID 16-bit list is truncated");
    if (hdr != nullptr) {
      // The length byte counts the type byte and the data but not itself: 5 UUIDs give 11. With no
      // UUIDs an empty record of length 1 is still written.
      hdr[0] = static_cast<uint8_t>(2 * n + 1);
      hdr[1] = type == BTM_EIR_MORE_16BITS_UUID ? BTM_EIR_MORE_16BITS_UUID_TYPE : BTM_EIR_COMPLETE_16BITS_UUID_TYPE;
    }
    room -= 2 + 2 * n;
  }

  if (room >= 2) {
    // Continuing with room 190, (190 - 2) / 4 allows 47 UUIDs. If there are none, the empty record
    // costs 2 bytes and leaves 188.
    const int max = (room - 2) / 4;
    uint8_t* hdr = w.reserve(2);
    int n = 0;
    uint8_t type = BTM_EIR_COMPLETE_32BITS_UUID_TYPE;
    for (const tSDP_UUID& u : bta_dm_cb.custom_uuid) {
      if (u.len != LEN_UUID_32) continue;
      if (n >= max) {
        type = BTM_EIR_MORE_32BITS_UUID_TYPE;
        if (level() > 1) LogMsg(kWarning, "BTA EIR: UUID 32-bit list is truncated");
        break;
      }
      w.u32le(u.uu.uuid32);
      n++;
    }
    if (hdr != nullptr) {
      hdr[0] = static_cast<uint8_t>(4 * n + 1);
      hdr[1] = type;
    }
    room -= 2 + 4 * n;
  }

  if (room >= 2) {
    const int max = (room - 2) / 16;
    uint8_t* hdr = w.reserve(2);
    int n = 0;
    uint8_t type = BTM_EIR_COMPLETE_128BITS_UUID_TYPE;
    for (const tSDP_UUID& u : bta_dm_cb.custom_uuid) {
      if (u.len != LEN_UUID_128) continue;
      if (n >= max) {
        type = BTM_EIR_MORE_128BITS_UUID_TYPE;
        if (level() > 1) LogMsg(kWarning, "BTA EIR: UUID 128-bit list is truncated");
        break;
      }
      // The bytes are written in reverse because the response carries UUIDs low byte first, as the
      // 16-bit and 32-bit lists do.
      w.bytes_reversed(u.uu.uuid128, LEN_UUID_128);
      n++;
    }
    if (hdr != nullptr) {
      hdr[0] = static_cast<uint8_t>(16 * n + 1);
      hdr[1] = type;
    }
    room -= 2 + 16 * n;
  }

  // The record needs its data plus two bytes, so length + 1 < room is the same as length + 2 <=
  // room.
  if (cfg.bta_dm_eir_flag_len != 0 && cfg.bta_dm_eir_flags != nullptr && cfg.bta_dm_eir_flag_len + 1 < room) {
    w.u8(static_cast<uint8_t>(cfg.bta_dm_eir_flag_len + 1));
    w.u8(BTM_EIR_FLAGS_TYPE);
    w.bytes(cfg.bta_dm_eir_flags, cfg.bta_dm_eir_flag_len);
    room -= 2 + cfg.bta_dm_eir_flag_len;
  }
  uint8_t* p_manu_len = nullptr;
  if (cfg.bta_dm_eir_manufac_spec_len != 0 && cfg.bta_dm_eir_manufac_spec != nullptr &&
      cfg.bta_dm_eir_manufac_spec_len + 1 < room) {
    // The position of the length byte is kept so that the maker's records can be appended to this
    // record and its length raised afterwards.
    p_manu_len = w.reserve(1);
    if (p_manu_len != nullptr) *p_manu_len = static_cast<uint8_t>(cfg.bta_dm_eir_manufac_spec_len + 1);
    w.u8(0xFF);
    w.bytes(cfg.bta_dm_eir_manufac_spec, cfg.bta_dm_eir_manufac_spec_len);
    room -= 2 + cfg.bta_dm_eir_manufac_spec_len;
  }

  // The maker's own records ride in a manufacturer-specific record.
  if (bta_dm_cb.p_qlmr_data != nullptr) {
    const uint8_t total = bta_dm_cb.p_qlmr_data[0];
    // The test covers the larger case, a separate record: total bytes of data plus length, type
    // and a two-byte company identifier make total + 4.
    if (total != 0 && total + 3 < room) {
      if (p_manu_len != nullptr) {
        *p_manu_len = static_cast<uint8_t>(*p_manu_len + total);
        room -= total;
      } else {
        // The length covers type, company identifier and data. A total of 6 gives a length byte of
        // 9 and uses 10 bytes of room.
        w.u8(static_cast<uint8_t>(total + 3));
        w.u8(0xFF);
        w.u16le(bta_dm_eir_company_id);
        room -= total + 4;
      }
      w.bytes(bta_dm_cb.p_qlmr_data + 1, total);
    }
  }
  // A zero length byte ends the list of records for the receiver.
  if (room != 0) w.u8(0);
  BTM_WriteEIR(p_buf);
}

void bta_dm_eir_update_uuid(uint16_t uuid16, uint8_t adding) {
  // UUIDs outside the configured mask are ignored for both adding and removing, so the response is
  // not rebuilt for them.
  if (!BTM_HasEirService(p_bta_dm_eir_cfg->uuid_mask, uuid16)) return;
  if (adding) {
    if (level() > 3) LogMsg(kEvent, "Adding UUID=0x%04X into EIR", uuid16);
    BTM_AddEirService(bta_dm_cb.eir_uuid, uuid16);
  } else {
    if (level() > 3) LogMsg(kEvent, "Removing UUID=0x%04X from EIR", uuid16);
    BTM_RemoveEirService(bta_dm_cb.eir_uuid, uuid16);
  }
  bta_dm_set_eir(nullptr);
  if (level() > 3) {
    LogMsg(kEvent, "bta_dm_eir_update_uuid UUID bit mask=0x%08X %08X", bta_dm_cb.eir_uuid[1], bta_dm_cb.eir_uuid[0]);
  }
}

void bta_dm_update_eir_uuid(tBTA_DM_MSG* p_data) {
  const tBTA_DM_API_UPDATE_EIR_UUID& m = p_data->update_eir_uuid;
  tSDP_UUID* p_free = nullptr;
  tSDP_UUID* p_found = nullptr;
  // The whole array is searched, because removals leave free slots between used ones and a
  // duplicate may sit behind the first free slot. A length of 0 marks a slot as free.
  for (tSDP_UUID& u : bta_dm_cb.custom_uuid) {
    if (u.len == 0) {
      if (p_free == nullptr) p_free = &u;
    } else if (p_found == nullptr && same_uuid(u, m.uuid)) {
      p_found = &u;
    }
  }
  if (m.is_add) {
    if (p_found != nullptr) {
      if (level() > 0) LogMsg(kError, "UUID is already added for EIR");
      return;
    }
    if (p_free == nullptr) {
      if (level() > 0) LogMsg(kError, "No space to add UUID for EIR");
      return;
    }
    // Other lengths are refused, since no list in the response would carry them and a length of 0
    // would leave the slot looking free.
    if (m.uuid.len != LEN_UUID_16 && m.uuid.len != LEN_UUID_32 && m.uuid.len != LEN_UUID_128) return;
    *p_free = m.uuid;
  } else {
    if (p_found == nullptr) {
      if (level() > 0) LogMsg(kError, "UUID is not found for EIR");
      return;
    }
    // Zeroing the entry sets its length to 0, which makes the slot available again.
    std::memset(p_found, 0, sizeof(*p_found));
  }
  bta_dm_set_eir(nullptr);
}

void bta_dm_app_ready_timer_cback(void*) { bta_dm_set_eir(nullptr); }

uint8_t bta_dm_eir_add_qlmr_spec(uint8_t type, uint8_t len, const uint8_t* p_data) {
  if (len != 0 && p_data == nullptr) return 0;
  if (bta_dm_cb.p_qlmr_data == nullptr) {
    bta_dm_cb.p_qlmr_data = static_cast<uint8_t*>(GKI_getbuf(kQlmrBlockSize));
    if (bta_dm_cb.p_qlmr_data == nullptr) {
      if (level() > 0) LogMsg(kError, "bta_dm_eir_add_qlmr_spec(): GKI_getbuf() failed");
      return 0;
    }
    std::memset(bta_dm_cb.p_qlmr_data, 0, kQlmrBlockSize);
  }
  uint8_t* b = bta_dm_cb.p_qlmr_data;
  if (len + b[0] > BTA_DM_QLMR_MAX_DATA) {
    if (level() > 0) LogMsg(kError, "bta_dm_eir_add_qlmr_spec(): Too much data");
    // A block that holds no records, such as one just allocated above, is given back, while a
    // block with earlier records is kept unchanged.
    if (b[0] == 0) {
      GKI_freebuf(b);
      bta_dm_cb.p_qlmr_data = nullptr;
    }
    return 0;
  }
  // Records are stored one after another as type, length and data, starting at byte 1. The writer
  // is limited to what is left of the block after the used bytes.
  hvp::ByteWriter w(b + 1 + b[0], kQlmrBlockSize - 1u - b[0]);
  w.u8(type);
  w.u8(len);
  w.bytes(p_data, len);
  if (!w.ok()) return 0;
  // The used count is raised only after the whole record fitted, so a failed write leaves the
  // earlier records as the valid content.
  b[0] = static_cast<uint8_t>(b[0] + len + 2);
  bta_dm_set_eir(nullptr);
  return 1;
}

uint8_t bta_dm_eir_remove_qlmr_spec(uint8_t type, uint8_t len, const uint8_t* p_data) {
  uint8_t* b = bta_dm_cb.p_qlmr_data;
  if (b == nullptr) {
    if (level() > 0) LogMsg(kError, "bta_dm_eir_remove_qlmr_spec(): No QLMR Aware data");
    return 0;
  }
  if (len != 0 && p_data == nullptr) return 0;
  const size_t used = b[0];
  size_t pos = 0;
  for (;;) {
    // Fewer than two bytes left means no further record header, so the search ends without a
    // match.
    if (pos + 2 > used) {
      if (level() > 0) LogMsg(kError, "bta_dm_eir_remove_qlmr_spec(): Not found");
      return 0;
    }
    const uint8_t t = b[1 + pos];
    const uint8_t l = b[2 + pos];
    // Type, length and data must all agree. The bounds test comes before memcmp, so the comparison
    // stays within the used bytes.
    if (t == type && l == len && pos + 2 + l <= used && std::memcmp(b + 3 + pos, p_data, len) == 0) break;
    pos += 2u + l;
  }
  const size_t rec = 2u + len;
  // Later records slide down over the removed one. With 8 bytes used and a 5-byte record at
  // position 0, 3 bytes move, the count becomes 3 and the 5 bytes behind them are cleared.
  std::memmove(b + 1 + pos, b + 1 + pos + rec, used - pos - rec);
  b[0] = static_cast<uint8_t>(used - rec);
  std::memset(b + 1 + b[0], 0, rec);
  if (b[0] == 0) {
    GKI_freebuf(b);
    bta_dm_cb.p_qlmr_data = nullptr;
  }
  bta_dm_set_eir(nullptr);
  return 1;
}

// ---- AMP auto-switch ------------------------------------------------------------------------

void bta_dm_update_as_threshold() {
  // Column 3, at most one link, is the starting point. The tests below go by priority: a stream
  // outranks SCO, and SCO outranks the number of links.
  uint8_t index = 3;
  bool av_busy = false;
  for (int i = 0; i < bta_dm_cb.device_list.count; i++) {
    if ((bta_dm_cb.device_list.peer_device[i].info & BTA_DM_DI_AV_ACTIVE) != 0) av_busy = true;
  }
  if (av_busy) {
    index = 0;
  } else if (BTM_GetNumScoLinks() != 0) {
    index = 1;
  } else if (BTM_GetNumAclLinks() >= 2) {
    index = 2;
  }
  if (level() > 4) LogMsg(kDebug, "bta_dm_update_as_threshold() amp_as_index old:%d, new:%d", bta_dm_cb.amp_as_index, index);
  // The thresholds are sent down only when the column changes, so repeated link events under the
  // same load cause no AMP call.
  if (index == bta_dm_cb.amp_as_index) return;
  bta_dm_cb.amp_as_index = index;
  // In 64 bits: a weight of a few thousand percent would wrap 32.
  auto scaled = [](uint32_t v) {
    // The weight is a percentage: 50 turns the audio-busy BR/EDR threshold of 112000 into 56000,
    // and 100 leaves it as it is.
    const uint64_t t = static_cast<uint64_t>(bta_dm_cb.amp_as_weight) * v / 100;
    return t > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(t);
  };
  AMP_SetAsThreshold(scaled(p_bta_dm_amp_switch_cfg[1][index]), scaled(p_bta_dm_amp_switch_cfg[2][index]));
}

BOOLEAN BTA_DmNeedAmp(uint32_t transfer_size) {
  // A stored index outside the table falls back to column 3, which keeps the lookup within its
  // four columns.
  const uint8_t index = bta_dm_cb.amp_as_index < 4 ? bta_dm_cb.amp_as_index : 3;
  const uint32_t threshold = p_bta_dm_amp_switch_cfg[0][index];
  if (level() > 2) LogMsg(kApi, "BTA_DmNeedAmp file_size:%d, threshold:%d", transfer_size, threshold);
  // The limit itself counts as enough: a size of 100000 qualifies while audio is busy, but with at
  // most one link it takes 950000. The weight plays no part here.
  return transfer_size >= threshold ? TRUE : FALSE;
}

void BTA_DmSetASWeight(uint16_t weight) {
  if (level() > 2) LogMsg(kApi, "BTA_DmSetASWeight weight:%d%% => %d%%", bta_dm_cb.amp_as_weight, weight);
  bta_dm_cb.amp_as_weight = weight;
}
