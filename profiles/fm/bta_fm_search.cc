// FM search actions: seek, scans, combined search, RDS-qualified search,
// abort, the channel report and the noise-floor estimate.
#include <cstdlib>

#include "profiles/fm/bta_fm_int.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

// Runs the tuner's searches one step at a time. bta_fm_scan_freq picks the next frequency and
// start_step launches the chip; bta_fm_proc_sch_evt then either asks for another step or ends in
// bta_fm_sch_cmpl_act, which retunes where needed and restores the audio. All steps share the
// control block: status and cur_freq describe the latest stop, while sch_freq and its companions
// keep an earlier stop for comparison. In two-pass mode dual_scan tells which grid is being
// searched, and bta_fm_chnl_cback uses the recorded stop to report channels in order. The
// noise-floor measurement goes through the same start_step.
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

const tBTA_FM_REGION_CFG& band(const tBTA_FM_CB* p_cb) { return bta_fm_cfg.region[p_cb->region]; }

// Two-pass 50 kHz scanning (a chip without a step register): the offset grid
// first, then the 100 kHz grid.
bool two_pass(const tBTA_FM_CB* p_cb) { return (p_cb->dual_scan & 0x10) != 0; }
bool second_pass(const tBTA_FM_CB* p_cb) { return two_pass(p_cb) && (p_cb->dual_scan & 0x01) != 0; }
// The whole value is compared, so this stops being true as soon as bit 0 marks the second pass.
bool first_pass(const tBTA_FM_CB* p_cb) { return p_cb->dual_scan == 0x10; }

// The recorded stop lies behind the current one in the search's direction.
bool recorded_behind(const tBTA_FM_CB* p_cb) {
  if (p_cb->sch_freq == 0 || p_cb->sch_status != 0) return false;
  return (p_cb->sch_mode & 0x80) ? p_cb->sch_freq < p_cb->cur_freq : p_cb->sch_freq > p_cb->cur_freq;
}

void record_stop(tBTA_FM_CB* p_cb) {
  p_cb->sch_status = p_cb->status;
  p_cb->sch_freq = p_cb->cur_freq;
  p_cb->sch_rssi = p_cb->rssi;
}

// A range that runs against the search direction goes round the band edge. Searching up from 30000
// to 10000 accepts 30000 and above or 10000 and below. Equal start and end values accept every
// frequency.
bool combo_in_range(const tBTA_FM_CB* p_cb) {
  const int d = (p_cb->sch_mode & 0x80) ? 1 : -1;
  const int lo = p_cb->combo_start < p_cb->combo_end ? p_cb->combo_start : p_cb->combo_end;
  const int hi = p_cb->combo_start < p_cb->combo_end ? p_cb->combo_end : p_cb->combo_start;
  const int f = p_cb->cur_freq;
  if (d * (p_cb->combo_end - p_cb->combo_start) > 0) return lo < f && f < hi;
  return f <= lo || f >= hi;
}

// The frequency and the event mask are written before register 0x09 starts the search, so the chip
// begins at the right place and its completion is not missed.
void start_step(tBTA_FM_CB* p_cb, uint16_t f) {
  p_cb->intr_flags |= BTA_FM_INTR_MASK_PENDING | BTA_FM_INTR_OP;
  p_cb->live_flags &= static_cast<uint8_t>(~0x10);
  bta_sys_stop_timer(&p_cb->upd_tmr);
  bta_fm_vnd_cmd_write_2b(0x0A, f, 0);
  bta_fm_set_mask(3, 0, BTA_FM_RDS_FLAG_TOUT_EVT, 15000);
  bta_fm_vnd_cmd_write_1b(0x09, 2, BTA_FM_CHK_EXAM);
}

