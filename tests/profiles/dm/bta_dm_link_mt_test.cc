// Link events, roles, link policy, the local extended inquiry response and
// the AMP settings of the device-management module, against the fake
// controller: what the application hears and the commands on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "profiles/dm/bta_dm_link.h"
#include "tests/profiles/dm/dm_link_rig.h"

namespace {

using namespace dmtest;

// Runs the device-management module against a fake controller and checks two outputs: the events
// the application receives, kept in SecLog, and the HCI commands sent. The module works in the
// protocol task, so tests reach its state through InBtu and wait for results with eventually or
// WaitCommand. Commands are found by opcode and running number: a test notes Count before it acts
// and then waits for that count plus one or more. Extended inquiry responses are taken from the
// command by EirOf and split by Records, so tests can look up single entries with Find.
constexpr uint16_t kWriteEir = 0x0C52;
constexpr uint16_t kSwitchRole = 0x080B;
constexpr uint16_t kWriteLinkPolicy = 0x080D;

using Bytes = std::vector<uint8_t>;

// The 240 EIR bytes of a Write Extended Inquiry Response (after the FEC byte).
Bytes EirOf(const FakePacket& p) {
  auto pl = p.payload();
  // 241 is the FEC byte plus 240 data bytes; a shorter command gives an empty result instead of
  // reading past its end.
  if (pl.size() < 241) return {};
  return Bytes(pl.begin() + 1, pl.begin() + 241);
}
// EIR records {type, data} up to the first 0 length.
struct Rec {
  uint8_t type;
  Bytes data;
};
// The length byte covers the type and the data. A record starting with 8 has a type and 7 data
// bytes, and the next one starts 9 bytes on; length 1 is a record with no data. Parsing stops at a
// zero length or at a record that would run past the end.
std::vector<Rec> Records(const Bytes& eir) {
  std::vector<Rec> out;
  size_t i = 0;
  while (i < eir.size() && eir[i] != 0) {
    const size_t len = eir[i];
    if (i + 1 + len > eir.size()) break;
    out.push_back({eir[i + 1], Bytes(eir.begin() + static_cast<long>(i) + 2, eir.begin() + static_cast<long>(i + 1 + len))});
    i += 1 + len;
  }
  return out;
}
// Returns the first record of the type, or null. The pointer leads into r, so r must live as long
// as the result is used.
const Rec* Find(const std::vector<Rec>& r, uint8_t type) {
  for (const auto& x : r) {
    if (x.type == type) return &x;
  }
  return nullptr;
}

class DmLink : public DmLinkRig {
 protected:
  // Runs fn in the protocol task and returns the EIR it wrote.
  Bytes EirAfter(std::function<void()> fn) {
    // Counted before fn runs; counted later, the new command might already be included and the
    // wait would be for one too many.
    const size_t n = Count(kWriteEir);
    InBtu(std::move(fn));
    auto cmd = WaitCommand(kWriteEir, n + 1);
    EXPECT_TRUE(cmd.has_value()) << "no Write EIR";
    return cmd ? EirOf(*cmd) : Bytes{};
  }
};

TEST_F(DmLink, LinkUpRoleChangeAndLinkDownReachTheApplication) {
  ASSERT_TRUE(Connect(kA));
  ASSERT_TRUE(hvp::test::eventually([] { return !SecLog::Get().of(BTA_DM_LINK_UP_EVT).empty(); }));
  auto up = SecLog::Get().of(BTA_DM_LINK_UP_EVT);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(0, std::memcmp(up[0].data.link_up.bd_addr, kA, 6));
  uint8_t info = 0;
  // Read in the protocol task, which owns the device list.
  InBtu([&] { info = bta_dm_find_peer_device(kA)->info; });
  EXPECT_EQ(info, BTA_DM_DI_USE_SSR);  // both sides announce sniff subrating

  PeerRoleChange(kA, BTM_ROLE_SLAVE);
  ASSERT_TRUE(hvp::test::eventually([] { return !SecLog::Get().of(BTA_DM_ROLE_CHG_EVT).empty(); }));
  auto rc = SecLog::Get().of(BTA_DM_ROLE_CHG_EVT)[0];
  EXPECT_EQ(0, std::memcmp(rc.data.role_chg.bd_addr, kA, 6));
  EXPECT_EQ(rc.data.role_chg.new_role, BTM_ROLE_SLAVE);

  PeerDisconnects(kA, 0x13);
  ASSERT_TRUE(hvp::test::eventually([] { return !SecLog::Get().of(BTA_DM_LINK_DOWN_EVT).empty(); }));
  auto down = SecLog::Get().of(BTA_DM_LINK_DOWN_EVT)[0];
  EXPECT_EQ(0, std::memcmp(down.data.link_down.bd_addr, kA, 6));
  EXPECT_EQ(down.data.link_down.reason, 0x13);
  EXPECT_FALSE(InList(kA));
}

TEST_F(DmLink, SecondLinkAsksEveryLinkToBecomeMaster) {
  ASSERT_TRUE(Connect(kA));
  PeerRoleChange(kA, BTM_ROLE_SLAVE);  // the peer took master on the first link
  // The slave role must be known to the module before the second link comes up, or it would have
  // no reason to switch.
  ASSERT_TRUE(hvp::test::eventually([] { return !SecLog::Get().of(BTA_DM_ROLE_CHG_EVT).empty(); }));
  EXPECT_EQ(Count(kSwitchRole), 0u);  // one link alone may stay slave
  ASSERT_TRUE(Connect(kB));
  auto sw = WaitCommand(kSwitchRole, 1);
  ASSERT_TRUE(sw.has_value()) << rig_->fc().describe();
  // The command carries the address in wire order, followed by the wanted role in byte 6.
  const auto w = hvp::test::FakeLinks::wire(B(kA));
  EXPECT_EQ(Bytes(sw->payload().begin(), sw->payload().begin() + 6), w);
  EXPECT_EQ(sw->payload()[6], BTM_ROLE_MASTER);
}

TEST_F(DmLink, BusyAudioOnASlaveLinkTakesMasterBackAndLocksTheRole) {
  ASSERT_TRUE(Connect(kA));
  ASSERT_TRUE(Connect(kB));
  InBtu([] { bta_sys_busy(18, 1, kA); });  // one audio stream busy on A
  // Both baselines are taken after the links are up, so commands sent while connecting are not
  // mistaken for the reaction to the role change.
  const size_t sw0 = Count(kSwitchRole);
  const size_t lp0 = Count(kWriteLinkPolicy);
  PeerRoleChange(kA, BTM_ROLE_SLAVE);
  auto sw = WaitCommand(kSwitchRole, sw0 + 1);
  ASSERT_TRUE(sw.has_value()) << rig_->fc().describe();
  EXPECT_EQ(sw->payload()[6], BTM_ROLE_MASTER);
  // The link's own policy loses master/slave switch.
  std::optional<FakePacket> lp;
  // Other policy writes may come first, for instance for B. The loop goes through the commands in
  // turn until one names A's handle with bit 0 clear, and a timeout leaves lp empty and ends it.
  for (size_t n = lp0 + 1; (lp = WaitCommand(kWriteLinkPolicy, n)); ++n) {
    if (U16(lp->payload(), 0) == Handle(kA) && (U16(lp->payload(), 2) & 0x0001) == 0) break;
  }
  ASSERT_TRUE(lp.has_value()) << rig_->fc().describe();
  uint16_t policy = 0;
  InBtu([&] { policy = bta_dm_find_peer_device(kA)->link_policy; });
  EXPECT_EQ(policy & 0x0001, 0);
}

TEST_F(DmLink, LinkPolicyCallsReachTheLinkAndClearingSniffWakesIt) {
  ASSERT_TRUE(Connect(kA));
  // Asleep first: an idle audio link whose mode timer ran out.
  InBtu([] {
    bta_sys_conn_open(18, 1, kA);
    for (auto& slot : bta_dm_cb.pm_timer) {
      if (!slot.in_use) continue;
      // Runs the timer callbacks by hand instead of waiting. Each timer is stopped first so that
      // it cannot expire again on its own.
      bta_sys_stop_timer(&slot.timer);
      slot.timer.p_cback(&slot.timer);
    }
  });
  ASSERT_TRUE(WaitCommand(0x0803, 1).has_value());
  // A sent command does not yet mean the link sleeps. The mode must have changed before the policy
  // call, or there would be nothing to wake.
  ASSERT_TRUE(hvp::test::eventually([&] {
    uint8_t m = 0;
    rig_->in_btu([&] { BTM_ReadPowerMode(kA, &m); });
    return m == BTM_PM_MD_SNIFF;
  }));
  const size_t lp = Count(kWriteLinkPolicy);
  BTA_DmLinkPolicy(kA, 0x0004, FALSE);
  auto cmd = WaitCommand(kWriteLinkPolicy, lp + 1);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(U16(cmd->payload(), 0), Handle(kA));
  // 0x000F without the cleared 0x0004 is 0x000B; setting the bit again gives 0x000F back.
  EXPECT_EQ(U16(cmd->payload(), 2), 0x000B);
  EXPECT_TRUE(WaitCommand(0x0804, 1).has_value()) << "a link that may not sniff is woken";
  BTA_DmLinkPolicy(kA, 0x0004, TRUE);
  cmd = WaitCommand(kWriteLinkPolicy, lp + 2);
  ASSERT_TRUE(cmd.has_value());
  EXPECT_EQ(U16(cmd->payload(), 2), 0x000F);

  // Default policy: master/slave switch comes back only when every module that
  // took it away gave it back. New links get the default.
  InBtu([] {
    bta_sys_clear_default_policy(5, 0x0001);
    bta_sys_clear_default_policy(18, 0x0001);
    // Modules 5 and 18 both took bit 0x0001 away, and one returns it here. Module 18 still holds
    // it back, so B gets 0x000F less 1, that is 0x000E, until 18 returns it as well.
    bta_sys_set_default_policy(5, 0x0001);
  });
  const size_t lp2 = Count(kWriteLinkPolicy);
  ASSERT_TRUE(Connect(kB));
  std::optional<FakePacket> b;
  for (size_t n = lp2 + 1; (b = WaitCommand(kWriteLinkPolicy, n)); ++n) {
    if (U16(b->payload(), 0) == Handle(kB)) break;
  }
  ASSERT_TRUE(b.has_value()) << rig_->fc().describe();
  EXPECT_EQ(U16(b->payload(), 2), 0x000E);
  uint16_t def = 0;
  InBtu([&] {
    bta_sys_set_default_policy(18, 0x0001);
    def = btm_cb.btm_def_link_policy;
  });
  EXPECT_EQ(def, 0x000F);
}

TEST_F(DmLink, SignalStrengthIsReadForEveryLinkAndReported) {
  ASSERT_TRUE(Connect(kA));
  // Asks for RSSI alone. The report can come only after the controller has answered the read,
  // hence the wait for the command first and then for the event.
  BTA_DmSignalStrength(BTA_SIG_STRENGTH_RSSI_MASK, 0, TRUE);
  auto cmd = WaitCommand(0x1405, 1);
  ASSERT_TRUE(cmd.has_value()) << rig_->fc().describe();
  EXPECT_EQ(U16(cmd->payload(), 0), Handle(kA));
  ASSERT_TRUE(hvp::test::eventually([] { return !SecLog::Get().of(BTA_DM_SIG_STRENGTH_EVT).empty(); }))
      << rig_->fc().describe();
  auto e = SecLog::Get().of(BTA_DM_SIG_STRENGTH_EVT)[0];
  EXPECT_EQ(0, std::memcmp(e.data.sig_strength.bd_addr, kA, 6));
  EXPECT_EQ(e.data.sig_strength.mask, BTA_SIG_STRENGTH_RSSI_MASK);
}

TEST_F(DmLink, EirListsTheRegisteredServices) {
  InBtu([] { BTM_SetLocalDeviceName("handset"); });
  // The result is dropped, but waiting for this write keeps it from being taken for the one the
  // next call expects.
  EirAfter([] { bta_sys_add_uuid(0x1105); });
  const Bytes eir2 = EirAfter([] { bta_sys_add_uuid(0x111F); });
  // Length 8 is the type and seven letters; length 7 is the type and three 16-bit UUIDs, low byte
  // first. The two records of length 1 are the empty lists for 32-bit and 128-bit UUIDs, present
  // even with no entries, and the 0 ends the data.
  const Bytes want_head = {8, 0x09, 'h', 'a', 'n', 'd', 's', 'e', 't',
                           // object push, hands-free gateway, and the local Device ID record
                           7, 0x03, 0x05, 0x11, 0x1F, 0x11, 0x00, 0x12,
                           1, 0x05, 1, 0x07, 0};
  ASSERT_EQ(eir2.size(), 240u);
  EXPECT_EQ(Bytes(eir2.begin(), eir2.begin() + static_cast<long>(want_head.size())), want_head);
  for (size_t i = want_head.size(); i < eir2.size(); ++i) EXPECT_EQ(eir2[i], 0) << i;

  const Bytes eir3 = EirAfter([] { bta_sys_remove_uuid(0x1105); });
  auto r = Records(eir3);
  ASSERT_NE(Find(r, 0x03), nullptr);
  // Object push is gone, while the hands-free gateway and the Device ID record keep their order.
  EXPECT_EQ(Find(r, 0x03)->data, (Bytes{0x1F, 0x11, 0x00, 0x12}));
}

TEST_F(DmLink, CustomUuidsGoInTheirOwnLists) {
  tSDP_UUID u32{};
  u32.len = 4;
  u32.uu.uuid32 = 0x12345678;
  tSDP_UUID u128{};
  u128.len = 16;
  for (int i = 0; i < 16; ++i) u128.uu.uuid128[i] = static_cast<uint8_t>(i);
  const size_t n = Count(kWriteEir);
  BTA_DmEirAddUUID(&u32);
  BTA_DmEirAddUUID(&u128);
  BTA_DmEirAddUUID(&u32);  // refused: already there
  // Two accepted UUIDs make two writes, and the second holds both. The idle wait that follows
  // shows that the refused duplicate caused no third.
  auto cmd = WaitCommand(kWriteEir, n + 2);
  ASSERT_TRUE(cmd.has_value());
  rig_->fc().wait_idle(milliseconds(200));
  EXPECT_EQ(Count(kWriteEir), n + 2);
  auto r = Records(EirOf(*cmd));
  ASSERT_NE(Find(r, 0x05), nullptr);
  EXPECT_EQ(Find(r, 0x05)->data, (Bytes{0x78, 0x56, 0x34, 0x12}));
  ASSERT_NE(Find(r, 0x07), nullptr);
  // UUIDs go out low byte first, so the bytes 0 to 15 are expected from 15 down to 0.
  Bytes rev;
  for (int i = 15; i >= 0; --i) rev.push_back(static_cast<uint8_t>(i));
  EXPECT_EQ(Find(r, 0x07)->data, rev);
  BTA_DmEirRemoveUUID(&u32);
  cmd = WaitCommand(kWriteEir, n + 3);
  ASSERT_TRUE(cmd.has_value());
  r = Records(EirOf(*cmd));
  ASSERT_NE(Find(r, 0x05), nullptr);
  // Removing the last UUID leaves an empty record, not a missing one.
  EXPECT_TRUE(Find(r, 0x05)->data.empty());
}

// want_len counts the name's characters, without the record's length and type bytes.
struct NameCase {
  size_t name_len;
  bool all_services;
  uint8_t want_type;
  size_t want_len;
};
class DmEirName : public DmLink, public ::testing::WithParamInterface<NameCase> {};

// A record takes two bytes besides its data. With the 46 services, whose list needs 94 bytes, a
// 60-character name comes to 62 + 94 = 156 and stays whole. At 150 characters it would be 152 + 94
// = 246, more than the 240 bytes, so the name is cut to 50 and the full list fits. A name of 247
// is too long by itself.
TEST_P(DmEirName, NameIsShortenedOnlyWhenTheServicesNeedTheRoom) {
  const NameCase c = GetParam();
  const std::string name(c.name_len, 'n');
  const Bytes eir = EirAfter([&] {
    if (c.all_services) {
      for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i) BTM_AddEirService(bta_dm_cb.eir_uuid, BTM_EIR_UUID_LKUP_TBL[i]);
    }
    bta_dm_set_eir(name.c_str());
  });
  auto r = Records(eir);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r[0].type, c.want_type);
  EXPECT_EQ(r[0].data.size(), c.want_len);
  // Takes the complete list (0x03) if there is one, otherwise the incomplete one (0x02).
  const Rec* u16 = Find(r, 0x03) != nullptr ? Find(r, 0x03) : Find(r, 0x02);
  ASSERT_NE(u16, nullptr);
  if (c.all_services) {
    EXPECT_EQ(u16->type, 0x03);  // every service fits beside a shortened name
    EXPECT_EQ(u16->data.size(), 2u * BTM_EIR_MAX_SERVICES);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, DmEirName,
                         ::testing::Values(NameCase{60, false, 0x09, 60}, NameCase{60, true, 0x09, 60},
                                           NameCase{150, false, 0x09, 150}, NameCase{150, true, 0x08, 50},
                                           NameCase{200, false, 0x09, 200}, NameCase{247, false, 0x08, 50}),
                         [](const ::testing::TestParamInfo<NameCase>& i) {
                           // Names must be unique within the suite, and lengths 60 and 150 occur
                           // twice, so the suffix tells the pairs apart.
                           return "Len" + std::to_string(i.param.name_len) + (i.param.all_services ? "AllServices" : "");
                         });

