// The OBEX engine's inside: the control block, the transport, client, server
// and session blocks, the state-machine events, and the functions the
// transports, the processors and the state machines share. Protocol task only.
#pragma once

#include <array>
#include <cstdint>

#include "amp/amp_api.h"
#include "devmgr/btm_api.h"
#include "l2cap/l2c_api.h"
#include "obex/obx_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// --- limits ---------------------------------------------------------------------

constexpr int OBX_NUM_CLIENTS = 8;
constexpr int OBX_NUM_SERVERS = 12;
constexpr int OBX_NUM_SR_SESSIONS = 26;
constexpr int OBX_MAX_SR_SESSION = 4;  // per server
constexpr int OBX_MAX_SUSPEND_SESSIONS = 4;
constexpr int OBX_NUM_PORTS = 30;        // RFCOMM port handles 1..30
constexpr uint16_t OBX_L2C_FIRST_CID = 0x40;
constexpr int OBX_NUM_L2C_CIDS = 11;     // 0x40..0x4A
constexpr uint8_t OBX_MAX_RX_QUEUE = 3;  // queued packets before receive flow stops
constexpr uint32_t OBX_RSP_TIMEOUT_VALUE = 60;
constexpr uint32_t OBX_SESS_TIMEOUT_VALUE = 600;
constexpr uint32_t OBX_DISC_TOUT_VALUE = 5;
constexpr uint32_t OBX_INVALID_CONN_ID = 0xFFFFFFFFu;
constexpr uint16_t OBX_MAX_TARGET_LEN = 16;
constexpr uint16_t OBX_UUID_OBEX = 0x0008;
// Failed digests in a row after which a server session is closed.
constexpr uint8_t OBX_MAX_AUTH_FAILURES = 3;

// --- state-machine events ----------------------------------------------------------

// Received requests (server) and responses (client), and the transport events.
enum : uint8_t {
  OBX_CONNECT_REQ_SM_EVT = 0,
  OBX_SESSION_REQ_SM_EVT = 1,
  OBX_DISCONNECT_REQ_SM_EVT = 2,
  OBX_PUT_REQ_SM_EVT = 3,
  OBX_GET_REQ_SM_EVT = 4,
  OBX_SETPATH_REQ_SM_EVT = 5,
  OBX_ACTION_REQ_SM_EVT = 6,
  OBX_ABORT_REQ_SM_EVT = 7,
  OBX_OK_CFM_SM_EVT = 8,
  OBX_CONT_CFM_SM_EVT = 9,
  OBX_FAIL_CFM_SM_EVT = 10,
  OBX_BAD_SM_EVT = 255,
};
// Client transport events.
enum : uint8_t {
  OBX_PORT_CLOSE_CSM_EVT = 11,
  OBX_TX_EMPTY_CSM_EVT = 12,
  OBX_FCS_SET_CSM_EVT = 13,
  OBX_STATE_CSM_EVT = 14,
  OBX_TIMEOUT_CSM_EVT = 15,
};
// Server response and transport events.
enum : uint8_t {
  OBX_CONNECT_CFM_SSM_EVT = 8,
  OBX_PORT_CLOSE_SSM_EVT = 16,
  OBX_FCS_SET_SSM_EVT = 17,
  OBX_STATE_SSM_EVT = 18,
  OBX_TIMEOUT_SSM_EVT = 19,
  OBX_BAD_REQ_SSM_EVT = 20,
  OBX_TX_EMPTY_SSM_EVT = 21,
};

