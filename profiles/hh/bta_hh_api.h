// The HID host module (profile module 23): connects HID devices, sends them
// reports and control requests and passes their reports on. The API only
// posts messages; all work runs in the protocol task.
#pragma once

#include <cstdint>

#include "hid/hidh_api.h"
#include "runtime/gki/bt_types.h"

// 23 is 0x17, the high byte of the module's message numbers.
constexpr uint8_t BTA_ID_HH = 23;
constexpr uint8_t BTA_HH_MAX_KNOWN = HID_HOST_MAX_DEVICES;
// Can never pass a "less than BTA_HH_MAX_KNOWN" check, so it is not used as an index into
// cb_index.
constexpr uint8_t BTA_HH_INVALID_HANDLE = 0xFF;
// One past the last block, so an index is valid exactly when it is below BTA_HH_MAX_KNOWN.
constexpr uint8_t BTA_HH_IDX_INVALID = BTA_HH_MAX_KNOWN;

// Application callback events.
enum : uint8_t {
  BTA_HH_ENABLE_EVT = 0,
  BTA_HH_DISABLE_EVT = 1,
  BTA_HH_OPEN_EVT = 2,
  BTA_HH_CLOSE_EVT = 3,
  // Events 4 to 9 have the values of the HIDP transaction types from GET_REPORT to SET_IDLE;
  // no_block relies on this when it passes a transaction type on as the event.
  BTA_HH_GET_RPT_EVT = 4,
  BTA_HH_SET_RPT_EVT = 5,
  BTA_HH_GET_PROTO_EVT = 6,
  BTA_HH_SET_PROTO_EVT = 7,
  BTA_HH_GET_IDLE_EVT = 8,
  BTA_HH_SET_IDLE_EVT = 9,
  BTA_HH_GET_DSCP_EVT = 10,
  BTA_HH_ADD_DEV_EVT = 11,
  BTA_HH_RMV_DEV_EVT = 12,
  BTA_HH_VC_UNPLUG_EVT = 13,
  BTA_HH_API_ERR_EVT = 14,
};

// Status values.
constexpr uint8_t BTA_HH_OK = 0;
constexpr uint8_t BTA_HH_HS_NOT_READY = 1;
constexpr uint8_t BTA_HH_HS_INVALID_RPT_ID = 2;
constexpr uint8_t BTA_HH_HS_TRANS_NOT_SPT = 3;
constexpr uint8_t BTA_HH_HS_INVALID_PARAM = 4;
constexpr uint8_t BTA_HH_HS_ERROR = 5;
constexpr uint8_t BTA_HH_ERR = 6;
constexpr uint8_t BTA_HH_ERR_SDP = 7;
constexpr uint8_t BTA_HH_ERR_PROTO = 8;
constexpr uint8_t BTA_HH_ERR_DB_FULL = 9;
constexpr uint8_t BTA_HH_ERR_TOD_UNSPT = 10;
constexpr uint8_t BTA_HH_ERR_AUTH_FAILED = 12;
constexpr uint8_t BTA_HH_ERR_HDL = 13;


// Protocol modes of the module (not HIDP's parameter).
enum : uint8_t { BTA_HH_PROTO_RPT_MODE = 0, BTA_HH_PROTO_BOOT_MODE = 1, BTA_HH_PROTO_UNKNOWN = 0xFF };

// Device maintenance sub-operations.
constexpr uint16_t BTA_HH_ADD_DEV = 11;
// Has to stay equal to BTA_HH_RMV_DEV_EVT, because no_block casts the sub-operation to the
// callback event.
constexpr uint16_t BTA_HH_REMOVE_DEV = 12;

struct tBTA_HH_DEV_DSCP_INFO {
  uint16_t descriptor_len;
  const uint8_t* descriptor;  // valid during the call only
};

struct tBTA_HH_CONN {
  BD_ADDR bda;
  uint8_t status;
  uint8_t handle;
};
using tBTA_HH_DEV_INFO = tBTA_HH_CONN;

struct tBTA_HH_CBDATA {
  uint8_t status;
  uint8_t handle;
};

// A GET answer: its report bytes (valid during the call only) with the
// received buffer's header words.
struct tBTA_HH_RPT_DATA {
  uint16_t event;
  uint16_t len;
  uint16_t offset;
  uint16_t layer_specific;
  const uint8_t* p_data;
};

