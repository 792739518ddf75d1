// Power policy: per connected peer, the mode its ACL link should be in,
// chosen from what the profiles report through the power-management hook
// and the policy row each profile connection follows. The device
// manager's power-mode combiner carries out what is chosen.
#include <cstring>

#include "amp/amp_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_co.h"
#include "profiles/dm/bta_dm_int.h"
#include "runtime/gki/bt_trace.h"

// A profile's status report enters at bta_dm_pm_cback, which updates this table of live profile
// connections and has bta_dm_pm_set_mode weigh the peer's entries against each other. The winning
// action is either requested at once or put off with a timer slot in bta_dm_cb. Timer expiries and
// the combiner's status reports are posted as messages, and bta_dm_pm_timer and
// bta_dm_pm_btm_status handle them and can run the choice again. Modes a link refused are
// remembered in its peer record and left out of later choices. bta_dm_init_pm has to come first,
// since it empties the table and registers for the pm_id that mode requests carry.
tBTA_DM_CONNECTED_SRVCS bta_dm_conn_srvcs;

namespace {

constexpr tBT_TRACE_TYPE kError = 0x0500;
constexpr tBT_TRACE_TYPE kWarning = 0x0501;
constexpr tBT_TRACE_TYPE kEvent = 0x0503;
constexpr tBT_TRACE_TYPE kDebug = 0x0504;
uint8_t level() { return appl_trace_level.load(std::memory_order_relaxed); }

constexpr uint8_t kIdHh = 23;
constexpr uint8_t kIdAv = 18;
constexpr uint8_t kParkRow = 5;          // the park request in the mode table
constexpr uint8_t kModeMask = 0xF0;      // mode code without its parameter row
constexpr uint8_t kLowPowerModes = BTA_DM_PM_PARK | BTA_DM_PM_SNIFF;
constexpr uint16_t kPolicySniff = 0x0004;     // link-policy bits
constexpr uint16_t kPolicyHoldOnly = 0x0002;
constexpr uint16_t kPolicyNoSniff = 0x000B;  // role switch, hold, park
constexpr uint16_t kObexUuid = 0x0008;
constexpr tAMP_CONN_CRITERIA kAmpAutoSwitch = 0x80000005;
constexpr tAMP_CONN_CRITERIA kAmpNever = 0;

bool same(const BD_ADDR a, const BD_ADDR b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }

// The first configuration row of (module, application), 0 when none.
int cfg_row(uint8_t id, uint8_t app_id) {
  // Row 0 is a header whose app_id field holds the number of rows after it, which is also why 0
  // can mean "no match". With the present table (9, 1) gives row 2, while (9, 3) gives 0, because
  // that row names application 1 only.
  const int rows = p_bta_dm_pm_cfg[0].app_id;
  for (int i = 1; i <= rows; i++) {
    const tBTA_DM_PM_CFG& r = p_bta_dm_pm_cfg[i];
    if (r.id == id && (r.app_id == BTA_ALL_APP_ID || r.app_id == app_id)) return i;
  }
  return 0;
}

// The row must be a nonzero result of cfg_row. The header row would pass unnoticed and yield
// policy 0.
const tBTA_DM_PM_SPEC& policy_of(int row) { return p_bta_dm_pm_spec[p_bta_dm_pm_cfg[row].spec_idx]; }

void stop_slot(int i) {
  if (level() > 1) LogMsg(kWarning, "stop dm_pm_timer:%d", i);
  bta_sys_stop_timer(&bta_dm_cb.pm_timer[i].timer);
  bta_dm_cb.pm_timer[i].in_use = FALSE;
}

void bta_dm_pm_timer_cback(void* p_tle) {
  if (level() > 1) LogMsg(kWarning, "dm_pm_timer expires");
  // The timer hands over only its own address, so the slot, and with it the peer, is found by
  // comparing addresses.
  for (int i = 0; i < BTA_DM_NUM_PM_TIMER; i++) {
    tBTA_PM_TIMER& slot = bta_dm_cb.pm_timer[i];
    if (!slot.in_use || p_tle != &slot.timer) continue;
    if (level() > 1) LogMsg(kWarning, "dm_pm_timer expires %d", i);
    // Freed before the buffer is requested, so a failed allocation can't leave the slot taken. The
    // address in it stays readable for the copy below.
    slot.in_use = FALSE;
    auto* p_msg = static_cast<tBTA_DM_PM_TIMER*>(GKI_getbuf(sizeof(tBTA_DM_PM_TIMER)));
    if (p_msg == nullptr) return;
    std::memset(p_msg, 0, sizeof(*p_msg));
    p_msg->hdr.event = BTA_DM_PM_TIMER_EVT;
    std::memcpy(p_msg->bd_addr, slot.peer_bdaddr, BD_ADDR_LEN);
    bta_sys_sendmsg(p_msg);
    return;
  }
}

void bta_dm_pm_ssr(const BD_ADDR peer_addr) {
  uint8_t ssr = 0;
  for (int i = 0; i < bta_dm_conn_srvcs.count; i++) {
    const tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[i];
    if (!same(s.peer_bdaddr, peer_addr)) continue;
    const int row = cfg_row(s.id, s.app_id);
    if (row == 0) continue;
    if (level() > 3) LogMsg(kEvent, "bta_dm_pm_ssr conn_srvc id:%d, app_id:%d", s.id, s.app_id);
    // The highest index wins because the rows from 1 on go from the longest latency to the
    // shortest. A peer with HID host (1, 1600 slots) and audio gateway (2, 1200 slots) gets 1200,
    // which suits both.
    if (policy_of(row).ssr > ssr) ssr = policy_of(row).ssr;
  }
  const tBTA_DM_SSR_SPEC& p = p_bta_dm_ssr_spec[ssr];
  if (level() > 1) LogMsg(kWarning, "bta_dm_pm_ssr:%d, lat:%d", ssr, p.max_lat);
  // Row 0 has latency 0, so a peer without any matching connection has no parameters sent.
  if (p.max_lat != 0) BTM_SetSsrParams(peer_addr, p.max_lat, p.min_rmt_to, p.min_loc_to);
}

void bta_dm_pm_park(const BD_ADDR peer_addr) {
  uint8_t mode = 0;
  // Only a successful read that says "parked" skips the request; if the mode can't be read, park
  // is requested anyway.
  if (BTM_ReadPowerMode(peer_addr, &mode) == BTM_SUCCESS && mode == BTM_PM_MD_PARK) return;
  BTM_SetPowerMode(bta_dm_cb.pm_id, peer_addr, &p_bta_dm_pm_md[kParkRow]);
}

void bta_dm_pm_sniff(tBTA_DM_PEER_DEVICE* p_peer, uint8_t row) {
  uint8_t mode = 0;
  BTM_ReadPowerMode(p_peer->peer_bdaddr, &mode);
  if (level() > 4) LogMsg(kDebug, "bta_dm_pm_sniff cur:%d, idx:%d, info:x%x", mode, row, p_peer->info);
  // A link already in sniff with subrating in use is left alone. Without subrating the request
  // goes on, as the row may differ from the one in force.
  if (mode == BTM_PM_MD_SNIFF && (p_peer->info & BTA_DM_DI_USE_SSR) != 0) return;
  // A copy, because the force bit belongs to this one request and the table is constant.
  tBTM_PM_PWR_MD md = p_bta_dm_pm_md[row];
  // The link is in a sniff that this side asked for, so new parameters are requested with the
  // force flag.
  if ((p_peer->info & BTA_DM_DI_INT_SNIFF) != 0) md.mode = static_cast<uint8_t>(md.mode | BTM_PM_MD_FORCE);
  const tBTM_STATUS st = BTM_SetPowerMode(bta_dm_cb.pm_id, p_peer->peer_bdaddr, &md);
  // Both results mean the request was taken. The flag set here lets bta_dm_pm_btm_status tell our
  // own sniff from one the peer began; on any other result the flags stay as they were.
  if (st == BTM_CMD_STARTED || st == BTM_CMD_STORED) {
    p_peer->info = static_cast<uint8_t>((p_peer->info & ~(BTA_DM_DI_INT_SNIFF | BTA_DM_DI_ACP_SNIFF)) |
                                        BTA_DM_DI_SET_SNIFF);
  }
}

// Chooses and applies (or schedules) the mode of one peer's link.
void bta_dm_pm_set_mode(const BD_ADDR peer_addr, bool timed_out) {
  // With timed_out set the delay has already been served and the mode is applied now; otherwise an
  // action with a time-out is only scheduled.
  if (bta_dm_cb.device_list.count == 0) return;
  tBTA_DM_PEER_DEVICE* p_peer = bta_dm_find_peer_device(peer_addr);
  if (p_peer == nullptr || bta_dm_conn_srvcs.count == 0) return;

  uint8_t allowed = 0, candidates = 0, mode = BTA_DM_PM_NO_ACTION;
  uint16_t timeout = 0;
  for (int i = 0; i < bta_dm_conn_srvcs.count; i++) {
    const tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[i];
    if (!same(s.peer_bdaddr, peer_addr)) continue;
    const int row = cfg_row(s.id, s.app_id);
    // The state is used as an index into the action table, so it is checked against the table's
    // size first.
    if (row == 0 || s.state >= BTA_DM_PM_NUM_EVTS) continue;
    const tBTA_DM_PM_SPEC& sp = policy_of(row);
    // The masks are joined, so a mode counts as allowed when any one of the peer's connections
    // allows it.
    allowed |= sp.allow_mask;
    if (level() > 4) LogMsg(kDebug, "bta_dm_pm_set_mode: srvcsid: %d, state: %d, j: %d", s.id, s.state, row);
    const tBTA_DM_PM_ACTN* p_act = &sp.actn_tbl[s.state][0];
    // Only the mode bits are compared, not the parameter row, so one refused sniff rules out sniff
    // with every row. The second action is then tried, and if that was refused too, the connection
    // has no say.
    if ((p_act->power_mode & kLowPowerModes & p_peer->pm_mode_failed) != 0) {
      p_act = &sp.actn_tbl[s.state][1];
      if ((p_act->power_mode & kLowPowerModes & p_peer->pm_mode_failed) != 0) continue;
    }
    candidates |= p_act->power_mode;
    // The larger code wins and brings its own time-out. Sniff row 2 after 7000 ms against sniff
    // row 4 after 5000 ms gives row 4 and 5000. On equal codes the earlier entry's time-out is
    // kept.
    if (p_act->power_mode > mode) {
      mode = p_act->power_mode;
      timeout = p_act->timeout;
    }
  }

  if ((mode & kLowPowerModes) != 0 && (mode & allowed) == 0) {
    // The winner is not allowed, so what remains is the low-power modes that are both wanted and
    // allowed. The mask also drops the row number, so a sniff chosen here uses row 0.
    mode = static_cast<uint8_t>(allowed & candidates & kLowPowerModes);
    if (mode == 0) return;
  }

  if (!timed_out && timeout > 0) {
    for (int i = 0; i < BTA_DM_NUM_PM_TIMER; i++) {
      tBTA_PM_TIMER& slot = bta_dm_cb.pm_timer[i];
      if (slot.in_use) continue;
      // The slot records the peer but not the mode. On expiry the choice is made afresh, so
      // reports that came in meanwhile count.
      slot.in_use = TRUE;
      std::memcpy(slot.peer_bdaddr, peer_addr, BD_ADDR_LEN);
      slot.timer.p_cback = bta_dm_pm_timer_cback;
      bta_sys_start_timer(&slot.timer, 0, timeout);
      if (level() > 1) LogMsg(kWarning, "start dm_pm_timer:%d, %d", i, timeout);
      return;
    }
    if (level() > 1) LogMsg(kWarning, "bta_dm_act dm_pm_timer no more");
    return;
  }

  if ((mode & kModeMask) == BTA_DM_PM_PARK) {
    // Noted before the request, so that a later refusal can be charged to the right mode.
    p_peer->pm_mode_attempted = BTA_DM_PM_PARK;
    bta_dm_pm_park(peer_addr);
  } else if ((mode & kModeMask) == BTA_DM_PM_SNIFF || (mode & kModeMask) == kLowPowerModes) {
    // The sniff bit is missing while bta_dm_pm_hid_sniff_workaround_on_sco holds a HID link out of
    // sniff. This also stops a sniff that was scheduled before the bit was taken away.
    if ((p_peer->link_policy & kPolicySniff) == 0) {
      if (level() > 4) LogMsg(kDebug, "bta_dm_pm_set_mode: Link policy disallows SNIFF, ignore request");
      return;
    }
    p_peer->pm_mode_attempted = BTA_DM_PM_SNIFF;
    // The low four bits of the code are the row in the mode table.
    bta_dm_pm_sniff(p_peer, static_cast<uint8_t>(mode & 0x0F));
  } else if (mode == BTA_DM_PM_ACTIVE) {
    bta_dm_pm_active(peer_addr);
  }
}

bool bta_dm_is_sco_active() {
  bool active = false;
  for (int i = 0; i < bta_dm_conn_srvcs.count; i++) {
    const tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[i];
    // An entry holds only the latest status of its connection, so this asks whether the audio
    // gateway's last recorded report was SCO open.
    if (s.id == BTA_ID_AG && s.state == BTA_SYS_SCO_OPEN) {
      active = true;
      break;
    }
  }
  if (level() > 4) LogMsg(kDebug, "bta_dm_is_sco_active: SCO active: %d", active ? 1 : 0);
  return active;
}

// HID links may not sniff while a call's SCO runs: they would starve it.
void bta_dm_pm_hid_sniff_workaround_on_sco(bool sco_active) {
  for (int i = 0; i < bta_dm_conn_srvcs.count; i++) {
    const tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[i];
    if (s.id != kIdHh) continue;
    if (level() > 4) {
      LogMsg(kDebug, "%s: SCO status change(Active: %d), modify HID link policy. state: %d",
             "bta_dm_pm_hid_sniff_workaround_on_sco", sco_active ? 1 : 0, s.state);
    }
    tBTA_DM_PEER_DEVICE* p_peer = bta_dm_find_peer_device(s.peer_bdaddr);
    if (sco_active) {
      // The link is woken explicitly, since a policy without sniff does not by itself end a sniff
      // already running.
      bta_dm_pm_active(s.peer_bdaddr);
      // Clears just the sniff bit: 0x000F becomes 0x000B. The peer record gets the same value,
      // because bta_dm_pm_set_mode checks it there.
      uint16_t policy = static_cast<uint16_t>(bta_dm_cb.cur_policy & kPolicyNoSniff);
      if (p_peer != nullptr) p_peer->link_policy = policy;
      BTM_SetLinkPolicy(s.peer_bdaddr, &policy);
    } else {
      uint16_t policy = bta_dm_cb.cur_policy;
      if (p_peer != nullptr) p_peer->link_policy = policy;
      BTM_SetLinkPolicy(s.peer_bdaddr, &policy);
      // With sniff permitted again the mode is chosen anew, as the link was left active during the
      // call.
      bta_dm_pm_set_mode(s.peer_bdaddr, false);
    }
  }
}

bool bta_dm_pm_is_amp_allowed() {
  bool allowed = true;
  for (int i = 0; i < bta_dm_conn_srvcs.count && allowed; i++) {
    const tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[i];
    // One conflicting connection on any peer is enough. HID counts even when idle, audio/video
    // only while busy.
    if ((s.id == BTA_ID_AG && s.state == BTA_SYS_SCO_OPEN) || (s.id == kIdAv && s.state == BTA_SYS_CONN_BUSY) ||
        (s.id == kIdHh &&
         (s.state == BTA_SYS_CONN_OPEN || s.state == BTA_SYS_CONN_IDLE || s.state == BTA_SYS_CONN_BUSY))) {
      allowed = false;
    }
  }
  if (level() > 3) LogMsg(kEvent, "bta_dm_pm_is_amp_allowed: AMP allowed: %d", allowed ? 1 : 0);
  return allowed;
}

// Object transfers keep off AMP while SCO, HID or streaming audio need the air.
void bta_dm_pm_amp_workaround(tBTA_SYS_CONN_STATUS status, uint8_t id) {
  // An AMP report is grouped with SCO because, like SCO, it matters whichever profile sent it. The
  // other two cases depend on the profile id.
  const bool sco = status == BTA_SYS_SCO_OPEN || status == BTA_SYS_SCO_CLOSE || status == BTA_SYS_CONN_AMP;
  const bool hid = id == kIdHh && (status == BTA_SYS_CONN_OPEN || status == BTA_SYS_CONN_CLOSE);
  const bool av = id == kIdAv && (status == BTA_SYS_CONN_IDLE || status == BTA_SYS_CONN_BUSY);
  if (!sco && !hid && !av) return;

  bool disable = false;
  if (status == BTA_SYS_SCO_OPEN) {
    disable = true;
    if (level() > 0) LogMsg(kError, "bta_dm_pm_cback: AMP workaround on SCO. Disable: %d", 1);
  } else if (status == BTA_SYS_CONN_AMP) {
    // The table already holds the new AMP entry at this point, but that state matches none of the
    // conflicts, so only other connections can forbid it.
    disable = !bta_dm_pm_is_amp_allowed();
    if (disable && level() > 0) {
      LogMsg(kError, "bta_dm_pm_cback: AMP connection while an HID/SCO/AV connection is active. Disallow AMP");
    }
  }
  if (id == kIdHh) {
    // HID opening takes transfers off AMP and HID closing lets them switch again. Audio/video
    // below does the same with busy and idle.
    disable = status == BTA_SYS_CONN_OPEN;
    if (level() > 0) LogMsg(kError, "bta_dm_pm_cback: AMP workaround on HID. Disable: %d", disable ? 1 : 0);
  } else if (id == kIdAv) {
    disable = status == BTA_SYS_CONN_BUSY;
    if (level() > 0) LogMsg(kError, "bta_dm_pm_cback: AMP workaround on AV. Disable: %d", disable ? 1 : 0);
  }

  tSDP_UUID uuid{};
  uuid.len = LEN_UUID_16;
  uuid.uu.uuid16 = kObexUuid;
  // The loop covers all peers, not just the reporting one, since the radio is shared between them.
  for (int i = 0; i < bta_dm_conn_srvcs.count; i++) {
    const tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[i];
    // Turning AMP off concerns only connections that are on it now; turning it on again is told to
    // every entry.
    if (disable && s.state != BTA_SYS_CONN_AMP) continue;
    const tAMP_CONN_CRITERIA crit = disable ? kAmpNever : kAmpAutoSwitch;
    if (level() > 0) {
      // Just the low byte is logged: 5 for automatic switching, 0 for never.
      LogMsg(kError, "%s: AMP Status Change conn_state: %d AMP_state:%d", "bta_dm_pm_amp_workaround", s.state,
             static_cast<int>(crit & 0xFF));
    }
    AMP_ChangeConnCriteria(s.peer_bdaddr, &uuid, crit);
  }
}

}  // namespace

