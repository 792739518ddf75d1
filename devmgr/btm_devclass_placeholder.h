// PLACEHOLDER until the device manager exists: the local class of device as
// a stored value. The device-manager work replaces this file with the real
// BTM_ReadDeviceClass/BTM_SetDeviceClass (which write it to the controller).
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// The stored class of device, most significant byte first.
uint8_t* BTM_ReadDeviceClass();
// Stores the class; returns 0 (success).
uint8_t BTM_SetDeviceClass(const DEV_CLASS dev_class);
