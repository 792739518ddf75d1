// Sub-system MSE (18) of the host bridge: the message access server's
// commands and events and the byte layouts both sides keep to. Numbers are
// little-endian; "session" is the 16-bit session handle in a 4-byte field.
#pragma once

#include <cstddef>
#include <cstdint>

// Framework to daemon.
enum : uint16_t {
  HVPIF_MSE_START = 4499,                // name (50), root path (512), type mask (1)
  HVPIF_MSE_STOP = 4500,                 // instance id
  HVPIF_MSE_FOLDER_ENTRY_RSP = 4501,     // session, status, ref u32, size u32, name (512), time (17), read-only
  HVPIF_MSE_MSG_LIST_INFO_RSP = 4502,    // session, status, server time (17), new flag, listing size u16
  HVPIF_MSE_MSG_LIST_ENTRY_RSP = 4503,   // session, status, the listing entry (see offsets below)
  HVPIF_MSE_GET_MSG_RSP = 4504,          // session, status, at 13 the bMessage file's path
  HVPIF_MSE_PUSH_MSG_RSP = 4505,         // session, handle (8), status
  HVPIF_MSE_SET_MSG_STATUS_RSP = 4506,   // session, indicator, status
  HVPIF_MSE_NOTIF_REG_RSP = 4507,        // session, answer (0 accept)
  HVPIF_MSE_SEND_NOTIF = 4508,           // instance, event type, handle (8), folder (512), old folder (512), type
  // The answers to the questions below, past the block's end (none is given
  // inside it): session, operation, answer (0 allow); session, answer (0 allow).
  HVPIF_MSE_ACCESS_RSP = 4509,
  HVPIF_MSE_UPDATE_INBOX_RSP = 4510,
};

// Daemon to framework.
enum : uint16_t {
  HVPIF_MSE_STARTED_EVT = 4607,            // name (50), type, result, 0, instance id u32
  HVPIF_MSE_STOPPED_EVT = 4608,            // instance id u32, status u16
  HVPIF_MSE_OPEN_EVT = 4609,               // instance id u32, session u32, peer address text
  HVPIF_MSE_CLOSE_EVT = 4610,              // instance id u32, session u32
  HVPIF_MSE_UPDATE_INBOX_EVT = 4611,       // session
  HVPIF_MSE_ACCESS_EVT = 4612,             // session, operation, handle (8), status value, peer (6), path (512)
  HVPIF_MSE_NOTIF_REG_REQ_EVT = 4613,      // session, requested status (1 on, 0 off)
  HVPIF_MSE_SET_FOLDER_EVT = 4614,         // session, folder path (512)
  HVPIF_MSE_UPDATE_INBOX_REQ_EVT = 4615,   // session
  HVPIF_MSE_GET_FOLDER_ENTRY_EVT = 4616,   // session, path (512), first u32, ref u32
  HVPIF_MSE_GET_MSG_LIST_INFO_EVT = 4617,  // session, folder (512), the listing filter
  HVPIF_MSE_GET_MSG_LIST_ENTRY_EVT = 4618, // session, folder (512), first, ref u32
  HVPIF_MSE_GET_MSG_EVT = 4619,            // session, attachment, handle (8), charset
  HVPIF_MSE_PUSH_MSG_EVT = 4620,           // session, file path (512), folder (512), transparent, retry, charset
  HVPIF_MSE_SET_MSG_STATUS_EVT = 4621,     // session, handle (8), indicator, value
  HVPIF_MSE_NOTIF_REG_EVT = 4622,          // session u32, status
};

inline constexpr size_t HVPIF_MSE_NAME_LEN = 50;
inline constexpr size_t HVPIF_MSE_PATH_LEN = 512;
inline constexpr size_t HVPIF_MSE_TIME_LEN = 17;
inline constexpr size_t HVPIF_MSE_TEXT_LEN = 256;
inline constexpr size_t HVPIF_MSE_HANDLE_LEN = 8;

// Command layouts.
inline constexpr size_t HVPIF_MSE_START_LEN = 563;
inline constexpr size_t HVPIF_MSE_FOLDER_ENTRY_RSP_LEN = 544;
inline constexpr size_t HVPIF_MSE_MSG_LIST_INFO_RSP_LEN = 25;
inline constexpr size_t HVPIF_MSE_MSG_LIST_ENTRY_RSP_LEN = 1589;
inline constexpr size_t HVPIF_MSE_GET_MSG_PATH_AT = 13;
inline constexpr size_t HVPIF_MSE_PUSH_MSG_RSP_LEN = 13;
inline constexpr size_t HVPIF_MSE_SET_MSG_STATUS_RSP_LEN = 6;
inline constexpr size_t HVPIF_MSE_NOTIF_REG_RSP_LEN = 5;
inline constexpr size_t HVPIF_MSE_SEND_NOTIF_LEN = 1038;
inline constexpr size_t HVPIF_MSE_ACCESS_RSP_LEN = 6;
inline constexpr size_t HVPIF_MSE_UPDATE_INBOX_RSP_LEN = 5;

// Event layouts.
inline constexpr size_t HVPIF_MSE_STARTED_EVT_LEN = 57;
inline constexpr size_t HVPIF_MSE_STOPPED_EVT_LEN = 6;
inline constexpr size_t HVPIF_MSE_OPEN_EVT_LEN = 256;
inline constexpr size_t HVPIF_MSE_CLOSE_EVT_LEN = 8;
inline constexpr size_t HVPIF_MSE_UPDATE_INBOX_EVT_LEN = 4;
inline constexpr size_t HVPIF_MSE_ACCESS_EVT_LEN = 532;
inline constexpr size_t HVPIF_MSE_ACCESS_PEER_AT = 14;
inline constexpr size_t HVPIF_MSE_ACCESS_PATH_AT = 20;
inline constexpr size_t HVPIF_MSE_NOTIF_REG_REQ_EVT_LEN = 5;
inline constexpr size_t HVPIF_MSE_SET_FOLDER_EVT_LEN = 516;
inline constexpr size_t HVPIF_MSE_GET_FOLDER_ENTRY_EVT_LEN = 524;
inline constexpr size_t HVPIF_MSE_GET_MSG_LIST_INFO_EVT_LEN = 1078;
inline constexpr size_t HVPIF_MSE_GET_MSG_LIST_ENTRY_EVT_LEN = 521;
inline constexpr size_t HVPIF_MSE_GET_MSG_EVT_LEN = 14;
inline constexpr size_t HVPIF_MSE_PUSH_MSG_EVT_LEN = 1031;
inline constexpr size_t HVPIF_MSE_SET_MSG_STATUS_EVT_LEN = 14;
inline constexpr size_t HVPIF_MSE_NOTIF_REG_EVT_LEN = 5;
