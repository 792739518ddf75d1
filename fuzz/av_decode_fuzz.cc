// AVDTP and AVCTP/AV-C/AVRCP decoders: byte 0 bits 0-1 pick the
// layer-specific word (AVDTP channel type 0-3; AVCTP control 1 or browsing 2),
// bit 2 AVDTP (0) or AVCTP (1), bit 3 the direction.
#include <cstddef>
#include <cstdint>

#include "decoders/upper_disp.h"
#include "fuzz/decode_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_fuzz::quiet_log();
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  const uint16_t ls = sel & 3;
  decode_fuzz::Buf b(data + 1, size - 1, ls);
  if (sel & 4) {
    RPC_DispAvct(b.hdr(), (sel >> 3) & 1);
  } else {
    RPC_DispAvdtMsg(b.hdr(), (sel >> 3) & 1);
  }
  return 0;
}
