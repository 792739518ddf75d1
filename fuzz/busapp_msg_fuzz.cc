// The peer finder's outside inputs: a hash message from the GAP channel and
// an extended inquiry response. App data found in a message lies inside it
// and within the 64-byte bound; a built message reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "profiles/busapp/bta_busapp_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint16_t n = static_cast<uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  for (uint8_t type : {uint8_t{6}, uint8_t{0x80}}) {
    const uint32_t hash = size >= 10 ? (uint32_t{data[6]} << 24 | uint32_t{data[7]} << 16 | data[8] << 8 | data[9]) : 0;
    const tBTA_BUSAPP_MSG m = bta_busapp_parse_msg(data, n, type, hash);
    if (m.p_app != nullptr) {
      if (m.app_len == 0 || m.app_len > BTA_BUSAPP_APP_DATA_LEN) __builtin_trap();
      if (m.p_app < data || m.p_app + m.app_len > data + n) __builtin_trap();
    }
    if (m.hash_ok && !m.header_ok) __builtin_trap();
  }
  char name[BTA_BUSAPP_PEER_NAME_LEN];
  bta_busapp_eir_match(data, n, 0x01020304, name, sizeof name);
  if (std::strlen(name) >= sizeof name) __builtin_trap();
  // Round trip: the input's first 64 bytes as app data.
  const uint16_t app_len = static_cast<uint16_t>(size < BTA_BUSAPP_APP_DATA_LEN ? size : BTA_BUSAPP_APP_DATA_LEN);
  uint8_t out[BTA_BUSAPP_MSG_MAX];
  const uint16_t len = bta_busapp_build_msg(6, 0xA5A5A5A5, data, app_len, out, sizeof out);
  if (len == 0) __builtin_trap();
  const tBTA_BUSAPP_MSG back = bta_busapp_parse_msg(out, len, 6, 0xA5A5A5A5);
  if (!back.hash_ok || back.app_len != app_len) __builtin_trap();
  if (app_len != 0 && std::memcmp(back.p_app, data, app_len) != 0) __builtin_trap();
  return 0;
}
