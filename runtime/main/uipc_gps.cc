// Consolidation of GPS commands in the HCI command queue. The GPS commands
// of one transmit queue, taken in order, form the GPS daemon's byte stream;
// the reader cut it without regard to packets, so here each command about to
// be sent is completed from, split into, or held back for the ones behind it.
#include "runtime/main/uipc_gps.h"

#include <algorithm>
#include <cstring>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr tBT_TRACE_TYPE kHciError = bt_trace_type(TRACE_LAYER_HCI, TRACE_ORG_STACK, TRACE_TYPE_ERROR);

// The GPS daemon's data drives these lines: rate-limited per site.
#define GPS_TRACE_ERROR(...)                                                         \
  do {                                                                               \
    if (btu_cb.trace_level >= BT_TRACE_LEVEL_ERROR) LOGMSG_LIMITED(kHciError, __VA_ARGS__); \
  } while (0)

BT_HDR* as_hdr(void* p) { return static_cast<BT_HDR*>(p); }

// The empty command the reader posts when its client went away.
bool is_stream_end(const BT_HDR* p) {
  return gps_is_cmd(p) && p->layer_specific == GPS_CMD_STREAM_END && gps_cmd_data_len(p) == 0;
}

void remove_front(BT_HDR* p, uint16_t n) {
  const uint16_t d = gps_cmd_data_len(p);
  n = std::min(n, d);
  uint8_t* data = gps_cmd_data(p);
  std::memmove(data, data + n, d - n);
  gps_cmd_set_len(p, static_cast<uint16_t>(d - n));
}

void append(BT_HDR* p, const uint8_t* src, uint16_t n) {
  const uint16_t d = gps_cmd_data_len(p);
  std::memcpy(gps_cmd_data(p) + d, src, n);
  gps_cmd_set_len(p, static_cast<uint16_t>(d + n));
}

// The queued GPS data, in order, seen as one stream that ends at the first
// stream-end command.
struct QueueStream {
  tGKI_QUEUE* q;

  // Bytes available; *p_end tells whether a stream end follows them.
  uint32_t avail(bool* p_end = nullptr) const {
    uint32_t n = 0;
    bool end = false;
    for (void* p = GKI_getfirst(q); p != nullptr; p = GKI_getnext(p)) {
      if (!gps_is_cmd(as_hdr(p))) continue;
      if (is_stream_end(as_hdr(p))) {
        end = true;
        break;
      }
      n += gps_cmd_data_len(as_hdr(p));
    }
    if (p_end != nullptr) *p_end = end;
    return n;
  }

  // Byte i of the stream (i < avail()).
  uint8_t peek(uint32_t i) const {
    for (void* p = GKI_getfirst(q); p != nullptr; p = GKI_getnext(p)) {
      BT_HDR* c = as_hdr(p);
      if (!gps_is_cmd(c)) continue;
      if (is_stream_end(c)) break;
      const uint16_t d = gps_cmd_data_len(c);
      if (i < d) return gps_cmd_data(c)[i];
      i -= d;
    }
    return 0;
  }

  // Moves the first n bytes (n <= avail()) to dst (or drops them when null).
  // Emptied commands stay queued; the queue frees them in their turn.
  void take(uint32_t n, uint8_t* dst) const {
    for (void* p = GKI_getfirst(q); p != nullptr && n > 0; p = GKI_getnext(p)) {
      BT_HDR* c = as_hdr(p);
      if (!gps_is_cmd(c)) continue;
      if (is_stream_end(c)) break;
      const uint16_t k = static_cast<uint16_t>(std::min<uint32_t>(n, gps_cmd_data_len(c)));
      if (k == 0) continue;
      if (dst != nullptr) {
        std::memcpy(dst, gps_cmd_data(c), k);
        dst += k;
      }
      remove_front(c, k);
      n -= k;
    }
  }

  // Drops the data of the first command that holds any.
  void drop_first() const {
    for (void* p = GKI_getfirst(q); p != nullptr; p = GKI_getnext(p)) {
      BT_HDR* c = as_hdr(p);
      if (!gps_is_cmd(c)) continue;
      if (is_stream_end(c)) return;
      if (gps_cmd_data_len(c) > 0) {
        gps_cmd_set_len(c, 0);
        return;
      }
    }
  }
};

