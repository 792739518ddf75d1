// RDS alternate-frequency lists (method A and B, worked out from the data)
// and other networks' items. A list never holds more than its 25 entries.
#include <cstring>

#include "profiles/fm/bta_rds_api.h"
#include "runtime/gki/bt_trace.h"

namespace {

// Collects alternative-frequency codes into one list per network and turns items about other
// networks into event records. For the tuned network, bta_rds_read_af hands each pair of good
// quality to bta_rds_deduce_method, which finds out how the pairs are coded, and then to the
// decoder for that method. The decoders fill a list block where cur_idx counts the stored entries
// and num_hdr holds the announced number; the list is reported when the two meet. bta_rds_read_eon
// runs the method A decoder on a second block, so the two lists do not mix.
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr int kC = 2, kD = 3;

// The count is the code minus 224, so 225 announces 1 entry and 249 announces 25. Codes 224 and
// 250 fall in none of these three groups; the method A decoder tests for them by value.
bool is_hdr(uint8_t c) { return c >= 225 && c <= 249; }
bool is_freq(uint8_t c) { return c >= 1 && c <= 204; }
bool is_unused(uint8_t c) { return c == 0 || (c >= 205 && c <= 223) || c > 250; }

void clear_list(tBTA_RDS_AF_BLK* b) {
  b->num_af = 0;
  std::memset(b->af_type, 0, sizeof(b->af_type));
  std::memset(b->af_list, 0, sizeof(b->af_list));
}

bool held(const tBTA_RDS_AF_BLK* b, uint8_t type, uint16_t f) {
  for (int i = 0; i < b->cur_idx && i < BTA_RDS_AF_MAX; ++i)
    if (b->af_list[i] == f && b->af_type[i] == type) return true;
  return false;
}

bool full(const tBTA_RDS_AF_BLK* b) { return b->cur_idx >= BTA_RDS_AF_MAX; }

void append(tBTA_RDS_AF_BLK* b, uint8_t type, uint16_t f) {
  if (full(b)) return;
  b->af_type[b->cur_idx] = type;
  b->af_list[b->cur_idx] = f;
  ++b->cur_idx;
}

// After the test cur_idx is below the maximum, so shifting the entries up by one stays inside both
// arrays.
void insert_front(tBTA_RDS_AF_BLK* b, uint8_t type, uint16_t f) {
  if (full(b)) return;
  std::memmove(b->af_type + 1, b->af_type, b->cur_idx);
  std::memmove(b->af_list + 1, b->af_list, b->cur_idx * sizeof(b->af_list[0]));
  b->af_type[0] = type;
  b->af_list[0] = f;
  ++b->cur_idx;
}

void new_list(tBTA_RDS_AF_BLK* b, uint16_t n) {
  clear_list(b);
  b->af_ready = 0;
  b->cur_idx = 0;
  b->num_af = b->num_hdr = n;
}

// 255 means that the announced count is not yet known. cur_idx cannot reach it, so the list cannot
// count as complete until a header supplies a real number.
void restart(tBTA_RDS_AF_BLK* b) {
  clear_list(b);
  b->num_af = b->num_hdr = 255;
  b->cur_idx = 0;
  b->af_ready = 0;
}

// Seeing the same header again before the list is full means that a whole cycle has gone by. If
// 228 announced 4 entries and 3 are stored, num_af becomes 3 and pre_mature lets bta_rds_read_af
// report the short list.
void repeated_header(tBTA_RDS_AF_BLK* b, uint16_t n) {
  if (b->num_hdr == 255) {
    b->num_af = b->num_hdr = n;
  } else if (b->num_hdr == n && !b->af_ready) {
    b->pre_mature = 1;
    b->num_af = b->cur_idx;
    LOGMSG_LIMITED(kDbg, "dump pre-mature AF list, num_af = %d", b->num_af);
  }
}

// Judges the sample with a new pair: 1 method A, 2 method B.
uint8_t proc_sample(tBTA_RDS_AF_BLK* b, uint8_t b1, uint8_t b2) {
  const uint8_t s0 = b->sample[0], s1 = b->sample[1], s2 = b->sample[2], s3 = b->sample[3];
  bool m_b;
  // A short list may already be over when the third pair arrives, so the tuned frequency in s1 has
  // to recur in the second pair alone.
  if (s0 >= 225 && s0 <= 227) {
    m_b = s1 == s2 || s1 == s3;
  } else if (is_hdr(s0)) {
    m_b = (s1 == s2 || s1 == s3) && (s1 == b1 || s1 == b2);
  } else {
    // Without a header, x is the code shared by the first two pairs and y the code shared by the
    // last two. For (50,60), (50,70), (80,50) both are 50, which gives method B. Zero means
    // nothing was shared and cannot count as a match.
    const uint8_t x = (s0 == s2 || s0 == s3) ? s0 : (s1 == s2 || s1 == s3) ? s1 : 0;
    const uint8_t y = (s2 == b1 || s2 == b2) ? s2 : (s3 == b1 || s3 == b2) ? s3 : 0;
    m_b = x == y && x != 0;
  }
  // The window slides by one pair, so the next call judges the last two pairs together with a new
  // one.
  b->sample[0] = s2;
  b->sample[1] = s3;
  b->sample[2] = b1;
  b->sample[3] = b2;
  LOGMSG_LIMITED(kDbg, "bta_rds_proc_sample: method - %c deduced", m_b ? 'B' : 'A');
  return m_b ? 2 : 1;
}

void eon_record(tBTA_RDS_CB* p_cb, uint16_t pi, uint8_t type, tBTA_RDS* p_d) {
  p_d->eon.pi = pi;
  p_d->eon.type = type;
  bta_rds_report(p_cb, BTA_RDS_EON_EVT, 15, p_d);
}

}  // namespace

