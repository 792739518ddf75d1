/*
 * Gives the three BPP entry points empty bodies that ignore their arguments.
 */
#include "bpp/bpp_placeholder.h"

void BPP_Init() {}
void bpp_pr_proc_event(BT_HDR*) {}
void bpp_snd_proc_event(BT_HDR*) {}
