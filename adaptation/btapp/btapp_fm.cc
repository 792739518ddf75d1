/*
 * Carries FM radio commands from the socket server to the profile layer and sends the results
 * back. Most commands are length-checked in btapp_fm_on_rx_ctrl, posted as mail and run by
 * BTAPP_FmHandleEvents in the application task. The module's events reach btui_fm_cback, which
 * updates the shared state and posts results that the same handler encodes for the client. RDS
 * bytes are posted in chunks too, decoded by that handler and reported through
 * btapp_fm_rdsp_cback. Where both locks are needed, g_rds_mu is taken before g_mu; neither is
 * recursive.
 */
#include "adaptation/btapp/btapp_fm.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/hvp_cfg_props.h"
#include "adaptation/btapp/hvp_test.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "profiles/fm/bta_fm_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);

constexpr uint16_t kMailEvent = 0x021F;
constexpr uint16_t kMailParams = 260;

// Mail codes (layer-specific word).
enum : uint16_t {
  // Codes 0 to 13 are requests on their way to the module; from 14 on they are results or data on
  // their way back, marked _R apart from M_RDS_BYTES.
  M_TUNE = 0, M_MUTE, M_SEARCH, M_RDS_MODE, M_RDS_RBDS, M_AUD_MODE, M_AUD_PATH, M_SCAN_STEP, M_REGION, M_DEEMPH,
  M_NFL, M_AUD_QUALITY, M_SIG_NOTIF, M_VOLUME,
  M_ENABLE_R = 14, M_DISABLE_R, M_JUMP_R, M_TUNE_R, M_SEARCH_CMPL_R, M_FOUND_R, M_AUD_MODE_R, M_RDS_UPD_R,
  M_AUD_QUALITY_R, M_AUD_PATH_R, M_RDS_MODE_R, M_DEEMPH_R, M_MUTE_R, M_SCAN_STEP_R, M_REGION_R, M_NFL_R,
  M_RDS_TYPE_R, M_RDS_BYTES = 32, M_VOLUME_R = 33,
};

// RSSI threshold for a combined search, indexed by the current audio mode: mode 1 searches with
// 70, the others with 85.
constexpr uint8_t kRssiThreshAudio[4] = {85, 70, 85, 85};
constexpr int FM_AF_MARGIN_CNT = 10;

struct tBTUI_FM_CB {
  uint8_t rds_on, mute, aud_mode, scan_step;
  // Counted in 10 kHz steps: the search limits 8750 and 10800 are 87.5 and 108 MHz.
  uint16_t cur_freq;
  uint8_t af_valid, af_on;
  uint16_t pi_code;
  // Step of the enable chain whose event is awaited: 240 blend and mute settings, 241 scan step,
  // 242 audio path, 0 none. Each of these events moves the chain on just from its own number,
  // which is how the same events outside an enable are told apart.
  uint8_t enable_state;
};

// The state the server thread, the protocol task and the application task
// share; held only for short updates, never across a sleep or a decode.
std::mutex g_mu;
tBTUI_FM_CB btui_fm_cb;
tBTA_FM_AF_INFO btapp_fm_af_list;  // only its list: count, kinds, frequencies
// The path audio_path last asked the module for, 0 or 2; it compares against this to avoid
// repeating a request.
std::atomic<uint8_t> btapp_fm_plat_cb{0};
// The client's own path number, kept because the module is given just 0 or 2 while the reply names
// what was asked for.
std::atomic<uint32_t> save_audio_path{0};
// Raised when a tune or search request arrives, lowered by its result or an abort. Audio quality
// reports are dropped in between.
std::atomic<uint8_t> search_in_porgress{0};
// Set once the AF margin has been sent to the module and reset by the disable event, so the margin
// is sent again when AF is next used after that.
uint8_t af_margin_flag;
std::atomic<uint8_t> pending_search{0};
uint32_t scroll_cnt;
std::atomic<int> hvp_if_fm_handle{-1};

// The decoder's control block is touched by the call-outs (protocol task)
// and by decoding (application task): one lock keeps them apart.
std::mutex g_rds_mu;

// The caller holds g_mu. The AF list and af_margin_flag are left as they are.
void clear_cb_locked() {
  btui_fm_cb = {};
  scroll_cnt = 0;
}

// fill runs before post_mail returns, so callers may capture locals by reference. It writes the
// parameters in the order in which BTAPP_FmHandleEvents reads them; the two sides must change
// together.
template <typename F>
void post_mail(uint16_t code, F fill) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + kMailParams));
  if (p == nullptr) return;  // no buffer: the request or result is dropped
  // The handler reads from a fixed 260 bytes whatever the code, so the unused tail is zeroed
  // rather than left as old buffer content.
  std::memset(p, 0, sizeof(BT_HDR) + kMailParams);
  p->event = kMailEvent;
  p->len = kMailParams;
  p->layer_specific = code;
  hvp::ByteWriter w(reinterpret_cast<uint8_t*>(p + 1), kMailParams);
  fill(w);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void send_ctrl(uint16_t id, const uint8_t* p, int len) { HVP_IF_CtrlSend(hvp_if_fm_handle.load(), SUB_FM, id, p, len); }

