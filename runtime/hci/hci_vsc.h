// Controller vendor commands (opcode group 0x3F): the one way this level
// sends them, and thin wrappers that encode the controller's own commands.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/hci/hcimsgs.h"

// Vendor opcodes (0xFC00 | OCF).
enum : uint16_t {
  HCI_VSC_WRITE_BD_ADDR = 0xFC01,
  HCI_VSC_SUPER_PEEK_POKE = 0xFC0A,
  HCI_VSC_WRITE_LOCAL_FEATURES = 0xFC0B,
  HCI_VSC_SET_TX_CARRIER_FREQ = 0xFC14,
  HCI_VSC_SET_ENCRYPTION_KEY_SIZE = 0xFC16,
  HCI_VSC_UPDATE_BAUDRATE = 0xFC18,
  HCI_VSC_WRITE_SLEEP_MODE = 0xFC27,
  HCI_VSC_DOWNLOAD_MINIDRV = 0xFC2E,
  HCI_VSC_WRITE_RF_REPROG_TABLE = 0xFC3C,
  HCI_VSC_WRITE_RF_ATTEN_TABLE = 0xFC43,
  HCI_VSC_WRITE_UART_CLOCK_SETTING = 0xFC45,
  HCI_VSC_WRITE_RAM = 0xFC4C,
  HCI_VSC_READ_RAM = 0xFC4D,
  HCI_VSC_LAUNCH_RAM = 0xFC4E,
  HCI_VSC_SET_PCM_MUTE = 0xFC5E,
};

// Results (the device manager's tBTM_STATUS values).
enum : uint8_t {
  HCI_VSC_SENT_NO_CBACK = 0,  // queued, no completion will be reported
  HCI_VSC_STARTED = 1,        // queued; the callback gets the completion
  HCI_VSC_NO_RESOURCES = 3,   // no buffer: nothing sent
  HCI_VSC_ILLEGAL_VALUE = 5,  // refused before sending
};

// Builds the vendor command and hands it to the command queue. In the
// protocol task it goes straight in; any other task posts it to the protocol
// task's mailbox 0 (the queue belongs to that task). Opcode 0xFC00 | OCF.
uint8_t ksn_vsc_send(uint16_t opcode, uint8_t param_len, const uint8_t* p_params, tBTM_VSC_CMPL_CBACK* p_cback);

// The status byte of a completion (0x1F when it carries no parameters).
uint8_t ksn_vsc_status(const tBTM_VSC_CMPL* p);

// ---- wrappers (integers little-endian; results as ksn_vsc_send) ----
uint8_t QMX77XX_set_bd_addr(const uint8_t* p_wire_addr, tBTM_VSC_CMPL_CBACK* p_cback);
uint8_t ksn_vsc_super_peek_bluerf(uint8_t reg, tBTM_VSC_CMPL_CBACK* p_cback);
uint8_t ksn_vsc_super_poke_bluerf(uint8_t reg, uint8_t value, tBTM_VSC_CMPL_CBACK* p_cback);
uint8_t ksn_vsc_super_peek_armmem(uint32_t addr, tBTM_VSC_CMPL_CBACK* p_cback);
uint8_t ksn_vsc_super_poke_armmem(uint32_t addr, uint32_t value, tBTM_VSC_CMPL_CBACK* p_cback);
// 8 feature bytes; none: 5, nothing sent.
uint8_t ksn_vsc_write_local_features(const uint8_t* p_features, tBTM_VSC_CMPL_CBACK* p_cback);
// 5 bytes as given.
uint8_t QMX77XX_set_tx_carrier_frequency(const uint8_t* p_params, tBTM_VSC_CMPL_CBACK* p_cback);
uint8_t QMX77XX_set_encryption_key_size(uint16_t size, tBTM_VSC_CMPL_CBACK* p_cback);

constexpr uint8_t QMX77XX_RF_REPROG_MAX = 11;
struct tQMX77XX_RF_REPROG_TABLE {
  uint8_t count;
  uint16_t entries[QMX77XX_RF_REPROG_MAX];
};
// More than 11 entries: 5, nothing sent.
uint8_t QMX77XX_write_rf_reprogramming_table(const tQMX77XX_RF_REPROG_TABLE* p_table, tBTM_VSC_CMPL_CBACK* p_cback);

constexpr uint8_t QMX77XX_RF_ATTEN_SLOTS = 8;
constexpr uint8_t QMX77XX_RF_ATTEN_ENTRIES = 9;
struct tQMX77XX_RF_ATTEN_TABLE {
  uint8_t n;
  uint8_t m;
  uint16_t slots[QMX77XX_RF_ATTEN_SLOTS];
  uint16_t entries[QMX77XX_RF_ATTEN_ENTRIES];
};
// n above 8 or m above 9: 5, nothing sent.
uint8_t QMX77XX_write_rf_attenuation_table(const tQMX77XX_RF_ATTEN_TABLE* p_table, tBTM_VSC_CMPL_CBACK* p_cback);
// 1 or 2; any other value is sent as 1.
uint8_t QMX77XX_write_uart_clock_setting(uint8_t setting, tBTM_VSC_CMPL_CBACK* p_cback);

constexpr uint8_t KSN_VSC_WRITE_RAM_MAX = 251;
// At most 251 data bytes; longer data is cut.
uint8_t ksn_vsc_write_ram(uint32_t addr, uint16_t len, const uint8_t* p_data, tBTM_VSC_CMPL_CBACK* p_cback);
uint8_t ksn_vsc_read_ram(uint32_t addr, uint8_t len, tBTM_VSC_CMPL_CBACK* p_cback);
// No completion callback.
uint8_t QMX77XX_set_pcm_mute(BOOLEAN flag, BOOLEAN mute);
