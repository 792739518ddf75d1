// The printer role: start and stop of up to three printers, the actions of
// their job and status servers (document receive, SOAP requests and
// answers), and the hooks of their referenced-object clients.
#include <cstdio>
#include <cstring>

#include "bpp/bpp_int.h"
#include "bpp/bpp_prt.h"
#include "bpp/bpp_prt_int.h"
#include "devmgr/btm_api.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// The printer's own events of a document PUT (numbers of its callback).
constexpr tBPP_SND_EVT BPP_PR_PUT_EVT = 4;
constexpr tBPP_SND_EVT BPP_PR_PUT_JOB_EVT = 16;
constexpr uint16_t kAnswerMax = 16384;

// The SOAP state of one printer server: the request gathered whole, the
// answer written whole and handed out over the peer's GETs.
struct tBPP_PR_SOAP {
  uint8_t req[BPP_PR_REQ_MAX];
  uint32_t req_len;
  bool req_over;
  bool get_open;       // a SOAP GET is being received
  char rsp[kAnswerMax];
  uint32_t rsp_len;
  uint32_t rsp_sent;
  bool rsp_active;     // an answer is partly sent
  uint32_t rsp_job_id;
  // GetEvent: its GET stays open; each later GET of the sender takes the
  // next event the user gives, held until that GET comes.
  bool evt_open;
  // A GET has come and waits for the user's event; evt_held below is the reverse, an event that
  // waits for a GET.
  bool evt_get_pending;
  bool evt_held;
  tBPP_PR_REQ rec;
};
// Job servers take the first places, status servers the following ones: with three printers,
// printer 2 has its job server at 1 and its status server at 4. g_svc is laid out the same way.
tBPP_PR_SOAP g_soap[2 * BPP_MAX_PRINTERS];

// A document PUT in progress: its headers and the packet waiting to be written.
struct tBPP_PR_PUT {
  // Taken from the OBEX message and owned here until it has been written; null means that no PUT
  // packet is being worked on.
  BT_HDR* p_pkt;
  bool final;
  bool named;  // the user answered the name
};
tBPP_PR_PUT g_put[BPP_MAX_PRINTERS];

// The SDP record and RFCOMM channel of each server.
struct tBPP_PR_SVC {
  uint32_t sdp;  // job servers: the printer's record
  uint8_t scn;
  bool listed;   // status servers: in the record's additional protocol lists
};
tBPP_PR_SVC g_svc[2 * BPP_MAX_PRINTERS];

// What a PUT reports: its headers.
struct tBPP_PR_DOC {
  char type[64];
  char name[BPP_NAME_MAX + 1];
  char desc[BPP_NAME_MAX + 1];
  uint32_t job_id;
};

// Compares addresses, so p_cb must be one of the printers' own server blocks; any other would
// yield 0, the first job server. printer_of folds the result back: sts[1] gives 4, and 4 % 3 is 1.
uint8_t index_of(const tBPP_SR_CB* p_cb) {
  for (uint8_t i = 0; i < BPP_MAX_PRINTERS; ++i) {
    if (p_cb == &bpp_cb.jobs[i].job) return i;
    if (p_cb == &bpp_cb.sts[i]) return static_cast<uint8_t>(BPP_MAX_PRINTERS + i);
  }
  return 0;
}
tBPP_PR_SOAP* soap_of(tBPP_SR_CB* p_cb) { return &g_soap[index_of(p_cb)]; }
uint8_t printer_of(const tBPP_SR_CB* p_cb) { return static_cast<uint8_t>(index_of(p_cb) % BPP_MAX_PRINTERS); }

// Runs the user's callback at once. p_data often points to a local of the caller, so the user must
// copy what is needed later.
void report(tBPP_SR_CB* p_cb, tBPP_SND_EVT event, void* p_data) {
  if (bpp_cb.p_cback != nullptr) bpp_cb.p_cback(p_cb->handle, p_cb->channel, event, p_data);
}

void free_pkt(BT_HDR** pp) {
  if (*pp != nullptr) GKI_freebuf(*pp);
  *pp = nullptr;
}

// A Name or Description header as text: UTF-16 narrowed, at most len - 1.
void read_text(BT_HDR* p_pkt, uint8_t id, char* p_out, uint16_t len) {
  p_out[0] = '\0';
  uint16_t w[BPP_NAME_MAX + 1];
  uint16_t n = BPP_NAME_MAX;
  if (OBX_ReadUnicodeHdr(p_pkt, id, w, &n)) {
    w[n < BPP_NAME_MAX ? n : BPP_NAME_MAX] = 0;
    OBX_WcharToChar(p_out, w, len);
  }
}

// Accepts the target in 2, 4 or 16 bytes: for UUID 0x1234 these are 12 34, 00 00 12 34 or the
// whole array. *p_none tells a missing header from a wrong one, which pr_connect treats
// differently.
bool target_matches(BT_HDR* p_pkt, const tBPP_TARGET& t, bool* p_none) {
  uint8_t* p = nullptr;
  uint16_t len = 0;
  *p_none = !OBX_ReadTargetHdr(p_pkt, &p, &len, 0);
  if (*p_none) return false;
  if (len == 2) return p[0] == t.uuid[2] && p[1] == t.uuid[3];
  if (len == 4 || len == 16) return std::memcmp(p, t.uuid, len) == 0;
  return false;
}

// Clearing op is what lets proc_soap_get take a new request. The buffers keep their bytes; the
// zeroed lengths make them empty.
void sr_reset_soap(tBPP_SR_CB* p_cb) {
  tBPP_PR_SOAP* s = soap_of(p_cb);
  s->req_len = 0;
  s->req_over = false;
  s->get_open = false;
  s->rsp_len = s->rsp_sent = 0;
  s->rsp_active = false;
  s->evt_open = s->evt_get_pending = s->evt_held = false;
  p_cb->op = 0;
}

void end_put(tBPP_SR_CB* p_cb) {
  // g_put has one entry per printer, and both of its servers map to that entry, so a status server
  // that is cleaned up must not end the job server's PUT.
  if (p_cb->channel != BPP_JOB_CHANNEL) return;
  tBPP_PR_PUT& put = g_put[printer_of(p_cb)];
  free_pkt(&put.p_pkt);
  put = tBPP_PR_PUT{};
  bpp_close_fd(&p_cb->fd, bpp_cb.p_close, bpp_cb.app_id);
}

