// The device manager in the real protocol task, through the HCI transport on
// a pty to the scripted fake controller with its link behaviour: links come
// up with their reads, a rejected page lets the next one go, role switch and
// link-key change take their steps on the wire, synchronous links carry the
// default parameters and a crossing request keeps its record, and only one
// mode command is outstanding for the controller.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "devmgr/btm_entry.h"
#include "devmgr/btm_int.h"
#include "l2cap/l2c_int.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/fake_links.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/tshark_check.h"

namespace {

using hvp::test::Bda;
using hvp::test::FakeLinks;
using hvp::test::FakePacket;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

// Results of callbacks run in the protocol task.
std::mutex g_mu;
// Callbacks append here from the protocol task while the test thread polls, so reads and writes go
// through g_mu. SetUp empties it, or an entry left by an earlier test could satisfy a later wait.
std::vector<std::string> g_log;
void Log(const std::string& s) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_log.push_back(s);
}
// Compares whole entries, so "pm 0a 2" does not match "pm 0a 2 800". It looks once and returns, so
// a caller that must wait polls it through eventually. It says nothing about order; the tests take
// that from Trace.
bool Logged(const std::string& s) {
  std::lock_guard<std::mutex> lk(g_mu);
  return std::find(g_log.begin(), g_log.end(), s) != g_log.end();
}
// At least two lower-case digits: 0x0A gives "0a" and 1 gives "01". The strings the tests search
// for depend on this form.
std::string Hex2(unsigned v) {
  char b[8];
  snprintf(b, sizeof(b), "%02x", v);
  return b;
}

// The event code tells which member holds the address, so it is tested before either member is
// read. The last address byte is enough to tell the peers apart, since kA to kD differ there.
void OnBusy(tBTM_BL_EVENT_DATA* p) {
  if (p->event == BTM_BL_CONN_EVT) Log("up " + Hex2(p->conn.p_bda[5]));
  if (p->event == BTM_BL_ROLE_CHG_EVT) Log("role " + Hex2(p->role_chg.p_bda[5]) + " " + Hex2(p->role_chg.new_role));
}
// The result arrives as an untyped pointer, and the cast holds because this callback is handed to
// BTM_SwitchRole and nothing else. A successful switch of kA to slave reads "switch 0a st 00 role
// 01".
void OnSwitch(void* p) {
  auto* r = static_cast<tBTM_ROLE_SWITCH_CMPL*>(p);
  Log("switch " + Hex2(r->remote_bd_addr[5]) + " st " + Hex2(r->hci_status) + " role " + Hex2(r->role));
}
void OnKey(void* p) {
  auto* r = static_cast<tBTM_CHANGE_KEY_CMPL*>(p);
  Log("key " + Hex2(r->remote_bd_addr[5]) + " st " + Hex2(r->hci_status));
}
void OnScoConn(uint16_t i) { Log("sco up " + std::to_string(i)); }
void OnScoDisc(uint16_t i) { Log("sco down " + std::to_string(i)); }
// Status and value are decimal, unlike the address byte: kA entering sniff with interval 800 logs
// "pm 0a 2 800".
void OnPm(const BD_ADDR bda, uint8_t st, uint16_t v, uint8_t) {
  Log("pm " + Hex2(bda[5]) + " " + std::to_string(st) + " " + std::to_string(v));
}

// The last byte names the peer in the log. HCI carries an address lowest byte first, so it is also
// the first payload byte of a Create Connection.
const BD_ADDR kA = {0x00, 0x1B, 0xDC, 0x0A, 0x0A, 0x0A};
const BD_ADDR kB = {0x00, 0x1B, 0xDC, 0x0B, 0x0B, 0x0B};
const BD_ADDR kC = {0x00, 0x1B, 0xDC, 0x0C, 0x0C, 0x0C};
const BD_ADDR kD = {0x00, 0x1B, 0xDC, 0x0D, 0x0D, 0x0D};
Bda B(const BD_ADDR a) { return {a[0], a[1], a[2], a[3], a[4], a[5]}; }

