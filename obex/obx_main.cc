// The engine's control block: handles, block lookup and allocation,
// connection ids, suspended sessions, timers and trace names.
#include <cstring>

#include "obex/obx_int.h"
#include "rfcomm/port_api.h"
#include "runtime/btu/btu.h"

// Holds the state shared by OBEX clients and servers, and turns handles, port handles, lcids and
// block pointers into live blocks. OBX_Init must run before anything else. A client handle names a
// slot, while a server handle has the server in its low byte and the session above it; lookups
// compare the handle stored in the block, so a freed block is not found. Events and timeouts reach
// the state machines through the hooks in obx_cb.sm, and a hook may free the block it was called
// for.
tOBX_CB obx_cb;

namespace {

constexpr const char* obx_cl_state_name[] = {"NULL",       "NOT_CONN", "SESS_RS", "CONN_RS", "UNAUTH", "CONN",
                                             "DISCNT_RS",  "OP_UNAUTH", "SETPATH_RS", "ACT_RS", "ABORT_RS", "PUT_RS",
                                             "GET_RS",     "PUT",       "GET",        "PUT_S",  "GET_S",    "PART",
                                             "Unknown"};
constexpr const char* obx_cl_event_name[] = {"CONN_R",   "SESS_R",  "DISCNT_R", "PUT_R",  "GET_R",   "SETPATH_R",
                                             "ACT_R",    "ABORT_R", "OK_C",     "CONT_C", "FAIL_C",  "PORT_CLS",
                                             "TX_EMPTY", "FCS_SET", "STATE",    "TIMEOUT", "Unknown"};
constexpr const char* obx_sr_state_name[] = {"NULL",      "NOT_CONN", "SESS_I",   "CONN_I", "WAIT_AUTH",
                                             "AUTH_I",    "CONN",     "DISCNT_I", "SETPATH_I", "ACT_I",
                                             "ABORT_I",   "PUT_I",    "GET_I",    "PUT",    "GET",
                                             "PUT_S",     "GET_S",    "PART",     "WAIT_CLS", "Unknown"};
constexpr const char* obx_sr_event_name[] = {"CONN_R",   "SESS_R",   "DISCNT_R", "PUT_R",   "GET_R",    "SETPATH_R",
                                             "ACT_R",    "ABORT_R",  "CONN_C",   "SESS_C",  "DISCNT_C", "PUT_C",
                                             "GET_C",    "SETPATH_C", "ACT_C",   "ABORT_C", "PORT_CLS", "FCS_SET",
                                             "STATE",    "TIMEOUT",  "BAD_REQ",  "TX_EMPTY", "Unknown"};
// The getters use the last entry for out-of-range values, and these sizes pin it at index 18, 16,
// 19 and 22. A new name goes in before "Unknown", and the size here and the getter's limit have to
// follow.
static_assert(std::size(obx_cl_state_name) == 19 && std::size(obx_cl_event_name) == 17);
static_assert(std::size(obx_sr_state_name) == 20 && std::size(obx_sr_event_name) == 23);

// Request state-machine events 0..7 to the API events.
constexpr uint8_t obx_sm_api_evt[] = {OBX_CONNECT_REQ_EVT, OBX_SESSION_REQ_EVT, OBX_DISCONNECT_REQ_EVT,
                                      OBX_PUT_REQ_EVT,     OBX_GET_REQ_EVT,     OBX_SETPATH_REQ_EVT,
                                      OBX_ACTION_REQ_EVT,  OBX_ABORT_REQ_EVT};

// The owner's address goes into the timer entry, where obx_cl_timeout and obx_sr_timeout cast it
// back to their block type. It must therefore be the block that contains p_lcb.
void init_comm(tOBX_COMM_CB* p_lcb, uintptr_t owner) {
  *p_lcb = {};
  GKI_init_q(&p_lcb->rx_q);
  p_lcb->tle.param = owner;
}

// The send function is the only mark of the transport, so a block with none set counts as RFCOMM
// here.
bool is_l2c(const tOBX_COMM_CB* p_lcb) { return p_lcb->p_send_fn == obx_l2c_snd_msg; }

// Clears the transport's map entry.
void unmap(tOBX_COMM_CB* p_lcb) {
  // Needs id and p_send_fn as they were during the connection, so it has to run before the block
  // is cleared. An id of 0 means no map entry was taken.
  if (p_lcb->id == 0) return;
  if (is_l2c(p_lcb)) {
    obx_map_lcid(p_lcb->id, 0);
  } else {
    obx_map_port(p_lcb->id, 0);
  }
}

// Takes the pointer by reference and clears it, so freeing the same field twice does no harm.
void free_if(BT_HDR*& p) {
  if (p != nullptr) {
    GKI_freebuf(p);
    p = nullptr;
  }
}

}  // namespace

