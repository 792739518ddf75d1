// The device-management adaptation's methods and events in one thread: the
// device-management module's calls and the tunnel's signals are played by
// the test (btapp_dm_fakes.h); the databases, the SDP database and the
// kernel are the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_dm_db.h"
#include "adaptation/btapp/bttrc.h"
#include "profiles/dm/bta_api.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "sdp/sdp_api.h"
#include "sdp/sdp_int.h"
#include "tests/adaptation/btapp/btapp_dm_fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lays out a method record: the id and the parameter length, two bytes each with the low byte
// first, then the parameters. Six parameters for id 0x0102 give 02 01 06 00 and the six bytes.
Bytes rec(uint16_t id, const Bytes& params) {
  Bytes r = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(params.size()),
             static_cast<uint8_t>(params.size() >> 8)};
  r.insert(r.end(), params.begin(), params.end());
  return r;
}
// Passes the whole record but the length of its parameters alone, so the size given is four less
// than the buffer holds. The method runs before this returns, so a test can check calls and
// signals on the next line.
void method(uint16_t id, const Bytes& params = {}) {
  const Bytes r = rec(id, params);
  btapp_dm_run_method(r.data(), static_cast<uint16_t>(params.size()));
}

// Test peers differ in the last byte, which the inquiry tests read back as bd_addr[5] to tell
// records apart.
Bytes addr(uint8_t last, uint8_t first = 0x00) { return {first, 0x11, 0x22, 0x33, 0x44, last}; }

// A service-channel query: 16-bit UUID 0x1101 at peer `a`.
Bytes scn_query(const Bytes& a) {
  // The UUID stands low byte first at offset 2, so 01 11 reads as 0x1101, and the peer's address
  // fills the last six bytes, 18 to 23. The rest stays zero.
  Bytes p(24, 0);
  p[1] = 0;
  p[2] = 0x01;
  p[3] = 0x11;
  std::copy(a.begin(), a.end(), p.begin() + 18);
  return p;
}

// For events that carry no data, such as completions and cancellations: the handler gets a null
// pointer and length 0.
void search_event(uint8_t ev) { btapp_dm_search_handle_events(ev, nullptr, 0); }
void discover_event(uint8_t ev) { btapp_dm_discover_handle_events(ev, nullptr, 0); }

// Plays one discovery result into either handler. The struct is zeroed first, so fields not set
// here are 0 and not stack leftovers.
void disc_result(uint8_t result, tBTA_SERVICE_MASK services, const Bytes& a, bool via_discover) {
  tBTA_DM_DISC_RES r{};
  std::memcpy(r.bd_addr, a.data(), 6);
  r.services = services;
  r.result = result;
  if (via_discover) {
    btapp_dm_discover_handle_events(BTA_DM_DISC_RES_EVT, reinterpret_cast<const uint8_t*>(&r), sizeof r);
  } else {
    btapp_dm_search_handle_events(BTA_DM_DISC_RES_EVT, reinterpret_cast<const uint8_t*>(&r), sizeof r);
  }
}

// The mail an inquiry result arrives in: the result, then its EIR copy.
void inq_result(const Bytes& a, int8_t rssi, bool limited = false) {
  // Both members behind the result are bytes, so no padding separates them from it and the struct
  // can be passed as one flat mail. Zeroing leaves has_eir at 0: these results come without an
  // EIR.
  struct {
    tBTA_DM_INQ_RES res;
    uint8_t has_eir;
    uint8_t eir[240];
  } m{};
  std::memcpy(m.res.bd_addr, a.data(), 6);
  m.res.dev_class[0] = 0x5A;
  m.res.dev_class[1] = 0x02;
  m.res.dev_class[2] = 0x0C;
  m.res.rssi = rssi;
  m.res.is_limited = limited ? 1 : 0;
  btapp_dm_search_handle_events(BTA_DM_INQ_RES_EVT, reinterpret_cast<const uint8_t*>(&m), sizeof m);
}

// The store's directory and the kernel are set up once per suite, the databases and the
// adaptation's globals before each test. The parameterized classes derived from this are suites of
// their own, so the suite steps run again for each of them and root_ then names a new directory.
class Dm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/hvpd-dm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/data/misc/bluetoothd");
    // Set before any SetUp opens the device store, so that the store lands in the temporary
    // directory. The last argument replaces a value already in the environment.
    setenv("HVPD_ROOT", root_.c_str(), 1);
    GKI_init();
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(root_);
    unsetenv("HVPD_ROOT");
  }
  void SetUp() override {
    // Clears the recorded calls and signals, but last_inq, last_uuid and last_services keep what
    // an earlier test left. Read those only after the test has made the call that sets them.
    dmfake::reset();
    sdp_init();
    // Each test starts from an empty store.
    std::filesystem::remove(root_ + "/data/misc/bluetoothd/devices.db");
    // Has to follow the removal of the file, or the records of the test before could be loaded
    // again.
    btui_init_device_db();
    // These globals outlive a test. DmBusy, for one, ends with a discovery still marked as
    // running, and without this reset the next test's query would be answered busy or deferred.
    btapp_dm_discovery_in_progress.store(0);
    btapp_dm_pending.code = 0;
    btapp_possible_cancel.code = 0;
    btapp_dm_init();
  }
  static std::string root_;
};
std::string Dm::root_;

