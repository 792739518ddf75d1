// The object push server's actions: enable and disable, the OBEX requests,
// the file call-outs and their answers.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/utl_cod.h"
#include "l2cap/l2c_api.h"
#include "obex/goep_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/sys/bta_obx_util.h"
#include "profiles/op/bta_ops_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/utl.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

constexpr uint8_t kSecServiceOpp = 6;
constexpr uint16_t kPsmRfcomm = 3;
constexpr uint16_t kUuidObjectPush = 0x1105;
constexpr uint16_t kOppVersion = 0x0102;
constexpr uint16_t kAttrGoepL2capPsm = 0x0200;
constexpr uint16_t kAttrSupportedFormats = 0x0303;
constexpr uint16_t kServiceObjectTransfer = 0x1000;
constexpr uint16_t kObxMtu = 8065;
// The first GET reply carries only the Name and Length headers, so its packet is small;
// kGetRspBody sizes the later packets that carry file data.
constexpr uint16_t kGetRspFirst = 660;
constexpr uint16_t kGetRspBody = 8106;
constexpr uint8_t kUintType = 1;
constexpr uint8_t kSeqType = 6;
constexpr tAMP_CONN_CRITERIA kCriteriaAmp = 5;
constexpr tAMP_CONN_CRITERIA kAutoSwitch = 0x80000000u;

// The SDP values of the format mask's bits 0..6.
constexpr uint8_t bta_ops_obj_fmt[] = {1, 2, 3, 4, 5, 6, 0xFF};

const tBTA_FS_CO_IF* co() { return bta_fs_co_if(); }

// Reports are dropped silently when no callback is registered, so callers need no check of their
// own.
void report(tBTA_OPS_CB* p_cb, tBTA_OPS_EVT event, tBTA_OPS* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

void free_pkt(BT_HDR** pp) { bta_obx_free_pkt(pp); }

// The event's packet, taken from the message.
BT_HDR* take_pkt(tBTA_OPS_DATA* p_data) {
  // Clearing the pointer in the message moves ownership to the caller, who must then free the
  // packet or keep it in p_cb->p_pkt; otherwise a later step that looks at the message, such as
  // bta_ops_close_complete, could free it a second time.
  BT_HDR* p = p_data->obx_evt.p_pkt;
  p_data->obx_evt.p_pkt = nullptr;
  return p;
}

// Asks for the AMP criteria only when device management finds the size worth it;
// bta_ops_clean_getput sets the criteria again when the transfer ends.
void need_amp(tBTA_OPS_CB* p_cb, uint32_t size) {
  if (BTA_DmNeedAmp(size)) OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp);
}

// A peer's object name is one path element: a name that could leave the
// folder it is put in is refused.
// A Name header with a NUL before its end names something else than it shows.
bool name_has_inner_nul(BT_HDR* p_pkt) {
  uint16_t units[258];
  uint16_t n = sizeof units / sizeof units[0];
  if (!OBX_ReadUnicodeHdr(p_pkt, OBX_HI_NAME, units, &n)) return false;
  // The loop stops before the last unit because a terminator there is normal. For "a.vcf", NUL,
  // "x" the NUL at index 5 of 7 units is found, while "a.vcf" with just a closing NUL passes.
  for (uint16_t i = 0; i + 1 < n; ++i) {
    if (units[i] == 0) return true;
  }
  return false;
}

// A Name header longer than one folder entry may be is refused, not cut:
// a cut name names another object.
bool name_too_long(BT_HDR* p_pkt, uint16_t max_file) {
  uint16_t units[258];
  uint16_t n = sizeof units / sizeof units[0];
  const uint16_t hdr = OBX_ReadHdrLen(p_pkt, OBX_HI_NAME);
  // The header length includes 3 bytes for the header id and the length field, so 258 units give
  // at most 516 + 3 = 519 bytes. Anything longer would not fit the array and is refused before it
  // is read.
  if (hdr != 0xFFFF && hdr > sizeof units + 3u) return true;
  if (!OBX_ReadUnicodeHdr(p_pkt, OBX_HI_NAME, units, &n)) return false;
  if (n > 0 && units[n - 1] == 0) --n;
  size_t bytes = 0;
  // Counts the bytes the name takes as UTF-8, since folder limits are in bytes and not in
  // characters: 100 units of U+4E2D take 300 bytes and exceed a NAME_MAX of 255, although 100
  // ASCII letters would fit.
  for (uint16_t i = 0; i < n; ++i) bytes += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;
  return bytes > std::min<size_t>(max_file, NAME_MAX);
}

// Runs on the UTF-8 form of the name. Both slash kinds are refused whatever the platform's own
// separator is, along with control bytes, DEL, the empty name and the two dot entries.
bool name_is_one_element(const char* p) {
  if (p[0] == '\0' || std::strcmp(p, ".") == 0 || std::strcmp(p, "..") == 0) return false;
  for (const char* c = p; *c != '\0'; ++c) {
    // Without the unsigned cast, the bytes of non-ASCII characters could be negative where char is
    // signed, and would be refused as control bytes.
    const auto u = static_cast<unsigned char>(*c);
    if (u < 0x20 || u == 0x7F || u == '/' || u == '\\') return false;
  }
  return true;
}

