// The audio source path's cost and timing, from one run: the daemon (hvpd
// with its profiles on) streams a music-like clip to an A2DP sink peer over
// btvirt, played into its PCM socket by `hvpctl av play`; the same PCM is
// encoded by sbcenc and by this program's own encoder mode, each a whole
// command on the same file, in an order that turns each run.
//  - daemon: its utime + stime from /proc across the play, per second of
//    audio streamed (encoder, ring, packets, AVDTP, L2CAP, HCI: the path);
//  - sbcenc / own encoder: the child's CPU time (rusage) per second of audio,
//    start-up and file reading included, bitpool 35, joint stereo, 16 blocks,
//    8 subbands, as the path encodes;
//  - tick lateness: how late the path's tick woke after each period
//    boundary while streaming (max and p99, from the daemon's stream line),
//    idle and with a busy thread per CPU in this process.
// Prints every run, the medians and the ratios of the medians; exits 1,
// saying why, when a figure is missing.
//   av_stream_bench [--seconds=N] [--runs=N]     (default 20 s, 5 runs)
//   av_stream_bench --encode IN.au OUT.sbc       the own-encoder command
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef HVPD_BENCH_DAEMONS
#include "bench/child_cpu.h"
#include "tests/support/pcm_audio.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;

constexpr uint16_t kBitpool = 35;

int encode_cmd(const char* in, const char* out) {
  int ch = 0;
  const std::vector<int16_t> pcm = sbc_test::parse_au(sbc_test::read_file(in), &ch);
  if (pcm.empty() || ch != 2) return 1;
  return sbc_test::write_file(out, hvp::test::sbc_encode_joint(pcm, kBitpool)) ? 0 : 1;
}

using bench::run_child;

