// btsnoop capture of every HCI packet (datalink 1002: H4 type byte + packet).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "decoders/disp.h"
#include "platform/log.h"
#include "platform/root.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

constexpr const char* kTag = "BTSNOOP-DISP";
constexpr const char* kSnoopDir = "/mnt/sdcard/";
constexpr size_t kPathLen = 64;
constexpr uint64_t kEpochDelta = 0x00DCDDB30F2F8000ULL;  // microseconds from year 0 to 1970
constexpr size_t kRecHdrLen = 24;

enum : uint32_t { kFlagSent = 0, kFlagRecv = 1, kFlagCmd = 2, kFlagEvt = 3 };
enum : uint8_t { kH4Cmd = 1, kH4Acl = 2, kH4Sco = 3, kH4Evt = 4 };

// Largest command or event: 3-byte header + 255 parameter bytes.
constexpr size_t kMaxCtrlPkt = 3 + 255;

}  // namespace

// -1: no capture open. Changed only under the snoop lock (atomically, so the
// unlocked first test of a record stays cheap and race-free).
int hci_btsnoop_fd = -1;

namespace {

// Records from every task are written whole under the kernel lock, so they
// never interleave; opening and closing take it too.
void snoop_lock() { GKI_disable(); }
void snoop_unlock() { GKI_enable(); }

// Offset in the file after the last complete record; a failed record is cut
// back to it so the file stays well framed.
off_t g_good_end = 0;

void close_locked() {
  if (hci_btsnoop_fd >= 0) close(hci_btsnoop_fd);
  __atomic_store_n(&hci_btsnoop_fd, -1, __ATOMIC_RELAXED);
  g_good_end = 0;
}

// Zeroes [from, from + n) of the copy, clipped to the packet.
void zero_range(uint8_t* pkt, size_t len, size_t from, size_t n) {
  if (from >= len) return;
  if (n > len - from) n = len - from;
  std::memset(pkt + from, 0, n);
}

// Link keys, PINs, OOB values and AMP keys never reach the file. `pkt` is a
// private copy of the packet; offsets below count parameter bytes.
void clear_secrets(uint8_t type, uint8_t* pkt, size_t len) {
  if (type == kH4Cmd) {
    if (len < 3) return;
    const size_t par = 3;
    const uint16_t opcode = static_cast<uint16_t>(pkt[0] | (pkt[1] << 8));
    switch (opcode) {
      case 0x040B:  // Link_Key_Request_Reply
        zero_range(pkt, len, par + 6, 16);
        break;
      case 0x040D:  // PIN_Code_Request_Reply
        zero_range(pkt, len, par + 7, 16);
        break;
      case 0x0430:  // Remote_OOB_Data_Request_Reply
        zero_range(pkt, len, par + 6, 32);
        break;
      case 0x0435:  // Create_Physical_Link
      case 0x0436:  // Accept_Physical_Link
        if (len > par + 1) zero_range(pkt, len, par + 3, pkt[par + 1]);
        break;
      case 0x0C11: {  // Write_Stored_Link_Key
        if (len <= par) break;
        const size_t count = pkt[par];
        for (size_t i = 0; i < count; ++i) zero_range(pkt, len, par + 1 + 22 * i + 6, 16);
        break;
      }
      default:
        break;
    }
  } else if (type == kH4Evt) {
    if (len < 2) return;
    const size_t par = 2;
    switch (pkt[0]) {
      case 0x15: {  // Return_Link_Keys
        if (len <= par) break;
        const size_t count = pkt[par];
        for (size_t i = 0; i < count; ++i) zero_range(pkt, len, par + 1 + 22 * i + 6, 16);
        break;
      }
      case 0x18:  // Link_Key_Notification
        zero_range(pkt, len, par + 6, 16);
        break;
      case 0x0E:  // Command Complete of Read_Local_OOB_Data
        if (len >= par + 3 && pkt[par + 1] == 0x57 && pkt[par + 2] == 0x0C) zero_range(pkt, len, par + 4, 32);
        break;
      default:
        break;
    }
  }
}

uint64_t now_us_since_year0() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000ULL + static_cast<uint64_t>(tv.tv_usec) + kEpochDelta;
}

// Writes one whole record or stops the capture. Caller holds the lock.
void write_record_locked(uint8_t type, uint32_t flags, const uint8_t* pkt, size_t orig_len, size_t incl_len) {
  std::array<uint8_t, kRecHdrLen + 1> hdr{};
  hvp::ByteWriter w(hdr.data(), hdr.size());
  w.u32be(static_cast<uint32_t>(orig_len + 1));
  w.u32be(static_cast<uint32_t>(incl_len + 1));
  w.u32be(flags);
  w.u32be(0);
  w.u64be(now_us_since_year0());
  w.u8(type);

  iovec iov[2];
  iov[0].iov_base = hdr.data();
  iov[0].iov_len = hdr.size();
  iov[1].iov_base = const_cast<uint8_t*>(pkt);
  iov[1].iov_len = incl_len;
  const size_t want = hdr.size() + incl_len;
  ssize_t n;
  do {
    n = writev(hci_btsnoop_fd, iov, incl_len != 0 ? 2 : 1);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(want)) {
    g_good_end += static_cast<off_t>(want);
    return;
  }
  // Full disk or I/O error: keep the records written so far, whole.
  hvp_log_print(HVP_LOG_ERROR, kTag, "DispBtSnoop: capture stopped, write failed (%zd of %zu): %s\n", n, want,
                n < 0 ? std::strerror(errno) : "short write");
  if (n > 0 && ftruncate(hci_btsnoop_fd, g_good_end) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "DispBtSnoop: ftruncate failed: %s\n", std::strerror(errno));
  }
  close_locked();
}

