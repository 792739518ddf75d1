// The device-management adaptation's method handlers: discovery and its
// deferral, service queries, bonding, pairing replies, scan modes, names,
// service records, test mode, Device ID and out-of-band reads.
#include "adaptation/btapp/btapp_dm.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/bttrc.h"
#include "adaptation/btapp/hvp_cfg_props.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "profiles/dm/bta_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"

// Requests from the bridge's server thread become mails to the application task, where a table
// picks the handler by method id. A handler either calls the BTA layer directly or, when it needs
// data owned by the protocol task, posts a job there that carries a copy of its parameters.
// Answers go back to the bridge as signals, often from inside that job or from a later callback.
// The discovery state decides whether a new query starts, is deferred into a one-record slot or is
// answered as busy, and btapp_dm_check_pending restarts deferred work. Hooks reach the other
// profiles, and btapp_dm_jobs_init must run before the protocol task can receive jobs.
std::atomic<uint8_t> btapp_dm_discovery_in_progress{BTAPP_DM_DISC_IDLE};
// One slot for a deferred request: code 1 is a device discovery, 2 a service channel query, 0
// nothing. A later deferral overwrites an earlier one.
tBTAPP_DM_PENDING btapp_dm_pending;
// The record of the latest device discovery, kept so that a search cut short by a channel query
// can run again. The channel query sets code 1 when it cancels; btapp_dm_check_pending replays the
// record at code 2.
tBTAPP_POSSIBLE_CANCEL btapp_possible_cancel;
// The scan mode last asked for, which btapp_dm_RecoverScanMode applies again. It starts as 1,
// connectable but not discoverable.
uint8_t btapp_curr_set_mode = 1;
// Set when a bond could not be removed because its link was still up; the address beside it says
// which peer. Both are written in the application task.
uint8_t btapp_dm_remove_bonding_pending;
BD_ADDR btapp_dm_remove_bonding_pending_bda;

namespace {

// Method records mailed but not yet taken by the application task; btapp_dm_post_method drops new
// ones at the limit.
std::atomic<int> method_mails{0};
std::atomic<const tBTAPP_DM_PEER_HOOKS*> peer_hooks{nullptr};

// Falls back to a table of null members, so callers need to test just the member they use and not
// the table pointer.
const tBTAPP_DM_PEER_HOOKS& hooks() {
  static constexpr tBTAPP_DM_PEER_HOOKS kNone{};
  const tBTAPP_DM_PEER_HOOKS* h = peer_hooks.load();
  return h != nullptr ? *h : kNone;
}

std::atomic<const tBTAPP_DM_EVT_HOOKS*> evt_hooks{nullptr};

const tBTAPP_DM_EVT_HOOKS& evt() {
  static constexpr tBTAPP_DM_EVT_HOOKS kNone{};
  const tBTAPP_DM_EVT_HOOKS* h = evt_hooks.load();
  return h != nullptr ? *h : kNone;
}

// Parameters of a record: they start after the id and length.
const uint8_t* params(const uint8_t* p_rec) { return p_rec + DTUN_HDR_LEN; }

// The first N bytes of the parameters, zero past their end: what a job takes along.
template <size_t N>
std::array<uint8_t, N> head(const uint8_t* p_rec, uint16_t len) {
  // Zero-filled first, so a record with 4 parameter bytes read as head<6> gives those 4 and two
  // zeros, and a job can read its full N bytes.
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), params(p_rec), std::min<size_t>(len, N));
  return out;
}


void set_state(uint8_t s) { btapp_dm_discovery_in_progress.store(s); }
uint8_t state() { return btapp_dm_discovery_in_progress.load(); }

// A copy of the record, cut to the 4100 bytes the deferral keeps.
template <typename T>
void keep_record(T* dst, const uint8_t* p_rec, uint16_t len) {
  // The stored length counts the header as well as the parameters; kept_param_len takes the header
  // off again before a handler is called.
  const size_t n = std::min<size_t>(DTUN_HDR_LEN + len, sizeof dst->rec);
  std::memcpy(dst->rec, p_rec, n);
  dst->len = static_cast<uint16_t>(n);
}
template <typename T>
uint16_t kept_param_len(const T& src) {
  // A slot that was never filled has length 0; the test keeps the subtraction from wrapping to a
  // huge unsigned value.
  return static_cast<uint16_t>(src.len > DTUN_HDR_LEN ? src.len - DTUN_HDR_LEN : 0);
}

// Reads a NUL-terminated text of at most `max` characters from the parameters.
void read_text(const uint8_t* p, size_t avail, char* out, size_t max) {
  // The search for the terminator stops at whichever is smaller, the bytes present or max, so
  // unterminated text is accepted. The output must hold max + 1 bytes.
  const size_t n = strnlen(reinterpret_cast<const char*>(p), std::min(avail, max));
  std::memcpy(out, p, n);
  out[n] = '\0';
}

// Callback of the address read started by btapp_dm_GetLocalInfo; it adds the name and device class
// and sends all three in one signal.
void send_local_bd_addr(void* p_addr) {
  uint8_t p[DTUN_LOCAL_INFO_LEN];
  hvp::ByteWriter w(p, sizeof p);
  char* name = nullptr;
  // The name and class are read through pointers into the device manager's own data, so they are
  // copied with GKI locked. The signal is sent after the lock is released.
  GKI_disable();
  w.bytes(static_cast<const uint8_t*>(p_addr), BD_ADDR_LEN);
  BTM_ReadLocalDeviceName(&name);
  // At most DTUN_LOCAL_INFO_NAME_LEN - 1 characters are taken, leaving at least one byte of the
  // field beyond the text. A null name is sent as an empty one.
  const size_t n = name != nullptr ? strnlen(name, DTUN_LOCAL_INFO_NAME_LEN - 1) : 0;
  w.text_fixed(std::string_view(name != nullptr ? name : "", n), DTUN_LOCAL_INFO_NAME_LEN);
  const uint8_t* c = BTM_ReadDeviceClass();
  w.u32le(btapp_dm_cod_value(c));
  GKI_enable();
  dtun_server_send_signal(DTUN_SIG_DM_LOCAL_INFO, p, static_cast<uint16_t>(w.pos()));
}

// Name results of method 14 (device-manager task).
void resolve_name_cback(void* p_data) {
  const auto* p = static_cast<const tBTM_REMOTE_DEV_NAME*>(p_data);
  // A failed or empty name result is dropped, so the framework gets no signal for it.
  if (p == nullptr || p->length == 0) return;
  uint8_t sig[DTUN_RMT_NAME_LEN] = {};
  // The address is the one btapp_dm_ResolveName stored, not one taken from the result.
  std::memcpy(sig, btapp_dm_cb.name_bda, BD_ADDR_LEN);
  // The copy stops one byte short of the field; as the signal starts zeroed, the name stays
  // terminated.
  std::memcpy(sig + BD_ADDR_LEN, p->remote_bd_name, std::min<size_t>(p->length, DTUN_NAME_LEN - 1));
  dtun_server_send_signal(DTUN_SIG_DM_RMT_NAME, sig, sizeof sig);
}

