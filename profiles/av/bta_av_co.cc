// The A/V call-outs of the A2DP source: one SBC end point, the peers' sink
// end points as they are discovered, the configuration chosen for a peer or
// judged when a peer sets it, and the audio source path behind it.
#include "profiles/av/bta_av_co.h"

#include <atomic>
#include <cstring>

#include "codec/sbc/bta_av_sbc.h"
#include "profiles/av/bta_av_int.h"

// Starts zeroed, which is a meaningful state: every sink slot is free, no peer-set configuration
// is in progress, no handle is recorded and SBC is the preferred codec.
tBTA_AV_CO_CB bta_av_co_cb;

// Offers a single value for each parameter: 44.1 kHz, joint stereo, 16 blocks, 8 subbands and
// loudness allocation, with the bitpool ranging from the minimum up to 0x35, which is 53. The same
// table serves to choose a configuration for a peer and to judge one a peer sets.
const tA2D_SBC_INFO bta_av_co_sbc_cap = {A2D_SBC_IE_SAMP_FREQ_44, A2D_SBC_IE_CH_MD_JOINT, A2D_SBC_IE_BLOCKS_16,
                                         A2D_SBC_IE_SUBBAND_8,    A2D_SBC_IE_ALLOC_MD_L,  0x35,
                                         A2D_SBC_IE_MIN_BITPOOL};
// A writable copy of the capability, defined after it so that it copies initialised values.
// bta_av_co_audio_init puts the channel mode back to joint stereo.
tA2D_SBC_INFO bta_av_co_sbc_pref = bta_av_co_sbc_cap;

