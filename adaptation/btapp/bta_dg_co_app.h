// The data gateway's call-outs (installed into the module by btapp_dg_init).
#pragma once

#include "profiles/dg/bta_dg_co.h"

extern const tBTA_DG_CO_IF bta_dg_co_if_tbl;
