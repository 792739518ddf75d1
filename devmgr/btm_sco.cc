// SCO and eSCO links: the two synchronous link records, their requests,
// answers and removal, the default eSCO parameters, the packet-type
// arithmetic, and the waits for an ACL link to leave sniff or park or to
// finish a role switch. Voice never passes through the host.
#include <cstring>

#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "devmgr/btm_trace.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcimsgs.h"

// The maker's Bluetooth SIG company identifier (the Device ID records'
// built-in vendor as well).
uint16_t btm_sco_own_manufacturer = 0x000F;

namespace {

// A message is guarded by the level below its own: warnings test for a trace_level above
// BT_TRACE_LEVEL_ERROR, errors for one above BT_TRACE_LEVEL_NONE.
constexpr tBT_TRACE_TYPE kBtmError = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBtmWarning = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmEvent = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

constexpr uint8_t HCI_ERR_HOST_REJECT_RESOURCES = 0x0D;
constexpr uint8_t HCI_ERR_PEER_USER = 0x13;
constexpr uint8_t HCI_ERR_LMP_ERR_TRANS_COLLISION = 0x23;
constexpr uint8_t HCI_ERR_ROLE_SWITCH_PENDING = 0x32;
constexpr uint8_t HCI_ROLE_BECOME_MASTER = 0x00;
// The EV3, EV4 and EV5 bits (0x0038) together with the four EDR exclusion bits (0x03C0);
// btm_sco_conn_req uses it to see whether the defaults leave any eSCO type.
constexpr uint16_t BTM_ESCO_EV_TYPES_PLUS_EXCL = 0x03F8;

constexpr uint16_t BTM_VSC_CONFIG_I2S_PCM = 0xFC6D;
constexpr uint16_t BTM_VSC_SET_WBS_CODEC = 0xFC7E;
constexpr uint16_t BTM_CODEC_WBS = 2;

// Bandwidths are in bytes per second, so 8000 each way is 64 kbit/s. btm_sco_init copies this into
// def_esco_parms, which BTM_SetEScoMode may then replace.
constexpr tBTM_ESCO_PARAMS kDefaultEscoParms = {8000, 8000, 10, 0x0060, BTM_SCO_SUPPORTED_PKTS_MASK, 1};

tSCO_CB& sco() { return btm_cb.sco_cb; }
uint8_t hci_version() { return btm_cb.devcb.local_version.hci_version; }
uint16_t local_types() { return btm_cb.devcb.btm_sco_pkt_types_supported; }
bool same_bda(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }

// Controllers of the maker's own at HCI version 3 need one-slot ACL packets
// beside a voice link.
bool restricts_acl() {
  return btm_cb.devcb.local_version.manufacturer == btm_sco_own_manufacturer && hci_version() == 3;
}

// eSCO types of a request: the ones both allow, and the exclusions either
// side carries (HCI version 3 and above).
uint16_t esco_types(uint16_t types) {
  // An exclusion bit forbids a packet type when set, so those bits are united while the ordinary
  // ones are intersected. A request of 0x0048 against a local mask of 0x0088 keeps EV3 (0x0008)
  // and gathers both exclusions (0x00C0), giving 0x00C8.
  uint16_t temp = static_cast<uint16_t>(types & local_types() & BTM_SCO_SUPPORTED_PKTS_MASK);
  if (hci_version() >= 3) temp |= static_cast<uint16_t>((types | local_types()) & BTM_SCO_EXCEPTION_PKTS_MASK);
  return temp;
}
// For a plain SCO link only the HV types both sides allow remain, and from HCI version 3 every EDR
// type is excluded, whatever the request said.
uint16_t sco_types(uint16_t types) {
  uint16_t temp = static_cast<uint16_t>(types & local_types() & BTM_SCO_LINK_ONLY_MASK);
  if (hci_version() >= 3) temp |= BTM_SCO_EXCEPTION_PKTS_MASK;
  return temp;
}

// Leaves p_conn_cb, p_disc_cb and the address in place. Callers rely on this: they free the record
// first and call p_disc_cb afterwards, so the callback already finds the record unused and may set
// up a new link in it.
void free_record(tSCO_CONN* p) {
  p->state = SCO_ST_UNUSED;
  p->rem_bd_known = FALSE;
  p->p_esco_cback = nullptr;
  p->hci_handle = BTM_INVALID_HCI_HANDLE;
}

// The pointer must point into sco_db; the result is the sco_inx that callers of the API hold.
uint16_t index_of(const tSCO_CONN* p) { return static_cast<uint16_t>(p - sco().sco_db); }

// Sends the set-up for a link we originate and narrows the packet types to what both ends can
// carry. The types sent are written back to p_setup, but only once the command has gone out.
tBTM_STATUS btm_send_connect_request(uint16_t acl_handle, tBTM_ESCO_PARAMS* p_setup) {
  if (restricts_acl()) btm_chg_all_acl_pkt_types(TRUE);
  if (!btm_cb.esco_supported) {
    // Add SCO Connection has its HV bits five places higher than the synchronous commands: HV1 to
    // HV3, 0x0007, become 0x00E0. The mask drops EV bits, such as EV3, which would land on 0x0100.
    const uint16_t temp = static_cast<uint16_t>((p_setup->packet_types << 5) & 0x00E0);
    return btsnd_hcic_add_SCO_conn(acl_handle, temp) ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
  }
  uint16_t temp = esco_types(p_setup->packet_types);
  const uint8_t idx = btm_handle_to_acl_index(acl_handle);
  // Without an ACL record the peer's features are unknown, and the request goes out with the local
  // limits alone.
  if (idx < MAX_L2CAP_LINKS) {
    const uint8_t* f = btm_cb.acl_db[idx].features;
    const bool warn = btm_cb.trace_level > BT_TRACE_LEVEL_ERROR;
    // Bits 5 and 6 of feature byte 5 tell of 2 and 3 Mbit/s eSCO. Where the peer lacks one, both
    // the EV3 and EV5 forms at that rate are excluded.
    if ((f[5] & 0x20) == 0) {
      temp |= BTM_SCO_PKT_TYPES_MASK_NO_2_EV3 | BTM_SCO_PKT_TYPES_MASK_NO_2_EV5;
      if (warn) LogMsg(kBtmWarning, "BTM Remote does not support 2-EDR eSCO");
    }
    if ((f[5] & 0x40) == 0) {
      temp |= BTM_SCO_PKT_TYPES_MASK_NO_3_EV3 | BTM_SCO_PKT_TYPES_MASK_NO_3_EV5;
      if (warn) LogMsg(kBtmWarning, "BTM Remote does not support 3-EDR eSCO");
    }
  }
  if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(kBtmApi, "      txbw 0x%x, rxbw 0x%x, lat 0x%x, voice 0x%x, retrans 0x%02x, pkt 0x%04x", p_setup->tx_bw,
           p_setup->rx_bw, p_setup->max_latency, p_setup->voice_contfmt, p_setup->retrans_effort, temp);
  }
  if (!btsnd_hcic_setup_esco_conn(acl_handle, p_setup->tx_bw, p_setup->rx_bw, p_setup->max_latency,
                                  p_setup->voice_contfmt, p_setup->retrans_effort, temp)) {
    return BTM_NO_RESOURCES;
  }
  p_setup->packet_types = temp;
  return BTM_CMD_STARTED;
}

