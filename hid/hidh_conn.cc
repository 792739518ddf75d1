// The HID host protocol's connections: the control and interrupt channels
// of each device, their security checks and configuration, re-paging, and
// the HIDP messages sent and received on them.
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "hid/hidh_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

// Runs the two L2CAP channels of each HID device through one state machine held in hh_cb. A
// connection starts in hidh_conn_initiate, or in hidh_l2cif_connect_ind when the device calls; the
// control channel comes first, then its security check, then the interrupt channel, then
// configuration of both. L2CAP reports each step through the hidh_l2cif_ functions, which find the
// device by CID, and check_open raises the open event once both sides of both channels are
// configured. Closing clears the CIDs one at a time, and a lost or unanswered link may be re-paged
// from a timer. hidh_conn_reg must have run before any of this, as it fills in the shared
// configuration and registers the callbacks.
constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_HID, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_HID, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_HID, TRACE_ORG_STACK, TRACE_TYPE_EVENT);

bool trace(uint8_t level) { return hh_cb.trace_level >= level; }

void hidh_l2cif_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id);
void hidh_l2cif_connect_cfm(uint16_t l2cap_cid, uint16_t result);
void hidh_l2cif_config_ind(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg);
void hidh_l2cif_config_cfm(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg);
void hidh_l2cif_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed);
void hidh_l2cif_disconnect_cfm(uint16_t l2cap_cid, uint16_t result);
void hidh_l2cif_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg);
void hidh_l2cif_cong_ind(uint16_t l2cap_cid, BOOLEAN congested);

// A buffer passes to the user with the event. With no user registered it is freed here, so callers
// must not touch p_buf after this call.
void callback(uint8_t dhandle, uint8_t event, uint32_t data, BT_HDR* p_buf) {
  if (hh_cb.callback != nullptr) {
    hh_cb.callback(dhandle, event, data, p_buf);
  } else if (p_buf != nullptr) {
    GKI_freebuf(p_buf);
  }
}

// The device whose live connection holds the CID; HID_HOST_MAX_DEVICES when none.
uint8_t find_conn_by_cid(uint16_t cid) {
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; ++i) {
    const tHID_HOST_DEV_CTB& d = hh_cb.devices[i];
    // The state test matters because an unused entry can still hold the number of an earlier
    // channel, which must not match a new event.
    if (d.in_use && d.conn.conn_state != HID_CONN_STATE_UNUSED &&
        (d.conn.ctrl_cid == cid || d.conn.intr_cid == cid)) {
      return i;
    }
  }
  return HID_HOST_MAX_DEVICES;
}

// hidh_conn_initiate makes the same choice for BTM_SetOutService. The two must agree, or the
// security check would look for a channel other than the one announced.
uint32_t ctrl_chan(const tHID_HOST_DEV_CTB& d) { return (d.attr_mask & HID_SEC_REQUIRED) ? HID_SEC_CHN : HID_NOSEC_CHN; }

// The interrupt channel shares the control channel's link: it gets what the
// control channel's check demanded of that link, for a device that needs
// security, and refuses a link that does not have it.
bool intr_link_secure(const tHID_HOST_DEV_CTB& d, BOOLEAN is_orig) {
  if (!(d.attr_mask & HID_SEC_REQUIRED)) return true;
  const uint8_t lvl = hh_cb.ctrl_sec_level;
  const uint8_t auth = is_orig ? BTM_SEC_OUT_AUTHENTICATE : BTM_SEC_IN_AUTHENTICATE;
  const uint8_t enc = is_orig ? BTM_SEC_OUT_ENCRYPT : BTM_SEC_IN_ENCRYPT;
  uint8_t need = 0;
  // Encryption implies authentication: if the level holds just the encrypt bit for this direction,
  // need becomes both BTM_SEC_AUTHENTICATED and BTM_SEC_ENCRYPTED. With just the authenticate bit,
  // an unencrypted link passes.
  if (lvl & (auth | enc)) need |= BTM_SEC_AUTHENTICATED;
  if (lvl & enc) need |= BTM_SEC_ENCRYPTED;
  uint8_t flags = 0;
  // When the link's flags cannot be read, the channel passes only if nothing was demanded.
  if (!BTM_GetSecurityFlags(d.addr, &flags)) return need == 0;
  return (flags & need) == need;
}

// Waits HID_HOST_REPAGE_WIN seconds before hidh_proc_repage_timeout pages again. The state goes to
// unused because hidh_conn_initiate refuses any other; it also lets the device open a control
// channel itself during the wait.
void start_repage(uint8_t dhandle) {
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dhandle];
  d.conn.conn_state = HID_CONN_STATE_UNUSED;
  d.conn.timer_entry.param = dhandle;
  btu_start_timer(&d.conn.timer_entry, BTU_TTYPE_HID_HOST_REPAGE_TO, HID_HOST_REPAGE_WIN);
}

