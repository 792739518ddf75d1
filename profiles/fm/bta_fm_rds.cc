// RDS/RBDS decoder: block framing, the left-over of a split group, and the
// items of each group. Every index into a text or table comes from a few
// bits of a block and is bounded by the buffer it writes.
#include <algorithm>
#include <cstring>

#include "profiles/fm/bta_rds_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

// RDS data is decoded here from a stream of 3-byte blocks, each a descriptor and a 16-bit value,
// four to a group. BTA_FmRDSDecode first tries to complete a group held from the last call, then
// takes groups off the data with get_a_group and passes them to decode_group. Block B gives the
// group's code, which selects the readers that collect names, text, clock and application data.
// Items reach the registered user through bta_rds_report, many of them only after repeats or a
// change. The state between calls is in this one control block, which serves a single app_id.
tBTA_RDS_CB bta_rds_cb;

// Two names per programme type: the even index is used for rds_mode 0, the odd one for rds_mode 1.
// Type 10 is at 20 and 21, "Pop_M" and "Country".
const std::array<const char*, 64> ptystr = {
    "None    ", "None    ", "News    ", "News    ", "Affairs ", "Inform  ", "Info    ", "Sports  ",
    "Sport   ", "Talk    ", "Educate ", "Rock    ", "Drama   ", "Cls_rock", "Culture ", "Adlt_Hit",
    "Science ", "Soft_Rck", "Varied  ", "Top_40  ", "Pop_M   ", "Country ", "Rock_M  ", "Oldies  ",
    "Easy_M  ", "Soft    ", "Light_M ", "Nostalga", "Classics", "Jazz    ", "Other_M ", "classicl",
    "Weather ", "R_&_B   ", "Finance ", "Soft_R&B", "Children", "Language", "Social  ", "Rel_musc",
    "Religion", "REL_TALK", "Phone_In", "Persnlty", "Travel  ", "Public  ", "Leisure ", "College ",
    "Jazz    ", "        ", "Country ", "        ", "National", "        ", "Oldies  ", "        ",
    "Folk_M  ", "        ", "Document", "Weather ", "TEST    ", "Test    ", "Alarm_! ", "ALERT_! ",
};

namespace {

constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);

// Positions of the blocks within a group, used as indexes into tBTA_RDS_GRP.
constexpr int kA = 0, kB = 1, kC = 2, kD = 3;
constexpr uint16_t kAidRtPlus = 0x4BD7;

// The upper four bits of a descriptor name the block. The lower ones are masked off, so a poorly
// received block A still marks the start of a group.
bool is_a(const uint8_t* blk) { return (blk[0] & 0xF0) == BTA_RDS_BLK_A; }

// Reads 12 bytes, which the caller must have: for each block the descriptor, then the value with
// its high byte first.
tBTA_RDS_GRP parse_group(const uint8_t* p) {
  tBTA_RDS_GRP g{};
  hvp::ByteReader r(p, 12);
  for (int i = 0; i < 4; ++i) {
    g.d[i] = r.u8();
    g.v[i] = r.u16be();
  }
  return g;
}

// The upper digit is the group type, the lower one A or B for the version: a high byte of 0x20
// gives 0x2A, 0x28 gives 0x2B. The lower digit is never 0, so 0 is free to mean that block B was
// unusable.
uint8_t group_code(const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_B, g.d[kB], 0)) return 0;
  return static_cast<uint8_t>((g.hi(kB) & 0xF0) | ((g.hi(kB) & 0x08) ? 0x0B : 0x0A));
}
bool version_b(uint8_t code) { return (code & 0x0F) == 0x0B; }

// Reports a value on its third reception in a row.
template <typename T>
void filter(tBTA_RDS_CB* p_cb, uint8_t& cnt, T& stored, T value, uint8_t event, int bit, tBTA_RDS* p_data) {
  // A new value sets the count to 1, the second reception makes it 2, and the third passes 2 and
  // reports. The count then stays at 0, which keeps the value silent until a different one
  // arrives.
  if (value != stored) {
    stored = value;
    cnt = 1;
  } else if (cnt != 0) {
    if (++cnt > 2) {
      cnt = 0;
      bta_rds_report(p_cb, event, bit, p_data);
    }
  }
}

void read_pi(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g, uint8_t code) {
  uint16_t pi = 0;
  if (bta_rds_blk_quality(BTA_RDS_BLK_A, g.d[kA], 0)) {
    pi = g.v[kA];
  } else if (!version_b(code)) {
    return;
  }
  if (pi == 0 && version_b(code) && bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 0)) pi = g.v[kC];
  if (pi == 0) return;
  tBTA_RDS d{};
  d.pi = pi;
  filter(p_cb, p_cb->pi_cnt, p_cb->pi, pi, BTA_RDS_PI_EVT, 0, &d);
}