// The owner's (or our own) answer to a peer's request.
void btm_esco_conn_rsp(uint16_t sco_inx, uint8_t hci_status, const BD_ADDR bda, const tBTM_ESCO_PARAMS* p_parms) {
  // Callers with no record to answer for pass BTM_MAX_SCO_LINKS; p is then null and the request is
  // rejected whatever the status says.
  tSCO_CONN* p = sco_inx < BTM_MAX_SCO_LINKS ? &sco().sco_db[sco_inx] : nullptr;
  if (hci_status != HCI_SUCCESS || p == nullptr) {
    // A listener that was asked returns to listening for a later request. A record made for
    // app_sco_ind_cb is still in SCO_ST_LISTENING here, not SCO_ST_W4_CONN_RSP, so a rejection
    // gives it up.
    if (p != nullptr) p->state = p->state == SCO_ST_W4_CONN_RSP ? SCO_ST_LISTENING : SCO_ST_UNUSED;
    const BOOLEAN sent = btm_cb.esco_supported ? btsnd_hcic_reject_esco_conn(bda, hci_status)
                                               : btsnd_hcic_reject_conn(bda, hci_status);
    if (!sent && btm_cb.trace_level > BT_TRACE_LEVEL_NONE) LogMsg(kBtmError, "Could not reject (e)SCO conn: No Buffer!!!");
    return;
  }
  if (restricts_acl()) btm_chg_all_acl_pkt_types(TRUE);
  p->state = SCO_ST_CONNECTING;
  // Accept Synchronous Connection came with HCI version 2. The older command carries no
  // parameters, so p_parms is not used on this path.
  if (hci_version() < 2) {
    btsnd_hcic_accept_conn(bda, HCI_ROLE_BECOME_MASTER);
    return;
  }
  // The record keeps its own copy, since BTM_SetEScoMode may change the defaults while the link is
  // up.
  p->esco_parms = p_parms != nullptr ? *p_parms : sco().def_esco_parms;
  const uint16_t types = p->esco_parms.packet_types;
  // The type the peer asked for decides, not desired_sco_mode: an SCO request must not be answered
  // with EV types.
  const uint16_t temp = p->esco_data.link_type == BTM_LINK_TYPE_ESCO ? esco_types(types) : sco_types(types);
  const tBTM_ESCO_PARAMS& s = p->esco_parms;
  if (btsnd_hcic_accept_esco_conn(bda, s.tx_bw, s.rx_bw, s.max_latency, s.voice_contfmt, s.retrans_effort, temp)) {
    p->esco_parms.packet_types = temp;
  } else if (btm_cb.trace_level > BT_TRACE_LEVEL_NONE) {
    LogMsg(kBtmError, "Could not accept SCO conn: No Buffer!!!");
  }
}

// Sends the set-up of every record waiting in `state` on this ACL link.
void send_pending(uint16_t state, uint16_t acl_handle, const char* what, uint8_t hci_status, bool with_status) {
  // The ACL link is matched by looking up each record's address, as a waiting record has no SCO
  // handle yet. If the request cannot be sent the record stays in its waiting state, and the next
  // call for this link tries it again.
  for (tSCO_CONN& p : sco().sco_db) {
    if (p.state != state || !p.rem_bd_known || BTM_GetHCIConnHandle(p.esco_data.bd_addr) != acl_handle) continue;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
      if (with_status) {
        LogMsg(kBtmApi, "%s -> (e)SCO Link for ACL handle 0x%04x, Desired Type %d, hci_status 0x%02x", what,
               acl_handle, sco().desired_sco_mode, hci_status);
      } else {
        LogMsg(kBtmApi, "%s -> (e)SCO Link for ACL handle 0x%04x", what, acl_handle);
      }
    }
    if (btm_send_connect_request(acl_handle, &p.esco_parms) == BTM_CMD_STARTED) p.state = SCO_ST_CONNECTING;
  }
}

}  // namespace

