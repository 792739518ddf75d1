/*
 * Parses and prints small decimal numbers, checks dial strings and prefixes, edits a class of
 * device and frees buffers. The functions are independent of each other and keep no state. Only
 * utl_str2int and utl_freebuf accept null pointers.
 */
#include "runtime/gki/utl.h"

#include <cstring>

#include "runtime/gki/gki.h"

namespace {
// Service-class bits 15-13 in byte 1 of a class of device.
constexpr uint8_t kServiceLo = 0xE0;
}  // namespace

int16_t utl_str2int(const char* p_s) {
  if (p_s == nullptr) return -1;
  while (*p_s == ' ') ++p_s;
  if (*p_s == '\0') return -1;
  int32_t val = 0;
  for (; *p_s != '\0'; ++p_s) {
    if (*p_s < '0' || *p_s > '9') return -1;
    val = val * 10 + (*p_s - '0');
    // Checked per digit, so val never exceeds 327679 and cannot overflow. Signs and trailing
    // spaces fail above.
    if (val > 32767) return -1;
  }
  return static_cast<int16_t>(val);
}

int utl_strucmp(const char* p_s1, const char* p_s2) {
  for (; *p_s1 != '\0'; ++p_s1, ++p_s2) {
    if (*p_s2 == '\0') return 1;
    char c = *p_s2;
    // Only p_s2 is folded, so a lower-case letter in the pattern never matches.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    if (c != *p_s1) return -1;
  }
  return 0;
}

uint8_t utl_itoa(uint16_t i, char* p_s) {
  // 65535 needs five digits. They are collected lowest first, 120 as 0, 2, 1, and reversed below.
  char digits[5];
  uint8_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + i % 10);
    i = static_cast<uint16_t>(i / 10);
  } while (i != 0);
  for (uint8_t k = 0; k < n; ++k) p_s[k] = digits[n - 1 - k];
  p_s[n] = '\0';
  return n;
}

uint8_t utl_isintstr(const char* p_s) {
  for (; *p_s != '\0'; ++p_s) {
    if (!((*p_s >= '0' && *p_s <= '9') || *p_s == ';')) return 0;
  }
  return 1;
}

uint8_t utl_isdialstr(const char* p_s) {
  for (; *p_s != '\0'; ++p_s) {
    char c = *p_s;
    if (!((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || c == ';' || c == 'A' || c == 'B' ||
          c == 'C'))
      return 0;
  }
  return 1;
}

BOOLEAN utl_edit_device_class(const DEV_CLASS current, tUTL_COD* p_cod, uint8_t cmd, DEV_CLASS out) {
  // Bytes 5A 22 0C split into service 0x5A20, major 0x02 and minor 0x0C.
  uint16_t service = static_cast<uint16_t>((current[0] << 8) | (current[1] & kServiceLo));
  uint8_t major = current[1] & 0x1F;
  uint8_t minor = current[2] & 0xFC;
  uint16_t change = p_cod->service & 0xFFE0;

  switch (cmd) {
    case UTL_SET_COD_MAJOR_MINOR:
      major = p_cod->major & 0x1F;
      minor = p_cod->minor & 0xFC;
      break;
    case UTL_SET_COD_SERVICE_CLASS:
      p_cod->service = change;
      service |= change;
      break;
    case UTL_CLR_COD_SERVICE_CLASS:
      p_cod->service = change;
      service &= static_cast<uint16_t>(~change);
      break;
    case UTL_SET_COD_ALL:
      p_cod->service = change;
      major = p_cod->major & 0x1F;
      minor = p_cod->minor & 0xFC;
      // Adds to the service bits already set, whereas UTL_INIT_COD replaces them: 0x5A00 with
      // change 0x2000 gives 0x7A00 here and 0x2000 there.
      service |= change;
      break;
    case UTL_INIT_COD:
      major = p_cod->major & 0x1F;
      minor = p_cod->minor & 0xFC;
      service = change;
      break;
    default:
      return FALSE;
  }
  // current has been read completely by now, so out may be the same array.
  out[0] = static_cast<uint8_t>(service >> 8);
  out[1] = static_cast<uint8_t>((service & kServiceLo) | major);
  out[2] = minor;  // format type 0
  return TRUE;
}

void utl_freebuf(void** p) {
  if (p != nullptr && *p != nullptr) {
    GKI_freebuf(*p);
    *p = nullptr;
  }
}
