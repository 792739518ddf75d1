// The audio gateway's adaptation. The module runs in pass-through mode: the
// framework parses the unit's AT commands and writes the answers; this layer
// carries the bytes, keeps the connection's bookkeeping and tells the
// framework of connections and audio. The connection and listener tables are
// shared by the protocol task (module callback), the application task (mail)
// and the bridge's thread (control and data callbacks): one lock guards them,
// never held across a call into the bridge or the module.
#include "adaptation/btapp/btapp_ag.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_ag_at.h"
#include "adaptation/btapp/btapp_profiles_placeholder.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "l2cap/l2c_api.h"
#include "platform/log.h"
#include "profiles/dm/bta_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

namespace {

std::mutex g_mu;  // the tables below
// An entry has two independent marks: ag_handle is BTA_AG_HANDLE_ALL until the module registers
// it, and rf_chan is -1 while no connection is bound to it. A new connection needs an entry that
// is registered and unbound. The index is the module's application id.
tBTAPP_AG_CONN_INFO btapp_ag_conn_info_tbl[BTAPP_AG_NUM_CONN];
// Slots fill in the order the listen requests arrive, while btapp_ag_on_open_evt takes slot 0 for
// HFP and slot 1 for other services. The framework therefore has to ask for its HFP listener
// first.
tBTAPP_AG_LISTENER_INFO btapp_ag_listener_info_tbl[BTAPP_AG_NUM_LISTENER];
struct {
  // Number of entries whose rf_chan is not -1, kept in step by the bind and unbind functions. From
  // 2 on, the two-unit paths with the router and a shared data channel apply.
  int16_t bound;
  int16_t last_handle;
  int16_t routed_handle;
  BD_ADDR sco_peer;
} btapp_ag_dualhf_cb;
// One connect request that found no free entry, as received: six address bytes in reverse order,
// then the channel, low byte first. btapp_ag_on_close_evt replays it once an entry is free; a
// further request meanwhile is refused.
uint8_t pending_req[8];
bool pending_req_set = false;

struct {
  uint8_t enabled;
  uint16_t handle;
  uint8_t connected;
  uint8_t audio_open;
  uint8_t spk_vol;
  uint8_t mic_vol;
  uint8_t vr_active;
  uint8_t service_id;
  uint16_t last_open_handle;
  uint16_t peer_features;
  // Set when btapp_ag_connect_device asked for audio along with the connection. While it is set,
  // open and close events are not passed on to the framework's handling; the second flag limits
  // the audio request to one per connection.
  uint8_t audio_on_connect;
  uint8_t audio_on_connect_sent;
} btui_ag_cb;

int btapp_ag_hvpif_chdl = -1;
int btapp_ag_sco_chdl = -1;

constexpr uint16_t kAgFeatures = 0x01E2;  // with 0x10000 below: ECNR, VTAG, reject, ECS, ECC, response and hold
constexpr uint32_t kAgFeaturesHigh = 0x10000;
constexpr uint8_t kAgSecMask = 0x37;

// The attribute makes the compiler check format strings against their arguments. It needs a
// declaration of its own, since GCC does not accept it in this place on a definition.
void ag_trace(uint8_t kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats first and then logs through "%s", so a percent sign in the finished text is not read as
// a format again. Text beyond 255 characters is cut off.
void ag_trace(uint8_t kind, const char* fmt, ...) {
  if (appl_trace_level.load() <= kind) return;
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  // One limiter per kind, shared by all callers, so a flood of debug lines does not use up the
  // allowance of the errors.
  static hvp_log_limit limits[5];
  LogMsgLimited(&limits[kind < 5 ? kind : 0], bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, kind), "%s", text);
}
#define AGA_ERROR(...) ag_trace(0, __VA_ARGS__)
#define AGA_WARNING(...) ag_trace(1, __VA_ARGS__)
#define AGA_EVENT(...) ag_trace(3, __VA_ARGS__)
#define AGA_DEBUG(...) ag_trace(4, __VA_ARGS__)

// The caller holds g_mu. The byte count has to go to 0 together with the queue, because
// btapp_ag_on_tx_data decides on flow control by it.
void free_queue(tBTAPP_AG_CONN_INFO* p) {
  while (void* b = GKI_dequeue(&p->out_q)) GKI_freebuf(b);
  p->out_q_bytes = 0;
}

// Under g_mu.
tBTAPP_AG_CONN_INFO* handle_to_conn_info(uint16_t h) {
  // BTA_AG_HANDLE_ALL marks unregistered entries and so never matches. The result may be an
  // unbound entry; callers that need a connection also check rf_chan. The pointer is good only
  // while g_mu is held, so callers look it up again after each unlock.
  for (auto& c : btapp_ag_conn_info_tbl) {
    if (c.ag_handle == h && h != BTA_AG_HANDLE_ALL) return &c;
  }
  return nullptr;
}
// The first bound entry, which is unambiguous only with a single unit. Callers switch to
// bda_to_conn_info when bound is 2 or more.
tBTAPP_AG_CONN_INFO* get_active_conn_info() {
  for (auto& c : btapp_ag_conn_info_tbl) {
    if (c.rf_chan != -1) return &c;
  }
  return nullptr;
}
tBTAPP_AG_CONN_INFO* bda_to_conn_info(const uint8_t* bda) {
  for (auto& c : btapp_ag_conn_info_tbl) {
    // The rf_chan test matters because unbinding leaves the old address in the entry; without it a
    // closed connection would still be found.
    if (c.rf_chan != -1 && bdcmp(c.bd_addr, bda) == 0) return &c;
  }
  return nullptr;
}

// The other bound entry (two units), or null.
tBTAPP_AG_CONN_INFO* other_bound(const tBTAPP_AG_CONN_INFO* p) {
  for (auto& c : btapp_ag_conn_info_tbl) {
    if (&c != p && c.rf_chan != -1) return &c;
  }
  return nullptr;
}
// The pointer must point into the table. The index also selects the unit's parser context and its
// router record.
int entry_index(const tBTAPP_AG_CONN_INFO* p) { return static_cast<int>(p - btapp_ag_conn_info_tbl); }

// The router of two units: its contexts (one per unit, one for the
// framework's lines) and its unit records, under their own lock (taken
// after g_mu, never before it).
std::mutex g_router_mu;
tBTAPP_AT_CB btapp_at_cb[BTAPP_AG_NUM_CONN];
tBTAPP_AT_CB btapp_at_fw_cb;

// Copies the entries into the router's unit records (under g_mu).
void sync_router() {
  std::lock_guard<std::mutex> lk(g_router_mu);
  for (int i = 0; i < BTAPP_AG_NUM_CONN; ++i) {
    const tBTAPP_AG_CONN_INFO& c = btapp_ag_conn_info_tbl[i];
    tBTAPP_AG_UNIT& u = btapp_ag_router.unit[i];
    // An unbound entry counts as handle 0. Binding handle 2 thus changes 0 to 2 and resets the
    // record, unbinding changes it back and resets again, and a call for a mere sco_up change
    // keeps the unit's settings.
    const uint16_t h = c.rf_chan != -1 ? c.ag_handle : 0;
    if (u.ag_handle != h) {
      // A new unit starts with none of the old one's settings.
      u = tBTAPP_AG_UNIT{};
      btapp_at_cb[i] = tBTAPP_AT_CB{};
      btapp_at_cb[i].unit = static_cast<uint8_t>(i);
      btapp_at_cb[i].from_unit = 1;
    }
    u.ag_handle = h;
    btapp_at_cb[i].ag_handle = h;
    u.sco_up = c.sco_up;
    u.service_id = c.service_id;
  }
}

void send_notify_app(const BD_ADDR bda, uint8_t value) {
  uint8_t b[7];
  bdcpy(b, bda);
  b[6] = value;
  dtun_server_send_signal(DTUN_SIG_AG_DUALHF_NOTIFY_APP, b, sizeof(b));
}

// Binds a request or an incoming connection to the entry (under g_mu).
bool bind_skt_to_handle(tBTAPP_AG_CONN_INFO* p, const BD_ADDR bda, int32_t chan) {
  // Refuses an entry that is already bound, which btapp_ag_on_open_evt relies on to turn down a
  // connection. The data channel starts as none; bytes from the unit queue up until one is
  // assigned.
  if (p->rf_chan != -1) return false;
  bdcpy(p->bd_addr, bda);
  p->rf_chan = chan;
  p->sco_up = 0;
  p->disc_requested = 0;
  p->dhandle = BTAPP_AG_NO_DATA;
  free_queue(p);
  p->flowed_off = 0;
  btapp_ag_dualhf_cb.bound++;
  btapp_ag_dualhf_cb.last_handle = static_cast<int16_t>(p->ag_handle);
  sync_router();
  return true;
}
// Frees the entry for the next connection, with g_mu held. ag_handle and bd_addr stay: the
// registration outlives the connection, and btapp_ag_exit_sniff_and_close can still look up the
// address after an unbind.
void unbind_skt_to_handle(tBTAPP_AG_CONN_INFO* p) {
  AGA_DEBUG("btapp_ag: unbinding rf_chan 0x%x from ag_handle %i", p->rf_chan, p->ag_handle);
  p->rf_chan = -1;
  if (btapp_ag_dualhf_cb.last_handle == static_cast<int16_t>(p->ag_handle)) btapp_ag_dualhf_cb.last_handle = -1;
  if (btapp_ag_dualhf_cb.routed_handle == static_cast<int16_t>(p->ag_handle)) btapp_ag_dualhf_cb.routed_handle = -1;
  if (btapp_ag_dualhf_cb.bound > 0) btapp_ag_dualhf_cb.bound--;
  free_queue(p);
  p->dhandle = BTAPP_AG_NO_DATA;
  p->sco_up = 0;
  {
    // This scope must close before sync_router, which takes the same non-recursive mutex and would
    // otherwise deadlock.
    std::lock_guard<std::mutex> rl(g_router_mu);
    if (btapp_ag_router.routed_handle == static_cast<int16_t>(p->ag_handle)) btapp_ag_router.routed_handle = -1;
  }
  sync_router();
}

// Sends the queued AT bytes on the data channel; the peer may send again.
void ag_send_tx_write_data(uint16_t ag_handle) {
  // Takes one buffer per round under g_mu and sends it with the lock released. The entry is looked
  // up anew each round, since the connection may close during a send; without a data channel the
  // rest stays queued.
  bool flow_on = false;
  for (;;) {
    BT_HDR* p_msg = nullptr;
    uint32_t dh = BTAPP_AG_NO_DATA;
    {
      std::lock_guard<std::mutex> lk(g_mu);
      tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(ag_handle);
      if (p == nullptr || p->dhandle == BTAPP_AG_NO_DATA) return;
      p_msg = static_cast<BT_HDR*>(GKI_dequeue(&p->out_q));
      dh = p->dhandle;
      if (p_msg == nullptr) {
        // The queue is empty. The flag is read and cleared under the lock and the module is called
        // after the loop, so flow is switched on once for each time it was switched off.
        flow_on = p->flowed_off != 0;
        p->flowed_off = 0;
        break;
      }
      p->out_q_bytes -= p_msg->len;
    }
    // The offset is 6 for queued mail: it skips the handle, application id, pad and length in
    // front of the AT bytes.
    const uint8_t* d = reinterpret_cast<const uint8_t*>(p_msg + 1) + p_msg->offset;
    AGA_DEBUG("ag_send_tx_write_data(): Dequeuing and sending %d bytes", p_msg->len);
    HVP_IF_SendData(static_cast<int>(dh), d, p_msg->len);
    GKI_freebuf(p_msg);
  }
  if (flow_on) bta_ag_ci_rx_flow(ag_handle, TRUE);
}

// AT bytes from the peer to the framework (application task).
int btapp_ag_on_tx_data(uint16_t ag_handle, BT_HDR* p_msg) {
  // Returns 0 only when the mail itself went onto out_q and must not be freed by the caller; the
  // other paths return 1. The body is the one built by co_tx_write: handle, application id and pad
  // in four bytes, a two-byte length, then the text.
  hvp::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1), p_msg->len);
  r.skip(4);  // handle, application id, pad
  uint16_t n = r.u16le();
  const auto bytes = r.view(n);
  AGA_DEBUG("btapp_ag_on_tx_data( ag handle:%d, tx_write.len: %d )", ag_handle, n);
  // The reader fails if the stated length runs past the mail. For 5 bytes of text, 4 + 2 + 5 = 11
  // are read from a body of 12.
  if (!r.ok()) return 1;
  uint8_t* data = reinterpret_cast<uint8_t*>(p_msg + 1) + 6;
  // Matches only at the start of the data and in capitals. The unit gets its answer directly (2 +
  // 5 + 2 = 9 characters), and the whole mail is dropped, so the framework does not see the
  // command.
  if (bytes.size() >= 7 && std::memcmp(bytes.data(), "AT+BVRA", 7) == 0) {
    AGA_DEBUG("AT+BVRA not supported.");
    bta_ag_ci_rx_write(ag_handle, "\r\nERROR\r\n", 9);
    return 1;
  }
  uint32_t dh;
  bool flow_off = false;
  int unit = -1;
  BD_ADDR peer;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(ag_handle);
    if (p == nullptr) {
      AGA_ERROR("Unable to find conn info for ag_handle %d", ag_handle);
      return 1;
    }
    // Index and address are copied out here because the entry may not be used once g_mu is
    // released.
    if (btapp_ag_dualhf_cb.bound >= 2 && p->rf_chan != -1) {
      unit = entry_index(p);
      bdcpy(peer, p->bd_addr);
    }
  }
  if (unit >= 0) {
    // Two units: line by line, what the router answers itself never reaches
    // the framework; the other lines go on, in order.
    bool slc_up = false;
    uint16_t keep = 0;
    {
      std::lock_guard<std::mutex> rl(g_router_mu);
      tBTAPP_AT_CB& cb = btapp_at_cb[unit];
      const uint8_t was = cb.slc_complete;
      uint16_t start = 0;
      // A line ends at a carriage return, which belongs to it, or at the end of the data. In
      // "ATA\rATH\r" the lines are bytes 0 to 3 and 4 to 7. If the router handles the first, the
      // second moves to the front and keep becomes 4.
      for (uint16_t i = 0; i < n; ++i) {
        if (data[i] != '\r' && i + 1 != n) continue;
        const uint16_t len = static_cast<uint16_t>(i + 1 - start);
        btapp_at_parse(&cb, reinterpret_cast<const char*>(data + start), len);
        if (!cb.handled) {
          // Source and target can overlap, hence memmove. keep never passes start, so no line that
          // is still to be parsed gets overwritten.
          std::memmove(data + keep, data + start, len);
          keep = static_cast<uint16_t>(keep + len);
        }
        start = static_cast<uint16_t>(i + 1);
      }
      // True only on the step from not complete to complete within this mail, so the signal below
      // is not repeated for later lines.
      slc_up = !was && cb.slc_complete;
    }
    if (slc_up) btapp_ag_dualhf_notify_slc_up(peer);
    n = keep;
    if (n == 0) return 1;
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Looked up again: g_mu was free while the router worked, and the connection may have closed.
    tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(ag_handle);
    if (p == nullptr) return 1;
    if (p->dhandle == BTAPP_AG_NO_DATA) {
      AGA_DEBUG("Data channel not up yet. Enqueuing... handle is %d", ag_handle);
      // The mail keeps its header; the bytes are what counts against the bound.
      p_msg->offset = 6;
      p_msg->len = n;
      GKI_enqueue(&p->out_q, p_msg);
      p->out_q_bytes += n;
      // The mail that crosses the bound is still kept; the peer is only told to stop. flowed_off
      // prevents a second call until ag_send_tx_write_data has emptied the queue or the entry is
      // bound afresh.
      if (p->out_q_bytes > BTAPP_AG_OUTQ_MAX && !p->flowed_off) {
        p->flowed_off = 1;
        flow_off = true;
      }
      dh = BTAPP_AG_NO_DATA;
    } else {
      dh = p->dhandle;
    }
  }
  if (dh == BTAPP_AG_NO_DATA) {
    if (flow_off) {
      AGA_WARNING("btapp_ag: data channel not up, %u bytes held: peer flowed off", BTAPP_AG_OUTQ_MAX);
      bta_ag_ci_rx_flow(ag_handle, FALSE);
    }
    return 0;
  }
  AGA_DEBUG("%s calling HVP_IF_SendData dhandle=0x%x", __func__, dh);
  HVP_IF_SendData(static_cast<int>(dh), data, static_cast<int>(n));
  return 1;
}

