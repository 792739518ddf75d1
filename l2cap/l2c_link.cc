// ACL links: their HCI events, idle handling, the sharing of the
// controller's buffers, the round-robin transmit scheduler, and the ACL
// reassembly hooks the H4 reader calls.
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_entry.h"
#include "l2cap/l2c_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"

namespace {

// The quota each high-priority link starts from; l2c_link_adjust_allocation lowers it until those
// links fit the controller's buffers with one left for the others.
constexpr uint16_t L2CAP_HIGH_PRI_MIN_XMIT_QUOTA = 4;
constexpr uint8_t HCI_PKT_TYPES_MASK_DM1_DH1 = 0x18;

// One timer entry per link serves connecting, idling, disconnecting and send retries alike, so
// l2c_link_timeout has to judge from the link's state what has run out.
void link_timer(tL2C_LCB* p_lcb, int32_t secs) { btu_start_timer(&p_lcb->timer_entry, BTU_TTYPE_L2CAP_LINK, secs); }

void all_ccbs(tL2C_LCB* p_lcb, uint16_t event, void* p_data) {
  for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr;) {
    // The next channel is read first, because the event may make the state machine release this
    // one and take its link pointer with it.
    tL2C_CCB* p_next = p->p_next_ccb;
    l2c_csm_execute(p, event, p_data);
    p = p_next;
  }
}

// Devices to ask for master when they connect; start-up registers the list.
tL2CA_SLAVE_EXCEPTION_CB p_slave_exception_cb = nullptr;

// Data can wait in three places: the link's own queue, the dynamic channels in the linked list,
// and the fixed channels, which sit in an array outside that list.
bool has_data(const tL2C_LCB* p_lcb) {
  if (p_lcb->link_xmit_data_q.count != 0) return true;
  for (const tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr; p = p->p_next_ccb)
    if (p->xmit_hold_q.count != 0) return true;
  for (const tL2C_CCB* p : p_lcb->p_fixed_ccbs)
    if (p != nullptr && p->xmit_hold_q.count != 0) return true;
  return false;
}

// A parked link, or one whose mode change is under way, holds its data until it is active.
BOOLEAN l2c_link_check_power_mode(tL2C_LCB* p_lcb) {
  // With nothing to send the answer is FALSE without a mode read, so an idle parked link is not
  // woken.
  if (!has_data(p_lcb)) return FALSE;
  uint8_t mode = BTM_PM_MD_ACTIVE;
  if (BTM_ReadPowerMode(p_lcb->remote_bd_addr, &mode) != BTM_SUCCESS) return FALSE;
  mode = static_cast<uint8_t>(mode & ~BTM_PM_STORED_MASK);
  if (mode == BTM_PM_MD_PARK) {
    L2C_DEBUG("LCB(0x%x) is in park mode", p_lcb->handle);
    // Asks for active mode and reports the link as held. The scheduler skips it, and when the two
    // seconds run out l2c_link_timeout tries the queues again if the link has channels.
    tBTM_PM_PWR_MD pm{};
    pm.mode = BTM_PM_MD_ACTIVE;
    BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, p_lcb->remote_bd_addr, &pm);
    link_timer(p_lcb, 2);
    return TRUE;
  }
  if (mode == BTM_PM_STS_PENDING) {
    L2C_DEBUG("LCB(0x%x) is in PM pending state", p_lcb->handle);
    link_timer(p_lcb, 2);
    return TRUE;
  }
  return FALSE;
}

}  // namespace

// Answers an incoming connection request. TRUE means it was accepted and the link now waits in
// LINK_CONNECTING for l2c_link_hci_conn_comp; FALSE means no accept was sent.
BOOLEAN l2c_link_hci_conn_req(const BD_ADDR bd_addr) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (p_lcb == nullptr) {
    p_lcb = l2cu_allocate_lcb(bd_addr, FALSE);
    if (p_lcb == nullptr) {
      btsnd_hcic_reject_conn(bd_addr, L2C_HCI_ERR_HOST_REJECT_RESOURCES + 7);  // 0x14
      L2C_ERROR_LIMITED("L2CAP failed to allocate LCB");
      return FALSE;
    }
    bool other = false;
    // The new control block is already in the pool, so it has to be left out of the search or it
    // could count as another link itself.
    for (tL2C_LCB& l : l2cb.lcb_pool) other = other || (l.in_use && &l != p_lcb);
    // With another link up we stay master of the piconet; otherwise the
    // desired role, when the peer can switch.
    uint8_t role = L2C_HCI_ROLE_SLAVE;
    if (other) {
      role = L2C_HCI_ROLE_MASTER;
    } else if (btm_dev_support_switch(bd_addr)) {
      role = l2cb.desire_role;
    }
    // These devices must not be asked to switch later: master from the start.
    if (p_slave_exception_cb != nullptr && p_slave_exception_cb(bd_addr)) role = L2C_HCI_ROLE_MASTER;
    btsnd_hcic_accept_conn(bd_addr, role);
    p_lcb->link_role = role;
    p_lcb->link_state = LINK_CONNECTING;
    link_timer(p_lcb, 60);
    return TRUE;
  }
  // A control block that is already paging, or held back until a slot is free, is reused for the
  // peer's request instead of allocating a second one for the same address.
  if (p_lcb->link_state == LINK_CONNECTING || p_lcb->link_state == LINK_HOLDING) {
    // Both sides paged: the peer's page wins.
    const uint8_t role = btm_dev_support_switch(bd_addr) ? l2cb.desire_role : L2C_HCI_ROLE_SLAVE;
    btsnd_hcic_accept_conn(bd_addr, role);
    p_lcb->link_role = role;
    p_lcb->link_state = LINK_CONNECTING;
    return TRUE;
  }
  if (p_lcb->link_state == LINK_DISCONNECTING) {
    btsnd_hcic_reject_conn(bd_addr, 0x15);
  } else {
    L2C_ERROR_LIMITED("L2CAP got conn_req while connected");
  }
  return FALSE;
}

// Takes the result of a page or an accepted request. On success the channels are told and the link
// gets a timer that suits its use; on failure it is held, paged again or released, depending on
// the error and on which channels remain.
BOOLEAN l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const BD_ADDR p_bda) {
  btm_acl_update_busy_level(BTM_BLI_PAGE_DONE_EVT);
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bda);
  if (p_lcb == nullptr) {
    L2C_WARNING_LIMITED("L2CAP got conn_comp for unknown BD_ADDR");
    return FALSE;
  }
  if (p_lcb->link_state != LINK_CONNECTING) {
    L2C_ERROR_LIMITED("L2CAP got conn_comp in bad state: %d  status: 0x%d", p_lcb->link_state, status);
    // Only a link with a handle of its own can be ended by it: the invalid
    // handle would name whichever other link is still without one.
    if (status != HCI_SUCCESS && p_lcb->handle != L2C_INVALID_HANDLE) l2c_link_hci_disc_comp(p_lcb->handle, status);
    return FALSE;
  }
  // The handle is stored before the status is looked at, so the failure paths carry it too; the
  // holding path below sets it back to invalid.
  l2cu_set_lcb_handle(p_lcb, handle);
  tL2C_CONN_INFO ci{};
  std::memcpy(ci.bd_addr, p_bda, BD_ADDR_LEN);
  ci.status = status;
  if (status == HCI_SUCCESS) {
    p_lcb->link_state = LINK_CONNECTED;
    l2cu_send_peer_info_req(p_lcb, L2CAP_EXTENDED_FEATURES_INFO_TYPE);
    // The device manager keeps its own record of the link, with what the
    // peer's device record knows of it.
    const tBTM_SEC_DEV_REC* p_dev = btm_find_dev(p_bda);
    btm_acl_created(p_bda, p_dev != nullptr ? p_dev->dev_class : nullptr,
                    p_dev != nullptr ? p_dev->sec_bd_name : nullptr, handle, p_lcb->link_role);
    // TRUE here means the bonding link has no dynamic channel and has been given its own timer or
    // disconnect. Returning at once keeps the code below from stopping that timer.
    if (p_lcb->is_bonding && l2cu_start_post_bond_timer(handle)) return TRUE;
    l2c_process_held_packets(FALSE);
    // Ends the connect timeout. A new timer is started below for a pending echo (30 s) or for a
    // link no channel uses yet (60 s); a link with channels runs without one.
    btu_stop_timer(&p_lcb->timer_entry);
    all_ccbs(p_lcb, L2CEVT_LP_CONNECT_CFM, &ci);
    if (p_lcb->p_echo_rsp_cb != nullptr) {
      l2cu_send_peer_echo_req(p_lcb, nullptr, 0);
      link_timer(p_lcb, 30);
    } else if (p_lcb->p_first_ccb == nullptr) {
      link_timer(p_lcb, 60);
    }
    return TRUE;
  }
  // The controller is full, but another link is on its way down. This one waits in LINK_HOLDING,
  // and l2c_link_hci_disc_comp pages for it once a link has gone.
  if (status == L2C_HCI_ERR_MAX_NUM_OF_CONNECTIONS && l2cu_lcb_disconnecting()) {
    l2cu_set_lcb_handle(p_lcb, L2C_INVALID_HANDLE);
    p_lcb->link_state = LINK_HOLDING;
    return TRUE;
  }
  p_lcb->link_state = LINK_DISCONNECTING;
  // Each channel decides in its own state machine whether it goes away. If none stays, the link
  // has no use and is released; if some do, they still want a connection and the page is repeated.
  all_ccbs(p_lcb, L2CEVT_LP_CONNECT_CFM_NEG, &ci);
  if (p_lcb->p_first_ccb == nullptr) {
    l2cu_release_lcb(p_lcb);
  } else if (status == L2C_HCI_ERR_CONNECTION_EXISTS) {
    // The peer's own connection is already there or under way, so no new page is made. Staying in
    // LINK_CONNECTING lets a later connection complete for this address be accepted.
    p_lcb->link_state = LINK_CONNECTING;
  } else {
    l2cu_create_conn(p_lcb);
  }
  return TRUE;
}

