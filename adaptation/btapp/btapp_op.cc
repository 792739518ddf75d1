/*
 * Carries object push between the framework, reached over the device-manager tunnel, and the
 * stack's object push server and client modules. Tunnel methods unpack a record and call the
 * contacts code or a BTA function; module events come back through bta_ops_cback and
 * btui_opc_cback, which turn them into tunnel signals. A peer's push or pull is put to the
 * framework by access_request and answered through btapp_op_grant_access, which also keeps the
 * answer for later requests until the next open event. Server and client share the settings in
 * g_cfg, read as copies through btapp_op_cfg, and the progress rule. The client's push, pull and
 * exchange methods do nothing until its enable event has arrived.
 */
#include "adaptation/btapp/btapp_op.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>

#include "adaptation/btapp/btapp_vcard.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "profiles/op/bta_opc_api.h"
#include "profiles/op/bta_ops_api.h"
#include "profiles/op/bta_ops_int.h"
#include "profiles/sys/bta_fs_api.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr const char* kTag = "HVP-BTAPP_OPS:";
// A received file of cards is read whole; a phone book export stays far below.
constexpr size_t kMaxCardsFile = 16u << 20;
// Both markers include the CRLF and are compared with case, so a line that ends in a bare LF
// matches neither of them.
constexpr std::string_view kBegin = "BEGIN:VCARD\r\n";
constexpr std::string_view kEnd = "END:VCARD\r\n";

// A NUL-terminated text of at most n bytes at the reader, which moves past
// the n bytes (or past the text and its NUL when n is 0: the rest).
std::string take_text(hvp::ByteReader& r, size_t n) {
  // An n of 0, or one that reaches past the record's end, takes whatever remains: with n = 256 and
  // 40 bytes left the view is 40 bytes. The last field of a record may therefore be sent shorter
  // than its full width.
  const size_t k = n != 0 && n < r.remaining() ? n : r.remaining();
  const std::span<const uint8_t> v = r.view(k);
  const auto* p = reinterpret_cast<const char*>(v.data());
  // strnlen keeps the scan inside the view when the field is full and has no NUL.
  return std::string(p, strnlen(p, v.size()));
}

// Makes text from a record or a peer fit for the log. The buffer allows four output characters for
// each input byte plus the NUL, and input beyond DTUN_OP_PATH_LEN bytes is left out of the log
// line.
std::string escaped(const std::string& s) {
  char out[DTUN_OP_PATH_LEN * 4 + 1];
  hvp_log_escape(s.data(), s.size() < DTUN_OP_PATH_LEN ? s.size() : DTUN_OP_PATH_LEN, out, sizeof out);
  return out;
}

// Writes a fixed-width field, so the fields behind it keep their offsets whatever the text's
// length. At most width - 1 bytes are taken: a width of 18 holds a 17-character device address and
// its NUL. The cut is made by bytes, which is why display names go through utf8_prefix first.
void put_text(hvp::ByteWriter& w, const std::string& s, size_t width) {
  // Terminated, padded with zeros.
  w.text_fixed(std::string_view(s).substr(0, width - 1), width);
}

// The first bytes of a UTF-8 name that fit n - 1, cut at a character's start.
std::string utf8_prefix(const char* p, size_t n) {
  // A result of n - 1 means the text may go on, and p[len] is then the first byte left out. If
  // that byte is a continuation byte (10xxxxxx) the cut lies inside a character, so len steps back
  // to the character's first byte and the whole character is dropped. With n = 5 and "abc"
  // followed by a two-byte character, len goes from 4 to 3 and "abc" is returned.
  size_t len = strnlen(p, n - 1);
  if (len == n - 1) {
    while (len > 0 && (static_cast<unsigned char>(p[len]) & 0xC0) == 0x80) --len;
  }
  return std::string(p, len);
}

// Builds the one answer the framework gets for a card: status, path, display name and row id, in
// that order. The failure paths use it too, with status 0, an empty name and row 0, so a card that
// could not be stored is still answered.
void send_store_signal(uint16_t status, const std::string& path, const char* p_name, uint32_t row_id) {
  uint8_t sig[DTUN_OP_STORE_VCARD_LEN];
  hvp::ByteWriter w(sig, sizeof sig);
  w.u16le(status);
  put_text(w, path, DTUN_OP_PATH_LEN);
  put_text(w, utf8_prefix(p_name, DTUN_OP_STORE_NAME_LEN), DTUN_OP_STORE_NAME_LEN);
  w.u16le(static_cast<uint16_t>(row_id));
  dtun_server_send_signal(DTUN_SIG_OP_STORE_VCARD, sig, static_cast<uint16_t>(w.pos()));
}

