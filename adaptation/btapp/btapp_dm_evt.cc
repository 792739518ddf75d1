// The device-management adaptation's events: the three callbacks of the
// device-management module (protocol task) mail their events to the
// application task, where they become tunnel signals and update the inquiry
// and device databases. Also the start-up and Bluetooth on/off hooks, the
// inquiry database's order by signal strength, the bonding hand-over between
// authentication and link-up, and the blocked-device connect filter.
#include <algorithm>
#include <cstring>
#include <vector>

#include "adaptation/btapp/btapp_conf.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_ctrl.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_dm_dtun.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_api.h"
#include "profiles/dm/bta_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/byte_io.h"

// State shared by the two tasks: the link-up list, the pending user confirmation (cfm), the
// bonding hand-over (bonding, bond_bda, auth_held, held_rec) and the pairing settings. The
// callbacks in the protocol task write cfm while the application task reads and clears it, so both
// sides take the kernel lock (GKI_disable) around it. The link-up list and the hand-over fields
// are changed in the handlers of the application task.
tBTAPP_DM_CB btapp_dm_cb;

namespace {

// Set through btapp_dm_register_main_hooks and loaded by the callbacks as well as by the
// application task's handler, hence atomic. Both the table and each hook in it may be null, so
// every use tests the two.
std::atomic<const tBTAPP_DM_MAIN_HOOKS*> g_main_hooks{nullptr};

// Registered only: a negative timeout keeps the entry off the list.
constexpr int32_t BTAPP_DM_TIMER_REGISTER_ONLY = static_cast<int32_t>(0xFFFFFFFF);
constexpr uint16_t BTAPP_DM_AMP_STATUS_EVT = 34;
// Internal security mails: the database side of enable and disable runs in
// the application task, which owns the databases.
constexpr uint16_t BTAPP_DM_ENABLED_MAIL = 0x80;
// Like 0x80 above, this travels in layer_specific, where forwarded events carry their own BTA
// number. It must therefore differ from the BTA_DM numbers that btapp_dm_handle_events switches
// on.
constexpr uint16_t BTAPP_DM_DISABLED_MAIL = 0x81;

// What the authentication-complete mail carries besides the event.
struct tBTAPP_DM_AUTH_MAIL {
  tBTA_DM_AUTH_CMPL auth;
  // Taken from btui_cb.dd_auth_req when the event arrives. The callback clears that field right
  // afterwards, so the application task has to rely on this copy. It is one of the two grounds on
  // which store_link_key creates a record for a peer that has none.
  uint8_t dd_recorded;  // bonding requirements were recorded for the peer
  uint8_t dd_io_cap;
};
// An inquiry result with its EIR data copied (the module's pointer is
// valid during the callback only).
struct tBTAPP_DM_INQ_MAIL {
  // Its p_eir is set to null before mailing; has_eir and eir below take its place.
  tBTA_DM_INQ_RES res;
  uint8_t has_eir;
  uint8_t eir[HCI_EXT_INQ_RESPONSE_LEN];
};

// Copies len bytes behind a message header and posts them to the application task, so p_data need
// only live until the call returns. The buffer size is cut to 16 bits, which the small fixed
// structures passed here do not reach. With len 0 the message is a bare event and p_data may be
// null. Once sent, the buffer must not be touched here again.
void mail(uint16_t event, uint16_t layer, const void* p_data, size_t len) {
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len)));
  if (p_msg == nullptr) return;  // dropped without a log
  p_msg->event = event;
  p_msg->len = static_cast<uint16_t>(len);
  p_msg->offset = 0;
  p_msg->layer_specific = layer;
  if (len != 0) std::memcpy(bt_hdr_data(p_msg), p_data, len);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p_msg);
}

// Returns a buffer of its own for each thread, 17 characters plus the NUL, so the two tasks do not
// disturb each other's text. The next call in the same thread overwrites it: use the result at
// once, and not twice in one log call.
const char* addr_text(const uint8_t* a) {
  static thread_local char s[18];
  std::snprintf(s, sizeof s, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

bool same(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, BD_ADDR_LEN) == 0; }

// Sends the peer's address followed by its name. max bounds the read for names that may lack a
// NUL, and DTUN_NAME_LEN - 1 bounds the copy; since the buffer starts zeroed, a name that is cut
// still ends in a NUL.
void send_rmt_name(const uint8_t* bd, const char* name, size_t max) {
  uint8_t sig[DTUN_RMT_NAME_LEN] = {};
  std::memcpy(sig, bd, BD_ADDR_LEN);
  std::memcpy(sig + BD_ADDR_LEN, name, strnlen(name, std::min(max, DTUN_NAME_LEN - 1)));
  dtun_server_send_signal(DTUN_SIG_DM_RMT_NAME, sig, sizeof sig);
}

// ---- The link-up list -----------------------------------------------------------

tBTAPP_DM_LINK_UP* find_link_up(const uint8_t* bd) {
  // BTA_DM_AUTH_CMPL_EVT asks this list whether the peer's link is already reported up, and so
  // whether the authentication result can go out at once or must wait for the link.
  for (tBTAPP_DM_LINK_UP& e : btapp_dm_cb.link_up)
    if (e.in_use && e.link_up && same(e.bd_addr, bd)) return &e;
  return nullptr;
}

// Takes the first free slot. When the list is full the link is not recorded and a warning is
// logged; the caller is not told.
void save_link_up(const uint8_t* bd) {
  for (tBTAPP_DM_LINK_UP& e : btapp_dm_cb.link_up) {
    if (!e.in_use) {
      e.in_use = 1;
      e.link_up = 1;
      std::memcpy(e.bd_addr, bd, BD_ADDR_LEN);
      BTAPP_DEBUG("link up saved for %s link_up = TRUE\n", addr_text(bd));
      return;
    }
  }
  BTAPP_WARNING("btapp_remove_link_up - unable to add record");
}

// Clears the first slot in use with this address, which makes it free for save_link_up again. An
// address that is not listed changes nothing and is logged.
void remove_link_up(const uint8_t* bd) {
  for (tBTAPP_DM_LINK_UP& e : btapp_dm_cb.link_up) {
    if (e.in_use && same(e.bd_addr, bd)) {
      e = tBTAPP_DM_LINK_UP{};
      BTAPP_DEBUG("link up removed for %s link_up = FALSE\n", addr_text(bd));
      return;
    }
  }
  BTAPP_WARNING("btapp_remove_link_up - unable to remove record");
}

}  // namespace

// Keeps the pointer, not a copy, so the table must outlive its use by both tasks. Passing null
// takes all the hooks away.
void btapp_dm_register_main_hooks(const tBTAPP_DM_MAIN_HOOKS* p_hooks) { g_main_hooks.store(p_hooks); }

// ---- Start-up, enable, disable (application task) --------------------------------------

void btapp_startup() {
  // The device database is prepared before the tunnel starts, since device-management methods that
  // work on it can arrive as soon as the tunnel runs.
  btui_init_device_db();
  btapp_dm_dtun_start();
  HVP_IF_ServerInit();
  std::memset(btui_cb.peer_bdaddr, 0, BD_ADDR_LEN);
  btapp_dm_remove_bonding_pending = 0;
  btapp_dm_discovery_in_progress.store(BTAPP_DM_DISC_IDLE);
  btapp_dm_pending.code = 0;
  btapp_possible_cancel.code = 0;
}

void btapp_dm_init() {
  // Static because its address is handed over for later use. Through this table the search and
  // discovery callbacks and the block function below become reachable for the rest of the
  // adaptation.
  static constexpr tBTAPP_DM_EVT_HOOKS kEvtHooks = {btui_search_cb, btui_discover_cb, btapp_dm_set_dev_block};
  btapp_dm_register_evt_hooks(&kEvtHooks);
  // Wipes the timer entries along with everything else, so the timer set-up has to follow it, and
  // this function must not run while one of these timers is on a timer list.
  std::memset(&btapp_dm_cb, 0, sizeof(btapp_dm_cb));
  btapp_dm_cb.allow_pairing = 1;
  btapp_dm_cb.connect_only = 0;
  btui_cb.p_di_db = nullptr;
  btui_cb.di_busy = 0;
  btui_cb.di_free_pending = 0;
  GKI_init_timer_list_entry(&btapp_dm_cb.cfm.timer);
  GKI_init_timer_list_entry(&btapp_dm_cb.pin_neg_timer);
  // Ties the timer to btapp_dm_ssp_cfm_req without starting it: 0xFFFFFFFF as a signed value is
  // -1, the negative timeout described above. When the timer is later started and expires, the
  // confirm request is sent from there, provided it is still pending.
  btu_register_timer(&btapp_dm_cb.cfm.timer, BTU_TTYPE_BTAPP_DM, BTAPP_DM_TIMER_REGISTER_ONLY, btapp_dm_ssp_cfm_req);
  btapp_dm_jobs_init();
  btapp_dm_cmd_init();
}

