// The socket bridge with its two threads at work at once: the host bridge's
// server thread reading the framework's bytes into lent buffers while a
// second thread plays the protocol task, completing writes and delivering
// the peer's data. Both directions arrive whole and in order.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adaptation/btapp/btapp_bts.h"
#include "adaptation/hvp-if/client/hvpif_client.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "devmgr/btm_int.h"
#include "platform/local_socket.h"
#include "tests/adaptation/btapp/btapp_bts_fakes.h"
#include "tests/adaptation/btapp/btapp_bts_util.h"

namespace {

using namespace std::chrono_literals;
using namespace btstest;

// Takes the event by value so that a temporary can be passed and the callback gets a writable
// copy. srv_cb must be set, so call this only after "start" has been recorded.
void call(tBTA_JV_EVT evt, tBTA_JV d) { btsfake::srv_cb(evt, &d); }

TEST(BtsThreads, BothDirectionsWhileBothThreadsRun) {
  if (!g_netns) GTEST_SKIP() << "no private network namespace (needs root)";
  GKI_init();
  btm_cb = tBTM_CB{};
  btsfake::reset();
  // Has to follow reset(), which puts the MTU back to 100. The sends below offer up to 100 bytes
  // at a time, more than this MTU.
  btsfake::peer_mtu = 64;
  ASSERT_EQ(HVP_IF_ServerInit(), 0);
  btapp_bts_init();
  Fw fw;
  ASSERT_TRUE(wait_for([&] { return fw.attach(); }));

  ASSERT_TRUE(fw.send(HVPIF_BTS_RFC_BIND_REQ, words({5, 1})));
  ASSERT_TRUE(fw.get(HVPIF_BTS_RFC_BIND_RSP).has_value());
  // Listens before the request below names port 9049, so that the data socket is there when the
  // bridge connects to it.
  const int lfd = hvp_socket_local_server("qlmr.bt.hvpif.9049", 1);
  ASSERT_GE(lfd, 0);
  ASSERT_TRUE(fw.send(HVPIF_BTS_RFC_LISTEN_REQ, words({5, 0, 0, 0, 1, 9049})));
  ASSERT_TRUE(wait_for([] { return btsfake::count("start") == 1; }));
  call(BTA_JV_RFCOMM_START_EVT, start_evt(0, 3));
  call(BTA_JV_RFCOMM_OPEN_EVT, open_evt(3));
  ASSERT_TRUE(fw.get(HVPIF_BTS_RFC_CON_IND).has_value());
  ASSERT_TRUE(fw.send(HVPIF_BTS_RFC_CON_IND_ACK, words({3})));
  // The bounded wait makes a missing connection fail the test after two seconds instead of hanging
  // in accept().
  pollfd pf{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, 2000), 1);
  const int dfd = accept(lfd, nullptr, nullptr);
  ASSERT_GE(dfd, 0);
  ASSERT_TRUE(wait_for([] { return btsfake::count("read") == 1; }));
  call(BTA_JV_RFCOMM_READ_EVT, read_evt(btsfake::of("read")[0]));

  // The protocol task: completes every write it sees and delivers the peer's data.
  std::string to_fw;
  // Numbered lines make a lost, repeated or swapped piece show up in the comparison. They come to
  // 4090 bytes, delivered as 110 pieces of 37 and a last one of 20.
  for (int i = 0; i < 300; ++i) to_fw += "peer line " + std::to_string(i) + "\n";
  std::atomic<bool> done{false};
  std::thread task([&] {
    // acked indexes the growing list of writes. No record is erased while the thread runs, so each
    // write is completed once and in order.
    size_t acked = 0, at = 0;
    while (!done.load()) {
      const auto ws = btsfake::of("write");
      for (; acked < ws.size(); ++acked) {
        call(BTA_JV_RFCOMM_WRITE_EVT, write_evt(ws[acked], 0));
      }
      if (at < to_fw.size()) {
        const std::string piece = to_fw.substr(at, 37);
        at += piece.size();
        // Room for the header, 8 spare bytes in front that offset skips, and the piece itself.
        auto* b = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + 8 + piece.size())));
        b->offset = 8;
        b->len = static_cast<uint16_t>(piece.size());
        std::memcpy(bt_hdr_data(b), piece.data(), piece.size());
        {
          // The lock covers the push alone, so the server thread can still use the fakes while the
          // bridge handles the event. The buffer is queued before the event because PORT_Read on
          // an empty queue would hand out null.
          std::lock_guard<std::recursive_mutex> l(btsfake::mu);
          btsfake::rx.push_back(b);
        }
        call(BTA_JV_RFCOMM_DATA_IND_EVT, handle_evt(3));
      }
      std::this_thread::yield();
    }
  });

  std::string to_peer;
  for (int i = 0; i < 400; ++i) to_peer += "framework line " + std::to_string(i) + "\n";
  std::string got;
  size_t sent = 0;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // Neither call blocks, so a full socket in one direction cannot stop the other from draining. A
  // refused send leaves sent unchanged and the same bytes are tried again.
  while ((got.size() < to_fw.size() || sent < to_peer.size()) && std::chrono::steady_clock::now() < end) {
    if (sent < to_peer.size()) {
      const ssize_t n = send(dfd, to_peer.data() + sent, std::min<size_t>(100, to_peer.size() - sent), MSG_DONTWAIT);
      if (n > 0) sent += static_cast<size_t>(n);
    }
    char buf[256];
    const ssize_t n = recv(dfd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  // Bytes accepted by the socket may not have reached the bridge's writes yet, hence the wait.
  // Joining the writes ignores where they were split. The task thread must still be running here
  // to complete them.
  EXPECT_TRUE(wait_for([&] {
    std::string w;
    for (const auto& c : btsfake::of("write")) w.append(c.data.begin(), c.data.end());
    return w == to_peer;
  })) << "framework to peer, whole and in order";
  // No ASSERT stands between the thread's start and this join: returning early would destroy a
  // joinable std::thread and end the program.
  done.store(true);
  task.join();
  EXPECT_TRUE(got == to_fw) << "peer to framework, whole and in order (" << got.size() << " of " << to_fw.size() << ")";

  fw.c.close();
  // The client's close is handled on another thread, so wait for the count to reach zero, read
  // under the bridge's own mutex, before shutting the server down.
  EXPECT_TRUE(wait_for([] {
    std::lock_guard<std::recursive_mutex> l(bts_mutex);
    return bts_main.count == 0;
  }));
  close(dfd);
  close(lfd);
  HVP_IF_ServerShutdown();
}

}  // namespace
