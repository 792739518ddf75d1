/*
 * Runs vCards into a contacts database and back out, and checks the rows and the card text
 * exactly. The fixture builds a fresh database under a temporary root and points the global
 * configuration at it; a test then writes a card file, has it stored, and queries the database
 * with SQL of its own. The export tests go the other way, from inserted or stored rows to a card
 * file that is read back. Paths handed to the code under test start at /data, while the tests' own
 * file access puts the temporary root in front of them.
 */
#include "adaptation/btapp/btapp_vcard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "adaptation/btapp/ksn_appl_cfg.h"
#include "tests/support/contacts_db.h"
#include "tests/support/temp_root.h"

namespace {

using hvp::test::sqlite_run;

// Gives each test its own database, with helpers to store a card, query the tables and read an
// output file.
class ContactsStore : public hvp::test::TempRootTest {
 protected:
  ContactsStore() : TempRootTest("vcard-store") {}
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(mkdir((root_ + "/data").c_str(), 0700), 0);
    db_ = root_ + "/data/contacts.db";
    ASSERT_TRUE(hvp::test::make_contacts_db(db_));
    // The configuration takes the path without the temporary root; db_ holds the same file with
    // it, for the test's own queries.
    std::snprintf(ksn_appl_cfg.contacts_db, sizeof ksn_appl_cfg.contacts_db, "/data/contacts.db");
  }
  // ksn_appl_cfg is global and outlives the fixture, and one test points it at other names, so the
  // default goes back here.
  void TearDown() override {
    std::snprintf(ksn_appl_cfg.contacts_db, sizeof ksn_appl_cfg.contacts_db, KSN_CONTACTS_DB_DEFAULT);
    TempRootTest::TearDown();
  }
  // Writes the card as /data/NAME and stores it.
  tBTAPP_VCARD_STORE_RESULT store(const std::string& card, uint8_t policy = 0, const std::string& name = "in.vcf") {
    // The temporary stream is destroyed at the end of this statement, so the card is flushed and
    // closed before the store opens it.
    std::ofstream(root_ + "/data/" + name, std::ios::binary | std::ios::trunc) << card;
    // Returns a copy of the result, so a test can hold one store's outcome while it makes further
    // calls.
    return *btapp_vcard_store_vcard(("/data/" + name).c_str(), policy);
  }
  // Gives the result as text: columns are joined by '|' and rows by a newline, with none after the
  // last row.
  std::string q(const std::string& sql) { return sqlite_run(db_, sql); }
  std::string file(const std::string& name) {
    std::ifstream f(root_ + "/data/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string db_;
};

// The caller's lines must bring their own CRLF, since END:VCARD is appended directly after them.
std::string card21(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:2.1\r\n" + lines + "END:VCARD\r\n"; }
std::string card30(const std::string& lines) { return "BEGIN:VCARD\r\nVERSION:3.0\r\n" + lines + "END:VCARD\r\n"; }

TEST_F(ContactsStore, NamesNotesAndTheirTexts) {
  struct Case {
    const char* what;
    std::string card;
    const char* name;   // people.name
    const char* notes;  // people.notes
  };
  // N wins over FN in whichever order they come, and its parts are reordered for display:
  // "Smith;John;;Dr.;" gives prefix, given name, family name. In the widened cases the single byte
  // E9 becomes C3 A9. In the quoted-printable note, =0D=0A turns into a real line break while "="
  // at a line end joins the two lines. The folded note has two spaces after its break: one marks
  // the fold and goes, the other stays as the word gap.
  const Case cases[] = {
      {"N with a prefix, no CHARSET", card21("N:Smith;John;;Dr.;\r\n"), "Dr. John Smith", ""},
      {"N before FN", card21("FN:Johnny\r\nN:Smith;John\r\n"), "John Smith", ""},
      {"FN only", card21("FN:Alice Example\r\n"), "Alice Example", ""},
      {"neither", card21("TEL:123\r\n"), "<No Name>", ""},
      {"an apostrophe", card21("N:O'Brien;Conan\r\nNOTE:it's; \"quoted\"\r\n"), "Conan O'Brien", "it's; \"quoted\""},
      {"ISO-8859-1 widened", card21("FN;CHARSET=ISO-8859-1:Ren\xE9\r\n"), "Ren\xC3\xA9", ""},
      {"no CHARSET and not UTF-8: ISO-8859-1", card21("FN:Ren\xE9\r\n"), "Ren\xC3\xA9", ""},
      {"3.0 UTF-8 without CHARSET stays", card30("FN:Zo\xC3\xAB\r\n"), "Zo\xC3\xAB", ""},
      {"quoted-printable decoded", card21("FN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Caf=C3=A9\r\n"
                                          "NOTE;ENCODING=QUOTED-PRINTABLE:two=0D=0Alines, one =\r\nbreak\r\n"),
       "Caf\xC3\xA9", "two\r\nlines, one break"},
      {"a folded 3.0 note is one line", card30("FN:F\r\nNOTE:folded\r\n  note\r\n"), "F", "folded note"},
  };
  for (const Case& c : cases) {
    // Emptying the table keeps the cases apart and lets the notes query below do without an id.
    q("DELETE FROM view_v1_people;");
    const tBTAPP_VCARD_STORE_RESULT r = store(c.card, BTAPP_VCARD_DUP_ADD);
    // The add policy reports STORED_ADDED even though the table was just emptied and holds no
    // duplicate.
    EXPECT_EQ(r.status, BTAPP_VCARD_STORED_ADDED) << c.what;
    EXPECT_STREQ(r.display_name, c.name) << c.what;
    EXPECT_EQ(q("SELECT name FROM view_v1_people WHERE _id=" + std::to_string(r.new_row_id) + ";"), c.name)
        << c.what;
    EXPECT_EQ(q("SELECT notes FROM view_v1_people;"), c.notes) << c.what;
  }
}

TEST_F(ContactsStore, NumbersAddressesOrganisationAndPhoto) {
  // The TEL lines carry the numbers 2 to 8 so that a row in the result can be matched to its line
  // at sight. The picture is split over two folded lines of eight characters; the sixteen
  // together, two of them padding, decode to ten bytes.
  const std::string card = card21(
      "N:Gump;Forrest\r\n"
      "TEL;WORK;FAX:+1 (800) 555-0100\r\n"
      "TEL;HOME;FAX:2\r\n"
      "TEL;CELL;PREF:3\r\n"
      "TEL;HOME;VOICE:4\r\n"
      "TEL;WORK:5\r\n"
      "TEL;PAGER:6\r\n"
      "TEL;MSG:7\r\n"
      "TEL;X-OTHER:8\r\n"
      "EMAIL;INTERNET;PREF:f@example.com\r\n"
      "EMAIL;X400:x400-addr\r\n"
      "ADR;HOME:;;100 Waters Edge;Baytown;LA;30314;USA\r\n"
      "ADR;DOM:;;Rue 1;;;;\r\n"
      "ORG:Bubba Gump;Shrimp\r\n"
      "TITLE:Boss\r\n"
      "PHOTO;ENCODING=BASE64;TYPE=JPEG:\r\n"
      " /9j/4AAQ\r\n"
      " SkZJRg==\r\n"
      "\r\n");
  const tBTAPP_VCARD_STORE_RESULT r = store(card);
  ASSERT_EQ(r.status, BTAPP_VCARD_STORED);
  const std::string id = std::to_string(r.new_row_id);
  // number_key is the digits alone, reversed: "+1 (800) 555-0100" has the digits 18005550100,
  // which gives 00105550081. quote() makes a NULL label visible, where a plain select could not
  // tell it from an empty one. A kind of number the table has no type for gets type 0 and the
  // label 'Custom'.
  EXPECT_EQ(q("SELECT number, number_key, type, quote(label), isprimary FROM view_v1_phones WHERE person=" + id +
              " ORDER BY _id;"),
            "+1 (800) 555-0100|00105550081|4|NULL|0\n"
            "2|2|5|NULL|0\n3|3|2|NULL|1\n4|4|1|NULL|0\n5|5|3|NULL|0\n6|6|6|NULL|0\n7|7|7|NULL|0\n"
            "8|8|0|'Custom'|0");
  // primary_phone holds a row id, not a number, so it is followed to the row of the PREF line.
  EXPECT_EQ(q("SELECT number FROM view_v1_phones WHERE _id=(SELECT primary_phone FROM view_v1_people);"), "3");
  // Kind 1 is an e-mail address and kind 2 a postal one. The postal parts are joined by single
  // spaces and empty parts leave no gap, so ";;Rue 1;;;;" is stored as "Rue 1".
  EXPECT_EQ(q("SELECT kind, data, type, quote(label), isprimary FROM view_v1_contact_methods ORDER BY _id;"),
            "1|f@example.com|1|NULL|1\n1|x400-addr|0|'Custom'|0\n"
            "2|100 Waters Edge Baytown LA 30314 USA|1|NULL|0\n2|Rue 1|0|'Custom'|0");
  EXPECT_EQ(q("SELECT data FROM view_v1_contact_methods WHERE _id=(SELECT primary_email FROM view_v1_people);"),
            "f@example.com");
  EXPECT_EQ(q("SELECT company, title, isprimary, type, quote(label) FROM view_v1_organizations;"),
            "Bubba Gump Shrimp|Boss|0|1|NULL");
  // The base64 of the card, decoded across its folded lines.
  EXPECT_EQ(q("SELECT hex(data) FROM view_v1_photos WHERE person=" + id + ";"), "FFD8FFE000104A464946");
}

// Runs one name through the policies in turn, each step building on the rows the step before left
// behind.
TEST_F(ContactsStore, DuplicatePolicies) {
  const std::string card = card21("N:Doe;Jane\r\nTEL:1\r\n");
  EXPECT_EQ(store(card, BTAPP_VCARD_DUP_REFUSE).status, BTAPP_VCARD_STORED);
  const tBTAPP_VCARD_STORE_RESULT refused = store(card, BTAPP_VCARD_DUP_REFUSE);
  EXPECT_EQ(refused.status, BTAPP_VCARD_DUPLICATE);
  EXPECT_EQ(refused.dup_found, 1);
  // The refused card added neither a person nor a number.
  EXPECT_EQ(q("SELECT count(*) FROM view_v1_people; SELECT count(*) FROM view_v1_phones;"), "1\n1");
  // A policy of another value behaves as refusing.
  EXPECT_EQ(store(card, 7).status, BTAPP_VCARD_DUPLICATE);

  const std::string old_id = q("SELECT _id FROM view_v1_people;");
  // This card has a different number and is still taken as the duplicate, so the number does not
  // have to match.
  const tBTAPP_VCARD_STORE_RESULT replaced = store(card21("N:Doe;Jane\r\nTEL:2\r\n"), BTAPP_VCARD_DUP_REPLACE);
  EXPECT_EQ(replaced.status, BTAPP_VCARD_STORED_REPLACED);
  // dup_row_id names the row that was replaced. The new person gets another id, which is why the
  // old one finds nothing below.
  EXPECT_EQ(std::to_string(replaced.dup_row_id), old_id);
  EXPECT_EQ(q("SELECT count(*) FROM view_v1_people WHERE _id=" + old_id + ";"), "0");
  EXPECT_EQ(q("SELECT p.name, f.number FROM view_v1_people p JOIN view_v1_phones f ON f.person=p._id;"), "Jane Doe|2");

  EXPECT_EQ(store(card, BTAPP_VCARD_DUP_ADD).status, BTAPP_VCARD_STORED_ADDED);
  EXPECT_EQ(q("SELECT count(*) FROM view_v1_people WHERE name='Jane Doe';"), "2");
}

// A store must be all or nothing: a card that fails on its second number may leave no trace of the
// rows written before it.
TEST_F(ContactsStore, AFailureInTheMiddleLeavesTheDatabaseAsItWas) {
  ASSERT_EQ(store(card21("N:Doe;Jane\r\nTEL:1\r\nEMAIL;INTERNET:j@x\r\n")).status, BTAPP_VCARD_STORED);
  // The rows of the three tables as text; comparing this afterwards catches lost and changed rows
  // as well as added ones.
  const std::string before = q("SELECT * FROM view_v1_people; SELECT * FROM view_v1_phones; "
                               "SELECT * FROM view_v1_contact_methods;");
  // The database refuses the second number: the person and first number were
  // already written in the transaction.
  q("CREATE TRIGGER refuse BEFORE INSERT ON view_v1_phones WHEN NEW.number='666' "
    "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  // Both policies matter: adding must take back the new person, and replacing must also leave the
  // old Jane Doe in place.
  for (uint8_t policy : {BTAPP_VCARD_DUP_ADD, BTAPP_VCARD_DUP_REPLACE}) {
    const tBTAPP_VCARD_STORE_RESULT r = store(card21("N:Doe;Jane\r\nTEL:5\r\nTEL:666\r\n"), policy);
    // int{policy} prints the policy as a number; a uint8_t would go to the stream as a character.
    EXPECT_EQ(r.status, BTAPP_VCARD_STORE_FAILED) << int{policy};
    EXPECT_EQ(q("SELECT * FROM view_v1_people; SELECT * FROM view_v1_phones; SELECT * FROM view_v1_contact_methods;"),
              before)
        << int{policy};
  }
  EXPECT_EQ(q("PRAGMA integrity_check;"), "ok");
  // The database is free again: no transaction was left open.
  EXPECT_EQ(store(card21("N:Roe;Rick\r\n")).status, BTAPP_VCARD_STORED);
}

TEST_F(ContactsStore, FilesAndDatabasesThatAreNotWhatTheySeem) {
  EXPECT_EQ(btapp_vcard_store_vcard("/data/missing.vcf", 0)->status, BTAPP_VCARD_STORE_FAILED);
  // A FIFO at the name does not hold the store.
  ASSERT_EQ(mkfifo((root_ + "/data/fifo.vcf").c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test.
  EXPECT_EQ(btapp_vcard_store_vcard("/data/fifo.vcf", 0)->status, BTAPP_VCARD_STORE_FAILED);
  EXPECT_EQ(store("").status, BTAPP_VCARD_STORE_FAILED);
  EXPECT_EQ(store("not a card at all, just forty and more bytes of text").status, BTAPP_VCARD_STORE_FAILED);
  // A card larger than the object text is refused whole, never cut.
  const std::string big = card21("FN:Big\r\nNOTE:" + std::string(BTAPP_VCARD_OBJ_LEN, 'x') + "\r\n");
  EXPECT_EQ(store(big).status, BTAPP_VCARD_STORE_FAILED);
  // The text around the note takes 53 bytes, so the whole card comes to 7 bytes under the limit.
  const std::string fits = card21("FN:Fits\r\nNOTE:" + std::string(BTAPP_VCARD_OBJ_LEN - 60, 'y') + "\r\n");
  ASSERT_LE(fits.size(), BTAPP_VCARD_OBJ_LEN);
  EXPECT_EQ(store(fits).status, BTAPP_VCARD_STORED);
  // The full length shows the note was not shortened to make it fit.
  EXPECT_EQ(q("SELECT length(notes) FROM view_v1_people WHERE name='Fits';"), std::to_string(BTAPP_VCARD_OBJ_LEN - 60));
  EXPECT_EQ(q("SELECT count(*) FROM view_v1_people;"), "1");

  // The database is never made, nor opened through a link.
  const std::string card = card21("FN:X\r\n");
  // SQLite creates a missing database file by default, so besides the failed store the test checks
  // that no file appeared.
  std::snprintf(ksn_appl_cfg.contacts_db, sizeof ksn_appl_cfg.contacts_db, "/data/none.db");
  EXPECT_EQ(store(card).status, BTAPP_VCARD_STORE_FAILED);
  EXPECT_NE(access((root_ + "/data/none.db").c_str(), F_OK), 0);
  // The link leads to the working database, so the refusal can come only from its being a link.
  ASSERT_EQ(symlink(db_.c_str(), (root_ + "/data/link.db").c_str()), 0);
  std::snprintf(ksn_appl_cfg.contacts_db, sizeof ksn_appl_cfg.contacts_db, "/data/link.db");
  EXPECT_EQ(store(card).status, BTAPP_VCARD_STORE_FAILED);
  EXPECT_EQ(q("SELECT count(*) FROM view_v1_people;"), "1");
}

// The number of words decides their roles: one is the family name, two are given and family, three
// add a middle name, four a prefix in front and five a suffix at the end. A sixth word is dropped,
// and runs of spaces count as one. The output order is family, given, middle, prefix, suffix.
TEST(ContactsN, FromAPlainName) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"Cher", "Cher"},
      {"Mary Smith", "Smith;Mary"},
      {"Mary Ann Smith", "Smith;Mary;Ann"},
      {"Dr. Mary Ann Smith", "Smith;Mary;Ann;Dr."},
      {"Dr. Mary Ann Smith Jr.", "Smith;Mary;Ann;Dr.;Jr."},
      {"Dr. Mary Ann Smith Jr. Sixth", "Smith;Mary;Ann;Dr.;Jr."},
      {"  Mary    Smith  ", "Smith;Mary"},
  };
  for (const auto& [name, n] : cases) {
    char out[64];
    btapp_vcard_build_N_field(name, out, sizeof out);
    EXPECT_STREQ(out, n) << name;
  }
  char small[8];
  // Eight bytes hold seven characters and the terminator, so "Smith;Mary;Ann" is cut to "Smith;M".
  btapp_vcard_build_N_field("Mary Ann Smith", small, sizeof small);
  EXPECT_STREQ(small, "Smith;M");
}

TEST_F(ContactsStore, ContactsOutAsCards) {
  // Person 12 has a row for each output rule: a line break in the note, a primary number, type 0
  // and the unknown type 99, and a contact method of kind 3, which has no line in the card.
  // Persons 13 and 14 differ from each other in photo size, and person 3 lives in the SIM tables.
  q("INSERT INTO view_v1_people (_id, name, notes) VALUES (12, 'Mary Ann Smith', 'first' || char(10) || 'second');"
    "INSERT INTO view_v1_phones (person, type, number, isprimary) VALUES (12, 2, '555-0001', 1), (12, 4, '555-0002', 0),"
    " (12, 0, '555-0003', 0), (12, 99, '555-0004', 0);"
    "INSERT INTO view_v1_contact_methods (person, kind, data, type, isprimary) VALUES"
    " (12, 1, 'mary@example.com', 1, 1), (12, 2, '1 Main St Springfield', 2, 0), (12, 3, 'im', 0, 0);"
    "INSERT INTO view_v1_organizations (person, company, title, type) VALUES (12, 'Acme', 'CEO', 1);"
    "INSERT INTO view_v1_photos (person, data) VALUES (12, x'FFD8FFE000104A464946');"
    "INSERT INTO view_v1_people (_id, name) VALUES (13, 'Big Photo');"
    "INSERT INTO view_v1_photos (person, data) VALUES (13, zeroblob(7168));"
    "INSERT INTO view_v1_people (_id, name) VALUES (14, 'Mid Photo');"
    "INSERT INTO view_v1_photos (person, data) VALUES (14, zeroblob(6000));"
    "INSERT INTO sim_people (_id, name) VALUES (3, 'Sim Card');"
    "INSERT INTO sim_phones (person, type, number) VALUES (3, 1, '112');");

  ASSERT_EQ(btapp_vcard_build_vcard("content://contacts/view_v1_people/12", "/data/out.vcf"), 1);
  // The whole file is compared, so line order counts too. The stored name is split for N as in the
  // plain-name test, type 0 gives a bare TEL, and type 99 is written like a mobile number.
  EXPECT_EQ(file("out.vcf"),
            "BEGIN:VCARD\r\nVERSION:2.1\r\n"
            "N;CHARSET=UTF-8:Smith;Mary;Ann\r\n"
            "FN;CHARSET=UTF-8:Mary Ann Smith\r\n"
            "NOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=UTF-8:first=0Asecond\r\n"
            "TEL;PREF;VOICE;CELL:555-0001\r\n"
            "TEL;WORK;FAX:555-0002\r\n"
            "TEL:555-0003\r\n"
            "TEL;VOICE;CELL:555-0004\r\n"
            "EMAIL;PREF;INTERNET:mary@example.com\r\n"
            "ADR;CHARSET=UTF-8;WORK:1 Main St Springfield\r\n"
            "ORG;CHARSET=UTF-8:Acme\r\n"
            "TITLE;CHARSET=UTF-8:CEO\r\n"
            "PHOTO;ENCODING=BASE64;TYPE=JPEG:/9j/4AAQSkZJRg==\r\n \r\n"
            "END:VCARD\r\n");
  struct stat st;
  ASSERT_EQ(stat((root_ + "/data/out.vcf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A photo of 7168 bytes or more is left out.
  ASSERT_EQ(btapp_vcard_build_vcard("x/view_v1_people/13", "/data/big.vcf"), 1);
  // The card itself is still built; it just has no PHOTO line.
  EXPECT_EQ(file("big.vcf").find("PHOTO"), std::string::npos);
  // So is one whose base64 would not fit the value: a cut picture is none.
  ASSERT_EQ(btapp_vcard_build_vcard("x/view_v1_people/14", "/data/mid.vcf"), 1);
  // 6000 bytes pass the size limit but grow to 8000 base64 characters.
  EXPECT_EQ(file("mid.vcf").find("PHOTO"), std::string::npos);
  // The SIM set, and a fixed-dialling entry without the database.
  ASSERT_EQ(btapp_vcard_build_vcard("a/sim_people/3", "/data/sim.vcf"), 1);
  // FN and TEL must be neighbours here, so nothing may be written between them for this contact.
  EXPECT_NE(file("sim.vcf").find("FN;CHARSET=UTF-8:Sim Card\r\nTEL;HOME;VOICE:112\r\n"), std::string::npos);
  ASSERT_EQ(btapp_vcard_build_vcard("obex://fdn/5551234;Jane Doe", "/data/fdn.vcf"), 1);
  // The reference carries the number before the semicolon and the name after it. That name goes
  // into N unsplit, unlike one read from the database.
  EXPECT_EQ(file("fdn.vcf"), "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Jane Doe\r\nFN:Jane Doe\r\n"
                             "TEL;HOME;VOICE;CELL:5551234\r\nEND:VCARD\r\n");

  // References that name nothing build nothing.
  for (const char* bad : {"obex://fdn/5551234", "view_v1_people/12", "a/other_people/12", "a/view_v1_people/12x",
                          "a/view_v1_people/", "a/view_v1_people/99"}) {
    // In turn: no name after the number, no segment before the table, an unknown table, a letter
    // after the id, an empty id, and an id with no row.
    EXPECT_EQ(btapp_vcard_build_vcard(bad, "/data/bad.vcf"), 0) << bad;
    // A failed build must not leave an empty or partial file at the output name.
    EXPECT_NE(access((root_ + "/data/bad.vcf").c_str(), F_OK), 0) << bad;
  }
  // A link at the output name is replaced, its target untouched.
  std::ofstream(root_ + "/victim") << "keep";
  ASSERT_EQ(symlink((root_ + "/victim").c_str(), (root_ + "/data/link.vcf").c_str()), 0);
  ASSERT_EQ(btapp_vcard_build_vcard("obex://fdn/1;A", "/data/link.vcf"), 1);
  std::ifstream victim(root_ + "/victim");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "keep");
  struct stat lst;
  // lstat looks at the name itself; stat would follow a link and report its target as a regular
  // file.
  ASSERT_EQ(lstat((root_ + "/data/link.vcf").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISREG(lst.st_mode));
}

// Stores a 3.0 card and exports it as 2.1. Not all of the structure survives, because the database
// keeps the name and the address as single texts.
TEST_F(ContactsStore, AStoredCardComesBackOutWithItsNumbersAndAddresses) {
  const tBTAPP_VCARD_STORE_RESULT r = store(card30(
      "N:Gump;Forrest;;Mr.;\r\nFN:Forrest Gump\r\nORG:Bubba Gump Shrimp Co.\r\nTITLE:Shrimp Man\r\n"
      "TEL;TYPE=WORK,VOICE:(111) 555-1212\r\nTEL;TYPE=CELL:(404) 555-1213\r\n"
      "EMAIL;TYPE=INTERNET:forrestgump@example.com\r\n"
      "ADR;TYPE=HOME:;;42 Plantation St.;Baytown;LA;30314;USA\r\n"));
  ASSERT_EQ(r.status, BTAPP_VCARD_STORED);
  ASSERT_EQ(btapp_vcard_build_vcard(("x/view_v1_people/" + std::to_string(r.new_row_id)).c_str(), "/data/back.vcf"), 1);
  const std::string back = file("back.vcf");
  // N shows the effect: the stored "Mr. Forrest Gump" has three words, so the split takes "Mr." as
  // the given name and "Forrest" as the middle one. The address likewise returns as one text
  // without semicolons.
  for (const char* line : {"N;CHARSET=UTF-8:Gump;Mr.;Forrest\r\n", "FN;CHARSET=UTF-8:Mr. Forrest Gump\r\n",
                           "TEL;WORK;VOICE:(111) 555-1212\r\n", "TEL;VOICE;CELL:(404) 555-1213\r\n",
                           "EMAIL;INTERNET:forrestgump@example.com\r\n",
                           "ADR;CHARSET=UTF-8;HOME:42 Plantation St. Baytown LA 30314 USA\r\n",
                           "ORG;CHARSET=UTF-8:Bubba Gump Shrimp Co.\r\n", "TITLE;CHARSET=UTF-8:Shrimp Man\r\n"}) {
    EXPECT_NE(back.find(line), std::string::npos) << line << " in\n" << back;
  }
}

TEST_F(ContactsStore, PhoneExportsStoreAsTheirOwnersSeeThem) {
  // Reads from the source tree, not the temporary root. A file that cannot be opened gives an
  // empty string, which the store refuses, so the status check stops the test.
  auto fixture = [](const char* name) {
    std::ifstream f(std::string(HVPD_SOURCE_DIR) + "/tests/profiles/op/cards/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const tBTAPP_VCARD_STORE_RESULT android = store(fixture("android_21.vcf"));
  ASSERT_EQ(android.status, BTAPP_VCARD_STORED);
  const std::string a = std::to_string(android.new_row_id);
  EXPECT_EQ(q("SELECT name, notes FROM view_v1_people WHERE _id=" + a + ";"),
            "J\xC3\xBCrgen M\xC3\xBCller|Met at the fair, second line of the note");
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow,
  // and "e" is one.
  EXPECT_EQ(q("SELECT data FROM view_v1_contact_methods WHERE kind=2 AND person=" + a + ";"),
            "Hauptstra\xC3\x9F" "e 1 Berlin 10115 Deutschland");
  EXPECT_EQ(q("SELECT length(data) FROM view_v1_photos WHERE person=" + a + ";"), "105");

  const tBTAPP_VCARD_STORE_RESULT iphone = store(fixture("iphone_30.vcf"));
  ASSERT_EQ(iphone.status, BTAPP_VCARD_STORED);
  const std::string i = std::to_string(iphone.new_row_id);
  EXPECT_EQ(q("SELECT name, notes FROM view_v1_people WHERE _id=" + i + ";"),
            "Johnny Appleseed|Line folded in the middle of a word");
  EXPECT_EQ(q("SELECT data, type FROM view_v1_contact_methods WHERE person=" + i + " ORDER BY _id;"),
            "johnny@example.com|1\n1 Infinite Loop Cupertino CA 95014 United States|1");
  EXPECT_EQ(q("SELECT number, type, isprimary FROM view_v1_phones WHERE person=" + i + " ORDER BY _id;"),
            "+1 (408) 555-0101|0|1\n+1 (408) 555-0102|2|0");
  // The trailing space is part of the stored text and of the exact comparison.
  EXPECT_EQ(q("SELECT company FROM view_v1_organizations WHERE person=" + i + ";"), "Apple Inc. ");
}

}  // namespace
