// The HID adaptation and its call-outs over the module, the HID host
// protocol and the HCI edge: the kernel HID device is a FIFO (or a
// character device that refuses the descriptor) under HVPD_ROOT, and the
// test reads the uhid events that arrive there; the framework's commands are
// fed to the adaptation as the bridge would.
#include "tests/profiles/hh/hh_sys_fake.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "adaptation/bta_co/bta_hh_co.h"
#include "adaptation/btapp/btapp_hh.h"
#include "tests/hid/hid_test_env.h"
#include "tests/support/uhid_reader.h"

namespace {

using hidtest::kPeer;
using hvp::test::Bytes;
using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::ToHex;
using hhtest::Pump;
using Strs = std::vector<std::string>;

const Bytes kDscp = {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0xC0};

class BtappHh : public hidtest::HidTest {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/hvpd-hh-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    setenv("HVPD_ROOT", root_.c_str(), 1);
    ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0700), 0);
    HidTest::SetUp();
    HID_HostDeregister();
    hhtest::g_msgs.clear();
    std::memset(&btapp_hh_cb, 0, sizeof btapp_hh_cb);
    for (tBTAPP_HH_DEV& d : btapp_hh_cb.devices) d.fd = -1;
    bta_hh_co_install(&bta_hh_co_if_tbl);
    btapp_hh_on_rx_ctrl(0, HVPIF_HH_ENABLE, nullptr, 0);
    Pump();
  }
  void TearDown() override {
    btapp_hh_on_rx_ctrl(0, HVPIF_HH_DISABLE, nullptr, 0);
    Pump();
    Out();
    PeerAnswersDisconnects();
    Pump();
    bta_hh_co_install(nullptr);
    for (BT_HDR* p : hhtest::g_msgs) GKI_freebuf(p);
    hhtest::g_msgs.clear();
    for (tBTAPP_HH_DEV& d : btapp_hh_cb.devices) {
      if (d.fd >= 0) close(d.fd);
    }
    if (reader_ >= 0) close(reader_);
    HidTest::TearDown();
    unsetenv("HVPD_ROOT");
    ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
  }
  // The FIFO standing in for the kernel HID device, and our reading end.
  void MakeFifo() {
    const std::string p = root_ + "/dev/bthid";
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    reader_ = open(p.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }
  // The uhid events in the FIFO since the last call.
  std::vector<std::string> Events() {
    hvp::test::UhidReader r;
    r.fd = reader_;
    r.read_all();
    return r.events;
  }
  // The HID info record of the framework.
  static Bytes Info(uint16_t attr, uint8_t sub_class, uint8_t app_id, const Bytes& dscp, int claimed_len = -1) {
    Bytes b(kPeer, kPeer + 6);
    b.push_back(static_cast<uint8_t>(attr));
    b.push_back(static_cast<uint8_t>(attr >> 8));
    b.push_back(sub_class);
    b.push_back(app_id);
    const uint16_t n = static_cast<uint16_t>(claimed_len >= 0 ? claimed_len : static_cast<int>(dscp.size()));
    b.push_back(static_cast<uint8_t>(n));
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.insert(b.end(), dscp.begin(), dscp.end());
    return b;
  }
  void Cmd(uint16_t id, const Bytes& params) {
    btapp_hh_on_rx_ctrl(0, id, params.data(), static_cast<uint16_t>(params.size()));
    Pump();
  }
  // The framework hands back a known keyboard and opens it; the device accepts.
  void OpenKeyboard(const Bytes& dscp = kDscp, uint32_t cod = 0x002540) {
    Cmd(HVPIF_HH_HID_INFO, Info(0, 0x40, 2, dscp));
    Link();
    Bytes open(kPeer, kPeer + 6);
    for (int i = 0; i < 4; ++i) open.push_back(static_cast<uint8_t>(cod >> (8 * i)));
    Cmd(HVPIF_HH_OPEN, open);
    ASSERT_TRUE(PeerAcceptsOpen(0));
    Pump();
    // SET_IDLE 0 follows the open; its handshake brings the descriptor hand-over.
    ASSERT_EQ(Hidp(), (Strs{"0080 90 00"}));
    Rx(ctrl_, "00");
    Pump();
  }

  std::string root_;
  int reader_ = -1;
};

