// The server channel machine, shared by the sender's referenced-object
// server and the printer's job and status servers, and the actions of the
// referenced-object server: the printer connects, asks for an object by name
// with an offset and a count, the user names its file, and the server reads
// it through the file call-outs and sends what was asked for.
#include <cstring>

#include "bpp/bpp_int.h"
#include "devmgr/btm_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"

namespace {

// Runs an OBEX server channel as a state machine and serves referenced objects on it.
// bpp_sr_sm_execute picks an entry by state and event, stores the next state and calls the action
// from the table of the channel. For an object, a GET is checked and reported to the user, the
// user's path is opened through a file call-out, and each further GET reads one packet of data
// until the count is used up. The control block carries the file, the packet being filled and the
// flags: BPP_SF_CO while a file call is out, BPP_SF_MORE while data remains, BPP_SF_ABORT while an
// abort waits to be answered.
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kWrn = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);

// Application-parameter tags of a referenced-object GET.
enum : uint8_t { APH_OFFSET = 1, APH_COUNT = 2, APH_SIZE = 4 };
// A file size of this value means that the size is not known, so the count cannot be checked
// against the end of the file.
constexpr uint32_t kSizeUnknown = 0xFFFFFFFF;
constexpr uint8_t kSecServiceRefObj = 6;

// These values index the action tables, so their order must match the initialisers of all three.
// A_NONE lies behind the last slot and must be tested before the lookup.
enum : uint8_t {
  A_CONNECT = 0,
  A_PSWD_EVT = 1,
  A_CLOSE = 2,
  A_DISABLE = 3,
  A_OBX_EVT = 4,
  A_STOP = 5,
  A_CONN_AUTH = 6,
  A_PSWD_RSP = 7,
  A_CI_OPEN = 8,
  A_CI_READ = 9,
  A_CI_WRITE = 10,
  A_GET_RSP = 11,
  A_PUT_RSP = 12,
  A_CLOSE_COMPL = 13,
  A_CI_COMPL = 14,
  A_NONE = 15,
};

// next is stored before act runs, so the action already sees the new state and may overwrite it,
// as bpp_sa_connect does on a refusal.
struct Entry {
  uint8_t act;
  uint8_t next;
};
using Table = Entry[BPP_SR_NUM_EVTS];
// The state letters fill the second value of each entry below. The place of an entry in its row is
// the event's distance from BPP_SR_CI_OPEN_EVT, so a new event needs an entry in all four tables.
constexpr uint8_t L = BPP_SS_LISTEN, W = BPP_SS_W4_CONN, C = BPP_SS_CONN, X = BPP_SS_CLOSING;

constexpr Table bpp_sr_st_listen = {{A_NONE, L},    {A_NONE, L}, {A_NONE, L},        {A_CONNECT, C}, {A_PSWD_EVT, W},
                                    {A_CLOSE, L},   {A_NONE, L}, {A_CLOSE_COMPL, L}, {A_NONE, L},    {A_DISABLE, L},
                                    {A_NONE, L},    {A_NONE, L}, {A_NONE, L}};
constexpr Table bpp_sr_st_w4_conn = {{A_NONE, W},  {A_NONE, W},      {A_NONE, W}, {A_CONN_AUTH, C}, {A_PSWD_EVT, W},
                                     {A_CLOSE, L}, {A_NONE, W},      {A_NONE, L}, {A_NONE, W},      {A_DISABLE, L},
                                     {A_PSWD_RSP, W}, {A_NONE, W},   {A_NONE, W}};
constexpr Table bpp_sr_st_connected = {{A_CI_OPEN, C}, {A_CI_READ, C}, {A_CI_WRITE, C}, {A_NONE, C}, {A_NONE, C},
                                       {A_CLOSE, X},   {A_OBX_EVT, C}, {A_NONE, C},     {A_NONE, C}, {A_STOP, X},
                                       {A_NONE, C},    {A_GET_RSP, C}, {A_PUT_RSP, C}};
// While closing, an answer from a file call-out is what lets the close finish. It leads back to
// listening, and its action releases what the connection still holds.
constexpr Table bpp_sr_st_closing = {{A_CI_COMPL, L}, {A_CLOSE_COMPL, L}, {A_CLOSE_COMPL, L}, {A_NONE, X},
                                     {A_NONE, X},     {A_CLOSE, X},       {A_NONE, X},        {A_CLOSE_COMPL, L},
                                     {A_NONE, X},     {A_NONE, X},        {A_NONE, X},        {A_NONE, X},
                                     {A_NONE, X}};
