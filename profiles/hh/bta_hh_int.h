// The HID host module's messages, control block, state machine and actions.
#pragma once

#include <cstdint>

#include "profiles/hh/bta_hh_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/sdp_types.h"

// Module messages: 0x1700 + number.
enum : uint16_t {
  // The order matters: the low byte of an event is its row in the state tables, so an event added
  // or moved here needs the same change in each table.
  BTA_HH_API_OPEN_EVT = BTA_SYS_EVT_START(BTA_ID_HH),
  BTA_HH_API_CLOSE_EVT,
  BTA_HH_INT_OPEN_EVT,
  BTA_HH_INT_CLOSE_EVT,
  BTA_HH_INT_DATA_EVT,
  BTA_HH_INT_CTRL_DATA,
  BTA_HH_INT_HANDSK_EVT,
  BTA_HH_SDP_CMPL_EVT,
  BTA_HH_API_WRITE_DEV_EVT,
  BTA_HH_API_GET_DSCP_EVT,
  BTA_HH_API_MAINT_DEV_EVT,
  BTA_HH_OPEN_CMPL_EVT,
  BTA_HH_API_ENABLE_EVT,
  BTA_HH_API_DISABLE_EVT,
  BTA_HH_DISC_CMPL_EVT,
};
// Has to equal BTA_HH_NUM_EVTS, the number of rows in each state table.
constexpr uint8_t BTA_HH_FST_NON_STM_EVT = 12;  // events from here on are the dispatcher's

// States.
enum : uint8_t { BTA_HH_NULL_ST = 0, BTA_HH_IDLE_ST = 1, BTA_HH_W4_CONN_ST = 2, BTA_HH_CONN_ST = 3 };

struct tBTA_HH_API_ENABLE {
  BT_HDR hdr;
  uint8_t sec_mask;
  tBTA_HH_CBACK p_cback;
};
struct tBTA_HH_API_CONN {
  BT_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t sec_mask;
  uint8_t mode;
};
struct tBTA_HH_CBACK_DATA {
  BT_HDR hdr;
  uint32_t data;
  BT_HDR* p_data;
};
// p_data, if set, is a separate buffer that the message owns; whoever consumes or drops the
// message must deal with it too.
struct tBTA_HH_CMD_DATA {
  BT_HDR hdr;
  uint8_t t_type;
  uint8_t param;
  uint8_t rpt_id;
  uint16_t data;
  BT_HDR* p_data;
};
// An add is matched to a block by bda; a remove is matched by the handle in hdr.layer_specific and
// leaves bda zero.
struct tBTA_HH_MAINT_DEV {
  BT_HDR hdr;
  BD_ADDR bda;
  uint16_t attr_mask;
  uint16_t sub_event;
  uint8_t sub_class;
  uint8_t app_id;
  tBTA_HH_DEV_DSCP_INFO dscp_info;  // its bytes follow the message
};
// SDP complete: a direct state-machine call.
struct tBTA_HH_SDP_CMPL {
  BT_HDR hdr;
  uint8_t status;
};

// Every member starts with the header, so hdr can be read before the event has told which member
// applies.
union tBTA_HH_DATA {
  BT_HDR hdr;
  tBTA_HH_API_ENABLE api_enable;
  tBTA_HH_API_CONN api_conn;
  tBTA_HH_CBACK_DATA hid_cback;
  tBTA_HH_CMD_DATA api_sndcmd;
  tBTA_HH_MAINT_DEV api_maintdev;
  tBTA_HH_SDP_CMPL sdp;
};

// Freed when the descriptor is replaced, when the block is cleaned up and when the module is
// disabled.
struct tBTA_HH_DEV_DSCP_COPY {
  uint16_t descriptor_len;
  uint8_t* descriptor;  // a kernel buffer owned by the block
};