// Layout: status in byte 0, bytes 1 and 2 left zero, the address from byte 3.
void send_auth_comp(uint8_t status, const BD_ADDR bd_addr) {
  uint8_t sig[DTUN_AUTH_COMP_LEN] = {};
  sig[0] = status;
  std::memcpy(sig + 3, bd_addr, BD_ADDR_LEN);
  dtun_server_send_signal(DTUN_SIG_DM_AUTH_COMP, sig, sizeof sig);
}

// Method 10's wait: the link-down notice goes a second after the refusal,
// from the protocol task's timer, without holding any thread.
void pin_neg_timeout(tGKI_TIMER_LIST_ENTRY*) {
  uint8_t sig[DTUN_LINK_DOWN_LEN] = {};
  std::memcpy(sig, btapp_dm_cb.pin_neg_bda, BD_ADDR_LEN);
  sig[6] = 5;
  dtun_server_send_signal(DTUN_SIG_DM_LINK_DOWN, sig, sizeof sig);
}

// Maps the framework's mode number to a discoverable and connectable pair. Only mode 0 refuses
// connections; a number outside 0 to 3 leaves the current setting alone.
void set_visibility(uint8_t mode) {
  switch (mode) {
    case 0:
      BTA_DmSetVisibility(BTM_NON_DISCOVERABLE, BTM_NON_CONNECTABLE);
      break;
    case 1:
      BTA_DmSetVisibility(BTM_NON_DISCOVERABLE, BTM_CONNECTABLE);
      break;
    case 2:
      BTA_DmSetVisibility(BTM_GENERAL_DISCOVERABLE, BTM_CONNECTABLE);
      break;
    case 3:
      BTA_DmSetVisibility(BTM_LIMITED_DISCOVERABLE, BTM_CONNECTABLE);
      break;
    default:
      break;
  }
}

// Shared by the two service queries, which differ only in their mask. Unlike the channel query, it
// is not deferred when discovery is busy: the caller gets a busy signal at once and has to ask
// again.
void service_discovery(const uint8_t* p_rec, tBTA_SERVICE_MASK mask) {
  const uint8_t* bd = params(p_rec);
  if (state() != BTAPP_DM_DISC_IDLE) {
    uint8_t sig[DTUN_RMT_SERVICES_LEN] = {};
    sig[0] = 0;
    sig[1] = 1;  // busy
    dtun_server_send_signal(DTUN_SIG_DM_RMT_SERVICES, sig, sizeof sig);
    return;
  }
  // State and peer address are set before the request goes out, so they are in place when results
  // arrive.
  set_state(BTAPP_DM_DISC_SERVICES);
  std::memcpy(btapp_dm_cb.disc_bda, bd, BD_ADDR_LEN);
  BTA_DmDiscover(bd, mask, evt().discover_cb, TRUE);
}

}  // namespace

// Only the pointer is kept, so the table must outlive its registration. Passing null returns to
// the empty table.
void btapp_dm_register_peer_hooks(const tBTAPP_DM_PEER_HOOKS* p_hooks) { peer_hooks.store(p_hooks); }
void btapp_dm_register_evt_hooks(const tBTAPP_DM_EVT_HOOKS* p_hooks) { evt_hooks.store(p_hooks); }
const tBTAPP_DM_PEER_HOOKS* btapp_dm_get_peer_hooks() { return peer_hooks.load(); }

// Without a registered hook the answer is false.
bool btapp_dm_ag_connected(const BD_ADDR bd_addr, uint8_t service) {
  return hooks().ag_service_connected != nullptr && hooks().ag_service_connected(bd_addr, service);
}

// ---- Hand-over from the server thread ------------------------------------------

void btapp_dm_post_method(const uint8_t* p_rec, uint16_t len) {
  // The limit bounds how many GKI buffers waiting methods can hold. A method over the limit is
  // logged and dropped, with no signal to its sender.
  if (method_mails.load() >= BTAPP_DM_MAX_METHOD_MAILS) {
    LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING),
                   "btapp_dm: method %u dropped, %d waiting", p_rec[0] | (p_rec[1] << 8), BTAPP_DM_MAX_METHOD_MAILS);
    return;
  }
  const uint16_t n = static_cast<uint16_t>(DTUN_HDR_LEN + len);
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + n)));
  if (p_msg == nullptr) {
    LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING),
                   "btapp_dm: no buffer for method %u", p_rec[0] | (p_rec[1] << 8));
    return;
  }
  // Methods and application-task jobs share this event. The layer field tells them apart: a method
  // carries BTAPP_DM_METHOD_LAYER plus its id, a job BTAPP_DM_JOB_LAYER.
  p_msg->event = BTAPP_DM_SEARCH_MAIL_EVT;
  p_msg->len = n;
  p_msg->offset = 0;
  p_msg->layer_specific = static_cast<uint16_t>(BTAPP_DM_METHOD_LAYER + (p_rec[0] | (p_rec[1] << 8)));
  std::memcpy(bt_hdr_data(p_msg), p_rec, n);
  // Counted before sending, because the application task may take the mail and count it down
  // before GKI_send_msg returns.
  method_mails.fetch_add(1);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p_msg);
}