// Stores the single card in the file at path and answers for it at once. The path is handed on in
// the framework's form, not as the result of root_path, and the same path goes into the signal.
void store_one(const std::string& path, uint8_t policy) {
  const tBTAPP_VCARD_STORE_RESULT* r = btapp_vcard_store_vcard(path.c_str(), policy);
  send_store_signal(r->status, path, r->display_name, r->new_row_id);
}

// The lines of the text (each with its line end).
template <typename F>
void for_each_line(std::string_view text, F f) {
  // Each turn removes at least one byte, so the loop ends. A last line without a line end is
  // passed on as it is: "a\nb" gives "a\n" and then "b", and an empty text gives no call.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t n = nl == std::string_view::npos ? text.size() : nl + 1;
    f(text.substr(0, n));
    text.remove_prefix(n);
  }
}

bool write_part(const std::string& host_path, std::string_view data) {
  // A name left from an earlier split is replaced; a link there is removed, never followed.
  unlink(host_path.c_str());
  // The unlink has to come first, because an exclusive create fails on a name that already exists.
  // Mode 0600 keeps the contact data readable by the owner alone.
  hvp::UniqueFd fd(hvp::create_exclusive(host_path.c_str(), 0600));
  if (!fd.valid()) return false;
  while (!data.empty()) {
    // write may take only a part of the data, so the loop goes on with the rest. An interrupted
    // call is repeated, while any other error, or a write of nothing, gives the part up.
    const ssize_t n = write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// The payload starts behind the tunnel header, and len counts only the bytes after it. The result
// is 1 only when the builder returns 1; an empty path gives 0 without calling the builder. The
// path is sent back with the result, so the framework can tell which request was answered.
void btapp_op_create_vcard(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  const std::string ref = take_text(r, DTUN_OP_REF_LEN);
  const std::string path = take_text(r, DTUN_OP_PATH_LEN);
  hvp_log_print(HVP_LOG_INFO, kTag, "%s(%s, %s)", __func__, escaped(ref).c_str(), escaped(path).c_str());
  const uint8_t result = !path.empty() && btapp_vcard_build_vcard(ref.c_str(), path.c_str()) == 1 ? 1 : 0;
  uint8_t sig[DTUN_OP_CREATE_VCARD_LEN];
  hvp::ByteWriter w(sig, sizeof sig);
  w.u8(result);
  put_text(w, path, DTUN_OP_PATH_LEN);
  dtun_server_send_signal(DTUN_SIG_OP_CREATE_VCARD, sig, static_cast<uint16_t>(w.pos()));
}

// Reads the whole file, counts its cards, and then stores it directly or cuts it into one file a
// card, since store_one handles one card at a time. A file that can't be read or holds no card is
// answered with one failure signal.
void btapp_op_store_vcard(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  const std::string path = take_text(r, DTUN_OP_PATH_LEN);
  // The policy takes two bytes in the record, of which the low one is used.
  const uint8_t policy = static_cast<uint8_t>(r.u16le());
  hvp_log_print(HVP_LOG_INFO, kTag, "%s(%s, %d)", __func__, escaped(path).c_str(), policy);
  // The file is opened under its host path, while logs and signals keep the path the framework
  // sent.
  const std::string host = hvp::root_path(path);
  std::string text;
  if (path.empty() || !hvp::read_regular_file(host.c_str(), kMaxCardsFile, text)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error opening %s", escaped(path).c_str());
    send_store_signal(0, path, "", 0);
    return;
  }
  // The cards are counted before anything is stored, because the number decides whether to split
  // and how many failure answers are due if a part can't be written.
  int cards = 0;
  for_each_line(text, [&](std::string_view line) {
    if (line.find(kBegin) != std::string_view::npos) ++cards;
  });
  if (cards == 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "No vCard(s) found in %s", escaped(path).c_str());
    send_store_signal(0, path, "", 0);
    return;
  }
  // A lone card is stored from the file itself, so no part file is made.
  if (cards == 1) {
    store_one(path, policy);
    return;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "Splitting %d vCards found in %s", cards, escaped(path).c_str());
  // Parts "<path without extension>-<n>.<extension>" ("<path>-<n>" without one).
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts as the start of an extension only behind the last slash. "/x/c.vcf" gives parts
  // "/x/c-1.vcf" and "/x/c-2.vcf", while "/a.b/cards" has no extension and gives "/a.b/cards-1".
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = has_ext ? path.substr(0, dot) : path;
  const std::string ext = has_ext ? path.substr(dot + 1) : std::string();
  int part = 0;
  int stored = 0;
  size_t start = 0;
  size_t at = 0;
  bool failed = false;
  for_each_line(text, [&](std::string_view line) {
    // The offset must move on for every line, before the early return, because it marks the end of
    // the current line in the text. With cards of 100 and 80 bytes the parts are the ranges from 0
    // to 100 and from 100 to 180. Text between two cards goes into the part of the later one.
    at += line.size();
    if (failed || line.find(kEnd) == std::string_view::npos) return;
    ++part;
    const std::string part_path = stem + "-" + std::to_string(part) + (has_ext ? "." + ext : std::string());
    if (!write_part(hvp::root_path(part_path), std::string_view(text).substr(start, at - start))) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error opening %s", escaped(part_path).c_str());
      // The framework counts one answer a card: the rest are failures.
      for (int k = part; k <= cards; ++k) send_store_signal(0, part_path, "", 0);
      // Once set, the remaining lines are passed over, since their cards were answered by the loop
      // above. If part 2 of 3 can't be written, card 1 has its own answer and the loop sends two
      // failures, for k = 2 and 3.
      failed = true;
      return;
    }
    // The next part starts right behind this card's end line, and the part's file is complete and
    // closed before store_one reads it.
    start = at;
    store_one(part_path, policy);
    ++stored;
  });
  // What follows the last complete card is no card: no part file is left for it.
  hvp_log_print(HVP_LOG_INFO, kTag, "Processed %d vCards found in %s", stored, escaped(path).c_str());
}

