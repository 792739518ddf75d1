// The AG's AT parser on arbitrary bytes from a hands-free unit or headset,
// cut into packets at the input's own 0xFE bytes, against both command
// tables; the callbacks read the texts they are given.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "profiles/ag/bta_ag_at.h"
#include "profiles/ag/bta_ag_int.h"
#include "runtime/gki/gki.h"

namespace {
size_t g_sink;
void OnCmd(void*, uint16_t cmd, uint8_t type, char* arg, int16_t v) {
  g_sink += cmd + type + static_cast<size_t>(v) + std::strlen(arg);
}
void OnErr(void*, BOOLEAN unknown, char* arg) { g_sink += unknown + (arg != nullptr ? std::strlen(arg) : 0); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool init = [] {
    GKI_init();
    return true;
  }();
  (void)init;
  for (int svc = 0; svc < 2; ++svc) {
    tBTA_AG_AT_CB cb{};
    cb.p_at_tbl = bta_ag_at_tbl[svc];
    cb.p_cmd_cback = OnCmd;
    cb.p_err_cback = OnErr;
    cb.cmd_max_len = BTA_AG_AT_MAX_LEN;
    bta_ag_at_init(&cb);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
      if (i == size || data[i] == 0xFE) {
        size_t n = i - start;
        if (n > 0xFFFF) n = 0xFFFF;
        bta_ag_at_parse(&cb, data + start, static_cast<uint16_t>(n));
        start = i + 1;
      }
    }
    bta_ag_at_reinit(&cb);
  }
  return 0;
}
