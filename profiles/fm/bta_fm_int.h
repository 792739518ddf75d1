// FM receiver module internals: events, messages, control block, the
// register command queue and the actions of the state machine.
#pragma once

#include <array>
#include <cstdint>

#include "profiles/fm/bta_fm_api.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

// Module events: 31 << 8 | number.
enum : uint16_t {
  BTA_FM_API_ENABLE_EVT = 0x1F00,
  BTA_FM_API_DISABLE_EVT,
  BTA_FM_API_READ_RDS_EVT,
  BTA_FM_API_SFREQ_EVT,
  BTA_FM_API_TFREQ_EVT,
  BTA_FM_API_AUD_MODE_EVT,
  BTA_FM_API_MUTE_EVT,
  BTA_FM_API_SCANSTEP_EVT,
  BTA_FM_API_RDS_MODE_EVT,
  BTA_FM_API_AUD_PATH_EVT,
  BTA_FM_API_AUD_DATA_EVT,
  BTA_FM_API_DEEMPHA_EVT,
  BTA_FM_API_SET_REG_EVT,
  BTA_FM_API_NFE_EVT,
  BTA_FM_API_RDS_TYPE_EVT,
  BTA_FM_API_BLEND_MUTE_EVT,
  BTA_FM_API_VOLUME_EVT,
  BTA_FM_API_COMBO_SFREQ_EVT,
  BTA_FM_INT_ENABLE_EVT,
  BTA_FM_VSC_CMPL_EVT,
  BTA_FM_INT_DISABLE_EVT,
  BTA_FM_INT_CMPL_EVT,
  BTA_FM_RDS_FLAG_TOUT_EVT,
  BTA_FM_UPD_TOUT_EVT,
  BTA_FM_RDS_READ_TOUT_EVT,
  BTA_FM_INTRP_EVT,
  BTA_FM_RDS_CHK_TOUT_EVT,
  BTA_FM_RDS_SCAN_EVT,
  BTA_FM_SCAN_CMPL,
  BTA_FM_API_ABORT_EVT,
  BTA_FM_INT_AF_JUMP_EVT,
  BTA_FM_AUD_PAUSE_EVT,
  BTA_FM_AF_NEXT_ATMP_EVT,
  BTA_FM_AF_JUMP_CMPL_EVT,
  BTA_FM_ENABLE_TOUT_EVT,
  BTA_FM_VSE_EVT,
  BTA_FM_VSC_EVT,
  // Outside the state machine: the direct setters, run in the protocol task.
  BTA_FM_SETTER_EVT = 0x1F40,
};
constexpr uint8_t BTA_FM_NUM_EVT = 37;
constexpr uint8_t BTA_FM_NUM_ST = 7;
enum : uint8_t {
  BTA_FM_IDLE_ST = 0,
  BTA_FM_ACTIVE_ST,
  BTA_FM_BUSY_ST,
  BTA_FM_MAINT_ST,
  BTA_FM_QUEUE_ST,
  BTA_FM_JUMP_ST,
  BTA_FM_SEARCH_ST,
};

constexpr uint16_t BTA_FM_I2C_OPCODE = 0xFC15;
constexpr size_t BTA_FM_MSG_SIZE = 268;
constexpr uint8_t BTA_FM_VCMD_Q_SIZE = 15;

// chk_type bits.
constexpr uint8_t BTA_FM_CHK_READ = 0x01;
constexpr uint8_t BTA_FM_CHK_EXAM = 0x08;
constexpr uint8_t BTA_FM_CHK_LEN_MASK = 0x70;
constexpr uint8_t BTA_FM_CHK_CMPL = 0x80;
// intr_flags bits.
constexpr uint8_t BTA_FM_INTR_MASK_NEW = 0x01;
constexpr uint8_t BTA_FM_INTR_MASK_PENDING = 0x02;
constexpr uint8_t BTA_FM_INTR_OP = 0x04;
// Interrupt flag bits.
constexpr uint16_t BTA_FM_FLG_DONE = 0x0001;
constexpr uint16_t BTA_FM_FLG_FAIL = 0x0002;
constexpr uint16_t BTA_FM_FLG_AUD_PAUSE = 0x0010;
constexpr uint16_t BTA_FM_FLG_STEREO = 0x0020;
constexpr uint16_t BTA_FM_FLG_RDS_WLINE = 0x0200;
constexpr uint16_t BTA_FM_FLG_BB_MATCH = 0x0800;

struct tBTA_FM_REGION_CFG {
  uint16_t low;
  uint16_t high;
  uint8_t aud_ctrl;
  uint8_t spacing;
};
struct tBTA_FM_CFG {
  tBTA_FM_REGION_CFG region[5];
  int32_t poll_interval;
  int32_t rds_read_period;
  int32_t enable_delay;
  uint8_t rds_wline;
  uint8_t max_presets;
};
extern tBTA_FM_CFG bta_fm_cfg;
extern tBTA_FM_CFG* p_bta_fm_cfg;

