// Shared by the decoder fuzz targets: the log goes nowhere, and each packet
// sits in a heap buffer of exactly its size behind its BT_HDR, so any read
// past the packet is caught.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/log.h"
#include "runtime/gki/bt_types.h"

namespace decode_fuzz {

inline void quiet_log() {
  static const bool done = [] {
    setenv("HVPD_LOG_FILE", "/dev/null", 1);
    hvp_log_reopen();
    return true;
  }();
  (void)done;
}

class Buf {
 public:
  Buf(const uint8_t* data, size_t size, uint16_t layer_specific = 0)
      : mem_(sizeof(BT_HDR) + (size > 0xFFFF ? 0xFFFF : size)) {
    size_t n = size > 0xFFFF ? 0xFFFF : size;
    hdr()->offset = 0;
    hdr()->len = static_cast<uint16_t>(n);
    hdr()->layer_specific = layer_specific;
    if (n != 0) std::memcpy(bt_hdr_data(hdr()), data, n);
  }
  BT_HDR* hdr() { return reinterpret_cast<BT_HDR*>(mem_.data()); }

 private:
  std::vector<uint8_t> mem_;
};

}  // namespace decode_fuzz