// Must run before any other call here. Clearing the whole block also drops a callback set by
// btm_set_sco_ind_cback and the codec remembered by BTM_ConfigI2SPCM.
void btm_sco_init() {
  tSCO_CB& cb = sco();
  cb = tSCO_CB{};
  for (tSCO_CONN& p : cb.sco_db) free_record(&p);
  cb.def_esco_parms = kDefaultEscoParms;
  cb.desired_sco_mode = BTM_LINK_TYPE_ESCO;
  // Means that no reason is stored; HCI reasons are one byte wide, so none can equal it.
  cb.sco_disc_reason = 0xFFFF;
}

// Takes a free record and either sends the set-up, leaves it waiting for the ACL link, or makes it
// a listener. BTM_CMD_STARTED covers all three; the outcome of the set-up comes later through
// p_conn_cb or p_disc_cb.
tBTM_STATUS BTM_CreateSco(const BD_ADDR remote_bda, BOOLEAN is_orig, uint16_t pkt_types, uint16_t* p_sco_inx,
                          tBTM_SCO_CB* p_conn_cb, tBTM_SCO_CB* p_disc_cb) {
  // Set first, so that every early return leaves the caller with an invalid index.
  if (p_sco_inx != nullptr) *p_sco_inx = BTM_INVALID_SCO_INDEX;
  tSCO_CB& cb = sco();
  // Only an originator needs an address and an ACL link that is up; a listener may be made before
  // the peer connects, or for any peer with a null address.
  if (is_orig && (remote_bda == nullptr || !BTM_IsAclConnectionUp(remote_bda))) return BTM_UNKNOWN_ADDR;
  for (const tSCO_CONN& p : cb.sco_db) {
    const bool waiting =
        p.state == SCO_ST_LISTENING || p.state == SCO_ST_CONNECTING || p.state == SCO_ST_PEND_UNPARK;
    // A listener without an address clashes only with another such listener, since
    // btm_sco_conn_req could not tell the two apart. A link already connected to the peer does not
    // make the call busy.
    if (remote_bda != nullptr) {
      if (waiting && p.rem_bd_known && same_bda(p.esco_data.bd_addr, remote_bda)) return BTM_BUSY;
    } else if (p.state == SCO_ST_LISTENING && !p.rem_bd_known) {
      return BTM_BUSY;
    }
  }
  tSCO_CONN* p = nullptr;
  for (tSCO_CONN& r : cb.sco_db) {
    if (r.state == SCO_ST_UNUSED) {
      p = &r;
      break;
    }
  }
  if (p == nullptr) return BTM_NO_RESOURCES;

  // Zero packet types ask for the defaults. In SCO mode the HV mask then removes the EV types, so
  // a request for 0x003F keeps 0x0007 before the local types are applied.
  uint16_t temp = pkt_types != 0 ? pkt_types : cb.def_esco_parms.packet_types;
  if (cb.desired_sco_mode == BTM_LINK_TYPE_SCO) temp &= BTM_SCO_LINK_ONLY_MASK;
  uint16_t types = static_cast<uint16_t>(temp & local_types() & BTM_SCO_SUPPORTED_PKTS_MASK);
  if (hci_version() >= 3) {
    // As in esco_types, exclusions from either side add up in eSCO mode; in SCO mode all of them
    // are set.
    types |= cb.desired_sco_mode == BTM_LINK_TYPE_ESCO
                 ? static_cast<uint16_t>((temp | local_types()) & BTM_SCO_EXCEPTION_PKTS_MASK)
                 : BTM_SCO_EXCEPTION_PKTS_MASK;
  }

  *p = tSCO_CONN{};
  p->hci_handle = BTM_INVALID_HCI_HANDLE;
  if (remote_bda != nullptr) {
    if (is_orig) {
      uint8_t mode = 0;
      // Sniff or park has to end before the voice link is requested. Active mode is asked for
      // here, and btm_sco_chk_pend_unpark sends the set-up once the mode change is reported.
      if (BTM_ReadPowerMode(remote_bda, &mode) == BTM_SUCCESS &&
          (mode == BTM_PM_MD_SNIFF || mode == BTM_PM_MD_PARK)) {
        tBTM_PM_PWR_MD active{};
        active.mode = BTM_PM_MD_ACTIVE;
        BTM_SetPowerMode(BTM_PM_SET_ONLY_ID, remote_bda, &active);
        p->state = SCO_ST_PEND_UNPARK;
      }
    }
    std::memcpy(p->esco_data.bd_addr, remote_bda, BD_ADDR_LEN);
    p->rem_bd_known = TRUE;
  }
  // Bandwidth, latency, voice format and retransmission effort come from the defaults as they are
  // now; later changes by BTM_SetEScoMode do not reach this record.
  p->esco_parms = cb.def_esco_parms;
  p->esco_parms.packet_types = types;
  p->esco_data.link_type = cb.desired_sco_mode;
  p->p_conn_cb = p_conn_cb;
  p->p_disc_cb = p_disc_cb;
  p->is_orig = is_orig;

  if (p->state != SCO_ST_PEND_UNPARK) {
    if (is_orig) {
      const uint16_t acl_handle = BTM_GetHCIConnHandle(remote_bda);
      const tACL_CONN* p_acl = btm_bda_to_acl(remote_bda);
      // A set-up would run into the role switch, so it is held until btm_sco_chk_pend_rolechange
      // is called for this ACL handle.
      if (p_acl != nullptr && p_acl->switch_role_state != BTM_ACL_SWKEY_STATE_IDLE) {
        if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
          LogMsg(kBtmApi, "Role Change is in progress for ACL handle 0x%04x", acl_handle);
        }
        p->state = SCO_ST_PEND_ROLECHANGE;
      } else {
        if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
          LogMsg(kBtmApi, "BTM_CreateSco -> (e)SCO Link for ACL handle 0x%04x, Desired Type %d", acl_handle,
                 cb.desired_sco_mode);
        }
        // Nothing is left behind on failure: the record is free again and *p_sco_inx is still
        // invalid.
        if (btm_send_connect_request(acl_handle, &p->esco_parms) != BTM_CMD_STARTED) {
          free_record(p);
          return BTM_NO_RESOURCES;
        }
        p->state = SCO_ST_CONNECTING;
      }
    } else {
      p->state = SCO_ST_LISTENING;
    }
  }
  if (p_sco_inx != nullptr) *p_sco_inx = index_of(p);
  return BTM_CMD_STARTED;
}

