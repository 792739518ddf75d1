// The data gateway module's actions and its RFCOMM and SDP callbacks.
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/dg/bta_dg_int.h"
#include "profiles/dg/dun_api.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"

namespace {

constexpr uint16_t kSdpDbFull = 0xFFF4;
constexpr uint16_t kSdpNoBuffer = 6;

// Services count from 1 and the tables from 0. A service of 0 would index before the table, so
// valid_service must hold before this or mtu_of is called.
uint16_t uuid_of(const tBTA_DG_SCB* p) { return bta_dg_uuid[p->service - 1]; }
uint16_t mtu_of(const tBTA_DG_SCB* p) { return p_bta_dg_cfg->mtu[p->service - 1]; }
bool valid_service(uint8_t s) { return s >= 1 && s <= BTA_DG_NUM_SERVICES; }
const tBTA_DG_CO_IF* co() { return bta_dg_co_if(); }

void report(tBTA_DG_EVT evt, tBTA_DG* p) {
  if (bta_dg_cb.p_cback != nullptr) bta_dg_cb.p_cback(evt, p);
}
void report_close(tBTA_DG_SCB* p_scb) {
  tBTA_DG d{};
  d.close.handle = bta_dg_scb_to_idx(p_scb);
  d.close.app_id = p_scb->app_id;
  report(BTA_DG_CLOSE_EVT, &d);
}

void bta_dg_mgmt_cback(uint32_t code, uint16_t port_handle);
void bta_dg_port_cback(uint32_t events, uint16_t port_handle);
int bta_dg_data_cback(uint16_t port_handle, void* p_data, uint16_t len);

// What a listen or connect sets up once the port exists.
void register_port(tBTA_DG_SCB* p_scb) {
  // Handles and control block numbers both start at 1: handle 3 is kept in entry 2, and an entry
  // of 0 means no control block. The management callback finds its control block through this
  // table.
  if (p_scb->port_handle >= 1 && p_scb->port_handle <= BTA_DG_NUM_PORT_HANDLES)
    bta_dg_cb.hdl_to_scb[p_scb->port_handle - 1] = static_cast<uint8_t>(bta_dg_scb_to_idx(p_scb));
  p_scb->data_cfg = co()->init(p_scb->port_handle, p_scb->app_id);
  // The high four bits of data_cfg choose how data leaves the port for the call-outs, the low four
  // how data gets to the port. Zero in the high bits selects delivery through the data callback.
  if ((p_scb->data_cfg & 0xF0) == 0) PORT_SetDataCallback(p_scb->port_handle, bta_dg_data_cback);
  PORT_SetEventMask(p_scb->port_handle, BTA_DG_PORT_EV_MASK);
  PORT_SetEventCallback(p_scb->port_handle, bta_dg_port_cback);
}

bool bta_dg_listen(tBTA_DG_SCB* p_scb) {
  uint16_t handle = 0;
  if (DUN_Listen(uuid_of(p_scb), p_scb->name, p_scb->scn, mtu_of(p_scb), p_scb->sec_mask, &handle,
                 bta_dg_mgmt_cback) != DUN_SUCCESS || handle == 0 || handle > BTA_DG_NUM_PORT_HANDLES) {
    return false;
  }
  p_scb->port_handle = handle;
  register_port(p_scb);
  return true;
}

// Finds another server in use with the same service and name. Such servers share one SDP record
// and channel number, so the answer decides both creation and removal. Service and name must be
// set in p_scb first.
tBTA_DG_SCB* bta_dg_server_match(const tBTA_DG_SCB* p_scb) {
  for (int i = 0; i < BTA_DG_NUM_CONN; ++i) {
    tBTA_DG_SCB* p = &bta_dg_cb.scb[i];
    if (p == p_scb || !p->in_use || !p->is_server || p->service != p_scb->service) continue;
    if (std::strncmp(p->name, p_scb->name, sizeof p->name) != 0) continue;
    APPL_TRACE_DEBUG("dg server match:%d", i);
    return p;
  }
  return nullptr;
}

// A listen or connect that could not start: reported closed and freed.
void fail_and_free(tBTA_DG_SCB* p_scb) {
  APPL_TRACE_WARNING("DG scb=%d: %s failed", bta_dg_scb_to_idx(p_scb), p_scb->is_server ? "listen" : "connect");
  if (p_scb->is_server) bta_dg_del_record(p_scb, nullptr);
  if (!p_scb->is_server) bta_sys_app_close(BTA_ID_DG, p_scb->app_id, p_scb->peer_addr);
  report_close(p_scb);
  bta_dg_scb_dealloc(p_scb);
}

// The SDP callback carries only a status, so each control block has its own instance, and N brings
// the block's number back in layer_specific. Number 3 uses entry 2 of the table below.
template <int N>
void bta_dg_sdp_cback(tSDP_STATUS status) {
  APPL_TRACE_DEBUG("bta_dg_sdp_cback status:0x%x", status);
  auto* p = static_cast<tBTA_DG_DISC_RESULT*>(GKI_getbuf(sizeof(tBTA_DG_DISC_RESULT)));
  if (p == nullptr) return;
  p->hdr.event = BTA_DG_DISC_RESULT_EVT;
  p->hdr.layer_specific = N;
  p->status = status;
  bta_sys_sendmsg(p);
}
using tBTA_DG_SDP_CBACK = void(tSDP_STATUS);
constexpr tBTA_DG_SDP_CBACK* bta_dg_sdp_cback_tbl[] = {bta_dg_sdp_cback<1>, bta_dg_sdp_cback<2>, bta_dg_sdp_cback<3>,
                                                       bta_dg_sdp_cback<4>, bta_dg_sdp_cback<5>, bta_dg_sdp_cback<6>,
                                                       bta_dg_sdp_cback<7>, bta_dg_sdp_cback<8>};
static_assert(sizeof bta_dg_sdp_cback_tbl / sizeof bta_dg_sdp_cback_tbl[0] >= BTA_DG_NUM_CONN);

// An open is queued as a message. Any other code is taken as a close and runs through the state
// machine before this callback returns.
void bta_dg_mgmt_cback(uint32_t code, uint16_t port_handle) {
  if (code == PORT_SUCCESS) {
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    if (p == nullptr) {
      APPL_TRACE_ERROR("DG RFC callback: No Resources!");
      return;
    }
    p->event = BTA_DG_PORT_OPEN_EVT;
    p->layer_specific = port_handle;
    bta_sys_sendmsg(p);
    return;
  }
  uint8_t idx = port_handle >= 1 && port_handle <= BTA_DG_NUM_PORT_HANDLES ? bta_dg_cb.hdl_to_scb[port_handle - 1] : 0;
  if (idx >= 1 && idx <= BTA_DG_NUM_CONN && bta_dg_cb.scb[idx - 1].in_use) {
    tBTA_DG_DATA d{};
    d.hdr.event = BTA_DG_PORT_CLOSE_EVT;
    d.hdr.layer_specific = port_handle;
    bta_dg_sm_execute(&bta_dg_cb.scb[idx - 1], BTA_DG_PORT_CLOSE_EVT, &d);
  } else {
    APPL_TRACE_WARNING("DG received RFC Close for unknown handle (%d)", port_handle);
  }
}

// The flow state is updated at once, without waiting for the message to be handled. All events,
// flow changes included, are then queued as well.
void bta_dg_port_cback(uint32_t events, uint16_t port_handle) {
  if ((events & PORT_EVT_FLOW_CHANGE) != 0) {
    tBTA_DG_SCB* p_scb = bta_dg_scb_by_handle(port_handle);
    if (p_scb != nullptr) {
      p_scb->peer_flow = (events & PORT_EVT_FLOW_ON) != 0 ? 1 : 0;
      if ((p_scb->data_cfg & 0x0F) == BTA_DG_RX_PUSH_BUF) co()->rx_flow(port_handle, p_scb->app_id, p_scb->peer_flow);
    }
  }
  auto* p = static_cast<tBTA_DG_PORT_CBACK_MSG*>(GKI_getbuf(sizeof(tBTA_DG_PORT_CBACK_MSG)));
  if (p == nullptr) return;
  p->hdr.event = BTA_DG_PORT_CBACK_EVT;
  p->hdr.layer_specific = port_handle;
  p->event = events;
  bta_sys_sendmsg(p);
}

int bta_dg_data_cback(uint16_t port_handle, void* p_data, uint16_t len) {
  tBTA_DG_SCB* p_scb = bta_dg_scb_by_handle(port_handle);
  if (p_scb != nullptr) co()->tx_write(port_handle, p_scb->app_id, static_cast<const uint8_t*>(p_data), len);
  return 0;
}

}  // namespace

