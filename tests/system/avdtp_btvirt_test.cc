// AVDTP between real daemons on the emulated air, and against a hostile
// peer. A source daemon discovers a sink daemon's SBC end point, reads its
// capabilities, configures and opens a stream with its media channel,
// starts, streams through AVDT_WriteReq, suspends, starts again, streams and
// closes; tshark's AVDTP dissector reads the signals in that order from the
// capture, and the sink sees every media packet with the sequence number one
// up and the time stamp one packet's worth on. A raw L2CAP peer then sends
// signals with lying lengths, unknown SEIDs and out-of-state commands,
// floods, and opens a media channel before any configuration: each is
// answered as AVDTP says, and the sink still serves a normal source.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
using hvpd_test::wait_until;

// One daemon running avdt_peer.
struct Peer : hvp::test::ScriptedPeer {
  bool wait(const std::string& s, std::chrono::milliseconds limit = 60s) const { return wait_for(s, limit); }
};

void start_peer(Sandbox& sbx, const std::string& bin, const std::string& name, Peer* p) {
  Node* n = sbx.add_node();
  ASSERT_NE(n, nullptr) << sbx.error();
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(n, bin, name, "AVDT_PEER_OUT", "AVDT_PEER_CMD", {}, "up", p));
}

void stop(const Peer& p, std::string* cap) { ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(p, cap)); }

class AvdtpBtvirt : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    bin_ = hvp::test::built_program("tests/support/avdt_peer");
    ASSERT_FALSE(bin_.empty()) << "avdt_peer not built";
    sbx_ = std::make_unique<Sandbox>("avdtp");
    ASSERT_TRUE(sbx_->ok()) << sbx_->error();
  }
  // Runs a whole source script from `src` to the sink `snk` with n packets
  // per burst and checks what the sink received.
  void stream(const Peer& snk, const Peer& src, int n) {
    const size_t before = snk.lines("media ").size();
    src.cmd("source " + snk.addr + " " + std::to_string(n));
    ASSERT_TRUE(src.wait("done", 90s)) << src.dump() << snk.dump() << "--- source log tail:\n"
                                       << src.proc->log().substr(src.proc->log().size() > 4000 ? src.proc->log().size() - 4000 : 0);
    ASSERT_TRUE(wait_until([&] { return snk.lines("media ").size() >= before + 2 * n; }, 30s)) << snk.dump();
    const std::vector<std::string> media = snk.lines("media ");
    ASSERT_EQ(media.size(), before + 2 * n);
    for (int i = 0; i < 2 * n; ++i) {
      EXPECT_EQ(media[before + i], "media seq=" + std::to_string(i) + " ts=" + std::to_string(128 * i) + " len=18");
    }
  }
  std::string bin_;
  std::unique_ptr<Sandbox> sbx_;
};

TEST_F(AvdtpBtvirt, ASourceStreamsToASinkThroughEveryProcedure) {
  Peer snk, src;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "avdt_sink", &snk));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "avdt_source", &src));
  snk.cmd("sink");
  ASSERT_TRUE(snk.wait("stream h=1 rc=0")) << snk.dump();
  ASSERT_NO_FATAL_FAILURE(stream(snk, src, 10));
  // The sink's indications, in order: configuration, open, start, suspend,
  // start, close.
  std::vector<std::string> ind;
  for (const std::string& l : snk.lines("ev ")) {
    if (l.find(" h=1 ") != std::string::npos) ind.push_back(l);
  }
  EXPECT_EQ(ind, (std::vector<std::string>{"ev 4 h=1 err=0", "ev 3 h=1 err=0", "ev 6 h=1 err=0", "ev 8 h=1 err=0",
                                           "ev 6 h=1 err=0", "ev 10 h=1 err=0"}))
      << snk.dump();
  EXPECT_TRUE(src.has("caps codec=06 00 00 3f ff 02 35")) << src.dump();

  std::string cap_src, cap_snk;
  ASSERT_NO_FATAL_FAILURE(stop(src, &cap_src));
  ASSERT_NO_FATAL_FAILURE(stop(snk, &cap_snk));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_src));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_snk));
  // tshark's reading of the source's signalling: its commands and the
  // sink's accepting responses, in order.
  std::string err;
  const auto rows = hvp::test::capture_fields(
      cap_src, {"hci_h4.direction", "btavdtp.message_type", "btavdtp.signal_id"}, "btavdtp.signal_id", &err);
  ASSERT_TRUE(err.empty()) << err;
  std::vector<std::string> cmds, rsps;
  for (const auto& r : rows) {
    ASSERT_EQ(r.size(), 3u);
    const long dir = std::stol(r[0], nullptr, 0);
    const long type = std::stol(r[1], nullptr, 0);
    if (dir == 0 && type == 0) cmds.push_back(r[2]);
    if (dir == 1 && type == 2) rsps.push_back(r[2]);
  }
  const std::vector<std::string> want = {"0x01", "0x02", "0x03", "0x06", "0x07", "0x09", "0x07", "0x08"};
  EXPECT_EQ(cmds, want);
  EXPECT_EQ(rsps, want);
}

