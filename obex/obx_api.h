// The OBEX engine as profiles and the runtime see it: handles, events and
// their parameter block, the packet builder and header readers, the character
// conversions, MD5 and the digest-authentication readers. Protocol task only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "amp/amp_api.h"
#include "obex/obx_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// --- handles, results, events ---------------------------------------------------

// 0 none; 0x80 | slot (1..8) a client; server index (1..12) | session index
// (0..3) << 8 a server session. Bit 0x40 given to OBX_HandleToMtu/OBX_HdrInit
// asks for the receive MTU.
using tOBX_HANDLE = uint16_t;
constexpr tOBX_HANDLE OBX_HANDLE_NULL = 0;
constexpr tOBX_HANDLE OBX_CL_HANDLE_MASK = 0x80;
constexpr tOBX_HANDLE OBX_HANDLE_RX_MTU_MASK = 0x40;

using tOBX_STATUS = uint8_t;
enum : tOBX_STATUS { OBX_SUCCESS = 0, OBX_BAD_PARAMS = 1, OBX_NO_RESOURCES = 2, OBX_BAD_HANDLE = 3 };

using tOBX_EVT = uint8_t;
enum : tOBX_EVT {
  OBX_NULL_EVT = 0,
  OBX_CONNECT_REQ_EVT = 1,
  OBX_SESSION_REQ_EVT = 2,
  OBX_DISCONNECT_REQ_EVT = 3,
  OBX_PUT_REQ_EVT = 4,
  OBX_GET_REQ_EVT = 5,
  OBX_SETPATH_REQ_EVT = 6,
  OBX_ABORT_REQ_EVT = 7,
  OBX_ACTION_REQ_EVT = 8,
  OBX_CONNECT_RSP_EVT = 9,
  OBX_SESSION_RSP_EVT = 10,
  OBX_DISCONNECT_RSP_EVT = 11,
  OBX_PUT_RSP_EVT = 12,
  OBX_GET_RSP_EVT = 13,
  OBX_SETPATH_RSP_EVT = 14,
  OBX_ABORT_RSP_EVT = 15,
  OBX_ACTION_RSP_EVT = 16,
  OBX_SUSPENDED_EVT = 17,
  OBX_CLOSE_IND_EVT = 18,
  OBX_TIMEOUT_EVT = 19,
  OBX_PASSWORD_EVT = 20,
  OBX_MOVE_CH_EVT = 21,
};
constexpr uint8_t OBX_MAX_EVT_MAP_NUM = 16;  // events 1..16 are packets

// Reliable-session state.
using tOBX_SESS_ST = uint8_t;
enum : tOBX_SESS_ST {
  OBX_SESS_NONE = 0,
  OBX_SESS_ACTIVE = 1,
  OBX_SESS_SUSPENDED = 2,
  OBX_SESS_TIMEOUT = 3,
  OBX_SESS_CREATE = 4,
  OBX_SESS_SUSPEND = 5,
  OBX_SESS_RESUME = 6,
  OBX_SESS_CLOSE = 7,
  OBX_SESS_SUSPENDING = 8,
};

constexpr int OBX_SESSION_INFO_SIZE = 32;  // the session record
constexpr int OBX_SESSION_ID_SIZE = 16;
constexpr int OBX_NONCE_SIZE = 16;
constexpr int OBX_DIGEST_SIZE = 16;
constexpr int OBX_MAX_AUTH_KEY_SIZE = 16;  // password
constexpr int OBX_MAX_AUTH_USER_SIZE = 30;
constexpr int OBX_MAX_AUTH_REALM_SIZE = 30;

