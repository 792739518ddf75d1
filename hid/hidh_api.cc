// The HID host protocol's operations and its reading of a device's HID
// service record.
#include <atomic>
#include <cstring>

#include "devmgr/btm_api.h"
#include "hid/hidh_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/bt_trace.h"
#include "sdp/sdp_api.h"

// One block holds the registration, the device table, the accumulated security level and the
// single service search. A device handle is simply an index into its devices array.
tHID_HOST_CTB hh_cb;

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(TRACE_LAYER_HID, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
// Kept outside hh_cb, so the memset in HID_HostInit leaves an installed gate in place.
std::atomic<tHID_TRACE_GATE> g_gate{nullptr};

bool trace(uint8_t level) { return hh_cb.trace_level >= level; }

// An integer attribute of 1, 2 or 4 bytes; 0 for anything else.
uint32_t attr_uint(const tSDP_DISC_ATTR* a) {
  switch (SDP_DISC_ATTR_LEN(a->attr_len_type)) {
    case 1:
      return a->attr_value.v.u8;
    case 2:
      return a->attr_value.v.u16;
    case 4:
      return a->attr_value.v.u32;
    default:
      return 0;
  }
}

// A text attribute into a 32-byte field: at most 31 bytes, always terminated.
void copy_text(char* dst, const tSDP_DISC_ATTR* a) {
  dst[0] = '\0';
  // A missing attribute is accepted, so a lookup result can be passed in unchecked; the field then
  // ends up as an empty string.
  if (a == nullptr || SDP_DISC_ATTR_TYPE(a->attr_len_type) != TEXT_STR_DESC_TYPE) return;
  size_t n = SDP_DISC_ATTR_LEN(a->attr_len_type);
  if (n > HID_MAX_SERVICE_NAME - 1) n = HID_MAX_SERVICE_NAME - 1;
  std::memcpy(dst, sdp_attr_bytes(a), n);
  dst[n] = '\0';
}

void hidh_search_callback(uint16_t sdp_result) {
  tHID_HOST_SDP_CALLBACK cb = hh_cb.sdp_cback;
  // Cleared before any callback runs and on every path, so a failed search, or one without a
  // callback, does not block the next.
  hh_cb.sdp_busy = FALSE;
  if (cb == nullptr) return;
  if (sdp_result != SDP_SUCCESS) {
    cb(sdp_result, 0, nullptr);
    return;
  }
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = UUID_SERVCLASS_HUMAN_INTERFACE;
  tSDP_DISC_REC* rec = SDP_FindServiceUUIDInDb(hh_cb.p_sdp_db, &uuid, nullptr);
  if (rec == nullptr) {
    cb(12, 0, nullptr);
    return;
  }
  tHID_DEV_SDP_INFO& r = hh_cb.sdp_rec;
  // Wiped first, because attributes absent from this record would otherwise keep the values of the
  // device looked up before.
  r = tHID_DEV_SDP_INFO{};
  // HID descriptor list: a sequence whose first element is a sequence whose
  // second element is the descriptor text.
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(rec, 0x0206);
  const tSDP_DISC_ATTR* inner = nullptr;
  const tSDP_DISC_ATTR* text = nullptr;
  if (a != nullptr && SDP_DISC_ATTR_TYPE(a->attr_len_type) == DATA_ELE_SEQ_DESC_TYPE) inner = a->attr_value.v.p_sub_attr;
  // The value is a union, so p_sub_attr may be followed only after the type says sequence. An
  // inner sequence with a single element has no next attribute, so text stays null and the lookup
  // ends with 13.
  if (inner != nullptr && SDP_DISC_ATTR_TYPE(inner->attr_len_type) == DATA_ELE_SEQ_DESC_TYPE &&
      inner->attr_value.v.p_sub_attr != nullptr) {
    text = inner->attr_value.v.p_sub_attr->p_next_attr;
  }
  if (text == nullptr || SDP_DISC_ATTR_TYPE(text->attr_len_type) != TEXT_STR_DESC_TYPE) {
    cb(13, 0, nullptr);
    return;
  }
  r.dscp_info.dl_len = SDP_DISC_ATTR_LEN(text->attr_len_type);
  r.dscp_info.dsc_list = sdp_attr_bytes(text);

  uint16_t mask = 0;
  constexpr struct {
    uint16_t id;
    uint16_t bit;
  } kBools[] = {{0x0204, HID_VIRTUAL_CABLE}, {0x020D, HID_NORMALLY_CONNECTABLE}, {0x0205, HID_RECONN_INIT},
                {0x0208, HID_SDP_DISABLE},   {0x0209, HID_BATTERY_POWER},        {0x020A, HID_REMOTE_WAKE}};
  for (const auto& b : kBools) {
    const tSDP_DISC_ATTR* p = SDP_FindAttributeInRec(rec, b.id);
    // An absent, empty or zero attribute leaves its bit clear. A record where only 0x0204 and
    // 0x0209 are nonzero yields HID_VIRTUAL_CABLE | HID_BATTERY_POWER.
    if (p != nullptr && SDP_DISC_ATTR_LEN(p->attr_len_type) >= 1 && p->attr_value.v.u8 != 0) mask |= b.bit;
  }
  copy_text(r.svc_name, SDP_FindAttributeInRec(rec, ATTR_ID_SERVICE_NAME));
  copy_text(r.svc_descr, SDP_FindAttributeInRec(rec, ATTR_ID_SERVICE_DESCRIPTION));
  copy_text(r.prov_name, SDP_FindAttributeInRec(rec, 0x0102));
  if (const tSDP_DISC_ATTR* p = SDP_FindAttributeInRec(rec, 0x0200)) r.rel_num = static_cast<uint16_t>(attr_uint(p));
  if (const tSDP_DISC_ATTR* p = SDP_FindAttributeInRec(rec, 0x0203)) r.ctry_code = static_cast<uint8_t>(attr_uint(p));
  if (const tSDP_DISC_ATTR* p = SDP_FindAttributeInRec(rec, 0x0202)) r.sub_class = static_cast<uint8_t>(attr_uint(p));
  if (const tSDP_DISC_ATTR* p = SDP_FindAttributeInRec(rec, 0x0201)) r.hpars_ver = static_cast<uint16_t>(attr_uint(p));
  if (const tSDP_DISC_ATTR* p = SDP_FindAttributeInRec(rec, 0x020C)) {
    r.sup_timeout = static_cast<uint16_t>(attr_uint(p));
    // Set by the attribute's presence, not its value, so the user can tell a timeout of 0 from
    // none given.
    mask |= HID_SUP_TOUT_AVLBL;
  }
  // Points into the database the caller supplied, so that memory must outlive any use of the
  // record. The record itself is shared and is overwritten by the next lookup.
  r.p_sdp_layer_rec = rec;
  cb(SDP_SUCCESS, mask, &r);
}

}  // namespace

