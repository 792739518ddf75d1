// The SIM access server's control block, message record, parser and state
// machine.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/gki/bt_trace.h"
#include "sap/sap_api.h"

// A parameter: a fixed-length value, or a variable one as a buffer whose
// header length is the parameter's length.
struct tSAP_PARAM {
  uint8_t param_id;
  uint16_t len;
  uint32_t value;
  BT_HDR* p_buf;
};

constexpr uint8_t SAP_MAX_PARAMS = 2;

struct tSAP_MSG {
  uint8_t msg_id;
  uint8_t num_params;
  tSAP_PARAM params[SAP_MAX_PARAMS];
};

// Parser results.
enum : uint8_t { SAP_PARSE_OK = 0, SAP_PARSE_INCOMPLETE = 1, SAP_PARSE_INVALID = 2, SAP_PARSE_ERROR = 3 };

// Parser states.
enum : uint8_t {
  SAP_PS_MSG_ID = 0,
  SAP_PS_NUM_PARAMS = 1,
  SAP_PS_RSVD1 = 2,
  SAP_PS_RSVD2 = 3,
  SAP_PS_PARAM_ID = 4,
  SAP_PS_PARAM_RSVD = 5,
  SAP_PS_LEN_HI = 6,
  SAP_PS_LEN_LO = 7,
  SAP_PS_VALUE = 8,
  SAP_PS_ERROR = 9,
};

struct tSAP_PARSER {
  uint8_t state;
  uint8_t param_idx;
  uint16_t param_len;
  // Counted in 32 bits: a length near 0xFFFF rounds past 16 bits.
  uint32_t rounded_len;
  uint32_t count;
  uint32_t msg_len;  // bytes of the message so far, against the size limit
  tSAP_MSG msg;
};

// Server states and sub-states.
enum : uint8_t { SAP_ST_NOT_CONN = 0, SAP_ST_IDLE = 1, SAP_ST_BUSY = 2, SAP_ST_MAX = 3 };
enum : uint8_t { SAP_SUB_NEGOTIATING = 0, SAP_SUB_ACTIVE = 1, SAP_SUB_DISCONNECTING = 2, SAP_SUB_MAX = 3 };

// State machine events.
enum : uint8_t {
  SAP_SSM_RFC_OPEN_EVT = 0,
  SAP_SSM_RFC_CLOSE_EVT = 1,
  SAP_SSM_STOP_SERVER_EVT = 2,
  SAP_SSM_SERVER_IND_EVT = 3,
  SAP_SSM_SERVER_RESP_EVT = 4,
  SAP_SSM_CLIENT_REQ_EVT = 5,
  SAP_SSM_INVALID_REQ_EVT = 6,
  SAP_SSM_TIMEOUT_EVT = 7,
  SAP_SSM_MAX_EVT = 7,
};

// Largest message the server takes before a size is agreed, and the bytes
// it keeps for a peer that does not read.
constexpr uint16_t SAP_DEFAULT_MAX_MSG_SIZE = 300;
constexpr uint16_t SAP_TX_QUEUE_SIZE = 4096;
constexpr uint16_t SAP_READ_CHUNK = 64;
constexpr int32_t SAP_DISC_TIMEOUT = 2;
constexpr uint32_t SAP_PORT_EV_MASK = 0x38205;

struct tSAP_CB {
  tGKI_TIMER_LIST_ENTRY disc_tle;
  tSAP_CBACK* p_cback;
  uint16_t port_handle;
  uint8_t started;
  uint8_t scn;
  uint16_t rfc_mtu;
  uint8_t state;
  uint8_t substate;
  uint8_t card_status;
  BD_ADDR peer_addr;
  tSAP_PARSER parser;
  // Size of the connected client's messages, once a CONNECT_RESP accepted it.
  uint16_t max_msg_size;
  uint16_t pending_max_msg_size;
  // Bytes the port has not taken yet, sent on its transmit-empty event.
  uint16_t tx_len;
  uint8_t tx_q[SAP_TX_QUEUE_SIZE];
};

extern tSAP_CB sap_cb;

// ---- Traces: layer 34 ----
constexpr tBT_TRACE_TYPE kSapErr = bt_trace_type(TRACE_LAYER_SAP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kSapApi = bt_trace_type(TRACE_LAYER_SAP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kSapDbg = bt_trace_type(TRACE_LAYER_SAP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
#define SAP_TRACE(kind, type, ...)                                                                      \
  do {                                                                                                \
    if (sap_trace_level.load(std::memory_order_relaxed) > (kind)) LOGMSG_LIMITED(type, __VA_ARGS__); \
  } while (0)
#define SAP_TRACE_ERROR(...) SAP_TRACE(TRACE_TYPE_ERROR, kSapErr, __VA_ARGS__)
#define SAP_TRACE_API(...) SAP_TRACE(TRACE_TYPE_API, kSapApi, __VA_ARGS__)
#define SAP_TRACE_DEBUG(...) SAP_TRACE(TRACE_TYPE_DEBUG, kSapDbg, __VA_ARGS__)

// sap_utils.cc
const char* sap_util_msgid_str(uint8_t msg_id);
uint8_t sap_util_param_len(uint8_t param_id);
extern const uint8_t msgid2evt[SAP_MSGID_MAX + 1];
extern const uint8_t req2rsp[SAP_MSGID_MAX + 1];
void sap_util_parser_reset(tSAP_PARSER* p);
uint8_t sap_util_parse_msg(tSAP_PARSER* p, const uint8_t* p_data, uint16_t len, uint16_t* p_consumed,
                           tSAP_MSG* p_msg, uint16_t max_msg_size);
uint8_t sap_util_validate_msg(const tSAP_MSG* p_msg);
void sap_util_free_msg(tSAP_MSG* p_msg);
// Formats the message into a new buffer (the parameter buffers are freed);
// null without a buffer.
BT_HDR* sap_util_fmt_msg(tSAP_MSG* p_msg);
BOOLEAN sap_util_fmt_and_send_msg(tSAP_MSG* p_msg);
void sap_util_start_disc_timer();
void sap_util_send_queued();

// sap_ssm.cc
void sap_ssm_execute(uint8_t event, tSAP_MSG* p_msg);
void sap_ssm_req_evt(tSAP_MSG* p_msg);
const char* sap_ssm_st_str(uint8_t st);
const char* sap_ssm_substate_str(uint8_t st);

// sap_rfc.cc
int sap_rfc_open(uint16_t* p_handle, BOOLEAN is_server, const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu);
void sap_rfc_close(uint16_t handle);
void sap_rfc_cback(uint32_t event, uint16_t handle);
