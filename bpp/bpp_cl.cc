// The sender's client channels (job and status) and the printer's object
// clients: one table-driven machine. The job channel finds the printer by
// SDP, connects with its target, puts documents read through the file
// call-outs and sends SOAP requests as GETs; the status channel sends GetEvent.
#include <cstring>

#include "bpp/bpp_int.h"
#include "devmgr/btm_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
// Status of a document whose file could not be read. It has the same value as BPP_NO_RESOURCES, so
// a completion status of 4 can mean either.
constexpr uint8_t kDocReadError = 4;

// These values index bpp_cl_act_tbl, so both must keep the same order. NONE must stay last: it
// gives that table its size and marks entries without an action.
enum : uint8_t {
  INIT_SDP,
  START_CLIENT,
  STOP_CLIENT,
  SEND_AUTHRSP,
  OBX_CONN_RSP,
  OBX_PASSWORD,
  CLOSE,
  ABORT,
  SEND_ABORT,
  GET,
  CI_WRITE,
  PUT,
  CI_READ,
  FREE_MEM,
  CI_OPEN,
  OBX_EVT,
  CLOSE_COMPL,
  CI_COMPL,
  NONE,
};

// One table cell: the action to run and the state to enter. The state is entered first.
struct Entry {
  uint8_t act;
  uint8_t next;
};
using Table = Entry[BPP_CL_NUM_EVTS];

// Short names that keep the tables readable; they name the state a cell leads to.
constexpr uint8_t I = BPP_CS_IDLE, W = BPP_CS_W4_CONN, C = BPP_CS_CONN, X = BPP_CS_CLOSING, N = BPP_CS_NULL;

// Each table has one cell per event, counted from BPP_CL_CI_OPEN_EVT. A cell left out would be
// zero-filled, which means INIT_SDP and not NONE, so a new event needs a cell in all four tables.
// In this state a start searches for the service, and a finished search begins to connect.
constexpr Table bpp_cl_st_idle = {
    {NONE, I},  {NONE, I},        {NONE, I}, {NONE, I}, {NONE, I}, {NONE, I},         {NONE, I}, {CLOSE_COMPL, N},
    {INIT_SDP, I}, {STOP_CLIENT, I}, {NONE, I}, {NONE, I}, {NONE, I}, {NONE, I}, {START_CLIENT, W}, {NONE, I},
    {NONE, I}};
// While connecting, an authentication challenge and its answer leave the state as it is. Requests
// to put or get are ignored until the connection stands.
constexpr Table bpp_cl_st_w4_conn = {
    {NONE, W}, {NONE, W},        {NONE, W},         {OBX_CONN_RSP, C}, {OBX_PASSWORD, W}, {CLOSE, X},
    {NONE, W}, {NONE, W},        {NONE, W},         {STOP_CLIENT, X},  {SEND_AUTHRSP, W}, {NONE, W},
    {NONE, W}, {STOP_CLIENT, W}, {NONE, W},         {NONE, W},         {NONE, W}};
// The only state in which documents and requests are taken. A stop or a lost connection leads to
// closing, where outstanding work is waited for.
constexpr Table bpp_cl_st_connected = {
    {CI_OPEN, C}, {CI_READ, C}, {CI_WRITE, C}, {NONE, C},  {NONE, C},  {CLOSE, X},  {OBX_EVT, C}, {NONE, C},
    {NONE, C},    {STOP_CLIENT, X}, {NONE, C}, {PUT, C},   {GET, C},   {ABORT, C},  {NONE, C},    {SEND_ABORT, C},
    {FREE_MEM, C}};
// An answer from a file call-out ends the wait that bpp_ca_close began. New requests are ignored,
// but the attribute memory can still be freed.
constexpr Table bpp_cl_st_closing = {
    {CI_COMPL, I}, {CI_COMPL, I}, {CI_COMPL, I}, {NONE, X}, {NONE, X}, {CLOSE, X}, {NONE, X}, {CLOSE_COMPL, I},
    {NONE, X},     {NONE, X},     {NONE, X},     {NONE, X}, {NONE, X}, {NONE, X},  {NONE, X}, {NONE, X},
    {FREE_MEM, X}};
// Indexed by state - 1, so the order must follow the state numbers; the null state has no table.
const Entry* const bpp_cl_st_tbl[4] = {bpp_cl_st_idle, bpp_cl_st_w4_conn, bpp_cl_st_connected, bpp_cl_st_closing};

// Both roles share this machine, so the file call-outs are chosen by the owner of the block: the
// printer's set for its object clients, else the sender's.
tBPP_FS_OPEN co_open(const tBPP_CL_CB* p_cb) {
  return p_cb->p_role == &bpp_cb ? bpp_cb.p_open : bpp_snd_cb.p_open;
}
tBPP_FS_READ co_read(const tBPP_CL_CB* p_cb) {
  return p_cb->p_role == &bpp_cb ? bpp_cb.p_read : bpp_snd_cb.p_read;
}
tBPP_FS_CLOSE co_close(const tBPP_CL_CB* p_cb) {
  return p_cb->p_role == &bpp_cb ? bpp_cb.p_close : bpp_snd_cb.p_close;
}

// Clears the body pointer and room along with the packet, since they describe space inside it.
void free_pkt(tBPP_CL_CB* p_cb) {
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->pkt.p_pkt));
  p_cb->pkt = {};
}

// The progress record points into the request text, so the two are dropped together; it would
// otherwise refer to a freed buffer.
void free_text(tBPP_CL_CB* p_cb) {
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_req_text));
  p_cb->out = {};
}

// The PUT's own parts: its file, its packet and its operation.
void end_put(tBPP_CL_CB* p_cb) {
  // Leaves the flags, the SOAP operation and the saved packet alone. abort_done needs them for the
  // waiting GET, which is why it does not use bpp_cl_reset_op at this point.
  bpp_close_fd(&p_cb->fd, co_close(p_cb), bpp_cl_app_id(p_cb));
  p_cb->operation = 0;
  free_pkt(p_cb);
}

// The callback gets the address of this parameter, so the status is gone once the callback
// returns.
void report_status(tBPP_CL_CB* p_cb, tBPP_SND_EVT event, uint8_t status) { bpp_cl_report(p_cb, event, &status); }

bool obj_server_runs() { return bpp_snd_cb.obj_started && bpp_snd_cb.obj.state != BPP_SS_NULL; }

// The stopping flag is set before the event runs, so the server sees it while it handles the stop.
void stop_obj_server() {
  if (bpp_snd_cb.obj.state == BPP_SS_NULL) return;
  bpp_snd_cb.obj.flags |= BPP_SF_STOPPING;
  bpp_sr_run(&bpp_snd_cb.obj, BPP_SR_API_STOP_EVT);
}