// N is the size on the wire; whatever fill leaves unwritten goes out as zero.
template <size_t N, typename F>
void send_words(uint16_t id, F fill) {
  uint8_t b[N] = {};
  hvp::ByteWriter w(b, N);
  fill(w);
  send_ctrl(id, b, static_cast<int>(N));
}

// Takes g_mu itself, so no caller may hold it. Everything the module needs is copied under the
// lock and sent after it is released; with AF off no list is passed.
void btapp_fm_set_rds_mode(uint8_t rds_on, uint8_t af_on) {
  LogMsg(kDbg, "BTAPP_FM: btapp_fm_set_rds_mode rds_on %i af_on %i ", rds_on, af_on);
  bool set_margin = false;
  uint8_t af_valid;
  tBTA_FM_AF_INFO info{};
  {
    std::lock_guard<std::mutex> lk(g_mu);
    af_valid = btui_fm_cb.af_valid;
    if (af_on) {
      info = btapp_fm_af_list;
      info.pi_code = btui_fm_cb.pi_code;
      info.rssi_thresh = 120;
      // A negative threshold would read as a huge one: the module's default.
      const int8_t snr = HVP_CfgGetFmAfSnrThresh();
      info.snr_thresh = snr > 0 ? static_cast<uint8_t>(snr) : 0;
      info.snr_tolerance = HVP_CfgGetFmAfSnrTolerance();
      if (!af_margin_flag) {
        af_margin_flag = 1;
        set_margin = true;
      }
    }
  }
  if (!af_on) {
    BTA_FmSetRDSMode(rds_on, af_valid, nullptr);
    return;
  }
  LogMsg(kDbg, ">>>>>>>>>pi_code [%04x]", info.pi_code);
  for (int i = 0; i < info.num_af && i < BTA_FM_AF_MAX; ++i)
    LogMsg(kDbg, ">>>>>>>>>AF[%d] [%d] type[%d]", i, info.af_list[i], info.af_type[i]);
  if (set_margin) BTA_FmsetMargin(FM_AF_MARGIN_CNT, 10, 180);
  BTA_FmSetRDSMode(rds_on, af_valid, &info);
}

// Forgets the alternatives of the station just left. With AF following on, the emptied list is
// sent at once, so that the module does not go on with frequencies of the old station.
void btapp_fm_clear_af_info() {
  LogMsg(kDbg, "BTAPP_FM: clear_af_info");
  uint8_t af_on, rds_on;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    btui_fm_cb.af_valid = 0;
    btui_fm_cb.pi_code = 0;
    btapp_fm_af_list = {};
    af_on = btui_fm_cb.af_on;
    rds_on = btui_fm_cb.rds_on;
  }
  if (af_on == 1) btapp_fm_set_rds_mode(rds_on, 1);
}

void btapp_fm_config_scan_step() {
  const uint8_t step = HVP_CfgGetFmScanStep();
  if (step != 0 && step != 16) {
    LogMsg(kErr, "BTAPP_FM: FM scan step fails since step size(%d) is wrong", step);
    return;
  }
  LogMsg(kDbg, "BTAPP_FM: FM scan step is %d", step);
  BTA_FmSetScanStep(step);
}

// One RDS item for the framework: {status, type, value, 65 text bytes}.
void rds_record(uint8_t status, uint8_t type, uint8_t value, const char* text, int n) {
  char t[BTAPP_FM_RDS_TEXT] = {};
  // At most 64 bytes are taken, so the last of the 65 stays free for the terminator. Without text
  // the whole field is zero.
  if (text != nullptr) bta_rds_printable(t, text, n < BTAPP_FM_RDS_TEXT - 1 ? n : BTAPP_FM_RDS_TEXT - 1);
  post_mail(M_RDS_UPD_R, [&](hvp::ByteWriter& w) {
    w.u16le(status);
    w.u16le(type);
    w.u16le(value);
    w.bytes(reinterpret_cast<const uint8_t*>(t), sizeof t);
  });
}

