// The generic socket API (profile module 26): RFCOMM and L2CAP channels,
// SDP records and discovery with raw attribute access, server-channel and
// PSM allocation, and local and remote device queries for an
// application-level user.
//
// The posting functions run in any task: they check their arguments, post a
// request to the protocol task and return 0 (posted) or 1 (refused, or no
// buffer). Results come as events to the callbacks; the callbacks run in the
// protocol task. Functions marked "direct" act in the caller's task.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/sdp_types.h"

// ---- Limits -----------------------------------------------------------------

constexpr int BTA_JV_MAX_UUIDS = SDP_MAX_UUID_FILTERS;  // 3
constexpr int BTA_JV_MAX_ATTRS = SDP_MAX_ATTR_FILTERS;  // 15
constexpr int BTA_JV_MAX_SDP_REC = 20;
constexpr int BTA_JV_MAX_L2C_CONN = 8;
constexpr int BTA_JV_MAX_RFC_CONN = 30;
constexpr int BTA_JV_MAX_RFC_SR_SESSION = 2;
constexpr int BTA_JV_NUM_SERVICE_ID = 13;
constexpr uint8_t BTA_JV_FIRST_SERVICE_ID = 52;  // security service ids 52..64
constexpr int BTA_JV_MAX_SCN = 32;               // flags indexed by SCN 1..31
constexpr int BTA_JV_MAX_INQ_RESULTS = 40;

// ---- Status, roles, security ------------------------------------------------

using tBTA_JV_STATUS = uint8_t;
enum : tBTA_JV_STATUS {
  BTA_JV_SUCCESS = 0,
  BTA_JV_FAILURE = 1,
  BTA_JV_BUSY = 2,
};

// Carried in the connect and start requests; not used.
using tBTA_JV_ROLE = uint8_t;
enum : tBTA_JV_ROLE { BTA_JV_ROLE_MASTER = 0, BTA_JV_ROLE_SLAVE = 1 };

// Security flags of the device manager (low byte used): incoming 0x01
// authorise, 0x02 authenticate, 0x04 encrypt; outgoing 0x10 authenticate,
// 0x20 encrypt.
using tBTA_SEC = uint16_t;

// An invalid handle (L2CAP client init failure, RFCOMM port handle).
constexpr uint32_t BTA_JV_INVALID_HANDLE = 0xFFFF;

// ---- Events -------------------------------------------------------------------

using tBTA_JV_EVT = uint16_t;
enum : tBTA_JV_EVT {
  BTA_JV_ENABLE_EVT = 0,
  BTA_JV_SET_DISCOVER_EVT = 1,
  BTA_JV_LOCAL_ADDR_EVT = 2,
  BTA_JV_LOCAL_NAME_EVT = 3,
  BTA_JV_REMOTE_NAME_EVT = 4,
  BTA_JV_SET_ENCRYPTION_EVT = 5,
  BTA_JV_GET_SCN_EVT = 6,
  BTA_JV_GET_PSM_EVT = 7,  // never sent: BTA_JvGetPSM answers directly
  BTA_JV_DISCOVERY_COMP_EVT = 8,
  BTA_JV_SERVICES_LEN_EVT = 9,
  BTA_JV_SERVICE_SEL_EVT = 10,
  BTA_JV_CREATE_RECORD_EVT = 11,
  BTA_JV_UPDATE_RECORD_EVT = 12,
  BTA_JV_ADD_ATTR_EVT = 13,
  BTA_JV_DELETE_ATTR_EVT = 14,
  BTA_JV_CANCEL_DISCVRY_EVT = 15,
  BTA_JV_L2CAP_OPEN_EVT = 16,
  BTA_JV_L2CAP_CLOSE_EVT = 17,
  BTA_JV_L2CAP_START_EVT = 18,
  BTA_JV_L2CAP_CL_INIT_EVT = 19,
  BTA_JV_L2CAP_DATA_IND_EVT = 20,
  BTA_JV_L2CAP_CONG_EVT = 21,
  BTA_JV_L2CAP_READ_EVT = 22,
  BTA_JV_L2CAP_RECEIVE_EVT = 23,
  BTA_JV_L2CAP_WRITE_EVT = 24,
  BTA_JV_RFCOMM_OPEN_EVT = 25,
  BTA_JV_RFCOMM_CLOSE_EVT = 26,
  BTA_JV_RFCOMM_START_EVT = 27,
  BTA_JV_RFCOMM_CL_INIT_EVT = 28,
  BTA_JV_RFCOMM_DATA_IND_EVT = 29,
  BTA_JV_RFCOMM_CONG_EVT = 30,
  BTA_JV_RFCOMM_READ_EVT = 31,
  BTA_JV_RFCOMM_WRITE_EVT = 32,
  BTA_JV_MAX_EVT = 33,
};

