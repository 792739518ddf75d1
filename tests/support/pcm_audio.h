// PCM for the audio tests, the demonstration and the benchmarks: WAV files
// (16-bit stereo), the test signals, and how close a decoded recording is
// to what went in (the lag found by cross-correlation, the SNR at that lag).
// Free of gtest.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/sbc/sbc_encoder.h"
#include "tests/codec/sbc/au_file.h"

namespace hvp::test {

inline void put_le(std::vector<uint8_t>& v, uint32_t x, int n) {
  for (int i = 0; i < n; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
inline uint32_t le(const uint8_t* p, int n) {
  uint32_t x = 0;
  for (int i = n - 1; i >= 0; --i) x = (x << 8) | p[i];
  return x;
}

// A RIFF/WAVE file of interleaved 16-bit samples.
inline std::vector<uint8_t> make_wav(const std::vector<int16_t>& pcm, uint32_t rate, uint16_t channels) {
  const uint32_t data = static_cast<uint32_t>(pcm.size() * 2);
  std::vector<uint8_t> v = {'R', 'I', 'F', 'F'};
  put_le(v, 36 + data, 4);
  for (char c : std::string("WAVEfmt ")) v.push_back(static_cast<uint8_t>(c));
  put_le(v, 16, 4);
  put_le(v, 1, 2);
  put_le(v, channels, 2);
  put_le(v, rate, 4);
  put_le(v, rate * channels * 2, 4);
  put_le(v, channels * 2u, 2);
  put_le(v, 16, 2);
  for (char c : std::string("data")) v.push_back(static_cast<uint8_t>(c));
  put_le(v, data, 4);
  for (int16_t s : pcm) put_le(v, static_cast<uint16_t>(s), 2);
  return v;
}

struct WavPcm {
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

// The samples of a 16-bit PCM WAV file; rate 0 when it is not one. Chunks
// other than "fmt " and "data" are skipped; lengths are checked.
inline WavPcm parse_wav(const std::vector<uint8_t>& f) {
  WavPcm w;
  if (f.size() < 12 || std::string(f.begin(), f.begin() + 4) != "RIFF" ||
      std::string(f.begin() + 8, f.begin() + 12) != "WAVE")
    return w;
  size_t at = 12;
  uint32_t rate = 0;
  uint16_t ch = 0, bits = 0, fmt = 0;
  while (at + 8 <= f.size()) {
    const std::string id(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at) + 4);
    const uint32_t len = le(&f[at + 4], 4);
    at += 8;
    if (len > f.size() - at) return w;
    if (id == "fmt " && len >= 16) {
      fmt = static_cast<uint16_t>(le(&f[at], 2));
      ch = static_cast<uint16_t>(le(&f[at + 2], 2));
      rate = le(&f[at + 4], 4);
      bits = static_cast<uint16_t>(le(&f[at + 14], 2));
    } else if (id == "data") {
      if (fmt != 1 || bits != 16 || ch == 0) return w;
      for (size_t i = 0; i + 1 < len; i += 2) w.samples.push_back(static_cast<int16_t>(le(&f[at + i], 2)));
      w.rate = rate;
      w.channels = ch;
      return w;
    }
    at += len + (len & 1);
  }
  return w;
}

// An .au file (as sbcdec writes it) as a WAV file; empty when it is none.
inline std::vector<uint8_t> au_to_wav(const std::vector<uint8_t>& au) {
  int ch = 0;
  const std::vector<int16_t> pcm = sbc_test::parse_au(au, &ch);
  if (au.size() < 24 || ch <= 0) return {};
  return make_wav(pcm, sbc_test::be32(&au[16]), static_cast<uint16_t>(ch));
}

// Test signals, 44.1 kHz stereo, interleaved.
inline std::vector<int16_t> sine_pcm(size_t frames, double hz_left, double hz_right, double amp) {
  std::vector<int16_t> v(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100;
    v[2 * i] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz_left * t)));
    v[2 * i + 1] = static_cast<int16_t>(std::lround(amp * std::sin(2 * M_PI * hz_right * t)));
  }
  return v;
}

