// The imaging XML documents: name and child tables, the records, the
// parse buffer with its callback and fill steps, and the element writers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "xml/xml_api.h"

// Name ids: index in bip_xp_ttbl. 1..6 roots (and document kinds), 7..15
// elements, 16..36 attributes, 37 not allowed where it stands.
enum : uint8_t {
  BIP_XP_ATT_DESC = 1,
  BIP_XP_IMG_CAPS = 2,
  BIP_XP_IMG_DESC = 3,
  BIP_XP_IMG_HDL_DESC = 4,
  BIP_XP_IMG_PROPS = 5,
  BIP_XP_IMG_LIST = 6,
  BIP_XP_ATTACHMENT = 7,
  BIP_XP_ATT_FORMATS = 8,
  BIP_XP_IMAGE = 9,
  BIP_XP_IMG_FORMATS = 10,
  BIP_XP_NATIVE = 11,
  BIP_XP_VARIANT = 12,
  BIP_XP_DPOF = 13,
  BIP_XP_FILTER = 14,
  BIP_XP_PREF_FMT = 15,
  BIP_XP_CHARSET = 16,
  BIP_XP_CONTENT_TYPE = 17,
  BIP_XP_CREATED = 18,
  BIP_XP_ENCODING = 19,
  BIP_XP_MODIFIED = 20,
  BIP_XP_MAXSIZE = 21,
  BIP_XP_NAME = 22,
  BIP_XP_PIXEL = 23,
  BIP_XP_SIZE = 24,
  BIP_XP_TRANSFORMATION = 25,
  BIP_XP_HANDLE = 26,
  BIP_XP_FRIENDLY_NAME = 27,
  BIP_XP_TYPE = 28,
  BIP_XP_CHAR_STAMP = 29,
  BIP_XP_INDEX_PRINT = 30,
  BIP_XP_MULTI_PRINT = 31,
  BIP_XP_NUM_SETS = 32,
  BIP_XP_SPECIFIC_SIZE = 33,
  BIP_XP_STD_PRINT = 34,
  BIP_XP_TRIMMING = 35,
  BIP_XP_VERSION = 36,
  BIP_XP_UNKNOWN = 37,
  BIP_XP_END_EMPTY = 39,
  BIP_XP_END_TAG = 40,
};
constexpr uint8_t BIP_XP_CONT = 0x80;

struct tBIP_XP_NAME {
  const char* p_name;
  uint8_t len;
};
extern const tBIP_XP_NAME bip_xp_ttbl[39];
// Allowed child ids by parent id (0 = document level), each list ended by 0.
extern const uint8_t* const bip_xp_ptbl[16];
extern const char* const bip_trns_array[3];

struct tBIP_PIXEL {
  uint16_t w1;
  uint16_t h1;
  uint16_t w2;
  uint16_t h2;
};

struct tBIP_IMG_DESC {
  uint32_t size;
  tBIP_PIXEL pixel;
  char encoding[10];
  uint8_t transformation;  // 0 none, 1 stretch, 2 fill, 3 crop
};

enum : uint8_t {
  BIP_FILTER_CREATED = 0x02,
  BIP_FILTER_MODIFIED = 0x04,
  BIP_FILTER_ENCODING = 0x10,
  BIP_FILTER_PIXEL = 0x20,
};

struct tBIP_IMG_HDL_DESC {
  tBIP_PIXEL pixel;
  uint8_t flags;
  char created_from[17];
  char created_to[17];
  char modified_from[17];
  char modified_to[17];
  char encoding[11];
};

enum : uint8_t {
  BIP_ATT_CREATED = 0x02,
  BIP_ATT_CONTENT_TYPE = 0x10,
  BIP_ATT_CHARSET = 0x20,
  BIP_ATT_NAME = 0x40,
};

struct tBIP_ATT_DESC {
  uint32_t size;
  uint8_t present;
  char content_type[21];
  char charset[11];
  char name[201];
  char created[17];
};

struct tBIP_ATTACHMENT {
  uint32_t size;
  char content_type[21];
  char charset[11];
  char name[201];
  char created[17];
  char modified[17];
};

struct tBIP_ATT_FMT {
  char content_type[21];
  char charset[11];
};

struct tBIP_IMG_ENTRY {
  char handle[8];
  char created[17];
  char modified[17];
};

struct tBIP_IMG_LIST {
  uint16_t count;
  tBIP_IMG_HDL_DESC filter;
  tBIP_IMG_ENTRY* p_entries;
};

// Parsed images listing; the entries follow the record in the caller's buffer.
struct tBIP_LIST_DATA {
  uint8_t count;
  tBIP_IMG_ENTRY* p_entries;
};

struct tBIP_IMG_PROPS {
  tBIP_IMG_DESC native;
  tBIP_IMG_DESC* p_variant;
  tBIP_ATTACHMENT* p_attach;
  char handle[8];
  char friendly_name[21];
  uint8_t num_variant;
  uint8_t num_attach;
};

enum : uint8_t {
  BIP_CAPS_PREF_FMT = 0x01,
  BIP_CAPS_FILTER = 0x02,
  BIP_CAPS_DPOF = 0x04,
};

