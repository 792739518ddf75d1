/*
 * Talks to the daemon over local sockets from the client side and decodes what comes back.
 * Outgoing calls are built as little-endian frames that all leave through send_raw, while recv
 * collects stream bytes in in_ and cuts whole messages from them. A Client must connect before it
 * sends; attach then sends a registration and uses recv to wait for the answer. The parse
 * functions read message contents through the bounds-checked Reader, except for raw SDP data,
 * which is big-endian and walked element by element. Separate data sockets have their own listen,
 * accept and connect helpers, with the peer's identity checked on accept and connect.
 */
#include "adaptation/hvp-if/client/hvpif_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "adaptation/hvp-if/common/hvpif_names.h"
#include "platform/local_socket.h"

namespace hvpif {

namespace {
// Low byte first, so 0x1166 goes out as 66 11, the order Reader::u16 undoes.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
std::string describe(const hvp_peer_cred& peer) {
  char s[48];
  hvp_peer_describe(peer, s, sizeof s);
  return s;
}
// Uses the steady clock so that setting the system time cannot stretch or cut a running timeout.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Client::~Client() { close(); }

// Can be called repeatedly, since fd_ is -1 afterwards. Clearing in_ matters: half a message left
// from the old connection would otherwise be taken as the start of the next one's stream.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

bool Client::connect(int port) {
  close();
  const std::string name = socket_name(port);
  hvp_peer_cred peer;
  fd_ = hvp_socket_local_client_checked(name.c_str(), &peer);
  if (fd_ >= 0) {
    error_.clear();
    return true;
  }
  // errno is saved first because building the text may change it, and put back for the caller.
  // EACCES is reported as a socket held by a user who is not allowed, with peer naming the holder.
  const int e = errno;
  error_ = e == EACCES ? name + " is held by " + describe(peer) + ", not the daemon (not an allowed user)"
                       : std::strerror(e);
  errno = e;
  return false;
}

std::string socket_name(int port) { return std::string(HVPIF_SOCKET_BASE) + "." + std::to_string(port); }

// Returns the listening descriptor, which the caller then owns, or -1 with the reason in *why and
// errno preserved. A name already in use is reported with its holder.
int listen_data(const std::string& name, std::string* why) {
  // Room for the daemon's connection behind others' that are turned away.
  const int fd = hvp_socket_local_server(name.c_str(), 5);
  if (fd >= 0) return fd;
  const int e = errno;
  if (e == EADDRINUSE) {
    char who[64];
    hvp_socket_describe_holder(name.c_str(), who, sizeof who);
    *why = name + " is held by " + who;
  } else {
    *why = name + ": " + std::strerror(e);
  }
  errno = e;
  return -1;
}

// The deadline is fixed once, so interrupted polls and refused peers use up the same timeout
// rather than restarting it. A timeout of zero or less fails without polling. The listening socket
// stays open on every path.
int accept_data(int lfd, int timeout_ms, std::string* why, const std::function<void(const std::string&)>& refused) {
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    const int64_t left = end - now_ms();
    if (left <= 0) break;
    pollfd p{lfd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    hvp_peer_cred peer;
    const int fd = hvp_socket_accept_checked(lfd, SOCK_CLOEXEC, &peer);
    if (fd >= 0) return fd;
    // A refused peer only costs its own connection; waiting goes on so that it cannot keep the
    // daemon's connection out. Other accept errors end the wait.
    if (errno == EACCES) {
      if (refused) refused("refused a data connection from " + describe(peer) + ": not an allowed user");
      continue;
    }
    *why = std::strerror(errno);
    return -1;
  }
  *why = "timed out";
  return -1;
}

int connect_data(const std::string& name, std::string* why) {
  hvp_peer_cred peer;
  const int fd = hvp_socket_local_client_checked(name.c_str(), &peer);
  if (fd >= 0) return fd;
  const int e = errno;
  *why = e == EACCES ? name + " is held by " + describe(peer) + ", not the daemon (not an allowed user)"
                     : name + ": " + std::strerror(e);
  errno = e;
  return -1;
}

// A stream socket may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
// peer into a false return instead of a SIGPIPE that would end the process. After false, part of a
// frame may already have been sent.
bool Client::send_raw(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Client::send(uint16_t id, uint16_t sub, std::span<const uint8_t> params) {
  if (params.size() > HVPIF_MAX_PARAM_LEN) return false;
  std::vector<uint8_t> m;
  put16(m, id);
  // The length counts the two bytes of sub but not the id or itself: 3 parameter bytes give length
  // 5 and a 9-byte frame.
  put16(m, static_cast<uint16_t>(params.size() + 2));
  put16(m, sub);
  m.insert(m.end(), params.begin(), params.end());
  return send_raw(m);
}

// Wraps a second record inside the frame, with its own method and length. Here the length counts
// the parameters alone: 5 bytes give a 9-byte record, and send then writes 11 as the outer length.
bool Client::dtun_call(uint16_t method, std::span<const uint8_t> params) {
  if (params.size() > DTUN_MAX_PARAM_LEN) return false;
  std::vector<uint8_t> rec;
  put16(rec, method);
  put16(rec, static_cast<uint16_t>(params.size()));
  rec.insert(rec.end(), params.begin(), params.end());
  return send(HVPIF_DTUN_METHOD_CALL, SUB_DTUN, rec);
}

// Returns the daemon's result code, or -1 on a send error, timeout, lost connection or short
// answer. Other messages that arrive before the answer are dropped, so attach before expecting
// events that matter.
int Client::attach(uint16_t sub, int timeout_ms) {
  if (!send(HVPIF_REGISTER_SUBSYS_REQ, sub, {})) return -1;
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    Message m;
    const int left = static_cast<int>(end - now_ms());
    if (left <= 0) return -1;
    const int r = recv(&m, left);
    if (r <= 0) return -1;
    if (m.id != HVPIF_REGISTER_SUBSYS_RSP) continue;
    Reader rd(m.params);
    const uint16_t result = rd.u16();
    if (!rd.ok()) return -1;
    // A busy answer may name who holds the sub-system.
    holder_pid_ = 0;
    // The pid is optional: when four more bytes are not there, holder_pid_ stays 0 and the busy
    // result is still returned.
    if (result == HVPIF_REG_BUSY) {
      const uint32_t pid = rd.u32();
      if (rd.ok()) holder_pid_ = pid;
    }
    return result;
  }
}

// Returns 1 with a message, 0 on timeout, -1 on error or when the peer closed. A negative timeout
// waits without limit and 0 polls once. Buffered messages are handed out before the socket is
// touched.
int Client::recv(Message* out, int timeout_ms) {
  const int64_t end = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    if (in_.size() >= HVPIF_HDR_LEN) {
      Reader rd(in_);
      const uint16_t id = rd.u16();
      const uint16_t len = rd.u16();
      // A frame is cut only when complete; until then its bytes stay in in_, even across a
      // timeout, and the next call carries on from there.
      if (in_.size() >= HVPIF_HDR_LEN + len) {
        Reader body(std::span<const uint8_t>(in_).subspan(HVPIF_HDR_LEN, len));
        out->id = id;
        // A body shorter than 2 bytes cannot hold sub, so sub becomes 0 and whatever is there goes
        // to params.
        out->sub = len >= 2 ? body.u16() : 0;
        auto rest = body.take(body.left());
        // The copy must come before the erase, because rest points into in_.
        out->params.assign(rest.begin(), rest.end());
        in_.erase(in_.begin(), in_.begin() + HVPIF_HDR_LEN + len);
        return 1;
      }
    }
    if (fd_ < 0) return -1;
    int wait = -1;
    if (timeout_ms >= 0) {
      const int64_t left = end - now_ms();
      wait = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    in_.insert(in_.end(), buf, buf + n);
  }
}

// Returns 0 when bytes are lacking, which looks like a real 0, so callers must ask ok() before
// trusting it.
uint16_t Reader::u16() {
  auto b = take(2);
  return b.size() == 2 ? static_cast<uint16_t>(b[0] | (b[1] << 8)) : 0;
}

uint32_t Reader::u32() {
  auto b = take(4);
  // The top byte is widened to unsigned first; shifted as an int, a value of 0x80 or more would
  // reach the sign bit.
  return b.size() == 4 ? (b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24)) : 0;
}

// Failure sticks: after one request too many, each later take is empty too. That lets parsers read
// several fields and check ok() once at the end. The result is a view into the caller's bytes, not
// a copy.
std::span<const uint8_t> Reader::take(size_t n) {
  if (!ok_ || n > left()) {
    ok_ = false;
    return {};
  }
  auto s = b_.subspan(pos_, n);
  pos_ += n;
  return s;
}

// The inner length decides how much is taken: with 10 bytes and a length of 4, the last 2 are
// ignored, while a length beyond the end gives false.
bool parse_signal(const Message& m, Signal* out) {
  if (m.id != HVPIF_DTUN_SIGNAL_EVT) return false;
  Reader rd(m.params);
  out->id = rd.u16();
  const uint16_t len = rd.u16();
  out->params = rd.take(len);
  return rd.ok();
}

bool parse_local_info(std::span<const uint8_t> params, LocalInfo* out) {
  Reader rd(params);
  auto a = rd.take(DTUN_LOCAL_INFO_ADDR_LEN);
  if (!rd.ok()) return false;
  std::memcpy(out->addr, a.data(), sizeof out->addr);
  out->name.clear();
  out->dev_class = 0;
  // Name and class are optional and read only when both fit completely; an address alone still
  // succeeds, with an empty name and class 0.
  if (rd.left() >= DTUN_LOCAL_INFO_NAME_LEN + 4) {
    auto n = rd.take(DTUN_LOCAL_INFO_NAME_LEN);
    for (uint8_t ch : n) {
      if (ch == 0) break;
      out->name.push_back(static_cast<char>(ch));
    }
    out->dev_class = rd.u32();
  }
  return rd.ok();
}

namespace {

// Stops at the first zero or at the end of the field, so a name that fills its field without a
// terminator is handled.
std::string fixed_text(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t ch : b) {
    if (ch == 0) break;
    s.push_back(static_cast<char>(ch));
  }
  return s;
}

bool take_addr(Reader& rd, uint8_t out[6]) {
  auto a = rd.take(6);
  if (!rd.ok()) return false;
  std::memcpy(out, a.data(), 6);
  return true;
}

}  // namespace

