// Reads the uhid events the daemon writes to a FIFO or file standing in for
// its kernel HID device, each only as long as its type uses it (see
// platform/hid_dev.h): "create HEX" (the descriptor), "input HEX" (a report),
// "destroy", or "bad" for bytes that are no event.
#pragma once

#include <linux/uhid.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace hvp::test {

struct UhidReader {
  int fd = -1;
  std::vector<std::string> events;
  std::vector<uint8_t> pending;

  static std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
      std::snprintf(b, sizeof b, "%02x", p[i]);
      s += b;
    }
    return s;
  }
  // Takes what the node holds now and parses every whole event.
  void read_all() {
    uint8_t buf[8192];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.insert(pending.end(), buf, buf + n);
    }
    for (;;) {
      if (pending.size() < 4) return;
      uint32_t type = 0;
      std::memcpy(&type, pending.data(), 4);
      size_t len = 0;
      std::string text;
      if (type == UHID_DESTROY) {
        len = 4;
        text = "destroy";
      } else if (type == UHID_INPUT2) {
        const size_t at = offsetof(uhid_event, u.input2.data);
        if (pending.size() < at) return;
        uint16_t size = 0;
        std::memcpy(&size, pending.data() + offsetof(uhid_event, u.input2.size), 2);
        len = at + size;
        if (pending.size() < len) return;
        text = "input " + hex(pending.data() + at, size);
      } else if (type == UHID_CREATE2) {
        const size_t at = offsetof(uhid_event, u.create2.rd_data);
        if (pending.size() < at) return;
        uint16_t size = 0;
        std::memcpy(&size, pending.data() + offsetof(uhid_event, u.create2.rd_size), 2);
        len = at + size;
        if (pending.size() < len) return;
        text = "create " + hex(pending.data() + at, size);
      } else {
        events.push_back("bad");
        pending.clear();
        return;
      }
      events.push_back(text);
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(len));
    }
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const std::string& e : events) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
};

}  // namespace hvp::test
