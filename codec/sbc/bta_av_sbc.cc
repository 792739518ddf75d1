// SBC helpers of the A/V module.
#include "codec/sbc/bta_av_sbc.h"

#include <cstring>

#include "codec/sbc/a2d_int.h"

// Raises PCM to a higher rate by repeating frames, puts a payload header in front of a packet, and
// checks or picks SBC settings. bta_av_sbc_init_up_sample has to run first: it stores the rates,
// the converter and its frame size in bta_av_sbc_ups_cb, from which bta_av_sbc_up_sample makes its
// call. The four converters share one template and one state block, so two streams cannot be
// interleaved.
tBTA_AV_SBC_UPS_CB bta_av_sbc_ups_cb;

void bta_av_sbc_init_up_sample(uint32_t src_sps, uint32_t dst_sps, uint16_t bits, uint16_t n_channels) {
  tBTA_AV_SBC_UPS_CB& cb = bta_av_sbc_ups_cb;
  // A value that is not positive keeps up_sample from repeating worker1 and worker2, which are not
  // cleared here.
  cb.cur_pos = -1;
  cb.src_sps = static_cast<int32_t>(src_sps);
  cb.dst_sps = static_cast<int32_t>(dst_sps);
  cb.bits = bits;
  cb.n_channels = n_channels;
  // Counts other than 1 are taken as stereo and sizes other than 8 as 16-bit. div times the kCost
  // of the chosen reader is 4, the bytes of one output frame.
  if (n_channels == 1) {
    if (bits == 8) {
      cb.p_act = bta_av_sbc_up_sample_8m;
      cb.div = 1;
    } else {
      cb.p_act = bta_av_sbc_up_sample_16m;
      cb.div = 2;
    }
  } else if (bits == 8) {
    cb.p_act = bta_av_sbc_up_sample_8s;
    cb.div = 2;
  } else {
    cb.p_act = bta_av_sbc_up_sample_16s;
    cb.div = 4;
  }
}

int bta_av_sbc_up_sample(const void* p_src, void* p_dst, uint32_t src_bytes, uint32_t dst_bytes, uint32_t* p_ret) {
  const tBTA_AV_SBC_UPS_CB& cb = bta_av_sbc_ups_cb;
  // p_act is null until the init function has run, because the block has static storage.
  if (cb.p_act == nullptr) {
    if (p_ret != nullptr) *p_ret = 0;
    return 0;
  }
  uint32_t consumed = 0;
  // Both divisions drop a partial frame. For 8-bit mono, div is 1 and an output frame costs 4, so
  // dst_bytes = 10 allows two frames, or 8 bytes.
  int written = cb.p_act(p_src, p_dst, src_bytes / cb.div, dst_bytes / cb.div, &consumed);
  if (p_ret != nullptr) *p_ret = consumed;
  return written;
}

