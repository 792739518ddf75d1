// The imaging layer's core: its tables, the control block, the dispatch of
// class-0x63 messages, the OBEX call-backs, and the header helpers the client
// and server roles share.
#include <cstring>

#include "bip/bip_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_BIP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
// Relaxed order is enough, as the level only decides whether a line is logged and guards no other
// data.
uint8_t level() { return bip_trace_level.load(std::memory_order_relaxed); }

// Null means messages go to the protocol task's mailbox.
tBIP_POST_HOOK g_post_hook = nullptr;

// Indexed by the event code, so the order must follow tBIP_INT_EVT. Codes start at 1, hence the
// empty first entry.
constexpr const char* kEvtNames[] = {"",           "CI_OPEN",   "CI_READ",   "CI_WRITE",   "OBX_CONN",
                                     "OBX_PSWD",   "OBX_CLOSE", "OBX_EVT",   "CLOSE_CMPL", "API_START",
                                     "API_STOP",   "API_AUTH",  "API_GET",   "API_PUT",    "API_ABORT",
                                     "SND_ABORT",  "SDP_RESULT"};
constexpr const char* kCsNames[] = {"CS_NULL", "CS_IDLE", "CS_W4_CONN", "CS_CONN", "CS_CLOSING"};
constexpr const char* kSsNames[] = {"SS_NULL", "SS_LISTEN", "SS_W4_CONN", "SS_CONN", "SS_CLOSING"};