struct tBTA_FM_VCMD {
  uint8_t data[4];
  uint8_t i2c;
  uint8_t chk_type;
};

constexpr int BTA_FM_AF_MAX = 25;

// Alternate-frequency following: the list, its ranking and the filters.
struct tBTA_FM_AF_CB {
  uint8_t af_fail;  // failure code of the last jump; 16 once aborted
  uint16_t pi_code;
  uint16_t num_af;
  uint8_t af_type[BTA_FM_AF_MAX];
  uint16_t af_list[BTA_FM_AF_MAX];
  uint16_t unsorted;
  uint16_t last_oshi_idx;
  uint16_t last_rssi_idx;
  uint32_t filt_rssi;  // x 100, 0 = not seeded
  uint32_t filt_snr;
  uint8_t snr_valid;
  uint8_t rssi_thresh;
  uint8_t snr_thresh;
  uint8_t bad_cnt;
  uint8_t cmpl;
  uint8_t snr_tolerance;
  uint32_t filt_ber;
  tGKI_TIMER_LIST_ENTRY ber_tmr;
};

// The AF record a user gives with the RDS mode (84 bytes).
struct tBTA_FM_AF_INFO {
  uint16_t pi_code;
  uint16_t num_af;
  uint8_t af_type[BTA_FM_AF_MAX];
  uint16_t af_list[BTA_FM_AF_MAX];
  uint8_t rssi_thresh;
  uint8_t snr_thresh;
  uint8_t snr_tolerance;
};
static_assert(sizeof(tBTA_FM_AF_INFO) == 84);

// Margins that keep the module from trying again too soon (module-wide, kept
// across enables).
struct tBTA_FM_AF_MARGIN {
  uint32_t AF_MARGIN_CNT = 10;
  uint32_t AF_MARGIN_CNT_1ST_FAIL = 10;
  uint32_t AF_MARGIN_CNT_2ND_FAIL = 180;
  uint8_t af_margin = 0;
  uint32_t af_margin_counter = 0;
  uint32_t af_fail_counter = 0;
  uint8_t af_margin_disable_inAFFailure = 0;
};
extern tBTA_FM_AF_MARGIN bta_fm_af_margin;

constexpr uint32_t BTA_FM_AF_BER_SEED = 2457600;     // 30 %
constexpr uint32_t BTA_FM_AF_BER_ERR = 0x7D << 16;    // one errored block
constexpr uint32_t BTA_FM_AF_BER_LIMIT = 0x4B << 16;  // 60 %

// The pure parts of alternate-frequency following.
bool bta_fm_filter_signal(tBTA_FM_AF_CB* p_af, uint8_t rssi, int8_t snr);
bool bta_fm_af_jump_decision(tBTA_FM_AF_CB* p_af, uint8_t rssi, int8_t snr);
bool bta_fm_af_ber_jump(tBTA_FM_AF_CB* p_af, const uint8_t* p_data, uint16_t len);
void bta_fm_rank_af_list(tBTA_FM_AF_CB* p_af);
// Fills the list and thresholds from a user's record (FM entries only).
void bta_fm_af_load(tBTA_FM_AF_CB* p_af, const tBTA_FM_AF_INFO& info, uint8_t module_rssi_thresh);
// A pass in which every AF failed: counts it and sets the failure margin.
void bta_fm_af_pass_failed();
// The margins are the protocol task's: BTA_FmsetMargin posts, and
// bta_fm_af_set_margin applies them there.
void BTA_FmsetMargin(int margin_cnt, int fail_1st, int fail_2nd);
void bta_fm_af_set_margin(int margin_cnt, int fail_1st, int fail_2nd);
void BTA_FMclearMargin();

