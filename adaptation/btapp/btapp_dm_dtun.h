// The device-management adaptation's side of the tunnel: its method table.
#pragma once

#include "adaptation/hvp-if/server/dtun_server.h"

extern const tDTUN_METHOD_ENTRY dtun_method_tbl[DTUN_METHOD_COUNT];

// Registers the method table as interface 0 and starts the tunnel.
void btapp_dm_dtun_start();
void btapp_dm_dtun_stop();
