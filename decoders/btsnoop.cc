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
#include "platform/safe_file.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

constexpr const char* kTag = "BTSNOOP-DISP";
constexpr const char* kSnoopDir = "/mnt/sdcard/";
constexpr size_t kPathLen = 64;
constexpr uint64_t kEpochDelta = 0x00DCDDB30F2F8000ULL;  // microseconds from year 0 to 1970
constexpr size_t kRecHdrLen = 24;
// Names tried after the first one is taken: "-1.cfa" .. "-99.cfa".
constexpr int kMaxSuffix = 100;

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

// Where a secret lies in a command or event: `from` counts parameter bytes;
// `entries` > 0: a count byte first, then entries of that size with the
// secret at `from` inside each; `len_at` >= 0: the secret's length is the
// parameter byte there.
struct tSNOOP_SECRET {
  uint8_t type;     // kH4Cmd or kH4Evt
  uint16_t code;    // opcode, or event code
  uint16_t cc_op;   // event 0x0E only: the completed command
  uint8_t from;
  uint8_t n;
  uint8_t entries;
  int8_t len_at;
};

// Link keys, PINs, passkeys, OOB values and AMP and LE keys.
constexpr tSNOOP_SECRET kSecrets[] = {
    {kH4Cmd, 0x040B, 0, 6, 16, 0, -1},   // Link_Key_Request_Reply
    {kH4Cmd, 0x040D, 0, 7, 16, 0, -1},   // PIN_Code_Request_Reply
    {kH4Cmd, 0x042E, 0, 6, 4, 0, -1},    // User_Passkey_Request_Reply
    {kH4Cmd, 0x0430, 0, 6, 32, 0, -1},   // Remote_OOB_Data_Request_Reply
    {kH4Cmd, 0x0435, 0, 3, 0, 0, 1},     // Create_Physical_Link (AMP key)
    {kH4Cmd, 0x0436, 0, 3, 0, 0, 1},     // Accept_Physical_Link (AMP key)
    {kH4Cmd, 0x0445, 0, 6, 64, 0, -1},   // Remote_OOB_Extended_Data_Request_Reply
    {kH4Cmd, 0x0C11, 0, 6, 16, 22, -1},  // Write_Stored_Link_Key
    {kH4Cmd, 0x2017, 0, 0, 16, 0, -1},   // LE_Encrypt (the key)
    {kH4Cmd, 0x2019, 0, 12, 16, 0, -1},  // LE_Start_Encryption (the long-term key)
    {kH4Cmd, 0x201A, 0, 2, 16, 0, -1},   // LE_Long_Term_Key_Request_Reply
    {kH4Evt, 0x15, 0, 6, 16, 22, -1},    // Return_Link_Keys
    {kH4Evt, 0x18, 0, 6, 16, 0, -1},     // Link_Key_Notification
    {kH4Evt, 0x3B, 0, 6, 4, 0, -1},      // User_Passkey_Notification
    {kH4Evt, 0x0E, 0x0C57, 4, 32, 0, -1},  // complete of Read_Local_OOB_Data
    {kH4Evt, 0x0E, 0x0C7D, 4, 64, 0, -1},  // complete of Read_Local_OOB_Extended_Data
};

// Clears the secrets of a private copy of the packet.
void clear_secrets(uint8_t type, uint8_t* pkt, size_t len) {
  const size_t par = type == kH4Cmd ? 3 : 2;
  if (len < par) return;
  const uint16_t code = type == kH4Cmd ? static_cast<uint16_t>(pkt[0] | (pkt[1] << 8)) : pkt[0];
  for (const tSNOOP_SECRET& s : kSecrets) {
    if (s.type != type || s.code != code) continue;
    if (s.cc_op != 0 && (len < par + 3 || (pkt[par + 1] | (pkt[par + 2] << 8)) != s.cc_op)) continue;
    if (s.entries > 0) {
      if (len <= par) return;
      const size_t count = pkt[par];
      for (size_t i = 0; i < count; ++i) zero_range(pkt, len, par + 1 + s.entries * i + s.from, s.n);
    } else if (s.len_at >= 0) {
      if (len > par + static_cast<size_t>(s.len_at)) zero_range(pkt, len, par + s.from, pkt[par + s.len_at]);
    } else {
      zero_range(pkt, len, par + s.from, s.n);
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
  HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "DispBtSnoop: capture stopped, write failed (%zd of %zu): %s\n", n, want,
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

  // The name is predictable: the file is made new (never an existing file,
  // never through a link), private, and a name taken gets a suffix.
  const std::string base = hvp::root_path(path.data());
  const std::string stem = base.substr(0, base.size() - 4);  // without ".cfa"
  int fd = -1;
  int err = 0;
  for (int k = 0; k < kMaxSuffix && fd < 0; ++k) {
    const std::string name = k == 0 ? base : stem + "-" + std::to_string(k) + ".cfa";
    fd = hvp::create_exclusive(name.c_str(), 0600);
    err = errno;
    if (fd < 0 && err != EEXIST) break;
    if (fd >= 0 && k > 0) hvp_log_print(HVP_LOG_ERROR, kTag, "DispBtSnoopOpen: name taken, snoop log file = %s\n", name.c_str());
  }
  if (fd < 0) {
    snoop_lock();
    close_locked();  // the old capture ends all the same
    snoop_unlock();
    errno = err;
    perror("open");
    HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "DispBtSnoopOpen: Unable to open snoop log file\n");
    return FALSE;
  }

  snoop_lock();
  close_locked();  // a new capture never leaks the old descriptor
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
    const int werr = errno;
    close(fd);
    snoop_unlock();
    hvp_log_print(HVP_LOG_ERROR, kTag, "DispBtSnoopOpen: Unable to write snoop log header: %s\n",
                  n < 0 ? std::strerror(werr) : "short write");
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