void bta_dm_init_pm() {
  std::memset(&bta_dm_conn_srvcs, 0, sizeof(bta_dm_conn_srvcs));
  // A configuration with no rows switches the policy off: neither the profile hook nor the
  // combiner callback is registered.
  if (p_bta_dm_pm_cfg[0].app_id == 0) return;
  bta_sys_pm_register(bta_dm_pm_cback);
  BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &bta_dm_cb.pm_id, bta_dm_pm_btm_cback);
}

void bta_dm_disable_pm() {
  // Needs the id from bta_dm_init_pm, so it must run before bta_dm_cb is cleared.
  BTM_PmRegister(BTM_PM_DEREG, &bta_dm_cb.pm_id, nullptr);
  for (int i = 0; i < BTA_DM_NUM_PM_TIMER; i++) {
    if (bta_dm_cb.pm_timer[i].in_use) stop_slot(i);
  }
}

void bta_dm_pm_active(const BD_ADDR peer_addr) {
  // The interval fields stay zero, as active mode has no parameters.
  tBTM_PM_PWR_MD md{};
  md.mode = BTM_PM_MD_ACTIVE;
  BTM_SetPowerMode(bta_dm_cb.pm_id, peer_addr, &md);
}

void bta_dm_pm_stop_timer(const BD_ADDR peer_addr) {
  for (int i = 0; i < BTA_DM_NUM_PM_TIMER; i++) {
    // The search goes on after a match, because a peer can hold more than one slot.
    if (bta_dm_cb.pm_timer[i].in_use && same(bta_dm_cb.pm_timer[i].peer_bdaddr, peer_addr)) stop_slot(i);
  }
}

