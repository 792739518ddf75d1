// The printing layer's core: its control blocks and targets, the two
// dispatchers of classes 0x61 and 0x62, the OBEX call-backs that post their
// events, and the helpers both roles share.
#include <cstring>

#include "bpp/bpp_int.h"
#include "bpp/bpp_prt_int.h"
#include "bpp/bpp_trace.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BPP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

tBPP_POST_HOOK g_post_hook = nullptr;

// A 16-byte target on the base UUID.
constexpr tBPP_TARGET target_of(uint16_t uuid) {
  // The UUID goes big-endian into bytes 2 and 3: 0x1234 gives 00 00 12 34, followed by the twelve
  // fixed bytes.
  return {16,
          {0x00, 0x00, static_cast<uint8_t>(uuid >> 8), static_cast<uint8_t>(uuid & 0xFF), 0x00, 0x00, 0x10, 0x00,
           0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB}};
}

// Frees the OBEX packet of a message that no state machine will take. In both classes the low
// bytes 4 to 7 are read as a tBPP_OBX_MSG; other messages have a different layout and are left
// alone.
void free_obx_pkt(uint16_t event, tBPP_MSG* p_msg) {
  const uint16_t base = event & 0xFF00;
  const uint8_t e = event & 0xFF;
  if ((base == 0x6200 || base == 0x6100) && e >= 4 && e <= 7) {
    auto* p_obx = reinterpret_cast<tBPP_OBX_MSG*>(p_msg);
    GOEP_FreeBuf(reinterpret_cast<void**>(&p_obx->p_pkt));
  }
}

// Takes over p_pkt: the packet travels in the message, or is freed here when no message can be
// had, so the callbacks must not touch it afterwards.
void post_obx(uint16_t event, uint8_t channel, uint8_t handle, tOBX_HANDLE obx_handle, tOBX_EVT obx_event,
              uint8_t rsp_code, const tOBX_EVT_PARAM& param, BT_HDR* p_pkt) {
  tBPP_MSG* m = bpp_alloc_msg(event, channel, handle, sizeof(tBPP_OBX_MSG));
  if (m == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  auto* p = reinterpret_cast<tBPP_OBX_MSG*>(m);
  p->obx_handle = obx_handle;
  p->obx_event = obx_event;
  p->param = param;
  p->p_pkt = p_pkt;
  p->rsp_code = rsp_code;
  if (bpp_trc() > 4) LogMsg(kDbg, "sm_event  = %d", event);
  bpp_send_msg(m);
}

// A call-in's event: base | handle << 3 | channel << 6.
bool unpack_ci(uint16_t base, tBPP_MSG* p_msg) {
  const uint16_t ev = p_msg->hdr.event;
  // Events up to base + 0x11 are plain ones whose header already holds channel and handle. Above
  // that the low byte is split up: with base 0x6200, event 0x62D2 gives handle 2, channel 3 and
  // event 0x6202.
  if (ev <= base + 0x11) return false;
  const uint8_t handle = (ev >> 3) & 7;
  const uint8_t channel = (ev >> 6) & 3;
  if (bpp_trc() > 3) LogMsg(kEvt, "bpp_proc_ci_event handle: %d, chnl: %d, event: 0x%x", handle, channel, ev);
  p_msg->hdr.event = static_cast<uint16_t>(base + (ev & 7));
  p_msg->hdr.offset = channel;
  p_msg->hdr.layer_specific = handle;
  return true;
}

// The message of an event a client or server block raises for itself.
template <class CB>
tBPP_MSG own_msg(const CB& cb, uint16_t event) {
  // The message is no larger than tBPP_MSG, and what is not set here is zero, so an action run
  // with it must not read the fields of the longer message types.
  tBPP_MSG m{};
  m.hdr.event = event;
  m.hdr.offset = cb.channel;
  m.hdr.layer_specific = cb.handle;
  return m;
}

}  // namespace

tBPP_SND_CB bpp_snd_cb;
tBPP_CB bpp_cb;
const tBPP_TARGET bpp_job_target = target_of(BPP_UUID_DIRECT);
const tBPP_TARGET bpp_sts_target = target_of(BPP_UUID_STATUS);
const tBPP_TARGET bpp_ref_obj_target = target_of(BPP_UUID_REF_OBJ);
// Both tables are indexed by channel - 1, job before status; the object channel has no entry, so
// it must be sorted out before indexing.
tBPP_CL_CB* const bpp_clt_cb_tbl[2] = {&bpp_snd_cb.job, &bpp_snd_cb.sts};
const tBPP_CL_START bpp_start_act_tbl[2] = {bpp_job_clt_start, bpp_sts_clt_start};
tBPP_SETUP_ACT bpp_setup_act_tbl[2] = {nullptr, nullptr};

