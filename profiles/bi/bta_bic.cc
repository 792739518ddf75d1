// The imaging client module: registrations, the request and close
// pre-checks, the connection's state machine, the initiator's events copied
// into module messages, the gathering of XML answers, and the file glue.
#include <cstddef>
#include <cstring>

#include "bip/bip_int.h"
#include "profiles/bi/bta_bi_int.h"
#include "profiles/bi/bta_bic_api.h"
#include "profiles/sys/bta_fs_api.h"
#include "profiles/sys/bta_obx_util.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kErr = bt_trace_type(0, 5, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kEvt = bt_trace_type(0, 5, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kDbg = bt_trace_type(0, 5, TRACE_TYPE_DEBUG);
// The trace level is read afresh at each call. Errors are logged at any level but 0, events above
// 3 and debug lines above 4.
uint8_t level() { return appl_trace_level.load(std::memory_order_relaxed); }

// api_request moves ST_NONE to ST_IDLE when it claims a slot, and sm_execute goes on from there to
// ST_W4_CONN, ST_CONN and ST_CLOSING. ST_NONE goes together with a null p_active; cl_close and
// failure_close restore both.
enum : uint8_t { ST_NONE = 0, ST_IDLE = 1, ST_W4_CONN = 2, ST_CONN = 3, ST_CLOSING = 4 };
// Kept in bta_bic_cb.op from BTA_BicInit until the first BTA_BicRegister. A block that is merely
// zeroed has op 0, which reads as registered, so BTA_BicInit has to run first or the module is not
// entered with bta_sys.
constexpr uint8_t kOpNotRegistered = 0x88;
// The response code the module makes up itself when a request was not sent. The user gets it in
// BTA_BIC_PUT_RSP_EVT, for get requests too.
constexpr uint8_t kRspRefused = 8;

// Neither array is terminated: a password of 16 characters fills its array, so readers must go by
// the lengths.
struct tBTA_BIC_AUTH_DATA {
  uint8_t password[16];
  uint8_t password_len;
  uint8_t userid[30];
  uint8_t userid_len;
};
// One message serves for opening, requests, the authentication answer and the abort. A non-zero
// service asks for a new connection. With service 0 the op names the request, and op 0 is read by
// state: an authentication answer in ST_W4_CONN, an abort in ST_CONN.
struct tBTA_BIC_API_REQ {
  BT_HDR hdr;
  tBTA_BIS_CBACK p_bis_cback;
  uint8_t handle;
  uint8_t service;
  uint8_t scn;
  uint8_t op;
  uint8_t sec_mask;
  BD_ADDR bd_addr;
  union {
    tBIP_PUT_IMG_REQ put_img;
    tBIP_PUT_THM_REQ put_thm;
    tBIP_START_PRINT_REQ print;
    tBTA_BIC_AUTH_DATA auth;
    tBIP_GET_LIST_REQ get_list;
    struct {
      tBIP_GET_IMG_REQ req;
      tBIP_IMG_DESC desc;  // the requested descriptor, when one is named
    } get_img;
    tBIP_GET_THM_REQ get_thm;
    tBIP_GET_MONITOR_REQ monitor;
    struct {
      tBIP_REMOTE_DISP_REQ req;
      // Holds the caller's text, and req.p_handle points here, into the same message. Copying the
      // request elsewhere by value would leave that pointer aimed at the old message.
      char handle[BIP_HANDLE_LEN];
    } display;
    char handle[BIP_HANDLE_LEN];  // GetImageProperties, DeleteImage
    uint8_t raw[1];
  } data;
};
// Deregistration and close use this message as well, but they fill in just hdr.layer_specific,
// with the handle.
struct tBTA_BIC_REG_MSG {
  BT_HDR hdr;
  tBTA_BIC_CBACK p_cback;
  uint8_t app_id;
};
// An initiator event: the copy of its data follows.
struct tBTA_BIC_BI_MSG {
  BT_HDR hdr;
  uint8_t bip_evt;
  uint8_t status;
  // Points into the same buffer, behind this struct, so it dies with the message. It is null when
  // the event carried no data, and the handlers test for that.
  void* p_data;
};

// The slot's index is the handle the user was given. A null p_cback marks the slot as free.
struct tBTA_BIC_SLOT {
  tBTA_BIC_CBACK p_cback;
  uint8_t app_id;
};
// All users share one connection, so one set of connection fields is enough and p_active tells
// whose it is. Gathered data, file progress and the print server's state belong to that
// connection.
struct tBTA_BIC_CB {
  tBTA_BIC_SLOT slot[BTA_BIC_NUM_USERS];
  tBTA_BIC_SLOT* p_active;
  void* p_evt_data;  // holder (events 8-10) or plain buffer
  void* p_rec;       // the record the holder points to
  // Holds the file's size after an open, or the length of the write under way. ci_read reports it
  // as the total, ci_write as the bytes written.
  uint32_t progress;
  // The event number the imaging layer expects back with the answer to a file call. There is one
  // place, so a second client call made before the first is answered would replace it.
  uint16_t ci_evt;
  uint8_t bip_service;
  uint8_t op;
  uint8_t bip_handle;
  uint8_t state;
  // The handle plus one of a user who deregistered while its connection was up, 0 when there is
  // none. Handle 0 is kept as 1, so it can be told from none.
  uint8_t pending_dereg;
  uint8_t sec_mask;
  uint8_t service_id[BIP_SERVICE_ID_LEN];
  // The status the next BTA_BIC_CLOSE_EVT will carry. Whoever starts a close sets it beforehand,
  // since the event itself is sent later, from cl_close.
  uint8_t close_status;
  // The user event the gathered data goes out under. It also tells free_evt_data what p_evt_data
  // points to, so it must not change while a buffer is held.
  uint8_t evt;
  uint8_t is_stat;  // referenced-objects server: 0 none, 1 starting, 2 failed, 3 running
};
tBTA_BIC_CB bta_bic_cb;

const tBTA_SYS_REG bta_bic_reg = {bta_bic_hdl_event, nullptr};

// Delivers to the owner of the connection and drops the event when there is none. Answers to other
// users must go through their own slot, as in refuse.
void user(uint8_t event, void* p) {
  if (bta_bic_cb.p_active != nullptr && bta_bic_cb.p_active->p_cback != nullptr) {
    bta_bic_cb.p_active->p_cback(event, p);
  }
}

// Fills in what sm_execute and api_request decide by. Arguments a caller leaves out, such as a
// null bd_addr, stay as bta_obx_new_msg delivered them. On null the calling function returns
// without telling the user.
tBTA_BIC_API_REQ* new_req(uint8_t handle, uint8_t service, uint8_t op) {
  auto* p = bta_obx_new_msg<tBTA_BIC_API_REQ>(BTA_BIC_API_REQ_EVT);
  if (p == nullptr) return nullptr;
  p->handle = handle;
  p->service = service;
  p->op = op;
  return p;
}

// Two limits apply: max bounds how far src is read, so it may lack a terminator within that range,
// and cap bounds dst with its closing zero. With max 200 and cap 32, a text of 50 characters is
// cut to 31. A null src gives an empty string; cap must be at least 1.
void copy_text(char* dst, size_t cap, const char* src, size_t max) {
  if (src == nullptr) {
    dst[0] = 0;
    return;
  }
  size_t n = strnlen(src, max);
  if (n > cap - 1) n = cap - 1;
  std::memcpy(dst, src, n);
  dst[n] = 0;
}

// --- gathered data -----------------------------------------------------------------------

void free_evt_data() {
  if (bta_bic_cb.p_evt_data != nullptr) {
    const uint8_t e = bta_bic_cb.evt;
    if (e >= BTA_BIC_CAPABILITIES_EVT && e <= BTA_BIC_IMG_PROPS_EVT) {
      auto* h = static_cast<tBTA_BIC_XML_HOLDER*>(bta_bic_cb.p_evt_data);
      // Tests the holder's pointer and not bta_bic_cb.p_rec: a user who keeps the record clears
      // the holder's pointer, and the record then stays allocated for BTA_BicFreeXmlData. Freeing
      // through p_rec would take it away from that user.
      if (h->p_rec != nullptr) BTA_BicFreeXmlData(e, &h->p_rec);
    }
    GOEP_FreeBuf(&bta_bic_cb.p_evt_data);
  }
  bta_bic_cb.p_rec = nullptr;
}

// Reports the gathered data, then releases it (a record the user took stays).
void report_gathered() {
  if (bta_bic_cb.p_evt_data == nullptr) return;
  // The buffer is valid just while the call-back runs, because it is released right after.
  user(bta_bic_cb.evt, bta_bic_cb.p_evt_data);
  free_evt_data();
}

