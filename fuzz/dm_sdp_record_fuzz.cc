// The framework's raw service records (tunnel method 38) on arbitrary bytes:
// each attribute entry is read through its own length and its value's own
// size; a record is either added whole or not at all, and removing what was
// added leaves the local database as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adaptation/btapp/btapp_dm.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    GKI_init();
    appl_trace_level.store(0);
    return true;
  }();
  (void)once;
  if (size > DTUN_MAX_PARAM_LEN) return 0;
  sdp_init();
  const uint16_t before = sdp_cb.server_db.num_records;
  std::vector<uint8_t> rec = {DTUN_METHOD_SDP_ADD_RECORD, 0, static_cast<uint8_t>(size),
                              static_cast<uint8_t>(size >> 8)};
  rec.insert(rec.end(), data, data + size);
  btapp_dm_run_method(rec.data(), static_cast<uint16_t>(size));
  const uint16_t after = sdp_cb.server_db.num_records;
  check(after == before || after == before + 1);
  if (after == before + 1) {
    const uint32_t h = sdp_cb.server_db.record[after - 1].record_handle;
    const uint8_t rm[8] = {DTUN_METHOD_SDP_REMOVE_RECORD, 0, 4, 0, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                           static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)};
    btapp_dm_run_method(rm, 4);
    check(sdp_cb.server_db.num_records == before);
  }
  return 0;
}
