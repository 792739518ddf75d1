#include "adaptation/btapp/btapp_dm_db.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm_db_store.h"
#include "platform/root.h"
#include "tests/support/temp_root.h"

namespace {

tBTUI_DEVICE_RECORD rec(uint8_t n, const char* name = "peer") {
  tBTUI_DEVICE_RECORD r{};
  const BD_ADDR a = {0x00, 0x11, 0x22, 0x33, 0x44, n};
  std::memcpy(r.bd_addr, a, BD_ADDR_LEN);
  std::snprintf(r.name, sizeof r.name, "%s-%u", name, n);
  r.dev_class[0] = 0x5A;
  r.dev_class[1] = 0x02;
  r.dev_class[2] = 0x0C;
  r.services = 0x100u + n;
  return r;
}

BD_ADDR* addr_of(uint8_t n) {
  static BD_ADDR a;
  const BD_ADDR v = {0x00, 0x11, 0x22, 0x33, 0x44, n};
  std::memcpy(a, v, BD_ADDR_LEN);
  return &a;
}

class DmDbTest : public hvp::test::TempRootTest {
 protected:
  DmDbTest() : TempRootTest("dmdb") {}
  void SetUp() override {
    TempRootTest::SetUp();
    btui_init_device_db();
  }
  std::string store_path() const { return hvp::root_path(BTUI_NV_DEVICE_DB_PATH); }
  // The addresses' last bytes of the in-use records, slot by slot; -1 marks a free slot.
  std::vector<int> slots() const {
    std::vector<int> out;
    for (const auto& r : btui_device_db.device) out.push_back(r.in_use ? r.bd_addr[5] : -1);
    while (!out.empty() && out.back() == -1) out.pop_back();
    return out;
  }
  // A restart: the memory is gone, the store is read again.
  void restart() {
    std::memset(&btui_device_db, 0xA5, sizeof btui_device_db);
    btui_init_device_db();
  }
};

TEST_F(DmDbTest, DefaultsWithoutStore) {
  EXPECT_EQ(btui_device_db.bt_enabled, 1);
  EXPECT_EQ(btui_device_db.visibility, 1);
  EXPECT_STREQ(btui_device_db.local_device_name, "QLMR Bluetooth");
  EXPECT_TRUE(slots().empty());
  // Reading creates nothing.
  struct stat st{};
  EXPECT_NE(lstat(store_path().c_str(), &st), 0);
}

TEST_F(DmDbTest, StoreReplacesSamePeerAndRefusesTheTwentySixth) {
  for (uint8_t i = 1; i <= 25; ++i) {
    auto r = rec(i);
    ASSERT_TRUE(btui_store_device(&r));
  }
  auto again = rec(7, "renamed");
  EXPECT_TRUE(btui_store_device(&again));
  EXPECT_STREQ(btui_get_device_record(*addr_of(7))->name, "renamed-7");
  EXPECT_EQ(slots().size(), 25u);

  const tBTUI_DEVICE_DB before = btui_device_db;
  auto extra = rec(26);
  EXPECT_FALSE(btui_store_device(&extra));
  EXPECT_EQ(std::memcmp(&before, &btui_device_db, sizeof before), 0);
  EXPECT_EQ(btui_alloc_device_record(*addr_of(26)), nullptr);
  EXPECT_EQ(btui_get_device_record(*addr_of(26)), nullptr);
}

struct DeleteCase {
  int filled;
  uint8_t victim;
  std::vector<int> want;
};

class DmDbDelete : public DmDbTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DmDbDelete, FollowingRecordsMoveUp) {
  const auto& c = GetParam();
  for (int i = 0; i < c.filled; ++i) {
    auto r = rec(static_cast<uint8_t>(i));
    ASSERT_TRUE(btui_store_device(&r));
  }
  const bool present = btui_get_device_record(*addr_of(c.victim)) != nullptr;
  EXPECT_EQ(btui_delete_device(*addr_of(c.victim)), present ? TRUE : FALSE);
  EXPECT_EQ(slots(), c.want);
  // The slot freed at the end is cleared whole.
  const auto& freed = btui_device_db.device[c.want.size()];
  const tBTUI_DEVICE_RECORD zero{};
  if (c.want.size() < BTUI_NUM_REM_DEVICE) {
    EXPECT_EQ(std::memcmp(&freed, &zero, sizeof zero), 0);
  }
  restart();
  EXPECT_EQ(slots(), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, DmDbDelete,
                         ::testing::Values(DeleteCase{10, 3, {0, 1, 2, 4, 5, 6, 7, 8, 9}},
                                           DeleteCase{10, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
                                           DeleteCase{1, 0, {}},
                                           DeleteCase{3, 42, {0, 1, 2}},
                                           DeleteCase{25, 0, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                                              13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}}));

TEST_F(DmDbTest, AllocGivesTheFirstFreeSlotCleared) {
  auto a = rec(1);
  auto b = rec(2);
  btui_store_device(&a);
  btui_store_device(&b);
  btui_delete_device(*addr_of(1));
  tBTUI_DEVICE_RECORD* p = btui_alloc_device_record(*addr_of(9));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, &btui_device_db.device[1]);
  EXPECT_EQ(p->in_use, 1);
  EXPECT_EQ(p->bd_addr[5], 9);
  EXPECT_EQ(p->name[0], '\0');
  EXPECT_EQ(p->services, 0u);
}

