// The A/V adaptation. The callback and both timers run in the protocol task,
// the mail handler in the application task; the tunnel methods hand their
// work to the protocol task, which owns the timers. What more than one task
// reads is atomic.
#include "adaptation/btapp/btapp_av.h"

#include <atomic>
#include <cstring>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_rc.h"
#include "adaptation/btapp/btui_av_codec.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "devmgr/btm_api.h"
#include "platform/log.h"
#include "platform/root.h"
#include "profiles/av/bta_av_co.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

namespace {

// Turns the A/V module's events into state changes, mails for the application task and signals to
// the framework. The callback updates the shared atomic block and answers some events on the spot;
// other events travel as copies to the mail handler, which signals the framework or calls the
// remote-control code. A successful open is held back until a timer fires, or until a start or
// close forces it out first. Requests from the tunnel go the other way, as jobs that call the
// module from the protocol task. The module must register before opens and closes have a usable
// handle.
constexpr const char* kTag = "HVP-BTAPP_AV";
constexpr const char* av_service_names = "QLMR Advanced Audio";

#define AV_LOG(prio, ...) hvp_log_print((prio), kTag, __VA_ARGS__)

struct tBTUI_REM_VER {
  uint8_t lmp_ver;
  uint16_t mfr;
  uint16_t lmp_subver;
};
// A peer matches only when all three values agree; the same manufacturer with another subversion
// does not count.
constexpr tBTUI_REM_VER restart_on_suspend_list[] = {{3, 10, 0x11B7}, {3, 10, 0x07A6}};

// The adaptation's half of the A/V control block.
struct tBTUI_AV_ADAPT_CB {
  std::atomic<uint8_t> chnl{0};
  std::atomic<uint8_t> hndl{0};
  std::atomic<uint8_t> state{BTUI_AV_STATE_IDLE};
  // Whoever swaps this pointer for null owns the buffer and must send or free it. Both tasks take
  // it by exchange, so it cannot be sent and freed at once.
  std::atomic<BT_HDR*> p_pending_evt{nullptr};  // the held open mail
  // Outlives the pointer above when a start or close forces the open out, so the mail handler can
  // still tell that this open had been held.
  std::atomic<bool> pending_mark{false};
  std::atomic<uint64_t> rem_ver{0};  // lmp version << 32 | manufacturer << 16 | subversion
  std::atomic<uint64_t> peer{0};     // the A/V peer, in memory order
  std::atomic<bool> rc_timer_running{false};
  tGKI_TIMER_LIST_ENTRY tle;
  tGKI_TIMER_LIST_ENTRY tle_av_open_on_rc;
};
tBTUI_AV_ADAPT_CB btui_av_adapt;
// Set when the open starts on this side, cleared on close and at init. While it is set, a pending
// event for an incoming connection is ignored.
std::atomic<uint8_t> av_connection_initiator{0};
std::atomic<uint8_t> av_was_suspended_by_hs{0};

// Puts the address into one integer so that another task reads it in a single atomic load and
// never sees half of it. The bytes 01 02 03 04 05 06 become 0x060504030201.
uint64_t pack_addr(const BD_ADDR a) {
  uint64_t v = 0;
  for (size_t i = 0; i < BD_ADDR_LEN; ++i) v |= static_cast<uint64_t>(a[i]) << (8 * i);
  return v;
}
void unpack_addr(uint64_t v, BD_ADDR a) {
  for (size_t i = 0; i < BD_ADDR_LEN; ++i) a[i] = static_cast<uint8_t>(v >> (8 * i));
}

const char* evt_name(tBTA_AV_EVT e) {
  // Indexed by the event number, so the order must follow the event constants; a number past the
  // end gives "unknown".
  static const char* const names[] = {
      "BTA_AV_ENABLE_EVT",      "BTA_AV_REGISTER_EVT",   "BTA_AV_OPEN_EVT",         "BTA_AV_CLOSE_EVT",
      "BTA_AV_START_EVT",       "BTA_AV_STOP_EVT",       "BTA_AV_PROTECT_REQ_EVT",  "BTA_AV_PROTECT_RSP_EVT",
      "BTA_AV_RC_OPEN_EVT",     "BTA_AV_RC_CLOSE_EVT",   "BTA_AV_REMOTE_CMD_EVT",   "BTA_AV_REMOTE_RSP_EVT",
      "BTA_AV_VENDOR_CMD_EVT",  "BTA_AV_VENDOR_RSP_EVT", "BTA_AV_RECONFIG_EVT",     "BTA_AV_SUSPEND_EVT",
      "BTA_AV_PENDING_EVT",     "BTA_AV_META_MSG_EVT",   "BTA_AV_REJECT_EVT",       "BTA_AV_RC_FEAT_EVT",
  };
  return e < sizeof names / sizeof names[0] ? names[e] : "unknown";
}

// Signal 64: peer, event, status, the PCM socket path (open notices only).
void send_av_event(uint8_t event, uint8_t status, bool with_path) {
  // The record goes out at full length in each case, and the zero fill covers the path field when
  // no path is written.
  uint8_t p[DTUN_AV_EVENT_LEN] = {};
  BD_ADDR peer;
  // The peer is the one from the latest open event, so a close or suspend notice names that
  // address without carrying one itself.
  unpack_addr(btui_av_adapt.peer.load(), peer);
  hvp::ByteWriter w(p, sizeof p);
  w.bytes(peer, BD_ADDR_LEN);
  w.u8(event);
  w.u8(status);
  if (with_path) w.bytes(reinterpret_cast<const uint8_t*>(BTUI_AV_PCM_PATH), std::strlen(BTUI_AV_PCM_PATH));
  dtun_server_send_signal(DTUN_SIG_AM_AV_EVENT, p, sizeof p);
}

// A copy of the event for the application task; null (logged) when no
// buffer is left.
BT_HDR* build_mail(tBTA_AV_EVT event, const tBTA_AV* p_data) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + sizeof(tBTA_AV))));
  if (p == nullptr) {
    if (event == BTA_AV_CLOSE_EVT) {
      AV_LOG(HVP_LOG_ERROR, "btui_av_callback(BTA_AV_CLOSE_EVT, chnl: %d, hndl: %d) NO GKI buffer!", p_data->close.chnl,
             p_data->close.hndl);
    } else {
      AV_LOG(HVP_LOG_ERROR, "btui_av_callback(%s) NO GKI buffer!", evt_name(event));
    }
    return nullptr;
  }
  p->event = BTAPP_AV_MAIL_EVT;
  p->len = sizeof(tBTA_AV);
  p->offset = 0;
  p->layer_specific = event;
  if (p_data != nullptr) {
    std::memcpy(bt_hdr_data(p), p_data, sizeof(tBTA_AV));
  } else {
    std::memset(bt_hdr_data(p), 0, sizeof(tBTA_AV));
  }
  return p;
}

