/*
 * Gives the module's disable entry point an empty body, so calling it does nothing.
 */
#include "profiles/pr/bta_pr_placeholder.h"

void BTA_PrDisable() {}
