// The audio source path's cost and timing, from one run: the daemon (hvpd
// with its profiles on) streams a music-like clip to an A2DP sink peer,
// played into its PCM socket by `hvpctl av play`, on two lines side by side:
//  - fake: the scripted fake controller in pass-through to btvirt with a
//    realistic buffer set (8 ACL buffers of 1021 bytes, as common
//    controllers report; tests/support/fake_controller.h, own_acl_buffers);
//  - btvirt: a pty to btvirt (one ACL buffer of 192 bytes).
// The runs take the two lines and the floor in an order that turns each run.
//  - daemon: the CPU time of its threads (/proc/PID/task/*/schedstat, ns)
//    across the play, per second of audio streamed (encoder, ring,
//    packets, AVDTP, L2CAP, HCI: the path);
//  - wake-ups: the voluntary context switches of all the daemon's threads
//    (/proc/PID/task/*/status) across the play, per second of audio (also
//    per thread, with its CPU), beside
//    the media packets per second (counted by the fake; on btvirt from the
//    ticks and the packets per PCM buffer the codec logged);
//  - floor: one process that encodes the clip with the project's encoder
//    in process and writes each media packet (with its H4, ACL, L2CAP and
//    media headers) to a pty in one write, the CPU of those two (its own
//    clock) per second of audio;
//  - paced floor: the same work done by one thread that keeps the path's
//    pace (woken once per period, the period's PCM received from a socket),
//    beside the floor: the part of the daemon's figure that any design
//    sleeping between periods pays on this machine;
//  - sbcenc / own encoder: whole commands on the same PCM, for reference;
//  - tick lateness: how late the path's tick woke after each period
//    boundary while streaming (max and p99, from the daemon's stream line),
//    idle and with a busy thread per CPU in this process (btvirt line).
// Goals, on the fake line: daemon CPU <= 2x the floor, wake-ups per second
// <= media packets per second + 10, no underrun (none on btvirt either).
// Prints every run, the medians and the ratios; exits 1, saying which, when
// a figure is missing or a goal is missed.
//   av_stream_bench [--seconds=N] [--runs=N]     (default 20 s, 5 runs)
//   av_stream_bench --encode IN.au OUT.sbc       the own-encoder command
//   av_stream_bench --floor IN.au FRAMES_PER_PACKET   the floor command
//   av_stream_bench --paced IN.au FRAMES_PER_PACKET SECONDS   the paced floor command
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <time.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifdef HVPD_BENCH_DAEMONS
#include "bench/child_cpu.h"
#include "tests/support/fake_controller.h"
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

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A raw pty whose other end a process of its own reads and drops: the end
// to write to, -1 when there is none.
int drained_pty() {
  const int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  const int sl = open(ptsname(m), O_RDWR | O_NOCTTY);
  termios t{};
  if (sl < 0 || tcgetattr(sl, &t) != 0) return -1;
  cfmakeraw(&t);
  tcsetattr(sl, TCSANOW, &t);
  if (fork() == 0) {
    close(sl);
    char b[4096];
    while (read(m, b, sizeof b) > 0) {
    }
    _exit(0);
  }
  close(m);
  return sl;
}

// The floor: the clip encoded in process, then one write per media packet
// of `fpp` frames to a pty (its other end drained by a process of its own,
// whose CPU is no part of the figure: it is never waited for here). Prints
// the CPU seconds of the two, "encode write": the process's start and the
// file's reading are no part of the path.
int floor_cmd(const char* in, int fpp) {
  int ch = 0;
  const std::vector<int16_t> pcm = sbc_test::parse_au(sbc_test::read_file(in), &ch);
  if (pcm.empty() || ch != 2 || fpp < 1 || fpp > 15) return 1;
  const double t0 = thread_cpu();
  const std::vector<uint8_t> sbc = hvp::test::sbc_encode_joint(pcm, kBitpool);
  const double t1 = thread_cpu();
  const size_t flen = hvp::test::sbc_joint_frame_len(kBitpool);
  const int sl = drained_pty();
  if (sl < 0) return 1;
  // H4 type, ACL header, L2CAP header, media header, SBC payload header.
  constexpr size_t kHead = 1 + 4 + 4 + 12 + 1;
  std::vector<uint8_t> pkt(kHead + static_cast<size_t>(fpp) * flen);
  const size_t frames = sbc.size() / flen;
  // Packets as the codec cuts them: 20 frames a PCM buffer, fpp a packet.
  for (size_t f = 0; f < frames;) {
    const size_t in_buf = 20 - f % 20, n = std::min<size_t>(static_cast<size_t>(fpp), std::min(in_buf, frames - f));
    std::memcpy(pkt.data() + kHead, sbc.data() + f * flen, n * flen);
    if (write(sl, pkt.data(), kHead + n * flen) <= 0) return 1;
    f += n;
  }
  const double t2 = thread_cpu();
  close(sl);
  std::printf("%.6f %.6f\n", t1 - t0, t2 - t1);
  return 0;
}