// Ends in one of two reports: BTA_DG_LISTEN_EVT once the port listens, or BTA_DG_CLOSE_EVT with
// the control block freed. After a failure p_scb must not be used again.
void bta_dg_setup_server(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const tBTA_DG_API_LISTEN& req = p_data->api_listen;
  p_scb->service = req.service;
  p_scb->sec_mask = req.sec_mask;
  p_scb->app_id = req.app_id;
  std::memcpy(p_scb->name, req.name, sizeof p_scb->name);
  p_scb->name[BTA_DG_SERVICE_NAME_LEN] = '\0';
  p_scb->is_server = TRUE;
  if (!valid_service(p_scb->service)) {
    p_scb->is_server = FALSE;  // nothing of a record to undo
    fail_and_free(p_scb);
    return;
  }
  // A further server with the same service and name takes over the existing record and channel
  // number. Only the first one creates them and adds the UUID.
  if (const tBTA_DG_SCB* m = bta_dg_server_match(p_scb)) {
    p_scb->sdp_handle = m->sdp_handle;
    p_scb->scn = m->scn;
  } else {
    p_scb->sdp_handle = SDP_CreateRecord();
    p_scb->scn = BTM_AllocateSCN();
    APPL_TRACE_DEBUG("bta_dg_setup_server: x%x, scn:%d", p_scb->sdp_handle, p_scb->scn);
    if (p_scb->sdp_handle == 0 || p_scb->scn == 0 ||
        DUN_AddRecord(uuid_of(p_scb), p_scb->name, p_scb->scn, 0, p_scb->sdp_handle) != DUN_SUCCESS) {
      fail_and_free(p_scb);
      return;
    }
    bta_sys_add_uuid(uuid_of(p_scb));
  }
  if (!bta_dg_listen(p_scb)) {
    fail_and_free(p_scb);
    return;
  }
  tBTA_DG d{};
  d.listen.handle = bta_dg_scb_to_idx(p_scb);
  d.listen.app_id = p_scb->app_id;
  report(BTA_DG_LISTEN_EVT, &d);
}