void bta_dm_pm_cback(tBTA_SYS_CONN_STATUS status, uint8_t id, uint8_t app_id, const uint8_t* peer_addr) {
  if (level() > 4) LogMsg(kDebug, "bta_dm_pm_cback: st(%d), id(%d), app(%d)", status, id, app_id);
  // The address is read in full by the comparisons and copies below, so null ends the report here.
  if (peer_addr == nullptr) return;

  // Calls and busy links keep out of sniff and role switches.
  if (status == BTA_SYS_SCO_OPEN || status == BTA_SYS_CONN_BUSY) {
    // Keeps only hold: 0x000F & 0x0002 is 0x0002. This comes before the row lookup, so it also
    // applies to profiles without a policy row.
    uint16_t policy = static_cast<uint16_t>(p_bta_dm_cfg->policy_settings & kPolicyHoldOnly);
    BTM_SetLinkPolicy(peer_addr, &policy);
  } else if (status == BTA_SYS_SCO_CLOSE || status == BTA_SYS_CONN_IDLE) {
    uint16_t policy = p_bta_dm_cfg->policy_settings;
    BTM_SetLinkPolicy(peer_addr, &policy);
  }

  const int row = cfg_row(id, app_id);
  if (row == 0) return;
  // bta_dm_pm_set_mode takes a free slot without looking for one this peer already has, so the old
  // timer must go first.
  bta_dm_pm_stop_timer(peer_addr);
  if (status >= BTA_DM_PM_NUM_EVTS) return;
  const uint8_t action = policy_of(row).actn_tbl[status][0].power_mode;
  // No action means the status says nothing about power: the entry keeps its earlier state. An
  // audio/video report of SCO open ends here.
  if (action == BTA_DM_PM_NO_ACTION) return;

  // If nothing matches, j ends up equal to count, which is also the place where a new entry is
  // added.
  int j = 0;
  for (; j < bta_dm_conn_srvcs.count; j++) {
    const tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[j];
    if (s.id == id && s.app_id == app_id && same(s.peer_bdaddr, peer_addr)) break;
  }
  // Read before the state is overwritten; it is needed at the end to notice a connection leaving
  // AMP. A new connection counts as closed before.
  const uint8_t prev_state = j < bta_dm_conn_srvcs.count ? bta_dm_conn_srvcs.conn_srvc[j].state : uint8_t{BTA_SYS_CONN_CLOSE};
  bool entry = false;
  // No preference is the close action in each policy row, so it removes the connection.
  if (action == BTA_DM_PM_NO_PREF) {
    if (j == bta_dm_conn_srvcs.count) {
      if (level() > 1) LogMsg(kWarning, "bta_dm_act no entry for connected service cbs");
      return;
    }
    // Later entries move down one place, because the scans expect entries 0 to count - 1 without
    // gaps.
    for (int k = j; k + 1 < bta_dm_conn_srvcs.count; k++) {
      bta_dm_conn_srvcs.conn_srvc[k] = bta_dm_conn_srvcs.conn_srvc[k + 1];
    }
    bta_dm_conn_srvcs.count--;
  } else {
    if (j == bta_dm_conn_srvcs.count) {
      // With the table full the connection is not tracked, and the report has no further effect on
      // the mode.
      if (bta_dm_conn_srvcs.count == BTA_DM_NUM_CONN_SRVS) {
        if (level() > 1) LogMsg(kWarning, "bta_dm_act no more connected service cbs");
        return;
      }
      tBTA_DM_SRVCS& s = bta_dm_conn_srvcs.conn_srvc[j];
      std::memcpy(s.peer_bdaddr, peer_addr, BD_ADDR_LEN);
      s.id = id;
      s.app_id = app_id;
      bta_dm_conn_srvcs.count++;
      if (level() > 1) LogMsg(kWarning, "new conn_srvc id:%d, app_id:%d", id, app_id);
    }
    bta_dm_conn_srvcs.conn_srvc[j].state = status;
    entry = true;
  }

  if (p_bta_dm_ssr_spec[0].max_lat != 0) bta_dm_pm_ssr(peer_addr);
  bta_dm_pm_set_mode(peer_addr, false);

  // Runs after the mode choice on purpose. A HID link opened during a call may just have had sniff
  // scheduled in 7000 ms; taking the sniff bit from its peer record makes that timer end without a
  // sniff request.
  if (status == BTA_SYS_SCO_OPEN || status == BTA_SYS_SCO_CLOSE ||
      (id == kIdHh && status == BTA_SYS_CONN_OPEN && bta_dm_is_sco_active())) {
    bta_dm_pm_hid_sniff_workaround_on_sco(status != BTA_SYS_SCO_CLOSE);
  }
  bta_dm_pm_amp_workaround(status, id);

  bta_dm_update_as_threshold();
  // The adaptation hears 1 when a tracked connection reports AMP, and 0 when a different status
  // replaces it in the same entry.
  if (entry && (status == BTA_SYS_CONN_AMP || prev_state == BTA_SYS_CONN_AMP)) {
    const tBTA_DM_CO_IF* p_co = bta_dm_co_if();
    // bta_dm_co_install accepts a table without looking at its members, so this one may be null.
    if (p_co != nullptr && p_co->amp_state_changed != nullptr) {
      p_co->amp_state_changed(id, peer_addr, status == BTA_SYS_CONN_AMP ? 1 : 0);
    }
  }
}

