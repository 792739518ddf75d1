// Ten seconds of audio end to end between two daemons on the emulated air:
// the daemon (hvpd, its profiles on) connects its audio to a sink peer
// through hvpctl; a framework-side writer puts a signal into the daemon's
// PCM socket at real time; the audio source path paces, encodes and queues
// it; the A/V module streams it to the sink peer, which keeps the SBC frames
// it receives and decodes them to a WAV file. What the sink heard is checked against
// what went in: every frame carries the configured header (44.1 kHz, 16
// blocks, joint stereo, loudness, 8 subbands: 0xBD) and bitpool, sbcinfo
// parses and sbcdec decodes every frame, the packets' sequence numbers and
// timestamps run without a gap, the source counted no underrun, and the
// decoded audio is the input (lag by cross-correlation) at an SNR no worse
// than this encoder's own floor, measured here by encoding the same PCM
// straight through the encoder at the same bitpool.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/pcm_audio.h"
#include "tests/support/sandbox.h"
#include "tests/support/sbc_heard.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Sandbox;
using hvp::test::ScriptedPeer;
using hvpd_test::wait_until;

constexpr size_t kBufFrames = 10240 / 4;  // one PCM buffer of the path
constexpr size_t kBufs = 172;              // 9.99 s
constexpr size_t kFrames = kBufs * kBufFrames;

// Writes `pcm` into the PCM socket as a player does: its first 0.8 s at
// once (the player's buffer, so that a loaded machine's late wake-up of
// this thread is no underrun), the rest at playing speed, 20 ms a write;
// then closes the socket (the track ended).
void write_real_time(int fd, const std::vector<int16_t>& pcm) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * 2, chunk = 882 * 4;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (size_t off = 0; off < total;) {
    size_t left = off == 0 ? 40 * chunk : std::min(chunk, total - off);
    while (left > 0) {
      const ssize_t n = send(fd, bytes + off, left, MSG_NOSIGNAL);
      if (n <= 0) {
        close(fd);
        return;
      }
      off += static_cast<size_t>(n);
      left -= static_cast<size_t>(n);
    }
    next.tv_nsec += 20000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
  }
  close(fd);
}

int connect_unix(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof sa.sun_path) return -1;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Signal {
  const char* name;
  std::vector<int16_t> (*make)();
};
void PrintTo(const Signal& s, std::ostream* os) { *os << s.name; }
std::vector<int16_t> make_sine() { return hvp::test::sine_pcm(kFrames, 997, 1499, 9000); }
std::vector<int16_t> make_music() { return hvp::test::music_pcm(kFrames); }

class AvAudioBtvirt : public ::testing::TestWithParam<Signal> {};

