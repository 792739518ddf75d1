// The single-instance marks and the start-up properties: the stale-pid rule,
// the writes, the address rule, and the small getters.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "adaptation/btapp/hvp_cfg_status.h"
#include "runtime/gki/scrutil.h"
#include "runtime/hci/bthwtun.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "tests/runtime/main/daemon_child.h"

namespace {

using hvpd_test::TempRoot;

// Gives each test a property tree of its own, reached through HVPD_ROOT, and puts the global
// ksn_appl_cfg back afterwards, because several of the tested calls write into it.
class CfgStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("HVPD_ROOT", root_.dir().c_str(), 1);
    saved_ = ksn_appl_cfg;
  }
  void TearDown() override {
    ksn_appl_cfg = saved_;
    unsetenv("HVPD_ROOT");
    for (pid_t p : children_) {
      // SIGKILL ends both kinds of child, the pausing copy and the sleep program, and waitpid then
      // reaps them so that no zombie outlives the test.
      kill(p, SIGKILL);
      waitpid(p, nullptr, 0);
    }
  }
  void set(const std::string& k, const std::string& v) { root_.set_prop(k, v); }
  // A live process of this same program.
  pid_t same_program_child() {
    // A fork without exec keeps this program's image, which makes the child pass for a second
    // running instance. It leaves through _exit so that it doesn't run the parent's exit handlers
    // or flush copied buffers.
    pid_t p = fork();
    if (p == 0) {
      pause();
      _exit(0);
    }
    children_.push_back(p);
    return p;
  }

  TempRoot root_;
  tKSN_APPL_CFG saved_;
  std::vector<pid_t> children_;
};

// Status 1 needs both marks to agree: the status property reads "1", and the pid property names a
// live process, other than the caller, that runs the same program. Each row after the third breaks
// one of these conditions and must give 0.
TEST_F(CfgStatus, DaemonStatusAndStalePid) {
  const pid_t live = same_program_child();
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Reaping matters here: until it is waited for, an exited child stays in /proc as a zombie and
  // its pid still exists.
  waitpid(dead, nullptr, 0);
  pid_t other = fork();
  if (other == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
  children_.push_back(other);
  // Between fork and exec the child is still a copy of this program and would count as a live
  // instance. Waiting for its name to become "sleep" makes sure the row for another program tests
  // what it says.
  ASSERT_TRUE(hvpd_test::wait_until([&] { return hvpd_test::read_file("/proc/" + std::to_string(other) + "/comm") == "sleep\n"; },
                                    std::chrono::milliseconds(2000)));

  struct Case {
    const char* status;  // nullptr: unset
    std::string pid;
    int want;
  };
  const Case cases[] = {
      {nullptr, "", 0},
      {"0", std::to_string(live), 0},
      {"1", std::to_string(live), 1},
      {"1", std::to_string(dead), 0},           // crashed daemon: stale
      {"1", std::to_string(getpid()), 0},       // our own pid (reused number)
      {"1", std::to_string(other), 0},          // pid now belongs to another program
      {"1", "", 0},                             // no pid recorded
      {"1", "12ab", 0},
      {"1", "0", 0},
      {"true", std::to_string(live), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status ? c.status : "(unset)") + " pid " + c.pid);
    // Both marks are removed before each row, so a row with nullptr or an empty pid sees a missing
    // property and not the value left by the row before.
    std::filesystem::remove(root_.dir() + "/data/property/service.qlmr.bt.hvpd");
    std::filesystem::remove(root_.dir() + "/data/property/service.qlmr.bt.hvpd_pid");
    if (c.status) set("service.qlmr.bt.hvpd", c.status);
    if (!c.pid.empty()) set("service.qlmr.bt.hvpd_pid", c.pid);
    EXPECT_EQ(hvp_cfg_get_hvpd_status(), c.want);
  }

  // A nonzero status is stored as "1", not as the number given: 7 is written as "1", which is the
  // value the reader accepts.
  EXPECT_EQ(hvp_cfg_set_hvpd_status(7), 0);
  EXPECT_EQ(root_.prop("service.qlmr.bt.hvpd"), "1");
  EXPECT_EQ(hvp_cfg_set_hvpd_status(0), 0);
  EXPECT_EQ(root_.prop("service.qlmr.bt.hvpd"), "0");
  EXPECT_EQ(hvp_cfg_set_hvpd_pid(4321), 0);
  EXPECT_EQ(root_.prop("service.qlmr.bt.hvpd_pid"), "4321");
}