// Commands the host sent, and events the fake sent, in order, as short tags.
std::vector<std::string> Trace(const std::vector<FakePacket>& all) {
  // A tag is "c" plus the opcode for a command, "s" or "k" plus the opcode for a Command Status or
  // Command Complete, and "e" plus the event code for other events. Sniff Mode gives "c0803" and
  // then "s0803". Data packets get no tag, so a position in the result is not a position in the
  // packet list.
  std::vector<std::string> out;
  for (const FakePacket& p : all) {
    if (p.type == hvp::test::h4::kCommand) {
      char b[16];
      snprintf(b, sizeof(b), "c%04x", p.opcode());
      out.push_back(b);
    } else if (p.type == hvp::test::h4::kEvent && !p.to_controller) {
      auto pl = p.payload();
      char b[24];
      // Command Status holds a status, a credit count and then the opcode, low byte first: 00 01
      // 03 08 gives 0x0803. Command Complete has no status ahead of the opcode, so there it starts
      // one byte earlier. An event too short for its opcode falls through to the plain "e" tag.
      if (p.event_code() == 0x0F && pl.size() >= 4) {
        snprintf(b, sizeof(b), "s%04x", pl[2] | (pl[3] << 8));
      } else if (p.event_code() == 0x0E && pl.size() >= 3) {
        snprintf(b, sizeof(b), "k%04x", pl[1] | (pl[2] << 8));
      } else {
        snprintf(b, sizeof(b), "e%02x", p.event_code());
      }
      out.push_back(b);
    }
  }
  return out;
}
// Returns the first index at or after from, or -1. A from of -1 turns into the largest size_t, so
// the loop does not run and a tag that was not found stays -1 through the search that starts from
// it.
int Pos(const std::vector<std::string>& t, const std::string& tag, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < t.size(); ++i) {
    if (t[i] == tag) return static_cast<int>(i);
  }
  return -1;
}
std::vector<FakePacket> Commands(const std::vector<FakePacket>& all, uint16_t op) {
  std::vector<FakePacket> out;
  for (const auto& p : all) {
    if (p.type == hvp::test::h4::kCommand && p.opcode() == op) out.push_back(p);
  }
  return out;
}

// Gives each test its own fake controller, link behaviour and running stack. Stack calls go
// through in_btu, so they run in the protocol task as the stack's own code does, and the tests
// then judge the callbacks' log and the packets the controller recorded. Links get their handles
// in the order they come up, 0x0040 and then 0x0041.
class LinksFake : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The inner block gives up g_mu before the stack starts. Held across the waits below, it
      // would block every callback that logs.
      std::lock_guard<std::mutex> lk(g_mu);
      g_log.clear();
    }
    hvp::test::FakeControllerOptions opt;
    // The process id keeps test processes that run at the same time from writing to one capture
    // file.
    opt.btsnoop = "/tmp/hvpd-links-fake-" + std::to_string(getpid()) + ".cfa";
    snoop_ = opt.btsnoop;
    rig_ = std::make_unique<VendorRig>(opt, /*with_vendor=*/false);
    ASSERT_TRUE(rig_->fc().ok()) << rig_->fc().error();
    hvp::test::FakeLinksOptions lo;
    lo.credits = 4;  // the queue would send at once: the one-at-a-time rules are the stack's
    lo.peer_features[5] &= static_cast<uint8_t>(~0x04);  // peers cannot pause encryption
    // Attached before start(), so the link behaviour is in place when the stack sends its first
    // command.
    links_ = std::make_unique<FakeLinks>(rig_->fc(), lo);
    ASSERT_TRUE(rig_->start());
    ASSERT_TRUE(rig_->in_btu([] {
      BTM_RegBusyLevelNotif(OnBusy, nullptr, BTM_BL_ROLE_CHG_MASK);
      BTM_DeviceReset(nullptr);
    }));
    ASSERT_TRUE(hvp::test::eventually([&] {
      BOOLEAN up = FALSE;
      // The reset only begins an exchange with the controller, so the state is polled, for up to
      // 10 seconds. It is read inside the protocol task, which also changes it.
      rig_->in_btu([&] { up = BTM_IsDeviceUp(); });
      return up;
    }, milliseconds(10000)))
        << rig_->fc().describe();
  }
  // The stack stops first, so nothing runs on the links while they go away. The links go before
  // the rig because they were built on its controller. The paging test has already called stop()
  // by then, so it must bear a second call. A failed test keeps its capture file.
  void TearDown() override {
    rig_->stop();
    links_.reset();
    rig_.reset();
    if (!HasFailure()) unlink(snoop_.c_str());
  }
  // L2CAP makes the link: its page goes through the device manager's paging.
  void Connect(const BD_ADDR a) {
    // Success means that the page was sent or queued, not that the link is up, so callers wait for
    // NumLinks(). The null test comes first because l2cu_create_conn needs a control block.
    bool paged = false;
    ASSERT_TRUE(rig_->in_btu([a, &paged] {
      tL2C_LCB* p_lcb = l2cu_allocate_lcb(a, FALSE);
      paged = p_lcb != nullptr && l2cu_create_conn(p_lcb);
    }));
    ASSERT_TRUE(paged);
  }
  uint16_t NumLinks() {
    // Stays 0 if the call does not get to run, which a waiting caller takes as "not up yet".
    uint16_t n = 0;
    rig_->in_btu([&] { n = BTM_GetNumAclLinks(); });
    return n;
  }

  // Declared ahead of links_, so that member destruction too would take the links down before the
  // controller they use.
  std::unique_ptr<VendorRig> rig_;
  std::unique_ptr<FakeLinks> links_;
  std::string snoop_;
};

