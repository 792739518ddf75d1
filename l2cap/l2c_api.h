// L2CAP: what its users and the runtime call. Channels are named by their
// local CID; results that take time come through the registration callbacks.
#pragma once

#include <cstdint>

#include "l2cap/l2c_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

using tL2CAP_PSM = uint16_t;
using tL2CAP_CID = uint16_t;

enum : uint16_t {
  L2CAP_SIGNALLING_CID = 1,
  L2CAP_CONNECTIONLESS_CID = 2,
  L2CAP_FIRST_FIXED_CHNL = 3,
  L2CAP_LAST_FIXED_CHNL = 6,
  L2CAP_BASE_APPL_CID = 0x0040,
};

// Connection results.
enum : uint16_t {
  L2CAP_CONN_OK = 0,
  L2CAP_CONN_PENDING = 1,
  L2CAP_CONN_NO_PSM = 2,
  L2CAP_CONN_SECURITY_BLOCK = 3,
  L2CAP_CONN_NO_RESOURCES = 4,
  L2CAP_CONN_INVALID_SOURCE_CID = 6,
  L2CAP_CONN_SOURCE_CID_IN_USE = 7,
  L2CAP_CONN_NO_LINK = 0x00FF,
  L2CAP_CONN_TIMEOUT = 0xEEEE,
};
// Configuration results.
enum : uint16_t {
  L2CAP_CFG_OK = 0,
  L2CAP_CFG_UNACCEPTABLE_PARAMS = 1,
  L2CAP_CFG_FAILED_NO_REASON = 2,
  L2CAP_CFG_UNKNOWN_OPTIONS = 3,
  L2CAP_CFG_PENDING = 4,
  L2CAP_CFG_FLOW_SPEC_REJECTED = 5,
};
// Write results.
enum : uint8_t { L2CAP_DW_FAILED = 0, L2CAP_DW_SUCCESS = 1, L2CAP_DW_CONGESTED = 2 };
// Ping results.
enum : uint8_t { L2CAP_PING_RESULT_OK = 0, L2CAP_PING_RESULT_NO_LINK = 1, L2CAP_PING_RESULT_NO_RESP = 2 };
// Channel modes.
enum : uint8_t { L2CAP_FCR_BASIC_MODE = 0, L2CAP_FCR_ERTM_MODE = 3, L2CAP_FCR_STREAM_MODE = 4 };
enum : uint8_t { L2CAP_FCR_CHAN_OPT_BASIC = 0x01, L2CAP_FCR_CHAN_OPT_ERTM = 0x08, L2CAP_FCR_CHAN_OPT_STREAM = 0x10 };
// Write flags: flushability.
enum : uint16_t { L2CAP_FLUSHABLE_CH_BASED = 0, L2CAP_FLUSHABLE_PKT = 1, L2CAP_NON_FLUSHABLE_PKT = 2 };
enum : uint8_t { L2CAP_CHNL_PRIORITY_HIGH = 0, L2CAP_CHNL_PRIORITY_MEDIUM = 1, L2CAP_CHNL_PRIORITY_LOW = 2 };

constexpr uint16_t L2CAP_DEFAULT_MTU = 672;
constexpr uint16_t L2CAP_MIN_MTU = 48;
constexpr uint16_t L2CAP_MTU_SIZE = 1691;  // the ACL data length announced as host buffer size
constexpr uint16_t L2CAP_DEFAULT_FLUSH_TO = 0xFFFF;
// Room an outgoing SDU keeps before its data for the L2CAP and ACL headers.
constexpr uint16_t L2CAP_MIN_OFFSET = 8;

struct tL2CAP_FCR_OPTS {
  uint8_t mode;
  uint8_t tx_win_sz;
  uint8_t max_transmit;
  uint16_t rtrans_tout;
  uint16_t mon_tout;
  uint16_t mps;
};

struct tHCI_FLOW_SPEC {
  uint8_t qos_flags;
  uint8_t service_type;
  uint32_t token_rate;
  uint32_t token_bucket_size;
  uint32_t peak_bandwidth;
  uint32_t latency;
  uint32_t delay_variation;
};


struct tL2CAP_CFG_INFO {
  uint16_t result;
  uint8_t mtu_present;
  uint16_t mtu;
  uint8_t qos_present;
  tHCI_FLOW_SPEC qos;
  uint8_t flush_to_present;
  uint16_t flush_to;
  uint8_t fcr_present;
  tL2CAP_FCR_OPTS fcr;
  uint8_t fcs_present;
  uint8_t fcs;
  uint8_t ext_flow_spec_present;
  tL2CAP_EXT_FLOW_SPEC ext_flow_spec;
  uint16_t flags;
};

