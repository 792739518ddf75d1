// The device-management call-out table as the module calls it, with the
// adaptation's answers registered: the signals reach the framework's client
// on a real bridge socket (private network namespace), and the remote-OOB
// answer is the message posted to the protocol task.
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "adaptation/bta_co/bta_dm_co_app.h"
#include "adaptation/bta_co/bta_dm_co_tbl.h"
#include "adaptation/btapp/btapp_dm_co.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/dtun_server.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys_int.h"
#include "runtime/gki/gki.h"
#include "tests/support/temp_root.h"
#include "tests/support/hci_bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs during static initialisation, before main, so threads and sockets created later belong to
// the new network namespace. unshare needs privilege; when it fails the flag is false and the DmCo
// tests skip themselves.
const bool g_netns = [] { return unshare(CLONE_NEWNET) == 0; }();

const BD_ADDR kPeer = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
const BD_ADDR kOther = {0x00, 0x1B, 0xDC, 0x09, 0x09, 0x09};

// Stands in for the protocol task: keeps what is posted to it.
struct Posted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<tBTA_DM_CI_RMT_OOB> rmt_oob;
};
Posted g_posted;

// Event bits do not count messages, so one wake can stand for several posts: each mailbox is read
// until it is empty. A shutdown event returns at once, without another pass over the mailboxes.
void btu_stand_in(void*) {
  for (;;) {
    const uint16_t ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
    if (ev & GKI_SHUTDOWN_EVT) return;
    for (uint8_t mb = 0; mb < NUM_TASK_MBOX; ++mb) {
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(mb))) {
        if (p->event == BTA_DM_CI_RMT_OOB_EVT) {
          std::lock_guard<std::mutex> l(g_posted.mu);
          // Copied by value, because the buffer goes back to the pool a few lines further down
          // while the test may look at the message much later.
          g_posted.rmt_oob.push_back(*reinterpret_cast<tBTA_DM_CI_RMT_OOB*>(p));
          g_posted.cv.notify_all();
        }
        GKI_freebuf(p);
      }
    }
  }
}

class DmCo : public hvp::test::TempRootTest {
 protected:
  DmCo() : TempRootTest("dmco") {}
  void SetUp() override {
    // The skip returns before anything is started, yet gtest still calls TearDown, which therefore
    // tests the same flag before it undoes anything.
    if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
    TempRootTest::SetUp();
    GKI_init();
    // The task has to exist before its id is put into bta_sys_cb, since from then on answers are
    // posted to its mailbox.
    ASSERT_EQ(GKI_create_task(btu_stand_in, BTU_TASK, "BTU", nullptr, 0), 0);
    bta_sys_cb.task_id.store(BTU_TASK);
    {
      std::lock_guard<std::mutex> l(g_posted.mu);
      // g_posted outlives a single test, and posted_rmt_oob counts from its beginning, so messages
      // of an earlier test must go.
      g_posted.rmt_oob.clear();
    }
    btui_init_device_db();
    btui_cb = tBTUI_CB{};
    btui_cfg = tBTUI_CFG{};
    btapp_dm_co_init();
    dtun_server_start();
    // The server comes up on its own time: up to 300 tries, 10 ms apart, give it about 3 s to
    // accept the connection.
    for (int i = 0; i < 300 && !client_.connect(); ++i) usleep(10000);
    ASSERT_EQ(client_.attach(SUB_DTUN), 0);
  }
  void TearDown() override {
    if (!g_netns) return;
    bta_dm_co_register_app(nullptr);
    // Remote data is cleared peer by peer here, for both addresses the tests use, because a
    // one-shot entry that a test left unused would raise the OOB flag in the next one.
    btui_dm_clear_rmt_oob(kPeer);
    btui_dm_clear_rmt_oob(kOther);
    client_.close();
    dtun_server_stop();
    HVP_IF_ServerShutdown();
    GKI_shutdown();
    TempRootTest::TearDown();
  }
  // The next tunnel signal: its id and parameters.
  std::pair<uint16_t, Bytes> signal() {
    hvpif::Message m;
    // Waits at most 3 s. A failure gives id 0 and no parameters, which equals none of the
    // expectations, as each of them has at least the peer's address or the key bytes.
    if (client_.recv(&m, 3000) != 1) return {0, {}};
    hvpif::Signal s;
    if (!hvpif::parse_signal(m, &s)) return {0, {}};
    return {s.id, Bytes(s.params.begin(), s.params.end())};
  }
  bool no_signal() {
    hvpif::Message m;
    // Only a quiet 150 ms counts as no signal; a message or a receive error both make this false.
    // Signals that a test expects must be taken with signal() first.
    return client_.recv(&m, 150) == 0;
  }
  // nth counts from 1 over the messages since SetUp, and reading does not remove them. If the
  // message has not come after 3 s, a zeroed one is returned.
  tBTA_DM_CI_RMT_OOB posted_rmt_oob(size_t nth) {
    std::unique_lock<std::mutex> l(g_posted.mu);
    g_posted.cv.wait_for(l, std::chrono::seconds(3), [&] { return g_posted.rmt_oob.size() >= nth; });
    return g_posted.rmt_oob.size() >= nth ? g_posted.rmt_oob[nth - 1] : tBTA_DM_CI_RMT_OOB{};
  }
  void add_record(const BD_ADDR a) {
    tBTUI_DEVICE_RECORD r{};
    std::memcpy(r.bd_addr, a, BD_ADDR_LEN);
    ASSERT_TRUE(btui_store_device(&r));
  }
  // Builds the expected parameters: the six address bytes in array order, then the call's own
  // fields.
  static Bytes with_peer(const BD_ADDR a, Bytes rest) {
    Bytes b(a, a + BD_ADDR_LEN);
    hvp::test::Append(b, rest);
    return b;
  }

