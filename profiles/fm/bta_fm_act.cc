// FM receiver actions: enable and disable, tuning, the end of every tune,
// search and jump, audio settings, RDS switches, periodic signal updates.
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/fm/bta_fm_int.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/bt_trace.h"

namespace {

// Turns the user's requests into register reads and writes and takes the receiver from power-up to
// power-down. An action usually notes the running operation in pending_evt, updates the control
// block's copy of a setting, then issues its commands; several requests that change nothing, and
// refused ones, finish through bta_fm_end_now instead. Power-up passes from bta_fm_enable through
// the hardware callback to bta_fm_init_delay. A tune starts in bta_fm_sch_tune_op and is wound up
// in bta_fm_cur_freq, which lets the periodic updates resume. Those updates lead to
// bta_fm_live_update, which can post the start of an alternate-frequency pass: pick a candidate,
// pause, jump, complete.
constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
// Register 0x01 values by audio mode 0 to 3. Region 2 adds 1 to the entry, so mode 0 gives 2 or 3,
// the same values band_reg returns.
constexpr uint8_t kAudModeReg[4] = {0x02, 0x0C, 0x08, 0x0A};
// Indexed by bit 4 of the scan step: clear gives 100, set gives 50.
constexpr uint16_t bta_fm_sch_step_size[2] = {100, 50};

// The hardware callback receives an event and no context, so bta_fm_enable leaves the control
// block here for it, and bta_fm_disable_cmpl takes it away again.
tBTA_FM_CB* p_hw_cb = nullptr;

// These two chip versions select the band through register 0x01 alone; the search boundary is
// written for the others.
bool old_chip(const tBTA_FM_CB* p_cb) { return p_cb->chip_ver == 0x410B || p_cb->chip_ver == 0x2222; }
// Indexes the table without a check, so region has to stay within 0 to 4; bta_fm_enable and
// bta_fm_set_region both see to that before storing it.
const tBTA_FM_REGION_CFG& band(const tBTA_FM_CB* p_cb) { return bta_fm_cfg.region[p_cb->region]; }
uint8_t band_reg(const tBTA_FM_CB* p_cb) { return p_cb->region == 2 ? 3 : 2; }

// Second stage of the enable, run once the hardware reports it is on. It unregisters itself first,
// which is why bta_fm_disable_cmpl has to register it again before asking for power-down.
void bta_fm_sys_hw_cback(uint8_t event) {
  if (event != BTA_SYS_HW_ON_EVT) {
    if (bta_trc_on(5)) LogMsg(kWarn, " --- ignored event");
    return;
  }
  bta_sys_hw_unregister(BTA_SYS_HW_FMRX);
  tBTA_FM_CB* p_cb = p_hw_cb;
  if (p_cb == nullptr) {
    LogMsg(kWarn, "bta_fm_sys_hw_cback: no control block remembered");
    p_cb = &bta_fm_cb;
  }
  bta_fm_get_chipversion();
  bta_fm_vnd_cmd_write_1b(0x00, (p_cb->func_mask & (BTA_FM_RDS_BIT | BTA_FM_RBDS_BIT)) ? 3 : 1, 0);
  // With a configured delay, the rest of the set-up waits for the timer event; otherwise
  // bta_fm_init_delay runs straight away.
  if (bta_fm_cfg.enable_delay > 0) {
    bta_sys_start_timer(&p_cb->flag_tmr, BTA_FM_ENABLE_TOUT_EVT, bta_fm_cfg.enable_delay);
  } else {
    bta_fm_init_delay(p_cb, nullptr);
  }
}

// The hardware-error recovery takes the receiver down and asks for it again
// without a callback; that request meets the running disable and is dropped.
void recovery_enable() { BTA_FmEnable(0, nullptr, 0); }
const tBTA_SYS_HW_RECOVERY bta_fm_recovery = {BTA_FmDisable, recovery_enable};

}  // namespace

// A request while already enabled is dropped without a callback. Otherwise the whole block is
// wiped first, so a null callback or a zero mask or id in the message simply leaves the field at
// zero. The callback pointer may therefore be null, and code that calls it has to test it.
void bta_fm_api_enable(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  if (p_cb->enabled) return;
  std::memset(p_cb, 0, sizeof(*p_cb));
  p_cb->state = BTA_FM_ACTIVE_ST;
  p_cb->enabled = 1;
  if (p_data->enable.p_cback != nullptr) p_cb->p_cback = p_data->enable.p_cback;
  if (p_data->enable.func_mask != 0) p_cb->func_mask = p_data->enable.func_mask;
  if (p_data->enable.app_id != 0) p_cb->app_id = p_data->enable.app_id;
  bta_fm_sm_execute(p_cb, BTA_FM_INT_ENABLE_EVT, p_data);
}

