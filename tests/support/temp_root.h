// A test fixture that gives every test its own HVPD_ROOT under /tmp and
// removes it afterwards.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>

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

}  // namespace hvp::test
