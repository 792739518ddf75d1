// Channel throughput and host CPU per MB between two daemons on the emulated
// air, each behind the same H4 relay (tests/support's loss shim): basic mode,
// ERTM without loss and ERTM with 5 % of the channel frames lost on the way
// up to each host. Each side sends 1 MB; the time runs from the first side's
// open to the last side's done, and the CPU is both daemons' user + system
// time over that span (read from /proc at the two moments the progress files
// show them). Needs root and the test helpers (a tree built with the tests);
// without them the cases are skipped.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#ifdef HVPD_BENCH_DAEMONS
#include "tests/support/sandbox.h"
#endif

namespace {

// Sent by each side, so a run moves twice this amount.
constexpr uint32_t kBytes = 1024 * 1024;

#ifdef HVPD_BENCH_DAEMONS
namespace fs = std::filesystem;

// A missing file reads as an empty string, which lets the polls below treat it as "nothing yet".
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// This program's tree: build/X/bench/l2c_ertm_bench -> build/X.
fs::path tree() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

// utime + stime of a process, in ms.
double cpu_ms(pid_t pid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The process name stands in parentheses and may itself hold spaces or parentheses, so fields
  // are counted from the last one.
  const size_t rp = s.rfind(')');
  if (rp == std::string::npos) return 0;
  std::istringstream in(s.substr(rp + 2));
  std::string f;
  unsigned long long ut = 0, st = 0;
  // Parsing starts at the third field of the line, and i follows that numbering: 14 is user time,
  // 15 system time, both in clock ticks. At 100 ticks a second, 25 ticks become 250 ms.
  for (int i = 3; i <= 15 && (in >> f); ++i) {
    if (i == 14) ut = std::stoull(f);
    if (i == 15) st = std::stoull(f);
  }
  return static_cast<double>(ut + st) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Returns the number after the first "ms=" that follows line_start, or 0 if either is not there.
// Conversion stops at the first character that is no digit.
unsigned long long ms_of(const std::string& text, const std::string& line_start) {
  const size_t at = text.find(line_start);
  if (at == std::string::npos) return 0;
  const size_t ms = text.find("ms=", at);
  return ms == std::string::npos ? 0 : std::stoull(text.substr(ms + 3));
}

using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;

// The figures count only when error is empty. cpu is in milliseconds for both daemons together,
// and dropped is the sum over both shims.
struct Run {
  std::string error;
  double seconds = 0, cpu = 0;
  int dropped = 0;
};

// lchown changes a link itself and not its target. The iterator does not return dir, so that is
// changed separately. The empty branches take up the results: a failure does not stop the run.
void chown_tree(const std::string& dir) {
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (lchown(e.path().c_str(), hvp::test::kBluetoothUid, hvp::test::kBluetoothUid) != 0) {
    }
  }
  if (chown(dir.c_str(), hvp::test::kBluetoothUid, hvp::test::kBluetoothUid) != 0) {
  }
}

// Checks f once more after the limit, so a condition that came true during the last sleep still
// counts.
template <typename F>
bool wait_for(F f, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(step);
  }
  return f();
}

