// The object push client: API, event handler, state machine and actions.
#include <cstdio>
#include <cstring>
#include <string>

#include "amp/amp_api.h"
#include "devmgr/btm_api.h"
#include "obex/obx_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/sys/bta_obx_util.h"
#include "profiles/op/bta_opc_api.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

// The low byte of an event is its row in the state tables, so the order here must match the rows
// there. The last three events, 0x0614 to 0x0616, are dealt with in bta_opc_hdl_event and never
// index a table.
enum : uint16_t {
  BTA_OPC_API_ENABLE_EVT = 0x0600,
  BTA_OPC_API_DISABLE_EVT,
  BTA_OPC_API_CLOSE_EVT,
  BTA_OPC_API_PUSH_EVT,
  BTA_OPC_API_PULL_EVT,
  BTA_OPC_API_EXCH_EVT,
  BTA_OPC_API_CONNECT_EVT,
  BTA_OPC_SDP_OK_EVT,
  BTA_OPC_SDP_FAIL_EVT,
  BTA_OPC_CI_WRITE_EVT,
  BTA_OPC_CI_READ_EVT,
  BTA_OPC_CI_OPEN_EVT,
  BTA_OPC_OBX_CONN_RSP_EVT,
  BTA_OPC_OBX_PASSWORD_EVT,
  BTA_OPC_OBX_CLOSE_EVT,
  BTA_OPC_OBX_PUT_RSP_EVT,
  BTA_OPC_OBX_GET_RSP_EVT,
  BTA_OPC_OBX_CMPL_EVT,
  BTA_OPC_CLOSE_CMPL_EVT,
  BTA_OPC_DISABLE_CMPL_EVT,
  BTA_OPC_OVER_AMP_EVT,
  BTA_OPC_OVER_BREDR_EVT,
  BTA_OPC_API_SWITCH_MODE_EVT,
};
constexpr int kNumEvents = 20;  // 0x0600 .. 0x0613 reach the table

// The values index bta_opc_st_tbl, and ST_CLOSING, as the highest, is the bound that
// bta_opc_sm_execute checks.
enum : uint8_t { ST_DISABLED = 0, ST_IDLE, ST_W4_CONN, ST_CONN, ST_CLOSING };
enum : uint8_t { OP_NONE = 0, OP_GET = 1, OP_PUT = 2 };
// Work still to be started on the connection. An exchange sets push and pull together (0x03); each
// bit is cleared when its half starts, and a pull bit left over at the end of a push is what makes
// the pull follow.
enum : uint8_t { TODO_PUSH = 0x01, TODO_PULL = 0x02, TODO_CONN = 0x04 };

constexpr uint8_t kSecServiceOpp = 6;
constexpr uint16_t kPsmRfcomm = 3;
constexpr uint16_t kUuidObjectPush = 0x1105;
// Room for the GOEP PSM after the record's name: a smaller database filled
// before it, and every push went over RFCOMM.
constexpr uint16_t kDiscDbSize = 1000;
constexpr uint16_t kConnectSize = 8065;
constexpr uint16_t kRxMtu = 8065;
constexpr uint16_t kPutSize = 8106;
constexpr uint8_t kFailCode = 8;  // no response: an internal failure
constexpr tAMP_CONN_CRITERIA kCriteriaAmp = 5;
constexpr tAMP_CONN_CRITERIA kAutoSwitch = 0x80000000u;
constexpr const char kDefaultName[] = "opc_def_rcv.vcf";
// The search for a free name tries the plain name and then suffixes -1 to -99, so 100 candidates
// in all.
constexpr int kMaxRenames = 99;
constexpr const char kVcardType[] = "text/x-vcard";

struct tAPI_ENABLE {
  BT_HDR hdr;
  tBTA_OPC_CBACK* p_cback;
  uint8_t sec_mask;
  BOOLEAN single_op;
  BOOLEAN srm;
  uint8_t app_id;
};
// Paths follow the record.
struct tAPI_OP {
  // The header has to stay first, because messages arrive as BT_HDR pointers and are cast to
  // tDATA.
  BT_HDR hdr;
  BD_ADDR bd_addr;
  // Both texts lie in the same buffer as the record, so the init actions copy them into the
  // control block instead of keeping the pointers.
  char* p_a;  // push: the file; pull: the folder; exchange: the file
  char* p_b;  // exchange: the folder
  tBTA_OP_FMT format;
};
using tSDP_RESULT = tBTA_OBX_SDP_RESULT;
using tOBX_EVT_MSG = tBTA_OBX_CL_EVT_MSG;
// One view for each kind of message. The event decides which member is valid, and an action may
// only read the member that belongs to the events whose rows name it.
union tDATA {
  BT_HDR hdr;
  tAPI_ENABLE enable;
  tAPI_OP op;
  tSDP_RESULT sdp;
  tOBX_EVT_MSG obx;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
};

// The client's only control block: one connection and one operation at a time. An operation's
// texts, file and packet belong to it from the init action until a_trans_cmpl or a_initialize
// releases them.
struct tBTA_OPC_CB {
  tBTA_OPC_CBACK* p_cback;
  char* p_name;  // push: the file; pull: the received name, then the folder
  // Points into the buffer of p_name, so it is never freed by itself. It is null during a push.
  char* p_rcv_path;
  tSDP_DISCOVERY_DB* p_db;
  // The packet held across a file call: a PUT being filled while a read is under way, or a GET
  // response whose body is being written.
  BT_HDR* p_pkt;
  uint8_t* p_start;
  uint16_t offset;
  // Length of the body chunk last handed to the file write, reported as progress once the write is
  // confirmed.
  uint16_t bytes;
  // Set when a GET response is the last one, either by its OK code or by an end-of-body header.
  BOOLEAN final_pkt;
  uint8_t last_rsp;
  // -1 when no file is open; 0 would count as an open file.
  int fd;
  // 0xFFFFFFFF means the size is unknown; a push then sends no length header.
  uint32_t obj_size;
  tOBX_HANDLE obx_handle;
  uint16_t peer_mtu;
  BD_ADDR bd_addr;
  BOOLEAN single_op;
  uint8_t sec_mask;
  uint8_t state;
  tBTA_OP_FMT format;
  uint8_t obx_oper;
  uint8_t to_do;
  uint8_t app_id;
  // Result of the current or last operation. It is set to failure when an operation is prepared,
  // so a connection that drops midway is reported as failed in the close event.
  tBTA_OPC_STATUS status;
  // TRUE when the push half of an exchange failed. The result is then reported as a failure even
  // if the pull succeeds.
  BOOLEAN exch_status;
  // TRUE until the first GET response arrives, the one whose name and length headers decide the
  // file to create.
  BOOLEAN first_get;
  // A file call has not answered yet. a_close holds back the end of the close while this is set.
  BOOLEAN cout_active;
  BOOLEAN req_pending;
  // A disable came while a connection existed; a_initialize completes it once the close is over.
  BOOLEAN disabling;
  // A service search is running, so there is no session to disconnect yet.
  BOOLEAN sdp_pending;
  BOOLEAN srm;
  uint8_t pm_state;
  // Zero leaves the choice of transport automatic; the criteria changes in maybe_need_amp and
  // a_trans_cmpl are made only then.
  uint8_t switch_mode;
};
tBTA_OPC_CB bta_opc_cb;