// The paced floor: what one thread that keeps the path's pace costs here,
// with nothing of the stack in between. Once per period (58 ms, the
// daemon's tick) it sleeps to the period boundary, takes the period's PCM
// from a local stream socket that a writer keeps full (as the framework
// does), encodes it in process and writes its media packets of `fpp` frames
// to a pty, one write each. Prints the thread's CPU seconds and the periods:
// the floor above plus one wake-up and one receive per period, the least a
// design that sleeps between periods pays.
int paced_cmd(const char* in, int fpp, int seconds) {
  int ch = 0;
  const std::vector<int16_t> pcm = sbc_test::parse_au(sbc_test::read_file(in), &ch);
  constexpr size_t kBuf = 10240;  // one period of 44.1 kHz 16-bit stereo
  if (pcm.size() * 2 < kBuf || ch != 2 || fpp < 1 || fpp > 15 || seconds < 1) return 1;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 1;
  const int sl = drained_pty();
  if (sl < 0) return 1;
  std::thread writer([&] {
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    const size_t n = pcm.size() * 2;
    for (size_t at = 0;;) {
      const ssize_t k = send(sv[0], bytes + at, n - at, MSG_NOSIGNAL);
      if (k <= 0) return;
      at = (at + static_cast<size_t>(k)) % n;
    }
  });
  sched_param sp{};
  sp.sched_priority = 13;  // as the daemon's tick, where the right is given
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp);
  SBC_ENC_PARAMS e{};
  hvp::test::sbc_joint_init(&e, kBitpool);
  const size_t flen = hvp::test::sbc_joint_frame_len(kBitpool);
  constexpr size_t kHead = 1 + 4 + 4 + 12 + 1;
  std::vector<uint8_t> pkt(kHead + static_cast<size_t>(fpp) * flen);
  std::vector<int16_t> buf(kBuf / 2);
  constexpr int64_t kPeriodNs = 58049846;
  const int periods = static_cast<int>(static_cast<int64_t>(seconds) * 1000000000 / kPeriodNs);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t due = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + kPeriodNs;
  auto own_cpu = [] {
    timespec c{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c);  // this thread alone, not the writer's
    return static_cast<double>(c.tv_sec) + static_cast<double>(c.tv_nsec) * 1e-9;
  };
  const double t0 = own_cpu();
  for (int i = 0; i < periods; ++i, due += kPeriodNs) {
    const timespec ts{static_cast<time_t>(due / 1000000000), static_cast<long>(due % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    auto* into = reinterpret_cast<uint8_t*>(buf.data());
    for (size_t got = 0; got < kBuf;) {
      const ssize_t k = recv(sv[1], into + got, kBuf - got, 0);
      if (k <= 0) return 1;
      got += static_cast<size_t>(k);
    }
    for (int f = 0; f < 20;) {
      const int n = std::min(fpp, 20 - f);
      e.ps16PcmBuffer = buf.data() + static_cast<size_t>(f) * 256;
      e.pu8Packet = pkt.data() + kHead;
      e.u8NumFramesPerCall = static_cast<uint8_t>(n);
      SBC_Encoder(&e);
      if (write(sl, pkt.data(), kHead + static_cast<size_t>(n) * flen) <= 0) return 1;
      f += n;
    }
  }
  const double t1 = own_cpu();
  shutdown(sv[1], SHUT_RDWR);
  writer.join();
  close(sl);
  std::printf("%.6f %d\n", t1 - t0, periods);
  return 0;
}

using bench::run_child;

// Per thread of a process: voluntary context switches (each a sleep the
// thread was woken from) and time on a CPU in ns (schedstat), by thread id.
struct ThreadFigures {
  long wakes = 0;
  double cpu_s = 0;
};
std::map<long, ThreadFigures> proc_threads(pid_t pid) {
  std::map<long, ThreadFigures> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    ThreadFigures& t = out[std::atol(e->d_name)];
    std::ifstream f(dir + "/" + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) t.wakes = std::atol(line.c_str() + 24);
    std::ifstream ss(dir + "/" + e->d_name + "/schedstat");
    double ns = 0;
    if (ss >> ns) t.cpu_s = ns * 1e-9;
  }
  closedir(d);
  return out;
}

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
  double wakes_per_s = -1, pkts_per_s = -1;
  std::string by_thread;  // wake-ups and CPU per second of the busiest threads, in thread order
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