struct tL2CAP_ERTM_INFO {
  uint8_t preferred_mode;
  uint8_t allowed_modes;
  uint8_t user_rx_pool_id;
  uint8_t user_tx_pool_id;
  uint8_t fcr_rx_pool_id;
  uint8_t fcr_tx_pool_id;
};

struct tL2CAP_APPL_INFO {
  void (*pL2CA_ConnectInd_Cb)(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id);
  void (*pL2CA_ConnectCfm_Cb)(uint16_t lcid, uint16_t result);
  void (*pL2CA_ConnectPnd_Cb)(uint16_t lcid);
  void (*pL2CA_ConfigInd_Cb)(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
  void (*pL2CA_ConfigCfm_Cb)(uint16_t lcid, tL2CAP_CFG_INFO* p_cfg);
  void (*pL2CA_DisconnectInd_Cb)(uint16_t lcid, BOOLEAN ack_needed);
  void (*pL2CA_DisconnectCfm_Cb)(uint16_t lcid, uint16_t result);
  void (*pL2CA_QoSViolationInd_Cb)(const BD_ADDR bd_addr);
  void (*pL2CA_DataInd_Cb)(uint16_t lcid, BT_HDR* p_buf);
  void (*pL2CA_CongestionStatus_Cb)(uint16_t lcid, BOOLEAN congested);
  void (*pL2CA_TxComplete_Cb)(uint16_t lcid, uint16_t count);
};

struct tL2CAP_FIXED_CHNL_REG {
  void (*pL2CA_FixedConn_Cb)(const BD_ADDR bd_addr, BOOLEAN connected);
  void (*pL2CA_FixedData_Cb)(const BD_ADDR bd_addr, BT_HDR* p_buf);
  tL2CAP_FCR_OPTS fixed_chnl_opts;
  uint16_t default_idle_tout;
};

using tL2CA_ECHO_RSP_CB = void (*)(uint16_t result);

// Any device (settings that apply to every link).
extern const BD_ADDR BT_BD_ANY;

// --- registration ------------------------------------------------------------
uint16_t L2CA_Register(uint16_t psm, const tL2CAP_APPL_INFO* p_cb_info);
void L2CA_Deregister(uint16_t psm);
uint16_t L2CA_AllocatePSM();
BOOLEAN L2CA_RegisterFixedChannel(uint16_t fixed_cid, const tL2CAP_FIXED_CHNL_REG* p_freg);

// --- channels ----------------------------------------------------------------
uint16_t L2CA_ConnectReq(uint16_t psm, const BD_ADDR p_bd_addr);
uint16_t L2CA_ErtmConnectReq(uint16_t psm, const BD_ADDR p_bd_addr, const tL2CAP_ERTM_INFO* p_ertm_info);
BOOLEAN L2CA_ConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status);
BOOLEAN L2CA_ErtmConnectRsp(const BD_ADDR p_bd_addr, uint8_t id, uint16_t lcid, uint16_t result, uint16_t status,
                            const tL2CAP_ERTM_INFO* p_ertm_info);
BOOLEAN L2CA_ConfigReq(uint16_t cid, tL2CAP_CFG_INFO* p_cfg);
BOOLEAN L2CA_ConfigRsp(uint16_t cid, tL2CAP_CFG_INFO* p_cfg);
BOOLEAN L2CA_GetCurrentConfig(uint16_t lcid, tL2CAP_CFG_INFO** pp_our_cfg, uint16_t* p_our_cfg_bits,
                              tL2CAP_CFG_INFO** pp_peer_cfg, uint16_t* p_peer_cfg_bits);