namespace {

using tMETHOD = void(const uint8_t*, uint16_t);
struct tMETHOD_ROW {
  uint16_t id;
  tMETHOD* handler;
};
// A method id needs a row here to be handled at all; the table is searched from the top and the
// first match wins.
constexpr tMETHOD_ROW kMethods[] = {
    {DTUN_METHOD_DM_GET_LOCAL_INFO, btapp_dm_GetLocalInfo},
    {DTUN_METHOD_DM_START_DISCOVERY, btapp_dm_DiscoverDevices},
    {DTUN_METHOD_DM_CANCEL_DISCOVERY, btapp_dm_CancelDiscovery},
    {DTUN_METHOD_DM_GET_REMOTE_SERVICE_CHANNEL, btapp_dm_GetRemoteServiceChannel},
    {DTUN_METHOD_DM_GET_REMOTE_SERVICES, btapp_dm_GetRemoteServices},
    {DTUN_METHOD_DM_GET_ALL_REMOTE_SERVICES, btapp_dm_GetAllRemoteServices},
    {DTUN_METHOD_DM_CREATE_BONDING, btapp_dm_CreateBonding},
    {DTUN_METHOD_DM_REMOVE_BONDING, btapp_dm_RemoveBonding},
    {DTUN_METHOD_DM_PIN_REPLY, btapp_dm_PinReply},
    {DTUN_METHOD_DM_PIN_NEG_REPLY, btapp_dm_PinNegReply},
    {DTUN_METHOD_DM_AUTHORIZE_RSP, btapp_dm_AuthorizeRsp},
    {DTUN_METHOD_DM_SET_MODE, btapp_dm_SetMode},
    {DTUN_METHOD_DM_SET_NAME, btapp_dm_SetName},
    {DTUN_METHOD_DM_RESOLVE_NAME, btapp_dm_ResolveName},
    {DTUN_METHOD_DM_ADD_DEV, btapp_dm_AddDev},
    {DTUN_METHOD_DM_SSP_CONFIRM_REPLY, btapp_dm_SspConfirmReply},
    {DTUN_METHOD_DM_DISC_RMT_DEV, btapp_dm_DiscRmtDev},
    {DTUN_METHOD_DM_ADD_SDP_REC, btapp_dm_AddSDPRecord},
    {DTUN_METHOD_DM_DEL_SDP_REC, btapp_dm_DelSDPRecord},
    {DTUN_METHOD_DM_SET_TESTMODE, btapp_dm_SetTestMode},
    {DTUN_METHOD_DM_FETCH_REMOTE_DI_INFO, btapp_dm_FetchRemoteDiInfo},
    {DTUN_METHOD_DM_BLOCK_DEV, btapp_dm_BlockDev},
    {DTUN_METHOD_READ_LOCAL_OOB_DATA, btapp_dm_loc_oob},
    {DTUN_METHOD_SDP_ADD_RECORD, btapp_dm_sdp_add_record},
    {DTUN_METHOD_SDP_REMOVE_RECORD, btapp_dm_sdp_remove_record},
};

}  // namespace

// Handlers get a pointer to the whole record, header included, but a length that counts the
// parameters alone. The id is little-endian: bytes 0A 00 give method 10. An unknown id is ignored
// without an answer.
void btapp_dm_run_method(const uint8_t* p_rec, uint16_t len) {
  const uint16_t id = static_cast<uint16_t>(p_rec[0] | (p_rec[1] << 8));
  for (const tMETHOD_ROW& m : kMethods) {
    if (m.id == id) {
      m.handler(p_rec, len);
      return;
    }
  }
}

// The application task's side: one mailed method record.
void btapp_dm_method_mail(BT_HDR* p_msg) {
  // Counted down before the length test, so a mail that is too short still gives its place back.
  // The buffer is not freed here.
  method_mails.fetch_sub(1);
  // Without this test the subtraction below would wrap for a mail shorter than the header.
  if (p_msg->len < DTUN_HDR_LEN) return;
  const uint8_t* p = bt_hdr_data(p_msg);
  btapp_dm_run_method(p, static_cast<uint16_t>(p_msg->len - DTUN_HDR_LEN));
}

// ---- Jobs for the protocol task, and back --------------------------------------

namespace {

// Jobs posted to either task and not yet run. They have their own count but the same limit as the
// methods.
std::atomic<int> jobs_waiting{0};

// {BT_HDR, the function, the data}.
struct tBTAPP_DM_JOB {
  // Must stay the first member: btapp_dm_run_job receives the BT_HDR pointer and casts it to the
  // whole job.
  BT_HDR hdr;
  tBTAPP_DM_JOB_FN fn;
};

}  // namespace

// Runs fn(data, len) in the given task. The data is copied into the message, so callers may pass
// locals or temporaries; pointers inside the data would not be followed. False means the job was
// dropped and fn will not run.
bool btapp_dm_post_job(uint8_t task, tBTAPP_DM_JOB_FN fn, const void* p_data, uint16_t len) {
  if (jobs_waiting.load() >= BTAPP_DM_MAX_METHOD_MAILS) {
    LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING),
                   "btapp_dm: job dropped, %d waiting", BTAPP_DM_MAX_METHOD_MAILS);
    return false;
  }
  const size_t need = sizeof(tBTAPP_DM_JOB) + len;
  // GKI_getbuf takes a 16-bit size. A job that needs more counts as out of memory; a plain cast
  // would give a buffer too small for the copy below.
  auto* p = need <= 0xFFFF ? static_cast<tBTAPP_DM_JOB*>(GKI_getbuf(static_cast<uint16_t>(need))) : nullptr;
  if (p == nullptr) {
    LOGMSG_LIMITED(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING), "btapp_dm: no buffer for a job");
    return false;
  }
  p->hdr = BT_HDR{};
  // The protocol task has an event range of its own for jobs, while the application task gets the
  // mail event it shares with methods.
  p->hdr.event = task == BTU_TASK ? BTAPP_DM_JOB_EVT : BTAPP_DM_SEARCH_MAIL_EVT;
  p->hdr.layer_specific = BTAPP_DM_JOB_LAYER;
  p->hdr.len = len;
  p->fn = fn;
  // The data starts right behind the struct, with no alignment promised for larger types, so a job
  // copies integers and structs out with memcpy.
  if (len != 0) std::memcpy(p + 1, p_data, len);
  jobs_waiting.fetch_add(1);
  btapp_dm_send_job(task, &p->hdr);
  return true;
}

// The count drops before the function runs, so a job can post a follow-up of its own even when the
// limit had been reached. The data pointer is good only during the call.
void btapp_dm_run_job(const BT_HDR* p_msg) {
  jobs_waiting.fetch_sub(1);
  const auto* p = reinterpret_cast<const tBTAPP_DM_JOB*>(p_msg);
  if (p->fn != nullptr) p->fn(reinterpret_cast<const uint8_t*>(p + 1), p->hdr.len);
}

// The protocol task's receiver. It owns the message and frees it once the job has returned.
void btapp_dm_job_evt(BT_HDR* p_msg) {
  btapp_dm_run_job(p_msg);
  GKI_freebuf(p_msg);
}

// Without this registration a job sent to the protocol task has no receiver for its event.
void btapp_dm_jobs_init() { btu_register_event_range(BTAPP_DM_JOB_EVT, btapp_dm_job_evt); }

// ---- Method handlers --------------------------------------------------------------

void btapp_dm_GetLocalInfo(const uint8_t*, uint16_t) {
  // The answer is sent by send_local_bd_addr once the address is known; nothing is returned here.
  btapp_dm_post_job(BTU_TASK, [](const uint8_t*, uint16_t) { BTM_ReadLocalDeviceAddr(send_local_bd_addr); }, nullptr, 0);
}