// Brings up two nodes with their shims, then the listener, then the connector that needs the
// listener's address, and follows the transfer through the text files the peers write. Any step
// that fails returns early with error set.
Run run_once(const std::string& fcr, int permille) {
  Run r;
  const fs::path peer = tree() / "tests" / "support" / "l2c_peer";
  const fs::path shim = tree() / "tests" / "support" / "h4_loss_shim";
  if (!fs::exists(peer) || !fs::exists(shim)) {
    r.error = "test helpers not built in this tree";
    return r;
  }
  if (!Sandbox::unavailable_reason().empty()) {
    r.error = Sandbox::unavailable_reason();
    return r;
  }
  Sandbox sbx("l2c-bench");
  if (!sbx.ok()) {
    r.error = sbx.error();
    return r;
  }
  Node* nodes[2];
  Process* daemons[2];
  std::string outs[2];
  for (int i = 0; i < 2; ++i) {
    hvp::test::NodeOptions no;
    // No controller from the sandbox: the shim started below provides the node's serial device.
    no.controller = false;
    Node* n = sbx.add_node(no);
    if (n == nullptr) {
      r.error = sbx.error();
      return r;
    }
    fs::create_directories(n->path("/dev"));
    fs::create_directories(n->path("/mnt/sdcard"));
    std::ofstream(n->path("/etc/bluetooth/qmx_cust.conf")) << "\n";
    hvp::test::SpawnOptions so;
    so.name = "shim";
    const std::string status = n->path("/shim_status");
    // The daemon is later started on this device path, so the shim has to report "ready" first.
    if (n->spawn({shim.string(), n->path(Node::kPtyDevice), "/tmp/bt-server-bredr", std::to_string(permille),
                  std::to_string(21 + i), status},
                 so) == nullptr ||
        !wait_for([&] { return read_file(status).find("ready") != std::string::npos; }, std::chrono::seconds(10))) {
      r.error = "shim did not start";
      return r;
    }
    // Done after the shim is ready, so that the files it created in the node are covered too.
    chown_tree(n->root());
    nodes[i] = n;
    outs[i] = n->path("/l2c_out.txt");
  }
  auto spawn = [&](int i, const std::string& role, const std::string& addr) {
    hvp::test::SpawnOptions o;
    o.name = "l2c_peer_" + role;
    o.env = {{"L2C_PEER_MODE", role}, {"L2C_PEER_OUT", outs[i]}, {"L2C_PEER_TOTAL", std::to_string(kBytes)}};
    // Basic mode is asked for by leaving the variable out.
    if (fcr != "basic") o.env.push_back({"L2C_PEER_FCR", fcr});
    if (!addr.empty()) o.env.push_back({"L2C_PEER_ADDR", addr});
    return nodes[i]->spawn({peer.string(), "-hp", Node::kPtyDevice}, o);
  };
  daemons[0] = spawn(0, "listen", "");
  if (daemons[0] == nullptr ||
      !wait_for([&] { return read_file(outs[0]).find("addr ") != std::string::npos; }, std::chrono::seconds(30))) {
    r.error = "listener did not come up";
    return r;
  }
  const std::string t = read_file(outs[0]);
  // The listener writes its address as 12 characters after "addr ", which the connector gets
  // unchanged.
  daemons[1] = spawn(1, "connect", t.substr(t.find("addr ") + 5, 12));
  if (daemons[1] == nullptr) {
    r.error = "connector did not start";
    return r;
  }
  double cpu0 = 0;
  // Either side's open is enough, as the measured span begins with the first one. The 1 ms step
  // keeps the CPU reading close to that moment.
  if (!wait_for([&] { return read_file(outs[0]).find("open ") != std::string::npos ||
                             read_file(outs[1]).find("open ") != std::string::npos; },
                std::chrono::seconds(60), std::chrono::milliseconds(1))) {
    r.error = "no channel";
    return r;
  }
  cpu0 = cpu_ms(daemons[0]->pid()) + cpu_ms(daemons[1]->pid());
  // Here both sides must be done, as the span ends with the last one.
  if (!wait_for([&] { return read_file(outs[0]).find("done ") != std::string::npos &&
                             read_file(outs[1]).find("done ") != std::string::npos; },
                std::chrono::seconds(300), std::chrono::milliseconds(1))) {
    r.error = "transfer did not finish: " + read_file(outs[0]) + " / " + read_file(outs[1]);
    return r;
  }
  // Read while the daemons still run, since their /proc entries go away when they are stopped.
  const double cpu1 = cpu_ms(daemons[0]->pid()) + cpu_ms(daemons[1]->pid());
  const std::string a = read_file(outs[0]), b = read_file(outs[1]);
  if (a.find(" ok ms=") == std::string::npos || b.find(" ok ms=") == std::string::npos) {
    r.error = "data damaged: " + a + " / " + b;
    return r;
  }
  // Earliest open to latest done: opens at 1000 and 1004 with dones at 5000 and 5200 give 4.2 s.
  // This relies on both peers taking their times from the same clock.
  const unsigned long long open_ms = std::min(ms_of(a, "open "), ms_of(b, "open "));
  const unsigned long long done_ms = std::max(ms_of(a, "done "), ms_of(b, "done "));
  r.seconds = static_cast<double>(done_ms - open_ms) / 1000.0;
  r.cpu = cpu1 - cpu0;
  for (Node* n : nodes) {
    const std::string st = read_file(n->path("/shim_status"));
    // The last "dropped " entry in the status text is the one that counts.
    const size_t at = st.rfind("dropped ");
    if (at != std::string::npos) r.dropped += std::stoi(st.substr(at + 8));
  }
  for (Process* d : daemons) d->stop();
  return r;
}
#endif

// Each iteration is a complete run on a new sandbox. An error becomes the skip message, and no
// figures are reported for it.
void BM_Channel(benchmark::State& state, const char* fcr, int permille) {
#ifdef HVPD_BENCH_DAEMONS
  for (auto _ : state) {
    const Run r = run_once(fcr, permille);
    if (!r.error.empty()) {
      state.SkipWithError(r.error.c_str());
      return;
    }
    state.SetIterationTime(r.seconds);
    // Both directions count, so this is 2 MB; a run of 4 s gives 0.5 MB per second.
    const double mb = 2.0 * kBytes / (1024.0 * 1024.0);
    state.counters["MB_per_s"] = mb / r.seconds;
    state.counters["cpu_ms_per_MB"] = r.cpu / mb;
    state.counters["frames_lost"] = r.dropped;
  }
#else
  (void)fcr;
  (void)permille;
  for (auto _ : state) {
    state.SkipWithError("built without the test helpers (configure with the tests on)");
    return;
  }
#endif
}

// One iteration per case, timed by the span run_once returns, so the setup of nodes and daemons
// stays out of the result.
BENCHMARK_CAPTURE(BM_Channel, basic_loss0, "basic", 0)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Channel, ertm_loss0, "ertm", 0)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
// The loss is given per thousand: 50 is 5 %.
BENCHMARK_CAPTURE(BM_Channel, ertm_loss5, "ertm", 50)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