// The job channel takes the object server and the status channel with it.
void stop_dependants(tBPP_CL_CB* p_cb) {
  // Only the job channel has dependants; for the status channel and the object clients this does
  // nothing. That also ends the recursion when the status channel is stopped from here.
  if (p_cb != &bpp_snd_cb.job) return;
  stop_obj_server();
  if (bpp_snd_cb.sts.state != BPP_CS_NULL) {
    bpp_snd_cb.sts.flags |= BPP_CF_STOPPING;
    bpp_cl_run(&bpp_snd_cb.sts, BPP_CL_API_STOP_EVT);
  }
}

// Starts reading the next part of the document straight into the body of the packet in pkt, so no
// copy is needed later. Until the read is answered that packet belongs to the call-out and must
// not be freed. False means that nothing was started, and the caller has to clean up.
bool read_next(tBPP_CL_CB* p_cb) {
  uint16_t room = 0;
  p_cb->pkt.p_body = OBX_AddBodyStart(p_cb->pkt.p_pkt, &room);
  // Kept so that bpp_ca_ci_read can check the count the call-out reports.
  p_cb->pkt.body_room = room;
  tBPP_FS_READ rd = co_read(p_cb);
  if (p_cb->pkt.p_body == nullptr || rd == nullptr) return false;
  // Set before the call. With these flags on, bpp_ca_abort only notes the wish to abort, and
  // bpp_ca_close waits for the answer.
  p_cb->flags |= BPP_CF_CO | BPP_CF_RSP;
  // The event carries the handle and channel in its value, so the answer finds its way back to
  // this block.
  rd(p_cb->fd, p_cb->pkt.p_body, room, BPP_CL_CI_READ_EVT | bpp_ci_event_id(p_cb->handle, p_cb->channel),
     bpp_cl_app_id(p_cb));
  return true;
}

// ---- Actions ---------------------------------------------------------------------

void bpp_ca_init_sdp(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  p_cb->fd = -1;
  // The service number picks the UUID to search for: 0 direct printing, 1 status, 2 referenced
  // objects. An unknown number ends here without a report.
  const uint8_t service = static_cast<uint8_t>(p_msg->request & 0xFF);
  uint16_t uuid = 0;
  switch (service) {
    case 0: uuid = BPP_UUID_DIRECT; break;
    case 1: uuid = BPP_UUID_STATUS; break;
    case 2: uuid = BPP_UUID_REF_OBJ; break;
    default: return;
  }
  bool ok = false;
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_db));
  p_cb->p_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(BPP_SDP_DB_SIZE));
  if (p_cb->p_db != nullptr) {
    p_cb->service = service;
    if (service == 2) {
      bpp_cb.sdp_uuid = uuid;
    } else {
      bpp_snd_cb.sdp_uuid = uuid;
    }
    tSDP_UUID u{};
    u.len = 2;
    u.uu.uuid16 = uuid;
    static const uint16_t kAttrs[] = {0x0001, 0x0004, 0x000D, 0x0100, 0x0003};
    // The 1 and the 5 are the number of UUIDs and of entries in kAttrs; the callee gets bare
    // pointers, so they must be changed together with the arrays.
    if (SDP_InitDiscoveryDb(p_cb->p_db, BPP_SDP_DB_SIZE, 1, &u, 5, kAttrs)) {
      if (p_cb->channel == BPP_OBJECT_CHANNEL) {
        if (bpp_cl_pr_hooks.p_sdp_start != nullptr) {
          // From here the outcome is the hook's business: nothing is reported or freed by this
          // function. Without a hook the search counts as failed.
          bpp_cl_pr_hooks.p_sdp_start(p_cb, p_cb->p_db);
          return;
        }
      } else if (bpp_snd_cb.p_sdp_db == nullptr) {
        // One search at a time: its answer names no block.
        ok = SDP_ServiceSearchAttributeRequest(p_cb->peer_addr, p_cb->p_db, bpp_pr_sdp_cback4);
        // Remembers which database SDP is filling. bpp_cl_reset_op will not free it while this is
        // set, and bpp_pr_proc_sdp releases it if its channel has stopped meanwhile.
        if (ok) bpp_snd_cb.p_sdp_db = p_cb->p_db;
      }
    }
  }
  if (ok) return;
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_db));
  if (p_cb->channel == BPP_OBJECT_CHANNEL) {
    // This event passes a 16-bit status with a further byte, unlike the single byte that
    // report_status passes.
    struct {
      uint16_t status;
      uint8_t zero;
    } fail{BPP_NO_SERVICE, 0};
    bpp_cl_report(p_cb, BPP_SND_OBJ_SDP_FAIL_EVT, &fail);
  } else {
    if (service != 2) bpp_snd_cb.sdp_uuid = 0;
    report_status(p_cb, BPP_SND_START_EVT, BPP_NO_SERVICE);
  }
  // The state is still idle, so this runs bpp_ca_close_compl: the user hears of the failure first
  // and then gets a close event.
  bpp_cl_run(p_cb, BPP_CL_CLOSE_CMPL_EVT);
}

void bpp_ca_start_client(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  p_cb->obx_handle = 0;
  // The channel number arrives in op_status, either from the search or directly from
  // bpp_job_clt_start when the user supplied it. 0 means that none was found.
  const uint8_t scn = static_cast<uint8_t>(p_msg->op_status);
  // The status narrows step by step: no channel leaves BPP_NO_SERVICE, a missing packet or a
  // refused connect request BPP_FAIL, and only an accepted request gives BPP_SUCCESS.
  uint8_t status = BPP_NO_SERVICE;
  if (scn != 0) {
    status = BPP_FAIL;
    const tBPP_TARGET* t = p_cb->channel == BPP_JOB_CHANNEL      ? &bpp_job_target
                           : p_cb->channel == BPP_STATUS_CHANNEL ? &bpp_sts_target
                                                                 : &bpp_ref_obj_target;
    const uint8_t sec = p_cb->channel == BPP_JOB_CHANNEL      ? BPP_SEC_JOB
                        : p_cb->channel == BPP_STATUS_CHANNEL ? BPP_SEC_STATUS
                                                              : BPP_SEC_REF_OBJ;
    BT_HDR* p_pkt = OBX_HdrInit(OBX_HANDLE_NULL, BPP_CONN_PKT_SIZE);
    if (p_pkt != nullptr) {
      // Must come before the connect request, so that the security level is in place when the link
      // to this channel is set up.
      GOEP_SetSecurityLevel(TRUE, nullptr, sec, p_cb->sec_mask, scn);
      OBX_AddTargetHdr(p_pkt, t->uuid, t->len);
      if (OBX_ConnectReq(p_cb->peer_addr, scn, BPP_PKT_SIZE, bpp_obx_cl_cback, &p_cb->obx_handle, p_pkt) ==
          OBX_SUCCESS) {
        status = BPP_SUCCESS;
      } else {
        // 0 means no connection, so the stop below finishes at once instead of disconnecting.
        p_cb->obx_handle = 0;
      }
    }
  }
  // Only the job channel reports its start. The status channel's user learns of a failure from the
  // close event, and an object client reports here only that no service was found.
  if (p_cb->channel == BPP_JOB_CHANNEL) report_status(p_cb, BPP_SND_START_EVT, status);
  if (p_cb->channel == BPP_OBJECT_CHANNEL && status == BPP_NO_SERVICE) {
    struct {
      uint16_t status;
      uint8_t zero;
    } fail{BPP_NO_SERVICE, 0};
    bpp_cl_report(p_cb, BPP_SND_OBJ_SDP_FAIL_EVT, &fail);
  }
  // The table has already moved the state to connecting, so the stop leads through closing to the
  // final clean-up.
  if (status != BPP_SUCCESS) bpp_cl_run(p_cb, BPP_CL_API_STOP_EVT);
}

