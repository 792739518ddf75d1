// The SAP message parser on a client's byte stream: byte 0 sets the size
// limit and byte 1 how the rest is cut into reads. Every parsed message is
// validated, formatted back and freed; a parse error resets the parser.
// Nothing may read past a read, and every buffer taken must come back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "runtime/gki/gki.h"
#include "sap/sap_int.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Init {
  Init() { GKI_init(); }
};

uint32_t free_bufs() {
  uint32_t n = 0;
  for (uint8_t id = 0; id < 8; id++) n += GKI_poolfreecount(id);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Init init;
  if (size < 2) return 0;
  const uint16_t limit = static_cast<uint16_t>(16 + data[0] * 4);
  const size_t cut = 1 + data[1] % 64;
  data += 2;
  size -= 2;
  tSAP_PARSER parser{};
  const uint32_t free0 = free_bufs();
  size_t pos = 0;
  while (pos < size) {
    const uint16_t n = static_cast<uint16_t>(size - pos < cut ? size - pos : cut);
    uint16_t done = 0;
    bool error = false;
    while (done < n) {
      tSAP_MSG msg{};
      uint16_t used = 0;
      const uint8_t res = sap_util_parse_msg(&parser, data + pos + done, static_cast<uint16_t>(n - done), &used, &msg, limit);
      check(used <= n - done);
      done = static_cast<uint16_t>(done + (used == 0 ? n - done : used));
      if (res == SAP_PARSE_OK || res == SAP_PARSE_INVALID) {
        check(msg.num_params <= SAP_MAX_PARAMS);
        for (uint8_t i = 0; i < msg.num_params; i++) {
          const tSAP_PARAM& p = msg.params[i];
          check(p.param_id <= SAP_PARAM_MAX);
          if (p.p_buf != nullptr) check(p.p_buf->len == p.len && p.len <= limit);
        }
        BT_HDR* out = sap_util_fmt_msg(&msg);
        if (out != nullptr) GKI_freebuf(out);
      } else if (res == SAP_PARSE_ERROR) {
        error = true;
      }
    }
    if (error) sap_util_parser_reset(&parser);
    pos += n;
  }
  sap_util_parser_reset(&parser);
  check(free_bufs() == free0);
  return 0;
}