// Asks the application to decide on a transfer. The transfer then rests until
// bta_ops_api_accessrsp runs with the same operation, which acc_active records. The report and the
// type text it points to live only for the duration of the callback, so the application must copy
// what it wants to keep.
void bta_ops_req_app_access(tBTA_OPS_CB* p_cb, tBTA_OP_OPER oper) {
  auto* p_acc = static_cast<tBTA_OPS_ACCESS*>(GKI_getbuf(sizeof(tBTA_OPS_ACCESS)));
  if (p_acc == nullptr) return;
  std::memset(p_acc, 0, sizeof(*p_acc));
  p_cb->acc_active = oper;
  p_acc->p_name = oper == BTA_OP_OPER_PUSH ? p_cb->p_name : "";
  // The Type header is a text without its terminator on the wire: a copy, cut to fit.
  char type[64] = "";
  if (oper == BTA_OP_OPER_PUSH && p_cb->p_pkt != nullptr) {
    uint8_t* p_type = nullptr;
    uint16_t n = 0;
    if (OBX_ReadTypeHdr(p_cb->p_pkt, &p_type, &n) && p_type != nullptr) {
      // At most 63 bytes are taken, which leaves room for the terminator in the 64-byte array.
      const uint16_t k = n < sizeof(type) - 1 ? n : sizeof(type) - 1;
      std::memcpy(type, p_type, k);
      type[k] = '\0';
      p_acc->p_type = type;
    }
  }
  p_acc->size = p_cb->obj_size;
  if (const char* dev = BTM_SecReadDevName(p_cb->bd_addr); dev != nullptr) {
    std::snprintf(p_acc->dev_name, sizeof p_acc->dev_name, "%s", dev);
  }
  std::memcpy(p_acc->bd_addr, p_cb->bd_addr, BD_ADDR_LEN);
  p_acc->oper = oper;
  p_acc->format = p_cb->obj_fmt;
  if (p_acc->p_type != nullptr) {
    LogMsg(kEvent, "OPS Access Request...Name [%s], Oper [%d], Type [%s]", p_acc->p_name, oper, p_acc->p_type);
  } else {
    LogMsg(kEvent, "OPS Access Request...Name [%s], Oper [%d]", p_acc->p_name, oper);
  }
  tBTA_OPS d{};
  d.p_access = p_acc;
  report(p_cb, BTA_OPS_ACCESS_EVT, &d);
  GKI_freebuf(p_acc);
}

// The object has its name: reported, and the peer answered.
void finish_push(tBTA_OPS_CB* p_cb) {
  // The name stays valid through the callback; the clean-up frees it after.
  char* p_path = p_cb->p_path;
  // p_name points into the p_path buffer, so the buffer is detached from the control block first;
  // otherwise bta_ops_clean_getput would free the name before the callback reads it. It is freed
  // by hand below.
  p_cb->p_path = nullptr;
  p_cb->p_temp = nullptr;
  const char* p_name = p_cb->p_name;
  const tBTA_OP_FMT fmt = p_cb->obj_fmt;
  bta_ops_clean_getput(p_cb, FALSE);
  tBTA_OPS d{};
  d.object = {p_name, fmt};
  report(p_cb, BTA_OPS_OBJECT_EVT, &d);
  if (p_path != nullptr) GKI_freebuf(p_path);
  OBX_PutRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
}

// Ends a PUT with `code` (OK only after the chunk was stored).
void bta_ops_put_obj_rsp(tBTA_OPS_CB* p_cb, uint8_t code) {
  free_pkt(&p_cb->p_pkt);
  uint8_t rsp = code;
  if (code == OBX_RSP_OK) {
    // The progress count is the size of this chunk and not the running total; a packet without a
    // body reports nothing.
    if (p_cb->bytes != 0) {
      tBTA_OPS d{};
      d.prog = {p_cb->obj_size, p_cb->bytes, BTA_OP_OPER_PUSH};
      report(p_cb, BTA_OPS_PROGRESS_EVT, &d);
    }
    if (p_cb->final_pkt) {
      // Whole: the object takes its name, and the peer hears of it after.
      co()->close(p_cb->fd, p_cb->app_id);
      // The descriptor is forgotten as soon as it is closed, so that the clean-up does not close
      // it again.
      p_cb->fd = -1;
      // The rename completes with the same event as a write, and this flag is how bta_ops_ci_write
      // tells them apart. obx_oper and p_temp stay set, so that a failed rename still removes the
      // part.
      p_cb->renaming = TRUE;
      p_cb->cout_active = TRUE;
      co()->rename(p_cb->p_temp, p_cb->p_path, 0, BTA_OPS_CI_WRITE_EVT, p_cb->app_id);
      return;
    } else {
      rsp = OBX_RSP_CONTINUE;
    }
  } else {
    p_cb->obx_oper = OPS_OP_NONE;
  }
  OBX_PutRsp(p_cb->obx_handle, rsp, nullptr);
}

