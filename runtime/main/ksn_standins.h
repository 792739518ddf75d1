// STAND-INS for services of the runtime that other work supplies (the GPS
// tunnel and the controller sleep mode). Weak: the real definitions win as
// soon as they are linked; this file goes once they exist.
#pragma once

#include <cstdint>

// GPS tunnel.
void UIPC_Init(void* p_init_info);
void UIPC_Close(uint8_t ch_id);
// Controller sleep mode.
void hcilp_do_allow_dev_sleep();