// Accepts null, so a failed allocation simply drops the mail; otherwise the buffer belongs to the
// mailbox afterwards.
void send_mail(BT_HDR* p) {
  if (p != nullptr) GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void mail(tBTA_AV_EVT event, const tBTA_AV* p_data) { send_mail(build_mail(event, p_data)); }

// Protocol task: the held open notice goes out now.
void release_pending(const char* why) {
  BT_HDR* p = btui_av_adapt.p_pending_evt.exchange(nullptr);
  if (p == nullptr) return;
  AV_LOG(HVP_LOG_DEBUG, "%s", why);
  btu_stop_timer(&btui_av_adapt.tle);
  send_mail(p);
}

void stop_open_on_rc_timer() {
  btu_stop_timer(&btui_av_adapt.tle_av_open_on_rc);
  btui_av_adapt.rc_timer_running.store(false);
}

void btapp_av_connect_notify_tmr(tGKI_TIMER_LIST_ENTRY*) {
  AV_LOG(HVP_LOG_DEBUG, "btapp_av_connect_notify_tmr timed out");
  BT_HDR* p = btui_av_adapt.p_pending_evt.exchange(nullptr);
  if (p == nullptr) {
    AV_LOG(HVP_LOG_DEBUG, "btapp_av_connect_notify_tmr(): no pending event!");
    return;
  }
  // Cleared before sending, so the handler then goes by the state alone: if the link has closed in
  // the meantime, this open is not announced.
  btui_av_adapt.pending_mark.store(false);
  AV_LOG(HVP_LOG_DEBUG, "btapp_av_connect_notify_tmr(): av event: %d", p->layer_specific);
  send_mail(p);
}

void open_job(const uint8_t* p, uint16_t len) {
  if (len >= BD_ADDR_LEN) btapp_av_connect_device(p);
}

// The remote-control blocks are the application task's: the address is read
// there and the open goes back to the protocol task.
void open_on_rc_job(const uint8_t*, uint16_t) {
  BD_ADDR a;
  // The remote-control link may have gone between the timer and this job; then there is no address
  // and no open.
  if (btapp_rc_get_connected_peer_addr(a) == 0) return;
  AV_LOG(HVP_LOG_DEBUG, "btapp_initiate_av_open_tmr: Initiating AV Open for existing RC_Open");
  btapp_dm_post_job(BTU_TASK, open_job, a, BD_ADDR_LEN);
}

void btapp_initiate_av_open_tmr(tGKI_TIMER_LIST_ENTRY*) {
  // The timer has fired, so the flag is dropped first; otherwise the later connect would try to
  // stop a timer that no longer runs.
  btui_av_adapt.rc_timer_running.store(false);
  btapp_dm_post_job(APPL_TASK, open_on_rc_job, nullptr, 0);
}

void start_timer(tGKI_TIMER_LIST_ENTRY* p_tle, void (*fn)(tGKI_TIMER_LIST_ENTRY*), int32_t secs) {
  // The timer entry carries the function to call in its parameter. The entry must live until the
  // timer fires or is stopped, which holds for the two in the static block.
  p_tle->param = reinterpret_cast<uintptr_t>(fn);
  btu_start_timer(p_tle, BTU_TTYPE_USER_FUNC, secs);
}

void read_remote_version(const BD_ADDR a) {
  uint8_t ver = 0;
  uint16_t mfr = 0, sub = 0;
  if (BTM_ReadRemoteVersion(a, &ver, &mfr, &sub) != BTM_SUCCESS) {
    AV_LOG(HVP_LOG_ERROR, "btui_av_callback: Unable to read remote version");
    // Zero matches no entry of the restart list, so an unreadable version means no restart on
    // suspend.
    btui_av_adapt.rem_ver.store(0);
    return;
  }
  // The version is widened before the shift, as 32 places would not fit a plain int. Version 3,
  // manufacturer 10 and subversion 0x11B7 give 0x3000A11B7.
  btui_av_adapt.rem_ver.store(static_cast<uint64_t>(ver) << 32 | static_cast<uint64_t>(mfr) << 16 | sub);
}

void disc_job(const uint8_t*, uint16_t) { btui_av_disc(); }

void startstop_job(const uint8_t* p, uint16_t len) {
  hvp::ByteReader r(p, len);
  // The command is a little-endian word, so the bytes 02 00 00 00 select the suspend. A short
  // record fails the reader's check and is ignored, as are other values.
  const uint32_t cmd = r.u32le();
  if (!r.ok()) return;
  switch (cmd) {
    case 0:
      BTA_AvStart();
      break;
    case 1:
      BTA_AvStop(FALSE);
      break;
    case 2:
      // The state is set before the stop, so the suspend event that follows is recognised as our
      // own and not recorded as the headset's.
      btui_av_set_state(BTUI_AV_STATE_STOPPING);
      BTA_AvStop(TRUE);
      break;
    default:
      break;
  }
}

void av_enable_job(const uint8_t* p, uint16_t len) {
  // Joins the two bytes low first, matching how btapp_av_enable splits them: 0x40, 0x01 gives
  // 0x0140. A shorter buffer means no features.
  const uint16_t features = len >= 2 ? static_cast<uint16_t>(p[0] | p[1] << 8) : 0;
  BTA_AvEnable(0x13, features, btui_av_callback);
}
void av_disable_job(const uint8_t*, uint16_t) { BTA_AvDisable(); }

void av_suspend() {
  btui_av_set_state(BTUI_AV_STATE_STOPPING);
  BTA_AvStop(TRUE);
}
// The entries are matched by position, so their order must follow the fields of the structure.
const tBTUI_AV_STREAM_CTRL btapp_av_stream_ctrl = {
    btapp_av_start_play,          av_suspend,           btui_av_get_state,        btui_av_was_suspended_by_hs,
    btui_av_clear_suspended_by_hs, isRestartOnSuspendNeeded, btui_av_is_need_reconfig, btui_av_reconfig};

}  // namespace

