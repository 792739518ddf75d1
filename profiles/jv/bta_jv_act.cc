// The generic socket API's actions and the callbacks of the layers below;
// everything here runs in the protocol task.
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/utl_cod.h"
#include "gap/gap_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/jv/bta_jv_co.h"
#include "profiles/jv/bta_jv_int.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/scrutil.h"
#include "sdp/sdp_api.h"

namespace {

constexpr uint16_t BTA_JV_DEF_RFC_MTU = 990;
constexpr uint16_t BT_PSM_RFCOMM = 3;
// PORT_EVT_FLOW_CHANGE says that flow control moved and PORT_EVT_FLOW_ON in the same code says
// which way; port_event needs both bits to tell congested from free.
constexpr uint32_t BTA_JV_RFC_EV_MASK = PORT_EVT_RX_DATA | PORT_EVT_FLOW_CHANGE | PORT_EVT_FLOW_ON;
constexpr uint8_t BTA_JV_RFC_FC_TYPE = PORT_FC_CTS_ON_INPUT | PORT_FC_CTS_ON_OUTPUT;  // 0x0C
constexpr uint16_t UUID_SERVCLASS_SERIAL_PORT = 0x1101;

// Without a registered callback the event is dropped. That is what silences bta_jv_disable, which
// clears p_dm_cback before it tears anything down.
void dm_event(tBTA_JV_EVT event, tBTA_JV* p_data) {
  if (bta_jv_cb.p_dm_cback != nullptr) bta_jv_cb.p_dm_cback(event, p_data);
}

// ---- Data elements ----

// One data element at the start of [p, p + n): header length and content
// length; false when the header or the content runs past the end.
bool de_parse(const uint8_t* p, size_t n, uint8_t* p_type, uint32_t* p_hdr_len, uint32_t* p_len) {
  hvp::ByteReader r(p, n);
  // The top five bits are the type, the low three a size index. For example 0x09 gives type 1,
  // index 1, so 2 content bytes after a 1-byte header; 0x35 0x03 gives type 6, index 5, so the
  // length 3 is read from the next byte and the header is 2 bytes long.
  const uint8_t hdr = r.u8();
  uint32_t len = 0;
  switch (hdr & 7) {
    // Index 0 means one content byte, except for the null type, which has no content at all.
    case 0: len = (hdr >> 3) == NULL_DESC_TYPE ? 0 : 1; break;
    case 1: len = 2; break;
    case 2: len = 4; break;
    case 3: len = 8; break;
    case 4: len = 16; break;
    case 5: len = r.u8(); break;
    case 6: len = r.u16be(); break;
    default: len = r.u32be(); break;
  }
  // The outputs are written only after this test, so on false the caller's variables keep their
  // old values. Every walker relies on the test to keep header plus content inside its buffer.
  if (!r.ok() || !r.has(len)) return false;
  *p_type = static_cast<uint8_t>(hdr >> 3);
  *p_hdr_len = static_cast<uint32_t>(r.pos());
  *p_len = len;
  return true;
}

// Adds every data element of the value under attr_id (id 0: only walked).
bool add_value_elements(uint32_t sdp_handle, uint16_t attr_id, const uint8_t* p_value, int32_t size) {
  // Size 0 is valid even with a null pointer: the loop does not run and the result is true. A
  // negative size must be refused here, because the cast to size_t below would turn it into a huge
  // one.
  if (size < 0 || (size > 0 && p_value == nullptr)) return false;
  size_t pos = 0;
  while (pos < static_cast<size_t>(size)) {
    uint8_t type = 0;
    uint32_t hdr_len = 0, len = 0;
    // Elements added before a malformed one are not taken back here. The caller has to deal with
    // the partly changed record, as bta_jv_create_record does by deleting it.
    if (!de_parse(p_value + pos, static_cast<size_t>(size) - pos, &type, &hdr_len, &len)) return false;
    if (attr_id != 0 && !SDP_AddAttribute(sdp_handle, attr_id, type, len, p_value + pos + hdr_len)) return false;
    // The header is at least one byte, so each pass moves forward and the loop ends. The value 09
    // 01 02 08 05 is taken as two elements: 1 + 2 brings pos to 3, then 1 + 1 brings it to 5, the
    // end.
    pos += hdr_len + len;
  }
  return true;
}

// Shared by creating and updating a record. It stops at the first value that fails and leaves the
// earlier ones in place; p_ids, p_values and p_value_sizes are parallel and need array_len entries
// each.
bool add_record_values(uint32_t sdp_handle, const tBTA_JV_API_CREATE_RECORD& r) {
  for (int32_t i = 0; i < r.array_len; i++) {
    if (!add_value_elements(sdp_handle, r.p_ids[i], r.p_values[i], r.p_value_sizes[i])) return false;
  }
  return true;
}

// The id handed to the user is the slot number plus one, so that 0 can mean that no slot was free:
// slot 0 gives id 1. When the result is 0 the SDP record still belongs to the caller, who must
// delete it.
uint32_t alloc_sdp_id(uint32_t sdp_handle) {
  for (int i = 0; i < BTA_JV_MAX_SDP_REC; i++) {
    if (bta_jv_cb.sdp_handle[i] == 0) {
      jv_set(bta_jv_cb.sdp_handle[i], sdp_handle);
      return static_cast<uint32_t>(i + 1);
    }
  }
  return 0;
}

// The SDP handle of a JV record id, 0 when none.
uint32_t sdp_handle_of(uint32_t id) {
  // The range test must come before the subtraction, as id 0 would wrap to the largest unsigned
  // value. A valid id whose slot was released also yields 0, because the slot then holds 0.
  if (id < 1 || id > static_cast<uint32_t>(BTA_JV_MAX_SDP_REC)) return 0;
  return bta_jv_cb.sdp_handle[id - 1];
}

// ---- RFCOMM blocks ----

tBTA_JV_PCB* pcb_of_port(uint16_t port_handle) {
  // Port handles count from 1 and the table from 0, so port 1 uses port_cb[0]. Callers must expect
  // null for a port outside the table.
  if (port_handle < 1 || port_handle > BTA_JV_MAX_RFC_CONN) return nullptr;
  return &bta_jv_cb.port_cb[port_handle - 1];
}

// The in-use block of a port's session, or null.
tBTA_JV_RFC_CB* rfc_cb_of_pcb(const tBTA_JV_PCB* p_pcb) {
  // The low byte of a session handle names the block and the next byte the session: 0x102 is
  // session 1 of block 2, kept in rfc_cb[1]. A freed port has handle 0, which wraps here to a huge
  // value and fails the range test, so its late events find no block.
  const uint32_t hi = (p_pcb->handle & 0xFF) - 1;
  if (hi >= static_cast<uint32_t>(BTA_JV_MAX_RFC_CONN)) return nullptr;
  tBTA_JV_RFC_CB* p_cb = &bta_jv_cb.rfc_cb[hi];
  return p_cb->p_cback != nullptr ? p_cb : nullptr;
}

// Takes the first block with handle 0 and ties the port to it as session 0. The callback is left
// for the caller to set, and until then rfc_cb_of_pcb treats the block as not in use. On null the
// port is still open and the caller must remove it.
tBTA_JV_RFC_CB* alloc_rfc_cb(uint16_t port_handle, tBTA_JV_PCB** pp_pcb) {
  tBTA_JV_PCB* p_pcb = pcb_of_port(port_handle);
  if (p_pcb == nullptr) return nullptr;
  for (int i = 0; i < BTA_JV_MAX_RFC_CONN; i++) {
    tBTA_JV_RFC_CB* p_cb = &bta_jv_cb.rfc_cb[i];
    if (p_cb->handle != 0) continue;
    p_cb->handle = static_cast<uint8_t>(i + 1);
    p_cb->max_sess = 1;
    jv_set(p_cb->rfc_hdl[0], port_handle);
    // The other session slots must read 0, since bta_jv_add_rfc_port looks for a 0 to place the
    // next listening port.
    for (int j = 1; j < BTA_JV_MAX_RFC_SR_SESSION; j++) jv_set(p_cb->rfc_hdl[j], uint16_t{0});
    p_pcb->handle = p_cb->handle;
    p_pcb->port_handle = port_handle;
    *pp_pcb = p_pcb;
    return p_cb;
  }
  return nullptr;
}

// Result 1 when the port layer refused the removal.
tBTA_JV_STATUS free_rfc_pcb(tBTA_JV_PCB* p_pcb) {
  BTA_JV_DEBUG_TRACE("bta_jv_free_rfc_pcb handle:%d s:%d", p_pcb->port_handle, p_pcb->state);
  tBTA_JV_STATUS status = BTA_JV_SUCCESS;
  // Kept aside because the field is reset before the removal, while the choice of removal call
  // still depends on the old state.
  const uint8_t state = p_pcb->state;
  if (state != BTA_JV_ST_NONE) {
    p_pcb->state = BTA_JV_ST_NONE;
    // This leans on the order of the state values: those up to BTA_JV_ST_CL_CLOSING are removed as
    // connections, the higher ones as servers. A new state has to be placed on the right side of
    // that border.
    const int res = state <= BTA_JV_ST_CL_CLOSING ? RFCOMM_RemoveConnection(p_pcb->port_handle)
                                                  : RFCOMM_RemoveServer(p_pcb->port_handle);
    if (res != PORT_SUCCESS) status = BTA_JV_FAILURE;
  }
  // The port is detached from its block even when the removal was refused, so nothing more is
  // reported for it.
  p_pcb->handle = 0;
  p_pcb->cong = FALSE;
  return status;
}

// Releases the ports, the security id and the callback of a block. Handle and callback are gone
// afterwards, so whoever still has a close event to send must copy both first, as the close, stop
// and client management paths do.
tBTA_JV_STATUS free_rfc_cb(tBTA_JV_RFC_CB* p_cb) {
  BTA_JV_DEBUG_TRACE("bta_jv_free_rfc_cb max_sess:%d", p_cb->max_sess);
  // A freed block has max_sess 0, so freeing it again touches no port. This lets bta_jv_disable
  // run over the whole table without asking which blocks are in use.
  for (int i = 0; i < p_cb->max_sess && i < BTA_JV_MAX_RFC_SR_SESSION; i++) {
    const uint16_t port = p_cb->rfc_hdl[i];
    if (port == 0) continue;
    BTA_JV_DEBUG_TRACE("[%d]: port=%d", i, port);
    if (tBTA_JV_PCB* p_pcb = pcb_of_port(port)) free_rfc_pcb(p_pcb);
    jv_set(p_cb->rfc_hdl[i], uint16_t{0});
  }
  p_cb->scn = 0;
  bta_jv_free_sec_id(&p_cb->sec_id);
  p_cb->handle = 0;
  p_cb->max_sess = 0;
  jv_set(p_cb->p_cback, static_cast<tBTA_JV_RFCOMM_CBACK*>(nullptr));
  return BTA_JV_SUCCESS;
}

// Event callback, mask 0x30001 and flow control 0x0C on a new port.
void setup_port(uint16_t port_handle, tPORT_EVENT_CBACK* p_event_cback) {
  PORT_SetEventCallback(port_handle, p_event_cback);
  PORT_SetEventMask(port_handle, BTA_JV_RFC_EV_MASK);
  tPORT_STATE st{};
  // The state is read, changed in one field and written back, so that the port's other settings
  // survive. If it cannot be read, the port keeps the flow control it had.
  if (PORT_GetState(port_handle, &st) == PORT_SUCCESS) {
    st.fc_type = BTA_JV_RFC_FC_TYPE;
    PORT_SetState(port_handle, &st);
  }
}

// The request's blocks when its session is still the one the API saw.
bool rfc_request_current(uint32_t handle, const tBTA_JV_RFC_CB* p_cb, const tBTA_JV_PCB* p_pcb, uint16_t port) {
  // Requests carry pointers into static tables whose entries are reused, so an equal pointer does
  // not prove that it is the same session. The handle is looked up again, and block, port block
  // and port number must all match what the API stored. The lookup stands first because p_now is
  // null until it succeeds.
  tBTA_JV_RFC_CB* p_now = nullptr;
  tBTA_JV_PCB* p_pcb_now = nullptr;
  if (!bta_jv_rfc_find(handle, &p_now, &p_pcb_now) || p_now != p_cb || p_pcb_now != p_pcb ||
      p_now->rfc_hdl[(handle >> 8) & 0xFF] != port || p_pcb->port_handle != port) {
    BTA_JV_DEBUG_TRACE("bta_jv: handle 0x%x no longer names port %d", handle, port);
    return false;
  }
  return true;
}

// A read or write whose session closed before it ran: failed, nothing
// touched, reported to the callback the session had, so that the caller
// takes its buffer back.
void answer_stale_io(const tBTA_JV_API_RFCOMM_READ& req, tBTA_JV_EVT event) {
  // It takes the read request type but also serves writes, so the write request has to stay
  // convertible to it and keep handle, req_id and p_cback with the same meaning.
  if (req.p_cback == nullptr) return;
  tBTA_JV evt{};
  if (event == BTA_JV_RFCOMM_WRITE_EVT) {
    // The initialisers go by position, here and for the read below, so a reordered event struct
    // would silently mix up the fields. The handle is cut to the block's part: 0x102 is reported
    // as 2.
    evt.rfc_write = {BTA_JV_FAILURE, req.handle & 0xFFu, req.req_id, 0, FALSE};
  } else {
    evt.rfc_read = {BTA_JV_FAILURE, req.handle & 0xFFu, req.req_id, req.p_data, 0};
  }
  req.p_cback(event, &evt);
}

}  // namespace

