// PAN: the three networking roles on BNEP, their service records, the role
// rules and the forwarding of a group network or access point.
#pragma once

#include <cstdint>

#include "bnep/bnep_api.h"
#include "pan/pan_trace.h"

// Declares the calls, callbacks and role constants by which an application runs personal area
// networking over BNEP. The expected order is PAN_Init, PAN_Register with the callbacks, then
// PAN_SetRole, since connections are refused for roles not set there. Connections are then named
// by a 16-bit handle, and their progress and data come back through the callbacks. The role values
// are separate bits, so PAN_SetRole takes a mask such as 5 for client plus access point, while
// PAN_Connect takes one role for each end.
enum : uint8_t { PAN_ROLE_CLIENT = 1, PAN_ROLE_GN_SERVER = 2, PAN_ROLE_NAP_SERVER = 4 };
constexpr uint16_t UUID_SERVCLASS_PANU = 0x1115;
constexpr uint16_t UUID_SERVCLASS_NAP = 0x1116;
constexpr uint16_t UUID_SERVCLASS_GN = 0x1117;
constexpr uint8_t BTM_SEC_SERVICE_BNEP_PANU = 25;
constexpr uint8_t BTM_SEC_SERVICE_BNEP_GN = 26;
constexpr uint8_t BTM_SEC_SERVICE_BNEP_NAP = 27;
// Sizes the table of connection blocks; when all are taken, a further connection is refused.
constexpr uint16_t PAN_MAX_CONNECTIONS = 7;
// PAN's own failure code; it shares its return type with the BNEP results that many calls pass on
// unchanged.
constexpr uint8_t PAN_FAILURE = 19;
using tPAN_RESULT = uint8_t;

using tPAN_CONN_STATE_CB = void (*)(uint16_t handle, const uint8_t* bd_addr, tPAN_RESULT state,
                                    BOOLEAN is_role_change, uint8_t src_role, uint8_t dst_role);
using tPAN_BRIDGE_REQ_CB = void (*)(const uint8_t* bd_addr, BOOLEAN state);
using tPAN_DATA_IND_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                  uint8_t* p_data, uint16_t len, BOOLEAN ext, BOOLEAN forward);
using tPAN_DATA_BUF_IND_CB = void (*)(uint16_t handle, const uint8_t* src, const uint8_t* dst, uint16_t protocol,
                                      BT_HDR* p_buf, BOOLEAN ext, BOOLEAN forward);
using tPAN_FILTER_IND_CB = void (*)(uint16_t handle, BOOLEAN indication, tBNEP_RESULT result, uint16_t num_filters,
                                    const uint8_t* p_filters);
using tPAN_TX_DATA_FLOW_EVENT_CB = void (*)(uint16_t handle, tPAN_RESULT event);

// Entries may be null, as PAN tests each one before calling it. With both data callbacks set, only
// the buffer one is called, and it must free the buffer it gets.
struct tPAN_REGISTER {
  tPAN_CONN_STATE_CB pan_conn_state_cb;
  tPAN_BRIDGE_REQ_CB pan_bridge_req_cb;
  tPAN_DATA_IND_CB pan_data_ind_cb;
  tPAN_DATA_BUF_IND_CB pan_data_buf_ind_cb;
  tPAN_FILTER_IND_CB pan_pfilt_ind_cb;
  tPAN_FILTER_IND_CB pan_mfilt_ind_cb;
  tPAN_TX_DATA_FLOW_EVENT_CB pan_tx_data_flow_cb;
};

void PAN_Init();
// BNEP's registration result (0, or 15 when it was refused).
tBNEP_RESULT PAN_Register(const tPAN_REGISTER* p_register);
void PAN_Deregister();
// sec_mask: three levels (PANU, GN, NAP) or none.
tPAN_RESULT PAN_SetRole(uint8_t role, const uint8_t* sec_mask, const char* p_user_name, const char* p_gn_name,
                        const char* p_nap_name);
tPAN_RESULT PAN_Connect(const uint8_t* rem_bda, uint8_t src_role, uint8_t dst_role, uint16_t* handle);
tPAN_RESULT PAN_Disconnect(uint16_t handle);
tPAN_RESULT PAN_Write(uint16_t handle, const uint8_t* dst, const uint8_t* src, uint16_t protocol,
                      const uint8_t* p_data, uint16_t len, BOOLEAN ext);
// Takes over p_buf whatever the result; the caller must not free or reuse it afterwards.
tPAN_RESULT PAN_WriteBuf(uint16_t handle, const uint8_t* dst, const uint8_t* src, uint16_t protocol, BT_HDR* p_buf,
                         BOOLEAN ext);
tPAN_RESULT PAN_SetProtocolFilters(uint16_t handle, uint16_t num_filters, const uint16_t* p_start_array,
                                   const uint16_t* p_end_array);
tPAN_RESULT PAN_SetMulticastFilters(uint16_t handle, uint16_t num_mcast_filters, const uint8_t* p_start_array,
                                    const uint8_t* p_end_array);
void pan_dump_status();
