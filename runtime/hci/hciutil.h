// UART rate change through the controller's vendor command: the controller
// is told the new rate, and only once it has confirmed does the host switch.
#pragma once

#include <cstdint>

#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"

// 1 when the vendor command went out (the callback follows: 0 success,
// 1 failure); 0 when refused (nothing changed on either side, no callback):
// an index without a rate, one this side's line cannot be set to, a change
// already pending, or no buffer. `param` (the UART clock) is not read.
uint8_t HCIUTIL_UpdateBaudRate(uint8_t baud, uint32_t param, tHCISU_CBACK p_cback);
// Completion of the rate command (protocol task).
void hciutil_vs_baudrate_cback(tBTM_VSC_CMPL* p);