void HID_SetTraceGate(tHID_TRACE_GATE p_gate) { g_gate.store(p_gate, std::memory_order_relaxed); }
void hidh_trace_gate(BT_HDR* p_buf, uint8_t is_recv, uint8_t ctrl_channel) {
  // The pointer is loaded once into a local, so a gate removed by another thread between the test
  // and the call cannot turn this into a null call.
  if (tHID_TRACE_GATE g = g_gate.load(std::memory_order_relaxed)) g(p_buf, is_recv, ctrl_channel);
}

uint8_t HID_SetTraceLevel(uint8_t new_level) {
  // 0xFF only reads the level back.
  if (new_level != 0xFF) hh_cb.trace_level = new_level;
  return hh_cb.trace_level;
}

void HID_HostInit() {
  std::memset(&hh_cb, 0, sizeof hh_cb);
  hh_cb.trace_level = BT_TRACE_LEVEL_WARNING;
}

uint8_t HID_HostRegister(tHID_HOST_DEV_CALLBACK dev_cback) {
  if (hh_cb.reg_flag) return HID_ERR_ALREADY_REGISTERED;
  if (dev_cback == nullptr) return HID_ERR_INVALID_PARAM;
  // The flag and callback are stored only after this succeeds, so a failed registration can simply
  // be tried again.
  const uint8_t st = hidh_conn_reg();
  if (st != HID_SUCCESS) return st;
  hh_cb.callback = dev_cback;
  hh_cb.reg_flag = TRUE;
  return HID_SUCCESS;
}

