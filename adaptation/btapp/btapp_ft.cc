/*
 * Bridges the framework and the file transfer server module. Commands arrive in
 * btapp_fts_on_rx_ctrl, which decodes them and calls the module; its events return through
 * btui_fts_cback, which packs them and sends them to the handle the last command came in on.
 * btapp_fts_init registers the sub-system and stores the first handle, so it has to run before
 * either path. Enables and disables share one switch, g_sw, under which the module's disable event
 * also starts an enable that was waiting. An access event resets the byte counters in btui_fts_cb
 * that pace the progress reports.
 */
#include "adaptation/btapp/btapp_ft.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "profiles/sys/bta_fs_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/gki.h"

// The initialisers are positional, so they must keep the member order of tBTUI_FTS_CFG. Service
// name and security mask are overwritten at each enable.
tBTUI_FTS_CFG btui_fts_cfg = {"", 0, 0, 0, {}, "", "Guest", {0, 0}};
tBTUI_FTS_CB btui_fts_cb;
std::atomic<int> hvp_if_fts_handle{-1};

namespace {

constexpr const char* kTag = "BTAPP_FTPS";
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr const char* kDefaultRoot = "/mnt/sdcard";
constexpr uint16_t kRootBufLen = 261;
constexpr uint32_t kTickMs = 10;

uint16_t max_path() { return p_bta_fs_cfg->max_path_len; }

// Sends a zeroed payload of `len` bytes that `fill` writes.
template <typename F>
void send(uint16_t id, uint16_t len, F fill, bool is_open = false) {
  uint8_t* p = nullptr;
  if (len != 0) {
    // Zeroed memory matters: a writer may fill less than len, as the authentication event does
    // with a short realm, and the whole len still goes out.
    p = static_cast<uint8_t*>(std::calloc(1, len));
    if (p == nullptr) {
      // The flag changes only the wording of the log line; the event is dropped either way.
      if (is_open) {
        hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Can not allocate memory for p_hvp_if_params\n", "btui_fts_cback");
      } else {
        hvp_log_print(HVP_LOG_ERROR, kTag, "Can not allocate memory for p_hvp_if_params\n");
      }
      return;
    }
    hvp::ByteWriter w(p, len);
    fill(w);
  }
  HVP_IF_CtrlSend(hvp_if_fts_handle.load(), SUB_FTPS, id, p, len);
  // The payload stays owned here until the send has returned. For an empty message p is null,
  // which free accepts.
  std::free(p);
}
void send_empty(uint16_t id) {
  send(id, 0, [](hvp::ByteWriter&) {});
}

void send_cmpl(uint16_t id, const tBTA_FTS_OBJECT& o) {
  send(id, HVPIF_FTPS_CMPL_LEN, [&](hvp::ByteWriter& w) {
    const char* name = o.p_name != nullptr ? o.p_name : "";
    // At most 549 characters go into the field of 550, which leaves room for a closing NUL. The
    // status and one zero byte then make up the 552 of HVPIF_FTPS_CMPL_LEN.
    w.text_fixed(std::string_view(name, strnlen(name, 549)), 550);
    w.u8(o.status);
    w.u8(0);
  });
}

std::string escaped(const char* s) {
  // Even if every input byte grew to four, 294 bytes would take 1176 plus the NUL, which fits.
  char out[1200];
  hvp_log_escape(s, strnlen(s, 294), out, sizeof out);
  return out;
}

// The server's enables and disables as posted, so that an enable while it is
// on replaces it (a framework that left without disabling leaves no second
// server's channel, record and buffers behind the first) and a storm of them
// leaves one server. Posts are made under the lock, in the order decided.
struct FtsSwitch {
  std::mutex mu;
  bool on = false;            // on once everything posted is done
  int disables = 0;           // disables posted whose event has not come
  int silent = 0;             // of those, the ones the framework did not ask for
  bool enable_after = false;  // an enable once those disables are done
};
FtsSwitch g_sw;

// Off with no disable pending: enable at once. On: post a silent disable and leave the enable to
// disable_done. Off with a disable pending: only note the enable. Three enables in a row thus post
// one enable and one disable (disables = 1, silent = 1), and the disable's event posts the single
// enable that remains.
void enable_cmd() {
  std::lock_guard<std::mutex> lock(g_sw.mu);
  if (!g_sw.on && g_sw.disables == 0) {
    g_sw.on = true;
    btapp_fts_on_rx_enable();
  } else if (g_sw.on) {
    HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "FTP SERVER already enabled: disabled first, then enabled again");
    g_sw.on = false;
    ++g_sw.disables;
    ++g_sw.silent;
    g_sw.enable_after = true;
    BTA_FtsDisable();
  } else {
    g_sw.enable_after = true;
  }
}

