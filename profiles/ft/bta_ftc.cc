// The file transfer client: API, event handler, state machine and actions.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "amp/amp_api.h"
#include "devmgr/btm_api.h"
#include "obex/obx_api.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "profiles/bi/bta_bic_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/ft/bta_ft_api.h"
#include "profiles/ft/bta_ftc_api.h"
#include "profiles/ft/bta_ftc_bi.h"
#include "runtime/gki/byte_io.h"
#include "profiles/sys/bta_obx_util.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

namespace {

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

// The low byte of an event is its column in the state tables, so the order here is also the order
// of the entries in each table. The last four, from BTA_FTC_API_ENABLE_EVT on, are handled in
// bta_ftc_hdl_event before the tables. BTA_FTC_OBX_CONN_RSP_EVT to BTA_FTC_OBX_SETPATH_RSP_EVT
// must stay adjacent, because the packet clean-up there tests them as a range.
enum : uint16_t {
  BTA_FTC_API_DISABLE_EVT = 0x0A00,
  BTA_FTC_API_OPEN_EVT,
  BTA_FTC_API_CLOSE_EVT,
  BTA_FTC_API_PUTFILE_EVT,
  BTA_FTC_API_GETFILE_EVT,
  BTA_FTC_API_LISTDIR_EVT,
  BTA_FTC_API_CHDIR_EVT,
  BTA_FTC_API_MKDIR_EVT,
  BTA_FTC_API_REMOVE_EVT,
  BTA_FTC_API_AUTHRSP_EVT,
  BTA_FTC_API_ABORT_EVT,
  BTA_FTC_API_ACTION_EVT,
  BTA_FTC_OBX_ACTION_RSP_EVT,
  BTA_FTC_CI_SESSION_EVT,
  BTA_FTC_SDP_OK_EVT,
  BTA_FTC_SDP_FAIL_EVT,
  BTA_FTC_SDP_NEXT_EVT,
  BTA_FTC_CI_WRITE_EVT,
  BTA_FTC_CI_READ_EVT,
  BTA_FTC_CI_OPEN_EVT,
  BTA_FTC_OBX_CONN_RSP_EVT,
  BTA_FTC_OBX_ABORT_RSP_EVT,
  BTA_FTC_OBX_TOUT_EVT,
  BTA_FTC_OBX_PASSWORD_EVT,
  BTA_FTC_OBX_CLOSE_EVT,
  BTA_FTC_OBX_PUT_RSP_EVT,
  BTA_FTC_OBX_GET_RSP_EVT,
  BTA_FTC_OBX_SETPATH_RSP_EVT,
  BTA_FTC_TRANS_CMPL_EVT,
  BTA_FTC_CLOSE_CMPL_EVT,
  BTA_FTC_DISABLE_CMPL_EVT,
  BTA_FTC_RSP_TOUT_EVT,
  BTA_FTC_API_ENABLE_EVT,
  BTA_FTC_OBX_AMP_EVT,
  BTA_FTC_OBX_BREDR_EVT,
  BTA_FTC_API_SWITCH_MODE_EVT,
};
constexpr int kNumEvents = 32;  // 0x0A00 .. 0x0A1F reach the table

// The values index bta_ftc_st_tbl. An imaging connection stays in ST_W4_CONN for its whole life,
// since the imaging client runs it; that is why that state's table has entries for puts and
// aborts.
enum : uint8_t { ST_IDLE = 0, ST_W4_CONN, ST_CONN, ST_SUSPENDING, ST_CLOSING };
// The operation in hand, one at a time; OP_NONE means a new request may start. OP_COPY, OP_MOVE
// and OP_PERMS must stay adjacent and in the order of the BTA_FTC_ACT values, because the code
// converts between them by adding or subtracting OP_COPY.
enum : uint8_t {
  OP_NONE = 0,
  OP_GET_FILE,
  OP_PUT_FILE,
  OP_DELETE,
  OP_GET_LIST,
  OP_MKDIR,
  OP_CHDIR,
  OP_COPY,
  OP_MOVE,
  OP_PERMS,
};
// Bits of aborting: ABORT_REQ is set once an abort is wanted, ABORT_SENT once the request went
// out, ABORT_RSP once the peer answered. A wanted abort may wait for a call-in or a response
// before it is sent.
enum : uint8_t { ABORT_REQ = 0x01, ABORT_SENT = 0x02, ABORT_RSP = 0x04, ABORT_CI = 0x08 };
enum : uint8_t { SRM_NORMAL = 0, SRM_ABORT = 1, SRM_SUSPEND = 2 };

constexpr uint8_t kSecService = 7;
constexpr uint16_t kPsmRfcomm = 3;
// Room for every attribute asked: a 400-byte database fills before a
// record's GOEP PSM, and the search then falls back to RFCOMM.
constexpr uint16_t kDiscDbSize = 1000;
constexpr uint16_t kConnectSize = 660;
constexpr uint16_t kRxMtu = 8065;
// Completion code for a failure on this side, such as no buffer or a refused OBEX request.
// bta_ftc_trans_cmpl replaces it before the conversion to a status, so it must not equal a real
// response code.
constexpr uint8_t kInternalFail = 8;
// Stands for no imaging handle. Any other value, 0 included, counts as a handle in use.
constexpr uint8_t kImagingNone = 3;
constexpr uint32_t kUnknownLen = 0xFFFFFFFF;
// A nonce of this value in an open request asks for the stored session to be resumed rather than a
// new one created.
constexpr uint32_t kResumeNonce = 0xFFFFFFFF;
constexpr uint8_t kPbPullPhonebook = 2, kPbPullCard = 1;
constexpr tAMP_CONN_CRITERIA kCriteriaAmp = 5;
constexpr tAMP_CONN_CRITERIA kAutoSwitch = 0x80000000u;
constexpr uint16_t kUuidPce = 0x112E;
constexpr uint16_t kUuidFtp = 0x1106, kUuidPbap = 0x112F, kUuidOpp = 0x1105, kUuidBip = 0x111B;

constexpr uint8_t kFolderBrowsing[16] = {0xF9, 0xEC, 0x7B, 0xC4, 0x95, 0x3C, 0x11, 0xD2,
                                         0x98, 0x4E, 0x52, 0x54, 0x00, 0xDC, 0x9E, 0x09};
constexpr uint8_t kPbapTarget[16] = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                     0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

// The services in the order they are searched.
struct Service {
  uint32_t mask;
  uint16_t uuid;
};
constexpr Service kServices[] = {
    {BTA_FTC_FTP_MASK, kUuidFtp},
    {BTA_FTC_PBAP_MASK, kUuidPbap},
    {BTA_FTC_OPP_MASK, kUuidOpp},
    {BTA_FTC_BIP_MASK, kUuidBip},
};

struct tAPI_ENABLE {
  BT_HDR hdr;
  tBTA_FTC_CBACK* p_cback;
  uint8_t app_id;
};
struct tAPI_OPEN {
  BT_HDR hdr;
  uint32_t services;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
  BOOLEAN srm;
  uint32_t nonce;
};
// Every other request: its texts follow the record.
struct tAPI_OP {
  BT_HDR hdr;
  char* p_a;  // remote name, local path of a put, listing or folder name, source of an action, password
  char* p_b;  // local path of a get, destination of an action, search value, user id
  uint32_t filter;
  uint16_t max_list;
  uint16_t offset;
  uint8_t format;
  uint8_t pb_mode;  // 0 file, 1 card, 2 phonebook
  uint8_t flag;     // folder direction, action id, close: suspend
  uint8_t order;
  uint8_t attribute;
  uint8_t perms[3];
  uint16_t value_len;  // 0xFFFF: no search value
};
using tSDP_RESULT = tBTA_OBX_SDP_RESULT;
using tOBX_EVT_MSG = tBTA_OBX_CL_EVT_MSG;
// The event number tells which member of a message may be read. BTA_FTC_CI_OPEN_EVT is the
// exception: it answers both a file open and a resumed operation, and resuming_op decides between
// open_evt and resume_op_evt.
union tDATA {
  BT_HDR hdr;
  tAPI_ENABLE enable;
  tAPI_OPEN open;
  tAPI_OP op;
  tSDP_RESULT sdp;
  tOBX_EVT_MSG obx;
  tBTA_FS_CI_OPEN_EVT open_evt;
  tBTA_FS_CI_READ_EVT read_evt;
  tBTA_FS_CI_WRITE_EVT write_evt;
  tBTA_FS_CI_RESUME_EVT resume_evt;
  tBTA_FS_CI_RESUME_OP_EVT resume_op_evt;
};

struct tBTA_FTC_CB {
  tBTA_FTC_CBACK* p_cback;
  char* p_name;  // the local path of the file in hand
  tSDP_DISCOVERY_DB* p_db;
  uint32_t sdp_handle;
  // The packet held across a call-out: the first GET while its file is being opened, the PUT whose
  // body is being read, or the GET response whose body is being written. It must not be freed
  // while the call-out still uses its memory.
  BT_HDR* p_pkt;
  uint8_t* p_start;
  uint16_t offset;
  // For a put, the body space in the packet being filled; for a get, the length of the body being
  // written, which is then reported as progress.
  uint16_t room;
  BOOLEAN final_pkt;
  tGKI_TIMER_LIST_ENTRY rsp_timer;
  uint32_t services;
  // The open file, or -1 for none. Since 0 is a valid descriptor, the enable code sets -1 after it
  // has zeroed the block.
  int fd;
  uint32_t file_length;
  void* p_caps;
  // The handle of the image whose thumbnail the responder asked for. While it is not empty, the
  // next put sends a thumbnail instead of an image.
  char img_handle[8];
  // Null until a session record was received, then it points at sess_info below.
  uint8_t* p_sess_info;
  uint16_t peer_mtu;
  // The service last searched. After the connection it still tells which kind of session this is,
  // and the requests test it to decide what is allowed.
  uint16_t search_uuid;
  BD_ADDR bd_addr;
  tOBX_HANDLE obx_handle;
  uint8_t sec_mask;
  uint8_t state;
  uint8_t obx_oper;
  uint8_t sus_state;
  uint8_t app_id;
  uint8_t pb_mode;
  BOOLEAN first_req_pkt;
  // Set while a file call-out is outstanding. Its call-in arrives later as an event, so an abort
  // or a close waits for it instead of freeing the packet or the file under it.
  BOOLEAN cout_active;
  BOOLEAN disabling;
  uint8_t aborting;
  // The abort was caused by a local file error, so the transfer ends with an internal server error
  // rather than as aborted by the user.
  BOOLEAN local_err;
  // A request is out and its response has not come yet. An abort then normally waits for that
  // response.
  BOOLEAN req_pending;
  BOOLEAN enabled;
  BOOLEAN sdp_pending;
  uint8_t bic_handle;
  uint8_t bic_scn;
  BOOLEAN bic_open;  // the imaging connection opened (its close is then no failed search)
  uint16_t version;
  uint16_t psm;
  uint32_t nonce;
  BOOLEAN srm;
  // Tells the clean-up to keep the stored session and the partial file, because the transfer may
  // be resumed.
  BOOLEAN suspended;
  // The reason given with the close event. It is set where the failure is found and reported much
  // later, in bta_ftc_close_complete.
  uint8_t close_status;
  uint8_t pm_state;
  uint8_t switch_mode;
  // What the module keeps besides: the session record it was given (the
  // OBEX layer's copy may go), the session's sequence number and a scratch byte.
  uint8_t ssn;
  uint8_t sess_info[OBX_SESSION_INFO_SIZE];
  BOOLEAN have_session;
  uint8_t scratch;
  // A resumed session's operation: its file is being reopened, and the peer
  // asked for its last chunk again.
  BOOLEAN resuming_op;
  BOOLEAN resume_back;
};
tBTA_FTC_CB bta_ftc_cb;

BOOLEAN bta_ftc_hdl_event(BT_HDR* p_msg);
void bta_ftc_obx_cback(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt);
const tBTA_SYS_REG bta_ftc_reg = {bta_ftc_hdl_event, BTA_FtcDisable};
void bta_ftc_sm_execute(tBTA_FTC_CB* p_cb, uint16_t event, tDATA* p_data);

const tBTA_FS_CO_IF* co() { return bta_fs_co_if(); }

void report(tBTA_FTC_CB* p_cb, tBTA_FTC_EVT event, tBTA_FTC* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}
void report_status(tBTA_FTC_CB* p_cb, tBTA_FTC_EVT event, tBTA_FTC_STATUS status) {
  tBTA_FTC d{};
  d.status = status;
  report(p_cb, event, &d);
}
// Ends a listing: no data, the last flag set and the status. A listing that was refused or failed
// is reported this way, so the application sees an end in those cases too.
void report_list_end(tBTA_FTC_CB* p_cb, tBTA_FTC_STATUS status) {
  tBTA_FTC d{};
  d.list = {nullptr, 0, TRUE, status, nullptr};
  report(p_cb, BTA_FTC_LIST_EVT, &d);
}

void free_pkt(BT_HDR** pp) { bta_obx_free_pkt(pp); }

void free_name(tBTA_FTC_CB* p_cb) {
  if (p_cb->p_name != nullptr) GKI_freebuf(p_cb->p_name);
  p_cb->p_name = nullptr;
}

// Feeds an event through the state machine at once, inside the current action, not through the
// message queue. The state may therefore have changed when it returns, and callers do nothing more
// with the operation afterwards. The message is zeroed, so its packet pointer is null.
void run(tBTA_FTC_CB* p_cb, uint16_t event, uint8_t rsp = 0) {
  tDATA d{};
  d.hdr.event = event;
  d.obx.rsp_code = rsp;
  bta_ftc_sm_execute(p_cb, event, &d);
}

void start_rsp_timer(tBTA_FTC_CB* p_cb, int32_t ms) { bta_sys_start_timer(&p_cb->rsp_timer, BTA_FTC_RSP_TOUT_EVT, ms); }
void stop_rsp_timer(tBTA_FTC_CB* p_cb) { bta_sys_stop_timer(&p_cb->rsp_timer); }

void apply_switch_mode(tBTA_FTC_CB* p_cb) {
  bta_obx_apply_switch_mode(p_cb->obx_handle, p_cb->switch_mode);
}

// Asks for the high-speed link only in switch mode 0 and when the size calls for it;
// bta_ftc_trans_cmpl sets the criteria back after the transfer.
void maybe_need_amp(tBTA_FTC_CB* p_cb, uint32_t size) {
  if (p_cb->switch_mode == 0 && BTA_DmNeedAmp(size)) OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp);
}

