// PLACEHOLDER until the dial-up networking layer exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void DUN_Init();