// Makes the link active and sets its idle timeout to 0 before asking the module to close. The
// address is copied under g_mu, and the three calls run without it.
void btapp_ag_exit_sniff_and_close(uint16_t ag_handle) {
  AGA_EVENT("exit sniff and close for ag hdl %d", ag_handle);
  BD_ADDR peer;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(ag_handle);
    if (p == nullptr) {
      AGA_ERROR("conn info not found for ag hdl %d", ag_handle);
      return;
    }
    bdcpy(peer, p->bd_addr);
  }
  bta_dm_pm_active(peer);
  L2CA_SetIdleTimeoutByBdAddr(peer, 0);
  BTA_AgClose(ag_handle);
}

// Declared early because btapp_ag_on_close_evt replays a saved request through it.
void handle_connect_req(const uint8_t* params, uint16_t len);

void btapp_ag_handle_outgoing_connection_failure(uint16_t ag_handle) {
  AGA_DEBUG("Unable to open connection to headset (ag_handle=%i)", ag_handle);
  bool rsp = false;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(ag_handle);
    if (p != nullptr && p->rf_chan != -1) {
      // Must be read before the unbind lowers the count. With bound at 1 this was the sole
      // connection and the framework gets a failure answer; with 2 the other unit is still using
      // the framework's connection, so no answer is sent.
      rsp = btapp_ag_dualhf_cb.bound < 2;
      unbind_skt_to_handle(p);
    }
  }
  if (rsp) HVPIF_AG_ConnectRsp(btapp_ag_hvpif_chdl, 3, 0);
}

