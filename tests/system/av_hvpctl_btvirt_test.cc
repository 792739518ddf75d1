// The A2DP source as the framework drives it: `hvpctl av` against a daemon
// (hvpd with its A/V adaptation) and the AVDTP sink peer on the emulated
// air. connect, start, play of a WAV file, stop and disconnect each end with
// their tunnel signal, printed in order; the PCM reaches the sink as SBC
// that decodes. Files the PCM path cannot take are refused before anything
// is sent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/sbc_heard.h"
#include "tests/support/sbc_tools.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::Node;
using hvp::test::Sandbox;
using hvp::test::ScriptedPeer;

// "aabbccddeeff" (memory order) as hvpctl writes addresses.
std::string colon_addr(const std::string& hex12) {
  std::string out;
  for (size_t i = 0; i < 12; i += 2) {
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex12[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(hex12[i + 1])));
  }
  return out;
}

void put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v));
  s->push_back(static_cast<char>(v >> 8));
}
void put32(std::string* s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v));
  put16(s, static_cast<uint16_t>(v >> 16));
}

// A WAV file: `frames` of a two-tone signal in the given format, with an
// extra chunk before the data when `list` is set.
std::string wav(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t bits, size_t frames, bool list = false) {
  std::string pcm;
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    for (uint16_t c = 0; c < ch; ++c) {
      const double v = 6000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * (c == 0 ? 1250 : 3100) * t);
      if (bits == 16) put16(&pcm, static_cast<uint16_t>(static_cast<int16_t>(v)));
      else pcm.push_back(static_cast<char>(128 + static_cast<int>(v / 256)));
    }
  }
  std::string body = "WAVEfmt ";
  put32(&body, 16);
  put16(&body, tag);
  put16(&body, ch);
  put32(&body, rate);
  put32(&body, rate * ch * bits / 8);
  put16(&body, static_cast<uint16_t>(ch * bits / 8));
  put16(&body, bits);
  if (list) {
    body += "LIST";
    put32(&body, 5);
    body += "INFOx";
    body.push_back('\0');  // padded to even
  }
  body += "data";
  put32(&body, static_cast<uint32_t>(pcm.size()));
  body += pcm;
  std::string f = "RIFF";
  put32(&f, static_cast<uint32_t>(body.size()));
  return f + body;
}

// The PCM of a 16-bit stereo file of wav(): its last bytes.
std::vector<int16_t> pcm_of(const std::string& f, size_t frames) {
  std::vector<int16_t> v(frames * 2);
  std::memcpy(v.data(), f.data() + f.size() - frames * 4, frames * 4);
  return v;
}

using hvp::test::run_tool;

class AvHvpctlBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    bin_ = hvpd_test::hvpd_binary();
    ctl_ = hvp::test::built_program("tools/hvpctl");
    sink_bin_ = hvp::test::built_program("tests/support/avdt_peer");
    ASSERT_FALSE(bin_.empty() || ctl_.empty() || sink_bin_.empty()) << "hvpd, hvpctl or avdt_peer not built";
    sbx_ = std::make_unique<Sandbox>("av-hvpctl");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
    Node* na = sbx_->add_node();
    Node* nb = sbx_->add_node();
    ASSERT_TRUE(na != nullptr && nb != nullptr) << sbx_->error();
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, bin_, ctl_, "a", &a_, {{"service.qlmr.bt.activation", "1"}},
                                                        "btui_av_callback 1"));
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(nb, sink_bin_, "avdt_sink", "AVDT_PEER_OUT", "AVDT_PEER_CMD",
                                                     {{"AVDT_PEER_SBC", "/sink.sbc"}}, "up", &sink_));
    sink_.cmd("sinks sbc");
    ASSERT_TRUE(sink_.wait_for("record rc=0", 30000ms)) << sink_.dump();
    peer_ = colon_addr(sink_.addr);
  }
  void TearDown() override {
    if (a_.d != nullptr) {
      a_.d->signal(SIGTERM);
      a_.d->wait(15000ms);
    }
  }
  std::pair<int, std::string> ctl(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv = {ctl_};
    argv.insert(argv.end(), args.begin(), args.end());
    return hvp::test::run_ctl(a_.node, argv, name, 120000ms);
  }
  std::string bin_, ctl_, sink_bin_, peer_;
  std::unique_ptr<Sandbox> sbx_;
  CtlDaemon a_;
  ScriptedPeer sink_;
};

