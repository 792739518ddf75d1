// Serial port layer: one byte stream to the controller, a Linux tty in raw
// mode with hardware flow control, or a TCP hardware tunnel ("hwtun").
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

constexpr uint8_t USERIAL_PORT_0 = 0;
constexpr uint8_t USERIAL_PORT_1 = 1;
constexpr uint8_t USERIAL_PORT_2 = 2;
constexpr uint8_t MAX_SERIAL_PORT = USERIAL_PORT_2;

// Baud indexes into userial_baud_tbl.
enum : uint8_t {
  USERIAL_BAUD_300 = 0,
  USERIAL_BAUD_600 = 1,
  USERIAL_BAUD_1200 = 2,
  USERIAL_BAUD_2400 = 3,
  USERIAL_BAUD_9600 = 4,
  USERIAL_BAUD_19200 = 5,
  USERIAL_BAUD_57600 = 6,
  USERIAL_BAUD_115200 = 7,
  USERIAL_BAUD_230400 = 8,
  USERIAL_BAUD_460800 = 9,
  USERIAL_BAUD_921600 = 10,
  USERIAL_BAUD_1M = 11,
  USERIAL_BAUD_1_5M = 12,
  USERIAL_BAUD_2M = 13,
  USERIAL_BAUD_3M = 14,
  USERIAL_BAUD_4M = 15,
};
constexpr uint8_t USERIAL_NUM_BAUDS = 16;
extern const uint32_t userial_baud_tbl[USERIAL_NUM_BAUDS];

// Line-format bits.
enum : uint16_t {
  USERIAL_STOPBITS_1 = 0x0001,
  USERIAL_STOPBITS_1_5 = 0x0002,
  USERIAL_STOPBITS_2 = 0x0004,
  USERIAL_PARITY_NONE = 0x0008,
  USERIAL_PARITY_EVEN = 0x0010,
  USERIAL_PARITY_ODD = 0x0020,
  USERIAL_DATABITS_5 = 0x0040,
  USERIAL_DATABITS_6 = 0x0080,
  USERIAL_DATABITS_7 = 0x0100,
  USERIAL_DATABITS_8 = 0x0200,
};

struct tUSERIAL_OPEN_CFG {
  uint16_t fmt;   // line format
  uint8_t baud;   // baud index
  uint8_t fc;     // flow control (hardware flow control is always on)
  uint8_t buf;    // option byte, 0
};

// Port events given to the serial callback. Whoever reads the line (the
// reading task's wait, or the reader thread) calls it with
// USERIAL_RX_READY_EVT after queueing each read, and again while the
// callback sets the bool its p_data points to (it took a batch and bytes
// remain); without a callback the transport task is woken with
// USERIAL_RX_EVT instead.
enum : uint8_t { USERIAL_RX_READY_EVT = 0, USERIAL_TX_DONE_EVT = 1 };
using tUSERIAL_CBACK = void (*)(uint8_t port, uint8_t evt, void* p_data);

// USERIAL_Ioctl operations.
enum : uint8_t {
  USERIAL_OP_BAUD_WR = 6,
  USERIAL_OP_SCO_UP = 20,
  USERIAL_OP_SCO_DOWN = 21,
  USERIAL_IO_BT_WAKE_ASSERT = 22,
  USERIAL_IO_BT_WAKE_DEASSERT = 23,
  USERIAL_IO_BT_WAKE_GET_ST = 24,
};
// Parameter of USERIAL_Ioctl: the operation reads what it needs.
union tUSERIAL_IOCTL_DATA {
  uint8_t baud;        // USERIAL_OP_BAUD_WR
  uint16_t sco_handle; // USERIAL_OP_SCO_UP / DOWN
  uint16_t value;      // USERIAL_IO_BT_WAKE_GET_ST result
};

// Vendor tty requests of the controller's serial driver.
enum : unsigned long {
  USERIAL_IOCTL_SCO_UP = 0x1009,
  USERIAL_IOCTL_SCO_DOWN = 0x100A,
  USERIAL_IOCTL_BT_WAKE_ASSERT = 0x8003,
  USERIAL_IOCTL_BT_WAKE_DEASSERT = 0x8004,
  USERIAL_IOCTL_BT_WAKE_GET_ST = 0x8005,
};

