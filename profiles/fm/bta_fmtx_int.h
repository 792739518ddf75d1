// FM transmitter module internals: messages, the control block, the state
// machine's actions and the register access on vendor command 0xFC82.
#pragma once

#include <cstdint>

#include "profiles/fm/bta_fmtx_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

constexpr uint16_t BTA_FMTX_I2C_OPCODE = 0xFC82;

enum : uint16_t {
  BTA_FMTX_API_ENABLE_EVT = 0x2000,
  BTA_FMTX_API_DISABLE_EVT,
  BTA_FMTX_API_PWR_EVT,
  BTA_FMTX_API_SET_FREQ_EVT,
  BTA_FMTX_API_CFG_EVT,
  BTA_FMTX_API_MUTE_EVT,
  BTA_FMTX_API_INTF_EVT,
  BTA_FMTX_API_BCHNL_EVT,
  BTA_FMTX_API_RDS_INIT_EVT,
  BTA_FMTX_API_RDS_UPD_EVT,
  BTA_FMTX_API_RDS_RAW_EVT,
  BTA_FMTX_API_ABORT_EVT,
  BTA_FMTX_API_CHIRP_EVT,  // 0x200C
  BTA_FMTX_INT_ENABLE_EVT,
  BTA_FMTX_VSC_CMPL_EVT,
  BTA_FMTX_INT_CMPL_EVT,
  BTA_FMTX_INT_DISABLE,
  BTA_FMTX_FLAG_TOUT_EVT,
  BTA_FMTX_INTP_EVT,
  BTA_FMTX_NOTF_TOUT_EVT,
  BTA_FMTX_ENABLE_TOUT_EVT,
  BTA_FMTX_SCAN_INTP_EVT,
  BTA_FMTX_INT_SCAN_EVT,
  BTA_FMTX_AUD_DET_EVT,  // 0x2017
};
constexpr uint8_t BTA_FMTX_NUM_EVT = 0x18;

enum : uint8_t { BTA_FMTX_IDLE_ST = 0, BTA_FMTX_ACTIVE_ST, BTA_FMTX_TXPG_ST, BTA_FMTX_QUEUE_ST };
constexpr uint8_t BTA_FMTX_NUM_ST = 4;
// The event table has a column per state and one spare.
constexpr uint8_t BTA_FMTX_EVT_COLS = 5;

// Operation numbers (low 4 bits of the operation byte).
enum : uint8_t {
  BTA_FMTX_OP_ENABLE = 0,
  BTA_FMTX_OP_DISABLE,
  BTA_FMTX_OP_POWER,
  BTA_FMTX_OP_SET_FREQ,
  BTA_FMTX_OP_CFG,
  BTA_FMTX_OP_MUTE,
  BTA_FMTX_OP_INTF,
  BTA_FMTX_OP_BCHNL,
  BTA_FMTX_OP_RDS_INIT,
  BTA_FMTX_OP_RDS_UPD,
  BTA_FMTX_OP_RDS_RAW,
  BTA_FMTX_OP_CHIRP,
};
constexpr uint8_t BTA_FMTX_OP_NONE = 0xFF;
constexpr uint8_t BTA_FMTX_OP_ISSUED = 0x80;  // every command of the operation is out

// Interrupt mask bits of register 0xBB / flags of 0xBF.
constexpr uint16_t BTA_FMTX_INT_TUNE = 0x08;
constexpr uint16_t BTA_FMTX_INT_AUD_DET = 0x10;
constexpr uint16_t BTA_FMTX_INT_SCAN = 0x20;
constexpr uint16_t BTA_FMTX_INT_RDS = 0x100;

constexpr uint32_t BTA_FMTX_INT_TOUT_MS = 10000;
// One register command carries [register, read flag, data] in at most 255
// parameter bytes, so a piece of RDS data is at most 253 bytes.
constexpr uint16_t BTA_FMTX_RDS_PIECE = 253;
constexpr uint16_t BTA_FMTX_SCAN_READ = 242;

extern const uint16_t BTA_FMTX_LOW_BOUND[3];
extern const uint16_t BTA_FMTX_HIGH_BOUND[3];
extern const uint16_t BTA_FMTX_BW[3];

struct tBTA_FMTX_API_ENABLE {
  BT_HDR hdr;
  tBTA_FMTX_CBACK* p_cback;
};
struct tBTA_FMTX_API_U8 {  // power, mute, notification mask
  BT_HDR hdr;
  uint8_t value;
};
struct tBTA_FMTX_API_FREQ {
  BT_HDR hdr;
  uint16_t freq;
};
struct tBTA_FMTX_API_CFG {
  BT_HDR hdr;
  uint8_t type;
  uint8_t value;
};
struct tBTA_FMTX_API_BCHNL {
  BT_HDR hdr;
  uint8_t count;
  uint8_t optimise;
};
// The three requests below own a kernel buffer that travels with them.
struct tBTA_FMTX_API_RDS_INIT {
  BT_HDR hdr;
  uint8_t mode;
  void* p_cfg;  // tBTA_FMTX_RDS_CFG or none
};
struct tBTA_FMTX_API_RDS_UPD {
  BT_HDR hdr;
  uint8_t type;
  uint8_t data[BTA_FMTX_RDS_UPD_LEN];
};
struct tBTA_FMTX_API_RAW {
  BT_HDR hdr;
  uint16_t len;
  void* p_data;
};
struct tBTA_FMTX_API_CHIRP {
  BT_HDR hdr;
  uint8_t mode;
  void* p_tones;  // 16 bytes or none
};