// Bit 04 of mode picks the combined search, which starts from the current station; without it,
// mode goes to the plain search as it is. Mode 0x85 becomes 0x81 once the bit is removed.
void search(uint8_t mode, uint8_t rssi, uint8_t cond_type, uint8_t cond_val) {
  const int8_t snr = HVP_CfgGetFmSnrThresh();
  // Thresholds above 31 are not written. A failed write is logged and the search goes ahead
  // regardless.
  if (snr <= 31) {
    const auto v = static_cast<uint8_t>(snr);
    if (BTA_FmSetSchCriteria(1, &v) != BTA_FM_OK) LogMsg(kErr, "write SNR criteria failed");
  }
  tBTA_FM_SCH_RDS_COND cond{cond_type, cond_val};
  const tBTA_FM_SCH_RDS_COND* p_cond = (cond_type != 0 || cond_val != 0) ? &cond : nullptr;
  if (!(mode & 0x04)) {
    BTA_FmSearchFreq(mode, rssi, p_cond);
    return;
  }
  mode = static_cast<uint8_t>(mode & ~0x04);
  uint16_t cur, start;
  uint8_t aud;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    cur = btui_fm_cb.cur_freq;
    aud = btui_fm_cb.aud_mode;
  }
  uint8_t dir = 0x80, method = 0, multi = 0;
  switch (mode) {
    case 0x00: start = static_cast<uint16_t>(cur - 10), dir = 0; break;
    case 0x81: start = cur, method = 1, multi = 1; break;
    case 0x82: start = cur, multi = 1; break;
    default: start = static_cast<uint16_t>(cur + 10); break;
  }
  // Keeps the start within the band after the offset of 10: down from 8750 gives 8740 and is
  // raised to 8750. After a clear cur_freq is 0, so going down wraps to 65526 and starts at 10800,
  // while going up starts at 8750.
  start = std::clamp<uint16_t>(start, 8750, 10800);
  BTA_FmComboSearch(start, start, kRssiThreshAudio[aud & 3], dir, method, multi, p_cond);
}

// Path 0 stays 0 and 1 to 3 become 2, so a change from 1 to 3 sends no new request. An unchanged
// or refused path is answered by calling btui_fm_cback with an event built here from the current
// path, so the client still gets its reply.
void audio_path(uint8_t path) {
  uint8_t p = path == 0 ? 0 : 2;
  bool refused = false;
  if (path > 3) {
    LogMsg(kErr, "BTUI_FM_SET_AUDIO_PATH_CMD:: unsupported path: %d!", path);
    refused = true;
  }
  if (refused || p == btapp_fm_plat_cb) {
    tBTA_FM d{};
    d.value.status = BTA_FM_OK;
    d.value.value = btapp_fm_plat_cb;
    btui_fm_cback(BTA_FM_AUD_PATH_EVT, &d);
    return;
  }
  btapp_fm_plat_cb = p;
  BTA_FmConfigAudioPath(p);
}

}  // namespace

void btapp_fm_init() {
  LogMsg(kDbg, "BTAPP_FM: Initialized IFS (res = %d)", HVP_IF_ServerInit());
  {
    std::lock_guard<std::mutex> lk(g_mu);
    clear_cb_locked();
    btui_fm_cb.cur_freq = 256;
  }
  int h = -1;
  const int r = HVP_IF_RegisterSubSystem(&h, SUB_FM, nullptr, btapp_fm_on_rx_ctrl);
  hvp_if_fm_handle = h;
  LogMsg(kDbg, "BTAPP_FM: Registered IFS (res = %d)", r);
}

void btapp_fm_disable() {
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // rds_on survives this clear; the one made on the disable event resets it.
    const uint8_t keep = btui_fm_cb.rds_on;
    clear_cb_locked();
    btui_fm_cb.rds_on = keep;
  }
  BTA_FmDisable();
  HVP_IF_UnregisterSubSystem(SUB_FM);
}