// The parameter block of an event. Its members overlap: the event says which
// one holds. The pointer member makes it pointer-sized, not 28 bytes.
struct tOBX_CONN_EVT {
  uint8_t ssn;
  BD_ADDR peer_addr;
  uint16_t mtu;
  tOBX_HANDLE handle;
};
struct tOBX_SESS_EVT {
  uint8_t ssn;
  uint8_t sess_op;
  tOBX_SESS_ST sess_st;
  BD_ADDR peer_addr;
  uint8_t* p_sess_info;
  uint32_t timeout;
  uint32_t obj_offset;
  uint8_t nssn;
};
struct tOBX_PUT_EVT {
  uint8_t ssn;
  uint8_t final;
  uint8_t type;  // 0 normal, 1 delete, 2 create empty
};
struct tOBX_GET_EVT {
  uint8_t ssn;
  uint8_t final;
};
struct tOBX_SETPATH_EVT {
  uint8_t ssn;
  uint8_t flag;
};
struct tOBX_MOVE_EVT {
  uint8_t ctrl_id;
};
struct tOBX_OTHER_EVT {
  uint8_t ssn;
  uint8_t final;
};
union tOBX_EVT_PARAM {
  tOBX_CONN_EVT conn;
  tOBX_SESS_EVT sess;
  tOBX_PUT_EVT put;
  tOBX_GET_EVT get;
  tOBX_SETPATH_EVT sp;
  tOBX_MOVE_EVT move;
  tOBX_OTHER_EVT other;
  uint8_t bytes[32];
};
static_assert(sizeof(tOBX_EVT_PARAM) >= 28);
enum : uint8_t { OBX_PT_PUT = 0, OBX_PT_DELETE = 1, OBX_PT_CREATE = 2 };

// Client callback: (handle, event, response code without final bit, parameters, packet or null).
using tOBX_CL_CBACK = void (*)(tOBX_HANDLE handle, tOBX_EVT event, uint8_t rsp_code, tOBX_EVT_PARAM param,
                               BT_HDR* p_pkt);
// Server callback: (session handle, event, parameters, packet or null).
using tOBX_SR_CBACK = void (*)(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);

// --- wire constants ----------------------------------------------------------------

constexpr uint8_t OBX_FINAL = 0x80;
enum : uint8_t {
  OBX_REQ_CONNECT = 0x00,
  OBX_REQ_DISCONNECT = 0x01,
  OBX_REQ_PUT = 0x02,
  OBX_REQ_GET = 0x03,
  OBX_REQ_SETPATH = 0x05,
  OBX_REQ_ACTION = 0x06,
  OBX_REQ_SESSION = 0x07,
  OBX_REQ_ABORT = 0x7F,
};
constexpr uint8_t OBX_VERSION = 0x10;
constexpr uint16_t OBX_MIN_MTU = 255;
constexpr uint16_t OBX_MAX_MTU = 8065;  // the largest packet a peer can negotiate
constexpr uint16_t OBX_CONN_HDRS_OFFSET = 7;
constexpr uint16_t OBX_SETPATH_HDRS_OFFSET = 5;
constexpr uint16_t OBX_HDRS_OFFSET = 3;
// Bytes in front of a fresh packet's headers: room for the opcode part.
constexpr uint16_t OBX_HDR_OFFSET = 33;
constexpr uint16_t OBX_LRG_DATA_POOL_SIZE = 4112;  // a plain large buffer
constexpr uint8_t OBX_LRG_DATA_POOL_ID = GKI_POOL_ID_4;

// Header classes (id bits 7-6).
enum : uint8_t { OBX_HI_TYPE_MASK = 0xC0, OBX_HI_TYPE_UNIC = 0x00, OBX_HI_TYPE_ARRAY = 0x40, OBX_HI_TYPE_BYTE = 0x80,
                 OBX_HI_TYPE_INT = 0xC0 };
using tOBX_HDR_ID = uint8_t;
enum : tOBX_HDR_ID {
  OBX_HI_NAME = 0x01,
  OBX_HI_DESCRIPTION = 0x05,
  OBX_HI_DEST_NAME = 0x15,
  OBX_HI_TYPE = 0x42,
  OBX_HI_TARGET = 0x46,
  OBX_HI_BODY = 0x48,
  OBX_HI_BODY_END = 0x49,
  OBX_HI_WHO = 0x4A,
  OBX_HI_APP_PARMS = 0x4C,
  OBX_HI_CHALLENGE = 0x4D,
  OBX_HI_AUTH_RSP = 0x4E,
  OBX_HI_SESSION_PARAM = 0x52,
  OBX_HI_SESSION_SN = 0x93,
  OBX_HI_ACTION_ID = 0x94,
  OBX_HI_SRM = 0x97,
  OBX_HI_SRM_PARAM = 0x98,
  OBX_HI_LENGTH = 0xC3,
  OBX_HI_CONN_ID = 0xCB,
  OBX_HI_PERMISSION = 0xD6,
};