// Sorts an open event into an outgoing connection the framework asked for or an incoming one. The
// decision and the table changes are made under g_mu and noted in what; the bridge and module
// calls follow once the lock is free.
void btapp_ag_on_open_evt(uint16_t handle, const BD_ADDR peer, uint8_t service_id, uint8_t status) {
  AGA_DEBUG("%s: status=%i", __func__, status);
  if (status != BTA_AG_SUCCESS) {
    btapp_ag_handle_outgoing_connection_failure(handle);
    return;
  }
  int chdl = -1;
  int32_t chan = -1;
  enum What { NONE, OUT_OK, OUT_DUAL, OUT_CANCEL, IN_OK, IN_DUAL, IN_NONE } what = NONE;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(handle);
    if (p != nullptr && p->rf_chan != -1 && p->is_outgoing) {
      // The bound request must fit both the peer and the service: channels 30 and 31 belong to
      // HFP, 8 and 9 to HSP. A request on channel 9 that opens as HFP does not fit, so it is
      // cancelled and the open is treated as incoming.
      bool fits = true;
      if (service_id == BTA_AG_HFP_SERVICE_ID) fits = p->rf_chan == 30 || p->rf_chan == 31;
      if (service_id == BTA_AG_HSP_SERVICE_ID) fits = p->rf_chan == 8 || p->rf_chan == 9;
      if (bdcmp(p->bd_addr, peer) == 0 && fits) {
        p->service_id = service_id;
        chan = p->rf_chan;
        what = OUT_OK;
        if (btapp_ag_dualhf_cb.bound >= 2) {
          // The second unit talks to the framework over the first one's channel.
          if (const tBTAPP_AG_CONN_INFO* o = other_bound(p)) p->dhandle = o->dhandle;
          what = OUT_DUAL;
        }
        sync_router();
      } else {
        AGA_DEBUG("Cancelling outgoing connection on handle %i", handle);
        what = OUT_CANCEL;
      }
    }
  }
  if (what == OUT_DUAL) {
    send_notify_app(peer, 1);
    ag_send_tx_write_data(handle);
    return;
  }
  if (what == OUT_OK) {
    AGA_DEBUG("Calling HVP_IF_SetupListener. rf_chan=%i", chan);
    // The listener is set up before the framework hears that the connection is up.
    HVP_IF_SetupListener(btapp_ag_hvpif_chdl, SUB_AG, chan);
    AGA_DEBUG("Notifying hvp-f that ag connection is up. ag_handle=%i, chdl=0x%x", handle, btapp_ag_hvpif_chdl);
    HVPIF_AG_ConnectRsp(btapp_ag_hvpif_chdl, 0, 0);
    return;
  }
  // Does not return: the cancel unbinds the entry, and only then can bind_skt_to_handle below give
  // the same entry to the incoming connection.
  if (what == OUT_CANCEL) btapp_ag_handle_outgoing_connection_failure(handle);
  AGA_DEBUG("Incoming connection for ag_handle %i", handle);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    const int slot = service_id == BTA_AG_HFP_SERVICE_ID ? 0 : 1;
    tBTAPP_AG_LISTENER_INFO& l = btapp_ag_listener_info_tbl[slot];
    tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(handle);
    // The bind stands last so that it runs only if the listener exists and is free; otherwise the
    // entry would stay bound to a connection that is about to be closed.
    if (l.rf_chan == -1 || l.in_use || p == nullptr || !bind_skt_to_handle(p, peer, l.rf_chan)) {
      what = IN_NONE;
    } else {
      AGA_DEBUG("Using %s listener handle for incoming hs connection (chdl=0x%x, rfchan=%i, ag_handle=%i)",
                slot == 0 ? "HFP" : "HSP", l.chdl, l.rf_chan, handle);
      // Blocks the listener for further connections until btapp_ag_on_close_evt finds it by this
      // handle.
      l.in_use = 1;
      l.ag_handle = handle;
      bdcpy(l.bd_addr, peer);
      p->is_outgoing = 0;
      p->service_id = service_id;
      chdl = l.chdl;
      chan = l.rf_chan;
      what = IN_OK;
      if (btapp_ag_dualhf_cb.bound >= 2) {
        // Shares the first unit's data channel. If that one has none yet, the entry stays without
        // one and HVPIF_DATA_CHAN_IND fills it in.
        if (const tBTAPP_AG_CONN_INFO* o = other_bound(p)) p->dhandle = o->dhandle;
        what = IN_DUAL;
      }
      sync_router();
    }
  }
  if (what == IN_NONE) {
    AGA_ERROR("Error: unable to find available listener for incoming hs connection. Closing connection...");
    btapp_ag_exit_sniff_and_close(handle);
    return;
  }
  AGA_DEBUG("Calling HVPIF_AG_ConnectInd. rf_chan=%i", chan);
  AGA_DEBUG("    BD_ADDR=%02x:%02x:%02x:%02x:%02x:%02x", peer[0], peer[1], peer[2], peer[3], peer[4], peer[5]);
  // The framework already has its connection, so the second unit is announced by a signal instead
  // of a connect indication, and anything queued goes out on the shared channel.
  if (what == IN_DUAL) {
    send_notify_app(peer, 1);
    ag_send_tx_write_data(handle);
    return;
  }
  HVPIF_AG_ConnectInd(chdl, peer, static_cast<uint16_t>(chan));
}

