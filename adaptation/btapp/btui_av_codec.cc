// The audio source path's codec half. The ring slots' states are atomics the
// reader and the encoder hand over with acquire/release; the out-queue is
// under one lock, taken by the encoder and by the protocol task's pull.
#include "adaptation/btapp/btui_av_codec.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/local_socket.h"
#include "platform/log.h"
#include "platform/root.h"

#include "codec/sbc/a2d_api.h"
#include "codec/sbc/bta_av_sbc.h"
#include "codec/sbc/sbc_encoder.h"
#include "profiles/av/bta_av_co.h"
#include "profiles/av/bta_av_int.h"

namespace {

struct tBTUI_WAV_HDR {
  uint32_t seq;
  uint32_t len;
  bool last;  // the stream's tail: encoded even when short
  std::atomic<uint32_t> state;
  uint8_t data[BTUI_AV_PCM_BUF];
};

const int SbcBitRates[] = {16000, 32000, 44100, 48000};

// The framework's PCM format: a RIFF/WAVE header image.
struct tBTUI_WAV_FMT {
  char riff[4];
  uint32_t riff_len;
  char wave[4];
  char fmt[4];
  uint32_t fmt_len;
  uint16_t format_tag, channels;
  uint32_t sample_rate, byte_rate;
  uint16_t block_align, bits_per_sample;
  char data[4];
};
constexpr tBTUI_WAV_FMT wav_hdr = {{'R', 'I', 'F', 'F'}, 882036, {'W', 'A', 'V', 'E'}, {'f', 'm', 't', ' '}, 16, 1, 2,
                                   44100, 176400, 4, 16, {'d', 'a', 't', 'a'}};
const int16_t btui_codec_block_tbl[] = {16, 12, 8, 0, 4};
// Tick lateness histogram: 100 us bins, the last one takes all beyond.
constexpr int kLateBins = 1000;
constexpr int64_t kLateBinNs = 100000;

struct tBTUI_AV_CB {
  tBTUI_WAV_HDR buf[BTUI_AV_NUM_BUFS];
  std::atomic<int> fill_idx;    // slot the reader fills next
  std::atomic<int> encode_idx;  // slot the encoder looks at first
  std::mutex enc_lock;          // the encoder record: encoding against a re-open
  std::mutex q_lock;
  tGKI_QUEUE outq;
  SBC_ENC_PARAMS enc;
  tA2D_SBC_INFO cfg;
  tBTUI_AV_CODEC_INFO info;
  uint32_t pcm_seq;
  std::atomic<bool> streaming;
  std::atomic<bool> opened;
  std::atomic<bool> closing;
  std::atomic<bool> started_sent;
  std::atomic<uint8_t> drain_until{0};  // bit 0: draining while SCO holds the audio
  std::atomic<bool> timer_running{false};
  std::atomic<uint8_t> sco_up{0};
  std::atomic<int64_t> last_sco_close_ns{0};
  std::atomic<bool> up_sample{false};
  // The open record's configurations (the peer's and the one saved for the
  // next start) and the element of the saved one; under enc_lock.
  tA2D_SBC_INFO rec_cfg, rec_prev;
  uint8_t cur_cie[AVDT_CODEC_SIZE];
  bool rec_valid;
  std::atomic<int> listen_fd{-1};
  std::atomic<int> pcm_fd{-1};
  // Held by the reader while it uses the PCM socket and by whoever closes
  // it, so that a stop never closes a descriptor under a read (recursive: a
  // read that meets the end of stream stops the codec itself).
  std::recursive_mutex pcm_lock;
  std::atomic<int> bufs_to_read{1};
  std::atomic<const tBTUI_AV_STREAM_CTRL*> ctrl{nullptr};
  std::mutex tick_lock;
  pthread_t tick_thread;
  bool tick_created;
  uint8_t stage[BTUI_AV_PCM_BUF];
  // PCM as received, before it is converted to the SBC rate in stereo.
  uint8_t ups_in[BTUI_AV_PCM_BUF];
  uint32_t ups_len, ups_pos;
  uint8_t scratch[BTUI_AV_PCM_BUF];
  // Stream figures since the last start: written by the reader (underruns)
  // and the tick thread (lateness), read by anyone.
  std::atomic<uint32_t> underruns;
  std::atomic<uint32_t> ticks;
  std::atomic<int64_t> late_max_ns;
  std::atomic<uint32_t> late_hist[kLateBins];
};
tBTUI_AV_CB btui_av_cb;

// The adaptation's answers, through what it registered.
uint8_t av_state() {
  const tBTUI_AV_STREAM_CTRL* c = btui_av_cb.ctrl.load();
  return c != nullptr && c->get_state != nullptr ? c->get_state() : static_cast<uint8_t>(BTUI_AV_STATE_IDLE);
}
bool suspended_by_peer() {
  const tBTUI_AV_STREAM_CTRL* c = btui_av_cb.ctrl.load();
  return c != nullptr && c->was_suspended_by_peer != nullptr && c->was_suspended_by_peer();
}
void clear_suspended_by_peer() {
  const tBTUI_AV_STREAM_CTRL* c = btui_av_cb.ctrl.load();
  if (c != nullptr && c->clear_suspended_by_peer != nullptr) c->clear_suspended_by_peer();
}
bool restart_on_suspend() {
  const tBTUI_AV_STREAM_CTRL* c = btui_av_cb.ctrl.load();
  return c != nullptr && c->restart_on_suspend != nullptr && c->restart_on_suspend();
}

void log_stream_stats();

void flush_outq_locked() {
  while (void* p = GKI_dequeue(&btui_av_cb.outq)) GKI_freebuf(p);
}

// Frame length rounded up, as the decoder reads it.
uint16_t frame_len(int16_t mode, int16_t subbands, int16_t blocks, int16_t channels, uint16_t bitpool) {
  const int head = 4 + (4 * subbands * channels) / 8;
  int bits;
  if (mode == SBC_MONO || mode == SBC_DUAL) {
    bits = channels * blocks * bitpool;
  } else {
    bits = (mode == SBC_JOINT_STEREO ? subbands : 0) + blocks * bitpool;
  }
  return static_cast<uint16_t>(head + (bits + 7) / 8);
}

}  // namespace

