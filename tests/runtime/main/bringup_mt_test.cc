// The bring-up chain after HCI_Reset, run by the real protocol task and
// device manager over a pty to the fake controller: baud change (the pty's
// speed moves, the controller is never talked to at the wrong rate), the
// patch file chosen by the controller's name and downloaded, the second baud
// change after the patch restarted the controller, and the local address.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "runtime/hci/hci_vsc.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "runtime/main/ksn_bringup.h"
#include "runtime/main/ksn_main.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::bytes_of;
using hvp::test::FakePacket;
using hvp::test::hcd_records;
using hvp::test::milliseconds;
using hvp::test::VendorRig;
using Bytes = std::vector<uint8_t>;

// The reset has to be command 0 of a run, so the positions checked elsewhere count from it: index
// 1 means directly after the reset.
constexpr uint16_t kReset = 0x0C03;
constexpr uint16_t kReadName = 0x0C14;
constexpr uint16_t kReadBufSize = 0x1005;  // the device manager goes on: the chain has ended

// Builds patch file contents as three back-to-back records: opcode 0xFC4C low byte first, a length
// byte, a four-byte little-endian address, then n data bytes. The addresses run on without gaps:
// 0x85D00 for 33 bytes, 0x85D21 for 251, 0x85E1C for 5. There is no launch record at the end.
Bytes hcd_patch(unsigned seed) {
  std::mt19937 rng(seed);
  Bytes f;
  uint32_t addr = 0x85D00;
  for (size_t n : {33u, 251u, 5u}) {
    // The length counts the four address bytes as well as the data, so n = 251 gives 255, the
    // largest value the byte can hold.
    f.insert(f.end(), {0x4C, 0xFC, static_cast<uint8_t>(4 + n), static_cast<uint8_t>(addr),
                       static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr >> 16), 0x00});
    // The C++ standard fixes the output of mt19937, so a seed gives the same bytes on each run,
    // and different seeds give files that can be told apart on the wire.
    for (size_t i = 0; i < n; ++i) f.push_back(static_cast<uint8_t>(rng()));
    addr += static_cast<uint32_t>(n);
  }
  return f;
}
// A record in the same layout with opcode 0xFC4E, length 4 and address 0xFFFFFFFF. hcd_patch
// leaves it out of the file, so tests that compare a whole download append it to what they expect.
const Bytes kLaunch{0x4E, 0xFC, 0x04, 0xFF, 0xFF, 0xFF, 0xFF};

// Expected parameters of the rate command: two zero bytes, then the rate as 32 bits, low byte
// first. 3000000 is 0x2DC6C0 and gives 00 00 C0 C6 2D 00.
Bytes rate_params(uint32_t bps) {
  return {0x00, 0x00, static_cast<uint8_t>(bps), static_cast<uint8_t>(bps >> 8), static_cast<uint8_t>(bps >> 16),
          static_cast<uint8_t>(bps >> 24)};
}

// The commands the controller received, in order.
std::vector<FakePacket> commands(const std::vector<FakePacket>& all) {
  std::vector<FakePacket> out;
  for (const auto& p : all)
    if (p.to_controller && p.type == hvp::test::h4::kCommand) out.push_back(p);
  return out;
}
// Index of the nth (0-based) command with opcode, or -1.
int index_of(const std::vector<FakePacket>& cmds, uint16_t opcode, int nth = 0) {
  // The && makes nth count down only on a matching opcode. With nth = 1 the first match compares 1
  // with 0 and leaves nth at 0, and the second match returns its index.
  for (size_t i = 0; i < cmds.size(); ++i)
    if (cmds[i].opcode() == opcode && nth-- == 0) return static_cast<int>(i);
  return -1;
}
size_t count_of(const std::vector<FakePacket>& cmds, uint16_t opcode) {
  return static_cast<size_t>(
      std::count_if(cmds.begin(), cmds.end(), [&](const FakePacket& p) { return p.opcode() == opcode; }));
}

struct File {
  std::string path;
  Bytes content;
};

