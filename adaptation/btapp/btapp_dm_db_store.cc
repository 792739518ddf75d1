/*
 * Loads and saves the device database as two SQLite tables, one row of settings and one row per
 * peer. Both directions open the file through open_store, which checks its type, owner and mode
 * before SQLite sees it, then checks that the tables have the expected columns. A save replaces
 * all rows in one transaction, and a load fills a working copy first, so a failure on either side
 * leaves the earlier contents in place. Only a save may create the file or move an unusable one
 * aside.
 */
#include "adaptation/btapp/btapp_dm_db_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/root.h"
#include "platform/safe_file.h"
#include "runtime/gki/bt_trace.h"

namespace {

constexpr tBT_TRACE_TYPE kNvError = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_ERROR);
constexpr tBT_TRACE_TYPE kNvWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);
// A locked store is another process's; waiting on it longer would hold the task.
constexpr int kBusyTimeoutMs = 200;

// The check on id allows a single settings row, which each save replaces. IF NOT EXISTS leaves an
// existing table of another shape untouched, which is why the probes below are needed.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS settings("
    " id INTEGER PRIMARY KEY CHECK (id = 0),"
    " bt_enabled INTEGER NOT NULL, local_name TEXT NOT NULL, visibility INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS devices("
    " slot INTEGER PRIMARY KEY, bd_addr BLOB NOT NULL UNIQUE, name TEXT NOT NULL,"
    " dev_class BLOB NOT NULL, short_name TEXT NOT NULL, link_key BLOB, key_type INTEGER NOT NULL,"
    " io_cap INTEGER NOT NULL, trusted INTEGER NOT NULL, trusted_mask INTEGER NOT NULL,"
    " services INTEGER NOT NULL);";
// Every column we read and write; a store whose tables lack one is of another shape.
constexpr const char* kShapeProbe[] = {
    "SELECT id, bt_enabled, local_name, visibility FROM settings LIMIT 0",
    "SELECT slot, bd_addr, name, dev_class, short_name, link_key, key_type, io_cap, trusted, trusted_mask,"
    " services FROM devices LIMIT 0",
};

// SQLite can hand back a handle even when opening fails, so closing depends on the pointer and not
// on the result of the open.
struct Db {
  sqlite3* p = nullptr;
  ~Db() {
    if (p != nullptr) sqlite3_close(p);
  }
};

// Declare it after the Db it belongs to: destruction runs in reverse, and sqlite3_close refuses a
// connection that still has unfinalized statements.
struct Stmt {
  sqlite3_stmt* p = nullptr;
  ~Stmt() {
    if (p != nullptr) sqlite3_finalize(p);
  }
};

