// The imaging client roles: the initiator and the responder's secondary
// client. SDP search with feature matching, CONNECT, puts and gets with
// their bodies to and from local files, abort and close.
#include <cstddef>
#include <cstring>

#include "bip/bip_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
// Relaxed order is enough, since the level only filters log lines and guards no other data. Event
// traces need a level above 3, debug traces a level above 4.
uint8_t level() { return bip_trace_level.load(std::memory_order_relaxed); }

// Sizes both the event data buffer in proc_get_rsp and the item array in parse, which tells the
// parser it has 86 items. A change here must keep those 86 items within the buffer.
constexpr uint16_t kEvtBufSize = 4112;
constexpr uint16_t kNameBufSize = 295;
// Marks an op the role does not offer; ca_get refuses it before a packet is allocated.
constexpr uint8_t kNoEvt = 0xFF;
// GET response events by op, for the initiator and the secondary client.
constexpr uint8_t kIpGetEvt[9] = {10, 11, 12, 13, 14, 15, kNoEvt, 16, 17};
// Both event tables are indexed by op - 1. Op 7 is refused for the initiator, and ops 8 and 9 are
// refused for the secondary client.
constexpr uint8_t kRsGetEvt[9] = {10, 11, 12, 13, 14, 15, 16, kNoEvt, kNoEvt};
// Client-response data cleared per response, by op.
constexpr uint16_t kClRspSize[9] = {sizeof(tBIP_IMAGING_CAPS), sizeof(tBIP_IP_LIST_DATA), sizeof(tBIP_IMG_PROPS), 4,
                                    0, 0, sizeof(tBIP_IP_PART_DATA), BIP_HANDLE_LEN, 1};

constexpr uint16_t kOpenRead = 0x0000;
constexpr uint16_t kOpenCreateTrunc = 0x1101;
constexpr uint16_t kOpenCreate = 0x0101;

// Action codes held in the state table and turned into calls by act. CA_IGNORE has no case there
// and falls to the default, which does nothing.
enum : uint8_t {
  CA_INIT_SDP,
  CA_START_CLIENT,
  CA_STOP_CLIENT,
  CA_SEND_AUTHRSP,
  CA_OBX_CONN_RSP,
  CA_OBX_PASSWORD,
  CA_CLOSE,
  CA_ABORT,
  CA_SEND_ABORT,
  CA_GET,
  CA_PUT,
  CA_CI_WRITE,
  CA_CI_READ,
  CA_CI_OPEN,
  CA_OBX_RSP,
  CA_CLOSE_COMPL,
  CA_CI_COMPL,
  CA_IGNORE,
};

struct Row {
  uint8_t act;
  // State entered before the action runs, or kSame to stay.
  uint8_t next;
};
constexpr uint8_t kSame = 0xFF;
constexpr Row N{CA_IGNORE, kSame};

// Rows by state 1..4, columns by event 1..16.
constexpr Row bip_cl_st_tbl[4][16] = {
    // idle
    {N, N, N, N, N, N, N, {CA_CLOSE_COMPL, BIP_CS_NULL}, {CA_INIT_SDP, kSame}, {CA_STOP_CLIENT, kSame}, N, N, N, N, N,
     {CA_START_CLIENT, BIP_CS_W4_CONN}},
    // w4_conn
    {N, N, N, {CA_OBX_CONN_RSP, BIP_CS_CONN}, {CA_OBX_PASSWORD, kSame}, {CA_CLOSE, BIP_CS_CLOSING}, N, N, N,
     {CA_STOP_CLIENT, BIP_CS_CLOSING}, {CA_SEND_AUTHRSP, kSame}, N, N, N, N, N},
    // connected
    {{CA_CI_OPEN, kSame}, {CA_CI_READ, kSame}, {CA_CI_WRITE, kSame}, N, N, {CA_CLOSE, BIP_CS_CLOSING},
     {CA_OBX_RSP, kSame}, N, N, {CA_STOP_CLIENT, BIP_CS_CLOSING}, N, {CA_GET, kSame}, {CA_PUT, kSame},
     {CA_ABORT, kSame}, {CA_SEND_ABORT, kSame}, N},
    // closing
    {{CA_CI_COMPL, BIP_CS_IDLE}, {CA_CLOSE_COMPL, BIP_CS_IDLE}, {CA_CLOSE_COMPL, BIP_CS_IDLE}, N, N, {CA_CLOSE, kSame},
     N, {CA_CLOSE_COMPL, BIP_CS_IDLE}, N, N, N, N, N, N, N, N},
};

// The role number sits from bit 6 upward, so a role field of 0x40 gives 1.
tBIP_ROLE role_of(const tBIP_CL_CB* cb) { return static_cast<tBIP_ROLE>(cb->role >> 6); }
uint16_t evt_of(const tBIP_CL_CB* cb, tBIP_INT_EVT e) { return bip_msg_evt(role_of(cb), e); }
bool is_ip(const tBIP_CL_CB* cb) { return cb == &bip_cb.ip; }


// Runs an event through the machine at once (not posted).
void run(tBIP_CL_CB* cb, tBIP_INT_EVT evt, BT_HDR* p_msg) { bip_cl_sm_execute(cb, evt, p_msg); }
// Wraps p_data in a message on the stack. The machine runs to its end before this returns, so an
// action may read the message but must not keep a pointer to it or to the data.
void run_data(tBIP_CL_CB* cb, tBIP_INT_EVT evt, void* p_data) {
  tBIP_API_MSG m{};
  m.hdr.event = evt_of(cb, evt);
  m.p_data = p_data;
  run(cb, evt, &m.hdr);
}

// Gives back all the block holds and resets it to its initial values, p_cback included. Callers
// that still have to tell the user must copy the callback first. The role survives because evt_of
// builds event codes from it.
void free_cblk(tBIP_CL_CB* cb) {
  if (level() > 3) LogMsg(kEvt, "bip_cl_free_cblk");
  bip_free_obx_pkt(&cb->obx);
  bip_close_fd(&cb->fd, cb->app_id);
  GOEP_FreeBuf(&cb->p_xml);
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
  const uint16_t role = cb->role;
  *cb = tBIP_CL_CB{};
  cb->role = role;
  // 0 could be a real descriptor, so "no file" has to be -1.
  cb->fd = -1;
}

void send_abort(tBIP_CL_CB* cb) {
  // Clearing the op makes the call-in and response handlers drop anything that still arrives for
  // it. The request bit then stands for the ABORT itself until its response event clears it.
  cb->b_op = 0;
  cb->op_sts = BIP_OPS_OBX_REQ;
  cb->rsp_code = 0;
  OBX_AbortReq(cb->obx_handle, nullptr);
}

// Application parameters built as triplets of big-endian values.
struct Aph {
  uint8_t buf[40];
  // The writer points at this object's own buf, so an Aph has to stay where it was built and must
  // not be copied.
  hvp::ByteWriter w{buf, sizeof buf};
  void add(uint8_t tag, uint32_t v) {
    // bip_aph_size counts the tag and length bytes too. A table size of 4 leaves n = 2, which
    // writes tag, 2 and a 16-bit value. Values of other widths than 1, 2 or 4 go through
    // add_bytes.
    const uint8_t n = static_cast<uint8_t>(bip_aph_size[tag - 1] - 2);
    w.u8(tag);
    w.u8(n);
    if (n == 1) w.u8(static_cast<uint8_t>(v));
    if (n == 2) w.u16be(static_cast<uint16_t>(v));
    if (n == 4) w.u32be(v);
  }
  void add_bytes(uint8_t tag, const uint8_t* p, uint8_t n) {
    w.u8(tag);
    w.u8(n);
    w.bytes(p, n);
  }
  BOOLEAN put(BT_HDR* p_pkt) {
    return OBX_AddByteStrHdr(p_pkt, OBX_HI_APP_PARMS, buf, static_cast<uint16_t>(w.pos()));
  }
};

// A tag the peer did not send leaves a null pointer and reads as 0.
uint32_t read_be(uint8_t* p, uint8_t n) { return p != nullptr ? bip_int_aph_value(p, n) : 0; }

