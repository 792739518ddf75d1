// A bond outlives a restart: the stored peer is read back from the store
// file, added to the device manager when Bluetooth is on, and the stored key
// answers the controller's link-key request on the wire. The real protocol
// and transport tasks run on a pty to the fake controller.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_dm_db_store.h"
#include "devmgr/btm_api.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "tests/support/fake_vendor_rig.h"

namespace {

using hvp::test::VendorRig;
using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_enabled = false;
void sec_cb(tBTA_DM_SEC_EVT e, tBTA_DM_SEC_CBACK_DATA*) {
  if (e != BTA_DM_ENABLE_EVT) return;
  std::lock_guard<std::mutex> l(g_mu);
  g_enabled = true;
  g_cv.notify_all();
}

const BD_ADDR kBonded = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const Bytes kBondedWire = {0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
const BD_ADDR kTrusted = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
const Bytes kTrustedWire = {0x66, 0x44, 0x33, 0x22, 0x11, 0x00};

class BondReload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(&bta_dm_cb, 0, sizeof(bta_dm_cb));
    bta_dm_disabling.store(0);
    g_enabled = false;
    ASSERT_TRUE(rig_.start()) << rig_.fc().error();
    ASSERT_EQ(BTA_EnableBluetooth(sec_cb), 0);
    std::unique_lock<std::mutex> l(g_mu);
    ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_enabled; })) << rig_.fc().describe();
  }
  void TearDown() override { rig_.stop(); }
  Bytes command(uint16_t opcode) {
    auto p = rig_.fc().wait_command(opcode, milliseconds(5000));
    if (!p.has_value()) return {};
    return Bytes(p->payload().begin(), p->payload().end());
  }

  VendorRig rig_;
};

TEST_F(BondReload, StoredKeyAnswersTheLinkKeyRequestAfterARestart) {
  // Before the restart: bonding stored the peer with its key, and a trusted peer without one.
  btui_init_device_db();
  tBTUI_DEVICE_RECORD r{};
  std::memcpy(r.bd_addr, kBonded, BD_ADDR_LEN);
  for (size_t i = 0; i < LINK_KEY_LEN; ++i) r.link_key[i] = static_cast<uint8_t>(0xA0 + i);
  r.link_key_present = 1;
  r.key_type = 4;
  ASSERT_TRUE(btui_store_device(&r));
  tBTUI_DEVICE_RECORD t{};
  std::memcpy(t.bd_addr, kTrusted, BD_ADDR_LEN);
  t.is_trusted = 1;
  ASSERT_TRUE(btui_store_device(&t));

  // The restart: nothing in memory, the store read again, the peers added.
  std::memset(&btui_device_db, 0, sizeof btui_device_db);
  btui_init_device_db();
  ASSERT_NE(btui_get_device_record(kBonded), nullptr);
  btui_add_devices();
  // The additions are posted to the module; the device manager holds the key once they ran.
  ASSERT_TRUE(hvp::test::eventually([&] {
    tBTM_STATUS st = BTM_UNKNOWN_ADDR;
    rig_.in_btu([&] {
      LINK_KEY k;
      st = BTM_SecGetDeviceLinkKey(kBonded, k);
    });
    return st == BTM_SUCCESS;
  }));

  rig_.fc().inject({hvp::test::event(0x17, kBondedWire)});  // Link Key Request
  Bytes want = kBondedWire;
  // The stored key, reversed on the wire as every key is.
  for (size_t i = LINK_KEY_LEN; i-- > 0;) want.push_back(static_cast<uint8_t>(0xA0 + i));
  EXPECT_EQ(command(0x040B), want);  // Link Key Request Reply

  rig_.fc().inject({hvp::test::event(0x17, kTrustedWire)});
  EXPECT_EQ(command(0x040C), kTrustedWire);  // no key stored: negative reply
}

}  // namespace