uint8_t btui_av_get_state() { return btui_av_adapt.state.load(); }
void btui_av_set_state(uint8_t state) { btui_av_adapt.state.store(state); }
bool btui_av_was_suspended_by_hs() { return av_was_suspended_by_hs.load() != 0; }
void btui_av_clear_suspended_by_hs() { av_was_suspended_by_hs.store(0); }
tBTA_AV_HNDL btui_av_get_audio_hndl() { return btui_av_adapt.hndl.load(); }

// True in three situations: the open after a remote-control connection is still waiting for its
// timer, an open is in progress, or a finished open has not been announced yet.
bool btapp_av_open_pending() {
  return btui_av_adapt.rc_timer_running.load() || btui_av_get_state() == BTUI_AV_STATE_OPENING ||
         btui_av_adapt.pending_mark.load();
}

void btui_av_init() {
  AV_LOG(HVP_LOG_DEBUG, "AV : btui_av_init() ");
  tBTUI_AV_ADAPT_CB& cb = btui_av_adapt;
  cb.chnl.store(0);
  cb.hndl.store(0);
  cb.state.store(BTUI_AV_STATE_IDLE);
  // A mail still held is freed here. Should its timer fire afterwards, it finds no buffer and
  // returns.
  if (BT_HDR* p = cb.p_pending_evt.exchange(nullptr)) GKI_freebuf(p);
  cb.pending_mark.store(false);
  cb.rem_ver.store(0);
  cb.peer.store(0);
  av_connection_initiator.store(0);
  av_was_suspended_by_hs.store(0);
  bta_av_co_cb.sel_codec = BTA_AV_CODEC_SBC;
}

