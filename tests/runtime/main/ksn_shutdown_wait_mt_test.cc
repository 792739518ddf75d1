// The shutdown's wait for the profile layer: whole seconds, at most the bound
// it is given, and over as soon as the layer reports disabled.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/main/ksn_main.h"

namespace {

using namespace std::chrono_literals;

struct WaitCase {
  const char* name;
  int max_secs;
  // -1: never reports; 0: reported before the wait; else mid-second, as far
  // from the wait's checks as a loaded machine's late wake-ups need.
  int report_after_ms;
  int slept;
};

class ShutdownWait : public ::testing::TestWithParam<WaitCase> {
 protected:
  void TearDown() override { ksn_bta_disabled.store(0); }
};

TEST_P(ShutdownWait, EndsAtTheReportOrTheBound) {
  const WaitCase& c = GetParam();
  ksn_bta_disabled.store(c.report_after_ms == 0 ? 1 : 0);
  std::thread reporter;
  if (c.report_after_ms > 0) {
    reporter = std::thread([ms = c.report_after_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ksn_bta_disabled.store(1);
    });
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ksn_wait_bta_disabled(c.max_secs), c.slept);
  const auto took = std::chrono::steady_clock::now() - t0;
  if (reporter.joinable()) reporter.join();
  EXPECT_GE(took, std::chrono::milliseconds(c.slept * 1000 - 50));
  EXPECT_LT(took, std::chrono::milliseconds(c.slept * 1000 + 900));
}

INSTANTIATE_TEST_SUITE_P(Cases, ShutdownWait,
                         ::testing::Values(WaitCase{"NeverReportsThreeLinks", 4, -1, 4},
                                           WaitCase{"ReportsDuringTheSecondSecond", 4, 1500, 2},
                                           WaitCase{"AlreadyReported", 4, 0, 0},
                                           WaitCase{"NoLinksNeverReports", 1, -1, 1}),
                         [](const ::testing::TestParamInfo<WaitCase>& i) { return std::string(i.param.name); });

}  // namespace