// Writes the body of the held packet, or answers when it has none.
void write_chunk(tBTA_OPS_CB* p_cb, bool first) {
  uint8_t* p_body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  const uint8_t n = OBX_ReadBodyHdr(p_cb->p_pkt, &p_body, &len, &end);
  // With a Length of 1000 and 900 bytes received, a chunk of 100 is accepted, while one of 200
  // makes 1100 and is refused. Without a Length header the size is 0xFFFFFFFF and the check is
  // skipped.
  if (n == 1 && p_cb->obj_size != 0xFFFFFFFF && p_cb->received + len > p_cb->obj_size) {
    // More than the Length the peer gave: refused, the part removed.
    bta_ops_clean_getput(p_cb, TRUE);
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
  } else if (n == 1) {
    p_cb->received += len;
    // The body is written straight out of the held packet, so p_pkt must stay allocated until the
    // write's call-in arrives; bta_ops_put_obj_rsp frees it then.
    p_cb->p_start = p_body;
    p_cb->bytes = len;
    p_cb->cout_active = TRUE;
    co()->write(p_cb->fd, p_body, len, BTA_OPS_CI_WRITE_EVT, 0, p_cb->app_id);
  } else if (n == 0 && first) {
    p_cb->bytes = 0;
    need_amp(p_cb, p_cb->obj_size);
    bta_ops_put_obj_rsp(p_cb, OBX_RSP_OK);
  } else {
    bta_ops_clean_getput(p_cb, TRUE);
    OBX_PutRsp(p_cb->obx_handle, OBX_RSP_BAD_REQUEST, nullptr);
  }
}

// Handles the packets after the first. The file is already open, so the body goes directly to the
// write.
void bta_ops_proc_put_obj(tBTA_OPS_CB* p_cb, BT_HDR* p_pkt) {
  p_cb->p_pkt = p_pkt;
  p_cb->offset = 0;
  write_chunk(p_cb, false);
}

// Ends or continues a GET with the bytes read into the held packet.
void bta_ops_get_obj_rsp(tBTA_OPS_CB* p_cb, uint8_t code, uint16_t bytes) {
  if (code == OBX_RSP_CONTINUE || code == OBX_RSP_OK) {
    p_cb->offset = static_cast<uint16_t>(p_cb->offset + bytes);
    // A short read is only logged: the chunk goes out with the bytes that did arrive, and the
    // transfer goes on until the file layer reports the end of the file.
    if (code == OBX_RSP_CONTINUE && bytes < p_cb->bytes) {
      LogMsg(kWarn, "OPS Read: Requested (0x%04x), Read In (0x%04x)", p_cb->bytes, bytes);
    }
    OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, bytes, code == OBX_RSP_OK);
    if (bytes != 0) {
      tBTA_OPS d{};
      d.prog = {p_cb->obj_size, bytes, BTA_OP_OPER_PULL};
      report(p_cb, BTA_OPS_PROGRESS_EVT, &d);
    }
    BT_HDR* p = p_cb->p_pkt;
    // The packet is handed to OBX_GetRsp, so the control block lets go of it first; the clean-up
    // below would otherwise free it too.
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, code, p);
    if (code == OBX_RSP_OK) bta_ops_clean_getput(p_cb, FALSE);
  } else {
    p_cb->obx_oper = OPS_OP_NONE;
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, code, p);
    bta_ops_clean_getput(p_cb, TRUE);
  }
}

// Answers one follow-up GET. A new packet is built and the file is read directly into its body
// space, with no copy between; bta_ops_ci_read then closes the body and sends it.
void bta_ops_proc_get_obj(tBTA_OPS_CB* p_cb) {
  p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, kGetRspBody);
  if (p_cb->p_pkt == nullptr) {
    bta_ops_get_obj_rsp(p_cb, OBX_RSP_INTERNAL_SERVER_ERROR, 0);
    return;
  }
  uint16_t room = 0;
  p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &room);
  // Remembers how much was asked for, so that bta_ops_get_obj_rsp can notice a short read.
  p_cb->bytes = room;
  p_cb->cout_active = TRUE;
  co()->read(p_cb->fd, p_cb->p_start, room, BTA_OPS_CI_READ_EVT, 0, p_cb->app_id);
}

// The clean-up also resets aborting, so the next request starts afresh.
void answer_abort(tBTA_OPS_CB* p_cb) {
  bta_ops_clean_getput(p_cb, TRUE);
  OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
}

}  // namespace

tBTA_OP_FMT bta_ops_fmt_supported(const char* p_name, tBTA_OP_FMT_MASK mask) {
  const char* dot = p_name != nullptr ? std::strrchr(p_name, '.') : nullptr;
  const bool any = (mask & BTA_OP_ANY_MASK) != 0;
  // A name without an extension counts as an "other" object and needs the any bit.
  if (dot == nullptr) return any ? BTA_OP_OTHER_FMT : 0;
  static constexpr const char* kExt[] = {"vcf", "vcd", "vcs", "ics", "vnt", "vmg"};
  // The table index gives both the mask bit and the format: "card.VCF" matches index 0, needs bit
  // 0x01 and gives format 1, while "note.vnt" matches index 4, needs 0x10 and gives 5. A known
  // extension whose bit is off is refused even when the any bit is set.
  for (uint8_t i = 0; i < 6; ++i) {
    if (bta_op_strnicmp(dot + 1, kExt[i], 4) == 0 && std::strlen(dot + 1) == 3) {
      return (mask & (1u << i)) != 0 ? static_cast<tBTA_OP_FMT>(i + 1) : 0;
    }
  }
  return any ? BTA_OP_OTHER_FMT : 0;
}