TEST_F(LinksFake, PagesOneAtATimeAndARejectedPageLetsTheNextGo) {
  // Set before the first Connect, since that page may go out at once. Paging kC first puts the
  // failure at the head of the queue, where it could hold up the other two.
  links_->reject(B(kC));
  Connect(kC);
  Connect(kA);
  Connect(kB);
  // Both links up and set up: the packet types are each link's last step.
  ASSERT_TRUE(hvp::test::eventually([&] {
    return NumLinks() == 2 && Commands(rig_->fc().packets(), HCI_CHANGE_CONN_PACKET_TYPE).size() >= 2;
  })) << rig_->fc().describe();
  // One snapshot serves the order and the counts, so packets that arrive later cannot make them
  // disagree.
  const auto all = rig_->fc().packets();
  const auto t = Trace(all);
  // Each Create Connection goes out only after the previous page ended.
  const int c1 = Pos(t, "c0405");
  // Event 0x03, Connection Complete, also ends a rejected page, then with an error status. Each
  // search begins at its own page, so the expected run is c0405, e03, c0405, e03, c0405.
  const int done1 = Pos(t, "e03", c1);
  const int c2 = Pos(t, "c0405", c1 + 1);
  const int done2 = Pos(t, "e03", c2);
  const int c3 = Pos(t, "c0405", c2 + 1);
  ASSERT_GE(c3, 0) << rig_->fc().describe(80);
  EXPECT_LT(done1, c2);
  EXPECT_LT(done2, c3);
  // No fourth page: the rejected one is not tried again.
  EXPECT_EQ(Pos(t, "c0405", c3 + 1), -1);
  const auto creates = Commands(all, HCI_CREATE_CONNECTION);
  ASSERT_EQ(creates.size(), 3u);
  EXPECT_EQ(creates[0].payload()[0], 0x0C);  // the rejected one first
  EXPECT_EQ(creates[1].payload()[0], 0x0A);
  EXPECT_EQ(creates[2].payload()[0], 0x0B);
  // Each link: clock offset, version, features, page 1, then the packet types.
  EXPECT_EQ(Commands(all, 0x041B).size(), 2u);
  // Two and not three, because the rejected peer never got a connection handle to read from.
  EXPECT_EQ(Commands(all, 0x041C).size(), 2u);
  EXPECT_EQ(Commands(all, 0x041D).size(), 2u);
  const auto types = Commands(all, HCI_CHANGE_CONN_PACKET_TYPE);
  ASSERT_EQ(types.size(), 2u);
  // Handle 0x0040 and packet type mask 0xCC18, both low byte first.
  EXPECT_EQ(hvp::test::bytes_of(types[0].payload()), (std::vector<uint8_t>{0x40, 0x00, 0x18, 0xCC}));
  EXPECT_TRUE(Logged("up 0a"));
  EXPECT_TRUE(Logged("up 0b"));
  EXPECT_FALSE(Logged("up 0c"));
  // The stack is stopped before the capture is checked, so the file is no longer being written.
  rig_->stop();
  auto report = hvp::test::check_capture(snoop_);
  EXPECT_TRUE(report.ran) << report.error;
  for (const auto& p : report.problems) ADD_FAILURE() << p;
}

