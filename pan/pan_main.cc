// PAN: roles and records, the role rules of outgoing and incoming
// connections, BNEP's callbacks, forwarding and sending.
#include <cstring>

#include "devmgr/btm_api.h"
#include "pan/pan_int.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

// Runs PAN connections on top of BNEP, with all state in this one block. PAN_SetRole publishes
// service records and fixes which roles may be used; PAN_Connect and pan_conn_ind_cb then fill a
// connection entry, and pan_connect_state_cb moves it to connected, restores it or frees it.
// Received frames pass through pan_data_buf_ind_cb, which relays them between peers or hands them
// to the application, while PAN_Write and PAN_WriteBuf send. A connection is counted in num_conns
// from the moment its entry is filled, so each path that frees an entry must also lower the count.
tPAN_CB pan_cb;

namespace {

constexpr tBT_TRACE_TYPE kPanErr = bt_trace_type(TRACE_LAYER_PAN, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kPanApi = bt_trace_type(TRACE_LAYER_PAN, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kPanEvt = bt_trace_type(TRACE_LAYER_PAN, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kPanDbg = bt_trace_type(TRACE_LAYER_PAN, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
// The comparison is strict: a level equal to the message type prints nothing. The do/while wrapper
// makes the macro a single statement, so it can stand as the body of an if without braces.
#define PAN_TRACE(kind, type, ...)                                                                      \
  do {                                                                                                  \
    if (pan_trace_level.load(std::memory_order_relaxed) > (kind)) LOGMSG_LIMITED(type, __VA_ARGS__); \
  } while (0)
#define PAN_TRACE_ERROR(...) PAN_TRACE(TRACE_TYPE_ERROR, kPanErr, __VA_ARGS__)
#define PAN_TRACE_API(...) PAN_TRACE(TRACE_TYPE_API, kPanApi, __VA_ARGS__)
#define PAN_TRACE_EVENT(...) PAN_TRACE(TRACE_TYPE_EVENT, kPanEvt, __VA_ARGS__)
#define PAN_TRACE_DEBUG(...) PAN_TRACE(TRACE_TYPE_DEBUG, kPanDbg, __VA_ARGS__)

constexpr uint8_t pan_proto_elem_data[] = {0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x0F, 0x35, 0x0E, 0x19, 0x00,
                                           0x0F, 0x09, 0x01, 0x00, 0x35, 0x06, 0x09, 0x08, 0x00, 0x09, 0x08, 0x06};
// Bytes 4 to 15 of the Bluetooth base UUID; pan_uuid16 compares a 128-bit UUID's tail with them.
constexpr uint8_t constant_pan_uuid[] = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};

// Any UUID other than PANU and GN comes out as the NAP role, so values from the peer must pass the
// range check in pan_conn_ind_cb first.
uint8_t pan_role_of(uint16_t uuid) {
  if (uuid == UUID_SERVCLASS_PANU) return PAN_ROLE_CLIENT;
  if (uuid == UUID_SERVCLASS_GN) return PAN_ROLE_GN_SERVER;
  return PAN_ROLE_NAP_SERVER;
}
// Expects a single role bit: a combined mask such as 3 would fall through to NAP. PAN_Connect
// therefore runs valid_role on both roles before it calls this.
uint16_t pan_uuid_of(uint8_t role) {
  if (role == PAN_ROLE_CLIENT) return UUID_SERVCLASS_PANU;
  if (role == PAN_ROLE_GN_SERVER) return UUID_SERVCLASS_GN;
  return UUID_SERVCLASS_NAP;
}
uint8_t pan_service_id_of(uint16_t uuid) {
  if (uuid == UUID_SERVCLASS_PANU) return BTM_SEC_SERVICE_BNEP_PANU;
  if (uuid == UUID_SERVCLASS_GN) return BTM_SEC_SERVICE_BNEP_GN;
  return BTM_SEC_SERVICE_BNEP_NAP;
}
// The lowest bit of the first address byte marks a group address, so broadcast (first byte 0xFF)
// counts as multicast, while a first byte of 0x02 does not.
bool is_multicast(const uint8_t* a) { return (a[0] & 0x01) != 0; }
bool valid_role(uint8_t r) { return r == PAN_ROLE_CLIENT || r == PAN_ROLE_GN_SERVER || r == PAN_ROLE_NAP_SERVER; }

void bridge(const uint8_t* bda, BOOLEAN on) {
  if (pan_cb.pan_bridge_req_cb != nullptr) pan_cb.pan_bridge_req_cb(bda, on);
}

// The 16-bit value of a role UUID; false when it is not built on the base UUID.
bool pan_uuid16(const tSDP_UUID* u, uint16_t* out) {
  if (u->len == 2) {
    *out = u->uu.uuid16;
    return true;
  }
  // A 32-bit UUID is the short form widened with zeros: 0x00001116 gives 0x1116, but 0x00011116
  // has a nonzero upper half and is refused.
  if (u->len == 4) {
    if ((u->uu.uuid32 >> 16) != 0) return false;
    *out = static_cast<uint16_t>(u->uu.uuid32);
    return true;
  }
  if (u->len != 16) return false;
  // In the 128-bit form the short value sits in bytes 2 and 3, high byte first. A UUID starting 00
  // 00 11 16 and ending in the base bytes gives 0x1116.
  if (u->uu.uuid128[0] != 0 || u->uu.uuid128[1] != 0) return false;
  if (std::memcmp(u->uu.uuid128 + 4, constant_pan_uuid, sizeof constant_pan_uuid) != 0) return false;
  *out = static_cast<uint16_t>((u->uu.uuid128[2] << 8) | u->uu.uuid128[3]);
  return true;
}

// Brings one service record in line with the new role mask. A role that stays on has its record
// deleted and made anew, so that a changed name or security level takes effect; a role that goes
// off loses its record, and the handle returns to 0, which means no record. A null or empty name
// is replaced by dflt.
void pan_set_record(uint32_t* p_handle, bool on, bool was_on, uint16_t uuid, uint8_t sec, const char* name,
                    const char* dflt, const char* desc) {
  if (on) {
    if (*p_handle != 0) SDP_DeleteRecord(*p_handle);
    *p_handle = pan_register_with_sdp(uuid, sec, (name == nullptr || name[0] == 0) ? dflt : name, desc);
  } else if (was_on && *p_handle != 0) {
    SDP_DeleteRecord(*p_handle);
    *p_handle = 0;
  }
}

// ---- BNEP's callbacks ----

void pan_conn_ind_cb(uint16_t handle, const uint8_t* p_bda, const tSDP_UUID* remote_uuid,
                     const tSDP_UUID* local_uuid, BOOLEAN is_role_change) {
  uint16_t remote = 0, local = 0;
  if (!pan_uuid16(remote_uuid, &remote)) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong remote UUID ");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_SRC_UUID);
    return;
  }
  if (!pan_uuid16(local_uuid, &local)) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong local UUID ");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  PAN_TRACE_EVENT("pan_conn_ind_cb - for handle %d, current role %d, dst uuid 0x%x, src uuid 0x%x, role change %s",
                  handle, pan_cb.role, local, remote, is_role_change ? "YES" : "NO");
  // Longer UUIDs are decoded above only to choose the error: one not built on the base UUID is
  // refused as a bad source or destination, while a well-formed 4 or 16 byte one is refused here
  // for its size.
  if (remote_uuid->len != 2) {
    PAN_TRACE_ERROR("PAN Connection failed because of wrong UUID size %d", remote_uuid->len);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_UUID_SIZE);
    return;
  }
  if (remote < UUID_SERVCLASS_PANU || remote > UUID_SERVCLASS_GN) {
    PAN_TRACE_ERROR("Src UUID 0x%x is not valid", remote);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_SRC_UUID);
    return;
  }
  if (local < UUID_SERVCLASS_PANU || local > UUID_SERVCLASS_GN) {
    PAN_TRACE_ERROR("Dst UUID 0x%x is not valid", local);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  const uint8_t req_role = pan_role_of(local);
  // Only roles switched on by PAN_SetRole can be asked for. With a mask of 2 (GN only), a request
  // for 0x1116 is refused.
  if (!(pan_cb.role & req_role)) {
    PAN_TRACE_ERROR("PAN Connection failed because of unsupported destination UUID 0x%x", local);
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb != nullptr) {
    // A device acting as PANU may have just one connection, so an existing link cannot turn this
    // end into PANU while others are up.
    if (pan_cb.num_conns > 1 && local == UUID_SERVCLASS_PANU) {
      PAN_TRACE_ERROR("Dst UUID should be either GN or NAP only because there are other connections");
      BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
      return;
    }
    // The old pair is saved before it is overwritten below. The bridge is dropped only if this end
    // was the access point and stops being it; a change that leaves it NAP keeps the bridge.
    if (pcb->con_state == PAN_STATE_CONNECTED) {
      PAN_TRACE_EVENT("PAN Role changing New Src 0x%x Dst 0x%x", remote, local);
      pcb->prv_src_uuid = pcb->src_uuid;
      pcb->prv_dst_uuid = pcb->dst_uuid;
      if (pcb->src_uuid == UUID_SERVCLASS_NAP && local != UUID_SERVCLASS_NAP) bridge(pcb->rem_bda, FALSE);
    }
    pan_cb.active_role = req_role;
    pcb->src_uuid = local;
    pcb->dst_uuid = remote;
    BNEP_ConnectResp(handle, BNEP_SUCCESS);
    return;
  }
  // The same single-connection rule for a new link. With two GN connections up, a third request
  // for GN passes, but one for PANU is refused; once this device is a client, further requests are
  // refused whatever role they name.
  if (pan_cb.num_conns != 0 && (local == UUID_SERVCLASS_PANU || pan_cb.active_role == PAN_ROLE_CLIENT)) {
    PAN_TRACE_ERROR("PAN already have a connection and can't be user");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED_DST_UUID);
    return;
  }
  PAN_TRACE_DEBUG("New connection indication for handle %d", handle);
  pcb = pan_allocate_pcb(p_bda, handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN no control block for new connection");
    BNEP_ConnectResp(handle, BNEP_CONN_FAILED);
    return;
  }
  PAN_TRACE_EVENT("PAN connection destination UUID is 0x%x", local);
  pan_cb.active_role = req_role;
  pcb->src_uuid = local;
  pcb->dst_uuid = remote;
  // The entry must leave the idle state before BNEP is answered, because pan_get_pcb_by_handle
  // skips idle entries and the state callback that follows would not find it.
  pcb->con_state = PAN_STATE_CONN_START;
  pan_cb.num_conns++;
  BNEP_ConnectResp(handle, BNEP_SUCCESS);
}

