/*
 * Gives AVRC_Init an empty body, so calling it changes no state.
 */
#include "avctp/avrc_placeholder.h"

void AVRC_Init() {}
