// The RDS decoder on hand-built groups: 3-byte blocks as the FM core's RDS
// buffer holds them, through BTA_FmRDSDecode, with what reaches the callback.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "profiles/fm/bta_rds_api.h"

namespace {

// One recorded callback. Copying data copies only the pointers inside it, so cback also stores
// what they point at in text or af. Checks made after later groups then see the values as they
// were at the time of the event.
struct Ev {
  uint8_t event;
  tBTA_RDS data;
  std::string text;  // copy of the text an event points at
  tBTA_RDS_AF_BLK af;
};
// Filled by cback in order of arrival and read through events(). Decoder state is separate, so
// clearing this list between steps does not make the decoder forget what it has already reported.
std::vector<Ev> g_ev;

void cback(uint8_t event, tBTA_RDS* p, uint8_t) {
  Ev e{event, *p, {}, {}};
  switch (event) {
    case BTA_RDS_PS_EVT: e.text = p->p_ps; break;
    case BTA_RDS_TPYN_EVT: e.text = p->p_ptyn; break;
    case BTA_RDS_RT_EVT: e.text = p->rt.p_text; break;
    case BTA_RDS_TPY_EVT: e.text = p->pty.p_name; break;
    case BTA_RDS_AF_EVT: e.af = *p->p_af; break;
    // Other-network events also report TP/TA and AF lists, so p_ps is read as a string only when
    // type says a name is there.
    case BTA_RDS_EON_EVT:
      if (p->eon.type == BTA_RDS_EON_PS) e.text = p->eon.p_ps;
      break;
    default: break;
  }
  g_ev.push_back(e);
}

std::vector<Ev> events(uint8_t event) {
  std::vector<Ev> out;
  for (const auto& e : g_ev)
    if (e.event == event) out.push_back(e);
  return out;
}

using Bytes = std::vector<uint8_t>;

// Appends one 3-byte block: the id with the error level in bits 2 and 3, then the value high byte
// first. kPi at level 0 gives id, 0x5A, 0x01. The level must stay within 0 to 3 or it runs into
// higher bits of the first byte.
void blk(Bytes& out, uint8_t id, uint8_t level, uint16_t v) {
  out.push_back(static_cast<uint8_t>(id | (level << 2)));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xFF));
}

constexpr uint16_t kPi = 0x5A01;

// Block B of group `type` (0..15) version b, with TP, PTY 9 and five low bits.
uint16_t blk_b(int type, bool ver_b, uint8_t low5) {
  // PTY sits in bits 5 to 9, so 9 (binary 01001) is 1 << 8 plus 1 << 5. Group 2A with low5 = 5
  // gives 0x2000 | 0x0400 | 0x0120 | 5 = 0x2525.
  return static_cast<uint16_t>((type << 12) | (ver_b ? 0x0800 : 0) | 0x0400 | (1 << 8) | (1 << 5) | (low5 & 0x1F));
}

// Error level for each block of a group; the default 0 means received without errors.
struct Lv {
  uint8_t a = 0, b = 0, c = 0, d = 0;
};

Bytes group(int type, bool ver_b, uint8_t low5, uint16_t c, uint16_t d, Lv lv = {}, uint16_t pi = kPi) {
  Bytes g;
  blk(g, BTA_RDS_BLK_A, lv.a, pi);
  blk(g, BTA_RDS_BLK_B, lv.b, blk_b(type, ver_b, low5));
  // In a version B group the third block carries its own id, so the id has to agree with the
  // version bit in block B.
  blk(g, ver_b ? BTA_RDS_BLK_CP : BTA_RDS_BLK_C, lv.c, c);
  blk(g, BTA_RDS_BLK_D, lv.d, d);
  return g;
}

// Packs the first two characters, first one in the high byte: "HV" becomes 0x4856. The casts keep
// a character above 0x7F from sign-extending over the other byte. s must have two readable
// characters.
uint16_t chars(const char* s) { return static_cast<uint16_t>((static_cast<uint8_t>(s[0]) << 8) | static_cast<uint8_t>(s[1])); }

