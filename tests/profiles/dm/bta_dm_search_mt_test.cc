// Search and discovery of the device-management module in the real protocol
// task, with the real device manager, L2CAP and SDP, over a pty to the
// scripted fake controller whose peers answer the inquiry, their names and
// SDP on their links. What SDP asked each peer is read from the ACL bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "l2cap/l2c_int.h"
#include "profiles/dm/bta_api.h"
#include "profiles/dm/bta_dm_int.h"
#include "profiles/sys/bta_sys.h"
#include "runtime/gki/gki.h"
#include "runtime/gki/scrutil.h"
#include "tests/profiles/dm/search_peers.h"
#include "tests/support/fake_links.h"
#include "tests/support/fake_vendor_rig.h"
#include "tests/support/hci_bytes.h"

namespace {

using dmtest::SdpQuery;
using dmtest::SdpRecord;
using dmtest::SearchPeer;
using dmtest::SearchPeers;
using hvp::test::Bda;
using hvp::test::eventually;
using hvp::test::FakeLinks;
using hvp::test::Fmt;
using hvp::test::milliseconds;
using hvp::test::VendorRig;

const Bda kB = {0x00, 0x1B, 0xDC, 0x0B, 0x0B, 0x0B};
const Bda kC = {0x00, 0x1B, 0xDC, 0x0C, 0x0C, 0x0C};
const Bda kD = {0x00, 0x1B, 0xDC, 0x0D, 0x0D, 0x0D};  // not discoverable
// An application's own service class (not of the Bluetooth base).
const std::array<uint8_t, 16> kAppUuid = {0x8F, 0x1E, 0x3A, 0x52, 0x44, 0x10, 0x4C, 0x7B,
                                          0x9A, 0x21, 0x5E, 0x61, 0x0D, 0xB2, 0x77, 0xC3};

std::mutex g_mu;
std::vector<std::string> g_events;


std::string Describe(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p) {
  switch (event) {
    case BTA_DM_INQ_RES_EVT: {
      tBTA_SERVICE_MASK eir = 0;
      if (p->inq_res.p_eir != nullptr) BTA_GetEirService(p->inq_res.p_eir, &eir);
      return Fmt("inq %02x cls %02x%02x%02x eir %08x", p->inq_res.bd_addr[5], p->inq_res.dev_class[0],
                 p->inq_res.dev_class[1], p->inq_res.dev_class[2], eir);
    }
    case BTA_DM_INQ_CMPL_EVT:
      return Fmt("inq_cmpl %d", p->inq_cmpl.num_resps);
    case BTA_DM_DISC_RES_EVT: {
      std::string s = Fmt("disc %02x '%s' svc %08x res %d raw %s", p->disc_res.bd_addr[5],
                          reinterpret_cast<const char*>(p->disc_res.bd_name), p->disc_res.services, p->disc_res.result,
                          p->disc_res.raw_data_size > 0 && p->disc_res.p_raw_data != nullptr ? "yes" : "no");
      // The copy belongs to the receiver.
      if (p->disc_res.p_raw_data != nullptr) GKI_freebuf(p->disc_res.p_raw_data);
      return s;
    }
    case BTA_DM_DISC_CMPL_EVT:
      return "cmpl";
    case BTA_DM_DI_DISC_CMPL_EVT:
      return Fmt("di %02x n %d res %d", p->di_disc.bd_addr[5], p->di_disc.num_record, p->di_disc.result);
    case BTA_DM_SEARCH_CANCEL_CMPL_EVT:
      return "cancel";
    default:
      return Fmt("event %d", event);
  }
}

void OnSearch(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p) {
  std::string s = Describe(event, p);
  std::lock_guard<std::mutex> lk(g_mu);
  g_events.push_back(s);
}
void OnSearch2(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p) {
  std::string s = "2: " + Describe(event, p);
  std::lock_guard<std::mutex> lk(g_mu);
  g_events.push_back(s);
}
std::vector<std::string> Events() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_events;
}
bool Has(const std::string& s) {
  for (const auto& e : Events()) {
    if (e == s) return true;
  }
  return false;
}
std::string Joined() {
  std::string out;
  for (const auto& e : Events()) out += e + "\n";
  return out;
}

