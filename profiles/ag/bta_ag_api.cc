// The AG's API and call-ins: each builds a message and posts it to the
// protocol task; a missing buffer makes the call do nothing.
#include <algorithm>
#include <cstring>

#include "profiles/ag/bta_ag_int.h"

namespace {

// Hands each request to the protocol task in a zeroed kernel buffer that ag_msg prepares, with the
// event and handle in the header and the arguments copied behind it. Names, addresses and result
// records are copied before posting, so the caller's memory is not needed after the call returns.
// Nothing comes back to the caller, and handles are not checked here. BTA_AgEnable and
// BTA_AgDisable also add and remove the module's registration, each before posting its message.
const tBTA_SYS_REG bta_ag_reg = {bta_ag_hdl_event, BTA_AgDisable};

// Zeroing the whole buffer gives fields that a caller leaves out a defined value: a null p_data in
// BTA_AgResult, for one, arrives as an all-zero record. T must begin with a BT_HDR, and size may
// exceed T when a payload follows it.
template <typename T>
T* ag_msg(uint16_t event, uint16_t handle, size_t size = sizeof(T)) {
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint16_t>(size)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, size);
  auto* hdr = reinterpret_cast<BT_HDR*>(p);
  hdr->event = event;
  hdr->layer_specific = handle;
  return p;
}

}  // namespace

void BTA_AgEnable(uint8_t parse_mode, tBTA_AG_CBACK* p_cback) {
  // The registry's entries are atomic: no scheduler lock around this. The
  // adaptation calls it from the protocol task.
  bta_sys_register(BTA_ID_AG, &bta_ag_reg);
  auto* p = ag_msg<tBTA_AG_API_ENABLE>(BTA_AG_API_ENABLE_EVT, 0);
  if (p == nullptr) return;
  p->parse_mode = parse_mode;
  p->p_cback = p_cback;
  bta_sys_sendmsg(p);
}

void BTA_AgDisable() {
  bta_sys_deregister(BTA_ID_AG);
  if (auto* p = ag_msg<BT_HDR>(BTA_AG_API_DISABLE_EVT, 0)) bta_sys_sendmsg(p);
}

void BTA_AgRegister(uint32_t services, uint8_t sec_mask, tBTA_AG_FEAT features, const char* const p_service_names[2],
                    uint8_t app_id) {
  auto* p = ag_msg<tBTA_AG_API_REGISTER>(BTA_AG_API_REGISTER_EVT, 0);
  if (p == nullptr) return;
  p->services = services;
  p->sec_mask = sec_mask;
  p->features = features;
  p->app_id = app_id;
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    const char* name = p_service_names != nullptr ? p_service_names[i] : nullptr;
    if (name != nullptr) {
      // At most BTA_AG_SVC_NAME_LEN - 1 characters are taken, so a longer name is cut; a null name
      // or a null array leaves an empty string.
      const size_t n = strnlen(name, BTA_AG_SVC_NAME_LEN - 1);
      std::memcpy(p->p_name[i], name, n);
    }
    p->p_name[i][BTA_AG_SVC_NAME_LEN - 1] = '\0';
  }
  bta_sys_sendmsg(p);
}

void BTA_AgDeregister(uint16_t handle) {
  if (auto* p = ag_msg<BT_HDR>(BTA_AG_API_DEREGISTER_EVT, handle)) bta_sys_sendmsg(p);
}

void BTA_AgOpen(uint16_t handle, const BD_ADDR bd_addr, uint8_t sec_mask, uint32_t services) {
  auto* p = ag_msg<tBTA_AG_API_OPEN>(BTA_AG_API_OPEN_EVT, handle);
  if (p == nullptr) return;
  bdcpy(p->bd_addr, bd_addr);
  p->services = services;
  p->sec_mask = sec_mask;
  bta_sys_sendmsg(p);
}

void BTA_AgClose(uint16_t handle) {
  if (auto* p = ag_msg<BT_HDR>(BTA_AG_API_CLOSE_EVT, handle)) bta_sys_sendmsg(p);
}
void BTA_AgAudioOpen(uint16_t handle) {
  if (auto* p = ag_msg<BT_HDR>(BTA_AG_API_AUDIO_OPEN_EVT, handle)) bta_sys_sendmsg(p);
}
void BTA_AgAudioClose(uint16_t handle) {
  if (auto* p = ag_msg<BT_HDR>(BTA_AG_API_AUDIO_CLOSE_EVT, handle)) bta_sys_sendmsg(p);
}

void BTA_AgResult(uint16_t handle, uint8_t result, const tBTA_AG_RES_DATA* p_data) {
  auto* p = ag_msg<tBTA_AG_API_RESULT>(BTA_AG_API_RESULT_EVT, handle);
  if (p == nullptr) return;
  p->result = result;
  if (p_data != nullptr) {
    p->data = *p_data;
    // The caller's text may fill all 513 bytes without an end, so index 512 is forced to be the
    // terminator.
    p->data.str[BTA_AG_TEXT_LEN - 1] = '\0';
  }
  bta_sys_sendmsg(p);
}

void BTA_AgSetCodec(uint16_t handle, uint16_t codec) {
  auto* p = ag_msg<tBTA_AG_API_SETCODEC>(BTA_AG_API_SETCODEC_EVT, handle);
  if (p == nullptr) return;
  p->codec = codec;
  bta_sys_sendmsg(p);
}

// Splits the bytes into messages of at most BTA_AG_RFC_CHUNK, posted in order; a len of 0 posts
// nothing. If a buffer is missing part way, the chunks already posted stand and the rest is
// dropped.
void bta_ag_ci_rx_write(uint16_t handle, const char* p_data, uint16_t len) {
  uint16_t done = 0;
  while (done < len) {
    const uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(len - done), BTA_AG_RFC_CHUNK);
    auto* p = ag_msg<BT_HDR>(BTA_AG_CI_RX_WRITE_EVT, handle, sizeof(BT_HDR) + n + 1);
    if (p == nullptr) {
      AG_ERROR("ERROR: Unable to allocate buffer to hold AT response code. len=%i", len);
      return;
    }
    char* out = reinterpret_cast<char*>(p + 1);
    std::memcpy(out, p_data + done, n);
    out[n] = '\0';
    // The count leaves out the terminator, which sits in the extra byte allocated above.
    p->len = n;
    bta_sys_sendmsg(p);
    done = static_cast<uint16_t>(done + n);
  }
}

void bta_ag_ci_slc_ready(uint16_t handle) {
  if (auto* p = ag_msg<BT_HDR>(BTA_AG_CI_SLC_READY_EVT, handle, sizeof(tBTA_AG_API_RESULT))) bta_sys_sendmsg(p);
}

void bta_ag_ci_rx_flow(uint16_t handle, BOOLEAN enable) {
  if (auto* p = ag_msg<tBTA_AG_DISC_RESULT>(BTA_AG_CI_RX_FLOW_EVT, handle)) {
    p->status = enable ? 1 : 0;
    bta_sys_sendmsg(p);
  }
}