// Sets up the server in dependency order: the channel and PSM come first, because both the
// security entries and the OBEX start parameters need them, and the service record comes after the
// server runs.
void bta_ops_enable(tBTA_OPS_CB* p_cb, const tBTA_OPS_API_ENABLE* p_data) {
  p_cb->scn = BTM_AllocateSCN();
  p_cb->app_id = p_data->app_id;
  BTM_SetSecurityLevel(FALSE, "", kSecServiceOpp, p_data->sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, p_cb->scn);
  p_cb->psm = L2CA_AllocatePSM();
  BTM_SetSecurityLevel(FALSE, "", kSecServiceOpp, p_data->sec_mask, p_cb->psm, 0, 0);

  tOBX_START_PARAMS sp{};
  sp.p_target = nullptr;
  sp.p_cback = bta_ops_obx_cback;
  sp.mtu = kObxMtu;
  sp.scn = p_cb->scn;
  sp.psm = p_cb->psm;
  sp.srm = p_data->srm;
  // Failure is assumed until both the OBEX server and its record registration have succeeded.
  uint8_t status = 1;
  if (p_cb->scn != 0 && OBX_StartServer(&sp, &p_cb->obx_handle) == OBX_SUCCESS) {
    if (GOEP_Register(p_cb->name, &p_cb->sdp_handle, p_cb->scn, 1, &kUuidObjectPush, kUuidObjectPush, kOppVersion) ==
        GOEP_SUCCESS) {
      status = 0;
    }
    // The record takes the PSM with its high byte first: 0x1001 becomes 0x10, 0x01.
    const uint8_t psm_be[2] = {static_cast<uint8_t>(p_cb->psm >> 8), static_cast<uint8_t>(p_cb->psm)};
    SDP_AddAttribute(p_cb->sdp_handle, kAttrGoepL2capPsm, kUintType, 2, psm_be);
    uint8_t types[7], lens[7];
    const uint8_t* vals[7];
    uint16_t n = 0;
    // Lists just the enabled formats, packed without gaps: a mask of 0x41 has bits 0 and 6 set and
    // gives the two values 1 and 0xFF.
    for (uint8_t i = 0; i < 7; ++i) {
      if ((p_data->formats & (1u << i)) == 0) continue;
      types[n] = kUintType;
      lens[n] = 1;
      vals[n] = &bta_ops_obj_fmt[i];
      ++n;
    }
    SDP_AddSequence(p_cb->sdp_handle, kAttrSupportedFormats, n, types, lens, vals);
    tUTL_COD cod{};
    cod.service = kServiceObjectTransfer;
    utl_set_device_class(&cod, UTL_SET_COD_SERVICE_CLASS);
    p_cb->formats = p_data->formats;
  }
  bta_sys_add_uuid(kUuidObjectPush);
  // The enable says whether peers can reach the server.
  tBTA_OPS d{};
  d.status = status;
  // A restore puts back an earlier set-up, so the application gets no enable event for it.
  if (!p_data->is_restore) report(p_cb, BTA_OPS_ENABLE_EVT, &d);
  (void)kSeqType;
}

void bta_ops_api_disable(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA*) {
  // Any transfer is ended first, so that an unfinished push is closed and its part removed before
  // the server stops.
  bta_ops_clean_getput(p_cb, TRUE);
  OBX_StopServer(p_cb->obx_handle);
  if (p_cb->sdp_handle != 0) SDP_DeleteRecord(p_cb->sdp_handle);
  p_cb->sdp_handle = 0;
  bta_sys_remove_uuid(kUuidObjectPush);
  if (p_cb->scn != 0) BTM_FreeSCN(p_cb->scn);
  p_cb->scn = 0;
  BTM_SecClrService(kSecServiceOpp);
}

