// Kept for its includers: the class of device functions now live in the
// device manager's interface.
#pragma once

#include "devmgr/btm_api.h"
