// Remote-control keys on the keyboard stand-in: a plain file at
// the uinput node receives the device record and then the Linux input_event
// records, which the test reads back.
#include "adaptation/btapp/btapp_rc.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/properties.h"
#include "tests/support/temp_root.h"

namespace {

// Holds the parts of an input_event that a test can predict. The time is left out, so the
// defaulted comparison can match records read back against a written-out list.
struct Ev {
  uint16_t type, code;
  int32_t value;
  bool operator==(const Ev&) const = default;
};

class BtappRc : public hvp::test::TempRootTest {
 protected:
  BtappRc() : TempRootTest("btapp-rc") {}
  void SetUp() override {
    TempRootTest::SetUp();
    ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0700), 0);
    // Creates the node as an empty file before the peer's open event, after which uinput_fd must
    // be valid.
    std::ofstream(root_ + "/dev/uinput").flush();
    ASSERT_EQ(btapp_rc_init(), 0);
    tBTA_AV d{};
    d.rc_open.rc_handle = 1;
    btapp_rc_handler(BTA_AV_RC_OPEN_EVT, &d);
    ASSERT_GE(uinput_fd, 0);
  }
  // Closes handle 1, the peer SetUp opened, and expects the keyboard to go with it. This comes
  // before the base teardown, so the descriptor is closed first.
  void TearDown() override {
    tBTA_AV d{};
    d.rc_close.rc_handle = 1;
    btapp_rc_handler(BTA_AV_RC_CLOSE_EVT, &d);
    EXPECT_EQ(uinput_fd, -1);
    TempRootTest::TearDown();
  }
  // Sends one key command as peer 1; state 0 is the press and 1 the release.
  void Cmd(uint8_t id, uint8_t state) {
    tBTA_AV d{};
    d.remote_cmd.rc_handle = 1;
    d.remote_cmd.rc_id = id;
    d.remote_cmd.key_state = state;
    btapp_rc_handler(BTA_AV_REMOTE_CMD_EVT, &d);
  }
  // The events written after the device record.
  std::vector<Ev> Events() {
    std::ifstream f(root_ + "/dev/uinput", std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<Ev> out;
    EXPECT_GE(b.size(), sizeof(uinput_user_dev));
    uinput_user_dev dev;
    std::memcpy(&dev, b.data(), sizeof dev);
    EXPECT_STREQ(dev.name, "AVRCP");
    EXPECT_EQ(dev.id.bustype, BUS_BLUETOOTH);
    // What follows the device record must be a whole number of input_event records; a remainder
    // would mean a torn write.
    const size_t n = (b.size() - sizeof dev) / sizeof(input_event);
    EXPECT_EQ((b.size() - sizeof dev) % sizeof(input_event), 0u);
    for (size_t i = 0; i < n; ++i) {
      input_event e;
      std::memcpy(&e, b.data() + sizeof dev + i * sizeof e, sizeof e);
      EXPECT_EQ(e.time.tv_sec, 0);
      out.push_back({e.type, e.code, e.value});
    }
    return out;
  }
};

const Ev kSyn{EV_SYN, SYN_REPORT, 0};

TEST_F(BtappRc, KeysArriveAsPressSyncReleaseSync) {
  struct Case {
    uint8_t id;
    std::vector<uint8_t> states;
    std::vector<Ev> want;
  };
  const Case cases[] = {
      // PLAY and PAUSE: release sent 30 ms after the press, the peer's own dropped.
      {0x44, {0, 1}, {{EV_KEY, KEY_PLAYCD, 1}, kSyn, {EV_KEY, KEY_PLAYCD, 0}, kSyn}},
      {0x46, {0, 1}, {{EV_KEY, KEY_PAUSECD, 1}, kSyn, {EV_KEY, KEY_PAUSECD, 0}, kSyn}},
      {0x45, {0, 1}, {{EV_KEY, KEY_STOPCD, 1}, kSyn, {EV_KEY, KEY_STOPCD, 0}, kSyn}},
      {0x4B, {0, 1}, {{EV_KEY, KEY_NEXTSONG, 1}, kSyn, {EV_KEY, KEY_NEXTSONG, 0}, kSyn}},
      // Volume up is not a mapped key: nothing injected.
      {0x41, {0, 1}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op 0x" << std::hex << int{c.id});
    // The file keeps growing over the cases, so each one compares just its own tail: PLAY starts
    // at 0, PAUSE at 4, STOP at 8, NEXT at 12, and volume up must still end at 16.
    const size_t before = Events().size();
    for (uint8_t s : c.states) Cmd(c.id, s);
    const std::vector<Ev> all = Events();
    EXPECT_EQ(std::vector<Ev>(all.begin() + static_cast<long>(before), all.end()), c.want);
  }
}

TEST_F(BtappRc, PassThroughPropertyOffInjectsNothing) {
  property_set("service.qlmr.bt.avrcp_pass_thru", "0");
  Cmd(0x44, 0);
  Cmd(0x45, 0);
  EXPECT_TRUE(Events().empty());
  property_set("service.qlmr.bt.avrcp_pass_thru", "1");
  // STOP is used because its press alone gives two records, key and sync; PLAY would add its own
  // release and give four.
  Cmd(0x45, 0);
  EXPECT_EQ(Events().size(), 2u);
}

TEST_F(BtappRc, BlocksFillFromTheHighestAndTheKeyboardLivesWithTheLastPeer) {
  // SetUp's peer took the highest block, index 2, so the next peer gets index 1.
  EXPECT_EQ(rc_cb_get(1), &btapp_rc_cb[2]);
  tBTA_AV d{};
  d.rc_open.rc_handle = 2;
  d.rc_open.peer_addr[0] = 0xAA;
  btapp_rc_handler(BTA_AV_RC_OPEN_EVT, &d);
  EXPECT_EQ(rc_cb_get(2), &btapp_rc_cb[1]);
  d.rc_close.rc_handle = 2;
  btapp_rc_handler(BTA_AV_RC_CLOSE_EVT, &d);
  EXPECT_GE(uinput_fd, 0);  // peer 1 still holds it
  EXPECT_EQ(rc_cb_get(2), nullptr);
}

}  // namespace
