// FM register access: the 0xFC15 command queue with one command outstanding,
// completions and interrupts into module events, and the shared helpers.
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/fm/bta_fm_int.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

// Slot arithmetic for the command ring, wrapping from the last slot back to 0. vcmd_in is where
// the next command is stored, vcmd_head the oldest one not yet answered and vcmd_next the next one
// to send. With head 0, next 1 and a count of 3, slot 0 awaits its answer while slots 1 and 2 wait
// to go out.
uint8_t q_step(uint8_t i) { return static_cast<uint8_t>((i + 1) % BTA_FM_VCMD_Q_SIZE); }

// Sends the next queued command when none is outstanding.
void send_next() {
  uint8_t i2c = 0, rw = 0, len = 0;
  uint8_t data[8] = {};
  // A return of 0 covers both an empty queue and a command still unanswered. Otherwise the call
  // has stepped vcmd_next, which marks the command as outstanding, so the send has to follow.
  if (bta_fm_vcmd_qhead(&i2c, data, &rw, &len) == 0) return;
  // A queue entry keeps at most four data bytes, but a write to 0xF9 carries eight. They are taken
  // from blend_mute when the command is sent, so a change made while it waited in the queue still
  // goes out.
  if (i2c == 0xF9 && rw == 0) {
    std::memcpy(data, &bta_fm_cb.blend_mute, 8);
    len = 8;
  }
  bta_fm_snd_vendor_cmd(i2c, data, rw, len);
}

// Queues and, when nothing is outstanding, sends.
bool queue_cmd(uint8_t i2c, const uint8_t* p_data, uint8_t chk_type) {
  const bool idle = bta_fm_vcmd_no_pending();
  if (!bta_fm_vcmd_enq(i2c, p_data, chk_type)) return false;
  // This sends the oldest waiting command, which need not be the one just added: after an answer
  // has been taken off the queue, earlier commands may still be waiting.
  if (idle) send_next();
  return true;
}

struct Name {
  uint8_t reg;
  const char* name;
};
// Log texts only, found by a linear search, so the order of the rows does not matter to
// bta_fm_dbg_reg_code.
constexpr Name kNames[] = {
    {0x00, "I2C_FM_REG_RDS_SYS (0x00)"},       {0x01, "I2C_FM_REG_FM_CTRL (0x01)"},
    {0x02, "I2C_FM_REG_RDS_CTL0 (0x02)"},      {0x04, "I2C_FM_REG_AUD_PAUS (0x04)"},
    {0x05, "I2C_FM_REG_AUD_CTL0 (0x05)"},      {0x06, "I2C_FM_REG_AUD_CTL1 (0x06)"},
    {0x07, "I2C_FM_REG_SCH_CTL0 (0x07)"},      {0x08, "I2C_FM_SEARCH_SNR(0x08)"},
    {0x09, "I2C_FM_REG_SCH_TUNE (0x09)"},      {0x0A, "I2C_FM_REG_FM_FREQ (0x0a)"},
    {0x0B, "I2C_FM_REG_FM_FREQ1 (0x0b)"},      {0x0C, "I2C_FM_REG_AF_FREQ0 (0x0c)"},
    {0x0D, "I2C_FM_REG_AF_FREQ1 (0x0d)"},      {0x0E, "I2C_FM_REG_CARRIER (0x0e)"},
    {0x0F, "I2C_FM_REG_RSSI (0x0f)"},          {0x10, "I2C_FM_REG_FM_RDS_MSK (0x10)"},
    {0x11, "I2C_FM_REG_FM_RDS_MSK1 (0x11)"},   {0x12, "I2C_FM_REG_FM_RDS_FLAG (0x12)"},
    {0x13, "I2C_FM_REG_FM_RDS_FLAG1 (0x13)"},  {0x14, "I2C_FM_REG_RDS_WLINE (0x14)"},
    {0x16, "I2C_FM_REG_BB_MAC0 (0x16)"},       {0x17, "I2C_FM_REG_BB_MAC1 (0x17)"},
    {0x18, "I2C_FM_REG_BB_MSK0 (0x18)"},       {0x19, "I2C_FM_REG_BB_MSK1 (0x19)"},
    {0x1A, "I2C_FM_REG_PI_MAC0 (0x1a)"},       {0x1B, "I2C_FM_REG_PI_MAC1 (0x1b)"},
    {0x1C, "I2C_FM_REG_PI_MSK0 (0x1c)"},       {0x1D, "I2C_FM_REG_PI_MSK1 (0x1d)"},
    {0x28, "I2C_FM_REG_RCV_ID (0x28)"},        {0x29, "I2C_FM_REG_I2C_CFG (0x29)"},
    {0x4D, "I2C_FM_REG_PCM_ROUTE (0x4d)"},     {0x80, "I2C_FM_REG_RDS_DATA (0x80)"},
    {0x90, "I2C_FM_REG_AF_FAILURE (0x90)"},    {0xDE, "I2C_FM_RES_PRESCAN_QUALITY(0xde)"},
    {0xDF, "I2C_FM_REG_SNR(0xdf)"},            {0xF8, "I2C_FM_REG_VOLUME_CTRL (0xf8)"},
    {0xF9, "I2C_FM_REG_BLEND_MUTE (0xf9)"},    {0xFB, "I2C_FM_SEARCH_BOUNDARY (0xfb)"},
    {0xFC, "I2C_FM_SEARCH_METHOD (0xfc)"},     {0xFE, "I2C_FM_REG_PRESET_MAX (0xfe)"},
    {0xFF, "I2C_FM_REG_PRESET_STA (0xff)"},
};