uint8_t drop(BT_HDR** pp_buf) {
  GKI_freebuf(*pp_buf);
  *pp_buf = nullptr;
  return BTU_GPS_NOTHING_TO_SEND;
}

// Keeps the first w bytes (whole packets) and sends them; nothing left: freed.
uint8_t shorten(BT_HDR** pp_buf, uint16_t w) {
  if (w == 0) return drop(pp_buf);
  gps_cmd_set_len(*pp_buf, w);
  return BTU_GPS_SEND;
}

// Waits at the tail of the queue for more data.
uint8_t park(BT_HDR** pp_buf, tGKI_QUEUE* q) {
  const bool was_empty = GKI_queue_is_empty(q);
  GKI_enqueue(q, *pp_buf);
  *pp_buf = nullptr;
  return was_empty ? BTU_GPS_PARKED : BTU_GPS_NOTHING_TO_SEND;
}

// Sends the leading whole packets that fit in one command; the rest goes back
// to the head of the queue.
uint8_t btu_hcif_chop_gps_packet(BT_HDR** pp_buf, tGKI_QUEUE* q) {
  BT_HDR* g = *pp_buf;
  const uint16_t k = btu_hcif_get_next_gps_command(g, GPS_MAX_CMD_DATA);
  if (k == 0) {
    // Unreachable with a scanned command: its first packet fits. Dropping
    // keeps the queue from coming back to the same command for ever.
    GPS_TRACE_ERROR("GPS command without a whole packet dropped");
    return drop(pp_buf);
  }
  auto* n = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  if (n == nullptr) {
    GPS_TRACE_ERROR("Cannot allocate buffer for GPS packet");
    return drop(pp_buf);
  }
  gps_cmd_init(n);
  append(n, gps_cmd_data(g), k);
  remove_front(g, k);
  GKI_enqueue_head(q, g);
  *pp_buf = n;
  return BTU_GPS_SEND;
}

// Appends to G the whole packets of the queued stream that fit its room.
void btu_hcif_get_next_gps_packet(BT_HDR* g, const QueueStream& s) {
  for (;;) {
    const uint16_t n = gps_cmd_data_len(g);
    const uint16_t room = static_cast<uint16_t>(GPS_MAX_CMD_DATA - n);
    if (room < GPS_PKT_MIN_LEN) return;
    const uint32_t avail = s.avail();
    if (avail == 0) return;
    const uint8_t type = s.peek(0);
    uint32_t len;
    if (type == GPS_PKT_TYPE_FIXED) {
      len = GPS_PKT_FIXED_LEN;
    } else if (type == GPS_PKT_TYPE_VAR) {
      if (avail < 2) return;
      len = 12u + 4u * s.peek(1);
    } else {
      GPS_TRACE_ERROR("Unknown GPS command type(0x%x), btu_hcif_get_next_gps_command", type);
      s.drop_first();
      continue;
    }
    if (len > GPS_MAX_CMD_DATA) {
      GPS_TRACE_ERROR("GPS packet of %u bytes does not fit a command, dropped", static_cast<unsigned>(len));
      s.drop_first();
      continue;
    }
    if (len > room || len > avail || n + len > gps_cmd_capacity(g)) return;
    const uint8_t last = s.peek(len - 1);
    if (last != GPS_PKT_END) {
      GPS_TRACE_ERROR("Unexpected end of GPS command(0x%x), btu_hcif_get_gps_fragment", last);
      s.drop_first();
      continue;
    }
    s.take(len, gps_cmd_data(g) + n);
    gps_cmd_set_len(g, static_cast<uint16_t>(n + len));
  }
}

}  // namespace

int gps_packet_len(const uint8_t* p, size_t n) {
  hvp::ByteReader r(p, n);
  const uint8_t type = r.u8();
  if (!r.ok()) return -1;
  if (type == GPS_PKT_TYPE_FIXED) return GPS_PKT_FIXED_LEN;
  if (type != GPS_PKT_TYPE_VAR) return 0;
  const uint8_t count = r.u8();
  if (!r.ok()) return -1;
  return 12 + 4 * count;
}

