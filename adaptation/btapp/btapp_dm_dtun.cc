#include "adaptation/btapp/btapp_dm_dtun.h"

#include <cstring>

#include "devmgr/btm_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

namespace {

// Sends the local address with the name and class the device manager holds.
void btapp_send_local_bd_addr(void* p_addr) {
  uint8_t p[DTUN_LOCAL_INFO_LEN];
  hvp::ByteWriter w(p, sizeof p);
  char* name = nullptr;
  GKI_disable();
  w.bytes(static_cast<const uint8_t*>(p_addr), BD_ADDR_LEN);
  BTM_ReadLocalDeviceName(&name);
  const size_t n = name != nullptr ? strnlen(name, DTUN_LOCAL_INFO_NAME_LEN - 1) : 0;
  w.text_fixed(std::string_view(name != nullptr ? name : "", n), DTUN_LOCAL_INFO_NAME_LEN);
  const uint8_t* c = BTM_ReadDeviceClass();
  w.u32le(static_cast<uint32_t>(c[0]) << 16 | static_cast<uint32_t>(c[1]) << 8 | c[2]);
  GKI_enable();
  dtun_server_send_signal(DTUN_SIG_DM_LOCAL_INFO, p, static_cast<uint16_t>(w.pos()));
}

}  // namespace

void btapp_dm_GetLocalInfo(const uint8_t*, uint16_t) { BTM_ReadLocalDeviceAddr(btapp_send_local_bd_addr); }

// Entry n - 1 serves method n; the other handlers come with the rest of the adaptation.
const tDTUN_METHOD_ENTRY dtun_method_tbl[DTUN_METHOD_COUNT] = {
    {btapp_dm_GetLocalInfo, 0},
};

void btapp_dm_dtun_start() {
  if (appl_trace_level > 3) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG), "Starting DTUN [DM] Interface");
  }
  dtun_server_register_interface(0, dtun_method_tbl);
  dtun_server_start();
}

void btapp_dm_dtun_stop() {
  if (appl_trace_level > 3) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG), "Stopping DTUN [DM] Interface");
  }
  dtun_server_stop();
}
