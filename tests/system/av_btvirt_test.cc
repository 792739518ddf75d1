// The A/V module between real daemons on the emulated air. A daemon running
// the module (av_peer, a script in place of the adaptation) opens a stream to
// a sink peer offering an MPEG and an SBC end point: the module passes the
// MPEG one over and configures SBC 44.1 kHz joint stereo, 16 blocks, 8
// subbands, loudness, bitpool 2..53; start, suspend, a reconfiguration of
// the bitpool and close give the module's events and, in tshark's reading
// of the capture, the AVDTP signals in that order. The peer as initiator
// opens and starts a stream to the module, which answers as acceptor; a
// hostile raw peer's out-of-state signals and floods leave it serving. The
// daemon itself (hvpd with the module enabled) serves its A2DP source and
// AVRCP target records to another daemon's `hvpctl services` (a
// controller's commands to it: avrc_btvirt_test.cc).
// With the audio source path behind the module, PCM written into the PCM
// socket reaches the sink as SBC that sbc-tools parse and decode.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/codec/sbc/au_file.h"
#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/sbc_heard.h"
#include "tests/support/sbc_tools.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;

// One daemon running a FIFO-driven peer program.
struct Peer {
  Node* node = nullptr;
  Process* proc = nullptr;
  std::string out, fifo, addr;

  std::string text() const { return read_file(out); }
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
  bool wait(const std::string& s, std::chrono::milliseconds limit = 60s) const {
    return wait_until([&] { return has(s); }, limit);
  }
  void cmd(const std::string& line) const {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo;
    const std::string l = line + "\n";
    EXPECT_EQ(write(fd, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    close(fd);
  }
  std::vector<std::string> lines(const std::string& prefix) const { return hvp::test::lines_with(text(), prefix); }
  std::string dump() const { return "--- " + (node ? node->name() : "") + " out:\n" + text(); }
};

void start_peer(Sandbox& sbx, const std::string& prog, const std::string& prefix, const std::string& name, Peer* p,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const std::string bin = hvp::test::built_program("tests/support/" + prog);
  ASSERT_FALSE(bin.empty()) << prog << " not built";
  p->node = sbx.add_node();
  ASSERT_NE(p->node, nullptr) << sbx.error();
  p->out = p->node->path("/peer_out.txt");
  p->fifo = p->node->path("/peer_cmd");
  ASSERT_EQ(mkfifo(p->fifo.c_str(), 0600), 0);
  hvp::test::prepare_capture_node(p->node);
  ASSERT_EQ(hvp::test::open_pty_to_all(p->node), "");
  hvp::test::SpawnOptions o;
  o.name = name;
  o.env = {{prefix + "_OUT", p->out}, {prefix + "_CMD", p->fifo}};
  o.env.insert(o.env.end(), env.begin(), env.end());
  p->proc = p->node->spawn({bin, "-hp", Node::kPtyDevice}, o);
  ASSERT_NE(p->proc, nullptr) << p->node->error();
  ASSERT_TRUE(wait_until([&] { return p->has("up"); }, 40s)) << p->dump() << p->proc->log();
  const std::string t = p->text();
  p->addr = t.substr(t.find("addr ") + 5, 12);
}

void stop(const Peer& p, std::string* cap) {
  ASSERT_TRUE(p.proc->signal(SIGTERM));
  const auto rc = p.proc->wait(30000ms);
  ASSERT_TRUE(rc.has_value()) << "no exit after SIGTERM\n" << p.proc->log();
  EXPECT_EQ(*rc, 0) << p.proc->log();
  *cap = hvp::test::capture_in(p.node->path("/mnt/sdcard"));
  ASSERT_FALSE(cap->empty()) << "no capture";
}

// The AVDTP commands one side sent, in tshark's reading of its capture.
std::vector<std::string> avdtp_commands(const std::string& cap) {
  std::string err;
  const auto rows = hvp::test::capture_fields(cap, {"hci_h4.direction", "btavdtp.message_type", "btavdtp.signal_id"},
                                              "btavdtp.signal_id", &err);
  EXPECT_TRUE(err.empty()) << err;
  std::vector<std::string> cmds;
  for (const auto& r : rows) {
    if (r.size() != 3) continue;
    if (std::stol(r[0], nullptr, 0) == 0 && std::stol(r[1], nullptr, 0) == 0) cmds.push_back(r[2]);
  }
  return cmds;
}

class AvBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    sbx_ = std::make_unique<Sandbox>("av");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
  }
  std::unique_ptr<Sandbox> sbx_;
};