// Finishes both incoming and outgoing attempts, and also handles the loss of a running connection.
// The entry's state and flag tell these cases apart when result is a failure.
void pan_connect_state_cb(uint16_t handle, const uint8_t*, tBNEP_RESULT result, BOOLEAN is_role_change) {
  PAN_TRACE_EVENT("pan_connect_state_cb - for handle %d, result %d", handle, result);
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN State change indication for wrong handle %d", handle);
    return;
  }
  if (result != BNEP_SUCCESS) {
    // The application is told first, while the entry still holds the peer's address;
    // pan_release_pcb would wipe the memory that rem_bda points to. Both roles are reported as 0
    // on failure.
    if (pan_cb.pan_conn_state_cb != nullptr)
      pan_cb.pan_conn_state_cb(handle, pcb->rem_bda, result, is_role_change, 0, 0);
    // Three cases follow. An entry still marked connected has lost its link and is freed. One with
    // the flag set was changing roles at this device's request, so the old connection goes on with
    // its former roles. Anything else is a new connection that never came up, and it is freed and
    // uncounted.
    if (pcb->con_state == PAN_STATE_CONNECTED) {
      if (pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(pcb->rem_bda, FALSE);
      pan_cb.num_conns--;
      pan_release_pcb(pcb);
    } else if (pcb->con_flags & PAN_FLAGS_CONN_COMPLETED) {
      PAN_TRACE_EVENT("restoring the connection state to active");
      pcb->con_flags &= static_cast<uint8_t>(~PAN_FLAGS_CONN_COMPLETED);
      pcb->src_uuid = pcb->prv_src_uuid;
      pcb->dst_uuid = pcb->prv_dst_uuid;
      pcb->con_state = PAN_STATE_CONNECTED;
      pan_cb.active_role = pan_cb.prv_active_role;
      // The restored role may be the access point, which needs its bridge again.
      if (pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(pcb->rem_bda, TRUE);
    } else {
      pan_cb.num_conns--;
      pan_release_pcb(pcb);
    }
    return;
  }
  // State and active role are set before the application's callback runs, so a write made from
  // inside that callback already passes the connected check.
  pan_cb.active_role = pan_role_of(pcb->src_uuid);
  pcb->con_state = PAN_STATE_CONNECTED;
  pcb->con_flags &= static_cast<uint8_t>(~PAN_FLAGS_CONN_COMPLETED);
  if (pan_cb.pan_conn_state_cb != nullptr)
    pan_cb.pan_conn_state_cb(handle, pcb->rem_bda, BNEP_SUCCESS, is_role_change, pan_cb.active_role,
                             pan_role_of(pcb->dst_uuid));
  if (pcb->src_uuid == UUID_SERVCLASS_NAP) {
    PAN_TRACE_EVENT("PAN requesting for bridge");
    bridge(pcb->rem_bda, TRUE);
  }
}

// Hands a frame to the application and settles who owns the buffer. The buffer callback takes
// p_buf over; the plain callback only borrows the data for the length of the call, and the buffer
// is freed here afterwards, as it is when neither callback is set.
void pan_deliver(tPAN_CONN* pcb, uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                 BT_HDR* p_buf, BOOLEAN ext) {
  // Tells the application that the frame came in on an access point connection and may have to go
  // on to the network behind it.
  const BOOLEAN forward = pcb->src_uuid == UUID_SERVCLASS_NAP ? TRUE : FALSE;
  if (pan_cb.pan_data_buf_ind_cb != nullptr) {
    pan_cb.pan_data_buf_ind_cb(handle, src, dst, protocol, p_buf, ext, forward);
    return;
  }
  if (pan_cb.pan_data_ind_cb != nullptr)
    pan_cb.pan_data_ind_cb(handle, src, dst, protocol, bt_hdr_data(p_buf), p_buf->len, ext, forward);
  GKI_freebuf(p_buf);
}

// Owns p_buf from entry on: each path frees it, passes it to BNEP_WriteBuf or passes it to
// pan_deliver.
void pan_data_buf_ind_cb(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol, BT_HDR* p_buf,
                         BOOLEAN ext) {
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Data buffer indication for wrong handle %d", handle);
    GKI_freebuf(p_buf);
    return;
  }
  if (pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Data indication in wrong state %d for handle %d", pcb->con_state, handle);
    GKI_freebuf(p_buf);
    return;
  }
  PAN_TRACE_EVENT("pan_data_buf_ind_cb - for handle %d, protocol 0x%x, length %d, ext %d", handle, protocol,
                  p_buf->len, ext);
  // Only a GN or NAP end relays between peers; a PANU end sends everything straight to the
  // application.
  if (pcb->src_uuid != UUID_SERVCLASS_PANU) {
    if (is_multicast(dst)) {
      PAN_TRACE_DEBUG("PAN received broadcast packet on handle %d, src uuid 0x%x", handle, pcb->src_uuid);
      for (tPAN_CONN& o : pan_cb.pcb) {
        // A group frame is copied to the other connected peers of the same local role, never back
        // to its sender. With peers A, B and C on GN, a broadcast from A is written to B and C,
        // and the application gets it too.
        if (&o == pcb || o.con_state != PAN_STATE_CONNECTED || o.src_uuid != pcb->src_uuid) continue;
        BNEP_Write(o.handle, dst, bt_hdr_data(p_buf), p_buf->len, protocol, src, ext);
      }
    } else {
      // A unicast frame for another peer goes directly there and is not shown to the application.
      // If no entry has that address, the frame falls through to pan_deliver.
      tPAN_CONN* to = pan_get_pcb_by_addr(dst);
      if (to != nullptr) {
        PAN_TRACE_EVENT("pan_data_buf_ind_cb - destination PANU found and sending the data");
        // The buffer now belongs to BNEP, so it is neither freed nor touched here even if the
        // write fails.
        const tBNEP_RESULT r = BNEP_WriteBuf(to->handle, dst, p_buf, protocol, src, ext);
        if (r != BNEP_SUCCESS && r != BNEP_IGNORE_CMD)
          PAN_TRACE_ERROR("Failed to write data for PAN connection handle %d", to->handle);
        return;
      }
    }
  }
  pan_deliver(pcb, handle, src, dst, protocol, p_buf, ext);
}