void btui_codec_init(const uint8_t* p_sbc_cfg) {
  if (p_sbc_cfg != nullptr) (void)A2D_ParsSbcInfo(&btui_av_cb.cfg, p_sbc_cfg, FALSE);
}

void btui_av_sbc_codec_init(const uint8_t* p_codec_info, uint16_t mtu) {
  tBTUI_AV_CB& cb = btui_av_cb;
  btui_codec_stop();
  std::lock_guard<std::mutex> enc_guard(cb.enc_lock);
  tA2D_SBC_INFO cfg{};
  const tA2D_STATUS st = A2D_ParsSbcInfo(&cfg, p_codec_info, FALSE);
  if (st != A2D_SUCCESS) APPL_TRACE_ERROR("ERROR btui_av_sbc_codec_init->A2D_ParsSbcInfo failed %d", st);
  if (mtu > BTUI_AV_MAX_MTU) mtu = BTUI_AV_MAX_MTU;

  if (std::memcmp(wav_hdr.riff, "RIFF", 4) != 0 || std::memcmp(wav_hdr.wave, "WAVE", 4) != 0 ||
      std::memcmp(wav_hdr.fmt, "fmt ", 4) != 0) {
    APPL_TRACE_ERROR("File %s is not a WAVE-file\n", BTUI_AV_PCM_PATH);
    return;
  }
  if (wav_hdr.format_tag != 1) {
    APPL_TRACE_ERROR("File %s is not a PCM-coded WAVE-file\n", BTUI_AV_PCM_PATH);
    return;
  }
  const tA2D_SBC_INFO opened = cfg;
  SBC_ENC_PARAMS& e = cb.enc;
  std::memset(&e, 0, sizeof(e));
  e.s16SamplingFreq = btui_codec_sbc_freq(wav_hdr.sample_rate);
  // PCM at another rate, or mono, is converted to the SBC rate in stereo.
  const bool ups = static_cast<uint32_t>(SbcBitRates[e.s16SamplingFreq]) != wav_hdr.sample_rate || wav_hdr.channels == 1;
  if (ups) {
    bta_av_sbc_init_up_sample(wav_hdr.sample_rate, static_cast<uint32_t>(SbcBitRates[e.s16SamplingFreq]),
                              wav_hdr.bits_per_sample, wav_hdr.channels);
  }
  cb.up_sample.store(ups);
  e.s16NumOfChannels = 2;
  e.s16ChannelMode = SBC_JOINT_STEREO;
  cfg.ch_mode = A2D_SBC_IE_CH_MD_JOINT;
  const int blk_idx = (cfg.block_len >> 5) < 5 ? (cfg.block_len >> 5) : 0;
  e.s16NumOfBlocks = btui_codec_block_tbl[blk_idx] != 0 ? btui_codec_block_tbl[blk_idx] : 16;
  e.s16NumOfSubBands = cfg.num_subbands == A2D_SBC_IE_SUBBAND_4 ? 4 : 8;
  e.s16AllocationMethod = cfg.alloc_mthd == A2D_SBC_IE_ALLOC_MD_S ? SBC_SNR : SBC_LOUDNESS;

  tA2D_SBC_INFO peer{};
  (void)A2D_ParsSbcInfo(&peer, bta_av_co_cb.sbc_cfg, FALSE);
  uint8_t max_bp = peer.max_bitpool != 0 ? peer.max_bitpool : cfg.max_bitpool;
  APPL_TRACE_DEBUG("peer_sbc_codec_info:0x%x cur_cie.max_bitpool:0x%x", peer.max_bitpool, cfg.max_bitpool);
  const int fs = SbcBitRates[e.s16SamplingFreq];
  const int sb = e.s16NumOfSubBands, blk = e.s16NumOfBlocks;
  const int l = 4 + (4 * sb * 2) / 8 + (sb + blk * max_bp) / 8;
  const int rate_max = (fs * 8 * l) / (blk * sb * 1000);
  APPL_TRACE_DEBUG("bitrate_from_max_bitpool:%d", rate_max);
  e.u16BitRate = static_cast<uint16_t>(rate_max < 229 ? rate_max : 229);
  APPL_TRACE_DEBUG("Recomputed BitRate for the SBC Encoder Init:%d", e.u16BitRate);
  SBC_Encoder_Init(&e);
  APPL_TRACE_DEBUG("Recomputed BitPool after SBC_Encoder_Init:0x%x", e.u16BitPool);
  const uint8_t lo = cfg.min_bitpool < 2 ? 2 : cfg.min_bitpool;
  const uint8_t hi = cfg.max_bitpool > 250 || cfg.max_bitpool == 0 ? 250 : cfg.max_bitpool;
  if (e.u16BitPool < cfg.min_bitpool) {
    cfg.min_bitpool = static_cast<uint8_t>(e.u16BitPool);
    APPL_TRACE_DEBUG("btui_codec_open: SBC_Encoder_Init altered cur_cie.min_bitpool to 0x%x", cfg.min_bitpool);
  }
  if (e.u16BitPool > cfg.max_bitpool) {
    cfg.max_bitpool = static_cast<uint8_t>(e.u16BitPool);
    APPL_TRACE_DEBUG("btui_codec_open: SBC_Encoder_Init altered cur_cie.max_bitpool to 0x%x", cfg.max_bitpool);
  }
  if (e.u16BitPool > hi) e.u16BitPool = hi;
  if (e.u16BitPool < lo) e.u16BitPool = lo;

  tBTUI_AV_CODEC_INFO& in = cb.info;
  in.mtu = mtu;
  in.bitrate = e.u16BitRate;
  in.bitpool = e.u16BitPool;
  in.blocks = e.s16NumOfBlocks;
  in.subbands = e.s16NumOfSubBands;
  in.channels = e.s16NumOfChannels;
  in.mode = e.s16ChannelMode;
  in.alloc = e.s16AllocationMethod;
  in.freq = e.s16SamplingFreq;
  in.frame_len = frame_len(e.s16ChannelMode, e.s16NumOfSubBands, e.s16NumOfBlocks, e.s16NumOfChannels, e.u16BitPool);
  int fpp = 15 * in.frame_len <= mtu - 1 ? 15 : (mtu - 1) / in.frame_len;
  in.fr_per_pkt = static_cast<uint8_t>(fpp < 1 ? 1 : fpp);
  in.bytes_per_fr = static_cast<uint16_t>(blk * sb * e.s16NumOfChannels * 2);
  APPL_TRACE_DEBUG("bitpool:%d fr_per_pkt:%d", in.bitpool, in.fr_per_pkt);
  APPL_TRACE_DEBUG("***fr_per_pkt = %d, bytes_per_fr %d ****", in.fr_per_pkt, in.bytes_per_fr);
  // The peer holds what was opened; a changed bitpool range is saved for the
  // next start to reconfigure it.
  cb.rec_prev = opened;
  cb.rec_cfg = opened;
  if (cfg.min_bitpool != opened.min_bitpool || cfg.max_bitpool != opened.max_bitpool) {
    APPL_TRACE_DEBUG("btui_codec_open: cur_codec_info needs to be updated with new bitpool range");
    cb.rec_cfg.min_bitpool = cfg.min_bitpool;
    cb.rec_cfg.max_bitpool = cfg.max_bitpool;
  }
  A2D_BldSbcInfo(0, &cb.rec_cfg, cb.cur_cie);
  cb.rec_valid = true;
  cb.cfg = cfg;
  cb.closing.store(false);
  cb.opened.store(true);
  btui_codec_dumpinfo();
}