// --- actions --------------------------------------------------------------------------------

void ca_init_sdp(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_API_MSG*>(p_msg);
  const tBIP_SERVICE service = m->p_data != nullptr ? *static_cast<tBIP_SERVICE*>(m->p_data) : 0;
  bool own = false;
  bool started = false;
  // A nonzero sdp_uuid means a search is running for one of the two blocks. Database and uuid are
  // shared, so a second search is refused until bip_sdp_cback clears them.
  if (bip_cb.sdp_uuid == 0 && cb->service == 0 && service != 0) {
    GOEP_FreeBuf(&bip_cb.p_db);
    bip_cb.p_db = GKI_getbuf(BIP_SDP_DB_SIZE);
    if (bip_cb.p_db != nullptr) {
      cb->service = service;
      // Records that this call took the shared database. The failure path may release it only
      // then; otherwise it belongs to the other block's search.
      own = true;
      // bip_sdp_cback gets only a status, so this uuid is also how it finds the block that asked.
      bip_cb.sdp_uuid = service == BIP_SERVICE_REF_OBJ ? 0x111D : service == BIP_SERVICE_ARCH_OBJ ? 0x111C : 0x111B;
      tSDP_UUID uuid{};
      uuid.len = 2;
      uuid.uu.uuid16 = bip_cb.sdp_uuid;
      const uint16_t ip_attrs[] = {0x0001, 0x0004, 0x0100, 0x0312, 0x0310, 0x0311, 0x0313};
      const uint16_t rs_attrs[] = {0x0001, 0x0004, 0x0100, 0x0312, 0x0003};
      auto* db = static_cast<tSDP_DISCOVERY_DB*>(bip_cb.p_db);
      // The counts 7 and 5 are the lengths of the two attribute arrays above and must change with
      // them.
      started = SDP_InitDiscoveryDb(db, BIP_SDP_DB_SIZE, 1, &uuid, is_ip(cb) ? 7 : 5, is_ip(cb) ? ip_attrs : rs_attrs) &&
                SDP_ServiceSearchAttributeRequest(cb->bd_addr, db, bip_sdp_cback);
    }
  }
  if (started) return;
  if (own) {
    GOEP_FreeBuf(&bip_cb.p_db);
    bip_cb.sdp_uuid = 0;
  }
  // Every failure, a missing buffer or a refused request as well as a busy database, ends here.
  // The block is already reset when the callback is told.
  tBIP_CBACK p_cback = cb->p_cback;
  free_cblk(cb);
  if (p_cback != nullptr) p_cback(BIP_IP_API_ERR_EVT, const_cast<char*>("SDP DB busy"), BIP_NO_RESOURCES);
}

void ca_start_client(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  if (level() > 4) LogMsg(kDbg, "bip_ca_start_client");
  const auto* m = reinterpret_cast<tBIP_API_MSG*>(p_msg);
  const auto* res = static_cast<const tBIP_SDP_RESULT*>(m->p_data);
  BT_HDR* pkt = OBX_HdrInit(OBX_HANDLE_NULL, BIP_CONN_PKT_SIZE);
  tOBX_STATUS st = OBX_NO_RESOURCES;
  // The service indexes bip_target_servers at service - 1, so it must lie in 1 to
  // BIP_NUM_SERVICES. If a test fails, st keeps OBX_NO_RESOURCES and the common error path below
  // runs.
  if (pkt != nullptr && res != nullptr && cb->service >= 1 && cb->service <= BIP_NUM_SERVICES) {
    GOEP_SetSecurityLevel(TRUE, nullptr, is_ip(cb) ? 35 : 36, cb->sec_mask, res->scn);
    OBX_AddTargetHdr(pkt, bip_target_servers[cb->service - 1].target, 16);
    st = OBX_ConnectReq(cb->bd_addr, res->scn, BIP_PKT_SIZE, bip_obx_cl_cback, &cb->obx_handle, pkt);
    // The packet has been handed to OBX_ConnectReq, whatever it returned, so it must not be freed
    // below.
    pkt = nullptr;
  }
  if (pkt != nullptr) GKI_freebuf(pkt);
  if (st != OBX_SUCCESS) {
    // With a null handle the stop below finds no transport to disconnect. ca_stop_client then
    // raises the close completion itself, and the block is freed before this returns.
    cb->obx_handle = OBX_HANDLE_NULL;
    bip_report(cb, BIP_IP_OPEN_EVT, nullptr, BIP_RSP_ERROR);
    run(cb, BIP_API_STOP_EVT, p_msg);
  }
}

// With a live handle this only asks for the disconnect, and the block stays in closing until the
// transport reports its end through ca_close. With a null handle no such event would come, so the
// completion is raised here.
void ca_stop_client(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  if (cb->obx_handle == OBX_HANDLE_NULL) {
    run(cb, BIP_CLOSE_CMPL_EVT, p_msg);
    return;
  }
  OBX_DisconnectReq(cb->obx_handle, nullptr);
  if (!is_ip(cb)) {
    // Value 2 is kept by ca_close_compl, which resets other values to 0 when the secondary client
    // closes.
    bip_cb.ref_obj_st = 2;
  } else if (bip_cb.is.bip_handle == BIP_HANDLE_IS) {
    BIP_StopRefService();
  }
}

// Success is silent, because the next OBEX connect event tells the outcome. A refused response is
// reported as a failed open and then stopped like one.
void ca_send_authrsp(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_AUTH_MSG*>(p_msg);
  if (OBX_AuthResponse(cb->obx_handle, m->p_password, m->password_len, m->p_userid, m->userid_len, FALSE) !=
      OBX_SUCCESS) {
    bip_report(cb, BIP_IP_OPEN_EVT, nullptr, BIP_RSP_ERROR);
    run(cb, BIP_API_STOP_EVT, p_msg);
  }
}

void ca_obx_conn_rsp(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  if (m->rsp_code == OBX_RSP_OK) {
    // The peer is the one the block connected to.
    bip_report(cb, BIP_IP_OPEN_EVT, cb->bd_addr, BIP_SUCCESS);
    return;
  }
  // The table has already moved the block to connected, so the stop event is taken from that row:
  // it goes to closing and a disconnect is requested if the handle is live.
  bip_report(cb, BIP_IP_OPEN_EVT, nullptr, BIP_RSP_ERROR);
  run(cb, BIP_API_STOP_EVT, p_msg);
}

void ca_obx_password(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  tBIP_IP_AUTH_EVT a{};
  uint8_t option = 0;
  OBX_ReadChallenge(m->p_pkt, &a.realm_charset, &a.p_realm, &a.realm_len, &option);
  // Holds the masked option bit, so any nonzero value means a user id is wanted; it need not be 1.
  a.userid_required = option & OBX_AO_USR_ID;
  bip_report(cb, BIP_IP_AUTH_EVT, &a, BIP_SUCCESS);
}

void ca_close_compl(tBIP_CL_CB* cb, BT_HDR*) {
  // A secondary client stopped on request stays "done" until a status tells it once.
  if (!is_ip(cb) && bip_cb.ref_obj_st != 2) bip_cb.ref_obj_st = 0;
  // Copied out because free_cblk wipes it. The user hears of the close last, when the block has
  // been reset and its file, packet and buffers are gone.
  tBIP_CBACK p_cback = cb->p_cback;
  free_cblk(cb);
  if (p_cback != nullptr) p_cback(BIP_IP_CLOSE_EVT, nullptr, BIP_SUCCESS);
}

void ca_close(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  cb->obx_handle = OBX_HANDLE_NULL;  // the transport is gone
  // A file call is still out and may be using the block's packet. Its answer arrives in the
  // closing state, where the table completes the close; finishing now would free that packet too
  // early.
  if (cb->op_sts & BIP_OPS_CO) return;  // the call-in finishes the close
  run(cb, BIP_CLOSE_CMPL_EVT, p_msg);
}

// An open finished while the block was closing. The new descriptor exists only in the message, so
// it is closed here, and then the close is completed.
void ca_ci_compl(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<tGOEP_OPEN_RSP*>(p_msg);
  if (static_cast<int32_t>(r->fd) != -1) {
    int32_t fd = static_cast<int32_t>(r->fd);
    // Stops free_cblk from closing the same descriptor a second time.
    if (fd == cb->fd) cb->fd = -1;
    bip_close_fd(&fd, cb->app_id);
  }
  ca_close_compl(cb, p_msg);
}

