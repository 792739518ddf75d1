// Our SBC frames against Debian's sbc-tools: sbcinfo must parse every frame,
// sbcdec must decode every frame to blocks x subbands samples per channel,
// and the decoded audio must match the input. sbcenc on the same input gives
// the reference quality for each configuration.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "codec/sbc/sbc_encoder.h"
#include "tests/codec/sbc/au_file.h"
#include "tests/codec/sbc/sbc_params.h"
#include "tests/support/sbc_tools.h"

namespace {

using sbc_test::make_au;
using sbc_test::parse_au;
using sbc_test::read_file;
using sbc_test::write_file;

struct Config {
  int16_t freq;  // SBC_sf*
  int16_t mode;  // SBC_MONO ..
  int16_t subbands;
  int16_t blocks;
  int16_t alloc;  // SBC_LOUDNESS / SBC_SNR
  uint16_t bitpool;
};

const int kRates[] = {16000, 32000, 44100, 48000};
const char* const kModes[] = {"MONO", "DUAL", "STEREO", "JOINT"};

std::string describe(const Config& c) {
  std::ostringstream s;
  s << kRates[c.freq] << "Hz " << kModes[c.mode] << " sb" << c.subbands << " blk" << c.blocks
    << (c.alloc == SBC_SNR ? " SNR" : " LOUD") << " bp" << c.bitpool;
  return s.str();
}

// A deterministic mix of tones and noise; the channels share a component so
// that joint stereo finds subbands to join.
std::vector<int16_t> make_pcm(int rate, int channels, int frames_of_samples) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames_of_samples) * channels);
  uint32_t seed = 12345;
  auto noise = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>((seed >> 16) & 0x7FF) - 1024;
  };
  const double two_pi = 2.0 * M_PI;
  for (int i = 0; i < frames_of_samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double common = 7000 * std::sin(two_pi * 440 * t) + 2500 * std::sin(two_pi * 2750 * t);
    const double l = common + 3000 * std::sin(two_pi * 1234 * t) + noise();
    const double r = common + 2000 * std::sin(two_pi * 5100 * t + 1.0) + noise();
    if (channels == 1) {
      pcm[i] = static_cast<int16_t>(std::lround((l + r) / 2));
    } else {
      pcm[2 * i] = static_cast<int16_t>(std::lround(l));
      pcm[2 * i + 1] = static_cast<int16_t>(std::lround(r));
    }
  }
  return pcm;
}

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/sbc_peer_XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d != nullptr ? d : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

using hvp::test::run_tool;
using hvp::test::sbcinfo_field;

std::vector<uint8_t> encode_ours(const Config& c, const std::vector<int16_t>& pcm, int frames, uint16_t* frame_len) {
  SBC_ENC_PARAMS p = sbc_test::init_params(c.freq, c.mode, c.subbands, c.blocks, c.alloc, 200);
  p.u16BitPool = c.bitpool;
  const int per_frame = c.subbands * c.blocks * p.s16NumOfChannels;
  std::vector<uint8_t> out;
  uint8_t frame[SBC_MAX_FRAME_LEN];
  *frame_len = 0;
  for (int f = 0; f < frames; ++f) {
    p.ps16PcmBuffer = pcm.data() + static_cast<size_t>(f) * per_frame;
    p.pu8Packet = frame;
    SBC_Encoder(&p);
    out.insert(out.end(), frame, frame + p.u16PacketLength);
    if (f == 0) *frame_len = p.u16PacketLength;
    EXPECT_EQ(p.u16PacketLength, *frame_len) << "frame " << f;
  }
  return out;
}

struct Outcome {
  double snr = 0;
  int lag = 0;
};

// Encodes with the given encoder output, checks sbcinfo and sbcdec, returns the SNR.
Outcome check_stream(const TempDir& dir, const std::string& name, const Config& c, const std::vector<uint8_t>& sbc,
                     const std::vector<int16_t>& pcm, int frames, bool strict) {
  Outcome o;
  const int channels = c.mode == SBC_MONO ? 1 : 2;
  const std::string path = dir.file(name + ".sbc");
  EXPECT_TRUE(write_file(path, sbc));
  if (strict) {
    std::string info;
    EXPECT_EQ(run_tool("sbcinfo '" + path + "'", &info), 0);
    EXPECT_EQ(sbcinfo_field(info, "Number of frames"), std::to_string(frames)) << info;
    EXPECT_EQ(sbcinfo_field(info, "Subbands"), std::to_string(c.subbands));
    EXPECT_EQ(sbcinfo_field(info, "Block length"), std::to_string(c.blocks));
    EXPECT_EQ(sbcinfo_field(info, "Bitpool"), std::to_string(c.bitpool));
    const char* const mode_names[] = {"Mono", "Dual Channel", "Stereo", "Joint Stereo"};
    EXPECT_EQ(sbcinfo_field(info, "Channel mode"), mode_names[c.mode]);
    EXPECT_EQ(sbcinfo_field(info, "Allocation method"), c.alloc == SBC_SNR ? "SNR" : "Loudness");
    // Exactly one configuration section: no frame was skipped as unparsable.
    EXPECT_EQ(info.find("Filename"), info.rfind("Filename")) << info;
  }
  const std::string au = dir.file(name + ".au");
  EXPECT_EQ(run_tool("sbcdec -f '" + au + "' '" + path + "'", nullptr), 0);
  int dec_channels = 0;
  const std::vector<int16_t> dec = parse_au(read_file(au), &dec_channels);
  if (strict) {
    EXPECT_EQ(dec_channels, channels);
    EXPECT_EQ(dec.size(), static_cast<size_t>(frames) * c.blocks * c.subbands * channels);
  }
  if (dec.size() < pcm.size() / 2 || dec_channels != channels) return o;
  o.snr = hvp::test::best_snr_db(pcm, dec, channels, &o.lag);
  return o;
}

