// The generic socket API's requests, control block and actions.
#pragma once

#include <atomic>
#include <cstdint>

#include "profiles/jv/bta_jv_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"

// ---- Traces (application level: API above 2, debug above 4) ----

constexpr tBT_TRACE_TYPE BTA_JV_TRC_ERROR = 0x0500;
constexpr tBT_TRACE_TYPE BTA_JV_TRC_WARNING = 0x0501;
constexpr tBT_TRACE_TYPE BTA_JV_TRC_API = 0x0502;
constexpr tBT_TRACE_TYPE BTA_JV_TRC_EVENT = 0x0503;
constexpr tBT_TRACE_TYPE BTA_JV_TRC_DEBUG = 0x0504;
inline bool bta_jv_trc(uint8_t kind) { return appl_trace_level.load(std::memory_order_relaxed) > kind; }
#define BTA_JV_API_TRACE(...) \
  do { if (bta_jv_trc(TRACE_TYPE_API)) LogMsg(BTA_JV_TRC_API, __VA_ARGS__); } while (0)
#define BTA_JV_DEBUG_TRACE(...) \
  do { if (bta_jv_trc(TRACE_TYPE_DEBUG)) LogMsg(BTA_JV_TRC_DEBUG, __VA_ARGS__); } while (0)
#define BTA_JV_ERROR_TRACE(...) \
  do { if (bta_jv_trc(TRACE_TYPE_ERROR)) LogMsg(BTA_JV_TRC_ERROR, __VA_ARGS__); } while (0)

// ---- Requests (event = 0x1A00 + n) ----

enum : uint16_t {
  BTA_JV_API_ENABLE_EVT = BTA_SYS_EVT_START(BTA_ID_JV),
  BTA_JV_API_DISABLE_EVT,
  BTA_JV_API_SET_DISCOVERABILITY_EVT,
  BTA_JV_API_GET_LOCAL_DEVICE_ADDR_EVT,
  BTA_JV_API_GET_LOCAL_DEVICE_NAME_EVT,
  BTA_JV_API_GET_REMOTE_DEVICE_NAME_EVT,
  BTA_JV_API_SET_SERVICE_CLASS_EVT,
  BTA_JV_API_SET_ENCRYPTION_EVT,
  BTA_JV_API_GET_SCN_EVT,
  BTA_JV_API_FREE_SCN_EVT,
  BTA_JV_API_START_DISCOVERY_EVT,
  BTA_JV_API_CANCEL_DISCOVERY_EVT,
  BTA_JV_API_GET_SERVICES_LENGTH_EVT,
  BTA_JV_API_SERVICE_SELECT_EVT,
  BTA_JV_API_CREATE_RECORD_EVT,
  BTA_JV_API_UPDATE_RECORD_EVT,
  BTA_JV_API_ADD_ATTRIBUTE_EVT,
  BTA_JV_API_DELETE_ATTRIBUTE_EVT,
  BTA_JV_API_DELETE_RECORD_EVT,
  BTA_JV_API_L2CAP_CONNECT_EVT,
  BTA_JV_API_L2CAP_CLOSE_EVT,
  BTA_JV_API_L2CAP_START_SERVER_EVT,
  BTA_JV_API_L2CAP_STOP_SERVER_EVT,
  BTA_JV_API_L2CAP_READ_EVT,
  BTA_JV_API_L2CAP_WRITE_EVT,
  BTA_JV_API_RFCOMM_CONNECT_EVT,
  BTA_JV_API_RFCOMM_CLOSE_EVT,
  BTA_JV_API_RFCOMM_START_SERVER_EVT,
  BTA_JV_API_RFCOMM_STOP_SERVER_EVT,
  BTA_JV_API_RFCOMM_READ_EVT,
  BTA_JV_API_RFCOMM_WRITE_EVT,
  BTA_JV_MAX_INT_EVT,
};
constexpr int BTA_JV_NUM_ACTIONS = BTA_JV_MAX_INT_EVT & 0x00FF;  // 31

// ---- Control block ----