BOOLEAN L2CA_DisconnectReq(uint16_t cid);
BOOLEAN L2CA_DisconnectRsp(uint16_t cid);
uint8_t L2CA_DataWrite(uint16_t cid, BT_HDR* p_data);
uint8_t L2CA_DataWriteEx(uint16_t cid, BT_HDR* p_data, uint16_t flags);
uint16_t L2CA_FlushChannel(uint16_t lcid, uint16_t num_to_flush);
BOOLEAN L2CA_SetChnlFlushability(uint16_t cid, BOOLEAN is_flushable);
BOOLEAN L2CA_SetTxPriority(uint16_t cid, uint8_t priority);
BOOLEAN L2CA_SetChnlDataRate(uint16_t cid, uint8_t tx, uint8_t rx);
uint8_t L2CA_GetChnlFcrMode(uint16_t lcid);
// Enhanced retransmission only: stops (FALSE) or restarts (TRUE) the peer's data.
BOOLEAN L2CA_FlowControl(uint16_t cid, BOOLEAN data_enabled);
// Test hook: lowers the expected TxSeq by back_track and sends one S-frame
// (type bits 0x03 the function, 0x90 the poll and final bits).
BOOLEAN L2CA_SendTestSFrame(uint16_t cid, uint8_t sup_type, uint8_t back_track);
uint16_t L2CA_LocalLoopbackReq(uint16_t psm, uint16_t handle, const BD_ADDR p_bd_addr);

// --- fixed channels ----------------------------------------------------------
BOOLEAN L2CA_ConnectFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda);
BOOLEAN L2CA_SendFixedChnlData(uint16_t fixed_cid, const BD_ADDR rem_bda, BT_HDR* p_buf);
BOOLEAN L2CA_RemoveFixedChnl(uint16_t fixed_cid, const BD_ADDR rem_bda);
BOOLEAN L2CA_SetFixedChannelTout(const BD_ADDR rem_bda, uint16_t fixed_cid, uint16_t idle_tout);

// --- links -------------------------------------------------------------------
BOOLEAN L2CA_Ping(const BD_ADDR p_bd_addr, tL2CA_ECHO_RSP_CB p_callback);
// The AMP manager's hooks: channel creation and moves between BR/EDR and
// an AMP controller (is_rsp: 1 for a Move Channel Response, 0 for a
// Confirmation).
struct tL2CAP_AMP_HOOKS {
  void (*pL2CA_AmpCreateChnlInd_Cb)(const BD_ADDR bd_addr, uint16_t lcid, uint16_t psm, uint8_t id, uint8_t ctrl_id);
  void (*pL2CA_AmpCreateChnlCfm_Cb)(uint16_t lcid, uint16_t result);
  void (*pL2CA_AmpMoveInd_Cb)(uint16_t lcid, uint8_t ctrl_id);
  void (*pL2CA_AmpMoveRspCfm_Cb)(uint16_t lcid, uint16_t result, uint8_t is_rsp);
  void (*pL2CA_AmpMoveCfmRsp_Cb)(uint16_t lcid);
  BOOLEAN (*pL2CA_AmpGetTxExtFlowSpec_Cb)(uint8_t local_ctrl_id, uint16_t ll_handle, tL2CAP_EXT_FLOW_SPEC* p_spec);
};
// Copies the hooks, accepts move commands from now on and registers the AMP
// manager's fixed channel (CID 3) with its callbacks.
BOOLEAN L2CA_AmpRegister(const tL2CAP_AMP_HOOKS* p_hooks, void (*p_conn_cb)(const BD_ADDR, BOOLEAN),
                         void (*p_data_cb)(const BD_ADDR, BT_HDR*));
BOOLEAN L2CA_AmpMoveChannel(uint16_t lcid, uint8_t rem_ctrl_id);
BOOLEAN L2CA_AmpMoveChanRsp(uint16_t lcid, uint16_t result);
BOOLEAN L2CA_AmpMoveChanCfm(uint16_t lcid, uint16_t result);
// The AMP controller L2CAP keeps block accounting for.
BOOLEAN L2CA_AmpAddLc(uint8_t local_amp_id);
// A channel block tied to no link, keeping the ERTM record; 0 when none.
uint16_t L2CA_ReserveCID(const tL2CAP_ERTM_INFO* p_ertm_info);
// Copies the kept ERTM record out (when asked) and frees a block tied to no
// link; FALSE for an unknown CID.
BOOLEAN L2CA_UnreserveCID(uint16_t cid, tL2CAP_ERTM_INFO* p_ertm_out);
// An outgoing channel on BR/EDR (remote controller 0) or by Create Channel
// Request, on the reserved CID when given; the local CID, 0 on failure.
uint16_t L2CA_AmpCreateChannel(uint16_t psm, const BD_ADDR bd_addr, uint8_t rem_ctrl_id, uint16_t reserved_cid,
                               const tL2CAP_ERTM_INFO* p_ertm_info);