namespace {

// Atomic because the path may be registered in one task while the call-outs run in another. Each
// call-out loads it once into a local, so the null test and the call use the same pointer.
std::atomic<const tBTA_AV_CO_SRC_PATH*> g_src_path{nullptr};

const char* codec_name(uint8_t t) {
  switch (t) {
    case 0: return "SBC";
    case 1: return "MPEG-1,2";
    case 2: return "MPEG-2,4";
    case 4: return "ATRAC Family";
    default: return "Unknown Codec Type";
  }
}

// Yields a valid slot even for a bad index: 0 to 4 are used as they are, anything higher falls
// back to slot 0.
tBTA_AV_CO_SNK& cur() { return bta_av_co_cb.snk[bta_av_co_cb.snk_idx < BTA_AV_CO_NUM_SNK ? bta_av_co_cb.snk_idx : 0]; }

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its registration. Passing null detaches
// the source, and the call-outs then skip it.
void bta_av_co_set_src_path(const tBTA_AV_CO_SRC_PATH* p_path) { g_src_path.store(p_path); }
// Zero means not recorded, in which case bta_av_co_audio_setconfig answers with the handle it was
// given.
void bta_av_co_set_audio_hndl(tBTA_AV_HNDL hndl) { bta_av_co_cb.audio_hndl = hndl; }

// Called with rising index values to collect the local end points. Index 0 yields the SBC one, and
// FALSE for any other index reports that there are no more.
BOOLEAN bta_av_co_audio_init(uint8_t* p_codec_type, uint8_t* p_codec_info, uint8_t* p_num_protect,
                             uint8_t* p_protect_info, uint8_t index) {
  APPL_TRACE_DEBUG("bta_av_co_audio_init: %d", index);
  *p_num_protect = 0;
  // Written before the index test, so the buffer needs at least one byte even for an index that is
  // refused.
  p_protect_info[0] = 0;
  if (index != 0) return FALSE;
  bta_av_co_sbc_pref.ch_mode = A2D_SBC_IE_CH_MD_JOINT;
  // A zero good count is what marks a slot as free for bta_av_co_audio_disc_res. The addresses are
  // left in place.
  for (tBTA_AV_CO_SNK& s : bta_av_co_cb.snk) s.num_good = 0;
  *p_codec_type = BTA_AV_CODEC_SBC;
  const tA2D_STATUS st = A2D_BldSbcInfo(A2D_MEDIA_TYPE_AUDIO, &bta_av_co_sbc_cap, p_codec_info);
  if (st != A2D_SUCCESS) {
    APPL_TRACE_ERROR("bta_av_co_audio_init ERROR -> A2D_BldSbcInfo failed %d", st);
    return FALSE;
  }
  // Reads AVDT_CODEC_SIZE bytes, so the caller's buffer must be that large. Until a peer is
  // negotiated, the source path is set up from this local capability.
  std::memcpy(bta_av_co_cb.sbc_cfg, p_codec_info, AVDT_CODEC_SIZE);
  const tBTA_AV_CO_SRC_PATH* p = g_src_path.load();
  if (p != nullptr && p->codec_init != nullptr) p->codec_init(bta_av_co_cb.sbc_cfg);
  return TRUE;
}

// Picks the slot that the following bta_av_co_audio_getconfig calls fill, and resets its counters
// for a new round of capabilities.
void bta_av_co_audio_disc_res(tBTA_AV_HNDL, uint8_t num_seps, uint8_t num_snk, const BD_ADDR addr) {
  APPL_TRACE_DEBUG("bta_av_co_audio_disc_res [num_seps=%d, num_snk=%d]", num_seps, num_snk);
  // After a peer has set the configuration the current slot is kept, and only its good count
  // restarts; bta_av_co_audio_setconfig has already zeroed num_got for a matching peer.
  if (bta_av_co_cb.inc != 0) {
    cur().num_good = 0;
    APPL_TRACE_DEBUG("bta_av_co_audio_disc_res in :%d good: %d", bta_av_co_cb.snk_idx, cur().num_good);
    return;
  }
  for (uint8_t i = 0; i < BTA_AV_CO_NUM_SNK; ++i) {
    tBTA_AV_CO_SNK& s = bta_av_co_cb.snk[i];
    // Takes the first slot that is free or already belongs to this peer. If slot 0 holds another
    // peer with one good end point, the new peer gets slot 1. When all five belong to others,
    // nothing is written and snk_idx stays as it was.
    if (s.num_good != 0 && bdcmp(s.addr, addr) != 0) continue;
    bta_av_co_cb.snk_idx = i;
    s.num_seps = num_seps;
    s.num_snks = num_snk;
    s.num_good = 0;
    s.num_got = 0;
    s.got_copy = 0;
    bdcpy(s.addr, addr);
    APPL_TRACE_DEBUG("bta_av_co_audio_disc_res out :%d good: %d", i, s.num_good);
    return;
  }
}

// Called for one peer end point at a time. A2D_FAIL means that this one was not selected;
// A2D_SUCCESS means that p_codec_info and p_sep_info_idx now hold the choice to open.
uint8_t bta_av_co_audio_getconfig(tBTA_AV_HNDL, uint8_t codec_type, uint8_t* p_codec_info, uint8_t* p_sep_info_idx,
                                  uint8_t seid, uint8_t*, uint8_t*) {
  tBTA_AV_CO_SNK& s = cur();
  // Two slots per peer: a third usable sink is never recorded past them.
  const uint8_t slot = s.num_got;
  // The peer's capability is saved before bta_av_sbc_cfg_for_cap, because after that call the same
  // buffer is treated as the chosen configuration.
  if (slot < BTA_AV_CO_SNK_SEPS) std::memcpy(s.sep[slot].codec_info, p_codec_info, AVDT_CODEC_SIZE);
  if (codec_type == BTA_AV_CODEC_SBC) {
    const uint8_t rc = bta_av_sbc_cfg_for_cap(p_codec_info, &bta_av_co_sbc_cap, &bta_av_co_sbc_pref);
    bta_av_co_cb.sep_info_idx_temp = 1;
    // Remembers the index for the selection step below, which hands it back through
    // p_sep_info_idx.
    if (bta_av_co_cb.pref_codec == BTA_AV_CODEC_SBC) bta_av_co_cb.sep_info_idx = *p_sep_info_idx;
    std::memcpy(bta_av_co_cb.sbc_cfg, p_codec_info, AVDT_CODEC_SIZE);
    APPL_TRACE_DEBUG("bta_av_co_audio_getconfig  ***HLONG0: %d %d=%d=%d=%d", rc, *p_sep_info_idx, seid, slot,
                     s.num_seps);
    s.got_copy = s.num_got;
    if (rc == 0 && slot < BTA_AV_CO_SNK_SEPS) {
      APPL_TRACE_DEBUG("bta_av_co_audio_getconfig [%d] codec_type: %d sep_info_idx: %d", slot, codec_type,
                       *p_sep_info_idx);
      ++s.num_good;
      ++s.num_got;
      s.sep[slot].sep_info_idx = *p_sep_info_idx;
      s.sep[slot].seid = seid;
      // Cuts the count so that the first usable end point also passes the test for the last one.
      // With num_seps 3 and index 0, 0 < 2 holds, num_seps becomes 1, and the test below compares
      // 0 with 0 and selects at once.
      if (s.num_seps != 0 && *p_sep_info_idx < s.num_seps - 1) s.num_seps = static_cast<uint8_t>(*p_sep_info_idx + 1);
    } else if (rc != 0) {
      bta_av_co_cb.sep_info_idx_temp = 0;  // an unusable end point is never fallen back to
    }
  } else if (codec_type == 1 || codec_type == 2) {
    APPL_TRACE_DEBUG("bta_av_co_audio_getconfig  unsuported codec_type %d", codec_type);
  } else if (codec_type == 4) {
    APPL_TRACE_DEBUG("bta_aa_co_getconfig unsuported codec_type %d", codec_type);
  }
  uint8_t result = A2D_FAIL;
  // Keeps the array access in range: once both slots are taken, slot is 2 and entry 1 is examined
  // instead.
  const uint8_t check = slot < BTA_AV_CO_SNK_SEPS ? slot : BTA_AV_CO_SNK_SEPS - 1;
  // Selects only for an SBC end point found usable, and only when the examined entry is the last
  // to consider. A num_seps of 0 can never match.
  if (bta_av_co_cb.sep_info_idx_temp != 0 && s.num_seps != 0 && s.sep[check].sep_info_idx == s.num_seps - 1 &&
      codec_type == BTA_AV_CODEC_SBC) {
    *p_sep_info_idx = bta_av_co_cb.sep_info_idx;
    bta_av_co_cb.sep_info_idx_temp = 0;
    APPL_TRACE_DEBUG("bta_av_co_audio_getconfig : Setting codec_type as %s", codec_name(BTA_AV_CODEC_SBC));
    bta_av_co_cb.sel_codec = 1;
    std::memcpy(bta_av_co_cb.cur_codec_info, bta_av_co_cb.sbc_cfg, AVDT_CODEC_SIZE);
    std::memcpy(p_codec_info, bta_av_co_cb.sbc_cfg, AVDT_CODEC_SIZE);
    result = A2D_SUCCESS;
  }
  // Counts on only when already non-zero, so 0 keeps its meaning: the peer did not set the
  // configuration.
  if (bta_av_co_cb.inc != 0) ++bta_av_co_cb.inc;
  return result;
}

// Judges a configuration set by the peer and answers through bta_av_ci_setconfig exactly once, for
// a refusal as well as for an acceptance.
void bta_av_co_audio_setconfig(tBTA_AV_HNDL hndl, uint8_t codec_type, const uint8_t* p_codec_info, uint8_t seid,
                               const BD_ADDR addr, uint8_t num_protect, const uint8_t*) {
  // The media type is the high four bits of byte 1: 0x00 gives 0, audio, and 0x10 gives 1, video.
  // It is only traced here and does not affect the verdict.
  const uint8_t media = static_cast<uint8_t>(p_codec_info[1] >> 4);
  APPL_TRACE_DEBUG("bta_av_co_audio_setconfig: %s", media == 0 ? "Audio SEP" : media == 1 ? "Video SEP"
                                                              : media == 2 ? "Multimedia SEP" : "Unknown Media Type");
  uint8_t err = 0, category = 0;
  if (codec_type != BTA_AV_CODEC_SBC) {
    err = A2D_FAIL;
  } else {
    const uint8_t rc = bta_av_sbc_cfg_in_cap(p_codec_info, &bta_av_co_sbc_cap);
    if (rc != 0) {
      err = rc;
      category = AVDT_CAT_CODEC;
    }
    // Checked last, so when both the codec and the protection are refused, the protection error
    // and category replace those of the codec.
    if (num_protect != 0) {
      err = 0xE0;
      category = AVDT_CAT_PROTECT;
    }
  }
  std::memcpy(bta_av_co_cb.cur_codec_info, p_codec_info, AVDT_CODEC_SIZE);
  // Set even when the verdict is a refusal. From here discovery keeps the current slot, getconfig
  // and open count upwards, and close returns it to 0.
  bta_av_co_cb.inc = 1;
  uint8_t seids[BTA_AV_CO_SNK_SEPS];
  uint8_t num = 0;
  for (uint8_t i = 0; i < BTA_AV_CO_NUM_SNK; ++i) {
    tBTA_AV_CO_SNK& s = bta_av_co_cb.snk[i];
    if (bdcmp(s.addr, addr) != 0) continue;
    bta_av_co_cb.snk_idx = i;
    APPL_TRACE_DEBUG("bta_av_co_audio_setconfig idx: %d", i);
    // Makes the next capabilities overwrite this peer's entries from slot 0.
    s.num_got = 0;
    for (uint8_t j = 0; j < s.num_good && j < BTA_AV_CO_SNK_SEPS; ++j) {
      // Collects the peer's other known end points. With 1 and 2 recorded and 1 set by the peer,
      // seids holds just 2 and num is 1. The bound on j keeps the array from overflowing.
      if (s.sep[j].seid != seid) {
        seids[num] = s.sep[j].seid;
        APPL_TRACE_DEBUG("bta_av_co_audio_setconfig seid[%d]: %d", num, seids[num]);
        ++num;
      }
    }
    break;
  }
  // Until the adaptation has recorded its handle, the stream's own answers.
  const tBTA_AV_HNDL h = bta_av_co_cb.audio_hndl != 0 ? bta_av_co_cb.audio_hndl : hndl;
  // seids lives on this function's stack, so its pointer is good only until this function returns.
  bta_av_ci_setconfig(h, err, category, num, num != 0 ? seids : nullptr, TRUE);
}

void bta_av_co_audio_open(tBTA_AV_HNDL, uint8_t codec_type, const uint8_t* p_codec_info, uint16_t mtu) {
  APPL_TRACE_DEBUG("bta_av_co_audio_open mtu:%d", mtu);
  APPL_TRACE_DEBUG("bta_av_co_audio_open codec_type: [%d]%s", codec_type, codec_name(codec_type));
  std::memcpy(bta_av_co_cb.cur_codec_info, p_codec_info, AVDT_CODEC_SIZE);
  if (bta_av_co_cb.inc != 0) ++bta_av_co_cb.inc;
  // Media time restarts at 0 for each opened stream; the data path advances it.
  bta_av_co_cb.timestamp = 0;
  const tBTA_AV_CO_SRC_PATH* p = g_src_path.load();
  if (codec_type == BTA_AV_CODEC_SBC && p != nullptr && p->sbc_codec_init != nullptr) p->sbc_codec_init(p_codec_info, mtu);
}

void bta_av_co_audio_close(tBTA_AV_HNDL, uint8_t codec_type, uint16_t) {
  APPL_TRACE_DEBUG("bta_av_co_audio_close: codec_type [%d]%s. bta_av_co_snk_idx: %d", codec_type,
                   codec_name(codec_type), bta_av_co_cb.snk_idx);
  bta_av_co_cb.inc = 0;
  const tBTA_AV_CO_SRC_PATH* p = g_src_path.load();
  // Not limited to SBC, unlike open and start, so the source is closed whatever codec is reported.
  if (p != nullptr && p->codec_close != nullptr) p->codec_close();
  // The zero count frees the slot for another peer, and clearing the address stops a later
  // setconfig from matching the old one.
  cur().num_good = 0;
  bdsetany(cur().addr);
}

void bta_av_co_audio_start(tBTA_AV_HNDL, uint8_t codec_type) {
  APPL_TRACE_DEBUG("bta_av_co_audio_start: codec_type [%d]%s", codec_type, codec_name(codec_type));
  const tBTA_AV_CO_SRC_PATH* p = g_src_path.load();
  if (codec_type == BTA_AV_CODEC_SBC && p != nullptr && p->codec_start != nullptr) p->codec_start();
}

void bta_av_co_audio_stop(tBTA_AV_HNDL, uint8_t codec_type) {
  APPL_TRACE_DEBUG("bta_av_co_audio_stop : codec_type [%d]%s", codec_type, codec_name(codec_type));
  const tBTA_AV_CO_SRC_PATH* p = g_src_path.load();
  // Runs for any codec type while start runs only for SBC, so codec_stop can arrive without a
  // codec_start before it.
  if (p != nullptr && p->codec_stop != nullptr) p->codec_stop();
}

// Pulls one packet from the source. A null result means that none is ready or no path is
// registered, and the two outputs are then left unwritten.
BT_HDR* bta_av_co_audio_src_data_path(uint8_t, uint32_t* p_len, uint32_t* p_timestamp) {
  const tBTA_AV_CO_SRC_PATH* p = g_src_path.load();
  BT_HDR* p_buf = p != nullptr && p->codec_readbuf != nullptr ? p->codec_readbuf() : nullptr;
  if (p_buf == nullptr) return nullptr;
  // layer_specific holds the frame count for the SBC header. The length is read after this call so
  // that it includes whatever the header adds.
  bta_av_sbc_bld_hdr(p_buf, p_buf->layer_specific);
  *p_len = p_buf->len;
  *p_timestamp = bta_av_co_cb.timestamp;
  // The packet carries the time of its first sample, so the clock moves on only afterwards. Five
  // frames of 16 blocks by 8 subbands are 640 samples, giving stamps 0, 640, 1280. The unsigned
  // sum wraps, as RTP timestamps do.
  bta_av_co_cb.timestamp += p_buf->event;
  return p_buf;
}

// The reported delay is traced and goes no further; the source path has no entry for it.
void bta_av_co_audio_delay(tBTA_AV_HNDL hndl, uint16_t delay) {
  APPL_TRACE_ERROR("bta_av_co_audio_delay handle: x%x, delay:0x%x", hndl, delay);
}

void bta_av_co_audio_drop(tBTA_AV_HNDL hndl) { APPL_TRACE_ERROR("bta_av_co_audio_drop dropped: x%x", hndl); }

uint8_t bta_av_co_video_report_conn(BOOLEAN open, uint8_t) { return open; }

// FALSE already for index 0, so no video end point is offered.
BOOLEAN bta_av_co_video_init(uint8_t*, uint8_t*, uint8_t*, uint8_t*, uint8_t) { return FALSE; }
void bta_av_co_video_disc_res(tBTA_AV_HNDL, uint8_t, uint8_t, const BD_ADDR) {}
uint8_t bta_av_co_video_getconfig(tBTA_AV_HNDL, uint8_t, uint8_t*, uint8_t*, uint8_t, uint8_t*, uint8_t*) {
  return A2D_FAIL;
}
void bta_av_co_video_setconfig(tBTA_AV_HNDL, uint8_t, const uint8_t*, uint8_t, const BD_ADDR, uint8_t,
                               const uint8_t*) {}
void bta_av_co_video_open(tBTA_AV_HNDL, uint8_t, const uint8_t*, uint16_t) {}
void bta_av_co_video_close(tBTA_AV_HNDL, uint8_t, uint16_t) {}
void bta_av_co_video_start(tBTA_AV_HNDL, uint8_t) {}
void bta_av_co_video_stop(tBTA_AV_HNDL, uint8_t) {}
// Null reads the same as an audio source with nothing queued.
BT_HDR* bta_av_co_video_src_data_path(uint8_t, uint32_t*, uint32_t*) { return nullptr; }
void bta_av_co_video_delay(tBTA_AV_HNDL hndl, uint16_t delay) {
  APPL_TRACE_DEBUG("bta_av_co_video_delay handle: x%x, delay:0x%x", hndl, delay);
}
void bta_av_co_video_report_rr(uint32_t packet_lost) {
  APPL_TRACE_DEBUG("bta_av_co_video_report_rr packet_lost:%u", packet_lost);
}

// Compares byte 2 of the saved capability, the codec type, and returns the first match. 0 is
// returned both for an end point at index 0 and when nothing matches, so a caller cannot tell
// these apart.
uint8_t bta_av_co_get_sep_info_idx(uint8_t codec_type) {
  const tBTA_AV_CO_SNK& s = cur();
  for (uint8_t i = 0; i < s.num_good && i < BTA_AV_CO_SNK_SEPS; ++i) {
    if (s.sep[i].codec_info[2] == codec_type) return s.sep[i].sep_info_idx;
  }
  return 0;
}

void bta_av_audio_codec_callback(uint8_t event) {
  if (event == 1) bta_av_ci_src_data_ready(BTA_AV_CHNL_AUDIO);
}

// Filled by position, so the order must follow tBTA_AV_CO_FUNCTS. Start and stop have the same
// signature; swapping them would still compile.
const tBTA_AV_CO_FUNCTS bta_av_a2d_cos = {
    bta_av_co_audio_init,  bta_av_co_audio_disc_res, bta_av_co_audio_getconfig, bta_av_co_audio_setconfig,
    bta_av_co_audio_open,  bta_av_co_audio_close,    bta_av_co_audio_start,     bta_av_co_audio_stop,
    bta_av_co_audio_src_data_path, bta_av_co_audio_delay,
};
