// The audio gateway (headset and hands-free AG), module 5: its API, events
// and result records. Every API call posts to the protocol task.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/scrutil.h"

// Service masks (tBTA_SERVICE_MASK bits) and ids.
constexpr uint32_t BTA_HSP_SERVICE_MASK = 0x20;
constexpr uint32_t BTA_HFP_SERVICE_MASK = 0x40;
constexpr uint8_t BTA_AG_HSP_SERVICE_ID = 5;  // tBTA_SERVICE_ID of the headset profile
constexpr uint8_t BTA_AG_HFP_SERVICE_ID = 6;  // and of the hands-free profile

constexpr uint16_t BTA_AG_HANDLE_ALL = 0xFFFF;
constexpr uint16_t BTA_AG_HANDLE_NONE = 0;

// Parse modes.
enum : uint8_t { BTA_AG_PARSE = 0, BTA_AG_PASS_THROUGH = 1 };

// Registered features (tBTA_AG_FEAT).
using tBTA_AG_FEAT = uint32_t;
enum : uint32_t {
  BTA_AG_FEAT_3WAY = 0x1,
  BTA_AG_FEAT_ECNR = 0x2,
  BTA_AG_FEAT_VREC = 0x4,
  BTA_AG_FEAT_INBAND = 0x8,
  BTA_AG_FEAT_VTAG = 0x10,
  BTA_AG_FEAT_REJECT = 0x20,
  BTA_AG_FEAT_ECS = 0x40,
  BTA_AG_FEAT_ECC = 0x80,
  BTA_AG_FEAT_EXTERR = 0x100,
  BTA_AG_FEAT_CODEC = 0x200,
  BTA_AG_FEAT_VOIP = 0x400,
  BTA_AG_FEAT_BTRH = 0x10000,
  BTA_AG_FEAT_UNAT = 0x20000,
  BTA_AG_FEAT_NOSCO = 0x40000,
};
// Peer (hands-free unit) features used here.
enum : uint16_t {
  BTA_AG_PEER_FEAT_ECNR = 0x1,
  BTA_AG_PEER_FEAT_3WAY = 0x2,
  BTA_AG_PEER_FEAT_CLI = 0x4,
  BTA_AG_PEER_FEAT_VREC = 0x8,
  BTA_AG_PEER_FEAT_VOL = 0x10,
  BTA_AG_PEER_FEAT_ECS = 0x20,
  BTA_AG_PEER_FEAT_ECC = 0x40,
  BTA_AG_PEER_FEAT_VOIP = 0x100,
};

// Events to the application.
enum : uint8_t {
  BTA_AG_ENABLE_EVT = 0,
  BTA_AG_REGISTER_EVT = 1,
  BTA_AG_OPEN_EVT = 2,
  BTA_AG_CLOSE_EVT = 3,
  BTA_AG_CONN_EVT = 4,
  BTA_AG_AUDIO_OPEN_EVT = 5,
  BTA_AG_AUDIO_CLOSE_EVT = 6,
  BTA_AG_SPK_EVT = 7,
  BTA_AG_MIC_EVT = 8,
  BTA_AG_AT_CKPD_EVT = 9,
  BTA_AG_AT_A_EVT = 10,
  BTA_AG_AT_D_EVT = 11,
  BTA_AG_AT_CHLD_EVT = 12,
  BTA_AG_AT_CHUP_EVT = 13,
  BTA_AG_AT_CIND_EVT = 14,
  BTA_AG_AT_VTS_EVT = 15,
  BTA_AG_AT_BINP_EVT = 16,
  BTA_AG_AT_BLDN_EVT = 17,
  BTA_AG_AT_BVRA_EVT = 18,
  BTA_AG_AT_NREC_EVT = 19,
  BTA_AG_AT_CNUM_EVT = 20,
  BTA_AG_AT_BTRH_EVT = 21,
  BTA_AG_AT_CLCC_EVT = 22,
  BTA_AG_AT_COPS_EVT = 23,
  BTA_AG_AT_UNAT_EVT = 24,
  BTA_AG_AT_CBC_EVT = 25,
};

// Open status.
enum : uint8_t { BTA_AG_SUCCESS = 0, BTA_AG_FAIL_SDP = 1, BTA_AG_FAIL_RFCOMM = 2 };

constexpr int BTA_AG_AT_MAX_LEN = 512;
constexpr int BTA_AG_TEXT_LEN = 513;  // result and event texts, terminator included