// ---- Discovery and its deferrals ----------------------------------------------------

TEST_F(Dm, ServiceChannelQueryDuringASearchCancelsRunsAndRerunsTheSearch) {
  // The query wins over the running search: the search is cancelled, the query runs once the
  // cancellation is reported, and the search is started again when the query completes. The events
  // are played by hand in that order.
  method(DTUN_METHOD_DM_START_DISCOVERY);
  EXPECT_EQ(btapp_dm_discovery_in_progress.load(), BTAPP_DM_DISC_SEARCH);
  EXPECT_EQ(dmfake::last_inq.duration, 10);
  EXPECT_EQ(dmfake::last_inq.max_resps, 25);
  // Nothing but the cancel may go out here. The query has to wait for the search machine, so
  // "discover_uuid" must not be in the list yet.
  method(DTUN_METHOD_DM_GET_REMOTE_SERVICE_CHANNEL, scn_query(addr(1)));
  EXPECT_EQ(dmfake::calls, (std::vector<std::string>{"search", "cancel"}));
  // The search machine reports the cancellation: the query runs, no completion is sent.
  search_event(BTA_DM_SEARCH_CANCEL_CMPL_EVT);
  EXPECT_EQ(dmfake::calls.back(), "discover_uuid");
  EXPECT_EQ(dmfake::last_uuid.len, 2);
  EXPECT_EQ(dmfake::last_uuid.uu.uuid16, 0x1101);
  EXPECT_EQ(btapp_dm_discovery_in_progress.load(), BTAPP_DM_DISC_SCN);
  disc_result(8, BTA_SERVICE_MASK(BTA_SPP_SERVICE_ID), addr(1), true);
  // The end of the query is what releases the search that was put aside.
  discover_event(BTA_DM_DISC_CMPL_EVT);
  // The search starts again, with a second started signal.
  EXPECT_EQ(dmfake::count_call("search"), 2);
  EXPECT_EQ(dmfake::sig_ids(), (std::vector<uint16_t>{DTUN_SIG_DM_DISCOVERY_STARTED, DTUN_SIG_DM_RMT_SERVICE_CHANNEL,
                                                      DTUN_SIG_DM_DISCOVERY_STARTED}));
  // The reference holds only until another signal is recorded, since sigs may then reallocate. Its
  // checks therefore stand before the search's completion is played below.
  const Bytes& scn = dmfake::sigs[1].p;
  ASSERT_EQ(scn.size(), DTUN_RMT_SERVICE_CHANNEL_LEN);
  EXPECT_EQ(scn[0], 8);  // channel 5 + 3
  EXPECT_EQ(scn[1], 0x02);
  EXPECT_EQ(btapp_dm_discovery_in_progress.load(), BTAPP_DM_DISC_SEARCH);
  // Only the end of the second search is reported. A count of 1 also shows that the cancelled
  // first one sent no completion of its own.
  search_event(BTA_DM_DISC_CMPL_EVT);
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_DISCOVERY_COMPLETE), 1);
}

// The reverse order: here the search is the one to wait, and its started signal is held back with
// it, so the framework is not told of a search that has not begun.
TEST_F(Dm, SearchDuringAServiceChannelQueryWaitsForIt) {
  method(DTUN_METHOD_DM_GET_REMOTE_SERVICE_CHANNEL, scn_query(addr(1)));
  method(DTUN_METHOD_DM_START_DISCOVERY);
  EXPECT_EQ(dmfake::count_call("search"), 0);
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_DISCOVERY_STARTED), 0);
  // The query ends without a result before it, and the list below holds no service-channel signal
  // for it.
  discover_event(BTA_DM_DISC_CMPL_EVT);
  EXPECT_EQ(dmfake::count_call("search"), 1);
  EXPECT_EQ(dmfake::sig_ids(), (std::vector<uint16_t>{DTUN_SIG_DM_DISCOVERY_STARTED}));
}

// A remote-services query meets every kind of running discovery with an
// immediate busy answer and calls nothing.
class DmBusy : public Dm, public ::testing::WithParamInterface<std::tuple<uint8_t, uint16_t>> {};