// With no op running the request is turned down. With an OBEX request or file call pending, only
// the abort bit is set, and the handler of the pending answer deals with it. Otherwise the packet
// is freed and ABORT goes out at once.
void ca_abort(tBIP_CL_CB* cb, BT_HDR*) {
  if (level() > 4) LogMsg(kDbg, "bip_ca_abort b_op:x%x, op_sts:x%x", cb->b_op, cb->op_sts);
  bip_close_fd(&cb->fd, cb->app_id);
  if (cb->b_op == 0) {
    bip_report(cb, BIP_IP_ABORT_EVT, nullptr, BIP_NOT_ALLOWED);
    return;
  }
  if (cb->op_sts & (BIP_OPS_OBX_REQ | BIP_OPS_CO)) {
    cb->op_sts |= BIP_OPS_ABORT;
    return;
  }
  bip_free_obx_pkt(&cb->obx);
  send_abort(cb);
}

// The response handlers call this directly, and the file call-ins reach it through
// BIP_SND_ABORT_EVT. File and held packet are released before the ABORT is sent.
void ca_send_abort(tBIP_CL_CB* cb, BT_HDR*) {
  if (level() > 4) LogMsg(kDbg, "bip_ca_send_abort b_op:x%x, op_sts:x%x", cb->b_op, cb->op_sts);
  if (cb->op_sts & (BIP_OPS_OBX_REQ | BIP_OPS_CO)) return;
  bip_close_fd(&cb->fd, cb->app_id);
  bip_free_obx_pkt(&cb->obx);
  send_abort(cb);
}

// Keeps the packet and asks for the local file; false when nothing to send.
void open_file(tBIP_CL_CB* cb, BT_HDR* pkt, const char* p_local, uint16_t flags) {
  cb->obx.p_pkt = pkt;
  // Set before the call-out is made, so that the answer finds both bits in place.
  cb->op_sts |= BIP_OPS_CO | BIP_OPS_FILE;
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
  cb->p_name = static_cast<char*>(GKI_getbuf(kNameBufSize));
  if (cb->p_name != nullptr) {
    // strncpy adds no terminator when the source fills the count, hence the explicit zero. Up to
    // 294 characters are kept.
    std::strncpy(cb->p_name, p_local, kNameBufSize - 1);
    cb->p_name[kNameBufSize - 1] = 0;
  }
  // With no open callback or no name buffer, a failed open is answered on the application's
  // behalf. ca_ci_open then cleans up on its usual failure path, with no second copy of that code
  // here.
  if (bip_cb.p_open == nullptr || cb->p_name == nullptr) {
    GOEP_OpenRsp(static_cast<uint32_t>(-1), 1, 0, evt_of(cb, BIP_CI_OPEN_EVT));
    return;
  }
  bip_cb.p_open(cb->p_name, flags, 0, evt_of(cb, BIP_CI_OPEN_EVT), cb->app_id);
}

// Builds the first PUT packet for an op. An op without a local file is sent at once as a final
// request. One with a file parks the packet and continues through ca_ci_open and ca_ci_read, which
// fill the body and send it.
void ca_put(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_API_MSG*>(p_msg);
  const tBIP_OP op = static_cast<tBIP_OP>(m->hdr.layer_specific);
  if (level() > 4) LogMsg(kDbg, "bip_ca_put ls:x%x op:x%x", m->hdr.layer_specific, op);
  const bool known = op >= BIP_OP_PUT_IMG && op <= BIP_OP_START_ARCHIVE;
  // PUT ops are numbered from 0x80, so op 0x82 uses row 2. ca_ci_open tests that same high bit to
  // tell a PUT from a GET.
  const tBIP_OP_DEF* row = known ? &bip_put_op_array[op - 0x80] : nullptr;
  if (level() > 4 && row != nullptr) LogMsg(kDbg, "map fn:x%x cb:x%x", row->fn, cb->sup_fns);
  // Refused when the op is unknown, the supported functions lack its bit, another op is running,
  // or a request record is needed and none was given. The cases below may therefore read m->p_data
  // without testing it.
  if (row == nullptr || (row->fn & cb->sup_fns) == 0 || cb->b_op != 0 || (m->p_data == nullptr && row->cl_req_size != 0)) {
    bip_report_text(cb, BIP_IP_API_ERR_EVT, "Cannot send Put Request", BIP_NOT_ALLOWED);
    return;
  }
  BT_HDR* pkt = OBX_HdrInit(cb->obx_handle, BIP_PKT_SIZE);
  if (pkt == nullptr) {
    bip_report_text(cb, BIP_IP_API_ERR_EVT, "Cannot send Put Request", BIP_NO_RESOURCES);
    return;
  }
  cb->op_sts = BIP_OPS_OBX_REQ;
  cb->b_op = op;
  OBX_AddTypeHdr(pkt, row->p_type);
  const char* p_local = nullptr;
  Aph aph;
  switch (op) {
    case BIP_OP_PUT_IMG: {
      const auto* r = static_cast<const tBIP_PUT_IMG_REQ*>(m->p_data);
      char name[BIP_NAME_LEN];
      std::memcpy(name, r->name, sizeof name);
      // A name that fills the whole field has no terminator of its own, so its last character
      // gives way to one.
      name[sizeof name - 1] = 0;
      OBX_AddUtf8NameHdr(pkt, name);
      if (bip_bld_img_descriptor(pkt, &r->desc, BIP_BLD_PIX_REQ | BIP_BLD_SIZE) == BIP_BLD_FAIL) {
        // The op is cleared before the report, so a callback that issues a new request is not
        // turned away as busy.
        bip_cl_clear_op(cb);
        GKI_freebuf(pkt);
        bip_report_text(cb, BIP_IP_API_ERR_EVT, "Bad XML object", BIP_FAIL);
        return;
      }
      p_local = r->local;
      break;
    }
    case BIP_OP_PUT_THM: {
      const auto* r = static_cast<const tBIP_PUT_THM_REQ*>(m->p_data);
      bip_int_add_img_hdl_hdr(pkt, r->handle);
      p_local = r->local;
      break;
    }
    case BIP_OP_PUT_ATT: {
      const auto* r = static_cast<const tBIP_PUT_ATT_REQ*>(m->p_data);
      bip_int_add_img_hdl_hdr(pkt, r->handle);
      bip_bld_att_desc(pkt, &r->att);
      p_local = r->local;
      break;
    }
    case BIP_OP_REMOTE_DISP: {
      const auto* r = static_cast<const tBIP_REMOTE_DISP_REQ*>(m->p_data);
      bip_int_add_img_hdl_hdr(pkt, r->p_handle);
      if (level() > 4) LogMsg(kDbg, "BIP_OP_REMOTE_DISP param:%d", r->tag);
      aph.add(BIP_APH_REMOTE_DISP, r->tag);
      aph.put(pkt);
      break;
    }
    case BIP_OP_DELETE:
      bip_int_add_img_hdl_hdr(pkt, static_cast<const char*>(m->p_data));
      break;
    case BIP_OP_START_PRINT: {
      const auto* r = static_cast<const tBIP_START_PRINT_REQ*>(m->p_data);
      aph.add_bytes(BIP_APH_SERVICE_ID, r->service_id, BIP_SERVICE_ID_LEN);
      aph.put(pkt);
      p_local = r->local;
      break;
    }
    default: {  // StartArchive
      const auto* r = static_cast<const tBIP_START_ARCHIVE_REQ*>(m->p_data);
      aph.add_bytes(BIP_APH_SERVICE_ID, r->service_id, BIP_SERVICE_ID_LEN);
      aph.put(pkt);
      break;
    }
  }
  // No file means no body to wait for: the request is complete and goes out with the final flag.
  if (p_local == nullptr) {
    cb->op_sts = BIP_OPS_OBX_REQ;
    OBX_PutReq(cb->obx_handle, TRUE, pkt);
    return;
  }
  char local[kNameBufSize];
  std::strncpy(local, p_local, sizeof local - 1);
  local[sizeof local - 1] = 0;
  // Nothing has been sent to the peer yet, only a file open is about to start. The request bit
  // comes back when ca_ci_read sends the PUT.
  cb->op_sts = 0;
  open_file(cb, pkt, local, kOpenRead);
}