// The A/V lines of one hvpctl run, in order.
std::vector<std::string> av_lines(const std::string& out) { return hvp::test::lines_with(out, "av "); }

TEST_F(AvHvpctlBtvirt, ConnectStartPlayStopDisconnectPrintTheirSignalsInOrder) {
  if (run_tool("command -v sbcdec && command -v sbcinfo", nullptr) != 0) GTEST_SKIP() << "sbc-tools missing";
  // 2 s of PCM: 34 whole buffers of the daemon's ring.
  constexpr size_t kFrames = 34 * 10240 / 4;
  const std::string file = a_.node->path("/tone.wav");
  const std::string tone = wav(1, 2, 44100, 16, kFrames, true);
  std::ofstream(file, std::ios::binary) << tone;

  auto r = ctl({"av", "connect", peer_, "--yes"}, "av-connect");
  ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
  EXPECT_EQ(av_lines(r.second), std::vector<std::string>{"av open " + peer_ + " status 0 path /data/inc_data_path"})
      << r.second;
  struct stat st{};
  ASSERT_EQ(stat(a_.node->path("/data/inc_data_path").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u) << std::oct << (st.st_mode & 0777);

  r = ctl({"av", "start"}, "av-start");
  ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
  EXPECT_EQ(av_lines(r.second), std::vector<std::string>{"av start " + peer_ + " status 0"}) << r.second;

  r = ctl({"av", "play", file}, "av-play");
  ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
  EXPECT_EQ(av_lines(r.second), (std::vector<std::string>{"av played " + std::to_string(kFrames * 4) + " bytes",
                                                          "av suspend " + peer_ + " status 0"}))
      << r.second;

  // Started again and stopped by the framework.
  r = ctl({"av", "start"}, "av-start2");
  ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
  r = ctl({"av", "stop"}, "av-stop");
  ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
  EXPECT_EQ(av_lines(r.second), std::vector<std::string>{"av suspend " + peer_ + " status 0"}) << r.second;

  r = ctl({"av", "disconnect", peer_}, "av-disc");
  ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
  EXPECT_EQ(av_lines(r.second), std::vector<std::string>{"av close " + peer_ + " status 0"}) << r.second;

  // The sink heard every whole buffer, as SBC at the bitpool the encoder
  // chose, that decodes to the file's PCM.
  const std::vector<int16_t> pcm = pcm_of(tone, kFrames);
  hvp::test::SbcHeard heard;
  ASSERT_NO_FATAL_FAILURE(
      hvp::test::check_sbc_heard(sink_.node->path("/sink.sbc"), sink_.node->path("/"), 34 * 20, &pcm, 0, &heard));

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a_.d, a_.node, &cap));
  a_.d = nullptr;
}

