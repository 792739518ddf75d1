/*
 * Creates a virtual input device and sends key events through it. The descriptor from
 * uinput_dev_create is the only state: the caller passes it to each send and at the end to
 * uinput_dev_destroy, which closes it. Whether the set-up and tear-down ioctls run depends on the
 * open descriptor being a character device; the written records are the same either way.
 */
#include "platform/uinput_dev.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/root.h"

namespace hvp {

const char* const UINPUT_DEV_PATHS[3] = {"/dev/uinput", "/dev/input/uinput", "/dev/misc/uinput"};

namespace {

int open_node() {
  for (const char* p : UINPUT_DEV_PATHS) {
    const int fd = open(root_path(p).c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
  }
  return -1;
}

bool is_kernel_node(int fd) {
  struct stat st{};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

// A short write counts as a failure and is not continued, because a reader expects whole records.
bool write_all(int fd, const void* p, size_t n) {
  const ssize_t w = write(fd, p, n);
  return w == static_cast<ssize_t>(n);
}

}  // namespace

bool uinput_dev_present() {
  for (const char* p : UINPUT_DEV_PATHS) {
    if (access(root_path(p).c_str(), W_OK) == 0) return true;
  }
  return false;
}

int uinput_dev_create(const char* name, const uint16_t* keys, int n_keys) {
  const int fd = open_node();
  if (fd < 0) return -1;
  uinput_user_dev dev{};
  // dev starts zeroed and at most UINPUT_MAX_NAME_SIZE - 1 bytes are copied, so a longer name is
  // cut and still ends in NUL.
  std::strncpy(dev.name, name, UINPUT_MAX_NAME_SIZE - 1);
  dev.id.bustype = BUS_BLUETOOTH;
  if (!write_all(fd, &dev, sizeof dev)) {
    close(fd);
    return -1;
  }
  if (is_kernel_node(fd)) {
    // Event types and keys must be set before UI_DEV_CREATE, since the kernel refuses to change
    // them on a created device.
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) >= 0 && ioctl(fd, UI_SET_EVBIT, EV_REL) >= 0 &&
              ioctl(fd, UI_SET_EVBIT, EV_SYN) >= 0;
    for (int i = 0; ok && i < n_keys; ++i) ok = ioctl(fd, UI_SET_KEYBIT, keys[i]) >= 0;
    for (int k = 0; ok && k < 511; ++k) ok = ioctl(fd, UI_SET_KEYBIT, k) >= 0;
    if (!ok || ioctl(fd, UI_DEV_CREATE) < 0) {
      close(fd);
      return -1;
    }
  }
  return fd;
}

int uinput_dev_send_key(int fd, uint16_t code, int32_t value) {
  input_event ev[2]{};
  ev[0].type = EV_KEY;
  ev[0].code = code;
  ev[0].value = value;
  ev[1].type = EV_SYN;
  ev[1].code = SYN_REPORT;
  ev[1].value = 0;
  return write_all(fd, &ev[0], sizeof ev[0]) && write_all(fd, &ev[1], sizeof ev[1]) ? 0 : -1;
}

void uinput_dev_destroy(int fd) {
  if (fd < 0) return;
  if (is_kernel_node(fd)) ioctl(fd, UI_DEV_DESTROY);
  close(fd);
}

}  // namespace hvp