// Makes every missing folder of the path (mode 0700).
bool make_parents(const std::string& path) {
  // Starts at 1 to skip the root slash. For /a/b/c.db it makes /a and then /a/b; the last part has
  // no slash after it and is left to the caller.
  for (size_t i = 1; (i = path.find('/', i)) != std::string::npos; ++i) {
    const std::string dir = path.substr(0, i);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The store's file must be a regular file of ours, not a link; others may not
// read it (link keys). A file that others could read is narrowed to 0600.
bool check_file(const std::string& path) {
  struct stat st{};
  // lstat looks at the link itself, so a symbolic link fails the regular-file test instead of
  // being followed.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    LogMsg(kNvError, "btui_nv: %s refused: not a regular file of this user", path.c_str());
    return false;
  }
  // Non-blocking open and fstat: what is there now is a regular file.
  hvp::UniqueFd fd(hvp::open_regular_read(path.c_str()));
  if (!fd.valid()) {
    LogMsg(kNvError, "btui_nv: %s refused: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  // The mask covers the group and other bits: 0644 gives 044 and is narrowed, 0600 gives 0 and is
  // left alone. The change is made through the descriptor, so it applies to the file that was
  // opened.
  if ((st.st_mode & 077) != 0 && fchmod(fd.get(), 0600) != 0) return false;
  return true;
}

// Opens the store; with create, makes it first (exclusively, 0600) when absent.
bool open_store_once(Db& db, bool create, const std::string& path, int* p_rc);

// A file that is no database (or a damaged one) is kept aside for a person to
// look at, and a new store takes its place when one is written.
bool open_store(Db& db, bool create) {
  const std::string path = hvp::root_path(BTUI_NV_DEVICE_DB_PATH);
  int rc = SQLITE_OK;
  if (open_store_once(db, create, path, &rc)) return true;
  // Only these two results mean that the contents are unusable. A locked file or a failed open
  // gives another result or leaves rc at SQLITE_OK, and the file must then stay where it is. A
  // load never moves it.
  if (!create || (rc != SQLITE_NOTADB && rc != SQLITE_CORRUPT)) return false;
  // The handle is closed before the rename and set to null, so the second attempt starts empty and
  // the destructor does not close it twice.
  sqlite3_close(db.p);
  db.p = nullptr;
  const std::string aside = path + ".bad";
  // rename replaces an earlier file of that name, so only the latest unusable store is kept.
  if (rename(path.c_str(), aside.c_str()) != 0) return false;
  LogMsg(kNvError, "btui_nv: %s was no device store; kept as %s", path.c_str(), aside.c_str());
  return open_store_once(db, create, path, &rc);
}

bool open_store_once(Db& db, bool create, const std::string& path, int* p_rc) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    // A load with no file ends here quietly, and the caller keeps its defaults.
    if (errno != ENOENT || !create) return false;
    if (!make_parents(path)) {
      LogMsg(kNvError, "btui_nv: cannot make the folder of %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    hvp::UniqueFd fd(hvp::create_exclusive(path.c_str(), 0600));
    // EEXIST means that the file appeared after the lstat. That is accepted, since check_file
    // examines whatever is there now.
    if (!fd.valid() && errno != EEXIST) {
      LogMsg(kNvError, "btui_nv: cannot create %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
  }
  if (!check_file(path)) return false;
  // There is no create flag, because the file must already exist with mode 0600. An empty file is
  // a valid empty database, which the schema then fills.
  if (sqlite3_open_v2(path.c_str(), &db.p, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
    LogMsg(kNvError, "btui_nv: cannot open %s: %s", path.c_str(), db.p ? sqlite3_errmsg(db.p) : "no memory");
    return false;
  }
  sqlite3_busy_timeout(db.p, kBusyTimeoutMs);
  *p_rc = sqlite3_exec(db.p, kSchema, nullptr, nullptr, nullptr);
  // SQLite reads the file lazily, so one that is no database is usually noticed at this first
  // statement and not at the open. This result is what open_store judges by.
  if (*p_rc != SQLITE_OK) {
    LogMsg(kNvError, "btui_nv: %s is no device store: %s", path.c_str(), sqlite3_errmsg(db.p));
    return false;
  }
  for (const char* probe : kShapeProbe) {
    Stmt st;
    // Preparing is enough: SQLite resolves table and column names then, and the query is never
    // stepped.
    if (sqlite3_prepare_v2(db.p, probe, -1, &st.p, nullptr) != SQLITE_OK) {
      LogMsg(kNvError, "btui_nv: %s is no device store: %s", path.c_str(), sqlite3_errmsg(db.p));
      *p_rc = SQLITE_NOTADB;  // kept aside like a file that is no database
      return false;
    }
  }
  return true;
}

// Copies a text column into a field of size n, cut and terminated.
void copy_text(sqlite3_stmt* s, int col, char* out, size_t n) {
  std::memset(out, 0, n);
  // The text is fetched before its length, because sqlite3_column_bytes reports the size of the
  // form last converted to.
  const unsigned char* t = sqlite3_column_text(s, col);
  const int len = sqlite3_column_bytes(s, col);
  if (t == nullptr || len <= 0) return;
  // One byte is reserved for the NUL: a 200-byte text going into a 149-byte field is cut to 148.
  const size_t k = static_cast<size_t>(len) < n - 1 ? static_cast<size_t>(len) : n - 1;
  std::memcpy(out, t, k);
  // Ends the string at the first NUL inside the copied bytes, or right after them when there is
  // none.
  out[strnlen(out, k)] = '\0';
}

// A blob column of exactly n bytes into out.
bool copy_blob(sqlite3_stmt* s, int col, uint8_t* out, size_t n) {
  const void* b = sqlite3_column_blob(s, col);
  // A NULL column and a blob of another length are both refused, so out is either filled
  // completely or left untouched.
  if (b == nullptr || sqlite3_column_bytes(s, col) != static_cast<int>(n)) return false;
  std::memcpy(out, b, n);
  return true;
}

bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// Must run inside the caller's transaction, because it empties the devices table before refilling
// it. The statements are finalized on return, ahead of the COMMIT or ROLLBACK.
bool save_records(sqlite3* db, const tBTUI_DEVICE_DB& d) {
  Stmt st;
  if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO settings(id, bt_enabled, local_name, visibility) VALUES (0, ?, ?, ?)", -1, &st.p, nullptr) != SQLITE_OK) {
    return false;
  }
  sqlite3_bind_int(st.p, 1, d.bt_enabled);
  sqlite3_bind_text(st.p, 2, d.local_device_name, static_cast<int>(strnlen(d.local_device_name, BTUI_DEV_NAME_LENGTH)),
                    SQLITE_TRANSIENT);
  sqlite3_bind_int(st.p, 3, d.visibility);
  if (sqlite3_step(st.p) != SQLITE_DONE || !exec(db, "DELETE FROM devices")) return false;

  Stmt ins;
  if (sqlite3_prepare_v2(db, "INSERT INTO devices(slot, bd_addr, name, dev_class, short_name, link_key, key_type, io_cap,"
                         " trusted, trusted_mask, services) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                         -1, &ins.p, nullptr) != SQLITE_OK) {
    return false;
  }
  int slot = 0;
  for (const auto& r : d.device) {
    if (!r.in_use) continue;
    // A statement that has been stepped must be reset before it takes new values; clearing the
    // bindings keeps the previous peer's values out of this row.
    sqlite3_reset(ins.p);
    sqlite3_clear_bindings(ins.p);
    // Slots are numbered by the records written, not by array position, so unused entries leave no
    // gap in the file.
    sqlite3_bind_int(ins.p, 1, slot++);
    sqlite3_bind_blob(ins.p, 2, r.bd_addr, BD_ADDR_LEN, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins.p, 3, r.name, static_cast<int>(strnlen(r.name, BTUI_DEV_NAME_LENGTH)), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins.p, 4, r.dev_class, DEV_CLASS_LEN, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins.p, 5, r.short_name, static_cast<int>(strnlen(r.short_name, BTUI_DEV_NAME_LENGTH)),
                      SQLITE_TRANSIENT);
    if (r.link_key_present) {
      sqlite3_bind_blob(ins.p, 6, r.link_key, LINK_KEY_LEN, SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(ins.p, 6);
    }
    sqlite3_bind_int(ins.p, 7, r.key_type);
    sqlite3_bind_int(ins.p, 8, r.peer_io_cap);
    sqlite3_bind_int(ins.p, 9, r.is_trusted);
    // Bound as 64 bits because a 32-bit mask with its top bit set, such as 0x80000000, would turn
    // negative as an int.
    sqlite3_bind_int64(ins.p, 10, r.trusted_mask);
    sqlite3_bind_int64(ins.p, 11, r.services);
    // The address column is unique, so two records for one peer fail here and the whole save is
    // rolled back.
    if (sqlite3_step(ins.p) != SQLITE_DONE) return false;
  }
  return true;
}

}  // namespace

bool btui_nv_load(tBTUI_DEVICE_DB* p_db) {
  if (p_db == nullptr) return false;
  Db db;
  if (!open_store(db, false)) return false;
  // Everything is read into this copy, and *p_db is assigned only at the end, so a failed load
  // leaves the caller's data as it was.
  tBTUI_DEVICE_DB d = *p_db;
  Stmt st;
  if (sqlite3_prepare_v2(db.p, "SELECT bt_enabled, local_name, visibility FROM settings WHERE id = 0", -1, &st.p,
                         nullptr) != SQLITE_OK) {
    return false;
  }
  // Without a settings row the values already in the copy, those the caller passed in, are kept.
  if (sqlite3_step(st.p) == SQLITE_ROW) {
    d.bt_enabled = sqlite3_column_int(st.p, 0) != 0 ? 1 : 0;
    copy_text(st.p, 1, d.local_device_name, sizeof d.local_device_name);
    d.visibility = sqlite3_column_int(st.p, 2) != 0 ? 1 : 0;
  }

  Stmt rows;
  if (sqlite3_prepare_v2(db.p,
                         "SELECT bd_addr, name, dev_class, short_name, link_key, key_type, io_cap, trusted,"
                         " trusted_mask, services FROM devices ORDER BY slot",
                         -1, &rows.p, nullptr) != SQLITE_OK) {
    return false;
  }
  // Peers are replaced, not merged: records the caller held are dropped even when the table is
  // empty.
  for (auto& r : d.device) r = tBTUI_DEVICE_RECORD{};
  size_t n = 0;
  int rc;
  while ((rc = sqlite3_step(rows.p)) == SQLITE_ROW && n < BTUI_NUM_REM_DEVICE) {
    tBTUI_DEVICE_RECORD r{};
    // A row skipped here does not advance n, so the loaded records still fill the slots from 0
    // without a gap.
    if (!copy_blob(rows.p, 0, r.bd_addr, BD_ADDR_LEN) || !copy_blob(rows.p, 2, r.dev_class, DEV_CLASS_LEN)) {
      LOGMSG_LIMITED(kNvWarn, "btui_nv: a stored device with a malformed address or class is skipped");
      continue;
    }
    // One record per peer (the first): a second would outlive the peer's removal.
    bool seen = false;
    for (size_t i = 0; i < n && !seen; ++i) seen = std::memcmp(d.device[i].bd_addr, r.bd_addr, BD_ADDR_LEN) == 0;
    if (seen) {
      LOGMSG_LIMITED(kNvWarn, "btui_nv: a device stored twice is loaded once");
      continue;
    }
    copy_text(rows.p, 1, r.name, sizeof r.name);
    copy_text(rows.p, 3, r.short_name, sizeof r.short_name);
    // A missing key or one of the wrong length loads as not present; the peer itself is still
    // kept.
    r.link_key_present = copy_blob(rows.p, 4, r.link_key, LINK_KEY_LEN) ? 1 : 0;
    r.key_type = static_cast<uint8_t>(sqlite3_column_int(rows.p, 5));
    r.peer_io_cap = static_cast<uint8_t>(sqlite3_column_int(rows.p, 6));
    r.is_trusted = sqlite3_column_int(rows.p, 7) != 0 ? 1 : 0;
    r.trusted_mask = static_cast<uint32_t>(sqlite3_column_int64(rows.p, 8));
    r.services = static_cast<uint32_t>(sqlite3_column_int64(rows.p, 9));
    // Signal strength is not stored, so a loaded peer starts with the mark for none.
    r.rssi = BTUI_RSSI_NONE;
    r.in_use = 1;
    d.device[n++] = r;
  }
  // SQLITE_ROW is a normal end too: it is what remains when the loop stops at 25 records with rows
  // left over.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    LogMsg(kNvError, "btui_nv: reading the device store failed: %s", sqlite3_errmsg(db.p));
    return false;
  }
  *p_db = d;
  return true;
}

bool btui_nv_save(const tBTUI_DEVICE_DB* p_db) {
  if (p_db == nullptr) return false;
  Db db;
  if (!open_store(db, true)) return false;
  // Takes the write lock at once, so a store held by another process is reported here, before any
  // row is touched.
  if (!exec(db.p, "BEGIN IMMEDIATE")) {
    LogMsg(kNvError, "btui_nv: the device store is busy: %s", sqlite3_errmsg(db.p));
    return false;
  }
  if (!save_records(db.p, *p_db) || !exec(db.p, "COMMIT")) {
    LogMsg(kNvError, "btui_nv: storing the device database failed: %s", sqlite3_errmsg(db.p));
    // A failed COMMIT can leave the transaction open, so it is rolled back as well, and the rows
    // of the previous save remain.
    exec(db.p, "ROLLBACK");
    return false;
  }
  return true;
}