void btapp_av_enable(uint8_t enable) {
  if (enable == 1) {
    // Enabled (or enabled again) before the module is: its callback finds
    // the block cleared.
    btui_av_init();
    AV_LOG(HVP_LOG_DEBUG, "Starting DTUN [AV] Interface");
    btui_av_register_src_path();
    btui_av_set_stream_ctrl(&btapp_av_stream_ctrl);
    // The remote-control target is offered only when its initialisation returned 0; otherwise
    // audio is enabled without it.
    const uint16_t features = btapp_rc_init() == 0 ? BTA_AV_FEAT_RCTG : 0;
    const uint8_t f[2] = {static_cast<uint8_t>(features), static_cast<uint8_t>(features >> 8)};
    // The module registers in the protocol task, as its state is that task's.
    if (!btapp_dm_post_job(BTU_TASK, av_enable_job, f, sizeof f)) {
      AV_LOG(HVP_LOG_ERROR, "A/V enable not posted");
      return;
    }
    if (features != 0) {
      AV_LOG(HVP_LOG_INFO, "AVRCP enabled\n");
    } else {
      // Peers then find no remote-control target: say why, once per enable.
      AV_LOG(HVP_LOG_WARN, "AVRCP target off: no writable key node (%s)", hvp::root_path("/dev/uinput").c_str());
    }
    AV_LOG(HVP_LOG_INFO, "Advanced Audio enabled");
  } else {
    AV_LOG(HVP_LOG_INFO, "AV disabled\n");
    if (!btapp_dm_post_job(BTU_TASK, av_disable_job, nullptr, 0)) AV_LOG(HVP_LOG_ERROR, "A/V disable not posted");
  }
}