// Indexed by state - 1, because BPP_SS_NULL has no table. bpp_sr_sm_execute rules that state out
// first.
const Entry* const bpp_sr_st_tbl[4] = {bpp_sr_st_listen, bpp_sr_st_w4_conn, bpp_sr_st_connected, bpp_sr_st_closing};

uint8_t app_id(const tBPP_SR_CB* p_cb) { return p_cb->p_app_id != nullptr ? *p_cb->p_app_id : 0; }
// Told by address and not by channel, since a control block of the printer may use the same
// actions. The answer also decides whose close call-out is used.
bool is_obj(const tBPP_SR_CB* p_cb) { return p_cb == &bpp_snd_cb.obj; }
tBPP_FS_CLOSE co_close(const tBPP_SR_CB* p_cb) { return is_obj(p_cb) ? bpp_snd_cb.p_close : bpp_cb.p_close; }
void clear_flag(tBPP_SR_CB* p_cb, uint8_t f) { p_cb->flags &= static_cast<uint8_t>(~f); }

const tBPP_SR_ACT* act_tbl(const tBPP_SR_CB* p_cb) {
  switch (p_cb->channel) {
    case BPP_JOB_CHANNEL: return bpp_sr_job_act_tbl;
    case BPP_STATUS_CHANNEL: return bpp_sr_stat_act_tbl;
    case BPP_OBJECT_CHANNEL: return bpp_sr_obj_act_tbl;
    default: return nullptr;
  }
}

void free_pkt(tBPP_SR_CB* p_cb) {
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->pkt.p_pkt));
  p_cb->pkt = {};
}

// The response packet goes to OBEX with the answer.
void get_rsp(tBPP_SR_CB* p_cb, uint8_t code) {
  // The packet pointer is cleared before the call because OBEX takes the packet over. A later
  // free_pkt would otherwise release it a second time.
  BT_HDR* p = p_cb->pkt.p_pkt;
  p_cb->pkt = {};
  OBX_GetRsp(p_cb->obx_handle, code, p);
}

// Answers a request that is not served and ends its operation.
void refuse(tBPP_SR_CB* p_cb, uint8_t code) {
  // The answer goes out before the cleanup, as the cleanup frees the packet that get_rsp hands
  // over.
  clear_flag(p_cb, BPP_SF_MORE);
  get_rsp(p_cb, code);
  bpp_sr_cleanup_op(p_cb);
}

