// The capture writer on arbitrary packets: each record's lengths follow the
// packet's own header (never more than the caller holds), every byte written
// is the packet's byte or a cleared secret, the caller's bytes never change,
// and keys, PINs and passkeys of the commands and events checked here are zero.
// Input: records of a type byte (bits 0-1 command, event, ACL, SCO; bit 2
// received), a length byte, and that many packet bytes.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "decoders/disp.h"
#include "fuzz/fuzz_root.h"
#include "runtime/gki/gki.h"

namespace {

std::string g_dir;

std::string capture_path() {
  std::string found;
  if (DIR* d = opendir(g_dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strstr(e->d_name, ".cfa") != nullptr) found = g_dir + "/" + e->d_name;
    }
    closedir(d);
  }
  return found;
}

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// Expected packet length from the header, 0 when the header is not all there.
size_t want_len(uint8_t type, const uint8_t* p, size_t n) {
  switch (type) {
    case 0: return n >= 3 ? 3u + p[2] : 0;
    case 1: return n >= 2 ? 2u + p[1] : 0;
    case 2: return n >= 4 ? 4u + (p[2] | p[3] << 8) : 0;
    default: return n >= 3 ? 3u + p[2] : 0;
  }
}

// [from, from + len) of the packet that must be zero in the record.
bool must_be_zero(uint8_t type, const uint8_t* p, size_t n, size_t i) {
  auto in = [&](size_t from, size_t len) { return i >= from && i < from + len; };
  if (type == 0 && n >= 3) {
    const uint16_t op = static_cast<uint16_t>(p[0] | p[1] << 8);
    if (op == 0x040B) return in(3 + 6, 16);
    if (op == 0x040D) return in(3 + 7, 16);
    if (op == 0x042E) return in(3 + 6, 4);
    if (op == 0x0430) return in(3 + 6, 32);
  }
  if (type == 1 && n >= 2) {
    if (p[0] == 0x18) return in(2 + 6, 16);
    if (p[0] == 0x3B) return in(2 + 6, 4);
    if (p[0] == 0x0E && n >= 5 && p[3] == 0x7D && p[4] == 0x0C) return in(2 + 4, 64);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    g_dir = fuzz_root::make({"/mnt/sdcard"}) + "/mnt/sdcard";
    return true;
  }();
  (void)init;
  if (!DispBtSnoopIsOpen() && !DispBtSnoopOpen()) abort();
  const std::string path = capture_path();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  off_t at = lseek(fd, 0, SEEK_END);

  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t t = data[i] & 3;
    const uint8_t recv = (data[i] >> 2) & 1;
    size_t n = data[i + 1];
    i += 2;
    if (n > size - i) n = size - i;
    std::vector<uint8_t> pkt(data + i, data + i + n);
    const std::vector<uint8_t> orig = pkt;
    i += n;
    switch (t) {
      case 0: DispBtSnoopCmd(pkt.data(), static_cast<uint16_t>(n)); break;
      case 1: DispBtSnoopEvt(pkt.data(), static_cast<uint16_t>(n)); break;
      case 2: DispBtSnoopAclData(pkt.data(), static_cast<uint16_t>(n), recv); break;
      default: DispBtSnoopScoData(pkt.data(), static_cast<uint16_t>(n), recv); break;
    }
    if (pkt != orig) abort();  // the caller's buffer changed
    const size_t len = want_len(t, pkt.data(), n);
    uint8_t hdr[25];
    const ssize_t h = pread(fd, hdr, sizeof hdr, at);
    if (len == 0) {
      if (h != 0) abort();  // no header: no record
      continue;
    }
    if (h != static_cast<ssize_t>(sizeof hdr)) abort();
    const size_t incl = len < n ? len : n;
    if (be32(hdr) != len + 1 || be32(hdr + 4) != incl + 1) abort();
    if (hdr[24] != (t == 0 ? 1 : t == 1 ? 4 : t == 2 ? 2 : 3)) abort();
    std::vector<uint8_t> body(incl);
    if (incl > 0 && pread(fd, body.data(), incl, at + 25) != static_cast<ssize_t>(incl)) abort();
    for (size_t k = 0; k < incl; ++k) {
      if (body[k] != pkt[k] && body[k] != 0) abort();
      if (must_be_zero(t, pkt.data(), incl, k) && body[k] != 0) abort();
    }
    at += static_cast<off_t>(25 + incl);
  }
  close(fd);
  if (at > (1 << 20)) {  // keep the file small: start a new one
    DispBtSnoopClose();
    unlink(path.c_str());
  }
  return 0;
}
