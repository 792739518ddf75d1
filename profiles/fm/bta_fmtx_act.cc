// FM transmitter actions: the register commands of every operation, their
// completions and interrupts, the best-channel search and the reports.
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/fm/bta_fmtx_int.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

// Holds the control block between the hardware request and the ready callback. A non-null value
// means that an enable is under way, and bta_fmtx_enable refuses a second one.
tBTA_FMTX_CB* p_hw_cb = nullptr;

// The op byte packs three things: the operation number in bits 0-3, a subtype in bits 4-6 and the
// issued mark in bit 7. Operation 4 with subtype 3 is 0x34, and 0xB4 once issued.
uint8_t op_num(const tBTA_FMTX_CB* p_cb) { return p_cb->op & 0x0F; }
uint8_t op_sub(const tBTA_FMTX_CB* p_cb) { return (p_cb->op >> 4) & 0x07; }
// Starting an operation also clears the issued mark, so answers cannot end it before its code says
// that everything has been sent.
void set_op(tBTA_FMTX_CB* p_cb, uint8_t num, uint8_t sub = 0) {
  p_cb->op = static_cast<uint8_t>((num & 0x0F) | ((sub & 0x07) << 4));
}
// Declares that no interrupt is awaited any more: the operation ends when the last outstanding
// command is answered.
void issued(tBTA_FMTX_CB* p_cb) { p_cb->op |= BTA_FMTX_OP_ISSUED; }
// A refusal: the operation completes at once with this status.
void complete_now(tBTA_FMTX_CB* p_cb, tBTA_FMTX_STATUS status) {
  // BTA_FMTX_OK leaves an earlier error in place, which lets a search finish early and still
  // report its failure.
  if (status != BTA_FMTX_OK) p_cb->status = status;
  // bta_fmtx_int_cmpl ignores an operation without this mark, so it must be set before the event
  // is handled.
  issued(p_cb);
  bta_fmtx_post_msg(BTA_FMTX_INT_CMPL_EVT, nullptr);
}

void report(tBTA_FMTX_CB* p_cb, tBTA_FMTX_EVT event, tBTA_FMTX* p_data) {
  if (p_cb->p_cback != nullptr) p_cb->p_cback(event, p_data);
}

// The region is used as a table index here and in low(), so it must stay within 0 to 2;
// bta_fmtx_enable and bta_fmtx_do_cfg enforce that.
uint16_t high(const tBTA_FMTX_CB* p_cb) { return BTA_FMTX_HIGH_BOUND[p_cb->region]; }
uint16_t low(const tBTA_FMTX_CB* p_cb) { return BTA_FMTX_LOW_BOUND[p_cb->region]; }

// Turns a negative level in two's complement into its magnitude: 0xB0 (-80) gives 80. The result
// lies between 1 and 128, so it is never 0, the value of an empty entry in the channel list.
uint8_t rssi_mag(uint8_t raw) { return static_cast<uint8_t>((128 - (raw & 0x7F)) & 0xFF); }

void free_list(tBTA_FMTX_CB* p_cb) {
  if (p_cb->p_bchnl != nullptr) GKI_freebuf(p_cb->p_bchnl);
  // Clearing the pointer makes a repeated call harmless and tells bchnl_cback and the 0xFF read
  // that there is no list.
  p_cb->p_bchnl = nullptr;
}

// A held request may own a second buffer, reached through a pointer inside the message, so that
// buffer has to be released before the message itself.
void free_queued(tBTA_FMTX_CB* p_cb) {
  if (p_cb->p_q_msg == nullptr) return;
  if (void** owned = bta_fmtx_msg_owned(p_cb->p_q_msg); owned != nullptr && *owned != nullptr) GKI_freebuf(*owned);
  GKI_freebuf(p_cb->p_q_msg);
  p_cb->p_q_msg = nullptr;
}

void stop_timers(tBTA_FMTX_CB* p_cb) {
  bta_sys_stop_timer(&p_cb->flag_tmr);
  bta_sys_stop_timer(&p_cb->notif_tmr);
  bta_sys_stop_timer(&p_cb->scan_tmr);
}

void sys_hw_cback(uint8_t event) {
  if (event != BTA_SYS_HW_ON_EVT) {
    if (bta_trc_on(5)) LogMsg(kDbg, " --- ignored event");
    return;
  }
  if (bta_trc_on(5)) LogMsg(kDbg, " bta_fm_sys_hw_cback: chip is ready");
  bta_sys_hw_unregister(BTA_SYS_HW_FMTX);
  tBTA_FMTX_CB* p_cb = p_hw_cb;
  if (p_cb == nullptr) {
    LogMsg(kErr, " bta_fmtx_enable_cback: ERROR, no bta_fm_init_fm_cb ");
    return;
  }
  // Taken over here, so a later enable is accepted again.
  p_hw_cb = nullptr;
  bta_fmtx_vnd_cmd_write_1b(0xAB, 1);
  // The chip gets time to start before any further registers are written. bta_fmtx_enable_cont,
  // which stops this same timer, writes the rest of the setup.
  bta_sys_start_timer(&p_cb->flag_tmr, BTA_FMTX_ENABLE_TOUT_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->enable_delay));
}

// The hardware-error recovery takes the transmitter down and asks for it
// again without a callback.
void recovery_enable() { BTA_FmtxEnable(nullptr); }
const tBTA_SYS_HW_RECOVERY bta_fmtx_recovery = {BTA_FmtxDisable, recovery_enable};

