// Arbitrary HCI commands, events, ACL and SCO data, and SLIP frames through
// the HCI decoders. Byte 0: bits 0-1 the packet kind (command, event, ACL,
// SCO), bit 2 received, bit 3 also as a SLIP frame, bit 4 out-of-band flow
// control for SLIP; bytes 1.. the packet, in a buffer of exactly its size so
// that any read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "decoders/hci_disp.h"
#include "platform/log.h"
#include "runtime/gki/bt_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    setenv("HVPD_LOG_FILE", "/dev/null", 1);
    hvp_log_reopen();
    return true;
  }();
  (void)init;
  if (size < 1 || size > 0xFFFF) return 0;
  const uint8_t sel = data[0];
  const uint8_t* pkt = data + 1;
  const size_t len = size - 1;

  std::vector<uint8_t> mem(sizeof(BT_HDR) + 1 + len);
  auto* hdr = reinterpret_cast<BT_HDR*>(mem.data());
  hdr->offset = 1;
  hdr->len = static_cast<uint16_t>(len);
  hdr->event = static_cast<uint16_t>(0x1000 | (sel >> 5));
  if (len != 0) std::memcpy(bt_hdr_data(hdr), pkt, len);
  const uint8_t recv = (sel >> 2) & 1;
  switch (sel & 3) {
    case 0: RPC_DispHciCmd(hdr); break;
    case 1: RPC_DispHciEvt(hdr); break;
    case 2: RPC_DispHciAclData(hdr, recv); break;
    case 3: RPC_DispHciScoData(hdr, recv); break;
  }
  if (sel & 8) {
    std::vector<uint8_t> frame(pkt, pkt + len);
    RPC_DispSlipPacket(frame.data(), static_cast<int>(frame.size()), recv, (sel >> 4) & 1);
  }
  return 0;
}
