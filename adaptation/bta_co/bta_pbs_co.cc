/*
 * Serves phone book and call history pulls and listings as vCards out of the platform's contacts
 * database. Call-outs on the protocol task queue a request to the PBS task, which queries the
 * database and answers through the bta_pbs_ci functions. An open fills the id table and builds the
 * first card, reads drain the card buffer and build the cards that follow, and a close drops it
 * all. A listing's first item caches the names, so later items need no database. Repository sizes
 * are answered at once over a separate handle. Pull and listing state live together in pbs_sql_cb.
 */
#include "adaptation/bta_co/bta_pbs_co.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"
#include "profiles/op/bta_op_vcard.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr char kTag[] = "PBS_CO";
constexpr char kDbTag[] = "DB_CO";

bool trc(uint8_t level) { return appl_trace_level.load(std::memory_order_relaxed) >= level; }
// The level is tested before LogMsg is reached, so the arguments are not evaluated while that
// level is off. Keep side effects out of them.
#define PBS_DEBUG(...) \
  do {                                                  \
    if (trc(BT_TRACE_LEVEL_DEBUG)) LogMsg(kDebug, __VA_ARGS__); \
  } while (0)
#define PBS_WARN(...) \
  do {                                                  \
    if (trc(BT_TRACE_LEVEL_WARNING)) LogMsg(kWarn, __VA_ARGS__); \
  } while (0)
#define PBS_ERROR(...) \
  do {                                                  \
    if (trc(BT_TRACE_LEVEL_ERROR)) LogMsg(kError, __VA_ARGS__); \
  } while (0)

// Each busy try is followed by a sleep, the last one too, so a database that stays locked holds
// the calling thread for about 5 x 100 ms = 500 ms before the query fails.
constexpr int kBusyTries = 5;
constexpr uint32_t kBusySleepMs = 100;
constexpr size_t kField = 128;  // each column is kept in a field of this size
// Limit on the phones, contact methods or organisations taken for one card, applied to each of
// these queries by itself; rows beyond it are dropped with a log line.
constexpr size_t kMaxRows = 23;
constexpr uint8_t kMaxProps = 25;
// The largest length a uint16_t can carry, which is how the card builder and the property records
// take their sizes. Owner card and first contact of a pull share this one buffer.
constexpr uint16_t kCardMem = 65535;
constexpr size_t kMaxPhotoText = 65534;
constexpr uint16_t kPathLen = 296;

enum : uint8_t { kOpOpen = 1, kOpRead = 2, kOpClose = 3, kOpGetVlist = 4 };

// Lives in a GKI buffer that new_req only zeroes and no constructor ever runs on, so its members
// must stay plain data; a std::string here would be used unconstructed.
struct tBTA_PBS_SQL_MSG {
  BT_HDR hdr;
  uint8_t op;
  tBTA_PBS_OPER oper;
  BOOLEAN first;
  // Only handed back in the read answer; no file stands behind it.
  int32_t fd;
  // The caller's memory, not a copy: p_buf, p_vparams and p_entry must stay valid until the
  // matching answer has been given.
  uint8_t* p_buf;
  uint16_t nbytes;
  tBTA_PBS_GET_PARAMS params;
  tBTA_PBS_VLIST_PARAMS* p_vparams;
  tBTA_PBS_VLIST_ENTRY* p_entry;
  char path[kPathLen];
};

// Guards g_db_path, which may be replaced while another thread opens the database. Readers take a
// copy through db_path(), so no reference outlives the lock.
std::mutex g_path_mu;
std::string g_db_path = "/data/data/com.android.providers.contacts/databases/contacts2.db";

std::string db_path() {
  std::lock_guard<std::mutex> lk(g_path_mu);
  return g_db_path;
}

const char* op_str(tBTA_PBS_OPER oper) {
  switch (oper) {
    case BTA_PBS_OPER_NONE: return "BTA_PBS_OPER_NONE";
    case BTA_PBS_OPER_PULL_PB: return "BTA_PBS_OPER_PULL_PB";
    case BTA_PBS_OPER_SET_PB: return "BTA_PBS_OPER_SET_PB";
    case BTA_PBS_OPER_PULL_VCARD_LIST: return "BTA_PBS_OPER_PULL_VCARD_LIST";
    case BTA_PBS_OPER_PULL_VCARD_ENTRY: return "BTA_PBS_OPER_PULL_VCARD_ENTRY";
    default: return "unknown";
  }
}

// ---- database access ----

// The database is the platform's: a regular file, opened read-only, never
// created and never through a link.
sqlite3* open_db() {
  const std::string path = hvp::root_path(db_path());
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  sqlite3* db = nullptr;
  // SQLite usually hands back a handle even when the open fails, and it has to be closed to free
  // it; closing null does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Statements kept per handle, by their text (each a literal): a pull runs the
// same few queries for every card. Each handle is used by one thread only.
struct tPBS_STMT {
  sqlite3* db;
  const char* sql;
  sqlite3_stmt* st;
};
thread_local std::vector<tPBS_STMT> t_stmts;

// Gives a statement ready for binding, from this thread's cache if the handle has run it before.
// The text is compared by address, not by content: that works because the callers pass literals,
// and a query built at run time could match a stale entry at a reused address.
sqlite3_stmt* prepared(sqlite3* db, const char* sql, int* p_rc) {
  for (const tPBS_STMT& c : t_stmts) {
    if (c.db == db && c.sql == sql) {
      sqlite3_reset(c.st);
      sqlite3_clear_bindings(c.st);
      *p_rc = SQLITE_OK;
      return c.st;
    }
  }
  // A failed prepare is not cached, so the next try compiles the query again.
  sqlite3_stmt* st = nullptr;
  *p_rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (*p_rc == SQLITE_OK && st != nullptr) t_stmts.push_back({db, sql, st});
  return st;
}

// Finalises the handle's cached statements before closing, since sqlite3_close refuses a handle
// that still has any. It must run on the thread that ran the queries, because the cache is
// thread-local. Entries left behind could also be matched by a later handle given the same
// address.
void close_db(sqlite3** pp) {
  if (*pp != nullptr) {
    for (auto it = t_stmts.begin(); it != t_stmts.end();) {
      if (it->db == *pp) {
        sqlite3_finalize(it->st);
        it = t_stmts.erase(it);
      } else {
        ++it;
      }
    }
    sqlite3_close(*pp);
    *pp = nullptr;
  }
}

using Row = std::vector<std::string>;

// One value for a query parameter. Text is only a view, so the string behind it must live until
// the query call returns.
struct Bind {
  bool is_text;
  int64_t num;
  std::string_view text;
};
Bind num(int64_t v) { return Bind{false, v, {}}; }
Bind text(std::string_view v) { return Bind{true, 0, v}; }

// A column as kept: text cut to its field on a character boundary; the
// columns in `whole` (a bit per column) are kept whole (the photo).
std::string column(sqlite3_stmt* st, int i, bool whole) {
  // The blob is fetched before its byte count, the order SQLite asks for. Numbers arrive as
  // decimal text by this route, and a NULL column as an empty string, so callers can parse or test
  // every column as text.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
  size_t n = static_cast<size_t>(sqlite3_column_bytes(st, i));
  if (p == nullptr) return {};
  // At 127 bytes p[n] is the first byte dropped; while it is a UTF-8 continuation byte the cut
  // moves back. With a two-byte character at 126 and 127, n goes from 127 to 126 and the whole
  // character is left out.
  if (!whole && n > kField - 1) {
    n = kField - 1;
    while (n > 0 && (static_cast<uint8_t>(p[n]) & 0xC0) == 0x80) n--;
  }
  return std::string(p, n);
}

// Every query: values bound, a busy database tried kBusyTries times.
// At most max_rows rows are kept. False on failure.
bool bta_pbs_sqlite3_exec(sqlite3* db, const char* sql, std::initializer_list<Bind> binds, std::vector<Row>* rows,
                          size_t max_rows = SIZE_MAX, const char* who = nullptr, uint32_t whole = 0) {
  if (db == nullptr) return false;
  for (int attempt = 1; attempt <= kBusyTries; attempt++) {
    // A try that turned busy halfway may have stored some rows already; without the clear they
    // would appear twice.
    if (rows != nullptr) rows->clear();
    int rc = SQLITE_OK;
    sqlite3_stmt* st = prepared(db, sql, &rc);
    if (rc == SQLITE_OK && st != nullptr) {
      int i = 1;
      for (const Bind& b : binds) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the cached statement never points into a
        // caller's string that has gone.
        if (b.is_text)
          sqlite3_bind_text(st, i, b.text.data(), static_cast<int>(b.text.size()), SQLITE_TRANSIENT);
        else
          sqlite3_bind_int64(st, i, b.num);
        i++;
      }
      bool truncated = false;
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        if (rows == nullptr) continue;
        // Surplus rows are stepped over instead of ending the loop, because only SQLITE_DONE
        // counts as success below.
        if (rows->size() >= max_rows) {
          truncated = true;
          continue;
        }
        Row r;
        const int n = sqlite3_column_count(st);
        // Bit c of the mask stands for column c. Each row gets one string per selected column, so
        // callers may index up to the columns they asked for without a check.
        for (int c = 0; c < n; c++) r.push_back(column(st, c, (whole >> c) & 1u));
        rows->push_back(std::move(r));
      }
      if (truncated) PBS_ERROR("%s: Too much information - truncated", who != nullptr ? who : "select_callback2");
    }
    // Resetting right after the run ends the read and lets go of its lock, while the compiled
    // statement stays in the cache for the next card.
    if (st != nullptr) sqlite3_reset(st);
    if (rc == SQLITE_DONE) return true;
    if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
      PBS_DEBUG("sqlite3_exec %s with db lock error %s at %dth try", sql, sqlite3_errmsg(db), attempt);
      usleep(kBusySleepMs * 1000);
      continue;
    }
    PBS_ERROR("sqlite3_exec %s with err %d: %s", sql, rc, sqlite3_errmsg(db));
    return false;
  }
  return false;
}

