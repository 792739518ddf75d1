// The whole daemon brings its controller up through the bring-up chain: the
// scripted controller (between the daemon's serial line and btvirt) answers
// the vendor commands; the daemon raises the line to 3 Mbit/s, downloads the
// patch file named after the controller, raises the line again after the
// patch restarted the controller, programs its configured address, and the
// device manager then reports the device up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/fake_controller.h"
#include "tests/support/fake_vendor.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::FakeController;
using hvp::test::FakePacket;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::chown_tree;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Builds three back-to-back records, each a little-endian opcode 0xFC4C, a length byte, a
// four-byte little-endian address and n data bytes. The length counts the address too, so n = 251
// gives 255, the largest value the byte can hold. Addresses run on without gaps: 0x85D00, 0x85D78,
// 0x85E73. The same seed gives the same bytes, and no launch record is added at the end.
Bytes hcd_patch(unsigned seed) {
  std::mt19937 rng(seed);
  Bytes f;
  uint32_t addr = 0x85D00;
  for (size_t n : {120u, 251u, 9u}) {
    f.insert(f.end(), {0x4C, 0xFC, static_cast<uint8_t>(4 + n), static_cast<uint8_t>(addr),
                       static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr >> 16), 0x00});
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(rng()));
    addr += static_cast<uint32_t>(n);
  }
  return f;
}

void write_bytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Bytes bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Returns the position of the match numbered nth, counting from 0, or -1 if there are too few. The
// && leaves nth alone on entries that don't match, so only matches count down.
int index_of(const std::vector<uint16_t>& ops, uint16_t op, int nth = 0) {
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i] == op && nth-- == 0) return static_cast<int>(i);
  return -1;
}

TEST(BringupDaemon, PatchBaudAndAddressThenDeviceUp) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  auto [bin, sbx, node, error] = hvp::test::daemon_node("bringup_daemon", {.controller = false});
  ASSERT_EQ(error, "");
  fs::create_directories(node->path("/mnt/sdcard"));
  fs::create_directories(node->path("/system/bin"));
  std::ofstream(node->path("/etc/bluetooth/qmx_cust.conf")) << "bt.btsnoop=enable\nbt.trace=TRC_BTM:5\n";
  std::ofstream(node->path("/data/property/service.qlmr.bt.mac")) << "001A2B3C4D5E";
  const Bytes patch = hcd_patch(7);
  write_bytes(node->path("/system/bin/QMX7731B1_v3.hcd"), patch);
  // Each candidate file has its own seed, so the byte comparison further down tells which one was
  // sent.
  write_bytes(node->path("/system/bin/qmx7731b1.hcd"), hcd_patch(8));    // other case: not taken
  write_bytes(node->path("/system/bin/patchfile.hcd"), hcd_patch(9));    // the default: not taken
  chown_tree(node->root());

  FakeController fc(hvp::test::fake_line(*sbx, node));
  ASSERT_TRUE(fc.ok()) << fc.error();
  hvp::test::FakeVendor vendor(fc);
  // One status byte, left at 0 for success, then the 248-byte name field, zero-padded after the
  // name. The answer has to be registered before the daemon is spawned, as the patch file is
  // chosen by this name.
  Bytes name(1 + 248, 0);
  const std::string chip = "QMX7731B1";
  std::copy(chip.begin(), chip.end(), name.begin() + 1);
  fc.on(0x0C14, {hvp::test::complete(name)});

  Process* d = hvp::test::spawn_hvpd(node, bin, {"-hb", "3000000"});
  ASSERT_NE(d, nullptr) << node->error();
  ASSERT_TRUE(hvp::test::wait_log(d, "btm: device status 0", 30s))
      << d->log() << fc.describe();

  const auto all = fc.packets();
  std::vector<uint16_t> ops;
  std::vector<FakePacket> cmds;
  for (const auto& p : all) {
    if (!p.to_controller || p.type != hvp::test::h4::kCommand) continue;
    // Both vectors grow together, so an index found in ops also selects the packet in cmds.
    ops.push_back(p.opcode());
    cmds.push_back(p);
  }
  const int reset = index_of(ops, 0x0C03), baud1 = index_of(ops, 0xFC18), name_rd = index_of(ops, 0x0C14),
            minidrv = index_of(ops, 0xFC2E), launch = index_of(ops, 0xFC4E), baud2 = index_of(ops, 0xFC18, 1),
            bdaddr = index_of(ops, 0xFC01), bufsize = index_of(ops, 0x1005);
  // A missing command has index -1, so reset >= 0 and the strict ordering together also prove that
  // every step was sent.
  EXPECT_TRUE(reset >= 0 && reset < baud1 && baud1 < name_rd && name_rd < minidrv && minidrv < launch &&
              launch < baud2 && baud2 < bdaddr && bdaddr < bufsize)
      << fc.describe(80);
  // The check above doesn't stop the test, so the indexes are guarded before use. A second 0xFC18
  // implies a first, which covers baud1 as well.
  ASSERT_GE(baud2, 0);
  // Two zero bytes, then the rate in little-endian order: 3000000 is 0x002DC6C0, sent as C0 C6 2D
  // 00.
  const Bytes rate3m{0x00, 0x00, 0xC0, 0xC6, 0x2D, 0x00};
  EXPECT_EQ(bytes_of(cmds[baud1].payload()), rate3m);
  EXPECT_EQ(bytes_of(cmds[baud2].payload()), rate3m);
  ASSERT_GE(bdaddr, 0);
  // The address goes out lowest byte first, the reverse of the text in the property file.
  EXPECT_EQ(bytes_of(cmds[bdaddr].payload()), (Bytes{0x5E, 0x4D, 0x3C, 0x2B, 0x1A, 0x00}));
  Bytes want = patch;
  // The file ends without a launch record, so the launch command with address 0xFFFFFFFF is
  // expected after its contents.
  want.insert(want.end(), {0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(hvp::test::hcd_records(all), want) << "not the patch named after the controller";
  EXPECT_EQ(fc.host_speed(), 3000000u);
  EXPECT_EQ(fc.speed_mismatches(), 0u) << fc.describe(80);
  EXPECT_TRUE(hvp::test::wait_log(d, "Found patchfile: /system/bin/QMX7731B1_v3.hcd", 5s)) << d->log();

  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_and_check_capture(d, node, &cap));
}

}  // namespace
