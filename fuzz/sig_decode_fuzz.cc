// Signalling decoders: byte 0 picks L2CAP (0), A2MP (1) or TCS (2) and, in
// bit 7, the direction; the rest is the packet.
#include <cstddef>
#include <cstdint>

#include "decoders/upper_disp.h"
#include "fuzz/decode_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  decode_fuzz::quiet_log();
  if (size < 1) return 0;
  const uint8_t recv = data[0] >> 7;
  decode_fuzz::Buf b(data + 1, size - 1);
  static const uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
  switch ((data[0] & 0x7F) % 3) {
    case 0: RPC_DispL2CCmd(b.hdr(), recv); break;
    case 1: RPC_DispAMPFrame(b.hdr(), recv, peer); break;
    default: RPC_DispTcsMsg(b.hdr(), recv); break;
  }
  return 0;
}