BOOLEAN bta_opc_hdl_event(BT_HDR* p_msg);
void bta_opc_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt);
const tBTA_SYS_REG bta_opc_reg = {bta_opc_hdl_event, BTA_OpcDisable};
void bta_opc_sm_execute(tBTA_OPC_CB* p_cb, uint16_t event, tDATA* p_data);

const tBTA_FS_CO_IF* co() { return bta_fs_co_if(); }

void report(tBTA_OPC_CB* p_cb, tBTA_OPC_EVT event, tBTA_OPC* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

void free_pkt(BT_HDR** pp) { bta_obx_free_pkt(pp); }

// Both pointers refer to one buffer, so they are cleared together; a p_rcv_path left behind would
// point into freed memory.
void free_name(tBTA_OPC_CB* p_cb) {
  if (p_cb->p_name != nullptr) GKI_freebuf(p_cb->p_name);
  p_cb->p_name = nullptr;
  p_cb->p_rcv_path = nullptr;
}

// Runs an event of the machine at once, with a bare message.
void run(tBTA_OPC_CB* p_cb, uint16_t event, uint8_t rsp = 0) {
  tDATA d{};
  d.hdr.event = event;
  d.obx.rsp_code = rsp;
  bta_opc_sm_execute(p_cb, event, &d);
}

void apply_switch_mode(tBTA_OPC_CB* p_cb) {
  bta_obx_apply_switch_mode(p_cb->obx_handle, p_cb->switch_mode);
}

void maybe_need_amp(tBTA_OPC_CB* p_cb, uint32_t size) {
  if (p_cb->switch_mode == 0 && BTA_DmNeedAmp(size)) OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp);
}

// A GET of a partial object leaves nothing behind.
void close_file(tBTA_OPC_CB* p_cb, tBTA_OPC_STATUS status) {
  // With no file open nothing is removed either, so a pull that failed before its file was opened
  // leaves the folder alone.
  if (p_cb->fd < 0) return;
  co()->close(p_cb->fd, p_cb->app_id);
  p_cb->fd = -1;
  // p_name is by now the name actually chosen, for example me-1.vcf, so the older me.vcf is not
  // the one removed.
  if (p_cb->obx_oper == OP_GET && status != BTA_OPC_OK && p_cb->p_name != nullptr && p_cb->p_rcv_path != nullptr) {
    char path[1024];
    std::snprintf(path, sizeof path, "%s%c%s", p_cb->p_rcv_path, p_bta_fs_cfg->path_separator, p_cb->p_name);
    const tBTA_FS_CO_STATUS st = co()->unlink(path, p_cb->app_id);
    LogMsg(kWarn, "OPC: Remove ABORTED Get File Operation [%s], status 0x%02x", path, st);
  }
}

// Serves the first request and the following ones alike. Any response still held is released
// first, as its body has been dealt with.
void bta_opc_send_get_req(tBTA_OPC_CB* p_cb) {
  free_pkt(&p_cb->p_pkt);
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p == nullptr) return;
  // Only the request that starts a pull passes this test. It names the object type and clears the
  // pull bit; later requests go out without a type header, since first_get has been cleared by the
  // first response.
  if (p_cb->first_get && p_cb->obx_oper != OP_GET) {
    p_cb->obx_oper = OP_GET;
    p_cb->to_do &= static_cast<uint8_t>(~TODO_PULL);
    OBX_AddTypeHdr(p, kVcardType);
  }
  if (OBX_GetReq(p_cb->obx_handle, TRUE, p) == OBX_SUCCESS) p_cb->req_pending = TRUE;
}

// Starts the chain of a push: the open answers with BTA_OPC_CI_OPEN_EVT, a_ci_open sends the
// headers, and then each CONTINUE response causes one file read and each finished read one PUT.
void bta_opc_start_push(tBTA_OPC_CB* p_cb) {
  LogMsg(kDebug, "bta_opc_do_push to_do 0x%02x", p_cb->to_do);
  p_cb->to_do &= static_cast<uint8_t>(~TODO_PUSH);
  p_cb->obx_oper = OP_PUT;
  p_cb->status = BTA_OPC_FAIL;
  // Set along with the open, so that a close arriving before the answer waits for it.
  p_cb->cout_active = TRUE;
  co()->open(p_cb->p_name, BTA_FS_O_RDONLY, 0, BTA_OPC_CI_OPEN_EVT, p_cb->app_id);
}

// Sends the first PUT, which carries name, length and type but no body; the body starts with the
// peer's CONTINUE. On false a_ci_open closes the connection.
bool bta_opc_send_put_req(tBTA_OPC_CB* p_cb) {
  free_pkt(&p_cb->p_pkt);
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kPutSize);
  if (p == nullptr) return false;
  // Only the last path element goes to the peer: with '/' as separator, /cards/me.vcf is sent as
  // me.vcf. A path that ends in the separator gives an empty name and is refused below.
  const char* sep = std::strrchr(p_cb->p_name, static_cast<char>(p_bta_fs_cfg->path_separator));
  const char* name = sep != nullptr ? sep + 1 : p_cb->p_name;
  if (name[0] == '\0') {
    LogMsg(kError, "Invalid file name [%s] feed, PutReq NOT sent.", p_cb->p_name);
    // The packet has not been handed to OBX yet, so it must be freed here.
    GKI_freebuf(p);
    return false;
  }
  OBX_AddUtf8NameHdr(p, name);
  if (p_cb->obj_size != 0xFFFFFFFF) {
    OBX_AddLengthHdr(p, p_cb->obj_size);
    maybe_need_amp(p_cb, p_cb->obj_size);
  }
  static constexpr const char* kTypes[] = {nullptr,           kVcardType, kVcardType,       "text/x-vcalendar",
                                           "text/x-vcalendar", "text/x-vnote", "text/x-vmessage"};
  // Formats outside 1 to 6 get no type header. The range check also keeps the index inside kTypes
  // and away from its null first entry.
  if (p_cb->format >= 1 && p_cb->format <= 6) OBX_AddTypeHdr(p, kTypes[p_cb->format]);
  if (OBX_PutReq(p_cb->obx_handle, FALSE, p) != OBX_SUCCESS) return false;
  p_cb->req_pending = TRUE;
  return true;
}

// Handles one body chunk per call. With data it starts a write and a_ci_write carries on; without
// data it either finishes the pull or asks for the next packet.
void bta_opc_cont_get_rsp(tBTA_OPC_CB* p_cb) {
  uint8_t* p_body = nullptr;
  uint16_t len = 0;
  BOOLEAN end = FALSE;
  const uint8_t n = p_cb->p_pkt != nullptr ? OBX_ReadBodyHdr(p_cb->p_pkt, &p_body, &len, &end) : 0;
  if (n != 0 && len != 0) {
    // An end-of-body header ends the pull even if the response code was CONTINUE.
    if (end) p_cb->final_pkt = TRUE;
    p_cb->cout_active = TRUE;
    p_cb->bytes = len;
    // The body is passed by pointer, so p_pkt stays held until the write answers; a_ci_write
    // releases it, directly or through bta_opc_send_get_req.
    co()->write(p_cb->fd, p_body, len, BTA_OPC_CI_WRITE_EVT, 0, p_cb->app_id);
    return;
  }
  if (p_cb->final_pkt) {
    free_pkt(&p_cb->p_pkt);
    run(p_cb, BTA_OPC_OBX_CMPL_EVT, OBX_RSP_OK);
  } else {
    bta_opc_send_get_req(p_cb);
  }
}