void btui_av_callback(tBTA_AV_EVT event, tBTA_AV* p_data) {
  tBTUI_AV_ADAPT_CB& cb = btui_av_adapt;
  AV_LOG(HVP_LOG_DEBUG, "btui_av_callback %d", event);
  switch (event) {
    case BTA_AV_ENABLE_EVT:
      av_was_suspended_by_hs.store(0);
      // Registration follows from the enable event, and its own event then delivers the handle
      // that the opens, closes and reconfigurations use.
      BTA_AvRegister(BTA_AV_CHNL_AUDIO, av_service_names, 0);
      break;
    case BTA_AV_REGISTER_EVT:
      if (p_data->registr.status != BTA_AV_SUCCESS) {
        AV_LOG(HVP_LOG_ERROR, "BTA_AV_REGISTER_EVT - Failure");
        break;
      }
      cb.chnl.store(p_data->registr.chnl);
      cb.hndl.store(p_data->registr.hndl);
      bta_av_co_set_audio_hndl(p_data->registr.hndl);
      break;
    case BTA_AV_OPEN_EVT: {
      av_was_suspended_by_hs.store(0);
      // Stored before the status is tested, so the notice of a failed open names the right peer
      // too.
      cb.peer.store(pack_addr(p_data->open.bd_addr));
      BT_HDR* p = build_mail(event, p_data);
      // A failed open is mailed at once; only a successful one is held.
      if (p_data->open.status != BTA_AV_SUCCESS) {
        send_mail(p);
        break;
      }
      btui_a2dp_init();
      AV_LOG(HVP_LOG_DEBUG, "BTA_AV_OPEN_EVT start 2s timer");
      // At most one open is held. A second one replaces the first, whose buffer is freed here. If
      // no buffer could be allocated, the slot becomes null and no timer starts.
      if (BT_HDR* old = cb.p_pending_evt.exchange(p)) {
        AV_LOG(HVP_LOG_DEBUG, "btui_av_callback(): p_pending_evt NOT NULL");
        GKI_freebuf(old);
      }
      if (p != nullptr) {
        cb.pending_mark.store(true);
        start_timer(&cb.tle, btapp_av_connect_notify_tmr, BTAPP_AV_OPEN_NOTIFY_SECS);
      }
      btui_av_set_state(BTUI_AV_STATE_OPEN);
      read_remote_version(p_data->open.bd_addr);
      break;
    }
    case BTA_AV_CLOSE_EVT:
      btui_av_set_state(BTUI_AV_STATE_IDLE);
      cb.rem_ver.store(0);
      av_was_suspended_by_hs.store(0);
      av_connection_initiator.store(0);
      // The held open is posted ahead of the close, so the application task handles them in the
      // order they happened.
      release_pending("BTA_AV_CLOSE_EVT: Force triggering pending BTA_AV_OPEN_EVT");
      mail(event, p_data);
      break;
    case BTA_AV_START_EVT:
      // The stream has started, so waiting longer for the open notice is pointless; it must reach
      // the application task before the start.
      if (!p_data->start.suspending) release_pending("BTA_AV_START_EVT: Force triggering pending BTA_AV_OPEN_EVT");
      mail(event, p_data);
      break;
    case BTA_AV_STOP_EVT:
      // Second half of a disconnect: btui_av_disc set this state and stopped the stream, and the
      // link is closed only now that the stop is confirmed. In other states a stop needs no
      // action.
      if (btui_av_get_state() == BTUI_AV_STATE_DISCONNECTING) {
        btui_av_set_state(BTUI_AV_STATE_CLOSING);
        BTA_AvClose(cb.hndl.load());
      }
      break;
    case BTA_AV_PROTECT_REQ_EVT:
      BTA_AvProtectRsp(p_data->protect_req.hndl, 0, p_data->protect_req.p_data, p_data->protect_req.len);
      break;
    case BTA_AV_PROTECT_RSP_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_VENDOR_RSP_EVT:
      AV_LOG(HVP_LOG_DEBUG, "btui_av_callback %s", evt_name(event));
      break;
    case BTA_AV_RC_OPEN_EVT:
      if (p_data->rc_open.status != BTA_AV_SUCCESS) break;
      mail(event, p_data);
      // The peer has connected its remote control but no audio. The timer gives it time to open
      // the audio itself before this side does.
      if (btui_av_get_state() == BTUI_AV_STATE_IDLE) {
        AV_LOG(HVP_LOG_DEBUG, "BTA_AV_RC_OPEN_EVT: But AV not open. Starting timer");
        cb.rc_timer_running.store(true);
        start_timer(&cb.tle_av_open_on_rc, btapp_initiate_av_open_tmr, BTAPP_AV_OPEN_ON_RC_SECS);
      }
      break;
    case BTA_AV_RC_CLOSE_EVT:
      mail(event, p_data);
      if (cb.rc_timer_running.load()) {
        AV_LOG(HVP_LOG_DEBUG, "BTA_AV_RC_CLOSE_EVT: Stopping AV Open timer.");
        stop_open_on_rc_timer();
      }
      break;
    case BTA_AV_REMOTE_CMD_EVT:
    case BTA_AV_META_MSG_EVT:
    case BTA_AV_RC_FEAT_EVT:
    case BTA_AV_RECONFIG_EVT:
      mail(event, p_data);
      break;
    case BTA_AV_VENDOR_CMD_EVT: {
      const tBTA_AV_VENDOR& v = p_data->vendor_cmd;
      BTA_AvVendorRsp(v.rc_handle, v.label, 9, v.p_data, v.len, v.company_id);
      break;
    }
    case BTA_AV_SUSPEND_EVT:
      // Counts as a suspend by the headset only if the event was not started here and no stop of
      // ours is under way. The test must come before the state is overwritten below.
      if (!p_data->suspend.initiator && btui_av_get_state() != BTUI_AV_STATE_STOPPING) {
        av_was_suspended_by_hs.store(1);
        AV_LOG(HVP_LOG_DEBUG, "BTA_AV_SUSPEND_EVT: av_was_suspended_by_hs = TRUE");
      }
      btui_av_set_state(BTUI_AV_STATE_SUSPENDED);
      mail(event, p_data);
      break;
    case BTA_AV_PENDING_EVT:
      // This side is already opening, so a second open for the incoming connection is skipped.
      if (av_connection_initiator.load() != 0) break;
      if (cb.rc_timer_running.load()) {
        AV_LOG(HVP_LOG_DEBUG, "Incoming AV connection: Stopping the AV Open on RC Timer");
        stop_open_on_rc_timer();
      }
      btui_av_set_state(BTUI_AV_STATE_OPENING);
      BTA_AvOpen(p_data->pend.bd_addr, cb.hndl.load(), TRUE, 0);
      break;
    default:
      AV_LOG(HVP_LOG_DEBUG, "btui_av_callback( event %d ) NOT handled", event);
      break;
  }
}

