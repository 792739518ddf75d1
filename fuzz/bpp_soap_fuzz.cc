// The printer-answer parser over an answer cut into packets: byte 0 picks
// the packet size. Every record and pool text must stay in its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bpp/bpp_soap.h"
#include "runtime/gki/gki.h"

namespace {
void sink(uint8_t, void* rec, void*) {
  volatile uint8_t b = *static_cast<uint8_t*>(rec);
  (void)b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    GKI_init();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const size_t piece = data[0] == 0 ? 0xFFFF : data[0];
  data += 1;
  size -= 1;
  static tBPP_SSP s;
  bpp_isp_init_state(&s);
  size_t at = 0;
  while (at < size) {
    const size_t n = size - at < piece ? size - at : piece;
    auto* buf = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(buf, data + at, n);
    const uint8_t r = bpp_ssp_parse(&s, buf, static_cast<uint16_t>(n), at + n >= size, sink, nullptr);
    std::free(buf);
    at += n;
    if (r != BPP_SSP_MORE) break;
  }
  bpp_free_attr_resp_buffer();
  return 0;
}
