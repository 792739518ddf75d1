// RFCOMM's multiplexer, frames and DLC state machine: the control block, the
// multiplexer control block, the received-frame record and every internal
// function. Protocol task only, except the trace level.
#pragma once

#include <cstdint>

#include "amp/amp_api.h"
#include "devmgr/btm_api.h"
#include "l2cap/l2c_api.h"
#include "rfcomm/port_int.h"
#include "rfcomm/rfcdefs.h"
#include "rfcomm/rfcomm_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

constexpr int MAX_BD_CONNECTIONS = 2;      // multiplexer blocks
constexpr int RFC_MAX_L2CAP_CHANNELS = 10;  // L2CAP channel ids 0x40..0x49
constexpr uint16_t RFCOMM_L2CAP_BASE_CID = 0x0040;

// Frame events (the parser's results) and the events both machines share.
enum : uint8_t {
  RFC_EVT_SABME = 0,
  RFC_EVT_UA = 1,
  RFC_EVT_DM = 2,
  RFC_EVT_DISC = 3,
  RFC_EVT_UIH = 4,
  RFC_EVT_TIMEOUT = 5,
  RFC_EVT_BAD_FRAME = 50,
};
// Multiplexer events.
enum : uint8_t {
  RFC_MX_EVT_SABME = RFC_EVT_SABME,
  RFC_MX_EVT_UA = RFC_EVT_UA,
  RFC_MX_EVT_DM = RFC_EVT_DM,
  RFC_MX_EVT_DISC = RFC_EVT_DISC,
  RFC_MX_EVT_UIH = RFC_EVT_UIH,
  RFC_MX_EVT_TIMEOUT = RFC_EVT_TIMEOUT,
  RFC_MX_EVT_START_REQ = 6,
  RFC_MX_EVT_START_RSP = 7,
  RFC_MX_EVT_CLOSE_REQ = 8,
  RFC_MX_EVT_CONN_CNF = 9,
  RFC_MX_EVT_CONN_IND = 10,
  RFC_MX_EVT_CONF_CNF = 11,
  RFC_MX_EVT_CONF_IND = 12,
  RFC_MX_EVT_QOS_VIOLATION_IND = 13,
  RFC_MX_EVT_DISC_IND = 14,
};
// DLC events.
enum : uint8_t {
  RFC_DLC_EVT_SABME = RFC_EVT_SABME,
  RFC_DLC_EVT_UA = RFC_EVT_UA,
  RFC_DLC_EVT_DM = RFC_EVT_DM,
  RFC_DLC_EVT_DISC = RFC_EVT_DISC,
  RFC_DLC_EVT_UIH = RFC_EVT_UIH,
  RFC_DLC_EVT_TIMEOUT = RFC_EVT_TIMEOUT,
  RFC_DLC_EVT_OPEN = 9,
  RFC_DLC_EVT_ESTABLISH_RSP = 11,
  RFC_DLC_EVT_CLOSE = 12,
  RFC_DLC_EVT_DATA = 14,
  RFC_DLC_EVT_SEC_COMPLETE = 15,
};

// Multiplexer states.
enum : uint8_t {
  RFC_MX_STATE_IDLE = 0,
  RFC_MX_STATE_WAIT_CONN_CNF = 1,
  RFC_MX_STATE_CONFIGURE = 2,
  RFC_MX_STATE_SABME_WAIT_UA = 3,
  RFC_MX_STATE_WAIT_SABME = 4,
  RFC_MX_STATE_CONNECTED = 5,
  RFC_MX_STATE_DISC_WAIT_UA = 6,
};
// DLC states (tPORT.rfc.state).
enum : uint8_t {
  RFC_DLC_STATE_CLOSED = 0,
  RFC_DLC_STATE_SABME_WAIT_UA = 1,
  RFC_DLC_STATE_ORIG_WAIT_SEC_CHECK = 2,
  RFC_DLC_STATE_TERM_WAIT_SEC_CHECK = 3,
  RFC_DLC_STATE_OPENED = 4,
  RFC_DLC_STATE_DISC_WAIT_UA = 5,
};
// Outstanding responses (tPORT.rfc.expected_rsp).
enum : uint8_t {
  RFC_RSP_PN = 0x01,
  RFC_RSP_RPN_REPLY = 0x02,  // the peer's settings were asked for
  RFC_RSP_RPN = 0x04,        // settings were proposed
  RFC_RSP_MSC = 0x08,
  RFC_RSP_RLS = 0x10,
};
// Flow modes (tRFC_MCB.flow).
enum : uint8_t {
  PORT_FC_UNDEFINED = 0,
  PORT_FC_TS710 = 1,
  PORT_FC_CREDIT = 2,
};