void btapp_ag_on_close_evt(uint16_t handle) {
  int32_t chan;
  bool requested;
  uint32_t dh;
  bool replay = false;
  uint8_t req[8];
  {
    std::lock_guard<std::mutex> lk(g_mu);
    tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(handle);
    // An entry that is already unbound ends here. This is the case after
    // btapp_ag_on_skt_disconnect, which unbinds first, so those closes are not reported to the
    // framework.
    if (p == nullptr || p->rf_chan == -1) {
      AGA_ERROR("%s: error: unable to find chdl for ag_handle %i.", __func__, handle);
      return;
    }
    AGA_DEBUG("%s: ag_handle %i closed. Clean up chnd=0x%x dhnd=0x%x", __func__, handle, btapp_ag_hvpif_chdl,
              p->dhandle);
    if (!p->is_outgoing) {
      bool found = false;
      for (auto& l : btapp_ag_listener_info_tbl) {
        if (l.in_use && l.ag_handle == handle) {
          l.in_use = 0;
          found = true;
        }
      }
      if (!found) AGA_ERROR("%s: error: could not find listener_info for ag_handle %i", __func__, handle);
    }
    // These values are copied now because unbinding resets rf_chan and dhandle.
    chan = p->rf_chan;
    requested = p->disc_requested != 0;
    p->disc_requested = 0;
    dh = p->dhandle;
    // A data channel the other unit still uses stays.
    if (const tBTAPP_AG_CONN_INFO* o = other_bound(p)) {
      if (o->dhandle == dh) dh = BTAPP_AG_NO_DATA;
    }
    unbind_skt_to_handle(p);
    // The entry just freed makes room for the saved request. It is taken out under the lock and
    // the flag cleared before the replay, so handle_connect_req is able to save it again if need
    // be.
    if (pending_req_set) {
      std::memcpy(req, pending_req, sizeof(req));
      pending_req_set = false;
      replay = true;
    }
  }
  // A close the framework asked for is answered with a response. Any other close is an indication,
  // and the data channel is then taken down too, unless the other unit shares it.
  if (requested) {
    HVPIF_AG_DisconnectRsp(btapp_ag_hvpif_chdl, static_cast<uint16_t>(chan));
  } else {
    HVPIF_AG_DisconnectInd(btapp_ag_hvpif_chdl, static_cast<uint16_t>(chan));
    if (dh != BTAPP_AG_NO_DATA) HVP_IF_DisconnectDatapath(static_cast<int>(dh));
  }
  // Comes after the close report and without g_mu, which handle_connect_req takes itself.
  if (replay) handle_connect_req(req, sizeof(req));
}

// Binds the request to the first registered, unbound entry and opens the connection. With none
// free, the request is saved without an answer, or refused with code 3 if one is saved already.
// Channel bytes 1E 00 give 30.
void handle_connect_req(const uint8_t* params, uint16_t len) {
  hvp::ByteReader r(params, len);
  BD_ADDR bda;
  r.bytes_reversed(bda, 6);
  const uint16_t chan = r.u16le();
  if (!r.ok()) return;
  AGA_DEBUG("\tReceived AG config :: rf_chan %d", chan);
  uint16_t handle = 0;
  enum { BOUND, SAVED, REFUSED } what;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    tBTAPP_AG_CONN_INFO* p = nullptr;
    for (auto& c : btapp_ag_conn_info_tbl) {
      if (p == nullptr && c.ag_handle != BTA_AG_HANDLE_ALL && c.rf_chan == -1) p = &c;
    }
    if (p != nullptr && bind_skt_to_handle(p, bda, chan)) {
      p->is_outgoing = 1;
      handle = p->ag_handle;
      what = BOUND;
    } else if (!pending_req_set) {
      // Copies a full 8 bytes; the reader's check above has proved that many are there.
      std::memcpy(pending_req, params, sizeof(pending_req));
      pending_req_set = true;
      what = SAVED;
    } else {
      what = REFUSED;
    }
  }
  if (what == BOUND) {
    AGA_DEBUG("btapp_ag: binding skt_fd 0x%x to ag_handle %i", chan, handle);
    // The framework's request gets the servers' security, not none.
    BTA_AgOpen(handle, bda, kAgSecMask, BTA_HSP_SERVICE_MASK | BTA_HFP_SERVICE_MASK);
  } else if (what == REFUSED) {
    AGA_ERROR("btapp_ag: no available ag_handle to bind skt_fd 0x%x", chan);
    HVPIF_AG_ConnectRsp(btapp_ag_hvpif_chdl, 3, 0);
  }
}

// ---- call-outs (protocol task) ----------------------------------------------

void co_init() {
  const tKSN_APPL_CFG& cfg = ksn_appl_cfg;
  hvp_log_print(HVP_LOG_INFO, "BTA_AG_CO: ", "bta_ag_co_init: ag_voice_settings = %d", cfg.voice_setting);
  BTM_WriteVoiceSettings(cfg.voice_setting);
  // Bytes 0 and 2 are fixed at 0, and the three configured values land in bytes 1, 3 and 4.
  const uint8_t sco_pcm[5] = {0, cfg.sco_pcm[0], 0, cfg.sco_pcm[1], cfg.sco_pcm[2]};
  hvp_log_print(HVP_LOG_INFO, "BTA_AG_CO: ", "bta_ag_co_init: ag_vsc_sco_pcm(%p) = {%d, %d, %d, %d, %d}",
                static_cast<const void*>(sco_pcm), sco_pcm[0], sco_pcm[1], sco_pcm[2], sco_pcm[3], sco_pcm[4]);
  // 0xFC00 is the HCI vendor command group, so the opcode is 0xFC1C. A failure is only logged, and
  // the PCM configuration below is still sent.
  tBTM_STATUS rc = BTM_VendorSpecificCommand(0xFC00 | 0x1C, 5, sco_pcm, nullptr);
  if (rc != 0) {
    hvp_log_print(HVP_LOG_ERROR, "BTA_AG_CO: ", "bta_ag_co_init: Failed to set SCO PCM interface, rc = %d", rc);
    hvp_log_print(HVP_LOG_ERROR, "BTA_AG_CO: ", "    ag_vsc_sco_pcm = {%d, %d, %d, %d, %d}", sco_pcm[0], sco_pcm[1],
                  sco_pcm[2], sco_pcm[3], sco_pcm[4]);
  }
  const uint8_t* pc = cfg.pcm_config;
  hvp_log_print(HVP_LOG_INFO, "BTA_AG_CO: ", "bta_ag_co_init: ag_vsc_pcm_config(%p) = {%d, %d, %d, %d, %d}",
                static_cast<const void*>(pc), pc[0], pc[1], pc[2], pc[3], pc[4]);
  rc = BTM_VendorSpecificCommand(0xFC00 | 0x1E, 5, pc, nullptr);
  if (rc != 0) {
    hvp_log_print(HVP_LOG_ERROR, "BTA_AG_CO: ", "bta_ag_co_init: Failed to set PCM interface configuration, rc = %d", rc);
    hvp_log_print(HVP_LOG_ERROR, "BTA_AG_CO: ", "    ag_vsc_pcm_config = {%d, %d, %d, %d, %d}", pc[0], pc[1], pc[2],
                  pc[3], pc[4]);
  }
}

// Copies the unit's bytes into a mail for the application task, where btapp_ag_on_tx_data reads
// them. If no buffer is available, the data is dropped with a warning.
void co_tx_write(uint16_t handle, const uint8_t* p_data, uint16_t len) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len + 15)));
  if (p == nullptr) {
    AGA_WARNING("bta_ag_co_tx_write( handle: %d, len: %d ) NO GKI BUFFER!", handle, len);
    return;
  }
  p->event = BTAPP_AG_MAIL_EVT;
  p->layer_specific = BTAPP_AG_TX_DATA_EVT;
  p->offset = 0;
  // Six header bytes, the text and one spare byte. The receiver goes by the length in d[4] and
  // d[5], so the spare byte is not taken for text.
  p->len = static_cast<uint16_t>(len + 7);
  uint8_t* d = reinterpret_cast<uint8_t*>(p + 1);
  d[0] = static_cast<uint8_t>(handle);
  d[1] = static_cast<uint8_t>(handle >> 8);
  d[2] = 0xFF;
  d[3] = 0;
  d[4] = static_cast<uint8_t>(len);
  d[5] = static_cast<uint8_t>(len >> 8);
  std::memcpy(d + 6, p_data, len);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void co_data_open(uint16_t handle, uint8_t service) { AGA_DEBUG("bta_ag_co_data_open handle:%d service:%d", handle, service); }
void co_data_close(uint16_t handle) { AGA_DEBUG("bta_ag_co_data_close handle:%d", handle); }
void co_audio_state(uint16_t handle, uint8_t, uint8_t state) {
  if (state == BTA_AG_CO_AUD_STATE_OFF_XFER) {
    AGA_DEBUG("bta_ag_co_audio_state: handle %d, Closed (XFERRING)", handle);
  } else {
    AGA_DEBUG("bta_ag_co_audio_state: handle %d, state %d", handle, state);
  }
}

