// The virtual keyboard of the remote-control keys. On a handset the node is
// the kernel's uinput device; where it is a FIFO or a plain file standing in
// for it, the device set-up ioctls are skipped and the same Linux
// input_event records are written, so that a reader sees what the input
// layer would.
#pragma once

#include <cstdint>

namespace hvp {

// The three nodes tried in order, resolved under HVPD_ROOT.
extern const char* const UINPUT_DEV_PATHS[3];

// True when one of the nodes can be opened for writing.
bool uinput_dev_present();
// Opens the first node that opens, writes the device record (`name`, bus
// type Bluetooth), enables EV_KEY, EV_REL, EV_SYN, the given keys and every
// key 0..510, and creates the device; -1 on any failure (the node closed).
int uinput_dev_create(const char* name, const uint16_t* keys, int n_keys);
// One key event and its SYN_REPORT; 0, or -1 when the write failed.
int uinput_dev_send_key(int fd, uint16_t code, int32_t value);
void uinput_dev_destroy(int fd);

}  // namespace hvp
