// Power-mode arbitration: each party's last request per link, combined by
// fixed precedence into one mode; one mode command in flight for the whole
// controller, the others stored per link and sent as Command Status and Mode
// Change events arrive; mode notices to the registered users.
#include <algorithm>
#include <cstring>

#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

namespace {

constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// Rows: the request already combined; columns: the other one (hold, sniff,
// park). 1 the row wins, 2 the column wins, 3 same mode: merge.
enum : uint8_t { BTM_PM_GET_MD1 = 1, BTM_PM_GET_MD2 = 2, BTM_PM_GET_COMP = 3 };
constexpr uint8_t btm_pm_md_comp_matrix[3][3] = {
    {BTM_PM_GET_COMP, BTM_PM_GET_MD2, BTM_PM_GET_MD2},
    {BTM_PM_GET_MD1, BTM_PM_GET_COMP, BTM_PM_GET_MD1},
    {BTM_PM_GET_MD1, BTM_PM_GET_MD2, BTM_PM_GET_COMP},
};
// The local feature each of hold, sniff and park needs: byte and bit.
constexpr uint8_t btm_pm_mode_off[3] = {0, 0, 1};
constexpr uint8_t btm_pm_mode_msk[3] = {0x40, 0x80, 0x01};

constexpr uint8_t kNoLink = BTM_PM_MAX_LINKS_NONE;

uint8_t base_mode(uint8_t mode) { return static_cast<uint8_t>(mode & ~BTM_PM_MD_FORCE); }
bool forced(const tBTM_PM_PWR_MD& m) { return (m.mode & BTM_PM_MD_FORCE) != 0; }
bool is_active(const tBTM_PM_PWR_MD& m) { return base_mode(m.mode) == BTM_PM_MD_ACTIVE; }

uint8_t acl_index(const BD_ADDR bda) {
  const tACL_CONN* p = btm_bda_to_acl(bda);
  return p != nullptr ? static_cast<uint8_t>(p - btm_cb.acl_db) : kNoLink;
}

bool local_has_mode(uint8_t mode) {
  if (mode < BTM_PM_MD_HOLD || mode > BTM_PM_MD_PARK) return false;
  return (btm_cb.devcb.local_features[btm_pm_mode_off[mode - 1]] & btm_pm_mode_msk[mode - 1]) != 0;
}

// Merges two requests of the same mode; false when the intervals leave no
// room (the link is then to be active).
bool merge(tBTM_PM_PWR_MD* m, const tBTM_PM_PWR_MD& o) {
  m->max = std::min(m->max, o.max);
  m->min = std::max(m->min, o.min);
  m->attempt = std::max(m->attempt, o.attempt);
  m->timeout = std::max(m->timeout, o.timeout);
  return m->max >= m->min;
}

// row against col by the matrix: the winner in *out; false: active.
bool decide(const tBTM_PM_PWR_MD& row, const tBTM_PM_PWR_MD& col, tBTM_PM_PWR_MD* out) {
  switch (btm_pm_md_comp_matrix[base_mode(row.mode) - 1][base_mode(col.mode) - 1]) {
    case BTM_PM_GET_MD1:
      *out = row;
      return true;
    case BTM_PM_GET_MD2:
      *out = col;
      return true;
    default: {
      tBTM_PM_PWR_MD m = row;
      if (!merge(&m, col)) return false;
      *out = m;
      return true;
    }
  }
}

void notify_users(const BD_ADDR bda, uint8_t status, uint16_t value, uint8_t hci_status) {
  for (int yy = 0; yy < BTM_MAX_PM_RECORDS; ++yy) {
    const tBTM_PM_RCB& reg = btm_cb.pm_reg_db[yy];
    if ((reg.mask & BTM_PM_REG_NOTIF) != 0 && reg.cback != nullptr) reg.cback(bda, status, value, hci_status);
  }
}

tBTM_STATUS btm_pm_snd_md_req(uint8_t pm_id, uint8_t link_ind, const tBTM_PM_PWR_MD* p_mode);

// Sends the first link's stored request (the command in flight has ended).
void btm_pm_check_stored() {
  for (uint8_t xx = 0; xx < MAX_L2CAP_LINKS; ++xx) {
    tBTM_PM_MCB& cb = btm_cb.pm_mode_db[xx];
    if ((cb.state & BTM_PM_STORED_MASK) == 0) continue;
    cb.state &= static_cast<uint8_t>(~BTM_PM_STORED_MASK);
    if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) LogMsg(kBtmDebug, "btm_pm_check_stored :%d", xx);
    btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, xx, nullptr);
    break;
  }
}