uint8_t btapp_dm_enable_bt() {
  // Links noted in an earlier session must not count in the new one: a stale entry would make an
  // authentication result go out before its link is really up. The returned status covers the
  // request; the outcome arrives as BTA_DM_ENABLE_EVT in btui_security_cback.
  for (tBTAPP_DM_LINK_UP& e : btapp_dm_cb.link_up) e = tBTAPP_DM_LINK_UP{};
  return BTA_EnableBluetooth(btui_security_cback);
}

void btapp_dm_disable_bt() {
  // The all-0xFF address stands for any peer rather than one device. The idle timeout is changed
  // before the disable is requested, while the stack is still running.
  static constexpr BD_ADDR kAny = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  L2CA_SetIdleTimeoutByBdAddr(kAny, 0);
  BTA_DisableBluetooth();
}

// ---- Callbacks (protocol task) -------------------------------------------------------

void btui_security_cback(uint8_t event, tBTA_DM_SEC_CBACK_DATA* p_data) {
  if (appl_trace_level > 4) BTAPP_DEBUG("btui_security_cback( event %d)", event);
  const tBTAPP_DM_MAIN_HOOKS* h = g_main_hooks.load();
  switch (event) {
    case BTA_DM_ENABLE_EVT: {
      // The hook runs even when the event has no data, while everything after it needs the local
      // address. The database mail is posted before BTAPP_DM_BTA_ENABLED_EVT is raised, and the
      // address is in btui_cb before either of them.
      if (h != nullptr && h->bta_enabled != nullptr) h->bta_enabled();
      if (p_data == nullptr) return;
      std::memcpy(btui_cb.local_bd_addr, p_data->enable.bd_addr, BD_ADDR_LEN);
      BTAPP_EVENT("local bdaddr %s\n", addr_text(btui_cb.local_bd_addr));
      mail(BTAPP_DM_SEC_MAIL_EVT, BTAPP_DM_ENABLED_MAIL, nullptr, 0);
      GKI_send_event(APPL_TASK, BTAPP_DM_BTA_ENABLED_EVT);
      return;
    }
    case BTA_DM_DISABLE_EVT:
      mail(BTAPP_DM_SEC_MAIL_EVT, BTAPP_DM_DISABLED_MAIL, nullptr, 0);
      if (h != nullptr && h->bta_disabled != nullptr) h->bta_disabled();
      return;
    case BTA_DM_PIN_REQ_EVT:
      mail(BTAPP_DM_SEC_MAIL_EVT, event, &p_data->pin_req, sizeof p_data->pin_req);
      return;
    case BTA_DM_AUTH_CMPL_EVT: {
      const tBTA_DM_AUTH_CMPL& a = p_data->auth_cmpl;
      // Sets the pairing and connect modes again from the configured values once a pairing has
      // ended, whether it succeeded or failed.
      BTM_SetPairableMode(btapp_dm_cb.allow_pairing, btapp_dm_cb.connect_only);
      GKI_disable();
      // A failed pairing makes a question still waiting for the user pointless. Clearing pending
      // under the lock means btapp_dm_ssp_cfm_req, whether it comes from the mail or from the
      // timer, finds nothing to send. The lock is released before the timer is stopped, so the
      // timer call does not run inside it.
      if (!a.success && btapp_dm_cb.cfm.pending && same(btapp_dm_cb.cfm.bd_addr, a.bd_addr)) {
        BTAPP_WARNING("Auth failure during pending ssp user confirm req. Cancelling ssp cfm req.");
        btapp_dm_cb.cfm.pending = 0;
        GKI_enable();
        btu_stop_timer(&btapp_dm_cb.cfm.timer);
      } else {
        GKI_enable();
      }
      tBTAPP_DM_AUTH_MAIL m{};
      m.auth = a;
      // The recorded requirements belong to one peer and one pairing. They are moved into the mail
      // and cleared here, so a later authentication cannot take them for its own. For another peer
      // the mail keeps zeros and the fields stay as they are.
      if (same(a.bd_addr, btui_cb.dd_bd_addr)) {
        m.dd_recorded = btui_cb.dd_auth_req != 0 ? 1 : 0;
        m.dd_io_cap = btui_cb.dd_io_cap;
        btui_cb.dd_auth_req = 0;
        btui_cb.is_dd_bond = 0;
      }
      mail(BTAPP_DM_SEC_MAIL_EVT, event, &m, sizeof m);
      return;
    }
    case BTA_DM_AUTHORIZE_EVT:
      BTAPP_EVENT("btui_security_cback(AUTHORIZE): service %d", p_data->authorize.service);
      mail(BTAPP_DM_SEC_MAIL_EVT, event, &p_data->authorize, sizeof p_data->authorize);
      return;
    case BTA_DM_LINK_UP_EVT:
      // The hook picks peers that must not switch roles. The policy is changed before the mail is
      // posted, so it is already requested when the application task learns of the link.
      if (h != nullptr && h->slave_exception != nullptr && h->slave_exception(p_data->link_up.bd_addr)) {
        BTAPP_EVENT("#####  DM_LINK_UP_EVT: Disabling role switch in the link policy for this BT family.\n");
        BTA_DmLinkPolicy(p_data->link_up.bd_addr, HCI_ENABLE_MASTER_SLAVE_SWITCH, FALSE);
      }
      mail(BTAPP_DM_SEC_MAIL_EVT, event, &p_data->link_up, sizeof p_data->link_up);
      return;
    case BTA_DM_LINK_DOWN_EVT:
      L2CA_SetIdleTimeoutByBdAddr(p_data->link_down.bd_addr, 4);
      // Bonding requirements recorded for this peer lapse with its link; left in place, they would
      // be applied to its next pairing.
      if (same(p_data->link_down.bd_addr, btui_cb.dd_bd_addr)) {
        btui_cb.dd_auth_req = 0;
        btui_cb.is_dd_bond = 0;
      }
      mail(BTAPP_DM_SEC_MAIL_EVT, event, &p_data->link_down, sizeof p_data->link_down);
      return;
    case BTA_DM_SIG_STRENGTH_EVT:
      // The two mask bits are independent: either value, both or neither may be valid in one
      // event.
      if (p_data->sig_strength.mask & BTA_SIG_STRENGTH_RSSI_MASK)
        BTAPP_EVENT("rssi value %d", p_data->sig_strength.rssi_value);
      if (p_data->sig_strength.mask & BTA_SIG_STRENGTH_LINK_QUALITY_MASK)
        BTAPP_EVENT("link quality value %d", p_data->sig_strength.link_quality_value);
      return;
    case BTA_DM_BUSY_LEVEL_EVT:
    case BTA_DM_BOND_CANCEL_CMPL_EVT:
    case BTA_DM_SP_KEYPRESS_EVT:
      return;
    case BTA_DM_SP_CFM_REQ_EVT: {
      const tBTA_DM_SP_CFM_REQ& c = p_data->cfm_req;
      // The whole record is filled under the lock because btapp_dm_ssp_cfm_req copies it in one
      // piece under the same lock, and so never sees an address from one request with the number
      // of another. The mail that follows carries the address and the name; the signal to the
      // framework is built from this record.
      GKI_disable();
      std::memcpy(btapp_dm_cb.cfm.bd_addr, c.bd_addr, BD_ADDR_LEN);
      btapp_dm_cb.cfm.num_val = c.num_val;
      btapp_dm_cb.cfm.just_works = c.just_works;
      btapp_dm_cb.cfm.loc_auth_req = c.loc_auth_req;
      btapp_dm_cb.cfm.rmt_auth_req = c.rmt_auth_req;
      btapp_dm_cb.cfm.dev_class = btapp_dm_cod_value(c.dev_class);
      btapp_dm_cb.cfm.pending = 1;
      GKI_enable();
      BTAPP_EVENT("btui_security_cback loc_auth_req 0x%x rmt_auth_req 0x%x", c.loc_auth_req, c.rmt_auth_req);
      BTAPP_EVENT("############ Just works val is %d", c.just_works);
      mail(BTAPP_DM_SEC_MAIL_EVT, event, &c, sizeof c);
      return;
    }
    case BTA_DM_SP_KEY_NOTIF_EVT: {
      const tBTA_DM_SP_KEY_NOTIF& k = p_data->key_notif;
      BTAPP_EVENT("%s: #### Sending ssp_key_notif DTUN signal ####", "btui_security_cback");
      // Not cleared beforehand, so the writes have to fill it: address 6, class 4 and passkey 4
      // make 14 bytes. A field added to the signal needs a write here too.
      uint8_t sig[DTUN_SSP_KEY_NOTIF_LEN];
      hvp::ByteWriter w(sig, sizeof sig);
      w.bytes(k.bd_addr, BD_ADDR_LEN);
      w.u32le(btapp_dm_cod_value(k.dev_class));
      w.u32le(k.passkey);
      dtun_server_send_signal(DTUN_SIG_DM_SSP_KEY_NOTIF, sig, sizeof sig);
      return;
    }
    case BTA_DM_SP_RMT_OOB_EVT:
      BTAPP_EVENT("**** receive : BTA_DM_SP_RMT_OOB_EVT");
      return;
    default:
      BTAPP_WARNING("btui_security_cback(event: %d) unhandled event!", event);
      return;
  }
}

