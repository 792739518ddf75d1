// Security services, modes and access checks: the service table, the
// application's callbacks, connection admission and the checks that L2CAP
// and the multiplexers ask before a channel goes on, with the procedure
// (name, authentication, encryption, authorisation) one step at a time.
#include <cstring>

#include "devmgr/btm_api.h"
#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "devmgr/btm_trace.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/hci/hcimsgs.h"

namespace {

constexpr tBT_TRACE_TYPE kSecErr = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kSecWarn = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kSecApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kSecEvt = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_EVENT);
// Marks a service record as taken. BTM_SetSecurityLevel sets it on each registration, so a service
// that asks for no security still holds its slot, and zeroing security_flags frees the record.
constexpr uint16_t BTM_SEC_IN_USE_FLAG = 0x0080;
// Masks for the bits that link_meets compares. The MITM bits are left out, so a service asking for
// protection is matched on its plain steps alone.
constexpr uint16_t BTM_SEC_OUT_FLAGS = BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT | BTM_SEC_OUT_AUTHORIZE;
constexpr uint16_t BTM_SEC_IN_FLAGS = BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT | BTM_SEC_IN_AUTHORIZE;
constexpr uint16_t BT_PSM_SDP = 1, BT_PSM_RFCOMM = 3;
// Handle value of a record without a link. btm_sec_execute_procedure starts the name,
// authentication and encryption steps only when the handle differs from it.
constexpr uint16_t L2C_INVALID_HANDLE = 0xFFFF;

// The comparison is strict, so callers pass the level just below the one a line needs: error lines
// ask with BT_TRACE_LEVEL_NONE, warnings with BT_TRACE_LEVEL_ERROR.
bool trace(uint8_t level) { return btm_cb.trace_level > level; }

// L2CAP's entry points, null until btm_sec_register_l2c is called. Both are tested before use, so
// requests that arrive earlier simply skip the call.
BOOLEAN (*g_l2c_conn_req)(const uint8_t*) = nullptr;
void (*g_l2c_resubmit)(const uint8_t*) = nullptr;
BOOLEAN g_allow_debug_mode = FALSE;

// The arguments of a btm_sec_mx_access_request that came while another check or a pairing was
// running. The address is copied, while p_callback and p_ref_data are kept as plain pointers and
// must stay valid until the replay. The entry lives in a GKI buffer that check_pending_reqs frees.
struct tBTM_SEC_QUEUE_ENTRY {
  BD_ADDR bd_addr;
  uint16_t psm;
  BOOLEAN is_orig;
  tBTM_SEC_CBACK* p_callback;
  void* p_ref_data;
  uint32_t mx_proto_id;
  uint32_t mx_chan_id;
};

bool in_use(const tBTM_SEC_SERV_REC& s) { return (s.security_flags & BTM_SEC_IN_USE_FLAG) != 0; }

// Secure Simple Pairing is feature bit 51 of the local controller: byte 51 / 8 = 6, bit 51 % 8 =
// 3, mask 0x08. Features that have not been read yet count as no support.
bool ssp_supported() {
  const uint8_t* f = BTM_ReadLocalFeatures();
  return f != nullptr && (f[6] & 0x08) != 0;
}

// The question names no device, so a pairing with one peer also holds back the access checks of
// the others.
bool pairing_busy() { return btm_sec_is_pairing() != FALSE; }

// The mask holds 32 services to a word: id 42 is bit 10 of word 1. The range test comes first, so
// a larger id is untrusted instead of reading past the mask.
bool trusted_bit(const uint32_t* mask, uint8_t id) {
  return id < BTM_SEC_MAX_SERVICES && (mask[id / 32] & (1u << (id % 32))) != 0;
}

// Decides whether the link already satisfies a service without starting any step. The steps build
// on each other, so only the flag of the last one asked for is tested: inbound 0x06 (authenticate
// and encrypt) looks at BTM_SEC_ENCRYPTED. Combinations outside the list, such as 0x01 alone, give
// false and the request waits for a replay.
bool link_meets(const tBTM_SEC_DEV_REC* d, uint16_t level, bool is_orig) {
  const uint8_t f = d->sec_flags;
  if (!is_orig) {
    switch (level & BTM_SEC_IN_FLAGS) {
      case 0: return true;
      case 0x02: return f & BTM_SEC_AUTHENTICATED;
      case 0x06: return f & BTM_SEC_ENCRYPTED;
      case 0x07: return f & BTM_SEC_AUTHORIZED;
      default: return false;
    }
  }
  switch (level & BTM_SEC_OUT_FLAGS) {
    case 0: return true;
    case 0x10: return f & BTM_SEC_AUTHENTICATED;
    case 0x30: return f & BTM_SEC_ENCRYPTED;
    case 0x38: return f & BTM_SEC_AUTHORIZED;
    default: return false;
  }
}