// Client states.
enum : uint8_t {
  OBX_CS_NULL = 0,
  OBX_CS_NOT_CONNECTED = 1,
  OBX_CS_SESSION_REQ_SENT = 2,
  OBX_CS_CONNECT_REQ_SENT = 3,
  OBX_CS_UNAUTH = 4,
  OBX_CS_CONNECTED = 5,
  OBX_CS_DISCNT_REQ_SENT = 6,
  OBX_CS_OP_UNAUTH = 7,
  OBX_CS_SETPATH_REQ_SENT = 8,
  OBX_CS_ACTION_REQ_SENT = 9,
  OBX_CS_ABORT_REQ_SENT = 10,
  OBX_CS_PUT_REQ_SENT = 11,
  OBX_CS_GET_REQ_SENT = 12,
  OBX_CS_PUT_TRANSACTION = 13,
  OBX_CS_GET_TRANSACTION = 14,
  OBX_CS_PUT_SRM = 15,
  OBX_CS_GET_SRM = 16,
  OBX_CS_PARTIAL_SENT = 17,
  OBX_CS_MAX = 18,
};
// Server states.
enum : uint8_t {
  OBX_SS_NULL = 0,
  OBX_SS_NOT_CONNECTED = 1,
  OBX_SS_SESS_INDICATED = 2,
  OBX_SS_CONN_INDICATED = 3,
  OBX_SS_WAIT_AUTH = 4,
  OBX_SS_AUTH_INDICATED = 5,
  OBX_SS_CONNECTED = 6,
  OBX_SS_DISCNT_INDICATED = 7,
  OBX_SS_SETPATH_INDICATED = 8,
  OBX_SS_ACTION_INDICATED = 9,
  OBX_SS_ABORT_INDICATED = 10,
  OBX_SS_PUT_INDICATED = 11,
  OBX_SS_GET_INDICATED = 12,
  OBX_SS_PUT_TRANSACTION = 13,
  OBX_SS_GET_TRANSACTION = 14,
  OBX_SS_PUT_SRM = 15,
  OBX_SS_GET_SRM = 16,
  OBX_SS_PARTIAL_SENT = 17,
  OBX_SS_WAIT_CLOSE = 18,
  OBX_SS_MAX = 19,
};

// SRM flags.
enum : uint8_t {
  OBX_SRM_ENABLE = 0x01,
  OBX_SRM_PARAM_AL = 0x02,  // SRMP wait in force
  OBX_SRM_REQING = 0x04,
  OBX_SRM_ABORT = 0x08,
  OBX_SRM_ENGAGE = 0x10,
  OBX_SRM_NEXT = 0x20,
  OBX_SRM_WAIT = 0x40,
  OBX_SRM_WAIT_UL = 0x80,  // hold
};
// Server session flag byte.
enum : uint8_t { OBX_SR_SESS_FLAG_RESUMED = 0x01, OBX_SR_SESS_FLAG_GET_NONF = 0x20, OBX_SR_SESS_FLAG_SRMP = 0x40 };

// L2CAP channel states and flags.
enum : uint8_t { OBX_CH_IDLE = 0, OBX_CH_CONN = 1, OBX_CH_CFG = 2, OBX_CH_OPEN = 3 };
enum : uint8_t { OBX_L2C_CFG_IND_DONE = 0x01, OBX_L2C_CFG_CFM_DONE = 0x02, OBX_L2C_SECURITY_DONE = 0x04,
                 OBX_L2C_CONN_RQS_DONE = 0x07 };
// L2CAP channel event types.
enum : uint32_t { OBX_L2C_EVT_CONG = 0, OBX_L2C_EVT_CLOSE = 1, OBX_L2C_EVT_CONN_IND = 2, OBX_L2C_EVT_DATA_IND = 3,
                  OBX_L2C_EVT_RESUME = 4, OBX_L2C_EVT_MOVE_CH = 5 };

// --- packets ------------------------------------------------------------------------

// The receive header: the first bytes behind a packet's BT_HDR.
struct tOBX_RX_HDR {
  uint16_t pkt_len;  // expected length while an RFCOMM stream is reassembled
  uint8_t code;      // opcode or response code as received
  uint8_t sm_evt;    // the state-machine event it verified as
};
static_assert(sizeof(tOBX_RX_HDR) == 4, "the receive header is the 4 bytes in front of the prepend area");
static_assert(sizeof(tOBX_RX_HDR) <= OBX_HDR_OFFSET);

inline tOBX_RX_HDR* obx_rx_hdr(BT_HDR* p_pkt) { return reinterpret_cast<tOBX_RX_HDR*>(p_pkt + 1); }

// --- blocks ---------------------------------------------------------------------------

struct tOBX_COMM_CB;
using tOBX_CLOSE_FN = void (*)(uint16_t channel);
using tOBX_SEND_FN = BOOLEAN (*)(tOBX_COMM_CB* p_lcb);

