/*
 * Moves contacts between vCard files and an SQLite contacts database, in both directions. To
 * store, a file is read into one buffer, parsed into a property list, decoded in place and written
 * table by table in one transaction. To build, database rows or the text of a reference fill the
 * property list, which is encoded as vCard 2.1 and written as a file. Both directions work in the
 * single record vcard_sqlite_cb, so the two entry points that take a path hold vcard_mutex
 * throughout.
 */
#include "adaptation/btapp/btapp_vcard.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "adaptation/btapp/ksn_appl_cfg.h"
#include "obex/obx_api.h"
#include "platform/android_sqlite.h"
#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"

namespace {

constexpr const char* kTag = "BTAPP_VCARD:";
constexpr int kBusyTimeoutMs = 1000;
// What one debug line shows of a value.
constexpr size_t kLogValueLen = 200;

// The order is also the order of work: reading and writing loop from TBL_PEOPLE to TBL_PHOTOS.
// People comes first because it yields the row id the other tables refer to.
enum : uint8_t { TBL_PEOPLE = 0, TBL_PHONES, TBL_METHODS, TBL_ORGS, TBL_PHOTOS, TBL_META, TBL_COUNT };

// Table names indexed by the TBL_ ids. A null name means the set has no such table, and reading
// passes over it.
struct tVCARD_TBL_SET {
  const char* p_name[TBL_COUNT];
};
// Indexed by the table_set that btapp_vcard_read_contact_entry is given. Stores use set 0 alone.
constexpr tVCARD_TBL_SET vcard_tbl_set[3] = {
    {{"view_v1_people", "view_v1_phones", "view_v1_contact_methods", "view_v1_organizations", "view_v1_photos",
      "android_metadata"}},
    {{"sim_people", "sim_phones", nullptr, nullptr, nullptr, "android_metadata"}},
    {{"myprofile_people", "myprofile_phones", "myprofile_contact_methods", "myprofile_organizations",
      "myprofile_photos", "android_metadata"}},
};

constexpr const char kFdnPrefix[] = "obex://fdn/";
constexpr const char kNoName[] = "<No Name>";
constexpr uint32_t kUtf8Param = uint32_t{BTA_OP_CHARSET_UTF8} << BTA_OP_CHARSET_SHIFT;  // 0x80

// The working record of one store or build. A build fills value and points prop[i] at value[i]; in
// a store the properties come from parsing obj. That is why a build can write its card text into
// obj while it reads the properties.
struct tVCARD_SQLITE_CB {
  uint8_t obj[BTAPP_VCARD_OBJ_LEN + 1];  // one more for the terminator of the last value
  // Holds the one current statement text. set_stmt cuts anything over 299 characters.
  char stmt[300];
  char value[BTAPP_VCARD_MAX_PROPS][BTAPP_VCARD_VALUE_LEN];
  tBTA_OP_PROP prop[BTAPP_VCARD_MAX_PROPS];
  uint8_t num_prop;
  char locale[20];
  uint8_t table_id;
  uint8_t table_set;
  uint32_t person_id;
  // Tells a query that succeeded without a row from one that found the person.
  bool person_found;
  tBTAPP_VCARD_STORE_RESULT result;
  // Null while no database is in use. It may be borrowed from a caller, see
  // btapp_vcard_read_contact_info.
  sqlite3* db;
};

tVCARD_SQLITE_CB vcard_sqlite_cb;
// One caller at a time: the working record is single.
std::mutex vcard_mutex;

using sv = std::string_view;

// A view into the property's buffer, not a copy: it is good only until that buffer is changed or
// refilled.
sv prop_value(const tBTA_OP_PROP& p) { return {reinterpret_cast<const char*>(p.p_data), p.len}; }

std::string escaped(sv s) {
  // Room for four characters per byte shown and the terminator: 200 * 4 + 1 = 801.
  char out[kLogValueLen * 4 + 1];
  hvp_log_escape(s.data(), s.size() < kLogValueLen ? s.size() : kLogValueLen, out, sizeof out);
  return out;
}

// ---- Text helpers ----------------------------------------------------------

bool valid_utf8(sv s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The number of continuation bytes the lead byte asks for. C3 A9 passes with n = 1; a lone E9
    // at the end asks for 2 and fails, so to_utf8 takes it as ISO-8859-1. C0, C1 and F5 upward
    // never start a character.
    size_t n;
    if (c < 0x80) {
      n = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
    } else {
      return false;
    }
    // Cannot wrap, since i is below the size here. It keeps the loop below from reading past the
    // end.
    if (n > s.size() - i - 1) return false;
    for (size_t k = 1; k <= n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n + 1;
  }
  return true;
}

// A value as UTF-8: UTF-8 as it stands when its CHARSET says so (or when it
// has none and reads as UTF-8, as vCard 3.0 sends it); anything else is taken
// as ISO-8859-1 and widened.
std::string to_utf8(sv s, uint32_t params) {
  const uint8_t charset = static_cast<uint8_t>((params & BTA_OP_CHARSET_MASK) >> BTA_OP_CHARSET_SHIFT);
  if (charset == BTA_OP_CHARSET_UTF8 || (charset == 0 && valid_utf8(s))) return std::string(s);
  std::vector<uint16_t> wide(s.size() + 1);
  for (size_t i = 0; i < s.size(); ++i) wide[i] = static_cast<unsigned char>(s[i]);
  // An ISO-8859-1 character takes at most two bytes in UTF-8, as E9 becomes C3 A9, so twice the
  // length is enough.
  std::string out(s.size() * 2 + 1, '\0');
  const uint16_t n = utfc_16_to_8(reinterpret_cast<uint8_t*>(out.data()), static_cast<uint16_t>(out.size()),
                                  wide.data(), static_cast<uint16_t>(s.size()));
  // Trailing NULs are taken off next, so that none is bound into a statement as part of the text.
  out.resize(n);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Quoted-printable, in place: soft breaks go, =XX becomes the byte.
uint16_t qp_decode(uint8_t* p, uint16_t len) {
  // The write position never passes the read position, so one buffer is enough and the result is
  // never longer. The six characters =C3=A9 become two bytes. An "=" that fits no rule is kept as
  // it stands. The caller gets the new length and sets the terminator.
  uint16_t out = 0;
  for (uint16_t i = 0; i < len;) {
    if (p[i] == '=' && i + 2 < len && p[i + 1] == '\r' && p[i + 2] == '\n') {
      i += 3;
    } else if (p[i] == '=' && i + 1 < len && p[i + 1] == '\n') {
      i += 2;
    } else if (p[i] == '=' && i + 2 < len && hex_digit(static_cast<char>(p[i + 1])) >= 0 &&
               hex_digit(static_cast<char>(p[i + 2])) >= 0) {
      p[out++] = static_cast<uint8_t>(hex_digit(static_cast<char>(p[i + 1])) * 16 +
                                      hex_digit(static_cast<char>(p[i + 2])));
      i += 3;
    } else {
      p[out++] = p[i++];
    }
  }
  return out;
}

// Folded lines, in place: a line break followed by a blank joins the lines.
uint16_t unfold(uint8_t* p, uint16_t len) {
  // The blank goes with the break: the 7 bytes "ab", CR, LF, blank, "cd" become "abcd". A break
  // without a blank after it stays.
  uint16_t out = 0;
  for (uint16_t i = 0; i < len;) {
    if (p[i] == '\r' && i + 2 < len && p[i + 1] == '\n' && (p[i + 2] == ' ' || p[i + 2] == '\t')) {
      i += 3;
    } else if (p[i] == '\n' && i + 1 < len && (p[i + 1] == ' ' || p[i + 1] == '\t')) {
      i += 2;
    } else {
      p[out++] = p[i++];
    }
  }
  return out;
}

// Used in both directions: a character's position is its six-bit value.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Characters outside the alphabet (line breaks, blanks) are skipped; "=" ends.
std::string b64_decode(sv s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    const char* at = std::strchr(kB64, c);
    // strchr also finds the string's own terminator, so a NUL in the input has to be tested for
    // separately.
    if (c == '\0' || at == nullptr) continue;
    acc = (acc << 6) | static_cast<uint32_t>(at - kB64);
    bits += 6;
    // "TW" gives 12 bits: the upper 8 are 0x4D, "M", and 4 stay for the next round. Bits left over
    // at the end are dropped. Older bits in acc do no harm, as each byte is masked out.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Base64 with a line break and a blank after every 60 characters and after
// the last group (the 2.1 form of a long value).
std::string b64_encode_folded(const uint8_t* p, size_t n) {
  std::string out;
  size_t col = 0;
  auto put = [&](char c) {
    out.push_back(c);
    if (++col == 60) {
      out += "\r\n ";
      col = 0;
    }
  };
  // Three bytes become four characters. A single last byte 0x4D gives "TQ==": two characters of
  // data and two of padding.
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t{p[i]} << 16) | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
    put(kB64[(v >> 18) & 63]);
    put(kB64[(v >> 12) & 63]);
    put(i + 1 < n ? kB64[(v >> 6) & 63] : '=');
    put(i + 2 < n ? kB64[v & 63] : '=');
  }
  // 45 bytes make exactly 60 characters: put has already added the break and col is 0, so no
  // second one follows.
  if (col != 0) out += "\r\n ";
  return out;
}

// Splits at `sep` into at most `max` parts (the last keeps the rest).
std::vector<sv> split(sv s, char sep, size_t max) {
  std::vector<sv> parts;
  // Stops one short of max, so the rest goes in whole: "a;b;c" with max 2 gives "a" and "b;c".
  // There is always at least one part, empty for empty text. The parts are views into the caller's
  // text.
  while (parts.size() + 1 < max) {
    const size_t at = s.find(sep);
    if (at == sv::npos) break;
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// The non-empty parts joined by one blank.
std::string join_blank(const std::vector<sv>& parts) {
  std::string out;
  for (sv p : parts) {
    // Skipping empty parts avoids double blanks: "a", "" and "b" give "a b".
    if (p.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(p);
  }
  return out;
}

// ---- Statements ------------------------------------------------------------

struct Bind {
  // kind says which of i and s counts. s is only a view, so its owner must live until
  // btapp_vcard_exec_stmt returns; a temporary in the call's own argument list does.
  enum Kind { kNull, kInt, kText, kBlob } kind;
  int64_t i = 0;
  sv s{};
  static Bind null() { return {kNull}; }
  static Bind integer(int64_t v) { return {kInt, v}; }
  static Bind text(sv v) { return {kText, 0, v}; }
  static Bind blob(sv v) { return {kBlob, 0, v}; }
};

using tROW_CBACK = bool (*)(sqlite3_stmt* stmt);

// Prepares, binds, steps (calling the row callback for each row) and
// finalizes the statement in vcard_sqlite_cb.stmt. A callback returning false
// ends the rows early.
bool btapp_vcard_exec_stmt(std::initializer_list<Bind> binds, tROW_CBACK p_cback = nullptr) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(cb.db, cb.stmt, -1, &st, nullptr);
  // SQLite numbers parameters from 1, so the binds must come in the order of the question marks.
  int n = 1;
  for (const Bind& b : binds) {
    // After a failed prepare or bind the remaining values are skipped, and the step loop below is
    // not entered either.
    if (rc != SQLITE_OK) break;
    switch (b.kind) {
      case Bind::kNull: rc = sqlite3_bind_null(st, n); break;
      case Bind::kInt: rc = sqlite3_bind_int64(st, n, b.i); break;
      case Bind::kText: rc = sqlite3_bind_text(st, n, b.s.data(), static_cast<int>(b.s.size()), SQLITE_TRANSIENT); break;
      case Bind::kBlob: rc = sqlite3_bind_blob(st, n, b.s.data(), static_cast<int>(b.s.size()), SQLITE_TRANSIENT); break;
    }
    ++n;
  }
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(st);
    // An early end counts as success. So when the property list is full, the callback's false
    // stops the rows but does not fail the read: the card is built from what fitted.
    if (rc == SQLITE_ROW && p_cback != nullptr && !p_cback(st)) {
      rc = SQLITE_DONE;
      break;
    }
    if (rc != SQLITE_ROW) break;
  }
  const bool ok = rc == SQLITE_DONE;
  // The message is read before the finalize, which is itself a call on the same connection.
  // Finalizing the null statement of a failed prepare does nothing.
  if (!ok) hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error executing %s - %s", __func__, cb.stmt, sqlite3_errmsg(cb.db));
  sqlite3_finalize(st);
  if (ok) hvp_log_print(HVP_LOG_DEBUG, kTag, "Executed %s", cb.stmt);
  return ok;
}

// Only table names and fixed SQL go through the format. Values from cards are bound instead, so a
// quote in a name cannot change the statement.
template <typename... A>
void set_stmt(const char* fmt, A... a) {
  std::snprintf(vcard_sqlite_cb.stmt, sizeof vcard_sqlite_cb.stmt, fmt, a...);
}

const char* tbl(uint8_t set, uint8_t id) { return vcard_tbl_set[set].p_name[id]; }

// On failure cb.db is null again and callers can simply return. On success it must be closed with
// btapp_vcard_close_db.
bool open_db(const char* who, int flags) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const std::string path = hvp::root_path(ksn_appl_cfg.contacts_db);
  // The database is the platform's: never created here, never through a link.
  const int rc = sqlite3_open_v2(path.c_str(), &cb.db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  // SQLite leaves the handle null only when it has no memory for it. After other failures there is
  // a handle, which carries the message and still has to be closed.
  if (cb.db == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Not enough memory to open database - %s [%s]", who, path.c_str(),
                  sqlite3_errstr(rc));
    return false;
  }
  if (rc != SQLITE_OK) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error opening database - %s [%s]", who, path.c_str(),
                  sqlite3_errmsg(cb.db));
    sqlite3_close(cb.db);
    cb.db = nullptr;
    return false;
  }
  // Another process may hold the database: a locked statement is retried for up to a second before
  // it fails.
  sqlite3_busy_timeout(cb.db, kBusyTimeoutMs);
  return true;
}