// Turns the first GET response into an open file: it settles the name, notes the size, finds a
// free path and starts the open. The response stays in p_pkt, and a_ci_open writes its body once
// the file is there. Any other response code goes straight to completion.
void bta_opc_proc_get_rsp(tBTA_OPC_CB* p_cb, uint8_t code) {
  if (code == OBX_RSP_CONTINUE || code == OBX_RSP_OK) {
    const uint16_t max_file = p_bta_fs_cfg->max_file_len;
    // A missing, unreadable or empty name header falls back to the default name.
    if (!OBX_ReadUtf8NameHdr(p_cb->p_pkt, reinterpret_cast<uint8_t*>(p_cb->p_name), max_file) ||
        p_cb->p_name[0] == '\0') {
      std::snprintf(p_cb->p_name, max_file + 1u, "%s", kDefaultName);
    }
    // A pulled card's name is one path element: anything else is stored under the default name.
    if (std::strchr(p_cb->p_name, '/') != nullptr || std::strchr(p_cb->p_name, '\\') != nullptr ||
        std::strcmp(p_cb->p_name, "..") == 0 || std::strcmp(p_cb->p_name, ".") == 0) {
      std::snprintf(p_cb->p_name, max_file + 1u, "%s", kDefaultName);
    }
    if (!OBX_ReadLengthHdr(p_cb->p_pkt, &p_cb->obj_size)) {
      p_cb->obj_size = 0xFFFFFFFF;
    } else {
      // Only a size the peer really announced is used to judge whether AMP is worthwhile.
      maybe_need_amp(p_cb, p_cb->obj_size);
    }
    const uint16_t max = p_bta_fs_cfg->max_path_len;
    auto* target = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(max + 1)));
    if (target != nullptr) {
      // A card never replaces another file of the folder (the phone's own
      // card among them): a taken name becomes NAME-1.EXT, NAME-2.EXT, ...
      const std::string name = p_cb->p_name;
      // Splits at the last dot so the suffix goes before the extension: me.vcf becomes me-1.vcf
      // and a.b.vcf becomes a.b-1.vcf. A name without a dot, or with its only dot in front, is
      // kept whole, so .card becomes .card-1.
      const size_t dot = name.rfind('.');
      const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
      const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
      bool free_name = false;
      for (int k = 0; k <= kMaxRenames && !free_name; ++k) {
        const std::string candidate = k == 0 ? name : stem + "-" + std::to_string(k) + ext;
        std::snprintf(target, max + 1u, "%s%c%s", p_cb->p_rcv_path, p_bta_fs_cfg->path_separator, candidate.c_str());
        BOOLEAN is_dir = FALSE;
        // Only a BTA_FS_CO_FAIL from the access check counts as a free name; any other answer
        // moves on to the next suffix.
        if (co()->access(target, BTA_FS_ACC_READ, &is_dir, p_cb->app_id) == BTA_FS_CO_FAIL) {
          free_name = true;
          // The chosen name goes back to p_name because the completion event reports it and
          // close_file builds the path to remove from it.
          std::snprintf(p_cb->p_name, max_file + 1u, "%s", candidate.c_str());
        }
      }
      if (free_name) {
        p_cb->cout_active = TRUE;
        // BTA_FS_O_EXCL covers the gap between the access check and the open: if the file has
        // appeared meanwhile, the open should fail rather than reuse it.
        co()->open(target, BTA_FS_O_CREAT | BTA_FS_O_EXCL | BTA_FS_O_RDWR, p_cb->obj_size, BTA_OPC_CI_OPEN_EVT,
                   p_cb->app_id);
        GKI_freebuf(target);
        return;
      }
      GKI_freebuf(target);
    }
    // Reached when there is no buffer for the path or all 100 names are taken; the peer's good
    // response is then replaced by an error so that the pull ends as failed.
    code = OBX_RSP_INTERNAL_SERVER_ERROR;
  }
  free_pkt(&p_cb->p_pkt);
  run(p_cb, BTA_OPC_OBX_CMPL_EVT, code);
}

// ---- Actions ------------------------------------------------------------------

void a_initialize(tBTA_OPC_CB* p_cb, tDATA*);

// Opens the OBEX session to the service that was found. A nonzero scn selects RFCOMM; otherwise
// the psm is used over L2CAP. On any failure the close completes at once and the machine is back
// in idle.
void a_start_client(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  const tSDP_RESULT& r = p_data->sdp;
  BT_HDR* p = OBX_HdrInit(OBX_HANDLE_NULL, kConnectSize);
  uint16_t psm = r.psm;
  tOBX_STATUS st = OBX_NO_RESOURCES;
  if (p != nullptr) st = OBX_AllocSession(nullptr, r.scn, r.scn != 0 ? nullptr : &psm, bta_opc_obx_cback, &p_cb->obx_handle);
  if (r.scn != 0) {
    // Single response mode is not used over RFCOMM, so it is switched off before the session is
    // created.
    p_cb->srm = FALSE;
    // The security level has to be in place before OBX_CreateSession starts the connection.
    BTM_SetSecurityLevel(TRUE, "BTA_OPC", kSecServiceOpp, p_cb->sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, r.scn);
  } else {
    BTM_SetSecurityLevel(TRUE, "BTA_OPC", kSecServiceOpp, p_cb->sec_mask, psm, 0, 0);
  }
  if (p == nullptr || st != OBX_SUCCESS ||
      OBX_CreateSession(p_cb->bd_addr, kRxMtu, p_cb->srm, 0, p_cb->obx_handle, p) != OBX_SUCCESS) {
    // Freed here only if the session was never allocated; otherwise the packet has already been
    // passed to OBX_CreateSession.
    if (p != nullptr && st != OBX_SUCCESS) GKI_freebuf(p);
    run(p_cb, BTA_OPC_CLOSE_CMPL_EVT, kFailCode);
  }
}

void a_stop_client(tBTA_OPC_CB* p_cb, tDATA*) {
  // A search under way ends in the close by its own result.
  if (!p_cb->sdp_pending && p_cb->obx_handle != OBX_HANDLE_NULL) OBX_DisconnectReq(p_cb->obx_handle, nullptr);
}

// A buffer for the operation's texts, or an immediate failure.
bool take_names(tBTA_OPC_CB* p_cb, uint16_t size) {
  p_cb->exch_status = FALSE;
  p_cb->status = BTA_OPC_FAIL;
  free_name(p_cb);
  p_cb->p_name = static_cast<char*>(GKI_getbuf(size));
  if (p_cb->p_name == nullptr) {
    run(p_cb, BTA_OPC_OBX_CMPL_EVT);
    return false;
  }
  std::memset(p_cb->p_name, 0, size);
  return true;
}