// BTM_SUCCESS means the record is already gone and p_disc_cb will not be called; BTM_CMD_STARTED
// means btm_sco_removed will free it and call p_disc_cb.
tBTM_STATUS BTM_RemoveSco(uint16_t sco_inx) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) return BTM_UNKNOWN_ADDR;
  tSCO_CONN* p = &sco().sco_db[sco_inx];
  if (p->state == SCO_ST_UNUSED) return BTM_UNKNOWN_ADDR;
  // The handle is known only after btm_sco_connected, so a listener or a set-up still under way is
  // dropped without a disconnect. If that set-up completes later, btm_sco_connected finds no owner
  // and disconnects it.
  if (p->hci_handle == BTM_INVALID_HCI_HANDLE || p->state == SCO_ST_PEND_UNPARK) {
    free_record(p);  // no link yet
    return BTM_SUCCESS;
  }
  if (!btsnd_hcic_disconnect(p->hci_handle, HCI_ERR_PEER_USER)) return BTM_NO_RESOURCES;
  // The record stays taken until the disconnection is reported, so its index cannot be given to
  // another link meanwhile.
  p->state = SCO_ST_DISCONNECTING;
  return BTM_CMD_STARTED;
}

// Covers listeners bound to this peer as well as links; a listener for any peer has no known
// address and is kept.
void btm_remove_sco_links(const BD_ADDR bda) {
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    const tSCO_CONN& p = sco().sco_db[i];
    if (p.state != SCO_ST_UNUSED && p.rem_bd_known && same_bda(p.esco_data.bd_addr, bda)) BTM_RemoveSco(i);
  }
}

// Finds an owner for the request in this order: a record for this peer, a listener for any peer,
// then the app_sco_ind_cb application with a fresh record. With none of them, or no free record
// for the last, the request is rejected.
void btm_sco_conn_req(const BD_ADDR bda, const DEV_CLASS dev_class, uint8_t link_type) {
  tSCO_CB& cb = sco();
  tSCO_CONN* match = nullptr;
  // A listener or a set-up for this very peer first; then a listener for any
  // peer (one made without an address).
  for (tSCO_CONN& p : cb.sco_db) {
    // A record in SCO_ST_CONNECTING counts too, so when both ends ask at once the peer's request
    // is taken into the record of our own.
    if ((p.state == SCO_ST_LISTENING || p.state == SCO_ST_CONNECTING) && p.rem_bd_known &&
        same_bda(p.esco_data.bd_addr, bda)) {
      match = &p;
      break;
    }
  }
  if (match == nullptr) {
    for (tSCO_CONN& p : cb.sco_db) {
      if (p.state == SCO_ST_LISTENING && !p.rem_bd_known) {
        match = &p;
        break;
      }
    }
  }
  if (match != nullptr) {
    tSCO_CONN* p = match;
    const uint16_t idx = index_of(p);
    // Set before the callback runs, because BTM_EScoConnRsp ignores a record in any other state
    // and the owner may answer from inside the callback.
    p->state = SCO_ST_W4_CONN_RSP;
    p->esco_data.link_type = link_type;
    // A listener for any peer is bound to this one here, so that the completion can be matched by
    // address.
    std::memcpy(p->esco_data.bd_addr, bda, BD_ADDR_LEN);
    p->rem_bd_known = TRUE;
    // An owner with an event callback decides for itself through BTM_EScoConnRsp; without one the
    // answer is given below from the default packet types.
    if (p->p_esco_cback != nullptr) {
      tBTM_ESCO_EVT_DATA evt{};
      evt.conn_evt.sco_inx = idx;
      std::memcpy(evt.conn_evt.bd_addr, bda, BD_ADDR_LEN);
      std::memcpy(evt.conn_evt.dev_class, dev_class, DEV_CLASS_LEN);
      evt.conn_evt.link_type = link_type;
      p->p_esco_cback(BTM_ESCO_CONN_REQ_EVT, &evt);
      return;
    }
    const uint16_t def = cb.def_esco_parms.packet_types;
    // eSCO is refused when only the exclusions are left of the defaults: 0x03C7 masked with 0x03F8
    // gives 0x03C0, so no EV type is on offer. SCO is refused when the defaults hold no HV type.
    const bool refuse = link_type == BTM_LINK_TYPE_ESCO
                            ? (def & BTM_ESCO_EV_TYPES_PLUS_EXCL) == BTM_SCO_EXCEPTION_PKTS_MASK
                            : (def & BTM_SCO_LINK_ONLY_MASK) == 0;
    btm_esco_conn_rsp(idx, refuse ? HCI_ERR_HOST_REJECT_RESOURCES : HCI_SUCCESS, bda, nullptr);
    return;
  }
  if (cb.app_sco_ind_cb != nullptr) {
    for (tSCO_CONN& p : cb.sco_db) {
      if (p.state != SCO_ST_UNUSED) continue;
      p = tSCO_CONN{};
      p.hci_handle = BTM_INVALID_HCI_HANDLE;
      // The application answers through btm_accept_sco_link or btm_reject_sco_link with this
      // index. BTM_EScoConnRsp would not do, as it wants SCO_ST_W4_CONN_RSP.
      p.state = SCO_ST_LISTENING;
      p.rem_bd_known = TRUE;
      std::memcpy(p.esco_data.bd_addr, bda, BD_ADDR_LEN);
      p.esco_data.link_type = link_type;
      cb.app_sco_ind_cb(index_of(&p));
      return;
    }
  }
  if (btm_cb.trace_level > BT_TRACE_LEVEL_ERROR) {
    LogMsg(kBtmWarning, "btm_sco_conn_req: No one wants this SCO connection; rejecting it");
  }
  btm_esco_conn_rsp(BTM_MAX_SCO_LINKS, HCI_ERR_HOST_REJECT_RESOURCES, bda, nullptr);
}