// Decodes as application 1, the id SetUp registers. A failed ASSERT here leaves only this helper;
// the calling test is marked failed but carries on.
void decode(const Bytes& b) { ASSERT_EQ(0, BTA_FmRDSDecode(1, b.data(), static_cast<uint16_t>(b.size()))); }

// Group 0A segment s of the PS, with AF pair (b1, b2) in block C.
Bytes ps_group(int s, const char* two, uint8_t b1 = 205, uint8_t b2 = 205, Lv lv = {}) {
  // The segment number wraps at 4 and the other low bits stay 0, so TA is off. The default pair
  // 205, 205 is the AF filler code, which adds no frequency to a list.
  return group(0, false, static_cast<uint8_t>(s & 3), static_cast<uint16_t>((b1 << 8) | b2), chars(two), lv);
}

class Rds : public ::testing::Test {
 protected:
  // Some tests call this again between table cases to start from a fresh decoder. Registration
  // itself sends an event to cback, hence the second clear, which lets tests count from zero.
  void SetUp() override {
    g_ev.clear();
    BTA_FmRDSInitDecoder();
    ASSERT_EQ(0, BTA_FmRDSRegister(0, 0xFFFFFFFF, cback, 1));
    ASSERT_EQ(0, BTA_FmRDSResetDecoder(1));
    g_ev.clear();
  }
  // Decodes AF pairs by the method already in use.
  void af_pairs(std::initializer_list<std::pair<uint8_t, uint8_t>> pairs) {
    // Each pair goes out in the next PS segment with blank text, as AF codes travel only in block
    // C of these groups.
    int s = 0;
    for (auto [b1, b2] : pairs) decode(ps_group(s++, "  ", b1, b2));
  }
};

TEST_F(Rds, RegistrationAndApplicationIds) {
  EXPECT_EQ(1, BTA_FmRDSRegister(0, 0, nullptr, 2));
  EXPECT_EQ(1, BTA_FmRDSRegister(0, 0, cback, 2));  // another application
  EXPECT_EQ(4, BTA_FmRDSResetDecoder(2));
  const Bytes g = ps_group(0, "HV");
  EXPECT_EQ(4, BTA_FmRDSDecode(2, g.data(), static_cast<uint16_t>(g.size())));
  // The one event comes from the second registration, refused with status 1. The null callback had
  // nowhere to report to, and the calls for unregistered id 2 returned 4 without an event.
  ASSERT_EQ(1u, g_ev.size());
  EXPECT_EQ(BTA_RDS_REG_EVT, g_ev[0].event);
  EXPECT_EQ(1, g_ev[0].data.status);
}

TEST_F(Rds, PsAfterFourSegmentsAndRestartedByANewSegment) {
  const char* name[] = {"HV", "P ", "FM", "  "};
  for (int s = 0; s < 4; ++s) {
    EXPECT_TRUE(events(BTA_RDS_PS_EVT).empty()) << s;
    decode(ps_group(s, name[s]));
  }
  auto ps = events(BTA_RDS_PS_EVT);
  ASSERT_EQ(1u, ps.size());
  EXPECT_EQ("HVP FM  ", ps[0].text);
  decode(ps_group(1, "P "));  // unchanged: nothing
  EXPECT_EQ(1u, events(BTA_RDS_PS_EVT).size());
  decode(ps_group(1, "Q "));  // different: the name starts again
  EXPECT_EQ(1u, events(BTA_RDS_PS_EVT).size());
  // Segment 1 holds characters 2 and 3, so only "Q " remains and the other segments must be
  // received again before a new report.
  EXPECT_EQ(0, std::memcmp(bta_rds_cb.ps, "\0\0Q \0\0\0\0\0", 9));
  // A block D with two bits corrected is not text.
  decode(ps_group(0, "XX", 205, 205, {0, 0, 0, 2}));
  EXPECT_EQ(0, bta_rds_cb.ps[0]);
}

