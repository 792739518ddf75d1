/*
 * Carries FM transmitter traffic both ways between the bridge's attached clients and the
 * transmitter module. Commands enter through the control callback that the init function
 * registers; their parameters are read and checked there, and accepted ones become BTA_Fmtx calls.
 * The enable command hands the module the event callback, which packs a module event into a flat
 * byte record and sends it to a single client, the main one. The client list and main handle are
 * shared between threads, so they are touched only under the mutex.
 */
#include "adaptation/btapp/btapp_fmtx.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "adaptation/hvp-if/common/hvpif_fmtx.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "profiles/fm/bta_fmtx_api.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr const char* kTag = "HVP-BTAPP_FMTX";

// Attached clients, oldest first. The server thread changes them; the
// protocol task reads the newest when it sends an event.
std::mutex clients_mu;
int clients[HVPIF_MAX_CLIENTS];
int n_clients = 0;
// Stays -1 until the first client attaches; until then send drops events.
int fmtx_main = -1;

// Takes the handle out of the list before appending it, so a repeated attach makes no duplicate
// but moves the client to the newest place: with 3, 5, 7 in the list, attaching 3 again gives 5,
// 7, 3 and makes 3 the main client.
void attached(int handle) {
  std::lock_guard<std::mutex> lk(clients_mu);
  int k = 0;
  for (int i = 0; i < n_clients; ++i)
    if (clients[i] != handle) clients[k++] = clients[i];
  n_clients = k;
  // A full list loses its oldest entry to make room. This has to come after the duplicate removal,
  // or a client attaching again could push out another one for nothing.
  if (n_clients == HVPIF_MAX_CLIENTS) {
    std::memmove(clients, clients + 1, (HVPIF_MAX_CLIENTS - 1) * sizeof(int));
    --n_clients;
  }
  clients[n_clients++] = handle;
  fmtx_main = handle;
}

// A client that leaves hands the events to the newest one still attached.
void detached(int handle) {
  std::lock_guard<std::mutex> lk(clients_mu);
  int k = 0;
  for (int i = 0; i < n_clients; ++i)
    if (clients[i] != handle) clients[k++] = clients[i];
  n_clients = k;
  // Compaction keeps the order, so the last entry is the newest. With 3, 5, 7 and main 7, losing 7
  // makes 5 the main client, while losing 3 leaves 7 in place.
  if (fmtx_main == handle && n_clients > 0) fmtx_main = clients[n_clients - 1];
}

// Formats the caller's text first, cut to 127 characters, then wraps it in the error frame. The
// format may use at most two conversions, both for int. Returning void lets callers write it in a
// return statement, or before a comma that supplies the result.
void err(const char* fn, const char* fmt, int a = 0, int b = 0) {
  char inner[128];
  std::snprintf(inner, sizeof inner, fmt, a, b);
  HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "##### ERROR : %s:  %s #####", fn, inner);
}

// The table is indexed by the event value, so its order must follow the event enumeration; values
// from 12 up give "unknown".
const char* evt_name(tBTA_FMTX_EVT e) {
  static constexpr const char* kNames[] = {
      "BTA_FMTX_ENABLE_EVT", "BTA_FMTX_DISABLE_EVT",  "BTA_FMTX_POWER_EVT",    "BTA_FMTX_SET_FREQ_EVT",
      "BTA_FMTX_CFG_EVT",    "BTA_FMTX_MUTE_EVT",     "BTA_FMTX_INTF_EVT",     "BTA_FMTX_BCHNL_EVT",
      "BTA_FMTX_RDS_INIT_EVT", "BTA_FMTX_RDS_UPD_EVT", "BTA_FMTX_RDS_CMPL_EVT", "BTA_FMTX_CHIRP_EVT"};
  return e < 12 ? kNames[e] : "unknown";
}

// Copies the handle under the lock and sends after releasing it, so attaching and detaching never
// wait for a send to finish.
void send(uint16_t id, const uint8_t* rec, size_t len) {
  int h;
  {
    std::lock_guard<std::mutex> lk(clients_mu);
    h = fmtx_main;
  }
  if (h < 0) return;
  HVP_IF_CtrlSend(h, SUB_FMTX, id, rec, static_cast<int>(len));
}