void l2c_link_hci_conn_comp_evt(uint8_t status, uint16_t handle, const uint8_t* bda) {
  l2c_link_hci_conn_comp(status, handle, bda);
}

// Ends the link with this handle. Its unacknowledged buffers are given back, its channels are
// told, and then it is either paged again for channels that remain or released. FALSE means no
// link has the handle, though waiting links still get their chance.
BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_handle(handle);
  BOOLEAN status = TRUE;
  bool reused = false;
  if (p_lcb == nullptr) {
    status = FALSE;
  } else {
    // A refusal for security reasons stays the reason the device manager reports.
    if (btm_cb.acl_disc_reason != 0x0E) btm_cb.acl_disc_reason = reason;  // 0x0E: host rejected, security
    p_lcb->link_state = LINK_DISCONNECTING;
    // What the controller had not acknowledged comes back with the link.
    l2c_link_return_unacked(p_lcb);
    uint8_t r = reason;
    for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr;) {
      tL2C_CCB* p_next = p->p_next_ccb;
      // The pending channel is spared the event. It stays in the list, and a list that is not
      // empty is what makes the code below open a new connection.
      if (p != p_lcb->p_pending_ccb) l2c_csm_execute(p, L2CEVT_LP_DISCONNECT_IND, &r);
      p = p_next;
    }
    if (p_lcb->p_first_ccb != nullptr) {
      for (int i = 0; i < L2CAP_NUM_FIXED_CHNLS; ++i) {
        if (tL2C_CCB* p_f = p_lcb->p_fixed_ccbs[i]) {
          // The slot is emptied before the channel is released and its callback runs, so a
          // callback that looks at the link no longer finds the old channel there.
          p_lcb->p_fixed_ccbs[i] = nullptr;
          l2cu_release_ccb(p_f);
          if (l2cb.fixed_reg[i].pL2CA_FixedConn_Cb) l2cb.fixed_reg[i].pL2CA_FixedConn_Cb(p_lcb->remote_bd_addr, FALSE);
        }
      }
      L2C_DEBUG("l2c_link_hci_disc_comp: Restarting pending ACL request");
      // What was queued for the old link does not go on the new one.
      while (!GKI_queue_is_empty(&p_lcb->link_xmit_data_q)) GKI_freebuf(GKI_dequeue(&p_lcb->link_xmit_data_q));
      l2cu_set_lcb_handle(p_lcb, L2C_INVALID_HANDLE);
      // The control block may be touched again only on success: when the page cannot be sent,
      // l2cu_create_conn has already released it.
      if (l2cu_create_conn(p_lcb)) {
        p_lcb->p_pending_ccb = nullptr;
        reused = true;
      }
    } else {
      p_lcb->p_pending_ccb = nullptr;
      l2cu_release_lcb(p_lcb);
    }
  }
  // A link held for lack of a slot is paged now, unless this link has just used the chance for its
  // own new page.
  if (!reused) {
    if (tL2C_LCB* p_hold = l2cu_find_lcb_by_state(LINK_HOLDING)) l2cu_create_conn(p_hold);
  }
  // The buffers returned above may be what other links were waiting for, so the round-robin links
  // are served at once.
  if (l2cb.controller_xmit_window > 0) l2c_link_check_send_pkts(nullptr, nullptr, nullptr);
  return status;
}

// Records a role change, then lets the links waiting for one go on. A null address or a failed
// switch skips the first part but not the second, since the waiting pages must go out either way.
void l2c_link_role_changed(const uint8_t* bda, uint8_t new_role, uint8_t status) {
  if (bda != nullptr) {
    if (tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bda)) {
      if (status == HCI_SUCCESS) {
        p_lcb->link_role = new_role;
        // Passing TRUE sends the priority command again although the priority is unchanged; it has
        // an effect on high-priority links only.
        l2cu_set_acl_priority(bda, p_lcb->acl_priority, TRUE);
      }
    }
  }
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.in_use && l.link_state == LINK_WAIT_SWITCH) l2cu_create_conn_after_switch(&l);
  }
}

BOOLEAN l2c_link_hci_qos_violation(uint16_t handle) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_handle(handle);
  if (p_lcb == nullptr) return FALSE;
  for (tL2C_CCB* p = p_lcb->p_first_ccb; p != nullptr;) {
    tL2C_CCB* p_next = p->p_next_ccb;
    // Channels without a registered control block or without a QoS callback are passed over, so
    // their state machines do not see the event.
    if (p->p_rcb != nullptr && p->p_rcb->api.pL2CA_QoSViolationInd_Cb != nullptr) {
      l2c_csm_execute(p, L2CEVT_LP_QOS_VIOLATION_IND, nullptr);
    }
    p = p_next;
  }
  return TRUE;
}

void l2c_link_hci_qos_violation_evt(uint16_t handle) { l2c_link_hci_qos_violation(handle); }

void l2c_pin_code_request(const uint8_t* bda) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bda);
  // Pairing may wait for a person to type a PIN. A link without channels gets 120 seconds for it,
  // in place of the shorter time it was given when it was set up.
  if (p_lcb != nullptr && p_lcb->p_first_ccb == nullptr) link_timer(p_lcb, 120);
}

uint8_t l2c_link_pkts_rcvd(uint16_t*, uint16_t*, uint8_t) { return 0; }

