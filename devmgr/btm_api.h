// The device manager's public interface: result codes, device status,
// controller reset, local device information and vendor commands/events.
// Everything here runs in the protocol task.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/hci/hcimsgs.h"

// Result of every device-manager operation (u8).
enum : uint8_t {
  BTM_SUCCESS = 0,          // done
  BTM_CMD_STARTED = 1,      // the result comes through the callback
  BTM_BUSY = 2,             // a request of the same kind is pending
  BTM_NO_RESOURCES = 3,     // no buffer, table full, or not queued
  BTM_MODE_UNSUPPORTED = 4, // not supported by the local controller (or no callback)
  BTM_ILLEGAL_VALUE = 5,
  BTM_WRONG_MODE = 6,       // device not up, nothing to cancel, not connected, pairing busy
  BTM_UNKNOWN_ADDR = 7,     // unknown address, no ACL link, bad index
  BTM_DEVICE_TIMEOUT = 8,   // connection failed
  BTM_BAD_VALUE_RET = 9,    // failure (remote-name result)
  BTM_ERR_PROCESSING = 10,  // the controller answered with a non-zero status
  BTM_NOT_AUTHORIZED = 11,  // refused
  BTM_DEV_RESET = 12,       // device not ready, or a reset ended the request
  BTM_CMD_STORED = 13,      // carried out later
  BTM_DELAY_CHECK = 15,
  BTM_SUCCESS_NO_SECURITY = 17,
};
using tBTM_STATUS = uint8_t;

// Value given to the device-status callback.
enum : uint8_t {
  BTM_DEV_STATUS_UP = 0,        // configuration finished
  BTM_DEV_STATUS_DOWN = 1,      // hardware error, the controller went away, or set-up failed
  BTM_DEV_STATUS_CMD_TOUT = 2,  // an HCI command timed out
};
using tBTM_DEV_STATUS = uint8_t;

using tBTM_DEV_STATUS_CBACK = void(tBTM_DEV_STATUS status);
// Generic completion: for the reset, null when the sequence finished,
// otherwise a pointer to a one-byte status; for a name read, the name or null.
using tBTM_CMPL_CB = void(void* p1);
// Vendor event callback: parameter length and the event parameters.
using tBTM_VSE_CBACK = void(uint8_t len, uint8_t* p);

constexpr int BTM_MAX_VSE_CALLBACKS = 3;

// Local version record.
struct tBTM_VERSION_INFO {
  uint8_t hci_version;
  uint16_t hci_revision;
  uint8_t lmp_version;
  uint16_t manufacturer;
  uint16_t lmp_subversion;
};

constexpr size_t BTM_FEATURE_BYTES_PER_PAGE = 8;
constexpr size_t BTM_MAX_LOC_BD_NAME_LEN = BD_NAME_LEN;

// ---- Reset and device status ----
void BTM_DeviceReset(tBTM_CMPL_CB* p_cb);
void BTM_ContinueReset();
BOOLEAN BTM_IsDeviceUp();
tBTM_DEV_STATUS_CBACK* BTM_RegisterForDeviceStatusNotif(tBTM_DEV_STATUS_CBACK* p_cb);
// Trace level (0xFF only reads); returns the level in force.
uint8_t BTM_SetTraceLevel(uint8_t new_level);

// ---- Local device information ----
tBTM_STATUS BTM_SetLocalDeviceName(const char* p_name);
tBTM_STATUS BTM_ReadLocalDeviceName(char** p_name);
tBTM_STATUS BTM_ReadLocalDeviceNameFromController(tBTM_CMPL_CB* p_rln_cmpl_cback);
void BTM_GetLocalDeviceAddr(BD_ADDR bd_addr);
tBTM_STATUS BTM_ReadLocalDeviceAddr(tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_ReadLocalVersion(tBTM_VERSION_INFO* p_vers);
uint8_t* BTM_ReadDeviceClass();
tBTM_STATUS BTM_SetDeviceClass(const DEV_CLASS dev_class);
uint8_t* BTM_ReadLocalFeatures();
uint8_t* BTM_ReadQlmrFeatures();
uint8_t btm_get_hci_version();
uint8_t btm_get_voice_coding_support();
tBTM_STATUS BTM_SetAfhChannels(uint8_t first, uint8_t last);

// ---- Vendor commands and events ----
// opcode is 0xFC00 | OCF. 1 when a callback was given (it gets the
// completion), 0 without one, 3 when the command could not be queued.
tBTM_STATUS BTM_VendorSpecificCommand(uint16_t opcode, uint8_t param_len, const uint8_t* p_param_buf,
                                      tBTM_VSC_CMPL_CBACK* p_cb);
tBTM_STATUS BTM_RegisterForVSEvents(tBTM_VSE_CBACK* p_cb, BOOLEAN is_register);

// ---- Controller settings ----
tBTM_STATUS BTM_WriteVoiceSettings(uint16_t settings);
tBTM_STATUS BTM_WritePageTimeout(uint16_t timeout);
tBTM_STATUS BTM_SetAfhChannelAssessment(BOOLEAN enable_or_disable);

// ---- The controller's link-key store ----
// Events of the stored-link-key callback (the first byte of its record).
enum : uint8_t {
  BTM_CB_EVT_RETURN_LINK_KEYS = 1,
  BTM_CB_EVT_READ_STORED_LINK_KEYS = 2,
  BTM_CB_EVT_WRITE_STORED_LINK_KEYS = 3,
  BTM_CB_EVT_DELETE_STORED_LINK_KEYS = 4,
};
struct tBTM_READ_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint16_t max_keys;
  uint16_t read_keys;
};
struct tBTM_WRITE_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint8_t num_keys;
};
struct tBTM_DELETE_STORED_LINK_KEY_COMPLETE {
  uint8_t event;
  uint8_t status;
  uint16_t num_keys;
};
// Return Link Keys: the record is {event 1, number of keys, then per key the
// address (6) and the key (16)}, both most significant byte first.

// One request at a time: 2 while one is pending; 0 when queued, 3 when not.
tBTM_STATUS BTM_ReadStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_WriteStoredLinkKey(uint8_t num_keys, const BD_ADDR* bd_addr, const LINK_KEY* link_key,
                                   tBTM_CMPL_CB* p_cb);
tBTM_STATUS BTM_DeleteStoredLinkKey(const uint8_t* bd_addr, tBTM_CMPL_CB* p_cb);

// Wi-Fi channel notices: (Wi-Fi channel, in use). 2 when registering over an
// installed callback; 0 otherwise.
using tBTM_WIFI_CHAN_CBACK = void(uint8_t wifi_channel, uint8_t in_use);
tBTM_STATUS BTM_RegForWifiChanNotif(tBTM_WIFI_CHAN_CBACK* p_cb, BOOLEAN is_register);
