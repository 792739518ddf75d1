// The README's demonstration as scripts/run starts it: hvpd_demo brings up
// the daemon, an emulated peer device running a second daemon and an
// emulated headset, and the session typed at its prompt (discover, bond with
// the PIN, devices, connect the headset's audio, play the tune, quit) prints
// what the README shows; the WAV file the headset wrote of what it heard
// plays back as the tune.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/pcm_audio.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/terminal.h"

namespace {

namespace fs = std::filesystem;

struct DemoTree {
  std::string bin, demo, ctl;
};
DemoTree demo_tree() {
  DemoTree t;
  t.bin = hvpd_test::hvpd_binary();
  if (t.bin.empty()) return t;
  const fs::path tree = fs::path(t.bin).parent_path().parent_path().parent_path();
  t.demo = (tree / "tests" / "support" / "hvpd_demo").string();
  t.ctl = (tree / "tools" / "hvpctl").string();
  return t;
}

TEST(DemoBtvirt, TheReadmeSessionWorks) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const auto [bin, demo, ctl] = demo_tree();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_TRUE(fs::exists(demo) && fs::exists(ctl));
  // Each line waits for the one before it to have had its effect, seen in
  // the session's output (a loaded machine may take many times the usual
  // time for a step; the waits are bounded, so that a hang prints the run).
  // The headset's WAV file is in the demonstration's sandbox, which goes
  // with it: the session copies it out (to a folder of this test's) before
  // it quits, from the path the demonstration printed.
  char keep[] = "/tmp/hvpd-demo-test.XXXXXX";
  ASSERT_NE(mkdtemp(keep), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{keep};
  const std::string out_file = std::string(keep) + "/out.txt", heard_file = std::string(keep) + "/heard.wav",
                    pushed_file = std::string(keep) + "/pushed.wav";
  const std::vector<int16_t> tune = hvp::test::music_pcm(6 * 44100);
  const std::string tune_size = std::to_string(hvp::test::make_wav(tune, 44100, 2).size());
  // w TEXT: until TEXT is in the output; upto COND: until the shell test holds.
  const std::string helpers = "upto() { n=0; until eval \"$1\"; do n=$((n+1)); [ $n -ge 1200 ] && break; sleep 0.1; done; }; "
                              "w() { upto \"grep -qF -- '$1' " + out_file + "\"; }; ";
  // The push goes while the bonding's link is still up: btvirt relays a
  // link by the handle its sender knows it by, so two links at once (one
  // to B, one to C) would cross; B's link goes down before C is connected.
  const std::string session =
      helpers + "w 'demo: try:'; echo discover; w 'discovery complete'; echo 'bond 00:AA:01:01:00:42'; "
      "w 'PIN for 00:AA:01:01:00:42 (empty refuses)'; echo 0000; w 'bonded 00:AA:01:01:00:42'; "
      "echo 'opp push 00:AA:01:01:00:42 tune.wav'; w 'opp closed'; "
      "f=\"$(sed -n 's/^demo: what is pushed to B .* lands in //p' " + out_file + ")/tune.wav\"; "
      "upto '[ \"$(stat -c %s \"$f\" 2>/dev/null)\" = " + tune_size + " ]'; cp \"$f\" " + pushed_file + "; "
      "w 'DTUN_SIG_DM_LINK_DOWN 00:AA:01:01:00:42'; echo devices; w '\"hvpd peer\" bonded key type'; "
      "echo 'av connect 00:AA:01:02:00:42 --yes'; w 'av open 00:AA:01:02:00:42 status'; "
      "echo 'av play tune.wav'; w 'av suspend 00:AA:01:02:00:42 status'; "
      "h=\"$(sed -n 's/^demo: the headset C is [^;]*; what it hears goes to //p' " + out_file + ")\"; "
      "upto 'grep -q \"^wav frames=\" \"${h%/*}/headset_out.txt\"'; cp \"$h\" " + heard_file + "; echo quit";
  const auto r = hvp::test::run_host(
      {"sh", "-c", "(" + session + ") | " + demo + " " + bin + " " + ctl + " 2>&1 | tee " + out_file},
      std::chrono::seconds(540));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("the peer B (\"hvpd peer\") is 00:AA:01:01:00:42 and discoverable"), std::string::npos) << out;
  EXPECT_NE(out.find("00:AA:01:01:00:42 class 0x5A020C rssi "), std::string::npos) << out;
  EXPECT_NE(out.find("name \"hvpd peer\""), std::string::npos) << out;
  EXPECT_NE(out.find("bonded 00:AA:01:01:00:42 key type "), std::string::npos) << out;
  EXPECT_NE(out.find("link up 00:AA:01:01:00:42"), std::string::npos) << out;
  EXPECT_NE(out.find("00:AA:01:01:00:42 class 0x5A020C name \"hvpd peer\" bonded key type"), std::string::npos) << out;
  EXPECT_NE(out.find("opp pushed tune.wav status 0"), std::string::npos) << out;
  // The headset: connected, played to, and what it heard is the tune.
  EXPECT_NE(out.find("the headset C is 00:AA:01:02:00:42; what it hears goes to "), std::string::npos) << out;
  EXPECT_NE(out.find("av open 00:AA:01:02:00:42 status 0 path /data/inc_data_path"), std::string::npos) << out;
  EXPECT_NE(out.find("av played 1058400 bytes"), std::string::npos) << out;
  EXPECT_NE(out.find("av suspend 00:AA:01:02:00:42 status 0"), std::string::npos) << out;
  const hvp::test::WavPcm heard = hvp::test::parse_wav(sbc_test::read_file(heard_file));
  ASSERT_EQ(heard.rate, 44100u) << "no WAV from the headset\n" << out;
  ASSERT_EQ(heard.channels, 2u);
  // All of it, but for the buffers drained before the stream started and
  // those in the path at the end; then the tune, from a whole buffer on.
  EXPECT_GE(heard.samples.size(), tune.size() * 8 / 10);
  double best = -1e9;
  long lag = -1;
  for (size_t k = 0; k <= 6; ++k) {
    const std::vector<int16_t> from(tune.begin() + static_cast<long>(k * 2560 * 2), tune.end());
    const hvp::test::Match m = hvp::test::match(from, heard.samples, 1000);
    if (m.snr_db > best) {
      best = m.snr_db;
      lag = m.lag;
    }
  }
  EXPECT_EQ(lag, 73) << "the codec's delay";
  EXPECT_GE(best, 20.0);
  // B serves object push: the tune pushed to it is in its inbox, whole.
  EXPECT_NE(out.find("demo: what is pushed to B (opp push 00:AA:01:01:00:42 FILE) lands in "), std::string::npos) << out;
  EXPECT_EQ(sbc_test::read_file(pushed_file), hvp::test::make_wav(tune, 44100, 2)) << out;
}

