// The generic socket API on arbitrary bytes, as a peer's discovered records
// (the raw attribute lists the SDP client keeps) and as the value of a
// record attribute: the element walk never reads past the filled part, the
// lengths it reports add up within it, the copies with and without headers
// agree, and a record is made whole or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "profiles/jv/bta_jv_int.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
tSDP_DISC_REC g_rec;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    GKI_init();
    appl_trace_level.store(0);
    return true;
  }();
  (void)once;
  if (size < 1 || size - 1 > p_bta_jv_cfg->sdp_raw_size) return 0;
  const uint8_t* raw = data + 1;
  const size_t raw_len = size - 1;

  // As discovered records.
  tSDP_DISCOVERY_DB* db = p_bta_jv_cfg->p_sdp_db;
  std::memset(db, 0, sizeof *db);
  db->p_first_rec = &g_rec;
  db->raw_data = p_bta_jv_cfg->p_sdp_raw_data;
  db->raw_size = p_bta_jv_cfg->sdp_raw_size;
  std::memcpy(db->raw_data, raw, raw_len);
  db->raw_used = static_cast<uint32_t>(raw_len);
  static uint16_t with_hdr[2000], without_hdr[2000];
  tBTA_JV_MSG msg{};
  msg.get_services_length.p_services_len = with_hdr;
  msg.get_services_length.inc_hdr = TRUE;
  bta_jv_get_services_length(&msg);
  msg.get_services_length.p_services_len = without_hdr;
  msg.get_services_length.inc_hdr = FALSE;
  bta_jv_get_services_length(&msg);
  std::vector<uint8_t> a(raw_len + 1), b(raw_len + 1);
  std::vector<uint8_t*> pa(raw_len + 1, a.data()), pb(raw_len + 1, b.data());
  const int32_t n = BTA_JvGetServicesResult(TRUE, pa.data());
  check(n >= 0 && static_cast<size_t>(n) <= raw_len);
  check(BTA_JvGetServicesResult(FALSE, pb.data()) == n);
  size_t total = 0;
  for (int32_t i = 0; i < n; i++) {
    check(with_hdr[i] > without_hdr[i]);
    total += with_hdr[i];
  }
  check(total <= raw_len);

  // As one attribute's value of a new record.
  sdp_init();
  std::memset(bta_jv_cb.sdp_handle, 0, sizeof bta_jv_cb.sdp_handle);
  const uint16_t before = sdp_cb.server_db.num_records;
  static const uint16_t ids[] = {0x0100};
  uint8_t* vals[] = {const_cast<uint8_t*>(raw)};
  const int32_t sizes[] = {static_cast<int32_t>(raw_len)};
  tBTA_JV_MSG rec{};
  rec.create_record.p_ids = ids;
  rec.create_record.p_values = vals;
  rec.create_record.p_value_sizes = sizes;
  rec.create_record.array_len = 1;
  bta_jv_create_record(&rec);
  const uint16_t after = sdp_cb.server_db.num_records;
  check(after == before || after == before + 1);
  check((bta_jv_cb.sdp_handle[0] != 0) == (after == before + 1));
  if (after == before + 1) {
    tBTA_JV_MSG del{};
    del.add_attr.handle = 1;
    bta_jv_delete_record(&del);
    check(sdp_cb.server_db.num_records == before && bta_jv_cb.sdp_handle[0] == 0);
  }
  return 0;
}