// The size check up front is why take_addr's result can be ignored. The eir bytes are copied
// whatever has_eir says, so callers need to look at the flag.
bool parse_device_found(std::span<const uint8_t> params, DeviceFound* out) {
  if (params.size() < DTUN_DEVICE_FOUND_LEN) return false;
  Reader rd(params);
  take_addr(rd, out->addr);
  // The cast restores the sign: 0xFFC4 becomes -60.
  out->rssi = static_cast<int16_t>(rd.u16());
  out->dev_class = rd.u32();
  auto f = rd.take(1);
  out->has_eir = rd.ok() && f[0] != 0;
  auto eir = rd.take(DTUN_EIR_LEN);
  out->eir.assign(eir.begin(), eir.end());
  return rd.ok();
}

bool parse_rmt_name(std::span<const uint8_t> params, RemoteName* out) {
  if (params.size() < DTUN_RMT_NAME_LEN) return false;
  Reader rd(params);
  take_addr(rd, out->addr);
  out->name = fixed_text(rd.take(DTUN_NAME_LEN));
  return rd.ok();
}

bool parse_auth_comp(std::span<const uint8_t> params, AuthComplete* out) {
  if (params.size() < DTUN_AUTH_COMP_LEN) return false;
  Reader rd(params);
  auto h = rd.take(3);
  if (!rd.ok()) return false;
  out->status = h[0];
  out->key_present = h[1] != 0;
  out->key_type = h[2];
  return take_addr(rd, out->addr);
}

