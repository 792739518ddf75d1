// The host bridge's control stream and tunnel records on arbitrary bytes:
// the first byte picks how the stream is cut into reads; every message
// delivered keeps within the receive limit and inside what was fed, and a
// tunnel record is only accepted when its own length fits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adaptation/hvp-if/server/hvp_if_parse.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void check_record(std::span<const uint8_t> bytes) {
  tDTUN_REC rec{};
  if (!dtun_parse_record(bytes, &rec)) return;
  check(rec.params.size() == rec.len);
  check(rec.whole.size() == DTUN_HDR_LEN + rec.len && rec.whole.size() <= bytes.size());
  check(rec.len <= DTUN_MAX_PARAM_LEN);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  auto rx = std::make_unique<tHVPIF_RX>();
  while (left > 0) {
    size_t n = rx->want();
    check(n > 0);
    if (n > step) n = step;
    if (n > left) n = left;
    std::memcpy(rx->dst(), p, n);
    p += n;
    left -= n;
    tHVPIF_CTRL_MSG m{};
    if (!rx->feed(n, &m)) continue;
    check(m.len <= HVPIF_MAX_RX_LEN);
    check(m.params.size() + (m.len >= 2 ? 2 : m.len) == m.len);
    check(m.params.size() <= HVPIF_MAX_PARAM_LEN);
    if (m.msg_id == HVPIF_DTUN_METHOD_CALL) check_record(m.params);
  }
  check_record({data, size});
  return 0;
}