TEST_P(DmBusy, RemoteServicesQueryIsAnsweredBusy) {
  const auto [state, id] = GetParam();
  // The state is stored directly, with no discovery behind it, so a signal or call seen below can
  // come only from the query.
  btapp_dm_discovery_in_progress.store(state);
  method(id, addr(7));
  ASSERT_EQ(dmfake::sigs.size(), 1u);
  EXPECT_EQ(dmfake::sigs[0].id, DTUN_SIG_DM_RMT_SERVICES);
  ASSERT_EQ(dmfake::sigs[0].p.size(), DTUN_RMT_SERVICES_LEN);
  EXPECT_EQ(dmfake::sigs[0].p[0], 0);  // success 0
  EXPECT_EQ(dmfake::sigs[0].p[1], 1);  // busy
  EXPECT_EQ(dmfake::count_call("discover"), 0);
  // The refused query must leave the running discovery's state alone, or that discovery's own end
  // would be handled as the wrong kind.
  EXPECT_EQ(btapp_dm_discovery_in_progress.load(), state);
}
// Four states times two query methods make eight cases.
INSTANTIATE_TEST_SUITE_P(EveryState, DmBusy,
                         ::testing::Combine(::testing::Values(BTAPP_DM_DISC_SEARCH, BTAPP_DM_DISC_SCN,
                                                              BTAPP_DM_DISC_SERVICES, BTAPP_DM_DISC_QT),
                                            ::testing::Values(uint16_t{DTUN_METHOD_DM_GET_REMOTE_SERVICES},
                                                              uint16_t{DTUN_METHOD_DM_GET_ALL_REMOTE_SERVICES})));

// An empty service mask gives no signal, while a later result with a service in it is still
// reported: the empty one does not end the query.
TEST_F(Dm, RemoteServicesWhenIdleAnswerWithServicesAndNotForAnEmptyMask) {
  method(DTUN_METHOD_DM_GET_ALL_REMOTE_SERVICES, addr(7));
  EXPECT_EQ(dmfake::last_services, BTAPP_DM_ALL_SERVICES);
  disc_result(0, 0, addr(7), true);  // nothing found: no signal
  EXPECT_TRUE(dmfake::sigs.empty());
  disc_result(0, BTA_SERVICE_MASK(BTA_OPP_SERVICE_ID), addr(7), true);
  ASSERT_EQ(dmfake::sigs.size(), 1u);
  EXPECT_EQ(dmfake::sigs[0].p[0], 1);
  EXPECT_EQ(dmfake::sigs[0].p[2], 0x80);
  // Completion takes the state back to idle, which the next query needs in order not to be
  // answered busy.
  discover_event(BTA_DM_DISC_CMPL_EVT);
  EXPECT_EQ(btapp_dm_discovery_in_progress.load(), BTAPP_DM_DISC_IDLE);
}

// ---- The inquiry database ----------------------------------------------------------------

struct OrderCase {
  const char* name;
  // The position in this list becomes the last byte of the device's address.
  std::vector<std::pair<int8_t, bool>> results;  // RSSI, limited-discoverable
  // Compared with bd_addr[5] of the records from the front of the database to its end.
  std::vector<int> order;                         // result indexes, strongest first
};

class DmOrder : public Dm, public ::testing::WithParamInterface<OrderCase> {};

// Feeds the results in list order and reads the database back. With -70, -50 and -60 the devices
// are 0, 1 and 2, and the records must stand as 1, 2, 0.
TEST_P(DmOrder, InquiryDatabaseStandsInRssiPlusBonusOrder) {
  const OrderCase& c = GetParam();
  for (size_t i = 0; i < c.results.size(); ++i)
    inq_result(addr(static_cast<uint8_t>(i)), c.results[i].first, c.results[i].second);
  ASSERT_EQ(btui_inq_db.rem_index, c.results.size());
  std::vector<int> got;
  for (size_t i = 0; i < c.results.size(); ++i) got.push_back(btui_inq_db.remote_device[i].bd_addr[5]);
  EXPECT_EQ(got, c.order) << c.name;
}
// In "limited bonus" -75 has to pass -50, so the bonus must be more than 25; at exactly 25 the two
// would tie and keep their arrival order. In "no rssi last" 127 means no reading and stands behind
// -90, although it is the larger number.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmOrder,
    ::testing::Values(OrderCase{"three by rssi", {{-70, false}, {-50, false}, {-60, false}}, {1, 2, 0}},
                      OrderCase{"limited bonus", {{-50, false}, {-75, true}}, {1, 0}},
                      OrderCase{"no rssi last", {{127, false}, {-90, false}, {127, false}}, {1, 0, 2}},
                      OrderCase{"equals keep arrival", {{-60, false}, {-60, false}, {-40, false}}, {2, 0, 1}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter's name, so "three
      // by rssi" becomes three_by_rssi.
      std::string n = info.param.name;
      for (char& ch : n) ch = ch == ' ' ? '_' : ch;
      return n;
    });

