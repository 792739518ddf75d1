// Patch-RAM loader: puts the controller into download mode (minidriver),
// writes the patch (HCD records or a raw image, handed over piece by piece),
// launches it and reports each step through one callback. Runs in the
// protocol task, in the completions of its vendor commands.
#pragma once

#include <cstdint>

#include "runtime/hci/hcimsgs.h"

// Loader states.
enum : uint8_t {
  QMX7731_PRM_ST_IDLE = 0,
  QMX7731_PRM_ST_MINIDRV_REQ = 1,
  QMX7731_PRM_ST_MINIDRV_READY = 2,  // waiting for data
  QMX7731_PRM_ST_LOADING = 3,
  QMX7731_PRM_ST_LOADED = 4,  // waiting for more data or the launch
  QMX7731_PRM_ST_LAUNCHING = 5,
};
// Callback codes.
enum : uint8_t {
  QMX7731_PRM_NEXT = 0,      // ready for the next piece (addr/len: the piece written, 0 after the minidriver)
  QMX7731_PRM_LAUNCHED = 1,
  QMX7731_PRM_FAILED = 2,
};
// Formats.
enum : uint8_t { QMX7731_PRM_FORMAT_RAW = 0, QMX7731_PRM_FORMAT_HCD = 1 };

constexpr uint32_t QMX7731_PRM_DEFAULT_ADDR = 0x85D00;
constexpr uint16_t QMX7731_PRM_RAW_PIECE = 250;
constexpr uint32_t QMX7731_PRM_LAUNCH_ADDR = 0xFFFFFFFF;

using tQMX7731_PRM_CBACK = void (*)(uint8_t code, uint32_t addr, uint16_t len);

// Starts a download (from any state). With the built-in image (internal 1)
// the whole download runs without data from the caller. 1 when the
// minidriver command went out; 0 when nothing was sent, and then the
// callback has been given QMX7731_PRM_FAILED (no built-in image, no buffer).
uint8_t QMX7731_PrmInit(tQMX7731_PRM_CBACK p_cback, uint8_t internal, uint32_t ram_addr, uint8_t format);
// Hands over the next piece (kept by the caller until the next callback).
// Only in states 2 and 4 with data: else 0, nothing sent.
uint8_t QMX7731_PrmLoadData(const uint8_t* p_data, uint16_t len);
// Only in state 4: 1 and Launch RAM sent, else 0.
uint8_t QMX7731_PrmLaunchRam();
uint8_t QMX7731_PRM_Get_State();
void QMX7731_PRM_Reset_H5();

void qmx7731_prm_command_complete_cback(tBTM_VSC_CMPL* p);

// The built-in image (HCD records). None is supplied with this build, so its
// length is 0; tests put one in (null restores the empty one).
extern const uint8_t* qmx7731_patchram;
extern uint16_t qmx7731_patch_ram_length;
extern uint8_t qmx7731_patchram_format;
void qmx7731_prm_set_builtin(const uint8_t* p_image, uint16_t len);
// The waits after the minidriver (50 ms) and the launch (250 ms); fuzzing
// sets them to 0.
void qmx7731_prm_set_waits(uint32_t minidrv_ms, uint32_t launch_ms);