// FM results are in 10 kHz units and LF/MF results in kHz. Code 1 gives 8760 (87.6 MHz) in FM and
// 153 kHz in LF; code 16 with lfmf set is the first MF channel, 531 kHz. p_type may be null.
uint16_t bta_fm_rds_get_af_freq(uint8_t code, uint8_t lfmf, uint8_t* p_type) {
  uint8_t type;
  uint16_t f;
  if (!lfmf) {
    type = 1;
    f = static_cast<uint16_t>(8750 + 10 * code);
  } else if (code < 16) {
    type = 2;
    f = static_cast<uint16_t>(144 + 9 * code);
  } else {
    type = 3;
    f = static_cast<uint16_t>(387 + 9 * code);
  }
  if (p_type != nullptr) *p_type = type;
  return f;
}

void bta_rds_deduce_method(tBTA_RDS_AF_BLK* b, uint8_t b1, uint8_t b2) {
  if (is_hdr(b1)) {
    // A list of one entry has no further pairs to compare, so method A is set at once.
    if (b1 == 225) {
      b->method = 1;
      b->method_cnt = 0;
    } else {
      b->sample[0] = b1;
      b->sample[1] = b2;
      b->sample_len = 2;
    }
    return;
  }
  if (b->sample_len < 4) {
    const int at = b->sample_len == 2 ? 2 : 0;
    b->sample[at] = b1;
    b->sample[at + 1] = b2;
    b->sample_len = static_cast<uint16_t>(at + 2);
    return;
  }
  const uint8_t m = proc_sample(b, b1, b2);
  if (m != b->method && b->method != 0) {
    // A first verdict is adopted directly, but a contradicting one must come six times in a row:
    // five raise method_cnt to 5 and the sixth switches. A verdict that agrees sets the count back
    // to zero.
    if (b->method_cnt <= 4) {
      ++b->method_cnt;
    } else {
      b->method = m;
      b->method_cnt = 0;
      LOGMSG_LIMITED(kDbg, "new encoding method adopted: Method-%c", m == 2 ? 'B' : 'A');
    }
  } else {
    b->method = m;
    b->method_cnt = 0;
  }
}

void bta_rds_decode_af_a(tBTA_RDS_AF_BLK* b, uint8_t b1, uint8_t b2) {
  uint8_t type = 0;
  if (b1 == 224) {
    b->cur_idx = 0;
    b->num_hdr = 0;
    clear_list(b);
  } else if (is_hdr(b1)) {
    const uint16_t n = static_cast<uint16_t>(b1 - 224);
    if (b->num_hdr != 255 && b->num_hdr != n) {
      new_list(b, n);
    } else if (n == 1 && is_freq(b2)) {
      // With a single entry the header stays the same when the frequency changes, so the frequency
      // itself has to show whether this is a new list.
      if (!held(b, 1, bta_fm_rds_get_af_freq(b2, 0, nullptr)))
        new_list(b, 1);
      else
        repeated_header(b, n);
    } else {
      repeated_header(b, n);
    }
  } else if (b1 == 250) {
    // The flag makes the second byte an LF/MF code: (250, 20) is stored as 387 + 180 = 567 kHz.
    b->lfmf = 1;
  } else if (is_freq(b1)) {
    const uint16_t f = bta_fm_rds_get_af_freq(b1, b->lfmf, &type);
    if (!held(b, type, f) && !full(b)) {
      // The list was already reported, so an unknown frequency means it has changed and collection
      // starts afresh.
      if (b->af_ready) restart(b);
      append(b, type, f);
    }
  }
  // Only a frequency code in the second byte is an entry.
  if (!is_freq(b2)) return;
  const uint16_t f = bta_fm_rds_get_af_freq(b2, b->lfmf, &type);
  if (!held(b, type, f) && !full(b)) {
    if (b2 == b->tn_freq)
      insert_front(b, type, f);
    else
      append(b, type, f);
  }
  b->lfmf = 0;
}

