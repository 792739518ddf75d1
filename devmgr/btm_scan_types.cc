/*
 * Sets the controller's inquiry mode and its page and inquiry scan types. Each setter checks the
 * value's range, then the local feature bits, then that the device is up, before it sends the HCI
 * command. The value sent is kept in btm_cb.scan, where the two scan type setters look first to
 * skip a command that would change nothing. The local features must have been read before.
 */
#include "devmgr/btm_scan_types.h"

#include "devmgr/btm_int.h"
#include "runtime/hci/hcimsgs.h"

namespace {

bool feature(int byte, int b) { return (btm_cb.devcb.local_features[byte] >> b) & 1; }

}  // namespace

tBTM_STATUS BTM_SetInquiryMode(uint8_t mode) {
  if (mode > BTM_INQ_RESULT_EXTENDED) return BTM_ILLEGAL_VALUE;
  // Standard mode needs no feature bit, so only the two richer modes are checked here.
  if (mode == BTM_INQ_RESULT_WITH_RSSI && !feature(3, 6)) return BTM_MODE_UNSUPPORTED;
  if (mode == BTM_INQ_RESULT_EXTENDED && !feature(6, 0)) return BTM_MODE_UNSUPPORTED;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!btsnd_hcic_write_inquiry_mode(mode)) return BTM_NO_RESOURCES;
  btm_cb.scan.inq_mode = mode;
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_SetPageScanType(uint8_t scan_type) {
  if (scan_type > BTM_SCAN_TYPE_INTERLACED) return BTM_ILLEGAL_VALUE;
  if (!feature(3, 5)) return BTM_MODE_UNSUPPORTED;  // interlaced page scan
  if (scan_type == btm_cb.scan.page_scan_type) return BTM_SUCCESS;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!btsnd_hcic_write_pagescan_type(scan_type)) return BTM_NO_RESOURCES;
  btm_cb.scan.page_scan_type = scan_type;
  return BTM_SUCCESS;
}

tBTM_STATUS BTM_SetInquiryScanType(uint8_t scan_type) {
  if (scan_type > BTM_SCAN_TYPE_INTERLACED) return BTM_ILLEGAL_VALUE;
  if (!feature(3, 4)) return BTM_MODE_UNSUPPORTED;  // interlaced inquiry scan
  if (scan_type == btm_cb.scan.inq_scan_type) return BTM_SUCCESS;
  if (!BTM_IsDeviceUp()) return BTM_WRONG_MODE;
  if (!btsnd_hcic_write_inqscan_type(scan_type)) return BTM_NO_RESOURCES;
  btm_cb.scan.inq_scan_type = scan_type;
  return BTM_SUCCESS;
}