// One line's daemon and sink, connected and ready to stream.
struct Rig {
  std::unique_ptr<hvp::test::Sandbox> sbx;
  std::unique_ptr<hvp::test::FakeController> fc;
  Node* a = nullptr;
  Process* d = nullptr;
  std::atomic<long> media{0};  // the fake's count of media-sized ACL packets from the daemon
  int fpp = 0;                 // frames per media packet, from the codec's log
  std::string wav;
};

// Frames per packet from the last "### mtu M, L bytes/frame" line, as the
// codec computes them (0 when not logged).
int logged_fpp(const std::string& log) {
  const size_t at = log.rfind("### mtu ");
  int mtu = 0, flen = 0;
  if (at == std::string::npos || std::sscanf(log.c_str() + at, "### mtu %d, %d bytes/frame", &mtu, &flen) != 2 ||
      flen <= 0 || mtu <= 1)
    return 0;
  return 15 * flen <= mtu - 1 ? 15 : std::max(1, (mtu - 1) / flen);
}

// Brings up the daemon on its line and the sink, connects them and writes
// the clip; "" when ready, else why not (the sandbox's logs printed).
std::string set_up(Rig* r, bool fake, const std::string& hvpd, const std::string& ctl, const std::string& sink,
                   const std::vector<int16_t>& pcm) {
  r->sbx = std::make_unique<hvp::test::Sandbox>(fake ? "av-bench-fake" : "av-bench-btvirt");
  hvp::test::NodeOptions no;
  no.controller = !fake;
  Node* a = r->sbx->ok() ? r->sbx->add_node(no) : nullptr;
  Node* b = a != nullptr ? r->sbx->add_node() : nullptr;
  if (b == nullptr) return "no sandbox: " + r->sbx->error();
  r->a = a;
  // A: the phone with its profiles on, the stream line logged (API level),
  // no capture (its writing is no part of the path).
  for (const char* dir : {"/data/property", "/dev", "/mnt/sdcard", "/data/misc/bluetoothd"})
    fs::create_directories(a->path(dir));
  std::ofstream(a->path("/data/property/service.qlmr.bt.activation")) << "1";
  std::ofstream(a->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "3";
  std::ofstream(a->path("/dev/uinput")).flush();
  hvp::test::chown_tree(a->root());
  if (fake) {
    hvp::test::FakeControllerOptions fo = hvp::test::fake_line(*r->sbx, a);
    fo.own_acl_buffers = true;  // 8 x 1021, the options' defaults
    fo.max_record = 0;          // nothing kept: the count below is all the bench needs
    fo.on_packet = [r](const hvp::test::FakePacket& p) {
      if (p.to_controller && p.type == hvp::test::h4::kAcl && (p.handle() & 0x3000) == 0x2000 &&
          p.payload().size() > 100)
        r->media.fetch_add(1);
    };
    r->fc = std::make_unique<hvp::test::FakeController>(fo);
    if (!r->fc->ok()) return "fake controller: " + r->fc->error();
  } else if (!hvp::test::open_pty_to_all(a).empty()) {
    return "no line for the daemon";
  }
  r->d = hvp::test::spawn_hvpd(a, hvpd);
  if (r->d == nullptr || !hvp::test::wait_log(r->d, "btui_av_callback 1", 60000ms)) return "the daemon did not come up";
  hvp::test::ScriptedPeer snk = hvp::test::start_scripted_peer(b, sink, "sink", "AVDT_PEER_OUT", {}, "AVDT_PEER_CMD");
  if (snk.proc == nullptr || !hvpd_test::wait_until([&] { return snk.has("addr ") && snk.has("up"); }, 60s))
    return "the sink did not come up";
  {
    const int fd = open(snk.fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 || write(fd, "sinks sbc\n", 10) != 10) return "the sink takes no command";
    close(fd);
  }
  if (!snk.wait_for("record rc=0", 30000ms)) return "the sink has no record";
  std::string addr;
  const std::string hex = snk.after("addr ").substr(0, 12);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) addr += (addr.empty() ? "" : ":") + hex.substr(i, 2);
  auto conn = hvp::test::run_ctl(a, {ctl, "av", "connect", addr, "--yes"}, "av-connect", 120000ms);
  if (conn.first != 0) return "av connect: " + conn.second;
  r->wav = a->path("/clip.wav");
  if (!sbc_test::write_file(r->wav, hvp::test::make_wav(pcm, 44100, 2))) return "cannot write the clip";
  hvp::test::chown_tree(a->root());
  return {};
}

