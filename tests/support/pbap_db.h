// The phonebook's test database: the contacts schema with 20 contacts
// (structured names, numbers, addresses, organisations, a photo) and a call
// log of incoming, outgoing and missed calls, made with the sqlite3 tool; and
// an independent reader of the cards pulled from it (python3-vobject).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/contacts_db.h"

namespace hvp::test {

// Builds a phonebook fixture whose expected values a test can recompute, and reads exported cards
// back without using the project's own code. pbap_contacts derives the contact values by index,
// and make_pbap_db turns them into one SQL script that it runs on a database prepared by
// make_contacts_db. A test can call pbap_contacts again to learn what the rows hold. vobject_cards
// works separately: it takes card text, passes it through a Python script and returns plain lines
// to compare.
struct PbapContact {
  std::string given, family, number, street, city;
};

// The fixture's contacts, in id order (handle k is entry k-1).
inline std::vector<PbapContact> pbap_contacts() {
  // Paired with family by index, so both tables need an entry for each of the 20 rounds of the
  // loop below. The fourth pair carries an ampersand, quotes, angle brackets and an apostrophe, so
  // escaping gets exercised.
  static const char* given[] = {"Ada",   "Alan",  "Grace", "Tom &", "Edsger", "Barbara", "Donald",
                                "Ken",   "Dennis", "Niklaus", "John", "Frances", "Leslie", "Tony",
                                "Radia", "Hedy",  "Margaret", "Linus", "Guido", "Bjarne"};
  static const char* family[] = {"Lovelace", "Turing",   "Hopper",  "\"Jerry\" <O'Neil>", "Dijkstra", "Liskov",
                                 "Knuth",    "Thompson", "Ritchie", "Wirth",             "Backus",   "Allen",
                                 "Lamport",  "Hoare",    "Perlman", "Lamarr",            "Hamilton", "Torvalds",
                                 "van Rossum", "Stroustrup"};
  std::vector<PbapContact> v;
  for (int i = 0; i < 20; i++) {
    char num[32], street[64], city[32];
    // Zero-padded to seven digits: i = 0 gives +15550001001 and i = 19 gives +15550001020. The
    // call rows in make_pbap_db spell out some of these numbers, so a change here must be made
    // there too.
    std::snprintf(num, sizeof num, "+1555%07d", 1000 + i + 1);
    std::snprintf(street, sizeof street, "%d Main Street", i + 1);
    std::snprintf(city, sizeof city, "Town%d", i + 1);
    v.push_back({given[i], family[i], num, street, city});
  }
  return v;
}

// Makes an SQL string literal by doubling each apostrophe: O'Neil becomes 'O''Neil'. Other
// characters, newlines included, pass unchanged.
inline std::string sql_quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) o += c == '\'' ? std::string("''") : std::string(1, c);
  return o + "'";
}

// Calls (newest first per type): base date in seconds; dates stored in ms.
constexpr long long kPbapCallBase = 1700000000;