bool g_enabled = false;
void OnSec(tBTA_DM_SEC_EVT event, tBTA_DM_SEC_CBACK_DATA* p) {
  std::lock_guard<std::mutex> lk(g_mu);
  if (event == BTA_DM_ENABLE_EVT && p != nullptr && p->enable.status == 0) g_enabled = true;
}
// The module's blocks outlive a rig: the next test enables from scratch.
void Forget(VendorRig& rig) {
  rig.in_btu([] {
    bta_sys_stop_timer(&bta_dm_search_cb.search_timer);
    std::memset(&bta_dm_search_cb, 0, sizeof(bta_dm_search_cb));
    bta_dm_cb_clear();
    bta_dm_disabling.store(0);
  });
}

void Addr(const Bda& b, BD_ADDR out) {
  for (size_t i = 0; i < 6; ++i) out[i] = b[i];
}

tBTA_DM_INQ Inquiry() {
  tBTA_DM_INQ q{};
  q.mode = BTM_GENERAL_INQUIRY;
  q.duration = 4;
  return q;
}

class DmSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_events.clear();
      g_enabled = false;
    }
    hvp::test::FakeControllerOptions opt;
    opt.on_packet = SearchPeers::tap;
    rig_ = std::make_unique<VendorRig>(opt);
    ASSERT_TRUE(rig_->fc().ok()) << rig_->fc().error();
    links_ = std::make_unique<FakeLinks>(rig_->fc());
    peers_ = std::make_unique<SearchPeers>(rig_->fc(), *links_);
    // B lists its services completely in its EIR; C gives no list at all.
    peers_->add({.addr = kB,
                 .dev_class = {0x5A, 0x02, 0x0C},
                 .name = "Bob",
                 .eir_uuids = {0x1200, 0x1101, 0x1105},
                 .eir_complete = true,
                 .records = {{{0x1200}, 0, true, {}},
                             {{0x1101}, 5, false, {}},
                             {{0x1105}, 9, false, {}},
                             {{}, 7, false, {kAppUuid.begin(), kAppUuid.end()}}}});
    peers_->add({.addr = kC,
                 .dev_class = {0x20, 0x04, 0x04},
                 .name = "Carol",
                 .eir_uuids = {},
                 .eir_complete = false,
                 .records = {{{0x111E}, 2, false, {}}}});
    SearchPeer dave;
    dave.addr = kD;
    dave.name = "Dave";
    dave.discoverable = false;
    peers_->add(dave);
    ASSERT_TRUE(rig_->start());
    ASSERT_EQ(BTA_EnableBluetooth(OnSec), 0);
    ASSERT_TRUE(eventually([] {
      std::lock_guard<std::mutex> lk(g_mu);
      return g_enabled;
    }, milliseconds(10000))) << rig_->fc().describe();
    rig_->fc().wait_idle(milliseconds(300));
  }
  void TearDown() override {
    Forget(*rig_);
    rig_->stop();
    // The fake's thread runs the peers' and links' rules: it goes first.
    rig_.reset();
    peers_.reset();
    links_.reset();
  }
  uint16_t State() {
    uint16_t s = 0xFFFF;
    rig_->in_btu([&] { s = bta_dm_search_cb.state; });
    return s;
  }

  std::unique_ptr<VendorRig> rig_;
  std::unique_ptr<FakeLinks> links_;
  std::unique_ptr<SearchPeers> peers_;
};

std::vector<uint16_t> QueriesOf(const std::vector<SdpQuery>& q, const Bda& peer) {
  std::vector<uint16_t> out;
  for (const auto& x : q) {
    if (x.peer == peer) out.push_back(x.uuid);
  }
  return out;
}

constexpr tBTA_SERVICE_MASK kPnp = BTA_SERVICE_MASK(BTA_RES_SERVICE_ID);
constexpr tBTA_SERVICE_MASK kSpp = BTA_SERVICE_MASK(BTA_SPP_SERVICE_ID);
constexpr tBTA_SERVICE_MASK kHsp = BTA_SERVICE_MASK(BTA_HSP_SERVICE_ID);
constexpr tBTA_SERVICE_MASK kHfp = BTA_SERVICE_MASK(BTA_HFP_SERVICE_ID);
constexpr tBTA_SERVICE_MASK kOpp = BTA_SERVICE_MASK(BTA_OPP_SERVICE_ID);

