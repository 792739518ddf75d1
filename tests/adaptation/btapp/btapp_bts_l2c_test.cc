// The socket bridge's L2CAP messages over the real host bridge, as a
// framework application sends them: what the bridge refuses at once and
// says so, what it ignores, and that a client that goes leaves no socket or
// data port behind; and the first bytes of a channel each way, whenever
// they come. (The channels themselves run in the two-daemon test.)
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/btapp/btapp_bts_l2c.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_int.h"
#include "tests/adaptation/btapp/btapp_bts_fakes.h"
#include "tests/adaptation/btapp/btapp_bts_util.h"

// The socket API's L2CAP calls the bridge makes, recorded; the test plays
// their events through the callback the start or connect handed over, the
// peer's bytes waiting in `rx`, and the jobs posted to the protocol task.
namespace l2cfake {
inline tBTA_JV_L2CAP_CBACK* cb = nullptr;
inline std::string rx;
inline std::vector<std::pair<tBTAPP_DM_JOB_FN, std::vector<uint8_t>>> jobs;
inline void run_jobs() {
  std::vector<std::pair<tBTAPP_DM_JOB_FN, std::vector<uint8_t>>> now;
  {
    std::lock_guard<std::recursive_mutex> l(btsfake::mu);
    now.swap(jobs);
  }
  for (auto& [fn, data] : now) fn(data.data(), static_cast<uint16_t>(data.size()));
}
}  // namespace l2cfake
tBTA_JV_STATUS BTA_JvL2capStartServer(tBTA_SEC, tBTA_JV_ROLE, uint16_t local_psm, uint16_t,
                                      tBTA_JV_L2CAP_CBACK* p_cback) {
  l2cfake::cb = p_cback;
  btsfake::record("l2c_start", local_psm);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS BTA_JvL2capConnect(tBTA_SEC, tBTA_JV_ROLE, uint16_t remote_psm, uint16_t, const BD_ADDR,
                                  tBTA_JV_L2CAP_CBACK* p_cback) {
  l2cfake::cb = p_cback;
  btsfake::record("l2c_connect", remote_psm);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS BTA_JvL2capRead(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  const uint16_t n = static_cast<uint16_t>(std::min<size_t>(len, l2cfake::rx.size()));
  std::memcpy(p_data, l2cfake::rx.data(), n);
  l2cfake::rx.erase(0, n);
  tBTA_JV e{};
  e.l2c_read = {BTA_JV_SUCCESS, handle, req_id, p_data, n};
  l2cfake::cb(BTA_JV_L2CAP_READ_EVT, &e);
  return BTA_JV_SUCCESS;
}
bool btapp_dm_post_job(uint8_t, tBTAPP_DM_JOB_FN fn, const void* p_data, uint16_t len) {
  std::lock_guard<std::recursive_mutex> l(btsfake::mu);
  const auto* b = static_cast<const uint8_t*>(p_data);
  l2cfake::jobs.push_back({fn, std::vector<uint8_t>(b, b + len)});
  return true;
}
tBTA_JV_STATUS BTA_JvL2capClose(uint32_t handle) {
  btsfake::record("l2c_close", handle);
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS BTA_JvL2capReady(uint32_t, uint32_t* p_data_size) {
  *p_data_size = static_cast<uint32_t>(l2cfake::rx.size());
  return BTA_JV_SUCCESS;
}
tBTA_JV_STATUS BTA_JvL2capWrite(uint32_t handle, uint32_t req_id, uint8_t* p_data, uint16_t len) {
  btsfake::record("l2c_write", handle, req_id, p_data, len);
  return BTA_JV_SUCCESS;
}

namespace {

using namespace btstest;

class BtsL2c : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
    GKI_init();
    btm_cb = tBTM_CB{};
    btsfake::reset();
    ASSERT_EQ(HVP_IF_ServerInit(), 0);
    btapp_bts_init();
    ASSERT_TRUE(wait_for([&] { return fw_.attach(); }));
  }
  void TearDown() override {
    if (!g_netns) return;
    fw_.c.close();
    HVP_IF_ServerShutdown();
    HVP_IF_UnregisterSubSystem(SUB_BTS);
  }
  static int free_ports() {
    int n = 0;
    std::vector<int> got;
    for (int port; (port = wrp_alloc_dynamicport(SUB_BTS, 1)) >= 0;) got.push_back(port);
    for (int p : got) wrp_free_dynamicport(SUB_BTS, p);
    n = static_cast<int>(got.size());
    return n;
  }
  static Bytes connect_req(int32_t psm, int32_t sock) {
    Bytes p = words({psm});
    for (int i = BD_ADDR_LEN - 1; i >= 0; --i) p.push_back(kPeer[i]);
    put32(&p, 0);
    put32(&p, 0);
    put32(&p, sock);
    return p;
  }
  Fw fw_;
};

TEST_F(BtsL2c, RefusalsAreAnsweredAndShortMessagesIgnored) {
  const struct {
    const char* what;
    uint16_t id;
    Bytes params;
    uint16_t answer;  // 0: none
    int32_t sock;     // the socket id the answer carries
  } rows[] = {
      {"listen on a PSM above 16 bits", HVPIF_BTS_L2C_LISTEN_REQ, words({0x10001, 0, 0, 5}), HVPIF_BTS_L2C_LISTEN_RSP, 5},
      {"connect to a PSM above 16 bits", HVPIF_BTS_L2C_CONNECT_REQ, connect_req(0x10001, 6), HVPIF_BTS_L2C_CONNECT_RSP, 6},
      {"close of a socket that is none", HVPIF_BTS_L2C_DISC_REQ, words({7}), HVPIF_BTS_L2C_DISC_RSP, 7},
      {"a short listen", HVPIF_BTS_L2C_LISTEN_REQ, words({0x1001, 0, 0}), 0, 0},
      {"a short connect", HVPIF_BTS_L2C_CONNECT_REQ, words({0x1001, 0, 0, 0, 0}), 0, 0},
      {"a short close", HVPIF_BTS_L2C_DISC_REQ, Bytes{1, 0}, 0, 0},
      {"an answer sent in", HVPIF_BTS_L2C_LISTEN_RSP, words({0, 0x1001, 9049, 1}), 0, 0},
      {"an indication sent in", HVPIF_BTS_L2C_DISC_IND, Bytes{0, 1, 0, 0, 0}, 0, 0},
  };
  const int ports = free_ports();
  for (const auto& r : rows) {
    ASSERT_TRUE(fw_.send(r.id, r.params)) << r.what;
    if (r.answer == 0) {
      EXPECT_TRUE(fw_.none(HVPIF_BTS_L2C_LISTEN_RSP, 100) && fw_.none(HVPIF_BTS_L2C_CONNECT_RSP, 50) &&
                  fw_.none(HVPIF_BTS_L2C_DISC_RSP, 50))
          << r.what;
      continue;
    }
    const std::optional<Bytes> a = fw_.get(r.answer);
    ASSERT_TRUE(a.has_value()) << r.what;
    if (r.answer == HVPIF_BTS_L2C_LISTEN_RSP) {
      ASSERT_EQ(a->size(), BTS_L2C_LISTEN_RSP_LEN);
      EXPECT_EQ(get32(*a, 0), 1) << r.what;
      EXPECT_EQ(get32(*a, 8), -1) << "no data port: " << r.what;
      EXPECT_EQ(get32(*a, 12), r.sock);
    } else if (r.answer == HVPIF_BTS_L2C_CONNECT_RSP) {
      ASSERT_EQ(a->size(), BTS_L2C_CONNECT_RSP_LEN);
      EXPECT_EQ((*a)[0], 1) << r.what;
      EXPECT_EQ(get32(*a, 1), -1);
      EXPECT_EQ(get32(*a, 19), r.sock);
    } else {
      ASSERT_EQ(a->size(), BTS_L2C_DISC_LEN);
      EXPECT_EQ((*a)[0], 1) << r.what;
      EXPECT_EQ(get32(*a, 1), r.sock);
    }
  }
  EXPECT_EQ(free_ports(), ports) << "no data port kept by a refusal";
}

// A second socket under an id already in use is refused; the client going
// takes every socket and data port with it, also those whose start is
// still in flight.
TEST_F(BtsL2c, DuplicateSocketIsRefusedAndADetachedClientLeavesNothing) {
  const int ports = free_ports();
  ASSERT_TRUE(fw_.send(HVPIF_BTS_L2C_LISTEN_REQ, words({0x1001, 0, 0, 3})));
  ASSERT_TRUE(fw_.send(HVPIF_BTS_L2C_CONNECT_REQ, connect_req(0x1003, 3)));
  // A client's requests are handled in order: once the second is answered
  // the first has its port. (Counting takes every free port for a moment,
  // so counting while the listen runs could starve it.)
  const std::optional<Bytes> a = fw_.get(HVPIF_BTS_L2C_CONNECT_RSP);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)[0], 1);
  EXPECT_EQ(free_ports(), ports - 1) << "the first socket has its port";
  fw_.c.close();
  EXPECT_TRUE(wait_for([&] { return free_ports() == ports; })) << "the detached client's port is free again";
}