void btapp_vcard_close_db(const char* who) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  if (cb.db == nullptr) return;
  if (sqlite3_close(cb.db) != SQLITE_OK) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error closing database - %s", who, sqlite3_errmsg(cb.db));
  }
  cb.db = nullptr;
}

// ---- Property list ---------------------------------------------------------

// Copies the value into the next value buffer and fills the next record. A
// text value with line breaks goes quoted-printable so that it cannot end
// its line (or start another property) in the card.
bool btapp_vcard_fill_prop_array(uint16_t index, uint32_t params, sv value) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  if (cb.num_prop >= BTAPP_VCARD_MAX_PROPS) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Number of properties exceeded %d", __func__, BTAPP_VCARD_MAX_PROPS);
    return false;
  }
  char* buf = cb.value[cb.num_prop];
  size_t n = 0;
  // Photos are exempt because b64_encode_folded puts line breaks into them on purpose.
  if (index != BTA_OP_VCARD_PHOTO && value.find_first_of("\r\n") != sv::npos) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : value) {
      const auto u = static_cast<unsigned char>(c);
      const bool plain = u >= 0x20 && u != '=' && u != 0x7F;
      // Checked for the whole unit, so a cut never splits an =XX and the terminator still fits. A
      // line feed, 0x0A, takes three places as "=0A".
      if (n + (plain ? 1 : 3) >= BTAPP_VCARD_VALUE_LEN) break;
      if (plain) {
        buf[n++] = c;
      } else {
        buf[n++] = '=';
        buf[n++] = kHex[u >> 4];
        buf[n++] = kHex[u & 0xF];
      }
    }
    // Replaces the encoding bits only; the charset stays, since it describes the bytes after
    // decoding.
    params = (params & ~BTA_OP_ENC_MASK) | BTA_OP_ENC_QP;
  } else {
    n = value.size() < BTAPP_VCARD_VALUE_LEN - 1 ? value.size() : BTAPP_VCARD_VALUE_LEN - 1;
    std::memcpy(buf, value.data(), n);
  }
  buf[n] = '\0';
  tBTA_OP_PROP& p = cb.prop[cb.num_prop++];
  p = tBTA_OP_PROP{};
  // Points into the slot, so the property is good until num_prop is reset and the slot is filled
  // again.
  p.p_data = reinterpret_cast<uint8_t*>(buf);
  p.len = static_cast<uint16_t>(n);
  p.name = index;
  p.parameters = params;
  return true;
}