void bpp_ca_stop_client(tBPP_CL_CB* p_cb, tBPP_MSG*) {
  // Without an OBEX connection there is no disconnect to wait for, so the close is completed here
  // and now.
  if (p_cb->obx_handle == 0) {
    stop_dependants(p_cb);
    bpp_cl_run(p_cb, BPP_CL_CLOSE_CMPL_EVT);
    return;
  }
  stop_dependants(p_cb);
  p_cb->flags |= BPP_CF_STOPPING;
  // The rest happens when the close event for this connection arrives.
  OBX_DisconnectReq(p_cb->obx_handle, nullptr);
}

void bpp_ca_send_authrsp(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  auto* a = reinterpret_cast<tBPP_AUTH_MSG*>(p_msg);
  if (OBX_AuthResponse(p_cb->obx_handle, a->p_password, a->password_len, a->p_userid, a->userid_len, FALSE) !=
      OBX_SUCCESS) {
    // The user is told of the error before the stop, which ends in a close event of its own.
    report_status(p_cb, BPP_SND_ERROR_EVT, BPP_FAIL);
    bpp_cl_run(p_cb, BPP_CL_API_STOP_EVT);
  }
}

void bpp_ca_obx_conn_rsp(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  auto* o = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  if (o->rsp_code == OBX_RSP_OK) {
    // The state is already connected when this runs. The address is taken from the answer, and
    // bpp_sts_clt_start later copies it from the job channel.
    std::memcpy(p_cb->peer_addr, o->param.conn.peer_addr, BD_ADDR_LEN);
    bpp_cl_report(p_cb, BPP_SND_CON_EVT, p_cb->peer_addr);
    return;
  }
  // The peer refused. The stop runs in the connected state, moves to closing and disconnects.
  bpp_cl_run(p_cb, BPP_CL_API_STOP_EVT);
}

// Hands the challenge to the user and keeps waiting; the answer comes back later through
// BPP_AuthRsp. The realm belongs to the received packet, which is freed after this action, so the
// callback must copy what it wants to keep.
void bpp_ca_obx_password(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  auto* o = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  tBPP_AUTH_CHAL chal{};
  uint8_t options = 0;
  OBX_ReadChallenge(o->p_pkt, &chal.realm_charset, &chal.p_realm, &chal.realm_len, &options);
  // The masked option bit is passed as it is: test it for nonzero, not for 1.
  chal.userid_required = options & OBX_AO_USR_ID;
  bpp_cl_report(p_cb, BPP_SND_AUTH_EVT, &chal);
}

void bpp_ca_close(tBPP_CL_CB* p_cb, tBPP_MSG*) {
  stop_dependants(p_cb);
  // An outstanding file call-out may still write into the packet, so nothing is freed until it
  // answers. The block stays in closing, and bpp_ca_ci_compl finishes the job.
  if ((p_cb->flags & BPP_CF_CO) == 0) bpp_cl_run(p_cb, BPP_CL_CLOSE_CMPL_EVT);
}

void bpp_ca_close_compl(tBPP_CL_CB* p_cb, tBPP_MSG*) {
  p_cb->obx_handle = 0;
  // Reported first, because the callback, handle and channel are lost when the block is wiped
  // below.
  bpp_cl_report(p_cb, BPP_SND_CLOSE_EVT, nullptr);
  bpp_cl_reset_op(p_cb);
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_saved_pkt));
  // Job and status blocks are wiped and set up anew by the next start. An object client keeps its
  // block, with its callback and role.
  if (p_cb->channel == BPP_JOB_CHANNEL || p_cb->channel == BPP_STATUS_CHANNEL) {
    *p_cb = tBPP_CL_CB{};
    // 0 is a valid descriptor, so "no file" has to be -1.
    p_cb->fd = -1;
  }
}

void bpp_ca_ci_compl(tBPP_CL_CB* p_cb, tBPP_MSG*) {
  // The call-out that bpp_ca_close waited for has answered, so the file and the buffers can go
  // now.
  bpp_close_fd(&p_cb->fd, co_close(p_cb), bpp_cl_app_id(p_cb));
  p_cb->flags &= static_cast<uint8_t>(~BPP_CF_CO);
  bpp_cl_run(p_cb, BPP_CL_CLOSE_CMPL_EVT);
}

void bpp_ca_send_abort(tBPP_CL_CB* p_cb, tBPP_MSG*) {
  // Does nothing while an answer is outstanding. The callers in this file clear the flag of the
  // answer that just came, and they leave BPP_CF_ABORT set so that the abort's response leads to
  // abort_done.
  if (p_cb->flags & (BPP_CF_RSP | BPP_CF_CO)) return;
  p_cb->marker = 0;
  OBX_AbortReq(p_cb->obx_handle, nullptr);
}

void bpp_ca_abort(tBPP_CL_CB* p_cb, tBPP_MSG*) {
  // The abort cannot go out while the peer or a call-out still owes an answer. It is only noted
  // here, and bpp_ca_ci_open, bpp_ca_ci_read or bpp_proc_put_rsp act on the flag when the answer
  // comes.
  if (p_cb->flags & (BPP_CF_RSP | BPP_CF_CO)) {
    p_cb->flags |= BPP_CF_ABORT;
    return;
  }
  // With neither an operation nor an object there is nothing to abort, and no event is sent.
  if (p_cb->operation == 0 && p_cb->p_obj_name == nullptr) return;
  // Without an open file no transfer is running, so the abort is complete at once and needs no
  // exchange with the peer.
  if (p_cb->fd < 0) {
    bpp_cl_report(p_cb, BPP_SND_ABORT_EVT, p_cb->p_obj_name);
    bpp_cl_reset_op(p_cb);
    return;
  }
  bpp_close_fd(&p_cb->fd, co_close(p_cb), bpp_cl_app_id(p_cb));
  // Set so that the OBEX abort response is recognised as the end of this abort.
  p_cb->flags |= BPP_CF_ABORT;
  OBX_AbortReq(p_cb->obx_handle, nullptr);
}

