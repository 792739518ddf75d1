// A test fixture that gives every test its own HVPD_ROOT under /tmp and
// removes it afterwards.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/log.h"

namespace hvp::test {

class TempRootTest : public ::testing::Test {
 protected:
  // `prefix` names the folder: /tmp/PREFIX-XXXXXX.
  explicit TempRootTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("HVPD_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("HVPD_ROOT");
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string root_;

 private:
  std::string prefix_;
};

// The same, with the log written to root_/LOG_NAME (log_) during the test.
class LogTempRootTest : public TempRootTest {
 protected:
  LogTempRootTest(std::string prefix, std::string log_name)
      : TempRootTest(std::move(prefix)), log_name_(std::move(log_name)) {}
  void SetUp() override {
    TempRootTest::SetUp();
    if (HasFatalFailure()) return;
    log_ = root_ + "/" + log_name_;
    setenv("HVPD_LOG_FILE", log_.c_str(), 1);
    hvp_log_reopen();
  }
  void TearDown() override {
    unsetenv("HVPD_LOG_FILE");
    hvp_log_reopen();
    TempRootTest::TearDown();
  }
  std::string log_;

 private:
  std::string log_name_;
};

}  // namespace hvp::test