// Something like music: a chord whose notes change every half second, a
// note envelope (attack, decay), a slow tremolo, and some noise; no stretch
// of it repeats, so a lost or doubled stretch shows.
inline std::vector<int16_t> music_pcm(size_t frames, uint32_t seed = 1) {
  std::vector<int16_t> v(frames * 2);
  static const double notes[] = {220.0, 261.6, 329.6, 392.0, 440.0, 523.3, 659.3, 784.0, 880.0, 1046.5, 1318.5};
  uint32_t rng = seed * 2654435761u + 12345;
  auto noise = [&rng] {
    rng = rng * 1664525u + 1013904223u;
    return (static_cast<double>(rng >> 8) / 16777216.0) * 2 - 1;
  };
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100;
    const size_t bar = i / 22050;
    const double in_note = t - static_cast<double>(bar) * 0.5;
    const double env = std::min(1.0, in_note / 0.01) * std::exp(-3.0 * in_note);
    const double trem = 0.8 + 0.2 * std::sin(2 * M_PI * 0.7 * t);
    double l = 0, r = 0;
    for (int k = 0; k < 3; ++k) {
      const double f = notes[(bar * 3 + static_cast<size_t>(k) * 4 + seed) % 11] * (1 + 0.001 * k);
      const double s = std::sin(2 * M_PI * f * t) + 0.3 * std::sin(2 * M_PI * 2 * f * t);
      l += s * (k == 2 ? 0.5 : 1.0);
      r += s * (k == 0 ? 0.5 : 1.0);
    }
    const double bass = std::sin(2 * M_PI * notes[bar % 4] / 2 * t);
    v[2 * i] = static_cast<int16_t>(std::lround(3000 * trem * env * l + 2500 * bass + 300 * noise()));
    v[2 * i + 1] = static_cast<int16_t>(std::lround(3000 * trem * env * r + 2500 * bass + 300 * noise()));
  }
  return v;
}

// The project's encoder set up as the audio path does: 44.1 kHz, joint
// stereo, 16 blocks, 8 subbands, loudness, at `bitpool`.
inline void sbc_joint_init(SBC_ENC_PARAMS* e, uint16_t bitpool) {
  e->s16SamplingFreq = SBC_sf44100;
  e->s16NumOfChannels = 2;
  e->s16ChannelMode = SBC_JOINT_STEREO;
  e->s16NumOfBlocks = 16;
  e->s16NumOfSubBands = 8;
  e->s16AllocationMethod = SBC_LOUDNESS;
  e->u16BitRate = 229;
  SBC_Encoder_Init(e);
  e->u16BitPool = bitpool;
}
// The bytes of one such frame.
constexpr size_t sbc_joint_frame_len(uint16_t bitpool) { return 4 + (4 * 8 * 2) / 8 + (8 + 16 * bitpool + 7) / 8; }

// 44.1 kHz stereo PCM straight through the project's encoder as the audio
// path sets it up (joint stereo, 16 blocks, 8 subbands, loudness) at
// `bitpool`: the SBC frames back to back, whole frames only.
inline std::vector<uint8_t> sbc_encode_joint(const std::vector<int16_t>& pcm, uint16_t bitpool) {
  SBC_ENC_PARAMS e{};
  sbc_joint_init(&e, bitpool);
  const size_t len = sbc_joint_frame_len(bitpool);
  std::vector<uint8_t> out(pcm.size() / 256 * len);
  size_t at = 0;
  for (size_t f = 0; f + 256 <= pcm.size(); f += 256) {
    e.ps16PcmBuffer = &pcm[f];
    e.pu8Packet = &out[at];
    e.u8NumFramesPerCall = 1;
    SBC_Encoder(&e);
    at += len;
  }
  return out;
}

struct Match {
  long lag = -1;        // output frame i + lag holds input frame i
  double snr_db = -1e9;  // at that lag, over the compared stretch
};

// Finds the lag (0..max_lag frames) at which `out` best matches `in` by
// cross-correlation (both channels), and the SNR there over the frames of
// `in` that `out` covers, leaving `edge` frames out at each end.
inline Match match(const std::vector<int16_t>& in, const std::vector<int16_t>& out, long max_lag, size_t edge = 512) {
  Match m;
  const size_t fin = in.size() / 2, fout = out.size() / 2;
  double best = -1e300;
  for (long lag = 0; lag <= max_lag; ++lag) {
    double xc = 0;
    for (size_t i = edge; i + edge < fin && i + static_cast<size_t>(lag) < fout; i += 3) {
      xc += static_cast<double>(in[2 * i]) * out[2 * (i + lag)] + static_cast<double>(in[2 * i + 1]) * out[2 * (i + lag) + 1];
    }
    if (xc > best) {
      best = xc;
      m.lag = lag;
    }
  }
  if (m.lag < 0) return m;
  double sig = 0, err = 0;
  for (size_t i = edge; i + edge < fin && i + static_cast<size_t>(m.lag) < fout; ++i) {
    for (int c = 0; c < 2; ++c) {
      const double a = in[2 * i + c];
      const double e = out[2 * (i + static_cast<size_t>(m.lag)) + c] - a;
      sig += a * a;
      err += e * e;
    }
  }
  m.snr_db = sig == 0 ? -1e9 : 10 * std::log10(sig / std::max(err, 1e-9));
  return m;
}

}  // namespace hvp::test
