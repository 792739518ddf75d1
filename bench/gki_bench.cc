// Kernel hot paths: buffer get/free against the heap, mailbox hand-off
// latency between two tasks, and tick-thread wake-ups of an idle process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"

namespace {

using Clock = std::chrono::steady_clock;

void BM_GkiGetbufFreebuf(benchmark::State& state) {
  auto size = static_cast<uint16_t>(state.range(0));
  for (auto _ : state) {
    void* p = GKI_getbuf(size);
    benchmark::DoNotOptimize(p);
    GKI_freebuf(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MallocFree(benchmark::State& state) {
  auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = std::malloc(size);
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
  state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int s : {64, 288, 660, 4112}) b->Arg(s);
}

BENCHMARK(BM_GkiGetbufFreebuf)->Apply(sizes)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_MallocFree)->Apply(sizes)->Threads(1)->Threads(4)->UseRealTime();

// Mailbox hand-off: the sender task stamps a buffer and mails it; the
// receiver notes the delay and answers, so one message is in flight.
constexpr int kHandoffs = 20000;
std::vector<double> g_latency_us;
std::atomic<bool> g_handoff_done{false};

struct Stamp {
  BT_HDR hdr;
  int64_t sent_ns;
};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void receiver_task(void*) {
  for (;;) {
    uint16_t evt = GKI_wait(TASK_MBOX_0_EVT_MASK | GKI_SHUTDOWN_EVT, 0);
    if (evt & GKI_SHUTDOWN_EVT) return;
    while (auto* m = static_cast<Stamp*>(GKI_read_mbox(TASK_MBOX_0))) {
      g_latency_us.push_back(static_cast<double>(now_ns() - m->sent_ns) / 1000.0);
      GKI_send_msg(APPL_TASK, TASK_MBOX_0, m);  // the answer
    }
  }
}

void sender_task(void*) {
  GKI_wait(APPL_EVT_0 | GKI_SHUTDOWN_EVT, 0);  // go
  for (int i = 0; i < kHandoffs; i++) {
    auto* m = static_cast<Stamp*>(GKI_getbuf(sizeof(Stamp)));
    m->sent_ns = now_ns();
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
    if (GKI_wait(TASK_MBOX_0_EVT_MASK | GKI_SHUTDOWN_EVT, 0) & GKI_SHUTDOWN_EVT) return;
    GKI_freebuf(GKI_read_mbox(TASK_MBOX_0));
  }
  g_handoff_done = true;
  GKI_wait(GKI_SHUTDOWN_EVT, 0);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  return v[i];
}

void measure_handoff() {
  g_latency_us.reserve(kHandoffs);
  GKI_create_task(receiver_task, BTU_TASK, "BTU", nullptr, 0);
  GKI_create_task(sender_task, APPL_TASK, "APPL", nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  GKI_send_event(APPL_TASK, APPL_EVT_0);
  while (!g_handoff_done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  GKI_exit_task(BTU_TASK);
  GKI_exit_task(APPL_TASK);
  std::printf("mailbox hand-off latency (%zu samples): median %.1f us, p99 %.1f us\n", g_latency_us.size(),
              percentile(g_latency_us, 0.5), percentile(g_latency_us, 0.99));
}

// Tick-thread rounds over a window.
uint32_t rounds_over(std::chrono::milliseconds window) {
  uint32_t r0 = gki_diag.tick_rounds.load();
  std::this_thread::sleep_for(window);
  return gki_diag.tick_rounds.load() - r0;
}

void timer_task(void*) {
  for (;;) {
    uint16_t evt = GKI_wait(APPL_EVT_0 | APPL_EVT_1 | TIMER_0_EVT_MASK | GKI_SHUTDOWN_EVT, 0);
    if (evt & GKI_SHUTDOWN_EVT) return;
    if (evt & APPL_EVT_0) GKI_start_timer(TIMER_0, 1, TRUE);
    if (evt & APPL_EVT_1) GKI_stop_timer(TIMER_0);
  }
}

void measure_idle_tick() {
  std::thread tick([] { GKI_run(nullptr); });
  GKI_create_task(timer_task, PBS_TASK, "PBS", nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint32_t idle = rounds_over(std::chrono::seconds(3));
  GKI_send_event(PBS_TASK, APPL_EVT_0);
  uint32_t busy = rounds_over(std::chrono::seconds(1));
  GKI_send_event(PBS_TASK, APPL_EVT_1);
  uint32_t after = rounds_over(std::chrono::seconds(2));
  std::printf("tick-thread wake-ups: idle 3 s: %u; 1 s with a 10 ms timer: %u; 2 s after it stopped: %u\n", idle, busy,
              after);
  GKI_shutdown();
  tick.join();
}

}  // namespace

int main(int argc, char** argv) {
  GKI_init();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  measure_handoff();
  measure_idle_tick();
  return 0;
}
