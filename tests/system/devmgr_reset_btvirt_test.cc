// The whole daemon brings an emulated controller up: the reset sequence runs
// on the wire in its order (btvirt answers the vendor commands with 0x01,
// which the sequence skips), the device manager reports device status 0, and
// the local address it holds is the one btvirt gave in its capture.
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
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::chown_tree;
namespace fs = std::filesystem;

TEST(DevmgrResetBtvirt, DaemonComesUpWithTheControllersAddress) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("devmgr_reset");
  ASSERT_EQ(error, "");
  fs::create_directories(node->path("/mnt/sdcard"));
  // Capture the HCI traffic; the device manager's traces at debug level
  // (by the trace properties, which win over the file).
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\n";
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "2";
  std::ofstream(node->path("/data/property/service.qlmr.bt.TRC_BTM")) << "5";
  chown_tree(node->root());
  ASSERT_EQ(hvp::test::open_pty_to_all(node), "");

  Process* d = hvp::test::spawn_hvpd(node, bin);
  ASSERT_NE(d, nullptr) << node->error();

  ASSERT_TRUE(hvp::test::wait_log(d, "btm: device status 0", 20s)) << d->log();
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d, node, &cap));

  // Read once the daemon has ended: every line it logged is in the file.
  const std::string log = d->log();
  const std::string tag = "btm: local address ";
  const size_t at = log.find(tag);
  ASSERT_NE(at, std::string::npos) << log;
  std::string held = log.substr(at + tag.size(), 17);
  for (char& c : held) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(log.find("btm: device status 1"), std::string::npos) << log;
  EXPECT_EQ(log.find("controller not usable"), std::string::npos) << log;

  std::string err;
  const auto addr_rows = hvp::test::capture_fields(cap, {"bthci_evt.bd_addr"},
                                                   "bthci_evt.opcode == 0x1009", &err);
  ASSERT_TRUE(err.empty()) << err;
  ASSERT_FALSE(addr_rows.empty()) << "no Read BD_ADDR answer in the capture";
  EXPECT_EQ(addr_rows.front().front(), held);

  // The commands of the sequence, in their order, among what was sent.
  const auto cmd_rows = hvp::test::capture_fields(cap, {"bthci_cmd.opcode"}, "bthci_cmd", &err);
  ASSERT_TRUE(err.empty()) << err;
  const std::vector<std::string> order = {"0x0c03", "0x1005", "0x0c33", "0x1001", "0x1009",
                                          "0xfc6e", "0x1003", "0xfc1d", "0xfc79"};
  size_t next = 0;
  std::string seen;
  for (const auto& row : cmd_rows) {
    if (row.empty()) continue;
    seen += row.front() + " ";
    if (next < order.size() && row.front() == order[next]) ++next;
  }
  EXPECT_EQ(next, order.size()) << "sent: " << seen;
}

}  // namespace
