// HCI event codes and the fixed parameter bytes each event needs before the
// protocol task hands it on. Shared by the event dispatch, the fake
// controller and the tests, so that all three agree on the wire.
#pragma once

#include <cstdint>

enum : uint8_t {
  HCI_INQUIRY_COMP_EVT = 0x01,
  HCI_INQUIRY_RESULT_EVT = 0x02,
  HCI_CONNECTION_COMP_EVT = 0x03,
  HCI_CONNECTION_REQUEST_EVT = 0x04,
  HCI_DISCONNECTION_COMP_EVT = 0x05,
  HCI_AUTHENTICATION_COMP_EVT = 0x06,
  HCI_RMT_NAME_REQUEST_COMP_EVT = 0x07,
  HCI_ENCRYPTION_CHANGE_EVT = 0x08,
  HCI_CHANGE_CONN_LINK_KEY_EVT = 0x09,
  HCI_MASTER_LINK_KEY_COMP_EVT = 0x0A,
  HCI_READ_RMT_FEATURES_COMP_EVT = 0x0B,
  HCI_READ_RMT_VERSION_COMP_EVT = 0x0C,
  HCI_QOS_SETUP_COMP_EVT = 0x0D,
  HCI_COMMAND_COMPLETE_EVT = 0x0E,
  HCI_COMMAND_STATUS_EVT = 0x0F,
  HCI_HARDWARE_ERROR_EVT = 0x10,
  HCI_ROLE_CHANGE_EVT = 0x12,
  HCI_NUM_COMPL_DATA_PKTS_EVT = 0x13,
  HCI_MODE_CHANGE_EVT = 0x14,
  HCI_RETURN_LINK_KEYS_EVT = 0x15,
  HCI_PIN_CODE_REQUEST_EVT = 0x16,
  HCI_LINK_KEY_REQUEST_EVT = 0x17,
  HCI_LINK_KEY_NOTIFICATION_EVT = 0x18,
  HCI_READ_CLOCK_OFF_COMP_EVT = 0x1C,
  HCI_QOS_VIOLATION_EVT = 0x1E,
  HCI_INQUIRY_RSSI_RESULT_EVT = 0x22,
  HCI_READ_RMT_EXT_FEATURES_COMP_EVT = 0x23,
  HCI_ESCO_CONNECTION_COMP_EVT = 0x2C,
  HCI_ESCO_CONNECTION_CHANGED_EVT = 0x2D,
  HCI_SNIFF_SUB_RATE_EVT = 0x2E,
  HCI_EXTENDED_INQUIRY_RESULT_EVT = 0x2F,
  HCI_IO_CAPABILITY_REQUEST_EVT = 0x31,
  HCI_IO_CAPABILITY_RESPONSE_EVT = 0x32,
  HCI_USER_CONFIRMATION_REQUEST_EVT = 0x33,
  HCI_USER_PASSKEY_REQUEST_EVT = 0x34,
  HCI_REMOTE_OOB_DATA_REQUEST_EVT = 0x35,
  HCI_SIMPLE_PAIRING_COMPLETE_EVT = 0x36,
  HCI_LINK_SUPER_TOUT_CHANGED_EVT = 0x38,
  HCI_USER_PASSKEY_NOTIFY_EVT = 0x3B,
  HCI_KEYPRESS_NOTIFY_EVT = 0x3C,
  HCI_RMT_HOST_SUP_FEAT_NOTIFY_EVT = 0x3D,
  HCI_PHYSICAL_LINK_COMP_EVT = 0x40,
  HCI_CHANNEL_SELECTED_EVT = 0x41,
  HCI_DISC_PHYSICAL_LINK_COMP_EVT = 0x42,
  HCI_LOGICAL_LINK_COMP_EVT = 0x45,
  HCI_DISC_LOGICAL_LINK_COMP_EVT = 0x46,
  HCI_FLOW_SPEC_MODIFY_COMP_EVT = 0x47,
  HCI_NUM_COMPL_DATA_BLOCKS_EVT = 0x48,
  HCI_VENDOR_SPECIFIC_EVT_EF = 0xEF,
  HCI_VENDOR_SPECIFIC_EVT = 0xFF,
};

// Fixed parameter bytes of the events the protocol task decodes itself: a
// shorter event is traced and dropped. Events handed on whole (inquiry
// results, pairing events, vendor events...) need none here; the layer that
// takes them reads what is there.
enum : uint8_t {
  HCI_INQUIRY_COMP_EVT_LEN = 1,             // status
  HCI_CONNECTION_COMP_EVT_LEN = 11,         // status, handle, address, link type, encryption
  HCI_CONNECTION_REQUEST_EVT_LEN = 10,      // address, class of device, link type
  HCI_DISCONNECTION_COMP_EVT_LEN = 4,       // status, handle, reason
  HCI_AUTHENTICATION_COMP_EVT_LEN = 3,      // status, handle
  HCI_RMT_NAME_REQUEST_COMP_EVT_LEN = 7,    // status, address (a short name is zero-filled)
  HCI_ENCRYPTION_CHANGE_EVT_LEN = 4,        // status, handle, enabled
  HCI_CHANGE_CONN_LINK_KEY_EVT_LEN = 3,     // status, handle
  HCI_MASTER_LINK_KEY_COMP_EVT_LEN = 4,     // status, handle, key flag
  HCI_QOS_SETUP_COMP_EVT_LEN = 21,          // status, handle, flags, service type, 4 x 32-bit flow
  HCI_COMMAND_COMPLETE_EVT_LEN = 3,         // credits, opcode
  HCI_COMMAND_STATUS_EVT_LEN = 4,           // status, credits, opcode
  HCI_ROLE_CHANGE_EVT_LEN = 8,              // status, address, role
  HCI_MODE_CHANGE_EVT_LEN = 6,              // status, handle, mode, interval
  HCI_PIN_CODE_REQUEST_EVT_LEN = 6,         // address
  HCI_LINK_KEY_REQUEST_EVT_LEN = 6,         // address
  HCI_LINK_KEY_NOTIFICATION_EVT_LEN = 23,   // address, key, key type
  HCI_READ_CLOCK_OFF_COMP_EVT_LEN = 5,      // status, handle, offset
  HCI_QOS_VIOLATION_EVT_LEN = 2,            // handle
  HCI_ESCO_CONNECTION_COMP_EVT_LEN = 17,    // status, handle, address, type, interval, window, 2 lengths, air mode
  HCI_ESCO_CONNECTION_CHANGED_EVT_LEN = 9,  // status, handle, interval, window, 2 lengths
  HCI_LINK_SUPER_TOUT_CHANGED_EVT_LEN = 4,  // handle, timeout
};