// The event names, indexed by event number; the last is "BTA_JV_MAX_EVT".
constexpr int BTA_JV_NUM_EVT_NAMES = 34;
extern const char* const jv_evt[BTA_JV_NUM_EVT_NAMES];

// ---- Event data -----------------------------------------------------------------

struct tBTA_JV_SET_DISCOVER {
  tBTA_JV_STATUS status;
  uint16_t disc_mode;  // the new mode on success, the mode before on failure
};

struct tBTA_JV_SET_ENCRYPTION {
  tBTA_JV_STATUS status;  // the device manager's result when 0, 1 or 2, else 1
  BD_ADDR bd_addr;
};

struct tBTA_JV_DISCOVERY_COMP {
  tBTA_JV_STATUS status;
};

struct tBTA_JV_SERVICES_LEN {
  int32_t num_services;       // -1 when the database holds no record
  uint16_t* p_services_len;   // the caller's array
};

struct tBTA_JV_SERVICE_SEL {
  BD_ADDR bd_addr;       // the record's device (not meaningful when service_len is 0)
  uint16_t service_len;  // of the selected attribute list; 0 when not found
};

// Create, update, add attribute and delete attribute.
struct tBTA_JV_CREATE_RECORD {
  tBTA_JV_STATUS status;
  uint32_t handle;  // JV record id 1..20
};
using tBTA_JV_UPDATE_RECORD = tBTA_JV_CREATE_RECORD;
using tBTA_JV_ADD_ATTR = tBTA_JV_CREATE_RECORD;
using tBTA_JV_DELETE_ATTR = tBTA_JV_CREATE_RECORD;

struct tBTA_JV_L2CAP_OPEN {
  tBTA_JV_STATUS status;
  uint32_t handle;
  BD_ADDR rem_bda;
  int32_t tx_mtu;  // the peer's MTU
};

struct tBTA_JV_L2CAP_CLOSE {
  tBTA_JV_STATUS status;
  uint32_t handle;
  BOOLEAN async;  // remotely initiated
};

struct tBTA_JV_L2CAP_START {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t sec_id;
};

struct tBTA_JV_L2CAP_CL_INIT {
  tBTA_JV_STATUS status;
  uint32_t handle;  // 0xFFFF on failure
  uint8_t sec_id;
};

// L2CAP and RFCOMM data indication.
struct tBTA_JV_DATA_IND {
  uint32_t handle;
};
using tBTA_JV_L2CAP_DATA_IND = tBTA_JV_DATA_IND;
using tBTA_JV_RFCOMM_DATA_IND = tBTA_JV_DATA_IND;

struct tBTA_JV_L2CAP_CONG {
  tBTA_JV_STATUS status;  // 0
  uint32_t handle;
  BOOLEAN cong;
};

// Read and receive.
struct tBTA_JV_L2CAP_READ {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint8_t* p_data;
  uint16_t len;  // bytes read
};
using tBTA_JV_L2CAP_RECEIVE = tBTA_JV_L2CAP_READ;

struct tBTA_JV_L2CAP_WRITE {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint16_t len;  // bytes accepted
  BOOLEAN cong;
};

