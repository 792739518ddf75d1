// The kernel HID device of a connected HID device. On a handset the node is
// the Bluetooth HID driver: ioctl request 1 takes the report descriptor and
// each write is one input report. Where the node is no such driver (a FIFO
// or a plain file standing in for it) the same calls write the Linux uhid
// event stream instead (a create event with the descriptor, one input event
// per report, a destroy event at close), which is what /dev/uhid reads; each
// event is written only as far as its type uses it (create: up to and with
// the descriptor's bytes; input: up to and with the report's; destroy: the
// type alone).
#pragma once

#include <cstdint>

namespace hvp {

// The driver's descriptor record of ioctl request 1.
constexpr int HID_DEV_IOCTL_DSCP = 1;
constexpr uint16_t HID_DEV_MAX_DSCP = 1020;
// Largest report written as one uhid event (an HIDP message is at most 640).
constexpr uint16_t HID_DEV_MAX_REPORT = 1024;
struct hid_dev_dscp {
  int32_t length;
  uint8_t dscp[HID_DEV_MAX_DSCP];
};

// Opens the node at `dev_path` (resolved under HVPD_ROOT) for reading and
// writing, non-blocking, without following a link and without creating it;
// -1 on failure.
int hid_dev_open(const char* dev_path);
// Hands the descriptor over: 0 on success, else the failing result.
int hid_dev_set_descriptor(int fd, const uint8_t* dscp, uint16_t len);
// One input report; the bytes written, or -1 (a full or stalled node drops
// the report rather than wait).
int hid_dev_write_report(int fd, const uint8_t* report, uint16_t len);
void hid_dev_close(int fd);

}  // namespace hvp