// Reads a single number from the first column of the first row; no row or an empty column counts
// as 0, while a failed query returns false and leaves *p_count alone.
bool count_query(sqlite3* db, const char* sql, std::initializer_list<Bind> binds, uint32_t* p_count) {
  std::vector<Row> rows;
  if (!bta_pbs_sqlite3_exec(db, sql, binds, &rows, 1)) return false;
  *p_count = rows.empty() || rows[0].empty() ? 0 : static_cast<uint32_t>(std::strtoul(rows[0][0].c_str(), nullptr, 10));
  return true;
}

// Values of the type column in the calls table; bta_pbs_app_parse_call_entry maps the same numbers
// to RECEIVED, DIALED and MISSED, so the two must agree. Kinds that are not one call direction
// give 0.
int call_type(tBTA_PBS_OBJ_TYPE kind) {
  switch (kind) {
    case BTA_PBS_ICH: return 1;
    case BTA_PBS_OCH: return 2;
    case BTA_PBS_MCH: return 3;
    default: return 0;
  }
}

// Rows of the repository; false when it cannot be counted.
bool bta_pbs_app_count_tb_size(sqlite3* db, tBTA_PBS_OBJ_TYPE kind, uint32_t* p_count) {
  *p_count = 0;
  const char* sql = nullptr;
  bool ok = false;
  switch (kind) {
    case BTA_PBS_PB:
      sql = "SELECT count(DISTINCT _id) FROM view_v1_people";
      ok = count_query(db, sql, {}, p_count);
      break;
    case BTA_PBS_ICH:
    case BTA_PBS_OCH:
    case BTA_PBS_MCH:
      sql = "SELECT count(DISTINCT _id) FROM calls WHERE type = ?";
      ok = count_query(db, sql, {num(call_type(kind))}, p_count);
      break;
    case BTA_PBS_CCH:
      sql = "SELECT count(DISTINCT _id) FROM calls";
      ok = count_query(db, sql, {}, p_count);
      break;
    default:
      hvp_log_print(HVP_LOG_ERROR, kDbTag, "%s: call type %d Error", "bta_pbs_app_count_tb_size", kind);
      return false;
  }
  if (!ok)
    hvp_log_print(HVP_LOG_ERROR, kDbTag, "%s: Failed to execute SQL statement [%s], errmsg = [%s]",
                  "bta_pbs_app_count_tb_size", sql, sqlite3_errmsg(db));
  return ok;
}

bool bta_pbs_app_count_new_missed_call(sqlite3* db, uint32_t* p_count) {
  *p_count = 0;
  const char* sql = "SELECT count(*) FROM calls WHERE type = 3 AND new = 1";
  if (count_query(db, sql, {}, p_count)) return true;
  hvp_log_print(HVP_LOG_ERROR, kDbTag, "%s: Failed to execute SQL statement [%s], errmsg = [%s]",
                "bta_pbs_app_count_new_missed_call", sql, sqlite3_errmsg(db));
  return false;
}

// ---- task state (one pull or listing at a time) ----

struct tPBS_SQL_CB {
  sqlite3* db = nullptr;
  uint8_t fmt = BTA_OP_VCARD21_FMT;
  uint32_t filter = 0;
  tBTA_PBS_OBJ_TYPE kind = BTA_PBS_NONE;
  std::vector<int64_t> ids;  // the id table; ids kept at full width
  size_t row = 0;            // next row of the id table
  // Counted down as cards are built, not as they are delivered, so 0 can still leave bytes waiting
  // in the card buffer.
  uint32_t max_count = 0;    // cards the reads may still build
  // Sized to kCardMem once per open and then reused for each card. Its first card_size bytes are
  // valid and the first read_offset of those are already delivered, so read_offset never passes
  // card_size. Empty means that no pull is open.
  std::vector<uint8_t> card;
  size_t card_size = 0;
  size_t read_offset = 0;
  // Set when an open is turned away, for an invalid path as well as for a SIM1 one, and cleared by
  // bta_pbs_app_clean_up. While it is set bta_pbs_co_getpbinfo answers 1; it is atomic because
  // that call-out runs on the protocol task.
  std::atomic<bool> is_sim{false};
  int32_t obj_kind = -1;  // kind of the current object or listing
  // Listing cache.
  std::vector<std::string> vlist_entry;
  // Indexes into vlist_entry in the order of delivery. Sorting moves only these, so an entry's
  // handle still follows from its place in the database order.
  std::vector<int32_t> vcard_list;
  tBTA_PBS_OBJ_TYPE vlist_kind = BTA_PBS_NONE;
  uint8_t search_attr = 0;
  std::string search_value;
  bool search_exact = false;  // a number search turned into a name search
  // Next position in vcard_list; vremain is how many positions may still be looked at.
  size_t vrow = 0;
  uint32_t vremain = 0;
};
tPBS_SQL_CB pbs_sql_cb;

// Resets the pull but leaves db, fmt, filter and kind as they are: the open sets those itself, and
// close_db needs the handle.
void bta_pbs_app_clean_up() {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  cb.ids.clear();
  cb.ids.shrink_to_fit();
  cb.card.clear();
  cb.card.shrink_to_fit();
  cb.is_sim = false;
  cb.max_count = 0;
  cb.card_size = 0;
  cb.read_offset = 0;
  cb.row = 0;
  cb.obj_kind = -1;
}

void free_vlist() {
  pbs_sql_cb.vlist_entry.clear();
  pbs_sql_cb.vlist_entry.shrink_to_fit();
  pbs_sql_cb.vcard_list.clear();
  pbs_sql_cb.vcard_list.shrink_to_fit();
}

// ---- card building ----

struct Card {
  std::array<tBTA_OP_PROP, kMaxProps> props{};
  uint8_t n = 0;
  std::deque<std::string> vals;  // stable storage of the values
  // False only when all kMaxProps places are taken. A value longer than the 16-bit length can tell
  // is left out and still returns true; empty values are stored.
  bool add(uint16_t name, std::string value, uint32_t params = 0) {
    if (n >= kMaxProps) {
      PBS_DEBUG(" bps parse pb entry exceeds the maximum %d", kMaxProps);
      return false;
    }
    if (value.size() > kCardMem) return true;
    vals.push_back(std::move(value));
    tBTA_OP_PROP& p = props[n++];
    p = tBTA_OP_PROP{};
    p.name = name;
    p.p_data = reinterpret_cast<uint8_t*>(vals.back().data());
    p.len = static_cast<uint16_t>(vals.back().size());
    p.parameters = params;
    return true;
  }
};

// Charset flag for text properties, given for vCard 2.1 only. It reads the format of the current
// pull, so fmt must be set before a row is parsed.
uint32_t utf8() {
  return pbs_sql_cb.fmt == BTA_OP_VCARD21_FMT ? (uint32_t{BTA_OP_CHARSET_UTF8} << BTA_OP_CHARSET_SHIFT) : 0;
}

