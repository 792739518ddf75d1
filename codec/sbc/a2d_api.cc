// A2DP codec information elements and the SBC media payload header.
#include "codec/sbc/a2d_api.h"

#include "codec/sbc/a2d_int.h"
#include "runtime/gki/byte_io.h"

// Converts between structs of codec fields and their byte-level elements for three codecs, and
// packs or unpacks the one-byte media payload header. Builders validate the whole struct before
// writing the first byte. Span parsers check the element's length and codec, read the remaining
// bytes, and only then fill the struct; the pointer overloads derive a span from the length byte
// and forward to them. Parsing a capability stops there, while parsing a configuration also
// demands a single choice per selection field. The state below holds settings and plays no part in
// building or parsing.
tA2D_CB a2d_cb;

void A2D_Init() {
  // Resets the whole block, so a trace level or version set before this call is lost; call the
  // setters afterwards.
  a2d_cb = tA2D_CB{};
  a2d_cb.trace_level = BT_TRACE_LEVEL_WARNING;
  a2d_cb.avdt_sdp_ver = A2D_AVDT_SDP_VER_DEFAULT;
}

uint8_t A2D_SetTraceLevel(uint8_t new_level) {
  if (new_level != 0xFF) a2d_cb.trace_level = new_level;
  return a2d_cb.trace_level;
}

uint8_t a2d_trace_level() { return a2d_cb.trace_level; }

void a2d_set_avdt_sdp_ver(uint16_t avdt_sdp_ver) { a2d_cb.avdt_sdp_ver = avdt_sdp_ver; }

uint16_t a2d_avdt_sdp_ver() { return a2d_cb.avdt_sdp_ver; }

uint8_t A2D_BitsSet(uint8_t num) {
  if (num == 0) return 0;
  // Subtracting 1 flips the lowest set bit and the zeros below it, so the AND clears just that
  // bit: 0x20 & 0x1F is 0, giving 1, while 0x30 & 0x2F is 0x20, giving 2.
  return (num & (num - 1)) == 0 ? 1 : 2;
}

namespace {

bool bitpool_ok(uint8_t v) { return v >= A2D_SBC_IE_MIN_BITPOOL && v <= A2D_SBC_IE_MAX_BITPOOL; }

// Reads the length byte, media type and codec type; false when the element
// is not `losc` long, not of `codec`, or shorter than announced.
bool open_element(hvp::ByteReader& r, uint8_t losc, uint8_t codec) {
  if (r.u8() != losc || !r.ok()) return false;
  // The length byte is already consumed and does not count itself, so exactly losc bytes must
  // still follow.
  if (!r.has(losc)) return false;
  r.u8();  // media type
  return r.u8() == codec;
}

// The view covering the element a bare pointer announces by its length byte.
std::span<const uint8_t> announced(const uint8_t* p_info) { return {p_info, static_cast<size_t>(1 + p_info[0])}; }

}  // namespace

tA2D_STATUS A2D_BldSbcInfo(uint8_t media_type, const tA2D_SBC_INFO* p_ie, uint8_t* p_result) {
  if (p_ie == nullptr || p_result == nullptr) return A2D_INVALID_PARAMS;
  // Each mask test rejects stray bits but accepts several set bits or none, so the same builder
  // serves capabilities and configurations. Field values already sit in their element positions,
  // which is why they are ORed below without shifts.
  if ((p_ie->samp_freq & ~A2D_SBC_IE_SAMP_FREQ_MSK) || (p_ie->ch_mode & ~A2D_SBC_IE_CH_MD_MSK) ||
      (p_ie->block_len & ~A2D_SBC_IE_BLOCKS_MSK) || (p_ie->num_subbands & ~A2D_SBC_IE_SUBBAND_MSK) ||
      (p_ie->alloc_mthd & ~A2D_SBC_IE_ALLOC_MD_MSK) || p_ie->max_bitpool < p_ie->min_bitpool ||
      !bitpool_ok(p_ie->max_bitpool) || !bitpool_ok(p_ie->min_bitpool)) {
    return A2D_INVALID_PARAMS;
  }
  hvp::ByteWriter w(p_result, A2D_SBC_INFO_LEN);
  w.u8(A2D_SBC_INFO_LEN - 1);
  w.u8(media_type);
  w.u8(A2D_MEDIA_CT_SBC);
  // For example, samp_freq 0x20 with ch_mode 0x01 gives 0x21.
  w.u8(p_ie->samp_freq | p_ie->ch_mode);
  w.u8(p_ie->block_len | p_ie->num_subbands | p_ie->alloc_mthd);
  w.u8(p_ie->min_bitpool);
  w.u8(p_ie->max_bitpool);
  return A2D_SUCCESS;
}