// p_dst needs room for max + 1 bytes. A null source gives an empty text and a long one is cut:
// with max 3, "abcdef" becomes "abc".
void copy_text(char* p_dst, const char* p_src, uint16_t max) {
  std::strncpy(p_dst, p_src != nullptr ? p_src : "", max);
  p_dst[max] = '\0';
}

void a_init_pull(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  const uint16_t file = p_bta_fs_cfg->max_file_len, path = p_bta_fs_cfg->max_path_len;
  // One buffer holds the name and then the folder, each with its terminator. With limits of 255
  // and 512 that is 769 bytes, the folder starting at 256. The name part stays empty until the
  // first response fills it.
  if (!take_names(p_cb, static_cast<uint16_t>(file + path + 2))) return;
  p_cb->p_rcv_path = p_cb->p_name + file + 1;
  copy_text(p_cb->p_rcv_path, p_data->op.p_a, path);
  p_cb->first_get = TRUE;
  p_cb->to_do = TODO_PULL;
}

void a_init_push(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  const uint16_t path = p_bta_fs_cfg->max_path_len;
  if (!take_names(p_cb, static_cast<uint16_t>(path + 1))) return;
  copy_text(p_cb->p_name, p_data->op.p_a, path);
  p_cb->to_do = TODO_PUSH;
  p_cb->format = p_data->op.format;
}

void a_init_exch(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  const uint16_t path = p_bta_fs_cfg->max_path_len;
  // The first part is sized for a path, not just a file name, because it holds the full path of
  // the card to send before it takes the name of the pulled one.
  if (!take_names(p_cb, static_cast<uint16_t>(2 * (path + 1)))) return;
  copy_text(p_cb->p_name, p_data->op.p_a, path);
  p_cb->p_rcv_path = p_cb->p_name + path + 1;
  copy_text(p_cb->p_rcv_path, p_data->op.p_b, path);
  p_cb->first_get = TRUE;
  p_cb->to_do = TODO_PUSH | TODO_PULL;
  // The API posts format 0 for an exchange; the card format is set here so that the push can carry
  // a type header.
  p_cb->format = BTA_OP_VCARD21_FMT;
}

// Brings up the connection without a transfer; a_obx_conn_rsp clears the bit and leaves the link
// open.
void a_init_conn(tBTA_OPC_CB* p_cb, tDATA*) { p_cb->to_do = TODO_CONN; }

// Closes the loop of a pull: each confirmed write reports progress, then either completes the
// operation or requests the next packet.
void a_ci_write(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  p_cb->cout_active = FALSE;
  // The pull may have ended while the write was under way; its late answer then only clears
  // cout_active.
  if (p_cb->obx_oper != OP_GET) return;
  if (p_data->write_evt.status != BTA_FS_CO_OK) {
    // Completion with a failure code also makes close_file remove the partly written file.
    run(p_cb, BTA_OPC_OBX_CMPL_EVT, kFailCode);
    return;
  }
  tBTA_OPC d{};
  // The last value tells the direction: 2 for a pull, 1 for a push in a_ci_read. The total is
  // 0xFFFFFFFF if the peer sent no length.
  d.prog = {p_cb->obj_size, p_cb->bytes, 2};
  report(p_cb, BTA_OPC_PROGRESS_EVT, &d);
  if (p_cb->final_pkt) {
    free_pkt(&p_cb->p_pkt);
    run(p_cb, BTA_OPC_OBX_CMPL_EVT, OBX_RSP_OK);
  } else {
    bta_opc_send_get_req(p_cb);
  }
}

// Sends the chunk just read into the held packet. The next read waits for the peer's response in
// a_obx_put_rsp, so one chunk is under way at a time.
void a_ci_read(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  p_cb->cout_active = FALSE;
  if (p_cb->obx_oper != OP_PUT || p_cb->p_pkt == nullptr) return;
  const tBTA_FS_CI_READ_EVT& e = p_data->read_evt;
  // End of file is not an error: it may come with data, and it marks the chunk as the last. Other
  // statuses close the connection, and the close event then carries the failure set when the push
  // began.
  if (e.status != BTA_FS_CO_OK && e.status != BTA_FS_CO_EOF) {
    run(p_cb, BTA_OPC_API_CLOSE_EVT);
    return;
  }
  const bool last = e.status == BTA_FS_CO_EOF;
  // The same flag closes the body header here and marks the PUT as final below; the two must
  // agree.
  OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, e.num_read, last);
  p_cb->offset = static_cast<uint16_t>(p_cb->offset + e.num_read);
  BT_HDR* p = p_cb->p_pkt;
  // Cleared because the packet now goes to OBX; a pointer kept here would be freed a second time
  // by the next free_pkt.
  p_cb->p_pkt = nullptr;
  if (OBX_PutReq(p_cb->obx_handle, last, p) == OBX_SUCCESS) p_cb->req_pending = TRUE;
  tBTA_OPC d{};
  d.prog = {p_cb->obj_size, e.num_read, 1};
  report(p_cb, BTA_OPC_PROGRESS_EVT, &d);
}

// Both directions pass here after their open. A push learns the file's size and sends its headers;
// a pull writes the body of the response it has been holding.
void a_ci_open(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  p_cb->cout_active = FALSE;
  const tBTA_FS_CI_OPEN_EVT& e = p_data->open_evt;
  if (e.status != BTA_FS_CO_OK) {
    // The descriptor has not been stored, so close_file finds nothing to close.
    run(p_cb, BTA_OPC_API_CLOSE_EVT);
    return;
  }
  p_cb->fd = e.fd;
  if (p_cb->obx_oper == OP_PUT) {
    p_cb->obj_size = e.file_size;
    if (!bta_opc_send_put_req(p_cb)) run(p_cb, BTA_OPC_API_CLOSE_EVT);
  } else if (p_cb->obx_oper == OP_GET) {
    p_cb->offset = 0;
    bta_opc_cont_get_rsp(p_cb);
  }
}

// The session is up: the application is told first, then the work noted in to_do begins.
void a_obx_conn_rsp(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  free_pkt(&p_data->obx.p_pkt);
  p_cb->peer_mtu = p_data->obx.param.conn.mtu;
  bta_sys_conn_open(BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr);
  report(p_cb, BTA_OPC_OPEN_EVT, nullptr);
  tBTA_OPC d{};
  // A nonzero controller id means the link runs over AMP. The values 6 for AMP and 5 otherwise
  // match those bta_opc_hdl_event reports when the link moves.
  if (OBX_GetControllerId(p_cb->obx_handle) != 0) {
    LogMsg(kDebug, "BTA OPC informs DM/PM that it's opened over AMP");
    bta_sys_amp(BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr);
    p_cb->pm_state = 2;
    d.amp_state = 6;
  } else {
    d.amp_state = 5;
  }
  report(p_cb, BTA_OPC_AMP_SWITCH_EVT, &d);
  // A mode requested before the connection existed was only stored; it takes effect here.
  apply_switch_mode(p_cb);
  if (p_cb->to_do & TODO_CONN) {
    p_cb->to_do = 0;
  } else if (p_cb->to_do & TODO_PUSH) {
    bta_opc_start_push(p_cb);
  } else {
    bta_opc_send_get_req(p_cb);
  }
}

