// The platform's SQLite extensions the contacts store registers before it
// writes: the contacts database's triggers and views call them.
#pragma once

struct sqlite3;

// The phone-number helpers of the contacts schema
// (_PHONE_NUMBER_STRIPPED_REVERSED). Returns an SQLite result code.
int register_android_functions(sqlite3* db, int utf16_storage);

// The collations "LOCALIZED" and "UNICODE" for the locale (here: by code
// point, case folded for ASCII). Returns an SQLite result code.
int register_localized_collators(sqlite3* db, const char* locale, int utf16_storage);
