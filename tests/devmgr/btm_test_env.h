// The device manager on the real HCI dispatch, with the transport task stood
// in for by the command-queue tests' sink: tests inject HCI events as bytes,
// read the commands that reach the transport as bytes, and move the protocol
// task's one-second timer list by hand. A scripted controller answers what
// the reset sequence sends.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/btu/btu_hcif.h"
#include "runtime/btu/dispatch/btu_task.h"
#include "runtime/hci/hci_events.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/hci_sink.h"

namespace btmtest {

using hvp::test::Fmt;
using hvp::test::Hex;
using hvp::test::HciSink;
using hvp::test::Packet;
using hvp::test::ToHex;


// Everything the device manager reported upward, in order.
inline std::vector<std::string> g_events;
// Commands the scripted controller has answered (or is answering) so far.
inline int g_answered;

inline void RecordStatus(tBTM_DEV_STATUS s) { g_events.push_back(Fmt("status %d", s)); }
inline void RecordResetDone(void* p) {
  g_events.push_back(p == nullptr ? "reset done" : Fmt("reset failed %d", *static_cast<uint8_t*>(p)));
}

// Event parameters of a Command Complete with credit 1.
inline std::string CC(uint16_t opcode, const std::string& ret_hex) {
  return Fmt("01 %02x %02x ", opcode & 0xFF, opcode >> 8) + ret_hex;
}

// An answer of the scripted controller: event code and parameters (hex).
struct Answer {
  uint8_t code;
  std::string params;
};

// Features of a typical EDR controller with RSSI/EIR inquiry and interlaced scans.
constexpr const char* kFullFeatures = "ff ff 8f fe db ff 5b 87";

class DevmgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HciSink::Get().Start();
    btu_reset_dispatch();  // the device manager's handlers
    btu_hcif_register_reset_wait(btm_waiting_for_reset);
    btm_register_l2c_reset([] { g_events.push_back("l2c reset"); },
                           [](BOOLEAN s) { g_events.push_back(Fmt("l2c pbf %d", s)); });
    btm_register_post_reset_init(nullptr);
    btm_register_gps_tunnel(nullptr, nullptr);
    std::memset(&btm_cb, 0, sizeof(btm_cb));  // no timer entry of an earlier test stays linked
    btm_init();
    btm_cb.trace_level = BT_TRACE_LEVEL_DEBUG;
    BTM_RegisterForDeviceStatusNotif(RecordStatus);
    g_events.clear();
    g_answered = 0;
    sent_.clear();
    answers_ = StandardController();
  }

  void TearDown() override {
    btm_stop_dev_timer(&btm_cb.devcb.reset_timer);
    btm_stop_dev_timer(&btm_cb.devcb.rln_timer);
    btm_register_l2c_reset(nullptr, nullptr);
    btu_hcif_register_reset_wait(nullptr);
    btm_register_post_reset_init(nullptr);
    btm_register_gps_tunnel(nullptr, nullptr);
    HciSink::Get().Stop();
  }

  // btvirt-like answers: every command completes with status 0, vendor
  // commands with 0x01 (unknown command).
  static std::map<uint16_t, Answer> StandardController() {
    std::map<uint16_t, Answer> a;
    a[HCI_RESET] = {HCI_COMMAND_COMPLETE_EVT, CC(HCI_RESET, "00")};
    a[HCI_READ_BUFFER_SIZE] = {HCI_COMMAND_COMPLETE_EVT,
        CC(HCI_READ_BUFFER_SIZE, "00 c0 00 00 01 00 00 00")};  // 192 x 1, no SCO
    a[HCI_READ_LOCAL_VERSION_INFO] = {HCI_COMMAND_COMPLETE_EVT,
        CC(HCI_READ_LOCAL_VERSION_INFO, "00 04 00 00 04 3f 00 00 00")};
    a[HCI_READ_BD_ADDR] = {HCI_COMMAND_COMPLETE_EVT, CC(HCI_READ_BD_ADDR, "00 66 55 44 33 22 11")};
    a[HCI_READ_LOCAL_FEATURES] = {HCI_COMMAND_COMPLETE_EVT,
        CC(HCI_READ_LOCAL_FEATURES, std::string("00 ") + kFullFeatures)};
    return a;
  }

  // An event as the transport task posts it.
  void Event(uint8_t code, const std::string& params_hex, int claimed_len = -1) {
    hvp::test::DeliverEvent(code, params_hex, 0, claimed_len);
  }
  void Complete(uint16_t opcode, const std::string& ret_hex) { Event(HCI_COMMAND_COMPLETE_EVT, CC(opcode, ret_hex)); }

  // What reached the transport since the last call, as hex.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const Packet& p : HciSink::Get().Drain()) out.push_back(ToHex(p.bytes));
    return out;
  }

  // Plays the controller: answers every command by the table until the host
  // sends nothing more. Returns the commands sent, in order.
  std::vector<std::string> RunController() {
    std::vector<std::string> all;
    for (int round = 0; round < 100; ++round) {
      std::vector<Packet> got = HciSink::Get().Drain();
      if (got.empty()) break;
      for (const Packet& p : got) {
        all.push_back(ToHex(p.bytes));
        ++g_answered;
        const uint16_t opcode = static_cast<uint16_t>(p.bytes[0] | p.bytes[1] << 8);
        auto it = answers_.find(opcode);
        if (it != answers_.end()) {
          if (it->second.code != 0) Event(it->second.code, it->second.params);
        } else if (HCI_IS_VENDOR_OPCODE(opcode)) {
          Complete(opcode, "01");
        } else {
          Complete(opcode, "00");
        }
      }
    }
    sent_.insert(sent_.end(), all.begin(), all.end());
    return all;
  }

  // Advances the protocol task's one-second list, running what expires.
  void AdvanceSeconds(int n) {
    for (int i = 0; i < n; ++i) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks > 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event == BTM_DEV_CTL_TTYPE) {
          btm_dev_timeout(t);
        } else if (t->event >= BTU_TTYPE_BTU_CMD_CMPL && t->event <= BTU_TTYPE_BTU_CMD_CMPL + 1) {
          btu_hcif_cmd_timeout(static_cast<uint8_t>(t->event - BTU_TTYPE_BTU_CMD_CMPL));
        }
      }
    }
  }

  // Reset to device up with the table's answers.
  void BringUp() {
    BTM_DeviceReset(RecordResetDone);
    RunController();
    ASSERT_TRUE(BTM_IsDeviceUp());
  }

  std::map<uint16_t, Answer> answers_;
  std::vector<std::string> sent_;
};

// Index of the first command starting with `prefix` (hex), or -1.
inline int IndexOf(const std::vector<std::string>& v, const std::string& prefix) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace btmtest
