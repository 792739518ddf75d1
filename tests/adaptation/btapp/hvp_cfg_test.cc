/*
 * Writes option files and properties under a temporary root and checks what becomes of them:
 * hvp_cfg_read_conf() turns the text into index and value entries, hvp_cfg_set_boot_conf() applies
 * these to ksn_appl_cfg, and KSN_InitTraceLevels() later applies the trace entries that were held
 * back. With a free flag of 0 the entry block stays in ksn_appl_cfg.p_conf_params between those
 * two calls, so their order matters. Results are read from return codes, ksn_appl_cfg, the
 * modules' trace levels and the log. The configuration and the levels are global to the process,
 * so the fixture puts them back to known values around each test.
 */
#include "adaptation/btapp/hvp_cfg.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "devmgr/btm_trace.h"
#include "l2cap/l2c_trace.h"
#include "platform/properties.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"
#include "adaptation/btapp/bttrc.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "tests/runtime/main/trace_test_env.h"

namespace {

// Given without the root: write_file() and the reader both place it under root_, while direct
// system calls such as chmod() need root_ put in front.
constexpr const char* kConf = "/etc/bluetooth/qmx_cust.conf";

// Gives each test an empty configuration and known trace levels, so that a changed value can only
// come from the test itself.
class HvpCfgTest : public trace_test::Env {
 protected:
  void SetUp() override {
    Env::SetUp();
    ksn_appl_cfg = tKSN_APPL_CFG{};
    // Level 2 is the baseline: tests that later read 2 back conclude that nothing was applied. A
    // test that sets levels must therefore use other values.
    BTM_SetTraceLevel(2);
    L2CA_SetTraceLevel(2);
  }
  void TearDown() override {
    // A boot call with flag 0 can leave the entry block allocated. It has to be freed before the
    // next line clears the struct, which holds the pointer to it.
    if (ksn_appl_cfg.p_conf_params != nullptr) GKI_os_free(ksn_appl_cfg.p_conf_params);
    ksn_appl_cfg = tKSN_APPL_CFG{};
    Env::TearDown();
  }
  struct Entry {
    uint32_t idx;
    std::string value;
    bool operator==(const Entry&) const = default;
  };
  // Writes `text` as the conf file, parses it and returns the entries up to the terminator, an
  // entry with index 0. `count`, when given, receives the parser's own return value.
  std::vector<Entry> read(const std::string& text, int* count = nullptr) {
    write_file(kConf, text);
    // One slot more than the parser may fill, for the terminator: 31 entries take slots 0 to 30
    // and the index 0 goes into slot 31.
    tHVP_CONF_PARAM block[HVP_CONF_MAX_PARAMS + 1];
    int n = hvp_cfg_read_conf(kConf, conf_table.data(), block, HVP_CONF_MAX_PARAMS);
    if (count != nullptr) *count = n;
    std::vector<Entry> out;
    for (int i = 0; i <= HVP_CONF_MAX_PARAMS && block[i].opt_idx != 0; ++i) out.push_back({block[i].opt_idx, block[i].value});
    // The returned count and the place of the terminator must agree, since later users of the
    // block get no count and can rely only on the terminator.
    EXPECT_EQ(static_cast<int>(out.size()), n);
    return out;
  }
};

}  // namespace

