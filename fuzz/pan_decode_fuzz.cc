// BNEP and HID decoders: byte 0 bit 0 picks BNEP (0) or HID (1), bit 1 the
// direction, bit 2 the HID channel.
#include <cstddef>
#include <cstdint>

#include "decoders/upper_disp.h"
#include "fuzz/decode_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_fuzz::quiet_log();
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  decode_fuzz::Buf b(data + 1, size - 1);
  if (sel & 1) {
    RPC_DispHidFrame(b.hdr(), (sel >> 1) & 1, (sel >> 2) & 1);
  } else {
    RPC_DispBnep(b.hdr(), (sel >> 1) & 1);
  }
  return 0;
}