// One crafted signal from the hostile peer and the answer it must get
// ("" when none: the next probe's answer comes first).
struct Hostile {
  const char* name;
  const char* send;
  const char* answer;
};

TEST_F(AvdtpBtvirt, AHostilePeerIsRejectedStepByStepAndTheSinkKeepsServing) {
  Peer snk, raw;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "avdt_sink", &snk));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "avdt_raw", &raw));
  snk.cmd("sink");
  ASSERT_TRUE(snk.wait("stream h=1 rc=0")) << snk.dump();
  raw.cmd("raw " + snk.addr);
  ASSERT_TRUE(raw.wait("open cid=")) << raw.dump() << snk.dump();

  const Hostile steps[] = {
      {"discover", "00 01", "02 01 04 08"},
      {"capabilities with a lying length", "10 02 04 00", "13 02 11"},
      {"capabilities of an unknown seid", "20 02 3c", "23 02 12"},
      {"set configuration whose codec claims more than follows", "30 03 04 04 01 00 07 0a 00 00", "33 03 07 18"},
      {"set configuration of an unknown seid", "40 03 3c 04 07 06 00 00 21 15 02 35", "43 03 00 12"},
      {"open before configuration", "50 06 04", "53 06 31"},
      {"start before configuration", "60 07 04", "63 07 04 31"},
      {"close before configuration", "70 08 04", "73 08 31"},
      {"delay report of the wrong length", "80 0d 04 00", "83 0d 11"},
      {"an unknown signal", "90 3f", "91 3f"},
      {"a continue without its start", "a8 01 02", ""},
      {"abort of an unknown seid", "b0 0a 3c", ""},
      {"a response nobody asked for", "c2 01 04 08", ""},
      {"a start packet claiming more than follows", "d4 09 02", ""},
  };
  size_t seen = 0;
  auto rx = [&] { return raw.lines("rx "); };
  for (const Hostile& h : steps) {
    SCOPED_TRACE(h.name);
    raw.cmd(std::string("send ") + h.send);
    if (*h.answer == 0) raw.cmd("send e0 01");
    ASSERT_TRUE(wait_until([&] { return rx().size() > seen; }, 30s)) << raw.dump();
    const std::vector<std::string> got = rx();
    const std::string line = got[seen];
    const std::string body = line.substr(line.find(' ', 3) + 1);
    EXPECT_EQ(body, *h.answer ? h.answer : "e2 01 04 08") << raw.dump();
    seen = got.size();
  }

  // A media channel before any configuration is refused: nobody waits for it.
  raw.cmd("media");
  ASSERT_TRUE(raw.wait("media cid=", 30s)) << raw.dump();
  ASSERT_TRUE(wait_until([&] { return raw.lines("conn cid=").size() >= 2; }, 30s)) << raw.dump();
  EXPECT_NE(raw.lines("conn cid=")[1].find(" result=2"), std::string::npos) << raw.dump();

  // A flood of commands in a row: answered, bounded, and the sink lives.
  raw.cmd("flood 300 f0 01");
  ASSERT_TRUE(raw.wait("flooded 300")) << raw.dump();
  ASSERT_TRUE(wait_until([&] { return rx().size() > seen + 8; }, 30s)) << raw.dump();
  // The flood's answers have stopped (what found no room was dropped) before
  // the well-behaved request, which would otherwise meet the same full queue.
  size_t last = rx().size();
  auto quiet_since = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] {
    const size_t n = rx().size();
    if (n != last) {
      last = n;
      quiet_since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - quiet_since > 2s;
  }, 120s)) << raw.dump();
  raw.cmd("send 00 01");
  ASSERT_TRUE(wait_until([&] { return rx().back().find("02 01 04 08") != std::string::npos; }, 30s)) << raw.dump();
  EXPECT_FALSE(snk.proc->wait(0ms).has_value()) << "the sink died\n" << snk.proc->log();

  // And the same peer, well-behaved at last, configures and opens the sink's
  // end point and gets its media channel.
  const Hostile clean[] = {
      {"discover", "00 01", "02 01 04 08"},
      {"capabilities", "10 02 04", "12 02 01 00 07 06 00 00 3f ff 02 35"},
      {"set configuration", "20 03 04 04 01 00 07 06 00 00 21 15 02 35", "22 03"},
      {"open", "30 06 04", "32 06"},
  };
  seen = rx().size();
  for (const Hostile& h : clean) {
    SCOPED_TRACE(h.name);
    raw.cmd(std::string("send ") + h.send);
    ASSERT_TRUE(wait_until([&] { return rx().size() > seen; }, 30s)) << raw.dump();
    const std::vector<std::string> got = rx();
    EXPECT_EQ(got[seen].substr(got[seen].find(' ', 3) + 1), h.answer) << raw.dump();
    seen = got.size();
  }
  raw.cmd("media");
  ASSERT_TRUE(wait_until([&] { return raw.lines("conn cid=").size() >= 3; }, 30s)) << raw.dump();
  EXPECT_NE(raw.lines("conn cid=")[2].find(" result=0"), std::string::npos) << raw.dump();
  ASSERT_TRUE(snk.wait("ev 3 h=1 err=0", 30s)) << snk.dump();
  EXPECT_FALSE(snk.proc->wait(0ms).has_value()) << "the sink died\n" << snk.proc->log();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop(snk, &cap));
}

