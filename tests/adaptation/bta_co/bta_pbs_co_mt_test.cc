// The phonebook's database task on a real SQLite file made with the sqlite3
// tool: the call-outs run in the real protocol task, the task answers through
// the call-ins, and the answers are taken where the server would get them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/bta_co/bta_pbs_co.h"
#include "platform/log.h"
#include "profiles/op/bta_op_vcard.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/bt_trace.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/pbap_db.h"

namespace {

using hvp::test::VendorRig;
using std::chrono::milliseconds;

// Holds one call-in copied out of its message. The defaults are values the tests do not expect, so
// a field the event does not carry stands out: status 0xEEEE is neither 0, 1 nor 5, and fd -2
// differs from the -1 of an empty object.
struct Answer {
  uint16_t event = 0;
  int32_t fd = -2;
  uint16_t status = 0xEEEE;
  uint32_t size = 0;
  uint16_t num = 0;
  bool final = false;
};
hvp::test::SyncLog<Answer> g_answers;

// Called by the BTA dispatcher with each message for the registered id. The fields are copied here
// because the message buffer is not kept; by BTA convention TRUE leaves it to the dispatcher to
// free.
BOOLEAN record(BT_HDR* p) {
  Answer a;
  a.event = p->event;
  // The three events have different layouts, so the cast must follow the event code. A listing
  // answer carries no entry: that is written into the struct the caller gave to getvlist.
  if (p->event == BTA_PBS_CI_OPEN_EVT) {
    auto* m = reinterpret_cast<tBTA_PBS_CI_OPEN_EVT*>(p);
    a.fd = m->fd, a.status = m->status, a.size = m->file_size;
  } else if (p->event == BTA_PBS_CI_READ_EVT) {
    auto* m = reinterpret_cast<tBTA_PBS_CI_READ_EVT*>(p);
    a.fd = m->fd, a.status = m->status, a.num = m->num_read, a.final = m->final != 0;
  } else if (p->event == BTA_PBS_CI_VLIST_EVT) {
    auto* m = reinterpret_cast<tBTA_PBS_CI_GETVLIST_EVT*>(p);
    a.status = m->status, a.final = m->final != 0;
  }
  g_answers.add(a);
  return TRUE;
}
const tBTA_SYS_REG kReg{record, nullptr};

// The code under test is given this path as it stands, while the sqlite3 tool needs the same place
// under the rig's own root, which is what db_ holds.
constexpr char kDb[] = "/data/data/com.android.providers.contacts/databases/contacts2.db";
// Longest wait for a single answer, not for a whole pull or listing.
constexpr milliseconds kWait{30000};

// Outcome of one pull. read_status stays 0 when the open failed or gave no descriptor, so it means
// something only after open_status and fd have been looked at. reads includes the final read.
struct Pull {
  uint16_t open_status = 0xEEEE;
  int32_t fd = -2;
  uint16_t read_status = 0;
  std::string data;
  int reads = 0;
};

class PbsCo : public ::testing::Test {
 protected:
  // The database task and the registration must be in place before a call-out is made, or nothing
  // would answer it. Only the directories are made here; each test fills db_ itself, since the
  // contents differ.
  void SetUp() override {
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_EQ(GKI_create_task(pbs_sql_task, PBS_TASK, "PBS", nullptr, 0), 0);
    ASSERT_TRUE(rig_.in_btu([] { bta_sys_register(BTA_ID_PBS, &kReg); }));
    bta_pbs_co_set_db_path(kDb);
    std::system(("mkdir -p " + rig_.path("/data/data/com.android.providers.contacts/databases") + " " +
                 rig_.path("/data/data/com.quillmor.bt.app.system"))
                    .c_str());
    db_ = rig_.path(kDb);
    // The log is shared by the whole process while seen_ starts at 0 in each fixture. Without
    // this, next() would hand out answers left by an earlier test.
    g_answers.clear();
  }
  void TearDown() override { rig_.stop(); }

