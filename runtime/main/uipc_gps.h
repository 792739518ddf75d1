// GPS commands (vendor command 0xFC89) and their consolidation in the HCI
// command queue: each command the queue sends carries only whole GPS packets,
// at most 199 bytes of them, in the order the GPS daemon wrote them.
//
// GPS data stream: packets that begin with a type byte and end with 0xFC;
// type 0xFF is 8 bytes long, type 0xFE 12 + 4 * n (n = its second byte).
//
// A GPS command buffer: BT_HDR {event 0x1600, len 4 + d, offset = the vendor
// callback word, layer_specific}, then the callback word (0), opcode 0xFC89
// (LE), parameter length d + 1, data length d, and d bytes of the stream.
// Its len is the source of truth; the length bytes are rewritten on change.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

constexpr uint16_t HCI_VSC_GPS_DATA = 0xFC89;
constexpr uint8_t GPS_PKT_TYPE_FIXED = 0xFF;  // 8 bytes
constexpr uint8_t GPS_PKT_TYPE_VAR = 0xFE;    // 12 + 4 * n bytes
constexpr uint8_t GPS_PKT_END = 0xFC;
constexpr uint16_t GPS_PKT_FIXED_LEN = 8;
constexpr uint16_t GPS_PKT_MIN_LEN = 8;
// GPS data bytes a command sent to the controller may carry.
constexpr uint16_t GPS_MAX_CMD_DATA = 199;
// Opcode, parameter length and data length in front of the data.
constexpr uint16_t GPS_CMD_PREAMBLE = HCIC_PREAMBLE_SIZE + 1;
// Buffer bytes in front of the GPS data.
constexpr uint16_t GPS_CMD_OVERHEAD = sizeof(BT_HDR) + HCIC_VSC_CBACK_SIZE + GPS_CMD_PREAMBLE;

// layer_specific of the empty command the reader posts when a client went
// away: a packet it left incomplete is dropped there instead of being joined
// to the next client's data.
constexpr uint16_t GPS_CMD_STREAM_END = 1;

// Length of the packet whose first bytes are p[0..n): 0 for an unknown type,
// -1 when the length is not known yet (a lone 0xFE).
int gps_packet_len(const uint8_t* p, size_t n);

// True for a GPS command buffer (opcode 0xFC89 in the vendor layout).
bool gps_is_cmd(const BT_HDR* p_buf);
// GPS data of a command and its length.
uint8_t* gps_cmd_data(BT_HDR* p_buf);
uint16_t gps_cmd_data_len(const BT_HDR* p_buf);
// Data bytes the command's buffer can hold.
uint16_t gps_cmd_capacity(BT_HDR* p_buf);
// Lays out an empty GPS command in the buffer (event 0x1600 for controller 0).
void gps_cmd_init(BT_HDR* p_buf);
// Sets the data length and rewrites the length bytes.
void gps_cmd_set_len(BT_HDR* p_buf, uint16_t d);

// Result of the packet scan of a command.
enum tGPS_SCAN : uint8_t {
  GPS_SCAN_WHOLE = 0,       // all packets whole; W = their total
  GPS_SCAN_ONE_BYTE = 1,    // a type byte without its length byte at the end
  GPS_SCAN_INCOMPLETE = 2,  // the last packet lacks m bytes
  GPS_SCAN_INVALID = 3,     // unknown type, bad end byte, or a packet no command can carry
};
tGPS_SCAN btu_hcif_is_gps_fragmented(BT_HDR* p_buf, uint16_t* p_whole, uint16_t* p_missing);

// Total length of the leading whole packets of the command that fit in room.
uint16_t btu_hcif_get_next_gps_command(BT_HDR* p_buf, uint16_t room);

// The HCI command queue's GPS consolidation (btu_hcif_register_gps):
// 2 send the command now in *pp_buf, 0 nothing to send now (*pp_buf null),
// 1 the command was parked and nothing else is queued (stop sending).
uint8_t btu_hcif_consolidate_gps(BT_HDR** pp_buf, tGKI_QUEUE* p_xmit_q);

// Installs the consolidation into the HCI command queue.
void btu_hcif_gps_register();
