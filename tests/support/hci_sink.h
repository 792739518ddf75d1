// The HCI edge of the layer tests. HciSink stands in for the transport task:
// a kernel task 0 that takes every packet posted to its mailbox 2 (what the
// command queue hands to the transport), and a capture of what goes to the
// AMP transport. DeliverEvent hands an event to the protocol task's dispatch
// as the transport would. HciScript plays the controller from a list of
// expected commands and their answers. Tests assert the bytes on the wire.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hci_events.h"
#include "runtime/hci/hcimsgs.h"
#include "runtime/hci/hcisu.h"
#include "tests/support/hci_bytes.h"

namespace hvp::test {

struct Packet {
  uint16_t event;
  Bytes bytes;  // from the buffer's offset, len bytes
};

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

  // While held, the sink task takes nothing off its mailbox, so buffers
  // posted to the transport stay allocated until the hold ends.
  [[nodiscard]] std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(mu_); }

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

// An HCI event buffer of controller `controller_id` as the transport task
// posts it (class BTU_EVT_HCI_EVT): code, parameter length (claimed_len when
// not negative), parameters. Null when no buffer can be had.
inline BT_HDR* MakeEvent(uint8_t code, const Bytes& params, uint8_t controller_id = 0, int claimed_len = -1) {
  auto* p = static_cast<BT_HDR*>(GKI_getpoolbuf(HCI_CMD_POOL_ID));
  if (p == nullptr) return nullptr;
  p->event = static_cast<uint16_t>(BTU_EVT_HCI_EVT | controller_id);
  p->offset = 0;
  p->len = static_cast<uint16_t>(2 + params.size());
  p->layer_specific = 0;
  uint8_t* d = bt_hdr_data(p);
  d[0] = code;
  d[1] = static_cast<uint8_t>(claimed_len >= 0 ? claimed_len : static_cast<int>(params.size()));
  if (!params.empty()) std::memcpy(d + 2, params.data(), params.size());
  return p;
}

// Hands one event of controller `controller_id` to the protocol task's
// dispatch, in this thread, and frees it as the task does.
inline void DeliverEvent(uint8_t code, const Bytes& params, uint8_t controller_id = 0, int claimed_len = -1) {
  BT_HDR* p = MakeEvent(code, params, controller_id, claimed_len);
  ASSERT_NE(p, nullptr);
  // An exact-size copy: a read past the event is an ASan report, not a
  // quiet read of the pool buffer's slack.
  const size_t n = sizeof(BT_HDR) + p->offset + p->len;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
  std::memcpy(exact.get(), p, n);
  GKI_freebuf(p);
  btu_hcif_process_event(controller_id, reinterpret_cast<BT_HDR*>(exact.get()));
}
inline void DeliverEvent(uint8_t code, const std::string& params_hex, uint8_t controller_id = 0,
                         int claimed_len = -1) {
  DeliverEvent(code, Hex(params_hex), controller_id, claimed_len);
}

// The controller as a script: each expected command (its bytes from the
// opcode on, as hex; a prefix is enough) with the events that answer it.
// Run() plays the exchange until the host is quiet: every command that
// reaches the sink must be the next expected one, and its answers go back
// through the dispatch. An unexpected command, or expectations left over
// when the script ends, fail the test.
class HciScript {
 public:
  HciScript() = default;
  HciScript(const HciScript&) = delete;
  HciScript& operator=(const HciScript&) = delete;
  ~HciScript() { Verify(); }

  // The command, answered by one event (code 0: not answered).
  HciScript& Expect(std::string cmd_hex, uint8_t evt_code = 0, std::string evt_params_hex = "") {
    Step s{std::move(cmd_hex), {}};
    if (evt_code != 0) s.answers.push_back({evt_code, Hex(evt_params_hex)});
    steps_.push_back(std::move(s));
    return *this;
  }
  // The command, answered by Command Complete (credit 1) with these return parameters.
  HciScript& ExpectComplete(std::string cmd_hex, const std::string& ret_hex) {
    const Bytes cmd = Hex(cmd_hex);
    const uint16_t opcode = cmd.size() >= 2 ? static_cast<uint16_t>(cmd[0] | cmd[1] << 8) : 0;
    Step s{std::move(cmd_hex), {}};
    s.answers.push_back({HCI_COMMAND_COMPLETE_EVT, CompleteParams(opcode, Hex(ret_hex))});
    steps_.push_back(std::move(s));
    return *this;
  }

  // One more event answering the last expected command, after the others.
  HciScript& Then(uint8_t evt_code, const std::string& evt_params_hex) {
    if (steps_.empty()) {
      ADD_FAILURE() << "Then() without an expected command";
      return *this;
    }
    steps_.back().answers.push_back({evt_code, Hex(evt_params_hex)});
    return *this;
  }

  // Plays the exchange; returns the commands sent, as hex.
  std::vector<std::string> Run() {
    std::vector<std::string> sent;
    for (int round = 0; round < 100; ++round) {
      std::vector<Packet> got = HciSink::Get().Drain();
      if (got.empty()) break;
      for (const Packet& p : got) {
        const std::string hex = ToHex(p.bytes);
        sent.push_back(hex);
        if (steps_.empty()) {
          ADD_FAILURE() << "unexpected command " << hex;
          continue;
        }
        Step s = std::move(steps_.front());
        steps_.pop_front();
        const std::string want = ToHex(Hex(s.cmd_hex));
        if (hex.rfind(want, 0) != 0) {
          ADD_FAILURE() << "command " << hex << ", expected " << want;
          continue;
        }
        for (const Answer& a : s.answers) DeliverEvent(a.code, a.params);
      }
    }
    return sent;
  }

  // Fails the test for every expected command that never came (once).
  void Verify() {
    for (const Step& s : steps_) ADD_FAILURE() << "expected command never sent: " << s.cmd_hex;
    steps_.clear();
  }

 private:
  struct Answer {
    uint8_t code;
    Bytes params;
  };
  struct Step {
    std::string cmd_hex;
    std::vector<Answer> answers;
  };
  std::deque<Step> steps_;
};

}  // namespace hvp::test
