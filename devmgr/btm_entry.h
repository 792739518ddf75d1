// The device manager's entry points for start-up and the controller reset
// sequence (the security manager's initialisation, its reset step and the
// configured PIN type). The runtime includes this header for them, so it
// also brings in btm_int.h and btm_amp.h.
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
