// SBC encoder speed and quality beside Debian's libsbc and sbcenc, on the
// same 16-bit stereo 44.1 kHz PCM (a deterministic mix of tones and noise,
// 60 s), with joint stereo, 16 blocks, 8 subbands, loudness, bitpool 35 and 53.
//
// First row per bitpool: our encode loop against libsbc's, both in this
// process over the same in-memory clip, one frame per call, runs alternating;
// median frames per second and the SNR of each output after sbcdec. Second
// row: the whole sbcenc process on the same clip (start-up and file reading
// included). Then Google Benchmark's per-frame timings of both encoders.
//
//   sbc_bench [--seconds=N] [--runs=N] [--path=portable|sse2|avx2] [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sbc/sbc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/child_cpu.h"
#include "codec/sbc/sbc_enc_int.h"
#include "codec/sbc/sbc_encoder.h"
#include "tests/codec/sbc/au_file.h"
#include "tests/support/pcm_audio.h"

namespace {

// Shared by the clip generator, the .au header and the delay search in decoded_snr, so all three
// stay in step.
constexpr int kRate = 44100;
// 16 blocks of 8 subbands make 128 samples per channel, or 256 interleaved int16_t per stereo
// frame. At 44.1 kHz one frame lasts about 2.9 ms. The encoder settings in make_params and
// make_libsbc must agree with this number.
constexpr int kSamplesPerFrame = 16 * 8;  // per channel

// Builds interleaved left/right samples from sines plus noise. The seed is fixed and local, so
// every call with the same length returns the same clip and all encoders get equal input.
std::vector<int16_t> make_pcm(int seconds) {
  const size_t n = static_cast<size_t>(seconds) * kRate;
  std::vector<int16_t> pcm(2 * n);
  uint32_t seed = 0x2468ACE1u;
  auto noise = [&seed]() {
    // A linear congruential step; the unsigned multiplication wraps modulo 2^32 by definition. The
    // signed shift by 22 keeps the top 10 bits, so the result lies in -512..511.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(static_cast<int32_t>(seed) >> 22);  // +-512
  };
  // Radians per sample for 1 Hz, so sin(w * f * t) with t counted in samples is a tone of f Hz.
  const double w = 2.0 * M_PI / kRate;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i);
    // A slow sweep keeps the spectrum moving over the clip.
    const double sweep = 300 + 3000 * (0.5 + 0.5 * std::sin(w * 0.05 * t));
    // The part both channels share, which gives joint stereo something to gain from. The tones
    // added below differ per channel, and each channel draws its own noise value.
    const double common = 6000 * std::sin(w * 220 * t) + 3000 * std::sin(w * sweep * t);
    const double l = common + 2500 * std::sin(w * 1318.5 * t) + 1500 * std::sin(w * 7040 * t) + noise();
    const double r = common + 2500 * std::sin(w * 987.8 * t + 0.7) + 1200 * std::sin(w * 11000 * t) + noise();
    // The clamp comes before the conversion because a value outside int16_t would not survive the
    // cast. With these amplitudes the left peak is at most 6000 + 3000 + 2500 + 1500 + 512 =
    // 13512, so it only matters if the tones are made louder.
    pcm[2 * i] = static_cast<int16_t>(std::lround(std::clamp(l, -32768.0, 32767.0)));
    pcm[2 * i + 1] = static_cast<int16_t>(std::lround(std::clamp(r, -32768.0, 32767.0)));
  }
  return pcm;
}

// Returns a full configuration except for the two buffer pointers; the caller sets ps16PcmBuffer
// and pu8Packet before each SBC_Encoder call.
SBC_ENC_PARAMS make_params(uint16_t bitpool) {
  SBC_ENC_PARAMS p{};
  hvp::test::sbc_joint_init(&p, bitpool);
  return p;
}

// CPU time of the whole process, not wall time, so waiting for the processor does not count. Only
// the difference of two readings is of use.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

// Encodes the whole clip; returns the CPU seconds spent.
double encode_ours(const std::vector<int16_t>& pcm, uint16_t bitpool, std::vector<uint8_t>* out) {
  SBC_ENC_PARAMS p = make_params(bitpool);
  // Whole frames only. 60 s are 2646000 samples per channel, which gives 20671 frames and leaves
  // the last 112 samples out.
  const size_t frames = pcm.size() / 2 / kSamplesPerFrame;
  const size_t flen = sbc_enc_frame_len(&p);
  // Sized and zeroed before the clock starts, so that allocation and first touching of the pages
  // stay out of the measurement.
  out->assign(frames * flen, 0);
  const double t0 = cpu_seconds();
  for (size_t f = 0; f < frames; ++f) {
    // Each frame advances 256 values in the input and flen bytes in the output; p itself is kept
    // for the whole clip.
    p.ps16PcmBuffer = pcm.data() + f * 2 * kSamplesPerFrame;
    p.pu8Packet = out->data() + f * flen;
    SBC_Encoder(&p);
  }
  return cpu_seconds() - t0;
}

