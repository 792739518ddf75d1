// PCM up-sampling, the media payload header in front of a packet, and SBC
// configuration against a capability.
#include "codec/sbc/bta_av_sbc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"

namespace {

// Exercises the PCM up-sampler, the payload header put in front of a packet, and the matching of
// SBC configurations to capabilities. The up-sampler keeps its phase in the global
// bta_av_sbc_ups_cb, so each test initialises it before converting. Input frames carry a running
// number; the output bytes are copied into 16-bit samples and the numbers read back, which shows
// how often each frame was repeated. The byte count passed here must not exceed the buffer. Tests
// that choose a configuration also read the log, which their fixture redirects to a temporary
// file.
std::vector<int16_t> as_samples(const std::vector<uint8_t>& bytes, int n) {
  std::vector<int16_t> s(n / 2);
  std::memcpy(s.data(), bytes.data(), n);
  return s;
}

// Frame index emitted per output frame of a 16-bit stereo stream whose
// frames carry their index in the left sample.
std::vector<int> indices(const std::vector<int16_t>& out) {
  std::vector<int> v;
  // Stepping by two picks the left samples, and the bound i + 1 ignores a trailing half frame.
  for (size_t i = 0; i + 1 < out.size(); i += 2) v.push_back(out[i]);
  return v;
}

// The right sample is the negated left one, so swapped or duplicated channels would show.
std::vector<int16_t> stereo_frames(int first, int count) {
  std::vector<int16_t> v;
  for (int i = 0; i < count; ++i) {
    v.push_back(static_cast<int16_t>(first + i));
    v.push_back(static_cast<int16_t>(-(first + i)));
  }
  return v;
}

TEST(SbcUpSample, DoublesEveryFrameFrom22050To44100) {
  bta_av_sbc_init_up_sample(22050, 44100, 16, 2);
  // -1 marks a converter that has been set up but not yet run; a call brings it to 0 or to a phase
  // carried over.
  EXPECT_EQ(bta_av_sbc_ups_cb.cur_pos, -1);
  const std::vector<int16_t> in = stereo_frames(1, 4);  // 16 bytes
  std::vector<uint8_t> out(64, 0xEE);
  uint32_t used = 0;
  // Sizes and the return value are in bytes: four 4-byte frames, each written twice, make 32. The
  // extra room up to 64 must stay as it was.
  EXPECT_EQ(bta_av_sbc_up_sample(in.data(), out.data(), 16, 64, &used), 32);
  EXPECT_EQ(used, 16u);
  EXPECT_EQ(bta_av_sbc_ups_cb.cur_pos, 0);
  const std::vector<int16_t> s = as_samples(out, 32);
  EXPECT_EQ(indices(s), (std::vector<int>{1, 1, 2, 2, 3, 3, 4, 4}));
  EXPECT_EQ(s[1], -1);  // right channel kept
  EXPECT_EQ(out[32], 0xEE);
}

TEST(SbcUpSample, CarriesThePhaseAcrossCallsFrom32000To48000) {
  bta_av_sbc_init_up_sample(32000, 48000, 16, 2);
  // One call: 2, 1, 2, 1 copies.
  std::vector<int16_t> in = stereo_frames(1, 4);
  std::vector<uint8_t> out(256);
  uint32_t used = 0;
  int n = bta_av_sbc_up_sample(in.data(), out.data(), 16, 256, &used);
  // At a ratio of 3 to 2, four frames become six. The call ends on a complete 2, 1 pattern, so no
  // phase is left over.
  EXPECT_EQ(indices(as_samples(out, n)), (std::vector<int>{1, 1, 2, 3, 3, 4}));
  EXPECT_EQ(bta_av_sbc_ups_cb.cur_pos, 0);

  // A call ending after a frame written twice stores 32000; the next call
  // starts with that frame once more.
  in = stereo_frames(10, 1);
  // The output buffer is reused between calls, so only the first n bytes belong to this one.
  n = bta_av_sbc_up_sample(in.data(), out.data(), 4, 256, &used);
  EXPECT_EQ(indices(as_samples(out, n)), (std::vector<int>{10, 10}));
  EXPECT_EQ(bta_av_sbc_ups_cb.cur_pos, 32000);
  in = stereo_frames(11, 1);
  n = bta_av_sbc_up_sample(in.data(), out.data(), 4, 256, &used);
  EXPECT_EQ(indices(as_samples(out, n)), (std::vector<int>{10, 11, 11}));
}

TEST(SbcUpSample, NoInputOrNoRoomWritesNothing) {
  const std::vector<int16_t> in = stereo_frames(1, 4);
  std::vector<uint8_t> out(64, 0xEE);
  // Starts at a value that must be overwritten: the consumed count has to be set to 0 even when
  // nothing is converted.
  uint32_t used = 99;
  bta_av_sbc_init_up_sample(22050, 44100, 16, 2);
  EXPECT_EQ(bta_av_sbc_up_sample(in.data(), out.data(), 0, 64, &used), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(bta_av_sbc_ups_cb.cur_pos, 0);
  // Initialised again because the call above already moved cur_pos from -1 to 0, which would hide
  // the effect of the next one.
  bta_av_sbc_init_up_sample(22050, 44100, 16, 2);
  // Three bytes cannot hold one 4-byte output frame, so no input may be consumed either.
  EXPECT_EQ(bta_av_sbc_up_sample(in.data(), out.data(), 16, 3, &used), 0);
  EXPECT_EQ(used, 0u);
  EXPECT_EQ(bta_av_sbc_ups_cb.cur_pos, 0);
  EXPECT_EQ(out[0], 0xEE);

  // Not initialised: nothing converted.
  bta_av_sbc_ups_cb.p_act = nullptr;
  used = 99;
  EXPECT_EQ(bta_av_sbc_up_sample(in.data(), out.data(), 16, 64, &used), 0);
  EXPECT_EQ(used, 0u);
}

TEST(SbcUpSample, ConvertsEightBitAndMonoInput) {
  struct Case {
    uint16_t bits, channels;
    std::vector<uint8_t> in;
    std::vector<int16_t> out;  // 16-bit stereo, 1:1 rate
  };
  // Spells out 16-bit samples low byte first, the layout the converter gets as input.
  auto le = [](std::initializer_list<int16_t> v) {
    std::vector<uint8_t> b;
    for (int16_t s : v) {
      b.push_back(static_cast<uint8_t>(s));
      b.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return b;
  };
  // Eight-bit samples are unsigned around 0x80 and are scaled by 256: 0xFF becomes 127 * 256, 0x81
  // becomes 256 and 0x00 becomes -32768. Mono samples are written to both channels, so three mono
  // bytes give 12 output bytes.
  const Case cases[] = {
      {8, 1, {0x80, 0xFF, 0x00}, {0, 0, 127 * 256, 127 * 256, -32768, -32768}},
      {8, 2, {0x80, 0xFF, 0x00, 0x81}, {0, 127 * 256, -32768, 256}},
      {16, 1, le({1000, -2000}), {1000, 1000, -2000, -2000}},
      {16, 2, le({1000, -2000, 7, 8}), {1000, -2000, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.channels << " channels");
    // Equal rates mean one output frame per input frame, which leaves the sample conversion as the
    // only thing under test.
    bta_av_sbc_init_up_sample(44100, 44100, c.bits, c.channels);
    std::vector<uint8_t> out(64, 0xEE);
    uint32_t used = 0;
    const int n = bta_av_sbc_up_sample(c.in.data(), out.data(), static_cast<uint32_t>(c.in.size()), 64, &used);
    EXPECT_EQ(used, c.in.size());
    // Fatal on mismatch, because n is then used as the length of a copy out of the buffer.
    ASSERT_EQ(n, static_cast<int>(c.out.size() * 2));
    EXPECT_EQ(as_samples(out, n), c.out);
  }
}

TEST(SbcUpSample, NeverWritesPastTheDestination) {
  // Every member at a high ratio with room that is not a whole number of frames.
  const std::vector<uint8_t> in(64, 0x90);
  for (uint16_t bits : {8, 16}) {
    for (uint16_t ch : {1, 2}) {
      for (uint32_t room : {0u, 1u, 3u, 5u, 6u, 7u, 10u, 13u, 30u}) {
        // At 8000 to 48000 each frame is due six times. Even 16 stereo 16-bit frames would need
        // 384 bytes, so the room, at most 30, is what stops the conversion.
        bta_av_sbc_init_up_sample(8000, 48000, bits, ch);
        // Eight guard bytes follow the permitted room, so an overrun by a whole frame still lands
        // inside the vector and is caught by the loop below.
        std::vector<uint8_t> out(room + 8, 0xEE);
        uint32_t used = 0;
        const int n = bta_av_sbc_up_sample(in.data(), out.data(), 64, room, &used);
        EXPECT_LE(n, static_cast<int>(room)) << bits << "/" << ch << " room " << room;
        // Only whole 4-byte frames count: with room for 7 bytes, at most 4 may be reported.
        EXPECT_EQ(n % 4, 0);
        for (size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << bits << "/" << ch << " room " << room;
      }
    }
  }
}

TEST(SbcPayloadHeader, IsPrependedInFrontOfThePacketData) {
  // The raw bytes are accessed as a BT_HDR, so they need its alignment. The 32 bytes behind it
  // cover offset 23, where the header lands; the length of 166 is only bookkeeping and has no
  // storage behind it.
  alignas(BT_HDR) uint8_t mem[sizeof(BT_HDR) + 32] = {};
  BT_HDR* p = reinterpret_cast<BT_HDR*>(mem);
  p->offset = 24;
  p->len = 166;
  EXPECT_EQ(bta_av_sbc_bld_hdr(p, 20), TRUE);
  EXPECT_EQ(p->offset, 23);
  // Offset and length move in opposite directions, so the end of the data stays put: 24 + 166 = 23
  // + 167.
  EXPECT_EQ(p->len, 167);
  EXPECT_EQ(bt_hdr_data(p)[0], 0x04);  // 20 frames & 0x0F, no flags

  p->offset = 0;
  p->len = 10;
  EXPECT_EQ(bta_av_sbc_bld_hdr(p, 3), FALSE);  // no room in front of the data
  EXPECT_EQ(p->offset, 0);
  EXPECT_EQ(p->len, 10);
}

// One bit per field and bitpools 2 to 53. It serves as a capability in the next test and as the
// preference in the later ones.
constexpr tA2D_SBC_INFO kCap{0x20, 0x01, 0x10, 0x04, 0x01, 53, 2};

TEST(SbcConfigInCap, ChecksEachFieldInOrder) {
  struct Case {
    const char* what;
    std::array<uint8_t, 7> cfg;
    uint8_t result;
  };
  // A refused row mostly departs from kCap in one field. With frequency and bitpool both wrong,
  // the frequency code wins. 0x23 has two channel-mode bits and is answered 0xC5, not the 0xC6 of
  // an unsupported mode, so an element must be a valid configuration before it is compared.
  const Case cases[] = {
      {"within", {6, 0, 0, 0x21, 0x15, 2, 53}, 0},
      {"narrower bitpool", {6, 0, 0, 0x21, 0x15, 10, 40}, 0},
      {"frequency", {6, 0, 0, 0x11, 0x15, 2, 53}, 0xC4},
      {"channel mode", {6, 0, 0, 0x22, 0x15, 2, 53}, 0xC6},
      {"block length", {6, 0, 0, 0x21, 0x85, 2, 53}, 0xDD},
      {"subbands", {6, 0, 0, 0x21, 0x19, 2, 53}, 0xC8},
      {"allocation", {6, 0, 0, 0x21, 0x16, 2, 53}, 0xCA},
      {"maximum bitpool 60", {6, 0, 0, 0x21, 0x15, 2, 60}, 0xCE},
      {"frequency before bitpool", {6, 0, 0, 0x11, 0x15, 2, 60}, 0xC4},
      {"not a configuration", {6, 0, 0, 0x23, 0x15, 2, 53}, 0xC5},
      {"not SBC", {6, 0, 1, 0x21, 0x15, 2, 53}, 13},
  };
  for (const Case& c : cases) EXPECT_EQ(bta_av_sbc_cfg_in_cap(c.cfg.data(), &kCap), c.result) << c.what;

  // kCap already has the lowest legal minimum, 2, so a separate capability is needed for a valid
  // minimum, 5, to fall below it.
  const tA2D_SBC_INFO cap_min10{0x20, 0x01, 0x10, 0x04, 0x01, 53, 10};
  const std::array<uint8_t, 7> low{6, 0, 0, 0x21, 0x15, 5, 53};
  EXPECT_EQ(bta_av_sbc_cfg_in_cap(low.data(), &cap_min10), 0xCC);
}

// Sends the log to a fresh file for each test so that messages can be checked, and restores the
// logging afterwards.
class SbcConfigForCap : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkstemp replaces the X characters with the name it chose.
    char tmpl[] = "/tmp/sbc_cfg_log_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    log_path_ = tmpl;
    // Set before hvp_log_reopen, so that the reopened log goes to this file.
    setenv("HVPD_LOG_FILE", log_path_.c_str(), 1);
    hvp_log_reopen();
    A2D_Init();
  }
  void TearDown() override {
    // The redirection is taken back and the log reopened before the file is removed, so later
    // messages do not go to a deleted file.
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
    unlink(log_path_.c_str());
  }
  std::string log() const {
    std::ifstream f(log_path_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string log_path_;
};

TEST_F(SbcConfigForCap, ChoosesThePreferenceWithinThePeersCapability) {
  struct Case {
    const char* what;
    std::array<uint8_t, 7> peer;
    tA2D_SBC_INFO pref;
    std::array<uint8_t, 7> chosen;
  };
  // The chosen range is the overlap of both sides: the larger minimum and the smaller maximum. A
  // peer range of 10 to 32 against 2 to 53 gives 10 to 32. In the last row a preference of 0 sets
  // no limit, and the preferred bits combine to 0x20 | 0x02 = 0x22 and 0x10 | 0x08 | 0x02 = 0x1A.
  const Case cases[] = {
      {"everything offered", {6, 0, 0, 0xFF, 0xFF, 2, 250}, kCap, {6, 0, 0, 0x21, 0x15, 2, 53}},
      {"peer bitpool narrower", {6, 0, 0, 0xFF, 0xFF, 10, 32}, kCap, {6, 0, 0, 0x21, 0x15, 10, 32}},
      {"preference narrower",
       {6, 0, 0, 0xFF, 0xFF, 2, 250},
       {0x20, 0x01, 0x10, 0x04, 0x01, 40, 8},
       {6, 0, 0, 0x21, 0x15, 8, 40}},
      {"zero preference bitpools take the peer's",
       {6, 0, 0, 0x2F, 0x1F, 5, 60},
       {0x20, 0x02, 0x10, 0x08, 0x02, 0, 0},
       {6, 0, 0, 0x22, 0x1A, 5, 60}},
  };
  for (const Case& c : cases) {
    // The call replaces the capability with the configuration in place, so it works on a copy of
    // the table entry.
    std::array<uint8_t, 7> e = c.peer;
    EXPECT_EQ(bta_av_sbc_cfg_for_cap(e.data(), nullptr, &c.pref), 0) << c.what;
    EXPECT_EQ(e, c.chosen) << c.what;
  }
}

TEST_F(SbcConfigForCap, RefusesWhatThePeerLacksAndSaysWhich) {
  struct Case {
    std::array<uint8_t, 7> peer;
    const char* line;
  };
  // Each peer lacks just the preferred bit of one field, for example 0xDF without 0x20. The
  // message names the bit that was wanted, not what the peer offers.
  const Case cases[] = {
      {{6, 0, 0, 0xF8, 0xFF, 2, 250}, "bta_av_sbc_cfg_for_cap: ch_mode(0x01) not supported"},
      {{6, 0, 0, 0xDF, 0xFF, 2, 250}, "bta_av_sbc_cfg_for_cap: samp_freq(0x20) not supported"},
      {{6, 0, 0, 0xFF, 0xEF, 2, 250}, "bta_av_sbc_cfg_for_cap: block_len(0x10) not supported"},
      {{6, 0, 0, 0xFF, 0xFB, 2, 250}, "bta_av_sbc_cfg_for_cap: num_subbands(0x04) not supported"},
      {{6, 0, 0, 0xFF, 0xFE, 2, 250}, "bta_av_sbc_cfg_for_cap: alloc_mthd(0x01) not supported"},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 7> e = c.peer;
    EXPECT_EQ(bta_av_sbc_cfg_for_cap(e.data(), nullptr, &kCap), A2D_FAIL) << c.line;
    EXPECT_EQ(e, c.peer) << "the element is kept on failure";
    // The file collects the messages of all rows so far; the check still works because each row
    // expects a different line.
    EXPECT_NE(log().find(c.line), std::string::npos) << c.line << "\n" << log();
  }
  // Joint stereo preferred, the peer offers only mono: the channel-mode line.
  std::array<uint8_t, 7> mono{6, 0, 0, 0x28, 0x15, 2, 53};
  EXPECT_EQ(bta_av_sbc_cfg_for_cap(mono.data(), nullptr, &kCap), A2D_FAIL);

  // A capability that does not parse is answered with the parse error.
  std::array<uint8_t, 7> bad{6, 0, 0, 0xFF, 0xFF, 2, 251};
  EXPECT_EQ(bta_av_sbc_cfg_for_cap(bad.data(), nullptr, &kCap), A2D_BAD_MAX_BITPOOL);
  // A preferred minimum above the peer's maximum leaves no bitpool range.
  std::array<uint8_t, 7> narrow{6, 0, 0, 0xFF, 0xFF, 2, 20};
  const tA2D_SBC_INFO high_min{0x20, 0x01, 0x10, 0x04, 0x01, 53, 30};
  // The overlap would run from 30 to 20, which is empty, so the call fails and the element must
  // keep its original bytes.
  EXPECT_EQ(bta_av_sbc_cfg_for_cap(narrow.data(), nullptr, &high_min), A2D_FAIL);
  EXPECT_EQ(narrow, (std::array<uint8_t, 7>{6, 0, 0, 0xFF, 0xFF, 2, 20}));
}

}  // namespace