TEST_F(DmSearch, ReportsDevicesInOrderAndAsksSdpOnlyWhatTheEirLeavesOpen) {
  const tBTA_DM_INQ q = Inquiry();
  BTA_DmSearch(&q, kPnp | kSpp | kHsp | kHfp | kOpp, OnSearch);
  ASSERT_TRUE(eventually([] { return Has("cmpl"); }, milliseconds(30000))) << Joined() << rig_->fc().describe();
  const std::vector<std::string> want = {
      Fmt("inq 0b cls 5a020c eir %08x", kPnp | kSpp | kOpp),
      "inq 0c cls 200404 eir 00000000",
      "inq_cmpl 2",
      // B: PnP always by SDP; serial port and object push from the EIR; the
      // hands-free and headset services its complete list lacks are dropped.
      Fmt("disc 0b 'Bob' svc %08x res 0 raw yes", kPnp | kSpp | kOpp),
      // C: no list, every service by SDP; it has hands-free only.
      Fmt("disc 0c 'Carol' svc %08x res 0 raw yes", kHfp),
      "cmpl",
  };
  EXPECT_EQ(Events(), want) << Joined();
  const auto q_all = peers_->queries();
  EXPECT_EQ(QueriesOf(q_all, kB), (std::vector<uint16_t>{0x1200}));
  EXPECT_EQ(QueriesOf(q_all, kC), (std::vector<uint16_t>{0x1200, 0x1101, 0x1108, 0x111E, 0x1105}));
  EXPECT_EQ(peers_->name_requests(), 2);
  EXPECT_EQ(State(), 0);
  // SDP made B's link: C is taken only once that link is gone.
  const auto all = rig_->fc().packets();
  int b_down = -1, c_name = -1;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].type != hvp::test::h4::kCommand) continue;
    if (all[i].opcode() == 0x0406 && b_down < 0) b_down = static_cast<int>(i);
    if (all[i].opcode() == 0x0419 && hvp::test::bytes_of(all[i].payload().first(6)) == FakeLinks::wire(kC)) {
      c_name = static_cast<int>(i);
    }
  }
  ASSERT_GE(b_down, 0) << rig_->fc().describe(80);
  EXPECT_LT(b_down, c_name);
}

TEST_F(DmSearch, NameOnlySearchReportsEveryDevice) {
  const tBTA_DM_INQ q = Inquiry();
  BTA_DmSearch(&q, 0, OnSearch);
  ASSERT_TRUE(eventually([] { return Has("cmpl"); }, milliseconds(15000))) << Joined();
  const std::vector<std::string> want = {
      Fmt("inq 0b cls 5a020c eir %08x", kPnp | kSpp | kOpp),
      "inq 0c cls 200404 eir 00000000",
      "inq_cmpl 2",
      "disc 0b 'Bob' svc 00000000 res 0 raw no",
      "disc 0c 'Carol' svc 00000000 res 0 raw no",
      "cmpl",
  };
  EXPECT_EQ(Events(), want) << Joined();
  EXPECT_TRUE(peers_->queries().empty());
  // A discovery after the search asks a device it did not meet for its name.
  {
    std::lock_guard<std::mutex> lk(g_mu);
    g_events.clear();
  }
  BD_ADDR d;
  Addr(kD, d);
  BTA_DmDiscover(d, 0, OnSearch, FALSE);
  ASSERT_TRUE(eventually([] { return Has("cmpl"); }, milliseconds(15000))) << Joined();
  EXPECT_EQ(Events(), (std::vector<std::string>{"disc 0d 'Dave' svc 00000000 res 0 raw no", "cmpl"})) << Joined();
  EXPECT_EQ(peers_->name_requests(), 3);
}

// The application knows B's name already: it says so in the inquiry result,
// and B is never asked for it.
void OnSearchKnowsB(tBTA_DM_SEARCH_EVT event, tBTA_DM_SEARCH* p) {
  if (event == BTA_DM_INQ_RES_EVT && p->inq_res.bd_addr[5] == 0x0B) p->inq_res.remt_name_not_required = TRUE;
  OnSearch(event, p);
}

TEST_F(DmSearch, NameTheApplicationKnowsIsNotFetched) {
  const tBTA_DM_INQ q = Inquiry();
  BTA_DmSearch(&q, 0, OnSearchKnowsB);
  ASSERT_TRUE(eventually([] { return Has("cmpl"); }, milliseconds(15000))) << Joined();
  EXPECT_TRUE(Has("disc 0b '' svc 00000000 res 0 raw no")) << Joined();
  EXPECT_TRUE(Has("disc 0c 'Carol' svc 00000000 res 0 raw no")) << Joined();
  const auto names = rig_->fc().commands(0x0419);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(hvp::test::bytes_of(names[0].payload().first(6)), FakeLinks::wire(kC));
}