// ---- Port callbacks ----

void bta_jv_port_event_sr_cback(uint32_t code, uint16_t port_handle);
void bta_jv_port_event_cl_cback(uint32_t code, uint16_t port_handle);

namespace {

// Events of a server's second session carry its session handle (block |
// 1 << 8), so that the user reads and writes the session the event is
// about; for every other session that is the block handle itself.
void port_event(uint32_t code, uint16_t port_handle) {
  // One code can carry data and flow bits together, and then two events go out, data first. Ports
  // without an in-use block are ignored.
  tBTA_JV_PCB* p_pcb = pcb_of_port(port_handle);
  if (p_pcb == nullptr) return;
  tBTA_JV_RFC_CB* p_cb = rfc_cb_of_pcb(p_pcb);
  if (p_cb == nullptr) return;
  tBTA_JV evt{};
  if (code & PORT_EVT_RX_DATA) {
    evt.data_ind.handle = p_pcb->handle;
    p_cb->p_cback(BTA_JV_RFCOMM_DATA_IND_EVT, &evt);
  }
  // The callback is tested again because the user may have closed the channel during the data
  // event, which clears p_cback. p_cb itself still points into the static table and can be read.
  if ((code & PORT_EVT_FLOW_CHANGE) && p_cb->p_cback != nullptr) {
    // A flow change with PORT_EVT_FLOW_ON set ends the congestion, one without it starts it.
    // bta_jv_rfcomm_write reads this flag and does not write while it is set.
    p_pcb->cong = (code & PORT_EVT_FLOW_ON) ? FALSE : TRUE;
    evt = tBTA_JV{};
    evt.rfc_cong.status = BTA_JV_SUCCESS;
    evt.rfc_cong.handle = p_pcb->handle;
    evt.rfc_cong.cong = p_pcb->cong;
    p_cb->p_cback(BTA_JV_RFCOMM_CONG_EVT, &evt);
  }
}

// Hands received data straight to the co layer instead of raising a data event for each arrival.
// Data for a port without an in-use block is dropped, and the port layer gets 0 in either case.
int bta_jv_port_data_cback(uint16_t port_handle, void* p_data, uint16_t len) {
  tBTA_JV_PCB* p_pcb = pcb_of_port(port_handle);
  tBTA_JV_RFC_CB* p_cb = p_pcb != nullptr ? rfc_cb_of_pcb(p_pcb) : nullptr;
  if (p_cb != nullptr) bta_jv_co_if()->rfc_data(p_pcb->handle, static_cast<uint8_t*>(p_data), len);
  return 0;
}

// Must run after the user's callback has returned, since that callback may set use_co in the
// event. bta_jv_rfcomm_connect fills rfc_cl_init while this reads rfc_start, so both members have
// to keep status and use_co in the same place.
void install_data_cback(const tBTA_JV& evt, uint16_t port_handle) {
  if (evt.rfc_start.status == BTA_JV_SUCCESS && evt.rfc_start.use_co) {
    PORT_SetDataCallback(port_handle, bta_jv_port_data_cback);
  }
}

void bta_jv_port_mgmt_sr_cback(uint32_t code, uint16_t port_handle);
void bta_jv_port_mgmt_cl_cback(uint32_t code, uint16_t port_handle);

// A further listening session of a two-session server, when none listens.
void bta_jv_add_rfc_port(tBTA_JV_RFC_CB* p_cb) {
  // Servers with fewer sessions need no second port: their only one goes back to listening after a
  // close.
  if (p_cb->max_sess != BTA_JV_MAX_RFC_SR_SESSION) return;
  int used = 0, listen = 0, si = -1;
  for (int i = 0; i < p_cb->max_sess; i++) {
    const uint16_t port = p_cb->rfc_hdl[i];
    if (port != 0) {
      used++;
      const tBTA_JV_PCB* p_pcb = pcb_of_port(port);
      if (p_pcb != nullptr && p_pcb->state == BTA_JV_ST_SR_LISTEN) listen++;
    } else if (si < 0) {
      si = i;
    }
  }
  BTA_JV_DEBUG_TRACE("bta_jv_add_rfc_port max_sess=%d used:%d listen:%d si:%d", p_cb->max_sess, used, listen, si);
  // Example with two sessions: when the first opens, used is 1, listen 0 and si 1, so a port is
  // added in slot 1. When the second opens too, used is 2 and nothing is added until one of them
  // closes.
  if (listen != 0 || used >= p_cb->max_sess || si < 0) return;
  uint16_t port = 0;
  // The new port shares the security id and SCN of the server, so one registration covers both
  // sessions. On failure the server simply has no listening port until a session closes and
  // listens again.
  if (RFCOMM_CreateConnection(p_cb->sec_id, p_cb->scn, TRUE, BTA_JV_DEF_RFC_MTU, bd_addr_any, &port,
                              bta_jv_port_mgmt_sr_cback) != PORT_SUCCESS) {
    return;
  }
  tBTA_JV_PCB* p_pcb = pcb_of_port(port);
  if (p_pcb == nullptr) {
    // A port that has no entry in the table could never be matched to its events, so it is given
    // back at once.
    RFCOMM_RemoveServer(port);
    return;
  }
  jv_set(p_cb->rfc_hdl[si], port);
  // For block 3 and slot 1 the handle becomes 0x103. Slot 0 gives the plain block handle, 3.
  p_pcb->handle = p_cb->handle | (static_cast<uint32_t>(si) << 8);
  p_pcb->port_handle = port;
  p_pcb->state = BTA_JV_ST_SR_LISTEN;
  p_pcb->cong = FALSE;
  setup_port(port, bta_jv_port_event_sr_cback);
  BTA_JV_DEBUG_TRACE("new rfc handle:0x%x", p_pcb->handle);
}

// The port layer reports both opening and closing here: PORT_SUCCESS means that a peer connected,
// any other code is the reason for a close.
void bta_jv_port_mgmt_sr_cback(uint32_t code, uint16_t port_handle) {
  tBTA_JV_PCB* p_pcb = pcb_of_port(port_handle);
  if (p_pcb == nullptr) return;
  tBTA_JV_RFC_CB* p_cb = rfc_cb_of_pcb(p_pcb);
  if (p_cb == nullptr) return;
  BD_ADDR rem_bda = {};
  PORT_CheckConnection(port_handle, rem_bda, nullptr);
  tBTA_JV evt{};
  if (code == PORT_SUCCESS) {
    // The state has to change before bta_jv_add_rfc_port counts the listening ports. Otherwise
    // this port would still count as listening and no further one would be opened.
    p_pcb->state = BTA_JV_ST_SR_OPEN;
    bta_jv_add_rfc_port(p_cb);
    evt.rfc_open.status = BTA_JV_SUCCESS;
    evt.rfc_open.handle = p_pcb->handle;
    bdcpy(evt.rfc_open.rem_bda, rem_bda);
    p_cb->p_cback(BTA_JV_RFCOMM_OPEN_EVT, &evt);
    return;
  }
  // BTA_JV_ST_SR_CLOSING is set only by bta_jv_rfcomm_close, so async is FALSE for a close the
  // user asked for. It has to be read before the state is overwritten below.
  const BOOLEAN async = p_pcb->state == BTA_JV_ST_SR_CLOSING ? FALSE : TRUE;
  // Saved for the close event, because the handle is reset to 0 when this port turns out to be
  // surplus.
  const uint32_t session = p_pcb->handle;
  // Closing a session does not end the server: its port waits for the next peer.
  p_pcb->state = BTA_JV_ST_SR_LISTEN;
  p_pcb->cong = FALSE;
  if (p_cb->max_sess == BTA_JV_MAX_RFC_SR_SESSION) {
    int listen = 0;
    for (int i = 0; i < p_cb->max_sess; i++) {
      const tBTA_JV_PCB* p = p_cb->rfc_hdl[i] != 0 ? pcb_of_port(p_cb->rfc_hdl[i]) : nullptr;
      if (p != nullptr && p->state == BTA_JV_ST_SR_LISTEN) listen++;
    }
    // With one session open and one port listening, a close makes two listeners, and this port is
    // removed. With both sessions open, the close leaves just this one listening, and it stays.
    if (listen > 1) {
      // One listening port is enough: this one goes for good.
      BTA_JV_DEBUG_TRACE("removing rfc handle:0x%x", p_pcb->handle);
      // Slot, handle and state are cleared before RFCOMM_RemoveServer, so that a callback for this
      // port raised by the removal finds no block and reports nothing.
      const uint32_t si = (p_pcb->handle >> 8) & 0xFF;
      if (si < static_cast<uint32_t>(BTA_JV_MAX_RFC_SR_SESSION)) jv_set(p_cb->rfc_hdl[si], uint16_t{0});
      p_pcb->handle = 0;
      p_pcb->state = BTA_JV_ST_NONE;
      RFCOMM_RemoveServer(port_handle);
    }
  }
  evt.rfc_close.status = BTA_JV_SUCCESS;
  evt.rfc_close.port_status = code;
  evt.rfc_close.handle = session;
  evt.rfc_close.async = async;
  p_cb->p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
}

void bta_jv_port_mgmt_cl_cback(uint32_t code, uint16_t port_handle) {
  tBTA_JV_PCB* p_pcb = pcb_of_port(port_handle);
  if (p_pcb == nullptr) return;
  tBTA_JV_RFC_CB* p_cb = rfc_cb_of_pcb(p_pcb);
  if (p_cb == nullptr) return;
  tBTA_JV evt{};
  // Copied because free_rfc_cb clears the block's callback before the close event is sent.
  tBTA_JV_RFCOMM_CBACK* p_cback = p_cb->p_cback;
  if (code == PORT_SUCCESS) {
    p_pcb->state = BTA_JV_ST_CL_OPEN;
    BD_ADDR rem_bda = {};
    PORT_CheckConnection(port_handle, rem_bda, nullptr);
    evt.rfc_open.status = BTA_JV_SUCCESS;
    evt.rfc_open.handle = p_cb->handle;
    bdcpy(evt.rfc_open.rem_bda, rem_bda);
    p_cback(BTA_JV_RFCOMM_OPEN_EVT, &evt);
    return;
  }
  // BTA_JV_ST_CL_CLOSING marks a close the user asked for; anything else, a failed connect
  // included, is reported as async.
  const BOOLEAN async = p_pcb->state == BTA_JV_ST_CL_CLOSING ? FALSE : TRUE;
  p_pcb->cong = FALSE;
  // With state NONE free_rfc_pcb skips RFCOMM_RemoveConnection, as the connection has already
  // ended.
  p_pcb->state = BTA_JV_ST_NONE;
  evt.rfc_close.status = BTA_JV_FAILURE;
  evt.rfc_close.port_status = code;
  evt.rfc_close.handle = p_cb->handle;
  evt.rfc_close.async = async;
  // The block is freed before the event goes out, so the user can open a new channel from within
  // the callback and may even get the same block. The event was filled beforehand because the
  // handle is reset here.
  free_rfc_cb(p_cb);
  p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
}

}  // namespace