void read_pty(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  // Two bits from the high byte and three from the low one: 1 and 0x40 give 1 * 8 + 2 = 10. The
  // result is at most 31, so the name index below stays within 63.
  const uint8_t pty = static_cast<uint8_t>(((g.hi(kB) & 3) << 3) | (g.lo(kB) >> 5));
  tBTA_RDS d{};
  d.pty.pty = pty;
  d.pty.p_name = ptystr[pty * 2 + (p_cb->rds_mode & 1)];
  filter(p_cb, p_cb->pty_cnt, p_cb->pty, pty, BTA_RDS_TPY_EVT, 1, &d);
}

void read_tp_ta(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g, uint8_t code) {
  const uint8_t tp = (g.hi(kB) >> 2) & 1;
  uint8_t v;
  // Bit 0 holds TP, which every group carries. Bit 4 holds TA, taken from groups 0A, 0B and 15B;
  // for other groups the last known TA is kept, so that they do not look like a change. 0xFF means
  // nothing is known yet.
  if (code == 0x0A || code == 0x0B || code == 0xFB)
    v = static_cast<uint8_t>(tp | (g.lo(kB) & 0x10));
  else
    v = p_cb->tp_ta == 0xFF ? tp : static_cast<uint8_t>(tp | (p_cb->tp_ta & 0x10));
  tBTA_RDS d{};
  d.tp_ta = v;
  filter(p_cb, p_cb->tp_cnt, p_cb->tp_ta, v, BTA_RDS_TP_EVT, 2, &d);
}

// The decoder identification arrives one bit per group. Segment 0 carries the highest bit, so
// segment s goes to bit 3 - s.
void read_di_ms(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  const uint8_t s = g.lo(kB) & 3;
  const uint8_t seg = static_cast<uint8_t>(1 << s);
  const uint8_t pos = static_cast<uint8_t>(3 - s);
  const uint8_t bit = (g.lo(kB) >> 2) & 1;
  // A segment that returns before all four were seen means one was missed, so collecting starts
  // again from this segment.
  if ((p_cb->di_flag & seg) && p_cb->di_flag != 0x0F) {
    p_cb->di_flag = seg;
    p_cb->di = 0;
  } else {
    p_cb->di_flag |= seg;
  }
  if (p_cb->di_flag == 0x0F && ((p_cb->di >> pos) & 1) == bit) {
    // A changed bit sets the count to 1. Two matching groups after that take it past 2 and report;
    // 0 then keeps it silent until a bit changes.
    if (p_cb->di_cnt != 0 && ++p_cb->di_cnt > 2) {
      p_cb->di_cnt = 0;
      tBTA_RDS d{};
      d.di = p_cb->di;
      bta_rds_report(p_cb, BTA_RDS_DI_EVT, 3, &d);
    }
  } else {
    const uint8_t di = static_cast<uint8_t>((p_cb->di & ~(1 << pos)) | (bit << pos));
    if (di != p_cb->di) {
      p_cb->di = di;
      p_cb->di_cnt = 1;
    }
  }
  // The value is 1 or 2, never 0, so 0 can stand for not yet received.
  const uint8_t ms = (g.lo(kB) & 0x08) ? 2 : 1;
  tBTA_RDS d{};
  d.ms = ms;
  filter(p_cb, p_cb->ms_cnt, p_cb->ms, ms, BTA_RDS_MS_EVT, 4, &d);
}

// A block value that selects a character table; true when the block is then
// not text.
bool code_table(tBTA_RDS_CB* p_cb, uint16_t v) {
  uint8_t tbl;
  switch (v) {
    case 0x0F0F: tbl = 0; break;
    case 0x0E0E: tbl = 1; break;
    case 0x1B6E: tbl = 2; break;
    default: return false;
  }
  p_cb->code_tbl = tbl;
  tBTA_RDS d{};
  d.code_tbl = tbl;
  bta_rds_report(p_cb, BTA_RDS_CODE_TBL_EVT, -1, &d);
  p_cb->code_tbl = d.code_tbl;
  return d.code_tbl != 3;
}