void bta_dg_do_disc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const tBTA_DG_API_OPEN& req = p_data->api_open;
  std::memcpy(p_scb->peer_addr, req.bd_addr, BD_ADDR_LEN);
  p_scb->sec_mask = req.sec_mask;
  p_scb->service = req.service;
  p_scb->app_id = req.app_id;
  // A client's control block serves one connection: with this set, bta_dg_rfc_close frees it
  // instead of registering the port again.
  p_scb->dealloc = TRUE;
  std::memcpy(p_scb->name, req.name, sizeof p_scb->name);
  p_scb->name[BTA_DG_SERVICE_NAME_LEN] = '\0';
  if (!valid_service(p_scb->service)) {
    report_close(p_scb);
    bta_dg_scb_dealloc(p_scb);
    return;
  }
  bta_sys_app_open(BTA_ID_DG, p_scb->app_id, p_scb->peer_addr);
  const uint16_t idx = bta_dg_scb_to_idx(p_scb);
  bool started = false;
  p_scb->p_disc_buf = static_cast<uint8_t*>(GKI_getbuf(BTA_DG_DISC_BUF_SIZE));
  if (p_scb->p_disc_buf != nullptr) {
    // One buffer holds the wanted name and, 4 bytes after it, the discovery database, whose size
    // is cut by the same 4. bta_dg_disc_result works out the same address, so the offsets must
    // change in both places.
    std::memcpy(p_scb->p_disc_buf, p_scb->name, BTA_DG_DISC_NAME_LEN);
    auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(p_scb->p_disc_buf + BTA_DG_DISC_NAME_LEN + 4);
    tSDP_UUID uuid{};
    uuid.len = 2;
    uuid.uu.uuid16 = uuid_of(p_scb);
    static constexpr uint16_t kAttrs[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST,
                                          ATTR_ID_SERVICE_NAME};
    started = SDP_InitDiscoveryDb(db, BTA_DG_DISC_DB_SIZE - 4, 1, &uuid, 3, kAttrs) &&
              SDP_ServiceSearchAttributeRequest(p_scb->peer_addr, db, bta_dg_sdp_cback_tbl[idx - 1]);
  }
  if (started) {
    tBTA_DG d{};
    d.opening.handle = idx;
    d.opening.app_id = p_scb->app_id;
    report(BTA_DG_OPENING_EVT, &d);
  } else {
    // A search that could not start posts its own result, so it takes the same path through
    // bta_dg_disc_result as one that failed later, and no opening event is reported.
    bta_dg_sdp_cback_tbl[idx - 1](kSdpNoBuffer);
  }
}