// The stack's re-look at a link after a Mode Change; stored instead while
// another link's command is in flight, so that only one is ever outstanding.
void recheck_link(uint8_t link_ind) {
  if (btm_cb.pm_pend_link != kNoLink) {
    btm_cb.pm_mode_db[link_ind].state |= BTM_PM_STORED_MASK;
    return;
  }
  btm_pm_snd_md_req(BTM_PM_SET_ONLY_ID, link_ind, nullptr);
}

tBTM_STATUS btm_pm_snd_md_req(uint8_t pm_id, uint8_t link_ind, const tBTM_PM_PWR_MD* p_mode) {
  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[link_ind];
  const tACL_CONN& acl = btm_cb.acl_db[link_ind];
  tBTM_PM_PWR_MD md{};
  btm_pm_compute_mode(pm_id, link_ind, p_mode, &md);

  bool leave_first = false;
  if (md.mode == cb.state) {
    // Nothing to send: nothing left to look at again either, or the flag
    // would hold every later Mode Change's look on this link.
    if (md.mode == BTM_PM_MD_ACTIVE || (cb.interval >= md.min && cb.interval <= md.max)) {
      cb.chg_ind = FALSE;
      return BTM_CMD_STORED;
    }
    cb.chg_ind = TRUE;  // new intervals: out of the mode first, then in again
    leave_first = true;
  } else {
    cb.chg_ind = FALSE;
    if (md.mode != BTM_PM_MD_ACTIVE && cb.state != BTM_PM_MD_ACTIVE) {
      cb.chg_ind = TRUE;
      leave_first = true;
    }
  }

  if (!leave_first && md.mode == BTM_PM_MD_SNIFF && cb.state == BTM_PM_MD_ACTIVE && cb.max_lat != 0) {
    btsnd_hcic_sniff_sub_rate(acl.hci_handle, cb.max_lat, cb.min_rmt_to, cb.min_loc_to);
    cb.max_lat = 0;
  }

  btm_cb.pm_pend_id = pm_id;
  btm_cb.pm_pend_link = kNoLink;
  BOOLEAN sent = FALSE;
  const uint8_t target = leave_first ? static_cast<uint8_t>(BTM_PM_MD_ACTIVE) : md.mode;
  switch (target) {
    case BTM_PM_MD_HOLD:
      sent = btsnd_hcic_hold_mode(acl.hci_handle, md.max, md.min);
      break;
    case BTM_PM_MD_SNIFF:
      sent = btsnd_hcic_sniff_mode(acl.hci_handle, md.max, md.min, md.attempt, md.timeout);
      break;
    case BTM_PM_MD_PARK:
      sent = btsnd_hcic_park_mode(acl.hci_handle, md.max, md.min);
      break;
    default:
      if (cb.state == BTM_PM_MD_SNIFF) {
        sent = btsnd_hcic_exit_sniff_mode(acl.hci_handle);
      } else if (cb.state == BTM_PM_MD_PARK) {
        sent = btsnd_hcic_exit_park_mode(acl.hci_handle);
      }
      break;  // hold cannot be left by command; waiting: nothing to send
  }
  if (!sent) return BTM_NO_RESOURCES;
  btm_cb.pm_pend_link = link_ind;
  return BTM_CMD_STARTED;
}

}  // namespace