// Clears the block without stopping timers or freeing buffers, so no client, server or session may
// be in use when it runs.
void OBX_Init() {
  obx_cb = {};
  // The level is held twice, in a separate atomic and in obx_cb; both have to be set to the same
  // value.
  obx_trace_level.store(BT_TRACE_LEVEL_ERROR, std::memory_order_relaxed);
  obx_cb.trace_level = BT_TRACE_LEVEL_ERROR;
  obx_cb.num_client = OBX_NUM_CLIENTS;
  obx_cb.num_server = OBX_NUM_SERVERS;
  obx_cb.num_sr_sess = OBX_NUM_SR_SESSIONS;
  obx_cb.next_cid = 1;
  obx_cb.max_rx_qcount = OBX_MAX_RX_QUEUE;
  obx_cb.timeout_val = OBX_RSP_TIMEOUT_VALUE;
  obx_cb.sess_tout_val = OBX_SESS_TIMEOUT_VALUE;
  for (tOBX_CL_CB& cb : obx_cb.client) {
    // A value of -1 means no criteria yet, and obx_get_switch_criteria skips it. Zero would be
    // counted as a real criterion.
    cb.criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
    GKI_init_q(&cb.ll_cb.rx_q);
  }
  for (tOBX_SR_SESS_CB& scb : obx_cb.sr_sess) {
    scb.criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
    GKI_init_q(&scb.ll_cb.rx_q);
  }
  GKI_init_q(&obx_cb.sr_l2cb.rx_q);
  // The real state machines are the default; obx_set_sm_hooks can replace both of them.
  obx_cb.sm = {obx_cl_sm_event, obx_sr_sm_event};
}

void OBX_SetTraceGate(tOBX_TRACE_GATE p_gate) { obx_cb.p_trace_gate = p_gate; }

// Does nothing until OBX_SetTraceGate has installed a gate.
void obx_trace_pkt(BT_HDR* p_pkt, uint8_t type) {
  if (obx_cb.p_trace_gate != nullptr && p_pkt != nullptr) obx_cb.p_trace_gate(p_pkt, type);
}

void obx_set_sm_hooks(const tOBX_SM_HOOKS& hooks) { obx_cb.sm = hooks; }