// The whole fixture; `extra_sql` runs after it (a test's own rows).
inline bool make_pbap_db(const std::string& db, const std::string& extra_sql = "") {
  // Must come first, since the inserts below need its tables.
  if (!make_contacts_db(db)) return false;
  std::string sql = "BEGIN;\n";
  const auto cs = pbap_contacts();
  for (size_t k = 0; k < cs.size(); k++) {
    const PbapContact& c = cs[k];
    const std::string id = std::to_string(k + 1), full = c.given + " " + c.family;
    sql += "INSERT INTO view_v1_people (_id, name, notes) VALUES (" + id + ", " + sql_quote(full) + ", " +
           (k == 1 ? std::string("'Enigma'") : std::string("NULL")) + ");\n";
    sql += "INSERT INTO data (mimetype_id, raw_contact_id, data1, data2, data3) VALUES (1, " + id + ", " +
           sql_quote(full) + ", " + sql_quote(c.given) + ", " + sql_quote(c.family) + ");\n";
    sql += "INSERT INTO view_v1_phones (person, type, number) VALUES (" + id + ", 2, " + sql_quote(c.number) + ");\n";
    // Even ids get a second number (id 2 has +44202), while odd ids get an organisation further
    // down, so no contact has both.
    if (k % 2 == 1)
      sql += "INSERT INTO view_v1_phones (person, type, number) VALUES (" + id + ", 1, '+4420" + id + "');\n";
    sql += "INSERT INTO view_v1_contact_methods (person, kind, data, type) VALUES (" + id + ", 1, 'user" + id +
           "@example.com', 1);\n";
    // The address goes in twice: here as one text with a newline between street and city, and
    // below in separate columns of data.
    sql += "INSERT INTO view_v1_contact_methods (person, kind, data, type) VALUES (" + id + ", 2, " +
           sql_quote(c.street + "\n" + c.city) + ", 1);\n";
    sql += "INSERT INTO data (mimetype_id, raw_contact_id, data2, data4, data7, data8, data9, data10) VALUES (4, " +
           id + ", '1', " + sql_quote(c.street) + ", " + sql_quote(c.city) + ", 'State', '1000" + id +
           "', 'Country');\n";
    if (k % 2 == 0)
      sql += "INSERT INTO view_v1_organizations (person, company, title, type) VALUES (" + id + ", 'Company " + id +
             "', 'Title " + id + "', 1);\n";
  }
  sql += "INSERT INTO view_v1_photos (person, data) VALUES (1, X'FFD8FFE000104A464946000101');\n";
  // Calls: type, number, name, seconds after the base, new.
  struct Call {
    int type;
    const char* number;
    const char* name;
    int at;
    int fresh;
  };
  // Within each type the rows run from oldest to newest, so newest-first output has to come from
  // sorting by date, not from insertion order. The two nameless calls use numbers that no contact
  // has.
  static const Call calls[] = {
      {1, "+15550001001", "Ada Lovelace", 100, 0}, {1, "+15550001002", "Alan Turing", 300, 0},
      {1, "+15559990000", "", 500, 0},             {2, "+15550001003", "Grace Hopper", 200, 0},
      {2, "+15550001007", "Donald Knuth", 400, 0}, {3, "+15550001005", "Edsger Dijkstra", 150, 1},
      {3, "+15558887777", "", 250, 1},             {3, "+15550001001", "Ada Lovelace", 350, 0},
  };
  for (const Call& c : calls)
    sql += "INSERT INTO calls (number, date, duration, type, new, name, numbertype) VALUES (" +
           sql_quote(c.number) + ", " + std::to_string((kPbapCallBase + c.at) * 1000) + ", 60, " +
           std::to_string(c.type) + ", " + std::to_string(c.fresh) + ", " + sql_quote(c.name) + ", 2);\n";
  // extra_sql follows the COMMIT, so it runs outside the fixture's transaction and sees its rows.
  sql += "COMMIT;\n" + extra_sql;
  int st = 0;
  sqlite_run(db, sql, &st);
  return st == 0;
}

// What python3-vobject reads from a file of cards: per card its lines
// "fn=", "n=family|given", "tel=NUMBER", "adr=street|city", "org=",
// "photo=N bytes", "call=VALUE", then "--".
inline std::string vobject_cards(const std::string& cards) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/pbap-vobject-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "mkdtemp failed";
  const std::string file = std::string(dir) + "/c.vcf", script = std::string(dir) + "/read.py";
  // Both streams are temporaries, closed at the end of their statements, so the files are complete
  // before Python opens them.
  std::ofstream(file, std::ios::binary) << cards;
  // Missing properties add no line. A call line puts the sorted valueless parameter names before
  // the value, as in call=MISSED:VALUE.
  std::ofstream(script) << R"PY(
import sys, vobject
out = []
for card in vobject.readComponents(open(sys.argv[1], encoding='utf-8').read()):
    if 'fn' in card.contents:
        out.append('fn=' + card.fn.value)
    if 'n' in card.contents:
        out.append('n=%s|%s' % (card.n.value.family, card.n.value.given))
    for t in card.contents.get('tel', []):
        out.append('tel=' + t.value)
    for a in card.contents.get('adr', []):
        out.append('adr=%s|%s' % (a.value.street, a.value.city))
    for o in card.contents.get('org', []):
        out.append('org=' + ';'.join(o.value))
    for p in card.contents.get('photo', []):
        out.append('photo=%d bytes' % len(p.value))
    for c in card.contents.get('x-irmc-call-datetime', []):
        out.append('call=' + ','.join(sorted(k for k in c.singletonparams)) + ':' + c.value)
    out.append('--')
print('\n'.join(out))
)PY";
  std::string out;
  const int st = run_tool("/usr/bin/python3 '" + script + "' '" + file + "'", &out);
  // Removed before the status is looked at, so a failed run leaves no directory behind either.
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  // Failure comes back as text, so a comparison with expected cards shows the status.
  return st == 0 ? out : "vobject failed (" + std::to_string(st) + ")";
}

}  // namespace hvp::test
