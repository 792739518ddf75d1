#include "adaptation/hvp-if/client/hvpif_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "adaptation/hvp-if/common/hvpif_names.h"
#include "platform/local_socket.h"

namespace hvpif {

namespace {
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  in_.clear();
}

bool Client::connect(int port) {
  close();
  char name[HVPIF_MAX_NAME + 10];
  std::snprintf(name, sizeof name, "%s.%d", HVPIF_SOCKET_BASE, port);
  fd_ = hvp_socket_local_client(name);
  return fd_ >= 0;
}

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
  put16(m, static_cast<uint16_t>(params.size() + 2));
  put16(m, sub);
  m.insert(m.end(), params.begin(), params.end());
  return send_raw(m);
}

bool Client::dtun_call(uint16_t method, std::span<const uint8_t> params) {
  if (params.size() > DTUN_MAX_PARAM_LEN) return false;
  std::vector<uint8_t> rec;
  put16(rec, method);
  put16(rec, static_cast<uint16_t>(params.size()));
  rec.insert(rec.end(), params.begin(), params.end());
  return send(HVPIF_DTUN_METHOD_CALL, SUB_DTUN, rec);
}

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
    return rd.ok() ? result : -1;
  }
}

int Client::recv(Message* out, int timeout_ms) {
  const int64_t end = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    if (in_.size() >= HVPIF_HDR_LEN) {
      Reader rd(in_);
      const uint16_t id = rd.u16();
      const uint16_t len = rd.u16();
      if (in_.size() >= HVPIF_HDR_LEN + len) {
        Reader body(std::span<const uint8_t>(in_).subspan(HVPIF_HDR_LEN, len));
        out->id = id;
        out->sub = len >= 2 ? body.u16() : 0;
        auto rest = body.take(body.left());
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

uint16_t Reader::u16() {
  auto b = take(2);
  return b.size() == 2 ? static_cast<uint16_t>(b[0] | (b[1] << 8)) : 0;
}

uint32_t Reader::u32() {
  auto b = take(4);
  return b.size() == 4 ? (b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24)) : 0;
}

std::span<const uint8_t> Reader::take(size_t n) {
  if (!ok_ || n > left()) {
    ok_ = false;
    return {};
  }
  auto s = b_.subspan(pos_, n);
  pos_ += n;
  return s;
}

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

std::string format_addr(const uint8_t* a) {
  char s[18];
  std::snprintf(s, sizeof s, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

std::string dtun_name(uint16_t id) {
  if (id <= DTUN_ID_MAX) return kDtunNames[id];
  return "DTUN id " + std::to_string(id);
}

std::string msg_name(uint16_t id) {
  for (const MsgName& n : kMsgNames)
    if (n.id == id) return n.name;
  char s[24];
  std::snprintf(s, sizeof s, "0x%04X", id);
  return s;
}

}  // namespace hvpif