namespace {

struct Frame {
  int16_t left;
  int16_t right;
};

int16_t load16(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Unsigned 8-bit input has its zero at 0x80: 0x00 becomes -32768 and 0xFF becomes 32512.
int16_t from8(uint8_t b) { return static_cast<int16_t>((b - 0x80) * 256); }

// One input frame in each member's format, read from p.
struct In16s {
  static constexpr uint32_t kBytes = 4, kCost = 1;
  static Frame read(const uint8_t* p) { return {load16(p), load16(p + 2)}; }
};
struct In16m {
  static constexpr uint32_t kBytes = 2, kCost = 2;
  static Frame read(const uint8_t* p) {
    int16_t v = load16(p);
    return {v, v};
  }
};
struct In8s {
  static constexpr uint32_t kBytes = 2, kCost = 2;
  static Frame read(const uint8_t* p) { return {from8(p[0]), from8(p[1])}; }
};
struct In8m {
  static constexpr uint32_t kBytes = 1, kCost = 4;
  static Frame read(const uint8_t* p) {
    int16_t v = from8(p[0]);
    return {v, v};
  }
};

// Sample repetition: each input frame is emitted about dst / src times, the
// remainder carried in cur_pos. The output budget is spent kCost per output
// frame and only while a whole frame fits, so dst_samples * div bytes bound
// what is written.
template <class In>
int up_sample(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples, uint32_t* p_ret) {
  tBTA_AV_SBC_UPS_CB& cb = bta_av_sbc_ups_cb;
  const uint8_t* src = static_cast<const uint8_t*>(p_src);
  uint8_t* dst = static_cast<uint8_t*>(p_dst);
  uint32_t budget = dst_samples;
  uint32_t out_frames = 0;
  auto emit = [&](const Frame& f) {
    std::memcpy(dst + 4 * out_frames, &f.left, 2);
    std::memcpy(dst + 4 * out_frames + 2, &f.right, 2);
    ++out_frames;
    budget -= In::kCost;
  };

  int32_t pos = cb.cur_pos;
  const Frame last{cb.worker1, cb.worker2};
  while (pos > 0 && budget >= In::kCost) {
    emit(last);
    pos -= cb.src_sps;
  }

  pos = cb.dst_sps;
  uint32_t in_frames = 0;
  while (in_frames < src_samples && budget >= In::kCost) {
    const Frame f = In::read(src + In::kBytes * in_frames);
    ++in_frames;
    cb.worker1 = f.left;
    cb.worker2 = f.right;
    // d is what is still owed after the frame's first copy. From 32000 to 48000, the first frame
    // has d = 16000, is emitted twice and leaves pos at 32000; the second has d = 0, is emitted
    // once and restores 48000, so two frames become three.
    int32_t d = pos - cb.src_sps;
    emit(f);
    while (d > 0 && budget >= In::kCost) {
      emit(f);
      d -= cb.src_sps;
    }
    pos = cb.dst_sps + d;
  }
  cb.cur_pos = (in_frames == 0 || pos == cb.dst_sps) ? 0 : pos;
  if (p_ret != nullptr) *p_ret = in_frames * In::kBytes;
  return static_cast<int>(out_frames * 4);
}

}  // namespace

int bta_av_sbc_up_sample_16s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret) {
  return up_sample<In16s>(p_src, p_dst, src_samples, dst_samples, p_ret);
}
int bta_av_sbc_up_sample_16m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                             uint32_t* p_ret) {
  return up_sample<In16m>(p_src, p_dst, src_samples, dst_samples, p_ret);
}
int bta_av_sbc_up_sample_8s(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret) {
  return up_sample<In8s>(p_src, p_dst, src_samples, dst_samples, p_ret);
}
int bta_av_sbc_up_sample_8m(const void* p_src, void* p_dst, uint32_t src_samples, uint32_t dst_samples,
                            uint32_t* p_ret) {
  return up_sample<In8m>(p_src, p_dst, src_samples, dst_samples, p_ret);
}

BOOLEAN bta_av_sbc_bld_hdr(BT_HDR* p_buf, uint16_t fr_per_pkt) {
  if (p_buf == nullptr || p_buf->offset == 0) return FALSE;
  // Growing len by the byte that offset gives up leaves the end of the data where it was.
  p_buf->offset--;
  p_buf->len++;
  // The count keeps four bits, so 16 frames would be written as 0.
  A2D_BldSbcMplHdr(bt_hdr_data(p_buf), FALSE, FALSE, FALSE, static_cast<uint8_t>(fr_per_pkt & 0x0F));
  return TRUE;
}