void BTM_EScoConnRsp(uint16_t sco_inx, uint8_t hci_status, const tBTM_ESCO_PARAMS* p_parms) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) return;
  tSCO_CONN& p = sco().sco_db[sco_inx];
  // A late or second answer is dropped here, since the first one has moved the record on.
  if (p.state != SCO_ST_W4_CONN_RSP) return;
  BD_ADDR bda;
  std::memcpy(bda, p.esco_data.bd_addr, BD_ADDR_LEN);
  btm_esco_conn_rsp(sco_inx, hci_status, bda, p_parms);
}

// Ends a set-up, ours or the peer's, by finding the waiting record and moving it on. p_esco_data
// may be null; bda may be null too, and then the first waiting record with a known address is
// taken.
void btm_sco_connected(uint8_t hci_status, const BD_ADDR bda, uint16_t hci_handle, const tBTM_ESCO_DATA* p_esco_data) {
  tSCO_CB& cb = sco();
  // Stored for every completion, so after a success BTM_ReadScoDiscReason returns 0 until a later
  // event replaces it.
  cb.sco_disc_reason = hci_status;
  tSCO_CONN* p = nullptr;
  for (tSCO_CONN& r : cb.sco_db) {
    const bool waiting = r.state == SCO_ST_LISTENING || r.state == SCO_ST_W4_CONN_RSP || r.state == SCO_ST_CONNECTING;
    if (waiting && r.rem_bd_known && (bda == nullptr || same_bda(r.esco_data.bd_addr, bda))) {
      p = &r;
      break;
    }
  }
  if (p == nullptr) {
    // Its set-up was removed before it completed: nobody owns this link.
    if (hci_status == HCI_SUCCESS) {
      if (btm_cb.trace_level > BT_TRACE_LEVEL_ERROR) {
        BTM_TRACE_LIMITED(kBtmWarning, "btm_sco_connected: no owner for SCO handle 0x%04x; disconnecting", hci_handle);
      }
      btsnd_hcic_disconnect(hci_handle, HCI_ERR_PEER_USER);
    }
    return;
  }
  const uint16_t idx = index_of(p);
  if (hci_status == HCI_SUCCESS) {
    p->hci_handle = hci_handle;
    // The state has to be set before BTM_ChangeEScoLinkParms below, which turns away a link that
    // is not connected.
    p->state = SCO_ST_CONNECTED;
    if (!btm_cb.esco_supported) {
      p->esco_data.link_type = BTM_LINK_TYPE_SCO;
      // The types wanted for a link the peer began are asked for now, once there is a handle to
      // change them on; our own set-up carried them already.
      if (!p->is_orig) {
        tBTM_CHG_ESCO_PARAMS parms{p->esco_parms.max_latency, p->esco_parms.packet_types,
                                   p->esco_parms.retrans_effort};
        BTM_ChangeEScoLinkParms(idx, &parms);
      }
    } else if (p_esco_data != nullptr) {
      // Replaces the whole structure, so p_esco_data must carry the peer's address: later lookups
      // by address read it from here.
      p->esco_data = *p_esco_data;
    }
    if (p->p_conn_cb != nullptr) p->p_conn_cb(idx);
    return;
  }
  if (p->is_orig) {
    // Not a failure to the owner: the record waits and the set-up is sent again by
    // btm_sco_chk_pend_rolechange.
    if (hci_status == HCI_ERR_ROLE_SWITCH_PENDING) {
      if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
        LogMsg(kBtmApi, "Role Change pending for HCI handle 0x%04x", hci_handle);
      }
      p->state = SCO_ST_PEND_ROLECHANGE;
      return;
    }
    // A collision: the peer's own request, crossing ours, comes into this record.
    if (hci_status == HCI_ERR_LMP_ERR_TRANS_COLLISION) return;
    free_record(p);
    if (p->p_disc_cb != nullptr) p->p_disc_cb(idx);
    return;
  }
  // In SCO_ST_CONNECTING we had accepted the request, so the owner is told that the link failed. A
  // record not yet answered goes back to listening without a word to its owner.
  if (p->state == SCO_ST_CONNECTING) {
    free_record(p);
    if (p->p_disc_cb != nullptr) p->p_disc_cb(idx);
  } else {
    p->state = SCO_ST_LISTENING;
  }
}