void pan_tx_data_flow_cb(uint16_t handle, tBNEP_RESULT event) {
  if (pan_cb.pan_tx_data_flow_cb != nullptr) pan_cb.pan_tx_data_flow_cb(handle, event);
}

void pan_proto_filt_ind_cb(uint16_t handle, BOOLEAN indication, tBNEP_RESULT result, uint16_t num_filters,
                           const uint8_t* p_filters) {
  PAN_TRACE_EVENT("pan_proto_filt_ind_cb - called for handle %d with ind %d, result %d, num %d", handle, indication,
                  result, num_filters);
  if (pan_cb.pan_pfilt_ind_cb != nullptr) pan_cb.pan_pfilt_ind_cb(handle, indication, result, num_filters, p_filters);
}

void pan_mcast_filt_ind_cb(uint16_t handle, BOOLEAN indication, tBNEP_RESULT result, uint16_t num_filters,
                           const uint8_t* p_filters) {
  PAN_TRACE_EVENT("pan_mcast_filt_ind_cb - called for handle %d with ind %d, result %d, num %d", handle, indication,
                  result, num_filters);
  if (pan_cb.pan_mfilt_ind_cb != nullptr) pan_cb.pan_mfilt_ind_cb(handle, indication, result, num_filters, p_filters);
}