void btapp_dm_DiscoverDevices(const uint8_t* p_rec, uint16_t len) {
  // Only a running channel query defers a discovery. The record is kept whole, and
  // btapp_dm_check_pending calls this handler with it again.
  if (state() == BTAPP_DM_DISC_SCN) {
    if (appl_trace_level > 4)
      BTAPP_DEBUG("%s: postponing until current get SCN  is completed/cancelled.", "btapp_dm_DiscoverDevices");
    btapp_dm_pending.code = 1;
    keep_record(&btapp_dm_pending, p_rec, len);
    return;
  }
  // Kept before the search starts, since a channel query may cancel the search at any time and the
  // same request must then be repeatable.
  keep_record(&btapp_possible_cancel, p_rec, len);
  set_state(BTAPP_DM_DISC_SEARCH);
  tBTA_DM_INQ inq{};
  inq.mode = BTM_GENERAL_INQUIRY;
  inq.duration = 10;
  inq.max_resps = static_cast<uint8_t>(BTUI_NUM_REM_DEVICE);
  inq.report_dup = TRUE;
  inq.filter_cond_type = BTM_CLR_INQUIRY_FILTER;
  BD_ADDR filter;
  // The address filter is used only when the configuration call returns 1; otherwise the local
  // buffer is never read and the inquiry stays unfiltered.
  if (hvp_cfg_getBDAFilterCond(filter) == 1) {
    inq.filter_cond_type = BTM_FILTER_COND_BD_ADDR;
    std::memcpy(inq.filter_cond, filter, BD_ADDR_LEN);
  }
  // Results of the previous search are dropped before the new one can report devices.
  btui_clear_inquiry_db();
  btui_cb.search_services = 0;
  BTA_DmSearch(&inq, 0, evt().search_cb);
  dtun_server_send_signal_id(DTUN_SIG_DM_DISCOVERY_STARTED);
}

// The stack is told to cancel only for a device search. In the other states just the recorded
// state goes back to idle.
void btapp_dm_CancelDiscovery(const uint8_t*, uint16_t) {
  if (state() == BTAPP_DM_DISC_SEARCH) {
    BTAPP_EVENT("%s: Still searching[btapp_dm_discovery_in_progress =%d] so cancel", "btapp_dm_CancelDiscovery",
                state());
    BTA_DmSearchCancel();
  }
  set_state(BTAPP_DM_DISC_IDLE);
}

void btapp_dm_GetRemoteServiceChannel(const uint8_t* p_rec, uint16_t len) {
  const uint8_t* p = params(p_rec);
  // Any state but idle defers this query and asks the stack to cancel its search. Code 1 in
  // btapp_possible_cancel notes that a discovery may have been cut short by it.
  if (state() != BTAPP_DM_DISC_IDLE) {
    BTAPP_EVENT("%s: postponing until current service discovery is completed/cancelled.",
                "btapp_dm_GetRemoteServiceChannel");
    btapp_dm_pending.code = 2;
    keep_record(&btapp_dm_pending, p_rec, len);
    btapp_possible_cancel.code = 1;
    BTA_DmSearchCancel();
    return;
  }
  set_state(BTAPP_DM_DISC_SCN);
  tSDP_UUID uuid{};
  // The UUID field is 16 bytes wide whatever its type in byte 1: type 0 uses the first 2 bytes and
  // type 1 the first 4, both little-endian, and other types take all 16 as they stand.
  hvp::ByteReader r(p + 2, 16);
  if (p[1] == 0) {
    uuid.len = 2;
    uuid.uu.uuid16 = r.u16le();
    BTAPP_EVENT("%s: UUID16=0x%02X", "btapp_dm_GetRemoteServiceChannel", uuid.uu.uuid16);
  } else if (p[1] == 1) {
    uuid.len = 4;
    uuid.uu.uuid32 = r.u32le();
    BTAPP_EVENT("    UUID32 = 0x%04x", uuid.uu.uuid32);
  } else {
    uuid.len = 16;
    r.bytes(uuid.uu.uuid128, 16);
    const uint8_t* u = uuid.uu.uuid128;
    BTAPP_EVENT("using 128 bit uuid %x,%x,%x,%x, ...", u[0], u[1], u[2], u[3]);
  }
  // The address follows the full-width UUID field, so it lies at 2 + 16 = 18 for short UUIDs too.
  const uint8_t* bd = p + 18;
  BTAPP_EVENT("Starting discovery on %02X:%02X:%02X:%02X:%02X:%02X", bd[0], bd[1], bd[2], bd[3], bd[4], bd[5]);
  std::memcpy(btapp_dm_cb.disc_bda, bd, BD_ADDR_LEN);
  BTA_DmDiscoverUUID(bd, &uuid, evt().discover_cb, TRUE);
}

void btapp_dm_GetRemoteServices(const uint8_t* p_rec, uint16_t) {
  BTAPP_EVENT("btapp_dm_GetRemoteServices(): Querying for supported services: %u, btapp_dm_discovery_in_progress: %d",
              BTAPP_DM_SUPPORTED_SERVICES, state());
  service_discovery(p_rec, BTAPP_DM_SUPPORTED_SERVICES);
}

void btapp_dm_GetAllRemoteServices(const uint8_t* p_rec, uint16_t) {
  BTAPP_EVENT(
      "btapp_dm_GetAllRemoteServices(): Querying for ALL available services:x%x, btapp_dm_discovery_in_progress: %d",
      BTAPP_DM_ALL_SERVICES, state());
  service_discovery(p_rec, BTAPP_DM_ALL_SERVICES);
}

namespace {
// Bytes 80 05 at 7 and 8 give 0x0580. Parameters too short to hold a class give 0, which matches
// none of the classes the callers compare with.
uint16_t class_low16(const uint8_t* p, uint16_t len) {
  // params 7..8: the class's low 16 bits, little-endian.
  return len >= 9 ? static_cast<uint16_t>(p[7] | (p[8] << 8)) : 0;
}
}  // namespace

void btapp_dm_CreateBonding(const uint8_t* p_rec, uint16_t len) {
  const uint8_t* p = params(p_rec);
  const uint8_t* bd = p;
  // A pointing device pairs like any other: the framework is never told of a
  // bond that did not happen.
  if (class_low16(p, len) == 0x0580) BTAPP_EVENT("%s: CreateBonding() for HID Mouse...", "btapp_dm_CreateBonding");
  // Set here, in the application task, before the job is posted, so the bonding state and its peer
  // are in place when the protocol task starts pairing.
  btapp_dm_cb.bonding = 1;
  btapp_dm_cb.auth_held = 0;
  std::memcpy(btapp_dm_cb.bond_bda, bd, BD_ADDR_LEN);
  BTAPP_EVENT("%s: Check if device is already connected...", "btapp_dm_CreateBonding");
  // The temporary array lives until the end of this statement, which is enough because
  // btapp_dm_post_job copies it.
  btapp_dm_post_job(BTU_TASK, [](const uint8_t* peer, uint16_t) {
    // A peer with a live link is not paired: the framework gets an authentication result with
    // status 24 at once and BTA_DmBond is not called.
    if (BTM_IsAclConnectionUp(peer)) {
      BTAPP_EVENT("%s: ACL connection is Up - remove before Bonding with device", "btapp_dm_CreateBonding");
      BTAPP_EVENT("%s: %s: Device is currently connected - Pairing Not ALLOWED", "btapp_dm_CreateBonding",
                  "btapp_Fake_AuthFailure");
      send_auth_comp(24, peer);
      return;
    }
    BTAPP_EVENT("%s: No connection with device - continue bonding", "btapp_dm_CreateBonding");
    // Pairing is opened before the bond is requested, so the exchange it starts is not turned
    // away.
    BTM_SetPairableMode(TRUE, FALSE);
    BTA_DmBond(peer);
  }, head<BD_ADDR_LEN>(p_rec, len).data(), BD_ADDR_LEN);
}