// The server's disable event: true when the framework is to hear of it.
bool disable_done() {
  // The mutex is not recursive, so nothing called while it is held may come back into enable_cmd,
  // btapp_fts_disable or this function on the same thread.
  std::lock_guard<std::mutex> lock(g_sw.mu);
  bool report = true;
  if (g_sw.disables > 0) {
    --g_sw.disables;
    if (g_sw.silent > 0) {
      --g_sw.silent;
      report = false;
    }
  }
  // A waiting enable starts only after the last pending disable is done; started sooner, the new
  // server would be taken down by a disable posted before it.
  if (g_sw.disables == 0 && g_sw.enable_after) {
    g_sw.enable_after = false;
    g_sw.on = true;
    btapp_fts_on_rx_enable();
  }
  return report;
}

// The Part's elapsed time across the tick counter's wrap.
uint32_t elapsed_ms(uint32_t now, uint32_t then) { return (now - then) * kTickMs; }

}  // namespace

void btapp_fts_init() {
  const int rc = HVP_IF_ServerInit();
  LogMsg(kDebug, "%s IFS init result = %d", "btapp_fts_init", rc);
  int h = -1;
  const int r = HVP_IF_RegisterSubSystem(&h, SUB_FTPS, nullptr, btapp_fts_on_rx_ctrl);
  hvp_if_fts_handle = h;
  LogMsg(kDebug, "HVP_IF_RegisterSubSystem result = %d hvp_if_fts_handle = %d", r, h);
}

// The framework's own disable, which also cancels an enable still waiting. With the server on it
// counts one more pending disable. With the server off and nothing pending it is passed on
// uncounted, and disable_done reports its event because the count is zero.
void btapp_fts_disable() {
  std::lock_guard<std::mutex> lock(g_sw.mu);
  g_sw.enable_after = false;
  if (g_sw.on) {
    g_sw.on = false;
    ++g_sw.disables;
  } else if (g_sw.disables > 0) {
    // One already on its way answers this one.
    if (g_sw.silent > 0) --g_sw.silent;
    return;
  }
  BTA_FtsDisable();
}