void a_close(tBTA_OPC_CB* p_cb, tDATA*) {
  // With a file call outstanding nothing happens here; the call's answer finishes the close
  // through its row in the closing table.
  if (!p_cb->cout_active) run(p_cb, BTA_OPC_CLOSE_CMPL_EVT);
}

// Drives the push: CONTINUE asks for the next chunk, and any other code ends the push. An exchange
// goes on to its pull even if its push was refused.
void a_obx_put_rsp(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  LogMsg(kDebug, "bta_opc_obx_put_rsp to_do 0x%02x", p_cb->to_do);
  p_cb->req_pending = FALSE;
  free_pkt(&p_data->obx.p_pkt);
  if (p_cb->obx_oper != OP_PUT) return;
  const uint8_t code = p_data->obx.rsp_code;
  if (code == OBX_RSP_CONTINUE) {
    p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, kPutSize);
    if (p_cb->p_pkt == nullptr) {
      run(p_cb, BTA_OPC_API_CLOSE_EVT);
      return;
    }
    uint16_t room = 0;
    // The file is read straight into the packet's body, and room limits the read to what the
    // packet can still hold.
    p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &room);
    p_cb->cout_active = TRUE;
    co()->read(p_cb->fd, p_cb->p_start, room, BTA_OPC_CI_READ_EVT, 0, p_cb->app_id);
  } else if (p_cb->to_do & TODO_PULL) {
    // The exchange's push ended: its result, then the pull.
    co()->close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
    p_cb->exch_status = code != OBX_RSP_OK ? TRUE : FALSE;
    tBTA_OPC d{};
    d.object = {p_cb->p_name, static_cast<tBTA_OPC_STATUS>(p_cb->exch_status)};
    // Must come before the GET, since p_name still holds the path of the pushed file and the
    // response will overwrite it.
    report(p_cb, BTA_OPC_OBJECT_PUSHED_EVT, &d);
    // The name part of an exchange's buffer takes the pulled card's name.
    p_cb->obx_oper = OP_NONE;
    bta_opc_send_get_req(p_cb);
  } else {
    run(p_cb, BTA_OPC_OBX_CMPL_EVT, code);
  }
}

void a_obx_get_rsp(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  const uint8_t code = p_data->obx.rsp_code;
  p_cb->final_pkt = code == OBX_RSP_OK;
  free_pkt(&p_cb->p_pkt);
  p_cb->p_pkt = p_data->obx.p_pkt;
  // The packet now belongs to the control block; without this, bta_opc_hdl_event would free it
  // after the machine has run.
  p_data->obx.p_pkt = nullptr;
  p_cb->last_rsp = code;
  p_cb->req_pending = FALSE;
  if (p_cb->obx_oper != OP_GET) {
    free_pkt(&p_cb->p_pkt);
    return;
  }
  if (p_cb->first_get) {
    p_cb->first_get = FALSE;
    bta_opc_proc_get_rsp(p_cb, code);
  } else {
    bta_opc_cont_get_rsp(p_cb);
  }
}

// The single end point of an operation: it reports the result, closes the file and releases the
// buffers. The report comes first because it passes p_name, and close_file comes before free_name
// because it may need the name.
void a_trans_cmpl(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  tBTA_OPC_STATUS status = BTA_OPC_FAIL;
  // Code 0 stands for no response at all and leaves the plain failure.
  if (p_data->obx.rsp_code != 0) status = bta_opc_convert_obx_to_opc_status(p_data->obx.rsp_code);
  p_cb->status = status;
  // Changes only the reported status. If an exchange's push failed and its pull succeeded, the
  // event says failure, but p_cb->status stays OK and close_file keeps the received card.
  if (p_cb->exch_status) status = BTA_OPC_FAIL;
  tBTA_OPC d{};
  d.object = {p_cb->p_name != nullptr ? p_cb->p_name : "", status};
  report(p_cb, p_cb->obx_oper == OP_PUT ? BTA_OPC_OBJECT_PUSHED_EVT : BTA_OPC_OBJECT_EVT, &d);
  close_file(p_cb, p_cb->status);
  free_name(p_cb);
  free_pkt(&p_cb->p_pkt);
  p_cb->obx_oper = OP_NONE;
  if (p_cb->switch_mode == 0 && p_cb->obx_handle != OBX_HANDLE_NULL) {
    // With the operation over, the criteria raised for a large object give way to automatic
    // switching.
    OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp | kAutoSwitch);
  }
}

// Runs first in every row that takes a search result: the result has been copied into the message,
// and clearing sdp_pending lets a later a_stop_client disconnect.
void a_free_db(tBTA_OPC_CB* p_cb, tDATA*) {
  if (p_cb->p_db != nullptr) GKI_freebuf(p_cb->p_db);
  p_cb->p_db = nullptr;
  p_cb->sdp_pending = FALSE;
}

void a_ignore_obx(tBTA_OPC_CB*, tDATA* p_data) { free_pkt(&p_data->obx.p_pkt); }


// Called by SDP when the search ends. The result is copied into a message instead of running the
// machine here, and anything but a usable service record becomes the fail event.
void bta_opc_sdp_cback(tSDP_STATUS status) {
  tBTA_OPC_CB* p_cb = &bta_opc_cb;
  LogMsg(kDebug, "bta_opc_sdp_cback status:%d", status);
  uint16_t event = BTA_OPC_SDP_FAIL_EVT;
  tSDP_RESULT r{};
  if ((status == 0 || status == 0xFFF4) && p_cb->p_db != nullptr &&
      bta_obx_find_service(p_cb->p_db, kUuidObjectPush, &r)) {
    event = BTA_OPC_SDP_OK_EVT;
  }
  auto* p = static_cast<tSDP_RESULT*>(GKI_getbuf(sizeof(tSDP_RESULT)));
  if (p == nullptr) return;
  *p = r;
  // Set after the copy, which overwrites the header too.
  p->hdr.event = event;
  bta_sys_sendmsg(p);
}

void a_find_service(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  // Zero means that the init action failed and has already completed the operation; no search may
  // start for it.
  if (p_cb->to_do == 0) return;
  std::memcpy(p_cb->bd_addr, p_data->op.bd_addr, BD_ADDR_LEN);
  p_cb->p_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(kDiscDbSize));
  if (p_cb->p_db == nullptr) {
    run(p_cb, BTA_OPC_OBX_CMPL_EVT);
    return;
  }
  // Set before the request, so a close arriving during the search waits for its result.
  p_cb->sdp_pending = TRUE;
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = kUuidObjectPush;
  // SDP wants attribute ids in ascending order, and the count of 4 passed below must follow this
  // list.
  const uint16_t attrs[] = {0x0001, 0x0004, 0x0009, 0x0200};
  if (!SDP_InitDiscoveryDb(p_cb->p_db, kDiscDbSize, 1, &uuid, 4, attrs) ||
      !SDP_ServiceSearchAttributeRequest(p_cb->bd_addr, p_cb->p_db, bta_opc_sdp_cback)) {
    // No callback is to come, so the fail event is run directly; it frees the database and returns
    // to idle.
    run(p_cb, BTA_OPC_SDP_FAIL_EVT);
  }
}

