// PLACEHOLDER until the phonebook server exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Entry of task 5 "PBS": waits for events, returns on shutdown.
void pbs_sql_task(void* p_arg);
