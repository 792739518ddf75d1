// The framework's contacts side of object push through the device-manager
// tunnel, as hvpctl drives it: received card files stored into the contacts
// database (a file of several cards split into one part a card, each with its
// own answer), and contacts written out as card files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/contacts_db.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::Node;
using hvp::test::run_ctl;
namespace fs = std::filesystem;

std::string card(const std::string& n, const std::string& tel) {
  return "BEGIN:VCARD\r\nVERSION:2.1\r\nN:" + n + "\r\nTEL;CELL:" + tel + "\r\nEND:VCARD\r\n";
}

TEST(OppContacts, CardsIntoTheDatabaseAndBackOut) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  ASSERT_FALSE(ctl.empty()) << "hvpctl not built";
  hvp::test::Sandbox sbx("opp-contacts");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* n = sbx.add_node();
  ASSERT_NE(n, nullptr) << sbx.error();
  fs::create_directories(n->path("/data/opp"));
  const std::string db = n->path("/data/contacts.db");
  ASSERT_TRUE(hvp::test::make_contacts_db(db));
  CtlDaemon d;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(n, bin, ctl, "d", &d,
                                                      {{"service.qlmr.bt.contacts_db", "/data/contacts.db"}}));

  // Three cards and a trailing line: three parts, three answers, no fourth part.
  std::ofstream(n->path("/data/opp/c.vcf"), std::ios::binary)
      << card("Doe;Jane", "1") << card("Roe;Rick", "2") << card("O'Hara;Scarlett", "3") << "trailing\r\n";
  auto r = run_ctl(n, {ctl, "opp", "store", "/data/opp/c.vcf", "--policy", "add"}, "store-three");
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find("opp stored /data/opp/c-1.vcf status 3 name \"Jane Doe\" id 1"), std::string::npos)
      << r.second;
  EXPECT_NE(r.second.find("opp stored /data/opp/c-2.vcf status 3 name \"Rick Roe\" id 2"), std::string::npos)
      << r.second;
  EXPECT_NE(r.second.find("opp stored /data/opp/c-3.vcf status 3 name \"Scarlett O'Hara\" id 3"), std::string::npos)
      << r.second;
  EXPECT_FALSE(fs::exists(n->path("/data/opp/c-4.vcf")));
  EXPECT_EQ(hvp::test::sqlite_run(db, "SELECT p.name, f.number FROM view_v1_people p JOIN view_v1_phones f"
                                      " ON f.person = p._id ORDER BY p._id;"),
            "Jane Doe|1\nRick Roe|2\nScarlett O'Hara|3");

  // One card, refused the second time: the answer says so and the command fails not.
  std::ofstream(n->path("/data/opp/one.vcf"), std::ios::binary) << card("Doe;Jane", "9");
  r = run_ctl(n, {ctl, "opp", "store", "/data/opp/one.vcf"}, "store-dup");
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find("opp stored /data/opp/one.vcf status 2 name \"Jane Doe\" id 0"), std::string::npos)
      << r.second;

  // Files that hold no card, or are not there, are answered as failures.
  std::ofstream(n->path("/data/opp/empty.vcf")) << "nothing here\r\n";
  for (const char* path : {"/data/opp/empty.vcf", "/data/opp/missing.vcf"}) {
    r = run_ctl(n, {ctl, "opp", "store", path}, "store-none");
    EXPECT_EQ(r.first, 1) << r.second;
    EXPECT_NE(r.second.find(std::string("opp stored ") + path + " status 0"), std::string::npos) << r.second;
  }

  // A contact out as a card, and a reference that names none.
  r = run_ctl(n, {ctl, "opp", "vcard", "content://x/view_v1_people/3", "/data/opp/out.vcf"}, "vcard");
  EXPECT_EQ(r.first, 0) << r.second;
  EXPECT_NE(r.second.find("opp vcard /data/opp/out.vcf built"), std::string::npos) << r.second;
  std::ifstream f(n->path("/data/opp/out.vcf"), std::ios::binary);
  const std::string out((std::istreambuf_iterator<char>(f)), {});
  EXPECT_NE(out.find("FN;CHARSET=UTF-8:Scarlett O'Hara\r\nTEL;VOICE;CELL:3\r\n"), std::string::npos) << out;
  r = run_ctl(n, {ctl, "opp", "vcard", "content://x/view_v1_people/99", "/data/opp/none.vcf"}, "vcard-none");
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_NE(r.second.find("opp vcard /data/opp/none.vcf failed"), std::string::npos) << r.second;
  EXPECT_FALSE(fs::exists(n->path("/data/opp/none.vcf")));
}

}  // namespace
