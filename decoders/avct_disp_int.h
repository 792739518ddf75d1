// Tables and printers the AVCTP/AV-C decoder shares with the AVRCP metadata
// and browsing decoder. Every printer reads through the byte reader it is
// given and moves it past what it printed.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/byte_io.h"

// Longest text copied from a packet, in bytes of its own character set.
constexpr int AVCT_DISP_MAX_TEXT = 500;
// Room for that text in UTF-8: a UTF-16 unit can need 3 bytes.
constexpr int AVCT_DISP_TEXT_BUF = 3 * AVCT_DISP_MAX_TEXT / 2 + 4;

const char* GetMetaEventDescr(uint8_t event);
const char* GetStatusCode(uint8_t status);
const char* avct_disp_player_attr_name(uint8_t attr);
const char* avct_disp_player_value_name(uint8_t attr, uint8_t value);
extern const char* const avct_disp_feature_str[67];

void avct_disp_uid(hvp::ByteReader& r, const char* label, tBT_TRACE_TYPE trace);
void Disp32(tBT_TRACE_TYPE trace, hvp::ByteReader& r, const char* label);
// The `len` bytes at r as text in the character set, at most
// AVCT_DISP_MAX_TEXT of them converted into out (AVCT_DISP_TEXT_BUF bytes);
// the reader moves past all len bytes, or fails when fewer are left.
void avct_disp_text(hvp::ByteReader& r, uint16_t len, uint16_t charset, char (&out)[AVCT_DISP_TEXT_BUF]);
// A 2-byte length, then the text in the character set; the reader moves past
// length + 2 bytes.
void avct_disp_str(const char* label, hvp::ByteReader& r, tBT_TRACE_TYPE trace, uint16_t charset);
void avctdisp_trace_player_setting(uint8_t num_attr, hvp::ByteReader r, int count, tBT_TRACE_TYPE trace);

// Part of the metadata and browsing decoder.
void avctdisp_vendor(hvp::ByteReader operands, int count, uint8_t code, tBT_TRACE_TYPE trace, uint8_t avct_pkt_type);
void avctdisp_browse(hvp::ByteReader pdu, int len, uint8_t cr, tBT_TRACE_TYPE trace);
// "%s" dump through the hex dumper, with a title line when label is set.
void avct_disp_dump(hvp::ByteReader r, const char* label, int n);