struct OpRow {
  uint16_t size;
  uint8_t evt;
};
// Indexed by op - 1: op 2 takes the second row, a tBIP_IP_LIST_DATA reported as event 9. Size 0
// means nothing is gathered. A change to the operation numbers must be followed here.
const OpRow kByOp[9] = {{sizeof(tBIP_IMAGING_CAPS), 8}, {sizeof(tBIP_IP_LIST_DATA), 9}, {sizeof(tBIP_IMG_PROPS), 10},
                        {sizeof(tBTA_BIC_GET_IMG), 11}, {1, 12}, {0, 4}, {0, BTA_BIC_EVT_NONE},
                        {BIP_HANDLE_LEN, 13}, {1, 14}};

// Prepares the place where the answer to op will be gathered; op must be 1 to 9, as the index is
// not checked. What an earlier request left is freed first, while evt still tells its type. False
// means no memory, and then no buffer is held.
bool evt_data(uint8_t op) {
  free_evt_data();
  const OpRow& r = kByOp[op - 1];
  bta_bic_cb.evt = r.evt;
  if (level() > 4) LogMsg(kDbg, "bta_bic_evt_data bip_op:0x%x, evt_size:%d, extra:%d", op, r.size, 0);
  if (r.size == 0) return true;
  // The XML answers need two buffers: the record grows as pieces arrive, and the small holder lets
  // the user detach it during the call-back.
  if (op <= 3) {
    auto* h = static_cast<tBTA_BIC_XML_HOLDER*>(GKI_getbuf(sizeof(tBTA_BIC_XML_HOLDER)));
    void* rec = GKI_getbuf(r.size);
    // Either allocation may have failed, so both pointers go to GOEP_FreeBuf and nothing half
    // built is stored.
    if (h == nullptr || rec == nullptr) {
      GOEP_FreeBuf(reinterpret_cast<void**>(&h));
      GOEP_FreeBuf(&rec);
      return false;
    }
    // save_evt_data counts on the zeros: flags gather bit by bit, and append starts from count 0
    // and a null list.
    std::memset(rec, 0, r.size);
    h->p_rec = rec;
    bta_bic_cb.p_evt_data = h;
    bta_bic_cb.p_rec = rec;
    return true;
  }
  bta_bic_cb.p_evt_data = GKI_getbuf(r.size);
  if (bta_bic_cb.p_evt_data == nullptr) return false;
  std::memset(bta_bic_cb.p_evt_data, 0, r.size);
  return true;
}

// Appends n entries to a kernel-buffer list, as many as its 255 places hold
// (the rest are dropped); false when no buffer holds them.
template <class T>
bool append(T*& p_list, uint8_t& count, const T* p_new, uint8_t n) {
  // With 250 entries held and 10 offered, n becomes 5. The sum is taken as size_t, as it could
  // pass what uint8_t holds.
  if (static_cast<size_t>(count) + n > 255) n = static_cast<uint8_t>(255 - count);
  if (n == 0 || p_new == nullptr) return true;
  const size_t total = (static_cast<size_t>(count) + n) * sizeof(T);
  // Checked before the cast to uint16_t, which would otherwise wrap a large total into a small
  // buffer. On this or a failed allocation the old list and its count stay as they were, and just
  // the new entries are missing.
  if (total > GKI_MAX_BUF_SIZE) return false;
  auto* p = static_cast<T*>(GKI_getbuf(static_cast<uint16_t>(total)));
  if (p == nullptr) return false;
  if (count != 0 && p_list != nullptr) std::memcpy(p, p_list, count * sizeof(T));
  std::memcpy(p + count, p_new, n * sizeof(T));
  // The old list goes after its entries have been copied over, so p_list names a complete list at
  // the end of either path.
  GOEP_FreeBuf(reinterpret_cast<void**>(&p_list));
  p_list = p;
  count = static_cast<uint8_t>(count + n);
  return true;
}

// Merges one piece of an answer into what evt_data allocated. A document may come in several
// events: single fields are taken when the piece carries them, and lists are appended.
void save_evt_data(const tBTA_BIC_BI_MSG* m) {
  if (bta_bic_cb.p_evt_data == nullptr) {
    if (level() != 0) LogMsg(kErr, "bta_bic_save_evt_data p_cb->p_evt_data is NULL");
    return;
  }
  if (m->p_data != nullptr) {
    switch (m->bip_evt) {
      case BIP_IP_CAPS_EVT: {
        auto* rec = static_cast<tBIP_IMAGING_CAPS*>(bta_bic_cb.p_rec);
        const auto* in = static_cast<const tBIP_IMAGING_CAPS*>(m->p_data);
        if (rec == nullptr) break;
        // The flags tell which groups this piece carries. Copying the others too would wipe what
        // an earlier piece brought.
        if (in->flags & BIP_CAPS_PREF_FMT) {
          rec->preferred = in->preferred;
          rec->flags |= BIP_CAPS_PREF_FMT;
        }
        if (in->flags & BIP_CAPS_FILTER) {
          rec->filter_created = in->filter_created;
          rec->filter_modified = in->filter_modified;
          rec->filter_encoding = in->filter_encoding;
          rec->filter_pixel = in->filter_pixel;
          rec->flags |= BIP_CAPS_FILTER;
        }
        if (in->flags & BIP_CAPS_DPOF) {
          // Copies seven bytes in one go starting at standard_print, so the fields of this group
          // must stay next to each other in tBIP_IMAGING_CAPS.
          std::memcpy(&rec->standard_print, &in->standard_print, 7);
          rec->flags |= BIP_CAPS_DPOF;
        }
        append(rec->p_image_fmt, rec->num_image_fmt, in->p_image_fmt, in->num_image_fmt);
        break;
      }
      case BIP_IP_LIST_EVT: {
        auto* rec = static_cast<tBIP_IP_LIST_DATA*>(bta_bic_cb.p_rec);
        const auto* in = static_cast<const tBIP_IP_LIST_DATA*>(m->p_data);
        if (rec == nullptr) break;
        // Zero means the piece does not give the number, so an earlier value is kept. The entries
        // add up: pieces of 3 and 2 make a list of 5.
        if (in->nb_returned != 0) rec->nb_returned = in->nb_returned;
        if (in->desc.flags != 0) rec->desc = in->desc;
        append(rec->list.p_entries, rec->list.count, in->list.p_entries, in->list.count);
        break;
      }
      case BIP_IP_PROPS_EVT: {
        auto* rec = static_cast<tBIP_IMG_PROPS*>(bta_bic_cb.p_rec);
        const auto* in = static_cast<const tBIP_IMG_PROPS*>(m->p_data);
        if (rec == nullptr) break;
        // An empty first character marks a field this piece leaves out.
        if (in->native.encoding[0] != 0) rec->native = in->native;
        if (in->handle[0] != 0) std::memcpy(rec->handle, in->handle, sizeof rec->handle);
        if (in->friendly_name[0] != 0) std::memcpy(rec->friendly_name, in->friendly_name, sizeof rec->friendly_name);
        append(rec->p_variant, rec->num_variant, in->p_variant, in->num_variant);
        break;
      }
      case BIP_IP_IMG_EVT:
        // The same four bytes bic_ip_cback copied; a change to one length needs the other. The
        // response code is added later, at BIP_IP_GET_DONE_EVT.
        std::memcpy(bta_bic_cb.p_evt_data, m->p_data, 4);
        break;
      case BIP_IP_MONITOR_EVT:
        std::memcpy(bta_bic_cb.p_evt_data, m->p_data, BIP_HANDLE_LEN);
        break;
      default:
        break;
    }
  }
  // A failed document is delivered as far as it came; a file get ends with its GET done and code.
  const bool xml = m->bip_evt == BIP_IP_CAPS_EVT || m->bip_evt == BIP_IP_LIST_EVT || m->bip_evt == BIP_IP_PROPS_EVT;
  // Reporting also releases the buffer, so a GET done that follows finds nothing and the user is
  // not told twice.
  if (m->status != BIP_SUCCESS && xml) report_gathered();
}

// --- state machine ---------------------------------------------------------------------------

void sm_execute(uint16_t event, BT_HDR* p_msg);

// The referenced-objects server of the connection goes with it.
void stop_is() {
  // A server exists when is_stat is 1 (starting) or 3 (running). The state drops to 0 at once,
  // without waiting for BTA_BIC_IS_STOPPED, so a second call sends nothing.
  if (bta_bic_cb.is_stat != 0 && bta_bic_cb.is_stat != 2) {
    if (auto* m = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)))) {
      *m = BT_HDR{};
      m->event = BTA_BIS_API_DISABLE_EVT;
      bta_sys_sendmsg(m);
    }
  }
  bta_bic_cb.is_stat = 0;
}