// Acts on the link's one timer. A link that is not up, or is going down, is abandoned; a connected
// one has its unanswered ping reported, then its queues retried if it has channels, or is
// disconnected if it has none.
void l2c_link_timeout(tL2C_LCB* p_lcb) {
  L2C_EVENT("L2CAP - l2c_link_timeout() link state %d first CCB %p first LLCB:%p is_bonding:%d", p_lcb->link_state,
            static_cast<void*>(p_lcb->p_first_ccb), nullptr, p_lcb->is_bonding);
  if (p_lcb->link_state == LINK_HOLDING || p_lcb->link_state == LINK_WAIT_SWITCH ||
      p_lcb->link_state == LINK_CONNECTING || p_lcb->link_state == LINK_DISCONNECTING) {
    // Unlike in l2c_link_hci_disc_comp, the pending channel is not spared: the whole link is given
    // up, so all its channels get the event.
    p_lcb->p_pending_ccb = nullptr;
    all_ccbs(p_lcb, L2CEVT_LP_DISCONNECT_IND, nullptr);
    l2cu_release_lcb(p_lcb);
    // The window it gave back serves the other links.
    if (l2cb.controller_xmit_window > 0) l2c_link_check_send_pkts(nullptr, nullptr, nullptr);
    return;
  }
  if (p_lcb->link_state != LINK_CONNECTED) return;
  if (p_lcb->p_echo_rsp_cb != nullptr) {
    tL2CA_ECHO_RSP_CB cb = p_lcb->p_echo_rsp_cb;
    // The callback is taken out of the link before anything else runs, so one ping is reported
    // once and the callback is free to register another.
    p_lcb->p_echo_rsp_cb = nullptr;
    L2C_WARNING("L2CAP - ping timeout");
    all_ccbs(p_lcb, L2CEVT_LP_DISCONNECT_IND, nullptr);
    cb(L2CAP_PING_RESULT_NO_RESP);
  }
  // On a connected link with channels the timer is a retry, set when the link was parked or
  // changing mode, or when data was left over for want of controller buffers.
  if (p_lcb->p_first_ccb != nullptr) {
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);  // the flow-control kick
    return;
  }
  // The result decides who finishes the job. After a started command a 30-second timer guards the
  // wait for the disconnect event, and its expiry releases the link. With BTM_BUSY nothing is
  // changed here, and other failures are mostly retried after 2 seconds.
  const tBTM_STATUS rc = btm_sec_disconnect(p_lcb->handle, L2C_HCI_ERR_PEER_USER);
  if (rc == BTM_SUCCESS) {
    p_lcb->link_state = LINK_DISCONNECTING;
  } else if (rc == BTM_CMD_STARTED) {
    p_lcb->link_state = LINK_DISCONNECTING;
    link_timer(p_lcb, 30);
  } else if (rc != BTM_BUSY) {
    // A link made for bonding goes even when security will not end it.
    if (p_lcb->is_bonding && btsnd_hcic_disconnect(p_lcb->handle, L2C_HCI_ERR_PEER_USER)) {
      p_lcb->link_state = LINK_DISCONNECTING;
      link_timer(p_lcb, 30);
    } else {
      link_timer(p_lcb, 2);
    }
  }
}

// Sets the idle timer of a link whose dynamic channels are gone. The longest wish wins: with a
// link timeout of 4 and a fixed channel asking for 10, the link stays for 10 seconds.
void l2cu_no_dynamic_ccbs(tL2C_LCB* p_lcb) {
  uint16_t timeout = p_lcb->idle_timeout;
  for (tL2C_CCB* p_f : p_lcb->p_fixed_ccbs) {
    if (p_f != nullptr && p_f->fixed_chnl_idle_tout > timeout) timeout = p_f->fixed_chnl_idle_tout;
  }
  // While bonding runs the link is left alone; l2cu_start_post_bond_timer clears the flag and
  // chooses the timer afterwards.
  if (p_lcb->is_bonding) return;
  // Zero is left only if neither the link nor a fixed channel wants any idle time, so the link is
  // ended without waiting.
  if (timeout == 0) {
    L2C_DEBUG("l2cu_no_dynamic_ccbs() IDLE timer 0, disconnecting link");
    const tBTM_STATUS rc = btm_sec_disconnect(p_lcb->handle, L2C_HCI_ERR_PEER_USER);
    if (rc == BTM_CMD_STARTED) {
      p_lcb->link_state = LINK_DISCONNECTING;
      link_timer(p_lcb, 30);
    } else if (rc == BTM_SUCCESS) {
      p_lcb->link_state = LINK_DISCONNECTING;
      btu_stop_timer(&p_lcb->timer_entry);
    } else {
      link_timer(p_lcb, 2);
    }
  } else if (timeout == 0xFFFF) {
    // 0xFFFF means no idle limit. As the largest 16-bit value it also wins the comparison above,
    // so a single fixed channel can keep the link up.
    btu_stop_timer(&p_lcb->timer_entry);
  } else {
    L2C_DEBUG("l2cu_no_dynamic_ccbs() starting IDLE timeout: %d", timeout);
    link_timer(p_lcb, timeout);
  }
}

namespace {

bool local_switch_ok() {
  const uint8_t* f = BTM_ReadLocalFeatures();
  // Bit 5 of the first feature byte is the controller's support for role switching. Without a
  // feature record the answer is no.
  return f != nullptr && (f[0] & 0x20) != 0;
}

}  // namespace

// Where this side is slave on another link, that link is switched to
// master first (a slave cannot page); the page follows the role change.
BOOLEAN l2cu_create_conn(tL2C_LCB* p_lcb) {
  const bool switch_ok = local_switch_ok();
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    // Only other links on which this side is slave stand in the way of a page. Those carrying
    // voice are not switched, nor is any link if the controller cannot switch roles.
    if (!l.in_use || &l == p_lcb || l.link_role != L2C_HCI_ROLE_SLAVE) continue;
    const bool sco = btm_is_sco_active_by_bdaddr(l.remote_bd_addr);
    L2C_DEBUG("l2cu_create_conn - btm_is_sco_active_by_bdaddr() is_sco_active = %s", sco ? "TRUE" : "FALSE");
    if (sco || !switch_ok) continue;
    // The state is set before the request goes out, because l2c_link_role_changed finds the links
    // to page by LINK_WAIT_SWITCH.
    p_lcb->link_state = LINK_WAIT_SWITCH;
    p_lcb->link_role = L2C_HCI_ROLE_MASTER;
    // If the switch cannot be started the next slave link is tried, and with none left the page
    // goes out anyway. After a started switch, the 10-second timer releases this link should no
    // role change be reported.
    if (BTM_SwitchRole(l.remote_bd_addr, L2C_HCI_ROLE_MASTER, nullptr) == BTM_CMD_STARTED) {
      link_timer(p_lcb, 10);
      return TRUE;
    }
  }
  return l2cu_create_conn_after_switch(p_lcb);
}

// Sends the page itself, either straight from l2cu_create_conn or once a role change is reported.
// On FALSE the control block has been released and must not be used again by the caller.
BOOLEAN l2cu_create_conn_after_switch(tL2C_LCB* p_lcb) {
  const bool switch_ok = local_switch_ok();
  // The peer may take over as master while fewer than three links are up and switching is not
  // disallowed. A bonding link may have it regardless of both, as long as no high-priority link
  // exists. With three links and no bonding the value is therefore 0.
  const uint8_t allow_switch =
      switch_ok && ((BTM_GetNumAclLinks() < 3 && !l2cb.disallow_switch) ||
                    (p_lcb->is_bonding && l2cu_get_num_hi_priority() == 0))
          ? 1
          : 0;
  // The page goes as the inquiry found the peer; else as its device record knows it.
  uint8_t rep_mode = 1, scan_mode = 0;
  uint16_t clock_offset = 0;
  if (const tBTM_INQ_INFO* p_inq = BTM_InqDbRead(p_lcb->remote_bd_addr)) {
    rep_mode = p_inq->results.page_scan_rep_mode;
    scan_mode = p_inq->results.page_scan_mode;
    clock_offset = p_inq->results.clock_offset;
  } else if (const tBTM_SEC_DEV_REC* p_dev = btm_find_dev(p_lcb->remote_bd_addr)) {
    clock_offset = p_dev->clock_offset;
  }
  // Leaving LINK_WAIT_SWITCH here keeps a further role change from paging the same peer a second
  // time.
  p_lcb->link_state = LINK_CONNECTING;
  if (!btsnd_hcic_create_conn(p_lcb->remote_bd_addr, HCI_PKT_TYPES_MASK_DM1_DH1, rep_mode, scan_mode, clock_offset,
                              allow_switch)) {
    L2C_ERROR("L2CAP - no buffer for l2cu_create_conn");
    l2cu_release_lcb(p_lcb);
    return FALSE;
  }
  btm_acl_update_busy_level(BTM_BLI_PAGE_EVT);
  link_timer(p_lcb, 60);
  return TRUE;
}

