// The A/V module's API and call-ins: each builds one message and posts it
// to the protocol task; without a buffer the call does nothing.
#include <cstring>

#include "profiles/av/bta_av_int.h"

namespace {

// Takes one buffer for a T plus extra trailing bytes and zeroes all of it, so a field the caller
// leaves unset reads as zero or null. Only the event is filled in here; handles and parameters are
// up to the caller.
template <typename T>
T* av_msg(uint16_t event, uint16_t extra = 0) {
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint16_t>(sizeof(T) + extra)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(T) + extra);
  p->hdr.event = event;
  return p;
}

// Serves events that need no parameters beyond the header: layer_specific carries the handle or
// channel, or 0 where the call has none to name.
void post_hdr(uint16_t event, uint16_t layer_specific) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
  if (p == nullptr) return;
  *p = BT_HDR{};
  p->event = event;
  p->layer_specific = layer_specific;
  bta_sys_sendmsg(p);
}

// Data copied behind the message; a null or empty source gives none.
uint8_t* copy_behind(void* p_msg, size_t size, const uint8_t* p_data, uint16_t len) {
  // The returned pointer lies inside the message's own buffer, so the data shares the message's
  // lifetime and must not be freed separately. The caller has to have passed the same len to
  // av_msg as extra, and size has to be the size of the message struct.
  if (p_data == nullptr || len == 0) return nullptr;
  uint8_t* p = static_cast<uint8_t*>(p_msg) + size;
  std::memcpy(p, p_data, len);
  return p;
}

void vendor_msg(uint16_t event, uint8_t rc_handle, uint8_t label, uint8_t code, const uint8_t* p_data, uint16_t len,
                uint32_t company_id) {
  if (p_data == nullptr) len = 0;
  auto* p = av_msg<tBTA_AV_API_VENDOR>(event, len);
  if (p == nullptr) return;
  p->hdr.layer_specific = rc_handle;
  p->msg.hdr.ctype = code;
  p->msg.hdr.subunit_type = AVRC_SUB_PANEL;
  p->msg.hdr.subunit_id = 0;
  // An id of 0 stands for the configured one. BTA_AvVendorCmd passes 0 every time, and a response
  // given 0 falls back in the same way.
  p->msg.company_id = company_id != 0 ? company_id : p_bta_av_cfg->company_id;
  p->label = label;
  p->msg.p_vendor_data = copy_behind(p, sizeof(*p), p_data, len);
  // The length follows the pointer, so a null p_vendor_data goes with a length of 0.
  p->msg.vendor_len = p->msg.p_vendor_data != nullptr ? len : 0;
  bta_sys_sendmsg(p);
}

}  // namespace

// Gives post_hdr external linkage, since the helper itself is local to this source file.
void bta_av_post_hdr(uint16_t event, uint16_t layer_specific) { post_hdr(event, layer_specific); }

void BTA_AvEnable(uint8_t sec_mask, uint16_t features, tBTA_AV_CBACK* p_cback) {
  // The registration is the framework's atomic store of a constant record;
  // the module's state is cleared and filled only in the protocol task,
  // when the enable message arrives.
  bta_sys_register(BTA_ID_AV, &bta_av_reg);
  auto* p = av_msg<tBTA_AV_API_ENABLE>(BTA_AV_API_ENABLE_EVT);
  if (p == nullptr) return;
  p->p_cback = p_cback;
  p->features = features;
  p->sec_mask = sec_mask;
  bta_sys_sendmsg(p);
}

void BTA_AvDisable() {
  bta_sys_deregister(BTA_ID_AV);
  post_hdr(BTA_AV_API_DISABLE_EVT, 0);
}

void BTA_AvRegister(tBTA_AV_CHNL chnl, const char* p_service_name, uint8_t app_id) {
  auto* p = av_msg<tBTA_AV_API_REG>(BTA_AV_API_REGISTER_EVT);
  if (p == nullptr) return;
  // The header field holds a channel here, while calls on an existing stream put a handle in it.
  p->hdr.layer_specific = chnl;
  if (p_service_name != nullptr) {
    // Longer names are cut to BTA_AV_SERVICE_NAME_LEN characters. strncpy adds no terminator in
    // that case, hence the explicit one after it. A null name leaves the zeroed, empty string.
    std::strncpy(p->p_service_name, p_service_name, BTA_AV_SERVICE_NAME_LEN);
    p->p_service_name[BTA_AV_SERVICE_NAME_LEN] = '\0';
  }
  p->app_id = app_id;
  bta_sys_sendmsg(p);
}