// The ordinary end of a connection: settles a pending deregistration, releases what the connection
// held, and tells the user last, when the block is already free for the next one. always_active is
// set when the link was lost in ST_CONN, and the active user is then told in any case.
void cl_close(bool always_active) {
  if (level() > 3) LogMsg(kEvt, "bta_bic_cl_close");
  if (bta_bic_cb.p_active == nullptr) return;
  tBTA_BIC_SLOT* slot = bta_bic_cb.p_active;
  // Copied before the slot may be cleared below, so a user who is deregistering still gets the
  // close event. For handle 1, pending_dereg is 2: slot[1] is emptied, then the saved call-back is
  // called.
  tBTA_BIC_CBACK cback = slot->p_cback;
  if (bta_bic_cb.pending_dereg != 0 && !always_active) {
    tBTA_BIC_SLOT* pending = &bta_bic_cb.slot[bta_bic_cb.pending_dereg - 1];
    if (pending == slot) {
      *pending = tBTA_BIC_SLOT{};
    } else {
      cback = nullptr;
    }
  } else if (bta_bic_cb.pending_dereg != 0 && &bta_bic_cb.slot[bta_bic_cb.pending_dereg - 1] == slot) {
    *slot = tBTA_BIC_SLOT{};
  }
  bta_bic_cb.pending_dereg = 0;
  free_evt_data();
  stop_is();
  bta_bic_cb.p_active = nullptr;
  bta_bic_cb.state = ST_NONE;
  // The user gets a pointer to a local copy and cannot reach the control block through it.
  uint8_t status = bta_bic_cb.close_status;
  if (cback != nullptr) cback(BTA_BIC_CLOSE_EVT, &status);
}

// Closes from inside the module. It enters sm_execute directly and not by way of api_close, which
// would set close_status to 0 and lose the reason. The message may live on the stack because the
// close branch does not read it.
void run_close(uint8_t status) {
  bta_bic_cb.close_status = status;
  BT_HDR m{};
  m.event = BTA_BIC_API_CLOSE_EVT;
  sm_execute(BTA_BIC_API_CLOSE_EVT, &m);
}

void bic_ip_cback(uint8_t event, void* p_data, uint8_t status);

// Starts the initiator for the user api_request has just made active. The state must be ST_W4_CONN
// already, since the failure path below depends on it.
void start_client(tBTA_BIC_API_REQ* r) {
  if (level() > 3) LogMsg(kEvt, "bta_bic_start_client service:%d", r->service);
  tBIP_IP_START s{};
  s.service = r->service;
  s.p_cback = bic_ip_cback;
  std::memcpy(s.bd_addr, r->bd_addr, sizeof(BD_ADDR));
  s.sec_mask = bta_bic_cb.sec_mask;
  s.scn = r->scn;
  s.app_id = bta_bic_cb.p_active->app_id;
  // Failure is assumed until connected() sets 0, so a close that comes before the connection is up
  // reports 1 by itself.
  bta_bic_cb.close_status = 1;
  bta_bic_cb.op = r->op;
  bta_bic_cb.bip_service = r->service;
  const bool known = r->service == BIP_SERVICE_PUSH || r->service == BIP_SERVICE_PULL ||
                     r->service == BIP_SERVICE_PRINT || r->service == BIP_SERVICE_CAMERA ||
                     r->service == BIP_SERVICE_DISPLAY;
  // An unknown service and a refused start end alike: the close event takes ST_W4_CONN to ST_IDLE,
  // and cl_close reports status 1.
  if (!known || BIP_StartInitiator(&s) != BIP_SUCCESS) {
    if (level() != 0) LogMsg(kErr, "Failed to start initiator!!");
    BT_HDR m{};
    m.event = BTA_BIC_BI_CLOSE_EVT;
    sm_execute(BTA_BIC_BI_CLOSE_EVT, &m);
    return;
  }
  // Printing also needs the server for referenced objects. A failed start is just noted as 2 here;
  // connected() turns it into a close once the link is up. The ServiceID written now goes out
  // later with BIP_OP_START_PRINT.
  if (r->service == BIP_SERVICE_PRINT) {
    bta_bic_cb.is_stat = bta_bis_start_is(r->p_bis_cback, s.app_id, bta_bic_cb.sec_mask, r->op, bta_bic_cb.service_id)
                             ? 1
                             : 2;
  }
}

// Advanced printing opens to the user only once its server runs.
void connected() {
  bta_bic_cb.close_status = 0;
  if (level() > 3) {
    LogMsg(kEvt, "bta_bic_connected OP: %d, bip_service:%d is_stat: %d", bta_bic_cb.op, bta_bic_cb.bip_service,
           bta_bic_cb.is_stat);
  }
  // The link and the print server come up in either order. With is_stat 3 the server was first and
  // the user hears of the opening now. With 1 nothing is sent, and is_started does it later. With
  // 2 the connection is closed with status 2.
  if (bta_bic_cb.bip_service != BIP_SERVICE_PRINT || bta_bic_cb.is_stat == 3) {
    user(BTA_BIC_OPEN_EVT, nullptr);
  } else if (bta_bic_cb.is_stat == 2) {
    run_close(2);
  }
}

void is_started(uint8_t status) {
  if (status == BIP_SUCCESS) {
    bta_bic_cb.is_stat = 3;
    // Still in ST_W4_CONN, the server was faster than the link and connected() will report the
    // opening. The two tests together give the user one BTA_BIC_OPEN_EVT whichever comes first.
    if (bta_bic_cb.state == ST_CONN) user(BTA_BIC_OPEN_EVT, nullptr);
  } else {
    bta_bic_cb.is_stat = 2;
    run_close(2);
  }
}

// Ends an attempt at once, without waiting for BIP_IP_CLOSE_EVT. If that event still arrives while
// no user is active, sm_execute logs and ignores it. The user's registration stays, unlike after a
// deregistration in cl_close.
void failure_close() {
  bta_bic_cb.close_status = 1;
  BIP_StopInitiator();
  bta_bic_cb.state = ST_CLOSING;
  free_evt_data();
  stop_is();
  // Remembered before p_active is cleared, so that the call-back runs with the block already back
  // in ST_NONE.
  tBTA_BIC_SLOT* slot = bta_bic_cb.p_active;
  bta_bic_cb.p_active = nullptr;
  bta_bic_cb.state = ST_NONE;
  uint8_t status = 1;
  if (slot != nullptr && slot->p_cback != nullptr) slot->p_cback(BTA_BIC_CLOSE_EVT, &status);
}

// Handles events while the connection is being made. Answers to requests are not expected yet and
// end in the default branch.
void wc_bi_evt(tBTA_BIC_BI_MSG* m) {
  if (level() > 3) LogMsg(kEvt, "bta_bic_wc_bi_evt: %d", m->bip_evt);
  switch (m->bip_evt) {
    case BIP_IP_START_EVT:
      // The initiator's own handle, not the user's. BIP_Auth, BIP_GetRequest, BIP_PutRequest and
      // BIP_AbortRequest are called with it.
      if (m->p_data != nullptr) bta_bic_cb.bip_handle = *static_cast<uint8_t*>(m->p_data);
      break;
    case BIP_IP_OPEN_EVT:
      if (m->status == BIP_SUCCESS) {
        sm_execute(BTA_BIC_CONN_EVT, &m->hdr);
      } else {
        // A failed open just records the status; the attempt stays in ST_W4_CONN until the close
        // event ends it.
        bta_bic_cb.close_status = 1;
      }
      break;
    case BIP_IP_AUTH_EVT:
      // The user answers with BTA_BicAuthRsp, which sm_execute hands to BIP_Auth as long as the
      // state is still ST_W4_CONN.
      user(BTA_BIC_AUTH_EVT, m->p_data);
      break;
    case BIP_IP_API_ERR_EVT:
      if (level() != 0) LogMsg(kErr, "BIP_IP_API_ERR_EVT");
      failure_close();
      break;
    case BIP_IP_CLOSE_EVT: {
      sm_execute(BTA_BIC_BI_CLOSE_EVT, &m->hdr);
      break;
    }
    case BIP_IP_SDP_RESULT_EVT:
      // On success alone is the data a tBIP_SDP_RESULT; on failure bic_ip_cback has copied a text,
      // and this cast would misread it.
      if (m->status == BIP_SUCCESS) {
        tBTA_BIC_SDP_RESULT r{static_cast<tBIP_SDP_RESULT*>(m->p_data)};
        user(BTA_BIC_SDP_RESULT_EVT, &r);
      } else {
        failure_close();
      }
      break;
    case BTA_BIC_IS_STARTED:
      is_started(m->status);
      break;
    case BTA_BIC_IS_STOPPED:
      bta_bic_cb.is_stat = 0;
      break;
    default:
      if (level() > 3) LogMsg(kEvt, "Ignored event:%d", m->bip_evt);
      break;
  }
}