uint8_t HID_HostDeregister() {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  // Must run while reg_flag is still set, since check_handle refuses everything afterwards. Unused
  // slots just return an error, which is ignored.
  for (uint8_t i = 0; i < HID_HOST_MAX_DEVICES; ++i) HID_HostRemoveDev(i);
  hidh_conn_dereg();
  hh_cb.reg_flag = FALSE;
  return HID_SUCCESS;
}

uint8_t HID_HostAddDev(const BD_ADDR addr, uint16_t attr_mask, uint8_t* handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  int i = 0;
  for (; i < HID_HOST_MAX_DEVICES; ++i) {
    // Slots not in use are compared too: removal keeps the address, so a returning device gets its
    // old handle if nobody took the slot. A device removed from slot 2 comes back as 2 even when
    // slot 0 is free.
    if (std::memcmp(hh_cb.devices[i].addr, addr, BD_ADDR_LEN) == 0) break;
  }
  if (i == HID_HOST_MAX_DEVICES) {
    for (i = 0; i < HID_HOST_MAX_DEVICES; ++i) {
      if (!hh_cb.devices[i].in_use) break;
    }
  }
  if (i == HID_HOST_MAX_DEVICES) return HID_ERR_NO_RESOURCES;
  tHID_HOST_DEV_CTB& d = hh_cb.devices[i];
  // Adding a device already in use skips this and only updates its attribute mask, leaving a live
  // connection alone.
  if (!d.in_use) {
    d.in_use = TRUE;
    std::memcpy(d.addr, addr, BD_ADDR_LEN);
    d.state = HID_DEV_NO_CONN;
    d.conn_tries = 0;
  }
  d.attr_mask = attr_mask;
  if (handle != nullptr) *handle = static_cast<uint8_t>(i);
  return HID_SUCCESS;
}

namespace {
// Guards the calls that take a handle and no buffer; registration is tested before the handle.
uint8_t check_handle(uint8_t dev_handle) {
  if (!hh_cb.reg_flag) return HID_ERR_NOT_REGISTERED;
  if (dev_handle >= HID_HOST_MAX_DEVICES || !hh_cb.devices[dev_handle].in_use) return HID_ERR_INVALID_PARAM;
  return HID_SUCCESS;
}
}  // namespace

uint8_t HID_HostRemoveDev(uint8_t dev_handle) {
  if (const uint8_t st = check_handle(dev_handle); st != HID_SUCCESS) return st;
  // Needs in_use still set to pass its own handle check. Its result is ignored because a device
  // without a connection may be removed as well.
  HID_HostCloseDev(dev_handle);
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dev_handle];
  d.in_use = FALSE;
  d.conn.conn_state = HID_CONN_STATE_UNUSED;
  d.conn.ctrl_cid = d.conn.intr_cid = 0;
  return HID_SUCCESS;
}

uint8_t HID_HostOpenDev(uint8_t dev_handle) {
  if (const uint8_t st = check_handle(dev_handle); st != HID_SUCCESS) return st;
  // Any state other than HID_DEV_NO_CONN is refused, not just an open connection.
  if (hh_cb.devices[dev_handle].state != HID_DEV_NO_CONN) return HID_ERR_ALREADY_CONN;
  hh_cb.devices[dev_handle].conn_tries = 1;
  return hidh_conn_initiate(dev_handle);
}

uint8_t HID_HostCloseDev(uint8_t dev_handle) {
  if (const uint8_t st = check_handle(dev_handle); st != HID_SUCCESS) return st;
  tHID_HOST_DEV_CTB& d = hh_cb.devices[dev_handle];
  // The try count is pushed past the limit and the timer stopped before the state is checked, so
  // both take effect even when the call returns HID_ERR_NO_CONNECTION.
  d.conn_tries = HID_HOST_MAX_CONN_RETRY + 1;
  btu_stop_timer(&d.conn.timer_entry);
  if (d.state != HID_DEV_CONNECTED) return HID_ERR_NO_CONNECTION;
  hidh_conn_disconnect(dev_handle);
  return HID_SUCCESS;
}

