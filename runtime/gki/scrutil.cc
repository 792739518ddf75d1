/*
 * Converts device addresses, classes of device and byte runs to and from hexadecimal text, decodes
 * backslash escapes and traces binary data to the log. The text readers share one digit decoder,
 * scru_hex_nibble, whose negative result marks a character that is no digit. The NUL-terminated
 * forms measure the text and hand it to their _n twins, which do the parsing and need no
 * terminator. Nothing is remembered between calls. The writers of hexadecimal text take no output
 * size, so the caller must provide the room.
 */
#include "runtime/gki/scrutil.h"

#include <cstdio>
#include <cstring>

#include "platform/log.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

const BD_ADDR bd_addr_any = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const BD_ADDR bd_addr_null = {0, 0, 0, 0, 0, 0};

void bdcpy(BD_ADDR a, const BD_ADDR b) { std::memcpy(a, b, BD_ADDR_LEN); }

int bdcmp(const BD_ADDR a, const BD_ADDR b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0 ? 0 : -1; }

// 0 means that the address is all 0xFF, so a result that tests as true means it is not.
int bdcmpany(const BD_ADDR a) { return bdcmp(a, bd_addr_any); }

void bdsetany(BD_ADDR a) { std::memset(a, 0xFF, BD_ADDR_LEN); }

void scru_flip_bda(BD_ADDR dst, const BD_ADDR src) {
  BD_ADDR tmp;  // dst may be src
  for (size_t i = 0; i < BD_ADDR_LEN; ++i) tmp[i] = src[BD_ADDR_LEN - 1 - i];
  std::memcpy(dst, tmp, BD_ADDR_LEN);
}

int scru_hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Scanning stops at limit, so a long text is not walked to its end.
size_t text_len(const char* p, size_t limit) { return p != nullptr ? strnlen(p, limit) : 0; }

