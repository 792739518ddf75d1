// The file transfer adaptation between the framework's FTPS messages and the
// server module (real, over played OBEX calls and a real folder): the root
// from its property, the exact event layouts, access answers of any non-zero
// value allowing, the client's challenge put to the framework, and progress
// at most once a second.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/bta_co/bta_fs_co.h"
#include "adaptation/btapp/btapp_ft.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/properties.h"
#include "tests/obex/obx_test_env.h"
#include "tests/profiles/ft/fts_fakes.h"
#include "tests/support/temp_root.h"

namespace {

struct Sent {
  uint16_t id;
  std::vector<uint8_t> p;
};
std::vector<Sent> g_sent;

}  // namespace

int HVP_IF_ServerInit() { return 0; }
int HVP_IF_RegisterSubSystem(int* p_handle, int, tHVPIF_DATA_CBACK*, tHVPIF_CTRL_CBACK*) {
  *p_handle = 3;
  return 0;
}
int HVP_IF_CtrlSend(int, int sub, uint16_t id, const uint8_t* p, int len) {
  EXPECT_EQ(sub, SUB_FTPS);
  g_sent.push_back({id, p != nullptr ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>{}});
  return 0;
}

namespace {

class BtappFt : public hvp::test::TempRootTest {
 protected:
  BtappFt() : TempRootTest("btapp-ft") {}
  void SetUp() override {
    TempRootTest::SetUp();
    old_umask_ = umask(0);
    GKI_init();
    ftsfake::g_msgs.clear();
    g_rsp_clear();
    g_sent.clear();
    bta_fs_co_install(&bta_fs_co_funcs);
    btapp_fts_init();
  }
  void TearDown() override {
    btapp_fts_on_rx_ctrl(3, HVPIF_FTPS_DISABLE, nullptr, 0);
    ftsfake::Pump();
    bta_fs_co_install(nullptr);
    umask(old_umask_);
    TempRootTest::TearDown();
  }
  static void g_rsp_clear() { ftsfake::g_rsp.clear(); }
  void Enable(const std::string& root) {
    if (!root.empty()) {
      ASSERT_EQ(property_set(BTAPP_FTS_ROOT_PROP, root.c_str()), 0);
      ASSERT_EQ(std::system(("mkdir -p '" + root_ + root + "'").c_str()), 0);
    }
    btapp_fts_on_rx_ctrl(3, HVPIF_FTPS_ENABLE, nullptr, 0);
    ftsfake::Pump();
    tOBX_EVT_PARAM prm{};
    prm.conn.mtu = 8065;
    const uint8_t peer[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(prm.conn.peer_addr, peer, 6);
    bta_fts_obx_cback(1, OBX_CONNECT_REQ_EVT, prm, nullptr);
    ftsfake::Pump();
  }
  const Sent* Last(uint16_t id) const {
    for (auto it = g_sent.rbegin(); it != g_sent.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }
  void Get(const std::string& name) {
    std::u16string n(name.begin(), name.end());
    Bytes b{0x83, 0, 0, OBX_HI_NAME, 0, 0};
    for (char16_t c : n) b.insert(b.end(), {static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
    b.insert(b.end(), {0, 0});
    b[4] = static_cast<uint8_t>((b.size() - 3) >> 8);
    b[5] = static_cast<uint8_t>(b.size() - 3);
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    b[2] = static_cast<uint8_t>(b.size());
    tOBX_EVT_PARAM prm{};
    prm.get.final = 1;
    bta_fts_obx_cback(1, OBX_GET_REQ_EVT, prm, obxtest::RxPkt(b, OBX_GET_REQ_EVT));
    ftsfake::Pump();
  }
  void AccessRsp(uint8_t op, uint8_t access, const std::string& path) {
    std::vector<uint8_t> p(HVPIF_FTPS_PATH_OFFSET + path.size() + 1, 0);
    p[0] = op;
    p[1] = access;
    std::memcpy(p.data() + HVPIF_FTPS_PATH_OFFSET, path.c_str(), path.size() + 1);
    btapp_fts_on_rx_ctrl(3, HVPIF_FTPS_ACCESS_RSP, p.data(), static_cast<uint16_t>(p.size()));
    ftsfake::Pump();
  }
  using Bytes = obxtest::Bytes;
  mode_t old_umask_ = 022;
};

TEST_F(BtappFt, RootComesFromThePropertyElseTheCardFolder) {
  Enable("");
  EXPECT_STREQ(bta_fts_cb.p_rootpath, "/mnt/sdcard");
  ASSERT_NE(Last(HVPIF_FTPS_ENABLE_EVT), nullptr);
  btapp_fts_on_rx_ctrl(3, HVPIF_FTPS_DISABLE, nullptr, 0);
  ftsfake::Pump();
  EXPECT_NE(Last(HVPIF_FTPS_DISABLE_EVT), nullptr);
  Enable("/data/served");
  EXPECT_STREQ(bta_fts_cb.p_rootpath, "/data/served");
  const Sent* open = Last(HVPIF_FTPS_OPEN_EVT);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->p, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
}

// The access event's layout, answers 0 (refuse) and 2 (allow), and the
// completion's 552 bytes.
TEST_F(BtappFt, AccessEventLayoutAndAnswers) {
  Enable("/data/served");
  std::string data(5000, 'z');
  FILE* f = std::fopen((root_ + "/data/served/f.bin").c_str(), "w");
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);

  Get("f.bin");
  const Sent* acc = Last(HVPIF_FTPS_ACCESS_EVT);
  ASSERT_NE(acc, nullptr);
  ASSERT_EQ(acc->p.size(), p_bta_fs_cfg->max_path_len + 45u);
  EXPECT_EQ(acc->p[0], BTA_FT_OPER_GET);
  EXPECT_EQ(acc->p[1], 0);
  EXPECT_EQ(acc->p[6], 1);
  EXPECT_EQ(acc->p[11], 6);
  const std::string path(reinterpret_cast<const char*>(acc->p.data() + 44));
  EXPECT_EQ(path, "/data/served/f.bin");

  AccessRsp(BTA_FT_OPER_GET, 0, path);
  ASSERT_FALSE(ftsfake::g_rsp.empty());
  EXPECT_EQ(ftsfake::g_rsp.back().code, OBX_RSP_UNAUTHORIZED);

  Get("f.bin");
  AccessRsp(BTA_FT_OPER_GET, 2, path);
  EXPECT_EQ(ftsfake::g_rsp.back().code, OBX_RSP_CONTINUE);
  for (int i = 0; i < 10 && ftsfake::g_rsp.back().code == OBX_RSP_CONTINUE; ++i) Get("");
  EXPECT_EQ(ftsfake::g_rsp.back().code, OBX_RSP_OK);
  const Sent* done = Last(HVPIF_FTPS_OPER_GET_CMPL_EVT);
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->p.size(), 552u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(done->p.data())), path);
  EXPECT_EQ(done->p[550], 0);
}

// The client's challenge goes to the framework; only its answer is given.
TEST_F(BtappFt, ChallengeIsTheFrameworksToAnswer) {
  btapp_fts_on_rx_ctrl(3, HVPIF_FTPS_ENABLE, nullptr, 0);
  ftsfake::Pump();
  ftsfake::g_passwords = 0;
  // A CONNECT carrying a challenge with options 1 and a realm.
  Bytes b{0x80, 0, 0, 0x10, 0x00, 0x1f, 0x81, OBX_HI_CHALLENGE, 0, 0};
  const Bytes ch = {0x00, 16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0x01, 1, 0x01,
                    0x02, 4, 0x00, 'h', 'o', 'm'};
  b.insert(b.end(), ch.begin(), ch.end());
  b[8] = static_cast<uint8_t>((ch.size() + 3) >> 8);
  b[9] = static_cast<uint8_t>(ch.size() + 3);
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(b.size());
  bta_fts_obx_cback(1, OBX_PASSWORD_EVT, {}, obxtest::RxPkt(b, OBX_CONNECT_REQ_EVT));
  ftsfake::Pump();
  const Sent* a = Last(HVPIF_FTPS_AUTH_EVT);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->p.size(), HVPIF_FTPS_AUTH_EVT_LEN);
  EXPECT_EQ(a->p[0], 1);  // user id asked
  EXPECT_EQ(ftsfake::g_passwords, 0);
  EXPECT_EQ(bta_fts_cb.state, BTA_FTS_W4_AUTH_ST);
  std::vector<uint8_t> rsp(HVPIF_FTPS_AUTH_RSP_LEN, 0);
  rsp[0] = 4;
  std::memcpy(rsp.data() + 1, "1234", 4);
  btapp_fts_on_rx_ctrl(3, HVPIF_FTPS_AUTH_RSP, rsp.data(), static_cast<uint16_t>(rsp.size()));
  ftsfake::Pump();
  EXPECT_EQ(ftsfake::g_passwords, 1);
  EXPECT_EQ(bta_fts_cb.state, BTA_FTS_LISTEN_ST);
}

TEST_F(BtappFt, ProgressAtMostOnceASecond) {
  // Half a second after the access request.
  btui_fts_cb.ref_ticks = GKI_get_tick_count() - 50;
  btui_fts_cb.bytes = btui_fts_cb.ref_bytes = 0;
  tBTA_FTS d{};
  d.prog = {1000000, 500};
  for (int i = 0; i < 5; ++i) btui_fts_cback(BTA_FTS_PROGRESS_EVT, &d);
  EXPECT_EQ(Last(HVPIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT), nullptr);
  btui_fts_cb.ref_ticks -= 60;  // now a little over a second
  btui_fts_cback(BTA_FTS_PROGRESS_EVT, &d);
  const Sent* p = Last(HVPIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->p, (std::vector<uint8_t>{0x40, 0x42, 0x0f, 0x00, 0xb8, 0x0b, 0x00, 0x00}));
  g_sent.clear();
  btui_fts_cback(BTA_FTS_PROGRESS_EVT, &d);
  EXPECT_EQ(Last(HVPIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT), nullptr);
}

// A flood of the framework's messages can hold every buffer for a moment. An
// enable then, replacing the running server (its disable first), waits for a
// buffer instead of being lost: the server is enabled again, where a lost
// disable would leave the switch waiting for ever for that disable's event.
TEST_F(BtappFt, AnEnableWhileEveryBufferIsHeldStillReplacesTheServer) {
  Enable("/data/served");
  ASSERT_NE(Last(HVPIF_FTPS_ENABLE_EVT), nullptr);
  std::vector<void*> held;
  while (void* p = GKI_getbuf(1)) held.push_back(p);
  ASSERT_FALSE(held.empty());
  std::thread frees([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (void* p : held) GKI_freebuf(p);
  });
  g_sent.clear();
  btapp_fts_on_rx_ctrl(3, HVPIF_FTPS_ENABLE, nullptr, 0);
  frees.join();
  ftsfake::Pump();
  EXPECT_NE(Last(HVPIF_FTPS_ENABLE_EVT), nullptr) << "enabled again";
  EXPECT_EQ(Last(HVPIF_FTPS_DISABLE_EVT), nullptr) << "the replacing disable is not told";
  EXPECT_STREQ(bta_fts_cb.p_rootpath, "/data/served");
}

}  // namespace