  // Takes answers strictly in arrival order. With two already taken, seen_ is 2, so it waits for
  // three entries and returns v[2]. On a timeout it returns a default Answer and leaves seen_
  // alone; that answer's nonzero status also ends the loops in pull() and listing().
  Answer next() {
    auto v = g_answers.wait_size(seen_ + 1, kWait);
    EXPECT_GT(v.size(), seen_) << "no answer";
    if (v.size() <= seen_) return Answer{};
    return v[seen_++];
  }
  // A whole pull through open, reads of `room` bytes and close.
  Pull pull(const std::string& path, tBTA_PBS_OPER oper, tBTA_PBS_GET_PARAMS prm, uint16_t room = 8000) {
    Pull r;
    EXPECT_TRUE(rig_.in_btu([&] { bta_pbs_co_funcs.open(path.c_str(), oper, &prm); }));
    Answer a = next();
    EXPECT_EQ(a.event, BTA_PBS_CI_OPEN_EVT);
    r.open_status = a.status;
    r.fd = a.fd;
    // Status 0 with a negative descriptor is an empty object: there is nothing to read and nothing
    // to close.
    if (a.status != 0 || a.fd < 0) return r;
    // The read is answered later, so the buffer has to outlive the call-out; its contents are
    // looked at only after next() has returned.
    std::vector<uint8_t> buf(room);
    // The bound only stops a test whose final flag never comes. Even at 97 bytes a read it leaves
    // room for 970000 bytes.
    for (int i = 0; i < 10000; i++) {
      EXPECT_TRUE(rig_.in_btu([&] { bta_pbs_co_funcs.read(r.fd, oper, buf.data(), room); }));
      a = next();
      EXPECT_EQ(a.event, BTA_PBS_CI_READ_EVT);
      r.reads++;
      // Appended before the status and final flag are looked at, because the last read can carry
      // bytes as well.
      r.data.append(reinterpret_cast<char*>(buf.data()), a.num);
      if (a.status != 0 || a.final) {
        r.read_status = a.status;
        break;
      }
    }
    // No answer is awaited for a close, so the following next() belongs to the next call-out.
    EXPECT_TRUE(rig_.in_btu([&] { bta_pbs_co_funcs.close(r.fd); }));
    return r;
  }
  struct Listing {
    std::vector<std::pair<std::string, std::string>> entries;  // handle, name
    uint16_t status = 0;
  };
  // Fetches a listing one entry per call-out: the first flag starts it and the later calls go on
  // from there. The same entry struct serves every call, so the task has to blank the handle when
  // it has no row to give.
  Listing listing(const std::string& path, tBTA_PBS_VLIST_PARAMS prm) {
    Listing l;
    tBTA_PBS_VLIST_ENTRY entry{};
    // Must stay above 65535, the largest count a request can ask for, so that a full listing can
    // still reach its final answer.
    for (int i = 0; i < 70000; i++) {
      const BOOLEAN first = i == 0 ? TRUE : FALSE;
      EXPECT_TRUE(rig_.in_btu([&] { bta_pbs_co_funcs.getvlist(path.c_str(), &prm, first, &entry); }));
      const Answer a = next();
      EXPECT_EQ(a.event, BTA_PBS_CI_VLIST_EVT);
      l.status = a.status;
      if (a.status != 0) break;
      // A successful answer may come without an entry, as for an empty listing, and an empty
      // handle marks that case.
      if (entry.handle[0] != '\0') l.entries.emplace_back(entry.handle, entry.name);
      if (a.final) break;
    }
    return l;
  }
  // The struct's order is filter, format, count, offset, unlike the arguments here, which put the
  // most used first. The defaults ask for everything from the start, in the format whose owner
  // card is the 2.1 file, with no filter.
  static tBTA_PBS_GET_PARAMS get(uint16_t max = 65535, uint16_t offset = 0, uint8_t format = 0, uint32_t filter = 0) {
    return tBTA_PBS_GET_PARAMS{filter, format, max, offset};
  }
  // Order 0 lists by handle and 1 by name. Attribute 0 searches names, 1 numbers and 2 sound.
  static tBTA_PBS_VLIST_PARAMS list(uint8_t order = 0, uint8_t attr = 0, const std::string& value = "",
                                    uint16_t max = 65535, uint16_t offset = 0) {
    tBTA_PBS_VLIST_PARAMS p{};
    p.order = order;
    p.attribute = attr;
    // A value that fills the array has no terminating zero, so value_len is what bounds it; a
    // longer one is cut to the array's size.
    std::memcpy(p.value, value.data(), std::min<size_t>(value.size(), sizeof p.value));
    p.value_len = static_cast<uint16_t>(std::min<size_t>(value.size(), sizeof p.value));
    p.max_count = max;
    p.start_offset = offset;
    return p;
  }
  // Stores one owner card for each format. A test that skips this call has no card behind handle
  // 0, though the listing still shows its entry.
  void owner_cards() {
    ASSERT_TRUE(rig_.write_file(BTA_PBS_OWNER_CARD_21,
                                bytes("BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner;Me\r\nFN:Me Owner\r\nEND:VCARD\r\n")));
    ASSERT_TRUE(rig_.write_file(BTA_PBS_OWNER_CARD_30,
                                bytes("BEGIN:VCARD\r\nVERSION:3.0\r\nN:Owner;Me\r\nFN:Me Owner\r\nEND:VCARD\r\n")));
  }
  static std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }
  static int count(const std::string& hay, const std::string& needle) {
    int n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
  }
  // Collects the FN values in card order. The parameter part is skipped, so both "FN:Me Owner" and
  // "FN;CHARSET=UTF-8:Alan Turing" give just the name. A match takes the line ends on both sides,
  // which is fine as long as two FN lines never touch.
  static std::vector<std::string> fns(const std::string& cards) {
    std::vector<std::string> v;
    std::regex re("\r\nFN[^:]*:([^\r]*)\r\n");
    for (auto it = std::sregex_iterator(cards.begin(), cards.end(), re); it != std::sregex_iterator(); ++it)
      v.push_back((*it)[1]);
    return v;
  }

