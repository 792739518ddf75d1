// btsnoop capture of every HCI packet (datalink 1002: H4 type byte + packet).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "decoders/disp.h"
#include "platform/log.h"
#include "platform/properties.h"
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

// ---- Secrets inside ACL data ------------------------------------------------
// A SIM PIN in a SIM access APDU and a keyboard's keys are as secret as a
// link key. The capture learns which L2CAP channels carry HID and RFCOMM from
// the signalling it records itself, so it needs nothing from the layers.

constexpr uint16_t kPsmRfcomm = 0x0003, kPsmHidCtrl = 0x0011, kPsmHidIntr = 0x0013;
enum : uint8_t { kDirSent = 0, kDirRecv = 1 };

// A channel as seen in one direction: packets travelling that way carry `cid`.
struct tSNOOP_CHAN {
  uint16_t handle;
  uint16_t cid;
  uint8_t dir;
  uint16_t psm;  // 0: free
};
constexpr size_t kSnoopChans = 32;
std::array<tSNOOP_CHAN, kSnoopChans> g_chans{};
size_t g_chan_next = 0;

// An L2CAP frame of a secret channel that goes on in continuation fragments:
// those are written as zeros until the frame's end.
struct tSNOOP_CONT {
  uint16_t handle;
  uint8_t dir;
  uint32_t left;  // 0: free
};
std::array<tSNOOP_CONT, 8> g_cont{};

// Keyboard input is kept only when the trace setting asks for it (read
// when a capture opens).
bool g_keep_hid_input = false;

void chans_reset() {
  g_chans.fill(tSNOOP_CHAN{});
  g_chan_next = 0;
  g_cont.fill(tSNOOP_CONT{});
}

tSNOOP_CHAN* chan_find(uint16_t handle, uint16_t cid, uint8_t dir) {
  for (tSNOOP_CHAN& c : g_chans)
    if (c.psm != 0 && c.handle == handle && c.cid == cid && c.dir == dir) return &c;
  return nullptr;
}

void chan_learn(uint16_t handle, uint16_t cid, uint8_t dir, uint16_t psm) {
  if (cid < 0x0040 || psm == 0) return;
  tSNOOP_CHAN* c = chan_find(handle, cid, dir);
  if (c == nullptr) {
    c = &g_chans[g_chan_next];
    g_chan_next = (g_chan_next + 1) % g_chans.size();
  }
  *c = tSNOOP_CHAN{handle, cid, dir, psm};
}

// Connection (and AMP create-channel) requests and responses of one
// signalling packet travelling in `dir`.
void learn_signalling(uint16_t handle, uint8_t dir, const uint8_t* p, size_t n) {
  hvp::ByteReader r(p, n);
  const uint8_t other = dir == kDirSent ? kDirRecv : kDirSent;
  while (r.ok() && !r.empty()) {
    const uint8_t code = r.u8();
    r.skip(1);
    const uint16_t len = r.u16le();
    if (!r.ok() || !r.has(len)) return;
    hvp::ByteReader c(r.view(len).data(), len);
    if (code == 0x02 || code == 0x0C) {
      const uint16_t psm = c.u16le();
      const uint16_t scid = c.u16le();
      // What goes back to the requester carries its own CID.
      if (c.ok()) chan_learn(handle, scid, other, psm);
    } else if (code == 0x03 || code == 0x0D) {
      const uint16_t dcid = c.u16le();
      const uint16_t scid = c.u16le();
      const uint16_t result = c.u16le();
      const tSNOOP_CHAN* req = c.ok() ? chan_find(handle, scid, dir) : nullptr;
      if (req != nullptr && result == 0) chan_learn(handle, dcid, other, req->psm);
    }
  }
}

tSNOOP_CONT* cont_find(uint16_t handle, uint8_t dir) {
  for (tSNOOP_CONT& c : g_cont)
    if (c.left != 0 && c.handle == handle && c.dir == dir) return &c;
  return nullptr;
}

// The PIN-carrying commands of a SIM: verify, change, disable, enable, unblock.
bool pin_ins(uint8_t ins) { return ins == 0x20 || ins == 0x24 || ins == 0x26 || ins == 0x28 || ins == 0x2C; }