// Puts a backslash before each semicolon and backslash, so that stored text cannot be read as a
// separator between the parts of N or ADR: "a;b" becomes "a\;b".
std::string escape(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == ';' || c == '\\') o += '\\';
    o += c;
  }
  return o;
}

// Line breaks inside a value become spaces, so the card keeps its lines.
std::string bta_pbs_skip_lf(std::string s) {
  std::string o;
  for (size_t i = 0; i < s.size(); i++) {
    // Of a CR LF pair only the LF leaves a space, so "A\r\nB\rC" becomes "A B C" and not "A  B C".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    o += (s[i] == '\n' || s[i] == '\r') ? ' ' : s[i];
  }
  return o;
}

// Turns the stored phone type into vCard type flags. Empty text or an unlisted number gives 0, and
// the phone then goes out without a type.
uint32_t tel_type(const std::string& t) {
  switch (std::atoi(t.c_str())) {
    case 1: return BTA_OP_TEL_HOME | BTA_OP_TEL_VOICE;
    case 2: return BTA_OP_TEL_VOICE | BTA_OP_TEL_CELL;
    case 3: return BTA_OP_TEL_WORK | BTA_OP_TEL_VOICE;
    case 4: return BTA_OP_TEL_WORK | BTA_OP_TEL_FAX;
    case 5: return BTA_OP_TEL_HOME | BTA_OP_TEL_FAX;
    case 6: return BTA_OP_TEL_PAGER;
    case 7: return BTA_OP_TEL_MSG;
    default: return 0;
  }
}

constexpr char cb64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Base64 folded as continuation lines; empty when it would not fit.
std::string photo_text(const std::string& raw) {
  const size_t groups = (raw.size() + 2) / 3;
  // An upper bound: 3 for the opening line break, 4 characters a group and 3 for each line end.
  // The largest picture that passes has 15760 groups (47280 bytes): 3 + 63040 + 830 x 3 = 65533.
  // One group more makes 65537, and the photo is left out.
  const size_t text_len = 3 + groups * 4 + (groups / 19 + 1) * 3;
  if (raw.empty() || text_len > kMaxPhotoText) return {};
  std::string o = "\r\n ";
  o.reserve(text_len);
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  for (size_t g = 0; g < groups; g++) {
    const size_t i = g * 3, left = raw.size() - i;
    // Bytes past the end are taken as 0 and their characters replaced by padding. Four input bytes
    // make two groups; the second has left = 1 and gives two characters and "==".
    const uint32_t v = (uint32_t{p[i]} << 16) | (left > 1 ? uint32_t{p[i + 1]} << 8 : 0) | (left > 2 ? p[i + 2] : 0);
    o += cb64[(v >> 18) & 63];
    o += cb64[(v >> 12) & 63];
    o += left > 1 ? cb64[(v >> 6) & 63] : '=';
    o += left > 2 ? cb64[v & 63] : '=';
    // Nineteen groups make a line of 76 characters, and the space after the break marks the next
    // line as a continuation. The last group ends its line too, with one break only even when it
    // is also the nineteenth.
    if ((g + 1) % 19 == 0 || g + 1 == groups) o += "\r\n ";
  }
  return o;
}

// A name that already holds a semicolon is taken as split into its parts and kept as it is; other
// names go through bta_pbs_build_N_field. The listing and its number search use this too, so their
// strings compare equal.
std::string n_of_name(const std::string& name) {
  if (name.find(';') != std::string::npos) return name;
  char n[kField];
  bta_pbs_build_N_field(name.c_str(), n, sizeof n);
  return n;
}

// Contact methods and organisations of a person, shared by both card kinds.
bool add_methods_and_orgs(sqlite3* db, Card& c, int64_t person, bool structured_addr, const char* who) {
  std::vector<Row> rows;
  const char* sql = "SELECT DISTINCT kind, data, type FROM view_v1_contact_methods WHERE person = ?";
  if (!bta_pbs_sqlite3_exec(db, sql, {num(person)}, &rows, kMaxRows, who)) {
    PBS_ERROR("%s: select statement %s with error %s", who, sql, sqlite3_errmsg(db));
    return false;
  }
  for (const Row& r : rows) {
    if (r[1].empty()) continue;
    const int kind = std::atoi(r[0].c_str());
    if (kind == 1) {
      c.add(BTA_OP_VCARD_EMAIL, r[1]);
    } else if (kind == 2) {
      const int type = std::atoi(r[2].c_str());
      uint32_t params = utf8() | BTA_OP_ADR_POSTAL;
      if (type == 1) params |= BTA_OP_ADR_HOME;
      if (type == 2) params |= BTA_OP_ADR_WORK;
      std::string value = bta_pbs_skip_lf(r[1]);
      // Contact cards fetch the address in its parts; call cards pass false and send the stored
      // text with its line breaks taken out.
      if (structured_addr) {
        std::vector<Row> a;
        const char* asql =
            "SELECT DISTINCT data5, data4, data7, data8, data9, data10 FROM data WHERE mimetype_id = "
            "(SELECT _id FROM mimetypes WHERE mimetype = 'vnd.android.cursor.item/postal-address_v2') "
            "AND raw_contact_id = ? AND data2 = ?";
        if (!bta_pbs_sqlite3_exec(db, asql, {num(person), num(type)}, &a, SIZE_MAX, who)) {
          PBS_ERROR("%s: select statement %s with error %s", who, asql, sqlite3_errmsg(db));
          return false;
        }
        // Without a structured address the stored text stands.
        if (!a.empty()) {
          const Row& s = a.back();
          // Each part is escaped before the joining, so only the separators put in here divide the
          // address; the second part is always empty. With data4 "1 Main St" and data7 "Oslo"
          // alone the value is ";;1 Main St;Oslo;;;".
          value = bta_pbs_skip_lf(escape(s[0]) + ";;" + escape(s[1]) + ";" + escape(s[2]) + ";" + escape(s[3]) + ";" +
                                  escape(s[4]) + ";" + escape(s[5]));
        }
      }
      c.add(BTA_OP_VCARD_ADR, value, params);
    } else if (kind == 3) {
      PBS_DEBUG("PBAP currently doesn't support IM");
    }
  }
  sql = "SELECT DISTINCT company, title FROM view_v1_organizations WHERE person = ?";
  if (!bta_pbs_sqlite3_exec(db, sql, {num(person)}, &rows, kMaxRows, who)) {
    PBS_ERROR("%s: select statement %s with error %s", who, sql, sqlite3_errmsg(db));
    return false;
  }
  for (const Row& r : rows) {
    if (r[0].empty()) continue;
    c.add(BTA_OP_VCARD_ORG, r[0], utf8());
    if (!r[1].empty()) c.add(BTA_OP_VCARD_TITLE, r[1], utf8());
  }
  return true;
}