TEST_F(Rds, PiPtyAndTpReportedOnTheirThirdReceptionOnly) {
  const Bytes g = ps_group(0, "HV");
  std::vector<size_t> pi, pty, tp;
  for (int i = 0; i < 5; ++i) {
    decode(g);
    // Running totals after each group: 0, 0, 1, 1, 1 means silence twice, a report on the third,
    // and no repeat after that.
    pi.push_back(events(BTA_RDS_PI_EVT).size());
    pty.push_back(events(BTA_RDS_TPY_EVT).size());
    tp.push_back(events(BTA_RDS_TP_EVT).size());
  }
  EXPECT_EQ((std::vector<size_t>{0, 0, 1, 1, 1}), pi);
  EXPECT_EQ(pi, pty);
  EXPECT_EQ(pi, tp);
  EXPECT_EQ(kPi, events(BTA_RDS_PI_EVT)[0].data.pi);
  EXPECT_EQ(9, events(BTA_RDS_TPY_EVT)[0].data.pty.pty);
  EXPECT_EQ("Varied  ", events(BTA_RDS_TPY_EVT)[0].text);
  // Bit 0 is TP, which blk_b sets in every group; TA would show as 0x10.
  EXPECT_EQ(0x01, events(BTA_RDS_TP_EVT)[0].data.tp_ta);
  // A block A with errors gives no PI in a version A group.
  g_ev.clear();
  for (int i = 0; i < 3; ++i) decode(ps_group(0, "HV", 205, 205, {1, 0, 0, 0}));
  EXPECT_TRUE(events(BTA_RDS_PI_EVT).empty());
}

TEST_F(Rds, RadiotextEndingWithACarriageReturnInSegmentFive) {
  const char* text = "Twenty characters!!!";
  // Each 2A group carries four characters, two in C and two in D, placed at 4 times the segment
  // number. Each of the five groups adds text and so causes a report, none of them complete.
  for (int s = 0; s < 5; ++s) decode(group(2, false, static_cast<uint8_t>(s), chars(text + 4 * s), chars(text + 4 * s + 2)));
  auto rt = events(BTA_RDS_RT_EVT);
  ASSERT_EQ(5u, rt.size());
  EXPECT_EQ(0, rt.back().data.rt.complete);
  // Segment 5 starts at character 20, just after the text. The carriage return there ends the
  // message, so it counts as complete without the remaining segments.
  decode(group(2, false, 5, 0x0D0D, chars("  ")));
  rt = events(BTA_RDS_RT_EVT);
  ASSERT_EQ(6u, rt.size());
  EXPECT_EQ(1, rt.back().data.rt.complete);
  EXPECT_EQ(0x2A, rt.back().data.rt.g_type);
  // Every bit is set although only six segments arrived: the carriage return marks the rest as
  // received.
  EXPECT_EQ(0xFFFFFFFFu, bta_rds_cb.rt_flag);
  EXPECT_EQ(std::string(text), rt.back().text);
  // A switch of the A/B flag clears the text.
  decode(group(2, false, 0x10 | 0, chars("ab"), chars("cd")));
  EXPECT_EQ(std::string("abcd") + std::string(60, ' '), events(BTA_RDS_RT_EVT).back().text);
}

TEST_F(Rds, RadiotextBlocksByQuality) {
  // Level 1 is still good enough for text in block D but not for block B, without which the
  // group's type and segment are unknown. A 2B group has its two characters in block D alone.
  struct Case {
    const char* name;
    bool ver_b;
    Lv lv;
    size_t reports;
  } cases[] = {
      {"2B block D level 2 ignored", true, {0, 0, 0, 2}, 0},
      {"2B block D level 1 kept", true, {0, 0, 0, 1}, 1},
      {"2A blocks C and D level 3 ignored", false, {0, 0, 3, 3}, 0},
      {"2A block B with errors: no group", false, {0, 1, 0, 0}, 0},
  };
  for (const auto& c : cases) {
    // A fresh decoder for each case, so text kept from the case before cannot affect the count.
    SetUp();
    decode(group(2, c.ver_b, 3, chars("xy"), chars("zw"), c.lv));
    EXPECT_EQ(c.reports, events(BTA_RDS_RT_EVT).size()) << c.name;
  }
}