void BTA_AvDeregister(tBTA_AV_HNDL hndl) { post_hdr(BTA_AV_API_DEREGISTER_EVT, hndl); }

void BTA_AvOpen(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, BOOLEAN use_rc, uint8_t sec_mask) {
  auto* p = av_msg<tBTA_AV_API_OPEN>(BTA_AV_API_OPEN_EVT);
  if (p == nullptr) return;
  p->hdr.layer_specific = handle;
  // The address is copied into the message, so the caller's array need not outlive the call.
  bdcpy(p->bd_addr, bd_addr);
  p->use_rc = use_rc;
  p->sec_mask = sec_mask;
  p->switch_res = BTA_AV_RS_NONE;
  bta_sys_sendmsg(p);
}

void BTA_AvClose(tBTA_AV_HNDL handle) { post_hdr(BTA_AV_API_CLOSE_EVT, handle); }

void BTA_AvDisconnect(const BD_ADDR bd_addr) {
  auto* p = av_msg<tBTA_AV_API_DISCNT>(BTA_AV_API_DISCONNECT_EVT);
  if (p == nullptr) return;
  // The peer is named by address alone; layer_specific keeps the 0 from av_msg.
  bdcpy(p->bd_addr, bd_addr);
  bta_sys_sendmsg(p);
}

void BTA_AvStart() { post_hdr(BTA_AV_API_START_EVT, 0); }

void BTA_AvStop(BOOLEAN suspend) {
  auto* p = av_msg<tBTA_AV_API_STOP>(BTA_AV_API_STOP_EVT);
  if (p == nullptr) return;
  p->suspend = suspend;
  // The caller chooses only between stop and suspend; flush is set in both cases.
  p->flush = TRUE;
  bta_sys_sendmsg(p);
}

void BTA_AvReconfig(tBTA_AV_HNDL hndl, BOOLEAN suspend, uint8_t sep_info_idx, const uint8_t* p_codec_info,
                    uint8_t num_protect, const uint8_t* p_protect_info) {
  if (p_protect_info == nullptr) num_protect = 0;
  // The count is limited before the buffer is taken, so the space reserved, the bytes copied and
  // the num_protect reported all agree. Bytes beyond AVDT_PROTECT_SIZE are dropped.
  if (num_protect > AVDT_PROTECT_SIZE) num_protect = AVDT_PROTECT_SIZE;
  auto* p = av_msg<tBTA_AV_API_RCFG>(BTA_AV_API_RECONFIG_EVT, num_protect);
  if (p == nullptr) return;
  p->hdr.layer_specific = hndl;
  p->suspend = suspend;
  p->sep_info_idx = sep_info_idx;
  // A non-null source must hold at least AVDT_CODEC_SIZE bytes, as no length is passed. With null,
  // codec_info stays all zero.
  if (p_codec_info != nullptr) std::memcpy(p->codec_info, p_codec_info, AVDT_CODEC_SIZE);
  p->num_protect = num_protect;
  p->p_protect_info = copy_behind(p, sizeof(*p), p_protect_info, num_protect);
  bta_sys_sendmsg(p);
}

void BTA_AvProtectReq(tBTA_AV_HNDL hndl, const uint8_t* p_data, uint16_t len) {
  // Keeps pointer and length consistent: a null p_data with len 20 is posted as a null pointer
  // with length 0.
  if (p_data == nullptr) len = 0;
  auto* p = av_msg<tBTA_AV_API_PROTECT_REQ>(BTA_AV_API_PROTECT_REQ_EVT, len);
  if (p == nullptr) return;
  p->hdr.layer_specific = hndl;
  p->p_data = copy_behind(p, sizeof(*p), p_data, len);
  p->len = len;
  bta_sys_sendmsg(p);
}

