// The socket bridge over the real host bridge (its server thread and real
// abstract sockets in a private network namespace), driven as a framework
// application drives it; the test plays the protocol task with the socket
// API's events (tests/adaptation/btapp/btapp_bts_fakes.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <optional>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "platform/local_socket.h"
#include "runtime/btu/btu.h"
#include "tests/adaptation/btapp/btapp_bts_fakes.h"
#include "tests/adaptation/btapp/btapp_bts_util.h"

namespace {

using namespace std::chrono_literals;
using namespace btstest;

// Calls a socket API callback as the protocol task does.
void jv(tBTA_JV_RFCOMM_CBACK* cb, tBTA_JV_EVT evt, tBTA_JV data) {
  ASSERT_NE(cb, nullptr);
  cb(evt, &data);
}
tBTA_JV close_evt(uint32_t handle, bool remote, uint32_t port_status = 0x13) {
  tBTA_JV d{};
  d.rfc_close = {0, port_status, handle, static_cast<BOOLEAN>(remote ? TRUE : FALSE)};
  return d;
}
tBTA_JV cong_evt(uint32_t handle, bool cong) {
  tBTA_JV d{};
  d.rfc_cong = {0, handle, static_cast<BOOLEAN>(cong ? TRUE : FALSE)};
  return d;
}

std::string port_name(int port) { return "qlmr.bt.hvpif." + std::to_string(port); }

int chan_count() {
  std::lock_guard<std::recursive_mutex> l(bts_mutex);
  return bts_main.count;
}

class Bts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
    GKI_init();
    btm_cb = tBTM_CB{};
    btsfake::reset();
    ASSERT_EQ(HVP_IF_ServerInit(), 0);
    btapp_bts_init();
    pool3_free_ = GKI_poolfreecount(GKI_POOL_ID_3);
    ASSERT_TRUE(wait_for([&] { return fw_.attach(); }));
  }
  void TearDown() override {
    if (!g_netns) return;
    fw_.c.close();
    HVP_IF_ServerShutdown();
    HVP_IF_UnregisterSubSystem(SUB_BTS);
    for (int fd : fds_) close(fd);
  }

  // Bind and listen on `chan`; the data port, the SCN used and the socket's handle.
  struct Server {
    int port = -1;
    int scn = -1;
    uint32_t hdl = 0;
    int lfd = -1;  // the framework's data listener
  };
  Server listen_on(Fw* fw, int32_t chan, int32_t L, uint32_t hdl, int32_t req_scn = -1) {
    Server s;
    EXPECT_TRUE(fw->send(HVPIF_BTS_RFC_BIND_REQ, words({chan, L})));
    auto r = fw->get(HVPIF_BTS_RFC_BIND_RSP);
    EXPECT_TRUE(r.has_value());
    if (!r) return s;
    EXPECT_EQ(r->size(), BTS_BIND_RSP_LEN);
    EXPECT_EQ(get32(*r, 0), 0);
    s.port = get32(*r, 4);
    EXPECT_EQ(get32(*r, 8), L);
    s.lfd = hvp_socket_local_server(port_name(s.port).c_str(), 1);
    fds_.push_back(s.lfd);
    const size_t starts = btsfake::count("start");
    EXPECT_TRUE(fw->send(HVPIF_BTS_RFC_LISTEN_REQ, words({req_scn < 0 ? chan : req_scn, 1, 1, 0, L, s.port})));
    EXPECT_TRUE(wait_for([&] { return btsfake::count("start") == starts + 1; }));
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_START_EVT, start_evt(0, hdl));
    auto l = fw->get(HVPIF_BTS_RFC_LISTEN_RSP);
    EXPECT_TRUE(l.has_value());
    if (!l) return s;
    EXPECT_EQ(l->size(), BTS_LISTEN_RSP_LEN);
    EXPECT_EQ(get32(*l, 0), chan);
    s.scn = (*l)[4];
    EXPECT_EQ(static_cast<uint32_t>(get32(*l, 5)), hdl);
    EXPECT_EQ(get32(*l, 9), 0);
    EXPECT_EQ(get32(*l, 13), L);
    s.hdl = hdl;
    return s;
  }

  // A client socket of fw (socket id sock) connected with JV handle hdl:
  // its data port, or -1.
  int connect(Fw* fw, int32_t sock, uint32_t hdl) {
    Bytes req = {9, 1, 2, 3, 4, 5, 6};
    Bytes tail = words({0, 0, 0, sock});
    req.insert(req.end(), tail.begin(), tail.end());
    const size_t n = btsfake::count("connect");
    EXPECT_TRUE(fw->send(HVPIF_BTS_RFC_CON_REQ, req));
    EXPECT_TRUE(wait_for([&] { return btsfake::count("connect") == n + 1; }));
    jv(btsfake::cl_cb, BTA_JV_RFCOMM_CL_INIT_EVT, start_evt(0, hdl));
    jv(btsfake::cl_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
    auto r = fw->get(HVPIF_BTS_RFC_CON_RSP);
    EXPECT_TRUE(r.has_value());
    return r ? get32(*r, 5) : -1;
  }

  // A peer connects and the framework accepts: the data socket.
  int accept_peer(Fw* fw, const Server& s, int32_t L, int32_t D) {
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(s.hdl));
    auto ind = fw->get(HVPIF_BTS_RFC_CON_IND);
    EXPECT_TRUE(ind.has_value());
    if (!ind) return -1;
    EXPECT_EQ(ind->size(), BTS_CON_IND_LEN);
    EXPECT_EQ((*ind)[0], 0);
    EXPECT_EQ(static_cast<uint32_t>(get32(*ind, 1)), s.hdl);
    for (int i = 0; i < 6; ++i) EXPECT_EQ((*ind)[5 + i], kPeer[5 - i]) << "reversed address";
    EXPECT_EQ(get32(*ind, 11), L);
    // Held off until the data connection is up.
    auto flows = btsfake::of("flow");
    EXPECT_FALSE(flows.empty());
    if (!flows.empty()) {
      EXPECT_EQ(flows.back().b, 0u);
    }
    const size_t reads = btsfake::count("read");
    EXPECT_TRUE(fw->send(HVPIF_BTS_RFC_CON_IND_ACK, words({static_cast<int32_t>(s.hdl)})));
    pollfd p{s.lfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    const int dfd = accept(s.lfd, nullptr, nullptr);
    fds_.push_back(dfd);
    EXPECT_TRUE(fw->send(HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, words({L, D})));
    flow_on(reads);
    return dfd;
  }

  // The data path's flow-on hop through the protocol task.
  void flow_on(size_t reads_before, bool server = true) {
    ASSERT_TRUE(wait_for([&] { return btsfake::count("read") > reads_before; }));
    const auto r = btsfake::of("read").back();
    const size_t flows = btsfake::count("flow");
    jv(server ? btsfake::srv_cb : btsfake::cl_cb, BTA_JV_RFCOMM_READ_EVT, read_evt(r));
    ASSERT_EQ(btsfake::count("flow"), flows + 1);
    EXPECT_EQ(btsfake::of("flow").back().b, 1u);
  }

  void drop(int fd) {
    close(fd);
    std::erase(fds_, fd);
  }

  Fw fw_;
  std::vector<int> fds_;
  uint16_t pool3_free_ = 0;
};

void send_all(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
std::string recv_some(int fd, size_t want, int ms = 2000) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char b[512];
    const ssize_t n = recv(fd, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(b, static_cast<size_t>(n));
  }
  return out;
}
BT_HDR* port_buf(const std::string& s) {
  auto* b = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + s.size())));
  b->offset = 8;
  b->len = static_cast<uint16_t>(s.size());
  std::memcpy(bt_hdr_data(b), s.data(), s.size());
  return b;
}
std::string written() {
  std::string out;
  for (const auto& w : btsfake::of("write")) out.append(w.data.begin(), w.data.end());
  return out;
}