void btm_esco_proc_conn_chg(uint8_t status, uint16_t handle, uint8_t tx_interval, uint8_t retrans_window,
                            uint16_t rx_pkt_len, uint16_t tx_pkt_len) {
  // Takes the new values of a changed link and passes them on with the status.
  if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(kBtmApi, "btm_esco_proc_conn_chg -> handle 0x%04x, status 0x%02x", handle, status);
  }
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    tSCO_CONN& p = sco().sco_db[i];
    // Only records with a callback from BTM_RegForEScoEvts are updated; for the others
    // BTM_ReadEScoLinkParms goes on giving the values from the set-up.
    if (p.state != SCO_ST_CONNECTED || p.hci_handle != handle || p.p_esco_cback == nullptr) continue;
    p.esco_data.rx_pkt_len = rx_pkt_len;
    p.esco_data.tx_pkt_len = tx_pkt_len;
    p.esco_data.tx_interval = tx_interval;
    p.esco_data.retrans_window = retrans_window;
    tBTM_ESCO_EVT_DATA evt{};
    // The address is an array and cannot be assigned in the list, so it is left empty there and
    // copied in on the next line.
    evt.chg_evt = {i, rx_pkt_len, tx_pkt_len, {}, status, tx_interval, retrans_window};
    std::memcpy(evt.chg_evt.bd_addr, p.esco_data.bd_addr, BD_ADDR_LEN);
    p.p_esco_cback(BTM_ESCO_CHG_EVT, &evt);
  }
}

void btm_sco_removed(uint16_t hci_handle, uint8_t reason) {
  sco().sco_disc_reason = reason;
  // Counted before the record below is freed. With two records a count of 2 keeps the one-slot
  // restriction, while 1 or 0 lifts it.
  if (restricts_acl() && BTM_GetNumScoLinks() < BTM_MAX_SCO_LINKS) btm_chg_all_acl_pkt_types(FALSE);
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    tSCO_CONN& p = sco().sco_db[i];
    // Relies on the numeric order of the states, as do BTM_GetNumScoLinks and
    // BTM_ReadEScoLinkParms; a new state has to be placed with these comparisons in mind.
    if (p.state >= SCO_ST_W4_CONN_RSP && p.hci_handle == hci_handle) {
      free_record(&p);
      if (p.p_disc_cb != nullptr) p.p_disc_cb(i);
      return;
    }
  }
}

// Without its ACL link a voice link cannot live, so records are freed here with no disconnect
// sent. A null address clears every record in use; otherwise a listener for any peer is kept.
void btm_sco_acl_removed(const BD_ADDR bda) {
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    tSCO_CONN& p = sco().sco_db[i];
    if (p.state == SCO_ST_UNUSED) continue;
    if (bda != nullptr && !(p.rem_bd_known && same_bda(p.esco_data.bd_addr, bda))) continue;
    free_record(&p);
    if (p.p_disc_cb != nullptr) p.p_disc_cb(i);
  }
}

void btm_sco_chk_pend_rolechange(uint16_t hci_handle) {
  send_pending(SCO_ST_PEND_ROLECHANGE, hci_handle, "btm_sco_chk_pend_rolechange", 0, false);
}

// The status reaches only the log; waiting set-ups are sent whatever it is.
void btm_sco_chk_pend_unpark(uint8_t hci_status, uint16_t hci_handle) {
  send_pending(SCO_ST_PEND_UNPARK, hci_handle, "btm_sco_chk_pend_unpark", hci_status, true);
}

// Sets the defaults for records created later and for answers given without parameters. A null
// p_parms changes the mode alone.
tBTM_STATUS BTM_SetEScoMode(uint8_t sco_mode, const tBTM_ESCO_PARAMS* p_parms) {
  tSCO_CB& cb = sco();
  tBTM_ESCO_PARAMS& d = cb.def_esco_parms;
  if (btm_cb.esco_supported) {
    if (p_parms != nullptr) {
      if (sco_mode == BTM_LINK_TYPE_ESCO) {
        d = *p_parms;
      } else {
        // In SCO mode only the packet types are taken from the caller; the rest is fixed, with no
        // retransmission.
        d = {8000, 8000, 10, 0x0060, p_parms->packet_types, 0};
        if (hci_version() >= 3) d.packet_types |= BTM_SCO_EXCEPTION_PKTS_MASK;
      }
    }
    cb.desired_sco_mode = sco_mode;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) LogMsg(kBtmApi, "BTM_SetEScoMode -> mode %d", sco_mode);
  } else {
    // Without eSCO both arguments are ignored: the defaults are cut down to HV types and the mode
    // is forced to SCO, and the call still succeeds.
    d.packet_types &= BTM_SCO_LINK_ONLY_MASK;
    d.retrans_effort = 0;
    cb.desired_sco_mode = BTM_LINK_TYPE_SCO;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
      LogMsg(kBtmApi, "BTM_SetEScoMode -> mode SCO (eSCO not supported)");
    }
  }
  if (btm_cb.trace_level > BT_TRACE_LEVEL_EVENT) {
    LogMsg(kBtmDebug, "    txbw 0x%08x, rxbw 0x%08x, max_lat 0x%04x, voice 0x%04x, pkt 0x%04x, rtx effort 0x%02x",
           d.tx_bw, d.rx_bw, d.max_latency, d.voice_contfmt, d.packet_types, d.retrans_effort);
  }
  return BTM_SUCCESS;
}

// The registration belongs to one use of the record: free_record clears it, so the owner must
// register again for each new link.
tBTM_STATUS BTM_RegForEScoEvts(uint16_t sco_inx, tBTM_ESCO_CBACK* p_esco_cback) {
  if (!btm_cb.esco_supported) {
    if (sco_inx < BTM_MAX_SCO_LINKS) sco().sco_db[sco_inx].p_esco_cback = nullptr;
    return BTM_MODE_UNSUPPORTED;
  }
  if (sco_inx < BTM_MAX_SCO_LINKS && sco().sco_db[sco_inx].state != SCO_ST_UNUSED) {
    sco().sco_db[sco_inx].p_esco_cback = p_esco_cback;
    return BTM_SUCCESS;
  }
  return BTM_ILLEGAL_VALUE;
}

