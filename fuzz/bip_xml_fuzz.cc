// The imaging document parser over a document cut into pieces: byte 0 picks
// the piece size, byte 1 the items per pass, byte 2 the room after the
// record. The record of whichever kind the root names is filled into an
// exactly sized heap buffer, so a fill step writing past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bip/bip_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t piece = data[0] == 0 ? 0xFFFF : data[0];
  const uint8_t max_items = static_cast<uint8_t>(1 + data[1] % 86);
  const size_t out_len = sizeof(tBIP_IMAGING_CAPS) + static_cast<size_t>(data[2]) * 8;
  data += 3;
  size -= 3;
  static tBIP_XP_CB cb;
  bip_xp_init_cb(&cb);
  std::vector<tBIP_XP_ITEM> items(max_items);
  void* out = std::calloc(1, out_len);
  size_t at = 0;
  while (at < size) {
    const size_t n = size - at < piece ? size - at : piece;
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(buf, data + at, n);
    bip_xp_parse(&cb, buf, static_cast<uint16_t>(n), items.data(), max_items, out, out_len);
    std::free(buf);
    at += n;
  }
  std::free(out);
  return 0;
}