// A server socket through its whole life: bind, listen, a connection with
// data both ways, the peer's disconnect and listening again, a local close,
// the cancel; every answer's layout.
TEST_F(Bts, ServerSocketMessagesAndAnswers) {
  Server s = listen_on(&fw_, 5, 11, 3);
  ASSERT_EQ(s.port, HVPIF_DYN_PORT_FIRST);
  EXPECT_EQ(s.scn, 5);
  const auto st = btsfake::of("start");
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].a, 5u);
  EXPECT_EQ(st[0].b, 0x06u | 1u << 8 | 1u << 16) << "incoming authentication and encryption, role 1 for master 0, one session";
  EXPECT_EQ(btapp_bts_convert_rc_chan_to_scn(5), 5);
  EXPECT_EQ(btapp_bts_convert_rc_chan_to_scn(6), -1);

  const int dfd = accept_peer(&fw_, s, 11, 12);
  ASSERT_GE(dfd, 0);
  // Framework to peer: each read one write, in the lent buffer.
  send_all(dfd, "hello peer");
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 1; }));
  auto w = btsfake::of("write")[0];
  EXPECT_EQ(w.a, 3u);
  EXPECT_EQ(std::string(w.data.begin(), w.data.end()), "hello peer");
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(w, 0));
  // Peer to framework: one port buffer per data event.
  btsfake::rx.push_back(port_buf("hello framework"));
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(3));
  EXPECT_EQ(recv_some(dfd, 15), "hello framework");

  // The peer leaves: 4481 names the listening socket; after 4482 the data
  // connection is closed and the server socket waits for the next peer.
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(3, true));
  auto d = fw_.get(HVPIF_BTS_RFC_DISC_IND);
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), BTS_DISC_IND_LEN);
  EXPECT_EQ((*d)[0], 0x13);
  EXPECT_EQ(get32(*d, 1), 5);
  EXPECT_EQ(get32(*d, 5), 11);
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *d));
  EXPECT_EQ(recv_some(dfd, 1), "") << "data connection closed";
  const int dfd2 = accept_peer(&fw_, s, 11, 13);
  ASSERT_GE(dfd2, 0);

  // A local close: the session closes, 4480 answers, the listener stays.
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CLOSE, words({5, 13})));
  ASSERT_TRUE(wait_for([] { return btsfake::count("close") == 1; }));
  EXPECT_EQ(btsfake::of("close")[0].a, 3u);
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(3, false, 0));
  auto cfm = fw_.get(HVPIF_BTS_RFC_CLOSE_CFM);
  ASSERT_TRUE(cfm.has_value());
  ASSERT_EQ(cfm->size(), BTS_CLOSE_CFM_LEN);
  EXPECT_EQ((*cfm)[0], 0);
  EXPECT_EQ(get32(*cfm, 1), 3);
  EXPECT_EQ(chan_count(), 1);

  // The cancel without a connection stops the server and frees its channel.
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LISTEN_CANCEL, words({0, 11})));
  ASSERT_TRUE(wait_for([] { return btsfake::count("stop") == 1; }));
  EXPECT_EQ(btsfake::of("stop")[0].a, 5u);
  ASSERT_TRUE(wait_for([] { return chan_count() == 0; }));
  EXPECT_TRUE(BTM_TryAllocateSCN(5)) << "the server channel is free again";
  EXPECT_EQ(wrp_alloc_dynamicport(SUB_BTS, 1), HVPIF_DYN_PORT_FIRST) << "the data port is free again";
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3_free_; }));
}

// A client socket: connect, the session's start and open, the framework's
// data connection to the daemon's listener, data, the peer's disconnect.
TEST_F(Bts, ClientSocketMessagesAndAnswers) {
  Bytes req = {9};
  for (int i = 5; i >= 0; --i) req.push_back(kPeer[i]);
  Bytes tail = words({1, 1, 1, 21});
  req.insert(req.end(), tail.begin(), tail.end());
  ASSERT_EQ(req.size(), BTS_CON_REQ_LEN);
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_REQ, req));
  ASSERT_TRUE(wait_for([] { return btsfake::count("connect") == 1; }));
  const auto c = btsfake::of("connect")[0];
  EXPECT_EQ(c.a, 9u);
  EXPECT_EQ(c.b, 0x30u) << "outgoing authentication and encryption, role 0";
  EXPECT_EQ(Bytes(kPeer, kPeer + 6), c.data) << "address in memory order";
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_CL_INIT_EVT, start_evt(0, 4));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(4));
  auto r = fw_.get(HVPIF_BTS_RFC_CON_RSP);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), BTS_CON_RSP_LEN);
  EXPECT_EQ((*r)[0], 0);
  EXPECT_EQ(get32(*r, 1), 4);
  const int port = get32(*r, 5);
  EXPECT_EQ(port, HVPIF_DYN_PORT_FIRST);
  EXPECT_EQ(Bytes(r->begin() + 9, r->begin() + 15), Bytes(kPeer, kPeer + 6)) << "memory order";
  EXPECT_EQ((*r)[15], 9);
  EXPECT_EQ(get32(*r, 16), 21);
  const size_t reads = btsfake::count("read");
  const int dfd = hvp_socket_local_client(port_name(port).c_str());
  ASSERT_GE(dfd, 0);
  fds_.push_back(dfd);
  flow_on(reads, false);
  send_all(dfd, "from client");
  ASSERT_TRUE(wait_for([] { return written() == "from client"; }));

  jv(btsfake::cl_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(4, true));
  auto d = fw_.get(HVPIF_BTS_RFC_DISC_IND);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(get32(*d, 5), 21) << "the data socket";
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *d));
  ASSERT_TRUE(wait_for([] { return chan_count() == 0; }));
  EXPECT_EQ(recv_some(dfd, 1), "");
}

// Client sockets waiting for their data connections at the same time, of
// one framework process and of another: taking one does not close the
// others' listeners, and one process going closes only its own.
TEST_F(Bts, ClientSocketsWaitingTogether) {
  Fw other;
  ASSERT_TRUE(other.attach());
  const int p1 = connect(&fw_, 1, 4), p2 = connect(&fw_, 2, 5), p3 = connect(&other, 1, 6);
  size_t reads = btsfake::count("read");
  const int d1 = hvp_socket_local_client(port_name(p1).c_str());
  ASSERT_GE(d1, 0);
  fds_.push_back(d1);
  flow_on(reads, false);
  other.c.close();  // the other process goes
  ASSERT_TRUE(wait_for([] { return chan_count() == 2; }));
  reads = btsfake::count("read");
  const int d2 = hvp_socket_local_client(port_name(p2).c_str());
  ASSERT_GE(d2, 0) << "the second socket's listener is still there";
  fds_.push_back(d2);
  flow_on(reads, false);
  EXPECT_LT(hvp_socket_local_client(port_name(p3).c_str()), 0) << "the gone process's listener is closed";
  send_all(d2, "two");
  send_all(d1, "one");
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 2; }));
}

// The daemon's data listener cannot be set up (its name is already held):
// the connect is answered as failed, the session closed and the channel
// freed, so the holder of the name never stands in for the framework.
TEST_F(Bts, ClientWhoseDataPortNameIsTakenIsAnsweredFailed) {
  const int squat = hvp_socket_local_server(port_name(HVPIF_DYN_PORT_FIRST).c_str(), 1);
  ASSERT_GE(squat, 0);
  fds_.push_back(squat);
  Bytes req = {9, 1, 2, 3, 4, 5, 6};
  Bytes tail = words({0, 0, 0, 21});
  req.insert(req.end(), tail.begin(), tail.end());
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_REQ, req));
  ASSERT_TRUE(wait_for([] { return btsfake::count("connect") == 1; }));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_CL_INIT_EVT, start_evt(0, 4));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(4));
  auto r = fw_.get(HVPIF_BTS_RFC_CON_RSP);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], 1) << "failed, not success";
  EXPECT_EQ(get32(*r, 1), -1);
  EXPECT_EQ(get32(*r, 16), 21);
  ASSERT_EQ(btsfake::count("close"), 1u);
  EXPECT_EQ(btsfake::of("close")[0].a, 4u);
  EXPECT_EQ(chan_count(), 0);
  // The bridge may look who holds the name; nothing is ever sent to it.
  pollfd p{squat, POLLIN, 0};
  while (poll(&p, 1, 200) == 1) {
    const int probe = accept(squat, nullptr, nullptr);
    ASSERT_GE(probe, 0);
    EXPECT_EQ(recv_some(probe, 1), "") << "the name's holder got nothing";
    close(probe);
  }
  EXPECT_EQ(wrp_alloc_dynamicport(SUB_BTS, 1), HVPIF_DYN_PORT_FIRST) << "the data port is free again";
}

