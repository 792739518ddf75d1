// The A/V module (profile module 18): an A2DP source and an AVRCP target for
// the adaptation. Every API call builds a message and posts it to the
// protocol task; results come through the application callback given at
// enable, in the protocol task.
#pragma once

#include <cstdint>

#include "avctp/avrc_api.h"
#include "avdtp/avdt_api.h"
#include "runtime/gki/bt_types.h"

// Status codes.
enum : uint8_t {
  // Zero is the only success value, so a receiver may test status for non-zero to catch every
  // failure listed here.
  BTA_AV_SUCCESS = 0,
  BTA_AV_FAIL = 1,
  BTA_AV_FAIL_SDP = 2,
  BTA_AV_FAIL_STREAM = 3,
  BTA_AV_FAIL_RESOURCES = 4,
  BTA_AV_FAIL_ROLE = 5,
};

// Features.
enum : uint16_t {
  // These are bits to be combined, so each new one must be a single unused bit. For example
  // BTA_AV_FEAT_RCTG with BTA_AV_FEAT_METADATA gives 0x0041. 0x8000 still fits because the sets
  // are held in a uint16_t.
  BTA_AV_FEAT_RCTG = 0x0001,
  BTA_AV_FEAT_RCCT = 0x0002,
  BTA_AV_FEAT_PROTECT = 0x0004,
  BTA_AV_FEAT_VENDOR = 0x0008,
  BTA_AV_FEAT_REPORT = 0x0020,
  BTA_AV_FEAT_METADATA = 0x0040,
  BTA_AV_FEAT_MASTER = 0x0100,
  BTA_AV_FEAT_ADV_CTRL = 0x0200,
  BTA_AV_FEAT_DELAY_RPT = 0x0400,
  BTA_AV_FEAT_NO_SCO_SSPD = 0x8000,
};

// A handle byte splits into two channel bits and six low bits. 0x41 & BTA_AV_CHNL_MSK gives 0x40,
// audio, and 0x41 & BTA_AV_HNDL_MSK gives 1. The two masks must stay complementary.
constexpr uint8_t BTA_AV_CHNL_AUDIO = 0x40;
constexpr uint8_t BTA_AV_CHNL_VIDEO = 0x80;
constexpr uint8_t BTA_AV_CHNL_MSK = 0xC0;
constexpr uint8_t BTA_AV_HNDL_MSK = 0x3F;
// Sizes both p_scb in tBTA_AV_CB and bta_av_scb_tbl. AVDTP callbacks are declared one per slot
// (bta_av_stream0_cback and bta_av_stream1_cback), so a larger value needs a further callback too.
constexpr uint8_t BTA_AV_NUM_STRS = 2;
constexpr uint8_t BTA_AV_NUM_RCB = 4;
constexpr uint8_t BTA_AV_NUM_LINKS = 2;
constexpr uint8_t BTA_AV_RC_HANDLE_NONE = 0xFF;
// Being zero matters: pref_codec in the zero-initialised bta_av_co_cb then already means SBC.
constexpr uint8_t BTA_AV_CODEC_SBC = 0;
// Does not count the terminator; tBTA_AV_API_REG reserves one byte more, 35 in all.
constexpr uint16_t BTA_AV_SERVICE_NAME_LEN = 34;
using tBTA_AV_HNDL = uint8_t;
using tBTA_AV_CHNL = uint8_t;

// Application callback events.
enum : uint8_t {
  BTA_AV_ENABLE_EVT = 0,
  BTA_AV_REGISTER_EVT = 1,
  BTA_AV_OPEN_EVT = 2,
  BTA_AV_CLOSE_EVT = 3,
  BTA_AV_START_EVT = 4,
  BTA_AV_STOP_EVT = 5,
  BTA_AV_PROTECT_REQ_EVT = 6,
  BTA_AV_PROTECT_RSP_EVT = 7,
  BTA_AV_RC_OPEN_EVT = 8,
  BTA_AV_RC_CLOSE_EVT = 9,
  BTA_AV_REMOTE_CMD_EVT = 10,
  BTA_AV_REMOTE_RSP_EVT = 11,
  BTA_AV_VENDOR_CMD_EVT = 12,
  BTA_AV_VENDOR_RSP_EVT = 13,
  BTA_AV_RECONFIG_EVT = 14,
  BTA_AV_SUSPEND_EVT = 15,
  BTA_AV_PENDING_EVT = 16,
  BTA_AV_META_MSG_EVT = 17,
  BTA_AV_REJECT_EVT = 18,
  BTA_AV_RC_FEAT_EVT = 19,
};
using tBTA_AV_EVT = uint8_t;