// Copies a text into its own buffer, a null source as an empty text. It overwrites the destination
// pointer without freeing it, so an earlier text must be gone already.
bool copy_text(char** pp_dst, const char* p_src) {
  const size_t n = std::strlen(p_src != nullptr ? p_src : "");
  *pp_dst = static_cast<char*>(GKI_getbuf(static_cast<uint16_t>(n + 1)));
  if (*pp_dst == nullptr) return false;
  std::memcpy(*pp_dst, p_src != nullptr ? p_src : "", n + 1);
  return true;
}

// The file in hand is closed; the partial file of a failed get is removed.
void close_file(tBTA_FTC_CB* p_cb, bool failed, const char* what) {
  if (p_cb->fd < 0) return;
  co()->close(p_cb->fd, p_cb->app_id);
  p_cb->fd = -1;
  if (failed && p_cb->obx_oper == OP_GET_FILE && p_cb->p_name != nullptr) {
    const tBTA_FS_CO_STATUS st = co()->unlink(p_cb->p_name, p_cb->app_id);
    LogMsg(kWarn, what, p_cb->p_name, st);
  }
}

void session_info(tBTA_FTC_CB* p_cb, BOOLEAN open, uint8_t* p_oper) {
  co()->session_info(p_cb->bd_addr, p_cb->p_sess_info, p_cb->ssn, open, p_oper, p_cb->app_id);
}

// Stores the suspended session with the operation under way; a chunk read
// but not sent yet is read again on resume.
void suspend_op(tBTA_FTC_CB* p_cb, uint8_t ssn, uint32_t* p_timeout, uint32_t* p_offset) {
  const bool file_op = p_cb->obx_oper == OP_GET_FILE || p_cb->obx_oper == OP_PUT_FILE;
  // A put packet held during a running read has not reached the peer, so the call-out is told the
  // sequence number before the session is stored.
  if (p_cb->obx_oper == OP_PUT_FILE && p_cb->fd >= 0 && p_cb->cout_active && p_cb->p_pkt != nullptr) {
    co()->sess_ssn(p_cb->fd, ssn, p_cb->app_id);
  }
  // Only a file transfer hands over its descriptor; other operations pass -1.
  co()->suspend(p_cb->bd_addr, p_cb->p_sess_info, ssn, p_timeout, p_offset, p_cb->obx_oper, file_op ? p_cb->fd : -1,
                p_cb->p_name, p_cb->file_length, p_cb->app_id);
}

// Copies the record into the control block, so it outlives the message that brought it. Null
// leaves the record held so far as it is.
void keep_session(tBTA_FTC_CB* p_cb, const uint8_t* p_info) {
  if (p_info == nullptr) return;
  std::memcpy(p_cb->sess_info, p_info, OBX_SESSION_INFO_SIZE);
  p_cb->p_sess_info = p_cb->sess_info;
  p_cb->have_session = TRUE;
}

// ---- sending ------------------------------------------------------------------------

bool send_get(tBTA_FTC_CB* p_cb, BT_HDR* p) {
  if (OBX_GetReq(p_cb->obx_handle, TRUE, p) != OBX_SUCCESS) return false;
  p_cb->req_pending = TRUE;
  return true;
}

bool send_next_get(tBTA_FTC_CB* p_cb) {
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kConnectSize);
  return p != nullptr && send_get(p_cb, p);
}

// Sends the abort once: it does nothing unless one is wanted and none has gone out, so several
// handlers may call it. The response timer covers a peer that does not answer.
void bta_ftc_send_abort_req(tBTA_FTC_CB* p_cb) {
  if ((p_cb->aborting & ABORT_REQ) == 0 || (p_cb->aborting & ABORT_SENT) != 0) return;
  p_cb->aborting |= ABORT_SENT;
  p_cb->sus_state = SRM_ABORT;
  OBX_AbortReq(p_cb->obx_handle, nullptr);
  start_rsp_timer(p_cb, p_bta_ft_cfg->abort_tout);
}

// An application parameter: tag, length and the value most significant byte first.
uint8_t* app_param(uint8_t* p, uint8_t tag, uint32_t value, uint8_t len) {
  *p++ = tag;
  *p++ = len;
  // With len 2 the value 300, 0x012C, is written as 01 2C, after its tag and length bytes.
  for (int i = len - 1; i >= 0; --i) *p++ = static_cast<uint8_t>(value >> (8 * i));
  return p;
}

// Reads two parameters from the response: tag 8 with two bytes and tag 9 with one. The bytes 08 02
// 01 2C give a size of 300 and set bit 0 of present. Other tags are stepped over by their length,
// and a known tag with the wrong length is ignored, so present shows which values may be used.
void read_pb_params(BT_HDR* p_pkt, tBTA_FTC_PB_PARAM* p_out) {
  *p_out = {};
  uint8_t* p_val = nullptr;
  uint16_t len = 0;
  if (!OBX_ReadByteStrHdr(p_pkt, OBX_HI_APP_PARMS, &p_val, &len, 0) || p_val == nullptr) return;
  // A parameter running past the header ends the walk.
  uint32_t at = 0;
  // Both tag and length must lie inside the header before they are read; the test below does the
  // same for the value.
  while (at + 2 <= len) {
    const uint8_t tag = p_val[at], n = p_val[at + 1];
    if (at + 2u + n > len) break;
    const uint8_t* v = p_val + at + 2;
    if (tag == 8 && n == 2) {
      p_out->pb_size = static_cast<uint16_t>((v[0] << 8) | v[1]);
      p_out->present |= 1;
    } else if (tag == 9 && n == 1) {
      p_out->new_missed_calls = v[0];
      p_out->present |= 2;
    }
    at += 2u + n;
  }
}

// ---- actions ------------------------------------------------------------------------

void bta_ftc_init_open(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tAPI_OPEN& o = p_data->open;
  p_cb->services = o.services;
  std::memcpy(p_cb->bd_addr, o.bd_addr, BD_ADDR_LEN);
  p_cb->sec_mask = o.sec_mask;
  p_cb->srm = o.srm;
  p_cb->nonce = o.nonce;
  p_cb->close_status = BTA_FTC_CLOSE_OK;
  p_cb->obx_oper = OP_NONE;
}

void bta_ftc_sdp_cback(tSDP_STATUS status);

// Takes the first wanted service in table order, clears its bit and starts the search for it. As
// the bit is cleared first, a later call after a miss goes on with the next service. With none
// left, the connection ends as no service found.
void bta_ftc_find_service(tBTA_FTC_CB* p_cb, tDATA*) {
  LogMsg(kDebug, "bta_ftc_find_service event:0x%x", p_cb->services);
  const Service* svc = nullptr;
  for (const Service& s : kServices) {
    if ((p_cb->services & s.mask) == 0) continue;
    p_cb->services &= ~s.mask;
    // Without the imaging bridge the imaging service is not searched.
    if (s.mask == BTA_FTC_BIP_MASK && p_bta_ft_cfg->p_bi_action == nullptr) continue;
    svc = &s;
    break;
  }
  if (svc == nullptr) {
    p_cb->close_status = BTA_FTC_CLOSE_NO_SERVICE;
    // Runs the failure in place: the state is already ST_W4_CONN, whose entry frees the database
    // and closes. This works because the driver sets the state before it runs an action.
    run(p_cb, BTA_FTC_SDP_FAIL_EVT);
    return;
  }
  p_cb->search_uuid = svc->uuid;
  p_cb->p_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(kDiscDbSize));
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = svc->uuid;
  const uint16_t attrs[] = {0x0001, 0x0004, 0x0009, 0x0200, 0x0311};
  // The last attribute, 0x0311, is asked for imaging only, so it must stay at the end of the list.
  const uint16_t n_attrs = svc->uuid == kUuidBip ? 5 : 4;
  if (p_cb->p_db == nullptr || !SDP_InitDiscoveryDb(p_cb->p_db, kDiscDbSize, 1, &uuid, n_attrs, attrs) ||
      !SDP_ServiceSearchAttributeRequest(p_cb->bd_addr, p_cb->p_db, bta_ftc_sdp_cback)) {
    p_cb->close_status = BTA_FTC_CLOSE_NO_SEARCH;
    run(p_cb, BTA_FTC_SDP_FAIL_EVT);
    return;
  }
  p_cb->sdp_pending = TRUE;
}

// An imaging responder serves only with one of the low four features.
bool bip_features_usable(tSDP_DISC_REC* rec) {
  tSDP_DISC_ATTR* f = SDP_FindAttributeInRec(rec, 0x0311);
  const uint32_t features = f != nullptr ? f->attr_value.v.u8 : 0;
  LogMsg(kDebug, "supported BIP features: x%x", features);
  return (features & 0x0F) != 0;
}

// Turns the end of a search into an event. A match gives the channel and version; a miss with the
// object push or imaging bit still set leads to another search, otherwise the connection fails.
void bta_ftc_sdp_cback(tSDP_STATUS status) {
  tBTA_FTC_CB* p_cb = &bta_ftc_cb;
  LogMsg(kDebug, "bta_ftc_sdp_cback status:%d", status);
  uint16_t event = BTA_FTC_SDP_FAIL_EVT;
  tSDP_RESULT r{};
  const uint16_t uuid = p_cb->search_uuid;
  // Status 0xFFF4 is treated like 0: the database is still looked through for a usable record.
  if ((status == 0 || status == 0xFFF4) && p_cb->p_db != nullptr &&
      bta_obx_find_service(p_cb->p_db, uuid, &r, uuid == kUuidBip ? bip_features_usable : nullptr)) {
    event = BTA_FTC_SDP_OK_EVT;
  }
  if (event == BTA_FTC_SDP_OK_EVT) {
    LogMsg(kDebug, "found: %d scn:%d, psm:0x%x version:0x%x", uuid, r.scn, r.psm, r.version);
  } else if ((p_cb->services & (BTA_FTC_OPP_MASK | BTA_FTC_BIP_MASK)) != 0) {
    event = BTA_FTC_SDP_NEXT_EVT;
  } else {
    p_cb->close_status = BTA_FTC_CLOSE_NO_SERVICE;
  }
  auto* p = static_cast<tSDP_RESULT*>(GKI_getbuf(sizeof(tSDP_RESULT)));
  if (p == nullptr) return;
  *p = r;
  // The result is posted, not run here, so the database is freed when the event is handled and not
  // inside the search's own callback.
  p->hdr.event = event;
  bta_sys_sendmsg(p);
}

// Clears sdp_pending too, which bta_ftc_close tests. In the state tables it therefore stands
// before the action that closes or searches again.
void bta_ftc_free_db(tBTA_FTC_CB* p_cb, tDATA*) {
  if (p_cb->p_db != nullptr) GKI_freebuf(p_cb->p_db);
  p_cb->p_db = nullptr;
  p_cb->sdp_pending = FALSE;
}

const tBTA_FTC_BI_ACTION* bridge() { return static_cast<const tBTA_FTC_BI_ACTION*>(p_bta_ft_cfg->p_bi_action); }

// Connects to the service found, in one of three ways: imaging goes to the bridge, the resume
// nonce asks the call-out for the stored session, and the rest create a new OBEX session. The
// target header for folder browsing or the phonebook goes into the connect packet; object push has
// none.
void bta_ftc_start_client(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tSDP_RESULT& r = p_data->sdp;
  p_cb->version = r.version;
  p_cb->psm = r.psm;
  if (p_cb->search_uuid == kUuidBip) {
    // The imaging client module runs the connection from here on.
    bridge()->p_register(r.scn);
    return;
  }
  if (p_cb->nonce == kResumeNonce) {
    LogMsg(kDebug, "bta_ftc_start_client psm:0x%x", r.psm);
    co()->resume(BTA_FTC_CI_SESSION_EVT, p_cb->app_id);
    return;
  }
  BT_HDR* p = OBX_HdrInit(OBX_HANDLE_NULL, kConnectSize);
  if (p == nullptr) {
    p_cb->close_status = BTA_FTC_CLOSE_NO_RESOURCES;
    run(p_cb, BTA_FTC_OBX_CLOSE_EVT);
    return;
  }
  if (p_cb->search_uuid == kUuidFtp) OBX_AddTargetHdr(p, kFolderBrowsing, sizeof kFolderBrowsing);
  if (p_cb->search_uuid == kUuidPbap) OBX_AddTargetHdr(p, kPbapTarget, sizeof kPbapTarget);
  uint16_t psm = r.psm;
  // An RFCOMM channel is preferred when the record has one; otherwise the PSM is passed. Exactly
  // one of the two is used.
  const tOBX_STATUS st =
      OBX_AllocSession(nullptr, r.scn, r.scn != 0 ? nullptr : &psm, bta_ftc_obx_cback, &p_cb->obx_handle);
  BOOLEAN srm = p_cb->srm;
  uint32_t nonce = p_cb->nonce;
  if (r.scn != 0) {
    // Single response mode and reliable sessions are switched off over RFCOMM, whatever the
    // application asked for.
    srm = FALSE;
    nonce = 0;
    BTM_SetSecurityLevel(TRUE, "BTA_FTC", kSecService, p_cb->sec_mask, kPsmRfcomm, BTM_SEC_PROTO_RFCOMM, r.scn);
  } else {
    BTM_SetSecurityLevel(TRUE, "BTA_FTC", kSecService, p_cb->sec_mask, psm, 0, 0);
  }
  if (st != OBX_SUCCESS) {
    GKI_freebuf(p);
    p_cb->close_status = BTA_FTC_CLOSE_NO_RESOURCES;
    run(p_cb, BTA_FTC_OBX_CLOSE_EVT);
    return;
  }
  if (OBX_CreateSession(p_cb->bd_addr, kRxMtu, srm, nonce, p_cb->obx_handle, p) != OBX_SUCCESS) {
    p_cb->close_status = BTA_FTC_CLOSE_NO_RESOURCES;
    run(p_cb, BTA_FTC_OBX_CLOSE_EVT);
  }
}