// L2CAP block states.
enum : uint8_t {
  BTA_JV_ST_NONE = 0,
  BTA_JV_ST_CL_OPENING = 1,
  BTA_JV_ST_CL_OPEN = 2,
  BTA_JV_ST_CL_CLOSING = 3,
  BTA_JV_ST_SR_LISTEN = 4,
  BTA_JV_ST_SR_OPEN = 5,
  BTA_JV_ST_SR_CLOSING = 6,
};

struct tBTA_JV_L2C_CB {
  tBTA_JV_L2CAP_CBACK* p_cback;  // set while in use (read by other tasks)
  uint16_t psm;                  // servers only
  uint8_t state;
  uint8_t sec_id;
  uint16_t handle;  // GAP handle
  BOOLEAN cong;
};

struct tBTA_JV_RFC_CB {
  tBTA_JV_RFCOMM_CBACK* p_cback;                // read by other tasks
  uint16_t rfc_hdl[BTA_JV_MAX_RFC_SR_SESSION];  // port handles; 0 = none (read by other tasks)
  uint8_t sec_id;
  uint8_t handle;  // index + 1; 0 = free
  uint8_t scn;     // servers only
  uint8_t max_sess;
};

// Indexed by port handle - 1.
struct tBTA_JV_PCB {
  uint32_t handle;  // block handle | session index << 8
  uint16_t port_handle;
  uint8_t state;
  BOOLEAN cong;
};

struct tBTA_JV_CB {
  uint32_t sdp_handle[BTA_JV_MAX_SDP_REC];  // by JV record id - 1; 0 = free
  uint8_t* p_sel_raw_data;                  // the selected service's element, or null
  uint32_t sel_len;
  tBTA_JV_DM_CBACK* p_dm_cback;
  tBTA_JV_L2C_CB l2c_cb[BTA_JV_MAX_L2C_CONN];
  tBTA_JV_RFC_CB rfc_cb[BTA_JV_MAX_RFC_CONN];
  tBTA_JV_PCB port_cb[BTA_JV_MAX_RFC_CONN];
  uint8_t sec_id[BTA_JV_NUM_SERVICE_ID];  // 52 + i while handed out
  uint8_t scn[BTA_JV_MAX_SCN];            // 1 while allocated here
  uint8_t sdp_active;
};
enum : uint8_t { BTA_JV_SDP_ACT_NONE = 0, BTA_JV_SDP_ACT_YES = 1, BTA_JV_SDP_ACT_CANCEL = 2 };

extern tBTA_JV_CB bta_jv_cb;

