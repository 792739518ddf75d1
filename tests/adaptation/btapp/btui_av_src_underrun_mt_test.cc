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
#include "tests/adaptation/btapp/btui_av_src_rig.h"

namespace {

void on_start() { btui_codec_start(); }
void on_suspend() {}
const tBTUI_AV_STREAM_CTRL kCtrl = {on_start, on_suspend, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

using hvp::test::connect_pcm;
using hvp::test::pull_frames;

bool send_all(int fd, const std::vector<uint8_t>& b) { return hvp::test::send_all(fd, b.data(), b.size()); }

class BtuiAvSrcFigures : public hvp::test::AvSrcPathTest {
 protected:
  BtuiAvSrcFigures() : AvSrcPathTest("btui-av-figures") {}
};

TEST_F(BtuiAvSrcFigures, UnderrunsCountOnlyTheWritersStall) {
  ASSERT_NO_FATAL_FAILURE(start_path(&kCtrl));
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
  stop_path();
}

}  // namespace