struct tBTA_JV_RFCOMM_OPEN {
  tBTA_JV_STATUS status;  // 0
  uint32_t handle;  // the session handle
  BD_ADDR rem_bda;
};

struct tBTA_JV_RFCOMM_CLOSE {
  tBTA_JV_STATUS status;
  uint32_t port_status;  // the port's management code (not set when answering a close or stop)
  uint32_t handle;
  BOOLEAN async;  // remotely initiated
};

// Server start and client init. use_co is an answer: 0 when the callback is
// called; a callback that sets it non-zero on success makes the port's
// received data go to the call-out bta_jv_co_rfc_data instead of its queue.
struct tBTA_JV_RFCOMM_START {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint8_t sec_id;
  BOOLEAN use_co;
};
using tBTA_JV_RFCOMM_CL_INIT = tBTA_JV_RFCOMM_START;

struct tBTA_JV_RFCOMM_CONG {
  tBTA_JV_STATUS status;  // 0
  uint32_t handle;
  BOOLEAN cong;
};

struct tBTA_JV_RFCOMM_READ {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint8_t* p_data;
  uint16_t len;  // bytes read
};

struct tBTA_JV_RFCOMM_WRITE {
  tBTA_JV_STATUS status;
  uint32_t handle;
  uint32_t req_id;
  uint16_t len;  // bytes accepted
  BOOLEAN cong;
};

union tBTA_JV {
  tBTA_JV_STATUS status;                // enable, discovery complete, cancel discovery
  tBTA_JV_SET_DISCOVER set_discover;    // 1
  BD_ADDR bd_addr;                      // 2: the local address
  uint8_t* p_name;                      // 3, 4: the name text
  tBTA_JV_SET_ENCRYPTION set_encrypt;   // 5
  uint8_t scn;                          // 6: 0 = none free
  uint16_t psm;                         // 7 (never sent)
  tBTA_JV_DISCOVERY_COMP disc_comp;     // 8
  tBTA_JV_SERVICES_LEN services_len;    // 9
  tBTA_JV_SERVICE_SEL service_sel;      // 10
  tBTA_JV_CREATE_RECORD create_rec;     // 11
  tBTA_JV_UPDATE_RECORD update_rec;     // 12
  tBTA_JV_ADD_ATTR add_attr;            // 13
  tBTA_JV_DELETE_ATTR del_attr;         // 14
  tBTA_JV_L2CAP_OPEN l2c_open;          // 16
  tBTA_JV_L2CAP_CLOSE l2c_close;        // 17
  tBTA_JV_L2CAP_START l2c_start;        // 18
  tBTA_JV_L2CAP_CL_INIT l2c_cl_init;    // 19
  tBTA_JV_DATA_IND data_ind;            // 20, 29
  tBTA_JV_L2CAP_CONG l2c_cong;          // 21
  tBTA_JV_L2CAP_READ l2c_read;          // 22, 23
  tBTA_JV_L2CAP_WRITE l2c_write;        // 24
  tBTA_JV_RFCOMM_OPEN rfc_open;         // 25
  tBTA_JV_RFCOMM_CLOSE rfc_close;       // 26
  tBTA_JV_RFCOMM_START rfc_start;       // 27
  tBTA_JV_RFCOMM_CL_INIT rfc_cl_init;   // 28
  tBTA_JV_RFCOMM_CONG rfc_cong;         // 30
  tBTA_JV_RFCOMM_READ rfc_read;         // 31
  tBTA_JV_RFCOMM_WRITE rfc_write;       // 32
};

// The module user's callback (module-wide events) and the channel callbacks.
using tBTA_JV_DM_CBACK = void(tBTA_JV_EVT event, tBTA_JV* p_data);
using tBTA_JV_L2CAP_CBACK = void(tBTA_JV_EVT event, tBTA_JV* p_data);
using tBTA_JV_RFCOMM_CBACK = void(tBTA_JV_EVT event, tBTA_JV* p_data);