void read_ps(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g, uint8_t code) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 1)) return;
  const int s = g.lo(kB) & 3;
  const int pos = s * 2;  // 0..6
  if (s == 0 && code_table(p_cb, g.v[kD])) return;
  const char c0 = static_cast<char>(g.hi(kD)), c1 = static_cast<char>(g.lo(kD));
  // A complete name, or a switch between 0A and 0B, starts a new one, so names from two sources do
  // not mix. The same characters again in a complete name change nothing and are not reported.
  if (p_cb->ps_flag == 0xFF || code != p_cb->ps_gtype) {
    if (code == p_cb->ps_gtype && p_cb->ps[pos] == c0 && p_cb->ps[pos + 1] == c1) return;
    std::memset(p_cb->ps, 0, sizeof(p_cb->ps));
    p_cb->ps_gtype = code;
    p_cb->ps_flag = 0;
  }
  p_cb->ps[pos] = c0;
  p_cb->ps[pos + 1] = c1;
  // Two flag bits per segment, one for each character: segment 2 sets 3 << 4 = 0x30. All four
  // segments give 0xFF.
  p_cb->ps_flag = static_cast<uint8_t>(p_cb->ps_flag | (3 << pos));
  if (p_cb->ps_flag == 0xFF) {
    tBTA_RDS d{};
    // Points into the control block, where the next change clears the name, so a user who wants to
    // keep it must copy it in the callback.
    d.p_ps = p_cb->ps;
    bta_rds_report(p_cb, BTA_RDS_PS_EVT, 6, &d);
  }
}

void read_ptyn(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  const int seg = g.lo(kB) & 1;
  for (int b = kC; b <= kD; ++b) {
    // Blocks C and D are judged separately, so one bad block does not cost the two characters of
    // the other.
    if (!bta_rds_blk_quality(b == kC ? BTA_RDS_BLK_C : BTA_RDS_BLK_D, g.d[b], 1)) continue;
    if (seg == 0 && code_table(p_cb, g.v[b])) continue;
    const int pos = seg * 4 + (b == kD ? 2 : 0);  // 0..6
    const char c0 = static_cast<char>(g.hi(b)), c1 = static_cast<char>(g.lo(b));
    if (p_cb->ptyn[pos] == c0 && p_cb->ptyn[pos + 1] == c1) continue;
    // The first changed character after a complete name clears all eight, so a report never mixes
    // old and new text.
    if (p_cb->ptyn_flag == 0xFF) {
      std::memset(p_cb->ptyn, 0, sizeof(p_cb->ptyn));
      p_cb->ptyn_flag = 0;
    }
    p_cb->ptyn[pos] = c0;
    p_cb->ptyn[pos + 1] = c1;
    p_cb->ptyn_flag = static_cast<uint8_t>(p_cb->ptyn_flag | (3 << pos));
    if (p_cb->ptyn_flag == 0xFF) {
      tBTA_RDS d{};
      d.p_ptyn = p_cb->ptyn;
      bta_rds_report(p_cb, BTA_RDS_TPYN_EVT, 7, &d);
    }
  }
}

void rt_clear(tBTA_RDS_CB* p_cb) {
  std::memset(p_cb->rt, ' ', BTA_RDS_RT_LEN);
  p_cb->rt[BTA_RDS_RT_LEN] = 0;
  // 0xFF is worse than any level a block can have, so the first block for each position is
  // accepted.
  std::memset(p_cb->rt_qlt, 0xFF, sizeof(p_cb->rt_qlt));
  p_cb->rt_flag = 0;
}

// Stores two radiotext characters at pos (even, below 64) when the block's
// quality lets it; true when stored.
bool rt_store(tBTA_RDS_CB* p_cb, int pos, uint8_t desc, uint16_t v, int seg, uint32_t bits) {
  const int unit = pos / 2;
  const uint8_t level = bta_rds_blk_level(desc);
  uint8_t& q = p_cb->rt_qlt[unit];
  // A lower level is better: text already held is not overwritten by a block received less well.
  if (q < level) return false;
  char c0 = static_cast<char>(v >> 8), c1 = static_cast<char>(v & 0xFF);
  // The same two characters again at the same level count as confirmation and improve the stored
  // level by one. After two equal blocks at level 2 the unit is at 1, and further level 2 blocks
  // are refused.
  q = (level != 0 && level == q && p_cb->rt[pos] == c0 && p_cb->rt[pos + 1] == c1) ? static_cast<uint8_t>(level - 1)
                                                                                 : level;
  bool cr = false;
  if (c0 == 0x0D) {
    c0 = 0;
    if (c1 == 0x0D) c1 = 0;
    cr = true;
  } else if (c1 == 0x0D) {
    c1 = 0;
    cr = true;
  }
  p_cb->rt[pos] = c0;
  p_cb->rt[pos + 1] = c1;
  p_cb->rt_flag |= bits;
  if (cr) {
    // A carriage return ends the text, so this segment and those after it count as received. In
    // segment 3 half is 0xFFF8, set for both halves of the flags; segments 0 to 2 must still
    // arrive.
    const uint32_t half = 0xFFFFu & ~((1u << seg) - 1);
    p_cb->rt_flag |= half | (half << 16);
  }
  return true;
}