// The writes of one RDS update; false for an unknown type.
bool rds_update_writes(tBTA_FMTX_CB* p_cb, uint8_t type, const uint8_t* d) {
  switch (type) {
    case BTA_FMTX_RDST_RT: {
      tBTA_FMTX_RT rt;
      // The update arrives as plain bytes, so it is copied into a local structure to avoid
      // unaligned access.
      std::memcpy(&rt, d, sizeof(rt));
      const uint8_t n = rt.len < BTA_FMTX_RT_LEN ? rt.len : BTA_FMTX_RT_LEN;
      // Empty text changes neither the RDS type nor the text register.
      if (n == 0) {
        bta_fmtx_vnd_cmd_write_1b(0xB1, 2);
        break;
      }
      // rds_type is shared by several updates: bits 0-1 select the kind of text, 0 or 1 for static
      // or dynamic PS and 2 or 3 for radio text type A or B. Bits 2-6 hold the programme type and
      // must survive the change.
      p_cb->rds_type = static_cast<uint8_t>((p_cb->rds_type & ~3) | (rt.type_b ? 3 : 2));
      bta_fmtx_vnd_cmd_write_1b(0xA6, p_cb->rds_type);
      // Register 0x80 takes both radio text and PS, so the type goes out in 0xA6 before the
      // characters.
      bta_fmtx_vnd_cmd_write_1b(0xAF, 1);
      bta_fmtx_vnd_cmd_write_mb(0x80, n, rt.rt);
      break;
    }
    case BTA_FMTX_RDST_PS: {
      tBTA_FMTX_PS ps;
      std::memcpy(&ps, d, sizeof(ps));
      const uint8_t n = ps.len < BTA_FMTX_PS_LEN ? ps.len : BTA_FMTX_PS_LEN;
      p_cb->rds_type = static_cast<uint8_t>((p_cb->rds_type & ~3) | (ps.dynamic ? 1 : 0));
      bta_fmtx_vnd_cmd_write_1b(0xA6, p_cb->rds_type);
      bta_fmtx_vnd_cmd_write_1b(0xAD, ps.scroll_rate);
      // The low four bits of the repeat count are kept in bits 2-5 of rds_mode, above the two mode
      // bits: a count of 5 adds 0x14. Register 0xD2 gets the full value.
      p_cb->rds_mode = static_cast<uint8_t>((p_cb->rds_mode & ~0x3C) | ((ps.repeat & 0x0F) << 2));
      bta_fmtx_vnd_cmd_write_1b(0xD2, ps.repeat);
      bta_fmtx_vnd_cmd_write_1b(0xAA, p_cb->rds_mode);
      bta_fmtx_vnd_cmd_write_1b(0xA9, ps.disp_size);
      if (n != 0) bta_fmtx_vnd_cmd_write_mb(0x80, n, ps.ps);
      break;
    }
    case BTA_FMTX_RDST_AF: {
      uint16_t f;
      std::memcpy(&f, d, 2);
      // A frequency outside the band writes nothing, yet the update still counts as handled.
      if (f < low(p_cb) || f > high(p_cb)) break;
      p_cb->rds_type = static_cast<uint8_t>(p_cb->rds_type & ~3);
      bta_fmtx_vnd_cmd_write_1b(0xA6, p_cb->rds_type);
      // Channels are numbered from 1 in steps of 100 kHz: with a lower bound of 8750, 8750 gives 1
      // and 8760 gives 2.
      bta_fmtx_vnd_cmd_write_1b(0xA8, static_cast<uint8_t>((f - low(p_cb) + 10) / 10));
      break;
    }
    case BTA_FMTX_RDST_PI: {
      uint16_t pi;
      std::memcpy(&pi, d, 2);
      bta_fmtx_vnd_cmd_write_2b(0xA4, pi);
      break;
    }
    case BTA_FMTX_RDST_RPTOR: bta_fmtx_vnd_cmd_write_1b(0xB0, d[0]); break;
    case BTA_FMTX_RDST_PTY:
      // The programme type is shifted into bits 2-6 while the text kind and bit 7 stay: type 10
      // contributes 0x28.
      p_cb->rds_type = static_cast<uint8_t>((p_cb->rds_type & 0x83) | ((d[0] << 2) & 0x7C));
      bta_fmtx_vnd_cmd_write_1b(0xA6, p_cb->rds_type);
      break;
    default: return false;
  }
  return true;
}

// ---- Completions ------------------------------------------------------------

void status_cback(tBTA_FMTX_CB* p_cb) {
  tBTA_FMTX d{};
  d.status = p_cb->status;
  // The operation number doubles as the number of the reported event, so the two sets of values
  // have to stay in step.
  report(p_cb, op_num(p_cb), &d);
}
// Used where finishing the register writes is not yet the end: the event stored by
// bta_fmtx_disable starts the final stage.
void event_cback(tBTA_FMTX_CB* p_cb) { bta_fmtx_post_msg(p_cb->stored_evt, nullptr); }
void pwr_cback(tBTA_FMTX_CB* p_cb) {
  tBTA_FMTX d{};
  d.status = p_cb->status;
  // Bit 0 of pwr is the on/off switch, and the other bits hold the level.
  d.power_on = p_cb->pwr & 1;
  report(p_cb, BTA_FMTX_POWER_EVT, &d);
}
void set_freq_cback(tBTA_FMTX_CB* p_cb) {
  tBTA_FMTX d{};
  d.status = p_cb->status;
  d.freq = p_cb->cur_freq;
  report(p_cb, BTA_FMTX_SET_FREQ_EVT, &d);
}
// Shared by configuration and RDS operations; the subtype saved in op tells the application which
// setting was changed.
void cfg_cback(tBTA_FMTX_CB* p_cb) {
  const uint8_t sub = op_sub(p_cb);
  if (bta_trc_on(5))
    LogMsg(kDbg, "cfg callback: cfg_type = %s status = %d",
           op_num(p_cb) == BTA_FMTX_OP_RDS_UPD ? bta_fmtx_dbg_rds_upd_code(sub) : bta_fmtx_dbg_cfg_code(sub),
           p_cb->status);
  tBTA_FMTX d{};
  d.status = p_cb->status;
  d.cfg_type = sub;
  report(p_cb, op_num(p_cb), &d);
}
void intf_cback(tBTA_FMTX_CB* p_cb) {
  tBTA_FMTX d{};
  d.status = p_cb->status;
  d.intf.rssi = p_cb->rssi;
  d.intf.aud_det = p_cb->aud_det;
  report(p_cb, BTA_FMTX_INTF_EVT, &d);
}
// Runs after each range of a best-channel search. It reports the finished list, reports a failure
// without a list, or prepares the next range.
void bchnl_cback(tBTA_FMTX_CB* p_cb) {
  const uint16_t sp = bta_fmtx_spacing(p_cb);
  tBTA_FMTX d{};
  d.status = p_cb->status;
  // The search is over when one more step would pass the upper bound. With an end of 10790, a
  // spacing of 10 and a bound of 10800, one more range covering just 10800 follows.
  if (p_cb->p_bchnl != nullptr && p_cb->scan_end + sp > high(p_cb)) {
    p_cb->scan_active = 0;
    d.bchnl.num_chnl = p_cb->bchnl_cnt;
    d.bchnl.p_list = p_cb->p_bchnl;
    report(p_cb, BTA_FMTX_BCHNL_EVT, &d);
    // The list is released as soon as the callback returns, so the application must copy what it
    // wants to keep.
    free_list(p_cb);
    bta_fmtx_vnd_cmd_write_1b(0xAB, 1);
    // Writes the stored power setting again now that the scan has ended.
    bta_fmtx_vnd_cmd_write_1b(0x72, p_cb->pwr);
  } else if (p_cb->status != BTA_FMTX_OK || p_cb->p_bchnl == nullptr) {
    report(p_cb, BTA_FMTX_BCHNL_EVT, &d);
    free_list(p_cb);
    bta_fmtx_vnd_cmd_write_1b(0xAB, 1);
    p_cb->scan_active = 0;
  } else {
    p_cb->scan_start = static_cast<uint16_t>(p_cb->scan_end + sp);
    // The pause separates two ranges; bta_fmtx_sch_chnl then goes on from the new scan_start.
    bta_sys_start_timer(&p_cb->scan_tmr, BTA_FMTX_INT_SCAN_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->scan_pause));
  }
}