using tOBX_RSP_CODE = uint8_t;
enum : tOBX_RSP_CODE {
  OBX_RSP_CONTINUE = 0x10,
  OBX_RSP_OK = 0x20,
  OBX_RSP_CREATED = 0x21,
  OBX_RSP_ACCEPTED = 0x22,
  OBX_RSP_NON_AUTHORITATIVE_INFO = 0x23,
  OBX_RSP_NO_CONTENT = 0x24,
  OBX_RSP_RESET_CONTENT = 0x25,
  OBX_RSP_PARTIAL_CONTENT = 0x26,
  OBX_RSP_MULTIPLE_CHOICES = 0x30,
  OBX_RSP_MOVED_PERMANENTLY = 0x31,
  OBX_RSP_MOVED_TEMPORARILY = 0x32,
  OBX_RSP_SEE_OTHER = 0x33,
  OBX_RSP_NOT_MODIFIED = 0x34,
  OBX_RSP_USE_PROXY = 0x35,
  OBX_RSP_BAD_REQUEST = 0x40,
  OBX_RSP_UNAUTHORIZED = 0x41,
  OBX_RSP_PAYMENT_REQUIRED = 0x42,
  OBX_RSP_FORBIDDEN = 0x43,
  OBX_RSP_NOT_FOUND = 0x44,
  OBX_RSP_METHOD_NOT_ALLOWED = 0x45,
  OBX_RSP_NOT_ACCEPTABLE = 0x46,
  OBX_RSP_PROXY_AUTHENTICATION_REQUIRED = 0x47,
  OBX_RSP_REQUEST_TIME_OUT = 0x48,
  OBX_RSP_CONFLICT = 0x49,
  OBX_RSP_GONE = 0x4A,
  OBX_RSP_LENGTH_REQUIRED = 0x4B,
  OBX_RSP_PRECONDITION_FAILED = 0x4C,
  OBX_RSP_REQUESTED_ENTITY_TOO_LARGE = 0x4D,
  OBX_RSP_REQUEST_URL_TOO_LARGE = 0x4E,
  OBX_RSP_UNSUPPORTED_MEDIA_TYPE = 0x4F,
  OBX_RSP_INTERNAL_SERVER_ERROR = 0x50,
  OBX_RSP_NOT_IMPLEMENTED = 0x51,
  OBX_RSP_BAD_GATEWAY = 0x52,
  OBX_RSP_SERVICE_UNAVAILABLE = 0x53,
  OBX_RSP_GATEWAY_TIMEOUT = 0x54,
  OBX_RSP_HTTP_VERSION_NOT_SUPPORTED = 0x55,
  OBX_RSP_DATABASE_FULL = 0x60,
  OBX_RSP_DATABASE_LOCKED = 0x61,
  OBX_RSP_FAILED = 0x08,  // never on the wire: the server's digest was wrong
};

// An item of the application-parameters, authentication and session-parameters headers.
struct tOBX_TRIPLET {
  uint8_t tag;
  uint8_t len;
  uint8_t* p_array;
};

// Authentication items.
enum : uint8_t { OBX_NONCE_CHLNG_TAG = 0, OBX_OPTIONS_CHLNG_TAG = 1, OBX_REALM_CHLNG_TAG = 2 };
enum : uint8_t { OBX_DIGEST_RSP_TAG = 0, OBX_USERID_RSP_TAG = 1, OBX_NONCE_RSP_TAG = 2 };
enum : uint8_t { OBX_AO_USR_ID = 0x01, OBX_AO_READ_ONLY = 0x02 };
// Action ids.
enum : uint8_t { OBX_ACT_COPY = 0, OBX_ACT_MOVE = 1, OBX_ACT_PERMISSION = 2 };

// --- engine ---------------------------------------------------------------------------