// The abort has ended: a waiting SOAP GET goes out, else the user hears of it.
void abort_done(tBPP_CL_CB* p_cb) {
  p_cb->flags &= static_cast<uint8_t>(~(BPP_CF_ABORT | BPP_CF_RSP));
  if (p_cb->flags & BPP_CF_GET_WAIT) {
    // Only the document's parts are released; the SOAP request that caused the abort is still
    // needed.
    end_put(p_cb);
    p_cb->flags &= static_cast<uint8_t>(~BPP_CF_GET_WAIT);
    // True when the whole request text already fitted into the saved packet.
    const bool final = p_cb->out.eob_sent;
    BT_HDR* p = p_cb->p_saved_pkt;
    // The packet is handed to OBEX below, so the block must not keep a pointer that
    // bpp_cl_reset_op would free again.
    p_cb->p_saved_pkt = nullptr;
    // With the text fully sent, the next response is the printer's answer and goes to the parser.
    // Otherwise the flag stays, and a CONTINUE fetches the next piece.
    if (final) p_cb->flags &= static_cast<uint8_t>(~BPP_CF_SOAP);
    OBX_GetReq(p_cb->obx_handle, final, p);
    return;
  }
  bpp_cl_report(p_cb, BPP_SND_ABORT_EVT, p_cb->p_obj_name);
  bpp_cl_reset_op(p_cb);
}

void bpp_ca_ci_open(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  auto* r = reinterpret_cast<tGOEP_OPEN_RSP*>(p_msg);
  p_cb->flags &= static_cast<uint8_t>(~BPP_CF_CO);
  p_cb->fd = (r->status == 0) ? static_cast<int32_t>(r->fd) : -1;
  // Serves as the total in the progress events of this document.
  p_cb->doc_size = r->file_size;
  // An abort was asked for while the file was being opened. No packet of this operation has been
  // sent yet, so no OBEX abort is needed; the file just opened is closed by the clean-up in either
  // branch.
  if (p_cb->flags & BPP_CF_ABORT) {
    p_cb->flags &= static_cast<uint8_t>(~BPP_CF_ABORT);
    p_cb->flags &= static_cast<uint8_t>(~BPP_CF_RSP);
    if (p_cb->flags & BPP_CF_GET_WAIT) {
      abort_done(p_cb);
      return;
    }
    bpp_cl_report(p_cb, BPP_SND_ABORT_EVT, p_cb->p_obj_name);
    bpp_cl_reset_op(p_cb);
    return;
  }
  if (p_cb->fd < 0) {
    bpp_cl_reset_op(p_cb);
    if (p_cb->channel == BPP_OBJECT_CHANNEL) {
      report_status(p_cb, BPP_SND_OBJ_CMPL_EVT, BPP_UNSUPPORTED_MEDIA);
    } else {
      report_status(p_cb, BPP_SND_DOC_CMPL_EVT, BPP_FAIL);
      // The document will not be sent, so the server for its referenced objects has no more use.
      if (obj_server_runs()) bpp_sr_run(&bpp_snd_cb.obj, BPP_SR_API_STOP_EVT);
    }
    return;
  }
  // A document's first packet is not sent yet: it waits for its first body data. Another operation
  // is a GET, whose request is complete and goes out below.
  if (p_cb->operation == BPP_OP_PUT_DOC) {
    if (!read_next(p_cb)) {
      bpp_cl_reset_op(p_cb);
      report_status(p_cb, BPP_SND_DOC_CMPL_EVT, BPP_NO_RESOURCES);
    }
    return;
  }
  p_cb->flags |= BPP_CF_RSP;
  BT_HDR* p = p_cb->pkt.p_pkt;
  // The packet goes to OBEX; clearing the pointer keeps the clean-up from freeing it a second
  // time.
  p_cb->pkt.p_pkt = nullptr;
  OBX_GetReq(p_cb->obx_handle, TRUE, p);
}

void bpp_ca_ci_read(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  // The operation may have ended while the read was under way; its answer then means nothing.
  if (p_cb->operation == 0) return;
  auto* r = reinterpret_cast<tGOEP_READ_RSP*>(p_msg);
  p_cb->flags &= static_cast<uint8_t>(~(BPP_CF_CO | BPP_CF_RSP));
  if (p_cb->flags & BPP_CF_ABORT) {
    // The flags that would hold back the abort have just been cleared, so it goes out now.
    bpp_ca_send_abort(p_cb, p_msg);
    return;
  }
  // Status 4 is the end of the file and not an error: the bytes that came with it are the last
  // ones of the document.
  const bool eof = r->status == 4;
  // A count above the room is treated as a failed read, as it would put the body's end past the
  // space in the packet.
  if ((r->status != 0 && !eof) || r->bytes_read > p_cb->pkt.body_room) {
    // Only a CONTINUE shows that the printer is in the middle of a PUT. put_rsp is 0 before the
    // first packet, and then there is nothing to abort on the link.
    if (p_cb->put_rsp == OBX_RSP_CONTINUE) OBX_AbortReq(p_cb->obx_handle, nullptr);
    bpp_cl_reset_op(p_cb);
    report_status(p_cb, BPP_SND_DOC_CMPL_EVT, kDocReadError);
    if (obj_server_runs()) bpp_sr_run(&bpp_snd_cb.obj, BPP_SR_API_STOP_EVT);
    return;
  }
  OBX_AddBodyEnd(p_cb->pkt.p_pkt, p_cb->pkt.p_body, r->bytes_read, eof);
  p_cb->flags |= BPP_CF_RSP;
  BT_HDR* p = p_cb->pkt.p_pkt;
  p_cb->pkt = {};
  // bpp_proc_put_rsp counts an OK as success only when this is set.
  p_cb->put_final = eof;
  OBX_PutReq(p_cb->obx_handle, eof, p);
  // The first number is the size of this piece, not a running sum; the user has to add the pieces
  // up to compare them with the total.
  tBPP_PROGRESS prog{r->bytes_read, p_cb->doc_size};
  bpp_cl_report(p_cb, BPP_SND_PROGRESS_EVT, &prog);
}

void bpp_ca_ci_write(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  if (bpp_cl_pr_hooks.p_ci_write != nullptr) bpp_cl_pr_hooks.p_ci_write(p_cb, p_msg);
}