// The module's callback, in the protocol task.
void fmtx_api_cback(tBTA_FMTX_EVT event, tBTA_FMTX* p) {
  if (p == nullptr) return;
  HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "btapp_fmtx received BTA ev %s", evt_name(event));
  // Zeroed so that bytes an event does not fill go out as 0. Byte 0 is the status for every event;
  // the rest depends on the id.
  uint8_t rec[HVPIF_FMTX_EVT_LEN] = {};
  rec[0] = p->status;
  size_t len = HVPIF_FMTX_EVT_LEN;
  uint16_t id = 0;
  switch (event) {
    case BTA_FMTX_ENABLE_EVT: id = HVPIF_FMTX_ENABLE_EVT; break;
    case BTA_FMTX_DISABLE_EVT: id = HVPIF_FMTX_DISABLE_EVT; break;
    case BTA_FMTX_MUTE_EVT: id = HVPIF_FMTX_MUTE_EVT; break;
    case BTA_FMTX_CHIRP_EVT: id = HVPIF_FMTX_CHIRP_EVT; break;
    case BTA_FMTX_POWER_EVT:
      id = HVPIF_FMTX_POWER_EVT;
      rec[1] = p->power_on;
      HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "%s, power_on = %d, status = %d", evt_name(event), p->power_on, p->status);
      break;
    case BTA_FMTX_SET_FREQ_EVT:
      id = HVPIF_FMTX_SET_FREQ_EVT;
      // Copied as two bytes in host order, because offset 1 is not aligned for a 16-bit store.
      std::memcpy(rec + 1, &p->freq, 2);
      HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "%s, freq = %d, status = %d", evt_name(event), p->freq, p->status);
      break;
    case BTA_FMTX_CFG_EVT:
      id = HVPIF_FMTX_CFG_EVT;
      rec[1] = p->cfg_type;
      HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "%s, type = %d, status = %d", evt_name(event), p->cfg_type, p->status);
      break;
    case BTA_FMTX_INTF_EVT:
      id = HVPIF_FMTX_INTF_EVT;
      rec[1] = p->intf.rssi;
      rec[2] = p->intf.aud_det;
      HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "%s, chnl_status = %d, rssi = %d, status = %d", evt_name(event),
                      p->intf.aud_det, p->intf.rssi, p->status);
      break;
    case BTA_FMTX_BCHNL_EVT: {
      id = HVPIF_FMTX_BCHNL_EVT;
      len = HVPIF_FMTX_BCHNL_EVT_LEN;
      // Without a list the count is taken as 0, whatever the module reports, so the loop below
      // never follows a null pointer.
      uint16_t n = p->bchnl.p_list != nullptr ? p->bchnl.num_chnl : 0;
      if (n > HVPIF_FMTX_MAX_CHNL) {
        err(__func__, "%d channels > %d, limiting", n, static_cast<int>(HVPIF_FMTX_MAX_CHNL));
        n = HVPIF_FMTX_MAX_CHNL;
      }
      // Written after the limit is applied, so the client sees the number of entries really in the
      // record.
      std::memcpy(rec + 1, &n, 2);
      HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "%s, num_chnl = %d, status = %d", evt_name(event), n, p->status);
      for (uint16_t i = 0; i < n; ++i) {
        const uint32_t f = p->bchnl.p_list[i].freq, r = p->bchnl.p_list[i].rssi;
        // Frequencies and signal strengths go into two separate arrays of 32-bit values, not into
        // pairs: channel 2 lies 8 bytes past the start of each.
        std::memcpy(rec + HVPIF_FMTX_BCHNL_FREQ_AT + 4 * i, &f, 4);
        std::memcpy(rec + HVPIF_FMTX_BCHNL_RSSI_AT + 4 * i, &r, 4);
        HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "    freq[%d] = %d", i, static_cast<int>(f));
      }
      break;
    }
    case BTA_FMTX_RDS_INIT_EVT:
    case BTA_FMTX_RDS_UPD_EVT:
    case BTA_FMTX_RDS_CMPL_EVT:
      // Three module events share this id. Byte 1 carries the module's event value to tell them
      // apart, and byte 2 the RDS mode, or 0 for completion.
      id = HVPIF_FMTX_RDS_EVT;
      rec[1] = event;
      rec[2] = event == BTA_FMTX_RDS_CMPL_EVT ? 0 : p->rds_mode;
      break;
    default: return;
  }
  if (id == HVPIF_FMTX_ENABLE_EVT || id == HVPIF_FMTX_DISABLE_EVT || id == HVPIF_FMTX_MUTE_EVT ||
      id == HVPIF_FMTX_CHIRP_EVT)
    HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "%s, status = %d", evt_name(event), p->status);
  send(id, rec, len);
}

}  // namespace

