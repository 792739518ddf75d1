/*
 * Turns raw bytes into control messages and tunnel records, and builds outgoing messages, all from
 * little-endian 16-bit fields. A reader puts up to want() bytes at dst() and passes the count to
 * feed(), which moves from head to body and, after an oversized message, to dropping. Parsed
 * parameters are views into the receive buffer or the caller's bytes, not copies.
 */
#include "adaptation/hvp-if/server/hvp_if_parse.h"

#include "runtime/gki/byte_io.h"

uint8_t* tHVPIF_RX::dst() { return state_ == kDrop ? scratch_ : buf_ + have_; }

size_t tHVPIF_RX::want() const {
  if (state_ == kDrop) return need_ < sizeof scratch_ ? need_ : sizeof scratch_;
  return need_;
}

bool tHVPIF_RX::finish(tHVPIF_CTRL_MSG* out) {
  hvp::ByteReader r(buf_, have_);
  out->msg_id = r.u16le();
  out->len = r.u16le();
  // A length below 2 holds no whole sub-system field and no parameters.
  const bool has_sub = r.has(2);
  out->sub = has_sub ? r.u16le() : 0;
  out->params = has_sub ? r.rest() : std::span<const uint8_t>();
  return true;
}

bool tHVPIF_RX::feed(size_t n, tHVPIF_CTRL_MSG* out) {
  if (n > want()) n = want();
  need_ -= n;
  if (state_ == kDrop) {
    if (need_ == 0) reset();
    return false;
  }
  have_ += n;
  if (need_ != 0) return false;
  if (state_ == kHead) {
    hvp::ByteReader r(buf_, have_);
    r.u16le();
    wire_len_ = r.u16le();
    // With the 4112-byte limit, a length field of 5000 keeps 4112 bytes and later drops 888. The
    // head in buf_ is rewritten to the kept length, because finish() reads it from there again.
    size_t keep = wire_len_ > HVPIF_MAX_RX_LEN ? HVPIF_MAX_RX_LEN : wire_len_;
    if (keep != wire_len_) {
      hvp::ByteWriter w(buf_ + 2, 2);
      w.u16le(static_cast<uint16_t>(keep));
    }
    if (keep != 0) {
      state_ = kBody;
      need_ = keep;
      return false;
    }
  }
  finish(out);
  // Bytes beyond the kept part are dropped before the next head.
  const size_t drop = wire_len_ > HVPIF_MAX_RX_LEN ? wire_len_ - HVPIF_MAX_RX_LEN : 0;
  have_ = 0;
  if (drop != 0) {
    state_ = kDrop;
    need_ = drop;
  } else {
    state_ = kHead;
    need_ = HVPIF_HDR_LEN;
  }
  return true;
}

size_t hvpif_build_msg(uint8_t* out, size_t cap, uint16_t msg_id, uint16_t sub, const uint8_t* p_params, size_t len) {
  if (len > HVPIF_MAX_PARAM_LEN || (len != 0 && p_params == nullptr)) return 0;
  hvp::ByteWriter w(out, cap);
  w.u16le(msg_id);
  // The length field counts the sub-system field too: 2 parameter bytes give length 4 and 8 bytes
  // in all.
  w.u16le(static_cast<uint16_t>(len + 2));
  w.u16le(sub);
  w.bytes(p_params, len);
  return w.ok() ? w.pos() : 0;
}

bool dtun_parse_record(std::span<const uint8_t> bytes, tDTUN_REC* out) {
  hvp::ByteReader r(bytes);
  out->id = r.u16le();
  out->len = r.u16le();
  if (!r.ok() || out->len > r.remaining() || out->len > DTUN_MAX_PARAM_LEN) return false;
  out->params = r.view(out->len);
  out->whole = bytes.first(DTUN_HDR_LEN + out->len);
  return r.ok();
}
