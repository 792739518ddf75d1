// What the runtime calls of RFCOMM: its start, its timers and the trace gate
// its frames pass.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

// Clears RFCOMM and registers PSM 3; the PSM registered, 0 on failure.
uint16_t RFCOMM_Init();
// Timer types 11 (multiplexer) and 12 (port).
void rfcomm_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);

// The trace gate every frame is shown to (0 sent, 1 received) before it goes
// down or is parsed; it only reads the buffer. Null: none. Survives
// RFCOMM_Init.
using tRFC_TRACE_GATE = void (*)(BT_HDR* p_buf, uint8_t is_recv);
void RFCOMM_SetTraceGate(tRFC_TRACE_GATE p_gate);