// ---- Enable, disable --------------------------------------------------------------

// 1 for a null callback or when the module is already enabled (nothing is
// reset then); else clears the module, registers it and posts the enable.
tBTA_JV_STATUS BTA_JvEnable(tBTA_JV_DM_CBACK* p_cback);
// Always 0: the module is marked disabled and the disable posted; the
// disable deletes the module's records, frees its SCNs and every channel.
tBTA_JV_STATUS BTA_JvDisable();
// Direct.
BOOLEAN BTA_JvIsEnable();

// ---- Local and remote device -------------------------------------------------------

// Direct: the device manager's discoverable mode (0 none, 1 limited, 2 general).
uint16_t BTA_JvGetDiscoverability();
tBTA_JV_STATUS BTA_JvSetDiscoverability(uint16_t disc_mode);
tBTA_JV_STATUS BTA_JvGetLocalDeviceAddr();
tBTA_JV_STATUS BTA_JvGetLocalDeviceName();
tBTA_JV_STATUS BTA_JvGetRemoteDeviceName(const BD_ADDR bd_addr);
// Direct, over the last inquiry's results: with a null buffer the number of
// results (at most 40); else copies the address of result `index` (0-based)
// and returns 0; -1 when there is no result, index is 40 or more, or there is
// no such result.
int32_t BTA_JvGetPreknownDevice(uint8_t* p_bd_addr, uint32_t index);
// Direct: the local class of device (3 bytes).
uint8_t* BTA_JvGetDeviceClass();
// Adds the service-class bits (service >> 8) to the local class of device.
tBTA_JV_STATUS BTA_JvSetServiceClass(uint32_t service);
tBTA_JV_STATUS BTA_JvSetEncryption(const BD_ADDR bd_addr);
// Direct, from the device's security flags; FALSE for an unknown device.
BOOLEAN BTA_JvIsAuthenticated(const BD_ADDR bd_addr);
BOOLEAN BTA_JvIsTrusted(const BD_ADDR bd_addr);
BOOLEAN BTA_JvIsAuthorized(const BD_ADDR bd_addr);
BOOLEAN BTA_JvIsEncrypted(const BD_ADDR bd_addr);
// Direct.
uint8_t BTA_JvGetSecurityMode();

// ---- SCN and PSM -----------------------------------------------------------------

tBTA_JV_STATUS BTA_JvGetSCN();
// Frees an SCN only when it was allocated through this module.
tBTA_JV_STATUS BTA_JvFreeSCN(uint8_t scn);
// Direct: a new dynamic PSM from L2CAP.
uint16_t BTA_JvGetPSM();

// ---- SDP discovery ------------------------------------------------------------------

// At most 3 UUIDs and 15 attribute ids (more are refused with 1); no UUID
// searches the public browse group.
tBTA_JV_STATUS BTA_JvStartDiscovery(const BD_ADDR bd_addr, uint16_t num_uuid, const tSDP_UUID* p_uuid_list,
                                    uint16_t num_attr, const uint16_t* p_attr_list);
tBTA_JV_STATUS BTA_JvCancelDiscovery();
// Stores each discovered record's attribute-list length (with its header when
// inc_hdr) in the caller's array, which must hold one u16 per record and live
// until the services-length event.
tBTA_JV_STATUS BTA_JvGetServicesLength(BOOLEAN inc_hdr, uint16_t* p_services_len);
// Direct: copies each record's attribute list (with or without its header)
// into TLVs[i]; the number copied, -1 when the database holds no record.
int32_t BTA_JvGetServicesResult(BOOLEAN inc_hdr, uint8_t** TLVs);
tBTA_JV_STATUS BTA_JvServiceSelect(uint16_t uuid);
// Direct: copies the selected attribute list; its length, -1 when nothing is selected.
int32_t BTA_JvServiceResult(uint8_t* TLV);

// ---- SDP records ------------------------------------------------------------------