// ---- The server ------------------------------------------------------------

namespace {

std::mutex g_cfg_mu;  // the bridge's thread writes the settings the protocol task reads
// Values in force until the tunnel methods change them. Only the exchange folder and the owner
// card have a setter here; the other fields keep what is written in this line.
tBTUI_OP_CFG g_cfg = {1, 1, "Object Push", "/data/data/com.quillmor.bt.app.opp/", "op_default.vcf", 0};

constexpr tBTA_OP_FMT_MASK kOpsFormats = 0x75;
// The fields beside the path take 248 + 18 + 1 + 1 + 4 = 272 bytes, which leaves 513 for the path:
// 512 characters and the NUL. The limit of 512 in access_request matches this.
constexpr uint16_t kAccessReqLen = 785;

// State of the server's current transfer and connection. The counters start again with each access
// request, the two refusals with each open event.
struct tBTUI_OPS_CB {
  uint32_t bytes;
  // Tick of the last progress signal, or of the access request when none has been sent since.
  uint32_t last_tick;
  // Value of bytes at the last progress signal; the difference from bytes gives the rate for the
  // log.
  uint32_t rate_bytes;
  // The framework's last answer for pulls on this connection. Any value but 0 makes access_request
  // refuse later pulls without asking again; push_refused does the same for pushes.
  uint8_t pull_refused;
  uint8_t push_refused;
};
tBTUI_OPS_CB btui_ops_cb;

// An absolute owner path stands by itself. Any other value is a name in the exchange folder, and
// since the folder ends with "/" the two are simply joined.
std::string owner_path(const tBTUI_OP_CFG& c) {
  return c.owner_vcard[0] == '/' ? std::string(c.owner_vcard) : std::string(c.exchange_folder) + c.owner_vcard;
}

const char* bta_ops_fmt_2_string(tBTA_OP_FMT f) {
  static constexpr const char* kNames[] = {"Other", "vCard 2.1", "vCard 3.0", "vCal 1.0", "vCal 2.0", "vNote",
                                           "vMessage"};
  // Values above 6 lie outside the table and are shown as "Other".
  return f <= 6 ? kNames[f] : kNames[0];
}

std::string addr_text(const uint8_t* a) {
  char t[18];
  std::snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

// The progress rule of client and server: the chunk added to the bytes so
// far; a signal at most once a second, the first chunk always.
void progress_rule(uint32_t& bytes, uint32_t& last_tick, uint32_t& rate_bytes, uint32_t obj_size, uint16_t chunk,
                   const char* tag, const char* rate_text, uint16_t sig_id) {
  bytes += chunk;
  const uint32_t now = GKI_get_tick_count();
  // One tick counts as 10 ms. The unsigned subtraction gives the right distance even when the tick
  // counter has wrapped.
  const uint32_t elapsed_ms = (now - last_tick) * 10;
  // The total equals the chunk only for the first chunk after a reset, which is why that one gets
  // through whatever the time. Later, 100 ticks make exactly 1000 ms and stay silent, and 101
  // ticks make 1010 ms and send. Chunks held back are not lost, as the signal carries the running
  // total.
  if (elapsed_ms <= 1000 && bytes != chunk) return;
  // The first chunk can arrive in the same tick as the reset, so the zero test guards the
  // division. Bytes per millisecond are about kilobytes per second: 50000 bytes in 1000 ms are
  // logged as 50.
  if (appl_trace_level >= 2 && elapsed_ms != 0) {
    hvp_log_print(HVP_LOG_WARN, tag, rate_text, (bytes - rate_bytes) / elapsed_ms, elapsed_ms);
  }
  rate_bytes = bytes;
  last_tick = now;
  uint8_t sig[8];
  hvp::ByteWriter w(sig, sizeof sig);
  // A size of 0xFFFFFFFF is sent as 0, so the framework never gets it as a real total.
  w.u32le(obj_size == 0xFFFFFFFF ? 0 : obj_size);
  w.u32le(bytes);
  dtun_server_send_signal(sig_id, sig, sizeof sig);
}

void progress(uint32_t obj_size, uint16_t chunk) {
  tBTUI_OPS_CB& cb = btui_ops_cb;
  progress_rule(cb.bytes, cb.last_tick, cb.rate_bytes, obj_size, chunk, kTag,
                "btui_ops_cback(BTA_OPS_PROGRESS_EVT), %u KB/s, time_ms_elapsed: %u", DTUN_SIG_OPS_PROGRESS);
}

// Decides what can be decided here and leaves the rest to the framework. A request refused here is
// answered to the module at once and sends no signal; otherwise the signal goes out and the
// module's answer comes later from btapp_op_grant_access. The pointer p is used only during this
// call.
void access_request(const tBTA_OPS_ACCESS* p) {
  tBTUI_OPS_CB& cb = btui_ops_cb;
  const tBTUI_OP_CFG c = btapp_op_cfg();
  // The counters are cleared before any data flows, so the object's first chunk is seen as the
  // first by progress_rule.
  cb.bytes = 0;
  cb.rate_bytes = 0;
  cb.last_tick = GKI_get_tick_count();
  bool refused = false;
  std::string path;
  const size_t name_len = std::strlen(p->p_name);
  if (p->oper == BTA_OP_OPER_PUSH) {
    path = std::string(c.exchange_folder) + p->p_name;
    // The limits belong to the file to be written: 512 bytes of path, as the signal's field
    // allows, and 255 of name. put_text would cut a longer path, and the framework would then
    // approve a different file.
    refused = cb.push_refused != 0 || path.size() > 512 || name_len >= 256;
  } else if (p->oper == BTA_OP_OPER_PULL) {
    // A pull names no file of its own; the peer gets the owner card from the settings.
    path = owner_path(c);
    refused = cb.pull_refused != 0;
  } else {
    if (appl_trace_level >= 2) hvp_log_print(HVP_LOG_ERROR, kTag, "ERROR: invalid OPS operation type %d", p->oper);
    refused = true;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "Object Transfer: %s Access request: %s",
                p->oper == BTA_OP_OPER_PUSH ? "PUSH" : "PULL", refused ? "DENIED for:" : "GRANTED for:");
  if (p->oper == BTA_OP_OPER_PUSH && p->p_type != nullptr) {
    hvp_log_print(HVP_LOG_INFO, kTag, "   Obj [%s], Type [%s (%s)], Size [%d]", escaped(p->p_name).c_str(),
                  escaped(p->p_type).c_str(), bta_ops_fmt_2_string(p->format), static_cast<int>(p->size));
  } else if (p->oper == BTA_OP_OPER_PUSH) {
    hvp_log_print(HVP_LOG_INFO, kTag, "   Obj [%s], Type [%s], Size [%d]", escaped(p->p_name).c_str(),
                  bta_ops_fmt_2_string(p->format), static_cast<int>(p->size));
  } else {
    hvp_log_print(HVP_LOG_INFO, kTag, "   Type [%s]", bta_ops_fmt_2_string(p->format));
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "   Device [%s] %s", escaped(p->dev_name).c_str(), addr_text(p->bd_addr).c_str());
  if (p->oper == BTA_OP_OPER_PUSH && (path.size() > 512 || name_len >= 256)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "    ERROR: invalid filepath!!! path_length= %zu, filename_length= %zu",
                  path.size(), name_len);
  }
  if (refused) {
    BTA_OpsAccessRsp(p->oper, BTA_OP_ACCESS_FORBID, p->p_name);
    return;
  }
  uint8_t sig[kAccessReqLen];
  hvp::ByteWriter w(sig, sizeof sig);
  put_text(w, p->dev_name, 248);
  put_text(w, addr_text(p->bd_addr), 18);
  w.u8(p->oper);
  w.u8(p->format);
  put_text(w, path, DTUN_OP_PATH_LEN);
  w.u32le(p->size);
  dtun_server_send_signal(DTUN_SIG_OPS_ACCESS_REQUEST, sig, static_cast<uint16_t>(w.pos()));
}

// Receives the server module's events. Most cases reduce the event to a tunnel signal; an access
// event goes to access_request, and a failed start is only logged.
void bta_ops_cback(tBTA_OPS_EVT event, tBTA_OPS* p_data) {
  switch (event) {
    case BTA_OPS_ENABLE_EVT:
      if (p_data != nullptr && p_data->status != 0) {
        hvp_log_print(HVP_LOG_ERROR, kTag, "OPS could not start its server: peers cannot push");
      }
      break;
    case BTA_OPS_OPEN_EVT:
      hvp_log_print(HVP_LOG_INFO, kTag, "OPS Connection Opened with %s", addr_text(p_data->p_bd_addr).c_str());
      // A refusal holds for one connection, so a new peer, or the same one coming back, is put to
      // the framework afresh.
      btui_ops_cb.push_refused = 0;
      btui_ops_cb.pull_refused = 0;
      dtun_server_send_signal_id(DTUN_SIG_OPS_OPEN);
      break;
    case BTA_OPS_PROGRESS_EVT:
      progress(p_data->prog.obj_size, p_data->prog.bytes);
      break;
    case BTA_OPS_OBJECT_EVT: {
      const tBTUI_OP_CFG c = btapp_op_cfg();
      // The event carries only the object's name, so the folder is put before it to give the
      // framework a full path.
      const std::string path = std::string(c.exchange_folder) + p_data->object.p_name;
      hvp_log_print(HVP_LOG_INFO, kTag, "Object Received: Name [%s], Type [%s]", escaped(path).c_str(),
                    bta_ops_fmt_2_string(p_data->object.format));
      uint8_t sig[1 + DTUN_OP_PATH_LEN];
      hvp::ByteWriter w(sig, sizeof sig);
      w.u8(p_data->object.format);
      put_text(w, path, DTUN_OP_PATH_LEN);
      dtun_server_send_signal(DTUN_SIG_OPS_OBJECT_RECEIVED, sig, static_cast<uint16_t>(w.pos()));
      break;
    }
    case BTA_OPS_CLOSE_EVT:
      hvp_log_print(HVP_LOG_INFO, kTag, "OPS Connection Closed...");
      dtun_server_send_signal_id(DTUN_SIG_OPS_CLOSE);
      break;
    case BTA_OPS_ACCESS_EVT:
      access_request(p_data->p_access);
      break;
    case BTA_OPS_AMP_SWITCH_EVT:
      break;
    default:
      hvp_log_print(HVP_LOG_WARN, kTag, "OPS event:%d (0x%x) NOT handled", event, event);
      break;
  }
}

// Pushes a killed daemon left half written are removed (never the objects
// that have their names).
void remove_stale_parts(const char* p_folder) {
  // A folder that can't be opened is passed over silently, since there is nothing to remove in it.
  const std::string host = hvp::root_path(p_folder);
  DIR* d = opendir(host.c_str());
  if (d == nullptr) return;
  const int dfd = dirfd(d);
  while (dirent* e = readdir(d)) {
    // The length leaves out the literal's NUL, so this compares the prefix alone and not the whole
    // name.
    if (std::strncmp(e->d_name, BTA_OPS_TEMP_PREFIX, sizeof BTA_OPS_TEMP_PREFIX - 1) != 0) continue;
    // The name is removed relative to the open directory, so no path has to be built. With flags
    // of 0 a directory of that name stays.
    if (unlinkat(dfd, e->d_name, 0) == 0) {
      hvp_log_print(HVP_LOG_INFO, kTag, "removed the unfinished push %s", escaped(e->d_name).c_str());
    }
  }
  closedir(d);
}

}  // namespace

