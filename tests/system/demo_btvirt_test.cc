// The README's demonstration as scripts/run starts it: hvpd_demo brings up
// the daemon and an emulated peer device running a second daemon, and the
// session typed at its prompt (discover, bond with the PIN, devices, quit)
// prints what the README shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

namespace fs = std::filesystem;

TEST(DemoBtvirt, TheReadmeSessionWorks) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  const fs::path tree = fs::path(bin).parent_path().parent_path().parent_path();
  const std::string demo = (tree / "tests" / "support" / "hvpd_demo").string();
  const std::string ctl = (tree / "tools" / "hvpctl").string();
  ASSERT_TRUE(fs::exists(demo) && fs::exists(ctl));
  // Each line waits for the one before it to have had its effect.
  const std::string session =
      "sleep 1; echo discover; sleep 22; echo 'bond 00:AA:01:01:00:42'; sleep 4; echo 0000; sleep 8; "
      "echo devices; sleep 2; echo quit";
  const auto r = hvp::test::run_host(
      {"sh", "-c", "(" + session + ") | " + demo + " " + bin + " " + ctl + " 2>&1"}, std::chrono::seconds(120));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string& out = r.out;
  EXPECT_NE(out.find("the peer B (\"hvpd peer\") is 00:AA:01:01:00:42 and discoverable"), std::string::npos) << out;
  EXPECT_NE(out.find("00:AA:01:01:00:42 class 0x40020C rssi "), std::string::npos) << out;
  EXPECT_NE(out.find("name \"hvpd peer\""), std::string::npos) << out;
  EXPECT_NE(out.find("bonded 00:AA:01:01:00:42 key type "), std::string::npos) << out;
  EXPECT_NE(out.find("link up 00:AA:01:01:00:42"), std::string::npos) << out;
  EXPECT_NE(out.find("00:AA:01:01:00:42 class 0x40020C name \"hvpd peer\" bonded key type"), std::string::npos) << out;
}

}  // namespace
