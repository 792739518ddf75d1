// Patch download: feeds the controller's patch file to the patch-RAM loader
// one HCD record or one 250-byte piece at a time, then has it launched.
#pragma once

#include <cstdint>

// Completion: 0 the patch was launched, 1 the download failed or was refused.
using tBTA_PRM_CBACK = void (*)(uint8_t status);

// Starts the download of p_patchfile (an absolute path, resolved under the
// daemon's root; a name ending ".hcd" holds HCD records, any other file is a
// raw image written from `address`), or of the built-in image when the path
// is null or empty. p_cback is called once.
void BTA_PatchRam(tBTA_PRM_CBACK p_cback, const char* p_patchfile, uint8_t fs_app_id, uint32_t address);

// The loader's callback (code 0 next piece, 1 launched, 2 failed).
void bta_lower_level_prm_cback(uint8_t code, uint32_t addr, uint16_t len);
