// PLACEHOLDER: see btm_devclass_placeholder.h.
#include "devmgr/btm_devclass_placeholder.h"

#include <cstring>

namespace {
// Holds one class of device in memory, which the setter overwrites and the getter exposes by
// pointer.
DEV_CLASS g_dev_class = {0x00, 0x1F, 0x00};  // uncategorised
}  // namespace

uint8_t* BTM_ReadDeviceClass() { return g_dev_class; }

uint8_t BTM_SetDeviceClass(const DEV_CLASS dev_class) {
  std::memcpy(g_dev_class, dev_class, DEV_CLASS_LEN);
  return 0;
}