TEST_F(AvBtvirt, ModuleOpensStartsSuspendsReconfiguresAndClosesToASink) {
  Peer av, snk;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "av_peer", "AV_PEER", "av_source", &av));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "avdt_peer", "AVDT_PEER", "avdt_sink", &snk));
  ASSERT_TRUE(av.wait("register st=0 h=41")) << av.dump();
  snk.cmd("sinks mpeg sbc");
  ASSERT_TRUE(snk.wait("record rc=0")) << snk.dump();

  av.cmd("open " + snk.addr);
  ASSERT_TRUE(av.wait("open st=")) << av.dump() << snk.dump();
  EXPECT_TRUE(av.has("open st=0 h=41 starting=0 codec=06 00 00 21 15 02 35")) << av.dump();
  EXPECT_TRUE(snk.has("config h=2 codec=06 00 00 21 15 02 35")) << "the SBC end point, not MPEG\n" << snk.dump();
  EXPECT_FALSE(snk.has("config h=1")) << snk.dump();

  av.cmd("start");
  ASSERT_TRUE(av.wait("start st=0 init=1 susp=0")) << av.dump();
  av.cmd("suspend");
  ASSERT_TRUE(av.wait("suspend st=0 init=1")) << av.dump();
  av.cmd("reconfig 0x30");
  ASSERT_TRUE(av.wait("reconfig st=")) << av.dump() << snk.dump();
  EXPECT_TRUE(av.has("reconfig st=0 codec=06 00 00 21 15 02 30")) << av.dump();
  EXPECT_TRUE(snk.has("reconfig h=2 codec=06 00 00 21 15 02 30")) << snk.dump();
  av.cmd("start");
  ASSERT_TRUE(wait_until([&] { return av.lines("start st=0").size() >= 2; }, 60s)) << av.dump();
  av.cmd("close");
  ASSERT_TRUE(av.wait("close h=41")) << av.dump();
  EXPECT_LT(av.text().find("stop h=41"), av.text().find("close h=41")) << "stopped before closed\n" << av.dump();
  // The sink's indications for its SBC end point, in order: configuration,
  // open, start, suspend, reconfiguration, start, close.
  std::vector<std::string> ind;
  for (const std::string& l : snk.lines("ev ")) {
    if (l.find(" h=2 ") != std::string::npos) ind.push_back(l);
  }
  EXPECT_EQ(ind, (std::vector<std::string>{"ev 4 h=2 err=0", "ev 3 h=2 err=0", "ev 6 h=2 err=0", "ev 8 h=2 err=0",
                                           "ev 12 h=2 err=0", "ev 6 h=2 err=0", "ev 10 h=2 err=0"}))
      << snk.dump();

  std::string cap_av, cap_snk;
  ASSERT_NO_FATAL_FAILURE(stop(av, &cap_av));
  ASSERT_NO_FATAL_FAILURE(stop(snk, &cap_snk));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_av));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_snk));
  // Discover, the capabilities of both end points (MPEG refused), set
  // configuration, open, start, suspend, reconfigure, start, close.
  EXPECT_EQ(avdtp_commands(cap_av), (std::vector<std::string>{"0x01", "0x02", "0x02", "0x03", "0x06", "0x07", "0x09",
                                                                "0x05", "0x07", "0x08"}));
}

// A sink with three SBC end points: the first usable one is configured, the
// others are left alone, and the stream opens and closes.
TEST_F(AvBtvirt, SinkWithThreeSbcEndPointsGetsItsFirst) {
  Peer av, snk;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "av_peer", "AV_PEER", "av_source", &av));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "avdt_peer", "AVDT_PEER", "avdt_sink", &snk));
  ASSERT_TRUE(av.wait("register st=0 h=41")) << av.dump();
  snk.cmd("sinks sbc sbc sbc");
  ASSERT_TRUE(snk.wait("record rc=0")) << snk.dump();
  av.cmd("open " + snk.addr);
  ASSERT_TRUE(av.wait("open st=")) << av.dump() << snk.dump();
  EXPECT_TRUE(av.has("open st=0 h=41 starting=0 codec=06 00 00 21 15 02 35")) << av.dump();
  EXPECT_TRUE(snk.has("config h=1 codec=06 00 00 21 15 02 35")) << snk.dump();
  EXPECT_FALSE(snk.has("config h=2") || snk.has("config h=3")) << snk.dump();
  av.cmd("close");
  ASSERT_TRUE(av.wait("close h=41")) << av.dump();
  // Opened again, the same end point: nothing of the first time is left over.
  av.cmd("open " + snk.addr);
  ASSERT_TRUE(wait_until([&] { return av.lines("open st=0").size() >= 2; }, 60s)) << av.dump() << snk.dump();
  EXPECT_EQ(snk.lines("config h=1").size(), 2u) << snk.dump();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop(av, &cap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
}

