/*
 * Gives PAN_Init an empty body, so calling it changes nothing.
 */
#include "pan/pan_placeholder.h"

void PAN_Init() {}