struct tBTA_FM_CB {
  tBTA_FM_AF_CB af_cb;
  tBTA_FM_BLEND_MUTE blend_mute;
  uint16_t cur_freq;
  uint8_t func_mask;
  tBTA_FM_CBACK* p_cback;
  uint8_t state;
  uint8_t status;
  uint8_t app_id;
  uint8_t pending_evt;
  uint8_t rssi;
  uint8_t pcm_reg;
  uint16_t aud_ctrl;
  uint8_t live_flags;
  uint8_t enabled;
  uint16_t chip_ver;
  uint8_t intr_flags;
  uint8_t region;
  uint16_t intr_mask;
  uint8_t rds_mode;
  uint8_t rds_sch, rds_sch_type, rds_sch_val;
  uint8_t sch_mode;
  uint8_t sch_method;
  uint8_t sch_abort;
  uint8_t scan_step;
  uint8_t dual_scan;
  uint16_t scan_origin;
  uint16_t dual_freq100, dual_freq50;
  uint16_t sch_freq;
  uint8_t sch_status;
  uint8_t sch_rssi;
  uint16_t slot_freq;
  uint8_t combo_sch;
  uint16_t combo_start, combo_end;
  uint8_t multi_ch;
  uint8_t rssi_thresh;
  uint8_t snr_crit;
  uint8_t cos_crit, cos_set;
  uint8_t nfloor;
  int8_t snr;
  std::array<tBTA_FM_VCMD, BTA_FM_VCMD_Q_SIZE> vcmd_q;
  uint8_t vcmd_in, vcmd_head, vcmd_next;
  uint8_t vcmd_cnt;  // entries held; 15 means full
  alignas(8) uint8_t q_evt_buf[BTA_FM_MSG_SIZE];
  uint8_t q_evt_pending;
  uint8_t aud_mode;
  uint8_t stereo;
  uint8_t aud_path;
  uint16_t volume;
  tGKI_TIMER_LIST_ENTRY flag_tmr, upd_tmr, rds_tmr;
  uint8_t af_muted;
  // The end of a tune or search that found no buffer to be posted in, posted
  // again shortly: an interrupt storm can drain the pools, and a lost end
  // would leave the operation running for ever.
  tGKI_TIMER_LIST_ENTRY end_tmr;
};
extern tBTA_FM_CB bta_fm_cb;

// Counters of what the module refused from the controller or its users
// (kept apart from the control block, which enable and disable clear).
struct tBTA_FM_STATS {
  uint32_t stray_cmpl;    // completions with no command outstanding
  uint32_t short_reads;   // register values shorter than their register
  uint32_t q_overruns;    // commands refused by a full queue
};
extern tBTA_FM_STATS bta_fm_stats;

// Messages.
struct tBTA_FM_API_ENABLE {
  BT_HDR hdr;
  uint8_t app_id;
  tBTA_FM_CBACK* p_cback;
  uint8_t func_mask;
};
struct tBTA_FM_API_SCAN {
  BT_HDR hdr;
  uint8_t scn_mode;
  uint8_t rssi_thresh;
  tBTA_FM_SCH_RDS_COND* p_rds_cond;
  tBTA_FM_SCH_RDS_COND rds_cond;
};
struct tBTA_FM_API_COMBO_SCAN {
  BT_HDR hdr;
  uint16_t start_freq;
  uint16_t end_freq;
  uint8_t rssi;
  uint8_t direction;
  uint8_t scn_method;
  uint8_t multi_ch;
  tBTA_FM_SCH_RDS_COND* p_rds_cond;
  tBTA_FM_SCH_RDS_COND rds_cond;
};
struct tBTA_FM_API_TUNE {
  BT_HDR hdr;
  uint16_t freq;
};
struct tBTA_FM_API_MUTE {
  BT_HDR hdr;
  uint8_t on;
};
struct tBTA_FM_API_RDS_MODE {
  BT_HDR hdr;
  uint8_t rds_on;
  uint8_t af_on;
  uint8_t af_info[84];
};
struct tBTA_FM_API_BLEND_MUTE {
  BT_HDR hdr;
  tBTA_FM_BLEND_MUTE record;
};
struct tBTA_FM_VSC_MSG {
  BT_HDR hdr;
  uint16_t opcode;
  uint16_t param_len;
  uint8_t params[BTA_FM_MSG_SIZE - sizeof(BT_HDR) - 4];
};
static_assert(sizeof(tBTA_FM_VSC_MSG) == BTA_FM_MSG_SIZE);
struct tBTA_FM_SETTER_MSG {
  BT_HDR hdr;  // layer_specific: 1 SNR criterion, 2 COS criterion, 3 poll interval, 4 AF margins
  int32_t value;
  int32_t value2, value3;
};
union tBTA_FM_MSG {
  BT_HDR hdr;
  tBTA_FM_API_ENABLE enable;
  tBTA_FM_API_SCAN scan;
  tBTA_FM_API_COMBO_SCAN combo;
  tBTA_FM_API_TUNE tune;
  tBTA_FM_API_MUTE mute;
  tBTA_FM_API_RDS_MODE rds_mode;
  tBTA_FM_API_BLEND_MUTE blend;
  tBTA_FM_VSC_MSG vsc;
};

struct tBTA_FM_ST_ROW {
  uint8_t action;
  uint8_t next;
};
using tBTA_FM_ACTION = void(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data);

BOOLEAN bta_fm_hdl_event(BT_HDR* p_msg);
void bta_fm_sm_execute(tBTA_FM_CB* p_cb, uint16_t event, tBTA_FM_MSG* p_data);