constexpr tBTA_AG_CO_IF kCoIf = {co_init, co_tx_write, co_data_open, co_data_close, co_audio_state};

// Carries an event to BTAPP_AgHandleEvents: layer_specific holds the event number, and the body
// has to begin with the handle, low byte first, and the application id. If no buffer is available,
// nothing is posted.
void send_mail(uint16_t event, const uint8_t* body, uint16_t len) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + len)));
  if (p == nullptr) return;
  p->event = BTAPP_AG_MAIL_EVT;
  p->layer_specific = event;
  p->offset = 0;
  p->len = len;
  std::memcpy(p + 1, body, len);
  GKI_send_msg(APPL_TASK, TASK_MBOX_0, p);
}

void hdr_mail(uint16_t event, const tBTA_AG_HDR& h) {
  const uint8_t b[4] = {static_cast<uint8_t>(h.handle), static_cast<uint8_t>(h.handle >> 8), h.app_id, 0};
  send_mail(event, b, sizeof(b));
}

// Posted to the protocol task: the module is enabled and registered there.
void enable_job(const uint8_t*, uint16_t) {
  const char* names[2] = {"Headset Gateway", "Handsfree Gateway"};
  // Without three-way support the mask is 0x101E2; the configuration adds one more bit.
  const tBTA_AG_FEAT features = kAgFeatures | kAgFeaturesHigh | (ksn_appl_cfg.three_way_support ? uint32_t{BTA_AG_FEAT_3WAY} : 0u);
  AGA_DEBUG("%s: features=0x%x", "btapp_ag_enable", features);
  // The call-outs go in before the module is enabled, so they are in place when it starts to use
  // them.
  bta_ag_co_install(&kCoIf);
  BTA_AgEnable(BTA_AG_PASS_THROUGH, btui_ag_cback);
  BTA_AgRegister(BTA_HSP_SERVICE_MASK | BTA_HFP_SERVICE_MASK, kAgSecMask, features, names, 0);
}

}  // namespace

// Module events on the protocol task. Registration and the service-level connection are dealt with
// here; open, close and audio events are posted as mail, so their longer handling runs in the
// application task, in one mailbox with the AT data.
void btui_ag_cback(uint8_t event, tBTA_AG* p_data) {
  AGA_DEBUG("btui_ag_cback( Event %d )", event);
  switch (event) {
    case BTA_AG_ENABLE_EVT:
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_ag_cb.enabled = 1;
      }
      hvp_av_sco_status(0);
      break;
    case BTA_AG_REGISTER_EVT: {
      AGA_DEBUG("btui_ag_cback( BTA_AG_REGISTER_EVT:: handle:%d app_id:%d )", p_data->hdr.handle, p_data->hdr.app_id);
      std::lock_guard<std::mutex> lk(g_mu);
      const uint8_t app = p_data->hdr.app_id;
      // The application id is used as the table index, so an id beyond the table is ignored.
      if (app >= BTAPP_AG_NUM_CONN) break;
      // The handle of application 0 serves the calls that name no connection: volume, voice
      // recognition, btapp_ag_connect_device and btapp_ag_disable.
      if (app == 0) btui_ag_cb.handle = p_data->hdr.handle;
      tBTAPP_AG_CONN_INFO& c = btapp_ag_conn_info_tbl[app];
      free_queue(&c);
      c.ag_handle = p_data->hdr.handle;
      c.rf_chan = -1;
      c.sco_up = 0;
      c.app_id = p_data->hdr.app_id;
      c.is_outgoing = 0;
      c.disc_requested = 0;
      c.dhandle = BTAPP_AG_NO_DATA;
      break;
    }
    case BTA_AG_OPEN_EVT: {
      const tBTA_AG_OPEN& o = p_data->open;
      AGA_DEBUG("btui_ag_cback( handle:%d app_id:%d service_id:%d status:%d )", o.hdr.handle, o.hdr.app_id,
                o.service_id, o.status);
      // Twelve bytes: handle in 0 and 1, application id in 2, pad in 3, address in 4 to 9, service
      // in 10, status in 11. BTAPP_AgHandleEvents reads them back in this order, so both ends must
      // change together.
      uint8_t b[12] = {static_cast<uint8_t>(o.hdr.handle), static_cast<uint8_t>(o.hdr.handle >> 8), o.hdr.app_id, 0};
      std::memcpy(b + 4, o.bd_addr, 6);
      b[10] = o.service_id;
      b[11] = o.status;
      send_mail(BTA_AG_OPEN_EVT, b, sizeof(b));
      break;
    }
    case BTA_AG_CLOSE_EVT:
      AGA_DEBUG("  handle:%d app_id:%d", p_data->hdr.handle, p_data->hdr.app_id);
      hdr_mail(event, p_data->hdr);
      break;
    case BTA_AG_CONN_EVT: {
      AGA_DEBUG("btui_ag_cback( BTA_AG_CONN_EVT::handle:%d app_id:%d features:0x%x )", p_data->conn.hdr.handle,
                p_data->conn.hdr.app_id, p_data->conn.peer_feat);
      bool audio = false;
      uint16_t h = 0;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_ag_cb.peer_features = p_data->conn.peer_feat;
        if (btui_ag_cb.audio_on_connect && !btui_ag_cb.audio_on_connect_sent) {
          // Marked as sent under the lock before the call, so a second event for the same
          // connection does not ask for audio again.
          btui_ag_cb.audio_on_connect_sent = 1;
          audio = true;
          h = btui_ag_cb.last_open_handle;
        }
      }
      if (audio) {
        AGA_WARNING("btui_ag_cback(): sending BTUI_MMI_AG_FM_OPEN");
        BTA_AgAudioOpen(h);
      }
      break;
    }
    case BTA_AG_AUDIO_OPEN_EVT:
    case BTA_AG_AUDIO_CLOSE_EVT:
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_ag_cb.audio_open = event == BTA_AG_AUDIO_OPEN_EVT;
      }
      hdr_mail(event, p_data->hdr);
      break;
    default:
      AGA_DEBUG("btui_ag_cback( unhandled event %d )", event);
      break;
  }
}