std::string stream_once(Rig* r, const std::string& ctl, double audio_s, Stream* s) {
  const size_t log_at = r->d->log().size();
  const double c0 = proc_cpu(r->d->pid());
  const auto t0 = proc_threads(r->d->pid());
  const long m0 = r->media.load();
  const auto res = hvp::test::run_ctl(r->a, {ctl, "av", "play", r->wav}, "av-play", 300000ms);
  const double c1 = proc_cpu(r->d->pid());
  const auto t1 = proc_threads(r->d->pid());
  const long m1 = r->media.load();
  if (res.first != 0 || res.second.find("av played") == std::string::npos) return "av play: " + res.second;
  if (c0 < 0 || c1 < 0 || t0.empty() || t1.empty()) return "the daemon's CPU time or switches could not be read";
  // Per thread, at ns resolution (a thread gone during the play would be
  // missing: the stream's threads live as long as the stream is open).
  double cpu = 0;
  long wakes = 0;
  struct Per {
    long wakes;
    double cpu_s;
  };
  std::vector<Per> per;
  for (const auto& [tid, b] : t1) {
    const auto a = t0.find(tid);
    const ThreadFigures z{};
    const ThreadFigures& x = a != t0.end() ? a->second : z;
    cpu += b.cpu_s - x.cpu_s;
    wakes += b.wakes - x.wakes;
    per.push_back({b.wakes - x.wakes, b.cpu_s - x.cpu_s});
  }
  s->cpu_per_s = std::max(cpu, 0.0) / audio_s;
  s->wakes_per_s = static_cast<double>(wakes) / audio_s;
  for (const Per& t : per) {
    if (t.wakes < audio_s && t.cpu_s * 1000 < 0.05 * audio_s) continue;
    char one[48];
    std::snprintf(one, sizeof one, "%s%ld (%.2f ms/s)", s->by_thread.empty() ? "" : ", ",
                  static_cast<long>(t.wakes / audio_s), 1000 * t.cpu_s / audio_s);
    s->by_thread += one;
  }

  std::string log;
  if (!hvpd_test::wait_until([&] { return parse_stream_line(log = r->d->log(), log_at, s); }, 10s))
    return "no stream line in the daemon's log";
  r->fpp = logged_fpp(log);
  if (r->fpp == 0) return "no codec line (### mtu) in the daemon's log";
  if (r->fc != nullptr) {
    s->pkts_per_s = static_cast<double>(m1 - m0) / audio_s;
  } else {
    s->pkts_per_s = static_cast<double>(s->ticks) * ((20 + r->fpp - 1) / r->fpp) / audio_s;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--encode") == 0) return encode_cmd(argv[2], argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "--floor") == 0) return floor_cmd(argv[2], std::atoi(argv[3]));
  if (argc == 5 && std::strcmp(argv[1], "--paced") == 0)
    return paced_cmd(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  int seconds = 20, runs = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--seconds=", 10) == 0) {
      seconds = std::max(2, std::atoi(argv[i] + 10));
    } else if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = std::max(1, std::atoi(argv[i] + 7));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--seconds=N] [--runs=N] | --encode IN.au OUT.sbc | --floor IN.au FRAMES_PER_PACKET | "
                   "--paced IN.au FRAMES_PER_PACKET SECONDS\n",
                   argv[0]);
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

  // The clip: a WAV for the daemons, the same PCM as .au for the encoders.
  const size_t frames = static_cast<size_t>(seconds) * 44100 / 2560 * 2560;  // whole PCM buffers
  const double audio_s = static_cast<double>(frames) / 44100;
  const std::vector<int16_t> pcm = hvp::test::music_pcm(frames);
  Rig fake_rig, bv_rig;
  for (auto [r, fake] : {std::pair{&fake_rig, true}, std::pair{&bv_rig, false}}) {
    if (const std::string why = set_up(r, fake, hvpd, ctl, sink, pcm); !why.empty())
      return fail(std::string(fake ? "fake line: " : "btvirt line: ") + why, r->sbx.get());
  }
  const std::string au = fake_rig.sbx->dir() + "/clip.au", out_sbc = fake_rig.sbx->dir() + "/out.sbc";
  if (!sbc_test::write_file(au, sbc_test::make_au(pcm, 44100, 2))) return fail("cannot write the clip");
  const std::vector<std::string> sbcenc = {"sbcenc", "-j", "-B", "16", "-s", "8", "-b", std::to_string(kBitpool), au};
  const std::vector<std::string> own = {self.string(), "--encode", au, out_sbc};

  std::printf("audio path: %.2f s clip, bitpool %u, %d runs, load %s", audio_s, kBitpool, runs,
              hvpd_test::read_file("/proc/loadavg").c_str());
  std::printf("CPU in ms per second of audio, wake-ups and media packets per second; fake: 8 x 1021 ACL buffers, "
              "btvirt: 1 x 192\n");
  std::printf("%-4s %7s %7s %7s | %7s %6s %6s %4s | %7s %6s %6s %4s %8s %8s\n", "run", "sbcenc", "own", "floor",
              "fake", "wakes", "pkts", "und", "btvirt", "wakes", "pkts", "und", "late max", "late p99");
  std::vector<double> t_sbcenc, t_own, t_floor, t_enc, t_wr, t_paced, late_max, late_p99;
  std::vector<double> f_cpu, f_wake, f_pkts, f_ratio, b_cpu, b_wake, b_pkts, b_ratio;
  long f_under = 0, b_under = 0;
  for (int i = 0; i < runs; ++i) {
    const double ts = run_child(sbcenc), to = run_child(own);
    if (ts < 0 || to < 0) return fail(ts < 0 ? "sbcenc failed" : "the own encoder failed");
    // The floor and the two lines, in an order that turns each run.
    Stream sf, sb;
    double tf = -1, tp = -1;
    for (int k = 0; k < 3; ++k) {
      switch ((i + k) % 3) {
        case 0:
          if (const std::string why = stream_once(&fake_rig, ctl, audio_s, &sf); !why.empty())
            return fail("fake line: " + why, fake_rig.sbx.get());
          break;
        case 1:
          if (const std::string why = stream_once(&bv_rig, ctl, audio_s, &sb); !why.empty())
            return fail("btvirt line: " + why, bv_rig.sbx.get());
          break;
        default: {
          // The fake line's packet size (known once it has streamed; the
          // codec's first open on either line logs it).
          int fpp = fake_rig.fpp != 0 ? fake_rig.fpp : logged_fpp(fake_rig.d->log());
          if (fpp == 0) fpp = logged_fpp(bv_rig.d->log());
          if (fpp == 0) return fail("no codec line (### mtu) in the daemons' logs");
          const std::string out = fake_rig.sbx->dir() + "/floor.txt";
          double enc = -1, wr = -1;
          if (run_child({self.string(), "--floor", au, std::to_string(fpp)}, out) < 0 ||
              std::sscanf(hvpd_test::read_file(out).c_str(), "%lf %lf", &enc, &wr) != 2)
            return fail("the floor command failed");
          tf = enc + wr;
          t_enc.push_back(enc / audio_s);
          t_wr.push_back(wr / audio_s);
          double pc = -1;
          int periods = 0;
          const int paced_s = std::min(seconds, 10);
          if (run_child({self.string(), "--paced", au, std::to_string(fpp), std::to_string(paced_s)}, out) < 0 ||
              std::sscanf(hvpd_test::read_file(out).c_str(), "%lf %d", &pc, &periods) != 2 || periods <= 0)
            return fail("the paced floor command failed");
          tp = pc / (periods * 0.058049846);
        }
      }
    }
    t_sbcenc.push_back(ts / audio_s);
    t_own.push_back(to / audio_s);
    t_floor.push_back(tf / audio_s);
    t_paced.push_back(tp);
    f_cpu.push_back(sf.cpu_per_s);
    f_wake.push_back(sf.wakes_per_s);
    f_pkts.push_back(sf.pkts_per_s);
    f_ratio.push_back(sf.cpu_per_s / (tf / audio_s));
    b_cpu.push_back(sb.cpu_per_s);
    b_wake.push_back(sb.wakes_per_s);
    b_pkts.push_back(sb.pkts_per_s);
    b_ratio.push_back(sb.cpu_per_s / (tf / audio_s));
    f_under += sf.underruns;
    b_under += sb.underruns;
    late_max.push_back(static_cast<double>(sb.late_max_us));
    late_p99.push_back(static_cast<double>(sb.late_p99_us));
    std::printf("%-4d %7.2f %7.2f %7.3f | %7.2f %6.1f %6.1f %4ld | %7.2f %6.1f %6.1f %4ld %5ld us %5ld us\n", i,
                1000 * ts / audio_s, 1000 * to / audio_s, 1000 * tf / audio_s, 1000 * sf.cpu_per_s, sf.wakes_per_s,
                sf.pkts_per_s, sf.underruns, 1000 * sb.cpu_per_s, sb.wakes_per_s, sb.pkts_per_s, sb.underruns,
                sb.late_max_us, sb.late_p99_us);
    std::printf("     wake-ups per second and CPU by thread (those above 1/s or 0.05 ms/s, thread order): fake %s; "
                "btvirt %s\n",
                sf.by_thread.c_str(), sb.by_thread.c_str());
    std::printf("     paced floor %.3f ms/s (fake line %.2fx it)\n", 1000 * tp, sf.cpu_per_s / tp);
  }
  // Under load: a busy thread per CPU, for the length of each play (btvirt line).
  const unsigned n_load = std::max(1u, std::thread::hardware_concurrency());
  std::printf("btvirt line with %u busy threads:\n", n_load);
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
    const std::string why = stream_once(&bv_rig, ctl, audio_s, &s);
    on = false;
    for (std::thread& t : load) t.join();
    if (!why.empty()) return fail(why, bv_rig.sbx.get());
    l_max.push_back(static_cast<double>(s.late_max_us));
    l_p99.push_back(static_cast<double>(s.late_p99_us));
    std::printf("%-4d btvirt %7.2f ms/s, underruns %ld, late max %ld us, p99 %ld us\n", i, 1000 * s.cpu_per_s,
                s.underruns, s.late_max_us, s.late_p99_us);
  }
  const double ms = median(t_sbcenc), mo = median(t_own), mf = median(t_floor);
  const double fc = median(f_cpu), fw = median(f_wake), fp = median(f_pkts), bc = median(b_cpu), bw = median(b_wake),
               bp = median(b_pkts);
  std::printf("medians: sbcenc %.2f ms/s, own encoder %.2f ms/s (whole commands); floor %.3f ms/s (own encoder in "
              "process %.3f + one write per media packet %.3f)\n",
              1000 * ms, 1000 * mo, 1000 * mf, 1000 * median(t_enc), 1000 * median(t_wr));
  std::printf("paced floor %.3f ms/s: one thread woken once per period that receives, encodes and writes the "
              "period (the floor plus %.3f ms/s of sleeping and waking to the pace)\n",
              1000 * median(t_paced), 1000 * (median(t_paced) - mf));
  std::printf("fake line (8 x 1021): daemon %.2f ms/s, %.2fx the floor (median of the per-run ratios %.2f); "
              "wake-ups %.1f/s for %.1f media packets/s; underruns %ld; %.2fx the paced floor\n",
              1000 * fc, fc / mf, median(f_ratio), fw, fp, f_under, fc / median(t_paced));
  std::printf("btvirt line (1 x 192): daemon %.2f ms/s, %.2fx the floor (median of the per-run ratios %.2f); "
              "wake-ups %.1f/s for %.1f media packets/s; underruns %ld\n",
              1000 * bc, bc / mf, median(b_ratio), bw, bp, b_under);
  std::printf("tick lateness: idle max %.0f us (worst run), p99 %.0f us (median); under load max %.0f us (worst run), "
              "p99 %.0f us (median)\n",
              *std::max_element(late_max.begin(), late_max.end()), median(late_p99),
              *std::max_element(l_max.begin(), l_max.end()), median(l_p99));
  std::string missed;
  if (!(fc <= 2 * mf)) missed += "; fake line: daemon CPU above 2x the floor";
  if (!(fw <= fp + 10)) missed += "; fake line: wake-ups per second above media packets per second + 10";
  if (f_under != 0) missed += "; fake line: underruns";
  if (b_under != 0) missed += "; btvirt line: underruns";
  if (!missed.empty()) {
    std::fprintf(stderr, "av_stream_bench: goals missed%s\n", missed.c_str());
    return 1;
  }
  std::printf("every goal met\n");
  return 0;
}
#else
int main() {
  std::fprintf(stderr, "av_stream_bench: no figures: built without the test helpers (configure with HVPD_TESTS=ON)\n");
  return 1;
}
#endif