void BTA_AvProtectRsp(tBTA_AV_HNDL hndl, uint8_t error_rsp, const uint8_t* p_data, uint16_t len) {
  if (p_data == nullptr) len = 0;
  auto* p = av_msg<tBTA_AV_API_PROTECT_RSP>(BTA_AV_API_PROTECT_RSP_EVT, len);
  if (p == nullptr) return;
  p->hdr.layer_specific = hndl;
  p->p_data = copy_behind(p, sizeof(*p), p_data, len);
  p->len = len;
  p->error_code = error_rsp;
  bta_sys_sendmsg(p);
}

void BTA_AvRemoteCmd(uint8_t rc_handle, uint8_t label, uint8_t rc_id, uint8_t key_state) {
  auto* p = av_msg<tBTA_AV_API_REMOTE_CMD>(BTA_AV_API_REMOTE_CMD_EVT);
  if (p == nullptr) return;
  p->hdr.layer_specific = rc_handle;
  p->msg.op_id = rc_id;
  p->msg.state = key_state;
  p->label = label;
  bta_sys_sendmsg(p);
}

void BTA_AvVendorCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, const uint8_t* p_data, uint16_t len) {
  vendor_msg(BTA_AV_API_VENDOR_CMD_EVT, rc_handle, label, cmd_code, p_data, len, 0);
}

void BTA_AvVendorRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, const uint8_t* p_data, uint16_t len,
                     uint32_t company_id) {
  vendor_msg(BTA_AV_API_VENDOR_RSP_EVT, rc_handle, label, rsp_code, p_data, len, company_id);
}

// Opening takes a stream handle but closing takes an rc_handle. Both travel in layer_specific, so
// the event decides how the number is to be read.
void BTA_AvOpenRc(tBTA_AV_HNDL handle) { post_hdr(BTA_AV_API_RC_OPEN_EVT, handle); }

void BTA_AvCloseRc(uint8_t rc_handle) { post_hdr(BTA_AV_API_RC_CLOSE_EVT, rc_handle); }

namespace {
// Commands and responses share one event and are told apart by is_rsp. The call takes over p_pkt:
// the packet is passed on by pointer, not copied, so the caller must not use or free it
// afterwards.
void meta_msg(uint8_t rc_handle, uint8_t label, uint8_t code, BT_HDR* p_pkt, BOOLEAN is_rsp) {
  auto* p = av_msg<tBTA_AV_API_META_RSP>(BTA_AV_API_META_RSP_EVT);
  if (p == nullptr) {
    // The caller has already given the packet up, so it would leak if it were not freed here.
    if (p_pkt != nullptr) GKI_freebuf(p_pkt);
    return;
  }
  p->hdr.layer_specific = rc_handle;
  p->is_rsp = is_rsp;
  p->label = label;
  // Holds the command code when is_rsp is FALSE.
  p->rsp_code = code;
  p->p_pkt = p_pkt;
  bta_sys_sendmsg(p);
}
}  // namespace

void BTA_AvMetaCmd(uint8_t rc_handle, uint8_t label, uint8_t cmd_code, BT_HDR* p_pkt) {
  meta_msg(rc_handle, label, cmd_code, p_pkt, FALSE);
}
void BTA_AvMetaRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, BT_HDR* p_pkt) {
  meta_msg(rc_handle, label, rsp_code, p_pkt, TRUE);
}

void bta_av_ci_setconfig(tBTA_AV_HNDL hndl, uint8_t err_code, uint8_t category, uint8_t num_seid,
                         const uint8_t* p_seid, BOOLEAN recfg_needed) {
  if (p_seid == nullptr) num_seid = 0;
  // The error code picks the event: 0 with two SEIDs posts the OK event with 2 bytes behind the
  // struct, and any other value posts the FAIL event, with err_code carrying the reason.
  auto* p = av_msg<tBTA_AV_CI_SETCONFIG>(err_code == 0 ? BTA_AV_CI_SETCONFIG_OK_EVT : BTA_AV_CI_SETCONFIG_FAIL_EVT,
                                         num_seid);
  if (p == nullptr) return;
  p->hdr.layer_specific = hndl;
  p->err_code = err_code;
  p->category = category;
  p->recfg_needed = recfg_needed;
  p->num_seid = num_seid;
  p->p_seid = copy_behind(p, sizeof(*p), p_seid, num_seid);
  bta_sys_sendmsg(p);
}

void bta_av_ci_src_data_ready(tBTA_AV_CHNL chnl) { post_hdr(BTA_AV_CI_SRC_DATA_READY_EVT, chnl); }