namespace {

void mail_inq_res(const tBTA_DM_INQ_RES& r) {
  // Always copies the full HCI_EXT_INQ_RESPONSE_LEN bytes when there is EIR data, so the module's
  // buffer must be that long. Without EIR data the array stays zero and has_eir tells the
  // difference.
  tBTAPP_DM_INQ_MAIL m{};
  m.res = r;
  m.res.p_eir = nullptr;
  if (r.p_eir != nullptr) {
    m.has_eir = 1;
    std::memcpy(m.eir, r.p_eir, sizeof m.eir);
  }
  mail(BTAPP_DM_SEARCH_MAIL_EVT, BTA_DM_INQ_RES_EVT, &m, sizeof m);
}

// A discovery result: its raw data buffer goes with the mail, or is freed.
void mail_disc_res(uint16_t layer, const tBTA_DM_DISC_RES& r) {
  // Does not go through mail(), because that drops a message silently when no buffer is left, and
  // the raw data would then have no owner. The structure is copied as it is, so p_raw_data in the
  // mail still points at the same buffer, which the receiving handler frees after use.
  auto* p_msg = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + sizeof r)));
  if (p_msg == nullptr) {
    if (r.p_raw_data != nullptr) GKI_freebuf(r.p_raw_data);
    return;
  }
  p_msg->event = BTAPP_DM_SEARCH_MAIL_EVT;
  p_msg->len = sizeof r;
  p_msg->offset = 0;
  p_msg->layer_specific = layer;
  std::memcpy(bt_hdr_data(p_msg), &r, sizeof r);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p_msg);
}

}  // namespace

// Callback for the device search. Events keep their own number as the layer, which is below
// BTAPP_DM_DISC_LAYER and so leads to btapp_dm_search_handle_events. btui_discover_cb receives the
// same event numbers for service discovery and adds that base to keep the two apart.
void btui_search_cb(uint8_t event, tBTA_DM_SEARCH* p_data) {
  BTAPP_DEBUG("btui_search_cb(%d):btapp_dm_discovery_in_progress: %d, btapp_possible_cancel.code: %d", event,
              btapp_dm_discovery_in_progress.load(), 0);
  switch (event) {
    case BTA_DM_INQ_RES_EVT:
      mail_inq_res(p_data->inq_res);
      return;
    case BTA_DM_DISC_RES_EVT:
      // The service filter is applied where the filter lives, in the application task.
      mail_disc_res(BTA_DM_DISC_RES_EVT, p_data->disc_res);
      return;
    case BTA_DM_DISC_CMPL_EVT:
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT:
      mail(BTAPP_DM_SEARCH_MAIL_EVT, event, nullptr, 0);
      return;
    case BTA_DM_DI_DISC_CMPL_EVT:
      mail(BTAPP_DM_SEARCH_MAIL_EVT, event, &p_data->di_disc, sizeof p_data->di_disc);
      return;
    default:
      return;
  }
}

void btui_discover_cb(uint8_t event, tBTA_DM_SEARCH* p_data) {
  BTAPP_DEBUG("btui_discover_cb(event: %d):btapp_dm_discovery_in_progress: %d", event,
              btapp_dm_discovery_in_progress.load());
  switch (event) {
    case BTA_DM_DISC_RES_EVT: {
      // Works on a copy because the service mask is changed. A peer connected through the audio
      // gateway evidently has the service, even if its answer did not list it. This also matters
      // later: btapp_dm_discover_handle_events passes on no result whose mask is 0. HSP is tested
      // only when there is no HFP connection.
      tBTA_DM_DISC_RES r = p_data->disc_res;
      if (btapp_dm_ag_connected(r.bd_addr, BTA_HFP_SERVICE_ID)) {
        r.services |= BTA_SERVICE_MASK(BTA_HFP_SERVICE_ID);
      } else if (btapp_dm_ag_connected(r.bd_addr, BTA_HSP_SERVICE_ID)) {
        r.services |= BTA_SERVICE_MASK(BTA_HSP_SERVICE_ID);
      }
      mail_disc_res(BTAPP_DM_DISC_LAYER + BTA_DM_DISC_RES_EVT, r);
      return;
    }
    case BTA_DM_DI_DISC_CMPL_EVT:
      mail(BTAPP_DM_SEARCH_MAIL_EVT, BTAPP_DM_DISC_LAYER + event, &p_data->di_disc, sizeof p_data->di_disc);
      return;
    case BTA_DM_DISC_CMPL_EVT:
      mail(BTAPP_DM_SEARCH_MAIL_EVT, BTAPP_DM_DISC_LAYER + event, nullptr, 0);
      return;
    default:
      return;
  }
}

// ---- The application task's handler -------------------------------------------------

int BTAPP_DmHandleEvents(BT_HDR* p_msg) {
  const uint16_t ls = p_msg->layer_specific;
  BTAPP_DEBUG("BTAPP_DmHandleEvents(mbox event: x%x, cback event: x%x)", p_msg->event, ls);
  const uint8_t* p = bt_hdr_data(p_msg);
  if (p_msg->event == BTAPP_DM_SEC_MAIL_EVT) {
    btapp_dm_handle_events(ls, p, p_msg->len);
  } else if (p_msg->event == BTAPP_DM_SEARCH_MAIL_EVT) {
    if (ls < BTAPP_DM_DISC_LAYER) {
      btapp_dm_search_handle_events(ls, p, p_msg->len);
    } else if (ls < BTAPP_DM_METHOD_LAYER) {
      // Takes the base off again, so the handler sees the plain BTA event number that
      // btui_discover_cb was given.
      btapp_dm_discover_handle_events(static_cast<uint16_t>(ls - BTAPP_DM_DISC_LAYER), p, p_msg->len);
    } else if (ls <= BTAPP_DM_METHOD_LAYER + DTUN_METHOD_END) {
      btapp_dm_method_mail(p_msg);
    } else if (ls == BTAPP_DM_JOB_LAYER) {
      btapp_dm_run_job(p_msg);
    } else {
      BTAPP_WARNING("BTAPP_DmHandleEvents( unknown callback() idx: x%x", ls);
    }
  } else {
    BTAPP_WARNING("BTAPP_DmHandleEvents( unknown event: x%x", p_msg->event);
  }
  return 1;
}

// ---- Security events (application task) ----------------------------------------------

