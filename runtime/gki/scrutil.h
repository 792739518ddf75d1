// Device-address helpers, hexadecimal text <-> bytes, and the hex dump.
// The text readers check every character and never read past the text: a
// short or non-hexadecimal text fails and leaves the output unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

extern const BD_ADDR bd_addr_any;   // ff:ff:ff:ff:ff:ff
extern const BD_ADDR bd_addr_null;  // 00:00:00:00:00:00

void bdcpy(BD_ADDR a, const BD_ADDR b);
// 0 when equal, -1 otherwise (no ordering).
int bdcmp(const BD_ADDR a, const BD_ADDR b);
int bdcmpany(const BD_ADDR a);
void bdsetany(BD_ADDR a);
// Reverses the six bytes (memory order <-> HCI wire order).
void scru_flip_bda(BD_ADDR dst, const BD_ADDR src);

// The value of one hexadecimal digit, or -1.
int scru_hex_nibble(char c);

// Reads the whole text as a hexadecimal number (null or empty = 0) and stores
// it as u8/u16/u32 for width 1/2/4 (higher digits dropped for the narrower
// widths). FALSE, storing nothing, for another width, a non-hexadecimal
// character or a value above 32 bits.
BOOLEAN scru_ascii_2_uint(const char* p_ascii, int width, void* p_value);
BOOLEAN scru_ascii_2_uint_n(const char* p_ascii, size_t len, int width, void* p_value);

// 12 hexadecimal digits, most significant byte first. FALSE, leaving the
// address unchanged, for fewer digits or a non-hexadecimal one; text after
// the twelfth digit is not read.
BOOLEAN scru_ascii_2_bdaddr(const char* p_ascii, BD_ADDR bd_addr);
BOOLEAN scru_ascii_2_bdaddr_n(const char* p_ascii, size_t len, BD_ADDR bd_addr);
// The same with 6 digits into a class of device.
BOOLEAN scru_ascii_2_dev_class(const char* p_ascii, DEV_CLASS dev_class);
BOOLEAN scru_ascii_2_dev_class_n(const char* p_ascii, size_t len, DEV_CLASS dev_class);

// 12 upper-case hexadecimal digits and a NUL (13 bytes).
void scru_bdaddr_2_ascii(const BD_ADDR bd_addr, char* p_ascii);

// Digit pairs to bytes until the text ends or max_hex bytes are written; a
// last lone digit gives its byte's high nibble. Returns the count; 0 for an
// empty text, max_hex below 1 or a non-hexadecimal character (nothing written).
int scru_ascii_2_hex(const char* p_ascii, int max_hex, uint8_t* p_hex);
int scru_ascii_2_hex_n(const char* p_ascii, size_t len, int max_hex, uint8_t* p_hex);

// Two upper-case digits per byte then a NUL (2 * len + 1 bytes).
void scru_hex_2_ascii(const uint8_t* p_hex, int len, char* p_ascii);
// "\xHH" per byte then a NUL (4 * len + 1 bytes).
void scru_hex_2_string(const uint8_t* p_hex, int len, char* p_ascii);

// Copies the text replacing \x with one or two hexadecimal digits and \ with
// one or two decimal digits by the byte they give; other backslash sequences
// stand as they are. A NUL is written (and counted) only when the text held
// ordinary characters. Returns the bytes written; a null or empty text gives
// an empty string and 1. Writes at most out_size bytes (0 when that is not
// enough for the result: nothing is cut silently).
int scru_translate_and_copy_string(const char* p_in, char* p_out, size_t out_size);

// 1 for an HCI Command Complete (event 0x000E) carrying opcode 0.
BOOLEAN scru_hci_flow_control_event(const BT_HDR* p_buf);

// Hex dump at debug priority: header, then 16 bytes per line with offsets
// and the printable characters.
void dumpbin(const uint8_t* p_data, int len);
// The title line (when not empty) then the dump; returns p_data.
const uint8_t* scru_dump_hex(const uint8_t* p_data, const char* p_title, int len);

// Frees the buffer (nothing else reads peer messages).
void scr_process_peer_msg(BT_HDR* p_buf);
