// hvpctl's WAV reader on arbitrary files: it never reads past the input, and
// what it accepts is whole 16-bit stereo frames that lie inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/hvpctl_av.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> b(data, data + size);
  hvpctl_av::Wav w;
  std::string why;
  if (hvpctl_av::parse_wav(b, &w, &why)) {
    if (w.pcm.size() % 4 != 0 || w.pcm.size() + 44 > size) std::abort();
  } else if (why.empty()) {
    std::abort();
  }
  return 0;
}
