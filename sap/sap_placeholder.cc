/*
 * Gives the runtime's three SAP calls empty bodies, so each returns without effect.
 */
#include "sap/sap_placeholder.h"

void SAP_Init() {}
void sap_process_timeout() {}
void sap_proc_btu_event(BT_HDR*) {}