TEST_F(HvpCfgTest, FileLinesBecomeEntries) {
  std::string long_value(200, 'v');
  // 9 characters of name and '=' plus 300 make 309, past the 255 a line may have; the value is
  // then cut to 123 like that of a shorter line.
  std::string long_line = "bt.trace=" + std::string(300, 'x');
  auto entries = read(
      "# bt.trace=TRC_L2CAP:5\n"          // comment
      "bt.trace=TRC_L2CAP:5\n"
      "bt.afh_first =12\n"                // space before '=' ends the name
      "bt.afh_last = 40\n"                // space after '=' belongs to the value
      "unknown.option=1\n"                // skipped silently
      "bt.btsnoop\n"                      // no value
      "\n"                                // no name
      "bt.trace==TRC_BTM:3\n"
      "bt.trace=a b\tc\n"                 // tab ends the value, spaces do not
      "bt.afh_first=7\r\n"                // CRLF
      "bt.btsnoop=" + long_value + "\n" +  // cut to 123 characters
      long_line + "\n"                     // longer than 255: cut, its rest is no line
      "bt.afh_last=5");                    // last line without newline
  // The numbers are the options' indexes: 1 bt.btsnoop, 2 bt.afh_first, 3 bt.afh_last, 4 bt.trace.
  // Repeated options stay separate entries in file order, and the second '=' of "bt.trace==" is
  // not part of the value.
  std::vector<Entry> want = {
      {4, "TRC_L2CAP:5"}, {2, "12"}, {3, " 40"}, {4, "TRC_BTM:3"}, {4, "a b"},
      {2, "7"},           {1, std::string(123, 'v')}, {4, std::string(123, 'x')}, {3, "5"},
  };
  EXPECT_EQ(entries, want);
  EXPECT_TRUE(log_has("hvp_cfg_read_conf(): no value found for name: >bt.btsnoop<"));
  EXPECT_TRUE(log_has("hvp_cfg_read_conf(): NO assignement in this line: ><"));
}

TEST_F(HvpCfgTest, FortyLinesGiveThirtyOneEntries) {
  std::string text;
  // Numbered values show which lines survive: the last one kept is "30", so the first 31 are kept
  // and 31 to 39 dropped.
  for (int i = 0; i < 40; ++i) text += "bt.afh_first=" + std::to_string(i) + "\n";
  int n = 0;
  auto entries = read(text, &n);
  EXPECT_EQ(n, HVP_CONF_MAX_PARAMS);
  ASSERT_EQ(entries.size(), 31u);
  EXPECT_EQ(entries.back().value, "30");
  EXPECT_TRUE(
      log_has("hvp_cfg_read_conf(): more than 31 entries in /etc/bluetooth/qmx_cust.conf: the rest is ignored"));
}

// The exact limit: a full block alone is no reason to warn, only a further entry is.
TEST_F(HvpCfgTest, ThirtyOneLinesGiveNoWarning) {
  std::string text;
  for (int i = 0; i < 31; ++i) text += "bt.afh_first=" + std::to_string(i) + "\n";
  int n = 0;
  read(text, &n);
  EXPECT_EQ(n, HVP_CONF_MAX_PARAMS);
  EXPECT_FALSE(log_has("the rest is ignored"));
}

// A file that others could have written, or that is no regular file, is
// never read: it could switch on captures and traces (or block start-up).
TEST_F(HvpCfgTest, UntrustedOrIrregularFilesAreSkipped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string etc = root_ + kConf;
  const std::string sd = root_ + "/sdcard/qmx_cust.conf";
  // `make` turns a freshly written, valid file into the state under test; `read` tells whether its
  // option must then take effect.
  struct Case {
    const char* name;
    std::function<void()> make;
    bool read;
  };
  const Case cases[] = {
      {"root_0644", [&] { chmod(etc.c_str(), 0644); }, true},
      {"bluetooth_user_0600", [&] { (void)!chown(etc.c_str(), 1002, 1002); chmod(etc.c_str(), 0600); }, true},
      {"world_writable", [&] { chmod(etc.c_str(), 0666); }, false},
      {"group_writable", [&] { chmod(etc.c_str(), 0664); }, false},
      {"other_owner", [&] { (void)!chown(etc.c_str(), 1234, 1234); chmod(etc.c_str(), 0644); }, false},
      {"fifo", [&] { unlink(etc.c_str()); mkfifo(etc.c_str(), 0644); }, false},
      {"directory", [&] { unlink(etc.c_str()); mkdir(etc.c_str(), 0755); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ksn_appl_cfg.afh_last = 0;
    // Clears what the previous case left, directory or other file; one of the two calls fails and
    // that is expected. A leftover FIFO would block the next write_file(), and a leftover file
    // would keep its owner and mode.
    rmdir(etc.c_str());
    unlink(etc.c_str());
    write_file(kConf, "bt.afh_last=20\n");
    c.make();
    // No fallback file exists yet, so skipping the /etc file leaves nothing to read and gives -1.
    EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 1), c.read ? 1 : -1);
    EXPECT_EQ(ksn_appl_cfg.afh_last, c.read ? 20 : 0);
  }
  // A skipped /etc file leaves the fallback, under the same rule.
  rmdir(etc.c_str());
  unlink(etc.c_str());
  write_file(kConf, "bt.afh_last=20\n");
  chmod(etc.c_str(), 0666);
  write_file("/sdcard/qmx_cust.conf", "bt.afh_last=30\n");
  chmod(sd.c_str(), 0666);
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 1), -1);
  EXPECT_TRUE(log_has("not owned by root or the Bluetooth user, or writable by others"));
  chmod(sd.c_str(), 0644);
  // The /etc file is still writable by all and only the fallback's mode changed, so the value 30
  // shows that the fallback was read.
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 1), 1);
  EXPECT_EQ(ksn_appl_cfg.afh_last, 30);
}