// The descriptor and every input report reach the device node byte for byte.
TEST_F(BtappHh, DescriptorAndReportsReachTheDeviceNode) {
  MakeFifo();
  OpenKeyboard();
  auto plain = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  EXPECT_EQ(Events(), (Strs{"create " + plain(ToHex(kDscp))}));
  const std::string reports[] = {"a1 01 02 00 04 00 00 00 00 00", "a1 01 00 00 00 00 00 00 00 00", "a1 ff"};
  for (const std::string& r : reports) Rx(intr_, r);
  Pump();
  Strs want;
  for (const std::string& r : reports) want.push_back("input " + plain(r.substr(3)));
  EXPECT_EQ(Events(), want);
  // The close ends the device.
  Cmd(HVPIF_HH_CLOSE, Bytes(kPeer, kPeer + 6));
  PeerAnswersDisconnects();
  Pump();
  EXPECT_EQ(Events(), (Strs{"destroy"}));
  EXPECT_EQ(btapp_hh_cb.connected_dev_num, 0);
}

// A node that is a character device refusing the descriptor: the file is
// closed, reports are dropped, the connection stays.
TEST_F(BtappHh, RefusedDescriptorClosesTheFile) {
  ASSERT_EQ(mknod((root_ + "/dev/bthid").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);  // /dev/null's
  OpenKeyboard();
  EXPECT_EQ(btapp_hh_cb.devices[0].fd, -1);
  EXPECT_TRUE(btapp_hh_cb.devices[0].in_use);
  Rx(intr_, "a1 01 02");
  Pump();
  EXPECT_EQ(hh_cb.devices[0].conn.conn_state, HID_CONN_STATE_CONNECTED);
}

// A descriptor above 1020 bytes is not handed over; the file stays open.
TEST_F(BtappHh, LargeDescriptorIsNotHandedOver) {
  MakeFifo();
  OpenKeyboard(Bytes(1021, 0x09));
  EXPECT_TRUE(Events().empty());
  EXPECT_GE(btapp_hh_cb.devices[0].fd, 0);
  Rx(intr_, "a1 05");
  Pump();
  EXPECT_EQ(Events(), (Strs{"input 05"}));
}

// Framework commands the adaptation refuses or answers itself.
TEST_F(BtappHh, CommandsAreBoundedByTheirMessage) {
  MakeFifo();
  // A descriptor length beyond the message: nothing is added.
  Cmd(HVPIF_HH_HID_INFO, Info(0, 0x40, 2, {1, 2, 3}, 200));
  EXPECT_EQ(bta_hh_cb.kdev[0].hid_handle, BTA_HH_INVALID_HANDLE);
  // Too short for an address: nothing.
  Cmd(HVPIF_HH_CLOSE, {1, 2, 3});
  // SEND_DATA with five digits: a 3-byte output report 01 02 A0.
  OpenKeyboard();
  Bytes send(kPeer, kPeer + 6);
  send.insert(send.end(), {2, 0, 0, 0});
  for (char c : std::string("0102A")) send.push_back(static_cast<uint8_t>(c));
  send.push_back(0);
  Cmd(HVPIF_HH_SEND_DATA, send);
  EXPECT_EQ(Hidp(), (Strs{"0081 a2 01 02 a0"}));
  // Text without its NUL ends at the message's end.
  send.pop_back();
  send.pop_back();
  Cmd(HVPIF_HH_SEND_DATA, send);
  EXPECT_EQ(Hidp(), (Strs{"0081 a2 01 02"}));
  // SET_RPT with a report type out of range: nothing.
  send[6] = 4;
  Cmd(HVPIF_HH_SET_RPT, send);
  EXPECT_TRUE(Hidp().empty());
  send[6] = 3;
  Cmd(HVPIF_HH_SET_RPT, send);
  EXPECT_EQ(Hidp(), (Strs{"0080 53 01 02"}));
}

// Removing a bond removes the device from the module wherever its entry is.
TEST_F(BtappHh, BondRemovalFindsTheEntryBehindAFreeSlot) {
  btapp_hh_cb.added_devices[3] = {TRUE, 0, {}};
  std::memcpy(btapp_hh_cb.added_devices[3].bd_addr, kPeer, 6);
  Cmd(HVPIF_HH_HID_INFO, Info(0, 0x40, 2, kDscp));
  ASSERT_EQ(bta_hh_cb.kdev[0].hid_handle, 0);
  btapp_hh_remove_device(kPeer);
  Pump();
  EXPECT_FALSE(btapp_hh_cb.added_devices[3].in_use);
  EXPECT_EQ(bta_hh_cb.kdev[0].hid_handle, BTA_HH_INVALID_HANDLE);
  EXPECT_FALSE(hh_cb.devices[0].in_use);
}

// The framework's class of device picks the security of the open: a pure
// pointing device (major peripheral, minor 0x80, whatever the service bits)
// asks for none; a keyboard, a combined keyboard and mouse, or any other
// device gets the secured control channel.
struct SecRow {
  uint32_t cod;
  bool secured;
};
class BtappHhSecurity : public BtappHh, public ::testing::WithParamInterface<SecRow> {};

TEST_P(BtappHhSecurity, OpenFollowsTheClassOfDevice) {
  MakeFifo();
  ASSERT_EQ(hh_cb.ctrl_sec_level, 0);
  ASSERT_NO_FATAL_FAILURE(OpenKeyboard(kDscp, GetParam().cod));
  // The level the HID host gives its secured control channel, as the
  // security manager holds it for both directions.
  const uint16_t want = GetParam().secured ? 0x37 : 0;
  EXPECT_EQ(hh_cb.ctrl_sec_level, want);
  int seen = 0;
  for (const tBTM_SEC_SERV_REC& r : btm_cb.sec_serv_rec) {
    if (!(r.security_flags & BTM_SEC_IN_USE) || r.service_id != BTM_SEC_SERVICE_HID_SEC_CTRL) continue;
    ++seen;
    EXPECT_EQ((r.security_flags & (BTM_SEC_IN_AUTHENTICATE | BTM_SEC_OUT_AUTHENTICATE)) != 0, GetParam().secured)
        << std::hex << r.security_flags;
  }
  EXPECT_EQ(seen, 1);
}
INSTANTIATE_TEST_SUITE_P(Classes, BtappHhSecurity,
                         ::testing::Values(SecRow{0x002540, true}, SecRow{0x002580, false}, SecRow{0x0025C0, true},
                                           SecRow{0x200580, false}, SecRow{0x000504, true}, SecRow{0x002584, true}),
                         [](const ::testing::TestParamInfo<SecRow>& i) { return Fmt("cod_%06x", i.param.cod); });

}  // namespace

namespace {

// A reader that falls behind: reports the FIFO cannot take are dropped
// whole, every event that arrives is whole, and reports flow again once the
// reader catches up.
TEST_F(BtappHh, SlowReaderLosesWholeReportsOnly) {
  MakeFifo();
  OpenKeyboard();
  Events();
  for (int i = 0; i < 6000; ++i) {
    Rx(intr_, Fmt("a1 01 00 00 %02x 00 00 00 00 00", i & 0xFF));
    Pump();
  }
  hvp::test::UhidReader r;
  r.fd = reader_;
  r.read_all();
  EXPECT_LT(r.events.size(), 6000u);
  EXPECT_GT(r.events.size(), 100u);
  for (const std::string& e : r.events) EXPECT_EQ(e.size(), 6u + 18u) << e;
  EXPECT_TRUE(r.pending.empty());
  Rx(intr_, "a1 01 02 03");
  Pump();
  EXPECT_EQ(Events(), (Strs{"input 010203"}));
}

}  // namespace