void bta_jv_port_event_sr_cback(uint32_t code, uint16_t port_handle) {
  const tBTA_JV_PCB* p_pcb = pcb_of_port(port_handle);
  BTA_JV_DEBUG_TRACE("bta_jv_port_event_sr_cback code=x%x port_handle:%d handle:%d", code, port_handle,
                     p_pcb != nullptr ? p_pcb->handle : 0);
  port_event(code, port_handle);
}

void bta_jv_port_event_cl_cback(uint32_t code, uint16_t port_handle) {
  const tBTA_JV_PCB* p_pcb = pcb_of_port(port_handle);
  BTA_JV_DEBUG_TRACE("bta_jv_port_event_cl_cback code=x%x port_handle:%d handle:%d", code, port_handle,
                     p_pcb != nullptr ? p_pcb->handle : 0);
  port_event(code, port_handle);
}

// The session byte of the handle picks the port: 0x102 reads rfc_hdl[1]. It is not checked here,
// so the caller must have validated the handle. The size is 0 when the port layer refuses the
// query.
BOOLEAN bta_jv_rfc_rx_queue_cnt(tBTA_JV_RFC_CB* p_cb, uint32_t handle, uint16_t* p_size) {
  *p_size = 0;
  return PORT_GetRxQueueCnt(jv_get(p_cb->rfc_hdl[(handle >> 8) & 0xFF]), p_size) == PORT_SUCCESS ? TRUE : FALSE;
}

// ---- Enable, disable ----

void bta_jv_enable(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.status = BTA_JV_SUCCESS;
  // Stored before the event is sent, since dm_event reports through this very field.
  bta_jv_cb.p_dm_cback = p_data->enable.p_cback;
  dm_event(BTA_JV_ENABLE_EVT, &evt);
}

