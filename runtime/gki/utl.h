// Decimal and dial-string helpers, the class-of-device editing rule and the
// buffer-freeing helper.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Leading spaces, then decimal digits to the end: 0..32767, else -1.
int16_t utl_str2int(const char* p_s);
// 0 when p_s begins with the upper-case pattern p_s1 (lower-case letters of
// p_s match), 1 when p_s ends first, -1 at the first mismatch.
int utl_strucmp(const char* p_s1, const char* p_s2);
// Decimal digits and a NUL (p_s holds 6 bytes); returns the digit count.
uint8_t utl_itoa(uint16_t i, char* p_s);
// 1 when every character is a digit or ';' (empty counts).
uint8_t utl_isintstr(const char* p_s);
// 1 when every character is one of 0-9 * # + ; A B C (empty counts).
uint8_t utl_isdialstr(const char* p_s);

// A change of the class of device.
struct tUTL_COD {
  uint8_t minor;     // byte-2 form: the top 6 bits
  uint8_t major;     // the low 5 bits
  uint16_t service;  // service-class bits 23-13 in the top 11 bits
};

enum : uint8_t {
  UTL_SET_COD_MAJOR_MINOR = 0x01,
  UTL_SET_COD_SERVICE_CLASS = 0x02,
  UTL_CLR_COD_SERVICE_CLASS = 0x04,
  UTL_SET_COD_ALL = 0x08,
  UTL_INIT_COD = 0x0A,
};

// The class-editing rule of utl_set_device_class: computes the new class from
// the current one. FALSE (out untouched) for an unknown command. The low 5
// bits of the change's service word are ignored, and cleared in *p_cod for
// commands 2, 4 and 8.
BOOLEAN utl_edit_device_class(const DEV_CLASS current, tUTL_COD* p_cod, uint8_t cmd, DEV_CLASS out);

// Frees *p when not null (GKI_freebuf) and sets it to null.
void utl_freebuf(void** p);