// Runs in ST_CONN. Gets prepare a buffer first and are answered through con_bi_evt; puts need
// none. A refusal by the layer leaves the connection up and tells the user with kRspRefused.
void snd_req(tBTA_BIC_API_REQ* r) {
  if (level() > 3) LogMsg(kEvt, "bta_bic_snd_req x%x", r->op);
  switch (r->op) {
    case 0:
      BIP_AbortRequest(bta_bic_cb.bip_handle);
      break;
    case BIP_OP_GET_CAPS:
    case BIP_OP_GET_LIST:
    case BIP_OP_GET_PROPS:
    case BIP_OP_GET_IMG:
    case BIP_OP_GET_THM:
    case BIP_OP_GET_MONITOR:
    case BIP_OP_GET_STATUS: {
      bta_bic_cb.op = r->op;
      // The buffer must exist before the request goes out, because save_evt_data drops pieces that
      // find none. Without memory the connection is closed with status 2.
      if (!evt_data(r->op)) {
        if (level() != 0) LogMsg(kErr, "no memory!!");
        run_close(2);
        return;
      }
      // The layer copies the request, and what its pointers name, at once.
      const void* p_req = nullptr;
      if (r->op == BIP_OP_GET_IMG) {
        // The layer gets the request part of get_img; the descriptor beside it is reached through
        // req.p_desc. Capabilities and status take no parameters and pass null.
        p_req = &r->data.get_img.req;
      } else if (r->op != BIP_OP_GET_CAPS && r->op != BIP_OP_GET_STATUS) {
        p_req = &r->data;
      }
      if (BIP_GetRequest(bta_bic_cb.bip_handle, r->op, p_req) != BIP_SUCCESS) {
        free_evt_data();
        tBTA_BIC_PUT_RSP rsp{nullptr, kRspRefused};
        user(BTA_BIC_PUT_RSP_EVT, &rsp);
      }
      break;
    }
    case BIP_OP_START_PRINT:
      // BTA_BicPrintDpof cannot know the ServiceID, so the one bta_bis_start_is gave is put in
      // here, before the request is sent like the other puts.
      std::memcpy(r->data.print.service_id, bta_bic_cb.service_id, BIP_SERVICE_ID_LEN);
      [[fallthrough]];
    case BIP_OP_PUT_IMG:
    case BIP_OP_PUT_THM:
    case BIP_OP_REMOTE_DISP:
    case BIP_OP_DELETE:
    case BIP_OP_PUT_FILE:
      bta_bic_cb.op = r->op;
      // Union members share one address, so &r->data fits each of these operations, and op tells
      // the layer which member it is.
      if (BIP_PutRequest(bta_bic_cb.bip_handle, r->op, &r->data) != BIP_SUCCESS) {
        tBTA_BIC_PUT_RSP rsp{nullptr, kRspRefused};
        user(BTA_BIC_PUT_RSP_EVT, &rsp);
      }
      break;
    default:
      if (level() != 0) LogMsg(kErr, "bad request!!");
      run_close(4);
      break;
  }
}

// Handles events on an open connection: pieces of an answer are gathered, the end of a get reports
// them, and put responses go straight to the user.
void con_bi_evt(tBTA_BIC_BI_MSG* m) {
  if (level() > 3) LogMsg(kEvt, "bta_bic_con_bi_evt: %d", m->bip_evt);
  switch (m->bip_evt) {
    case BIP_IP_CLOSE_EVT:
      sm_execute(BTA_BIC_BI_CLOSE_EVT, &m->hdr);
      break;
    case BIP_IP_ABORT_EVT: {
      tBTA_BIC_ABORT a{static_cast<char*>(m->p_data), m->status};
      user(BTA_BIC_ABORT_EVT, &a);
      break;
    }
    case BIP_IP_PUT_RSP_EVT: {
      auto* in = static_cast<tBIP_IP_PUT_RSP*>(m->p_data);
      // A response without data counts as an internal server error, so the user still gets an
      // answer to the request.
      tBTA_BIC_PUT_RSP rsp{nullptr, in != nullptr ? in->rsp_code : static_cast<uint8_t>(OBX_RSP_INTERNAL_SERVER_ERROR)};
      // The pointer just shows whether a handle came; the text is taken from the array inside the
      // message copy.
      if (in != nullptr && in->p_handle != nullptr) rsp.p_handle = in->handle;
      // Partial content with a handle means the peer took the image but still wants its thumbnail.
      // The user gets the handle to pass to BTA_BicPutThumbnail. Without a handle it is passed on
      // as a plain response.
      if (in != nullptr && in->rsp_code == OBX_RSP_PARTIAL_CONTENT && rsp.p_handle != nullptr) {
        user(BTA_BIC_THUMBNAIL_EVT, in->handle);
      } else {
        user(BTA_BIC_PUT_RSP_EVT, &rsp);
      }
      break;
    }
    case BIP_IP_GET_DONE_EVT: {
      const uint8_t code = m->p_data != nullptr ? *static_cast<uint8_t*>(m->p_data) : 0;
      // The buffer may be gone already, when a failed document was reported early. Just the image
      // and thumbnail reports take the response code, so evt is checked before writing.
      if (bta_bic_cb.p_evt_data != nullptr) {
        if (bta_bic_cb.evt == BTA_BIC_GET_IMG_EVT) static_cast<tBTA_BIC_GET_IMG*>(bta_bic_cb.p_evt_data)->rsp_code = code;
        if (bta_bic_cb.evt == BTA_BIC_GET_THM_EVT) *static_cast<uint8_t*>(bta_bic_cb.p_evt_data) = code;
      }
      // Status codes have gone to the user one by one at BIP_IP_STATUS_EVT. Reporting the buffer
      // too would add an event with a code that was never filled in, so it is merely freed.
      if (bta_bic_cb.evt != BTA_BIC_STATUS_EVT) report_gathered();
      free_evt_data();
      break;
    }
    case BIP_IP_CAPS_EVT:
    case BIP_IP_LIST_EVT:
    case BIP_IP_PROPS_EVT:
    case BIP_IP_IMG_EVT:
    case BIP_IP_MONITOR_EVT:
      save_evt_data(m);
      break;
    case BIP_IP_STATUS_EVT: {
      uint8_t code = m->p_data != nullptr ? *static_cast<uint8_t*>(m->p_data) : 0;
      user(BTA_BIC_STATUS_EVT, &code);
      // Continue means more status events will follow; any other code ends the request and its
      // buffer.
      if (code != OBX_RSP_CONTINUE) free_evt_data();
      break;
    }
    case BTA_BIC_IS_STARTED:
      is_started(m->status);
      break;
    case BTA_BIC_IS_STOPPED:
      bta_bic_cb.is_stat = 0;
      break;
    // While connecting, the same event ends the attempt. Here the connection stays up and just the
    // request is lost.
    case BIP_IP_API_ERR_EVT: {
      // A request the layer refused: the user hears it was not sent.
      free_evt_data();
      tBTA_BIC_PUT_RSP rsp{nullptr, kRspRefused};
      user(BTA_BIC_PUT_RSP_EVT, &rsp);
      break;
    }
    default:
      if (level() > 3) LogMsg(kEvt, "Ignored event:%d", m->bip_evt);
      break;
  }
}