void btm_pm_compute_mode(uint8_t pm_id, uint8_t link_ind, const tBTM_PM_PWR_MD* p_mode, tBTM_PM_PWR_MD* p_out) {
  const tBTM_PM_PWR_MD kActive{};
  *p_out = kActive;
  if (p_mode != nullptr && forced(*p_mode)) {  // a forced request wins outright
    *p_out = *p_mode;
    p_out->mode = base_mode(p_out->mode);
    return;
  }
  const tBTM_PM_MCB& cb = btm_cb.pm_mode_db[link_ind];
  const int slots = p_mode != nullptr ? BTM_MAX_PM_RECORDS : BTM_MAX_PM_RECORDS + 1;
  tBTM_PM_PWR_MD m{};
  bool found = false;
  for (int xx = 0; xx < slots; ++xx) {
    if ((btm_cb.pm_reg_db[xx].mask & BTM_PM_REG_SET) == 0) continue;
    const tBTM_PM_PWR_MD& req = cb.req_mode[xx];
    if (is_active(req)) return;  // any request for active (or none yet) wins
    if (!found) {
      m = req;
      found = true;
      continue;
    }
    if (forced(m)) {
      // m stays
    } else if (forced(req)) {
      m = req;
    } else if (!decide(m, req, &m)) {
      return;
    }
    m.mode = base_mode(m.mode);
  }
  if (!found) {
    if (p_mode != nullptr) {
      *p_out = *p_mode;
      p_out->mode = base_mode(p_out->mode);
    }
    return;
  }
  if (p_mode != nullptr && pm_id == BTM_PM_SET_ONLY_ID) {
    if (is_active(*p_mode) || is_active(m)) return;
    if (forced(*p_mode)) {
      m = *p_mode;
    } else if (!forced(m) && !decide(*p_mode, m, &m)) {
      return;
    }
  }
  m.mode = base_mode(m.mode);
  *p_out = m;
}

tBTM_STATUS BTM_PmRegister(uint8_t mask, uint8_t* p_pm_id, tBTM_PM_STATUS_CBACK* p_cb) {
  if (p_pm_id == nullptr) return BTM_ILLEGAL_VALUE;
  if ((mask & BTM_PM_DEREG) != 0) {
    if (*p_pm_id >= BTM_MAX_PM_RECORDS) return BTM_ILLEGAL_VALUE;
    btm_cb.pm_reg_db[*p_pm_id].mask = 0;
    return BTM_SUCCESS;
  }
  for (uint8_t xx = 0; xx < BTM_MAX_PM_RECORDS; ++xx) {
    tBTM_PM_RCB& reg = btm_cb.pm_reg_db[xx];
    if (reg.mask != 0) continue;
    if ((mask & BTM_PM_REG_NOTIF) != 0) {
      if (p_cb == nullptr) return BTM_ILLEGAL_VALUE;
      reg.cback = p_cb;
    }
    reg.mask = mask;
    *p_pm_id = xx;
    return BTM_SUCCESS;
  }
  return BTM_NO_RESOURCES;
}