struct tBTA_HH_HSDATA {
  uint8_t status;
  uint8_t handle;
  union {
    uint8_t proto_mode;
    uint8_t idle_rate;
    tBTA_HH_RPT_DATA rpt_data;
  } rsp_data;
};

// The event decides which member is valid. In dev_status and hs_data the status is the first byte
// and the handle the second, but in conn and dev_info both come after the address, so the plain
// status member does not read their status.
union tBTA_HH {
  uint8_t status;
  tBTA_HH_CONN conn;
  tBTA_HH_DEV_INFO dev_info;
  tBTA_HH_CBDATA dev_status;
  tBTA_HH_HSDATA hs_data;
  tBTA_HH_DEV_DSCP_INFO dscp_info;
};

using tBTA_HH_CBACK = void (*)(uint8_t event, tBTA_HH* p_data);

// Boot-report parser output.
constexpr uint8_t BTA_HH_MAX_RPT_CHARS = 8;
constexpr uint8_t BTA_HH_BOOT_RPT_ID_KEYBOARD = 1;
constexpr uint8_t BTA_HH_BOOT_RPT_ID_MOUSE = 2;
enum : uint8_t { BTA_HH_MOD_CTRL_KEY = 0, BTA_HH_MOD_SHFT_KEY = 1, BTA_HH_MOD_ALT_KEY = 2, BTA_HH_MOD_GUI_KEY = 3,
                 BTA_HH_MOD_MAX_KEY = 4 };
struct tBTA_HH_KEYBD_RPT {
  // Newly pressed keys only, packed from the front; keys still held from the previous report are
  // left out.
  uint8_t this_char[6];
  uint8_t mod_key[BTA_HH_MOD_MAX_KEY];
  uint8_t caps_lock;
  uint8_t num_lock;
};
struct tBTA_HH_MICE_RPT {
  uint8_t mouse_button;
  int8_t delta_x;
  int8_t delta_y;
};
// A dev_type of 0 means an empty report or an unknown report id. A report too short for its type
// still sets dev_type but leaves data_rpt unwritten, so a caller should clear the structure first.
struct tBTA_HH_BOOT_RPT {
  uint8_t dev_type;
  union {
    tBTA_HH_KEYBD_RPT keybd_rpt;
    tBTA_HH_MICE_RPT mice_rpt;
  } data_rpt;
};

void BTA_HhEnable(uint8_t sec_mask, tBTA_HH_CBACK p_cback);
// Completion is told by BTA_HH_DISABLE_EVT, not by the return of this call.
void BTA_HhDisable();
void BTA_HhOpen(const BD_ADDR dev_bda, uint8_t mode, uint8_t sec_mask);
void BTA_HhClose(uint8_t dev_handle);
void BTA_HhSendCtrl(uint8_t dev_handle, uint8_t c_type);
// The buffer belongs to the module from this call on, whether or not the report is sent.
void BTA_HhSendData(uint8_t dev_handle, BT_HDR* p_buf);
void BTA_HhSetReport(uint8_t dev_handle, uint8_t r_type, BT_HDR* p_data);
void BTA_HhGetReport(uint8_t dev_handle, uint8_t r_type, uint8_t rpt_id, uint16_t buf_size);
void BTA_HhGetIdle(uint8_t dev_handle);
void BTA_HhSetIdle(uint8_t dev_handle, uint16_t idle_rate);
void BTA_HhGetProtoMode(uint8_t dev_handle);
void BTA_HhSetProtoMode(uint8_t dev_handle, uint8_t mode);
void BTA_HhGetDscpInfo(uint8_t dev_handle);
void BTA_HhAddDev(const BD_ADDR bda, uint16_t attr_mask, uint8_t sub_class, uint8_t app_id,
                  tBTA_HH_DEV_DSCP_INFO dscp_info);
void BTA_HhRemoveDev(uint8_t dev_handle);
// Unlike the calls above it posts nothing: it works in the caller's context and updates the
// module's keyboard state in bta_hh_cb.
void BTA_HhParseBootRpt(tBTA_HH_BOOT_RPT* p_data, const uint8_t* p_report, uint16_t report_len);
