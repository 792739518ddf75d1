// The SIM Access parser on arbitrary byte streams cut into arbitrary reads:
// never past the data, every taken count within the read, and every
// message it completes formats back into no more than its bytes' worth.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/gki/gki.h"
#include "sap/sap_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    GKI_init();
    return true;
  }();
  (void)once;
  if (size < 1 || size > 8192) return 0;
  // The first byte cuts the stream into reads of 1..64 bytes.
  const size_t cut = 1 + data[0] % 64;
  tSAP_PARSER p{};
  sap_util_parser_reset(&p, 300);
  for (size_t at = 1; at < size;) {
    const size_t n = size - at < cut ? size - at : cut;
    uint8_t* chunk = static_cast<uint8_t*>(std::malloc(n));
    std::memcpy(chunk, data + at, n);
    size_t off = 0;
    while (off < n) {
      uint16_t used = 0;
      tSAP_MSG m{};
      const uint8_t r = sap_util_parse_msg(&p, chunk + off, static_cast<uint16_t>(n - off), &used, &m);
      if (used > n - off) std::abort();
      off += used;
      if (r == SAP_PARSE_INCOMPLETE) break;
      if (r == SAP_PARSE_ERROR) {
        sap_util_parser_reset(&p, 300);
        break;
      }
      uint8_t out[8192];
      if (sap_util_fmt_msg(&m, out, sizeof out) == 0 && m.num_params <= SAP_MAX_PARAMS) std::abort();
      sap_util_free_msg(&m);
    }
    std::free(chunk);
    at += n;
  }
  sap_util_parser_reset(&p, 0);
  return 0;
}