sv column(sqlite3_stmt* st, int i) {
  // The text is fetched before its size, because fetching may convert the value and the size must
  // be that of the converted text. NULL gives an empty view. The view lasts until the next step or
  // conversion.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  return p != nullptr ? sv(p, static_cast<size_t>(sqlite3_column_bytes(st, i))) : sv();
}

// The counterpart of phone_type: 4 gives WORK and FAX, which phone_type turns back into 4.
uint32_t tel_bits_for_type(int64_t type) {
  switch (type) {
    case 0: return 0;
    case 1: return BTA_OP_TEL_HOME | BTA_OP_TEL_VOICE;
    case 3: return BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE;
    case 4: return BTA_OP_TEL_WORK | BTA_OP_TEL_FAX;
    case 5: return BTA_OP_TEL_HOME | BTA_OP_TEL_FAX;
    case 6: return BTA_OP_TEL_PAGER;
    case 7: return BTA_OP_TEL_MSG;
    default: return BTA_OP_TEL_VOICE | BTA_OP_TEL_CELL;  // 2 and any other
  }
}

void log_columns(sqlite3_stmt* st) {
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    // Pictures are shown by size only and are not converted to text.
    if (sqlite3_column_type(st, i) == SQLITE_BLOB) {
      hvp_log_print(HVP_LOG_DEBUG, kTag, "[%d]:%s = (%d bytes)", i, sqlite3_column_name(st, i),
                    sqlite3_column_bytes(st, i));
    } else {
      hvp_log_print(HVP_LOG_DEBUG, kTag, "[%d]:%s = %s", i, sqlite3_column_name(st, i),
                    escaped(column(st, i)).c_str());
    }
  }
}