// Continues a connection that waited for the stored session. The sequence number comes from that
// record, so the peer's answer can be compared with it in bta_ftc_obx_conn_rsp. If anything is
// missing, the connection closes for lack of resources.
void bta_ftc_ci_resume(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tBTA_FS_CI_RESUME_EVT& e = p_data->resume_evt;
  LogMsg(kDebug, "bta_ftc_ci_resume status:%d, ssn:%d, info:%d", e.status, e.sess_u8[0], e.sess_u8[1]);
  uint16_t psm = p_cb->psm;
  // The stored session is resumed only with the peer it was made with.
  const bool stored = e.status == BTA_FS_CO_OK && e.p_addr != nullptr &&
                      std::memcmp(e.bd_addr, p_cb->bd_addr, BD_ADDR_LEN) == 0;
  if (stored) {
    keep_session(p_cb, e.sess_info);
    p_cb->ssn = e.sess_u8[0];
  }
  if (stored && OBX_AllocSession(p_cb->sess_info, 0, &psm, bta_ftc_obx_cback, &p_cb->obx_handle) == OBX_SUCCESS) {
    BTM_SetSecurityLevel(TRUE, "BTA_FTC", kSecService, p_cb->sec_mask, psm, 0, 0);
    if (OBX_ResumeSession(p_cb->bd_addr, e.sess_u8[0], e.sess_u32[1], p_cb->obx_handle) == OBX_SUCCESS) return;
  }
  p_cb->close_status = BTA_FTC_CLOSE_NO_RESOURCES;
  run(p_cb, BTA_FTC_OBX_CLOSE_EVT);
}

// Starts the end of a connection in whatever phase it is. The order of the tests matters: imaging
// has no OBEX handle here, and a running search has none yet either. The state tables have already
// set ST_CLOSING, and the close completes when the matching event arrives.
void bta_ftc_stop_client(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const bool suspend = p_data != nullptr && p_data->hdr.event == BTA_FTC_API_CLOSE_EVT && p_data->op.flag != 0;
  LogMsg(kDebug, "bta_ftc_stop_client suspend:%d", suspend);
  if (p_cb->bic_handle != kImagingNone) {
    // Its close event ends the module's close.
    bridge()->p_deregister();
    return;
  }
  // A search under way ends in the close by its own result.
  if (p_cb->sdp_pending) return;
  if (p_cb->obx_handle == OBX_HANDLE_NULL) {
    run(p_cb, BTA_FTC_OBX_CLOSE_EVT);
    return;
  }
  // Suspending needs a session record; without one the request becomes an ordinary close.
  if (suspend && p_cb->have_session) {
    p_cb->suspended = TRUE;
    p_cb->sus_state = SRM_SUSPEND;
    // Replaces the ST_CLOSING set by the driver, so the answer to the suspend request still
    // reaches the action that stores the session.
    p_cb->state = ST_SUSPENDING;
    OBX_SessionReq(p_cb->obx_handle, 2, 0);
    start_rsp_timer(p_cb, p_bta_ft_cfg->suspend_tout);
    return;
  }
  session_info(p_cb, FALSE, nullptr);
  OBX_DisconnectReq(p_cb->obx_handle, nullptr);
  start_rsp_timer(p_cb, p_bta_ft_cfg->stop_tout);
}

// Starts a download. A phonebook session needs a non-zero pb_mode and a file session needs zero;
// object push has no gets. The request is built first and kept in p_pkt, and it is sent once the
// local file has been opened, so a file that cannot be created costs no request.
void bta_ftc_init_getfile(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tAPI_OP& o = p_data->op;
  const bool pbap = p_cb->search_uuid == kUuidPbap;
  if (p_cb->obx_oper != OP_NONE || pbap != (o.pb_mode != 0) || p_cb->search_uuid == kUuidOpp) {
    report_status(p_cb, BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kConnectSize);
  if (p == nullptr || !copy_text(&p_cb->p_name, o.p_b)) {
    if (p != nullptr) GKI_freebuf(p);
    report_status(p_cb, BTA_FTC_GETFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  OBX_AddUtf8NameHdr(p, o.p_a);
  p_cb->pb_mode = o.pb_mode;
  if (pbap) {
    OBX_AddTypeHdr(p, o.pb_mode == kPbPullPhonebook ? "x-bt/phonebook" : "x-bt/vcard");
    // The parameters need at most 21 bytes: 10 for the filter, 3 for the format and 4 each for the
    // count and the offset.
    uint8_t params[32];
    uint8_t* q = params;
    // A phonebook request with a count of 0 asks for the size only, so the filter and the format
    // are left out.
    if (o.pb_mode != kPbPullPhonebook || o.max_list != 0) {
      if (o.filter != 0) {
        *q++ = 6;
        *q++ = 8;
        // The filter is eight bytes on the wire but 32 bits here, so the upper four are zero: a
        // filter of 0x81 ends in 00 00 00 81.
        std::memset(q, 0, 4);
        q += 4;
        for (int i = 3; i >= 0; --i) *q++ = static_cast<uint8_t>(o.filter >> (8 * i));
      }
      if (o.format < 2) q = app_param(q, 7, o.format, 1);
    }
    if (o.pb_mode == kPbPullPhonebook) {
      q = app_param(q, 4, o.max_list, 2);
      if (o.offset != 0) q = app_param(q, 5, o.offset, 2);
    }
    if (q != params) OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, params, static_cast<uint16_t>(q - params));
  }
  p_cb->obx_oper = OP_GET_FILE;
  p_cb->first_req_pkt = TRUE;
  // Unknown until the response carries a length header; bta_ftc_proc_get_rsp reads that header
  // only while this value stands.
  p_cb->file_length = kUnknownLen;
  p_cb->offset = 0;
  if (o.pb_mode == kPbPullPhonebook && o.max_list == 0) {
    // Only the phonebook's parameters: no file.
    if (!send_get(p_cb, p)) run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
    return;
  }
  free_pkt(&p_cb->p_pkt);
  p_cb->p_pkt = p;  // goes once the file is open
  p_cb->cout_active = TRUE;
  co()->open(p_cb->p_name, BTA_FS_O_CREAT | BTA_FS_O_TRUNC | BTA_FS_O_RDWR, 0, BTA_FTC_CI_OPEN_EVT, p_cb->app_id);
}

// Starts an upload. The path is checked first, so a missing file, a folder or a lack of rights is
// reported before the operation begins and needs no clean-up. The first packet goes out from
// bta_ftc_ci_open.
void bta_ftc_init_putfile(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  if (p_cb->search_uuid == kUuidPbap) {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_NO_PERMISSION);
    return;
  }
  if (p_cb->obx_oper != OP_NONE) {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  const char* path = p_data->op.p_a;
  BOOLEAN is_dir = FALSE;
  const tBTA_FS_CO_STATUS acc = co()->access(path, BTA_FS_ACC_READ, &is_dir, p_cb->app_id);
  if (acc != BTA_FS_CO_OK || is_dir) {
    // A folder counts as not permitted, like a file without read access; other errors count as not
    // found.
    const uint8_t code = is_dir || acc == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND;
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, bta_ftc_convert_obx_to_ftc_status(code));
    return;
  }
  if (!copy_text(&p_cb->p_name, path)) {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  p_cb->obx_oper = OP_PUT_FILE;
  p_cb->first_req_pkt = TRUE;
  p_cb->cout_active = TRUE;
  co()->open(p_cb->p_name, BTA_FS_O_RDONLY, 0, BTA_FTC_CI_OPEN_EVT, p_cb->app_id);
}

// Sends the name and length without a body; the data follows when the peer answers with continue.
// The name is what stands after the last separator, so /a/b.txt goes as b.txt. A path ending in a
// separator leaves no name and is refused.
bool send_first_put(tBTA_FTC_CB* p_cb) {
  const char* sep = std::strrchr(p_cb->p_name, static_cast<char>(p_bta_fs_cfg->path_separator));
  const char* name = sep != nullptr ? sep + 1 : p_cb->p_name;
  if (name[0] == '\0') return false;
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p == nullptr) return false;
  OBX_AddUtf8NameHdr(p, name);
  if (p_cb->file_length != kUnknownLen) {
    OBX_AddLengthHdr(p, p_cb->file_length);
    maybe_need_amp(p_cb, p_cb->file_length);
  }
  if (OBX_PutReq(p_cb->obx_handle, FALSE, p) != OBX_SUCCESS) return false;
  p_cb->req_pending = TRUE;
  return true;
}

// Starts the next PUT: the file is read straight into the body space of a new packet, which saves
// a copy. The packet stays in p_pkt until bta_ftc_ci_read completes it with the number of bytes
// read.
void read_next(tBTA_FTC_CB* p_cb) {
  free_pkt(&p_cb->p_pkt);
  p_cb->p_pkt = OBX_HdrInit(p_cb->obx_handle, p_cb->peer_mtu);
  if (p_cb->p_pkt == nullptr) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
    return;
  }
  p_cb->p_start = OBX_AddBodyStart(p_cb->p_pkt, &p_cb->room);
  p_cb->cout_active = TRUE;
  co()->read(p_cb->fd, p_cb->p_start, p_cb->room, BTA_FTC_CI_READ_EVT, 0, p_cb->app_id);
}

// An abort asked while a call-out ran goes out now, or ends the transfer once answered.
bool abort_after_callin(tBTA_FTC_CB* p_cb) {
  if ((p_cb->aborting & ABORT_REQ) == 0) return false;
  free_pkt(&p_cb->p_pkt);
  if ((p_cb->aborting & ABORT_RSP) != 0) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, p_cb->local_err ? OBX_RSP_INTERNAL_SERVER_ERROR : OBX_RSP_GONE);
  } else if ((p_cb->aborting & ABORT_SENT) == 0 && !p_cb->req_pending) {
    bta_ftc_send_abort_req(p_cb);
  }
  return true;
}

// The resumed session's operation goes on with the file reopened where it
// stopped; one that cannot is aborted, so the server drops it too.
void resume_file_op(tBTA_FTC_CB* p_cb, const tBTA_FS_CI_RESUME_OP_EVT& r) {
  p_cb->resuming_op = FALSE;
  const bool ok = r.status == BTA_FS_CO_OK && r.fd >= 0 && r.p_file != nullptr && copy_text(&p_cb->p_name, r.p_file);
  LogMsg(kEvent, "FTC: resume of [%s] at 0x%x: %d", r.p_file != nullptr ? r.p_file : "", r.offset, ok);
  if (!ok) {
    // The call-out may have opened the file although something else failed, such as copying the
    // name, so the descriptor is closed here.
    if (r.fd >= 0) co()->close(r.fd, p_cb->app_id);
    p_cb->fd = -1;
    p_cb->aborting = ABORT_REQ;
    bta_ftc_send_abort_req(p_cb);
    return;
  }
  p_cb->fd = r.fd;
  p_cb->file_length = r.obj_len;
  p_cb->first_req_pkt = FALSE;
  // Tells the file side the sequence number before the next read, so that the chunk the server did
  // not take is read once more.
  if (p_cb->resume_back) co()->sess_ssn(p_cb->fd, p_cb->ssn, p_cb->app_id);
  p_cb->resume_back = FALSE;
  if (p_cb->obx_oper == OP_PUT_FILE) {
    read_next(p_cb);
  } else if (p_cb->obx_oper != OP_GET_FILE || !send_next_get(p_cb)) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
  }
}

// Continues after the file was opened: a put sends its first packet, a get the request kept in
// p_pkt. The descriptor is stored before the abort test, so an abort also closes the file and
// removes the one created for a get.
void bta_ftc_ci_open(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  p_cb->cout_active = FALSE;
  if (p_cb->resuming_op) {
    resume_file_op(p_cb, p_data->resume_op_evt);
    return;
  }
  const tBTA_FS_CI_OPEN_EVT& e = p_data->open_evt;
  if (e.status == BTA_FS_CO_OK) p_cb->fd = e.fd;
  if (p_cb->aborting & ABORT_REQ) {
    // Nothing was sent for this operation yet: it ends here.
    free_pkt(&p_cb->p_pkt);
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_GONE);
    return;
  }
  if (e.status != BTA_FS_CO_OK) {
    free_pkt(&p_cb->p_pkt);
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, e.status == BTA_FS_CO_EACCES ? OBX_RSP_UNAUTHORIZED : OBX_RSP_NOT_FOUND);
    return;
  }
  if (p_cb->obx_oper == OP_PUT_FILE) {
    p_cb->file_length = e.file_size;
    if (!send_first_put(p_cb)) run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
  } else if (p_cb->obx_oper == OP_GET_FILE) {
    BT_HDR* p = p_cb->p_pkt;
    // Cleared before sending, since the packet now belongs to the request and must not be freed by
    // a later clean-up.
    p_cb->p_pkt = nullptr;
    if (p == nullptr || !send_get(p_cb, p)) run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
  }
}

// Finishes the PUT with the data read. End of file makes it the final packet, even when it holds
// no bytes. A read error cannot just end the operation, because the server is waiting for more, so
// an abort is sent and local_err keeps the cause.
void bta_ftc_ci_read(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  p_cb->cout_active = FALSE;
  if (p_cb->obx_oper != OP_PUT_FILE || p_cb->p_pkt == nullptr) return;
  if (abort_after_callin(p_cb)) return;
  const tBTA_FS_CI_READ_EVT& e = p_data->read_evt;
  if (e.status != BTA_FS_CO_OK && e.status != BTA_FS_CO_EOF) {
    free_pkt(&p_cb->p_pkt);
    p_cb->local_err = TRUE;
    p_cb->aborting = ABORT_REQ;
    bta_ftc_send_abort_req(p_cb);
    return;
  }
  const bool last = e.status == BTA_FS_CO_EOF;
  OBX_AddBodyEnd(p_cb->p_pkt, p_cb->p_start, e.num_read, last);
  BT_HDR* p = p_cb->p_pkt;
  p_cb->p_pkt = nullptr;
  if (OBX_PutReq(p_cb->obx_handle, last, p) != OBX_SUCCESS) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
    return;
  }
  p_cb->req_pending = TRUE;
  tBTA_FTC d{};
  d.prog = {p_cb->file_length, e.num_read};
  report(p_cb, BTA_FTC_PROGRESS_EVT, &d);
}