  hvpif::Client client_;
};

// One setting and the answer it leads to: auth_in is what the module proposes, auth_want what must
// stand in its place afterwards and in the signal.
struct IoReqCase {
  const char* what;
  uint8_t cfg;
  bool record;
  bool dd_bond;
  uint8_t auth_in;
  uint8_t auth_want;
};
void PrintTo(const IoReqCase& c, std::ostream* os) { *os << c.what; }

class DmCoIoReq : public DmCo, public ::testing::WithParamInterface<IoReqCase> {};

TEST_P(DmCoIoReq, RequirementsFromTheSetting) {
  const IoReqCase& c = GetParam();
  btui_cfg.sp_auth_req = c.cfg;
  btui_cb.is_dd_bond = c.dd_bond;
  if (c.record) add_record(kPeer);
  uint8_t io_cap = 1;
  // A value the call-out would not give, so that an answer left unwritten shows up.
  uint8_t oob = 0xEE;
  uint8_t auth = c.auth_in;
  bta_dm_co_funcs.io_req(kPeer, &io_cap, &oob, &auth, TRUE);
  EXPECT_EQ(auth, c.auth_want);
  EXPECT_EQ(oob, 0);
  // After the address come the IO capability, the OOB flag and the requirements as answered, not
  // as proposed.
  EXPECT_EQ(signal(), std::make_pair(BTAPP_SIG_DM_IO_CAP_REQ, with_peer(kPeer, {1, 0, c.auth_want})));
}

// For dedicated bonding, bit 2 of the setting decides the lowest bit of the answer: 3 (binary 011)
// gives 2, while 5 (binary 101) gives 3. Without it, setting 4 and a stored peer keep the proposed
// lowest bit and add 4: 1 becomes 5, and 2 becomes 4.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmCoIoReq,
    ::testing::Values(IoReqCase{"cfg 0 as is", 0, true, true, 5, 0}, IoReqCase{"cfg 1 as is", 1, false, false, 0, 1},
                      IoReqCase{"cfg 4, stored peer, MITM kept, general bonding", 4, true, false, 1, 5},
                      IoReqCase{"cfg 4, stored peer, no MITM", 4, true, false, 2, 4},
                      IoReqCase{"cfg 4, stored peer, dedicated bonding", 4, true, true, 0, 3},
                      IoReqCase{"cfg 2, stored peer, dedicated bonding", 2, true, true, 5, 2},
                      IoReqCase{"cfg 4, no record: unchanged", 4, false, true, 3, 3},
                      IoReqCase{"other cfg without bit 2, dedicated", 3, false, true, 0, 2},
                      IoReqCase{"other cfg with bit 2, dedicated", 5, false, true, 0, 3},
                      IoReqCase{"other cfg, no dedicated bonding: unchanged", 3, true, false, 1, 1}));