// Turns one row into properties according to cb.table_id, set before the query. The column numbers
// follow the SELECT lists in btapp_vcard_read_contact_table, so the two must change together.
// False ends the rows.
bool btapp_vcard_select_cb(sqlite3_stmt* st) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Callback reading table id: %d", cb.table_id);
  log_columns(st);
  switch (cb.table_id) {
    case TBL_PEOPLE: {
      cb.person_id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
      cb.person_found = true;
      const std::string name(column(st, 1));
      char n_field[BTAPP_VCARD_VALUE_LEN];
      // A name with a semicolon is taken to be in field form already; otherwise its words are
      // sorted into the fields.
      if (name.find(';') != std::string::npos) {
        std::snprintf(n_field, sizeof n_field, "%s", name.c_str());
      } else {
        btapp_vcard_build_N_field(name.c_str(), n_field, sizeof n_field);
      }
      // N goes in even when it is empty, while FN and NOTE need text.
      if (!btapp_vcard_fill_prop_array(BTA_OP_VCARD_N, kUtf8Param, n_field)) return false;
      if (!name.empty() && !btapp_vcard_fill_prop_array(BTA_OP_VCARD_FN, kUtf8Param, name)) return false;
      const sv notes = column(st, 2);
      if (!notes.empty() && !btapp_vcard_fill_prop_array(BTA_OP_VCARD_NOTE, kUtf8Param, notes)) return false;
      return true;
    }
    case TBL_PHONES: {
      uint32_t bits = tel_bits_for_type(sqlite3_column_int64(st, 0));
      if (sqlite3_column_int64(st, 1) == 1) bits |= BTA_OP_TEL_PREF;
      return btapp_vcard_fill_prop_array(BTA_OP_VCARD_TEL, bits, column(st, 2));
    }
    case TBL_METHODS: {
      const int64_t kind = sqlite3_column_int64(st, 0);
      const int64_t type = sqlite3_column_int64(st, 1);
      const bool primary = sqlite3_column_int64(st, 2) == 1;
      // Kind 1 is an e-mail address and kind 2 a postal one, the same numbers
      // write_contact_methods stores. Other kinds are passed over and the rows go on.
      if (kind == 1) {
        uint32_t bits = (type >= 1 && type <= 3) ? BTA_OP_EMAIL_INTERNET : 0;
        if (primary) bits |= BTA_OP_EMAIL_PREF;
        return btapp_vcard_fill_prop_array(BTA_OP_VCARD_EMAIL, bits, column(st, 3));
      }
      if (kind == 2) {
        uint32_t bits = kUtf8Param;
        if (type == 1) bits |= BTA_OP_ADR_HOME;
        if (type == 2) bits |= BTA_OP_ADR_WORK;
        return btapp_vcard_fill_prop_array(BTA_OP_VCARD_ADR, bits, column(st, 3));
      }
      return true;
    }
    case TBL_ORGS: {
      const sv company = column(st, 2);
      const sv title = column(st, 3);
      if (!company.empty() && !btapp_vcard_fill_prop_array(BTA_OP_VCARD_ORG, kUtf8Param, company)) return false;
      return title.empty() || btapp_vcard_fill_prop_array(BTA_OP_VCARD_TITLE, kUtf8Param, title);
    }
    case TBL_PHOTOS: {
      const int64_t len = sqlite3_column_int64(st, 0);
      // Base64 only makes data longer, so a picture this large cannot fit and its blob need not be
      // fetched. A row without data has a NULL length, read as 0, and is passed over too:
      // write_photos makes such rows.
      if (len < 1 || len >= static_cast<int64_t>(BTAPP_VCARD_VALUE_LEN)) return true;
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
      const size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 1));
      if (p == nullptr) return true;
      const std::string b64 = b64_encode_folded(p, n);
      // A photo cut in its middle is no picture: one that does not fit stays out.
      if (b64.size() >= BTAPP_VCARD_VALUE_LEN) {
        hvp_log_print(HVP_LOG_DEBUG, kTag, "photo of %zu bytes left out", n);
        return true;
      }
      return btapp_vcard_fill_prop_array(BTA_OP_VCARD_PHOTO, BTA_OP_ENC_BASE64 | BTA_OP_PHOTO_JPEG, b64);
    }
    case TBL_META: {
      std::snprintf(cb.locale, sizeof cb.locale, "%.*s", static_cast<int>(column(st, 0).size()), column(st, 0).data());
      return true;
    }
    default:
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Unknown table id:%d", __func__, cb.table_id);
      return false;
  }
}

// Runs for every entry with the same name, so dup_row_id ends as the id of the last row read.
bool btapp_vcard_dup_entry_cb(sqlite3_stmt* st) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "Dup Entry[%d]:%s = %s", i, sqlite3_column_name(st, i),
                  escaped(column(st, i)).c_str());
  }
  cb.result.dup_found = 1;
  cb.result.dup_row_id = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
  return true;
}

// ---- Reading ---------------------------------------------------------------

bool btapp_vcard_read_contact_table(uint8_t id) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const char* t = tbl(cb.table_set, id);
  // A table the set does not have counts as read, so SIM contacts get a card from people and
  // phones alone.
  if (t == nullptr) return true;
  cb.table_id = id;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Reading table id: %d", id);
  switch (id) {
    case TBL_PEOPLE: set_stmt("SELECT _id, name, notes FROM %s WHERE _id=?;", t); break;
    case TBL_PHONES: set_stmt("SELECT type, isprimary, number FROM %s WHERE person=?;", t); break;
    case TBL_METHODS: set_stmt("SELECT kind, type, isprimary, data FROM %s WHERE person=?;", t); break;
    case TBL_ORGS: set_stmt("SELECT type, isprimary, company, title FROM %s WHERE person=?;", t); break;
    case TBL_PHOTOS: set_stmt("SELECT length(data), data FROM %s WHERE person=?;", t); break;
    default: return false;
  }
  return btapp_vcard_exec_stmt({Bind::integer(cb.person_id)}, btapp_vcard_select_cb);
}

bool btapp_vcard_read_contact_info(sqlite3* db, uint32_t row_id) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  // With a null db the function opens and closes the database itself. A handle passed in is
  // borrowed: it is only forgotten at the end, never closed.
  const bool own = db == nullptr;
  if (own) {
    hvp_log_print(HVP_LOG_DEBUG, kTag, "%s: Opening contact database - %s for key=%u", __func__,
                  ksn_appl_cfg.contacts_db, row_id);
    if (!open_db(__func__, SQLITE_OPEN_READONLY)) return false;
  } else {
    cb.db = db;
  }
  cb.person_id = row_id;
  // Reset for each contact, or a row id without a person would pass on the strength of the one
  // before.
  cb.person_found = false;
  bool ok = true;
  for (uint8_t id = TBL_PEOPLE; id <= TBL_PHOTOS && ok; ++id) {
    ok = btapp_vcard_read_contact_table(id);
    // A row id with no person is no contact: no card for it.
    if (ok && id == TBL_PEOPLE && !cb.person_found) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: no contact %u in %s", __func__, row_id, tbl(cb.table_set, TBL_PEOPLE));
      ok = false;
    }
  }
  if (own) {
    btapp_vcard_close_db(__func__);
  } else {
    cb.db = nullptr;
  }
  return ok;
}

// ---- Writing ---------------------------------------------------------------

std::string display_name() {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const tBTA_OP_PROP* fn = nullptr;
  for (uint8_t i = 0; i < cb.num_prop; ++i) {
    const tBTA_OP_PROP& p = cb.prop[i];
    if (p.name == BTA_OP_VCARD_N) {
      // family; given; additional; prefix; suffix, shown as
      // prefix given additional family suffix.
      std::vector<sv> c = split(prop_value(p), ';', 5);
      // A short N leaves fields out; the resize adds them as empty. "Smith;Ann;;Dr." then gives
      // "Dr. Ann Smith".
      c.resize(5);
      std::string name = join_blank({c[3], c[1], c[2], c[0], c[4]});
      // The first N with any text wins, even over an earlier FN. An N of separators alone falls
      // through to the first FN.
      if (!name.empty()) return to_utf8(name, p.parameters);
    }
    if (p.name == BTA_OP_VCARD_FN && fn == nullptr) fn = &p;
  }
  if (fn != nullptr) return to_utf8(prop_value(*fn), fn->parameters);
  // All cards without a name share this text, so the second one counts as a duplicate of the
  // first.
  return kNoName;
}