// The packet is handed over with the event: either the hook takes it, or it is freed here when no
// hook is set. The caller must not use p_pkt afterwards, and p_cb only after looking it up again.
void obx_csm_event(tOBX_CL_CB* p_cb, uint8_t event, BT_HDR* p_pkt) {
  if (obx_cb.sm.p_csm != nullptr) {
    obx_cb.sm.p_csm(p_cb, event, p_pkt);
    return;
  }
  OBX_TRACE_WARNING("Ignore event %s(%d) in state %s(%d)", obx_cl_get_event_name(event), event,
                    obx_cl_get_state_name(p_cb->state), p_cb->state);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// The server's counterpart, with the same rule for the packet and the session block.
void obx_ssm_event(tOBX_SR_SESS_CB* p_scb, uint8_t event, BT_HDR* p_pkt) {
  if (obx_cb.sm.p_ssm != nullptr) {
    obx_cb.sm.p_ssm(p_scb, event, p_pkt);
    return;
  }
  OBX_TRACE_WARNING("Ignore event %s(%d) in state %s(%d)", obx_sr_get_event_name(event), event,
                    obx_sr_get_state_name(p_scb->state), p_scb->state);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

// Returns the send MTU, or the receive MTU if the handle carries OBX_HANDLE_RX_MTU_MASK. An
// unknown or zero handle yields OBX_MIN_MTU instead of an error.
uint16_t OBX_HandleToMtu(tOBX_HANDLE handle) {
  const bool rx = (handle & OBX_HANDLE_RX_MTU_MASK) != 0;
  // The flag is no part of the stored handle; left in place, it would make the lookups' comparison
  // fail.
  const tOBX_HANDLE h = static_cast<tOBX_HANDLE>(handle & ~OBX_HANDLE_RX_MTU_MASK);
  uint16_t mtu = OBX_MIN_MTU;
  if (h != 0) {
    if ((h & OBX_CL_HANDLE_MASK) != 0) {
      if (tOBX_CL_CB* p_cb = obx_cl_get_cb(h)) mtu = rx ? p_cb->ll_cb.rx_mtu : p_cb->ll_cb.tx_mtu;
    } else if (tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(h)) {
      mtu = rx ? p_scb->ll_cb.rx_mtu : p_scb->ll_cb.tx_mtu;
    }
  }
  // An MTU not negotiated yet is 0, so the result is raised to a size that can be used for a
  // packet.
  if (mtu < OBX_MIN_MTU) mtu = OBX_MIN_MTU;
  OBX_TRACE_DEBUG("OBX_HandleToMtu handle: 0x%x, rx:%x, mtu:%d", handle, rx ? 1 : 0, mtu);
  return mtu;
}

// Fills in the peer's address and returns the channel id, with 0 for failure. On failure the
// contents of bd_addr must not be relied on.
uint16_t OBX_GetPeerAddr(tOBX_HANDLE handle, BD_ADDR bd_addr) {
  if ((handle & OBX_CL_HANDLE_MASK) != 0) {
    tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
    if (p_cb == nullptr) return 0;
    std::memcpy(bd_addr, p_cb->peer_addr, BD_ADDR_LEN);
    return p_cb->ll_cb.id;
  }
  tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
  if (p_scb == nullptr || p_scb->ll_cb.id == 0) return 0;
  if (is_l2c(&p_scb->ll_cb)) {
    std::memcpy(bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
    return p_scb->ll_cb.id;
  }
  uint16_t lcid = 0;
  // On RFCOMM the id is a port handle, so both the address and the lcid have to come from the port
  // layer.
  if (PORT_CheckConnection(p_scb->ll_cb.id, bd_addr, &lcid) != PORT_SUCCESS) return 0;
  return lcid;
}

// --- lookup and allocation --------------------------------------------------------------

tOBX_CL_CB* obx_cl_get_cb(tOBX_HANDLE handle) {
  if ((handle & OBX_CL_HANDLE_MASK) == 0) return nullptr;
  // Slots count from 1, so slot 0 is never valid and the index is slot - 1.
  const int slot = handle & 0x7F;
  if (slot < 1 || slot > obx_cb.num_client) return nullptr;
  tOBX_CL_CB* p_cb = &obx_cb.client[slot - 1];
  // A free block has handle 0, and stray bits in the caller's handle also make this comparison
  // fail.
  return p_cb->ll_cb.handle == handle ? p_cb : nullptr;
}

// Takes the first free slot from next_ind onwards, wrapping at the end, so a slot just freed is
// not reused at once. With four slots, next_ind at 2 and slot 2 busy, slot 3 is taken and next_ind
// becomes 0. Returns null when all are busy.
tOBX_CL_CB* obx_cl_alloc_cb() {
  const int n = obx_cb.num_client;
  for (int k = 0; k < n; ++k) {
    const int i = (obx_cb.next_ind + k) % n;
    tOBX_CL_CB* p_cb = &obx_cb.client[i];
    if (p_cb->ll_cb.handle != 0) continue;
    *p_cb = {};
    init_comm(&p_cb->ll_cb, reinterpret_cast<uintptr_t>(p_cb));
    // A non-zero handle is what marks the slot as taken. Index 3 gives the client mask with 4 in
    // its low bits.
    p_cb->ll_cb.handle = static_cast<tOBX_HANDLE>(OBX_CL_HANDLE_MASK | (i + 1));
    p_cb->conn_id = OBX_INVALID_CONN_ID;
    p_cb->criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
    obx_cb.next_ind = static_cast<uint8_t>((i + 1) % n);
    return p_cb;
  }
  return nullptr;
}

// Releases everything the client holds and then clears the block. The clearing has to come last,
// since each step reads fields of the block. A null pointer is accepted.
void obx_cl_free_cb(tOBX_CL_CB* p_cb) {
  if (p_cb == nullptr) return;
  unmap(&p_cb->ll_cb);
  free_if(p_cb->p_next_req);
  free_if(p_cb->p_saved_req);
  free_if(p_cb->p_auth);
  obx_free_buf(&p_cb->ll_cb);
  // Only a client registered with AMP has a PSM here.
  if (p_cb->psm != 0) AMP_Deregister(p_cb->psm);
  // The timer entry lies inside the block, so it has to be stopped before the block is wiped.
  obx_stop_timer(&p_cb->ll_cb.tle);
  // Keeps the shared pointer from naming a block that may soon belong to another client.
  if (obx_cb.p_temp_lcb == &p_cb->ll_cb) obx_cb.p_temp_lcb = nullptr;
  *p_cb = {};
  GKI_init_q(&p_cb->ll_cb.rx_q);
  p_cb->criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
}

tOBX_SR_CB* obx_sr_get_cb(tOBX_HANDLE handle) {
  // Only the low byte counts here, so both a server handle and any of its session handles lead to
  // the server.
  const int idx = handle & 0xFF;
  if ((handle & OBX_CL_HANDLE_MASK) != 0 || idx < 1 || idx > obx_cb.num_server) return nullptr;
  tOBX_SR_CB* p_cb = &obx_cb.server[idx - 1];
  // A server counts as live only once its callback is set, so callers may call p_cback on the
  // result without a test.
  return p_cb->p_cback != nullptr ? p_cb : nullptr;
}

// Resolves a session handle in two steps: the low byte gives the server, and bits 8 to 14 index
// the server's own session list, which holds the place in the common pool.
tOBX_SR_SESS_CB* obx_sr_get_scb(tOBX_HANDLE handle) {
  tOBX_SR_CB* p_cb = obx_sr_get_cb(handle);
  if (p_cb == nullptr) return nullptr;
  const int sess = (handle >> 8) & 0x7F;
  if (sess >= p_cb->num_sess) return nullptr;
  const int ind = p_cb->sess[sess];
  if (ind < 1 || ind > obx_cb.num_sr_sess) return nullptr;
  tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[ind - 1];
  // Refuses a handle whose session slot no longer belongs to it, and one with extra bits set.
  return p_scb->handle == handle ? p_scb : nullptr;
}

// Reserves a server and all its sessions, or nothing at all, and returns 0 on failure. The
// callback is not set here: until the caller fills in p_cback, the returned handle is not found by
// obx_sr_get_cb.
tOBX_HANDLE obx_sr_alloc_cb(const tOBX_SR_START* p_start) {
  if (p_start == nullptr) return 0;
  int idx = -1;
  for (int i = 0; i < obx_cb.num_server; ++i) {
    // All three must be empty, because a server allocated a moment ago may have its PSM or SCN but
    // no callback yet.
    if (obx_cb.server[i].psm == 0 && obx_cb.server[i].scn == 0 && obx_cb.server[i].p_cback == nullptr) {
      idx = i;
      break;
    }
  }
  if (idx < 0) return 0;
  tOBX_SR_CB* p_cb = &obx_cb.server[idx];
  *p_cb = {};
  p_cb->scn = p_start->scn;
  p_cb->psm = p_start->psm;
  // A request for 0 sessions means 1, and one above OBX_MAX_SR_SESSION is cut to that limit.
  const uint8_t want = p_start->num_sess == 0 ? 1
                       : p_start->num_sess > OBX_MAX_SR_SESSION ? OBX_MAX_SR_SESSION
                                                                : p_start->num_sess;
  uint8_t got = 0;
  for (int i = 0; i < obx_cb.num_sr_sess && got < want; ++i) {
    tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[i];
    if (p_scb->handle != 0) continue;
    *p_scb = {};
    init_comm(&p_scb->ll_cb, reinterpret_cast<uintptr_t>(p_scb));
    // The server number goes into the low byte and the session number above it: the second session
    // of the first server gets 0x0101.
    p_scb->handle = static_cast<tOBX_HANDLE>((idx + 1) | (got << 8));
    p_scb->ll_cb.handle = p_scb->handle;
    p_scb->srm = p_start->srm;
    if (p_start->get_nonf) p_scb->sess_flags |= OBX_SR_SESS_FLAG_GET_NONF;
    p_scb->criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
    // Stored counting from 1, so a cleared entry of 0 is recognised as invalid by the lookups.
    p_cb->sess[got++] = static_cast<uint8_t>(i + 1);
  }
  // Undoes a partial allocation. It goes by got, since num_sess is not set until all the sessions
  // have been found.
  auto release = [&]() {
    for (uint8_t k = 0; k < got; ++k) {
      tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[p_cb->sess[k] - 1];
      *p_scb = {};
      p_scb->criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
    }
    *p_cb = {};
  };
  if (got < want) {
    OBX_TRACE_ERROR("not enough resources: release the allocated ones");
    release();
    return 0;
  }
  p_cb->num_sess = got;
  // A valid PSM has an odd low byte and an even high byte: 0x1001 passes, 0x1101 does not. A PSM
  // of 0 fails as well, so an RFCOMM-only server skips the registration.
  if ((p_cb->psm & 0x0101) == 0x0001) {
    if (obx_l2c_sr_register(p_cb) != OBX_SUCCESS) {
      OBX_TRACE_ERROR("Cannot register to L2CAP");
      release();
      return 0;
    }
  }
  p_cb->nonce = p_start->nonce;
  uint8_t max_suspend = p_start->max_suspend;
  // A nonce asks for reliable sessions, so room for at least one suspended session is provided.
  if (p_start->nonce != 0 && max_suspend == 0) max_suspend = 1;
  if (max_suspend > OBX_MAX_SUSPEND_SESSIONS) max_suspend = OBX_MAX_SUSPEND_SESSIONS;
  p_cb->max_suspend = max_suspend;
  // This is the handle of the first session too, since session number 0 adds nothing to it.
  return static_cast<tOBX_HANDLE>(idx + 1);
}

// Frees only what belongs to the current connection. Handle, criteria and the saved final response
// stay, so the session can take another connection.
void obx_sr_free_scb(tOBX_SR_SESS_CB* p_scb) {
  if (p_scb == nullptr) return;
  free_if(p_scb->p_saved_msg);
  free_if(p_scb->p_next_req);
  obx_free_buf(&p_scb->ll_cb);
  obx_stop_timer(&p_scb->ll_cb.tle);
}

// Ends a server with all its sessions. It finds the server through obx_sr_get_cb, so it does
// nothing for one whose callback has not been set.
void obx_sr_free_cb(tOBX_HANDLE handle) {
  tOBX_SR_CB* p_cb = obx_sr_get_cb(handle);
  if (p_cb == nullptr) return;
  for (uint8_t k = 0; k < p_cb->num_sess; ++k) {
    const int ind = p_cb->sess[k];
    if (ind < 1 || ind > obx_cb.num_sr_sess) continue;
    tOBX_SR_SESS_CB* p_scb = &obx_cb.sr_sess[ind - 1];
    // Goes first, because it needs the channel id and send function that the clearing below
    // removes.
    unmap(&p_scb->ll_cb);
    // Kept across transports (a resume may come on another), freed with the server.
    free_if(p_scb->p_final_rsp);
    obx_sr_free_scb(p_scb);
    *p_scb = {};
    GKI_init_q(&p_scb->ll_cb.rx_q);
    p_scb->criteria = static_cast<tAMP_CONN_CRITERIA>(-1);
  }
  if (p_cb->p_auth != nullptr) GKI_freebuf(p_cb->p_auth);
  if (p_cb->p_suspend != nullptr) {
    // The timer entries lie inside the buffer freed next; a running one would be left pointing
    // into freed memory.
    for (uint8_t k = 0; k < p_cb->max_suspend; ++k) obx_stop_timer(&p_cb->p_suspend[k].stle);
    GKI_freebuf(p_cb->p_suspend);
  }
  *p_cb = {};
}

// Counts up before use, so the first id after OBX_Init is 2. OBX_INVALID_CONN_ID is skipped by
// starting again at 1.
uint32_t obx_sr_get_next_conn_id() {
  for (;;) {
    obx_cb.next_cid++;
    if (obx_cb.next_cid == OBX_INVALID_CONN_ID) obx_cb.next_cid = 1;
    bool collision = false;
    for (const tOBX_CL_CB& cb : obx_cb.client) {
      // Compares with the ids held by clients in use. The loop ends because only a limited number
      // of clients can block an id.
      if (cb.ll_cb.handle != 0 && cb.conn_id == obx_cb.next_cid) collision = true;
    }
    if (!collision) return obx_cb.next_cid;
    OBX_TRACE_WARNING(" **** OBX CONN_ID Collision (0x%08x)  trying another...", obx_cb.next_cid);
  }
}

// --- transport maps --------------------------------------------------------------------------

BOOLEAN obx_map_port(uint16_t port_handle, tOBX_HANDLE handle) {
  // Port handles count from 1, so handle 1 uses entry 0. Mapping to handle 0 clears the entry.
  if (port_handle < 1 || port_handle > OBX_NUM_PORTS) return FALSE;
  obx_cb.port_map[port_handle - 1] = handle;
  return TRUE;
}

BOOLEAN obx_map_lcid(uint16_t lcid, tOBX_HANDLE handle) {
  // Entries are counted from OBX_L2C_FIRST_CID. The result matters: after FALSE no callback could
  // find the channel, so callers have to give it up.
  if (lcid < OBX_L2C_FIRST_CID || lcid >= OBX_L2C_FIRST_CID + OBX_NUM_L2C_CIDS) return FALSE;
  obx_cb.l2c_map[lcid - OBX_L2C_FIRST_CID] = handle;
  return TRUE;
}

namespace {

// Returns the communication part of a client or session. Handle 0, the empty map entry, gives
// null.
tOBX_COMM_CB* lcb_of_handle(tOBX_HANDLE handle) {
  if (handle == 0) return nullptr;
  if ((handle & OBX_CL_HANDLE_MASK) != 0) {
    tOBX_CL_CB* p_cb = obx_cl_get_cb(handle);
    return p_cb != nullptr ? &p_cb->ll_cb : nullptr;
  }
  tOBX_SR_SESS_CB* p_scb = obx_sr_get_scb(handle);
  return p_scb != nullptr ? &p_scb->ll_cb : nullptr;
}

}  // namespace

tOBX_COMM_CB* obx_port_handle_2cb(uint16_t port_handle) {
  if (port_handle < 1 || port_handle > OBX_NUM_PORTS) return nullptr;
  tOBX_COMM_CB* p_lcb = lcb_of_handle(obx_cb.port_map[port_handle - 1]);
  // The block must name the port too. An entry left from an earlier connection, or one set before
  // the id is stored, finds nothing.
  return p_lcb != nullptr && p_lcb->id == port_handle ? p_lcb : nullptr;
}

tOBX_COMM_CB* obx_lcid_2lcb(uint16_t lcid) {
  if (lcid < OBX_L2C_FIRST_CID || lcid >= OBX_L2C_FIRST_CID + OBX_NUM_L2C_CIDS) return nullptr;
  tOBX_COMM_CB* p_lcb = lcb_of_handle(obx_cb.l2c_map[lcid - OBX_L2C_FIRST_CID]);
  // The same double check for L2CAP: the map leads to the block, and the block has to confirm the
  // lcid.
  return p_lcb != nullptr && p_lcb->id == lcid ? p_lcb : nullptr;
}

// Compares addresses only and reads no more than a matching block of the pool, so it can be given
// a pointer from a delayed message. Null means a free block or one that is not a client's.
tOBX_CL_CB* obx_lcb_2_clcb(tOBX_COMM_CB* p_lcb) {
  if (p_lcb == nullptr) return nullptr;
  for (tOBX_CL_CB& cb : obx_cb.client) {
    if (&cb.ll_cb == p_lcb) return cb.ll_cb.handle != 0 ? &cb : nullptr;
  }
  return nullptr;
}

// The same for server sessions. The shared sr_l2cb is not part of the pool and gives null.
tOBX_SR_SESS_CB* obx_lcb_2_sr_sess_cb(tOBX_COMM_CB* p_lcb) {
  if (p_lcb == nullptr) return nullptr;
  for (tOBX_SR_SESS_CB& scb : obx_cb.sr_sess) {
    if (&scb.ll_cb == p_lcb) return scb.handle != 0 ? &scb : nullptr;
  }
  return nullptr;
}

// --- suspended sessions ------------------------------------------------------------------------

tOBX_CL_CB* obx_cl_get_suspended_cb(tOBX_HANDLE* p_handle, const uint8_t* p_sess_info) {
  // The caller's handle is only a hint: it is used if it names a suspended session with the same
  // session info. Otherwise a new block is allocated and *p_handle changes, so the caller must
  // read it back.
  tOBX_CL_CB* p_cb = obx_cl_get_cb(*p_handle);
  if (p_cb != nullptr && p_cb->sess_st == OBX_SESS_SUSPENDED &&
      std::memcmp(p_cb->sess_info, p_sess_info, OBX_SESSION_INFO_SIZE) == 0) {
    OBX_TRACE_DEBUG("found a suspended session");
    return p_cb;
  }
  p_cb = obx_cl_alloc_cb();
  if (p_cb == nullptr) return nullptr;
  p_cb->sess_st = OBX_SESS_SUSPENDED;
  std::memcpy(p_cb->sess_info, p_sess_info, OBX_SESSION_INFO_SIZE);
  *p_handle = p_cb->ll_cb.handle;
  OBX_TRACE_DEBUG("allocated a suspended session handle: 0x%x", *p_handle);
  return p_cb;
}

// Looks for the suspended session whose id the peer sent, among those of the server to which p_scb
// belongs.
tOBX_SUSPEND_CB* obx_find_suspended_session(tOBX_SR_SESS_CB* p_scb, const tOBX_TRIPLET* p_triplet, uint8_t num) {
  if (p_scb == nullptr || p_triplet == nullptr || num == 0) return nullptr;
  tOBX_SR_CB* p_cb = obx_sr_get_cb(p_scb->handle);
  if (p_cb == nullptr || p_cb->p_suspend == nullptr) return nullptr;
  const uint8_t ind = obx_read_triplet(p_triplet, num, 2);
  // An index equal to num means the triplet was not found, so it must be tested before the array
  // is read. The exact length is needed for the comparison below.
  if (ind == num || p_triplet[ind].len != OBX_SESSION_ID_SIZE || p_triplet[ind].p_array == nullptr) return nullptr;
  for (uint8_t k = 0; k < p_cb->max_suspend; ++k) {
    tOBX_SUSPEND_CB* p_s = &p_cb->p_suspend[k];
    // Slots with sess_st 0 are free or timed out, but may still hold old bytes that would match.
    if (p_s->sess_st != 0 && std::memcmp(p_s->sess_info, p_triplet[ind].p_array, OBX_SESSION_ID_SIZE) == 0) return p_s;
  }
  return nullptr;
}

// --- timers --------------------------------------------------------------------------------------

void obx_start_timer(tOBX_COMM_CB* p_lcb) {
  // A timeout value of 0 switches response timing off.
  if (obx_cb.timeout_val == 0) return;
  const bool client = (p_lcb->handle & OBX_CL_HANDLE_MASK) != 0;
  // The type tells the BTU task whether the expired entry belongs to a client or to a server
  // session.
  const uint16_t type = client ? BTU_TTYPE_OBX_CLIENT_TO : BTU_TTYPE_OBX_SERVER_TO;
  uint32_t val = obx_cb.timeout_val;
  if (p_lcb->p_txmsg != nullptr && p_lcb->p_txmsg->len > 0) {
    const uint8_t code = bt_hdr_data(p_lcb->p_txmsg)[0];
    // A DISCONNECT (client) or its answer (server): the peer gets little time.
    if (client && code == (OBX_REQ_DISCONNECT | OBX_FINAL)) val = OBX_DISC_TOUT_VALUE;
    if (!client && p_lcb->p_txmsg->event == OBX_DISCONNECT_RSP_EVT) val = OBX_DISC_TOUT_VALUE;
  }
  OBX_TRACE_DEBUG("obx_start_timer type: %d, val:%d, p_tle:0x%x", type, static_cast<int>(val),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(&p_lcb->tle)));
  btu_start_timer(&p_lcb->tle, type, static_cast<int32_t>(val));
}

void obx_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle) {
  OBX_TRACE_DEBUG("obx_stop_timer p_tle:0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_tle)));
  btu_stop_timer(p_tle);
}

void obx_cl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  auto* p_cb = reinterpret_cast<tOBX_CL_CB*>(p_tle->param);
  // The entry may have expired for a block since freed, so the block has to be confirmed by its
  // own handle.
  if (p_cb == nullptr || obx_cl_get_cb(p_cb->ll_cb.handle) != p_cb) return;
  // Started again before the event, so that the state machine can still stop it or free the block;
  // afterwards it might run for a client that no longer exists.
  btu_start_timer(&p_cb->ll_cb.tle, BTU_TTYPE_OBX_CLIENT_TO, static_cast<int32_t>(obx_cb.timeout_val));
  // Saved now, because freeing the client would clear the handle in the block.
  const tOBX_HANDLE handle = p_cb->ll_cb.handle;
  obx_csm_event(p_cb, OBX_TIMEOUT_CSM_EVT, nullptr);
  // The state machine may have freed the client.
  if (obx_cl_get_cb(handle) == p_cb && p_cb->p_cback != nullptr) {
    tOBX_EVT_PARAM param = {};
    p_cb->p_cback(handle, OBX_TIMEOUT_EVT, 0, param, nullptr);
  }
}

// Works as for clients: restart, event, then the callback only if the session is still there.
void obx_sr_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  auto* p_scb = reinterpret_cast<tOBX_SR_SESS_CB*>(p_tle->param);
  if (p_scb == nullptr || obx_sr_get_scb(p_scb->handle) != p_scb) return;
  btu_start_timer(&p_scb->ll_cb.tle, BTU_TTYPE_OBX_SERVER_TO, static_cast<int32_t>(obx_cb.timeout_val));
  const tOBX_HANDLE handle = p_scb->handle;
  obx_ssm_event(p_scb, OBX_TIMEOUT_SSM_EVT, nullptr);
  // Both lookups are repeated, since the state machine may have led to the whole server being
  // freed.
  tOBX_SR_CB* p_cb = obx_sr_get_cb(handle);
  if (p_cb != nullptr && obx_sr_get_scb(handle) == p_scb) {
    tOBX_EVT_PARAM param = {};
    p_cb->p_cback(handle, OBX_TIMEOUT_EVT, param, nullptr);
  }
}