// Continues a download once a body is on disk. The next GET is sent only now, so at most one body
// waits to be written. A write error after the final packet ends the transfer here; before it, the
// server must be told with an abort.
void bta_ftc_ci_write(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  p_cb->cout_active = FALSE;
  if (p_cb->obx_oper != OP_GET_FILE) return;
  if (abort_after_callin(p_cb)) return;
  free_pkt(&p_cb->p_pkt);
  if (p_data->write_evt.status != BTA_FS_CO_OK) {
    p_cb->local_err = TRUE;
    if (p_cb->final_pkt) {
      run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_INTERNAL_SERVER_ERROR);
    } else {
      p_cb->aborting = ABORT_REQ;
      bta_ftc_send_abort_req(p_cb);
    }
    return;
  }
  tBTA_FTC d{};
  d.prog = {p_cb->file_length, p_cb->room};
  report(p_cb, BTA_FTC_PROGRESS_EVT, &d);
  if (p_cb->final_pkt) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_OK);
  } else if (!send_next_get(p_cb)) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
  }
}

// While suspending, a write call-in is taken only while a suspend is asked.
void bta_ftc_ci_write_srm(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  if (p_cb->sus_state != SRM_SUSPEND) {
    p_cb->cout_active = FALSE;
    return;
  }
  p_cb->cout_active = FALSE;
  // Nothing further is requested or reported while suspending; only the packet is let go and an
  // error remembered.
  free_pkt(&p_cb->p_pkt);
  if (p_data->write_evt.status != BTA_FS_CO_OK) p_cb->local_err = TRUE;
}

// Handles one response of a download and owns p_pkt: each path frees it or keeps it in p_cb->p_pkt
// until its body is written. With an abort wanted, continue means the abort can go out now, while
// any other code means the server has already finished.
void bta_ftc_proc_get_rsp(tBTA_FTC_CB* p_cb, uint8_t code, BT_HDR* p_pkt) {
  if (p_cb->aborting & ABORT_REQ) {
    GKI_freebuf(p_pkt);
    if (code == OBX_RSP_CONTINUE) {
      bta_ftc_send_abort_req(p_cb);
    } else {
      run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_GONE);
    }
    return;
  }
  if (code != OBX_RSP_CONTINUE && code != OBX_RSP_OK) {
    GKI_freebuf(p_pkt);
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, code);
    return;
  }
  // Kept in the control block because the write completes later, and bta_ftc_ci_write must then
  // know whether to ask for more.
  p_cb->final_pkt = code == OBX_RSP_OK;
  if (p_cb->first_req_pkt && p_cb->pb_mode == kPbPullPhonebook) {
    tBTA_FTC d{};
    read_pb_params(p_pkt, &d.pb);
    report(p_cb, BTA_FTC_PHONEBOOK_EVT, &d);
    // No file is open when only the size was asked for, so there is nothing to write.
    if (p_cb->fd < 0) {
      p_cb->first_req_pkt = FALSE;
      GKI_freebuf(p_pkt);
      // Only the parameters were asked: the transfer ends, with an abort
      // when the server would go on.
      run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_OK);
      return;
    }
  }
  p_cb->first_req_pkt = FALSE;
  uint32_t len = 0;
  if (p_cb->file_length == kUnknownLen && OBX_ReadLengthHdr(p_pkt, &len)) {
    p_cb->file_length = len;
    maybe_need_amp(p_cb, len);
  }
  uint8_t* p_body = nullptr;
  uint16_t body_len = 0;
  BOOLEAN end = FALSE;
  const uint8_t n = OBX_ReadBodyHdr(p_pkt, &p_body, &body_len, &end);
  // A body length without data is a malformed response and ends the transfer.
  if (n != 0 && body_len != 0 && p_body == nullptr) {
    GKI_freebuf(p_pkt);
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_BAD_REQUEST);
    return;
  }
  if (n != 0 && body_len != 0) {
    // The packet stays until its body is written.
    free_pkt(&p_cb->p_pkt);
    p_cb->p_pkt = p_pkt;
    p_cb->room = body_len;
    p_cb->cout_active = TRUE;
    co()->write(p_cb->fd, p_body, body_len, BTA_FTC_CI_WRITE_EVT, 0, p_cb->app_id);
    return;
  }
  GKI_freebuf(p_pkt);
  if (p_cb->final_pkt) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_OK);
  } else if (!send_next_get(p_cb)) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, kInternalFail);
  }
}

// Passes listing data straight to the application, without a file. A first response without a body
// may be followed by more; later, or with the final code, a missing body ends the listing as no
// listing. The caller still owns the packet, and the data is valid only during the callback.
void bta_ftc_proc_list_data(tBTA_FTC_CB* p_cb, uint8_t code, BT_HDR* p_pkt) {
  LogMsg(kEvent, "first_req_pkt: %d ", p_cb->first_req_pkt);
  const bool first = p_cb->first_req_pkt;
  p_cb->first_req_pkt = FALSE;
  if (code != OBX_RSP_CONTINUE && code != OBX_RSP_OK) {
    report_list_end(p_cb, bta_ftc_convert_obx_to_ftc_status(code));
    // Code 0 only cleans up: the listing has its own event, and bta_ftc_trans_cmpl reports a
    // status for file transfers alone.
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, 0);
    return;
  }
  const bool pbap = p_cb->search_uuid == kUuidPbap;
  tBTA_FTC_PB_PARAM pb{};
  if (first && pbap) read_pb_params(p_pkt, &pb);
  uint8_t* p_body = nullptr;
  uint16_t body_len = 0;
  BOOLEAN end = FALSE;
  const bool has_body = OBX_ReadBodyHdr(p_pkt, &p_body, &body_len, &end) != 0 && p_body != nullptr;
  if (has_body) {
    tBTA_FTC d{};
    // The phonebook parameters go along with the first part only and live on this function's
    // stack, so the callback must copy what it keeps.
    d.list = {p_body, body_len, code == OBX_RSP_OK, BTA_FTC_OK, pbap && first ? &pb : nullptr};
    report(p_cb, BTA_FTC_LIST_EVT, &d);
  } else if (!(first && code == OBX_RSP_CONTINUE)) {
    report_list_end(p_cb, BTA_FTC_NO_LISTING);
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, 0);
    return;
  }
  if (code == OBX_RSP_OK) {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, 0);
  } else if (p_cb->aborting & ABORT_REQ) {
    bta_ftc_send_abort_req(p_cb);
  } else if (!send_next_get(p_cb)) {
    report_list_end(p_cb, BTA_FTC_FAIL);
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, 0);
  }
}

void bta_ftc_obx_get_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  p_cb->req_pending = FALSE;
  BT_HDR* p_pkt = p_data->obx.p_pkt;
  // The packet is taken out of the message, or bta_ftc_hdl_event would free it a second time.
  // bta_ftc_proc_get_rsp takes it over; after a listing it is freed below.
  p_data->obx.p_pkt = nullptr;
  const uint8_t code = p_data->obx.rsp_code;
  if (p_cb->obx_oper == OP_GET_FILE && p_pkt != nullptr) {
    bta_ftc_proc_get_rsp(p_cb, code, p_pkt);
    return;
  }
  if (p_cb->obx_oper == OP_GET_LIST && p_pkt != nullptr) bta_ftc_proc_list_data(p_cb, code, p_pkt);
  if (p_pkt != nullptr) GKI_freebuf(p_pkt);
}

void bta_ftc_obx_get_srm_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  if (p_cb->sus_state == SRM_SUSPEND) {
    bta_ftc_obx_get_rsp(p_cb, p_data);
    return;
  }
  free_pkt(&p_data->obx.p_pkt);
}

// Also receives the answer to a delete, which is sent as a PUT. For a file, continue asks for the
// next chunk and any other code ends the transfer; with an abort wanted, continue is the moment to
// send it.
void bta_ftc_obx_put_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  p_cb->req_pending = FALSE;
  free_pkt(&p_data->obx.p_pkt);
  const uint8_t code = p_data->obx.rsp_code;
  if (p_cb->obx_oper == OP_DELETE) {
    p_cb->obx_oper = OP_NONE;
    report_status(p_cb, BTA_FTC_REMOVE_EVT, bta_ftc_convert_obx_to_ftc_status(code));
    return;
  }
  if (p_cb->obx_oper != OP_PUT_FILE) return;
  p_cb->first_req_pkt = FALSE;
  if (p_cb->aborting & ABORT_REQ) {
    if (code == OBX_RSP_CONTINUE) {
      bta_ftc_send_abort_req(p_cb);
    } else {
      run(p_cb, BTA_FTC_TRANS_CMPL_EVT, OBX_RSP_GONE);
    }
    return;
  }
  if (code == OBX_RSP_CONTINUE) {
    read_next(p_cb);
  } else {
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, code);
  }
}

void send_listing(tBTA_FTC_CB* p_cb, const tAPI_OP* p_op);

// After a folder change, copy or move the current folder is listed when configured.
void list_current(tBTA_FTC_CB* p_cb) {
  // Only for file browsing sessions with no operation running, so the callers must clear obx_oper
  // first.
  if (p_bta_ft_cfg->auto_file_list && p_cb->search_uuid == kUuidFtp && p_cb->obx_oper == OP_NONE) {
    send_listing(p_cb, nullptr);
  }
}

void bta_ftc_obx_setpath_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  p_cb->req_pending = FALSE;
  free_pkt(&p_data->obx.p_pkt);
  const uint8_t oper = p_cb->obx_oper;
  if (oper != OP_CHDIR && oper != OP_MKDIR) return;
  // Cleared before the report and the listing; list_current does nothing while an operation is
  // set.
  p_cb->obx_oper = OP_NONE;
  const tBTA_FTC_STATUS status = p_data->obx.rsp_code == OBX_RSP_OK ? BTA_FTC_OK : BTA_FTC_FAIL;
  report_status(p_cb, oper == OP_CHDIR ? BTA_FTC_CHDIR_EVT : BTA_FTC_MKDIR_EVT, status);
  if (status == BTA_FTC_OK) list_current(p_cb);
}

void bta_ftc_obx_action_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  p_cb->req_pending = FALSE;
  free_pkt(&p_data->obx.p_pkt);
  if (p_cb->obx_oper < OP_COPY || p_cb->obx_oper > OP_PERMS) return;
  // Recovers the action from the operation: OP_MOVE minus OP_COPY is 1, and the same offset from
  // BTA_FTC_COPY_EVT gives the event to report.
  const uint8_t action = static_cast<uint8_t>(p_cb->obx_oper - OP_COPY);
  const uint8_t code = p_data->obx.rsp_code;
  const tBTA_FTC_STATUS status = code == OBX_RSP_OK ? BTA_FTC_OK : BTA_FTC_FAIL;
  LogMsg(kDebug, "bta_ftc_obx_action_rsp rsp_code:0x%x, status:%d", code, status);
  p_cb->obx_oper = OP_NONE;
  report_status(p_cb, static_cast<tBTA_FTC_EVT>(BTA_FTC_COPY_EVT + action), status);
  // A change of rights leaves the folder's entries as they are, so it does not cause a new
  // listing.
  if (status == BTA_FTC_OK && action != BTA_FTC_ACT_PERMISSION) list_current(p_cb);
}

// Lists a folder (no request: the current one) with a request's phonebook parameters.
void send_listing(tBTA_FTC_CB* p_cb, const tAPI_OP* p_op) {
  const bool pbap = p_cb->search_uuid == kUuidPbap;
  if (p_op != nullptr && p_op->value_len != 0xFFFF && p_op->value_len > 255) {
    // A search value longer than its one-byte length can say is refused, not sent cut.
    report_list_end(p_cb, BTA_FTC_FAIL);
    return;
  }
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kConnectSize);
  if (p == nullptr) {
    report_list_end(p_cb, BTA_FTC_FAIL);
    return;
  }
  OBX_AddTypeHdr(p, pbap ? "x-bt/vcard-listing" : "x-obex/folder-listing");
  const char* name = p_op != nullptr ? p_op->p_a : ".";
  // An empty name or a dot means the current folder, which is asked for by leaving out the name
  // header.
  if (name[0] != '\0' && std::strcmp(name, ".") != 0) OBX_AddUtf8NameHdr(p, name);
  if (pbap && p_op != nullptr) {
    // Large enough for each parameter at its longest: 3 for the order, 257 for the search value, 3
    // for the attribute and 4 each for count and offset, 271 in all.
    uint8_t params[300];
    uint8_t* q = params;
    if (p_op->order < 3) q = app_param(q, 1, p_op->order, 1);
    if (p_op->value_len != 0xFFFF) {
      *q++ = 2;
      *q++ = static_cast<uint8_t>(p_op->value_len);
      std::memcpy(q, p_op->p_b, p_op->value_len);
      q += p_op->value_len;
    }
    if (p_op->attribute < 3) q = app_param(q, 3, p_op->attribute, 1);
    if (p_op->max_list != 0xFFFF) q = app_param(q, 4, p_op->max_list, 2);
    if (p_op->offset != 0) q = app_param(q, 5, p_op->offset, 2);
    if (q != params) OBX_AddByteStrHdr(p, OBX_HI_APP_PARMS, params, static_cast<uint16_t>(q - params));
  }
  p_cb->obx_oper = OP_GET_LIST;
  p_cb->first_req_pkt = TRUE;
  if (!send_get(p_cb, p)) {
    // The operation was set before sending, so it must be undone here, or later requests would
    // find the client busy.
    p_cb->obx_oper = OP_NONE;
    report_list_end(p_cb, BTA_FTC_FAIL);
  }
}

void bta_ftc_listdir(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  if (p_cb->obx_oper != OP_NONE || p_cb->search_uuid == kUuidOpp) {
    report_list_end(p_cb, BTA_FTC_FAIL);
    return;
  }
  send_listing(p_cb, &p_data->op);
}

