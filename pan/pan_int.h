// PAN's control block.
#pragma once

#include <cstdint>

#include "pan/pan_api.h"

// Holds the state PAN shares between its API calls and BNEP's callbacks. One global block keeps
// the role mask, the application's callbacks, the service record handles and a fixed table of
// connections. A table entry is free exactly when its con_state is idle, so the lookups skip idle
// entries whatever else they contain.
enum : uint8_t { PAN_STATE_IDLE = 0, PAN_STATE_CONN_START = 1, PAN_STATE_CONNECTED = 2 };
constexpr uint8_t PAN_FLAGS_CONN_COMPLETED = 0x01;  // an outgoing role change is under way

struct tPAN_CONN {
  uint8_t con_state;
  uint8_t con_flags;
  uint16_t handle;
  BD_ADDR rem_bda;
  uint16_t src_uuid;
  uint16_t dst_uuid;
  // The UUID pair from before a role change, put back if an outgoing change fails.
  uint16_t prv_src_uuid;
  uint16_t prv_dst_uuid;
};

struct tPAN_CB {
  uint8_t role;
  uint8_t active_role;
  uint8_t prv_active_role;
  tPAN_CONN pcb[PAN_MAX_CONNECTIONS];
  tPAN_CONN_STATE_CB pan_conn_state_cb;
  tPAN_BRIDGE_REQ_CB pan_bridge_req_cb;
  tPAN_DATA_IND_CB pan_data_ind_cb;
  tPAN_DATA_BUF_IND_CB pan_data_buf_ind_cb;
  tPAN_FILTER_IND_CB pan_pfilt_ind_cb;
  tPAN_FILTER_IND_CB pan_mfilt_ind_cb;
  tPAN_TX_DATA_FLOW_EVENT_CB pan_tx_data_flow_cb;
  uint32_t pan_user_sdp_handle;
  uint32_t pan_gn_sdp_handle;
  uint32_t pan_nap_sdp_handle;
  uint8_t num_conns;
  uint8_t trace_level;
};

extern tPAN_CB pan_cb;

tPAN_CONN* pan_get_pcb_by_handle(uint16_t handle);
tPAN_CONN* pan_get_pcb_by_addr(const uint8_t* p_bda);
tPAN_CONN* pan_allocate_pcb(const uint8_t* p_bda, uint16_t handle);
void pan_release_pcb(tPAN_CONN* p_pcb);
void pan_close_all_connections();
uint32_t pan_register_with_sdp(uint16_t uuid, uint8_t sec_mask, const char* p_name, const char* p_desc);