TEST_F(Dm, ThirtyInquiryResultsKeepTwentyFiveRecords) {
  // Signal strength rises from -80 to -51, so the last five devices are the strongest, yet they
  // arrive when the database is full. They are still signalled as found but push no record out,
  // which leaves device 24 in front and device 0 at the end.
  for (int i = 0; i < 30; ++i) inq_result(addr(static_cast<uint8_t>(i)), static_cast<int8_t>(-80 + i));
  EXPECT_EQ(btui_inq_db.rem_index, 25);
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_DEVICE_FOUND), 30);
  // Strongest first among the 25 kept.
  EXPECT_EQ(btui_inq_db.remote_device[0].bd_addr[5], 24);
  EXPECT_EQ(btui_inq_db.remote_device[24].bd_addr[5], 0);
}

TEST_F(Dm, SameDeviceTwiceUpdatesItsRssiAndIsFoundOnce) {
  inq_result(addr(1), -70);
  inq_result(addr(2), -60);
  // The repeat lifts device 1 from behind device 2 to the front, without a second record or a
  // third found signal.
  inq_result(addr(1), -40);
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_DEVICE_FOUND), 2);
  EXPECT_EQ(btui_inq_db.rem_index, 2);
  EXPECT_EQ(btui_inq_db.remote_device[0].bd_addr[5], 1);
  EXPECT_EQ(btui_inq_db.remote_device[0].rssi, -40);
  // The first signal keeps the strength of the first sighting, -70; the update to -40 shows only
  // in the database.
  const Bytes& f = dmfake::sigs[0].p;
  ASSERT_EQ(f.size(), DTUN_DEVICE_FOUND_LEN);
  // Sent as 16 bits, low byte first: -70 is 0xFFBA, so the bytes are BA FF. The cast brings the
  // sign back, as the expression alone gives 65466.
  EXPECT_EQ(static_cast<int16_t>(f[6] | f[7] << 8), -70);
  EXPECT_EQ(f[8] | f[9] << 8 | f[10] << 16, 0x5A020C);
}

// ---- Bonding hand-over ----------------------------------------------------------------------

void auth_cmpl(const Bytes& a, bool success, uint8_t reason, uint8_t key_type = 4) {
  // The mail for this event is the result followed by two bytes about the device record, both left
  // at 0 here.
  struct {
    tBTA_DM_AUTH_CMPL auth;
    uint8_t dd_recorded;
    uint8_t dd_io_cap;
  } m{};
  std::memcpy(m.auth.bd_addr, a.data(), 6);
  m.auth.success = success;
  m.auth.fail_reason = reason;
  // A key is present exactly when the pairing succeeded.
  m.auth.key_present = success;
  m.auth.key_type = key_type;
  btapp_dm_handle_events(BTA_DM_AUTH_CMPL_EVT, reinterpret_cast<const uint8_t*>(&m), sizeof m);
}
// The event's data is the bare six-byte address, with no struct around it.
void link_up(const Bytes& a) { btapp_dm_handle_events(BTA_DM_LINK_UP_EVT, a.data(), 6); }

// Eleven bytes: the address, a zero, the device class with its low byte first, and two zeros.
// Class 0x020C goes in as 0C 02. Creating and removing a bond take the same layout.
Bytes bond_params(const Bytes& a, uint16_t cls) {
  Bytes p = a;
  p.push_back(0);
  p.push_back(static_cast<uint8_t>(cls));
  p.push_back(static_cast<uint8_t>(cls >> 8));
  p.push_back(0);
  p.push_back(0);
  return p;
}

// A success that comes before the link is up is kept back, then sent ahead of the link-up signal.
// The second link-up, of another peer, shows that the kept result is used up by the first.
TEST_F(Dm, AuthenticationBeforeLinkUpIsSentOnceJustBeforeLinkUp) {
  method(DTUN_METHOD_DM_CREATE_BONDING, bond_params(addr(9), 0x020C));
  EXPECT_EQ(dmfake::count_call("bond"), 1);
  auth_cmpl(addr(9), true, 0);
  EXPECT_TRUE(dmfake::sigs.empty());
  link_up(addr(9));
  link_up(addr(8));
  ASSERT_EQ(dmfake::sig_ids(),
            (std::vector<uint16_t>{DTUN_SIG_DM_AUTH_COMP, DTUN_SIG_DM_LINK_UP, DTUN_SIG_DM_LINK_UP}));
  const Bytes& a = dmfake::sigs[0].p;
  ASSERT_EQ(a.size(), DTUN_AUTH_COMP_LEN);
  // Failure reason, success flag and key type, then the peer's address in bytes 3 to 8.
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[1], 1);
  EXPECT_EQ(a[2], 4);
  EXPECT_EQ(Bytes(a.begin() + 3, a.begin() + 9), addr(9));
}