// A SETPATH of an operation: its event with status 1 when it cannot go.
void send_setpath(tBTA_FTC_CB* p_cb, uint8_t oper, uint8_t flags, const char* p_name, tBTA_FTC_EVT event) {
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kConnectSize);
  if (p == nullptr) {
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  if (p_name != nullptr) OBX_AddUtf8NameHdr(p, p_name);
  p_cb->obx_oper = oper;
  if (OBX_SetPathReq(p_cb->obx_handle, flags, p) != OBX_SUCCESS) {
    p_cb->obx_oper = OP_NONE;
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  p_cb->req_pending = TRUE;
}

void bta_ftc_chdir(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tAPI_OP& o = p_data->op;
  if (p_cb->obx_oper != OP_NONE || p_cb->search_uuid == kUuidOpp) {
    report_status(p_cb, BTA_FTC_CHDIR_EVT, BTA_FTC_FAIL);
    return;
  }
  if (o.flag == BTA_FTC_FLAG_BACKUP) {
    send_setpath(p_cb, OP_CHDIR, 0x03, nullptr, BTA_FTC_CHDIR_EVT);
  } else {
    send_setpath(p_cb, OP_CHDIR, 0x02, o.p_a, BTA_FTC_CHDIR_EVT);
  }
}

void bta_ftc_mkdir(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tAPI_OP& o = p_data->op;
  if (o.p_a[0] == '\0') {
    report_status(p_cb, BTA_FTC_MKDIR_EVT, BTA_FTC_NOT_FOUND);
    return;
  }
  if (p_cb->obx_oper != OP_NONE || p_cb->search_uuid != kUuidFtp) {
    report_status(p_cb, BTA_FTC_MKDIR_EVT, BTA_FTC_BUSY);
    return;
  }
  send_setpath(p_cb, OP_MKDIR, 0x00, o.p_a, BTA_FTC_MKDIR_EVT);
}

// A final PUT with a name and no body is how OBEX deletes an object; the answer comes to
// bta_ftc_obx_put_rsp, which tells it apart by OP_DELETE.
void bta_ftc_remove(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  if (p_cb->obx_oper != OP_NONE || p_cb->search_uuid != kUuidFtp) {
    report_status(p_cb, BTA_FTC_REMOVE_EVT, BTA_FTC_BUSY);
    return;
  }
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kConnectSize);
  if (p == nullptr) {
    report_status(p_cb, BTA_FTC_REMOVE_EVT, BTA_FTC_FAIL);
    return;
  }
  OBX_AddUtf8NameHdr(p, p_data->op.p_a);
  p_cb->obx_oper = OP_DELETE;
  if (OBX_PutReq(p_cb->obx_handle, TRUE, p) != OBX_SUCCESS) {
    p_cb->obx_oper = OP_NONE;
    report_status(p_cb, BTA_FTC_REMOVE_EVT, BTA_FTC_FAIL);
    return;
  }
  p_cb->req_pending = TRUE;
}

void bta_ftc_api_action(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tAPI_OP& o = p_data->op;
  const uint8_t action = o.flag;
  // An action out of range is reported under the copy event, so the event number stays inside the
  // known set.
  const auto event = static_cast<tBTA_FTC_EVT>(BTA_FTC_COPY_EVT + (action <= BTA_FTC_ACT_PERMISSION ? action : 0));
  if (action > BTA_FTC_ACT_PERMISSION || p_cb->obx_oper != OP_NONE || p_cb->search_uuid != kUuidFtp) {
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  BT_HDR* p = OBX_HdrInit(p_cb->obx_handle, kConnectSize);
  if (p == nullptr) {
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  OBX_AddUtf8NameHdr(p, o.p_a);
  // Only a change of rights carries permissions; copy and move carry a destination name instead.
  if (action == BTA_FTC_ACT_PERMISSION) {
    OBX_AddPermissionHdr(p, o.perms[0], o.perms[1], o.perms[2]);
  } else {
    OBX_AddUtf8DestNameHdr(p, o.p_b);
  }
  p_cb->obx_oper = static_cast<uint8_t>(OP_COPY + action);
  if (OBX_ActionReq(p_cb->obx_handle, action, p) != OBX_SUCCESS) {
    p_cb->obx_oper = OP_NONE;
    report_status(p_cb, event, BTA_FTC_FAIL);
    return;
  }
  p_cb->req_pending = TRUE;
}

// Answers a challenge for whichever side asked, the imaging client or the OBEX session. Password
// and user id are cut to the lengths OBEX allows, not refused.
void bta_ftc_send_authrsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tAPI_OP& o = p_data->op;
  if (p_cb->bic_handle != kImagingNone) {
    bridge()->p_authrsp(o.p_a, o.p_b);
    return;
  }
  if (p_cb->obx_handle == OBX_HANDLE_NULL) return;
  const size_t pw = std::strlen(o.p_a), uid = std::strlen(o.p_b);
  OBX_AuthResponse(p_cb->obx_handle, reinterpret_cast<const uint8_t*>(o.p_a),
                   static_cast<uint8_t>(std::min<size_t>(pw, OBX_MAX_AUTH_KEY_SIZE)),
                   reinterpret_cast<const uint8_t*>(o.p_b),
                   static_cast<uint8_t>(std::min<size_t>(uid, OBX_MAX_AUTH_USER_SIZE)), FALSE);
}

// Marks the abort and sends it only if nothing is outstanding; otherwise the call-in or the
// response carries it on. The first packet of a put is the exception, where the abort goes out
// without waiting for the response. A second abort changes nothing.
void bta_ftc_abort(tBTA_FTC_CB* p_cb, tDATA*) {
  if (p_cb->obx_oper == OP_NONE || (p_cb->aborting & ABORT_REQ)) return;
  p_cb->aborting = ABORT_REQ;
  // With a call-out running its call-in goes on from here.
  if (p_cb->cout_active) return;
  if (!p_cb->req_pending || (p_cb->obx_oper == OP_PUT_FILE && p_cb->first_req_pkt)) bta_ftc_send_abort_req(p_cb);
}

// Ends the operation after the peer confirmed the abort. If a file call-out is still running, only
// the bit is set, and its call-in finishes the transfer through abort_after_callin.
void bta_ftc_obx_abort_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  free_pkt(&p_data->obx.p_pkt);
  stop_rsp_timer(p_cb);
  p_cb->aborting |= ABORT_RSP;
  p_cb->sus_state = SRM_NORMAL;
  p_cb->req_pending = FALSE;
  if (p_cb->obx_oper == OP_NONE || p_cb->cout_active) return;  // a call-in ends it
  if (p_cb->obx_oper == OP_GET_LIST) {
    report_list_end(p_cb, BTA_FTC_ABORTED);
    run(p_cb, BTA_FTC_TRANS_CMPL_EVT, 0);
    return;
  }
  run(p_cb, BTA_FTC_TRANS_CMPL_EVT, p_cb->local_err ? OBX_RSP_INTERNAL_SERVER_ERROR : OBX_RSP_GONE);
}

// The common end of a transfer. The file is closed, and a failed download removed, before the
// application hears of it. The report comes before the name is freed and the operation cleared,
// because closing and reporting both depend on them.
void bta_ftc_trans_cmpl(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const uint8_t code = p_data->obx.rsp_code;
  const uint8_t oper = p_cb->obx_oper;
  if (oper == OP_PUT_FILE || oper == OP_GET_FILE) {
    const tBTA_FTC_STATUS status = bta_ftc_convert_obx_to_ftc_status(code == kInternalFail ? uint8_t{OBX_RSP_BAD_REQUEST} : code);
    if (oper == OP_GET_FILE && status != BTA_FTC_OK) {
      LogMsg(kWarn, "FTC: Get File Operation Aborted or Error [%s], status 0x%02x",
             p_cb->p_name != nullptr ? p_cb->p_name : "", code);
    }
    close_file(p_cb, status != BTA_FTC_OK, "FTC: Remove ABORTED Get File Operation [%s], status 0x%02x");
    report_status(p_cb, oper == OP_PUT_FILE ? BTA_FTC_PUTFILE_EVT : BTA_FTC_GETFILE_EVT, status);
  }
  // Puts the link criteria back after a transfer that may have asked for the high-speed link.
  if (p_cb->switch_mode == 0 && p_cb->obx_handle != OBX_HANDLE_NULL) {
    OBX_ChangeCriteria(p_cb->obx_handle, kCriteriaAmp | kAutoSwitch);
  }
  free_pkt(&p_cb->p_pkt);
  free_name(p_cb);
  p_cb->req_pending = FALSE;
  p_cb->obx_oper = OP_NONE;
  p_cb->aborting = 0;
  p_cb->local_err = FALSE;
  p_cb->pb_mode = 0;
}

// Finishes the close only when neither a search nor a file call-out is running. Otherwise its
// result arrives in ST_CLOSING, and the entry there completes the close.
void bta_ftc_close(tBTA_FTC_CB* p_cb, tDATA*) {
  if (!p_cb->sdp_pending && !p_cb->cout_active) run(p_cb, BTA_FTC_CLOSE_CMPL_EVT);
}

void bta_ftc_open_fail(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  // Keeps a more exact reason set earlier, such as lack of resources.
  if (p_cb->close_status == BTA_FTC_CLOSE_OK) p_cb->close_status = BTA_FTC_CLOSE_NO_SERVICE;
  bta_ftc_close(p_cb, p_data);
}