// The search set-up; the first frequency to search from, 0 for none.
uint16_t bta_fm_scan_init_param(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  uint16_t first = 0;
  uint8_t method = p_cb->region == 3 ? 1 : 0;
  uint8_t presets = method;
  const tBTA_FM_SCH_RDS_COND* p_cond = nullptr;
  if (p_data->hdr.event == BTA_FM_API_COMBO_SFREQ_EVT) {
    const tBTA_FM_API_COMBO_SCAN& c = p_data->combo;
    p_cb->combo_sch = 1;
    p_cb->combo_start = bta_fm_to_reg(c.start_freq);
    p_cb->combo_end = bta_fm_to_reg(c.end_freq);
    p_cb->multi_ch = c.multi_ch;
    // Bit 7 holds the direction, set for upward, and bit 0 the scan method; later code reads both
    // from sch_mode.
    p_cb->sch_mode = static_cast<uint8_t>((c.direction & 0x80) | (c.scn_method & 1));
    p_cb->rssi_thresh = bta_fm_cal_thresh(c.rssi, p_cb->nfloor, p_cb->aud_mode);
    first = p_cb->combo_start;
    if (c.scn_method == 1) {
      method = 1;
      presets = c.multi_ch ? bta_fm_cfg.max_presets : 1;
    }
    if (c.p_rds_cond != nullptr) p_cond = &c.rds_cond;
  } else {
    const tBTA_FM_API_SCAN& s = p_data->scan;
    const bool second = second_pass(p_cb);
    // The first pass moves cur_freq, so the second one goes back to the saved origin. Searching up
    // from 20000, the first pass begins at 20050 on the offset grid and the second at 20100.
    const uint16_t ref = second ? p_cb->scan_origin : p_cb->cur_freq;
    const uint16_t step = (two_pass(p_cb) && !second) ? 50 : 100;
    p_cb->scan_origin = ref;
    p_cb->sch_mode = s.scn_mode;
    // The second pass keeps the first pass's threshold.
    if (!second) p_cb->rssi_thresh = bta_fm_cal_thresh(s.rssi_thresh, p_cb->nfloor, p_cb->aud_mode);
    if (bta_trc_on(5)) LogMsg(kDbg, "bta_fm_scan_init_param: RSSI threshold = %d", p_cb->rssi_thresh);
    if (s.scn_mode & 0x0F) {
      first = band(p_cb).low;
      if (first_pass(p_cb)) {
        p_cb->dual_freq100 = first;
        // One step below the offset grid's first channel, so that adding 100 later lands on it.
        // With a lower edge of 23500 this stores 23450, and the grid begins at 23550.
        p_cb->dual_freq50 = static_cast<uint16_t>(first - 50);
      }
      if (s.scn_mode == BTA_FM_PRESET_SCAN) {
        // The cap is written back to the shared configuration, so it also holds for later scans.
        if (bta_fm_cfg.max_presets > 48) bta_fm_cfg.max_presets = 48;
        method = 1;
        // Each pass gets half of the presets, so both together stay within the limit.
        presets = two_pass(p_cb) ? static_cast<uint8_t>(bta_fm_cfg.max_presets / 2) : bta_fm_cfg.max_presets;
      }
    } else {
      // Starting one step away keeps the seek from stopping at once on the present station.
      first = static_cast<uint16_t>((s.scn_mode & 0x80) ? ref + step : ref - step);
    }
    if (s.p_rds_cond != nullptr) p_cond = &s.rds_cond;
  }
  if (p_cond != nullptr) {
    p_cb->rds_sch = 1;
    p_cb->rds_sch_type = p_cond->cond_type;
    p_cb->rds_sch_val = p_cond->cond_val;
    if (p_cond->cond_type == 1) {
      // The programme type sits in bits 5 to 9 of the RDS block, so type 10 is written as 0x140
      // and the mask 0x3E0 selects just those bits. The next case does the same for bit 10, the
      // traffic programme flag.
      bta_fm_vnd_cmd_write_2b(0x16, static_cast<uint16_t>(p_cond->cond_val << 5), 0);
      bta_fm_vnd_cmd_write_2b(0x18, 0x3E0, 0);
    } else if (p_cond->cond_type == 2) {
      bta_fm_vnd_cmd_write_2b(0x16, 0x400, 0);
      bta_fm_vnd_cmd_write_2b(0x18, 0x400, 0);
    } else if (p_cond->cond_type == 0) {
      // Any RDS data meets this condition, so no match pattern is set. bta_fm_sch_cmpl_act puts
      // the configured value back into this register.
      bta_fm_vnd_cmd_write_1b(0x14, 1, 0);
    }
  } else if (!second_pass(p_cb)) {
    // The second pass is started by an internal request that carries no condition, so clearing the
    // flag there would lose the caller's condition.
    p_cb->rds_sch = 0;
  }
  // Bit 1 mutes the audio during the search. aud_ctrl itself is left unchanged, so the end of the
  // search can see whether the user wanted sound.
  bta_fm_vnd_cmd_write_2b(0x05, static_cast<uint16_t>(p_cb->aud_ctrl | 0x02), 0);
  bta_fm_vnd_cmd_write_1b(0xFC, method, 0);
  if (method != 0) bta_fm_vnd_cmd_write_1b(0xFC, 3, 0);
  bta_fm_vnd_cmd_read(0xFC, 0, 1);
  if (static_cast<int8_t>(p_cb->snr_crit) <= 31) bta_fm_vnd_cmd_write_1b(0x08, p_cb->snr_crit, 0);
  if (p_cb->cos_set) bta_fm_vnd_cmd_write_1b(0xDE, p_cb->cos_crit, 0);
  bta_fm_vnd_cmd_write_2b(0x05, static_cast<uint16_t>(p_cb->aud_ctrl | 0x02), 0);
  bta_fm_vnd_cmd_write_1b(0xFE, presets, BTA_FM_CHK_EXAM);
  // The register combines the direction in bit 7 with a 7-bit threshold: upward with 85 gives
  // 0xD5.
  bta_fm_vnd_cmd_write_1b(0x07, static_cast<uint8_t>((p_cb->sch_mode & 0xF0) | (p_cb->rssi_thresh & 0x7F)),
                          BTA_FM_CHK_EXAM);
  return first;
}

}  // namespace