// When a property is repeated the last one counts. Null when the card has none.
const tBTA_OP_PROP* last_of(uint16_t index) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const tBTA_OP_PROP* found = nullptr;
  for (uint8_t i = 0; i < cb.num_prop; ++i) {
    if (cb.prop[i].name == index) found = &cb.prop[i];
  }
  return found;
}

// Returns the store status so far: 1 go on, 2 duplicate refused, 0 failed.
uint8_t write_people() {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const char* t = tbl(0, TBL_PEOPLE);
  const std::string name = display_name();
  const tBTA_OP_PROP* note = last_of(BTA_OP_VCARD_NOTE);
  const std::string notes = note != nullptr ? to_utf8(prop_value(*note), note->parameters) : std::string();
  // Set before the duplicate check, so that a caller whose card is refused still learns the name.
  // Only this copy may be cut; the full name goes into the database.
  std::snprintf(cb.result.display_name, sizeof cb.result.display_name, "%s", name.c_str());

  set_stmt("SELECT _id, name FROM %s WHERE name = ?;", t);
  if (!btapp_vcard_exec_stmt({Bind::text(name)}, btapp_vcard_dup_entry_cb)) return BTAPP_VCARD_STORE_FAILED;
  if (cb.result.dup_found) {
    // Replacing deletes the old row and goes on to the insert, adding inserts beside it, and any
    // other policy refuses. The refusal ends the table loop, and the transaction is rolled back.
    if (cb.result.dup_policy == BTAPP_VCARD_DUP_REPLACE) {
      set_stmt("DELETE FROM %s WHERE _id=?;", t);
      if (!btapp_vcard_exec_stmt({Bind::integer(cb.result.dup_row_id)})) return BTAPP_VCARD_STORE_FAILED;
    } else if (cb.result.dup_policy != BTAPP_VCARD_DUP_ADD) {
      return BTAPP_VCARD_DUPLICATE;
    }
  }
  set_stmt("INSERT INTO %s (name, notes) VALUES (?, ?);", t);
  if (!btapp_vcard_exec_stmt({Bind::text(name), Bind::text(notes)})) return BTAPP_VCARD_STORE_FAILED;
  // Read right after the insert, as any later insert would change it. The other tables store it as
  // their person.
  cb.result.new_row_id = static_cast<uint32_t>(sqlite3_last_insert_rowid(cb.db));
  return BTAPP_VCARD_STORED;
}

// custom is set only with type 0 and makes label() store the text "Custom" instead of NULL.
struct PhoneType {
  int type;
  bool custom;
};

PhoneType phone_type(uint32_t bits) {
  // All bits asked for must be set, and the first match decides. The FAX pairs come first, else
  // WORK with FAX would end as 3 instead of 4. CELL with WORK is 2; FAX or VOICE alone matches
  // nothing and is custom.
  auto has = [bits](uint32_t b) { return (bits & b) == b; };
  if (has(BTA_OP_TEL_WORK | BTA_OP_TEL_FAX)) return {4, false};
  if (has(BTA_OP_TEL_HOME | BTA_OP_TEL_FAX)) return {5, false};
  if (has(BTA_OP_TEL_CELL)) return {2, false};
  if (has(BTA_OP_TEL_HOME)) return {1, false};
  if (has(BTA_OP_TEL_WORK)) return {3, false};
  if (has(BTA_OP_TEL_PAGER)) return {6, false};
  if (has(BTA_OP_TEL_MSG)) return {7, false};
  return {0, true};
}

Bind label(bool custom) { return custom ? Bind::text("Custom") : Bind::null(); }

bool write_phones() {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const char* people = tbl(0, TBL_PEOPLE);
  const char* t = tbl(0, TBL_PHONES);
  for (uint8_t i = 0; i < cb.num_prop; ++i) {
    const tBTA_OP_PROP& p = cb.prop[i];
    if (p.name != BTA_OP_VCARD_TEL) continue;
    const std::string number(prop_value(p));
    std::string key;
    // The key is the digits alone, last one first: "+1 555-0100" becomes "00105551".
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      if (*it >= '0' && *it <= '9') key.push_back(*it);
    }
    const PhoneType pt = phone_type(p.parameters);
    const bool primary = (p.parameters & BTA_OP_TEL_PREF) != 0;
    set_stmt("INSERT INTO %s (number, number_key, type, label, isprimary, person) VALUES (?, ?, ?, ?, ?, ?);", t);
    if (!btapp_vcard_exec_stmt({Bind::text(number), Bind::text(key), Bind::integer(pt.type), label(pt.custom),
                                Bind::integer(primary ? 1 : 0), Bind::integer(cb.result.new_row_id)})) {
      return false;
    }
    // The preferred number when there is one, else the first: a later plain
    // number does not take the place of the preferred one.
    set_stmt("UPDATE %s SET primary_phone = coalesce((SELECT _id FROM %s WHERE person = ?1 and isprimary = 1 LIMIT 1), "
             "(SELECT _id FROM %s WHERE person = ?1 LIMIT 1)) WHERE _id = ?1;", people, t, t);
    // ?1 is the same parameter in all three places, so one value is enough. This runs after each
    // number and the last run decides.
    if (!btapp_vcard_exec_stmt({Bind::integer(cb.result.new_row_id)})) return false;
  }
  return true;
}

