// The A/V registration arbiter (AVCTP and the AVRCP records).
#include "profiles/sys/bta_ar.h"

#include "avctp/avct_api.h"
#include "avctp/avrc_api.h"
#include "sdp/sdp_api.h"

// Lets two A/V modules share one AVDTP registration, one AVCTP registration and one AVRCP record
// per role. ar_index turns a module id into a bit, which the register calls set in a mask and the
// deregister calls clear; the lower layer is registered as the mask leaves zero and deregistered
// once it is zero again. The AVDTP callbacks, masks, SDP handles and controller categories all
// live in bta_ar_cb, where a zero handle means that no record exists.
tBTA_AR_CB bta_ar_cb;

namespace {

// 1 for module 18, 2 for module 19, 0 for any other id.
uint8_t ar_index(tBTA_SYS_ID sys_id) {
  // The result serves both as a mask bit and, less one, as the index into ct_categories, so the
  // values must stay 1 and 2.
  if (sys_id == BTA_ID_AV) return 1;
  if (sys_id == BTA_ID_AVK) return 2;
  return 0;
}

void ar_write_features(uint16_t categories) {
  // SDP carries integers high byte first: categories 0x0103 go out as 0x01, 0x03.
  const uint8_t v[2] = {static_cast<uint8_t>(categories >> 8), static_cast<uint8_t>(categories)};
  SDP_AddAttribute(bta_ar_cb.sdp_ct_handle, 0x0311, UINT_DESC_TYPE, 2, v);
}

// AVDTP's one control callback, fanned out to both modules.
void bta_ar_avdt_cback(uint8_t handle, const uint8_t* bd_addr, uint8_t event, tAVDT_CTRL* p_data) {
  if (bta_ar_cb.p_av_conn_cback != nullptr) bta_ar_cb.p_av_conn_cback(handle, bd_addr, event, p_data);
  if (bta_ar_cb.p_avk_conn_cback != nullptr) bta_ar_cb.p_avk_conn_cback(handle, bd_addr, event, p_data);
}

}  // namespace

// Only clears the state; nothing is deregistered and no SDP record is deleted here.
void bta_ar_init() { bta_ar_cb = {}; }

void bta_ar_reg_avdt(const tAVDT_REG* p_reg, tAVDT_CTRL_CBACK p_cback, tBTA_SYS_ID sys_id) {
  const uint8_t idx = ar_index(sys_id);
  if (idx == 0) return;
  const uint8_t before = bta_ar_cb.avdt_registered;
  if (idx == 1) {
    bta_ar_cb.p_av_conn_cback = p_cback;
  } else {
    bta_ar_cb.p_avk_conn_cback = p_cback;
  }
  bta_ar_cb.avdt_registered |= idx;
  // Runs after the callback is stored, so an event raised during registration finds its module. A
  // later module's p_reg goes unused.
  if (before == 0) AVDT_Register(p_reg, bta_ar_avdt_cback);
}

void bta_ar_dereg_avdt(tBTA_SYS_ID sys_id) {
  const uint8_t idx = ar_index(sys_id);
  if (idx == 1) bta_ar_cb.p_av_conn_cback = nullptr;
  if (idx == 2) bta_ar_cb.p_avk_conn_cback = nullptr;
  bta_ar_cb.avdt_registered &= static_cast<uint8_t>(~idx);
  if (bta_ar_cb.avdt_registered == 0) AVDT_Deregister();
}

void bta_ar_avdt_conn(tBTA_SYS_ID sys_id, const BD_ADDR bd_addr) {
  tAVDT_CTRL_CBACK p_cback = nullptr;
  // The choice is crossed: module 18's connection goes to module 19's callback, and the reverse.
  if (sys_id == BTA_ID_AV) p_cback = bta_ar_cb.p_avk_conn_cback;
  if (sys_id == BTA_ID_AVK) p_cback = bta_ar_cb.p_av_conn_cback;
  if (p_cback == nullptr) return;
  // Lives on this stack frame, so the callback may use it only during the call.
  tAVDT_CTRL data{};
  p_cback(0, bd_addr, BTA_AR_AVDT_CONN_EVT, &data);
}

