// Byte reader and the hexadecimal text readers on arbitrary input: nothing may
// read past the input, and a reader that fails must leave its output alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/gki/byte_io.h"
#include "runtime/gki/scrutil.h"
#include "runtime/gki/utl.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void reader_ops(const uint8_t* data, size_t size) {
  hvp::ByteReader r(data, size);
  while (!r.empty() && r.ok()) {
    uint8_t op = r.u8();
    switch (op % 12) {
      case 0: r.u16le(); break;
      case 1: r.u16be(); break;
      case 2: r.u24le(); break;
      case 3: r.u32be(); break;
      case 4: r.u64le(); break;
      case 5: {
        uint8_t out[16];
        r.bytes(out, op % 17);
        break;
      }
      case 6: {
        uint8_t out[6];
        r.bytes_reversed(out, 6);
        break;
      }
      case 7: {
        hvp::ByteReader s = r.sub(op >> 4);
        while (s.ok() && !s.empty()) s.u8();
        break;
      }
      case 8: r.skip(op >> 3); break;
      case 9: {
        auto v = r.view(op >> 5);
        for (uint8_t b : v) (void)b;
        break;
      }
      case 10: {
        size_t before = r.remaining();
        uint32_t v = r.u32le();
        check(r.ok() ? r.remaining() == before - 4 : v == 0);
        break;
      }
      default: r.u8(); break;
    }
    check(r.pos() <= size);
  }
}

void text_readers(const uint8_t* data, size_t size) {
  // An exact-size copy without a NUL: the _n forms must stay inside it.
  std::vector<char> exact(data, data + size);
  const char* t = exact.data();

  BD_ADDR a = {1, 2, 3, 4, 5, 6};
  if (!scru_ascii_2_bdaddr_n(t, size, a)) check(a[0] == 1 && a[5] == 6);
  DEV_CLASS c = {7, 8, 9};
  if (!scru_ascii_2_dev_class_n(t, size, c)) check(c[0] == 7 && c[2] == 9);
  uint32_t u = 0xA5A5A5A5;
  if (!scru_ascii_2_uint_n(t, size, 4, &u)) check(u == 0xA5A5A5A5);
  uint8_t u8 = 0;
  scru_ascii_2_uint_n(t, size, 1, &u8);
  uint8_t hex[32];
  int n = scru_ascii_2_hex_n(t, size, sizeof hex, hex);
  check(n >= 0 && n <= static_cast<int>(sizeof hex) && static_cast<size_t>(n) <= (size + 1) / 2);

  // NUL-terminated forms over the same bytes.
  std::vector<char> z(data, data + size);
  z.push_back('\0');
  scru_ascii_2_bdaddr(z.data(), a);
  scru_ascii_2_dev_class(z.data(), c);
  scru_ascii_2_uint(z.data(), 2, &u);
  scru_ascii_2_hex(z.data(), sizeof hex, hex);
  char out[64];
  int m = scru_translate_and_copy_string(z.data(), out, sizeof out);
  check(m >= 0 && m <= static_cast<int>(sizeof out));
  utl_str2int(z.data());
  utl_isdialstr(z.data());
  utl_isintstr(z.data());
  utl_strucmp("AT+CHUP", z.data());

  // Round trip: an address read back as text gives the same digits.
  if (scru_ascii_2_bdaddr_n(t, size, a)) {
    char text[13];
    scru_bdaddr_2_ascii(a, text);
    BD_ADDR b;
    check(scru_ascii_2_bdaddr(text, b) && bdcmp(a, b) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  reader_ops(data, size);
  text_readers(data, size);
  return 0;
}