void btapp_fm_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  // Replies go to the handle stored here, that is, to whoever sent the latest command.
  hvp_if_fm_handle = handle;
  hvp::ByteReader r(p_params, len);
  auto u8_req = [&](uint16_t code) {
    // A message shorter than its parameters is dropped without a reply; the cases below follow the
    // same rule.
    if (!r.has(1)) return;
    const uint8_t v = r.u8();
    post_mail(code, [&](hvp::ByteWriter& w) { w.u8(v); });
  };
  switch (msg_id) {
    case HVPIF_FM_ENABLE: {
      if (!r.has(1)) break;
      const uint8_t mask = r.u8();
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_fm_cb.enable_state = 0;
      }
      BTA_FmEnable(mask, btui_fm_cback, 1);
      break;
    }
    case HVPIF_FM_DISABLE:
      BTA_FmConfigAudioPath(0);
      {
        std::lock_guard<std::mutex> lk(g_mu);
        clear_cb_locked();
      }
      BTA_FmDisable();
      break;
    case HVPIF_FM_TUNE: {
      if (!r.has(2)) break;
      const uint16_t f = r.u16le();
      search_in_porgress = 1;
      post_mail(M_TUNE, [&](hvp::ByteWriter& w) { w.u16le(f); });
      break;
    }
    case HVPIF_FM_MUTE: u8_req(M_MUTE); break;
    case HVPIF_FM_SEARCH: {
      if (!r.has(16)) break;
      uint8_t v[4];
      // Four 32-bit words arrive and the low byte of each is kept: mode, RSSI threshold, condition
      // type, condition value.
      for (auto& b : v) b = static_cast<uint8_t>(r.u32le());
      search_in_porgress = 1;
      post_mail(M_SEARCH, [&](hvp::ByteWriter& w) { w.bytes(v, 4); });
      break;
    }
    case HVPIF_FM_SEARCH_ABORT:
      search_in_porgress = 0;
      pending_search = 1;
      // Called directly rather than by mail, so an abort does not wait behind requests queued for
      // the application task.
      BTA_FmSearchAbort();
      break;
    case HVPIF_FM_SET_RDS_MODE: {
      if (!r.has(2)) break;
      const uint8_t rds = r.u8(), af = r.u8();
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // Stored before the mail is handled, so an event in the meantime already sees the new
        // setting.
        btui_fm_cb.rds_on = rds;
        btui_fm_cb.af_on = af;
      }
      post_mail(M_RDS_MODE, [&](hvp::ByteWriter& w) {
        w.u8(rds);
        w.u8(af);
      });
      break;
    }
    case HVPIF_FM_SET_RDS_RBDS: u8_req(M_RDS_RBDS); break;
    case HVPIF_FM_AUDIO_MODE: u8_req(M_AUD_MODE); break;
    case HVPIF_FM_AUDIO_PATH: {
      if (!r.has(4)) break;
      const uint32_t path = r.u32le();
      save_audio_path = path;
      post_mail(M_AUD_PATH, [&](hvp::ByteWriter& w) { w.u8(static_cast<uint8_t>(path)); });
      break;
    }
    case HVPIF_FM_SCAN_STEP: u8_req(M_SCAN_STEP); break;
    case HVPIF_FM_SET_REGION: u8_req(M_REGION); break;
    case HVPIF_FM_CONFIGURE_DEEMPHASIS: u8_req(M_DEEMPH); break;
    case HVPIF_FM_ESTIMATE_NFL: u8_req(M_NFL); break;
    case HVPIF_FM_GET_AUDIO_QUALITY: u8_req(M_AUD_QUALITY); break;
    case HVPIF_FM_CONFIGURE_SIGNAL_NOTIFICATION: {
      if (!r.has(4)) break;
      const uint32_t v = r.u32le();
      post_mail(M_SIG_NOTIF, [&](hvp::ByteWriter& w) { w.u32le(v); });
      break;
    }
    case HVPIF_FM_SET_VOLUME: {
      if (!r.has(2)) break;
      const uint16_t v = r.u16le();
      post_mail(M_VOLUME, [&](hvp::ByteWriter& w) { w.u16le(v); });
      break;
    }
    default:
      LOGMSG_LIMITED(kErr, "BTAPP_FM: btapp_fm_on_rx_ctrl: UNKNOWN COMMAND (ID=%d) RECEIVED!", msg_id);
      break;
  }
}