// Fills the card for place `row` of the id table, one query for each group of properties. The
// order of adding matters once the card is full: N, FN and the note go in first and the photo
// last, so the photo gives way before they do.
bool bta_pbs_app_parse_contact_entry(Card& c, size_t row) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  static const char* who = "bta_pbs_app_parse_contact_entry";
  if (cb.ids.empty()) {
    PBS_ERROR("bta_pbs_app_parse_contact_entry: no row data");
    return false;
  }
  if (row >= cb.ids.size()) {
    PBS_ERROR("bta_pbs_app_parse_contact_entry: index:%d more than table size:%d", static_cast<int>(row),
              static_cast<int>(cb.ids.size()));
    return false;
  }
  const int64_t id = cb.ids[row];
  std::vector<Row> rows;
  const char* sql = "SELECT DISTINCT name, notes FROM view_v1_people WHERE _id = ?";
  if (!bta_pbs_sqlite3_exec(cb.db, sql, {num(id)}, &rows, 1, who) || rows.empty()) {
    PBS_ERROR("bta_pbs_app_parse_contact_entry: Error in select statement %s ", sql);
    return false;
  }
  // Copies, because the later queries reuse `rows`.
  const std::string name = rows[0][0], notes = rows[0][1];
  std::string n, fn;
  // The contact with the lowest id gets "Me" as its N when it has no name; its FN stays empty.
  if (row == 0 && name.empty()) {
    n = "Me";
  } else {
    std::vector<Row> sn;
    const char* nsql =
        "SELECT DISTINCT data1, data4, data2, data5, data3, data6 FROM data WHERE mimetype_id = "
        "(SELECT _id FROM mimetypes WHERE mimetype = 'vnd.android.cursor.item/name') AND raw_contact_id = ?";
    if (!bta_pbs_sqlite3_exec(cb.db, nsql, {num(id)}, &sn, SIZE_MAX, who)) {
      hvp_log_print(HVP_LOG_ERROR, kDbTag, "%s: select statement %s with error %s", "bta_pbs_get_n_data", nsql,
                    sqlite3_errmsg(cb.db));
    } else if (!sn.empty()) {
      // The last row wins if there are several. N is put together as
      // data3;data2;data5;data4;data6, so data3 "Doe" with data2 "Ann" gives "Doe;Ann;;;". FN
      // takes data1 unescaped, since it is a single value.
      const Row& s = sn.back();
      n = escape(s[4]) + ";" + escape(s[2]) + ";" + escape(s[3]) + ";" + escape(s[1]) + ";" + escape(s[5]);
      fn = s[0];
    } else {
      // A contact with its name in the people view only keeps that name.
      n = n_of_name(name);
      fn = name;
    }
  }
  c.add(BTA_OP_VCARD_N, n, utf8());
  c.add(BTA_OP_VCARD_FN, fn, utf8());
  if (!notes.empty()) c.add(BTA_OP_VCARD_NOTE, notes, utf8());
  sql = "SELECT DISTINCT type, number FROM view_v1_phones WHERE person = ?";
  if (!bta_pbs_sqlite3_exec(cb.db, sql, {num(id)}, &rows, kMaxRows, who)) {
    PBS_ERROR("bta_pbs_app_parse_contact_entry: select statement %s with error %s", sql, sqlite3_errmsg(cb.db));
    return false;
  }
  for (const Row& r : rows)
    if (!r[1].empty()) c.add(BTA_OP_VCARD_TEL, r[1], tel_type(r[0]));
  if (!add_methods_and_orgs(cb.db, c, id, true, who)) return false;
  sql = "SELECT DISTINCT length(data), data FROM view_v1_photos WHERE person = ?";
  // Mask 0x2 has bit 1 set, for the second column: the picture is kept whole. Without it column()
  // would cut the image to 127 bytes.
  if (!bta_pbs_sqlite3_exec(cb.db, sql, {num(id)}, &rows, 1, who, 0x2)) {
    PBS_ERROR("bta_pbs_app_parse_contact_entry: select statement %s with error %s", sql, sqlite3_errmsg(cb.db));
    return false;
  }
  if (!rows.empty()) {
    std::string t = photo_text(rows[0][1]);
    if (!t.empty()) c.add(BTA_OP_VCARD_PHOTO, std::move(t), BTA_OP_ENC_BASE64 | BTA_OP_PHOTO_JPEG);
  }
  return true;
}

// Fills the card for one call: name, number and time from the calls table, then note, addresses
// and organisation of the contact with exactly that name. The link goes by name, not by number, so
// a call without a name ends after its time stamp.
bool bta_pbs_app_parse_call_entry(Card& c, size_t row) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  static const char* who = "bta_pbs_app_parse_call_entry";
  if (cb.ids.empty() || row >= cb.ids.size()) {
    PBS_ERROR("bta_pbs_app_parse_call_entry: no row data");
    return false;
  }
  std::vector<Row> rows;
  const char* sql = "SELECT DISTINCT number, name, type, date, duration, numbertype FROM calls WHERE _id = ?";
  if (!bta_pbs_sqlite3_exec(cb.db, sql, {num(cb.ids[row])}, &rows, 1, who) || rows.empty()) {
    PBS_ERROR("bta_pbs_app_parse_call_entry: Error in select statement %s ", sql);
    return false;
  }
  // Copied because `rows` is filled again by the contact query below, while `name` still refers
  // into this row.
  const Row call = rows[0];
  const std::string& name = call[1];
  c.add(BTA_OP_VCARD_N, n_of_name(name), utf8());
  c.add(BTA_OP_VCARD_FN, name, utf8());
  if (!call[0].empty()) c.add(BTA_OP_VCARD_TEL, call[0], tel_type(call[5]));
  // The raw date text goes out as it stands if the call type is none of the three or the time
  // cannot be formatted.
  std::string when = call[3];
  const char* fmt = nullptr;
  switch (std::atoi(call[2].c_str())) {
    case 1: fmt = "RECEIVED:%Y%m%dT%H%M%S"; break;
    case 2: fmt = "DIALED:%Y%m%dT%H%M%S"; break;
    case 3: fmt = "MISSED:%Y%m%dT%H%M%S"; break;
    default: break;
  }
  if (fmt != nullptr) {
    std::string digits;
    for (char ch : call[3])
      if (ch >= '0' && ch <= '9' && digits.size() < 10) digits += ch;
    const time_t secs = static_cast<time_t>(std::strtoll(digits.c_str(), nullptr, 10));
    struct tm tmv {};
    char buf[64];
    if (localtime_r(&secs, &tmv) != nullptr && std::strftime(buf, sizeof buf, fmt, &tmv) > 0) when = buf;
  }
  c.add(BTA_OP_VCARD_CALL, when);
  if (name.empty()) return true;
  sql = "SELECT DISTINCT name, _id, notes FROM view_v1_people WHERE name = ? LIMIT 1";
  if (!bta_pbs_sqlite3_exec(cb.db, sql, {text(name)}, &rows, 1, who)) {
    PBS_ERROR("bta_pbs_app_parse_call_entry: select statement %s with error %s", sql, sqlite3_errmsg(cb.db));
    return false;
  }
  // A caller's name that names no contact ends the card; the call stays listed.
  if (rows.empty()) {
    PBS_DEBUG("bta_pbs_app_parse_call_entry: contact id not found for name %s", name.c_str());
    return true;
  }
  const int64_t person = std::strtoll(rows[0][1].c_str(), nullptr, 10);
  if (!rows[0][2].empty()) c.add(BTA_OP_VCARD_NOTE, rows[0][2], utf8());
  return add_methods_and_orgs(cb.db, c, person, false, who);
}

bool parse_row(Card& c, size_t row) {
  return pbs_sql_cb.kind == BTA_PBS_PB ? bta_pbs_app_parse_contact_entry(c, row) : bta_pbs_app_parse_call_entry(c, row);
}

// Builds the card behind what the buffer holds. The filter holds for this
// build only; a card too large for the buffer goes without its photo.
bool build_card(Card& c) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  for (int pass = 0; pass < 2; pass++) {
    // Room going in, bytes written coming out. Behind an owner card of 300 bytes the build is
    // offered 65235.
    uint16_t len = static_cast<uint16_t>(kCardMem - cb.card_size);
    // The mask is the card builder's own setting, not an argument of the build, so it is put back
    // to 0 straight after the call, before either outcome is handled.
    BTA_OpSetCardPropFilterMask(cb.filter);
    const tBTA_OP_STATUS st = BTA_OpBuildCard(cb.card.data() + cb.card_size, &len, cb.fmt, c.props.data(), c.n);
    BTA_OpSetCardPropFilterMask(0);
    PBS_DEBUG(" bps build status %d size %d entries %d", st, len, c.n);
    if (st == BTA_OP_OK) {
      cb.card_size += len;
      return true;
    }
    auto photo = std::find_if(c.props.begin(), c.props.begin() + c.n,
                              [](const tBTA_OP_PROP& p) { return p.name == BTA_OP_VCARD_PHOTO; });
    // Any build failure leads here, not just a lack of room. Without a photo to give up a second
    // pass would do the same again, so it fails at once.
    if (photo == c.props.begin() + c.n) return false;
    std::move(photo + 1, c.props.begin() + c.n, photo);
    c.n--;
  }
  return false;
}