void bta_rds_decode_af_b(tBTA_RDS_AF_BLK* b, uint8_t b1, uint8_t b2) {
  if (is_unused(b1) || is_unused(b2)) return;
  if (b->num_hdr == 0 && !is_hdr(b1)) return;
  if (is_hdr(b1)) {
    if (!is_freq(b2)) return;
    const uint16_t n = static_cast<uint16_t>(b1 - 224);
    // Method B announces the tuned frequency plus two codes for each alternative. Header 229 means
    // 5 codes, which makes 3 list entries: the tuned frequency and two others.
    const uint16_t pairs = static_cast<uint16_t>((n >> 1) + 1);
    if (b->num_hdr != pairs || b->tn_freq != b2) restart(b);
    b->num_af = b->num_hdr = pairs;
    b->tn_freq = b2;
    const uint16_t f = bta_fm_rds_get_af_freq(b2, 0, nullptr);
    if (!held(b, 1, f)) insert_front(b, 1, f);
    LOGMSG_LIMITED(kDbg, "Num of af method-B = %d tn_freq = %d", b->num_af, b->tn_freq);
    return;
  }
  // A pair that is not in ascending order adds no entry. The expected count drops by one, or the
  // list would wait for an entry that does not come.
  if (b1 >= b2) {
    if (b->num_hdr != 0) {
      --b->num_hdr;
      b->num_af = b->num_hdr;
    }
    return;
  }
  // One code of the pair must be the tuned frequency, and the other is then the alternative. A
  // pair without it stores nothing.
  const uint8_t af = b1 == b->tn_freq ? b2 : b2 == b->tn_freq ? b1 : 0;
  if (af == 0) {
    if (b2 == 250) b->lfmf = 1;
    return;
  }
  if (!is_freq(af)) return;
  uint8_t type = 0;
  const uint16_t f = bta_fm_rds_get_af_freq(af, b->lfmf, &type);
  if (!held(b, type, f)) append(b, type, f);
  b->lfmf = 0;
}

void bta_rds_read_af(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 0)) {
    LOGMSG_LIMITED(kDbg, "bta_rds_read_af :  not reliable data RETURN");
    return;
  }
  tBTA_RDS_AF_BLK* const b = &p_cb->af;
  const uint8_t b1 = g.hi(kC), b2 = g.lo(kC);
  bta_rds_deduce_method(b, b1, b2);
  // While the method is still 0, pairs only feed the sample and no list is built.
  if (b->method == 1)
    bta_rds_decode_af_a(b, b1, b2);
  else if (b->method == 2)
    bta_rds_decode_af_b(b, b1, b2);
  if ((b->cur_idx == b->num_hdr && b->cur_idx != 0 && !b->af_ready) || b->pre_mature) {
    tBTA_RDS d{};
    d.p_af = b;
    bta_rds_report(p_cb, BTA_RDS_AF_EVT, 5, &d);
    b->pre_mature = 0;
    // Set after the report, so later repeats of the same list do not report it again.
    b->af_ready = 1;
  }
}

