// Vendor commands and the UART rate change over a real pty to the fake
// controller: wire bytes, the pty's speed on the host side, and what the
// controller would see at which rate.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <string>
#include <vector>

#include "runtime/hci/hci_vsc.h"
#include "runtime/hci/hciutil.h"
#include "runtime/hci/hcisu.h"
#include "runtime/hci/userial.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::bytes_of;
using hvp::test::eventually;
using hvp::test::milliseconds;
using hvp::test::ResultLog;
using hvp::test::VendorRig;
using Bytes = std::vector<uint8_t>;

ResultLog g_results;
void on_result(uint8_t r) { g_results.add(r); }

struct BaudCase {
  const char* name;
  uint8_t index;
  uint8_t answer;       // status of the controller's answer
  bool silent;          // no answer at all (command timeout)
  bool sent;            // the rate command reaches the wire
  Bytes params;         // its parameters
  int result;           // callback result
  uint32_t host_after;  // the host UART's rate afterwards
};
void PrintTo(const BaudCase& c, std::ostream* os) { *os << c.name; }

class BaudChange : public ::testing::TestWithParam<BaudCase> {};

TEST_P(BaudChange, ControllerFirstThenHost) {
  const BaudCase& c = GetParam();
  VendorRig rig;
  ASSERT_TRUE(rig.start()) << rig.fc().error();
  g_results.clear();
  if (c.silent) rig.vendor().set_silent(HCI_VSC_UPDATE_BAUDRATE);
  if (c.answer != 0) rig.vendor().set_status(HCI_VSC_UPDATE_BAUDRATE, c.answer);

  // As the bring-up and the 0x5002 request do: the change starts in the transport task.
  ASSERT_EQ(ksn_hcisu_update_baud_rate(c.index, 24000000, on_result), 1);
  auto res = g_results.wait(1, milliseconds(c.silent ? 12000 : 5000));
  ASSERT_EQ(res.size(), 1u) << rig.fc().describe();
  EXPECT_EQ(res[0], c.result);

  auto cmds = rig.fc().commands(HCI_VSC_UPDATE_BAUDRATE);
  if (c.sent) {
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(bytes_of(cmds[0].payload()), c.params);
  } else {
    EXPECT_TRUE(cmds.empty()) << rig.fc().describe();
  }
  EXPECT_TRUE(eventually([&] { return rig.fc().host_speed() == c.host_after; })) << rig.fc().host_speed();

  // The next command reaches the controller at the rate it is at.
  ASSERT_TRUE(rig.in_btu([] { btsnd_hcic_read_name(); }));
  ASSERT_TRUE(rig.fc().wait_command(0x0C14, milliseconds(3000)).has_value());
  EXPECT_EQ(rig.fc().speed_mismatches(), 0u) << rig.fc().describe();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaudChange,
    ::testing::Values(
        BaudCase{"ThreeMbit", USERIAL_BAUD_3M, 0, false, true, {0x00, 0x00, 0xC0, 0xC6, 0x2D, 0x00}, 0, 3000000},
        BaudCase{"Back115200", USERIAL_BAUD_115200, 0, false, true, {0x00, 0x00, 0x00, 0xC2, 0x01, 0x00}, 0, 115200},
        BaudCase{"FourMbit", USERIAL_BAUD_4M, 0, false, true, {0x00, 0x00, 0x00, 0x09, 0x3D, 0x00}, 0, 4000000},
        BaudCase{"RefusedByController", USERIAL_BAUD_921600, 0x12, false, true, {0x00, 0x00, 0x00, 0x10, 0x0E, 0x00},
                 1, 115200},
        // The host has no tty speed for 1.5 Mbit/s: the controller is never told.
        BaudCase{"NoHostSpeed", USERIAL_BAUD_1_5M, 0, false, false, {}, 1, 115200},
        BaudCase{"IndexOutOfTable", 16, 0, false, false, {}, 1, 115200},
        BaudCase{"NoAnswer", USERIAL_BAUD_921600, 0, true, true, {0x00, 0x00, 0x00, 0x10, 0x0E, 0x00}, 1, 115200}),
    [](const ::testing::TestParamInfo<BaudCase>& i) { return std::string(i.param.name); });

TEST(BaudChangeRefusal, BadIndexReturnsZeroWithoutCallback) {
  g_results.clear();
  // Refusals happen before anything is sent: no kernel needed.
  EXPECT_EQ(HCIUTIL_UpdateBaudRate(16, 0, on_result), 0);
  EXPECT_EQ(HCIUTIL_UpdateBaudRate(USERIAL_BAUD_2400, 0, on_result), 0);
  EXPECT_TRUE(g_results.get().empty());
}

