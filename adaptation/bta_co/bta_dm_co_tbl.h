// The device-management call-outs of the adaptation, installed at start-up
// with bta_dm_co_install.
#pragma once

#include "profiles/dm/bta_dm_co.h"

extern const tBTA_DM_CO_IF bta_dm_co_funcs;