void bta_rds_read_eon(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 0) || !bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 0)) return;
  if (!(p_cb->mask & (1u << 15))) return;
  const uint16_t pi = g.v[kD], c = g.v[kC];
  const uint8_t variant = g.lo(1) & 0x0F;
  tBTA_RDS d{};
  switch (variant) {
    case 0: case 1: case 2: case 3:
      if (pi != p_cb->eon_pi_14a) {
        std::memset(p_cb->eon_ps, ' ', 8);
        p_cb->eon_ps[8] = 0;
      }
      // Each variant carries two of the eight characters: variant 2 fills positions 4 and 5. The
      // name is reported after every pair, so places not yet received may still show blanks.
      p_cb->eon_ps[2 * variant] = static_cast<char>(c >> 8);
      p_cb->eon_ps[2 * variant + 1] = static_cast<char>(c & 0xFF);
      d.eon.p_ps = p_cb->eon_ps;
      eon_record(p_cb, pi, BTA_RDS_EON_PS, &d);
      break;
    case 4: {
      tBTA_RDS_AF_BLK* const b = &p_cb->eon_af;
      if (pi != p_cb->eon_pi_14a) *b = {};
      bta_rds_decode_af_a(b, static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c & 0xFF));
      // Reported once, when the list is complete, as for the tuned network.
      if (!b->af_ready && b->cur_idx != 0 && b->cur_idx == b->num_hdr) {
        b->af_ready = 1;
        // The record gets its own copy here, while the tuned network's report points at the live
        // block.
        std::memcpy(d.eon.af, b, sizeof(d.eon.af));
        eon_record(p_cb, pi, BTA_RDS_EON_AF, &d);
      }
      break;
    }
    case 5: case 6: case 7: case 8:
      LOGMSG_LIMITED(kDbg, "Decoding EON:: Mapped AF variant = %d", variant);
      // These values are in 100 kHz units, unlike the 10 kHz units of bta_fm_rds_get_af_freq: code
      // 1 gives 876, or 87.6 MHz.
      d.eon.mf.tn_freq = static_cast<uint16_t>((c >> 8) + 875);
      d.eon.mf.mapped = static_cast<uint16_t>((c & 0xFF) + 875);
      eon_record(p_cb, pi, BTA_RDS_EON_MF, &d);
      break;
    case 12:
      d.eon.link.la = (c >> 15) & 1;
      d.eon.link.eg = (c >> 14) & 1;
      d.eon.link.ils = (c >> 13) & 1;
      d.eon.link.lsn_hi = (c >> 8) & 0xF;
      d.eon.link.lsn_lo = c & 0xFF;
      eon_record(p_cb, pi, BTA_RDS_EON_LINK, &d);
      break;
    case 13: {
      const uint8_t pty = static_cast<uint8_t>(c >> 11);
      // The table holds two names per programme type, and bit 0 of rds_mode picks one. Type 10
      // with that bit set reads entry 21.
      d.eon.p_pty = ptystr[pty * 2 + (p_cb->rds_mode & 1)];
      eon_record(p_cb, pi, BTA_RDS_EON_PTY, &d);
      d = {};
      d.eon.ta = c & 1;
      eon_record(p_cb, pi, BTA_RDS_EON_TA, &d);
      break;
    }
    case 14:
      d.eon.pin = {static_cast<uint8_t>(c >> 11), static_cast<uint8_t>((c >> 6) & 0x1F), static_cast<uint8_t>(c & 0x3F)};
      // As for the tuned network's item, no hour 24 or minute 60.
      if (d.eon.pin.hour <= 23 && d.eon.pin.minute <= 59) eon_record(p_cb, pi, BTA_RDS_EON_PIN, &d);
      break;
    default: break;
  }
  p_cb->eon_pi_14a = pi;
}

void bta_rds_read_eon_ta(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 0)) return;
  const uint16_t pi = g.v[kD];
  const uint8_t lo = g.lo(1);
  // Bit 4 of the byte moves to bit 0 and bit 3 moves to bit 4, so 0x18 becomes 0x11.
  const uint8_t v = static_cast<uint8_t>(((lo >> 4) & 1) | (((lo >> 3) & 1) << 4));
  if (pi != p_cb->eon_pi_14b) {
    p_cb->eon_pi_14b = pi;
    // v can only use bits 0 and 4, so 0xFF differs from any real value and the first group of a
    // new network starts the count.
    p_cb->eon_tp_ta = 0xFF;
    p_cb->eon_tp_cnt = 0;
  }
  if (v != p_cb->eon_tp_ta) {
    p_cb->eon_tp_ta = v;
    p_cb->eon_tp_cnt = 1;
  } else if ((p_cb->mask & (1u << 15)) && p_cb->eon_tp_cnt != 0) {
    ++p_cb->eon_tp_cnt;
    LOGMSG_LIMITED(kDbg, "EON TA/TP flag delayed for %d groups", p_cb->eon_tp_cnt);
    // The value is reported on its third equal group in a row. The count then goes to 0, which
    // blocks further reports until the flags or the network change.
    if (p_cb->eon_tp_cnt > 2) {
      p_cb->eon_tp_cnt = 0;
      tBTA_RDS d{};
      d.eon.tp_ta = v;
      eon_record(p_cb, pi, BTA_RDS_EON_TPTA, &d);
    }
  }
}
