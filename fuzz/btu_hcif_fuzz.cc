// Arbitrary HCI events through the event decoders and the completion
// matching. Input: byte 0 picks the controller (bit 0) and whether a command
// copy is outstanding (bit 1); with a copy, bytes 1..2 are its opcode and
// byte 3 its parameter count, taken from the following bytes; the rest is the
// event (code, length, parameters) in a buffer of exactly its size, so any
// read past the event is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

namespace {

void Flush(tBTU_CMD_CB& cb) {
  while (void* p = GKI_dequeue(&cb.cmd_cmpl_q)) GKI_freebuf(p);
  while (void* p = GKI_dequeue(&cb.cmd_xmit_q)) GKI_freebuf(p);
  GKI_disable();
  if (cb.cmd_cmpl_timer.in_use) GKI_remove_from_timer_list(&btu_cb.timer_queue, &cb.cmd_cmpl_timer);
  GKI_enable();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    btu_cb.trace_level = BT_TRACE_LEVEL_NONE;
    btu_hcif_init();
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const uint8_t id = data[0] & 1;
  const bool with_copy = (data[0] & 2) != 0;
  data++;
  size--;
  tBTU_CMD_CB& cb = btu_cb.hci_cmd_cb[id];

  if (with_copy) {
    if (size < 3) return 0;
    const uint16_t opcode = static_cast<uint16_t>(data[0] | (data[1] << 8));
    uint8_t plen = data[2];
    data += 3;
    size -= 3;
    if (plen > size) plen = static_cast<uint8_t>(size);
    auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
    if (p == nullptr) return 0;
    p->event = 0;
    p->layer_specific = 0;
    p->offset = HCI_IS_VENDOR_OPCODE(opcode) ? HCIC_VSC_CBACK_SIZE : 0;
    std::memset(p + 1, 0, p->offset);  // no callback
    uint8_t* d = bt_hdr_data(p);
    d[0] = static_cast<uint8_t>(opcode);
    d[1] = static_cast<uint8_t>(opcode >> 8);
    d[2] = plen;
    std::memcpy(d + 3, data, plen);
    p->len = static_cast<uint16_t>(3 + plen);
    GKI_enqueue(&cb.cmd_cmpl_q, p);
    data += plen;
    size -= plen;
  }

  if (size > 2 + 255) size = 2 + 255;
  auto* p_evt = static_cast<BT_HDR*>(std::malloc(sizeof(BT_HDR) + size));
  if (p_evt != nullptr) {
    p_evt->event = static_cast<uint16_t>(0x1000 | id);
    p_evt->offset = 0;
    p_evt->len = static_cast<uint16_t>(size);
    p_evt->layer_specific = 0;
    if (size != 0) std::memcpy(p_evt + 1, data, size);
    btu_hcif_process_event(id, p_evt);
    std::free(p_evt);
  }

  Flush(btu_cb.hci_cmd_cb[0]);
  Flush(btu_cb.hci_cmd_cb[1]);
  return 0;
}