// Replays what was held back while a check or a pairing ran. L2CAP requests are not stored, only
// flagged, so L2CAP is asked to submit them again; multiplexer requests are taken from
// sec_pending_q. While a pairing is still on nothing is touched, and a later call does the work.
void check_pending_reqs() {
  if (pairing_busy()) return;
  if (btm_cb.sec_req_pending) {
    // Cleared before the call, because a resubmitted request may find the device busy and set the
    // flag again; clearing it afterwards would lose that request.
    btm_cb.sec_req_pending = FALSE;
    if (g_l2c_resubmit != nullptr) g_l2c_resubmit(nullptr);
  }
  tGKI_QUEUE q = btm_cb.sec_pending_q;  // checks queued again wait for the next replay
  // The old list lives on in the local copy, so the loop ends even if each request is queued once
  // more.
  GKI_init_q(&btm_cb.sec_pending_q);
  while (auto* e = static_cast<tBTM_SEC_QUEUE_ENTRY*>(GKI_dequeue(&q))) {
    if (BTM_IsAclConnectionUp(e->bd_addr)) {
      if (trace(BT_TRACE_LEVEL_EVENT)) {
        LogMsg(kSecEvt, "btm_sec_check_pending_reqs() submitting  PSM: 0x%04x  Is_Orig: %u  mx_proto_id: %u  mx_chan_id: %u",
               e->psm, e->is_orig, e->mx_proto_id, e->mx_chan_id);
      }
      btm_sec_mx_access_request(e->bd_addr, e->psm, e->is_orig, e->mx_proto_id, e->mx_chan_id, e->p_callback,
                                e->p_ref_data);
    }
    // Freed only after the request has returned, since the call works with the address inside this
    // entry.
    GKI_freebuf(e);
  }
}

}  // namespace

// Both pointers are replaced together, so passing null for one of them switches that path off.
void btm_sec_register_l2c(BOOLEAN (*p_conn_req)(const uint8_t*), void (*p_resubmit)(const uint8_t*)) {
  g_l2c_conn_req = p_conn_req;
  g_l2c_resubmit = p_resubmit;
}

// Takes effect at the next BTM_SetSecurityMode; a mode already set is not changed.
void btm_sec_allow_debug_mode(BOOLEAN allow) { g_allow_debug_mode = allow; }

// Prepares the shared state for the checks. It has to run before the first multiplexer request,
// since sec_pending_q is not usable until it is initialised here.
void btm_sec_init(uint8_t sec_mode) {
  btm_cb.security_mode = sec_mode;
  // All ones stands for no peer, so a comparison with a real device's address does not match
  // before the first pairing.
  std::memset(btm_cb.pairing_bda, 0xFF, BD_ADDR_LEN);
  btm_cb.max_collision_delay = BTM_SEC_MAX_COLLISION_DELAY;
  GKI_init_q(&btm_cb.sec_pending_q);
}

void btm_sec_check_pending_reqs() { check_pending_reqs(); }

// Copies the whole callback table, so the caller's structure may go away afterwards, but the
// pointer must not be null. It also overwrites a link key callback set earlier through
// BTM_SecRegisterLinkKeyNotificationCallback.
BOOLEAN BTM_SecRegister(const tBTM_APPL_INFO* p_cb_info) {
  btm_cb.api = *p_cb_info;
  if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kSecApi, "BTM_Sec: application registered");
  return TRUE;
}

// Replaces this one entry of the table stored by BTM_SecRegister, so it has to be called after
// that function to last.
BOOLEAN BTM_SecRegisterLinkKeyNotificationCallback(
    uint8_t (*p_callback)(const uint8_t*, const uint8_t*, const uint8_t*, const uint8_t*, uint8_t)) {
  btm_cb.api.p_link_key_callback = p_callback;
  return TRUE;
}

// Takes the first empty slot and returns FALSE when none is left. Duplicates are not looked for: a
// callback added twice holds two slots.
BOOLEAN BTM_SecAddRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK* p_callback) {
  for (auto& slot : btm_cb.p_rmt_name_callback) {
    if (slot == nullptr) {
      slot = p_callback;
      return TRUE;
    }
  }
  return FALSE;
}

// Clears the first match only, so a callback that was added twice needs two calls to go away.
BOOLEAN BTM_SecDeleteRmtNameNotifyCallback(tBTM_RMT_NAME_CALLBACK* p_callback) {
  for (auto& slot : btm_cb.p_rmt_name_callback) {
    if (slot == p_callback) {
      slot = nullptr;
      return TRUE;
    }
  }
  return FALSE;
}

// Null removes the filter; btm_sec_conn_req then admits peers without asking it.
void BTM_SecSetConnectFilterCallback(tBTM_FILTER_CB* p_callback) { btm_cb.p_conn_filter_cb = p_callback; }