void bpp_ca_put(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  auto* m = reinterpret_cast<tBPP_PUT_MSG*>(p_msg);
  // The first document that asks for referenced objects brings up the object server; a server that
  // is already up is left as it is.
  if (m->ref_obj && !bpp_snd_cb.obj_started && bpp_snd_cb.obj.state == BPP_SS_NULL) {
    tBPP_MSG* s = bpp_alloc_msg(BPP_SR_API_START_EVT, BPP_OBJECT_CHANNEL, BPP_SND_HANDLE, sizeof(tBPP_START_MSG));
    tBPP_SR_CB& o = bpp_snd_cb.obj;
    o = tBPP_SR_CB{};
    o.fd = -1;
    o.channel = BPP_OBJECT_CHANNEL;
    // BPP_GetRefObjRsp addresses the server by this fixed handle.
    o.handle = 1;
    o.p_cback = bpp_snd_cb.p_cback;
    o.p_role = &bpp_snd_cb;
    o.p_app_id = &bpp_snd_cb.app_id;
    const uint8_t scn = BTM_AllocateSCN();
    if (scn == 0) {
      uint8_t st = BPP_FAIL;
      if (bpp_snd_cb.p_cback != nullptr) bpp_snd_cb.p_cback(1, BPP_OBJECT_CHANNEL, BPP_SND_START_EVT, &st);
    }
    if (s != nullptr) {
      auto* sm = reinterpret_cast<tBPP_START_MSG*>(s);
      sm->scn = scn;
      sm->app_id = bpp_snd_cb.app_id;
      bpp_send_msg(s);
    }
  }
  free_pkt(p_cb);
  uint8_t status = BPP_SUCCESS;
  // One transfer at a time: a running document, a request text still being sent and an unfinished
  // SOAP answer each block a new document.
  if (p_cb->marker != 0 || (p_cb->flags & BPP_CF_SOAP) || p_cb->operation != 0 || p_cb->soap_op != 0) {
    status = BPP_BUSY;
  } else if ((p_cb->pkt.p_pkt = OBX_HdrInit(p_cb->obx_handle, BPP_PKT_SIZE)) == nullptr) {
    status = BPP_NO_RESOURCES;
  } else {
    // Set early, so that an abort arriving before the file is open is only noted.
    p_cb->flags |= BPP_CF_RSP;
    if (m->p_mime == nullptr || m->p_mime[0] == '\0' || !OBX_AddTypeHdr(p_cb->pkt.p_pkt, m->p_mime)) {
      status = BPP_MISSING_PARAM;
    } else if (m->job_id != 0) {
      uint8_t v[4];
      hvp::ByteWriter w(v, sizeof v);
      w.u32be(m->job_id);
      tOBX_TRIPLET t{BPP_APH_JOB_ID, 4, v};
      OBX_AddAppParamHdr(p_cb->pkt.p_pkt, &t, 1);
    }
  }
  if (status == BPP_SUCCESS) {
    tBPP_FS_OPEN op = co_open(p_cb);
    if (m->p_name == nullptr || m->p_name[0] == '\0' || op == nullptr) {
      status = BPP_NO_FILE_NAME;
    } else {
      OBX_AddUtf8NameHdr(p_cb->pkt.p_pkt, m->p_name);
      // Flags and operation are set before the call-out runs, so its answer finds the block ready.
      p_cb->flags |= BPP_CF_CO;
      p_cb->operation = BPP_OP_PUT_DOC;
      p_cb->put_rsp = 0;
      p_cb->put_final = 0;
      op(m->p_name, 0, 0, BPP_CL_CI_OPEN_EVT | bpp_ci_event_id(p_cb->handle, p_cb->channel), bpp_cl_app_id(p_cb));
    }
  }
  if (status != BPP_SUCCESS) {
    // When busy, the response flag belongs to the operation already running and must stay.
    if (status != BPP_BUSY) {
      free_pkt(p_cb);
      p_cb->flags &= static_cast<uint8_t>(~BPP_CF_RSP);
    }
    report_status(p_cb, BPP_SND_ERROR_EVT, status);
  }
}

// Adds the next piece of the request text being handed out to the packet's
// body; true when it is the last.
bool add_piece(tBPP_CL_CB* p_cb, BT_HDR* p_pkt) {
  uint16_t room = 0;
  // Reports through room how much fits; the builder then hands out no more than that.
  uint8_t* p_body = OBX_AddBodyStart(p_pkt, &room);
  const char* p = nullptr;
  uint32_t n = 0;
  const bool final = bpp_ssb_next_piece(&p_cb->out, room, &p, &n);
  if (p_body != nullptr && n != 0) std::memcpy(p_body, p, n);
  // Called even when there is no data, so that the body header is closed and the last piece is
  // marked.
  OBX_AddBodyEnd(p_pkt, p_body, static_cast<uint16_t>(n), final);
  return final;
}

// Sends the next piece of the request text being handed out.
void send_piece(tBPP_CL_CB* p_cb, BT_HDR* p_pkt) {
  const bool final = add_piece(p_cb, p_pkt);
  if (final) {
    // The answer comes next: its first packet starts the parser.
    p_cb->flags &= static_cast<uint8_t>(~(BPP_CF_SOAP | BPP_CF_RSP));
    p_cb->marker = 0;
    // The last piece has been copied into the packet, so the text is no longer needed.
    free_text(p_cb);
  }
  // Until the last piece the GET is not final, which tells the printer that more of the request
  // follows.
  OBX_GetReq(p_cb->obx_handle, final, p_pkt);
}

void bpp_ca_proc_soap_get(tBPP_CL_CB* p_cb, tBPP_GET_MSG* g) {
  free_pkt(p_cb);
  const uint8_t op = static_cast<uint8_t>(g->hdr.request);
  if (op == 0) {
    report_status(p_cb, BPP_SND_ERROR_EVT, BPP_FAIL);
    return;
  }
  // One SOAP exchange at a time; a GetEvent that waits for its next event
  // gives way to the next GetEvent.
  if ((p_cb->flags & BPP_CF_SOAP) || p_cb->p_saved_pkt != nullptr ||
      (p_cb->soap_op != 0 && !(p_cb->soap_op == BPP_OP_GET_EVENT && op == BPP_OP_GET_EVENT))) {
    report_status(p_cb, BPP_SND_ERROR_EVT, BPP_BUSY);
    return;
  }
  free_text(p_cb);
  p_cb->p_req_text = static_cast<char*>(GKI_getbuf(BPP_REQ_TEXT_SIZE));
  // The packet is only asked for when the text buffer was had, so the failure branch has just the
  // text to give back.
  BT_HDR* p_pkt = p_cb->p_req_text != nullptr ? OBX_HdrInit(p_cb->obx_handle, BPP_PKT_SIZE) : nullptr;
  if (p_pkt == nullptr) {
    free_text(p_cb);
    report_status(p_cb, BPP_SND_ERROR_EVT, BPP_NO_RESOURCES);
    return;
  }
  tBPP_SOAP_REQ req{op, g->job_id, g->attr_mask, g->media_type, g->p_media_size, &g->list};
  tBPP_STATUS st = BPP_SUCCESS;
  const uint32_t len = bpp_ssb_build_request(&req, p_cb->p_req_text, BPP_REQ_TEXT_SIZE, &st);
  if (len == 0) {
    GKI_freebuf(p_pkt);
    free_text(p_cb);
    // A builder that returns nothing without naming a reason counts as BPP_INVALID, so an error
    // event never carries the success code.
    report_status(p_cb, BPP_SND_ERROR_EVT, st == BPP_SUCCESS ? uint8_t{BPP_INVALID} : st);
    return;
  }
  bpp_int_trace_soap(p_cb->p_req_text, static_cast<uint16_t>(len));
  p_cb->soap_op = op;
  // Hands out the text from its start: nothing has been sent and the end is not reached.
  p_cb->out = {p_cb->p_req_text, len, 0, false};
  p_cb->flags |= BPP_CF_SOAP;
  p_cb->marker = 1;
  OBX_AddTypeHdr(p_pkt, BPP_SOAP_TYPE);
  if (p_cb->operation == BPP_OP_PUT_DOC) {
    // The document's PUT is aborted first; this GET goes out once it has ended.
    add_piece(p_cb, p_pkt);
    // Kept apart from pkt, which belongs to the document and is freed when its PUT ends. While it
    // is set, further SOAP requests are refused as busy.
    p_cb->p_saved_pkt = p_pkt;
    p_cb->flags |= BPP_CF_GET_WAIT;
    // Sends the abort now or notes it for later; either way the saved GET is sent from abort_done.
    bpp_ca_abort(p_cb, &g->hdr);
    return;
  }
  p_cb->flags |= BPP_CF_RSP;
  send_piece(p_cb, p_pkt);
}