bool parse_pairing_request(uint16_t id, std::span<const uint8_t> params, PairingRequest* out) {
  size_t need = 0;
  if (id == DTUN_SIG_DM_PIN_REQ) need = DTUN_PIN_REQ_LEN;
  if (id == DTUN_SIG_DM_SSP_CFM_REQ) need = DTUN_SSP_CFM_REQ_LEN;
  if (id == DTUN_SIG_DM_SSP_KEY_NOTIF) need = DTUN_SSP_KEY_NOTIF_LEN;
  // need stays 0 for ids outside the three requests, so this line also refuses unknown ids.
  if (need == 0 || params.size() < need) return false;
  Reader rd(params);
  out->id = id;
  take_addr(rd, out->addr);
  out->dev_class = rd.u32();
  // A PIN request has no value field, and only the confirm request has the trailing flag. The
  // conditions keep fields that were not sent from being read, and the reads must stay in this
  // order.
  out->value = id == DTUN_SIG_DM_PIN_REQ ? 0 : rd.u32();
  out->just_works = id == DTUN_SIG_DM_SSP_CFM_REQ && rd.u16() != 0;
  return rd.ok();
}

bool parse_link(uint16_t id, std::span<const uint8_t> params, LinkEvent* out) {
  if (id != DTUN_SIG_DM_LINK_UP && id != DTUN_SIG_DM_LINK_DOWN) return false;
  Reader rd(params);
  if (!take_addr(rd, out->addr)) return false;
  out->reason = 0;
  if (id == DTUN_SIG_DM_LINK_DOWN) {
    auto r = rd.take(1);
    if (!rd.ok()) return false;
    out->reason = r[0];
  }
  return true;
}