// Builds the GET request and notes in rsp_evt which event its responses will raise. Ops with a
// local file wait for the open, and ca_ci_open sends the request; the others are sent from here.
void ca_get(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_API_MSG*>(p_msg);
  const tBIP_OP op = static_cast<tBIP_OP>(m->hdr.layer_specific);
  if (level() > 4) LogMsg(kDbg, "bip_ca_get ls:x%x op:x%x", m->hdr.layer_specific, op);
  const bool known = op >= BIP_OP_GET_CAPS && op <= BIP_OP_GET_STATUS;
  const tBIP_OP_DEF* row = known ? &bip_get_op_array[op - 1] : nullptr;
  const uint8_t evt = known ? (is_ip(cb) ? kIpGetEvt : kRsGetEvt)[op - 1] : kNoEvt;
  // A GetStatus may follow a GetStatus still in progress. chk_last_get does not ask for the next
  // status on CONTINUE, so it is the user's repeated request that fetches it.
  const bool busy = cb->b_op != 0 && !(cb->b_op == BIP_OP_GET_STATUS && op == BIP_OP_GET_STATUS);
  if (row == nullptr || evt == kNoEvt || (row->fn & cb->sup_fns) == 0 || busy ||
      (m->p_data == nullptr && row->cl_req_size != 0)) {
    bip_report_text(cb, BIP_IP_API_ERR_EVT, "Cannot send Get Request", BIP_NOT_ALLOWED);
    return;
  }
  BT_HDR* pkt = OBX_HdrInit(cb->obx_handle, BIP_PKT_SIZE);
  if (pkt == nullptr) {
    bip_report_text(cb, BIP_IP_API_ERR_EVT, "Cannot send Get Request", BIP_NO_RESOURCES);
    return;
  }
  cb->rsp_evt = evt;
  // The first-response bit makes proc_get_rsp read headers such as length and handle count once,
  // not on each continuation.
  cb->op_sts = BIP_OPS_OBX_REQ | BIP_OPS_FIRST_RSP;
  cb->rsp_code = 0;
  cb->b_op = op;
  OBX_AddTypeHdr(pkt, row->p_type);
  const char* p_local = nullptr;
  uint16_t flags = kOpenCreateTrunc;
  Aph aph;
  switch (op) {
    case BIP_OP_GET_CAPS:
      // Starts the parser afresh. Its state in cb->p_xml carries over from response to response,
      // so leftovers of an earlier document would spoil this one.
      bip_xp_init(&cb->p_xml);
      break;
    case BIP_OP_GET_LIST: {
      const auto* r = static_cast<const tBIP_GET_LIST_REQ*>(m->p_data);
      aph.add(BIP_APH_NB_RET_HANDLES, r->nb_returned);
      aph.add(BIP_APH_LIST_START_OFFSET, r->start_offset);
      aph.add(BIP_APH_LATEST_IMGS, r->latest != 0 ? 1 : 0);
      aph.put(pkt);
      bip_bld_img_hdl_desc(pkt, &r->filter);
      bip_xp_init(&cb->p_xml);
      break;
    }
    case BIP_OP_GET_PROPS: {
      const auto* h = static_cast<const char*>(m->p_data);
      // An empty handle is allowed here; the header is then left out of the request.
      if (h[0] != 0) bip_int_add_img_hdl_hdr(pkt, h);
      bip_xp_init(&cb->p_xml);
      break;
    }
    case BIP_OP_GET_IMG: {
      const auto* r = static_cast<const tBIP_GET_IMG_REQ*>(m->p_data);
      bip_int_add_img_hdl_hdr(pkt, r->handle);
      if (bip_bld_img_descriptor(pkt, r->p_desc, BIP_BLD_PIX_REQ | BIP_BLD_PIX_RANGE | BIP_BLD_PIX_EMPTY) ==
          BIP_BLD_FAIL) {
        // Same order as in ca_put: the op is cleared and the packet freed before the user hears of
        // the failure.
        bip_cl_clear_op(cb);
        GKI_freebuf(pkt);
        bip_report_text(cb, BIP_IP_API_ERR_EVT, "Bad XML object", BIP_FAIL);
        return;
      }
      p_local = r->local;
      break;
    }
    case BIP_OP_GET_THM: {
      const auto* r = static_cast<const tBIP_GET_THM_REQ*>(m->p_data);
      bip_int_add_img_hdl_hdr(pkt, r->handle);
      p_local = r->local;
      break;
    }
    case BIP_OP_GET_ATT: {
      const auto* r = static_cast<const tBIP_GET_ATT_REQ*>(m->p_data);
      bip_int_add_img_hdl_hdr(pkt, r->handle);
      char name[BIP_NAME_LEN];
      std::memcpy(name, r->att_name, sizeof name);
      name[sizeof name - 1] = 0;
      OBX_AddUtf8NameHdr(pkt, name);
      p_local = r->local;
      break;
    }
    case BIP_OP_GET_PART: {
      const auto* r = static_cast<const tBIP_GET_PART_REQ*>(m->p_data);
      char name[BIP_NAME_LEN];
      std::memcpy(name, r->name, sizeof name);
      name[sizeof name - 1] = 0;
      OBX_AddUtf8NameHdr(pkt, name);
      aph.add(BIP_APH_PARTIAL_LEN, r->length);
      aph.add(BIP_APH_PARTIAL_OFFSET, r->offset);
      aph.put(pkt);
      p_local = r->local;
      // The other file GETs truncate at open. A part is only a piece of a file, so existing
      // content must not be cut off.
      flags = kOpenCreate;
      break;
    }
    case BIP_OP_GET_MONITOR: {
      const auto* r = static_cast<const tBIP_GET_MONITOR_REQ*>(m->p_data);
      aph.add(BIP_APH_STORE_FLAG, r->store != 0 ? 1 : 0);
      aph.put(pkt);
      p_local = r->local;
      break;
    }
    default:  // GetStatus
      // Leaves out the first-response bit, so each status response takes the same short path in
      // proc_get_rsp and just delivers its code.
      cb->op_sts = BIP_OPS_OBX_REQ;
      break;
  }
  if (p_local == nullptr) {
    cb->op_sts |= BIP_OPS_OBX_REQ;
    OBX_GetReq(cb->obx_handle, TRUE, pkt);
    return;
  }
  char local[kNameBufSize];
  std::strncpy(local, p_local, sizeof local - 1);
  local[sizeof local - 1] = 0;
  open_file(cb, pkt, local, flags);
}

