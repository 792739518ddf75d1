// The device-management adaptation across its threads, as the daemon runs
// it: method records from a server-like thread go through the tunnel's
// dispatch into mails for a real application task; the module's callbacks,
// called from a protocol-like thread, mail their events to the same task.
// The module's calls and the signals are played by the test
// (btapp_dm_fakes.h). Also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/btapp_dm_dtun.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "profiles/dm/bta_api.h"
#include "runtime/gki/gki.h"
#include "tests/adaptation/btapp/btapp_dm_fakes.h"
#include "tests/support/hci_bytes.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

std::atomic<int> g_mails{0};

// The application task's loop, as the daemon's: every mail of mailbox 0 to
// the device-management handler.
void appl_task(void*) {
  for (;;) {
    const tGKI_EVENT_MASK ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(TASK_MBOX_0))) {
      if (BTAPP_DmHandleEvents(p) != 0) GKI_freebuf(p);
      g_mails++;
    }
  }
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

Bytes rec(uint16_t id, const Bytes& params) {
  Bytes r = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(params.size()),
             static_cast<uint8_t>(params.size() >> 8)};
  hvp::test::Append(r, params);
  return r;
}
// As the server thread hands a method call over.
void call(uint16_t id, const Bytes& params = {}) {
  const Bytes r = rec(id, params);
  dtun_handle_method_call(r.data(), r.size());
}

class DmThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hvpd-dmmt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/data/misc/bluetoothd");
    setenv("HVPD_ROOT", root_.c_str(), 1);
    GKI_init();
    dmfake::reset();
    btui_init_device_db();
    btapp_dm_discovery_in_progress.store(0);
    btapp_dm_init();
    dtun_server_register_interface(0, dtun_method_tbl);
    ASSERT_EQ(GKI_create_task(appl_task, APPL_TASK, "APPL", nullptr, 0), 0);
    tick_ = std::thread([] { GKI_run(nullptr); });
  }
  void TearDown() override {
    GKI_shutdown();
    tick_.join();
    std::filesystem::remove_all(root_);
    unsetenv("HVPD_ROOT");
  }
  std::string root_;
  std::thread tick_;
};

TEST_F(DmThreads, SearchCancelledForAServiceChannelQueryRunsAgainAcrossTasks) {
  const Bytes peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x01};
  Bytes scn(24, 0);
  scn[2] = 0x01;
  scn[3] = 0x11;
  std::copy(peer.begin(), peer.end(), scn.begin() + 18);
  std::thread server([&] {
    call(DTUN_METHOD_DM_START_DISCOVERY);
    call(DTUN_METHOD_DM_GET_REMOTE_SERVICE_CHANNEL, scn);
    call(DTUN_METHOD_DM_GET_REMOTE_SERVICES, peer);  // busy: answered at once
  });
  server.join();
  ASSERT_TRUE(eventually([] { return dmfake::count_call("cancel") == 1; }));
  ASSERT_TRUE(eventually([] { return dmfake::count(DTUN_SIG_DM_RMT_SERVICES) == 1; }));
  // The module's answers come from another thread.
  std::thread btu([&] {
    btui_search_cb(BTA_DM_SEARCH_CANCEL_CMPL_EVT, nullptr);
    tBTA_DM_SEARCH r{};
    std::memcpy(r.disc_res.bd_addr, peer.data(), 6);
    r.disc_res.services = BTA_SERVICE_MASK(BTA_SPP_SERVICE_ID);
    r.disc_res.result = 8;
    eventually([] { return dmfake::count_call("discover_uuid") == 1; });
    btui_discover_cb(BTA_DM_DISC_RES_EVT, &r);
    btui_discover_cb(BTA_DM_DISC_CMPL_EVT, nullptr);
  });
  btu.join();
  ASSERT_TRUE(eventually([] { return dmfake::count_call("search") == 2; }));
  EXPECT_EQ(dmfake::sig_ids(),
            (std::vector<uint16_t>{DTUN_SIG_DM_DISCOVERY_STARTED, DTUN_SIG_DM_RMT_SERVICES,
                                   DTUN_SIG_DM_RMT_SERVICE_CHANNEL, DTUN_SIG_DM_DISCOVERY_STARTED}));
  EXPECT_EQ(btapp_dm_discovery_in_progress.load(), BTAPP_DM_DISC_SEARCH);
}

TEST_F(DmThreads, ConnectFilterAndConfirmRequestsWhileTheFrameworkChangesThem) {
  const Bytes peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x02};
  const uint8_t cls[3] = {0x5A, 0x02, 0x0C};
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread btu([&] {
    tBTA_DM_SEC d{};
    std::memcpy(d.cfm_req.bd_addr, peer.data(), 6);
    d.cfm_req.num_val = 123456;
    while (!stop) {
      refused += connect_filter_callback(peer.data(), cls) == 0;
      btui_security_cback(BTA_DM_SP_CFM_REQ_EVT, &d);
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread server([&] {
    for (int i = 0; i < 200; ++i) {
      Bytes p = peer;
      p.push_back(static_cast<uint8_t>(i & 1));
      call(DTUN_METHOD_DM_BLOCK_DEV, p);
      std::this_thread::sleep_for(100us);
    }
    Bytes p = peer;
    p.push_back(1);
    call(DTUN_METHOD_DM_BLOCK_DEV, p);
  });
  server.join();
  // A last method as a fence: mails run in order, so once it has run the
  // last block has too, and every connection of the peer is refused.
  call(DTUN_METHOD_DM_GET_REMOTE_SERVICES, peer);
  ASSERT_TRUE(eventually([] { return dmfake::count_call("discover") == 1; }));
  const int before = refused.load();
  ASSERT_TRUE(eventually([&] { return refused.load() > before + 10; }));
  stop = true;
  btu.join();
  EXPECT_EQ(connect_filter_callback(peer.data(), cls), 0);
  EXPECT_GE(dmfake::count(DTUN_SIG_DM_SSP_CFM_REQ), 1);
}

}  // namespace
