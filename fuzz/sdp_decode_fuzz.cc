// SDP decoder: byte 0 bit 0 picks a PDU (0) or a full attribute list (1),
// bit 1 the direction, bit 2 the continued flag. Two PDUs in a row (split at
// byte 1) check that no state of the first misleads the second.
#include <cstddef>
#include <cstdint>

#include "decoders/upper_disp.h"
#include "fuzz/decode_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_fuzz::quiet_log();
  if (size < 2) return 0;
  const uint8_t sel = data[0];
  const size_t split = data[1] < size - 2 ? data[1] : size - 2;
  const uint8_t* p = data + 2;
  const size_t n = size - 2;
  if (sel & 1) {
    std::vector<uint8_t> list(p, p + n);
    RPC_DispSdpFullList(list.data(), static_cast<uint16_t>(list.size() > 0xFFFF ? 0xFFFF : list.size()), 1);
    return 0;
  }
  decode_fuzz::Buf a(p, split);
  RPC_DispSdp(a.hdr(), (sel >> 1) & 1, (sel >> 2) & 1);
  decode_fuzz::Buf b(p + split, n - split);
  RPC_DispSdp(b.hdr(), (sel >> 1) & 1, (sel >> 2) & 1);
  return 0;
}
