// BNEP: Ethernet frames over L2CAP PSM 0x0F for one registered user (PAN).
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/sdp_types.h"

// Lets one registered user carry Ethernet payloads over Bluetooth: it opens, answers and closes
// connections, writes data and sets filters, and hears the outcome through callbacks. BNEP_Init
// clears the control block, so it has to come before BNEP_Register, and BNEP_Connect is refused
// until registration has succeeded. A handle from BNEP_Connect or from the connect callback names
// the connection in later calls. Return values tell whether a request was taken up; how a
// connection attempt ended comes through p_conn_state_cb.
constexpr uint16_t BNEP_MAX_CONNECTIONS = 7;
constexpr uint16_t BNEP_MAX_PROT_FILTERS = 5;
constexpr uint16_t BNEP_MAX_MULTI_FILTERS = 5;
constexpr uint16_t BNEP_MAX_XMITQ_DEPTH = 20;
constexpr uint16_t BNEP_MTU_SIZE = 1691;
constexpr uint16_t BNEP_PSM = 0x0F;
constexpr uint16_t BNEP_MINIMUM_OFFSET = 15;
// BNEP_Write places the payload this far into the buffer, which leaves 30 bytes in front of it for
// the header. BNEP_WriteBuf checks the buffer size against the same figure.
constexpr uint16_t BNEP_WRITE_OFFSET = 30;

enum tBNEP_RESULT : uint8_t {
  BNEP_SUCCESS = 0,
  BNEP_CONN_DISCONNECTED = 1,
  BNEP_NO_RESOURCES = 2,
  BNEP_MTU_EXCEDED = 3,
  BNEP_CONN_FAILED = 5,
  BNEP_CONN_FAILED_CFG = 6,
  BNEP_CONN_FAILED_SRC_UUID = 7,
  BNEP_CONN_FAILED_DST_UUID = 8,
  BNEP_CONN_FAILED_UUID_SIZE = 9,
  BNEP_Q_SIZE_EXCEEDED = 10,
  BNEP_TOO_MANY_FILTERS = 11,
  BNEP_SET_FILTER_FAIL = 12,
  BNEP_WRONG_HANDLE = 13,
  BNEP_WRONG_STATE = 14,
  BNEP_SECURITY_FAIL = 15,
  BNEP_IGNORE_CMD = 16,
  // This and BNEP_TX_FLOW_OFF are events for p_tx_data_flow_cb, sent when L2CAP congestion ends or
  // begins, not results of a call.
  BNEP_TX_FLOW_ON = 17,
  BNEP_TX_FLOW_OFF = 18,
};

using tBNEP_CONNECT_IND_CB = void (*)(uint16_t handle, const uint8_t* bd_addr, const tSDP_UUID* remote_uuid,
                                      const tSDP_UUID* local_uuid, BOOLEAN is_role_change);
using tBNEP_CONN_STATE_CB = void (*)(uint16_t handle, const uint8_t* bd_addr, tBNEP_RESULT result,
                                     BOOLEAN is_role_change);
using tBNEP_DATA_IND_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                   uint8_t* p_data, uint16_t len, BOOLEAN fw_ext_present);
using tBNEP_DATA_BUF_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                   BT_HDR* p_buf, BOOLEAN fw_ext_present);
using tBNEP_TX_DATA_FLOW_CB = void (*)(uint16_t handle, tBNEP_RESULT event);
using tBNEP_FILTER_IND_CB = void (*)(uint16_t handle, BOOLEAN indication, tBNEP_RESULT result, uint16_t num_filters,
                                     const uint8_t* p_filters);

// The registration record; note the flow callback before the filter ones.
struct tBNEP_REGISTER {
  // May be null: a peer's setup that passes security is then accepted without asking the user.
  tBNEP_CONNECT_IND_CB p_conn_ind_cb;
  // Required: BNEP_Register refuses a record without it.
  tBNEP_CONN_STATE_CB p_conn_state_cb;
  tBNEP_DATA_IND_CB p_data_ind_cb;
  tBNEP_DATA_BUF_CB p_data_buf_cb;
  tBNEP_TX_DATA_FLOW_CB p_tx_data_flow_cb;
  tBNEP_FILTER_IND_CB p_filter_ind_cb;
  tBNEP_FILTER_IND_CB p_mfilter_ind_cb;
};

struct tBNEP_STATUS {
  // 1 for a connection that has completed setup, also during a role change; otherwise
  // BNEP_GetStatus leaves it 0 in a cleared record.
  uint8_t con_status;
  uint16_t l2cap_cid;
  BD_ADDR rem_bda;
  uint16_t rem_mtu_size;
  uint16_t xmit_q_depth;
  uint16_t sent_num_filters;
  uint16_t sent_mcast_filters;
  uint16_t rcvd_num_filters;
  uint16_t rcvd_mcast_filters;
  tSDP_UUID src_uuid;
  tSDP_UUID dst_uuid;
};

void BNEP_Init();
// The decoder every received and sent frame passes (set by start-up, as the
// layer may not reach the decoders itself); null: none.
using tBNEP_TRACE_GATE = void (*)(BT_HDR* p_buf, uint8_t is_recv);
void BNEP_SetTraceGate(tBNEP_TRACE_GATE p_gate);
tBNEP_RESULT BNEP_Register(const tBNEP_REGISTER* p_reg_info);
void BNEP_Deregister();
tBNEP_RESULT BNEP_Connect(const uint8_t* p_rem_bda, const tSDP_UUID* src_uuid, const tSDP_UUID* dst_uuid,
                          uint16_t* p_handle);
tBNEP_RESULT BNEP_ConnectResp(uint16_t handle, tBNEP_RESULT resp);
tBNEP_RESULT BNEP_Disconnect(uint16_t handle);
tBNEP_RESULT BNEP_Write(uint16_t handle, const uint8_t* p_dest_addr, const uint8_t* p_data, uint16_t len,
                        uint16_t protocol, const uint8_t* p_src_addr, BOOLEAN fw_ext_present);
// Takes over p_buf whatever the result: refused buffers are freed, so the caller must not use or
// free it after the call.
tBNEP_RESULT BNEP_WriteBuf(uint16_t handle, const uint8_t* p_dest_addr, BT_HDR* p_buf, uint16_t protocol,
                           const uint8_t* p_src_addr, BOOLEAN fw_ext_present);
tBNEP_RESULT BNEP_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                                     const uint16_t* p_end_array);
tBNEP_RESULT BNEP_SetMulticastFilters(uint16_t handle, uint16_t num_filters, const uint8_t* p_start_array,
                                      const uint8_t* p_end_array);
tBNEP_RESULT BNEP_GetStatus(uint16_t handle, tBNEP_STATUS* p_status);
// The local address once the poll has read it, else null.
const uint8_t* BNEP_GetMyBdAddr();
// Timer type 50: the address poll (no parameter) or a connection's timer.
void bnep_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void bnep_dump_status();
