// The socket bridge's L2CAP sockets: a framework application listens on or
// connects to a PSM; each socket is an L2CAP channel of the generic socket
// API, its bytes carried over one of the host bridge's dynamic data ports as
// for RFCOMM sockets.
//
// Messages of sub-system BTS (packed, little-endian):
//  4484 L2C_LISTEN_REQ  in:  psm i32, authenticate i32, encrypt i32, socket id i32
//  4485 L2C_LISTEN_RSP  out: status i32 (0 listening, 1 refused), psm i32, data port i32 (-1), socket id i32
//  4486 L2C_CONNECT_REQ in:  psm i32, peer BD address (6, reversed), authenticate i32, encrypt i32, socket id i32
//  4487 L2C_CONNECT_RSP out: status u8 (0 open, 1 failed), handle i32, data port i32, peer BD address (6, memory
//                            order), psm i32, socket id i32. For a listening socket it announces each
//                            connection; the daemon has then connected to the framework's listener on the
//                            data port. For a connect, the framework connects to the data port.
//  4488 L2C_DISC_REQ    in:  socket id i32
//  4489 L2C_DISC_RSP    out: status u8, socket id i32
//  4490 L2C_DISC_IND    out: status u8, socket id i32 (the peer closed the channel; the socket is gone)
// A listening socket takes one connection; the framework listens again for the next.
#pragma once

#include <cstdint>

enum : uint16_t {
  HVPIF_BTS_L2C_LISTEN_REQ = 4484,
  HVPIF_BTS_L2C_LISTEN_RSP = 4485,
  HVPIF_BTS_L2C_CONNECT_REQ = 4486,
  HVPIF_BTS_L2C_CONNECT_RSP = 4487,
  HVPIF_BTS_L2C_DISC_REQ = 4488,
  HVPIF_BTS_L2C_DISC_RSP = 4489,
  HVPIF_BTS_L2C_DISC_IND = 4490,
};
constexpr uint16_t BTS_L2C_LISTEN_REQ_LEN = 16, BTS_L2C_LISTEN_RSP_LEN = 16, BTS_L2C_CONNECT_REQ_LEN = 22,
                   BTS_L2C_CONNECT_RSP_LEN = 23, BTS_L2C_DISC_REQ_LEN = 4, BTS_L2C_DISC_LEN = 5;
// The MTU each L2CAP socket's channel receives with.
constexpr uint16_t BTS_L2C_RX_MTU = 1691;
constexpr int BTS_L2C_MAX_CHANS = 8;

// The bridge's hooks (caller holds bts_mutex): TRUE when the message or the
// data channel was an L2CAP socket's and has been handled.
bool btapp_bts_l2c_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
bool btapp_bts_l2c_data(int dhdl, const uint8_t* p_data, int len);
// A client's control connection went away: its L2CAP sockets go too.
void btapp_bts_l2c_free_all(int handle);
void btapp_bts_l2c_init();
