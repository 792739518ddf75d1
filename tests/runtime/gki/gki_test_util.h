// Shared helpers of the kernel tests: a fresh kernel per test, kernel tasks
// that run closures, and the tick thread.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/gki/gki.h"
#include "runtime/gki/gki_int.h"

namespace gki_test {

// Event a runner task waits for to run its next closure.
constexpr tGKI_EVENT_MASK kRunEvt = APPL_EVT_6;

// A kernel task that runs closures in its own thread, so tests can call the
// functions that act on the calling task (timers, GKI_read_mbox, GKI_wait).
class TaskRunners {
 public:
  static TaskRunners& get() {
    static TaskRunners r;
    return r;
  }

  void start(uint8_t id, const char* name = "TEST") {
    Slot& s = slots_[id];
    {
      std::lock_guard<std::mutex> l(s.m);
      s.fn = nullptr;
      s.done = false;
    }
    ASSERT_EQ(GKI_create_task(&TaskRunners::entry, id, name, nullptr, 0), 0);
  }

  // Runs fn in task id and waits for it.
  void run(uint8_t id, std::function<void()> fn) {
    Slot& s = slots_[id];
    {
      std::lock_guard<std::mutex> l(s.m);
      s.fn = std::move(fn);
      s.done = false;
    }
    GKI_send_event(id, kRunEvt);
    std::unique_lock<std::mutex> l(s.m);
    ASSERT_TRUE(s.cv.wait_for(l, std::chrono::seconds(20), [&] { return s.done; })) << "task " << int(id);
  }

 private:
  struct Slot {
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> fn;
    bool done = false;
  };

  static void entry(void*) {
    uint8_t id = GKI_get_taskid();
    Slot& s = get().slots_[id];
    for (;;) {
      uint16_t evt = GKI_wait(kRunEvt | GKI_SHUTDOWN_EVT, 0);
      if (evt & GKI_SHUTDOWN_EVT) return;
      if (evt & kRunEvt) {
        std::function<void()> fn;
        {
          std::lock_guard<std::mutex> l(s.m);
          fn = std::move(s.fn);
          s.fn = nullptr;
        }
        if (fn) fn();
        std::lock_guard<std::mutex> l(s.m);
        s.done = true;
        s.cv.notify_all();
      }
    }
  }

  std::array<Slot, GKI_MAX_TASKS> slots_;
};

// A fresh kernel for every test; everything is shut down afterwards.
class KernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    gki_park_wait_ready();  // parking, as the pool tests expect it, is on
    exceptions_at_start_ = gki_diag.exception_count.load();
    // The expected-event spins see a spare CPU however loaded the machine is.
    set_runnable_count("0.00 0.00 0.00 1/100 1\n");
  }
  void TearDown() override {
    GKI_shutdown();
    if (tick_.joinable()) tick_.join();
    gki_set_pool_alloc_hook(nullptr);
    gki_set_expect_cap_us(0);
    gki_set_runnable_count_path(nullptr);
    if (!runnable_path_.empty()) unlink(runnable_path_.c_str());
  }

  // The load-average line the kernel reads its count of runnable threads from.
  void set_runnable_count(const std::string& line) {
    if (runnable_path_.empty()) {
      char path[] = "/tmp/gki-runnable.XXXXXX";
      const int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      close(fd);
      runnable_path_ = path;
    }
    FILE* f = std::fopen(runnable_path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(line.c_str(), f);
    std::fclose(f);
    gki_set_runnable_count_path(runnable_path_.c_str());
  }

  // Returns once the tick thread has registered: a timer started later
  // counts from its start, not from whenever a loaded machine ran the thread.
  void start_tick() {
    tick_ = std::thread([] { GKI_run(nullptr); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      GKI_disable();
      const bool ready = gki_cb.com.p_tick_elapsed != nullptr;
      GKI_enable();
      if (ready) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the tick thread never registered";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  uint32_t exceptions() const { return gki_diag.exception_count.load() - exceptions_at_start_; }
  uint16_t last_exception() const { return gki_diag.last_exception.load(); }

  std::thread tick_;
  uint32_t exceptions_at_start_ = 0;
  std::string runnable_path_;
};

inline uint16_t pool_in_use(uint8_t pool) { return GKI_poolcount(pool) - GKI_poolfreecount(pool); }

}  // namespace gki_test