// Registers a service or updates the record it already has. One record can hold both directions,
// each with its own name, channel and requirement bits, and a call changes the side named by
// is_originator. PSM, protocol, service id and one of the two names must agree for a record to be
// reused. FALSE means that no record matched and none was free.
BOOLEAN BTM_SetSecurityLevel(BOOLEAN is_originator, const char* p_name, uint8_t service_id, uint16_t sec_level,
                             uint16_t psm, uint32_t mx_proto_id, uint32_t mx_chan_id) {
  if (p_name == nullptr) p_name = "";
  tBTM_SEC_SERV_REC* p_srec = nullptr;
  tBTM_SEC_SERV_REC* p_free = nullptr;
  int index = 0;
  for (int i = 0; i < BTM_SEC_MAX_SERVICE_RECORDS; ++i) {
    tBTM_SEC_SERV_REC& s = btm_cb.sec_serv_rec[i];
    if (!in_use(s)) {
      if (p_free == nullptr) {
        // The first free slot is wiped in passing, before it is known whether it will be needed.
        // This removes what an earlier service left behind, since clearing a service only zeroes
        // its flags.
        s = tBTM_SEC_SERV_REC{};
        p_free = &s;
        index = i;
      }
      continue;
    }
    // The comparison stops after BTM_SEC_SERVICE_NAME_LEN characters, as the stored names do, so
    // an overlong name finds its own shortened copy again.
    if (s.psm == psm && s.mx_proto_id == mx_proto_id && s.service_id == service_id &&
        (std::strncmp(p_name, s.orig_service_name, BTM_SEC_SERVICE_NAME_LEN) == 0 ||
         std::strncmp(p_name, s.term_service_name, BTM_SEC_SERVICE_NAME_LEN) == 0)) {
      p_srec = &s;
      index = i;
      break;
    }
  }
  if (p_srec == nullptr) {
    if (p_free == nullptr) {
      if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kSecWarn, "BTM_SEC_REG: Out of Service Records (%d)", BTM_SEC_MAX_SERVICE_RECORDS);
      return FALSE;
    }
    p_srec = p_free;
  }
  p_srec->psm = psm;
  p_srec->service_id = service_id;
  p_srec->mx_proto_id = mx_proto_id;
  uint16_t kept, bits;
  if (is_originator) {
    p_srec->orig_mx_chan_id = mx_chan_id;
    std::strncpy(p_srec->orig_service_name, p_name, BTM_SEC_SERVICE_NAME_LEN);
    // strncpy writes no terminator when the name fills the limit, so it is set by hand.
    p_srec->orig_service_name[BTM_SEC_SERVICE_NAME_LEN] = '\0';
    // Only the originator's side and the shared 0x0F00 bits are replaced; the acceptor's bits
    // survive. Outside mode 4, a record with 0x0086 registered again as originator with 0x0030
    // keeps 0x0086 and ends as 0x00B6. The shared bits follow whichever side registered last.
    kept = static_cast<uint16_t>(p_srec->security_flags & ~0x2F38);
    bits = static_cast<uint16_t>(sec_level & 0xEFF8);
    // This test runs before encryption adds the authentication bit below. A service that asks for
    // encryption alone therefore gets authentication without the MITM request. RFCOMM is excepted
    // here.
    if (btm_cb.security_mode == 4 && psm != BT_PSM_RFCOMM && (bits & BTM_SEC_OUT_AUTHENTICATE)) {
      bits |= BTM_SEC_OUT_MITM;
      if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kSecWarn, "btm_sec_set_security_level: set BTM_SEC_OUT_MITM");
    }
    if (bits & BTM_SEC_OUT_ENCRYPT) bits |= BTM_SEC_OUT_AUTHENTICATE;
    // The newest outgoing service is remembered, and the access checks try this record before they
    // search the table.
    btm_cb.p_out_serv = p_srec;
  } else {
    p_srec->term_mx_chan_id = mx_chan_id;
    std::strncpy(p_srec->term_service_name, p_name, BTM_SEC_SERVICE_NAME_LEN);
    p_srec->term_service_name[BTM_SEC_SERVICE_NAME_LEN] = '\0';
    // Mirror of the originator's case: the acceptor's bits and the shared 0x0F00 bits are
    // replaced, the originator's are kept.
    kept = static_cast<uint16_t>(p_srec->security_flags & ~0x1F07);
    bits = static_cast<uint16_t>(sec_level & 0xDFC7);
    if (btm_cb.security_mode == 4 && psm != BT_PSM_RFCOMM && (bits & BTM_SEC_IN_AUTHENTICATE)) {
      bits |= BTM_SEC_IN_MITM;
      if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kSecWarn, "btm_sec_set_security_level: set BTM_SEC_IN_MITM");
    }
    if (bits & BTM_SEC_IN_ENCRYPT) bits |= BTM_SEC_IN_AUTHENTICATE;
  }
  p_srec->security_flags = static_cast<uint16_t>(kept | bits | BTM_SEC_IN_USE_FLAG);
  if (trace(BT_TRACE_LEVEL_WARNING)) {
    LogMsg(kSecApi, "BTM_SEC_REG[%d]: id %d, is_orig %d, psm 0x%04x, proto_id %d, chan_id %d", index, service_id,
           is_originator, psm, static_cast<int>(mx_proto_id), static_cast<int>(mx_chan_id));
    LogMsg(kSecApi, "BTM_SEC_REG[%d]: security_flags 0x%x", index, p_srec->security_flags);
  }
  return TRUE;
}

// Frees the records of one service id, or of all services when the id is 0, and returns how many
// were freed. The SDP record is passed over, because btm_sec_l2cap_access_req refuses a PSM that
// has no record.
uint8_t BTM_SecClrService(uint8_t service_id) {
  uint8_t n = 0;
  for (int i = 0; i < BTM_SEC_MAX_SERVICE_RECORDS; ++i) {
    tBTM_SEC_SERV_REC& s = btm_cb.sec_serv_rec[i];
    if (in_use(s) && s.psm != BT_PSM_SDP && (service_id == 0 || s.service_id == service_id)) {
      if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kSecApi, "BTM_SEC_CLR[%d]: id %d", i, s.service_id);
      s.security_flags = 0;
      ++n;
    }
  }
  return n;
}

// Frees each record on the PSM, whatever its service id. Unlike BTM_SecClrService it makes no
// exception for SDP.
uint8_t btm_sec_clr_service_by_psm(uint16_t psm) {
  uint8_t n = 0;
  for (int i = 0; i < BTM_SEC_MAX_SERVICE_RECORDS; ++i) {
    tBTM_SEC_SERV_REC& s = btm_cb.sec_serv_rec[i];
    if (in_use(s) && s.psm == psm) {
      if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kSecApi, "BTM_SEC_CLR[%d]: id %d ", i, s.service_id);
      s.security_flags = 0;
      ++n;
    }
  }
  if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kSecApi, "btm_sec_clr_service_by_psm psm:0x%x num_freed:%d", psm, n);
  return n;
}

