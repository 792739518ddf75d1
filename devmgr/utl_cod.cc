/*
 * Builds the edited class in a local array and writes it only if editing succeeds.
 */
#include "devmgr/utl_cod.h"

#include "devmgr/btm_api.h"

BOOLEAN utl_set_device_class(tUTL_COD* p_cod, uint8_t cmd) {
  DEV_CLASS dev_class;
  if (p_cod == nullptr || !utl_edit_device_class(BTM_ReadDeviceClass(), p_cod, cmd, dev_class)) return FALSE;
  return BTM_SetDeviceClass(dev_class) == 0 ? TRUE : FALSE;
}