void ca_ci_open(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<tGOEP_OPEN_RSP*>(p_msg);
  if (level() > 4) {
    LogMsg(kDbg, "bip_ca_ci_open b_op:x%x, op_sts:x%x, fd:%d, size:%u", cb->b_op, cb->op_sts,
           static_cast<int32_t>(r->fd), r->file_size);
  }
  // The op ended while the file was being opened. No block field holds this descriptor, so it
  // would leak unless closed here.
  if (cb->b_op == 0) {
    int32_t fd = static_cast<int32_t>(r->fd);
    bip_close_fd(&fd, cb->app_id);
    return;
  }
  // The status decides: on a nonzero one the descriptor in the message is ignored, and -1 leads to
  // the failure path below.
  cb->fd = r->status == 0 ? static_cast<int32_t>(r->fd) : -1;
  if (cb->op_sts & BIP_OPS_ABORT) {
    // The file just opened is already stored in cb->fd, where the abort action can close it.
    run(cb, BIP_SND_ABORT_EVT, p_msg);
    return;
  }
  if (cb->fd == -1) {
    bip_free_obx_pkt(&cb->obx);
    bip_cl_clear_op(cb);
    bip_report_text(cb, BIP_IP_API_ERR_EVT, "Can not open the file", BIP_FAIL);
    return;
  }
  // For a PUT the body is opened in the parked packet and the file is read straight into it, so
  // room is the most one read may deliver. For a GET the parked request is simply sent.
  if (cb->b_op & 0x80) {
    uint16_t room = 0;
    cb->obx.p_start = OBX_AddBodyStart(cb->obx.p_pkt, &room);
    cb->obx.size = room;
    // The machine cleared this bit when the open answer came in; the read is a new call-out and
    // needs it again.
    cb->op_sts |= BIP_OPS_CO;
    if (cb->obx.p_start == nullptr || bip_cb.p_read == nullptr) {
      // Reported to the machine as a failed read, so ca_ci_read does the cleaning up.
      GOEP_ReadRsp(static_cast<uint32_t>(cb->fd), 1, 0, evt_of(cb, BIP_CI_READ_EVT));
      return;
    }
    bip_cb.p_read(cb->fd, cb->obx.p_start, room, evt_of(cb, BIP_CI_READ_EVT), cb->app_id);
    return;
  }
  cb->op_sts |= BIP_OPS_OBX_REQ;
  BT_HDR* pkt = cb->obx.p_pkt;
  // The packet is about to pass to OBX_GetReq. A descriptor still pointing at it would make a
  // later bip_free_obx_pkt free it again.
  cb->obx = tBIP_PKT_DESC{};
  OBX_GetReq(cb->obx_handle, TRUE, pkt);
}

void ca_ci_read(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<tGOEP_READ_RSP*>(p_msg);
  if (level() > 4) {
    LogMsg(kDbg, "bip_ca_ci_read b_op:x%x, op_sts:x%x, status:%d, bytes:%d", cb->b_op, cb->op_sts, r->status,
           r->bytes_read);
  }
  if (cb->b_op == 0) return;
  if (cb->op_sts & BIP_OPS_ABORT) {
    run(cb, BIP_SND_ABORT_EVT, p_msg);
    return;
  }
  // Status 0 means more data follows and 4 means this was the end of the file. A count above the
  // reserved room is treated as a failed read, because the body could not have held it.
  if ((r->status == 0 || r->status == 4) && r->bytes_read <= cb->obx.size && cb->obx.p_pkt != nullptr) {
    // End of file closes the body as the last one and marks the PUT final. With status 0 the
    // request stays open and the peer's CONTINUE brings the next read.
    const BOOLEAN final = r->status == 4;
    OBX_AddBodyEnd(cb->obx.p_pkt, cb->obx.p_start, r->bytes_read, final);
    cb->op_sts |= BIP_OPS_OBX_REQ;
    BT_HDR* pkt = cb->obx.p_pkt;
    cb->obx = tBIP_PKT_DESC{};
    OBX_PutReq(cb->obx_handle, final, pkt);
    return;
  }
  // After a CONTINUE the peer is waiting in the middle of the PUT and has to be told to stop. On
  // the very first read nothing was sent, so no ABORT is needed. The test must come before
  // bip_cl_clear_op, which zeroes rsp_code.
  if (cb->rsp_code == OBX_RSP_CONTINUE) OBX_AbortReq(cb->obx_handle, nullptr);
  bip_free_obx_pkt(&cb->obx);
  bip_cl_clear_op(cb);
  bip_report(cb, BIP_IP_PUT_RSP_EVT, nullptr, BIP_NO_RESOURCES);
}

void proc_put_rsp(tBIP_CL_CB* cb, tBIP_OBX_MSG* m) {
  const uint8_t code = m->rsp_code;
  // CONTINUE and the codes 0x20 to 0x2F count as success: 0x20 gives BIP_SUCCESS, 0x43 gives
  // BIP_RSP_ERROR.
  const uint8_t status = (code == OBX_RSP_CONTINUE || (code >= 0x20 && code <= 0x2F)) ? BIP_SUCCESS : BIP_RSP_ERROR;
  if (level() > 4) LogMsg(kDbg, "bip_ca_proc_put_rsp b_op:%d, op_sts:x%x", cb->b_op, cb->op_sts);
  if (cb->b_op == 0) return;
  if (cb->op_sts & BIP_OPS_ABORT) {
    // An ABORT makes sense only while the peer still has the operation open. Any other code means
    // it has ended, so the op is just cleared and the abort reported without sending anything.
    if (code == OBX_RSP_CONTINUE || code == OBX_RSP_PARTIAL_CONTENT) {
      cb->op_sts &= static_cast<uint8_t>(~BIP_OPS_ABORT);
      ca_send_abort(cb, &m->hdr);
    } else {
      bip_cl_clear_op(cb);
      bip_report(cb, BIP_IP_ABORT_EVT, nullptr, BIP_RSP_ERROR);
    }
    return;
  }
  cb->rsp_code = code;
  // The peer wants more and the file is open, so a new packet is prepared for the next piece. The
  // op continues in ca_ci_read, which reports nothing until the PUT ends or fails.
  if (code == OBX_RSP_CONTINUE && cb->fd != -1) {
    bip_free_obx_pkt(&cb->obx);
    cb->obx.p_pkt = OBX_HdrInit(cb->obx_handle, BIP_PKT_SIZE);
    uint16_t room = 0;
    cb->obx.p_start = cb->obx.p_pkt != nullptr ? OBX_AddBodyStart(cb->obx.p_pkt, &room) : nullptr;
    cb->obx.size = room;
    cb->op_sts |= BIP_OPS_CO;
    // A missing packet also leaves p_start null. The faked read error makes ca_ci_read abort the
    // transfer, since rsp_code now holds CONTINUE.
    if (cb->obx.p_start == nullptr || bip_cb.p_read == nullptr) {
      GOEP_ReadRsp(static_cast<uint32_t>(cb->fd), 1, 0, evt_of(cb, BIP_CI_READ_EVT));
      return;
    }
    bip_cb.p_read(cb->fd, cb->obx.p_start, room, evt_of(cb, BIP_CI_READ_EVT), cb->app_id);
    return;
  }
  tBIP_IP_PUT_RSP rsp{};
  rsp.rsp_code = code;
  if (status == BIP_SUCCESS) {
    bip_int_read_img_hdl_hdr(m->p_pkt, rsp.handle);
    // p_handle stays null when the response carried no handle. Otherwise it points into this stack
    // record, so it is good only during the report.
    if (rsp.handle[0] != 0) rsp.p_handle = rsp.handle;
  }
  bip_cl_clear_op(cb);
  bip_report(cb, BIP_IP_PUT_RSP_EVT, &rsp, status);
}

// Drops the kept packet; asks for the rest, or ends the operation.
void chk_last_get(tBIP_CL_CB* cb) {
  if (level() > 4) LogMsg(kDbg, "bip_cl_chk_last_get: x%x, op:%d", cb->rsp_code, cb->b_op);
  // Must wait until the file write is over, because the body being written lies inside this
  // packet.
  bip_free_obx_pkt(&cb->obx);
  if (cb->rsp_code == OBX_RSP_CONTINUE) {
    // For GetStatus the op stays open without a new request; the user's next GetStatus continues
    // it.
    if (cb->b_op != BIP_OP_GET_STATUS) {
      cb->op_sts |= BIP_OPS_OBX_REQ;
      OBX_GetReq(cb->obx_handle, TRUE, nullptr);
    }
    return;
  }
  // The code and the file bit are read out first, because bip_cl_clear_op zeroes the fields they
  // come from.
  uint8_t code = cb->rsp_code;
  const bool file = (cb->op_sts & BIP_OPS_FILE) != 0;
  bip_cl_clear_op(cb);
  if (code == OBX_RSP_OK) {
    bip_report(cb, BIP_IP_GET_DONE_EVT, &code, BIP_SUCCESS);
  } else if (file) {
    // A file get that fails ends too, with its code: its user waits for no more.
    bip_report(cb, BIP_IP_GET_DONE_EVT, &code, BIP_RSP_ERROR);
  }
}