int16_t btui_codec_sbc_freq(uint32_t pcm_rate) {
  if (pcm_rate < 4000) pcm_rate = 4000;
  if (pcm_rate > 48000) pcm_rate = 48000;
  switch (pcm_rate) {
    case 44100:
    case 22050:
    case 11025:
      return SBC_sf44100;
    case 16000:
    case 32000:
    case 48000:
      return SBC_sf48000;
    default:
      return pcm_rate % 2000 == 0 ? SBC_sf48000 : SBC_sf44100;
  }
}

void btui_codec_dumpinfo() {
  if (appl_trace_level.load(std::memory_order_relaxed) < 2) return;
  const tBTUI_AV_CB& cb = btui_av_cb;
  const tBTUI_AV_CODEC_INFO& in = cb.info;
  tA2D_SBC_INFO cie{};
  (void)A2D_ParsSbcInfo(&cie, cb.cur_cie, FALSE);
  APPL_TRACE_WARNING("### :: codec open ::");
  APPL_TRACE_WARNING("### mtu %d, %d bytes/frame, bitrate %d, nbr ch %d, freq %d", in.mtu, in.frame_len, in.bitrate,
                     in.channels, SbcBitRates[in.freq & 3]);
  APPL_TRACE_WARNING("### alloc sbc_cfg: %d, blk len %d, chmode:%d, bitpool %d:%d, subbands %d", cb.cfg.alloc_mthd,
                     cb.cfg.block_len, cb.cfg.ch_mode, cb.cfg.min_bitpool, cb.cfg.max_bitpool, cb.cfg.num_subbands);
  APPL_TRACE_WARNING("### alloc sbc_cie : %d, blk len %d, chmode:%d, bitpool %d:%d, subbands %d", cie.alloc_mthd,
                     cie.block_len, cie.ch_mode, cie.min_bitpool, cie.max_bitpool, cie.num_subbands);
  log_stream_stats();
}

