// Line building for the protocol decoders: every line is formatted into a
// bounded buffer of the call and written with ScrLog, so a long value is cut,
// never written past the buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/byte_io.h"

namespace hvp::disp {

class Line {
 public:
  static constexpr size_t kCap = 1000;

  Line() { buf_[0] = '\0'; }
  void add(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (n_ >= kCap - 1) return;
    va_list ap;
    va_start(ap, fmt);
    int k = std::vsnprintf(buf_ + n_, kCap - n_, fmt, ap);
    va_end(ap);
    if (k < 0) return;
    n_ += static_cast<size_t>(k);
    if (n_ > kCap - 1) n_ = kCap - 1;
  }
  void clear() {
    n_ = 0;
    buf_[0] = '\0';
  }
  const char* c_str() const { return buf_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }

 private:
  char buf_[kCap];
  size_t n_ = 0;
};

// Writes one time-stamped line.
inline void put(tBT_TRACE_TYPE t, const Line& l) { ScrLog(t, "%s", l.c_str()); }

// Formats one line and writes it.
inline void say(tBT_TRACE_TYPE t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline void say(tBT_TRACE_TYPE t, const char* fmt, ...) {
  char text[Line::kCap];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  ScrLog(t, "%s", text);
}

// The packet bytes of a kernel buffer, as a reader.
inline ByteReader packet_reader(const BT_HDR* p_buf) {
  return p_buf != nullptr ? ByteReader(bt_hdr_data(p_buf), p_buf->len) : ByteReader();
}

// A reader over the same bytes as r, from r's start, moved on by off bytes
// (fails when off is past the end).
inline ByteReader reader_at(std::span<const uint8_t> whole, size_t off) {
  ByteReader r(whole);
  if (!r.skip(off)) r.fail();
  return r;
}

// Texts of the AV/C and AVRCP decoders are converted from their character set
// to UTF-8 into out (always ended with a NUL, cut on a whole character).
// Character sets: 0x006A UTF-8 and 3 ASCII are copied as they are (control
// bytes become '.'), 1015 UTF-16BE and 1017 UTF-32BE are converted; any other
// set is shown as its bytes, non-ASCII bytes as '.'. Returns the bytes written.
size_t text_to_utf8(std::span<const uint8_t> in, uint16_t charset, char* out, size_t out_size);

// Printable ASCII as itself, any other byte as '.'.
inline char printable(uint8_t b) { return (b >= 32 && b <= 126) ? static_cast<char>(b) : '.'; }

}  // namespace hvp::disp
