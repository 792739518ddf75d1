// Types shared by every layer of the stack.
#pragma once

#include <cstddef>
#include <cstdint>

using BOOLEAN = uint8_t;
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// Header of every message buffer that crosses a task or a layer; data follows
// at (this + 1) + offset.
struct BT_HDR {
  uint16_t event;           // message class (high byte) | controller id or sub-id
  uint16_t len;             // data bytes
  uint16_t offset;          // data start, counted from the end of this header
  uint16_t layer_specific;  // owned by the layer that holds the message
};
static_assert(sizeof(BT_HDR) == 8);
constexpr size_t BT_HDR_SIZE = sizeof(BT_HDR);

inline uint8_t* bt_hdr_data(BT_HDR* p) { return reinterpret_cast<uint8_t*>(p + 1) + p->offset; }
inline const uint8_t* bt_hdr_data(const BT_HDR* p) { return reinterpret_cast<const uint8_t*>(p + 1) + p->offset; }

// Message classes routed between the transport and protocol tasks (high byte).
constexpr uint16_t BT_EVT_MASK = 0xFF00;
constexpr uint16_t BT_SUB_EVT_MASK = 0x00FF;

constexpr size_t BD_ADDR_LEN = 6;
using BD_ADDR = uint8_t[BD_ADDR_LEN];  // most significant byte first; reversed on the HCI wire
constexpr size_t DEV_CLASS_LEN = 3;
using DEV_CLASS = uint8_t[DEV_CLASS_LEN];  // most significant byte first; reversed on the HCI wire
constexpr size_t LINK_KEY_LEN = 16;
using LINK_KEY = uint8_t[LINK_KEY_LEN];
constexpr size_t BD_NAME_LEN = 248;
using BD_NAME = uint8_t[BD_NAME_LEN];
constexpr size_t BT_OCTET16_LEN = 16;
using BT_OCTET16 = uint8_t[BT_OCTET16_LEN];

// First argument of every trace call: layer << 16 | origin << 8 | kind.
using tBT_TRACE_TYPE = uint32_t;
// A layer's trace level: 0 none .. 5 debug.
using tBT_TRACE_LEVEL = uint8_t;

enum : uint8_t {
  BT_TRACE_LEVEL_NONE = 0,
  BT_TRACE_LEVEL_ERROR = 1,
  BT_TRACE_LEVEL_WARNING = 2,
  BT_TRACE_LEVEL_API = 3,
  BT_TRACE_LEVEL_EVENT = 4,
  BT_TRACE_LEVEL_DEBUG = 5,
};

enum : uint8_t {
  TRACE_TYPE_ERROR = 0,
  TRACE_TYPE_WARNING = 1,
  TRACE_TYPE_API = 2,
  TRACE_TYPE_EVENT = 3,
  TRACE_TYPE_DEBUG = 4,
};

enum : uint8_t {
  TRACE_ORG_STACK = 0,
  TRACE_ORG_APPL = 5,
};

enum : uint8_t {
  TRACE_LAYER_NONE = 0,
  TRACE_LAYER_HCI = 7,
  TRACE_LAYER_L2CAP = 8,
  TRACE_LAYER_RFCOMM = 9,
  TRACE_LAYER_SDP = 10,
  TRACE_LAYER_OBEX = 12,
  TRACE_LAYER_BTM = 13,
  TRACE_LAYER_GAP = 14,
  TRACE_LAYER_DUN = 15,
  TRACE_LAYER_GOEP = 16,
  TRACE_LAYER_BPP = 21,
  TRACE_LAYER_GKI = 26,
  TRACE_LAYER_BNEP = 27,
  TRACE_LAYER_PAN = 28,
  TRACE_LAYER_HID = 30,
  TRACE_LAYER_BIP = 31,
  TRACE_LAYER_AVP = 32,
  TRACE_LAYER_A2D = 33,
  TRACE_LAYER_SAP = 34,
  TRACE_LAYER_AMP = 35,
};

constexpr tBT_TRACE_TYPE bt_trace_type(uint8_t layer, uint8_t origin, uint8_t kind) {
  return (static_cast<uint32_t>(layer) << 16) | (static_cast<uint32_t>(origin) << 8) | kind;
}