// The RDS buffer: blocks before the first 0x7C 0xFF 0xFF triple.
void rds_data(const uint8_t* p, uint16_t len) {
  // While either of these events is pending the data is dropped whole, before the AF check and the
  // callout see it.
  if (bta_fm_cb.pending_evt == BTA_FM_SEARCH_CMPL_EVT || bta_fm_cb.pending_evt == BTA_FM_RDS_MODE_EVT) return;
  // Only whole triples are passed on: 8 bytes count as 6, and if the end triple starts at offset 3
  // just the first 3 bytes are used.
  uint16_t valid = static_cast<uint16_t>(len - len % 3);
  for (uint16_t i = 0; i + 3 <= len; i = static_cast<uint16_t>(i + 3)) {
    if (p[i] == 0x7C && p[i + 1] == 0xFF && p[i + 2] == 0xFF) {
      valid = i;
      break;
    }
  }
  if (bta_fm_cb.live_flags & 0x02) {
    tBTA_FM_AF_CB& af = bta_fm_cb.af_cb;
    if (bta_fm_af_ber_jump(&af, p, valid)) {
      // A timer already running is left alone, so the 60 seconds count from the first bad buffer
      // rather than the latest. One good buffer stops it.
      if (!af.ber_tmr.in_use) {
        LOGMSG_LIMITED(kDbg, "start BER timer");
        bta_sys_start_timer(&af.ber_tmr, BTA_FM_INT_AF_JUMP_EVT, 60000);
      }
    } else {
      bta_sys_stop_timer(&af.ber_tmr);
    }
  }
  bta_fm_co_rds_data(p, valid);
}

// Re-estimates the noise floor from the run of non-zero samples at the start of the buffer, at
// most 200 of them. The first zero ends the run.
void noise_samples(const uint8_t* p, uint16_t len) {
  uint16_t n = 0;
  while (n < len && n < 200 && p[n] != 0) ++n;
  // Fewer than 50 samples leave the old floor and threshold in place.
  if (n < 50) return;
  const uint8_t nfl = bta_fm_start_nfe(p, n);
  if (bta_trc_on(5)) LogMsg(kDbg, "new_nfl = %d p_cb->nfloor = %d", nfl, bta_fm_cb.nfloor);
  bta_fm_cb.nfloor = nfl;
  // The threshold is derived from the floor, so both are updated together; the 0 asks
  // bta_fm_cal_thresh to calculate it instead of returning a fixed value.
  bta_fm_cb.rssi_thresh = bta_fm_cal_thresh(0, nfl, bta_fm_cb.aud_mode);
}

}  // namespace