// Requests are turned into profile calls, results into client messages. Parameters are read
// without length checks, relying on the fixed mail size set by post_mail.
int BTAPP_FmHandleEvents(BT_HDR* p_msg) {
  const auto* p = reinterpret_cast<const uint8_t*>(p_msg + 1);
  hvp::ByteReader r(p, kMailParams);
  switch (p_msg->layer_specific) {
    case M_TUNE: BTA_FmTuneFreq(r.u16le()); break;
    case M_MUTE: BTA_FmMute(r.u8()); break;
    case M_SEARCH: {
      const uint8_t mode = r.u8(), rssi = r.u8(), type = r.u8(), val = r.u8();
      search(mode, rssi, type, val);
      break;
    }
    case M_RDS_MODE: {
      const uint8_t rds = r.u8(), af = r.u8();
      if (af) {
        // The station's list may be complete already: the decoder reports
        // it once, so AF following switched on later takes it from there.
        std::lock_guard<std::mutex> lk_rds(g_rds_mu);
        const tBTA_RDS_AF_BLK& b = bta_rds_cb.af;
        if (b.af_ready && b.cur_idx != 0) {
          std::lock_guard<std::mutex> lk(g_mu);
          btapp_fm_af_list = {};
          btapp_fm_af_list.num_af = std::min<uint16_t>(b.cur_idx, BTA_RDS_AF_MAX);
          std::memcpy(btapp_fm_af_list.af_type, b.af_type, sizeof(btapp_fm_af_list.af_type));
          std::memcpy(btapp_fm_af_list.af_list, b.af_list, sizeof(btapp_fm_af_list.af_list));
          btui_fm_cb.af_valid = 1;
          // A PI code already reported through btapp_fm_rdsp_cback is kept; the decoder's copy
          // just fills a gap.
          if (btui_fm_cb.pi_code == 0) btui_fm_cb.pi_code = bta_rds_cb.pi;
        }
      }
      // Both locks are released by now, as btapp_fm_set_rds_mode takes g_mu again.
      btapp_fm_set_rds_mode(rds, af);
      break;
    }
    case M_RDS_RBDS: BTA_FmSetRdsRbds(r.u8()); break;
    case M_AUD_MODE: BTA_FmSetAudioMode(r.u8()); break;
    case M_AUD_PATH: audio_path(r.u8()); break;
    case M_SCAN_STEP: BTA_FmSetScanStep(r.u8()); break;
    case M_REGION: BTA_FmSetRegion(r.u8()); break;
    case M_DEEMPH: BTA_FmConfigDeemphasis(r.u8()); break;
    case M_NFL: BTA_FmEstNoiseFloor(r.u8()); break;
    case M_AUD_QUALITY: BTA_FmReadAudioQuality(r.u8()); break;
    case M_SIG_NOTIF: BTA_FmSetSignalNotifSetting(static_cast<int32_t>(r.u32le())); break;
    case M_VOLUME: {
      const uint16_t v = r.u16le();
      LogMsg(kDbg, "BTAPP_FM: volume %d", v);
      BTA_FmVolumeControl(v);
      break;
    }
    case M_ENABLE_R:
    case M_DISABLE_R:
      send_words<4>(p_msg->layer_specific == M_ENABLE_R ? HVPIF_FM_ENABLE : HVPIF_FM_DISABLE,
                    [&](hvp::ByteWriter& w) { w.u32le(r.u16le()); });
      break;
    case M_JUMP_R:
    case M_TUNE_R:
    case M_SEARCH_CMPL_R: {
      const uint16_t st = r.u16le(), f = r.u16le(), rssi = r.u16le();
      const uint16_t code = p_msg->layer_specific;
      // The field order differs: an AF jump sends status, frequency, RSSI; tune and search
      // completion send status, RSSI, frequency.
      if (code == M_JUMP_R) {
        send_words<12>(HVPIF_FM_AF_JMP_EVT, [&](hvp::ByteWriter& w) {
          w.u32le(st);
          w.u32le(f);
          w.u32le(rssi);
        });
      } else {
        send_words<12>(code == M_TUNE_R ? HVPIF_FM_TUNE : HVPIF_FM_SEARCH_CMPL_EVT, [&](hvp::ByteWriter& w) {
          w.u32le(st);
          w.u32le(rssi);
          w.u32le(f);
        });
      }
      break;
    }
    case M_FOUND_R: {
      r.skip(2);
      const uint16_t f = r.u16le(), rssi = r.u16le();
      send_words<8>(HVPIF_FM_SEARCH, [&](hvp::ByteWriter& w) {
        w.u32le(rssi);
        w.u32le(f);
      });
      break;
    }
    case M_AUD_MODE_R:
    case M_AUD_PATH_R:
    case M_DEEMPH_R:
    case M_REGION_R:
    case M_RDS_TYPE_R: {
      // The order of this table is tied to the index chosen below, 0 to 4.
      static constexpr uint16_t kId[] = {HVPIF_FM_AUDIO_MODE, HVPIF_FM_AUDIO_PATH, HVPIF_FM_CONFIGURE_DEEMPHASIS,
                                         HVPIF_FM_SET_REGION, HVPIF_FM_SET_RDS_RBDS};
      const uint16_t code = p_msg->layer_specific;
      const uint16_t id = kId[code == M_AUD_MODE_R ? 0 : code == M_AUD_PATH_R ? 1 : code == M_DEEMPH_R ? 2 : code == M_REGION_R ? 3 : 4];
      const uint16_t st = r.u16le(), v = r.u16le();
      send_words<8>(id, [&](hvp::ByteWriter& w) {
        w.u32le(st);
        w.u32le(v);
      });
      break;
    }
    case M_RDS_UPD_R: {
      uint8_t b[HVPIF_FM_RDS_UPDATE_LEN] = {};
      hvp::ByteWriter w(b, sizeof b);
      w.u32le(r.u16le());
      w.u32le(r.u16le());
      w.u32le(r.u16le());
      uint8_t t[BTAPP_FM_RDS_TEXT];
      r.bytes(t, sizeof t);
      t[BTAPP_FM_RDS_TEXT - 1] = 0;
      w.bytes(t, sizeof t);
      send_ctrl(HVPIF_FM_RDS_UPDATE, b, sizeof b);
      break;
    }
    case M_AUD_QUALITY_R: {
      const uint16_t st = r.u16le(), rssi = r.u16le(), ind = r.u16le();
      send_words<12>(HVPIF_FM_GET_AUDIO_QUALITY, [&](hvp::ByteWriter& w) {
        w.u32le(st);
        w.u32le(rssi);
        w.u32le(ind);
      });
      break;
    }
    case M_RDS_MODE_R: {
      const uint16_t st = r.u16le();
      const uint8_t rds = r.u8(), af = r.u8();
      send_words<6>(HVPIF_FM_SET_RDS_MODE, [&](hvp::ByteWriter& w) {
        w.u32le(st);
        w.u8(rds);
        w.u8(af);
      });
      break;
    }
    case M_MUTE_R: {
      const uint16_t st = r.u16le();
      const uint8_t m = r.u8();
      send_words<5>(HVPIF_FM_MUTE, [&](hvp::ByteWriter& w) {
        w.u32le(st);
        w.u8(m);
      });
      break;
    }
    case M_SCAN_STEP_R:
      send_words<4>(HVPIF_FM_SCAN_STEP, [&](hvp::ByteWriter& w) { w.u32le(r.u16le()); });
      break;
    case M_NFL_R: {
      const uint16_t v = r.u16le();
      // The test interface gets the value first; on a non-zero return the FM client is told
      // instead.
      if (HVP_TstFmCmdRsp(hvp_if_fm_handle.load(), static_cast<uint8_t>(v)) != 0) {
        LogMsg(kErr, "BTAPP_FM: BTUI_FM_SET_NFL_EVT > an error occurred we try again on SUB_FM");
        send_words<4>(HVPIF_FM_ESTIMATE_NFL, [&](hvp::ByteWriter& w) { w.u32le(v); });
      }
      break;
    }
    case M_RDS_BYTES: {
      uint16_t n = r.u16le();
      // The count comes from the mail itself, so it is held to the 258 bytes that follow it.
      if (n > kMailParams - 2) n = kMailParams - 2;
      std::lock_guard<std::mutex> lk(g_rds_mu);
      BTA_FmRDSDecode(1, p + 2, n);
      break;
    }
    case M_VOLUME_R: {
      uint8_t st = r.u8();
      // Padding written by the callback as a zero byte, keeping the volume at offset 2.
      r.skip(1);
      const uint16_t v = r.u16le();
      if (st == 6) st = 0;
      send_words<8>(HVPIF_FM_SET_VOLUME_EVT, [&](hvp::ByteWriter& w) {
        w.u32le(st);
        w.u32le(v);
      });
      break;
    }
    default:
      LOGMSG_LIMITED(kErr, "BTAPP_FmHandleEvents( layer_specific: 0x%x ) NOT handled!", p_msg->layer_specific);
      break;
  }
  return 1;
}