void parsed(uint8_t op, void* p_record, void* p_user) {
  auto* p_cb = static_cast<tBPP_CL_CB*>(p_user);
  // Operations 7 to 13 have the same numbers as their callback events, so op is passed on as the
  // event: 13 is both the margins operation and the margins event. Anything outside that range has
  // no such event and is dropped.
  if (op >= BPP_OP_GET_PR_ATTRS && op <= BPP_OP_GET_MARGINS) bpp_cl_report(p_cb, op, p_record);
}

void bpp_proc_soap_get_rsp(tBPP_CL_CB* p_cb, tBPP_OBX_MSG* o) {
  const uint8_t code = o->rsp_code;
  // Still sending the request: a CONTINUE asks for its next piece. Any other code, or no packet
  // for the piece, gives up the exchange.
  if (p_cb->flags & BPP_CF_SOAP) {
    if (code == OBX_RSP_CONTINUE && p_cb->p_req_text != nullptr) {
      BT_HDR* p_pkt = OBX_HdrInit(p_cb->obx_handle, BPP_PKT_SIZE);
      if (p_pkt != nullptr) {
        send_piece(p_cb, p_pkt);
        return;
      }
    }
    if (bpp_trc() > 4) LogMsg(kDbg, "Unexpected GetRsp() rsp code = %d", code);
    p_cb->flags &= static_cast<uint8_t>(~(BPP_CF_SOAP | BPP_CF_RSP));
    p_cb->marker = 0;
    free_text(p_cb);
    p_cb->soap_op = 0;
    report_status(p_cb, BPP_SND_ERROR_EVT, BPP_BUSY);
    return;
  }
  if (p_cb->soap_op == 0) return;  // no request of ours: nothing past an answer is read
  // Without the flag this is the first packet of an answer, so the parser and the byte count start
  // afresh. The flag then stays set for as long as the printer says CONTINUE.
  if ((p_cb->flags & BPP_CF_RSP) == 0) {
    bpp_isp_init_state(&p_cb->ssp);
    p_cb->rsp_len = 0;
    if (code == OBX_RSP_CONTINUE) p_cb->flags |= BPP_CF_RSP;
  } else if (code != OBX_RSP_CONTINUE) {
    p_cb->flags &= static_cast<uint8_t>(~BPP_CF_RSP);
  }
  const bool last = code != OBX_RSP_CONTINUE;
  uint8_t res = BPP_SSP_MORE;
  uint8_t* p_body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  const bool has_body = o->p_pkt != nullptr && OBX_ReadBodyHdr(o->p_pkt, &p_body, &len, &end) != 0;
  if (has_body) p_cb->rsp_len += len;
  // An answer that never ends is read as far as the bound, then given up.
  const bool too_long = p_cb->rsp_len > BPP_SOAP_RSP_MAX;
  if (too_long && bpp_trc() > 0) LOGMSG_LIMITED(kErr, "SOAP answer over %u bytes: aborted", static_cast<unsigned>(BPP_SOAP_RSP_MAX));
  if (code != OBX_RSP_CONTINUE && code != OBX_RSP_OK) {
    res = BPP_SSP_ERROR;
    report_status(p_cb, BPP_SND_ERROR_EVT, BPP_BUSY);  // the printer refused
  } else if (has_body || last) {
    if (has_body) bpp_int_trace_soap(reinterpret_cast<char*>(p_body), len);
    res = bpp_ssp_parse(&p_cb->ssp, p_body, has_body ? len : 0, last || too_long, parsed, p_cb);
    // The envelope has closed: the answer is whole, whatever the printer says.
    if (res == BPP_SSP_MORE && !last && p_cb->ssp.ended && p_cb->soap_op != BPP_OP_GET_EVENT)
      res = bpp_ssp_parse(&p_cb->ssp, nullptr, 0, true, parsed, p_cb);
  }
  GOEP_FreeBuf(reinterpret_cast<void**>(&o->p_pkt));
  if (res != BPP_SSP_MORE) {
    // The answer has ended: what a printer sends past it is not read.
    const bool event_waits = p_cb->soap_op == BPP_OP_GET_EVENT && res == BPP_SSP_COMPLETE && !last && !too_long;
    if (event_waits) p_cb->rsp_len = 0;  // the next event has the bound again
    if (!event_waits) {
      p_cb->soap_op = 0;
      if (!last) {
        p_cb->flags &= static_cast<uint8_t>(~BPP_CF_RSP);
        // The printer would go on sending, so the GET is aborted. The response to this abort is
        // ignored in bpp_ca_obx_evt, as no flag or operation is set for it.
        OBX_AbortReq(p_cb->obx_handle, nullptr);
      }
    }
    return;
  }
  if (last) {
    p_cb->soap_op = 0;
    return;
  }
  // The parser needs more, and the printer has more to send: ask for the next packet.
  OBX_GetReq(p_cb->obx_handle, TRUE, nullptr);
}

void bpp_proc_put_rsp(tBPP_CL_CB* p_cb, tBPP_OBX_MSG* o) {
  // The operation has already been given up, and its late response is not evaluated.
  if (p_cb->operation == 0) return;
  p_cb->flags &= static_cast<uint8_t>(~BPP_CF_RSP);
  // An abort was noted while this response was outstanding. If the printer wants more, the flag is
  // set again and the abort goes out instead of the next packet.
  if (p_cb->flags & BPP_CF_ABORT) {
    p_cb->flags &= static_cast<uint8_t>(~BPP_CF_ABORT);
    if (o->rsp_code != OBX_RSP_CONTINUE) {
      // The PUT has ended on its own: nothing to abort.
      p_cb->put_rsp = o->rsp_code;
      abort_done(p_cb);
      return;
    }
    p_cb->flags |= BPP_CF_ABORT;
    bpp_ca_send_abort(p_cb, &o->hdr);
    return;
  }
  p_cb->put_rsp = o->rsp_code;
  if (o->rsp_code == OBX_RSP_CONTINUE) {
    // The next packet carries body data only; type and name went out with the first.
    p_cb->pkt.p_pkt = OBX_HdrInit(p_cb->obx_handle, BPP_PKT_SIZE);
    if (p_cb->pkt.p_pkt != nullptr && read_next(p_cb)) return;
    OBX_AbortReq(p_cb->obx_handle, nullptr);
    bpp_cl_reset_op(p_cb);
    report_status(p_cb, BPP_SND_DOC_CMPL_EVT, BPP_NO_RESOURCES);
    return;
  }
  // Done before the report. It does not touch put_final, which is still needed below.
  bpp_cl_reset_op(p_cb);
  uint8_t status = BPP_FAIL;
  // A printer that ends the PUT before its last packet has not taken the document.
  if (o->rsp_code == OBX_RSP_OK && p_cb->put_final) {
    status = BPP_SUCCESS;
  } else if (o->rsp_code == OBX_RSP_BAD_REQUEST) {
    status = BPP_BUSY;
  } else if (o->rsp_code == OBX_RSP_UNSUPPORTED_MEDIA_TYPE) {
    status = BPP_UNSUPPORTED_MEDIA;
  }
  if (status == BPP_SUCCESS && obj_server_runs()) return;  // the object channel's close completes it
  report_status(p_cb, BPP_SND_DOC_CMPL_EVT, status);
}