void btapp_dm_RemoveBonding(const uint8_t* p_rec, uint16_t len) {
  const uint8_t* p = params(p_rec);
  const uint8_t* bd = p;
  if (appl_trace_level > 4)
    BTAPP_DEBUG("RemoveBonding: %02X:%02X:%02X:%02X:%02X:%02X", bd[0], bd[1], bd[2], bd[3], bd[4], bd[5]);
  const uint16_t cls = class_low16(p, len);
  // Low class bits of Bluetooth peripherals: 0x0580 pointing device, 0x0540 keyboard, 0x05C0 both
  // in one. The HID host is told first; for 0x0580 the handler ends there, while the other two go
  // on to lose their bond as well.
  if (cls == 0x0580 || cls == 0x0540 || cls == 0x05C0) {
    if (hooks().hh_remove_device != nullptr) hooks().hh_remove_device(bd);
    if (cls == 0x0580) return;
  }
  // The device manager decides in its task; the device database follows in ours.
  btapp_dm_post_job(BTU_TASK, [](const uint8_t* peer, uint16_t) {
    // A refusal is taken to mean that the link is still up. The link is closed, and the address is
    // left in the pending variables instead of deleting the device now.
    if (BTA_DmRemoveDevice(peer) != BTA_SUCCESS) {
      BTAPP_EVENT("RemoveBonding: connection still active. Closing connection first.");
      btm_remove_acl(peer);
      // The pending variables belong to the application task, so the job hops back to it. The peer
      // address is copied again because this job's data ends with it.
      btapp_dm_post_job(APPL_TASK, [](const uint8_t* q, uint16_t) {
        btapp_dm_remove_bonding_pending = 1;
        std::memcpy(btapp_dm_remove_bonding_pending_bda, q, BD_ADDR_LEN);
      }, peer, BD_ADDR_LEN);
      return;
    }
    btapp_dm_post_job(APPL_TASK, [](const uint8_t* q, uint16_t) {
      BTAPP_EVENT("Removing bonding...");
      btapp_dm_delete_bonded(q);
    }, peer, BD_ADDR_LEN);
  }, head<BD_ADDR_LEN>(p_rec, len).data(), BD_ADDR_LEN);
}

// Runs in the application task, which owns the device database. Success is silent; only a failed
// write of the store is reported.
void btapp_dm_delete_bonded(const BD_ADDR bd_addr) {
  bool stored = true;
  btui_delete_device(bd_addr, &stored);
  if (stored) return;
  // The device manager has forgotten the key already; the framework learns
  // that the store still holds it.
  BTAPP_ERROR("RemoveBonding: the device store could not be written");
  // Names the method that failed, then the peer, then the error: 2 + 6 + 1 = 9 bytes.
  uint8_t p[DTUN_DM_ERROR_LEN];
  hvp::ByteWriter w(p, sizeof p);
  w.u16le(DTUN_METHOD_DM_REMOVE_BONDING);
  w.bytes(bd_addr, BD_ADDR_LEN);
  w.u8(DTUN_DM_ERR_STORE);
  dtun_server_send_signal(DTUN_DM_ERROR, p, static_cast<uint16_t>(w.pos()));
}

void btapp_dm_PinReply(const uint8_t* p_rec, uint16_t) {
  const uint8_t* p = params(p_rec);
  // Byte 6 gives the PIN's length and the digits follow from byte 7. A length of 200, say, is cut
  // to BTM_MAX_PIN_LEN before it reaches the stack.
  const uint8_t n = std::min<uint8_t>(p[6], BTM_MAX_PIN_LEN);
  BTA_DmPinReply(p, TRUE, n, p + 7);
}

void btapp_dm_PinNegReply(const uint8_t* p_rec, uint16_t) {
  const uint8_t* bd = params(p_rec);
  BTA_DmPinReply(bd, FALSE, 0, nullptr);
  // The timer callback gets no address of its own, so the peer is stored before the timer starts.
  std::memcpy(btapp_dm_cb.pin_neg_bda, bd, BD_ADDR_LEN);
  // A BTU_TTYPE_USER_FUNC timer takes the function to call from param.
  btapp_dm_cb.pin_neg_timer.param = reinterpret_cast<uintptr_t>(&pin_neg_timeout);
  btu_start_timer(&btapp_dm_cb.pin_neg_timer, BTU_TTYPE_USER_FUNC, 1);
}

void btapp_dm_AuthorizeRsp(const uint8_t* p_rec, uint16_t) {
  const uint8_t* p = params(p_rec);
  BTA_DmAuthorizeReply(p, p[6], p[7]);
}

void btapp_dm_SetMode(const uint8_t* p_rec, uint16_t) {
  const uint8_t mode = params(p_rec)[0];
  // In the BTAPP_DM_DISC_QT state the radio is left alone and the mode is only remembered, for
  // btapp_dm_RecoverScanMode to apply.
  if (state() != BTAPP_DM_DISC_QT) set_visibility(mode);
  btapp_curr_set_mode = mode;
}

// Text longer than BTA_DM_NAME_LEN - 1 characters is cut, and a terminator is added even when the
// record holds none.
void btapp_dm_SetName(const uint8_t* p_rec, uint16_t len) {
  char name[BTA_DM_NAME_LEN];
  read_text(params(p_rec), len, name, BTA_DM_NAME_LEN - 1);
  BTA_DmSetDeviceName(name);
}

void btapp_dm_ResolveName(const uint8_t* p_rec, uint16_t len) {
  // Stored before the job is posted, because resolve_name_cback labels its signal with this
  // address.
  std::memcpy(btapp_dm_cb.name_bda, params(p_rec), BD_ADDR_LEN);
  btapp_dm_post_job(BTU_TASK, [](const uint8_t* peer, uint16_t) {
    const tBTM_STATUS st = BTM_ReadRemoteDeviceName(peer, resolve_name_cback);
    // If the read does not start, this is only logged and no name signal follows from here.
    if (st != BTM_CMD_STARTED) BTAPP_WARNING("%s: status = %d", "btapp_dm_ResolveName", st);
  }, head<BD_ADDR_LEN>(p_rec, len).data(), BD_ADDR_LEN);
}

