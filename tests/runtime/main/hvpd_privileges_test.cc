// What the real daemon runs as once started: the Bluetooth user and group,
// its supplementary groups (the contacts database's group only when that file
// exists), the kept capabilities, the HID node handed over, and the plain run
// as an ordinary user that skips the switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "runtime/main/ksn_main.h"
#include "tests/runtime/main/daemon_child.h"

namespace {

using hvpd_test::DaemonChild;
using hvpd_test::TempRoot;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The value of one "Name:\t..." line of /proc/PID/status.
std::string status_line(pid_t pid, const std::string& name) {
  std::istringstream in(hvpd_test::read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    // rfind with position 0 tests the start of the line only, and the colon keeps a name from
    // matching a longer one that begins with it.
    if (line.rfind(name + ":", 0) == 0) {
      std::string v = line.substr(name.size() + 1);
      // Only the leading blanks go; the tabs between the columns stay, and the Uid and Gid
      // comparisons below count on them.
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  // A process that has gone, or a missing line, gives an empty string, so the caller's comparison
  // fails instead of the read.
  return {};
}

std::set<int> groups_of(pid_t pid) {
  std::istringstream in(status_line(pid, "Groups"));
  std::set<int> g;
  int v;
  while (in >> v) g.insert(v);
  return g;
}

// A failed ASSERT in here returns from this helper alone; the calling test is marked failed but
// carries on.
void stop(DaemonChild& d) {
  ASSERT_TRUE(d.signal(SIGTERM));
  auto rc = d.wait(6s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0);
}

class HvpdPrivileges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to see the switch";
    ASSERT_FALSE(hvpd_test::hvpd_binary().empty());
  }
};

TEST_F(HvpdPrivileges, BecomesTheBluetoothUserWithItsGroupsAndCapabilities) {
  // The groups are compared as a whole set, so an extra group fails the test just as a missing one
  // does.
  const std::set<int> base = {3002, 3003, 3001, 1000, 9998, 1015, 3005};
  for (bool with_db : {false, true}) {
    SCOPED_TRACE(with_db ? "contacts database present" : "no contacts database");
    TempRoot root;
    // The node must exist before the daemon starts. Root creates it here, so finding it owned by
    // 1002 later shows that the daemon changed it.
    std::ofstream(root.dir() + "/dev/bthid") << "";
    if (with_db) {
      const std::string db = root.dir() + "/data/data/com.android.providers.contacts/databases/contacts2.db";
      fs::create_directories(fs::path(db).parent_path());
      std::ofstream(db) << "";
      // 4321 is not among the base groups, so when the daemon has it, it can only have come from
      // this file.
      ASSERT_EQ(chown(db.c_str(), 0, 4321), 0);
    }
    DaemonChild d(root, {});
    ASSERT_TRUE(d.wait_started(10s)) << d.log();
    // The four columns are the real, effective, saved and filesystem ids. With 1002 in each, no
    // root id is left to switch back to.
    EXPECT_EQ(status_line(d.pid(), "Uid"), "1002\t1002\t1002\t1002");
    EXPECT_EQ(status_line(d.pid(), "Gid"), "1002\t1002\t1002\t1002");
    std::set<int> want = base;
    if (with_db) want.insert(4321);
    EXPECT_EQ(groups_of(d.pid()), want);
    // The mask is in hex with one bit per capability number: 0x823440 has bits 6, 10, 12, 13, 17
    // and 23 set.
    EXPECT_EQ(status_line(d.pid(), "CapEff"), "0000000000823440");
    EXPECT_EQ(status_line(d.pid(), "CapPrm"), "0000000000823440");
    struct stat st {};
    ASSERT_EQ(stat((root.dir() + "/dev/bthid").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1002u);
    EXPECT_EQ(st.st_gid, 1002u);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    stop(d);
  }
}

// The Bluetooth user may own the folders of both paths: what it plants there
// is changed, or lends its group, only when it is the file itself.
TEST_F(HvpdPrivileges, HidNodeAndContactsGroupComeOnlyFromTheFilesThemselves) {
  TempRoot root;
  const std::string victim = root.dir() + "/victim";  // a root file elsewhere
  std::ofstream(victim) << "secret";
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  // The victim's group, 4322, differs from the 4321 of the planted files, so a group taken through
  // a link can be told apart.
  ASSERT_EQ(chown(victim.c_str(), 0, 4322), 0);
  struct Case {
    const char* what;
    // A std::function is needed because the two link cases capture the victim's path, which a
    // plain function pointer can't carry.
    std::function<bool(const std::string&)> make;
    bool handed;  // the HID node is given to the Bluetooth user
    bool group;   // the contacts database lends its group
  };
  auto plain = [](const std::string& p) {
    std::ofstream(p) << "";
    return chown(p.c_str(), 0, 4321) == 0;
  };
  const Case cases[] = {
      {"regular file", plain, true, true},
      {"FIFO", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0 && chown(p.c_str(), 0, 4321) == 0; },
       true, false},
      {"character device",
       [](const std::string& p) {
         if (mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return false;
         const int fd = open(p.c_str(), O_RDONLY);  // a nodev mount cannot open it
         if (fd >= 0) close(fd);
         return fd >= 0;
       },
       true, false},
      {"link to a root file", [&](const std::string& p) { return symlink(victim.c_str(), p.c_str()) == 0; }, false,
       false},
      {"hard link to a root file", [&](const std::string& p) { return link(victim.c_str(), p.c_str()) == 0; }, false,
       false},
      {"directory", [](const std::string& p) { return mkdir(p.c_str(), 0700) == 0; }, false, false},
      {"nothing", [](const std::string&) { return true; }, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string p = root.dir() + "/dev/node" + std::to_string(n++);
    // A maker can fail after the node exists, as when mknod works but the open doesn't, so the
    // leftover is removed. Only the device case may be skipped; elsewhere a failure to set up
    // fails the test.
    if (!c.make(p)) {
      std::error_code ec;
      fs::remove(p, ec);
      if (std::string(c.what) == "character device") continue;  // no device nodes here
      FAIL() << "cannot make " << p;
    }
    gid_t g = 0;
    // The group is asked for before the hand-over, which sets an accepted node's group to 1002 and
    // would hide the 4321.
    EXPECT_EQ(ksn_contacts_db_group(p, &g), c.group);
    if (c.group) {
      EXPECT_EQ(g, 4321u);
    }
    ksn_hand_over_hid_node(p);
    struct stat st {};
    // lstat looks at the name itself without following a link. A hard link has a link count of 2
    // and is left out too; both link cases are judged by the victim's checks below.
    if (lstat(p.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode) && st.st_nlink == 1) {
      EXPECT_EQ(st.st_uid == 1002 && st.st_gid == 1002 && (st.st_mode & 0777) == 0660, c.handed);
    }
    // After each case the victim must still have its owner, group and mode, whichever name led to
    // it.
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 4322u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(HvpdPrivileges, AnOrdinaryUserRunsWithoutTheSwitch) {
  constexpr uid_t kNobody = 65534;
  TempRoot root;
  // Root made these folders, and the daemon runs as user 65534 here, so they are opened up to let
  // it write its marks.
  for (const auto& p : {root.dir(), root.dir() + "/data", root.dir() + "/data/property", root.dir() + "/dev"}) {
    ASSERT_EQ(chmod(p.c_str(), 0777), 0);
  }
  DaemonChild d(root, {}, kNobody);
  ASSERT_TRUE(d.wait_started(10s)) << d.log();
  EXPECT_TRUE(d.wait_log("not root", 5s)) << d.log();
  EXPECT_EQ(status_line(d.pid(), "Uid"), "65534\t65534\t65534\t65534");
  EXPECT_EQ(root.prop("service.qlmr.bt.hvpd"), "1");
  stop(d);
  // The user that set the mark also clears it, so an unprivileged run leaves no running status
  // behind.
  EXPECT_EQ(root.prop("service.qlmr.bt.hvpd"), "0");
}

}  // namespace
