#include "platform/hid_dev.h"

#include <fcntl.h>
#include <linux/uhid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/root.h"

namespace hvp {

namespace {

bool is_driver(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// One whole event or nothing: each event is written only as far as its
// type uses it, which keeps it within PIPE_BUF, so a FIFO whose reader is
// behind takes it whole or refuses it (never half an event that would
// misalign every event after it).
int write_event(int fd, const uhid_event& ev, size_t len) {
  static_assert(offsetof(uhid_event, u.create2.rd_data) + HID_DEV_MAX_DSCP <= PIPE_BUF);
  const ssize_t n = write(fd, &ev, len);
  return n == static_cast<ssize_t>(len) ? static_cast<int>(n) : -1;
}

}  // namespace

int hid_dev_open(const char* dev_path) {
  const std::string path = root_path(dev_path);
  const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode))) {
    close(fd);
    return -1;
  }
  return fd;
}

int hid_dev_set_descriptor(int fd, const uint8_t* dscp, uint16_t len) {
  if (fd < 0 || len > HID_DEV_MAX_DSCP || (len != 0 && dscp == nullptr)) return -1;
  if (is_driver(fd)) {
    hid_dev_dscp rec{};
    rec.length = len;
    if (len != 0) std::memcpy(rec.dscp, dscp, len);
    return ioctl(fd, HID_DEV_IOCTL_DSCP, &rec);
  }
  uhid_event ev{};
  ev.type = UHID_CREATE2;
  std::strncpy(reinterpret_cast<char*>(ev.u.create2.name), "hvpd-hid", sizeof ev.u.create2.name - 1);
  ev.u.create2.rd_size = len;
  ev.u.create2.bus = 0x05;  // Bluetooth
  if (len != 0) std::memcpy(ev.u.create2.rd_data, dscp, len);
  return write_event(fd, ev, offsetof(uhid_event, u.create2.rd_data) + len) < 0 ? -1 : 0;
}

int hid_dev_write_report(int fd, const uint8_t* report, uint16_t len) {
  if (fd < 0 || (len != 0 && report == nullptr)) return -1;
  if (is_driver(fd)) {
    const ssize_t n = write(fd, report, len);
    return n < 0 ? -1 : static_cast<int>(n);
  }
  uhid_event ev{};
  if (len > HID_DEV_MAX_REPORT) return -1;
  ev.type = UHID_INPUT2;
  ev.u.input2.size = len;
  if (len != 0) std::memcpy(ev.u.input2.data, report, len);
  return write_event(fd, ev, offsetof(uhid_event, u.input2.data) + len) < 0 ? -1 : len;
}

void hid_dev_close(int fd) {
  if (fd < 0) return;
  if (!is_driver(fd)) {
    uhid_event ev{};
    ev.type = UHID_DESTROY;
    write_event(fd, ev, sizeof ev.type);
  }
  close(fd);
}

}  // namespace hvp