using tCMPL = void(tBTA_FMTX_CB*);
// Indexed by operation number, so the order of the entries must follow the BTA_FMTX_OP values.
// bta_fmtx_int_cmpl checks the number against the size of 12.
tCMPL* const bta_fmtx_act_cmpl[12] = {status_cback, event_cback, pwr_cback,    set_freq_cback,
                                      cfg_cback,    status_cback, intf_cback,  bchnl_cback,
                                      cfg_cback,    cfg_cback,    status_cback, status_cback};

// A read's value; true when it posted an interrupt event.
bool check_reg_param(uint8_t reg, hvp::ByteReader& r) {
  tBTA_FMTX_CB& cb = bta_fmtx_cb;
  switch (reg) {
    case 0x6B:
      if (!r.has(2)) break;
      cb.chnl_set = r.u16le();
      // Reverses the calculation in bta_fmtx_set_freq, so the reported frequency is the one the
      // chip holds. With a base of 8750 and a spacing of 10, channel 138 is 10130.
      cb.cur_freq = static_cast<uint16_t>(bta_fmtx_base(&cb) + bta_fmtx_spacing(&cb) * cb.chnl_set);
      if (bta_trc_on(5)) LogMsg(kDbg, "channel setting = %d freq = %d", cb.chnl_set, cb.cur_freq);
      break;
    case 0x77:
    case 0xD0: {
      if (!r.has(1)) break;
      const uint8_t raw = r.u8();
      cb.rssi = rssi_mag(raw);
      if (bta_trc_on(5))
        LogMsg(kDbg, "I2C_FMTX_SCAN_START:: RSSI = 0x%02x (2-compl), p_cb->rssi = %d", raw, cb.rssi);
      break;
    }
    // Second half of a read-modify-write that bta_fmtx_do_cfg starts: bits 0, 2 and 3 come from
    // the chip, the rest from the stored settings.
    case 0xA3:
      if (!r.has(1)) break;
      // The region takes bits 6-7 whole: keeping the old bit 7 would turn
      // region 2 into 3 on the way to region 1.
      cb.ctrl_reg = static_cast<uint8_t>((r.u8() & 0x0D) | cb.aud_mode | cb.preemph | (cb.region << 6));
      bta_fmtx_vnd_cmd_write_1b(0xA3, cb.ctrl_reg);
      // The operation is marked here rather than at the read, because this write is its last
      // command. It is counted before bta_fmtx_i2c_cback tests for zero, so completion waits for
      // its answer.
      issued(&cb);
      break;
    case 0xBF: {
      if (!r.has(2)) break;
      const uint16_t flags = r.u16le();
      // This read was made by bta_fmtx_set_mask to clear old flags, so its content is thrown away.
      if (cb.intr_flags & 1) {
        cb.intr_flags &= static_cast<uint8_t>(~1);
        break;
      }
      bool posted = false;
      // Audio detection posts its own event in addition to one of those below, and a scan
      // interrupt takes precedence over the general one.
      if (flags & BTA_FMTX_INT_AUD_DET) posted |= bta_fmtx_post_msg(BTA_FMTX_AUD_DET_EVT, nullptr);
      if (flags & BTA_FMTX_INT_SCAN) {
        posted |= bta_fmtx_post_msg(BTA_FMTX_SCAN_INTP_EVT, nullptr);
      } else if (flags & (BTA_FMTX_INT_TUNE | BTA_FMTX_INT_AUD_DET | BTA_FMTX_INT_RDS)) {
        posted |= bta_fmtx_post_msg(BTA_FMTX_INTP_EVT, nullptr);
      }
      return posted;
    }
    case 0xD7:
      if (r.has(1)) cb.aud_det = r.u8() & 3;
      break;
    case 0xFF: {
      if (cb.p_bchnl == nullptr) break;
      const uint16_t sp = bta_fmtx_spacing(&cb);
      // One level byte per channel, starting at scan_start: with a start of 8750 and a spacing of
      // 10, the third byte belongs to 8770. A zero byte ends the data.
      for (uint16_t i = 0; r.has(1); ++i) {
        const uint8_t raw = r.u8();
        if (raw == 0) break;
        bta_fmtx_rank(cb.p_bchnl, cb.bchnl_cnt, static_cast<uint16_t>(cb.scan_start + i * sp), rssi_mag(raw));
      }
      if (bta_trc_on(5))
        for (uint8_t i = 0; i < cb.bchnl_cnt; ++i)
          LogMsg(kDbg, "chanl[%d] freq = %d rssi = -%d", i, cb.p_bchnl[i].freq, cb.p_bchnl[i].rssi);
      break;
    }
    case 0x79: break;
    default:
      if (bta_trc_on(5)) LogMsg(kDbg, "no checking for i2c [0x%02x]", reg);
      break;
  }
  return false;
}

}  // namespace

// ---- Register access ----------------------------------------------------------

void bta_fmtx_snd_vendor_cmd(uint8_t reg, const uint8_t* p_data, uint8_t rw, uint8_t len) {
  // Register and direction add two bytes, and 253 + 2 = 255 is the most that a one-byte length can
  // express.
  if (len > 253) len = 253;
  auto* p = static_cast<uint8_t*>(GKI_getbuf(static_cast<uint16_t>(len + 2)));
  if (p == nullptr) return;
  p[0] = reg;
  p[1] = rw;
  if (len != 0) std::memcpy(p + 2, p_data, len);
  if (bta_trc_on(5))
    LogMsg(kDbg, "%s i2c = [%s] length =%d", rw ? "read" : "write", bta_fmtx_dbg_reg_code(reg), len);
  if (BTM_VendorSpecificCommand(BTA_FMTX_I2C_OPCODE, static_cast<uint8_t>(len + 2), p, bta_fmtx_i2c_cback) ==
      BTM_CMD_STARTED)
    ++bta_fmtx_cb.cmd_cnt;
  GKI_freebuf(p);
}