TEST_F(DmDbTest, InquiryRecordOnlyAmongTheFilledOnes) {
  btui_inq_db.remote_device[0] = rec(1);
  btui_inq_db.remote_device[1] = rec(2);
  btui_inq_db.rem_index = 1;
  EXPECT_EQ(btui_get_inquiry_record(*addr_of(1)), &btui_inq_db.remote_device[0]);
  EXPECT_EQ(btui_get_inquiry_record(*addr_of(2)), nullptr);
  btui_inq_db.rem_index = 200;  // never read past the table
  EXPECT_EQ(btui_get_inquiry_record(*addr_of(3)), nullptr);
  btui_clear_inquiry_db();
  EXPECT_EQ(btui_get_inquiry_record(*addr_of(1)), nullptr);
}

TEST_F(DmDbTest, DevNamePrefersTheUsersName) {
  auto r = rec(1);
  EXPECT_STREQ(btui_get_dev_name(&r), "peer-1");
  std::strcpy(r.short_name, "Kitchen");
  EXPECT_STREQ(btui_get_dev_name(&r), "Kitchen");
}

TEST_F(DmDbTest, BondSurvivesRestartInAPrivateFile) {
  auto r = rec(5, "it's'); DROP TABLE devices; --");
  for (size_t i = 0; i < LINK_KEY_LEN; ++i) r.link_key[i] = static_cast<uint8_t>(0xC0 + i);
  r.link_key_present = 1;
  r.key_type = 5;
  r.peer_io_cap = 1;
  r.is_trusted = 1;
  r.trusted_mask = 0x80000040;
  r.rssi = -40;
  ASSERT_TRUE(btui_store_device(&r));
  auto plain = rec(6);
  ASSERT_TRUE(btui_store_device(&plain));
  btui_store_local_name("Phone \"one\"");
  btui_store_visibility_setting(0);

  struct stat st{};
  ASSERT_EQ(lstat(store_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  restart();
  ASSERT_EQ(slots(), (std::vector<int>{5, 6}));
  const tBTUI_DEVICE_RECORD* p = btui_get_device_record(*addr_of(5));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p->name, r.name);
  EXPECT_EQ(std::memcmp(p->link_key, r.link_key, LINK_KEY_LEN), 0);
  EXPECT_EQ(p->link_key_present, 1);
  EXPECT_EQ(p->key_type, 5);
  EXPECT_EQ(p->peer_io_cap, 1);
  EXPECT_EQ(p->is_trusted, 1);
  EXPECT_EQ(p->trusted_mask, 0x80000040u);
  EXPECT_EQ(p->services, r.services);
  EXPECT_EQ(std::memcmp(p->dev_class, r.dev_class, DEV_CLASS_LEN), 0);
  EXPECT_EQ(p->rssi, BTUI_RSSI_NONE);
  EXPECT_EQ(btui_get_device_record(*addr_of(6))->link_key_present, 0);
  EXPECT_STREQ(btui_device_db.local_device_name, "Phone \"one\"");
  EXPECT_EQ(btui_device_db.visibility, 0);

  // Another reader (the sqlite3 tool) sees the same rows.
  std::string cmd = "sqlite3 '" + store_path() + "' 'SELECT count(*), hex(link_key) FROM devices WHERE key_type=5'";
  FILE* f = popen(cmd.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[128] = {};
  ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
  pclose(f);
  EXPECT_STREQ(line, "1|C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF\n");
}

TEST_F(DmDbTest, MalformedStoredRowsAreSkippedAndLongNamesCut) {
  auto r = rec(1);
  ASSERT_TRUE(btui_store_device(&r));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(store_path().c_str(), &db), SQLITE_OK);
  const std::string long_name(400, 'n');
  const std::string sql =
      "INSERT INTO devices VALUES (1, x'0102030405', 'short', x'000000', '', NULL, 0, 0, 0, 0, 0);"
      "INSERT INTO devices VALUES (2, x'AABBCCDDEEFF', '" + long_name + "', x'000000', '" + long_name +
      "', x'0011', 0, 0, 0, 0, 0);";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);

  restart();
  EXPECT_EQ(slots(), (std::vector<int>{1, 0xFF}));
  const auto& big = btui_device_db.device[1];
  EXPECT_EQ(std::strlen(big.name), BTUI_DEV_NAME_LENGTH);
  EXPECT_EQ(std::strlen(big.short_name), BTUI_DEV_NAME_LENGTH);
  EXPECT_EQ(big.link_key_present, 0);  // a key of the wrong size is no key
}

