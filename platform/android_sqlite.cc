/*
 * Adds to an SQLite connection a function that turns a phone number into a reversed match key, and
 * two collations that share one comparison. Registration applies only to the connection passed in,
 * so each connection that needs them must register them itself.
 */
#include "platform/android_sqlite.h"

#include <sqlite3.h>

#include <cctype>
#include <string>

namespace {

// The number's digits (and a leading +) in reverse order: the key the
// contacts schema matches numbers by.
void stripped_reversed(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const auto* p = sqlite3_value_text(argv[0]);
  const int n = sqlite3_value_bytes(argv[0]);
  std::string out;
  // Walks backwards, so "+1 555-0123" gives "32105551+"; a plus anywhere but at index 0 is
  // dropped.
  for (int i = n - 1; i >= 0; --i) {
    const unsigned char c = p[i];
    if (std::isdigit(c) || (c == '+' && i == 0)) out.push_back(static_cast<char>(c));
  }
  // SQLITE_TRANSIENT makes SQLite copy the text, since out is destroyed on return.
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

int fold_compare(void*, int n1, const void* p1, int n2, const void* p2) {
  const auto* a = static_cast<const unsigned char*>(p1);
  const auto* b = static_cast<const unsigned char*>(p2);
  for (int i = 0; i < n1 && i < n2; ++i) {
    const int x = std::tolower(a[i]);
    const int y = std::tolower(b[i]);
    if (x != y) return x - y;
  }
  // On an equal prefix the shorter text sorts first: "Ann" against "anna" gives 3 - 4 = -1.
  return n1 - n2;
}

}  // namespace

int register_android_functions(sqlite3* db, int /*utf16_storage*/) {
  return sqlite3_create_function(db, "_PHONE_NUMBER_STRIPPED_REVERSED", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                 nullptr, stripped_reversed, nullptr, nullptr);
}

int register_localized_collators(sqlite3* db, const char* /*locale*/, int /*utf16_storage*/) {
  int rc = sqlite3_create_collation(db, "LOCALIZED", SQLITE_UTF8, nullptr, fold_compare);
  if (rc == SQLITE_OK) rc = sqlite3_create_collation(db, "UNICODE", SQLITE_UTF8, nullptr, fold_compare);
  return rc;
}