namespace {

// Lays out the signal: byte 0 status, 1 key present, 2 key type, 3 to 8 the address, then the key
// from byte 9. Status is 0 on success; otherwise it is the failure reason, except that reason 11
// is reported as 8. Reason 5, for example, goes out as 5. Without a key those bytes stay zero.
void build_auth_comp(const tBTA_DM_AUTH_CMPL& a, uint8_t* sig) {
  std::memset(sig, 0, DTUN_AUTH_COMP_LEN);
  sig[0] = a.success ? 0 : (a.fail_reason == 11 ? 8 : a.fail_reason);
  sig[1] = a.key_present;
  sig[2] = a.key_type;
  std::memcpy(sig + 3, a.bd_addr, BD_ADDR_LEN);
  if (a.key_present) std::memcpy(sig + 9, a.key, LINK_KEY_LEN);
}

// Stores a new link key in the peer's device record.
void store_link_key(const tBTAPP_DM_AUTH_MAIL& m) {
  const tBTA_DM_AUTH_CMPL& a = m.auth;
  tBTUI_DEVICE_RECORD* p_rec = btui_get_device_record(a.bd_addr);
  tBTUI_DEVICE_RECORD rec{};
  // Three cases: a known peer keeps its record and gets the new key; an unknown peer gets a record
  // if requirements were recorded or this is the bonding in progress; for any other peer the key
  // is not stored. The changes are made on a local copy, which btui_store_device takes at the end.
  if (p_rec != nullptr) {
    rec = *p_rec;
  } else if (m.dd_recorded || (btapp_dm_cb.bonding && same(a.bd_addr, btapp_dm_cb.bond_bda))) {
    // A bond the framework asked for is kept too, whatever the peer's
    // requirements said: otherwise the key would be lost at the next start.
    BTAPP_EVENT("allocating a device record for the newly bonded device!");
    tBTUI_DEVICE_RECORD* p_new = btui_alloc_device_record(a.bd_addr);
    // With no record to be had the key is not stored, yet the authentication result is still
    // signalled by the caller.
    if (p_new == nullptr) return;
    rec = *p_new;
    rec.peer_io_cap = m.dd_io_cap;
    // Keep what the search learned of the peer.
    if (const tBTUI_DEVICE_RECORD* p_inq = btui_get_inquiry_record(a.bd_addr)) {
      std::memcpy(rec.name, p_inq->name, sizeof rec.name);
      std::memcpy(rec.dev_class, p_inq->dev_class, DEV_CLASS_LEN);
      rec.services = p_inq->services;
    }
  } else {
    return;
  }
  // The name sent with the authentication only fills a gap; a name already known from the record
  // or the search is kept.
  if (rec.name[0] == '\0' && a.bd_name[0] != 0) {
    std::memcpy(rec.name, a.bd_name, std::min(sizeof rec.name - 1, strnlen(reinterpret_cast<const char*>(a.bd_name), BD_NAME_LEN - 1)));
  }
  std::memcpy(rec.link_key, a.key, LINK_KEY_LEN);
  rec.key_type = a.key_type;
  rec.link_key_present = 1;
  btui_store_device(&rec);
}

void send_link_up(const uint8_t* bd) { dtun_server_send_signal(DTUN_SIG_DM_LINK_UP, bd, BD_ADDR_LEN); }

}  // namespace

