// ACL, power-mode and SCO tests on the real HCI dispatch: the device manager
// is brought up by the scripted controller of btm_test_env.h, links come up
// as on the wire (L2CAP pages, the controller answers with Connection
// Complete), and every command the device manager sends is read as bytes and
// answered by hand or by Drive().
#pragma once

#include <set>
#include <string>
#include <vector>

#include "devmgr/btm_entry.h"
#include "l2cap/l2c_int.h"
#include "tests/devmgr/btm_test_env.h"

namespace btmtest {

// Peers, most significant byte first, and their wire (HCI) order.
inline const BD_ADDR kPeerA = {0x00, 0x1B, 0xDC, 0x01, 0x02, 0x03};
inline const char* kPeerAWire = "03 02 01 dc 1b 00";
inline const BD_ADDR kPeerB = {0x00, 0x1B, 0xDC, 0x0B, 0x0B, 0x0B};
inline const char* kPeerBWire = "0b 0b 0b dc 1b 00";
inline const BD_ADDR kPeerC = {0x00, 0x1B, 0xDC, 0x0C, 0x0C, 0x0C};
inline const char* kPeerCWire = "0c 0c 0c dc 1b 00";

// Page-0 features of a peer with everything (EDR, eSCO, SSP, pause).
constexpr const char* kPeerFull = "ff ff 8f fe db ff 5b 87";

inline std::vector<std::string> g_link_events;
inline void RecordBusy(tBTM_BL_EVENT_DATA* p) {
  switch (p->event) {
    case BTM_BL_CONN_EVT:
      g_link_events.push_back(Fmt("up %02x", p->conn.p_bda[5]));
      break;
    case BTM_BL_DISCN_EVT:
      g_link_events.push_back(Fmt("down %02x", p->discn.p_bda[5]));
      break;
    case BTM_BL_UPDATE_EVT:
      g_link_events.push_back(Fmt("busy %d", p->update.busy_level));
      break;
    case BTM_BL_ROLE_CHG_EVT:
      g_link_events.push_back(Fmt("role %02x %d st %02x", p->role_chg.p_bda[5], p->role_chg.new_role,
                                  p->role_chg.hci_status));
      break;
  }
}

class LinkTest : public DevmgrTest {
 protected:
  void SetUp() override {
    DevmgrTest::SetUp();
    btu_reset_dispatch();
    l2c_init();  // the real owner of the links
    BringUp();
    Sent();
    g_link_events.clear();
    BTM_RegBusyLevelNotif(RecordBusy, nullptr, BTM_BL_UPDATE_MASK | BTM_BL_ROLE_CHG_MASK);
  }
  void TearDown() override {
    tBTM_DEVCB& d = btm_cb.devcb;
    for (tGKI_TIMER_LIST_ENTRY* t : {&d.rlinkp_timer, &d.rssi_timer, &d.lnk_quality_timer, &d.qossu_timer}) {
      btu_stop_timer(t);
    }
    btm_acl_reset_paging();
    DevmgrTest::TearDown();
  }

  static std::string H(uint16_t v) { return Fmt("%02x %02x", v & 0xFF, v >> 8); }

  // Answers every command that reached the transport with Command Status 0
  // (credit 1) until nothing more comes, except the opcodes in `hold`, which
  // get no answer. Returns what was sent, in order.
  std::vector<std::string> Drive(const std::set<uint16_t>& hold = {}) {
    std::vector<std::string> all;
    for (int round = 0; round < 50; ++round) {
      std::vector<Packet> got = HciSink::Get().Drain();
      if (got.empty()) break;
      for (const Packet& p : got) {
        if (p.event != BT_EVT_TO_LM_HCI_CMD) continue;  // L2CAP's own signalling on a link
        all.push_back(ToHex(p.bytes));
        const uint16_t op = static_cast<uint16_t>(p.bytes[0] | p.bytes[1] << 8);
        if (hold.count(op) != 0) continue;
        Status(op, 0);
      }
    }
    return all;
  }
  void Status(uint16_t opcode, uint8_t status) {
    Event(HCI_COMMAND_STATUS_EVT, Fmt("%02x 01 ", status) + H(opcode));
  }

  // A link comes up: Connection Complete, then the reads it starts are
  // answered with the given peer features (and page 1 with host SSP).
  // The link is ours: L2CAP pages the peer (we become master), and the page
  // is not part of what is returned.
  std::vector<std::string> Connect(const char* wire, uint16_t handle, const char* features = kPeerFull) {
    Page(wire);
    Event(HCI_CONNECTION_COMP_EVT, "00 " + H(handle) + " " + wire + " 01 00");
    std::vector<std::string> sent = Drive();
    Event(HCI_READ_RMT_FEATURES_COMP_EVT, "00 " + H(handle) + " " + features);
    for (auto& s : Drive()) sent.push_back(s);
    if (IndexOf(sent, "1c 04") >= 0) {
      Event(HCI_READ_RMT_EXT_FEATURES_COMP_EVT, "00 " + H(handle) + " 01 02 01 00 00 00 00 00 00 00");
      for (auto& s : Drive()) sent.push_back(s);
    }
    return sent;
  }

  // L2CAP makes a link to the peer: its Create Connection goes out (through
  // the device manager's paging) and is answered with Command Status 0.
  void Page(const char* wire) {
    const auto w = Hex(wire);
    BD_ADDR bda;
    for (size_t i = 0; i < BD_ADDR_LEN; ++i) bda[i] = w[BD_ADDR_LEN - 1 - i];
    tL2C_LCB* p_lcb = l2cu_allocate_lcb(bda, FALSE);
    ASSERT_NE(p_lcb, nullptr);
    ASSERT_TRUE(l2cu_create_conn(p_lcb));
    const std::vector<std::string> page = Drive();
    ASSERT_EQ(IndexOf(page, std::string("05 04 0d ") + wire), 0);
  }

  // Moves the one-second list, running the device manager's timers.
  void Advance(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      GKI_update_timer_list(&btu_cb.timer_queue, 1);
      while (tGKI_TIMER_LIST_ENTRY* t = btu_cb.timer_queue.p_first) {
        if (t->ticks > 0) break;
        GKI_remove_from_timer_list(&btu_cb.timer_queue, t);
        if (t->event == BTM_DEV_CTL_TTYPE) btm_dev_timeout(t);
        if (t->event == BTU_TTYPE_BTM_ACL) btm_acl_timeout(t);
      }
    }
  }
};

}  // namespace btmtest