TEST_F(Rds, GroupSplitAcrossTwoCallsDecodedOnceInTheSecond) {
  Bytes g = group(2, false, 0, chars("sp"), chars("lt"));
  // Three bytes are exactly one block, so the first call ends after block A. The decoder has to
  // hold it over until the other nine bytes complete the group.
  const Bytes first(g.begin(), g.begin() + 3), second(g.begin() + 3, g.end());
  decode(first);
  EXPECT_TRUE(events(BTA_RDS_RT_EVT).empty());
  decode(second);
  auto rt = events(BTA_RDS_RT_EVT);
  ASSERT_EQ(1u, rt.size());
  EXPECT_EQ("splt", rt[0].text.substr(0, 4));
  // A block A split off, then new data that starts with a block A: dropped.
  g_ev.clear();
  decode(first);
  decode(group(2, false, 1, chars("ne"), chars("xt")));
  EXPECT_EQ(1u, events(BTA_RDS_RT_EVT).size());
  // The held block A was followed by another block A, so it could not be continued. It is
  // discarded, and the new group is decoded whole with nothing left over.
  EXPECT_EQ(0, bta_rds_cb.left_len);
}

TEST_F(Rds, RadiotextPlusAfterItsAnnouncement) {
  // 3A: application group 11A (number 11, version A), AID 0x4BD7.
  decode(group(3, false, static_cast<uint8_t>(11 << 1), 0x0000, 0x4BD7));
  EXPECT_TRUE(events(BTA_RDS_ODA_EVT).empty());  // radiotext plus is not reported
  // 11A: tag 1 type 1 (title) at 0 length 10, tag 2 type 4 (artist) at 12 length 5.
  const uint16_t c = static_cast<uint16_t>((1 << 13) | (0 << 7) | (10 << 1) | 0);
  const uint16_t d = static_cast<uint16_t>((4 << 11) | (12 << 5) | 5);
  // 0x08 is the running bit; the three bits below it are the upper part of tag 1's type, 0 here.
  // This group means radiotext plus only because the 3A group came first.
  decode(group(11, false, 0x08 | 0, c, d));
  auto rtp = events(BTA_RDS_RTP_EVT);
  ASSERT_EQ(1u, rtp.size());
  EXPECT_EQ(1, rtp[0].data.rtp.running);
  ASSERT_EQ(2, rtp[0].data.rtp.tag_cnt);
  EXPECT_EQ(1, rtp[0].data.rtp.tags[0].content_type);
  EXPECT_EQ(10, rtp[0].data.rtp.tags[0].len);
  EXPECT_EQ(4, rtp[0].data.rtp.tags[1].content_type);
  EXPECT_EQ(12, rtp[0].data.rtp.tags[1].start);
  // Another AID for 12A is reported as an open data application.
  decode(group(3, false, static_cast<uint8_t>(12 << 1), 0x1234, 0x6552));
  ASSERT_EQ(1u, events(BTA_RDS_ODA_EVT).size());
  EXPECT_EQ(0x6552, events(BTA_RDS_ODA_EVT)[0].data.oda.aid);
}