// A peer without an A2DP sink record: the open fails with "service not
// found" and the stream is free for the next open.
TEST_F(AvBtvirt, PeerWithoutASinkRecordFailsTheOpenWithStatusTwo) {
  Peer av, snk;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "av_peer", "AV_PEER", "av_source", &av));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "avdt_peer", "AVDT_PEER", "avdt_sink", &snk));
  ASSERT_TRUE(av.wait("register st=0 h=41")) << av.dump();
  snk.cmd("sink");
  ASSERT_TRUE(snk.wait("stream h=1 rc=0")) << snk.dump();
  av.cmd("open " + snk.addr);
  ASSERT_TRUE(av.wait("open st=")) << av.dump();
  EXPECT_TRUE(av.has("open st=2 h=41")) << av.dump();
  EXPECT_FALSE(snk.has("ev 4 ")) << "nothing was configured\n" << snk.dump();
  av.cmd("open " + snk.addr);
  ASSERT_TRUE(wait_until([&] { return av.lines("open st=2").size() >= 2; }, 60s)) << av.dump();
}

TEST_F(AvBtvirt, PeerOpensAndStartsTheModuleAnswersAsAcceptor) {
  Peer av, src;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "av_peer", "AV_PEER", "av_acceptor", &av));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "avdt_peer", "AVDT_PEER", "avdt_source", &src));
  ASSERT_TRUE(av.wait("register st=0 h=41")) << av.dump();
  // The avdt_peer source asks for a sink: this test turns the module's
  // source end point into what it discovers as "sink" by its role, so the
  // peer plays a sink-side initiator through raw signalling instead.
  src.cmd("raw " + av.addr);
  ASSERT_TRUE(src.wait("open cid=")) << src.dump() << av.dump();
  struct Step {
    const char* send;
    const char* answer;
  };
  const Step steps[] = {
      {"00 01", "02 01 04 00"},
      {"10 02 04", "12 02 01 00 07 06 00 00 21 15 02 35"},
      {"20 03 04 04 01 00 07 06 00 00 21 15 02 35", "22 03"},
  };
  size_t seen = 0;
  auto rx = [&] { return src.lines("rx "); };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.send);
    src.cmd(std::string("send ") + s.send);
    ASSERT_TRUE(wait_until([&] { return rx().size() > seen; }, 30s)) << src.dump() << av.dump();
    const std::vector<std::string> got = rx();
    EXPECT_EQ(got[seen].substr(got[seen].find(' ', 3) + 1), s.answer) << src.dump();
    ++seen;
  }
  // The module, as acceptor, asks the peer's capabilities (SEID 1): answer
  // them as a sink would, then open with a media channel and start.
  ASSERT_TRUE(wait_until([&] { return rx().size() > seen; }, 30s)) << src.dump() << av.dump();
  {
    const std::string line = rx()[seen];
    const std::string body = line.substr(line.find(' ', 3) + 1);
    ASSERT_EQ(body.substr(1), "0 02 04") << src.dump();
    src.cmd(std::string("send ") + body[0] + "2 02 01 00 07 06 00 00 ff ff 02 35");
    ++seen;
  }
  src.cmd("send 30 06 04");
  ASSERT_TRUE(wait_until([&] { return rx().size() > seen; }, 30s)) << src.dump();
  EXPECT_NE(rx()[seen].find("32 06"), std::string::npos) << src.dump();
  src.cmd("media");
  ASSERT_TRUE(av.wait("open st=0 h=41")) << av.dump() << src.dump();
  src.cmd("send 40 07 04");
  ASSERT_TRUE(av.wait("start st=0 init=0 susp=1")) << "started and suspended at once\n" << av.dump();
  ASSERT_TRUE(wait_until([&] { return src.has("rx cid=64 10 09 04"); }, 30s)) << src.dump();
  src.cmd("send 12 09");
  ASSERT_TRUE(av.wait("suspend st=0 init=1")) << av.dump();
  // The module's own suspend took the stream out of streaming: the peer's
  // SUSPEND now is out of state.
  seen = rx().size();
  src.cmd("send 50 09 04");
  ASSERT_TRUE(wait_until([&] { return rx().size() > seen; }, 30s)) << src.dump();
  EXPECT_EQ(rx()[seen].substr(rx()[seen].find(' ', 3) + 1), "53 09 04 31") << src.dump();
  // Out-of-state: a second configuration of the open stream, a flood.
  src.cmd("send 50 03 04 04 01 00 07 06 00 00 21 15 02 35");
  src.cmd("flood 200 60 01");
  ASSERT_TRUE(src.wait("flooded 200")) << src.dump();
  // Quiet again: the answers of the flood have come.
  size_t n = 0;
  ASSERT_TRUE(wait_until([&] {
    usleep(500 * 1000);
    const size_t now = rx().size();
    const bool quiet = now == n;
    n = now;
    return quiet;
  }, 60s)) << src.dump();
  src.cmd("send 70 08 04");
  ASSERT_TRUE(wait_until([&] {
    for (const std::string& l : rx())
      if (l.find("72 08") != std::string::npos) return true;
    return false;
  }, 30s)) << src.dump() << av.dump();
  EXPECT_FALSE(av.proc->wait(0ms).has_value()) << "the module's daemon died\n" << av.proc->log();
  std::string cap_av, cap_src;
  ASSERT_NO_FATAL_FAILURE(stop(av, &cap_av));
  ASSERT_NO_FATAL_FAILURE(stop(src, &cap_src));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_av));
}