// Zeroes the PIN of a SIM access TRANSFER_APDU request in the RFCOMM frame
// at `f` (n bytes of it here); true when the PIN goes on past these bytes.
bool clear_sap_pin(uint8_t* f, size_t n) {
  hvp::ByteReader r(f, n);
  const uint8_t addr = r.u8();
  const uint8_t ctrl = r.u8();
  const uint8_t l0 = r.u8();
  size_t len = l0 >> 1;
  if ((l0 & 1) == 0) len |= static_cast<size_t>(r.u8()) << 7;
  // Data (UIH) on a data channel; with the P/F bit a credit byte comes first.
  if (!r.ok() || (addr & 1) == 0 || (addr >> 2) == 0 || (ctrl & 0xEF) != 0xEF) return false;
  if (ctrl & 0x10) r.skip(1);
  const size_t info = r.pos();
  const uint8_t msg = r.u8();
  const uint8_t count = r.u8();
  const uint16_t reserved = r.u16be();
  const uint8_t param = r.u8();
  const uint8_t reserved2 = r.u8();
  const uint16_t plen = r.u16be();
  r.skip(1);  // CLA
  const uint8_t ins = r.u8();
  r.skip(2);  // P1 P2
  const uint8_t lc = r.u8();
  // TRANSFER_APDU_REQ with a CommandAPDU (or its 7816 form) of a PIN command.
  if (!r.ok() || len < 13 || msg != 0x05 || count != 1 || reserved != 0 || reserved2 != 0 ||
      (param != 0x04 && param != 0x10) || plen < 5 || !pin_ins(ins))
    return false;
  const size_t data = r.pos();
  size_t pin = std::min<size_t>(lc, plen - 5u);
  pin = std::min(pin, info + len - data);
  zero_range(f, n, data, pin);
  return data + pin > n;
}

// Clears the secrets of a private copy of an ACL packet travelling in `dir`.
void clear_acl_secrets(uint8_t* pkt, size_t len, uint8_t dir) {
  if (len < 4) return;
  const uint16_t handle = static_cast<uint16_t>((pkt[0] | (pkt[1] << 8)) & 0x0FFF);
  const uint8_t pb = (pkt[1] >> 4) & 0x3;
  tSNOOP_CONT* cont = cont_find(handle, dir);
  if (pb == 0x1) {
    if (cont == nullptr) return;
    const size_t n = len - 4;
    zero_range(pkt, len, 4, cont->left);
    cont->left = n >= cont->left ? 0 : cont->left - static_cast<uint32_t>(n);
    return;
  }
  if (cont != nullptr) cont->left = 0;  // a new frame begins
  if (len < 8) return;
  const uint16_t l2len = static_cast<uint16_t>(pkt[4] | (pkt[5] << 8));
  const uint16_t cid = static_cast<uint16_t>(pkt[6] | (pkt[7] << 8));
  uint8_t* pay = pkt + 8;
  const size_t avail = std::min<size_t>(len - 8, l2len);
  if (cid == 0x0001) {
    learn_signalling(handle, dir, pay, avail);
    return;
  }
  if (avail == 0) return;
  const tSNOOP_CHAN* ch = chan_find(handle, cid, dir);
  if (ch == nullptr) {
    // A channel opened before the capture: a PIN request is told by its
    // own, strict layout.
    clear_sap_pin(pay, avail);
    return;
  }
  bool secret_rest = false;  // what follows in continuations is secret too
  if ((ch->psm == kPsmHidCtrl || ch->psm == kPsmHidIntr) && !g_keep_hid_input) {
    // DATA, input report: everything after the header byte.
    if (pay[0] == 0xA1) {
      zero_range(pay, avail, 1, avail);
      secret_rest = true;
    }
  } else if (ch->psm == kPsmRfcomm) {
    secret_rest = clear_sap_pin(pay, avail);
  }
  if (secret_rest && l2len > avail) {
    tSNOOP_CONT* slot = nullptr;
    for (tSNOOP_CONT& c : g_cont)
      if (c.left == 0) slot = &c;
    if (slot != nullptr) *slot = tSNOOP_CONT{handle, dir, static_cast<uint32_t>(l2len - avail)};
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
    } else if (type == kH4Acl) {
      static std::array<uint8_t, 4 + 0xFFFF> acl;  // under the lock
      std::memcpy(acl.data(), p, incl);
      clear_acl_secrets(acl.data(), incl, flags == kFlagRecv ? kDirRecv : kDirSent);
      write_record_locked(type, flags, acl.data(), len, incl);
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

  char keep[PROP_VALUE_MAX] = {};
  property_get(DISP_PROP_TRACE_HID_INPUT, keep, "0");
  const bool keep_hid = std::strcmp(keep, "1") == 0;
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
  chans_reset();
  g_keep_hid_input = keep_hid;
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
