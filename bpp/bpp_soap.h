// The SOAP codec of basic printing: the text header block and envelope of
// every request and response, the request and attribute writers, and the
// table-driven parser of the printer's answers.
//
// A request is written whole into one text first, so that its
// CONTENT-LENGTH is the byte count of the envelope after the header block,
// then handed out in packets of the room the OBEX packets leave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bpp/bpp_api.h"
#include "xml/xml_api.h"

extern const char* const bpp_soap_op_str[14];
extern const char* const bpp_isb_attr_str[BPP_AID_MAX + 1];
extern const char* const bpp_int_soap_ns;
extern const char* const bpp_int_enc_ns;
extern const char* const bpp_int_bpp_ns;

// Enumeration tables, index 0 the empty text ("not given").
enum : uint8_t {
  BPP_ENUM_PR_STATE = 7,
  BPP_ENUM_SIDES = 8,
  BPP_ENUM_ORIEN = 9,
  BPP_ENUM_QUALITY = 10,
  BPP_ENUM_MEDIA_TYPE = 11,
  BPP_ENUM_JOB_STATE = 12,
  BPP_ENUM_PR_STATE_RSN = 18,
};
// The table of an enumeration and its size; none for other numbers.
const char* const* bpp_isb_estr_table(uint8_t enum_type, uint8_t* p_size);
// The index of a text in its table: exact length and characters, 0 when absent.
uint8_t bpp_isp_stoe(uint8_t enum_type, const char* p_text, size_t len);

// A bounded text being written: nothing is written past room; a piece that
// does not fit is left out whole and marks the text as over.
struct tBPP_SOAP_TXT {
  char* p;
  uint32_t len;
  uint32_t room;
  bool over;
};
void bpp_isb_add_raw(tBPP_SOAP_TXT* t, const char* s);
// "<N>v</N>\n" with v escaped.
void bpp_isb_add_str(tBPP_SOAP_TXT* t, const char* name, const char* value);
void bpp_isb_add_int(tBPP_SOAP_TXT* t, const char* name, uint32_t value);
void bpp_isb_add_op_status(tBPP_SOAP_TXT* t, uint16_t status);

// The header block: CONTENT-LENGTH, CONTENT-TYPE, for requests SOAPACTION,
// the empty line, the envelope's and body's start and the operation's start
// tag. Returns the offset of the CONTENT-LENGTH digits.
uint32_t bpp_isb_head_tags(tBPP_SOAP_TXT* t, const char* op_name, bool without_soapaction);
void bpp_ssb_end_tags(tBPP_SOAP_TXT* t, const char* op_name);
// Writes the attribute entries; BPP_SUCCESS, or BPP_INVALID for an entry
// whose value is outside its table or whose type is unknown.
tBPP_STATUS bpp_isb_add_attribute(tBPP_SOAP_TXT* t, const tBPP_ATTR_LIST* p_list);
// Fills the CONTENT-LENGTH digits with the envelope's length; false when it
// does not fit in five digits.
bool bpp_isb_set_content_length(tBPP_SOAP_TXT* t, uint32_t digits_at);

// One request of the sender.
struct tBPP_SOAP_REQ {
  uint8_t op;
  uint32_t job_id;
  uint32_t attr_mask;      // get printer / job attributes
  uint16_t media_type;     // get margins
  const char* media_size;  // get margins
  const tBPP_ATTR_LIST* p_list;  // create job
};
// The whole SOAP body of a request into p (room bytes); its length, or 0
// with *p_status set: BPP_INVALID (no valid mask bit, no job id, a value
// outside its table, too long), BPP_MISSING_PARAM (get margins without media).
uint32_t bpp_ssb_build_request(const tBPP_SOAP_REQ* p_req, char* p, uint32_t room, tBPP_STATUS* p_status);

// Hands a built body out in pieces: each call gives the next part that fits
// in room, and final when it is the last; then one empty final piece ends
// the body (End of Body).
struct tBPP_SOAP_OUT {
  const char* p_text;
  uint32_t len;
  uint32_t sent;
  bool eob_sent;
};
// The next piece's bytes (at *pp, n), and whether the GET is final.
bool bpp_ssb_next_piece(tBPP_SOAP_OUT* o, uint32_t room, const char** pp, uint32_t* p_n);

// ---- Parser -----------------------------------------------------------------

// The operation status of an answer in error or cut short that gave none:
// a broken answer never reads as successful-ok.
constexpr uint16_t BPP_OP_STATUS_BROKEN = 0x0500;
constexpr uint8_t BPP_SSP_COMPLETE = 32;
constexpr uint8_t BPP_SSP_ERROR = 64;
constexpr uint8_t BPP_SSP_MORE = 16;
constexpr uint16_t BPP_SSP_HOLD = 200;  // a statement cut between packets
constexpr uint8_t BPP_SSP_DEPTH = 8;
constexpr uint16_t BPP_SSP_TEXT = 128;  // character data kept for one element

// The answer's record: tBPP_PR_ATTRS (in the attribute response buffer) for
// GetPrinterAttributes, else the operation's own record.
using tBPP_SSP_CBACK = void(uint8_t op, void* p_record, void* p_user);

struct tBPP_SSP {
  uint8_t op;            // the operation found, 0 none
  bool ended;            // the envelope closed
  bool ns_pending;
  uint8_t severity;
  uint8_t mand[2];
  uint8_t n_mand;
  uint8_t stack[BPP_SSP_DEPTH];  // element ids; stack[0] is the document
  char prefix[BPP_SSP_DEPTH][3]; // the namespace prefix of each level
  uint8_t depth;
  uint8_t saved_depth;
  uint16_t skip;         // depth inside an unknown element, 0 none
  uint8_t ns_level;      // namespaces declared so far
  char text[BPP_SSP_TEXT];
  uint16_t text_len;
  bool text_held;
  uint8_t cur_medium;    // loaded medium being filled, +1; 0 none
  bool xml_started;      // the envelope's text has begun
  uint8_t tail[40];      // the end of the text before, for a cut operation tag
  uint8_t tail_len;
  bool op_status_read;   // the answer's OperationStatus was read
  // The state at the start of the statement being read.
  uint8_t snap_depth, snap_ns_level, snap_severity, snap_medium, snap_flags;
  uint16_t snap_skip, snap_text_len;
  uint32_t snap_loaded;
  union {
    tBPP_JOB_RSP job;
    tBPP_EVENT_RSP event;
    tBPP_JOB_ATTRS job_attrs;
    tBPP_MARGINS_RSP margins;
  } rec;
  tBPP_PR_ATTRS* p_attrs;
  tXML_MUL_STATE xml;
  uint8_t last_bfr[BPP_SSP_HOLD];
};

void bpp_isp_init_state(tBPP_SSP* s);
// Parses one body part of the answer (last: the final GET response). The
// callback gets the operation and its record when the answer is complete
// or in error; returns BPP_SSP_COMPLETE, BPP_SSP_ERROR or BPP_SSP_MORE.
uint8_t bpp_ssp_parse(tBPP_SSP* s, uint8_t* p_text, uint16_t len, bool last, tBPP_SSP_CBACK* p_cback,
                      void* p_user);