TEST_F(DmSearch, UuidDiscoveryGivesTheRfcommChannel) {
  BD_ADDR b;
  Addr(kB, b);
  tSDP_UUID u{};
  u.len = 2;
  u.uu.uuid16 = 0x1101;
  BTA_DmDiscoverUUID(b, &u, OnSearch, FALSE);
  ASSERT_TRUE(eventually([] { return Has("cmpl"); }, milliseconds(15000))) << Joined();
  // Channel 5 travels as 5 + 3 in the result byte.
  EXPECT_EQ(Events(), (std::vector<std::string>{Fmt("disc 0b 'Bob' svc %08x res 8 raw yes", BTA_USER_SERVICE_MASK),
                                                "cmpl"}))
      << Joined();
  EXPECT_EQ(QueriesOf(peers_->queries(), kB), (std::vector<uint16_t>{0x1101}));
}

TEST_F(DmSearch, CancelDuringInquiryThenTheQueuedDiscoveryRuns) {
  peers_->hold_inquiry(true);
  const tBTA_DM_INQ q = Inquiry();
  BTA_DmSearch(&q, kSpp, OnSearch);
  ASSERT_TRUE(eventually([] { return Has("inq 0c cls 200404 eir 00000000"); })) << Joined();
  // The cancel and a discovery posted behind it: the discovery waits in the
  // queue while the cancel completes, then runs on its own.
  BD_ADDR b;
  Addr(kB, b);
  // A 128-bit UUID: the queue keeps the whole request, UUID and callback.
  tSDP_UUID u{};
  u.len = 16;
  std::memcpy(u.uu.uuid128, kAppUuid.data(), 16);
  BTA_DmSearchCancel();
  BTA_DmDiscoverUUID(b, &u, OnSearch2, TRUE);
  ASSERT_TRUE(eventually([] { return Has("2: cmpl"); }, milliseconds(15000))) << Joined();
  const std::vector<std::string> want = {
      Fmt("inq 0b cls 5a020c eir %08x", kPnp | kSpp | kOpp),
      "inq 0c cls 200404 eir 00000000",
      "cancel",
      Fmt("2: disc 0b 'Bob' svc %08x res 10 raw yes", BTA_USER_SERVICE_MASK),
      "2: cmpl",
  };
  EXPECT_EQ(Events(), want) << Joined();
  EXPECT_EQ(rig_->fc().commands(0x0402).size(), 1u);  // Inquiry Cancel on the wire
  // Nothing of the cancelled search went to SDP; the discovery asked for its UUID.
  const auto q_all = peers_->queries();
  ASSERT_EQ(QueriesOf(q_all, kB), (std::vector<uint16_t>{0}));
  EXPECT_EQ(q_all[0].uuid128, std::vector<uint8_t>(kAppUuid.begin(), kAppUuid.end()));
  EXPECT_TRUE(QueriesOf(peers_->queries(), kC).empty());
  EXPECT_EQ(State(), 0);
}

// After SDP made a link the search waits for it to go down; a cancel then
// has no running step to end it, so it ends at once.
TEST_F(DmSearch, CancelWhileWaitingForTheLinkToGoDownEndsAtOnce) {
  const tBTA_DM_INQ q = Inquiry();
  BTA_DmSearch(&q, kHfp, OnSearch);
  const std::string c_found = Fmt("disc 0c 'Carol' svc %08x res 0 raw yes", kHfp);
  ASSERT_TRUE(eventually([&] { return Has(c_found); }, milliseconds(15000))) << Joined();
  BTA_DmSearchCancel();
  ASSERT_TRUE(eventually([] { return Has("cancel"); }, milliseconds(1000))) << Joined();
  EXPECT_TRUE(eventually([&] { return State() == BTA_DM_SEARCH_IDLE; }, milliseconds(1000)));
  // B lists no hands-free service: never asked, never reported.
  EXPECT_EQ(Events(), (std::vector<std::string>{Fmt("inq 0b cls 5a020c eir %08x", kPnp | kSpp | kOpp),
                                                "inq 0c cls 200404 eir 00000000", "inq_cmpl 2", c_found,
                                                "cancel"}))
      << Joined();
  EXPECT_TRUE(QueriesOf(peers_->queries(), kB).empty());
}