// The daemon connects a served channel's data port; the framework accepts
// and writes at once, as it may, racing the bridge's lending of a buffer
// for the read. Every byte still goes to the channel, in every round.
TEST_F(BtsL2c, BytesWrittenTheMomentAServedChannelConnectsReachIt) {
  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    const int32_t sock = 10 + i;
    const uint32_t hdl = static_cast<uint32_t>(i % 4);
    ASSERT_TRUE(fw_.send(HVPIF_BTS_L2C_LISTEN_REQ, words({0x1001, 0, 0, sock})));
    ASSERT_TRUE(wait_for([&] { return btsfake::count("l2c_start") == static_cast<size_t>(i + 1); }));
    tBTA_JV e{};
    e.l2c_start = {BTA_JV_SUCCESS, hdl, 52};
    l2cfake::cb(BTA_JV_L2CAP_START_EVT, &e);
    const std::optional<Bytes> lr = fw_.get(HVPIF_BTS_L2C_LISTEN_RSP);
    ASSERT_TRUE(lr.has_value());
    ASSERT_EQ(get32(*lr, 0), 0);
    std::string why;
    const int lfd = hvpif::listen_data(hvpif::socket_name(get32(*lr, 8)), &why);
    ASSERT_GE(lfd, 0) << why;
    const std::string sent = "round " + std::to_string(i) + " of the framework's first bytes";
    int dfd = -1;
    std::thread fw_side([&] {
      dfd = hvpif::accept_data(lfd, 10000, &why, [](const std::string&) {});
      if (dfd >= 0) (void)!write(dfd, sent.data(), sent.size());
    });
    e = tBTA_JV{};
    e.l2c_open.handle = hdl;
    std::memcpy(e.l2c_open.rem_bda, kPeer, BD_ADDR_LEN);
    e.l2c_open.tx_mtu = 672;
    l2cfake::cb(BTA_JV_L2CAP_OPEN_EVT, &e);
    fw_side.join();
    close(lfd);
    ASSERT_GE(dfd, 0) << why;
    const auto got = [&] {
      std::string s;
      for (const btsfake::Call& w : btsfake::of("l2c_write"))
        if (w.a == hdl) s.append(w.data.begin(), w.data.end());
      return s;
    };
    EXPECT_TRUE(wait_for([&] { return got() == sent; }, std::chrono::milliseconds(10000))) << "got \"" << got() << "\"";
    // The writes complete; the peer closes; the next round starts afresh.
    for (const btsfake::Call& w : btsfake::of("l2c_write")) {
      tBTA_JV we{};
      we.l2c_write = {BTA_JV_SUCCESS, w.a, w.b, static_cast<uint16_t>(w.data.size()), FALSE};
      l2cfake::cb(BTA_JV_L2CAP_WRITE_EVT, &we);
    }
    e = tBTA_JV{};
    e.l2c_close = {BTA_JV_SUCCESS, hdl, TRUE};
    l2cfake::cb(BTA_JV_L2CAP_CLOSE_EVT, &e);
    EXPECT_TRUE(fw_.get(HVPIF_BTS_L2C_DISC_IND).has_value());
    close(dfd);
    {
      std::lock_guard<std::recursive_mutex> l(btsfake::mu);
      std::erase_if(btsfake::calls, [](const btsfake::Call& c) { return std::strcmp(c.what, "l2c_write") == 0; });
    }
    if (HasFailure()) break;
  }
}

