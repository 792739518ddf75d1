// The imaging server roles: the referenced/archived-objects server and the
// responder. Requests go to the user as events; its answers come back as
// GET and PUT responses, with bodies read from and written to local files.
#include <cstring>

#include "bip/bip_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
uint8_t level() { return bip_trace_level.load(std::memory_order_relaxed); }

// One size serves both the request buffers that first_get and proc_put fill and the item array
// lent to the XML parser in parse_descr.
constexpr uint16_t kBufSize = 4112;
// Room for a local file path with its terminator: open_for copies at most 294 characters and
// forces the last byte to zero.
constexpr uint16_t kNameBufSize = 295;
// Marks a GET that the role has no event for; first_get refuses such a request even when its
// function bit is set.
constexpr uint8_t kNoEvt = 0xFF;
// GET request events by op: referenced-objects server, responder.
constexpr uint8_t kIsGetEvt[9] = {8, 9, 10, 11, 12, 13, 14, kNoEvt, kNoEvt};
// Both event tables are indexed by op - 1, so op 1 reads entry 0. The two roles differ in the last
// three entries.
constexpr uint8_t kRpGetEvt[9] = {8, 9, 10, 11, 12, 13, kNoEvt, 16, 17};
// Bytes of request data handed to the user with each event, indexed by op - 1. A zero means the
// event carries none, and it also turns a refusal from FORBIDDEN into BAD_REQUEST. For
// BIP_OP_GET_PART first_get uses kPartData instead.
constexpr uint16_t kGetData[9] = {0, sizeof(tBIP_SR_LIST_REQ), BIP_HANDLE_LEN, sizeof(tBIP_SR_IMG_REQ), BIP_HANDLE_LEN,
                                  sizeof(tBIP_SR_ATT_REQ), 0, 1, 0};
// Indexed by op - 0x80: op 0x84 reads entry 4 and is reported as event 15.
constexpr uint8_t kPutEvt[7] = {18, 19, 20, 21, 15, 22, 23};
constexpr uint16_t kPutData[7] = {sizeof(tBIP_SR_PUT_IMG_REQ), BIP_HANDLE_LEN, sizeof(tBIP_SR_PUT_ATT_REQ),
                                  sizeof(tBIP_SR_DISPLAY_REQ), BIP_HANDLE_LEN, sizeof(tBIP_SR_SERVICE_ID_REQ),
                                  sizeof(tBIP_SR_SERVICE_ID_REQ)};

// The GetPartialImage request, kept as the working area with its progress.
struct PartState {
  // Placed first, so that the buffer passed to the user with the event begins with the plain
  // request.
  tBIP_SR_PART_REQ req;
  // Bytes this operation will send: the requested length, cut by sa_ci_open to what the file holds
  // past the offset.
  uint32_t len;
  // Bytes already placed in responses; sa_ci_read adds to it and ends the operation once it
  // reaches len.
  uint32_t sent;
};
constexpr uint16_t kPartData = sizeof(PartState);

// Actions named by the state table and dispatched by act(); their numeric values show up in the
// "new state" trace.
enum : uint8_t {
  SA_CONNECT,
  SA_PSWD_EVT,
  SA_CLOSE,
  SA_DISABLE,
  SA_OBX_EVT,
  SA_STOP,
  SA_CONN_AUTH,
  SA_PSWD_RSP,
  SA_CI_OPEN,
  SA_CI_READ,
  SA_CI_WRITE,
  SA_GET_RSP,
  SA_PUT_RSP,
  SA_CLOSE_COMPL,
  SA_CI_COMPL,
  SA_IGNORE,
};
// One cell of the state table. The next state is stored before the action runs, so an action may
// still override it, as sa_connect does when it refuses a peer.
struct Row {
  uint8_t act;
  uint8_t next;
};
// Leaves the state as it is; it must stay different from every real state number.
constexpr uint8_t kSame = 0xFF;
constexpr Row N{SA_IGNORE, kSame};
// Rows by state 1..4, columns by event 1..13 (API_START is not in the table).
constexpr Row bip_sr_st_tbl[4][13] = {
    // listen
    {N, N, N, {SA_CONNECT, BIP_SS_CONN}, {SA_PSWD_EVT, BIP_SS_W4_CONN}, {SA_CLOSE, kSame}, N, N, N,
     {SA_DISABLE, kSame}, N, N, N},
    // w4_conn
    {N, N, N, {SA_CONN_AUTH, BIP_SS_CONN}, N, {SA_CLOSE, BIP_SS_LISTEN}, N, N, N, {SA_DISABLE, BIP_SS_LISTEN},
     {SA_PSWD_RSP, kSame}, N, N},
    // connected
    {{SA_CI_OPEN, kSame}, {SA_CI_READ, kSame}, {SA_CI_WRITE, kSame}, N, N, {SA_CLOSE, BIP_SS_CLOSING},
     {SA_OBX_EVT, kSame}, N, N, {SA_STOP, BIP_SS_CLOSING}, N, {SA_GET_RSP, kSame}, {SA_PUT_RSP, kSame}},
    // closing
    {{SA_CI_COMPL, BIP_SS_LISTEN}, {SA_CLOSE_COMPL, BIP_SS_LISTEN}, {SA_CLOSE_COMPL, BIP_SS_LISTEN}, N, N,
     {SA_CLOSE, kSame}, N, {SA_CLOSE_COMPL, BIP_SS_LISTEN}, N, N, N, N, N},
};

// The role is kept from bit 6 upwards: a stored 0x80 yields role 2.
tBIP_ROLE role_of(const tBIP_SR_CB* cb) { return static_cast<tBIP_ROLE>(cb->role >> 6); }
// Combines the block's role with the event, so that the answer to a file call-out names the server
// it belongs to.
uint16_t evt_of(const tBIP_SR_CB* cb, tBIP_INT_EVT e) { return bip_msg_evt(role_of(cb), e); }
// The responder is recognised by the address of its single block; any other block is treated as
// the secondary server.
bool is_rp(const tBIP_SR_CB* cb) { return cb == &bip_cb.rp; }

void run(tBIP_SR_CB* cb, tBIP_INT_EVT evt, BT_HDR* p_msg) { bip_sr_sm_execute(cb, evt, p_msg); }

// Drops whatever packet the block still holds before it asks for another, so that one is owned at
// a time. Returns null when none can be had, which the callers turn into an error response.
BT_HDR* new_pkt(tBIP_SR_CB* cb) {
  bip_free_obx_pkt(&cb->obx);
  cb->obx.p_pkt = OBX_HdrInit(cb->obx_handle, BIP_PKT_SIZE);
  return cb->obx.p_pkt;
}
// Hands the packet over to the caller and clears the descriptor. Without the clearing, a later
// bip_free_obx_pkt would free a packet that OBX already has.
BT_HDR* take_pkt(tBIP_SR_CB* cb) {
  BT_HDR* p = cb->obx.p_pkt;
  cb->obx = tBIP_PKT_DESC{};
  return p;
}
// Starts the body header in the held packet and records where its bytes go and how many fit. Other
// headers have to be added before this call, since the body takes the room that remains. On
// failure the size is 0 and the result false.
bool open_body(tBIP_SR_CB* cb) {
  uint16_t room = 0;
  cb->obx.p_start = cb->obx.p_pkt != nullptr ? OBX_AddBodyStart(cb->obx.p_pkt, &room) : nullptr;
  cb->obx.size = cb->obx.p_start != nullptr ? room : 0;
  return cb->obx.p_start != nullptr;
}

// The Type header's text without its terminator matches the row's exactly.
bool type_is(BT_HDR* p_pkt, const char* p_type) {
  uint8_t* p = nullptr;
  uint16_t len = 0;
  // A packet without a Type header matches no operation, just like a table row without a type.
  if (p_type == nullptr || !OBX_ReadTypeHdr(p_pkt, &p, &len) || p == nullptr) return false;
  while (len > 0 && p[len - 1] == 0) --len;
  // Comparing the lengths first keeps memcmp inside both strings and stops a mere prefix from
  // matching.
  return len == std::strlen(p_type) && std::memcmp(p, p_type, len) == 0;
}

// Reads the Name header as a terminated string. The buffer starts out empty and its last byte is
// forced to zero, so a missing header gives "" and a long name stays terminated; max counts the
// terminator.
void read_name(BT_HDR* p_pkt, char* p_out, uint16_t max) {
  p_out[0] = 0;
  OBX_ReadUtf8NameHdr(p_pkt, reinterpret_cast<uint8_t*>(p_out), max);
  p_out[max - 1] = 0;
}