TEST_F(Rds, ProgrammeItemNumberAndClockTimeOnlyWhenPossible) {
  // Hour 24 and minute 60 are out of range. The last entry repeats the one before it: g_ev is
  // cleared but the decoder remembers the item, so an unchanged number is not reported again.
  struct Case {
    uint8_t day, hour, minute;
    bool reported;
  } pins[] = {{5, 23, 59, true}, {5, 24, 0, false}, {6, 12, 60, false}, {6, 0, 0, true}, {6, 0, 0, false}};
  for (const auto& c : pins) {
    g_ev.clear();
    decode(group(1, false, 0, 0x0000, static_cast<uint16_t>((c.day << 11) | (c.hour << 6) | c.minute)));
    EXPECT_EQ(c.reported ? 1u : 0u, events(BTA_RDS_PIN_EVT).size())
        << int(c.day) << " " << int(c.hour) << ":" << int(c.minute);
  }
  struct Ct {
    uint32_t mjd;
    uint8_t hour, minute;
    bool reported;
  } cts[] = {{60000, 12, 30, true}, {60000, 24, 0, false}, {60000, 1, 60, false}, {0, 1, 1, false}, {131071, 1, 1, false}};
  // The 17-bit day number has its top two bits in block B and the other 15 in C; the hour is split
  // between C and D. For 60000 at 12:30, B gets 1, C gets 27232 << 1 and D is 0xC7A2. Day numbers
  // 0 and 131071, the two ends of the 17-bit range, are refused.
  for (const auto& c : cts) {
    g_ev.clear();
    const auto cblk = static_cast<uint16_t>(((c.mjd & 0x7FFF) << 1) | (c.hour >> 4));
    const auto dblk = static_cast<uint16_t>(((c.hour & 0xF) << 12) | (c.minute << 6) | 0x20 | 2);
    decode(group(4, false, static_cast<uint8_t>(c.mjd >> 15), cblk, dblk));
    auto ct = events(BTA_RDS_CT_EVT);
    ASSERT_EQ(c.reported ? 1u : 0u, ct.size()) << c.mjd << " " << int(c.hour) << ":" << int(c.minute);
    if (c.reported) {
      EXPECT_EQ(c.mjd, ct[0].data.ct.mjd);
      EXPECT_EQ(1, ct[0].data.ct.sign);
      // The offset counts half hours and sign 1 means behind UTC, so this is minus one hour.
      EXPECT_EQ(2, ct[0].data.ct.offset);
    }
  }
}

TEST_F(Rds, AfMethodAListOfThreeReportedOnce) {
  // Setting the method directly skips the pass the decoder would need to tell method A from B.
  bta_rds_cb.af.method = 1;  // already worked out from earlier groups
  // A first code of 224 + n announces n frequencies, so 227 means three. An FM code f stands for
  // 8750 + 10 * f in units of 10 kHz: 10 gives 8850, that is 88.5 MHz.
  af_pairs({{227, 10}, {20, 30}});
  auto af = events(BTA_RDS_AF_EVT);
  ASSERT_EQ(1u, af.size());
  EXPECT_EQ(3, af[0].af.num_af);
  EXPECT_EQ((std::vector<uint16_t>{8850, 8950, 9050}),
            std::vector<uint16_t>(af[0].af.af_list, af[0].af.af_list + 3));
  af_pairs({{227, 10}, {20, 30}});
  EXPECT_EQ(1u, events(BTA_RDS_AF_EVT).size());
}

TEST_F(Rds, AfMethodAEdges) {
  // Code 250 says the next code is an LF or MF frequency in kHz: LF 5 is 153 + 9 * 4 = 189, MF 100
  // is 531 + 9 * 84 = 1287. The pair counts as one entry, and filler 205 as none. A header seen
  // before its list is full reports what was gathered, with num_af cut to that number.
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> pairs;
    size_t reports;
    uint16_t num_af;
    std::vector<std::pair<uint8_t, uint16_t>> entries;  // type, frequency
  } cases[] = {
      {"repeated header dumps early", {{229, 10}, {229, 10}}, 1, 1, {{1, 8850}}},
      {"250 then a code below 16 is LF", {{227, 10}, {250, 5}, {20, 205}}, 1, 3, {{1, 8850}, {2, 189}, {1, 8950}}},
      {"250 then a code of 16 or more is MF", {{226, 10}, {250, 100}}, 1, 2, {{1, 8850}, {3, 1287}}},
      {"no AF exists clears the list", {{227, 10}, {224, 205}}, 0, 0, {}},
      {"header 225 with the tuned frequency", {{225, 40}}, 1, 1, {{1, 9150}}},
  };
  for (const auto& c : cases) {
    SetUp();
    bta_rds_cb.af.method = 1;
    int s = 0;
    for (auto [b1, b2] : c.pairs) decode(ps_group(s++, "  ", b1, b2));
    auto af = events(BTA_RDS_AF_EVT);
    ASSERT_EQ(c.reports, af.size()) << c.name;
    // With no report expected there is no event to look at, so the decoder's own block is checked
    // instead.
    const tBTA_RDS_AF_BLK& b = c.reports ? af.back().af : bta_rds_cb.af;
    EXPECT_EQ(c.num_af, b.num_af) << c.name;
    std::vector<std::pair<uint8_t, uint16_t>> got;
    for (int i = 0; i < b.cur_idx; ++i) got.push_back({b.af_type[i], b.af_list[i]});
    EXPECT_EQ(c.entries, got) << c.name;
  }
}

