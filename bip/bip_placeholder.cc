/*
 * Both bodies are empty, so start-up and passed-in events have no effect.
 */
#include "bip/bip_placeholder.h"

void BIP_Init() {}
void bip_proc_btu_event(BT_HDR*) {}