// Works on a copy of the event, all zero when p_data is null. The shared state is changed under
// g_mu, which is released before mail is posted or a function that takes the lock itself is
// called. audio_path calls this function directly as well.
void btui_fm_cback(uint8_t event, tBTA_FM* p_data) {
  tBTA_FM d{};
  if (p_data != nullptr) d = *p_data;
  switch (event) {
    case BTA_FM_ENABLE_EVT:
      GKI_delay(150);
      {
        std::lock_guard<std::mutex> lk(g_mu);
        clear_cb_locked();
      }
      // The status is not examined: a failed enable runs the chain too, and
      // its failures reach the framework in the enable result.
      {
        tBTA_FM_BLEND_MUTE cfg{};
        HVP_CfgGetFmBlndmuteIfNeeded(&cfg);
        // First step of the enable chain. The scan step and the audio path follow, one per event,
        // and the client hears of the enable after the last.
        BTA_FmConfigBlendSoftMuteParams(&cfg);
        std::lock_guard<std::mutex> lk(g_mu);
        btui_fm_cb.enable_state = 240;
      }
      break;
    case BTA_FM_DISABLE_EVT:
      {
        std::lock_guard<std::mutex> lk(g_mu);
        af_margin_flag = 0;
        btui_fm_cb.af_valid = 0;
      }
      GKI_delay(300);
      {
        std::lock_guard<std::mutex> lk(g_mu);
        clear_cb_locked();
      }
      post_mail(M_DISABLE_R, [&](hvp::ByteWriter& w) { w.u16le(d.status); });
      break;
    case BTA_FM_RDS_UPD_EVT:
      // The module's own update after a read carries only its status.
      rds_record(d.status, 0, 0, nullptr, 0);
      break;
    case BTA_FM_SEARCH_CMPL_EVT:
    case BTA_FM_TUNE_EVT: {
      search_in_porgress = 0;
      btapp_fm_clear_af_info();
      uint8_t rds_on;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        rds_on = btui_fm_cb.rds_on;
        btui_fm_cb.cur_freq = d.chnl_info.freq;
      }
      // Bytes of the old station must not mix with the new one's in the decoder. The reset takes
      // g_rds_mu, hence the call after g_mu is released: taking them in the reverse order could
      // deadlock against M_RDS_MODE.
      if (rds_on) bta_fm_co_reset_rds_engine();
      post_mail(event == BTA_FM_TUNE_EVT ? M_TUNE_R : M_SEARCH_CMPL_R, [&](hvp::ByteWriter& w) {
        w.u16le(d.chnl_info.status);
        w.u16le(d.chnl_info.freq);
        w.u16le(d.chnl_info.rssi);
      });
      break;
    }
    case BTA_FM_AUD_MODE_EVT:
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_fm_cb.aud_mode = d.value.value;
      }
      post_mail(M_AUD_MODE_R, [&](hvp::ByteWriter& w) {
        w.u16le(d.value.status);
        w.u16le(d.value.value);
      });
      break;
    case BTA_FM_MUTE_AUD_EVT:
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_fm_cb.mute = d.value.value;
      }
      post_mail(M_MUTE_R, [&](hvp::ByteWriter& w) {
        w.u16le(d.value.status);
        w.u8(d.value.value);
      });
      break;
    case BTA_FM_SCAN_STEP_EVT: {
      bool chain;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_fm_cb.scan_step = d.value.value;
        // Within the chain the result is used up here and starts the next step; outside it, the
        // client gets a scan step reply.
        chain = btui_fm_cb.enable_state == 241;
        if (chain) btui_fm_cb.enable_state = 242;
      }
      if (chain) {
        LogMsg(kDbg, "BTAPP_FM: set BTA_FM_AUDIO_I2S");
        BTA_FmConfigAudioPath(2);
      } else {
        post_mail(M_SCAN_STEP_R, [&](hvp::ByteWriter& w) { w.u16le(d.value.value); });
      }
      break;
    }
    case BTA_FM_RDS_MODE_EVT: {
      uint8_t af_on;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        if (d.rds_mode.rds_on != btui_fm_cb.rds_on) btui_fm_cb.rds_on = d.rds_mode.rds_on;
        af_on = btui_fm_cb.af_on;
      }
      post_mail(M_RDS_MODE_R, [&](hvp::ByteWriter& w) {
        w.u16le(d.rds_mode.status);
        w.u8(d.rds_mode.rds_on);
        w.u8(af_on);
      });
      break;
    }
    case BTA_FM_AUD_PATH_EVT: {
      bool chain;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        chain = btui_fm_cb.enable_state == 242;
        if (chain) btui_fm_cb.enable_state = 0;
      }
      if (chain) {
        // The chain's last event: its status is the one the client receives as the enable result.
        post_mail(M_ENABLE_R, [&](hvp::ByteWriter& w) { w.u16le(d.value.status); });
      } else {
        post_mail(M_AUD_PATH_R, [&](hvp::ByteWriter& w) {
          w.u16le(d.value.status);
          w.u16le(static_cast<uint16_t>(save_audio_path));
        });
      }
      break;
    }
    case BTA_FM_AUD_DATA_EVT:
      if (search_in_porgress) break;
      post_mail(M_AUD_QUALITY_R, [&](hvp::ByteWriter& w) {
        w.u16le(d.audio_data.status);
        w.u16le(d.audio_data.rssi);
        w.u16le(d.audio_data.audio_mode);
      });
      break;
    case BTA_FM_SET_DEEMPH_EVT:
    case BTA_FM_SET_REGION_EVT:
    case BTA_FM_RDS_TYPE_EVT: {
      const uint16_t code = event == BTA_FM_SET_DEEMPH_EVT ? M_DEEMPH_R : event == BTA_FM_SET_REGION_EVT ? M_REGION_R : M_RDS_TYPE_R;
      post_mail(code, [&](hvp::ByteWriter& w) {
        w.u16le(d.value.status);
        w.u16le(d.value.value);
      });
      break;
    }
    case BTA_FM_NFL_EVT:
      post_mail(M_NFL_R, [&](hvp::ByteWriter& w) { w.u16le(d.value.value); });
      break;
    case BTA_FM_CFG_BLEND_MUTE_EVT: {
      LogMsg(kDbg, "BTAPP_FM: BTA_FM_CFG_BLEND_MUTE_EVT %s", d.status == BTA_FM_OK ? "Succeed" : "Failed");
      bool chain;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        chain = btui_fm_cb.enable_state == 240;
        if (chain) btui_fm_cb.enable_state = 241;
      }
      if (chain) btapp_fm_config_scan_step();
      break;
    }
    case BTA_FM_VOLUME_EVT:
      post_mail(M_VOLUME_R, [&](hvp::ByteWriter& w) {
        w.u8(d.volume.status);
        w.u8(0);
        w.u16le(d.volume.volume);
      });
      break;
    case BTA_FM_SEARCH_EVT:
      search_in_porgress = 0;
      btapp_fm_clear_af_info();
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_fm_cb.cur_freq = d.scan_data.freq;
      }
      post_mail(M_FOUND_R, [&](hvp::ByteWriter& w) {
        w.u16le(0);
        w.u16le(d.scan_data.freq);
        w.u16le(d.scan_data.rssi);
      });
      break;
    case BTA_FM_AF_JMP_EVT:
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // After a jump the AF list and PI code stay, unlike after a tune, because alternative
        // frequencies carry the same programme.
        btui_fm_cb.cur_freq = d.chnl_info.freq;
      }
      post_mail(M_JUMP_R, [&](hvp::ByteWriter& w) {
        w.u16le(d.chnl_info.status);
        w.u16le(d.chnl_info.freq);
        w.u16le(d.chnl_info.rssi);
      });
      break;
    default: LOGMSG_LIMITED(kDbg, "BTAPP_FM: DEFAULT EVENT RECEIVED (%d)", event); break;
  }
}