void bta_ar_reg_avct(uint16_t mtu, uint16_t mtu_br, uint8_t sec_mask, tBTA_SYS_ID sys_id) {
  const uint8_t idx = ar_index(sys_id);
  if (idx == 0) return;
  if (bta_ar_cb.avct_registered == 0) AVCT_Register(mtu, mtu_br, sec_mask);
  bta_ar_cb.avct_registered |= idx;
}

void bta_ar_dereg_avct(tBTA_SYS_ID sys_id) {
  const uint8_t idx = ar_index(sys_id);
  bta_ar_cb.avct_registered &= static_cast<uint8_t>(~idx);
  if (bta_ar_cb.avct_registered == 0) AVCT_Deregister();
}

void bta_ar_reg_avrc(uint16_t service_uuid, const char* service_name, const char* provider_name, uint16_t categories,
                     tBTA_SYS_ID sys_id) {
  const uint8_t idx = ar_index(sys_id);
  // Zero categories are refused because a zero slot in ct_categories means the module has no share
  // in the record.
  if (idx == 0 || categories == 0) return;
  if (service_uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET) {
    if (bta_ar_cb.sdp_tg_handle != 0) return;  // the first module keeps it
    bta_ar_cb.tg_registered = idx;
    bta_ar_cb.sdp_tg_handle = SDP_CreateRecord();
    AVRC_AddRecord(service_uuid, service_name, provider_name, categories, bta_ar_cb.sdp_tg_handle);
    bta_sys_add_uuid(service_uuid);
    return;
  }
  if (service_uuid != UUID_SERVCLASS_AV_REMOTE_CONTROL && service_uuid != UUID_SERVCLASS_AV_REM_CTRL_CONTROL) return;
  bta_ar_cb.ct_categories[idx - 1] = categories;
  // With 0x0001 from module 18 and 0x0002 from module 19, the record carries 0x0003.
  const uint16_t all = bta_ar_cb.ct_categories[0] | bta_ar_cb.ct_categories[1];
  if (bta_ar_cb.sdp_ct_handle != 0) {
    ar_write_features(all);
    return;
  }
  bta_ar_cb.sdp_ct_handle = SDP_CreateRecord();
  AVRC_AddRecord(service_uuid, service_name, provider_name, all, bta_ar_cb.sdp_ct_handle);
  bta_sys_add_uuid(service_uuid);
}

void bta_ar_dereg_avrc(uint16_t service_uuid, tBTA_SYS_ID sys_id) {
  const uint8_t idx = ar_index(sys_id);
  if (idx == 0) return;
  if (service_uuid == UUID_SERVCLASS_AV_REM_CTRL_TARGET) {
    // Only the module that created the target record can delete it; a call from the other changes
    // nothing.
    if (bta_ar_cb.sdp_tg_handle != 0 && bta_ar_cb.tg_registered == idx) {
      bta_ar_cb.tg_registered = 0;
      SDP_DeleteRecord(bta_ar_cb.sdp_tg_handle);
      bta_ar_cb.sdp_tg_handle = 0;
      bta_sys_remove_uuid(service_uuid);
    }
    return;
  }
  if (service_uuid != UUID_SERVCLASS_AV_REMOTE_CONTROL || bta_ar_cb.sdp_ct_handle == 0) return;
  bta_ar_cb.ct_categories[idx - 1] = 0;
  // Picks the other module's slot: idx 1 reads slot 1, idx 2 reads slot 0. If it is not zero the
  // record stays, cut down to those categories.
  const uint16_t other = bta_ar_cb.ct_categories[2 - idx];
  if (other != 0) {
    ar_write_features(other);
    return;
  }
  SDP_DeleteRecord(bta_ar_cb.sdp_ct_handle);
  bta_ar_cb.sdp_ct_handle = 0;
  bta_sys_remove_uuid(service_uuid);
}
