// Alternate-frequency following: the signal and block-error filters, the
// jump decision with its margins, and the ranking of failed frequencies.
// Pure functions of the AF control block; the jump sequence uses them.
#include <algorithm>
#include <cstring>

#include "profiles/fm/bta_fm_int.h"
#include "runtime/gki/bt_trace.h"

// Decides when reception is bad enough to leave a station and in which order the alternatives are
// tried. Signal readings go through bta_fm_filter_signal into the jump decision, while RDS blocks
// feed a separate error filter. This margin record is shared state: the jump sequence sets its
// flag, and while it is set both decisions answer no. Failed passes choose how long the next
// margin lasts, and ranking moves the tried head of the list back so that the next candidate comes
// first.
tBTA_FM_AF_MARGIN bta_fm_af_margin;

namespace {
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
}  // namespace

// Negative counts are taken as 0. When both failure counts are 0, a failed pass leaves no margin
// behind.
void bta_fm_af_set_margin(int margin_cnt, int fail_1st, int fail_2nd) {
  tBTA_FM_AF_MARGIN& m = bta_fm_af_margin;
  m.AF_MARGIN_CNT = static_cast<uint32_t>(std::max(margin_cnt, 0));
  m.af_margin_counter = m.AF_MARGIN_CNT;
  m.AF_MARGIN_CNT_1ST_FAIL = static_cast<uint32_t>(std::max(fail_1st, 0));
  m.AF_MARGIN_CNT_2ND_FAIL = static_cast<uint32_t>(std::max(fail_2nd, 0));
  m.af_margin_disable_inAFFailure = (fail_1st == 0 && fail_2nd == 0) ? 1 : 0;
  LogMsg(kDbg, m.af_margin_disable_inAFFailure ? "bta fm disable AF margin in case of AF failure"
                                                : "bta fm enable AF margin in case of AF failure");
}

void BTA_FMclearMargin() {
  tBTA_FM_AF_MARGIN& m = bta_fm_af_margin;
  m.af_margin = 0;
  m.af_margin_counter = m.AF_MARGIN_CNT;
  m.af_fail_counter = 0;
}

// Expects a zeroed control block, as bta_fm_af_switch provides, since the filters and ranking
// indices are not reset here. Zero thresholds in the record take defaults, and the whole list
// starts as untried.
void bta_fm_af_load(tBTA_FM_AF_CB* p_af, const tBTA_FM_AF_INFO& info, uint8_t module_rssi_thresh) {
  uint16_t n = 0;
  for (int i = 0; i < BTA_FM_AF_MAX && i < info.num_af; ++i) {
    if (info.af_type[i] != 1) continue;  // LF and MF are never tried
    p_af->af_type[n] = 1;
    p_af->af_list[n] = info.af_list[i];
    ++n;
  }
  p_af->num_af = p_af->unsorted = n;
  p_af->rssi_thresh = info.rssi_thresh != 0 ? info.rssi_thresh : module_rssi_thresh;
  p_af->snr_thresh = info.snr_thresh != 0 ? info.snr_thresh : 8;
  p_af->snr_tolerance = info.snr_tolerance != 0 ? info.snr_tolerance : 5;
  p_af->pi_code = info.pi_code;
  p_af->filt_ber = BTA_FM_AF_BER_SEED;
}

// Returns true when the smoothed signal is worse than its threshold. Values are in hundredths, and
// an empty filter starts at the threshold. Once a nonzero SNR has been seen, SNR is used from then
// on: with threshold 8 and a reading of 4, (800 + 400) / 2 = 600 is below 800, so true.
bool bta_fm_filter_signal(tBTA_FM_AF_CB* p_af, uint8_t rssi, int8_t snr) {
  if (p_af->snr_valid || snr != 0) {
    const uint32_t s = snr < 0 ? 0 : 100u * static_cast<uint32_t>(snr);
    const uint32_t t = 100u * p_af->snr_thresh;
    if (p_af->filt_snr == 0) p_af->filt_snr = t;
    p_af->filt_snr = (p_af->filt_snr + s) >> 1;
    p_af->snr_valid = 1;
    return p_af->filt_snr < t;
  }
  const uint32_t t = 100u * p_af->rssi_thresh;
  if (p_af->filt_rssi == 0) p_af->filt_rssi = t;
  // Moves a sixteenth of the way to each reading: with threshold 85, a first reading of 101 gives
  // (127500 + 10100) / 16 = 8600, above 8500 and so too weak.
  p_af->filt_rssi = (15 * p_af->filt_rssi + 100u * rssi) >> 4;
  return p_af->filt_rssi > t;  // a magnitude: larger is weaker
}

