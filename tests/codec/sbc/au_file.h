// Sun/NeXT .au files of 16-bit linear PCM, as sbcenc reads and sbcdec
// writes, and whole-file byte I/O. Free of gtest, so the benchmarks use it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace sbc_test {

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void put_be32(std::vector<uint8_t>& v, uint32_t x) {
  for (int i = 3; i >= 0; --i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}

inline uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline std::vector<uint8_t> make_au(const std::vector<int16_t>& pcm, int rate, int channels) {
  std::vector<uint8_t> v = {'.', 's', 'n', 'd'};
  put_be32(v, 24);
  put_be32(v, static_cast<uint32_t>(pcm.size() * 2));
  put_be32(v, 3);
  put_be32(v, static_cast<uint32_t>(rate));
  put_be32(v, static_cast<uint32_t>(channels));
  for (int16_t s : pcm) {
    v.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    v.push_back(static_cast<uint8_t>(s));
  }
  return v;
}

// The samples of an .au file (empty when it is none); its channel count in
// *channels.
inline std::vector<int16_t> parse_au(const std::vector<uint8_t>& au, int* channels) {
  std::vector<int16_t> pcm;
  if (au.size() < 24 || au[0] != '.' || au[1] != 's' || au[2] != 'n' || au[3] != 'd') return pcm;
  const uint32_t off = be32(&au[4]);
  *channels = static_cast<int>(be32(&au[20]));
  if (off > au.size()) return pcm;
  for (size_t i = off; i + 1 < au.size(); i += 2) {
    pcm.push_back(static_cast<int16_t>((au[i] << 8) | au[i + 1]));
  }
  return pcm;
}

}  // namespace sbc_test