bool write_contact_methods() {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const char* people = tbl(0, TBL_PEOPLE);
  const char* t = tbl(0, TBL_METHODS);
  for (uint8_t i = 0; i < cb.num_prop; ++i) {
    const tBTA_OP_PROP& p = cb.prop[i];
    int kind;
    int type;
    bool custom;
    bool primary;
    std::string data;
    if (p.name == BTA_OP_VCARD_EMAIL) {
      kind = 1;
      // An address without the INTERNET mark is stored as type 0 with the custom label.
      custom = (p.parameters & BTA_OP_EMAIL_INTERNET) == 0;
      type = custom ? 0 : 1;
      primary = (p.parameters & BTA_OP_EMAIL_PREF) != 0;
      data = std::string(prop_value(p));
    } else if (p.name == BTA_OP_VCARD_ADR) {
      kind = 2;
      // HOME wins when both marks are set; with neither the type is 0 and custom.
      type = (p.parameters & BTA_OP_ADR_HOME) ? 1 : (p.parameters & BTA_OP_ADR_WORK) ? 2 : 0;
      custom = type == 0;
      primary = false;
      // Up to seven address fields become one line without gaps: "12;;Main Street;Town" gives "12
      // Main Street Town". The line is read back as a single value, not as fields.
      data = to_utf8(join_blank(split(prop_value(p), ';', 7)), p.parameters);
    } else {
      continue;
    }
    set_stmt("INSERT INTO %s (person, kind, data, type, label, isprimary) VALUES (?, ?, ?, ?, ?, ?);", t);
    if (!btapp_vcard_exec_stmt({Bind::integer(cb.result.new_row_id), Bind::integer(kind), Bind::text(data),
                                Bind::integer(type), label(custom), Bind::integer(primary ? 1 : 0)})) {
      return false;
    }
    // Only a preferred address sets primary_email; unlike the phone there is no fall-back to the
    // first one. The plain question marks are two parameters, so the id is bound twice.
    if (kind == 1 && primary) {
      set_stmt("UPDATE %s SET primary_email = (SELECT _id FROM %s WHERE person = ? and isprimary = 1 LIMIT 1) "
               "WHERE _id = ?;", people, t);
      if (!btapp_vcard_exec_stmt({Bind::integer(cb.result.new_row_id), Bind::integer(cb.result.new_row_id)})) {
        return false;
      }
    }
  }
  return true;
}

bool write_organizations() {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const tBTA_OP_PROP* org = last_of(BTA_OP_VCARD_ORG);
  const tBTA_OP_PROP* title = last_of(BTA_OP_VCARD_TITLE);
  std::string company = org != nullptr ? to_utf8(prop_value(*org), org->parameters) : std::string();
  // ORG separates its units by semicolons: "Firm;Sales" is stored as "Firm Sales".
  for (char& c : company) {
    if (c == ';') c = ' ';
  }
  const std::string job = title != nullptr ? to_utf8(prop_value(*title), title->parameters) : std::string();
  // Company and title share one row, and with neither there is no row.
  if (company.empty() && job.empty()) return true;
  set_stmt("INSERT INTO %s (company, title, isprimary, type, person, label) VALUES (?, ?, 0, 1, ?, NULL);",
           tbl(0, TBL_ORGS));
  return btapp_vcard_exec_stmt({Bind::text(company), Bind::text(job), Bind::integer(cb.result.new_row_id)});
}

bool write_photos() {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const char* t = tbl(0, TBL_PHOTOS);
  bool inserted = false;
  for (uint8_t i = 0; i < cb.num_prop; ++i) {
    const tBTA_OP_PROP& p = cb.prop[i];
    if (p.name != BTA_OP_VCARD_PHOTO) continue;
    const std::string data = b64_decode(prop_value(p));
    set_stmt("INSERT INTO %s (data, person) VALUES (?, ?);", t);
    // Works on the statement directly instead of through btapp_vcard_exec_stmt, so each way out
    // after the prepare has to finalize it here.
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(cb.db, cb.stmt, -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error preparing statement (%d): '%s'", rc, sqlite3_errmsg(cb.db));
      return false;
    }
    rc = sqlite3_bind_blob(st, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    if (rc == SQLITE_OK) rc = sqlite3_bind_int64(st, 2, cb.result.new_row_id);
    if (rc != SQLITE_OK) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error binding blob (%d): '%s'", rc, sqlite3_errmsg(cb.db));
      sqlite3_finalize(st);
      return false;
    }
    // Rows, if any, are of no interest; the loop only steps to the end.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error executing statement (%d): '%s'", rc, sqlite3_errmsg(cb.db));
      sqlite3_finalize(st);
      return false;
    }
    rc = sqlite3_finalize(st);
    if (rc != SQLITE_OK) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error finalizing statement (%d): '%s'", rc, sqlite3_errmsg(cb.db));
      return false;
    }
    inserted = true;
  }
  // A contact without a photo still gets a row with just its person. Reading sees no data there
  // and adds no PHOTO.
  if (inserted) return true;
  set_stmt("INSERT INTO %s (person) VALUES (?);", t);
  return btapp_vcard_exec_stmt({Bind::integer(cb.result.new_row_id)});
}

// One table of the store; returns the store status so far (1 go on).
uint8_t btapp_vcard_write_contact_table(uint8_t id) {
  vcard_sqlite_cb.table_id = id;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Writing table id: %d", id);
  switch (id) {
    case TBL_PEOPLE: return write_people();
    case TBL_PHONES: return write_phones() ? BTAPP_VCARD_STORED : BTAPP_VCARD_STORE_FAILED;
    case TBL_METHODS: return write_contact_methods() ? BTAPP_VCARD_STORED : BTAPP_VCARD_STORE_FAILED;
    case TBL_ORGS: return write_organizations() ? BTAPP_VCARD_STORED : BTAPP_VCARD_STORE_FAILED;
    case TBL_PHOTOS: return write_photos() ? BTAPP_VCARD_STORED : BTAPP_VCARD_STORE_FAILED;
    default: return BTAPP_VCARD_STORE_FAILED;
  }
}

bool exec_plain(const char* sql) {
  // Passed as an argument, so that a percent sign in the SQL is not taken as a format.
  set_stmt("%s", sql);
  return btapp_vcard_exec_stmt({});
}

// Reads the file (a regular file of at most the object text's size) into the
// object text; the length read, or -1.
int read_card_file(const char* p_path) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const std::string path = hvp::root_path(p_path);
  hvp::UniqueFd fd(hvp::open_regular_read(path.c_str()));
  if (!fd.valid()) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error opening %s (%d)", p_path, errno);
    return -1;
  }
  size_t n = 0;
  // Reads up to one byte more than a card may have. That byte shows an oversized file without
  // asking for its size, and in an accepted one it leaves room for the terminator.
  while (n < sizeof cb.obj) {
    const ssize_t r = read(fd.get(), cb.obj + n, sizeof cb.obj - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error reading %s (%d)", p_path, errno);
      return -1;
    }
    if (r == 0) break;
    n += static_cast<size_t>(r);
  }
  // A card larger than the object text is refused whole, never cut inside a value.
  if (n > BTAPP_VCARD_OBJ_LEN) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error reading %s (%d)", p_path, EFBIG);
    return -1;
  }
  if (n == 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error reading %s (%d)", p_path, 0);
    return -1;
  }
  cb.obj[n] = '\0';
  return static_cast<int>(n);
}