tBTA_FM_STATS bta_fm_stats;

// Empty weak defaults, which let the module link without a platform part. A normal definition of
// the same function elsewhere replaces them at link time.
__attribute__((weak)) void bta_fm_co_rds_data(const uint8_t*, uint16_t) {}
__attribute__((weak)) void bta_fm_co_init(uint8_t) {}
__attribute__((weak)) void bta_fm_co_close() {}

const char* bta_fm_dbg_reg_code(uint8_t i2c) {
  for (const auto& n : kNames)
    if (n.reg == i2c) return n.name;
  return "??? Uknown register ???";
}

// Builds the payload as register, direction (1 for a read), then data. A read of two bytes from
// 0x12 goes out as 12 01 02, since the data of a read is the byte count. The buffer belongs to
// this function and is released once the call returns.
void bta_fm_snd_vendor_cmd(uint8_t i2c, const uint8_t* p_data, uint8_t rw, uint8_t len) {
  auto* p = static_cast<uint8_t*>(GKI_getbuf(static_cast<uint16_t>(len + 4)));
  if (p == nullptr) return;
  p[0] = i2c;
  p[1] = rw;
  std::memcpy(p + 2, p_data, len);
  BTM_VendorSpecificCommand(BTA_FM_I2C_OPCODE, static_cast<uint8_t>(len + 2), p, bta_fm_i2c_cback);
  GKI_freebuf(p);
}

// Stores a command without sending it. The length sits in the upper half of chk_type, so 0x20
// means two data bytes, and the copy stops at four.
bool bta_fm_vcmd_enq(uint8_t i2c, const uint8_t* p_data, uint8_t chk_type) {
  tBTA_FM_CB& cb = bta_fm_cb;
  if (cb.vcmd_cnt >= BTA_FM_VCMD_Q_SIZE) {
    // Full: the command is refused and the operation fails.
    ++bta_fm_stats.q_overruns;
    LOGMSG_LIMITED(kErr, "FM command queue full, %s refused", bta_fm_dbg_reg_code(i2c));
    // The higher status is kept, so a more serious error recorded earlier survives. Setting 0x80
    // in pending_evt lets the operation be closed by bta_fm_vsc_cmpl once the queue has drained.
    if (cb.status < BTA_FM_ERR_CMD) cb.status = BTA_FM_ERR_CMD;
    cb.pending_evt |= 0x80;
    return false;
  }
  tBTA_FM_VCMD& e = cb.vcmd_q[cb.vcmd_in];
  std::memset(e.data, 0, sizeof(e.data));
  const uint8_t n = (chk_type & BTA_FM_CHK_LEN_MASK) >> 4;
  std::memcpy(e.data, p_data, n > 4 ? 4 : n);
  e.i2c = i2c;
  e.chk_type = chk_type;
  cb.vcmd_in = q_step(cb.vcmd_in);
  ++cb.vcmd_cnt;
  return true;
}

// Takes off the answered command and returns its check flags, or 0 when the queue is empty.
// Reading them through the reference after the head has moved works because the slot is not
// overwritten until a later enqueue.
uint8_t bta_fm_vcmd_deq(uint8_t* p_i2c) {
  tBTA_FM_CB& cb = bta_fm_cb;
  if (cb.vcmd_cnt == 0) return 0;
  const tBTA_FM_VCMD& e = cb.vcmd_q[cb.vcmd_head];
  *p_i2c = e.i2c;
  cb.vcmd_head = q_step(cb.vcmd_head);
  --cb.vcmd_cnt;
  return e.chk_type;
}