void OBX_Init();
uint16_t OBX_HandleToMtu(tOBX_HANDLE handle);
// The peer of a client or server session; a non-zero channel number when connected.
uint16_t OBX_GetPeerAddr(tOBX_HANDLE handle, BD_ADDR bd_addr);
// The AMP switch criteria of an L2CAP client or connected session.
tOBX_STATUS OBX_ChangeCriteria(tOBX_HANDLE handle, tAMP_CONN_CRITERIA criteria);
// The controller carrying a client's or a connected session's channel; 0 for BR/EDR.
uint8_t OBX_GetControllerId(tOBX_HANDLE handle);
// The engine's packets pass this gate (the trace decoder); type = event or | 0x80 received.
using tOBX_TRACE_GATE = void (*)(BT_HDR* p_buf, uint8_t obx_msg_type);
void OBX_SetTraceGate(tOBX_TRACE_GATE p_gate);

// Timer types 51, 52 and 53.
void obx_cl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void obx_sr_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void obx_sr_sess_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// Port and L2CAP events posted to the protocol task (classes 0x31, 0x32,
// 0x34, 0x35): the message data after the header. The caller frees the buffer.
void obx_cl_proc_evt(void* p_data);
void obx_sr_proc_evt(void* p_data);
void obx_cl_proc_l2c_evt(void* p_data);
void obx_sr_proc_l2c_evt(void* p_data);

// --- packets and headers ------------------------------------------------------------------

BT_HDR* OBX_HdrInit(tOBX_HANDLE handle, uint16_t req_size);

BOOLEAN OBX_Add1ByteHdr(BT_HDR* p_pkt, uint8_t id, uint8_t data);
BOOLEAN OBX_Add4ByteHdr(BT_HDR* p_pkt, uint8_t id, uint32_t data);
BOOLEAN OBX_AddByteStrHdr(BT_HDR* p_pkt, uint8_t id, const uint8_t* p_data, uint16_t len);
BOOLEAN OBX_AddUnicodeHdr(BT_HDR* p_pkt, uint8_t id, const uint16_t* p_data, uint16_t len);
BOOLEAN OBX_AddTriplet(BT_HDR* p_pkt, uint8_t id, const tOBX_TRIPLET* p_triplet, uint8_t num);
BOOLEAN OBX_AddTargetHdr(BT_HDR* p_pkt, const uint8_t* p_target, uint16_t len);
BOOLEAN OBX_AddTypeHdr(BT_HDR* p_pkt, const char* p_type);
BOOLEAN OBX_AddWhoHdr(BT_HDR* p_pkt, const uint8_t* p_who, uint16_t len);
BOOLEAN OBX_AddBodyHdr(BT_HDR* p_pkt, const uint8_t* p_body, uint16_t len, BOOLEAN end);
BOOLEAN OBX_AddAppParamHdr(BT_HDR* p_pkt, const tOBX_TRIPLET* p_triplet, uint8_t num);
BOOLEAN OBX_AddLengthHdr(BT_HDR* p_pkt, uint32_t len);
BOOLEAN OBX_AddPermissionHdr(BT_HDR* p_pkt, uint8_t user, uint8_t group, uint8_t other);
BOOLEAN OBX_AddUtf8NameHdr(BT_HDR* p_pkt, const char* p_name);
BOOLEAN OBX_AddUtf8DescrHdr(BT_HDR* p_pkt, const char* p_descr);
BOOLEAN OBX_AddUtf8DestNameHdr(BT_HDR* p_pkt, const char* p_dest);
// In-place values: the address where the value goes; *p_len is set to the
// most that fits when 0 or too large. Null when not even an empty header fits.
uint8_t* OBX_AddByteStrStart(BT_HDR* p_pkt, uint16_t* p_len);
uint8_t* OBX_AddBodyStart(BT_HDR* p_pkt, uint16_t* p_len);
BOOLEAN OBX_AddBodyEnd(BT_HDR* p_pkt, const uint8_t* p_data, uint16_t len, BOOLEAN end);