void L2CA_RegisterSlaveException(tL2CA_SLAVE_EXCEPTION_CB p_cb) { p_slave_exception_cb = p_cb; }

uint8_t l2cu_get_num_hi_priority() {
  uint8_t n = 0;
  for (const tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.in_use && l.acl_priority == L2CAP_PRIORITY_HIGH) ++n;
  }
  return n;
}

// The priority vendor command is understood by the maker's own controllers
// only (its company identifier, shared with the voice-link rule).
BOOLEAN l2cu_set_acl_priority(const BD_ADDR bd_addr, uint8_t priority, BOOLEAN reset_after_rs) {
  constexpr uint16_t kAclPriorityOpcode = 0xFC57;
  const tBTM_VERSION_INFO& v = btm_cb.devcb.local_version;
  const bool own = v.manufacturer == btm_sco_own_manufacturer;
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(bd_addr);
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CAP - no LCB for L2CA_SetAclPriority");
    if (own && v.hci_version == 3) {
      const uint8_t none[2] = {0xFF, 0xFF};  // no priority link
      BTM_VendorSpecificCommand(kAclPriorityOpcode, sizeof none, none, nullptr);
    }
    return FALSE;
  }
  // With another maker's controller nothing is changed, not even the recorded priority, so the
  // link's buffer share stays as it was; the call still counts as successful.
  if (!own) return TRUE;
  if (reset_after_rs ? p_lcb->acl_priority != L2CAP_PRIORITY_HIGH : p_lcb->acl_priority == priority) return TRUE;
  uint8_t cmd[3];
  hvp::ByteWriter w(cmd, sizeof cmd);
  // Version 3 controllers take just a handle, with 0xFFFF for no priority link; the others take a
  // handle and a level. Raising handle 0x000B gives the bytes 0B 00 in the first case and 0B 00 FF
  // in the second.
  if (v.hci_version == 3) {
    w.u16le(priority == L2CAP_PRIORITY_HIGH ? p_lcb->handle : 0xFFFF);
  } else {
    w.u16le(p_lcb->handle);
    w.u8(priority == L2CAP_PRIORITY_HIGH ? 0xFF : 0x00);
  }
  BTM_VendorSpecificCommand(kAclPriorityOpcode, static_cast<uint8_t>(w.pos()), cmd, nullptr);
  if (p_lcb->acl_priority != priority) {
    p_lcb->acl_priority = priority;
    // A changed priority moves the link between the two groups that share the controller's
    // buffers, so every link's quota is worked out again.
    l2c_link_adjust_allocation();
  }
  return TRUE;
}

BOOLEAN L2CA_SetAclPriority(const BD_ADDR bd_addr, uint8_t priority) {
  return l2cu_set_acl_priority(bd_addr, priority, FALSE);
}

void l2cu_device_reset() {
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    // Links that have no handle yet cannot be looked up by it and are passed over.
    if (l.in_use && l.handle != L2C_INVALID_HANDLE) l2c_link_hci_disc_comp(l.handle, 0xFF);
  }
}

// ---------------------------------------------------------------------------
// Buffers and scheduling
// ---------------------------------------------------------------------------

void l2c_link_processs_num_bufs(uint16_t num_lm_acl_bufs) {
  // The window counts the controller's free buffers. It starts at the full number, goes down in
  // l2c_link_send_to_lower and up again with completed packets or a lost link.
  l2cb.num_lm_acl_bufs = num_lm_acl_bufs;
  l2cb.controller_xmit_window = num_lm_acl_bufs;
  l2c_link_adjust_allocation();
}

// Gives back the buffers a link still has in the controller. With 10 buffers in all, a window of 7
// and 3 unacknowledged, the window returns to 10; the cap keeps it from passing the total.
void l2c_link_return_unacked(tL2C_LCB* p_lcb) {
  const uint16_t unacked = p_lcb->sent_not_acked;
  uint32_t win = static_cast<uint32_t>(l2cb.controller_xmit_window) + unacked;
  if (win > l2cb.num_lm_acl_bufs) win = l2cb.num_lm_acl_bufs;
  l2cb.controller_xmit_window = static_cast<uint16_t>(win);
  // A link with quota 0 draws on the shared round-robin count, so its packets leave that count
  // too. The subtraction stops at zero, as a 16-bit value would wrap.
  if (p_lcb->link_xmit_quota == 0) {
    l2cb.round_robin_unacked = l2cb.round_robin_unacked > unacked ? static_cast<uint16_t>(l2cb.round_robin_unacked - unacked) : 0;
  }
  // With the count at zero, a second call for the same link gives nothing back twice.
  p_lcb->sent_not_acked = 0;
  p_lcb->partial_segment_being_sent = FALSE;
}

BOOLEAN l2c_link_acl_bufs_all_free() {
  return l2cb.controller_xmit_window >= l2cb.num_lm_acl_bufs ? TRUE : FALSE;
}

// Divides the controller's buffers among the links. High-priority links get up to 4 each; the
// others split the rest, or share it in turn with quota 0 when there is less than one apiece. It
// has to run again whenever the number of links, a priority or the buffer count changes.
void l2c_link_adjust_allocation() {
  const uint16_t B = l2cb.num_lm_acl_bufs;
  uint16_t H = 0, L = 0;
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    if (l.acl_priority == 1) {
      ++H;
    } else {
      ++L;
    }
  }
  if (H + L == 0) {
    l2cb.round_robin_quota = 0;
    l2cb.round_robin_unacked = 0;
    return;
  }
  const uint16_t lo = L > 0 ? 1 : 0;
  // With 4 buffers, one high link and three low ones, q drops from 4 to 3 so that one buffer is
  // left. One is fewer than three links, so the low links get quota 0 and a shared round-robin
  // quota of 1.
  uint16_t q = L2CAP_HIGH_PRI_MIN_XMIT_QUOTA;
  while (q > 0 && q * H + lo > B) --q;
  const int low = static_cast<int>(B) - q * H;
  const uint16_t low_quota = low > 0 ? static_cast<uint16_t>(low) : 1;
  uint16_t qq = 0, qq_rem = 0;
  if (L > 0 && low_quota < L) {
    l2cb.round_robin_quota = low_quota;
  } else {
    l2cb.round_robin_quota = 0;
    l2cb.round_robin_unacked = 0;
    if (L > 0) {
      // The remainder goes to the first links in the pool, one each: 8 buffers for three low links
      // come out as 3, 3 and 2.
      qq = static_cast<uint16_t>(low_quota / L);
      qq_rem = static_cast<uint16_t>(low_quota % L);
    }
  }
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (!l.in_use) continue;
    if (l.acl_priority == 1) {
      l.link_xmit_quota = q;
    } else {
      const uint16_t old = l.link_xmit_quota;
      if (L > 0 && low_quota < L) {
        l.link_xmit_quota = 0;
      } else {
        l.link_xmit_quota = qq;
        if (qq_rem > 0) {
          ++l.link_xmit_quota;
          --qq_rem;
        }
      }
      // A link that loses its own quota brings its unacknowledged packets into the shared count,
      // because their completions will be subtracted from it from now on.
      if (old != 0 && l.link_xmit_quota == 0) l2cb.round_robin_unacked = static_cast<uint16_t>(l2cb.round_robin_unacked + l.sent_not_acked);
    }
    // A link that now has room for waiting data is not served here; its timer is set so that
    // l2c_link_timeout does the sending.
    if (l.link_state == LINK_CONNECTED && !GKI_queue_is_empty(&l.link_xmit_data_q) && l.sent_not_acked < l.link_xmit_quota) {
      link_timer(&l, 2);
    }
  }
}

namespace {

bool enhanced(const tL2C_CCB& c) {
  return c.peer_cfg.fcr.mode == L2CAP_FCR_ERTM_MODE || c.peer_cfg.fcr.mode == L2CAP_FCR_STREAM_MODE;
}
// Pool ids are used as array indexes below, so one outside the range is counted under the default
// pool.
uint8_t pool_or_default(uint8_t id) { return id < GKI_NUM_TOTAL_BUF_POOLS ? id : L2CAP_DEFAULT_POOL; }

}  // namespace

