// The vendor serial-port driver's nodes (/dev/BtPort0, /dev/BtPort1) and its
// three messages. The driver is not on this machine: a node that does not
// answer its messages (a pty a test put there) is served by a stand-in here,
// which takes the driver's messages from the FIFO PATH.ctl (lines "5 HEX"
// for a modem-line change, "6" for a status request), raises the change
// notification (signal 10 carrying the descriptor), and appends the answers
// ("answer RESULT VALUE") and the remote DTE's lines ("lines MASK VALUES")
// to PATH.log when that file exists.
#pragma once

#include <cstdint>

constexpr unsigned long BTPORT_IOCTL_GET_MSG = 0x1001;
constexpr unsigned long BTPORT_IOCTL_ANSWER = 0x1002;
constexpr unsigned long BTPORT_IOCTL_SET_LINES = 0x1003;
enum : uint32_t { BTPORT_MSG_MODEM_CONTROL = 5, BTPORT_MSG_MODEM_STATUS = 6 };

struct tBTPORT_MSG {
  uint32_t type;
  uint16_t value;
};
struct tBTPORT_ANSWER {
  uint32_t result;  // 1 ok, 0 failed
  uint32_t value;
};
struct tBTPORT_LINES {
  uint8_t mask;    // 0x1 DTR, 0x2 RTS
  uint8_t values;
};

// Opens a node (read and write, not as controlling terminal): the
// descriptor, or -1 with errno set.
int hvp_btport_open(const char* path);
// The driver's message on a node: 0, or -1 with errno set.
int hvp_btport_ioctl(int fd, unsigned long req, void* arg);
// Forgets what the stand-in keeps for a node before its descriptor is closed.
void hvp_btport_forget(int fd);
