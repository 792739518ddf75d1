// The real daemon logs through the buffered writer: after SIGTERM every line
// is in the file, whole, in the order it was logged, and the shutdown's last
// line is the file's last line.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"

namespace {

using hvpd_test::DaemonChild;
using hvpd_test::TempRoot;
using namespace std::chrono_literals;

TEST(HvpdLogOrder, EveryLineIsThereInOrderAfterSigterm) {
  TempRoot root;
  ASSERT_FALSE(root.dir().empty());
  DaemonChild d(root, {});
  ASSERT_TRUE(d.wait_started(10s)) << d.log();
  ASSERT_TRUE(d.signal(SIGTERM));
  auto rc = d.wait(6s);
  ASSERT_TRUE(rc.has_value()) << d.log();
  EXPECT_EQ(*rc, 0);

  std::vector<std::string> lines;
  std::istringstream in(d.log());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("### shutdown done ###"), std::string::npos) << lines.back();

  // Whole lines only; within a thread the time stamps never go back. Some
  // adaptations' tags end in a colon of their own ("BTAPP_SC:").
  static const std::regex re(R"(^(\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) +\d+ +(\d+) [VDIWEF] (?:[^:]*:)+ .*$)");
  std::map<std::string, std::string> last_time;
  for (const std::string& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, re)) << "torn line: " << l;
    std::string& t = last_time[m[2]];
    EXPECT_LE(t, m[1].str()) << l;
    t = m[1];
  }

  // The start-up and shutdown lines in the order the daemon logs them.
  const char* order[] = {"HVPD starting...", "ksn_create_signal_handler() sigset", "rcvd_sig: 15",
                         "GKI_shutdown", "### shutdown done ###"};
  size_t at = 0;
  for (const char* want : order) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) at++;
    ASSERT_LT(at, lines.size()) << "\"" << want << "\" missing or out of order\n" << d.log();
  }
}

}  // namespace