// Turns a configuration command, one type byte followed by a 32-bit value, into the module's type
// and one-byte value. Returns false on a null pointer, a command under 5 bytes, an unknown type or
// a value out of range; the outputs are written only on success.
bool fmtx_cfg_convert(const uint8_t* p_cmd, uint16_t len, uint8_t* p_type, uint8_t* p_value) {
  if (p_cmd == nullptr || p_type == nullptr || p_value == nullptr || len < 5) {
    HVP_LOG_LIMITED(HVP_LOG_ERROR, kTag, "##### ERROR : %s:  ### ASSERT : %s line %d %s (%d) ### #####", __func__,
                    __FILE__, __LINE__, "null ptr", 0);
    return false;
  }
  hvp::ByteReader r(p_cmd, len);
  const uint8_t type = r.u8();
  uint32_t v;
  std::memcpy(&v, p_cmd + 1, 4);
  const int iv = static_cast<int>(v);
  uint8_t out = 0;
  switch (type) {
    case 0:
      // The compare is unsigned, so a negative number from the client, such as -1, becomes very
      // large and fails the upper limit too. The signed copy serves only the log.
      if (v > 24) return err(__func__, "invalid pwr level %d", iv), false;
      out = static_cast<uint8_t>(v);
      break;
    case 1:
      if (v > 1) return err(__func__, "invalid audio mode %d", iv), false;
      // The module's codes differ from the client's here: 0 becomes 2 and 1 becomes 0.
      out = v == 0 ? 2 : 0;
      break;
    case 2:
      if (v > 3) return err(__func__, "invalid vol level %d", iv), false;
      out = static_cast<uint8_t>(v);
      break;
    case 3:
      if (v > 2) return err(__func__, "invalid region %d", iv), false;
      out = static_cast<uint8_t>(v);
      break;
    case 4:
      if (v > 2) return err(__func__, "invalid bandwidth %d", iv), false;
      out = static_cast<uint8_t>(v);
      break;
    case 5:
      if (v > 2) return err(__func__, "invalid preemph %d", iv), false;
      // Maps 0, 1, 2 to 0, 0x10, 0x20.
      out = static_cast<uint8_t>(v == 0 ? 0 : v == 1 ? 0x10 : 0x20);
      break;
    case 6:
      if (v > 2) return err(__func__, "invalid audio path %d", iv), false;
      out = static_cast<uint8_t>(v);
      break;
    default: return err(__func__, "can't parse config type %x", type), false;
  }
  *p_type = type;
  *p_value = out;
  return true;
}

void btapp_fmtx_init() {
  HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: %s", __func__, __func__);
  // A failed registration is only logged; the caller gets no result.
  const int r = HVP_IF_RegisterSubSystemMultiClnt(SUB_FMTX, nullptr, hvpif_fmtx_api_ctrl_cb);
  if (r != 0) HVP_LOG_LIMITED(HVP_LOG_WARN, kTag, "%s: FMTX registration failed (%d)", __func__, r);
}