TEST(AvDaemonBtvirt, DaemonServesItsSourceAndTargetRecords) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  Sandbox sbx("av-daemon");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  hvp::test::CtlDaemon a, b, c;
  // A node as the tests make it has the key node's stand-in, so the module is
  // a remote-control target; C has none, and its log says why it is no target.
  Node* na = sbx.add_node();
  Node* nb = sbx.add_node();
  Node* nc = sbx.add_node();
  ASSERT_TRUE(na != nullptr && nb != nullptr && nc != nullptr) << sbx.error();
  ASSERT_TRUE(std::filesystem::remove(nc->path("/dev/uinput")));
  const std::vector<std::pair<std::string, std::string>> on = {{"service.qlmr.bt.activation", "1"}};
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(na, bin, ctl, "a", &a, on, "btui_av_callback 1"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nb, bin, ctl, "b", &b, on, "btui_av_callback 1"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(nc, bin, ctl, "c", &c, on, "btui_av_callback 1"));
  EXPECT_TRUE(hvp::test::wait_log(c.d, "AVRCP target off: no writable key node (" + nc->path("/dev/uinput") + ")",
                                  10000ms))
      << c.d->log();
  EXPECT_EQ(b.d->log().find("AVRCP target off"), std::string::npos) << b.d->log();
  auto r = hvp::test::run_ctl(nb, {ctl, "discoverable", "on"}, "disc-b");
  ASSERT_EQ(r.first, 0) << r.second;
  r = hvp::test::run_ctl(na, {ctl, "services", b.addr}, "services-a", 60000ms);
  ASSERT_EQ(r.first, 0) << r.second << a.d->log();
  EXPECT_NE(r.second.find(" 0x110A \"QLMR Advanced Audio\" psm 0x0019"), std::string::npos) << r.second;
  EXPECT_NE(r.second.find(" 0x110C \"AV Remote Control Target\" psm 0x0017"), std::string::npos) << r.second;
  // The module is disabled on the way out: the daemons end cleanly.
  for (Process* d : {a.d, b.d, c.d}) {
    ASSERT_TRUE(d->signal(SIGTERM));
    const auto rc = d->wait(30000ms);
    ASSERT_TRUE(rc.has_value()) << d->log();
    EXPECT_EQ(*rc, 0) << d->log();
  }
  // The records as A received them, in tshark's reading of SDP: the names
  // with their service classes.
  const std::string cap = hvp::test::capture_in(na->path("/mnt/sdcard"));
  ASSERT_FALSE(cap.empty()) << "no capture";
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  std::string err;
  const auto rows = hvp::test::capture_fields(cap, {"btsdp.service_name", "btsdp.data_element.value.uuid_16"},
                                              "btsdp.service_name && hci_h4.direction == 0x01", &err);
  ASSERT_TRUE(err.empty()) << err;
  bool source = false, target = false;
  for (const auto& row : rows) {
    if (row.size() < 2) continue;
    if (row[0].find("QLMR Advanced Audio") != std::string::npos && row[1].find("0x110a") != std::string::npos) source = true;
    if (row[0].find("AV Remote Control Target") != std::string::npos && row[1].find("0x110c") != std::string::npos)
      target = true;
  }
  EXPECT_TRUE(source) << ::testing::PrintToString(rows);
  EXPECT_TRUE(target) << ::testing::PrintToString(rows);
}

}  // namespace

