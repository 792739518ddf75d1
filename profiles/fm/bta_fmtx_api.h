// FM transmitter module (profile module 32): the API, its events and records.
// Frequencies are in 10 kHz units (8810 = 88.10 MHz).
#pragma once

#include <cstdint>

enum : uint8_t {
  BTA_FMTX_OK = 0,
  BTA_FMTX_FAIL = 1,       // bad parameter, wrong RDS mode, no buffer
  BTA_FMTX_ERR_VSC = 2,    // a register command failed
  BTA_FMTX_ERR_FREQ = 3,   // out of the region or off the channel grid
  BTA_FMTX_ERR_TOUT = 4,   // the interrupt did not come in time
  BTA_FMTX_ERR_BUSY = 5,
};
using tBTA_FMTX_STATUS = uint8_t;

enum : uint8_t {
  BTA_FMTX_ENABLE_EVT = 0,
  BTA_FMTX_DISABLE_EVT = 1,
  BTA_FMTX_POWER_EVT = 2,
  BTA_FMTX_SET_FREQ_EVT = 3,
  BTA_FMTX_CFG_EVT = 4,
  BTA_FMTX_MUTE_EVT = 5,
  BTA_FMTX_INTF_EVT = 6,
  BTA_FMTX_BCHNL_EVT = 7,
  BTA_FMTX_RDS_INIT_EVT = 8,
  BTA_FMTX_RDS_UPD_EVT = 9,
  BTA_FMTX_RDS_CMPL_EVT = 10,
  BTA_FMTX_CHIRP_EVT = 11,
};
using tBTA_FMTX_EVT = uint8_t;

// Configuration types.
enum : uint8_t {
  BTA_FMTX_CFG_TP_PWR = 0,
  BTA_FMTX_CFG_TP_AUD_MODE = 1,
  BTA_FMTX_CFG_TP_VOL = 2,
  BTA_FMTX_CFG_TP_REG = 3,
  BTA_FMTX_CFG_TP_BW = 4,
  BTA_FMTX_CFG_TP_PREEMP = 5,
  BTA_FMTX_CFG_TP_AUD_PATH = 6,
};

// RDS modes and update types.
enum : uint8_t { BTA_FMTX_RDS_OFF = 0, BTA_FMTX_RDS_PS_RT = 1, BTA_FMTX_RDS_RAW = 2 };
enum : uint8_t {
  BTA_FMTX_RDST_RT = 0,
  BTA_FMTX_RDST_PS = 1,
  BTA_FMTX_RDST_AF = 2,
  BTA_FMTX_RDST_PI = 3,
  BTA_FMTX_RDST_RPTOR = 4,
  BTA_FMTX_RDST_PTY = 5,
};

constexpr uint8_t BTA_FMTX_PS_LEN = 16;
constexpr uint8_t BTA_FMTX_RT_LEN = 64;
constexpr uint8_t BTA_FMTX_RDS_UPD_LEN = 66;

struct tBTA_FMTX_PS {
  uint8_t ps[BTA_FMTX_PS_LEN];
  uint8_t len;
  uint8_t dynamic;  // 0 static, else scrolling
  uint8_t scroll_rate;
  uint8_t repeat;
  uint8_t disp_size;
};
struct tBTA_FMTX_RT {
  uint8_t rt[BTA_FMTX_RT_LEN];
  uint8_t len;
  uint8_t type_b;
};
static_assert(sizeof(tBTA_FMTX_RT) == BTA_FMTX_RDS_UPD_LEN);
struct tBTA_FMTX_RDS_CFG {
  tBTA_FMTX_PS ps;
  uint8_t pty;
  uint16_t pi;
};

struct tBTA_FMTX_CHNL {
  uint16_t freq;
  uint8_t rssi;  // magnitude: larger is quieter
  uint8_t spare;
};

struct tBTA_FMTX_INTF {
  uint8_t rssi;
  uint8_t aud_det;
};
struct tBTA_FMTX_BCHNL {
  uint16_t num_chnl;
  tBTA_FMTX_CHNL* p_list;  // valid during the callback only
};

// The callback's record: the status, then the event's value.
struct tBTA_FMTX {
  tBTA_FMTX_STATUS status;
  union {
    uint8_t power_on;
    uint16_t freq;
    uint8_t cfg_type;
    tBTA_FMTX_INTF intf;
    tBTA_FMTX_BCHNL bchnl;
    uint8_t rds_mode;
    uint8_t upd_type;
  };
};
using tBTA_FMTX_CBACK = void(tBTA_FMTX_EVT event, tBTA_FMTX* p_data);

struct tBTA_FMTX_CFG {
  uint32_t enable_delay;      // ms from chip ready to the start-up registers
  uint32_t intf_period;       // ms between interference checks
  uint32_t scan_pause;        // ms between best-channel scan steps
  uint8_t region;
  const uint8_t* p_extra;     // five extra register values, or none
  uint16_t pi;                // default PI
  uint8_t pty;                // default PTY
};
extern tBTA_FMTX_CFG bta_fmtx_cfg;
extern tBTA_FMTX_CFG* p_bta_fmtx_cfg;

void BTA_FmtxEnable(tBTA_FMTX_CBACK* p_cback);
void BTA_FmtxDisable();
void BTA_FmtxPower(uint8_t on);
void BTA_FmtxSetFreq(uint16_t freq);
void BTA_FmtxConfig(uint8_t type, uint8_t value);
void BTA_FmtxMute(uint8_t value);
void BTA_FmtxGetIntfNotif(uint8_t mask);
void BTA_FmtxBestChnls(uint8_t count, uint8_t optimise);
void BTA_FmtxRdsInit(uint8_t mode, const tBTA_FMTX_RDS_CFG* p_cfg);
void BTA_FmtxRdsAutoUpdate(uint8_t type, const uint8_t* p_data);  // 66 bytes
void BTA_FmtxRdsRawData(uint16_t len, const uint8_t* p_data);
void BTA_FmtxAbortChnlScan();
void BTA_FmtxAudioChirp(uint8_t mode, const uint8_t* p_tones);  // 16 bytes (8 u16) or none

// Platform call-outs; empty unless a platform provides them.
void bta_fmtx_co_enable(uint8_t aud_path);
void bta_fmtx_co_disable();
void bta_fmtx_co_aud_path(uint8_t path);
void bta_fmtx_co_rds_init(uint8_t mode);
