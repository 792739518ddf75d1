/*
 * Supplies an empty BTA_OpcDisable, so calling it does nothing.
 */
#include "profiles/op/bta_op_placeholder.h"

void BTA_OpcDisable() {}