// Continues the transfer that bta_ops_req_app_access left waiting. An answer for the other
// operation is ignored and the request stays open. If an abort or close has come in between, the
// clean-up has set acc_active to 0, and the late answer is only logged.
void bta_ops_api_accessrsp(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  const tBTA_OPS_API_ACCESSRSP& r = p_data->api_access;
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  if (p_cb->acc_active == BTA_OP_OPER_PUSH) {
    if (r.oper != BTA_OP_OPER_PUSH) return;
    p_cb->acc_active = 0;
    // A refused push has not created a file yet: p_temp is still empty, so the clean-up has
    // nothing to remove.
    if (r.access != BTA_OP_ACCESS_ALLOW || p_cb->p_path == nullptr) {
      bta_ops_clean_getput(p_cb, TRUE);
      OBX_PutRsp(p_cb->obx_handle, r.access == BTA_OP_ACCESS_NONSUP ? OBX_RSP_UNSUPPORTED_MEDIA_TYPE : OBX_RSP_UNAUTHORIZED,
                 nullptr);
      return;
    }
    // strncpy adds no terminator when the source fills the space, hence the explicit one at index
    // max; the buffer has max + 1 bytes for the path.
    std::strncpy(p_cb->p_path, r.p_name, max);
    p_cb->p_path[max] = '\0';
    LogMsg(kDebug, "OPS PUSH OBJ: Name [%s], Length = 0x%0x (0 = n/a)", p_cb->p_path, p_cb->obj_size);
    // Written beside its final name, which it takes only when whole.
    const char* sep = std::strrchr(p_cb->p_path, static_cast<char>(p_bta_fs_cfg->path_separator));
    // The separator itself is counted, so the folder part can be put directly before the prefix:
    // "/in/a.vcf" gives 4 and "/in/". A path without a folder gives 0.
    const int dir_len = sep != nullptr ? static_cast<int>(sep - p_cb->p_path + 1) : 0;
    // The part's name is one folder entry too: a long name is cut for it (on
    // a character boundary), the object keeps its own.
    const char* leaf = p_cb->p_path + dir_len;
    size_t leaf_len = std::strlen(leaf);
    const size_t room = NAME_MAX - (sizeof BTA_OPS_TEMP_PREFIX - 1);
    // leaf[leaf_len] is the first byte dropped. While it is a UTF-8 continuation byte (0x80 to
    // 0xBF) the cut lies inside a character, so it moves back to that character's start.
    if (leaf_len > room) {
      leaf_len = room;
      while (leaf_len > 0 && (static_cast<unsigned char>(leaf[leaf_len]) & 0xC0) == 0x80) --leaf_len;
    }
    const int n = std::snprintf(p_cb->p_temp, max + 1u, "%.*s%s%.*s", dir_len, p_cb->p_path, BTA_OPS_TEMP_PREFIX,
                                static_cast<int>(leaf_len), leaf);
    if (n < 0 || n > max) {
      bta_ops_clean_getput(p_cb, TRUE);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
      return;
    }
    p_cb->cout_active = TRUE;
    // An old part of the same name is emptied by the truncate flag. Execution goes on in
    // bta_ops_ci_open, which writes the body of the first packet, still held in p_pkt.
    co()->open(p_cb->p_temp, BTA_FS_O_CREAT | BTA_FS_O_TRUNC | BTA_FS_O_RDWR, p_cb->obj_size, BTA_OPS_CI_OPEN_EVT,
               p_cb->app_id);
  } else if (p_cb->acc_active == BTA_OP_OPER_PULL) {
    if (r.oper != BTA_OP_OPER_PULL) return;
    p_cb->acc_active = 0;
    if (r.access != BTA_OP_ACCESS_ALLOW || p_cb->p_path == nullptr) {
      bta_ops_get_obj_rsp(p_cb, OBX_RSP_UNAUTHORIZED, 0);
      return;
    }
    std::strncpy(p_cb->p_path, r.p_name, max);
    p_cb->p_path[max] = '\0';
    LogMsg(kDebug, "OPS PULL VCARD: Name [%s]", p_cb->p_path);
    p_cb->cout_active = TRUE;
    co()->open(p_cb->p_path, BTA_FS_O_RDONLY, 0, BTA_OPS_CI_OPEN_EVT, p_cb->app_id);
  } else {
    LogMsg(kWarn, "OPS ACCRSP: Unknown tBTA_OP_OPER value (%d)", p_cb->acc_active);
  }
}

void bta_ops_api_close(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA*) {
  OBX_DisconnectRsp(p_cb->obx_handle, OBX_RSP_SERVICE_UNAVAILABLE, nullptr);
}