// Turns the security mails into tunnel signals. Each payload is checked for its length and, where
// it is a structure, copied out, because the mail is plain bytes without any promise of alignment.
// Mail that is too short is dropped without a signal.
void btapp_dm_handle_events(uint16_t event, const uint8_t* p, uint16_t len) {
  BTAPP_DEBUG("btapp_dm_handle_events(event %d)", event);
  switch (event) {
    case BTAPP_DM_ENABLED_MAIL:
      // Runs once the stack has reported itself enabled. The on state is stored so that it
      // outlasts a restart, then the local name and the known devices are handed to the stack.
      btui_device_db.bt_enabled = 1;
      btui_store_bt_enable_setting(1);
      BTAPP_EVENT("auth_req:%d", btui_cfg.sp_auth_req);
      BTA_DmSetDeviceName(btui_device_db.local_device_name);
      btui_add_devices();
      BTAPP_EVENT("btapp_dm_enable_bt set btui_cfg.sp_auth_req = BTA_AUTH_SPGB_NO");
      btui_cfg.sp_auth_req = 4;
      // The records go into the service database, the protocol task's.
      btapp_dm_post_job(BTU_TASK, [](const uint8_t*, uint16_t) { btapp_conf_set_local_did(); }, nullptr, 0);
      return;
    case BTAPP_DM_DISABLED_MAIL:
      btui_device_db.bt_enabled = 0;
      btui_store_bt_enable_setting(0);
      return;
    case BTA_DM_PIN_REQ_EVT: {
      if (len < sizeof(tBTA_DM_PIN_REQ)) return;
      tBTA_DM_PIN_REQ r;
      std::memcpy(&r, p, sizeof r);
      // The name goes out ahead of the PIN request, so the receiver can already have it when it
      // asks the user. A peer without a name gets no name signal here.
      if (r.bd_name[0] != 0) send_rmt_name(r.bd_addr, reinterpret_cast<const char*>(r.bd_name), BD_NAME_LEN);
      std::memcpy(btui_cb.peer_bdaddr, r.bd_addr, BD_ADDR_LEN);
      uint8_t sig[DTUN_PIN_REQ_LEN];
      hvp::ByteWriter w(sig, sizeof sig);
      w.bytes(r.bd_addr, BD_ADDR_LEN);
      w.u32le(btapp_dm_cod_value(r.dev_class));
      dtun_server_send_signal(DTUN_SIG_DM_PIN_REQ, sig, sizeof sig);
      return;
    }
    case BTA_DM_AUTH_CMPL_EVT: {
      if (len < sizeof(tBTAPP_DM_AUTH_MAIL)) return;
      tBTAPP_DM_AUTH_MAIL m;
      std::memcpy(&m, p, sizeof m);
      // The key is stored before the result is signalled or held, so whoever reacts to the signal
      // finds the record up to date.
      if (m.auth.key_present) store_link_key(m);
      uint8_t sig[DTUN_AUTH_COMP_LEN];
      build_auth_comp(m.auth, sig);
      bool send_sig = true;
      // Hand-over between authentication and link-up for a bond that was asked for. If the link is
      // already listed, the result goes out now and the bonding is over. If not, the finished
      // signal waits in held_rec with bonding still set, and BTA_DM_LINK_UP_EVT sends it. A
      // failure, or a pairing that was not asked for here, does not wait for a link.
      if (btapp_dm_cb.bonding && m.auth.success) {
        if (find_link_up(m.auth.bd_addr) != nullptr) {
          BTAPP_EVENT("btapp_is_link up for %s link_up = TRUE\n", addr_text(m.auth.bd_addr));
          btapp_dm_cb.bonding = 0;
        } else {
          std::memcpy(btapp_dm_cb.held_rec, sig, sizeof sig);
          btapp_dm_cb.auth_held = 1;
          BTAPP_EVENT("AUTH EVT: link not up so let link_up evt send AUTH EVT");
          send_sig = false;
        }
      } else {
        btapp_dm_cb.bonding = 0;
      }
      BTAPP_EVENT("BTA_DM_AUTH_CMPL_EVT: send_sig = %d", send_sig);
      std::memset(&m, 0, sizeof m);  // no copy of the key stays behind
      if (send_sig) {
        BTAPP_EVENT("BTA_DM_AUTH_CMPL_EVT: sending auth event to DTUN");
        dtun_server_send_signal(DTUN_SIG_DM_AUTH_COMP, sig, sizeof sig);
      }
      // The signal buffer carries the key as well, from byte 9 on, so it is wiped like the mail's
      // copy.
      std::memset(sig, 0, sizeof sig);
      return;
    }
    case BTA_DM_AUTHORIZE_EVT: {
      if (len < sizeof(tBTA_DM_AUTHORIZE)) return;
      tBTA_DM_AUTHORIZE a;
      std::memcpy(&a, p, sizeof a);
      BTAPP_EVENT("btapp_dm_handle_events(BTA_DM_AUTHORIZE_EVT): service %d", a.service);
      std::memcpy(btui_cb.peer_bdaddr, a.bd_addr, BD_ADDR_LEN);
      btui_cb.peer_service = a.service;
      uint8_t sig[DTUN_AUTHORIZE_REQ_LEN] = {};
      hvp::ByteWriter w(sig, sizeof sig);
      w.bytes(a.bd_addr, BD_ADDR_LEN);
      w.bytes(a.bd_name, BD_NAME_LEN);
      // The name field is copied at its full length, whether terminated or not, so its last byte
      // is forced to NUL. The 6 is the address in front of it; the writer's position is not
      // affected, and the service follows the name.
      sig[6 + BD_NAME_LEN - 1] = 0;
      w.u8(a.service);
      w.u32le(btapp_dm_cod_value(a.dev_class));
      dtun_server_send_signal(DTUN_SIG_DM_AUTHORIZE_REQ, sig, sizeof sig);
      return;
    }
    case BTA_DM_LINK_UP_EVT: {
      if (len < BD_ADDR_LEN) return;
      const uint8_t* bd = p;
      // A link coming up stops a running device search (the search's
      // inquiry would hold the radio); the search is not resumed.
      if (btapp_dm_discovery_in_progress.load() == BTAPP_DM_DISC_SEARCH) {
        // Dropped before the cancel, so that a request still noted here is not picked up when the
        // cancel completes.
        btapp_dm_pending.code = 0;
        BTA_DmSearchCancel();
      }
      // Sends the result that BTA_DM_AUTH_CMPL_EVT held back. It goes out before the link-up
      // signal below, so the framework hears of the bond first. The held bytes include the link
      // key and are cleared once sent, and auth_held is reset so that the next link-up does not
      // send them again.
      if (btapp_dm_cb.bonding && same(bd, btapp_dm_cb.bond_bda) && btapp_dm_cb.auth_held) {
        dtun_server_send_signal(DTUN_SIG_DM_AUTH_COMP, btapp_dm_cb.held_rec, DTUN_AUTH_COMP_LEN);
        std::memset(btapp_dm_cb.held_rec, 0, sizeof btapp_dm_cb.held_rec);
        btapp_dm_cb.auth_held = 0;
        btapp_dm_cb.bonding = 0;
      }
      save_link_up(bd);
      // A link to the peer whose services are being read was brought up for that query and is not
      // announced. It has already been saved in the list above, so a pairing over this link still
      // finds it up.
      if (btapp_dm_discovery_in_progress.load() == BTAPP_DM_DISC_SERVICES && same(bd, btapp_dm_cb.disc_bda)) {
        BTAPP_EVENT("btapp_dm_handle_events(BTA_DM_LINK_UP_EVT):bdaddr %s for SDP\n", addr_text(bd));
        return;
      }
      BTAPP_EVENT("BTA_DM_LINK_UP_EVT::bdaddr %s\n", addr_text(bd));
      send_link_up(bd);
      return;
    }
    case BTA_DM_LINK_DOWN_EVT: {
      if (len < sizeof(tBTA_DM_LINK_DOWN)) return;
      tBTA_DM_LINK_DOWN d;
      std::memcpy(&d, p, sizeof d);
      // Comes first because a bond removal may have been waiting for exactly this link to go down.
      btapp_dm_check_remove_bonding_pending(d.bd_addr);
      remove_link_up(d.bd_addr);
      BTAPP_EVENT("BTA_DM_LINK_DOWN_EVT::bdaddr %s reason x%02x\n", addr_text(d.bd_addr), d.reason);
      // The discovery buffer may still be in use by a running query; in that case the free is only
      // noted and happens when the query completes.
      btapp_dm_free_di_db();
      uint8_t sig[DTUN_LINK_DOWN_LEN];
      std::memcpy(sig, d.bd_addr, BD_ADDR_LEN);
      sig[6] = d.reason;
      dtun_server_send_signal(DTUN_SIG_DM_LINK_DOWN, sig, sizeof sig);
      return;
    }
    case BTA_DM_SP_CFM_REQ_EVT: {
      if (len < sizeof(tBTA_DM_SP_CFM_REQ)) return;
      tBTA_DM_SP_CFM_REQ c;
      std::memcpy(&c, p, sizeof c);
      BTAPP_EVENT("%s: Received BTA_DM_SP_CFM_REQ_EVT", "btapp_dm_handle_events");
      std::memcpy(btui_cb.peer_bdaddr, c.bd_addr, BD_ADDR_LEN);
      // Sent ahead of the confirm request so that the name can be shown with it. Unlike the PIN
      // case, an empty name is sent too.
      send_rmt_name(c.bd_addr, reinterpret_cast<const char*>(c.bd_name), BD_NAME_LEN);
      // The request is taken from btapp_dm_cb.cfm and not from this mail. If authentication failed
      // while the mail was waiting, the record is no longer pending and no question is sent.
      btapp_dm_ssp_cfm_req(nullptr);
      return;
    }
    case BTAPP_DM_AMP_STATUS_EVT: {
      hvp::ByteReader r(p, len);
      // Event 2, state 2 and address 6 bytes, 10 in all. The reader is checked once after the
      // three reads, so nothing is used from a mail that was too short.
      const uint16_t amp_event = r.u16le();
      const uint16_t amp_state = r.u16le();
      BD_ADDR bd{};
      r.bytes(bd, BD_ADDR_LEN);
      if (!r.ok()) return;
      if (amp_event != 0) {
        BTAPP_WARNING("btapp_dm_handle_events(BTAPP_DM_AMP_STATUS_EVT::event %d) NOT handled", amp_event);
        return;
      }
      BTAPP_EVENT("btapp_dm_handle_events(BTA_DM_AMP_PHY_LINK_STATUS_EVT:state: %d)", amp_state);
      BTAPP_EVENT("AMP BD_ADDR=%s", addr_text(bd));
      const tBTAPP_DM_MAIN_HOOKS* h = g_main_hooks.load();
      // State 1 asks the hook for 2, any other state for 1. A non-zero answer means failure and is
      // logged; nothing is retried.
      if (h != nullptr && h->nice_change != nullptr && h->nice_change(1, amp_state == 1 ? 2 : 1) != 0)
        BTAPP_WARNING("btapp_dm_handle_events(BTAPP_DM_AMP_STATUS_EVT)::BTAPP_BtNiceChange() failed");
      return;
    }
    case BTA_DM_BUSY_LEVEL_EVT:
      return;
    default:
      BTAPP_WARNING("btui_security_cback(event: %d) unhandled event!", event);
      return;
  }
}

// Sends the pending confirm request, called from the mail handler and as the callback of
// cfm.timer, whose argument it ignores. Copying the record and clearing pending happen in one
// locked step, so if both callers come, one sends the signal and the other returns.
void btapp_dm_ssp_cfm_req(tGKI_TIMER_LIST_ENTRY*) {
  BTAPP_EVENT("%s: #### Sending ssp_cfm_req DTUN signal ####", "btapp_dm_ssp_cfm_req");
  GKI_disable();
  const tBTAPP_DM_CFM_REQ c = btapp_dm_cb.cfm;
  btapp_dm_cb.cfm.pending = 0;
  GKI_enable();
  // This tests the copy, which still holds the flag as it was before the clear above.
  if (!c.pending) return;
  BTAPP_EVENT("%s: loc_auth_req: %d rmt_auth_req: %d", "btapp_dm_ssp_cfm_req", c.loc_auth_req, c.rmt_auth_req);
  uint8_t sig[DTUN_SSP_CFM_REQ_LEN];
  hvp::ByteWriter w(sig, sizeof sig);
  w.bytes(c.bd_addr, BD_ADDR_LEN);
  w.u32le(c.dev_class);
  w.u32le(c.num_val);
  w.u16le(c.just_works);
  // Fills two bytes after the 16-bit just_works so that every byte of the uncleared buffer is
  // written: 6 + 4 + 4 + 2 + 2 + 1 + 1 = 20.
  w.u16le(0);
  w.u8(c.loc_auth_req);
  w.u8(c.rmt_auth_req);
  dtun_server_send_signal(DTUN_SIG_DM_SSP_CFM_REQ, sig, sizeof sig);
}

void btapp_dm_free_di_db() {
  if (btui_cb.p_di_db == nullptr) return;
  // di_busy counts the queries still using the buffer; freeing it under them would leave SDP
  // writing to released memory. The wish is kept in di_free_pending, and the end of the DI
  // discovery calls this function again.
  if (btui_cb.di_busy > 0) {
    btui_cb.di_free_pending = 1;
    return;
  }
  btui_cb.di_free_pending = 0;
  GKI_freebuf(btui_cb.p_di_db);
  btui_cb.p_di_db = nullptr;
}