// Takes the first record that lists RFCOMM with a parameter and, if a name was asked for, carries
// that name. The first parameter becomes the channel number that bta_dg_open connects to.
void bta_dg_disc_result(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const uint16_t status = p_data->disc_result.status;
  bool found = false;
  // A full database still holds the records that did fit, so it is searched like a complete one.
  if ((status == SDP_SUCCESS || status == kSdpDbFull) && p_scb->p_disc_buf != nullptr) {
    auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(p_scb->p_disc_buf + BTA_DG_DISC_NAME_LEN + 4);
    const char* wanted = reinterpret_cast<const char*>(p_scb->p_disc_buf);
    const size_t wanted_len = strnlen(wanted, BTA_DG_SERVICE_NAME_LEN);
    for (tSDP_DISC_REC* rec = SDP_FindServiceInDb(db, uuid_of(p_scb), nullptr); rec != nullptr && !found;
         rec = SDP_FindServiceInDb(db, uuid_of(p_scb), rec)) {
      tSDP_PROTOCOL_ELEM pe;
      if (!SDP_FindProtocolListElemInRec(rec, UUID_PROTOCOL_RFCOMM, &pe) || pe.num_params == 0) continue;
      if (wanted_len != 0) {
        const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, ATTR_ID_SERVICE_NAME);
        if (a == nullptr) continue;
        const char* v = reinterpret_cast<const char*>(sdp_attr_bytes(a));
        // With "Dial" wanted, a stored "Dial" plus a zero byte is cut from 5 to 4 and matches,
        // while "Dial-up" stays at 7 and is passed over.
        size_t n = SDP_DISC_ATTR_LEN(a->attr_len_type);
        while (n > 0 && v[n - 1] == '\0') --n;  // a name stored with its terminator
        // The whole name, no prefix of either.
        if (n != wanted_len || std::memcmp(v, wanted, n) != 0) continue;
      }
      p_scb->scn = static_cast<uint8_t>(pe.params[0]);
      found = true;
    }
  }
  bta_dg_sm_execute(p_scb, found ? BTA_DG_DISC_OK_EVT : BTA_DG_DISC_FAIL_EVT, p_data);
}

void bta_dg_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  uint16_t handle = 0;
  if (DUN_Connect(uuid_of(p_scb), p_scb->peer_addr, p_scb->scn, mtu_of(p_scb), p_scb->sec_mask, &handle,
                  bta_dg_mgmt_cback) != DUN_SUCCESS || handle == 0 || handle > BTA_DG_NUM_PORT_HANDLES) {
    fail_and_free(p_scb);
    return;
  }
  p_scb->port_handle = handle;
  register_port(p_scb);
}

// Clearing the pointer makes a second call do nothing and lets bta_dg_disc_result see that there
// is no database left to search.
void bta_dg_free_db(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (p_scb->p_disc_buf != nullptr) {
    GKI_freebuf(p_scb->p_disc_buf);
    p_scb->p_disc_buf = nullptr;
  }
}