bool btui_codec_reconfig_info(tA2D_SBC_INFO* p_saved, tA2D_SBC_INFO* p_prev, uint8_t* p_cie) {
  tBTUI_AV_CB& cb = btui_av_cb;
  std::lock_guard<std::mutex> g(cb.enc_lock);
  if (!cb.rec_valid) return false;
  *p_saved = cb.rec_cfg;
  *p_prev = cb.rec_prev;
  std::memcpy(p_cie, cb.cur_cie, AVDT_CODEC_SIZE);
  return true;
}

void btui_codec_commit_cfg() {
  tBTUI_AV_CB& cb = btui_av_cb;
  std::lock_guard<std::mutex> g(cb.enc_lock);
  cb.rec_prev = cb.rec_cfg;
}

bool btui_codec_notify() {
  const tBTUI_AV_STREAM_CTRL* c = btui_av_cb.ctrl.load();
  if (bta_av_co_cb.sel_codec != BTA_AV_CODEC_SBC || c == nullptr || c->need_reconfig == nullptr ||
      !c->need_reconfig())
    return false;
  if (c->reconfig != nullptr) c->reconfig();
  return true;
}

void btui_codec_flush_outq() {
  std::lock_guard<std::mutex> g(btui_av_cb.q_lock);
  flush_outq_locked();
}

void btui_wav_start_timer() {
  tBTUI_AV_CB& cb = btui_av_cb;
  if (cb.timer_running.exchange(true)) {
    APPL_TRACE_DEBUG("btui_wav_start_timer: Timer is already started!");
    return;
  }
  // Nothing was dropped before the start (the PCM waited in the socket):
  // one buffer now, not a catch-up of two that would run ahead of time.
  if (cb.streaming.load()) {
    cb.bufs_to_read.store(1);
    GKI_send_event(SBC_TASK, BTUI_SBC_ENCODE_EVT);
    GKI_send_event(AVR_TASK, BTUI_AVR_READ_EVT);
  }
}

void btui_wav_stop_timer() {
  tBTUI_AV_CB& cb = btui_av_cb;
  if (!cb.timer_running.exchange(false)) {
    APPL_TRACE_DEBUG("btui_wav_stop_timer: Timer is already stopped!");
  }
  cb.bufs_to_read.store(0);
}

void hvp_av_sco_status(uint8_t up) {
  tBTUI_AV_CB& cb = btui_av_cb;
  APPL_TRACE_EVENT("######### SCO LINK IS %s #########", up != 0 ? "UP" : "DOWN");
  cb.sco_up.store(up != 0 ? 1 : 0);
  if (up == 0) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    cb.last_sco_close_ns.store(static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec);
  }
}
uint8_t hvp_av_sco_is_up() { return btui_av_cb.sco_up.load(); }

void btui_codec_start() {
  tBTUI_AV_CB& cb = btui_av_cb;
  if (cb.streaming.load() || !cb.opened.load()) return;
  // An encode still running from before the last stop would free its slot
  // and queue its packets into the new stream: wait for it first.
  std::lock_guard<std::mutex> enc_guard(cb.enc_lock);
  for (tBTUI_WAV_HDR& h : cb.buf) {
    h.seq = cb.pcm_seq++;
    h.len = 0;
    h.last = false;
    h.state.store(BTUI_BUF_FREE, std::memory_order_release);
  }
  cb.fill_idx = 0;
  cb.encode_idx = 0;
  {
    std::lock_guard<std::mutex> g(cb.q_lock);
    flush_outq_locked();
  }
  SBC_Encoder_Init(&cb.enc);
  cb.enc.u16BitPool = cb.info.bitpool;
  cb.ups_len = cb.ups_pos = 0;
  cb.underruns.store(0);
  cb.ticks.store(0);
  cb.late_max_ns.store(0);
  for (std::atomic<uint32_t>& b : cb.late_hist) b.store(0, std::memory_order_relaxed);
  cb.streaming.store(true);
  btui_wav_start_timer();
}

void btui_codec_stop() {
  tBTUI_AV_CB& cb = btui_av_cb;
  cb.drain_until.store(0);
  if (cb.streaming.exchange(false)) log_stream_stats();
  cb.started_sent.store(false);
  btui_wav_stop_timer();
  {
    std::lock_guard<std::recursive_mutex> g(cb.pcm_lock);
    const int fd = cb.pcm_fd.exchange(-1);
    if (fd >= 0) {
      APPL_TRACE_DEBUG("btui_wav_close status: fd:%x", fd);
      close(fd);
    }
  }
  // After the encode in progress, so that no packet of this stream is
  // queued behind the flush.
  std::lock_guard<std::mutex> enc_guard(cb.enc_lock);
  std::lock_guard<std::mutex> g(cb.q_lock);
  flush_outq_locked();
}

void btui_codec_close() {
  tBTUI_AV_CB& cb = btui_av_cb;
  btui_codec_stop();
  cb.closing.store(true);
  cb.opened.store(false);
  std::lock_guard<std::mutex> g(cb.tick_lock);
  if (cb.tick_created) {
    pthread_join(cb.tick_thread, nullptr);
    cb.tick_created = false;
  }
}

BT_HDR* btui_codec_readbuf() {
  std::lock_guard<std::mutex> g(btui_av_cb.q_lock);
  return static_cast<BT_HDR*>(GKI_dequeue(&btui_av_cb.outq));
}

uint16_t btui_codec_outq_count() {
  std::lock_guard<std::mutex> g(btui_av_cb.q_lock);
  return btui_av_cb.outq.count;
}