// The transport of a client or server session.
struct tOBX_COMM_CB {
  tOBX_HANDLE handle;
  uint16_t id;  // RFCOMM port handle or L2CAP channel id; 0 not connected
  uint16_t tx_mtu;
  uint16_t rx_mtu;
  tGKI_TIMER_LIST_ENTRY tle;  // param: the owning client or session block
  tOBX_CLOSE_FN p_close_fn;
  tOBX_SEND_FN p_send_fn;
  BT_HDR* p_txmsg;
  tGKI_QUEUE rx_q;
  BOOLEAN stopped;
  uint8_t ch_state;  // L2CAP only
  uint8_t ch_flags;
  BOOLEAN cong;
  BT_HDR* p_rxmsg;  // RFCOMM only: the packet being reassembled
  BD_ADDR peer_addr;  // L2CAP only
};

struct tOBX_CL_CB {
  tOBX_CL_CBACK p_cback;
  BT_HDR* p_next_req;
  BT_HDR* p_saved_req;
  BT_HDR* p_auth;  // the challenge, later the digest expected from the server
  tOBX_COMM_CB ll_cb;
  uint32_t conn_id;
  uint32_t nonce;
  BD_ADDR peer_addr;
  tOBX_EVT_PARAM param;
  tOBX_EVT api_evt;
  uint8_t rsp_code;
  uint8_t final;
  uint8_t state;
  uint8_t next_state;
  uint8_t prev_state;
  uint16_t psm;  // 0: RFCOMM
  uint8_t srm;
  uint8_t srmp;
  uint8_t ssn;
  tOBX_SESS_ST sess_st;
  uint8_t sess_info[OBX_SESSION_INFO_SIZE];
  uint32_t obj_offset;  // of the object a resumed session goes on with
  tAMP_CONN_CRITERIA criteria;
  uint8_t scn;
  uint8_t auth_state;  // 0 none, 1 challenge sent to the server, 2 server digest wrong
};
enum : uint8_t { OBX_AS_NONE = 0, OBX_AS_CHALLENGED = 1, OBX_AS_BAD_DIGEST = 2 };

// A server's digest-authentication settings.
struct tOBX_AUTH_INFO {
  uint8_t auth_option;
  uint8_t realm_len;
  uint8_t realm_charset;
  uint8_t realm[OBX_MAX_AUTH_REALM_SIZE];
};

struct tOBX_SUSPEND_CB {
  tGKI_TIMER_LIST_ENTRY stle;  // param: the record itself
  BD_ADDR peer_addr;
  uint8_t sess_info[OBX_SESSION_INFO_SIZE];
  uint8_t state;
  uint8_t srm;
  uint32_t offset;
  uint8_t sess_st;  // 0 free
  uint8_t ssn;
};

struct tOBX_SR_CB {
  tOBX_SR_CBACK p_cback;  // non-null: in use
  uint16_t target_len;
  uint8_t target[OBX_MAX_TARGET_LEN];
  tOBX_AUTH_INFO* p_auth;
  std::array<uint8_t, OBX_MAX_SR_SESSION> sess;  // session indices
  tOBX_SUSPEND_CB* p_suspend;
  uint32_t nonce;
  uint16_t psm;
  uint8_t max_suspend;
  uint8_t scn;
  uint8_t num_sess;
};

struct tOBX_SR_SESS_CB {
  BT_HDR* p_saved_msg;
  BT_HDR* p_next_req;
  tOBX_COMM_CB ll_cb;
  uint32_t conn_id;
  BD_ADDR peer_addr;
  uint8_t state;
  uint8_t prev_state;
  uint8_t next_state;
  uint8_t sess_flags;
  tOBX_HANDLE handle;
  uint8_t srm;
  uint8_t ssn;
  tOBX_SESS_ST sess_st;
  uint8_t sess_info[OBX_SESSION_INFO_SIZE];  // the reliable session's record
  tAMP_CONN_CRITERIA criteria;
  uint8_t cur_op;
  tOBX_EVT api_evt;
  tOBX_EVT_PARAM param;
  // The nonce of the challenge in force, from the system's random source.
  uint8_t auth_nonce[OBX_NONCE_SIZE];
  BOOLEAN auth_nonce_set;
  uint8_t auth_failures;  // failed digests in a row
  uint8_t rsp_code;       // of the response last sent
  uint8_t rsp_evt;        // its event (OBX_SESSION_RSP_EVT: a session answer)
  BOOLEAN resume_get;     // a resumed SRM GET goes on once the resume's answer is out
  // The last answer that ended a PUT or GET of a reliable session: sent again
  // when its request comes again after a resume (the answer went with the link).
  BT_HDR* p_final_rsp;
  uint8_t final_ssn;                       // the number of the request it answered
  uint8_t final_op;                        // that request's opcode, final bit off
  uint8_t final_id[OBX_SESSION_ID_SIZE];   // the session it belongs to
};