// BNEP may call these handlers once this succeeds. The third place is null, and received data
// comes in through pan_data_buf_ind_cb.
tBNEP_RESULT pan_register_with_bnep() {
  const tBNEP_REGISTER reg{pan_conn_ind_cb,     pan_connect_state_cb,  nullptr, pan_data_buf_ind_cb,
                           pan_tx_data_flow_cb, pan_proto_filt_ind_cb, pan_mcast_filt_ind_cb};
  return BNEP_Register(&reg);
}

}  // namespace

// ---- blocks ----

tPAN_CONN* pan_get_pcb_by_handle(uint16_t handle) {
  for (tPAN_CONN& p : pan_cb.pcb)
    if (p.con_state != PAN_STATE_IDLE && p.handle == handle) return &p;
  return nullptr;
}

tPAN_CONN* pan_get_pcb_by_addr(const uint8_t* p_bda) {
  for (tPAN_CONN& p : pan_cb.pcb)
    if (p.con_state != PAN_STATE_IDLE && std::memcmp(p.rem_bda, p_bda, BD_ADDR_LEN) == 0) return &p;
  return nullptr;
}

// Reserves an entry but leaves it idle. The caller must set con_state itself, or the next call
// will hand out the same entry again. Returns null when the table is full or when a live entry
// already has this handle or this address, so a peer can have one connection at most.
tPAN_CONN* pan_allocate_pcb(const uint8_t* p_bda, uint16_t handle) {
  for (tPAN_CONN& p : pan_cb.pcb) {
    if (p.con_state == PAN_STATE_IDLE) continue;
    if (p.handle == handle || std::memcmp(p.rem_bda, p_bda, BD_ADDR_LEN) == 0) return nullptr;
  }
  for (tPAN_CONN& p : pan_cb.pcb) {
    if (p.con_state != PAN_STATE_IDLE) continue;
    // Clears what an earlier connection left behind, since pan_close_all_connections resets only
    // the state.
    p = tPAN_CONN{};
    std::memcpy(p.rem_bda, p_bda, BD_ADDR_LEN);
    p.handle = handle;
    return &p;
  }
  return nullptr;
}

void pan_release_pcb(tPAN_CONN* p_pcb) { *p_pcb = tPAN_CONN{}; }

// Used when the role mask goes to 0. Marking an entry idle is enough to free it; the count and the
// active role are then reset once for the whole table.
void pan_close_all_connections() {
  for (tPAN_CONN& p : pan_cb.pcb) {
    if (p.con_state == PAN_STATE_IDLE) continue;
    BNEP_Disconnect(p.handle);
    p.con_state = PAN_STATE_IDLE;
  }
  pan_cb.active_role = 0;
  pan_cb.num_conns = 0;
}