TEST_F(HvpCfgTest, MissingFileIsMinusOne) {
  tHVP_CONF_PARAM block[HVP_CONF_MAX_PARAMS + 1];
  // A stale index planted on purpose: the failed read must still write the terminator, or a caller
  // walking the block would take old contents for entries.
  block[0].opt_idx = 9;
  EXPECT_EQ(hvp_cfg_read_conf(kConf, conf_table.data(), block, HVP_CONF_MAX_PARAMS), -1);
  EXPECT_EQ(block[0].opt_idx, 0u);
  EXPECT_EQ(hvp_cfg_read_conf(nullptr, conf_table.data(), block, 31), -1);
  EXPECT_EQ(hvp_cfg_set_conf(nullptr, block, prop_ignore_at_boot.data()), -1);
  EXPECT_EQ(hvp_cfg_set_conf(conf_table.data(), nullptr, prop_ignore_at_boot.data()), -1);
  // Index 0 is the terminator and names no option, so it is refused.
  EXPECT_EQ(hvp_cfg_set_by_idx_conf(conf_table.data(), block, 0), -1);
  EXPECT_EQ(hvp_cfg_set_by_idx_conf(conf_table.data(), nullptr, 4), -1);
}

// Accepted are 0 to 78, the Bluetooth channel numbers, and 255. The whole string must be decimal
// digits: a space, a sign or trailing letters refuse it, and "040" is 40, not octal 32.
TEST_F(HvpCfgTest, AfhChannelValues) {
  struct Case {
    const char* value;
    int result;
  } cases[] = {{"0", 1},   {"78", 1},  {"79", -1}, {"255", 1}, {"256", -1}, {" 5", -1},
               {"abc", -1}, {"", -1},   {"-1", -1}, {"12x", -1}, {"040", 1}};
  for (const auto& c : cases) {
    // 99 is none of the accepted values in the table, so finding it again proves that a refused
    // value left the field alone.
    ksn_appl_cfg.afh_first = 99;
    ksn_appl_cfg.afh_last = 99;
    EXPECT_EQ(hvp_cfg_afh_first(2, "bt.afh_first", c.value, nullptr), c.result) << c.value;
    EXPECT_EQ(hvp_cfg_afh_last(3, "bt.afh_last", c.value, nullptr), c.result) << c.value;
    if (c.result == 1) {
      EXPECT_EQ(ksn_appl_cfg.afh_first, std::stoi(c.value));
      EXPECT_EQ(ksn_appl_cfg.afh_last, std::stoi(c.value));
    } else {
      EXPECT_EQ(ksn_appl_cfg.afh_first, 99);
      EXPECT_EQ(ksn_appl_cfg.afh_last, 99);
    }
  }
  EXPECT_TRUE(log_has("hvp_cfg_ahf_first(): unsupported value 79"));
  EXPECT_TRUE(log_has("hvp_cfg_ahf_last(): unsupported value 256"));
}