// One framework process names another's data channel in the bridge's own
// data-channel event: nothing changes hands, and the real connection still
// comes up.
TEST_F(Bts, ALocalEventFromAClientIsNotTaken) {
  Fw other;
  ASSERT_TRUE(other.attach());
  const int p1 = connect(&fw_, 1, 4), p2 = connect(&other, 1, 5);
  size_t reads = btsfake::count("read");
  const int d1 = hvp_socket_local_client(port_name(p1).c_str());
  ASSERT_GE(d1, 0);
  fds_.push_back(d1);
  flow_on(reads, false);
  // The daemon's end of the first socket's data channel is the newest descriptor
  // it accepted; the other process tries every likely number for its own socket.
  reads = btsfake::count("read");
  for (int32_t fd = 3; fd < 64; ++fd) {
    Bytes ind = {static_cast<uint8_t>(p2 - HVPIF_DYN_PORT_FIRST), 0};
    put32(&ind, fd);
    ASSERT_TRUE(other.send(HVPIF_DATA_CHAN_IND, ind));
  }
  ASSERT_TRUE(other.send(HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, words({0, 0})));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(btsfake::count("read"), reads) << "no data path started for the forged event";
  btsfake::rx.push_back(port_buf("for the first"));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(4));
  EXPECT_EQ(recv_some(d1, 13), "for the first");
  const int d2 = hvp_socket_local_client(port_name(p2).c_str());
  ASSERT_GE(d2, 0) << "the second socket's listener is still there";
  fds_.push_back(d2);
  flow_on(reads, false);
}

TEST_F(Bts, ClientStartFailureAnswersAndFreesTheChannel) {
  Bytes req = {9, 1, 2, 3, 4, 5, 6};
  Bytes tail = words({0, 0, 0, 21});
  req.insert(req.end(), tail.begin(), tail.end());
  btsfake::connect_result = BTA_JV_FAILURE;  // the post is refused
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_REQ, req));
  auto r = fw_.get(HVPIF_BTS_RFC_CON_RSP);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], 1);
  EXPECT_EQ(get32(*r, 1), -1);
  EXPECT_EQ(Bytes(r->begin() + 9, r->begin() + 15), Bytes(6, 0));
  EXPECT_EQ(chan_count(), 0);
  btsfake::connect_result = BTA_JV_SUCCESS;  // the start fails later
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_REQ, req));
  ASSERT_TRUE(wait_for([] { return btsfake::count("connect") == 2; }));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_CL_INIT_EVT, start_evt(1, 0));
  r = fw_.get(HVPIF_BTS_RFC_CON_RSP);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[0], 1);
  EXPECT_EQ(chan_count(), 0);
  EXPECT_EQ(wrp_alloc_dynamicport(SUB_BTS, 1), HVPIF_DYN_PORT_FIRST);
}

TEST_F(Bts, BindWith64SocketsBoundIsRefused) {
  for (int i = 0; i < HVPIF_DYN_PORT_COUNT; ++i) {
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_BIND_REQ, words({1, 100 + i})));
    auto r = fw_.get(HVPIF_BTS_RFC_BIND_RSP);
    ASSERT_TRUE(r.has_value()) << i;
    ASSERT_EQ(get32(*r, 0), 0) << i;
    EXPECT_EQ(get32(*r, 4), HVPIF_DYN_PORT_FIRST + i);
  }
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_BIND_REQ, words({1, 999})));
  auto r = fw_.get(HVPIF_BTS_RFC_BIND_RSP);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, words({1, -1, 999}));
  EXPECT_EQ(chan_count(), 64);
}

// A listen on a taken or out-of-range channel listens on the lowest free one;
// the answer carries it and the framework's channel still finds it.
struct ScnCase {
  const char* name;
  int32_t requested;
  int taken;  // reserved beforehand, 0 none
  int used;
};
class BtsScn : public Bts, public ::testing::WithParamInterface<ScnCase> {};
TEST_P(BtsScn, ListenUsesTheLowestFreeChannel) {
  const ScnCase& k = GetParam();
  if (k.taken != 0) {
    ASSERT_TRUE(BTM_TryAllocateSCN(static_cast<uint8_t>(k.taken)));
  }
  Server s = listen_on(&fw_, 4, 1, 3, k.requested);
  EXPECT_EQ(s.scn, k.used);
  EXPECT_EQ(btsfake::of("start")[0].a, static_cast<uint32_t>(k.used));
  EXPECT_EQ(btapp_bts_convert_rc_chan_to_scn(4), k.used);
}
INSTANTIATE_TEST_SUITE_P(Cases, BtsScn,
                         ::testing::Values(ScnCase{"free", 7, 0, 7}, ScnCase{"taken", 7, 7, 2},
                                           ScnCase{"taken_lowest", 2, 2, 3}, ScnCase{"zero", 0, 0, 2},
                                           ScnCase{"one", 1, 0, 2}, ScnCase{"thirty_one", 31, 0, 2},
                                           ScnCase{"low_byte_counts", 0x109, 0, 9}),
                         [](const auto& i) { return std::string(i.param.name); });

// A cancel during a connection keeps it; the server goes when the connection
// ends, after a peer's disconnect (4482) or a local close (4479).
TEST_F(Bts, ListenCancelDuringAConnectionWaitsForItsEnd) {
  for (const bool by_peer : {true, false}) {
    SCOPED_TRACE(by_peer ? "peer disconnect" : "local close");
    btsfake::reset();
    Server s = listen_on(&fw_, 6, 31, 3);
    const int dfd = accept_peer(&fw_, s, 31, 32);
    ASSERT_GE(dfd, 0);
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LISTEN_CANCEL, words({0, 31})));
    send_all(dfd, "still up");
    ASSERT_TRUE(wait_for([] { return written() == "still up"; }));
    EXPECT_EQ(btsfake::count("stop"), 0u);
    // RFCOMM takes the write: a local close has nothing to wait for.
    for (const auto& w : btsfake::of("write")) jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(w, 0));
    if (by_peer) {
      jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(3, true));
      auto d = fw_.get(HVPIF_BTS_RFC_DISC_IND);
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(get32(*d, 5), 32) << "the listening socket is cancelled: the data socket is named";
      ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *d));
    } else {
      ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CLOSE, words({6, 32})));
    }
    ASSERT_TRUE(wait_for([] { return btsfake::count("stop") == 1; }));
    ASSERT_TRUE(wait_for([] { return chan_count() == 0; }));
    EXPECT_TRUE(BTM_TryAllocateSCN(6));
    BTM_FreeSCN(6);
    drop(s.lfd);  // the next round's data port has the same name
    drop(dfd);
  }
}

// A client process that goes loses every socket it had, wherever it stands;
// another client's sockets stay.
TEST_F(Bts, ClientDetachFreesEverything) {
  Fw other;
  ASSERT_TRUE(other.attach());
  listen_on(&other, 3, 1, 9);
  listen_on(&fw_, 4, 1, 3);
  Server busy = listen_on(&fw_, 5, 2, 4);
  const int dfd = accept_peer(&fw_, busy, 2, 3);
  ASSERT_GE(dfd, 0);
  send_all(dfd, "in flight");
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 1; }));
  Bytes req = {9, 1, 2, 3, 4, 5, 6};
  Bytes tail = words({0, 0, 0, 7});
  req.insert(req.end(), tail.begin(), tail.end());
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_REQ, req));
  ASSERT_TRUE(wait_for([] { return btsfake::count("connect") == 1; }));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_CL_INIT_EVT, start_evt(0, 5));
  // Another client cannot reach these sockets (its ids may be the same numbers).
  ASSERT_TRUE(other.send(HVPIF_BTS_RFC_LISTEN_CANCEL, words({0, 2})));
  ASSERT_TRUE(other.send(HVPIF_BTS_RFC_CLOSE, words({9, 7})));
  EXPECT_TRUE(other.none(HVPIF_BTS_RFC_CLOSE_CFM));
  EXPECT_EQ(btsfake::count("stop"), 0u);
  EXPECT_EQ(btsfake::count("close"), 0u);
  ASSERT_EQ(chan_count(), 4);

  fw_.c.close();
  ASSERT_TRUE(wait_for([] { return chan_count() == 1; }));
  std::vector<uint32_t> stops;
  for (const auto& c : btsfake::of("stop")) stops.push_back(c.a);
  EXPECT_EQ(stops, (std::vector<uint32_t>{4, 5}));
  ASSERT_EQ(btsfake::count("close"), 1u);
  EXPECT_EQ(btsfake::of("close")[0].a, 5u) << "the client's session";
  EXPECT_EQ(recv_some(dfd, 1), "") << "data connection closed";
  // The write in flight comes back after its channel went.
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(btsfake::of("write")[0], 0));
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3_free_; }));
  EXPECT_EQ(btapp_bts_convert_rc_chan_to_scn(3), 3) << "the other client's socket stays";
  for (int i = 1; i < 4; ++i) EXPECT_EQ(wrp_alloc_dynamicport(SUB_BTS, 50 + i), HVPIF_DYN_PORT_FIRST + i);
}