// Drops the PUT, the SOAP exchange and most of the session's flags. BPP_SF_STOPPING outlives it
// because the stop still has to be completed, and pr_close_compl reads it afterwards.
void cleanup(tBPP_SR_CB* p_cb) {
  end_put(p_cb);
  sr_reset_soap(p_cb);
  p_cb->flags = static_cast<uint8_t>(p_cb->flags & (BPP_SF_STOPPING | BPP_SF_NO_TARGET));
}

// ---- Start and stop -------------------------------------------------------------

bool start_one(tBPP_SR_CB* p_cb, uint8_t handle, uint8_t channel) {
  // The channel number and SDP handle live outside the block, so they survive the reset below, and
  // a server that is started again keeps its channel. A false return can leave a partial start
  // behind, which bpp_start_printer clears with stop_one.
  tBPP_PR_SVC& svc = g_svc[index_of(p_cb)];
  *p_cb = tBPP_SR_CB{};
  p_cb->fd = -1;
  p_cb->handle = handle;
  p_cb->channel = channel;
  p_cb->p_role = &bpp_cb;
  p_cb->p_cback = bpp_cb.p_cback;
  p_cb->p_app_id = &bpp_cb.app_id;
  if (svc.scn == 0) svc.scn = BTM_AllocateSCN();
  if (svc.scn == 0) return false;
  const bool job = channel == BPP_JOB_CHANNEL;
  tOBX_TARGET target{16, {}};
  std::memcpy(target.target, (job ? bpp_job_target : bpp_sts_target).uuid, 16);
  tOBX_START_PARAMS sp{};
  // The job server also takes a connect without target.
  tOBX_TARGET any{0, {}};
  // An empty target lets connects without a Target header reach the job server; pr_connect then
  // checks what did come.
  sp.p_target = job ? &any : &target;
  sp.p_cback = bpp_pr_obx_sr_cback;
  sp.mtu = BPP_PKT_SIZE;
  sp.scn = svc.scn;
  sp.authenticate = bpp_cb.authenticate;
  tOBX_HANDLE h = OBX_HANDLE_NULL;
  if (OBX_StartServer(&sp, &h) != OBX_SUCCESS) return false;
  p_cb->obx_handle = h;
  p_cb->scn = svc.scn;
  GOEP_SetSecurityLevel(FALSE, nullptr, job ? BPP_SEC_JOB : BPP_SEC_STATUS,
                        job ? bpp_cb.job_sec_mask : bpp_cb.sts_sec_mask, svc.scn);
  // One record per printer: the job channel in its protocol list, the
  // status channel in its additional protocol lists, where a sender looks.
  tBPP_PR_SVC& rec = g_svc[printer_of(p_cb)];
  // The job server makes the record and the status server only adds to it, so a printer's job
  // server has to be started first. A failed registration leaves sdp at 0, and the server still
  // runs.
  if (job && rec.sdp == 0) {
    static const uint16_t kCls[2] = {BPP_UUID_DIRECT, BPP_UUID_STATUS};
    char name[GOEP_MAX_SEC_NAME + 1];
    std::snprintf(name, sizeof name, "BPP Printer %u", handle);
    if (GOEP_Register(name, &rec.sdp, svc.scn, 2, kCls, 0x1122, 0x0100) != GOEP_SUCCESS) rec.sdp = 0;
  } else if (!job && rec.sdp != 0 && !svc.listed) {
    svc.listed = GOEP_AddProtoLists(rec.sdp, svc.scn) == GOEP_SUCCESS;
  }
  p_cb->state = BPP_SS_LISTEN;
  return true;
}

// Also undoes a partial start: each resource is released only if its value is set. The cleanup
// comes first because it needs the block's descriptor and channel, which the reset wipes.
void stop_one(tBPP_SR_CB* p_cb) {
  tBPP_PR_SVC& svc = g_svc[index_of(p_cb)];
  cleanup(p_cb);
  if (p_cb->obx_handle != OBX_HANDLE_NULL) OBX_StopServer(p_cb->obx_handle);
  if (svc.sdp != 0) SDP_DeleteRecord(svc.sdp);
  if (svc.scn != 0) BTM_FreeSCN(svc.scn);
  svc = tBPP_PR_SVC{};
  *p_cb = tBPP_SR_CB{};
  p_cb->fd = -1;
}

void bpp_start_printer(tBPP_MSG* p_msg) {
  if (bpp_cb.num_printers != 0) {
    if (bpp_trc() > 0) LogMsg(kErr, "Printer is already started: %d", bpp_cb.num_printers);
    return;
  }
  const tBPP_PR_START& st = reinterpret_cast<tBPP_START_MSG*>(p_msg)->pr;
  bpp_cb.p_open = st.p_open;
  bpp_cb.p_close = st.p_close;
  bpp_cb.p_write = st.p_write;
  bpp_cb.p_read = st.p_read;
  bpp_cb.p_seek = st.p_seek;
  bpp_cb.p_cback = st.p_cback;
  bpp_cb.job_sec_mask = st.job_sec_mask;
  bpp_cb.sts_sec_mask = st.sts_sec_mask;
  bpp_cb.authenticate = st.authenticate;
  bpp_cb.app_id = st.app_id;
  bpp_cb.stopping = 0;
  const uint8_t n = st.num_printers < BPP_MAX_PRINTERS ? st.num_printers : BPP_MAX_PRINTERS;
  struct {
    uint8_t num;
    uint8_t handles[BPP_MAX_PRINTERS];
  } started{};
  // The first failure ends the loop but keeps the printers already running: if the third fails,
  // the user is told num 2 with handles 1 and 2. A printer whose status server fails loses its job
  // server too, so a started printer has both.
  for (uint8_t i = 0; i < n; ++i) {
    tBPP_PR_JOB& j = bpp_cb.jobs[i];
    if (!start_one(&j.job, static_cast<uint8_t>(i + 1), BPP_JOB_CHANNEL)) {
      stop_one(&j.job);
      break;
    }
    if (!start_one(&bpp_cb.sts[i], static_cast<uint8_t>(i + 1), BPP_STATUS_CHANNEL)) {
      stop_one(&bpp_cb.sts[i]);
      stop_one(&j.job);
      break;
    }
    j.obj = tBPP_CL_CB{};
    j.obj.fd = -1;
    started.handles[started.num++] = static_cast<uint8_t>(i + 1);
  }
  bpp_cb.num_printers = started.num;
  if (bpp_cb.p_cback != nullptr) bpp_cb.p_cback(1, BPP_JOB_CHANNEL, BPP_SND_START_EVT, &started);
}

