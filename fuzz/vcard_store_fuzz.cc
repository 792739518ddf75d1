// A received card stored into a contacts database and the stored contact
// built back out: the store's decoding, conversions and statements on
// arbitrary card text, on a real database file of the store's tables.
#include <sqlite3.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "adaptation/btapp/btapp_vcard.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "platform/log.h"

namespace {

constexpr const char* kSchema =
    "CREATE TABLE android_metadata (locale TEXT); INSERT INTO android_metadata VALUES ('en_US');"
    "CREATE TABLE view_v1_people (_id INTEGER PRIMARY KEY, name TEXT, notes TEXT, primary_phone INTEGER,"
    " primary_email INTEGER);"
    "CREATE TABLE view_v1_phones (_id INTEGER PRIMARY KEY, person INTEGER, type INTEGER, label TEXT, number TEXT,"
    " number_key TEXT, isprimary INTEGER);"
    "CREATE TABLE view_v1_contact_methods (_id INTEGER PRIMARY KEY, person INTEGER, kind INTEGER, data TEXT,"
    " type INTEGER, label TEXT, isprimary INTEGER);"
    "CREATE TABLE view_v1_organizations (_id INTEGER PRIMARY KEY, person INTEGER, company TEXT, title TEXT,"
    " type INTEGER, label TEXT, isprimary INTEGER);"
    "CREATE TABLE view_v1_photos (_id INTEGER PRIMARY KEY, person INTEGER, data BLOB);";

std::string g_dir;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_dir.empty()) {
    char tmpl[] = "/tmp/vcard-store-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 0;
    g_dir = tmpl;
    setenv("HVPD_ROOT", g_dir.c_str(), 1);
    // The store's debug lines would be most of the run.
    setenv("HVPD_LOG_FILE", "/dev/null", 1);
    hvp_log_reopen();
    std::snprintf(ksn_appl_cfg.contacts_db, sizeof ksn_appl_cfg.contacts_db, "/c.db");
    sqlite3* db = nullptr;
    if (sqlite3_open((g_dir + "/c.db").c_str(), &db) != SQLITE_OK) return 0;
    sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  FILE* f = std::fopen((g_dir + "/in.vcf").c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  const tBTAPP_VCARD_STORE_RESULT* r = btapp_vcard_store_vcard("/in.vcf", BTAPP_VCARD_DUP_REPLACE);
  if (r->status != BTAPP_VCARD_STORE_FAILED) {
    const std::string ref = "x/view_v1_people/" + std::to_string(r->new_row_id);
    btapp_vcard_build_vcard(ref.c_str(), "/out.vcf");
  }
  return 0;
}