// Serves both a new request and the continuation of a running search, which passes a null message.
// In a continuation f stays 0 and the next frequency is worked out from the stored progress.
void bta_fm_scan_freq(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  BTA_FMclearMargin();  // a user search: the failed passes start again
  p_cb->status = BTA_FM_OK;
  p_cb->pending_evt = BTA_FM_SEARCH_EVT;
  uint16_t f = 0;
  const bool request = p_data != nullptr && (p_data->hdr.event == BTA_FM_API_SFREQ_EVT ||
                                             p_data->hdr.event == BTA_FM_API_COMBO_SFREQ_EVT);
  if (request) f = bta_fm_scan_init_param(p_cb, p_data);
  // This region uses whole 100 kHz steps, so 20050 is rounded down to 20000.
  if (p_cb->region == 3) f = static_cast<uint16_t>(f - f % 100);
  const tBTA_FM_REGION_CFG& b = band(p_cb);
  const bool up = (p_cb->sch_mode & 0x80) != 0;
  if (f == 0) {
    if (p_cb->combo_sch) {
      if (p_cb->multi_ch || p_cb->rds_sch) p_cb->cur_freq = static_cast<uint16_t>(up ? p_cb->cur_freq + 100 : p_cb->cur_freq - 100);
      if (p_cb->cur_freq <= b.low) {
        p_cb->cur_freq = b.high;
        // Records that the search has gone round the band edge. bta_fm_proc_sch_evt then does not
        // continue after another failure, which keeps an empty band from being searched forever.
        p_cb->combo_sch |= 0x10;
      } else if (p_cb->cur_freq >= b.high) {
        p_cb->cur_freq = b.low;
        p_cb->combo_sch |= 0x10;
      }
      f = p_cb->cur_freq;
    } else {
      uint16_t ref = p_cb->cur_freq;
      if (two_pass(p_cb)) {
        // Each grid keeps its own progress; the one behind goes next.
        if (p_cb->cur_freq % 100 != 0) {
          p_cb->dual_freq50 = p_cb->cur_freq;
        } else {
          p_cb->dual_freq100 = p_cb->cur_freq;
        }
        // If the 100 kHz grid has reached 23700 and the offset grid 23450, the next step starts at
        // 23550.
        ref = p_cb->dual_freq50 < p_cb->dual_freq100 ? p_cb->dual_freq50 : p_cb->dual_freq100;
      }
      f = static_cast<uint16_t>(up ? ref + 100 : ref - 100);
    }
  }
  if (p_cb->sch_mode <= 0x80 && !p_cb->combo_sch) {
    const uint16_t off = second_pass(p_cb) ? 50 : 0;
    if (f < b.low || f > b.high) f = static_cast<uint16_t>(up ? b.low + off : b.high - off);  // a seek wraps
  } else if ((p_cb->sch_mode == BTA_FM_PRESET_SCAN || p_cb->sch_mode == BTA_FM_FULL_SCAN) && !p_cb->combo_sch &&
             f > b.high) {
    f = 0;
  }
  // A scan that has passed the upper edge ends here without starting the chip, and the failure
  // status marks its end.
  if (f == 0) {
    p_cb->status = BTA_FM_SCAN_FAIL;
    bta_fm_sch_cmpl_act(p_cb);
    return;
  }
  start_step(p_cb, f);
}