void btapp_fts_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  hvp_if_fts_handle = handle;
  hvp::ByteReader r(p_params, len);
  switch (msg_id) {
    case HVPIF_FTPS_ENABLE:
      enable_cmd();
      break;
    case HVPIF_FTPS_DISABLE:
      btapp_fts_disable();
      break;
    case HVPIF_FTPS_CLOSE:
      BTA_FtsClose();
      break;
    case HVPIF_FTPS_AUTH_RSP: {
      // The framework's answer to the client's challenge; an empty user id
      // takes the configured one.
      char password[BTA_FTS_PASSWORD_LEN + 1] = {};
      char userid[BTA_FTS_USERID_LEN + 1] = {};
      uint8_t plen = r.u8();
      // The lengths are clamped, but the full fixed-size fields are read whatever they say, so the
      // user id length is found at byte 17 even for a 4-byte password.
      if (plen > BTA_FTS_PASSWORD_LEN) plen = BTA_FTS_PASSWORD_LEN;
      const auto pv = r.view(BTA_FTS_PASSWORD_LEN);
      uint8_t ulen = r.u8();
      if (ulen > BTA_FTS_USERID_LEN) ulen = BTA_FTS_USERID_LEN;
      const auto uv = r.view(BTA_FTS_USERID_LEN);
      // A message shorter than the fixed layout is dropped here, before anything is copied from
      // the views.
      if (!r.ok()) break;
      std::memcpy(password, pv.data(), plen);
      std::memcpy(userid, uv.data(), ulen);
      // Ends the text at its first NUL or at plen. A full 16-byte password without a NUL gets its
      // terminator at index 16, the last element of the array.
      password[strnlen(password, plen)] = '\0';
      userid[strnlen(userid, ulen)] = '\0';
      BTA_FtsAuthRsp(password, userid[0] != '\0' ? userid : btui_fts_cfg.userid);
      break;
    }
    case HVPIF_FTPS_ACCESS_RSP: {
      const uint8_t oper = r.u8();
      const uint8_t access = r.u8();
      std::string path;
      // Two bytes are already consumed, so the skip is the path offset less 2. The path then runs
      // to its NUL, the message's end or the configured maximum, whichever comes first.
      if (r.skip(HVPIF_FTPS_PATH_OFFSET - 2)) {
        const auto v = r.rest();
        const char* p = reinterpret_cast<const char*>(v.data());
        path.assign(p, strnlen(p, v.size() < max_path() ? v.size() : max_path()));
      }
      // An answer that holds both leading bytes but ends before the path is still acted on, with
      // an empty path; a shorter one is dropped.
      if (!r.ok() && len < 2) break;
      // The framework's answers can come in floods: the line is rate-limited.
      HVP_LOG_LIMITED(HVP_LOG_INFO, kTag, "#### %s op_code = %d access = %d file name %s ####", "btapp_fts_on_rx_ctrl",
                      oper, access, escaped(path.c_str()).c_str());
      // A listing request is answered entry by entry through the file system call-in: a refusal is
      // given as end of directory, not as a forbidden access.
      if (oper == BTA_FT_OPER_GET_LIST) {
        bta_fs_ci_direntry(access != 0 ? BTA_FS_CO_OK : BTA_FS_CO_EODIR, 0xFFFF);
      } else {
        BTA_FtsAccessRsp(oper, access != 0 ? BTA_FT_ACCESS_ALLOW : BTA_FT_ACCESS_FORBID, path.c_str());
      }
      break;
    }
    default:
      HVP_LOG_LIMITED(HVP_LOG_DEBUG, kTag, "%s unknow command %d", "btapp_fts_on_rx_ctrl", msg_id);
      break;
  }
}

// The server's nonce for the sessions it creates: not guessable, never 0.
static void set_reliable_sessions() {
  char value[PROP_VALUE_MAX] = "";
  property_get(BTAPP_FTS_RELIABLE_PROP, value, "0");
  uint32_t nonce = 0;
  if (std::strcmp(value, "1") == 0) {
    // Zero means "off" to the code below, so a random draw of zero is repeated.
    while (nonce == 0) {
      if (getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) nonce = 1;
    }
  }
  bta_ft_cfg_set_reliable(nonce, nonce != 0 ? 1 : 0);
  LogMsg(kEvent, "FTP SERVER reliable sessions %s", nonce != 0 ? "on" : "off");
}

void btapp_fts_on_rx_enable() {
  std::snprintf(btui_fts_cfg.service_name, sizeof btui_fts_cfg.service_name, "%s", "OBEX File Transfer");
  btui_fts_cfg.sec_mask = 0x37;
  btui_fts_cfg.spare[0] = btui_fts_cfg.spare[1] = 0;
  btui_fts_cb.state = 0;
  // Not a pool buffer: a flood holding them all would lose the enable.
  char p_path[kRootBufLen];
  char value[PROP_VALUE_MAX] = "";
  property_get(BTAPP_FTS_ROOT_PROP, value, "");
  std::snprintf(p_path, kRootBufLen, "%s", value[0] != '\0' ? value : kDefaultRoot);
  BOOLEAN is_dir = FALSE;
  // The check only produces a warning; the enable goes ahead with the same path.
  if (bta_fs_co_if()->access(p_path, 0, &is_dir, BTAPP_FTS_APP_ID) != BTA_FS_CO_OK) {
    LogMsg(kWarn, "FTP SERVER cannot open Root Path [%s]", p_path);
  }
  set_reliable_sessions();
  BTA_FtsEnable(btui_fts_cfg.sec_mask, btui_fts_cfg.service_name, p_path, btui_fts_cfg.auth_enabled,
                btui_fts_cfg.realm_len, btui_fts_cfg.realm, btui_fts_cback, BTAPP_FTS_APP_ID);
  LogMsg(kEvent, "FTP SERVER enabled with Root Path [%s]", p_path);
}

