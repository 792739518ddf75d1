// The contacts database of the contacts and phonebook tests: a real SQLite
// file made from the schema script with the sqlite3 tool, and queries run
// through the same tool, so the tests read what another reader would.
#pragma once

#include <fstream>
#include <string>

#include "tests/support/sbc_tools.h"

namespace hvp::test {

inline std::string contacts_schema_path() {
  return std::string(HVPD_SOURCE_DIR) + "/tests/support/data/contacts_schema.sql";
}

// Runs the SQL text on the database with the sqlite3 tool (rows as a|b|c
// lines); the tool's exit status into *status when asked for.
inline std::string sqlite_run(const std::string& db, const std::string& sql, int* status = nullptr) {
  const std::string script = db + ".sql";
  {
    std::ofstream f(script, std::ios::trunc);
    f << sql << "\n";
  }
  std::string out;
  const int st = run_tool("sqlite3 -batch '" + db + "' < '" + script + "'", &out);
  if (status != nullptr) *status = st;
  std::remove(script.c_str());
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Creates the database at `db` from the schema script; true on success.
inline bool make_contacts_db(const std::string& db) {
  std::string out;
  return run_tool("sqlite3 -batch '" + db + "' < '" + contacts_schema_path() + "'", &out) == 0;
}

}  // namespace hvp::test