void bta_fm_enable(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  // Default weak-signal threshold, used by the alternate-frequency code when the user's record
  // gives 0. It is a magnitude, so 85 is a stronger signal than 90.
  p_cb->rssi_thresh = 85;
  p_cb->snr_crit = 32;
  // Five regions exist; a larger index takes the first.
  p_cb->region = static_cast<uint8_t>(p_cb->func_mask & BTA_FM_REGION_MASK);
  // The mask lets values up to 7 through: a func_mask of 0x16 yields 6, which becomes region 0
  // here.
  if (p_cb->region > 4) p_cb->region = 0;
  // 0xFF matches none of the search modes, which marks that no search has been set up yet.
  p_cb->sch_mode = 0xFF;
  p_cb->pending_evt = BTA_FM_ENABLE_EVT;
  p_cb->volume = 256;
  // Held in register form, which is the frequency in kHz less 64000, so the band limits can be
  // compared with it directly.
  p_cb->cur_freq = band(p_cb).low;
  p_cb->nfloor = 93;
  // Must be set before the hardware request, because the callback that answers it looks the block
  // up here.
  p_hw_cb = p_cb;
  bta_sys_hw_register(BTA_SYS_HW_FMRX, bta_fm_sys_hw_cback);
  bta_sys_hw_recovery_register(BTA_SYS_HW_FMRX, &bta_fm_recovery);
  bta_sys_hw_request(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_FMRX);
}

// Last stage of the enable, entered from the delay timer or directly from the hardware callback;
// stopping the timer suits both. It writes the RDS or RBDS choice, the band and the audio control
// word, and only then registers for the chip's vendor events.
void bta_fm_init_delay(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  bta_sys_stop_timer(&p_cb->flag_tmr);
  bta_fm_vnd_cmd_write_1b(0x02, (p_cb->func_mask & BTA_FM_RBDS_BIT) ? 3 : 2, 0);
  p_cb->aud_mode = 0;
  if (old_chip(p_cb)) {
    // Three ways to set the band, repeated in bta_fm_set_region: old chips take the register value
    // alone, regions 3 and 4 take explicit limits, and regions 0 to 2 have the limits zeroed
    // before the register value is written.
    bta_fm_vnd_cmd_write_1b(0x01, band_reg(p_cb), 0);
  } else if (p_cb->region >= 3) {
    bta_fm_write_search_boundary(band(p_cb).high, band(p_cb).low, 0);
  } else {
    bta_fm_write_search_boundary(0, 0, BTA_FM_CHK_EXAM);
    bta_fm_vnd_cmd_write_1b(0x01, band_reg(p_cb), 0);
  }
  bta_fm_vnd_cmd_read(0x4D, 0, 1);
  p_cb->aud_path = 0;
  // Adds bits 0, 2 and 3 to the region's own value. Bit 0 is the one bta_fm_cfg_blend_mute clears
  // to drop soft mute. From here on aud_ctrl is the copy of register 0x05 that later actions edit
  // bit by bit.
  p_cb->aud_ctrl = static_cast<uint16_t>(band(p_cb).aud_ctrl | 0x0D);
  bta_fm_vnd_cmd_write_2b(0x05, p_cb->aud_ctrl, 0x88);
  BTM_RegisterForVSEvents(bta_fm_rcv_intrp_cback, TRUE);
}

// Starts the shutdown: bit 0x80 of the PCM register is cleared if set, then audio control is
// reduced to the mute bit, and register 0x00, given 1 or 3 at power-up, is zeroed last.
// bta_fm_disable_cmpl does the rest.
void bta_fm_disable(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  BTA_FMclearMargin();  // in the protocol task, which owns the margins
  p_cb->pending_evt = BTA_FM_DISABLE_EVT;
  if (p_cb->pcm_reg & 0x80) {
    p_cb->pcm_reg &= 0x7F;
    bta_fm_vnd_cmd_write_1b(0x4D, p_cb->pcm_reg, 0);
  }
  p_cb->aud_ctrl = 2;
  bta_fm_vnd_cmd_write_2b(0x05, 2, BTA_FM_CHK_EXAM);
  bta_fm_vnd_cmd_write_1b(0x00, 0, 0x88);
  p_cb->aud_path = 0;
}