// Builds one service record and registers the role's security level with it. Returns the record
// handle, or 0 when no record could be created, which pan_set_record stores as having none.
uint32_t pan_register_with_sdp(uint16_t uuid, uint8_t sec_mask, const char* p_name, const char* p_desc) {
  const uint32_t h = SDP_CreateRecord();
  if (h == 0) {
    PAN_TRACE_ERROR("PAN_SetRole - could not create SDP record");
    return 0;
  }
  SDP_AddServiceClassIdList(h, 1, &uuid);
  SDP_AddAttribute(h, ATTR_ID_PROTOCOL_DESC_LIST, DATA_ELE_SEQ_DESC_TYPE, sizeof pan_proto_elem_data,
                   pan_proto_elem_data);
  const uint8_t avail = 0xFF;
  SDP_AddAttribute(h, 0x0008, UINT_DESC_TYPE, 1, &avail);
  SDP_AddLanguageBaseAttrIDList(h, 0x656E, 106, 0x0100);
  SDP_AddProfileDescriptorList(h, uuid, 0x0100);
  // The length includes the closing zero: "PAN User Service" has 16 characters and is stored as 17
  // bytes.
  SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint8_t>(std::strlen(p_name) + 1),
                   reinterpret_cast<const uint8_t*>(p_name));
  SDP_AddAttribute(h, ATTR_ID_SERVICE_DESCRIPTION, TEXT_STR_DESC_TYPE, static_cast<uint8_t>(std::strlen(p_desc) + 1),
                   reinterpret_cast<const uint8_t*>(p_desc));
  // The record says only whether security is wanted, not which kind: any nonzero sec_mask gives
  // the bytes 0 and 1, a zero mask gives 0 and 0.
  const uint8_t sec[2] = {0, static_cast<uint8_t>(sec_mask != 0 ? 1 : 0)};
  SDP_AddAttribute(h, 0x030A, UINT_DESC_TYPE, 2, sec);
  // These two attributes are added to the access point's record alone.
  if (uuid == UUID_SERVCLASS_NAP) {
    const uint8_t type[2] = {0x00, 0x05};
    SDP_AddAttribute(h, 0x030B, UINT_DESC_TYPE, 2, type);
    const uint8_t rate[4] = {0x00, 0x13, 0x12, 0xD0};
    SDP_AddAttribute(h, 0x030C, UINT_DESC_TYPE, 4, rate);
  }
  const uint8_t id = pan_service_id_of(uuid);
  // The level is set in two calls that differ only in their first argument, and the second is
  // skipped if the first fails. A failure is traced, but the record is still completed and
  // returned.
  if (!BTM_SetSecurityLevel(TRUE, p_name, id, sec_mask, BNEP_PSM, BTM_SEC_PROTO_BNEP, uuid) ||
      !BTM_SetSecurityLevel(FALSE, p_name, id, sec_mask, BNEP_PSM, BTM_SEC_PROTO_BNEP, uuid)) {
    if (uuid == UUID_SERVCLASS_PANU) {
      PAN_TRACE_ERROR("PAN Security Registration failed for PANU");
    } else if (uuid == UUID_SERVCLASS_GN) {
      PAN_TRACE_ERROR("PAN Security Registration failed for GN");
    } else {
      PAN_TRACE_ERROR("PAN Security Registration failed for NAP");
    }
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return h;
}

// ---- API ----

void PAN_Init() {
  // Wipes connections, callbacks and record handles alike, so this has to come before PAN_Register
  // and PAN_SetRole.
  pan_cb = tPAN_CB{};
  pan_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  PAN_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}

// The value 255 changes nothing: it dumps the status and returns the level in force. Other values
// go both to the level the trace macros read and to the copy in the control block.
uint8_t PAN_SetTraceLevel(uint8_t new_level) {
  if (new_level == 0xFF) {
    pan_dump_status();
    return pan_trace_level.load();
  }
  pan_trace_level.store(new_level);
  pan_cb.trace_level = new_level;
  return new_level;
}

tBNEP_RESULT PAN_Register(const tPAN_REGISTER* p_register) {
  BTM_SetDiscoverability(2, 0, 0);
  BTM_SetConnectability(1, 0, 0);
  // The caller learns whether PAN can take connections at all.
  const tBNEP_RESULT r = pan_register_with_bnep();
  // With a null p_register BNEP is still registered, but the application's callbacks stay as they
  // were.
  if (p_register == nullptr) return r;
  pan_cb.pan_conn_state_cb = p_register->pan_conn_state_cb;
  pan_cb.pan_bridge_req_cb = p_register->pan_bridge_req_cb;
  pan_cb.pan_data_ind_cb = p_register->pan_data_ind_cb;
  pan_cb.pan_data_buf_ind_cb = p_register->pan_data_buf_ind_cb;
  pan_cb.pan_pfilt_ind_cb = p_register->pan_pfilt_ind_cb;
  pan_cb.pan_mfilt_ind_cb = p_register->pan_mfilt_ind_cb;
  pan_cb.pan_tx_data_flow_cb = p_register->pan_tx_data_flow_cb;
  return r;
}

// The callbacks are cleared first so the application hears nothing of the teardown. BNEP is let go
// last, because PAN_SetRole(0) still needs it to close the open connections.
void PAN_Deregister() {
  pan_cb.pan_conn_state_cb = nullptr;
  pan_cb.pan_bridge_req_cb = nullptr;
  pan_cb.pan_data_ind_cb = nullptr;
  pan_cb.pan_data_buf_ind_cb = nullptr;
  pan_cb.pan_pfilt_ind_cb = nullptr;
  pan_cb.pan_mfilt_ind_cb = nullptr;
  pan_cb.pan_tx_data_flow_cb = nullptr;
  PAN_SetRole(0, nullptr, nullptr, nullptr, nullptr);
  BNEP_Deregister();
}