// At most 15 buffers are out towards RFCOMM; writes refused while RFCOMM is
// congested are re-sent in order before reading resumes.
TEST_F(Bts, FifteenBuffersAndTheCongestedQueueInOrder) {
  btsfake::peer_mtu = 10;
  Server s = listen_on(&fw_, 5, 1, 3);
  const int dfd = accept_peer(&fw_, s, 1, 2);
  ASSERT_GE(dfd, 0);
  std::string sent;
  for (int i = 0; i < 30; ++i) {
    char chunk[11];
    std::snprintf(chunk, sizeof chunk, "chunk%05d", i);
    sent += chunk;
  }
  send_all(dfd, sent);
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 15; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(btsfake::count("write"), 15u) << "no 16th buffer";
  // One comes back: one more goes.
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(btsfake::of("write")[0], 0));
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 16; }));

  // RFCOMM congested: the writes in flight are refused and queued.
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CONG_EVT, cong_evt(3, true));
  auto ws = btsfake::of("write");
  for (size_t i = 1; i < ws.size(); ++i) jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(ws[i], 1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(btsfake::count("write"), 16u) << "no reading while congested";
  EXPECT_EQ(btsfake::count("port_write"), 0u);
  // Flow on: the queue goes out first, in order, then reading resumes.
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CONG_EVT, cong_evt(3, false));
  const auto pw = btsfake::of("port_write");
  ASSERT_EQ(pw.size(), 15u);
  std::string resent;
  for (const auto& w : pw) resent.append(w.data.begin(), w.data.end());
  EXPECT_EQ(resent, sent.substr(10, 150));
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 30; }));
  std::string rest;
  ws = btsfake::of("write");
  for (size_t i = 16; i < ws.size(); ++i) rest.append(ws[i].data.begin(), ws[i].data.end());
  EXPECT_EQ(sent.substr(0, 10) + resent + rest, sent);
  for (size_t i = 16; i < ws.size(); ++i) jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(ws[i], 0));
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(3, true));
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LISTEN_CANCEL, words({0, 1})));
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, Bytes{0, 5, 0, 0, 0, 2, 0, 0, 0}));
  ASSERT_TRUE(wait_for([] { return chan_count() == 0; }));
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3_free_; }));
}

// All sockets together hold at most their share of the buffer pool: the
// framework sockets never drain the pool the stack's own traffic needs. A
// socket left without a buffer reads again as buffers come back.
TEST_F(Bts, SocketsShareABoundedPartOfThePool) {
  btsfake::peer_mtu = 10;
  std::vector<int> dfds;
  for (int i = 0; i < 4; ++i) {
    Server s = listen_on(&fw_, 3 + i, 10 + i, static_cast<uint32_t>(3 + i));
    dfds.push_back(accept_peer(&fw_, s, 10 + i, 20 + i));
    ASSERT_GE(dfds.back(), 0);
  }
  for (int fd : dfds) send_all(fd, std::string(200, 'x'));
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == BTS_POOL_SHARE; }));
  std::this_thread::sleep_for(100ms);
  const auto ws = btsfake::of("write");
  EXPECT_EQ(ws.size(), static_cast<size_t>(BTS_POOL_SHARE)) << "no buffer beyond the share";
  std::map<uint32_t, int> per;
  for (const auto& w : ws) per[w.a]++;
  for (const auto& [h, n] : per) EXPECT_LE(n, BTS_MAX_TX_Q) << "socket " << h;
  // Buffers of one socket come back: the others read again.
  int acked = 0;
  for (const auto& w : ws) {
    if (w.a != ws.front().a || acked == 5) continue;
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(w, 0));
    ++acked;
  }
  EXPECT_TRUE(wait_for([&] { return btsfake::count("write") == ws.size() + 5; }));
}

// A framework process that reads slowly loses nothing of what the peer
// sends: what its connection does not take waits, in order.
TEST_F(Bts, PeerDataWaitsForASlowFramework) {
  Server s = listen_on(&fw_, 5, 1, 3);
  const int dfd = accept_peer(&fw_, s, 1, 2);
  ASSERT_GE(dfd, 0);
  {
    std::lock_guard<std::recursive_mutex> l(bts_mutex);
    const int small = 4096;
    ASSERT_EQ(setsockopt(bts_main.head.p_next->dhdl, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  }
  std::string expect;
  for (int i = 0; i < 40; ++i) {
    std::string chunk(1000, static_cast<char>('a' + i % 26));
    chunk.replace(0, 6, std::to_string(100000 + i));
    expect += chunk;
    btsfake::rx.push_back(port_buf(chunk));
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(3));
  }
  {
    std::lock_guard<std::recursive_mutex> l(btsfake::mu);
    EXPECT_FALSE(btsfake::rx.empty()) << "the port keeps what the framework cannot take yet";
  }
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (got.size() < expect.size() && std::chrono::steady_clock::now() < end) {
    got += recv_some(dfd, expect.size() - got.size(), 20);
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(3));  // or the retry timer
  }
  EXPECT_EQ(got.size(), expect.size());
  EXPECT_TRUE(got == expect) << "in order and whole";
}

// The lent buffer is taken back from the bridge before it is freed: once the
// connection has closed, bytes the framework still writes land nowhere, not in
// a buffer the pool has handed to someone else.
TEST_F(Bts, ClosedConnectionLendsNoFreedBuffer) {
  Server s = listen_on(&fw_, 5, 1, 3);
  const int dfd = accept_peer(&fw_, s, 1, 2);
  ASSERT_GE(dfd, 0);
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(3, true));
  ASSERT_TRUE(fw_.get(HVPIF_BTS_RFC_DISC_IND).has_value());
  std::vector<BT_HDR*> mine;
  while (auto* b = static_cast<BT_HDR*>(GKI_getpoolbuf(GKI_POOL_ID_3))) {
    std::memset(b + 1, 0xA5, GKI_BUF3_SIZE - sizeof(BT_HDR));
    mine.push_back(b);
  }
  send_all(dfd, "late bytes");
  std::this_thread::sleep_for(200ms);
  for (BT_HDR* b : mine) {
    const auto* p = reinterpret_cast<const uint8_t*>(b + 1);
    for (size_t i = 0; i < GKI_BUF3_SIZE - sizeof(BT_HDR); ++i) ASSERT_EQ(p[i], 0xA5) << "written into a freed buffer";
    GKI_freebuf(b);
  }
  EXPECT_EQ(btsfake::count("write"), 0u);
}

// Runs the protocol task's function timers (type 22) as if they expired.
void fire_function_timers() {
  std::vector<tGKI_TIMER_LIST_ENTRY*> due;
  GKI_disable();
  for (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first; t != nullptr; t = t->p_next)
    if (t->event == BTU_TTYPE_USER_FUNC && t->param != 0) due.push_back(t);
  GKI_enable();
  for (tGKI_TIMER_LIST_ENTRY* t : due) {
    btu_stop_timer(t);
    reinterpret_cast<tBTU_USER_TIMER_FUNC>(t->param)(t);
  }
}

// RFCOMM takes part of a write and does not turn the flow off (it had no
// buffer for the rest): no flow-on will come, so the bridge sends the rest
// again from its retry timer instead of holding it, and reading, for good.
TEST_F(Bts, APartWriteWithoutCongestionIsSentAgainByTheRetryTimer) {
  btsfake::peer_mtu = 10;
  Server s = listen_on(&fw_, 5, 1, 3);
  const int dfd = accept_peer(&fw_, s, 1, 2);
  ASSERT_GE(dfd, 0);
  send_all(dfd, "0123456789");
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 1; }));
  btsfake::write_congested = true;  // the first retry at once takes nothing either
  tBTA_JV part{};
  const auto w = btsfake::of("write")[0];
  part.rfc_write = {0, w.a, w.b, 4, FALSE};
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, part);
  EXPECT_EQ(btsfake::count("port_write"), 0u);
  btsfake::write_congested = false;
  fire_function_timers();
  const auto pw = btsfake::of("port_write");
  ASSERT_EQ(pw.size(), 1u) << "the rest is sent again";
  EXPECT_EQ(std::string(pw[0].data.begin(), pw[0].data.end()), "456789");
  send_all(dfd, "abc");
  EXPECT_TRUE(wait_for([] { return btsfake::count("write") == 2; })) << "and reading goes on";
}