bool gps_is_cmd(const BT_HDR* p_buf) {
  return p_buf != nullptr && p_buf->offset == HCIC_VSC_CBACK_SIZE && p_buf->len >= HCIC_PREAMBLE_SIZE &&
         hcic_get_opcode(p_buf) == HCI_VSC_GPS_DATA;
}

uint8_t* gps_cmd_data(BT_HDR* p_buf) { return bt_hdr_data(p_buf) + GPS_CMD_PREAMBLE; }

uint16_t gps_cmd_data_len(const BT_HDR* p_buf) {
  return p_buf->len > GPS_CMD_PREAMBLE ? static_cast<uint16_t>(p_buf->len - GPS_CMD_PREAMBLE) : 0;
}

uint16_t gps_cmd_capacity(BT_HDR* p_buf) {
  const uint16_t size = GKI_get_buf_size(p_buf);
  return size > GPS_CMD_OVERHEAD ? static_cast<uint16_t>(size - GPS_CMD_OVERHEAD) : 0;
}

void gps_cmd_init(BT_HDR* p_buf) {
  p_buf->event = BT_EVT_TO_BTU_HCI_CMD | LOCAL_BR_EDR_CONTROLLER_ID;
  p_buf->offset = HCIC_VSC_CBACK_SIZE;
  p_buf->layer_specific = 0;
  std::memset(p_buf + 1, 0, HCIC_VSC_CBACK_SIZE);  // no completion callback
  gps_cmd_set_len(p_buf, 0);
}

void gps_cmd_set_len(BT_HDR* p_buf, uint16_t d) {
  p_buf->len = static_cast<uint16_t>(GPS_CMD_PREAMBLE + d);
  hvp::ByteWriter w(bt_hdr_data(p_buf), GPS_CMD_PREAMBLE);
  w.u16le(HCI_VSC_GPS_DATA);
  // Only a placeholder while d may exceed 254: the queue sends at most 199.
  w.u8(static_cast<uint8_t>(d + 1));
  w.u8(static_cast<uint8_t>(d));
}

tGPS_SCAN btu_hcif_is_gps_fragmented(BT_HDR* p_buf, uint16_t* p_whole, uint16_t* p_missing) {
  *p_whole = 0;
  *p_missing = 0;
  hvp::ByteReader r(gps_cmd_data(p_buf), gps_cmd_data_len(p_buf));
  while (!r.empty()) {
    *p_whole = static_cast<uint16_t>(r.pos());
    hvp::ByteReader look = r;
    const auto rest = look.rest();
    const int len = gps_packet_len(rest.data(), rest.size());
    if (len < 0) return GPS_SCAN_ONE_BYTE;
    if (len == 0) {
      GPS_TRACE_ERROR("Unknown GPS command type(0x%x), btu_hcif_is_gps_fragmented", rest[0]);
      return GPS_SCAN_INVALID;
    }
    if (len > GPS_MAX_CMD_DATA) {
      GPS_TRACE_ERROR("GPS packet of %d bytes does not fit a command, dropped", len);
      return GPS_SCAN_INVALID;
    }
    if (static_cast<size_t>(len) > rest.size()) {
      *p_missing = static_cast<uint16_t>(len - rest.size());
      return GPS_SCAN_INCOMPLETE;
    }
    const auto pkt = r.view(static_cast<size_t>(len));
    if (pkt[pkt.size() - 1] != GPS_PKT_END) {
      GPS_TRACE_ERROR("Unexpected end of GPS command(0x%x), btu_hcif_is_gps_fragmented", pkt[pkt.size() - 1]);
      return GPS_SCAN_INVALID;
    }
  }
  *p_whole = gps_cmd_data_len(p_buf);
  return GPS_SCAN_WHOLE;
}

uint16_t btu_hcif_get_next_gps_command(BT_HDR* p_buf, uint16_t room) {
  hvp::ByteReader r(gps_cmd_data(p_buf), gps_cmd_data_len(p_buf));
  uint16_t total = 0;
  while (!r.empty()) {
    hvp::ByteReader look = r;
    const auto rest = look.rest();
    const int len = gps_packet_len(rest.data(), rest.size());
    if (len == 0) {
      GPS_TRACE_ERROR("Unknown GPS command type(0x%x), btu_hcif_get_next_gps_command", rest[0]);
      break;
    }
    if (len < 0 || static_cast<size_t>(len) > rest.size() || total + len > room) break;
    r.skip(static_cast<size_t>(len));
    total = static_cast<uint16_t>(total + len);
  }
  return total;
}

