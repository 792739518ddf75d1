// The phonebook server's application-parameter reader over a header value in
// an exactly sized heap buffer: every tag is looked up and every byte of what
// it returns is read, so a walk past the value is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "profiles/pbs/bta_pbs_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  auto* buf = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (size != 0) std::memcpy(buf, data, size);
  volatile uint32_t sum = 0;
  for (unsigned tag = 0; tag < 256; tag++) {
    uint16_t len = 0;
    const uint8_t* v = bta_pbs_find_app_param(buf, static_cast<uint16_t>(size), static_cast<uint8_t>(tag), &len);
    if (v == nullptr) continue;
    if (v < buf || v + len > buf + size) std::abort();
    for (uint16_t i = 0; i < len; i++) sum = sum + v[i];
  }
  std::free(buf);
  return 0;
}