// Posts an OBEX event to the role that holds the handle.
void post_obx(int role, tBIP_INT_EVT evt, tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code,
              const tOBX_EVT_PARAM& param, BT_HDR* p_pkt) {
  // No message will carry the packet for a handle that matches no role, so it is freed here.
  if (role < 0) {
    if (level() != 0) LOGMSG_LIMITED(kErr, "bip: OBEX event %d for no role, handle:x%x", event, handle);
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  auto* p_msg = static_cast<tBIP_OBX_MSG*>(GKI_getbuf(sizeof(tBIP_OBX_MSG)));
  // Without a message buffer the event is dropped, and the packet it would have carried must still
  // be freed.
  if (p_msg == nullptr) {
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  // Role and event share one word: role 1 with BIP_OBX_CONN_EVT (4) gives 0x6300 | 0x40 | 4 =
  // 0x6344, which bip_proc_btu_event splits again.
  p_msg->hdr.event = bip_msg_evt(static_cast<tBIP_ROLE>(role), evt);
  p_msg->hdr.len = sizeof(tBIP_OBX_MSG) - sizeof(BT_HDR);
  p_msg->hdr.offset = 0;
  p_msg->hdr.layer_specific = 0;
  p_msg->handle = handle;
  p_msg->param = param;
  // From here the message owns the packet, so this function must not free it any more.
  p_msg->p_pkt = p_pkt;
  p_msg->obx_event = event;
  p_msg->rsp_code = rsp_code;
  if (level() > 4) LogMsg(kDbg, "sm_event: 0x%x, handle:x%x", p_msg->hdr.event, handle);
  bip_send_msg(&p_msg->hdr);
}

}  // namespace

tBIP_CB bip_cb;
// Indexed by the role number taken from a message event: 0 ip, 1 is, 2 rs, 3 rp. This is not the
// member order of tBIP_CB, where rp comes before rs. The two handler tables below use the same
// index, so all three must change together.
void* const bip_cblk_tbl[BIP_NUM_ROLES] = {&bip_cb.ip, &bip_cb.is, &bip_cb.rs, &bip_cb.rp};
tBIP_START_ACT bip_start_act_tbl[BIP_NUM_ROLES] = {bip_ip_start, bip_is_start, bip_rs_start, bip_rp_start};
// Roles 0 and 2 share the client machine, roles 1 and 3 the server machine; the block passed along
// tells the shared code which role it serves.
tBIP_SM_EXE bip_sm_exe_tbl[BIP_NUM_ROLES] = {bip_cl_sm_execute, bip_sr_sm_execute, bip_cl_sm_execute,
                                                    bip_sr_sm_execute};

// The last column repeats, row for row, the masks of the two function tables below. Rows 2 and 8
// have the same mask 0x7E1 and differ in target and feature.
const tBIP_SERVICE_DEF bip_target_servers[BIP_NUM_SERVICES] = {
    {{0xE3, 0x3D, 0x95, 0x45, 0x83, 0x74, 0x4A, 0xD7, 0x9E, 0xC5, 0xC1, 0x6B, 0xE3, 0x1E, 0xDE, 0x8E}, 0xF, 0xF},
    {{0x8E, 0xE9, 0xB3, 0xD0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x10, 0x7E1},
    {{0x92, 0x35, 0x33, 0x50, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x20, 0x10801},
    {{0x94, 0x01, 0x26, 0xC0, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x40, 0x12000},
    {{0x94, 0x7E, 0x74, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x80, 0x41C0},
    {{0x94, 0xC7, 0xCD, 0x20, 0x46, 0x08, 0x11, 0xD5, 0x84, 0x1A, 0x00, 0x02, 0xA5, 0x32, 0x5B, 0x4E}, 0x100, 0x3B},
    {{0x8E, 0x61, 0xF9, 0x5D, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34}, 0, 0x1000},
    {{0x8E, 0x61, 0xF9, 0x5E, 0x1A, 0x79, 0x11, 0xD4, 0x8E, 0xA4, 0x00, 0x80, 0x5F, 0x9B, 0x98, 0x34}, 0, 0x7E1},
};
const uint32_t bip_ir_max_funcs[BIP_NUM_SERVICES] = {0xF, 0x7E1, 0x10801, 0x12000, 0x41C0, 0x3B, 0x1000, 0x7E1};
const uint32_t bip_rr_max_funcs[BIP_NUM_SERVICES] = {0xF, 0x7E1, 0x10801, 0x12000, 0x41C0, 0x3B, 0x1000, 0x7E1};

constexpr uint16_t kNo = BIP_SIZE_NOT_ALLOWED;
// A request size of 0 means the operation takes no record. The last row has a null type and sizes
// of kNo, which mark the end of the table.
const tBIP_OP_DEF bip_get_op_array[10] = {
    {"x-bt/img-capabilities", BIP_FN_GET_CAPS, 0, sizeof(tBIP_IMAGING_CAPS)},
    {"x-bt/img-listing", BIP_FN_GET_LIST, sizeof(tBIP_GET_LIST_REQ), sizeof(tBIP_IMG_LIST)},
    {"x-bt/img-properties", BIP_FN_GET_PROPS, BIP_HANDLE_LEN, sizeof(tBIP_GET_PROPS_RSP)},
    {"x-bt/img-img", BIP_FN_GET_IMG, sizeof(tBIP_GET_IMG_REQ), sizeof(tBIP_FILE_RSP)},
    {"x-bt/img-thm", BIP_FN_GET_THM, sizeof(tBIP_GET_THM_REQ), sizeof(tBIP_FILE_RSP)},
    {"x-bt/img-attachment", BIP_FN_GET_ATT, sizeof(tBIP_GET_ATT_REQ), sizeof(tBIP_FILE_RSP)},
    {"x-bt/img-partial", BIP_FN_GET_PART, sizeof(tBIP_GET_PART_REQ), sizeof(tBIP_FILE_RSP)},
    {"x-bt/img-monitoring", BIP_FN_GET_MONITOR, sizeof(tBIP_GET_MONITOR_REQ), sizeof(tBIP_GET_MONITOR_RSP)},
    {"x-bt/img-status", BIP_FN_GET_STATUS, 0, 1},
    {nullptr, 0, kNo, kNo},
};
// The type string alone does not identify a put: rows 0 and 4 both carry x-bt/img-img. Operation
// 0x84 selects row 4, the delete, whose request is just an image handle.
const tBIP_OP_DEF bip_put_op_array[8] = {
    {"x-bt/img-img", BIP_FN_PUT_IMG, sizeof(tBIP_PUT_IMG_REQ), sizeof(tBIP_HDL_RSP)},
    {"x-bt/img-thm", BIP_FN_PUT_THM, sizeof(tBIP_PUT_THM_REQ), 1},
    {"x-bt/img-attachment", BIP_FN_PUT_ATT, sizeof(tBIP_PUT_ATT_REQ), 1},
    {"x-bt/img-display", BIP_FN_REMOTE_DISP, sizeof(tBIP_REMOTE_DISP_REQ), sizeof(tBIP_HDL_RSP)},
    {"x-bt/img-img", BIP_FN_DELETE, BIP_HANDLE_LEN, 1},
    {"x-bt/img-print", BIP_FN_START_PRINT, sizeof(tBIP_START_PRINT_REQ), 1},
    {"x-bt/img-archive", BIP_FN_START_ARCHIVE, sizeof(tBIP_START_ARCHIVE_REQ), 1},
    {nullptr, 0, kNo, kNo},
};

// Resets the whole block, the file call-backs included, so BIP_SetFsCbacks has to come after it.
// The assignment frees and closes nothing, so no role may hold a packet or file at this point.
void BIP_Init() {
  bip_cb = tBIP_CB{};
  BIP_SetTraceLevel(BT_TRACE_LEVEL_WARNING);
  // The role words are already shifted into their place in a message event: 0x80 >> 6 is 2, the
  // index of rs in bip_cblk_tbl.
  bip_cb.ip.role = 0x00;
  bip_cb.is.role = 0x40;
  bip_cb.rs.role = 0x80;
  bip_cb.rp.role = 0xC0;
  // Zero could be a real file, and bip_close_fd would try to close it; -1 is the mark for no file.
  bip_cb.ip.fd = bip_cb.is.fd = bip_cb.rs.fd = bip_cb.rp.fd = -1;
}

void BIP_SetFsCbacks(tBIP_FS_OPEN_CBACK p_open, tBIP_FS_CLOSE_CBACK p_close, tBIP_FS_READ_CBACK p_read,
                     tBIP_FS_WRITE_CBACK p_write, tBIP_FS_SEEK_CBACK p_seek) {
  bip_cb.p_open = p_open;
  bip_cb.p_close = p_close;
  bip_cb.p_read = p_read;
  bip_cb.p_write = p_write;
  bip_cb.p_seek = p_seek;
}

void bip_set_post_hook(tBIP_POST_HOOK p_hook) { g_post_hook = p_hook; }

// With a hook set the mailbox is bypassed entirely. Either way the message is handed over, so
// callers do not touch it afterwards.
void bip_send_msg(BT_HDR* p_msg) {
  if (g_post_hook != nullptr) {
    g_post_hook(p_msg);
    return;
  }
  GKI_send_msg(BTU_TASK, TASK_MBOX_0, p_msg);
}

// Splits the event word into role and code, then runs that role's handler. For example 0x6389
// gives role 2 and code 9, so bip_rs_start gets the message. The role is masked to two bits, which
// keeps the table index within 0 to 3.
void bip_proc_btu_event(BT_HDR* p_msg) {
  if (p_msg == nullptr) return;
  const tBIP_ROLE role = bip_evt_role(p_msg->event);
  const tBIP_INT_EVT evt = bip_evt_code(p_msg->event);
  if (level() > 3) LogMsg(kEvt, "bip_proc_btu_event event: 0x%x, ind: %d, cmd: %d", p_msg->event, role, evt);
  void* p_cb = bip_cblk_tbl[role];
  // A start request goes through its own table and never reaches the state machine from here.
  if (evt == BIP_API_START_EVT) {
    if (bip_start_act_tbl[role] != nullptr) bip_start_act_tbl[role](p_cb, p_msg);
    return;
  }
  if (bip_sm_exe_tbl[role] != nullptr) {
    bip_sm_exe_tbl[role](p_cb, evt, p_msg);
    return;
  }
  // No machine for the role: a packet the message holds goes with it.
  if (evt >= BIP_OBX_CONN_EVT && evt <= BIP_OBX_EVT) {
    // The cast holds because codes 4 to 7 are the ones post_obx sends, as tBIP_OBX_MSG.
    auto* p_obx = reinterpret_cast<tBIP_OBX_MSG*>(p_msg);
    GOEP_FreeBuf(reinterpret_cast<void**>(&p_obx->p_pkt));
  }
}

// Turns a client OBEX event into a message for the role that owns the handle; the role's work is
// done later, when the message is dispatched. Connect, close and password events get their own
// codes. Anything else travels as BIP_OBX_EVT, with the original event kept in obx_event.
void bip_obx_cl_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  if (level() > 3) LogMsg(kEvt, "bip_obx_cl_cback handle:%d, event: %d, rsp_code: 0x%x", handle, event, rsp_code);
  tBIP_INT_EVT evt = BIP_OBX_EVT;
  if (event == OBX_CONNECT_RSP_EVT) {
    evt = BIP_OBX_CONN_EVT;
  } else if (event == OBX_CLOSE_IND_EVT) {
    evt = BIP_OBX_CLOSE_EVT;
  } else if (event == OBX_PASSWORD_EVT) {
    evt = BIP_OBX_PSWD_EVT;
  }
  int role = -1;
  // A null handle is kept out of the comparison, as it could match a role that has no connection.
  // The role then stays -1 and post_obx frees the packet.
  if (handle != OBX_HANDLE_NULL) {
    if (bip_cb.ip.obx_handle == handle) {
      role = BIP_ROLE_IP;
    } else if (bip_cb.rs.obx_handle == handle) {
      role = BIP_ROLE_RS;
    }
  }
  post_obx(role, evt, handle, event, rsp_code, param, p_pkt);
}

// The server counterpart of bip_obx_cl_cback: the connection code comes from a connect request
// instead of a response, and the message's response code is 0 because this call-back receives
// none.
void bip_obx_sr_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  if (level() > 3) LogMsg(kEvt, "bip_obx_sr_cback handle:%d, event: %d", handle, event);
  tBIP_INT_EVT evt = BIP_OBX_EVT;
  if (event == OBX_CONNECT_REQ_EVT) {
    evt = BIP_OBX_CONN_EVT;
  } else if (event == OBX_CLOSE_IND_EVT) {
    evt = BIP_OBX_CLOSE_EVT;
  } else if (event == OBX_PASSWORD_EVT) {
    evt = BIP_OBX_PSWD_EVT;
  }
  int role = -1;
  if (handle != OBX_HANDLE_NULL) {
    if (bip_cb.rp.obx_handle == handle) {
      role = BIP_ROLE_RP;
    } else if (bip_cb.is.obx_handle == handle) {
      role = BIP_ROLE_IS;
    }
  }
  post_obx(role, evt, handle, event, 0, param, p_pkt);
}

uint8_t bip_int_read_app_params(BT_HDR* p_pkt, const uint8_t* p_tags, uint8_t num_tags, uint8_t** p_values) {
  if (p_pkt == nullptr || p_tags == nullptr || p_values == nullptr || num_tags == 0) return 0;
  // Cleared first, so a tag that is absent or has the wrong length reads as null.
  for (uint8_t i = 0; i < num_tags; ++i) p_values[i] = nullptr;
  uint8_t* p_hdr = nullptr;
  uint16_t len = 0;
  if (!OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p_hdr, &len, 0) || p_hdr == nullptr || len == 0) return 0;
  // Stepped by each triplet's own length; a value is taken only when its
  // tag is listed and its length is the tag's size, so every read stays in
  // the header whatever order or lengths the peer sends.
  uint8_t found = 0;
  hvp::ByteReader r(p_hdr, len);
  while (r.has(2)) {
    uint8_t* p_tlv = p_hdr + r.pos();
    const uint8_t tag = r.u8();
    const uint8_t vlen = r.u8();
    // A length that runs past the header ends the walk; values found before it are kept.
    if (!r.skip(vlen)) break;
    // The table holds whole triplets, so the two bytes of tag and length are added: tag 1 has size
    // 4 and is accepted only with a value length of 2. The value is already skipped, so the walk
    // goes on at the next triplet.
    if (tag == 0 || tag > BIP_APH_MAX_TAG || vlen + 2 != bip_aph_size[tag - 1]) continue;
    for (uint8_t i = 0; i < num_tags; ++i) {
      // For a tag listed once, the first valid triplet wins and later duplicates are ignored.
      if (p_tags[i] == tag && p_values[i] == nullptr) {
        p_values[i] = p_tlv + 2;
        ++found;
        break;
      }
    }
  }
  return found;
}

// The caller guarantees n readable bytes; the bytes 01 02 with n = 2 give 258. A null pointer or
// another width gives 0, which cannot be told from a real zero.
uint32_t bip_int_aph_value(const uint8_t* p, uint8_t n) {
  if (p == nullptr) return 0;
  hvp::ByteReader r(p, n);
  switch (n) {
    case 1:
      return r.u8();
    case 2:
      return r.u16be();
    case 4:
      return r.u32be();
    default:
      return 0;
  }
}

// The caller's buffer must hold BIP_HANDLE_LEN characters. It is emptied first, so a missing
// packet or header leaves an empty string.
void bip_int_read_img_hdl_hdr(BT_HDR* p_pkt, char* p_handle) {
  if (p_handle == nullptr) return;
  p_handle[0] = 0;
  uint16_t units[BIP_HANDLE_LEN] = {};
  uint16_t n = BIP_HANDLE_LEN;
  if (p_pkt == nullptr || !OBX_ReadUnicodeHdr(p_pkt, BIP_HI_IMG_HANDLE, units, &n)) return;
  int i = 0;
  for (; i < n && i < BIP_HANDLE_LEN - 1; ++i) {
    // A unit that does not fit in one byte ends the handle, and the text before it is kept: 0x31,
    // 0x32, 0x100, 0x33 gives "12".
    if (units[i] == 0 || units[i] > 0xFF) break;
    p_handle[i] = static_cast<char>(units[i]);
  }
  p_handle[i] = 0;
}

// A null or empty handle still adds a header, holding just the terminator. A longer one is cut to
// BIP_HANDLE_LEN - 1 characters, which leaves room for the zero.
BOOLEAN bip_int_add_img_hdl_hdr(BT_HDR* p_pkt, const char* p_handle) {
  uint16_t units[BIP_HANDLE_LEN] = {};
  uint16_t n = 0;
  if (p_handle != nullptr) {
    while (n < BIP_HANDLE_LEN - 1 && p_handle[n] != 0) {
      // Going through uint8_t stops sign extension where char is signed: 0xE9 becomes 0x00E9, not
      // 0xFFE9.
      units[n] = static_cast<uint8_t>(p_handle[n]);
      ++n;
    }
  }
  units[n++] = 0;
  return OBX_AddUnicodeHdr(p_pkt, BIP_HI_IMG_HANDLE, units, n);
}

// Leaves -1 behind even when no close call-back is set, so a repeated call does nothing.
void bip_close_fd(int32_t* p_fd, uint8_t app_id) {
  if (p_fd == nullptr || *p_fd == -1) return;
  if (bip_cb.p_close != nullptr) bip_cb.p_close(*p_fd, app_id);
  *p_fd = -1;
}

void bip_close_opened(const BT_HDR* p_open_rsp, int32_t* p_held, uint8_t app_id) {
  const auto* r = reinterpret_cast<const tGOEP_OPEN_RSP*>(p_open_rsp);
  if (r->status != 0) return;
  int32_t fd = static_cast<int32_t>(r->fd);
  // The holder forgets the file before it is closed, so a later bip_close_fd on the role block
  // cannot close it twice. A holder with a different file keeps it.
  if (p_held != nullptr && fd == *p_held) *p_held = -1;
  bip_close_fd(&fd, app_id);
}

// The start pointer and size describe room inside the packet, so they are cleared along with it.
void bip_free_obx_pkt(tBIP_PKT_DESC* p_desc) {
  if (p_desc == nullptr) return;
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_desc->p_pkt));
  p_desc->p_start = nullptr;
  p_desc->size = 0;
}

