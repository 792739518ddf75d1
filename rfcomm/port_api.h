// The RFCOMM port API: serial ports for profiles. A port is a client
// (connects to a peer's server channel) or a server (listens on one); handles
// are 1..MAX_RFC_PORTS. Callable from any task; queues are changed under the
// kernel lock.
#pragma once

#include <cstdint>

#include "rfcomm/port_trace.h"
#include "runtime/gki/bt_types.h"

constexpr int MAX_RFC_PORTS = 30;
constexpr uint8_t RFCOMM_MAX_SCN = 30;
// Largest information field of a frame; the default and cap of a port MTU.
constexpr uint16_t RFCOMM_DEFAULT_MTU = 1685;

// tPORT_RESULT
enum : int {
  PORT_SUCCESS = 0,
  PORT_RES_BAD_LENGTH = 1,
  PORT_RES_IN_USE = 2,
  PORT_RES_NO_BUFFER = 5,
  PORT_RES_NO_PORT = 6,
  PORT_RES_BAD_HANDLE = 9,
  PORT_RES_NOT_OPEN = 10,
  PORT_RES_LINE_ERROR = 11,
  PORT_RES_BAD_SCN = 25,
};
// Results of port_write.
enum : int {
  PORT_RES_SENT = 0,
  PORT_RES_QUEUED = 3,
  PORT_RES_CLOSED = 19,
  PORT_RES_TX_FULL = 20,
};

// Management callback codes (0 is PORT_SUCCESS).
enum : uint32_t {
  PORT_MGMT_START_FAILED = 12,
  PORT_MGMT_PORT_NEG_FAILED = 14,
  PORT_MGMT_SEC_FAILED = 15,
  PORT_MGMT_MUX_LOST = 16,
  PORT_MGMT_MUX_TIMEOUT = 18,
  PORT_MGMT_CLOSED = 19,
};

// tPORT_EVENT_MASK
using tPORT_EVENT_MASK = uint32_t;
enum : tPORT_EVENT_MASK {
  PORT_EVT_RX_DATA = 0x00001,
  PORT_EVT_RX_EVENT_CHAR = 0x00002,
  PORT_EVT_TX_EMPTY = 0x00004,
  PORT_EVT_CTS_CHANGE = 0x00008,
  PORT_EVT_DSR_CHANGE = 0x00010,
  PORT_EVT_DCD_CHANGE = 0x00020,
  PORT_EVT_BREAK = 0x00040,
  PORT_EVT_LINE_ERROR = 0x00080,
  PORT_EVT_RI_CHANGE = 0x00100,
  PORT_EVT_CONNECTED = 0x00200,
  PORT_EVT_CTS_ON = 0x00400,
  PORT_EVT_DSR_ON = 0x00800,
  PORT_EVT_DCD_ON = 0x01000,
  PORT_EVT_OVERRUN = 0x02000,
  PORT_EVT_TX_DONE = 0x04000,
  PORT_EVT_CLOSED = 0x08000,
  PORT_EVT_FLOW_CHANGE = 0x10000,
  PORT_EVT_FLOW_ON = 0x20000,
};

// (code, port handle)
using tPORT_MGMT_CBACK = void(uint32_t code, uint16_t port_handle);
// (events already masked, never 0; port handle)
using tPORT_EVENT_CBACK = void(uint32_t events, uint16_t port_handle);
// Received data handed over at once; valid during the call, result unused.
using tPORT_DATA_CBACK = int(uint16_t port_handle, void* p_data, uint16_t len);

// The 9 settings bytes, negotiated with RPN (event character never sent).
struct tPORT_STATE {
  uint8_t baud_rate;
  uint8_t byte_size;
  uint8_t stop_bits;
  uint8_t parity;
  uint8_t parity_type;
  uint8_t fc_type;
  uint8_t rx_char1;  // event character, 0 none
  uint8_t xon_char;
  uint8_t xoff_char;
};
static_assert(sizeof(tPORT_STATE) == 9);

enum : uint8_t {
  PORT_BAUD_RATE_2400 = 0x00,
  PORT_BAUD_RATE_4800 = 0x01,
  PORT_BAUD_RATE_7200 = 0x02,
  PORT_BAUD_RATE_9600 = 0x03,
  PORT_BAUD_RATE_19200 = 0x04,
  PORT_BAUD_RATE_38400 = 0x05,
  PORT_BAUD_RATE_57600 = 0x06,
  PORT_BAUD_RATE_115200 = 0x07,
  PORT_BAUD_RATE_230400 = 0x08,
};
enum : uint8_t { PORT_5_BITS = 0, PORT_6_BITS = 1, PORT_7_BITS = 2, PORT_8_BITS = 3 };
enum : uint8_t { PORT_ONESTOPBIT = 0, PORT_ONE5STOPBITS = 1 };
enum : uint8_t { PORT_PARITY_NO = 0, PORT_PARITY_YES = 1 };
enum : uint8_t { PORT_ODD_PARITY = 0, PORT_EVEN_PARITY = 1, PORT_MARK_PARITY = 2, PORT_SPACE_PARITY = 3 };
// Flow-control bits of fc_type.
enum : uint8_t {
  PORT_FC_OFF = 0x00,
  PORT_FC_XONXOFF_ON_INPUT = 0x01,
  PORT_FC_XONXOFF_ON_OUTPUT = 0x02,
  PORT_FC_CTS_ON_INPUT = 0x04,
  PORT_FC_CTS_ON_OUTPUT = 0x08,
  PORT_FC_DSR_ON_INPUT = 0x10,
  PORT_FC_DSR_ON_OUTPUT = 0x20,
};
constexpr uint8_t PORT_XON_DC1 = 0x11;
constexpr uint8_t PORT_XOFF_DC3 = 0x13;