// The file layer's answer to the open started in bta_ops_api_accessrsp. A pull sends its headers
// from here, and a push writes its first chunk.
void bta_ops_ci_open(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  const tBTA_FS_CI_OPEN_EVT& e = p_data->open_evt;
  p_cb->cout_active = FALSE;
  if (p_cb->aborting) {
    // The file just opened is closed (and a push's removed) by the clean-up.
    if (e.status == BTA_FS_CO_OK) p_cb->fd = e.fd;
    answer_abort(p_cb);
    return;
  }
  if (p_cb->obx_oper == OPS_OP_GET) {
    if (e.status != BTA_FS_CO_OK) {
      bta_ops_get_obj_rsp(p_cb, e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND, 0);
      return;
    }
    p_cb->fd = e.fd;
    p_cb->obj_size = e.file_size;
    // The peer is given only the last path element, not the folder the card lies in.
    const char* sep = std::strrchr(p_cb->p_path, static_cast<char>(p_bta_fs_cfg->path_separator));
    OBX_AddUtf8NameHdr(p_cb->p_pkt, sep != nullptr ? sep + 1 : p_cb->p_path);
    if (p_cb->obj_size != 0xFFFFFFFF) {
      OBX_AddLengthHdr(p_cb->p_pkt, p_cb->obj_size);
      if (p_cb->obj_size != 0) need_amp(p_cb, p_cb->obj_size);
    }
    // A card of known, non-zero size is announced with CONTINUE, and its data follows on the next
    // GETs. An empty file has nothing to follow, so it is answered with OK and the transfer ends
    // here.
    const bool more = p_cb->obj_size != 0xFFFFFFFF && p_cb->obj_size != 0;
    BT_HDR* p = p_cb->p_pkt;
    p_cb->p_pkt = nullptr;
    OBX_GetRsp(p_cb->obx_handle, more ? OBX_RSP_CONTINUE : OBX_RSP_OK, p);
    if (!more) bta_ops_clean_getput(p_cb, FALSE);
  } else if (p_cb->obx_oper == OPS_OP_PUT) {
    if (e.status != BTA_FS_CO_OK) {
      const uint8_t code = e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED
                           : e.status == 6             ? OBX_RSP_DATABASE_FULL
                                                       : OBX_RSP_INTERNAL_SERVER_ERROR;
      bta_ops_clean_getput(p_cb, TRUE);
      OBX_PutRsp(p_cb->obx_handle, code, nullptr);
      return;
    }
    p_cb->fd = e.fd;
    write_chunk(p_cb, true);
  }
}