void read_rt(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g, uint8_t code) {
  const uint8_t ab = (g.lo(kB) >> 4) & 1;
  // The sender flips this bit when it starts a new text, so the old one is cleared before anything
  // is stored.
  if (ab != p_cb->rt_ab) {
    rt_clear(p_cb);
    p_cb->rt_ab = ab;
  }
  const int s = g.lo(kB) & 0x0F;
  bool stored = false;
  // In 2A a segment holds four characters, so segment 5 fills 20 to 23 and sets flag bits 5 (block
  // C) and 21 (block D). In 2B it holds two and sets both bits, so complete text is 0xFFFFFFFF for
  // either version. Each stored piece is reported, with complete telling whether any are missing.
  if (code == 0x2A) {
    if (bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 1) && !(s == 0 && code_table(p_cb, g.v[kC])))
      stored |= rt_store(p_cb, 4 * s, g.d[kC], g.v[kC], s, 1u << s);
    if (bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 1))
      stored |= rt_store(p_cb, 4 * s + 2, g.d[kD], g.v[kD], s, 1u << (16 + s));
  } else if (bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 1) && !(s == 0 && code_table(p_cb, g.v[kD]))) {
    stored |= rt_store(p_cb, 2 * s, g.d[kD], g.v[kD], s, (1u << s) | (1u << (16 + s)));
  }
  if (!stored) return;
  tBTA_RDS d{};
  d.rt.p_text = p_cb->rt;
  d.rt.g_type = code;
  d.rt.complete = p_cb->rt_flag == 0xFFFFFFFFu ? 1 : 0;
  bta_rds_report(p_cb, BTA_RDS_RT_EVT, 8, &d);
}

// The conversion of the modified Julian day holds from 1 March 1900 to
// 28 February 2100; a day outside it is no date.
constexpr uint32_t kMjdFirst = 15079, kMjdLast = 88127;

void read_ct(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 1) || !bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 1)) return;
  tBTA_RDS_CT ct{};
  // The day has 17 bits, two from block B and 15 from C; the hour takes the last bit of C and the
  // top four of D. With B bits 1, C 0xD4C1 and D 0x2780 this gives day 60000 and 18:30.
  ct.mjd = (static_cast<uint32_t>(g.lo(kB) & 3) << 15) | (g.v[kC] >> 1);
  ct.hour = static_cast<uint8_t>(((g.v[kC] & 1) << 4) | (g.v[kD] >> 12));
  ct.minute = static_cast<uint8_t>((g.v[kD] >> 6) & 0x3F);
  ct.sign = static_cast<uint8_t>((g.v[kD] >> 5) & 1);
  ct.offset = static_cast<uint8_t>(g.v[kD] & 0x1F);
  if (ct.mjd < kMjdFirst || ct.mjd > kMjdLast || ct.hour > 23 || ct.minute > 59) {
    LOGMSG_LIMITED(kDbg, "RDS clock time dropped: day %u %02u:%02u", ct.mjd, ct.hour, ct.minute);
    return;
  }
  p_cb->ct = ct;
  tBTA_RDS d{};
  d.ct = ct;
  bta_rds_report(p_cb, BTA_RDS_CT_EVT, 10, &d);
}

void read_pin(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 1)) return;
  // Five bits of day, five of hour and six of minute: 0x7D1E is day 15, 20:30. An impossible time
  // is dropped, and a repeat of the stored value is not reported.
  tBTA_RDS_PIN pin{static_cast<uint8_t>(g.v[kD] >> 11), static_cast<uint8_t>((g.v[kD] >> 6) & 0x1F),
                   static_cast<uint8_t>(g.v[kD] & 0x3F)};
  if (pin.hour > 23 || pin.minute > 59) return;
  if (pin.day == p_cb->pin.day && pin.hour == p_cb->pin.hour && pin.minute == p_cb->pin.minute) return;
  p_cb->pin = pin;
  tBTA_RDS d{};
  d.pin = pin;
  bta_rds_report(p_cb, BTA_RDS_PIN_EVT, 9, &d);
}