TEST_F(DmLink, A16BitListThatFillsTheRoomIsMarkedIncompleteAndEndsTheData) {
  // A 128-byte name leaves room for exactly the 46 services; a custom 16-bit
  // UUID more does not fit.
  tSDP_UUID extra{};
  extra.len = 2;
  extra.uu.uuid16 = 0xFE01;
  const std::string name(128, 'n');
  const Bytes eir = EirAfter([&] {
    for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i) BTM_AddEirService(bta_dm_cb.eir_uuid, BTM_EIR_UUID_LKUP_TBL[i]);
    // Stored directly, because BTA_DmEirAddUUID would send a write of its own before the one under
    // test.
    bta_dm_cb.custom_uuid[0] = extra;
    bta_dm_set_eir(name.c_str());
  });
  auto r = Records(eir);
  // Name and list take 130 + 94 = 224 bytes, and one more UUID would need 226. After a list marked
  // incomplete nothing follows, not even the empty lists for longer UUIDs.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].type, 0x09);
  EXPECT_EQ(r[0].data.size(), 128u);
  EXPECT_EQ(r[1].type, 0x02);
  EXPECT_EQ(r[1].data.size(), 2u * BTM_EIR_MAX_SERVICES);
}

TEST_F(DmLink, RemovingOneMakersRecordLeavesExactlyTheOther) {
  const uint8_t h1[4] = {1, 2, 3, 4};
  const uint8_t h1x[4] = {1, 2, 3, 5};
  const uint8_t h2[3] = {9, 8, 7};
  // Each result starts as the opposite of what is expected, so a call that returned nothing useful
  // would show.
  uint8_t ok1 = 0, ok2 = 0, ok3 = 0, bad = 1;
  const size_t n = Count(kWriteEir);
  InBtu([&] {
    ok1 = bta_dm_eir_add_qlmr_spec(0, 4, h1);
    ok2 = bta_dm_eir_add_qlmr_spec(1, 3, h2);
    bad = bta_dm_eir_remove_qlmr_spec(0, 4, h1x);  // same type and length, other data
    ok3 = bta_dm_eir_remove_qlmr_spec(0, 4, h1);
  });
  EXPECT_EQ(ok1, 1);
  EXPECT_EQ(ok2, 1);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(ok3, 1);
  // Two additions and one successful removal make three writes; the refused removal must not
  // change the data.
  auto cmd = WaitCommand(kWriteEir, n + 3);
  ASSERT_TRUE(cmd.has_value());
  auto r = Records(EirOf(*cmd));
  const Rec* m = Find(r, 0xFF);
  ASSERT_NE(m, nullptr);
  // The company id comes first, low byte first, then the remaining entry as type 1, length 3 and
  // its data.
  EXPECT_EQ(m->data, (Bytes{static_cast<uint8_t>(bta_dm_eir_company_id), static_cast<uint8_t>(bta_dm_eir_company_id >> 8),
                            1, 3, 9, 8, 7}));
  // The last one gone: no maker's record at all, and the block is freed.
  bool freed = false;
  cmd.reset();
  InBtu([&] {
    bta_dm_eir_remove_qlmr_spec(1, 3, h2);
    freed = bta_dm_cb.p_qlmr_data == nullptr;
  });
  EXPECT_TRUE(freed);
  cmd = WaitCommand(kWriteEir, n + 4);
  ASSERT_TRUE(cmd.has_value());
  // The temporary list is gone after this statement, so the pointer is compared with null and not
  // followed.
  EXPECT_EQ(Find(Records(EirOf(*cmd)), 0xFF), nullptr);
  // Too much for the block is refused.
  uint8_t big[237] = {};
  uint8_t full = 0, res = 1;
  InBtu([&] {
    full = bta_dm_eir_add_qlmr_spec(2, 235, big);  // 237 bytes with its header
    // Even one byte needs three with its header, and the block is already full.
    res = bta_dm_eir_add_qlmr_spec(3, 1, big);
  });
  EXPECT_EQ(full, 1);
  EXPECT_EQ(res, 0);
}