// All services: PnP Information first, then one browse (L2CAP, which every
// record lists) that answers for every other id.
TEST_F(DmSearch, AllServicesTakeTwoSdpSearches) {
  BD_ADDR b;
  Addr(kB, b);
  BTA_DmDiscover(b, BTA_ALL_SERVICE_MASK, OnSearch, FALSE);
  ASSERT_TRUE(eventually([] { return Has("cmpl"); }, milliseconds(15000))) << Joined();
  EXPECT_EQ(Events(), (std::vector<std::string>{Fmt("disc 0b 'Bob' svc %08x res 0 raw yes", kPnp | kSpp | kOpp),
                                                "cmpl"}))
      << Joined();
  EXPECT_EQ(QueriesOf(peers_->queries(), kB), (std::vector<uint16_t>{0x1200, 0x0100}));
}

void NoteSwitch(void*) {}

// An audio stream busy on a link where we are slave: the search asks to
// become master first and runs its inquiry once the switch is done, from
// the request it kept meanwhile.
TEST_F(DmSearch, BusyStreamOnASlaveLinkSwitchesRoleBeforeTheInquiry) {
  BD_ADDR c;
  Addr(kC, c);
  bool paged = false;
  ASSERT_TRUE(rig_->in_btu([&] {
    tL2C_LCB* p_lcb = l2cu_allocate_lcb(c, FALSE);
    paged = p_lcb != nullptr && l2cu_create_conn(p_lcb);
  }));
  ASSERT_TRUE(paged);
  auto role = [&] {
    uint8_t r = 0xFF;
    rig_->in_btu([&] { BTM_GetRole(c, &r); });
    return r;
  };
  ASSERT_TRUE(eventually([&] { return role() == BTM_ROLE_MASTER; })) << rig_->fc().describe();
  ASSERT_TRUE(rig_->in_btu([&] { BTM_SwitchRole(c, BTM_ROLE_SLAVE, NoteSwitch); }));
  ASSERT_TRUE(eventually([&] { return role() == BTM_ROLE_SLAVE; })) << rig_->fc().describe();
  // The module's own link-up clears the device's info, so mark the stream only after it has run.
  auto dm_knows_link = [&] {
    bool up = false;
    rig_->in_btu([&] {
      const tBTA_DM_PEER_DEVICE* d = bta_dm_find_peer_device(c);
      up = d != nullptr && d->conn_state == BTA_DM_CONNECTED;
    });
    return up;
  };
  ASSERT_TRUE(eventually(dm_knows_link)) << rig_->fc().describe();
  ASSERT_TRUE(rig_->in_btu([&] {
    tBTA_DM_PEER_DEVICE* d = bta_dm_find_peer_device(c);
    d->info |= BTA_DM_DI_AV_ACTIVE;
    bta_dm_cb.cur_av_count = 1;
  }));
  const size_t mark = rig_->fc().packets().size();
  const tBTA_DM_INQ q = Inquiry();
  BTA_DmSearch(&q, 0, OnSearch);
  ASSERT_TRUE(eventually([] { return Has("cmpl"); }, milliseconds(15000))) << Joined() << rig_->fc().describe();
  EXPECT_EQ(Events(), (std::vector<std::string>{Fmt("inq 0b cls 5a020c eir %08x", kPnp | kSpp | kOpp),
                                                "inq 0c cls 200404 eir 00000000", "inq_cmpl 2",
                                                "disc 0b 'Bob' svc 00000000 res 0 raw no",
                                                "disc 0c 'Carol' svc 00000000 res 0 raw no", "cmpl"}))
      << Joined();
  const auto all = rig_->fc().packets();
  int sw = -1, inq = -1;
  for (size_t i = mark; i < all.size(); ++i) {
    if (all[i].type != hvp::test::h4::kCommand) continue;
    if (all[i].opcode() == 0x080B && sw < 0) sw = static_cast<int>(i);
    if (all[i].opcode() == 0x0401 && inq < 0) inq = static_cast<int>(i);
  }
  ASSERT_GE(sw, 0) << rig_->fc().describe(80);
  ASSERT_GT(inq, sw);
  const auto p = hvp::test::bytes_of(all[static_cast<size_t>(sw)].payload());
  EXPECT_EQ(p, (std::vector<uint8_t>{0x0C, 0x0C, 0x0C, 0xDC, 0x1B, 0x00, 0x00}));  // C, become master
  EXPECT_EQ(role(), BTM_ROLE_MASTER);
}