// Handles two answers under one event: the session response, which only prepares things, and the
// connect response, which opens the connection. The open event goes out first, then the link type,
// and the automatic listing last, so the application knows of the connection before it gets data.
void bta_ftc_obx_conn_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tOBX_EVT_MSG& m = p_data->obx;
  LogMsg(kDebug, "bta_ftc_obx_conn_rsp obx_event=%d", m.obx_event);
  free_pkt(&p_data->obx.p_pkt);
  if (m.obx_event == OBX_SESSION_RSP_EVT) {
    keep_session(p_cb, m.param.sess.p_sess_info);
    LogMsg(kDebug, "client cb p_sess_info:0x%x obj_offset:x%x", p_cb->p_sess_info != nullptr ? 1 : 0,
           m.param.sess.obj_offset);
    const bool resuming = p_cb->nonce == kResumeNonce;
    if (!resuming) p_cb->obx_oper = OP_NONE;
    // The subtraction is cut to one byte so that it survives the wrap: own number 0 against the
    // server's 255 still gives 1.
    const bool stepped_back = static_cast<uint8_t>(p_cb->ssn - m.param.sess.ssn) == 1;
    p_cb->ssn = m.param.sess.ssn;
    // On a resume the call-out fills in the stored operation, so this must come before the tests
    // of obx_oper below. It passes the sequence number just taken over.
    session_info(p_cb, TRUE, resuming ? &p_cb->obx_oper : &p_cb->scratch);
    // The server had not taken the last PUT: its chunk goes again. (A GET
    // asked again brings its chunk again; what was written stays.)
    p_cb->resume_back = resuming && stepped_back && p_cb->obx_oper == OP_PUT_FILE;
    // The state table has already moved to ST_CONN; the connection is not open until the connect
    // response, so the state goes back.
    if (m.param.sess.sess_op == 0 || m.param.sess.sess_op == 3) p_cb->state = ST_W4_CONN;
    if (resuming && p_cb->obx_oper != OP_NONE) {
      p_cb->resuming_op = TRUE;
      p_cb->cout_active = TRUE;
      co()->resume_op(m.param.sess.obj_offset, BTA_FTC_CI_OPEN_EVT, p_cb->app_id);
    }
    return;
  }
  p_cb->peer_mtu = m.param.conn.mtu;
  LogMsg(kDebug, "bta_ftc_obx_conn_rsp peer_mtu=%d obx_oper:0x%x", p_cb->peer_mtu, p_cb->obx_oper);
  tBTA_FTC d{};
  if (p_cb->search_uuid == kUuidOpp) {
    d.open.service = BTA_FTC_SVC_OPP;
    LogMsg(kEvent, "[BTA FTC]OPP Service Id ");
  } else if (p_cb->search_uuid == kUuidPbap) {
    d.open.service = BTA_FTC_SVC_PBAP;
    LogMsg(kEvent, "[BTA FTC]PBAP Service Id ");
  } else {
    d.open.service = BTA_FTC_SVC_FTP;
    LogMsg(kEvent, "[BTA FTC]FTP Service Id ");
  }
  if (p_cb->p_sess_info == nullptr) session_info(p_cb, TRUE, nullptr);
  p_cb->suspended = FALSE;
  bta_sys_conn_open(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
  d.open.version = p_cb->version;
  report(p_cb, BTA_FTC_OPEN_EVT, &d);
  tBTA_FTC link{};
  if (OBX_GetControllerId(p_cb->obx_handle) != 0) {
    LogMsg(kDebug, "BTA FTC informs DM/PM that it's opened over AMP");
    bta_sys_amp(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
    p_cb->pm_state = 2;
    link.link = 12;
  } else {
    link.link = 11;
  }
  report(p_cb, BTA_FTC_LINK_TYPE_EVT, &link);
  apply_switch_mode(p_cb);
  if (d.open.service == BTA_FTC_SVC_FTP) list_current(p_cb);
}

// The peer agreed to suspend. The record is copied before suspend_op stores it, and the timer is
// stopped because the answer has come.
void bta_ftc_obx_sess_rsp(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tOBX_SESS_EVT& s = p_data->obx.param.sess;
  LogMsg(kDebug, "bta_ftc_obx_sess_rsp obx_event=%d sess_op:%d, ssn:%d", p_data->obx.obx_event, s.sess_op, s.ssn);
  free_pkt(&p_data->obx.p_pkt);
  stop_rsp_timer(p_cb);
  keep_session(p_cb, s.p_sess_info);
  LogMsg(kDebug, "client cb p_sess_info:0x%x", p_cb->p_sess_info != nullptr ? 1 : 0);
  uint32_t timeout = s.timeout, offset = 0;
  suspend_op(p_cb, s.ssn, &timeout, &offset);
}

// The session was suspended while connected, without a request from here. File transfers and
// listings keep their operation for the resume; any other is dropped and its sequence number
// stepped back by one, with 0 becoming 255.
void bta_ftc_suspended(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  const tOBX_EVT_MSG& m = p_data->obx;
  free_pkt(&p_data->obx.p_pkt);
  if (m.obx_event != OBX_SUSPENDED_EVT) return;
  const tOBX_SESS_EVT& s = m.param.sess;
  LogMsg(kDebug, "bta_ftc_suspended obx_event=%d sess_op:%d, ssn:%d, obx_oper:%d", m.obx_event, s.sess_op, s.ssn,
         p_cb->obx_oper);
  uint8_t ssn = s.ssn;
  if (p_cb->obx_oper != OP_GET_FILE && p_cb->obx_oper != OP_PUT_FILE && p_cb->obx_oper != OP_GET_LIST) {
    ssn = static_cast<uint8_t>(ssn - 1);
    p_cb->obx_oper = OP_NONE;
  }
  p_cb->suspended = TRUE;
  keep_session(p_cb, s.p_sess_info);
  uint32_t timeout = s.timeout, info = 0;
  suspend_op(p_cb, ssn, &timeout, &info);
}

// The realm points into the packet, so the packet is freed only after the callback. Without a
// packet an empty realm is reported.
void bta_ftc_obx_password(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  tBTA_FTC d{};
  uint8_t charset = 0, option = 0;
  uint8_t* p_realm = nullptr;
  uint8_t len = 0;
  if (p_data->obx.p_pkt != nullptr) OBX_ReadChallenge(p_data->obx.p_pkt, &charset, &p_realm, &len, &option);
  d.auth = {p_realm, len, charset, static_cast<BOOLEAN>((option & 1) != 0)};
  report(p_cb, BTA_FTC_AUTH_EVT, &d);
  free_pkt(&p_data->obx.p_pkt);
}

void bta_ftc_obx_timeout(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  free_pkt(&p_data->obx.p_pkt);
  if (p_cb->bic_handle != kImagingNone) {
    p_cb->bic_handle = kImagingNone;
    return;
  }
  // A timeout with no operation running on an open connection is not a reason to close it.
  if (p_cb->obx_oper == OP_NONE && p_cb->state == ST_CONN) return;
  p_cb->close_status = BTA_FTC_CLOSE_TIMEOUT;
  if (p_cb->obx_handle != OBX_HANDLE_NULL) OBX_DisconnectReq(p_cb->obx_handle, nullptr);
  // Set by hand so that the close event below takes the closing state's entry, which also waits
  // for a running call-out.
  p_cb->state = ST_CLOSING;
  run(p_cb, BTA_FTC_OBX_CLOSE_EVT);
}

void bta_ftc_ignore_obx(tBTA_FTC_CB*, tDATA* p_data) { free_pkt(&p_data->obx.p_pkt); }

// Returns the block to idle after a connection, and finishes a disable that was waiting for that.
// A suspended download is closed without being removed; any other partial one is deleted. The file
// must be dealt with before obx_oper and p_name are cleared.
void bta_ftc_initialize(tBTA_FTC_CB* p_cb, tDATA*) {
  stop_rsp_timer(p_cb);
  if (!p_cb->suspended) close_file(p_cb, true, "FTC: Remove ABORTED Get File Operation [%s], status 0x%02x");
  if (p_cb->fd >= 0) {
    co()->close(p_cb->fd, p_cb->app_id);
    p_cb->fd = -1;
  }
  free_pkt(&p_cb->p_pkt);
  free_name(p_cb);
  p_cb->obx_oper = OP_NONE;
  p_cb->req_pending = FALSE;
  p_cb->aborting = 0;
  p_cb->local_err = FALSE;
  p_cb->cout_active = FALSE;
  p_cb->sus_state = SRM_NORMAL;
  p_cb->obx_handle = OBX_HANDLE_NULL;
  // Set by bta_ftc_set_disable, either just before this call when idle or earlier, when a
  // connection had to be closed first.
  if (p_cb->disabling) {
    p_cb->disabling = FALSE;
    if (p_cb->sdp_handle != 0) {
      SDP_DeleteRecord(p_cb->sdp_handle);
      bta_sys_remove_uuid(kUuidPce);
      p_cb->sdp_handle = 0;
    }
    p_cb->enabled = FALSE;
    run(p_cb, BTA_FTC_DISABLE_CMPL_EVT);
  }
}

// Last step of each close. The suspended flag is read by the clean-up and again for the stored
// session, so it is cleared only after both. The application hears of the close when the block is
// already idle.
void bta_ftc_close_complete(tBTA_FTC_CB* p_cb, tDATA*) {
  const uint8_t status = p_cb->close_status;
  bta_ftc_initialize(p_cb, nullptr);
  if (bridge() != nullptr) bridge()->p_freexml();
  bta_sys_conn_close(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
  // A suspended session stays stored for its resume.
  if (!p_cb->suspended) session_info(p_cb, FALSE, nullptr);
  p_cb->suspended = FALSE;
  report_status(p_cb, BTA_FTC_CLOSE_EVT, status);
}

void bta_ftc_bic_put(tBTA_FTC_CB* p_cb, tDATA* p_data) {
  if (p_cb->bic_handle == kImagingNone) return;
  if (p_cb->bic_open) {
    bridge()->p_putact(p_data->op.p_a);
  } else {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_FAIL);  // not open yet
  }
}
void bta_ftc_bic_abort(tBTA_FTC_CB* p_cb, tDATA*) {
  if (p_cb->bic_handle != kImagingNone) bridge()->p_abortact();
}

void bta_ftc_set_disable(tBTA_FTC_CB* p_cb, tDATA*) { p_cb->disabling = TRUE; }

// A peer did not answer in time. When connected, a disconnect is sent and the timer started again
// for its answer. In the closing state the driver has already set ST_IDLE, so no second disconnect
// goes out and the next action completes the close.
void bta_ftc_rsp_timeout(tBTA_FTC_CB* p_cb, tDATA*) {
  LogMsg(kWarn, "FTC: no answer in time, state %d", p_cb->state);
  p_cb->obx_oper = OP_NONE;
  p_cb->aborting = 0;
  p_cb->cout_active = FALSE;
  if (bridge() != nullptr) bridge()->p_freexml();
  if (p_cb->obx_handle != OBX_HANDLE_NULL && p_cb->state != ST_IDLE) {
    OBX_DisconnectReq(p_cb->obx_handle, nullptr);
    if (p_cb->state == ST_CONN) {
      p_cb->state = ST_CLOSING;
      start_rsp_timer(p_cb, p_bta_ft_cfg->stop_tout);
    }
  }
}

using tACTION = void (*)(tBTA_FTC_CB*, tDATA*);
constexpr tACTION bta_ftc_action[] = {
    bta_ftc_init_open,      bta_ftc_start_client,   bta_ftc_stop_client,     bta_ftc_init_getfile,
    bta_ftc_init_putfile,   bta_ftc_listdir,        bta_ftc_chdir,           bta_ftc_mkdir,
    bta_ftc_remove,         bta_ftc_send_authrsp,   bta_ftc_ci_write,        bta_ftc_ci_read,
    bta_ftc_ci_open,        bta_ftc_ci_resume,      bta_ftc_obx_sess_rsp,    bta_ftc_obx_get_srm_rsp,
    bta_ftc_ci_write_srm,   bta_ftc_suspended,      bta_ftc_obx_conn_rsp,    bta_ftc_close,
    bta_ftc_open_fail,      bta_ftc_obx_abort_rsp,  bta_ftc_obx_password,    bta_ftc_obx_timeout,
    bta_ftc_obx_put_rsp,    bta_ftc_obx_get_rsp,    bta_ftc_obx_setpath_rsp, bta_ftc_trans_cmpl,
    bta_ftc_free_db,        bta_ftc_ignore_obx,     bta_ftc_find_service,    bta_ftc_initialize,
    bta_ftc_close_complete, bta_ftc_bic_put,        bta_ftc_bic_abort,       bta_ftc_set_disable,
    bta_ftc_abort,          bta_ftc_api_action,     bta_ftc_obx_action_rsp,  bta_ftc_rsp_timeout,
};
// The numbers index bta_ftc_action. The assertion below checks only the counts, so a swapped pair
// would compile and run the wrong action. IGN stays last, as it has no function.
enum : uint8_t {
  INIT_OPEN, START_CLIENT, STOP_CLIENT, INIT_GETFILE, INIT_PUTFILE, LISTDIR, CHDIR, MKDIR, REMOVE, SEND_AUTHRSP,
  CI_WRITE, CI_READ, CI_OPEN, CI_RESUME, OBX_SESS_RSP, OBX_GET_SRM_RSP, CI_WRITE_SRM, SUSPENDED, OBX_CONN_RSP,
  CLOSE, OPEN_FAIL, OBX_ABORT_RSP, OBX_PASSWORD, OBX_TIMEOUT, OBX_PUT_RSP, OBX_GET_RSP, OBX_SETPATH_RSP,
  TRANS_CMPL, FREE_DB, IGNORE_OBX, FIND_SERVICE, INITIALIZE, CLOSE_COMPLETE, BIC_PUT, BIC_ABORT, SET_DISABLE,
  ABORT, API_ACTION, OBX_ACTION_RSP, RSP_TIMEOUT, IGN,
};
static_assert(IGN == 40 && sizeof bta_ftc_action / sizeof bta_ftc_action[0] == 40);

// Up to two actions, run in order, and the next state. The second is looked at only when the first
// is not IGN.
struct Row {
  uint8_t a1, a2, next;
};
using StateTbl = Row[kNumEvents];
constexpr uint8_t I = ST_IDLE, W = ST_W4_CONN, C = ST_CONN, S = ST_SUSPENDING, X = ST_CLOSING;

// Entries stand four to a line in event order, so event 0x0E is the third entry of the fourth
// line. Idle accepts only disable and open; late OBEX events just have their packets freed.
constexpr StateTbl bta_ftc_st_idle = {
    {SET_DISABLE, INITIALIZE, I}, {INIT_OPEN, FIND_SERVICE, W}, {IGN, IGN, I},        {IGN, IGN, I},
    {IGN, IGN, I},                {IGN, IGN, I},                {IGN, IGN, I},        {IGN, IGN, I},
    {IGN, IGN, I},                {IGN, IGN, I},                {IGN, IGN, I},        {IGN, IGN, I},
    {IGNORE_OBX, IGN, I},         {IGN, IGN, I},                {IGN, IGN, I},        {IGN, IGN, I},
    {IGN, IGN, I},                {IGN, IGN, I},                {IGN, IGN, I},        {IGN, IGN, I},
    {IGNORE_OBX, IGN, I},         {IGNORE_OBX, IGN, I},         {IGNORE_OBX, IGN, I}, {IGNORE_OBX, IGN, I},
    {IGNORE_OBX, IGN, I},         {IGNORE_OBX, IGN, I},         {IGNORE_OBX, IGN, I}, {IGNORE_OBX, IGN, I},
    {IGN, IGN, I},                {IGN, IGN, I},                {IGN, IGN, I},        {IGN, IGN, I},
};
// The three search results share FREE_DB and differ in what follows: connect, close or search the
// next service. Puts, aborts and authentication answers here serve an imaging connection.
constexpr StateTbl bta_ftc_st_w4_conn = {
    {SET_DISABLE, STOP_CLIENT, X}, {IGN, IGN, W},            {STOP_CLIENT, IGN, X},      {BIC_PUT, IGN, W},
    {IGN, IGN, W},                 {IGN, IGN, W},            {IGN, IGN, W},              {IGN, IGN, W},
    {IGN, IGN, W},                 {SEND_AUTHRSP, IGN, W},   {BIC_ABORT, IGN, W},        {IGN, IGN, W},
    {IGNORE_OBX, IGN, W},          {CI_RESUME, IGN, W},      {FREE_DB, START_CLIENT, W}, {FREE_DB, CLOSE, X},
    {FREE_DB, FIND_SERVICE, W},    {IGN, IGN, W},            {IGN, IGN, W},              {IGN, IGN, W},
    {OBX_CONN_RSP, IGN, C},        {IGNORE_OBX, IGN, W},     {OBX_TIMEOUT, IGN, W},      {OBX_PASSWORD, IGN, W},
    {OPEN_FAIL, IGN, X},           {IGNORE_OBX, IGN, W},     {IGNORE_OBX, IGN, W},       {IGNORE_OBX, IGN, W},
    {IGN, IGN, W},                 {CLOSE_COMPLETE, IGN, I}, {IGN, IGN, I},              {IGN, IGN, I},
};
// The connect event appears here as SUSPENDED, since an open connection can receive it only for a
// session change.
constexpr StateTbl bta_ftc_st_connected = {
    {SET_DISABLE, STOP_CLIENT, X}, {IGN, IGN, C},            {STOP_CLIENT, IGN, X},   {INIT_PUTFILE, IGN, C},
    {INIT_GETFILE, IGN, C},        {LISTDIR, IGN, C},        {CHDIR, IGN, C},         {MKDIR, IGN, C},
    {REMOVE, IGN, C},              {SEND_AUTHRSP, IGN, C},   {ABORT, IGN, C},         {API_ACTION, IGN, C},
    {OBX_ACTION_RSP, IGN, C},      {IGN, IGN, C},            {IGN, IGN, C},           {IGN, IGN, C},
    {IGN, IGN, C},                 {CI_WRITE, IGN, C},       {CI_READ, IGN, C},       {CI_OPEN, IGN, C},
    {SUSPENDED, IGN, C},           {OBX_ABORT_RSP, IGN, C},  {OBX_TIMEOUT, IGN, C},   {OBX_PASSWORD, IGN, C},
    {CLOSE, IGN, X},               {OBX_PUT_RSP, IGN, C},    {OBX_GET_RSP, IGN, C},   {OBX_SETPATH_RSP, IGN, C},
    {TRANS_CMPL, IGN, C},          {IGN, IGN, C},            {IGN, IGN, I},           {RSP_TIMEOUT, IGN, C},
};
// Takes no new requests, but lets a running transfer's responses and call-ins through until the
// session is stored. A timeout leads to ST_CLOSING.
constexpr StateTbl bta_ftc_st_suspending = {
    {SET_DISABLE, STOP_CLIENT, X}, {IGN, IGN, S},            {STOP_CLIENT, IGN, X},     {IGN, IGN, S},
    {IGN, IGN, S},                 {IGN, IGN, S},            {IGN, IGN, S},             {IGN, IGN, S},
    {IGN, IGN, S},                 {IGN, IGN, S},            {IGN, IGN, S},             {IGN, IGN, S},
    {IGN, IGN, S},                 {IGN, IGN, S},            {IGN, IGN, S},             {IGN, IGN, S},
    {IGN, IGN, S},                 {CI_WRITE_SRM, IGN, S},   {CI_READ, IGN, S},         {CI_OPEN, IGN, S},
    {OBX_SESS_RSP, IGN, X},        {OBX_ABORT_RSP, IGN, S},  {OBX_TIMEOUT, IGN, S},     {IGNORE_OBX, IGN, S},
    {CLOSE, IGN, X},               {OBX_PUT_RSP, IGN, S},    {OBX_GET_SRM_RSP, IGN, S}, {IGNORE_OBX, IGN, S},
    {IGN, IGN, S},                 {IGN, IGN, S},            {IGN, IGN, I},             {RSP_TIMEOUT, IGN, X},
};
// A search result or a file call-in arriving here is what the close was waiting for. A disable is
// only noted and carried out by bta_ftc_initialize.
constexpr StateTbl bta_ftc_st_closing = {
    {SET_DISABLE, IGN, X},    {IGN, IGN, X},            {IGN, IGN, X},            {IGN, IGN, X},
    {IGN, IGN, X},            {IGN, IGN, X},            {IGN, IGN, X},            {IGN, IGN, X},
    {IGN, IGN, X},            {IGN, IGN, X},            {IGN, IGN, X},            {IGN, IGN, X},
    {IGNORE_OBX, IGN, X},     {IGN, IGN, X},            {FREE_DB, CLOSE, X},      {FREE_DB, CLOSE, X},
    {FREE_DB, CLOSE, X},      {CLOSE_COMPLETE, IGN, I}, {CLOSE_COMPLETE, IGN, I}, {CLOSE_COMPLETE, IGN, I},
    {IGNORE_OBX, IGN, X},     {OBX_ABORT_RSP, IGN, X},  {OBX_TIMEOUT, IGN, X},    {IGNORE_OBX, IGN, X},
    {CLOSE, IGN, X},          {IGNORE_OBX, IGN, X},     {IGNORE_OBX, IGN, X},     {IGNORE_OBX, IGN, X},
    {IGN, IGN, X},            {CLOSE_COMPLETE, IGN, I}, {IGN, IGN, I},            {RSP_TIMEOUT, CLOSE_COMPLETE, I},
};
constexpr const StateTbl* bta_ftc_st_tbl[] = {&bta_ftc_st_idle, &bta_ftc_st_w4_conn, &bta_ftc_st_connected,
                                              &bta_ftc_st_suspending, &bta_ftc_st_closing};

// Copies the row and sets the state before the actions, so an action may run further events or
// override the state. The second action still comes from the copied row, even if the first has
// changed the state.
void bta_ftc_sm_execute(tBTA_FTC_CB* p_cb, uint16_t event, tDATA* p_data) {
  const uint8_t ev = static_cast<uint8_t>(event & 0xFF);
  if (ev >= kNumEvents || p_cb->state > ST_CLOSING) return;
  const Row row = (*bta_ftc_st_tbl[p_cb->state])[ev];
  p_cb->state = row.next;
  if (row.a1 == IGN) return;
  bta_ftc_action[row.a1](p_cb, p_data);
  if (row.a2 != IGN) bta_ftc_action[row.a2](p_cb, p_data);
}

// Publishes the phonebook client's record. Failing to add the service class removes the record
// again, and the handle stays 0, which tells the clean-up that there is nothing to delete. The
// name's length includes its terminating zero.
void bta_ftc_sdp_register(tBTA_FTC_CB* p_cb) {
  p_cb->sdp_handle = SDP_CreateRecord();
  if (p_cb->sdp_handle == 0) {
    LogMsg(kWarn, "FTC SDP: Unable to register PBAP PCE Service");
    return;
  }
  const uint16_t uuid = kUuidPce, browse = 0x1002;
  if (!SDP_AddServiceClassIdList(p_cb->sdp_handle, 1, &uuid)) {
    SDP_DeleteRecord(p_cb->sdp_handle);
    p_cb->sdp_handle = 0;
    LogMsg(kError, "bta_ftc_sdp_register FAILED");
    return;
  }
  const char* name = p_bta_ft_cfg->pce_name != nullptr ? p_bta_ft_cfg->pce_name : "";
  SDP_AddAttribute(p_cb->sdp_handle, 0x0100, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(std::strlen(name) + 1),
                   reinterpret_cast<const uint8_t*>(name));
  SDP_AddProfileDescriptorList(p_cb->sdp_handle, kUuidPce, 0x0100);
  SDP_AddUuidSequence(p_cb->sdp_handle, 0x0005, 1, &browse);
  bta_sys_add_uuid(kUuidPce);
  LogMsg(kDebug, "FTC:  SDP Registered (handle 0x%08x)", p_cb->sdp_handle);
}

// Entry point for the module's messages. Enabling, link moves and the switch mode are handled here
// because they do not depend on the state; the rest goes to the tables once the module is enabled.
// Enabling twice keeps the running state and just reports again.
BOOLEAN bta_ftc_hdl_event(BT_HDR* p_msg) {
  tBTA_FTC_CB* p_cb = &bta_ftc_cb;
  auto* p_data = reinterpret_cast<tDATA*>(p_msg);
  switch (p_msg->event) {
    case BTA_FTC_API_ENABLE_EVT:
      if (!p_cb->enabled) {
        *p_cb = tBTA_FTC_CB{};
        p_cb->p_cback = p_data->enable.p_cback;
        p_cb->app_id = p_data->enable.app_id;
        p_cb->bic_handle = kImagingNone;
        p_cb->fd = -1;
        p_cb->enabled = TRUE;
        if (p_bta_ft_cfg->pce_features != 0) bta_ftc_sdp_register(p_cb);
      }
      report(p_cb, BTA_FTC_ENABLE_EVT, nullptr);
      return TRUE;
    case BTA_FTC_OBX_AMP_EVT:
    case BTA_FTC_OBX_BREDR_EVT: {
      const bool amp = p_msg->event == BTA_FTC_OBX_AMP_EVT;
      p_cb->pm_state = bta_obx_pm_moved("FTC", BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr, amp);
      tBTA_FTC d{};
      d.link = amp ? 12 : 11;
      report(p_cb, BTA_FTC_LINK_TYPE_EVT, &d);
      return TRUE;
    }
    case BTA_FTC_API_SWITCH_MODE_EVT:
      LogMsg(kDebug, "BTA FTC AMP switching mode = %d", p_msg->layer_specific);
      p_cb->switch_mode = static_cast<uint8_t>(p_msg->layer_specific);
      // Before a connection the mode is only stored; bta_ftc_obx_conn_rsp applies it later.
      if (p_cb->state == ST_CONN) apply_switch_mode(p_cb);
      return TRUE;
    default: break;
  }
  if (p_cb->enabled) bta_ftc_sm_execute(p_cb, p_msg->event, p_data);
  // A packet no action took is not lost.
  if ((p_msg->event >= BTA_FTC_OBX_CONN_RSP_EVT && p_msg->event <= BTA_FTC_OBX_SETPATH_RSP_EVT) ||
      p_msg->event == BTA_FTC_OBX_ACTION_RSP_EVT) {
    free_pkt(&p_data->obx.p_pkt);
  }
  // Reports to power management after each event whether the open connection is busy, judged by
  // the operation left in obx_oper.
  if (p_cb->state == ST_CONN) {
    bta_obx_pm_report("FTC", BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr, true, p_cb->obx_oper != OP_NONE,
                     &p_cb->pm_state);
  } else if (p_cb->state == ST_IDLE) {
    p_cb->pm_state = 0;
  }
  return TRUE;
}

// Turns an OBEX callback into a message, so the work is done in the module's own event handler.
// Connect, session and suspend answers share one event and are told apart by obx_event. Paths that
// post nothing must free the packet themselves.
void bta_ftc_obx_cback(tOBX_HANDLE handle, tOBX_EVT obx_event, uint8_t rsp_code, tOBX_EVT_PARAM param, BT_HDR* p_pkt) {
  LogMsg(kDebug, "obx_event [%d] event:0x%x", obx_event, rsp_code);
  uint16_t event;
  switch (obx_event) {
    case OBX_CONNECT_RSP_EVT:
    case OBX_SESSION_RSP_EVT:
    case OBX_SUSPENDED_EVT:
      if (rsp_code != OBX_RSP_OK) {
        if (obx_event != OBX_SUSPENDED_EVT) LogMsg(kWarn, "FTC_CBACK: Bad connect response 0x%02x", rsp_code);
        if (p_pkt != nullptr) GKI_freebuf(p_pkt);
        return;
      }
      event = BTA_FTC_OBX_CONN_RSP_EVT;
      break;
    case OBX_PUT_RSP_EVT: event = BTA_FTC_OBX_PUT_RSP_EVT; break;
    case OBX_GET_RSP_EVT: event = BTA_FTC_OBX_GET_RSP_EVT; break;
    case OBX_SETPATH_RSP_EVT: event = BTA_FTC_OBX_SETPATH_RSP_EVT; break;
    case OBX_ABORT_RSP_EVT: event = BTA_FTC_OBX_ABORT_RSP_EVT; break;
    case OBX_ACTION_RSP_EVT: event = BTA_FTC_OBX_ACTION_RSP_EVT; break;
    case OBX_CLOSE_IND_EVT: event = BTA_FTC_OBX_CLOSE_EVT; break;
    case OBX_TIMEOUT_EVT: event = BTA_FTC_OBX_TOUT_EVT; break;
    case OBX_PASSWORD_EVT: event = BTA_FTC_OBX_PASSWORD_EVT; break;
    // A controller id other than 0 means the channel moved to the high-speed link.
    case OBX_MOVE_CH_EVT: event = param.move.ctrl_id != 0 ? BTA_FTC_OBX_AMP_EVT : BTA_FTC_OBX_BREDR_EVT; break;
    default:
      if (p_pkt != nullptr) GKI_freebuf(p_pkt);
      return;
  }
  bta_obx_post_cl_evt(event, handle, obx_event, rsp_code, param, p_pkt);
}

// A request with up to two texts after its record, each at most a path long.
tAPI_OP* new_op(uint16_t event, const char* p_a, const char* p_b) {
  const size_t max = p_bta_fs_cfg->max_path_len;
  auto* p = static_cast<tAPI_OP*>(GKI_getbuf(static_cast<uint16_t>(sizeof(tAPI_OP) + 2 * (max + 1))));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = event;
  p->p_a = reinterpret_cast<char*>(p + 1);
  p->p_b = p->p_a + max + 1;
  std::snprintf(p->p_a, max + 1, "%s", p_a != nullptr ? p_a : "");
  std::snprintf(p->p_b, max + 1, "%s", p_b != nullptr ? p_b : "");
  p->value_len = 0xFFFF;
  p->order = BTA_FTC_PB_NONE;
  p->attribute = BTA_FTC_PB_NONE;
  p->max_list = 0xFFFF;
  return p;
}

void post_op(uint16_t event, const char* p_a, const char* p_b, uint8_t flag = 0) {
  tAPI_OP* p = new_op(event, p_a, p_b);
  if (p == nullptr) return;
  p->flag = flag;
  bta_sys_sendmsg(p);
}

}  // namespace

