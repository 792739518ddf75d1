// Waiting until what a test posted to the profile modules has been handled:
// a marker message through the same mailbox, which is read in order. (Jobs
// on the protocol task's own mailbox are no such fence: it drains that
// mailbox before the modules' one in each wake-up.)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "profiles/sys/bta_sys.h"
#include "runtime/gki/gki.h"

namespace hvp::test {

class BtaFence {
 public:
  static constexpr tBTA_SYS_ID kId = 37;  // no module of the daemon uses it

  // True once every module message posted before the call has been handled.
  static bool wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    static constexpr tBTA_SYS_REG kReg = {handler, nullptr};
    bta_sys_register(kId, &kReg);
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    if (p == nullptr) return false;
    std::memset(p, 0, sizeof(BT_HDR));
    uint64_t want;
    {
      std::lock_guard<std::mutex> lk(mu());
      want = ++posted();
    }
    p->event = static_cast<uint16_t>(kId << 8);
    bta_sys_sendmsg(p);
    std::unique_lock<std::mutex> lk(mu());
    return cv().wait_for(lk, timeout, [&] { return handled() >= want; });
  }

 private:
  static BOOLEAN handler(BT_HDR*) {
    std::lock_guard<std::mutex> lk(mu());
    ++handled();
    cv().notify_all();
    return TRUE;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static uint64_t& posted() {
    static uint64_t n = 0;
    return n;
  }
  static uint64_t& handled() {
    static uint64_t n = 0;
    return n;
  }
};

}  // namespace hvp::test