void btapp_dm_AddDev(const uint8_t* p_rec, uint16_t) {
  const uint8_t* p = params(p_rec);
  static constexpr DEV_CLASS kNoClass = {0, 0, 0};
  // The link key starts at byte 6 and takes 16 bytes, so byte 22 is the first one behind it. The
  // device class is not part of the record and is given as zero.
  BTA_DmAddDevice(p, kNoClass, p + 6, 0, FALSE, p[22], 0);
}

void btapp_dm_SspConfirmReply(const uint8_t* p_rec, uint16_t) {
  const uint8_t* p = params(p_rec);
  BTA_DmConfirm(p, p[6] != 0 ? TRUE : FALSE);
}

// The link belongs to the device manager, so it is closed from the protocol task.
void btapp_dm_DiscRmtDev(const uint8_t* p_rec, uint16_t len) {
  btapp_dm_post_job(BTU_TASK, [](const uint8_t* peer, uint16_t) { btm_remove_acl(peer); },
                    head<BD_ADDR_LEN>(p_rec, len).data(), BD_ADDR_LEN);
}

void btapp_dm_AddSDPRecord(const uint8_t* p_rec, uint16_t len) {
  const uint8_t* p = params(p_rec);
  hvp::ByteReader r(p, len);
  // Layout: channel (2 bytes), key (4), UUID (16), then the name, which therefore starts at 2 + 4
  // + 16 = 22.
  const uint16_t rc_chan = r.u16le();
  const uint32_t key = r.u32le();
  uint8_t uuid128[16];
  r.bytes(uuid128, sizeof uuid128);
  // A short UUID sits in bytes 2 and 3 of its big-endian 128-bit form: 00 00 11 05 and so on gives
  // 0x1105.
  const uint16_t uuid16 = static_cast<uint16_t>(uuid128[2] << 8 | uuid128[3]);
  char name[BTA_DM_NAME_LEN];
  read_text(p + 22, len - 22u, name, BTA_DM_NAME_LEN - 1);
  const uint8_t scn =
      hooks().bts_convert_rc_chan_to_scn != nullptr ? hooks().bts_convert_rc_chan_to_scn(rc_chan) : 0;
  BTAPP_EVENT("%s, name %s, channel %d, exp hdl %d, uuid %04x, local scn %d", "btapp_dm_AddSDPRecord", name, rc_chan,
              key, uuid16, scn);
  // RFCOMM has no server channel 0, so 0 stands for a failed lookup or a missing hook. No record
  // is made and no handle signal is sent.
  if (scn == 0) {
    BTAPP_WARNING("rc chan lookup failed");
    return;
  }
  // The service database is the protocol task's.
  struct Req {
    // The request holds values and arrays but no pointers, because its bytes are copied into the
    // job and the handler's locals are gone when the job runs.
    uint32_t key;
    uint8_t scn;
    uint8_t uuid128[16];
    char name[BTA_DM_NAME_LEN];
  } req{};
  req.key = key;
  req.scn = scn;
  std::memcpy(req.uuid128, uuid128, sizeof uuid128);
  std::memcpy(req.name, name, sizeof name);
  btapp_dm_post_job(BTU_TASK, [](const uint8_t* p_req, uint16_t) {
    Req q;
    // Copied into a local because the job's data may not be aligned for this struct.
    std::memcpy(&q, p_req, sizeof q);
    const uint16_t u16 = static_cast<uint16_t>(q.uuid128[2] << 8 | q.uuid128[3]);
    uint32_t handle = 0;
    // Phone book access (0x1130) and object push (0x1105) have record builders of their own. If
    // such a hook is missing, the service falls through to the generic record below.
    if (u16 == 0x1130 && hooks().bts_register_sdp_pbs != nullptr) {
      handle = hooks().bts_register_sdp_pbs(q.scn, q.name);
      BTAPP_EVENT("%s SDP registered for SCN=%d with handle 0x%08X", "btapp_dm_AddSDPRecord", q.scn, handle);
    } else if (u16 == 0x1105 && hooks().bts_register_sdp_ops != nullptr) {
      // An object push service gets an object push record, not a file transfer one.
      handle = hooks().bts_register_sdp_ops(q.scn, q.name);
    } else {
      // The built-in file transfer server is stopped before another one's record is added, so the
      // two are not offered side by side.
      if (u16 == 0x1106) {
        BTAPP_EVENT("Stopping hvpd ftp serivce when 3-party registering ftp service");
        if (hooks().fts_disable != nullptr) hooks().fts_disable();
      }
      // Zero and negative results both become handle 0, which tells the framework that no record
      // was made.
      const int32_t h = BTM_AddSDPRecord(q.uuid128, q.name, q.scn);
      handle = h > 0 ? static_cast<uint32_t>(h) : 0;
    }
    uint8_t sig[8];
    hvp::ByteWriter w(sig, sizeof sig);
    // The request's key is sent back so the framework can match the handle to its request.
    w.u32le(q.key);
    w.u32le(handle);
    dtun_server_send_signal(DTUN_SIG_DM_SDP_REC_HANDLE, sig, sizeof sig);
  }, &req, sizeof req);
}

// The handle is read little-endian and passed to the protocol task; no signal reports the outcome.
void btapp_dm_DelSDPRecord(const uint8_t* p_rec, uint16_t) {
  hvp::ByteReader r(params(p_rec), 4);
  const int32_t handle = static_cast<int32_t>(r.u32le());
  BTAPP_EVENT("%s : delete sdp handle %d", "btapp_dm_DelSDPRecord", handle);
  btapp_dm_post_job(BTU_TASK, [](const uint8_t* p, uint16_t) {
    int32_t h;
    std::memcpy(&h, p, sizeof h);
    BTM_DelSDPRecord(h);
  }, &handle, sizeof handle);
}

void btapp_dm_SetTestMode(const uint8_t* p_rec, uint16_t) {
  hvp::ByteReader r(params(p_rec), 4);
  const int32_t mode = static_cast<int32_t>(r.u32le());
  // Values from -65536 to -2 set a trace level instead of a test mode: bits 8 to 15 are the layer
  // and the low byte the level. For example -62206 is 0xFFFF0D02, so layer 0x0D gets level 2. -1
  // is outside the range and is handled as a test mode.
  if (mode >= -65536 && mode <= -2) {
    tBTTRC_LEVEL lv[2] = {{static_cast<uint8_t>(mode >> 8), static_cast<uint8_t>(mode)}, {0, 0}};
    BTAPP_EVENT("SET_TRACE_LEVEL layer_id: x%02x, x%02x", lv[0].layer_id, lv[0].level);
    BTA_SysSetTraceLevel(lv);
    return;
  }
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + 4));
  // The request cannot be passed on without a buffer, so state 0 is reported at once and the
  // framework is not left waiting.
  if (p_msg == nullptr) {
    uint8_t sig[4] = {};
    dtun_server_send_signal(DTUN_SIG_DM_TESTMODE_STATE, sig, sizeof sig);
    BTAPP_WARNING("btapp_dm_SetTestMode( mode: %d ) resulting state: %d", mode, 0);
    return;
  }
  p_msg->event = 0x0800;
  p_msg->len = 4;
  p_msg->offset = 0;
  p_msg->layer_specific = 0x1163;  // HVPIF_TST_SET_TESTMODE
  // Only 1 switches test mode on; other values that get this far, such as 0, 2 or -1, switch it
  // off.
  const uint32_t on = mode == 1 ? 1 : 0;
  std::memcpy(bt_hdr_data(p_msg), &on, sizeof on);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p_msg);
}