// Copies the report into a message, so that peer records are changed in the module's event
// handling and not in the combiner's callback.
void bta_dm_pm_btm_cback(const BD_ADDR bd_addr, uint8_t status, uint16_t value, uint8_t hci_status) {
  auto* p_msg = static_cast<tBTA_DM_PM_BTM_STATUS*>(GKI_getbuf(sizeof(tBTA_DM_PM_BTM_STATUS)));
  if (p_msg == nullptr) return;
  std::memset(p_msg, 0, sizeof(*p_msg));
  p_msg->hdr.event = BTA_DM_PM_BTM_STATUS_EVT;
  std::memcpy(p_msg->bd_addr, bd_addr, BD_ADDR_LEN);
  p_msg->status = status;
  p_msg->value = value;
  p_msg->hci_status = hci_status;
  bta_sys_sendmsg(p_msg);
}

void bta_dm_pm_btm_status(tBTA_DM_MSG* p_data) {
  const tBTA_DM_PM_BTM_STATUS& m = p_data->pm_status;
  if (level() > 4) LogMsg(kDebug, "bta_dm_pm_btm_status:%d", m.status);
  tBTA_DM_PEER_DEVICE* p_peer = bta_dm_find_peer_device(m.bd_addr);
  if (p_peer == nullptr) return;
  switch (m.status) {
    case BTM_PM_STS_ACTIVE:
      if (m.hci_status != 0) {
        // A mode the link refused is not asked again; the second action is used.
        if ((p_peer->pm_mode_attempted & kLowPowerModes) == 0) return;
        // Refusals add up: after sniff and park have both failed, both stay excluded.
        p_peer->pm_mode_failed = static_cast<uint8_t>(p_peer->pm_mode_failed | (p_peer->pm_mode_attempted & kLowPowerModes));
      } else if (p_peer->prev_low != 0) {
        // The link is back from hold or park with subrating in use, so the parameters are sent
        // again. Clearing prev_low makes this happen once per return.
        bta_dm_pm_ssr(p_peer->peer_bdaddr);
        p_peer->prev_low = 0;
      }
      // A pending timer is dropped because the choice below may start its own.
      bta_dm_pm_stop_timer(p_peer->peer_bdaddr);
      bta_dm_pm_set_mode(p_peer->peer_bdaddr, false);
      break;
    case BTM_PM_STS_HOLD:
    case BTM_PM_STS_PARK:
      if ((p_peer->info & BTA_DM_DI_USE_SSR) != 0) p_peer->prev_low = m.status;
      break;
    case BTM_PM_STS_SNIFF: {
      // A sniff following our own accepted request is marked as ours, otherwise as accepted from
      // the peer. The mark decides whether the next sniff request is forced.
      const uint8_t bit = (p_peer->info & BTA_DM_DI_SET_SNIFF) != 0 ? BTA_DM_DI_INT_SNIFF : BTA_DM_DI_ACP_SNIFF;
      p_peer->info = static_cast<uint8_t>((p_peer->info & ~0x07) | bit);
      break;
    }
    case BTM_PM_STS_SSR:
      if (m.value != 0) {
        p_peer->info = static_cast<uint8_t>(p_peer->info | BTA_DM_DI_USE_SSR);
      } else {
        p_peer->info = static_cast<uint8_t>(p_peer->info & ~BTA_DM_DI_USE_SSR);
      }
      break;
    case BTM_PM_STS_ERROR:
      // The request came to nothing; a mark left behind would make a later sniff begun by the peer
      // look like ours.
      p_peer->info = static_cast<uint8_t>(p_peer->info & ~BTA_DM_DI_SET_SNIFF);
      break;
    default:
      break;
  }
}

void bta_dm_pm_timer(tBTA_DM_MSG* p_data) {
  if (level() > 1) LogMsg(kWarning, "proc dm_pm_timer expires");
  // True is essential: with false the same time-out would be started again and the mode never
  // applied.
  bta_dm_pm_set_mode(p_data->pm_timer.bd_addr, true);
}