uint8_t bpp_trc() { return bpp_trace_level.load(std::memory_order_relaxed); }

void BPP_Init() {
  bpp_free_attr_resp_buffer();
  bpp_snd_cb = tBPP_SND_CB{};
  bpp_cb = tBPP_CB{};
  // Descriptor 0 counts as open for bpp_close_fd, so the zeroed blocks need -1 to say that no file
  // is open.
  bpp_snd_cb.job.fd = bpp_snd_cb.sts.fd = bpp_snd_cb.obj.fd = -1;
  for (auto& j : bpp_cb.jobs) j.job.fd = j.obj.fd = -1;
  for (auto& s : bpp_cb.sts) s.fd = -1;
  bpp_prt_init();
  BPP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
}

void bpp_set_post_hook(tBPP_POST_HOOK p_hook) { g_post_hook = p_hook; }

void bpp_send_msg(void* p_msg) {
  if (p_msg == nullptr) return;
  if (g_post_hook != nullptr) {
    g_post_hook(static_cast<BT_HDR*>(p_msg));
    return;
  }
  GOEP_SendMsg(p_msg);
}

// size is the whole message with its BT_HDR, while hdr.len counts what follows that header. The
// header's offset and layer_specific carry channel and handle. The result is null when size is out
// of range or no buffer can be had.
tBPP_MSG* bpp_alloc_msg(uint16_t event, uint8_t channel, uint8_t handle, uint16_t size) {
  if (size < sizeof(tBPP_MSG) || size > GKI_MAX_BUF_SIZE) return nullptr;
  auto* p = static_cast<tBPP_MSG*>(GKI_getbuf(size));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, size);
  p->hdr.event = event;
  p->hdr.len = static_cast<uint16_t>(size - sizeof(BT_HDR));
  p->hdr.offset = channel;
  p->hdr.layer_specific = handle;
  return p;
}

// Runs the event at once instead of queueing it, so the block may have changed state when this
// returns. The message lives on the stack: an action must not keep a pointer to it.
void bpp_cl_run(tBPP_CL_CB* p_cb, uint16_t event) {
  tBPP_MSG m = own_msg(*p_cb, event);
  bpp_cl_sm_execute(p_cb, event, &m);
}

void bpp_sr_run(tBPP_SR_CB* p_cb, uint16_t event) {
  tBPP_MSG m = own_msg(*p_cb, event);
  bpp_sr_sm_execute(p_cb, event, &m);
}

// Class 0x62 serves two owners: the job and status channels lead to the sender's own clients, the
// object channel to the object client of the printer that the handle names. The message buffer
// itself is not freed here.
void bpp_snd_proc_event(BT_HDR* p_hdr) {
  if (p_hdr == nullptr) return;
  auto* p_msg = reinterpret_cast<tBPP_MSG*>(p_hdr);
  unpack_ci(0x6200, p_msg);
  const uint16_t event = p_msg->hdr.event;
  const uint8_t channel = bpp_msg_channel(p_msg);
  const uint8_t handle = bpp_msg_handle(p_msg);
  tBPP_CL_CB* p_cb = nullptr;
  if (channel == BPP_OBJECT_CHANNEL) {
    if (handle != 0 && handle <= BPP_MAX_PRINTERS) p_cb = &bpp_cb.jobs[handle - 1].obj;
  } else if (channel == BPP_JOB_CHANNEL || channel == BPP_STATUS_CHANNEL) {
    p_cb = bpp_clt_cb_tbl[channel - 1];
  }
  if (p_cb == nullptr) {
    free_obx_pkt(event, p_msg);
  } else if (event == BPP_CL_API_START_EVT && channel != BPP_OBJECT_CHANNEL) {
    bpp_start_act_tbl[channel - 1](p_cb, p_msg);
  } else {
    bpp_cl_sm_execute(p_cb, event, p_msg);
  }
  // The list of a create request is freed here after the dispatch, whichever branch ran, so
  // actions must not keep pointers into it.
  if (event == BPP_CL_API_GET_EVT &&
      (p_msg->request == BPP_OP_CREATE_JOB || p_msg->request == BPP_OP_CREATE_PREC_JOB)) {
    bpp_free_attr_list(&reinterpret_cast<tBPP_GET_MSG*>(p_msg)->list);
  }
}