TEST_F(Dm, AuthenticationAfterLinkUpGoesAtOnceAndFailureReasonElevenIsEight) {
  method(DTUN_METHOD_DM_CREATE_BONDING, bond_params(addr(9), 0x020C));
  link_up(addr(9));
  auth_cmpl(addr(9), true, 0);
  EXPECT_EQ(dmfake::sig_ids(), (std::vector<uint16_t>{DTUN_SIG_DM_LINK_UP, DTUN_SIG_DM_AUTH_COMP}));
  dmfake::reset();
  // This peer has no link-up in the test, yet its failure goes out at once: only a success waits
  // for the link. Reason 11 reaches the framework as 8.
  auth_cmpl(addr(3), false, 11);
  ASSERT_EQ(dmfake::sigs.size(), 1u);
  EXPECT_EQ(dmfake::sigs[0].p[0], 8);
  EXPECT_EQ(dmfake::sigs[0].p[1], 0);
}

// A peer of class 0x0580 must go through a real pairing. No result may be signalled when bonding
// is asked for, and the failure reported later carries the pairing's own reason, 5, unchanged.
TEST_F(Dm, PointingDeviceIsBondedByPairingNotByAName) {
  method(DTUN_METHOD_DM_CREATE_BONDING, bond_params(addr(5), 0x0580));
  EXPECT_EQ(dmfake::count_call("bond"), 1);
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_AUTH_COMP), 0);
  // The result is the pairing's own.
  link_up(addr(5));
  auth_cmpl(addr(5), false, 5);
  ASSERT_EQ(dmfake::count(DTUN_SIG_DM_AUTH_COMP), 1);
  EXPECT_EQ(dmfake::sigs.back().p[0], 5);
}

// The link to peer 4 belongs to the service query, so its link-up is kept from the framework. Peer
// 6, which has no query, shows that the filter goes by address and does not silence other links.
TEST_F(Dm, LinkUpOfTheServiceDiscoveryPeerIsNotSignalled) {
  method(DTUN_METHOD_DM_GET_REMOTE_SERVICES, addr(4));
  link_up(addr(4));
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_LINK_UP), 0);
  link_up(addr(6));
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_LINK_UP), 1);
}

// ---- Pairing replies ---------------------------------------------------------------------

TEST_F(Dm, PinRefusalDoesNotHoldTheThreadAndReportsTheLinkDownLater) {
  // The limit lies well below the second the notice has to wait, so a reply that slept through
  // that second would fail here.
  const auto t0 = std::chrono::steady_clock::now();
  method(DTUN_METHOD_DM_PIN_NEG_REPLY, addr(2));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(dmfake::count_call("pin_neg"), 1);
  EXPECT_TRUE(dmfake::sigs.empty()) << "the link-down notice waits a second";
  // No task runs timers in this program, so the test checks how the timer was armed and then plays
  // its expiry.
  tGKI_TIMER_LIST_ENTRY* p = &btapp_dm_cb.pin_neg_timer;
  ASSERT_TRUE(p->in_use);
  EXPECT_EQ(p->event, BTU_TTYPE_USER_FUNC);
  EXPECT_EQ(p->ticks, 1);
  // Taken off the timer queue before its function is called by hand, so that the entry is not left
  // queued once it has fired.
  btu_stop_timer(p);
  // A timer of this type carries its function in param, and the function is given the entry
  // itself.
  reinterpret_cast<tBTU_USER_TIMER_FUNC>(p->param)(p);
  ASSERT_EQ(dmfake::sigs.size(), 1u);
  EXPECT_EQ(dmfake::sigs[0].id, DTUN_SIG_DM_LINK_DOWN);
  EXPECT_EQ(dmfake::sigs[0].p, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 2, 5}));
}

// ---- Blocked devices ------------------------------------------------------------------------

TEST_F(Dm, BlockedDeviceIsRefusedOnConnectAndUnblockAllowsIt) {
  const Bytes a = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  const Bytes b = {0x00, 0x11, 0x22, 0x33, 0x99, 0x99};  // shares the first four bytes
  const uint8_t cls[3] = {0x00, 0x05, 0x80};
  EXPECT_EQ(connect_filter_callback(a.data(), cls), 1) << "no list: allowed";
  // The parameters are the address and a flag, 1 to block and 0 to allow again. The filter answers
  // 1 for a connection it allows and 0 for one it refuses.
  Bytes p = a;
  p.push_back(1);
  method(DTUN_METHOD_DM_BLOCK_DEV, p);
  EXPECT_EQ(connect_filter_callback(a.data(), cls), 0);
  EXPECT_EQ(connect_filter_callback(b.data(), cls), 1);
  Bytes q = b;
  q.push_back(1);
  method(DTUN_METHOD_DM_BLOCK_DEV, q);
  p.back() = 0;
  // Peer a is taken off while b stays on the list, so the removal has to find its entry by the
  // whole address: the first four bytes are the same for both.
  method(DTUN_METHOD_DM_BLOCK_DEV, p);
  EXPECT_EQ(connect_filter_callback(a.data(), cls), 1);
  EXPECT_EQ(connect_filter_callback(b.data(), cls), 0);
}