// Feeds one piece of a document to the block's parser, creating it if there is none. An empty body
// or a missing buffer leaves p_out as the caller prepared it, and the caller gets no sign of it.
void parse(tBIP_CL_CB* cb, uint8_t* p, uint16_t len, void* p_out, size_t out_len) {
  if (len == 0) return;
  auto* xp = static_cast<tBIP_XP_CB*>(cb->p_xml);
  if (xp == nullptr) xp = bip_xp_init(&cb->p_xml);
  if (xp == nullptr) return;
  auto* items = static_cast<tBIP_XP_ITEM*>(GKI_getbuf(kEvtBufSize));
  if (items == nullptr) return;
  bip_xp_parse(xp, p, len, items, 86, p_out, out_len);
  GKI_freebuf(items);
}

// Handles one GET response. The first one supplies header values and may end the op on an error
// code. File ops then pass the body to the write call-out, while the others parse it and report an
// event per response. chk_last_get decides whether to ask for more.
void proc_get_rsp(tBIP_CL_CB* cb, tBIP_OBX_MSG* m) {
  const uint8_t code = m->rsp_code;
  if (level() > 4) LogMsg(kDbg, "bip_ca_proc_get_rsp b_op:%d, op_sts:%x", cb->b_op, cb->op_sts);
  if (cb->b_op == 0) return;
  if (cb->op_sts & BIP_OPS_ABORT) {
    // Only a peer that still has data to send needs an ABORT. On any other code the GET is over,
    // and the user is told that the abort came too late.
    if (code == OBX_RSP_CONTINUE) {
      cb->op_sts &= static_cast<uint8_t>(~BIP_OPS_ABORT);
      ca_send_abort(cb, &m->hdr);
    } else {
      bip_cl_clear_op(cb);
      bip_report(cb, BIP_IP_ABORT_EVT, nullptr, BIP_NOT_ALLOWED);
    }
    return;
  }
  uint8_t* p_body = nullptr;
  uint16_t body_len = 0;
  BOOLEAN end = FALSE;
  if (m->p_pkt != nullptr) OBX_ReadBodyHdr(m->p_pkt, &p_body, &body_len, &end);
  if (p_body == nullptr) body_len = 0;
  auto* buf = static_cast<uint8_t*>(GKI_getbuf(kEvtBufSize));
  if (buf == nullptr) {
    // Never on without the buffer: the operation ends as failed.
    if (code == OBX_RSP_CONTINUE) OBX_AbortReq(cb->obx_handle, nullptr);
    bip_cl_clear_op(cb);
    bip_report(cb, cb->rsp_evt, nullptr, BIP_NO_RESOURCES);
    return;
  }
  // Clears just the fixed part of the event record for this op, so that header values the peer
  // left out read as zero.
  std::memset(buf, 0, kClRspSize[cb->b_op - 1]);
  const uint8_t status = (code == OBX_RSP_CONTINUE || (code >= 0x20 && code <= 0x2F)) ? BIP_SUCCESS : BIP_RSP_ERROR;
  cb->rsp_code = code;
  const bool first = (cb->op_sts & BIP_OPS_FIRST_RSP) != 0;
  const tBIP_OP op = cb->b_op;
  if (first) {
    cb->op_sts &= static_cast<uint8_t>(~BIP_OPS_FIRST_RSP);
    switch (op) {
      case BIP_OP_GET_LIST: {
        const uint8_t tags[] = {BIP_APH_NB_RET_HANDLES};
        uint8_t* v[1] = {};
        bip_int_read_app_params(m->p_pkt, tags, 1, v);
        // The value is two bytes, high byte first: 0x01 0x2C gives 300. A missing parameter gives
        // 0.
        reinterpret_cast<tBIP_IP_LIST_DATA*>(buf)->nb_returned = static_cast<uint16_t>(read_be(v[0], 2));
        break;
      }
      case BIP_OP_GET_IMG: {
        uint32_t n = 0;
        OBX_ReadLengthHdr(m->p_pkt, &n);
        // This event's data is the bare 32-bit length in host byte order at the start of the
        // buffer.
        std::memcpy(buf, &n, 4);
        break;
      }
      case BIP_OP_GET_PART: {
        auto* d = reinterpret_cast<tBIP_IP_PART_DATA*>(buf);
        OBX_ReadLengthHdr(m->p_pkt, &d->length);
        const uint8_t tags[] = {BIP_APH_TOTAL_SIZE, BIP_APH_END_FLAG};
        uint8_t* v[2] = {};
        // Total size and end flag are taken only when both were present; otherwise both stay at
        // the zero set above.
        if (bip_int_read_app_params(m->p_pkt, tags, 2, v) == 2) {
          d->total = read_be(v[0], 4);
          d->end_flag = static_cast<uint8_t>(read_be(v[1], 1));
        }
        break;
      }
      case BIP_OP_GET_MONITOR:
        bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(buf));
        break;
      default:
        break;
    }
    // An error on the first response finishes the op here, without chk_last_get. Capability and
    // property bodies are still parsed, so what they contain reaches the user along with the error
    // status.
    if (code != OBX_RSP_CONTINUE && code != OBX_RSP_OK) {
      if (op == BIP_OP_GET_CAPS || op == BIP_OP_GET_PROPS) parse(cb, p_body, body_len, buf, kEvtBufSize);
      bip_report(cb, cb->rsp_evt, buf, status);
      GKI_freebuf(buf);
      // Has to be read before bip_cl_clear_op zeroes op_sts. A file GET owes its user a done event
      // even on failure, and it is sent after the op is cleared.
      const bool file = (cb->op_sts & BIP_OPS_FILE) != 0;
      bip_cl_clear_op(cb);
      if (file) {
        uint8_t c = code;
        bip_report(cb, BIP_IP_GET_DONE_EVT, &c, BIP_RSP_ERROR);
      }
      return;
    }
  } else if (op == BIP_OP_GET_STATUS) {
    buf[0] = code;
  }
  if (op == BIP_OP_GET_STATUS && first) buf[0] = code;
  if (cb->op_sts & BIP_OPS_FILE) {
    // The header values came with the first response, so a file GET raises this event once; its
    // end is told by the done event.
    if (first) bip_report(cb, cb->rsp_evt, buf, status);
    GKI_freebuf(buf);
    if (body_len != 0 && cb->fd != -1) {
      cb->obx.p_pkt = m->p_pkt;
      // The packet now belongs to the block, because p_body points into it until the write is
      // answered. Clearing the message's pointer keeps bip_cl_sm_execute from freeing it on
      // return.
      m->p_pkt = nullptr;
      cb->op_sts |= BIP_OPS_CO;
      if (bip_cb.p_write == nullptr) {
        // With no write callback a failed write is answered, and ca_ci_write ends the GET as it
        // does for a real write error.
        GOEP_WriteRsp(static_cast<uint32_t>(cb->fd), 1, evt_of(cb, BIP_CI_WRITE_EVT));
        return;
      }
      bip_cb.p_write(cb->fd, p_body, body_len, evt_of(cb, BIP_CI_WRITE_EVT), cb->app_id);
      return;
    }
  } else {
    if (op == BIP_OP_GET_LIST) {
      auto* d = reinterpret_cast<tBIP_IP_LIST_DATA*>(buf);
      const size_t off = offsetof(tBIP_IP_LIST_DATA, list);
      if (first) {
        uint8_t* p_desc = nullptr;
        uint16_t desc_len = 0;
        if (OBX_ReadByteStrHdr(m->p_pkt, BIP_HI_IMG_DESCR, &p_desc, &desc_len, 0) && desc_len != 0) {
          parse(cb, p_desc, desc_len, &d->desc, sizeof d->desc);
          // The descriptor was a document of its own. The parser starts again so that the handle
          // list in the body is read from its beginning.
          bip_xp_init(&cb->p_xml);
        }
      }
      // The list is parsed behind the fixed fields of the record, so the space offered to the
      // parser shrinks by that offset.
      parse(cb, p_body, body_len, buf + off, kEvtBufSize - off);
    } else if (op != BIP_OP_GET_STATUS) {
      parse(cb, p_body, body_len, buf, kEvtBufSize);
    }
    if (level() > 4) LogMsg(kDbg, "num_prop: %d", body_len);
    bip_report(cb, cb->rsp_evt, buf, status);
    GKI_freebuf(buf);
  }
  // Reached after a parsed response, or for a file GET when there was nothing to write. When a
  // write was started, ca_ci_write makes this call instead.
  chk_last_get(cb);
}