// Reads exactly n bytes from 2n digits at p (len bytes readable).
bool read_digit_pairs(const char* p, size_t len, uint8_t* out, size_t n) {
  if (p == nullptr || len < 2 * n) return false;
  // Room for 16 bytes, so n must not exceed that; the callers pass the address and class lengths.
  uint8_t tmp[16];
  for (size_t i = 0; i < n; ++i) {
    int hi = scru_hex_nibble(p[2 * i]);
    int lo = scru_hex_nibble(p[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    tmp[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  // Copied only once every digit has passed, so a bad digit late in the text cannot leave out half
  // changed.
  std::memcpy(out, tmp, n);
  return true;
}

}  // namespace

BOOLEAN scru_ascii_2_uint_n(const char* p_ascii, size_t len, int width, void* p_value) {
  if (width != 1 && width != 2 && width != 4) return FALSE;
  if (p_ascii == nullptr) len = 0;
  uint64_t v = 0;
  for (size_t i = 0; i < len; ++i) {
    int d = scru_hex_nibble(p_ascii[i]);
    if (d < 0) return FALSE;
    v = (v << 4) | static_cast<uint64_t>(d);
    // Tested after each digit, while v has at most 36 bits, so the accumulator cannot wrap. The
    // value counts, not the digit count: "000000001" gives 1, "100000000" fails.
    if (v > 0xFFFFFFFFull) return FALSE;
  }
  // memcpy: the caller's storage need not be aligned for the width.
  if (width == 1) {
    // The cast keeps the low byte: "1FF" stores 0xFF.
    uint8_t x = static_cast<uint8_t>(v);
    std::memcpy(p_value, &x, 1);
  } else if (width == 2) {
    uint16_t x = static_cast<uint16_t>(v);
    std::memcpy(p_value, &x, 2);
  } else {
    uint32_t x = static_cast<uint32_t>(v);
    std::memcpy(p_value, &x, 4);
  }
  return TRUE;
}

BOOLEAN scru_ascii_2_uint(const char* p_ascii, int width, void* p_value) {
  return scru_ascii_2_uint_n(p_ascii, p_ascii != nullptr ? std::strlen(p_ascii) : 0, width, p_value);
}

BOOLEAN scru_ascii_2_bdaddr_n(const char* p_ascii, size_t len, BD_ADDR bd_addr) {
  return read_digit_pairs(p_ascii, len, bd_addr, BD_ADDR_LEN) ? TRUE : FALSE;
}

BOOLEAN scru_ascii_2_bdaddr(const char* p_ascii, BD_ADDR bd_addr) {
  return scru_ascii_2_bdaddr_n(p_ascii, text_len(p_ascii, 2 * BD_ADDR_LEN), bd_addr);
}

BOOLEAN scru_ascii_2_dev_class_n(const char* p_ascii, size_t len, DEV_CLASS dev_class) {
  return read_digit_pairs(p_ascii, len, dev_class, DEV_CLASS_LEN) ? TRUE : FALSE;
}

BOOLEAN scru_ascii_2_dev_class(const char* p_ascii, DEV_CLASS dev_class) {
  return scru_ascii_2_dev_class_n(p_ascii, text_len(p_ascii, 2 * DEV_CLASS_LEN), dev_class);
}

void scru_bdaddr_2_ascii(const BD_ADDR bd_addr, char* p_ascii) {
  scru_hex_2_ascii(bd_addr, BD_ADDR_LEN, p_ascii);
}

int scru_ascii_2_hex_n(const char* p_ascii, size_t len, int max_hex, uint8_t* p_hex) {
  if (p_ascii == nullptr || len == 0 || max_hex < 1) return 0;
  size_t digits = len < 2 * static_cast<size_t>(max_hex) ? len : 2 * static_cast<size_t>(max_hex);
  // A separate pass before any write, so a bad digit leaves p_hex untouched. Only digits that will
  // be used are checked: with max_hex 2, "1234Z" still gives 12 34.
  for (size_t i = 0; i < digits; ++i) {
    if (scru_hex_nibble(p_ascii[i]) < 0) return 0;
  }
  int count = 0;
  for (size_t i = 0; i < digits; i += 2) {
    int hi = scru_hex_nibble(p_ascii[i]);
    // An odd count pads on the right: "ABC" gives AB C0.
    int lo = i + 1 < digits ? scru_hex_nibble(p_ascii[i + 1]) : 0;
    p_hex[count++] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return count;
}

int scru_ascii_2_hex(const char* p_ascii, int max_hex, uint8_t* p_hex) {
  // max_hex is tested before the cast below, which would turn a negative value into a huge limit.
  if (p_ascii == nullptr || max_hex < 1) return 0;
  return scru_ascii_2_hex_n(p_ascii, text_len(p_ascii, 2 * static_cast<size_t>(max_hex)), max_hex, p_hex);
}

void scru_hex_2_ascii(const uint8_t* p_hex, int len, char* p_ascii) {
  int j = 0;
  for (int i = 0; i < len; ++i) {
    p_ascii[j++] = kUpperHex[p_hex[i] >> 4];
    p_ascii[j++] = kUpperHex[p_hex[i] & 0x0F];
  }
  p_ascii[j] = '\0';
}

void scru_hex_2_string(const uint8_t* p_hex, int len, char* p_ascii) {
  int j = 0;
  for (int i = 0; i < len; ++i) {
    p_ascii[j++] = '\\';
    p_ascii[j++] = 'x';
    p_ascii[j++] = kUpperHex[p_hex[i] >> 4];
    p_ascii[j++] = kUpperHex[p_hex[i] & 0x0F];
  }
  p_ascii[j] = '\0';
}

int scru_translate_and_copy_string(const char* p_in, char* p_out, size_t out_size) {
  if (p_out == nullptr || out_size == 0) return 0;
  if (p_in == nullptr || *p_in == '\0') {
    p_out[0] = '\0';
    return 1;
  }
  size_t n = 0;
  bool ordinary = false;
  // n goes on counting past out_size while the store is skipped, so the end can tell whether the
  // whole result fitted.
  auto put = [&](char c) {
    if (n < out_size) p_out[n] = c;
    ++n;
  };
  for (const char* p = p_in; *p != '\0';) {
    // The tests run left to right, so p[2] is read only after an 'x' and never lies beyond the
    // NUL.
    if (p[0] == '\\' && p[1] == 'x' && scru_hex_nibble(p[2]) >= 0) {
      int v = scru_hex_nibble(p[2]);
      p += 3;
      // The second digit is optional: "\x4G" gives the byte 0x04 and then an ordinary 'G'.
      if (scru_hex_nibble(*p) >= 0) v = (v << 4) | scru_hex_nibble(*p++);
      put(static_cast<char>(v));
    } else if (p[0] == '\\' && p[1] >= '0' && p[1] <= '9') {
      int v = p[1] - '0';
      p += 2;
      // At most two digits, read as decimal: "\65" gives 'A', while "\123" gives byte 12 and then
      // an ordinary '3'.
      if (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
      put(static_cast<char>(v));
    } else {
      // Only one character is taken, so a doubled backslash is no escape: the first is copied and
      // the second may still start a sequence.
      put(*p++);
      ordinary = true;
    }
  }
  // "ab" gives 3 bytes with its NUL, but "\x41\x42" gives exactly 2, so pure binary gains no extra
  // byte.
  if (ordinary) put('\0');
  // On 0 for lack of room, p_out already holds the first out_size bytes of the result.
  return n <= out_size ? static_cast<int>(n) : 0;
}

BOOLEAN scru_hci_flow_control_event(const BT_HDR* p_buf) {
  if (p_buf == nullptr || p_buf->event != 0x000E) return FALSE;
  hvp::ByteReader r(bt_hdr_data(p_buf), p_buf->len);
  r.skip(3);  // event code, parameter length, command credits
  uint16_t opcode = r.u16le();
  return r.ok() && opcode == 0 ? TRUE : FALSE;
}

void dumpbin(const uint8_t* p_data, int len) {
  if (p_data == nullptr || len < 1) return;
  // Written a nibble at a time: traces dump every data packet, and a
  // formatting call per byte was most of their cost.
  static constexpr char kHex[] = "0123456789abcdef";
  // The longest row takes 6 + 48 + 16 characters and a NUL, 71 bytes.
  char line[96];
  size_t k = 0;
  auto byte = [&](unsigned v) {
    line[k++] = kHex[(v >> 4) & 0xF];
    line[k++] = kHex[v & 0xF];
    line[k++] = ' ';
  };
  // Six blanks match the width of a row's "0010: " prefix, so the column numbers stand above their
  // bytes.
  for (int c = 0; c < 6; ++c) line[k++] = ' ';
  for (unsigned c = 0; c < 16; ++c) byte(c);
  line[k] = '\0';
  hvp_log_write(HVP_LOG_DEBUG, nullptr, line);
  for (int off = 0; off < len; off += 16) {
    int n = len - off < 16 ? len - off : 16;
    k = 0;
    // Four digits are shown, so the printed offset starts again at 0000 after 65536 bytes.
    const unsigned o = static_cast<unsigned>(off) & 0xFFFF;
    line[k++] = kHex[o >> 12];
    line[k++] = kHex[(o >> 8) & 0xF];
    line[k++] = kHex[(o >> 4) & 0xF];
    line[k++] = kHex[o & 0xF];
    line[k++] = ':';
    line[k++] = ' ';
    for (int i = 0; i < 16; ++i) {
      if (i < n) {
        byte(p_data[off + i]);
      } else {
        // Three blanks stand for each missing byte, which keeps the character column of a short
        // last row aligned.
        for (int s = 0; s < 3; ++s) line[k++] = ' ';
      }
    }
    for (int i = 0; i < n; ++i) {
      uint8_t b = p_data[off + i];
      line[k++] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
    }
    line[k] = '\0';
    hvp_log_write(HVP_LOG_DEBUG, nullptr, line);
  }
}

const uint8_t* scru_dump_hex(const uint8_t* p_data, const char* p_title, int len) {
  if (p_title != nullptr && *p_title != '\0') hvp_log_write(HVP_LOG_DEBUG, nullptr, p_title);
  dumpbin(p_data, len);
  return p_data;
}

void scr_process_peer_msg(BT_HDR* p_buf) {
  // The buffer is gone after this, so the caller must not touch p_buf again.
  if (p_buf != nullptr) GKI_freebuf(p_buf);
}