void bpp_ca_obx_evt(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  auto* o = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  switch (o->obx_event) {
    case OBX_PUT_RSP_EVT: bpp_proc_put_rsp(p_cb, o); break;
    case OBX_GET_RSP_EVT:
      if (p_cb->channel == BPP_OBJECT_CHANNEL) {
        if (bpp_cl_pr_hooks.p_get_rsp != nullptr) bpp_cl_pr_hooks.p_get_rsp(p_cb, o);
      } else {
        bpp_proc_soap_get_rsp(p_cb, o);
      }
      break;
    case OBX_ABORT_RSP_EVT:
      // Also covers an abort sent after a failed read only if an operation is still set; after a
      // reset, or after the end of a SOAP answer, the response has nothing left to finish.
      if (p_cb->flags & (BPP_CF_ABORT | BPP_CF_GET_WAIT) || p_cb->operation != 0) abort_done(p_cb);
      break;
    // Only reported: the connection and the operation stay as they are, and the user decides what
    // to do.
    case OBX_TIMEOUT_EVT: bpp_cl_report(p_cb, BPP_SND_TIMEOUT_EVT, nullptr); break;
    default: break;
  }
}

void bpp_ca_get(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  // While an abort is under way a new request is dropped without a report.
  if (p_cb->flags & BPP_CF_ABORT) return;
  if (p_cb->channel == BPP_OBJECT_CHANNEL) {
    if (bpp_cl_pr_hooks.p_obj_get != nullptr) bpp_cl_pr_hooks.p_obj_get(p_cb, p_msg);
    return;
  }
  bpp_ca_proc_soap_get(p_cb, reinterpret_cast<tBPP_GET_MSG*>(p_msg));
}

void bpp_ca_free_mem(tBPP_CL_CB*, tBPP_MSG* p_msg) {
  // The attribute buffer is shared and not part of any block, so the channel does not matter here.
  if (reinterpret_cast<tBPP_FREE_MSG*>(p_msg)->free_flag != 0) bpp_free_attr_resp_buffer();
}

using tBPP_CL_ACT = void (*)(tBPP_CL_CB*, tBPP_MSG*);
// Indexed by the action values above and in their order. A function too few would leave a null
// entry at the end.
const tBPP_CL_ACT bpp_cl_act_tbl[NONE] = {
    bpp_ca_init_sdp, bpp_ca_start_client, bpp_ca_stop_client, bpp_ca_send_authrsp, bpp_ca_obx_conn_rsp,
    bpp_ca_obx_password, bpp_ca_close, bpp_ca_abort, bpp_ca_send_abort, bpp_ca_get, bpp_ca_ci_write, bpp_ca_put,
    bpp_ca_ci_read, bpp_ca_free_mem, bpp_ca_ci_open, bpp_ca_obx_evt, bpp_ca_close_compl, bpp_ca_ci_compl};

}  // namespace

// Filled in by the printer role. All entries start as null and are tested before use, so the
// sender's channels work without them.
tBPP_CL_PR_HOOKS bpp_cl_pr_hooks{};

// Read through a pointer to the role's own field, so a block sees the current id; 0 when no role
// has been set.
uint8_t bpp_cl_app_id(const tBPP_CL_CB* p_cb) { return p_cb->p_app_id != nullptr ? *p_cb->p_app_id : 0; }

void bpp_cl_report(tBPP_CL_CB* p_cb, tBPP_SND_EVT event, void* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(p_cb->handle, p_cb->channel, event, p_data);
}

// Ends whatever runs on the channel and gives back its buffers, but keeps the state, the
// connection and the callback. It clears all flags, so a caller that needs one must look at it
// first.
void bpp_cl_reset_op(tBPP_CL_CB* p_cb) {
  bpp_close_fd(&p_cb->fd, co_close(p_cb), bpp_cl_app_id(p_cb));
  p_cb->marker = 0;
  p_cb->operation = 0;
  p_cb->flags = 0;
  p_cb->soap_op = 0;
  free_text(p_cb);
  free_pkt(p_cb);
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_saved_pkt));
  // A database SDP still fills is given back when SDP answers.
  if (p_cb->p_db != nullptr && p_cb->p_db == bpp_snd_cb.p_sdp_db) p_cb->p_db = nullptr;
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_db));
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_obj_name));
}

// Runs one event through the tables. Events without a live block or outside the table range are
// ignored.
void bpp_cl_sm_execute(tBPP_CL_CB* p_cb, uint16_t event, tBPP_MSG* p_msg) {
  const bool obx = event >= BPP_CL_OBX_CONN_RSP_EVT && event <= BPP_CL_OBX_RSP_EVT;
  if (p_cb != nullptr && p_cb->state != BPP_CS_NULL && p_cb->state <= BPP_CS_CLOSING &&
      event >= BPP_CL_CI_OPEN_EVT && event <= BPP_CL_API_FREE_MEM_EVT) {
    const Entry& e = bpp_cl_st_tbl[p_cb->state - 1][event - BPP_CL_CI_OPEN_EVT];
    if (bpp_trc() > 4) LogMsg(kEvt, "bpp_cl_sm_execute chnl: %d, state: %d, event: 0x%x", p_cb->channel, p_cb->state, event);
    // Entered before the action, because actions run further events from inside and these must see
    // the new state. A refused connection goes from connecting to connected here, and its action
    // then stops it into closing; writing the state afterwards would undo that. The block may also
    // be wiped by the action, so it is not touched again.
    p_cb->state = e.next;
    if (e.act != NONE) bpp_cl_act_tbl[e.act](p_cb, p_msg);
  }
  // The packet of an OBEX event is freed here even if the event was ignored. An action that keeps
  // or frees the packet itself must leave the pointer in the message null.
  if (obx) GOEP_FreeBuf(reinterpret_cast<void**>(&reinterpret_cast<tBPP_OBX_MSG*>(p_msg)->p_pkt));
}