// Hands out the next command to send and marks it outstanding by moving vcmd_next past it, while
// vcmd_head stays until the answer arrives. p_data needs room for the stored length, and the
// outputs are left untouched when 0 is returned.
uint8_t bta_fm_vcmd_qhead(uint8_t* p_i2c, uint8_t* p_data, uint8_t* p_rw, uint8_t* p_len) {
  tBTA_FM_CB& cb = bta_fm_cb;
  if (!bta_fm_vcmd_no_pending() || cb.vcmd_cnt == 0) return 0;
  const tBTA_FM_VCMD& e = cb.vcmd_q[cb.vcmd_next];
  *p_i2c = e.i2c;
  *p_rw = e.chk_type & BTA_FM_CHK_READ;
  *p_len = static_cast<uint8_t>((e.chk_type & BTA_FM_CHK_LEN_MASK) >> 4);
  std::memcpy(p_data, e.data, *p_len);
  cb.vcmd_next = q_step(cb.vcmd_next);
  return 1;
}

// Names the register whose answer is awaited, so that bta_fm_proc_vsc can match a completion
// against it.
uint8_t bta_fm_vcmd_pending(uint8_t* p_i2c) {
  if (bta_fm_vcmd_no_pending()) return 0;
  *p_i2c = bta_fm_cb.vcmd_q[bta_fm_cb.vcmd_head].i2c;
  return 1;
}

bool bta_fm_vcmd_empty() { return bta_fm_cb.vcmd_cnt == 0; }
bool bta_fm_vcmd_no_pending() {
  // One at most is ever outstanding, so head == next means none, even when full.
  return bta_fm_cb.vcmd_cnt == 0 || bta_fm_cb.vcmd_head == bta_fm_cb.vcmd_next;
}

// The EXAM flag works in reverse here: answers are examined by default, and passing it asks for
// the value not to be looked at. CMPL passes through and makes this read the last step of the
// operation.
bool bta_fm_vnd_cmd_read(uint8_t i2c, uint8_t flags, uint8_t count) {
  const uint8_t chk = static_cast<uint8_t>(0x11 | ((flags & BTA_FM_CHK_EXAM) ? 0 : BTA_FM_CHK_EXAM) |
                                           (flags & BTA_FM_CHK_CMPL));
  return queue_cmd(i2c, &count, chk);
}

// Flags are stored as given, so without EXAM a successful answer is accepted without comparing its
// direction.
bool bta_fm_vnd_cmd_write_1b(uint8_t i2c, uint8_t value, uint8_t flags) {
  return queue_cmd(i2c, &value, static_cast<uint8_t>(flags | 0x10));
}

bool bta_fm_vnd_cmd_write_2b(uint8_t i2c, uint16_t value, uint8_t flags) {
  // Low byte first: 0x1234 goes out as 34 12.
  const uint8_t d[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return queue_cmd(i2c, d, static_cast<uint8_t>(flags | 0x20));
}

// Upper limit first, each value low byte first, filling the four data bytes of an entry. Limits of
// 10800 and 8750 become 30 2A 2E 22.
bool bta_fm_write_search_boundary(uint16_t upper, uint16_t lower, uint8_t flags) {
  const uint8_t d[4] = {static_cast<uint8_t>(upper), static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(lower),
                        static_cast<uint8_t>(lower >> 8)};
  return queue_cmd(0xFB, d, static_cast<uint8_t>(flags | 0x40));
}

bool bta_fm_post_msg(uint16_t event, const void* p_msg) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(BTA_FM_MSG_SIZE));
  if (p == nullptr) return false;
  if (p_msg != nullptr) {
    // The full message size is copied whatever the message type, so p_msg must point to at least
    // BTA_FM_MSG_SIZE readable bytes.
    std::memcpy(p, p_msg, BTA_FM_MSG_SIZE);
  } else {
    // Only the header is cleared; a handler of an event posted without a message must not read
    // beyond it.
    std::memset(p, 0, sizeof(BT_HDR));
  }
  p->event = event;
  bta_sys_sendmsg(p);
  return true;
}