struct tBIP_IMAGING_CAPS {
  tBIP_IMG_DESC preferred;
  tBIP_IMG_DESC* p_image_fmt;
  tBIP_ATT_FMT* p_att_fmt;
  uint8_t filter_created;
  uint8_t filter_modified;
  uint8_t filter_encoding;
  uint8_t filter_pixel;
  uint8_t flags;
  uint8_t num_image_fmt;
  uint8_t num_att_fmt;
  uint8_t standard_print;
  uint8_t index_print;
  uint8_t multiple_image_print;
  uint8_t specific_size_print;
  uint8_t number_sets;
  uint8_t character_stamp;
  uint8_t trimming;
};

struct tBIP_XP_ITEM {
  tXML_STR value;  // null and 0 for elements and markers
  uint8_t id;
  uint8_t depth;
};

// Kept text of a cut statement: the whole holding area, so that the longest
// imaging element (an attachment with a 200-character name) survives a cut.
constexpr uint16_t BIP_XP_LAST_BFR_SIZE = XML_HOLD_SIZE;

struct tBIP_XP_CB {
  tBIP_XP_ITEM* p_items;
  uint8_t count;
  uint8_t max;
  uint8_t kind;
  uint8_t root_closed;
  uint32_t spare;
  tXML_MUL_STATE st;
  uint8_t last_bfr[BIP_XP_LAST_BFR_SIZE];
};

// Makes a parse buffer in place (the caller owns its memory).
void bip_xp_init_cb(tBIP_XP_CB* p_cb);
// Frees what the XML working area `*p_wa` holds and makes it a new parse
// buffer in a kernel buffer; null (and the area empty) when none is free.
tBIP_XP_CB* bip_xp_init(void** p_wa);

// Parses one piece and fills the record of the document's kind into the
// caller's buffer `p_out` of `out_len` bytes (the record, then its arrays).
// `p_items` holds `max_items` items for each pass. Returns the result of
// the last pass.
tXML_RESULT bip_xp_parse(tBIP_XP_CB* p_cb, uint8_t* p_text, uint16_t len, tBIP_XP_ITEM* p_items, uint8_t max_items,
                         void* p_out, size_t out_len);

// Traces each piece the parser is given, line by line (debug level).
void bip_int_trace_xml(const uint8_t* p_text, uint16_t len);

// The callback of the parse buffer (user data = the tBIP_XP_CB).
uint8_t bip_xml_cback(tXML_EVENT event, tXML_EVENT_DATA* p_data, void* p_usr_data);

// Builder options of the element writers.
enum : uint8_t {
  BIP_BLD_PIX_REQ = 0x01,
  BIP_BLD_PIX_RANGE = 0x02,
  BIP_BLD_PIX_EMPTY = 0x04,
  BIP_BLD_SIZE = 0x08,
};

constexpr uint8_t BIP_BLD_FAIL = 8;
constexpr uint8_t BIP_RSP_OK = 0x20;
constexpr uint8_t BIP_RSP_CONTINUE = 0x10;

// Write the attributes of an opened element and close it with "/>", within
// [*pp, p_end); 0x20, or 8 with *pp set back to where they started.
uint8_t bip_bld_img_desc_elm(char** pp, const char* p_end, const tBIP_IMG_DESC* p_desc, uint8_t options);
uint8_t bip_bld_image_fmt_elm(char** pp, const char* p_end, const tBIP_IMG_DESC* p_desc, uint8_t options);

// Header documents written as text into [p, p + room); the length written
// (0 when nothing was to be written) into *p_len. Result as for the packet
// builders: 0x20, or 8 when the record cannot be written.
uint8_t bip_xml_img_descriptor(char* p, uint16_t room, const tBIP_IMG_DESC* p_desc, uint8_t options, uint16_t* p_len);
uint8_t bip_xml_img_hdl_desc(char* p, uint16_t room, const tBIP_IMG_HDL_DESC* p_desc, uint16_t* p_len);
uint8_t bip_xml_att_desc(char* p, uint16_t room, const tBIP_ATT_DESC* p_desc, uint16_t* p_len);

// The header documents into an Img-Description header (0x71) of the packet
// being assembled; 0x20, or 8 when the record cannot be written or the
// packet has no room (nothing is added then).
uint8_t bip_bld_img_descriptor(BT_HDR* p_pkt, const tBIP_IMG_DESC* p_desc, uint8_t options);
void bip_bld_img_hdl_desc(BT_HDR* p_pkt, const tBIP_IMG_HDL_DESC* p_desc);
void bip_bld_att_desc(BT_HDR* p_pkt, const tBIP_ATT_DESC* p_desc);

// Body documents across packets: the builder writes into [p, p + room) and
// keeps its place in *p_next (start with 0). 0x20 when complete, 0x10 when
// the room ran out (call again with the next body), 8 on a bad record.
uint8_t bip_xml_img_list(char* p, uint16_t room, const tBIP_IMG_LIST* p_list, uint32_t* p_next, uint16_t* p_len);
uint8_t bip_xml_img_props(char* p, uint16_t room, const tBIP_IMG_PROPS* p_props, uint32_t* p_next, uint16_t* p_len);
uint8_t bip_xml_img_caps(char* p, uint16_t room, const tBIP_IMAGING_CAPS* p_caps, uint32_t* p_next, uint16_t* p_len);
