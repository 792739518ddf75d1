// The printing adaptation's reader of the framework's print command: every
// item stays inside the message, and the texts it gives are terminated.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "adaptation/btapp/btapp_pr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tBTAPP_PR_PRINT_REQ q;
  btapp_pr_read_print(data, size, &q);
  if (q.name.size() > size || q.mime.size() > size) __builtin_trap();
  if (q.has_desc && std::strlen(q.desc.encoding) >= sizeof q.desc.encoding) __builtin_trap();
  if (q.has_params && strnlen(q.params.media_size, sizeof q.params.media_size) >= sizeof q.params.media_size) {
    __builtin_trap();
  }
  return 0;
}