namespace {
tBTA_JV_STATUS free_l2c_cb(tBTA_JV_L2C_CB* p_cb);
}

// Releases all that the JV layer holds. The records and channel numbers go first, then the L2CAP
// and RFCOMM blocks, and the security ids last, because the blocks give back ids of their own.
void bta_jv_disable(tBTA_JV_MSG*) {
  // Nothing of what follows is reported.
  bta_jv_cb.p_dm_cback = nullptr;
  for (int i = 0; i < BTA_JV_MAX_SDP_REC; i++) {
    if (bta_jv_cb.sdp_handle[i] == 0) continue;
    BTA_JV_DEBUG_TRACE("delete SDP record: %d", bta_jv_cb.sdp_handle[i]);
    SDP_DeleteRecord(bta_jv_cb.sdp_handle[i]);
    jv_set(bta_jv_cb.sdp_handle[i], uint32_t{0});
  }
  // Channel numbers start at 1. Only those marked by bta_jv_get_scn are freed, so numbers
  // allocated by other users stay theirs.
  for (int scn = 1; scn < BTA_JV_MAX_SCN; scn++) {
    if (!bta_jv_cb.scn[scn]) continue;
    BTA_JV_DEBUG_TRACE("free scn: %d", scn);
    BTM_FreeSCN(static_cast<uint8_t>(scn));
    bta_jv_cb.scn[scn] = 0;
  }
  // free_l2c_cb and free_rfc_cb send no event of their own, so these loops do not tell the channel
  // users that their channels are gone.
  for (tBTA_JV_L2C_CB& cb : bta_jv_cb.l2c_cb) free_l2c_cb(&cb);
  for (tBTA_JV_RFC_CB& cb : bta_jv_cb.rfc_cb) free_rfc_cb(&cb);
  // Picks up the ids that no block has released, such as one allocated without a channel being
  // opened for it.
  for (uint8_t& id : bta_jv_cb.sec_id) {
    if (id != 0) BTM_SecClrService(id);
    id = 0;
  }
}

// ---- Local and remote device ----

namespace {
void bta_jv_get_local_device_addr_cback(void* p) {
  tBTA_JV evt{};
  // When the address could not be read the event still goes out, with an all-zero address.
  if (p != nullptr) bdcpy(evt.bd_addr, static_cast<const uint8_t*>(p));
  dm_event(BTA_JV_LOCAL_ADDR_EVT, &evt);
}

void bta_jv_get_remote_device_name_cback(void* p) {
  tBTA_JV evt{};
  auto* p_name = static_cast<tBTM_REMOTE_DEV_NAME*>(p);
  evt.p_name = p_name != nullptr ? p_name->remote_bd_name : nullptr;
  dm_event(BTA_JV_REMOTE_NAME_EVT, &evt);
}

void bta_jv_sec_cback(const uint8_t* bd_addr, void*, tBTM_STATUS result) {
  tBTA_JV evt{};
  // Codes up to BTA_JV_BUSY pass through unchanged; every larger BTM status is folded into
  // BTA_JV_FAILURE.
  evt.set_encrypt.status = result <= BTA_JV_BUSY ? result : uint8_t{BTA_JV_FAILURE};
  if (bd_addr != nullptr) bdcpy(evt.set_encrypt.bd_addr, bd_addr);
  dm_event(BTA_JV_SET_ENCRYPTION_EVT, &evt);
}
}  // namespace

void bta_jv_set_discoverability(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.set_discover.status = BTA_JV_FAILURE;
  // The current mode is read before the change, so that after a refusal the event reports the mode
  // still in force rather than the one requested.
  evt.set_discover.disc_mode = BTM_ReadDiscoverability(nullptr, nullptr);
  if (BTM_SetDiscoverability(p_data->set_discoverability.disc_mode, 0, 0) == BTM_SUCCESS) {
    evt.set_discover.status = BTA_JV_SUCCESS;
    evt.set_discover.disc_mode = p_data->set_discoverability.disc_mode;
  }
  dm_event(BTA_JV_SET_DISCOVER_EVT, &evt);
}

void bta_jv_get_local_device_addr(tBTA_JV_MSG*) { BTM_ReadLocalDeviceAddr(bta_jv_get_local_device_addr_cback); }

void bta_jv_get_local_device_name(tBTA_JV_MSG*) {
  tBTA_JV evt{};
  char* p_name = nullptr;
  BTM_ReadLocalDeviceName(&p_name);
  evt.p_name = reinterpret_cast<uint8_t*>(p_name);
  dm_event(BTA_JV_LOCAL_NAME_EVT, &evt);
}

void bta_jv_get_remote_device_name(tBTA_JV_MSG* p_data) {
  BTM_ReadRemoteDeviceName(p_data->bd_addr.bd_addr, bta_jv_get_remote_device_name_cback);
}

void bta_jv_set_service_class(tBTA_JV_MSG* p_data) {
  tUTL_COD cod{};
  // The service bits arrive at their place in the 24-bit class of device, while the field holds
  // only the part above the low byte: 0x200000 becomes 0x2000. Only the service part is set, and
  // no event follows.
  cod.service = static_cast<uint16_t>(p_data->set_service.service >> 8);
  utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
}

void bta_jv_set_encryption(tBTA_JV_MSG* p_data) {
  BTM_SetEncryption(p_data->bd_addr.bd_addr, bta_jv_sec_cback, nullptr);
}

// ---- SCN ----

void bta_jv_get_scn(tBTA_JV_MSG*) {
  tBTA_JV evt{};
  const uint8_t scn = BTM_AllocateSCN();
  // The number is marked as JV's own, which bta_jv_free_scn and bta_jv_disable check before
  // freeing. A failed allocation reaches the user as channel 0.
  if (scn > 0 && scn < BTA_JV_MAX_SCN) bta_jv_cb.scn[scn] = 1;
  evt.scn = scn;
  dm_event(BTA_JV_GET_SCN_EVT, &evt);
}

void bta_jv_free_scn(tBTA_JV_MSG* p_data) {
  const uint8_t scn = p_data->free_scn.scn;
  // Numbers out of range or not allocated through bta_jv_get_scn are ignored without an event, so
  // a user cannot release a channel that belongs to another layer.
  if (scn > 0 && scn < BTA_JV_MAX_SCN && bta_jv_cb.scn[scn]) {
    bta_jv_cb.scn[scn] = 0;
    BTM_FreeSCN(scn);
  }
}

// ---- SDP discovery ----

namespace {
tSDP_DISCOVERY_DB* jv_db() { return p_bta_jv_cfg->p_sdp_db; }

// Walks the raw data element by element; fn(index, element start, header
// length, content length) returns false to stop. The number of elements seen.
template <typename Fn>
int32_t walk_raw(Fn fn) {
  const tSDP_DISCOVERY_DB* p_db = jv_db();
  const uint8_t* p = p_db->raw_data;
  if (p == nullptr) return 0;
  // The fill level is capped at the buffer size, so the walk cannot leave the buffer whatever
  // raw_used says.
  const size_t used = p_db->raw_used <= p_db->raw_size ? p_db->raw_used : p_db->raw_size;
  size_t pos = 0;
  int32_t n = 0;
  while (pos < used) {
    uint8_t type = 0;
    uint32_t hdr_len = 0, len = 0;
    // Data cut off in mid-element, as when the buffer filled up, ends the walk here; only whole
    // elements are counted.
    if (!de_parse(p + pos, used - pos, &type, &hdr_len, &len)) break;
    // The element at which fn stops is not counted: stopping at index 1 returns 1.
    if (!fn(n, p + pos, hdr_len, len)) break;
    n++;
    pos += hdr_len + len;
  }
  return n;
}

void bta_jv_start_discovery_cback(tSDP_STATUS result) {
  BTA_JV_DEBUG_TRACE("bta_jv_start_discovery_cback res: 0x%x", result);
  // The state goes back to idle before any event is sent, so the user may start the next discovery
  // from the callback.
  const uint8_t was = bta_jv_cb.sdp_active;
  bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_NONE;
  tBTA_JV evt{};
  // A cancelled search ends with the cancel event alone; no discovery-complete event follows,
  // whatever the result was.
  if (was == BTA_JV_SDP_ACT_CANCEL) {
    evt.status = BTA_JV_SUCCESS;
    dm_event(BTA_JV_CANCEL_DISCVRY_EVT, &evt);
    return;
  }
  // A full database counts as success, because the records that did fit can still be read.
  evt.disc_comp.status = (result == SDP_SUCCESS || result == SDP_DB_FULL) ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
  dm_event(BTA_JV_DISCOVERY_COMP_EVT, &evt);
}
}  // namespace