void bta_dg_rfc_open(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  p_scb->peer_flow = 1;
  p_scb->app_flow = 1;
  tPORT_QUEUE_STATUS qs{};
  if (PORT_GetQueueStatus(p_scb->port_handle, &qs) == PORT_SUCCESS) p_scb->mtu = qs.mtu_size;
  co()->open(p_scb->port_handle, p_scb->app_id, p_scb->service, p_scb->mtu);
  uint16_t lcid = 0;
  // Fills in peer_addr, which bta_dg_setup_server does not set, so for a server this must come
  // before the connection notice and the open event that use the address.
  PORT_CheckConnection(p_scb->port_handle, p_scb->peer_addr, &lcid);
  bta_sys_conn_open(BTA_ID_DG, p_scb->app_id, p_scb->peer_addr);
  tBTA_DG d{};
  std::memcpy(d.open.bd_addr, p_scb->peer_addr, BD_ADDR_LEN);
  d.open.handle = bta_dg_scb_to_idx(p_scb);
  d.open.service = p_scb->service;
  d.open.app_id = p_scb->app_id;
  report(BTA_DG_OPEN_EVT, &d);
}

void bta_dg_rfc_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (p_scb->port_handle != 0) co()->close(p_scb->port_handle, p_scb->app_id);
  bta_sys_conn_close(BTA_ID_DG, p_scb->app_id, p_scb->peer_addr);
  report_close(p_scb);
  // Clients have dealloc set from the start, servers only when they are to go. Any other server
  // keeps its control block, and registering again calls init, which sets data_cfg anew.
  if (p_scb->dealloc) {
    bta_dg_scb_dealloc(p_scb);
  } else {
    // The server port listens again by itself.
    register_port(p_scb);
  }
}

// Only asks for the close. The report and the freeing are done in bta_dg_rfc_close.
void bta_dg_close(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (p_scb->port_handle != 0) DUN_Close(p_scb->port_handle);
}

void bta_dg_shutdown(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  APPL_TRACE_DEBUG("bta_dg_shutdown: x%x", p_scb->sdp_handle);
  const uint8_t status = DUN_Shutdown(p_scb->port_handle);
  APPL_TRACE_DEBUG("DUN shutdown status %d", status);
  bta_dg_del_record(p_scb, p_data);
  // Set before the event below, so that bta_dg_rfc_close frees the control block instead of
  // registering a port that was just shut down.
  p_scb->dealloc = TRUE;
  // A server's removal gives no close callback: a connection it carried ends here.
  if (p_scb->state == BTA_DG_CLOSING_ST) {
    tBTA_DG_DATA d{};
    d.hdr.event = BTA_DG_PORT_CLOSE_EVT;
    d.hdr.layer_specific = p_scb->port_handle;
    bta_dg_sm_execute(p_scb, BTA_DG_PORT_CLOSE_EVT, &d);
  }
}

// The last user removes the record. Of two servers alike, the first finds the other and changes
// nothing; the second, once the first is out of use, finds none and gives up the record and
// channel number.
void bta_dg_del_record(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if (bta_dg_server_match(p_scb) != nullptr) return;  // shared with another server
  APPL_TRACE_DEBUG("bta_dg_del_record: x%x", p_scb->sdp_handle);
  if (p_scb->sdp_handle != 0) SDP_DeleteRecord(p_scb->sdp_handle);
  p_scb->sdp_handle = 0;
  // The lines below index tables by service, so an invalid one has to stop here.
  if (!valid_service(p_scb->service)) return;
  bta_sys_remove_uuid(uuid_of(p_scb));
  if (p_scb->scn != 0) BTM_FreeSCN(p_scb->scn);
  BTM_SecClrService(bta_dg_sec_id[p_scb->service - 1]);
}

// Frees nothing yet: bta_dg_rfc_close acts on the flag when the connection ends.
void bta_dg_set_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) { p_scb->dealloc = TRUE; }

void bta_dg_dealloc(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  APPL_TRACE_DEBUG("bta_dg_dealloc: x%x", p_scb->sdp_handle);
  bta_dg_scb_dealloc(p_scb);
}