struct tBTA_AV_ENABLE {
  uint16_t features;
};
struct tBTA_AV_REGISTER {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint8_t app_id;
  uint8_t status;
};
struct tBTA_AV_OPEN {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  BD_ADDR bd_addr;
  uint8_t status;
  BOOLEAN starting;
  uint8_t edr;
};
// Carries no peer address, so an application that needs it must remember the address from the open
// result by hndl.
struct tBTA_AV_CLOSE {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
};
struct tBTA_AV_START {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint8_t status;
  BOOLEAN initiator;
  BOOLEAN suspending;
};
// Suspend and stop.
struct tBTA_AV_SUSPEND {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  BOOLEAN initiator;
  uint8_t status;
};
struct tBTA_AV_RECONFIG {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint8_t status;
};
struct tBTA_AV_PROTECT_REQ {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  // Only a pointer and a length travel here. Copying the structure does not copy the bytes.
  uint8_t* p_data;
  uint16_t len;
};
struct tBTA_AV_PROTECT_RSP {
  tBTA_AV_CHNL chnl;
  tBTA_AV_HNDL hndl;
  uint8_t* p_data;
  uint16_t len;
  uint8_t err_code;
};
struct tBTA_AV_RC_OPEN {
  uint8_t rc_handle;
  uint16_t peer_features;
  BD_ADDR peer_addr;
  uint8_t status;
};
struct tBTA_AV_RC_CLOSE {
  uint8_t rc_handle;
  BD_ADDR peer_addr;
};
// Names the connection by handle alone; the peer's address comes with tBTA_AV_RC_OPEN.
struct tBTA_AV_RC_FEAT {
  uint8_t rc_handle;
  uint16_t peer_features;
};
struct tBTA_AV_REMOTE_CMD {
  uint8_t rc_handle;
  uint8_t rc_id;
  uint8_t key_state;
  // One byte, so at most 255 bytes of operand data, while tBTA_AV_VENDOR below has a 16-bit
  // length.
  uint8_t len;
  uint8_t* p_data;
  tAVRC_HDR hdr;
  uint8_t label;
};
struct tBTA_AV_VENDOR {
  uint8_t rc_handle;
  uint16_t len;
  uint8_t label;
  // Holds a command code or a response code, since vendor_cmd and vendor_rsp share this structure.
  uint8_t code;
  uint32_t company_id;
  uint8_t* p_data;
};
struct tBTA_AV_PEND {
  BD_ADDR bd_addr;
};
// Begins with the address, not with chnl and hndl as the stream results do, so its handle cannot
// be read through another member of the union.
struct tBTA_AV_REJECT {
  BD_ADDR bd_addr;
  tBTA_AV_HNDL hndl;
};
// The members overlap, and only the event number passed beside the union says which one is valid.
// The spelling registr avoids the C++ keyword register.
union tBTA_AV {
  tBTA_AV_ENABLE enable;
  tBTA_AV_REGISTER registr;
  tBTA_AV_OPEN open;
  tBTA_AV_CLOSE close;
  tBTA_AV_START start;
  tBTA_AV_SUSPEND suspend;
  tBTA_AV_RECONFIG reconfig;
  tBTA_AV_PROTECT_REQ protect_req;
  tBTA_AV_PROTECT_RSP protect_rsp;
  tBTA_AV_RC_OPEN rc_open;
  tBTA_AV_RC_CLOSE rc_close;
  tBTA_AV_RC_FEAT rc_feat;
  tBTA_AV_REMOTE_CMD remote_cmd;
  tBTA_AV_REMOTE_CMD remote_rsp;
  tBTA_AV_VENDOR vendor_cmd;
  tBTA_AV_VENDOR vendor_rsp;
  tBTA_AV_PEND pend;
  tBTA_AV_REJECT reject;
};
using tBTA_AV_CBACK = void(tBTA_AV_EVT event, tBTA_AV* p_data);

