// The HID host module's tests run its messages themselves: a program whose
// source includes this header defines bta_sys_sendmsg (linked first, in place
// of the framework's), which queues each message; Pump() hands them to the
// module's dispatcher in order, in the test's thread.
#pragma once

#include <deque>

#include "profiles/hh/bta_hh_int.h"

namespace hhtest {
inline std::deque<BT_HDR*> g_msgs;
// Runs every queued message, and those they queue, through the module.
inline void Pump() {
  for (int n = 0; n < 10000 && !g_msgs.empty(); ++n) {
    BT_HDR* p = g_msgs.front();
    g_msgs.pop_front();
    if (bta_hh_hdl_event(p)) GKI_freebuf(p);
  }
}
}  // namespace hhtest

void bta_sys_sendmsg(void* p_msg) { hhtest::g_msgs.push_back(static_cast<BT_HDR*>(p_msg)); }
