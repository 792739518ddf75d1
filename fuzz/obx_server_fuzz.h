// For the fuzz targets that feed an OBEX server a peer's requests: the
// messages a module posts, run in order; file call-outs that answer at once
// (open gives a 3000-byte object, read 500 bytes at most); and the input's
// records [kind][length u16][bytes] made into request packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <type_traits>

#include "obex/goep_api.h"
#include "obex/obx_int.h"
#include "runtime/gki/gki.h"

namespace obxfuzz {

// The kernel and OBEX, once for the whole run.
inline void init_once() {
  static bool once = [] {
    GKI_init();
    OBX_Init();
    return true;
  }();
  (void)once;
}

inline std::deque<BT_HDR*> g_q;
inline void post(BT_HDR* p) { g_q.push_back(p); }

// Runs what was posted to the end (at most 10000 messages), each through `proc`.
inline void drain(void (*proc)(BT_HDR*)) {
  for (int n = 0; n < 10000 && !g_q.empty(); ++n) {
    BT_HDR* p = g_q.front();
    g_q.pop_front();
    proc(p);
    GKI_freebuf(p);
  }
}

template <class T>
void answer(uint16_t event, uint16_t status, uint32_t a, uint16_t b) {
  auto* m = static_cast<T*>(GKI_getbuf(sizeof(T)));
  if (m == nullptr) return;
  std::memset(m, 0, sizeof(T));
  m->hdr.event = event;
  m->fd = 7;
  m->status = status;
  if constexpr (std::is_same_v<T, tGOEP_OPEN_RSP>) m->file_size = a;
  if constexpr (std::is_same_v<T, tGOEP_READ_RSP>) m->bytes_read = b;
  post(&m->hdr);
}
// The modules differ in the type of the open mode.
template <class Mode>
void fs_open(const char*, Mode, uint32_t, uint16_t ev, uint8_t) {
  answer<tGOEP_OPEN_RSP>(ev, 0, 3000, 0);
}
inline void fs_close(int, uint8_t) {}
inline void fs_read(int, uint8_t* p, uint16_t n, uint16_t ev, uint8_t) {
  const uint16_t k = n > 500 ? 500 : n;
  std::memset(p, 0x5A, k);
  answer<tGOEP_READ_RSP>(ev, k < n ? 4 : 0, 0, k);
}
inline void fs_write(int, const uint8_t*, uint16_t, uint16_t ev, uint8_t) { answer<tGOEP_WRITE_RSP>(ev, 0, 0, 0); }
inline void fs_seek(int, int32_t, int16_t, uint8_t) {}

// Each record of the input as a request: kind bits 0-1 pick the event evt[]
// and opcode op[], bit 4 sets the final flag; the bytes follow the opcode and
// length. `deliver(kind, event, packet)` takes each packet and says whether
// to go on; the records stop at the end of the input or when no buffer is free.
template <class Deliver>
void for_each_request(const uint8_t* data, size_t size, const uint8_t (&evt)[4], const uint8_t (&op)[4],
                      Deliver deliver) {
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t kind = data[at];
    size_t n = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    const uint8_t e = evt[kind & 3];
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(n + 3 + 64)));
    if (p == nullptr) break;
    p->offset = OBX_HDR_OFFSET;
    p->len = static_cast<uint16_t>(n + 3);
    p->event = e;
    p->layer_specific = 0;
    std::memset(obx_rx_hdr(p), 0, sizeof(tOBX_RX_HDR));
    uint8_t* d = bt_hdr_data(p);
    d[0] = static_cast<uint8_t>(op[kind & 3] | ((kind & 0x10) ? 0x80 : 0));
    d[1] = static_cast<uint8_t>((n + 3) >> 8);
    d[2] = static_cast<uint8_t>(n + 3);
    if (n != 0) std::memcpy(d + 3, data + at, n);
    at += n;
    if (!deliver(kind, e, p)) break;
  }
}

}  // namespace obxfuzz