void bta_jv_start_discovery(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_START_DISCOVERY& req = p_data->start_discovery;
  tBTA_JV evt{};
  // A running search is left untouched: the second request only gets a busy answer, and the
  // database is not initialised again under SDP.
  if (bta_jv_cb.sdp_active != BTA_JV_SDP_ACT_NONE) {
    evt.disc_comp.status = BTA_JV_BUSY;
    dm_event(BTA_JV_DISCOVERY_COMP_EVT, &evt);
    return;
  }
  tSDP_UUID browse{};
  const tSDP_UUID* p_uuids = req.uuid_list;
  uint16_t num_uuid = req.num_uuid;
  // A request without UUIDs searches for the public browse group instead, which finds the services
  // offered for general browsing.
  if (num_uuid == 0) {
    browse.len = 2;
    browse.uu.uuid16 = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
    p_uuids = &browse;
    num_uuid = 1;
  }
  tSDP_DISCOVERY_DB* p_db = jv_db();
  // The old selection points into the raw buffer that this search will overwrite, so it is dropped
  // first. BTA_JvServiceResult returns -1 until something is selected again.
  jv_set(bta_jv_cb.p_sel_raw_data, static_cast<uint8_t*>(nullptr));
  jv_set(bta_jv_cb.sel_len, uint32_t{0});
  // Set before the request, so that a completion raised inside the call already finds the search
  // marked as active and is not overwritten afterwards.
  bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_YES;
  if (SDP_InitDiscoveryDb(p_db, p_bta_jv_cfg->sdp_db_size, num_uuid, p_uuids, req.num_attr, req.attr_list)) {
    // The raw buffer is attached after the database has been initialised, so that the
    // initialisation cannot undo it.
    p_db->raw_data = p_bta_jv_cfg->p_sdp_raw_data;
    p_db->raw_size = p_bta_jv_cfg->sdp_raw_size;
    p_db->raw_used = 0;
    if (SDP_ServiceSearchRequest(req.bd_addr, p_db, bta_jv_start_discovery_cback)) return;
  }
  bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_NONE;
  evt.disc_comp.status = BTA_JV_FAILURE;
  dm_event(BTA_JV_DISCOVERY_COMP_EVT, &evt);
}

void bta_jv_cancel_discovery(tBTA_JV_MSG*) {
  if (bta_jv_cb.sdp_active == BTA_JV_SDP_ACT_YES) {
    // SDP may complete the search inside the cancel call: mark it first.
    bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_CANCEL;
    // On success the event is left to bta_jv_start_discovery_cback, which sees the mark and
    // reports the cancellation.
    if (SDP_CancelServiceSearch(jv_db())) return;
    // SDP refused, so the search goes on and must later be reported as a normal completion. If the
    // callback has already reset the state, it is left alone.
    if (bta_jv_cb.sdp_active == BTA_JV_SDP_ACT_CANCEL) bta_jv_cb.sdp_active = BTA_JV_SDP_ACT_YES;
  }
  tBTA_JV evt{};
  evt.status = BTA_JV_SUCCESS;
  dm_event(BTA_JV_CANCEL_DISCVRY_EVT, &evt);
}

void bta_jv_get_services_length(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_GET_SERVICES_LENGTH& req = p_data->get_services_length;
  tBTA_JV evt{};
  evt.services_len.p_services_len = req.p_services_len;
  if (jv_db()->p_first_rec == nullptr) {
    // -1 tells that there are no discovery results, as opposed to 0, which means results without
    // usable raw data.
    evt.services_len.num_services = -1;
  } else {
    evt.services_len.num_services = walk_raw([&](int32_t i, const uint8_t*, uint32_t hdr_len, uint32_t len) {
      // The array needs room for every element found, since nothing limits the index. With a null
      // array the elements are only counted. An element 35 03 with 3 content bytes gives 5 with
      // the header and 3 without.
      if (req.p_services_len != nullptr) {
        req.p_services_len[i] = static_cast<uint16_t>(req.inc_hdr ? hdr_len + len : len);
      }
      return true;
    });
  }
  dm_event(BTA_JV_SERVICES_LEN_EVT, &evt);
}

// Answers through its return value, not an event: the number of elements copied, or -1 without
// results. Each buffer must hold the length that bta_jv_get_services_length reported for the same
// inc_hdr.
int32_t BTA_JvGetServicesResult(BOOLEAN inc_hdr, uint8_t** TLVs) {
  BTA_JV_API_TRACE("BTA_JvGetServicesResult");
  if (jv_db()->p_first_rec == nullptr) return -1;
  return walk_raw([&](int32_t i, const uint8_t* p, uint32_t hdr_len, uint32_t len) {
    // A null entry ends the list, so the array must either cover all elements or be closed by a
    // null.
    if (TLVs == nullptr || TLVs[i] == nullptr) return false;
    if (inc_hdr) {
      std::memcpy(TLVs[i], p, hdr_len + len);
    } else {
      std::memcpy(TLVs[i], p + hdr_len, len);
    }
    return true;
  });
}

void bta_jv_service_select(tBTA_JV_MSG* p_data) {
  tSDP_DISCOVERY_DB* p_db = jv_db();
  tBTA_JV evt{};
  // Cleared before the search, so that a service that is not found leaves no older selection
  // behind for BTA_JvServiceResult.
  jv_set(bta_jv_cb.p_sel_raw_data, static_cast<uint8_t*>(nullptr));
  jv_set(bta_jv_cb.sel_len, uint32_t{0});
  tSDP_DISC_REC* p_rec = SDP_FindServiceInDb(p_db, p_data->service_select.uuid, nullptr);
  if (p_rec != nullptr) {
    BTA_JV_DEBUG_TRACE("bta_jv_service_select found uuid: 0x%x", p_data->service_select.uuid);
    // The record list and the raw data are matched by position: the third record, index 2, is
    // taken to be the third raw element. This holds only while both are kept in the same order.
    int32_t index = 0;
    for (tSDP_DISC_REC* r = p_db->p_first_rec; r != nullptr && r != p_rec; r = r->p_next_rec) index++;
    walk_raw([&](int32_t i, const uint8_t* p, uint32_t hdr_len, uint32_t len) {
      if (i < index) return true;
      // The selection is the element's content, the attribute list itself.
      jv_set(bta_jv_cb.sel_len, len);
      // The pointer is set after the length because BTA_JvServiceResult reads them the other way
      // round and takes a non-null pointer to mean that the length is there.
      jv_set(bta_jv_cb.p_sel_raw_data, const_cast<uint8_t*>(p + hdr_len));
      return false;
    });
    // If the raw data ends before the wanted index, nothing is selected, and the event carries
    // length 0 and a zero address, just as for a service that was not found.
    if (bta_jv_cb.p_sel_raw_data != nullptr) bdcpy(evt.service_sel.bd_addr, p_rec->remote_bd_addr);
  }
  evt.service_sel.service_len = static_cast<uint16_t>(bta_jv_cb.sel_len);
  BTA_JV_DEBUG_TRACE("service_len: %d", evt.service_sel.service_len);
  dm_event(BTA_JV_SERVICE_SEL_EVT, &evt);
}

// The buffer must hold the whole selection, whose length came with the service select event, as no
// size is passed in. The result is that length, or -1 when nothing is selected.
int32_t BTA_JvServiceResult(uint8_t* TLV) {
  BTA_JV_API_TRACE("BTA_JvServiceResult");
  const uint8_t* p = jv_get(bta_jv_cb.p_sel_raw_data);
  const uint32_t len = jv_get(bta_jv_cb.sel_len);
  if (p == nullptr || TLV == nullptr) return -1;
  std::memcpy(TLV, p, len);
  return static_cast<int32_t>(len);
}

// ---- SDP records ----

void bta_jv_create_record(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.create_rec.status = BTA_JV_FAILURE;
  const uint32_t sdp_handle = SDP_CreateRecord();
  if (sdp_handle != 0) {
    const uint32_t id = alloc_sdp_id(sdp_handle);
    // The slot is taken before the values are added. If either step fails the SDP record is
    // deleted again, so a half-filled record never stays behind.
    if (id == 0) {
      SDP_DeleteRecord(sdp_handle);
    } else if (!add_record_values(sdp_handle, p_data->create_record)) {
      SDP_DeleteRecord(sdp_handle);
      jv_set(bta_jv_cb.sdp_handle[id - 1], uint32_t{0});
    } else {
      evt.create_rec.status = BTA_JV_SUCCESS;
      // The user gets the JV id and not the SDP handle; the later record calls translate it back
      // with sdp_handle_of.
      evt.create_rec.handle = id;
    }
  }
  dm_event(BTA_JV_CREATE_RECORD_EVT, &evt);
}

void bta_jv_update_record(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.update_rec.handle = p_data->update_record.handle;
  const uint32_t sdp_handle = sdp_handle_of(p_data->update_record.handle);
  // Values are added to the existing record one by one. If one fails the status is failure, but
  // the values before it stay added.
  evt.update_rec.status =
      sdp_handle != 0 && add_record_values(sdp_handle, p_data->update_record) ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
  dm_event(BTA_JV_UPDATE_RECORD_EVT, &evt);
}