void bta_fmtx_vnd_cmd_read(uint8_t reg, uint8_t n) { bta_fmtx_snd_vendor_cmd(reg, &n, 1, 1); }
void bta_fmtx_vnd_cmd_write_1b(uint8_t reg, uint8_t value) { bta_fmtx_snd_vendor_cmd(reg, &value, 0, 1); }
void bta_fmtx_vnd_cmd_write_2b(uint8_t reg, uint16_t value) {
  const uint8_t d[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  bta_fmtx_snd_vendor_cmd(reg, d, 0, 2);
}
void bta_fmtx_vnd_cmd_write_mb(uint8_t reg, uint8_t len, const uint8_t* p_bytes) {
  bta_fmtx_snd_vendor_cmd(reg, p_bytes, 0, len);
}

// Handles the answer to each command: an error is recorded, and a successful read is stored. The
// completion event is posted only for the last outstanding answer, and not if a flag read has
// already posted an event.
void bta_fmtx_i2c_cback(tBTM_VSC_CMPL* p) {
  tBTA_FMTX_CB& cb = bta_fmtx_cb;
  // The guard keeps an answer that arrives after the block was cleared from wrapping the count.
  if (cb.cmd_cnt > 0) --cb.cmd_cnt;
  bool posted = false;
  hvp::ByteReader r(p != nullptr ? p->p_param_buf : nullptr, p != nullptr ? p->param_len : 0);
  const uint8_t status = r.has(1) ? r.u8() : 0x1F;  // none: ended by a reset
  if (status != 0) {
    LOGMSG_LIMITED(kErr, "VSC error code: %d", status);
    // A higher status set earlier, such as one recorded by the operation itself, is kept.
    if (cb.status < BTA_FMTX_ERR_VSC) cb.status = BTA_FMTX_ERR_VSC;
  } else if (r.has(2)) {
    const uint8_t reg = r.u8();
    if (r.u8() == 1) posted = check_reg_param(reg, r);
  }
  if (cb.cmd_cnt == 0 && !posted) bta_fmtx_post_msg(BTA_FMTX_VSC_CMPL_EVT, nullptr);
}

void bta_fmtx_rcv_intrp_cback(uint8_t len, uint8_t* p) {
  if (len < 1 || p == nullptr || p[0] != 0x08) return;
  // The interrupt arrived in time, so the timeout is cancelled before the flags are read.
  bta_sys_stop_timer(&bta_fmtx_cb.flag_tmr);
  bta_fmtx_vnd_cmd_read(0xBF, 2);
}

// Sets which interrupts are reported. Reading 0xBF first, with bit 0 of intr_flags set, discards
// flags left from before. With now true the operation ends once these commands are answered;
// otherwise it stays open until the interrupt or the timeout.
void bta_fmtx_set_mask(uint16_t mask, bool now, uint16_t event, uint32_t timeout_ms) {
  tBTA_FMTX_CB& cb = bta_fmtx_cb;
  cb.intr_flags |= 1;
  bta_fmtx_vnd_cmd_read(0xBF, 2);
  bta_fmtx_vnd_cmd_write_2b(0xBB, mask);
  if (now) {
    issued(&cb);
  } else {
    bta_sys_start_timer(&cb.flag_tmr, event, static_cast<int32_t>(timeout_ms));
  }
}

uint16_t bta_fmtx_spacing(const tBTA_FMTX_CB* p_cb) {
  // Region 0 uses the third bandwidth entry whatever was configured, and an index beyond the table
  // falls back to it too.
  const uint8_t idx = (p_cb->region == 0 || p_cb->bw_idx > 2) ? 2 : p_cb->bw_idx;
  return BTA_FMTX_BW[idx];
}

uint16_t bta_fmtx_base(const tBTA_FMTX_CB* p_cb) {
  // Channel numbers in region 0 count from the lower bound of region 2, while low() still gives
  // the region's own limit for range checks.
  return p_cb->region == 0 ? BTA_FMTX_LOW_BOUND[2] : BTA_FMTX_LOW_BOUND[p_cb->region];
}

// Keeps the list sorted by falling magnitude, which puts the weakest signals, the best free
// channels, first. Inserting 85 into 90, 80, 70 gives 90, 85, 80. Equal values keep their order of
// arrival, and zeroed entries are filled first.
void bta_fmtx_rank(tBTA_FMTX_CHNL* p_list, uint8_t n, uint16_t freq, uint8_t rssi) {
  for (uint8_t i = 0; i < n; ++i) {
    if (p_list[i].rssi >= rssi) continue;
    // Moves up only the entries that still fit, so the last one drops out and nothing is written
    // past n entries.
    std::memmove(&p_list[i + 1], &p_list[i], (n - 1 - i) * sizeof(tBTA_FMTX_CHNL));
    p_list[i] = {freq, rssi, 0};
    return;
  }
}

// ---- Actions ------------------------------------------------------------------

void bta_fmtx_api_enable(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  if (bta_trc_on(5)) LogMsg(kDbg, "++bta_fmtx_api_enable() p_cb->enabled: %d", p_cb->enabled);
  if (p_cb->enabled) return;
  // Both must be released before the block is cleared, as the clearing wipes their pointers.
  free_list(p_cb);
  free_queued(p_cb);
  std::memset(p_cb, 0, sizeof(*p_cb));
  p_cb->state = BTA_FMTX_ACTIVE_ST;
  p_cb->enabled = 1;
  p_cb->op = BTA_FMTX_OP_NONE;
  // 0xFF stands for a detection state not yet read.
  p_cb->aud_det = 0xFF;
  p_cb->p_cback = p_data != nullptr ? p_data->enable.p_cback : nullptr;
  bta_fmtx_sm_execute(p_cb, BTA_FMTX_INT_ENABLE_EVT, p_data);
}

void bta_fmtx_enable(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  if (p_hw_cb != nullptr) {
    LogMsg(kErr, " bta_fmtx_enable: ERROR, bta_fm_init_fm_cb is already used");
    return;
  }
  // The block and the operation are in place before the hardware is requested, because
  // sys_hw_cback depends on them.
  p_hw_cb = p_cb;
  BTM_RegisterForVSEvents(bta_fmtx_rcv_intrp_cback, TRUE);
  set_op(p_cb, BTA_FMTX_OP_ENABLE);
  p_cb->region = p_bta_fmtx_cfg->region <= 2 ? p_bta_fmtx_cfg->region : 0;
  // Each FM module keeps its own hardware slot.
  bta_sys_hw_register(BTA_SYS_HW_FMTX, sys_hw_cback);
  bta_sys_hw_recovery_register(BTA_SYS_HW_FMTX, &bta_fmtx_recovery);
  bta_sys_hw_request(BTA_SYS_API_ENABLE_EVT, BTA_SYS_HW_FMTX);
}

void bta_fmtx_enable_cont(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  bta_sys_stop_timer(&p_cb->flag_tmr);
  // The region goes into bits 6-7, so region 2 gives 0x85.
  p_cb->ctrl_reg = static_cast<uint8_t>(p_cb->region << 6 | 0x05);
  bta_fmtx_vnd_cmd_write_1b(0xA3, p_cb->ctrl_reg);
  p_cb->bw_idx = 2;
  bta_fmtx_vnd_cmd_write_1b(0x6D, 2);
  p_cb->chnl_set = 0;
  bta_fmtx_vnd_cmd_write_1b(0xD4, 0xFF);
  bta_fmtx_vnd_cmd_write_1b(0xD3, 28);
  // Bit 0 of 20 is clear: the level is set, but the transmitter stays off until bta_fmtx_power
  // sets that bit.
  p_cb->pwr = 20;
  bta_fmtx_vnd_cmd_write_1b(0x72, p_cb->pwr);
  bta_fmtx_vnd_cmd_write_1b(0x63, 0);
  bta_fmtx_co_enable(static_cast<uint8_t>((p_cb->ctrl_reg >> 2) & 3));
  // The optional table needs at least five bytes; the first four are written as two swapped pairs.
  if (const uint8_t* x = p_bta_fmtx_cfg->p_extra; x != nullptr) {
    bta_fmtx_vnd_cmd_write_1b(0x7D, x[1]);
    bta_fmtx_vnd_cmd_write_1b(0x7E, x[0]);
    bta_fmtx_vnd_cmd_write_1b(0x7B, x[3]);
    bta_fmtx_vnd_cmd_write_1b(0x7C, x[2]);
    bta_fmtx_vnd_cmd_write_1b(0xD5, x[4]);
  }
  issued(p_cb);
}

void bta_fmtx_disable(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Timers stop first, so none of them can start new register work during the shutdown.
  stop_timers(p_cb);
  // event_cback posts this event once all the writes below are answered, and the remaining cleanup
  // follows from there.
  p_cb->stored_evt = BTA_FMTX_INT_DISABLE;
  set_op(p_cb, BTA_FMTX_OP_DISABLE);
  bta_fmtx_vnd_cmd_write_1b(0x63, 1);
  bta_fmtx_vnd_cmd_write_1b(0x72, 0);
  bta_fmtx_vnd_cmd_write_1b(0xA3, 0);
  bta_fmtx_co_disable();
  issued(p_cb);
}

void bta_fmtx_disable_cmpl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  stop_timers(p_cb);
  free_list(p_cb);
  free_queued(p_cb);
  BTM_RegisterForVSEvents(bta_fmtx_rcv_intrp_cback, FALSE);
  tBTA_FMTX d{};
  d.status = p_cb->status;
  // The report has to come before the block is cleared, since it needs both the callback and the
  // status.
  report(p_cb, BTA_FMTX_DISABLE_EVT, &d);
  bta_sys_hw_register(BTA_SYS_HW_FMTX, sys_hw_cback);
  bta_sys_hw_request(BTA_SYS_API_DISABLE_EVT, BTA_SYS_HW_FMTX);
  // This also clears enabled, which tells bta_fmtx_int_cmpl not to touch the operation and status
  // afterwards.
  std::memset(p_cb, 0, sizeof(*p_cb));
  p_hw_cb = nullptr;
}