void bta_fm_i2c_cback(tBTM_VSC_CMPL* p) {
  tBTA_FM_VSC_MSG m{};
  m.hdr.event = BTA_FM_VSC_EVT;
  if (p != nullptr) {
    m.opcode = p->opcode;
    hvp::ByteReader r(p->p_param_buf, p->param_len);
    // The answer is cut to the size of the message, and param_len records what was kept, so later
    // readers are bounded by it.
    const size_t n = r.remaining() < sizeof(m.params) ? r.remaining() : sizeof(m.params);
    r.bytes(m.params, n);
    m.param_len = static_cast<uint16_t>(n);
  } else {
    // Ended by a reset: a timed-out completion.
    m.opcode = BTA_FM_I2C_OPCODE;
    // bta_fm_proc_vsc takes status 0x1F as a failure without trying to match a register.
    m.params[0] = 0x1F;
    m.param_len = 1;
  }
  // With every buffer taken (an interrupt storm) the answer is handled here,
  // in the protocol task the module runs in: dropped, it would leave the
  // register queue waiting for ever.
  if (!bta_fm_post_msg(BTA_FM_VSC_EVT, &m)) {
    bta_fm_hdl_event(&m.hdr);
  }
}

// An interrupt already posted and not yet handled: further ones are the same
// flag read, and a storm of them must not drain the buffer pools.
bool bta_fm_vse_posted = false;

void bta_fm_rcv_intrp_cback(uint8_t len, uint8_t* p) {
  if (len < 1 || p == nullptr || p[0] != 0x08) return;
  if (bta_fm_cb.intr_flags & BTA_FM_INTR_MASK_PENDING) return;
  if (bta_fm_vse_posted) return;
  // The result of the post is stored, so if no buffer was free the flag stays false and the next
  // interrupt tries again.
  bta_fm_vse_posted = bta_fm_post_msg(BTA_FM_VSE_EVT, nullptr);
}

// Switches the interrupt mask. The flag register 0x12 is read first, and MASK_NEW makes
// bta_fm_check_intp_evt discard that answer, so flags raised under the old mask are not taken for
// the result of the new operation.
void bta_fm_set_mask(uint16_t mask, uint8_t flags, uint16_t timer_event, int32_t timeout_ms) {
  bta_fm_cb.intr_flags |= BTA_FM_INTR_MASK_NEW;
  bta_fm_vnd_cmd_read(0x12, 0, 2);
  const uint8_t d[2] = {static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8)};
  queue_cmd(0x10, d, static_cast<uint8_t>(flags | BTA_FM_CHK_EXAM | 0x20));
  // With no flags the operation ends by an interrupt, and the timer covers the case where none
  // comes. With flags such as CMPL the answer to the mask write ends it, so no timer is needed.
  if (flags == 0) bta_sys_start_timer(&bta_fm_cb.flag_tmr, timer_event, timeout_ms);
}

// Turns a flag word into at most one result event plus an optional audio pause event. An end or
// failure outranks a B-block match, which outranks the RDS water line.
tBTA_FM_STATUS bta_fm_check_intp_evt(uint16_t flags, uint16_t* p_event) {
  tBTA_FM_CB& cb = bta_fm_cb;
  uint16_t ev = 0;
  // The stereo state is refreshed even when the rest of the flags is discarded below.
  cb.stereo = ((flags & BTA_FM_FLG_STEREO) || cb.aud_mode == 1) ? 1 : 2;
  if (cb.intr_flags & (BTA_FM_INTR_MASK_NEW | BTA_FM_INTR_MASK_PENDING)) {
    cb.intr_flags &= static_cast<uint8_t>(~BTA_FM_INTR_MASK_NEW);
    *p_event = 0;
    return cb.status;
  }
  const bool rds_search = cb.rds_sch == 1 && cb.pending_evt == BTA_FM_SEARCH_EVT;
  if (flags & BTA_FM_FLG_AUD_PAUSE) {
    bta_fm_post_msg(BTA_FM_AUD_PAUSE_EVT, nullptr);
    ev = BTA_FM_AUD_PAUSE_EVT;
  }
  if (flags & (BTA_FM_FLG_DONE | BTA_FM_FLG_FAIL)) {
    cb.intr_flags &= static_cast<uint8_t>(~BTA_FM_INTR_OP);
    if (flags & BTA_FM_FLG_FAIL) {
      cb.status = BTA_FM_SCAN_FAIL;
      ev = BTA_FM_INTRP_EVT;
    } else {
      // Bit 0x10 records a successful end; outside an RDS search, the water line starts an RDS
      // read only once it is set.
      cb.live_flags |= 0x10;
      ev = rds_search ? BTA_FM_RDS_SCAN_EVT : BTA_FM_INTRP_EVT;
    }
    // Reading the flags will not report this end a second time, so when no buffer is free the
    // timer delivers the same event 100 ms later.
    if (!bta_fm_post_msg(ev, nullptr)) bta_sys_start_timer(&cb.end_tmr, ev, 100);
  } else if (flags & BTA_FM_FLG_BB_MATCH) {
    if (bta_trc_on(5)) LogMsg(kDbg, "B-Block match when RDS Search in progress");
    ev = BTA_FM_INTRP_EVT;
    bta_fm_post_msg(ev, nullptr);
  } else if (flags & BTA_FM_FLG_RDS_WLINE) {
    if (rds_search) {
      ev = BTA_FM_INTRP_EVT;
      bta_fm_post_msg(ev, nullptr);
    } else if ((cb.live_flags & 0x10) && (cb.rds_mode & 0x01)) {
      ev = BTA_FM_RDS_READ_TOUT_EVT;
      bta_fm_post_msg(ev, nullptr);
    }
  }
  *p_event = ev;
  return cb.status;
}