void btapp_dm_FetchRemoteDiInfo(const uint8_t* p_rec, uint16_t) {
  const uint8_t* bd = params(p_rec);
  // The database is allocated on first use and reused by later queries while it exists.
  if (btui_cb.p_di_db == nullptr) btui_cb.p_di_db = GKI_getbuf(BTUI_DI_DB_SIZE);
  if (btui_cb.p_di_db == nullptr) {
    BTAPP_ERROR("btapp_dm_di_discover(): Out of memory");
    return;
  }
  // Counts the query as a user of the database and withdraws a free that was waiting, so the
  // memory is not released under the new query.
  btui_cb.di_busy++;
  btui_cb.di_free_pending = 0;
  BTA_DmDiDiscover(bd, static_cast<tSDP_DISCOVERY_DB*>(btui_cb.p_di_db), BTUI_DI_DB_SIZE, evt().discover_cb);
}

void btapp_dm_BlockDev(const uint8_t* p_rec, uint16_t len) {
  // The connect filter it changes is the device manager's.
  btapp_dm_post_job(BTU_TASK,
                    [](const uint8_t* p, uint16_t) {
                      // The job data is padded to seven bytes, so the flag in byte 6 reads as 0
                      // when the record ended before it.
                      if (evt().set_dev_block != nullptr) evt().set_dev_block(p, p[6]);
                    },
                    head<BD_ADDR_LEN + 1>(p_rec, len).data(), BD_ADDR_LEN + 1);
}

void btapp_dm_loc_oob(const uint8_t*, uint16_t) {
  // The held data is written by the call-outs, in the protocol task.
  btapp_dm_post_job(BTU_TASK, [](const uint8_t*, uint16_t) {
    // Data already held is kept, and no new read is started.
    if (btui_dm_has_loc_oob()) return;
    BTAPP_EVENT("btapp_dm_loc_oob: read OOB, call BTA_DmLocalOob()");
    BTA_DmLocalOob();
  }, nullptr, 0);
}

// ---- Raw service records (methods 38, 39) ----------------------------------------

namespace {

// Size of a value by its descriptor's size index 0..4 (no size field).
constexpr uint32_t kFixedSize[5] = {1, 2, 4, 8, 16};

// Reads one entry {length u16 LE, attribute id element, value element}.
// False when the entry does not hold what its own fields say.
bool read_entry(hvp::ByteReader& r, uint16_t* p_id, uint8_t* p_type, uint32_t* p_size, const uint8_t** pp_val,
                uint16_t* p_entry_len) {
  // Example: 08 00 | 09 00 01 | 35 03 19 11 05 has length 8, attribute id 1, type 6 and size 3,
  // and the last three bytes are the value.
  const uint16_t elen = r.u16le();
  if (!r.ok() || !r.has(elen)) return false;
  *p_entry_len = elen;
  // A reader limited to this entry, so a wrong size inside it cannot reach into the next one.
  hvp::ByteReader e = r.sub(elen);
  if (e.u8() != 0x09) return false;  // the id: an unsigned 16-bit element
  *p_id = e.u16be();
  // The upper five bits are the type and the lower three the size index. 0x35 gives type 6, a
  // sequence, and index 5, which means the size is in the next byte.
  const uint8_t desc = e.u8();
  if (!e.ok()) return false;
  *p_type = desc >> 3;
  const uint8_t idx = desc & 7;
  BTAPP_DEBUG("%s: Size Index = 0x%x", "btapp_dm_sdp_add_record", idx);
  uint32_t size = 0;
  if (idx <= 4) {
    // The nil type also uses index 0 but has no value bytes, so the table's 1 would be wrong for
    // it.
    size = *p_type == 0 ? 0 : kFixedSize[idx];
  } else if (idx == 5) {
    size = e.u8();
  } else if (idx == 6) {
    size = e.u16be();
  } else {
    size = e.u32be();
  }
  // The value must fill the rest of its entry: neither run past it nor leave bytes over.
  if (!e.ok() || size != e.remaining()) return false;
  *p_size = size;
  *pp_val = e.view(size).data();
  // The value is not copied: the pointer leads into the record and lasts only as long as the
  // record does.
  return true;
}

}  // namespace

namespace {

void sdp_add_record_job(const uint8_t* p_rec, uint16_t rec_len) {
  const uint16_t len = static_cast<uint16_t>(rec_len - DTUN_HDR_LEN);
  // Handle 0 means no record. It skips all the work below and is sent as the result.
  uint32_t handle = SDP_CreateRecord();
  if (handle != 0) {
    hvp::ByteReader r(params(p_rec), len);
    uint32_t cur = 0;
    // cur counts the bytes used: each entry adds its 2 length bytes and its content, so an entry
    // of length 8 moves it by 10. Empty parameters leave a record without added attributes.
    while (cur < len) {
      uint16_t id = 0, elen = 0;
      uint8_t type = 0;
      uint32_t size = 0;
      const uint8_t* val = nullptr;
      if (!read_entry(r, &id, &type, &size, &val, &elen)) {
        // An entry that runs past the parameters, or whose value does not
        // match its own size, ends the record: it is not added half-read.
        BTAPP_WARNING("%s: %s Failed to add attribute!", "btapp_dm_sdp_add_record", "malformed entry");
        SDP_DeleteRecord(handle);
        // Clearing the handle skips the read-back and the EIR update and makes the signal report
        // failure.
        handle = 0;
        break;
      }
      cur += 2u + elen;
      BTAPP_DEBUG(
          "%s: Adding attribute: pdu_length = %d, cur_length = %d, msg_length = %d attr = 0x%x type = 0x%x len = 0x%x",
          "btapp_dm_sdp_add_record", elen, cur, len, id, type, size);
      if (!SDP_AddAttribute(handle, id, type, size, val)) {
        BTAPP_WARNING("%s: %s Failed to add attribute!", "btapp_dm_sdp_add_record", "SDP_AddAttribute");
        SDP_DeleteRecord(handle);
        handle = 0;
        break;
      }
    }
  }
  // The read-back serves the log alone; an error in it does not change the handle that is
  // reported.
  if (handle != 0) {
    uint8_t buf[512];
    int32_t n = sizeof buf;
    if (SDP_ReadRecord(handle, buf, &n) < 0) {
      BTAPP_WARNING("%s: Error retrieving SDP record added!!", "btapp_dm_sdp_add_record");
    } else if (n == 0) {
      BTAPP_WARNING("%s: Error retrieving SDP record added!! - data len 0", "btapp_dm_sdp_add_record");
    } else {
      BTAPP_DEBUG("SDP RECORD RETRIEVED");
    }
    // Done after the attributes are in, because the UUID is looked up in the finished record.
    btapp_dm_add_remove_eir(handle, true);
  }
  uint8_t sig[4];
  hvp::ByteWriter w(sig, sizeof sig);
  w.u32le(handle);
  dtun_server_send_signal(DTUN_SIG_ADD_SDP_RECORD, sig, sizeof sig);
}

void sdp_remove_record_job(const uint8_t* p_rec, uint16_t) {
  hvp::ByteReader r(params(p_rec), 4);
  const uint32_t handle = r.u32le();
  // Must come before the deletion: the UUID to withdraw is read from the record, and once that is
  // gone it would stay in the EIR data.
  btapp_dm_add_remove_eir(handle, false);
  const bool ok = SDP_DeleteRecord(handle);
  if (ok) {
    BTAPP_EVENT("%s: SDP_DeleteRecord removed record for handle 0x%x", "btapp_dm_sdp_remove_record", handle);
  } else {
    BTAPP_WARNING("SDP_DeleteRecord failed to remove record for handle 0x%x", handle);
  }
  uint8_t sig[4];
  hvp::ByteWriter w(sig, sizeof sig);
  w.u32le(ok ? 1 : 0);
  dtun_server_send_signal(DTUN_SIG_REMOVE_SDP_RECORD, sig, sizeof sig);
}

}  // namespace

