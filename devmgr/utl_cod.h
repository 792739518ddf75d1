// Edits the controller's class of device on behalf of the profiles.
#pragma once

#include <cstdint>

#include "runtime/gki/utl.h"

// Reads the local class, changes it by cmd (utl_edit_device_class) and writes
// it; 1 when the write succeeded, else 0 (also for an unknown command).
BOOLEAN utl_set_device_class(tUTL_COD* p_cod, uint8_t cmd);
