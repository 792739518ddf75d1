// The socket bridge's diagnostic lines, on their own: the bridge, its
// L2CAP half and its service records all print through them, and they call
// none of those.
#include <cstdarg>
#include <cstring>

#include "adaptation/btapp/btapp_bts.h"

void bts_vprint(FILE* out, hvp_log_limit* lim, const char* fn, const char* fmt, ...) {
  uint32_t repeated = 0;
  if (!hvp_log_limit_pass(lim, &repeated)) return;
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  char rep[40] = "";
  if (repeated != 0) std::snprintf(rep, sizeof rep, " (repeated %u times)", repeated);
  if (out == stderr)
    std::fprintf(out, "##### ERROR : %s:  %s #####%s\n", fn, text, rep);
  else
    std::fprintf(out, "%s: %s%s\n", fn, text, rep);
  std::fflush(out);
}

bts_esc::bts_esc(const char* s) {
  if (s == nullptr) s = "";
  hvp_log_escape(s, strnlen(s, BTS_SERVICE_NAME_MAX), text, sizeof text);
}