uint8_t* OBX_CheckHdr(BT_HDR* p_pkt, uint8_t id);
uint8_t* OBX_CheckNext(BT_HDR* p_pkt, uint8_t* p_start, uint8_t id);
uint16_t OBX_ReadHdrLen(BT_HDR* p_pkt, uint8_t id);
uint8_t OBX_ReadNumHdrs(BT_HDR* p_pkt, uint8_t* p_num_body);
BOOLEAN OBX_Read1ByteHdr(BT_HDR* p_pkt, uint8_t id, uint8_t* p_data);
BOOLEAN OBX_Read4ByteHdr(BT_HDR* p_pkt, uint8_t id, uint32_t* p_data);
BOOLEAN OBX_ReadByteStrHdr(BT_HDR* p_pkt, uint8_t id, uint8_t** p_data, uint16_t* p_len, uint8_t next);
BOOLEAN OBX_ReadTargetHdr(BT_HDR* p_pkt, uint8_t** p_data, uint16_t* p_len, uint8_t next);
BOOLEAN OBX_ReadTypeHdr(BT_HDR* p_pkt, uint8_t** p_type, uint16_t* p_len);
BOOLEAN OBX_ReadWhoHdr(BT_HDR* p_pkt, uint8_t** p_who, uint16_t* p_len);
uint8_t OBX_ReadBodyHdr(BT_HDR* p_pkt, uint8_t** p_body, uint16_t* p_len, BOOLEAN* p_end);
BOOLEAN OBX_ReadLengthHdr(BT_HDR* p_pkt, uint32_t* p_len);
BOOLEAN OBX_ReadPermissionHdr(BT_HDR* p_pkt, uint8_t* p_user, uint8_t* p_group, uint8_t* p_other);
BOOLEAN OBX_ReadActionIdHdr(BT_HDR* p_pkt, uint8_t* p_action);
BOOLEAN OBX_ReadTriplet(BT_HDR* p_pkt, uint8_t id, tOBX_TRIPLET* p_triplet, uint8_t* p_num);
BOOLEAN OBX_ReadAppParamHdr(BT_HDR* p_pkt, uint8_t* p_tag, uint8_t** p_app_param, uint8_t* p_len, uint8_t next);
BOOLEAN OBX_ReadUnicodeHdr(BT_HDR* p_pkt, uint8_t id, uint16_t* p_data, uint16_t* p_len);
BOOLEAN OBX_ReadUtf8NameHdr(BT_HDR* p_pkt, uint8_t* p_name, uint16_t max_len);
BOOLEAN OBX_ReadUtf8DescrHdr(BT_HDR* p_pkt, uint8_t* p_descr, uint16_t max_len);
BOOLEAN OBX_ReadUtf8DestNameHdr(BT_HDR* p_pkt, uint8_t* p_dest, uint16_t max_len);

// --- character conversions ------------------------------------------------------------------

uint16_t utfc_8_to_16(uint16_t* p_ucs2, uint16_t ucs2_len, const uint8_t* p_utf8);
uint16_t utfc_16_to_8(uint8_t* p_utf8, uint16_t utf8_len, const uint16_t* p_ucs2, uint16_t ucs2_len);
uint16_t OBX_CharToWchar(uint16_t* w_str, const char* a_str, uint16_t w_size);
void OBX_WcharToChar(char* a_str, const uint16_t* w_str, uint16_t a_size);

// --- MD5 and digest authentication ------------------------------------------------------------

// The digest of a 16-byte nonce, ":" and the password.
void OBX_MD5(uint8_t* p_digest, const uint8_t* p_nonce, const uint8_t* p_secret, int len);
// Reliable-session id: MD5 of address 1, nonce 1, address 2, nonce 2.
void obx_session_id(uint8_t* p_sess_id, const uint8_t* p_cl_addr, const uint8_t* p_cl_nonce, int cl_nonce_len,
                    const uint8_t* p_sr_addr, const uint8_t* p_sr_nonce, int sr_nonce_len);
BOOLEAN OBX_ReadChallenge(BT_HDR* p_pkt, uint8_t* p_charset, uint8_t** p_realm, uint8_t* p_len,
                          uint8_t* p_option);
BOOLEAN OBX_ReadAuthParams(BT_HDR* p_pkt, uint8_t** p_userid, uint8_t* p_len, BOOLEAN* is_challenged,
                           uint8_t* p_option);
// TRUE when the digest of the nonce formatted from nonce_number matches.
BOOLEAN OBX_VerifyResponse(uint32_t nonce_number, const uint8_t* p_password, int password_len,
                           const uint8_t* p_digest);

// --- client ---------------------------------------------------------------------------------------

tOBX_STATUS OBX_ConnectReq(const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, tOBX_CL_CBACK p_cback,
                           tOBX_HANDLE* p_handle, BT_HDR* p_pkt);
