// Alternate-frequency following's filters, jump decision, margins and
// ranking as pure functions of the AF control block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "profiles/fm/bta_fm_int.h"

namespace {

struct Sample {
  uint8_t rssi;
  int8_t snr;
};

tBTA_FM_AF_CB load(uint8_t rssi_thresh, uint8_t snr_thresh, uint8_t tolerance) {
  tBTA_FM_AF_INFO info{};
  info.pi_code = 0x5A01;
  info.num_af = 3;
  info.af_type[0] = 1, info.af_type[1] = 2, info.af_type[2] = 1;
  info.af_list[0] = 9150, info.af_list[1] = 189, info.af_list[2] = 9950;
  info.rssi_thresh = rssi_thresh;
  info.snr_thresh = snr_thresh;
  info.snr_tolerance = tolerance;
  tBTA_FM_AF_CB af{};
  bta_fm_af_load(&af, info, 100);
  return af;
}

// The 1-based sample at which the decision first says jump, 0 for never.
int first_jump(tBTA_FM_AF_CB& af, const std::vector<Sample>& samples) {
  for (size_t i = 0; i < samples.size(); ++i)
    if (bta_fm_af_jump_decision(&af, samples[i].rssi, samples[i].snr)) return static_cast<int>(i + 1);
  return 0;
}

std::vector<Sample> times(int n, Sample s) { return std::vector<Sample>(static_cast<size_t>(n), s); }
std::vector<Sample> operator+(std::vector<Sample> a, const std::vector<Sample>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Af : public ::testing::Test {
 protected:
  void SetUp() override {
    bta_fm_af_margin = {};
    BTA_FMclearMargin();
  }
};

TEST_F(Af, LoadKeepsFmEntriesAndDefaults) {
  tBTA_FM_AF_CB af = load(0, 0, 0);
  EXPECT_EQ(2, af.num_af);  // the LF entry is never tried
  EXPECT_EQ(2, af.unsorted);
  EXPECT_EQ(9150, af.af_list[0]);
  EXPECT_EQ(9950, af.af_list[1]);
  EXPECT_EQ(100, af.rssi_thresh);  // the module's threshold
  EXPECT_EQ(8, af.snr_thresh);
  EXPECT_EQ(5, af.snr_tolerance);
  EXPECT_EQ(BTA_FM_AF_BER_SEED, af.filt_ber);
  // A record whose count lies is read only as far as the list goes.
  alignas(tBTA_FM_AF_INFO) uint8_t raw[4 * sizeof(tBTA_FM_AF_INFO)];
  std::memset(raw, 1, sizeof(raw));
  auto* p_info = reinterpret_cast<tBTA_FM_AF_INFO*>(raw);
  p_info->num_af = 0xFFFF;
  bta_fm_af_load(&af, *p_info, 100);
  EXPECT_EQ(BTA_FM_AF_MAX, af.num_af);
}

TEST_F(Af, JumpDecisionBySignal) {
  const Sample weak{110, 0}, strong{50, 0}, bad_snr{110, 2}, good_snr{110, 20};
  struct Case {
    const char* name;
    uint8_t tolerance;
    std::vector<Sample> samples;
    int jump_at;
  } cases[] = {
      {"ten bad RSSI samples jump", 0, times(12, weak), 10},
      {"a good sample restarts the count", 0, times(5, weak) + times(1, strong) + times(12, weak), 16},
      {"strong signal never jumps", 0, times(30, strong), 0},
      {"SNR tolerance 3", 3, times(5, bad_snr), 3},
      {"SNR tolerance 20 still jumps at ten", 20, times(12, bad_snr), 10},
      {"default SNR tolerance 5", 0, times(6, bad_snr), 5},
      // Zero SNR with no earlier sample: the RSSI filter; the first nonzero
      // SNR switches to the SNR filter for good, and a good SNR wins over a
      // weak RSSI.
      {"SNR filter once an SNR was seen", 3, times(1, good_snr) + times(20, Sample{127, 20}), 0},
      {"a zero SNR after that is a bad SNR", 3, times(1, good_snr) + times(20, Sample{50, 0}), 4},
  };
  for (const auto& c : cases) {
    tBTA_FM_AF_CB af = load(100, 8, c.tolerance);
    EXPECT_EQ(c.jump_at, first_jump(af, c.samples)) << c.name;
  }
}

TEST_F(Af, MarginsAfterAJumpAndAfterFailedPasses) {
  const Sample weak{127, 0};
  struct Case {
    const char* name;
    int fail_1st, fail_2nd;
    int failed_passes;
    int jump_at;
  } cases[] = {
      // The counter runs out on the tenth sample, which is judged; then ten
      // bad samples are needed.
      {"after a jump", 10, 180, 0, 19},
      {"after the first failed pass", 10, 180, 1, 19},
      {"after the second failed pass", 10, 180, 2, 189},
      {"after the third failed pass", 10, 180, 3, 189},
      {"no failure margin", 0, 0, 3, 19},
  };
  for (const auto& c : cases) {
    bta_fm_af_margin = {};
    bta_fm_af_set_margin(10, c.fail_1st, c.fail_2nd);
    for (int i = 0; i < c.failed_passes; ++i) bta_fm_af_pass_failed();
    bta_fm_af_margin.af_margin = 1;  // a jump sequence started
    tBTA_FM_AF_CB af = load(100, 8, 0);
    EXPECT_EQ(c.jump_at, first_jump(af, times(400, weak))) << c.name;
  }
  // A user's tune or search clears the failed passes.
  bta_fm_af_set_margin(10, 7, 180);
  bta_fm_af_pass_failed();
  bta_fm_af_pass_failed();
  BTA_FMclearMargin();
  EXPECT_EQ(0u, bta_fm_af_margin.af_fail_counter);
  bta_fm_af_pass_failed();
  EXPECT_EQ(7u, bta_fm_af_margin.af_margin_counter);
}

TEST_F(Af, BlockErrorFilter) {
  struct Case {
    const char* name;
    uint8_t desc;
    int blocks;
    bool jump;
  } cases[] = {
      {"clean blocks", 0x00, 200, false},
      {"corrected blocks count as errored", 0x14, 20, false},
      {"a long run of corrected blocks", 0x14, 60, true},
      {"uncorrectable blocks", 0x3C, 60, true},
  };
  for (const auto& c : cases) {
    tBTA_FM_AF_CB af = load(100, 8, 0);
    std::vector<uint8_t> data;
    for (int i = 0; i < c.blocks; ++i) data.insert(data.end(), {c.desc, 0x12, 0x34});
    EXPECT_EQ(c.jump, bta_fm_af_ber_jump(&af, data.data(), static_cast<uint16_t>(data.size()))) << c.name;
  }
  // While the margin holds, nothing changes.
  tBTA_FM_AF_CB af = load(100, 8, 0);
  bta_fm_af_margin.af_margin = 1;
  const uint8_t bad[3] = {0x3C, 0, 0};
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(bta_fm_af_ber_jump(&af, bad, 3));
  EXPECT_EQ(BTA_FM_AF_BER_SEED, af.filt_ber);
}

std::string order(const tBTA_FM_AF_CB& af) {
  std::string s;
  for (int i = 0; i < af.num_af; ++i) s += static_cast<char>('A' + (af.af_list[i] - 9000) / 10);
  return s;
}

TEST_F(Af, RankingByFailureCode) {
  struct Case {
    const char* name;
    std::vector<uint8_t> fails;  // the failure code of each tried entry in turn
    std::string order;
    uint16_t unsorted;
  } cases[] = {
      {"code 1 goes behind the untried", {1}, "BCDEA", 4},
      {"code 1 entries share their slot", {1, 1}, "CDEAB", 3},
      {"code 2 after the untried", {2}, "BCDEA", 4},
      {"code 1 then code 2", {1, 2}, "CDEAB", 3},
      {"other codes go to the end", {7, 7}, "CDEAB", 3},
      {"every entry tried", {7, 7, 7, 7, 7}, "ABCDE", 0},
      {"more tries than entries", {1, 1, 1, 1, 1, 1, 1}, "CDEAB", 0},
  };
  for (const auto& c : cases) {
    tBTA_FM_AF_CB af{};
    af.num_af = af.unsorted = 5;
    for (int i = 0; i < 5; ++i) af.af_list[i] = static_cast<uint16_t>(9000 + 10 * i), af.af_type[i] = 1;
    for (uint8_t f : c.fails) {
      af.af_fail = f;
      bta_fm_rank_af_list(&af);
    }
    EXPECT_EQ(c.order, order(af)) << c.name;
    EXPECT_EQ(c.unsorted, af.unsorted) << c.name;
  }
}

}  // namespace