void bta_jv_add_attribute(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_ADD_ATTRIBUTE& req = p_data->add_attr;
  tBTA_JV evt{};
  evt.add_attr.status = BTA_JV_FAILURE;
  evt.add_attr.handle = req.handle;
  const uint32_t sdp_handle = sdp_handle_of(req.handle);
  uint8_t type = 0;
  uint32_t hdr_len = 0, len = 0;
  if (sdp_handle != 0 && req.p_value != nullptr && req.value_size > 0 &&
      de_parse(req.p_value, static_cast<size_t>(req.value_size), &type, &hdr_len, &len)) {
    BTA_JV_DEBUG_TRACE("bta_jv_add_attribute: ptr chg:%d len:%d, size:%d", hdr_len, len, req.value_size);
    // The value must be exactly one element: 09 01 00 with size 3 passes as 1 + 2, with size 4 it
    // is refused. The header is stripped, since SDP_AddAttribute takes type and length separately.
    if (req.attr_id != 0 && hdr_len + len == static_cast<uint32_t>(req.value_size) &&
        SDP_AddAttribute(sdp_handle, req.attr_id, type, len, req.p_value + hdr_len)) {
      evt.add_attr.status = BTA_JV_SUCCESS;
    }
  }
  dm_event(BTA_JV_ADD_ATTR_EVT, &evt);
}

void bta_jv_delete_attribute(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  // Deleting has no request type of its own here: the handle and attribute id are read from
  // add_attr, so the sender must fill that member. bta_jv_delete_record does the same with the
  // handle.
  evt.del_attr.handle = p_data->add_attr.handle;
  const uint32_t sdp_handle = sdp_handle_of(p_data->add_attr.handle);
  evt.del_attr.status = sdp_handle != 0 && SDP_DeleteAttribute(sdp_handle, p_data->add_attr.attr_id)
                            ? BTA_JV_SUCCESS
                            : BTA_JV_FAILURE;
  dm_event(BTA_JV_DELETE_ATTR_EVT, &evt);
}

void bta_jv_delete_record(tBTA_JV_MSG* p_data) {
  const uint32_t id = p_data->add_attr.handle;
  const uint32_t sdp_handle = sdp_handle_of(id);
  // An unknown id is ignored. No event is sent for a deleted record either, so the caller cannot
  // tell the two apart.
  if (sdp_handle == 0) return;
  SDP_DeleteRecord(sdp_handle);
  jv_set(bta_jv_cb.sdp_handle[id - 1], uint32_t{0});
}

// ---- L2CAP channels ----

namespace {

constexpr const char* kL2capServiceName = "NEVIX L2CAP";

// The GAP handle itself is the table index and starts at 0, unlike the RFCOMM handles, which start
// at 1. A block is in use as long as it has a callback.
tBTA_JV_L2C_CB* l2c_cb_of(uint16_t gap_handle) {
  if (gap_handle >= BTA_JV_MAX_L2C_CONN) return nullptr;
  tBTA_JV_L2C_CB* p_cb = &bta_jv_cb.l2c_cb[gap_handle];
  return p_cb->p_cback != nullptr ? p_cb : nullptr;
}

tBTA_JV_STATUS free_l2c_cb(tBTA_JV_L2C_CB* p_cb) {
  tBTA_JV_STATUS status = BTA_JV_SUCCESS;
  // A block in state NONE has no open channel, so GAP is not called for it. A refused close only
  // changes the status; the block is cleared regardless.
  if (p_cb->state != BTA_JV_ST_NONE && GAP_ConnClose(p_cb->handle) != GAP_ST_SUCCESS) status = BTA_JV_FAILURE;
  p_cb->state = BTA_JV_ST_NONE;
  p_cb->psm = 0;
  p_cb->cong = FALSE;
  bta_jv_free_sec_id(&p_cb->sec_id);
  jv_set(p_cb->p_cback, static_cast<tBTA_JV_L2CAP_CBACK*>(nullptr));
  return status;
}

void l2c_close_event(tBTA_JV_L2C_CB* p_cb, uint32_t handle) {
  // Copied first, because free_l2c_cb clears the field before the event is sent. A block without a
  // callback is already free and produces no event.
  tBTA_JV_L2CAP_CBACK* p_cback = p_cb->p_cback;
  if (p_cback == nullptr) return;
  tBTA_JV evt{};
  evt.l2c_close.status = free_l2c_cb(p_cb);
  evt.l2c_close.handle = handle;
  evt.l2c_close.async = FALSE;
  p_cback(BTA_JV_L2CAP_CLOSE_EVT, &evt);
}

// The GAP channel's events, for a server (is_server) or a client block.
void l2c_gap_event(uint16_t gap_handle, uint16_t event, bool is_server) {
  tBTA_JV_L2C_CB* p_cb = l2c_cb_of(gap_handle);
  if (p_cb == nullptr) return;
  tBTA_JV_L2CAP_CBACK* p_cback = p_cb->p_cback;
  tBTA_JV evt{};
  switch (event) {
    case GAP_EVT_CONN_OPENED: {
      p_cb->state = is_server ? BTA_JV_ST_SR_OPEN : BTA_JV_ST_CL_OPEN;
      evt.l2c_open.status = BTA_JV_SUCCESS;
      evt.l2c_open.handle = gap_handle;
      if (const uint8_t* a = GAP_ConnGetRemoteAddr(gap_handle)) bdcpy(evt.l2c_open.rem_bda, a);
      evt.l2c_open.tx_mtu = GAP_ConnGetRemMtuSize(gap_handle);
      p_cback(BTA_JV_L2CAP_OPEN_EVT, &evt);
      break;
    }
    case GAP_EVT_CONN_CLOSED:
      // GAP has freed the channel already: nothing is left to close below.
      p_cb->state = BTA_JV_ST_NONE;
      evt.l2c_close.handle = gap_handle;
      evt.l2c_close.async = TRUE;
      // The block stays usable during the event, so that what was received
      // can still be read; a server's block is freed after it. A close the
      // peer did not ask for (the link went) is a failure.
      evt.l2c_close.status = GAP_ConnClosedByPeer(gap_handle) ? BTA_JV_SUCCESS : BTA_JV_FAILURE;
      // A client's security id is returned before the event, its callback only after it.
      if (!is_server) {
        bta_jv_free_sec_id(&p_cb->sec_id);
        p_cb->cong = FALSE;
      }
      p_cback(BTA_JV_L2CAP_CLOSE_EVT, &evt);
      if (is_server) {
        // The user may have closed the channel inside the event, which has already freed the
        // block. The comparison keeps it from being freed a second time, or from being taken from
        // another user.
        if (p_cb->p_cback == p_cback) free_l2c_cb(p_cb);
      } else {
        jv_set(p_cb->p_cback, static_cast<tBTA_JV_L2CAP_CBACK*>(nullptr));
      }
      break;
    case GAP_EVT_CONN_DATA_AVAIL:
      evt.data_ind.handle = gap_handle;
      p_cback(BTA_JV_L2CAP_DATA_IND_EVT, &evt);
      break;
    case GAP_EVT_CONN_CONGESTED:
    case GAP_EVT_CONN_UNCONGESTED:
      // bta_jv_l2cap_write checks this flag and does not write until the uncongested event clears
      // it.
      p_cb->cong = event == GAP_EVT_CONN_CONGESTED;
      evt.l2c_cong.status = BTA_JV_SUCCESS;
      evt.l2c_cong.handle = gap_handle;
      evt.l2c_cong.cong = p_cb->cong;
      p_cback(BTA_JV_L2CAP_CONG_EVT, &evt);
      break;
    default:
      break;
  }
}

void bta_jv_l2cap_server_cback(uint16_t gap_handle, uint16_t event) {
  BTA_JV_DEBUG_TRACE("bta_jv_l2cap_server_cback: %d evt:x%x", gap_handle, event);
  l2c_gap_event(gap_handle, event, true);
}

void bta_jv_l2cap_client_cback(uint16_t gap_handle, uint16_t event) {
  BTA_JV_DEBUG_TRACE("bta_jv_l2cap_client_cback: %d evt:x%x", gap_handle, event);
  l2c_gap_event(gap_handle, event, false);
}

// Opens the GAP channel of a start (server) or connect; the block's handle,
// or BTA_JV_INVALID_HANDLE with the security id already released.
uint32_t l2c_open(bool is_server, tBTA_SEC sec_mask, uint16_t psm, uint16_t rx_mtu, const BD_ADDR peer,
                  tBTA_JV_L2CAP_CBACK* p_cback, uint8_t* p_sec_id) {
  // The security id comes first because GAP_ConnOpen needs it; each failure below must give it
  // back.
  uint8_t sec_id = bta_jv_alloc_sec_id();
  *p_sec_id = sec_id;
  if (sec_id == 0 || !bta_jv_check_psm(psm)) {
    bta_jv_free_sec_id(&sec_id);
    return BTA_JV_INVALID_HANDLE;
  }
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  // A receive MTU of 0 means that the user has no wish, and the L2CAP default is used.
  cfg.mtu = rx_mtu != 0 ? rx_mtu : L2CAP_DEFAULT_MTU;
  const uint16_t handle = GAP_ConnOpen(is_server ? kL2capServiceName : "", sec_id, is_server ? TRUE : FALSE, peer, psm,
                                       &cfg, sec_mask, L2CAP_FCR_CHAN_OPT_BASIC,
                                       is_server ? bta_jv_l2cap_server_cback : bta_jv_l2cap_client_cback);
  // This is the only check on the result of the open, and it also keeps the handle within the
  // table indexed below.
  if (handle >= BTA_JV_MAX_L2C_CONN) {
    bta_jv_free_sec_id(&sec_id);
    return BTA_JV_INVALID_HANDLE;
  }
  tBTA_JV_L2C_CB* p_cb = &bta_jv_cb.l2c_cb[handle];
  p_cb->handle = handle;
  p_cb->sec_id = sec_id;
  p_cb->state = is_server ? BTA_JV_ST_SR_LISTEN : BTA_JV_ST_CL_OPENING;
  // Clients keep PSM 0, so that stopping a server by its PSM passes them over.
  p_cb->psm = is_server ? psm : 0;
  p_cb->cong = FALSE;
  // Set last, since the callback is what marks the block as in use: GAP events find it only once
  // everything else is filled in.
  jv_set(p_cb->p_cback, p_cback);
  return handle;
}

}  // namespace