// Writes the object text's first len bytes as the file, through a new file in
// the same folder renamed over it: a link at the name is replaced, never
// followed.
bool write_card_file(const char* p_path, size_t len) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  const std::string path = hvp::root_path(p_path);
  // In the same folder, since rename cannot cross file systems. The process id keeps two processes
  // from using one name.
  const std::string tmp = path + ".tmp-" + std::to_string(getpid());
  // Clears a leftover of an earlier run with the same id, which would make the exclusive create
  // fail.
  unlink(tmp.c_str());
  // Readable by the framework that asked for it; written only by us.
  hvp::UniqueFd fd(hvp::create_exclusive(tmp.c_str(), 0644));
  if (!fd.valid()) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error creating %s (%d)", p_path, errno);
    return false;
  }
  // The mode given at creation is reduced by the process's umask; this sets it in full.
  fchmod(fd.get(), 0644);
  size_t done = 0;
  while (done < len) {
    const ssize_t w = write(fd.get(), cb.obj + done, len - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too, or the loop might never end.
    if (w <= 0) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error writing %s (%d)", p_path, errno);
      unlink(tmp.c_str());
      return false;
    }
    done += static_cast<size_t>(w);
  }
  // Synced before the rename, so that the final name does not come to stand for contents not yet
  // on disk. Until the rename an existing card stays as it was.
  if (fsync(fd.get()) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "Error writing %s (%d)", p_path, errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// Encodes the property list into the object text. The length goes in as the room there is and
// comes back as the size of the card.
tBTA_OP_STATUS build_into_obj(uint16_t* p_len) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  *p_len = static_cast<uint16_t>(BTAPP_VCARD_OBJ_LEN);
  const tBTA_OP_STATUS st = BTA_OpBuildCard(cb.obj, p_len, BTA_OP_VCARD21_FMT, cb.prop, cb.num_prop);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Build Status:%d, Len:%d (%d properties)", st, *p_len, cb.num_prop);
  return st;
}

bool parse_row_id(sv s, uint32_t* p_id) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *p_id);
  // The whole text must be a number that fits 32 bits: "12" passes, while "12a", "-1" and
  // "4294967296" are refused.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

void btapp_vcard_build_N_field(const char* p_name, char* p_out, size_t out_len) {
  std::string w[5];
  int words = 0;
  // Blanks separate the words, repeated ones count once, and words after the fifth are dropped.
  for (const char* p = p_name; *p != '\0' && words < 5;) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != ' ') ++p;
    const size_t n = static_cast<size_t>(p - start);
    w[words++].assign(start, n < 255 ? n : 255);
  }
  std::string n;
  // Sorts by word count into family;given;additional;prefix;suffix. "Ann Lee" gives "Lee;Ann",
  // "Ann May Lee" gives "Lee;Ann;May", and "Dr. Ann May Lee Jr." gives "Lee;Ann;May;Dr.;Jr.",
  // which display_name would put back in the order it came. A fourth word makes the first one the
  // prefix.
  switch (words) {
    case 0: break;
    case 1: n = w[0]; break;
    case 2: n = w[1] + ";" + w[0]; break;
    case 3: n = w[2] + ";" + w[0] + ";" + w[1]; break;
    case 4: n = w[3] + ";" + w[1] + ";" + w[2] + ";" + w[0]; break;
    default: n = w[3] + ";" + w[1] + ";" + w[2] + ";" + w[0] + ";" + w[4]; break;
  }
  std::snprintf(p_out, out_len, "%s", n.c_str());
  hvp_log_print(HVP_LOG_DEBUG, kTag, "btapp_vcard_build_N_field: N: \"%s\"", escaped(n).c_str());
}

// Needs the parsed properties and result.dup_policy in place, as btapp_vcard_store_vcard leaves
// them. Each way out after the open closes the database.
uint8_t btapp_vcard_write_contact_info() {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "%s: Opening contact database - %s", __func__, ksn_appl_cfg.contacts_db);
  if (!open_db(__func__, SQLITE_OPEN_READWRITE)) return BTAPP_VCARD_STORE_FAILED;
  if (register_android_functions(cb.db, 0) != SQLITE_OK) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error registering android functions", __func__);
    btapp_vcard_close_db(__func__);
    return BTAPP_VCARD_STORE_FAILED;
  }
  cb.table_id = TBL_META;
  // An empty metadata table is a success without a row, and the locale of an earlier store must
  // not remain then.
  cb.locale[0] = '\0';
  set_stmt("SELECT locale FROM %s LIMIT 1;", tbl(0, TBL_META));
  if (!btapp_vcard_exec_stmt({}, btapp_vcard_select_cb)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error getting locale info", __func__);
    btapp_vcard_close_db(__func__);
    return BTAPP_VCARD_STORE_FAILED;
  }
  if (register_localized_collators(cb.db, cb.locale, 0) != SQLITE_OK) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Error registering localized collators", __func__);
    btapp_vcard_close_db(__func__);
    return BTAPP_VCARD_STORE_FAILED;
  }
  cb.result.display_name[0] = '\0';
  cb.result.dup_found = 0;
  cb.result.dup_row_id = 0;
  cb.result.new_row_id = 0;

  // One contact is one transaction: a failure anywhere leaves the database
  // as it was, the old entry of a replacement included.
  uint8_t status = exec_plain("BEGIN IMMEDIATE;") ? BTAPP_VCARD_STORED : BTAPP_VCARD_STORE_FAILED;
  // Stops at the first status other than stored, a refused duplicate included.
  for (uint8_t id = TBL_PEOPLE; id <= TBL_PHOTOS && status == BTAPP_VCARD_STORED; ++id) {
    status = btapp_vcard_write_contact_table(id);
  }
  if (status == BTAPP_VCARD_STORED && !exec_plain("COMMIT;")) status = BTAPP_VCARD_STORE_FAILED;
  // SQLite is out of autocommit mode only inside a transaction. After a failed BEGIN, or when
  // SQLite has already rolled back itself, there is nothing to undo.
  if (status != BTAPP_VCARD_STORED && !sqlite3_get_autocommit(cb.db)) exec_plain("ROLLBACK;");
  // The final status names the policy asked for, whether or not an old entry was found; dup_found
  // tells that.
  if (status == BTAPP_VCARD_STORED) {
    if (cb.result.dup_policy == BTAPP_VCARD_DUP_ADD) status = BTAPP_VCARD_STORED_ADDED;
    if (cb.result.dup_policy == BTAPP_VCARD_DUP_REPLACE) status = BTAPP_VCARD_STORED_REPLACED;
  }
  btapp_vcard_close_db(__func__);
  return status;
}

