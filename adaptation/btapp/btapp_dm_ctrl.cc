#include "adaptation/btapp/btapp_dm_ctrl.h"

void btapp_dm_cmd_init() {}
void btapp_dm_on_rx_ctrl(int, uint16_t, const uint8_t*, uint16_t) {}