bool bta_fm_af_jump_decision(tBTA_FM_AF_CB* p_af, uint8_t rssi, int8_t snr) {
  tBTA_FM_AF_MARGIN& m = bta_fm_af_margin;
  if (m.af_margin) {
    // With a counter of 3, two readings are refused without touching the filter; the third lifts
    // the margin and is judged normally.
    if (m.af_margin_counter > 0) --m.af_margin_counter;
    if (m.af_margin_counter > 0) {
      LOGMSG_LIMITED(kDbg, "11 af_margin_counter is %u", m.af_margin_counter);
      return false;
    }
    m.af_margin = 0;
    m.af_margin_counter = m.AF_MARGIN_CNT;
  }
  if (!bta_fm_filter_signal(p_af, rssi, snr)) {
    // One good reading restarts the count, so a jump needs an unbroken run of bad ones.
    p_af->bad_cnt = 0;
    return false;
  }
  if (p_af->bad_cnt < 0xFF) ++p_af->bad_cnt;
  LOGMSG_LIMITED(kDbg, "[%d] below threshold filtered RSSI samples", p_af->bad_cnt);
  // A tolerance of 5 jumps on the fifth bad reading; a tolerance above 10 is cut short at ten.
  if (p_af->snr_valid) return p_af->bad_cnt >= p_af->snr_tolerance || p_af->bad_cnt >= 10;
  return p_af->bad_cnt >= 10;
}

bool bta_fm_af_ber_jump(tBTA_FM_AF_CB* p_af, const uint8_t* p_data, uint16_t len) {
  if (bta_fm_af_margin.af_margin) {
    LOGMSG_LIMITED(kDbg, "bta_fm_af_ber_jump return FALSE, need to wait till margin is FLASE");
    return false;
  }
  auto step = [p_af](bool err) {
    // Each block weighs 1/64. The product is formed in 64 bits so that it cannot overflow before
    // the shift.
    p_af->filt_ber = static_cast<uint32_t>((63ull * p_af->filt_ber + (err ? BTA_FM_AF_BER_ERR : 0)) >> 6);
  };
  // Missing or too short data counts as one bad block. Otherwise each three-byte group is judged
  // by bits 0x0C of its first byte, and leftover bytes are ignored: 7 bytes make two groups.
  if (p_data == nullptr || len < 3) {
    step(true);
  } else {
    for (uint16_t i = 0; i + 3 <= len; i = static_cast<uint16_t>(i + 3)) step((p_data[i] & 0x0C) != 0);
  }
  return p_af->filt_ber > BTA_FM_AF_BER_LIMIT;
}

void bta_fm_af_pass_failed() {
  tBTA_FM_AF_MARGIN& m = bta_fm_af_margin;
  if (m.af_margin_disable_inAFFailure) return;
  // Counts failed passes until BTA_FMclearMargin resets it; the first takes one margin length and
  // the later ones the other.
  ++m.af_fail_counter;
  if (m.af_fail_counter == 1)
    m.af_margin_counter = m.AF_MARGIN_CNT_1ST_FAIL;
  else if (m.af_fail_counter > 1)
    m.af_margin_counter = m.AF_MARGIN_CNT_2ND_FAIL;
  LogMsg(kDbg, "af_fail_counter %u, af_margin_counter %u", m.af_fail_counter, m.af_margin_counter);
}

// Moves the head entry to index p and shifts those before it forward. With five untried entries A
// to E and af_fail 1, p is 4 and the list becomes B C D E A, with last_rssi_idx at 4.
void bta_fm_rank_af_list(tBTA_FM_AF_CB* p_af) {
  const uint16_t num = std::min<uint16_t>(p_af->num_af, BTA_FM_AF_MAX);
  if (num == 0) return;
  const uint16_t last_unsorted = p_af->unsorted > 0 ? static_cast<uint16_t>(p_af->unsorted - 1) : 0;
  uint16_t p;
  switch (p_af->af_fail) {
    case 1:
      if (p_af->last_rssi_idx != 0) {
        p = p_af->last_rssi_idx;
      } else {
        p = last_unsorted;
        p_af->last_rssi_idx = p;
      }
      break;
    case 2:
      // Continuing that example, B failing with 2 also goes to index 4, giving C D E A B.
      // last_rssi_idx drops to 3 because A moved forward, so a later failure of kind 1 lands just
      // before B.
      if (p_af->last_oshi_idx != 0)
        p = p_af->last_oshi_idx;
      else
        p = p_af->unsorted > p_af->last_rssi_idx ? last_unsorted : p_af->last_rssi_idx;
      p_af->last_oshi_idx = p;
      if (p_af->last_rssi_idx != 0) --p_af->last_rssi_idx;
      break;
    default:
      p = static_cast<uint16_t>(num - 1);
      if (p_af->last_rssi_idx != 0) --p_af->last_rssi_idx;
      if (p_af->last_oshi_idx != 0) --p_af->last_oshi_idx;
      break;
  }
  // The remembered indices are limited to the current list, which keeps the moves below inside the
  // arrays.
  p = std::min<uint16_t>(p, static_cast<uint16_t>(num - 1));
  const uint16_t f = p_af->af_list[0];
  const uint8_t t = p_af->af_type[0];
  std::memmove(p_af->af_list, p_af->af_list + 1, p * sizeof(p_af->af_list[0]));
  std::memmove(p_af->af_type, p_af->af_type + 1, p);
  p_af->af_list[p] = f;
  p_af->af_type[p] = t;
  if (p_af->unsorted != 0) --p_af->unsorted;
  LOGMSG_LIMITED(kDbg, "last unsorted = %d", p_af->unsorted);
}