void send_config(uint16_t cid) { L2CA_ConfigReq(cid, &hh_cb.l2cap_cfg); }

// Called after every configuration step, since the four can finish in any order. The flags 0x02,
// 0x04, 0x08 and 0x10 add up to the 0x1E tested here, and the mask keeps the origin and congestion
// bits out of the comparison. Requiring the CONFIG state makes the open event fire once: after it
// the state is CONNECTED, so a later reconfiguration raises no second one.
void check_open(uint8_t dhandle) {
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dhandle];
  if ((d.conn.conn_flags & HID_CONN_FLAGS_ALL_CONFIGURED) == HID_CONN_FLAGS_ALL_CONFIGURED &&
      d.conn.conn_state == HID_CONN_STATE_CONFIG) {
    d.conn.conn_state = HID_CONN_STATE_CONNECTED;
    d.state = HID_DEV_CONNECTED;
    callback(dhandle, HID_HDEV_EVT_OPEN, 0, nullptr);
  }
}

// Ends the security check of a control channel this host opened. Success requests the interrupt
// channel, a device timeout may lead to a re-page, and any other result closes the connection.
void hidh_sec_check_complete_orig(const uint8_t*, void* p_ref_data, tBTM_STATUS res) {
  auto* d = static_cast<tHID_HOST_DEV_CTB*>(p_ref_data);
  // The reference data is the device entry passed to btm_sec_mx_access_request; the handle is its
  // index in the table, so a pointer outside the table is dropped first.
  if (d < hh_cb.devices || d >= hh_cb.devices + HID_HOST_MAX_DEVICES) return;
  const auto dhandle = static_cast<uint8_t>(d - hh_cb.devices);
  // A result that arrives after the connection has left the SECURITY state is stale and must not
  // open an interrupt channel. BTM_DELAY_CHECK is not a final result, so the state stays as it is.
  if (d->conn.conn_state != HID_CONN_STATE_SECURITY || res == BTM_DELAY_CHECK) return;
  if (res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY) {
    if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - Originator security pass.");
    // From here a close is no longer a failure to connect, so the preset HID_L2CAP_CONN_FAIL is
    // cleared and an ordinary close reports 0.
    d->conn.disc_reason = 0;
    d->conn.intr_cid = L2CA_ConnectReq(HID_PSM_INTERRUPT, d->addr);
    if (d->conn.intr_cid == 0) {
      if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - INTR Originate failed");
      hidh_conn_disconnect(dhandle);
      callback(dhandle, HID_HDEV_EVT_CLOSE, HID_L2CAP_REQ_FAIL, nullptr);
      return;
    }
    d->conn.conn_state = HID_CONN_STATE_CONNECTING_INTR;
    return;
  }
  if (res == BTM_DEVICE_TIMEOUT && d->conn_tries <= HID_HOST_MAX_CONN_RETRY) {
    start_repage(dhandle);
    return;
  }
  // The reason is stored before the disconnect, because the close event is raised later, when the
  // channel's disconnection completes, and takes its data word from disc_reason.
  d->conn.disc_reason = HID_ERR_AUTH_FAILED;
  hidh_conn_disconnect(dhandle);
}