// Runs the mailed events in the application task. The result is 0 only for AT data that was queued
// with its mail; in the other cases nothing keeps the buffer.
int BTAPP_AgHandleEvents(BT_HDR* p_msg) {
  const uint16_t event = p_msg->layer_specific;
  hvp::ByteReader r(reinterpret_cast<const uint8_t*>(p_msg + 1), p_msg->len);
  const uint16_t handle = r.u16le();
  const uint8_t app_id = r.u8();
  AGA_EVENT("BTAPP_AgHandleEvents( Event %d, handle: %d, app_id: %d )", event, handle, app_id);
  switch (event) {
    case BTA_AG_OPEN_EVT: {
      r.skip(1);
      BD_ADDR peer;
      r.bytes(peer, 6);
      const uint8_t service_id = r.u8();
      const uint8_t status = r.u8();
      if (!r.ok()) return 1;
      bool on_connect;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        if (status == BTA_AG_SUCCESS) {
          btui_ag_cb.connected = 1;
          btui_ag_cb.vr_active = 0;
          btui_ag_cb.service_id = service_id;
        }
        btui_ag_cb.last_open_handle = handle;
        on_connect = btui_ag_cb.audio_on_connect != 0;
      }
      if (status != BTA_AG_SUCCESS) {
        AGA_WARNING("BTAPP_AgHandleEvents(BTA_AG_OPEN_EVT::FAILED (page timeout or protocol), status %d)", status);
      }
      hvp_av_sco_status(0);
      // A connection started with audio by btapp_ag_connect_device is not the framework's, so no
      // entry is bound and no answer sent for it.
      if (!on_connect) btapp_ag_on_open_evt(handle, peer, service_id, status);
      return 1;
    }
    case BTA_AG_CLOSE_EVT: {
      hvp_av_sco_status(0);
      bool on_connect;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        btui_ag_cb.connected = 0;
        on_connect = btui_ag_cb.audio_on_connect != 0;
        // If audio is still open, the flag survives the close and the later audio close event
        // clears it. Cleared too soon, the rest of that connection's events would count as the
        // framework's.
        if (on_connect && !btui_ag_cb.audio_open) btui_ag_cb.audio_on_connect = 0;
      }
      if (!on_connect) btapp_ag_on_close_evt(handle);
      return 1;
    }
    case BTA_AG_AUDIO_OPEN_EVT: {
      hvp_av_sco_status(1);
      bool found = false;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // The device manager's own audio: the framework did not ask for it.
        if (btui_ag_cb.audio_on_connect && btui_ag_cb.audio_on_connect_sent) return 1;
        tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(handle);
        if (p != nullptr && p->rf_chan != -1) {
          p->sco_up = 1;
          bdcpy(btapp_ag_dualhf_cb.sco_peer, p->bd_addr);
          found = true;
          sync_router();
        }
      }
      if (found) {
        HVP_IF_SendMsgNoParams(btapp_ag_sco_chdl, SUB_SCO, HVPIF_CONNECT_RSP);
      } else {
        AGA_DEBUG("%s: No conn_info found for ag_handle %i", "btapp_ag_on_sco_open_evt", handle);
      }
      return 1;
    }
    case BTA_AG_AUDIO_CLOSE_EVT: {
      btapp_ag_disable_vr(app_id);
      hvp_av_sco_status(0);
      bool found = false;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // rf_chan is not checked, as it is for the audio open: the connection may have been
        // unbound before its audio closed.
        tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(handle);
        if (p != nullptr) {
          p->sco_up = 0;
          found = true;
          sync_router();
        }
        // A connection with audio that closed before its audio: the next
        // connection is the framework's again.
        if (!btui_ag_cb.connected) btui_ag_cb.audio_on_connect = 0;
      }
      if (found) {
        HVP_IF_SendMsgNoParams(btapp_ag_sco_chdl, SUB_SCO, HVPIF_DISCONNECT_IND);
      } else {
        AGA_ERROR("%s: error: unable to find conn info for ag_handle %i.", "btapp_ag_on_sco_close_evt", handle);
      }
      return 1;
    }
    case BTAPP_AG_TX_DATA_EVT:
      return btapp_ag_on_tx_data(handle, p_msg);
    default:
      AGA_WARNING("BTAPP_AgHandleEvents( unhandled event %d )", event);
      return 1;
  }
}

void btapp_ag_on_rx_ctrl(int chdl, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  AGA_DEBUG("btapp_ag_on_rx_ctrl( hdl=%i msg id=%i )", chdl, msg_id);
  hvp::ByteReader r(p_params, len);
  switch (msg_id) {
    case HVPIF_CONNECT_REQ:
      // Six address bytes and two for the channel; a shorter request is ignored.
      if (len >= 8) handle_connect_req(p_params, 8);
      break;
    case HVPIF_DISCONNECT_REQ: {
      AGA_DEBUG("Received HVPIF_DISCONNECT_REQ :: chdl=0x%x", chdl);
      uint16_t handle = 0;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // With one unit the first bound entry is meant. With two, the request must name the unit
        // by address after two leading bytes; if it is too short, no entry is chosen and only an
        // error is logged.
        tBTAPP_AG_CONN_INFO* p = get_active_conn_info();
        if (btapp_ag_dualhf_cb.bound >= 2) {
          r.skip(2);
          BD_ADDR bda;
          r.bytes_reversed(bda, 6);
          p = r.ok() ? bda_to_conn_info(bda) : nullptr;
        }
        if (p != nullptr) {
          // Remembered for btapp_ag_on_close_evt, which then sends a response instead of an
          // indication.
          p->disc_requested = 1;
          handle = p->ag_handle;
        }
      }
      if (handle == 0) {
        AGA_ERROR("\tCould not find conn_info for chdl=0x%x", chdl);
      } else {
        btapp_ag_exit_sniff_and_close(handle);
      }
      break;
    }
    case HVPIF_LISTEN_REQ: {
      r.skip(6);
      const uint16_t chan = r.u16le();
      if (!r.ok()) break;
      AGA_DEBUG("\tReceived listen req :: chdl=%x rf_chan %d", chdl, chan);
      bool stored = false;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        for (int i = 0; i < BTAPP_AG_NUM_LISTENER && !stored; ++i) {
          tBTAPP_AG_LISTENER_INFO& l = btapp_ag_listener_info_tbl[i];
          // The first free slot is taken, so the order of these requests decides which service a
          // slot stands for.
          if (l.rf_chan == -1) {
            l = tBTAPP_AG_LISTENER_INFO{chdl, chan, 0, {}, 0};
            stored = true;
            AGA_DEBUG("Stored listener handle 0x%x rfcomm_chan %i (listener idx=%i)", chdl, chan, i);
          }
        }
      }
      if (!stored) AGA_ERROR("Error: unable to store listener handle 0x%x rfcomm_chan %i", chdl, chan);
      BTA_DmSetVisibility(0, 1);
      break;
    }
    case HVPIF_DATA_CHAN_IND: {
      r.u16le();
      const uint32_t dh = r.u32le();
      if (!r.ok()) break;
      AGA_DEBUG("\tReceived HVPIF_DATA_CHAN_IND :: chdl=0x%x dhdl 0x%x", chdl, dh);
      // Handles are collected under g_mu and their queues sent afterwards, because
      // ag_send_tx_write_data takes the lock itself. 0 marks entries that did not get the channel.
      uint16_t handles[BTAPP_AG_NUM_CONN] = {};
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // The first bound unit's channel; a second unit still without one shares it.
        bool first = true;
        for (int i = 0; i < BTAPP_AG_NUM_CONN; ++i) {
          tBTAPP_AG_CONN_INFO& c = btapp_ag_conn_info_tbl[i];
          if (c.rf_chan == -1) continue;
          // The first bound entry takes the new channel even if it had one; a later entry takes it
          // only if it has none. With channel 5 in entry 0, none in entry 1 and a new channel 7,
          // both end up with 7.
          if (first || c.dhandle == BTAPP_AG_NO_DATA) {
            c.dhandle = dh;
            handles[i] = c.ag_handle;
          }
          first = false;
        }
      }
      bool any = false;
      for (uint16_t h : handles) {
        if (h == 0) continue;
        any = true;
        ag_send_tx_write_data(h);
      }
      if (!any) AGA_ERROR("Unable to find conn info for hvp-if chdl %x", chdl);
      break;
    }
    case HVPIF_CONNECT_IND_ACK: {
      BD_ADDR bda;
      // The address comes in the stack's byte order here, whereas the connect, disconnect and SLC
      // messages carry it reversed.
      r.bytes(bda, 6);
      const uint16_t sub_port = r.u16le();
      if (!r.ok()) break;
      uint16_t handle = 0;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        if (tBTAPP_AG_CONN_INFO* p = bda_to_conn_info(bda)) handle = p->ag_handle;
      }
      if (handle == 0) {
        AGA_DEBUG("HVPIF_CONNECT_IND_ACK : Couldn't find conn info");
        break;
      }
      int fd = -1;
      HVP_IF_ConnectDatapath(btapp_ag_hvpif_chdl, &fd, SUB_AG, sub_port);
      AGA_DEBUG("HVP_IF_ConnectDatapath returned with dhdl=0x%x", fd);
      {
        std::lock_guard<std::mutex> lk(g_mu);
        // Looked up again because the channel was opened without g_mu and the connection may have
        // gone. On a failed open the entry keeps the data channel value it had.
        tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(handle);
        if (p != nullptr && p->rf_chan != -1 && fd >= 0) p->dhandle = static_cast<uint32_t>(fd);
      }
      ag_send_tx_write_data(handle);
      break;
    }
    case HVPIF_NOTIFY_SLC_ESTABLISHED: {
      BD_ADDR bda;
      r.bytes_reversed(bda, 6);
      if (!r.ok()) break;
      uint16_t handle = 0;
      {
        std::lock_guard<std::mutex> lk(g_mu);
        if (tBTAPP_AG_CONN_INFO* p = bda_to_conn_info(bda)) handle = p->ag_handle;
      }
      if (handle == 0) {
        AGA_DEBUG("HVPIF_NOTIFY_SLC_ESTABLISHED : Couldn't find conn info");
      } else {
        AGA_DEBUG("%s: Successfully Notified!", __func__);
        bta_ag_ci_slc_ready(handle);
      }
      break;
    }
    default:
      break;
  }
}