// The decoder is driven with g_rds_mu held, so code here may take g_mu but not g_rds_mu; resetting
// the decoder from here would deadlock.
void btapp_fm_rdsp_cback(uint8_t event, tBTA_RDS* p, uint8_t) {
  switch (event) {
    case BTA_RDS_REG_EVT: LogMsg(kDbg, "Client register status: %d", p->status); break;
    case BTA_RDS_PI_EVT: {
      bool resend;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // True when a list may have gone out before the PI code was known: it carried 0, so it is
        // sent again with the real code. Tested before the new code is stored.
        resend = btui_fm_cb.pi_code == 0 && btui_fm_cb.af_valid && btui_fm_cb.af_on;
        btui_fm_cb.pi_code = p->pi;
      }
      if (resend) btapp_fm_set_rds_mode(1, 1);
      break;
    }
    case BTA_RDS_TPY_EVT: rds_record(0, BTA_RDS_TPY_EVT, p->pty.pty, p->pty.p_name, 8); break;
    case BTA_RDS_TP_EVT: LOGMSG_LIMITED(kDbg, "RDS TP/TA %02x", p->tp_ta); break;
    case BTA_RDS_AF_EVT: {
      bool on;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        on = btui_fm_cb.af_on != 0;
        // With AF off the list is not copied; M_RDS_MODE fetches it from the decoder if following
        // is switched on later.
        if (on) {
          btapp_fm_af_list = {};
          btapp_fm_af_list.num_af = std::min<uint16_t>(p->p_af->num_af, BTA_RDS_AF_MAX);
          std::memcpy(btapp_fm_af_list.af_type, p->p_af->af_type, sizeof(btapp_fm_af_list.af_type));
          std::memcpy(btapp_fm_af_list.af_list, p->p_af->af_list, sizeof(btapp_fm_af_list.af_list));
          btui_fm_cb.af_valid = 1;
        }
      }
      if (on) btapp_fm_set_rds_mode(1, 1);
      break;
    }
    case BTA_RDS_PS_EVT: rds_record(0, BTA_RDS_PS_EVT, 0, p->p_ps, 8); break;
    case BTA_RDS_TPYN_EVT: rds_record(0, BTA_RDS_TPYN_EVT, 0, p->p_ptyn, 8); break;
    case BTA_RDS_RT_EVT: {
      bool send;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // Lets one radio text in ten through: the count climbs from 0 to 9 over nine dropped
        // texts, and the tenth is sent and sets it back to 0.
        send = scroll_cnt > 8;
        scroll_cnt = send ? 0 : scroll_cnt + 1;
      }
      LOGMSG_LIMITED(kDbg, send ? "BTAPP_RDS_UPDATE_FOR_RF_EVT" : "DO NOT UPDATE BTAPP_RDS_UPDATE_FOR_RF_EVT");
      if (send) rds_record(0, BTA_RDS_RT_EVT, p->rt.g_type, p->rt.p_text, BTA_RDS_RT_LEN);
      break;
    }
    default: LOGMSG_LIMITED(kDbg, "RDS register status: %d", event); break;
  }
}