// Finishes the shutdown. The timers live inside the block that is wiped at the end, so they have
// to be stopped first, and the user's callback runs while the block still holds its status.
void bta_fm_disable_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  bta_sys_stop_timer(&p_cb->upd_tmr);
  bta_sys_stop_timer(&p_cb->flag_tmr);
  bta_sys_stop_timer(&p_cb->rds_tmr);
  bta_sys_stop_timer(&p_cb->af_cb.ber_tmr);
  bta_sys_stop_timer(&p_cb->end_tmr);
  tBTA_FM d{};
  d.status = p_cb->status;
  tBTA_FM_CBACK* cb = p_cb->p_cback;
  if (cb != nullptr) cb(BTA_FM_DISABLE_EVT, &d);
  BTM_RegisterForVSEvents(bta_fm_rcv_intrp_cback, FALSE);
  bta_sys_hw_register(BTA_SYS_HW_FMRX, bta_fm_sys_hw_cback);
  bta_sys_hw_request(BTA_SYS_API_DISABLE_EVT, BTA_SYS_HW_FMRX);
  std::memset(p_cb, 0, sizeof(*p_cb));
  p_hw_cb = nullptr;
}

// Shared start of a tune or search. The frequency and the interrupt mask with its 15000 timeout
// are issued before register 0x09, because that write starts the operation and its outcome has to
// find the interrupt enabled.
void bta_fm_sch_tune_op(uint8_t mode, uint16_t freq) {
  bta_fm_cb.intr_flags |= BTA_FM_INTR_OP;
  bta_fm_vnd_cmd_write_2b(0x0A, freq, 0);
  bta_fm_set_mask(3, 0, BTA_FM_RDS_FLAG_TOUT_EVT, 15000);
  bta_fm_vnd_cmd_write_1b(0x09, mode, BTA_FM_CHK_EXAM);
}

// Checks the request against the region's limits in register form. By the conversion used in
// bta_fm_af_jump, 8750 becomes 8750 * 10 - 64000 = 23500. Anything under 6400 is refused
// separately, since its offset would be negative.
void bta_fm_tune_freq(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  BTA_FMclearMargin();  // in the protocol task, which owns the margins
  p_cb->pending_evt = BTA_FM_TUNE_EVT;
  const uint16_t f = p_data->tune.freq;
  const uint16_t r = bta_fm_to_reg(f);
  if (f < 6400 || r < band(p_cb).low || r > band(p_cb).high) {
    LogMsg(kErr, "Frequency(%d) Converted: %u  out of range", f, r);
    LogMsg(kErr, "low = %d high = %d", band(p_cb).low, band(p_cb).high);
    p_cb->status = BTA_FM_ERR_FREQ;
    bta_fm_end_now(p_cb);
    return;
  }
  p_cb->cur_freq = r;
  // Clearing 0x10 makes bta_fm_update_maint do nothing while the tune runs; bta_fm_cur_freq sets
  // it again on success.
  p_cb->live_flags &= static_cast<uint8_t>(~0x10);
  p_cb->intr_flags |= BTA_FM_INTR_MASK_PENDING;
  bta_fm_sch_tune_op(1, r);
}

// A timeout takes the same closing path as an interrupt, with the status telling the two apart, so
// the user still gets an end to the operation.
void bta_fm_flag_tout(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  bta_sys_stop_timer(&p_cb->flag_tmr);
  p_cb->status = BTA_FM_FLAG_TOUT;
  bta_fm_cur_freq(p_cb, p_data);
}

// Closes a tune, search, jump or noise-floor run by queuing the reads its result needs. The read
// of the frequency register 0x0A comes last and carries 0x80, unlike the reads before it.
void bta_fm_cur_freq(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  if (p_cb->pending_evt == BTA_FM_AF_JMP_EVT && p_cb->status != BTA_FM_OK) {
    tBTA_FM_AF_CB& af = p_cb->af_cb;
    // A failed jump is given one extra wait: the first entry sets 0x20, starts a timer of 100 and
    // returns, and the next entry finds 0x20 set, clears it with the jump-issued bit 0x40, and
    // carries on.
    if (!(af.cmpl & 0x20)) {
      bta_sys_start_timer(&p_cb->flag_tmr, BTA_FM_ENABLE_TOUT_EVT, 100);
      af.cmpl |= 0x20;
      return;
    }
    bta_sys_stop_timer(&p_cb->flag_tmr);
    af.cmpl &= static_cast<uint8_t>(~0x60);
    bta_fm_vnd_cmd_read(0x90, 0, 1);
  }
  if (p_cb->pending_evt == BTA_FM_SEARCH_EVT && ((p_cb->sch_mode & 0x01) || p_cb->region == 3)) {
    // Five bytes for each preset, with a length that is cut to eight bits: 20 presets ask for 100
    // bytes, and 51 is the largest count that fits.
    bta_fm_vnd_cmd_read(0xFF, 0, static_cast<uint8_t>((bta_fm_cfg.max_presets * 5) & 0xFF));
  }
  if (p_cb->pending_evt == BTA_FM_NFL_EVT) bta_fm_vnd_cmd_read(0xFF, 0, 200);
  // A search is left out here, so the updates and the interrupt mask are not restored from this
  // point for it.
  if (p_cb->status == BTA_FM_OK && p_cb->pending_evt != BTA_FM_SEARCH_EVT) {
    p_cb->live_flags |= 0x10;
    bta_fm_update_maint(p_cb->intr_mask);
  }
  bta_fm_vnd_cmd_read(0x0F, 0, 1);
  bta_fm_vnd_cmd_read(0x0A, 0x80, 2);
}