// Serves two completions: that of a chunk and that of the final rename. The rename is looked at
// before the abort flag, since by then the object may already stand under its final name and can
// no longer be taken back as a part.
void bta_ops_ci_write(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  p_cb->cout_active = FALSE;
  if (p_cb->renaming) {
    p_cb->renaming = FALSE;
    if (p_data->write_evt.status == BTA_FS_CO_OK) {
      // The object is whole under its name, whatever came meanwhile.
      const bool aborting = p_cb->aborting;
      finish_push(p_cb);
      if (aborting) OBX_AbortRsp(p_cb->obx_handle, OBX_RSP_OK, nullptr);
    } else {
      bta_ops_clean_getput(p_cb, TRUE);
      OBX_PutRsp(p_cb->obx_handle, OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
    }
    return;
  }
  if (p_cb->aborting) {
    answer_abort(p_cb);
    return;
  }
  if (p_cb->obx_oper != OPS_OP_PUT) return;
  const tBTA_FS_CO_STATUS st = p_data->write_evt.status;
  if (st == BTA_FS_CO_OK) {
    bta_ops_put_obj_rsp(p_cb, OBX_RSP_OK);
  } else {
    bta_ops_clean_getput(p_cb, TRUE);
    OBX_PutRsp(p_cb->obx_handle, st == 6 ? OBX_RSP_DATABASE_FULL : OBX_RSP_INTERNAL_SERVER_ERROR, nullptr);
  }
}

// The end-of-file status turns the last chunk into the final OK reply, and a plain success asks
// the peer to go on.
void bta_ops_ci_read(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  p_cb->cout_active = FALSE;
  if (p_cb->aborting) {
    answer_abort(p_cb);
    LogMsg(kError, "OPS PUSH OBJ: Finished ABORTING!!!");
    return;
  }
  const tBTA_FS_CI_READ_EVT& e = p_data->read_evt;
  // A completion that belongs to no current pull, or to another descriptor, is ignored.
  if (p_cb->obx_oper != OPS_OP_GET || e.fd != p_cb->fd) return;
  const uint8_t code = e.status == BTA_FS_CO_OK    ? OBX_RSP_CONTINUE
                       : e.status == BTA_FS_CO_EOF ? OBX_RSP_OK
                                                   : OBX_RSP_INTERNAL_SERVER_ERROR;
  bta_ops_get_obj_rsp(p_cb, code, e.status == BTA_FS_CO_FAIL ? 0 : e.num_read);
}

void bta_ops_obx_connect(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  const tBTA_OPS_OBX_EVT& e = p_data->obx_evt;
  p_cb->peer_mtu = e.param.conn.mtu;
  // The address is kept for the whole connection: the access request, the open and close reports
  // and the system calls all use it. bta_ops_close_complete clears it.
  std::memcpy(p_cb->bd_addr, e.param.conn.peer_addr, BD_ADDR_LEN);
  LogMsg(kEvent, "OPS Connect: peer mtu 0x%04x", p_cb->peer_mtu);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
  OBX_ConnectRsp(e.handle, OBX_RSP_OK, nullptr);
  bta_sys_conn_open(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
  if (OBX_GetControllerId(e.handle) != 0) {
    LogMsg(kDebug, "BTA OPS informs DM/PM it's opened over AMP");
    bta_sys_amp(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
    p_cb->pm_state = 2;
  }
  tBTA_OPS d{};
  d.p_bd_addr = p_cb->bd_addr;
  report(p_cb, BTA_OPS_OPEN_EVT, &d);
}

// Answers more than the disconnect request: for any other event that leads here the reply is a bad
// request. The event's packet is freed in both cases.
void bta_ops_obx_disc(tBTA_OPS_CB*, tBTA_OPS_DATA* p_data) {
  const tBTA_OPS_OBX_EVT& e = p_data->obx_evt;
  OBX_DisconnectRsp(e.handle, e.obx_event == OBX_DISCONNECT_REQ_EVT ? OBX_RSP_OK : OBX_RSP_BAD_REQUEST, nullptr);
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
}

// The close may not complete while a file call is out, because a read or write still uses the
// memory of the held packet, which the clean-up would free.
void bta_ops_obx_close(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  // An outstanding call-in completes the close (closing state).
  if (!p_cb->cout_active) bta_ops_sm_execute(p_cb, BTA_OPS_CLOSE_CMPL_EVT, p_data);
}

// With a file call outstanding the abort is only noted, as its buffer is still in use; the next
// call-in sees the flag and sends the answer.
void bta_ops_obx_abort(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  BT_HDR* p = take_pkt(p_data);
  free_pkt(&p);
  if (!p_cb->cout_active) {
    answer_abort(p_cb);
  } else {
    p_cb->aborting = TRUE;
  }
}

// The first packet of a PUT is checked, kept and put to the application; later packets are
// recognised by obx_oper and go straight to the file. final_pkt is refreshed for every packet,
// since it decides whether the stored chunk completes the object.
void bta_ops_obx_put(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  const tBTA_OPS_OBX_EVT& e = p_data->obx_evt;
  p_cb->final_pkt = e.param.put.final;
  BT_HDR* p_pkt = take_pkt(p_data);
  if (p_cb->obx_oper == OPS_OP_PUT) {
    bta_ops_proc_put_obj(p_cb, p_pkt);
    return;
  }
  const uint16_t max_file = p_bta_fs_cfg->max_file_len;
  const uint16_t max_path = p_bta_fs_cfg->max_path_len;
  uint8_t code = OBX_RSP_OK;
  // One buffer holds three strings, each with its terminator: path, name and temporary path. With
  // max_path 260 and max_file 256 the name starts at 261, the temporary path at 518, and the total
  // is 256 + 520 + 3 = 779. Only p_path may be freed; the other two point into it.
  p_cb->p_path = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max_file + 2 * max_path + 3)));
  if (p_cb->p_path == nullptr) {
    code = OBX_RSP_INTERNAL_SERVER_ERROR;
  } else {
    p_cb->p_path[0] = '\0';
    p_cb->p_name = p_cb->p_path + max_path + 1;
    p_cb->p_name[0] = '\0';
    p_cb->p_temp = p_cb->p_name + max_file + 1;
    p_cb->p_temp[0] = '\0';
    if (name_too_long(p_pkt, max_file) ||
        !OBX_ReadUtf8NameHdr(p_pkt, reinterpret_cast<uint8_t*>(p_cb->p_name), max_file) ||
        !name_is_one_element(p_cb->p_name) || name_has_inner_nul(p_pkt)) {
      code = OBX_RSP_BAD_REQUEST;
    } else if ((p_cb->obj_fmt = bta_ops_fmt_supported(p_cb->p_name, p_cb->formats)) == 0) {
      code = OBX_RSP_UNSUPPORTED_MEDIA_TYPE;
    }
  }
  // obx_oper is not set yet at this point, so a refused first packet leaves no transfer behind and
  // the next PUT is treated as a new one.
  if (code != OBX_RSP_OK) {
    free_pkt(&p_pkt);
    if (p_cb->p_path != nullptr) GKI_freebuf(p_cb->p_path);
    p_cb->p_path = nullptr;
    p_cb->p_name = nullptr;
    p_cb->p_temp = nullptr;
    OBX_PutRsp(e.handle, code, nullptr);
    return;
  }
  if (!OBX_ReadLengthHdr(p_pkt, &p_cb->obj_size)) p_cb->obj_size = 0xFFFFFFFF;
  p_cb->received = 0;
  p_cb->obx_oper = OPS_OP_PUT;
  p_cb->p_pkt = p_pkt;
  p_cb->offset = 0;
  bta_ops_req_app_access(p_cb, BTA_OP_OPER_PUSH);
}

