// The SDP client's response parser from a server's bytes: the first byte
// picks the mode and the database size, then responses follow, each after
// its length byte. The parsed database is walked with every lookup.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/sdp_fuzz_l2cap.h"

namespace {

bool g_done = false;
void done(tSDP_STATUS) { g_done = true; }

void walk(tSDP_DISCOVERY_DB* db) {
  for (tSDP_DISC_REC* r = db->p_first_rec; r != nullptr; r = r->p_next_rec) {
    tSDP_PROTOCOL_ELEM pe;
    SDP_FindProtocolListElemInRec(r, UUID_PROTOCOL_RFCOMM, &pe);
    SDP_FindAddProtoListsElemInRec(r, UUID_PROTOCOL_L2CAP, &pe);
    uint16_t ver;
    SDP_FindProfileVersionInRec(r, 0x1101, &ver);
  }
  SDP_FindServiceInDb(db, 0x1101, nullptr);
  tSDP_UUID u{};
  u.len = 16;
  SDP_FindServiceUUIDInDb(db, &u, nullptr);
  SDP_FindAttributeInDb(db, 0x0100, nullptr);
  tSDP_DI_GET_RECORD di;
  for (uint8_t i = 1; i <= SDP_GetNumDiRecords(db) && i < 4; ++i) SDP_GetDiRecord(i, &di, db);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    GKI_init();
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  sdp_init();
  const bool attr_search = data[0] & 1;
  // The upper seven bits of byte 0 add 0 to 127 steps of 32 bytes, so 0x07 means an attribute
  // search with 96 bytes beyond the structure itself.
  const uint32_t db_len = sizeof(tSDP_DISCOVERY_DB) + (data[0] >> 1) * 32u;
  std::vector<uint64_t> mem((db_len + 7) / 8);
  auto* db = reinterpret_cast<tSDP_DISCOVERY_DB*>(mem.data());
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = 0x1101;
  SDP_InitDiscoveryDb(db, db_len, 1, &uuid, 0, nullptr);
  std::vector<uint8_t> raw(600);
  db->raw_data = raw.data();
  db->raw_size = static_cast<uint32_t>(raw.size());
  BD_ADDR a = {1, 2, 3, 4, 5, 6};
  g_done = false;
  if (attr_search) {
    SDP_ServiceSearchAttributeRequest(a, db, done);
  } else {
    SDP_ServiceSearchRequest(a, db, done);
  }
  // 0x40 is the id the L2CA_ConnectReq stub hands out. The connection and both configuration
  // directions are finished before the first response goes in.
  sdp_connect_cfm(0x40, 0);
  tL2CAP_CFG_INFO cfg{};
  sdp_config_ind(0x40, &cfg);
  sdp_config_cfm(0x40, &cfg);

  size_t pos = 1;
  while (pos < size && !g_done) {
    // A length byte larger than what remains is cut short: with size 10, pos 7 and a length of
    // 200, n is 2.
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    BT_HDR* p = sdpfuzz::make_buf(data + pos + 1, n);
    pos += 1 + n;
    if (p == nullptr) break;
    sdpfuzz::disconnect_asked = false;
    sdp_data_ind(0x40, p);
    // The stub only notes the disconnect request, so the confirmation is given here, after
    // sdp_data_ind has returned, rather than from inside it.
    if (sdpfuzz::disconnect_asked) sdp_disconnect_cfm(0x40, 0);
  }
  // Runs even when the input ended before the request completed, so a partly filled database is
  // walked too.
  walk(db);
  sdpfuzz::written.clear();
  sdp_init();
  return 0;
}