// Fills the id table in the order of the handles: handle k names ids[k - 1].
// bta_pbs_app_process_pb_vlist must sort its rows in the same way, or a handle taken from a
// listing would pull another card. The second key _id keeps calls with the same date in a fixed
// order.
bool bta_pbs_app_process_pb(tBTA_PBS_OBJ_TYPE kind) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  cb.ids.clear();
  uint32_t count = 0;
  // A repository that cannot be counted fails the pull; it is not empty.
  if (!bta_pbs_app_count_tb_size(cb.db, kind, &count)) return false;
  // An empty repository is a success with an empty id table; in pb the owner card can still be
  // served.
  if (count == 0) return true;
  std::vector<Row> rows;
  const char* sql = nullptr;
  bool ok = false;
  if (kind == BTA_PBS_PB) {
    sql = "SELECT DISTINCT _id FROM view_v1_people ORDER BY _id";
    ok = bta_pbs_sqlite3_exec(cb.db, sql, {}, &rows, count);
  } else if (kind == BTA_PBS_CCH) {
    sql = "SELECT DISTINCT _id FROM calls ORDER BY date DESC, _id DESC";
    ok = bta_pbs_sqlite3_exec(cb.db, sql, {}, &rows, count);
  } else {
    sql = "SELECT DISTINCT _id FROM calls WHERE type = ? ORDER BY date DESC, _id DESC";
    ok = bta_pbs_sqlite3_exec(cb.db, sql, {num(call_type(kind))}, &rows, count);
  }
  if (!ok) {
    PBS_ERROR("bta_pbs_app_process_pb: Error in select statement %s to count person %s ", sql,
              sqlite3_errmsg(cb.db));
    return false;
  }
  cb.ids.reserve(rows.size());
  for (const Row& r : rows) cb.ids.push_back(std::strtoll(r[0].c_str(), nullptr, 10));
  return true;
}

// The owner card as stored, behind nothing.
void bta_pbs_co_send_zero_vcard() {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  const char* name = cb.fmt == BTA_OP_VCARD30_FMT ? BTA_PBS_OWNER_CARD_30 : BTA_PBS_OWNER_CARD_21;
  const std::string path = hvp::root_path(name);
  const int fd = hvp::open_regular_read(path.c_str());
  if (fd < 0) {
    PBS_ERROR("%s: %s not found", "bta_pbs_co_send_zero_vcard", name);
    return;
  }
  size_t got = 0;
  while (cb.card_size + got < kCardMem) {
    const ssize_t n = ::read(fd, cb.card.data() + cb.card_size + got, kCardMem - cb.card_size - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  cb.card_size += got;
  PBS_DEBUG("%s: read %s (%d bytes)", "bta_pbs_co_send_zero_vcard", name, static_cast<int>(got));
}

// ---- requests ----

void pbs_sql_co_open(const tBTA_PBS_SQL_MSG& m) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  static const char* who = "pbs_sql_co_open";
  hvp_log_print(HVP_LOG_INFO, kTag, "%s: p_path = [%s], operation = [%s]", who, m.path, op_str(m.oper));
  tBTA_PBS_OBJ_TYPE kind = BTA_PBS_NONE;
  int32_t index = -1;
  if (!bta_pbs_is_valid_path(m.path, m.oper, &kind, &index)) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: the path [%s] is invalid", who, m.path);
    cb.is_sim = true;
    bta_pbs_ci_open(-1, BTA_PBS_CO_EODIR, 0);
    return;
  }
  if (std::strstr(m.path, "SIM1") != nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: p_path = [%s], not support SIM", who, m.path);
    cb.is_sim = true;
    bta_pbs_ci_open(-1, BTA_PBS_CO_OK, 0);
    return;
  }
  // Drops what an earlier pull left behind, as there may have been no close before this open.
  bta_pbs_app_clean_up();
  close_db(&cb.db);
  cb.fmt = m.params.format == 1 ? BTA_OP_VCARD30_FMT : BTA_OP_VCARD21_FMT;
  tBTA_PBS_CO_STATUS status = BTA_PBS_CO_OK;
  do {
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: Open Android database [%s]", who, db_path().c_str());
    cb.db = open_db();
    if (cb.db == nullptr) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Failed to open Android database [%s]", who, db_path().c_str());
      status = BTA_PBS_CO_EACCES;
      break;
    }
    cb.kind = kind;
    cb.obj_kind = kind;
    cb.filter = m.params.filter;
    // A filter that is in use gets bits 2 and 7, and for vCard 3.0 also bit 1, whatever the client
    // asked: 0x20 becomes 0xA4 or 0xA6. Zero is left alone, since adding the bits would turn no
    // filter into one that lets only them through.
    if (cb.filter != 0) cb.filter |= cb.fmt == BTA_OP_VCARD21_FMT ? 0x84 : 0x86;
    if (m.oper != BTA_PBS_OPER_PULL_PB && m.oper != BTA_PBS_OPER_PULL_VCARD_ENTRY) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Unsupported operation [%s]", who, op_str(m.oper));
      status = BTA_PBS_CO_FAIL;
      break;
    }
    if (!bta_pbs_app_process_pb(kind)) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Failed to retrieve PB entry IDs", who);
      status = BTA_PBS_CO_FAIL;
      break;
    }
    hvp_log_print(HVP_LOG_INFO, kTag, "%s: PBS main table parsed size = %d", who, static_cast<int>(cb.ids.size()));
    cb.card.assign(kCardMem, 0);
    Card c;
    bool owner = false, parsed = false;
    // A single card: number 0 of pb is the owner, number k is row k - 1 of the id table. A path
    // with no usable number arrives as -1 and fails the range test.
    if (m.oper == BTA_PBS_OPER_PULL_VCARD_ENTRY) {
      if (kind == BTA_PBS_PB && index == 0) {
        owner = true;
      } else if (index < 1 || static_cast<size_t>(index) > cb.ids.size()) {
        status = BTA_PBS_CO_FAIL;
        break;
      } else {
        if (!parse_row(c, static_cast<size_t>(index - 1))) {
          hvp_log_print(HVP_LOG_ERROR, kTag,
                        kind == BTA_PBS_PB ? "%s: bta_pbs_app_parse_contact_entry failed"
                                           : "%s: bta_pbs_app_parse_call_entry failed",
                        who);
          status = BTA_PBS_CO_FAIL;
          break;
        }
        parsed = true;
        hvp_log_print(HVP_LOG_INFO, kTag, "%s: PBS parsed PB entry, index = %d, num_prop = %d", who, index, c.n);
      }
      // Nothing is left for the reads to build after this one card.
      cb.max_count = 0;
    } else {
      // Positions in handle order: in pb the owner card is 0 and contact k
      // is k; a call history starts at its first call. The offset skips
      // that many positions.
      const size_t total = cb.ids.size() + (kind == BTA_PBS_PB ? 1 : 0);
      const uint16_t offset = m.params.start_offset;
      if (offset >= total) {
        PBS_ERROR("bta_pbs_co_open: the offset %d is invalid since table size is %d", offset,
                  static_cast<int>(total));
        status = BTA_PBS_CO_FAIL;
        break;
      }
      cb.max_count = m.params.max_list_count;
      if (kind == BTA_PBS_PB) {
        if (offset == 0 && cb.max_count > 0) {
          owner = true;
          cb.max_count--;
        }
        // Position 0 belongs to the owner, so contact k sits in row k - 1. Offset 3 with a maximum
        // of 4 starts at row 2 without the owner; offset 0 with a maximum of 4 sends the owner and
        // the first three contacts.
        cb.row = offset == 0 ? 0 : offset - 1u;
      } else {
        cb.row = offset;
      }
      if (cb.max_count > 0 && cb.row < cb.ids.size()) {
        // The first card is built during the open, so that a contact or call that cannot be read
        // fails the open itself and the size answer has a real card to go by.
        if (!parse_row(c, cb.row)) {
          status = BTA_PBS_CO_FAIL;
          break;
        }
        parsed = true;
        cb.max_count--;
        cb.row++;
      }
    }
    // The owner goes into the buffer before the built card, which build_card appends behind it.
    if (owner) bta_pbs_co_send_zero_vcard();
    if (parsed && !build_card(c)) {
      status = BTA_PBS_CO_FAIL;
      break;
    }
    // Nothing to send, as with a maximum of 0: answered as a success without a handle, and the
    // database is closed here already.
    if (cb.card_size == 0) {
      bta_pbs_app_clean_up();
      PBS_DEBUG("bta_pbs_co_open():sqlite3_close( db ptr: x%p )", static_cast<void*>(cb.db));
      close_db(&cb.db);
      bta_pbs_ci_open(-1, BTA_PBS_CO_OK, 0);
      return;
    }
    // An estimate: bytes in the buffer times the number of rows, so 2000 bytes and 300 contacts
    // give 600000. The product is taken in 64 bits and capped, as it could pass what the 32-bit
    // answer holds.
    const uint64_t est = uint64_t{cb.card_size} * std::max<size_t>(cb.ids.size(), 1);
    bta_pbs_ci_open(kind, BTA_PBS_CO_OK, static_cast<uint32_t>(std::min<uint64_t>(est, 0xFFFFFFFEu)));
    return;
  } while (false);
  if (!cb.is_sim) PBS_ERROR(" bps open done called. Status = %d ", status);
  bta_pbs_app_clean_up();
  close_db(&cb.db);
  bta_pbs_ci_open(-1, status, 0);
}