namespace {

using hvp::test::run_tool;

// PCM written into the source daemon's PCM socket streams to the sink peer,
// whose SBC frames sbcinfo parses at the configured bitpool and sbcdec
// decodes back to as many samples as went in.
TEST_F(AvBtvirt, PcmIntoTheSocketReachesTheSinkAsSbcThatDecodes) {
  if (run_tool("command -v sbcdec && command -v sbcinfo", nullptr) != 0) GTEST_SKIP() << "sbc-tools missing";
  char dir[] = "/tmp/hvpd-av-pcm-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Peer av, snk;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "av_peer", "AV_PEER", "av_source", &av, {{"AV_PEER_PCM", "1"}}));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, "avdt_peer", "AVDT_PEER", "avdt_sink", &snk, {{"AVDT_PEER_SBC", "/sink.sbc"}}));
  const std::string sbc_path = snk.node->path("/sink.sbc");
  ASSERT_TRUE(av.wait("register st=0 h=41")) << av.dump();
  snk.cmd("sinks sbc");
  ASSERT_TRUE(snk.wait("record rc=0")) << snk.dump();
  av.cmd("open " + snk.addr);
  ASSERT_TRUE(av.wait("pcm listen=1")) << av.dump() << snk.dump();

  const std::string sock = av.node->path("/data/inc_data_path");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  ASSERT_LT(sock.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sock.c_str(), sock.size() + 1);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << sock;
  // 2 s of a two-tone signal, 34 whole PCM buffers.
  constexpr size_t kFrames = 34 * 10240 / 4;
  std::vector<int16_t> pcm(kFrames * 2);
  for (size_t i = 0; i < kFrames; ++i) {
    const double t = static_cast<double>(i) / 44100;
    pcm[2 * i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * 1250 * t));
    pcm[2 * i + 1] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * 3100 * t));
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  size_t off = 0;
  while (off < pcm.size() * 2) {
    const ssize_t n = write(fd, bytes + off, pcm.size() * 2 - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  // The track ends here: the path reads what is still in the socket, then
  // the end. Left open, the socket would have the path wait a period past
  // the last buffer for PCM that never comes, an underrun of the test's own.
  close(fd);
  ASSERT_TRUE(av.wait("start st=0")) << av.dump();
  const size_t want_frames = 34 * 20;
  // Frames of 83 bytes (bitpool 35) behind a one-byte payload header.
  auto frames_in = [&] {
    size_t n = 0;
    for (const std::string& l : snk.lines("media seq=")) {
      unsigned s = 0, t = 0, len = 0;
      if (std::sscanf(l.c_str(), "media seq=%u ts=%u len=%u", &s, &t, &len) == 3) n += (len - 1) / 83;
    }
    return n;
  };
  ASSERT_TRUE(wait_until([&] { return frames_in() >= want_frames; }, 60s)) << snk.dump() << av.dump();
  // No gaps: sequence numbers in step, each timestamp 128 samples per frame
  // of the packet before.
  const std::vector<std::string> media = snk.lines("media seq=");
  for (size_t i = 1; i < media.size(); ++i) {
    unsigned s0 = 0, t0 = 0, l0 = 0, s1 = 0, t1 = 0, l1 = 0;
    ASSERT_EQ(std::sscanf(media[i - 1].c_str(), "media seq=%u ts=%u len=%u", &s0, &t0, &l0), 3);
    ASSERT_EQ(std::sscanf(media[i].c_str(), "media seq=%u ts=%u len=%u", &s1, &t1, &l1), 3);
    EXPECT_EQ(static_cast<uint16_t>(s1 - s0), 1u) << media[i];
    EXPECT_EQ(t1 - t0, (l0 - 1) / 83 * 128) << media[i];
  }
  ASSERT_TRUE(av.wait("suspend st=0")) << "closing the PCM socket suspends\n" << av.dump();
  // Written well ahead of the path: no buffer period without PCM.
  ASSERT_TRUE(av.wait("path underruns=")) << av.dump();
  EXPECT_TRUE(av.has("path underruns=0 ")) << av.dump();

  hvp::test::SbcHeard heard;
  ASSERT_NO_FATAL_FAILURE(hvp::test::check_sbc_heard(sbc_path, dir, want_frames, &pcm, 0, &heard));
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  std::string cap_av, cap_snk;
  ASSERT_NO_FATAL_FAILURE(stop(av, &cap_av));
  ASSERT_NO_FATAL_FAILURE(stop(snk, &cap_snk));
}

}  // namespace