uint8_t HID_HostWriteDev(uint8_t dev_handle, uint8_t t_type, uint8_t param, uint16_t data, uint8_t report_id,
                         BT_HDR* p_buf) {
  uint8_t status = HID_SUCCESS;
  if (!hh_cb.reg_flag) {
    if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "HID_ERR_NOT_REGISTERED");
    status = HID_ERR_NOT_REGISTERED;
  }
  // Tested even when unregistered, so a bad handle replaces the earlier status and
  // HID_ERR_INVALID_PARAM is returned.
  if (dev_handle >= HID_HOST_MAX_DEVICES || !hh_cb.devices[dev_handle].in_use) {
    if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "HID_ERR_INVALID_PARAM");
    status = HID_ERR_INVALID_PARAM;
  } else if (hh_cb.devices[dev_handle].state != HID_DEV_CONNECTED) {
    if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "HID_ERR_NO_CONNECTION dev_handle %d", dev_handle);
    status = HID_ERR_NO_CONNECTION;
  }
  if (status != HID_SUCCESS) {
    // The call takes over p_buf whatever the outcome: it is freed here on an error, otherwise
    // handed on with the send. The caller must not touch it afterwards.
    if (p_buf != nullptr) GKI_freebuf(p_buf);
    return status;
  }
  return hidh_conn_snd_data(dev_handle, t_type, param, data, report_id, p_buf);
}

uint8_t HID_HostGetSDPRecord(const BD_ADDR addr, tSDP_DISCOVERY_DB* p_db, uint32_t db_len,
                             tHID_HOST_SDP_CALLBACK sdp_cback) {
  // hh_cb has room for one database, callback and result, so only one search may run at a time.
  if (hh_cb.sdp_busy) return HID_ERR_SDP_BUSY;
  hh_cb.p_sdp_db = p_db;
  tSDP_UUID uuid{};
  uuid.len = 2;
  uuid.uu.uuid16 = UUID_SERVCLASS_HUMAN_INTERFACE;
  // Evaluated left to right: a null database or a failed setup stops before any request is sent.
  // Busy stays clear on failure, so the caller can retry at once.
  if (p_db == nullptr || !SDP_InitDiscoveryDb(p_db, db_len, 1, &uuid, 0, nullptr) ||
      !SDP_ServiceSearchRequest(addr, p_db, hidh_search_callback)) {
    return HID_ERR_NO_RESOURCES;
  }
  hh_cb.sdp_cback = sdp_cback;
  hh_cb.sdp_busy = TRUE;
  return HID_SUCCESS;
}

uint8_t HID_HostSetSecurityLevel(const char* serv_name, uint8_t sec_lvl) {
  // Levels accumulate: a call with 1 and then one with 2 gives 3. A later call cannot lower the
  // level; HID_HostInit resets it.
  hh_cb.ctrl_sec_level = static_cast<uint8_t>(hh_cb.ctrl_sec_level | sec_lvl);
  const uint8_t lvl = hh_cb.ctrl_sec_level;
  const struct {
    BOOLEAN orig;
    uint8_t service;
    uint8_t level;
    uint16_t psm;
    uint32_t chan;
  } rows[] = {
      {FALSE, BTM_SEC_SERVICE_HID_SEC_CTRL, lvl, HID_PSM_CONTROL, HID_SEC_CHN},
      {TRUE, BTM_SEC_SERVICE_HID_SEC_CTRL, lvl, HID_PSM_CONTROL, HID_SEC_CHN},
      {FALSE, BTM_SEC_SERVICE_HID_NOSEC_CTRL, 0, HID_PSM_CONTROL, HID_NOSEC_CHN},
      {TRUE, BTM_SEC_SERVICE_HID_NOSEC_CTRL, 0, HID_PSM_CONTROL, HID_NOSEC_CHN},
      {TRUE, BTM_SEC_SERVICE_HID_INTR, 0, HID_PSM_INTERRUPT, 0},
      {FALSE, BTM_SEC_SERVICE_HID_INTR, 0, HID_PSM_INTERRUPT, 0},
  };
  int n = 1;
  for (const auto& r : rows) {
    if (!BTM_SetSecurityLevel(r.orig, serv_name, r.service, r.level, r.psm, BTM_SEC_PROTO_HID, r.chan)) {
      if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kErr, "Security Registration %d failed", n);
      // Stops at the first refusal and leaves earlier rows registered. If the third row fails, the
      // trace shows 3 and rows 1 and 2 remain in force.
      return HID_ERR_NO_RESOURCES;
    }
    ++n;
  }
  return HID_SUCCESS;
}