tBTM_STATUS BTM_ChangeEScoLinkParms(uint16_t sco_inx, tBTM_CHG_ESCO_PARAMS* p_parms) {
  if (sco_inx >= BTM_MAX_SCO_LINKS || p_parms == nullptr) return BTM_WRONG_MODE;
  tSCO_CONN& p = sco().sco_db[sco_inx];
  if (p.state != SCO_ST_CONNECTED) return BTM_WRONG_MODE;
  BOOLEAN sent;
  // A plain SCO link can change only its packet types, so latency and retransmission effort in
  // p_parms are ignored. The shift by five places matches the one in btm_send_connect_request:
  // 0x0004 (HV3) is sent as 0x0080.
  if (!btm_cb.esco_supported || p.esco_data.link_type == BTM_LINK_TYPE_SCO) {
    const uint16_t temp = static_cast<uint16_t>(p_parms->packet_types & local_types() & BTM_SCO_LINK_ONLY_MASK);
    p.esco_parms.packet_types = temp;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
      LogMsg(kBtmApi, "BTM_ChangeEScoLinkParms -> SCO Link for handle 0x%04x, pkt 0x%04x", p.hci_handle, temp);
    }
    sent = btsnd_hcic_change_conn_type(p.hci_handle, static_cast<uint16_t>(temp << 5));
  } else {
    const uint16_t temp = esco_types(p_parms->packet_types);
    p.esco_parms.max_latency = p_parms->max_latency;
    p.esco_parms.retrans_effort = p_parms->retrans_effort;
    p.esco_parms.packet_types = temp;
    const tBTM_ESCO_PARAMS& s = p.esco_parms;
    if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
      LogMsg(kBtmApi, "BTM_ChangeEScoLinkParms -> eSCO Link for handle 0x%04x", p.hci_handle);
      LogMsg(kBtmApi, "      txbw 0x%x, rxbw 0x%x, lat 0x%x, voice 0x%x, retrans 0x%02x, pkt 0x%04x", s.tx_bw, s.rx_bw,
             s.max_latency, s.voice_contfmt, s.retrans_effort, temp);
    }
    // Given the handle of the voice link and not of the ACL link, the same set-up command changes
    // the existing link. Bandwidth and voice format are repeated from the record.
    sent = btsnd_hcic_setup_esco_conn(p.hci_handle, s.tx_bw, s.rx_bw, s.max_latency, s.voice_contfmt,
                                      s.retrans_effort, temp);
    // Tells the caller which types were really asked for, after local limits and exclusions.
    p_parms->packet_types = temp;
  }
  return sent ? BTM_CMD_STARTED : BTM_NO_RESOURCES;
}

tBTM_STATUS BTM_SetScoPacketTypes(uint16_t sco_inx, uint16_t pkt_types) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) return BTM_UNKNOWN_ADDR;
  const tSCO_CONN& p = sco().sco_db[sco_inx];
  // Latency and retransmission effort are repeated from the record so that only the types change;
  // BTM_ChangeEScoLinkParms checks the state.
  tBTM_CHG_ESCO_PARAMS parms{p.esco_parms.max_latency, pkt_types, p.esco_parms.retrans_effort};
  return BTM_ChangeEScoLinkParms(sco_inx, &parms);
}

tBTM_STATUS BTM_ReadEScoLinkParms(uint16_t sco_inx, tBTM_ESCO_DATA* p_parms) {
  if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) LogMsg(kBtmApi, "BTM_ReadEScoLinkParms -> sco_inx 0x%04x", sco_inx);
  if (sco_inx < BTM_MAX_SCO_LINKS && sco().sco_db[sco_inx].state >= SCO_ST_CONNECTED) {
    if (p_parms != nullptr) *p_parms = sco().sco_db[sco_inx].esco_data;
    return BTM_SUCCESS;
  }
  // The caller's structure is cleared on failure, so no old values can be mistaken for this
  // link's.
  if (p_parms != nullptr) *p_parms = tBTM_ESCO_DATA{};
  return BTM_WRONG_MODE;
}

uint16_t BTM_ReadScoPacketTypes(uint16_t sco_inx) {
  if (sco_inx >= BTM_MAX_SCO_LINKS || sco().sco_db[sco_inx].state != SCO_ST_CONNECTED) return 0;
  return sco().sco_db[sco_inx].esco_parms.packet_types;
}

uint16_t BTM_ReadScoHandle(uint16_t sco_inx) {
  if (sco_inx >= BTM_MAX_SCO_LINKS || sco().sco_db[sco_inx].state != SCO_ST_CONNECTED) return BTM_INVALID_HCI_HANDLE;
  return sco().sco_db[sco_inx].hci_handle;
}

// Points into the record itself, not to a copy, so the content changes when the record is used
// again; callers that keep the address should copy it.
uint8_t* BTM_ReadScoBdAddr(uint16_t sco_inx) {
  if (sco_inx >= BTM_MAX_SCO_LINKS || !sco().sco_db[sco_inx].rem_bd_known) return nullptr;
  return sco().sco_db[sco_inx].esco_data.bd_addr;
}

uint16_t BTM_ReadDeviceScoPacketTypes() { return local_types(); }

// Reading clears the reason: a second call with no event between returns 0xFFFF.
uint16_t BTM_ReadScoDiscReason() {
  const uint16_t r = sco().sco_disc_reason;
  sco().sco_disc_reason = 0xFFFF;
  return r;
}

uint8_t BTM_GetNumScoLinks() {
  uint8_t n = 0;
  for (const tSCO_CONN& p : sco().sco_db) {
    if (p.state >= SCO_ST_W4_CONN_RSP && p.state <= SCO_ST_PEND_UNPARK) ++n;
  }
  return n;
}

BOOLEAN btm_is_sco_active(uint16_t handle) { return btm_find_scb_by_handle(handle) < BTM_MAX_SCO_LINKS; }