// Replaces the whole role mask. A call with the mask already in force returns success at once,
// before names or security levels are looked at.
tPAN_RESULT PAN_SetRole(uint8_t role, const uint8_t* sec_mask, const char* p_user_name, const char* p_gn_name,
                        const char* p_nap_name) {
  if (role != 0 && !(role & (PAN_ROLE_CLIENT | PAN_ROLE_GN_SERVER | PAN_ROLE_NAP_SERVER))) {
    PAN_TRACE_ERROR("PAN role %d is invalid", role);
    return PAN_FAILURE;
  }
  if (role == pan_cb.role) {
    PAN_TRACE_EVENT("PAN role already was set to: %d", role);
    return BNEP_SUCCESS;
  }
  PAN_TRACE_API("PAN_SetRole() called with role 0x%x", role);
  static const uint8_t kNoSec[3] = {0, 0, 0};
  const uint8_t* sec = sec_mask != nullptr ? sec_mask : kNoSec;
  // Each role is compared in the old and the new mask. Going from 1 to 5 adds a NAP record and
  // renews the client's; going from 5 to 2 removes both and creates the GN one. The security
  // levels are ordered PANU, GN, NAP, hence index 2 here.
  pan_set_record(&pan_cb.pan_nap_sdp_handle, role & PAN_ROLE_NAP_SERVER, pan_cb.role & PAN_ROLE_NAP_SERVER,
                 UUID_SERVCLASS_NAP, sec[2], p_nap_name, "Network Access Point Service", "Public NAP");
  pan_set_record(&pan_cb.pan_gn_sdp_handle, role & PAN_ROLE_GN_SERVER, pan_cb.role & PAN_ROLE_GN_SERVER,
                 UUID_SERVCLASS_GN, sec[1], p_gn_name, "Group Network Service", "Tandrel GN");
  pan_set_record(&pan_cb.pan_user_sdp_handle, role & PAN_ROLE_CLIENT, pan_cb.role & PAN_ROLE_CLIENT,
                 UUID_SERVCLASS_PANU, sec[0], p_user_name, "PAN User Service", "Laptop's PANU");
  // Only a mask of 0 closes connections; a change between other masks leaves them running.
  if (role == 0) pan_close_all_connections();
  pan_cb.role = role;
  PAN_TRACE_EVENT("PAN role set to: %d", role);
  return BNEP_SUCCESS;
}

// Opens a connection, or changes the roles on one that is already up to the same peer. Success
// means only that BNEP accepted the request; the outcome arrives in pan_connect_state_cb. On
// failure *handle is 0xFFFF, provided both pointers were given.
tPAN_RESULT PAN_Connect(const uint8_t* rem_bda, uint8_t src_role, uint8_t dst_role, uint16_t* handle) {
  if (handle == nullptr || rem_bda == nullptr) return PAN_FAILURE;
  *handle = 0xFFFF;
  if (!(pan_cb.role & src_role)) {
    PAN_TRACE_ERROR("PAN is not active for the role %d", src_role);
    return PAN_FAILURE;
  }
  // The test above accepts any overlap with the mask, so a src_role of 3 could pass it; each end
  // must have exactly one role.
  if (!valid_role(src_role) || !valid_role(dst_role)) {
    PAN_TRACE_ERROR("Either source %d or destination role %d is invalid", src_role, dst_role);
    return PAN_FAILURE;
  }
  tPAN_CONN* pcb = nullptr;
  uint16_t chan;
  if (src_role == PAN_ROLE_CLIENT) {
    pcb = pan_get_pcb_by_addr(rem_bda);
    // As a client this device may have one connection only. A single existing one is acceptable if
    // it is to this same peer, since the call is then a role change.
    if (pan_cb.num_conns > 1 || (pan_cb.num_conns == 1 && pcb == nullptr)) {
      PAN_TRACE_ERROR("Cannot make PANU connections when there are more than one connection");
      return BNEP_CONN_FAILED_SRC_UUID;
    }
    // The channel is named after the serving end, here the destination: client to NAP gives 0x1116
    // and security service 27.
    chan = pan_uuid_of(dst_role);
  } else {
    if (dst_role != PAN_ROLE_CLIENT) {
      PAN_TRACE_ERROR("Source %d and Destination roles %d are not valid combination", src_role, dst_role);
      return PAN_FAILURE;
    }
    pcb = pan_get_pcb_by_addr(rem_bda);
    // A server may add peers freely, but not while this device is a client of someone else.
    if (pan_cb.num_conns != 0 && pcb == nullptr && pan_cb.active_role == PAN_ROLE_CLIENT) {
      PAN_TRACE_ERROR("Device already have a connection in PANU role");
      return BNEP_CONN_FAILED_SRC_UUID;
    }
    // Here this device is the serving end, so GN to client gives 0x1117 and security service 26.
    chan = pan_uuid_of(src_role);
  }
  // The handle is not known yet; BNEP_Connect gets a pointer to the entry's handle field below.
  if (pcb == nullptr) pcb = pan_allocate_pcb(rem_bda, 0xFFFF);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Connection failed because of no resources");
    return BNEP_NO_RESOURCES;
  }
  // The outgoing service is the one of the channel's role.
  BTM_SetOutService(rem_bda, pan_service_id_of(chan), chan);
  PAN_TRACE_API("PAN_Connect() for BD Addr %x.%x.%x.%x.%x.%x", rem_bda[0], rem_bda[1], rem_bda[2], rem_bda[3],
                rem_bda[4], rem_bda[5]);
  // Read before con_state is overwritten, because the failure path must know whether to free the
  // entry or restore it. A new connection is counted now; an entry still connecting is refused, so
  // two attempts to one peer cannot overlap.
  const bool is_new = pcb->con_state == PAN_STATE_IDLE;
  if (is_new) {
    pan_cb.num_conns++;
  } else if (pcb->con_state == PAN_STATE_CONNECTED) {
    // Marks a role change on a live connection, so that a later failure brings back the old roles
    // instead of freeing the entry.
    pcb->con_flags |= PAN_FLAGS_CONN_COMPLETED;
  } else {
    return BNEP_WRONG_STATE;
  }
  pcb->prv_src_uuid = pcb->src_uuid;
  pcb->prv_dst_uuid = pcb->dst_uuid;
  pcb->con_state = PAN_STATE_CONN_START;
  pcb->src_uuid = pan_uuid_of(src_role);
  pcb->dst_uuid = pan_uuid_of(dst_role);
  const tSDP_UUID src{2, {pcb->src_uuid}}, dst{2, {pcb->dst_uuid}};
  const tBNEP_RESULT r = BNEP_Connect(rem_bda, &src, &dst, &pcb->handle);
  if (r != BNEP_SUCCESS) {
    // Undoes the steps above: a new entry is freed and uncounted, while a role change goes back to
    // connected with its saved UUID pair.
    if (is_new) {
      pan_release_pcb(pcb);
      pan_cb.num_conns--;
    } else {
      pcb->con_state = PAN_STATE_CONNECTED;
      pcb->src_uuid = pcb->prv_src_uuid;
      pcb->dst_uuid = pcb->prv_dst_uuid;
      pcb->con_flags &= static_cast<uint8_t>(~PAN_FLAGS_CONN_COMPLETED);
    }
    return r;
  }
  PAN_TRACE_DEBUG("PAN_Connect() current active role set to %d", src_role);
  // Kept so that pan_connect_state_cb can bring back the former active role if the role change
  // fails later.
  pan_cb.prv_active_role = pan_cb.active_role;
  pan_cb.active_role = src_role;
  *handle = pcb->handle;
  return BNEP_SUCCESS;
}