// Parses the XML image descriptor header into p_out. The caller zeroes p_out beforehand, because a
// missing or empty header, or a failed allocation, leaves it untouched. cb->p_xml is borrowed as
// the parser's working area and released at the end, so it must not hold a PartState at this
// point.
void parse_descr(tBIP_SR_CB* cb, BT_HDR* p_pkt, void* p_out, size_t out_len) {
  uint8_t* p = nullptr;
  uint16_t len = 0;
  if (!OBX_ReadByteStrHdr(p_pkt, BIP_HI_IMG_DESCR, &p, &len, 0) || p == nullptr || len == 0) return;
  tBIP_XP_CB* xp = bip_xp_init(&cb->p_xml);
  auto* items = static_cast<tBIP_XP_ITEM*>(GKI_getbuf(kBufSize));
  if (xp != nullptr && items != nullptr) bip_xp_parse(xp, p, len, items, 86, p_out, out_len);
  if (items != nullptr) GKI_freebuf(items);
  GOEP_FreeBuf(&cb->p_xml);
}

void read_file(tBIP_SR_CB* cb) {
  // The flag goes up before the call-out, so that an answer arriving at once still finds it set.
  // While it is set, aborts and closes are put off, because the application may still be writing
  // into the packet.
  cb->op_sts |= BIP_OPS_CO;
  if (bip_cb.p_read == nullptr) {
    // With no read function registered, a failure is answered on the application's behalf: status
    // 1 and no bytes, which sa_ci_read turns into an error response that ends the GET.
    GOEP_ReadRsp(static_cast<uint32_t>(cb->fd), 1, 0, evt_of(cb, BIP_CI_READ_EVT));
    return;
  }
  bip_cb.p_read(cb->fd, cb->obx.p_start, cb->obx.size, evt_of(cb, BIP_CI_READ_EVT), cb->app_id);
}

// Hands body bytes to the application to write. The pointer refers into the packet held in
// cb->obx, which therefore has to live until sa_ci_write releases it.
void write_body(tBIP_SR_CB* cb, const uint8_t* p, uint16_t len) {
  cb->op_sts |= BIP_OPS_CO;
  if (bip_cb.p_write == nullptr) {
    // Status 1 makes sa_ci_write fail the PUT, so the peer gets a response even without a write
    // function.
    GOEP_WriteRsp(static_cast<uint32_t>(cb->fd), 1, evt_of(cb, BIP_CI_WRITE_EVT));
    return;
  }
  bip_cb.p_write(cb->fd, p, len, evt_of(cb, BIP_CI_WRITE_EVT), cb->app_id);
}

// Releases all that an operation holds: packet, XML area, file and name. If an abort was put off
// because of a running call-out, this is where its response and event are finally sent.
void cleanup_op(tBIP_SR_CB* cb) {
  bip_free_obx_pkt(&cb->obx);
  GOEP_FreeBuf(&cb->p_xml);
  bip_close_fd(&cb->fd, cb->app_id);
  if (cb->b_op == BIP_OP_ABORTING) {
    OBX_AbortRsp(cb->obx_handle, OBX_RSP_OK, nullptr);
    bip_report(cb, BIP_SR_ABORT_EVT, cb->p_name, BIP_SUCCESS);
  }
  // Freed after the abort event, which passes the name to the user.
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
  cb->b_op = 0;
  // The disable request outlives the operation, since sa_close_compl tests it after this call to
  // decide whether to stop the server.
  cb->op_sts &= BIP_OPS_DISABLE;
}

bool verify_target(tBIP_SR_CB* cb, BT_HDR* p_pkt) {
  // Cleared first, so that a refused target leaves service 0, which is the failure result.
  cb->service = 0;
  cb->sup_fns = 0;
  uint8_t* p = nullptr;
  uint16_t len = 0;
  if (OBX_ReadTargetHdr(p_pkt, &p, &len, 0) && p != nullptr && len == 16) {
    for (tBIP_SERVICE s = BIP_SERVICE_PUSH; s <= BIP_SERVICE_DISPLAY; ++s) {
      const tBIP_SERVICE_DEF& d = bip_target_servers[s - 1];
      if (std::memcmp(d.target, p, 16) != 0) continue;
      // A known target is accepted only if its feature was offered at start. The functions become
      // the overlap of the offered set and the service's maximum: offering x1E3 against a maximum
      // of x1E1 would leave x1E1.
      if ((d.feature & bip_cb.sup_ft) != 0) {
        cb->service = s;
        cb->sup_fns = bip_cb.sup_fns & bip_rr_max_funcs[s - 1];
      }
      break;
    }
  }
  if (level() > 4) {
    LogMsg(kDbg, "bip_verify_target service:%d, sup_ft:x%x, sup_fns:x%x", cb->service, bip_cb.sup_ft, cb->sup_fns);
  }
  return cb->service != 0;
}

// The referenced-objects server serves the initiator's peer only.
bool peer_allowed(const tBIP_SR_CB* cb, const BD_ADDR peer) {
  if (is_rp(cb)) return true;
  // Without a connected initiator no peer passes, whatever its address.
  return bip_cb.ip.state == BIP_CS_CONN && std::memcmp(bip_cb.ip.bd_addr, peer, sizeof(BD_ADDR)) == 0;
}

// --- actions -------------------------------------------------------------------------------

