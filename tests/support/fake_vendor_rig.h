// The real protocol task and HCI transport task of this process on a pty to
// the scripted fake controller with its vendor commands: tests run stack
// functions in the protocol task and assert the bytes the fake received.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/bta_co/bta_fs_co.h"
#include "runtime/btu/btu.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/sync_log.h"

namespace hvp::test {

// Results of plain function-pointer callbacks, in arrival order.
class ResultLog : public SyncLog<int> {
 public:
  // Waits until n results are in; all of them.
  std::vector<int> wait(size_t n, milliseconds timeout = milliseconds(5000)) { return wait_size(n, timeout); }
};

class VendorRig {
 public:
  // A class of the protocol task's mailbox 0 that carries a job.
  static constexpr uint16_t kJobClass = 0x7D00;

  explicit VendorRig(FakeControllerOptions opt = {}, bool with_vendor = true) {
    char tmpl[] = "/tmp/hvpd-vsc-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    root_ = tmpl;
    for (const char* d : {"/dev", "/sys/power", "/system/bin", "/data/property"}) mkdirs(root_ + d);
    setenv("HVPD_ROOT", root_.c_str(), 1);
    opt.link = root_ + "/dev/ttyHS0";
    fc_ = std::make_unique<FakeController>(opt);
    if (with_vendor) vendor_ = std::make_unique<FakeVendor>(*fc_);
  }
  ~VendorRig() {
    stop();
    fc_.reset();
    if (!root_.empty()) std::system(("rm -rf " + root_).c_str());
    unsetenv("HVPD_ROOT");
  }

  // Kernel, tick, protocol task and transport task; true once the line is open.
  bool start() {
    if (!fc_ || !fc_->ok()) return false;
    GKI_init();
    KSN_Init();
    // As the daemon's start-up does: modules reach files through the call-outs.
    bta_fs_co_install(&bta_fs_co_funcs);
    btu_register_event_range(kJobClass, run_job);
    if (GKI_create_task(btu_task, BTU_TASK, "BTU", nullptr, 0) != 0) return false;
    p_hcisu_if = &hcisu_h4;
    p_hcisu_cfg = &ksn_hcisu_h4_cfg;
    if (GKI_create_task(ksn_hcisu_task, HCI_TASK, "HCI", nullptr, 0) != 0) return false;
    tick_ = std::thread([] { GKI_run(nullptr); });
    started_ = true;
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(5000);
    while (!USERIAL_IsOpen() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(10));
    // The protocol task initialises its layers on the transport's wake-up.
    return USERIAL_IsOpen() && in_btu([] {});
  }
  void stop() {
    if (!started_) return;
    started_ = false;
    GKI_shutdown();
    tick_.join();
  }

  // Runs fn in the protocol task and waits for it (false on timeout).
  bool in_btu(std::function<void()> fn, milliseconds timeout = milliseconds(5000)) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    auto* m = static_cast<JobMsg*>(GKI_getbuf(sizeof(JobMsg)));
    if (m == nullptr) return false;
    m->hdr = BT_HDR{};
    m->hdr.event = kJobClass;
    m->job = new std::shared_ptr<Job>(job);
    GKI_send_msg(BTU_TASK, TASK_MBOX_0, m);
    std::unique_lock<std::mutex> lk(job->mu);
    return job->cv.wait_for(lk, timeout, [&] { return job->done; });
  }

  // Until the controller has seen nothing new for one `step` and has nothing
  // in flight (at most 50 steps).
  void settle(milliseconds step) {
    size_t n = fc_->packets().size();
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(step);
      const size_t m = fc_->packets().size();
      if (m == n && fc_->wait_idle(milliseconds(100))) return;
      n = m;
    }
  }
  // The parameters of the nth command with this opcode (empty when none came).
  std::vector<uint8_t> command_params(uint16_t opcode, size_t nth = 1, milliseconds timeout = milliseconds(5000)) {
    auto p = fc_->wait_command(opcode, timeout, nth);
    if (!p.has_value()) return {};
    auto pl = p->payload();
    return {pl.begin(), pl.end()};
  }

  FakeController& fc() { return *fc_; }
  FakeVendor& vendor() { return *vendor_; }
  const std::string& root() const { return root_; }
  std::string path(const std::string& abs) const { return root_ + abs; }

  // Writes a file under the root (absolute device path).
  bool write_file(const std::string& abs, const std::vector<uint8_t>& bytes) const {
    std::ofstream f(path(abs), std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
  }

 private:
  struct Job {
    std::function<void()> fn;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  struct JobMsg {
    BT_HDR hdr;
    std::shared_ptr<Job>* job;
  };
  static void run_job(BT_HDR* p) {
    auto* holder = reinterpret_cast<JobMsg*>(p)->job;
    GKI_freebuf(p);
    std::shared_ptr<Job> job = *holder;
    delete holder;
    job->fn();
    std::lock_guard<std::mutex> lk(job->mu);
    job->done = true;
    job->cv.notify_all();
  }
  static void mkdirs(const std::string& p) { std::system(("mkdir -p " + p).c_str()); }

  std::string root_;
  std::unique_ptr<FakeController> fc_;
  std::unique_ptr<FakeVendor> vendor_;
  std::thread tick_;
  bool started_ = false;
};

// Waits for a condition, polling. The deadline is generous: on a loaded
// machine the protocol task may wait seconds for its turn.
template <typename F>
bool eventually(F f, milliseconds timeout = milliseconds(30000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return f();
}

inline std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

}  // namespace hvp::test