// Chooses the record that the next outgoing check should use, for cases where several services
// share a PSM. The device's current service is set too if the peer has a record.
void BTM_SetOutService(const uint8_t* bd_addr, uint8_t service_id, uint32_t mx_chan_id) {
  // Fallback when nothing matches. The access checks compare the PSM, and for multiplexers also
  // protocol and channel, before they use p_out_serv, so a record that does not fit leads to the
  // table search.
  btm_cb.p_out_serv = &btm_cb.sec_serv_rec[0];
  for (tBTM_SEC_SERV_REC& s : btm_cb.sec_serv_rec) {
    if (in_use(s) && s.service_id == service_id && s.orig_mx_chan_id == mx_chan_id) {
      btm_cb.p_out_serv = &s;
      if (tBTM_SEC_DEV_REC* d = btm_find_dev(bd_addr)) d->p_cur_service = &s;
      if (trace(BT_TRACE_LEVEL_WARNING)) {
        LogMsg(kSecApi, "BTM_SetOutService p_out_serv id %d, psm 0x%04x, proto_id %d, chan_id %d", s.service_id, s.psm,
               static_cast<int>(s.mx_proto_id), static_cast<int>(s.orig_mx_chan_id));
      }
      break;
    }
  }
}

// These two keep no state: they ignore their arguments and return 0.
uint8_t BTM_SetUCDSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return 0; }
uint8_t BTM_SecClrUCDService(uint8_t) { return 0; }

// Sets the mode and brings the controller into line with it. With a controller that supports
// simple pairing the stored mode ends as 4 whatever valid mode was asked for; the request then
// only decides about debug keys. Without that support the controller is written only when
// link-level security is entered or left.
void BTM_SetSecurityMode(uint8_t mode) {
  if (mode < BTM_SEC_MODE_NONE || mode > BTM_SEC_MODE_SP_DEBUG) {
    if (trace(BT_TRACE_LEVEL_NONE)) LogMsg(kSecErr, "BTM_SetSecurityMode: unknown mode:%d", mode);
    return;
  }
  // Debug keys only when the setting asks for them.
  if (mode == BTM_SEC_MODE_SP_DEBUG && !g_allow_debug_mode) mode = 4;
  // The old mode is kept because the transition decides what to write: going from service to link
  // mode turns authentication and encryption on, while staying in link mode writes nothing.
  const uint8_t old = btm_cb.security_mode;
  btm_cb.security_mode = mode;
  if (ssp_supported()) {
    const BOOLEAN debug = mode == BTM_SEC_MODE_SP_DEBUG ? TRUE : FALSE;
    btm_cb.security_mode = 4;
    if (trace(BT_TRACE_LEVEL_WARNING)) LogMsg(kSecApi, "BTM_SetSecurityMode: SP:%d, debug:%d", 1, debug);
    btsnd_hcic_write_simple_pairing_mode(1);
    // Written for FALSE as well, so that leaving debug mode switches the controller's debug keys
    // off again.
    btsnd_hcic_write_simp_pair_debug_mode(debug);
    return;
  }
  if (old == BTM_SEC_MODE_LINK && mode != BTM_SEC_MODE_LINK) {
    if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "BTM_SetSecurityMode: Authen Enable -> FALSE");
    btsnd_hcic_write_auth_enable(0);
    btsnd_hcic_write_encr_mode(0);
  } else if (old != BTM_SEC_MODE_LINK && mode == BTM_SEC_MODE_LINK) {
    if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "BTM_SetSecurityMode: Authen Enable -> TRUE");
    btsnd_hcic_write_auth_enable(1);
    btsnd_hcic_write_encr_mode(1);
  }
}

uint8_t BTM_GetSecurityMode() { return btm_cb.security_mode; }

// Stores two independent settings. connect_only_paired is enforced in btm_sec_conn_req and
// concerns incoming links; links already up are not touched.
void BTM_SetPairableMode(BOOLEAN allow_pairing, BOOLEAN connect_only_paired) {
  btm_cb.pairing_disabled = allow_pairing == 0 ? TRUE : FALSE;
  btm_cb.connect_only_paired = connect_only_paired;
  if (trace(BT_TRACE_LEVEL_WARNING)) {
    LogMsg(kSecApi, "BTM_SetPairableMode()  allow_pairing: %u   connect_only_paired: %u", allow_pairing,
           connect_only_paired);
  }
}

// Restores the controller settings that a reset puts back to their defaults, according to the mode
// in force. Without link mode and without simple pairing the mode becomes service level.
void btm_sec_dev_reset() {
  if (btm_cb.security_mode == BTM_SEC_MODE_LINK) {
    btsnd_hcic_write_auth_enable(1);
    btsnd_hcic_write_encr_mode(1);
  } else if (ssp_supported()) {
    btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
    static const uint8_t kMask[8] = {0x1D, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    btsnd_hcic_write_simple_pairing_mode(1);
    btsnd_hcic_set_event_mask(0, kMask);
    // The RFCOMM multiplexer needs a record of its own, or btm_sec_l2cap_access_req would answer
    // BTM_MODE_UNSUPPORTED for its PSM. It asks for nothing itself; the services behind it are
    // checked channel by channel in btm_sec_mx_access_request.
    BTM_SetSecurityLevel(FALSE, "RFC_MUX", 42, BTM_SEC_NONE, BT_PSM_RFCOMM, BTM_SEC_PROTO_RFCOMM, 0);
  } else {
    btm_cb.security_mode = BTM_SEC_MODE_SERVICE;
  }
  if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "btm_sec_dev_reset sec mode: %d", btm_cb.security_mode);
}

