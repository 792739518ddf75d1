// BNEP's control block and the helpers its files share.
#pragma once

#include <cstdint>

#include "bnep/bnep_api.h"
#include "bnep/bnep_trace.h"
#include "devmgr/btm_api.h"
#include "l2cap/l2c_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

// Holds the state that BNEP's parts share: one control block, bnep_cb, with a fixed array of
// connection blocks and the registered user's callbacks. A new connection moves through L2CAP
// connect, configuration, security and BNEP setup to BNEP_STATE_CONNECTED; the accepting side
// starts at configuration. A role change started locally goes back from connected to the security
// step on the same channel. con_state says where a connection is, while con_flags records who
// started it, which halves are finished and which answers are awaited.
enum : uint8_t {
  BNEP_STATE_IDLE = 0,
  BNEP_STATE_CONN_START = 1,
  BNEP_STATE_CFG_SETUP = 2,
  BNEP_STATE_CONN_SETUP = 3,
  BNEP_STATE_SEC_CHECKING = 4,
  BNEP_STATE_CONNECTED = 6,
};

// Bits of con_flags, which is 8 bits wide and has no bit left, so one more flag needs a wider
// field and wider casts where bits are cleared.
enum : uint8_t {
  BNEP_FLAGS_IS_ORIG = 0x01,
  BNEP_FLAGS_HIS_CFG_DONE = 0x02,
  BNEP_FLAGS_MY_CFG_DONE = 0x04,
  BNEP_FLAGS_L2CAP_CONGESTED = 0x08,
  BNEP_FLAGS_FILTER_RESP_PEND = 0x10,
  BNEP_FLAGS_MULTI_RESP_PEND = 0x20,
  // Set while a setup request from the peer awaits its answer. It tells bnep_sec_check_complete to
  // answer the peer rather than send a request.
  BNEP_FLAGS_SETUP_RCVD = 0x40,
  // Stays set after the first successful setup, so a later setup on the same block is recognised
  // as a role change.
  BNEP_FLAGS_CONN_COMPLETED = 0x80,
};

// Frame types and control types on the wire.
enum : uint8_t {
  BNEP_FRAME_GENERAL_ETHERNET = 0,
  BNEP_FRAME_CONTROL = 1,
  BNEP_FRAME_COMPRESSED_ETHERNET = 2,
  BNEP_FRAME_COMPRESSED_ETHERNET_SRC_ONLY = 3,
  BNEP_FRAME_COMPRESSED_ETHERNET_DEST_ONLY = 4,
  // A bit added to a frame type, not a type of its own: a compressed frame with extensions is
  // 0x82.
  BNEP_EXTENSION_HEADER = 0x80,
};
enum : uint8_t {
  BNEP_CONTROL_COMMAND_NOT_UNDERSTOOD = 0,
  BNEP_SETUP_CONNECTION_REQUEST_MSG = 1,
  BNEP_SETUP_CONNECTION_RESPONSE_MSG = 2,
  BNEP_FILTER_NET_TYPE_SET_MSG = 3,
  BNEP_FILTER_NET_TYPE_RESPONSE_MSG = 4,
  BNEP_FILTER_MULTI_ADDR_SET_MSG = 5,
  BNEP_FILTER_MULTI_ADDR_RESPONSE_MSG = 6,
};
// Setup response codes.
enum : uint16_t {
  BNEP_SETUP_CONN_OK = 0,
  BNEP_SETUP_INVALID_DEST_UUID = 1,
  BNEP_SETUP_INVALID_SRC_UUID = 2,
  BNEP_SETUP_INVALID_UUID_SIZE = 3,
  BNEP_SETUP_CONN_NOT_ALLOWED = 4,
};
// Filter response codes.
enum : uint16_t {
  BNEP_FILTER_CRL_OK = 0,
  BNEP_FILTER_CRL_BAD_RANGE = 2,
  BNEP_FILTER_CRL_MAX_REACHED = 3,
};