// Start record of a server (filled by the server API).
struct tOBX_SR_START {
  uint8_t scn;
  uint16_t psm;
  uint8_t num_sess;
  uint8_t srm;
  BOOLEAN get_nonf;
  uint32_t nonce;
  uint8_t max_suspend;
};

// The state machines, which sit on this core: each takes its event and owns the packet.
using tOBX_CSM_FN = void (*)(tOBX_CL_CB* p_cb, uint8_t event, BT_HDR* p_pkt);
using tOBX_SSM_FN = void (*)(tOBX_SR_SESS_CB* p_scb, uint8_t event, BT_HDR* p_pkt);
struct tOBX_SM_HOOKS {
  tOBX_CSM_FN p_csm;
  tOBX_SSM_FN p_ssm;
};

struct tOBX_CB {
  std::array<tOBX_SR_CB, OBX_NUM_SERVERS> server;
  uint32_t next_cid;
  std::array<tOBX_SR_SESS_CB, OBX_NUM_SR_SESSIONS> sr_sess;
  tOBX_COMM_CB sr_l2cb;  // carries connect indications before a session is chosen
  std::array<tOBX_CL_CB, OBX_NUM_CLIENTS> client;
  tOBX_COMM_CB* p_temp_lcb;  // the client transport whose port is being opened
  uint8_t next_ind;
  std::array<tOBX_HANDLE, OBX_NUM_PORTS> port_map;
  std::array<tOBX_HANDLE, OBX_NUM_L2C_CIDS> l2c_map;
  uint32_t timeout_val;
  uint32_t sess_tout_val;
  uint8_t trace_level;
  uint8_t num_client;
  uint8_t num_server;
  uint8_t num_sr_sess;
  uint8_t max_rx_qcount;
  tOBX_TRACE_GATE p_trace_gate;
  tOBX_SM_HOOKS sm;
};

extern tOBX_CB obx_cb;

// --- traces: layer 12, a trace of kind k shows when the level is above k ---------------