// Admits or rejects an incoming connection. The tests run in order: device up, paired peers only,
// the application's filter, then a bonding of our own with the same peer. Each refusal sends its
// reject and returns, so L2CAP hears only of requests that passed them all.
void btm_sec_conn_req(const uint8_t* bda, const uint8_t* dc) {
  if (!BTM_IsDeviceUp()) {
    if (trace(BT_TRACE_LEVEL_ERROR)) BTM_TRACE_LIMITED(kSecWarn, "Security Manager: connect request when device not ready");
    btsnd_hcic_reject_conn(bda, 0x0F);
    return;
  }
  tBTM_SEC_DEV_REC* d = btm_find_dev(bda);
  // Having a record is not enough: the peer must also carry BTM_SEC_LINK_KEY_AUTHED.
  if (btm_cb.connect_only_paired && (d == nullptr || !(d->sec_flags & BTM_SEC_LINK_KEY_AUTHED))) {
    if (trace(BT_TRACE_LEVEL_ERROR)) BTM_TRACE_LIMITED(kSecWarn, "Security Manager: connect request from non-paired device");
    btsnd_hcic_reject_conn(bda, 0x0F);
    return;
  }
  if (btm_cb.p_conn_filter_cb != nullptr && btm_cb.p_conn_filter_cb(bda, dc) == 0) {
    if (trace(BT_TRACE_LEVEL_ERROR)) BTM_TRACE_LIMITED(kSecWarn, "Security Manager: connect request did not pass filter");
    btsnd_hcic_reject_conn(bda, 0x0F);
    return;
  }
  if (btm_cb.pairing_state != BTM_PAIR_STATE_IDLE && (btm_cb.pairing_flags & BTM_PAIR_FLAGS_WE_STARTED_DD) &&
      std::memcmp(btm_cb.pairing_bda, bda, BD_ADDR_LEN) == 0) {
    // The bonding makes its own link once this request's completion is in.
    if (trace(BT_TRACE_LEVEL_ERROR)) BTM_TRACE_LIMITED(kSecWarn, "Security Manager: reject connect request from bonding device");
    // btm_sec_connected recognises the completion of the rejected request by this flag and starts
    // the bonding's own link, instead of reporting a failed pairing.
    btm_cb.pairing_flags |= BTM_PAIR_FLAGS_REJECTED_CONNECT;
    btsnd_hcic_reject_conn(bda, 0x0F);
    return;
  }
  std::memcpy(btm_cb.connecting_bda, bda, BD_ADDR_LEN);
  // Without a class from the caller the previous connecting_dc stays in place.
  if (dc != nullptr) std::memcpy(btm_cb.connecting_dc, dc, DEV_CLASS_LEN);
  if (g_l2c_conn_req != nullptr && g_l2c_conn_req(bda)) {
    // Set only when L2CAP took the request. btm_sec_connected uses it to tell an incoming link
    // from the one a bonding makes itself.
    if (tBTM_SEC_DEV_REC* r = btm_find_or_alloc_dev(bda)) r->sm4 |= BTM_SM4_CONN_PEND;
  }
}

// A mask of all ones trusts the peer for each service, including ids that have no bit of their
// own.
BOOLEAN btm_sec_are_all_trusted(const uint32_t p_mask[]) {
  for (int i = 0; i < BTM_SEC_SERVICE_ARRAY_SIZE; ++i) {
    if (p_mask[i] != 0xFFFFFFFF) return FALSE;
  }
  return TRUE;
}