// A peer whose signalling channel failed its configuration (its MTU below
// the least AVDTP takes) and was left half open: its next AVDTP channel is
// refused as "no resources" (not "PSM not supported"), the half-open channel
// is released, and the retry opens.
TEST_F(AvdtpBtvirt, AHalfOpenSignallingChannelIsRefusedAsBusyAndReleasedForTheRetry) {
  Peer snk, raw;
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "avdt_sink", &snk));
  ASSERT_NO_FATAL_FAILURE(start_peer(*sbx_, bin_, "avdt_raw", &raw));
  snk.cmd("sink");
  ASSERT_TRUE(snk.wait("stream h=1 rc=0")) << snk.dump();
  raw.cmd("raw " + snk.addr + " 40");
  ASSERT_TRUE(raw.wait("raw cid=")) << raw.dump();
  const std::string sig = raw.after("raw cid=");
  ASSERT_TRUE(raw.wait("cfg_cfm cid=" + sig + " result=", 30s)) << raw.dump() << snk.dump();
  ASSERT_FALSE(raw.has("cfg_cfm cid=" + sig + " result=0")) << "the small MTU was taken\n" << raw.dump();

  raw.cmd("media");
  ASSERT_TRUE(wait_until([&] { return raw.lines("conn cid=").size() >= 2; }, 30s)) << raw.dump();
  EXPECT_NE(raw.lines("conn cid=")[1].find(" result=4"), std::string::npos) << raw.dump();
  ASSERT_TRUE(raw.wait("closed cid=" + sig, 30s)) << "the half-open channel stays\n" << raw.dump();

  raw.cmd("media");
  ASSERT_TRUE(wait_until([&] { return raw.lines("conn cid=").size() >= 3; }, 30s)) << raw.dump();
  EXPECT_NE(raw.lines("conn cid=")[2].find(" result=0"), std::string::npos) << raw.dump();
  ASSERT_TRUE(raw.wait("open cid=", 30s)) << raw.dump() << snk.dump();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(stop(snk, &cap));
}

}  // namespace
