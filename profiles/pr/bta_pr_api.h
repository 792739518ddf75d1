// The printer client (profile module 12): finds a printer's printing services
// by SDP and prints one file over BPP, BIP or plain object push.
#pragma once

#include <cstdint>

#include "bip/bip_xml.h"
#include "bpp/bpp_api.h"
#include "runtime/gki/bt_types.h"

constexpr uint8_t BTA_ID_PR = 12;

// Service ids and their masks.
constexpr uint8_t BTA_PR_OPP_SERVICE_ID = 7;
constexpr uint8_t BTA_PR_BPP_SERVICE_ID = 12;
constexpr uint8_t BTA_PR_BIP_SERVICE_ID = 13;
constexpr uint32_t BTA_PR_OPP_SERVICE_MASK = 0x0080;
constexpr uint32_t BTA_PR_BPP_SERVICE_MASK = 0x1000;
constexpr uint32_t BTA_PR_BIP_SERVICE_MASK = 0x2000;

using tBTA_PR_FORMAT = uint8_t;
enum : tBTA_PR_FORMAT {
  BTA_PR_XHTML_PRINT_FMT = 0,
  BTA_PR_VCARD_FMT = 1,
  BTA_PR_VCAL_FMT = 2,
  BTA_PR_ICAL_FMT = 3,
  BTA_PR_VNOTE_FMT = 4,
  BTA_PR_VMSG_FMT = 5,
  BTA_PR_PLAIN_TEXT_FMT = 6,
  BTA_PR_PDF_FMT = 7,
  BTA_PR_PCL_FMT = 8,
  BTA_PR_MULTIPLEXED_FMT = 9,
  BTA_PR_POSTSCRIPT_FMT = 10,
  BTA_PR_OTHER_FMT = 11,
  BTA_PR_IMAGE_ORDER_FMT = 23,
  BTA_PR_IMAGE_FMT = 24,
};
constexpr uint32_t BTA_PR_OTHER_TYPES_MASK = 0x800;
constexpr uint32_t BTA_PR_JPEG_MASK = 1u << 24;
constexpr uint32_t BTA_PR_GIF_MASK = 1u << 25;

enum : uint8_t { BTA_PR_IMG_JPEG = 0, BTA_PR_IMG_GIF = 1, BTA_PR_IMG_UNKNOWN = 2 };

// Closed-event statuses.
enum : uint8_t {
  BTA_PR_OK = 0,
  BTA_PR_FAIL = 1,
  BTA_PR_FILE_FAIL = 2,
  BTA_PR_UNAUTH = 3,
  BTA_PR_CONN_FAIL = 4,
  BTA_PR_NO_SERVICE = 5,
  BTA_PR_FORBIDDEN = 6,
  BTA_PR_JOB_FAIL = 8,
  BTA_PR_BAD_FORMAT = 9,
  BTA_PR_AUTH_REFUSED = 10,
};

// Application events.
enum : uint8_t {
  BTA_PR_ENABLE_EVT = 0,
  BTA_PR_OPEN_EVT = 1,
  BTA_PR_PROGRESS_EVT = 2,
  BTA_PR_CLOSE_EVT = 3,
  BTA_PR_GETCAPS_EVT = 4,
  BTA_PR_AUTH_EVT = 5,
  BTA_PR_THUMBNAIL_EVT = 6,
  BTA_PR_PARTIAL_IMAGE_EVT = 7,
  BTA_PR_GET_OBJ_EVT = 8,
  BTA_PR_BP_DOC_CMPL_EVT = 9,
  BTA_PR_JOB_STATUS_EVT = 10,
};

// The BPP job parameters (52 bytes).
struct tBTA_PR_PRINT_PARAMS {
  uint32_t copies;
  uint32_t number_up;
  char media_size[32];
  uint16_t media_type;
  uint16_t orientation;
  uint16_t sides;
  uint16_t quality;
  uint8_t ref_chan;
  uint8_t precise_job;
  uint8_t spare[2];
};
static_assert(sizeof(tBTA_PR_PRINT_PARAMS) == 52);

// A loaded medium of the printer-attribute summary.
struct tBTA_PR_BP_MEDIUM {
  uint16_t type;
  const char* p_size;
};