void bpp_pr_proc_event(BT_HDR* p_hdr) {
  if (p_hdr == nullptr) return;
  auto* p_msg = reinterpret_cast<tBPP_MSG*>(p_hdr);
  if (bpp_trc() > 3)
    LogMsg(kEvt, "bpp_pr_proc_event handle: %d, chnl: %d, event: 0x%x", p_msg->hdr.layer_specific,
           p_msg->hdr.offset, p_msg->hdr.event);
  unpack_ci(0x6100, p_msg);
  const uint16_t event = p_msg->hdr.event;
  const uint8_t channel = bpp_msg_channel(p_msg);
  const uint8_t handle = bpp_msg_handle(p_msg);
  if (channel == 0 || channel > BPP_OBJECT_CHANNEL) {
    if (bpp_trc() > 0) LOGMSG_LIMITED(kErr, "invalid channel");
    free_obx_pkt(event, p_msg);
  } else if (channel == BPP_OBJECT_CHANNEL) {
    if (event == BPP_SR_API_START_EVT) {
      bpp_start_object_chnl(p_msg);
    } else {
      // In this class the object channel means the sender's object server, bpp_snd_cb.obj, not a
      // printer's client as in class 0x62.
      bpp_sr_sm_execute(&bpp_snd_cb.obj, event, p_msg);
    }
  } else if (handle == BPP_SND_HANDLE) {
    if (bpp_trc() > 3) LogMsg(kEvt, "req: %d", p_msg->request);
    // BPP_SND_HANDLE addresses the printer role as a whole rather than one printer, so the request
    // picks start (0) or stop (1).
    if (p_msg->request < 2 && bpp_setup_act_tbl[p_msg->request] != nullptr)
      bpp_setup_act_tbl[p_msg->request](p_msg);
  } else if (handle == 0 || handle > bpp_cb.num_printers) {
    // Handles run from 1 to num_printers. Once that count is back at 0, late messages for a
    // stopped printer end here and lose their packet.
    if (bpp_trc() > 3) LOGMSG_LIMITED(kEvt, "illegal BPP handle: %d", handle);
    free_obx_pkt(event, p_msg);
  } else {
    tBPP_SR_CB* p_cb = channel == BPP_JOB_CHANNEL ? &bpp_cb.jobs[handle - 1].job : &bpp_cb.sts[handle - 1];
    bpp_sr_sm_execute(p_cb, event, p_msg);
  }
  if (event == BPP_SR_API_GET_RSP_EVT &&
      (p_msg->request == BPP_OP_GET_PR_ATTRS || p_msg->request == BPP_OP_GET_JOB_ATTRS ||
       p_msg->request == BPP_OP_GET_EVENT)) {
    bpp_free_attr_list(&reinterpret_cast<tBPP_GET_MSG*>(p_msg)->list);
  }
}

// BPP_SND_HANDLE is also the answer for a handle that no block owns, so bpp_obx_cl_cback asks
// bpp_find_cl_channel as well.
uint8_t bpp_find_cl_handle(tOBX_HANDLE obx_handle) {
  if (obx_handle != 0)
    for (uint8_t i = 0; i < BPP_MAX_PRINTERS; ++i)
      if (bpp_cb.jobs[i].obj.obx_handle == obx_handle) return static_cast<uint8_t>(i + 1);
  return BPP_SND_HANDLE;
}

uint8_t bpp_find_cl_channel(tOBX_HANDLE obx_handle) {
  if (obx_handle == 0) return 0;
  if (bpp_snd_cb.sts.obx_handle == obx_handle) return BPP_STATUS_CHANNEL;
  if (bpp_snd_cb.job.obx_handle == obx_handle) return BPP_JOB_CHANNEL;
  if (bpp_snd_cb.obj.obx_handle == obx_handle) return BPP_OBJECT_CHANNEL;
  return 0;
}

tBPP_SR_CB* bpp_find_sr_cblk(tOBX_HANDLE obx_handle, uint8_t* p_index) {
  if (obx_handle == 0) return nullptr;
  for (uint8_t i = 0; i < BPP_MAX_PRINTERS; ++i) {
    tBPP_SR_CB* p = nullptr;
    if (bpp_cb.jobs[i].job.state != BPP_SS_NULL && bpp_cb.jobs[i].job.obx_handle == obx_handle) {
      p = &bpp_cb.jobs[i].job;
    } else if (bpp_cb.sts[i].state != BPP_SS_NULL && bpp_cb.sts[i].obx_handle == obx_handle) {
      p = &bpp_cb.sts[i];
    }
    if (p != nullptr) {
      if (p_index != nullptr) *p_index = i;
      return p;
    }
  }
  return nullptr;
}