// The name as one path element: the user finds the object in its shared
// folder by it, so nothing may lead out of that folder.
bool name_is_one_element(const char* p, size_t n) {
  if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.')) return false;
  for (size_t i = 0; i < n; ++i) {
    // Compared as unsigned so that the bytes of a UTF-8 character, which are 0x80 and above, are
    // not taken for control characters where char is signed.
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// The offset, count and size flag by tag, each value of its own length;
// false for a list whose lengths do not add up or a value of the wrong size.
bool read_ref_params(BT_HDR* p_pkt, uint32_t* p_offset, uint32_t* p_count, bool* p_size) {
  *p_offset = 0;
  *p_count = 0;
  *p_size = false;
  uint8_t* p_hdr = nullptr;
  uint16_t len = 0;
  // A request without parameters is valid. Offset and count stay 0, which later means the whole
  // object from its start.
  if (!OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p_hdr, &len, 0) || p_hdr == nullptr) return true;
  hvp::ByteReader r(p_hdr, len);
  while (r.has(1)) {
    const uint8_t tag = r.u8();
    const uint8_t vlen = r.u8();
    auto v = r.view(vlen);
    // One check after the tag, length and value covers all three reads, before the value is used.
    // The bytes 01 04 00 00 10 00 give an offset of 4096.
    if (!r.ok()) return false;
    hvp::ByteReader vr(v.data(), v.size());
    switch (tag) {
      case APH_OFFSET:
        if (vlen != 4) return false;
        *p_offset = vr.u32be();
        break;
      case APH_COUNT:
        if (vlen != 4) return false;
        *p_count = vr.u32be();
        break;
      // The presence of the tag is the request, so its value is not looked at. Unknown tags are
      // stepped over by their length.
      case APH_SIZE: *p_size = true; break;
      default: break;
    }
  }
  return true;
}

// Checks type, name and parameters in that order, and each failure is answered at once. On success
// nothing is answered yet: p_obj_name stays set to mark the request as waiting until
// bpp_obj_get_rsp brings the user's path.
void bpp_init_get_obj(tBPP_SR_CB* p_cb, tBPP_OBX_MSG* o) {
  uint8_t* p_type = nullptr;
  uint16_t type_len = 0;
  const size_t want = std::strlen(BPP_REF_OBJ_TYPE);
  // The type may be sent with or without its closing zero byte, so both lengths are accepted.
  const bool typed = OBX_ReadTypeHdr(o->p_pkt, &p_type, &type_len) && p_type != nullptr &&
                     (type_len == want || (type_len == want + 1 && p_type[want] == 0)) &&
                     std::memcmp(p_type, BPP_REF_OBJ_TYPE, want) == 0;
  if (!typed) {
    get_rsp(p_cb, OBX_RSP_BAD_REQUEST);
    return;
  }
  if (OBX_CheckHdr(o->p_pkt, OBX_HI_NAME) == nullptr) {
    get_rsp(p_cb, OBX_RSP_FORBIDDEN);
    return;
  }
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_obj_name));
  p_cb->p_obj_name = static_cast<char*>(GKI_getbuf(BPP_NAME_MAX + 1));
  if (p_cb->p_obj_name == nullptr) {
    get_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  // The buffer is one byte longer than the limit given to the reader, and clearing it keeps the
  // name terminated at full length.
  std::memset(p_cb->p_obj_name, 0, BPP_NAME_MAX + 1);
  if (!OBX_ReadUtf8NameHdr(o->p_pkt, reinterpret_cast<uint8_t*>(p_cb->p_obj_name), BPP_NAME_MAX) ||
      !name_is_one_element(p_cb->p_obj_name, strnlen(p_cb->p_obj_name, BPP_NAME_MAX))) {
    // The name must be released on failure, because a name that is set makes bpp_sa_obx_evt refuse
    // the next GET as a second request.
    GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_obj_name));
    get_rsp(p_cb, OBX_RSP_FORBIDDEN);
    return;
  }
  bool size = false;
  if (!read_ref_params(o->p_pkt, &p_cb->offset, &p_cb->count, &size)) {
    GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_obj_name));
    get_rsp(p_cb, OBX_RSP_BAD_REQUEST);
    return;
  }
  // The size goes only with the answer to the request that asked for it.
  bpp_snd_cb.size_requested = size;
  // Progress is counted from the start of the file, so a request with offset 500 begins its
  // reports above 500.
  p_cb->position = p_cb->offset;
  char copy[BPP_NAME_MAX + 1];
  // The user is given a copy on the stack, which stays valid during the callback even if the
  // callback ends the operation and frees p_obj_name. It is gone once the callback returns.
  std::memcpy(copy, p_cb->p_obj_name, sizeof copy);
  tBPP_REF_OBJ_REQ req{copy, p_cb->count, p_cb->offset};
  GOEP_FreeBuf(reinterpret_cast<void**>(&o->p_pkt));
  bpp_sr_report(p_cb, BPP_SND_GET_REF_OBJ_EVT, &req);
}