void read_slc(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 2)) return;
  const uint16_t c = g.v[kC];
  tBTA_RDS d{};
  // Bits 12 to 14 choose the meaning of the lower 12 bits. Variant 0 carries the paging and ecc
  // fields, and variant 5 is reported as 4. There is no repeat filter, so each usable group is
  // reported.
  uint8_t variant = static_cast<uint8_t>((c >> 12) & 7);
  if (variant == 0) {
    d.slc.paging = static_cast<uint8_t>((c >> 8) & 0xF);
    d.slc.ecc = static_cast<uint8_t>(c & 0xFF);
  } else {
    if (variant == 5) variant = 4;
    d.slc.data = static_cast<uint16_t>(c & 0xFFF);
  }
  d.slc.variant = variant;
  bta_rds_report(p_cb, BTA_RDS_SLC_EVT, 14, &d);
}

void read_ews(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  tBTA_RDS d{};
  d.ews.b_bits = g.lo(kB) & 0x1F;
  d.ews.blk_c = g.v[kC];
  d.ews.blk_d = g.v[kD];
  bta_rds_report(p_cb, BTA_RDS_EWS_EVT, 13, &d);
}

void read_tdc(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g, uint8_t code) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 0)) return;
  if (!bta_rds_blk_quality(BTA_RDS_BLK_CP, g.d[kC], 2) && !bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 2)) return;
  tBTA_RDS d{};
  d.tdc.chnl = g.lo(kB) & 0x1F;
  uint8_t n = 0;
  // Version A carries four data bytes. In version B block C repeats the PI code, so just the two
  // bytes of block D are data.
  if (code == 0x5A) {
    d.tdc.data[n++] = g.hi(kC);
    d.tdc.data[n++] = g.lo(kC);
  }
  d.tdc.data[n++] = g.hi(kD);
  d.tdc.data[n++] = g.lo(kD);
  d.tdc.len = n;
  bta_rds_report(p_cb, BTA_RDS_TDC_EVT, 12, &d);
}

tBTA_RDS_ODA_ENTRY* oda_find(tBTA_RDS_CB* p_cb, uint8_t code) {
  for (auto& e : p_cb->oda)
    if (e.g_type == code && e.aid != 0) return &e;
  return nullptr;
}

void oda_report(tBTA_RDS_CB* p_cb, tBTA_RDS* p_d) {
  // These two application identifiers go out as the traffic message event, under mask bit 16
  // instead of 11.
  if (p_d->oda.aid == 0xCD46 || p_d->oda.aid == 0x4B02)
    bta_rds_report(p_cb, BTA_RDS_TMC_EVT, 16, p_d);
  else
    bta_rds_report(p_cb, BTA_RDS_ODA_EVT, 11, p_d);
}

void read_oda_aid(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  if (!bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 0) || !bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 2)) return;
  const uint8_t lo = g.lo(kB);
  // Four bits of type and one of version are turned into the same form group_code returns, so
  // oda_find can compare them: 0x16 gives 0xBA and 0x17 gives 0xBB. 0 means no group is assigned.
  const uint8_t app = (lo & 0x1F) == 0 ? 0 : static_cast<uint8_t>((((lo >> 1) & 0xF) << 4) | ((lo & 1) ? 0x0B : 0x0A));
  const uint16_t aid = g.v[kD];
  tBTA_RDS_ODA_ENTRY* p_e = nullptr;
  // An entry for the same group is looked for first, so a changed identifier replaces the old one
  // and does not use up a second slot. Only then is a free entry taken.
  for (auto& e : p_cb->oda)
    if (p_e == nullptr && app != 0 && e.g_type == app) p_e = &e;
  for (auto& e : p_cb->oda)
    if (p_e == nullptr && e.g_type == 0) p_e = &e;
  if (p_e == nullptr || aid == 0) {
    LOGMSG_LIMITED(kDbg, "Max ODA number reached or AID for group [%02x] is %d", app, aid);
    return;
  }
  p_e->g_type = app;
  p_e->aid = aid;
  // Nothing is reported for RT+ here: its tags arrive in the assigned group and are decoded by
  // read_rtplus.
  if (aid == kAidRtPlus) return;
  tBTA_RDS d{};
  d.oda.aid = aid;
  d.oda.g_type = 0x3A;
  d.oda.blk_c = g.v[kC];
  oda_report(p_cb, &d);
}

void rtp_add(tBTA_RDS_RTP& r, uint8_t ct, uint8_t start, uint8_t len) {
  // A content type already listed gets its new position. Otherwise the first empty slot is used,
  // and with none left the tag is dropped.
  for (auto& t : r.tags)
    if (t.content_type == ct) {
      t.start = start;
      t.len = len;
      return;
    }
  for (auto& t : r.tags)
    if (t.content_type == 0 && t.start == 0 && t.len == 0) {
      t = {ct, start, len};
      if (r.tag_cnt < BTA_RDS_RTP_TAGS) ++r.tag_cnt;
      return;
    }
}