// A connected channel whose peer speaks first: its bytes come before the
// framework has connected the data port, and the peer sends nothing more
// until it is answered. They reach the framework all the same.
TEST_F(BtsL2c, PeerBytesBeforeTheDataPortConnectsReachTheFramework) {
  ASSERT_TRUE(fw_.send(HVPIF_BTS_L2C_CONNECT_REQ, connect_req(0x1003, 4)));
  ASSERT_TRUE(wait_for([&] { return btsfake::count("l2c_connect") == 1; }));
  const uint32_t hdl = 2;
  tBTA_JV e{};
  e.l2c_cl_init = {BTA_JV_SUCCESS, hdl, 52};
  l2cfake::cb(BTA_JV_L2CAP_CL_INIT_EVT, &e);
  e = tBTA_JV{};
  e.l2c_open.handle = hdl;
  std::memcpy(e.l2c_open.rem_bda, kPeer, BD_ADDR_LEN);
  e.l2c_open.tx_mtu = 672;
  l2cfake::cb(BTA_JV_L2CAP_OPEN_EVT, &e);
  const std::optional<Bytes> cr = fw_.get(HVPIF_BTS_L2C_CONNECT_RSP);
  ASSERT_TRUE(cr.has_value());
  ASSERT_EQ((*cr)[0], 0);
  const std::string hello = "the peer's greeting";
  l2cfake::rx = hello;
  e = tBTA_JV{};
  e.data_ind.handle = hdl;
  l2cfake::cb(BTA_JV_L2CAP_DATA_IND_EVT, &e);
  std::string why;
  const int dfd = hvpif::connect_data(hvpif::socket_name(get32(*cr, 5)), &why);
  ASSERT_GE(dfd, 0) << why;
  std::string got;
  char buf[64];
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < hello.size() && std::chrono::steady_clock::now() < end) {
    l2cfake::run_jobs();  // as the protocol task would
    pollfd p{dfd, POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      const ssize_t n = read(dfd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, hello);
  e = tBTA_JV{};
  e.l2c_close = {BTA_JV_SUCCESS, hdl, TRUE};
  l2cfake::cb(BTA_JV_L2CAP_CLOSE_EVT, &e);
  EXPECT_TRUE(fw_.get(HVPIF_BTS_L2C_DISC_IND).has_value());
  close(dfd);
}

}  // namespace
