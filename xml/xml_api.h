// The XML engine of imaging and printing: a builder that appends tags,
// attributes and text to a caller's buffer, and a streaming parser that
// reports what it reads to a callback, one event per statement part, over a
// document that arrives in pieces of any size.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- builder

// Attribute kinds: what follows the value's closing quote.
enum : uint8_t {
  XML_ATTR_MORE = 0,   // nothing: more attributes follow
  XML_ATTR_CLOSE = 1,  // ">" and a line feed: the start tag is closed
  XML_ATTR_EMPTY = 2,  // "/>" and a line feed: the element is closed as empty
};

// Each writes at *pp, never past p_end (one past the buffer's last byte),
// leaves a NUL after what it wrote and moves *pp to that NUL. An item that
// does not fit whole is not written at all (result 1, *pp unchanged).
// Values and texts are escaped (< > & " '); names are written as given.
// Result 0 on success, 1 when nothing could be written.
uint8_t XML_BufAddTag(char** pp, const char* p_end, const char* prefix, const char* name, bool start,
                      uint8_t no_close);
uint8_t XML_BufAddAttribute(char** pp, const char* p_end, const char* prefix, const char* name, const char* value,
                            uint8_t kind);
uint8_t XML_BufAddCharData(char** pp, const char* p_end, const char* text);

// ---------------------------------------------------------------- parser

// A piece of parsed text: pointer and length, not NUL-terminated.
struct tXML_STR {
  uint8_t* p;
  uint16_t len;
};

// A caller-owned buffer.
struct tXML_BFR {
  uint8_t* p;
  uint16_t len;
};

// One input piece.
struct tXML_MUL_INPUT {
  void* p_caller;        // the caller's own word, copied into the state
  uint8_t* p_begin;      // first character
  const uint8_t* p_end;  // one past the last character
};

enum tXML_EVENT : uint16_t {
  XML_TAG = 1,
  XML_TAG_END = 2,
  XML_ATTRIBUTE = 3,
  XML_CHARDATA = 4,
  XML_ETAG = 5,
  XML_PARTIAL = 6,
  XML_COPY = 7,
  XML_END_QUERY = 8,
  XML_STM_START = 9,
};

enum tXML_RESULT : uint16_t {
  XML_SUCCESS = 0,
  XML_SKIPPED = 1,
  XML_BFR_BUSY = 3,
  XML_STOPPED = 4,
  XML_ERR = 5,
  XML_INCOMPLETE = 6,
};

enum : uint8_t {
  XML_STS_PROLOG = 0,
  XML_STS_ROOT = 1,
  XML_STS_CONTENT = 2,
  XML_STS_DONE = 3,
};

struct tXML_EVENT_DATA {
  uint8_t stack[7];  // reserved to the callback; cleared by XML_InitPars only
  uint8_t depth;     // likewise
  uint16_t spare;    // likewise
  uint16_t empty;    // XML_TAG_END: 1 after "/>"; XML_PARTIAL after a stop: XML_STOPPED
  union {
    struct {
      tXML_STR prefix;
      tXML_STR name;
      uint8_t* stm_start;  // the tag's "<"; null for the root element
    } tag;
    struct {
      tXML_STR prefix;
      tXML_STR name;
      tXML_STR value;
    } attr;
    struct {
      tXML_STR prefix;
      tXML_STR name;
    } etag;
    struct {
      tXML_STR text;
      uint8_t complete;  // 0 when the text was cut by the end of the input and not held
    } ch_data;
    struct {
      const uint8_t* p_next;  // first character of the new input; the callback's own cursor
      uint8_t* kept;          // kept text, NUL-terminated, in the last buffer
      uint16_t kept_len;
    } copy;
    struct {
      uint8_t* resume;
    } partial;
  };
};

// Returns nonzero to go on.
using tXML_CBACK = uint8_t (*)(tXML_EVENT event, tXML_EVENT_DATA* p_data, void* p_usr_data);

constexpr size_t XML_HOLD_SIZE = 514;

struct tXML_MUL_STATE {
  void* p_caller;
  uint8_t* p_begin;
  const uint8_t* p_end;
  uint8_t* p_cur;  // read position (after XML_STOPPED: the resume point)
  tXML_CBACK cback;
  void* p_usr_data;
  tXML_EVENT_DATA event_data;
  uint8_t* last_stm;  // the resume point
  // The caller's last buffer: kept text is read from here at the start of
  // the next call. Null: pieces are not continued. Sizes above the holding
  // area are used up to the holding area.
  tXML_BFR last_bfr;
  uint16_t pars_res;
  uint8_t cr;  // the previous character was a carriage return
  // Length of kept text in the last buffer that the reader has not read past.
  uint16_t used_last_bfr;
  uint8_t status;
  uint8_t hold[XML_HOLD_SIZE];
  uint16_t hold_len;
  // Raw bytes of the current statement's values that reference resolution
  // changed in place, so that the statement can be read again.
  uint8_t undo[XML_HOLD_SIZE + 8];
  uint16_t undo_len;
  uint8_t undo_lost;
  // Where the resume point of a stopped call lies in the text of that call
  // (kept text followed by the input).
  size_t resume_off;
};

// Clears the whole state and stores the callback and the user data.
void XML_InitPars(tXML_MUL_STATE* p_st, tXML_CBACK cback, void* p_usr_data);

// Parses one piece in continuation of what the state was given before.
tXML_RESULT XML_MulParse(tXML_MUL_STATE* p_st, const tXML_MUL_INPUT* p_input);
