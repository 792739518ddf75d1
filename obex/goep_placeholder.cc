/*
 * Supplies an empty GOEP_Init, so callers link and no setup runs.
 */
#include "obex/goep_placeholder.h"

void GOEP_Init() {}