// The two signals differ only in their first bytes: success and busy, or success alone. Services,
// raw length and raw data follow in both.
bool parse_rmt_services(uint16_t id, std::span<const uint8_t> params, RemoteServices* out) {
  Reader rd(params);
  if (id == DTUN_SIG_DM_RMT_SERVICES) {
    auto h = rd.take(2);
    if (!rd.ok()) return false;
    out->success = h[0];
    out->busy = h[1];
  } else if (id == DTUN_SIG_DM_RMT_SERVICE_CHANNEL) {
    auto h = rd.take(1);
    if (!rd.ok()) return false;
    out->success = h[0];
    out->busy = 0;
  } else {
    return false;
  }
  out->services = rd.u32();
  // A stated length of 500 with 120 bytes left yields 120 raw bytes and still succeeds, so raw may
  // end in the middle of an element.
  const uint32_t n = rd.u32();
  if (!rd.ok()) return false;
  // The raw data length is outside input: only what the signal holds is read.
  auto raw = rd.take(std::min<size_t>({n, DTUN_RAW_SDP_MAX, rd.left()}));
  out->raw.assign(raw.begin(), raw.end());
  return rd.ok();
}

namespace {

// One SDP data element: type, the value bytes. False when malformed.
struct Element {
  uint8_t type = 0;
  std::span<const uint8_t> value;
};

// Splits the descriptor byte into type (top 5 bits) and size index (low 3). 0x19 is type 3 with 2
// value bytes; 0x35 is type 6 whose length stands in the next byte. The input moves past the
// element only on success, so callers can loop on it.
bool next_element(std::span<const uint8_t>& in, Element* e) {
  if (in.empty()) return false;
  const uint8_t d = in[0];
  e->type = d >> 3;
  const uint8_t idx = d & 7;
  size_t hdr = 1, len = 0;
  if (e->type == 0) {
    len = 0;
  } else if (idx <= 4) {
    len = size_t{1} << idx;
  } else {
    const size_t w = idx == 5 ? 1 : idx == 6 ? 2 : 4;
    // Besides guarding the length bytes, this keeps hdr within in.size(), so the subtraction below
    // cannot wrap around.
    if (in.size() < 1 + w) return false;
    for (size_t i = 0; i < w; ++i) len = len << 8 | in[1 + i];
    hdr += w;
  }
  if (in.size() - hdr < len) return false;
  e->value = in.subspan(hdr, len);
  in = in.subspan(hdr + len);
  return true;
}

// Big-endian, unlike Reader. Stopping after four bytes makes a 128-bit UUID built on the Bluetooth
// base equal its short form: 0000110A-... gives 0x110A.
uint32_t be_value(std::span<const uint8_t> v, size_t max = 4) {
  uint32_t x = 0;
  for (size_t i = 0; i < v.size() && i < max; ++i) x = x << 8 | v[i];
  return x;
}

constexpr uint8_t kUint = 1, kUuid = 3, kText = 4, kSeq = 6, kAlt = 7;

// The first UUIDs of each element of a protocol descriptor list.
void read_protocols(std::span<const uint8_t> list, SdpRecord* rec) {
  Element proto;
  while (next_element(list, &proto)) {
    // Entries that are not sequences, or do not start with a UUID and an unsigned number, are
    // skipped without failing the record. For example, 35 06 19 01 00 09 00 19 holds UUID 0x0100
    // (L2CAP) and sets psm to 0x0019.
    if (proto.type != kSeq) continue;
    std::span<const uint8_t> in = proto.value;
    Element uuid, param;
    if (!next_element(in, &uuid) || uuid.type != kUuid) continue;
    const uint32_t u = be_value(uuid.value);
    if (!next_element(in, &param) || param.type != kUint) continue;
    if (u == 0x0003) rec->rfcomm_channel = static_cast<uint8_t>(be_value(param.value));
    if (u == 0x0100) rec->psm = static_cast<uint16_t>(be_value(param.value));
  }
}

// Walks id and value pairs, passing over attributes it does not use. A malformed pair returns
// false with rec partly filled, and the caller then discards it.
bool read_record(std::span<const uint8_t> attrs, SdpRecord* rec) {
  Element id, value;
  while (!attrs.empty()) {
    if (!next_element(attrs, &id) || id.type != kUint || !next_element(attrs, &value)) return false;
    const uint32_t attr = be_value(id.value);
    if (attr == 0x0000 && value.type == kUint) rec->handle = be_value(value.value);
    if (attr == 0x0001 && value.type == kSeq) {
      std::span<const uint8_t> in = value.value;
      Element u;
      while (next_element(in, &u))
        if (u.type == kUuid) rec->classes.push_back(be_value(u.value));
    }
    if (attr == 0x0004 && (value.type == kSeq || value.type == kAlt)) read_protocols(value.value, rec);
    if (attr == 0x0200 && value.type == kUint && value.value.size() == 2) rec->goep_psm = static_cast<uint16_t>(be_value(value.value));
    if (attr == 0x0100 && value.type == kText) {
      rec->name.assign(value.value.begin(), value.value.end());
      // Many records carry the name's terminating zero.
      while (!rec->name.empty() && rec->name.back() == '\0') rec->name.pop_back();
    }
  }
  return true;
}

}  // namespace