TEST_F(DmCo, OobFlagOnlyForThePeerWithRemoteData) {
  BT_OCTET16 c, r;
  std::memset(c, 0x11, sizeof c);
  std::memset(r, 0x22, sizeof r);
  std::memset(btui_cb.sp_c, 0x77, sizeof btui_cb.sp_c);  // local data held: no peer's data
  uint8_t io_cap = 3, oob = 0, auth = 0;
  bta_dm_co_funcs.io_req(kPeer, &io_cap, &oob, &auth, FALSE);
  EXPECT_EQ(oob, 0);
  EXPECT_EQ(signal().second, with_peer(kPeer, {3, 0, 0}));

  btui_dm_set_rmt_oob(kOther, c, r);
  bta_dm_co_funcs.io_req(kPeer, &io_cap, &oob, &auth, FALSE);
  EXPECT_EQ(oob, 0);
  // Takes the signal of the call just made; otherwise the last check would read this one instead
  // of kOther's.
  signal();
  bta_dm_co_funcs.io_req(kOther, &io_cap, &oob, &auth, FALSE);
  EXPECT_EQ(oob, 1);
  EXPECT_EQ(signal().second, with_peer(kOther, {3, 1, 0}));
}

TEST_F(DmCo, RemoteOobAnswersWithThePeersOwnDataOnce) {
  BT_OCTET16 c, r;
  std::memset(c, 0x11, sizeof c);
  std::memset(r, 0x22, sizeof r);
  // Local and remote data get four different fill bytes, so any mix-up between them fails a
  // comparison.
  std::memset(btui_cb.sp_c, 0x77, sizeof btui_cb.sp_c);
  std::memset(btui_cb.sp_r, 0x78, sizeof btui_cb.sp_r);
  btui_dm_set_rmt_oob(kPeer, c, r);

  bta_dm_co_funcs.rmt_oob(kPeer);
  tBTA_DM_CI_RMT_OOB m = posted_rmt_oob(1);
  EXPECT_EQ(m.accept, TRUE);
  EXPECT_EQ(std::memcmp(m.bd_addr, kPeer, BD_ADDR_LEN), 0);
  EXPECT_EQ(std::memcmp(m.c, c, 16), 0);
  EXPECT_EQ(std::memcmp(m.r, r, 16), 0);
  EXPECT_EQ(std::memcmp(btui_cb.oob_bdaddr, kPeer, BD_ADDR_LEN), 0) << "the asking peer is remembered";

  // Used up; and the local data is never given in its place.
  bta_dm_co_funcs.rmt_oob(kPeer);
  // The first answer consumed the data, so the second is a refusal with both values zeroed.
  m = posted_rmt_oob(2);
  EXPECT_EQ(m.accept, FALSE);
  const BT_OCTET16 zero{};
  EXPECT_EQ(std::memcmp(m.c, zero, 16), 0);
  EXPECT_EQ(std::memcmp(m.r, zero, 16), 0);
}

TEST_F(DmCo, IoRspNotesTheBondingPeer) {
  add_record(kPeer);
  // The signal carries the capability 2 and the requirements 3, but not the OOB argument between
  // them. The remembered requirement drops the lowest bit: 3 is kept as 2, 5 as 4, and 1 as 0,
  // which means no bonding.
  bta_dm_co_funcs.io_rsp(kPeer, 2, 0, 3);
  EXPECT_EQ(signal(), std::make_pair(BTAPP_SIG_DM_IO_CAP_RSP, with_peer(kPeer, {2, 3})));
  EXPECT_EQ(btui_get_device_record(kPeer)->peer_io_cap, 2);
  EXPECT_EQ(btui_cb.is_dd_bond, 1);
  EXPECT_EQ(btui_cb.dd_auth_req, 2);
  EXPECT_EQ(btui_cb.dd_io_cap, 2);
  EXPECT_EQ(std::memcmp(btui_cb.dd_bd_addr, kPeer, BD_ADDR_LEN), 0);

  // General bonding: remembered, without the dedicated flag; no bonding: nothing.
  btui_cb = tBTUI_CB{};
  bta_dm_co_funcs.io_rsp(kOther, 1, 0, 5);
  signal();
  EXPECT_EQ(btui_cb.is_dd_bond, 0);
  EXPECT_EQ(btui_cb.dd_auth_req, 4);
  EXPECT_EQ(std::memcmp(btui_cb.dd_bd_addr, kOther, BD_ADDR_LEN), 0);
  btui_cb = tBTUI_CB{};
  bta_dm_co_funcs.io_rsp(kOther, 1, 0, 1);
  EXPECT_EQ(signal().second, with_peer(kOther, {1, 1}));
  EXPECT_EQ(btui_cb.dd_auth_req, 0);
  // kOther ends in 0x09, so a stored address would show in the last byte.
  EXPECT_EQ(btui_cb.dd_bd_addr[0] | btui_cb.dd_bd_addr[5], 0);
}