// Works on a local copy of the event and returns 1 on each path, so it keeps no reference to the
// mail buffer.
int BTAPP_AvHandleEvents(BT_HDR* p_msg) {
  tBTUI_AV_ADAPT_CB& cb = btui_av_adapt;
  const tBTA_AV_EVT event = static_cast<tBTA_AV_EVT>(p_msg->layer_specific);
  AV_LOG(HVP_LOG_DEBUG, "BTAPP_AvHandleEvt( %d )", event);
  if (p_msg->len < sizeof(tBTA_AV)) return 1;
  tBTA_AV d;
  std::memcpy(&d, bt_hdr_data(p_msg), sizeof d);
  switch (event) {
    case BTA_AV_OPEN_EVT:
      if (d.open.status == BTA_AV_SUCCESS) {
        // Reads and clears the mark in one step, so one held open cannot count twice.
        const bool was_pending = cb.pending_mark.exchange(false);
        const uint8_t st = btui_av_get_state();
        // Idle is accepted only for an open that had been held: the link has closed already, but
        // the framework still gets the open before the close.
        if (st == BTUI_AV_STATE_OPEN || st == BTUI_AV_STATE_SUSPENDED || (st == BTUI_AV_STATE_IDLE && was_pending)) {
          AV_LOG(HVP_LOG_DEBUG, "btapp_av_connect_notify_tmr: notify av state open. state: %d", st);
          send_av_event(BTA_AV_OPEN_EVT, 0, true);
        }
        GKI_send_event(SBC_TASK, BTUI_SBC_CREATE_TICK_EVT);
      } else {
        send_av_event(BTA_AV_OPEN_EVT, d.open.status, false);
        AV_LOG(HVP_LOG_ERROR, "BTAPP_AvHandleEvents(BTA_AV_OPEN_EVT::FAILED (page-timeout or protocol)::status: %d",
               d.open.status);
      }
      // Called for a failed open as well, so a play request waiting for the connection learns
      // either outcome.
      btapp_rc_check_handle_pending_play(d.open.bd_addr, d.open.status == BTA_AV_SUCCESS);
      break;
    case BTA_AV_CLOSE_EVT:
      if (BT_HDR* p = cb.p_pending_evt.exchange(nullptr)) {
        AV_LOG(HVP_LOG_DEBUG, "BTAPP_AvHandleEvents(): freeing non-executed event: %d", p->layer_specific);
        GKI_freebuf(p);
      }
      btui_a2dp_close_listener();
      send_av_event(BTA_AV_CLOSE_EVT, 0, false);
      break;
    case BTA_AV_START_EVT:
      if (d.start.status == BTA_AV_SUCCESS && !d.start.suspending) {
        send_av_event(BTA_AV_START_EVT, 0, false);
        btui_av_set_state(BTUI_AV_STATE_STARTED);
        av_was_suspended_by_hs.store(0);
      } else {
        btui_av_set_state(BTUI_AV_STATE_STOPPING);
      }
      break;
    case BTA_AV_RECONFIG_EVT:
      // The new configuration is in place, so the stream start that was put off for it is tried
      // again.
      btapp_av_start_play();
      break;
    case BTA_AV_SUSPEND_EVT:
      send_av_event(BTA_AV_SUSPEND_EVT, d.suspend.status, false);
      break;
    case BTA_AV_REMOTE_CMD_EVT:
      // A play key means the user wants sound again, so the headset's earlier suspend no longer
      // counts.
      if (d.remote_cmd.rc_id == 0x44 && av_was_suspended_by_hs.load() != 0) {
        AV_LOG(HVP_LOG_DEBUG, "BTA_AV_REMOTE_CMD_EVT: Clearing suspend state on PLAY");
        av_was_suspended_by_hs.store(0);
      }
      btapp_rc_handler(event, &d);
      break;
    case BTA_AV_RC_OPEN_EVT:
    case BTA_AV_RC_CLOSE_EVT:
    case BTA_AV_REMOTE_RSP_EVT:
    case BTA_AV_META_MSG_EVT:
    case BTA_AV_RC_FEAT_EVT:
      btapp_rc_handler(event, &d);
      break;
    default:
      break;
  }
  return 1;
}

