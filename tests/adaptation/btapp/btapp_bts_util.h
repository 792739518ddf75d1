// What the socket bridge's tests share: a framework client attached to
// sub-system BTS, the little-endian words of its messages, and the socket
// API events the test plays as the protocol task.
#pragma once

#include <sched.h>

#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <thread>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/adaptation/btapp/btapp_bts_fakes.h"

namespace btstest {

using Bytes = std::vector<uint8_t>;

// The host bridge's abstract sockets stay inside this program's own namespace.
inline const bool g_netns = [] { return unshare(CLONE_NEWNET) == 0; }();

inline const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};

template <class F>
bool wait_for(F f, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

inline void put32(Bytes* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p->push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}
inline int32_t get32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}
inline Bytes words(std::initializer_list<int32_t> v) {
  Bytes p;
  for (int32_t x : v) put32(&p, x);
  return p;
}

// A framework process: its control connection to sub-system BTS.
struct Fw {
  hvpif::Client c;
  bool attach() { return c.connect() && c.attach(SUB_BTS) == HVPIF_REG_OK; }
  bool send(uint16_t id, const Bytes& p) { return c.send(id, SUB_BTS, p); }
  // The next message of that id (others are skipped), empty on time-out.
  std::optional<Bytes> get(uint16_t id, int ms = 2000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      hvpif::Message m;
      const int r = c.recv(&m, 50);
      if (r < 0) return std::nullopt;
      if (r > 0 && m.id == id) return m.params;
    }
    return std::nullopt;
  }
  // True when nothing of that id comes within ms.
  bool none(uint16_t id, int ms = 200) { return !get(id, ms).has_value(); }
};

inline tBTA_JV start_evt(uint8_t status, uint32_t handle) {
  tBTA_JV d{};
  d.rfc_start = {status, handle, 52, FALSE};
  return d;
}
inline tBTA_JV open_evt(uint32_t handle) {
  tBTA_JV d{};
  d.rfc_open.status = 0;
  d.rfc_open.handle = handle;
  std::memcpy(d.rfc_open.rem_bda, kPeer, BD_ADDR_LEN);
  return d;
}
inline tBTA_JV handle_evt(uint32_t handle) {
  tBTA_JV d{};
  d.data_ind.handle = handle;
  return d;
}
// The completion of a recorded write (all of it on success) or read request.
inline tBTA_JV write_evt(const btsfake::Call& w, uint8_t status) {
  tBTA_JV d{};
  d.rfc_write = {status, w.a, w.b, static_cast<uint16_t>(status == 0 ? w.data.size() : 0), FALSE};
  return d;
}
inline tBTA_JV read_evt(const btsfake::Call& r) {
  tBTA_JV d{};
  d.rfc_read = {0, r.a, r.b, nullptr, 0};
  return d;
}

}  // namespace btstest