// Returns the whole structure by value, so a caller works on settings that belong together even if
// a setter runs meanwhile. The lock is not recursive: a setter that holds it must read g_cfg
// directly.
tBTUI_OP_CFG btapp_op_cfg() {
  std::lock_guard<std::mutex> lock(g_cfg_mu);
  return g_cfg;
}

// The leftovers go before the server is enabled. At that point no push of this run can be under
// way, so a file with the temporary prefix can't be one in use.
void btapp_ops_init() {
  const tBTUI_OP_CFG c = btapp_op_cfg();
  hvp_log_print(HVP_LOG_INFO, kTag, "OPS Supported Formats = 0x%x", kOpsFormats);
  btui_ops_cb = tBTUI_OPS_CB{};
  remove_stale_parts(c.exchange_folder);
  if (c.ops_enabled) BTA_OpsEnable(c.ops_sec_mask, kOpsFormats, c.ops_service_name, bta_ops_cback, TRUE, 0);
}

void btapp_ops_close(const uint8_t*, uint16_t) { BTA_OpsClose(); }

// Completes a request that access_request passed to the framework. The answer is stored for the
// rest of the connection before it goes to the module.
void btapp_op_grant_access(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  const uint8_t oper = r.u8();
  uint8_t access = r.u8();
  const std::string path = take_text(r, DTUN_OP_PATH_LEN);
  if (oper == BTA_OP_OPER_PUSH) {
    btui_ops_cb.push_refused = access;
  } else if (oper == BTA_OP_OPER_PULL) {
    struct stat st {};
    // An allowed pull needs the card to exist. If it doesn't, the framework is told with a signal
    // and the peer's answer becomes BTA_OP_ACCESS_NONSUP, which is also the value stored below.
    if (access == BTA_OP_ACCESS_ALLOW && stat(hvp::root_path(path).c_str(), &st) != 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Owner vCard not set");
      uint8_t sig[DTUN_OP_PATH_LEN];
      hvp::ByteWriter w(sig, sizeof sig);
      put_text(w, path, DTUN_OP_PATH_LEN);
      dtun_server_send_signal(DTUN_SIG_OP_OWNER_VCARD_NOT_SET, sig, sizeof sig);
      access = BTA_OP_ACCESS_NONSUP;
    }
    btui_ops_cb.pull_refused = access;
  } else {
    hvp_log_print(HVP_LOG_ERROR, kTag, "ERROR: btapp_op_grant_access. Invalid operation %d", oper);
    // An unknown operation still gets an answer to the module, but changes neither stored refusal.
    access = BTA_OP_ACCESS_NONSUP;
  }
  hvp_log_print(HVP_LOG_INFO, kTag, "%s(%d, %d, %s)", __func__, oper, access, escaped(path).c_str());
  BTA_OpsAccessRsp(oper, access, path.c_str());
}

