/*
 * Supplies an empty DUN_Init, so calling it changes no state.
 */
#include "profiles/dg/dun_placeholder.h"

void DUN_Init() {}