void bpp_stop_printer(tBPP_MSG*) {
  for (uint8_t i = 0; i < bpp_cb.num_printers; ++i) {
    // One bit per printer: printer 2 sets 0x02, and pr_disable clears it once the job server is
    // gone.
    bpp_cb.stopping = static_cast<uint8_t>(bpp_cb.stopping | 1u << i);
    bpp_cb.jobs[i].job.flags |= BPP_SF_STOPPING;
    bpp_sr_run(&bpp_cb.jobs[i].job, BPP_SR_API_STOP_EVT);
  }
}

// ---- Server actions ------------------------------------------------------------------

// 0: connect request.
void pr_connect(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* m = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  // Only a pending stop survives into the new session; a leftover BPP_SF_NO_TARGET, for one, would
  // change how this session is served.
  p_cb->flags = static_cast<uint8_t>(p_cb->flags & BPP_SF_STOPPING);
  p_cb->obx_handle = m->obx_handle;
  std::memcpy(p_cb->peer_addr, m->param.conn.peer_addr, BD_ADDR_LEN);
  const bool job = p_cb->channel == BPP_JOB_CHANNEL;
  bool none = false;
  const bool ok = target_matches(m->p_pkt, job ? bpp_job_target : bpp_sts_target, &none);
  if (bpp_trc() > 4) LogMsg(kDbg, "verify target = %d p_cb->channel = %d", ok ? 1 : 0, p_cb->channel);
  // A missing target passes on the job server only; a wrong one is refused on both.
  if (!ok && !(none && job)) {
    OBX_ConnectRsp(m->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    p_cb->state = BPP_SS_LISTEN;
    return;
  }
  // Makes proc_soap_get refuse SOAP requests in this session, while document PUTs are still taken.
  if (none) p_cb->flags |= BPP_SF_NO_TARGET;
  BT_HDR* p_pkt = OBX_HdrInit(m->obx_handle, BPP_CONN_PKT_SIZE);
  if (p_pkt != nullptr && !none) OBX_AddWhoHdr(p_pkt, (job ? bpp_job_target : bpp_sts_target).uuid, 16);
  OBX_ConnectRsp(m->obx_handle, OBX_RSP_OK, p_pkt);
  bpp_pr_conn_auth(p_cb, p_msg);
}

// 1: authentication challenge of the peer.
void pr_pswd_evt(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* m = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  p_cb->obx_handle = m->obx_handle;
  bool none = false;
  const bool job = p_cb->channel == BPP_JOB_CHANNEL;
  if (!target_matches(m->p_pkt, job ? bpp_job_target : bpp_sts_target, &none)) {
    // A challenge whose target is missing or is not this service's is answered without a password,
    // and the user is not asked.
    OBX_Password(m->obx_handle, nullptr, 0, nullptr, 0);
    return;
  }
  tBPP_AUTH_CHAL chal{};
  uint8_t* p_realm = nullptr;
  uint8_t len = 0;
  uint8_t option = 0;
  if (OBX_ReadChallenge(m->p_pkt, &chal.realm_charset, &p_realm, &len, &option)) {
    chal.p_realm = p_realm;
    chal.realm_len = len;
    // Bit 0 of the options asks for a user id. p_realm points into the packet and lasts no longer
    // than the packet does.
    chal.userid_required = (option & 0x01) != 0 ? 1 : 0;
  }
  report(p_cb, BPP_SND_AUTH_EVT, &chal);
}

// 7: the user's password.
void pr_pswd_rsp(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* a = reinterpret_cast<tBPP_AUTH_MSG*>(p_msg);
  OBX_Password(p_cb->obx_handle, a->p_password, a->password_len, a->p_userid, a->userid_len);
}

// The document PUT: headers to the user, then each body to the file.
void proc_put_req(tBPP_SR_CB* p_cb, tBPP_OBX_MSG* m) {
  tBPP_PR_PUT& put = g_put[printer_of(p_cb)];
  // The packet of an earlier PUT is still waiting for a name or a write, and there is one place to
  // keep it.
  if (put.p_pkt != nullptr || (p_cb->flags & BPP_SF_CO) != 0) {
    OBX_PutRsp(m->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);  // one packet at a time
    return;
  }
  put.p_pkt = m->p_pkt;
  put.final = m->param.put.final != 0;
  m->p_pkt = nullptr;  // kept until written
  // The name is asked for once per document. Later packets go straight to the write, while the
  // first is kept until pr_put_rsp brings the user's answer and the file is open.
  if (put.named) {
    if (p_cb->fd < 0) {
      OBX_PutRsp(m->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
      end_put(p_cb);
      return;
    }
    bpp_pr_write_body(p_cb);
    return;
  }
  tBPP_PR_DOC doc{};
  uint8_t* p = nullptr;
  uint16_t len = 0;
  if (OBX_ReadTypeHdr(put.p_pkt, &p, &len)) {
    const uint16_t n = len < sizeof doc.type - 1 ? len : sizeof doc.type - 1;
    std::memcpy(doc.type, p, n);
    doc.type[strnlen(doc.type, n)] = '\0';
  }
  read_text(put.p_pkt, OBX_HI_NAME, doc.name, sizeof doc.name);
  read_text(put.p_pkt, OBX_HI_DESCRIPTION, doc.desc, sizeof doc.desc);
  tOBX_TRIPLET trip[4];
  uint8_t num = 4;
  bool has_job = false;
  if (OBX_ReadTriplet(put.p_pkt, OBX_HI_APP_PARMS, trip, &num)) {
    for (uint8_t i = 0; i < num; ++i)
      if (trip[i].tag == BPP_APH_JOB_ID && trip[i].len == 4) {
        // Big-endian: the bytes 00 00 01 02 make job 258. Without such a triplet job_id stays 0
        // and BPP_PR_PUT_EVT is reported.
        const uint8_t* v = trip[i].p_array;
        doc.job_id = static_cast<uint32_t>(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3];
        has_job = true;
      }
  }
  report(p_cb, has_job ? BPP_PR_PUT_JOB_EVT : BPP_PR_PUT_EVT, &doc);
}

// The SOAP GET: the request gathered whole, then parsed and reported.
void proc_soap_get(tBPP_SR_CB* p_cb, tBPP_OBX_MSG* m) {
  // The order of the tests matters: an answer in progress is continued first, then an event watch
  // is served, then a busy server refuses, and only after that is the packet read as part of a
  // request.
  tBPP_PR_SOAP* s = soap_of(p_cb);
  if (s->rsp_active) {
    bpp_pr_send_more_soap(p_cb);
    return;
  }
  if (p_cb->op == BPP_OP_GET_EVENT && s->evt_open) {
    uint8_t* p = nullptr;
    uint16_t len = 0;
    // During an event watch a GET without a Type header continues it; one with a Type header
    // begins a new request.
    if (!OBX_ReadTypeHdr(m->p_pkt, &p, &len)) {
      if (s->evt_held) {
        s->evt_held = false;
        s->rsp_active = true;
        bpp_pr_send_more_soap(p_cb);
      } else {
        s->evt_get_pending = true;
      }
      return;
    }
    sr_reset_soap(p_cb);  // a new request ends the event watch
  }
  if (p_cb->op != 0) {
    // The user has not answered yet: nothing more is taken meanwhile.
    OBX_GetRsp(m->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  if (!s->get_open) {
    uint8_t* p = nullptr;
    uint16_t len = 0;
    const size_t tl = std::strlen(BPP_SOAP_TYPE);
    const bool soap = OBX_ReadTypeHdr(m->p_pkt, &p, &len) && (len == tl || (len == tl + 1 && p[tl] == 0)) &&
                      std::memcmp(p, BPP_SOAP_TYPE, tl) == 0;
    if (!soap || (p_cb->flags & BPP_SF_NO_TARGET) != 0) {
      OBX_GetRsp(m->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
      return;
    }
    s->get_open = true;
    s->req_len = 0;
    s->req_over = false;
  }
  uint8_t* p_body = nullptr;
  uint16_t body_len = 0;
  BOOLEAN end = FALSE;
  if (OBX_ReadBodyHdr(m->p_pkt, &p_body, &body_len, &end) != 0 && body_len > 0) {
    if (s->req_len + body_len > sizeof s->req) {
      s->req_over = true;
    } else {
      std::memcpy(s->req + s->req_len, p_body, body_len);
      s->req_len += body_len;
    }
  }
  if (s->req_over) {
    // Longer than the printer takes: refused at once, not read on.
    s->get_open = false;
    OBX_GetRsp(m->obx_handle, OBX_RSP_REQUESTED_ENTITY_TOO_LARGE, nullptr);
    return;
  }
  if (m->param.get.final == 0) {
    if (bpp_trc() > 4) LogMsg(kDbg, "bpp_proc_soap_get:: more SOAP request is coming");
    OBX_GetRsp(m->obx_handle, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  s->get_open = false;
  const tBPP_STATUS st = bpp_psp_parse(s->req, s->req_len, &s->rec);
  if (bpp_trc() > 4) LogMsg(kDbg, "bpp_sp_parse res: %d", st);
  if (st != BPP_SUCCESS || s->rec.op < BPP_OP_GET_PR_ATTRS || s->rec.op > BPP_OP_GET_MARGINS) {
    OBX_GetRsp(m->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
    return;
  }
  // Set before the report, since pr_get_rsp drops an answer whose request differs from op. The
  // operation number also serves as the callback's event.
  p_cb->op = s->rec.op;
  report(p_cb, s->rec.op, &s->rec);
}

// 4: other requests.
void pr_obx_evt(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* m = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  switch (m->obx_event) {
    case OBX_DISCONNECT_REQ_EVT:
    case OBX_SETPATH_REQ_EVT:
      OBX_DisconnectRsp(m->obx_handle, OBX_RSP_OK, nullptr);
      cleanup(p_cb);
      break;
    case OBX_PUT_REQ_EVT:
      if (p_cb->channel != BPP_JOB_CHANNEL) {
        OBX_PutRsp(m->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
        break;
      }
      proc_put_req(p_cb, m);
      break;
    case OBX_GET_REQ_EVT: proc_soap_get(p_cb, m); break;
    case OBX_ABORT_REQ_EVT:
      // While a file call-in is outstanding the packet and descriptor are still in use, so the
      // abort is only noted; pr_ci_open or write_done carries it out and answers it.
      if ((p_cb->flags & BPP_SF_CO) != 0) {
        p_cb->flags |= BPP_SF_ABORT;
        break;
      }
      cleanup(p_cb);
      OBX_AbortRsp(m->obx_handle, OBX_RSP_OK, nullptr);
      report(p_cb, BPP_SND_ABORT_EVT, nullptr);
      break;
    case OBX_TIMEOUT_EVT: report(p_cb, BPP_SND_TIMEOUT_EVT, nullptr); break;
    default: break;
  }
}

// 12: the user's answer to a document's name.
void pr_put_rsp(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  tBPP_PR_PUT& put = g_put[printer_of(p_cb)];
  const uint8_t code = static_cast<uint8_t>(p_msg->op_status);
  if (put.p_pkt == nullptr || put.named) return;  // no PUT waits for a name
  auto* n = reinterpret_cast<tBPP_NAME_MSG*>(p_msg);
  // The user may refuse with an error code, which is passed on to the peer. An accepting code
  // without a file name, or with no open function, becomes OBX_RSP_FORBIDDEN.
  if (code > OBX_RSP_PARTIAL_CONTENT || n->name[0] == '\0' || bpp_cb.p_open == nullptr) {
    OBX_PutRsp(p_cb->obx_handle, code > OBX_RSP_PARTIAL_CONTENT ? code : static_cast<uint8_t>(OBX_RSP_FORBIDDEN), nullptr);
    end_put(p_cb);
    return;
  }
  put.named = true;
  p_cb->flags |= BPP_SF_CO;
  // The reply comes back as an event with the printer's handle and channel 1 packed in, which
  // bpp_pr_proc_event unpacks and routes to this block.
  bpp_cb.p_open(n->name, 0x1101, 0, static_cast<uint16_t>(BPP_SR_CI_OPEN_EVT | bpp_ci_event_id(p_cb->handle, 1)),
                bpp_cb.app_id);
}

// 8: the document's file is open.
void pr_ci_open(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* r = reinterpret_cast<tGOEP_OPEN_RSP*>(p_msg);
  if ((p_cb->flags & BPP_SF_ABORT) != 0) {
    // A file that did open is stored first, so that cleanup closes it.
    if (r->status == 0) p_cb->fd = static_cast<int32_t>(r->fd);
    cleanup(p_cb);
    OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
    report(p_cb, BPP_SND_ABORT_EVT, nullptr);
    return;
  }
  if (r->status != 0 || static_cast<int32_t>(r->fd) < 0) {
    if (bpp_trc() > 0) LOGMSG_LIMITED(kErr, "Can not open the file.");
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    end_put(p_cb);
    return;
  }
  p_cb->fd = static_cast<int32_t>(r->fd);
  bpp_pr_write_body(p_cb);
}

// A body was written (or there was none).
void write_done(tBPP_SR_CB* p_cb, uint16_t status) {
  tBPP_PR_PUT& put = g_put[printer_of(p_cb)];
  if ((p_cb->flags & BPP_SF_ABORT) != 0) {
    cleanup(p_cb);
    OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
    report(p_cb, BPP_SND_ABORT_EVT, nullptr);
    return;
  }
  // Has to precede the CONTINUE answer: the peer's next PUT is refused while a packet is still
  // held.
  free_pkt(&put.p_pkt);
  if (status != 0) {
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    end_put(p_cb);
    return;
  }
  if (!put.final) {
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_CONTINUE, nullptr);
    return;
  }
  // The file is closed before the peer and the user hear of success, so the user finds it
  // complete. put.final had to be tested earlier because this clears it.
  end_put(p_cb);
  OBX_PutRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
  uint8_t done = 0;
  report(p_cb, BPP_SND_DOC_CMPL_EVT, &done);
}

// 10: the write call-in.
void pr_ci_write(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  write_done(p_cb, reinterpret_cast<tGOEP_WRITE_RSP*>(p_msg)->status);
}

// 11: the user's SOAP answer, for the operation being served only.
void pr_get_rsp(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* g = reinterpret_cast<tBPP_GET_MSG*>(p_msg);
  tBPP_PR_SOAP* s = soap_of(p_cb);
  // An answer is dropped when no operation runs, when it belongs to another one, or while rsp is
  // being sent, since building a new one would overwrite the bytes still to go.
  if (p_cb->op == 0 || p_msg->request != p_cb->op || s->rsp_active) return;
  // The first GetEvent answer is sent at once, as evt_open is still false. Later events are held
  // unless a GET already waits.
  const bool hold = p_cb->op == BPP_OP_GET_EVENT && s->evt_open && !s->evt_get_pending;
  if (bpp_trc() > 4) LogMsg(kDbg, "bpp_sa_get_rsp:: sts = %02x", p_msg->op_status);
  tBPP_PR_RSP rsp{};
  rsp.op = p_cb->op;
  rsp.op_status = p_msg->op_status;
  rsp.job_id = g->job_id;
  rsp.p_list = &g->list;
  rsp.margins = g->p_text;
  tBPP_STATUS st = BPP_FAIL;
  s->rsp_len = bpp_psb_build_rsp(&rsp, s->rsp, sizeof s->rsp, &st);
  s->rsp_sent = 0;
  s->rsp_job_id = g->job_id;
  if (s->rsp_len == 0) {
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    sr_reset_soap(p_cb);
    return;
  }
  if (hold) {
    s->evt_held = true;  // the latest event goes with the sender's next GET
    return;
  }
  s->evt_get_pending = false;
  s->evt_held = false;
  s->rsp_active = true;
  bpp_pr_send_more_soap(p_cb);
}

// 2: OBEX close.
void pr_close(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  if ((p_cb->flags & BPP_SF_CO) != 0) return;  // the call-in completes it
  bpp_sr_run(p_cb, BPP_SR_CLOSE_CMPL_EVT);
}

// 3: stop while listening: the server goes.
void pr_disable(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  const bool job = p_cb->channel == BPP_JOB_CHANNEL;
  const uint8_t i = printer_of(p_cb);
  if (job) {
    // The printer's status server and object client are stopped along with its job server and are
    // told first. BPP_SF_STOPPING makes the status server's own pass through this function remove
    // it instead of just cleaning it up.
    if (bpp_cb.sts[i].state != BPP_SS_NULL) {
      bpp_cb.sts[i].flags |= BPP_SF_STOPPING;
      bpp_sr_run(&bpp_cb.sts[i], BPP_SR_API_STOP_EVT);
    }
    if (bpp_cb.jobs[i].obj.state > BPP_CS_IDLE) bpp_cl_run(&bpp_cb.jobs[i].obj, BPP_CL_API_STOP_EVT);
  }
  const bool stopping = (p_cb->flags & BPP_SF_STOPPING) != 0;
  if (!job && !stopping) {
    // A status server the sender left is made again at the next job connect.
    cleanup(p_cb);
    return;
  }
  stop_one(p_cb);
  if (job) bpp_cb.stopping = static_cast<uint8_t>(bpp_cb.stopping & ~(1u << i));
  bool any = false;
  for (auto& j : bpp_cb.jobs) any = any || j.job.state != BPP_SS_NULL;
  // The count drops to 0 with the last job server only. Until then the dispatcher still accepts
  // the other printers' handles, and bpp_start_printer refuses a new start.
  if (!any) bpp_cb.num_printers = 0;
}

// 5: stop while connected.
void pr_stop(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  if (p_cb->channel == BPP_JOB_CHANNEL) {
    const uint8_t i = printer_of(p_cb);
    if (bpp_cb.sts[i].state != BPP_SS_NULL) {
      bpp_cb.sts[i].flags |= BPP_SF_STOPPING;
      bpp_sr_run(&bpp_cb.sts[i], BPP_SR_API_STOP_EVT);
    }
    if (bpp_cb.jobs[i].obj.state > BPP_CS_IDLE) bpp_cl_run(&bpp_cb.jobs[i].obj, BPP_CL_API_STOP_EVT);
  }
  p_cb->flags |= BPP_SF_STOP_RSP;
  OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
  report(p_cb, BPP_SND_CLOSE_EVT, nullptr);
}

// 13: close complete.
void pr_close_compl(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  cleanup(p_cb);
  const bool stopping = (p_cb->flags & BPP_SF_STOPPING) != 0;
  p_cb->flags = static_cast<uint8_t>(p_cb->flags & ~BPP_SF_NO_TARGET);
  if ((p_cb->flags & BPP_SF_STOP_RSP) != 0) {
    p_cb->flags = static_cast<uint8_t>(p_cb->flags & ~BPP_SF_STOP_RSP);
    if (!stopping) return;
  } else {
    report(p_cb, BPP_SND_CLOSE_EVT, nullptr);
  }
  if (p_cb->channel == BPP_JOB_CHANNEL) {
    const uint8_t i = printer_of(p_cb);
    if (bpp_cb.jobs[i].obj.state > BPP_CS_IDLE) bpp_cl_run(&bpp_cb.jobs[i].obj, BPP_CL_API_STOP_EVT);
  }
  // cleanup has kept the stopping flag; the stop is raised again now that the session is over, so
  // that pr_disable can remove the server.
  if (stopping) bpp_sr_run(p_cb, BPP_SR_API_STOP_EVT);
}

// 14: a call-in that arrived while closing.
void pr_ci_compl(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  bpp_close_fd(&p_cb->fd, bpp_cb.p_close, bpp_cb.app_id);
  // Raises the completion that pr_close held back while the call-in was outstanding.
  bpp_sr_run(p_cb, BPP_SR_CLOSE_CMPL_EVT);
}

}  // namespace

// 6: connected: the printer's status server runs and its object client is
// ready for this sender.
void bpp_pr_conn_auth(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  if (p_cb->channel == BPP_JOB_CHANNEL) {
    const uint8_t i = printer_of(p_cb);
    if (bpp_cb.sts[i].state == BPP_SS_NULL) start_one(&bpp_cb.sts[i], p_cb->handle, BPP_STATUS_CHANNEL);
    tBPP_CL_CB& obj = bpp_cb.jobs[i].obj;
    // An object client above BPP_CS_IDLE is in use and left alone; otherwise the block is rebuilt
    // with this sender's address, the one obj_sdp_start searches.
    if (obj.state <= BPP_CS_IDLE) {
      obj = tBPP_CL_CB{};
      obj.fd = -1;
      obj.channel = BPP_OBJECT_CHANNEL;
      obj.handle = p_cb->handle;
      obj.state = BPP_CS_IDLE;
      obj.p_role = &bpp_cb;
      obj.p_cback = bpp_cb.p_cback;
      obj.p_app_id = &bpp_cb.app_id;
      std::memcpy(obj.peer_addr, p_cb->peer_addr, BD_ADDR_LEN);
    }
  }
  report(p_cb, BPP_SND_CON_EVT, p_cb->peer_addr);
}

// p_body points into put.p_pkt, so that packet must stay until the write call-in reaches
// write_done.
void bpp_pr_write_body(tBPP_SR_CB* p_cb) {
  tBPP_PR_PUT& put = g_put[printer_of(p_cb)];
  uint8_t* p_body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  if (put.p_pkt == nullptr || OBX_ReadBodyHdr(put.p_pkt, &p_body, &len, &end) == 0 || len == 0 ||
      bpp_cb.p_write == nullptr) {
    // Nothing to write in this packet: answered as a written one.
    write_done(p_cb, 0);
    return;
  }
  p_cb->flags |= BPP_SF_CO;
  bpp_cb.p_write(p_cb->fd, p_body, len, static_cast<uint16_t>(BPP_SR_CI_WRITE_EVT | bpp_ci_event_id(p_cb->handle, 1)),
                 bpp_cb.app_id);
}

// Sends the next slice of the built answer; the peer's next GET calls for the one after. With 2500
// bytes and room for 1000, the packets carry 1000, 1000 and 500, and the last one ends the body.
void bpp_pr_send_more_soap(tBPP_SR_CB* p_cb) {
  tBPP_PR_SOAP* s = soap_of(p_cb);
  BT_HDR* p_pkt = OBX_HdrInit(p_cb->obx_handle, BPP_PKT_SIZE);
  if (p_pkt == nullptr) {
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    sr_reset_soap(p_cb);
    return;
  }
  const bool first = s->rsp_sent == 0;
  if (first) {
    OBX_AddTypeHdr(p_pkt, BPP_SOAP_TYPE);
    if (p_cb->op == BPP_OP_CREATE_JOB || p_cb->op == BPP_OP_CREATE_PREC_JOB) {
      const uint32_t id = s->rsp_job_id;
      uint8_t v[4] = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
                      static_cast<uint8_t>(id)};
      tOBX_TRIPLET t{BPP_APH_JOB_ID, 4, v};
      OBX_AddAppParamHdr(p_pkt, &t, 1);
    }
  }
  uint16_t room = 0;
  uint8_t* p_body = OBX_AddBodyStart(p_pkt, &room);
  const uint32_t left = s->rsp_len - s->rsp_sent;
  const uint16_t n = static_cast<uint16_t>(left < room ? left : room);
  // A slice of no bytes with data left would make the peer ask without end, so it counts as a
  // failure. The packet has not been handed over yet and has to be freed here.
  if (p_body == nullptr || (n == 0 && left != 0)) {
    GKI_freebuf(p_pkt);
    OBX_GetRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    sr_reset_soap(p_cb);
    return;
  }
  std::memcpy(p_body, s->rsp + s->rsp_sent, n);
  s->rsp_sent += n;
  const bool done = s->rsp_sent >= s->rsp_len;
  OBX_AddBodyEnd(p_pkt, p_body, n, done);
  if (bpp_trc() > 4) LogMsg(kDbg, "bpp_psb_send_more_soap attrsnt: %u", s->rsp_sent);
  // Kept because sr_reset_soap clears p_cb->op, and the response code below still depends on it.
  const uint8_t op = p_cb->op;
  if (done && op == BPP_OP_GET_EVENT) {
    s->rsp_active = false;
    s->evt_open = true;
  } else if (done) {
    sr_reset_soap(p_cb);
  }
  // GetEvent keeps its GET open for the next event.
  OBX_GetRsp(p_cb->obx_handle, done && op != BPP_OP_GET_EVENT ? OBX_RSP_OK : OBX_RSP_CONTINUE, p_pkt);
  if (bpp_trc() > 3) LOGMSG_LIMITED(kEvt, "status:0x%x", done ? 0x20 : 0x10);
}

void bpp_pr_obx_sr_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  const uint16_t ev = bpp_sr_obx_event(event);
  // The session handle's server part names the block.
  tBPP_SR_CB* p_cb = bpp_find_sr_cblk(handle, nullptr);
  // The block holds the server's handle until a connect stores the session's, so an unmatched
  // handle is compared by its low byte: 0x0201 finds a server stored as 0x0001.
  for (uint8_t i = 0; p_cb == nullptr && i < BPP_MAX_PRINTERS; ++i) {
    if (bpp_cb.jobs[i].job.state != BPP_SS_NULL && (bpp_cb.jobs[i].job.obx_handle & 0xFF) == (handle & 0xFF))
      p_cb = &bpp_cb.jobs[i].job;
    else if (bpp_cb.sts[i].state != BPP_SS_NULL && (bpp_cb.sts[i].obx_handle & 0xFF) == (handle & 0xFF))
      p_cb = &bpp_cb.sts[i];
  }
  tBPP_OBX_MSG* m = nullptr;
  if (ev != 0 && p_cb != nullptr)
    m = reinterpret_cast<tBPP_OBX_MSG*>(bpp_alloc_msg(ev, p_cb->channel, p_cb->handle, sizeof(tBPP_OBX_MSG)));
  if (m == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  m->obx_handle = handle;
  m->obx_event = event;
  m->param = param;
  m->p_pkt = p_pkt;
  if (bpp_trc() > 4) LogMsg(kDbg, "sm_event  = %d", ev);
  bpp_send_msg(m);
}

// ---- The referenced-object clients ----------------------------------------------

namespace {

uint16_t cl_ci_id(const tBPP_CL_CB* p_cb, uint16_t base) {
  return static_cast<uint16_t>(base | bpp_ci_event_id(p_cb->handle, BPP_OBJECT_CHANNEL));
}

// The operation is reset before the report, so the user may begin another GET from the callback.
// code comes by value because obj_ci_write passes p_cb->put_rsp, a field of the block being reset.
void obj_done(tBPP_CL_CB* p_cb, uint8_t code) {
  bpp_cl_reset_op(p_cb);
  bpp_cl_report(p_cb, BPP_SND_OBJ_CMPL_EVT, &code);
}

// The GET of an object: Type, Name and the offset, count and size wanted.
void obj_get(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  auto* g = reinterpret_cast<tBPP_GET_MSG*>(p_msg);
  // Reported directly, not through obj_done, which would reset the GET that is still running.
  if (p_cb->operation != 0) {
    uint8_t code = OBX_RSP_SERVICE_UNAVAILABLE;
    bpp_cl_report(p_cb, BPP_SND_OBJ_CMPL_EVT, &code);
    return;
  }
  const char* name = g->p_text != nullptr ? g->p_text : "";
  const char* file = g->p_text2 != nullptr ? g->p_text2 : "";
  BT_HDR* p_pkt = OBX_HdrInit(p_cb->obx_handle, BPP_PKT_SIZE);
  // Holds the local file name, not the object's name: the file is opened only when the first
  // response has come.
  p_cb->p_obj_name = static_cast<char*>(GKI_getbuf(BPP_NAME_MAX + 1));
  uint16_t w[BPP_NAME_MAX + 1];
  const uint16_t wn = OBX_CharToWchar(w, name, BPP_NAME_MAX + 1);
  if (p_pkt == nullptr || p_cb->p_obj_name == nullptr || name[0] == '\0' || file[0] == '\0') {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    obj_done(p_cb, OBX_RSP_BAD_REQUEST);
    return;
  }
  std::snprintf(p_cb->p_obj_name, BPP_NAME_MAX + 1, "%s", file);
  OBX_AddTypeHdr(p_pkt, BPP_REF_OBJ_TYPE);
  OBX_AddUnicodeHdr(p_pkt, OBX_HI_NAME, w, wn);
  // Writes big-endian: 0x00010203 becomes 00 01 02 03.
  auto be = [](uint32_t v, uint8_t* o) {
    o[0] = static_cast<uint8_t>(v >> 24);
    o[1] = static_cast<uint8_t>(v >> 16);
    o[2] = static_cast<uint8_t>(v >> 8);
    o[3] = static_cast<uint8_t>(v);
  };
  uint8_t v[3][4];
  be(g->offset, v[0]);
  be(g->count, v[1]);
  be(0, v[2]);
  tOBX_TRIPLET t[3] = {{1, 4, v[0]}, {2, 4, v[1]}, {4, 4, v[2]}};
  // The third triplet, tag 4 with value 0, goes along only if the size is wanted; obj_get_rsp
  // reads the size back under the same tag.
  OBX_AddAppParamHdr(p_pkt, t, g->size_wanted ? 3 : 2);
  p_cb->operation = BPP_OP_REF_OBJ;
  p_cb->offset = g->offset;
  p_cb->count = g->count;
  p_cb->obj_size = 0;
  p_cb->put_rsp = 0;
  p_cb->flags |= BPP_CF_RSP;
  OBX_GetReq(p_cb->obx_handle, TRUE, p_pkt);
}

// Each GET response: the first opens the file (its open reply sends the
// next GET), the others have their bodies written, one at a time.
void obj_get_rsp(tBPP_CL_CB* p_cb, tBPP_OBX_MSG* o) {
  if (p_cb->operation != BPP_OP_REF_OBJ || (p_cb->flags & BPP_CF_CO) != 0) return;
  p_cb->flags = static_cast<uint8_t>(p_cb->flags & ~BPP_CF_RSP);
  const uint8_t code = o->rsp_code;
  if (code != OBX_RSP_CONTINUE && code != OBX_RSP_OK) {
    obj_done(p_cb, code);
    return;
  }
  p_cb->put_rsp = code;
  uint8_t* p_body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  const bool body = OBX_ReadBodyHdr(o->p_pkt, &p_body, &len, &end) != 0 && len > 0;
  // With no file open this is the first response: it may bring the object's size under tag 4, must
  // carry no body, and leads to the open.
  if (p_cb->fd < 0) {
    tOBX_TRIPLET t[4];
    uint8_t n = 4;
    if (OBX_ReadTriplet(o->p_pkt, OBX_HI_APP_PARMS, t, &n))
      for (uint8_t i = 0; i < n; ++i)
        if (t[i].tag == 4 && t[i].len == 4)
          p_cb->obj_size = static_cast<uint32_t>(t[i].p_array[0]) << 24 | t[i].p_array[1] << 16 |
                           t[i].p_array[2] << 8 | t[i].p_array[3];
    tBPP_FS_OPEN p_open = bpp_cb.p_open;
    if (body || code != OBX_RSP_CONTINUE || p_open == nullptr) {
      // The sender's first answer carries no data: anything else is refused.
      if (code == OBX_RSP_CONTINUE) OBX_AbortReq(p_cb->obx_handle, nullptr);
      obj_done(p_cb, OBX_RSP_BAD_REQUEST);
      return;
    }
    // The packet for the next GET is obtained before the open, so that a shortage ends the
    // operation while no call-in is outstanding.
    p_cb->pkt.p_pkt = OBX_HdrInit(p_cb->obx_handle, BPP_CONN_PKT_SIZE);
    if (p_cb->pkt.p_pkt == nullptr) {
      OBX_AbortReq(p_cb->obx_handle, nullptr);
      obj_done(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
      return;
    }
    p_cb->flags |= BPP_CF_CO;
    p_open(p_cb->p_obj_name, 0x1101, 0, cl_ci_id(p_cb, BPP_CL_CI_OPEN_EVT), bpp_cl_app_id(p_cb));
    return;
  }
  if (!body) {
    if (code == OBX_RSP_OK) {
      obj_done(p_cb, code);
    } else {
      p_cb->flags |= BPP_CF_RSP;
      OBX_GetReq(p_cb->obx_handle, TRUE, nullptr);
    }
    return;
  }
  // Never more than the sender said it would send, when it said.
  p_cb->offset += len;
  // offset began at the position asked for: with 100 as start and a size of 1000, 900 bytes are
  // accepted and one more is refused. An obj_size of 0 means that the sender gave none.
  if (p_cb->obj_size != 0 && p_cb->offset > p_cb->obj_size) {
    // An abort is needed only while the sender has more to send; after a final code the GET is
    // already over.
    if (code == OBX_RSP_CONTINUE) OBX_AbortReq(p_cb->obx_handle, nullptr);
    obj_done(p_cb, OBX_RSP_BAD_REQUEST);
    return;
  }
  // The write reads from the packet, so the block takes it over until obj_ci_write frees it.
  p_cb->p_saved_pkt = o->p_pkt;
  o->p_pkt = nullptr;
  p_cb->flags |= BPP_CF_CO;
  bpp_cb.p_write(p_cb->fd, p_body, len, cl_ci_id(p_cb, BPP_CL_CI_WRITE_EVT), bpp_cl_app_id(p_cb));
}

void obj_ci_write(tBPP_CL_CB* p_cb, tBPP_MSG* p_msg) {
  if (p_cb->operation != BPP_OP_REF_OBJ) return;
  auto* r = reinterpret_cast<tGOEP_WRITE_RSP*>(p_msg);
  p_cb->flags = static_cast<uint8_t>(p_cb->flags & ~BPP_CF_CO);
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_saved_pkt));
  if (r->status != 0) {
    if (p_cb->put_rsp == OBX_RSP_CONTINUE) OBX_AbortReq(p_cb->obx_handle, nullptr);
    obj_done(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  tBPP_PROGRESS prog{p_cb->offset, p_cb->obj_size};
  bpp_cl_report(p_cb, BPP_SND_PROGRESS_EVT, &prog);
  if (p_cb->put_rsp != OBX_RSP_CONTINUE) {
    obj_done(p_cb, p_cb->put_rsp);
    return;
  }
  p_cb->flags |= BPP_CF_RSP;
  OBX_GetReq(p_cb->obx_handle, TRUE, nullptr);
}

// The completion callback gets a status and nothing else, so each slot has a function of its own,
// and sdp_slot maps the slot back to the printer's handle.
void pr_sdp_done(uint8_t slot, uint16_t status) { bpp_pr_proc_sdp(slot, status); }
void bpp_pr_sdp_cback1(uint16_t status) { pr_sdp_done(0, status); }
void bpp_pr_sdp_cback2(uint16_t status) { pr_sdp_done(1, status); }
void bpp_pr_sdp_cback3(uint16_t status) { pr_sdp_done(2, status); }

// The search for the sender's object service takes the first free slot.
void obj_sdp_start(tBPP_CL_CB* p_cb, tSDP_DISCOVERY_DB* p_db) {
  static constexpr tSDP_DISC_CMPL_CBACK* kCb[BPP_MAX_PRINTERS] = {bpp_pr_sdp_cback1, bpp_pr_sdp_cback2,
                                                                bpp_pr_sdp_cback3};
  for (uint8_t i = 0; i < BPP_MAX_PRINTERS; ++i) {
    if (bpp_cb.sdp_slot[i] != 0) continue;
    // Filled before the request so that the completion can find the handle; a refused request
    // frees the slot again and is not tried in another one.
    bpp_cb.sdp_slot[i] = p_cb->handle;
    if (SDP_ServiceSearchAttributeRequest(p_cb->peer_addr, p_db, kCb[i])) return;
    bpp_cb.sdp_slot[i] = 0;
    break;
  }
  // Reached when no slot was free or the request was refused: the database is given back, the user
  // is told, and the client is closed.
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_db));
  struct {
    uint16_t status;
    uint8_t zero;
  } fail{BPP_NO_SERVICE, 0};
  bpp_cl_report(p_cb, BPP_SND_OBJ_SDP_FAIL_EVT, &fail);
  bpp_cl_run(p_cb, BPP_CL_CLOSE_CMPL_EVT);
}

}  // namespace

void bpp_prt_init() {
  bpp_cl_pr_hooks = {obj_get, obj_ci_write, obj_get_rsp, obj_sdp_start};
  for (auto& s : g_soap) s = tBPP_PR_SOAP{};
  for (auto& p : g_put) {
    // A packet left from an earlier run must be freed before the entry is overwritten, or its
    // buffer is lost.
    free_pkt(&p.p_pkt);
    p = tBPP_PR_PUT{};
  }
  bpp_setup_act_tbl[0] = bpp_start_printer;
  bpp_setup_act_tbl[1] = bpp_stop_printer;
  // The index is the action number given at each function above; place 9 has no action.
  static constexpr tBPP_SR_ACT kJob[BPP_SR_NUM_ACTS] = {
      pr_connect, pr_pswd_evt, pr_close,  pr_disable, pr_obx_evt,     pr_stop,       bpp_pr_conn_auth, pr_pswd_rsp,
      pr_ci_open, nullptr,     pr_ci_write, pr_get_rsp, pr_put_rsp, pr_close_compl, pr_ci_compl};
  // The status table leaves out 8, 10 and 12: the file's open and write call-ins and the answer to
  // a document's name.
  for (uint8_t i = 0; i < BPP_SR_NUM_ACTS; ++i) {
    bpp_sr_job_act_tbl[i] = kJob[i];
    // The status server takes no document.
    bpp_sr_stat_act_tbl[i] = (i == 8 || i == 10 || i == 12) ? nullptr : kJob[i];
  }
}