// Edits bit 0x02 of the aud_ctrl copy and writes the whole word, so the path, de-emphasis and
// soft-mute bits keep their values.
void bta_fm_mute_aud(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_MUTE_AUD_EVT;
  if (p_data->mute.on) {
    p_cb->aud_ctrl |= 0x02;
  } else {
    p_cb->aud_ctrl &= static_cast<uint16_t>(~0x02);
  }
  bta_fm_vnd_cmd_write_2b(0x05, p_cb->aud_ctrl, 0x88);
}

void bta_fm_set_aud_mode(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_AUD_MODE_EVT;
  const uint8_t mode = static_cast<uint8_t>(p_data->hdr.layer_specific);
  if (mode == p_cb->aud_mode) {
    bta_fm_end_now(p_cb);
    return;
  }
  p_cb->aud_mode = mode;
  // In region 2, mode 1 gives 0x0C + 1 = 0x0D. A mode of 4 or more takes 0x0A, which keeps the
  // table index in range.
  const uint8_t v = static_cast<uint8_t>((mode < 4 ? kAudModeReg[mode] : 0x0A) + (p_cb->region == 2 ? 1 : 0));
  bta_fm_vnd_cmd_write_1b(0x01, v, 0x88);
}

void bta_fm_set_audio_path(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_AUD_PATH_EVT;
  uint8_t path = static_cast<uint8_t>(p_data->hdr.layer_specific);
  if (path == p_cb->aud_path) {
    bta_fm_end_now(p_cb);
    return;
  }
  // Path bit 0x04 needs bit 0x80 of the PCM register and also forces path bit 0x02. Path 5 thus
  // becomes 7, and both 0x20 and 0x10 are set in aud_ctrl. The PCM register is written only when
  // its bit changes.
  if (path & 0x04) {
    if (!(p_cb->pcm_reg & 0x80)) {
      p_cb->pcm_reg |= 0x80;
      bta_fm_vnd_cmd_write_1b(0x4D, p_cb->pcm_reg, BTA_FM_CHK_EXAM);
    }
    path |= 0x02;
  } else if (p_cb->pcm_reg & 0x80) {
    p_cb->pcm_reg &= 0x7F;
    bta_fm_vnd_cmd_write_1b(0x4D, p_cb->pcm_reg, BTA_FM_CHK_EXAM);
  }
  p_cb->aud_ctrl = static_cast<uint16_t>((p_cb->aud_ctrl & ~0x30) | ((path & 0x02) ? 0x20 : 0) | ((path & 0x01) ? 0x10 : 0));
  bta_fm_vnd_cmd_write_2b(0x05, p_cb->aud_ctrl, 0x88);
  p_cb->aud_path = path;
}

void bta_volume_ctrl(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_VOLUME_EVT;
  const uint16_t v = p_data->hdr.layer_specific;
  // 256 is the loudest legal value and is accepted. The register is read back after the write, and
  // that read ends the operation.
  if (v > 256) {
    LogMsg(kErr, "Illegal parameter value for Volume Control.");
    p_cb->status = BTA_FM_ERR_PARAM;
    bta_fm_end_now(p_cb);
    return;
  }
  bta_fm_vnd_cmd_write_2b(0xF8, v, 0);
  bta_fm_vnd_cmd_read(0xF8, 0x80, 2);
}

void bta_fm_set_deemphasis(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_SET_DEEMPH_EVT;
  const uint16_t tc = p_data->hdr.layer_specific;
  // tc is compared in register form, 0 or 0x40, so no command is sent when the bit already has the
  // wanted state.
  if (tc == (p_cb->aud_ctrl & 0x40)) {
    bta_fm_end_now(p_cb);
    return;
  }
  p_cb->aud_ctrl = static_cast<uint16_t>(tc ? (p_cb->aud_ctrl | 0x40) : (p_cb->aud_ctrl & ~0x40));
  bta_fm_vnd_cmd_write_2b(0x05, p_cb->aud_ctrl, 0x88);
}

