// The application task (task 2, "APPL"): starts the adaptation, switches the
// profile modules on and off, and dispatches the mail that profile callbacks
// post to its mailbox 0. Also the small platform helpers for controller
// sleep, the AMP transport start and the CPU boost.
#pragma once

#include <cstdint>

#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_types.h"

// Mail events (BTAPP_APPL_MAIL_EVT = 0x0200 + module id).
constexpr uint16_t BTAPP_APPL_MAIL_EVT = 0x0200;
constexpr uint16_t BTAPP_DM_AMP_STATUS_LAYER = 34;  // layer_specific of the AMP status mail
constexpr uint16_t BTAPP_TESTMODE_EVT = 0x0800;
constexpr uint16_t BTAPP_TESTMODE_HCI_CBACK_EVT = 0x0801;

constexpr uint8_t BTA_ID_BUSAPP = 38;
constexpr uint8_t BTA_ID_MAX = 38;
// The radio modules (FM receiver 31, FM transmitter 32), handled apart.
constexpr uint32_t KSN_RADIO_MASK[2] = {0x80000000u, 0x00000001u};

void KSN_appl_task(void* p_arg);

// Walk ids 1..38 of the two-word mask and start / stop each set module.
int BTAPP_enable_bta(const uint32_t mask[2]);
int BTAPP_disable_bta(const uint32_t mask[2]);

// One row of the module table: start and stop of a module id.
struct tKSN_APPL_MODULE {
  uint8_t id;
  void (*start)();
  void (*stop)();  // null: nothing to stop
};
constexpr int KSN_APPL_NUM_MODULES = 15;
// Ascending ids; tests may swap entries to see the walks.
extern tKSN_APPL_MODULE ksn_appl_module_tbl[KSN_APPL_NUM_MODULES];

// Mail handlers: 0 keeps the buffer, otherwise the task frees it.
using tKSN_APPL_MAIL_HDLR = int (*)(BT_HDR* p_msg);
struct tKSN_APPL_MAIL {
  uint16_t event;
  tKSN_APPL_MAIL_HDLR handler;
};
constexpr int KSN_APPL_NUM_MAIL = 11;
extern tKSN_APPL_MAIL ksn_appl_mail_tbl[KSN_APPL_NUM_MAIL];
// Dispatches one mailbox-0 buffer (freed unless its handler keeps it).
void ksn_appl_handle_mail(BT_HDR* p_msg);

void BTAPP_dtun_set_server_state(uint8_t state);
void ksn_start_lpm_amp(uint8_t start_sleep, const void* p_amp_cback);
using tBTAPP_LP_CBACK = void (*)(uint8_t result);
int btapp_HCILP_Enable(uint8_t enable, tBTAPP_LP_CBACK p_cback);
// The 11 bytes of the sleep block (padded with zeros to the request size).
constexpr int BTAPP_LP_BLOCK_LEN = 11;
void btapp_lp_build_block(uint8_t sleep_mode, uint8_t* p_block);

struct tBTA_DM_AMP_STATUS;
void btapp_dm_amp_status_cback(uint8_t event, const tBTA_DM_AMP_STATUS* p_data);
int BTAPP_BtNiceChange(uint8_t id, uint8_t change);
int btapp_platform_btamp_busy_change(uint8_t change);