// Continues a file GET once the body has been stored. Going on only now means there is one
// response packet and one write at a time, so a slow file holds back the next request.
void ca_ci_write(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<tGOEP_WRITE_RSP*>(p_msg);
  if (level() > 4) LogMsg(kDbg, "bip_ca_ci_write b_op:x%x, op_sts:x%x, status: %d", cb->b_op, cb->op_sts, r->status);
  // Late answers for an op that has ended, or that arrive while a PUT runs, are dropped.
  if (cb->b_op == 0 || (cb->b_op & 0x80)) return;
  if (cb->op_sts & BIP_OPS_ABORT) {
    bip_free_obx_pkt(&cb->obx);
    run(cb, BIP_SND_ABORT_EVT, p_msg);
    return;
  }
  if (r->status != 0) {
    // A failed write is a failed GET, never a GET done.
    bip_free_obx_pkt(&cb->obx);
    // A peer in mid-transfer is told to stop; after a final response there is nothing left to
    // abort. rsp_code must be read before the clear below.
    if (cb->rsp_code == OBX_RSP_CONTINUE) OBX_AbortReq(cb->obx_handle, nullptr);
    bip_cl_clear_op(cb);
    bip_report_text(cb, BIP_IP_API_ERR_EVT, "Can not write the file", BIP_FAIL);
    return;
  }
  // The body has reached the file, so its packet can go and the next piece be requested or the op
  // finished.
  chk_last_get(cb);
}

void ca_obx_rsp(tBIP_CL_CB* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  switch (m->obx_event) {
    case OBX_PUT_RSP_EVT:
      proc_put_rsp(cb, m);
      break;
    case OBX_GET_RSP_EVT:
      proc_get_rsp(cb, m);
      break;
    case OBX_ABORT_RSP_EVT:
      cb->op_sts = 0;
      // The local file name goes along as event data, so it can be freed only after the report.
      bip_report(cb, BIP_IP_ABORT_EVT, cb->p_name, BIP_SUCCESS);
      GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
      break;
    case OBX_TIMEOUT_EVT:
      bip_report(cb, BIP_IP_TIMEOUT_EVT, nullptr, BIP_SUCCESS);
      // The abort was waiting for a response that has now timed out, so it is sent here.
      // send_abort overwrites op_sts and thereby drops the abort bit.
      if (cb->op_sts & BIP_OPS_ABORT) send_abort(cb);
      break;
    default:
      break;
  }
}

void act(tBIP_CL_CB* cb, uint8_t a, BT_HDR* p_msg) {
  switch (a) {
    case CA_INIT_SDP: ca_init_sdp(cb, p_msg); break;
    case CA_START_CLIENT: ca_start_client(cb, p_msg); break;
    case CA_STOP_CLIENT: ca_stop_client(cb, p_msg); break;
    case CA_SEND_AUTHRSP: ca_send_authrsp(cb, p_msg); break;
    case CA_OBX_CONN_RSP: ca_obx_conn_rsp(cb, p_msg); break;
    case CA_OBX_PASSWORD: ca_obx_password(cb, p_msg); break;
    case CA_CLOSE: ca_close(cb, p_msg); break;
    case CA_ABORT: ca_abort(cb, p_msg); break;
    case CA_SEND_ABORT: ca_send_abort(cb, p_msg); break;
    case CA_GET: ca_get(cb, p_msg); break;
    case CA_PUT: ca_put(cb, p_msg); break;
    case CA_CI_WRITE: ca_ci_write(cb, p_msg); break;
    case CA_CI_READ: ca_ci_read(cb, p_msg); break;
    case CA_CI_OPEN: ca_ci_open(cb, p_msg); break;
    case CA_OBX_RSP: ca_obx_rsp(cb, p_msg); break;
    case CA_CLOSE_COMPL: ca_close_compl(cb, p_msg); break;
    case CA_CI_COMPL: ca_ci_compl(cb, p_msg); break;
    default: break;
  }
}

// Common part of both starts. The state is idle before the user is told, so the callback may
// already act on the block, even stop it; both callers therefore look at the state again
// afterwards.
void start_common(tBIP_CL_CB* cb, tBIP_CBACK p_cback, const BD_ADDR bd_addr, uint8_t sec_mask, uint8_t app_id,
                  tBIP_HANDLE handle) {
  cb->state = BIP_CS_IDLE;
  cb->bip_handle = handle;
  std::memcpy(cb->bd_addr, bd_addr, sizeof(BD_ADDR));
  cb->sec_mask = sec_mask;
  cb->p_cback = p_cback;
  cb->app_id = app_id;
  cb->fd = -1;
  tBIP_HANDLE h = handle;
  bip_report(cb, BIP_IP_START_EVT, &h, BIP_SUCCESS);
}

}  // namespace

// Ends the op and closes its file, but leaves the parked packet and the parser alone: callers free
// the packet themselves. Whatever they need from rsp_code or op_sts must be saved before this
// call.
void bip_cl_clear_op(tBIP_CL_CB* cb) {
  cb->b_op = 0;
  cb->rsp_code = 0;
  cb->op_sts = 0;
  bip_close_fd(&cb->fd, cb->app_id);
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
}

// Looks up the row for state and event, changes the state, then runs the action. Actions may raise
// further events from inside, so the block can be in another state, or reset, by the time this
// returns.
void bip_cl_sm_execute(void* p_cb, tBIP_INT_EVT event, BT_HDR* p_msg) {
  auto* cb = static_cast<tBIP_CL_CB*>(p_cb);
  if (level() > 3) {
    LogMsg(kEvt, "bip_cl_sm_execute handle:%d, event: 0x%x.%s, state: %s", cb->bip_handle, event,
           bip_sm_evt_name(event), bip_cs_state_name(cb->state));
  }
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  const bool obx = event >= BIP_OBX_CONN_EVT && event <= BIP_OBX_EVT;
  // These bounds keep both table indexes in range: states 1 to 4 and events 1 to 16. For example,
  // idle (1) with event 16 reads row 0, column 15, which starts the client and enters w4_conn.
  if (cb->state != BIP_CS_NULL && cb->state <= BIP_CS_CLOSING && event >= 1 && event <= 16) {
    // The pending bits are cleared before the action, which sets them again if it starts a new
    // request or file call.
    if (obx) cb->op_sts &= static_cast<uint8_t>(~BIP_OPS_OBX_REQ);
    if (event <= BIP_CI_WRITE_EVT) cb->op_sts &= static_cast<uint8_t>(~BIP_OPS_CO);
    const Row row = bip_cl_st_tbl[cb->state - 1][event - 1];
    // Done before the action on purpose of nesting: a nested event must see the new state, and the
    // state it leaves behind must not be overwritten afterwards.
    if (row.next != kSame) cb->state = row.next;
    if (level() > 3) LogMsg(kEvt, "new state: %s, action: %d, event_ind:%d", bip_cs_state_name(cb->state), row.act,
                            event - 1);
    act(cb, row.act, p_msg);
  } else if (event == BIP_CI_OPEN_EVT) {
    // A file opened for a block that has gone: closed here.
    bip_close_opened(p_msg, nullptr, cb->app_id);
  }
  // Frees the response packet, also when the event was ignored or the block had gone. An action
  // that keeps the packet must null the message's pointer, as proc_get_rsp does. Events that
  // actions raise with the same message lie outside this range, so they do not free it.
  if (obx) GOEP_FreeBuf(reinterpret_cast<void**>(&m->p_pkt));
}