void read_rtplus(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g) {
  const uint8_t lo = g.lo(kB);
  const uint8_t toggle = (lo >> 4) & 1;
  tBTA_RDS_RTP& r = p_cb->rtp;
  // A flipped toggle bit marks a new item, so the tags of the old one are discarded before new
  // ones are added.
  if (toggle != r.toggle) {
    r = {};
    r.toggle = toggle;
  }
  r.running = (lo >> 3) & 1;
  if (!bta_rds_blk_quality(BTA_RDS_BLK_C, g.d[kC], 0) || !bta_rds_blk_quality(BTA_RDS_BLK_D, g.d[kD], 0)) return;
  const uint16_t c = g.v[kC], dd = g.v[kD];
  // The first content type spans blocks B and C, the second C and D. With the low three bits of B
  // at 0 and C 0x8518, the first tag has type 4, start 10 and length 12. The second length has
  // five bits, the first six; a type of 0 is an unused tag.
  const uint8_t ct1 = static_cast<uint8_t>(((lo & 7) << 3) | (c >> 13));
  const uint8_t ct2 = static_cast<uint8_t>(((c & 1) << 5) | (dd >> 11));
  if (ct1 != 0) rtp_add(r, ct1, static_cast<uint8_t>((c >> 7) & 0x3F), static_cast<uint8_t>((c >> 1) & 0x3F));
  if (ct2 != 0) rtp_add(r, ct2, static_cast<uint8_t>((dd >> 5) & 0x3F), static_cast<uint8_t>(dd & 0x1F));
  tBTA_RDS d{};
  d.rtp = r;
  bta_rds_report(p_cb, BTA_RDS_RTP_EVT, 17, &d);
}

// An application group when the ODA table assigns one to the code.
bool read_oda(tBTA_RDS_CB* p_cb, const tBTA_RDS_GRP& g, uint8_t code) {
  const tBTA_RDS_ODA_ENTRY* p_e = oda_find(p_cb, code);
  if (p_e == nullptr) return false;
  // Without mask bit 17 an RT+ group is not decoded and goes out raw like any other application
  // group.
  if (p_e->aid == kAidRtPlus && (p_cb->mask & (1u << 17))) {
    read_rtplus(p_cb, g);
    return true;
  }
  tBTA_RDS d{};
  d.oda.aid = p_e->aid;
  d.oda.g_type = code;
  d.oda.b_bits = g.lo(kB) & 0x1F;
  // In version B block C repeats the PI code and is no application data.
  d.oda.blk_c = version_b(code) ? 0 : g.v[kC];
  d.oda.blk_d = g.v[kD];
  oda_report(p_cb, &d);
  return true;
}

void decode_group(tBTA_RDS_CB* p_cb, const uint8_t* p) {
  const tBTA_RDS_GRP g = parse_group(p);
  // Counted before the group is judged, so blocks of discarded groups are in the statistics too.
  for (uint8_t desc : g.d) ++p_cb->blk_cnt[bta_rds_blk_level(desc)];
  const uint8_t code = group_code(g);
  if (code == 0) {
    LOGMSG_LIMITED(kDbg, "Invalid Group throw away");
    return;
  }
  read_pi(p_cb, g, code);
  read_pty(p_cb, g);
  read_tp_ta(p_cb, g, code);
  switch (code) {
    case 0x0A:
      read_di_ms(p_cb, g);
      bta_rds_read_af(p_cb, g);
      read_ps(p_cb, g, code);
      break;
    case 0x0B:
      read_di_ms(p_cb, g);
      read_ps(p_cb, g, code);
      break;
    case 0x1A:
      read_slc(p_cb, g);
      read_pin(p_cb, g);
      break;
    case 0x1B: read_pin(p_cb, g); break;
    case 0x2A:
    case 0x2B: read_rt(p_cb, g, code); break;
    case 0x3A: read_oda_aid(p_cb, g); break;
    case 0x4A: read_ct(p_cb, g); break;
    case 0x5A:
    case 0x5B:
      // An application registered for this group comes first. The standard meaning applies when
      // the table has no entry, and the same holds for 9A below.
      if (!read_oda(p_cb, g, code)) read_tdc(p_cb, g, code);
      break;
    case 0x9A:
      if (!read_oda(p_cb, g, code)) read_ews(p_cb, g);
      break;
    case 0xAA: read_ptyn(p_cb, g); break;
    case 0xEA: bta_rds_read_eon(p_cb, g); break;
    case 0xEB: bta_rds_read_eon_ta(p_cb, g); break;
    case 0xFB: read_di_ms(p_cb, g); break;
    case 0x3B: case 0x4B: case 0x6A: case 0x6B: case 0x7A: case 0x7B: case 0x8A: case 0x8B: case 0x9B:
    case 0xAB: case 0xBA: case 0xBB: case 0xCA: case 0xCB: case 0xDA: case 0xDB: case 0xFA:
      read_oda(p_cb, g, code);
      break;
    default: LOGMSG_LIMITED(kDbg, "group type [%02x] not to be processed", code); break;
  }
}