tBTUI_AV_CODEC_INFO btui_codec_get_info() { return btui_av_cb.info; }

namespace {
void log_stream_stats() {
  const tBTUI_AV_PATH_STATS st = btui_codec_get_stats();
  APPL_TRACE_API("### stream: underruns %u, ticks %u, tick late max %lld us, p99 %lld us", st.underruns, st.ticks,
                 static_cast<long long>(st.late_max_ns / 1000), static_cast<long long>(st.late_p99_ns / 1000));
}
}  // namespace

tBTUI_AV_PATH_STATS btui_codec_get_stats() {
  tBTUI_AV_CB& cb = btui_av_cb;
  tBTUI_AV_PATH_STATS st{};
  st.underruns = cb.underruns.load();
  st.ticks = cb.ticks.load();
  st.late_max_ns = cb.late_max_ns.load();
  uint64_t total = 0;
  uint32_t counts[kLateBins];
  for (int i = 0; i < kLateBins; ++i) total += counts[i] = cb.late_hist[i].load(std::memory_order_relaxed);
  // The smallest bin edge with at least 99 % of the ticks at or below it.
  uint64_t seen = 0;
  for (int i = 0; i < kLateBins && total != 0; ++i) {
    seen += counts[i];
    if (seen * 100 >= total * 99) {
      st.late_p99_ns = (i + 1) * kLateBinNs;
      break;
    }
  }
  return st;
}


bool btui_wav_slot_free() {
  return btui_av_cb.buf[btui_av_cb.fill_idx.load()].state.load(std::memory_order_acquire) == BTUI_BUF_FREE;
}

uint32_t btui_wav_put_pcm(const uint8_t* p_pcm, uint32_t len, bool last) {
  tBTUI_AV_CB& cb = btui_av_cb;
  if (!cb.streaming.load() || len == 0) return 0;
  const int idx = cb.fill_idx.load();
  tBTUI_WAV_HDR& h = cb.buf[idx];
  // A slot filled but not yet encoded (or being encoded) is never refilled.
  if (h.state.load(std::memory_order_acquire) != BTUI_BUF_FREE) return 0;
  const uint32_t n = len < BTUI_AV_PCM_BUF ? len : BTUI_AV_PCM_BUF;
  std::memcpy(h.data, p_pcm, n);
  h.len = n;
  h.last = last;
  h.state.store(BTUI_BUF_FILLED, std::memory_order_release);
  cb.fill_idx.store((idx + 1) % BTUI_AV_NUM_BUFS);
  return n;
}

int btui_codec_encode_filled() {
  tBTUI_AV_CB& cb = btui_av_cb;
  int queued = 0;
  std::unique_lock<std::mutex> enc_guard(cb.enc_lock);
  const tBTUI_AV_CODEC_INFO& in = cb.info;
  while (cb.streaming.load()) {
    const int idx = cb.encode_idx.load();
    tBTUI_WAV_HDR& h = cb.buf[idx];
    uint32_t expect = BTUI_BUF_FILLED;
    if (!h.state.compare_exchange_strong(expect, BTUI_BUF_ENCODING, std::memory_order_acq_rel)) break;
    cb.encode_idx.store((idx + 1) % BTUI_AV_NUM_BUFS);
    // The tail's last frame is padded with silence, where the slot has room.
    uint32_t len = h.len;
    if (h.last && in.bytes_per_fr != 0 && len % in.bytes_per_fr != 0) {
      const uint32_t whole = (len / in.bytes_per_fr + 1) * in.bytes_per_fr;
      if (whole <= BTUI_AV_PCM_BUF) {
        std::memset(h.data + len, 0, whole - len);
        len = whole;
      }
    }
    if ((len == BTUI_AV_PCM_BUF || (h.last && len != 0)) && in.bytes_per_fr != 0) {
      {
        std::lock_guard<std::mutex> g(cb.q_lock);
        if (cb.outq.count >= BTUI_AV_OUTQ_MAX) {
          APPL_TRACE_DEBUG("sbc_encode_task: outq.count(%d) > out_q_max(%d)\n", cb.outq.count, BTUI_AV_OUTQ_MAX);
          APPL_TRACE_WARNING("Congested: making space for new data");
          for (int i = 0; i < 3; ++i) {
            if (void* p = GKI_dequeue(&cb.outq)) GKI_freebuf(p);
          }
        }
      }
      int frames_left = static_cast<int>(len / in.bytes_per_fr);
      const int16_t* pcm = reinterpret_cast<const int16_t*>(h.data);
      while (frames_left > 0) {
        BT_HDR* p = static_cast<BT_HDR*>(GKI_getpoolbuf(BTUI_AV_PKT_POOL));
        if (p == nullptr) {
          APPL_TRACE_ERROR("Out of GKI buffers");
          break;
        }
        p->offset = BTUI_AV_PKT_OFFSET;
        p->len = 0;
        p->layer_specific = 0;
        const int n = frames_left < in.fr_per_pkt ? frames_left : in.fr_per_pkt;
        cb.enc.ps16PcmBuffer = pcm;
        cb.enc.pu8Packet = bt_hdr_data(p);
        cb.enc.u8NumFramesPerCall = static_cast<uint8_t>(n);
        SBC_Encoder(&cb.enc);
        pcm += static_cast<size_t>(n) * in.bytes_per_fr / 2;
        frames_left -= n;
        p->len = static_cast<uint16_t>(n * in.frame_len);
        p->layer_specific = static_cast<uint16_t>(n);
        p->event = static_cast<uint16_t>(n * in.subbands * in.blocks);
        std::lock_guard<std::mutex> g(cb.q_lock);
        GKI_enqueue(&cb.outq, p);
        ++queued;
        APPL_TRACE_DEBUG("que-count = %d\n", cb.outq.count);
      }
    }
    h.seq = cb.pcm_seq++;
    h.len = 0;
    h.last = false;
    h.state.store(BTUI_BUF_FREE, std::memory_order_release);
  }
  enc_guard.unlock();
  if (suspended_by_peer()) {
    APPL_TRACE_DEBUG("sbc codec drop packets due to remote suspend");
    btui_codec_flush_outq();
    return queued;
  }
  if (btui_codec_outq_count() > 0) bta_av_audio_codec_callback(1);
  return queued;
}

