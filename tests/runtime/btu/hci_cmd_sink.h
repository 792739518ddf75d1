// Stand-in for the HCI transport task in command-queue tests: a kernel task 0
// that takes every packet posted to its mailbox 2 (what the queue hands to the
// transport), and a capture of what goes to the AMP transport. Tests assert
// the bytes that would go on the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"

namespace hcitest {

struct Packet {
  uint16_t event;
  std::vector<uint8_t> bytes;  // from the buffer's offset, len bytes
};

inline std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string ToHex(const std::vector<uint8_t>& b) {
  std::string s;
  char tmp[4];
  for (size_t i = 0; i < b.size(); ++i) {
    snprintf(tmp, sizeof(tmp), i ? " %02x" : "%02x", b[i]);
    s += tmp;
  }
  return s;
}

// Every HCI handler of the dispatch table to one that does nothing (queries
// answer "no"): the layers are not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#define HCITEST_DROP(ret, name, params) \
  inline ret Drop_##name params { return ret(); }
BTU_HCI_HANDLER_LIST(HCITEST_DROP)
#undef HCITEST_DROP
#pragma GCC diagnostic pop

inline void DropHciHandlers() {
#define HCITEST_SET_DROP(ret, name, params) btu_dispatch.name = Drop_##name;
  BTU_HCI_HANDLER_LIST(HCITEST_SET_DROP)
#undef HCITEST_SET_DROP
}

// No layer answers the command queue's questions.
inline void UnregisterQueueCallbacks() {
  btu_hcif_register_reset_wait(nullptr);
  btu_hcif_register_gps(nullptr);
  btu_register_acl_idle_cback(nullptr);
}

// A fence message class nobody else uses.
constexpr uint16_t kFenceEvent = 0x7F00;

class HciSink {
 public:
  static HciSink& Get() {
    static HciSink sink;
    return sink;
  }

  // Fresh kernel, fresh command blocks, default hooks, the sink task running.
  void Start() {
    GKI_init();
    btu_cb = tBTU_CB{};
    btu_cb.trace_level = BT_TRACE_LEVEL_WARNING;
    btu_hcif_init();
    btu_reset_dispatch();
    DropHciHandlers();
    UnregisterQueueCallbacks();
    btsnd_hcic_register_paging(nullptr);
    {
      std::lock_guard<std::mutex> l(mu_);
      got_.clear();
      amp_.clear();
      fence_seen_ = 0;
      fence_sent_ = 0;
    }
    hcisu_register_amp_send(&HciSink::AmpSend);
    ASSERT_EQ(GKI_create_task(&HciSink::TaskBody, HCI_TASK, "HCI", nullptr, 0), 0);
  }

  void Stop() {
    hcisu_register_amp_send(nullptr);
    GKI_shutdown();
  }

  // Every packet the transport task received so far (and forgets them).
  std::vector<Packet> Drain() {
    uint32_t seq;
    {
      std::lock_guard<std::mutex> l(mu_);
      seq = ++fence_sent_;
    }
    auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR)));
    EXPECT_NE(p, nullptr);
    if (p == nullptr) return {};
    p->event = kFenceEvent;
    p->len = 0;
    p->offset = 0;
    p->layer_specific = static_cast<uint16_t>(seq);
    GKI_send_msg(HCI_TASK, HCISU_MBOX, p);
    std::unique_lock<std::mutex> l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(5), [&] { return fence_seen_ >= seq; }));
    std::vector<Packet> out;
    out.swap(got_);
    return out;
  }

  std::vector<Packet> DrainAmp() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<Packet> out;
    out.swap(amp_);
    return out;
  }

 private:
  static Packet ToPacket(BT_HDR* p) {
    Packet pk;
    pk.event = p->event;
    const uint8_t* d = bt_hdr_data(p);
    pk.bytes.assign(d, d + p->len);
    return pk;
  }

  static uint8_t AmpSend(uint8_t ctrl_id, BT_HDR* p) {
    HciSink& s = Get();
    Packet pk = ToPacket(p);
    pk.event = static_cast<uint16_t>(pk.event | ctrl_id);
    GKI_freebuf(p);
    std::lock_guard<std::mutex> l(s.mu_);
    s.amp_.push_back(std::move(pk));
    return 1;
  }

  static void TaskBody(void*) {
    HciSink& s = Get();
    for (;;) {
      const uint16_t ev = GKI_wait(GKI_ALL_EVT_MASK, 0);
      if (ev & GKI_SHUTDOWN_EVT) return;
      if (!(ev & HCISU_MBOX_EVT)) continue;
      while (auto* p = static_cast<BT_HDR*>(GKI_read_mbox(HCISU_MBOX))) {
        std::lock_guard<std::mutex> l(s.mu_);
        if (p->event == kFenceEvent) {
          s.fence_seen_ = p->layer_specific;
          s.cv_.notify_all();
        } else if (p->event == BT_EVT_HCISU_LP_ALLOW_BT_SLEEP) {
          // the sleep check's hint: nothing for the wire
        } else {
          s.got_.push_back(ToPacket(p));
        }
        GKI_freebuf(p);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Packet> got_;
  std::vector<Packet> amp_;
  uint32_t fence_seen_ = 0;
  uint32_t fence_sent_ = 0;
};

// Takes every buffer pool 2 (and the public pools it falls back to) can give.
class PoolDrain {
 public:
  PoolDrain() {
    while (void* p = GKI_getpoolbuf(HCI_CMD_POOL_ID)) held_.push_back(p);
  }
  ~PoolDrain() {
    for (void* p : held_) GKI_freebuf(p);
  }
  PoolDrain(const PoolDrain&) = delete;
  PoolDrain& operator=(const PoolDrain&) = delete;

 private:
  std::vector<void*> held_;
};

}  // namespace hcitest
