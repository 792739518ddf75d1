// The audio source path on its own tasks, as the tests of the path drive
// it: a framework-side client of the PCM socket, the SBC configuration the
// path is opened on, and a fixture that starts the encoder, reader and
// tick under a root of its own and ends them again.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "adaptation/btapp/btui_av_codec.h"
#include "codec/sbc/a2d_api.h"
#include "platform/root.h"
#include "profiles/av/bta_av_co.h"
#include "tests/support/temp_root.h"

namespace hvp::test {

// Connects to the path's PCM socket as the framework does; -1 when refused.
inline int connect_pcm() {
  const std::string path = hvp::root_path(BTUI_AV_PCM_PATH);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `b`; false once the socket takes no more.
inline bool send_all(int fd, const uint8_t* b, size_t len) {
  size_t off = 0;
  while (off < len) {
    const ssize_t n = send(fd, b + off, len - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// 44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, into `cie`.
inline tA2D_STATUS build_sbc_cie(uint8_t max_bp, uint8_t min_bp, uint8_t* cie) {
  tA2D_SBC_INFO ie = {A2D_SBC_IE_SAMP_FREQ_44, A2D_SBC_IE_CH_MD_JOINT, A2D_SBC_IE_BLOCKS_16, A2D_SBC_IE_SUBBAND_8,
                      A2D_SBC_IE_ALLOC_MD_L,   max_bp,                 min_bp};
  return A2D_BldSbcInfo(A2D_MEDIA_TYPE_AUDIO, &ie, cie);
}

// Pulls packets until `frames` frames came or `limit` passed; the frames.
inline size_t pull_frames(size_t frames, std::chrono::seconds limit) {
  size_t got = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got < frames && std::chrono::steady_clock::now() < end) {
    BT_HDR* p = btui_codec_readbuf();
    if (p == nullptr) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    got += p->layer_specific;
    GKI_freebuf(p);
  }
  return got;
}

class AvSrcPathTest : public TempRootTest {
 protected:
  explicit AvSrcPathTest(std::string prefix) : TempRootTest(std::move(prefix)) {}

  // The path's tasks and tick running, its codec opened at bitpool 35 and
  // an MTU of 895 (two packets of 10 frames per PCM buffer), its socket
  // listening in root_/data (of `data_mode`), the tick asked for.
  void start_path(const tBTUI_AV_STREAM_CTRL* ctrl, mode_t data_mode = 0700) {
    ASSERT_EQ(mkdir((root_ + "/data").c_str(), data_mode), 0);
    GKI_init();
    ASSERT_EQ(GKI_create_task(sbc_encode_task, SBC_TASK, "SBC", nullptr, 0), 0);
    ASSERT_EQ(GKI_create_task(av_src_read_task, AVR_TASK, "AVR", nullptr, 0), 0);
    kernel_ = std::thread([] { GKI_run(nullptr); });
    uint8_t cie[AVDT_CODEC_SIZE];
    ASSERT_EQ(build_sbc_cie(35, 2, cie), A2D_SUCCESS);
    std::memcpy(bta_av_co_cb.sbc_cfg, cie, AVDT_CODEC_SIZE);
    btui_av_set_stream_ctrl(ctrl);
    btui_av_sbc_codec_init(cie, 895);
    ASSERT_TRUE(btui_a2dp_init());
    listening_ = true;
    GKI_send_event(SBC_TASK, BTUI_SBC_CREATE_TICK_EVT);
  }

  // Closes the codec and the socket and ends the tasks.
  void stop_path() {
    if (listening_) {
      btui_codec_close();
      btui_a2dp_close_listener();
      listening_ = false;
    }
    if (kernel_.joinable()) {
      GKI_shutdown();
      kernel_.join();
    }
  }

  // A test that stopped early still leaves no task running.
  void TearDown() override {
    stop_path();
    TempRootTest::TearDown();
  }

 private:
  std::thread kernel_;
  bool listening_ = false;
};

}  // namespace hvp::test
