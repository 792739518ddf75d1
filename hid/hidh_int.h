// The HID host protocol's control block and the connection functions its
// operations use.
#pragma once

#include <cstdint>

#include "hid/hidh_api.h"
#include "l2cap/l2c_api.h"

// Connection states.
enum : uint8_t {
  HID_CONN_STATE_UNUSED = 0,
  HID_CONN_STATE_CONNECTING_CTRL = 1,
  HID_CONN_STATE_CONNECTING_INTR = 2,
  HID_CONN_STATE_CONFIG = 3,
  HID_CONN_STATE_CONNECTED = 4,
  HID_CONN_STATE_DISCONNECTING = 5,
  HID_CONN_STATE_SECURITY = 6,
};
// Connection flags.
enum : uint8_t {
  HID_CONN_FLAGS_IS_ORIG = 0x01,
  HID_CONN_FLAGS_HIS_CTRL_CFG_DONE = 0x02,
  HID_CONN_FLAGS_MY_CTRL_CFG_DONE = 0x04,
  HID_CONN_FLAGS_HIS_INTR_CFG_DONE = 0x08,
  HID_CONN_FLAGS_MY_INTR_CFG_DONE = 0x10,
  HID_CONN_FLAGS_ALL_CONFIGURED = 0x1E,
  HID_CONN_FLAGS_CONGESTED = 0x20,
};
// Device states.
enum : uint8_t { HID_DEV_NO_CONN = 0, HID_DEV_CONNECTED = 1 };

// Page attempts of one open or re-page cycle.
constexpr uint8_t HID_HOST_MAX_CONN_RETRY = 3;
constexpr int32_t HID_HOST_REPAGE_WIN = 2;  // seconds
// Room in front of an outgoing message for the lower layers' headers.
constexpr uint16_t HID_BUF_OFFSET = 15;

struct tHID_CONN {
  uint8_t conn_state;
  uint8_t conn_flags;
  uint8_t ctrl_id;
  uint16_t ctrl_cid;
  uint16_t intr_cid;
  uint16_t rem_mtu_size;
  uint16_t disc_reason;
  tGKI_TIMER_LIST_ENTRY timer_entry;
};

struct tHID_HOST_DEV_CTB {
  uint8_t in_use;
  BD_ADDR addr;
  uint16_t attr_mask;
  uint8_t state;
  uint8_t conn_tries;
  tHID_CONN conn;
};

struct tHID_HOST_CTB {
  tHID_HOST_DEV_CTB devices[HID_HOST_MAX_DEVICES];
  tHID_HOST_DEV_CALLBACK callback;
  tL2CAP_CFG_INFO l2cap_cfg;
  uint8_t sdp_busy;
  tHID_HOST_SDP_CALLBACK sdp_cback;
  tSDP_DISCOVERY_DB* p_sdp_db;
  tHID_DEV_SDP_INFO sdp_rec;
  uint8_t reg_flag;
  uint8_t trace_level;
  // The security level of the secured control channel: every level asked
  // for since start-up joined, so that opening one device never weakens
  // what another was given.
  uint8_t ctrl_sec_level;
};

extern tHID_HOST_CTB hh_cb;

uint8_t hidh_conn_reg();
void hidh_conn_dereg();
uint8_t hidh_conn_initiate(uint8_t dhandle);
uint8_t hidh_conn_disconnect(uint8_t dhandle);
uint8_t hidh_conn_snd_data(uint8_t dhandle, uint8_t trans_type, uint8_t param, uint16_t data, uint8_t report_id,
                           BT_HDR* p_buf);
// The trace gate, when one is set.
void hidh_trace_gate(BT_HDR* p_buf, uint8_t is_recv, uint8_t ctrl_channel);
// For tests: the L2CAP callbacks.
extern const tL2CAP_APPL_INFO hst_reg_info;