void btapp_dm_check_remove_bonding_pending(const BD_ADDR bd_addr) {
  BTAPP_EVENT("Check RemoveBonding Pending: %02X:%02X:%02X:%02X:%02X:%02X", bd_addr[0], bd_addr[1], bd_addr[2],
              bd_addr[3], bd_addr[4], bd_addr[5]);
  if (!btapp_dm_remove_bonding_pending || !same(bd_addr, btapp_dm_remove_bonding_pending_bda)) return;
  BTAPP_EVENT("Removing bonding...");
  // Cleared before the work is started, so a further link-down of the same peer does not remove it
  // a second time. The removal in the stack is posted to the protocol task, while the stored bond
  // is deleted here in the application task.
  btapp_dm_remove_bonding_pending = 0;
  btapp_dm_post_job(BTU_TASK, [](const uint8_t* peer, uint16_t) { BTA_DmRemoveDevice(peer); }, bd_addr, BD_ADDR_LEN);
  btapp_dm_delete_bonded(bd_addr);
}

// ---- Search events (application task) ----------------------------------------------------

namespace {

// The name of an EIR block: complete (type 9), else shortened (type 8).
bool eir_name(const uint8_t* eir, char* out) {
  uint8_t n = 0;
  const uint8_t* p = BTA_CheckEirData(eir, BTM_EIR_COMPLETE_LOCAL_NAME_TYPE, &n);
  if (p == nullptr) p = BTA_CheckEirData(eir, BTM_EIR_SHORTENED_LOCAL_NAME_TYPE, &n);
  // Fails on a missing or empty name and leaves out untouched, so the caller can fall back to
  // another source. Otherwise out must hold BTUI_DEV_NAME_LENGTH + 1 bytes: an EIR name has a
  // length and no NUL, and the terminator is added after the cut.
  if (p == nullptr || n == 0) return false;
  const size_t len = std::min<size_t>(n, BTUI_DEV_NAME_LENGTH);
  std::memcpy(out, p, len);
  out[len] = '\0';
  return true;
}

// dst must hold BTUI_DEV_NAME_LENGTH + 1 bytes. src may lack a NUL if at least
// BTUI_DEV_NAME_LENGTH bytes of it can be read; a longer name is cut.
void copy_name(char* dst, const char* src) {
  const size_t n = strnlen(src, BTUI_DEV_NAME_LENGTH);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
}

void inq_result(const tBTAPP_DM_INQ_MAIL& m) {
  tBTA_DM_INQ_RES r = m.res;
  const uint8_t* bd = r.bd_addr;
  BTAPP_DEBUG("btapp_dm_search_handle_events()%s\n", addr_text(bd));
  uint8_t* p_cached = nullptr;
  if (BTA_DmGetCachedRemoteName(bd, &p_cached) == BTA_SUCCESS) r.remt_name_not_required = 1;
  // A device already in the database gets its new signal strength and perhaps a better place, and
  // nothing more: no second device-found signal is sent. The pointer difference gives the record's
  // index, which holds only until the sort moves it.
  if (tBTUI_DEVICE_RECORD* p_old = btui_get_inquiry_record(bd)) {
    p_old->rssi = r.rssi;
    btapp_dm_sort_inq_db(static_cast<int>(p_old - btui_inq_db.remote_device.data()));
    return;
  }
  tBTUI_DEVICE_RECORD rec{};
  rec.in_use = 1;
  std::memcpy(rec.bd_addr, bd, BD_ADDR_LEN);
  std::memcpy(rec.dev_class, r.dev_class, DEV_CLASS_LEN);
  rec.rssi = r.rssi;
  // Added to the signal strength when sorting, so devices in limited discoverable mode rank higher
  // than their RSSI alone would put them.
  rec.rssi_offset = r.is_limited ? BTUI_LIMITED_DISC_BONUS : 0;
  // The name in the device's own EIR data is preferred; the cached name is used when there is
  // none. If both are missing no name signal is sent.
  bool named = m.has_eir && eir_name(m.eir, rec.name);
  if (!named && p_cached != nullptr) {
    copy_name(rec.name, reinterpret_cast<const char*>(p_cached));
    named = rec.name[0] != '\0';
  }
  if (named) send_rmt_name(bd, rec.name, BTUI_DEV_NAME_LENGTH + 1);
  tBTA_SERVICE_MASK eir_services = 0;
  if (m.has_eir) {
    BTA_GetEirService(m.eir, &eir_services);
    BTAPP_DEBUG("btapp_dm_search_handle_events()EIR BTA services = %08X", eir_services);
  }
  uint8_t sig[DTUN_DEVICE_FOUND_LEN] = {};
  hvp::ByteWriter w(sig, sizeof sig);
  w.bytes(bd, BD_ADDR_LEN);
  // Widened with its sign: an RSSI of -60 becomes 0xFFC4, sent as C4 FF. The buffer starts zeroed,
  // so without EIR data the rest of the signal is zeros at the same length.
  w.u16le(static_cast<uint16_t>(static_cast<int16_t>(r.rssi)));
  w.u32le(btapp_dm_cod_value(r.dev_class));
  w.u8(m.has_eir);
  if (m.has_eir) w.bytes(m.eir, DTUN_EIR_LEN);
  dtun_server_send_signal(DTUN_SIG_DM_DEVICE_FOUND, sig, sizeof sig);
  // For a peer with a stored record, the fresher name wins: a name found now is copied into the
  // stored record, otherwise the stored name is used. This changes the record in memory and does
  // not call btui_store_device.
  if (tBTUI_DEVICE_RECORD* p_stored = btui_get_device_record(bd)) {
    if (rec.name[0] != '\0') {
      BTAPP_DEBUG("EIR remote name = %s", rec.name);
      copy_name(p_stored->name, rec.name);
    } else {
      BTAPP_DEBUG("stored remote name = %s", p_stored->name);
      copy_name(rec.name, p_stored->name);
    }
    // The stored record wins, but the signal strength is this result's.
    const int8_t rssi = rec.rssi, bonus = rec.rssi_offset;
    rec = *p_stored;
    rec.rssi = rssi;
    rec.rssi_offset = bonus;
  }
  // Has to come after the stored record was copied over rec, which would otherwise wipe the
  // services found in the EIR data.
  rec.services |= eir_services;
  // The database holds 25 records; later devices are reported, not stored.
  if (btui_inq_db.rem_index >= BTUI_NUM_REM_DEVICE) return;
  // The new record is appended, and the count is raised before sorting because
  // btapp_dm_sort_inq_db rejects an index that is not below it.
  const int idx = btui_inq_db.rem_index;
  btui_inq_db.remote_device[idx] = rec;
  btui_inq_db.rem_index++;
  btapp_dm_sort_inq_db(idx);
}

void search_disc_result(const tBTA_DM_DISC_RES& r) {
  // A filter of 0 lets every device through; otherwise one common bit is enough. With a filter of
  // 0x6, services of 0x4 pass and 0x1 do not. Devices the inquiry database does not hold are
  // skipped as well.
  if (btui_cb.search_services != 0 && (btui_cb.search_services & r.services) == 0) return;
  tBTUI_DEVICE_RECORD* p_inq = btui_get_inquiry_record(r.bd_addr);
  if (p_inq == nullptr) return;
  p_inq->in_use = 1;
  p_inq->services |= r.services;
  std::memcpy(p_inq->bd_addr, r.bd_addr, BD_ADDR_LEN);
  if (r.bd_name[0] != 0) {
    copy_name(p_inq->name, reinterpret_cast<const char*>(r.bd_name));
    send_rmt_name(r.bd_addr, p_inq->name, BTUI_DEV_NAME_LENGTH + 1);
  }
  if (tBTUI_DEVICE_RECORD* p_stored = btui_get_device_record(r.bd_addr)) {
    // The stored record is completed first and then copied over the inquiry record, so both end up
    // with the same services and name. The signal strength and its bonus belong to this search and
    // are put back after the copy, because the order of the database depends on them.
    p_stored->services |= r.services;
    if (r.bd_name[0] != 0) copy_name(p_stored->name, p_inq->name);
    const int8_t rssi = p_inq->rssi, bonus = p_inq->rssi_offset;
    *p_inq = *p_stored;
    p_inq->rssi = rssi;
    p_inq->rssi_offset = bonus;
    btui_store_device(p_stored);
  }
  BTAPP_DEBUG("btapp_dm_search_handle_events(BTA_DM_DISC_RES_EVT): RemoteNameUpdated");
}

}  // namespace