// A value is a known module name, a colon and a hexadecimal level of at most one byte: "100" is
// 256 and refused. A known module without a setter still counts as success.
TEST_F(HvpCfgTest, TraceOptionValues) {
  struct Case {
    const char* value;
    int result;
  } cases[] = {
      {"TRC_L2CAP:5", 1}, {"TRC_FOO:3", -1},   {"TRC_L2CAP", -1},     {"TRC_L2CAP:", -1},
      {"TRC_L2CAP:zz", -1}, {"TRC_L2CAP:100", -1}, {" TRC_L2CAP:3", -1}, {"TRC_AVCT:3", 1},  // known, no setter
  };
  for (const auto& c : cases) EXPECT_EQ(hvp_cfg_set_trace_conf(4, "bt.trace", c.value, nullptr), c.result) << c.value;
  // 0xFF asks for the current level without changing it. The 5 comes from the first case, so the
  // later refused TRC_L2CAP values did not touch it.
  EXPECT_EQ(L2CA_SetTraceLevel(0xFF), 5);
  // The level is hexadecimal.
  EXPECT_EQ(hvp_cfg_set_trace_conf(4, "bt.trace", "TRC_BTM:0a", nullptr), 1);
  EXPECT_EQ(BTM_SetTraceLevel(0xFF), 10);
}

// The words must match exactly, in case and without spaces around them.
TEST_F(HvpCfgTest, BtsnoopValues) {
  for (const char* v : {"bogus", "Enable", "enable ", " enable", ""}) {
    EXPECT_EQ(hvp_cfg_btsnoop(1, "bt.btsnoop", v, nullptr), -1) << v;
  }
  // A real capture file under the root.
  mkdir((root_ + "/mnt").c_str(), 0755);
  mkdir((root_ + "/mnt/sdcard").c_str(), 0755);
  EXPECT_EQ(hvp_cfg_btsnoop(1, "bt.btsnoop", "enable", nullptr), 1);
  EXPECT_EQ(hvp_cfg_btsnoop(1, "bt.btsnoop", "disable", nullptr), 1);
  EXPECT_EQ(hvp_cfg_btsnoop(1, "bt.btsnoop", "disable", nullptr), -1);  // none open
  int files = 0;
  if (DIR* d = opendir((root_ + "/mnt/sdcard").c_str())) {
    while (dirent* e = readdir(d)) files += std::string(e->d_name).ends_with(".cfa");
    closedir(d);
  }
  // One file from the single successful enable; the refused values and the second disable created
  // none.
  EXPECT_EQ(files, 1);
}

TEST_F(HvpCfgTest, TraceEntryAppliedOnlyAtTraceSetUp) {
  write_file(kConf, "bt.trace=TRC_BTM:4\nbt.afh_first=10\n");
  // The flag 0 keeps the block for the trace set-up, and the held-back trace entry is not in the
  // count: two entries read, one applied.
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 0), 1);  // afh applied, trace deferred
  EXPECT_EQ(ksn_appl_cfg.afh_first, 10);
  EXPECT_EQ(BTM_SetTraceLevel(0xFF), 2);
  ASSERT_NE(ksn_appl_cfg.p_conf_params, nullptr);

  KSN_InitTraceLevels();
  EXPECT_EQ(BTM_SetTraceLevel(0xFF), 4);
  EXPECT_EQ(ksn_appl_cfg.p_conf_params, nullptr);
  EXPECT_TRUE(log_has("KSN_InitTraceLevels(): freed p_conf_params"));
}

TEST_F(HvpCfgTest, TracePropertiesWinOverTheFile) {
  write_file(kConf, "bt.trace=TRC_BTM:4\n");
  ASSERT_EQ(property_set("service.qlmr.bt.TRC_BTAPP", "3"), 0);
  ASSERT_EQ(property_set("service.qlmr.bt.TRC_L2CAP", "5"), 0);
  ASSERT_EQ(property_set("service.qlmr.bt.TRC_SDP", "xyz"), 0);  // not a level: skipped
  // The only entry is a trace one and is held back, so nothing counts as applied; a missing file
  // would give a negative result instead.
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 0), 0);
  ASSERT_NE(ksn_appl_cfg.p_conf_params, nullptr);
  KSN_InitTraceLevels();
  EXPECT_EQ(BTM_SetTraceLevel(0xFF), 2);  // the file's option is not applied
  EXPECT_EQ(L2CA_SetTraceLevel(0xFF), 5);
  EXPECT_EQ(appl_trace_level.load(), 3);
  // Two modules, TRC_BTAPP and TRC_L2CAP: the skipped TRC_SDP is not counted.
  EXPECT_TRUE(log_has("[bttrc] Set Trace Levels for 2 modules. map size: 23"));
}