// The fields other tasks read (handle checks, direct functions) are written
// and read as atomics.
template <typename T>
inline T jv_get(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T>
inline void jv_set(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// ---- Configuration ----

struct tBTA_JV_CFG {
  uint16_t sdp_raw_size;
  uint16_t sdp_db_size;
  uint8_t* p_sdp_raw_data;
  tSDP_DISCOVERY_DB* p_sdp_db;
};
extern const tBTA_JV_CFG* p_bta_jv_cfg;

// ---- Request messages ----

struct tBTA_JV_API_ENABLE {
  BT_HDR hdr;
  tBTA_JV_DM_CBACK* p_cback;
};
struct tBTA_JV_API_SET_DISCOVERABILITY {
  BT_HDR hdr;
  uint16_t disc_mode;
};
// Remote name, encryption.
struct tBTA_JV_API_BD_ADDR {
  BT_HDR hdr;
  BD_ADDR bd_addr;
};
struct tBTA_JV_API_SET_SERVICE_CLASS {
  BT_HDR hdr;
  uint32_t service;
};
struct tBTA_JV_API_FREE_SCN {
  BT_HDR hdr;
  uint8_t scn;
};
struct tBTA_JV_API_START_DISCOVERY {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint16_t num_uuid;
  tSDP_UUID uuid_list[BTA_JV_MAX_UUIDS];
  uint16_t num_attr;
  uint16_t attr_list[BTA_JV_MAX_ATTRS];
};
struct tBTA_JV_API_GET_SERVICES_LENGTH {
  BT_HDR hdr;
  uint16_t* p_services_len;
  BOOLEAN inc_hdr;
};
struct tBTA_JV_API_SERVICE_SELECT {
  BT_HDR hdr;
  uint16_t uuid;
};
// Create (handle unused) and update.
struct tBTA_JV_API_CREATE_RECORD {
  BT_HDR hdr;
  uint32_t handle;
  const uint16_t* p_ids;
  uint8_t* const* p_values;
  const int32_t* p_value_sizes;
  int32_t array_len;
};
using tBTA_JV_API_UPDATE_RECORD = tBTA_JV_API_CREATE_RECORD;
// Add and delete attribute, delete record.
struct tBTA_JV_API_ADD_ATTRIBUTE {
  BT_HDR hdr;
  uint32_t handle;
  uint16_t attr_id;
  const uint8_t* p_value;
  int32_t value_size;
};
struct tBTA_JV_API_L2CAP_CONNECT {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint16_t remote_psm;
  uint16_t rx_mtu;
  BD_ADDR peer_bd_addr;
  tBTA_JV_L2CAP_CBACK* p_cback;
};
struct tBTA_JV_API_L2CAP_CLOSE {
  BT_HDR hdr;
  uint32_t handle;
  tBTA_JV_L2C_CB* p_cb;
};
struct tBTA_JV_API_L2CAP_SERVER {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint16_t local_psm;
  uint16_t rx_mtu;
  tBTA_JV_L2CAP_CBACK* p_cback;
};
// Read (request 23) and write. p_cback: the channel's callback when the
// request was made, so that the action can tell a channel that closed (and
// perhaps opened again) meanwhile.
struct tBTA_JV_API_L2CAP_READ {
  BT_HDR hdr;
  uint32_t handle;
  uint32_t req_id;
  tBTA_JV_L2C_CB* p_cb;
  uint8_t* p_data;
  uint16_t len;
  tBTA_JV_L2CAP_CBACK* p_cback;
};
using tBTA_JV_API_L2CAP_WRITE = tBTA_JV_API_L2CAP_READ;
struct tBTA_JV_API_RFCOMM_CONNECT {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint8_t remote_scn;
  BD_ADDR peer_bd_addr;
  tBTA_JV_RFCOMM_CBACK* p_cback;
};
// port_handle: the session's port when the request was made, so that the
// action can tell a block that was freed (and perhaps reused) meanwhile.
struct tBTA_JV_API_RFCOMM_CLOSE {
  BT_HDR hdr;
  uint32_t handle;
  tBTA_JV_RFC_CB* p_cb;
  tBTA_JV_PCB* p_pcb;
  uint16_t port_handle;
};
struct tBTA_JV_API_RFCOMM_SERVER {
  BT_HDR hdr;
  tBTA_SEC sec_mask;
  tBTA_JV_ROLE role;
  uint8_t local_scn;
  uint8_t max_session;
  tBTA_JV_RFCOMM_CBACK* p_cback;
};
struct tBTA_JV_API_RFCOMM_READ {
  BT_HDR hdr;
  uint32_t handle;
  uint32_t req_id;
  uint8_t* p_data;
  uint16_t len;
  tBTA_JV_RFC_CB* p_cb;
  tBTA_JV_PCB* p_pcb;
  uint16_t port_handle;
  // The session's callback when the request was made: a request that finds
  // its session gone is still answered there, so the caller gets its buffer back.
  tBTA_JV_RFCOMM_CBACK* p_cback;
};
using tBTA_JV_API_RFCOMM_WRITE = tBTA_JV_API_RFCOMM_READ;

union tBTA_JV_MSG {
  BT_HDR hdr;
  tBTA_JV_API_ENABLE enable;
  tBTA_JV_API_SET_DISCOVERABILITY set_discoverability;
  tBTA_JV_API_BD_ADDR bd_addr;
  tBTA_JV_API_SET_SERVICE_CLASS set_service;
  tBTA_JV_API_FREE_SCN free_scn;
  tBTA_JV_API_START_DISCOVERY start_discovery;
  tBTA_JV_API_GET_SERVICES_LENGTH get_services_length;
  tBTA_JV_API_SERVICE_SELECT service_select;
  tBTA_JV_API_CREATE_RECORD create_record;
  tBTA_JV_API_UPDATE_RECORD update_record;
  tBTA_JV_API_ADD_ATTRIBUTE add_attr;
  tBTA_JV_API_L2CAP_CONNECT l2cap_connect;
  tBTA_JV_API_L2CAP_CLOSE l2cap_close;
  tBTA_JV_API_L2CAP_SERVER l2cap_server;
  tBTA_JV_API_L2CAP_READ l2cap_read;
  tBTA_JV_API_L2CAP_WRITE l2cap_write;
  tBTA_JV_API_RFCOMM_CONNECT rfcomm_connect;
  tBTA_JV_API_RFCOMM_CLOSE rfcomm_close;
  tBTA_JV_API_RFCOMM_SERVER rfcomm_server;
  tBTA_JV_API_RFCOMM_READ rfcomm_read;
  tBTA_JV_API_RFCOMM_WRITE rfcomm_write;
};

// ---- Dispatch ----

BOOLEAN bta_jv_sm_execute(BT_HDR* p_msg);
extern const tBTA_SYS_REG bta_jv_reg;

// ---- Actions (protocol task) ----

void bta_jv_enable(tBTA_JV_MSG* p_data);
void bta_jv_disable(tBTA_JV_MSG* p_data);
void bta_jv_set_discoverability(tBTA_JV_MSG* p_data);
void bta_jv_get_local_device_addr(tBTA_JV_MSG* p_data);
void bta_jv_get_local_device_name(tBTA_JV_MSG* p_data);
void bta_jv_get_remote_device_name(tBTA_JV_MSG* p_data);
void bta_jv_set_service_class(tBTA_JV_MSG* p_data);
void bta_jv_set_encryption(tBTA_JV_MSG* p_data);
void bta_jv_get_scn(tBTA_JV_MSG* p_data);
void bta_jv_free_scn(tBTA_JV_MSG* p_data);
void bta_jv_start_discovery(tBTA_JV_MSG* p_data);
void bta_jv_cancel_discovery(tBTA_JV_MSG* p_data);
void bta_jv_get_services_length(tBTA_JV_MSG* p_data);
void bta_jv_service_select(tBTA_JV_MSG* p_data);
void bta_jv_create_record(tBTA_JV_MSG* p_data);
void bta_jv_update_record(tBTA_JV_MSG* p_data);
void bta_jv_add_attribute(tBTA_JV_MSG* p_data);
void bta_jv_delete_attribute(tBTA_JV_MSG* p_data);
void bta_jv_delete_record(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_connect(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_close(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_start_server(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_stop_server(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_read(tBTA_JV_MSG* p_data);
void bta_jv_l2cap_write(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_connect(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_close(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_start_server(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_stop_server(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_read(tBTA_JV_MSG* p_data);
void bta_jv_rfcomm_write(tBTA_JV_MSG* p_data);

// ---- Helpers ----

// A new security service id (52..64), 0 when none is free.
uint8_t bta_jv_alloc_sec_id();
// Clears the id's security registrations and frees it (52..64 only).
void bta_jv_free_sec_id(uint8_t* p_sec_id);
// Finds the blocks of an RFCOMM session handle as the API functions accept
// it; FALSE when the handle is not valid now.
BOOLEAN bta_jv_rfc_find(uint32_t handle, tBTA_JV_RFC_CB** pp_cb, tBTA_JV_PCB** pp_pcb);
// The port's queued received bytes: TRUE when the port answered.
BOOLEAN bta_jv_rfc_rx_queue_cnt(tBTA_JV_RFC_CB* p_cb, uint32_t handle, uint16_t* p_size);
// (PSM & 0x0101) == 0x0001 and not taken by another module.
BOOLEAN bta_jv_check_psm(uint16_t psm);
