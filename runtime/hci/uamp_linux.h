// The Wi-Fi driver's side of the AMP controller's transport: commands and
// ACL data go to the driver through its private request (platform/wifi_drv),
// events and ACL data come back as link-level frames on two packet sockets,
// each read by a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

// Channels of UAMP_Write.
enum : uint8_t { UAMP_CH_HCI_CMD = 0, UAMP_CH_HCI_DATA = 2 };

// The frame handed to the driver: a NUL-terminated variable name, then the
// HCI packet without its H4 type byte.
constexpr size_t UAMP_FRAME_BUF_SIZE = 2096;
constexpr char UAMP_CMD_VAR[] = "HCI_cmd";
constexpr char UAMP_ACL_VAR[] = "HCI_ACL_data";

// Received events: the driver's event frame (14-byte Ethernet header
// included) holds the event type at 28, the data length at 44 (both u32
// big-endian) and the HCI event from 72. The area holds the largest event.
constexpr uint16_t UAMP_ETH_P_EVENT = 0x886C;
constexpr size_t UAMP_EVT_TYPE_OFF = 28;
constexpr size_t UAMP_EVT_LEN_OFF = 44;
constexpr size_t UAMP_EVT_DATA_OFF = 72;
constexpr size_t UAMP_EVT_AREA_SIZE = UAMP_EVT_DATA_OFF + 2 + 255;
constexpr uint32_t UAMP_EVT_TYPE_HCI = 53;

// Received ACL data: 802.2 LLC/SNAP AA AA 03, organisation 00 19 58, then the
// protocol u16 big-endian (1: ACL data) and the ACL packet.
constexpr size_t UAMP_SNAP_HDR_LEN = 8;
constexpr uint16_t UAMP_SNAP_PROTO_ACL = 1;

// The driver-name prefixes that mark the Wi-Fi interface, comma-separated.
constexpr const char* UAMP_PROP_DRV_PREFIXES = "service.qlmr.bt.amp_drv";
constexpr const char* UAMP_DEFAULT_DRV_PREFIXES = "wl";

using tUAMP_CBACK = void (*)(uint8_t ctrl_id, uint8_t event);

uint8_t UAMP_Init(tUAMP_CBACK p_cback);
uint8_t UAMP_Open(uint8_t ctrl_id);
// The bytes handed over (len), or 0 when nothing was sent.
uint16_t UAMP_Write(uint8_t ctrl_id, const uint8_t* p_data, uint16_t len, uint8_t channel);
void UAMP_Close(uint8_t ctrl_id);

// The first interface in /proc/net/dev whose driver name starts with a
// configured prefix, into name (WIFI_DRV_IFNAMSIZ bytes; "" when none).
// False when the search itself failed (no socket for the request, or the
// request refused with EPERM): the caller fails its open.
bool wl_get_interface_name(char* name);
// The first three characters of the driver's name for the interface; 0, or
// the request's errno (socket_failed set when no socket could be made).
int wl_get_dev_type(const char* ifname, char* drv_name, size_t n, bool* socket_failed);
int wl_is_drv_init_done();

// Receive-thread entry points for the transport (and the tests): one frame
// in `buf` of `n` bytes, from hardware address `src` (6 bytes).
// The event frame's HCI event, or null when the frame is not one.
const uint8_t* uamp_parse_event_frame(const uint8_t* buf, size_t n, uint16_t* p_len);
// The ACL packet's length after the SNAP header, or -1 when the frame is
// not ACL data.
int uamp_parse_acl_frame(const uint8_t* buf, size_t n);

// Receive threads running now (both end after UAMP_Close).
int uamp_running_threads();
// The interface the port is on ("" when none).
void uamp_get_ifname(char* name);