TEST_F(CfgStatus, Getters) {
  struct Case {
    const char* key;
    const char* value;  // nullptr: unset
    int (*get)();
    int want;
  };
  // The getter caches its answer in soft_onoff, so each call first resets the field to -1, the
  // "not read yet" value. The lambda captures nothing, which lets the unary plus in the table turn
  // it into a plain function pointer.
  auto soft = [] {
    ksn_appl_cfg.soft_onoff = -1;
    return hvp_cfg_is_soft_onoff_enabled();
  };
  // The defaults differ. Activation is 0 unless the value is "1", where a trailing newline is
  // tolerated but "11" is not. AMP use is 1 when unset, and "0" doesn't switch it off while
  // "false" does.
  const Case cases[] = {
      {"service.qlmr.bt.activation", nullptr, hvp_cfg_get_android_bt_status, 0},
      {"service.qlmr.bt.activation", "1", hvp_cfg_get_android_bt_status, 1},
      {"service.qlmr.bt.activation", "1\n", hvp_cfg_get_android_bt_status, 1},
      {"service.qlmr.bt.activation", "11", hvp_cfg_get_android_bt_status, 0},
      {"service.qlmr.bt.activation", "true", hvp_cfg_get_android_bt_status, 0},
      {"service.qlmr.bt.use_amp", nullptr, hvp_cfg_get_amp_usage, 1},
      {"service.qlmr.bt.use_amp", "false", hvp_cfg_get_amp_usage, 0},
      {"service.qlmr.bt.use_amp", "0", hvp_cfg_get_amp_usage, 1},
      {"service.qlmr.bt.soft_onoff", nullptr, +soft, 0},
      {"service.qlmr.bt.soft_onoff", "1", +soft, 1},
      {"service.qlmr.bt.soft_onoff", "x", +soft, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(unset)"));
    std::filesystem::remove(root_.dir() + "/data/property/" + c.key);
    if (c.value) set(c.key, c.value);
    EXPECT_EQ(c.get(), c.want);
  }
  // Soft on/off is read once, then cached.
  ksn_appl_cfg.soft_onoff = -1;
  set("service.qlmr.bt.soft_onoff", "1");
  EXPECT_EQ(hvp_cfg_is_soft_onoff_enabled(), 1);
  set("service.qlmr.bt.soft_onoff", "0");
  // The property now says "0", but the cached 1 is returned; a change takes effect only once the
  // field is back at -1.
  EXPECT_EQ(hvp_cfg_is_soft_onoff_enabled(), 1);
}

TEST_F(CfgStatus, TunnelPortPropertyOverridesTheOption) {
  // This global lies outside ksn_appl_cfg, so the fixture doesn't restore it and the test has to
  // do so itself.
  const uint16_t saved_port = bthwtun_port;
  bthwtun_port = 12345;  // as the "hwtport" option leaves it
  EXPECT_EQ(hvp_cfg_get_hwtun_port(), 12345);
  set("service.qlmr.bt.hwtun_port", "20000");
  EXPECT_EQ(hvp_cfg_get_hwtun_port(), 20000);
  set("service.qlmr.bt.hwtun_port", "70000");
  // 70000 doesn't fit a 16-bit port. It must fall back to the option's 12345 and not be cut down
  // to 70000 - 65536 = 4464.
  EXPECT_EQ(hvp_cfg_get_hwtun_port(), 12345);
  bthwtun_port = saved_port;
}

TEST_F(CfgStatus, LocalAddressRule) {
  char placeholder[13];
  // The reserved address is written as text, twelve hex digits and a terminating null, to stand in
  // the property as a value that must not be used as an address.
  scru_bdaddr_2_ascii(HVP_CFG_BDA_RESERVED_INVALID, placeholder);
  set("service.qlmr.bt.mac", placeholder);
  BD_ADDR a{};
  hvp_cfg_get_bdaddr(a);
  // Just the two prefix bytes can be compared with constants; the generated rest is checked
  // through the stored text below.
  EXPECT_EQ(a[0], HVP_CFG_BDA_PREFIX[0]);
  EXPECT_EQ(a[1], HVP_CFG_BDA_PREFIX[1]);
  char text[13];
  scru_bdaddr_2_ascii(a, text);
  EXPECT_EQ(root_.prop("persist.service.qlmr.bt.mac"), text);
  // The next start reuses the generated address.
  BD_ADDR b{};
  hvp_cfg_get_bdaddr(b);
  EXPECT_EQ(std::memcmp(a, b, BD_ADDR_LEN), 0);
  // A provisioned address wins.
  set("service.qlmr.bt.mac", "0A0B0C0D0E0F");
  // The persistent property still holds the generated address at this point, so the result shows
  // that service.qlmr.bt.mac is looked at first.
  hvp_cfg_get_bdaddr(b);
  const BD_ADDR want = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  EXPECT_EQ(std::memcmp(b, want, BD_ADDR_LEN), 0);
}

// The persistent address: trailing white space is no reason to replace it;
// an invalid one is kept aside (never silently destroyed) before a new one
// is stored.
TEST_F(CfgStatus, PersistentAddressIsKeptOrKeptAside) {
  const BD_ADDR want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
  for (const char* stored : {"001122334466", "001122334466\n", "001122334466 \r\n", "001122334466\t"}) {
    SCOPED_TRACE(stored);
    set("persist.service.qlmr.bt.mac", stored);
    BD_ADDR a{};
    hvp_cfg_get_bdaddr(a);
    EXPECT_EQ(std::memcmp(a, want, BD_ADDR_LEN), 0);
    EXPECT_EQ(root_.prop("persist.service.qlmr.bt.mac"), stored) << "left as it was";
  }
  set("persist.service.qlmr.bt.mac", "00112233446Z");
  BD_ADDR a{};
  hvp_cfg_get_bdaddr(a);
  EXPECT_EQ(a[0], HVP_CFG_BDA_PREFIX[0]);
  // The twelve characters have the right length, but "Z" is no hex digit, so the text is moved to
  // the ".bad" property and a fresh address takes its place.
  EXPECT_EQ(root_.prop("persist.service.qlmr.bt.mac.bad"), "00112233446Z");
  char text[13];
  scru_bdaddr_2_ascii(a, text);
  EXPECT_EQ(root_.prop("persist.service.qlmr.bt.mac"), text);
  // A second invalid one does not replace what was kept first.
  set("persist.service.qlmr.bt.mac", "junk");
  hvp_cfg_get_bdaddr(a);
  // "junk" is replaced like the first bad value, but the ".bad" property is already taken and
  // keeps the older text.
  EXPECT_EQ(root_.prop("persist.service.qlmr.bt.mac.bad"), "00112233446Z");
}

// Generated addresses come from the system's random source: two made in the
// same second by the same process differ.
TEST_F(CfgStatus, GeneratedAddressesDiffer) {
  BD_ADDR a{}, b{};
  hvp_cfg_get_bdaddr(a);
  // The first call stored its address. Unless that is emptied, the second call would read it back
  // and the two would be equal.
  root_.set_prop("persist.service.qlmr.bt.mac", "");
  hvp_cfg_get_bdaddr(b);
  EXPECT_EQ(a[0], HVP_CFG_BDA_PREFIX[0]);
  EXPECT_EQ(b[1], HVP_CFG_BDA_PREFIX[1]);
  EXPECT_NE(std::memcmp(a, b, BD_ADDR_LEN), 0);
}

TEST_F(CfgStatus, GetPropertiesFillsTheStartupRecord) {
  set("service.qlmr.bt.mac", "0A0B0C0D0E0F");
  set("service.qlmr.bt.patchfile", "/etc/firmware/x.hcd");
  set("service.qlmr.bt.3way_support", "false");
  set("service.qlmr.bt.bt_wake_polar", "1");
  set("service.qlmr.bt.host_wake_polar", "0x1");
  set("service.qlmr.bt.pcm_clk", "a");
  set("service.qlmr.bt.pcm_ms_role", "zz");  // not hex: default
  set("service.qlmr.bt.contacts_db", "/data/c.db");
  // The numeric properties are read as hex, with or without "0x": "a" gives 10 and "0x1" gives 1.
  // The text "zz" can't be parsed and leaves the role at its default, 0.
  hvp_cfg_getproperties();
  EXPECT_EQ(ksn_appl_cfg.local_addr[5], 0x0F);
  EXPECT_STREQ(ksn_appl_cfg.patchfile, "/etc/firmware/x.hcd");
  EXPECT_EQ(ksn_appl_cfg.three_way_support, 0);
  EXPECT_EQ(ksn_appl_cfg.bt_wake_polar, 1);
  EXPECT_EQ(ksn_appl_cfg.host_wake_polar, 1);
  EXPECT_EQ(ksn_appl_cfg.sco_pcm[0], 0x0A);
  EXPECT_EQ(ksn_appl_cfg.sco_pcm[1], 0);
  EXPECT_STREQ(ksn_appl_cfg.contacts_db, "/data/c.db");
}

}  // namespace