// Brings the block back to its idle values but keeps the callback and settings from enable. An
// aborted pull still has a failure status here, so closing its file also removes it.
void a_initialize(tBTA_OPC_CB* p_cb, tDATA*) {
  free_pkt(&p_cb->p_pkt);
  close_file(p_cb, p_cb->status);
  free_name(p_cb);
  p_cb->obx_oper = OP_NONE;
  p_cb->req_pending = FALSE;
  p_cb->sdp_pending = FALSE;
  p_cb->to_do = 0;
  p_cb->first_get = FALSE;
  p_cb->obx_handle = OBX_HANDLE_NULL;
  if (p_cb->disabling) {
    p_cb->disabling = FALSE;
    // The row that led here has already stored its next state, so the disabled state set by this
    // nested event is the one that remains.
    run(p_cb, BTA_OPC_DISABLE_CMPL_EVT);
  }
}

void a_close_complete(tBTA_OPC_CB* p_cb, tDATA*) {
  p_cb->cout_active = FALSE;
  const tBTA_OPC_STATUS status = p_cb->status;
  // Resetting comes before the close event, so the application is called when the old operation's
  // resources are gone.
  a_initialize(p_cb, nullptr);
  bta_sys_conn_close(BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr);
  tBTA_OPC d{};
  // Points to a local copy, so the callback may read it only while it runs.
  d.p_status = &status;
  report(p_cb, BTA_OPC_CLOSE_EVT, &d);
}

void a_set_disable(tBTA_OPC_CB* p_cb, tDATA*) { p_cb->disabling = TRUE; }

void a_chk_close(tBTA_OPC_CB* p_cb, tDATA*) {
  // Runs after a_trans_cmpl in the connected table, so the result is reported before a
  // single-operation client disconnects.
  if (p_cb->single_op) run(p_cb, BTA_OPC_API_CLOSE_EVT);
}

void a_do_push(tBTA_OPC_CB* p_cb, tDATA*) {
  // A null name means that the init action found no buffer and has already reported the failure.
  // An exchange also starts here.
  if (p_cb->p_name != nullptr) bta_opc_start_push(p_cb);
}

void a_do_pull(tBTA_OPC_CB* p_cb, tDATA*) {
  LogMsg(kDebug, "bta_opc_do_pull to_do 0x%02x", p_cb->to_do);
  if (p_cb->p_name != nullptr) bta_opc_send_get_req(p_cb);
}

void a_enable(tBTA_OPC_CB* p_cb, tDATA* p_data) {
  const tAPI_ENABLE& e = p_data->enable;
  p_cb->p_cback = e.p_cback;
  p_cb->sec_mask = e.sec_mask;
  p_cb->app_id = e.app_id;
  p_cb->srm = e.srm;
  p_cb->single_op = e.single_op;
  // The zeroed static block would otherwise show descriptor 0 as an open file.
  p_cb->fd = -1;
  report(p_cb, BTA_OPC_ENABLE_EVT, nullptr);
}

using tACTION = void (*)(tBTA_OPC_CB*, tDATA*);
// Indexed by the enum below, so the two lists must keep the same order.
constexpr tACTION bta_opc_action[] = {
    a_start_client, a_stop_client, a_init_pull,  a_init_push,    a_init_exch,      a_init_conn,  a_ci_write,
    a_ci_read,      a_ci_open,     a_obx_conn_rsp, a_close,      a_obx_put_rsp,    a_obx_get_rsp, a_trans_cmpl,
    a_free_db,      a_ignore_obx,  a_find_service, a_initialize, a_close_complete, a_set_disable, a_chk_close,
    a_do_push,      a_do_pull,     a_enable,
};
// IGN comes last and lies one past the end of bta_opc_action, so it has to be tested before any
// indexing.
enum : uint8_t {
  START_CLIENT, STOP_CLIENT, INIT_PULL, INIT_PUSH, INIT_EXCH, INIT_CONN, CI_WRITE, CI_READ, CI_OPEN, OBX_CONN_RSP,
  CLOSE, OBX_PUT_RSP, OBX_GET_RSP, TRANS_CMPL, FREE_DB, IGNORE_OBX, FIND_SERVICE, INITIALIZE, CLOSE_COMPLETE,
  SET_DISABLE, CHK_CLOSE, DO_PUSH, DO_PULL, ENABLE, IGN,
};

// Two actions run in order, then the state to enter. If a1 is IGN, a2 is not looked at, so a lone
// action must stand in a1.
struct Row {
  uint8_t a1, a2, next;
};
using StateTbl = Row[kNumEvents];
constexpr uint8_t D = ST_DISABLED, I = ST_IDLE, W = ST_W4_CONN, C = ST_CONN, X = ST_CLOSING;