// Uses the module directly, so other tasks must reach it through open_job. A waiting timer is
// stopped first, or it would ask for a second open later.
void btapp_av_connect_device(const BD_ADDR bd_addr) {
  if (btui_av_adapt.rc_timer_running.load()) {
    AV_LOG(HVP_LOG_DEBUG, "btapp_av_connect_device: av_open_on_rc timer in use. Stopping it");
    stop_open_on_rc_timer();
  }
  av_connection_initiator.store(1);
  BTA_AvOpen(bd_addr, btui_av_adapt.hndl.load(), TRUE, 0);
}

// Stops the stream, then the transmit timer, and empties the output queue last, once the timer has
// been told to stop.
void btui_av_stop() {
  AV_LOG(HVP_LOG_DEBUG, "### AV STOP (state %d) ###", btui_av_get_state());
  BTA_AvStop(FALSE);
  AV_LOG(HVP_LOG_DEBUG, "btui_av_stop_tx_timer");
  btui_wav_stop_timer();
  btui_codec_flush_outq();
}

void btui_av_disc() {
  // Set before the stop, because the stop event closes the link only if it finds this state.
  btui_av_set_state(BTUI_AV_STATE_DISCONNECTING);
  btui_av_stop();
}

void btapp_am_AvOpen(const uint8_t* p_rec, uint16_t len) {
  if (len < BD_ADDR_LEN) return;
  if (!btapp_dm_post_job(BTU_TASK, open_job, p_rec + DTUN_HDR_LEN, BD_ADDR_LEN))
    AV_LOG(HVP_LOG_ERROR, "btapp_am_AvOpen: not posted");
}

// The address is only logged; the disconnect applies to the one registered audio handle.
void btapp_am_AvDisc(const uint8_t* p_rec, uint16_t len) {
  if (len < BD_ADDR_LEN) return;
  const uint8_t* a = p_rec + DTUN_HDR_LEN;
  AV_LOG(HVP_LOG_DEBUG, "  bd_addr:%02x-%02x-%02x-%02x-%02x-%02x\n", a[0], a[1], a[2], a[3], a[4], a[5]);
  if (!btapp_dm_post_job(BTU_TASK, disc_job, nullptr, 0)) AV_LOG(HVP_LOG_ERROR, "btapp_am_AvDisc: not posted");
}

void btapp_am_AvStartStop(const uint8_t* p_rec, uint16_t len) {
  if (len < 4) return;
  if (!btapp_dm_post_job(BTU_TASK, startstop_job, p_rec + DTUN_HDR_LEN, 4))
    AV_LOG(HVP_LOG_ERROR, "btapp_am_AvStartStop: not posted");
}