// Frees the entry even when BNEP reports an error, so the handle is invalid afterwards in either
// case.
tPAN_RESULT PAN_Disconnect(uint16_t handle) {
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const tBNEP_RESULT r = BNEP_Disconnect(pcb->handle);
  // The test keeps the unsigned count from wrapping from 0 to 255.
  if (pan_cb.num_conns != 0) pan_cb.num_conns--;
  // Must come before the release, which clears the address the bridge callback is given.
  if (pcb->src_uuid == UUID_SERVCLASS_NAP) bridge(pcb->rem_bda, FALSE);
  pan_release_pcb(pcb);
  if (r != BNEP_SUCCESS) {
    PAN_TRACE_EVENT("Error in closing PAN connection");
    return PAN_FAILURE;
  }
  PAN_TRACE_EVENT("PAN connection closed");
  return BNEP_SUCCESS;
}

// Sends a frame from memory that stays with the caller. The handle matters only for unicast frames
// sent in a server role; group frames go to all connected peers, and a client uses its own single
// connection.
tPAN_RESULT PAN_Write(uint16_t handle, const uint8_t* dst, const uint8_t* src, uint16_t protocol,
                      const uint8_t* p_data, uint16_t len, BOOLEAN ext) {
  if (pan_cb.role == 0 || pan_cb.num_conns == 0 || dst == nullptr) {
    PAN_TRACE_ERROR("PAN is not active Data write failed");
    return PAN_FAILURE;
  }
  if (is_multicast(dst)) {
    for (tPAN_CONN& p : pan_cb.pcb)
      if (p.con_state == PAN_STATE_CONNECTED) BNEP_Write(p.handle, dst, p_data, len, protocol, src, ext);
    // Success is returned whatever the single writes gave, even if no peer was connected.
    return BNEP_SUCCESS;
  }
  if (pan_cb.active_role == PAN_ROLE_CLIENT) {
    tPAN_CONN* pcb = nullptr;
    // Takes the first connected entry whose local end is PANU; the handle argument is not looked
    // at.
    for (tPAN_CONN& p : pan_cb.pcb)
      if (pcb == nullptr && p.con_state == PAN_STATE_CONNECTED && p.src_uuid == UUID_SERVCLASS_PANU) pcb = &p;
    if (pcb == nullptr) {
      PAN_TRACE_ERROR("PAN Don't have any user connections");
      return PAN_FAILURE;
    }
    const tBNEP_RESULT r = BNEP_Write(pcb->handle, dst, p_data, len, protocol, src, ext);
    // A frame BNEP chose to ignore is traced as debug, not as an error, but the code still goes
    // back to the caller unchanged.
    if (r == BNEP_IGNORE_CMD) {
      PAN_TRACE_DEBUG("PAN ignored data for PANU connection");
    } else if (r == BNEP_SUCCESS) {
      PAN_TRACE_DEBUG("PAN successfully wrote data for the PANU connection");
    } else {
      PAN_TRACE_ERROR("PAN failed to write data for the PANU connection");
    }
    return r;
  }
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Data write for wrong addr");
    return PAN_FAILURE;
  }
  if (pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Data write when conn is not active");
    return PAN_FAILURE;
  }
  const tBNEP_RESULT r = BNEP_Write(pcb->handle, dst, p_data, len, protocol, src, ext);
  if (r == BNEP_IGNORE_CMD) {
    PAN_TRACE_DEBUG("PAN ignored data write to PANU");
  } else if (r == BNEP_SUCCESS) {
    PAN_TRACE_DEBUG("PAN successfully sent data to the PANU");
  } else {
    PAN_TRACE_ERROR("PAN failed to send data to the PANU");
  }
  return r;
}