// Configuration.
struct tBTA_AV_CFG {
  uint32_t company_id;
  uint16_t avrc_mtu;
  uint16_t avrc_br_mtu;
  uint16_t avrc_ct_cat;
  uint16_t avrc_tg_cat;
  uint16_t sig_mtu;
  uint16_t audio_mtu;
  // With two streams open the entry is p_audio_flush_to[1]. At least one stream must be open, or
  // the index would be -1, and five is the most the table serves.
  const uint16_t* p_audio_flush_to;  // 5 values, by open audio streams - 1
  uint16_t audio_mqs;
  uint16_t video_mtu;
  uint16_t video_flush_to;
  uint8_t av_ret_tout;
  // Counts the entries behind p_meta_co_ids, as num_evt_ids does for p_meta_evt_ids. A pointer
  // carries no length, so table and count must change together.
  uint8_t num_co_ids;
  uint8_t num_evt_ids;
  uint8_t rc_pass_rsp;
  const uint32_t* p_meta_co_ids;
  const uint8_t* p_meta_evt_ids;
  const void* p_act_tbl;
  const void* p_reg;
};
extern const tBTA_AV_CFG* p_bta_av_cfg;
// Accepted pass-through ids: bit (id & 15) of word id / 16.
extern const uint16_t* p_bta_av_rc_id;
// Worked index for the rule above: id 0x44 is 68, 68 / 16 selects word 4 and 68 & 15 selects bit
// 4, mask 0x0010.
extern const uint16_t* p_bta_av_rc_id_ac;

// ---- API (any task) ----
void BTA_AvEnable(uint8_t sec_mask, uint16_t features, tBTA_AV_CBACK* p_cback);
void BTA_AvDisable();
void BTA_AvRegister(tBTA_AV_CHNL chnl, const char* p_service_name, uint8_t app_id);
void BTA_AvDeregister(tBTA_AV_HNDL hndl);
void BTA_AvOpen(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, BOOLEAN use_rc, uint8_t sec_mask);
void BTA_AvClose(tBTA_AV_HNDL handle);
void BTA_AvDisconnect(const BD_ADDR bd_addr);
// Takes no handle, so a caller cannot pick one stream. Its event is numbered in the non-state
// group, apart from the per-stream BTA_AV_AP_START_EVT.
void BTA_AvStart();
void BTA_AvStop(BOOLEAN suspend);
void BTA_AvReconfig(tBTA_AV_HNDL hndl, BOOLEAN suspend, uint8_t sep_info_idx, const uint8_t* p_codec_info,
                    uint8_t num_protect, const uint8_t* p_protect_info);
void BTA_AvProtectReq(tBTA_AV_HNDL hndl, const uint8_t* p_data, uint16_t len);
void BTA_AvProtectRsp(tBTA_AV_HNDL hndl, uint8_t error_rsp, const uint8_t* p_data, uint16_t len);
void BTA_AvRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t rc_id, uint8_t key_state);
void BTA_AvVendorCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, const uint8_t* p_data, uint16_t len);
void BTA_AvVendorRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, const uint8_t* p_data, uint16_t len,
                     uint32_t company_id);
void BTA_AvOpenRc(tBTA_AV_HNDL handle);
void BTA_AvCloseRc(uint8_t rc_handle);
// The message stores just the packet pointer, so p_pkt must be a buffer that stays valid after
// this call returns, not a local one.
void BTA_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, BT_HDR* p_pkt);
void BTA_AvMetaRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, BT_HDR* p_pkt);

// ---- call-ins ----
void bta_av_ci_setconfig(tBTA_AV_HNDL hndl, uint8_t err_code, uint8_t category, uint8_t num_seid,
                         const uint8_t* p_seid, BOOLEAN recfg_needed);
// Takes a channel, not a handle: the source knows that audio is ready, not which stream will carry
// it.
void bta_av_ci_src_data_ready(tBTA_AV_CHNL chnl);
