// The framework's method calls run in the device-management adaptation's
// application task; the stack's state they reach (the service database, the
// device manager's records) is the protocol task's. Here the real protocol
// task keeps changing the service database while the application side runs
// the service-record methods and the device-manager ones, as the bridge hands
// them over. Whatever touches the stack must run in the protocol task:
// ThreadSanitizer (this test runs in its tree) reports any access made from
// the application side, and every record asked for is made and removed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"

namespace {

using hvp::test::VendorRig;
using Bytes = std::vector<uint8_t>;

Bytes entry(uint16_t id, const Bytes& value) {
  const Bytes e = hvp::test::Join({0x09, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)}, value);
  return hvp::test::Join({static_cast<uint8_t>(e.size()), static_cast<uint8_t>(e.size() >> 8)}, e);
}

void method(uint16_t id, const Bytes& params) {
  Bytes r = hvp::test::Join({static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8),
                             static_cast<uint8_t>(params.size()), static_cast<uint8_t>(params.size() >> 8)},
                            params);
  btapp_dm_run_method(r.data(), static_cast<uint16_t>(params.size()));
}

// Handles of the records named "race" (protocol task).
std::vector<uint32_t> race_records() {
  std::vector<uint32_t> out;
  for (uint16_t i = 0; i < sdp_cb.server_db.num_records; ++i) {
    tSDP_RECORD& r = sdp_cb.server_db.record[i];
    tSDP_ATTRIBUTE* a = sdp_db_find_attr_in_rec(&r, 0x0100, 0x0100);
    if (a != nullptr && a->len == 4 && std::memcmp(a->value_ptr, "race", 4) == 0) out.push_back(r.record_handle);
  }
  return out;
}

TEST(DmRace, MethodsLeaveTheStacksStateToTheProtocolTask) {
  VendorRig rig;
  ASSERT_TRUE(rig.start()) << rig.fc().error();
  ASSERT_TRUE(rig.in_btu([] { btapp_dm_init(); }));

  // The protocol task's own use of the service database, all the while.
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) {
      rig.in_btu([] {
        for (int i = 0; i < 8; ++i) {
          const uint32_t h = SDP_CreateRecord();
          if (h != 0) SDP_DeleteRecord(h);
        }
      });
    }
  });

  Bytes add = entry(0x0001, {0x35, 0x03, 0x19, 0x11, 0x01});
  const Bytes name = entry(0x0100, {0x25, 0x04, 'r', 'a', 'c', 'e'});
  add.insert(add.end(), name.begin(), name.end());
  const Bytes peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  constexpr int kRounds = 20, kRecords = 6;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kRecords; ++i) method(DTUN_METHOD_SDP_ADD_RECORD, add);
    // Device-manager records and links, read and changed by these.
    method(DTUN_METHOD_DM_DISC_RMT_DEV, peer);
    method(DTUN_METHOD_DM_GET_LOCAL_INFO, {});
    std::vector<uint32_t> made;
    ASSERT_TRUE(rig.in_btu([&] { made = race_records(); }));
    ASSERT_EQ(made.size(), static_cast<size_t>(kRecords)) << "round " << round;
    for (uint32_t h : made) {
      method(DTUN_METHOD_SDP_REMOVE_RECORD, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                                             static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)});
    }
    ASSERT_TRUE(rig.in_btu([&] { made = race_records(); }));
    ASSERT_TRUE(made.empty()) << "round " << round;
  }
  stop.store(true);
  churn.join();
  rig.stop();
}

}  // namespace