// ---- Raw service records ---------------------------------------------------------------------

Bytes entry(uint16_t attr, const Bytes& value_elem, int len_adjust = 0) {
  // The length counts the three bytes of the attribute id element and the value, but not its own
  // two bytes. A name element of six bytes gives 9, sent as 09 00. The length has its low byte
  // first, the attribute id its high byte first. len_adjust makes the stated length differ from
  // the real one.
  const size_t n = 3 + value_elem.size() + static_cast<size_t>(len_adjust);
  Bytes e = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), 0x09, static_cast<uint8_t>(attr >> 8),
             static_cast<uint8_t>(attr)};
  e.insert(e.end(), value_elem.begin(), value_elem.end());
  return e;
}

// The top byte is widened to unsigned before its shift, because a value of 0x80 or more would
// otherwise reach the sign bit of an int.
uint32_t sig_u32(const dmfake::Sig& s) { return s.p[0] | s.p[1] << 8 | s.p[2] << 16 | static_cast<uint32_t>(s.p[3]) << 24; }

TEST_F(Dm, RawServiceRecordIsBuiltAndAnnouncedInTheExtendedInquiryResponse) {
  Bytes p = entry(0x0001, {0x35, 0x03, 0x19, 0x11, 0x01});  // service class list: serial port
  const Bytes name = entry(0x0100, {0x25, 0x04, 'T', 'e', 's', 't'});
  p.insert(p.end(), name.begin(), name.end());
  method(DTUN_METHOD_SDP_ADD_RECORD, p);
  ASSERT_EQ(dmfake::sigs.size(), 1u);
  EXPECT_EQ(dmfake::sigs[0].id, DTUN_SIG_ADD_SDP_RECORD);
  // The signal carries the new record's handle, and 0 would mean that the record was refused.
  const uint32_t h = sig_u32(dmfake::sigs[0]);
  ASSERT_NE(h, 0u);
  tSDP_RECORD* r = sdp_db_find_record(h);
  ASSERT_NE(r, nullptr);
  EXPECT_NE(sdp_db_find_attr_in_rec(r, 0x0100, 0x0100), nullptr);
  ASSERT_EQ(dmfake::eir_added.size(), 1u);
  EXPECT_EQ(dmfake::eir_added[0].uu.uuid16, 0x1101);
  // Clears the first signal, so that index 0 below is the removal's answer. The handle has already
  // been copied out.
  dmfake::reset();
  method(DTUN_METHOD_SDP_REMOVE_RECORD, {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8),
                                         static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 24)});
  ASSERT_EQ(dmfake::sigs.size(), 1u);
  // For a removal the four bytes are a result and not a handle: 1 says the record is gone.
  EXPECT_EQ(sig_u32(dmfake::sigs[0]), 1u);
  EXPECT_EQ(dmfake::eir_removed.size(), 1u);
  EXPECT_EQ(sdp_db_find_record(h), nullptr);
}

// Entries whose value does not match their own size are not added: the
// record is dropped and the framework gets handle 0.
class DmBadEntry : public Dm, public ::testing::WithParamInterface<std::pair<const char*, Bytes>> {};

TEST_P(DmBadEntry, RecordIsRefused) {
  // Compared afterwards, so a record created before its bad entry was noticed must have been
  // deleted again.
  const uint16_t before = sdp_cb.server_db.num_records;
  method(DTUN_METHOD_SDP_ADD_RECORD, GetParam().second);
  ASSERT_EQ(dmfake::sigs.size(), 1u);
  EXPECT_EQ(sig_u32(dmfake::sigs[0]), 0u) << GetParam().first;
  EXPECT_EQ(sdp_cb.server_db.num_records, before) << GetParam().first;
  EXPECT_TRUE(dmfake::eir_added.empty());
}
// In the third case the entry holds 7 bytes but states 3 + 4 + 10 = 17, so its end lies 10 bytes
// behind the parameters. In the last, one byte of value follows 0x08 and 0xEE is left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, DmBadEntry,
    ::testing::Values(
        // A text element claiming 200 bytes inside a 9-byte entry.
        std::make_pair("value longer than its entry", entry(0x0100, {0x25, 200, 'a', 'b', 'c', 'd'})),
        // A 4-byte integer whose entry holds 2 bytes of it.
        std::make_pair("fixed size past the entry", entry(0x0200, {0x0A, 0x01, 0x02})),
        // The entry's length runs past the parameters.
        std::make_pair("entry past the parameters", entry(0x0100, {0x25, 0x02, 'a', 'b'}, 10)),
        // Bytes left over behind the value.
        std::make_pair("bytes after the value", entry(0x0200, {0x08, 0x01, 0xEE}))));

}  // namespace