// Like PAN_Write, but takes over p_buf: each early return after the null check frees it, and
// otherwise BNEP_WriteBuf receives it.
tPAN_RESULT PAN_WriteBuf(uint16_t handle, const uint8_t* dst, const uint8_t* src, uint16_t protocol, BT_HDR* p_buf,
                         BOOLEAN ext) {
  if (p_buf == nullptr) return PAN_FAILURE;
  // One buffer cannot be given to several connections, so a group frame goes through PAN_Write,
  // which leaves the buffer alone, and is freed here once. The result of PAN_Write is not passed
  // on.
  if (dst != nullptr && is_multicast(dst)) {
    PAN_Write(handle, dst, src, protocol, bt_hdr_data(p_buf), p_buf->len, ext);
    GKI_freebuf(p_buf);
    return BNEP_SUCCESS;
  }
  if (pan_cb.role == 0 || pan_cb.num_conns == 0 || dst == nullptr) {
    PAN_TRACE_ERROR("PAN is not active Data write failed");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  if (pan_cb.active_role == PAN_ROLE_CLIENT) {
    tPAN_CONN* pcb = nullptr;
    for (tPAN_CONN& p : pan_cb.pcb)
      if (pcb == nullptr && p.con_state == PAN_STATE_CONNECTED && p.src_uuid == UUID_SERVCLASS_PANU) pcb = &p;
    if (pcb == nullptr) {
      PAN_TRACE_ERROR("PAN Don't have any user connections");
      GKI_freebuf(p_buf);
      return PAN_FAILURE;
    }
    // From here the buffer is BNEP's; freeing it after a failed write would risk a double free.
    const tBNEP_RESULT r = BNEP_WriteBuf(pcb->handle, dst, p_buf, protocol, src, ext);
    if (r == BNEP_IGNORE_CMD) {
      PAN_TRACE_DEBUG("PAN ignored data write for PANU connection");
    } else if (r == BNEP_SUCCESS) {
      PAN_TRACE_DEBUG("PAN successfully wrote data for the PANU connection");
    } else {
      PAN_TRACE_ERROR("PAN failed to write data for the PANU connection");
    }
    return r;
  }
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN Buf write for wrong handle");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  if (pcb->con_state != PAN_STATE_CONNECTED) {
    PAN_TRACE_ERROR("PAN Buf write when conn is not active");
    GKI_freebuf(p_buf);
    return PAN_FAILURE;
  }
  // As in the client branch, ownership passes with this call, so only the result is examined
  // afterwards.
  const tBNEP_RESULT r = BNEP_WriteBuf(pcb->handle, dst, p_buf, protocol, src, ext);
  if (r == BNEP_IGNORE_CMD) {
    PAN_TRACE_DEBUG("PAN ignored data buf write to PANU");
  } else if (r == BNEP_SUCCESS) {
    PAN_TRACE_DEBUG("PAN successfully sent data buf to the PANU");
  } else {
    PAN_TRACE_ERROR("PAN failed to send data buf to the PANU");
  }
  return r;
}

// Passes the ranges on to BNEP for one connection; the start and end arrays run in parallel with
// num_filters entries. A success here means the request was sent, and the peer's answer reaches
// the application through pan_pfilt_ind_cb.
tPAN_RESULT PAN_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                                   const uint16_t* p_end_array) {
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const tBNEP_RESULT r = BNEP_SetProtocolFilters(pcb->handle, num_filters, p_start_array, p_end_array);
  if (r != BNEP_SUCCESS) {
    PAN_TRACE_ERROR("PAN failed to set protocol filters for handle %d", handle);
  } else {
    PAN_TRACE_API("PAN successfully sent protocol filters for handle %d", handle);
  }
  return r;
}

// Works like PAN_SetProtocolFilters, with address ranges in place of protocol ranges; answers come
// through pan_mfilt_ind_cb.
tPAN_RESULT PAN_SetMulticastFilters(uint16_t handle, uint16_t num_mcast_filters, const uint8_t* p_start_array,
                                    const uint8_t* p_end_array) {
  tPAN_CONN* pcb = pan_get_pcb_by_handle(handle);
  if (pcb == nullptr) {
    PAN_TRACE_ERROR("PAN connection not found for the handle %d", handle);
    return PAN_FAILURE;
  }
  const tBNEP_RESULT r = BNEP_SetMulticastFilters(pcb->handle, num_mcast_filters, p_start_array, p_end_array);
  if (r != BNEP_SUCCESS) {
    PAN_TRACE_ERROR("PAN failed to set multicast filters for handle %d", handle);
  } else {
    PAN_TRACE_API("PAN successfully sent multicast filters for handle %d", handle);
  }
  return r;
}

void pan_dump_status() {
  // Reached through PAN_SetTraceLevel(255), but prints only if the level was already at debug or
  // higher.
  if (pan_trace_level.load() < BT_TRACE_LEVEL_DEBUG) return;
  PAN_TRACE_DEBUG("PAN role %x, active role %d, num_conns %d", pan_cb.role, pan_cb.active_role, pan_cb.num_conns);
  // Walks the whole table, idle entries included, so an idle row may still show values from a
  // connection that was closed.
  for (uint16_t i = 0; i < PAN_MAX_CONNECTIONS; ++i) {
    const tPAN_CONN& p = pan_cb.pcb[i];
    PAN_TRACE_DEBUG("%d state %d, handle %d, src 0x%x, dst 0x%x, BD %x.%x.%x.%x.%x.%x", i, p.con_state, p.handle,
                    p.src_uuid, p.dst_uuid, p.rem_bda[0], p.rem_bda[1], p.rem_bda[2], p.rem_bda[3], p.rem_bda[4],
                    p.rem_bda[5]);
  }
}