// May run twice for one start: when a reconfiguration is requested it returns early, and the mail
// handler calls it again on the reconfiguration event.
void btapp_av_start_play() {
  AV_LOG(HVP_LOG_DEBUG, "### AV START ###");
  // A reconfiguration asked for first: its event starts the stream.
  if (btui_codec_notify()) return;
  BTA_AvStart();
}

// Only the bitpool limits and the sampling frequency count. A range of 2 to 53 against 2 to 35
// asks for a reconfiguration; a difference in another field alone does not. With no configuration
// to compare, the answer is no.
bool btui_av_is_need_reconfig() {
  tA2D_SBC_INFO saved{}, prev{};
  uint8_t cie[AVDT_CODEC_SIZE];
  if (!btui_codec_reconfig_info(&saved, &prev, cie)) return false;
  if (saved.min_bitpool != prev.min_bitpool || saved.max_bitpool != prev.max_bitpool) {
    AV_LOG(HVP_LOG_DEBUG, "btui_av_is_need_reconfig: Is needed due to bitpool change");
    return true;
  }
  if (saved.samp_freq != prev.samp_freq) {
    AV_LOG(HVP_LOG_DEBUG, "btui_av_is_need_reconfig: Is needed due to sampling frequency change");
    return true;
  }
  return false;
}

void btui_av_reconfig() {
  tA2D_SBC_INFO saved{}, prev{};
  uint8_t cie[AVDT_CODEC_SIZE];
  if (!btui_codec_reconfig_info(&saved, &prev, cie)) return;
  AV_LOG(HVP_LOG_DEBUG, "btui_av_reconfig [%x;%x;%x;%x;%x;%x]", cie[1], cie[2], cie[3], cie[4], cie[5], cie[6]);
  if (bta_av_co_cb.sel_codec != 3) btui_codec_commit_cfg();
  // The shift and the cut to 16 bits leave the manufacturer: 0x3000A11B7 becomes 0x000A, or 10,
  // and the second argument of the reconfiguration is then true.
  const uint16_t mfr = static_cast<uint16_t>(btui_av_adapt.rem_ver.load() >> 16);
  BTA_AvReconfig(btui_av_adapt.hndl.load(), mfr != 18, bta_av_co_cb.sep_info_idx, cie, 0, nullptr);
}

bool isRestartOnSuspendNeeded() {
  const uint64_t v = btui_av_adapt.rem_ver.load();
  // Undoes the packing of read_remote_version; the casts cut off the higher fields, so each part
  // comes out alone.
  const tBTUI_REM_VER r = {static_cast<uint8_t>(v >> 32), static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v)};
  AV_LOG(HVP_LOG_DEBUG, "isRestartOnSuspendNeeded for (ver=0x%x, mfr=0x%x, sub_ver=0x%x)", r.lmp_ver, r.mfr,
         r.lmp_subver);
  for (const tBTUI_REM_VER& e : restart_on_suspend_list) {
    if (e.lmp_ver == r.lmp_ver && e.mfr == r.mfr && e.lmp_subver == r.lmp_subver) {
      AV_LOG(HVP_LOG_DEBUG, "restartOnSuspendNeeded=TRUE");
      return true;
    }
  }
  AV_LOG(HVP_LOG_DEBUG, "restartOnSuspendNeeded=FALSE");
  return false;
}

// Takes ownership of each queued entry and frees it, so the queue must hold GKI buffers only.
void btui_av_flush_tx_q(tGKI_QUEUE* p_q) {
  while (void* p = GKI_dequeue(p_q)) GKI_freebuf(p);
}

uint8_t btui_av_get_pref_codec() { return bta_av_co_cb.pref_codec; }

void btui_av_start(const char* p_path) {
  (void)p_path;
  // The path is not used. Without a connection the state is idle and the request is dropped.
  if (btui_av_get_state() != BTUI_AV_STATE_IDLE) BTA_AvStart();
}

// Closes at once, without the stop that btui_av_disc waits for.
void btui_av_close() { BTA_AvClose(btui_av_adapt.hndl.load()); }
void btui_av_start_timer() { btui_wav_start_timer(); }
void btui_av_stop_timer() { btui_wav_stop_timer(); }