BOOLEAN btm_is_sco_active_by_bdaddr(const BD_ADDR remote_bda) {
  if (remote_bda == nullptr) return FALSE;
  for (const tSCO_CONN& p : sco().sco_db) {
    if (p.state == SCO_ST_CONNECTED && p.rem_bd_known && same_bda(p.esco_data.bd_addr, remote_bda)) return TRUE;
  }
  return FALSE;
}

// BTM_MAX_SCO_LINKS stands for not found, so the result must be compared with it before it is used
// as an index.
uint16_t btm_find_scb_by_handle(uint16_t handle) {
  for (uint16_t i = 0; i < BTM_MAX_SCO_LINKS; ++i) {
    const tSCO_CONN& p = sco().sco_db[i];
    if (p.state == SCO_ST_CONNECTED && p.hci_handle == handle) return i;
  }
  return BTM_MAX_SCO_LINKS;
}

uint8_t btm_read_def_esco_mode(tBTM_ESCO_PARAMS* p_parms) {
  if (p_parms != nullptr) *p_parms = sco().def_esco_parms;
  return sco().desired_sco_mode;
}

// The buffer is not freed here, so it stays with the caller, unlike in btm_route_sco_data, which
// takes it over.
tBTM_STATUS BTM_WriteScoData(uint16_t, BT_HDR*) { return BTM_NO_RESOURCES; }
tBTM_STATUS BTM_ConfigScoPath(uint8_t, void*, void*, BOOLEAN) { return BTM_NO_RESOURCES; }
void btm_route_sco_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }  // voice goes to the PCM interface
void btm_sco_flush_sco_data(uint16_t) {}
// One callback is held at a time; null turns the offers off, and requests without a listener are
// then rejected.
void btm_set_sco_ind_cback(tBTM_SCO_IND_CBACK* sco_ind_cb) { sco().app_sco_ind_cb = sco_ind_cb; }

void btm_reject_sco_link(uint16_t sco_inx) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) return;
  BD_ADDR bda;
  std::memcpy(bda, sco().sco_db[sco_inx].esco_data.bd_addr, BD_ADDR_LEN);
  btm_esco_conn_rsp(sco_inx, HCI_ERR_HOST_REJECT_RESOURCES, bda, nullptr);
}

// The callbacks are stored before the answer is sent, so they are in place when the completion
// arrives. A null p_setup accepts with the defaults.
void btm_accept_sco_link(uint16_t sco_inx, const tBTM_ESCO_PARAMS* p_setup, tBTM_SCO_CB* p_conn_cb,
                         tBTM_SCO_CB* p_disc_cb) {
  if (sco_inx >= BTM_MAX_SCO_LINKS) {
    if (btm_cb.trace_level > BT_TRACE_LEVEL_NONE) LogMsg(kBtmError, "btm_accept_sco_link: Invalid sco_inx(%d)", sco_inx);
    return;
  }
  tSCO_CONN& p = sco().sco_db[sco_inx];
  p.p_conn_cb = p_conn_cb;
  p.p_disc_cb = p_disc_cb;
  // Makes btm_esco_conn_rsp choose the types with esco_types, whichever link type was stored with
  // the request.
  p.esco_data.link_type = BTM_LINK_TYPE_ESCO;
  if (btm_cb.trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(kBtmEvent, "TCS accept SCO: Packet Types 0x%04x", p_setup != nullptr ? p_setup->packet_types : 0);
  }
  BD_ADDR bda;
  std::memcpy(bda, p.esco_data.bd_addr, BD_ADDR_LEN);
  btm_esco_conn_rsp(sco_inx, HCI_SUCCESS, bda, p_setup);
}

// Sends a command only when wide-band speech is entered or left. Going from codec 0 to 1 merely
// records the new value, while going from 2 to 1 reconfigures the interface.
tBTM_STATUS BTM_ConfigI2SPCM(uint16_t codec) {
  tSCO_CB& cb = sco();
  if (codec == cb.codec_in_use) return BTM_SUCCESS;
  if (codec == BTM_CODEC_WBS) {
    cb.codec_in_use = codec;
    const uint8_t params[4] = {0x00, 0x01, 0x01, 0x01};
    BTM_VendorSpecificCommand(BTM_VSC_CONFIG_I2S_PCM, sizeof(params), params, nullptr);
    return BTM_SUCCESS;
  }
  if (cb.codec_in_use == BTM_CODEC_WBS) {
    cb.codec_in_use = codec;
    if (codec > 1) {
      if (btm_cb.trace_level > BT_TRACE_LEVEL_NONE) LogMsg(kBtmError, "BTM_ConfigI2SPCM : Unknown codec %d", codec);
      return BTM_ILLEGAL_VALUE;
    }
    const uint8_t params[4] = {0x00, 0x01, 0x00, 0x01};
    BTM_VendorSpecificCommand(BTM_VSC_CONFIG_I2S_PCM, sizeof(params), params, nullptr);
    return BTM_SUCCESS;
  }
  cb.codec_in_use = codec;
  return BTM_SUCCESS;
}

// Keeps no state, so the command goes out on every call. No completion callback is given, and
// BTM_SUCCESS therefore does not tell whether the controller took the setting.
tBTM_STATUS BTM_SetWBSCodec(uint16_t codec) {
  if (codec == BTM_CODEC_WBS) {
    const uint8_t params[3] = {0x01, 0x02, 0x00};
    BTM_VendorSpecificCommand(BTM_VSC_SET_WBS_CODEC, sizeof(params), params, nullptr);
  } else {
    const uint8_t params[1] = {0x00};
    BTM_VendorSpecificCommand(BTM_VSC_SET_WBS_CODEC, sizeof(params), params, nullptr);
  }
  return BTM_SUCCESS;
}