void bta_jv_l2cap_connect(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_CONNECT& req = p_data->l2cap_connect;
  uint8_t sec_id = 0;
  const uint32_t handle = l2c_open(false, req.sec_mask, req.remote_psm, req.rx_mtu, req.peer_bd_addr, req.p_cback,
                                   &sec_id);
  tBTA_JV evt{};
  evt.l2c_cl_init.status = handle == BTA_JV_INVALID_HANDLE ? BTA_JV_FAILURE : BTA_JV_SUCCESS;
  evt.l2c_cl_init.handle = handle;
  evt.l2c_cl_init.sec_id = sec_id;
  // The answer goes out in every case, with BTA_JV_INVALID_HANDLE on failure. The callback is not
  // tested, so a request must always carry one.
  req.p_cback(BTA_JV_L2CAP_CL_INIT_EVT, &evt);
}

void bta_jv_l2cap_close(tBTA_JV_MSG* p_data) {
  const uint32_t handle = p_data->l2cap_close.handle;
  // Closing a block that is no longer in use sends no event, because l2c_close_event returns on a
  // missing callback.
  if (handle < BTA_JV_MAX_L2C_CONN) l2c_close_event(&bta_jv_cb.l2c_cb[handle], handle);
}

void bta_jv_l2cap_start_server(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_SERVER& req = p_data->l2cap_server;
  uint8_t sec_id = 0;
  const uint32_t handle = l2c_open(true, req.sec_mask, req.local_psm, req.rx_mtu, nullptr, req.p_cback, &sec_id);
  tBTA_JV evt{};
  evt.l2c_start.status = handle == BTA_JV_INVALID_HANDLE ? BTA_JV_FAILURE : BTA_JV_SUCCESS;
  evt.l2c_start.handle = handle;
  evt.l2c_start.sec_id = sec_id;
  req.p_cback(BTA_JV_L2CAP_START_EVT, &evt);
}

void bta_jv_l2cap_stop_server(tBTA_JV_MSG* p_data) {
  for (uint32_t i = 0; i < BTA_JV_MAX_L2C_CONN; i++) {
    tBTA_JV_L2C_CB* p_cb = &bta_jv_cb.l2c_cb[i];
    // Only the first block with this PSM is closed, and if none has it no event is sent. Free
    // blocks are skipped by the callback test.
    if (p_cb->p_cback != nullptr && p_cb->psm == p_data->l2cap_server.local_psm) {
      l2c_close_event(p_cb, i);
      return;
    }
  }
}

void bta_jv_l2cap_read(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_READ& req = p_data->l2cap_read;
  BTA_JvL2capRead(req.handle, req.req_id, req.p_data, req.len);
}

void bta_jv_l2cap_write(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_L2CAP_WRITE& req = p_data->l2cap_write;
  tBTA_JV evt{};
  evt.l2c_write.status = BTA_JV_FAILURE;
  evt.l2c_write.handle = req.handle;
  evt.l2c_write.req_id = req.req_id;
  tBTA_JV_L2C_CB* p_cb = req.handle < BTA_JV_MAX_L2C_CONN ? &bta_jv_cb.l2c_cb[req.handle] : nullptr;
  // A handle may have been freed and given to another user since the request was made; comparing
  // the callbacks keeps the data off that user's channel.
  if (p_cb == nullptr || p_cb->p_cback == nullptr || p_cb->p_cback != req.p_cback) {
    // The channel closed while the write waited: its owner still learns of
    // it, so that it can free what it lent.
    if (req.p_cback != nullptr) req.p_cback(BTA_JV_L2CAP_WRITE_EVT, &evt);
    return;
  }
  // While congested nothing is written: the event then reports failure, length 0 and cong set, and
  // the user can try again after the uncongested event.
  if (!p_cb->cong) {
    uint16_t written = 0;
    // GAP cuts the data into SDUs of at most the peer's MTU.
    if (GAP_ConnWriteData(p_cb->handle, req.p_data, req.len, &written) == GAP_ST_SUCCESS)
      evt.l2c_write.status = BTA_JV_SUCCESS;
    evt.l2c_write.len = written;
  }
  // Read after the write, so that congestion caused by this very write is already reported with
  // it.
  evt.l2c_write.cong = p_cb->cong;
  p_cb->p_cback(BTA_JV_L2CAP_WRITE_EVT, &evt);
}

// ---- RFCOMM channels ----

void bta_jv_rfcomm_start_server(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_SERVER& req = p_data->rfcomm_server;
  tBTA_JV evt{};
  evt.rfc_start.status = BTA_JV_FAILURE;
  // The steps below form a chain in which each needs the one before: security id, registration,
  // port, control block. A failing step undoes its own port if there is one, and the id is
  // returned once after the chain.
  uint8_t sec_id = bta_jv_alloc_sec_id();
  uint16_t port = 0;
  tBTA_JV_RFC_CB* p_cb = nullptr;
  tBTA_JV_PCB* p_pcb = nullptr;
  if (sec_id == 0 || !BTM_SetSecurityLevel(FALSE, "JV PORT", sec_id, req.sec_mask & 0xFF, BT_PSM_RFCOMM,
                                           BTM_SEC_PROTO_RFCOMM, req.local_scn)) {
    BTA_JV_ERROR_TRACE("bta_jv_rfcomm_start_server: no security id or registration");
  } else if (RFCOMM_CreateConnection(sec_id, req.local_scn, TRUE, BTA_JV_DEF_RFC_MTU, bd_addr_any, &port,
                                     bta_jv_port_mgmt_sr_cback) != PORT_SUCCESS) {
    BTA_JV_ERROR_TRACE("bta_jv_rfcomm_start_server: RFCOMM_CreateConnection failed");
  } else if ((p_cb = alloc_rfc_cb(port, &p_pcb)) == nullptr) {
    BTA_JV_ERROR_TRACE("bta_jv_rfcomm_start_server: no RFCOMM control block");
    // The port was created but has no block to report through, so it must be removed here; freeing
    // the security id alone would leave it listening.
    RFCOMM_RemoveServer(port);
  } else {
    p_cb->sec_id = sec_id;
    p_cb->scn = req.local_scn;
    // Replaces the 1 set by alloc_rfc_cb. With BTA_JV_MAX_RFC_SR_SESSION here, each opened session
    // makes bta_jv_add_rfc_port look for the next listener.
    p_cb->max_sess = req.max_session;
    p_pcb->state = BTA_JV_ST_SR_LISTEN;
    p_pcb->cong = FALSE;
    jv_set(p_cb->p_cback, req.p_cback);
    setup_port(port, bta_jv_port_event_sr_cback);
    evt.rfc_start.status = BTA_JV_SUCCESS;
    evt.rfc_start.handle = p_cb->handle;
    evt.rfc_start.sec_id = sec_id;
  }
  if (evt.rfc_start.status != BTA_JV_SUCCESS) bta_jv_free_sec_id(&sec_id);
  // Preset to FALSE, so that data goes through events unless the user switches use_co on during
  // the callback; install_data_cback then looks at the answer.
  evt.rfc_start.use_co = FALSE;
  req.p_cback(BTA_JV_RFCOMM_START_EVT, &evt);
  install_data_cback(evt, port);
}

