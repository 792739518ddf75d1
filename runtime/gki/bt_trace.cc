#include "runtime/gki/bt_trace.h"

#include <sys/time.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/log.h"

namespace {

// Kind (low byte of the type) -> log priority.
constexpr std::array<int, 5> kKindPriority = {
    HVP_LOG_ERROR,  // 0 error
    HVP_LOG_WARN,   // 1 warning
    HVP_LOG_INFO,   // 2 API
    HVP_LOG_INFO,   // 3 event
    HVP_LOG_DEBUG,  // 4 debug
};

// Formats into out, cut to its size; an empty text on a null format or a
// formatting error.
__attribute__((format(printf, 3, 0))) void format_text(char* out, size_t size, const char* fmt, va_list ap) {
  out[0] = '\0';
  if (fmt == nullptr) return;
  if (std::vsnprintf(out, size, fmt, ap) < 0) out[0] = '\0';
}

}  // namespace

std::atomic<uint8_t> appl_trace_level{BT_TRACE_LEVEL_WARNING};

int bt_trace_priority(tBT_TRACE_TYPE trace_set_mask) {
  uint32_t kind = trace_set_mask & 0xFF;
  return kind < kKindPriority.size() ? kKindPriority[kind] : HVP_LOG_ERROR;
}

void LogMsg(tBT_TRACE_TYPE trace_set_mask, const char* fmt_str, ...) {
  // Storage of this call only: concurrent callers never share a buffer.
  char text[BT_TRACE_MAX_TEXT + 1];
  va_list ap;
  va_start(ap, fmt_str);
  format_text(text, sizeof text, fmt_str, ap);
  va_end(ap);
  hvp_log_write(bt_trace_priority(trace_set_mask), nullptr, text);
}

void LogMsgLimited(hvp_log_limit* lim, tBT_TRACE_TYPE trace_set_mask, const char* fmt_str, ...) {
  uint32_t repeated = 0;
  if (!hvp_log_limit_pass(lim, &repeated)) return;
  char text[BT_TRACE_MAX_TEXT + 1];
  va_list ap;
  va_start(ap, fmt_str);
  format_text(text, sizeof text, fmt_str, ap);
  va_end(ap);
  if (repeated == 0) {
    hvp_log_write(bt_trace_priority(trace_set_mask), nullptr, text);
    return;
  }
  hvp_log_print(bt_trace_priority(trace_set_mask), nullptr, "%s (repeated %u times)", text, repeated);
}

void ScrLog(tBT_TRACE_TYPE /*trace_set_mask*/, const char* fmt_str, ...) {
  char text[BT_TRACE_MAX_TEXT + 1];
  const char* body = text;
  va_list ap;
  va_start(ap, fmt_str);
  // The decoders hand over whole lines as "%s": no second formatting pass.
  if (fmt_str != nullptr && std::strcmp(fmt_str, "%s") == 0) {
    body = va_arg(ap, const char*);
    if (body == nullptr) body = "(null)";
  } else {
    format_text(text, sizeof text, fmt_str, ap);
  }
  va_end(ap);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // localtime_r once a second, not once a line.
  thread_local time_t last_sec = -1;
  thread_local struct tm tm;
  if (tv.tv_sec != last_sec) {
    localtime_r(&tv.tv_sec, &tm);
    last_sec = tv.tv_sec;
  }
  // "HH:MM:SS.mmm " and the text cut to BT_TRACE_MAX_TEXT.
  char line[BT_TRACE_MAX_TEXT + 16];
  const int ms = static_cast<int>(tv.tv_usec / 1000);
  const int v[4] = {tm.tm_hour, tm.tm_min, tm.tm_sec, ms};
  size_t k = 0;
  for (int i = 0; i < 3; ++i) {
    line[k++] = static_cast<char>('0' + v[i] / 10 % 10);
    line[k++] = static_cast<char>('0' + v[i] % 10);
    line[k++] = i < 2 ? ':' : '.';
  }
  line[k++] = static_cast<char>('0' + ms / 100 % 10);
  line[k++] = static_cast<char>('0' + ms / 10 % 10);
  line[k++] = static_cast<char>('0' + ms % 10);
  line[k++] = ' ';
  const size_t n = strnlen(body, BT_TRACE_MAX_TEXT);
  std::memcpy(line + k, body, n);
  line[k + n] = '\0';
  hvp_log_write(HVP_LOG_INFO, nullptr, line);
}
