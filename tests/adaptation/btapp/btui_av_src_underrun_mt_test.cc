// The audio source path's stream figures against a framework-side writer:
// one that keeps ahead of the tick gives no underrun; one that stalls for a
// few buffer periods mid-stream gives underruns for them, and what it wrote
// before and after the stall still comes out whole; the ticks are counted.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btui_av_codec.h"
#include "codec/sbc/a2d_api.h"
#include "platform/root.h"
#include "profiles/av/bta_av_co.h"
#include "tests/support/temp_root.h"

namespace {

void on_start() { btui_codec_start(); }
void on_suspend() {}
const tBTUI_AV_STREAM_CTRL kCtrl = {on_start, on_suspend};

int connect_pcm() {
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

bool send_all(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    const ssize_t n = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Pulls packets until `frames` frames came or the deadline passed.
size_t pull_frames(size_t frames, std::chrono::seconds limit) {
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

class BtuiAvSrcFigures : public hvp::test::TempRootTest {
 protected:
  BtuiAvSrcFigures() : TempRootTest("btui-av-figures") {}
};

TEST_F(BtuiAvSrcFigures, UnderrunsCountOnlyTheWritersStall) {
  ASSERT_EQ(mkdir((root_ + "/data").c_str(), 0700), 0);
  GKI_init();
  ASSERT_EQ(GKI_create_task(sbc_encode_task, SBC_TASK, "SBC", nullptr, 0), 0);
  ASSERT_EQ(GKI_create_task(av_src_read_task, AVR_TASK, "AVR", nullptr, 0), 0);
  std::thread kernel([] { GKI_run(nullptr); });
  tA2D_SBC_INFO ie = {A2D_SBC_IE_SAMP_FREQ_44, A2D_SBC_IE_CH_MD_JOINT, A2D_SBC_IE_BLOCKS_16,
                      A2D_SBC_IE_SUBBAND_8,    A2D_SBC_IE_ALLOC_MD_L,  35, 2};
  uint8_t cie[AVDT_CODEC_SIZE];
  ASSERT_EQ(A2D_BldSbcInfo(A2D_MEDIA_TYPE_AUDIO, &ie, cie), A2D_SUCCESS);
  std::memcpy(bta_av_co_cb.sbc_cfg, cie, AVDT_CODEC_SIZE);
  btui_av_set_stream_ctrl(&kCtrl);
  btui_av_sbc_codec_init(cie, 895);
  ASSERT_TRUE(btui_a2dp_init());
  GKI_send_event(SBC_TASK, BTUI_SBC_CREATE_TICK_EVT);
  const std::vector<uint8_t> bufs(BTUI_AV_PCM_BUF * 6, 0x21);
  // The second half runs six buffers past what is pulled, so that the
  // figures are read while the reader still has PCM.
  const std::vector<uint8_t> more(BTUI_AV_PCM_BUF * 12, 0x21);

  struct Case {
    const char* name;
    int stall_ms;  // between the two halves
    bool underruns;
  };
  const Case cases[] = {{"ahead of the tick", 0, false}, {"stalls 400 ms", 400, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_pcm();
    ASSERT_GE(fd, 0);
    // Both halves written ahead of the tick, or the second one late.
    ASSERT_TRUE(send_all(fd, bufs));
    // (From a thread of its own: the socket may not hold it all at once.)
    std::thread late([&] {
      if (c.stall_ms != 0) std::this_thread::sleep_for(std::chrono::milliseconds(6 * 58 + c.stall_ms));
      EXPECT_TRUE(send_all(fd, more));
    });
    EXPECT_EQ(pull_frames(12 * 20, std::chrono::seconds(60)), 12u * 20) << "every buffer came out";
    const tBTUI_AV_PATH_STATS st = btui_codec_get_stats();
    late.join();
    btui_codec_stop();
    close(fd);
    EXPECT_EQ(st.underruns != 0, c.underruns) << st.underruns;
    EXPECT_GE(st.ticks, 10u);
    while (BT_HDR* p = btui_codec_readbuf()) GKI_freebuf(p);
  }
  btui_codec_close();
  btui_a2dp_close_listener();
  GKI_shutdown();
  kernel.join();
}

}  // namespace