void bta_jv_rfcomm_connect(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_CONNECT& req = p_data->rfcomm_connect;
  tBTA_JV evt{};
  evt.rfc_cl_init.status = BTA_JV_FAILURE;
  // The same chain as for a server, but removed as a connection on failure. max_sess stays at the
  // 1 from alloc_rfc_cb, as a client has a single session.
  uint8_t sec_id = bta_jv_alloc_sec_id();
  uint16_t port = 0;
  tBTA_JV_RFC_CB* p_cb = nullptr;
  tBTA_JV_PCB* p_pcb = nullptr;
  if (sec_id == 0 || !BTM_SetSecurityLevel(TRUE, "", sec_id, req.sec_mask & 0xFF, BT_PSM_RFCOMM,
                                           BTM_SEC_PROTO_RFCOMM, req.remote_scn)) {
    BTA_JV_ERROR_TRACE("bta_jv_rfcomm_connect: no security id or registration");
  } else if (RFCOMM_CreateConnection(UUID_SERVCLASS_SERIAL_PORT, req.remote_scn, FALSE, BTA_JV_DEF_RFC_MTU,
                                     req.peer_bd_addr, &port, bta_jv_port_mgmt_cl_cback) != PORT_SUCCESS) {
    BTA_JV_ERROR_TRACE("bta_jv_rfcomm_connect: RFCOMM_CreateConnection failed");
  } else if ((p_cb = alloc_rfc_cb(port, &p_pcb)) == nullptr) {
    BTA_JV_ERROR_TRACE("bta_jv_rfcomm_connect: no RFCOMM control block");
    RFCOMM_RemoveConnection(port);
  } else {
    p_cb->sec_id = sec_id;
    // SCN 0 marks a client block, which keeps bta_jv_rfcomm_stop_server from closing it when a
    // server uses the same number.
    p_cb->scn = 0;
    p_pcb->state = BTA_JV_ST_CL_OPENING;
    p_pcb->cong = FALSE;
    jv_set(p_cb->p_cback, req.p_cback);
    setup_port(port, bta_jv_port_event_cl_cback);
    evt.rfc_cl_init.status = BTA_JV_SUCCESS;
    evt.rfc_cl_init.handle = p_cb->handle;
    evt.rfc_cl_init.sec_id = sec_id;
  }
  if (evt.rfc_cl_init.status != BTA_JV_SUCCESS) bta_jv_free_sec_id(&sec_id);
  evt.rfc_cl_init.use_co = FALSE;
  req.p_cback(BTA_JV_RFCOMM_CL_INIT_EVT, &evt);
  install_data_cback(evt, port);
}

void bta_jv_rfcomm_close(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_CLOSE& req = p_data->rfcomm_close;
  // A close for a session that is already gone is dropped without an event, unlike reads and
  // writes, which have a buffer to give back.
  if (!rfc_request_current(req.handle, req.p_cb, req.p_pcb, req.port_handle)) return;
  tBTA_JV_RFC_CB* p_cb = req.p_cb;
  tBTA_JV_PCB* p_pcb = req.p_pcb;
  // Callback and handle are both taken before the switch, because free_rfc_cb clears them.
  tBTA_JV_RFCOMM_CBACK* p_cback = p_cb->p_cback;
  p_pcb->cong = FALSE;
  tBTA_JV evt{};
  evt.rfc_close.status = BTA_JV_FAILURE;
  evt.rfc_close.handle = p_pcb->handle;
  evt.rfc_close.async = FALSE;
  switch (p_pcb->state) {
    case BTA_JV_ST_CL_OPEN:
      if (RFCOMM_RemoveConnection(p_pcb->port_handle) == PORT_SUCCESS) {
        p_pcb->state = BTA_JV_ST_CL_CLOSING;  // the port's closure reports it
        return;
      }
      // The port layer refused an orderly close, so the block is freed at once and the event sent
      // from here, as in the states without an open connection.
      [[fallthrough]];
    case BTA_JV_ST_NONE:
    case BTA_JV_ST_CL_OPENING:
    case BTA_JV_ST_CL_CLOSING:
      evt.rfc_close.status = free_rfc_cb(p_cb);
      break;
    case BTA_JV_ST_SR_OPEN:
      // Only this session ends; the server and its other session live on.
      // bta_jv_port_mgmt_sr_cback sends the event and puts the port back to listening or removes
      // it.
      if (RFCOMM_RemoveConnection(p_pcb->port_handle) == PORT_SUCCESS) {
        p_pcb->state = BTA_JV_ST_SR_CLOSING;
        return;
      }
      break;
    // The event reports failure and the port is left as it is. A listening server is ended with
    // bta_jv_rfcomm_stop_server.
    default:  // listening or already closing
      break;
  }
  p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
}

void bta_jv_rfcomm_stop_server(tBTA_JV_MSG* p_data) {
  const uint8_t scn = p_data->rfcomm_server.local_scn;
  if (scn == 0) return;  // clients keep SCN 0
  for (tBTA_JV_RFC_CB& cb : bta_jv_cb.rfc_cb) {
    if (cb.handle == 0 || cb.p_cback == nullptr || cb.scn != scn) continue;
    tBTA_JV_RFCOMM_CBACK* p_cback = cb.p_cback;
    tBTA_JV evt{};
    // Filled before free_rfc_cb resets the handle. One event with the block handle stands for the
    // whole server, even if two sessions were open.
    evt.rfc_close.handle = cb.handle;
    evt.rfc_close.async = FALSE;
    evt.rfc_close.status = free_rfc_cb(&cb);
    p_cback(BTA_JV_RFCOMM_CLOSE_EVT, &evt);
    return;
  }
}

void bta_jv_rfcomm_read(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_READ& req = p_data->rfcomm_read;
  if (!rfc_request_current(req.handle, req.p_cb, req.p_pcb, req.port_handle)) {
    // The caller lent a buffer with the request, so it must get an answer even though nothing was
    // read.
    answer_stale_io(req, BTA_JV_RFCOMM_READ_EVT);
    return;
  }
  tBTA_JV evt{};
  evt.rfc_read.status = BTA_JV_FAILURE;
  evt.rfc_read.handle = req.p_pcb->handle;
  evt.rfc_read.req_id = req.req_id;
  evt.rfc_read.p_data = req.p_data;
  uint16_t n = 0;
  if (PORT_ReadData(req.p_pcb->port_handle, req.p_data, req.len, &n) == PORT_SUCCESS) {
    evt.rfc_read.status = BTA_JV_SUCCESS;
  }
  // Reported whatever the status; it stays 0 unless the port layer stored a count.
  evt.rfc_read.len = n;
  req.p_cb->p_cback(BTA_JV_RFCOMM_READ_EVT, &evt);
}

void bta_jv_rfcomm_write(tBTA_JV_MSG* p_data) {
  const tBTA_JV_API_RFCOMM_WRITE& req = p_data->rfcomm_write;
  if (!rfc_request_current(req.handle, req.p_cb, req.p_pcb, req.port_handle)) {
    answer_stale_io(req, BTA_JV_RFCOMM_WRITE_EVT);
    return;
  }
  tBTA_JV_PCB* p_pcb = req.p_pcb;
  BD_ADDR rem_bda = {};
  // For a connected port the link is asked to leave sniff mode before the data is queued. If the
  // check fails this step is skipped, and the write below decides the status.
  if (PORT_CheckConnection(p_pcb->port_handle, rem_bda, nullptr) == PORT_SUCCESS) {
    BTA_JV_DEBUG_TRACE("call exit sniff mode in bta_jv_rfcomm_write %x:%x:%x:%x:%x:%x", rem_bda[0], rem_bda[1],
                       rem_bda[2], rem_bda[3], rem_bda[4], rem_bda[5]);
    bta_dm_pm_active(rem_bda);
  }
  tBTA_JV evt{};
  evt.rfc_write.status = BTA_JV_FAILURE;
  evt.rfc_write.handle = req.p_pcb->handle;
  evt.rfc_write.req_id = req.req_id;
  uint16_t n = 0;
  // The congestion test comes first, so a congested port is not written to and n stays 0. The user
  // learns from the congestion event when to try again.
  if (!p_pcb->cong && PORT_WriteData(p_pcb->port_handle, req.p_data, req.len, &n) == PORT_SUCCESS) {
    evt.rfc_write.status = BTA_JV_SUCCESS;
  }
  evt.rfc_write.len = n;
  // Taken after the write, so that a flow change raised during it shows in this event.
  evt.rfc_write.cong = p_pcb->cong;
  req.p_cb->p_cback(BTA_JV_RFCOMM_WRITE_EVT, &evt);
}