void btapp_dm_search_handle_events(uint16_t event, const uint8_t* p, uint16_t len) {
  BTAPP_EVENT("btapp_dm_search_handle_events(%d), btapp_dm_discovery_in_progress: %d, btapp_possible_cancel.code: %d",
              event, btapp_dm_discovery_in_progress.load(), btapp_possible_cancel.code);
  switch (event) {
    case BTA_DM_INQ_RES_EVT: {
      if (len < sizeof(tBTAPP_DM_INQ_MAIL)) return;
      // Static, so this handler must run in one task only and must not be entered again while a
      // result is being worked on.
      static tBTAPP_DM_INQ_MAIL m;
      std::memcpy(&m, p, sizeof m);
      inq_result(m);
      return;
    }
    case BTA_DM_DISC_RES_EVT: {
      if (len < sizeof(tBTA_DM_DISC_RES)) return;
      tBTA_DM_DISC_RES r;
      std::memcpy(&r, p, sizeof r);
      search_disc_result(r);
      // The mail brought ownership of the raw data, which a search result does not use. It is
      // freed here, even when search_disc_result has rejected the device.
      if (r.p_raw_data != nullptr) GKI_freebuf(r.p_raw_data);
      return;
    }
    case BTA_DM_DISC_CMPL_EVT:
    case BTA_DM_DI_DISC_CMPL_EVT:
      BTAPP_EVENT(event == BTA_DM_DISC_CMPL_EVT ? "btapp_dm_search_handle_events(): DiscoveryCompleted"
                                                : "btapp_dm_search_handle_events(): DiscoveryDiCompleted");
      // The state goes to idle before btapp_dm_check_pending runs, so a waiting request finds no
      // discovery in progress.
      btapp_dm_discovery_in_progress.store(BTAPP_DM_DISC_IDLE);
      if (btapp_possible_cancel.code == 1) btapp_possible_cancel.code = 0;
      btapp_dm_check_pending();
      dtun_server_send_signal_id(DTUN_SIG_DM_DISCOVERY_COMPLETE);
      return;
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT: {
      BTAPP_EVENT("search callback: DiscoveryCompleted");
      btapp_dm_discovery_in_progress.store(BTAPP_DM_DISC_IDLE);
      // With code 1 the cancel was made to let something else run: the code moves on to 2 before
      // the pending request is checked, and the completion is not signalled. In all other cases
      // the framework is told that the discovery is over.
      const bool rerun = btapp_possible_cancel.code == 1;
      if (rerun) btapp_possible_cancel.code = 2;
      btapp_dm_check_pending();
      if (!rerun) dtun_server_send_signal_id(DTUN_SIG_DM_DISCOVERY_COMPLETE);
      return;
    }
    default:
      return;
  }
}

// ---- Discovery events (application task) --------------------------------------------------

namespace {

void send_services(uint16_t id, const tBTA_DM_DISC_RES& r, bool with_raw) {
  // Static and shared by both signals, so it is cleared on each call; otherwise the tail would
  // carry data of an earlier peer. The signals have a fixed length, whatever the amount of raw
  // data.
  static uint8_t sig[DTUN_RMT_SERVICES_LEN];
  std::memset(sig, 0, sizeof sig);
  hvp::ByteWriter w(sig, sizeof sig);
  // The two signals begin differently. The services signal has a success flag, 1 when the result
  // is 0, and a zero byte; the channel signal carries the result itself, where 0 is success. The
  // mask, the raw length and the raw data follow in both.
  if (id == DTUN_SIG_DM_RMT_SERVICES) {
    w.u8(r.result == 0 ? 1 : 0);
    w.u8(0);
  } else {
    w.u8(r.result);
  }
  w.u32le(r.services);
  // At most 4096 bytes of raw data; longer data is cut.
  const uint32_t n = with_raw && r.p_raw_data != nullptr ? std::min<uint32_t>(r.raw_data_size, DTUN_RAW_SDP_MAX) : 0;
  w.u32le(n);
  if (n != 0) w.bytes(r.p_raw_data, n);
  const size_t total = id == DTUN_SIG_DM_RMT_SERVICES ? DTUN_RMT_SERVICES_LEN : DTUN_RMT_SERVICE_CHANNEL_LEN;
  dtun_server_send_signal(id, sig, static_cast<uint16_t>(total));
}

void send_di(const tBTA_DM_DI_DISC_CMPL& d) {
  BTAPP_EVENT("%s: %d DI record(s), Result:%d [%02X:%02X:%02X:%02X:%02X:%02X]\n", "btapp_dm_discover_handle_events",
              d.num_record, d.result, d.bd_addr[0], d.bd_addr[1], d.bd_addr[2], d.bd_addr[3], d.bd_addr[4],
              d.bd_addr[5]);
  uint8_t info[DTUN_DI_INFO_LEN] = {};
  hvp::ByteWriter wi(info, sizeof info);
  wi.bytes(d.bd_addr, BD_ADDR_LEN);
  wi.u8(d.num_record);
  wi.u8(0);
  wi.u16le(d.result);
  // The summary with the number of records goes out first, then one signal for each record,
  // numbered from 1 as BTA_DmGetDiRecord expects. With no records the summary is the only signal.
  dtun_server_send_signal(DTUN_SIG_DM_FETCH_REMOTE_DI_INFO, info, sizeof info);
  for (int i = 1; i <= d.num_record; ++i) {
    tSDP_DI_GET_RECORD rec{};
    // Assumed until a record has been read, so that without a discovery buffer each announced
    // record is still signalled, as a failure. Such a signal carries the number and the status,
    // with the rest zero.
    tBTA_STATUS st = BTA_FAILURE;
    if (btui_cb.p_di_db != nullptr)
      st = BTA_DmGetDiRecord(static_cast<uint8_t>(i), &rec, static_cast<tSDP_DISCOVERY_DB*>(btui_cb.p_di_db));
    uint8_t sig[DTUN_DI_REC_LEN] = {};
    hvp::ByteWriter w(sig, sizeof sig);
    w.u16le(static_cast<uint16_t>(i));
    w.u16le(st);
    if (st != BTA_SUCCESS) {
      BTAPP_WARNING("DI record %d: not success", i);
    } else {
      BTAPP_EVENT("%s: Remote DI record %d%s: spec_id=0x%04X vendor=%d vendor_id_source=%d product=0x%04X "
                  "version=0x%04X\n",
                  "btapp_dm_discover_handle_events", i, rec.rec.primary_record ? "*" : "", rec.spec_id,
                  rec.rec.vendor, rec.rec.vendor_id_source, rec.rec.product, rec.rec.version);
      w.u32le(rec.rec.primary_record ? 1 : 0);
      w.u16le(rec.spec_id);
      w.u16le(rec.rec.vendor);
      w.u16le(rec.rec.vendor_id_source);
      w.u16le(rec.rec.product);
      w.u16le(rec.rec.version);
      // Each text up to its NUL, bounded by its own field; the rest zero.
      for (const char* t : {rec.rec.client_executable_url, rec.rec.service_description, rec.rec.documentation_url}) {
        const size_t n = strnlen(t, SDP_MAX_DI_TEXT);
        uint8_t field[DTUN_DI_TEXT_LEN] = {};
        std::memcpy(field, t, std::min(n, DTUN_DI_TEXT_LEN - 1));
        w.bytes(field, sizeof field);
      }
    }
    dtun_server_send_signal(DTUN_SIG_DM_FETCH_REMOTE_DI_REC, sig, sizeof sig);
  }
}

}  // namespace