void btapp_op_set_owner_vcard(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  const std::string v = take_text(r, DTUN_OP_PATH_LEN);
  hvp_log_print(HVP_LOG_INFO, kTag, "%s(%s)", __func__, escaped(v).c_str());
  if (v.empty()) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "ERROR setting owner vcard. No file path specified.");
    return;
  }
  // Held from the length check to the copy, because the check uses the folder's length and the
  // folder must not change in between.
  std::lock_guard<std::mutex> lock(g_cfg_mu);
  // A relative name is measured together with the folder: "/sdcard/" with "me.vcf" counts 8 + 6 =
  // 14. What gets stored is the name alone, so a later change of folder also moves the owner card.
  const size_t full = v[0] == '/' ? v.size() : std::strlen(g_cfg.exchange_folder) + v.size();
  const size_t slash = v.rfind('/');
  const size_t file_len = slash == std::string::npos ? v.size() : v.size() - slash - 1;
  // The same limits as for pushed files. A value over either limit leaves the previous owner card
  // in place.
  if (full > 512) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "ERROR setting owner vcard. Path length exceeded. path_length=%zu ", full);
  } else if (file_len >= 256) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "ERROR setting owner vcard. Filename length exceeded. filename_length=%zu ",
                  file_len);
  } else {
    std::snprintf(g_cfg.owner_vcard, sizeof g_cfg.owner_vcard, "%s", v.c_str());
  }
}