// Timers, in seconds.
constexpr uint16_t RFC_MCB_INIT_INACT_TIMER = 60;
constexpr uint16_t RFC_MCB_RELEASE_INACT_TIMER = 2;
constexpr uint16_t RFC_T1_TIMEOUT = 20;   // SABM/UA on DLCI 0
constexpr uint16_t RFC_PORT_T1_TIMEOUT = 60;  // SABM/UA on a data DLCI
constexpr uint16_t RFC_T2_TIMEOUT = 20;   // control-message responses
constexpr uint16_t RFC_DISC_TIMEOUT = 3;
constexpr uint16_t RFC_CLOSE_DRAIN_TIMEOUT = 20;
constexpr uint8_t RFC_DISC_RX_WAIT_MAX = 20;  // drain ticks (RFC_DISC_TIMEOUT each) a closed DLC's data stays readable  // a closed port's queued data still going out
constexpr uint16_t RFC_CLOSE_TIMEOUT = 120;  // after accepting a peer's channel

// Security result the DLC machine gives an outgoing DLC that failed.
constexpr uint16_t RFCOMM_SECURITY_ERR = 112;
// Generic failure of a multiplexer or DLC request.
constexpr uint16_t RFCOMM_ERROR = 1;
constexpr uint16_t RFCOMM_SUCCESS = 0;

// The received-frame record: overwritten by each parse.
struct tRFC_FRAME_INFO {
  uint8_t dlci;
  uint8_t type;
  uint8_t cr;
  uint8_t ea;
  uint8_t pf;
  uint8_t credit;
  struct {
    uint8_t dlci;
    uint8_t frame_type;  // I
    uint8_t conv_layer;  // CL
    uint8_t priority;
    uint8_t t1;
    uint16_t mtu;  // N1
    uint8_t n2;
    uint8_t k;
  } pn;
  struct {
    uint8_t dlci;
    uint8_t is_request;
    uint8_t baud_rate;
    uint8_t byte_size;
    uint8_t stop_bits;
    uint8_t parity;
    uint8_t parity_type;
    uint8_t fc_type;
    uint8_t xon_char;
    uint8_t xoff_char;
    uint16_t param_mask;
  } rpn;
  struct {
    uint8_t dlci;
    uint8_t signals;
    uint8_t break_present;
    uint8_t break_duration;
  } msc;
  struct {
    uint8_t dlci;
    uint8_t line_status;
  } rls;
  struct {
    uint8_t ea;
    uint8_t cr;
    uint8_t type;
  } nsc;
  struct {
    uint8_t* p_data;
    uint16_t data_len;
  } test;
};

// One multiplexer per peer device.
struct tRFC_MCB {
  tGKI_TIMER_LIST_ENTRY tle;  // type 11, param = this block
  tGKI_QUEUE cmd_q;           // frames waiting for the channel
  uint8_t port_inx[RFCOMM_DLCI_TABLE_SIZE];  // port handle per DLCI, 0 none
  BD_ADDR bd_addr;
  uint16_t lcid;
  uint16_t peer_l2cap_mtu;  // peer frame limit: the peer's L2CAP MTU - 6
  uint8_t state;            // RFC_MX_STATE_*
  uint8_t is_initiator;
  uint8_t local_cfg_sent;   // our configuration request was accepted
  uint8_t peer_cfg_rcvd;    // the peer's configuration request was answered
  uint8_t restart_required;
  uint8_t peer_ready;
  uint8_t flow;             // PORT_FC_*
  uint8_t l2cap_congested;
  uint8_t is_disc_initiator;  // close when idle
  uint8_t peer_fcoff;         // the peer's FCoff is in force on this multiplexer
  uint16_t pending_lcid;      // peer's channel held in a collision, 0 none
  uint8_t pending_id;
};