void btapp_fmtx_disable() { HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: %s", __func__, __func__); }

int btapp_fmtx_main_handle() {
  std::lock_guard<std::mutex> lk(clients_mu);
  return fmtx_main;
}

// Attach and detach notices arrive here along with the commands. A command that fails its checks
// is logged and dropped before any module call.
void hvpif_fmtx_api_ctrl_cb(int handle, uint16_t msg_id, const uint8_t* p, uint16_t len) {
  HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: btapp_fmtx received: %s (%d) on hdl %d", __func__, dump_msg_id(msg_id),
                  msg_id, handle);
  // With a zero length the reads below fail their check instead of following the null pointer.
  if (p == nullptr) len = 0;
  // Every parameter is read within the command's own length.
  hvp::ByteReader r(p, len);
  switch (msg_id) {
    case HVPIF_SUBSYSTEM_ATTACHED: attached(handle); break;
    case HVPIF_SUBSYSTEM_DETACHED: detached(handle); break;
    case HVPIF_FMTX_ENABLE: BTA_FmtxEnable(fmtx_api_cback); break;
    case HVPIF_FMTX_DISABLE: BTA_FmtxDisable(); break;
    case HVPIF_FMTX_TXPOWER: {
      const uint8_t on = r.u8();
      if (!r.ok()) return err(__func__, "short command %d", msg_id);
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: turn on fm transmitter", __func__);
      BTA_FmtxPower(on);
      break;
    }
    case HVPIF_FMTX_TXFREQ: {
      // The frequency counts hundredths of a MHz: 9850 is logged as 98.50.
      const uint32_t f = r.u32le();
      if (!r.ok()) return err(__func__, "short command %d", msg_id);
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: set tx frequency %d.%d MHz", __func__, static_cast<int>(f / 100),
                      static_cast<int>(f % 100));
      BTA_FmtxSetFreq(static_cast<uint16_t>(f));
      break;
    }
    case HVPIF_FMTX_CONFIG: {
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: set config", __func__);
      uint8_t type = 0, value = 0;
      if (!fmtx_cfg_convert(p, len, &type, &value))
        return err(__func__, "fixme -- conversion failed, send failed response");
      BTA_FmtxConfig(type, value);
      break;
    }
    case HVPIF_FMTX_SETMUTE: {
      const uint8_t v = r.u8();
      if (!r.ok()) return err(__func__, "short command %d", msg_id);
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: set mute", __func__);
      // Indexed by the client's value, giving the module's code: 0 to 1, 1 to 0, 2 to 2, 3 to 4.
      // The range check must stay ahead of the lookup.
      static constexpr uint8_t kMute[4] = {1, 0, 2, 4};
      if (v > 3) return err(__func__, "invalid mute value %d", v);
      BTA_FmtxMute(kMute[v]);
      break;
    }
    case HVPIF_FMTX_INTF_NOTIF: {
      const uint8_t m = r.u8();
      if (!r.ok()) return err(__func__, "short command %d", msg_id);
      // Only the low two bits reach the module. A mask of 0 is accepted, 4 is refused because
      // nothing would be left of it, and 5 passes as 1.
      if (m != 0 && (m & 3) == 0) return err(__func__, "invalid notification mask %x", m);
      BTA_FmtxGetIntfNotif(m & 3);
      break;
    }
    case HVPIF_FMTX_SEARCH_BEST_CHANS: {
      uint8_t n = r.u8();
      const uint8_t opt = r.u8();
      if (!r.ok()) return err(__func__, "short command %d", msg_id);
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: num_ch %d, optimize %d", __func__, n, opt);
      // Too large a request is cut down, not refused, to the same limit the result event applies
      // to its list.
      if (n > HVPIF_FMTX_MAX_CHNL) {
        err(__func__, "number of channels to large %d, limit to %d", n, static_cast<int>(HVPIF_FMTX_MAX_CHNL));
        n = HVPIF_FMTX_MAX_CHNL;
      }
      BTA_FmtxBestChnls(n, opt);
      break;
    }
    case HVPIF_FMTX_ABORT_SEARCH:
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: aborting best channel scan", __func__);
      BTA_FmtxAbortChnlScan();
      break;
    case HVPIF_FMTX_AUDIO_CHIRP: {
      const uint8_t mode = r.u8();
      uint8_t tones[16];
      r.bytes(tones, sizeof tones);
      // One check covers both reads, so the command needs 17 bytes: the mode and 16 tone bytes.
      if (!r.ok()) return err(__func__, "short command %d", msg_id);
      BTA_FmtxAudioChirp(mode, tones);
      break;
    }
    case HVPIF_FMTX_RDS_INIT: {
      tBTA_FMTX_RDS_CFG cfg{};
      const uint8_t mode = r.u8();
      cfg.pi = r.u16le();
      cfg.pty = r.u8();
      const uint8_t n = r.u8();
      // The name length must fit both the destination and the bytes left in the command before
      // anything is copied. Five bytes precede the name, so a 4-character name needs at least 9.
      if (!r.ok() || n > BTA_FMTX_PS_LEN || !r.has(n)) return err(__func__, "bad RDS set-up (%d bytes)", len);
      r.bytes(cfg.ps.ps, n);
      cfg.ps.len = n;
      cfg.ps.disp_size = 8;
      BTA_FmtxRdsInit(mode, &cfg);
      break;
    }
    case HVPIF_FMTX_RDS_UPDATE: {
      const uint8_t type = r.u8();
      if (!r.ok() || r.remaining() > BTA_FMTX_RDS_UPD_LEN) return err(__func__, "bad RDS update (%d bytes)", len);
      // The module call takes no length, so a shorter update is padded with zeros to the full
      // size.
      uint8_t d[BTA_FMTX_RDS_UPD_LEN] = {};
      r.bytes(d, r.remaining());
      BTA_FmtxRdsAutoUpdate(type, d);
      break;
    }
    case HVPIF_FMTX_RDS_RAW: {
      const uint16_t n = r.u16le();
      if (!r.ok() || !r.has(n)) return err(__func__, "RDS data longer than its command (%d bytes)", len);
      // Skips the two count bytes and passes a pointer into the command itself, not a copy. The
      // count was checked against the bytes present; extra trailing bytes are ignored.
      BTA_FmtxRdsRawData(n, p + 2);
      break;
    }
    default: HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "%s: not implemented", __func__); break;
  }
}
