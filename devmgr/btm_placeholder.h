// PLACEHOLDER for the parts of the device manager still to come (ACL links,
// discovery, power modes, security, SCO, AMP controller): the least
// the runtime and the reset sequence call. Each part's own work replaces its
// entries here. The runtime includes this header for the device manager's
// entry points, so it also brings in btm_int.h.
#pragma once

#include <cstdint>

#include "devmgr/btm_int.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Timer types 9, 10 and 84.
void btm_acl_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
void btm_amp_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// Received SCO data (class 0x12): owns the buffer.
void btm_route_sco_data(BT_HDR* p_msg);
// Links up.
uint16_t BTM_GetNumAclLinks();

// Called by initialisation and by the reset sequence.
void btm_acl_init();
void btm_acl_device_down();
void btm_sec_init(uint8_t sec_mode);
void btm_sec_dev_reset();
void btm_sco_init();
void btm_amp_init();
void btm_pm_reset();
// Stores the configured PIN type, code and length.
void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len);