TEST_F(DmLink, TransfersUseAmpByTheLinkSituation) {
  // Set to the opposite of the expected answers. The limits are inclusive: with two links 400000
  // bytes is enough and 399999 is not, while with one link 400000 falls short.
  BOOLEAN one = TRUE, two = FALSE, small = TRUE;
  ASSERT_TRUE(Connect(kA));
  InBtu([&] { one = BTA_DmNeedAmp(400000); });
  EXPECT_FALSE(one);  // one link: from 950000 bytes
  ASSERT_TRUE(Connect(kB));
  InBtu([&] {
    two = BTA_DmNeedAmp(400000);
    small = BTA_DmNeedAmp(399999);
  });
  EXPECT_TRUE(two);
  EXPECT_FALSE(small);
  InBtu([&] { bta_sys_busy(18, 1, kA); });
  InBtu([&] { small = BTA_DmNeedAmp(100000); });
  EXPECT_TRUE(small);  // a busy stream: from 100000 bytes
}

TEST_F(DmLink, DisableWithLinksReleasesTheHardwareASecondAfterTheLastLinkWent) {
  ASSERT_TRUE(Connect(kA));
  ASSERT_TRUE(Connect(kB));
  ASSERT_EQ(BTA_DisableBluetooth(), 0);
  ASSERT_TRUE(hvp::test::eventually([] { return !SecLog::Get().of(BTA_DM_DISABLE_EVT).empty(); },
                                    milliseconds(10000)))
      << rig_->fc().describe();
  // Fetched after the disable event, when both links have gone; downs[1] is the last one.
  const auto downs = SecLog::Get().of(BTA_DM_LINK_DOWN_EVT);
  ASSERT_EQ(downs.size(), 2u);
  const auto off = SecLog::Get().of(BTA_DM_DISABLE_EVT)[0].at;
  // The delay is measured from the last link down, not from the disable call. The lower bound of
  // 900 ms leaves some slack below the nominal second, the upper one allows for a slow test
  // machine.
  EXPECT_GE(off - downs[1].at, milliseconds(900));
  EXPECT_LT(off - downs[1].at, milliseconds(2500));  // well before the 5-s timer
}

}  // namespace
