// The controller bring-up chain run after HCI_Reset when Bluetooth is being
// switched on from off: baud rate, controller name, patch download, baud
// rate again (the patch's restart undid it), local address; it ends in
// BTM_ContinueReset. Each step starts the next from its completion; all run
// in the protocol task. Also the interoperability address-prefix tables.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/hci/hcimsgs.h"

constexpr int KSN_BAUD_TBL_SIZE = 16;
extern const uint32_t baud_to_userial_idx_tbl[KSN_BAUD_TBL_SIZE];

constexpr int KSN_SLAVE_EXCEPTION_TBL_SIZE = 5;
constexpr int KSN_AUTH_WRITE_EXCEPTION_TBL_SIZE = 1;
extern const uint8_t ksn_main_slave_exception_tbl[KSN_SLAVE_EXCEPTION_TBL_SIZE][3];
extern const uint8_t ksn_main_auth_write_exception_tbl[KSN_AUTH_WRITE_EXCEPTION_TBL_SIZE][3];

// The directory searched for a patch file named after the controller, and
// the file used when none matches.
#define KSN_PATCHFILE_DIR "/system/bin/"
#define KSN_PATCHFILE_DEFAULT "/system/bin/patchfile.hcd"
// Longest directory entry name taken as a patch file.
constexpr size_t KSN_PATCHFILE_NAME_MAX = 112;
constexpr uint8_t KSN_PATCHRAM_FS_APP_ID = 20;

// Completion of a chain step: 0 success, 1 failure.
using tKSN_BAUD_CBACK = void (*)(uint8_t result);

// Registers the chain with the device manager (run after each HCI_Reset).
void ksn_bringup_register();

void ksn_main_post_reset_init();
void ksn_main_reconfigure_baud(tKSN_BAUD_CBACK p_cback);
void ksn_main_baud_reconfig_cback_1(uint8_t result);
void ksn_main_rln_cplt(void* p_name);
uint8_t ksn_main_findpatch(const char* p_chip_name);
uint8_t ksn_main_fexists(const char* p_path);
void ksn_main_patchram_cback(uint8_t status);
void ksn_main_baud_reconfig_cback_2(uint8_t result);
void ksn_main_write_bda_cback(tBTM_VSC_CMPL* p);

uint8_t ksn_main_slave_exception(const BD_ADDR bd_addr);
uint8_t ksn_main_auth_write_exception(const BD_ADDR bd_addr);
