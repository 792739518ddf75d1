// The bMessage parser on a pushed message of any bytes, then the model it
// gave written back, parsed again and written again: the second text must
// equal the first (a parsed model writes what it reads), unless a message
// text holds "END:MSG", which the format cannot carry, or the message is
// large enough to reach the parse's share of buffers (then text is left out
// where the share ran out, which differs between the two parses); every
// buffer of the model is freed (LeakSanitizer).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "profiles/mse/bta_ma_bmsg.h"
#include "runtime/gki/gki.h"

namespace {

std::vector<uint8_t> build(const tBTA_MA_BMSG* m, bool* ok) {
  std::vector<uint8_t> out(16384);
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, out.data(), static_cast<uint16_t>(out.size()));
  *ok = BTA_MaBuildMapBmsgObj(m, &s) == BTA_MA_STATUS_OK;
  out.resize(bta_ma_stream_used_size(&s));
  return out;
}

bool text_holds_end_line(const tBTA_MA_BMSG* m) {
  for (tBTA_MA_BMSG_ENVELOPE* e = BTA_MaBmsgGetEnv(m); e != nullptr; e = BTA_MaBmsgGetNextEnv(e)) {
    for (tBTA_MA_BMSG_CONTENT* c = BTA_MaBmsgGetContentFromBody(BTA_MaBmsgGetBodyFromEnv(e)); c != nullptr;
         c = BTA_MaBmsgGetNextContent(c)) {
      std::string text;
      for (const char* t = BTA_MaBmsgGetMsgContent(c); t != nullptr; t = BTA_MaBmsgGetNextMsgContent(c)) text += t;
      if (text.find("END:MSG") != std::string::npos) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool inited = [] {
    GKI_init();
    return true;
  }();
  (void)inited;
  if (size > 0xFFFF) size = 0xFFFF;
  std::vector<uint8_t> text(data, data + size);  // exact size: a read past it is caught
  tBTA_MA_BMSG* m = BTA_MaBmsgCreate();
  if (m == nullptr) return 0;
  tBTA_MA_STREAM s;
  BTA_MaInitMemStream(&s, text.data(), static_cast<uint16_t>(size));
  const tBTA_MA_STATUS st = BTA_MaParseMapBmsgObj(m, &s);
  if (bta_ma_stream_used_size(&s) > size) std::abort();
  bool ok1 = false;
  std::vector<uint8_t> first = build(m, &ok1);
  // At most 3 buffers per line and 2 per 100 bytes of text: under the share.
  const size_t lines = static_cast<size_t>(std::count(data, data + size, '\r'));
  const bool comparable =
      st == BTA_MA_STATUS_OK && ok1 && lines <= 30 && size <= 1200 && !text_holds_end_line(m);
  BTA_MaBmsgFree(m);
  if (!comparable) return 0;
  m = BTA_MaBmsgCreate();
  if (m == nullptr) return 0;
  BTA_MaInitMemStream(&s, first.data(), static_cast<uint16_t>(first.size()));
  if (BTA_MaParseMapBmsgObj(m, &s) == BTA_MA_STATUS_OK) {
    bool ok2 = false;
    const std::vector<uint8_t> second = build(m, &ok2);
    if (ok2 && second != first) std::abort();
  }
  BTA_MaBmsgFree(m);
  return 0;
}