struct tBTA_AG_HDR {
  uint16_t handle;
  uint8_t app_id;
};
struct tBTA_AG_OPEN {
  tBTA_AG_HDR hdr;
  BD_ADDR bd_addr;
  uint8_t service_id;
  uint8_t status;
};
struct tBTA_AG_CONN {
  tBTA_AG_HDR hdr;
  uint16_t peer_feat;
};
struct tBTA_AG_VAL {
  tBTA_AG_HDR hdr;
  char str[BTA_AG_TEXT_LEN];
  uint16_t num;
  uint8_t idx;  // +CHLD call index
};
union tBTA_AG {
  tBTA_AG_HDR hdr;
  tBTA_AG_OPEN open;
  tBTA_AG_CONN conn;
  tBTA_AG_VAL val;
};
using tBTA_AG_CBACK = void(uint8_t event, tBTA_AG* p_data);

// Application result codes (BTA_AgResult).
enum : uint8_t {
  BTA_AG_SPK_RES = 0,
  BTA_AG_MIC_RES = 1,
  BTA_AG_INBAND_RING_RES = 2,
  BTA_AG_CIND_RES = 3,
  BTA_AG_BINP_RES = 4,
  BTA_AG_IND_RES = 5,
  BTA_AG_BVRA_RES = 6,
  BTA_AG_CNUM_RES = 7,
  BTA_AG_BTRH_RES = 8,
  BTA_AG_CLCC_RES = 9,
  BTA_AG_COPS_RES = 10,
  BTA_AG_IN_CALL_RES = 11,
  BTA_AG_IN_CALL_CONN_RES = 12,
  BTA_AG_CALL_WAIT_RES = 13,
  BTA_AG_OUT_CALL_ORIG_RES = 14,
  BTA_AG_OUT_CALL_ALERT_RES = 15,
  BTA_AG_OUT_CALL_CONN_RES = 16,
  BTA_AG_CALL_CANCEL_RES = 17,
  BTA_AG_END_CALL_RES = 18,
  BTA_AG_IN_CALL_HELD_RES = 19,
  BTA_AG_UNAT_RES = 20,
  BTA_AG_NUM_RES = 21,
};
// OK flag of a result.
enum : uint8_t { BTA_AG_OK_DONE = 1, BTA_AG_OK_ERROR = 2 };

struct tBTA_AG_RES_DATA {
  char str[BTA_AG_TEXT_LEN];
  uint16_t ind_id;
  uint16_t ind_value;
  uint16_t num;
  uint16_t audio_handle;
  uint16_t errcode;
  uint8_t ok_flag;
  uint8_t state;
};

// Indicator ids.
enum : uint16_t { BTA_AG_IND_CALL = 1, BTA_AG_IND_CALLSETUP = 2, BTA_AG_IND_CALLHELD = 7 };

// API: any task.
void BTA_AgEnable(uint8_t parse_mode, tBTA_AG_CBACK* p_cback);
void BTA_AgDisable();
void BTA_AgRegister(uint32_t services, uint8_t sec_mask, tBTA_AG_FEAT features, const char* const p_service_names[2],
                    uint8_t app_id);
void BTA_AgDeregister(uint16_t handle);
void BTA_AgOpen(uint16_t handle, const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services);
void BTA_AgClose(uint16_t handle);
void BTA_AgAudioOpen(uint16_t handle);
void BTA_AgAudioClose(uint16_t handle);
void BTA_AgResult(uint16_t handle, uint8_t result, const tBTA_AG_RES_DATA* p_data);
void BTA_AgSetCodec(uint16_t handle, uint16_t codec);

// Call-ins: any task.
void bta_ag_ci_rx_write(uint16_t handle, const char* p_data, uint16_t len);
void bta_ag_ci_slc_ready(uint16_t handle);
// The application cannot take more received bytes now (FALSE) or again (TRUE):
// the peer is flowed off or on.
void bta_ag_ci_rx_flow(uint16_t handle, BOOLEAN enable);

// Call-outs into the platform adaptation (protocol task). The adaptation sits
// above the module and installs its table; until then one that does nothing.
struct tBTA_AG_CO_IF {
  void (*init)();
  void (*tx_write)(uint16_t handle, const uint8_t* p_data, uint16_t len);
  void (*data_open)(uint16_t handle, uint8_t service_id);
  void (*data_close)(uint16_t handle);
  void (*audio_state)(uint16_t handle, uint8_t app_id, uint8_t state);
};
void bta_ag_co_install(const tBTA_AG_CO_IF* p_if);
const tBTA_AG_CO_IF* bta_ag_co_if();

// Audio states given to audio_state.
enum : uint8_t {
  BTA_AG_CO_AUD_STATE_OFF = 0,
  BTA_AG_CO_AUD_STATE_OFF_XFER = 1,
  BTA_AG_CO_AUD_STATE_ON = 2,
  BTA_AG_CO_AUD_STATE_SETUP = 3,
};
