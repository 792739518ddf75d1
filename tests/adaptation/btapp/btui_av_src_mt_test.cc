// The audio source path with its tasks running: a framework-side client
// writes PCM into the socket, the tick paces the reader, the encoder queues
// packets; closing the socket suspends the stream; the socket's mode;
// starts and stops under load.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btui_av_codec.h"
#include "platform/root.h"
#include "tests/adaptation/btapp/btui_av_src_rig.h"
#include "tests/support/other_user.h"

namespace {

std::atomic<int> g_starts{0}, g_suspends{0};
// Counted once the start is done: a test that sees the count and stops the
// timer must not have the start's own timer start come after its stop.
void on_start() {
  btui_codec_start();
  g_starts++;
}
void on_suspend() { g_suspends++; }
const tBTUI_AV_STREAM_CTRL kCtrl = {on_start, on_suspend, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

template <typename F>
bool wait_until_ms(F f, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

using hvp::test::connect_pcm;

class BtuiAvSrc : public hvp::test::AvSrcPathTest {
 protected:
  BtuiAvSrc() : AvSrcPathTest("btui-av-src") {}
};

TEST_F(BtuiAvSrc, PcmWrittenToTheSocketComesOutAsPacketsAndACloseSuspends) {
  ASSERT_NO_FATAL_FAILURE(start_path(&kCtrl));
  struct stat st{};
  ASSERT_EQ(stat(hvp::root_path(BTUI_AV_PCM_PATH).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  const int fd = connect_pcm();
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  // 1 s of PCM written as fast as the socket takes it, then closed; the
  // path paces it. Its tail, 9.8 frames' worth, comes out as 10 frames
  // before the suspend.
  std::vector<uint8_t> pcm(BTUI_AV_PCM_BUF * 17 + 5000, 0x11);
  std::thread writer([&] {
    hvp::test::send_all(fd, pcm.data(), pcm.size());
    shutdown(fd, SHUT_WR);
  });
  EXPECT_EQ(hvp::test::pull_frames(17 * 20 + 10, std::chrono::seconds(30)), 17u * 20 + 10);
  writer.join();
  // Paced at one buffer per 58 ms however fast the writer is (the start
  // reads two at once, and the tick's first wake-up can come right after).
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(14 * 58 - 20));
  EXPECT_EQ(g_starts.load(), 1);
  close(fd);
  const auto d2 = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g_suspends.load() == 0 && std::chrono::steady_clock::now() < d2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(g_suspends.load(), 1);

  // Stream starts and stops under load: each round a new framework
  // connection writes while the protocol side stops the codec midway.
  for (int round = 0; round < 10; ++round) {
    const int starts = g_starts.load();
    const int c = connect_pcm();
    ASSERT_GE(c, 0);
    ASSERT_TRUE(wait_until_ms([&] { return g_starts.load() > starts; }, 30000)) << round;
    std::vector<uint8_t> chunk(BTUI_AV_PCM_BUF * 3, 0x22);
    std::thread w([&] { hvp::test::send_all(c, chunk.data(), chunk.size()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
    btui_codec_stop();
    w.join();
    close(c);
    while (BT_HDR* p = btui_codec_readbuf()) GKI_freebuf(p);
  }

  stop_path();
}

// The stream's start confirmed 300 ms after the framework connected (the
// round trip to the peer): the PCM written meanwhile waits in the socket and
// every buffer of it is encoded.
std::atomic<int> g_late_starts{0};
void on_start_late() {
  g_late_starts++;
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    btui_codec_start();
  }).detach();
}
const tBTUI_AV_STREAM_CTRL kLateCtrl = {on_start_late, on_suspend, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

TEST_F(BtuiAvSrc, PcmWrittenBeforeTheStartIsConfirmedIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(start_path(&kLateCtrl));
  const int fd = connect_pcm();
  ASSERT_GE(fd, 0);
  constexpr size_t kBufs = 12;
  std::vector<uint8_t> pcm(BTUI_AV_PCM_BUF * kBufs, 0x33);
  std::thread writer([&] { hvp::test::send_all(fd, pcm.data(), pcm.size()); });
  EXPECT_EQ(hvp::test::pull_frames(kBufs * 20, std::chrono::seconds(30)), kBufs * 20u);
  writer.join();
  EXPECT_EQ(g_late_starts.load(), 1);
  close(fd);
  stop_path();
}

// The encoder held back (its tick stopped) while the reader goes on: once
// the six slots wait for it the PCM stays in the socket, none of it read and
// dropped, and every buffer comes out once the encoder runs again.
TEST_F(BtuiAvSrc, PcmStaysInTheSocketWhileEverySlotWaitsForTheEncoder) {
  ASSERT_NO_FATAL_FAILURE(start_path(&kCtrl));
  const int starts = g_starts.load();
  const int fd = connect_pcm();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(wait_until_ms([&] { return g_starts.load() > starts; }, 30000));
  btui_wav_stop_timer();
  constexpr size_t kBufs = 12;
  std::vector<uint8_t> pcm(BTUI_AV_PCM_BUF * kBufs, 0x66);
  std::thread writer([&] { hvp::test::send_all(fd, pcm.data(), pcm.size()); });
  // Some 15 periods: the reader fills the six slots and meets them full.
  std::this_thread::sleep_for(std::chrono::milliseconds(15 * 58));
  EXPECT_EQ(btui_codec_outq_count(), 0) << "nothing encoded while held back";
  btui_wav_start_timer();
  EXPECT_EQ(hvp::test::pull_frames(kBufs * 20, std::chrono::seconds(30)), kBufs * 20u);
  writer.join();
  close(fd);
  stop_path();
}

// A user who is not allowed reaches the socket (its mode opened up for the
// test): the path closes the connection unread and asks for no start; the
// framework's next connection is served.
TEST_F(BtuiAvSrc, AConnectionFromAnotherUserIsClosedUnread) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  ASSERT_NO_FATAL_FAILURE(start_path(&kCtrl, 0755));
  ASSERT_EQ(chmod(hvp::root_path(BTUI_AV_PCM_PATH).c_str(), 0666), 0);
  const int starts = g_starts.load();
  hvp::test::OtherUser other(2000, [](int ready, int) {
    const int fd = connect_pcm();
    if (fd < 0) return 2;
    hvp::test::OtherUser::say_ready(ready);
    std::vector<uint8_t> pcm(BTUI_AV_PCM_BUF, 0x44);
    (void)!send(fd, pcm.data(), pcm.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    pollfd p{fd, POLLIN, 0};
    char b;
    if (poll(&p, 1, 20000) != 1) return 3;
    return recv(fd, &b, 1, 0) <= 0 ? 0 : 4;  // closed by the path
  });
  ASSERT_TRUE(other.ready());
  EXPECT_EQ(other.finish(30000), 0);
  EXPECT_EQ(g_starts.load(), starts);
  const int fd = connect_pcm();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(wait_until_ms([&] { return g_starts.load() == starts + 1; }, 30000));
  close(fd);
  stop_path();
}

// Run as a user without the right to real-time scheduling (the test binary
// started again as another user): the tick's priority is refused with a
// warning, and the path still paces and encodes every buffer.
TEST_F(BtuiAvSrc, RefusedRealTimePriorityWarnsAndThePathStillRuns) {
  if (std::getenv("HVPD_TEST_OTHER_USER") != nullptr) {
    ASSERT_NO_FATAL_FAILURE(start_path(&kCtrl));
    const int fd = connect_pcm();
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> pcm(BTUI_AV_PCM_BUF * 5, 0x55);
    std::thread writer([&] { hvp::test::send_all(fd, pcm.data(), pcm.size()); });
    EXPECT_EQ(hvp::test::pull_frames(5 * 20, std::chrono::seconds(30)), 5u * 20);
    writer.join();
    close(fd);
    stop_path();
    return;
  }
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  char dir[] = "/tmp/hvpd-av-rt-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chmod(dir, 0777), 0);
  const std::string log = std::string(dir) + "/log";
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  hvp::test::OtherUser child(2000, [&](int ready, int) {
    hvp::test::OtherUser::say_ready(ready);
    setenv("HVPD_TEST_OTHER_USER", "1", 1);
    setenv("HVPD_LOG_FILE", log.c_str(), 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    char filter[] = "--gtest_filter=BtuiAvSrc.RefusedRealTimePriorityWarnsAndThePathStillRuns";
    char* argv[] = {exe, filter, nullptr};
    execv(exe, argv);
    return 99;
  });
  ASSERT_TRUE(child.ready());
  EXPECT_EQ(child.finish(120000), 0) << "the path ran as the other user";
  std::ifstream f(log);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("tick thread runs at normal priority: SCHED_FIFO refused"), std::string::npos) << text;
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
