// PLACEHOLDER until the audio source path exists: the entries of tasks 3
// "SBC" and 4 "AVR" wait for events and return on shutdown. The source
// path's own work replaces this file.
#pragma once

#include "runtime/gki/gki.h"

void sbc_encode_task(void* p_arg);
void av_src_read_task(void* p_arg);
