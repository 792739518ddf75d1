/*
 * Supplies a BTA_BicInit that does nothing and touches no state.
 */
#include "profiles/bi/bta_bi_placeholder.h"

void BTA_BicInit() {}