void sm_execute(uint16_t event, BT_HDR* p_msg) {
  // The numeric order of the events matters: one that falls outside the range from
  // BTA_BIC_API_REQ_EVT to BTA_BIC_BI_CLOSE_EVT is turned away. Late events of a connection
  // already released stop here as well.
  if (bta_bic_cb.p_active == nullptr || bta_bic_cb.state == ST_NONE || event < BTA_BIC_API_REQ_EVT ||
      event > BTA_BIC_BI_CLOSE_EVT) {
    if (level() != 0) LogMsg(kErr, "bta_bic_sm_execute invalid State %d or Event 0x%x", bta_bic_cb.state, event);
    return;
  }
  // The state on entry decides the branch. Handlers may call sm_execute again and change the
  // state, so bta_bic_cb.state can differ once they return.
  const uint8_t st = bta_bic_cb.state;
  // Both views name the same buffer, and the event tells which one is valid. On the close paths
  // neither may be read, as the message can be a bare BT_HDR.
  auto* req = reinterpret_cast<tBTA_BIC_API_REQ*>(p_msg);
  auto* bi = reinterpret_cast<tBTA_BIC_BI_MSG*>(p_msg);
  switch (event) {
    case BTA_BIC_API_REQ_EVT:
      if (st == ST_IDLE) {
        // Set before start_client: if the start fails, its close event is honoured in ST_W4_CONN
        // but would be ignored in ST_IDLE, leaving the user active for good.
        bta_bic_cb.state = ST_W4_CONN;
        start_client(req);
      } else if (st == ST_W4_CONN) {
        tBIP_AUTH a{req->data.auth.password, req->data.auth.password_len, req->data.auth.userid,
                    req->data.auth.userid_len};
        BIP_Auth(bta_bic_cb.bip_handle, &a);
      } else if (st == ST_CONN) {
        snd_req(req);
      }
      break;
    case BTA_BIC_API_CLOSE_EVT:
      if (st == ST_IDLE) {
        cl_close(false);
      } else if (st == ST_W4_CONN || st == ST_CONN) {
        // The end is reported when the initiator's close event arrives. A further close request in
        // ST_CLOSING does not stop the initiator again.
        bta_bic_cb.state = ST_CLOSING;
        if (level() > 3) LogMsg(kEvt, "bta_bic_stop_client");
        BIP_StopInitiator();
      }
      break;
    case BTA_BIC_BI_EVT:
      if (st == ST_W4_CONN) {
        wc_bi_evt(bi);
      } else if (st == ST_CONN) {
        con_bi_evt(bi);
      } else if (st == ST_CLOSING) {
        // Late answers and other events are dropped while closing; the end of the link and the
        // server's stop still count.
        if (bi->bip_evt == BIP_IP_CLOSE_EVT) sm_execute(BTA_BIC_BI_CLOSE_EVT, p_msg);
        if (bi->bip_evt == BTA_BIC_IS_STOPPED) bta_bic_cb.is_stat = 0;
      }
      break;
    case BTA_BIC_CONN_EVT:
      if (st == ST_W4_CONN) {
        bta_bic_cb.state = ST_CONN;
        connected();
      }
      break;
    case BTA_BIC_BI_CLOSE_EVT:
      // A close that was asked for, or an attempt that failed: close_status was set earlier and is
      // kept.
      if (st == ST_W4_CONN || st == ST_CLOSING) {
        bta_bic_cb.state = ST_IDLE;
        cl_close(false);
      } else if (st == ST_CONN) {
        bta_bic_cb.state = ST_IDLE;
        // Nobody asked for this close, so the 0 that connected() had set is replaced by a failure.
        bta_bic_cb.close_status = 1;
        cl_close(true);
      }
      break;
    default:
      break;
  }
}

// --- the initiator's call-back -------------------------------------------------------------------

void bic_ip_cback(uint8_t event, void* p_data, uint8_t status) {
  if (level() > 4) LogMsg(kDbg, "bta_bic_ip_cback: %d", event);
  // The data lives only for the call: everything the module reads later is copied.
  size_t n = 0;
  size_t extra = 0;
  bool text = false;
  if (p_data != nullptr) {
    switch (event) {
      case BIP_IP_START_EVT: n = 1; break;
      case BIP_IP_OPEN_EVT: n = sizeof(BD_ADDR); break;
      case BIP_IP_AUTH_EVT:
        n = sizeof(tBIP_IP_AUTH_EVT);
        extra = static_cast<tBIP_IP_AUTH_EVT*>(p_data)->realm_len;
        break;
      case BIP_IP_API_ERR_EVT:
      case BIP_IP_ABORT_EVT:
        text = true;
        break;
      case BIP_IP_SDP_RESULT_EVT:
        if (status == BIP_SUCCESS) {
          n = sizeof(tBIP_SDP_RESULT);
        } else {
          text = true;
        }
        break;
      case BIP_IP_PUT_RSP_EVT: n = sizeof(tBIP_IP_PUT_RSP); break;
      case BIP_IP_GET_DONE_EVT:
      case BIP_IP_STATUS_EVT: n = 1; break;
      case BIP_IP_CAPS_EVT:
        n = sizeof(tBIP_IMAGING_CAPS);
        if (static_cast<tBIP_IMAGING_CAPS*>(p_data)->p_image_fmt != nullptr) {
          // A count without a list yields no extra bytes, and the count is cleared further down so
          // that no reader follows a null pointer.
          extra = static_cast<tBIP_IMAGING_CAPS*>(p_data)->num_image_fmt * sizeof(tBIP_IMG_DESC);
        }
        break;
      case BIP_IP_LIST_EVT:
        n = sizeof(tBIP_IP_LIST_DATA);
        if (static_cast<tBIP_IP_LIST_DATA*>(p_data)->list.p_entries != nullptr) {
          extra = static_cast<tBIP_IP_LIST_DATA*>(p_data)->list.count * sizeof(tBIP_IMG_ENTRY);
        }
        break;
      case BIP_IP_PROPS_EVT:
        n = sizeof(tBIP_IMG_PROPS);
        if (static_cast<tBIP_IMG_PROPS*>(p_data)->p_variant != nullptr) {
          extra = static_cast<tBIP_IMG_PROPS*>(p_data)->num_variant * sizeof(tBIP_IMG_DESC);
        }
        break;
      case BIP_IP_IMG_EVT: n = 4; break;
      case BIP_IP_MONITOR_EVT: n = BIP_HANDLE_LEN; break;
      default: break;
    }
    // At most 300 characters are taken, plus the zero. A text of 500 gives n = 301, with the zero
    // written at index 300, as the source does not end there.
    if (text) n = strnlen(static_cast<const char*>(p_data), 300) + 1;
  }
  // The buffer holds the message, the fixed part and then the extra part, and the first two are
  // rounded up to 8 so the next starts aligned. A fixed part of 20 bytes puts the extra part at
  // offset 24 from d.
  const size_t head = (sizeof(tBTA_BIC_BI_MSG) + 7) & ~size_t{7};
  const size_t off = (n + 7) & ~size_t{7};
  auto* m = bta_obx_new_msg<tBTA_BIC_BI_MSG>(BTA_BIC_BI_EVT, head - sizeof(tBTA_BIC_BI_MSG) + off + extra);
  if (m == nullptr) return;
  m->bip_evt = event;
  m->status = status;
  if (n == 0) {
    bta_sys_sendmsg(m);
    return;
  }
  uint8_t* d = reinterpret_cast<uint8_t*>(m) + head;
  m->p_data = d;
  if (text) {
    std::memcpy(d, p_data, n - 1);
    d[n - 1] = 0;
  } else {
    std::memcpy(d, p_data, n);
  }
  uint8_t* x = d + off;
  // 0xFF selects the default branch, so without extra bytes no pointer is redirected.
  switch (extra != 0 ? event : 0xFF) {
    case BIP_IP_AUTH_EVT: {
      auto* a = reinterpret_cast<tBIP_IP_AUTH_EVT*>(d);
      if (a->p_realm != nullptr) std::memcpy(x, a->p_realm, extra);
      a->p_realm = x;
      break;
    }
    case BIP_IP_CAPS_EVT: {
      auto* c = reinterpret_cast<tBIP_IMAGING_CAPS*>(d);
      // The byte copy in d still holds the layer's pointer, so the list is read through it first
      // and the pointer turned to the copy afterwards. The list and properties cases need the same
      // order.
      std::memcpy(x, c->p_image_fmt, extra);
      c->p_image_fmt = reinterpret_cast<tBIP_IMG_DESC*>(x);
      break;
    }
    case BIP_IP_LIST_EVT: {
      auto* l = reinterpret_cast<tBIP_IP_LIST_DATA*>(d);
      std::memcpy(x, l->list.p_entries, extra);
      l->list.p_entries = reinterpret_cast<tBIP_IMG_ENTRY*>(x);
      break;
    }
    case BIP_IP_PROPS_EVT: {
      auto* p = reinterpret_cast<tBIP_IMG_PROPS*>(d);
      std::memcpy(x, p->p_variant, extra);
      p->p_variant = reinterpret_cast<tBIP_IMG_DESC*>(x);
      break;
    }
    default:
      break;
  }
  // Lists the module does not pass on are dropped.
  if (event == BIP_IP_CAPS_EVT) {
    auto* c = reinterpret_cast<tBIP_IMAGING_CAPS*>(d);
    // These pointers name the layer's memory, which may be gone by the time the message is
    // handled.
    c->p_att_fmt = nullptr;
    c->num_att_fmt = 0;
    if (extra == 0) c->p_image_fmt = nullptr, c->num_image_fmt = 0;
  } else if (event == BIP_IP_PROPS_EVT) {
    auto* p = reinterpret_cast<tBIP_IMG_PROPS*>(d);
    p->p_attach = nullptr;
    p->num_attach = 0;
    if (extra == 0) p->p_variant = nullptr, p->num_variant = 0;
  } else if (event == BIP_IP_LIST_EVT && extra == 0) {
    auto* l = reinterpret_cast<tBIP_IP_LIST_DATA*>(d);
    l->list.p_entries = nullptr;
    l->list.count = 0;
  } else if (event == BIP_IP_PUT_RSP_EVT) {
    auto* r = reinterpret_cast<tBIP_IP_PUT_RSP*>(d);
    // A set pointer is turned to the array in the copy; null is kept, as it tells that no handle
    // came.
    if (r->p_handle != nullptr) r->p_handle = r->handle;
  }
  bta_sys_sendmsg(m);
}