// Fills the caller's buffer from the current card and, in a pull of many, builds further cards
// into the same read while there is room. With 1000 bytes of room, 200 left over and new cards of
// 500 and 600, it copies 200, 500 and 300; the other 300 wait for the next read.
void pbs_sql_co_read(const tBTA_PBS_SQL_MSG& m) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  uint8_t* p = m.p_buf;
  size_t room = p != nullptr ? m.nbytes : 0;
  uint16_t copied = 0;
  // Copies what fits and returns true once the current card is fully delivered. Only then may the
  // card buffer be used again.
  auto give = [&] {
    const size_t n = std::min(cb.card_size - cb.read_offset, room);
    if (n > 0) std::memcpy(p, cb.card.data() + cb.read_offset, n);
    p += n;
    room -= n;
    cb.read_offset += n;
    copied = static_cast<uint16_t>(copied + n);
    return cb.read_offset == cb.card_size;
  };
  // Without an open pull there is no card buffer, so the read fails and is marked as the last.
  if (cb.card.empty()) {
    bta_pbs_ci_read(m.fd, 0, BTA_PBS_CO_FAIL, TRUE);
    return;
  }
  if (!give()) {
    bta_pbs_ci_read(m.fd, copied, BTA_PBS_CO_OK, FALSE);
    return;
  }
  if (m.oper == BTA_PBS_OPER_PULL_VCARD_ENTRY || cb.max_count == 0 || cb.row >= cb.ids.size()) {
    bta_pbs_ci_read(m.fd, copied, BTA_PBS_CO_OK, TRUE);
    return;
  }
  for (int built = 1;; built++) {
    Card c;
    // The new card overwrites the old one from the start, which is allowed because give() has just
    // reported it fully delivered.
    cb.card_size = 0;
    cb.read_offset = 0;
    // Bytes copied earlier in this read are still reported along with the failure.
    if (!parse_row(c, cb.row) || !build_card(c)) {
      bta_pbs_ci_read(m.fd, copied, BTA_PBS_CO_FAIL, TRUE);
      return;
    }
    cb.max_count--;
    cb.row++;
    // The seventh card waits whole for the next read.
    if (built == 7 || !give()) {
      bta_pbs_ci_read(m.fd, copied, BTA_PBS_CO_OK, FALSE);
      return;
    }
    if (cb.max_count == 0 || cb.row >= cb.ids.size()) {
      bta_pbs_ci_read(m.fd, copied, BTA_PBS_CO_OK, TRUE);
      return;
    }
  }
}

// Leaves the listing cache alone; that goes with the listing's last item or the start of the next
// one.
void pbs_sql_co_close() {
  close_db(&pbs_sql_cb.db);
  bta_pbs_app_clean_up();
}

// Caches one display name per position, in the order of bta_pbs_app_process_pb. In pb position 0
// is the owner entry, so a contact's index equals its handle; in the call histories the first call
// has index 0. A call without a name shows its number, and a contact without one keeps an empty
// entry to hold its place.
bool bta_pbs_app_process_pb_vlist(sqlite3* db, tBTA_PBS_OBJ_TYPE kind) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  uint32_t count = 0;
  if (!bta_pbs_app_count_tb_size(db, kind, &count)) return false;
  if (count == 0) PBS_DEBUG("bta_pbs_app_process_pb_vlist: the phone book size is 0");
  const size_t room = count + (kind == BTA_PBS_PB ? 1 : 0);
  cb.vlist_entry.clear();
  cb.vlist_entry.reserve(room);
  if (kind == BTA_PBS_PB) cb.vlist_entry.emplace_back("My Number");
  if (count == 0) return true;
  std::vector<Row> rows;
  const char* sql = nullptr;
  bool ok = false;
  // The cache holds the counted rows only: rows that came since are left out.
  if (kind == BTA_PBS_PB) {
    sql = "SELECT name FROM view_v1_people ORDER BY _id";
    ok = bta_pbs_sqlite3_exec(db, sql, {}, &rows, count);
  } else if (kind == BTA_PBS_CCH) {
    sql = "SELECT name, number, type FROM calls ORDER BY date DESC, _id DESC";
    ok = bta_pbs_sqlite3_exec(db, sql, {}, &rows, count);
  } else {
    sql = "SELECT name, number, type FROM calls WHERE type = ? ORDER BY date DESC, _id DESC";
    ok = bta_pbs_sqlite3_exec(db, sql, {num(call_type(kind))}, &rows, count);
  }
  if (!ok) {
    PBS_ERROR("bta_pbs_app_process_pb_vlist: Error in select statement to count person %s ", sqlite3_errmsg(db));
    return false;
  }
  for (const Row& r : rows) {
    if (kind != BTA_PBS_PB && r[0].empty())
      cb.vlist_entry.push_back(r[1]);
    else
      cb.vlist_entry.push_back(r[0].empty() ? std::string() : n_of_name(r[0]));
  }
  return true;
}

bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// Delivers one listing position per call from the cache, and answers once. It runs on the PBS task
// for the first item and straight on the caller's thread for later ones, so it must not touch the
// database. Reaching the end, or a path that is not valid, frees the cache.
void bta_pbs_gen_vlist(const char* p_path, const tBTA_PBS_VLIST_PARAMS* p_params, bool first,
                       tBTA_PBS_VLIST_ENTRY* p_entry) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  tBTA_PBS_OBJ_TYPE kind = BTA_PBS_NONE;
  int32_t index = -1;
  // Cleared up front: an entry the search drops is answered as OK with an empty handle, which is
  // the only sign that there is nothing to show for it.
  if (p_entry != nullptr) p_entry->handle[0] = '\0';
  if (!bta_pbs_is_valid_path(p_path, BTA_PBS_OPER_PULL_VCARD_LIST, &kind, &index)) {
    free_vlist();
    bta_pbs_ci_getvlist(BTA_PBS_CO_EODIR, FALSE);
    return;
  }
  if (first && p_params != nullptr) {
    cb.search_attr = p_params->attribute == 2 ? 0 : p_params->attribute;
    cb.search_value.assign(reinterpret_cast<const char*>(p_params->value),
                           std::min<size_t>(p_params->value_len, BTA_PBS_SEARCH_VALUE_LEN));
    while (!cb.search_value.empty() && cb.search_value.back() == '\0') cb.search_value.pop_back();
    cb.search_exact = false;
  }
  // Also the way out for a start offset past the end, a maximum of 0, or a call made after the
  // cache was freed.
  if (p_entry == nullptr || cb.vrow >= cb.vcard_list.size() || cb.vremain == 0) {
    free_vlist();
    bta_pbs_ci_getvlist(BTA_PBS_CO_OK, TRUE);
    return;
  }
  const int32_t idx = cb.vcard_list[cb.vrow];
  const std::string& name = cb.vlist_entry[static_cast<size_t>(idx)];
  bool keep = true;
  if (!cb.search_value.empty()) {
    if (cb.search_attr == 1)
      keep = contains(name, cb.search_value);
    else if (cb.search_exact)
      keep = name == cb.search_value;
    else
      keep = !name.empty() && contains(name, cb.search_value);
  }
  if (keep) {
    // The index in database order, not the place after sorting, gives the handle. In pb index 2 is
    // "2.vcf" and names ids[1]; in a call history index 0 is "1.vcf" and names ids[0].
    std::snprintf(p_entry->handle, sizeof p_entry->handle, "%d.vcf", kind == BTA_PBS_PB ? idx : idx + 1);
    std::snprintf(p_entry->name, sizeof p_entry->name, "%s", name.c_str());
  }
  // Both counters move for a dropped entry as well, so the maximum counts positions looked at, not
  // matches.
  cb.vrow++;
  cb.vremain--;
  const bool final = cb.vrow >= cb.vcard_list.size() || cb.vremain == 0;
  // `name` refers into the cache and must not be used after this.
  if (final) free_vlist();
  bta_pbs_ci_getvlist(BTA_PBS_CO_OK, final ? TRUE : FALSE);
}