// Ends the security check of a control channel the device opened. The L2CAP request has been
// waiting for this answer, which needs the ctrl_id and ctrl_cid saved by hidh_l2cif_connect_ind.
void hidh_sec_check_complete_term(const uint8_t*, void* p_ref_data, tBTM_STATUS res) {
  auto* d = static_cast<tHID_HOST_DEV_CTB*>(p_ref_data);
  if (d < hh_cb.devices || d >= hh_cb.devices + HID_HOST_MAX_DEVICES || res == BTM_DELAY_CHECK) return;
  if (res == BTM_SUCCESS || res == BTM_SUCCESS_NO_SECURITY) {
    if (d->conn.conn_state != HID_CONN_STATE_SECURITY) return;
    // The device opens the interrupt channel itself in this direction, so the host just waits;
    // hidh_l2cif_connect_ind accepts that channel in this state alone.
    d->conn.conn_state = HID_CONN_STATE_CONNECTING_INTR;
    d->conn.disc_reason = 0;
    L2CA_ConnectRsp(d->addr, d->conn.ctrl_id, d->conn.ctrl_cid, L2CAP_CONN_OK, L2CAP_CONN_OK);
    send_config(d->conn.ctrl_cid);
    return;
  }
  // A refused control channel never became a connection, so the entry returns to unused and the
  // user gets no event.
  d->conn.disc_reason = HID_ERR_AUTH_FAILED;
  d->conn.conn_state = HID_CONN_STATE_UNUSED;
  L2CA_ConnectRsp(d->addr, d->conn.ctrl_id, d->conn.ctrl_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
  d->conn.ctrl_cid = 0;
}

void hidh_l2cif_connect_ind(const BD_ADDR bd_addr, uint16_t l2cap_cid, uint16_t psm, uint8_t l2cap_id) {
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - Rcvd L2CAP conn ind, PSM: 0x%04x  CID 0x%x", psm, l2cap_cid);
  uint8_t i = 0;
  for (; i < HID_HOST_MAX_DEVICES; ++i) {
    // Only devices already in the table may connect. An unknown address is turned away below with
    // a security block.
    if (hh_cb.devices[i].in_use && std::memcmp(hh_cb.devices[i].addr, bd_addr, BD_ADDR_LEN) == 0) break;
  }
  if (i == HID_HOST_MAX_DEVICES) {
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
    return;
  }
  tHID_HOST_DEV_CTB& d = hh_cb.devices[i];
  tHID_CONN& c = d.conn;
  // The interrupt channel is accepted only after the control channel has passed its security
  // check, that is, with a control CID present and the state at CONNECTING_INTR. Both conditions
  // are tested separately so that each gets its own warning.
  if (psm == HID_PSM_INTERRUPT) {
    bool refuse = false;
    if (c.ctrl_cid == 0) {
      if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd INTR L2CAP conn ind, but no CTL channel");
      refuse = true;
    }
    if (c.conn_state != HID_CONN_STATE_CONNECTING_INTR) {
      if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd INTR L2CAP conn ind, wrong state: %d", c.conn_state);
      refuse = true;
    }
    if (refuse) {
      L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_RESOURCES, 0);
      return;
    }
    if (!intr_link_secure(d, FALSE)) {
      L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_SECURITY_BLOCK, 0);
      // Refusing the interrupt channel also takes down the control channel, since a device cannot
      // work with one of the two. The stored reason reaches the user with the close event.
      c.disc_reason = HID_ERR_AUTH_FAILED;
      hidh_conn_disconnect(i);
      return;
    }
    // State and CID are set before the answer and the configuration request, so that configuration
    // events for this channel find the device and check_open sees the CONFIG state.
    c.conn_state = HID_CONN_STATE_CONFIG;
    c.intr_cid = l2cap_cid;
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_OK, L2CAP_CONN_OK);
    send_config(l2cap_cid);
    if (trace(BT_TRACE_LEVEL_DEBUG)) {
      LogMsg(kEvt, "HID - Rcvd L2CAP conn ind, sent config req, PSM: 0x%04x  CID 0x%x", psm, l2cap_cid);
    }
    return;
  }
  if (c.conn_state != HID_CONN_STATE_UNUSED) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd CTL L2CAP conn ind, wrong state: %d", c.conn_state);
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_NO_RESOURCES, 0);
    return;
  }
  // Everything the completion function reads must be in place before the access request, which may
  // call it before returning. Clearing the flags also removes HID_CONN_FLAGS_IS_ORIG and the
  // configuration bits of an earlier connection.
  c.ctrl_id = l2cap_id;
  c.conn_flags = 0;
  c.conn_state = HID_CONN_STATE_SECURITY;
  c.ctrl_cid = l2cap_cid;
  c.intr_cid = 0;
  c.disc_reason = HID_L2CAP_CONN_FAIL;
  if (btm_sec_mx_access_request(d.addr, HID_PSM_CONTROL, FALSE, BTM_SEC_PROTO_HID, ctrl_chan(d),
                                hidh_sec_check_complete_term, &d) == BTM_CMD_STARTED) {
    // A check still under way is answered with pending; hidh_sec_check_complete_term sends the
    // final answer later with the same ids.
    L2CA_ConnectRsp(bd_addr, l2cap_id, l2cap_cid, L2CAP_CONN_PENDING, 0);
  }
}