// --- pre-handlers ------------------------------------------------------------------------------

bool api_register(BT_HDR* p_msg) {
  // Takes the first free slot and reports its index; a full table is reported as
  // BTA_BIC_NO_HANDLE. The same call-back registered twice takes two slots. The result of each
  // pre-handler says whether sm_execute is to run, and registration has no part in the connection.
  auto* m = reinterpret_cast<tBTA_BIC_REG_MSG*>(p_msg);
  if (m->p_cback == nullptr) {
    if (level() != 0) LogMsg(kErr, "callback is NULL");
    return false;
  }
  uint8_t h = BTA_BIC_NO_HANDLE;
  for (uint8_t i = 0; i < BTA_BIC_NUM_USERS; ++i) {
    if (bta_bic_cb.slot[i].p_cback == nullptr) {
      bta_bic_cb.slot[i] = {m->p_cback, m->app_id};
      h = i;
      break;
    }
  }
  if (level() > 3) LogMsg(kEvt, "bta_bic_api_register: %d", h);
  m->p_cback(BTA_BCI_REGISTER_EVT, &h);
  return false;
}

bool api_deregister(BT_HDR* p_msg) {
  const uint8_t h = static_cast<uint8_t>(p_msg->layer_specific);
  if (level() > 3) LogMsg(kEvt, "bta_bic_api_deregister: %d", h);
  if (h >= BTA_BIC_NUM_USERS) return false;
  // A user without the connection is removed at once and gets no event.
  if (&bta_bic_cb.slot[h] != bta_bic_cb.p_active) {
    bta_bic_cb.slot[h] = tBTA_BIC_SLOT{};
    return false;
  }
  // The slot must live on until the connection is down, as the call-back is still needed. cl_close
  // empties it.
  bta_bic_cb.pending_dereg = static_cast<uint8_t>(h + 1);
  bta_bic_cb.close_status = 0;
  // The message becomes a close request; bta_bic_hdl_event reads the event again after this call.
  p_msg->event = BTA_BIC_API_CLOSE_EVT;
  return true;
}

void refuse(tBTA_BIC_SLOT* slot) {
  tBTA_BIC_PUT_RSP rsp{nullptr, kRspRefused};
  if (slot->p_cback != nullptr) slot->p_cback(BTA_BIC_PUT_RSP_EVT, &rsp);
}

// Admits one connection at a time. A handle that is out of range or not registered is dropped
// without an answer, since there is nobody to call.
bool api_request(BT_HDR* p_msg) {
  auto* r = reinterpret_cast<tBTA_BIC_API_REQ*>(p_msg);
  if (level() > 3) LogMsg(kEvt, "bta_bic_api_request handle: %d", r->handle);
  if (r->handle >= BTA_BIC_NUM_USERS || bta_bic_cb.slot[r->handle].p_cback == nullptr) return false;
  tBTA_BIC_SLOT* slot = &bta_bic_cb.slot[r->handle];
  if (r->service != 0) {
    if (bta_bic_cb.p_active != nullptr) {
      if (level() != 0) LogMsg(kErr, "No resoures");
      refuse(slot);
      return false;
    }
    // The slot is claimed here and not in sm_execute, which rejects events without an active user.
    // ST_IDLE then makes it treat this request as the opening.
    bta_bic_cb.p_active = slot;
    bta_bic_cb.state = ST_IDLE;
    bta_bic_cb.sec_mask = r->sec_mask;
    return true;
  }
  // Requests count just from the owner of the connection. With no connection p_active is null, so
  // they are refused too.
  if (slot == bta_bic_cb.p_active) return true;
  refuse(slot);
  return false;
}

bool api_close(BT_HDR* p_msg) {
  const uint8_t h = static_cast<uint8_t>(p_msg->layer_specific);
  if (level() > 3) LogMsg(kEvt, "bta_bic_api_close: %d", h);
  if (h >= BTA_BIC_NUM_USERS) return false;
  if (&bta_bic_cb.slot[h] == bta_bic_cb.p_active) {
    // A close the user asked for reports 0, whether or not the connection had come up.
    bta_bic_cb.close_status = 0;
    return true;
  }
  if (bta_bic_cb.slot[h].p_cback != nullptr) {
    // Without a connection there is nothing to close, but a registered user still gets its close
    // event, with status 2.
    uint8_t status = 2;
    bta_bic_cb.slot[h].p_cback(BTA_BIC_CLOSE_EVT, &status);
  }
  return false;
}

void progress(uint32_t total, uint16_t bytes) {
  if (bta_bic_cb.p_active == nullptr) return;
  tBTA_BIC_PROGRESS p{total, bytes};
  user(BTA_BIC_PROGRESS_EVT, &p);
}

bool ci_open(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBTA_FS_CI_OPEN_EVT*>(p_msg);
  if (level() > 3) LogMsg(kEvt, "bta_bic_ci_open event: 0x%x", bta_bic_cb.ci_evt);
  GOEP_OpenRsp(static_cast<uint32_t>(m->fd), m->status, m->file_size, bta_bic_cb.ci_evt);
  // Kept for ci_read, which reports it as the total with each block.
  if (m->status == BTA_FS_CO_OK) bta_bic_cb.progress = m->file_size;
  return false;
}
bool ci_read(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBTA_FS_CI_READ_EVT*>(p_msg);
  GOEP_ReadRsp(static_cast<uint32_t>(m->fd), m->status, m->num_read, bta_bic_cb.ci_evt);
  // The count is that of this block and not a running sum: a file of 600 bytes read as 400 and 200
  // reports (600, 400), then (600, 200).
  progress(bta_bic_cb.progress, m->num_read);
  return false;
}
bool ci_write(BT_HDR* p_msg) {
  const auto* m = reinterpret_cast<tBTA_FS_CI_WRITE_EVT*>(p_msg);
  GOEP_WriteRsp(static_cast<uint32_t>(m->fd), m->status, bta_bic_cb.ci_evt);
  // The total is unknown while writing, so 0xFFFFFFFF stands for it. The bytes are the length
  // bta_bi_write kept, which came from a uint16_t and fits the cast.
  if (bta_bic_cb.progress != 0xFFFFFFFF) progress(0xFFFFFFFF, static_cast<uint16_t>(bta_bic_cb.progress));
  return false;
}

// --- file glue -------------------------------------------------------------------------------------

// The answer event of a call-out by the role that made it: the initiator's
// only while its connection runs (0: the call-out fails at once); the
// responder's secondary client answers through this module too.
uint16_t answer_evt(uint16_t bip_evt, uint16_t client_evt, uint16_t server_evt) {
  const tBIP_ROLE role = bip_evt_role(bip_evt);
  if (role == BIP_ROLE_IS) return server_evt;
  // Takes the low four bits: 0x0D13 becomes 0x0F03, the responder's open. The two enums must keep
  // matching last digits.
  if (role == BIP_ROLE_RP) return static_cast<uint16_t>(0x0F00 | (server_evt & 0x0F));  // module 15, same numbers
  if (role == BIP_ROLE_RS || bta_bic_cb.p_active != nullptr) return client_evt;
  return 0;
}

