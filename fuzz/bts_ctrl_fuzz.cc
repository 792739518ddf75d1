// The socket bridge's control messages on arbitrary bytes: a stream of
// messages of sub-system BTS (and the host bridge's local events) from one
// client, each read only as far as its own length; when the client goes,
// none of its sockets stays and every data port is free again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "runtime/gki/gki.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
constexpr int kClient = 5;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    // The bridge logs every port it hands out; the lines are not what is tested here.
    setenv("HVPD_LOG_FILE", "/dev/null", 1);
    hvp_log_reopen();
    GKI_init();
    appl_trace_level.store(0);
    return true;
  }();
  (void)once;
  HVP_IF_UnregisterSubSystem(SUB_BTS);
  btapp_bts_init();
  size_t at = 0;
  while (at + 2 <= size) {
    const uint8_t pick = data[at];
    const uint8_t len = data[at + 1];
    at += 2;
    const size_t n = len < size - at ? len : size - at;
    const uint16_t id = pick < 0xF0 ? static_cast<uint16_t>(4470 + pick % 28) : static_cast<uint16_t>(4110 + pick % 6);
    if (id == HVPIF_SUBSYSTEM_DETACHED) continue;  // comes once, at the end
    hvpif_bts_api_ctrl_cb(kClient, id, data + at, static_cast<uint16_t>(n));
    at += n;
  }
  hvpif_bts_api_ctrl_cb(kClient, HVPIF_SUBSYSTEM_DETACHED, nullptr, 0);
  std::lock_guard<std::recursive_mutex> lock(bts_mutex);
  for (tBTAPP_BTS_CHAN* p = bts_main.head.p_next; p != &bts_main.head; p = p->p_next) check(p->zombie);
  // Ports of the sockets that went are free (a zombie gave its port back too).
  int free_ports = 0;
  for (int port; (port = wrp_alloc_dynamicport(SUB_BTS, 1)) >= 0;) ++free_ports;
  check(free_ports == HVPIF_DYN_PORT_COUNT);
  for (int i = 0; i < HVPIF_DYN_PORT_COUNT; ++i) wrp_free_dynamicport(SUB_BTS, HVPIF_DYN_PORT_FIRST + i);
  return 0;
}