std::vector<Config> peer_table() {
  // Every channel mode x subbands x blocks x allocation, sampling rates and
  // bitpools rotating through their ranges (2 up to the mode's maximum).
  std::vector<Config> t;
  const int16_t blocks[] = {4, 8, 12, 16};
  int i = 0;
  for (int16_t mode = SBC_MONO; mode <= SBC_JOINT_STEREO; ++mode) {
    for (int16_t sb : {int16_t{4}, int16_t{8}}) {
      for (int16_t blk : blocks) {
        for (int16_t alloc : {SBC_LOUDNESS, SBC_SNR}) {
          const int max_bp = (mode == SBC_STEREO || mode == SBC_JOINT_STEREO) ? (sb == 8 ? 250 : 128) : 16 * sb;
          const int choices[] = {2, 12, 19, 35, 53, max_bp};
          int bp = choices[i % 6];
          if (bp > max_bp) bp = max_bp;
          t.push_back(Config{static_cast<int16_t>(i % 4), mode, sb, blk, alloc, static_cast<uint16_t>(bp)});
          ++i;
        }
      }
    }
  }
  return t;
}

TEST(SbcDecoderPeer, EveryConfigurationDecodesAtReferenceQuality) {
  if (run_tool("command -v sbcdec && command -v sbcinfo && command -v sbcenc", nullptr) != 0) {
    GTEST_SKIP() << "sbc-tools not installed";
  }
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const Config& c : peer_table()) {
    SCOPED_TRACE(describe(c));
    const int channels = c.mode == SBC_MONO ? 1 : 2;
    const int rate = kRates[c.freq];
    const int frames = (rate / 2) / (c.blocks * c.subbands);  // about half a second
    const std::vector<int16_t> pcm = make_pcm(rate, channels, frames * c.blocks * c.subbands);

    uint16_t len = 0;
    const std::vector<uint8_t> ours = encode_ours(c, pcm, frames, &len);
    const Outcome mine = check_stream(dir, "ours", c, ours, pcm, frames, true);

    // The reference: sbcenc with the same parameters on the same samples.
    ASSERT_TRUE(write_file(dir.file("in.au"), make_au(pcm, rate, channels)));
    std::ostringstream cmd;
    cmd << "sbcenc -s " << c.subbands << " -B " << c.blocks << " -b " << c.bitpool << (c.alloc == SBC_SNR ? " -S" : "")
        << (c.mode == SBC_JOINT_STEREO ? " -j" : "") << (c.mode == SBC_DUAL ? " -d" : "") << " '" << dir.file("in.au")
        << "'";
    std::string ref_sbc;
    ASSERT_EQ(run_tool(cmd.str(), &ref_sbc), 0);
    // Same frame length as the reference encoder for this configuration.
    ASSERT_GT(ref_sbc.size(), 4u);
    EXPECT_EQ(ref_sbc.size() % len, 0u) << "reference frames are not " << len << " bytes";
    const Outcome ref =
        check_stream(dir, "ref", c, std::vector<uint8_t>(ref_sbc.begin(), ref_sbc.end()), pcm, frames, false);

    // Quality: never more than 1 dB below the reference encoder, and above an
    // absolute floor wherever the reference clears it.
    EXPECT_GE(mine.snr, ref.snr - 1.0) << "ours " << mine.snr << " dB, sbcenc " << ref.snr << " dB";
    const double floor_db = c.bitpool >= 30 ? 20.0 : (c.bitpool >= 12 ? 8.0 : 0.0);
    EXPECT_GE(mine.snr, floor_db);
    EXPECT_EQ(mine.lag, c.subbands == 8 ? 73 : 37);
    printf("  %-36s ours %6.2f dB  sbcenc %6.2f dB  delay %d\n", describe(c).c_str(), mine.snr, ref.snr, mine.lag);
  }
}

}  // namespace

namespace {

// The decoded-length check above has teeth: sbcdec stops at the first frame
// whose CRC does not match.
TEST(SbcDecoderPeer, DecoderStopsAtACorruptedCrc) {
  if (run_tool("command -v sbcdec", nullptr) != 0) GTEST_SKIP() << "sbc-tools not installed";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Config c{SBC_sf44100, SBC_JOINT_STEREO, 8, 16, SBC_LOUDNESS, 35};
  const std::vector<int16_t> pcm = make_pcm(44100, 2, 20 * 128);
  uint16_t len = 0;
  std::vector<uint8_t> sbc = encode_ours(c, pcm, 20, &len);
  ASSERT_EQ(len, 83);
  sbc[10 * len + 3] ^= 0x5A;
  const std::string path = dir.file("bad.sbc");
  ASSERT_TRUE(write_file(path, sbc));
  const std::string au = dir.file("bad.au");
  run_tool("sbcdec -f '" + au + "' '" + path + "'", nullptr);
  int ch = 0;
  EXPECT_EQ(parse_au(read_file(au), &ch).size(), 10u * 128 * 2);
}

}  // namespace
