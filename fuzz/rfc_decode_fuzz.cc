// RFCOMM and OBEX decoders. Byte 0: bit 0 picks RFCOMM (0) or OBEX (1); for
// RFCOMM bit 1 is the direction; for OBEX bits 1-7 are the message type and
// direction of the first packet. The rest is split into packets at 0xFE 0xFE
// markers, so that the OBEX connection map sees several messages.
#include <cstddef>
#include <cstdint>

#include "decoders/upper_disp.h"
#include "fuzz/decode_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_fuzz::quiet_log();
  if (size < 1) return 0;
  const uint8_t sel = data[0];
  size_t start = 1;
  uint8_t type = sel >> 1;
  obx_disp_reset_map();
  for (size_t i = 1; i <= size; ++i) {
    const bool cut = i == size || (i + 1 < size && data[i] == 0xFE && data[i + 1] == 0xFE);
    if (!cut) continue;
    decode_fuzz::Buf b(data + start, i - start);
    if (sel & 1) {
      RPC_DispObxMsg(b.hdr(), type);
      type = static_cast<uint8_t>(type + 0x49);
    } else {
      RPC_DispRFCOMMFrame(b.hdr(), (sel >> 1) & 1);
    }
    start = i + 2;
    ++i;
  }
  return 0;
}