// Runs the next step still missing and returns. BTM_CMD_STARTED means a step is waiting; its
// result event sets a flag in sec_flags, puts the state back to idle and calls here again. For an
// outgoing 0x0038 with a trusted service the first call authenticates, the second encrypts and the
// third grants access. Other results end the check, and the caller passes them to the waiting
// callback.
tBTM_STATUS btm_sec_execute_procedure(tBTM_SEC_DEV_REC* d) {
  // A step is already out, so nothing is sent twice; that step's own event carries the procedure
  // on.
  if (d->sec_state != BTM_SEC_STATE_IDLE) return BTM_CMD_STARTED;
  const bool orig = d->is_originator;
  const bool link = d->hci_handle != L2C_INVALID_HANDLE;
  const uint16_t req = d->security_required;
  const uint16_t auth_bit = orig ? BTM_SEC_OUT_AUTHENTICATE : BTM_SEC_IN_AUTHENTICATE;
  const uint16_t enc_bit = orig ? BTM_SEC_OUT_ENCRYPT : BTM_SEC_IN_ENCRYPT;
  const uint16_t authz_bit = orig ? BTM_SEC_OUT_AUTHORIZE : BTM_SEC_IN_AUTHORIZE;
  const uint8_t id = d->p_cur_service != nullptr ? d->p_cur_service->service_id : 0;
  // Every id that has a trusted bit (0..95) is looked up in the mask.
  const bool trusted = btm_sec_are_all_trusted(d->trusted_mask) || trusted_bit(d->trusted_mask, id);
  // True when the authorisation step below would really reach the application: not yet authorised,
  // required, not trusted, and a callback present.
  const bool will_ask = !(d->sec_flags & BTM_SEC_AUTHORIZED) && (req & authz_bit) && !trusted &&
                        btm_cb.api.p_authorize_callback != nullptr;
  // The name first, when the application is to be asked: it is shown the
  // peer's name. A check that asks nobody does not wait for it.
  if (will_ask && !(d->sec_flags & BTM_SEC_NAME_KNOWN) && link) {
    d->sec_state = BTM_SEC_STATE_GETTING_NAME;
    if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "Security Manager: Start get name");
    if (btm_initiate_rem_name(d->bd_addr, nullptr, BTM_RMT_NAME_SEC, BTM_SEC_TIMEOUT_VALUE, nullptr) != BTM_CMD_STARTED) {
      // Without going back to idle the record would look busy from now on, and later calls would
      // return BTM_CMD_STARTED with no event to follow.
      d->sec_state = BTM_SEC_STATE_IDLE;
      return BTM_NO_RESOURCES;
    }
    return BTM_CMD_STARTED;
  }
  if (!(d->sec_flags & BTM_SEC_AUTHENTICATED) && (req & auth_bit) && link) {
    if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "Security Manager: Start authentication");
    // The state changes only after the command has gone out, so a failed send leaves the record
    // idle and ready for another try.
    if (!btsnd_hcic_auth_request(d->hci_handle)) return BTM_NO_RESOURCES;
    d->sec_state = BTM_SEC_STATE_AUTHENTICATING;
    return BTM_CMD_STARTED;
  }
  // The MITM bit asks the pairing for protection; it refuses no key. A
  // just-works key left after the upgrade check (the IO capabilities allow
  // nothing better) meets the service.
  if (!(d->sec_flags & BTM_SEC_ENCRYPTED) && (req & enc_bit) && link) {
    // Comes after authentication because encryption needs the link key. It is reached on a later
    // call, once BTM_SEC_AUTHENTICATED is set or when authentication was not asked for.
    if (!btsnd_hcic_set_conn_encrypt(d->hci_handle, TRUE)) return BTM_NO_RESOURCES;
    d->sec_state = BTM_SEC_STATE_ENCRYPTING;
    if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "Security Manager: Start encryption");
    return BTM_CMD_STARTED;
  }
  if (!(d->sec_flags & BTM_SEC_AUTHORIZED) && (req & authz_bit)) {
    if (!trusted) {
      if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "Security Manager: Start authorization");
      // With nobody to ask, an untrusted peer is refused rather than let through.
      if (btm_cb.api.p_authorize_callback == nullptr) return BTM_MODE_UNSUPPORTED;
      // Set before the application is called, so that an answer through BTM_DeviceAuthorized finds
      // the record waiting. The callback may also answer at once with BTM_SUCCESS, which is
      // handled below.
      d->sec_state = BTM_SEC_STATE_AUTHORIZING;
      const tBTM_SEC_SERV_REC* s = d->p_cur_service;
      const char* name = s == nullptr ? nullptr : (orig ? s->orig_service_name : s->term_service_name);
      const uint8_t res = btm_cb.api.p_authorize_callback(d->bd_addr, d->dev_class, d->sec_bd_name,
                                                          reinterpret_cast<const uint8_t*>(name), id, orig);
      if (res != BTM_SUCCESS) return res;
      d->sec_state = BTM_SEC_STATE_IDLE;
      d->sec_flags |= BTM_SEC_AUTHORIZED;
      return BTM_SUCCESS;
    }
  }
  // The MITM bits go with the rest, so that a later BTM_SetEncryption on
  // the same link is not held to this check's requirement.
  d->security_required &= static_cast<uint16_t>(~(0x0F3F | BTM_SEC_IN_MITM | BTM_SEC_OUT_MITM));
  if (trace(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kSecEvt, "Security Manager: trusted:0x%04x%04x", d->trusted_mask[1] & 0xFFFF, d->trusted_mask[0] & 0xFFFF);
    LogMsg(kSecEvt, "Security Manager: access granted");
  }
  return BTM_SUCCESS;
}

// Ends a check: reports the result to the requester, if there is one, and then replays what had to
// wait for it.
void btm_sec_dev_rec_cback_event(tBTM_SEC_DEV_REC* d, uint8_t res) {
  if (d->p_callback != nullptr) {
    tBTM_SEC_CBACK* cb = d->p_callback;
    // A set p_callback is what marks the device as busy. It is cleared before the call so that the
    // callback can ask for another check straight away.
    d->p_callback = nullptr;
    cb(d->bd_addr, d->p_ref_data, res);
  }
  check_pending_reqs();
}

