// SDP's shared types: the discovery database a caller owns and its nodes,
// UUIDs, protocol elements and status codes (used by the device manager's
// discovery below SDP as well as by SDP and the profiles).
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

constexpr uint16_t SDP_MAX_UUID_FILTERS = 3;
constexpr uint16_t SDP_MAX_ATTR_FILTERS = 15;
constexpr uint16_t SDP_MAX_PROTOCOL_PARAMS = 2;

using tSDP_STATUS = uint16_t;

enum : tSDP_STATUS {
  SDP_SUCCESS = 0,
  SDP_INVALID_SERV_REC_HDL = 2,
  SDP_INVALID_REQ_SYNTAX = 3,
  SDP_INVALID_PDU_SIZE = 4,
  SDP_INVALID_CONT_STATE = 5,
  SDP_NO_RESOURCES = 6,
  SDP_DI_REG_FAILED = 7,
  SDP_DI_DISC_FAILED = 8,
  SDP_NO_DI_RECORD_FOUND = 9,
  SDP_ERR_ATTR_NOT_PRESENT = 10,
  SDP_ILLEGAL_PARAMETER = 11,
  SDP_NO_RECS_MATCH = 0xFFF0,
  SDP_CONN_FAILED = 0xFFF1,
  SDP_CFG_FAILED = 0xFFF2,
  SDP_GENERIC_ERROR = 0xFFF3,
  SDP_DB_FULL = 0xFFF4,
  SDP_SECURITY_ERR = 0xFFF6,
  SDP_CONN_REJECTED = 0xFFF7,
  SDP_CANCEL = 0xFFF8,
};

struct tSDP_UUID {
  uint16_t len;  // 2, 4 or 16
  union {
    uint16_t uuid16;
    uint32_t uuid32;
    uint8_t uuid128[16];  // network order
  } uu;
};

struct tSDP_DISC_ATTR;
struct tSDP_DISC_ATVAL {
  union {
    uint8_t u8;
    uint16_t u16;
    uint32_t u32;
    uint8_t array[4];  // longer values run on in the node; see sdp_attr_bytes
    tSDP_DISC_ATTR* p_sub_attr;
  } v;
};

struct tSDP_DISC_ATTR {
  tSDP_DISC_ATTR* p_next_attr;
  uint16_t attr_id;
  uint16_t attr_len_type;  // type in the top 4 bits, length in the low 12
  tSDP_DISC_ATVAL attr_value;
};
inline uint8_t SDP_DISC_ATTR_TYPE(uint16_t len_type) { return static_cast<uint8_t>(len_type >> 12); }
inline uint16_t SDP_DISC_ATTR_LEN(uint16_t len_type) { return len_type & 0x0FFF; }
// The value bytes of a node (texts, 8- and 16-byte integers, 128-bit UUIDs).
inline const uint8_t* sdp_attr_bytes(const tSDP_DISC_ATTR* p) {
  return reinterpret_cast<const uint8_t*>(&p->attr_value);
}

struct tSDP_DISC_REC {
  tSDP_DISC_ATTR* p_first_attr;
  tSDP_DISC_REC* p_next_rec;
  uint32_t time_read;  // reserved
  BD_ADDR remote_bd_addr;
};

struct tSDP_DISCOVERY_DB {
  uint32_t mem_size;
  uint32_t mem_free;
  tSDP_DISC_REC* p_first_rec;
  uint16_t num_uuid_filters;
  tSDP_UUID uuid_filters[SDP_MAX_UUID_FILTERS];
  uint16_t num_attr_filters;
  uint16_t attr_filters[SDP_MAX_ATTR_FILTERS];
  uint8_t* p_free_mem;
  uint8_t* raw_data;
  uint32_t raw_size;
  uint32_t raw_used;
};

using tSDP_DISC_CMPL_CBACK = void(tSDP_STATUS result);

struct tSDP_PROTOCOL_ELEM {
  uint16_t protocol_uuid;
  uint16_t num_params;
  uint16_t params[SDP_MAX_PROTOCOL_PARAMS];
};