// Serves two steps. With BPP_SF_MORE set it reads the next piece of the open file, and otherwise
// it opens p_path. Both need a fresh response packet, and the answer is sent only when the
// call-out reports back.
void bpp_proc_get_obj(tBPP_SR_CB* p_cb, const char* p_path) {
  free_pkt(p_cb);
  p_cb->pkt.body_room = 0;
  p_cb->pkt.p_pkt = OBX_HdrInit(p_cb->obx_handle, BPP_PKT_SIZE);
  // The handle and the channel are part of the event id, which lets the answer of the call-out be
  // matched to this control block.
  const uint16_t base = bpp_ci_event_id(p_cb->handle, p_cb->channel);
  if (p_cb->pkt.p_pkt != nullptr && (p_cb->flags & BPP_SF_MORE)) {
    uint16_t room = 0;
    p_cb->pkt.p_body = OBX_AddBodyStart(p_cb->pkt.p_pkt, &room);
    // Never asks for more than is still owed: with 100 bytes left and room for 900, the read is
    // for 100.
    if (p_cb->count < room) room = static_cast<uint16_t>(p_cb->count);
    p_cb->pkt.body_room = room;
    if (p_cb->pkt.p_body != nullptr && bpp_snd_cb.p_read != nullptr) {
      // Set before the call, so that an answer given inside p_read already finds the flag to
      // clear. Set afterwards, it would stay on with no call outstanding.
      p_cb->flags |= BPP_SF_CO;
      bpp_snd_cb.p_read(p_cb->fd, p_cb->pkt.p_body, room, BPP_SR_CI_READ_EVT | base, app_id(p_cb));
      return;
    }
  } else if (p_cb->pkt.p_pkt != nullptr && p_path != nullptr && bpp_snd_cb.p_open != nullptr) {
    p_cb->flags |= BPP_SF_CO;
    bpp_snd_cb.p_open(p_path, 0, 0, BPP_SR_CI_OPEN_EVT | base, app_id(p_cb));
    return;
  }
  // Reached when there is no packet, no body space, no path or no call-out. The request must still
  // be answered, or the printer would wait.
  if (bpp_trc() > 3) LogMsg(kEvt, "bpp_proc_get_obj: error respose");
  refuse(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
}

void bpp_get_obj_rsp(tBPP_SR_CB* p_cb, uint8_t code, uint16_t bytes) {
  // Only CONTINUE and OK carry data. Any other code ends the operation through refuse.
  if (code != OBX_RSP_CONTINUE && code != OBX_RSP_OK) {
    refuse(p_cb, code);
    return;
  }
  const bool final = code == OBX_RSP_OK;
  // After the open there is no body yet, so the first answer holds only headers. In later answers
  // the flag passed to OBX_AddBodyEnd marks the last piece.
  if (p_cb->pkt.p_body != nullptr) {
    p_cb->pkt.body_len = static_cast<uint16_t>(p_cb->pkt.body_len + bytes);
    if (!final && bytes < p_cb->pkt.body_room && bpp_trc() > 1)
      LogMsg(kWrn, "bpp_get_obj_rsp: Requested (0x%04x), Read In (0x%04x)", p_cb->pkt.body_room, bytes);
    OBX_AddBodyEnd(p_cb->pkt.p_pkt, p_cb->pkt.p_body, p_cb->pkt.body_len, final);
  }
  if (final) {
    clear_flag(p_cb, BPP_SF_MORE);
  } else {
    p_cb->flags |= BPP_SF_MORE;
  }
  if (bpp_trc() > 3) LogMsg(kEvt, "bpp_get_obj_rsp: end: offset [%d], done [%d]", p_cb->offset, final);
  if (bytes != 0) {
    // The user hears of the progress before the packet goes out, and only when bytes were read.
    p_cb->position += bytes;
    tBPP_PROGRESS prog{p_cb->position, p_cb->obj_size};
    bpp_sr_report(p_cb, BPP_SND_PROGRESS_EVT, &prog);
  }
  // The packet must go out before the cleanup frees what is left of the operation.
  get_rsp(p_cb, code);
  if (final) bpp_sr_cleanup_op(p_cb);
}

// ---- Actions of the object server -------------------------------------------

void bpp_sa_obj_conn_auth(tBPP_SR_CB* p_cb, tBPP_MSG*) { bpp_sr_report(p_cb, BPP_SND_CON_EVT, p_cb->peer_addr); }

void bpp_sa_disable(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  if (!is_obj(p_cb)) return;
  OBX_StopServer(p_cb->obx_handle);
  if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
  if (bpp_snd_cb.obj_sdp_handle != 0) SDP_DeleteRecord(bpp_snd_cb.obj_sdp_handle);
  bpp_snd_cb.obj_sdp_handle = 0;
  // The cleanup has to come before the block is reset, since the reset would lose the open file
  // and the buffers.
  bpp_sr_cleanup_op(p_cb);
  *p_cb = tBPP_SR_CB{};
  // The reset leaves 0 in fd, which could be a real file, so it is set to -1 for none.
  p_cb->fd = -1;
  bpp_snd_cb.obj_started = FALSE;
}

void bpp_sa_obx_evt(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* o = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  switch (o->obx_event) {
    case OBX_DISCONNECT_REQ_EVT:
      OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
      bpp_sr_cleanup_op(p_cb);
      break;
    case OBX_GET_REQ_EVT:
      // While data remains, a GET is the printer asking for the next piece. Its headers are not
      // read again.
      if (p_cb->flags & BPP_SF_MORE) {
        bpp_proc_get_obj(p_cb, nullptr);
      } else if (p_cb->p_obj_name != nullptr || (p_cb->flags & BPP_SF_CO)) {
        // The answer to the request before has not begun: one at a time.
        get_rsp(p_cb, OBX_RSP_SERVICE_UNAVAILABLE);
      } else {
        bpp_init_get_obj(p_cb, o);
      }
      break;
    case OBX_ABORT_REQ_EVT:
      // A file call cannot be taken back, so the abort is only noted. bpp_obj_ci_open or
      // bpp_obj_ci_read then finds the flag and finishes through the cleanup.
      if (p_cb->flags & BPP_SF_CO) {
        p_cb->flags |= BPP_SF_ABORT;
        break;
      }
      bpp_close_fd(&p_cb->fd, co_close(p_cb), app_id(p_cb));
      // The flag is set just so that bpp_sr_cleanup_op sends the abort answer and tells the user.
      p_cb->flags |= BPP_SF_ABORT;
      bpp_sr_cleanup_op(p_cb);
      break;
    case OBX_TIMEOUT_EVT: bpp_sr_run(p_cb, BPP_SR_API_STOP_EVT); break;
    case OBX_PUT_REQ_EVT: OBX_PutRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr); break;
    default: break;
  }
}

