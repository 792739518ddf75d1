// The generic socket API's actions (protocol task).
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/jv/bta_jv_int.h"

namespace {
void dm_event(tBTA_JV_EVT event, tBTA_JV* p_data) {
  if (bta_jv_cb.p_dm_cback != nullptr) bta_jv_cb.p_dm_cback(event, p_data);
}
}  // namespace

void bta_jv_enable(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.status = BTA_JV_SUCCESS;
  bta_jv_cb.p_dm_cback = p_data->enable.p_cback;
  dm_event(BTA_JV_ENABLE_EVT, &evt);
}

void bta_jv_disable(tBTA_JV_MSG*) { bta_jv_cb.p_dm_cback = nullptr; }

void bta_jv_set_discoverability(tBTA_JV_MSG*) {}
void bta_jv_get_local_device_addr(tBTA_JV_MSG*) {}
void bta_jv_get_local_device_name(tBTA_JV_MSG*) {}
void bta_jv_get_remote_device_name(tBTA_JV_MSG*) {}
void bta_jv_set_service_class(tBTA_JV_MSG*) {}
void bta_jv_set_encryption(tBTA_JV_MSG*) {}
void bta_jv_get_scn(tBTA_JV_MSG*) {}
void bta_jv_free_scn(tBTA_JV_MSG*) {}
void bta_jv_start_discovery(tBTA_JV_MSG*) {}
void bta_jv_cancel_discovery(tBTA_JV_MSG*) {}
void bta_jv_get_services_length(tBTA_JV_MSG*) {}
void bta_jv_service_select(tBTA_JV_MSG*) {}
void bta_jv_create_record(tBTA_JV_MSG*) {}
void bta_jv_update_record(tBTA_JV_MSG*) {}
void bta_jv_add_attribute(tBTA_JV_MSG*) {}
void bta_jv_delete_attribute(tBTA_JV_MSG*) {}
void bta_jv_delete_record(tBTA_JV_MSG*) {}
void bta_jv_l2cap_connect(tBTA_JV_MSG*) {}
void bta_jv_l2cap_close(tBTA_JV_MSG*) {}
void bta_jv_l2cap_start_server(tBTA_JV_MSG*) {}
void bta_jv_l2cap_stop_server(tBTA_JV_MSG*) {}
void bta_jv_l2cap_read(tBTA_JV_MSG*) {}
void bta_jv_l2cap_write(tBTA_JV_MSG*) {}

// Until the RFCOMM port layer is built against, starts and connects fail.
void bta_jv_rfcomm_connect(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.rfc_cl_init.status = BTA_JV_FAILURE;
  p_data->rfcomm_connect.p_cback(BTA_JV_RFCOMM_CL_INIT_EVT, &evt);
}
void bta_jv_rfcomm_close(tBTA_JV_MSG*) {}
void bta_jv_rfcomm_start_server(tBTA_JV_MSG* p_data) {
  tBTA_JV evt{};
  evt.rfc_start.status = BTA_JV_FAILURE;
  p_data->rfcomm_server.p_cback(BTA_JV_RFCOMM_START_EVT, &evt);
}
void bta_jv_rfcomm_stop_server(tBTA_JV_MSG*) {}
void bta_jv_rfcomm_read(tBTA_JV_MSG*) {}
void bta_jv_rfcomm_write(tBTA_JV_MSG*) {}

BOOLEAN bta_jv_rfc_rx_queue_cnt(tBTA_JV_RFC_CB*, uint32_t, uint16_t* p_size) {
  *p_size = 0;
  return FALSE;
}