// A block is free when its address is zero, in_use is clear, hid_handle is BTA_HH_INVALID_HANDLE
// and state is BTA_HH_IDLE_ST; bta_hh_find_cb tests all four.
struct tBTA_HH_DEV_CB {
  tBTA_HH_DEV_DSCP_COPY dscp_info;
  BD_ADDR addr;
  uint16_t attr_mask;
  uint16_t w4_evt;
  // The block's own place in kdev; bta_hh_clean_up_kdev keeps it.
  uint8_t index;
  uint8_t sub_class;
  uint8_t ctry_code;
  uint8_t sec_mask;
  uint8_t app_id;
  uint8_t hid_handle;
  uint8_t vp;
  // Set by bta_hh_add_device_to_list; a block that is only claimed by address still has it clear.
  uint8_t in_use;
  uint8_t incoming_conn;
  uint8_t mode;
  uint8_t state;
  uint8_t prev_state;  // the state before the event being handled
};

// What the boot-report parser remembers between reports, one copy for the module and not one per
// device.
struct tBTA_HH_KB_CB {
  uint8_t mod_key[BTA_HH_MOD_MAX_KEY];
  uint8_t num_lock;
  uint8_t caps_lock;
  uint8_t last_report[BTA_HH_MAX_RPT_CHARS];
};

struct tBTA_HH_CB {
  tBTA_HH_KB_CB kb_cb;
  tBTA_HH_DEV_CB kdev[BTA_HH_MAX_KNOWN];
  tBTA_HH_DEV_CB* p_cur;
  // Maps a HID handle to an index in kdev; BTA_HH_IDX_INVALID marks a handle with no block.
  uint8_t cb_index[BTA_HH_MAX_KNOWN];
  tBTA_HH_CBACK p_cback;
  tSDP_DISCOVERY_DB* p_disc_db;
  uint8_t cnt_num;
  uint8_t w4_disable;
};

struct tBTA_HH_CFG {
  // The loop bound for p_devt_list, so it must not exceed the number of entries there.
  uint8_t max_devt_spt;
  const struct tBTA_HH_SPT_TOD* p_devt_list;
  uint16_t sdp_db_size;
};
struct tBTA_HH_SPT_TOD {
  // Compared with sub_class shifted right by two, so it is stored without those two low bits.
  uint8_t tod;
  uint8_t app_id;
};

extern tBTA_HH_CB bta_hh_cb;
extern const tBTA_HH_CFG* p_bta_hh_cfg;

BOOLEAN bta_hh_hdl_event(BT_HDR* p_msg);
// p_cb may be null when no block was found, but then p_data must be set, as its header is read for
// the answer.
void bta_hh_sm_execute(tBTA_HH_DEV_CB* p_cb, uint16_t event, tBTA_HH_DATA* p_data);
// The state a block takes for an event (the table), for tests.
uint8_t bta_hh_next_state(uint8_t state, uint8_t event_num);

void bta_hh_api_disc_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_open_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_close_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_data_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_ctrl_dat_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_handsk_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_start_sdp(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_sdp_cmpl(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_write_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_get_dscp_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_maint_dev_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);
void bta_hh_open_cmpl_act(tBTA_HH_DEV_CB* p_cb, tBTA_HH_DATA* p_data);

void bta_hh_api_enable(tBTA_HH_DATA* p_data);
void bta_hh_api_disable();
void bta_hh_disc_cmpl();

uint8_t bta_hh_find_cb(const BD_ADDR bda);
void bta_hh_clean_up_kdev(tBTA_HH_DEV_CB* p_cb);
void bta_hh_add_device_to_list(tBTA_HH_DEV_CB* p_cb, uint8_t handle, uint16_t attr_mask, const uint8_t* p_dscp,
                               uint16_t dscp_len, bool with_dscp, uint8_t sub_class, uint8_t app_id);
BOOLEAN bta_hh_tod_spt(tBTA_HH_DEV_CB* p_cb, uint8_t sub_class);
void bta_hh_cback(uint8_t dev_handle, uint8_t event, uint32_t data, BT_HDR* pdata);