TEST_F(DmSearch, DeviceIdDiscoveryCountsThePeersRecords) {
  BD_ADDR b;
  Addr(kB, b);
  alignas(8) static uint8_t db[2048];
  BTA_DmDiDiscover(b, reinterpret_cast<tSDP_DISCOVERY_DB*>(db), sizeof(db), OnSearch);
  ASSERT_TRUE(eventually([] { return !Events().empty(); }, milliseconds(10000))) << Joined();
  EXPECT_EQ(Events(), (std::vector<std::string>{"di 0b n 1 res 0"})) << Joined();
  EXPECT_EQ(QueriesOf(peers_->queries(), kB), (std::vector<uint16_t>{0x1200}));
  EXPECT_EQ(State(), BTA_DM_SEARCH_IDLE);
}

TEST_F(DmSearch, DeviceIdDiscoveryThatCannotStartReportsFailure) {
  BD_ADDR b;
  Addr(kB, b);
  alignas(8) static uint8_t small[16];
  // Too small a database for the filters: SDP does not start.
  BTA_DmDiDiscover(b, reinterpret_cast<tSDP_DISCOVERY_DB*>(small), sizeof(small), OnSearch);
  ASSERT_TRUE(eventually([] { return Events().size() >= 1; })) << Joined();
  rig_->fc().wait_idle(milliseconds(200));
  EXPECT_EQ(Events(), (std::vector<std::string>{"di 0b n 0 res 1"})) << Joined();
  EXPECT_EQ(State(), 0);
}

// ---- the state x event table ------------------------------------------------------------

// One cell: the machine in `state` gets `event` with an idle context (no
// services, the name known, no inquiry entry, no database) and a request
// waiting in the queue.
struct Cell {
  uint16_t state;
  uint8_t event;
  uint16_t next;
  std::vector<std::string> calls;  // what the search callback got during the step
  bool queue_kept = true;          // the request waiting in the queue is still there
};
std::ostream& operator<<(std::ostream& os, const Cell& c) {
  return os << "state " << c.state << " event " << int(c.event);
}

constexpr uint16_t I = BTA_DM_SEARCH_IDLE, A = BTA_DM_SEARCH_ACTIVE, C = BTA_DM_SEARCH_CANCELLING,
                   D = BTA_DM_DISCOVER_ACTIVE;
const std::string kNone = "disc 00 '' svc 00000000 res 0 raw no";

const Cell kCells[] = {
    {I, 0, A, {}},         {I, 1, I, {"cancel"}}, {I, 2, D, {}}, {I, 3, I, {}}, {I, 4, I, {}},
    {I, 5, I, {}},         {I, 6, I, {}},         {I, 7, I, {}}, {I, 8, A, {}},
    {A, 0, A, {}},         {A, 1, C, {}},         {A, 2, A, {}}, {A, 3, A, {"inq_cmpl 0"}},
    {A, 4, A, {}},         {A, 5, A, {}},         {A, 6, I, {"cmpl"}}, {A, 7, A, {kNone}},
    {A, 8, A, {}},
    {C, 0, C, {}},         {C, 1, C, {"cancel"}, false}, {C, 2, C, {}}, {C, 3, I, {}, false}, {C, 4, I, {"cancel"}, false},
    {C, 5, I, {"cancel"}, false}, {C, 6, I, {}, false},         {C, 7, I, {}, false}, {C, 8, C, {}},
    {D, 0, D, {}},         {D, 1, D, {"cancel"}}, {D, 2, D, {}}, {D, 3, D, {}}, {D, 4, D, {}},
    {D, 5, D, {}},         {D, 6, I, {"cmpl"}},   {D, 7, D, {kNone}}, {D, 8, D, {}},
};