tA2D_STATUS A2D_ParsSbcInfo(tA2D_SBC_INFO* p_ie, std::span<const uint8_t> info, BOOLEAN for_caps) {
  if (p_ie == nullptr || info.data() == nullptr) return A2D_INVALID_PARAMS;
  hvp::ByteReader r(info);
  if (!open_element(r, A2D_SBC_INFO_LEN - 1, A2D_MEDIA_CT_SBC)) return A2D_WRONG_CODEC;
  const uint8_t b3 = r.u8();
  const uint8_t b4 = r.u8();
  const uint8_t min_bp = r.u8();
  const uint8_t max_bp = r.u8();
  // Checked before the first store, so A2D_WRONG_CODEC leaves *p_ie untouched. Later errors return
  // with it filled in.
  if (!r.ok()) return A2D_WRONG_CODEC;

  p_ie->samp_freq = b3 & A2D_SBC_IE_SAMP_FREQ_MSK;
  p_ie->ch_mode = b3 & A2D_SBC_IE_CH_MD_MSK;
  p_ie->block_len = b4 & A2D_SBC_IE_BLOCKS_MSK;
  p_ie->num_subbands = b4 & A2D_SBC_IE_SUBBAND_MSK;
  p_ie->alloc_mthd = b4 & A2D_SBC_IE_ALLOC_MD_MSK;
  p_ie->min_bitpool = min_bp;
  p_ie->max_bitpool = max_bp;

  tA2D_STATUS status = A2D_SUCCESS;
  // The order decides the code: min 60 with max 53 reports the maximum. A2D_BAD_MIN_BITPOOL is
  // therefore left for a minimum below 2, since one above 250 already exceeds any valid maximum.
  if (!bitpool_ok(max_bp) || max_bp < min_bp) {
    status = A2D_BAD_MAX_BITPOOL;
  } else if (!bitpool_ok(min_bp)) {
    status = A2D_BAD_MIN_BITPOOL;
  }
  // A capability may offer several options per field, so only the bitpool range matters for it.
  if (for_caps) return status;

  // A configuration must pick exactly one option per field. These errors take precedence over a
  // bitpool error, which is held in status until the end.
  if (A2D_BitsSet(p_ie->alloc_mthd) != 1) return A2D_BAD_ALLOC_MTHD;
  if (A2D_BitsSet(p_ie->num_subbands) != 1) return A2D_BAD_SUBBANDS;
  if (A2D_BitsSet(p_ie->block_len) != 1) return A2D_BAD_BLOCK_LEN;
  if (A2D_BitsSet(p_ie->ch_mode) != 1) return A2D_BAD_CH_MODE;
  if (A2D_BitsSet(p_ie->samp_freq) != 1) return A2D_BAD_SAMP_FREQ;
  return status;
}

tA2D_STATUS A2D_ParsSbcInfo(tA2D_SBC_INFO* p_ie, const uint8_t* p_info, BOOLEAN for_caps) {
  // The null test must come first, because announced() reads p_info[0] to size the view.
  if (p_ie == nullptr || p_info == nullptr) return A2D_INVALID_PARAMS;
  return A2D_ParsSbcInfo(p_ie, announced(p_info), for_caps);
}

tA2D_STATUS A2D_BldM12Info(uint8_t media_type, const tA2D_M12_INFO* p_ie, uint8_t* p_result) {
  if (p_ie == nullptr || p_result == nullptr) return A2D_INVALID_PARAMS;
  if ((p_ie->layer & ~A2D_M12_IE_LAYER_MSK) || (p_ie->ch_mode & ~A2D_M12_IE_CH_MD_MSK) ||
      (p_ie->samp_freq & ~A2D_M12_IE_SAMP_FREQ_MSK) || (p_ie->bitrate & ~A2D_M12_IE_BITRATE_MSK)) {
    return A2D_INVALID_PARAMS;
  }
  hvp::ByteWriter w(p_result, A2D_M12_INFO_LEN);
  w.u8(A2D_M12_INFO_LEN - 1);
  w.u8(media_type);
  w.u8(A2D_MEDIA_CT_M12);
  // crc, like mpf and vbr, is a flag: any nonzero value sets its one bit, so it needs no mask
  // check above.
  w.u8(p_ie->layer | (p_ie->crc ? A2D_M12_IE_CRC_MSK : 0) | p_ie->ch_mode);
  w.u8((p_ie->mpf ? A2D_M12_IE_MPF_MSK : 0) | p_ie->samp_freq);
  // The mask check limits bitrate to 15 bits, leaving the top bit free for vbr: bitrate 0x0102
  // with vbr set is written as 0x81, 0x02.
  w.u8((p_ie->vbr ? A2D_M12_IE_VBR_MSK : 0) | static_cast<uint8_t>(p_ie->bitrate >> 8));
  w.u8(static_cast<uint8_t>(p_ie->bitrate));
  return A2D_SUCCESS;
}