void btui_fts_cback(tBTA_FTS_EVT event, tBTA_FTS* p_data) {
  switch (event) {
    case BTA_FTS_ENABLE_EVT:
      LogMsg(kEvent, "File Transfer: Server Enabled...");
      send_empty(HVPIF_FTPS_ENABLE_EVT);
      break;
    case BTA_FTS_OPEN_EVT: {
      const uint8_t* a = p_data->p_bd_addr;
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: BTA_FTS_OPEN_EVT, bd_addr = [%02x%02x%02x%02x%02x%02x]", "btui_fts_cback",
                    a[0], a[1], a[2], a[3], a[4], a[5]);
      send(HVPIF_FTPS_OPEN_EVT, BD_ADDR_LEN, [&](hvp::ByteWriter& w) { w.bytes(a, BD_ADDR_LEN); }, true);
      break;
    }
    case BTA_FTS_CLOSE_EVT:
      LogMsg(kEvent, "File Transfer: Connection Closed...");
      send_empty(HVPIF_FTPS_CLOSE_EVT);
      break;
    case BTA_FTS_AUTH_EVT: {
      // The challenge goes to the framework: no built-in answer.
      const tBTA_FTS_AUTH& a = p_data->auth;
      if (a.p_realm != nullptr && a.realm_len != 0) {
        char realm[BTA_FTS_REALM_LEN * 4 + 1];
        hvp_log_escape(reinterpret_cast<const char*>(a.p_realm), a.realm_len, realm, sizeof realm);
        LogMsg(kEvent, "File Transfer: Authentication Processed for User ID [%s]...", realm);
      } else {
        LogMsg(kEvent, "File Transfer: Authentication Processed without client user id...");
      }
      if (a.userid_required) LogMsg(kEvent, "               *** Client Requests User ID ***");
      send(HVPIF_FTPS_AUTH_EVT, HVPIF_FTPS_AUTH_EVT_LEN, [&](hvp::ByteWriter& w) {
        // A realm longer than the field is announced with length 0 instead of being cut. Flag,
        // length and 30 realm bytes make up the 32 bytes sent.
        const uint8_t n = a.p_realm != nullptr && a.realm_len <= BTA_FTS_REALM_LEN ? a.realm_len : 0;
        w.u8(a.userid_required);
        w.u8(n);
        if (n != 0) w.bytes(a.p_realm, n);
      });
      break;
    }
    case BTA_FTS_ACCESS_EVT: {
      const tBTA_FTS_ACCESS* p = p_data->p_access;
      const uint8_t* a = p->bd_addr;
      hvp_log_print(HVP_LOG_INFO, kTag, "%s: BTA_FTS_ACCESS_EVT, File [%s], Size [%d], Device [%s][%02x%02x%02x%02x%02x%02x]",
                    "btui_fts_cback", escaped(p->p_name).c_str(), static_cast<int>(p->size),
                    escaped(p->dev_name).c_str(), a[0], a[1], a[2], a[3], a[4], a[5]);
      // A new request starts a new count, so progress is measured from here and not from the
      // previous file.
      btui_fts_cb.bytes = 0;
      btui_fts_cb.ref_ticks = GKI_get_tick_count();
      btui_fts_cb.ref_bytes = 0;
      // The fields before the path take 1 + 1 + 4 + 6 + 32 = 44 bytes, matching
      // HVPIF_FTPS_PATH_OFFSET; the path's maximum and its NUL add the rest.
      send(HVPIF_FTPS_ACCESS_EVT, static_cast<uint16_t>(max_path() + 45), [&](hvp::ByteWriter& w) {
        w.u8(p->oper);
        w.u8(0);
        w.u32le(p->size);
        w.bytes(a, BD_ADDR_LEN);
        w.text_fixed(std::string_view(p->dev_name, strnlen(p->dev_name, 32)), 32);
        w.text_fixed(std::string_view(p->p_name, strnlen(p->p_name, max_path())), max_path() + 1u);
      });
      break;
    }
    case BTA_FTS_PROGRESS_EVT: {
      const tBTA_FTS_PROGRESS& pr = p_data->prog;
      btui_fts_cb.bytes += pr.bytes;
      if (pr.file_size == 0xFFFFFFFF) {
        LogMsg(kEvent, "File Transfer Server PROGRESS (%d bytes total)...", btui_fts_cb.bytes);
      } else {
        LogMsg(kEvent, "File Transfer Server PROGRESS (%d of %d total)...", btui_fts_cb.bytes, pr.file_size);
      }
      const uint32_t now = GKI_get_tick_count();
      const uint32_t ms = elapsed_ms(now, btui_fts_cb.ref_ticks);
      // Limits progress events to one per second or so: with 10 ms ticks, 101 ticks (1010 ms) is
      // the first interval that passes. It also keeps the divisor below from being zero.
      if (ms <= 1000) break;
      if (appl_trace_level > 1) {
        LogMsg(kWarn, "btui_fts_cback(BTA_FTS_PROGRESS_EVT), %d KB/s, time_ms_elapsed: %d",
               (btui_fts_cb.bytes - btui_fts_cb.ref_bytes) / ms, ms);
      }
      btui_fts_cb.ref_ticks = now;
      btui_fts_cb.ref_bytes = btui_fts_cb.bytes;
      send(HVPIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT, 8, [&](hvp::ByteWriter& w) {
        w.u32le(pr.file_size);
        w.u32le(btui_fts_cb.bytes);
      });
      break;
    }
    case BTA_FTS_PUT_CMPL_EVT:
      LogMsg(kEvent, "File Transfer: Put File Complete, status %d, [%s]", p_data->obj.status,
             escaped(p_data->obj.p_name).c_str());
      send_cmpl(HVPIF_FTPS_OPER_PUT_CMPL_EVT, p_data->obj);
      break;
    case BTA_FTS_GET_CMPL_EVT:
      LogMsg(kEvent, "File Transfer: Get File Complete, status %d, [%s]", p_data->obj.status,
             escaped(p_data->obj.p_name).c_str());
      send_cmpl(HVPIF_FTPS_OPER_GET_CMPL_EVT, p_data->obj);
      break;
    case BTA_FTS_DEL_CMPL_EVT:
      LogMsg(kEvent, "File Transfer: Delete Complete, status %d, [%s]", p_data->obj.status,
             escaped(p_data->obj.p_name).c_str());
      send_cmpl(HVPIF_FTPS_OPER_DEL_CMPL_EVT, p_data->obj);
      break;
    case BTA_FTS_DISABLE_EVT:
      LogMsg(kEvent, "File Transfer: Server Disabled...");
      // The disable that enable_cmd posts for a restart stays hidden from the framework, which
      // then sees only the new enable event.
      if (disable_done()) send_empty(HVPIF_FTPS_DISABLE_EVT);
      break;
    case BTA_FTS_LINK_MOVED_EVT:
      break;
    default:
      LogMsg(kEvent, "File Transfer: Unknown Event (0x%02x)...", event);
      break;
  }
}

// No event is handled here: whatever arrives is logged as unhandled and 1 is returned.
int BTAPP_FtsHandleEvents(BT_HDR* p_msg) {
  LogMsg(kEvent, "BTAPP_FtsHandleEvents( Event %d )", p_msg->event);
  LogMsg(kWarn, "BTAPP_FtsHandleEvents( unhandled event %d (0x%x) )", p_msg->event, p_msg->event);
  return 1;
}