void bta_fmtx_power(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  // Only the switch bit changes: a stored 20 becomes 21 when turned on. Any value other than 1
  // turns the transmitter off.
  p_cb->pwr = static_cast<uint8_t>((p_cb->pwr & ~1) | (p_data->u8.value == 1 ? 1 : 0));
  bta_fmtx_vnd_cmd_write_1b(0x72, p_cb->pwr);
  set_op(p_cb, BTA_FMTX_OP_POWER);
  issued(p_cb);
}

void bta_fmtx_mute_act(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  set_op(p_cb, BTA_FMTX_OP_MUTE);
  issued(p_cb);
  bta_fmtx_vnd_cmd_write_1b(0x63, p_data->u8.value);
}

void bta_fmtx_set_freq(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  set_op(p_cb, BTA_FMTX_OP_SET_FREQ);
  const uint16_t f = p_data->freq.freq;
  const uint16_t sp = bta_fmtx_spacing(p_cb);
  // The frequency must lie in the band and on the channel grid: with a lower bound of 8750 and a
  // spacing of 10, 8755 is refused.
  if (f < low(p_cb) || f > high(p_cb) || (f - low(p_cb)) % sp != 0) {
    if (bta_trc_on(5)) {
      LogMsg(kDbg, "Frequency(%d) out of range or does not match bandwidth setting", f);
      LogMsg(kDbg, "region = %d tune_freq = %d", p_cb->region, f);
      LogMsg(kDbg, "low = %d high = %d", low(p_cb), high(p_cb));
    }
    complete_now(p_cb, BTA_FMTX_ERR_FREQ);
    return;
  }
  p_cb->chnl_set = static_cast<uint16_t>((f - bta_fmtx_base(p_cb)) / sp);
  if (bta_trc_on(5))
    LogMsg(kDbg, "freq= %d bw = %d low_bound = %d chnl setting = %d", f, sp, bta_fmtx_base(p_cb), p_cb->chnl_set);
  // The interrupt is armed before the channel is written, so the tune cannot finish unnoticed. The
  // operation stays open until bta_fmtx_proc_intp or the timeout.
  bta_fmtx_set_mask(BTA_FMTX_INT_TUNE, false, BTA_FMTX_FLAG_TOUT_EVT, BTA_FMTX_INT_TOUT_MS);
  bta_fmtx_vnd_cmd_write_2b(0x6B, p_cb->chnl_set);
}