// Brings the framework's bytes to a unit. With one unit on the channel they go straight to it;
// with two, the router sees them first and the first bound unit is the fallback target.
void btapp_ag_on_rx_data(int dhdl, const uint8_t* p_data, int len) {
  uint16_t handle = BTA_AG_HANDLE_ALL;
  int sharing = 0;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    for (auto& c : btapp_ag_conn_info_tbl) {
      if (c.rf_chan != -1 && c.dhandle == static_cast<uint32_t>(dhdl)) {
        if (handle == BTA_AG_HANDLE_ALL) handle = c.ag_handle;
        ++sharing;
      }
    }
  }
  if (len > 0 && handle != BTA_AG_HANDLE_ALL && sharing >= 2) {
    // Two units on the channel: the router copies results to the units that
    // asked for them; any other answer goes to the unit the call is with.
    const uint16_t n = static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len);
    bool handled;
    int16_t routed;
    {
      std::lock_guard<std::mutex> rl(g_router_mu);
      btapp_at_fw_cb.from_unit = 0;
      btapp_at_parse(&btapp_at_fw_cb, reinterpret_cast<const char*>(p_data), n);
      handled = btapp_at_fw_cb.handled != 0;
      routed = btapp_ag_router.routed_handle;
    }
    // The router has already passed the result on, so writing it here would deliver it twice.
    if (handled) return;
    if (routed != -1) {
      // g_router_mu has been released by now, as the lock order does not allow g_mu to be taken
      // under it. The routed unit is used only if it is still bound and on this very channel.
      std::lock_guard<std::mutex> lk(g_mu);
      const tBTAPP_AG_CONN_INFO* p = handle_to_conn_info(static_cast<uint16_t>(routed));
      if (p != nullptr && p->rf_chan != -1 && p->dhandle == static_cast<uint32_t>(dhdl)) handle = p->ag_handle;
    }
    bta_ag_ci_rx_write(handle, reinterpret_cast<const char*>(p_data), n);
    return;
  }
  if (len > 0 && handle != BTA_AG_HANDLE_ALL) {
    bta_ag_ci_rx_write(handle, reinterpret_cast<const char*>(p_data), static_cast<uint16_t>(len > 0xFFFF ? 0xFFFF : len));
  }
}

void btapp_ag_on_rx_sco_ctrl(int chdl, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  AGA_DEBUG("%s: chdl=%i msg id=%i", __func__, chdl, msg_id);
  uint16_t handle = 0;
  bool up = false;
  if (msg_id == HVPIF_CONNECT_REQ) {
    {
      std::lock_guard<std::mutex> lk(g_mu);
      // The default for one unit. With two, a readable address decides, and an unknown one leaves
      // no entry; a request too short for an address keeps the first bound unit.
      tBTAPP_AG_CONN_INFO* p = get_active_conn_info();
      if (btapp_ag_dualhf_cb.bound >= 2) {
        // Two units: the request names the one whose audio it wants.
        hvp::ByteReader r(p_params, len);
        BD_ADDR bda;
        r.bytes_reversed(bda, 6);
        if (r.ok()) p = bda_to_conn_info(bda);
      }
      if (p != nullptr) {
        handle = p->ag_handle;
        up = p->sco_up != 0;
      }
    }
    if (handle == 0) {
      AGA_ERROR("%s: unable to find active connection for this bdaddr", __func__);
    } else if (up) {
      AGA_DEBUG("%s: Sco is already up. Notifying hvp-f. ag_handle=%i, sco shdl=0x%x", __func__, handle, btapp_ag_sco_chdl);
      // Audio that is already up causes no new open event, so the answer is sent here. Otherwise
      // it follows from BTA_AG_AUDIO_OPEN_EVT in BTAPP_AgHandleEvents.
      HVP_IF_SendMsgNoParams(btapp_ag_sco_chdl, SUB_SCO, HVPIF_CONNECT_RSP);
    } else {
      AGA_DEBUG("Role already master");
      BTA_AgAudioOpen(handle);
    }
  } else if (msg_id == HVPIF_DISCONNECT_REQ) {
    AGA_DEBUG("\tReceived HVPIF_DISCONNECT_REQ :: sco chdl=0x%x", chdl);
    {
      std::lock_guard<std::mutex> lk(g_mu);
      for (auto& c : btapp_ag_conn_info_tbl) {
        // The loop does not stop at a match: if two bound units had audio up, the later entry's
        // audio would be closed.
        if (c.rf_chan != -1 && c.sco_up) handle = c.ag_handle;
      }
    }
    if (handle == 0) {
      AGA_ERROR("\tCould not find conn_info with active SCO");
    } else {
      BTA_AgAudioClose(handle);
    }
  }
}

void btapp_ag_on_rx_sco_data(int dhdl, const uint8_t*, int len) {
  AGA_DEBUG("%s: (dhdl=0x%x) received %i sco bytes from client", __func__, dhdl, len);
}

void btapp_ag_enable() {
  int h = -1;
  HVP_IF_RegisterSubSystem(&h, SUB_AG, btapp_ag_on_rx_data, btapp_ag_on_rx_ctrl);
  AGA_DEBUG("%s: HVP_IF_RegisterSubSystem called for SUB_AG. Returned handle=0x%x", __func__, h);
  {
    std::lock_guard<std::mutex> lk(g_mu);
    btapp_ag_hvpif_chdl = h;
    btui_ag_cb = {};
    for (auto& l : btapp_ag_listener_info_tbl) l = tBTAPP_AG_LISTENER_INFO{-1, -1, 0, {}, 0};
    for (auto& c : btapp_ag_conn_info_tbl) {
      // Queued buffers must be freed before the entry is overwritten, or the only pointers to them
      // would be lost.
      free_queue(&c);
      c = tBTAPP_AG_CONN_INFO{};
      // Keeps handle_connect_req from choosing this entry until the module has registered it.
      c.ag_handle = BTA_AG_HANDLE_ALL;
      c.rf_chan = -1;
      c.dhandle = BTAPP_AG_NO_DATA;
    }
    btapp_ag_dualhf_cb.bound = 0;
    btapp_ag_dualhf_cb.last_handle = -1;
    btapp_ag_dualhf_cb.routed_handle = -1;
    pending_req_set = false;
    {
      std::lock_guard<std::mutex> rl(g_router_mu);
      btapp_ag_router = tBTAPP_AG_ROUTER{{}, 0, -1};
      btapp_at_fw_cb = tBTAPP_AT_CB{};
    }
    sync_router();
  }
  int s = -1;
  HVP_IF_RegisterSubSystem(&s, SUB_SCO, btapp_ag_on_rx_sco_data, btapp_ag_on_rx_sco_ctrl);
  AGA_DEBUG("%s: HVP_IF_RegisterSubSystem called for SUB_SCO. Returned handle=0x%x", __func__, s);
  btapp_ag_sco_chdl = s;
  // The device-management discovery asks whether HSP or HFP is connected.
  static tBTAPP_DM_PEER_HOOKS dm_hooks;
  const tBTAPP_DM_PEER_HOOKS* cur = btapp_dm_get_peer_hooks();
  // After the first call the registered table is this one, and there is nothing left to do. Before
  // that, the existing hooks are copied and just one is replaced, so the others keep working.
  if (cur != &dm_hooks) {
    dm_hooks = cur != nullptr ? *cur : tBTAPP_DM_PEER_HOOKS{};
    dm_hooks.ag_service_connected = [](const BD_ADDR bd_addr, uint8_t service) {
      return btapp_ag_service_connected(bd_addr, service) != FALSE;
    };
    btapp_dm_register_peer_hooks(&dm_hooks);
  }
  // Comes last and runs in the protocol task, so the registration events find the tables already
  // reset.
  btapp_dm_post_job(BTU_TASK, enable_job, nullptr, 0);
}