void bta_fm_co_init(uint8_t rbds) {
  std::lock_guard<std::mutex> lk(g_rds_mu);
  BTA_FmRDSInitDecoder();
  BTA_FmRDSRegister(rbds, 0xFFFFFFFF, btapp_fm_rdsp_cback, 1);
  BTA_FmRDSResetDecoder(1);
}

// Resets the decoder but makes no call to deregister, which lets a station change use the same
// function.
void bta_fm_co_close() {
  std::lock_guard<std::mutex> lk(g_rds_mu);
  BTA_FmRDSResetDecoder(1);
}

void bta_fm_co_reset_rds_engine() { bta_fm_co_close(); }

// Splits the bytes into mails of at most 24: 60 become 24, 24 and 12, and a length of 0 posts
// nothing. Decoding happens later in the application task. When no buffer is available that chunk
// is lost and the loop goes on with the rest.
void bta_fm_co_rds_data(const uint8_t* p_data, uint16_t len) {
  constexpr uint16_t kChunk = 24;
  uint16_t at = 0;
  while (at < len) {
    const uint16_t n = static_cast<uint16_t>(len - at >= kChunk ? kChunk : len - at);
    post_mail(M_RDS_BYTES, [&](hvp::ByteWriter& w) {
      w.u16le(n);
      w.bytes(p_data + at, n);
    });
    at = static_cast<uint16_t>(at + n);
  }
}