TEST_F(DmDbTest, AFileThatIsNoStoreIsKeptAsideAndReplaced) {
  const std::string path = store_path();
  ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
  const std::string junk(4096, 'j');
  {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(junk.data(), 1, junk.size(), f);
    std::fclose(f);
  }
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  restart();  // read: nothing, and nothing changed
  EXPECT_TRUE(slots().empty());
  auto r = rec(3);
  ASSERT_TRUE(btui_store_device(&r));
  EXPECT_TRUE(btui_nv_store_device_db());
  std::string aside;
  {
    FILE* f = std::fopen((path + ".bad").c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[8192];
    aside.assign(buf, std::fread(buf, 1, sizeof buf, f));
    std::fclose(f);
  }
  EXPECT_EQ(aside, junk);
  restart();
  EXPECT_EQ(slots(), (std::vector<int>{3}));
}

class DmDbStorePath : public DmDbTest, public ::testing::WithParamInterface<const char*> {};

// Something else at the store's path: never written through, never waited on.
TEST_P(DmDbStorePath, IsRefused) {
  const std::string what = GetParam();
  const std::string path = store_path();
  const std::string dir = path.substr(0, path.rfind('/'));
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
  const std::string target = root_ + "/elsewhere.db";
  if (what == "fifo") {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  } else if (what == "symlink") {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  } else {
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  }
  auto r = rec(1);
  EXPECT_TRUE(btui_store_device(&r));  // kept in memory all the same
  EXPECT_FALSE(btui_nv_store_device_db());
  struct stat st{};
  EXPECT_NE(stat(target.c_str(), &st), 0);
  restart();
  EXPECT_TRUE(slots().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, DmDbStorePath, ::testing::Values("fifo", "symlink", "directory"));

TEST_F(DmDbTest, AStoreOthersCouldReadIsNarrowed) {
  auto r = rec(1);
  ASSERT_TRUE(btui_store_device(&r));
  ASSERT_EQ(chmod(store_path().c_str(), 0644), 0);
  ASSERT_TRUE(btui_nv_store_device_db());
  struct stat st{};
  ASSERT_EQ(stat(store_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DmDbTest, RemoteOobIsKeptPerPeer) {
  BT_OCTET16 c1, r1, c2, r2, oc, orr;
  std::memset(c1, 1, sizeof c1);
  std::memset(r1, 2, sizeof r1);
  std::memset(c2, 3, sizeof c2);
  std::memset(r2, 4, sizeof r2);
  EXPECT_FALSE(btui_dm_get_rmt_oob(*addr_of(1), oc, orr));
  btui_dm_set_rmt_oob(*addr_of(1), c1, r1);
  btui_dm_set_rmt_oob(*addr_of(2), c2, r2);
  ASSERT_TRUE(btui_dm_get_rmt_oob(*addr_of(1), oc, orr));
  EXPECT_EQ(std::memcmp(oc, c1, 16), 0);
  EXPECT_EQ(std::memcmp(orr, r1, 16), 0);
  ASSERT_TRUE(btui_dm_get_rmt_oob(*addr_of(2), oc, orr));
  EXPECT_EQ(std::memcmp(oc, c2, 16), 0);
  // The same peer again replaces its entry; more peers push the oldest out.
  btui_dm_set_rmt_oob(*addr_of(1), c2, r2);
  for (uint8_t i = 3; i < 3 + BTUI_RMT_OOB_MAX - 1; ++i) btui_dm_set_rmt_oob(*addr_of(i), c1, r1);
  EXPECT_TRUE(btui_dm_get_rmt_oob(*addr_of(1), oc, orr));
  EXPECT_EQ(std::memcmp(oc, c2, 16), 0);
  btui_dm_clear_rmt_oob(*addr_of(1));
  EXPECT_FALSE(btui_dm_get_rmt_oob(*addr_of(1), oc, orr));
  for (uint8_t i = 1; i < 3 + BTUI_RMT_OOB_MAX; ++i) btui_dm_clear_rmt_oob(*addr_of(i));
}

}  // namespace

namespace {

// Hostile or damaged stores that are still SQLite databases.
class DmDbHostileStore : public DmDbTest {
 protected:
  void write_store(const std::string& sql) {
    const std::string path = store_path();
    ASSERT_EQ(std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str()), 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_close(db);
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  }
};

// A store whose tables have another shape cannot take our rows: it is kept
// aside and a new store holds the bond, so bonds are not lost for good.
TEST_F(DmDbHostileStore, TablesOfAnotherShapeAreKeptAsideWhenWriting) {
  write_store("CREATE TABLE devices(x); INSERT INTO devices VALUES (1);"
              "CREATE TABLE settings(a, b);");
  restart();
  EXPECT_TRUE(slots().empty());
  auto r = rec(4);
  ASSERT_TRUE(btui_store_device(&r));
  EXPECT_TRUE(btui_nv_store_device_db());
  struct stat st{};
  EXPECT_EQ(lstat((store_path() + ".bad").c_str(), &st), 0);
  restart();
  EXPECT_EQ(slots(), (std::vector<int>{4}));
}

// The same peer twice in a store without the unique rule: one record.
TEST_F(DmDbHostileStore, APeerStoredTwiceIsLoadedOnce) {
  write_store(
      "CREATE TABLE devices(slot INTEGER PRIMARY KEY, bd_addr BLOB NOT NULL, name TEXT NOT NULL,"
      " dev_class BLOB NOT NULL, short_name TEXT NOT NULL, link_key BLOB, key_type INTEGER NOT NULL,"
      " io_cap INTEGER NOT NULL, trusted INTEGER NOT NULL, trusted_mask INTEGER NOT NULL,"
      " services INTEGER NOT NULL);"
      "INSERT INTO devices VALUES (0, x'001122334407', 'a', x'000000', '', NULL, 0, 0, 0, 0, 0);"
      "INSERT INTO devices VALUES (1, x'001122334407', 'b', x'000000', '', NULL, 0, 0, 0, 0, 0);"
      "INSERT INTO devices VALUES (2, x'001122334408', 'c', x'000000', '', NULL, 0, 0, 0, 0, 0);");
  restart();
  EXPECT_EQ(slots(), (std::vector<int>{7, 8}));
}

}  // namespace
