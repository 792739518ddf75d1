// A FIFO planted where the daemon reads a file (the patch file, a property
// file) must neither hold start-up nor the protocol task: it is refused with
// a clear log line, the controller still comes up, and SIGTERM ends the
// daemon with its status marks cleared.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::Sandbox;
using hvpd_test::read_file;
namespace fs = std::filesystem;

struct FifoCase {
  const char* name;
  const char* path;  // under the node's root
  const char* log;   // the refusal
};

TEST(FifoFiles, RefusedInEveryReadPositionAndSigtermStillEnds) {
  if (!Sandbox::unavailable_reason().empty()) GTEST_SKIP() << Sandbox::unavailable_reason();
  const std::string bin = hvpd_test::hvpd_binary();
  ASSERT_FALSE(bin.empty()) << "hvpd not built";
  const FifoCase cases[] = {
      {"patch file", "/system/bin/patchfile.hcd", "patchfile /system/bin/patchfile.hcd is not a regular file, refused"},
      {"status property read at start-up", "/data/property/service.qlmr.bt.hvpd",
       "property service.qlmr.bt.hvpd: not a regular file, ignored"},
      {"address property", "/data/property/persist.service.qlmr.bt.mac",
       "property persist.service.qlmr.bt.mac: not a regular file, ignored"},
  };
  for (const FifoCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sbx("fifo_files");
    ASSERT_TRUE(sbx.ok()) << sbx.error();
    Node* node = sbx.add_node();
    ASSERT_NE(node, nullptr) << sbx.error();
    const std::string fifo = node->path(c.path);
    fs::create_directories(fs::path(fifo).parent_path());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << fifo;
    fs::create_directories(node->path("/etc/bluetooth"));
    std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.trace=TRC_BTM:5\n";
    hvp::test::chown_tree(node->root());
    ASSERT_EQ(hvp::test::open_pty_to_all(node), "");

    Process* d = hvp::test::spawn_hvpd(node, bin);
    ASSERT_NE(d, nullptr) << node->error();
    EXPECT_TRUE(hvp::test::wait_log(d, c.log, 20s)) << d->log();
    EXPECT_TRUE(hvp::test::wait_log(d, "btm: device status 0", 20s)) << d->log();
    ASSERT_TRUE(d->signal(SIGTERM));
    const auto rc = d->wait(hvp::test::kExitLimit);
    ASSERT_TRUE(rc.has_value()) << "still running after SIGTERM\n" << d->log();
    EXPECT_EQ(*rc, 0) << d->log();
    auto prop = [&](const std::string& k) { return read_file(node->path("/data/property/" + k)); };
    EXPECT_EQ(prop("service.qlmr.bt.hvpd"), "0");
    EXPECT_EQ(prop("service.qlmr.bt.hvpd_pid"), "0");
  }
}

}  // namespace
