// Bounds-checked reading and writing of wire bytes. Every parser and builder
// of outside data goes through these: a read or write past the end sets a
// sticky error, returns zeros and touches nothing outside the buffer. A
// reader that has failed stands at its end, so that a walk which loops on
// what remains ends even where it does not ask ok().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace hvp {

class ByteReader {
 public:
  ByteReader() = default;
  ByteReader(const uint8_t* data, size_t len) : data_(data), len_(data != nullptr ? len : 0) {}
  explicit ByteReader(std::span<const uint8_t> s) : ByteReader(s.data(), s.size()) {}

  bool ok() const { return ok_; }
  size_t remaining() const { return len_ - pos_; }
  size_t pos() const { return pos_; }
  bool empty() const { return remaining() == 0; }
  // True when n more bytes can be read; does not set the error.
  bool has(size_t n) const { return ok_ && n <= remaining(); }

  uint8_t u8() {
    const uint8_t* p = take(1);
    return p != nullptr ? p[0] : 0;
  }
  uint16_t u16le() {
    const uint8_t* p = take(2);
    return p != nullptr ? static_cast<uint16_t>(p[0] | (p[1] << 8)) : 0;
  }
  uint16_t u16be() {
    const uint8_t* p = take(2);
    return p != nullptr ? static_cast<uint16_t>((p[0] << 8) | p[1]) : 0;
  }
  uint32_t u24le() {
    const uint8_t* p = take(3);
    return p != nullptr ? (p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16)) : 0;
  }
  uint32_t u24be() {
    const uint8_t* p = take(3);
    return p != nullptr ? ((static_cast<uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2]) : 0;
  }
  uint32_t u32le() {
    const uint8_t* p = take(4);
    return p != nullptr ? (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24)) : 0;
  }
  uint32_t u32be() {
    const uint8_t* p = take(4);
    return p != nullptr ? ((static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]) : 0;
  }
  uint64_t u64le() {
    uint64_t lo = u32le();
    uint64_t hi = u32le();
    return ok_ ? (lo | (hi << 32)) : 0;
  }
  uint64_t u64be() {
    uint64_t hi = u32be();
    uint64_t lo = u32be();
    return ok_ ? ((hi << 32) | lo) : 0;
  }
  // Copies n bytes in wire order; on error out is zero-filled.
  bool bytes(uint8_t* out, size_t n) {
    const uint8_t* p = take(n);
    if (p == nullptr) {
      if (out != nullptr && n != 0) std::memset(out, 0, n);
      return false;
    }
    if (n != 0) std::memcpy(out, p, n);
    return true;
  }
  // Copies n bytes reversing their order (HCI wire order <-> memory order of
  // addresses, classes and keys).
  bool bytes_reversed(uint8_t* out, size_t n) {
    const uint8_t* p = take(n);
    if (p == nullptr) {
      if (out != nullptr && n != 0) std::memset(out, 0, n);
      return false;
    }
    for (size_t i = 0; i < n; ++i) out[i] = p[n - 1 - i];
    return true;
  }
  // A view of the next n bytes (empty on error).
  std::span<const uint8_t> view(size_t n) {
    const uint8_t* p = take(n);
    return p != nullptr ? std::span<const uint8_t>(p, n) : std::span<const uint8_t>();
  }
  std::span<const uint8_t> rest() { return view(remaining()); }
  bool skip(size_t n) { return take(n) != nullptr || n == 0; }
  // A reader over the next n bytes, which this reader skips.
  ByteReader sub(size_t n) {
    const uint8_t* p = take(n);
    if (p == nullptr) {
      ByteReader bad;
      bad.ok_ = false;
      return bad;
    }
    return ByteReader(p, n);
  }
  void fail() {
    ok_ = false;
    pos_ = len_;
  }

 private:
  const uint8_t* take(size_t n) {
    if (!ok_ || n > remaining()) {
      fail();
      return nullptr;
    }
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
  size_t pos_ = 0;
  bool ok_ = true;
};

class ByteWriter {
 public:
  ByteWriter(uint8_t* data, size_t cap) : data_(data), cap_(data != nullptr ? cap : 0) {}
  explicit ByteWriter(std::span<uint8_t> s) : ByteWriter(s.data(), s.size()) {}

  bool ok() const { return ok_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return cap_ - pos_; }
  uint8_t* data() const { return data_; }
  std::span<const uint8_t> written() const { return {data_, pos_}; }

  void u8(uint8_t v) {
    if (uint8_t* p = take(1)) p[0] = v;
  }
  void u16le(uint16_t v) {
    if (uint8_t* p = take(2)) {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
    }
  }
  void u16be(uint16_t v) {
    if (uint8_t* p = take(2)) {
      p[0] = static_cast<uint8_t>(v >> 8);
      p[1] = static_cast<uint8_t>(v);
    }
  }
  void u24le(uint32_t v) {
    if (uint8_t* p = take(3)) {
      p[0] = static_cast<uint8_t>(v);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v >> 16);
    }
  }
  void u24be(uint32_t v) {
    if (uint8_t* p = take(3)) {
      p[0] = static_cast<uint8_t>(v >> 16);
      p[1] = static_cast<uint8_t>(v >> 8);
      p[2] = static_cast<uint8_t>(v);
    }
  }
  void u32le(uint32_t v) {
    if (uint8_t* p = take(4)) {
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
  void u32be(uint32_t v) {
    if (uint8_t* p = take(4)) {
      for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
    }
  }
  void u64le(uint64_t v) {
    u32le(static_cast<uint32_t>(v));
    u32le(static_cast<uint32_t>(v >> 32));
  }
  void u64be(uint64_t v) {
    u32be(static_cast<uint32_t>(v >> 32));
    u32be(static_cast<uint32_t>(v));
  }
  void bytes(const uint8_t* src, size_t n) {
    if (uint8_t* p = take(n); p != nullptr && n != 0) std::memcpy(p, src, n);
  }
  void bytes(std::span<const uint8_t> s) { bytes(s.data(), s.size()); }
  void bytes_reversed(const uint8_t* src, size_t n) {
    if (uint8_t* p = take(n)) {
      for (size_t i = 0; i < n; ++i) p[i] = src[n - 1 - i];
    }
  }
  // Writes the text and pads with zeros to exactly n bytes (cut when longer).
  void text_fixed(std::string_view s, size_t n) {
    if (uint8_t* p = take(n); p != nullptr && n != 0) {
      size_t k = s.size() < n ? s.size() : n;
      std::memcpy(p, s.data(), k);
      std::memset(p + k, 0, n - k);
    }
  }
  void zeros(size_t n) {
    if (uint8_t* p = take(n); p != nullptr && n != 0) std::memset(p, 0, n);
  }
  // Reserves n bytes to fill later (length fields); null on error.
  uint8_t* reserve(size_t n) { return take(n); }
  void fail() { ok_ = false; }

 private:
  uint8_t* take(size_t n) {
    if (!ok_ || n > remaining()) {
      ok_ = false;
      return nullptr;
    }
    uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  uint8_t* data_;
  size_t cap_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace hvp