// Enable alone leads out of this state. Late OBX events still free their packets.
constexpr StateTbl bta_opc_st_disabled = {
    {ENABLE, IGN, I},     {IGN, IGN, D},        {IGN, IGN, D}, {IGN, IGN, D}, {IGN, IGN, D},
    {IGN, IGN, D},        {IGN, IGN, D},        {IGN, IGN, D}, {IGN, IGN, D}, {IGN, IGN, D},
    {IGN, IGN, D},        {IGN, IGN, D},        {IGNORE_OBX, IGN, D}, {IGNORE_OBX, IGN, D}, {IGNORE_OBX, IGN, D},
    {IGNORE_OBX, IGN, D}, {IGNORE_OBX, IGN, D}, {IGN, IGN, D}, {IGN, IGN, D}, {IGN, IGN, D},
};
// The four requests prepare their operation, start the service search and wait for the connection.
// A close has nothing to do here.
constexpr StateTbl bta_opc_st_idle = {
    {IGN, IGN, I},
    {INITIALIZE, IGN, D},
    {IGN, IGN, I},
    {INIT_PUSH, FIND_SERVICE, W},
    {INIT_PULL, FIND_SERVICE, W},
    {INIT_EXCH, FIND_SERVICE, W},
    {INIT_CONN, FIND_SERVICE, W},
    {IGN, IGN, I},
    {IGN, IGN, I},
    {IGN, IGN, I},
    {IGN, IGN, I},
    {IGN, IGN, I},
    {IGNORE_OBX, IGN, I},
    {IGNORE_OBX, IGN, I},
    {IGNORE_OBX, IGN, I},
    {IGNORE_OBX, IGN, I},
    {IGNORE_OBX, IGN, I},
    {IGN, IGN, I},
    {IGN, IGN, I},
    {IGN, IGN, D},
};
// Covers both the search and the session setup: a found service starts the session without leaving
// this state, and the connect response then leads to connected. New operation requests are ignored
// meanwhile.
constexpr StateTbl bta_opc_st_w4_conn = {
    {IGN, IGN, W},
    {SET_DISABLE, STOP_CLIENT, X},
    {STOP_CLIENT, IGN, X},
    {IGN, IGN, W},
    {IGN, IGN, W},
    {IGN, IGN, W},
    {IGN, IGN, W},
    {FREE_DB, START_CLIENT, W},
    {FREE_DB, CLOSE_COMPLETE, I},
    {IGN, IGN, W},
    {IGN, IGN, W},
    {IGN, IGN, W},
    {OBX_CONN_RSP, IGN, C},
    {IGNORE_OBX, STOP_CLIENT, W},
    {IGNORE_OBX, CLOSE, X},
    {IGNORE_OBX, IGN, W},
    {IGNORE_OBX, IGN, W},
    {TRANS_CMPL, STOP_CLIENT, X},
    {CLOSE_COMPLETE, IGN, I},
    {IGN, IGN, D},
};
// New operations skip the search and use the open connection. An exchange starts with DO_PUSH, as
// its pull follows from the last PUT response.
constexpr StateTbl bta_opc_st_connected = {
    {IGN, IGN, C},
    {SET_DISABLE, STOP_CLIENT, X},
    {STOP_CLIENT, IGN, X},
    {INIT_PUSH, DO_PUSH, C},
    {INIT_PULL, DO_PULL, C},
    {INIT_EXCH, DO_PUSH, C},
    {IGN, IGN, C},
    {IGN, IGN, C},
    {IGN, IGN, C},
    {CI_WRITE, IGN, C},
    {CI_READ, IGN, C},
    {CI_OPEN, IGN, C},
    {IGNORE_OBX, IGN, C},
    {IGNORE_OBX, STOP_CLIENT, X},
    {IGNORE_OBX, CLOSE, X},
    {OBX_PUT_RSP, IGN, C},
    {OBX_GET_RSP, IGN, C},
    {TRANS_CMPL, CHK_CLOSE, C},
    {IGN, IGN, C},
    {IGN, IGN, D},
};
// Waits for whatever is still open: a search result, a file answer or the session's end. A connect
// response that arrives this late is answered with a disconnect, and a disable is only noted for
// a_initialize.
constexpr StateTbl bta_opc_st_closing = {
    {IGN, IGN, X},
    {SET_DISABLE, IGN, X},
    {IGN, IGN, X},
    {IGN, IGN, X},
    {IGN, IGN, X},
    {IGN, IGN, X},
    {IGN, IGN, X},
    {FREE_DB, CLOSE, X},
    {FREE_DB, CLOSE, X},
    {CLOSE_COMPLETE, IGN, I},
    {CLOSE_COMPLETE, IGN, I},
    {CLOSE_COMPLETE, IGN, I},
    {IGNORE_OBX, STOP_CLIENT, X},
    {IGNORE_OBX, IGN, X},
    {IGNORE_OBX, CLOSE, X},
    {IGNORE_OBX, IGN, X},
    {IGNORE_OBX, IGN, X},
    {IGN, IGN, X},
    {CLOSE_COMPLETE, IGN, I},
    {IGN, IGN, D},
};
// In the order of the ST_ values.
constexpr const StateTbl* bta_opc_st_tbl[] = {&bta_opc_st_disabled, &bta_opc_st_idle, &bta_opc_st_w4_conn,
                                              &bta_opc_st_connected, &bta_opc_st_closing};

// Looks up the row by state and low byte, so 0x0603 is row 3; rows from 20 up are dropped.
void bta_opc_sm_execute(tBTA_OPC_CB* p_cb, uint16_t event, tDATA* p_data) {
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= kNumEvents || p_cb->state > ST_CLOSING) return;
  const Row row = (*bta_opc_st_tbl[p_cb->state])[ev];
  // Stored before the actions so that nested events start from the new state and their result
  // stands. Example: a finished operation with single_op set stores connected, a_chk_close runs a
  // nested close, and the state is closing on return.
  p_cb->state = row.next;
  if (row.a1 == IGN) return;
  bta_opc_action[row.a1](p_cb, p_data);
  if (row.a2 != IGN) bta_opc_action[row.a2](p_cb, p_data);
}

// Entry point for posted messages. Transport moves and mode changes are handled here in any state;
// the rest go through the machine, and power management is updated from the state it ends in.
BOOLEAN bta_opc_hdl_event(BT_HDR* p_msg) {
  tBTA_OPC_CB* p_cb = &bta_opc_cb;
  auto* p_data = reinterpret_cast<tDATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_OPC_OVER_AMP_EVT:
    case BTA_OPC_OVER_BREDR_EVT: {
      const bool amp = p_msg->event == BTA_OPC_OVER_AMP_EVT;
      p_cb->pm_state = bta_obx_pm_moved("OPC", BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr, amp);
      tBTA_OPC d{};
      d.amp_state = amp ? 6 : 5;
      report(p_cb, BTA_OPC_AMP_SWITCH_EVT, &d);
      return TRUE;
    }
    case BTA_OPC_API_SWITCH_MODE_EVT:
      LogMsg(kDebug, "BTA OPC AMP switching mode %d => %d", p_cb->switch_mode, p_msg->layer_specific);
      p_cb->switch_mode = static_cast<uint8_t>(p_msg->layer_specific);
      // When not connected the mode is only kept, and a_obx_conn_rsp applies it later.
      if (p_cb->state == ST_CONN) apply_switch_mode(p_cb);
      return TRUE;
    default:
      break;
  }
  bta_opc_sm_execute(p_cb, p_msg->event, p_data);
  // A packet no action took is not lost.
  if (p_msg->event >= BTA_OPC_OBX_CONN_RSP_EVT && p_msg->event <= BTA_OPC_OBX_GET_RSP_EVT) free_pkt(&p_data->obx.p_pkt);
  if (p_cb->state == ST_CONN) {
    bta_obx_pm_report("OPC", BTA_ID_OPC, p_cb->app_id, p_cb->bd_addr, true, p_cb->obx_oper != OP_NONE,
                     &p_cb->pm_state);
  } else if (p_cb->state == ST_IDLE) {
    // The next connection starts its power reporting afresh.
    p_cb->pm_state = 0;
  }
  return TRUE;
}

// Translates OBX events into the client's own and posts them, so the actions run from the message
// handler and not inside the OBX callback. Paths that post nothing free the packet themselves.
void bta_opc_obx_cback(tOBX_HANDLE handle, tOBX_EVT obx_event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  uint16_t event;
  switch (obx_event) {
    case OBX_CONNECT_RSP_EVT:
      if (rsp_code != OBX_RSP_OK) {
        LogMsg(kWarn, "OPC_CBACK: Bad connect response 0x%02x", rsp_code);
        if (p_pkt != nullptr) GKI_freebuf(p_pkt);
        // Nothing is posted for a refused connect, so the machine keeps waiting until another
        // event, such as the session's close, arrives.
        return;
      }
      event = BTA_OPC_OBX_CONN_RSP_EVT;
      break;
    case OBX_PUT_RSP_EVT: event = BTA_OPC_OBX_PUT_RSP_EVT; break;
    case OBX_GET_RSP_EVT: event = BTA_OPC_OBX_GET_RSP_EVT; break;
    case OBX_CLOSE_IND_EVT: event = BTA_OPC_OBX_CLOSE_EVT; break;
    case OBX_PASSWORD_EVT: event = BTA_OPC_OBX_PASSWORD_EVT; break;
    case OBX_MOVE_CH_EVT: event = param.move.ctrl_id != 0 ? BTA_OPC_OVER_AMP_EVT : BTA_OPC_OVER_BREDR_EVT; break;
    default:
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
  }
  bta_obx_post_cl_evt(event, handle, obx_event, rsp_code, param, p_pkt);
}

