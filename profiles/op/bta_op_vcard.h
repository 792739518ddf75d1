// The vObject codec, instantiated for vCard 2.1 and 3.0: property records to
// card text and back. Values travel as given: the builder writes them
// unchanged, the parser points into the caller's text and leaves folded lines
// and quoted-printable soft breaks inside the value.
#pragma once

#include <cstdint>

// Object push formats; mask bit n-1 for format n, bit 6 for any other.
using tBTA_OP_FMT = uint8_t;
constexpr tBTA_OP_FMT BTA_OP_VCARD21_FMT = 1;
constexpr tBTA_OP_FMT BTA_OP_VCARD30_FMT = 2;
constexpr tBTA_OP_FMT BTA_OP_VCAL_FMT = 3;
constexpr tBTA_OP_FMT BTA_OP_ICAL_FMT = 4;
constexpr tBTA_OP_FMT BTA_OP_VNOTE_FMT = 5;
constexpr tBTA_OP_FMT BTA_OP_VMSG_FMT = 6;
constexpr tBTA_OP_FMT BTA_OP_OTHER_FMT = 0xFF;
using tBTA_OP_FMT_MASK = uint8_t;

using tBTA_OP_STATUS = uint8_t;
constexpr tBTA_OP_STATUS BTA_OP_OK = 0;
constexpr tBTA_OP_STATUS BTA_OP_FAIL = 1;
constexpr tBTA_OP_STATUS BTA_OP_MEM = 2;  // the buffer is too small

// Property indexes of bta_op_vcard_tbl.
enum : uint16_t {
  BTA_OP_VCARD_ADR = 1,
  BTA_OP_VCARD_EMAIL = 2,
  BTA_OP_VCARD_FN = 3,
  BTA_OP_VCARD_NOTE = 4,
  BTA_OP_VCARD_NICKNAME = 5,
  BTA_OP_VCARD_N = 6,
  BTA_OP_VCARD_ORG = 7,
  BTA_OP_VCARD_TEL = 8,
  BTA_OP_VCARD_TITLE = 9,
  BTA_OP_VCARD_URL = 10,
  BTA_OP_VCARD_UID = 11,
  BTA_OP_VCARD_BDAY = 12,
  BTA_OP_VCARD_PHOTO = 13,
  BTA_OP_VCARD_SOUND = 14,
  BTA_OP_VCARD_CALL = 15,
};

// Parameter word: bits 0-2 the ENCODING index, bits 3-7 the CHARSET index,
// bit 8 + i - 1 for entry i of the property's TYPE table.
constexpr uint32_t BTA_OP_ENC_MASK = 0x07;
constexpr uint32_t BTA_OP_CHARSET_SHIFT = 3;
constexpr uint32_t BTA_OP_CHARSET_MASK = 0xF8;
constexpr uint32_t BTA_OP_TYPE_SHIFT = 8;

enum : uint8_t { BTA_OP_ENC_QP = 1, BTA_OP_ENC_8BIT = 2, BTA_OP_ENC_B = 3, BTA_OP_ENC_BASE64 = 4 };
constexpr uint8_t BTA_OP_CHARSET_UTF8 = 16;
constexpr uint8_t BTA_OP_CHARSET_ISO_8859_1 = 6;

// TYPE bits (parameter word bits) of the typed properties.
constexpr uint32_t bta_op_type_bit(unsigned entry) { return 1u << (BTA_OP_TYPE_SHIFT + entry - 1); }
constexpr uint32_t BTA_OP_ADR_DOM = bta_op_type_bit(1), BTA_OP_ADR_INTL = bta_op_type_bit(2),
                   BTA_OP_ADR_POSTAL = bta_op_type_bit(3), BTA_OP_ADR_PARCEL = bta_op_type_bit(4),
                   BTA_OP_ADR_HOME = bta_op_type_bit(5), BTA_OP_ADR_WORK = bta_op_type_bit(6);
constexpr uint32_t BTA_OP_EMAIL_PREF = bta_op_type_bit(1), BTA_OP_EMAIL_INTERNET = bta_op_type_bit(2),
                   BTA_OP_EMAIL_X400 = bta_op_type_bit(3);
constexpr uint32_t BTA_OP_TEL_PREF = bta_op_type_bit(1), BTA_OP_TEL_WORK = bta_op_type_bit(2),
                   BTA_OP_TEL_HOME = bta_op_type_bit(3), BTA_OP_TEL_VOICE = bta_op_type_bit(4),
                   BTA_OP_TEL_FAX = bta_op_type_bit(5), BTA_OP_TEL_MSG = bta_op_type_bit(6),
                   BTA_OP_TEL_CELL = bta_op_type_bit(7), BTA_OP_TEL_PAGER = bta_op_type_bit(8);
