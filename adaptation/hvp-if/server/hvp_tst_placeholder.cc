/*
 * Inert test-mode hooks: start-up reports success and no message is kept.
 */
#include "adaptation/hvp-if/server/hvp_tst_placeholder.h"

int HVP_TestmodeInit(int) { return 0; }
int HVP_TstHandleTestModeEvent(BT_HDR*, tHVP_TST_CBACK*) { return 1; }
