// What the SBC tests check against sbc-tools with: a tool run through the
// shell, a field of what sbcinfo prints, and how close a decoded recording
// is to its input. Free of gtest.
#pragma once

#include <sys/wait.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace hvp::test {

// Runs `cmd` through the shell, its standard error dropped; its exit status
// (-1 when it did not end by itself), its standard output into `out`.
inline int run_tool(const std::string& cmd, std::string* out) {
  FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (f == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    if (out != nullptr) out->append(buf, n);
  }
  const int st = pclose(f);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The value of sbcinfo's line that starts with `key`; "" when there is none.
inline std::string sbcinfo_field(const std::string& info, const std::string& key) {
  std::istringstream s(info);
  std::string line;
  while (std::getline(s, line)) {
    if (line.rfind(key, 0) == 0) {
      size_t p = line.find_first_not_of(" \t", key.size());
      return p == std::string::npos ? "" : line.substr(p);
    }
  }
  return "";
}

// Signal-to-noise ratio in dB of `out` against `in` at the codec delay
// (0..199 frames, into `best_lag`) that fits best, both interleaved with
// `ch` channels; 400 frames left out at each end of `in`.
inline double best_snr_db(const std::vector<int16_t>& in, const std::vector<int16_t>& out, int ch, int* best_lag) {
  const size_t n_in = in.size() / ch;
  const size_t n_out = out.size() / ch;
  const size_t from = 400, to = n_in - 400;
  double best = -1e9;
  for (int lag = 0; lag < 200; ++lag) {
    if (to + lag > n_out) break;
    double sig = 0, err = 0;
    for (size_t i = from; i < to; ++i) {
      for (int c = 0; c < ch; ++c) {
        const double a = in[i * ch + c];
        const double e = out[(i + lag) * ch + c] - a;
        sig += a * a;
        err += e * e;
      }
    }
    const double snr = 10 * std::log10(sig / (err > 1e-9 ? err : 1e-9));
    if (snr > best) {
      best = snr;
      *best_lag = lag;
    }
  }
  return best;
}

}  // namespace hvp::test