// The framework ends a data connection while the protocol task is busy with
// the socket: the daemon's fd stays open, its number taken, until the bridge
// has dropped it, so that no use of the old handle can reach a newer
// connection that got the same number.
TEST_F(Bts, AnEndedDataConnectionIsClosedOnlyAfterTheBridgeLetGoOfIt) {
  Server s = listen_on(&fw_, 5, 1, 3);
  const int dfd = accept_peer(&fw_, s, 1, 2);
  ASSERT_GE(dfd, 0);
  int dh = -1;
  {
    std::unique_lock<std::recursive_mutex> l(bts_mutex);
    dh = bts_main.head.p_next->dhdl;
    ASSERT_GE(dh, 0);
    drop(dfd);
    std::this_thread::sleep_for(500ms);  // the bridge's reader sees the end meanwhile
    EXPECT_EQ(bts_main.head.p_next->dhdl, dh) << "told nothing yet: the bridge still holds it";
    EXPECT_NE(fcntl(dh, F_GETFD), -1) << "closed under the bridge's handle";
    EXPECT_EQ(HVP_IF_SetupRxFlow(dh, 1), 0) << "the handle names no connection any more";
  }
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard<std::recursive_mutex> l(bts_mutex);
    return bts_main.head.p_next->dhdl == -1;
  }));
  EXPECT_TRUE(wait_for([&] { return HVP_IF_SetupRxFlow(dh, 0) != 0; })) << "closed once the bridge let go";
}

// A data connection the bridge does not take (its socket no longer waits
// for one) is closed, not left open with nobody reading it.
TEST_F(Bts, ADataConnectionTheBridgeDoesNotTakeIsClosed) {
  const int port = connect(&fw_, 1, 4);
  ASSERT_GE(port, 0);
  {
    std::lock_guard<std::recursive_mutex> l(bts_mutex);
    bts_main.head.p_next->listening = false;
  }
  const size_t reads = btsfake::count("read");
  const int d = hvp_socket_local_client(port_name(port).c_str());
  ASSERT_GE(d, 0);
  fds_.push_back(d);
  pollfd p{d, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1) << "the daemon kept the connection open";
  char c;
  EXPECT_EQ(recv(d, &c, 1, MSG_DONTWAIT), 0);
  EXPECT_EQ(btsfake::count("read"), reads) << "no data path for it";
}

// Server starts are matched to their listens in the order the listens were
// made, whatever the order the sockets were bound in; a socket that goes
// while its start is in flight has that server stopped when it starts.
TEST_F(Bts, StartsMatchTheirListensInOrder) {
  auto bind = [&](int32_t chan, int32_t L) {
    EXPECT_TRUE(fw_.send(HVPIF_BTS_RFC_BIND_REQ, words({chan, L})));
    auto r = fw_.get(HVPIF_BTS_RFC_BIND_RSP);
    return r ? get32(*r, 4) : -1;
  };
  const int pa = bind(3, 1), pb = bind(4, 2), pc = bind(6, 3);
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LISTEN_REQ, words({4, 0, 0, 0, 2, pb})));
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LISTEN_REQ, words({3, 0, 0, 0, 1, pa})));
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LISTEN_REQ, words({6, 0, 0, 0, 3, pc})));
  ASSERT_TRUE(wait_for([] { return btsfake::count("start") == 3; }));
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LISTEN_CANCEL, words({0, 1})));
  ASSERT_TRUE(wait_for([] { return btsfake::count("stop") == 0 && chan_count() == 3; }));
  std::this_thread::sleep_for(50ms);
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_START_EVT, start_evt(0, 7));
  auto r = fw_.get(HVPIF_BTS_RFC_LISTEN_RSP);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(get32(*r, 13), 2) << "the first listen";
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_START_EVT, start_evt(0, 8));
  EXPECT_TRUE(fw_.none(HVPIF_BTS_RFC_LISTEN_RSP)) << "the cancelled socket is not answered";
  ASSERT_EQ(btsfake::count("stop"), 1u);
  EXPECT_EQ(btsfake::of("stop")[0].a, 3u);
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_START_EVT, start_evt(0, 9));
  r = fw_.get(HVPIF_BTS_RFC_LISTEN_RSP);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(get32(*r, 13), 3);
  EXPECT_EQ(static_cast<uint32_t>(get32(*r, 5)), 9u);
  EXPECT_EQ(chan_count(), 2);
}

// Messages shorter than their layout are not read; unimplemented ones get no
// answer.
TEST_F(Bts, ShortAndUnimplementedMessagesChangeNothing) {
  struct Case {
    uint16_t id;
    size_t len;
  } cases[] = {{HVPIF_BTS_RFC_BIND_REQ, 7},  {HVPIF_BTS_RFC_LISTEN_REQ, 23}, {HVPIF_BTS_RFC_CON_REQ, 22},
               {HVPIF_BTS_RFC_CLOSE, 4},     {HVPIF_BTS_RFC_CON_IND_ACK, 3}, {HVPIF_BTS_RFC_DISC_IND_ACK, 8},
               {4484, 8},                    {4491, 8},                      {4114, 0}};
  for (const Case& k : cases) ASSERT_TRUE(fw_.send(k.id, Bytes(k.len, 1)));
  EXPECT_TRUE(fw_.none(HVPIF_BTS_RFC_BIND_RSP, 300));
  EXPECT_EQ(btsfake::count("connect"), 0u);
  EXPECT_EQ(btsfake::count("start"), 0u);
  EXPECT_EQ(chan_count(), 0);
  // The bridge still answers.
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_BIND_REQ, words({1, 2})));
  EXPECT_TRUE(fw_.get(HVPIF_BTS_RFC_BIND_RSP).has_value());
}

// A framework that answers a connection and then never accepts the data
// connection (its listener's queue full) holds up neither the protocol task
// nor another client: the bridge gives up after a bounded wait.
TEST_F(Bts, AFrameworkThatNeverAcceptsHoldsUpNobody) {
  Server s = listen_on(&fw_, 5, 1, 3);
  drop(s.lfd);
  const int lfd = hvp_socket_local_server(port_name(s.port).c_str(), 0);
  ASSERT_GE(lfd, 0);
  fds_.push_back(lfd);
  const int filler = hvp_socket_local_client(port_name(s.port).c_str());
  ASSERT_GE(filler, 0) << "fills the queue of the listener";
  fds_.push_back(filler);
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(s.hdl));
  ASSERT_TRUE(fw_.get(HVPIF_BTS_RFC_CON_IND).has_value());
  const size_t reads = btsfake::count("read");
  // Repeated: tried once all the same.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_IND_ACK, words({static_cast<int32_t>(s.hdl)})));
  std::this_thread::sleep_for(50ms);
  std::atomic<bool> proto_done{false};
  std::thread proto([&] {
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_CONG_EVT, cong_evt(s.hdl, true));
    proto_done = true;
  });
  EXPECT_TRUE(wait_for([&] { return proto_done.load(); }, 3000ms)) << "the protocol task waits for the bridge";
  Fw other;
  EXPECT_TRUE(wait_for([&] { return other.attach(); }, 3000ms));
  EXPECT_TRUE(other.send(HVPIF_BTS_RFC_BIND_REQ, words({7, 1})));
  EXPECT_TRUE(other.get(HVPIF_BTS_RFC_BIND_RSP, 3000).has_value()) << "another client is answered";
  EXPECT_EQ(btsfake::count("read"), reads) << "no data path without a data connection";
  // Whatever the bridge still does, closing the listener ends it.
  drop(filler);
  drop(lfd);
  proto.join();
}