// A list of texts (document formats, media sizes, image formats): the BPP layer's.
using tBTA_PR_TEXT_NODE = tBPP_STR_NODE;

// The BPP printer-attribute summary of a capabilities query.
struct tBTA_PR_BP_ATTRS {
  uint8_t failed;
  uint16_t bpp_status;
  uint32_t max_copies;
  uint32_t number_up;
  uint32_t queued_jobs;
  uint32_t btp_width;
  uint32_t btp_height;
  uint32_t num_media;
  uint32_t media_types[2];
  uint8_t char_rep[16];
  uint16_t id_1284_len;
  char id_1284[302];
  const char* p_name;
  const char* p_location;
  tBTA_PR_BP_MEDIUM media[8];
  uint16_t pr_state;
  uint16_t state_reason;
  uint16_t sides;
  uint16_t quality;
  uint16_t orientations;
  uint8_t color;
  uint8_t enhanced;
  const tBTA_PR_TEXT_NODE* p_doc_fmts;
  const tBTA_PR_TEXT_NODE* p_media_sizes;
  const tBTA_PR_TEXT_NODE* p_img_fmts;
};

// The capabilities event's record.
struct tBTA_PR_CAPS {
  uint32_t services;
  uint32_t bpp_formats;
  uint32_t opp_formats;
  uint16_t bi_features;
  const tBIP_IMAGING_CAPS* p_bi_caps;
  const tBTA_PR_BP_ATTRS* p_bp_attrs;
};

struct tBTA_PR_PROGRESS {
  uint32_t obj_size;  // 0xFFFFFFFF unknown
  uint32_t bytes;
};

struct tBTA_PR_AUTH {
  const uint8_t* p_realm;
  uint8_t realm_len;
  uint8_t realm_charset;
  uint8_t userid_required;
};

struct tBTA_PR_JOB_STATUS {
  uint16_t job_state;
  uint16_t printer_state;
  uint16_t state_reason;
};

// The BPP sender's referenced-object request.
struct tBTA_PR_REF_OBJ_REQ {
  const char* p_name;
  int32_t count;
  uint32_t offset;
};

union tBTA_PR {
  uint8_t service;  // open
  tBTA_PR_PROGRESS prog;
  uint8_t status;  // close
  tBTA_PR_CAPS caps;
  tBTA_PR_AUTH auth;
  const char* p_name;  // partial image
  tBTA_PR_REF_OBJ_REQ ref_obj;
  uint8_t result;  // document complete
  tBTA_PR_JOB_STATUS job_status;
};

using tBTA_PR_CBACK = void(uint8_t event, tBTA_PR* p_data);

void BTA_PrEnable(uint8_t sec_mask, tBTA_PR_CBACK* p_cback, uint8_t app_id);
void BTA_PrDisable();
void BTA_PrGetCaps(const BD_ADDR bd_addr, uint32_t services);
void BTA_PrPrint(const BD_ADDR bd_addr, uint32_t services, tBTA_PR_FORMAT format, const char* p_mime,
                 const char* p_name, const tBIP_IMG_DESC* p_desc, const tBTA_PR_PRINT_PARAMS* p_params);
void BTA_PrAuthRsp(const char* p_password, const char* p_userid);
void BTA_PrAbort();
void BTA_PrPartialImageRsp(const char* p_name);
void BTA_PrRefObjRsp(const char* p_name);
void BTA_PrCancelBpStatus();
// Whether a print is under way; read from any thread.
bool BTA_PrPrinting();

// The registered handler; the framework frees the message.
BOOLEAN bta_pr_hdl_event(BT_HDR* p_msg);

// The format mask a BPP document-formats text gives (lower-cases it in place).
struct tBTA_PR_XHTML_PARSE {
  uint32_t mask;
  BOOLEAN xhtml_xml;
  char jpeg_ver[7];
  char gif_ver[7];
  char others[5 * 64 + 6];  // the unmatched entries, the last first, joined by ','
};
void bta_pr_get_xhtml_doc_fmts(char* p_text, uint16_t len, tBTA_PR_XHTML_PARSE* p_out);
// Whether a GIF file's version (the 3 bytes after "GIF") is not newer than the printer's.
bool bta_pr_gif_version_ok(const uint8_t* p_head, uint16_t len, const char* p_printer_ver);