void left_over_add(tBTA_RDS_CB* p_cb, const uint8_t* p, size_t n) {
  // On overflow the held bytes are given up in favour of the new ones. The limit that follows then
  // keeps the copy inside the buffer.
  if (p_cb->left_len + n > sizeof(p_cb->left_over)) {
    LOGMSG_LIMITED(kDbg, "****** Left over data overflow, clean up");
    p_cb->left_len = 0;
  }
  n = std::min(n, sizeof(p_cb->left_over) - p_cb->left_len);
  std::memcpy(p_cb->left_over + p_cb->left_len, p, n);
  p_cb->left_len = static_cast<uint8_t>(p_cb->left_len + n);
}

// Finds the next group from *pp; leaves the cursor on it. Without one, keeps
// the tail from its last block A for the next call.
bool get_a_group(tBTA_RDS_CB* p_cb, const uint8_t** pp, size_t* p_len) {
  const uint8_t* p = *pp;
  const size_t nblk = *p_len / 3;
  size_t i = 0;
  while (i < nblk && !is_a(p + 3 * i)) ++i;
  while (i < nblk) {
    size_t j = i + 1;
    while (j < nblk && !is_a(p + 3 * j)) ++j;
    // A group is a block A followed by exactly three other blocks before the next A or the end of
    // the data. With more or fewer, the search goes on from the next A.
    if (j - i - 1 == 3) {
      *pp = p + 3 * i;
      *p_len -= 3 * i;
      return true;
    }
    // The last block A has no complete group behind it yet. For A B C D A B the second call ends
    // here and keeps the last two blocks, 6 bytes.
    if (j == nblk) break;
    i = j;
  }
  // Without any block A the whole run is kept from its start.
  const size_t from = i < nblk ? i : 0;
  // A tail that is not one whole block is no block.
  left_over_add(p_cb, p + 3 * from, 3 * (nblk - from));
  *pp = p + *p_len;
  *p_len = 0;
  return false;
}

// Completes the held part of a group with the blocks the new data starts
// with; leaves the cursor where decoding goes on.
void decode_left_over(tBTA_RDS_CB* p_cb, const uint8_t** pp, size_t* p_len) {
  const uint8_t* p = *pp;
  const size_t nblk = *p_len / 3;
  // New data that starts with block A cannot complete the held group, so the held part is dropped.
  if (nblk > 0 && is_a(p)) {
    p_cb->left_len = 0;
    return;
  }
  size_t k = 0;
  while (k < nblk && !is_a(p + 3 * k)) ++k;
  // If the blocks do not fit, only the held part is dropped. The cursor stays, and get_a_group
  // skips past them to the next block A.
  if (p_cb->left_len + 3 * k >= sizeof(p_cb->left_over)) {
    p_cb->left_len = 0;
    return;
  }
  std::memcpy(p_cb->left_over + p_cb->left_len, p, 3 * k);
  p_cb->left_len = static_cast<uint8_t>(p_cb->left_len + 3 * k);
  size_t a = 0;
  while (a + 3 <= p_cb->left_len && !is_a(p_cb->left_over + a)) a += 3;
  // With A and B held and C, D, A coming in, k is 2 and the 12 bytes form a group; the cursor then
  // moves on to the new A. If the data held no A at all and the group is still short, everything
  // is kept for the next call.
  if (a + 12 <= p_cb->left_len) {
    decode_group(p_cb, p_cb->left_over + a);
    p_cb->left_len = 0;
  } else if (k == nblk) {
    *pp = p + *p_len;
    *p_len = 0;
    return;
  } else {
    LOGMSG_LIMITED(kDbg, "no good data was found in left over");
    p_cb->left_len = 0;
  }
  *pp = p + 3 * k;
  *p_len -= 3 * k;
}