constexpr uint32_t BTA_OP_PHOTO_URI = bta_op_type_bit(1), BTA_OP_PHOTO_URL = bta_op_type_bit(2),
                   BTA_OP_PHOTO_JPEG = bta_op_type_bit(3), BTA_OP_PHOTO_GIF = bta_op_type_bit(4);

struct tBTA_OP_PROP {
  uint8_t* p_data = nullptr;  // builder: the value to write; parser: into the parsed text
  uint32_t parameters = 0;
  uint16_t name = 0;  // property index (1..15); 0 ends the list
  uint16_t len = 0;
  uint8_t* p_param = nullptr;  // raw parameter text, written (builder) or found (parser)
  uint16_t param_len = 0;
};

// One TYPE (or ENCODING, CHARSET) table entry: the text and its length + 1.
struct tBTA_OP_PARAM_ENTRY {
  const char* p_name;
  uint8_t len;
};

struct tBTA_OP_PROP_ENTRY {
  const char* p_name;
  const tBTA_OP_PARAM_ENTRY* p_types;  // count entry first, or null
  uint8_t len;                         // name length + 3
};

struct tBTA_OP_FILTER_TBL {
  const uint32_t* p_mask;
  uint8_t count;
};

struct tBTA_OP_OBJ_DESC {
  const tBTA_OP_PROP_ENTRY* p_tbl;  // count entry first
  uint8_t version;                  // 1 vCard 2.1, 2 vCard 3.0
  const char* p_begin;
  const char* p_end;
  uint8_t begin_len;
  uint8_t end_len;
  uint8_t min_len;
  const tBTA_OP_FILTER_TBL* p_filter;
};

extern const tBTA_OP_PROP_ENTRY bta_op_vcard_tbl[];
extern const tBTA_OP_OBJ_DESC bta_op_vcard_21_bld, bta_op_vcard_30_bld, bta_op_vcard_21_prs, bta_op_vcard_30_prs;

// Builds a card of the format (1 vCard 2.1, 2 vCard 3.0) into p_card; *p_len
// is the buffer size on entry and the length written on return. The calling
// thread's filter mask (BTA_OpSetCardPropFilterMask) selects the properties.
tBTA_OP_STATUS BTA_OpBuildCard(uint8_t* p_card, uint16_t* p_len, tBTA_OP_FMT fmt, const tBTA_OP_PROP* p_prop,
                               uint8_t num_prop);

// Parses a vCard 2.1 or 3.0 text into at most *p_num_prop records, which
// point into p_card; *p_num_prop becomes the number filled.
tBTA_OP_STATUS BTA_OpParseCard(tBTA_OP_PROP* p_prop, uint8_t* p_num_prop, uint8_t* p_card, uint16_t len);

// Copies the value of the first record named p_name (matched whole, without
// regard to case) into p_value, at most *p_len bytes (no terminator added);
// *p_len becomes the length copied. Returns 0, BTA_OP_MEM when the value was
// cut to fit, 1 when no record matches.
tBTA_OP_STATUS BTA_OpGetCardProperty(uint8_t* p_value, uint16_t* p_len, const tBTA_OP_PROP* p_prop, uint8_t num_prop,
                                     const char* p_name);

// Sets the property filter mask (phonebook property bits; 0 switches it off)
// for the builds of the calling thread only: the phonebook's database task
// sets it for its pulls, and the object push builds on other threads stay
// whole.
void BTA_OpSetCardPropFilterMask(uint32_t mask);

// The generic builder and parser; the builder takes its filter mask.
tBTA_OP_STATUS bta_op_build_obj(const tBTA_OP_OBJ_DESC* p_desc, uint8_t* p_buf, uint16_t* p_len,
                                const tBTA_OP_PROP* p_prop, uint8_t num_prop, uint32_t filter_mask);
tBTA_OP_STATUS bta_op_parse_obj(const tBTA_OP_OBJ_DESC* p_desc, tBTA_OP_PROP* p_prop, uint8_t* p_num_prop,
                                uint8_t* p_data, uint16_t len);
void bta_op_set_prop_filter_mask(uint32_t mask);
uint32_t bta_op_get_prop_filter_mask();

// Case-insensitive compare of up to n characters, stopping at the end of p1.
int bta_op_strnicmp(const char* p1, const char* p2, uint16_t n);
// The property table's name of an index, or null.
const char* bta_op_vcard_prop_name(uint16_t index);