// Wrapper encodings: what each puts on the wire (or refuses).
struct WrapperCase {
  const char* name;
  std::function<uint8_t()> call;
  uint8_t result;
  uint16_t opcode;  // 0: nothing may be sent
  Bytes params;
};

void vsc_cb(tBTM_VSC_CMPL*) {}

TEST(VendorWrappers, EncodeAndRespectLimits) {
  tQMX77XX_RF_REPROG_TABLE reprog{2, {0x1234, 0xABCD}};
  tQMX77XX_RF_REPROG_TABLE reprog_big{12, {}};
  tQMX77XX_RF_ATTEN_TABLE atten{2, 1, {0x0101, 0x0202, 0x0303}, {0x0A0B}};
  tQMX77XX_RF_ATTEN_TABLE atten_big{9, 0, {}, {}};
  const uint8_t addr[6] = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  Bytes ram(300);
  for (size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<uint8_t>(i);
  Bytes ram_params{0x00, 0x5D, 0x08, 0x00};
  ram_params.insert(ram_params.end(), ram.begin(), ram.begin() + 251);

  const std::vector<WrapperCase> cases = {
      {"clock 0 sent as 1", [] { return QMX77XX_write_uart_clock_setting(0, vsc_cb); }, 1, 0xFC45, {0x01}},
      {"clock 3 sent as 1", [] { return QMX77XX_write_uart_clock_setting(3, vsc_cb); }, 1, 0xFC45, {0x01}},
      {"clock 2", [] { return QMX77XX_write_uart_clock_setting(2, nullptr); }, 0, 0xFC45, {0x02}},
      {"bd addr as given", [&] { return QMX77XX_set_bd_addr(addr, vsc_cb); }, 1, 0xFC01, Bytes(addr, addr + 6)},
      {"no features", [] { return ksn_vsc_write_local_features(nullptr, vsc_cb); }, 5, 0, {}},
      {"peek armmem", [] { return ksn_vsc_super_peek_armmem(0x00201234, vsc_cb); }, 1, 0xFC0A,
       {0x04, 0x34, 0x12, 0x20, 0x00}},
      {"poke bluerf", [] { return ksn_vsc_super_poke_bluerf(0x21, 0x7F, vsc_cb); }, 1, 0xFC0A, {0x02, 0x21, 0x7F}},
      {"key size", [] { return QMX77XX_set_encryption_key_size(0x0010, vsc_cb); }, 1, 0xFC16, {0x10, 0x00}},
      {"reprog table", [&] { return QMX77XX_write_rf_reprogramming_table(&reprog, vsc_cb); }, 1, 0xFC3C,
       {0x02, 0x34, 0x12, 0xCD, 0xAB}},
      {"reprog over 11", [&] { return QMX77XX_write_rf_reprogramming_table(&reprog_big, vsc_cb); }, 5, 0, {}},
      {"atten table", [&] { return QMX77XX_write_rf_attenuation_table(&atten, vsc_cb); }, 1, 0xFC43,
       {0x02, 0x01, 0x01, 0x01, 0x02, 0x02, 0x0B, 0x0A}},
      {"atten over 8", [&] { return QMX77XX_write_rf_attenuation_table(&atten_big, vsc_cb); }, 5, 0, {}},
      {"write ram cut at 251", [&] { return ksn_vsc_write_ram(0x85D00, 300, ram.data(), vsc_cb); }, 1, 0xFC4C,
       ram_params},
      {"read ram", [] { return ksn_vsc_read_ram(0x85D00, 16, vsc_cb); }, 1, 0xFC4D, {0x00, 0x5D, 0x08, 0x00, 0x10}},
      {"pcm mute", [] { return QMX77XX_set_pcm_mute(TRUE, FALSE); }, 0, 0xFC5E, {0x01}},
  };

  VendorRig rig;
  ASSERT_TRUE(rig.start()) << rig.fc().error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = rig.fc().received_count();
    uint8_t got = 0xFF;
    ASSERT_TRUE(rig.in_btu([&] { got = c.call(); }));
    EXPECT_EQ(got, c.result);
    if (c.opcode == 0) {
      rig.fc().wait_idle(milliseconds(200));
      EXPECT_EQ(rig.fc().received_count(), before);
      continue;
    }
    auto p = rig.fc().wait_received([&](const hvp::test::FakePacket&) { return true; }, milliseconds(3000),
                                    before + 1);
    ASSERT_TRUE(p.has_value()) << rig.fc().describe();
    EXPECT_EQ(p->opcode(), c.opcode);
    EXPECT_EQ(bytes_of(p->payload()), c.params);
    // Let its answer free the command window for the next case.
    ASSERT_TRUE(rig.fc().wait_idle(milliseconds(2000)));
  }
}

}  // namespace