void hidh_l2cif_connect_cfm(uint16_t l2cap_cid, uint16_t result) {
  const uint8_t dhandle = find_conn_by_cid(l2cap_cid);
  tHID_HOST_DEV_CTB* d = dhandle < HID_HOST_MAX_DEVICES ? &hh_cb.devices[dhandle] : nullptr;
  // A confirmation counts only for a connection this host started, and only while that very
  // channel is being connected. Anything else is logged and ignored.
  if (d == nullptr || !(d->conn.conn_flags & HID_CONN_FLAGS_IS_ORIG) ||
      (l2cap_cid == d->conn.ctrl_cid && d->conn.conn_state != HID_CONN_STATE_CONNECTING_CTRL) ||
      (l2cap_cid == d->conn.intr_cid && d->conn.conn_state != HID_CONN_STATE_CONNECTING_INTR)) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd unexpected conn cnf, CID 0x%x ", l2cap_cid);
    return;
  }
  tHID_CONN& c = d->conn;
  if (result != L2CAP_CONN_OK) {
    // The failed channel no longer exists, so its CID is cleared first; otherwise
    // hidh_conn_disconnect would ask L2CAP to close it.
    if (l2cap_cid == c.ctrl_cid) {
      c.ctrl_cid = 0;
    } else {
      c.intr_cid = 0;
    }
    hidh_conn_disconnect(dhandle);
    // These three results are worth another page while tries remain. After a link loss conn_tries
    // starts at 0 and each re-page adds one, so failures at 1, 2 and 3 page again and a failure at
    // 4 closes.
    if (d->conn_tries <= HID_HOST_MAX_CONN_RETRY && (result == 4 || result == 8 || result == 0x1F)) {
      start_repage(dhandle);
    } else {
      // The data word joins the stage and the L2CAP result: result 2 is reported as 0x100 | 2 =
      // 0x102.
      callback(dhandle, HID_HDEV_EVT_CLOSE, HID_L2CAP_CONN_FAIL | result, nullptr);
    }
    return;
  }
  if (l2cap_cid == c.ctrl_cid) {
    // Set before the access request, as the completion may run inside that call and move the state
    // on or store another reason.
    c.disc_reason = HID_L2CAP_CONN_FAIL;
    c.conn_state = HID_CONN_STATE_SECURITY;
    btm_sec_mx_access_request(d->addr, HID_PSM_CONTROL, TRUE, BTM_SEC_PROTO_HID, ctrl_chan(*d),
                              hidh_sec_check_complete_orig, d);
  } else {
    if (!intr_link_secure(*d, TRUE)) {
      c.disc_reason = HID_ERR_AUTH_FAILED;
      hidh_conn_disconnect(dhandle);
      return;
    }
    // The last connecting step: from here check_open may report the device open as soon as all
    // four configuration bits are set.
    c.conn_state = HID_CONN_STATE_CONFIG;
  }
  // The security check may have ended this connection already.
  if ((l2cap_cid == c.ctrl_cid || l2cap_cid == c.intr_cid) && c.conn_state != HID_CONN_STATE_DISCONNECTING &&
      c.conn_state != HID_CONN_STATE_UNUSED) {
    send_config(l2cap_cid);
  }
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - got CTRL conn cnf, sent cfg req, CID: 0x%x", l2cap_cid);
}

void hidh_l2cif_config_ind(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  const uint8_t dhandle = find_conn_by_cid(l2cap_cid);
  if (dhandle == HID_HOST_MAX_DEVICES) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  tHID_CONN& c = hh_cb.devices[dhandle].conn;
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - Rcvd cfg ind, sent cfg cfm, CID: 0x%x", l2cap_cid);
  // Below 48 a message could carry no payload and a transfer would never end.
  uint16_t mtu = HID_HOST_MTU;
  // A peer asking for 20 is sent 48, one asking for 300 is sent 300, and one asking for 1000, or
  // naming no size, is sent 640. hidh_conn_snd_data cuts its messages to this value.
  if (p_cfg->mtu_present && p_cfg->mtu <= HID_HOST_MTU) mtu = p_cfg->mtu < HID_HOST_MIN_MTU ? HID_HOST_MIN_MTU : p_cfg->mtu;
  c.rem_mtu_size = mtu;
  // The peer's request structure is reused as the answer. Clearing the two flags accepts its
  // options without sending any values back.
  p_cfg->flush_to_present = FALSE;
  p_cfg->mtu_present = FALSE;
  p_cfg->result = L2CAP_CFG_OK;
  L2CA_ConfigRsp(l2cap_cid, p_cfg);
  c.conn_flags |= (l2cap_cid == c.ctrl_cid) ? HID_CONN_FLAGS_HIS_CTRL_CFG_DONE : HID_CONN_FLAGS_HIS_INTR_CFG_DONE;
  check_open(dhandle);
}