// Handles a listing's first item: settles the search, caches the names, sorts them, and lets
// bta_pbs_gen_vlist deliver the first position. Each failure answers here and leaves the cache
// empty.
void pbs_sql_co_getvlist(tBTA_PBS_SQL_MSG& m) {
  tPBS_SQL_CB& cb = pbs_sql_cb;
  static const char* who = "pbs_sql_co_getvlist";
  tBTA_PBS_OBJ_TYPE kind = BTA_PBS_NONE;
  int32_t index = -1;
  tBTA_PBS_VLIST_ENTRY* e = m.p_entry;
  if (e != nullptr) e->handle[0] = '\0';
  if (!bta_pbs_is_valid_path(m.path, BTA_PBS_OPER_PULL_VCARD_LIST, &kind, &index)) {
    PBS_ERROR("pbs_sql_co_getvlist: the path %s is invalid", m.path);
    bta_pbs_ci_getvlist(BTA_PBS_CO_EODIR, FALSE);
    return;
  }
  free_vlist();
  tBTA_PBS_VLIST_PARAMS prm = m.p_vparams != nullptr ? *m.p_vparams : tBTA_PBS_VLIST_PARAMS{};
  if (prm.attribute == 2) prm.attribute = 0;
  // The length is cut to the size of the value field before it is used, and zero bytes at the end
  // are dropped, as a counted terminator would keep every comparison from matching.
  prm.value_len = std::min<uint16_t>(prm.value_len, BTA_PBS_SEARCH_VALUE_LEN);
  std::string value(reinterpret_cast<const char*>(prm.value), prm.value_len);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  bool turned = false;
  // A number search in the phone book has to be turned into a name search, because the cache holds
  // no numbers there. The number of "Ann Doe" gives "Doe;Ann", the same form as the cached entry.
  // If no contact has the number, the value stays as it was.
  if (prm.attribute == 1 && !value.empty() && kind == BTA_PBS_PB) {
    sqlite3* db = open_db();
    if (db == nullptr) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Failed to open Android database [%s]", who, db_path().c_str());
      bta_pbs_ci_getvlist(BTA_PBS_CO_FAIL, FALSE);
      return;
    }
    std::vector<Row> rows;
    const char* sql =
        "SELECT DISTINCT p.name, ph.number, ph.type FROM view_v1_people p JOIN view_v1_phones ph "
        "ON p._id = ph.person WHERE ph.number = ?";
    const bool ok = bta_pbs_sqlite3_exec(db, sql, {text(value)}, &rows, 1, who);
    if (!ok) {
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Failed to execute SQL statement [%s], errmsg = [%s]", who, sql,
                    sqlite3_errmsg(db));
      hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Search using phone number failed", who);
      close_db(&db);
      bta_pbs_ci_getvlist(BTA_PBS_CO_FAIL, FALSE);
      return;
    }
    if (!rows.empty()) {
      turned = true;
      value = rows[0][0].empty() ? std::string() : n_of_name(rows[0][0]);
      PBS_DEBUG("%s: Search successfully returned name:%s", who, value.c_str());
    } else {
      PBS_DEBUG("bta_pbs_co_getvlist: Search Returned no entries");
    }
    close_db(&db);
  }
  if (std::strstr(m.path, "SIM1") != nullptr) {
    bta_pbs_ci_getvlist(BTA_PBS_CO_FAIL, TRUE);
    return;
  }
  sqlite3* db = open_db();
  if (db == nullptr) {
    PBS_ERROR("pbs_sql_co_getvlist: cannot open Android database");
    bta_pbs_ci_getvlist(BTA_PBS_CO_FAIL, FALSE);
    return;
  }
  cb.obj_kind = kind;
  cb.vlist_kind = kind;
  const bool built = bta_pbs_app_process_pb_vlist(db, kind);
  PBS_DEBUG("pbs_sql_co_getvlist():2nd:sqlite3_close( db ptr: x%p )", static_cast<void*>(db));
  // The database is done with here: the later items come from the cache alone.
  close_db(&db);
  if (!built) {
    free_vlist();
    bta_pbs_ci_getvlist(BTA_PBS_CO_FAIL, FALSE);
    return;
  }
  if (cb.vlist_entry.empty()) {
    bta_pbs_ci_getvlist(BTA_PBS_CO_OK, TRUE);
    return;
  }
  cb.vcard_list.resize(cb.vlist_entry.size());
  for (size_t i = 0; i < cb.vcard_list.size(); i++) cb.vcard_list[i] = static_cast<int32_t>(i);
  if (prm.order == 1) {
    // Compares bytes, so capitals sort before small letters, and equal names keep their database
    // order. The owner entry is sorted in with the rest: "My Number", "Zoe", "Ann" give the
    // indexes 2, 0, 1, and the first handle is "2.vcf".
    std::stable_sort(cb.vcard_list.begin(), cb.vcard_list.end(), [&](int32_t a, int32_t b) {
      return cb.vlist_entry[static_cast<size_t>(a)] < cb.vlist_entry[static_cast<size_t>(b)];
    });
  } else {
    PBS_DEBUG("bta_pbs_sort_vcard_list not sort Alpha");
  }
  // The offset skips positions of the listing, as it does for a pull.
  cb.vrow = prm.start_offset;
  cb.vremain = prm.max_count;
  cb.search_attr = prm.attribute;
  cb.search_value = value;
  cb.search_exact = turned;
  if (turned) cb.search_attr = 0;
  bta_pbs_gen_vlist(m.path, nullptr, false, e);
}

// ---- call-outs (protocol task) ----

tBTA_PBS_SQL_MSG* new_req(uint8_t op, const char* p_path) {
  auto* m = static_cast<tBTA_PBS_SQL_MSG*>(GKI_getbuf(sizeof(tBTA_PBS_SQL_MSG)));
  if (m == nullptr) return nullptr;
  std::memset(static_cast<void*>(m), 0, sizeof *m);
  m->op = op;
  if (p_path != nullptr) std::snprintf(m->path, sizeof m->path, "%s", p_path);
  return m;
}

void bta_pbs_co_open(const char* p_path, tBTA_PBS_OPER operation, const tBTA_PBS_GET_PARAMS* p_params) {
  tBTA_PBS_SQL_MSG* m = new_req(kOpOpen, p_path);
  if (m == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Failed to allocate message memory", "bta_pbs_co_open");
    bta_pbs_ci_open(-1, BTA_PBS_CO_FAIL, 0);  // the server does not wait for an answer that cannot come
    return;
  }
  m->oper = operation;
  if (p_params != nullptr) m->params = *p_params;
  GKI_send_msg(PBS_TASK, TASK_MBOX_0, m);
}

void bta_pbs_co_read(int32_t fd, tBTA_PBS_OPER operation, uint8_t* p_buf, uint16_t nbytes) {
  tBTA_PBS_SQL_MSG* m = new_req(kOpRead, nullptr);
  if (m == nullptr) {
    PBS_ERROR(" bta_pbs_co_read: memory allocation failure");
    bta_pbs_ci_read(fd, 0, BTA_PBS_CO_FAIL, TRUE);
    return;
  }
  m->fd = fd;
  m->oper = operation;
  m->p_buf = p_buf;
  m->nbytes = nbytes;
  GKI_send_msg(PBS_TASK, TASK_MBOX_0, m);
}

// Returns before the task has closed anything. If no buffer is to be had it returns 1, and the
// database and card buffer stay until a later open or the task's end clears them.
uint16_t bta_pbs_co_close(int32_t fd) {
  tBTA_PBS_SQL_MSG* m = new_req(kOpClose, nullptr);
  if (m == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Failed to allocate message memory", "bta_pbs_co_close");
    return 1;
  }
  m->fd = fd;
  GKI_send_msg(PBS_TASK, TASK_MBOX_0, m);
  return 0;
}