// The descriptor is set to -1 even when there is no close function, which makes a second call do
// nothing.
void bpp_close_fd(int32_t* p_fd, tBPP_FS_CLOSE p_close, uint8_t app_id) {
  if (p_fd == nullptr || *p_fd < 0) return;
  if (p_close != nullptr) p_close(*p_fd, app_id);
  *p_fd = -1;
}

void bpp_obx_cl_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  uint16_t ev = BPP_CL_OBX_RSP_EVT;
  if (event == OBX_CONNECT_RSP_EVT) {
    ev = BPP_CL_OBX_CONN_RSP_EVT;
  } else if (event == OBX_CLOSE_IND_EVT) {
    ev = BPP_CL_OBX_CLOSE_EVT;
  } else if (event == OBX_PASSWORD_EVT) {
    ev = BPP_CL_OBX_PASSWORD_EVT;
  }
  const uint8_t bpp_handle = bpp_find_cl_handle(handle);
  uint8_t channel = BPP_OBJECT_CHANNEL;
  if (bpp_handle == BPP_SND_HANDLE) {
    channel = bpp_find_cl_channel(handle);
    // bpp_find_cl_channel can also answer 0 or the object channel; neither is a client of the
    // sender, so the packet is dropped.
    if (channel != BPP_JOB_CHANNEL && channel != BPP_STATUS_CHANNEL) {
      if (bpp_trc() > 0) LOGMSG_LIMITED(kErr, "bpp: OBEX client event %d for no channel", event);
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
    }
  }
  post_obx(ev, channel, bpp_handle, handle, event, rsp_code, param, p_pkt);
}

// Folds several requests into one state machine event; the action tells them apart by obx_event. 0
// means that the event is to be ignored.
uint16_t bpp_sr_obx_event(tOBX_EVT event) {
  switch (event) {
    case OBX_CONNECT_REQ_EVT: return BPP_SR_OBX_CONN_EVT;
    case OBX_DISCONNECT_REQ_EVT:
    case OBX_PUT_REQ_EVT:
    case OBX_GET_REQ_EVT:
    case OBX_ABORT_REQ_EVT:
    case OBX_TIMEOUT_EVT:
    case OBX_SETPATH_REQ_EVT: return BPP_SR_OBX_REQ_EVT;
    case OBX_CLOSE_IND_EVT: return BPP_SR_OBX_CLOSE_EVT;
    case OBX_PASSWORD_EVT: return BPP_SR_OBX_PASSWORD_EVT;
    default: return 0;
  }
}

void bpp_obx_sr_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  const uint16_t ev = bpp_sr_obx_event(event);
  uint8_t index = 0;
  tBPP_SR_CB* p_cb = bpp_find_sr_cblk(handle, &index);
  // A session handle may differ from the stored one above the low byte: 0x0203 and 0x0003 both
  // give 0x03 and match. The state test keeps out a block without a server.
  if (p_cb == nullptr && handle != 0 && (bpp_snd_cb.obj.obx_handle & 0xFF) == (handle & 0xFF) &&
      bpp_snd_cb.obj.state != BPP_SS_NULL)
    p_cb = &bpp_snd_cb.obj;
  if (ev == 0 || p_cb == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  // A setpath ends the session as a disconnect does.
  if (event == OBX_SETPATH_REQ_EVT) event = OBX_DISCONNECT_REQ_EVT;
  if (event == OBX_CONNECT_REQ_EVT) {
    std::memcpy(p_cb->peer_addr, param.conn.peer_addr, BD_ADDR_LEN);
    const uint8_t* a = p_cb->peer_addr;
    if (bpp_trc() > 4)
      LogMsg(kDbg, "param.conn.peer_addr [%02x][%02x][%02x][%02x][%02x][%02x]", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  post_obx(ev, p_cb->channel, p_cb->handle, handle, event, 0, param, p_pkt);
}

// Logs the text line by line, ending a line at CR, LF or CR LF. "a\r\nb" with len 4 logs "a",
// jumps over the LF to start = 3, and the last step logs "b". The length bounds each print, so the
// text needs no terminator.
void bpp_int_trace_soap(char* p_text, uint16_t len) {
  if (bpp_trc() <= 4 || p_text == nullptr) return;
  LogMsg(kDbg, "bpp_int_trace_soap x%x, %d, x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_text)), len,
         static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_text + len)));
  uint16_t start = 0;
  for (uint16_t i = 0; i < len; ++i) {
    if (p_text[i] != '\r' && p_text[i] != '\n') continue;
    LogMsg(kDbg, "%.*s", i - start, p_text + start);
    if (p_text[i] == '\r' && i + 1 < len && p_text[i + 1] == '\n') ++i;
    start = static_cast<uint16_t>(i + 1);
  }
  if (start < len) LogMsg(kDbg, "%.*s", len - start, p_text + start);
}

