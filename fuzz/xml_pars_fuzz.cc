// The streaming XML parser over a document cut into pieces: byte 0 picks the
// piece size, byte 1 the last buffer, byte 2 which content event the
// callback refuses (a stop). Every name, value and text reported must lie
// inside the piece being parsed or the last buffer; each piece sits in a
// buffer of its own exact size, so a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "xml/xml_api.h"

namespace {

struct Ctx {
  const uint8_t* begin;
  const uint8_t* end;
  uint8_t* lb;
  size_t lb_len;
  int stop_at;
  int seen;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void inside(const Ctx* c, const tXML_STR& s) {
  if (s.len == 0) return;
  const bool in_piece = s.p >= c->begin && s.p + s.len <= c->end;
  const bool in_lb = c->lb != nullptr && s.p >= c->lb && s.p + s.len <= c->lb + c->lb_len;
  check(in_piece || in_lb);
  volatile uint8_t sink = 0;
  for (uint16_t i = 0; i < s.len; ++i) sink = sink ^ s.p[i];
}

uint8_t cb(tXML_EVENT e, tXML_EVENT_DATA* d, void* u) {
  auto* c = static_cast<Ctx*>(u);
  switch (e) {
    case XML_TAG: inside(c, d->tag.prefix); inside(c, d->tag.name); break;
    case XML_ATTRIBUTE: inside(c, d->attr.prefix); inside(c, d->attr.name); inside(c, d->attr.value); break;
    case XML_ETAG: inside(c, d->etag.prefix); inside(c, d->etag.name); break;
    case XML_CHARDATA: inside(c, d->ch_data.text); break;
    case XML_COPY: {
      // Complete a cut name behind the kept text, bounded by both buffers.
      check(d->copy.kept == c->lb && d->copy.kept_len < c->lb_len);
      size_t n = d->copy.kept_len;
      const uint8_t* p = d->copy.p_next;
      while (p < c->end && n + 1 < c->lb_len && *p != '=' && *p != '>' && *p != ' ' && *p != 0) c->lb[n++] = *p++;
      c->lb[n] = 0;
      return 1;
    }
    default: return 1;
  }
  return c->seen++ == c->stop_at ? 0 : 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static const size_t kLb[] = {0, 100, 200, 514};
  const size_t piece = data[0] == 0 ? size : data[0];
  const size_t lb_len = kLb[data[1] & 3];
  std::vector<uint8_t> lb(lb_len);
  Ctx c{nullptr, nullptr, lb_len != 0 ? lb.data() : nullptr, lb_len, data[2] == 0xFF ? -1 : data[2], 0};
  tXML_MUL_STATE st;
  XML_InitPars(&st, cb, &c);
  if (lb_len != 0) st.last_bfr = {lb.data(), static_cast<uint16_t>(lb_len)};
  data += 3;
  size -= 3;
  size_t at = 0;
  do {
    const size_t n = size - at < piece ? size - at : piece;
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(n != 0 ? n : 1));
    if (n != 0) std::memcpy(buf, data + at, n);
    c.begin = buf;
    c.end = buf + n;
    tXML_MUL_INPUT in{nullptr, buf, buf + n};
    int guard = 0;
    while (XML_MulParse(&st, &in) == XML_STOPPED && ++guard < 4) {
    }
    std::free(buf);
    at += n;
  } while (at < size);
  return 0;
}