void btapp_ag_disable() {
  uint16_t h;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    h = btui_ag_cb.handle;
    btui_ag_cb.enabled = 0;
  }
  BTA_AgDeregister(h);
  BTA_AgDisable();
}

void btapp_ag_disable_vr(uint8_t app_id) {
  uint16_t h = 0;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Nothing is sent unless recognition is marked active. The flag is cleared under the lock, so
    // repeated calls send one result.
    if (app_id != 0 || !btui_ag_cb.vr_active) return;
    btui_ag_cb.vr_active = 0;
    h = btui_ag_cb.handle;
  }
  AGA_DEBUG("btapp_ag_disable_vr: Sending BVRA:0 for handle %d", h);
  tBTA_AG_RES_DATA d{};
  d.state = 0;
  BTA_AgResult(h, BTA_AG_BVRA_RES, &d);
}

uint8_t btapp_ag_find_active_vr() {
  std::lock_guard<std::mutex> lk(g_mu);
  // 0 is the index of the one application; 1 means that none has recognition active.
  return btui_ag_cb.vr_active ? 0 : 1;
}

void btapp_ag_change_volume(uint8_t app_idx, BOOLEAN up, BOOLEAN speaker) {
  if (app_idx != 0) return;
  uint16_t h;
  tBTA_AG_RES_DATA d{};
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // The level stays within 0 to 15. At the limit it no longer changes, yet the result is still
    // sent: up from 15 reports 15 again.
    uint8_t& v = speaker ? btui_ag_cb.spk_vol : btui_ag_cb.mic_vol;
    if (up && v < 15) ++v;
    if (!up && v > 0) --v;
    d.num = v;
    h = btui_ag_cb.handle;
  }
  BTA_AgResult(h, speaker ? BTA_AG_SPK_RES : BTA_AG_MIC_RES, &d);
}
void btapp_ag_change_spk_volume(uint8_t app_idx, BOOLEAN up) { btapp_ag_change_volume(app_idx, up, TRUE); }
void btapp_ag_change_mic_volume(uint8_t app_idx, BOOLEAN up) { btapp_ag_change_volume(app_idx, up, FALSE); }

// Opens a connection through application 0 without binding an entry; returns 0 if one is already
// up. With audio wanted, the callback opens it once the service-level connection stands; without,
// the open event takes the path of an incoming connection.
int btapp_ag_connect_device(const BD_ADDR bd_addr, BOOLEAN audio_on_connect) {
  uint16_t h;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // One application is registered: it must be free.
    if (btui_ag_cb.connected) return 0;
    btui_ag_cb.audio_on_connect = audio_on_connect ? 1 : 0;
    btui_ag_cb.audio_on_connect_sent = 0;
    h = btui_ag_cb.handle;
  }
  BTA_AgOpen(h, bd_addr, kAgSecMask, BTA_HSP_SERVICE_MASK | BTA_HFP_SERVICE_MASK);
  return 1;
}

void btapp_ag_on_btm_role_switch_complete(const BD_ADDR bd_addr) {
  AGA_DEBUG("%s", __func__);
  uint16_t h = 0;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (tBTAPP_AG_CONN_INFO* p = bda_to_conn_info(bd_addr)) {
      h = p->ag_handle;
    } else {
      AGA_DEBUG(get_active_conn_info() != nullptr ? "Active connection does not match role switch bda"
                                                  : "No active connection");
    }
  }
  if (h != 0) BTA_AgAudioOpen(h);
}

void btapp_remove_ag_conn_attempt(const BD_ADDR bd_addr) {
  AGA_DEBUG("Check for Authentication while connecting the headse");
  uint16_t h = 0;
  {
    std::lock_guard<std::mutex> lk(g_mu);
    if (tBTAPP_AG_CONN_INFO* p = bda_to_conn_info(bd_addr)) h = p->ag_handle;
  }
  if (h != 0) {
    AGA_DEBUG("CLOSE the AG conn: ag_handle: %d", h);
    btapp_ag_exit_sniff_and_close(h);
  }
}

void btapp_ag_on_skt_disconnect() {
  uint16_t hs[BTAPP_AG_NUM_CONN] = {};
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // The framework's socket carried every unit: all of them go.
    for (int i = 0; i < BTAPP_AG_NUM_CONN; ++i) {
      tBTAPP_AG_CONN_INFO& c = btapp_ag_conn_info_tbl[i];
      if (c.rf_chan == -1) continue;
      hs[i] = c.ag_handle;
      // Unbound before the close below, so the module's close events find no bound entry and send
      // nothing to the framework. The handle is saved first for the close call.
      unbind_skt_to_handle(&c);
    }
    btapp_ag_dualhf_cb.bound = 0;
    btapp_ag_dualhf_cb.last_handle = -1;
    btapp_ag_dualhf_cb.routed_handle = -1;
  }
  for (uint16_t h : hs) {
    if (h != 0) btapp_ag_exit_sniff_and_close(h);
  }
}

// Asks for audio as if the framework had sent the request. The address is written in reverse
// because the receiver reverses it back, and the channel goes low byte first: 30 becomes 1E 00.
void btapp_ag_do_sco_switch(const tBTAPP_AG_CONN_INFO* p_conn) {
  if (p_conn == nullptr) return;
  uint8_t req[8];
  for (int i = 0; i < 6; ++i) req[i] = p_conn->bd_addr[5 - i];
  req[6] = static_cast<uint8_t>(p_conn->rf_chan);
  req[7] = static_cast<uint8_t>(static_cast<uint32_t>(p_conn->rf_chan) >> 8);
  btapp_ag_on_rx_sco_ctrl(btapp_ag_sco_chdl, HVPIF_CONNECT_REQ, req, sizeof(req));
}

void btapp_ag_set_device_default_headset(tBTUI_DEVICE_RECORD* p_rec) {
  if (p_rec == nullptr) return;
  // Clearing comes first, since p_rec may be one of these records; afterwards it is the one
  // default in the table.
  for (auto& r : btui_device_db.device) r.is_default_headset = 0;
  p_rec->is_default_headset = 1;
  btui_store_device(p_rec);
}

void btapp_ag_set_audio_device_authorized(tBTUI_DEVICE_RECORD* p_rec) {
  if (p_rec == nullptr) return;
  // The bits are added to the mask, so services that were already permitted stay so.
  p_rec->trusted_mask |= BTA_HSP_SERVICE_MASK | BTA_HFP_SERVICE_MASK;
  p_rec->is_trusted = 1;
  btui_store_device(p_rec);
  btapp_dm_sec_add_device(p_rec);
}

// The argument must point to at least six bytes.
void coredump(const uint8_t* p_val) {
  if (p_val == nullptr) return;
  for (int i = 0; i < 6; ++i) AGA_ERROR("\n val at %d is %d", i, p_val[i]);
}

BOOLEAN btapp_ag_service_connected(const BD_ADDR bd_addr, uint8_t service_id) {
  std::lock_guard<std::mutex> lk(g_mu);
  const tBTAPP_AG_CONN_INFO* p = bda_to_conn_info(bd_addr);
  return p != nullptr && p->service_id == service_id ? TRUE : FALSE;
}

const tBTA_AG_CO_IF* btapp_ag_co_table() { return &kCoIf; }

void btapp_ag_dualhf_notify_slc_up(const BD_ADDR bd_addr) {
  BD_ADDR b;
  bdcpy(b, bd_addr);
  dtun_server_send_signal(DTUN_SIG_AG_DUALHF_SLC_UP, b, BD_ADDR_LEN);
}

tBTAPP_AG_CONN_INFO btapp_ag_conn_snapshot(int idx) {
  std::lock_guard<std::mutex> lk(g_mu);
  tBTAPP_AG_CONN_INFO c = btapp_ag_conn_info_tbl[idx >= 0 && idx < BTAPP_AG_NUM_CONN ? idx : 0];
  // The copied queue header would still point at the table's buffers, so it is blanked; the caller
  // gets the byte count but no access to the buffers. An index outside the table gives entry 0.
  c.out_q = tGKI_QUEUE{};
  return c;
}