tA2D_STATUS A2D_ParsM12Info(tA2D_M12_INFO* p_ie, std::span<const uint8_t> info, BOOLEAN for_caps) {
  if (p_ie == nullptr || info.data() == nullptr) return A2D_INVALID_PARAMS;
  hvp::ByteReader r(info);
  if (!open_element(r, A2D_M12_INFO_LEN - 1, A2D_MEDIA_CT_M12)) return A2D_WRONG_CODEC;
  const uint8_t b3 = r.u8();
  const uint8_t b4 = r.u8();
  const uint8_t b5 = r.u8();
  const uint8_t b6 = r.u8();
  if (!r.ok()) return A2D_WRONG_CODEC;

  p_ie->layer = b3 & A2D_M12_IE_LAYER_MSK;
  p_ie->crc = (b3 & A2D_M12_IE_CRC_MSK) ? 1 : 0;
  p_ie->ch_mode = b3 & A2D_M12_IE_CH_MD_MSK;
  p_ie->mpf = (b4 & A2D_M12_IE_MPF_MSK) ? 1 : 0;
  p_ie->samp_freq = b4 & A2D_M12_IE_SAMP_FREQ_MSK;
  p_ie->vbr = (b5 & A2D_M12_IE_VBR_MSK) ? 1 : 0;
  p_ie->bitrate = static_cast<uint16_t>(((b5 & 0x7F) << 8) | b6);
  if (for_caps) return A2D_SUCCESS;

  // The bit rate mask spans two bytes and A2D_BitsSet takes one, so the counts are added: 0 + 1
  // passes, while one bit in each byte gives 2 and fails.
  if (A2D_BitsSet(b5 & 0x7F) + A2D_BitsSet(b6) != 1) return A2D_BAD_BIT_RATE;
  if (A2D_BitsSet(p_ie->samp_freq) != 1) return A2D_BAD_SAMP_FREQ;
  if (A2D_BitsSet(p_ie->ch_mode) != 1) return A2D_BAD_CH_MODE;
  if (A2D_BitsSet(p_ie->layer) != 1) return A2D_BAD_LAYER;
  return A2D_SUCCESS;
}

tA2D_STATUS A2D_ParsM12Info(tA2D_M12_INFO* p_ie, const uint8_t* p_info, BOOLEAN for_caps) {
  if (p_ie == nullptr || p_info == nullptr) return A2D_INVALID_PARAMS;
  return A2D_ParsM12Info(p_ie, announced(p_info), for_caps);
}

tA2D_STATUS A2D_BldM24Info(uint8_t media_type, const tA2D_M24_INFO* p_ie, uint8_t* p_result) {
  if (p_ie == nullptr || p_result == nullptr) return A2D_INVALID_PARAMS;
  if ((p_ie->obj_type & ~A2D_M24_IE_OBJ_MSK) || (p_ie->samp_freq & ~A2D_M24_IE_SAMP_FREQ_MSK) ||
      (p_ie->chnl & ~A2D_M24_IE_CHNL_MSK) || p_ie->bitrate > A2D_M24_IE_BITRATE_MSK) {
    return A2D_INVALID_PARAMS;
  }
  hvp::ByteWriter w(p_result, A2D_M24_INFO_LEN);
  w.u8(A2D_M24_INFO_LEN - 1);
  w.u8(media_type);
  w.u8(A2D_MEDIA_CT_M24);
  w.u8(p_ie->obj_type);
  w.u8(static_cast<uint8_t>(p_ie->samp_freq >> 8));
  // The low four bits of samp_freq are known to be zero and chnl fits in that gap: samp_freq
  // 0x0180 with chnl 0x04 gives 0x01, then 0x84.
  w.u8(static_cast<uint8_t>(p_ie->samp_freq & 0xF0) | p_ie->chnl);
  // The 23-bit bitrate goes out high byte first below the vbr bit: 128000 (0x01F400) with vbr set
  // becomes 0x81, 0xF4, 0x00.
  w.u8((p_ie->vbr ? A2D_M24_IE_VBR_MSK : 0) | static_cast<uint8_t>(p_ie->bitrate >> 16));
  w.u16be(static_cast<uint16_t>(p_ie->bitrate));
  return A2D_SUCCESS;
}