// Settings held in registers of their own are written directly. Audio mode, region and
// pre-emphasis share 0xA3, so they only store the value and read that register; check_reg_param
// merges and writes it.
void bta_fmtx_do_cfg(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const uint8_t type = p_data->cfg.type;
  const uint8_t v = p_data->cfg.value;
  if (type > BTA_FMTX_CFG_TP_AUD_PATH) {
    set_op(p_cb, BTA_FMTX_OP_CFG);
    if (bta_trc_on(5)) LogMsg(kDbg, "unknown configuration type.");
    complete_now(p_cb, BTA_FMTX_FAIL);
    return;
  }
  set_op(p_cb, BTA_FMTX_OP_CFG, type);
  // The region and bandwidth index select table rows: nothing else is taken.
  if ((type == BTA_FMTX_CFG_TP_REG || type == BTA_FMTX_CFG_TP_BW) && v > 2) {
    complete_now(p_cb, BTA_FMTX_FAIL);
    return;
  }
  switch (type) {
    case BTA_FMTX_CFG_TP_PWR:
      // The on/off bit is carried over from the current setting.
      p_cb->pwr = static_cast<uint8_t>(v | (p_cb->pwr & 1));
      bta_fmtx_vnd_cmd_write_1b(0x72, p_cb->pwr);
      issued(p_cb);
      break;
    case BTA_FMTX_CFG_TP_AUD_MODE:
      p_cb->aud_mode = v;
      bta_fmtx_vnd_cmd_read(0xA3, 1);
      break;
    case BTA_FMTX_CFG_TP_VOL:
      bta_fmtx_vnd_cmd_write_1b(0x74, v);
      issued(p_cb);
      break;
    case BTA_FMTX_CFG_TP_REG:
      p_cb->region = v;
      bta_fmtx_vnd_cmd_read(0xA3, 1);
      break;
    case BTA_FMTX_CFG_TP_BW:
      // Stored as the index actually used, so region 0 is recorded with 2.
      p_cb->bw_idx = p_cb->region == 0 ? 2 : v;
      bta_fmtx_vnd_cmd_write_1b(0x6D, p_cb->bw_idx);
      issued(p_cb);
      break;
    case BTA_FMTX_CFG_TP_PREEMP:
      p_cb->preemph = v;
      bta_fmtx_vnd_cmd_read(0xA3, 1);
      break;
    case BTA_FMTX_CFG_TP_AUD_PATH:
      // The path occupies bits 2-3, so path 2 contributes 0x08. It works on the stored copy and
      // needs no read.
      p_cb->ctrl_reg = static_cast<uint8_t>((p_cb->ctrl_reg & 0xF3) | ((v & 3) << 2));
      bta_fmtx_vnd_cmd_write_1b(0xA3, p_cb->ctrl_reg);
      bta_fmtx_co_aud_path(v);
      issued(p_cb);
      break;
  }
}

// Starts a best-channel search on a request, or scans its next range when called by the pause
// timer. Each range ends with an interrupt, after which the levels are read and ranked.
void bta_fmtx_sch_chnl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const uint16_t hi = high(p_cb), sp = bta_fmtx_spacing(p_cb);
  if (p_data != nullptr && p_data->hdr.event == BTA_FMTX_API_BCHNL_EVT) {
    if (p_cb->scan_active) {
      // The second request is answered busy; the running search goes on.
      LogMsg(kErr, "Best Channel Search Active, Second Attempt Failed.");
      tBTA_FMTX d{};
      d.status = BTA_FMTX_ERR_BUSY;
      report(p_cb, BTA_FMTX_BCHNL_EVT, &d);
      p_cb->op = BTA_FMTX_OP_NONE;
      bta_fmtx_post_msg(BTA_FMTX_INT_CMPL_EVT, nullptr);
      return;
    }
    set_op(p_cb, BTA_FMTX_OP_BCHNL);
    free_list(p_cb);
    const uint8_t n = p_data->bchnl.count;
    // Entries take four bytes each. A count of zero still gets a buffer, because a null list means
    // failure to bchnl_cback.
    p_cb->p_bchnl = static_cast<tBTA_FMTX_CHNL*>(GKI_getbuf(static_cast<uint16_t>(n == 0 ? 4 : n * 4)));
    if (p_cb->p_bchnl == nullptr) {
      complete_now(p_cb, BTA_FMTX_FAIL);
      return;
    }
    std::memset(p_cb->p_bchnl, 0, n * sizeof(tBTA_FMTX_CHNL));
    p_cb->bchnl_cnt = n;
    p_cb->scan_start = low(p_cb);
    // The step counts channels per range. From 8750 with a spacing of 10, 14 ends the first range
    // at 8890, while 242 would reach 11170 and is cut to the upper bound, so one pass covers the
    // band.
    p_cb->scan_step = p_data->bchnl.optimise ? 14 : 242;
  } else {
    set_op(p_cb, BTA_FMTX_OP_BCHNL);
    // bta_fmtx_abort moves scan_end to the bound, so an aborted search ends here and reports what
    // it has ranked so far.
    if (p_cb->scan_end >= hi) {
      complete_now(p_cb, BTA_FMTX_OK);
      return;
    }
  }
  const uint32_t end = p_cb->scan_start + static_cast<uint32_t>(p_cb->scan_step) * sp;
  p_cb->scan_end = static_cast<uint16_t>(end < hi ? end : hi);
  p_cb->scan_active = 1;
  if (bta_trc_on(5)) {
    LogMsg(kDbg, "RSSI scan start = %d end = %d", p_cb->scan_start, p_cb->scan_end);
    LogMsg(kDbg, "  %d.%02d MHz .. %d.%02d MHz", p_cb->scan_start / 100, p_cb->scan_start % 100,
           p_cb->scan_end / 100, p_cb->scan_end % 100);
  }
  if (p_cb->scan_start != p_cb->scan_end) bta_fmtx_vnd_cmd_write_1b(0xAB, 1);
  bta_fmtx_set_mask(BTA_FMTX_INT_SCAN, false, BTA_FMTX_FLAG_TOUT_EVT, BTA_FMTX_INT_TOUT_MS);
  bta_fmtx_vnd_cmd_write_2b(0x77, p_cb->scan_start);
  bta_fmtx_vnd_cmd_write_2b(0x79, p_cb->scan_end);
}