void bpp_obj_get_rsp(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  // Only a request that waits for the user's answer is answered.
  if (p_cb->p_obj_name == nullptr || p_cb->fd >= 0 || (p_cb->flags & (BPP_SF_CO | BPP_SF_MORE))) return;
  const char* p_path = reinterpret_cast<tBPP_GET_MSG*>(p_msg)->p_text;
  // An empty path is how the user declines the object, and the printer is told that it was not
  // found.
  if (p_path == nullptr || p_path[0] == '\0') {
    refuse(p_cb, OBX_RSP_NOT_FOUND);
    return;
  }
  bpp_proc_get_obj(p_cb, p_path);
}

void bpp_obj_ci_open(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* r = reinterpret_cast<tGOEP_OPEN_RSP*>(p_msg);
  if (p_cb->flags & BPP_SF_ABORT) {
    // The file was opened although the request is gone. Its descriptor is stored so that the
    // cleanup closes it.
    if (r->status == 0) {
      p_cb->fd = static_cast<int32_t>(r->fd);
    }
    bpp_sr_cleanup_op(p_cb);
    return;
  }
  if (r->status != 0 || static_cast<int32_t>(r->fd) < 0) {
    refuse(p_cb, r->status == 2 ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND);
    return;
  }
  p_cb->fd = static_cast<int32_t>(r->fd);
  p_cb->obj_size = r->file_size;
  p_cb->pkt.body_len = 0;
  // A count of 0 asks for the whole object, and a larger one is cut to the file size.
  if (p_cb->count == 0 || p_cb->count > p_cb->obj_size) p_cb->count = p_cb->obj_size;
  if (p_cb->obj_size != kSizeUnknown && p_cb->offset != 0) {
    // The offset shortens what can be sent. For a file of 1000 bytes, offset 900 and count 0, the
    // count first becomes 1000 and then 100. An offset at or behind the end leaves 0.
    const uint32_t left = p_cb->offset < p_cb->obj_size ? p_cb->obj_size - p_cb->offset : 0;
    if (p_cb->count > left) p_cb->count = left;
  }
  // The count equals kSizeUnknown only if the size is unknown and the printer set no smaller
  // limit. The length header is left out then.
  if (p_cb->count != kSizeUnknown) OBX_AddLengthHdr(p_cb->pkt.p_pkt, p_cb->count);
  if (bpp_snd_cb.size_requested) {
    uint8_t v[4];
    hvp::ByteWriter w(v, sizeof v);
    // This is the size of the whole file, not of the part being sent, in four bytes with the
    // highest first.
    w.u32be(p_cb->obj_size);
    tOBX_TRIPLET t{APH_SIZE, 4, v};
    OBX_AddAppParamHdr(p_cb->pkt.p_pkt, &t, 1);
  }
  // One seek is enough, as the reads that follow go on from where the last one stopped.
  if (p_cb->offset != 0 && bpp_snd_cb.p_seek != nullptr)
    bpp_snd_cb.p_seek(p_cb->fd, static_cast<int32_t>(p_cb->offset), 0, app_id(p_cb));
  // Sends the headers alone and sets BPP_SF_MORE. The data starts with the printer's next GET.
  bpp_get_obj_rsp(p_cb, OBX_RSP_CONTINUE, 0);
}