void bta_fm_set_region(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_SET_REGION_EVT;
  const uint16_t rg = p_data->hdr.layer_specific;
  if (rg == p_cb->region) {
    bta_fm_end_now(p_cb);
    return;
  }
  // Refusing values above 4 protects the table lookup in band.
  if (rg > 4) {
    p_cb->status = BTA_FM_ERR_PARAM;
    bta_fm_end_now(p_cb);
    return;
  }
  // Must come before the calls below, as band and band_reg both read the region from the control
  // block.
  p_cb->region = static_cast<uint8_t>(rg);
  if (old_chip(p_cb)) {
    bta_fm_vnd_cmd_write_1b(0x01, band_reg(p_cb), 0x88);
  } else if (rg >= 3) {
    bta_fm_write_search_boundary(band(p_cb).high, band(p_cb).low, 0x88);
  } else {
    bta_fm_write_search_boundary(0, 0, BTA_FM_CHK_EXAM);
    bta_fm_vnd_cmd_write_1b(0x01, band_reg(p_cb), 0x88);
  }
}

void bta_fm_cfg_blend_mute(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_CFG_BLEND_MUTE_EVT;
  tBTA_FM_BLEND_MUTE rec = p_data->blend.record;
  // A start_mute of 255 asks for no soft mute. It is replaced by 0 before the range check, which
  // would otherwise refuse it for exceeding 63, and remembered so that bit 0 of aud_ctrl can be
  // cleared.
  const bool no_soft_mute = rec.start_mute == 255;
  if (no_soft_mute) rec.start_mute = 0;
  if (rec.start_snr > 63 || rec.stop_snr > 63 || rec.start_mute > 63 || rec.mute_rate > 63) {
    LogMsg(kErr, "Illegal parameter value for Blend/soft mute configurations.");
    p_cb->status = BTA_FM_ERR_PARAM;
    bta_fm_end_now(p_cb);
    return;
  }
  if (no_soft_mute) {
    p_cb->aud_ctrl &= static_cast<uint16_t>(~0x01);
    bta_fm_vnd_cmd_write_2b(0x05, p_cb->aud_ctrl, BTA_FM_CHK_EXAM);
  }
  p_cb->blend_mute = rec;
  bta_fm_vnd_cmd_write_2b(0xF9, 0, 0x88);  // the 8 bytes are taken from the control block when sent
}

void bta_fm_set_step(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_SCAN_STEP_EVT;
  p_cb->scan_step = static_cast<uint8_t>(p_data->hdr.layer_specific);
  // On this chip the step is kept in dual_scan and no register is written. The others get the step
  // size in register 0xFD: a step of 0x10 picks 50, and 0x00 picks 100.
  if (p_cb->chip_ver == 0x2222) {
    p_cb->dual_scan = p_cb->scan_step;
    bta_fm_end_now(p_cb);
    return;
  }
  bta_fm_vnd_cmd_write_2b(0xFD, bta_fm_sch_step_size[(p_cb->scan_step >> 4) & 1], 0x88);
  p_cb->dual_scan = 0;
}

void bta_fm_chg_rds_type(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_RDS_TYPE_EVT;
  const uint16_t type = p_data->hdr.layer_specific;
  // A switch happens only when the opposite bit is set. If the wanted type is already active, or
  // neither bit was enabled, the operation ends without a command.
  if (type == 0 && (p_cb->func_mask & BTA_FM_RBDS_BIT)) {
    p_cb->func_mask = static_cast<uint8_t>((p_cb->func_mask & ~BTA_FM_RBDS_BIT) | BTA_FM_RDS_BIT);
    bta_fm_vnd_cmd_write_1b(0x02, 2, 0x88);
  } else if (type == 1 && (p_cb->func_mask & BTA_FM_RDS_BIT)) {
    p_cb->func_mask = static_cast<uint8_t>((p_cb->func_mask & ~BTA_FM_RDS_BIT) | BTA_FM_RBDS_BIT);
    bta_fm_vnd_cmd_write_1b(0x02, 3, 0x88);
  } else {
    bta_fm_end_now(p_cb);
  }
}

// Turns RDS reception on or off. intr_mask is changed before the final bta_fm_set_mask, which
// sends it in both cases; the stop at the top keeps a read timer from outliving a switch-off.
void bta_fm_rds_on(tBTA_FM_CB* p_cb, bool on) {
  bta_sys_stop_timer(&p_cb->rds_tmr);
  if (on) {
    bta_fm_co_init((p_cb->func_mask & BTA_FM_RBDS_BIT) ? 1 : 0);
    bta_fm_vnd_cmd_write_1b(0x14, bta_fm_cfg.rds_wline, 0);
    bta_fm_vnd_cmd_read(0x80, 0, 240);
    p_cb->intr_mask |= BTA_FM_FLG_RDS_WLINE;
    if (bta_fm_cfg.rds_read_period > 0)
      bta_sys_start_timer(&p_cb->rds_tmr, BTA_FM_RDS_READ_TOUT_EVT, bta_fm_cfg.rds_read_period);
  } else {
    bta_fm_co_close();
    p_cb->intr_mask &= static_cast<uint16_t>(~BTA_FM_FLG_RDS_WLINE);
  }
  bta_fm_set_mask(p_cb->intr_mask, 0x88, 0, 0);
}