namespace {
const tBTA_AV_CO_SRC_PATH btui_src_path = {
    btui_codec_init, btui_av_sbc_codec_init, btui_codec_start, btui_codec_stop, btui_codec_close, btui_codec_readbuf,
};
}  // namespace

void btui_av_register_src_path() { bta_av_co_set_src_path(&btui_src_path); }

void btui_av_set_stream_ctrl(const tBTUI_AV_STREAM_CTRL* p_ctrl) { btui_av_cb.ctrl.store(p_ctrl); }

bool btui_a2dp_init() {
  tBTUI_AV_CB& cb = btui_av_cb;
  btui_a2dp_close_listener();
  const std::string path = hvp::root_path(BTUI_AV_PCM_PATH);
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return false;
  unlink(path.c_str());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return false;
  }
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  // Group-writable for the framework; the peer's credentials are checked too.
  const mode_t old = umask(0117);
  const int rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  umask(old);
  if (rc != 0) {
    perror("bind");
    close(fd);
    return false;
  }
  chmod(path.c_str(), 0660);
  if (listen(fd, 3) != 0) {
    perror("listen");
    close(fd);
    return false;
  }
  cb.listen_fd.store(fd);
  return true;
}

void btui_a2dp_close_listener() {
  const int fd = btui_av_cb.listen_fd.exchange(-1);
  if (fd >= 0) close(fd);
}

tBTUI_WAV_TICK btui_wav_tick_step(int64_t ref, int64_t now) {
  const int64_t e = now - ref;
  // The reference moves by whole periods, never to `now`: the pace does
  // not drift with how late each wake-up is.
  if (e <= 2 * BTUI_AV_PERIOD_NS) return {ref + BTUI_AV_PERIOD_NS, 0};
  const int64_t k = e / BTUI_AV_PERIOD_NS;
  return {ref + k * BTUI_AV_PERIOD_NS, k + 1 < 2 ? static_cast<int>(k + 1) : 2};
}