// Packet length from the packet's own header; 0 when the header is not all there.
size_t header_length(uint8_t type, const uint8_t* p, size_t avail) {
  hvp::ByteReader r(p, avail);
  switch (type) {
    case kH4Cmd: {
      r.skip(2);
      const size_t plen = r.u8();
      return r.ok() ? 3 + plen : 0;
    }
    case kH4Evt: {
      r.skip(1);
      const size_t plen = r.u8();
      return r.ok() ? 2 + plen : 0;
    }
    case kH4Acl: {
      r.skip(2);
      const size_t dlen = r.u16le();
      return r.ok() ? 4 + dlen : 0;
    }
    case kH4Sco: {
      r.skip(2);
      const size_t dlen = r.u8();
      return r.ok() ? 3 + dlen : 0;
    }
    default:
      return 0;
  }
}

void record(uint8_t type, uint32_t flags, const uint8_t* p, uint16_t avail) {
  // Cheap test without the lock; repeated under it.
  if (__atomic_load_n(&hci_btsnoop_fd, __ATOMIC_RELAXED) < 0 || p == nullptr) return;
  const size_t len = header_length(type, p, avail);
  if (len == 0) return;  // not even a header: nothing that would decode
  const size_t incl = len <= avail ? len : avail;

  snoop_lock();
  if (hci_btsnoop_fd >= 0) {
    if (type == kH4Cmd || type == kH4Evt) {
      std::array<uint8_t, kMaxCtrlPkt> copy;
      std::memcpy(copy.data(), p, incl);
      clear_secrets(type, copy.data(), incl);
      write_record_locked(type, flags, copy.data(), len, incl);
    } else {
      write_record_locked(type, flags, p, len, incl);
    }
  }
  snoop_unlock();
}

}  // namespace

int DispBtSnoopOpen() {
  std::array<char, kPathLen> path{};
  std::snprintf(path.data(), path.size(), "%s", kSnoopDir);
  const size_t dir_len = std::strlen(path.data());
  time_t t = time(nullptr);
  struct tm tmv {};
  if (t == static_cast<time_t>(-1) || localtime_r(&t, &tmv) == nullptr) {
    std::snprintf(path.data() + dir_len, path.size() - dir_len, "no_time.cfa");
  } else {
    std::snprintf(path.data() + dir_len, path.size() - dir_len, "%04d-%02d-%02d-%02d-%02d-%02d.cfa",
                  tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  }
  hvp_log_print(HVP_LOG_ERROR, kTag, "DispBtSnoopOpen: snoop log file = %s\n", path.data());
  const std::string full = hvp::root_path(path.data());

  snoop_lock();
  close_locked();  // a new capture never leaks the old descriptor
  int fd = open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    perror("open");
    snoop_unlock();
    hvp_log_print(HVP_LOG_ERROR, kTag, "DispBtSnoopOpen: Unable to open snoop log file\n");
    return FALSE;
  }
  std::array<uint8_t, 16> hdr{};
  hvp::ByteWriter w(hdr.data(), hdr.size());
  w.bytes(reinterpret_cast<const uint8_t*>("btsnoop"), 8);  // with its NUL
  w.u32be(1);
  w.u32be(1002);
  ssize_t n;
  do {
    n = write(fd, hdr.data(), hdr.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(hdr.size())) {
    const int err = errno;
    close(fd);
    snoop_unlock();
    hvp_log_print(HVP_LOG_ERROR, kTag, "DispBtSnoopOpen: Unable to write snoop log header: %s\n",
                  n < 0 ? std::strerror(err) : "short write");
    return FALSE;
  }
  g_good_end = static_cast<off_t>(hdr.size());
  __atomic_store_n(&hci_btsnoop_fd, fd, __ATOMIC_RELAXED);
  snoop_unlock();
  return TRUE;
}

int DispBtSnoopClose() {
  snoop_lock();
  if (hci_btsnoop_fd < 0) {
    snoop_unlock();
    return FALSE;
  }
  hvp_log_print(HVP_LOG_DEBUG, kTag, "DispBtSnoopClose: Closing snoop log file\n");
  close_locked();
  snoop_unlock();
  return TRUE;
}

int DispBtSnoopIsOpen() {
  snoop_lock();
  const int fd = hci_btsnoop_fd;
  snoop_unlock();
  hvp_log_print(HVP_LOG_DEBUG, kTag, "DispBtSnoopIsOpen: snoop fd = %d\n", fd);
  return fd >= 0 ? TRUE : FALSE;
}

void DispBtSnoopCmd(const uint8_t* p, uint16_t avail) { record(kH4Cmd, kFlagCmd, p, avail); }
void DispBtSnoopEvt(const uint8_t* p, uint16_t avail) { record(kH4Evt, kFlagEvt, p, avail); }
void DispBtSnoopAclData(const uint8_t* p, uint16_t avail, uint8_t is_recv) {
  record(kH4Acl, is_recv ? kFlagRecv : kFlagSent, p, avail);
}
void DispBtSnoopScoData(const uint8_t* p, uint16_t avail, uint8_t is_recv) {
  record(kH4Sco, is_recv ? kFlagRecv : kFlagSent, p, avail);
}