void bta_fm_set_rds_mode(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_RDS_MODE_EVT;
  if (!(p_cb->func_mask & (BTA_FM_RDS_BIT | BTA_FM_RBDS_BIT))) {
    p_cb->status = BTA_FM_ERR_NO_RDS;
    bta_fm_end_now(p_cb);
    return;
  }
  const uint8_t mode = static_cast<uint8_t>((p_data->rds_mode.rds_on ? 0x01 : 0) | (p_data->rds_mode.af_on ? 0x10 : 0));
  // A repeated request is skipped only with AF off. With AF on it may bring a new frequency list,
  // so it is always loaded.
  if (mode == p_cb->rds_mode && !p_data->rds_mode.af_on) {
    bta_fm_end_now(p_cb);
    return;
  }
  tBTA_FM_AF_INFO info{};
  std::memcpy(&info, p_data->rds_mode.af_info, sizeof(info));
  bta_fm_af_switch(p_cb, p_data->rds_mode.af_on != 0, &info);
  // Has to be worked out before rds_mode is overwritten. When just the AF half changed, no
  // register command follows, so the operation is ended here.
  const bool rds_change = (mode & 0x01) != (p_cb->rds_mode & 0x01);
  p_cb->rds_mode = mode;
  if (rds_change) {
    bta_fm_rds_on(p_cb, (mode & 0x01) != 0);
  } else {
    bta_fm_end_now(p_cb);
  }
}

void bta_fm_read_rds(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  p_cb->pending_evt = BTA_FM_RDS_UPD_EVT;
  // A user's read ends with the data itself. For other callers, which may pass null, the interrupt
  // mask is written again after the read.
  if (p_data != nullptr && p_data->hdr.event == BTA_FM_API_READ_RDS_EVT) {
    bta_fm_vnd_cmd_read(0x80, 0x80, 240);
  } else {
    bta_fm_vnd_cmd_read(0x80, 0, 240);
    bta_fm_set_mask(p_cb->intr_mask, 0x88, 0, 0);
  }
}

void bta_fm_restart_rds_read_timer(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  if ((p_cb->rds_mode & 1) && bta_fm_cfg.rds_read_period > 0)
    bta_sys_start_timer(&p_cb->rds_tmr, BTA_FM_RDS_READ_TOUT_EVT, bta_fm_cfg.rds_read_period);
}

// Keeps the periodic update going. In live_flags, 0x01 means the user wants audio data, 0x02 that
// AF following is on, and 0x10 that a station is tuned; without 0x10 nothing happens. restore_mask
// is just tested for zero, and the value written is the block's own intr_mask.
void bta_fm_update_maint(uint16_t restore_mask) {
  tBTA_FM_CB* p_cb = &bta_fm_cb;
  if (!(p_cb->live_flags & 0x10)) return;
  if (restore_mask != 0) bta_fm_vnd_cmd_write_2b(0x10, p_cb->intr_mask, 0);
  bta_sys_stop_timer(&p_cb->upd_tmr);
  if ((p_cb->live_flags & 0x03) && bta_fm_cfg.poll_interval > 0)
    bta_sys_start_timer(&p_cb->upd_tmr, BTA_FM_UPD_TOUT_EVT, bta_fm_cfg.poll_interval);
}

void bta_fm_update_aud_data(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  p_cb->pending_evt = BTA_FM_AUD_DATA_EVT;
  bta_fm_vnd_cmd_read(0x0F, 0, 1);
  if (p_cb->live_flags & 0x03) bta_fm_vnd_cmd_read(0xDF, 0, 1);
  bta_fm_set_mask(p_cb->intr_mask, 0x88, 0, 0);
}

