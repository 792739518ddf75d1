// Codec information elements and the media payload header from peer bytes.
// A parsed SBC configuration must build back into the same element.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "codec/sbc/a2d_api.h"
#include "codec/sbc/bta_av_sbc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  for (BOOLEAN caps : {FALSE, TRUE}) {
    tA2D_SBC_INFO sbc{};
    const tA2D_STATUS st = A2D_ParsSbcInfo(&sbc, in, caps);
    if (st == A2D_SUCCESS && !caps) {
      uint8_t built[A2D_SBC_INFO_LEN];
      if (A2D_BldSbcInfo(data[1], &sbc, built) != A2D_SUCCESS) __builtin_trap();
      if (std::memcmp(built, data, sizeof built) != 0) __builtin_trap();
    }
    tA2D_M12_INFO m12{};
    A2D_ParsM12Info(&m12, in, caps);
    tA2D_M24_INFO m24{};
    A2D_ParsM24Info(&m24, in, caps);
  }
  // The bare-pointer forms read what the length byte announces, when it is there.
  if (size > 0 && size >= 1u + data[0]) {
    tA2D_SBC_INFO sbc{};
    A2D_ParsSbcInfo(&sbc, data, FALSE);
    tA2D_M12_INFO m12{};
    A2D_ParsM12Info(&m12, data, TRUE);
    tA2D_M24_INFO m24{};
    A2D_ParsM24Info(&m24, data, TRUE);
  }
  if (size > 0) {
    BOOLEAN f, s, l;
    uint8_t n;
    A2D_ParsSbcMplHdr(data, &f, &s, &l, &n);
    if (n > 15) __builtin_trap();
  }
  // A peer's configuration and capability against ours.
  if (size >= A2D_SBC_INFO_LEN && data[0] == A2D_SBC_INFO_LEN - 1) {
    const tA2D_SBC_INFO cap{0x20, 0x01, 0x10, 0x04, 0x01, 53, 2};
    bta_av_sbc_cfg_in_cap(data, &cap);
    uint8_t peer[A2D_SBC_INFO_LEN];
    std::memcpy(peer, data, sizeof peer);
    if (bta_av_sbc_cfg_for_cap(peer, &cap, &cap) == A2D_SUCCESS) {
      tA2D_SBC_INFO chosen{};
      if (A2D_ParsSbcInfo(&chosen, peer, FALSE) != A2D_SUCCESS) __builtin_trap();
    }
  }
  return 0;
}
