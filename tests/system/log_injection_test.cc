// A controller's strings reach log lines escaped: a local name holding a
// newline and a forged line layout cannot start a line of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::Node;
using hvp::test::Process;
namespace fs = std::filesystem;

// A scripted controller answers the name query with the hostile text. The daemon runs until that
// text is logged, then stops, and its log is checked line by line.
TEST(LogInjection, ControllerNameWithNewlineCannotForgeALine) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("log_injection", {.controller = false});
  ASSERT_EQ(error, "");
  fs::create_directories(node->path("/system/bin"));
  hvp::test::chown_tree(node->root());

  FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  const std::string forged = "QMX\n01-01 00:00:00.000     1     1 E HVPD: FORGED";
  // Zero status byte, then the fixed 248-byte name field; the zeros left after the text end the
  // name.
  std::vector<uint8_t> name(1 + 248, 0);
  std::copy(forged.begin(), forged.end(), name.begin() + 1);
  // Set before the daemon is spawned, so its first Read Local Name (0x0C14) already gets this
  // reply.
  fc.on(0x0C14, {hvp::test::complete(name)});

  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(hvp::test::wait_log(d, "FORGED", 20s))
      << "the name was never logged\n" << d->log();
  ASSERT_TRUE(d->signal(SIGTERM));
  ASSERT_TRUE(d->wait(hvp::test::kExitLimit).has_value()) << d->log();

  std::istringstream in(d->log());
  std::string line;
  int seen = 0;
  while (std::getline(in, line)) {
    const size_t at = line.find("FORGED");
    if (at == std::string::npos) continue;
    seen++;
    // With position 0, rfind matches only at the line's start, where a raw newline would have put
    // the stamp.
    EXPECT_EQ(line.rfind("01-01 00:00:00.000", 0), std::string::npos) << "forged line: " << line;
    // Backslash and n as two characters, with both halves on one line.
    EXPECT_NE(line.find("QMX\\n01-01"), std::string::npos) << line;
  }
  // Without a matching line the loop would check nothing and pass.
  EXPECT_GT(seen, 0);
}

}  // namespace