void bpp_job_clt_start(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  const tBPP_SND_START& s = reinterpret_cast<tBPP_START_MSG*>(p_msg)->snd;
  if (p_cb->state != BPP_CS_NULL) {
    uint8_t st = BPP_FAIL;
    // The second start's own callback is told, with handle 0; the running sender keeps its
    // settings.
    if (s.p_cback != nullptr) s.p_cback(0, BPP_JOB_CHANNEL, BPP_SND_START_EVT, &st);
    return;
  }
  if (s.service != 0) return;
  bpp_snd_cb.app_id = s.app_id;
  bpp_snd_cb.p_open = s.p_open;
  bpp_snd_cb.p_close = s.p_close;
  bpp_snd_cb.p_write = s.p_write;
  bpp_snd_cb.p_read = s.p_read;
  bpp_snd_cb.p_seek = s.p_seek;
  bpp_snd_cb.p_cback = s.p_cback;
  *p_cb = tBPP_CL_CB{};
  p_cb->state = BPP_CS_IDLE;
  p_cb->fd = -1;
  p_cb->sec_mask = s.sec_mask;
  p_cb->channel = BPP_JOB_CHANNEL;
  p_cb->p_role = &bpp_snd_cb;
  p_cb->p_cback = s.p_cback;
  p_cb->p_app_id = &bpp_snd_cb.app_id;
  std::memcpy(p_cb->peer_addr, s.bd_addr, BD_ADDR_LEN);
  tBPP_MSG m{};
  m.hdr.offset = BPP_JOB_CHANNEL;
  // With a known channel number the search is skipped: the machine gets the event of a finished
  // search with the number in it. Otherwise the start event begins a search for service 0.
  if (s.scn != 0) {
    m.hdr.event = BPP_CL_SDP_DONE_EVT;
    m.op_status = s.scn;
  } else {
    m.hdr.event = BPP_CL_API_START_EVT;
    m.request = 0;
  }
  // The message lives on the stack, which is enough because the action runs before this call
  // returns.
  bpp_cl_sm_execute(p_cb, m.hdr.event, &m);
}

void bpp_sts_clt_start(tBPP_CL_CB* p_cb, tBPP_MSG*) {
  // The status channel depends on the job channel and takes the printer's address from it. A
  // second start while it is up is ignored.
  if (bpp_snd_cb.job.state == BPP_CS_NULL || p_cb->state != BPP_CS_NULL) return;
  *p_cb = tBPP_CL_CB{};
  p_cb->channel = BPP_STATUS_CHANNEL;
  p_cb->state = BPP_CS_IDLE;
  p_cb->fd = -1;
  p_cb->p_cback = bpp_snd_cb.p_cback;
  p_cb->p_role = &bpp_snd_cb;
  p_cb->p_app_id = &bpp_snd_cb.app_id;
  std::memcpy(p_cb->peer_addr, bpp_snd_cb.job.peer_addr, BD_ADDR_LEN);
  tBPP_MSG m{};
  m.hdr.event = BPP_CL_API_START_EVT;
  m.hdr.offset = BPP_STATUS_CHANNEL;
  // Service 1 makes bpp_ca_init_sdp search for the status service.
  m.request = 1;
  bpp_cl_sm_execute(p_cb, m.hdr.event, &m);
}

// Turns the end of a search into an event for the channel that asked. Slot 3 is the sender's
// single search; the slots below belong to the printer's object clients.
void bpp_pr_proc_sdp(uint8_t slot, uint16_t status) {
  tBPP_MSG* m = bpp_alloc_msg(BPP_CL_SDP_DONE_EVT, 0, 0, sizeof(tBPP_MSG));
  if (m == nullptr) {
    if (bpp_trc() > 0) LOGMSG_LIMITED(kErr, "no GKI buffer for event");
    return;
  }
  tBPP_CL_CB* p_cb = nullptr;
  uint16_t uuid = 0;
  if (slot == 3) {
    tSDP_DISCOVERY_DB* p_db = bpp_snd_cb.p_sdp_db;
    bpp_snd_cb.p_sdp_db = nullptr;
    // The database is in neither block any more, so this is its last owner and has to free it.
    if (p_db != nullptr && p_db != bpp_snd_cb.job.p_db && p_db != bpp_snd_cb.sts.p_db) {
      // Its channel stopped during the search.
      GKI_freebuf(p_db);
      bpp_snd_cb.sdp_uuid = 0;
      GKI_freebuf(m);
      return;
    }
    uuid = bpp_snd_cb.sdp_uuid;
    if (uuid == BPP_UUID_DIRECT) {
      p_cb = &bpp_snd_cb.job;
    } else if (uuid == BPP_UUID_STATUS) {
      p_cb = &bpp_snd_cb.sts;
    } else if (bpp_trc() > 4) {
      LogMsg(kDbg, "SDP cback in unknown channel");
    }
    bpp_snd_cb.sdp_uuid = 0;
  } else if (slot < BPP_MAX_PRINTERS) {
    // The slot holds the handle that started the search, with 0 for none. It is emptied before use
    // so that it can serve the next search.
    const uint8_t h = bpp_cb.sdp_slot[slot];
    bpp_cb.sdp_slot[slot] = 0;
    if (h != 0 && h <= BPP_MAX_PRINTERS) p_cb = &bpp_cb.jobs[h - 1].obj;
    uuid = BPP_UUID_REF_OBJ;
  }
  if (p_cb == nullptr || p_cb->p_db == nullptr) {
    if (bpp_trc() > 0) LOGMSG_LIMITED(kErr, "bad handle or DB: handle = %d", p_cb != nullptr ? p_cb->handle : 0);
    GKI_freebuf(m);
    return;
  }
  m->hdr.offset = p_cb->channel;
  m->hdr.layer_specific = p_cb->channel == BPP_OBJECT_CHANNEL ? p_cb->handle : BPP_SND_HANDLE;
  m->request = status;
  // A full database still holds the records that came before it filled up, and one of them may
  // have the channel number.
  if (status == SDP_SUCCESS || status == SDP_DB_FULL) {
    for (tSDP_DISC_REC* r = SDP_FindServiceInDb(p_cb->p_db, uuid, nullptr); r != nullptr;
         r = SDP_FindServiceInDb(p_cb->p_db, uuid, r)) {
      tSDP_PROTOCOL_ELEM e{};
      // The status service is looked up in the additional protocol lists of its record, the other
      // services in the main list.
      const bool found = uuid == BPP_UUID_STATUS ? SDP_FindAddProtoListsElemInRec(r, 0x0003, &e)
                                                 : SDP_FindProtocolListElemInRec(r, 0x0003, &e);
      if (found && e.num_params > 0) {
        // The first record with a parameter wins. bpp_ca_start_client reads the number from this
        // field and treats 0 as no service.
        m->op_status = static_cast<uint8_t>(e.params[0]);
        break;
      }
    }
  }
  // The channel number has been copied into the message, so the records are not needed any longer.
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_db));
  bpp_send_msg(m);
}

// The SDP callback gets no context, so a function of its own stands for the sender's slot.
void bpp_pr_sdp_cback4(uint16_t status) { bpp_pr_proc_sdp(3, status); }