void btapp_op_set_exchange_folder(const uint8_t* p_rec, uint16_t len) {
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  std::string v = take_text(r, DTUN_OP_PATH_LEN);
  // Adds the closing slash that every join of folder and file name relies on; an empty value
  // becomes "/".
  if (v.empty() || v.back() != '/') v.push_back('/');
  hvp_log_print(HVP_LOG_INFO, kTag, "%s(%s)", __func__, escaped(v).c_str());
  // A folder that does not fit is refused whole, not cut into another one.
  if (v.size() >= sizeof g_cfg.exchange_folder) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: folder too long (%zu)", __func__, v.size());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(g_cfg_mu);
    std::snprintf(g_cfg.exchange_folder, sizeof g_cfg.exchange_folder, "%s", v.c_str());
  }
  // Runs after the lock is released, so readers of the settings don't wait for the directory scan.
  remove_stale_parts(v.c_str());
}

// ---- The client ------------------------------------------------------------

namespace {

constexpr const char* kOpcTag = "HVP-BTAPP_OPC:";

// State of the client. The first three fields serve progress_rule just as the server's do.
struct tBTUI_OPC_CB {
  uint32_t bytes;
  uint32_t last_tick;
  uint32_t rate_bytes;
  // Operation of the latest progress event; a change of it starts a new count.
  uint8_t last_oper;
  uint8_t connected;
  // Set by the enable event and tested by the tunnel methods, hence atomic. A close event clears
  // only connected, so another request can follow without enabling again.
  std::atomic<uint8_t> enabled;
};
tBTUI_OPC_CB btui_opc_cb;

void opc_reset_counters() {
  btui_opc_cb.bytes = 0;
  btui_opc_cb.rate_bytes = 0;
  btui_opc_cb.last_tick = GKI_get_tick_count();
}

void opc_progress(const tBTA_OPC_PROGRESS& p) {
  tBTUI_OPC_CB& cb = btui_opc_cb;
  // An exchange sends one card and receives another on the same connection. When the direction
  // changes the count starts at 0, so the second object's first chunk is reported at once and its
  // total doesn't include the first object's bytes.
  if (p.operation != cb.last_oper) {
    opc_reset_counters();
    cb.last_oper = p.operation;
  }
  progress_rule(cb.bytes, cb.last_tick, cb.rate_bytes, p.obj_size, p.bytes, kOpcTag,
                "btui_opc_cback(BTA_OPC_PROGRESS_EVT), %u KB/s, time_ms_elapsed: %u", DTUN_SIG_OPC_PROGRESS);
}

// Shared by the received and pushed signals, which have the same layout: the module's status byte
// unchanged, then the path.
void opc_object_signal(uint16_t id, uint8_t status, const std::string& path) {
  uint8_t sig[1 + DTUN_OP_PATH_LEN];
  hvp::ByteWriter w(sig, sizeof sig);
  w.u8(status);
  put_text(w, path, DTUN_OP_PATH_LEN);
  dtun_server_send_signal(id, sig, static_cast<uint16_t>(w.pos()));
}

// Receives the client module's events. Each finished object resets the counters, so the next one
// on the connection starts its progress at 0. Success and failure go out under the same signal and
// differ only in the status byte.
void btui_opc_cback(tBTA_OPC_EVT event, tBTA_OPC* p_data) {
  tBTUI_OPC_CB& cb = btui_opc_cb;
  switch (event) {
    case BTA_OPC_ENABLE_EVT:
      cb.enabled = 1;
      hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client ENABLED");
      dtun_server_send_signal_id(DTUN_SIG_OPC_ENABLE);
      break;
    case BTA_OPC_OPEN_EVT:
      hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client CONNECTED");
      opc_reset_counters();
      cb.connected = 1;
      dtun_server_send_signal_id(DTUN_SIG_OPC_OPEN);
      break;
    case BTA_OPC_PROGRESS_EVT:
      opc_progress(p_data->prog);
      break;
    case BTA_OPC_OBJECT_EVT: {
      opc_reset_counters();
      // A received object is reported with the exchange folder before its name, whereas a pushed
      // one is reported by the name the module gives.
      const std::string path = std::string(btapp_op_cfg().exchange_folder) + p_data->object.p_name;
      const uint8_t st = p_data->object.status;
      if (st == BTA_OPC_OK) {
        hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client: vCard Received [name %s]",
                      escaped(p_data->object.p_name).c_str());
      } else if (st == BTA_OPC_NOT_FOUND) {
        hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client: vCard Not Found [name %s]",
                      escaped(p_data->object.p_name).c_str());
      } else if (st == BTA_OPC_NO_PERMISSION) {
        hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client: vCard [No Permission]");
      } else {
        hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client: vCard [Failed]");
      }
      opc_object_signal(DTUN_SIG_OPC_OBJECT_RECEIVED, st, path);
      break;
    }
    case BTA_OPC_OBJECT_PUSHED_EVT: {
      opc_reset_counters();
      const uint8_t st = p_data->object.status;
      if (st == BTA_OPC_OK) {
        hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client: Object Sent [name %s]",
                      escaped(p_data->object.p_name).c_str());
      } else if (st == BTA_OPC_NO_PERMISSION) {
        hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client: Object Not Sent [No Permission]");
      } else {
        hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client: Object Not Sent [Failed]");
      }
      opc_object_signal(DTUN_SIG_OPC_OBJECT_PUSHED, st, p_data->object.p_name);
      break;
    }
    case BTA_OPC_CLOSE_EVT: {
      cb.connected = 0;
      const uint8_t st = *p_data->p_status;
      hvp_log_print(HVP_LOG_INFO, kOpcTag, "BTUI Object Transfer Client DISCONNECTED (status %d)", st);
      dtun_server_send_signal(DTUN_SIG_OPC_CLOSE, &st, 1);
      break;
    }
    case BTA_OPC_AMP_SWITCH_EVT:
      break;
    default:
      hvp_log_print(HVP_LOG_WARN, kOpcTag, "btui_opc_cback(event %d (0x%x)) NOT handled", event, event);
      break;
  }
}