void bpp_obj_ci_read(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* r = reinterpret_cast<tGOEP_READ_RSP*>(p_msg);
  if (p_cb->flags & BPP_SF_ABORT) {
    bpp_sr_cleanup_op(p_cb);
    return;
  }
  // An answer for another file, or one with more bytes than the packet has room for, must not get
  // into the body length, so the request ends here.
  if (static_cast<int32_t>(r->fd) != p_cb->fd || r->bytes_read > p_cb->pkt.body_room) {
    refuse(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  // Status 4 ends the object early, whatever count is left, and the bytes that came with it are
  // still sent.
  if (r->status == 4) {
    bpp_get_obj_rsp(p_cb, OBX_RSP_OK, r->bytes_read);
    return;
  }
  if (r->status != 0) {
    refuse(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR);
    return;
  }
  p_cb->offset += r->bytes_read;
  // With 1000 bytes to send and room for 400, the reads bring 400, 400 and 200. The count goes to
  // 600, 200 and 0, and the last answer is OK instead of CONTINUE.
  const bool done = r->bytes_read >= p_cb->count;
  p_cb->count = done ? 0 : p_cb->count - r->bytes_read;
  bpp_get_obj_rsp(p_cb, done ? OBX_RSP_OK : OBX_RSP_CONTINUE, r->bytes_read);
}

}  // namespace

// The table is not const, so the empty slots can be filled at run time. While a slot is null its
// event still changes the state but runs nothing.
tBPP_SR_ACT bpp_sr_job_act_tbl[BPP_SR_NUM_ACTS] = {
    bpp_sa_connect, nullptr, bpp_sa_close, nullptr, nullptr, bpp_sa_stop, nullptr, nullptr,
    nullptr,        nullptr, nullptr,      nullptr, nullptr, bpp_sa_close_compl, bpp_sa_ci_compl};
tBPP_SR_ACT bpp_sr_stat_act_tbl[BPP_SR_NUM_ACTS] = {
    bpp_sa_connect, nullptr, bpp_sa_close, nullptr, nullptr, bpp_sa_stop, nullptr, nullptr,
    nullptr,        nullptr, nullptr,      nullptr, nullptr, bpp_sa_close_compl, bpp_sa_ci_compl};
// The password, write and PUT answer slots are empty, as the object server has no action for them.
const tBPP_SR_ACT bpp_sr_obj_act_tbl[BPP_SR_NUM_ACTS] = {
    bpp_sa_connect,   nullptr,          bpp_sa_close, bpp_sa_disable,  bpp_sa_obx_evt,
    bpp_sa_stop,      bpp_sa_obj_conn_auth, nullptr,  bpp_obj_ci_open, bpp_obj_ci_read,
    nullptr,          bpp_obj_get_rsp,  nullptr,      bpp_sa_close_compl, bpp_sa_ci_compl};

void bpp_sr_report(tBPP_SR_CB* p_cb, tBPP_SND_EVT event, void* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(p_cb->handle, p_cb->channel, event, p_data);
}

// Events outside the known range, or for a block that is not started, change nothing. An OBEX
// request still has its packet freed below.
void bpp_sr_sm_execute(tBPP_SR_CB* p_cb, uint16_t event, tBPP_MSG* p_msg) {
  const bool obx = event >= BPP_SR_OBX_CONN_EVT && event <= BPP_SR_OBX_REQ_EVT;
  const tBPP_SR_ACT* acts = p_cb != nullptr ? act_tbl(p_cb) : nullptr;
  if (acts != nullptr && p_cb->state != BPP_SS_NULL && p_cb->state <= BPP_SS_CLOSING && p_cb->handle != 0 &&
      event >= BPP_SR_CI_OPEN_EVT && event <= BPP_SR_API_PUT_RSP_EVT) {
    const Entry& e = bpp_sr_st_tbl[p_cb->state - 1][event - BPP_SR_CI_OPEN_EVT];
    if (bpp_trc() > 4)
      LogMsg(kEvt, "bpp_sr_sm_execute chnl: %d, state: %d, event: 0x%x", p_cb->channel, p_cb->state, event);
    // The answer of a file call-out has come, so the flag goes before the action runs. The action
    // may start the next call and set it again.
    if (event <= BPP_SR_CI_WRITE_EVT) clear_flag(p_cb, BPP_SF_CO);
    p_cb->state = e.next;
    if (e.act != A_NONE && acts[e.act] != nullptr) acts[e.act](p_cb, p_msg);
  }
  // Stands outside the test above so that a packet is also released when its event was ignored. An
  // action must therefore not keep p_pkt beyond its return.
  if (obx) GOEP_FreeBuf(reinterpret_cast<void**>(&reinterpret_cast<tBPP_OBX_MSG*>(p_msg)->p_pkt));
}

tOBX_STATUS bpp_start_server(tBPP_SR_CB* p_cb, const tBPP_TARGET* p_target, uint8_t authenticate, uint8_t scn) {
  tOBX_TARGET target{};
  target.len = p_target->len;
  std::memcpy(target.target, p_target->uuid, sizeof target.target);
  tOBX_START_PARAMS sp{};
  sp.p_target = &target;
  sp.p_cback = bpp_obx_sr_cback;
  sp.mtu = BPP_PKT_SIZE;
  sp.scn = scn;
  sp.authenticate = authenticate;
  p_cb->obx_handle = OBX_HANDLE_NULL;
  p_cb->scn = scn;
  return OBX_StartServer(&sp, &p_cb->obx_handle);
}

void bpp_start_object_chnl(tBPP_MSG* p_msg) {
  auto* m = reinterpret_cast<tBPP_START_MSG*>(p_msg);
  tBPP_SR_CB* p_cb = &bpp_snd_cb.obj;
  uint8_t status = BPP_FAIL;
  // Starts only from the null state and with a channel number. In the other cases the user is told
  // BPP_FAIL and a running server is left as it is.
  if (p_cb->state == BPP_SS_NULL && m->scn != 0) {
    BTM_SetSecurityLevel(FALSE, "", kSecServiceRefObj, 0, 3, BTM_SEC_PROTO_RFCOMM, m->scn);
    if (bpp_start_server(p_cb, &bpp_ref_obj_target, FALSE, m->scn) == OBX_SUCCESS) {
      p_cb->fd = -1;
      p_cb->channel = BPP_OBJECT_CHANNEL;
      p_cb->handle = 1;
      p_cb->state = BPP_SS_LISTEN;
      status = BPP_SUCCESS;
      const uint32_t rec = SDP_CreateRecord();
      bpp_snd_cb.obj_sdp_handle = rec;
      const uint16_t cls = BPP_UUID_REF_OBJ;
      // The protocol list names L2CAP, RFCOMM and OBEX, from the lowest layer up. Only RFCOMM has
      // a parameter, the channel number the printer connects to.
      tSDP_PROTOCOL_ELEM pl[3]{};
      pl[0].protocol_uuid = 0x0100;
      pl[1].protocol_uuid = 0x0003;
      pl[1].num_params = 1;
      pl[1].params[0] = m->scn;
      pl[2].protocol_uuid = 0x0008;
      // Fifteen characters and the closing zero, which is counted in the attribute's length.
      static const uint8_t kName[16] = "BPP REF OBJ SRV";
      if (rec == 0 || !SDP_AddServiceClassIdList(rec, 1, &cls)) {
        status = BPP_NO_SERVICE;
      } else if (SDP_AddProtocolList(rec, 3, pl)) {
        bpp_snd_cb.obj_started = TRUE;
        SDP_AddAttribute(rec, 0x0100, 4, sizeof kName, kName);
        SDP_AddProfileDescriptorList(rec, BPP_UUID_REF_OBJ, 0x0100);
      }
    } else {
      // The channel number came with the message and no server uses it now, so it is given back.
      BTM_FreeSCN(m->scn);
    }
  }
  if (p_cb->p_cback == nullptr) p_cb->p_cback = bpp_snd_cb.p_cback;
  uint8_t st = status;
  // Called directly with handle 1 and not through bpp_sr_report, because the block has no handle
  // when the start failed.
  if (p_cb->p_cback != nullptr) p_cb->p_cback(1, BPP_OBJECT_CHANNEL, BPP_SND_START_EVT, &st);
}

// Ends one request but keeps the connection. It can be called when nothing is open, and it leaves
// the name null so that the next GET is taken as a new request.
void bpp_sr_cleanup_op(tBPP_SR_CB* p_cb) {
  free_pkt(p_cb);
  bpp_close_fd(&p_cb->fd, co_close(p_cb), app_id(p_cb));
  if (p_cb->flags & BPP_SF_ABORT) {
    clear_flag(p_cb, BPP_SF_ABORT);
    OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
    // The name is passed to the user here, so it may be freed only at the end of the function.
    bpp_sr_report(p_cb, BPP_SND_ABORT_EVT, p_cb->p_obj_name);
  }
  clear_flag(p_cb, BPP_SF_MORE | BPP_SF_CO);
  p_cb->count = 0;
  p_cb->offset = 0;
  if (is_obj(p_cb)) bpp_snd_cb.size_requested = 0;
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_obj_name));
}