// utime + stime of a process, in seconds (-1 when gone).
double proc_cpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const size_t close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::vector<std::string> fields;
  size_t at = close_paren + 2;
  while (at < s.size()) {
    const size_t sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  // Fields after the name start at state (3); utime is 14, stime 15.
  if (fields.size() < 13) return -1;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Stream {
  double cpu_per_s = -1;  // daemon CPU seconds per second of audio
  long underruns = -1, ticks = -1, late_max_us = -1, late_p99_us = -1;
};

// The figures of the last stream line in the daemon's log.
bool parse_stream_line(const std::string& log, size_t from, Stream* s) {
  const size_t at = log.rfind("### stream: ");
  if (at == std::string::npos || at < from) return false;
  return std::sscanf(log.c_str() + at, "### stream: underruns %ld, ticks %ld, tick late max %ld us, p99 %ld us",
                     &s->underruns, &s->ticks, &s->late_max_us, &s->late_p99_us) == 4;
}

int fail(const std::string& why, const hvp::test::Sandbox* sbx = nullptr) {
  std::fprintf(stderr, "av_stream_bench: no figures: %s\n", why.c_str());
  if (sbx != nullptr) std::fprintf(stderr, "%s", sbx->logs().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--encode") == 0) return encode_cmd(argv[2], argv[3]);
  int seconds = 20, runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::max(2, std::atoi(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      std::fprintf(stderr, "usage: %s [--seconds=N] [--runs=N] | --encode IN.au OUT.sbc\n", argv[0]);
      return 2;
    }
  }
  const fs::path self = fs::read_symlink("/proc/self/exe");
  const fs::path tree = self.parent_path().parent_path();
  const std::string hvpd = (tree / "runtime" / "main" / "hvpd").string(), ctl = (tree / "tools" / "hvpctl").string(),
                    sink = (tree / "tests" / "support" / "avdt_peer").string();
  for (const std::string& p : {hvpd, ctl, sink})
    if (!fs::exists(p)) return fail(p + " not built");
  if (hvp::test::find_in_path("sbcenc").empty()) return fail("sbcenc missing (apt-get install sbc-tools)");
  if (const std::string& why = hvp::test::Sandbox::unavailable_reason(); !why.empty()) return fail(why);

  hvp::test::Sandbox sbx("av-bench");
  Node* a = sbx.ok() ? sbx.add_node() : nullptr;
  Node* b = a != nullptr ? sbx.add_node() : nullptr;
  if (b == nullptr) return fail("no sandbox: " + sbx.error());
  // A: the phone with its profiles on, the stream line logged (API level),
  // no capture (its writing is no part of the path).
  for (const char* d : {"/data/property", "/dev", "/mnt/sdcard", "/data/misc/bluetoothd"}) fs::create_directories(a->path(d));
  std::ofstream(a->path("/data/property/service.qlmr.bt.activation")) << "1";
  std::ofstream(a->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "3";
  std::ofstream(a->path("/dev/uinput")).flush();
  hvp::test::chown_tree(a->root());
  if (!hvp::test::open_pty_to_all(a).empty()) return fail("no line for the daemon", &sbx);
  Process* d = hvp::test::spawn_hvpd(a, hvpd);
  if (d == nullptr || !hvp::test::wait_log(d, "btui_av_callback 1", 60000ms)) return fail("the daemon did not come up", &sbx);
  hvp::test::ScriptedPeer snk = hvp::test::start_scripted_peer(b, sink, "sink", "AVDT_PEER_OUT", {}, "AVDT_PEER_CMD");
  if (snk.proc == nullptr || !hvpd_test::wait_until([&] { return snk.has("addr ") && snk.has("up"); }, 60s))
    return fail("the sink did not come up", &sbx);
  {
    const int fd = open(snk.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || write(fd, "sinks sbc\n", 10) != 10) return fail("the sink takes no command", &sbx);
    close(fd);
  }
  if (!snk.wait_for("record rc=0", 30000ms)) return fail("the sink has no record", &sbx);
  std::string addr;
  const std::string hex = snk.after("addr ").substr(0, 12);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) addr += (addr.empty() ? "" : ":") + hex.substr(i, 2);
  auto conn = hvp::test::run_ctl(a, {ctl, "av", "connect", addr, "--yes"}, "av-connect", 120000ms);
  if (conn.first != 0) return fail("av connect: " + conn.second, &sbx);

  // The clip: a WAV for the daemon, the same PCM as .au for the encoders.
  const size_t frames = static_cast<size_t>(seconds) * 44100 / 2560 * 2560;  // whole PCM buffers
  const double audio_s = static_cast<double>(frames) / 44100;
  const std::vector<int16_t> pcm = hvp::test::music_pcm(frames);
  const std::string wav = a->path("/clip.wav"), au = sbx.dir() + "/clip.au", out_sbc = sbx.dir() + "/out.sbc";
  if (!sbc_test::write_file(wav, hvp::test::make_wav(pcm, 44100, 2)) ||
      !sbc_test::write_file(au, sbc_test::make_au(pcm, 44100, 2)))
    return fail("cannot write the clip");
  hvp::test::chown_tree(a->root());
  const std::vector<std::string> sbcenc = {"sbcenc", "-j", "-B", "16", "-s", "8", "-b", std::to_string(kBitpool), au};
  const std::vector<std::string> own = {self.string(), "--encode", au, out_sbc};

  auto stream_once = [&](Stream* s) -> std::string {
    const size_t log_at = d->log().size();
    const double c0 = proc_cpu(d->pid());
    const auto r = hvp::test::run_ctl(a, {ctl, "av", "play", wav}, "av-play", 300000ms);
    const double c1 = proc_cpu(d->pid());
    if (r.first != 0 || r.second.find("av played") == std::string::npos) return "av play: " + r.second;
    if (c0 < 0 || c1 < 0) return "the daemon's CPU time could not be read";
    s->cpu_per_s = (c1 - c0) / audio_s;
    std::string log;
    if (!hvpd_test::wait_until([&] { return parse_stream_line(log = d->log(), log_at, s); }, 10s))
      return "no stream line in the daemon's log";
    return {};
  };

  std::printf("audio path: %.2f s clip, bitpool %u, %d runs (CPU ms per second of audio)\n", audio_s, kBitpool, runs);
  std::printf("%-4s %10s %10s %10s %10s %9s %9s\n", "run", "sbcenc", "own enc", "daemon", "underruns", "late max", "late p99");
  std::vector<double> t_sbcenc, t_own, t_daemon, late_max, late_p99;
  for (int i = 0; i < runs; ++i) {
    double ts = -1, to = -1;
    if (i % 2 == 0) {
      ts = run_child(sbcenc);
      to = run_child(own);
    } else {
      to = run_child(own);
      ts = run_child(sbcenc);
    }
    if (ts < 0 || to < 0) return fail(ts < 0 ? "sbcenc failed" : "the own encoder failed");
    Stream s;
    if (const std::string why = stream_once(&s); !why.empty()) return fail(why, &sbx);
    t_sbcenc.push_back(ts / audio_s);
    t_own.push_back(to / audio_s);
    t_daemon.push_back(s.cpu_per_s);
    late_max.push_back(static_cast<double>(s.late_max_us));
    late_p99.push_back(static_cast<double>(s.late_p99_us));
    std::printf("%-4d %10.2f %10.2f %10.2f %10ld %7ld us %7ld us\n", i, 1000 * ts / audio_s, 1000 * to / audio_s,
                1000 * s.cpu_per_s, s.underruns, s.late_max_us, s.late_p99_us);
  }
  // Under load: a busy thread per CPU, for the length of each play.
  const unsigned n_load = std::max(1u, std::thread::hardware_concurrency());
  std::printf("with %u busy threads:\n", n_load);
  std::vector<double> l_max, l_p99;
  for (int i = 0; i < runs; ++i) {
    std::atomic<bool> on{true};
    std::vector<std::thread> load;
    for (unsigned k = 0; k < n_load; ++k)
      load.emplace_back([&on] {
        volatile uint64_t x = 1;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        while (on.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < end)
          for (int j = 0; j < 100000; ++j) x = x * 6364136223846793005ull + 1;
      });
    Stream s;
    const std::string why = stream_once(&s);
    on = false;
    for (std::thread& t : load) t.join();
    if (!why.empty()) return fail(why, &sbx);
    l_max.push_back(static_cast<double>(s.late_max_us));
    l_p99.push_back(static_cast<double>(s.late_p99_us));
    std::printf("%-4d %10s %10s %10.2f %10ld %7ld us %7ld us\n", i, "", "", 1000 * s.cpu_per_s, s.underruns,
                s.late_max_us, s.late_p99_us);
  }
  const double ms = median(t_sbcenc), mo = median(t_own), md = median(t_daemon);
  std::printf("medians: sbcenc %.2f ms/s, own encoder %.2f ms/s (%.2fx sbcenc), daemon streaming %.2f ms/s (%.2fx sbcenc)\n",
              1000 * ms, 1000 * mo, mo / ms, 1000 * md, md / ms);
  std::printf("tick lateness: idle max %.0f us (worst run), p99 %.0f us (median); under load max %.0f us (worst run), "
              "p99 %.0f us (median)\n",
              *std::max_element(late_max.begin(), late_max.end()), median(late_p99),
              *std::max_element(l_max.begin(), l_max.end()), median(l_p99));
  return 0;
}
#else
int main() {
  std::fprintf(stderr, "av_stream_bench: no figures: built without the test helpers (configure with HVPD_TESTS=ON)\n");
  return 1;
}
#endif