// The first GET must ask for the owner card and waits for the application's answer; each later GET
// of the same transfer just fetches the next chunk, so its packet is not looked at.
void bta_ops_obx_get(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  const tBTA_OPS_OBX_EVT& e = p_data->obx_evt;
  BT_HDR* p_pkt = take_pkt(p_data);
  if (p_cb->obx_oper == OPS_OP_GET) {
    free_pkt(&p_pkt);
    bta_ops_proc_get_obj(p_cb);
    return;
  }
  // An owner-card pull: Type text/x-vcard and no (or an empty) Name.
  uint8_t* p_type = nullptr;
  uint16_t type_len = 0;
  static constexpr char kVcardType[] = "text/x-vcard";
  bool ok = OBX_ReadTypeHdr(p_pkt, &p_type, &type_len) && p_type != nullptr;
  if (ok) {
    // The header may carry its terminator.
    while (type_len > 0 && p_type[type_len - 1] == '\0') --type_len;
    // Letter case does not matter, but the length must be exactly 12, so a longer type that merely
    // begins with the text is refused.
    ok = type_len == sizeof(kVcardType) - 1 &&
         bta_op_strnicmp(kVcardType, reinterpret_cast<const char*>(p_type), type_len) == 0;
  }
  // A Name header of 3 bytes is just its id and length field, so it is empty and allowed. A longer
  // one asks for a particular object, which is forbidden.
  if (ok && OBX_CheckHdr(p_pkt, OBX_HI_NAME) != nullptr && OBX_ReadHdrLen(p_pkt, OBX_HI_NAME) > 3) ok = false;
  // p_type points into this packet, so it is freed only after the comparison.
  free_pkt(&p_pkt);
  uint8_t code = OBX_RSP_FORBIDDEN;
  if (ok) {
    p_cb->p_pkt = OBX_HdrInit(e.handle, kGetRspFirst);
    p_cb->p_path = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(p_bta_fs_cfg->max_path_len + 1)));
    if (p_cb->p_pkt != nullptr && p_cb->p_path != nullptr) {
      p_cb->p_path[0] = '\0';
      // A pull has no peer-given name, so the name shares the path's buffer and no separate space
      // is needed.
      p_cb->p_name = p_cb->p_path;
      p_cb->obj_fmt = BTA_OP_VCARD21_FMT;
      p_cb->obx_oper = OPS_OP_GET;
      p_cb->obj_size = 0xFFFFFFFF;
      bta_ops_req_app_access(p_cb, BTA_OP_OPER_PULL);
      return;
    }
    code = OBX_RSP_INTERNAL_SERVER_ERROR;
  }
  // Reached for a refused request and also when one of the two allocations failed, so whichever
  // one succeeded is released here.
  free_pkt(&p_cb->p_pkt);
  if (p_cb->p_path != nullptr) GKI_freebuf(p_cb->p_path);
  p_cb->p_path = nullptr;
  p_cb->p_name = nullptr;
  OBX_GetRsp(e.handle, code, nullptr);
}

// The single end of a connection, run directly by the close or after the last call-in. An
// unfinished push loses its part before the application hears of the close.
void bta_ops_close_complete(tBTA_OPS_CB* p_cb, tBTA_OPS_DATA* p_data) {
  bta_sys_conn_close(BTA_ID_OPS, p_cb->app_id, p_cb->bd_addr);
  p_cb->cout_active = FALSE;
  bta_ops_clean_getput(p_cb, TRUE);
  const uint16_t ev = p_data != nullptr ? p_data->hdr.event : 0;
  // The close can also be completed by a call-in, whose message has no OBEX packet. The event
  // range is therefore checked before the packet field is read.
  if (ev >= BTA_OPS_OBX_CONN_EVT && ev <= BTA_OPS_OBX_GET_EVT && p_data->obx_evt.p_pkt != nullptr) {
    LogMsg(kWarn, "OPS: OBX CLOSE CALLED WITH non-NULL Packet!!!");
    BT_HDR* p = take_pkt(p_data);
    free_pkt(&p);
  }
  BD_ADDR peer;
  // The callback gets a copy of the address, which stays unchanged during the report whatever
  // happens to the control block.
  std::memcpy(peer, p_cb->bd_addr, BD_ADDR_LEN);
  tBTA_OPS d{};
  d.p_bd_addr = peer;
  report(p_cb, BTA_OPS_CLOSE_EVT, &d);
  std::memset(p_cb->bd_addr, 0, BD_ADDR_LEN);
}

// Returns the control block to its idle state after any transfer. is_aborted matters only for a
// push: it removes the temporary file, and must be FALSE once the object is complete.
void bta_ops_clean_getput(tBTA_OPS_CB* p_cb, BOOLEAN is_aborted) {
  free_pkt(&p_cb->p_pkt);
  if (p_cb->fd >= 0) {
    co()->close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
  }
  // A push that did not finish leaves no partial file, and the object that
  // had its name before keeps it.
  if (is_aborted && p_cb->obx_oper == OPS_OP_PUT && p_cb->p_temp != nullptr && p_cb->p_temp[0] != '\0') {
    const tBTA_FS_CO_STATUS st = co()->unlink(p_cb->p_temp, p_cb->app_id);
    LogMsg(kWarn, "OPS: Remove ABORTED Push File Operation [%s], status 0x%02x", p_cb->p_temp, st);
  }
  if (p_cb->p_path != nullptr) GKI_freebuf(p_cb->p_path);
  p_cb->p_path = nullptr;
  p_cb->p_name = nullptr;
  p_cb->p_temp = nullptr;
  p_cb->renaming = FALSE;
  p_cb->obj_size = 0xFFFFFFFF;
  p_cb->aborting = FALSE;
  p_cb->obx_oper = OPS_OP_NONE;
  p_cb->bytes = 0;
  p_cb->acc_active = 0;
  // Puts back the criteria with automatic switching, undoing what need_amp may have set for this
  // transfer; skipped when there is no OBEX handle.
  if (p_cb->obx_handle != OBX_HANDLE_NULL) OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp | kAutoSwitch);
}