tBTM_STATUS BTM_SetPowerMode(uint8_t pm_id, const BD_ADDR remote_bda, const tBTM_PM_PWR_MD* p_mode) {
  if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING && remote_bda != nullptr) {
    LogMsg(kBtmApi, "BTM_SetPowerMode: pm_id %d BDA: %08x mode:0x%x", pm_id,
           (remote_bda[2] << 24) + (remote_bda[3] << 16) + (remote_bda[4] << 8) + remote_bda[5],
           p_mode != nullptr ? p_mode->mode : 0);
  }
  if (p_mode == nullptr) return BTM_ILLEGAL_VALUE;
  const uint8_t ind = acl_index(remote_bda);
  if (ind == kNoLink) return BTM_UNKNOWN_ADDR;
  if (pm_id >= BTM_MAX_PM_RECORDS) pm_id = BTM_PM_SET_ONLY_ID;
  const uint8_t mode = base_mode(p_mode->mode);
  if (mode != BTM_PM_MD_ACTIVE && !local_has_mode(mode)) return BTM_MODE_UNSUPPORTED;

  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[ind];
  // While this link's own mode command is out, its state is about to change:
  // the request is kept and looked at again when the Mode Change comes.
  if (mode == cb.state && btm_cb.pm_pend_link != ind) {
    if (mode == BTM_PM_MD_ACTIVE) return BTM_SUCCESS;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
      LogMsg(kBtmDebug, "BTM_SetPowerMode: mode:0x%x interval %d max:%d, min:%d", p_mode->mode, cb.interval,
             p_mode->max, p_mode->min);
    }
    const bool satisfied = forced(*p_mode) ? (p_mode->min <= cb.interval && cb.interval <= p_mode->max)
                                           : (cb.interval <= p_mode->max);
    if (satisfied) return BTM_SUCCESS;
  }

  const bool in_flight = btm_cb.pm_pend_link != kNoLink;
  if (pm_id != BTM_PM_SET_ONLY_ID) {
    if ((btm_cb.pm_reg_db[pm_id].mask & BTM_PM_REG_SET) != 0) {
      cb.req_mode[pm_id] = *p_mode;
      cb.chg_ind = TRUE;
    }
  } else if (in_flight) {
    cb.req_mode[BTM_PM_SET_ONLY_SLOT] = *p_mode;
    btm_cb.pm_reg_db[BTM_PM_SET_ONLY_SLOT].mask |= BTM_PM_REG_SET;
    cb.chg_ind = TRUE;
  }

  const uint8_t state = static_cast<uint8_t>(cb.state & ~BTM_PM_STORED_MASK);
  const bool held_or_waiting = state == BTM_PM_MD_HOLD || state == BTM_PM_STS_PENDING;
  if (!held_or_waiting && !in_flight) return btm_pm_snd_md_req(pm_id, ind, p_mode);

  if (btm_cb.pm_pend_link != ind || held_or_waiting) {
    cb.state |= BTM_PM_STORED_MASK;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) LogMsg(kBtmDebug, "btm_pm state stored:%d", ind);
  }
  return BTM_CMD_STORED;
}