// Stores the value of an examined read in the control block. A value shorter than its register
// needs is counted and reported through p_short, and bta_fm_proc_vsc then fails the operation. The
// return value is non-zero only for flags that led to an event.
uint16_t bta_fm_check_reg_param(uint8_t i2c, const uint8_t* p_params, uint16_t len, bool* p_short) {
  tBTA_FM_CB& cb = bta_fm_cb;
  hvp::ByteReader r(p_params, len);
  // Status, register and direction were already checked by bta_fm_proc_vsc.
  r.skip(3);
  uint16_t ev = 0;
  *p_short = false;
  auto need = [&](size_t n) {
    if (r.has(n)) return true;
    ++bta_fm_stats.short_reads;
    *p_short = true;
    return false;
  };
  switch (i2c) {
    case 0x0A:
      if (need(2)) cb.cur_freq = r.u16le();
      break;
    case 0x0F:
      if (need(1)) cb.rssi = bta_fm_rssi_mag(r.u8());
      break;
    case 0x12:
      if (need(2)) bta_fm_check_intp_evt(r.u16le(), &ev);
      break;
    case 0x4D:
      if (need(1)) cb.pcm_reg = r.u8();
      break;
    case 0x80: {
      auto rest = r.rest();
      rds_data(rest.data(), static_cast<uint16_t>(rest.size()));
      break;
    }
    case 0x90:
      if (need(1)) {
        const uint8_t b = r.u8();
        // The code is the upper half of the byte, so 0x35 gives 3; a zero byte is stored as 0xFF.
        cb.af_cb.af_fail = b == 0 ? 0xFF : static_cast<uint8_t>(b >> 4);
        if (bta_trc_on(5)) LogMsg(kDbg, "AF jump failure code = %02x", cb.af_cb.af_fail);
      }
      break;
    case 0xDF:
      if (need(1)) cb.snr = static_cast<int8_t>(r.u8());
      break;
    case 0xF8:
      if (need(2)) cb.volume = r.u16le();
      break;
    case 0xFC:
      if (need(1)) cb.sch_method = r.u8();
      break;
    case 0xFF: {
      auto rest = r.rest();
      // The same register returns stations during a search and raw level samples otherwise, so the
      // pending event decides how the bytes are read.
      if (cb.pending_evt == BTA_FM_SEARCH_EVT) {
        bta_fm_decode_station(rest.data(), static_cast<uint16_t>(rest.size()));
      } else {
        noise_samples(rest.data(), static_cast<uint16_t>(rest.size()));
      }
      break;
    }
    default:
      if (bta_trc_on(5)) LogMsg(kDbg, "no checking for i2c [0x%02x]", i2c);
      break;
  }
  return ev;
}