// An API request with up to two texts after the record.
void post_op(uint16_t event, const BD_ADDR bd_addr, const char* p_a, const char* p_b, tBTA_OP_FMT format) {
  const uint16_t max = p_bta_fs_cfg->max_path_len;
  // Room for both texts is reserved at full length even if one is unused. With a limit of 512 that
  // is the record plus 1026 bytes, p_b starting 513 bytes after p_a.
  auto* p = static_cast<tAPI_OP*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tAPI_OP) + 2 * (max + 1))));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  // A null address leaves the zeroes from the memset.
  if (bd_addr != nullptr) std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->p_a = reinterpret_cast<char*>(p + 1);
  p->p_b = p->p_a + max + 1;
  copy_text(p->p_a, p_a, max);
  copy_text(p->p_b, p_b, max);
  p->format = format;
  bta_sys_sendmsg(p);
}

}  // namespace

tBTA_OPC_STATUS bta_opc_convert_obx_to_opc_status(uint8_t obx_rsp) {
  // The top bit is OBEX's final flag and is masked off: 0xA0 becomes 0x20, success, and 0xC4
  // becomes 0x44, not found. Codes without a case count as a plain failure.
  switch (obx_rsp & 0x7F) {
    case OBX_RSP_CONTINUE:
    case OBX_RSP_OK: return BTA_OPC_OK;
    case OBX_RSP_UNAUTHORIZED: return BTA_OPC_NO_PERMISSION;
    case OBX_RSP_FORBIDDEN: return BTA_OPC_RSP_FORBIDDEN;
    case OBX_RSP_NOT_FOUND: return BTA_OPC_NOT_FOUND;
    case OBX_RSP_NOT_ACCEPTABLE: return BTA_OPC_RSP_NOT_ACCEPTABLE;
    case OBX_RSP_SERVICE_UNAVAILABLE: return BTA_OPC_SRV_UNAVAIL;
    default: return BTA_OPC_FAIL;
  }
}

void BTA_OpcEnable(uint8_t sec_mask, tBTA_OPC_CBACK* p_cback, BOOLEAN single_op, BOOLEAN srm, uint8_t app_id) {
  // Registered before posting, so that the handler is in place when the enable message is
  // delivered.
  bta_sys_register(BTA_ID_OPC, &bta_opc_reg);
  auto* p = static_cast<tAPI_ENABLE*>(GKI_getbuf(sizeof(tAPI_ENABLE)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_OPC_API_ENABLE_EVT;
  p->p_cback = p_cback;
  p->sec_mask = sec_mask;
  p->single_op = single_op;
  p->srm = srm;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_OpcDisable() {
  bta_sys_deregister(BTA_ID_OPC);
  bta_obx_post(BTA_OPC_API_DISABLE_EVT);
}

void BTA_OpcClose() { bta_obx_post(BTA_OPC_API_CLOSE_EVT); }

void BTA_OpcPush(const BD_ADDR bd_addr, tBTA_OP_FMT format, const char* p_name) {
  post_op(BTA_OPC_API_PUSH_EVT, bd_addr, p_name, nullptr, format);
}

void BTA_OpcPullCard(const BD_ADDR bd_addr, const char* p_path) {
  post_op(BTA_OPC_API_PULL_EVT, bd_addr, p_path, nullptr, 0);
}

void BTA_OpcExchCard(const BD_ADDR bd_addr, const char* p_send, const char* p_rcv_path) {
  // Both texts are required here, and the call is dropped without an event if one is null. The
  // other requests turn a null text into an empty one.
  if (p_send == nullptr || p_rcv_path == nullptr) return;
  post_op(BTA_OPC_API_EXCH_EVT, bd_addr, p_send, p_rcv_path, 0);
}

// The mode travels in the message header and is read back from layer_specific.
void BTA_OpcSetSwitchMode(uint8_t mode) { bta_obx_post(BTA_OPC_API_SWITCH_MODE_EVT, mode); }

BOOLEAN bta_opc_is_disabled_state() { return bta_opc_cb.state == ST_DISABLED; }
BOOLEAN bta_opc_is_idle_state() { return bta_opc_cb.state == ST_IDLE; }

// Enables at once, without a message. The whole block is overwritten, so it must not hold an open
// file, buffer or session at this point. With is_restore set the application gets no enable event.
void bta_opc_internal_enable(uint8_t sec_mask, BOOLEAN single_op, tBTA_OPC_CBACK* p_cback, BOOLEAN srm,
                             uint8_t app_id, BOOLEAN is_restore) {
  LogMsg(kDebug, "bta_opc_internal_enable() is_restore=%d", is_restore);
  tBTA_OPC_CB& cb = bta_opc_cb;
  cb = tBTA_OPC_CB{};
  cb.fd = -1;
  cb.p_cback = p_cback;
  cb.sec_mask = sec_mask;
  cb.single_op = single_op;
  cb.srm = srm;
  cb.app_id = app_id;
  if (!is_restore) report(&cb, BTA_OPC_ENABLE_EVT, nullptr);
  // Set after the report, so a callback that asks for the state during the enable event still sees
  // disabled.
  cb.state = ST_IDLE;
}

// Runs directly in the caller's context. From idle the client is disabled on return; with a
// connection it only starts to close and is disabled when that ends.
void bta_opc_internal_disable() {
  LogMsg(kDebug, "bta_opc_internal_disable()");
  run(&bta_opc_cb, BTA_OPC_API_DISABLE_EVT);
}

// Acts only in idle, since the other tables ignore this event. bd_addr must not be null. The
// message may live on the stack because a_find_service copies the address before returning.
void bta_opc_internal_connect(const BD_ADDR bd_addr) {
  LogMsg(kDebug, "bta_opc_internal_connect");
  tDATA d{};
  d.hdr.event = BTA_OPC_API_CONNECT_EVT;
  std::memcpy(d.op.bd_addr, bd_addr, BD_ADDR_LEN);
  bta_opc_sm_execute(&bta_opc_cb, BTA_OPC_API_CONNECT_EVT, &d);
}

// Returns the values bta_opc_internal_enable takes, so a caller can set the client up again with
// them. Null pointers are skipped.
void bta_opc_get_config(uint8_t* p_sec_mask, BOOLEAN* p_single_op, tBTA_OPC_CBACK** pp_cback, BOOLEAN* p_srm,
                        uint8_t* p_app_id) {
  const tBTA_OPC_CB& cb = bta_opc_cb;
  if (p_sec_mask != nullptr) *p_sec_mask = cb.sec_mask;
  if (p_single_op != nullptr) *p_single_op = cb.single_op;
  if (pp_cback != nullptr) *pp_cback = cb.p_cback;
  if (p_srm != nullptr) *p_srm = cb.srm;
  if (p_app_id != nullptr) *p_app_id = cb.app_id;
}