// Called by the imaging layer to open a file. The result comes back as a module message, and the
// layer needs its own event number with it, so bip_evt is stored before the call-out: with the
// servers for their events, in ci_evt otherwise.
void bta_bi_open(const char* p_path, uint16_t oflags, uint32_t mode, uint16_t bip_evt, uint8_t app_id) {
  const uint16_t evt = answer_evt(bip_evt, BTA_BIC_CI_OPEN_EVT, BTA_BIS_CI_OPEN_EVT);
  if (evt == 0) {
    // Without a connection no module message can be expected, so the layer gets its failure
    // directly.
    GOEP_OpenRsp(static_cast<uint32_t>(-1), BTA_FS_CO_FAIL, 0, bip_evt);
    return;
  }
  if (evt == BTA_BIS_CI_OPEN_EVT || evt == BTA_BIS_RP_CI_OPEN_EVT) {
    bta_bis_save_ci(bip_evt, 0, false);
  } else {
    bta_bic_cb.ci_evt = bip_evt;
  }
  bta_fs_co_if()->open(p_path, oflags, mode, evt, app_id);
}
void bta_bi_close(int fd, uint8_t app_id) { bta_fs_co_if()->close(fd, app_id); }
void bta_bi_read(int fd, uint8_t* p_buf, uint16_t len, uint16_t bip_evt, uint8_t app_id) {
  const uint16_t evt = answer_evt(bip_evt, BTA_BIC_CI_READ_EVT, BTA_BIS_CI_READ_EVT);
  if (evt == 0) {
    GOEP_ReadRsp(static_cast<uint32_t>(fd), BTA_FS_CO_FAIL, 0, bip_evt);
    return;
  }
  if (evt == BTA_BIS_CI_READ_EVT || evt == BTA_BIS_RP_CI_READ_EVT) {
    bta_bis_save_ci(bip_evt, 0, false);
  } else {
    bta_bic_cb.ci_evt = bip_evt;
  }
  bta_fs_co_if()->read(fd, p_buf, len, evt, 0, app_id);
}
void bta_bi_write(int fd, const uint8_t* p_buf, uint16_t len, uint16_t bip_evt, uint8_t app_id) {
  const uint16_t evt = answer_evt(bip_evt, BTA_BIC_CI_WRITE_EVT, BTA_BIS_CI_WRITE_EVT);
  if (evt == 0) {
    GOEP_WriteRsp(static_cast<uint32_t>(fd), BTA_FS_CO_FAIL, bip_evt);
    return;
  }
  if (evt == BTA_BIS_CI_WRITE_EVT || evt == BTA_BIS_RP_CI_WRITE_EVT) {
    bta_bis_save_ci(bip_evt, len, true);
  } else {
    bta_bic_cb.ci_evt = bip_evt;
    // The write's answer carries no length into ci_write, so it is kept here for the progress
    // report.
    bta_bic_cb.progress = len;
  }
  bta_fs_co_if()->write(fd, p_buf, len, evt, 0, app_id);
}
void bta_bi_seek(int fd, int32_t offset, int16_t origin, uint8_t app_id) {
  bta_fs_co_if()->seek(fd, offset, origin, app_id);
}

// A descriptor has three forms. All zero accepts any image with a known size. With a second pair
// it is a range, limits included: 160*120-640*480 takes 320*240 but not 800*600. Otherwise the
// first pair must match exactly.
bool fits(const tBIP_IMG_DESC& f, const tBTA_BIC_IMAGE& img) {
  const tBIP_PIXEL& p = f.pixel;
  if (level() > 4) {
    LogMsg(kDbg, "XML pixel is %d*%d-%d*%d", p.w1, p.h1, p.w2, p.h2);
    LogMsg(kDbg, "img pixel is %d*%d (W*H)", img.width, img.height);
  }
  if (p.w1 == 0 && p.h1 == 0 && p.w2 == 0 && p.h2 == 0) return img.width != 0 && img.height != 0;
  if (p.w2 != 0 && p.h2 != 0) return p.w1 <= img.width && img.width <= p.w2 && p.h1 <= img.height && img.height <= p.h2;
  return p.w1 == img.width && p.h1 == img.height;
}

// The field a may fill its n bytes without a terminator. Comparing lengths as well turns away a
// longer b that merely begins with those n bytes. Case counts, and a null b matches nothing.
bool same_encoding(const char* a, const char* b, size_t n) {
  return b != nullptr && strnlen(a, n) == std::strlen(b) && std::strncmp(a, b, n) == 0;
}

}  // namespace

void bta_bi_install_fs() { BIP_SetFsCbacks(bta_bi_open, bta_bi_close, bta_bi_read, bta_bi_write, bta_bi_seek); }

void BTA_BicInit() {
  bta_bic_cb = tBTA_BIC_CB{};
  bta_bic_cb.op = kOpNotRegistered;
}

void BTA_BicRegister(tBTA_BIC_CBACK p_cback, uint8_t app_id) {
  // Module entry and file glue are set up by the first registration after BTA_BicInit. The
  // scheduler lock keeps another task from passing the same test before op is changed.
  if (bta_bic_cb.op == kOpNotRegistered) {
    GKI_sched_lock();
    bta_sys_register(BTA_ID_BIC, &bta_bic_reg);
    BIP_SetFsCbacks(bta_bi_open, bta_bi_close, bta_bi_read, bta_bi_write, bta_bi_seek);
    bta_bic_cb.op = 0;
    GKI_sched_unlock();
  }
  auto* m = bta_obx_new_msg<tBTA_BIC_REG_MSG>(BTA_BIC_API_REGISTER_EVT);
  if (m == nullptr) return;
  m->p_cback = p_cback;
  m->app_id = app_id;
  // The handle is not returned here: it arrives through the call-back in BTA_BCI_REGISTER_EVT.
  bta_sys_sendmsg(m);
}

void BTA_BicDeRegister(uint8_t handle) {
  bta_sys_deregister(BTA_ID_BIC);
  auto* m = bta_obx_new_msg<tBTA_BIC_REG_MSG>(BTA_BIC_API_DEREGISTER_EVT);
  if (m == nullptr) return;
  m->hdr.layer_specific = handle;
  bta_sys_sendmsg(m);
}

void BTA_BicImagePush(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn) {
  // The service is what makes this an opening; op stays 0, as no request goes with it.
  tBTA_BIC_API_REQ* r = new_req(handle, BIP_SERVICE_PUSH, 0);
  if (r == nullptr) return;
  r->sec_mask = sec_mask;
  r->scn = scn;
  if (bd_addr != nullptr) std::memcpy(r->bd_addr, bd_addr, sizeof(BD_ADDR));
  bta_sys_sendmsg(r);
}

void BTA_BicAdvancedPrint(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn,
                          tBTA_BIS_CBACK p_bis_cback) {
  tBTA_BIC_API_REQ* r = new_req(handle, BIP_SERVICE_PRINT, 0);
  if (r == nullptr) return;
  r->sec_mask = sec_mask;
  r->scn = scn;
  // Travels with the request to start_client, which gives it to the server started for this print
  // connection.
  r->p_bis_cback = p_bis_cback;
  if (bd_addr != nullptr) std::memcpy(r->bd_addr, bd_addr, sizeof(BD_ADDR));
  bta_sys_sendmsg(r);
}

void BTA_BicPrintDpof(uint8_t handle, const char* p_dpof_path) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_START_PRINT);
  if (r == nullptr) return;
  copy_text(r->data.print.local, sizeof r->data.print.local, p_dpof_path, 200);
  bta_sys_sendmsg(r);
}

void BTA_BicPutImage(uint8_t handle, const char* p_path, const tBIP_IMG_DESC* p_desc) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_PUT_IMG);
  if (r == nullptr) return;
  if (p_desc != nullptr) r->data.put_img.desc = *p_desc;
  // The name sent is the part after the last path separator, or the whole path when it has none.
  // With '/' as separator, "/pics/a.jpg" gives the name "a.jpg", while local keeps the full path.
  const char* p_name = p_path;
  if (p_path != nullptr) {
    const char* sep = std::strrchr(p_path, p_bta_fs_cfg->path_separator);
    if (sep != nullptr) p_name = sep + 1;
  }
  copy_text(r->data.put_img.name, sizeof r->data.put_img.name, p_name, 200);
  copy_text(r->data.put_img.local, sizeof r->data.put_img.local, p_path, 200);
  bta_sys_sendmsg(r);
}

void BTA_BicPutThumbnail(uint8_t handle, const char* p_path, const char* p_img_handle) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_PUT_THM);
  if (r == nullptr) return;
  copy_text(r->data.put_thm.local, sizeof r->data.put_thm.local, p_path, 200);
  // Image handles have seven characters, so no more are read from the caller's text.
  copy_text(r->data.put_thm.handle, sizeof r->data.put_thm.handle, p_img_handle, 7);
  bta_sys_sendmsg(r);
}

void BTA_BicOpen(uint8_t handle, uint8_t service, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn) {
  if (service == 0 || service == BIP_SERVICE_PRINT) return;  // printing takes its server: BTA_BicAdvancedPrint
  tBTA_BIC_API_REQ* r = new_req(handle, service, 0);
  if (r == nullptr) return;
  r->sec_mask = sec_mask;
  r->scn = scn;
  if (bd_addr != nullptr) std::memcpy(r->bd_addr, bd_addr, sizeof(BD_ADDR));
  bta_sys_sendmsg(r);
}

void BTA_BicGetImagesList(uint8_t handle, uint16_t nb_returned, uint16_t start_offset, uint8_t latest,
                          const tBIP_IMG_HDL_DESC* p_filter) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_GET_LIST);
  if (r == nullptr) return;
  r->data.get_list.nb_returned = nb_returned;
  r->data.get_list.start_offset = start_offset;
  r->data.get_list.latest = latest;
  if (p_filter != nullptr) r->data.get_list.filter = *p_filter;
  bta_sys_sendmsg(r);
}