void bta_fm_check_rds(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  bta_fm_vnd_cmd_write_1b(0x00, 3, 0);
  bta_fm_vnd_cmd_read(0x0A, 0, 2);
  // Type 0 waits for any RDS data, the other types for a match with the pattern set up earlier.
  // The timeout event ends the wait on a station that sends neither.
  bta_fm_set_mask(p_cb->rds_sch_type == 0 ? BTA_FM_FLG_RDS_WLINE : BTA_FM_FLG_BB_MATCH, 0, BTA_FM_RDS_CHK_TOUT_EVT,
                  700);
}

// Acts only while a search is pending. sch_abort keeps bta_fm_proc_sch_evt from starting another
// step or the second pass.
void bta_fm_abort(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  if (p_cb->pending_evt != BTA_FM_SEARCH_EVT) return;
  p_cb->sch_abort = 1;
  p_cb->status = BTA_FM_SCAN_ABORT;
  bta_fm_vnd_cmd_write_1b(0x09, 0, (p_cb->intr_flags & BTA_FM_INTR_OP) ? BTA_FM_CHK_EXAM : 0x88);
}

// Fills p_data and returns nonzero when it holds a channel to report. During a search the channel
// may be an earlier recorded stop instead of the current one.
uint8_t bta_fm_chnl_cback(tBTA_FM_CB* p_cb, tBTA_FM* p_data) {
  const uint8_t ev = p_cb->pending_evt;
  p_data->scan_data.rssi = p_cb->rssi;
  p_data->scan_data.freq = bta_fm_to_10khz(p_cb->cur_freq);
  if (ev == BTA_FM_AF_JMP_EVT && p_cb->status > 1) return 0;
  if (ev == BTA_FM_SEARCH_EVT) {
    if (p_cb->region == 3) return 0;
    if (p_cb->combo_sch) {
      // With the preset method single stops are not reported one by one.
      if (p_cb->sch_mode & 0x01) return 0;
      return (combo_in_range(p_cb) && p_cb->status == 0) ? bta_fm_pass_efreq(p_cb->cur_freq) : 0;
    }
    const uint8_t m = p_cb->sch_mode;
    if (m == BTA_FM_PRESET_SCAN || m == BTA_FM_FULL_SCAN) {
      if (p_cb->sch_freq != 0) {
        // Two grids stop out of order: the recorded stop is reported once a later one passes it.
        if (p_cb->cur_freq > p_cb->sch_freq && p_cb->sch_status == 0) {
          p_data->scan_data.rssi = p_cb->sch_rssi;
          p_data->scan_data.freq = bta_fm_to_10khz(p_cb->sch_freq);
          record_stop(p_cb);
          return 1;
        }
        return p_cb->status == 0 ? 1 : 0;
      }
      if (two_pass(p_cb) && m == BTA_FM_FULL_SCAN) {
        record_stop(p_cb);
        return 0;
      }
      if (m == BTA_FM_PRESET_SCAN) return 0;
      return p_cb->status == 0 ? 1 : 0;
    }
    if (first_pass(p_cb)) {
      record_stop(p_cb);  // the offset grid's stop waits for the second pass
      return 0;
    }
    // Searching up from 20000, a first-pass stop at 20350 beats a second-pass stop at 20600,
    // because it comes first on the way. The status is set to OK since the recorded stop was a
    // good one even if this pass failed.
    if (second_pass(p_cb) && recorded_behind(p_cb)) {
      p_cb->status = BTA_FM_OK;
      p_data->scan_data.rssi = p_cb->sch_rssi;
      p_data->scan_data.freq = bta_fm_to_10khz(p_cb->sch_freq);
      return 1;
    }
    return p_cb->status == 0 ? 1 : 0;
  }
  p_data->chnl_info.status = p_cb->status;
  p_data->chnl_info.rssi = p_cb->rssi;
  p_data->chnl_info.freq = bta_fm_to_10khz(p_cb->cur_freq);
  return 1;
}

