// Arbitrary frames from a peer on an RFCOMM multiplexer that two listening
// server ports share. Byte 0 chooses the setting: bit 0 the local side is the
// initiator, bit 1 the multiplexer is up (else waiting for the peer's SABM),
// bits 2-3 the flow mode (0 undecided, 1 MSC, 2 credits). The rest is a run of
// chunks {length u8, bytes}, each a received L2CAP payload for the receive
// path; a chunk of length 0 expires every running RFCOMM timer. Everything
// RFCOMM sends goes to an L2CAP channel id that has no channel, so L2CAP frees
// it.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "amp/amp_api.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "fuzz/l2c_fuzz_sink.h"
#include "l2cap/l2c_int.h"
#include "rfcomm/port_api.h"
#include "rfcomm/rfc_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"

namespace {

constexpr BD_ADDR kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr uint16_t kLcid = 0x0040;

void Mgmt(uint32_t, uint16_t) {}
void Events(uint32_t, uint16_t) {}

void ExpireTimers() {
  auto expire = [](tGKI_TIMER_LIST_ENTRY* t) {
    if (!t->in_use) return;
    btu_stop_timer(t);
    rfcomm_process_timeout(t);
  };
  for (tRFC_MCB& m : rfc_cb.rfc_mcb) expire(&m.tle);
  for (tPORT& p : rfc_cb.port) expire(&p.rfc.tle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    l2cfuzz::init_lower();
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
    // Channel 1 needs nothing; channel 2 has no security record and is refused.
    BTM_SetSecurityLevel(FALSE, "fz", 60, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, 1);
    BTM_SetSecurityLevel(TRUE, "fz", 60, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, 1);
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  l2cfuzz::reset_l2cap();
  amp_init();
  RFCOMM_Init();
  rfc_cb.trace_level = 0;
  for (uint8_t scn : {1, 2}) {
    uint16_t h = 0;
    RFCOMM_CreateConnection(0x1101, scn, TRUE, 0, BT_BD_ANY, &h, Mgmt);
    PORT_SetEventCallback(h, Events);
    PORT_SetEventMask(h, 0x3FFFF);
  }
  const uint8_t mode = data[0];
  tRFC_MCB* p_mcb = rfc_alloc_multiplexer_channel(kPeer, mode & 1);
  p_mcb->lcid = kLcid;
  rfc_save_lcid_mcb(p_mcb, kLcid);
  p_mcb->state = (mode & 2) ? RFC_MX_STATE_CONNECTED : RFC_MX_STATE_WAIT_SABME;
  p_mcb->peer_ready = (mode & 2) ? 1 : 0;
  p_mcb->flow = static_cast<uint8_t>(((mode >> 2) & 3) % 3);
  p_mcb->peer_l2cap_mtu = 1000;

  size_t pos = 1;
  while (pos < size) {
    const size_t n = data[pos++];
    if (n == 0) {
      ExpireTimers();
      continue;
    }
    const size_t take = n < size - pos ? n : size - pos;
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3));
    if (p == nullptr) break;
    // Received payloads sit behind the HCI and L2CAP headers.
    *p = {0x1100, static_cast<uint16_t>(take), 8, 0};
    if (take != 0) std::memcpy(bt_hdr_data(p), data + pos, take);
    pos += take;
    RFCOMM_BufDataInd(kLcid, p);
  }
  RFCOMM_Init();
  l2cfuzz::reset_l2cap();
  return 0;
}
