// The HID host protocol: up to seven HID devices, each with a control
// (PSM 0x11) and an interrupt (PSM 0x13) channel; its one user registers a
// callback and drives the devices through these operations.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_trace_level.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/sdp_types.h"

constexpr uint8_t HID_HOST_MAX_DEVICES = 7;
constexpr uint16_t HID_PSM_CONTROL = 0x11;
constexpr uint16_t HID_PSM_INTERRUPT = 0x13;
constexpr uint16_t HID_HOST_MTU = 640;
// Smallest remote MTU this host sends to: a peer asking for less is clamped.
constexpr uint16_t HID_HOST_MIN_MTU = 48;
constexpr uint16_t UUID_SERVCLASS_HUMAN_INTERFACE = 0x1124;

// Results of the operations.
enum : uint8_t {
  HID_SUCCESS = 0,
  HID_ERR_NOT_REGISTERED = 1,
  HID_ERR_ALREADY_REGISTERED = 2,
  HID_ERR_NO_RESOURCES = 3,
  HID_ERR_NO_CONNECTION = 4,
  HID_ERR_INVALID_PARAM = 5,
  HID_ERR_CONGESTED = 8,
  HID_ERR_CONN_IN_PROCESS = 9,
  HID_ERR_ALREADY_CONN = 10,
  HID_ERR_L2CAP_FAILED = 14,
  HID_ERR_SDP_BUSY = 16,
};

// Events of the user callback.
enum : uint8_t {
  HID_HDEV_EVT_OPEN = 0,
  HID_HDEV_EVT_CLOSE = 1,
  HID_HDEV_EVT_RETRYING = 2,
  HID_HDEV_EVT_INTR_DATA = 3,
  HID_HDEV_EVT_INTR_DATC = 4,
  HID_HDEV_EVT_CTRL_DATA = 5,
  HID_HDEV_EVT_CTRL_DATC = 6,
  HID_HDEV_EVT_HANDSHAKE = 7,
  HID_HDEV_EVT_VC_UNPLUG = 8,
};

// Close reasons.
enum : uint16_t {
  HID_ERR_L2CAP_REQ = 14,
  HID_ERR_AUTH_FAILED = 15,
  HID_L2CAP_CONN_FAIL = 0x100,
  HID_L2CAP_REQ_FAIL = 0x200,
  HID_L2CAP_CFG_FAIL = 0x400,
};

// Attribute mask bits.
enum : uint16_t {
  HID_VIRTUAL_CABLE = 0x0001,
  HID_NORMALLY_CONNECTABLE = 0x0002,
  HID_RECONN_INIT = 0x0004,
  HID_SDP_DISABLE = 0x0008,
  HID_BATTERY_POWER = 0x0010,
  HID_REMOTE_WAKE = 0x0020,
  HID_SUP_TOUT_AVLBL = 0x0040,
  HID_SEC_REQUIRED = 0x8000,
};

// HIDP transaction types.
enum : uint8_t {
  HID_TRANS_HANDSHAKE = 0,
  HID_TRANS_CONTROL = 1,
  HID_TRANS_GET_REPORT = 4,
  HID_TRANS_SET_REPORT = 5,
  HID_TRANS_GET_PROTOCOL = 6,
  HID_TRANS_SET_PROTOCOL = 7,
  HID_TRANS_GET_IDLE = 8,
  HID_TRANS_SET_IDLE = 9,
  HID_TRANS_DATA = 10,
  HID_TRANS_DATAC = 11,
};
// HID_CONTROL operations.
enum : uint8_t {
  HID_PAR_CONTROL_NOP = 0,
  HID_PAR_CONTROL_HARD_RESET = 1,
  HID_PAR_CONTROL_SOFT_RESET = 2,
  HID_PAR_CONTROL_SUSPEND = 3,
  HID_PAR_CONTROL_EXIT_SUSPEND = 4,
  HID_PAR_CONTROL_VIRTUAL_CABLE_UNPLUG = 5,
};
constexpr uint8_t HID_PAR_GET_REP_BUFSIZE_FOLLOWS = 0x08;
constexpr uint8_t HID_PAR_REP_TYPE_MASK = 0x03;

// Security service ids of the HID channels.
enum : uint8_t { BTM_SEC_SERVICE_HID_SEC_CTRL = 32, BTM_SEC_SERVICE_HID_NOSEC_CTRL = 33, BTM_SEC_SERVICE_HID_INTR = 34 };
// Multiplexer channels of the control channel's security check.
enum : uint32_t { HID_SEC_CHN = 1, HID_NOSEC_CHN = 2 };

constexpr int HID_MAX_SERVICE_NAME = 32;

struct tHID_DEV_DSCP_INFO {
  uint16_t dl_len;
  const uint8_t* dsc_list;  // inside the caller's discovery database
};

struct tHID_DEV_SDP_INFO {
  char svc_name[HID_MAX_SERVICE_NAME];
  char svc_descr[HID_MAX_SERVICE_NAME];
  char prov_name[HID_MAX_SERVICE_NAME];
  uint16_t rel_num;
  uint16_t hpars_ver;
  uint8_t sub_class;
  uint8_t ctry_code;
  uint16_t sup_timeout;
  tHID_DEV_DSCP_INFO dscp_info;
  tSDP_DISC_REC* p_sdp_layer_rec;
};

// (device handle, event, data word, buffer or none); a buffer passes to the callback.
using tHID_HOST_DEV_CALLBACK = void (*)(uint8_t dev_handle, uint8_t event, uint32_t data, BT_HDR* p_buf);
using tHID_HOST_SDP_CALLBACK = void (*)(uint16_t result, uint16_t attr_mask, tHID_DEV_SDP_INFO* sdp_rec);

void HID_HostInit();
uint8_t HID_HostRegister(tHID_HOST_DEV_CALLBACK dev_cback);
uint8_t HID_HostDeregister();
uint8_t HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t* handle);
uint8_t HID_HostRemoveDev(uint8_t dev_handle);
uint8_t HID_HostOpenDev(uint8_t dev_handle);
uint8_t HID_HostCloseDev(uint8_t dev_handle);
uint8_t HID_HostWriteDev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data, uint8_t report_id,
                         BT_HDR* p_buf);
uint8_t HID_HostGetSDPRecord(const BD_ADDR addr, tSDP_DISCOVERY_DB* p_db, uint32_t db_len,
                             tHID_HOST_SDP_CALLBACK sdp_cback);
uint8_t HID_HostSetSecurityLevel(const char* serv_name, uint8_t sec_lvl);
// Timer type 66: the re-page wait of the device in the timer's parameter is over.
void hidh_proc_repage_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);

// Every HIDP message sent or received passes this gate (the trace decoder);
// the layer may not reach the decoders itself. is_recv, control-channel flag.
using tHID_TRACE_GATE = void (*)(BT_HDR* p_buf, uint8_t is_recv, uint8_t ctrl_channel);
void HID_SetTraceGate(tHID_TRACE_GATE p_gate);

// Sets the HID trace level unless new_level is 255; returns the level in force.
uint8_t HID_SetTraceLevel(uint8_t new_level);