TEST_F(LinksFake, RoleSwitchAndLinkKeyChangeTakeTheirSteps) {
  Connect(kA);
  ASSERT_TRUE(hvp::test::eventually([&] { return NumLinks() == 1; })) << rig_->fc().describe();
  const size_t mark = rig_->fc().packets().size();
  // The link in sniff: out of it first, then the switch.
  uint8_t pm_id = 0xFF;
  ASSERT_TRUE(rig_->in_btu([&] {
    // SET lets this user ask for modes, and NOTIF has OnPm called when a mode changes. The id
    // written to pm_id must go with the later request.
    BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &pm_id, OnPm);
    // Interval 800 at most and 400 at least, in slots of 0.625 ms: 500 ms and 250 ms.
    const tBTM_PM_PWR_MD sniff{800, 400, 4, 1, BTM_PM_MD_SNIFF};
    BTM_SetPowerMode(pm_id, kA, &sniff);
  }));
  ASSERT_TRUE(hvp::test::eventually([&] { return Logged("pm 0a 2 800"); }));
  ASSERT_TRUE(rig_->in_btu([] { Log("switch call " + std::to_string(BTM_SwitchRole(kA, BTM_ROLE_SLAVE, OnSwitch))); }));
  ASSERT_TRUE(hvp::test::eventually([&] { return Logged("switch 0a st 00 role 01"); })) << rig_->fc().describe();
  EXPECT_TRUE(Logged("switch call 1"));
  EXPECT_TRUE(Logged("role 0a 01"));
  auto all = rig_->fc().packets();
  // Drops what came before the mark, so the packets of the connection set-up cannot be taken for
  // steps of the switch.
  std::vector<FakePacket> tail(all.begin() + static_cast<long>(mark), all.end());
  auto t = Trace(tail);
  // 0x0804 is Exit Sniff Mode, event 0x14 is Mode Change and 0x080B is Switch Role. The switch has
  // to wait for the Mode Change that reports the link active; the Command Status of the exit is
  // not enough.
  const int exit_sniff = Pos(t, "c0804");
  const int active = Pos(t, "e14", exit_sniff);
  const int sw = Pos(t, "c080b");
  ASSERT_GE(sw, 0) << rig_->fc().describe(60);
  EXPECT_LT(exit_sniff, active);
  EXPECT_LT(active, sw);

  // Link-key change on an encrypted link whose peer cannot pause encryption:
  // encryption off, key change, encryption on.
  const size_t mark2 = rig_->fc().packets().size();
  ASSERT_TRUE(rig_->in_btu([] {
    // Sets the flag by hand, as no encryption was started on this link, so that the key change
    // takes its path for an encrypted link. kA's device record must exist for this, hence after
    // the link is up.
    btm_find_dev(kA)->sec_flags |= BTM_SEC_ENCRYPTED;
    Log("key call " + std::to_string(BTM_ChangeLinkKey(kA, OnKey)));
  }));
  ASSERT_TRUE(hvp::test::eventually([&] { return Logged("key 0a st 00"); })) << rig_->fc().describe();
  all = rig_->fc().packets();
  tail.assign(all.begin() + static_cast<long>(mark2), all.end());
  t = Trace(tail);
  const int off = Pos(t, "c0413");
  const int off_done = Pos(t, "e08", off);
  const int change = Pos(t, "c0415");
  const int change_done = Pos(t, "e09", change);
  // Set Connection Encryption occurs twice with the same opcode, so the second is searched for
  // from the key change onwards.
  const int on = Pos(t, "c0413", change);
  ASSERT_GE(on, 0) << rig_->fc().describe(60);
  EXPECT_LT(off_done, change);
  EXPECT_LT(change_done, on);
  const auto enc = Commands(tail, 0x0413);
  ASSERT_EQ(enc.size(), 2u);
  // The byte after the two-byte handle is the switch: 0 turns encryption off and 1 turns it on.
  EXPECT_EQ(enc[0].payload()[2], 0x00);
  EXPECT_EQ(enc[1].payload()[2], 0x01);
}

TEST_F(LinksFake, SynchronousLinksCarryTheDefaultsAndACrossingKeepsItsRecord) {
  Connect(kA);
  Connect(kB);
  ASSERT_TRUE(hvp::test::eventually([&] { return NumLinks() == 2; })) << rig_->fc().describe();
  ASSERT_TRUE(rig_->in_btu([] {
    // Starts at a value no record has, so an index that was not filled in shows up in the log as
    // 65535.
    uint16_t idx = 0xFFFF;
    const tBTM_STATUS st = BTM_CreateSco(kA, TRUE, 0, &idx, OnScoConn, OnScoDisc);
    Log("sco call " + std::to_string(st) + " " + std::to_string(idx));
  }));
  ASSERT_TRUE(hvp::test::eventually([&] { return Logged("sco up 0"); })) << rig_->fc().describe();
  auto setups = Commands(rig_->fc().packets(), HCI_SETUP_ESCO_CONNECTION);
  // Fields below are low byte first: 40 1F 00 00 is 0x1F40, which is 8000, and the closing 3F 00
  // is packet type mask 0x003F.
  ASSERT_EQ(setups.size(), 1u);
  // handle, 8000, 8000, 10 ms, voice 0x0060, effort 1, the types both allow.
  EXPECT_EQ(hvp::test::bytes_of(setups[0].payload()),
            (std::vector<uint8_t>{0x40, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x0A, 0x00, 0x60,
                                  0x00, 0x01, 0x3F, 0x00}));

  // Set just before the request, so that the peer's own request crosses this one and not the link
  // to kA.
  links_->collide_next_sco();
  ASSERT_TRUE(rig_->in_btu([] {
    uint16_t idx = 0xFFFF;
    const tBTM_STATUS st = BTM_CreateSco(kB, TRUE, 0, &idx, OnScoConn, OnScoDisc);
    Log("sco call " + std::to_string(st) + " " + std::to_string(idx));
  }));
  ASSERT_TRUE(hvp::test::eventually([&] { return Logged("sco up 1"); })) << rig_->fc().describe();
  EXPECT_TRUE(Logged("sco call 1 1"));
  // A "down" would mean that the record was given up and made anew. The same index, 1, has to go
  // from the call to "up".
  EXPECT_FALSE(Logged("sco down 1"));
  // The single accept shows that the second link came up through the peer's request, as kA's link
  // was set up by the host's own command.
  EXPECT_EQ(Commands(rig_->fc().packets(), HCI_ACCEPT_ESCO_CONNECTION).size(), 1u);
  uint8_t n = 0;
  rig_->in_btu([&] { n = BTM_GetNumScoLinks(); });
  EXPECT_EQ(n, 2);
}

