// The command line of the real daemon, run as a child process: every edge
// of the option table with its message and exit code, and the single-instance
// marks each path leaves behind.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"

namespace {

using hvpd_test::DaemonChild;
using hvpd_test::TempRoot;
using namespace std::chrono_literals;

struct OptionCase {
  std::vector<std::string> args;
  // Empty: the daemon starts (and is then stopped with SIGTERM).
  std::string error;
  int nice_incr = -5;          // for starting cases
  std::string out_extra = "";  // more standard output expected
};

const std::string kErr = "hvpd: error parsing command line option ";

const OptionCase kCases[] = {
    {{}, ""},
    {{"-nice", "25"}, "", -5},
    {{"-nice", "-10"}, "", -10},
    {{"-nice", "19"}, "", 19},
    {{"-nice", "-20"}, "", -5},
    {{"onrestart"}, ""},
    {{"-hb", "3000000", "onrestart"}, ""},
    {{"-hb", "0"}, ""},  // no baud change
    {{"-hp", "/dev/ttyX", "-hclk", "26000000", "-pf", "/etc/x.hcd", "-lpm", "1"}, ""},
    {{"-snk", "0123456789aB"}, ""},
    {{"-hwtport", "12345"}, "", -5, "bthwtun_port : 12345\n"},
    {{"-pa"}, kErr + "-pa 1\n"},
    {{"-pa", "x"}, kErr + "x 2\n"},
    {{"-pa", "onrestart"}, kErr + "onrestart 2\n"},
    {{"-xyz", "-hb", "5"}, kErr + "-hb 2\n"},
    {{"-hb"}, kErr + "-hb 1\n"},
    {{"-hb", "5", "-nice"}, kErr + "-nice 3\n"},
    {{"bogus"}, kErr + "bogus 1\n"},
    {{"-hb", "5", "extra"}, kErr + "extra 3\n"},
    {{"-hb", "fast"}, kErr + "-hb 1\n"},
    {{"-snk", "0123456789"}, kErr + "-snk 1\n"},
    {{"-snk", "0123456789abc"}, kErr + "-snk 1\n"},
    {{"-snk", "0123456789ag"}, kErr + "-snk 1\n"},
    {{"-snk", "01:23:45:67:89"}, kErr + "-snk 1\n"},
    {{"-hwtport", "0"}, kErr + "-hwtport 1\n"},
    {{"-hwtport", "65536"}, kErr + "-hwtport 1\n"},
    {{"-lpm", "x", "onrestart"}, kErr + "-lpm 1\n"},
};

// The nice value of a process (field 19 of /proc/PID/stat).
int nice_of(pid_t pid) {
  std::string stat = hvpd_test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19 && in >> field; i++) {
  }
  return std::stoi(field);
}

// A daemon at nice 19 gets next to no CPU on a loaded machine, and took
// longer than any deadline to start: for a positive increment this thread
// (whose value the child inherits) first lowers its own by as much, when
// allowed, so the daemon still moves by the increment but runs as usual.
class OwnNice {
 public:
  explicit OwnNice(int lower_by) {
    errno = 0;
    base_ = getpriority(PRIO_PROCESS, 0);
    if (lower_by > 0 && errno == 0) set_ = setpriority(PRIO_PROCESS, 0, std::max(base_ - lower_by, -20)) == 0;
  }
  ~OwnNice() {
    if (set_) setpriority(PRIO_PROCESS, 0, base_);
  }

 private:
  int base_ = 0;
  bool set_ = false;
};

std::string describe(const OptionCase& c) {
  std::string s = "hvpd";
  for (const auto& a : c.args) s += " " + a;
  return s;
}

TEST(HvpdOptions, OptionTable) {
  ASSERT_FALSE(hvpd_test::hvpd_binary().empty()) << "hvpd not built";
  for (const OptionCase& c : kCases) {
    SCOPED_TRACE(describe(c));
    TempRoot root;
    ASSERT_FALSE(root.dir().empty());
    const OwnNice own_nice(c.error.empty() ? c.nice_incr : 0);
    DaemonChild d(root, c.args);
    if (!c.error.empty()) {
      auto rc = d.wait(10s);
      ASSERT_TRUE(rc.has_value()) << "still running";
      EXPECT_EQ(*rc, 0);
      EXPECT_EQ(d.out(), c.error);
      // A parse error must not block the next start.
      EXPECT_EQ(root.prop("service.qlmr.bt.hvpd"), "0");
      EXPECT_EQ(root.prop("service.qlmr.bt.hvpd_pid"), "0");
      EXPECT_NE(d.log().find("hvpd terminating."), std::string::npos);
      continue;
    }
    ASSERT_TRUE(d.wait_started(30s)) << d.log();
    EXPECT_EQ(root.prop("service.qlmr.bt.hvpd"), "1");
    EXPECT_EQ(d.out(), c.out_extra);
    const std::string nice_line = "nice increment:" + std::to_string(c.nice_incr);
    EXPECT_TRUE(d.wait_log(nice_line, 30s)) << d.log();
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    EXPECT_EQ(nice_of(d.pid()), std::clamp(own + c.nice_incr, -20, 19));
    ASSERT_TRUE(d.signal(SIGTERM));
    auto rc = d.wait(30s);
    ASSERT_TRUE(rc.has_value()) << "SIGTERM did not end the daemon\n" << d.log();
    EXPECT_EQ(*rc, 0);
    EXPECT_EQ(root.prop("service.qlmr.bt.hvpd"), "0");
    EXPECT_EQ(root.prop("service.qlmr.bt.hvpd_pid"), "0");
    EXPECT_NE(d.log().find("### shutdown done ###"), std::string::npos);
  }
}

}  // namespace