// The transport task's receive event, sent by the reader thread.
constexpr uint16_t USERIAL_RX_EVT = APPL_EVT_0;
// Sent by whoever reads the line when it ends under it (end of stream or a
// read error; not on a close).
constexpr uint16_t USERIAL_LINE_LOST_EVT = APPL_EVT_1;
// One read of the line at most.
constexpr uint16_t USERIAL_READ_MAX = 4104;

// Device path of port 0 (option "hp"); "hwtun" selects the tunnel.
constexpr size_t USERIAL_DEV_MAX = 256;
extern char userial_dev[USERIAL_DEV_MAX + 1];

void USERIAL_Init(uint8_t port);
void USERIAL_Open(uint8_t port, const tUSERIAL_OPEN_CFG* p_cfg, tUSERIAL_CBACK p_cback);
uint16_t USERIAL_Read(uint8_t port, uint8_t* p_data, uint16_t len);
uint16_t USERIAL_Write(uint8_t port, const uint8_t* p_data, uint16_t len);
void USERIAL_Ioctl(uint8_t port, uint8_t op, tUSERIAL_IOCTL_DATA* p_data);
void USERIAL_Close(uint8_t port);
uint32_t USERIAL_GetLineSpeed(uint8_t baud);
BOOLEAN USERIAL_Feature(uint8_t feature);
uint16_t USERIAL_ReadBuf(uint8_t port, BT_HDR** p_buf);
BOOLEAN USERIAL_WriteBuf(uint8_t port, BT_HDR* p_buf);
void userial_close_port();

// True while a descriptor is open (tests, the transport's status).
bool USERIAL_IsOpen();
// The baud index last set by a rate change (or by the open).
uint8_t USERIAL_GetBaud();
// The descriptor in use, -1 when closed (tests compare the line set-up).
int USERIAL_GetFd();

// The port layer's hardware timer: nothing on this platform.
void UTIMER_Init();
void UTIMER_Start(uint8_t id, uint32_t ticks);
void UTIMER_Stop(uint8_t id);
uint32_t UTIMER_Read(uint8_t id);
BOOLEAN UTIMER_Feature(uint8_t feature);

// Vendor tty requests go through this function; by default ioctl(2). A tty
// without the vendor driver (a pty here) fails them, which counts as a
// failing device. Tests install their own to see the requests; null restores.
using tUSERIAL_VENDOR_IOCTL = int (*)(int fd, unsigned long req, void* arg);
void userial_set_vendor_ioctl(tUSERIAL_VENDOR_IOCTL fn);

// Sets the line rate to a baud index; false when the index has no tty speed
// or the line refuses it (nothing changes then).
bool userial_change_rate(uint8_t idx);
// True when the baud index has a tty speed, so a rate change to it can be
// made on this side (asked before the controller is told to change).
bool userial_baud_has_tty_speed(uint8_t idx);

// Queues bytes as if the reader had received them (fuzzing, benchmarks and
// framing tests drive the receiver without a device). The bytes queued.
uint16_t userial_rx_inject(const uint8_t* p_data, uint16_t len);

// The controller's events' reserve: a small pool of its own, restricted so
// that no other path is served from it, taken by the H4 receiver when the
// shared pools are spent (by a peer's answers or data), so that events
// always get through. (The reader's own byte buffers keep waiting for pool
// 3, which holds the line by flow control.) Made, again after the kernel
// was started anew, by USERIAL_Open and the H4 receiver's open; a buffer of
// it, or null.
void userial_make_rx_reserve();
BT_HDR* userial_rx_reserve_buf();
// Frees every received buffer not yet read.
void userial_rx_flush();
// Drops every byte received and not yet read: the device's input queue and
// the received buffers (transport task only).
void userial_flush_input(uint8_t port);
// True when the line takes bytes now (a write would not wait). Asks the
// device only after a write that had to wait or went out in parts.
bool USERIAL_WriteReady();
// True when the port is a tunnel that listens for its peer ("0.0.0.0").
bool USERIAL_IsListener();
// True once the reader ended because the line did, until the next open.
bool USERIAL_LineLost();
// Every wait of an open or a write in progress gives up while set (the
// transport task's shutdown does the same by itself). Cleared by USERIAL_Init.
void userial_request_stop(bool stop);
// The task whose own wait reads the line from the next open on (the
// protocol task, which takes the received packets: no reader thread and no
// hand-off per packet). Without one, or when that task does not run at the
// open, a reader thread reads. Cleared by USERIAL_Init.
void userial_set_rx_task(uint8_t task_id);
