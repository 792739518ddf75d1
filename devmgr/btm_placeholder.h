// PLACEHOLDER for the parts of the device manager still to come (ACL links,
// discovery, power modes, security, SCO, AMP controller): the least
// the runtime and the reset sequence call. Each part's own work replaces its
// entries here. The runtime includes this header for the device manager's
// entry points, so it also brings in btm_int.h.
#pragma once

#include <cstdint>

#include "devmgr/btm_amp.h"
#include "devmgr/btm_int.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Called by initialisation and by the reset sequence.
void btm_sec_init(uint8_t sec_mode);
void btm_sec_dev_reset();
// Stores the configured PIN type, code and length.
void BTM_SetPinType(uint8_t pin_type, const uint8_t* pin_code, uint8_t pin_code_len);