struct tRFCOMM_CB {
  tRFC_FRAME_INFO rfc_frame;
  tAMP_APPL_INFO reg_info;
  tRFC_MCB* p_rfc_lcid_mcb[RFC_MAX_L2CAP_CHANNELS];
  uint8_t last_mux;          // index of the block handed out last (MAX_BD_CONNECTIONS: none yet)
  uint8_t last_port;         // index of the port block handed out last
  tPORT port[MAX_RFC_PORTS];
  tRFC_MCB rfc_mcb[MAX_BD_CONNECTIONS];
  uint8_t trace_level;
  // Offers again the credits that could not be sent (a type-22 entry).
  tGKI_TIMER_LIST_ENTRY credit_tle;
};

extern tRFCOMM_CB rfc_cb;

// --- traces: layer 9, a trace of kind k shows when the level is above k ---------
constexpr tBT_TRACE_TYPE kRfcErr = bt_trace_type(TRACE_LAYER_RFCOMM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kRfcWarn = bt_trace_type(TRACE_LAYER_RFCOMM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kRfcApi = bt_trace_type(TRACE_LAYER_RFCOMM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kRfcEvt = bt_trace_type(TRACE_LAYER_RFCOMM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kRfcDbg = bt_trace_type(TRACE_LAYER_RFCOMM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
uint8_t rfc_trace_level();
#define RFCOMM_TRACE(kind, type, ...)                          \
  do {                                                         \
    if (rfc_trace_level() > (kind)) LogMsg(type, __VA_ARGS__); \
  } while (0)
#define RFCOMM_TRACE_ERROR(...) RFCOMM_TRACE(TRACE_TYPE_ERROR, kRfcErr, __VA_ARGS__)
#define RFCOMM_TRACE_WARNING(...) RFCOMM_TRACE(TRACE_TYPE_WARNING, kRfcWarn, __VA_ARGS__)
#define RFCOMM_TRACE_API(...) RFCOMM_TRACE(TRACE_TYPE_API, kRfcApi, __VA_ARGS__)
#define RFCOMM_TRACE_EVENT(...) RFCOMM_TRACE(TRACE_TYPE_EVENT, kRfcEvt, __VA_ARGS__)
#define RFCOMM_TRACE_DEBUG(...) RFCOMM_TRACE(TRACE_TYPE_DEBUG, kRfcDbg, __VA_ARGS__)
// The same through a per-site rate limit, for lines a peer can drive.
#define RFCOMM_TRACE_LIMITED(kind, type, ...)                             \
  do {                                                                    \
    if (rfc_trace_level() > (kind)) LOGMSG_LIMITED(type, __VA_ARGS__);    \
  } while (0)
#define RFCOMM_PEER_ERROR(...) RFCOMM_TRACE_LIMITED(TRACE_TYPE_ERROR, kRfcErr, __VA_ARGS__)
#define RFCOMM_PEER_WARNING(...) RFCOMM_TRACE_LIMITED(TRACE_TYPE_WARNING, kRfcWarn, __VA_ARGS__)

// Shows a frame to the registered trace gate, if any.
void rfc_trace_gate(BT_HDR* p_buf, uint8_t is_recv);

// Frames the command queue of a multiplexer holds at most while the channel
// is congested. Beyond it our own commands are dropped (the state machines'
// timers recover), also to make room for answers and credits; credits for a
// DLC are merged into the one frame already waiting.
constexpr uint16_t RFC_MAX_CMD_Q = 32;

// --- start-up and the AMP channel callbacks --------------------------------------
uint16_t rfcomm_l2cap_if_init();
void RFCOMM_ConnectInd(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
void RFCOMM_ConnectCnf(uint16_t lcid, uint16_t result);
void RFCOMM_ConfigInd(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
void RFCOMM_ConfigCnf(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
void RFCOMM_DisconnectInd(uint16_t lcid, BOOLEAN is_conf_needed);
void RFCOMM_QoSViolationInd(const BD_ADDR bd_addr);
void RFCOMM_BufDataInd(uint16_t lcid, BT_HDR* p_buf);
void RFCOMM_CongestionStatusInd(uint16_t lcid, BOOLEAN is_congested);

// --- multiplexer (rfc_mx_fsm.cc, rfc_utils.cc) --------------------------------------
void rfc_mx_sm_execute(tRFC_MCB* p_mcb, uint8_t event, void* p_data);
void RFCOMM_StartReq(tRFC_MCB* p_mcb);
void RFCOMM_StartRsp(tRFC_MCB* p_mcb, uint16_t result);
void rfc_save_lcid_mcb(tRFC_MCB* p_mcb, uint16_t lcid);
tRFC_MCB* rfc_find_lcid_mcb(uint16_t lcid);
tRFC_MCB* rfc_alloc_multiplexer_channel(const BD_ADDR bd_addr, BOOLEAN is_initiator);
void rfc_release_multiplexer_channel(tRFC_MCB* p_mcb);
void rfc_timer_start(tRFC_MCB* p_mcb, uint16_t timeout);
void rfc_timer_stop(tRFC_MCB* p_mcb);
// Appends p_buf (may be null) and sends what the channel takes. FALSE when
// p_buf was dropped (the queue is full), TRUE when it was kept or sent.
BOOLEAN rfc_check_send_cmd(tRFC_MCB* p_mcb, BT_HDR* p_buf);
void rfc_process_l2cap_congestion(tRFC_MCB* p_mcb, BOOLEAN is_congested);
void rfc_check_mcb_active(tRFC_MCB* p_mcb);
// Stops every RFCOMM timer and frees every queued buffer (before a new start).
void rfc_release_all();
// Configuration request of a multiplexer channel (MTU option only).
void rfc_mx_send_config_req(tRFC_MCB* p_mcb);
// After a collision: continue as responder on the peer's held channel.
void rfc_mx_retry_as_acceptor(tRFC_MCB* p_mcb);

// --- frames (rfc_ts_frames.cc) --------------------------------------------------------
void rfc_send_sabme(tRFC_MCB* p_mcb, uint8_t dlci);
void rfc_send_ua(tRFC_MCB* p_mcb, uint8_t dlci);
void rfc_send_dm(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN pf);
void rfc_send_disc(tRFC_MCB* p_mcb, uint8_t dlci);
// TRUE when the credits are on their way (sent, queued or joined to a
// credit frame already waiting); FALSE when no frame took them.
BOOLEAN rfc_send_credit(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t credit);
// DLCI 0: through the command queue (result 1 when queued); a data DLCI: the
// result of AMP_DataWrite. The buffer passes on in every case.
uint8_t rfc_send_buf_uih(tRFC_MCB* p_mcb, uint8_t dlci, BT_HDR* p_buf);
void rfc_send_pn(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, uint16_t mtu, uint8_t cl, uint8_t k);
void rfc_send_rpn(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, const tPORT_STATE* p_pars, uint16_t mask);
void rfc_send_msc(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, const tPORT_CTRL* p_pars);
void rfc_send_rls(tRFC_MCB* p_mcb, uint8_t dlci, BOOLEAN is_command, uint8_t status);
void rfc_send_fcon(tRFC_MCB* p_mcb, BOOLEAN is_command);
void rfc_send_fcoff(tRFC_MCB* p_mcb, BOOLEAN is_command);
// p_buf holds the value (at any offset); it passes on.
void rfc_send_test(tRFC_MCB* p_mcb, BOOLEAN is_command, BT_HDR* p_buf);
void rfc_send_nsc(tRFC_MCB* p_mcb);
uint8_t rfc_calc_fcs(uint16_t len, const uint8_t* p);
BOOLEAN rfc_check_fcs(uint16_t len, const uint8_t* p, uint8_t received_fcs);
uint8_t rfc_parse_data(tRFC_MCB* p_mcb, tRFC_FRAME_INFO* p_frame, BT_HDR* p_buf);
// Consumes the buffer.
void rfc_process_mx_message(tRFC_MCB* p_mcb, BT_HDR* p_buf);

// --- DLC state machine and control messages (rfc_port_fsm.cc) ---------------------------
void rfc_port_sm_execute(tPORT* p_port, uint8_t event, void* p_data);
void rfc_process_pn(tRFC_MCB* p_mcb, BOOLEAN is_command, tRFC_FRAME_INFO* p_frame);
void rfc_process_rpn(tRFC_MCB* p_mcb, BOOLEAN is_command, BOOLEAN is_request, tRFC_FRAME_INFO* p_frame);
void rfc_process_msc(tRFC_MCB* p_mcb, BOOLEAN is_command, tRFC_FRAME_INFO* p_frame);
void rfc_process_rls(tRFC_MCB* p_mcb, BOOLEAN is_command, tRFC_FRAME_INFO* p_frame);
void rfc_process_nsc(tRFC_MCB* p_mcb, tRFC_FRAME_INFO* p_frame);
void rfc_process_test_rsp(tRFC_MCB* p_mcb, BT_HDR* p_buf);
void rfc_process_fcon(tRFC_MCB* p_mcb, BOOLEAN is_command);
void rfc_process_fcoff(tRFC_MCB* p_mcb, BOOLEAN is_command);
void rfc_sec_check_complete(const uint8_t* bd_addr, void* p_ref_data, tBTM_STATUS res);
void rfc_port_closed(tPORT* p_port);
void rfc_port_timer_start(tPORT* p_port, uint16_t timeout);
void rfc_port_timer_stop(tPORT* p_port);
// Credit accounting of credit-based flow (the port layer's, with its counters).
void rfc_inc_credit(tPORT* p_port, uint8_t credit);
void rfc_dec_credit(tPORT* p_port);

// --- the port layer's requests (rfc_port_if.cc) --------------------------------------
void RFCOMM_DlcEstablishReq(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu);
void RFCOMM_DlcEstablishRsp(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint16_t result);
void RFCOMM_DlcReleaseReq(tRFC_MCB* p_mcb, uint8_t dlci);
// The buffer passes on.
void RFCOMM_DataReq(tRFC_MCB* p_mcb, uint8_t dlci, BT_HDR* p_buf);
void RFCOMM_ParNegReq(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu);
void RFCOMM_ParNegRsp(tRFC_MCB* p_mcb, uint8_t dlci, uint16_t mtu, uint8_t cl, uint8_t k);
// p_pars null: ask for the peer's settings.
void RFCOMM_PortNegReq(tRFC_MCB* p_mcb, uint8_t dlci, const tPORT_STATE* p_pars);
void RFCOMM_PortNegRsp(tRFC_MCB* p_mcb, uint8_t dlci, const tPORT_STATE* p_pars, uint16_t param_mask);
void RFCOMM_ControlReq(tRFC_MCB* p_mcb, uint8_t dlci, const tPORT_CTRL* p_pars);
void RFCOMM_FlowReq(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t enable);
void RFCOMM_LineStatusReq(tRFC_MCB* p_mcb, uint8_t dlci, uint8_t status);

// The result a response event carries, an error where it carries none.
inline uint16_t rfc_event_result(const void* p_data) {
  return p_data != nullptr ? *static_cast<const uint16_t*>(p_data) : RFCOMM_ERROR;
}
