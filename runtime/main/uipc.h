// The GPS tunnel's channel layer (UIPC): a TCP server on the loopback address
// for the GPS daemon, read by kernel task 6. Bytes from the daemon become
// vendor commands 0xFC89 posted to the protocol task; GPS data the controller
// sends back is written to the daemon's socket unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/gki/bt_types.h"

// Channel ids. Channel 1 (a host program this system does not support) can
// be opened but never sends; channel 2 is the GPS socket.
enum : uint8_t {
  UIPC_CH_ID_ALL = 0,  // UIPC_Close: every channel
  UIPC_CH_ID_1 = 1,
  UIPC_CH_ID_2 = 2,
};
constexpr uint8_t UIPC_CH_NUM = 16;

// Server endpoint of the GPS daemon: loopback only, one client at a time.
constexpr uint16_t UIPC_GPS_PORT = 27015;
constexpr uint32_t UIPC_GPS_ADDR = 0x7F000001;  // 127.0.0.1, host order
// Bytes read from the socket at a time.
constexpr uint16_t UIPC_GPS_RX_SIZE = 2048;

// Receive callback of a channel: owns the buffer.
using tUIPC_RCV_CBACK = void (*)(BT_HDR* p_msg);

// Clears the channel table and lets the HCI command queue consolidate GPS
// commands. The argument is only traced.
void UIPC_Init(void* p_init_info);
// Opens a channel: 1 when opened, 0 when already open or refused (bad id).
// Channel 2 starts the reader task on its first opening.
uint8_t UIPC_Open(uint8_t ch_id, tUIPC_RCV_CBACK p_rcv_cback);
// Sends the caller's bytes on the channel; 1 when sent, 0 when dropped.
uint8_t UIPC_Send(uint8_t ch_id, uint16_t msg_evt, const uint8_t* p_buf, uint16_t msglen);
// Channel 1 only; always frees the buffer. 1 when sent.
uint8_t UIPC_SendBuf(uint8_t ch_id, BT_HDR* p_msg);
// Not supported: 0.
uint32_t UIPC_Recv();
// Closes the channel (0: channels 1 to 15). Ids of 16 and above are ignored.
void UIPC_Close(uint8_t ch_id);

// Channel 1's receive path: an 8-byte header {event, len, offset,
// layer_specific} (u16 little-endian each) and the data, rebuilt as a message
// for channel 1's callback.
void uipc_linux_receive(const uint8_t* p_rec, uint16_t len);

// Receive callback the device manager gives channel 2: posts the GPS command
// to mailbox 0 of the protocol task.
void btu_uipc_rx_cback(BT_HDR* p_msg);

// The two services the device manager needs from the tunnel: open channel 2
// (every controller initialisation) and hand it a GPS vendor event's data.
void uipc_gps_tunnel_open();
void uipc_gps_tunnel_send(const uint8_t* p, uint16_t len);

// The reader's framing of the client's stream without a socket or a reader
// task (tests, fuzzing): `p` as the next reads, or the end of the stream; the
// GPS commands it makes go to p_sink, which owns them.
void uipc_gps_frame_read(const uint8_t* p, size_t n, tUIPC_RCV_CBACK p_sink);
void uipc_gps_frame_end(tUIPC_RCV_CBACK p_sink);

// True while a GPS client is connected (tests and status).
bool uipc_gps_connected();