TEST_P(AvAudioBtvirt, TenSecondsPlayedAtRealTimeReachTheSinkWhole) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  if (hvp::test::find_in_path("sbcdec").empty() || hvp::test::find_in_path("sbcinfo").empty())
    GTEST_SKIP() << "sbc-tools missing";
  const std::string hvpd = hvpd_test::hvpd_binary(), ctl = hvp::test::built_program("tools/hvpctl");
  const std::string snk_bin = hvp::test::built_program("tests/support/avdt_peer");
  ASSERT_FALSE(hvpd.empty() || ctl.empty() || snk_bin.empty()) << "hvpd, hvpctl or avdt_peer not built";
  Sandbox sbx(std::string("av-audio-") + GetParam().name);
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  ASSERT_TRUE(na != nullptr && nb != nullptr) << sbx.error();
  // The daemon as the phone, its key stand-in making it a remote-control
  // target too.
  std::filesystem::create_directories(na->path("/dev"));
  std::ofstream(na->path("/dev/uinput")).flush();
  hvp::test::CtlDaemon a;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, hvpd, ctl, "a", &a, {{"service.qlmr.bt.activation", "1"}},
                                                      "btui_av_callback 1"));
  ScriptedPeer snk;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(nb, snk_bin, "avdt_sink", "AVDT_PEER_OUT", "AVDT_PEER_CMD",
                                                   {{"AVDT_PEER_SBC", "/sink.sbc"}, {"AVDT_PEER_WAV", "/sink.wav"}},
                                                   "up", &snk));
  ASSERT_NO_FATAL_FAILURE(snk.cmd("sinks sbc"));
  ASSERT_TRUE(snk.wait_for("record rc=0", 60s)) << snk.dump();
  std::string peer;
  for (size_t i = 0; i < 12; i += 2) peer += (peer.empty() ? "" : ":") + snk.addr.substr(i, 2);
  auto r = hvp::test::run_ctl(na, {ctl, "av", "connect", peer, "--yes"}, "av-connect", 120000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  ASSERT_NE(r.second.find("status 0 path /data/inc_data_path"), std::string::npos) << r.second;

  const std::vector<int16_t> pcm = GetParam().make();
  const int fd = connect_unix(na->path("/data/inc_data_path"));
  ASSERT_GE(fd, 0);
  std::thread writer(write_real_time, fd, std::cref(pcm));
  writer.join();
  // The track's end stops the path (which logs the stream's figures) and
  // suspends the stream; then, once the sink has had every packet, the
  // disconnect makes it write its WAV file of the whole stream.
  ASSERT_TRUE(snk.wait_for("ev 8 ", 60s)) << "suspended\n" << snk.dump() << a.d->log();
  ASSERT_TRUE(hvp::test::wait_log(a.d, "### stream: ", 60000ms)) << a.d->log();
  size_t heard = 0;
  ASSERT_TRUE(wait_until(
      [&] {
        std::this_thread::sleep_for(1s);
        const size_t now = snk.lines("media seq=").size();
        const bool quiet = now == heard;
        heard = now;
        return quiet;
      },
      60s));
  r = hvp::test::run_ctl(na, {ctl, "av", "disconnect", peer}, "av-disconnect", 120000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  ASSERT_TRUE(wait_until([&] { return snk.lines("wav ").size() >= 2; }, 60s)) << snk.dump();

  // No gap in sequence numbers or timestamps; no underrun at the source.
  EXPECT_TRUE(snk.lines("gap ").empty()) << snk.dump();
  const std::string summary = snk.last("received packets=");
  unsigned packets = 0, frames = 0, gaps = 1;
  ASSERT_EQ(std::sscanf(summary.c_str(), "received packets=%u frames=%u gaps=%u", &packets, &frames, &gaps), 3) << summary;
  EXPECT_EQ(gaps, 0u);
  const std::string log = a.d->log();
  const size_t st = log.find("### stream: ");
  ASSERT_NE(st, std::string::npos);
  EXPECT_EQ(log.compare(st, 24, "### stream: underruns 0,"), 0) << "the writer kept up\n" << log.substr(st, 80);
  // What the path drained before the stream had started, and what was still
  // in it when the socket closed (the stop empties the out-queue), may be
  // missing: a few buffers in all.
  EXPECT_GE(frames, (kBufs - 8) * 20) << summary;
  EXPECT_LE(frames, kBufs * 20) << summary;

  // The recording is the track from one of its first whole buffers on (the
  // ones before the stream started were drained), as SBC that decodes.
  hvp::test::SbcHeard rec;
  ASSERT_NO_FATAL_FAILURE(hvp::test::check_sbc_heard(nb->path("/sink.sbc"), nb->path("/"), frames, &pcm, 6, &rec));
  std::printf("%s: %u frames from buffer %zu, lag %ld, SNR %.1f dB; encoder alone: lag %ld, SNR %.1f dB\n",
              GetParam().name, frames, rec.head, rec.got.lag, rec.got.snr_db, rec.floor.lag,
              rec.floor.snr_db);
  // The sink's own WAV of the stream: sbcdec decoded every frame.
  const hvp::test::WavPcm wav = hvp::test::parse_wav(sbc_test::read_file(nb->path("/sink.wav")));
  EXPECT_EQ(wav.rate, 44100u);
  EXPECT_EQ(wav.channels, 2u);
  EXPECT_EQ(wav.samples, rec.decoded);

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a.d, na, &cap));
}

INSTANTIATE_TEST_SUITE_P(Signals, AvAudioBtvirt, ::testing::Values(Signal{"sine", make_sine}, Signal{"music", make_music}),
                         [](const ::testing::TestParamInfo<Signal>& i) { return std::string(i.param.name); });

}  // namespace
