// The printing adaptation: host-bridge sub-system 8 (PR) turns the
// framework's commands into printer-client calls and the printer client's
// events into messages, both in the "bulk" encoding.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "profiles/pr/bta_pr_api.h"

enum : uint16_t {
  HVPIF_PR_ENABLE = 4399,
  HVPIF_PR_DISABLE = 4400,
  HVPIF_PR_GET_CAPS = 4401,
  HVPIF_PR_AUTH_RSP = 4402,
  HVPIF_PR_PRINT = 4403,
  HVPIF_PR_PARTIAL_IMAGE_RSP = 4404,
  HVPIF_PR_REF_OBJ_RSP = 4405,
  HVPIF_PR_ABORT = 4406,
  HVPIF_PR_CANCEL_BP_STATUS = 4407,
  HVPIF_PR_CARD_TO_XHTML = 4408,
  HVPIF_PR_CAL_TO_XHTML = 4409,
  HVPIF_PR_NOTE_TO_XHTML = 4410,
  HVPIF_PR_ENABLE_EVT = 4533,
  HVPIF_PR_OPEN_EVT = 4534,
  HVPIF_PR_PROGRESS_EVT = 4535,
  HVPIF_PR_CLOSE_EVT = 4536,
  HVPIF_PR_GETCAPS_EVT = 4537,
  HVPIF_PR_AUTH_EVT = 4538,
  HVPIF_PR_THUMBNAIL_EVT = 4539,
  HVPIF_PR_PARTIAL_IMAGE_EVT = 4540,
  HVPIF_PR_GET_OBJ_EVT = 4541,
  HVPIF_PR_BP_DOC_CMPL_EVT = 4542,
  HVPIF_PR_JOB_STATUS_EVT = 4543,
};

constexpr size_t BTAPP_PR_BLOCK_LEN = 212;  // the raw blocks of the caps, auth, partial and object events
constexpr size_t BTAPP_PR_STR_MAX = 128;
constexpr size_t BTAPP_PR_MSG_MAX = 4110;  // the host bridge's parameter limit
// Raw record sizes as the framework reads them (pointers written as zero words).
constexpr size_t BTAPP_PR_BI_CAPS_LEN = 48;
constexpr size_t BTAPP_PR_IMG_DESC_LEN = 24;
constexpr size_t BTAPP_PR_ATT_FMT_LEN = 32;
constexpr size_t BTAPP_PR_BP_ATTRS_LEN = 452;

extern std::atomic<int> hvp_if_pr_handle;

void btapp_pr_init();
void btapp_pr_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btui_pr_cback(uint8_t event, tBTA_PR* p_data);

// The print command as read from its parameters; missing items read as absent.
struct tBTAPP_PR_PRINT_REQ {
  BD_ADDR bd_addr;
  uint32_t services;
  uint8_t format;
  std::string mime;  // empty: none
  std::string name;
  bool has_desc;
  tBIP_IMG_DESC desc;
  bool has_params;
  tBTA_PR_PRINT_PARAMS params;
};
void btapp_pr_read_print(const uint8_t* p, size_t len, tBTAPP_PR_PRINT_REQ* p_out);
// The capabilities, auth and referenced-object messages; each returns the length written (at most cap).
size_t btapp_pr_build_caps(const tBTA_PR_CAPS& caps, uint8_t* p_out, size_t cap);
size_t btapp_pr_build_auth(const tBTA_PR_AUTH& auth, uint8_t* p_out, size_t cap);
size_t btapp_pr_build_get_obj(const tBTA_PR_REF_OBJ_REQ& req, uint8_t* p_out, size_t cap);