void hidh_l2cif_config_cfm(uint16_t l2cap_cid, tL2CAP_CFG_INFO* p_cfg) {
  const uint8_t dhandle = find_conn_by_cid(l2cap_cid);
  if (dhandle == HID_HOST_MAX_DEVICES) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd L2CAP cfg ind, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  tHID_CONN& c = hh_cb.devices[dhandle].conn;
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - Rcvd cfg cfm, CID: 0x%x  Result: %d", l2cap_cid, p_cfg->result);
  if (p_cfg->result != L2CAP_CFG_OK) {
    hidh_conn_disconnect(dhandle);
    callback(dhandle, HID_HDEV_EVT_CLOSE, HID_L2CAP_CFG_FAIL | p_cfg->result, nullptr);
    return;
  }
  // The MY bits record that the peer accepted this host's request, the HIS bits that this host
  // answered the peer's; a channel is ready when both are set.
  c.conn_flags |= (l2cap_cid == c.ctrl_cid) ? HID_CONN_FLAGS_MY_CTRL_CFG_DONE : HID_CONN_FLAGS_MY_INTR_CFG_DONE;
  check_open(dhandle);
}

// Handles a channel closed from outside. ack_needed tells a request from the peer, which is
// answered and reported with the stored reason, from a loss of the link, where the ACL reason
// decides what follows.
void hidh_l2cif_disconnect_ind(uint16_t l2cap_cid, BOOLEAN ack_needed) {
  const uint8_t dhandle = find_conn_by_cid(l2cap_cid);
  if (dhandle == HID_HOST_MAX_DEVICES) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd L2CAP disc, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dhandle];
  tHID_CONN& c = d.conn;
  if (ack_needed) L2CA_DisconnectRsp(l2cap_cid);
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - Rcvd L2CAP disc, CID: 0x%x", l2cap_cid);
  c.conn_state = HID_CONN_STATE_DISCONNECTING;
  if (l2cap_cid == c.ctrl_cid) {
    c.ctrl_cid = 0;
  } else {
    c.intr_cid = 0;
  }
  // One channel is still up, so the connection stays in DISCONNECTING. The user hears of the close
  // once, when the second channel goes.
  if (c.ctrl_cid != 0 || c.intr_cid != 0) return;
  c.conn_state = HID_CONN_STATE_UNUSED;
  d.state = HID_DEV_NO_CONN;
  if (ack_needed) {
    callback(dhandle, HID_HDEV_EVT_CLOSE, c.disc_reason, nullptr);
    return;
  }
  const uint8_t reason = btm_get_acl_disc_reason_code();
  // A lost link is re-paged when the device accepts connections and does not reconnect by itself:
  // attribute mask 0x0002 qualifies, 0x0006 does not. The user gets no close event then, but a
  // retry event when the timer fires.
  if ((reason == 0x08 || reason == 0x1F) &&
      (d.attr_mask & (HID_NORMALLY_CONNECTABLE | HID_RECONN_INIT)) == HID_NORMALLY_CONNECTABLE) {
    d.conn_tries = 0;
    start_repage(dhandle);
    return;
  }
  switch (reason) {
    // For these ACL reasons the user is told of an authentication failure in place of the stored
    // disc_reason.
    case 0x05:
    case 0x06:
    case 0x0E:
    case 0x17:
    case 0x18:
    case 0x25:
    case 0x26:
    case 0x29:
      callback(dhandle, HID_HDEV_EVT_CLOSE, HID_ERR_AUTH_FAILED, nullptr);
      break;
    default:
      callback(dhandle, HID_HDEV_EVT_CLOSE, c.disc_reason, nullptr);
      break;
  }
}

// Completes a close this host asked for. The entry becomes unused, and the close event goes out,
// when both CIDs are cleared, in whichever order the confirmations come.
void hidh_l2cif_disconnect_cfm(uint16_t l2cap_cid, uint16_t) {
  const uint8_t dhandle = find_conn_by_cid(l2cap_cid);
  if (dhandle == HID_HOST_MAX_DEVICES) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd L2CAP disc cfm, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dhandle];
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - Rcvd L2CAP disc cfm, CID: 0x%x", l2cap_cid);
  if (l2cap_cid == d.conn.ctrl_cid) {
    d.conn.ctrl_cid = 0;
  } else {
    d.conn.intr_cid = 0;
  }
  if (d.conn.ctrl_cid == 0 && d.conn.intr_cid == 0) {
    d.state = HID_DEV_NO_CONN;
    d.conn.conn_state = HID_CONN_STATE_UNUSED;
    callback(dhandle, HID_HDEV_EVT_CLOSE, d.conn.disc_reason, nullptr);
  }
}

// Keeps the flag that makes hidh_conn_snd_data refuse messages, and stop between the fragments of
// a long one.
void hidh_l2cif_cong_ind(uint16_t l2cap_cid, BOOLEAN congested) {
  const uint8_t dhandle = find_conn_by_cid(l2cap_cid);
  if (dhandle == HID_HOST_MAX_DEVICES) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Rcvd L2CAP congestion status, unknown CID: 0x%x", l2cap_cid);
    return;
  }
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - Rcvd L2CAP congestion status, CID: 0x%x  Cong: %d", l2cap_cid, congested);
  tHID_CONN& c = hh_cb.devices[dhandle].conn;
  if (congested) {
    c.conn_flags |= HID_CONN_FLAGS_CONGESTED;
  } else {
    c.conn_flags &= static_cast<uint8_t>(~HID_CONN_FLAGS_CONGESTED);
  }
}

