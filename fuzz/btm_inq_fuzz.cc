// Peer-made bytes into the inquiry, remote-name and EIR parsers. Byte 0 picks
// the input: 0-2 an Inquiry Result of that form, 3 a Remote Name Request
// Complete (for a name request of the address it carries), both through the
// protocol task's HCI event decoding during a running inquiry; 4 an EIR block
// of any length into every EIR reader. The rest are the parameters.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"

namespace {

void IgnoreResults(tBTM_INQ_RESULTS* r, uint8_t* eir) {
  if (eir != nullptr) {
    uint8_t len = 0;
    BTM_CheckEirData(eir, BTM_EIR_COMPLETE_LOCAL_NAME_TYPE, &len);
  }
  (void)BTM_HasInquiryEirService(r, 0x1108);
}
void IgnoreCmpl(tBTM_INQ_CMPL*) {}
void IgnoreName(void*) {}
void IgnoreChange(tBTM_INQ_INFO*, BOOLEAN) {}

constexpr uint8_t kEventCodes[4] = {0x02, 0x22, 0x2F, 0x07};

void Event(uint8_t code, const std::vector<uint8_t>& params) {
  const size_t n = params.size() > 255 ? 255 : params.size();
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(2 + n)));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->event = BTU_EVT_HCI_EVT;
  p->len = static_cast<uint16_t>(2 + n);
  uint8_t* d = bt_hdr_data(p);
  d[0] = code;
  d[1] = static_cast<uint8_t>(n);
  if (n != 0) std::memcpy(d + 2, params.data(), n);
  btu_hcif_process_event(LOCAL_BR_EDR_CONTROLLER_ID, p);
  GKI_freebuf(p);
}

void EirReaders(const std::vector<uint8_t>& data) {
  (void)btm_eir_find(std::span<const uint8_t>(data.data(), data.size()), data.empty() ? 0 : data[0]);
  std::vector<uint8_t> block(data);
  block.resize(BTM_EIR_LEN, 0);  // the readers take exactly one block
  tBTM_INQ_RESULTS r{};
  btm_set_eir_uuid(block.data(), &r);
  uint8_t len = 0;
  for (uint8_t type = 0; type < 0x10; ++type) BTM_CheckEirData(block.data(), type, &len);
  uint8_t list[16 * 20];
  uint8_t num = 0;
  for (uint8_t size : {2, 4, 16, 3}) BTM_GetEirUuidList(block.data(), size, &num, list, 20);
  uint8_t out[2 * BTM_EIR_MAX_SERVICES];
  uint8_t* p = out;
  BTM_GetEirSupportedServices(r.eir_uuid, &p, BTM_EIR_MAX_SERVICES, &num);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    btu_cb.trace_level = BT_TRACE_LEVEL_NONE;
    btu_hcif_init();
    btu_reset_dispatch();
    btu_hcif_register_reset_wait([](uint8_t) -> BOOLEAN { return FALSE; });
    return true;
  }();
  (void)init;
  if (size < 1) return 0;
  const uint8_t which = data[0] % 5;
  const std::vector<uint8_t> params(data + 1, data + size);

  btm_init();
  btm_cb.trace_level = BT_TRACE_LEVEL_NONE;
  btu_cb.hci_cmd_cb[0].cmd_window = 0;  // nothing reaches a transport
  btm_cb.devcb.state = BTM_DEV_STATE_READY;
  btm_cb.devcb.local_features[3] = 0x40;  // RSSI with inquiry results: completion sorts
  if (which == 4) {
    EirReaders(params);
  } else {
    BTM_InquiryRegisterForChanges(IgnoreChange);
    tBTM_INQ_PARAMS ip{};
    ip.max_resps = params.empty() ? 0 : params[0] % 4;
    ip.report_dup = 1;
    BTM_StartInquiry(&ip, IgnoreResults, IgnoreCmpl);
    const uint8_t ok = 0;
    btm_event_filter_complete(&ok, 1);  // the inquiry runs, with its duplicate list
    if (which == 3 && params.size() >= 7) {
      BD_ADDR bda;
      for (int i = 0; i < 6; ++i) bda[i] = params[6 - i];
      BTM_ReadRemoteDeviceName(bda, IgnoreName);
    }
    // Twice, so that repeats meet the duplicate list and the database.
    Event(kEventCodes[which], params);
    Event(kEventCodes[which], params);
    // A response limit reached above has its cancel out: its completion and
    // the inquiry's own, in the order the input's last byte picks.
    const bool cancel_first = !params.empty() && (params.back() & 1) != 0;
    if (cancel_first) btm_process_inq_cancel_complete(HCI_SUCCESS);
    btm_process_inq_complete(HCI_SUCCESS);
    if (!cancel_first) btm_process_inq_cancel_complete(0x0C);
    btu_stop_timer(&btm_cb.btm_inq_vars.rmt_name_timer_ent);
    btm_inq_db_reset();
  }
  btu_hcif_flush_cmd_queue();
  return 0;
}