// Appends to out without clearing it, so records read before a malformed one remain there when
// this returns false. Empty input is a success with nothing added.
bool parse_sdp_records(std::span<const uint8_t> raw, std::vector<SdpRecord>* out) {
  // Each search appends one attribute-lists sequence: a sequence of records,
  // each a sequence of attribute id and value pairs.
  Element lists;
  while (!raw.empty()) {
    if (!next_element(raw, &lists) || lists.type != kSeq) return false;
    std::span<const uint8_t> in = lists.value;
    Element r;
    while (!in.empty()) {
      if (!next_element(in, &r) || r.type != kSeq) return false;
      SdpRecord rec;
      if (!read_record(r.value, &rec)) return false;
      out->push_back(std::move(rec));
    }
  }
  return true;
}

const char* service_name(int id) {
  static constexpr const char* kNames[28] = {
      "PnP Information", "Serial Port",  "Dial-up Networking", "Fax",          "LAN Access",
      "Headset",         "Hands-free",   "Object Push",        "File Transfer", "Cordless Telephony",
      "Intercom",        "Synchronisation", "Basic Printing",  "Basic Imaging", "PAN User",
      "Network Access Point", "Group Network", "SIM Access",   "Audio Sink",   "Remote Control",
      "HID",             "Video Distribution", "Phonebook Server", "Headset Audio Gateway",
      "Hands-free Audio Gateway", "Message Access Server", "Health Device", "Phonebook Client"};
  // Ids outside 0..27 give an empty string rather than null, so the result can be printed
  // directly. The bound has to follow the table's size.
  return id >= 0 && id < 28 ? kNames[id] : "";
}

// Accepts exactly 17 characters, six two-digit groups in either case with colons between. Group i
// starts at i * 3, so the last uses characters 15 and 16 and has no colon after it. On failure out
// may already hold the earlier bytes.
bool parse_addr(const std::string& text, uint8_t out[6]) {
  if (text.size() != 17) return false;
  for (int i = 0; i < 6; ++i) {
    const char* p = text.c_str() + i * 3;
    if (i < 5 && p[2] != ':') return false;
    unsigned v = 0;
    for (int k = 0; k < 2; ++k) {
      const char c = p[k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else return false;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

std::string format_addr(const uint8_t* a) {
  // 17 characters and the terminating zero.
  char s[18];
  std::snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

std::string dtun_name(uint16_t id) {
  // The bound is inclusive, so kDtunNames needs DTUN_ID_MAX + 1 entries.
  if (id <= DTUN_ID_MAX) return kDtunNames[id];
  return "DTUN id " + std::to_string(id);
}

// Searches the table in order and falls back to the number in hex, such as 0x0A01, so an unknown
// id still gives readable text.
std::string msg_name(uint16_t id) {
  for (const MsgName& n : kMsgNames)
    if (n.id == id) return n.name;
  char s[24];
  std::snprintf(s, sizeof s, "0x%04X", id);
  return s;
}

}  // namespace hvpif