// Signals of PORT_Control.
enum : uint8_t {
  PORT_SET_DTRDSR = 1,
  PORT_CLR_DTRDSR = 2,
  PORT_SET_CTSRTS = 3,
  PORT_CLR_CTSRTS = 4,
  PORT_SET_RI = 5,
  PORT_CLR_RI = 6,
  PORT_SET_DCD = 7,
  PORT_CLR_DCD = 8,
  PORT_BREAK = 9,
};
// Modem signal bits (PORT_GetModemStatus, tPORT_CTRL.modem_signal).
enum : uint8_t {
  PORT_DTRDSR_ON = 0x01,
  PORT_CTSRTS_ON = 0x02,
  PORT_RING_ON = 0x04,
  PORT_DCD_ON = 0x08,
};
// Line-status error bits (PORT_SendError, PORT_ClearError).
enum : uint8_t {
  PORT_ERR_BREAK = 0x01,
  PORT_ERR_OVERRUN = 0x02,
  PORT_ERR_FRAME = 0x04,
  PORT_ERR_RXOVER = 0x08,
  PORT_ERR_TXFULL = 0x10,
};
// Purge flags.
enum : uint8_t { PORT_PURGE_TXCLEAR = 0x01, PORT_PURGE_RXCLEAR = 0x02 };

struct tPORT_QUEUE_STATUS {
  uint16_t flags;  // PORT_FLAG_*: the peer's signals that are off
  uint16_t in_queue_size;
  uint16_t out_queue_size;
  uint16_t mtu_size;  // the peer MTU
};
enum : uint16_t { PORT_FLAG_CTS_HOLD = 0x01, PORT_FLAG_DSR_HOLD = 0x02, PORT_FLAG_RLSD_HOLD = 0x04 };

// --- creation and removal ------------------------------------------------------
int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, BOOLEAN is_server, uint16_t mtu, const BD_ADDR bd_addr,
                            uint16_t* p_handle, tPORT_MGMT_CBACK* p_mgmt_cb);
int RFCOMM_RemoveConnection(uint16_t handle);
int RFCOMM_RemoveServer(uint16_t handle);

// --- callbacks and mask ----------------------------------------------------------
int PORT_SetEventCallback(uint16_t port_handle, tPORT_EVENT_CBACK* p_port_cb);
int PORT_SetEventMask(uint16_t port_handle, uint32_t mask);
int PORT_SetDataCallback(uint16_t port_handle, tPORT_DATA_CBACK* p_port_cb);

// --- settings and status -----------------------------------------------------------
int PORT_GetState(uint16_t handle, tPORT_STATE* p_settings);
int PORT_SetState(uint16_t handle, const tPORT_STATE* p_settings);
int PORT_GetQueueStatus(uint16_t handle, tPORT_QUEUE_STATUS* p_status);
int PORT_ClearError(uint16_t handle, uint16_t* p_errors, tPORT_QUEUE_STATUS* p_status);
int PORT_GetModemStatus(uint16_t handle, uint8_t* p_signal);
int PORT_GetRxQueueCnt(uint16_t handle, uint16_t* p_rx_queue_count);
// p_lcid may be null.
int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t* p_lcid);

// --- writing -------------------------------------------------------------------------
// The buffer passes to the port in every case.
int PORT_Write(uint16_t handle, BT_HDR* p_buf);
int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len);

// --- reading -------------------------------------------------------------------------
// *pp_buf gets the first received buffer or null; the caller owns it.
int PORT_Read(uint16_t handle, BT_HDR** pp_buf);
int PORT_ReadData(uint16_t handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len);
int PORT_Purge(uint16_t handle, uint8_t purge_flags);

// --- control ---------------------------------------------------------------------------
int PORT_FlowControl(uint16_t handle, BOOLEAN enable);
// A server port that refuses answers each new connection of a peer with a
// refusal and goes on listening; the setting outlasts the open connection.
int PORT_RefuseConnections(uint16_t handle, BOOLEAN refuse);
int PORT_Control(uint16_t handle, uint8_t signal);
int PORT_SendError(uint16_t handle, uint8_t errors);
int PORT_Test(uint16_t handle, const uint8_t* p_data, uint16_t len);