// Takes ownership of p_msg: data messages carry it on to the user, and every other path frees it.
void hidh_l2cif_data_ind(uint16_t l2cap_cid, BT_HDR* p_msg) {
  const uint8_t dhandle = find_conn_by_cid(l2cap_cid);
  if (dhandle == HID_HOST_MAX_DEVICES) {
    LOGMSG_LIMITED(kWarn, "HID - Rcvd L2CAP data, unknown CID: 0x%x", l2cap_cid);
    GKI_freebuf(p_msg);
    return;
  }
  const tHID_CONN& c = hh_cb.devices[dhandle].conn;
  const bool ctrl = l2cap_cid == c.ctrl_cid;
  // The trace gate runs before the header byte is stripped, so it sees the message as received.
  hidh_trace_gate(p_msg, TRUE, ctrl ? 1 : 0);
  // An empty frame carries no header: nothing to act on.
  hvp::ByteReader r(bt_hdr_data(p_msg), p_msg->len);
  const uint8_t hdr = r.u8();
  if (!r.ok()) {
    GKI_freebuf(p_msg);
    return;
  }
  // Moves past the header byte, so that the user's buffer starts at the report data.
  p_msg->offset++;
  p_msg->len--;
  const uint8_t type = hdr >> 4;
  const uint8_t param = hdr & 0x0F;
  switch (type) {
    case HID_TRANS_HANDSHAKE:
      GKI_freebuf(p_msg);
      callback(dhandle, HID_HDEV_EVT_HANDSHAKE, param, nullptr);
      break;
    case HID_TRANS_CONTROL:
      GKI_freebuf(p_msg);
      if (param == HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG) {
        // The device has ended the pairing of host and device, so the channels are closed before
        // the user is told. The other control operations are dropped.
        hidh_conn_disconnect(dhandle);
        callback(dhandle, HID_HDEV_EVT_VC_UNPLUG, 0, nullptr);
      }
      break;
    case HID_TRANS_DATA:
      // On the interrupt channel, header 0xA1 splits into type 10 and parameter 1, giving
      // HID_HDEV_EVT_INTR_DATA with report type 1. The mask drops the two upper parameter bits.
      callback(dhandle, ctrl ? HID_HDEV_EVT_CTRL_DATA : HID_HDEV_EVT_INTR_DATA, param & HID_PAR_REP_TYPE_MASK, p_msg);
      break;
    case HID_TRANS_DATAC:
      callback(dhandle, ctrl ? HID_HDEV_EVT_CTRL_DATC : HID_HDEV_EVT_INTR_DATC, param & HID_PAR_REP_TYPE_MASK, p_msg);
      break;
    default:
      GKI_freebuf(p_msg);
      break;
  }
}

// A message buffer for one message of the remote MTU plus trailing bytes.
BT_HDR* new_msg(uint16_t mtu) {
  // The 4 spare bytes hold what may follow the payload. For an MTU of 640 the request is the
  // BT_HDR plus 15 + 640 + 4 = 659 bytes; HID_BUF_OFFSET leaves the front free for lower layers to
  // add headers in place.
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + HID_BUF_OFFSET + mtu + 4)));
  if (p == nullptr) return nullptr;
  *p = BT_HDR{};
  p->offset = HID_BUF_OFFSET;
  return p;
}

}  // namespace

// Entries are matched by position, so the null ones must stay to keep the others in their slots.
// Both PSMs share this table, and the functions tell the channels apart by PSM or CID.
const tL2CAP_APPL_INFO hst_reg_info = {
    hidh_l2cif_connect_ind,    hidh_l2cif_connect_cfm, nullptr, hidh_l2cif_config_ind,
    hidh_l2cif_config_cfm,     hidh_l2cif_disconnect_ind, hidh_l2cif_disconnect_cfm, nullptr,
    hidh_l2cif_data_ind,       hidh_l2cif_cong_ind,    nullptr,
};