TEST_F(HvpCfgTest, NoFileMeansCompiledDefaults) {
  EXPECT_LT(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 0), 0);
  EXPECT_EQ(ksn_appl_cfg.p_conf_params, nullptr);
  KSN_InitTraceLevels();
  EXPECT_TRUE(log_has("[bttrc] using compile default trace settings"));
  EXPECT_EQ(BTM_SetTraceLevel(0xFF), 2);
}

TEST_F(HvpCfgTest, FallbackFileAndFreeFlag) {
  write_file("/sdcard/qmx_cust.conf", "bt.afh_last=70\nbt.trace=TRC_BTM:1\n");
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 1), 1);
  EXPECT_EQ(ksn_appl_cfg.afh_last, 70);
  EXPECT_EQ(ksn_appl_cfg.p_conf_params, nullptr);  // freed: flag not 0
  // Two entries were read but only bt.afh_last was applied; with the block freed, the trace entry
  // is gone for the later set-up.
  EXPECT_TRUE(log_has("hvp_cfg_set_boot_conf(): read_conf ret: 2, free_params: 1"));
  // The /etc file, when there, is read instead.
  write_file(kConf, "bt.afh_last=20\n");
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 1), 1);
  EXPECT_EQ(ksn_appl_cfg.afh_last, 20);
}

TEST_F(HvpCfgTest, FailedEntriesAreCountedAndLogged) {
  write_file(kConf, "bt.afh_first=79\nbt.afh_last=3\nbt.afh_last=x\n");
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 0), -1);  // 1 success, 2 failures
  // Entries are applied one by one: the valid 3 stays although the entries before and after it
  // fail.
  EXPECT_EQ(ksn_appl_cfg.afh_last, 3);
  EXPECT_TRUE(log_has("hvp_cfg_set_conf() setting FAILED for option idx: 2, param:>79<"));
  EXPECT_TRUE(log_has("hvp_cfg_set_conf() setting FAILED for option idx: 3, param:>x<"));
}

TEST_F(HvpCfgTest, BadTraceEntryFallsBackToDefaults) {
  write_file(kConf, "bt.trace=TRC_FOO:3\n");
  // The bad module name goes unnoticed here because trace entries are held back unchecked; it
  // fails only in KSN_InitTraceLevels(), which then uses the defaults and still frees the block.
  EXPECT_EQ(hvp_cfg_set_boot_conf(&ksn_appl_cfg, 0), 0);
  KSN_InitTraceLevels();
  EXPECT_TRUE(log_has("[bttrc] using compile default trace settings"));
  EXPECT_EQ(ksn_appl_cfg.p_conf_params, nullptr);
}

TEST_F(HvpCfgTest, PropertyReaders) {
  char v[PROP_VALUE_MAX];
  // The name has 35 characters and the limit is 31. The result is 0, yet the default is still
  // copied, so the buffer is usable.
  EXPECT_EQ(hvp_cfg_get_property("service.qlmr.bt.much_too_long_key_x", v, "dflt"), 0);
  EXPECT_STREQ(v, "dflt");
  EXPECT_TRUE(log_has("property [service.qlmr.bt.much_too_long_key_x] name is too long (35), must be < 32"));
  // The result is the length of the text delivered, here 1 for the default "d"; with no default,
  // as below, it is 0 and a warning is logged.
  EXPECT_EQ(hvp_cfg_get_property("service.qlmr.bt.absent", v, "d"), 1);
  EXPECT_STREQ(v, "d");
  EXPECT_EQ(get_property_by_name("service.qlmr.bt.absent", v, nullptr), 0);
  EXPECT_TRUE(log_has("WARNING : [service.qlmr.bt.absent] property_get failed (0)"));
  ASSERT_EQ(property_set("service.qlmr.bt.present", "abc"), 0);
  EXPECT_EQ(get_property_by_name("service.qlmr.bt.present", v, nullptr), 3);
  EXPECT_STREQ(v, "abc");
  EXPECT_EQ(hvp_cfg_get_trace_prop(), 0);  // no TRC_BTAPP
}