tBTA_FTC_STATUS bta_ftc_convert_obx_to_ftc_status(uint8_t obx_rsp) {
  // The top bit only marks the final packet, so it is masked off: 0xC4 and 0x44 both mean not
  // found. Codes without a case become a plain failure.
  switch (obx_rsp & 0x7F) {
    case OBX_RSP_CONTINUE:
    case OBX_RSP_OK: return BTA_FTC_OK;
    case OBX_RSP_UNAUTHORIZED: return BTA_FTC_NO_PERMISSION;
    case OBX_RSP_NOT_FOUND: return BTA_FTC_NOT_FOUND;
    case OBX_RSP_GONE: return BTA_FTC_ABORTED;
    case OBX_RSP_REQUESTED_ENTITY_TOO_LARGE:
    case OBX_RSP_DATABASE_FULL: return BTA_FTC_FULL;
    case OBX_RSP_SERVICE_UNAVAILABLE: return BTA_FTC_SERVICE_UNAVL;
    default: return BTA_FTC_FAIL;
  }
}

void BTA_FtcEnable(tBTA_FTC_CBACK* p_cback, uint8_t app_id) {
  // Registered before the message is posted, so the enable event finds its handler.
  bta_sys_register(BTA_ID_FTC, &bta_ftc_reg);
  auto* p = static_cast<tAPI_ENABLE*>(GKI_getbuf(sizeof(tAPI_ENABLE)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_FTC_API_ENABLE_EVT;
  p->p_cback = p_cback;
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_FtcDisable() {
  bta_sys_deregister(BTA_ID_FTC);
  bta_obx_post(BTA_FTC_API_DISABLE_EVT);
}

void BTA_FtcOpen(const BD_ADDR bd_addr, uint8_t sec_mask, tBTA_FTC_SERVICE_MASK services, BOOLEAN srm,
                 uint32_t nonce) {
  auto* p = static_cast<tAPI_OPEN*>(GKI_getbuf(sizeof(tAPI_OPEN)));
  if (p == nullptr) return;
  std::memset(p, 0, sizeof(*p));
  p->hdr.event = BTA_FTC_API_OPEN_EVT;
  p->services = services;
  std::memcpy(p->bd_addr, bd_addr, BD_ADDR_LEN);
  p->sec_mask = sec_mask;
  p->srm = srm;
  p->nonce = nonce;
  bta_sys_sendmsg(p);
}

// Close and suspend share one event; the flag tells bta_ftc_stop_client which is meant.
void BTA_FtcClose() { post_op(BTA_FTC_API_CLOSE_EVT, nullptr, nullptr, 0); }
void BTA_FtcSuspend() { post_op(BTA_FTC_API_CLOSE_EVT, nullptr, nullptr, 1); }
void BTA_FtcPutFile(const char* p_local_path) { post_op(BTA_FTC_API_PUTFILE_EVT, p_local_path, nullptr); }
void BTA_FtcGetFile(const char* p_remote_name, const char* p_local_path) {
  post_op(BTA_FTC_API_GETFILE_EVT, p_remote_name, p_local_path);
}

// A max_list of 0 asks only for the phonebook's size, and no local file is then created.
void BTA_FtcGetPhoneBook(const char* p_remote_name, const char* p_local_path, uint32_t filter, uint8_t format,
                         uint16_t max_list, uint16_t offset) {
  tAPI_OP* p = new_op(BTA_FTC_API_GETFILE_EVT, p_remote_name, p_local_path);
  if (p == nullptr) return;
  p->pb_mode = kPbPullPhonebook;
  p->filter = filter;
  p->format = format;
  p->max_list = max_list;
  p->offset = offset;
  bta_sys_sendmsg(p);
}

void BTA_FtcGetCard(const char* p_remote_name, const char* p_local_path, uint32_t filter, uint8_t format) {
  tAPI_OP* p = new_op(BTA_FTC_API_GETFILE_EVT, p_remote_name, p_local_path);
  if (p == nullptr) return;
  p->pb_mode = kPbPullCard;
  p->filter = filter;
  p->format = format;
  bta_sys_sendmsg(p);
}

void BTA_FtcListDir(const char* p_name) { post_op(BTA_FTC_API_LISTDIR_EVT, p_name, nullptr); }

void BTA_FtcListCards(const char* p_name, uint8_t order, const char* p_value, uint8_t attribute, uint16_t max_list,
                      uint16_t offset) {
  tAPI_OP* p = new_op(BTA_FTC_API_LISTDIR_EVT, p_name, p_value);
  if (p == nullptr) return;
  p->order = order;
  p->attribute = attribute;
  p->max_list = max_list;
  p->offset = offset;
  // The whole length travels, so that a value too long for its header is refused, not cut.
  if (p_value != nullptr) p->value_len = static_cast<uint16_t>(std::min<size_t>(std::strlen(p_value), 0xFFFE));
  bta_sys_sendmsg(p);
}

void BTA_FtcChDir(const char* p_name, uint8_t flag) { post_op(BTA_FTC_API_CHDIR_EVT, p_name, nullptr, flag); }
void BTA_FtcMkDir(const char* p_name) { post_op(BTA_FTC_API_MKDIR_EVT, p_name, nullptr); }
void BTA_FtcRemove(const char* p_name) { post_op(BTA_FTC_API_REMOVE_EVT, p_name, nullptr); }
void BTA_FtcCopy(const char* p_src, const char* p_dest) {
  post_op(BTA_FTC_API_ACTION_EVT, p_src, p_dest, BTA_FTC_ACT_COPY);
}
void BTA_FtcMove(const char* p_src, const char* p_dest) {
  post_op(BTA_FTC_API_ACTION_EVT, p_src, p_dest, BTA_FTC_ACT_MOVE);
}
void BTA_FtcSetPerms(const char* p_name, uint8_t user, uint8_t group, uint8_t other) {
  tAPI_OP* p = new_op(BTA_FTC_API_ACTION_EVT, p_name, nullptr);
  if (p == nullptr) return;
  p->flag = BTA_FTC_ACT_PERMISSION;
  p->perms[0] = user;
  p->perms[1] = group;
  p->perms[2] = other;
  bta_sys_sendmsg(p);
}
void BTA_FtcAuthRsp(const char* p_password, const char* p_userid) {
  post_op(BTA_FTC_API_AUTHRSP_EVT, p_password, p_userid);
}
void BTA_FtcAbort() { bta_obx_post(BTA_FTC_API_ABORT_EVT); }
void BTA_FtcSetSwitchMode(uint8_t mode) { bta_obx_post(BTA_FTC_API_SWITCH_MODE_EVT, mode); }

// --- the imaging bridge ------------------------------------------------------------------------

bool bta_ftc_jpeg_size(const uint8_t* p, size_t len, uint16_t* p_w, uint16_t* p_h) {
  *p_w = *p_h = 0;
  hvp::ByteReader r(p, len);
  if (r.u16be() != 0xFFD8 || !r.ok()) return false;
  while (r.has(4)) {
    if (r.u8() != 0xFF) return false;
    const uint8_t marker = r.u8();
    if (marker == 0xFF || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // fill and lone markers
    const uint16_t seg = r.u16be();
    if (seg < 2 || !r.has(seg - 2u)) return false;
    // Markers C0 to CF start a frame, except C4, C8 and CC, which have other uses in JPEG.
    const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (sof) {
      // Seven bytes cover the length, the sample precision, the height and the width, in that
      // order.
      if (seg < 7) return false;
      r.skip(1);
      const uint16_t h = r.u16be();
      const uint16_t w = r.u16be();
      if (!r.ok()) return false;
      *p_w = w;
      *p_h = h;
      return true;
    }
    r.skip(seg - 2u);
  }
  return false;
}

namespace {

// The pixel size of a JPEG from its first frame header, read within the
// first 64 kB; 0*0 when it is not found (the capabilities check decides).
void jpeg_size(const std::string& path, uint16_t* p_w, uint16_t* p_h) {
  *p_w = *p_h = 0;
  const int fd = hvp::open_regular_read(hvp::root_path(path).c_str());
  if (fd < 0) return;
  std::vector<uint8_t> buf(64 * 1024);
  const ssize_t n = read(fd, buf.data(), buf.size());
  close(fd);
  if (n > 0) bta_ftc_jpeg_size(buf.data(), static_cast<size_t>(n), p_w, p_h);
}

// The image's encoding by its name's extension.
const char* encoding_of(const std::string& path) {
  const size_t dot = path.rfind('.');
  std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (ext == "jpg" || ext == "jpeg") return "JPEG";
  if (ext == "gif") return "GIF";
  if (ext == "png") return "PNG";
  if (ext == "bmp") return "BMP";
  return "";
}

// Turns the imaging client's events into this client's own, so the application sees one interface.
// Opening does not change the state: the connection stays in ST_W4_CONN until the close event ends
// it.
void bta_ftc_bic_cback(uint8_t event, void* p_data) {
  tBTA_FTC_CB* p_cb = &bta_ftc_cb;
  LogMsg(kDebug, "bta_ftc_bic_cback: event [%d]", event);
  tBTA_FTC d{};
  switch (event) {
    case BTA_BCI_REGISTER_EVT: {
      const uint8_t h = p_data != nullptr ? *static_cast<uint8_t*>(p_data) : kImagingNone;
      if (h == kImagingNone) {
        p_cb->close_status = BTA_FTC_CLOSE_NO_RESOURCES;
        run(p_cb, BTA_FTC_CLOSE_CMPL_EVT);
        break;
      }
      LogMsg(kDebug, "handle: %d", h);
      if (p_cb->state != ST_W4_CONN) {
        BTA_BicDeRegister(h);  // closed while the registration was on its way
        break;
      }
      p_cb->bic_handle = h;
      BTA_BicImagePush(h, p_cb->sec_mask, p_cb->bd_addr, p_cb->bic_scn);
      break;
    }
    case BTA_BIC_OPEN_EVT:
      p_cb->bic_open = TRUE;
      bta_sys_conn_open(BTA_ID_FTC, p_cb->app_id, p_cb->bd_addr);
      BTA_BicImagingCapabilities(p_cb->bic_handle);
      d.open = {BTA_FTC_SVC_BIP, p_cb->version};
      report(p_cb, BTA_FTC_OPEN_EVT, &d);
      break;
    case BTA_BIC_AUTH_EVT: {
      const auto* a = static_cast<const tBIP_IP_AUTH_EVT*>(p_data);
      if (a != nullptr) d.auth = {a->p_realm, a->realm_len, a->realm_charset, a->userid_required};
      report(p_cb, BTA_FTC_AUTH_EVT, &d);
      break;
    }
    case BTA_BIC_CLOSE_EVT: {
      free_name(p_cb);
      if (p_cb->bic_handle != kImagingNone) BTA_BicDeRegister(p_cb->bic_handle);
      p_cb->bic_handle = kImagingNone;
      const uint8_t st = p_data != nullptr ? *static_cast<uint8_t*>(p_data) : 1;
      // A close before the connection ever opened is reported as no service found, unless its
      // status was 0.
      if (!p_cb->bic_open && st != 0) p_cb->close_status = BTA_FTC_CLOSE_NO_SERVICE;
      p_cb->bic_open = FALSE;
      run(p_cb, BTA_FTC_CLOSE_CMPL_EVT);
      break;
    }
    case BTA_BIC_PROGRESS_EVT: {
      const auto* pr = static_cast<const tBTA_BIC_PROGRESS*>(p_data);
      d.prog = {pr->total, pr->bytes};
      report(p_cb, BTA_FTC_PROGRESS_EVT, &d);
      break;
    }
    case BTA_BIC_PUT_RSP_EVT: {
      const auto* r = static_cast<const tBTA_BIC_PUT_RSP*>(p_data);
      d.status = bta_ftc_convert_obx_to_ftc_status(r->rsp_code);
      LogMsg(kDebug, "evt_data.status:%d/%d", r->rsp_code, d.status);
      report(p_cb, BTA_FTC_PUTFILE_EVT, &d);
      break;
    }
    case BTA_BIC_THUMBNAIL_EVT: {
      const char* h = static_cast<const char*>(p_data);
      // At most seven characters are taken, leaving room for the terminating zero in the
      // eight-byte field.
      const size_t n = h != nullptr ? strnlen(h, sizeof p_cb->img_handle - 1) : 0;
      std::memcpy(p_cb->img_handle, h != nullptr ? h : "", n);
      p_cb->img_handle[n] = 0;
      LogMsg(kDebug, "name:%s", p_cb->img_handle);
      d.thumb = {p_cb->p_name, p_cb->img_handle};
      report(p_cb, BTA_FTC_THUMBNAIL_EVT, &d);
      break;
    }
    case BTA_BIC_CAPABILITIES_EVT: {
      // The document is the client's now; the imaging module keeps none.
      auto* holder = static_cast<tBTA_BIC_XML_HOLDER*>(p_data);
      // The earlier document is freed before the new one is taken over. Clearing the holder's
      // pointer afterwards completes the handover, so only one side frees it.
      BTA_BicFreeXmlData(BTA_BIC_CAPABILITIES_EVT, &p_cb->p_caps);
      p_cb->p_caps = holder->p_rec;
      holder->p_rec = nullptr;
      d.p_caps = p_cb->p_caps;
      report(p_cb, BTA_FTC_BI_CAPS_EVT, &d);
      break;
    }
    case BTA_BIC_ABORT_EVT: {
      const auto* a = static_cast<const tBTA_BIC_ABORT*>(p_data);
      LogMsg(kDebug, "abort status:%d", a->status);
      // A successful abort is turned into the response code for gone, so the put is reported as
      // aborted.
      const uint8_t code = a->status == 0 ? 0x4A : a->status == 5 ? 0x43 : 0x20;
      d.status = bta_ftc_convert_obx_to_ftc_status(code);
      report(p_cb, BTA_FTC_PUTFILE_EVT, &d);
      break;
    }
    default:
      LogMsg(kWarn, "bta_ftc_bic_cback unhandled event");
      break;
  }
}

// The channel is kept because registering is answered later, and the push starts from that
// callback.
void bta_ftc_bic_register(uint8_t scn) {
  bta_ftc_cb.bic_scn = scn;
  bta_ftc_cb.bic_open = FALSE;
  BTA_BicRegister(bta_ftc_bic_cback, bta_ftc_cb.app_id);
}
void bta_ftc_bic_deregister() {
  // The module's close event follows, to the handle's user: it ends the close.
  BTA_BicDeRegister(bta_ftc_cb.bic_handle);
  bta_ftc_cb.bic_handle = kImagingNone;
}
void bta_ftc_bic_authrsp(const char* p_password, const char* p_userid) {
  BTA_BicAuthRsp(bta_ftc_cb.bic_handle, p_password, p_userid);
}
void bta_ftc_bic_freexml() { BTA_BicFreeXmlData(BTA_BIC_CAPABILITIES_EVT, &bta_ftc_cb.p_caps); }
// Sends an image, or the thumbnail the responder asked for. The image is first checked against the
// responder's capabilities by encoding and pixel size, and is refused without sending if it does
// not fit. The path stays in p_name for the thumbnail event.
void bta_ftc_bic_putact(const char* p_path) {
  tBTA_FTC_CB* p_cb = &bta_ftc_cb;
  if (p_path == nullptr) return;
  if (p_cb->img_handle[0] != 0) {
    // The responder asked for this image's thumbnail.
    BTA_BicPutThumbnail(p_cb->bic_handle, p_path, p_cb->img_handle);
    // Cleared after one use, so the following put sends an image again.
    p_cb->img_handle[0] = 0;
    return;
  }
  free_name(p_cb);
  copy_text(&p_cb->p_name, p_path);
  tBIP_IMG_DESC desc{};
  std::snprintf(desc.encoding, sizeof desc.encoding, "%s", encoding_of(p_path));
  jpeg_size(p_path, &desc.pixel.w1, &desc.pixel.h1);
  tBTA_BIC_IMAGE img{desc.pixel.w1, desc.pixel.h1, desc.encoding};
  if (!BTA_BicCheckImageFormat(static_cast<const tBIP_IMAGING_CAPS*>(p_cb->p_caps), &img)) {
    report_status(p_cb, BTA_FTC_PUTFILE_EVT, BTA_FTC_FAIL);
    return;
  }
  BTA_BicPutImage(p_cb->bic_handle, p_path, &desc);
}
void bta_ftc_bic_abortact() { BTA_BicAbort(bta_ftc_cb.bic_handle); }

}  // namespace

// The functions are given by position and must follow the order of the members in
// tBTA_FTC_BI_ACTION; the configuration points here.
const tBTA_FTC_BI_ACTION bat_ftc_bi_action = {bta_ftc_bic_register, bta_ftc_bic_deregister, bta_ftc_bic_authrsp,
                                              bta_ftc_bic_freexml,  bta_ftc_bic_putact,     bta_ftc_bic_abortact};