namespace {

// ---- Removing bonds ----------------------------------------------------------------------

std::vector<std::string> g_hh_removed;
void hh_remove(const BD_ADDR) { g_hh_removed.push_back("hh"); }
// Answers 0, an unknown channel, whatever UUID it is asked for.
uint8_t no_scn(uint16_t) { return 0; }
// The entries go by position: the channel lookup stands first and the HID host's removal fifth.
// Hooks that these tests do not need are null.
const tBTAPP_DM_PEER_HOOKS kHooks = {no_scn, nullptr, nullptr, nullptr, hh_remove, nullptr, nullptr};

// hid_host and device_manager say which of the two must be asked to remove a peer of class cls.
struct RemoveCase {
  const char* name;
  uint16_t cls;
  bool hid_host;
  bool device_manager;
};
class DmRemove : public Dm, public ::testing::WithParamInterface<RemoveCase> {};

TEST_P(DmRemove, BondIsRemovedWhereThePeerIsKnown) {
  const RemoveCase& c = GetParam();
  btapp_dm_register_peer_hooks(&kHooks);
  // This list is not part of the fakes, so their reset leaves it alone and the entries of the case
  // before would be counted too.
  g_hh_removed.clear();
  tBTUI_DEVICE_RECORD* p = btui_alloc_device_record(addr(3).data());
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(btui_store_device(p));
  method(DTUN_METHOD_DM_REMOVE_BONDING, bond_params(addr(3), c.cls));
  EXPECT_EQ(g_hh_removed.size(), c.hid_host ? 1u : 0u) << c.name;
  EXPECT_EQ(dmfake::count_call("remove"), c.device_manager ? 1 : 0) << c.name;
  // The stored record goes only when the device manager removes the bond. For the mouse, which
  // only the HID host handles, it has to stay.
  EXPECT_EQ(btui_get_device_record(addr(3).data()) == nullptr, c.device_manager) << c.name;
  // The hooks are not reset in SetUp, so they are taken out here to keep them from later tests.
  btapp_dm_register_peer_hooks(nullptr);
}
// 0x05C0 has the class bits of both 0x0540 and 0x0580. The keyboard bit, 0x0040, is what brings
// the device manager in beside the HID host.
INSTANTIATE_TEST_SUITE_P(Classes, DmRemove,
                         ::testing::Values(RemoveCase{"mouse", 0x0580, true, false},
                                           RemoveCase{"keyboard", 0x0540, true, true},
                                           RemoveCase{"keyboard and mouse", 0x05C0, true, true},
                                           RemoveCase{"phone", 0x020C, false, true}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n) ch = ch == ' ' ? '_' : ch;
                           return n;
                         });

// A refused removal keeps the record and stays pending until that peer's link goes down, when it
// is tried again.
TEST_F(Dm, RemovalRefusedWhileConnectedCompletesAtLinkDown) {
  ASSERT_TRUE(btui_store_device(btui_alloc_device_record(addr(3).data())));
  dmfake::remove_device_result = BTA_FAILURE;
  method(DTUN_METHOD_DM_REMOVE_BONDING, bond_params(addr(3), 0x020C));
  EXPECT_NE(btui_get_device_record(addr(3).data()), nullptr);
  EXPECT_EQ(btapp_dm_remove_bonding_pending, 1);
  // Set before the other peer's link-down, so a retry made for the wrong peer would succeed and be
  // caught by the record's absence.
  dmfake::remove_device_result = BTA_SUCCESS;
  tBTA_DM_LINK_DOWN other{};
  std::memcpy(other.bd_addr, addr(4).data(), 6);
  btapp_dm_handle_events(BTA_DM_LINK_DOWN_EVT, reinterpret_cast<const uint8_t*>(&other), sizeof other);
  EXPECT_NE(btui_get_device_record(addr(3).data()), nullptr) << "another peer's link";
  tBTA_DM_LINK_DOWN d{};
  std::memcpy(d.bd_addr, addr(3).data(), 6);
  d.reason = 0x13;
  btapp_dm_handle_events(BTA_DM_LINK_DOWN_EVT, reinterpret_cast<const uint8_t*>(&d), sizeof d);
  EXPECT_EQ(btui_get_device_record(addr(3).data()), nullptr);
  // The refused attempt and one retry. A third call would mean that the other peer's link-down had
  // tried as well.
  EXPECT_EQ(dmfake::count_call("remove"), 2);
  ASSERT_EQ(dmfake::sigs.back().id, DTUN_SIG_DM_LINK_DOWN);
  EXPECT_EQ(dmfake::sigs.back().p.back(), 0x13);
}