tOBX_STATUS OBX_AllocSession(const uint8_t* p_session_info, uint8_t scn, uint16_t* p_psm, tOBX_CL_CBACK p_cback,
                             tOBX_HANDLE* p_handle);
// A CONNECT over the transport the client was prepared for (nonce 0: no reliable session).
tOBX_STATUS OBX_CreateSession(const BD_ADDR bd_addr, uint16_t mtu, BOOLEAN srm, uint32_t nonce, tOBX_HANDLE handle,
                              BT_HDR* p_pkt);
tOBX_STATUS OBX_DisconnectReq(tOBX_HANDLE handle, BT_HDR* p_pkt);
tOBX_STATUS OBX_PutReq(tOBX_HANDLE handle, BOOLEAN final, BT_HDR* p_pkt);
tOBX_STATUS OBX_GetReq(tOBX_HANDLE handle, BOOLEAN final, BT_HDR* p_pkt);
tOBX_STATUS OBX_SetPathReq(tOBX_HANDLE handle, uint8_t flags, BT_HDR* p_pkt);
tOBX_STATUS OBX_ActionReq(tOBX_HANDLE handle, uint8_t action, BT_HDR* p_pkt);
tOBX_STATUS OBX_AbortReq(tOBX_HANDLE handle, BT_HDR* p_pkt);
tOBX_STATUS OBX_GetPortHandle(tOBX_HANDLE handle, uint16_t* p_port_handle);
// Reliable sessions: a SUSPEND (2), CLOSE (1) or SET TIMEOUT (4) request (timeout 0: the
// default; 0xFFFFFFFF: none), and the RESUME of a client made from a suspended record.
tOBX_STATUS OBX_SessionReq(tOBX_HANDLE handle, uint8_t opcode, uint32_t timeout);
tOBX_STATUS OBX_ResumeSession(const BD_ADDR bd_addr, uint8_t ssn, uint32_t offset, tOBX_HANDLE handle);
// After OBX_PASSWORD_EVT: the saved request again, with the digest; 1 user id missing.
tOBX_STATUS OBX_AuthResponse(tOBX_HANDLE handle, const uint8_t* p_password, uint8_t password_len,
                             const uint8_t* p_userid, uint8_t userid_len, BOOLEAN authenticate);

// --- server ---------------------------------------------------------------------------------------

struct tOBX_TARGET {
  uint16_t len;
  uint8_t target[16];
};
struct tOBX_START_PARAMS {
  tOBX_TARGET* p_target;  // null: no target; len 0: any target
  tOBX_SR_CBACK p_cback;
  uint16_t mtu;
  uint8_t scn;
  BOOLEAN authenticate;
  uint8_t auth_option;
  uint8_t realm_charset;
  const uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t max_sessions;
  BOOLEAN get_nonf;
  uint16_t psm;
  uint32_t nonce;
  uint8_t srm;
  uint8_t max_suspend;
};
tOBX_STATUS OBX_StartServer(tOBX_START_PARAMS* p_start, tOBX_HANDLE* p_handle);
tOBX_STATUS OBX_StopServer(tOBX_HANDLE handle);
tOBX_STATUS OBX_ConnectRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt);
tOBX_STATUS OBX_DisconnectRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt);
tOBX_STATUS OBX_PutRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt);
tOBX_STATUS OBX_GetRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt);
tOBX_STATUS OBX_SetPathRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt);
tOBX_STATUS OBX_ActionRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt);
tOBX_STATUS OBX_AbortRsp(tOBX_HANDLE handle, uint8_t rsp_code, BT_HDR* p_pkt);
tOBX_STATUS OBX_SessionRsp(tOBX_HANDLE handle, uint8_t rsp_code, uint8_t ssn, uint32_t offset, BT_HDR* p_pkt);
tOBX_STATUS OBX_AddSuspendedSession(tOBX_HANDLE handle, const BD_ADDR bd_addr, const uint8_t* p_sess_info,
                                    uint32_t timeout, uint8_t ssn, uint32_t offset);
// After OBX_PASSWORD_EVT: checks the held CONNECT's digest, answers the client's challenge.
tOBX_STATUS OBX_Password(tOBX_HANDLE handle, const uint8_t* p_password, uint8_t password_len,
                         const uint8_t* p_userid, uint8_t userid_len);
