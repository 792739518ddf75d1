// UART rate change through the controller's vendor command.
#pragma once

#include <cstdint>

#include "runtime/hci/hcisu.h"

// 1 when the vendor command went out (the callback follows: 0 success,
// 1 failure); 0 when refused (nothing changed, no callback).
uint8_t HCIUTIL_UpdateBaudRate(uint8_t baud, uint32_t param, tHCISU_CBACK p_cback);