// The Device ID buffer is SDP's while a discovery fills it: a link-down in
// the meantime (of any peer) leaves it alone, and it goes once the discovery
// has been reported. Without a discovery running, a link-down frees it.
TEST_F(Dm, DeviceIdBufferOutlivesALinkDownWhileSdpFillsIt) {
  auto link_down = [](const Bytes& a) {
    tBTA_DM_LINK_DOWN d{};
    std::memcpy(d.bd_addr, a.data(), 6);
    btapp_dm_handle_events(BTA_DM_LINK_DOWN_EVT, reinterpret_cast<const uint8_t*>(&d), sizeof d);
  };
  auto di_done = [](const Bytes& a) {
    tBTA_DM_DI_DISC_CMPL c{};
    std::memcpy(c.bd_addr, a.data(), 6);
    btapp_dm_discover_handle_events(BTA_DM_DI_DISC_CMPL_EVT, reinterpret_cast<const uint8_t*>(&c), sizeof c);
  };
  method(DTUN_METHOD_DM_FETCH_REMOTE_DI_INFO, addr(5));
  // The fake keeps the pointer handed to the discovery, which lets the test write to the buffer in
  // SDP's place.
  void* db = dmfake::last_di_db;
  ASSERT_NE(db, nullptr);
  link_down(addr(6));
  link_down(addr(5));
  ASSERT_EQ(btui_cb.p_di_db, db) << "freed while SDP still fills it";
  // Fills the buffer to its full size, so a memory checker would report the write if the buffer
  // had been freed or were smaller.
  std::memset(db, 0x5A, BTUI_DI_DB_SIZE);  // SDP writing its answer
  di_done(addr(5));
  EXPECT_EQ(dmfake::count(DTUN_SIG_DM_FETCH_REMOTE_DI_INFO), 1);
  EXPECT_EQ(btui_cb.p_di_db, nullptr) << "kept after the link went down and the discovery ended";

  // The same steps with the discovery ending first: the buffer then stays until the link goes
  // down.
  method(DTUN_METHOD_DM_FETCH_REMOTE_DI_INFO, addr(5));
  ASSERT_NE(btui_cb.p_di_db, nullptr);
  di_done(addr(5));
  EXPECT_NE(btui_cb.p_di_db, nullptr) << "kept for the link's life";
  link_down(addr(5));
  EXPECT_EQ(btui_cb.p_di_db, nullptr);
}

TEST_F(Dm, FrameworkSocketRecordWithAnUnknownChannelIsNotAnswered) {
  btapp_dm_register_peer_hooks(&kHooks);
  // A complete request, with the 16-byte UUID from offset 6 and the name with its closing zero
  // behind it. What stops the answer is the lookup hook, which gives channel 0.
  Bytes p = {3, 0, 0x78, 0x56, 0x34, 0x12};
  // Serial port, 0x1101, written out in full on the Bluetooth base UUID, high byte first.
  const Bytes uuid = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
  p.insert(p.end(), uuid.begin(), uuid.end());
  for (char ch : std::string("Chat")) p.push_back(static_cast<uint8_t>(ch));
  p.push_back(0);
  method(DTUN_METHOD_DM_ADD_SDP_REC, p);
  EXPECT_TRUE(dmfake::sigs.empty());
  btapp_dm_register_peer_hooks(nullptr);
}

}  // namespace

namespace {

// ---- Test mode and trace levels ----------------------------------------------------------

TEST_F(Dm, NegativeTestModeSetsALayersTraceLevel) {
  const tBTTRC_FUNC_MAP* row = bttrc_find_row("TRC_HCI");  // layer ids 2..3
  ASSERT_NE(row, nullptr);
  // An argument of 255 reads the level without changing it, so the old one can be put back at the
  // end.
  const uint8_t was = row->p_f(255);
  // As a signed number this is -64763. The bytes sent are 05 03 FF FF: the level is the lowest
  // byte and the layer the one above it.
  const int32_t mode = static_cast<int32_t>(0xFFFF0305);  // layer 3, level 5
  const uint32_t m = static_cast<uint32_t>(mode);
  method(DTUN_METHOD_DM_SET_TESTMODE, {static_cast<uint8_t>(m), static_cast<uint8_t>(m >> 8),
                                       static_cast<uint8_t>(m >> 16), static_cast<uint8_t>(m >> 24)});
  EXPECT_EQ(row->p_f(255), 5);
  EXPECT_TRUE(dmfake::sigs.empty());
  // The level belongs to the whole process and would otherwise stay at 5 for the tests that
  // follow.
  row->p_f(was);
}

// The lookup returns a pointer into the inquiry database itself, not a copy. Once a device record
// exists for the same address it comes first, although the inquiry entry is still there.
TEST_F(Dm, DeviceInfoComesFromTheDatabaseThenTheInquiry) {
  EXPECT_EQ(btapp_dm_db_get_device_info(addr(1).data()), nullptr);
  inq_result(addr(1), -50);
  const tBTUI_DEVICE_RECORD* p = btapp_dm_db_get_device_info(addr(1).data());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, &btui_inq_db.remote_device[0]);
  tBTUI_DEVICE_RECORD* s = btui_alloc_device_record(addr(1).data());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(btapp_dm_db_get_device_info(addr(1).data()), s);
}

}  // namespace