constexpr tBT_TRACE_TYPE kObxErr = bt_trace_type(TRACE_LAYER_OBEX, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kObxWarn = bt_trace_type(TRACE_LAYER_OBEX, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kObxApi = bt_trace_type(TRACE_LAYER_OBEX, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kObxEvt = bt_trace_type(TRACE_LAYER_OBEX, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kObxDbg = bt_trace_type(TRACE_LAYER_OBEX, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
#define OBX_TRACE(kind, type, ...)                                                       \
  do {                                                                                   \
    if (obx_trace_level.load(std::memory_order_relaxed) > (kind)) LogMsg(type, __VA_ARGS__); \
  } while (0)
#define OBX_TRACE_ERROR(...) OBX_TRACE(TRACE_TYPE_ERROR, kObxErr, __VA_ARGS__)
#define OBX_TRACE_WARNING(...) OBX_TRACE(TRACE_TYPE_WARNING, kObxWarn, __VA_ARGS__)
#define OBX_TRACE_API(...) OBX_TRACE(TRACE_TYPE_API, kObxApi, __VA_ARGS__)
#define OBX_TRACE_EVENT(...) OBX_TRACE(TRACE_TYPE_EVENT, kObxEvt, __VA_ARGS__)
#define OBX_TRACE_DEBUG(...) OBX_TRACE(TRACE_TYPE_DEBUG, kObxDbg, __VA_ARGS__)
// For lines a peer can drive: rate-limited.
#define OBX_PEER_TRACE(kind, type, ...)                                                          \
  do {                                                                                           \
    if (obx_trace_level.load(std::memory_order_relaxed) > (kind)) LOGMSG_LIMITED(type, __VA_ARGS__); \
  } while (0)
#define OBX_PEER_ERROR(...) OBX_PEER_TRACE(TRACE_TYPE_ERROR, kObxErr, __VA_ARGS__)
#define OBX_PEER_WARNING(...) OBX_PEER_TRACE(TRACE_TYPE_WARNING, kObxWarn, __VA_ARGS__)

// --- main: blocks, handles, timers ---------------------------------------------------------

tOBX_CL_CB* obx_cl_get_cb(tOBX_HANDLE handle);
tOBX_CL_CB* obx_cl_alloc_cb();
void obx_cl_free_cb(tOBX_CL_CB* p_cb);
tOBX_SR_CB* obx_sr_get_cb(tOBX_HANDLE handle);
tOBX_SR_SESS_CB* obx_sr_get_scb(tOBX_HANDLE handle);
tOBX_HANDLE obx_sr_alloc_cb(const tOBX_SR_START* p_start);
void obx_sr_free_scb(tOBX_SR_SESS_CB* p_scb);
void obx_sr_free_cb(tOBX_HANDLE handle);
uint32_t obx_sr_get_next_conn_id();
tOBX_COMM_CB* obx_port_handle_2cb(uint16_t port_handle);
tOBX_CL_CB* obx_cl_get_suspended_cb(tOBX_HANDLE* p_handle, const uint8_t* p_sess_info);
// The in-use suspended record whose session id equals the items' tag-2 item of
// 16 bytes; null when none (and without items: the session is its own, null).
tOBX_SUSPEND_CB* obx_find_suspended_session(tOBX_SR_SESS_CB* p_scb, const tOBX_TRIPLET* p_triplet, uint8_t num);
void obx_start_timer(tOBX_COMM_CB* p_lcb);
void obx_stop_timer(tGKI_TIMER_LIST_ENTRY* p_tle);
uint8_t obx_sm_evt_to_api_evt(uint8_t sm_evt);
uint8_t obx_api_evt_to_disp_type(uint8_t api_evt);
const char* obx_cl_get_state_name(uint8_t state);
const char* obx_cl_get_event_name(uint8_t event);
const char* obx_sr_get_state_name(uint8_t state);
const char* obx_sr_get_event_name(uint8_t event);
// Maps (or clears, handle 0) a transport channel; FALSE when out of range.
BOOLEAN obx_map_port(uint16_t port_handle, tOBX_HANDLE handle);
BOOLEAN obx_map_lcid(uint16_t lcid, tOBX_HANDLE handle);
void obx_trace_pkt(BT_HDR* p_pkt, uint8_t type);
// State machines (installed by them; absent: the packet is dropped).
void obx_set_sm_hooks(const tOBX_SM_HOOKS& hooks);
// The client and server machines OBX_Init installs.
void obx_cl_sm_event(tOBX_CL_CB* p_cb, uint8_t event, BT_HDR* p_pkt);
void obx_sr_sm_event(tOBX_SR_SESS_CB* p_scb, uint8_t event, BT_HDR* p_pkt);
void obx_csm_event(tOBX_CL_CB* p_cb, uint8_t event, BT_HDR* p_pkt);
void obx_ssm_event(tOBX_SR_SESS_CB* p_scb, uint8_t event, BT_HDR* p_pkt);
// The request just read repeats the one whose final answer is kept: that answer goes again.
// Only a continuation of the ended operation (no Name or Type) is taken as such.
BOOLEAN obx_sr_resend_final(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_req, uint8_t ssn);
void obx_sr_drop_final(tOBX_SR_SESS_CB* p_scb);

// --- codec internals -----------------------------------------------------------------------

extern const uint8_t obx_hdr_start_offset[OBX_MAX_EVT_MAP_NUM];
extern const uint8_t obx_rsp_code[];
uint16_t obx_read_header_len(const uint8_t* p_hdr, uint16_t remain);
BT_HDR* obx_dup_pkt(BT_HDR* p_pkt);
void obx_adjust_packet_len(BT_HDR* p_pkt);
void obx_access_rsp_code(BT_HDR* p_pkt, uint8_t* p_code);
// Buffer size a packet's room is computed from (the kernel's size of the buffer).
uint16_t obx_pkt_room(BT_HDR* p_pkt);

// --- verification and processing ----------------------------------------------------------

uint8_t obx_verify_request(uint8_t opcode, tOBX_RX_HDR* p_rxh);
uint8_t obx_verify_response(uint8_t opcode, tOBX_RX_HDR* p_rxh);
uint8_t obx_read_srm(uint8_t* p_srm, BOOLEAN is_client, BT_HDR* p_pkt);
uint8_t obx_sr_proc_pkt(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt);
void obx_cl_proc_pkt(tOBX_CL_CB* p_cb, BT_HDR* p_pkt);
BOOLEAN obx_is_get_or_put_cont(tOBX_SR_SESS_CB* p_scb, uint8_t opcode);
void obx_flow_control(tOBX_COMM_CB* p_lcb);
void obx_free_buf(tOBX_COMM_CB* p_lcb);
// Appends a complete received packet to the receive queue; stops receive flow above the limit.
void obx_queue_rx(tOBX_COMM_CB* p_lcb, BT_HDR* p_pkt);
BT_HDR* obx_cl_prepend_msg(tOBX_CL_CB* p_cb, BT_HDR* p_pkt, const uint8_t* p_data, uint16_t data_len);
BT_HDR* obx_sr_prepend_msg(BT_HDR* p_pkt, const uint8_t* p_data, uint16_t data_len);
uint8_t obx_read_triplet(const tOBX_TRIPLET* p_trip, uint8_t num_trip, uint8_t tag);
BOOLEAN obx_add_timeout(tOBX_TRIPLET* p_trip, uint32_t timeout, tOBX_SESS_EVT* p_param);
uint32_t obx_read_timeout(const tOBX_TRIPLET* p_trip, uint8_t num, uint32_t* p_timeout, uint8_t* p_toa);
uint32_t obx_read_obj_offset(const tOBX_TRIPLET* p_trip, uint8_t num);
void obxu_dump_hex(const uint8_t* p, const char* p_title, uint16_t len);
tOBX_CL_CB* obx_lcb_2_clcb(tOBX_COMM_CB* p_lcb);
tOBX_SR_SESS_CB* obx_lcb_2_sr_sess_cb(tOBX_COMM_CB* p_lcb);

// --- RFCOMM transport ----------------------------------------------------------------------------

// The message a port callback posts (0x3100 client, 0x3200 server).
struct tOBX_PORT_EVT {
  tOBX_COMM_CB* p_lcb;
  uint32_t port_event;
  uint16_t port_handle;  // 0: the pending client transport; else an event of a closed port is stale
};
tOBX_STATUS obx_open_port(tOBX_COMM_CB* p_lcb, const BD_ADDR bd_addr, uint8_t scn);
void obx_close_port(uint16_t port_handle);
BOOLEAN obx_rfc_snd_msg(tOBX_COMM_CB* p_lcb);
BT_HDR* obx_read_data(tOBX_COMM_CB* p_lcb, uint8_t (*p_verify)(uint8_t, tOBX_RX_HDR*));
// The stream reassembly behind obx_read_data, over any byte source (a PORT_ReadData
// result): the next whole packet or null; *p_bad when the stream is broken.
using tOBX_READ_FN = int (*)(void* p_ctx, uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
BT_HDR* obx_reassemble(tOBX_COMM_CB* p_lcb, uint8_t (*p_verify)(uint8_t, tOBX_RX_HDR*), tOBX_READ_FN p_read,
                       void* p_ctx, BOOLEAN* p_bad);
void obx_add_port(tOBX_HANDLE obx_handle);
BT_HDR* obx_build_dummy_rsp(tOBX_SR_SESS_CB* p_scb, uint8_t rsp_code);
// The port callbacks (run in RFCOMM's task).
void obx_rfc_cback(uint32_t code, uint16_t port_handle);
void obx_rfc_mgmt_cback(uint32_t code, uint16_t port_handle);

// --- L2CAP transport -------------------------------------------------------------------------------

// The message a channel callback posts (0x3400 client, 0x3500 server).
struct tOBX_L2C_EVT_PARAM {
  BD_ADDR bd_addr;
  uint16_t lcid;
  uint16_t psm;
  uint8_t id;
};
struct tOBX_L2C_EVT_MSG {
  tOBX_COMM_CB* p_lcb;
  union {
    tOBX_L2C_EVT_PARAM conn_ind;
    BOOLEAN is_cong;
    BT_HDR* p_pkt;
    uintptr_t any[3];
  } param;
  uint32_t l2c_evt;
};
uint16_t obx_register_l2c(tOBX_CL_CB* p_cl_cb, uint16_t psm);
tOBX_STATUS obx_l2c_sr_register(tOBX_SR_CB* p_cb);
tOBX_STATUS obx_open_l2c(tOBX_CL_CB* p_cl_cb, const BD_ADDR bd_addr);
void obx_close_l2c(uint16_t lcid);
BOOLEAN obx_l2c_snd_msg(tOBX_COMM_CB* p_lcb);
void obx_l2c_snd_evt(tOBX_COMM_CB* p_lcb, const tOBX_L2C_EVT_MSG& param, uint32_t l2c_evt);
tOBX_COMM_CB* obx_lcid_2lcb(uint16_t lcid);
tOBX_SR_SESS_CB* obx_sr_scb_by_psm(uint16_t psm);
tAMP_CONN_CRITERIA obx_get_switch_criteria(const BD_ADDR bd_addr);
// The channel callbacks (run in the caller's task) and the set-up steps they take.
void obx_l2c_connect_ind_cback(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void obx_l2c_connect_cfm_cback(uint16_t lcid, uint16_t result);
void obx_l2c_config_ind_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
void obx_l2c_config_cfm_cback(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
void obx_l2c_disconnect_ind_cback(uint16_t lcid, BOOLEAN ack_needed);
void obx_l2c_disconnect_cfm_cback(uint16_t lcid, uint16_t result);
void obx_l2c_move_cfm_cback(uint16_t lcid, uint16_t result);
void obx_l2c_move_cfm_rsp_cback(uint16_t lcid);
void obx_l2c_data_ind_cback(uint16_t lcid, BT_HDR* p_buf);
void obx_l2c_congestion_ind_cback(uint16_t lcid, BOOLEAN congested);
void obx_l2c_sec_check_complete(const uint8_t* bd_addr, void* p_ref_data, tBTM_STATUS result);
void obx_l2c_checks_ch_flags(tOBX_COMM_CB* p_lcb);
extern const tL2CAP_FCR_OPTS obx_l2c_fcr_opts_def;
extern const tL2CAP_ERTM_INFO obx_l2c_etm_opt;

// --- authentication ----------------------------------------------------------------------------------

// Copies src's headers not named in the 0-ended list behind dst's; 0 or 2 (no room).
uint8_t obx_copy_and_rm_auth_hdrs(BT_HDR* p_src, BT_HDR* p_dest, const uint8_t* p_hi);
// Turns a received CONNECT into the Unauthorized response with a fresh challenge
// (the nonce kept in the session). Null when no packet could be had.
BT_HDR* obx_unauthorize_rsp(tOBX_SR_CB* p_cb, tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt);
// Server: TRUE when the CONNECT's Authentication Response holds the digest of
// the session's nonce and the password. Counts failures; the caller closes at
// OBX_MAX_AUTH_FAILURES.
BOOLEAN obx_sr_check_digest(tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, const uint8_t* p_password, uint8_t password_len);
// A CONNECT at an authenticating server: OBX_AUTH_OK when it answers the
// session's challenge with the right digest (the packet stays the caller's);
// else the packet is used up: OBX_AUTH_CHALLENGE with *pp_rsp the Unauthorized
// response carrying a fresh challenge (null when none could be built), or
// OBX_AUTH_CLOSE after the third wrong digest in a row (the transport is closed).
enum : uint8_t { OBX_AUTH_OK = 0, OBX_AUTH_CHALLENGE = 1, OBX_AUTH_CLOSE = 2 };
uint8_t obx_sr_auth_connect(tOBX_SR_CB* p_cb, tOBX_SR_SESS_CB* p_scb, BT_HDR* p_pkt, const uint8_t* p_password,
                            uint8_t password_len, BT_HDR** pp_rsp);
// Builds the Authentication Response header answering the challenge of
// p_chlg into p_pkt: 0 done, 1 user id required but missing, 2 no nonce or no room.
uint8_t obx_add_auth_rsp(BT_HDR* p_pkt, BT_HDR* p_chlg, const uint8_t* p_password, uint8_t password_len,
                         const uint8_t* p_userid, uint8_t userid_len);
// Client: adds a challenge with a fresh random nonce to p_pkt and returns, in
// p_expect, the digest the server must answer with. FALSE when no room.
BOOLEAN obx_add_challenge(BT_HDR* p_pkt, uint8_t* p_nonce_out, const uint8_t* p_password, uint8_t password_len,
                          uint8_t* p_expect);
// 16 bytes from the system's random source.
BOOLEAN obx_random_nonce(uint8_t* p_nonce);