union tBTA_FMTX_MSG {
  BT_HDR hdr;
  tBTA_FMTX_API_ENABLE enable;
  tBTA_FMTX_API_U8 u8;
  tBTA_FMTX_API_FREQ freq;
  tBTA_FMTX_API_CFG cfg;
  tBTA_FMTX_API_BCHNL bchnl;
  tBTA_FMTX_API_RDS_INIT rds_init;
  tBTA_FMTX_API_RDS_UPD rds_upd;
  tBTA_FMTX_API_RAW raw;
  tBTA_FMTX_API_CHIRP chirp;
};
// 76 bytes with 32-bit pointers; what the widest request takes here.
constexpr uint16_t BTA_FMTX_MSG_SIZE = sizeof(tBTA_FMTX_MSG);

struct tBTA_FMTX_CB {
  tGKI_TIMER_LIST_ENTRY flag_tmr, notif_tmr, scan_tmr;
  tBTA_FMTX_MSG* p_q_msg;     // the one kept request
  tBTA_FMTX_CBACK* p_cback;
  tBTA_FMTX_CHNL* p_bchnl;    // best-channel list, bchnl_cnt entries
  uint16_t cur_freq;
  uint16_t stored_evt;
  uint16_t chnl_set;
  uint16_t scan_start, scan_end;
  uint8_t scan_active;
  uint16_t scan_step;
  uint8_t state;
  uint8_t bw_idx;
  uint8_t rds_mode;           // bits 0-1 mode, 2-5 PS repeat
  uint8_t enabled;
  tBTA_FMTX_STATUS status;
  uint8_t cmd_cnt;            // register commands in flight
  uint8_t op;
  uint8_t region;
  uint8_t preemph, aud_mode;
  uint8_t ctrl_reg;
  uint8_t pwr;
  uint8_t rssi;
  uint8_t intr_flags;         // bit 0: the next flag read only clears stale flags
  uint8_t bchnl_cnt;
  uint8_t rds_type;
  uint8_t notif_mask;
  uint8_t aud_det;
};
extern tBTA_FMTX_CB bta_fmtx_cb;

using tBTA_FMTX_ACTION = void(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data);

// Actions, in the order of the action table.
tBTA_FMTX_ACTION bta_fmtx_api_enable, bta_fmtx_disable, bta_fmtx_power, bta_fmtx_set_freq, bta_fmtx_do_cfg,
    bta_fmtx_mute_act, bta_fmtx_get_intf, bta_fmtx_sch_chnl, bta_fmtx_rds_init, bta_fmtx_rds_upd, bta_fmtx_raw_data,
    bta_fmtx_abort, bta_fmtx_chirp, bta_fmtx_enable, bta_fmtx_vsc_cmpl, bta_fmtx_int_cmpl, bta_fmtx_next_inq,
    bta_fmtx_disable_cmpl, bta_fmtx_flag_tout, bta_fmtx_proc_intp, bta_fmtx_intf_notif, bta_fmtx_enable_cont,
    bta_fmtx_read_rssi, bta_fmtx_q_evt, bta_fmtx_scan_timer, bta_fmtx_aud_detect, bta_fmtx_api_ignored;

BOOLEAN bta_fmtx_hdl_event(BT_HDR* p_msg);
void bta_fmtx_sm_execute(tBTA_FMTX_CB* p_cb, uint16_t event, tBTA_FMTX_MSG* p_data);
bool bta_fmtx_post_msg(uint16_t event, const tBTA_FMTX_MSG* p_msg);
// The kernel buffer a request owns (RDS init, raw data, chirp), or none.
void** bta_fmtx_msg_owned(tBTA_FMTX_MSG* p_msg);

// Register access.
void bta_fmtx_snd_vendor_cmd(uint8_t reg, const uint8_t* p_data, uint8_t rw, uint8_t len);
void bta_fmtx_vnd_cmd_read(uint8_t reg, uint8_t n);
void bta_fmtx_vnd_cmd_write_1b(uint8_t reg, uint8_t value);
void bta_fmtx_vnd_cmd_write_2b(uint8_t reg, uint16_t value);
void bta_fmtx_vnd_cmd_write_mb(uint8_t reg, uint8_t len, const uint8_t* p_bytes);
void bta_fmtx_i2c_cback(tBTM_VSC_CMPL* p);
void bta_fmtx_rcv_intrp_cback(uint8_t len, uint8_t* p);
void bta_fmtx_set_mask(uint16_t mask, bool now, uint16_t event, uint32_t timeout_ms);

// The channel grid of the current region: its base and spacing.
uint16_t bta_fmtx_spacing(const tBTA_FMTX_CB* p_cb);
uint16_t bta_fmtx_base(const tBTA_FMTX_CB* p_cb);
// Places one reading into the best-channel list (quietest first, stable ties).
void bta_fmtx_rank(tBTA_FMTX_CHNL* p_list, uint8_t n, uint16_t freq, uint8_t rssi);

const char* bta_fmtx_dbg_reg_code(uint8_t reg);
const char* bta_fmtx_dbg_cfg_code(uint8_t type);
const char* bta_fmtx_dbg_rds_upd_code(uint8_t type);
const char* bta_fmtx_evt_code(uint16_t event);
const char* bta_fmtx_state_code(uint8_t state);