uint8_t bta_av_sbc_cfg_in_cap(const uint8_t* p_cfg, const tA2D_SBC_INFO* p_cap) {
  if (p_cap == nullptr) return A2D_INVALID_PARAMS;
  tA2D_SBC_INFO cfg{};
  tA2D_STATUS status = A2D_ParsSbcInfo(&cfg, p_cfg, FALSE);
  if (status != A2D_SUCCESS) return status;
  if ((cfg.samp_freq & p_cap->samp_freq) == 0) return A2D_NS_SAMP_FREQ;
  if ((cfg.ch_mode & p_cap->ch_mode) == 0) return A2D_NS_CH_MODE;
  if ((cfg.block_len & p_cap->block_len) == 0) return A2D_BAD_BLOCK_LEN;
  if ((cfg.num_subbands & p_cap->num_subbands) == 0) return A2D_NS_SUBBANDS;
  if ((cfg.alloc_mthd & p_cap->alloc_mthd) == 0) return A2D_NS_ALLOC_MTHD;
  // The bitpool is a range that must lie inside the capability's: against 2 to 53, a configuration
  // of 2 to 35 passes and 2 to 64 fails here.
  if (cfg.max_bitpool > p_cap->max_bitpool) return A2D_NS_MAX_BITPOOL;
  if (cfg.min_bitpool < p_cap->min_bitpool) return A2D_NS_MIN_BITPOOL;
  return A2D_SUCCESS;
}

namespace {

// Narrows the peer's bit set to the preferred bit; false (logged) when the
// peer does not offer it.
bool take_pref(uint8_t& peer, uint8_t pref, const char* fmt) {
  // pref later replaces the whole set, so it must hold a single bit: peer 0x20 with pref 0x30
  // passes and yields 0x30. A pref of 0 is refused.
  if ((peer & pref) == 0) {
    A2D_TRACE_ERROR(fmt, pref);
    return false;
  }
  peer = pref;
  return true;
}

}  // namespace

uint8_t bta_av_sbc_cfg_for_cap(uint8_t* p_peer, const tA2D_SBC_INFO* /*p_cap*/, const tA2D_SBC_INFO* p_pref) {
  if (p_peer == nullptr || p_pref == nullptr) return A2D_INVALID_PARAMS;
  tA2D_SBC_INFO peer{};
  tA2D_STATUS status = A2D_ParsSbcInfo(&peer, p_peer, TRUE);
  if (status != A2D_SUCCESS) return status;

  // The chain stops at the first refusal; p_peer is still unchanged then, because only the local
  // copy is narrowed.
  if (!take_pref(peer.ch_mode, p_pref->ch_mode, "bta_av_sbc_cfg_for_cap: ch_mode(0x%02X) not supported") ||
      !take_pref(peer.samp_freq, p_pref->samp_freq, "bta_av_sbc_cfg_for_cap: samp_freq(0x%02X) not supported") ||
      !take_pref(peer.block_len, p_pref->block_len, "bta_av_sbc_cfg_for_cap: block_len(0x%02X) not supported") ||
      !take_pref(peer.num_subbands, p_pref->num_subbands,
                 "bta_av_sbc_cfg_for_cap: num_subbands(0x%02X) not supported") ||
      !take_pref(peer.alloc_mthd, p_pref->alloc_mthd, "bta_av_sbc_cfg_for_cap: alloc_mthd(0x%02X) not supported")) {
    return A2D_FAIL;
  }
  // Zero means no preference. The range can only shrink: peer 2 to 53 with preference 10 to 35
  // gives 10 to 35, while a preferred maximum of 60 leaves 53.
  if (p_pref->max_bitpool != 0 && p_pref->max_bitpool < peer.max_bitpool) peer.max_bitpool = p_pref->max_bitpool;
  if (p_pref->min_bitpool != 0 && p_pref->min_bitpool > peer.min_bitpool) peer.min_bitpool = p_pref->min_bitpool;

  // A preference whose bitpool range misses the peer's cannot be built: that
  // is a failure, not a configuration.
  if (A2D_BldSbcInfo(A2D_MEDIA_TYPE_AUDIO, &peer, p_peer) != A2D_SUCCESS) return A2D_FAIL;
  return A2D_SUCCESS;
}