// Checks a channel request by its PSM. With BTM_CMD_STARTED the answer comes later, through the
// callback or by L2CAP submitting the request again; in the other cases the callback, if given,
// has already run on return. Some requests are granted here and left to a later check by the
// multiplexer or the upper layer.
tBTM_STATUS btm_sec_l2cap_access_req(const uint8_t* bd_addr, uint16_t psm, uint16_t handle, BOOLEAN is_originator,
                                     tBTM_SEC_CBACK* p_callback, void* p_ref_data) {
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(bd_addr);
  if (d == nullptr) {
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_NO_RESOURCES);
    return BTM_NO_RESOURCES;
  }
  // Stored before anything is started, because the procedure addresses the link by this handle.
  d->hci_handle = handle;
  tBTM_SEC_SERV_REC* s = nullptr;
  // Among several records on one PSM the outgoing choice made by BTM_SetOutService wins; otherwise
  // the first record in the table is taken.
  if (is_originator && btm_cb.p_out_serv != nullptr && btm_cb.p_out_serv->psm == psm) s = btm_cb.p_out_serv;
  for (int i = 0; s == nullptr && i < BTM_SEC_MAX_SERVICE_RECORDS; ++i) {
    if (in_use(btm_cb.sec_serv_rec[i]) && btm_cb.sec_serv_rec[i].psm == psm) s = &btm_cb.sec_serv_rec[i];
  }
  if (s == nullptr) {
    if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kSecWarn, "btm_sec_l2cap_access_req()  PSM:%d no application registerd", psm);
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_MODE_UNSUPPORTED);
    return BTM_MODE_UNSUPPORTED;
  }
  // Service discovery is open to all peers. The test follows the lookup, so SDP still has to be
  // registered.
  if (psm == BT_PSM_SDP) {
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_SUCCESS_NO_SECURITY);
    return BTM_SUCCESS;
  }
  if (d->p_callback != nullptr || pairing_busy()) {
    if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "btm_sec_l2cap_access_req() - busy - PSM:%d delayed  state: %d", psm, d->sec_state);
    // For a peer not settled as lacking simple pairing, the service's flags do not tell the whole
    // requirement, since authentication and encryption may be added below. Such requests wait
    // without a look at the link.
    if (btm_cb.security_mode == 4 && d->sm4 != BTM_SM4_KNOWN) {
      btm_cb.sec_req_pending = TRUE;
      return BTM_CMD_STARTED;
    }
    if (link_meets(d, s->security_flags, is_originator)) {
      if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_SUCCESS);
      return BTM_SUCCESS;
    }
    // The arguments are not saved. check_pending_reqs clears the flag and asks L2CAP to submit its
    // requests again.
    btm_cb.sec_req_pending = TRUE;
    return BTM_CMD_STARTED;
  }
  d->p_cur_service = s;
  uint16_t required = s->security_flags;
  bool chk = false;
  if (btm_cb.security_mode == 4) {
    // Until the peer's host support is known it cannot be decided whether mode 4 adds steps. The
    // request is only marked as pending; no callback is stored, so the device does not count as
    // busy.
    if ((d->sm4 & BTM_SM4_KNOWN) == 0) {
      d->sm4 |= BTM_SM4_REQ_PEND;
      if (trace(BT_TRACE_LEVEL_EVENT)) {
        LogMsg(kSecEvt, is_originator ? "remote features unknown!!sec_flags:0x%x" : "(rsp) remote features unknown!!sec_flags:0x%x",
               d->sec_flags);
      }
      return BTM_CMD_STARTED;
    }
    if (d->sm4 == BTM_SM4_TRUE) {
      // Between two simple pairing devices even a service registered with BTM_SEC_NONE gets
      // authentication and encryption. MITM is not added here.
      required |= is_originator ? (BTM_SEC_OUT_AUTHENTICATE | BTM_SEC_OUT_ENCRYPT)
                                : (BTM_SEC_IN_AUTHENTICATE | BTM_SEC_IN_ENCRYPT);
      chk = !is_originator;
    }
  }
  // Kept for restore_grant: a request that is passed on without a check must not leave its own
  // requirement and direction in the record.
  const uint16_t saved_required = d->security_required;
  const BOOLEAN saved_orig = d->is_originator;
  d->security_required = required;
  d->p_ref_data = p_ref_data;
  d->is_originator = is_originator;
  auto restore_grant = [&]() {
    d->security_required = saved_required;
    d->is_originator = saved_orig;
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_SUCCESS);
    return BTM_SUCCESS;
  };
  for (const tBTM_SEC_SERV_REC& o : btm_cb.sec_serv_rec) {
    // A second record on the same PSM means a multiplexer, and the PSM does not say which service
    // is meant. The channel goes on, and btm_sec_mx_access_request checks it with protocol and
    // channel number.
    if (&o != s && in_use(o) && o.psm == psm && d->sm4 != BTM_SM4_TRUE) {
      if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "Security Manager: l2cap_access_req PSM:%d postponed for multiplexer", psm);
      return restore_grant();
    }
  }
  // Dynamically assigned PSMs start at 0x1001.
  if (is_originator && psm >= 0x1001 && !(btm_cb.security_mode == 4 && d->sm4 == BTM_SM4_TRUE)) {
    if (trace(BT_TRACE_LEVEL_EVENT)) LogMsg(kSecEvt, "dynamic PSM:0x%x in legacy mode - postponed for upper layer", psm);
    return restore_grant();
  }
  if (chk && (d->sec_flags & (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) != (BTM_SEC_AUTHENTICATED | BTM_SEC_ENCRYPTED)) {
    if (trace(BT_TRACE_LEVEL_NONE)) LogMsg(kSecErr, "peer should have initiated security process by now (SM4 to SM4)");
    // As acceptor, wait for the peer to secure the link. The requester hears BTM_DELAY_CHECK, and
    // the stored callback keeps the device busy until btm_sec_encrypt_change clears it and has
    // L2CAP submit the request again.
    d->sec_state = BTM_SEC_STATE_DELAY_FOR_ENC;
    d->p_callback = p_callback;
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_DELAY_CHECK);
    return BTM_SUCCESS;
  }
  // Authorisation belongs to one request. Left set, a grant for one service would carry over to
  // the next; authentication and encryption belong to the link and stay.
  d->sec_flags &= static_cast<uint8_t>(~BTM_SEC_AUTHORIZED);
  d->p_callback = p_callback;
  // Must come before the procedure: an upgrade clears BTM_SEC_AUTHENTICATED, and the procedure
  // then authenticates afresh.
  if (d->sm4 == BTM_SM4_TRUE) btm_sec_check_upgrade(d, is_originator);
  if (trace(BT_TRACE_LEVEL_EVENT)) {
    LogMsg(kSecEvt, "Security Manager: l2cap_access_req PSM:%d Handle:%d State:%d Flags:0x%x Required:0x%x Service ID:%d",
           psm, handle, d->sec_state, d->sec_flags, d->security_required, s->service_id);
  }
  const tBTM_STATUS rc = btm_sec_execute_procedure(d);
  if (rc == BTM_CMD_STARTED) return rc;
  // The procedure ended at once, so the busy mark goes before the requester is told.
  d->p_callback = nullptr;
  if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, rc);
  return rc;
}

