// The audio source path: PCM from the framework fills a ring of six
// buffers, the SBC encoding task turns filled buffers into media packets on
// the out-queue, and the A/V module pulls them through its call-out.
#pragma once

#include <cstdint>

#include "codec/sbc/a2d_api.h"
#include "runtime/gki/gki.h"

constexpr int BTUI_AV_NUM_BUFS = 6;
constexpr uint32_t BTUI_AV_PCM_BUF = 10240;
constexpr uint16_t BTUI_AV_OUTQ_MAX = 16;
constexpr uint8_t BTUI_AV_PKT_POOL = 3;
constexpr uint16_t BTUI_AV_PKT_OFFSET = 24;
constexpr uint16_t BTUI_AV_MAX_MTU = 4080;

// Ring slot states.
constexpr uint32_t BTUI_BUF_FREE = 0, BTUI_BUF_FILLED = 1, BTUI_BUF_ENCODING = 2;

void btui_codec_init(const uint8_t* p_sbc_cfg);
void btui_av_sbc_codec_init(const uint8_t* p_codec_info, uint16_t mtu);
void btui_codec_start();
void btui_codec_stop();
void btui_codec_close();
BT_HDR* btui_codec_readbuf();
// Registers the path with the A/V module's call-outs.
void btui_av_register_src_path();

// Reader side: copies up to one PCM buffer into the next slot in ring
// order. Returns the bytes taken; 0 when not streaming or the slot in ring
// order is still waiting to be encoded (the PCM is then not taken). A short
// buffer is encoded only when it is the stream's `last`.
uint32_t btui_wav_put_pcm(const uint8_t* p_pcm, uint32_t len, bool last = false);
bool btui_wav_slot_free();
// Encoder side: encodes every filled slot into packets; returns the packets
// queued. Tells the A/V module when the out-queue holds packets.
int btui_codec_encode_filled();

// What the path opened, for logs, the control interface and tests.
struct tBTUI_AV_CODEC_INFO {
  uint16_t mtu;
  uint16_t bitrate;
  uint16_t bitpool;
  uint16_t frame_len;
  uint8_t fr_per_pkt;
  uint16_t bytes_per_fr;
  int16_t blocks, subbands, channels, mode, alloc, freq;
};
tBTUI_AV_CODEC_INFO btui_codec_get_info();
uint16_t btui_codec_outq_count();

// How the stream kept time since the codec last started: buffer periods in
// which the framework wrote nothing (or too little to fill a buffer), and
// how late the tick woke after each period boundary.
struct tBTUI_AV_PATH_STATS {
  uint32_t underruns;
  uint32_t ticks;
  int64_t late_max_ns;
  int64_t late_p99_ns;  // to the 100 us step; capped at 100 ms
};
tBTUI_AV_PATH_STATS btui_codec_get_stats();

// The tick's pacing: one PCM buffer's period, and one step from the
// reference time and the time the tick woke: the next reference (the sleep
// ends a period after it) and, for a late tick, the buffers the reader
// catches up with (0 when on time).
constexpr int64_t BTUI_AV_PERIOD_NS = 58049846;
struct tBTUI_WAV_TICK {
  int64_t ref;
  int bufs;
};
tBTUI_WAV_TICK btui_wav_tick_step(int64_t ref, int64_t now);

// Kernel events of the two tasks.
constexpr uint16_t BTUI_SBC_CREATE_TICK_EVT = 0x1000, BTUI_SBC_ENCODE_EVT = 0x0800, BTUI_AVR_READ_EVT = 0x2000;
// The framework's PCM socket, a file path under the root folder.
inline constexpr const char* BTUI_AV_PCM_PATH = "/data/inc_data_path";
// Replaces the PCM listener; false when it could not be made.
bool btui_a2dp_init();
void btui_a2dp_close_listener();
// The adaptation's A/V state, which the path consults.
enum : uint8_t {
  BTUI_AV_STATE_IDLE = 0,
  BTUI_AV_STATE_OPEN = 1,
  BTUI_AV_STATE_STARTED = 4,
  BTUI_AV_STATE_CLOSING = 5,
  BTUI_AV_STATE_SUSPENDED = 6,
  BTUI_AV_STATE_DISCONNECTING = 8,
  BTUI_AV_STATE_OPENING = 9,
  BTUI_AV_STATE_STOPPING = 10,
};
// What the path asks of the adaptation above it, which registers this
// (the path calls nothing of the adaptation directly). A missing entry
// answers idle, false, or does nothing.
struct tBTUI_AV_STREAM_CTRL {
  void (*start_play)();
  void (*suspend)();
  uint8_t (*get_state)();
  bool (*was_suspended_by_peer)();
  void (*clear_suspended_by_peer)();
  bool (*restart_on_suspend)();  // the peer is one to restart after its suspend
  bool (*need_reconfig)();
  void (*reconfig)();
};
void btui_av_set_stream_ctrl(const tBTUI_AV_STREAM_CTRL* p_ctrl);
// Entries of kernel tasks 3 "SBC" and 4 "AVR".
void sbc_encode_task(void* p_arg);
void av_src_read_task(void* p_arg);

// Before every stream start: asks for a reconfiguration when the codec's
// opening changed what the peer was configured with; true when it did (the
// reconfiguration's event then starts the stream).
bool btui_codec_notify();
// The configuration the codec saved at open, the one the peer has, and the
// element that describes the saved one; false before any open.
bool btui_codec_reconfig_info(tA2D_SBC_INFO* p_saved, tA2D_SBC_INFO* p_prev, uint8_t* p_cie);
// The peer now has the saved configuration.
void btui_codec_commit_cfg();
void btui_codec_dumpinfo();
void btui_codec_flush_outq();
void btui_wav_start_timer();
void btui_wav_stop_timer();
// The audio gateway's SCO link (1 up, 0 down): the source drains the PCM
// while it is up.
void hvp_av_sco_status(uint8_t up);
uint8_t hvp_av_sco_is_up();
// The SBC sampling frequency index for a PCM rate.
int16_t btui_codec_sbc_freq(uint32_t pcm_rate);