// Decides after each step whether the search goes on. A multi-channel combined search continues
// after accepted stops, a full or preset scan until a step fails, and a plain seek runs once on
// each grid.
void bta_fm_proc_sch_evt(tBTA_FM_CB* p_cb) {
  bool go_on = false;
  if (p_cb->combo_sch) {
    go_on = combo_in_range(p_cb) &&
            ((p_cb->status == BTA_FM_SCAN_FAIL && !(p_cb->combo_sch & 0x10)) ||
             (p_cb->multi_ch && bta_fm_pass_efreq(p_cb->cur_freq)));
  } else if (p_cb->status <= 1 || first_pass(p_cb)) {
    if (p_cb->sch_mode == BTA_FM_PRESET_SCAN || p_cb->sch_mode == BTA_FM_FULL_SCAN) {
      go_on = true;
      // A failure in the first pass only means that one grid is finished, so the scan goes on with
      // the second pass marked.
      if (p_cb->status > 1) p_cb->dual_scan |= 0x01;
    } else if (first_pass(p_cb) && !p_cb->sch_abort) {
      if (bta_trc_on(5)) LogMsg(kDbg, "FM Dual scan starts!");
      // Must be set before bta_fm_scan_freq is called, because the set-up reads it to choose the
      // origin, the step and the threshold.
      p_cb->dual_scan |= 0x01;
      tBTA_FM_MSG msg{};
      msg.hdr.event = BTA_FM_API_SFREQ_EVT;
      msg.scan.scn_mode = p_cb->sch_mode;
      msg.scan.rssi_thresh = p_cb->rssi_thresh;
      bta_fm_scan_freq(p_cb, &msg);
      return;
    }
  }
  if (go_on && !p_cb->sch_abort) {
    bta_fm_scan_freq(p_cb, nullptr);
    return;
  }
  bta_fm_sch_cmpl_act(p_cb);
}

void bta_fm_sch_cmpl_act(tBTA_FM_CB* p_cb) {
  p_cb->pending_evt = BTA_FM_SEARCH_CMPL_EVT;
  const tBTA_FM_REGION_CFG& b = band(p_cb);
  if (p_cb->rds_sch) {
    bta_fm_vnd_cmd_write_2b(0x18, 0, 0);
    bta_fm_vnd_cmd_read(0x80, 0, 240);
    bta_fm_vnd_cmd_write_1b(0x14, bta_fm_cfg.rds_wline, 0);
  }
  const auto* held = reinterpret_cast<const tBTA_FM_MSG*>(p_cb->q_evt_buf);
  // A mute request is waiting in the queue, so switching the sound on now would let a short burst
  // through.
  const bool held_mute = p_cb->q_evt_pending && held->hdr.event == BTA_FM_API_MUTE_EVT && held->mute.on;
  const bool unmute = !(p_cb->aud_ctrl & 0x02) && !held_mute;
  const bool at_edge = p_cb->cur_freq == b.low || p_cb->cur_freq == b.high;
  const bool outside = p_cb->cur_freq < b.low || p_cb->cur_freq > b.high;
  const bool slot = p_cb->slot_freq >= 1800 && p_cb->slot_freq <= 11000 && p_cb->status == 0;
  const bool nearer = second_pass(p_cb) && recorded_behind(p_cb);
  // A retune is needed when the tuner has stopped outside the band, failed between the edges,
  // passed a nearer recorded stop, or found a station with a valid slot_freq. A failure exactly on
  // an edge needs none.
  if (outside || (p_cb->status == BTA_FM_SCAN_FAIL && !at_edge && !p_cb->combo_sch) || nearer || slot) {
    if (unmute) bta_fm_vnd_cmd_write_2b(0x05, static_cast<uint16_t>(p_cb->aud_ctrl & ~0x02), 0);
    uint16_t target;
    // A recorded stop inside the band takes precedence, then the slot frequency, and last the edge
    // that the search was heading for.
    if (p_cb->sch_freq != 0 && p_cb->sch_freq >= b.low && p_cb->sch_freq <= b.high) {
      target = p_cb->sch_freq;
    } else if (slot) {
      target = p_cb->slot_freq;
      if (bta_trc_on(5)) LogMsg(kDbg, "10khz scan, retune with offset : freq = %d", target);
    } else {
      target = (p_cb->sch_mode & 0x80) ? b.high : b.low;
    }
    p_cb->cur_freq = target;
    bta_fm_sch_tune_op(1, target);
    return;
  }
  if (p_cb->combo_sch && bta_fm_pass_efreq(p_cb->cur_freq) == 0 && p_cb->cur_freq != p_cb->combo_end) {
    if (bta_trc_on(5))
      LogMsg(kDbg, "go one more time cur_freq %d, start %d, end %d", p_cb->cur_freq, p_cb->combo_start, p_cb->combo_end);
    p_cb->pending_evt = BTA_FM_SEARCH_EVT;
    // The search finishes on the end frequency. cur_freq now equals combo_end, so this branch
    // cannot be taken a second time for the same search.
    p_cb->cur_freq = p_cb->combo_end;
    bta_fm_sch_tune_op(1, p_cb->combo_end);
    return;
  }
  if (p_cb->status == BTA_FM_OK) {
    // start_step cleared this flag and stopped the update timer; a successful search sets it again
    // and resumes the upkeep.
    p_cb->live_flags |= 0x10;
    bta_fm_update_maint(p_cb->intr_mask);
  }
  if (unmute) {
    bta_fm_vnd_cmd_write_2b(0x05, static_cast<uint16_t>(p_cb->aud_ctrl & ~0x02), 0x88);
  } else {
    if (bta_trc_on(5)) LogMsg(kDbg, "really finish");
    p_cb->pending_evt |= 0x80;
    // With the audio left muted there is no register write whose completion would finish the
    // search, so the completion event is posted here.
    bta_fm_post_msg(BTA_FM_VSC_CMPL_EVT, nullptr);
  }
}

