// The imaging bridge's JPEG size reader on arbitrary bytes: it reads only
// what it is given, and a size it reports came from a whole frame header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "profiles/ft/bta_ftc_bi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> exact(data, data + size);  // no slack behind the bytes
  uint16_t w = 1, h = 1;
  const bool found = bta_ftc_jpeg_size(exact.data(), exact.size(), &w, &h);
  if (!found && (w != 0 || h != 0)) abort();
  if (found && size < 11) abort();  // SOI, a marker, a length and precision, height and width
  return 0;
}
