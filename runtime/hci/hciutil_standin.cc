// Stand-in for the UART rate change until the vendor-command layer lands
// (its file replaces this one): every change is refused, so the line stays
// at its rate.
#include "runtime/hci/hciutil.h"

uint8_t HCIUTIL_UpdateBaudRate(uint8_t /*baud*/, uint32_t /*param*/, tHCISU_CBACK /*p_cback*/) { return 0; }
