// Arbitrary frames from the Wi-Fi driver through the event and ACL frame
// parsers: what they hand on must lie inside the frame, and its own length
// fields must agree with what is handed on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "runtime/hci/uamp_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the bytes read, so a read past them is caught.
  std::vector<uint8_t> frame(data, data + size);
  uint16_t len = 0;
  const uint8_t* p_evt = uamp_parse_event_frame(frame.data(), frame.size(), &len);
  if (p_evt != nullptr) {
    const size_t off = static_cast<size_t>(p_evt - frame.data());
    if (off != UAMP_EVT_DATA_OFF || off + len > frame.size() || len < 2 || p_evt[1] + 2u > len) std::abort();
  }
  const int acl = uamp_parse_acl_frame(frame.data(), frame.size());
  if (acl >= 0) {
    const size_t end = UAMP_SNAP_HDR_LEN + static_cast<size_t>(acl);
    if (acl < 4 || end > frame.size()) std::abort();
    const uint8_t* a = frame.data() + UAMP_SNAP_HDR_LEN;
    if (static_cast<size_t>(a[2] | (a[3] << 8)) + 4 != static_cast<size_t>(acl)) std::abort();
  }
  return 0;
}