// Client sessions one after another, closed by the framework or by the
// peer: each leaves nothing behind (no data socket, no block of the bridge,
// no buffer), so the hundredth works as the first.
TEST_F(Bts, HundredClientSessionsOneAfterAnother) {
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    const int32_t sock = i % 3;  // a socket id of 0 too
    Bytes req = {9, 1, 2, 3, 4, 5, 6};
    Bytes tail = words({0, 0, 0, sock});
    req.insert(req.end(), tail.begin(), tail.end());
    const size_t n = btsfake::count("connect");
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_REQ, req));
    ASSERT_TRUE(wait_for([&] { return btsfake::count("connect") == n + 1; }));
    jv(btsfake::cl_cb, BTA_JV_RFCOMM_CL_INIT_EVT, start_evt(0, 4));
    jv(btsfake::cl_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(4));
    auto r = fw_.get(HVPIF_BTS_RFC_CON_RSP);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ((*r)[0], 0);
    const size_t reads = btsfake::count("read");
    const int dfd = hvp_socket_local_client(port_name(get32(*r, 5)).c_str());
    ASSERT_GE(dfd, 0);
    fds_.push_back(dfd);
    ASSERT_NO_FATAL_FAILURE(flow_on(reads, false));
    const size_t writes = btsfake::count("write");
    send_all(dfd, "session " + std::to_string(i));
    ASSERT_TRUE(wait_for([&] { return btsfake::count("write") == writes + 1; }));
    jv(btsfake::cl_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(btsfake::of("write").back(), 0));
    if (i % 2 == 0) {
      // The framework closes the socket, then its data connection.
      ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CLOSE, words({9, sock})));
      ASSERT_TRUE(wait_for([] { return chan_count() == 0; }));
    } else {
      jv(btsfake::cl_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(4, true));
      auto d = fw_.get(HVPIF_BTS_RFC_DISC_IND);
      ASSERT_TRUE(d.has_value());
      ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *d));
      ASSERT_TRUE(wait_for([] { return chan_count() == 0; }));
    }
    drop(dfd);
  }
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3_free_; }));
}

// Sockets bound with the same socket id, 0 included, each get their own
// data port.
TEST_F(Bts, EverySocketIdGetsItsOwnDataPort) {
  std::vector<int32_t> ports;
  for (int32_t sock : {0, 0, 5, 5}) {
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_BIND_REQ, words({1, sock})));
    auto r = fw_.get(HVPIF_BTS_RFC_BIND_RSP);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(get32(*r, 0), 0);
    ports.push_back(get32(*r, 4));
  }
  EXPECT_EQ(ports, (std::vector<int32_t>{HVPIF_DYN_PORT_FIRST, HVPIF_DYN_PORT_FIRST + 1, HVPIF_DYN_PORT_FIRST + 2,
                                         HVPIF_DYN_PORT_FIRST + 3}));
}

// A client socket whose peer left, not yet acknowledged by the framework,
// keeps nothing of its session: the next session, which gets the same
// handle, answers its own socket and carries its own data, and a close or
// acknowledgement of the old socket does not end it.
TEST_F(Bts, AnEndedClientSessionLeavesItsHandleToTheNext) {
  auto connect = [&](int32_t sock) -> int {
    Bytes req = {9, 1, 2, 3, 4, 5, 6};
    Bytes tail = words({0, 0, 0, sock});
    req.insert(req.end(), tail.begin(), tail.end());
    const size_t n = btsfake::count("connect");
    EXPECT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_REQ, req));
    EXPECT_TRUE(wait_for([&] { return btsfake::count("connect") == n + 1; }));
    jv(btsfake::cl_cb, BTA_JV_RFCOMM_CL_INIT_EVT, start_evt(0, 4));
    jv(btsfake::cl_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(4));
    auto r = fw_.get(HVPIF_BTS_RFC_CON_RSP);
    EXPECT_TRUE(r.has_value());
    if (!r) return -1;
    EXPECT_EQ(get32(*r, 16), sock) << "the answer is for the socket that asked";
    const size_t reads = btsfake::count("read");
    const int dfd = hvp_socket_local_client(port_name(get32(*r, 5)).c_str());
    EXPECT_GE(dfd, 0);
    fds_.push_back(dfd);
    flow_on(reads, false);
    return dfd;
  };
  const int d1 = connect(21);
  ASSERT_GE(d1, 0);
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(4, true));
  auto disc = fw_.get(HVPIF_BTS_RFC_DISC_IND);
  ASSERT_TRUE(disc.has_value());
  EXPECT_EQ(get32(*disc, 5), 21);
  const int d2 = connect(22);
  ASSERT_GE(d2, 0);
  btsfake::rx.push_back(port_buf("for the new session"));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(4));
  EXPECT_EQ(recv_some(d2, 19), "for the new session");
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CLOSE, words({9, 21})));
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *disc));
  ASSERT_TRUE(wait_for([] { return chan_count() == 1; }));
  EXPECT_EQ(btsfake::count("close"), 0u) << "the new session stays open";
  EXPECT_EQ(recv_some(d1, 1), "") << "the old data connection is closed";
  send_all(d2, "still here");
  ASSERT_TRUE(wait_for([] { return written() == "still here"; }));
}

// A write still in flight when its session ends comes back failed; it is
// freed, not re-sent on the next session of the same server socket.
TEST_F(Bts, AWriteOfAnEndedSessionIsNotSentOnTheNext) {
  Server s = listen_on(&fw_, 5, 1, 3);
  int dfd = accept_peer(&fw_, s, 1, 2);
  ASSERT_GE(dfd, 0);
  send_all(dfd, "old session");
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 1; }));
  const auto w = btsfake::of("write")[0];
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(3, true));
  auto d = fw_.get(HVPIF_BTS_RFC_DISC_IND);
  ASSERT_TRUE(d.has_value());
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *d));
  ASSERT_TRUE(wait_for([&] { return recv_some(dfd, 1, 100).empty(); }));
  drop(dfd);
  dfd = accept_peer(&fw_, s, 1, 2);
  ASSERT_GE(dfd, 0);
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(w, BTA_JV_FAILURE));
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CONG_EVT, cong_evt(3, false));
  EXPECT_EQ(btsfake::count("port_write"), 0u) << "nothing of the old session reaches the new peer";
  send_all(dfd, "new");
  ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 2; }));
  EXPECT_EQ(btsfake::of("write")[1].data, Bytes({'n', 'e', 'w'}));
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(btsfake::of("write")[1], 0));
  EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) + 1 == pool3_free_; })) << "only the lent buffer is out";
}

// A framework that writes and closes at once: every byte it wrote reaches
// RFCOMM before the connection closes, whether it was still unread in the
// data connection, in flight in a write, or held after a refused write.
TEST_F(Bts, CloseAfterWritingDeliversEveryByteFirst) {
  struct Case {
    const char* name;
    bool refused;  // RFCOMM congests and refuses the writes in flight
    bool detach;   // the client goes right after its close
  };
  for (const Case& c : {Case{"writes taken", false, false}, Case{"writes refused, then re-sent", true, false},
                        Case{"the client goes after its close", false, true}}) {
    SCOPED_TRACE(c.name);
    btsfake::reset();
    btsfake::peer_mtu = 10;
    const size_t reads = btsfake::count("read");
    const int port = connect(&fw_, 21, 4);
    ASSERT_GT(port, 0);
    const int dfd = hvp_socket_local_client(port_name(port).c_str());
    ASSERT_GE(dfd, 0);
    fds_.push_back(dfd);
    flow_on(reads, false);
    std::string sent;
    for (int i = 0; i < 30; ++i) {
      char chunk[11];
      std::snprintf(chunk, sizeof chunk, "chunk%05d", i);
      sent += chunk;
    }
    send_all(dfd, sent);
    ASSERT_TRUE(wait_for([] { return btsfake::count("write") == 15; }));
    // Fifteen in flight, fifteen unread: the framework closes.
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CLOSE, words({9, 21})));
    if (c.detach) fw_.c.close();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(btsfake::count("close"), 0u) << "closed with the socket's bytes still on their way";

    std::string delivered;
    size_t done = 0;
    if (c.refused) {
      jv(btsfake::cl_cb, BTA_JV_RFCOMM_CONG_EVT, cong_evt(4, true));
      const auto ws = btsfake::of("write");
      for (const auto& w : ws) jv(btsfake::cl_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(w, 1));
      done = ws.size();
      jv(btsfake::cl_cb, BTA_JV_RFCOMM_CONG_EVT, cong_evt(4, false));
      for (const auto& w : btsfake::of("port_write")) delivered.append(w.data.begin(), w.data.end());
    }
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (delivered.size() < sent.size() && std::chrono::steady_clock::now() < end) {
      const auto ws = btsfake::of("write");
      for (; done < ws.size(); ++done) {
        delivered.append(ws[done].data.begin(), ws[done].data.end());
        jv(btsfake::cl_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(ws[done], 0));
      }
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(delivered == sent) << "got " << delivered.size() << " of " << sent.size();
    // The framework's data connection ends: now the connection closes.
    drop(dfd);
    EXPECT_TRUE(wait_for([] { return btsfake::count("close") == 1; }));
    EXPECT_TRUE(wait_for([] { return chan_count() == 0; }));
    EXPECT_TRUE(wait_for([&] { return GKI_poolfreecount(GKI_POOL_ID_3) == pool3_free_; }));
  }
}