void obx_sr_sess_timeout(tGKI_TIMER_LIST_ENTRY* p_tle) {
  auto* p_s = reinterpret_cast<tOBX_SUSPEND_CB*>(p_tle->param);
  // Marking the slot as free is all that is needed: obx_find_suspended_session then passes it
  // over, and the buffer stays with the server.
  if (p_s != nullptr) p_s->sess_st = 0;
}

// --- names ---------------------------------------------------------------------------------------

uint8_t obx_sm_evt_to_api_evt(uint8_t sm_evt) {
  // Events beyond the eight requests have no API event and give OBX_NULL_EVT; 4, for example,
  // gives OBX_GET_REQ_EVT.
  return sm_evt < std::size(obx_sm_api_evt) ? obx_sm_api_evt[sm_evt] : static_cast<uint8_t>(OBX_NULL_EVT);
}

// Values past the mapped range become 0 rather than an undefined display type.
uint8_t obx_api_evt_to_disp_type(uint8_t api_evt) { return api_evt <= OBX_MAX_EVT_MAP_NUM ? api_evt : static_cast<uint8_t>(0); }

const char* obx_cl_get_state_name(uint8_t state) {
  // The limit has to equal the index of "Unknown" in the table, 18; the assertion above checks
  // only the table's size.
  return obx_cl_state_name[state < OBX_CS_MAX ? state : static_cast<uint8_t>(OBX_CS_MAX)];
}
// Event 16 and anything higher reads as "Unknown", so a bad value in a trace call cannot reach
// past the table.
const char* obx_cl_get_event_name(uint8_t event) { return obx_cl_event_name[event < 16 ? event : 16]; }
const char* obx_sr_get_state_name(uint8_t state) {
  return obx_sr_state_name[state < OBX_SS_MAX ? state : static_cast<uint8_t>(OBX_SS_MAX)];
}
const char* obx_sr_get_event_name(uint8_t event) { return obx_sr_event_name[event < 22 ? event : 22]; }