// Each pool's buffers are shared among the channels that take from it, by
// their data rates, less what the enhanced channels' windows hold of pool 3.
void l2c_link_adjust_chnl_allocation() {
  uint32_t weight[GKI_NUM_TOTAL_BUF_POOLS] = {};
  uint32_t reserved[GKI_NUM_TOTAL_BUF_POOLS] = {};
  for (const tL2C_CCB& c : l2cb.ccb_pool) {
    if (!c.in_use) continue;
    if (enhanced(c)) {
      weight[pool_or_default(c.ertm_info.user_tx_pool_id)] += c.tx_data_rate;
      weight[pool_or_default(c.ertm_info.user_rx_pool_id)] += c.rx_data_rate;
      if (c.ertm_info.fcr_tx_pool_id == L2CAP_DEFAULT_POOL) reserved[L2CAP_DEFAULT_POOL] += c.peer_cfg.fcr.tx_win_sz;
      if (c.ertm_info.fcr_rx_pool_id == L2CAP_DEFAULT_POOL) reserved[L2CAP_DEFAULT_POOL] += c.peer_cfg.fcr.tx_win_sz;
    } else {
      // A basic-mode channel draws on the default pool in both directions, so both of its rates
      // weigh on it.
      weight[L2CAP_DEFAULT_POOL] += static_cast<uint32_t>(c.tx_data_rate) + c.rx_data_rate;
    }
  }
  uint32_t per[GKI_NUM_TOTAL_BUF_POOLS] = {};
  for (uint8_t id = 0; id < GKI_NUM_TOTAL_BUF_POOLS; ++id) {
    if (weight[id] == 0) continue;
    const uint32_t count = GKI_poolcount(id);
    // A pool of 40 with 10 reserved and a total weight of 6 gives 30 / 6 + 1 = 6 per unit, so a
    // channel with transmit rate 2 may queue 12. The added 1 keeps the share above zero when the
    // pool is short; a quota of 0 would switch off congestion reports.
    per[id] = count > reserved[id] ? (count - reserved[id]) / weight[id] + 1 : 1;
    L2C_DEBUG("POOL ID:%d, GKI_poolcount = %u, reserved_buff = %u, weighted_chnls = %u, quota_per_weighted_chnls = %u",
              id, count, reserved[id], weight[id], per[id]);
  }
  for (tL2C_CCB& c : l2cb.ccb_pool) {
    if (!c.in_use) continue;
    const uint8_t id = enhanced(c) ? pool_or_default(c.ertm_info.user_tx_pool_id) : L2CAP_DEFAULT_POOL;
    const uint32_t q = c.tx_data_rate * per[id];
    c.buff_quota = static_cast<uint16_t>(q < 0xFFFF ? q : 0xFFFF);
    // A new quota can move a channel over either congestion limit without its queue changing, so
    // it is checked straight away.
    l2cu_check_channel_congestion(&c);
  }
}

// Reports congestion with a gap between the two limits so that it does not flicker. With a quota
// of 10 the channel is congested at 11 queued buffers and free again at 5. cong_sent makes each
// change go out once.
void l2cu_check_channel_congestion(tL2C_CCB* p_ccb) {
  if (p_ccb->p_rcb == nullptr || p_ccb->buff_quota == 0) return;
  const uint16_t q = static_cast<uint16_t>(p_ccb->xmit_hold_q.count);
  if (!p_ccb->cong_sent) {
    if (q > p_ccb->buff_quota) {
      p_ccb->cong_sent = TRUE;
      if (p_ccb->p_rcb->api.pL2CA_CongestionStatus_Cb != nullptr) p_ccb->p_rcb->api.pL2CA_CongestionStatus_Cb(p_ccb->local_cid, TRUE);
    }
  } else if (q <= p_ccb->buff_quota / 2) {
    p_ccb->cong_sent = FALSE;
    if (p_ccb->p_rcb->api.pL2CA_CongestionStatus_Cb != nullptr) {
      // The application may write from inside this callback. While the flag is set,
      // l2c_link_check_send_pkts queues the buffer and returns, which keeps the scheduler from
      // being entered again from within itself.
      l2cb.is_cong_cback_context = TRUE;
      p_ccb->p_rcb->api.pL2CA_CongestionStatus_Cb(p_ccb->local_cid, FALSE);
      l2cb.is_cong_cback_context = FALSE;
    }
  }
}

// Puts the ACL header in front of a frame. The buffer must have at least HCI_ACL_HDR bytes free
// before its offset, because the header is written into them.
void l2cu_set_acl_hci_header(BT_HDR* p_buf, tL2C_CCB* p_ccb) {
  p_buf->offset = static_cast<uint16_t>(p_buf->offset - HCI_ACL_HDR);
  const uint16_t len = p_buf->len;
  p_buf->len = static_cast<uint16_t>(p_buf->len + HCI_ACL_HDR);
  if (p_ccb->p_llcb != nullptr) {
    // An AMP controller takes the whole frame.
    hvp::ByteWriter w(bt_hdr_data(p_buf), HCI_ACL_HDR);
    w.u16le(static_cast<uint16_t>(l2c_amp_ll_handle(p_ccb->p_llcb) | 0x3000));
    w.u16le(len);
    return;
  }
  // The low two bits of layer_specific carry the sender's flush choice: flushable, or as the
  // channel is set. In any other case the stack's non-flushable boundary flag is used.
  const uint16_t flush = p_buf->layer_specific & 0x03;
  uint16_t pbf = l2cb.non_flushable_pbf;
  if (flush == L2CAP_FLUSHABLE_PKT || (flush == L2CAP_FLUSHABLE_CH_BASED && p_ccb->is_flushable)) pbf = 0x2000;
  // The length field covers the first packet only. If a packet carries 1021 data bytes, a frame of
  // 1500 gets 1021 here, while the buffer's own len still covers the whole frame. With no packet
  // size known the full length is written.
  const uint16_t data_size = BTU_AclPktSize() > HCI_ACL_HDR ? static_cast<uint16_t>(BTU_AclPktSize() - HCI_ACL_HDR) : len;
  hvp::ByteWriter w(bt_hdr_data(p_buf), HCI_ACL_HDR);
  w.u16le(static_cast<uint16_t>(p_ccb->p_lcb->handle | pbf));
  w.u16le(len < data_size ? len : data_size);
}