tBTM_STATUS BTM_ReadPowerMode(const BD_ADDR remote_bda, uint8_t* p_mode) {
  const uint8_t ind = acl_index(remote_bda);
  if (ind == kNoLink) return BTM_UNKNOWN_ADDR;
  if (p_mode != nullptr) *p_mode = btm_cb.pm_mode_db[ind].state;
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_SetSsrParams(const BD_ADDR remote_bda, uint16_t max_lat, uint16_t min_rmt_to, uint16_t min_loc_to) {
  const uint8_t ind = acl_index(remote_bda);
  if (ind == kNoLink) return BTM_UNKNOWN_ADDR;
  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[ind];
  if (cb.state == BTM_PM_MD_ACTIVE || cb.state == BTM_PM_MD_SNIFF) {
    return btsnd_hcic_sniff_sub_rate(btm_cb.acl_db[ind].hci_handle, max_lat, min_rmt_to, min_loc_to)
               ? BTM_SUCCESS
               : BTM_NO_RESOURCES;
  }
  cb.max_lat = max_lat;
  cb.min_rmt_to = min_rmt_to;
  cb.min_loc_to = min_loc_to;
  return BTM_CMD_STORED;
}

BOOLEAN BTM_IsPowerManagerOn() { return TRUE; }

void btm_pm_sm_alloc(uint8_t ind) {
  if (ind >= MAX_L2CAP_LINKS) return;
  btm_cb.pm_mode_db[ind] = tBTM_PM_MCB{};
  btm_cb.pm_mode_db[ind].state = BTM_PM_MD_ACTIVE;
}

void btm_pm_reset() {
  const uint8_t id = btm_cb.pm_pend_id;
  if (btm_cb.pm_pend_link != kNoLink && id < BTM_MAX_PM_RECORDS &&
      (btm_cb.pm_reg_db[id].mask & BTM_PM_REG_NOTIF) != 0 && btm_cb.pm_reg_db[id].cback != nullptr) {
    btm_cb.pm_reg_db[id].cback(btm_cb.acl_db[btm_cb.pm_pend_link].remote_addr, BTM_PM_STS_ERROR, BTM_DEV_RESET, 0);
  }
  for (int xx = 0; xx < BTM_MAX_PM_RECORDS; ++xx) btm_cb.pm_reg_db[xx] = tBTM_PM_RCB{};
  btm_cb.pm_pend_link = kNoLink;
}

void btm_pm_proc_cmd_status(uint8_t status) {
  const uint8_t link = btm_cb.pm_pend_link;
  if (link == kNoLink) return;
  uint8_t pm_status = BTM_PM_STS_ERROR;
  if (status == HCI_SUCCESS) {
    btm_cb.pm_mode_db[link].state = BTM_PM_STS_PENDING;
    pm_status = BTM_PM_STS_PENDING_NOTICE;
  }
  const uint8_t id = btm_cb.pm_pend_id;
  if (id < BTM_MAX_PM_RECORDS && (btm_cb.pm_reg_db[id].mask & BTM_PM_REG_NOTIF) != 0 &&
      btm_cb.pm_reg_db[id].cback != nullptr) {
    btm_cb.pm_reg_db[id].cback(btm_cb.acl_db[link].remote_addr, pm_status, 0, status);
  }
  btm_cb.pm_pend_link = kNoLink;
  btm_pm_check_stored();
}

void btm_pm_proc_mode_change(uint8_t hci_status, uint16_t hci_handle, uint8_t mode, uint16_t interval) {
  const uint8_t xx = btm_handle_to_acl_index(hci_handle);
  if (xx >= MAX_L2CAP_LINKS) return;
  tBTM_PM_MCB& cb = btm_cb.pm_mode_db[xx];
  tACL_CONN& acl = btm_cb.acl_db[xx];
  const uint8_t old_state = cb.state;
  cb.state = mode;
  cb.interval = interval;
  if (mode == BTM_PM_MD_ACTIVE) {
    if (BTM_GetNumScoLinks() == 0 && acl.sco_pkt_types_mask_saved != 0) {
      if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
        LogMsg(kBtmDebug, "btm mode change AFTER unsniffing; hci hdl 0x%x, types 0x%02x/0x%02x", hci_handle,
               acl.pkt_types_mask, acl.sco_pkt_types_mask_saved);
      }
      if (btsnd_hcic_change_conn_type(hci_handle, acl.sco_pkt_types_mask_saved)) {
        acl.pkt_types_mask = acl.sco_pkt_types_mask_saved;
      }
      acl.sco_pkt_types_mask_saved = 0;
    }
    // A hold request is used once.
    for (tBTM_PM_PWR_MD& req : cb.req_mode) {
      if (base_mode(req.mode) == BTM_PM_MD_HOLD) req.mode = BTM_PM_MD_ACTIVE;
    }
  }

  if ((old_state & BTM_PM_STORED_MASK) != 0) {
    recheck_link(xx);
  } else {
    // The first link to look at again; one that turns out to need nothing
    // passes the turn on, so no link waits behind it for ever.
    for (uint8_t zz = 0; zz < MAX_L2CAP_LINKS; ++zz) {
      if (!btm_cb.pm_mode_db[zz].chg_ind || !btm_cb.acl_db[zz].in_use) continue;
      recheck_link(zz);
      if (btm_cb.pm_pend_link != kNoLink || (btm_cb.pm_mode_db[zz].state & BTM_PM_STORED_MASK) != 0 ||
          btm_cb.pm_mode_db[zz].chg_ind) {
        break;
      }
    }
  }
  notify_users(acl.remote_addr, mode, interval, hci_status);
  btm_cont_rswitch_or_chglinkkey(&acl, btm_find_dev(acl.remote_addr), hci_status);
}

void btm_pm_proc_ssr_evt(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t status = r.u8();
  const uint16_t handle = r.u16le() & 0x0FFF;
  r.u16le();  // maximum transmit latency
  const uint16_t max_rx_lat = r.u16le();
  if (!r.ok()) return;
  const uint8_t xx = btm_handle_to_acl_index(handle);
  if (xx >= MAX_L2CAP_LINKS) return;
  const uint16_t use_ssr = max_rx_lat != btm_cb.pm_mode_db[xx].interval ? 1 : 0;
  notify_users(btm_cb.acl_db[xx].remote_addr, BTM_PM_STS_SSR, use_ssr, status);
}