// What the PCM path cannot take is refused with the reason, and nothing is
// connected or sent: the daemon has no stream open here.
TEST_F(AvHvpctlBtvirt, FilesThePathCannotTakeAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"mono.wav", wav(1, 1, 44100, 16, 100), "1 channel(s), 44100 Hz, 16 bits"},
      {"rate.wav", wav(1, 2, 48000, 16, 100), "2 channel(s), 48000 Hz, 16 bits"},
      {"bits.wav", wav(1, 2, 44100, 8, 100), "2 channel(s), 44100 Hz, 8 bits"},
      {"float.wav", wav(3, 2, 44100, 16, 100), "not PCM (format 3)"},
      {"text.wav", "hello, this is not audio", "not a RIFF/WAVE file"},
      {"short.wav", wav(1, 2, 44100, 16, 0).substr(0, 24), "the format chunk is short"},
      {"nodata.wav", wav(1, 2, 44100, 16, 0).substr(0, 36), "no data chunk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = a_.node->path(std::string("/") + c.name);
    std::ofstream(f, std::ios::binary) << c.bytes;
    const auto r = ctl({"av", "play", f}, std::string("av-play-") + c.name);
    EXPECT_EQ(r.first, 1) << r.second;
    EXPECT_NE(r.second.find(c.reason), std::string::npos) << r.second;
  }
  // A good file with no stream open: no PCM socket to write to.
  const std::string good = a_.node->path("/good.wav");
  std::ofstream(good, std::ios::binary) << wav(1, 2, 44100, 16, 100);
  const auto r = ctl({"av", "play", good}, "av-play-nostream");
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_NE(r.second.find("cannot connect to the PCM socket"), std::string::npos) << r.second;
  // A listener at the PCM path that is not the daemon's (this test's own
  // process): hvpctl writes nothing to it.
  {
    const std::string path = a_.node->path("/data/inc_data_path");
    const int l = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path;
    ASSERT_EQ(listen(l, 3), 0);
    const auto rr = ctl({"av", "play", good}, "av-play-impostor");
    EXPECT_EQ(rr.first, 1) << rr.second;
    EXPECT_NE(rr.second.find("is not the daemon's"), std::string::npos) << rr.second;
    const int c = accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      char buf[16];
      EXPECT_LE(recv(c, buf, sizeof buf, 0), 0) << "no PCM for an impostor";
      close(c);
    }
    close(l);
    unlink(path.c_str());
  }
  // Bad usage.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"av"}, {"av", "connect"}, {"av", "connect", "nonsense"}, {"av", "play"}, {"av", "start", "x"}}) {
    EXPECT_EQ(ctl(args, "av-usage").first, 2) << ::testing::PrintToString(args);
  }
}

// As the framework plays: no start method, the PCM connection starts the
// stream itself; what was written before the start was confirmed is heard
// too. Opened again after a disconnect, the same.
TEST_F(AvHvpctlBtvirt, PlayAloneStartsTheStreamAndLosesNothing) {
  if (run_tool("command -v sbcdec && command -v sbcinfo", nullptr) != 0) GTEST_SKIP() << "sbc-tools missing";
  // 20 PCM buffers and a tail of 9.8 SBC frames, which is heard as 10.
  constexpr size_t kFrames = 20 * 10240 / 4 + 1250;
  const std::string file = a_.node->path("/tone.wav");
  const std::string tone = wav(1, 2, 44100, 16, kFrames);
  std::ofstream(file, std::ios::binary) << tone;
  const std::vector<int16_t> pcm = pcm_of(tone, kFrames);
  const std::string sbc_path = sink_.node->path("/sink.sbc");
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    auto r = ctl({"av", "connect", peer_, "--yes"}, "av-connect-" + std::to_string(round));
    ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
    r = ctl({"av", "play", file}, "av-play-" + std::to_string(round));
    ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
    // The socket may take the whole file before the start is confirmed: the
    // signals in order, the bytes all written.
    std::vector<std::string> sigs;
    for (const std::string& l : av_lines(r.second)) {
      if (l.rfind("av played ", 0) != 0) sigs.push_back(l);
    }
    EXPECT_EQ(sigs, (std::vector<std::string>{"av start " + peer_ + " status 0", "av suspend " + peer_ + " status 0"}))
        << r.second;
    EXPECT_NE(r.second.find("av played " + std::to_string(kFrames * 4) + " bytes"), std::string::npos) << r.second;
    r = ctl({"av", "disconnect"}, "av-disc-" + std::to_string(round));
    ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
    EXPECT_EQ(av_lines(r.second), std::vector<std::string>{"av close " + peer_ + " status 0"}) << r.second;
    // Every frame of each play, the first compared with the file.
    hvp::test::SbcHeard heard;
    ASSERT_NO_FATAL_FAILURE(hvp::test::check_sbc_heard(sbc_path, sink_.node->path("/"), round * (20 * 20 + 10),
                                                       round == 1 ? &pcm : nullptr, 0, &heard));
  }
}

