// The SDP server's request parser from a client's bytes: the first byte picks
// the peer MTU, then requests follow, each after its length byte, on one
// connection. Every response must fit the MTU and agree with its own counts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/sdp_fuzz_l2cap.h"

namespace {

// The six records alternate between one and two class ids and carry names of 40, 90 and so on up
// to 290 bytes. With an MTU as low as 48 the longer names cannot fit in one response, which brings
// continuation into play.
void build_db() {
  const uint16_t cls[] = {0x1101, 0x1105};
  for (int i = 0; i < 6; ++i) {
    const uint32_t h = SDP_CreateRecord();
    SDP_AddServiceClassIdList(h, static_cast<uint16_t>(1 + i % 2), cls);
    tSDP_PROTOCOL_ELEM pl[2] = {{UUID_PROTOCOL_L2CAP, 0, {}}, {UUID_PROTOCOL_RFCOMM, 1, {static_cast<uint16_t>(i)}}};
    SDP_AddProtocolList(h, 2, pl);
    SDP_AddProfileDescriptorList(h, 0x1101, 0x0102);
    const std::string name(40 + 50 * i, static_cast<char>('a' + i));
    SDP_AddAttribute(h, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE, static_cast<uint32_t>(name.size()),
                     reinterpret_cast<const uint8_t*>(name.data()));
  }
}

void check(const std::vector<uint8_t>& r, uint16_t mtu) {
  if (r.size() < 5 || r.size() > mtu) __builtin_trap();
  const size_t plen = (r[3] << 8) | r[4];
  if (plen != r.size() - 5) __builtin_trap();
  if (r[0] == SDP_PDU_SERVICE_ATTR_RSP || r[0] == SDP_PDU_SERVICE_SEARCH_ATTR_RSP) {
    const size_t count = (r[5] << 8) | r[6];
    if (7 + count + 1 > r.size()) __builtin_trap();
    const uint8_t cont = r[7 + count];
    // The byte after the attribute data is the length of the continuation state, 0 for none or 2,
    // and that state must end the response exactly. With count 5 and cont 2 the size has to be 7 +
    // 5 + 1 + 2 = 15.
    if ((cont != 0 && cont != 2) || 7 + count + 1 + cont != r.size()) __builtin_trap();
  }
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
  build_db();
  const uint16_t mtu = static_cast<uint16_t>(48 + data[0]);
  BD_ADDR a = {1, 2, 3, 4, 5, 6};
  sdp_connect_ind(a, 0x41, SDP_PSM, 1);
  tL2CAP_CFG_INFO cfg{};
  cfg.mtu_present = TRUE;
  cfg.mtu = mtu;
  sdp_config_ind(0x41, &cfg);
  tL2CAP_CFG_INFO ok{};
  sdp_config_cfm(0x41, &ok);
  // Responses are held to the MTU the server kept for this channel, read back once configuration
  // is done. The lookup relies on sdp_connect_ind having set up 0x41 first.
  const uint16_t rec_mtu = sdpu_find_ccb_by_cid(0x41)->rem_mtu_size;

  size_t pos = 1;
  while (pos < size) {
    const size_t n = std::min<size_t>(data[pos], size - pos - 1);
    BT_HDR* p = sdpfuzz::make_buf(data + pos + 1, n);
    pos += 1 + n;
    // Emptied before each request so that check sees only what the server wrote in answer to this
    // one.
    sdpfuzz::written.clear();
    if (p == nullptr) break;
    sdp_data_ind(0x41, p);
    for (const auto& r : sdpfuzz::written) check(r, rec_mtu);
  }
  sdp_init();
  return 0;
}