const char* bip_sm_evt_name(uint16_t event) {
  // Drops the role and base bits, so a full message event works as well as a bare code: 0x6344
  // gives 4, OBX_CONN. Codes above 16 give an empty string, not null.
  const uint8_t e = event & 0x1F;
  return e <= BIP_SDP_RESULT_EVT ? kEvtNames[e] : "";
}
const char* bip_cs_state_name(uint8_t state) { return state <= BIP_CS_CLOSING ? kCsNames[state] : "BAD BIP CS!"; }
const char* bip_ss_state_name(uint8_t state) {
  return state <= BIP_SS_CLOSING ? kSsNames[state] : "UNKNOWN BIP S STATE!";
}

void bip_int_trace_xml(const uint8_t* p_text, uint16_t len) {
  if (level() <= 4 || p_text == nullptr) return;
  LogMsg(kDbg, "bip_int_trace_xml x%x, %d, x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_text)), len,
         len > 0 ? p_text[len - 1] : 0);
  // Line by line, without writing into the caller's text.
  uint16_t start = 0;
  for (uint16_t i = 0; i <= len; ++i) {
    if (i == len || p_text[i] == '\n') {
      // The precision bounds the print, since a line inside the text has no terminator. Empty
      // lines are skipped: "a\n\nb" logs a and b.
      if (i > start) LogMsg(kDbg, "%.*s", i - start, reinterpret_cast<const char*>(p_text + start));
      start = static_cast<uint16_t>(i + 1);
    }
  }
}