  VendorRig rig_;
  std::string db_;
  size_t seen_ = 0;
};

TEST_F(PbsCo, PhonebookPullsByOffsetAndCountReadByAnIndependentParser) {
  ASSERT_TRUE(hvp::test::make_pbap_db(db_));
  owner_cards();
  const auto cs = hvp::test::pbap_contacts();
  // k is the handle number, counted from 1, because 0 belongs to the owner card; name(1) is
  // therefore cs[0].
  auto name = [&](int k) { return cs[static_cast<size_t>(k - 1)].given + " " + cs[static_cast<size_t>(k - 1)].family; };
  struct Case {
    uint16_t offset, max;
    std::vector<std::string> want;  // FN of each card, "Me Owner" for the owner card
    uint16_t status;
  };
  std::vector<std::string> all{"Me Owner"};
  for (int k = 1; k <= 20; k++) all.push_back(name(k));
  // The owner card takes position 0, so 20 contacts make 21 objects. Offset 20 with a count of 5
  // leaves only the last contact, and offset 21 is already past the end, which the open itself
  // reports with status 1.
  const std::vector<Case> cases = {
      {0, 3, {"Me Owner", name(1), name(2)}, 0},
      {0, 65535, all, 0},
      {0, 1, {"Me Owner"}, 0},
      {1, 2, {name(1), name(2)}, 0},
      {20, 5, {name(20)}, 0},
      {21, 1, {}, 1},
      {400, 1, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("offset " + std::to_string(c.offset) + " max " + std::to_string(c.max));
    const Pull p = pull("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, get(c.max, c.offset));
    EXPECT_EQ(p.open_status, c.status);
    EXPECT_EQ(fns(p.data), c.want);
  }
  // Small reads hand the same object out in more pieces.
  const Pull whole = pull("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, get(), 8000);
  // Reads of 97 bytes cut cards at arbitrary points, so equal data shows that the rest of a cut
  // card is carried over to the next read without loss or repeat.
  const Pull pieces = pull("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, get(), 97);
  EXPECT_EQ(pieces.data, whole.data);
  EXPECT_GT(pieces.reads, whole.reads);
  // The first read finishes the two cards the open built, then builds at
  // most seven: six go out, the seventh waits whole. 2+6, 1+6, 1+5.
  EXPECT_EQ(whole.reads, 3);

  // Every card reads back with another parser, matching the rows.
  for (uint8_t format : {0, 1}) {
    // Offset 1 leaves out the owner card, so that the first card matches cs[0].
    const Pull p = pull("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, get(65535, 1, format));
    ASSERT_EQ(p.read_status, 0);
    std::string want;
    for (size_t k = 0; k < cs.size(); k++) {
      const auto& c = cs[k];
      want += "fn=" + c.given + " " + c.family + "\nn=" + c.family + "|" + c.given + "\ntel=" + c.number + "\n";
      // k counts from 0, so the contacts with even handles have a second number: k = 1 gives
      // +44202 and k = 19 gives +442020. The company line goes to the others, k = 0 giving Company
      // 1.
      if (k % 2 == 1) want += "tel=+4420" + std::to_string(k + 1) + "\n";
      want += "adr=" + c.street + "|" + c.city + "\n";
      if (k % 2 == 0) want += "org=Company " + std::to_string(k + 1) + "\n";
      if (k == 0 && format == 0) want += "photo=13 bytes\n";
      want += "--\n";
    }
    EXPECT_EQ(hvp::test::vobject_cards(p.data), want) << "format " << int(format);
  }
}

TEST_F(PbsCo, SingleCardsByHandle) {
  // A contact whose id is beyond 16 bits keeps its own card.
  ASSERT_TRUE(hvp::test::make_pbap_db(
      db_,
      "INSERT INTO view_v1_people (_id, name) VALUES (70001, 'Wide Id');\n"
      "INSERT INTO data (mimetype_id, raw_contact_id, data1, data2, data3) VALUES (1, 70001, 'Wide Id', 'Wide', "
      "'Id');\n"
      "INSERT INTO view_v1_people (_id, name) VALUES (4465, 'Short Id');\n"));
  // 70001 - 65536 is 4465, so an id cut to 16 bits would fetch Short Id's data for Wide Id.
  // Handles follow the ids and not the order of insertion, which makes 4465 handle 21 and 70001
  // handle 22.
  owner_cards();
  struct Case {
    const char* path;
    uint8_t format;
    uint16_t status;
    std::string fn;  // empty: no card
  };
  // A handle is a position in its folder. One past the end, or one too large for 32 bits, fails
  // with status 1; an unknown folder or a name without .vcf fails with status 5.
  const std::vector<Case> cases = {
      {"/telecom/pb/0.vcf", 0, 0, "Me Owner"},
      {"/telecom/pb/0.vcf", 1, 0, "Me Owner"},
      {"/telecom/pb/5.vcf", 0, 0, "Edsger Dijkstra"},
      {"/telecom/pb/21.vcf", 0, 0, "Short Id"},
      {"/telecom/pb/22.vcf", 0, 0, "Wide Id"},
      {"/telecom/pb/23.vcf", 0, 1, ""},
      {"/telecom/pb/99999999999.vcf", 0, 1, ""},
      {"/telecom/ich/1.vcf", 0, 0, ""},  // a call card without a name
      {"/telecom/ich/2.vcf", 0, 0, "Alan Turing"},
      {"/telecom/och/1.vcf", 1, 0, "Donald Knuth"},
      {"/telecom/mch/1.vcf", 0, 0, "Ada Lovelace"},
      {"/telecom/cch/1.vcf", 0, 0, ""},
      {"/telecom/cch/2.vcf", 0, 0, "Donald Knuth"},
      {"/telecom/mch/4.vcf", 0, 1, ""},
      {"/telecom/xyz/1.vcf", 0, 5, ""},
      {"/telecom/pb/1", 0, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Pull p = pull(c.path, BTA_PBS_OPER_PULL_VCARD_ENTRY, get(65535, 0, c.format));
    EXPECT_EQ(p.open_status, c.status);
    // An empty fn skips the name check both for failed opens and for call cards without a name;
    // the count of BEGIN lines below still holds the latter to exactly one card.
    if (!c.fn.empty()) {
      EXPECT_EQ(fns(p.data), std::vector<std::string>{c.fn});
    }
    if (c.status == 0) {
      EXPECT_EQ(count(p.data, "BEGIN:VCARD"), 1);
    }
  }
  // A call card carries its time and kind; the owner card goes as stored.
  const Pull mch = pull("/telecom/mch/1.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get());
  // The time is formatted in the local zone, as the card's is, so the test does not depend on the
  // zone it runs in.
  time_t at = hvp::test::kPbapCallBase + 350;
  struct tm tmv {};
  localtime_r(&at, &tmv);
  char when[32];
  std::strftime(when, sizeof when, "%Y%m%dT%H%M%S", &tmv);
  // The address is stored without semicolons, so the parser takes all of it as the first ADR
  // component, the post office box. Street and city come out empty, hence adr=|.
  EXPECT_EQ(hvp::test::vobject_cards(mch.data),
            std::string("fn=Ada Lovelace\nn=Lovelace|Ada\ntel=+15550001001\nadr=|\norg=Company 1\ncall=MISSED:") + when +
                "\n--\n")
      << mch.data;
  // A call card's address is the stored text.
  EXPECT_NE(mch.data.find("\r\nADR;CHARSET=UTF-8;POSTAL;HOME:1 Main Street Town1\r\n"), std::string::npos);
  // A filter is given on purpose: the result must still be the stored file byte for byte.
  const Pull owner = pull("/telecom/pb/0.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get(65535, 0, 0, 0x2));
  EXPECT_EQ(owner.data, "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Owner;Me\r\nFN:Me Owner\r\nEND:VCARD\r\n");
  // Without the owner's file, handle 0 is an empty object.
  ASSERT_EQ(unlink(rig_.path(BTA_PBS_OWNER_CARD_21).c_str()), 0);
  // The default format is the one whose file has just been removed. pull() stops at the negative
  // descriptor, so no read is tried.
  const Pull none = pull("/telecom/pb/0.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get());
  EXPECT_EQ(none.open_status, 0);
  EXPECT_EQ(none.fd, -1);
}

TEST_F(PbsCo, CardLimitsAndNames) {
  // Contact 21 gets 30 numbers and 10 mail addresses, more than one card may hold.
  std::string extra = "INSERT INTO view_v1_people (_id, name) VALUES (21, 'Many Numbers');\n";
  for (int i = 0; i < 30; i++)
    extra += "INSERT INTO view_v1_phones (person, type, number) VALUES (21, 2, '+49" + std::to_string(100 + i) +
             "');\n";
  for (int i = 0; i < 10; i++)
    extra += "INSERT INTO view_v1_contact_methods (person, kind, data, type) VALUES (21, 1, 'm" + std::to_string(i) +
             "@example.com', 1);\n";
  extra += "INSERT INTO view_v1_people (_id, name) VALUES (22, 'Mr Jan Piet Klaas Jr Extra');\n";
  extra += "INSERT INTO view_v1_people (_id, name) VALUES (23, 'Single');\n";
  extra += "INSERT INTO view_v1_people (_id, name) VALUES (24, 'Tiny Photo');\n";
  extra += "INSERT INTO view_v1_photos (person, data) VALUES (24, X'010203');\n";
  ASSERT_TRUE(hvp::test::make_pbap_db(db_, extra));
  const Pull many = pull("/telecom/pb/21.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get());
  EXPECT_EQ(count(many.data, "\r\nTEL"), 23);
  // The three lines taken off are BEGIN, VERSION and END. Of the 25 left, 23 are TEL, which leaves
  // two for the name lines and none for the mail addresses.
  EXPECT_EQ(count(many.data, "\r\n") - 3, 25) << "no more than 25 properties";
  struct Case {
    const char* path;
    std::string n;
  };
  // Mr Jan Piet Klaas Jr Extra has six words: the fourth is the family name, then come given,
  // middle, prefix and suffix, and the sixth is dropped. A single word gets no semicolons at all.
  for (const Case& c : std::vector<Case>{{"/telecom/pb/22.vcf", "N;CHARSET=UTF-8:Klaas;Jan;Piet;Mr;Jr\r\n"},
                                         {"/telecom/pb/23.vcf", "N;CHARSET=UTF-8:Single\r\n"},
                                         {"/telecom/pb/2.vcf", "N;CHARSET=UTF-8:Turing;Alan;;;\r\n"}}) {
    const Pull p = pull(c.path, BTA_PBS_OPER_PULL_VCARD_ENTRY, get());
    EXPECT_NE(p.data.find(c.n), std::string::npos) << c.path << "\n" << p.data;
  }
  const Pull tiny = pull("/telecom/pb/24.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get());
  // The bytes 01 02 03 are AQID in base64. The data starts on a folded line of its own, led by a
  // space, and ends with a line holding only a space.
  EXPECT_NE(tiny.data.find(":\r\n AQID\r\n \r\n"), std::string::npos) << tiny.data;
  char n[128];
  struct NCase {
    const char* name;
    const char* n;
  };
  // Up to three words the last is the family name. From four on the first word becomes the prefix
  // and the fourth the family name; a fifth is the suffix and later ones are dropped. Extra spaces
  // do not count as words.
  for (const NCase& c : std::vector<NCase>{{"Alan Turing", "Turing;Alan"},
                                           {"  Alan   Turing ", "Turing;Alan"},
                                           {"A B C", "C;A;B"},
                                           {"A B C D", "D;B;C;A"},
                                           {"A B C D E", "D;B;C;A;E"},
                                           {"A B C D E F G", "D;B;C;A;E"},
                                           {"", ""}}) {
    // Called directly, without the database task. The buffer is reused, so the empty name coming
    // last also shows that the text of the case before is cleared.
    bta_pbs_build_N_field(c.name, n, sizeof n);
    EXPECT_STREQ(n, c.n) << c.name;
  }
}

TEST_F(PbsCo, ListingsOrderedSearchedAndCut) {
  ASSERT_TRUE(hvp::test::make_pbap_db(db_));
  // No owner card is stored in this test, yet entry 0 is listed as My Number.
  const Listing all = listing("/telecom/pb", list());
  ASSERT_EQ(all.entries.size(), 21u);
  EXPECT_EQ(all.entries[0], (std::pair<std::string, std::string>{"0.vcf", "My Number"}));
  EXPECT_EQ(all.entries[1], (std::pair<std::string, std::string>{"1.vcf", "Lovelace;Ada"}));
  EXPECT_EQ(all.entries[4].second, "<O'Neil>;&;\"Jerry\";Tom") << "four words: the fourth is the family name";
  // Strings compare byte by byte here, and < comes before the letters. The entry starting with
  // <O'Neil> must therefore precede My Number, so the owner's entry is sorted in with the rest and
  // not kept in front.
  const Listing sorted = listing("/telecom/pb", list(1));
  ASSERT_EQ(sorted.entries.size(), 21u);
  for (size_t i = 1; i < sorted.entries.size(); i++)
    EXPECT_LE(sorted.entries[i - 1].second, sorted.entries[i].second);
  struct Case {
    const char* path;
    tBTA_PBS_VLIST_PARAMS prm;
    std::vector<std::string> handles;
    uint16_t status;
  };
  // A search or an offset does not renumber: Turing keeps handle 2. Offset 5 starts at 5.vcf
  // because the owner counts as position 0, while call folders start at 1, so offset 6 there gives
  // 7.vcf. An offset past the end is an empty listing with status 0, unlike a pull. The value with
  // the quote is matched as plain text and finds nothing.
  const std::vector<Case> cases = {
      {"/telecom/pb", list(0, 0, "Turing"), {"2.vcf"}, 0},
      {"/telecom/pb", list(0, 2, "Turing"), {"2.vcf"}, 0},  // sound searches by name
      {"/telecom/pb", list(0, 1, "+15550001003"), {"3.vcf"}, 0},
      {"/telecom/pb", list(0, 1, "+4420' OR 1=1 --"), {}, 0},
      {"/telecom/pb", list(0, 0, "", 3, 0), {"0.vcf", "1.vcf", "2.vcf"}, 0},
      {"/telecom/pb", list(0, 0, "", 2, 5), {"5.vcf", "6.vcf"}, 0},
      {"/telecom/pb", list(0, 0, "", 2, 25), {}, 0},
      {"/telecom/ich", list(), {"1.vcf", "2.vcf", "3.vcf"}, 0},
      {"/telecom/mch", list(), {"1.vcf", "2.vcf", "3.vcf"}, 0},
      {"/telecom/cch", list(0, 0, "", 65535, 6), {"7.vcf", "8.vcf"}, 0},
      {"/telecom", list(), {}, 5},
      {"/telecom/SIM1/telecom/pb", list(), {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Listing l = listing(c.path, c.prm);
    EXPECT_EQ(l.status, c.status);
    std::vector<std::string> h;
    for (const auto& e : l.entries) h.push_back(e.first);
    EXPECT_EQ(h, c.handles);
  }
  const Listing ich = listing("/telecom/ich", list());
  ASSERT_EQ(ich.entries.size(), 3u);
  EXPECT_EQ(ich.entries[0].second, "+15559990000") << "newest first; a call without a name lists its number";
  EXPECT_EQ(ich.entries[1].second, "Turing;Alan");
  uint16_t size = 0, missed = 0;
  struct Info {
    tBTA_PBS_OBJ_TYPE kind;
    uint16_t size;
  };
  // getpbinfo fills size and missed before it returns, so no call-in is awaited. The phonebook
  // size includes the owner, and the combined folder holds 3 + 2 + 3 calls. missed is 2 for every
  // kind, not the 3 calls of the missed folder.
  for (const Info& i : std::vector<Info>{{BTA_PBS_PB, 21}, {BTA_PBS_ICH, 3}, {BTA_PBS_OCH, 2}, {BTA_PBS_MCH, 3},
                                         {BTA_PBS_CCH, 8}}) {
    ASSERT_TRUE(rig_.in_btu([&] { EXPECT_EQ(bta_pbs_co_funcs.getpbinfo(1, i.kind, &size, &missed), 0); }));
    EXPECT_EQ(size, i.size) << int(i.kind);
    EXPECT_EQ(missed, 2);
  }
}

// Rows the listing's second query finds beyond the first's count are left out.
TEST_F(PbsCo, ListingKeepsToTheRowsItCounted) {
  // The view now gives 25 rows, those with ids up to 5 twice, while the listing and the pull below
  // must still come to 20 contacts.
  ASSERT_TRUE(hvp::test::make_pbap_db(
      db_,
      "ALTER TABLE view_v1_people RENAME TO people_rows;\n"
      "CREATE VIEW view_v1_people AS SELECT * FROM people_rows UNION ALL SELECT * FROM people_rows WHERE _id <= 5;\n"));
  const Listing l = listing("/telecom/pb", list());
  EXPECT_EQ(l.status, 0);
  EXPECT_EQ(l.entries.size(), 21u);
  const Pull p = pull("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, get(65535, 1));
  EXPECT_EQ(count(p.data, "BEGIN:VCARD"), 20);
}

TEST_F(PbsCo, AHeldDatabaseIsTriedFiveTimesThenTheFailureAnswered) {
  ASSERT_TRUE(hvp::test::make_pbap_db(db_));
  const std::string log = rig_.path("/pbs.log");
  // The variable is set before the reopen so that the log moves to this file. Further down the
  // flush comes first and the reopen last, so the retry lines are in the file when it is read.
  setenv("HVPD_LOG_FILE", log.c_str(), 1);
  hvp_log_reopen();
  const uint8_t level = appl_trace_level.load();
  appl_trace_level.store(BT_TRACE_LEVEL_DEBUG);
  // Another process holds the database exclusively for a while.
  const std::string ready = rig_.path("/held");
  // The shell puts sqlite3 in the background, so system() returns at once. The marker file is
  // touched only after BEGIN EXCLUSIVE has taken the lock, which is then held for about 6 seconds.
  const std::string cmd = "(printf 'BEGIN EXCLUSIVE;\\nUPDATE calls SET new = new;\\n.shell touch " + ready +
                          "\\n.shell sleep 6\\nCOMMIT;\\n') | sqlite3 -batch '" + db_ + "' &";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Without this wait the pull could reach the database before the lock is taken, and succeed.
  ASSERT_TRUE(hvp::test::eventually([&] { return access(ready.c_str(), F_OK) == 0; }));
  const auto t0 = std::chrono::steady_clock::now();
  const Pull p = pull("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, get());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(p.open_status, 1);
  // Only a lower bound: it shows that the tries are spread over time and not made in one burst.
  EXPECT_GE(took, milliseconds(450));
  appl_trace_level.store(level);
  hvp_log_flush();
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::ifstream f(log);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  for (int i = 1; i <= 5; i++)
    EXPECT_NE(text.find("with db lock error database is locked at " + std::to_string(i) + "th try"), std::string::npos)
        << i;
  EXPECT_EQ(text.find("at 6th try"), std::string::npos);
  // Once the other process lets go the same pull goes through.
  ASSERT_TRUE(hvp::test::eventually([&] {
    // Each failed attempt still takes its own open answer, so the log position stays right however
    // many are needed.
    return pull("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, get(2, 1)).open_status == 0;
  }));
}

// The filter of one pull holds for its own cards only.
TEST_F(PbsCo, AFilterStaysWithItsPull) {
  ASSERT_TRUE(hvp::test::make_pbap_db(db_));
  constexpr uint32_t kOrgOnly = 1u << 16;  // ORG; N and TEL are always added
  const Pull filtered = pull("/telecom/pb/1.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get(65535, 0, 0, kOrgOnly));
  EXPECT_NE(filtered.data.find("\r\nORG"), std::string::npos);
  EXPECT_NE(filtered.data.find("\r\nTEL"), std::string::npos);
  EXPECT_EQ(filtered.data.find("\r\nADR"), std::string::npos);
  const Pull whole = pull("/telecom/pb/1.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get());
  EXPECT_NE(whole.data.find("\r\nADR"), std::string::npos);
  EXPECT_NE(whole.data.find("\r\nEMAIL"), std::string::npos);
  EXPECT_NE(whole.data.find("\r\nPHOTO"), std::string::npos);
  // The database task's next build of another kind is whole too: a filtered
  // pull left open, then a listing, then a whole pull.
  tBTA_PBS_GET_PARAMS prm = get(65535, 0, 0, kOrgOnly);
  ASSERT_TRUE(rig_.in_btu([&] { bta_pbs_co_funcs.open("/telecom/pb/2.vcf", 4, &prm); }));
  // The open answer is taken although the pull is neither read nor closed; left in the log, it
  // would be mistaken for the answer to the next open.
  EXPECT_EQ(next().status, 0);
  const Pull after = pull("/telecom/pb/3.vcf", BTA_PBS_OPER_PULL_VCARD_ENTRY, get());
  EXPECT_NE(after.data.find("\r\nADR"), std::string::npos);
}

// Without a message buffer a call-out answers at once with a failure.
TEST_F(PbsCo, ACallOutWithoutBufferAnswersAtOnce) {
  ASSERT_TRUE(hvp::test::make_pbap_db(db_));
  std::vector<void*> held;
  // All of this is one call into the protocol task, so nothing else runs there between using up
  // the buffers and giving them back. They are freed at the end because the rest of the rig needs
  // them too.
  ASSERT_TRUE(rig_.in_btu([&] {
    while (void* p = GKI_getbuf(400)) held.push_back(p);
    tBTA_PBS_GET_PARAMS prm = get();
    bta_pbs_co_funcs.open("/telecom/pb.vcf", BTA_PBS_OPER_PULL_PB, &prm);
    uint8_t b[16];
    // No pull was opened, so descriptor 1 stands for nothing here; the failure has to come from
    // the missing buffer before it matters.
    bta_pbs_co_funcs.read(1, BTA_PBS_OPER_PULL_PB, b, sizeof b);
    tBTA_PBS_VLIST_PARAMS lp = list();
    tBTA_PBS_VLIST_ENTRY e{};
    bta_pbs_co_funcs.getvlist("/telecom/pb", &lp, TRUE, &e);
    for (void* p : held) GKI_freebuf(p);
  }));
  // The three are initialised from left to right, so they match the order of the call-outs: open,
  // read, listing.
  const Answer o = next(), r = next(), l = next();
  EXPECT_EQ(o.event, BTA_PBS_CI_OPEN_EVT);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(r.event, BTA_PBS_CI_READ_EVT);
  EXPECT_EQ(r.status, 1);
  // A failed read is also marked final, so a caller that loops until the final flag stops.
  EXPECT_TRUE(r.final);
  EXPECT_EQ(l.event, BTA_PBS_CI_VLIST_EVT);
  EXPECT_EQ(l.status, 1);
}

}  // namespace