namespace {

constexpr int64_t kPeriodNs = BTUI_AV_PERIOD_NS;

void start_play() {
  const tBTUI_AV_STREAM_CTRL* c = btui_av_cb.ctrl.load();
  if (c != nullptr && c->start_play != nullptr) c->start_play();
}

void suspend_stream() {
  const tBTUI_AV_STREAM_CTRL* c = btui_av_cb.ctrl.load();
  if (c != nullptr && c->suspend != nullptr) c->suspend();
}

int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void sleep_until(int64_t t) {
  timespec ts{static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void note_tick(int64_t late) {
  tBTUI_AV_CB& cb = btui_av_cb;
  if (late < 0) late = 0;
  cb.ticks.fetch_add(1);
  int64_t m = cb.late_max_ns.load();
  while (late > m && !cb.late_max_ns.compare_exchange_weak(m, late)) {
  }
  const int64_t bin = late / kLateBinNs;
  cb.late_hist[bin < kLateBins ? bin : kLateBins - 1].fetch_add(1, std::memory_order_relaxed);
}

bool read_buffers();
void encode_step();

// Waits for the framework's connection (looking at the closing flag every
// 100 ms, so that close ends the thread without a signal), then paces.
void* btui_wav_timer_cback(void*) {
  tBTUI_AV_CB& cb = btui_av_cb;
  int64_t ref = 0;
  int64_t due = 0;  // the period boundary the last sleep was to end on
  while (!cb.closing.load()) {
    if (!cb.started_sent.load() && (cb.drain_until.load() & 1) == 0) {
      const int lfd = cb.listen_fd.load();
      if (lfd < 0) {
        usleep(100000);
        continue;
      }
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      hvp_peer_cred peer;
      const int fd = hvp_socket_accept_checked(lfd, SOCK_CLOEXEC, &peer);
      if (fd < 0) {
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) perror("accept");
        continue;
      }
      APPL_TRACE_EVENT("SBC_ENCODE_TASK: incoming socket connection !");
      if (cb.closing.load() || av_state() == BTUI_AV_STATE_DISCONNECTING) {
        APPL_TRACE_EVENT("Detected state BTUI_AV_STATE_DISCONNECTING, close codec");
        close(fd);
        if (cb.closing.load()) break;
        continue;
      }
      if (suspended_by_peer() && !restart_on_suspend()) {
        APPL_TRACE_EVENT("AVDTP Suspended: Close socket");
        close(fd);
        continue;
      }
      {
        std::lock_guard<std::recursive_mutex> g(cb.pcm_lock);
        const int old = cb.pcm_fd.exchange(fd);
        if (old >= 0) close(old);
      }
      ref = 0;
      if (cb.sco_up.load() != 0) {
        // Paced and drained until SCO gives the audio back.
        cb.drain_until.fetch_or(1);
        btui_wav_start_timer();
        APPL_TRACE_EVENT("Timer-tick: Suspended");
        continue;
      }
      APPL_TRACE_EVENT("SCO not active, start stream");
      cb.started_sent.store(true);
      if (av_state() == BTUI_AV_STATE_STARTED) {
        APPL_TRACE_EVENT("Resuming without sending A2DP_Start");
      } else {
        if (now_ns() - cb.last_sco_close_ns.load() <= 500000000 && cb.last_sco_close_ns.load() != 0) {
          APPL_TRACE_EVENT("SCO closed recently. Delay AV start");
          usleep(500000);
        }
        start_play();
      }
      clear_suspended_by_peer();
      continue;
    }
    if (cb.pcm_fd.load() < 0) {
      usleep(2000);
      continue;
    }
    const int64_t now = now_ns();
    if (ref == 0) {
      ref = now;
    } else {
      if (cb.streaming.load()) note_tick(now - due);
      const tBTUI_WAV_TICK t = btui_wav_tick_step(ref, now);
      if (t.bufs != 0) {
        APPL_TRACE_WARNING("*******>>>>LATE-FOR-THE-PARTY<<<<******* = %d", static_cast<int>(now - ref));
        cb.bufs_to_read.store(t.bufs);
      }
      ref = t.ref;
    }
    due = ref + kPeriodNs;
    // The period's read and encoding in this wake-up, not handed to the
    // reader and the encoder tasks: each hand-off was a wake-up of its own.
    if (read_buffers()) encode_step();
    sleep_until(due);
  }
  return nullptr;
}

void create_tick_thread() {
  tBTUI_AV_CB& cb = btui_av_cb;
  std::lock_guard<std::mutex> g(cb.tick_lock);
  if (cb.tick_created) return;
  cb.closing.store(false);
  if (pthread_create(&cb.tick_thread, nullptr, btui_wav_timer_cback, nullptr) != 0) {
    APPL_TRACE_ERROR("pthread_create failed!\n\r");
    return;
  }
  cb.tick_created = true;
  sched_param sp{};
  sp.sched_priority = 13;
  const int rc = pthread_setschedparam(cb.tick_thread, SCHED_FIFO, &sp);
  // Refused (no right to real-time scheduling): the path still runs, paced
  // by its reference time, at normal priority.
  if (rc != 0) hvp_log_print(HVP_LOG_WARN, "HVP_AV_CODEC:", "tick thread runs at normal priority: SCHED_FIFO refused (%d)", rc);
}

// The framework closed the socket or it failed: stop and suspend.
void socket_gone(int err) {
  if (err == 0) {
    APPL_TRACE_EVENT("A2dp socket closed, SUSPEND remote device");
  } else {
    APPL_TRACE_EVENT("A2dp socket closed (err %d), SUSPEND remote device", err);
  }
  btui_codec_stop();
  if (suspended_by_peer()) {
    APPL_TRACE_EVENT("Local close on a remote suspended device");
    clear_suspended_by_peer();
    return;
  }
  suspend_stream();
}

// Reads and drops one buffer's worth of PCM: the framework keeps writing
// while nothing is streamed. False when the socket ended.
bool btui_drain_socket(int fd) {
  tBTUI_AV_CB& cb = btui_av_cb;
  uint32_t count = 0;
  while (count < BTUI_AV_PCM_BUF) {
    pollfd p{fd, POLLIN, 0};
    const int pr = poll(&p, 1, 58);
    if (pr == 0) {
      APPL_TRACE_DEBUG("btui_drain_socket underrun");
      return true;
    }
    if (pr < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
      APPL_TRACE_EVENT("Close detected from drain poll");
      APPL_TRACE_EVENT("no data available on pcm socket");
      btui_codec_stop();
      return false;
    }
    const ssize_t n = recv(fd, cb.scratch, BTUI_AV_PCM_BUF - count, MSG_DONTWAIT);
    if (n == 0) {
      APPL_TRACE_EVENT("Close detected from drain recv");
      btui_codec_stop();
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      APPL_TRACE_EVENT("Close detected from drain recv");
      btui_codec_stop();
      return false;
    }
    count += static_cast<uint32_t>(n);
    APPL_TRACE_DEBUG("Draining count = %d", count);
  }
  APPL_TRACE_DEBUG("stop drain socket");
  return true;
}

// Gathers up to one buffer from the socket; false when the socket ended.
// PCM gathered before the end is the stream's tail (`tail`): it goes out,
// and the end is taken at the next read, a period later, so that the tail
// is sent before the suspend.
bool gather(int fd, uint8_t* out, uint32_t* got, bool* tail) {
  *got = 0;
  *tail = false;
  while (*got < BTUI_AV_PCM_BUF) {
    pollfd p{fd, POLLIN, 0};
    const int pr = poll(&p, 1, 58);
    if (pr == 0) {
      APPL_TRACE_DEBUG("underrun");
      btui_av_cb.underruns.fetch_add(1);
      return true;
    }
    if (pr < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
      socket_gone(pr < 0 ? errno : p.revents);
      return false;
    }
    const ssize_t n = recv(fd, out + *got, BTUI_AV_PCM_BUF - *got, MSG_DONTWAIT);
    if (n == 0) {
      if (*got != 0) {
        *tail = true;
        return true;
      }
      socket_gone(0);
      return false;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      APPL_TRACE_WARNING("btui_wav_buffer_read: NO data available %d", errno == EAGAIN ? 1 : 0);
      return true;
    }
    *got += static_cast<uint32_t>(n);
  }
  return true;
}

// The same from PCM in another format: converted to the SBC rate in stereo
// on its way from the staging buffer.
bool gather_up_sampled(int fd, uint8_t* out, uint32_t* got, bool* tail) {
  tBTUI_AV_CB& cb = btui_av_cb;
  *got = 0;
  *tail = false;
  while (*got < BTUI_AV_PCM_BUF) {
    if (cb.ups_pos >= cb.ups_len) {
      cb.ups_pos = cb.ups_len = 0;
      uint32_t n = 0;
      const uint32_t want = sizeof cb.ups_in;
      pollfd p{fd, POLLIN, 0};
      const int pr = poll(&p, 1, 58);
      if (pr == 0) {
        APPL_TRACE_DEBUG("underrun");
        return true;
      }
      if (pr < 0 || (p.revents & (POLLERR | POLLNVAL)) != 0) {
        socket_gone(pr < 0 ? errno : p.revents);
        return false;
      }
      const ssize_t r = recv(fd, cb.ups_in, want, MSG_DONTWAIT);
      if (r == 0) {
        if (*got != 0) {
          *tail = true;
          return true;
        }
        socket_gone(0);
        return false;
      }
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        APPL_TRACE_WARNING("btui_wav_buffer_read: NO data available %d", 0);
        return true;
      }
      n = static_cast<uint32_t>(r);
      cb.ups_len = n;
    }
    uint32_t used = 0;
    const int made = bta_av_sbc_up_sample(cb.ups_in + cb.ups_pos, out + *got, cb.ups_len - cb.ups_pos,
                                          BTUI_AV_PCM_BUF - *got, &used);
    if (made <= 0 && used == 0) break;
    cb.ups_pos += used;
    *got += static_cast<uint32_t>(made > 0 ? made : 0);
  }
  return true;
}

// Reads the buffers due; true when the encoder is to run after it.
bool read_buffers() {
  tBTUI_AV_CB& cb = btui_av_cb;
  const int n = cb.bufs_to_read.exchange(1);
  std::lock_guard<std::recursive_mutex> g(cb.pcm_lock);
  for (int i = 0; i < n; ++i) {
    const int fd = cb.pcm_fd.load();
    if (!cb.streaming.load() || fd < 0) {
      APPL_TRACE_DEBUG("Not started yet!");
      // Dropped only while SCO holds the audio; before the stream starts the
      // PCM waits in the socket, so that none of it is lost.
      if (fd < 0 || (cb.drain_until.load() & 1) == 0 || !btui_drain_socket(fd)) break;
      continue;
    }
    // Slot in ring order still waiting for the encoder: leave the PCM in the
    // socket rather than lose it.
    if (!btui_wav_slot_free()) break;
    uint32_t got = 0;
    bool tail = false;
    const bool alive =
        cb.up_sample.load() ? gather_up_sampled(fd, cb.stage, &got, &tail) : gather(fd, cb.stage, &got, &tail);
    if (got != 0) btui_wav_put_pcm(cb.stage, got, tail);
    if (!alive || tail) break;
  }
  return cb.timer_running.load();
}

// The encoder's turn (the tick running): encode what was read, or, while
// not streaming, end a drain SCO no longer needs.
void encode_step() {
  tBTUI_AV_CB& cb = btui_av_cb;
  if (!cb.timer_running.load()) return;
  if (cb.streaming.load()) {
    btui_codec_encode_filled();
    return;
  }
  if ((cb.drain_until.load() & 1) != 0 && cb.sco_up.load() == 0) {
    APPL_TRACE_EVENT("SBC_ENCODE_TASK: Clearing Draining");
    cb.drain_until.fetch_and(static_cast<uint8_t>(~1u));
    start_play();
    cb.started_sent.store(true);
  }
  btui_codec_flush_outq();
}

}  // namespace

void sbc_encode_task(void*) {
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    if ((evt & GKI_SHUTDOWN_EVT) != 0) {
      APPL_TRACE_EVENT("SBC TASK: EXITING TASK");
      btui_codec_close();
      return;
    }
    if ((evt & BTUI_SBC_CREATE_TICK_EVT) != 0) create_tick_thread();
    if ((evt & BTUI_SBC_ENCODE_EVT) != 0) encode_step();
  }
}

void av_src_read_task(void*) {
  for (;;) {
    const uint16_t evt = GKI_wait(0xFFFF, 0);
    if ((evt & GKI_SHUTDOWN_EVT) != 0) {
      APPL_TRACE_EVENT("%s is exiting.", "av_src_read_task");
      return;
    }
    if ((evt & BTUI_AVR_READ_EVT) != 0 && read_buffers()) GKI_send_event(SBC_TASK, BTUI_SBC_ENCODE_EVT);
  }
}