TEST_F(LinksFake, OneModeCommandOutstandingAndTheRequestsCombine) {
  Connect(kA);
  Connect(kB);
  ASSERT_TRUE(hvp::test::eventually([&] { return NumLinks() == 2; })) << rig_->fc().describe();
  const size_t mark = rig_->fc().packets().size();
  // All four requests are made in one run of the protocol task, so no controller event is handled
  // between them and B's command is still outstanding when A's request comes.
  ASSERT_TRUE(rig_->in_btu([] {
    uint8_t u0 = 0, u1 = 0;
    BTM_PmRegister(BTM_PM_REG_SET | BTM_PM_REG_NOTIF, &u0, OnPm);
    // The second user asks for modes but gets no reports, so each mode change is logged once,
    // through the first user.
    BTM_PmRegister(BTM_PM_REG_SET, &u1, nullptr);
    const tBTM_PM_PWR_MD s1{800, 400, 4, 1, BTM_PM_MD_SNIFF};
    const tBTM_PM_PWR_MD s2{600, 200, 4, 1, BTM_PM_MD_SNIFF};
    const tBTM_PM_PWR_MD park{800, 400, 0, 0, BTM_PM_MD_PARK};
    BTM_SetPowerMode(u1, kA, &s2);  // the other user has not asked: A stays active
    BTM_SetPowerMode(u0, kB, &s1);
    BTM_SetPowerMode(u1, kB, &park);  // sniff beats park
    BTM_SetPowerMode(u0, kA, &s1);    // merged with u1's: 600/400, after B's
  }));
  ASSERT_TRUE(hvp::test::eventually([&] { return Logged("pm 0a 2 600") && Logged("pm 0b 2 800"); }))
      << rig_->fc().describe(60);
  const auto all = rig_->fc().packets();
  std::vector<FakePacket> tail(all.begin() + static_cast<long>(mark), all.end());
  const auto t = Trace(tail);
  const auto sniffs = Commands(tail, HCI_SNIFF_MODE);
  ASSERT_EQ(sniffs.size(), 2u);
  // Handle 0x0041 is kB; 20 03 is 0x0320, the longest interval of 800, and 90 01 is 0x0190, the
  // shortest of 400.
  EXPECT_EQ(hvp::test::bytes_of(sniffs[0].payload()),
            (std::vector<uint8_t>{0x41, 0x00, 0x20, 0x03, 0x90, 0x01, 0x04, 0x00, 0x01, 0x00}));
  // Handle 0x0040 is kA. The merge keeps the smaller maximum, 600 of 800 and 600 (58 02), and the
  // larger minimum, 400 of 400 and 200 (90 01).
  EXPECT_EQ(hvp::test::bytes_of(sniffs[1].payload()),
            (std::vector<uint8_t>{0x40, 0x00, 0x58, 0x02, 0x90, 0x01, 0x04, 0x00, 0x01, 0x00}));
  EXPECT_TRUE(Commands(tail, HCI_PARK_MODE).empty());
  // The second mode command only after the first one's Command Status.
  const int first = Pos(t, "c0803");
  const int status = Pos(t, "s0803", first);
  const int second = Pos(t, "c0803", first + 1);
  EXPECT_LT(status, second);
}

}  // namespace