// A sink that sends ABORT at any step of the open (after each answered
// signal, and while the source's media channel waits for its answer): the
// open fails and is reported, the source's end point is released, and the
// next open, to another sink, succeeds.
TEST_F(AvHvpctlBtvirt, ASinkAbortingAnyStepOfTheOpenFailsItAndTheNextSinkOpens) {
  Node* nh = sbx_->add_node();
  ASSERT_NE(nh, nullptr) << sbx_->error();
  ScriptedPeer h;
  ASSERT_NO_FATAL_FAILURE(
      hvp::test::start_peer_on(nh, sink_bin_, "avdt_hostile", "AVDT_PEER_OUT", "AVDT_PEER_CMD", {}, "up", &h));
  const std::string hostile = colon_addr(h.addr);
  for (const char* step : {"discover", "caps", "setconfig", "open", "media"}) {
    SCOPED_TRACE(step);
    const size_t aborts = h.lines("abort ").size();
    h.cmd(std::string("hsink ") + step);
    ASSERT_TRUE(h.wait_for(std::string("hsink step=") + step, 30000ms)) << h.dump();
    auto r = ctl({"av", "connect", hostile, "--yes"}, std::string("av-connect-hostile-") + step);
    const std::vector<std::string> got = av_lines(r.second);
    ASSERT_EQ(got.size(), 1u) << r.second << a_.d->log();
    EXPECT_EQ(got[0].rfind("av open " + hostile + " status ", 0), 0u) << r.second;
    EXPECT_NE(got[0], "av open " + hostile + " status 0") << r.second;
    EXPECT_EQ(h.lines("abort ").size(), aborts + 1) << h.dump();
    if (std::string(step) == "media") {
      EXPECT_FALSE(h.lines("held cid=").empty()) << h.dump();
    }
    // The emulated controller mixes up the data of two links on one
    // controller, so the test keeps one at a time.
    ASSERT_TRUE(h.links_gone(90000ms)) << h.dump();

    r = ctl({"av", "connect", peer_, "--yes"}, std::string("av-connect-after-") + step);
    ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
    EXPECT_EQ(av_lines(r.second), std::vector<std::string>{"av open " + peer_ + " status 0 path /data/inc_data_path"})
        << r.second;
    r = ctl({"av", "disconnect", peer_}, std::string("av-disc-after-") + step);
    ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
    ASSERT_TRUE(sink_.links_gone(90000ms)) << sink_.dump();
  }
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(a_.d, a_.node, &cap));
  a_.d = nullptr;
}

// The sink starts the stream the daemon opened and suspends it again, twice:
// each is accepted.
TEST_F(AvHvpctlBtvirt, TheSinkStartsAndSuspendsTheStreamTheDaemonOpened) {
  auto r = ctl({"av", "connect", peer_, "--yes"}, "av-connect");
  ASSERT_EQ(r.first, 0) << r.second << a_.d->log();
  ASSERT_TRUE(sink_.wait_for("ev 3 h=1 err=0", 30000ms)) << sink_.dump();
  for (const char* step : {"start", "suspend", "start", "suspend"}) {
    SCOPED_TRACE(step);
    const std::string cfm = std::string(step) == "start" ? "ev 5 h=1 err=" : "ev 7 h=1 err=";
    const size_t before = sink_.lines(cfm).size();
    sink_.cmd(std::string(step) + " 1");
    ASSERT_TRUE(hvpd_test::wait_until([&] { return sink_.lines(cfm).size() > before; }, 30000ms)) << sink_.dump();
    EXPECT_EQ(sink_.lines(cfm).back(), cfm + "0") << sink_.dump() << a_.d->log();
  }
}

}  // namespace