// Serves two operations after a scan interrupt. For interference reports it reads a single level
// and restarts the notification; for a channel search it reads the levels of the whole range.
void bta_fmtx_read_rssi(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  if (op_num(p_cb) == BTA_FMTX_OP_INTF) {
    bta_fmtx_vnd_cmd_read(0x77, 1);
    if (p_cb->notif_mask & 2) bta_fmtx_vnd_cmd_read(0xD7, 2);
    bta_fmtx_get_intf(p_cb, nullptr);
    issued(p_cb);
    return;
  }
  if (bta_trc_on(5)) LogMsg(kDbg, "#### bta_fmtx_read_rssi, switch to RX context while scanning");
  bta_fmtx_vnd_cmd_write_1b(0xAB, 0);
  bta_fmtx_vnd_cmd_read(0xFF, static_cast<uint8_t>(BTA_FMTX_SCAN_READ));
  // The scan replaced the interrupt mask, so audio detection must be armed again when it is the
  // sole notification. With periodic reports the timer covers it.
  if (p_cb->notif_mask == 2) bta_fmtx_set_mask(BTA_FMTX_INT_AUD_DET, true, 0, 0);
  issued(p_cb);
}

// Puts the next range off by another pause without losing the position of the search.
void bta_fmtx_scan_timer(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  bta_sys_start_timer(&p_cb->scan_tmr, BTA_FMTX_INT_SCAN_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->scan_pause));
}

void bta_fmtx_abort(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) { p_cb->scan_end = high(p_cb); }

// Bit 0 of the mask asks for periodic level reports, bit 1 for audio detection. Mask 1 needs just
// a timer, mask 2 an interrupt, and mask 3 relies on the timer for both; mask 0 leaves the
// notification off.
void bta_fmtx_get_intf(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  bta_sys_stop_timer(&p_cb->notif_tmr);
  p_cb->op |= BTA_FMTX_OP_ISSUED;
  bool audio_on = false;
  if (p_data != nullptr && p_data->hdr.event == BTA_FMTX_API_INTF_EVT) {
    p_cb->notif_mask = p_data->u8.value;
    // Old readings are reset, so the first report cannot show values from an earlier request.
    p_cb->rssi = 0;
    p_cb->aud_det = 0xFF;
    if (p_cb->notif_mask & 2) {
      bta_fmtx_vnd_cmd_write_1b(0xD7, 0x20);
      audio_on = true;
    }
  }
  if (p_cb->notif_mask & 1) {
    bta_sys_start_timer(&p_cb->notif_tmr, BTA_FMTX_NOTF_TOUT_EVT, static_cast<int32_t>(p_bta_fmtx_cfg->intf_period));
  } else if (p_cb->notif_mask & 2) {
    bta_fmtx_set_mask(BTA_FMTX_INT_AUD_DET, true, 0, 0);
    audio_on = true;
  }
  // When no command was sent no answer will follow, so the completion has to be posted here.
  // bta_fmtx_read_rssi passes null because its own reads complete the operation.
  if (p_data != nullptr && !audio_on) bta_fmtx_post_msg(BTA_FMTX_INT_CMPL_EVT, nullptr);
}

// Measures the current channel as a scan whose start and end are the same frequency.
void bta_fmtx_intf_notif(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  set_op(p_cb, BTA_FMTX_OP_INTF);
  if (bta_trc_on(5)) LogMsg(kDbg, "RSSI scan start = %d end = %d", p_cb->cur_freq, p_cb->cur_freq);
  bta_fmtx_set_mask(BTA_FMTX_INT_SCAN, false, BTA_FMTX_FLAG_TOUT_EVT, BTA_FMTX_INT_TOUT_MS);
  bta_fmtx_vnd_cmd_write_2b(0x77, p_cb->cur_freq);
  bta_fmtx_vnd_cmd_write_2b(0x79, p_cb->cur_freq);
}

// Reads the detection state and arms the interrupt again, so the next change is reported too.
void bta_fmtx_aud_detect(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  set_op(p_cb, BTA_FMTX_OP_INTF);
  bta_fmtx_vnd_cmd_read(0xD7, 2);
  bta_fmtx_set_mask(BTA_FMTX_INT_AUD_DET, true, 0, 0);
}

void bta_fmtx_rds_init(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const uint8_t mode = p_data->rds_init.mode;
  // Storing the mode clears the repeat bits, which a PS update below may set again.
  p_cb->rds_mode = mode;
  set_op(p_cb, BTA_FMTX_OP_RDS_INIT, mode);
  if (mode == BTA_FMTX_RDS_PS_RT) {
    const auto* p_cfg = static_cast<const tBTA_FMTX_RDS_CFG*>(p_data->rds_init.p_cfg);
    // Without a configuration from the caller, the programme identification and type come from the
    // defaults and no PS is written.
    const uint16_t pi = p_cfg != nullptr ? p_cfg->pi : p_bta_fmtx_cfg->pi;
    const uint8_t pty = p_cfg != nullptr ? p_cfg->pty : p_bta_fmtx_cfg->pty;
    bta_fmtx_vnd_cmd_write_2b(0xA4, pi);
    rds_update_writes(p_cb, BTA_FMTX_RDST_PTY, &pty);
    if (p_cfg != nullptr) {
      uint8_t ps[BTA_FMTX_RDS_UPD_LEN] = {};
      std::memcpy(ps, &p_cfg->ps, sizeof(p_cfg->ps));
      rds_update_writes(p_cb, BTA_FMTX_RDST_PS, ps);
    }
  } else if (mode != BTA_FMTX_RDS_OFF && mode != BTA_FMTX_RDS_RAW) {
    LogMsg(kErr, "Unknown RDS mode is being requested");
    issued(p_cb);
  }
  bta_fmtx_co_rds_init(mode & 3);
  // Written after the updates so that it includes the repeat count a PS update has put into
  // rds_mode.
  bta_fmtx_vnd_cmd_write_1b(0xAA, p_cb->rds_mode);
  bta_fmtx_set_mask(BTA_FMTX_INT_RDS, false, BTA_FMTX_FLAG_TOUT_EVT, BTA_FMTX_INT_TOUT_MS);
  bta_fmtx_vnd_cmd_write_1b(0xB1, mode == BTA_FMTX_RDS_OFF ? 2 : 1);
}

