// Peer-made out-of-band blocks into the block reader: byte 0 picks the tag
// looked for, the rest is the block. Every field found must lie inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "devmgr/btm_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t tag = data[0];
  // A copy of the exact size, so that a read past it is caught.
  std::vector<uint8_t> block(data + 1, data + size);
  const uint16_t n = block.size() > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(block.size());
  for (uint8_t t : {tag, static_cast<uint8_t>(BTM_OOB_BD_ADDR_TYPE), static_cast<uint8_t>(BTM_OOB_HASH_C_TYPE),
                    static_cast<uint8_t>(BTM_OOB_NAME_COMPLETE_TYPE)}) {
    uint8_t len = 0xAA;
    const uint8_t* p = BTM_ReadOobData(block.data(), n, t, &len);
    if (p == nullptr) {
      if (len != 0) abort();
      continue;
    }
    if (p < block.data() || p + len > block.data() + n) abort();
    volatile uint8_t sink = 0;
    for (uint8_t i = 0; i < len; ++i) sink = static_cast<uint8_t>(sink + p[i]);
  }
  return 0;
}
