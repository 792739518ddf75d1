// The vCard parser on arbitrary text from a pushing peer, then every record
// it gives built back in both versions and looked up by name: records must
// stay inside the text, builds inside their buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "profiles/op/bta_op_vcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) size = 0xFFFF;
  std::vector<uint8_t> text(data, data + size);
  tBTA_OP_PROP props[25];
  uint8_t n = 25;
  if (BTA_OpParseCard(props, &n, text.data(), static_cast<uint16_t>(size)) != BTA_OP_OK) return 0;
  for (uint8_t i = 0; i < n; ++i) {
    const tBTA_OP_PROP& p = props[i];
    if (p.p_data < text.data() || p.p_data + p.len > text.data() + size) __builtin_trap();
    if (p.p_param != nullptr && (p.p_param < text.data() || p.p_param + p.param_len > text.data() + size)) {
      __builtin_trap();
    }
  }
  for (tBTA_OP_FMT fmt : {BTA_OP_VCARD21_FMT, BTA_OP_VCARD30_FMT}) {
    for (uint16_t room : {uint16_t{37}, uint16_t{200}, uint16_t{8224}}) {
      std::vector<uint8_t> out(room);
      uint16_t len = room;
      BTA_OpBuildCard(out.data(), &len, fmt, props, n);
      if (len > room) __builtin_trap();
    }
  }
  for (const char* name : {"N", "FN", "TEL", "PHOTO", "X-IRMC-CALL-DATETIME"}) {
    uint8_t value[16];
    uint16_t len = sizeof value;
    BTA_OpGetCardProperty(value, &len, props, n, name);
    if (len > sizeof value) __builtin_trap();
  }
  return 0;
}
