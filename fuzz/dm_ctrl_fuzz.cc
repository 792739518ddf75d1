// The DM control sub-system's messages from the framework: whatever the
// message, the parser reads only what it holds, and a memory command handed
// on never carries more than its length allows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "adaptation/btapp/btapp_dm_ctrl.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "platform/log.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    setenv("HVPD_LOG_FILE", "/dev/null", 1);
    hvp_log_reopen();
    GKI_init();  // no protocol task: what is posted to it is freed
    appl_trace_level.store(0);
    return true;
  }();
  (void)init;
  if (size > 0xFFFF) return 0;
  // An exact-size copy, so a read past the message is an ASan report.
  uint8_t* copy = size > 0 ? static_cast<uint8_t*>(std::malloc(size)) : nullptr;
  for (size_t i = 0; i < size; ++i) copy[i] = data[i];
  btapp_dm_on_rx_ctrl(SUB_DM, HVPIF_DM_CMD, copy, static_cast<uint16_t>(size));
  std::free(copy);
  return 0;
}