// The same check for one channel of a multiplexer, found by PSM, protocol and channel number. The
// channel number is compared with the side of the record that matches the direction. The full
// requirement comes from the service record, without the additions made for simple pairing peers
// in btm_sec_l2cap_access_req.
tBTM_STATUS btm_sec_mx_access_request(const uint8_t* bd_addr, uint16_t psm, BOOLEAN is_originator,
                                      uint32_t mx_proto_id, uint32_t mx_chan_id, tBTM_SEC_CBACK* p_callback,
                                      void* p_ref_data) {
  tBTM_SEC_DEV_REC* d = btm_find_or_alloc_dev(bd_addr);
  if (d == nullptr) {
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_NO_RESOURCES);
    return BTM_NO_RESOURCES;
  }
  tBTM_SEC_SERV_REC* s = nullptr;
  const tBTM_SEC_SERV_REC* o = btm_cb.p_out_serv;
  if (is_originator && o != nullptr && o->psm == psm && o->mx_proto_id == mx_proto_id && o->orig_mx_chan_id == mx_chan_id) {
    s = btm_cb.p_out_serv;
  }
  for (int i = 0; s == nullptr && i < BTM_SEC_MAX_SERVICE_RECORDS; ++i) {
    tBTM_SEC_SERV_REC& r = btm_cb.sec_serv_rec[i];
    if (in_use(r) && r.psm == psm && r.mx_proto_id == mx_proto_id &&
        (is_originator ? r.orig_mx_chan_id : r.term_mx_chan_id) == mx_chan_id) {
      s = &r;
    }
  }
  if (s == nullptr) {
    if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_MODE_UNSUPPORTED);
    if (trace(BT_TRACE_LEVEL_NONE)) {
      LogMsg(kSecErr, "Security Manager: MX service not found PSM:%d Proto:%d SCN:%d", psm,
             static_cast<int>(mx_proto_id), static_cast<int>(mx_chan_id));
    }
    return BTM_NO_RESOURCES;
  }
  if (d->p_callback != nullptr || pairing_busy()) {
    // Multiplexer requests are stored with all their arguments, since check_pending_reqs submits
    // them itself.
    auto* e = static_cast<tBTM_SEC_QUEUE_ENTRY*>(GKI_getbuf(sizeof(tBTM_SEC_QUEUE_ENTRY)));
    if (e == nullptr) {
      // Refused now, and said so once, rather than never answered.
      if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, BTM_NO_RESOURCES);
      return BTM_NO_RESOURCES;
    }
    std::memcpy(e->bd_addr, bd_addr, BD_ADDR_LEN);
    e->psm = psm;
    e->is_orig = is_originator;
    e->p_callback = p_callback;
    e->p_ref_data = p_ref_data;
    e->mx_proto_id = mx_proto_id;
    e->mx_chan_id = mx_chan_id;
    if (trace(BT_TRACE_LEVEL_EVENT)) {
      LogMsg(kSecEvt, "btm_sec_queue_mx_request() PSM: 0x%04x  Is_Orig: %u  mx_proto_id: %u  mx_chan_id: %u", psm,
             is_originator, mx_proto_id, mx_chan_id);
    }
    GKI_enqueue(&btm_cb.sec_pending_q, e);
    return BTM_CMD_STARTED;
  }
  d->p_cur_service = s;
  d->security_required = s->security_flags;
  // Reads the requirement and the current service, so both are set above before this call.
  if (btm_cb.security_mode == 4 && d->sm4 == BTM_SM4_TRUE) btm_sec_check_upgrade(d, is_originator);
  d->is_originator = is_originator;
  d->p_callback = p_callback;
  d->p_ref_data = p_ref_data;
  d->sec_flags &= static_cast<uint8_t>(~BTM_SEC_AUTHORIZED);
  const tBTM_STATUS rc = btm_sec_execute_procedure(d);
  if (rc == BTM_CMD_STARTED) return rc;
  d->p_callback = nullptr;
  if (p_callback != nullptr) p_callback(bd_addr, p_ref_data, rc);
  return rc;
}

// Withdraws a check. A step waiting for authentication or authorisation is dropped and its
// callback forgotten without being called; in other states the procedure goes on. The application
// is told in either case.
void btm_sec_abort_access_req(const uint8_t* bd_addr) {
  tBTM_SEC_DEV_REC* d = btm_find_dev(bd_addr);
  if (d == nullptr) return;
  if (btm_cb.api.p_abort_callback != nullptr) btm_cb.api.p_abort_callback(bd_addr, d->dev_class, d->sec_bd_name);
  if (d->sec_state == BTM_SEC_STATE_AUTHENTICATING || d->sec_state == BTM_SEC_STATE_AUTHORIZING) {
    d->p_callback = nullptr;
    d->sec_state = BTM_SEC_STATE_IDLE;
  }
}

// The application's answer to an authorisation request. A positive one is stored together with the
// new trusted mask, and the procedure runs on to its end; a refusal goes to the requester as it
// came.
void BTM_DeviceAuthorized(const uint8_t* bd_addr, tBTM_STATUS res, const uint32_t* trusted_mask) {
  tBTM_SEC_DEV_REC* d = btm_find_dev(bd_addr);
  if (d == nullptr) {
    if (trace(BT_TRACE_LEVEL_ERROR)) LogMsg(kSecWarn, "Security Manager: Attempting Authorization of Unknown Device Address");
    return;
  }
  if (res == BTM_SUCCESS) {
    d->sec_flags |= BTM_SEC_AUTHORIZED;
    // Replaces the whole mask, so the caller must hand over as many words as the record holds.
    if (trusted_mask != nullptr) std::memcpy(d->trusted_mask, trusted_mask, sizeof(d->trusted_mask));
  }
  // An answer that no step is waiting for updates the record and has no further effect.
  if (d->sec_state != BTM_SEC_STATE_AUTHORIZING) return;
  d->sec_state = BTM_SEC_STATE_IDLE;
  if (res != BTM_SUCCESS) {
    btm_sec_dev_rec_cback_event(d, res);
    return;
  }
  const tBTM_STATUS rc = btm_sec_execute_procedure(d);
  if (rc != BTM_CMD_STARTED) btm_sec_dev_rec_cback_event(d, rc);
}