// The level picks the starting point: 1 the middle of the band, 0 a point 500 below the top, and
// any other value the bottom. For a band from 23500 to 44000 these are 33750, 43500 and 23500.
void bta_fm_do_nfe(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const tBTA_FM_REGION_CFG& b = band(p_cb);
  const uint16_t level = p_data->hdr.layer_specific;
  uint16_t f = b.low;
  if (level == 1) {
    f = static_cast<uint16_t>(b.low + (b.high - b.low) / 2);
  } else if (level == 0) {
    f = static_cast<uint16_t>(b.high - 500);
  }
  if (bta_trc_on(5)) LogMsg(kDbg, "NLE starting from frequency = %d", f);
  p_cb->pending_evt = BTA_FM_NFL_EVT;
  bta_fm_vnd_cmd_write_1b(0xFC, 2, 0);
  bta_fm_vnd_cmd_write_1b(0xFE, 0, BTA_FM_CHK_EXAM);
  // Same layout as in a normal search: 0xB2 is the upward bit plus a threshold of 50.
  bta_fm_vnd_cmd_write_1b(0x07, 0xB2, BTA_FM_CHK_EXAM);
  start_step(p_cb, f);
}

// Averages the weak readings found between stations. Larger converted values mean weaker signals,
// and readings count when they form a flat stretch after a stronger one or a single dip between
// two stronger ones.
uint8_t bta_fm_start_nfe(const uint8_t* p_samples, uint16_t count) {
  // The huge start values keep the first samples from looking like a dip or a flat stretch before
  // real neighbours exist.
  int32_t s0 = 0x55555555, s1 = 0x55555555, s2 = 0x55555555;
  int32_t n = 0, sum = 0;
  bool plateau = false, hole = false;
  for (uint16_t i = 0; i < count; ++i) {
    // A raw value of 38 becomes (128 - 38) * 100 = 9000; the factor keeps two decimals for the
    // average.
    const int32_t v = (128 - (p_samples[i] & 0x7F)) * 100;
    const int32_t d_prev = std::abs(s1 - s0);
    const int32_t d_new = std::abs(v - s0);
    s2 = s1;
    s1 = s0;
    s0 = v;
    hole = false;
    const int32_t m = s1 - 300;
    int32_t cand = 0;
    // With 7000, 9000, 9100 the last two differ by less than 300 and the first is clearly
    // stronger, so a flat stretch begins and 9000 is taken.
    if (d_new < 300 && s2 < m) plateau = true;
    if (d_prev < 300 && v < m) {
      cand = plateau ? s1 : 0;
      plateau = hole = false;
    }
    // With 7000, 9000, 7000 the middle value is weaker than both neighbours by more than 300 and
    // is taken as a dip.
    if (s2 < m && s0 < m) {
      plateau = false;
      hole = true;
    }
    if (plateau || hole) cand = s1;
    // Readings stronger than 8000 are left out, as are those more than 999 below the running
    // average, so a weak station does not distort the result.
    if (cand >= 8000 && (n == 0 || cand >= sum / n - 999)) {
      sum += cand;
      ++n;
      if (bta_trc_on(5)) LogMsg(kDbg, "taking RSSI sample [%d] = %d", n, cand);
    }
  }
  // The mean is cut to whole units: 9000 and 9150 give 90. Without any usable reading the result
  // is 93, which also avoids dividing by zero.
  const uint8_t nfl = n == 0 ? 93 : static_cast<uint8_t>(sum / n / 100);
  if (bta_trc_on(5)) LogMsg(kDbg, "finding sample# = %d noise floor = %d [%d]", n, nfl, sum);
  return nfl;
}
