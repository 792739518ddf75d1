// PLACEHOLDER until the profile framework exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Once, by the protocol task after the protocol layers.
void bta_sys_init();
// The hardware module's enable request (module 0): the device manager resets
// the controller, in the protocol task.
constexpr uint16_t BTA_SYS_API_ENABLE_EVT = 0x0001;

// Every buffer of the protocol task's mailbox 2; owns the buffer.
void bta_sys_event(BT_HDR* p_msg);
// Every expiry of the protocol task's countdown timer 1.
void bta_sys_timer_update();
