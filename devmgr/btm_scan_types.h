// Inquiry mode and the page/inquiry scan types, as the reset sequence sets
// them once the local features are known.
#pragma once

#include <cstdint>

#include "devmgr/btm_api.h"

enum : uint8_t {
  BTM_INQ_RESULT_STANDARD = 0,
  BTM_INQ_RESULT_WITH_RSSI = 1,
  BTM_INQ_RESULT_EXTENDED = 2,
};
enum : uint8_t {
  BTM_SCAN_TYPE_STANDARD = 0,
  BTM_SCAN_TYPE_INTERLACED = 1,
};

tBTM_STATUS BTM_SetInquiryMode(uint8_t mode);
tBTM_STATUS BTM_SetPageScanType(uint8_t scan_type);
tBTM_STATUS BTM_SetInquiryScanType(uint8_t scan_type);