std::string addr_log(const uint8_t* a) {
  char t[18];
  std::snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return t;
}

// Derives the format from the extension, ignoring case. The table's order matters, because index +
// 1 is the format number and follows the names in bta_ops_fmt_2_string: "/sdcard/Me.VCF" matches
// entry 0 and gives 1, ".ics" is entry 3 and gives 4. A path with none of them gives
// BTA_OP_OTHER_FMT.
tBTA_OP_FMT format_of_path(const std::string& path) {
  std::string low = path.substr(0, 512);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr const char* kExt[] = {".vcf", ".vcd", ".vcs", ".ics", ".vnt", ".vmg"};
  for (uint8_t i = 0; i < 6; ++i) {
    if (low.find(kExt[i]) != std::string::npos) return static_cast<tBTA_OP_FMT>(i + 1);
  }
  return BTA_OP_OTHER_FMT;
}

}  // namespace

void btapp_opc_init() { hvp_log_print(HVP_LOG_INFO, kOpcTag, "**** Starting DTUN [OPC] Interface ****"); }

void btapp_opc_enable(const uint8_t*, uint16_t) {
  // Enabled already: the framework hears so again rather than waiting for ever.
  if (btui_opc_cb.enabled) {
    dtun_server_send_signal_id(DTUN_SIG_OPC_ENABLE);
    return;
  }
  btui_opc_cb.bytes = btui_opc_cb.rate_bytes = btui_opc_cb.last_tick = 0;
  btui_opc_cb.last_oper = btui_opc_cb.connected = 0;
  btui_opc_cb.enabled = 0;
  // The enabled flag is not set here but in the enable event, which also sends the framework its
  // signal.
  BTA_OpcEnable(0, btui_opc_cback, btapp_op_cfg().opc_single_op, TRUE, 0);
}