// Picks the next channel with something to send. Priority groups take turns, with quotas of 15, 10
// and 5 frames for groups 0, 1 and 2, so a lower group is slowed but not shut out. Null means no
// group has a channel ready.
tL2C_CCB* l2cu_get_next_channel_in_rr(tL2C_LCB* p_lcb) {
  for (int attempt = 0; attempt < L2CAP_NUM_CHNL_PRIORITY; ++attempt) {
    tL2C_RR_SERV& rr = p_lcb->rr_serv[p_lcb->rr_pri];
    tL2C_CCB* found = nullptr;
    if (rr.num_ccb > 0) {
      if (rr.p_serve_ccb == nullptr) {
        L2C_ERROR("p_serve_ccb is NULL, rr_pri=%d", p_lcb->rr_pri);
        return nullptr;
      }
      for (int j = 0; j < rr.num_ccb && found == nullptr; ++j) {
        tL2C_CCB* p = rr.p_serve_ccb;
        tL2C_CCB* nxt = p->p_next_ccb;
        // The pointer moves on before the channel is judged, so the next call starts with its
        // neighbour. Wrapping at the first different priority relies on channels of equal priority
        // standing together in the list.
        rr.p_serve_ccb = (nxt != nullptr && nxt->ccb_priority == p->ccb_priority) ? nxt : rr.p_first_ccb;
        if (p->chnl_state != CST_OPEN || p->p_llcb != nullptr) continue;
        if (p->peer_cfg.fcr.mode != L2CAP_FCR_BASIC_MODE ? l2c_fcr_chan_has_xmit(p)
                                                         : !GKI_queue_is_empty(&p->xmit_hold_q)) {
          found = p;
        }
      }
    }
    if (found != nullptr && rr.quota > 0) rr.quota--;
    // A group with nothing to send, or with its quota used up, hands over to the next one, which
    // starts with a full quota. A channel found on the last unit of the quota is still returned.
    if (found == nullptr || rr.quota == 0) {
      p_lcb->rr_pri = static_cast<uint8_t>((p_lcb->rr_pri + 1) % L2CAP_NUM_CHNL_PRIORITY);
      p_lcb->rr_serv[p_lcb->rr_pri].quota = static_cast<uint8_t>(15 - 5 * p_lcb->rr_pri);
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

// Takes one frame from the link's channels and gives it its ACL header. Fixed channels come first,
// in array order, and dynamic ones get a turn only when no fixed channel has anything. The caller
// owns the buffer.
BT_HDR* l2cu_get_next_buffer_to_send(tL2C_LCB* p_lcb) {
  for (tL2C_CCB* p_f : p_lcb->p_fixed_ccbs) {
    if (p_f == nullptr) continue;
    BT_HDR* p_buf = nullptr;
    if (p_f->peer_cfg.fcr.mode != L2CAP_FCR_BASIC_MODE) {
      if (l2c_fcr_chan_has_xmit(p_f)) p_buf = l2c_fcr_get_next_xmit_sdu_seg(p_f, 0);
    } else {
      p_buf = static_cast<BT_HDR*>(GKI_dequeue(&p_f->xmit_hold_q));
    }
    if (p_buf == nullptr) continue;
    l2cu_set_acl_hci_header(p_buf, p_f);
    return p_buf;
  }
  tL2C_CCB* p_ccb = l2cu_get_next_channel_in_rr(p_lcb);
  if (p_ccb == nullptr) return nullptr;
  const uint8_t mode = p_ccb->peer_cfg.fcr.mode;
  auto* p_buf = mode != L2CAP_FCR_BASIC_MODE ? l2c_fcr_get_next_xmit_sdu_seg(p_ccb, 0)
                                              : static_cast<BT_HDR*>(GKI_dequeue(&p_ccb->xmit_hold_q));
  if (p_buf == nullptr) return nullptr;
  // ERTM channels are left out, since a frame taken from them still has to be acknowledged by the
  // peer and may be sent again.
  if (mode != L2CAP_FCR_ERTM_MODE && p_ccb->p_rcb != nullptr && p_ccb->p_rcb->api.pL2CA_TxComplete_Cb != nullptr) {
    p_ccb->p_rcb->api.pL2CA_TxComplete_Cb(p_ccb->local_cid, 1);
  }
  // Taking a buffer shortens the queue, which may be what ends the channel's congestion.
  l2cu_check_channel_congestion(p_ccb);
  l2cu_set_acl_hci_header(p_buf, p_ccb);
  return p_buf;
}

// The transmit scheduler. With a buffer it queues it on the link and tries to send; with a link
// alone it also pulls from the channels; with neither it serves the links that share the
// round-robin quota. A buffer must come with a link.
void l2c_link_check_send_pkts(tL2C_LCB* p_lcb, tL2C_CCB* p_ccb, BT_HDR* p_buf) {
  if (p_ccb != nullptr && p_ccb->p_llcb != nullptr) {
    l2c_amp_check_send_pkts(p_ccb->p_llcb, p_ccb, p_buf);
    return;
  }
  if (p_buf == nullptr && p_lcb != nullptr) l2c_amp_send_lcb(p_lcb);
  bool single_write = false;
  if (p_buf != nullptr) {
    p_buf->event = p_ccb != nullptr ? p_ccb->local_cid : 0;
    p_buf->layer_specific = 0;
    GKI_enqueue(&p_lcb->link_xmit_data_q, p_buf);
    if (p_lcb->link_xmit_quota == 0) l2cb.check_round_robin = TRUE;
    single_write = p_ccb != nullptr;
  }
  // The new buffer stays queued; the code that set off the congestion callback is still running,
  // and sending resumes with a later call.
  if (l2cb.is_cong_cback_context) return;
  if (p_lcb == nullptr || p_lcb->link_xmit_quota == 0) {
    int start = 0;
    // A single write starts at its own link. Otherwise the turn begins with the link after the
    // given one, so the link just served does not keep going first: pool index 1 makes the search
    // start at 2.
    if (p_lcb != nullptr) start = static_cast<int>(p_lcb - l2cb.lcb_pool) + (single_write ? 0 : 1);
    for (int n = 0; n < MAX_L2CAP_LINKS; ++n) {
      if (l2cb.controller_xmit_window == 0 || l2cb.round_robin_unacked >= l2cb.round_robin_quota) break;
      tL2C_LCB* p_l = &l2cb.lcb_pool[(start + n) % MAX_L2CAP_LINKS];
      // Links with a quota of their own are not served here. A link with a partly sent frame must
      // wait until the rest has come back, or another frame would land between its fragments.
      if (!p_l->in_use || p_l->partial_segment_being_sent || p_l->link_state != LINK_CONNECTED ||
          p_l->link_xmit_quota != 0 || l2c_link_check_power_mode(p_l)) {
        continue;
      }
      BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_l->link_xmit_data_q));
      if (p == nullptr && !single_write) p = l2cu_get_next_buffer_to_send(p_l);
      if (p == nullptr) {
        if (single_write) break;
        continue;
      }
      l2c_link_send_to_lower(p_l, p);
    }
    // Room was left after every link had its turn, so none is waiting for a shared buffer and
    // completions on high-priority links need not start another round.
    if (l2cb.controller_xmit_window > 0 && l2cb.round_robin_unacked < l2cb.round_robin_quota) l2cb.check_round_robin = FALSE;
    return;
  }
  if (p_lcb->partial_segment_being_sent || p_lcb->link_state != LINK_CONNECTED || l2c_link_check_power_mode(p_lcb)) {
    return;
  }
  // Frames already on the link's queue go before anything new is drawn from the channels, which
  // keeps returned remainders of partly sent frames at the front.
  while (l2cb.controller_xmit_window > 0 && p_lcb->sent_not_acked < p_lcb->link_xmit_quota &&
         !p_lcb->partial_segment_being_sent) {
    BT_HDR* p = static_cast<BT_HDR*>(GKI_dequeue(&p_lcb->link_xmit_data_q));
    if (p == nullptr) break;
    l2c_link_send_to_lower(p_lcb, p);
  }
  if (!single_write) {
    while (l2cb.controller_xmit_window > 0 && p_lcb->sent_not_acked < p_lcb->link_xmit_quota &&
           !p_lcb->partial_segment_being_sent) {
      BT_HDR* p = l2cu_get_next_buffer_to_send(p_lcb);
      if (p == nullptr) break;
      l2c_link_send_to_lower(p_lcb, p);
    }
  }
  // The link still has quota, so something else stopped it, such as an empty window. Its own
  // completions may not come to restart it, and the timer does so instead.
  if (!GKI_queue_is_empty(&p_lcb->link_xmit_data_q) && p_lcb->sent_not_acked < p_lcb->link_xmit_quota) {
    link_timer(p_lcb, 2);
  }
}

// Charges a frame to the window and the link before handing it to the transport. A long frame may
// be sent in part: layer_specific then tells how many segments may go, and 0 stands for the whole
// frame.
BOOLEAN l2c_link_send_to_lower(tL2C_LCB* p_lcb, BT_HDR* p_buf) {
  const uint16_t pkt_size = BTU_AclPktSize();
  const uint16_t data_size = pkt_size > HCI_ACL_HDR ? static_cast<uint16_t>(pkt_size - HCI_ACL_HDR) : 0;
  uint16_t count = 1;
  p_buf->layer_specific = 0;
  if (p_buf->len > pkt_size && data_size != 0) {
    // Rounded up to whole packets. With a 1025-byte packet, 4 of them header, a buffer of 2504
    // bytes holds 2500 of data and needs 3. If the window has 5 but the link has room for 2, two
    // go now and the frame is marked partial.
    const uint16_t n = static_cast<uint16_t>((p_buf->len - HCI_ACL_HDR + data_size - 1) / data_size);
    if (p_lcb->link_xmit_quota == 0) {
      // A link on the shared quota sends one segment at a time, so a long frame cannot take the
      // buffers of the links it shares with.
      count = 1;
      p_lcb->partial_segment_being_sent = TRUE;
    } else {
      count = n;
      if (l2cb.controller_xmit_window < count) count = l2cb.controller_xmit_window;
      const uint16_t room = static_cast<uint16_t>(p_lcb->link_xmit_quota - p_lcb->sent_not_acked);
      if (room < count) count = room;
      if (count < n) p_lcb->partial_segment_being_sent = TRUE;
    }
    if (count < n) p_buf->layer_specific = count;
  }
  // The counters are settled before the send, because afterwards the buffer belongs to the
  // transport and must not be read here.
  l2cb.controller_xmit_window = static_cast<uint16_t>(l2cb.controller_xmit_window - count);
  p_lcb->sent_not_acked = static_cast<uint16_t>(p_lcb->sent_not_acked + count);
  if (p_lcb->link_xmit_quota == 0) l2cb.round_robin_unacked = static_cast<uint16_t>(l2cb.round_robin_unacked + count);
  L2C_DEBUG("TotalWin=%d,Hndl=0x%x,Quota=%d,Unack=%d,RRQuota=%d,RRUnack=%d", l2cb.controller_xmit_window,
            p_lcb->handle, p_lcb->link_xmit_quota, p_lcb->sent_not_acked, l2cb.round_robin_quota,
            l2cb.round_robin_unacked);
  ksn_hcisu_send(p_buf, BT_EVT_TO_LM_HCI_ACL | LOCAL_BR_EDR_CONTROLLER_ID);
  return TRUE;
}

// Takes back the rest of a frame that l2c_link_send_to_lower let go only in part, and sends on. If
// the link is unknown or no longer connected, the rest is freed.
void l2c_link_segments_xmitted(BT_HDR* p_msg) {
  hvp::ByteReader r(bt_hdr_data(p_msg), p_msg->len);
  const uint16_t handle = r.u16le() & 0x0FFF;
  tL2C_LCB* p_lcb = r.ok() ? l2cu_find_lcb_by_handle(handle) : nullptr;
  if (p_lcb == nullptr) {
    L2C_WARNING("L2CAP - rcvd segment complete, unknown handle: %d", handle);
    GKI_freebuf(p_msg);
    return;
  }
  if (p_lcb->link_state != LINK_CONNECTED) {
    GKI_freebuf(p_msg);
    return;
  }
  // The rest goes to the head of the queue, since its remaining fragments must follow those
  // already sent before any other frame starts.
  GKI_enqueue_head(&p_lcb->link_xmit_data_q, p_msg);
  p_lcb->partial_segment_being_sent = FALSE;
  l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
}

// Credits the buffers the controller reports as done and sends more with them. The event is a
// count followed by pairs of handle and number; a list that ends early stops the loop at the first
// incomplete pair.
void l2c_link_process_num_completed_pkts(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  const uint8_t n = r.u8();
  for (int i = 0; i < n; ++i) {
    const uint16_t handle = r.u16le() & 0x0FFF;
    const uint16_t done = r.u16le();
    if (!r.ok()) break;
    tL2C_LCB* p_lcb = l2cu_find_lcb_by_handle(handle);
    // The window never grows past the controller's count (a peer or a
    // confused controller reporting more than was sent).
    uint16_t credit = done;
    // With 2 packets outstanding and 3 reported, 2 are credited.
    if (p_lcb != nullptr && credit > p_lcb->sent_not_acked) credit = p_lcb->sent_not_acked;
    // Packets of a link that has ended were already returned by l2c_link_return_unacked, so a
    // credit for an unknown handle would count them twice.
    if (p_lcb == nullptr) credit = 0;
    l2cb.controller_xmit_window = static_cast<uint16_t>(l2cb.controller_xmit_window + credit);
    if (p_lcb == nullptr) continue;
    if (p_lcb->link_xmit_quota == 0) {
      l2cb.round_robin_unacked = l2cb.round_robin_unacked > credit ? static_cast<uint16_t>(l2cb.round_robin_unacked - credit) : 0;
    }
    p_lcb->sent_not_acked = static_cast<uint16_t>(p_lcb->sent_not_acked - credit);
    l2c_link_check_send_pkts(p_lcb, nullptr, nullptr);
    // Sending on a high-priority link with its own quota does not reach the links on the shared
    // one. They are given a round here if one of them was left waiting.
    if (p_lcb->acl_priority == 1 && l2cb.check_round_robin && l2cb.round_robin_unacked < l2cb.round_robin_quota) {
      l2c_link_check_send_pkts(nullptr, nullptr, nullptr);
    }
  }
  btu_check_bt_sleep();
}

// ---------------------------------------------------------------------------
// Reassembly hooks (transport task)
// ---------------------------------------------------------------------------

namespace {

// What a hook found worth a log line; written after the lock is given back.
enum RxNote : uint8_t { kRxNone, kRxIncomplete, kRxTooLong };

void free_orphan_locked(BT_HDR* p_keep) {
  if (l2cb.p_rx_orphan != nullptr && l2cb.p_rx_orphan != p_keep) {
    GKI_freebuf(l2cb.p_rx_orphan);
    l2cb.p_rx_orphan = nullptr;
  }
}

// Sorts an incoming ACL buffer into a frame. The caller holds the lock and gives its buffer away:
// it gets back the buffer to carry on with, which may be the earlier one, or null when the data
// was dropped.
BT_HDR* chk_pkt_start_locked(BT_HDR* p_cur_buf, RxNote* note, uint16_t* n1, uint16_t* n2, uint16_t* n3) {
  free_orphan_locked(nullptr);
  p_cur_buf->layer_specific = 0;
  l2cb.p_cur_hcit_lcb = nullptr;
  hvp::ByteReader r(bt_hdr_data(p_cur_buf), p_cur_buf->len);
  const uint16_t hw = r.u16le();
  const uint16_t hci_len = r.u16le();
  // A short header or an unknown handle leaves no current link, so the buffer goes back as it is
  // and l2cap_link_chk_pkt_end will call it complete.
  if (!r.ok()) return p_cur_buf;
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_handle(hw & 0x0FFF);
  if (p_lcb == nullptr) return p_cur_buf;
  const uint16_t pbf = (hw >> 12) & 0x03;
  // Boundary value 2 starts a new frame. Other values are taken as a continuation. A frame still
  // unfinished on the link can no longer be completed and is dropped.
  if (pbf == 2) {
    if (p_lcb->p_hcit_rcv_acl != nullptr) {
      *note = kRxIncomplete;
      GKI_freebuf(p_lcb->p_hcit_rcv_acl);
    }
    p_lcb->p_hcit_rcv_acl = p_cur_buf;
    l2cb.p_cur_hcit_lcb = p_lcb;
    return p_cur_buf;
  }
  BT_HDR* p_pkt = p_lcb->p_hcit_rcv_acl;
  // A continuation without a start has nothing to be joined to.
  if (p_pkt == nullptr) {
    GKI_freebuf(p_cur_buf);
    return nullptr;
  }
  uint8_t* d = bt_hdr_data(p_pkt);
  hvp::ByteReader pr(d, p_pkt->len);
  pr.u16le();
  const uint16_t total_len = pr.u16le();
  const uint16_t extra = static_cast<uint16_t>(p_cur_buf->len > HCI_ACL_HDR ? p_cur_buf->len - HCI_ACL_HDR : 0);
  // Both lengths are 16 bits wide, so their sum is kept in 32 bits; it could otherwise wrap and
  // pass the limit check below.
  const uint32_t sum = static_cast<uint32_t>(total_len) + hci_len;
  // The continuation must fit the frame held here: by the reassembly limit
  // and by the room left in the held buffer.
  const uint32_t room = GKI_get_buf_size(p_pkt) - BT_HDR_SIZE - p_pkt->offset;
  if (sum >= L2CAP_MAX_RX_ACL_LEN || HCI_ACL_HDR + sum > room) {
    *note = kRxTooLong;
    *n1 = p_pkt->len;
    *n2 = total_len;
    *n3 = hci_len;
    GKI_freebuf(p_pkt);
    p_lcb->p_hcit_rcv_acl = nullptr;
    GKI_freebuf(p_cur_buf);
    return nullptr;
  }
  l2cb.p_cur_hcit_lcb = p_lcb;
  if (extra != 0) {
    // The bytes that came with this header go behind those already held, without their own ACL
    // header.
    std::memcpy(d + p_pkt->len, bt_hdr_data(p_cur_buf) + HCI_ACL_HDR, extra);
    p_pkt->len = static_cast<uint16_t>(p_pkt->len + extra);
  }
  // The held header's length field keeps the running total: after 1017 bytes, a continuation of
  // 300 makes it 1317. The next continuation reads it from there.
  hvp::ByteWriter(d + 2, 2).u16le(static_cast<uint16_t>(sum));
  GKI_freebuf(p_cur_buf);
  return p_pkt;
}

}  // namespace

// The hooks run in the H4 reader's thread; what they share with the
// protocol task (the links' handles, their frames under reassembly) is
// read and changed under the kernel lock on both sides.
BT_HDR* l2cap_link_chk_pkt_start(BT_HDR* p_cur_buf) {
  RxNote note = kRxNone;
  uint16_t n1 = 0, n2 = 0, n3 = 0;
  GKI_disable();
  BT_HDR* p = chk_pkt_start_locked(p_cur_buf, &note, &n1, &n2, &n3);
  GKI_enable();
  if (note == kRxIncomplete) LOGMSG_LIMITED(kL2cWarn, "L2CAP - dropping incomplete pkt");
  if (note == kRxTooLong) {
    LOGMSG_LIMITED(kL2cWarn, "L2CAP - dropping too long pkt BufLen: %d  total_len: %d  hci_len: %d", n1, n2, n3);
  }
  return p;
}

// Tells the reader whether the current frame is whole. TRUE also covers a buffer that belongs to
// no known link; FALSE means more fragments are needed or the frame is gone.
BOOLEAN l2cap_link_chk_pkt_end() {
  GKI_disable();
  // The reader's frame belonged to a link released meanwhile: it is freed
  // here and the reader forgets it.
  if (l2cb.p_rx_orphan != nullptr) {
    GKI_freebuf(l2cb.p_rx_orphan);
    l2cb.p_rx_orphan = nullptr;
    GKI_enable();
    return FALSE;
  }
  tL2C_LCB* p_lcb = l2cb.p_cur_hcit_lcb;
  BOOLEAN done = TRUE;
  if (p_lcb != nullptr && p_lcb->p_hcit_rcv_acl != nullptr) {
    BT_HDR* p = p_lcb->p_hcit_rcv_acl;
    hvp::ByteReader r(bt_hdr_data(p), p->len);
    r.skip(HCI_ACL_HDR);
    const uint16_t l2cap_len = r.u16le();
    const uint16_t cid = r.u16le();
    // An L2CAP length of 48 needs 56 bytes in the buffer; with 30 there so far, the frame stays
    // with the link and waits for a continuation.
    const uint32_t need = static_cast<uint32_t>(l2cap_len) + HCI_ACL_HDR + L2CAP_PKT_OVERHEAD;
    const uint32_t room = GKI_get_buf_size(p) - BT_HDR_SIZE - p->offset;
    // A C-frame too long to hold goes up cut short, its first command
    // whole, for L2CAP to reject it as it rejects the shorter ones.
    const bool sig_cut = r.ok() && cid == L2CAP_SIGNALLING_CID && need > p->len &&
                         (need - HCI_ACL_HDR >= L2CAP_MAX_RX_ACL_LEN || need > room) &&
                         p->len >= HCI_ACL_HDR + L2CAP_PKT_OVERHEAD + L2CAP_CMD_OVERHEAD;
    // Not yet 8 + L2CAP length bytes (ACL and L2CAP headers and the payload).
    if (!sig_cut && (!r.ok() || need > p->len)) {
      done = FALSE;
    } else {
      // The link lets go of the finished frame, so the next start does not take it for an
      // unfinished one and free it.
      p_lcb->p_hcit_rcv_acl = nullptr;
    }
  }
  GKI_enable();
  return done;
}

// The reader gives up the buffer a hook returned (line reset, no room).
void l2cap_link_drop_pkt(BT_HDR* p_buf) {
  GKI_disable();
  // Each pointer that may still name this buffer is cleared before it is freed: the orphan, the
  // links' held frames and then the current link. One left behind would lead to a second free or
  // to writing into a reused buffer.
  if (p_buf == l2cb.p_rx_orphan) l2cb.p_rx_orphan = nullptr;
  for (tL2C_LCB& l : l2cb.lcb_pool) {
    if (l.p_hcit_rcv_acl == p_buf) l.p_hcit_rcv_acl = nullptr;
  }
  if (l2cb.p_cur_hcit_lcb != nullptr && l2cb.p_cur_hcit_lcb->p_hcit_rcv_acl == nullptr) l2cb.p_cur_hcit_lcb = nullptr;
  GKI_freebuf(p_buf);
  GKI_enable();
}

void l2c_register_acl_hooks() {
  // The table is static because the transport is given its address, and it has to outlive this
  // call.
  static const tHCISU_ACL_HOOKS hooks = {l2cap_link_chk_pkt_start, l2cap_link_chk_pkt_end, l2cap_link_drop_pkt};
  hcisu_register_acl_hooks(&hooks);
}

// ---------------------------------------------------------------------------
// Links used for bonding
// ---------------------------------------------------------------------------

void l2cu_update_lcb_4_bonding(const uint8_t* p_bd_addr, BOOLEAN is_bonding) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr);
  if (p_lcb == nullptr) return;
  L2C_DEBUG("l2cu_update_lcb_4_bonding  BDA: %08x%04x is_bonding: %d",
            (p_bd_addr[0] << 24) + (p_bd_addr[1] << 16) + (p_bd_addr[2] << 8) + p_bd_addr[3],
            (p_bd_addr[4] << 8) + p_bd_addr[5], is_bonding);
  p_lcb->is_bonding = is_bonding;
}