// Matches an answer to the outstanding command, takes that command off the queue and stores its
// value. Any failure drops all the remaining commands, as they belong to an operation that can no
// longer succeed.
void bta_fm_proc_vsc(tBTA_FM_CB* p_cb, tBTA_FM_MSG* p_data) {
  const tBTA_FM_VSC_MSG& m = p_data->vsc;
  const uint16_t plen = m.param_len < sizeof(m.params) ? m.param_len : sizeof(m.params);
  hvp::ByteReader r(m.params, plen);
  uint8_t st = r.u8();
  uint8_t reg = r.u8();
  const uint8_t rw = r.u8();
  if (!r.ok()) st = 0x1F;  // too short to be a completion
  uint8_t pend_reg = 0;
  uint8_t chk = 0;
  bool fail = false;
  uint16_t ev = 0;
  if (st == 0x1F) {
    reg = 0;
    fail = true;
  } else if (bta_fm_vcmd_pending(&pend_reg) == 0) {
    // Nothing was asked: a late answer to a dropped queue.
    ++bta_fm_stats.stray_cmpl;
    if (bta_trc_on(2)) LOGMSG_LIMITED(kWarn, "FM completion for i2c [0x%02x] with nothing outstanding", reg);
    return;
  } else if (reg != pend_reg) {
    LOGMSG_LIMITED(kErr, "Not matching i2c callback");
    st = 0x1F;
    reg = 0;
    fail = true;
  } else {
    uint8_t deq_reg = 0;
    chk = bta_fm_vcmd_deq(&deq_reg);
    if (st != 0) {
      fail = true;
    } else if ((chk & BTA_FM_CHK_EXAM) == 0) {
      if (bta_trc_on(5)) LogMsg(kDbg, "got async call back");
    } else if ((chk & BTA_FM_CHK_READ) && rw == 1) {
      bool short_read = false;
      ev = bta_fm_check_reg_param(reg, m.params, plen, &short_read);
      fail = short_read;
    } else if (!(chk & BTA_FM_CHK_READ) && rw == 0) {
      if (reg == 0x10) p_cb->intr_flags &= static_cast<uint8_t>(~BTA_FM_INTR_MASK_PENDING);
    } else {
      fail = true;
    }
  }
  // The command has already been dequeued, so the queue carries on with the next one.
  if (fail && reg == 0xFC) fail = false;  // the search method's failures are ignored
  if (fail) {
    LOGMSG_LIMITED(kErr, "is_write ? [%d] status = [0x%02x] i2c = [0x%02x] (vs [0x%02x])", rw == 0, st, reg, pend_reg);
    // Closing the ring on its head leaves nothing outstanding, so a late answer ends in the stray
    // branch above.
    p_cb->vcmd_in = p_cb->vcmd_head;
    p_cb->vcmd_next = p_cb->vcmd_head;
    p_cb->vcmd_cnt = 0;
    if (p_cb->status < BTA_FM_ERR_CMD) p_cb->status = BTA_FM_ERR_CMD;
    // With the mask write gone from the queue its answer can no longer clear these bits, and
    // interrupts would stay ignored.
    p_cb->intr_flags &= static_cast<uint8_t>(~(BTA_FM_INTR_MASK_NEW | BTA_FM_INTR_MASK_PENDING));
  }
  // Bit 0x80 marks the operation as finished, either by its last command or by a failure.
  if ((chk & BTA_FM_CHK_CMPL) || fail) p_cb->pending_evt |= 0x80;
  if (ev != 0 && !bta_fm_vcmd_no_pending()) return;
  bta_fm_sm_execute(p_cb, BTA_FM_VSC_CMPL_EVT, p_data);
}

// Drives the queue: while commands remain it sends the next one, and only an empty queue lets the
// operation end. The low bits of pending_evt still name the event that is being completed.
void bta_fm_vsc_cmpl(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  if (!bta_fm_vcmd_empty()) {
    if (bta_fm_vcmd_no_pending()) send_next();
    return;
  }
  if (p_cb->pending_evt >= 0x80 && p_cb->pending_evt <= 0xFE) {
    bta_fm_post_msg(BTA_FM_INT_CMPL_EVT, nullptr);
  } else if (p_cb->pending_evt == 0) {
    GKI_delay(50);
    bta_fm_init_delay(p_cb, nullptr);
  }
}