void btapp_opc_close(const uint8_t*, uint16_t) { BTA_OpcClose(); }

void btapp_opc_push_object(const uint8_t* p_rec, uint16_t len) {
  if (!btui_opc_cb.enabled) return;
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  BD_ADDR a;
  r.bytes(a, BD_ADDR_LEN);
  const std::string path = take_text(r, DTUN_OP_PATH_LEN);
  const tBTA_OP_FMT fmt = format_of_path(path);
  hvp_log_print(HVP_LOG_INFO, kOpcTag, "%s(%s, %d, %s)", __func__, addr_log(a).c_str(), fmt, escaped(path).c_str());
  BTA_OpcPush(a, fmt, path.c_str());
}

void btapp_opc_pull_vcard(const uint8_t* p_rec, uint16_t len) {
  if (!btui_opc_cb.enabled) return;
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  BD_ADDR a;
  r.bytes(a, BD_ADDR_LEN);
  const tBTUI_OP_CFG c = btapp_op_cfg();
  hvp_log_print(HVP_LOG_INFO, kOpcTag, "%s(%s, %s)", __func__, addr_log(a).c_str(), escaped(c.exchange_folder).c_str());
  BTA_OpcPullCard(a, c.exchange_folder);
}

// Sends the owner card and fetches the peer's card into the exchange folder. The owner card is
// looked for first, so when it is missing the framework hears of it and no connection is started.
void btapp_opc_exch_vcard(const uint8_t* p_rec, uint16_t len) {
  if (!btui_opc_cb.enabled) return;
  hvp::ByteReader r(p_rec + DTUN_HDR_LEN, len);
  BD_ADDR a;
  r.bytes(a, BD_ADDR_LEN);
  const tBTUI_OP_CFG c = btapp_op_cfg();
  const std::string owner = owner_path(c);
  struct stat st {};
  if (stat(hvp::root_path(owner).c_str(), &st) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Owner vCard not set");
    uint8_t sig[DTUN_OP_PATH_LEN];
    hvp::ByteWriter w(sig, sizeof sig);
    put_text(w, owner, DTUN_OP_PATH_LEN);
    dtun_server_send_signal(DTUN_SIG_OP_OWNER_VCARD_NOT_SET, sig, sizeof sig);
    return;
  }
  hvp_log_print(HVP_LOG_INFO, kOpcTag, "%s(%s, %s, %s)", __func__, addr_log(a).c_str(), escaped(owner).c_str(),
                escaped(c.exchange_folder).c_str());
  BTA_OpcExchCard(a, owner.c_str(), c.exchange_folder);
}