// The fields are set after sbc_init, which resets the structure. The result owns memory allocated
// by libsbc, so whoever receives it must call sbc_finish once.
sbc_t make_libsbc(uint16_t bitpool) {
  sbc_t s;
  sbc_init(&s, 0);
  s.frequency = SBC_FREQ_44100;
  s.blocks = SBC_BLK_16;
  s.subbands = SBC_SB_8;
  s.mode = SBC_MODE_JOINT_STEREO;
  s.allocation = SBC_AM_LOUDNESS;
  s.bitpool = static_cast<uint8_t>(bitpool);
  // The samples are handed over as raw int16_t memory, so this has to match the byte order of the
  // host.
  s.endian = SBC_LE;
  return s;
}

// libsbc's encode loop over the same clip, one frame per call; CPU seconds, or -1.
double encode_libsbc(const std::vector<int16_t>& pcm, uint16_t bitpool, std::vector<uint8_t>* out) {
  sbc_t s = make_libsbc(bitpool);
  const size_t frames = pcm.size() / 2 / kSamplesPerFrame;
  // For bitpool 35 this is 4 header bytes, 8 bytes of scale factors and (8 + 16 * 35) / 8 = 71
  // bytes of join flags and samples: 83 bytes.
  const size_t flen = sbc_get_frame_length(&s);
  const size_t codesize = sbc_get_codesize(&s);
  out->assign(frames * flen, 0);
  const uint8_t* in = reinterpret_cast<const uint8_t*>(pcm.data());
  // libsbc must take exactly one of our frames per call: 2 bytes * 2 channels * 128 samples = 512
  // bytes. Otherwise the loop below does not start and the result is -1.
  bool ok = codesize == 2 * 2 * kSamplesPerFrame;
  const double t0 = cpu_seconds();
  for (size_t f = 0; f < frames && ok; ++f) {
    ssize_t written = 0;
    const ssize_t used = sbc_encode(&s, in + f * codesize, codesize, out->data() + f * flen, flen, &written);
    // Both counts must be exact, since input and output positions are computed from f. A short or
    // failed call ends the loop, and the time measured so far is thrown away.
    ok = used == static_cast<ssize_t>(codesize) && written == static_cast<ssize_t>(flen);
  }
  const double t = cpu_seconds() - t0;
  // Runs on success and failure alike, after the clock has been read.
  sbc_finish(&s);
  return ok ? t : -1;
}

using bench::run_child;

bool write_au(const std::string& path, const std::vector<int16_t>& pcm) {
  return sbc_test::write_file(path, sbc_test::make_au(pcm, kRate, 2));
}

// SNR (dB) of sbcdec's decoding of sbc_path against pcm, at the best codec delay.
double decoded_snr(const std::string& dir, const std::string& sbc_path, const std::vector<int16_t>& pcm) {
  const std::string au = dir + "/dec.au";
  if (run_child({"sbcdec", "-f", au, sbc_path}, "/dev/null") < 0) return -1;
  int channels = 0;
  const std::vector<int16_t> dec = sbc_test::parse_au(sbc_test::read_file(au), &channels);
  if (dec.empty()) return -1;
  // Samples per channel present in both signals; the decoded one may be shorter because incomplete
  // frames were never encoded.
  const size_t n = std::min(pcm.size(), dec.size()) / 2;
  // Compares input sample i with decoded sample i + lag over both channels. The bound on i + lag
  // keeps both indexes inside their vectors as long as `to` is at most n.
  auto snr_at = [&](size_t lag, size_t to) {
    double sig = 0, err = 0;
    // Starting at 1000 leaves the codec's settling at the start of the clip out of the sums.
    for (size_t i = 1000; i + lag < to; ++i) {
      for (int c = 0; c < 2; ++c) {
        const double a = pcm[2 * i + c];
        const double e = dec[2 * (i + lag) + c] - a;
        sig += a * a;
        err += e * e;
      }
    }
    // The floor on err avoids a division by zero for identical signals. An error energy of a
    // thousandth of the signal energy gives 30 dB.
    return 10 * std::log10(sig / std::max(err, 1e-9));
  };
  // The codec delay from the first second, the SNR over the whole clip.
  size_t best_lag = 0;
  // Lower than any SNR to be expected, so the first lag tried replaces it. With equal values the
  // smaller lag stays, as the test below is strict.
  double best = -1e9;
  // Tries lags 0 to 199. The second condition leaves at least one sample to compare even for a
  // very short decoding.
  for (size_t lag = 0; lag < 200 && lag + 1000 < n; ++lag) {
    const double v = snr_at(lag, std::min(n, size_t{kRate}));
    if (v > best) {
      best = v;
      best_lag = lag;
    }
  }
  return snr_at(best_lag, n);
}