// A peer that writes and closes at once, before the framework has taken its
// connection or while the framework's connection is full: every byte it
// sent reaches the framework, then the close. The acknowledgement of that
// close, coming after the next connection was told, leaves the next one whole.
TEST_F(Bts, APeersBytesReachTheFrameworkBeforeItsClose) {
  struct Case {
    const char* name;
    bool accepted_first;  // the framework's data connection is up before the peer writes
    int chunks;           // of 1000 bytes
  };
  const Case cases[] = {{"closed before the framework takes the connection", false, 3},
                        {"closed while the framework's connection is full", true, 40}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t L = 1 + 10 * i, D = 2 + 10 * i;
    const uint32_t hdl = 3 + static_cast<uint32_t>(i);
    const Server s = listen_on(&fw_, 5 + i, L, hdl);
    ++i;
    std::string expect;
    int dfd = -1;
    if (c.accepted_first) {
      dfd = accept_peer(&fw_, s, L, D);
      ASSERT_GE(dfd, 0);
      std::lock_guard<std::recursive_mutex> l(bts_mutex);
      const int small = 4096;
      tBTAPP_BTS_CHAN* p = bts_chan_find_by_key(BTS_KEY_BTA_HDL, static_cast<int32_t>(hdl));
      ASSERT_NE(p, nullptr);
      ASSERT_EQ(setsockopt(p->dhdl, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    } else {
      jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
      ASSERT_TRUE(fw_.get(HVPIF_BTS_RFC_CON_IND).has_value());
    }
    // The peer sends as its credits allow: 7 to start with, more while the flow is on.
    int credits = 7;
    for (int k = 0; k < c.chunks; ++k) {
      const auto flows = btsfake::of("flow");
      if (!flows.empty() && flows.back().b == 1) credits = 7;
      if (credits == 0) break;
      --credits;
      std::string chunk(1000, static_cast<char>('a' + k % 26));
      chunk.replace(0, 6, std::to_string(100000 + k));
      expect += chunk;
      {
        std::lock_guard<std::recursive_mutex> l(btsfake::mu);
        btsfake::rx.push_back(port_buf(chunk));
      }
      jv(btsfake::srv_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(hdl));
    }
    ASSERT_GE(expect.size(), c.accepted_first ? 10000u : 3000u) << "the peer sent too little to tell";
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(hdl, true));
    {
      // The port's queue goes with its connection.
      std::lock_guard<std::recursive_mutex> l(btsfake::mu);
      for (BT_HDR* b : btsfake::rx) GKI_freebuf(b);
      btsfake::rx.clear();
    }
    if (!c.accepted_first) {
      EXPECT_TRUE(fw_.none(HVPIF_BTS_RFC_DISC_IND)) << "the close is told before the bytes";
      ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_IND_ACK, words({static_cast<int32_t>(hdl)})));
      pollfd pf{s.lfd, POLLIN, 0};
      ASSERT_EQ(poll(&pf, 1, 2000), 1);
      dfd = accept(s.lfd, nullptr, nullptr);
      ASSERT_GE(dfd, 0);
      fds_.push_back(dfd);
      ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, words({L, D})));
    }
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < expect.size() && std::chrono::steady_clock::now() < end) {
      fire_function_timers();  // the retry timer hands over what the connection could not take
      got += recv_some(dfd, expect.size() - got.size(), 20);
    }
    EXPECT_TRUE(got == expect) << "got " << got.size() << " of " << expect.size();
    const auto disc = fw_.get(HVPIF_BTS_RFC_DISC_IND);
    ASSERT_TRUE(disc.has_value());
    // The next connection, told before the framework acknowledges the close.
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
    ASSERT_TRUE(fw_.get(HVPIF_BTS_RFC_CON_IND).has_value());
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *disc));
    pollfd pe{dfd, POLLIN, 0};
    ASSERT_EQ(poll(&pe, 1, 2000), 1);
    char byte;
    EXPECT_EQ(recv(dfd, &byte, 1, MSG_DONTWAIT), 0) << "the data connection ends after the bytes";
    drop(dfd);
    const size_t reads = btsfake::count("read");
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_IND_ACK, words({static_cast<int32_t>(hdl)})));
    pollfd pn{s.lfd, POLLIN, 0};
    ASSERT_EQ(poll(&pn, 1, 2000), 1) << "the next connection's data connection";
    const int next = accept(s.lfd, nullptr, nullptr);
    ASSERT_GE(next, 0);
    fds_.push_back(next);
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, words({L, D})));
    flow_on(reads);
    {
      std::lock_guard<std::recursive_mutex> l(btsfake::mu);
      btsfake::rx.push_back(port_buf("the next one"));
    }
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(hdl));
    EXPECT_EQ(recv_some(next, 12), "the next one");
  }
}

// The same for a client socket: the peer answers, writes and closes before
// the framework has connected to its data port.
TEST_F(Bts, APeersBytesReachAClientSocketConnectedAfterItsClose) {
  const int port = connect(&fw_, 21, 4);
  ASSERT_GT(port, 0);
  const std::string sent = "written at once, then closed";
  {
    std::lock_guard<std::recursive_mutex> l(btsfake::mu);
    btsfake::rx.push_back(port_buf(sent));
  }
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(4));
  jv(btsfake::cl_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(4, true));
  {
    std::lock_guard<std::recursive_mutex> l(btsfake::mu);
    for (BT_HDR* b : btsfake::rx) GKI_freebuf(b);
    btsfake::rx.clear();
  }
  EXPECT_TRUE(fw_.none(HVPIF_BTS_RFC_DISC_IND)) << "the close is told before the bytes";
  const int dfd = hvp_socket_local_client(port_name(port).c_str());
  ASSERT_GE(dfd, 0);
  fds_.push_back(dfd);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < end) {
    fire_function_timers();
    got += recv_some(dfd, sent.size() - got.size(), 20);
  }
  EXPECT_EQ(got, sent);
  const auto disc = fw_.get(HVPIF_BTS_RFC_DISC_IND);
  ASSERT_TRUE(disc.has_value());
  ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *disc));
  EXPECT_TRUE(wait_for([] { return chan_count() == 0; }));
}

// A framework process that connects its data port, writes, closes the
// socket and exits at once, all before the bridge has taken the data
// connection: its bytes still reach RFCOMM, the client's leaving does not
// close that connection with its listener.
TEST_F(Bts, BytesOfAClientThatLeftBeforeItsDataConnectionWasTakenStillGo) {
  btsfake::peer_mtu = 100;
  const int port = connect(&fw_, 21, 4);
  ASSERT_GT(port, 0);
  int dfd = -1;
  {
    // The bridge is busy with the client's first message meanwhile.
    std::unique_lock<std::recursive_mutex> busy(bts_mutex);
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, words({7, 8})));
    std::this_thread::sleep_for(200ms);
    dfd = hvp_socket_local_client(port_name(port).c_str());
    ASSERT_GE(dfd, 0);
    fds_.push_back(dfd);
    send_all(dfd, "the last words");
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CLOSE, words({9, 21})));
    fw_.c.close();
    std::this_thread::sleep_for(200ms);
  }
  std::string delivered;
  const auto end = std::chrono::steady_clock::now() + 10s;
  size_t done = 0, answered = 0;
  while (delivered.size() < 14 && std::chrono::steady_clock::now() < end) {
    // The flow-on hop through the protocol task, then the writes.
    const auto rs = btsfake::of("read");
    for (; answered < rs.size(); ++answered) jv(btsfake::cl_cb, BTA_JV_RFCOMM_READ_EVT, read_evt(rs[answered]));
    const auto ws = btsfake::of("write");
    for (; done < ws.size(); ++done) {
      delivered.append(ws[done].data.begin(), ws[done].data.end());
      jv(btsfake::cl_cb, BTA_JV_RFCOMM_WRITE_EVT, write_evt(ws[done], 0));
    }
    fire_function_timers();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(delivered, "the last words");
}