// Returns 0 when a link is being set up or already exists, 1 when no control block is free, and 2
// when the connection could not be started.
uint8_t l2cu_create_bonding_conn(const uint8_t* p_bd_addr) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_bd_addr(p_bd_addr);
  if (p_lcb == nullptr) p_lcb = l2cu_allocate_lcb(p_bd_addr, TRUE);
  if (p_lcb == nullptr) return 1;
  // Set before the page goes out, because l2cu_create_conn_after_switch looks at it when deciding
  // whether the peer may switch roles.
  p_lcb->is_bonding = TRUE;
  if (p_lcb->link_state != LINK_IDLE) return 0;  // already paging or up
  if (!l2cu_create_conn(p_lcb)) {
    l2cu_release_lcb(p_lcb);
    return 2;
  }
  return 0;
}

// Ends the bonding use of a link. TRUE means the link is gone or its timer has been seen to here,
// so the caller must leave the timer alone; FALSE means the link goes on as an ordinary one.
BOOLEAN l2cu_start_post_bond_timer(uint16_t handle) {
  tL2C_LCB* p_lcb = l2cu_find_lcb_by_handle(handle);
  if (p_lcb == nullptr) return TRUE;
  p_lcb->is_bonding = FALSE;
  // Channels already use the link, so it must not be timed out on account of the bonding.
  if (p_lcb->p_first_ccb != nullptr) return FALSE;
  if (p_lcb->link_state != LINK_CONNECTING && p_lcb->link_state != LINK_CONNECTED &&
      p_lcb->link_state != LINK_DISCONNECTING) {
    return FALSE;
  }
  // A link that may idle gets 3 seconds for a service to open a channel. With an idle timeout of 0
  // it is disconnected now, and a command that cannot be sent is followed by another try in 2
  // seconds.
  if (p_lcb->idle_timeout != 0) {
    link_timer(p_lcb, 3);
  } else if (btsnd_hcic_disconnect(p_lcb->handle, L2C_HCI_ERR_PEER_USER)) {
    p_lcb->link_state = LINK_DISCONNECTING;
    link_timer(p_lcb, 30);
  } else {
    link_timer(p_lcb, 2);
  }
  return TRUE;
}