// Both build on the service database, which is the protocol task's: the
// whole record goes there.
void btapp_dm_sdp_add_record(const uint8_t* p_rec, uint16_t len) {
  BTAPP_EVENT("%s: %s", "btapp_dm_sdp_add_record", "DTUN_METHOD_SDP_ADD_RECORD");
  btapp_dm_post_job(BTU_TASK, sdp_add_record_job, p_rec, static_cast<uint16_t>(DTUN_HDR_LEN + len));
}

void btapp_dm_sdp_remove_record(const uint8_t* p_rec, uint16_t len) {
  // Rebuilt at a fixed size with missing parameter bytes as zero, so the job can read its four
  // handle bytes whatever the record's length.
  uint8_t rec[DTUN_HDR_LEN + 4];
  std::memcpy(rec, p_rec, DTUN_HDR_LEN);
  const auto h = head<4>(p_rec, len);
  std::memcpy(rec + DTUN_HDR_LEN, h.data(), h.size());
  btapp_dm_post_job(BTU_TASK, sdp_remove_record_job, rec, sizeof rec);
}

void btapp_dm_add_remove_eir(uint32_t handle, bool add) {
  tSDP_RECORD* p_rec = sdp_db_find_record(handle);
  if (p_rec == nullptr) return;
  // The search range from 1 to 1 selects exactly the service class id list.
  tSDP_ATTRIBUTE* p_attr = sdp_db_find_attr_in_rec(p_rec, 1, 1);
  if (p_attr == nullptr || p_attr->value_ptr == nullptr) return;
  BTAPP_DEBUG("*** ATTR VALUE");
  // The value is the service class id list: a sequence whose first element
  // is the UUID. Read it through the bounded reader.
  hvp::ByteReader r(p_attr->value_ptr, p_attr->len);
  tSDP_UUID uuid{};
  // The stored value starts with the first UUID's descriptor: 0x19 is followed by 2 bytes, 0x1A by
  // 4 and 0x1C by 16, all big-endian. So 19 11 05 gives 0x1105. Further classes in the list are
  // not looked at, and another descriptor changes nothing.
  const uint8_t d = r.u8();
  if (d == 0x19) {
    BTAPP_DEBUG("%s - Got 16 bit uuid", "btapp_dm_add_remove_eir");
    uuid.len = 2;
    uuid.uu.uuid16 = r.u16be();
  } else if (d == 0x1A) {
    uuid.len = 4;
    uuid.uu.uuid32 = r.u32be();
  } else if (d == 0x1C) {
    uuid.len = 16;
    r.bytes(uuid.uu.uuid128, 16);
  } else {
    return;
  }
  // A UUID cut short by the end of the value is not added or removed.
  if (!r.ok()) return;
  if (add) {
    BTAPP_DEBUG("%s - Adding eir data", "btapp_dm_add_remove_eir");
    BTA_DmEirAddUUID(&uuid);
  } else {
    BTAPP_DEBUG("%s - Removing eir data", "btapp_dm_add_remove_eir");
    BTA_DmEirRemoveUUID(&uuid);
  }
}

// ---- Deferred work and scan modes ---------------------------------------------------

void btapp_dm_check_pending() {
  BTAPP_EVENT("btapp_dm_check_pending(): btapp_dm_discovery_in_progress: %d, btapp_dm_pending.code: %d", state(),
              btapp_dm_pending.code);
  // Each stored record is copied first: the handler may store it again.
  static tBTAPP_DM_PENDING copy;
  // One request at most is resumed per call, in this order: deferred channel query, deferred
  // discovery, cancelled discovery. The discovery state should allow it by then, or the handler
  // defers the request again.
  if (btapp_dm_pending.code == 2) {
    BTAPP_EVENT("Resuming GetRemoteServiceChannel...");
    // Cleared before the handler runs, because a handler that defers again sets it anew, and
    // clearing it afterwards would lose that request.
    btapp_dm_pending.code = 0;
    copy = btapp_dm_pending;
    btapp_dm_GetRemoteServiceChannel(copy.rec, kept_param_len(copy));
  } else if (btapp_dm_pending.code == 1) {
    BTAPP_EVENT("Resuming DiscoverDevices...");
    btapp_dm_pending.code = 0;
    copy = btapp_dm_pending;
    btapp_dm_DiscoverDevices(copy.rec, kept_param_len(copy));
  } else if (btapp_possible_cancel.code == 2) {
    BTAPP_EVENT("Resuming DiscoverDevices after cancellation...");
    btapp_possible_cancel.code = 0;
    // The two slots are different types, so the record and its length are copied one by one.
    std::memcpy(copy.rec, btapp_possible_cancel.rec, sizeof copy.rec);
    copy.len = btapp_possible_cancel.len;
    btapp_dm_DiscoverDevices(copy.rec, kept_param_len(copy));
  }
}

void btapp_dm_RecoverScanMode() { set_visibility(btapp_curr_set_mode); }

// Leaves btapp_curr_set_mode untouched, so btapp_dm_RecoverScanMode can bring back the earlier
// mode.
void btapp_dm_DisableScanMode() { set_visibility(0); }