// ---- Actions shared with the printer's servers -----------------------------

void bpp_sa_connect(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg) {
  auto* o = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
  p_cb->flags = 0;
  const tBPP_TARGET* want = p_cb->channel == BPP_JOB_CHANNEL      ? &bpp_job_target
                            : p_cb->channel == BPP_STATUS_CHANNEL ? &bpp_sts_target
                                                                  : &bpp_ref_obj_target;
  uint8_t* p_t = nullptr;
  uint16_t t_len = 0;
  bool ok = false;
  const bool has_target = o->p_pkt != nullptr && OBX_ReadTargetHdr(o->p_pkt, &p_t, &t_len, 0) && p_t != nullptr;
  // Only the printer's job server accepts a connection without a target, and it remembers that in
  // the flags.
  if (!has_target) {
    ok = p_cb->channel == BPP_JOB_CHANNEL && !is_obj(p_cb);
    if (ok) p_cb->flags |= BPP_SF_NO_TARGET;
  } else if (t_len == 2) {
    // A short target of two bytes matches bytes 2 and 3 of the full UUID: one that begins 00 00 12
    // 34 is matched by 12 34. Four bytes match its beginning and sixteen all of it. Other lengths
    // are refused.
    ok = std::memcmp(p_t, want->uuid + 2, 2) == 0;
  } else if (t_len == 4 || t_len == 16) {
    ok = std::memcmp(p_t, want->uuid, t_len) == 0;
  }
  if (bpp_trc() > 4) {
    const uint8_t* s = p_cb->peer_addr;
    const uint8_t* j = bpp_snd_cb.job.peer_addr;
    LogMsg(kDbg, "verify target = %d p_cb->channel = %d", ok, p_cb->channel);
    LogMsg(kDbg, "snd_addr [%02x][%02x][%02x][%02x][%02x][%02x]", s[0], s[1], s[2], s[3], s[4], s[5]);
    LogMsg(kDbg, "job.peer_addr [%02x][%02x][%02x][%02x][%02x][%02x]", j[0], j[1], j[2], j[3], j[4], j[5]);
  }
  // Only the printer the job goes to may fetch the job's objects.
  if (ok && is_obj(p_cb) && std::memcmp(p_cb->peer_addr, bpp_snd_cb.job.peer_addr, BD_ADDR_LEN) != 0) ok = false;
  if (!ok) {
    // Refused: the server listens on, as before the request.
    p_cb->state = BPP_SS_LISTEN;
    OBX_ConnectRsp(o->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
    return;
  }
  BT_HDR* p = OBX_HdrInit(o->obx_handle, BPP_CONN_PKT_SIZE);
  // The answer repeats the target as it was received. If no packet could be had, the connection is
  // still accepted, only without this header.
  if (p != nullptr && has_target) OBX_AddWhoHdr(p, p_t, t_len);
  OBX_ConnectRsp(o->obx_handle, OBX_RSP_OK, p);
  const tBPP_SR_ACT* acts = act_tbl(p_cb);
  if (acts != nullptr && acts[A_CONN_AUTH] != nullptr) acts[A_CONN_AUTH](p_cb, p_msg);
}

void bpp_sa_close(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  if (is_obj(p_cb)) {
    uint8_t st = BPP_SUCCESS;
    bpp_sr_report(p_cb, BPP_SND_DOC_CMPL_EVT, &st);
  }
  // If a file call is still out, the close waits in the closing state until its answer arrives.
  // Otherwise it is completed at once.
  if ((p_cb->flags & BPP_SF_CO) == 0) bpp_sr_run(p_cb, BPP_SR_CLOSE_CMPL_EVT);
}

void bpp_sa_ci_compl(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  bpp_close_fd(&p_cb->fd, co_close(p_cb), app_id(p_cb));
  bpp_sr_run(p_cb, BPP_SR_CLOSE_CMPL_EVT);
}

void bpp_sa_close_compl(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  free_pkt(p_cb);
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_cb->p_obj_name));
  bpp_close_fd(&p_cb->fd, co_close(p_cb), app_id(p_cb));
  clear_flag(p_cb, BPP_SF_MORE | BPP_SF_ABORT | BPP_SF_CO);
  if (is_obj(p_cb)) bpp_snd_cb.size_requested = 0;
  // bpp_sa_stop has already reported the close, so this branch does not report it again. It goes
  // on only if the whole server is being stopped.
  if (p_cb->flags & BPP_SF_STOP_RSP) {
    clear_flag(p_cb, BPP_SF_STOP_RSP);
    if ((p_cb->flags & BPP_SF_STOPPING) == 0) return;
  } else {
    bpp_sr_report(p_cb, BPP_SND_CLOSE_EVT, nullptr);
    // The printer's job server goes on listening after a connection. The other servers are stopped
    // once their connection is gone.
    if (!(p_cb->channel == BPP_JOB_CHANNEL && !is_obj(p_cb))) {
      bpp_sr_run(p_cb, BPP_SR_API_STOP_EVT);
      return;
    }
  }
  if (p_cb->flags & BPP_SF_STOPPING) bpp_sr_run(p_cb, BPP_SR_API_STOP_EVT);
}

void bpp_sa_stop(tBPP_SR_CB* p_cb, tBPP_MSG*) {
  // Tells bpp_sa_close_compl that the close reported below is already known to the user.
  p_cb->flags |= BPP_SF_STOP_RSP;
  OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
  bpp_sr_report(p_cb, BPP_SND_CLOSE_EVT, nullptr);
}