uint8_t btu_hcif_consolidate_gps(BT_HDR** pp_buf, tGKI_QUEUE* p_xmit_q) {
  if (pp_buf == nullptr || *pp_buf == nullptr || !gps_is_cmd(*pp_buf)) return BTU_GPS_SEND;
  BT_HDR* g = *pp_buf;
  if (gps_cmd_data_len(g) == 0) return drop(pp_buf);
  const QueueStream s{p_xmit_q};

  // Every round that goes on adds bytes to G, which stays below 200 of them.
  for (;;) {
    uint16_t w = 0, m = 0;
    const uint16_t n = gps_cmd_data_len(g);
    switch (btu_hcif_is_gps_fragmented(g, &w, &m)) {
      case GPS_SCAN_INVALID:
        // The whole packets before the bad one can be more than one command
        // holds (a reader's command is as large as its buffer).
        if (w > GPS_MAX_CMD_DATA) {
          gps_cmd_set_len(g, w);
          return btu_hcif_chop_gps_packet(pp_buf, p_xmit_q);
        }
        return shorten(pp_buf, w);

      case GPS_SCAN_ONE_BYTE: {
        // The shortest packet could not join the whole ones before it.
        if (n + GPS_PKT_MIN_LEN - 1 > GPS_MAX_CMD_DATA) return btu_hcif_chop_gps_packet(pp_buf, p_xmit_q);
        if (n >= gps_cmd_capacity(g)) {
          if (w > 0) return btu_hcif_chop_gps_packet(pp_buf, p_xmit_q);
          GPS_TRACE_ERROR("GPS command is bigger than command buffer");
          return drop(pp_buf);
        }
        bool end = false;
        if (s.avail(&end) > 0) {  // btu_hcif_get_gps_next_byte
          s.take(1, gps_cmd_data(g) + n);
          gps_cmd_set_len(g, static_cast<uint16_t>(n + 1));
          continue;
        }
        if (end) {
          GPS_TRACE_ERROR("GPS packet left incomplete by its client dropped");
          return shorten(pp_buf, w);
        }
        return park(pp_buf, p_xmit_q);
      }

      case GPS_SCAN_INCOMPLETE: {
        if (n + m > GPS_MAX_CMD_DATA) return btu_hcif_chop_gps_packet(pp_buf, p_xmit_q);
        if (n + m > gps_cmd_capacity(g)) {
          if (w > 0) return btu_hcif_chop_gps_packet(pp_buf, p_xmit_q);
          GPS_TRACE_ERROR("GPS command is bigger than command buffer");
          return drop(pp_buf);
        }
        bool end = false;
        const uint32_t avail = s.avail(&end);
        const auto got = static_cast<uint16_t>(std::min<uint32_t>(m, avail));
        s.take(got, gps_cmd_data(g) + n);  // btu_hcif_get_gps_fragment
        gps_cmd_set_len(g, static_cast<uint16_t>(n + got));
        if (got < m) {
          if (end) {
            GPS_TRACE_ERROR("GPS packet left incomplete by its client dropped");
            return shorten(pp_buf, w);
          }
          return park(pp_buf, p_xmit_q);
        }
        const uint8_t last = gps_cmd_data(g)[n + got - 1];
        if (last != GPS_PKT_END) {
          GPS_TRACE_ERROR("Unexpected end of GPS command(0x%x), btu_hcif_get_gps_fragment", last);
          return shorten(pp_buf, w);
        }
        continue;
      }

      case GPS_SCAN_WHOLE:
        if (n > GPS_MAX_CMD_DATA) return btu_hcif_chop_gps_packet(pp_buf, p_xmit_q);
        btu_hcif_get_next_gps_packet(g, s);
        return BTU_GPS_SEND;
    }
    return BTU_GPS_SEND;
  }
}

void btu_hcif_gps_register() { btu_hcif_register_gps(btu_hcif_consolidate_gps); }