TEST_F(Rds, TwentySixthFrequencyIgnored) {
  bta_rds_cb.af.method = 1;
  decode(ps_group(0, "  ", 249, 1));  // 25 announced
  // Codes 2 to 31 arrive in pairs. The pair 24, 25 completes the list of 25; codes 26 to 31 must
  // then neither be stored nor cause another report.
  for (uint8_t f = 2; f <= 30; f = static_cast<uint8_t>(f + 2)) decode(ps_group(1, "  ", f, static_cast<uint8_t>(f + 1)));
  EXPECT_EQ(BTA_RDS_AF_MAX, bta_rds_cb.af.cur_idx);
  for (int i = 0; i < BTA_RDS_AF_MAX; ++i) EXPECT_EQ(8750 + 10 * (i + 1), bta_rds_cb.af.af_list[i]) << i;
  auto af = events(BTA_RDS_AF_EVT);
  ASSERT_EQ(1u, af.size());
  EXPECT_EQ(25, af[0].af.num_af);
}

TEST_F(Rds, AfMethodBWorkedOutWithRegionalPairs) {
  // Tuned 100 (97.5 MHz), five codes announced: a pair of the same programme
  // (lower code first) and a regional variant (higher code first).
  const std::initializer_list<std::pair<uint8_t, uint8_t>> list = {{229, 100}, {40, 100}, {120, 100}};
  // The tuned code 100 appears in every pair, which is the mark of method B. The first pass only
  // settles the method; the second, with the method known, collects and reports the list.
  af_pairs(list);
  EXPECT_EQ(2, bta_rds_cb.af.method);
  EXPECT_TRUE(events(BTA_RDS_AF_EVT).empty());
  af_pairs(list);
  auto af = events(BTA_RDS_AF_EVT);
  ASSERT_EQ(1u, af.size());
  // (5 >> 1) + 1 = 3, less the regional pair: the tuned frequency and one AF.
  EXPECT_EQ(2, af[0].af.num_af);
  EXPECT_EQ(100, af[0].af.tn_freq);
  // Code 40 gives 9150. The regional frequency, code 120 or 9950, must not appear.
  EXPECT_EQ((std::vector<uint16_t>{9750, 9150}), std::vector<uint16_t>(af[0].af.af_list, af[0].af.af_list + af[0].af.cur_idx));
}

TEST_F(Rds, OtherNetworks) {
  constexpr uint16_t kOn = 0x6B02;
  // In group 14A the low bits select what block C carries: variants 0 to 3 are pairs of name
  // characters and 4 is an AF pair. Block D names the other network by its PI.
  auto eon = [&](uint8_t variant, uint16_t c) { decode(group(14, false, variant, c, kOn)); };
  eon(0, chars("OT"));
  eon(1, chars("HE"));
  auto ps = events(BTA_RDS_EON_EVT);
  ASSERT_EQ(2u, ps.size());
  // Unlike the station's own name, this one is reported after every segment, with blanks where
  // nothing has arrived.
  EXPECT_EQ("OTHE    ", ps[1].text);
  EXPECT_EQ(kOn, ps[1].data.eon.pi);
  // A new PI starts from blanks.
  decode(group(14, false, 2, chars("XY"), 0x7777));
  EXPECT_EQ("    XY  ", events(BTA_RDS_EON_EVT).back().text);
  // 14B TP/TA reported on its third reception in a row only.
  g_ev.clear();
  // 0x18 sets bits 4 and 3, the other network's TP and TA, which are reported as 0x01 and 0x10
  // together.
  for (int i = 0; i < 4; ++i) decode(group(14, true, 0x18, 0, kOn));
  auto ta = events(BTA_RDS_EON_EVT);
  ASSERT_EQ(1u, ta.size());
  EXPECT_EQ(BTA_RDS_EON_TPTA, ta[0].data.eon.type);
  EXPECT_EQ(0x11, ta[0].data.eon.tp_ta);
  // The other network's AF list is reported once complete.
  g_ev.clear();
  // 226 announces two frequencies, so the list stays open after code 10 and is complete with code
  // 20. The 205 beside it is filler.
  eon(4, static_cast<uint16_t>((226 << 8) | 10));
  eon(4, static_cast<uint16_t>((20 << 8) | 205));
  auto af = events(BTA_RDS_EON_EVT);
  ASSERT_EQ(1u, af.size());
  EXPECT_EQ(BTA_RDS_EON_AF, af[0].data.eon.type);
  // The event carries the list as raw storage, so it is copied into a real block before its fields
  // are read.
  tBTA_RDS_AF_BLK b{};
  std::memcpy(&b, af[0].data.eon.af, sizeof(af[0].data.eon.af));
  EXPECT_EQ(2, b.num_af);
  EXPECT_EQ(8950, b.af_list[1]);
}