// Handles both the user's switch for audio data and fresh readings. The jump decision updates
// filters and counters each time it is called, so it is placed last in the condition and runs only
// with AF on and a PI code known.
void bta_fm_live_update(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  if (p_data != nullptr && p_data->hdr.event == BTA_FM_API_AUD_DATA_EVT) {
    if (p_data->hdr.layer_specific != 0) {
      p_cb->live_flags |= 0x01;
    } else {
      p_cb->live_flags &= static_cast<uint8_t>(~0x01);
    }
  }
  if ((p_cb->live_flags & 0x02) && p_cb->af_cb.pi_code != 0 &&
      bta_fm_af_jump_decision(&p_cb->af_cb, p_cb->rssi, p_cb->snr)) {
    LogMsg(kDbg, "Start Jump Attempt");
    bta_sys_stop_timer(&p_cb->af_cb.ber_tmr);
    // Posted rather than called, so the jump starts as an event of its own after this update is
    // finished.
    bta_fm_post_msg(BTA_FM_INT_AF_JUMP_EVT, nullptr);
  }
  bta_fm_update_maint(0);
  // A real reading gives an RSSI of 1 to 128, so 0 means none has arrived since the enable.
  if (p_cb->rssi != 0 && (p_cb->live_flags & 0x01) && p_cb->p_cback != nullptr) {
    tBTA_FM d{};
    d.audio_data.status = p_cb->status;
    d.audio_data.rssi = p_cb->rssi;
    d.audio_data.audio_mode = static_cast<uint8_t>(p_cb->stereo | (p_cb->aud_mode == 0 ? 0x04 : 0));
    d.audio_data.snr = p_cb->snr;
    p_cb->p_cback(BTA_FM_AUD_DATA_EVT, &d);
  }
}

// ---- alternate-frequency following ------------------------------------------

void bta_fm_af_switch(tBTA_FM_CB* p_cb, bool on, const tBTA_FM_AF_INFO* p_info) {
  p_cb->pending_evt |= 0x80;
  // Needed before the reset below, which overwrites the block that holds this timer.
  bta_sys_stop_timer(&p_cb->af_cb.ber_tmr);
  if (on) {
    LogMsg(kDbg, "turn ON AF timer");
    p_cb->af_cb = {};
    if (p_info != nullptr) bta_fm_af_load(&p_cb->af_cb, *p_info, p_cb->rssi_thresh);
    p_cb->live_flags |= 0x02;
    if (!p_cb->upd_tmr.in_use) bta_fm_update_maint(0);
  } else {
    LogMsg(kDbg, "turn off AF timer");
    p_cb->live_flags &= static_cast<uint8_t>(~0x02);
    // 0x11 means tuned with the user's audio data still wanted; in that case the shared update
    // timer must go on running.
    if (p_cb->live_flags != 0x11) bta_sys_stop_timer(&p_cb->upd_tmr);
  }
}

// Prepares a jump: loads the PI code to match and the signal thresholds, then waits for an audio
// pause with a timeout of 100. The margin flag set here makes bta_fm_af_jump_decision hold off
// later jumps for a number of readings.
void bta_fm_af_w4_pause(tBTA_FM_CB* p_cb, uint16_t pi) {
  p_cb->intr_flags |= BTA_FM_INTR_MASK_PENDING;
  bta_fm_vnd_cmd_write_2b(0x1A, pi, 0);
  bta_fm_vnd_cmd_write_2b(0x1C, 0xFFFF, 0);  // match the whole PI
  bta_fm_vnd_cmd_write_1b(0x07, p_cb->af_cb.rssi_thresh, BTA_FM_CHK_EXAM);
  bta_fm_vnd_cmd_write_1b(0x08, p_cb->snr != 0 ? static_cast<uint8_t>(p_cb->snr) : 8, 0);
  bta_fm_vnd_cmd_write_1b(0x04, 3, 0);  // pause the audio
  bta_fm_set_mask(BTA_FM_FLG_AUD_PAUSE, 0, BTA_FM_AUD_PAUSE_EVT, 100);
  bta_fm_af_margin.af_margin = 1;
  // Posting the event at once means the jump need not wait for a real pause. A pause interrupt
  // that comes later is turned away by bit 0x40 in bta_fm_af_jump.
  bta_fm_post_msg(BTA_FM_AUD_PAUSE_EVT, nullptr);
}

void bta_fm_find_af(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  p_cb->pending_evt = BTA_FM_AF_JMP_EVT;
  LogMsg(kDbg, "af list number in the fm stack %d", af.num_af);
  // An untouched list marks a new pass, so the insertion points of the previous ranking are
  // dropped.
  if (af.unsorted == af.num_af) af.last_oshi_idx = af.last_rssi_idx = 0;
  // Back from register form to 10 kHz units: (23500 + 64000) / 10 = 8750.
  const uint16_t cur = static_cast<uint16_t>((p_cb->cur_freq + 64000u) / 10);
  // Tries one candidate for each call. Entries equal to the current frequency are moved back by
  // the ranking, which also lowers unsorted, and that is what ends the loop.
  while (af.unsorted != 0) {
    if (af.af_list[0] == cur) {
      LogMsg(kDbg, "bta_fm_find_af ===> find duplicate frequency");
      bta_fm_rank_af_list(&af);
      continue;
    }
    p_cb->status = BTA_FM_OK;
    bta_fm_af_w4_pause(p_cb, af.pi_code);
    if (!p_cb->af_muted) {
      // The mute bit goes into the written value and not into aud_ctrl; af_muted keeps later
      // attempts of the same pass from writing it again.
      bta_fm_vnd_cmd_write_2b(0x05, static_cast<uint16_t>(p_cb->aud_ctrl | 2), 0);
      p_cb->af_muted = 1;
    }
    return;
  }
  // Nothing left to try: the pass failed.
  p_cb->pending_evt |= 0x80;
  p_cb->status = BTA_FM_ERR_PARAM;
  af.cmpl = 1;
  bta_fm_post_msg(BTA_FM_INT_CMPL_EVT, nullptr);
  bta_fm_af_pass_failed();
}