// Register access.
void bta_fm_snd_vendor_cmd(uint8_t i2c, const uint8_t* p_data, uint8_t rw, uint8_t len);
bool bta_fm_vnd_cmd_read(uint8_t i2c, uint8_t flags, uint8_t count);
bool bta_fm_vnd_cmd_write_1b(uint8_t i2c, uint8_t value, uint8_t flags);
bool bta_fm_vnd_cmd_write_2b(uint8_t i2c, uint16_t value, uint8_t flags);
bool bta_fm_write_search_boundary(uint16_t upper, uint16_t lower, uint8_t flags);
bool bta_fm_vcmd_enq(uint8_t i2c, const uint8_t* p_data, uint8_t chk_type);
uint8_t bta_fm_vcmd_deq(uint8_t* p_i2c);
uint8_t bta_fm_vcmd_qhead(uint8_t* p_i2c, uint8_t* p_data, uint8_t* p_rw, uint8_t* p_len);
uint8_t bta_fm_vcmd_pending(uint8_t* p_i2c);
bool bta_fm_vcmd_empty();
bool bta_fm_vcmd_no_pending();
void bta_fm_i2c_cback(tBTM_VSC_CMPL* p);
void bta_fm_rcv_intrp_cback(uint8_t len, uint8_t* p);
void bta_fm_set_mask(uint16_t mask, uint8_t flags, uint16_t timer_event, int32_t timeout_ms);
uint16_t bta_fm_check_reg_param(uint8_t i2c, const uint8_t* p_params, uint16_t len, bool* p_short);
tBTA_FM_STATUS bta_fm_check_intp_evt(uint16_t flags, uint16_t* p_event);
bool bta_fm_post_msg(uint16_t event, const void* p_msg);
extern bool bta_fm_vse_posted;
void bta_fm_decode_station(const uint8_t* p_list, uint16_t len);
uint8_t bta_fm_cal_thresh(uint8_t threshold, uint8_t nfloor, uint8_t aud_mode);
uint8_t bta_fm_pass_efreq(uint16_t freq);
void bta_fm_get_chipversion();
const char* bta_fm_dbg_reg_code(uint8_t i2c);
uint8_t bta_fm_start_nfe(const uint8_t* p_samples, uint16_t count);
// Call-out for RDS bytes; the decoder's home replaces the weak default.
void bta_fm_co_rds_data(const uint8_t* p_data, uint16_t len);
void bta_fm_co_init(uint8_t rbds);  // RDS switched on: the decoder starts
void bta_fm_co_close();             // RDS switched off
inline uint16_t bta_fm_to_10khz(uint16_t r) { return static_cast<uint16_t>((r + 64000u) / 10u); }
inline uint16_t bta_fm_to_reg(uint32_t f) { return static_cast<uint16_t>((f * 10u - 64000u) & 0xFFFF); }
inline uint8_t bta_fm_rssi_mag(uint8_t raw) { return static_cast<uint8_t>(128 - (raw & 0x7F)); }

// Actions.
void bta_fm_enable(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_disable(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_scan_freq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_tune_freq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_abort(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_read_rds(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_vsc_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_disable_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_rds_mode(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_aud_mode(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_audio_path(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_update_aud_data(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_flag_tout(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_live_update(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_int_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_deemphasis(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_q_evt(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_next_inq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_cur_freq(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_check_rds(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_mute_aud(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_find_af(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_af_jump(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_jump_cmpl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_af_abort(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_step(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_api_enable(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_init_delay(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_set_region(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_do_nfe(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_chg_rds_type(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_proc_vse(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_proc_vsc(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_cfg_blend_mute(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_volume_ctrl(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_notify(tBTA_FM_CB*, tBTA_FM_MSG*);
void bta_fm_restart_rds_read_timer(tBTA_FM_CB*, tBTA_FM_MSG*);

// Shared by the actions.
void bta_fm_sch_tune_op(uint8_t mode, uint16_t freq);
void bta_fm_update_maint(uint16_t restore_mask);
void bta_fm_rds_on(tBTA_FM_CB* p_cb, bool on);
void bta_fm_af_switch(tBTA_FM_CB* p_cb, bool on, const tBTA_FM_AF_INFO* p_info);
void bta_fm_af_w4_pause(tBTA_FM_CB* p_cb, uint16_t pi);
void bta_fm_proc_sch_evt(tBTA_FM_CB* p_cb);
void bta_fm_sch_cmpl_act(tBTA_FM_CB* p_cb);
uint8_t bta_fm_chnl_cback(tBTA_FM_CB* p_cb, tBTA_FM* p_data);
// Ends the running operation at once with the status in the control block.
void bta_fm_end_now(tBTA_FM_CB* p_cb);