// A client socket closed right after its data connection was made: from
// the host bridge's accept until the bridge has taken that connection, the
// close's drain still sees it waiting, so its bytes are not closed unsent.
TEST_F(Bts, ADataConnectionAcceptedButNotYetTakenStillWaits) {
  btsfake::peer_mtu = 100;
  const int port = connect(&fw_, 21, 4);
  ASSERT_GT(port, 0);
  const int sp = port - HVPIF_DYN_PORT_FIRST;
  bool waiting_all_along = true;
  {
    // The bridge is busy meanwhile: the host bridge accepts and waits to tell it.
    std::unique_lock<std::recursive_mutex> busy(bts_mutex);
    const int dfd = hvp_socket_local_client(port_name(port).c_str());
    ASSERT_GE(dfd, 0);
    fds_.push_back(dfd);
    send_all(dfd, "sent before the close");
    for (int i = 0; i < 100 && waiting_all_along; ++i) {
      waiting_all_along = HVP_IF_ListenerHasPending(SUB_BTS, sp);
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_TRUE(waiting_all_along) << "the accepted connection was no longer seen waiting";
  ASSERT_TRUE(wait_for([&] { return !HVP_IF_ListenerHasPending(SUB_BTS, sp); })) << "never taken";
}

// A peer that reconnects at once, again and again, while the framework still
// takes its first connection: the connections wait and are told in turn,
// each with exactly its own bytes. One more than the bridge keeps is closed,
// and that one's end (the peer's close, then the refusal's failed close)
// ends nothing told or waiting.
TEST_F(Bts, ConnectionsOfAFastPeerWaitAndEachGetsItsOwnBytes) {
  const int32_t L = 1, D = 2;
  const uint32_t hdl = 3;
  const Server s = listen_on(&fw_, 5, L, hdl);
  const int conns = 1 + BTS_MAX_WAITING;  // the one told and those waiting
  std::vector<std::string> sent;
  for (int i = 0; i < conns; ++i) {
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
    sent.push_back("connection " + std::to_string(i) + ":" + std::string(1 + 9 * i, static_cast<char>('a' + i)));
    {
      std::lock_guard<std::recursive_mutex> l(btsfake::mu);
      btsfake::rx.push_back(port_buf(sent.back()));
    }
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(hdl));
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(hdl, true));
    std::lock_guard<std::recursive_mutex> l(btsfake::mu);
    for (BT_HDR* b : btsfake::rx) GKI_freebuf(b);  // the port's queue goes with its connection
    btsfake::rx.clear();
  }
  // Every waiting place taken: the port refuses the next before it opens.
  const auto refusal = [] {
    const auto r = btsfake::of("refuse");
    return r.empty() ? -1 : static_cast<int>(r.back().b);
  };
  EXPECT_EQ(refusal(), 1);
  EXPECT_EQ(btsfake::count("refuse"), 1u);
  const size_t closes = btsfake::count("close");
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
  EXPECT_EQ(btsfake::count("close"), closes + 1) << "one more than the bridge keeps is closed";
  for (int i = 0; i < conns; ++i) {
    SCOPED_TRACE("connection " + std::to_string(i));
    ASSERT_TRUE(fw_.get(HVPIF_BTS_RFC_CON_IND).has_value());
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_CON_IND_ACK, words({static_cast<int32_t>(hdl)})));
    pollfd pf{s.lfd, POLLIN, 0};
    ASSERT_EQ(poll(&pf, 1, 5000), 1);
    const int dfd = accept(s.lfd, nullptr, nullptr);
    ASSERT_GE(dfd, 0);
    fds_.push_back(dfd);
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, words({L, D})));
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (got.size() < sent[i].size() && std::chrono::steady_clock::now() < end) {
      fire_function_timers();
      got += recv_some(dfd, sent[i].size() - got.size(), 20);
    }
    EXPECT_EQ(got, sent[i]);
    const auto disc = fw_.get(HVPIF_BTS_RFC_DISC_IND, 5000);
    ASSERT_TRUE(disc.has_value());
    ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *disc));
    pollfd pe{dfd, POLLIN, 0};
    ASSERT_EQ(poll(&pe, 1, 5000), 1);
    char byte;
    EXPECT_EQ(recv(dfd, &byte, 1, MSG_DONTWAIT), 0) << "the data connection ends after its bytes";
    drop(dfd);
    if (i == 0) {
      EXPECT_EQ(refusal(), 0) << "a waiting place is free again";
    }
  }
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(hdl, true));
  tBTA_JV failed = close_evt(hdl, false);
  failed.rfc_close.status = BTA_JV_FAILURE;
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, failed);
  // Nothing more is told; the socket takes its next peer.
  jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
  std::vector<uint16_t> told;
  for (hvpif::Message m; fw_.c.recv(&m, 500) > 0;) told.push_back(m.id);
  EXPECT_EQ(told, std::vector<uint16_t>{HVPIF_BTS_RFC_CON_IND});
}

// A peer that left one connection waiting closed and opened the next
// before the first was told: the port is the open one's, so its bytes,
// whether they come before or after the closed one is told, reach the
// framework once that one is told in turn.
TEST_F(Bts, TheOpenConnectionBehindAClosedWaitingOneKeepsItsPort) {
  const bool cases[] = {false, true};  // the open one's bytes come after the closed one is told
  int i = 0;
  for (const bool late : cases) {
    SCOPED_TRACE(late ? "bytes after the closed one is told" : "bytes before");
    const int32_t L = 1 + 10 * i, D = 2 + 10 * i;
    const uint32_t hdl = 3 + static_cast<uint32_t>(i);
    const Server s = listen_on(&fw_, 5 + i, L, hdl);
    ++i;
    const auto peer_sends = [&](const std::string& bytes) {
      {
        std::lock_guard<std::recursive_mutex> l(btsfake::mu);
        btsfake::rx.push_back(port_buf(bytes));
      }
      jv(btsfake::srv_cb, BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(hdl));
    };
    const auto peer_closes = [&] {
      jv(btsfake::srv_cb, BTA_JV_RFCOMM_CLOSE_EVT, close_evt(hdl, true));
      std::lock_guard<std::recursive_mutex> l(btsfake::mu);
      for (BT_HDR* b : btsfake::rx) GKI_freebuf(b);  // the port's queue goes with its connection
      btsfake::rx.clear();
    };
    // The framework takes the next connection told: its bytes, or "" when no data connection comes.
    size_t answered = btsfake::count("read");
    const auto take = [&](size_t want, int* p_dfd) {
      if (!fw_.get(HVPIF_BTS_RFC_CON_IND, 5000).has_value()) return std::string("no connection told");
      if (!fw_.send(HVPIF_BTS_RFC_CON_IND_ACK, words({static_cast<int32_t>(hdl)}))) return std::string();
      pollfd pf{s.lfd, POLLIN, 0};
      if (poll(&pf, 1, 5000) != 1) return std::string();
      const int dfd = accept(s.lfd, nullptr, nullptr);
      fds_.push_back(dfd);
      *p_dfd = dfd;
      EXPECT_TRUE(fw_.send(HVPIF_BTS_RFC_LST_NOTIFY_DSOCK, words({L, D})));
      std::string got;
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (got.size() < want && std::chrono::steady_clock::now() < end) {
        const auto rs = btsfake::of("read");  // the flow-on hop through the protocol task
        for (; answered < rs.size(); ++answered) jv(btsfake::srv_cb, BTA_JV_RFCOMM_READ_EVT, read_evt(rs[answered]));
        fire_function_timers();
        got += recv_some(dfd, want - got.size(), 20);
      }
      return got;
    };
    const auto told_closed = [&](int dfd) {
      const auto disc = fw_.get(HVPIF_BTS_RFC_DISC_IND, 5000);
      ASSERT_TRUE(disc.has_value());
      ASSERT_TRUE(fw_.send(HVPIF_BTS_RFC_DISC_IND_ACK, *disc));
      drop(dfd);
    };
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
    peer_sends("first");
    peer_closes();
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
    peer_sends("second, closed while waiting");
    peer_closes();
    jv(btsfake::srv_cb, BTA_JV_RFCOMM_OPEN_EVT, open_evt(hdl));
    if (!late) peer_sends("third, still open");
    int dfd = -1;
    EXPECT_EQ(take(5, &dfd), "first");
    ASSERT_NO_FATAL_FAILURE(told_closed(dfd));
    if (late) peer_sends("third, still open");
    EXPECT_EQ(take(28, &dfd), "second, closed while waiting");
    ASSERT_NO_FATAL_FAILURE(told_closed(dfd));
    dfd = -1;
    EXPECT_EQ(take(17, &dfd), "third, still open");
    ASSERT_GE(dfd, 0) << "the open connection's data connection";
    peer_closes();
    ASSERT_NO_FATAL_FAILURE(told_closed(dfd));
  }
}

}  // namespace