void BTA_BicGetImageProperties(uint8_t handle, const char* p_img_handle) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_GET_PROPS);
  if (r == nullptr) return;
  copy_text(r->data.handle, sizeof r->data.handle, p_img_handle, 7);
  bta_sys_sendmsg(r);
}

void BTA_BicGetImage(uint8_t handle, const char* p_img_handle, const tBIP_IMG_DESC* p_desc, const char* p_path) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_GET_IMG);
  if (r == nullptr) return;
  copy_text(r->data.get_img.req.handle, sizeof r->data.get_img.req.handle, p_img_handle, 7);
  copy_text(r->data.get_img.req.local, sizeof r->data.get_img.req.local, p_path, 200);
  if (p_desc != nullptr) {
    r->data.get_img.desc = *p_desc;
    // Points to the descriptor inside this same message, so it holds as long as the message does.
    // It is set just when the caller names a descriptor.
    r->data.get_img.req.p_desc = &r->data.get_img.desc;
  }
  bta_sys_sendmsg(r);
}

void BTA_BicGetLinkedThumbnail(uint8_t handle, const char* p_img_handle, const char* p_path) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_GET_THM);
  if (r == nullptr) return;
  copy_text(r->data.get_thm.handle, sizeof r->data.get_thm.handle, p_img_handle, 7);
  copy_text(r->data.get_thm.local, sizeof r->data.get_thm.local, p_path, 200);
  bta_sys_sendmsg(r);
}

void BTA_BicGetMonitoringImage(uint8_t handle, uint8_t store, const char* p_path) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_GET_MONITOR);
  if (r == nullptr) return;
  r->data.monitor.store = store;
  copy_text(r->data.monitor.local, sizeof r->data.monitor.local, p_path, 200);
  bta_sys_sendmsg(r);
}

void BTA_BicRemoteDisplay(uint8_t handle, const char* p_img_handle, uint8_t tag) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_REMOTE_DISP);
  if (r == nullptr) return;
  r->data.display.req.tag = tag;
  // Without a handle the pointer is not set, so the request carries the tag alone.
  if (p_img_handle != nullptr) {
    copy_text(r->data.display.handle, sizeof r->data.display.handle, p_img_handle, 7);
    r->data.display.req.p_handle = r->data.display.handle;
  }
  bta_sys_sendmsg(r);
}

void BTA_BicDeleteImage(uint8_t handle, const char* p_img_handle) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_DELETE);
  if (r == nullptr) return;
  copy_text(r->data.handle, sizeof r->data.handle, p_img_handle, 7);
  bta_sys_sendmsg(r);
}

void BTA_BicImagingCapabilities(uint8_t handle) {
  if (tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_GET_CAPS)) bta_sys_sendmsg(r);
}

void BTA_BicGetStatus(uint8_t handle) {
  if (tBTA_BIC_API_REQ* r = new_req(handle, 0, BIP_OP_GET_STATUS)) bta_sys_sendmsg(r);
}

void BTA_BicAuthRsp(uint8_t handle, const char* p_password, const char* p_userid) {
  tBTA_BIC_API_REQ* r = new_req(handle, 0, 0);
  if (r == nullptr) return;
  tBTA_BIC_AUTH_DATA& a = r->data.auth;
  if (p_password != nullptr) {
    // Longer texts are cut to the arrays, with no zero added: a password of 20 characters is sent
    // as its first 16.
    a.password_len = static_cast<uint8_t>(strnlen(p_password, sizeof a.password));
    std::memcpy(a.password, p_password, a.password_len);
  }
  if (p_userid != nullptr) {
    a.userid_len = static_cast<uint8_t>(strnlen(p_userid, sizeof a.userid));
    std::memcpy(a.userid, p_userid, a.userid_len);
  }
  bta_sys_sendmsg(r);
}

void BTA_BicAbort(uint8_t handle) {
  // Looks the same as an authentication answer, with service and op both 0. It acts as an abort
  // just in ST_CONN, where snd_req sees it.
  if (tBTA_BIC_API_REQ* r = new_req(handle, 0, 0)) bta_sys_sendmsg(r);
}

void BTA_BicClose(uint8_t handle) {
  auto* m = bta_obx_new_msg<tBTA_BIC_REG_MSG>(BTA_BIC_API_CLOSE_EVT);
  if (m == nullptr) return;
  m->hdr.layer_specific = handle;
  bta_sys_sendmsg(m);
}

// Frees a record the user kept, and serves free_evt_data as well. kind must be the event the
// record came with, since it selects the lists to free; with another kind just the record itself
// goes and its lists are lost. The lists go first, as their pointers are in the record.
void BTA_BicFreeXmlData(uint8_t kind, void** pp_rec) {
  if (pp_rec == nullptr || *pp_rec == nullptr) return;
  if (kind == BTA_BIC_CAPABILITIES_EVT) {
    auto* c = static_cast<tBIP_IMAGING_CAPS*>(*pp_rec);
    GOEP_FreeBuf(reinterpret_cast<void**>(&c->p_image_fmt));
    GOEP_FreeBuf(reinterpret_cast<void**>(&c->p_att_fmt));
  } else if (kind == BTA_BIC_IMG_LIST_EVT) {
    auto* l = static_cast<tBIP_IP_LIST_DATA*>(*pp_rec);
    GOEP_FreeBuf(reinterpret_cast<void**>(&l->list.p_entries));
  } else if (kind == BTA_BIC_IMG_PROPS_EVT) {
    auto* p = static_cast<tBIP_IMG_PROPS*>(*pp_rec);
    GOEP_FreeBuf(reinterpret_cast<void**>(&p->p_variant));
    GOEP_FreeBuf(reinterpret_cast<void**>(&p->p_attach));
  }
  GOEP_FreeBuf(pp_rec);
}

BOOLEAN BTA_BicCheckImageFormat(const tBIP_IMAGING_CAPS* p_caps, const tBTA_BIC_IMAGE* p_image) {
  if (p_caps == nullptr) {
    if (level() >= 2) LogMsg(bt_trace_type(0, 5, TRACE_TYPE_WARNING), "imaging capabilities is NULL!!!");
    // Unknown capabilities set no limits, so the image is accepted.
    return TRUE;
  }
  if (p_image == nullptr) return FALSE;
  bool ok = false;
  if ((p_caps->flags & BIP_CAPS_PREF_FMT) &&
      same_encoding(p_caps->preferred.encoding, p_image->p_encoding, sizeof p_caps->preferred.encoding)) {
    if (level() > 4) LogMsg(kDbg, "perferred format is :%.10s", p_caps->preferred.encoding);
    // A misfit with the preferred format is not final: the listed formats are tried next, and one
    // match is enough.
    ok = fits(p_caps->preferred, *p_image);
  }
  if (p_caps->p_image_fmt != nullptr) {
    for (uint8_t i = 0; i < p_caps->num_image_fmt; ++i) {
      const tBIP_IMG_DESC& f = p_caps->p_image_fmt[i];
      if (!same_encoding(f.encoding, p_image->p_encoding, sizeof f.encoding)) continue;
      if (level() > 4) LogMsg(kDbg, "image format[%d] is :%.10s", i, f.encoding);
      if (fits(f, *p_image)) return TRUE;
    }
  }
  return ok ? TRUE : FALSE;
}

BOOLEAN bta_bic_hdl_event(BT_HDR* p_msg) {
  const uint16_t event = p_msg->event;
  // Bit 0x10 parts the two modules behind one registration: 0x0D11 has it and goes to the
  // referenced-objects server.
  if (event & 0x10) return bta_bis_hdl_event(p_msg);
  if (level() > 3) LogMsg(kEvt, "bta_bic_hdl_event event: 0x%x", event);
  // Events without a pre-handler, such as BTA_BIC_BI_EVT, go straight to the state machine.
  bool run_sm = true;
  switch (event) {
    case BTA_BIC_API_REGISTER_EVT: run_sm = api_register(p_msg); break;
    case BTA_BIC_API_DEREGISTER_EVT: run_sm = api_deregister(p_msg); break;
    case BTA_BIC_CI_WRITE_EVT: run_sm = ci_write(p_msg); break;
    case BTA_BIC_CI_READ_EVT: run_sm = ci_read(p_msg); break;
    case BTA_BIC_CI_OPEN_EVT: run_sm = ci_open(p_msg); break;
    case BTA_BIC_API_REQ_EVT: run_sm = api_request(p_msg); break;
    case BTA_BIC_API_CLOSE_EVT: run_sm = api_close(p_msg); break;
    default: break;
  }
  if (level() > 4) LogMsg(kDbg, "run_sm:%d event: 0x%x", run_sm, p_msg->event);
  // Uses the event in the message and not the local copy, because api_deregister may have turned
  // it into a close.
  if (run_sm) sm_execute(p_msg->event, p_msg);
  return TRUE;
}
