// Patch download (module 35): feeds the controller's patch file, read
// through the file-system call-outs, to the patch-RAM loader one HCD record
// or one 250-byte piece at a time, then has it launched.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Completion: 0 the patch was launched, 1 the download failed or was refused.
using tBTA_PRM_CBACK = void (*)(uint8_t status);

// Events of module 35.
constexpr uint16_t BTA_PRM_API_START_EVT = 0x2300;
constexpr uint16_t BTA_PRM_CI_OPEN_EVT = 0x2301;
constexpr uint16_t BTA_PRM_CI_READ_HDR_EVT = 0x2302;
constexpr uint16_t BTA_PRM_CI_READ_EVT = 0x2303;
constexpr uint16_t BTA_PRM_LDR_NEXT_EVT = 0x2304;
constexpr uint16_t BTA_PRM_LDR_DONE_EVT = 0x2305;
constexpr uint16_t BTA_PRM_LDR_FAIL_EVT = 0x2306;

// Any task: starts the download of p_patchfile (an absolute path, resolved
// under the daemon's root; a name ending ".hcd" holds HCD records, any other
// file is a raw image written from `address`), or of the built-in image when
// the path is null or empty. p_cback is called once, in the protocol task.
void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_patchfile, uint8_t fs_app_id, uint32_t address);

// The loader's callback (code 0 next piece, 1 launched, 2 failed).
void bta_lower_level_prm_cback(uint8_t code, uint32_t addr, uint16_t len);

// Module 35's handler.
BOOLEAN bta_prm_hdl_event(BT_HDR* p_msg);
