// Parsing of what arrives from the framework: the control-message stream of
// one connection and the tunnel record inside a method call. Pure functions
// of bytes, so they can be fuzzed apart from the sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "adaptation/hvp-if/common/hvpif_msg.h"

// One complete control message as delivered: the kept head and parameters.
struct tHVPIF_CTRL_MSG {
  uint16_t msg_id;
  uint16_t len;   // length field as kept (at most HVPIF_MAX_RX_LEN)
  uint16_t sub;   // 0 when the kept bytes hold no sub-system field
  std::span<const uint8_t> params;  // kept bytes after the sub-system field
};

// Reassembles control messages from a byte stream read in pieces: the 4-byte
// head, then the length field's bytes of which the first 4112 are kept and
// the rest dropped. Read up to want() bytes into dst(), then feed(n).
class tHVPIF_RX {
 public:
  uint8_t* dst();
  size_t want() const;
  // True when the bytes fed complete a message (fills *out, valid until the next feed).
  bool feed(size_t n, tHVPIF_CTRL_MSG* out);
  // Bytes of the current oversized message still to drop (0 when none).
  size_t dropping() const { return state_ == kDrop ? need_ : 0; }
  // Length field of the last message before truncation.
  uint16_t wire_len() const { return wire_len_; }
  void reset() { state_ = kHead; have_ = 0; need_ = HVPIF_HDR_LEN; }

 private:
  enum State : uint8_t { kHead, kBody, kDrop };
  bool finish(tHVPIF_CTRL_MSG* out);
  State state_ = kHead;
  size_t have_ = 0;
  size_t need_ = HVPIF_HDR_LEN;
  uint16_t wire_len_ = 0;
  uint8_t buf_[HVPIF_HDR_LEN + HVPIF_MAX_RX_LEN] = {};
  uint8_t scratch_[512] = {};
};

// Builds one control message into out (capacity >= len + 6); its size, or 0
// when len is above the sender's limit.
size_t hvpif_build_msg(uint8_t* out, size_t cap, uint16_t msg_id, uint16_t sub, const uint8_t* p_params, size_t len);

// A tunnel record inside method-call parameters: the record's own length is
// checked against the bytes received before anything else is read.
struct tDTUN_REC {
  uint16_t id;
  uint16_t len;
  std::span<const uint8_t> params;  // exactly len bytes
  std::span<const uint8_t> whole;   // head and parameters
};
bool dtun_parse_record(std::span<const uint8_t> bytes, tDTUN_REC* out);