// Random groups with every segment address, A/B switch and count: every
// text stays terminated and every table inside its bounds (ASan watches).
TEST_F(Rds, RandomGroupsStayInsideEveryBuffer) {
  // The fixed seed makes a failing round come up again when the same build is rerun.
  std::mt19937 rng(65);
  for (int round = 0; round < 20000; ++round) {
    Bytes b;
    // Zero blocks is possible, so an empty buffer must also decode without an error.
    const int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      // 0x70 stands beside the five block ids the other tests use, so the decoder also meets an id
      // outside that set.
      const uint8_t ids[] = {BTA_RDS_BLK_A, BTA_RDS_BLK_B, BTA_RDS_BLK_C, BTA_RDS_BLK_D, BTA_RDS_BLK_CP, 0x70};
      blk(b, ids[rng() % 6], static_cast<uint8_t>(rng() % 4 == 0 ? rng() % 4 : 0), static_cast<uint16_t>(rng()));
    }
    // One call in eight may end on a stray byte, making the length no multiple of three. The
    // decoder is not reset between rounds, so leftovers run into the next call.
    if (rng() % 8 == 0) b.push_back(static_cast<uint8_t>(rng()));
    decode(b);
    ASSERT_EQ(0, bta_rds_cb.rt[BTA_RDS_RT_LEN]);
    ASSERT_EQ(0, bta_rds_cb.ps[8]);
    ASSERT_EQ(0, bta_rds_cb.ptyn[8]);
    ASSERT_EQ(0, bta_rds_cb.eon_ps[8]);
    ASSERT_LE(bta_rds_cb.af.cur_idx, BTA_RDS_AF_MAX);
    ASSERT_LE(bta_rds_cb.eon_af.cur_idx, BTA_RDS_AF_MAX);
    ASSERT_LE(bta_rds_cb.left_len, sizeof(bta_rds_cb.left_over));
    ASSERT_LE(bta_rds_cb.rtp.tag_cnt, BTA_RDS_RTP_TAGS);
    // Keeps the recorded events from piling up over 20000 rounds.
    if (round % 500 == 0) g_ev.clear();
  }
}

TEST(RdsText, PrintableCopyIsTerminated) {
  // Control characters, DEL and bytes above 0x7F each become a space. The literal is split before
  // the b, which would otherwise be read as part of the hex escape.
  struct Case {
    std::string in;
    int n;
    std::string out;
  } cases[] = {{"HVP FM  ", 8, "HVP FM  "}, {std::string("a\x01\x7f\xff" "b", 5), 5, "a   b"}, {"longer than n", 4, "long"}, {"", 8, ""}};
  for (const auto& c : cases) {
    char out[16];
    // The X fill makes a missing terminator visible: the string would run on into X characters.
    // The buffer must hold n characters plus the terminator.
    std::memset(out, 'X', sizeof(out));
    bta_rds_printable(out, c.in.c_str(), c.n);
    EXPECT_EQ(c.out, std::string(out)) << c.in;
  }
}

}  // namespace