void bta_pbs_co_getvlist(const char* p_path, tBTA_PBS_VLIST_PARAMS* p_params, BOOLEAN first_item,
                         tBTA_PBS_VLIST_ENTRY* p_entry) {
  if (p_params != nullptr && p_params->attribute == 2) {
    PBS_WARN("Changed SOUND search attribute to NAME attribute");
    p_params->attribute = 0;
  }
  // Only the first item needs the database and goes to the task. Later ones are served here from
  // the cache, so they may be asked for only after the first item has been answered.
  if (!first_item) {
    bta_pbs_gen_vlist(p_path, p_params, false, p_entry);
    return;
  }
  tBTA_PBS_SQL_MSG* m = new_req(kOpGetVlist, p_path);
  if (m == nullptr) {
    hvp_log_print(HVP_LOG_ERROR, kTag, "%s: Failed to allocate message memory", "bta_pbs_co_getvlist");
    if (p_entry != nullptr) p_entry->handle[0] = '\0';
    bta_pbs_ci_getvlist(BTA_PBS_CO_FAIL, FALSE);
    return;
  }
  m->p_vparams = p_params;
  m->p_entry = p_entry;
  m->first = TRUE;
  GKI_send_msg(PBS_TASK, TASK_MBOX_0, m);
}

// Answers in the call itself, 0 for success, on the caller's thread. It opens its own handle
// because the pull's handle and its cached statements belong to the PBS task.
uint8_t bta_pbs_co_getpbinfo(tBTA_PBS_OPER, tBTA_PBS_OBJ_TYPE obj_type, uint16_t* p_size,
                             uint16_t* p_new_missed_calls) {
  uint16_t dummy = 0;
  if (p_size == nullptr) p_size = &dummy;
  if (p_new_missed_calls == nullptr) p_new_missed_calls = &dummy;
  *p_size = 0;
  *p_new_missed_calls = 0;
  if (pbs_sql_cb.is_sim) {
    PBS_DEBUG("bta_pbs_co_getpbinfo: SIM card read is not supported ");
    return 1;
  }
  sqlite3* db = open_db();
  if (db == nullptr) {
    PBS_ERROR("bta_pbs_co_getpbinfo: cannot open Android database");
    return 1;
  }
  uint32_t size = 0, missed = 0;
  bta_pbs_app_count_tb_size(db, obj_type, &size);
  // The owner card counts as an entry of pb, as it does in the listing and in the pull offsets.
  if (obj_type == BTA_PBS_PB) size++;
  bta_pbs_app_count_new_missed_call(db, &missed);
  close_db(&db);
  *p_size = static_cast<uint16_t>(std::min<uint32_t>(size, 0xFFFF));
  *p_new_missed_calls = static_cast<uint16_t>(std::min<uint32_t>(missed, 0xFFFF));
  return 0;
}

}  // namespace

const tBTA_PBS_CO_IF bta_pbs_co_funcs{bta_pbs_co_open, bta_pbs_co_read, bta_pbs_co_close, bta_pbs_co_getvlist,
                                      bta_pbs_co_getpbinfo};

// Null or empty text keeps the current path. A new path is used from the next open_db on; a pull
// that is already open keeps its database.
void bta_pbs_co_set_db_path(const char* p_path) {
  if (p_path == nullptr || p_path[0] == '\0') return;
  std::lock_guard<std::mutex> lk(g_path_mu);
  g_db_path = p_path;
}

// Splits a display name at spaces and orders the words as the parts of N. "Ann Doe" gives
// "Doe;Ann", "Ann Mary Doe" gives "Doe;Ann;Mary", "Dr Ann Mary Doe" gives "Doe;Ann;Mary;Dr", and a
// fifth word goes to the end. Runs of spaces count as one, and words after the fifth are dropped.
void bta_pbs_build_N_field(const char* p_name, char* p_out, uint16_t out_len) {
  if (p_out == nullptr || out_len == 0) return;
  p_out[0] = '\0';
  if (p_name == nullptr) return;
  std::array<std::string, 5> w;
  size_t nw = 0;
  for (const char* s = p_name; *s != '\0' && nw < w.size();) {
    while (*s == ' ') s++;
    const char* e = s;
    while (*e != '\0' && *e != ' ') e++;
    if (e > s) w[nw++].assign(s, std::min<size_t>(static_cast<size_t>(e - s), kField - 1));
    s = e;
  }
  std::string n;
  switch (nw) {
    case 0: break;
    case 1: n = w[0]; break;
    case 2: n = w[1] + ";" + w[0]; break;
    case 3: n = w[2] + ";" + w[0] + ";" + w[1]; break;
    case 4: n = w[3] + ";" + w[1] + ";" + w[2] + ";" + w[0]; break;
    default: n = w[3] + ";" + w[1] + ";" + w[2] + ";" + w[0] + ";" + w[4]; break;
  }
  // The result never exceeds 127 bytes, however large the buffer, and the cut then moves back to
  // the start of a character, so no partial UTF-8 sequence is left at the end.
  const size_t lim = std::min<size_t>(out_len, kField) - 1;
  size_t len = std::min(n.size(), lim);
  while (len > 0 && len < n.size() && (static_cast<uint8_t>(n[len]) & 0xC0) == 0x80) len--;
  std::memcpy(p_out, n.data(), len);
  p_out[len] = '\0';
}

// Finds the repository by looking for its name anywhere in the path, and for a single card also
// reads its number: "telecom/pb/12.vcf" gives pb and 12. True with an index of -1 means the path
// is well formed but names no card, so the caller must still check the index. Paths other than
// listings need ".vcf".
bool bta_pbs_is_valid_path(const char* p_path, tBTA_PBS_OPER oper, tBTA_PBS_OBJ_TYPE* p_kind, int32_t* p_index) {
  *p_kind = BTA_PBS_NONE;
  *p_index = -1;
  if (p_path == nullptr) return false;
  if (oper != BTA_PBS_OPER_PULL_VCARD_LIST && std::strstr(p_path, ".vcf") == nullptr) return false;
  static constexpr std::pair<const char*, tBTA_PBS_OBJ_TYPE> kinds[] = {
      {"pb", BTA_PBS_PB}, {"ich", BTA_PBS_ICH}, {"och", BTA_PBS_OCH}, {"mch", BTA_PBS_MCH}, {"cch", BTA_PBS_CCH}};
  for (const auto& [name, kind] : kinds) {
    // The first match in table order wins, so a path that holds several of these names goes to the
    // earliest in the table.
    if (std::strstr(p_path, name) != nullptr) {
      *p_kind = kind;
      break;
    }
  }
  if (*p_kind == BTA_PBS_NONE) return false;
  if (oper == BTA_PBS_OPER_PULL_VCARD_ENTRY) {
    const char* d = p_path;
    while (*d != '\0' && (*d < '0' || *d > '9')) d++;
    if (d == p_path) return true;  // the first character is a digit: no number is read
    int64_t v = 0;
    const char* s = d;
    for (; *s >= '0' && *s <= '9'; s++) {
      v = v * 10 + (*s - '0');
      // Tested after each digit, so the 64-bit value cannot overflow however long the number is.
      if (v > INT32_MAX) return true;  // too large to name a card
    }
    if (s > d) *p_index = static_cast<int32_t>(v);
  }
  return true;
}

// The PBS task's loop: requests are served one after another, which is what lets the pull state do
// without a lock on this side. Each message is freed here after its handler returns, so handlers
// must not keep pointers into it.
void pbs_sql_task(void*) {
  hvp_log_print(HVP_LOG_INFO, kTag, "%s started.", "PBS");
  for (;;) {
    // No time-out: waking every few seconds for nothing keeps an idle
    // handset's processor out of its sleep.
    const tGKI_EVENT_MASK evt = GKI_wait(GKI_ALL_EVT_MASK, 0);
    // Tested before the mailbox, so requests still queued at shutdown are not served.
    if (evt & GKI_SHUTDOWN_EVT) break;
    if ((evt & TASK_MBOX_0_EVT_MASK) == 0) continue;
    // Reads until the mailbox is empty, because one event may stand for several messages.
    while (auto* m = static_cast<tBTA_PBS_SQL_MSG*>(GKI_read_mbox(TASK_MBOX_0))) {
      switch (m->op) {
        case kOpOpen: pbs_sql_co_open(*m); break;
        case kOpRead: pbs_sql_co_read(*m); break;
        case kOpClose: pbs_sql_co_close(); break;
        case kOpGetVlist: pbs_sql_co_getvlist(*m); break;
        default: break;
      }
      GKI_freebuf(m);
    }
  }
  // The pull's database has to be closed on this thread, whose statement cache holds the
  // statements that must be finalised first.
  pbs_sql_co_close();
  free_vlist();
  hvp_log_print(HVP_LOG_INFO, kTag, "%s is exiting.", "PBS");
}
