/*
 * Fills the device manager's entries of the shared btu_hcif_hooks table, through which the HCI
 * dispatch reaches handlers by pointer.
 */
#include "runtime/btu/btu_hcif_btm.h"

#include "devmgr/btm_int.h"
#include "runtime/btu/btu_hcif.h"

namespace {

// The hook takes no arguments while BTM_DeviceReset wants a callback pointer, so this adapter
// supplies null.
void device_reset_no_cback() { BTM_DeviceReset(nullptr); }

}  // namespace

void btu_hcif_wire_btm() {
  // A reference, so the assignments change the shared table itself; entries not named here, such
  // as the timer functions KSN_Init sets, keep their values.
  auto& h = btu_hcif_hooks;
  h.btm_waiting_for_reset = btm_waiting_for_reset;
  h.btm_report_device_status = btm_report_device_status;
  h.BTM_IsDeviceUp = BTM_IsDeviceUp;
  h.BTM_DeviceReset = device_reset_no_cback;
  h.btm_reset_complete = btm_reset_complete;
  h.btm_read_local_name_complete = btm_read_local_name_complete;
  h.btm_read_local_version_complete = btm_read_local_version_complete;
  h.btm_read_local_features_complete = btm_read_local_features_complete;
  h.btm_read_hci_buf_size_complete = btm_read_hci_buf_size_complete;
  h.btm_read_local_addr_complete = btm_read_local_addr_complete;
  h.btm_vsc_complete = btm_vsc_complete;
  h.btm_vendor_specific_evt = btm_vendor_specific_evt;
  h.btm_amp_vendor_specific_evt = btm_amp_vendor_specific_evt;
  h.btm_read_stored_link_key_complete = btm_read_stored_link_key_complete;
  h.btm_write_stored_link_key_complete = btm_write_stored_link_key_complete;
  h.btm_delete_stored_link_key_complete = btm_delete_stored_link_key_complete;
  h.btm_return_link_keys_evt = btm_return_link_keys_evt;
}