// Builds a GET request for BPP_SND_HANDLE and a GET answer for a printer's handle, but leaves the
// sending to the caller. Null means that a buffer could not be had.
tBPP_MSG* bpp_snd_soap(uint8_t handle, uint8_t channel, uint8_t op, uint16_t op_status, const tBPP_ATTR_LIST* p_list) {
  const uint16_t event = handle == BPP_SND_HANDLE ? uint16_t{BPP_CL_API_GET_EVT} : uint16_t{BPP_SR_API_GET_RSP_EVT};
  tBPP_MSG* m = bpp_alloc_msg(event, channel, handle, sizeof(tBPP_GET_MSG));
  if (m == nullptr) return nullptr;
  m->request = op;
  m->op_status = op_status;
  auto* g = reinterpret_cast<tBPP_GET_MSG*>(m);
  if (p_list == nullptr || p_list->count == 0 || p_list->p_entries == nullptr) return m;
  tBPP_ATTR_LIST& l = g->list;
  // The struct copy still points at the source's entries and strings. A buffer the source already
  // names is shared as it is; one that is missing is allocated below and filled with copies.
  l = *p_list;
  if (l.p_entry_buf == nullptr) {
    // Checked as size_t before the cast, since a larger product would be cut to 16 bits and give
    // too small a buffer.
    const size_t n = sizeof(tBPP_SOAP_ATTR) * p_list->count;
    l.p_entry_buf = n <= GKI_MAX_BUF_SIZE ? GKI_getbuf(static_cast<uint16_t>(n)) : nullptr;
    if (l.p_entry_buf == nullptr) {
      GKI_freebuf(m);
      return nullptr;
    }
    std::memcpy(l.p_entry_buf, p_list->p_entries, n);
    l.p_entries = static_cast<tBPP_SOAP_ATTR*>(l.p_entry_buf);
  }
  if (l.p_str_buf == nullptr) {
    size_t size = 0;
    for (uint8_t i = 0; i < l.count; ++i) {
      const tBPP_SOAP_ATTR& a = l.p_entries[i];
      // Text counts one byte for its terminator; a media array counts one spare byte for
      // alignment. After a 4-character text (5 bytes) in an evenly aligned buffer, the records
      // would begin at an odd address, so the fill loop skips one byte.
      if (a.type == BPP_ATTR_TEXT && a.p_text != nullptr) size += a.len + 1u;
      if (a.type == BPP_ATTR_MEDIA_LOADED && a.p_media != nullptr) size += sizeof(tBPP_LOADED_MEDIUM_IN) * a.len + 1u;
    }
    if (size != 0) {
      auto* p = size <= GKI_MAX_BUF_SIZE ? static_cast<uint8_t*>(GKI_getbuf(static_cast<uint16_t>(size))) : nullptr;
      if (p == nullptr) {
        bpp_free_attr_list(&l);
        GKI_freebuf(m);
        return nullptr;
      }
      l.p_str_buf = p;
      for (uint8_t i = 0; i < l.count; ++i) {
        tBPP_SOAP_ATTR& a = l.p_entries[i];
        if (a.type == BPP_ATTR_TEXT && a.p_text != nullptr) {
          std::memcpy(p, a.p_text, a.len);
          p[a.len] = 0;
          a.p_text = reinterpret_cast<char*>(p);
          p += a.len + 1u;
        } else if (a.type == BPP_ATTR_MEDIA_LOADED && a.p_media != nullptr) {
          p += reinterpret_cast<uintptr_t>(p) & 1u;  // the records' alignment
          std::memcpy(p, a.p_media, sizeof(tBPP_LOADED_MEDIUM_IN) * a.len);
          a.p_media = reinterpret_cast<tBPP_LOADED_MEDIUM_IN*>(p);
          p += sizeof(tBPP_LOADED_MEDIUM_IN) * a.len;
        }
      }
    }
  }
  return m;
}