class DmSearchTable : public ::testing::TestWithParam<Cell> {
 protected:
  static void SetUpTestSuite() {
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_enabled = false;
    }
    hvp::test::FakeControllerOptions opt;
    opt.on_packet = SearchPeers::tap;
    rig_ = new VendorRig(opt);
    links_ = new FakeLinks(rig_->fc());
    peers_ = new SearchPeers(rig_->fc(), *links_);  // nobody answers: every step ends soon
    ok_ = rig_->fc().ok() && rig_->start() && BTA_EnableBluetooth(OnSec) == 0 && eventually([] {
            std::lock_guard<std::mutex> lk(g_mu);
            return g_enabled;
          }, milliseconds(10000));
  }
  static void TearDownTestSuite() {
    Forget(*rig_);
    rig_->stop();
    delete rig_;
    delete peers_;
    delete links_;
  }
  // Lets what the step started run out, then clears the machine.
  static void Settle() {
    rig_->fc().wait_idle(milliseconds(500));
    for (int i = 0; i < 3; ++i) rig_->in_btu([] {});
    rig_->fc().wait_idle(milliseconds(200));
    rig_->in_btu([] {
      tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
      BTM_CancelInquiry();
      BTM_CancelRemoteDeviceName();
      bta_sys_stop_timer(&cb.search_timer);
      if (cb.p_sdp_db != nullptr) GKI_freebuf(cb.p_sdp_db);
      if (cb.p_search_queue != nullptr) GKI_freebuf(cb.p_search_queue);
      std::memset(&cb, 0, sizeof(cb));
      bta_dm_cb.rs_event = 0;
    });
  }

  static VendorRig* rig_;
  static FakeLinks* links_;
  static SearchPeers* peers_;
  static bool ok_;
};
VendorRig* DmSearchTable::rig_ = nullptr;
FakeLinks* DmSearchTable::links_ = nullptr;
SearchPeers* DmSearchTable::peers_ = nullptr;
bool DmSearchTable::ok_ = false;

alignas(8) uint8_t g_small_db[16];

TEST_P(DmSearchTable, StepGoesToTheNextStateWithItsActions) {
  ASSERT_TRUE(ok_);
  const Cell& cell = GetParam();
  uint16_t next = 0xFFFF;
  std::vector<std::string> calls;
  bool queued = false;
  ASSERT_TRUE(rig_->in_btu([&] {
    tBTA_DM_SEARCH_CB& cb = bta_dm_search_cb;
    cb.state = cell.state;
    auto* q = static_cast<tBTA_DM_MSG*>(GKI_getbuf(sizeof(BT_HDR)));
    ASSERT_NE(q, nullptr);
    std::memset(q, 0, sizeof(BT_HDR));
    q->hdr.event = BTA_DM_API_SEARCH_CANCEL_EVT;
    cb.p_search_queue = q;
    cb.p_search_cback = OnSearch;
    cb.name_discover_done = TRUE;
    tBTA_DM_MSG m;
    std::memset(&m, 0, sizeof(m));
    m.hdr.event = static_cast<uint16_t>(BTA_DM_API_SEARCH_EVT + cell.event);
    switch (m.hdr.event) {
      case BTA_DM_API_SEARCH_EVT:
        m.search.inq_params = Inquiry();
        m.search.p_cback = OnSearch;
        break;
      case BTA_DM_API_DISCOVER_EVT:
        Addr(kB, m.discover.bd_addr);
        m.discover.p_cback = OnSearch;
        break;
      case BTA_DM_SEARCH_CMPL_EVT:
        m.hdr.layer_specific = BTA_DM_API_DISCOVER_EVT;
        break;
      case BTA_DM_API_DI_DISCOVER_EVT:
        Addr(kB, m.di_disc.bd_addr);
        m.di_disc.p_sdp_db = reinterpret_cast<tSDP_DISCOVERY_DB*>(g_small_db);
        m.di_disc.len = sizeof(g_small_db);
        m.di_disc.p_cback = OnSearch;
        break;
      default:
        break;
    }
    {
      std::lock_guard<std::mutex> lk(g_mu);
      g_events.clear();
    }
    bta_dm_search_sm_execute(&m.hdr);
    next = cb.state;
    calls = Events();
    queued = cb.p_search_queue != nullptr;
  }));
  EXPECT_EQ(next, cell.next);
  EXPECT_EQ(calls, cell.calls);
  EXPECT_EQ(queued, cell.queue_kept);
  Settle();
}

INSTANTIATE_TEST_SUITE_P(AllCells, DmSearchTable, ::testing::ValuesIn(kCells));

}  // namespace