void bta_fm_af_jump(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  // 16 is the mark bta_fm_af_abort leaves, so a pause event still on its way cannot start a jump.
  if (af.af_fail == 16) {
    LogMsg(kDbg, "AF jump aborted");
    return;
  }
  if (af.cmpl & 0x40) return;  // the pause interrupt after the jump was issued
  p_cb->intr_flags |= BTA_FM_INTR_MASK_PENDING;
  bta_sys_stop_timer(&p_cb->flag_tmr);
  bta_fm_vnd_cmd_write_2b(0x0C, static_cast<uint16_t>(af.af_list[0] * 10u - 64000u), 0);
  bta_fm_set_mask(3, 0, BTA_FM_RDS_FLAG_TOUT_EVT, 15000);
  bta_fm_vnd_cmd_write_1b(0x09, 3, BTA_FM_CHK_EXAM);
  af.cmpl |= 0x40;
}

// Runs in two stages, told apart by bit 0x80 of cmpl. The first ranks the tried frequency and
// either asks for the next attempt or queues the clean-up; the second resets the AF state for a
// new pass and reports the end.
void bta_fm_jump_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  const uint16_t unmuted = static_cast<uint16_t>(p_cb->aud_ctrl & ~2);
  if (!(af.cmpl & 0x80)) {
    af.bad_cnt = 0;
    if (af.unsorted != 0) bta_fm_rank_af_list(&af);
    // Another attempt needs a failed jump, a signal that is still weak, and cmpl at 0. An
    // exhausted list or an abort sets cmpl to 1 and so stops the retries.
    if (p_cb->status > 1 && af.cmpl == 0 && bta_fm_filter_signal(&af, p_cb->rssi, p_cb->snr)) {
      bta_fm_post_msg(BTA_FM_AF_NEXT_ATMP_EVT, nullptr);
      return;
    }
    p_cb->pending_evt = BTA_FM_AF_JMP_EVT;
    p_cb->live_flags |= 0x10;
    af.cmpl |= 0x80;
    bta_fm_update_maint(p_cb->intr_mask);
    bta_fm_vnd_cmd_write_2b(0x1C, 0, BTA_FM_CHK_CMPL);
    bta_fm_vnd_cmd_write_2b(0x05, unmuted, 0);
    p_cb->af_muted = 0;
    if (bta_fm_af_margin.af_margin_disable_inAFFailure) bta_fm_af_margin.af_margin = 0;
    return;
  }
  // Making the whole list untried again is what lets bta_fm_find_af recognise the next call as a
  // new pass.
  af.unsorted = af.num_af;
  af.af_fail = 0;
  af.cmpl = 0;
  af.filt_ber = BTA_FM_AF_BER_SEED;
  af.filt_rssi = af.filt_snr = 0;
  bta_fm_int_cmpl(p_cb, nullptr);
  bta_fm_post_msg(BTA_FM_AF_JUMP_CMPL_EVT, nullptr);
  bta_fm_vnd_cmd_write_2b(0x05, unmuted, 0);
  p_cb->af_muted = 0;
}

void bta_fm_af_abort(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  tBTA_FM_AF_CB& af = p_cb->af_cb;
  // With 0x20 set, the timer is the extra wait begun in bta_fm_cur_freq and is left running;
  // otherwise it is the pause timeout and is stopped.
  if (!(af.cmpl & 0x20)) {
    bta_sys_stop_timer(&p_cb->flag_tmr);
    LogMsg(kDbg, "---- kill audio pause timer");
  }
  // A jump already issued ends with its own interrupt.
  if (!(af.cmpl & 0x40)) bta_fm_vnd_cmd_write_1b(0x09, 0, BTA_FM_CHK_EXAM | BTA_FM_CHK_CMPL);
  p_cb->status = BTA_FM_SCAN_ABORT;
  af.cmpl = 1;
  af.af_fail = 16;
}
