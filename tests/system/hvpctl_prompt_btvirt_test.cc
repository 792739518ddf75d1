// hvpctl's prompt on a terminal, as a person uses it: completion of commands
// and of addresses the daemon reported, the history recalled with the arrow
// key and kept in its file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/terminal.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Sandbox;
namespace fs = std::filesystem;

// hvpctl on a pseudo-terminal in the daemon's network namespace.
class Terminal : public hvp::test::Terminal {
 public:
  Terminal(pid_t daemon, const std::string& ctl, const std::string& history)
      : hvp::test::Terminal({"nsenter", "-t", std::to_string(daemon), "-n", ctl},
                            {{"HVPCTL_HISTORY", history}, {"TERM", "xterm"}}) {}
};

TEST(HvpctlPrompt, CompletesCommandsAndAddressesAndKeepsItsHistory) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  Sandbox sbx("hvpctl-prompt");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* node = sbx.add_node();
  ASSERT_NE(node, nullptr) << sbx.error();
  hvp::test::CtlDaemon a;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(node, bin, ctl, "a", &a));
  const std::string history = node->path("/hvpctl_history");

  {
    Terminal t(a.d->pid(), ctl, history);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(t.wait("hvpctl> ")) << t.out();
    // A command completed from its first letters ("hel" alone is unknown).
    // Each line is typed once the prompt is back, as a person would.
    t.mark();
    t.type("hel\t\r");
    ASSERT_TRUE(t.wait("commands:")) << t.out();
    ASSERT_TRUE(t.wait("hvpctl> ")) << t.out();
    // The arrow key brings it back.
    t.mark();
    t.type("\033[A\r");
    ASSERT_TRUE(t.wait("commands:")) << t.out();
    ASSERT_TRUE(t.wait("hvpctl> ")) << t.out();
    // The daemon reports its address, printed above the prompt line, which
    // is drawn again; the address then completes: the rest of it is
    // written after what was typed.
    t.mark();
    t.type("info\r");
    ASSERT_TRUE(t.wait(a.addr)) << t.out();
    const size_t shown = t.out().rfind(a.addr);
    ASSERT_TRUE(t.wait("hvpctl> ", 2)) << t.out();
    ASSERT_NE(t.out().find("hvpctl> ", shown), std::string::npos) << "the prompt was not drawn again";
    t.mark();
    t.type("services " + a.addr.substr(0, 8) + "\t");
    ASSERT_TRUE(t.wait(a.addr.substr(8))) << t.out();
    t.type("\025quit\r");  // Ctrl-U clears the line
    EXPECT_EQ(t.exit_code(), 0) << t.out();
  }
  std::ifstream in(history);
  const std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(kept.find("help"), std::string::npos) << kept;
  EXPECT_NE(kept.find("info"), std::string::npos) << kept;
  EXPECT_EQ(fs::status(history).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  // A new prompt recalls the last session's commands.
  Terminal t2(a.d->pid(), ctl, history);
  ASSERT_TRUE(t2.ok());
  ASSERT_TRUE(t2.wait("hvpctl> ")) << t2.out();
  t2.type("\033[A\033[A\033[A\r");  // quit, info, then help
  ASSERT_TRUE(t2.wait("commands:")) << t2.out();
  t2.type("quit\r");
  EXPECT_EQ(t2.exit_code(), 0) << t2.out();
}

}  // namespace