// The arrays and the values they point at must stay valid until the event.
// Each value holds one or more data elements (header included); later
// elements under the same id replace earlier ones; id 0 skips the value.
tBTA_JV_STATUS BTA_JvCreateRecord(const uint16_t* p_ids, uint8_t* const* p_values, const int32_t* p_value_sizes,
                                  int32_t array_len);
tBTA_JV_STATUS BTA_JvUpdateRecord(uint32_t handle, const uint16_t* p_ids, uint8_t* const* p_values,
                                  const int32_t* p_value_sizes, int32_t array_len);
// The value must be exactly one data element of value_size bytes.
tBTA_JV_STATUS BTA_JvAddAttribute(uint32_t handle, uint16_t attr_id, const uint8_t* p_value, int32_t value_size);
tBTA_JV_STATUS BTA_JvDeleteAttribute(uint32_t handle, uint16_t attr_id);
tBTA_JV_STATUS BTA_JvDeleteRecord(uint32_t handle);
// Direct: SDP_ReadRecord of the record; -1 when the id has no record.
int32_t BTA_JvReadRecord(uint32_t handle, uint8_t* p_data, int32_t* p_data_len);

// ---- L2CAP channels -------------------------------------------------------------------

tBTA_JV_STATUS BTA_JvL2capConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t remote_psm, uint16_t rx_mtu,
                                  const BD_ADDR peer_bd_addr, tBTA_JV_L2CAP_CBACK* p_cback);
tBTA_JV_STATUS BTA_JvL2capClose(uint32_t handle);
tBTA_JV_STATUS BTA_JvL2capStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint16_t local_psm, uint16_t rx_mtu,
                                      tBTA_JV_L2CAP_CBACK* p_cback);
tBTA_JV_STATUS BTA_JvL2capStopServer(uint16_t local_psm);
// Direct: reads up to len bytes and calls the channel's callback with the
// read event in the caller's task; 1 for a bad handle.
tBTA_JV_STATUS BTA_JvL2capRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
// Direct: as the read, then discards whatever else is queued; receive event.
tBTA_JV_STATUS BTA_JvL2capReceive(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
// Direct: 0 and the queued byte count; 1 for a bad or free handle.
tBTA_JV_STATUS BTA_JvL2capReady(uint32_t handle, uint32_t* p_data_size);
// The data must stay valid until the write event.
tBTA_JV_STATUS BTA_JvL2capWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);

// ---- RFCOMM channels --------------------------------------------------------------------

// Handles: low byte the RFCOMM block (1..30), second byte the session (0, 1).
// Events name the session: the block handle, with the session byte set for
// the second session of a two-session server.
tBTA_JV_STATUS BTA_JvRfcommConnect(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t remote_scn,
                                   const BD_ADDR peer_bd_addr, tBTA_JV_RFCOMM_CBACK* p_cback);
tBTA_JV_STATUS BTA_JvRfcommClose(uint32_t handle);
// max_session 0 becomes 1, 3 or more becomes 2.
tBTA_JV_STATUS BTA_JvRfcommStartServer(tBTA_SEC sec_mask, tBTA_JV_ROLE role, uint8_t local_scn,
                                       uint8_t max_session, tBTA_JV_RFCOMM_CBACK* p_cback);
tBTA_JV_STATUS BTA_JvRfcommStopServer(uint8_t local_scn);
// The buffer must stay valid until the read event.
tBTA_JV_STATUS BTA_JvRfcommRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
// Direct: 0 and the port's queued received byte count; 1 and 0 otherwise.
tBTA_JV_STATUS BTA_JvRfcommReady(uint32_t handle, uint32_t* p_data_size);
// The data must stay valid until the write event.
tBTA_JV_STATUS BTA_JvRfcommWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len);
// Direct: the session's port handle, 0xFFFF for an invalid handle or no port.
uint16_t BTA_JvRfcommGetPortHdl(uint32_t handle);