void bip_ip_start(void* p_cb, BT_HDR* p_msg) {
  auto* cb = static_cast<tBIP_CL_CB*>(p_cb);
  const auto* rec = static_cast<const tBIP_IP_START*>(reinterpret_cast<tBIP_API_MSG*>(p_msg)->p_data);
  if (rec == nullptr) return;
  if (level() > 4) LogMsg(kDbg, "bip_ip_start state:%d, scn:%d", cb->state, rec->scn);
  if (cb->state != BIP_CS_NULL) {
    // The refusal goes to the callback in the new request; the running session's callback and
    // block are left untouched.
    if (rec->p_cback != nullptr) rec->p_cback(BIP_IP_START_EVT, nullptr, BIP_BUSY);
    return;
  }
  if (rec->service < BIP_SERVICE_PUSH || rec->service > BIP_SERVICE_DISPLAY) {
    if (rec->p_cback != nullptr) rec->p_cback(BIP_IP_START_EVT, nullptr, BIP_BAD_PARAM);
    return;
  }
  start_common(cb, rec->p_cback, rec->bd_addr, rec->sec_mask, rec->app_id, BIP_HANDLE_IP);
  // The start callback may have stopped the role again, and then there is nothing to connect.
  if (cb->state == BIP_CS_NULL) return;
  // A known channel skips the search: a result record with just the channel is passed in as if SDP
  // had delivered it. With no peer record to read, the supported functions are taken from the
  // table for the service.
  if (rec->scn != 0) {
    // Normally ca_init_sdp stores the service; on this path it is not run.
    cb->service = rec->service;
    cb->sup_fns = bip_ir_max_funcs[rec->service - 1];
    tBIP_SDP_RESULT res{};
    res.scn = rec->scn;
    run_data(cb, BIP_SDP_RESULT_EVT, &res);
    return;
  }
  // Not stored in the block here, because ca_init_sdp starts a search only while cb->service is
  // still 0.
  tBIP_SERVICE service = rec->service;
  run_data(cb, BIP_API_START_EVT, &service);
}

void bip_rs_start(void* p_cb, BT_HDR* p_msg) {
  auto* cb = static_cast<tBIP_CL_CB*>(p_cb);
  // Layout of the request data: peer address, then the user's start record. The code that sends
  // the event has to lay it out the same way.
  struct Rec {
    BD_ADDR bd_addr;
    tBIP_RS_START start;
  };
  const auto* rec = static_cast<const Rec*>(reinterpret_cast<tBIP_API_MSG*>(p_msg)->p_data);
  if (rec == nullptr) return;
  if (level() > 4) LogMsg(kDbg, "bip_rs_start state:%d", cb->state);
  if (cb->state != BIP_CS_NULL) {
    if (rec->start.p_cback != nullptr) rec->start.p_cback(BIP_IP_START_EVT, nullptr, BIP_BUSY);
    return;
  }
  if (rec->start.service != BIP_SERVICE_REF_OBJ && rec->start.service != BIP_SERVICE_ARCH_OBJ) {
    if (rec->start.p_cback != nullptr) rec->start.p_cback(BIP_IP_START_EVT, nullptr, BIP_BAD_PARAM);
    return;
  }
  // Kept in the global block because bip_sdp_cback compares it with each record found. It is
  // written only after the checks, so a refused start does not disturb a search in progress.
  std::memcpy(bip_cb.service_id, rec->start.service_id, BIP_SERVICE_ID_LEN);
  start_common(cb, rec->start.p_cback, rec->bd_addr, rec->start.sec_mask, rec->start.app_id, BIP_HANDLE_RS);
  if (cb->state == BIP_CS_NULL) return;
  tBIP_SERVICE service = rec->start.service;
  run_data(cb, BIP_API_START_EVT, &service);
}

// Ends a search: finds the asking block, picks the first record that fits, and either connects
// through BIP_SDP_RESULT_EVT or frees the block and reports failure.
void bip_sdp_cback(tSDP_STATUS status) {
  tBIP_CL_CB* cb = nullptr;
  const uint16_t uuid = bip_cb.sdp_uuid;
  if (uuid == 0x111B) {
    cb = &bip_cb.ip;
  } else if (uuid == 0x111C || uuid == 0x111D) {
    cb = &bip_cb.rs;
  } else {
    return;
  }
  if (level() > 3) LogMsg(kEvt, "bip_sdp_cback status:%d, uuid: 0x%x", status, uuid);
  void* p_db = bip_cb.p_db;
  // Database and uuid leave the shared block before any callback runs, so a new search can be
  // started from there. From here on this function alone must free the database.
  bip_cb.p_db = nullptr;
  bip_cb.sdp_uuid = 0;
  // The role was stopped while the search ran; only the database is left to release.
  if (cb->state == BIP_CS_NULL) {
    GOEP_FreeBuf(&p_db);
    return;
  }
  tBIP_SDP_RESULT res{};
  bool taken = false;
  auto* db = static_cast<tSDP_DISCOVERY_DB*>(p_db);
  // Status 0xFFF4 is treated like 0: what the database holds is still looked through.
  if ((status == 0 || status == 0xFFF4) && db != nullptr && cb->service >= 1 && cb->service <= BIP_NUM_SERVICES) {
    for (tSDP_DISC_REC* rec = SDP_FindServiceInDb(db, uuid, nullptr); rec != nullptr && !taken;
         rec = SDP_FindServiceInDb(db, uuid, rec)) {
      tSDP_PROTOCOL_ELEM elem{};
      // A record without a channel number offers nothing to connect to, so the next one is tried.
      if (!SDP_FindProtocolListElemInRec(rec, 0x0003, &elem) || elem.num_params < 1) continue;
      if (tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0312)) {
        cb->sup_fns = a->attr_value.v.u32;
        if (level() > 4) LogMsg(kDbg, "sup fns:0x%x", cb->sup_fns);
      }
      // Starts clean for each record, so values from a rejected one do not end up in the result.
      res = tBIP_SDP_RESULT{};
      res.uuid = uuid;
      res.sup_fns = cb->sup_fns;
      res.scn = static_cast<uint8_t>(elem.params[0]);
      if (is_ip(cb)) {
        SDP_FindProfileVersionInRec(rec, 0x111A, &res.u.ip.version);
        if (tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0311)) {
          res.u.ip.features = a->attr_value.v.u16;
          const uint16_t mask = bip_target_servers[cb->service - 1].feature;
          if (level() > 3) LogMsg(kEvt, "features:x%x, service: %d/0x%x", res.u.ip.features, cb->service, mask);
          // Rejects a record that lists its features but not the one this service needs: features
          // 0x05 with mask 0x02 give 0, with mask 0x04 they pass. A record without the attribute
          // is accepted.
          if ((res.u.ip.features & mask) == 0) continue;
        }
        if (tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0310)) res.u.ip.caps = a->attr_value.v.u8;
        // The capacity is eight raw bytes; a shorter attribute is left out and the field stays
        // zero.
        if (tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0313); a != nullptr &&
                                                                    SDP_DISC_ATTR_LEN(a->attr_len_type) >= 8) {
          std::memcpy(res.u.ip.capacity, sdp_attr_bytes(a), 8);
        }
        taken = true;
      } else {
        tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0003);
        // The length is compared first, so that memcmp does not read past a shorter attribute.
        // Only the record whose service id equals the one given at start is taken, since a peer
        // may offer several.
        if (a != nullptr && SDP_DISC_ATTR_LEN(a->attr_len_type) == BIP_SERVICE_ID_LEN &&
            std::memcmp(sdp_attr_bytes(a), bip_cb.service_id, BIP_SERVICE_ID_LEN) == 0) {
          std::memcpy(res.u.service_id, bip_cb.service_id, BIP_SERVICE_ID_LEN);
          taken = true;
        }
      }
    }
  }
  // The result holds copies of the values it needs, so the records can go before the user is
  // called.
  GOEP_FreeBuf(&p_db);
  if (taken) {
    bip_report(cb, BIP_IP_SDP_RESULT_EVT, &res, BIP_SUCCESS);
    // The callback may have stopped the role on seeing the result; the connection is started only
    // if the block is still idle.
    if (cb->state == BIP_CS_IDLE) run_data(cb, BIP_SDP_RESULT_EVT, &res);
    return;
  }
  tBIP_CBACK p_cback = cb->p_cback;
  // A failed search ends the role at once. The user gets this one result event and no close event
  // after it.
  free_cblk(cb);
  if (p_cback != nullptr) p_cback(BIP_IP_SDP_RESULT_EVT, const_cast<char*>("Service not found"), BIP_FAIL);
}
