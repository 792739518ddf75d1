/*
 * Empty weak defaults that let the daemon link without those services.
 */
#include "runtime/main/ksn_standins.h"

__attribute__((weak)) void UIPC_Init(void*) {}
__attribute__((weak)) void UIPC_Close(uint8_t) {}
__attribute__((weak)) void hcilp_do_allow_dev_sleep() {}