// Prepares the options sent for every channel, then registers both PSMs. It succeeds with both or
// leaves neither registered.
uint8_t hidh_conn_reg() {
  hh_cb.l2cap_cfg = tL2CAP_CFG_INFO{};
  hh_cb.l2cap_cfg.mtu_present = TRUE;
  hh_cb.l2cap_cfg.mtu = HID_HOST_MTU;
  hh_cb.l2cap_cfg.flush_to_present = TRUE;
  hh_cb.l2cap_cfg.flush_to = L2CAP_DEFAULT_FLUSH_TO;
  if (!L2CA_Register(HID_PSM_CONTROL, &hst_reg_info)) {
    if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "HID Control Registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  if (!L2CA_Register(HID_PSM_INTERRUPT, &hst_reg_info)) {
    L2CA_Deregister(HID_PSM_CONTROL);
    if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "HID Interrupt Registration failed");
    return HID_ERR_L2CAP_FAILED;
  }
  // Registering also empties the device table, so devices must be added afterwards.
  for (tHID_HOST_DEV_CTB& d : hh_cb.devices) {
    d.in_use = FALSE;
    d.conn.conn_state = HID_CONN_STATE_UNUSED;
  }
  return HID_SUCCESS;
}

void hidh_conn_dereg() {
  L2CA_Deregister(HID_PSM_CONTROL);
  L2CA_Deregister(HID_PSM_INTERRUPT);
}

// Starts the control channel; the rest follows from the L2CAP callbacks. Success means the attempt
// was accepted, not that it worked: a refused request also returns HID_SUCCESS and is reported
// through the close event.
uint8_t hidh_conn_initiate(uint8_t dhandle) {
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dhandle];
  tHID_CONN& c = d.conn;
  if (c.conn_state != HID_CONN_STATE_UNUSED) return HID_ERR_CONN_IN_PROCESS;
  c.ctrl_cid = 0;
  c.intr_cid = 0;
  // The reason reported if the connection ends before its security check passes.
  c.disc_reason = HID_L2CAP_CONN_FAIL;
  c.conn_flags = HID_CONN_FLAGS_IS_ORIG;
  const bool sec = d.attr_mask & HID_SEC_REQUIRED;
  // Announces the outgoing service before the connect request, so that the security rules of the
  // secured or unsecured control channel apply to this link.
  BTM_SetOutService(d.addr, sec ? BTM_SEC_SERVICE_HID_SEC_CTRL : BTM_SEC_SERVICE_HID_NOSEC_CTRL,
                    sec ? HID_SEC_CHN : HID_NOSEC_CHN);
  c.ctrl_cid = L2CA_ConnectReq(HID_PSM_CONTROL, d.addr);
  if (c.ctrl_cid == 0) {
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, "HID - Originate failed");
    callback(dhandle, HID_HDEV_EVT_CLOSE, HID_ERR_L2CAP_REQ, nullptr);
    return HID_SUCCESS;
  }
  c.conn_state = HID_CONN_STATE_CONNECTING_CTRL;
  return HID_SUCCESS;
}

// Requests the close of whatever channels exist. The CIDs stay set until L2CAP confirms, since the
// confirmation is matched by CID. With no channel there is nothing to wait for, and the entry
// becomes unused at once without an event.
uint8_t hidh_conn_disconnect(uint8_t dhandle) {
  tHID_CONN& c = hh_cb.devices[dhandle].conn;
  if (trace(BT_TRACE_LEVEL_DEBUG)) LogMsg(kEvt, "HID - disconnect");
  if (c.ctrl_cid != 0 || c.intr_cid != 0) {
    c.conn_state = HID_CONN_STATE_DISCONNECTING;
    // The interrupt channel is closed before the control channel, the order the HID profile asks
    // for.
    if (c.intr_cid != 0) L2CA_DisconnectReq(c.intr_cid);
    if (c.ctrl_cid != 0) L2CA_DisconnectReq(c.ctrl_cid);
  } else {
    c.conn_state = HID_CONN_STATE_UNUSED;
  }
  return HID_SUCCESS;
}

void hidh_proc_repage_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  const auto dhandle = static_cast<uint8_t>(p_tle->param);
  // The device may have been removed during the wait, in which case the timer has nothing left to
  // do.
  if (dhandle >= HID_HOST_MAX_DEVICES || !hh_cb.devices[dhandle].in_use) return;
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dhandle];
  hidh_conn_initiate(dhandle);
  d.conn_tries++;
  callback(dhandle, HID_HDEV_EVT_RETRYING, d.conn_tries, nullptr);
}

