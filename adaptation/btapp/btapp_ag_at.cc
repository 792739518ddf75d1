// The dual hands-free router. Nothing in the daemon feeds it yet (one
// connection entry); it is written for two units.
#include "adaptation/btapp/btapp_ag_at.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "adaptation/btapp/hvp_cfg_status.h"
#include "platform/properties.h"
#include "profiles/ag/bta_ag_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/gki/utl.h"

// Matches AT lines from two hands-free units and unsolicited results from the framework against
// two command tables, and acts on the match. The parser picks the table by the line's direction,
// cuts out one line up to its CR, and hands the matched row to the set, test or event handler.
// These handlers share the router block, so what a unit sets there later decides which framework
// results it gets. The block also keeps the call state and the routed handle, which change as
// results and key presses pass through.
tBTAPP_AG_ROUTER btapp_ag_router = {{}, 0, -1};

namespace {

// Bit values, so that a table row can accept more than one form: +CKPD has 1 | 2 = 3 and takes
// both the bare command and the one with an argument.
enum : uint8_t { T_NONE = 1, T_SET = 2, T_TEST = 8 };
enum : uint8_t { H_EVT = 0, H_CHUP, H_CKPD, H_CLIP, H_CMER, H_CMEE, H_BRSF, H_CHLD, H_RING, H_VGS };

constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";
constexpr char kRing[] = "\r\nRING\r\n";
constexpr char kCmeError4[] = "\r\nCME ERROR: 4\r\n";

void trace(uint8_t kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void trace(uint8_t kind, const char* fmt, ...) {
  // The level must be above the kind, so a message of kind 4 appears from level 5 on.
  if (appl_trace_level.load() <= kind) return;
  char text[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  static hvp_log_limit limit;
  LogMsgLimited(&limit, bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, kind), "%s", text);
}

// Handle 0 means no unit is connected in that slot, so callers may pass it and nothing is written.
void to_unit(uint16_t handle, const char* p, size_t n) {
  if (handle != 0 && n != 0) bta_ag_ci_rx_write(handle, p, static_cast<uint16_t>(n));
}
void to_unit(uint16_t handle, const char* s) { to_unit(handle, s, std::strlen(s)); }

// The mask keeps the index at 0 or 1 whatever the unit field holds, and other() flips that same
// bit.
tBTAPP_AG_UNIT& me(const tBTAPP_AT_CB* p_cb) { return btapp_ag_router.unit[p_cb->unit & 1]; }
tBTAPP_AG_UNIT& other(const tBTAPP_AT_CB* p_cb) { return btapp_ag_router.unit[(p_cb->unit & 1) ^ 1]; }

void handle_evt(tBTAPP_AT_CB* p_cb, std::string_view text, uint8_t handler) {
  tBTAPP_AG_ROUTER& r = btapp_ag_router;
  switch (handler) {
    case H_EVT:
      r.routed_handle = static_cast<int16_t>(p_cb->ag_handle);
      break;
    case H_CKPD:
      if (r.incall) {
        // During a call, a key press takes the call over only when this unit has no audio and the
        // other one has. In other cases the line stays unhandled and the route is unchanged.
        if (!me(p_cb).sco_up && other(p_cb).sco_up) {
          r.routed_handle = static_cast<int16_t>(p_cb->ag_handle);
          // The answer goes to the unit that pressed the key.
          to_unit(p_cb->ag_handle, kOk);
          p_cb->call_answered = 1;
          p_cb->handled = 1;
        }
      } else {
        r.routed_handle = static_cast<int16_t>(p_cb->ag_handle);
      }
      break;
    case H_CMER: {  // +CIEV and +CCWA from the framework
      const bool special = text.find("+CIEV: 3,") != std::string_view::npos ||
                           text.find("+CCWA") != std::string_view::npos ||
                           text.find("+CIEV: 4,") != std::string_view::npos;
      // Remembers the handle just served, so two slots that share one AG handle get the result
      // once.
      uint16_t done = 0;
      for (const tBTAPP_AG_UNIT& u : r.unit) {
        if (u.ag_handle == 0 || !u.cmer || u.ag_handle == done) continue;
        done = u.ag_handle;
        if (r.incall && special && !(u.features & 0x2)) {
          const size_t at = text.find("\r\n+CIEV: 4,");
          if (at != std::string_view::npos) {
            // 14 bytes are exactly one result: CR LF, the nine characters up to the comma, one
            // digit, CR LF. The minimum guards a text that ends sooner.
            to_unit(u.ag_handle, text.data() + at, std::min<size_t>(14, text.size() - at));
          }
        } else if (!r.incall || special) {
          to_unit(u.ag_handle, text.data(), text.size());
        }
      }
      // The call flag changes only after the loop, so the +CIEV: 2,1 that starts a call is still
      // forwarded under the rule for no call.
      if (text.find("+CIEV: 2,1") != std::string_view::npos) r.incall = 1;
      if (text.find("+CIEV: 2,0") != std::string_view::npos) {
        r.incall = 0;
        r.routed_handle = -1;
      }
      p_cb->handled = 1;
      break;
    }
    case H_RING:
      for (const tBTAPP_AG_UNIT& u : r.unit) {
        if (u.ag_handle == 0) continue;
        // A unit that turned on +CLIP gets the whole text, including what follows RING; the others
        // get the bare RING.
        if (u.clip) {
          to_unit(u.ag_handle, text.data(), text.size());
        } else {
          to_unit(u.ag_handle, kRing);
        }
      }
      p_cb->handled = 1;
      break;
    case H_VGS:
      for (const tBTAPP_AG_UNIT& u : r.unit) {
        if (u.ag_handle != 0 && (u.service_id == 5 || (u.features & 0x10))) to_unit(u.ag_handle, text.data(), text.size());
      }
      p_cb->handled = 1;
      break;
    default:  // +CHUP, +CLIP, +CMEE, +BRSF, +CHLD as events: nothing
      break;
  }
}

void handle_set(tBTAPP_AT_CB* p_cb, const tBTAPP_AT_CMD& row, const char* arg, std::string_view text) {
  tBTAPP_AG_UNIT& u = me(p_cb);
  // The key press goes to the event handler before the handled flag is set, as that handler
  // decides itself whether the line is consumed.
  if (row.handler == H_CKPD) {
    handle_evt(p_cb, text, H_CKPD);
    return;
  }
  p_cb->handled = 1;
  if (row.handler == H_CMER) {
    int v[6] = {0, 0, 0, 0, 0, 0};
    int n = 0;
    // Reads up to six numbers split at commas: "3,0,0,1" gives n = 4 and v[3] = 1. After a
    // trailing comma the loop ends, so "3,0,0," counts as three values and is refused.
    for (const char* p = arg; *p != '\0' && n < 6;) {
      v[n++] = std::atoi(p);
      const char* c = std::strchr(p, ',');
      if (c == nullptr) break;
      p = c + 1;
    }
    if (n >= 1 && n <= 3) {
      to_unit(p_cb->ag_handle, kError);
      return;
    }
    if (v[0] != 3 || v[1] != 0 || v[2] != 0) return;
    if (v[3] == 0 || v[3] == 1) {
      u.cmer = static_cast<uint8_t>(v[3]);
      if (!(u.features & 0x2)) p_cb->slc_complete = 1;
      to_unit(p_cb->ag_handle, kOk);
    } else {
      to_unit(p_cb->ag_handle, kCmeError4);
    }
    return;
  }
  const int16_t v = utl_str2int(arg);
  // The row's limits are checked before anything is stored, so a refused value leaves the unit's
  // settings as they were.
  if (v < row.min || v > static_cast<int32_t>(row.max)) {
    to_unit(p_cb->ag_handle, kError);
    return;
  }
  if (row.handler == H_CMEE) u.cmee = v > 0;
  if (row.handler == H_CLIP) u.clip = v > 0;
  if (row.handler == H_BRSF) {
    // The stored bits steer later results: 0x2 decides what arrives during a call, 0x10 admits
    // +VGS.
    u.features = static_cast<uint16_t>(v);
    char b[24];
    const int n = std::snprintf(b, sizeof b, "\r\n+BRSF: %d\r\n", 99);
    to_unit(p_cb->ag_handle, b, static_cast<size_t>(n));
  }
  to_unit(p_cb->ag_handle, kOk);
}

void handle_test(tBTAPP_AT_CB* p_cb, uint8_t handler) {
  if (handler != H_CHLD) return;
  char v[PROP_VALUE_MAX] = "";
  property_get(HVP_PROP_3WAY, v, "");
  // A set value other than "true" leaves option 3 out of the answer.
  if (v[0] != '\0' && std::strcmp(v, "true") != 0) {
    to_unit(p_cb->ag_handle, "\r\n+CHLD: (0,1,2)\r\n");
  } else {
    p_cb->slc_complete = 1;
    to_unit(p_cb->ag_handle, "\r\n+CHLD: (0,1,2,3)\r\n");
  }
  to_unit(p_cb->ag_handle, kOk);
  p_cb->handled = 1;
}

}  // namespace

const tBTAPP_AT_CMD btapp_ag_at_ag_unsol_rsp[] = {
    {"RING", T_NONE, 0, 0, 0, H_RING},
    {"+CIEV", T_NONE, 0, 0, 0, H_CMER},
    {"+CCWA", T_NONE, 0, 0, 0, H_CMER},
    {"+VGS", T_NONE, 0, 0, 0, H_VGS},
    {"", 0, 0, 0, 0, 0},
};

const tBTAPP_AT_CMD btapp_ag_at_hf_cmd[] = {
    {"A", T_NONE, 0, 0, 0, H_EVT},
    {"+CHUP", T_NONE, 0, 0, 0, H_CHUP},
    {"+CKPD", T_NONE | T_SET, 1, 200, 200, H_CKPD},
    {"+CLIP", T_SET, 1, 0, 1, H_CLIP},
    {"+CMER", T_SET, 0, 0, 0, H_CMER},
    {"+CMEE", T_SET, 1, 0, 1, H_CMEE},
    {"+BRSF", T_SET, 1, 0, 32767, H_BRSF},
    {"+CHLD", T_TEST, 0, 0, 0, H_CHLD},
    {"+BLDN", T_NONE, 0, 0, 0, H_EVT},
    {"D", T_NONE, 0, 0, 0, H_EVT},
    {"", 0, 0, 0, 0, 0},
};

// Only the first line selects the row, but the handlers get the whole text, so results that follow
// in the same buffer are searched and forwarded with it.
void btapp_at_parse(tBTAPP_AT_CB* p_cb, const char* p_text, uint16_t len) {
  p_cb->handled = 0;
  p_cb->p_tbl = p_cb->from_unit ? btapp_ag_at_hf_cmd : btapp_ag_at_ag_unsol_rsp;
  hvp::ByteReader r(reinterpret_cast<const uint8_t*>(p_text), len);
  // Find the start: "AT" (either case) from a unit, '+' or 'R' from the framework.
  size_t start = len;
  for (size_t i = 0; i < len; ++i) {
    const char c = p_text[i];
    if (p_cb->from_unit) {
      if ((c == 'A' || c == 'a') && i + 1 < len && (p_text[i + 1] == 'T' || p_text[i + 1] == 't')) {
        start = i + 2;
        break;
      }
    } else if (c == '+' || c == 'R') {
      start = i;
      break;
    }
  }
  if (start >= len || !r.skip(start)) return;
  // The line up to its CR, kept with room for its terminator.
  size_t n = 0;
  bool cr = false;
  while (!r.empty()) {
    const char c = static_cast<char>(r.u8());
    if (c == '\r') {
      cr = true;
      break;
    }
    // Characters past the buffer are dropped while the search for the CR goes on, which leaves
    // room for the terminator.
    if (n < sizeof(p_cb->line) - 1) p_cb->line[n++] = c;
  }
  // A text without a CR is incomplete; it is not kept for a later call, and handled stays 0.
  if (!cr) return;
  p_cb->line[n] = '\0';
  const tBTAPP_AT_CMD* row = p_cb->p_tbl;
  int idx = 0;
  for (; row[idx].p_cmd[0] != '\0'; ++idx) {
    if (utl_strucmp(row[idx].p_cmd, p_cb->line) == 0) break;
  }
  if (row[idx].p_cmd[0] == '\0') {
    trace(4, "bta_ag_at_parse: %d  Cmd NOT Found ! idx = %d", p_cb->unit, idx);
    return;
  }
  const char* p = p_cb->line + std::strlen(row[idx].p_cmd);
  uint8_t type;
  const char* arg = "";
  if (*p == '=' && p[1] == '?' && p[2] == '\0') {
    type = T_TEST;
  } else if (*p == '=' && p[1] != '\0') {
    type = T_SET;
    arg = p + 1;
  } else if (*p == '?' && p[1] == '\0') {
    return;
  } else {
    // What is neither a set, a test nor a query lands here, so "+CIEV: 2,1" counts as a bare
    // command because a colon follows the name.
    type = T_NONE;
  }
  if ((type & row[idx].arg_type) == 0) {
    trace(0, "bta_ag_at_parse: %d  Cmd NOT Found! idx = %d", p_cb->unit, idx);
    return;
  }
  const std::string_view text(p_text, len);
  if (type == T_SET) {
    trace(4, "btapp_ag_at_parse set: %d  Cmd Found! idx = %d", p_cb->unit, idx);
    handle_set(p_cb, row[idx], arg, text);
  } else if (type == T_TEST) {
    handle_test(p_cb, row[idx].handler);
  } else {
    trace(4, "btapp_ag_at_parse evt: %d  Cmd Found! idx = %d", p_cb->unit, idx);
    handle_evt(p_cb, text, row[idx].handler);
  }
}

int get_response_type(const char* p_text, uint16_t len) {
  const std::string_view t(p_text, len);
  // The final result is tested first, so a text that starts with +CME ERROR but ends with OK gives
  // 1.
  if (t.ends_with("\r\nOK\r\n") || t.ends_with("\r\nERROR\r\n")) return 1;
  if (t.starts_with("\r\n+CME ERROR")) return 2;
  return 0;
}