TEST_F(DmCo, LocalOobIsHeldAndHandedOverOnce) {
  BT_OCTET16 c, r;
  for (int i = 0; i < 16; ++i) {
    c[i] = static_cast<uint8_t>(i + 1);
    r[i] = static_cast<uint8_t>(0x80 + i);
  }
  bta_dm_co_funcs.loc_oob(TRUE, c, r);
  Bytes want(32);
  std::copy(c, c + 16, want.begin());
  std::copy(r, r + 16, want.begin() + 16);
  EXPECT_EQ(signal(), std::make_pair(BTAPP_SIG_DM_LOCAL_OOB_KEYS, want));
  EXPECT_EQ(std::memcmp(btui_cb.sp_c, c, 16), 0);
  EXPECT_EQ(std::memcmp(btui_cb.sp_r, r, 16), 0);
  BT_OCTET16 c2;
  // A second delivery with another value: the first pair must stay held and no further signal may
  // go out.
  std::memset(c2, 0x55, sizeof c2);
  bta_dm_co_funcs.loc_oob(TRUE, c2, r);
  EXPECT_TRUE(no_signal());
  EXPECT_EQ(std::memcmp(btui_cb.sp_c, c, 16), 0);
}

TEST_F(DmCo, LinkKeyUpgradeAndAmpState) {
  BOOLEAN up = TRUE;
  btui_cfg.sp_auth_req = 4;
  bta_dm_co_funcs.lk_upgrade(kPeer, &up);
  EXPECT_EQ(up, TRUE);
  btui_cfg.sp_auth_req = 0;
  bta_dm_co_funcs.lk_upgrade(kPeer, &up);
  EXPECT_EQ(up, FALSE);

  bta_dm_co_funcs.amp_state_changed(7, kPeer, 1);
  // The two numbers travel as four bytes each, lowest first, so 7 becomes 7, 0, 0, 0.
  EXPECT_EQ(signal(), std::make_pair(BTAPP_SIG_DM_AMP_STATE_CHANGED, with_peer(kPeer, {7, 0, 0, 0, 1, 0, 0, 0})));
}

TEST_F(DmCo, WithoutTheAdaptationNothingIsClaimed) {
  bta_dm_co_register_app(nullptr);
  BT_OCTET16 c, r;
  std::memset(c, 0x11, sizeof c);
  std::memset(r, 0x22, sizeof r);
  btui_dm_set_rmt_oob(kPeer, c, r);
  uint8_t io_cap = 1, oob = 0xEE, auth = 4;
  bta_dm_co_funcs.io_req(kPeer, &io_cap, &oob, &auth, TRUE);
  // With no answers registered the flag is still written, going from 0xEE to 0 although remote
  // data is held, while the requirements and the upgrade flag keep the caller's values.
  EXPECT_EQ(oob, 0);
  EXPECT_EQ(auth, 4);
  BOOLEAN up = TRUE;
  bta_dm_co_funcs.lk_upgrade(kPeer, &up);
  EXPECT_EQ(up, TRUE);
  bta_dm_co_funcs.rmt_oob(kPeer);
  EXPECT_EQ(posted_rmt_oob(1).accept, FALSE);
  EXPECT_TRUE(no_signal());
}

// Needs neither the bridge nor the namespace, so it runs without the fixture and also where the
// DmCo tests skip.
TEST(DmCoCompress, BuffersForTheObjectExchangeModulesOnly) {
  std::vector<uint8_t*> seen;
  for (uint8_t id = 0; id < 40; ++id) {
    uint8_t* p = nullptr;
    uint32_t n = 0;
    const bool want = id == 6 || id == 7 || id == 8 || id == 10;
    EXPECT_EQ(bta_dm_co_funcs.get_compress_memory(id, &p, &n), want ? TRUE : FALSE) << int(id);
    if (!want) continue;
    EXPECT_EQ(n, 26000u);
    ASSERT_NE(p, nullptr);
    for (uint8_t* q : seen) EXPECT_NE(p, q) << "each module has its own buffer";
    seen.push_back(p);
    p[0] = p[n - 1] = id;  // the whole size is writable
  }
}

}  // namespace
