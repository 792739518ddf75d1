// Host bridge: a tunnel method answered by a signal, round trip through the
// server thread, against a bare abstract-socket echo in the same process
// (medians over rounds, and their ratio); and control messages per second
// that one client pushes to a sub-system.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/local_socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs as the handler of the tunnel method and replies at once with a signal, so one call gives
// one message for method_round_trip to wait for.
void answer(const uint8_t*, uint16_t) { dtun_server_send_signal_id(DTUN_SIG_DM_DISCOVERY_STARTED); }
// Only the first entry has a handler; the remaining ones are zero-initialised.
const tDTUN_METHOD_ENTRY kTable[DTUN_METHOD_COUNT] = {{answer, 0}};

// Counts over the life of the process, so a reader must compare against a start value. Relaxed
// order is enough because no other data is published through it.
std::atomic<uint64_t> g_pushed{0};
void count_cb(int, uint16_t, const uint8_t*, uint16_t) { g_pushed.fetch_add(1, std::memory_order_relaxed); }

bool start_bridge() {
  // Abstract socket names belong to a network namespace, so a private one keeps them apart from a
  // bridge already running on the host. It comes before the server starts because unshare moves
  // only the calling thread, and threads created later inherit its namespace.
  if (unshare(CLONE_NEWNET) != 0) std::fprintf(stderr, "hvpif_bench: no private network namespace, using this one\n");
  dtun_server_register_interface(0, kTable);
  dtun_server_start();
  int h;
  HVP_IF_RegisterSubSystem(&h, SUB_FM, nullptr, count_cb);
  // The server may not accept yet, so connecting is retried every 5 ms, for about a second in
  // total.
  for (int i = 0; i < 200; ++i) {
    hvpif::Client c;
    if (c.connect()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// A bare echo: one thread answers every 10-byte message with the same bytes.
struct Echo {
  int lst = -1;
  std::thread t;
  Echo() {
    // Opened before the thread starts, so the name exists once the constructor returns and the
    // caller can connect.
    lst = hvp_socket_local_server("hvpif_bench.echo", 1);
    t = std::thread([this] {
      // Serves a single connection; the thread ends when that client closes its socket or an error
      // occurs.
      const int fd = accept(lst, nullptr, nullptr);
      uint8_t b[10];
      while (fd >= 0 && recv(fd, b, sizeof b, MSG_WAITALL) == static_cast<ssize_t>(sizeof b)) {
        if (send(fd, b, sizeof b, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof b)) break;
      }
      if (fd >= 0) close(fd);
    });
  }
  // The join waits for the client's end to close, so callers must close their socket before the
  // Echo goes out of scope or this blocks forever. The listening socket is closed after it, when
  // the thread no longer uses it.
  ~Echo() {
    t.join();
    close(lst);
  }
};

// True only when the next message, within 2 seconds, is a tunnel signal.
bool method_round_trip(hvpif::Client& c) {
  if (!c.dtun_call(DTUN_METHOD_DM_GET_LOCAL_INFO)) return false;
  hvpif::Message m;
  return c.recv(&m, 2000) == 1 && m.id == HVPIF_DTUN_SIGNAL_EVT;
}

bool echo_round_trip(int fd) {
  // Same size as the method call (a 6-byte head and a 4-byte record).
  uint8_t b[10] = {0x02, 0x11, 6, 0, 2, 0, 1, 0, 0, 0};
  if (send(fd, b, sizeof b, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof b)) return false;
  return recv(fd, b, sizeof b, MSG_WAITALL) == static_cast<ssize_t>(sizeof b);
}

// Needs at least one value; the nine rounds give the fifth smallest.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare_round_trips() {
  constexpr int kRounds = 9, kTrips = 2000;
  hvpif::Client c;
  if (!c.connect() || c.attach(SUB_DTUN) != 0) return;
  Echo echo;
  const int efd = hvp_socket_local_client("hvpif_bench.echo");
  std::vector<double> bridge, bare;
  // Both kinds alternate within each round, so a change in machine load tends to touch both
  // medians and not just one.
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < kTrips; ++i) method_round_trip(c);
    auto t1 = Clock::now();
    for (int i = 0; i < kTrips; ++i) echo_round_trip(efd);
    auto t2 = Clock::now();
    // Average per trip: a round of 50,000 us over 2000 trips counts as 25 us.
    bridge.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / kTrips);
    bare.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count() / kTrips);
  }
  close(efd);
  const double mb = median(bridge), me = median(bare);
  std::printf("method->signal round trip: median %.2f us; bare abstract-socket echo: median %.2f us; ratio %.2f\n", mb,
              me, mb / me);
}

void BM_MethodToSignal(benchmark::State& state) {
  hvpif::Client c;
  if (!c.connect() || c.attach(SUB_DTUN) != 0) {
    state.SkipWithError("no tunnel");
    return;
  }
  for (auto _ : state)
    if (!method_round_trip(c)) state.SkipWithError("round trip failed");
}
// Wall time, because part of the work runs on the server's thread and would be missing from this
// thread's CPU time.
BENCHMARK(BM_MethodToSignal)->UseRealTime();

void BM_BareEcho(benchmark::State& state) {
  Echo echo;
  const int fd = hvp_socket_local_client("hvpif_bench.echo");
  for (auto _ : state)
    if (!echo_round_trip(fd)) state.SkipWithError("echo failed");
  close(fd);
}
BENCHMARK(BM_BareEcho)->UseRealTime();

// One client pushes 20-byte control messages; timed until the sub-system saw them all.
void BM_CtrlPush(benchmark::State& state) {
  hvpif::Client c;
  if (!c.connect() || c.attach(SUB_FM) != 0) {
    state.SkipWithError("no FM");
    return;
  }
  std::vector<uint8_t> batch;
  constexpr int kBatch = 256;
  const uint8_t params[14] = {};
  for (int i = 0; i < kBatch; ++i) {
    // The length 16 counts the two sub-system bytes and the 14 parameter bytes, so a message is 4
    // + 16 = 20 bytes and a batch 5120.
    const uint8_t head[6] = {0x0C, 0x11, 16, 0, SUB_FM, 0};
    batch.insert(batch.end(), head, head + 6);
    batch.insert(batch.end(), params, params + 14);
  }
  uint64_t sent = 0;
  // The library may call this function more than once, so only the growth since here is compared
  // with sent.
  const uint64_t start = g_pushed.load();
  for (auto _ : state) {
    c.send_raw(batch);
    sent += kBatch;
  }
  // Lets this call's messages arrive before returning, so they do not count towards the next call.
  // The limit ends the wait if some never come.
  const auto limit = Clock::now() + std::chrono::seconds(10);
  while (g_pushed.load() - start < sent && Clock::now() < limit) std::this_thread::yield();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_CtrlPush)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The bridge logs every message; keep that out of the timing.
  setenv("HVPD_LOG_FILE", "/dev/null", 0);
  if (!start_bridge()) {
    std::fprintf(stderr, "hvpif_bench: the bridge did not start\n");
    return 1;
  }
  // Runs ahead of the library, so its line is printed whatever benchmark filter is given.
  compare_round_trips();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  HVP_IF_ServerShutdown();
  return 0;
}