constexpr int32_t BNEP_CONN_TIMEOUT = 20;
// Runs from the end of configuration, for the security step, in place of the 20 used for the other
// connection steps.
constexpr int32_t BNEP_HOST_TIMEOUT = 200;
constexpr int32_t BNEP_FILTER_SET_TIMEOUT = 10;
constexpr int32_t BNEP_ADDR_POLL_SECS = 2;
// Counts repeats after the first sending: with 3, timeouts one to three resend and the fourth
// gives up.
constexpr uint8_t BNEP_MAX_RETRANSMITS = 3;

struct tBNEP_CONN {
  uint8_t con_state;
  uint8_t con_flags;
  BT_HDR* p_pending_data;
  uint16_t l2cap_cid;
  BD_ADDR rem_bda;
  // Set to BNEP_MTU_SIZE once the peer's configuration is accepted, even when the peer offers
  // more, such as 2000.
  uint16_t rem_mtu_size;
  // One timer for setup and for filter answers. Its param has to hold this block's address, as
  // bnep_process_timeout reads zero as the address poll.
  tGKI_TIMER_LIST_ENTRY conn_tle;
  tGKI_QUEUE xmit_q;

  uint16_t sent_num_filters;
  uint16_t sent_prot_filter_start[BNEP_MAX_PROT_FILTERS];
  uint16_t sent_prot_filter_end[BNEP_MAX_PROT_FILTERS];
  uint16_t sent_mcast_filters;
  BD_ADDR sent_mcast_filter_start[BNEP_MAX_MULTI_FILTERS];
  BD_ADDR sent_mcast_filter_end[BNEP_MAX_MULTI_FILTERS];

  uint16_t rcvd_num_filters;
  uint16_t rcvd_prot_filter_start[BNEP_MAX_PROT_FILTERS];
  uint16_t rcvd_prot_filter_end[BNEP_MAX_PROT_FILTERS];
  uint16_t rcvd_mcast_filters;  // 0xFFFF: the peer takes no multicast
  BD_ADDR rcvd_mcast_filter_start[BNEP_MAX_MULTI_FILTERS];
  BD_ADDR rcvd_mcast_filter_end[BNEP_MAX_MULTI_FILTERS];

  uint16_t bad_pkts_rcvd;
  // Shared by setup requests and filter messages; bnep_connected sets it back to 0.
  uint8_t re_transmits;
  // Index in bcb plus one, so bcb[0] has handle 1 and 0 is not valid.
  uint16_t handle;

  // Roles in force before a role change, put back when security or the user refuses it.
  tSDP_UUID prv_src_uuid;
  tSDP_UUID prv_dst_uuid;
  tSDP_UUID src_uuid;  // local role
  tSDP_UUID dst_uuid;  // remote role
};

constexpr uint16_t BNEP_NO_MCAST = 0xFFFF;

struct tBNEP_CB {
  tL2CAP_CFG_INFO l2cap_my_cfg;
  tBNEP_CONN bcb[BNEP_MAX_CONNECTIONS];

  tBNEP_CONNECT_IND_CB p_conn_ind_cb;
  tBNEP_CONN_STATE_CB p_conn_state_cb;
  tBNEP_DATA_IND_CB p_data_ind_cb;
  tBNEP_DATA_BUF_CB p_data_buf_cb;
  tBNEP_FILTER_IND_CB p_filter_ind_cb;
  tBNEP_FILTER_IND_CB p_mfilter_ind_cb;
  tBNEP_TX_DATA_FLOW_CB p_tx_data_flow_cb;

  tL2CAP_APPL_INFO reg_info;
  tGKI_TIMER_LIST_ENTRY bnep_tle;
  uint8_t profile_registered;
  uint8_t trace_level;
  // my_bda has no meaning until this is TRUE.
  uint8_t got_my_bd_addr;
  BD_ADDR my_bda;
};

extern tBNEP_CB bnep_cb;