void reset_items(tBTA_RDS_CB* p_cb) {
  // The registration fields are saved and put back around the wipe, so the user stays registered
  // while all received items are forgotten.
  const uint32_t mask = p_cb->mask;
  tBTA_RDS_CBACK* const p_cback = p_cb->p_cback;
  const uint8_t app_id = p_cb->app_id, rds_mode = p_cb->rds_mode;
  *p_cb = {};
  p_cb->mask = mask;
  p_cb->p_cback = p_cback;
  p_cb->app_id = app_id;
  p_cb->rds_mode = rds_mode;
  rt_clear(p_cb);
  std::memset(p_cb->ps, ' ', 8);
  // These start values cannot be received: a programme type is at most 31, so 0x20 differs from
  // the first real one and filter starts counting. With 0, a station sending type 0 would never be
  // reported.
  p_cb->tp_ta = 0xFF;
  p_cb->pty = 0x20;
  p_cb->eon_tp_ta = 0xFF;
  p_cb->af.num_af = 255;
  p_cb->af.num_hdr = 255;
}

}  // namespace

void bta_rds_report(tBTA_RDS_CB* p_cb, uint8_t event, int bit, tBTA_RDS* p_data) {
  if (p_cb->p_cback == nullptr) return;
  // A negative bit skips the mask; the character table and the statistics are reported that way.
  // The callback runs inside the decoding call, and p_data is a local of the reader, valid until
  // the callback returns.
  if (bit >= 0 && !(p_cb->mask & (1u << bit))) return;
  p_cb->p_cback(event, p_data, p_cb->app_id);
}

// dst needs room for n + 1 bytes. Copying stops at a zero byte, and bytes outside 0x20 to 0x7E
// become spaces.
void bta_rds_printable(char* dst, const char* src, int n) {
  int i = 0;
  for (; i < n && src[i] != 0; ++i) {
    const auto c = static_cast<unsigned char>(src[i]);
    dst[i] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : ' ';
  }
  dst[i] = 0;
}

// Removes the registration as well, unlike BTA_FmRDSResetDecoder.
void BTA_FmRDSInitDecoder() { bta_rds_cb = {}; }

uint8_t BTA_FmRDSRegister(uint8_t rds_mode, uint32_t mask, tBTA_RDS_CBACK* p_cback, uint8_t app_id) {
  if (p_cback == nullptr) return 1;
  uint8_t status = 1;
  // The same app_id may register again, which discards all decoded items. Another one is refused
  // while a user is registered, but its callback still receives the event with status 1.
  if (bta_rds_cb.p_cback == nullptr || bta_rds_cb.app_id == app_id) {
    bta_rds_cb = {};
    bta_rds_cb.rds_mode = rds_mode & 1;
    bta_rds_cb.mask = mask;
    bta_rds_cb.p_cback = p_cback;
    bta_rds_cb.app_id = app_id;
    status = 0;
  }
  tBTA_RDS d{};
  d.status = status;
  p_cback(BTA_RDS_REG_EVT, &d, app_id);
  return status;
}

uint8_t BTA_FmRDSResetDecoder(uint8_t app_id) {
  if (app_id != bta_rds_cb.app_id) return 4;
  reset_items(&bta_rds_cb);
  return 0;
}

uint8_t BTA_FmRDSDecode(uint8_t app_id, const uint8_t* p_data, uint16_t len) {
  tBTA_RDS_CB* const p_cb = &bta_rds_cb;
  if (app_id != p_cb->app_id) return 4;
  // Null data is treated as empty, so the call decodes nothing and still reports the statistics.
  if (p_data == nullptr) len = 0;
  const uint8_t* p = p_data;
  size_t n = len;
  // Held blocks are older than the new data, so they must be dealt with first. Fewer than three
  // bytes are no block and leave them untouched.
  if (p_cb->left_len != 0 && n >= 3) decode_left_over(p_cb, &p, &n);
  while (n >= 3 && get_a_group(p_cb, &p, &n)) {
    decode_group(p_cb, p);
    // get_a_group has left the cursor on the group's block A, with n counted from there, so 12
    // bytes step over exactly this group.
    p += 12;
    n -= 12;
  }
  tBTA_RDS d{};
  // The counts add up over calls until the control block is cleared, so each report gives totals
  // and not the figures of this call.
  std::memcpy(d.stats.cnt, p_cb->blk_cnt, sizeof(d.stats.cnt));
  bta_rds_report(p_cb, BTA_RDS_STATS_EVT, -1, &d);
  return 0;
}

void BTA_FMPrintAFstatus() { LogMsg(kDbg, "_______ AF is ready %d", bta_rds_cb.af.af_ready); }