// Puts a channel on a logical link (controller id non-zero) or back on
// BR/EDR (0); FALSE for an unknown CID.
BOOLEAN L2CA_AmpAssignment(uint16_t lcid, uint8_t local_ctrl_id, uint16_t ll_handle);
// Frees a logical link; FALSE when there is none.
BOOLEAN L2CA_AmpRemoveChannel(uint8_t local_ctrl_id, uint16_t ll_handle);
// The AMP controller's data-block flow control (the dispatcher's entries).
void l2c_amp_process_read_data_block_size_complete(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
void l2c_amp_process_num_compl_data_blocks_evt(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
void l2c_amp_process_write_fc_mode_complete(uint8_t ctrl_id, const uint8_t* p, uint16_t len);
// Recomputes the logical links' block quotas.
void l2c_amp_link_adjust_allocation(uint8_t ctrl_id);
// Queues a frame (with its HCI header) on a logical link and sends what the
// quotas allow; FALSE, the frame freed, for an unknown link.
BOOLEAN l2c_amp_send_on_ll(uint16_t ll_handle, BT_HDR* p_buf);

// Non-zero for a peer that must not be asked to switch role: its incoming
// link is accepted as master. Registered once at start-up; null removes it.
using tL2CA_SLAVE_EXCEPTION_CB = uint8_t (*)(const BD_ADDR bd_addr);
void L2CA_RegisterSlaveException(tL2CA_SLAVE_EXCEPTION_CB p_cb);
uint8_t L2CA_SetDesireRole(uint8_t new_role);
BOOLEAN L2CA_SetIdleTimeout(uint16_t cid, uint16_t timeout, BOOLEAN is_global);
BOOLEAN L2CA_SetIdleTimeoutByBdAddr(const BD_ADDR bd_addr, uint16_t timeout);
BOOLEAN L2CA_SetFlushTimeout(const BD_ADDR bd_addr, uint16_t flush_tout);
BOOLEAN L2CA_GetPeerFeatures(const BD_ADDR bd_addr, uint32_t* p_ext_feat, uint8_t* p_chnl_mask);
// ACL priority of the link to the device: 0 normal, 1 high.
enum : uint8_t { L2CAP_PRIORITY_NORMAL = 0, L2CAP_PRIORITY_HIGH = 1 };
BOOLEAN L2CA_SetAclPriority(const BD_ADDR bd_addr, uint8_t priority);

// Answers to peers (L2CAP's signalling answers, SDP's responses) come from a
// bounded share of their pool, so that no peer can empty it: a buffer of
// pool_id only (never a fallback to another pool), and only while more than
// L2CA_AnswerFloor(pool_id) of its buffers stay free for every other path
// and the controller's events. Null when the share is spent: the caller
// drops that answer and counts it with L2CA_CountDroppedAnswer.
BT_HDR* L2CA_AllocAnswerBuf(uint8_t pool_id);
uint16_t L2CA_AnswerFloor(uint8_t pool_id);
// Counts an answer not sent and logs it (rate-limited); `what` names it.
void L2CA_CountDroppedAnswer(const char* what);
// Answers to peers dropped so far.
uint32_t L2CA_DroppedAnswers();

// --- the runtime's entries ---------------------------------------------------
void l2c_init();
// Timer types 2, 3, 4, 78, 79 (main list) and 3, 78 (quick list).
void l2c_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// Received ACL data (class 0x11): owns the buffer.
void l2c_rcv_acl_data(BT_HDR* p_msg);
// A part-sent ACL packet handed back (class 0x19): owns the buffer.
void l2c_link_segments_xmitted(BT_HDR* p_msg);
// TRUE when every controller ACL buffer is free (nothing unacknowledged).
BOOLEAN l2c_link_acl_bufs_all_free();
// HCI events for L2CAP (the dispatcher's entries).
void l2c_link_hci_conn_comp_evt(uint8_t status, uint16_t handle, const uint8_t* bda);
BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason);
void l2c_link_role_changed(const uint8_t* bda, uint8_t new_role, uint8_t status);
void l2c_link_process_num_completed_pkts(const uint8_t* p, uint16_t len);
BOOLEAN l2c_link_hci_qos_violation(uint16_t handle);
void l2c_link_hci_qos_violation_evt(uint16_t handle);
void l2c_pin_code_request(const uint8_t* bda);
uint8_t l2c_link_pkts_rcvd(uint16_t* num_pkts, uint16_t* handles, uint8_t max_handles);
