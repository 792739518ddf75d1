// The audio source path started and stopped while a framework-side writer
// keeps writing and other threads load every CPU: each round a new
// connection plays a signal of its own, the protocol side pulls packets and
// stops the stream after a different number of them. What each round pulled
// must be a whole, in-order prefix of that round's signal: decoded with
// sbcdec it matches the signal at the codec's own delay, so no packet of a
// round was lost, doubled, or left over from the round before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btui_av_codec.h"
#include "tests/adaptation/btapp/btui_av_src_rig.h"
#include "tests/support/pcm_audio.h"
#include "tests/support/sandbox.h"

namespace {

std::atomic<int> g_starts{0};
void on_start() {
  btui_codec_start();
  g_starts++;
}
void on_suspend() {}
const tBTUI_AV_STREAM_CTRL kCtrl = {on_start, on_suspend, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

using hvp::test::connect_pcm;

class BtuiAvSrcLoad : public hvp::test::AvSrcPathTest {
 protected:
  BtuiAvSrcLoad() : AvSrcPathTest("btui-av-load") {}
};

TEST_F(BtuiAvSrcLoad, EveryRoundOfStartAndStopUnderLoadPullsAWholePrefixOfItsSignal) {
  if (hvp::test::find_in_path("sbcdec").empty()) GTEST_SKIP() << "sbc-tools missing";
  ASSERT_NO_FATAL_FAILURE(start_path(&kCtrl));  // two packets of 10 frames per PCM buffer

  // Load: busy threads, bounded in time.
  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  const unsigned n_load = 4;
  const auto load_end = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  for (unsigned i = 0; i < n_load; ++i) {
    load.emplace_back([&] {
      volatile uint64_t x = 1;
      while (loading.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < load_end) {
        for (int k = 0; k < 100000; ++k) x = x * 6364136223846793005ull + 1;
      }
    });
  }

  constexpr size_t kBufs = 16;
  const std::string au = root_ + "/round.au", sbc_path = root_ + "/round.sbc";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<int16_t> pcm = hvp::test::music_pcm(kBufs * BTUI_AV_PCM_BUF / 4, static_cast<uint32_t>(round + 1));
    const int starts = g_starts.load();
    const int c = connect_pcm();
    ASSERT_GE(c, 0);
    std::thread writer([&] { hvp::test::send_all(c, reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size() * 2); });
    // The protocol side: pulls until this round's count, then stops (odd
    // counts stop with the second packet of a buffer still being made).
    const size_t stop_after = 3 + static_cast<size_t>(round * 7) % 24;
    std::vector<uint8_t> sbc;
    size_t packets = 0, frames = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool started = false;
    while (packets < stop_after && std::chrono::steady_clock::now() < deadline) {
      started = started || g_starts.load() > starts;
      BT_HDR* p = started ? btui_codec_readbuf() : nullptr;
      if (p == nullptr) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      sbc.insert(sbc.end(), bt_hdr_data(p), bt_hdr_data(p) + p->len);
      frames += p->layer_specific;
      ++packets;
      GKI_freebuf(p);
    }
    btui_codec_stop();
    writer.join();
    close(c);
    ASSERT_EQ(packets, stop_after) << "the stream did not run";
    ASSERT_TRUE(sbc_test::write_file(sbc_path, sbc));
    const auto r = hvp::test::run_host({"sbcdec", "-f", au, sbc_path}, std::chrono::milliseconds(60000));
    ASSERT_EQ(r.status, 0) << r.err;
    int ch = 0;
    const std::vector<int16_t> dec = sbc_test::parse_au(sbc_test::read_file(au), &ch);
    ASSERT_EQ(dec.size(), frames * 256);
    // The decoded stretch against the round's signal of that length.
    const std::vector<int16_t> head(pcm.begin(), pcm.begin() + static_cast<long>(std::min(pcm.size(), dec.size())));
    const hvp::test::Match m = hvp::test::match(head, dec, 400, 200);
    // The codec's delay is 73 samples; a stretch this short may peak one off.
    EXPECT_NEAR(m.lag, 73, 1);
    EXPECT_GE(m.snr_db, 15.0);
  }
  loading = false;
  for (std::thread& t : load) t.join();
  stop_path();
}

}  // namespace
