// XML builder: appends to a caller's buffer, never past its end.
#include <cstring>
#include <string_view>

#include "runtime/gki/byte_io.h"
#include "xml/xml_api.h"

namespace {

using hvp::ByteReader;
using hvp::ByteWriter;

// Writes into [*pp, p_end) with room kept for the NUL; commits only when
// everything fitted.
class XmlOut {
 public:
  // Reads *pp at once, so callers must have ruled out a null pp. A 7-byte range gives the writer 6
  // bytes: "a<b" escapes to "a&lt;b", 6 bytes, and just fits with its NUL.
  XmlOut(char** pp, const char* p_end)
      : pp_(pp),
        w_(reinterpret_cast<uint8_t*>(*pp),
           (*pp != nullptr && p_end > *pp) ? static_cast<size_t>(p_end - *pp) - 1 : 0),
        usable_(*pp != nullptr && p_end > *pp) {}

  void raw(std::string_view s) { w_.bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  // Works byte by byte, so UTF-8 sequences pass unchanged, and text that is already escaped is
  // escaped again: "&lt;" becomes "&amp;lt;".
  void escaped(std::string_view s) {
    for (char c : s) {
      switch (c) {
        case '<': raw("&lt;"); break;
        case '>': raw("&gt;"); break;
        case '&': raw("&amp;"); break;
        case '"': raw("&quot;"); break;
        case '\'': raw("&apos;"); break;
        default: w_.u8(static_cast<uint8_t>(c)); break;
      }
    }
  }
  // Only a null prefix drops the colon; name must not be null.
  void prefixed(const char* prefix, const char* name) {
    if (prefix != nullptr) {
      raw(prefix);
      raw(":");
    }
    raw(name);
  }
  // 0 when all was written; 1 when it did not fit (nothing kept).
  uint8_t commit() {
    // No byte may be written here, not even the NUL.
    if (!usable_) return 1;
    // Part of the item may already be in the buffer; a NUL at the unmoved *pp cuts it off.
    if (!w_.ok()) {
      **pp_ = '\0';
      return 1;
    }
    *pp_ += w_.pos();
    **pp_ = '\0';
    return 0;
  }

 private:
  char** pp_;
  ByteWriter w_;
  bool usable_;
};

}  // namespace

uint8_t XML_BufAddTag(char** pp, const char* p_end, const char* prefix, const char* name, bool start,
                      uint8_t no_close) {
  if (pp == nullptr || name == nullptr) return 1;
  XmlOut o(pp, p_end);
  o.raw(start ? "<" : "</");
  o.prefixed(prefix, name);
  // An end tag is closed whatever no_close says. A start tag left open takes its ">" from a later
  // XML_BufAddAttribute.
  if (!start) {
    o.raw(">\n");
  } else if (no_close == 0) {
    o.raw(">");
  }
  return o.commit();
}

uint8_t XML_BufAddAttribute(char** pp, const char* p_end, const char* prefix, const char* name, const char* value,
                            uint8_t kind) {
  if (pp == nullptr) return 1;
  XmlOut o(pp, p_end);
  // Without a name or value, XML_ATTR_EMPTY just closes the open start tag; other kinds fail with
  // the buffer untouched.
  if (name == nullptr || value == nullptr) {
    if (kind != XML_ATTR_EMPTY) return 1;
    o.raw("/>\n");
    return o.commit();
  }
  o.raw(" ");
  o.prefixed(prefix, name);
  o.raw("=\"");
  o.escaped(value);
  switch (kind) {
    case XML_ATTR_CLOSE: o.raw("\">\n"); break;
    case XML_ATTR_EMPTY: o.raw("\"/>\n"); break;
    default: o.raw("\""); break;
  }
  return o.commit();
}

uint8_t XML_BufAddCharData(char** pp, const char* p_end, const char* text) {
  if (pp == nullptr || text == nullptr) return 1;
  XmlOut o(pp, p_end);
  o.escaped(text);
  return o.commit();
}
