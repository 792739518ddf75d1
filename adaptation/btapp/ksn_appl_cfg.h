// The start-up configuration record, filled from the command line, the
// properties and the customisation file, and read by the runtime, the host
// bridge and the profiles.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

struct tHVP_CONF_PARAM;

// AFH channel value meaning "not set".
constexpr uint8_t KSN_AFH_CHANNEL_NONE = 255;

constexpr size_t KSN_PATCHFILE_LEN = 128;
constexpr size_t KSN_CONTACTS_DB_LEN = 260;
constexpr size_t KSN_SCO_PCM_LEN = 3;
#define KSN_CONTACTS_DB_DEFAULT "/data/data/com.android.providers.contacts/databases/contacts2.db"
using tKSN_RESET_NOTIFY_CBACK = void(uint8_t status);

struct tKSN_APPL_CFG {
  // Customisation entries kept from start-up until the protocol task has
  // applied the trace options (then freed); null when none.
  tHVP_CONF_PARAM* p_conf_params = nullptr;
  uint8_t afh_first = KSN_AFH_CHANNEL_NONE;  // first AFH channel 0..78
  uint8_t afh_last = KSN_AFH_CHANNEL_NONE;   // last AFH channel 0..78

  // Start-up fields: command line, then properties.
  char patchfile[KSN_PATCHFILE_LEN] = "";        // option "pf"; the property replaces it
  uint32_t patchram_addr = 0;
  uint32_t baudrate = 921600;                    // target UART rate, option "hb"
  uint32_t clock_rate = 24000000;                // UART clock, option "hclk"
  BD_ADDR local_addr = {0, 0, 0, 0, 0, 0};       // all zero: none
  BD_ADDR snk_addr = {0, 0, 0, 0, 0, 0};         // option "snk"
  uint8_t lpm = 0;                               // option "lpm"
  uint8_t bt_wake_polar = 0;
  uint8_t host_wake_polar = 0;
  tKSN_RESET_NOTIFY_CBACK* p_reset_notify = nullptr;
  char contacts_db[KSN_CONTACTS_DB_LEN] = KSN_CONTACTS_DB_DEFAULT;
  // Bit n = profile module id n; word 0 holds ids 0..31.
  uint32_t bta_module_mask[2] = {0x158611F2, 0x00000040};
  int8_t soft_onoff = -1;                        // -1: not read yet
  uint8_t three_way_support = 1;
  uint8_t sco_pcm[KSN_SCO_PCM_LEN] = {0, 0, 0};  // clock, then the role in two bytes
  uint16_t voice_setting = 0x0060;                // the audio gateway's controller voice setting
  uint8_t pcm_config[5] = {0, 0, 3, 3, 0};        // the audio gateway's PCM interface configuration
};

extern tKSN_APPL_CFG ksn_appl_cfg;
