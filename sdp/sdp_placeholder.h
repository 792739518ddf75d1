// PLACEHOLDER until SDP exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

struct tCONN_CB;
void sdp_init();
// Timer type 5; the entry's param is the connection.
void sdp_conn_timeout(tCONN_CB* p_ccb);
