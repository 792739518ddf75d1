// The A/V module's call-outs for the A2DP source: the local SBC end point,
// the peer's sink end points as they are discovered, the choice of the
// configuration, and open/start/stop/close passed on to the audio source
// path, which registers itself here (it sits above this module).
#pragma once

#include <cstdint>

#include "codec/sbc/a2d_api.h"
#include "profiles/av/bta_av_api.h"

struct tBTA_AV_CO_FUNCTS {
  BOOLEAN (*init)(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect, uint8_t* p_protect_info,
                  uint8_t index);
  void (*disc_res)(tBTA_AV_HNDL hndl, uint8_t num_seps, uint8_t num_snk, const BD_ADDR addr);
  uint8_t (*getcfg)(tBTA_AV_HNDL hndl, uint8_t codec_type, uint8_t* p_codec_info, uint8_t* p_sep_info_idx,
                    uint8_t seid, uint8_t* p_num_protect, uint8_t* p_protect_info);
  void (*setcfg)(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t seid,
                 const BD_ADDR addr, uint8_t num_protect, const uint8_t* p_protect_info);
  void (*open)(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu);
  void (*close)(tBTA_AV_HNDL hndl, uint8_t codec_type, uint16_t mtu);
  void (*start)(tBTA_AV_HNDL hndl, uint8_t codec_type);
  void (*stop)(tBTA_AV_HNDL hndl, uint8_t codec_type);
  BT_HDR* (*data)(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp);
  void (*delay)(tBTA_AV_HNDL hndl, uint16_t delay);
};
extern const tBTA_AV_CO_FUNCTS bta_av_a2d_cos;

BOOLEAN bta_av_co_audio_init(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect,
                             uint8_t* p_protect_info, uint8_t index);
void bta_av_co_audio_disc_res(tBTA_AV_HNDL hndl, uint8_t num_seps, uint8_t num_snk, const BD_ADDR addr);
uint8_t bta_av_co_audio_getconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, uint8_t* p_codec_info,
                                  uint8_t* p_sep_info_idx, uint8_t seid, uint8_t* p_num_protect,
                                  uint8_t* p_protect_info);
void bta_av_co_audio_setconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t seid,
                               const BD_ADDR addr, uint8_t num_protect, const uint8_t* p_protect_info);
void bta_av_co_audio_open(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu);
void bta_av_co_audio_close(tBTA_AV_HNDL hndl, uint8_t codec_type, uint16_t mtu);
void bta_av_co_audio_start(tBTA_AV_HNDL hndl, uint8_t codec_type);
void bta_av_co_audio_stop(tBTA_AV_HNDL hndl, uint8_t codec_type);
BT_HDR* bta_av_co_audio_src_data_path(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp);
void bta_av_co_audio_delay(tBTA_AV_HNDL hndl, uint16_t delay);
void bta_av_co_audio_drop(tBTA_AV_HNDL hndl);
uint8_t bta_av_co_video_report_conn(BOOLEAN open, uint8_t avdt_handle);
uint8_t bta_av_co_get_sep_info_idx(uint8_t codec_type);
// Video end points do not exist in this system: the video call-outs do nothing.
BOOLEAN bta_av_co_video_init(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect,
                             uint8_t* p_protect_info, uint8_t index);
void bta_av_co_video_disc_res(tBTA_AV_HNDL hndl, uint8_t num_seps, uint8_t num_snk, const BD_ADDR addr);
uint8_t bta_av_co_video_getconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, uint8_t* p_codec_info,
                                  uint8_t* p_sep_info_idx, uint8_t seid, uint8_t* p_num_protect,
                                  uint8_t* p_protect_info);
void bta_av_co_video_setconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t seid,
                               const BD_ADDR addr, uint8_t num_protect, const uint8_t* p_protect_info);
void bta_av_co_video_open(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu);
void bta_av_co_video_close(tBTA_AV_HNDL hndl, uint8_t codec_type, uint16_t mtu);
void bta_av_co_video_start(tBTA_AV_HNDL hndl, uint8_t codec_type);
void bta_av_co_video_stop(tBTA_AV_HNDL hndl, uint8_t codec_type);
BT_HDR* bta_av_co_video_src_data_path(uint8_t codec_type, uint32_t* p_len, uint32_t* p_timestamp);
void bta_av_co_video_delay(tBTA_AV_HNDL hndl, uint16_t delay);
void bta_av_co_video_report_rr(uint32_t packet_lost);
// The source path's data-ready notice: event 1 tells the module.
void bta_av_audio_codec_callback(uint8_t event);

// The audio source path's side (the codec task and its queue). Each entry
// may be null: no source path, no audio.
struct tBTA_AV_CO_SRC_PATH {
  void (*codec_init)(const uint8_t* p_sbc_cfg);
  void (*sbc_codec_init)(const uint8_t* p_codec_info, uint16_t mtu);
  void (*codec_start)();
  void (*codec_stop)();
  void (*codec_close)();
  BT_HDR* (*codec_readbuf)();  // layer_specific: frames; event: PCM samples per channel
};
void bta_av_co_set_src_path(const tBTA_AV_CO_SRC_PATH* p_path);

// The codec state the call-outs keep and the adaptation reads.
constexpr uint8_t BTA_AV_CO_NUM_SNK = 5;
constexpr uint8_t BTA_AV_CO_SNK_SEPS = 2;
struct tBTA_AV_CO_SEP {
  uint8_t codec_info[AVDT_CODEC_SIZE];
  uint8_t seid;
  uint8_t sep_info_idx;
};
struct tBTA_AV_CO_SNK {
  BD_ADDR addr;
  tBTA_AV_CO_SEP sep[BTA_AV_CO_SNK_SEPS];
  uint8_t num_seps;
  uint8_t num_snks;
  uint8_t num_good;
  uint8_t num_got;
  uint8_t got_copy;
};
struct tBTA_AV_CO_CB {
  tBTA_AV_CO_SNK snk[BTA_AV_CO_NUM_SNK];
  uint8_t snk_idx;
  uint8_t inc;
  uint8_t sep_info_idx_temp;
  tBTA_AV_HNDL audio_hndl;  // recorded by the adaptation at registration
  uint8_t sep_info_idx;
  uint8_t pref_codec;
  uint8_t sel_codec;
  uint8_t cur_codec_info[AVDT_CODEC_SIZE];
  uint8_t sbc_cfg[AVDT_CODEC_SIZE];
  uint32_t timestamp;
};
extern tBTA_AV_CO_CB bta_av_co_cb;
extern const tA2D_SBC_INFO bta_av_co_sbc_cap;
extern tA2D_SBC_INFO bta_av_co_sbc_pref;
void bta_av_co_set_audio_hndl(tBTA_AV_HNDL hndl);