// Returns a pointer to the shared record, never null. The next store overwrites it, so the caller
// must take what it needs before that. An early return leaves the cleared result.
const tBTAPP_VCARD_STORE_RESULT* btapp_vcard_store_vcard(const char* p_path, uint8_t dup_policy) {
  std::lock_guard<std::mutex> lock(vcard_mutex);
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  cb.result = tBTAPP_VCARD_STORE_RESULT{};
  cb.num_prop = 0;
  const int n = read_card_file(p_path);
  if (n < 0) return &cb.result;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Parsing vCard file:%s, size:%d", p_path, n);
  // Goes in as the room in the list and comes back as the number of properties found.
  uint8_t count = BTAPP_VCARD_MAX_PROPS;
  const tBTA_OP_STATUS st = BTA_OpParseCard(cb.prop, &count, cb.obj, static_cast<uint16_t>(n));
  if (st != BTA_OP_OK) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "BTA_OpParseCard Failed - Status: %d", st);
    return &cb.result;
  }
  cb.num_prop = count;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "No. of properties: %d", count);
  for (uint8_t i = 0; i < count; ++i) {
    tBTA_OP_PROP& p = cb.prop[i];
    // Written into the object text just after the value. For a value that reaches the end of the
    // largest card this is the extra byte of obj.
    p.p_data[p.len] = '\0';
    if (p.p_param != nullptr) p.p_param[p.param_len] = '\0';
    hvp_log_print(HVP_LOG_DEBUG, kTag, "[%d]%s: %s (%d) - 0x%X {%s, (%d)}", i, bta_op_vcard_prop_name(p.name),
                  escaped(prop_value(p)).c_str(), p.len, p.parameters,
                  p.p_param != nullptr ? escaped(sv(reinterpret_cast<char*>(p.p_param), p.param_len)).c_str()
                                       : "(null)",
                  p.param_len);
    // Decoding comes before any charset conversion, since the charset describes the decoded bytes:
    // "=E9" becomes E9 here and C3 A9 later in to_utf8. Both branches only shorten the value, so
    // the terminator fits.
    if ((p.parameters & BTA_OP_ENC_MASK) == BTA_OP_ENC_QP) {
      p.len = qp_decode(p.p_data, p.len);
      p.p_data[p.len] = '\0';
      hvp_log_print(HVP_LOG_DEBUG, kTag, "  QUOTED-PRINTABLE: %s (%d)", escaped(prop_value(p)).c_str(), p.len);
    } else {
      // A folded line is one value.
      p.len = unfold(p.p_data, p.len);
      p.p_data[p.len] = '\0';
    }
  }
  cb.result.dup_policy = dup_policy;
  cb.result.status = btapp_vcard_write_contact_info();
  return &cb.result;
}

// Takes no lock, because btapp_vcard_build_vcard calls it with vcard_mutex held and a std::mutex
// cannot be taken twice by one thread. *p_len is the room in p_buf and then the card's size, or 0
// when the contact could not be read.
tBTA_OP_STATUS btapp_vcard_read_contact_entry(sqlite3* db, uint8_t set, uint32_t row_id, uint8_t* p_buf,
                                              uint16_t* p_len) {
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  cb.num_prop = 0;
  // An unknown set falls back to set 0, which keeps the index inside vcard_tbl_set.
  cb.table_set = set < 3 ? set : 0;
  if (!btapp_vcard_read_contact_info(db, row_id)) {
    *p_len = 0;
    return BTA_OP_FAIL;
  }
  const tBTA_OP_STATUS st = BTA_OpBuildCard(p_buf, p_len, BTA_OP_VCARD21_FMT, cb.prop, cb.num_prop);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Build Status:%d, Len:%d (%d properties)", st, *p_len, cb.num_prop);
  return st;
}

// Returns 1 when the file was written, else 0. The file is touched only after the card is
// complete, so a failed build leaves an earlier one alone.
int btapp_vcard_build_vcard(const char* p_ref, const char* p_path) {
  std::lock_guard<std::mutex> lock(vcard_mutex);
  tVCARD_SQLITE_CB& cb = vcard_sqlite_cb;
  hvp_log_print(HVP_LOG_DEBUG, kTag, "Build vcard: %s", escaped(p_ref != nullptr ? p_ref : "").c_str());
  if (p_ref == nullptr || p_path == nullptr) return 0;
  cb.num_prop = 0;
  const sv ref(p_ref);
  uint16_t len = 0;
  if (ref.substr(0, sizeof kFdnPrefix - 1) == kFdnPrefix) {
    const sv rest = ref.substr(sizeof kFdnPrefix - 1);
    const size_t semi = rest.find(';');
    if (semi == sv::npos) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Error writing %s (%d)", p_path, EINVAL);
      return 0;
    }
    const sv number = rest.substr(0, semi);
    const sv name = rest.substr(semi + 1);
    btapp_vcard_fill_prop_array(BTA_OP_VCARD_N, 0, name);
    btapp_vcard_fill_prop_array(BTA_OP_VCARD_FN, 0, name);
    btapp_vcard_fill_prop_array(BTA_OP_VCARD_TEL, BTA_OP_TEL_HOME | BTA_OP_TEL_VOICE | BTA_OP_TEL_CELL, number);
    if (build_into_obj(&len) != BTA_OP_OK) return 0;
  } else {
    const size_t last = ref.rfind('/');
    // The test for 0 keeps last - 1 from wrapping round, which would search the whole text again.
    const size_t prev = last == sv::npos || last == 0 ? sv::npos : ref.rfind('/', last - 1);
    uint32_t row_id = 0;
    // Only the last two parts count: "x/sim_people/12" means row 12 of sim_people. "sim_people/12"
    // has no slash before the table and is refused.
    if (prev == sv::npos || !parse_row_id(ref.substr(last + 1), &row_id)) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Bad 'people' table specified - %s", escaped(ref).c_str());
      return 0;
    }
    const sv table = ref.substr(prev + 1, last - prev - 1);
    uint8_t set;
    if (table == "view_v1_people") {
      set = BTAPP_VCARD_SET_PHONE;
    } else if (table == "sim_people") {
      set = BTAPP_VCARD_SET_SIM;
    } else if (table == "myprofile_people") {
      set = BTAPP_VCARD_SET_PROFILE;
    } else {
      hvp_log_print(HVP_LOG_ERROR, kTag, "Bad 'people' table specified - %s", escaped(table).c_str());
      return 0;
    }
    len = static_cast<uint16_t>(BTAPP_VCARD_OBJ_LEN);
    if (btapp_vcard_read_contact_entry(nullptr, set, row_id, cb.obj, &len) != BTA_OP_OK) return 0;
  }
  if (!write_card_file(p_path, len)) return 0;
  hvp_log_print(HVP_LOG_INFO, kTag, "Built vCard file:%s, size:%d", p_path, len);
  return 1;
}
