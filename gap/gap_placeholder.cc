/*
 * Satisfies calls to GAP_Init with an empty body that changes nothing.
 */
#include "gap/gap_placeholder.h"

void GAP_Init() {}