// The defaults describe a start from the off state at 921600 with no patch file, no override path
// and an all-zero address, so a case sets only what differs. AfterReset calls check without
// testing it, and calling an empty std::function throws, so each case must set one.
struct ChainCase {
  const char* name = "";
  std::string chip = "ABC123";
  uint32_t baud = 921600;
  std::vector<File> files{};
  std::string pf{};
  BD_ADDR addr = {0, 0, 0, 0, 0, 0};
  uint8_t appl_state = KSN_APPL_STATE_OFF;
  // Applied before the rig starts, so a changed answer is in place before the first command.
  std::function<void(hvp::test::FakeVendor&)> tweak{};
  uint32_t final_speed = 921600;
  std::function<void(const std::vector<FakePacket>& cmds)> check{};
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class Chain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(Chain, AfterReset) {
  const ChainCase& c = GetParam();
  hvp::test::FakeControllerOptions opt;
  opt.name = c.chip;
  VendorRig rig(opt);
  for (const auto& f : c.files) ASSERT_TRUE(rig.write_file(f.path, f.content));
  // The configuration is global and outlives a case, and a run may change it (see
  // UnsupportedBaudGoesOn), so it is cleared before the fields of this case go in.
  ksn_appl_cfg = tKSN_APPL_CFG{};
  ksn_appl_cfg.baudrate = c.baud;
  std::snprintf(ksn_appl_cfg.patchfile, sizeof ksn_appl_cfg.patchfile, "%s", c.pf.c_str());
  std::copy(std::begin(c.addr), std::end(c.addr), ksn_appl_cfg.local_addr);
  ksn_appl_cb.state = c.appl_state;
  if (c.tweak) c.tweak(rig.vendor());
  ASSERT_TRUE(rig.start()) << rig.fc().error();
  // Both calls run in the protocol task, and the bring-up is registered before the reset that it
  // follows.
  ASSERT_TRUE(rig.in_btu([] {
    ksn_bringup_register();
    BTM_DeviceReset(nullptr);
  }));

  // This command marks the end of the chain, so what the checks count is complete once it has
  // arrived.
  auto done = rig.fc().wait_command(kReadBufSize, milliseconds(20000));
  ASSERT_TRUE(done.has_value()) << "the chain did not end in BTM_ContinueReset\n" << rig.fc().describe();
  EXPECT_TRUE(hvp::test::eventually([&] { return rig.fc().host_speed() == c.final_speed; }))
      << rig.fc().host_speed();
  EXPECT_EQ(rig.fc().speed_mismatches(), 0u) << rig.fc().describe();
  // A round trip through the protocol task orders what it wrote before this thread reads it.
  ASSERT_TRUE(rig.in_btu([] {}));
  const auto cmds = commands(rig.fc().packets());
  ASSERT_EQ(index_of(cmds, kReset), 0);
  // An ASSERT inside check returns from the lambda only, so the rig is still stopped and the
  // application state still restored after a failed check.
  c.check(cmds);
  rig.stop();
  ksn_appl_cb.state = KSN_APPL_STATE_OFF;
}

// Each file gets its own seed, so the downloaded bytes show which one was picked.
const Bytes kNamed = hcd_patch(1);
const Bytes kOtherCase = hcd_patch(2);
const Bytes kDefault = hcd_patch(3);

std::vector<ChainCase> chain_cases() {
  std::vector<ChainCase> v;
  {
    ChainCase c;
    c.name = "ThreeMbitPatchByName";
    c.baud = 3000000;
    c.final_speed = 3000000;
    // Three candidates exist at once: one that starts with the exact controller name, one that
    // differs in letter case, and the default. Only the first may be downloaded.
    c.files = {{"/system/bin/ABC123_v2.hcd", kNamed}, {"/system/bin/abc123.hcd", kOtherCase},
               {"/system/bin/patchfile.hcd", kDefault}};
    c.check = [](const std::vector<FakePacket>& cmds) {
      EXPECT_EQ(count_of(cmds, HCI_VSC_WRITE_UART_CLOCK_SETTING), 0u);
      ASSERT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 2u);
      // Indexing is fine here because the count asserted above rules out -1.
      EXPECT_EQ(bytes_of(cmds[index_of(cmds, HCI_VSC_UPDATE_BAUDRATE)].payload()), rate_params(3000000));
      // baud, name, patch, baud again (the patch restarted the controller), then on.
      const int b1 = index_of(cmds, HCI_VSC_UPDATE_BAUDRATE), name = index_of(cmds, kReadName),
                md = index_of(cmds, HCI_VSC_DOWNLOAD_MINIDRV), launch = index_of(cmds, HCI_VSC_LAUNCH_RAM),
                b2 = index_of(cmds, HCI_VSC_UPDATE_BAUDRATE, 1), end = index_of(cmds, kReadBufSize);
      // index_of gives -1 for a missing command, which breaks the chain of comparisons, so this
      // checks presence as well as order.
      EXPECT_TRUE(b1 < name && name < md && md < launch && launch < b2 && b2 < end);
      Bytes want = kNamed;
      want.insert(want.end(), kLaunch.begin(), kLaunch.end());
      EXPECT_EQ(hcd_records(cmds), want) << "not the file named after the controller";
      // The configured address is all zeros here, and then no address command is expected.
      EXPECT_EQ(count_of(cmds, HCI_VSC_WRITE_BD_ADDR), 0u);
    };
    v.push_back(c);
  }
  {
    ChainCase c;
    c.name = "FourMbitClockFirst";
    c.baud = 4000000;
    c.final_speed = 4000000;
    c.check = [](const std::vector<FakePacket>& cmds) {
      const int clk = index_of(cmds, HCI_VSC_WRITE_UART_CLOCK_SETTING), b1 = index_of(cmds, HCI_VSC_UPDATE_BAUDRATE);
      // A missing command would give -1, which must not be used as an index below, hence ASSERT
      // and not EXPECT.
      ASSERT_GE(clk, 0);
      ASSERT_GE(b1, 0);
      EXPECT_LT(clk, b1);
      EXPECT_EQ(bytes_of(cmds[clk].payload()), Bytes{0x01});
      EXPECT_EQ(bytes_of(cmds[b1].payload()), rate_params(4000000));
      // No patch file anywhere: no download, one baud change.
      EXPECT_EQ(count_of(cmds, HCI_VSC_DOWNLOAD_MINIDRV), 0u);
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 1u);
    };
    v.push_back(c);
  }
  {
    ChainCase c;
    c.name = "NoBaudChange";
    c.baud = 0;
    c.final_speed = 115200;
    c.check = [](const std::vector<FakePacket>& cmds) {
      EXPECT_EQ(index_of(cmds, kReadName), 1) << "the name read must follow the reset directly";
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 0u);
    };
    v.push_back(c);
  }
  {
    ChainCase c;
    c.name = "UnsupportedBaudGoesOn";
    c.baud = 123456;
    c.final_speed = 115200;
    c.check = [](const std::vector<FakePacket>& cmds) {
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 0u);
      // The chain is expected to zero the configured rate when it cannot use it. The global still
      // holds the value of this run, since the next case clears it only at its start.
      EXPECT_EQ(ksn_appl_cfg.baudrate, 0u);
    };
    v.push_back(c);
  }
  {
    // 1.5 Mbit/s has no tty speed here: refused before the controller hears of it.
    ChainCase c;
    c.name = "NoHostSpeedGoesOn";
    c.baud = 1500000;
    c.final_speed = 115200;
    c.files = {{"/system/bin/ABC123.hcd", kNamed}};
    c.check = [](const std::vector<FakePacket>& cmds) {
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 0u);
      // Greater than 0 means both found and after the reset.
      EXPECT_GT(index_of(cmds, kReadName), 0);
      // A refused rate must not end the chain: the patch is still downloaded, at 115200.
      EXPECT_EQ(count_of(cmds, HCI_VSC_LAUNCH_RAM), 1u);
    };
    v.push_back(c);
  }
  {
    ChainCase c;
    c.name = "MissingOverrideSkipsDownload";
    // This path is never written to the tree, while the default file and the one named after the
    // controller both exist, so a fallback would show up as a download.
    c.pf = "/system/bin/missing.hcd";
    c.files = {{"/system/bin/patchfile.hcd", kDefault}, {"/system/bin/ABC123.hcd", kNamed}};
    c.check = [](const std::vector<FakePacket>& cmds) {
      EXPECT_EQ(count_of(cmds, HCI_VSC_DOWNLOAD_MINIDRV), 0u) << "fell back to another file";
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 1u);
    };
    v.push_back(c);
  }
  {
    ChainCase c;
    c.name = "OtherCaseOnlyUsesDefault";
    // abc123 differs from the controller name ABC123 only in case, so it must not match and the
    // default file is used.
    c.files = {{"/system/bin/abc123.hcd", kOtherCase}, {"/system/bin/patchfile.hcd", kDefault}};
    c.check = [](const std::vector<FakePacket>& cmds) {
      Bytes want = kDefault;
      want.insert(want.end(), kLaunch.begin(), kLaunch.end());
      EXPECT_EQ(hcd_records(cmds), want);
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 2u);
    };
    v.push_back(c);
  }
  {
    ChainCase c;
    c.name = "FailedDownloadNoSecondBaud";
    c.files = {{"/system/bin/ABC123.hcd", kNamed}};
    c.addr[0] = 0x00, c.addr[1] = 0x11, c.addr[2] = 0x22, c.addr[3] = 0x33, c.addr[4] = 0x44, c.addr[5] = 0x55;
    // The launch command is still sent but answered with status 0x01, so the download counts as
    // failed and the second baud change must not follow.
    c.tweak = [](hvp::test::FakeVendor& fv) { fv.set_status(HCI_VSC_LAUNCH_RAM, 0x01); };
    c.check = [](const std::vector<FakePacket>& cmds) {
      EXPECT_EQ(count_of(cmds, HCI_VSC_LAUNCH_RAM), 1u);
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 1u);
      // The address step still runs, with the address byte-reversed.
      const int a = index_of(cmds, HCI_VSC_WRITE_BD_ADDR);
      ASSERT_GE(a, 0);
      EXPECT_EQ(bytes_of(cmds[a].payload()), (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
      EXPECT_LT(a, index_of(cmds, kReadBufSize));
    };
    v.push_back(c);
  }
  {
    ChainCase c;
    c.name = "NotFromOffContinuesAtOnce";
    c.appl_state = KSN_APPL_STATE_ALL;
    c.final_speed = 115200;
    // The patch file is present and the default 921600 is configured, so the absence of both steps
    // comes from the application state alone.
    c.files = {{"/system/bin/ABC123.hcd", kNamed}};
    c.check = [](const std::vector<FakePacket>& cmds) {
      EXPECT_EQ(index_of(cmds, kReadBufSize), 1);
      EXPECT_EQ(count_of(cmds, HCI_VSC_UPDATE_BAUDRATE), 0u);
      EXPECT_EQ(count_of(cmds, HCI_VSC_DOWNLOAD_MINIDRV), 0u);
    };
    v.push_back(c);
  }
  return v;
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// so case names have to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, Chain, ::testing::ValuesIn(chain_cases()),
                         [](const ::testing::TestParamInfo<ChainCase>& i) { return std::string(i.param.name); });

TEST(InteropTables, PrefixLookups) {
  struct Case {
    BD_ADDR a;
    uint8_t slave, auth;
  };
  // The lookups go by the first three address bytes. 00:0E:9F is in both tables, the next two
  // prefixes only in the slave one. 00:0E:9E misses by one in the last prefix byte, and 9F:0E:00
  // is the first prefix reversed, which catches a comparison in the wrong byte order.
  const Case cases[] = {
      {{0x00, 0x0E, 0x9F, 0x12, 0x34, 0x56}, 1, 1}, {{0x00, 0x02, 0xC7, 0x00, 0x00, 0x00}, 1, 0},
      {{0x00, 0x1D, 0x82, 0xFF, 0xFF, 0xFF}, 1, 0}, {{0x00, 0x0E, 0x9E, 0x12, 0x34, 0x56}, 0, 0},
      {{0x9F, 0x0E, 0x00, 0x00, 0x00, 0x00}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ksn_main_slave_exception(c.a), c.slave);
    EXPECT_EQ(ksn_main_auth_write_exception(c.a), c.auth);
  }
}

}  // namespace