// Takes a copy, so sorting leaves the caller's run order alone. For 11 runs it returns element 5,
// for an even count the upper of the two middle values. The vector must not be empty; main keeps
// runs at 1 or more for that reason.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Writes the clip to a temporary directory for the command-line tools, then measures each bitpool
// in two passes: our encoder against libsbc in this process, and again against sbcenc. Each pass
// has its own set of our timings, so each ratio compares runs made close together.
void side_by_side(int seconds, int runs) {
  char tmpl[] = "/tmp/sbc_bench_XXXXXX";
  const char* d = mkdtemp(tmpl);
  if (d == nullptr) {
    perror("mkdtemp");
    return;
  }
  const std::string dir = d;
  const std::vector<int16_t> pcm = make_pcm(seconds);
  const std::string in_au = dir + "/in.au";
  if (!write_au(in_au, pcm)) {
    fprintf(stderr, "cannot write %s\n", in_au.c_str());
    return;
  }
  // The same whole-frame count as in both encode functions, as a double for the rates printed
  // below.
  const double frames = static_cast<double>(pcm.size() / 2 / kSamplesPerFrame);
  // libsbc picks its loops at the first frame it encodes.
  sbc_t probe = make_libsbc(35);
  std::vector<uint8_t> probe_out(SBC_MAX_FRAME_LEN);
  ssize_t probe_len = 0;
  // One throwaway frame; without it the implementation name asked for next would not yet describe
  // the loops in use.
  sbc_encode(&probe, pcm.data(), sbc_get_codesize(&probe), probe_out.data(), probe_out.size(), &probe_len);
  const char* info = sbc_get_implementation_info(&probe);
  const std::string lib_info = info != nullptr ? info : "?";
  sbc_finish(&probe);
  // Indexed by SbcEncCurrentPath(), so the order must follow the values of SbcEncPath.
  const char* const paths[] = {"portable", "SSE2", "AVX2"};
  printf(
      "SBC encoder (%s loops) vs libsbc (%s): %d s of 16-bit stereo 44.1 kHz, joint stereo, 16 blocks, 8 subbands, "
      "loudness; median of %d alternating runs\n",
      paths[SbcEncCurrentPath()], lib_info.c_str(), seconds, runs);
  printf("%-8s %-14s %12s %14s %10s %9s\n", "bitpool", "encoder", "frames/s", "CPU ms/s audio", "SNR dB", "ratio");
  for (uint16_t bitpool : {uint16_t{35}, uint16_t{53}}) {
    std::vector<double> ours_t, lib_t, proc_t;
    std::vector<uint8_t> ours, lib;
    const std::string ours_path = dir + "/ours.sbc";
    const std::string lib_path = dir + "/libsbc.sbc";
    const std::string proc_path = dir + "/sbcenc.sbc";
    // The same settings as the in-process encoders: -j joint stereo, -B blocks, -s subbands, -b
    // bitpool. sbcenc writes the stream to standard output, which run_child directs to proc_path.
    const std::vector<std::string> cmd = {"sbcenc", "-j", "-B", "16", "-s", "8", "-b", std::to_string(bitpool), in_au};
    // Alternating runs, so that both see the same load on a shared machine.
    for (int r = 0; r < runs; ++r) {
      ours_t.push_back(encode_ours(pcm, bitpool, &ours));
      const double tl = encode_libsbc(pcm, bitpool, &lib);
      if (tl < 0) {
        fprintf(stderr, "libsbc refused the configuration\n");
        return;
      }
      lib_t.push_back(tl);
    }
    for (int r = 0; r < runs; ++r) {
      const double tp = run_child(cmd, proc_path);
      if (tp < 0) {
        fprintf(stderr, "sbcenc failed (is sbc-tools installed?)\n");
        return;
      }
      proc_t.push_back(tp);
      // Appended behind the first set: entries 0 to runs - 1 pair with libsbc, the next `runs`
      // entries with sbcenc.
      ours_t.push_back(encode_ours(pcm, bitpool, &ours));
    }
    sbc_test::write_file(ours_path, ours);
    sbc_test::write_file(lib_path, lib);
    // The in-process median from the first set of runs only, paired with libsbc's.
    const double to = median(std::vector<double>(ours_t.begin(), ours_t.begin() + runs));
    const double to2 = median(std::vector<double>(ours_t.begin() + runs, ours_t.end()));
    const double tl = median(lib_t), tp = median(proc_t);
    const double snr_o = decoded_snr(dir, ours_path, pcm), snr_l = decoded_snr(dir, lib_path, pcm);
    const double snr_p = decoded_snr(dir, proc_path, pcm);
    // A worked row: 20671 frames in 0.1 s of CPU print as 206710 frames/s and, for 60 s of audio,
    // 1.667 ms per second. If libsbc took 0.15 s the ratio is 1.50, so above 1 means ours is
    // faster.
    printf("%-8u %-14s %12.0f %14.3f %10.2f %9.2f\n", bitpool, "ours", frames / to, 1000 * to / seconds, snr_o,
           tl / to);
    printf("%-8u %-14s %12.0f %14.3f %10.2f %9.2f\n", bitpool, "libsbc", frames / tl, 1000 * tl / seconds, snr_l, 1.0);
    // Here the ratio is against the sbcenc process, not libsbc. The SNR is reused, as it was taken
    // from the output of the last run.
    printf("%-8u %-14s %12.0f %14.3f %10.2f %9.2f\n", bitpool, "ours (2nd set)", frames / to2, 1000 * to2 / seconds,
           snr_o, tp / to2);
    printf("%-8u %-14s %12.0f %14.3f %10.2f %9.2f\n", bitpool, "sbcenc process", frames / tp, 1000 * tp / seconds,
           snr_p, 1.0);
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

void BM_SbcEncodeFrame(benchmark::State& state) {
  // Built once on first entry and shared by both bitpools, outside the timed loop. Two seconds
  // give 689 whole frames; the last 8 samples per channel are not used.
  static const std::vector<int16_t> pcm = make_pcm(2);
  SBC_ENC_PARAMS p = make_params(static_cast<uint16_t>(state.range(0)));
  uint8_t out[SBC_MAX_FRAME_LEN];
  const size_t frames = pcm.size() / 2 / kSamplesPerFrame;
  size_t f = 0;
  for (auto _ : state) {
    p.ps16PcmBuffer = pcm.data() + f * 2 * kSamplesPerFrame;
    p.pu8Packet = out;
    SBC_Encoder(&p);
    benchmark::DoNotOptimize(out);
    // Cycles through the clip, so the encoder sees changing signal instead of one frame that stays
    // in cache with fixed branches.
    if (++f == frames) f = 0;
  }
  // One item is one frame, so the reported item rate is frames per second.
  state.SetItemsProcessed(state.iterations());
}
// The arguments are the bitpools, read back through state.range(0).
BENCHMARK(BM_SbcEncodeFrame)->Arg(35)->Arg(53);

void BM_LibsbcEncodeFrame(benchmark::State& state) {
  static const std::vector<int16_t> pcm = make_pcm(2);
  sbc_t s = make_libsbc(static_cast<uint16_t>(state.range(0)));
  uint8_t out[SBC_MAX_FRAME_LEN];
  const size_t frames = pcm.size() / 2 / kSamplesPerFrame;
  const size_t codesize = sbc_get_codesize(&s);
  size_t f = 0;
  for (auto _ : state) {
    ssize_t written = 0;
    sbc_encode(&s, pcm.data() + f * 2 * kSamplesPerFrame, codesize, out, sizeof out, &written);
    benchmark::DoNotOptimize(out);
    if (++f == frames) f = 0;
  }
  // Releases what make_libsbc allocated; the state is set up anew each time the function is
  // entered.
  sbc_finish(&s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LibsbcEncodeFrame)->Arg(35)->Arg(53);

}  // namespace

// Takes out its own flags and passes the rest, argv[0] included, to Google Benchmark. The loop
// starts at 0 for that reason. All flags are read before any work starts, so their order does not
// matter.
int main(int argc, char** argv) {
  int seconds = 60, runs = 11;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      // atoi gives 0 for text that is no number, and the lower bound turns that into 1, so the
      // clip is never empty.
      seconds = std::max(1, std::atoi(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--path=", 7) == 0) {
      const std::string want = argv[i] + 7;
      // An unknown name falls through to AVX2 here; the name check on the next line refuses it
      // before SbcEncSelectPath is called.
      const SbcEncPath path = want == "portable" ? SBC_PATH_PORTABLE : (want == "sse2" ? SBC_PATH_SSE2 : SBC_PATH_AVX2);
      if ((want != "portable" && want != "sse2" && want != "avx2") || !SbcEncSelectPath(path)) {
        fprintf(stderr, "loops %s not available\n", want.c_str());
        return 2;
      }
    } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      rest.push_back(argv[i]);
    }
  }
  // Runs before Google Benchmark is set up. A chosen path applies to this table and to the
  // benchmarks after it.
  side_by_side(seconds, runs);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
