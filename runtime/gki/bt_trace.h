// Trace output of every layer: one formatting function with a trace type word.
// Callers test their layer's level before calling, so a disabled trace costs
// one comparison.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Longest text written by one trace call; longer text is cut.
constexpr int BT_TRACE_MAX_TEXT = 1011;

// Formats and writes to the log with the priority of the type's kind
// (0 error, 1 warning, 2 and 3 info, 4 debug, any other error) and no tag.
void LogMsg(tBT_TRACE_TYPE trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
// Local time of day "%02d:%02d:%02d.%03d " then the text, at info priority.
void ScrLog(tBT_TRACE_TYPE trace_set_mask, const char* fmt_str, ...) __attribute__((format(printf, 2, 3)));