// Builds and sends one HIDP message, split into fragments when the payload exceeds the remote MTU.
// The caller's buffer is consumed on every return, success or error, so it must not be used or
// freed afterwards. dhandle is used as an index unchecked and must be below HID_HOST_MAX_DEVICES.
uint8_t hidh_conn_snd_data(uint8_t dhandle, uint8_t trans_type, uint8_t param, uint16_t data, uint8_t report_id,
                           BT_HDR* p_buf) {
  tHID_CONN& c = hh_cb.devices[dhandle].conn;
  auto drop = [&](uint8_t st) {
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return st;
  };
  if (c.conn_flags & HID_CONN_FLAGS_CONGESTED) return drop(HID_ERR_CONGESTED);
  uint16_t cid = 0;
  switch (trans_type) {
    case HID_TRANS_CONTROL:
    case HID_TRANS_GET_REPORT:
    case HID_TRANS_SET_REPORT:
    case HID_TRANS_GET_PROTOCOL:
    case HID_TRANS_SET_PROTOCOL:
    case HID_TRANS_GET_IDLE:
    case HID_TRANS_SET_IDLE:
      cid = c.ctrl_cid;
      break;
    case HID_TRANS_DATA:
      // Output data travels on the interrupt channel, all other transactions on the control
      // channel. HID_TRANS_DATAC is not accepted from a caller, as continuation fragments are made
      // in the loop below.
      cid = c.intr_cid;
      break;
    default:
      return drop(HID_ERR_INVALID_PARAM);
  }
  const uint8_t ctrl = cid == c.ctrl_cid ? 1 : 0;
  // GET_REPORT carries no payload of the caller's.
  if (trans_type == HID_TRANS_GET_REPORT && p_buf != nullptr) {
    GKI_freebuf(p_buf);
    p_buf = nullptr;
  }
  uint8_t trail[2];
  uint8_t n_trail = 0;
  if (trans_type == HID_TRANS_SET_IDLE) {
    trail[n_trail++] = static_cast<uint8_t>(data);
  } else if (trans_type == HID_TRANS_GET_REPORT && (param & HID_PAR_GET_REP_BUFSIZE_FOLLOWS)) {
    // The buffer size goes low byte first. A GET_REPORT with parameter 9, report id 2 and data
    // 0x0140 is sent as 0x49 0x02 0x40 0x01.
    trail[n_trail++] = static_cast<uint8_t>(data);
    trail[n_trail++] = static_cast<uint8_t>(data >> 8);
  }
  // The remote MTU is never below 48 (configuration clamps it); an unset one
  // (no configuration seen) counts as the default.
  const uint16_t mtu = c.rem_mtu_size >= HID_HOST_MIN_MTU ? c.rem_mtu_size : HID_HOST_MTU;
  uint8_t type = trans_type;
  bool closing = false;
  for (;;) {
    BT_HDR* p_msg = new_msg(mtu);
    if (p_msg == nullptr) return drop(HID_ERR_NO_RESOURCES);
    hvp::ByteWriter w(bt_hdr_data(p_msg), mtu + 3u);
    w.u8(static_cast<uint8_t>(type << 4 | (param & 0x0F)));
    uint16_t payload = 0;
    if (p_buf != nullptr && !closing) {
      // One byte of the MTU goes to the header. At an MTU of 48, a payload of 100 bytes leaves as
      // 47, 47 and 6.
      payload = p_buf->len < mtu - 1 ? p_buf->len : static_cast<uint16_t>(mtu - 1);
      w.bytes(bt_hdr_data(p_buf), payload);
      // The caller's buffer serves as the cursor: offset and length move on with each fragment,
      // and it is freed as soon as it is empty, including when it came in empty.
      p_buf->offset = static_cast<uint16_t>(p_buf->offset + payload);
      p_buf->len = static_cast<uint16_t>(p_buf->len - payload);
      if (p_buf->len == 0) {
        GKI_freebuf(p_buf);
        p_buf = nullptr;
      }
    }
    if (trans_type == HID_TRANS_GET_REPORT && report_id != 0) w.u8(report_id);
    w.bytes(trail, n_trail);
    // Trailing bytes belong to the first message, so continuations must not repeat them.
    n_trail = 0;
    p_msg->len = static_cast<uint16_t>(w.pos());
    hidh_trace_gate(p_msg, FALSE, ctrl);
    // Tested again for each fragment, because the flag can change after the check on entry.
    // Fragments already written are not recalled; the rest of the payload is dropped.
    if (c.conn_flags & HID_CONN_FLAGS_CONGESTED) {
      GKI_freebuf(p_msg);
      return drop(HID_ERR_CONGESTED);
    }
    if (L2CA_DataWrite(cid, p_msg) == L2CAP_DW_FAILED) return drop(HID_ERR_CONGESTED);
    if (p_buf != nullptr) {
      type = HID_TRANS_DATAC;
      continue;
    }
    // A receiver sees the end of a transfer by a message shorter than the MTU. A payload of 94
    // bytes at an MTU of 48 fills two messages exactly, so a third one, a DATAC header alone,
    // closes it. The closing flag keeps this from repeating.
    if (!closing && payload == mtu - 1) {
      closing = true;
      type = HID_TRANS_DATAC;
      continue;
    }
    return HID_SUCCESS;
  }
}