void bta_fm_proc_vse(tBTA_FM_CB* p_cb, tBTA_FM_MSG*) {
  // The interrupt came before the timeout. The flags read next reach bta_fm_check_intp_evt.
  bta_sys_stop_timer(&p_cb->flag_tmr);
  bta_fm_vnd_cmd_read(0x12, 0, 2);
}

void bta_fm_decode_station(const uint8_t* p_list, uint16_t len) {
  tBTA_FM_CB& cb = bta_fm_cb;
  // Search method 3 adds a signal-to-noise byte to each record.
  const size_t rec = cb.sch_method == 3 ? 5 : 4;
  const tBTA_FM_REGION_CFG& rg = bta_fm_cfg.region[cb.region];
  // The end frequency is checked only when it lies inside the band; at either band edge the search
  // stops there anyway.
  const bool end_test = cb.combo_sch != 0 && cb.combo_end != rg.low && cb.combo_end != rg.high;
  hvp::ByteReader r(p_list, len);
  int found = 0;
  for (int i = 0; i < 48 && r.has(rec); ++i) {
    uint8_t b[5] = {};
    r.bytes(b, rec);
    // An all-zero record ends the list before its 48 entries are used up.
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0 && (rec == 4 || b[4] == 0)) break;
    uint16_t freq = static_cast<uint16_t>(b[0] | (b[1] << 8));
    const uint8_t rssi = bta_fm_rssi_mag(b[2]);
    const int8_t cos = static_cast<int8_t>(b[3]);
    const int8_t snr = rec == 5 ? static_cast<int8_t>(b[4]) : 0;
    // Values up to 11000 are already in 10 kHz units and are corrected by the signed offset: bytes
    // 2E 22 give 8750, and an offset of 0xFF (-1) makes it 8749.
    if (freq <= 11000) {
      freq = static_cast<uint16_t>(freq + cos);
      cb.slot_freq = freq;
      if (bta_trc_on(5)) LogMsg(kDbg, "Ajust FM channel for 10KHz slot freq = %d COS = [%d]", freq, cos);
    } else {
      cb.slot_freq = 0;
    }
    if (end_test && bta_fm_pass_efreq(freq) == 0) break;
    tBTA_FM d{};
    d.scan_data.rssi = rssi;
    d.scan_data.freq = bta_fm_to_10khz(freq);
    d.scan_data.cos = cos;
    d.scan_data.snr = snr;
    ++found;
    if (cb.p_cback != nullptr) cb.p_cback(cb.pending_evt & 0x7F, &d);
  }
  if (found == 0) cb.status = BTA_FM_SCAN_FAIL;
}

// A non-zero threshold is returned unchanged. Otherwise it lies 19 below the floor in audio mode 1
// and 10 below in the others: a floor of 100 gives 81 or 90.
uint8_t bta_fm_cal_thresh(uint8_t threshold, uint8_t nfloor, uint8_t aud_mode) {
  if (threshold != 0) return threshold;
  return static_cast<uint8_t>((nfloor - (aud_mode == 1 ? 19 : 10)) & 0xFF);
}

// Returns 1 while the search may go on. Searching upwards to 9800, a frequency of 9750 is 50 short
// and passes; 9800 itself gives 0, but only if bit 0x10 of combo_sch is set.
uint8_t bta_fm_pass_efreq(uint16_t freq) {
  const tBTA_FM_CB& cb = bta_fm_cb;
  const int d = (cb.sch_mode & 0x80) ? 1 : -1;
  if (d * (static_cast<int>(cb.combo_end) - static_cast<int>(freq)) > 0) return 1;
  return (cb.combo_sch & 0x10) == 0 ? 1 : 0;
}

void bta_fm_get_chipversion() {
  tBTM_VERSION_INFO v{};
  // A failed read leaves chip_ver as it was.
  if (BTM_ReadLocalVersion(&v) == 0) bta_fm_cb.chip_ver = v.lmp_subversion;
}