// The event data is itself the buffer, and this function disposes of it on both paths, so the
// caller must neither free it nor use it afterwards.
void bta_dg_writebuf(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  BT_HDR* p_buf = &p_data->hdr;
  if ((p_scb->data_cfg & 0x0F) == BTA_DG_RX_PUSH_BUF && p_scb->port_handle != 0) {
    PORT_Write(p_scb->port_handle, p_buf);  // the port layer's in every case
  } else {
    GKI_freebuf(p_buf);  // no write path takes it
  }
}

void bta_dg_rx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  // Nothing is pulled while the peer has flow turned off, since peer_flow is then 0.
  if ((p_scb->data_cfg & 0x0F) == BTA_DG_RX_PULL && p_scb->peer_flow == 1)
    co()->rx_path(p_scb->port_handle, p_scb->app_id, p_scb->mtu);
}

void bta_dg_tx_path(tBTA_DG_SCB* p_scb, tBTA_DG_DATA*) {
  if ((p_scb->data_cfg & 0xF0) == BTA_DG_TX_PULL) {
    co()->tx_path(p_scb->port_handle, p_scb->app_id);
    return;
  }
  if ((p_scb->data_cfg & 0xF0) != BTA_DG_TX_PUSH_BUF) return;
  // app_flow is tested before each read, so if bta_dg_fc_state clears it during a tx_writebuf
  // call, the loop stops and the unread data stays with the port.
  while (p_scb->app_flow == 1) {
    BT_HDR* p_buf = nullptr;
    const int rc = PORT_Read(p_scb->port_handle, &p_buf);
    if (rc != PORT_SUCCESS) {
      // The error is cleared, but this pass still ends; reading goes on with the next call.
      if (rc == PORT_RES_LINE_ERROR) {
        uint16_t errors = 0;
        tPORT_QUEUE_STATUS qs;
        PORT_ClearError(p_scb->port_handle, &errors, &qs);
      }
      break;
    }
    if (p_buf == nullptr) break;
    co()->tx_writebuf(p_scb->port_handle, p_scb->app_id, p_buf);
  }
}

// One value drives both sides: app_flow governs the read loop in bta_dg_tx_path, and the port is
// given the same state.
void bta_dg_fc_state(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  p_scb->app_flow = p_data->ci_tx_flow.enable;
  PORT_FlowControl(p_scb->port_handle, p_scb->app_flow);
}

void bta_dg_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const uint8_t signals = p_data->ci_control.signals;
  const uint8_t values = p_data->ci_control.values;
  for (int i = 0; i < 4; ++i) {
    const uint8_t bit = static_cast<uint8_t>(1u << i);
    if ((signals & bit) != 0) PORT_Control(p_scb->port_handle, bta_dg_sig[(values & bit) != 0 ? 1 : 0][i]);
  }
}

// mask tells the call-out what changed and values the new level, so a DSR drop puts BTA_DG_DTR in
// mask but not in values. DSR and CTS are passed on under the names they have at the other end,
// DTR and RTS.
void bta_dg_rfc_control(tBTA_DG_SCB* p_scb, tBTA_DG_DATA* p_data) {
  const uint32_t ev = p_data->port_cback.event;
  uint8_t status = 0;
  PORT_GetModemStatus(p_scb->port_handle, &status);
  uint8_t mask = 0, values = 0;
  if ((ev & PORT_EVT_DSR_CHANGE) != 0) {
    mask |= BTA_DG_DTR;
    if ((ev & PORT_EVT_DSR_ON) != 0) values |= BTA_DG_DTR;
  }
  if ((ev & PORT_EVT_CTS_CHANGE) != 0) {
    mask |= BTA_DG_RTS;
    if ((ev & PORT_EVT_CTS_ON) != 0) values |= BTA_DG_RTS;
  }
  if ((ev & PORT_EVT_RI_CHANGE) != 0) {
    mask |= BTA_DG_RI;
    values |= status & PORT_RING_ON;
  }
  co()->control(p_scb->port_handle, p_scb->app_id, mask, values);
}
