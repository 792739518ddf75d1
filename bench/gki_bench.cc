// Kernel hot paths: buffer get/free against the heap, mailbox hand-off
// latency between two tasks against bare futex words, and tick-thread
// wake-ups of an idle process.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"

namespace {

using Clock = std::chrono::steady_clock;

// Buffer get/free against malloc/free: rounds alternate between the two in
// the same process, each round times kPairs pairs per thread with all
// threads started together; figures are medians over the rounds.
constexpr int kRounds = 9;
constexpr int kPairs = 2000000;

template <typename Get, typename Put>
double pairs_per_second(int threads, Get get, Put put) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; t++) {
    ts.emplace_back([&] {
      ready++;
      while (!go.load()) {
      }
      for (int i = 0; i < kPairs; i++) {
        void* p = get();
        benchmark::DoNotOptimize(p);
        put(p);
      }
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  auto t0 = Clock::now();
  go = true;
  for (auto& t : ts) t.join();
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return threads * static_cast<double>(kPairs) / s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void measure_buffers() {
  std::printf("%-6s %-7s %12s %12s %7s\n", "size", "threads", "GKI M/s", "malloc M/s", "ratio");
  for (uint16_t size : {64, 288, 660, 4112}) {
    for (int threads : {1, 4}) {
      std::vector<double> gki, heap, ratio;
      for (int r = 0; r < kRounds; r++) {
        double g = pairs_per_second(threads, [size] { return GKI_getbuf(size); }, [](void* p) { GKI_freebuf(p); });
        double m = pairs_per_second(threads, [size] { return std::malloc(size); }, [](void* p) { std::free(p); });
        gki.push_back(g);
        heap.push_back(m);
        ratio.push_back(g / m);
      }
      std::printf("%-6u %-7d %12.1f %12.1f %7.2f\n", size, threads, median(gki) / 1e6, median(heap) / 1e6,
                  median(ratio));
    }
  }
}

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
    // A mailbox bit may be left over from the last answer: read until it is there.
    void* answer;
    while ((answer = GKI_read_mbox(TASK_MBOX_0)) == nullptr) {
      if (GKI_wait(TASK_MBOX_0_EVT_MASK | GKI_SHUTDOWN_EVT, 0) & GKI_SHUTDOWN_EVT) return;
    }
    GKI_freebuf(answer);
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

// The floor: the same ping-pong on two bare futex words, no kernel at all.
void measure_futex_floor() {
  std::atomic<uint32_t> word[2] = {0, 0};
  std::atomic<int64_t> stamp{0};
  auto wake = [](std::atomic<uint32_t>* w) { syscall(SYS_futex, w, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); };
  auto wait = [](std::atomic<uint32_t>* w, uint32_t seen) {
    while (w->load() == seen) syscall(SYS_futex, w, FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
  };
  std::vector<double> lat;
  lat.reserve(kHandoffs);
  std::thread rx([&] {
    for (uint32_t i = 0; i < kHandoffs; i++) {
      wait(&word[0], i);
      lat.push_back(static_cast<double>(now_ns() - stamp.load()) / 1000.0);
      word[1].fetch_add(1);
      wake(&word[1]);
    }
  });
  for (uint32_t i = 0; i < kHandoffs; i++) {
    stamp = now_ns();
    word[0].fetch_add(1);
    wake(&word[0]);
    wait(&word[1], i);
  }
  rx.join();
  std::printf("bare futex hand-off (%zu samples): median %.1f us, p99 %.1f us\n", lat.size(), percentile(lat, 0.5),
              percentile(lat, 0.99));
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
  gki_park_wait_ready();  // buffers measured as the daemon runs them once started
  (void)argc;
  (void)argv;
  measure_buffers();
  measure_handoff();
  measure_futex_floor();
  measure_idle_tick();
  return 0;
}
