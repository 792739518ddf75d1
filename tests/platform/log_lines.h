// Reading back what the log wrote: the file's lines and the sequence number
// the tests put at the end of each ("...: n<k>").
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace hvp::test {

inline std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// "...: n<k>" -> k, or -1.
inline long seq_of(const std::string& line) {
  const size_t at = line.rfind(": n");
  return at == std::string::npos ? -1 : std::strtol(line.c_str() + at + 3, nullptr, 10);
}

}  // namespace hvp::test
