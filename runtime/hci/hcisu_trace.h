// Trace levels the transport layers test before they log.
#pragma once

#include <cstdint>

// The start-up code's and adaptation's level (appl_trace_level).
uint8_t appl_trace_level_get();
// The protocol task's HCI level; the protocol task mirrors its level here
// whenever it changes (the transport may not read the protocol task's block).
uint8_t hcisu_hci_trace_level();
void hcisu_set_hci_trace_level(uint8_t level);