// ---- Traces: layer 27, a trace of kind k shows when the level is above k ----
constexpr tBT_TRACE_TYPE kBnepErr = bt_trace_type(TRACE_LAYER_BNEP, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kBnepWarn = bt_trace_type(TRACE_LAYER_BNEP, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBnepApi = bt_trace_type(TRACE_LAYER_BNEP, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBnepEvt = bt_trace_type(TRACE_LAYER_BNEP, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kBnepDbg = bt_trace_type(TRACE_LAYER_BNEP, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);
// Lines a peer can cause are rate-limited.
#define BNEP_TRACE(kind, type, ...)                                                          \
  do {                                                                                       \
    if (bnep_trace_level.load(std::memory_order_relaxed) > (kind)) LOGMSG_LIMITED(type, __VA_ARGS__); \
  } while (0)
#define BNEP_TRACE_ERROR(...) BNEP_TRACE(TRACE_TYPE_ERROR, kBnepErr, __VA_ARGS__)
#define BNEP_TRACE_WARNING(...) BNEP_TRACE(TRACE_TYPE_WARNING, kBnepWarn, __VA_ARGS__)
#define BNEP_TRACE_API(...) BNEP_TRACE(TRACE_TYPE_API, kBnepApi, __VA_ARGS__)
#define BNEP_TRACE_EVENT(...) BNEP_TRACE(TRACE_TYPE_EVENT, kBnepEvt, __VA_ARGS__)
#define BNEP_TRACE_DEBUG(...) BNEP_TRACE(TRACE_TYPE_DEBUG, kBnepDbg, __VA_ARGS__)

// bnep_main.cc
tBNEP_RESULT bnep_register_with_l2cap();
void bnep_sec_check_complete(const uint8_t* bd_addr, void* p_ref_data, tBTM_STATUS result);
void bnep_connected(tBNEP_CONN* p_bcb);
void bnep_start_sec_check(tBNEP_CONN* p_bcb, BOOLEAN is_originator);

// bnep_utils.cc
void bnep_trace_gate(BT_HDR* p_buf, uint8_t is_recv);
tBNEP_CONN* bnepu_find_bcb_by_cid(uint16_t cid);
tBNEP_CONN* bnepu_find_bcb_by_bd_addr(const uint8_t* p_bda);
tBNEP_CONN* bnepu_allocate_bcb(const uint8_t* p_rem_bda);
void bnepu_release_bcb(tBNEP_CONN* p_bcb);
uint16_t bnep_uuid16(const tSDP_UUID& u);
void bnep_send_conn_req(tBNEP_CONN* p_bcb);
void bnep_send_conn_responce(tBNEP_CONN* p_bcb, uint16_t resp_code);
void bnep_send_command_not_understood(tBNEP_CONN* p_bcb, uint8_t cmd_code);
void bnepu_send_peer_our_filters(tBNEP_CONN* p_bcb);
void bnepu_send_peer_our_multi_filters(tBNEP_CONN* p_bcb);
void bnepu_check_send_packet(tBNEP_CONN* p_bcb, BT_HDR* p_buf);
void bnepu_build_bnep_hdr(tBNEP_CONN* p_bcb, BT_HDR* p_buf, uint16_t protocol, const uint8_t* p_src_addr,
                          const uint8_t* p_dest_addr, BOOLEAN fw_ext_present);
tBNEP_RESULT bnep_is_packet_allowed(tBNEP_CONN* p_bcb, const uint8_t* p_dest_addr, uint16_t* protocol,
                                    BOOLEAN fw_ext_present, uint8_t* p_data, uint16_t* p_len);
// Processes one control message from r (inside an extension: its length
// byte first). False ends the frame.
bool bnep_process_control_packet(tBNEP_CONN* p_bcb, hvp::ByteReader& r, bool is_ext);
void bnep_process_pending_ext(tBNEP_CONN* p_bcb);
// The L2CAP data callback: one received BNEP frame.
void bnep_data_ind(uint16_t l2cap_cid, BT_HDR* p_buf);
