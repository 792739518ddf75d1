// Basic printing: operations, statuses, the job parameters and attribute
// lists of SOAP requests, and the records the printer's answers are read
// into.
#pragma once

#include <cstdint>

// Operations (also the SOAP operations and the callback events 7-13).
enum : uint8_t {
  BPP_OP_GET_PR_ATTRS = 7,
  BPP_OP_CREATE_JOB = 8,
  BPP_OP_GET_JOB_ATTRS = 9,
  BPP_OP_CANCEL_JOB = 10,
  BPP_OP_GET_EVENT = 11,
  BPP_OP_CREATE_PREC_JOB = 12,
  BPP_OP_GET_MARGINS = 13,
  BPP_OP_REF_OBJ = 20,
};

enum : uint8_t {
  BPP_SUCCESS = 0,
  BPP_FAIL = 1,
  BPP_BUSY = 2,
  BPP_MISSING_PARAM = 3,
  BPP_NO_RESOURCES = 4,
  BPP_NO_FILE_NAME = 5,
  BPP_NO_SERVICE = 6,
  BPP_INVALID = 7,
  BPP_UNSUPPORTED_MEDIA = 8,
};
using tBPP_STATUS = uint8_t;

// Attribute value types of a SOAP attribute entry.
enum : uint8_t {
  BPP_ATTR_UINT = 1,
  BPP_ATTR_BOOL = 2,
  BPP_ATTR_TEXT = 3,
  BPP_ATTR_SIDES_MASK = 4,
  BPP_ATTR_ORIEN_MASK = 5,
  BPP_ATTR_QUALITY_MASK = 6,
  BPP_ATTR_PR_STATE = 7,
  BPP_ATTR_SIDES = 8,
  BPP_ATTR_ORIEN = 9,
  BPP_ATTR_QUALITY = 10,
  BPP_ATTR_MEDIA_TYPE = 11,
  BPP_ATTR_JOB_STATE = 12,
  BPP_ATTR_MEDIA_LOADED = 13,
};

// Attribute ids: the index of their element name.
enum : uint8_t {
  BPP_AID_PRINTER_NAME = 1,
  BPP_AID_DOC_FORMATS = 5,
  BPP_AID_MEDIA_SIZES = 11,
  BPP_AID_MEDIA_TYPES = 12,
  BPP_AID_MEDIA_LOADED = 13,
  BPP_AID_IMAGE_FORMATS = 16,
  BPP_AID_JOB_ID = 20,
  BPP_AID_JOB_NAME = 24,
  BPP_AID_USER_NAME = 25,
  BPP_AID_DOC_FORMAT = 26,
  BPP_AID_COPIES = 27,
  BPP_AID_SIDES = 28,
  BPP_AID_NUMBER_UP = 29,
  BPP_AID_ORIENTATION = 30,
  BPP_AID_MEDIA_SIZE = 31,
  BPP_AID_QUALITY = 32,
  BPP_AID_MEDIA_TYPE = 33,
  BPP_AID_CANCEL_ON_LOST = 34,
  BPP_AID_MAX = 37,
};

struct tBPP_LOADED_MEDIUM_IN {  // one medium of a media-loaded entry
  char size[34];
  uint16_t type;
};

struct tBPP_SOAP_ATTR {
  union {
    uint32_t value;
    const char* p_text;
    const tBPP_LOADED_MEDIUM_IN* p_media;
  };
  uint16_t len;   // text length, or the number of media
  uint8_t type;
  uint8_t id;
};

struct tBPP_ATTR_LIST {
  void* p_entry_buf;  // freed by the consumer
  void* p_str_buf;    // freed by the consumer
  tBPP_SOAP_ATTR* p_entries;
  uint8_t count;
};

struct tBPP_JOB_PARAMS {
  const char* job_name;
  const char* user_name;
  const char* doc_format;
  const char* media_size;
  uint32_t copies;
  uint32_t number_up;
  uint16_t sides;
  uint16_t orientation;
  uint16_t quality;
  uint16_t media_type;
  uint8_t cancel_on_lost;  // 0 false, 1 true, 2 not given
};

// Builds the attribute list of a create-job request from the parameters
// (spaces of texts become underscores); an empty list when out of buffers.
void bpp_build_soap_req(tBPP_ATTR_LIST* p_list, const tBPP_JOB_PARAMS* p_params);
void bpp_free_attr_list(tBPP_ATTR_LIST* p_list);

// ---- Records of the printer's answers --------------------------------------

// A text of the attribute string pool in a list.
struct tBPP_STR_NODE {
  tBPP_STR_NODE* p_next;
  char* p_text;
};

struct tBPP_LOADED_MEDIUM {
  uint16_t type;
  const char* p_size;  // a pool text
};

constexpr uint8_t BPP_MAX_LOADED = 8;
constexpr uint16_t BPP_ATTR_BUF_SIZE = 4112;
constexpr uint8_t BPP_TEXT_LEN = 64;

struct tBPP_PR_ATTRS {
  uint32_t max_copies;
  uint32_t number_up;
  uint32_t queued_jobs;
  uint32_t text_width;
  uint32_t text_height;
  uint32_t num_loaded;
  uint32_t media_types_1;   // bit t-1 for media types 1..32
  uint32_t media_types_33;  // bit (t-1) mod 32 for 33..35
  uint16_t op_status;
  char name[BPP_TEXT_LEN];
  char location[BPP_TEXT_LEN];
  tBPP_LOADED_MEDIUM loaded[BPP_MAX_LOADED];
  uint16_t state;
  uint16_t state_reason;
  uint16_t sides;         // bit index + 3
  uint16_t qualities;
  uint16_t orientations;
  uint8_t color;
  tBPP_STR_NODE* p_doc_formats;
  tBPP_STR_NODE* p_media_sizes;
  tBPP_STR_NODE* p_image_formats;
};

struct tBPP_JOB_RSP {
  uint32_t job_id;
  uint16_t op_status;
};
struct tBPP_EVENT_RSP {
  uint32_t job_id;
  uint16_t job_state;
  uint16_t pr_state;
  uint16_t pr_state_reason;
  uint16_t op_status;
};
struct tBPP_JOB_ATTRS {
  uint32_t job_id;
  uint16_t job_state;
  char job_name[BPP_TEXT_LEN];
  char user_name[BPP_TEXT_LEN];
  uint32_t sheets_completed;
  uint32_t intervening_jobs;
  uint16_t op_status;
};
struct tBPP_MARGINS_RSP {
  char margins[BPP_TEXT_LEN];
  uint16_t op_status;
};

// The attribute response buffer: a tBPP_PR_ATTRS at its start, the rest of
// its 4112 bytes and further pool buffers hold the texts. None when out of
// buffers.
tBPP_PR_ATTRS* bpp_init_attr_resp_buffer();
void bpp_free_attr_resp_buffer();
tBPP_PR_ATTRS* bpp_attr_resp_buffer();
// Copies a text into the pool: as an element of the list at *pp_head when
// it is given, else alone; *pp_out gets the copy. FALSE when out of buffers.
bool bpp_add_attrstr(tBPP_STR_NODE** pp_head, const char* p_text, uint16_t len, char** pp_out);