void sa_connect(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  // The responder's check comes first because it also chooses the service and its functions, which
  // the Who header and later requests depend on. The other server was started with its own target,
  // so only the peer address is checked here.
  const bool ok = (is_rp(cb) ? verify_target(cb, m->p_pkt) : true) && peer_allowed(cb, m->param.conn.peer_addr);
  if (level() > 4) LogMsg(kDbg, "bip_sa_connect sup_fns:x%x", cb->sup_fns);
  if (!ok) {
    if (level() != 0) LOGMSG_LIMITED(kErr, "bip: CONNECT refused");
    // The table has already moved the block to connected, so a refusal has to put it back before
    // answering.
    cb->state = BIP_SS_LISTEN;
    OBX_ConnectRsp(m->handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  cb->obx_handle = m->handle;
  BT_HDR* pkt = OBX_HdrInit(m->handle, BIP_CONN_PKT_SIZE);
  // If no packet can be had, the connection is still accepted, just without the Who header. The
  // index needs a non-zero service, set by verify_target or at server start.
  if (pkt != nullptr) OBX_AddWhoHdr(pkt, bip_target_servers[cb->service - 1].target, 16);
  OBX_ConnectRsp(m->handle, OBX_RSP_OK, pkt);
  bip_report(cb, BIP_SR_OPEN_EVT, m->param.conn.peer_addr, BIP_SUCCESS);
}

void sa_pswd_evt(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  // The target is checked before the user is asked for a password, and the service chosen here
  // stays in force, because sa_conn_auth does not check it again.
  const bool ok = is_rp(cb) ? verify_target(cb, m->p_pkt) : true;
  if (level() > 4) LogMsg(kDbg, "bip_sa_pswd_evt sup_fns:x%x", cb->sup_fns);
  if (!ok) {
    cb->state = BIP_SS_LISTEN;
    // An empty password answers the request, so the OBX layer is not left waiting for one.
    OBX_Password(m->handle, nullptr, 0, nullptr, 0);
    return;
  }
  uint8_t* p_uid = nullptr;
  uint8_t uid_len = 0;
  BOOLEAN challenged = FALSE;
  uint8_t option = 0;
  uint8_t flag = 0;
  // The user sees bit 0 of the option, and only if the peer sent a challenge: option 3 gives flag
  // 1, option 2 gives 0.
  if (OBX_ReadAuthParams(m->p_pkt, &p_uid, &uid_len, &challenged, &option) && challenged) flag = option & 1;
  bip_report(cb, BIP_SR_AUTH_EVT, &flag, BIP_SUCCESS);
}

// Passes the user's credentials on to OBX. The state stays at w4_conn, and the connect event that
// follows runs sa_conn_auth.
void sa_pswd_rsp(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_AUTH_MSG*>(p_msg);
  OBX_Password(cb->obx_handle, m->p_password, m->password_len, m->p_userid, m->userid_len);
}

void sa_conn_auth(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  // The service was settled by sa_pswd_evt, so what remains is to keep the handle and report the
  // open.
  cb->obx_handle = m->handle;
  bip_report(cb, BIP_SR_OPEN_EVT, m->param.conn.peer_addr, BIP_SUCCESS);
}

void proc_abort(tBIP_SR_CB* cb) {
  if (level() > 4) LogMsg(kDbg, "bip_sa_proc_abort b_op:x%x, op_sts:x%x", cb->b_op, cb->op_sts);
  // The application still has the packet or the file in use, so nothing may be freed yet. The mark
  // makes the file answer run cleanup_op, which then sends the abort response.
  if (cb->b_op != 0 && (cb->op_sts & BIP_OPS_CO)) {
    cb->b_op = BIP_OP_ABORTING;
    return;
  }
  // An abort with no operation running is answered to the peer but not reported to the user.
  const bool had = cb->b_op != 0;
  cb->b_op = 0;
  bip_free_obx_pkt(&cb->obx);
  GOEP_FreeBuf(&cb->p_xml);
  bip_close_fd(&cb->fd, cb->app_id);
  OBX_AbortRsp(cb->obx_handle, OBX_RSP_OK, nullptr);
  // The event passes the file name, so it has to precede the release of p_name.
  if (had) bip_report(cb, BIP_SR_ABORT_EVT, cb->p_name, BIP_SUCCESS);
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
  cb->op_sts &= BIP_OPS_DISABLE;
}

// Starts a GET: finds the operation by its type, checks it against the connection's functions,
// gathers the request headers and reports them. No success response is sent here; the user's
// answer comes back through sa_get_rsp.
void first_get(tBIP_SR_CB* cb, tBIP_OBX_MSG* m) {
  int row = -1;
  for (int i = 0; i < 9; ++i) {
    if (type_is(m->p_pkt, bip_get_op_array[i].p_type)) {
      row = i;
      break;
    }
  }
  const uint32_t fn = row >= 0 ? bip_get_op_array[row].fn : 0;
  const uint8_t evt = row >= 0 ? (is_rp(cb) ? kRpGetEvt : kIsGetEvt)[row] : kNoEvt;
  // The size covers the whole PartState for a partial GET, so that the progress fields are zeroed
  // along with the request.
  const uint16_t size = row < 0 ? 0 : row == BIP_OP_GET_PART - 1 ? kPartData : kGetData[row];
  // Row 0 becomes op 1, and an unmatched type (-1) becomes 0, meaning no operation.
  cb->b_op = static_cast<tBIP_OP>(row + 1);
  cb->op_sts &= BIP_OPS_DISABLE;
  if (level() > 4) LogMsg(kDbg, "b_op:x%x, fns:x%x, fn:x%x", cb->b_op, cb->sup_fns, fn);
  // An unknown type has fn 0 and so always fails the mask test. kNoEvt catches operations that
  // belong to the other role.
  if ((fn & cb->sup_fns) == 0 || evt == kNoEvt) {
    cb->b_op = 0;
    // A known operation with request data is answered FORBIDDEN; an unknown type, or one without
    // data, BAD_REQUEST.
    OBX_GetRsp(m->handle, size != 0 ? OBX_RSP_FORBIDDEN : OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  uint8_t* buf = nullptr;
  if (size != 0) {
    buf = static_cast<uint8_t*>(GKI_getbuf(kBufSize));
    if (buf == nullptr) {
      cb->b_op = 0;
      OBX_GetRsp(m->handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
      return;
    }
    // Headers the peer left out then read as zero or as an empty string.
    std::memset(buf, 0, size);
    switch (cb->b_op) {
      case BIP_OP_GET_LIST: {
        auto* d = reinterpret_cast<tBIP_SR_LIST_REQ*>(buf);
        const uint8_t tags[] = {BIP_APH_NB_RET_HANDLES, BIP_APH_LIST_START_OFFSET, BIP_APH_LATEST_IMGS};
        uint8_t* v[3] = {};
        // The three parameters are taken together or not at all; with one missing, count, offset
        // and flag all stay 0.
        if (bip_int_read_app_params(m->p_pkt, tags, 3, v) == 3) {
          d->nb_returned = static_cast<uint16_t>(bip_int_aph_value(v[0], 2));
          d->start_offset = static_cast<uint16_t>(bip_int_aph_value(v[1], 2));
          d->latest = static_cast<uint8_t>(bip_int_aph_value(v[2], 1));
        }
        parse_descr(cb, m->p_pkt, &d->filter, sizeof d->filter);
        break;
      }
      case BIP_OP_GET_PROPS:
        bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(buf));
        break;
      case BIP_OP_GET_THM:
        bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(buf));
        // Marks an operation whose body comes from a local file, so that proc_get continues it by
        // reading the file instead of the XML object.
        cb->op_sts |= BIP_OPS_FILE;
        break;
      case BIP_OP_GET_IMG: {
        auto* d = reinterpret_cast<tBIP_SR_IMG_REQ*>(buf);
        bip_int_read_img_hdl_hdr(m->p_pkt, d->handle);
        // The pointer leads into this same buffer, which is freed right after the event, so the
        // user must copy the descriptor to keep it.
        d->p_desc = &d->desc;
        parse_descr(cb, m->p_pkt, &d->desc, sizeof d->desc);
        cb->op_sts |= BIP_OPS_FILE;
        break;
      }
      case BIP_OP_GET_ATT: {
        auto* d = reinterpret_cast<tBIP_SR_ATT_REQ*>(buf);
        read_name(m->p_pkt, d->name, 200);
        bip_int_read_img_hdl_hdr(m->p_pkt, d->handle);
        cb->op_sts |= BIP_OPS_FILE;
        break;
      }
      case BIP_OP_GET_PART: {
        auto* d = reinterpret_cast<PartState*>(buf);
        read_name(m->p_pkt, d->req.name, 200);
        const uint8_t tags[] = {BIP_APH_PARTIAL_LEN, BIP_APH_PARTIAL_OFFSET};
        uint8_t* v[2] = {};
        // Length and offset are needed as a pair; otherwise both stay 0.
        if (bip_int_read_app_params(m->p_pkt, tags, 2, v) == 2) {
          d->req.length = bip_int_aph_value(v[0], 4);
          d->req.offset = bip_int_aph_value(v[1], 4);
        }
        cb->op_sts |= BIP_OPS_FILE;
        break;
      }
      case BIP_OP_GET_MONITOR: {
        const uint8_t tags[] = {BIP_APH_STORE_FLAG};
        uint8_t* v[1] = {};
        bip_int_read_app_params(m->p_pkt, tags, 1, v);
        buf[0] = static_cast<uint8_t>(bip_int_aph_value(v[0], 1));
        break;
      }
      default:
        break;
    }
  }
  // Drops anything left in the XML area, which for a partial GET is about to receive this buffer.
  GOEP_FreeBuf(&cb->p_xml);
  bip_report(cb, evt, buf, BIP_SUCCESS);
  // b_op is read again after the event, so the buffer is kept only while the partial GET is still
  // running. From here on end_get or cleanup_op frees it.
  if (buf != nullptr && cb->b_op == BIP_OP_GET_PART) {
    cb->p_xml = buf;  // kept for the rest of the operation
  } else if (buf != nullptr) {
    GKI_freebuf(buf);
  }
}

// Sends a GET response and closes the operation unless more is to follow. CONTINUE leaves b_op and
// the XML area alone, so that the peer's next GET resumes from them. The done event is reported
// for OK, not for errors.
void end_get(tBIP_SR_CB* cb, uint8_t code, BT_HDR* pkt) {
  OBX_GetRsp(cb->obx_handle, code, pkt);
  if (code == OBX_RSP_CONTINUE) return;
  cb->b_op = 0;
  GOEP_FreeBuf(&cb->p_xml);
  if (code == OBX_RSP_OK) bip_report(cb, BIP_SR_GET_DONE_EVT, nullptr, BIP_SUCCESS);
}

void proc_get(tBIP_SR_CB* cb, tBIP_OBX_MSG* m) {
  if (cb->b_op == 0) {
    first_get(cb, m);
    return;
  }
  if (level() > 4) LogMsg(kDbg, "bip_sa_proc_get b_op:x%x, op_sts:x%x", cb->b_op, cb->op_sts);
  if (cb->b_op == BIP_OP_ABORTING || (cb->op_sts & BIP_OPS_CO)) {
    // A GET while a file call-out runs (or an abort waits) is not the peer's to make.
    if (level() != 0) LOGMSG_LIMITED(kErr, "bip: GET while busy, op:x%x", cb->b_op);
    return;
  }
  if (cb->op_sts & BIP_OPS_FILE) {
    if (cb->fd == -1) {
      // Still waiting for the user's answer.
      OBX_GetRsp(cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
      return;
    }
    // Each further GET needs a fresh packet, as the last one went out with its response.
    if (new_pkt(cb) == nullptr || !open_body(cb)) {
      bip_close_fd(&cb->fd, cb->app_id);
      end_get(cb, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
      return;
    }
    if (cb->b_op == BIP_OP_GET_PART && cb->p_xml != nullptr) {
      const auto* ps = static_cast<PartState*>(cb->p_xml);
      // Limits the read to what is still owed: with len 10000 and sent 9500, 500 bytes are asked
      // for even if the packet has more room. The cast cannot lose bits, since left is below a
      // 16-bit size there.
      const uint32_t left = ps->len - ps->sent;
      if (left < cb->obx.size) cb->obx.size = static_cast<uint16_t>(left);
      if (level() > 4) LogMsg(kDbg, "len req:%u, so far:%u room:%d", ps->len, ps->sent, cb->obx.size);
    }
    read_file(cb);
    return;
  }
  // No object is being sent in pieces. A status GET is a poll, so the user is asked again; for
  // other operations there is nothing to continue from.
  if (cb->p_xml == nullptr) {
    if (cb->b_op == BIP_OP_GET_STATUS) {
      bip_report(cb, BIP_SR_GET_STATUS_EVT, nullptr, BIP_SUCCESS);
    } else {
      end_get(cb, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    }
    return;
  }
  if (new_pkt(cb) == nullptr) {
    end_get(cb, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  // Stays in force if the operation has no XML object or its body cannot be opened.
  uint8_t code = OBX_RSP_FORBIDDEN;
  if (cb->b_op == BIP_OP_GET_LIST) {
    // The null argument means that no new object is supplied and the builder goes on with what
    // cb->p_xml holds.
    code = bip_bld_img_list(&cb->obx, &cb->p_xml, nullptr);
  } else if (cb->b_op == BIP_OP_GET_PROPS && open_body(cb)) {
    code = bip_bld_img_props(&cb->obx, &cb->p_xml, nullptr);
  } else if (cb->b_op == BIP_OP_GET_CAPS && open_body(cb)) {
    code = bip_bld_img_caps(&cb->obx, &cb->p_xml, nullptr);
  }
  // BIP_BLD_FAIL is an internal result and must not reach the peer as a response code.
  if (code == BIP_BLD_FAIL) code = OBX_RSP_INTERNAL_SERVER_ERROR;
  end_get(cb, code, take_pkt(cb));
}

// Handles both the first packet of a PUT and those that follow. The first identifies the operation
// and is reported to the user; later ones just feed body data to the open file.
void proc_put(tBIP_SR_CB* cb, tBIP_OBX_MSG* m) {
  if (level() > 4) LogMsg(kDbg, "bip_sa_proc_put b_op:x%x, op_sts:x%x", cb->b_op, cb->op_sts);
  uint8_t* p_body = nullptr;
  uint16_t body_len = 0;
  BOOLEAN end = FALSE;
  const uint8_t bodies = m->p_pkt != nullptr ? OBX_ReadBodyHdr(m->p_pkt, &p_body, &body_len, &end) : 0;
  if (cb->b_op != 0) {
    // More data is acceptable only with a file open and the previous write answered. Otherwise the
    // held packet could be replaced while the application still reads from it.
    if (cb->b_op == BIP_OP_ABORTING || (cb->op_sts & BIP_OPS_CO) || !(cb->op_sts & BIP_OPS_FILE) ||
        cb->fd == -1) {
      if (level() != 0) LOGMSG_LIMITED(kErr, "bip: PUT while busy, op:x%x", cb->b_op);
      OBX_PutRsp(cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    if (bodies != 1) {
      OBX_PutRsp(cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    // Remembered until the write is answered, when sa_ci_write decides between asking for more and
    // reporting the PUT as done.
    if (m->param.put.final) cb->op_sts |= BIP_OPS_FINAL;
    bip_free_obx_pkt(&cb->obx);
    cb->obx.p_pkt = m->p_pkt;
    // Ownership moves to the block. Without the null, bip_sr_sm_execute would free the packet on
    // return while the body is still being written.
    m->p_pkt = nullptr;
    write_body(cb, p_body, body_len);
    return;
  }
  int row = -1;
  for (int i = 0; i < 7; ++i) {
    if (type_is(m->p_pkt, bip_put_op_array[i].p_type)) {
      row = i;
      break;
    }
  }
  // An image PUT marked as delete and without a body is a delete request. The row is switched
  // before the function bit, data size and event are looked up from it.
  if (row == BIP_OP_PUT_IMG - 0x80 && m->param.put.type == OBX_PT_DELETE && bodies == 0) row = BIP_OP_DELETE - 0x80;
  const uint32_t fn = row >= 0 ? bip_put_op_array[row].fn : 0;
  const uint16_t size = row >= 0 ? kPutData[row] : 0;
  // The top bit marks PUT operations, so row 0 becomes 0x80; sa_ci_open relies on this to tell the
  // directions apart.
  cb->b_op = static_cast<tBIP_OP>(row >= 0 ? 0x80 + row : 0);
  cb->op_sts &= BIP_OPS_DISABLE;
  if (level() > 4) LogMsg(kDbg, "b_op:x%x, fns:x%x, fn:x%x", cb->b_op, cb->sup_fns, fn);
  if ((fn & cb->sup_fns) == 0) {
    cb->b_op = 0;
    // Each known PUT has request data, so BAD_REQUEST goes to unknown types and FORBIDDEN to known
    // ones that are not offered.
    OBX_PutRsp(m->handle, size != 0 ? OBX_RSP_FORBIDDEN : OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  auto* buf = static_cast<uint8_t*>(GKI_getbuf(kBufSize));
  if (buf == nullptr) {
    cb->b_op = 0;
    OBX_PutRsp(m->handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  std::memset(buf, 0, size);
  switch (cb->b_op) {
    case BIP_OP_PUT_IMG: {
      auto* d = reinterpret_cast<tBIP_SR_PUT_IMG_REQ*>(buf);
      read_name(m->p_pkt, d->name, sizeof d->name);
      cb->op_sts |= BIP_OPS_FILE;
      parse_descr(cb, m->p_pkt, &d->desc, sizeof d->desc);
      break;
    }
    case BIP_OP_PUT_THM:
      bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(buf));
      cb->op_sts |= BIP_OPS_FILE;
      break;
    case BIP_OP_PUT_ATT: {
      auto* d = reinterpret_cast<tBIP_SR_PUT_ATT_REQ*>(buf);
      bip_int_read_img_hdl_hdr(m->p_pkt, d->handle);
      cb->op_sts |= BIP_OPS_FILE;
      parse_descr(cb, m->p_pkt, &d->att, sizeof d->att);
      break;
    }
    case BIP_OP_REMOTE_DISP: {
      auto* d = reinterpret_cast<tBIP_SR_DISPLAY_REQ*>(buf);
      const uint8_t tags[] = {BIP_APH_REMOTE_DISP};
      uint8_t* v[1] = {};
      bip_int_read_app_params(m->p_pkt, tags, 1, v);
      d->value = static_cast<uint8_t>(bip_int_aph_value(v[0], 1));
      bip_int_read_img_hdl_hdr(m->p_pkt, d->handle);
      // Points into the request buffer and so is valid just for the length of the event.
      d->p_handle = d->handle;
      break;
    }
    case BIP_OP_DELETE:
      bip_int_read_img_hdl_hdr(m->p_pkt, reinterpret_cast<char*>(buf));
      break;
    default: {  // StartPrint, StartArchive
      auto* d = reinterpret_cast<tBIP_SR_SERVICE_ID_REQ*>(buf);
      // StartPrint brings a body that goes to a file; StartArchive does not set the flag.
      if (cb->b_op == BIP_OP_START_PRINT) cb->op_sts |= BIP_OPS_FILE;
      // Records that a referenced-objects session was asked for. While it stays 1, a status GET
      // can be answered CONTINUE, and closing the connection ends that session.
      bip_cb.ref_obj_st = 1;
      const uint8_t tags[] = {BIP_APH_SERVICE_ID};
      uint8_t* v[1] = {};
      // Copied only when the tag is present; otherwise the service ID stays all zero.
      if (bip_int_read_app_params(m->p_pkt, tags, 1, v) == 1) std::memcpy(d->service_id, v[0], BIP_SERVICE_ID_LEN);
      d->zero = 0;
      break;
    }
  }
  if (m->param.put.final) cb->op_sts |= BIP_OPS_FINAL;
  // The first packet may already carry body data, but the file has no name yet. The packet is kept
  // until the user names the file and sa_ci_open writes it. For other operations it stays with the
  // message and is freed there.
  if (cb->op_sts & BIP_OPS_FILE) {
    bip_free_obx_pkt(&cb->obx);
    cb->obx.p_pkt = m->p_pkt;
    m->p_pkt = nullptr;
  }
  // No response goes out here; the peer is answered once the user calls back through sa_put_rsp.
  bip_report(cb, kPutEvt[row], buf, BIP_SUCCESS);
  GKI_freebuf(buf);
}

void sa_obx_evt(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  switch (m->obx_event) {
    case OBX_DISCONNECT_REQ_EVT:
    case OBX_SETPATH_REQ_EVT:
      OBX_DisconnectRsp(m->handle, OBX_RSP_OK, nullptr);
      // The block stays in the connected state; the move to closing comes with the separate close
      // event.
      cleanup_op(cb);
      break;
    case OBX_PUT_REQ_EVT:
      proc_put(cb, m);
      break;
    case OBX_GET_REQ_EVT:
      proc_get(cb, m);
      break;
    case OBX_ABORT_REQ_EVT:
      proc_abort(cb);
      break;
    case OBX_TIMEOUT_EVT:
      bip_report(cb, BIP_SR_TIMEOUT_EVT, nullptr, BIP_SUCCESS);
      break;
    default:
      break;
  }
}

// Asks the application to open a file for the current operation. The name is copied into the block
// because the call-out gets a pointer to it and the abort event reports it.
void open_for(tBIP_SR_CB* cb, const char* p_file, uint16_t flags) {
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
  cb->p_name = static_cast<char*>(GKI_getbuf(kNameBufSize));
  cb->op_sts |= BIP_OPS_CO | BIP_OPS_FILE;
  if (cb->p_name == nullptr || bip_cb.p_open == nullptr) {
    // With no memory for the name or no open function, a failed answer is made up here, so
    // sa_ci_open still ends the operation and answers the peer.
    GOEP_OpenRsp(static_cast<uint32_t>(-1), 1, 0, evt_of(cb, BIP_CI_OPEN_EVT));
    return;
  }
  std::strncpy(cb->p_name, p_file, kNameBufSize - 1);
  cb->p_name[kNameBufSize - 1] = 0;
  bip_cb.p_open(cb->p_name, flags, 0, evt_of(cb, BIP_CI_OPEN_EVT), cb->app_id);
}

void sa_get_rsp(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_API_MSG*>(p_msg);
  const tBIP_OP op = static_cast<tBIP_OP>(m->hdr.layer_specific);
  if (level() > 4) LogMsg(kDbg, "bip_sa_get_rsp op:%x, api:%x, op_sts:%x", cb->b_op, op, cb->op_sts);
  // An answer to another operation than the running one, or one without data, is reported back to
  // the user; the running operation is left untouched.
  if (op != cb->b_op || m->p_data == nullptr) {
    bip_report_text(cb, BIP_SR_API_ERR_EVT, "Bad Get Op", BIP_FAIL);
    return;
  }
  if (new_pkt(cb) == nullptr) {
    end_get(cb, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  uint8_t code = OBX_RSP_FORBIDDEN;
  const char* p_file = nullptr;
  switch (op) {
    case BIP_OP_GET_CAPS:
      code = open_body(cb) ? bip_bld_img_caps(&cb->obx, &cb->p_xml, static_cast<const tBIP_IMAGING_CAPS*>(m->p_data))
                           : BIP_BLD_FAIL;
      break;
    case BIP_OP_GET_LIST: {
      const auto* r = static_cast<const tBIP_IMG_LIST*>(m->p_data);
      // A tag, a length of 2, then the count with its high byte first: 300 handles give 1 and 44.
      uint8_t aph[4] = {BIP_APH_NB_RET_HANDLES, 2, static_cast<uint8_t>(r->count >> 8), static_cast<uint8_t>(r->count)};
      OBX_AddByteStrHdr(cb->obx.p_pkt, OBX_HI_APP_PARMS, aph, sizeof aph);
      // The filter goes in ahead of the list, since the body has to be the last header.
      bip_bld_img_hdl_desc(cb->obx.p_pkt, &r->filter);
      code = bip_bld_img_list(&cb->obx, &cb->p_xml, r);
      break;
    }
    case BIP_OP_GET_PROPS: {
      const auto* r = static_cast<const tBIP_GET_PROPS_RSP*>(m->p_data);
      code = r->rsp_code;
      // The properties are built just for OK; another code goes out with no body.
      if (code == OBX_RSP_OK) code = open_body(cb) ? bip_bld_img_props(&cb->obx, &cb->p_xml, &r->props) : BIP_BLD_FAIL;
      break;
    }
    case BIP_OP_GET_IMG:
    case BIP_OP_GET_THM:
    case BIP_OP_GET_ATT:
    case BIP_OP_GET_PART: {
      const auto* r = static_cast<const tBIP_FILE_RSP*>(m->p_data);
      // The path is merely noted here; below, OK opens the file and any other code ends the GET
      // without it.
      p_file = r->local;
      code = r->rsp_code;
      break;
    }
    case BIP_OP_GET_MONITOR: {
      const auto* r = static_cast<const tBIP_GET_MONITOR_RSP*>(m->p_data);
      // The handle is added now, because the body is opened when the file is. If the user names no
      // file, the response carries the handle alone.
      bip_int_add_img_hdl_hdr(cb->obx.p_pkt, r->p_handle);
      p_file = r->local;
      code = OBX_RSP_OK;
      break;
    }
    case BIP_OP_GET_STATUS: {
      code = *static_cast<const uint8_t*>(m->p_data);
      // Zero leaves the result to ref_obj_st: 1 is still under way and gives CONTINUE, 2 is
      // finished and gives OK once before it is reset to 0, and anything else gives
      // PRECONDITION_FAILED.
      if (code == 0) {
        if (bip_cb.ref_obj_st == 1) {
          code = OBX_RSP_CONTINUE;
        } else if (bip_cb.ref_obj_st == 2) {
          code = OBX_RSP_OK;
          bip_cb.ref_obj_st = 0;
        } else {
          code = OBX_RSP_PRECONDITION_FAILED;
        }
      }
      if (level() > 4) LogMsg(kDbg, "rsp_code:x%x, reqd:%d", code, bip_cb.ref_obj_st);
      break;
    }
    default:
      break;
  }
  // The object could not be built, so both sides are told: the user by an error event, the peer by
  // an error response. The operation is closed first.
  if (code == BIP_BLD_FAIL) {
    cb->b_op = 0;
    bip_free_obx_pkt(&cb->obx);
    GOEP_FreeBuf(&cb->p_xml);
    bip_report_text(cb, BIP_SR_API_ERR_EVT, "Bad XML object", BIP_FAIL);
    OBX_GetRsp(cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  if (p_file != nullptr) {
    if (code == OBX_RSP_OK) {
      // open_for frees cb->p_name before it copies the new path, so a local copy keeps the path
      // valid even if the user passed that very pointer.
      char file[kNameBufSize];
      std::strncpy(file, p_file, sizeof file - 1);
      file[sizeof file - 1] = 0;
      open_for(cb, file, 0);
      return;
    }
    bip_free_obx_pkt(&cb->obx);
    end_get(cb, code, nullptr);
    return;
  }
  // If the object did not fit in one packet the code is CONTINUE, and proc_get sends the rest on
  // the peer's next GET.
  end_get(cb, code, take_pkt(cb));
}

void sa_put_rsp(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_API_MSG*>(p_msg);
  const tBIP_OP op = static_cast<tBIP_OP>(m->hdr.layer_specific);
  if (level() > 4) LogMsg(kDbg, "bip_sa_put_rsp op:%x, api:%x, op_sts:%x", cb->b_op, op, cb->op_sts);
  // There must be an operation waiting for the user, with no abort pending and no file call-out
  // running.
  if (cb->b_op == 0 || cb->b_op == BIP_OP_ABORTING || (cb->op_sts & BIP_OPS_CO)) {
    bip_report_text(cb, BIP_SR_API_ERR_EVT, "Bad Put Op", BIP_FAIL);
    return;
  }
  if (op == BIP_OP_PUT_FILE) {
    // The first file answer names the file, and opening it starts the writing of the packet kept
    // by proc_put.
    if ((cb->op_sts & BIP_OPS_FILE) && m->p_data != nullptr && cb->fd == -1) {
      open_for(cb, static_cast<const char*>(m->p_data), 0x1101);
      return;
    }
    // Otherwise the answer means the held data is not wanted or no file is needed. Its packet is
    // dropped and the peer asked for more, or, after the final packet, the PUT is reported as
    // done.
    bip_free_obx_pkt(&cb->obx);
    if (!(cb->op_sts & BIP_OPS_FINAL)) {
      OBX_PutRsp(cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
      return;
    }
    bip_close_fd(&cb->fd, cb->app_id);
    GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
    // b_op stays set, because the peer still waits for the final response that the user gives next
    // with the operation's own code.
    bip_report(cb, BIP_SR_PUT_DONE_EVT, nullptr, BIP_SUCCESS);
    return;
  }
  if (op != cb->b_op || m->p_data == nullptr) {
    bip_report_text(cb, BIP_SR_API_ERR_EVT, "Bad Put Op", BIP_FAIL);
    return;
  }
  bip_free_obx_pkt(&cb->obx);
  bip_close_fd(&cb->fd, cb->app_id);
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
  if (op == BIP_OP_PUT_IMG || op == BIP_OP_REMOTE_DISP) {
    const auto* r = static_cast<const tBIP_HDL_RSP*>(m->p_data);
    BT_HDR* pkt = OBX_HdrInit(cb->obx_handle, BIP_PKT_SIZE);
    char h[BIP_HANDLE_LEN];
    std::memcpy(h, r->handle, sizeof h);
    // The copy is terminated by force, so a handle that fills the whole array cannot be read past
    // its end.
    h[sizeof h - 1] = 0;
    // An empty handle adds no header, and a missing packet still lets the response code go out.
    if (pkt != nullptr && h[0] != 0) bip_int_add_img_hdl_hdr(pkt, h);
    OBX_PutRsp(cb->obx_handle, r->rsp_code, pkt);
  } else {
    OBX_PutRsp(cb->obx_handle, *static_cast<const uint8_t*>(m->p_data), nullptr);
  }
  cb->b_op = 0;
  cb->op_sts &= BIP_OPS_DISABLE;
}

void sa_ci_open(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<tGOEP_OPEN_RSP*>(p_msg);
  // Any non-zero status counts as not opened, whatever descriptor came with it.
  const int32_t fd = r->status == 0 ? static_cast<int32_t>(r->fd) : -1;
  if (level() > 4) LogMsg(kDbg, "bip_sa_ci_open b_op:x%x, fd:%d", cb->b_op, fd);
  // The operation ended in the meantime, so no one will use the file and it is closed straight
  // away.
  if (cb->b_op == 0) {
    int32_t f = fd;
    bip_close_fd(&f, cb->app_id);
    return;
  }
  // Stored before the abort check, so that cleanup_op closes the new file along with the rest.
  cb->fd = fd;
  if (cb->b_op == BIP_OP_ABORTING) {
    cleanup_op(cb);
    return;
  }
  // Worked out now because cleanup_op clears b_op, and the failure response below still needs the
  // direction.
  const bool get = (cb->b_op & 0x80) == 0;
  if (fd == -1) {
    // Answered at once, so that the peer does not wait for its time-out.
    if (level() != 0) LogMsg(kErr, "Can not open the file.");
    bip_report_text(cb, BIP_SR_API_ERR_EVT, "Can not open the file", BIP_FAIL);
    // Status 1 becomes NOT_FOUND for a GET; other failures, and all those of a PUT, become an
    // internal error.
    const uint8_t code = get && r->status == 1 ? OBX_RSP_NOT_FOUND : OBX_RSP_INTERNAL_SERVER_ERROR;
    cleanup_op(cb);
    if (get) {
      OBX_GetRsp(cb->obx_handle, code, nullptr);
    } else {
      OBX_PutRsp(cb->obx_handle, code, nullptr);
    }
    return;
  }
  if (get) {
    BT_HDR* pkt = cb->obx.p_pkt;
    const uint32_t size = r->file_size;
    uint32_t limit = 0xFFFFFFFF;
    // A size of 0xFFFFFFFF stands for unknown, so no Length header is sent for it.
    if (cb->b_op == BIP_OP_GET_IMG && size != 0xFFFFFFFF) OBX_AddLengthHdr(pkt, size);
    if (cb->b_op == BIP_OP_GET_PART && cb->p_xml != nullptr) {
      auto* ps = static_cast<PartState*>(cb->p_xml);
      ps->sent = 0;
      ps->len = ps->req.length;
      uint8_t end_flag = 0;
      if (size != 0xFFFFFFFF) {
        if (ps->req.offset < size) {
          // With a file of 1000 bytes, offset 900 and length 300, rest is 100: len drops to 100
          // and the end flag is set. With length 50 the piece stops short of the end, so len stays
          // 50 and the flag 0.
          const uint32_t rest = size - ps->req.offset;
          end_flag = rest <= ps->req.length ? 1 : 0;
          if (rest < ps->len) ps->len = rest;
        } else {
          end_flag = 1;
          ps->len = 0;  // nothing lies there
        }
      }
      if (level() > 4) LogMsg(kDbg, "file_size:%u, offset:%u, len:%u", size, ps->req.offset, ps->len);
      OBX_AddLengthHdr(pkt, ps->len);
      // The total file size goes out high byte first, followed by the end flag. These headers must
      // precede open_body, which gives the remaining room to the body.
      uint8_t aph[9] = {BIP_APH_TOTAL_SIZE, 4, static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                        static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size), BIP_APH_END_FLAG, 1, end_flag};
      OBX_AddByteStrHdr(pkt, OBX_HI_APP_PARMS, aph, sizeof aph);
      // A newly opened file is read from its start, so offset 0 needs no seek.
      if (ps->req.offset != 0 && bip_cb.p_seek != nullptr) {
        bip_cb.p_seek(cb->fd, static_cast<int32_t>(ps->req.offset), 0, cb->app_id);
      }
      limit = ps->len;
    }
    if (!open_body(cb)) {
      bip_close_fd(&cb->fd, cb->app_id);
      bip_free_obx_pkt(&cb->obx);
      end_get(cb, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
      return;
    }
    // Keeps the first read within the partial length. An empty piece asks for 0 bytes, and
    // sa_ci_read then finishes at once because sent already equals len.
    if (limit < cb->obx.size) cb->obx.size = static_cast<uint16_t>(limit);
    read_file(cb);
    return;
  }
  uint8_t* p_body = nullptr;
  uint16_t body_len = 0;
  BOOLEAN end = FALSE;
  // The packet is the one proc_put kept from the first PUT. A single body is written to the file;
  // with none the peer is told to continue, and with several it is refused.
  const uint8_t bodies = cb->obx.p_pkt != nullptr ? OBX_ReadBodyHdr(cb->obx.p_pkt, &p_body, &body_len, &end) : 0;
  if (bodies == 1) {
    write_body(cb, p_body, body_len);
    return;
  }
  bip_free_obx_pkt(&cb->obx);
  OBX_PutRsp(cb->obx_handle, bodies == 0 ? OBX_RSP_CONTINUE : OBX_RSP_FORBIDDEN, nullptr);
}

void sa_ci_read(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<tGOEP_READ_RSP*>(p_msg);
  if (level() > 4) LogMsg(kDbg, "bip_sa_ci_read b_op:x%x read sts:%d", cb->b_op, r->status);
  if (cb->b_op == 0) return;
  if (cb->b_op == BIP_OP_ABORTING) {
    cleanup_op(cb);
    return;
  }
  uint8_t code = OBX_RSP_INTERNAL_SERVER_ERROR;
  bool body = false;
  bool final = false;
  // An answer claiming more bytes than were asked for is treated as a failed read and contributes
  // no data.
  const uint16_t n = r->bytes_read <= cb->obx.size ? r->bytes_read : 0;
  if ((r->status == 0 || r->status == 4) && r->bytes_read <= cb->obx.size) {
    body = true;
    code = OBX_RSP_CONTINUE;
    // Status 0 means more of the file may follow, status 4 that this was the last of it.
    final = r->status == 4;
    if (cb->b_op == BIP_OP_GET_PART && cb->p_xml != nullptr) {
      auto* ps = static_cast<PartState*>(cb->p_xml);
      ps->sent += n;
      if (level() > 4) LogMsg(kDbg, "len req:%u, so far:%u read:%d", ps->len, ps->sent, n);
      // A partial GET ends when its length is reached, even though the file goes on.
      if (ps->sent >= ps->len) final = true;
    }
    if (final) code = OBX_RSP_OK;
  }
  // Closes the body header with the number of bytes really read, which may be less than the room
  // offered.
  if (body) OBX_AddBodyEnd(cb->obx.p_pkt, cb->obx.p_start, n, final);
  BT_HDR* pkt = take_pkt(cb);
  // On CONTINUE the file stays open, since the next GET reads on from the same position.
  if (code != OBX_RSP_CONTINUE) bip_close_fd(&cb->fd, cb->app_id);
  // The body was started but never ended, so the packet cannot be sent; the bare error code goes
  // instead.
  if (!body && pkt != nullptr) {
    GKI_freebuf(pkt);
    pkt = nullptr;
  }
  end_get(cb, code, pkt);
}

void sa_ci_write(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  const auto* r = reinterpret_cast<tGOEP_WRITE_RSP*>(p_msg);
  if (level() > 4) LogMsg(kDbg, "bip_sa_ci_write b_op:x%x", cb->b_op);
  // The application has finished with the body bytes, so the packet can go whatever the outcome or
  // state of the operation.
  bip_free_obx_pkt(&cb->obx);
  if (cb->b_op == 0) return;
  if (cb->b_op == BIP_OP_ABORTING) {
    cleanup_op(cb);
    return;
  }
  if (r->status != 0) {
    // A failed write is a failed PUT, never a PUT done.
    bip_report_text(cb, BIP_SR_API_ERR_EVT, "Can not write the file", BIP_FAIL);
    cleanup_op(cb);
    OBX_PutRsp(cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    return;
  }
  // The file stays open and the peer is asked for its next packet, which comes back through
  // proc_put.
  if (!(cb->op_sts & BIP_OPS_FINAL)) {
    OBX_PutRsp(cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  // After the last packet the file is closed before the user hears of it. b_op stays set for the
  // final response, which the user sends through sa_put_rsp.
  bip_close_fd(&cb->fd, cb->app_id);
  GOEP_FreeBuf(reinterpret_cast<void**>(&cb->p_name));
  bip_report(cb, BIP_SR_PUT_DONE_EVT, nullptr, BIP_SUCCESS);
}

void sa_disable(tBIP_SR_CB* cb, BT_HDR*) {
  // Runs before the block is wiped, as it needs the handles and pointers stored there.
  cleanup_op(cb);
  if (cb->sdp_handle != 0) SDP_DeleteRecord(cb->sdp_handle);
  if (cb->obx_handle != OBX_HANDLE_NULL) OBX_StopServer(cb->obx_handle);
  // The role outlives the wipe, because the block's events are derived from it and nothing in the
  // start functions sets it.
  const uint16_t role = cb->role;
  *cb = tBIP_SR_CB{};
  cb->role = role;
  // -1 means no file; a zeroed field would look like an open descriptor 0.
  cb->fd = -1;
}

void sa_stop(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBIP_API_MSG*>(p_msg);
  // Null data asks for the server itself to be stopped, not just the connection. That has to wait
  // until the link is down, so the wish is kept for sa_close_compl.
  if (m->p_data == nullptr) cb->op_sts |= BIP_OPS_DISABLE;
  OBX_DisconnectRsp(cb->obx_handle, OBX_RSP_OK, nullptr);
}

void sa_close_compl(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  if (is_rp(cb)) {
    // The peer's print or archive job is still under way and its reason has gone with this
    // connection, so the referenced-objects session is ended too.
    if (bip_cb.ref_obj_st == 1) BIP_DisconRefService();
    // The responder picks its service anew at each connect, whereas the other server keeps the one
    // it was started with.
    cb->service = 0;
    cb->sup_fns = 0;
  }
  cleanup_op(cb);
  bip_report(cb, BIP_SR_CLOSE_EVT, nullptr, BIP_SUCCESS);
  if (cb->op_sts & BIP_OPS_DISABLE) {
    // The table has already set the state to listen, where the stop event runs sa_disable and
    // wipes the block.
    cb->op_sts &= static_cast<uint8_t>(~BIP_OPS_DISABLE);
    run(cb, BIP_API_STOP_EVT, p_msg);
  }
}

void sa_close(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  // A file call-out is still out, so the close is completed when its answer arrives in the closing
  // state.
  if (cb->op_sts & BIP_OPS_CO) return;
  tBIP_API_MSG m{};
  m.hdr.event = evt_of(cb, BIP_CLOSE_CMPL_EVT);
  (void)p_msg;
  // Of the four states, closing alone acts on this event. After a close in listen or w4_conn it is
  // ignored, so no close is reported for a connection that never opened.
  run(cb, BIP_CLOSE_CMPL_EVT, &m.hdr);
}

void sa_ci_compl(tBIP_SR_CB* cb, BT_HDR* p_msg) {
  bip_close_opened(p_msg, &cb->fd, cb->app_id);
  tBIP_API_MSG m{};
  m.hdr.event = evt_of(cb, BIP_CLOSE_CMPL_EVT);
  // Called directly because the table has already moved the block to listen, where the
  // close-complete event would be ignored.
  sa_close_compl(cb, &m.hdr);
}

void act(tBIP_SR_CB* cb, uint8_t a, BT_HDR* p_msg) {
  switch (a) {
    case SA_CONNECT: sa_connect(cb, p_msg); break;
    case SA_PSWD_EVT: sa_pswd_evt(cb, p_msg); break;
    case SA_CLOSE: sa_close(cb, p_msg); break;
    case SA_DISABLE: sa_disable(cb, p_msg); break;
    case SA_OBX_EVT: sa_obx_evt(cb, p_msg); break;
    case SA_STOP: sa_stop(cb, p_msg); break;
    case SA_CONN_AUTH: sa_conn_auth(cb, p_msg); break;
    case SA_PSWD_RSP: sa_pswd_rsp(cb, p_msg); break;
    case SA_CI_OPEN: sa_ci_open(cb, p_msg); break;
    case SA_CI_READ: sa_ci_read(cb, p_msg); break;
    case SA_CI_WRITE: sa_ci_write(cb, p_msg); break;
    case SA_GET_RSP: sa_get_rsp(cb, p_msg); break;
    case SA_PUT_RSP: sa_put_rsp(cb, p_msg); break;
    case SA_CLOSE_COMPL: sa_close_compl(cb, p_msg); break;
    case SA_CI_COMPL: sa_ci_compl(cb, p_msg); break;
    default: break;
  }
}

// Reports a failed start through the callback from the start request, since the block has not been
// filled in yet. The handle is copied so that its address can be passed as the event data.
void start_failed(tBIP_CBACK p_cback, tBIP_HANDLE handle, const char* why) {
  if (level() != 0) LogMsg(kErr, "%s", why);
  tBIP_HANDLE h = handle;
  if (p_cback != nullptr) p_cback(BIP_SR_START_EVT, &h, BIP_FAIL);
}

bool add_uint(uint32_t rec, uint16_t id, uint64_t v, uint8_t n) {
  uint8_t b[8];
  // Writes the value high byte first: 0x1234 with n = 2 gives 0x12, 0x34. n must not exceed 8.
  for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
  return SDP_AddAttribute(rec, id, 1, n, b);
}

}  // namespace

void bip_sr_sm_execute(void* p_cb, tBIP_INT_EVT event, BT_HDR* p_msg) {
  auto* cb = static_cast<tBIP_SR_CB*>(p_cb);
  if (level() > 3) {
    LogMsg(kEvt, "bip_sr_sm_execute handle:%d, event: 0x%x.%s, state: %s", cb->bip_handle, event,
           bip_sm_evt_name(event), bip_ss_state_name(cb->state));
  }
  auto* m = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
  // These events carry a tBIP_OBX_MSG, so just for them may p_pkt be read and freed at the end.
  const bool obx = event >= BIP_OBX_CONN_EVT && event <= BIP_OBX_EVT;
  // Keeps both indexes inside the table, since state and event are each reduced by one. An
  // unstarted block is thereby left out.
  if (cb->state != BIP_SS_NULL && cb->state <= BIP_SS_CLOSING && event >= 1 && event <= 13) {
    // Events 1 to 3 are the answers to file call-outs. The flag is cleared before the action,
    // which may start the next call-out and set it again.
    if (event <= BIP_CI_WRITE_EVT) cb->op_sts &= static_cast<uint8_t>(~BIP_OPS_CO);
    const Row row = bip_sr_st_tbl[cb->state - 1][event - 1];
    if (row.next != kSame) cb->state = row.next;
    if (level() > 3) LogMsg(kEvt, "new state: %s, action: %d, event_ind:%d", bip_ss_state_name(cb->state), row.act,
                            event - 1);
    // The open was answered in a state that has no use for it, so the file is closed to keep its
    // descriptor from leaking.
    if (row.act == SA_IGNORE && event == BIP_CI_OPEN_EVT) {
      const auto* r = reinterpret_cast<tGOEP_OPEN_RSP*>(p_msg);
      if (r->status == 0) {
        int32_t fd = static_cast<int32_t>(r->fd);
        bip_close_fd(&fd, cb->app_id);
      }
    }
    // A request the state cannot take is still answered, so the peer never waits.
    if (row.act == SA_IGNORE && event == BIP_OBX_EVT) {
      if (m->obx_event == OBX_GET_REQ_EVT) OBX_GetRsp(m->handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
      if (m->obx_event == OBX_PUT_REQ_EVT) OBX_PutRsp(m->handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    }
    act(cb, row.act, p_msg);
  } else if (event == BIP_CI_OPEN_EVT) {
    // A file opened for a block that has gone: closed here.
    bip_close_opened(p_msg, nullptr, cb->app_id);
  }
  // Frees the request packet unless an action took it over and set the pointer to null, as
  // proc_put does.
  if (obx) GOEP_FreeBuf(reinterpret_cast<void**>(&m->p_pkt));
}

void bip_is_start(void* p_cb, BT_HDR* p_msg) {
  auto* cb = static_cast<tBIP_SR_CB*>(p_cb);
  const auto* rec = static_cast<const tBIP_IS_START*>(reinterpret_cast<tBIP_API_MSG*>(p_msg)->p_data);
  if (rec == nullptr) return;
  if (level() > 4) LogMsg(kDbg, "bip_is_start state:%d, fns:x%x", cb->state, rec->sup_fns);
  if (cb->state != BIP_SS_NULL) {
    if (rec->p_cback != nullptr) rec->p_cback(BIP_SR_START_EVT, nullptr, BIP_BUSY);
    return;
  }
  uint32_t fns;
  uint16_t cls;
  if (rec->service == BIP_SERVICE_REF_OBJ) {
    // Functions outside the service are dropped silently, not refused. For the archived-objects
    // service below, x1E3 becomes x1E1.
    fns = rec->sup_fns & 0x1000;
    cls = 0x111D;
  } else if (rec->service == BIP_SERVICE_ARCH_OBJ) {
    fns = rec->sup_fns & 0x7E1;
    cls = 0x111C;
  } else {
    if (level() != 0) LogMsg(kErr, "not a valid secondary service:%d!", rec->service);
    start_failed(rec->p_cback, 0, "bip_is_start");
    return;
  }
  if (level() > 4) LogMsg(kDbg, "scn:%d, fns:x%x, serv_class:x%x", rec->scn, fns, cls);
  // One byte longer than the field, so the name is terminated even when it fills the field.
  char name[sizeof rec->service_name + 1] = {};
  std::memcpy(name, rec->service_name, sizeof rec->service_name);
  uint32_t sdp = 0;
  if (GOEP_Register(name, &sdp, rec->scn, 1, &cls, 0x111A, 0x0100) != GOEP_SUCCESS) {
    start_failed(rec->p_cback, 0, "GOEP_Register failed!!");
    return;
  }
  if (!SDP_AddAttribute(sdp, 0x0003, 3, BIP_SERVICE_ID_LEN, rec->service_id) || !add_uint(sdp, 0x0312, fns, 4)) {
    // From here on each failure has to withdraw the record, or peers would find a service that is
    // not running.
    SDP_DeleteRecord(sdp);
    start_failed(rec->p_cback, 0, "registering SDP failed!!");
    return;
  }
  // Only a peer that names this service's target is served.
  tOBX_TARGET target{16, {}};
  std::memcpy(target.target, bip_target_servers[rec->service - 1].target, 16);
  tOBX_START_PARAMS sp{};
  sp.p_target = &target;
  sp.p_cback = bip_obx_sr_cback;
  sp.mtu = BIP_PKT_SIZE;
  sp.scn = rec->scn;
  tOBX_HANDLE h = OBX_HANDLE_NULL;
  if (OBX_StartServer(&sp, &h) != OBX_SUCCESS) {
    SDP_DeleteRecord(sdp);
    start_failed(rec->p_cback, 0, "start OBX server failed!!");
    return;
  }
  GOEP_SetSecurityLevel(FALSE, nullptr, 36, rec->sec_mask, rec->scn);
  // The block is filled in after all steps have succeeded, so a failed start leaves it unstarted
  // and open to another try.
  cb->service = rec->service;
  cb->app_id = rec->app_id;
  cb->sdp_handle = sdp;
  cb->obx_handle = h;
  cb->state = BIP_SS_LISTEN;
  cb->p_cback = rec->p_cback;
  cb->bip_handle = BIP_HANDLE_IS;
  cb->sup_fns = fns;
  cb->fd = -1;
  tBIP_HANDLE hh = BIP_HANDLE_IS;
  bip_report(cb, BIP_SR_START_EVT, &hh, BIP_SUCCESS);
}

// Checks that the offered functions, features and capabilities agree, and returns how many targets
// they make up. 0 means refused, which is also the result when no feature is offered.
uint8_t bip_validate_features(uint32_t sup_fns, uint8_t caps, uint16_t sup_ft) {
  uint32_t allowed = 0;
  uint8_t n = 0;
  auto fail = [](const char* why) {
    if (level() != 0) LogMsg(kErr, "%s", why);
    return static_cast<uint8_t>(0);
  };
  const uint16_t push = sup_ft & 0xF;
  if (push != 0) {
    // The four push bits exclude one another: 3 & 2 is non-zero and fails, 4 & 3 is 0 and passes.
    // Functions 0 and 1 are required with any of them.
    if ((push & (push - 1)) != 0 || (sup_fns & 0x3) != 0x3) return fail("failed validating push");
    allowed |= 0xF;
    ++n;
    if (level() > 3) LogMsg(kEvt, "using push target");
  }
  // For each feature bit, need lists the functions that must be present and add those it permits.
  // Remote display requires x33 and allows x3B, so bit 3 is optional there.
  struct Group {
    uint16_t bit;
    uint32_t need;
    uint32_t add;
    const char* why;
  } const groups[] = {{0x10, 0x1E1, 0x7E1, "failed validating pull"},
                      {0x20, 0x10801, 0x10801, "failed validating advanced image print"},
                      {0x40, 0x12000, 0x12000, "failed validating automatic archive"},
                      {0x80, 0x41C0, 0x41C0, "failed validating remote camera"},
                      {0x100, 0x33, 0x3B, "failed validating remote display"}};
  for (const Group& g : groups) {
    if (!(sup_ft & g.bit)) continue;
    if ((sup_fns & g.need) != g.need) return fail(g.why);
    allowed |= g.add;
    ++n;
  }
  // Each function must be permitted by some offered feature. Push alone allows xF, so x13 leaves
  // x10 over and fails. Feature bits above x1FF are refused as well.
  if ((sup_fns & ~allowed) != 0 || (sup_ft & ~0x1FF) != 0) return fail("failed validating supported functions");
  // Each capability bit needs a matching feature. Bit 2 needs both a push feature and x20, so
  // features x21 satisfy it while x20 alone does not.
  const bool ok = (!(caps & 1) || (sup_ft & 0x1F)) && (!(caps & 2) || (sup_ft & 0x80)) &&
                  (!(caps & 4) || ((sup_ft & 0xF) && (sup_ft & 0x20))) && (!(caps & 8) || (sup_ft & 0x100));
  if (!ok) {
    if (level() != 0) LogMsg(kErr, "failed validating capabilities:x%x, features:x%x", caps, sup_ft);
    return 0;
  }
  return n;
}

void bip_rp_start(void* p_cb, BT_HDR* p_msg) {
  auto* cb = static_cast<tBIP_SR_CB*>(p_cb);
  const auto* rec = static_cast<const tBIP_RP_START*>(reinterpret_cast<tBIP_API_MSG*>(p_msg)->p_data);
  if (rec == nullptr) return;
  if (level() > 4) LogMsg(kDbg, "bip_rp_start state:%d", cb->state);
  if (cb->state != BIP_SS_NULL) {
    if (rec->p_cback != nullptr) rec->p_cback(BIP_SR_START_EVT, nullptr, BIP_BUSY);
    return;
  }
  const uint8_t n = bip_validate_features(rec->sup_fns, rec->sup_caps, rec->sup_ft);
  if (n == 0) {
    start_failed(rec->p_cback, BIP_HANDLE_RP, "failed validating features/functions/capabilities!!");
    return;
  }
  if (level() > 4) LogMsg(kDbg, "num_targets: %d", n);
  char name[sizeof rec->service_name + 1] = {};
  std::memcpy(name, rec->service_name, sizeof rec->service_name);
  const uint16_t cls = 0x111B;
  uint32_t sdp = 0;
  if (GOEP_Register(name, &sdp, rec->scn, 1, &cls, 0x111A, 0x0100) != GOEP_SUCCESS) {
    start_failed(rec->p_cback, BIP_HANDLE_RP, "GOEP_Register failed!!");
    return;
  }
  uint64_t capacity = 0;
  // Joins the capacity bytes, highest first, so trailing bytes 1, 0 give 256.
  for (uint8_t b : rec->capacity) capacity = capacity << 8 | b;
  // The chain stops at the first attribute that fails, and the half-filled record is then deleted.
  if (!add_uint(sdp, 0x0313, capacity, 8) || !add_uint(sdp, 0x0310, rec->sup_caps, 1) ||
      !add_uint(sdp, 0x0312, rec->sup_fns, 4) || !add_uint(sdp, 0x0311, rec->sup_ft, 2)) {
    SDP_DeleteRecord(sdp);
    start_failed(rec->p_cback, BIP_HANDLE_RP, "registering SDP failed!!");
    return;
  }
  // Any Target reaches the layer, which checks it against the services offered.
  tOBX_TARGET any{0, {}};
  tOBX_START_PARAMS sp{};
  sp.p_target = &any;
  sp.p_cback = bip_obx_sr_cback;
  sp.mtu = BIP_PKT_SIZE;
  sp.scn = rec->scn;
  sp.authenticate = rec->authenticate;
  tOBX_HANDLE h = OBX_HANDLE_NULL;
  if (OBX_StartServer(&sp, &h) != OBX_SUCCESS) {
    SDP_DeleteRecord(sdp);
    start_failed(rec->p_cback, BIP_HANDLE_RP, "start OBX server failed!!");
    return;
  }
  GOEP_SetSecurityLevel(FALSE, nullptr, 35, rec->sec_mask, rec->scn);
  // Kept outside the block because verify_target narrows them afresh for each connection into
  // cb->sup_fns.
  bip_cb.sup_fns = rec->sup_fns;
  bip_cb.sup_ft = rec->sup_ft;
  // No service is chosen until a peer connects and names its target.
  cb->service = 0;
  cb->sdp_handle = sdp;
  cb->obx_handle = h;
  cb->state = BIP_SS_LISTEN;
  cb->p_cback = rec->p_cback;
  cb->bip_handle = BIP_HANDLE_RP;
  cb->app_id = rec->app_id;
  cb->fd = -1;
  tBIP_HANDLE hh = BIP_HANDLE_RP;
  bip_report(cb, BIP_SR_START_EVT, &hh, BIP_SUCCESS);
}