void bta_fmtx_rds_upd(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  const uint8_t type = p_data->rds_upd.type;
  // Updates apply only to the PS and radio text mode, and the type must be a known one, as it is
  // also stored as the subtype.
  if ((p_cb->rds_mode & 3) != BTA_FMTX_RDS_PS_RT || type > BTA_FMTX_RDST_PTY) {
    set_op(p_cb, BTA_FMTX_OP_RDS_UPD);
    complete_now(p_cb, BTA_FMTX_FAIL);
    return;
  }
  set_op(p_cb, BTA_FMTX_OP_RDS_UPD, type);
  rds_update_writes(p_cb, type, p_data->rds_upd.data);
  bta_fmtx_vnd_cmd_write_1b(0xB1, 1);
  issued(p_cb);
}

// Sends a raw block in pieces. With two full pieces and 5 bytes over, the last full piece goes out
// first and the leading 5 bytes last. A null pointer counts as no data.
void bta_fmtx_raw_data(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  set_op(p_cb, BTA_FMTX_OP_RDS_RAW);
  if ((p_cb->rds_mode & 3) != BTA_FMTX_RDS_RAW) {
    LogMsg(kErr, "update RDS raw data in wrong mode");
    complete_now(p_cb, BTA_FMTX_FAIL);
    return;
  }
  const auto* d = static_cast<const uint8_t*>(p_data->raw.p_data);
  uint16_t left = d != nullptr ? p_data->raw.len : 0;
  // The last piece goes first.
  while (left > 0) {
    const uint16_t n = left < BTA_FMTX_RDS_PIECE ? left : BTA_FMTX_RDS_PIECE;
    left = static_cast<uint16_t>(left - n);
    bta_fmtx_vnd_cmd_write_mb(0x80, static_cast<uint8_t>(n), d + left);
  }
  bta_fmtx_set_mask(BTA_FMTX_INT_RDS, false, BTA_FMTX_FLAG_TOUT_EVT, BTA_FMTX_INT_TOUT_MS);
  bta_fmtx_vnd_cmd_write_1b(0xB1, 1);
}

// Writes up to eight 16-bit tone values to registers 0x4F to 0x5D, two addresses apart, and then
// starts the chirp. Supplying tones sets bit 2 of the mode.
void bta_fmtx_chirp(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  set_op(p_cb, BTA_FMTX_OP_CHIRP);
  uint8_t flag = 0;
  if (const auto* t = static_cast<const uint8_t*>(p_data->chirp.p_tones); t != nullptr) {
    for (uint8_t i = 0; i < 8; ++i) {
      uint16_t v;
      std::memcpy(&v, t + 2 * i, 2);
      bta_fmtx_vnd_cmd_write_2b(static_cast<uint8_t>(0x4F + 2 * i), v);
    }
    flag = 4;
  }
  if (p_data->chirp.mode == 2) bta_fmtx_vnd_cmd_write_1b(0xD7, 0x20);
  bta_fmtx_vnd_cmd_write_1b(0x75, static_cast<uint8_t>(p_data->chirp.mode | flag));
  issued(p_cb);
}

void bta_fmtx_vsc_cmpl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  // Without the issued mark the operation still waits for an interrupt, so having all commands
  // answered does not end it.
  if (p_cb->op & BTA_FMTX_OP_ISSUED) bta_fmtx_post_msg(BTA_FMTX_INT_CMPL_EVT, nullptr);
}

// Ends the current operation by calling its report function. The operation byte is reset
// afterwards, as that function still reads the number and subtype from it.
void bta_fmtx_int_cmpl(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG*) {
  if (p_cb->op < 0x80 || p_cb->op == 0xFF) return;
  p_cb->op &= static_cast<uint8_t>(~BTA_FMTX_OP_ISSUED);
  if (op_num(p_cb) < 12) bta_fmtx_act_cmpl[op_num(p_cb)](p_cb);
  // A disable's completion reported and cleared the block already.
  if (p_cb->enabled) {
    p_cb->op = BTA_FMTX_OP_NONE;
    p_cb->status = BTA_FMTX_OK;
  }
}

// Completes the running operation and then sends the held request again. The pointer is cleared
// first because the buffer now belongs to the message system.
void bta_fmtx_next_inq(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  bta_fmtx_int_cmpl(p_cb, p_data);
  tBTA_FMTX_MSG* p = p_cb->p_q_msg;
  p_cb->p_q_msg = nullptr;
  if (p != nullptr) bta_sys_sendmsg(p);
}

void bta_fmtx_q_evt(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  if (p_data == nullptr) return;
  auto* p = static_cast<tBTA_FMTX_MSG*>(GKI_getbuf(BTA_FMTX_MSG_SIZE));
  if (p == nullptr) return;
  std::memset(p, 0, BTA_FMTX_MSG_SIZE);
  const uint16_t have = GKI_get_buf_size(p_data);
  // The original buffer may be smaller than the message union, so the copy is limited to its size
  // and the rest stays zero.
  std::memcpy(p, p_data, have < sizeof(tBTA_FMTX_MSG) ? have : sizeof(tBTA_FMTX_MSG));
  // There is one holding place: a newer request replaces the older one.
  free_queued(p_cb);
  p_cb->p_q_msg = p;
  // The kept copy owns what the request carried.
  if (void** owned = bta_fmtx_msg_owned(p_data); owned != nullptr) *owned = nullptr;
}

// Follows the same path as the interrupt, with an error status. A tune still reads the channel
// back and so reports the frequency that is really set.
void bta_fmtx_flag_tout(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  bta_sys_stop_timer(&p_cb->flag_tmr);
  p_cb->status = BTA_FMTX_ERR_TOUT;
  bta_fmtx_proc_intp(p_cb, p_data);
}

void bta_fmtx_proc_intp(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  issued(p_cb);
  bool read = false;
  if (op_num(p_cb) == BTA_FMTX_OP_SET_FREQ) {
    bta_fmtx_vnd_cmd_read(0x6B, 2);
    read = true;
  }
  if (p_cb->notif_mask == 2) {
    // Arming audio detection sends commands, and their answers complete the operation.
    bta_fmtx_set_mask(BTA_FMTX_INT_AUD_DET, true, 0, 0);
    return;
  }
  // No command was sent, so no answer will come and the completion is triggered directly.
  if (!read) bta_fmtx_vsc_cmpl(p_cb, p_data);
}

void bta_fmtx_api_ignored(tBTA_FMTX_CB* p_cb, tBTA_FMTX_MSG* p_data) {
  if (p_data == nullptr) return;
  tBTA_FMTX d{};
  // The low byte of the request's event serves as the number of the report, so both sets of
  // numbers have to match.
  d.status = BTA_FMTX_ERR_BUSY;
  report(p_cb, static_cast<tBTA_FMTX_EVT>(p_data->hdr.event & 0xFF), &d);
}