// As a user types scripts/run's last command into an interactive shell with
// job control on a terminal: the prompt answers (the shell gave the terminal
// to the demonstration's group, whose prompt runs in a group of its own),
// discover lists the peer, and after quit the shell has its terminal back.
TEST(DemoBtvirt, ThePromptAnswersInAShellWithJobControl) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const auto [bin, demo, ctl] = demo_tree();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_TRUE(fs::exists(demo) && fs::exists(ctl));
  hvp::test::Terminal t({"bash", "--norc", "--noprofile", "-i"}, {{"TERM", "xterm"}, {"PS1", "user$ "}});
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait("user$ ")) << t.out();
  t.type("set -m; " + demo + " " + bin + " " + ctl + "; echo \"demo ended $?\"\r");
  ASSERT_TRUE(t.wait("hvpctl> ", 1, std::chrono::seconds(180))) << t.out();
  t.mark();
  t.type("discover\r");
  EXPECT_TRUE(t.wait("00:AA:01:01:00:42 class 0x5A020C", 1, std::chrono::seconds(90))) << t.out();
  EXPECT_TRUE(t.wait("hvpctl> ", 1, std::chrono::seconds(90))) << t.out();
  t.mark();
  t.type("quit\r");
  ASSERT_TRUE(t.wait("demo ended 0", 1, std::chrono::seconds(60))) << t.out();
  // The shell reads the terminal again: a foreground command answers.
  t.mark();
  t.type("echo shell$((40 + 2))\r");
  EXPECT_TRUE(t.wait("shell42", 1, std::chrono::seconds(20))) << t.out();
  t.type("exit\r");
  EXPECT_EQ(t.exit_code(std::chrono::seconds(20)), 0) << t.out();
}

}  // namespace