void btapp_dm_discover_handle_events(uint16_t event, const uint8_t* p, uint16_t len) {
  BTAPP_EVENT("btapp_dm_discover_handle_events( %d ): btapp_dm_discovery_in_progress: %d", event,
              btapp_dm_discovery_in_progress.load());
  switch (event) {
    case BTA_DM_DISC_RES_EVT: {
      if (len < sizeof(tBTA_DM_DISC_RES)) return;
      tBTA_DM_DISC_RES r;
      std::memcpy(&r, p, sizeof r);
      BTAPP_EVENT("btapp_dm_discover_handle_events(result=0x%x, services 0x%x)", r.result, r.services);
      // Tells what the result was asked for: one service's channel or the full list of services.
      // That decides which signal is sent; in any other state the result is not passed on. Raw
      // data goes with the list only if the result is 0, but always with a channel answer.
      const uint8_t st = btapp_dm_discovery_in_progress.load();
      if (r.services != 0) {
        if (st == BTAPP_DM_DISC_SCN) {
          send_services(DTUN_SIG_DM_RMT_SERVICE_CHANNEL, r, true);
        } else if (st == BTAPP_DM_DISC_SERVICES) {
          if (r.result == 0 && r.p_raw_data == nullptr)
            BTAPP_EVENT("btapp_dm_discover_handle_events(), did not receive raw data\r\n");
          send_services(DTUN_SIG_DM_RMT_SERVICES, r, r.result == 0);
        } else {
          BTAPP_EVENT("btapp_dm_discover_handle_events(), no discovery in progress");
        }
      }
      // Outside the service check, so the buffer is released whether or not the result was passed
      // on.
      if (r.p_raw_data != nullptr) GKI_freebuf(r.p_raw_data);
      return;
    }
    case BTA_DM_DI_DISC_CMPL_EVT: {
      if (len < sizeof(tBTA_DM_DI_DISC_CMPL)) return;
      tBTA_DM_DI_DISC_CMPL d;
      std::memcpy(&d, p, sizeof d);
      // Reads the records out of btui_cb.p_di_db, so it must run before the count is lowered and
      // the buffer may be freed.
      send_di(d);
      // SDP is done with the buffer: a free the link-down asked for can go now.
      if (btui_cb.di_busy > 0) btui_cb.di_busy--;
      if (btui_cb.di_free_pending) btapp_dm_free_di_db();
      return;
    }
    case BTA_DM_DISC_CMPL_EVT:
      // Ends the discovery without a signal of its own, unlike the device search: the framework
      // already has its answer from the result events.
      btapp_dm_discovery_in_progress.store(BTAPP_DM_DISC_IDLE);
      btapp_dm_check_pending();
      return;
    default:
      return;
  }
}

tBTUI_DEVICE_RECORD* btapp_dm_db_get_device_info(const BD_ADDR bd_addr) {
  // A stored record takes precedence over one from the current search. The result points into the
  // database itself, so it should not be kept across changes there.
  if (tBTUI_DEVICE_RECORD* p = btui_get_device_record(bd_addr)) return p;
  return btui_get_inquiry_record(bd_addr);
}

// ---- Inquiry database order ----------------------------------------------------------------

void btapp_dm_sort_inq_db(int index) {
  auto& recs = btui_inq_db.remote_device;
  // The first record has nothing ahead of it, and an index outside the filled part is ignored.
  if (index <= 0 || index >= static_cast<int>(btui_inq_db.rem_index)) return;
  const tBTUI_DEVICE_RECORD rec = recs[index];
  BTAPP_DEBUG("btapp_dm_sort_inq_db:%d, rssi:%d", index, rec.rssi);
  if (rec.rssi == BTUI_RSSI_NONE) return;
  // Example with sums -50, -60, -70 in slots 0 to 2 and a new record of -65 in slot 3: it passes
  // -70, stops behind -60 and lands in slot 2, while -70 moves to slot 3. A bonus of 10 would make
  // it -55 and put it in slot 1. Records move only towards the front.
  const int sum = rec.rssi + rec.rssi_offset;
  int to = index;
  // Past every record without RSSI or with a lower sum; behind equals.
  while (to > 0 && (recs[to - 1].rssi == BTUI_RSSI_NONE || recs[to - 1].rssi + recs[to - 1].rssi_offset < sum)) --to;
  if (to == index) return;
  BTAPP_DEBUG("moving:%d to :%d", index, to);
  // Shifts the passed records back by one, starting at the old place so that none is overwritten
  // before it is copied. The slot at index is lost first, which is why rec was copied beforehand.
  // Pointers into the database may show another device afterwards.
  for (int i = index; i > to; --i) recs[i] = recs[i - 1];
  recs[to] = rec;
}

// ---- Blocked devices -------------------------------------------------------------------------

namespace {

struct tCONNECT_FILTER {
  BD_ADDR bd_addr;
  DEV_CLASS dev_class;  // 00 00 00: unknown
  uint8_t blocked;
};
// Step by which the list's capacity grows, so that adding a device seldom needs a new allocation.
constexpr size_t kFilterGrow = 32;
// The framework's list is never shrunk; this bounds it all the same.
constexpr size_t kFilterMax = 1024;
// Written by the application task, read by the protocol task's filter:
// both under the kernel lock.
std::vector<tCONNECT_FILTER> connect_filter_list;
// Read and written only by btapp_dm_set_dev_block, so it is not covered by the lock.
bool filter_registered = false;

}  // namespace

void btapp_dm_set_dev_block(const BD_ADDR bd_addr, uint8_t block) {
  BTAPP_EVENT("btapp_dm_BlockDev()");
  // The filter is installed with the first request; until then connections are not checked against
  // the list at all.
  if (!filter_registered) {
    GKI_disable();
    connect_filter_list.reserve(kFilterGrow);
    GKI_enable();
    BTAPP_DEBUG("alloc_block_filter_list: connect_filter_count:%zu, curr:%zu, grow:%zu", connect_filter_list.capacity(),
                connect_filter_list.size(), kFilterGrow);
    BTM_SecSetConnectFilterCallback(connect_filter_callback);
    filter_registered = true;
  }
  BTAPP_EVENT("set_dev_block: addr:%02X-%02X-%02X-%02X-%02X-%02X, block:%d, curr count:%zu", bd_addr[0], bd_addr[1],
              bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5], block, connect_filter_list.size());
  GKI_disable();
  for (tCONNECT_FILTER& e : connect_filter_list) {
    // An address is listed once: a repeated request changes the flag of its entry. Unblocking
    // keeps the entry with blocked 0, so the list does not get shorter. This search comes before
    // the size check, so known devices can still be switched when the list is full.
    if (same(e.bd_addr, bd_addr)) {
      e.blocked = block;
      GKI_enable();
      return;
    }
  }
  if (connect_filter_list.size() >= kFilterMax) {
    GKI_enable();
    BTAPP_WARNING("alloc_block_filter_list: not enough memory");
    return;
  }
  if (connect_filter_list.size() == connect_filter_list.capacity())
    connect_filter_list.reserve(connect_filter_list.capacity() + kFilterGrow);
  tCONNECT_FILTER e{};
  std::memcpy(e.bd_addr, bd_addr, BD_ADDR_LEN);
  e.blocked = block;
  connect_filter_list.push_back(e);
  GKI_enable();
}

// Called for a connection request; 1 lets it through, 0 refuses it. A peer that is not listed is
// let through. The log lines stay outside the locked part, which is kept to the search of the
// list.
uint8_t connect_filter_callback(const uint8_t* bd_addr, const uint8_t* dev_class) {
  BTAPP_DEBUG("connect_filter_callback: addr:%02X-%02X-%02X-%02X-%02X-%02X", bd_addr[0], bd_addr[1], bd_addr[2],
              bd_addr[3], bd_addr[4], bd_addr[5]);
  uint8_t allow = 1;
  GKI_disable();
  for (tCONNECT_FILTER& e : connect_filter_list) {
    if (!same(e.bd_addr, bd_addr)) continue;
    if (e.blocked) {
      allow = 0;
    } else if (dev_class != nullptr && (dev_class[0] | dev_class[1] | dev_class[2]) != 0 &&
               (e.dev_class[0] | e.dev_class[1] | e.dev_class[2]) == 0) {
      // The first known class of a listed, unblocked peer is noted and later ones do not replace
      // it, since the entry's class must still be 00 00 00. A blocked peer's class is not
      // recorded.
      std::memcpy(e.dev_class, dev_class, DEV_CLASS_LEN);
    }
    // An address has one entry at most, so the search can end here.
    break;
  }
  GKI_enable();
  if (!allow)
    BTAPP_EVENT("connect_filter_callback: hci connect blocked! addr:%02X-%02X-%02X-%02X-%02X-%02X", bd_addr[0],
                bd_addr[1], bd_addr[2], bd_addr[3], bd_addr[4], bd_addr[5]);
  return allow;
}

void btapp_dm_testmode_cback(uint8_t, void*) {}