tA2D_STATUS A2D_ParsM24Info(tA2D_M24_INFO* p_ie, std::span<const uint8_t> info, BOOLEAN for_caps) {
  if (p_ie == nullptr || info.data() == nullptr) return A2D_INVALID_PARAMS;
  hvp::ByteReader r(info);
  if (!open_element(r, A2D_M24_INFO_LEN - 1, A2D_MEDIA_CT_M24)) return A2D_WRONG_CODEC;
  const uint8_t b3 = r.u8();
  const uint8_t b4 = r.u8();
  const uint8_t b5 = r.u8();
  const uint8_t b6 = r.u8();
  const uint16_t low = r.u16be();
  if (!r.ok()) return A2D_WRONG_CODEC;

  p_ie->obj_type = b3;
  p_ie->samp_freq = static_cast<uint16_t>((b4 << 8) | (b5 & 0xF0));
  p_ie->chnl = b5 & A2D_M24_IE_CHNL_MSK;
  p_ie->vbr = (b6 & A2D_M24_IE_VBR_MSK) ? 1 : 0;
  p_ie->bitrate = (static_cast<uint32_t>(b6 & 0x7F) << 16) | low;
  if (for_caps) return A2D_SUCCESS;

  // Here bitrate is a number rather than a set of option bits, so a configuration only needs it to
  // be nonzero.
  if (p_ie->bitrate == 0) return A2D_BAD_BIT_RATE;
  if (A2D_BitsSet(p_ie->chnl) != 1) return A2D_BAD_CHANNEL;
  if (A2D_BitsSet(b4) + A2D_BitsSet(b5 & 0xF0) != 1) return A2D_BAD_SAMP_FREQ;
  if (A2D_BitsSet(p_ie->obj_type) != 1) return A2D_BAD_OBJ_TYPE;
  return A2D_SUCCESS;
}

tA2D_STATUS A2D_ParsM24Info(tA2D_M24_INFO* p_ie, const uint8_t* p_info, BOOLEAN for_caps) {
  if (p_ie == nullptr || p_info == nullptr) return A2D_INVALID_PARAMS;
  return A2D_ParsM24Info(p_ie, announced(p_info), for_caps);
}

void A2D_BldSbcMplHdr(uint8_t* p_dst, BOOLEAN frag, BOOLEAN start, BOOLEAN last, uint8_t num) {
  if (p_dst == nullptr) return;
  hvp::ByteWriter w(p_dst, 1);
  // num is cut to its low four bits, so 17 is written as 1. With frag and start set and num 3 the
  // byte is 0xC3.
  w.u8(static_cast<uint8_t>((frag ? A2D_SBC_HDR_F_MSK : 0) | (start ? A2D_SBC_HDR_S_MSK : 0) |
                            (last ? A2D_SBC_HDR_L_MSK : 0) | (num & A2D_SBC_HDR_NUM_MSK)));
}

void A2D_ParsSbcMplHdr(const uint8_t* p_src, BOOLEAN* p_frag, BOOLEAN* p_start, BOOLEAN* p_last, uint8_t* p_num) {
  // All outputs are required; if one pointer is null, none of the others is written.
  if (p_src == nullptr || p_frag == nullptr || p_start == nullptr || p_last == nullptr || p_num == nullptr) {
    return;
  }
  hvp::ByteReader r(p_src, 1);
  const uint8_t h = r.u8();
  *p_frag = (h & A2D_SBC_HDR_F_MSK) ? TRUE : FALSE;
  *p_start = (h & A2D_SBC_HDR_S_MSK) ? TRUE : FALSE;
  *p_last = (h & A2D_SBC_HDR_L_MSK) ? TRUE : FALSE;
  *p_num = h & A2D_SBC_HDR_NUM_MSK;
}
