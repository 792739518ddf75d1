// The peer finder's layer: the name hash, the maker record of the extended
// inquiry response, the hash message's length checks, the address race on a
// fake clock, and the object push client and server given back on every path.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "profiles/busapp/bta_busapp_int.h"
#include "profiles/dm/bta_dm_link.h"
#include "tests/profiles/busapp/busapp_fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;
using bafake::called;

constexpr uint8_t kApp = 31;
constexpr char kName[] = "com.quillmor.btzorbe";

// Holds one callback call. The app data bytes are copied into app_data while the callback runs, so
// later checks don't depend on the pointer that data still carries.
struct Ev {
  uint8_t event;
  tBTA_BUSAPP data;
  Bytes app_data;
};
std::vector<Ev> g_ev;

// A null p leaves data zeroed, which suits events that come without parameters. An app data event
// must come with p, because its bytes are read through it.
void cback(uint8_t event, tBTA_BUSAPP* p) {
  Ev e{event, {}, {}};
  if (p != nullptr) e.data = *p;
  if (event == BTA_BUSAPP_APP_DATA_EVT) e.app_data.assign(p->app_data.p_data, p->app_data.p_data + p->app_data.len);
  g_ev.push_back(e);
}

// Reduces g_ev to the event codes in order of arrival, so that a test can compare a whole
// sequence, or its tail, with a plain list.
std::vector<uint8_t> events() {
  std::vector<uint8_t> v;
  for (const Ev& e : g_ev) v.push_back(e.event);
  return v;
}

// The original owners of the object push client and server.
void orig_opc(tBTA_OPC_EVT, tBTA_OPC*) {}
// The two owners do nothing. Their addresses serve as identities, which ExpectRestored compares
// with the callbacks the fakes hold at the end.
void orig_ops(tBTA_OPS_EVT, tBTA_OPS*) {}

// Messages carry the hash with the high byte first: 0x01020304 becomes 1, 2, 3, 4. The inquiry
// record uses the opposite order, see hash_record.
Bytes hash_be(uint32_t h) {
  return {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8),
          static_cast<uint8_t>(h)};
}

// A message as a peer would write it: type, length field, then the body.
Bytes msg(uint8_t type, uint16_t len_field, const Bytes& body) {
  // The length field is a parameter and is not taken from body, so that a test can announce 70
  // bytes and send 7.
  Bytes m{type, static_cast<uint8_t>(len_field >> 8), static_cast<uint8_t>(len_field)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// Tag 6, a two-byte length of 4, then the hash: 7 bytes in all. That is why an honest message
// holding just this element has a length field of 7.
Bytes hash_body(uint32_t h) {
  Bytes b{6, 0, 4};
  const Bytes hb = hash_be(h);
  b.insert(b.end(), hb.begin(), hb.end());
  return b;
}

// The EIR a device announcing these maker records sends.
Bytes eir_with(const std::vector<Bytes>& records, const std::string& full_name = "", const std::string& short_name = "",
               uint16_t company = bta_dm_eir_company_id) {
  Bytes e;
  if (!full_name.empty()) {
    // The length byte of a field counts the type byte too, so "Phone A" with its 7 characters
    // gives 8. Type 0x09 is the complete local name.
    e.push_back(static_cast<uint8_t>(full_name.size() + 1));
    e.push_back(0x09);
    e.insert(e.end(), full_name.begin(), full_name.end());
  }
  // Type 0x08 is the shortened local name. It is written after the complete one, so a reader given
  // both must prefer the complete name and not simply keep the last one found.
  if (!short_name.empty()) {
    e.push_back(static_cast<uint8_t>(short_name.size() + 1));
    e.push_back(0x08);
    e.insert(e.end(), short_name.begin(), short_name.end());
  }
  // The maker field starts with type 0xFF and the company number, low byte first. The records
  // follow without a gap.
  Bytes m{0xFF, static_cast<uint8_t>(company), static_cast<uint8_t>(company >> 8)};
  for (const Bytes& r : records) m.insert(m.end(), r.begin(), r.end());
  // This size covers the type byte, the two company bytes and the records. With one hash record it
  // is 3 + 6 = 9.
  e.push_back(static_cast<uint8_t>(m.size()));
  e.insert(e.end(), m.begin(), m.end());
  // An extended inquiry response has 240 bytes. The zeros added here read as a field of length 0,
  // which marks the end of the fields.
  e.resize(240, 0);
  return e;
}

// Tag 0, a one-byte length of 4, then the hash with the low byte first: 0x01020304 becomes 0, 4,
// 4, 3, 2, 1.
Bytes hash_record(uint32_t h) {
  return {0, 4, static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16),
          static_cast<uint8_t>(h >> 24)};
}

TEST(BusappHash, TheNameWidenedIsHashedWithTheFixedInitialValue) {
  const uint32_t h = bta_busapp_calculate_hash(kName);
  EXPECT_EQ(h, bta_busapp_calculate_hash(kName)) << "the same name, the same hash, on every device";
  EXPECT_NE(h, bta_busapp_calculate_hash("com.quillmor.other"));
  // A null name is accepted and yields the initial value itself.
  EXPECT_EQ(bta_busapp_calculate_hash(nullptr), BTA_BUSAPP_HASH_INIT);
  // Two bytes a character: "ab" hashes as a, 0, b, 0.
  const uint8_t wide[] = {'a', 0, 'b', 0};
  EXPECT_EQ(bta_busapp_calculate_hash("ab"), bta_busapp_lookup2(wide, 4, BTA_BUSAPP_HASH_INIT));
  // Only the first 64 characters count.
  const std::string n64(64, 'x');
  EXPECT_EQ(bta_busapp_calculate_hash((n64 + "tail").c_str()), bta_busapp_calculate_hash(n64.c_str()));
  // Every block length of the hash reaches every byte.
  for (uint32_t len = 1; len <= 26; ++len) {
    Bytes k(len, 0x41);
    const uint32_t a = bta_busapp_lookup2(k.data(), len, 7);
    // Just the last byte changes, by one bit, since a slip in handling the tail would leave it
    // out. lookup2 takes 12 bytes at a time, so lengths 1 to 26 run through every tail from 0 to
    // 11 bytes, with up to two full blocks before it.
    k[len - 1] ^= 1;
    EXPECT_NE(a, bta_busapp_lookup2(k.data(), len, 7)) << "length " << len;
  }
}

// Runs the matcher over built responses and checks two results apart from each other: whether the
// own hash was found, and which name was copied out. The name is expected even where the hash does
// not match.
TEST(BusappEir, AMakerRecordWithTheOwnHashMarksAPeer) {
  const uint32_t h = bta_busapp_calculate_hash(kName);
  struct Case {
    const char* what;
    Bytes eir;
    bool match;
    std::string name;
  };
  // No name is given here, so byte 0 is the length of the maker field. It goes from 9 to 250 while
  // the whole response has 240 bytes.
  Bytes overrun = eir_with({hash_record(h)});
  overrun[0] = 250;  // the maker field claims more than the data
  // The element claims 9 bytes and the field holds 4 more. The zero padding behind the field would
  // supply the rest, so a reader must stop at the end of the field and not at the end of the
  // response.
  Bytes lying_elem = eir_with({{0, 9, 1, 2, 3, 4}}, "n");
  // The rejected records sit close to the accepted one: a hash one bit off, a data length of 3
  // where 4 is needed, and a maker field whose length byte is 7. The second element case shows
  // that the search goes on past a record with another tag.
  const std::vector<Case> cases = {
      {"own hash, full name", eir_with({hash_record(h)}, "Phone A", "A"), true, "Phone A"},
      {"shortened name only", eir_with({hash_record(h)}, "", "A"), true, "A"},
      {"no name", eir_with({hash_record(h)}), true, ""},
      {"second element", eir_with({{1, 2, 9, 9}, hash_record(h)}), true, ""},
      {"another application", eir_with({hash_record(h ^ 1)}, "C"), false, "C"},
      {"another maker", eir_with({hash_record(h)}, "", "", 0x0002), false, ""},
      {"tag 0 of length 3", eir_with({{0, 3, 1, 2, 3}}), false, ""},
      {"maker record under 8 bytes", eir_with({{0, 2, 1, 2}}), false, ""},
      {"field past the data", overrun, false, ""},
      {"element past the field", lying_elem, false, "n"},
  };
  for (const Case& c : cases) {
    char name[248];
    // The buffer starts without any terminator, so an expected empty name can be seen only if the
    // matcher wrote it, also when it finds no match.
    std::memset(name, 'z', sizeof name);
    EXPECT_EQ(bta_busapp_eir_match(c.eir.data(), static_cast<uint16_t>(c.eir.size()), h, name, sizeof name), c.match)
        << c.what;
    EXPECT_EQ(std::string(name), c.name) << c.what;
  }
  // A name of 248 bytes is cut to 247.
  Bytes e(2, 0);
  // 248 characters and the type byte make 249. The output buffer has 248 bytes, which leaves room
  // for 247 characters and the terminator.
  e[0] = 249;
  e[1] = 0x09;
  e.insert(e.end(), 248, 'n');
  char name[248];
  bta_busapp_eir_match(e.data(), static_cast<uint16_t>(e.size()), h, name, sizeof name);
  EXPECT_EQ(std::strlen(name), 247u);
}

// Checks the builder against literal bytes first, then gives the parser messages that are wrong in
// one respect at a time. The three results are graded: a bad header rejects the whole message, a
// bad hash leaves the header valid, and bad app data costs just the app data.
TEST(BusappMsg, BuiltAndReadWithEveryLengthChecked) {
  const uint32_t h = 0x01020304;
  uint8_t out[BTA_BUSAPP_MSG_MAX];
  // 3 header bytes and 7 bytes of hash element make 10. The length field counts what follows the
  // header, hence the 7 in the bytes expected below.
  ASSERT_EQ(bta_busapp_build_msg(6, h, nullptr, 0, out, sizeof out), 10);
  EXPECT_EQ(Bytes(out, out + 10), (Bytes{6, 0, 7, 6, 0, 4, 1, 2, 3, 4}));
  const Bytes app64(64, 0xA5);
  // The largest message: 10 bytes as before, 3 for the tag and length of the app data, and 64 of
  // data. Its length field is 77 - 3 = 74.
  ASSERT_EQ(bta_busapp_build_msg(0x80, h, app64.data(), 64, out, sizeof out), 77) << "64 bytes travel in 77";
  EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x80, 0, 74}));
  EXPECT_EQ(Bytes(out + 10, out + 13), (Bytes{7, 0, 64}));
  const Bytes app65(65, 1);
  // One byte too many yields length 0, so the builder refuses the message and does not cut the
  // data.
  EXPECT_EQ(bta_busapp_build_msg(6, h, app65.data(), 65, out, sizeof out), 0);

  struct Case {
    const char* what;
    Bytes m;
    bool header_ok, hash_ok;
    size_t app_len;
  };
  // 7 bytes of hash element, 3 of app header and 3 of data give the 13 passed as the length field
  // below.
  Bytes with_app = hash_body(h);
  with_app.insert(with_app.end(), {7, 0, 3, 'a', 'b', 'c'});
  // The message length is honest and the inner app length is not: 9 claimed, 3 present. The hash
  // must still count while the app data is dropped.
  Bytes app_lies = hash_body(h);
  app_lies.insert(app_lies.end(), {7, 0, 9, 'a', 'b', 'c'});
  Bytes app_zero = hash_body(h);
  app_zero.insert(app_zero.end(), {7, 0, 0});
  // Length field and size agree, 3 + 75 = 78, so no mismatch can reject this message. It fails for
  // being one byte over the limit of 77.
  Bytes big = msg(6, 75, hash_body(h));
  big.resize(78, 0);
  // In the case of 9 bytes the length field asks for 7 and 6 follow the header. In the case under
  // 7, all 10 bytes arrived, but the field leaves no room for a whole hash element.
  const std::vector<Case> cases = {
      {"plain", msg(6, 7, hash_body(h)), true, true, 0},
      {"with app data", msg(6, 13, with_app), true, true, 3},
      {"other type", msg(0x80, 7, hash_body(h)), false, false, 0},
      {"other hash", msg(6, 7, hash_body(h + 1)), true, false, 0},
      {"hash element of length 5", msg(6, 7, {6, 0, 5, 1, 2, 3, 4}), true, false, 0},
      {"not a hash element", msg(6, 7, {9, 0, 4, 1, 2, 3, 4}), true, false, 0},
      {"9 bytes", Bytes{6, 0, 7, 6, 0, 4, 1, 2, 3}, false, false, 0},
      {"length field past what arrived", msg(6, 70, hash_body(h)), false, false, 0},
      {"length field 0xFFFF", msg(6, 0xFFFF, hash_body(h)), false, false, 0},
      {"length field under 7", msg(6, 6, hash_body(h)), false, false, 0},
      {"app length past the message", msg(6, 13, app_lies), true, true, 0},
      {"app length 0", msg(6, 10, app_zero), true, true, 0},
      {"over 77 bytes", big, false, false, 0},
  };
  for (const Case& c : cases) {
    const tBTA_BUSAPP_MSG m = bta_busapp_parse_msg(c.m.data(), static_cast<uint16_t>(c.m.size()), 6, h);
    EXPECT_EQ(m.header_ok, c.header_ok) << c.what;
    EXPECT_EQ(m.hash_ok, c.hash_ok) << c.what;
    EXPECT_EQ(m.app_len, c.app_len) << c.what;
    // p_app points into the parsed buffer and is no copy, so both ends of the range must lie
    // within the message. An end equal to the end of the buffer is allowed.
    if (m.p_app != nullptr) {
      EXPECT_GE(m.p_app, c.m.data());
      EXPECT_LE(m.p_app + m.app_len, c.m.data() + c.m.size()) << c.what;
    }
  }
}

// ---- The module over the fakes ----

class Busapp : public ::testing::Test {
 public:
  // Some tests call this again after TearDown to begin each table row with a fresh module.
  // GKI_init sits in a static initializer because it must run once per process, not once per
  // setup.
  void SetUp() override {
    static bool once = [] {
      GKI_init();
      return true;
    }();
    (void)once;
    bafake::Reset();
    g_ev.clear();
    // Before the module registers, another owner has the client idle and the server listening.
    // Apps 6 and 7, the two callbacks and the service name are what must be back at the end.
    bafake::g_opc = 1;
    bafake::g_opc_cb = orig_opc;
    bafake::g_opc_app = 6;
    bafake::g_ops = 1;
    bafake::g_ops_cb = orig_ops;
    bafake::g_ops_app = 7;
    bafake::g_ops_name = "OBEX Object Push";
    ASSERT_EQ(BTA_BusAppRegister(kApp, cback, kName, "/sdcard/zorbe", 0), 0);
    hash_ = bta_busapp_calculate_hash(kName);
  }
  // The module is disabled before the fakes are reset, since disabling calls into them. A module
  // left registered would also make the next registration fail.
  void TearDown() override {
    if (bta_busapp_state() != 0) bta_busapp_disable();
    bafake::Reset();
  }

  // Brings a registered module to the active search. The state is read after Pump, because posted
  // messages take effect only there. A failed ASSERT leaves just this helper, so callers wrap it
  // in ASSERT_NO_FATAL_FAILURE to stop as well.
  void StartActive() {
    ASSERT_EQ(BTA_BusAppActiveConnect(kApp, 30), 0);
    bafake::Pump();
    ASSERT_EQ(bta_busapp_state(), BTA_BUSAPP_ACTIVE_SEARCH_ST);
    ASSERT_TRUE(called("search"));
    ASSERT_EQ(bafake::g_eir.size(), 1u);
    ASSERT_EQ(bafake::g_eir[0], hash_record(hash_)) << "tag 0, length 4, the hash little-endian";
    // The whole event list is compared, so g_ev must be empty when this helper is called.
    ASSERT_EQ(events(), (std::vector<uint8_t>{BTA_BUSAPP_SEARCH_START_EVT}));
  }

  // An inquiry result through the module's search callback.
  void Result(const BD_ADDR addr, const Bytes& eir) {
    ASSERT_NE(bafake::g_search_cb, nullptr);
    // The event takes a pointer to the response. This copy lives until the helper returns, which
    // is after the messages the callback posted have been handled.
    Bytes e = eir;
    tBTA_DM_SEARCH d{};
    std::memcpy(d.inq_res.bd_addr, addr, BD_ADDR_LEN);
    d.inq_res.p_eir = e.data();
    bafake::g_search_cb(BTA_DM_INQ_RES_EVT, &d);
    bafake::Pump();
  }

  uint16_t Handle(bool server) {
    // Searches from the newest channel back, because closed channels keep their slot and an older
    // one of the same kind may still be listed. The decrement sits in the condition since the
    // unsigned index cannot go below 0.
    for (size_t i = bafake::g_chans.size(); i-- > 0;)
      if (bafake::g_chans[i].server == server) return static_cast<uint16_t>(i);
    return GAP_INVALID_HANDLE;
  }
  // The callback may only post a message, so the queue is pumped before the caller looks at the
  // result.
  void Gap(uint16_t h, uint16_t event) {
    bafake::g_gap_cb(h, event);
    bafake::Pump();
  }
  // Queues one packet and then announces it. Tests that need several packets behind one
  // announcement fill rx themselves.
  void Rx(uint16_t h, const Bytes& b) {
    bafake::g_chans[h].rx.push_back(b);
    Gap(h, GAP_EVT_CONN_DATA_AVAIL);
  }

  // This side wins the race and exchanges hashes: W4_CONN with the client connecting.
  void ToW4ConnAsInitiator() {
    ASSERT_NO_FATAL_FAILURE(StartActive());
    const BD_ADDR peer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x00};  // lower: this side wins
    Result(peer, eir_with({hash_record(hash_)}, "Phone B"));
    ASSERT_EQ(bta_busapp_state(), BTA_BUSAPP_EXCHANGING_HASH_ST);
    const uint16_t ini = Handle(false);
    ASSERT_NE(ini, GAP_INVALID_HANDLE);
    // Once the channel opens, the connecting side speaks first, so one message must have been
    // written before the peer's answer is delivered.
    Gap(ini, GAP_EVT_CONN_OPENED);
    ASSERT_EQ(bafake::g_chans[ini].tx.size(), 1u);
    // The answer has type 0x80, while the opening message has type 6. Both carry the same hash
    // element.
    Rx(ini, msg(0x80, 7, hash_body(hash_)));
    ASSERT_EQ(bta_busapp_state(), BTA_BUSAPP_W4_CONN_ST);
    ASSERT_TRUE(called("opc connect"));
  }

  // The connected state needs both directions: the own client open towards the peer, and the
  // peer's client open on the own server. The fake's state is set before each callback, so that a
  // query made from inside the callback sees the new value.
  void ToConnected() {
    ASSERT_NO_FATAL_FAILURE(ToW4ConnAsInitiator());
    bafake::g_opc = 3;
    bafake::g_opc_cb(BTA_OPC_OPEN_EVT, nullptr);
    tBTA_OPS d{};
    bafake::g_ops = 3;
    bafake::g_ops_cb(BTA_OPS_OPEN_EVT, &d);
    bafake::Pump();
    ASSERT_EQ(bta_busapp_state(), BTA_BUSAPP_CONNECTED_ST);
  }

  // BTA_OpcClose in the fakes records the request and reports nothing, so a test calls this when
  // the close is to complete. The client is idle again before the event arrives.
  void OpcClosed() {
    bafake::g_opc = 1;
    tBTA_OPC_STATUS st = 0;
    tBTA_OPC d{};
    d.p_status = &st;
    bafake::g_opc_cb(BTA_OPC_CLOSE_EVT, &d);
    bafake::Pump();
  }
  // The server's counterpart: it goes back to listening, value 1, and then reports the close.
  void OpsClosed() {
    bafake::g_ops = 1;
    tBTA_OPS d{};
    bafake::g_ops_cb(BTA_OPS_CLOSE_EVT, &d);
    bafake::Pump();
  }

  // Client and server back with their owners, nothing of the module left.
  void ExpectRestored(uint8_t state) {
    EXPECT_EQ(bta_busapp_state(), state);
    EXPECT_EQ(bafake::g_opc_cb, &orig_opc);
    EXPECT_EQ(bafake::g_opc_app, 6);
    EXPECT_EQ(bafake::g_opc, 1);
    // The fake adds "restore" when the enable call has its restore flag set, which tells giving
    // back from taking over.
    EXPECT_TRUE(called("opc enable app 6 restore"));
    EXPECT_EQ(bafake::g_ops_cb, &orig_ops);
    EXPECT_EQ(bafake::g_ops_app, 7);
    EXPECT_EQ(bafake::g_ops, 1);
    EXPECT_TRUE(called("ops enable OBEX Object Push app 7 restore"));
    EXPECT_TRUE(bafake::g_eir.empty()) << "the announcement is withdrawn";
    EXPECT_TRUE(called("just works off"));
    for (size_t h = 0; h < bafake::g_chans.size(); ++h)
      EXPECT_TRUE(called("gap close " + std::to_string(h)) || !bafake::g_chans[h].open) << "channel " << h;
    EXPECT_EQ(bafake::g_due_ms, -1) << "no timer left";
  }

  // Own hash, set by SetUp from kName. Tests change it by one or flip bits in it to act as another
  // application.
  uint32_t hash_ = 0;
};

// The local address of the fakes is 00:11:22:33:44:55. Addresses compare from the first byte, so
// 01:00:00:00:00:00 is higher although its other bytes are lower. The side with the higher address
// connects at once, and the other closes in on it after a wait.
TEST_F(Busapp, TheAddressRaceOnAFakeClock) {
  struct Case {
    const char* what;
    BD_ADDR peer;
    bool local_wins;
  };
  const std::vector<Case> cases = {
      {"peer lower in the first byte", {0x00, 0x11, 0x22, 0x33, 0x44, 0x54}, true},
      {"peer higher in the last byte", {0x00, 0x11, 0x22, 0x33, 0x44, 0x56}, false},
      {"peer higher in the first byte", {0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, false},
      {"equal: the peer wins", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row needs a new search, an empty call record and the clock at 0, because called() would
    // also find calls of the row before.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(StartActive());
    Result(c.peer, eir_with({hash_record(hash_)}, "Phone B"));
    EXPECT_EQ(bta_busapp_state(), BTA_BUSAPP_EXCHANGING_HASH_ST);
    EXPECT_TRUE(called("search cancel"));
    EXPECT_TRUE(bafake::g_eir.empty());
    if (c.local_wins) {
      EXPECT_TRUE(called("gap connect")) << "at once";
      // Handle 0 is the first channel opened after the reset, which is the listening one.
      EXPECT_TRUE(called("gap close 0")) << "the own acceptor is closed";
      EXPECT_EQ(g_ev.back().event, BTA_BUSAPP_CONNECTING_EVT);
      EXPECT_STREQ(g_ev.back().data.peer.name, "Phone B");
      continue;
    }
    EXPECT_TRUE(called("timer " + std::to_string(BTA_BUSAPP_SM_TOUT_HASH_EX_CONN_EVT) + " 2000"));
    // Stops 1 ms short of the 2000 ms and then adds the last one, so a limit that is off by one in
    // either direction fails.
    bafake::Advance(1999);
    EXPECT_FALSE(called("gap connect")) << "the winner has 2 s";
    bafake::Advance(1);
    EXPECT_TRUE(called("gap connect")) << "then this side connects anyway";
    EXPECT_EQ(g_ev.back().event, BTA_BUSAPP_CONNECTING_EVT);
  }
  // The winner connecting first cancels the loser's timer.
  TearDown();
  SetUp();
  ASSERT_NO_FATAL_FAILURE(StartActive());
  const BD_ADDR higher = {0x10, 0, 0, 0, 0, 0};
  Result(higher, eir_with({hash_record(hash_)}));
  // The connection arrives on the listening channel. The timer must then be gone, and 5 s on the
  // clock must not bring a second connection from this side.
  Gap(Handle(true), GAP_EVT_CONN_OPENED);
  EXPECT_EQ(bafake::g_due_ms, -1);
  bafake::Advance(5000);
  EXPECT_FALSE(called("gap connect"));
}

TEST_F(Busapp, AnotherApplicationsHashIsNeverReported) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  const BD_ADDR c = {0x00, 0x11, 0x22, 0x33, 0x44, 0x00};
  Result(c, eir_with({hash_record(bta_busapp_calculate_hash("com.other.app"))}, "Phone C"));
  EXPECT_EQ(bta_busapp_state(), BTA_BUSAPP_ACTIVE_SEARCH_ST);
  EXPECT_TRUE(bafake::g_msgs.empty());
  // The inquiry ends without a peer. The event has no data, and the module has to report the end
  // and go back to registered by itself.
  bafake::g_search_cb(BTA_DM_INQ_CMPL_EVT, nullptr);
  bafake::Pump();
  EXPECT_EQ(events(), (std::vector<uint8_t>{BTA_BUSAPP_SEARCH_START_EVT, BTA_BUSAPP_SEARCH_COMP_EVT}));
  ExpectRestored(BTA_BUSAPP_REGISTERED_ST);
}

TEST_F(Busapp, TheAcceptorAnswersOnlyAValidMessage) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  // Four bytes are given and the other twelve are zero. All 16 must come back in the answer, so
  // the length decides and not the first zero.
  const uint8_t app[16] = {'B', 0, 'T', 0};
  ASSERT_EQ(BTA_BusAppSetAppInfo(kApp, app, sizeof app), 0);
  const Bytes app65(65, 1);
  EXPECT_EQ(BTA_BusAppSetAppInfo(kApp, app65.data(), 65), 1) << "over 64 bytes is refused";
  const uint16_t acc = Handle(true);
  // A listening channel is opened without a remote address in the fakes, so the test sets one
  // before the connection is reported.
  bafake::g_chans[acc].peer[5] = 0x99;
  Gap(acc, GAP_EVT_CONN_OPENED);
  ASSERT_EQ(bta_busapp_state(), BTA_BUSAPP_EXCHANGING_HASH_ST);
  EXPECT_EQ(g_ev.back().event, BTA_BUSAPP_CONNECTING_EVT);
  // No inquiry result has named this peer. The name comes from BTM_SecReadDevName, which returns
  // "peer phone" here.
  EXPECT_STREQ(g_ev.back().data.peer.name, "peer phone");
  // Lies and other applications get no answer and no app data.
  Bytes lying_app = hash_body(hash_);
  lying_app.insert(lying_app.end(), {7, 0, 60, 1, 2, 3});
  // Lengths past the packet, the answer's type, another hash and a bare header. None gets an
  // answer, and the channel stays in the exchange, so a valid message can still follow.
  const std::vector<Bytes> refused = {
      msg(6, 70, hash_body(hash_)),       msg(6, 0xFFFF, hash_body(hash_)), msg(0x80, 7, hash_body(hash_)),
      msg(6, 7, hash_body(hash_ ^ 0xFF)), Bytes{6, 0, 7},
  };
  for (const Bytes& m : refused) Rx(acc, m);
  EXPECT_TRUE(bafake::g_chans[acc].tx.empty());
  // A length that lies into the next packet is not read across it.
  bafake::g_chans[acc].rx.push_back(msg(6, 70, hash_body(hash_)));
  // The first packet has 10 bytes and claims 3 + 70 = 73. With these 64 zeros there are 74, so a
  // reader that joined packets would find a complete message with the right hash and answer it.
  bafake::g_chans[acc].rx.push_back(Bytes(64, 0));
  Gap(acc, GAP_EVT_CONN_DATA_AVAIL);
  EXPECT_TRUE(bafake::g_chans[acc].tx.empty()) << "two packets are never one message";
  EXPECT_EQ(bta_busapp_state(), BTA_BUSAPP_EXCHANGING_HASH_ST);
  for (const Ev& e : g_ev) EXPECT_NE(e.event, BTA_BUSAPP_APP_DATA_EVT);
  // App data whose length lies is not passed on, even beside another hash.
  Bytes lying_other = hash_body(hash_ + 1);
  // 7 + 3 + 3 = 13 makes the outer length right. What lies is the inner length, 60 with 3 bytes
  // present.
  lying_other.insert(lying_other.end(), {7, 0, 60, 1, 2, 3});
  Rx(acc, msg(6, 13, lying_other));
  for (const Ev& e : g_ev) EXPECT_NE(e.event, BTA_BUSAPP_APP_DATA_EVT);
  // App data arrives beside another hash too, but gets no answer.
  Bytes other_app = hash_body(hash_ + 1);
  other_app.insert(other_app.end(), {7, 0, 1, 'o'});
  Rx(acc, msg(6, 11, other_app));
  EXPECT_EQ(g_ev.back().app_data, (Bytes{'o'}));
  EXPECT_TRUE(bafake::g_chans[acc].tx.empty());
  // The valid one, with app data.
  Bytes body = hash_body(hash_);
  body.insert(body.end(), {7, 0, 2, 'h', 'i'});
  Rx(acc, msg(6, 12, body));
  ASSERT_EQ(bafake::g_chans[acc].tx.size(), 1u);
  const Bytes& ans = bafake::g_chans[acc].tx[0];
  // 3 bytes of header, 7 of hash element, 3 of app header and 16 of data give 29. The hash thus
  // stands at bytes 6 to 9 and the app data from byte 13. It is still the first app data, so the
  // refused 65 bytes did not replace it.
  ASSERT_EQ(ans.size(), 13u + sizeof app);
  EXPECT_EQ(ans[0], 0x80);
  EXPECT_EQ(Bytes(ans.begin() + 6, ans.begin() + 10), hash_be(hash_));
  EXPECT_EQ(Bytes(ans.begin() + 13, ans.end()), Bytes(app, app + sizeof app));
  EXPECT_EQ(g_ev.back().app_data, (Bytes{'h', 'i'}));
  EXPECT_EQ(bta_busapp_state(), BTA_BUSAPP_W4_CONN_ST);
  EXPECT_TRUE(called("timer " + std::to_string(BTA_BUSAPP_SM_TOUT_CONNECT_OPS_EVT) + " 120000"));
  // The acceptor's client waits for the peer's client to reach our server, so
  // that the two first channels are not opened at once.
  EXPECT_FALSE(called("opc connect"));
  tBTA_OPS o{};
  bafake::g_ops = 3;
  bafake::g_ops_cb(BTA_OPS_OPEN_EVT, &o);
  bafake::Pump();
  EXPECT_TRUE(called("opc connect"));
  // A thousand more hashes are read and dropped.
  for (int i = 0; i < 1000; ++i) bafake::g_chans[acc].rx.push_back(msg(6, 7, hash_body(hash_)));
  // One event stands for a thousand packets. The count of answers staying at 1 shows that a
  // repeated valid hash draws no second answer.
  Gap(acc, GAP_EVT_CONN_DATA_AVAIL);
  EXPECT_EQ(bafake::g_chans[acc].tx.size(), 1u);
}

// Every way out gives the object push client and server back.
TEST_F(Busapp, ObjectPushIsGivenBackOnEveryPath) {
  struct Path {
    const char* what;
    // Takes the fixture as an argument, because the lambdas capture nothing. They call its helpers
    // through a Busapp pointer, so those helpers have to be public.
    std::function<void(Busapp*)> run;
    uint8_t end_state;
    std::vector<uint8_t> tail;  // the last callback events
  };
  const std::vector<Path> paths = {
      {"search ends without a peer",
       [](Busapp* t) {
         t->StartActive();
         bafake::g_search_cb(BTA_DM_INQ_CMPL_EVT, nullptr);
         bafake::Pump();
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_SEARCH_COMP_EVT}},
      {"another hash in the answer",
       [](Busapp* t) {
         t->StartActive();
         // Lower than the local address in its second byte, so this side wins the race and a
         // client channel exists for Handle(false).
         const BD_ADDR peer = {0, 0, 0, 0, 0, 1};
         t->Result(peer, eir_with({hash_record(t->hash_)}));
         const uint16_t ini = t->Handle(false);
         t->Gap(ini, GAP_EVT_CONN_OPENED);
         t->Rx(ini, msg(0x80, 7, hash_body(t->hash_ + 1)));
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_ERROR_EVT}},
      {"an answer of type 6",
       [](Busapp* t) {
         t->StartActive();
         const BD_ADDR peer = {0, 0, 0, 0, 0, 1};
         t->Result(peer, eir_with({hash_record(t->hash_)}));
         const uint16_t ini = t->Handle(false);
         t->Gap(ini, GAP_EVT_CONN_OPENED);
         // The hash is right and the type is that of an opening message. An answer must have type
         // 0x80, so the attempt ends with an error.
         t->Rx(ini, msg(6, 7, hash_body(t->hash_)));
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_ERROR_EVT}},
      {"the peer leaves during the exchange",
       [](Busapp* t) {
         t->StartActive();
         const uint16_t acc = t->Handle(true);
         t->Gap(acc, GAP_EVT_CONN_OPENED);
         t->Gap(acc, GAP_EVT_CONN_CLOSED);
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_ERROR_EVT}},
      {"the hash write fails",
       [](Busapp* t) {
         t->StartActive();
         const BD_ADDR peer = {0, 0, 0, 0, 0, 1};
         t->Result(peer, eir_with({hash_record(t->hash_)}));
         // Set after the search result, so that connecting succeeds and the write of the hash is
         // the first thing to fail. Reset clears the flag before the next path.
         bafake::g_gap_write_fails = true;
         t->Gap(t->Handle(false), GAP_EVT_CONN_OPENED);
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_ERROR_EVT}},
      {"object push connections time out",
       [](Busapp* t) {
         t->ToW4ConnAsInitiator();
         bafake::Advance(BTA_BUSAPP_CONNECT_OPS_MS);
         EXPECT_TRUE(called("opc close"));
         t->OpcClosed();
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_DISCONNECTED_EVT}},
      {"the client's connection fails and the server's times out",
       [](Busapp* t) {
         t->ToW4ConnAsInitiator();
         tBTA_OPS d{};
         bafake::g_ops = 3;
         bafake::g_ops_cb(BTA_OPS_OPEN_EVT, &d);
         // Half of the connection stands and the other half has failed. The module waits for the
         // time limit before it closes the server, and reports the disconnect once that has
         // closed.
         t->OpcClosed();
         bafake::Advance(BTA_BUSAPP_CONNECT_OPS_MS);
         EXPECT_TRUE(called("ops close"));
         t->OpsClosed();
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_DISCONNECTED_EVT}},
      {"connected, then disconnected",
       [](Busapp* t) {
         t->ToConnected();
         BTA_BusAppSendObject(kApp, 0xFF, "/sdcard/DCIM/x.jpg");
         bafake::Pump();
         EXPECT_TRUE(called("opc push 255 /sdcard/DCIM/x.jpg"));
         BTA_BusAppDisconnect(kApp);
         bafake::Pump();
         // After the client has closed, the peer is given time to close its own side. The state
         // stays connected until the timer runs out, the server is told to close and reports that
         // it has.
         t->OpcClosed();
         EXPECT_EQ(bta_busapp_state(), BTA_BUSAPP_CONNECTED_ST) << "the server gets 5 s";
         bafake::Advance(BTA_BUSAPP_DISC_OPS_MS);
         EXPECT_TRUE(called("ops close"));
         t->OpsClosed();
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_CONNECTED_EVT, BTA_BUSAPP_DISCONNECTED_EVT}},
      {"the peer closes both",
       [](Busapp* t) {
         t->ToConnected();
         // The peer's leaving is first seen on the server. The module must then close its own
         // client without being asked.
         t->OpsClosed();
         EXPECT_TRUE(called("opc close"));
         t->OpcClosed();
       },
       BTA_BUSAPP_REGISTERED_ST, {BTA_BUSAPP_CONNECTED_EVT, BTA_BUSAPP_DISCONNECTED_EVT}},
      {"deregistered while connected",
       [](Busapp* t) {
         t->ToConnected();
         // The application has left, so closing both sides goes on without a disconnected event.
         // The last event it sees is the connected one.
         BTA_BusAppDeregister(kApp);
         bafake::Pump();
         t->OpcClosed();
         bafake::Advance(BTA_BUSAPP_DISC_OPS_MS);
         t->OpsClosed();
       },
       BTA_BUSAPP_IDLE_ST, {BTA_BUSAPP_CONNECTED_EVT}},
      {"deregistered while searching",
       [](Busapp* t) {
         t->StartActive();
         BTA_BusAppDeregister(kApp);
         bafake::Pump();
       },
       BTA_BUSAPP_IDLE_ST, {BTA_BUSAPP_SEARCH_START_EVT}},
      {"the framework disables the module",
       [](Busapp* t) {
         t->ToW4ConnAsInitiator();
         // The idle state is set without a close event. Disabling can thus give the client back at
         // once, without the wait that a client still connecting needs.
         bafake::g_opc = 1;  // the client's connection had failed already
         bta_busapp_disable();
       },
       BTA_BUSAPP_IDLE_ST, {BTA_BUSAPP_CONNECTING_EVT}},
  };
  for (const Path& p : paths) {
    SCOPED_TRACE(p.what);
    TearDown();
    SetUp();
    p.run(this);
    // Guards the iterator arithmetic below: with fewer events than the tail has, the start would
    // lie before the beginning of the list.
    ASSERT_GE(g_ev.size(), p.tail.size());
    const std::vector<uint8_t> ev = events();
    EXPECT_EQ(std::vector<uint8_t>(ev.end() - static_cast<long>(p.tail.size()), ev.end()), p.tail);
    ExpectRestored(p.end_state);
  }
}

// The client is still connecting when the module is disabled, so it can't be handed over yet. The
// module's callback has to stay in place and do the restore when the close arrives, although the
// module is already disabled.
TEST_F(Busapp, AClientStillClosingIsGivenBackWhenItHasClosed) {
  ASSERT_NO_FATAL_FAILURE(ToW4ConnAsInitiator());
  BTA_BusAppDeregister(kApp);
  bafake::Pump();
  EXPECT_TRUE(called("opc close"));
  // The framework disables the module before the client reports closed.
  bta_busapp_disable();
  EXPECT_FALSE(called("opc enable app 6 restore"));
  OpcClosed();
  EXPECT_TRUE(called("opc enable app 6 restore"));
  EXPECT_EQ(bafake::g_opc_cb, &orig_opc);
}

// A pushed object is allowed under the root if its name is a plain file name. A name with a slash
// or backslash is refused and not cut down to its last part, and so are "..", an empty name and
// any pull in this table.
TEST_F(Busapp, AReceivedObjectLandsUnderItsBaseNameInTheRoot) {
  ASSERT_NO_FATAL_FAILURE(StartActive());
  struct Case {
    const char* name;
    tBTA_OP_OPER oper;
    int access;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"x.jpg", BTA_OP_OPER_PUSH, BTA_OP_ACCESS_ALLOW, "/sdcard/zorbe/x.jpg"},
      {"../x.jpg", BTA_OP_OPER_PUSH, BTA_OP_ACCESS_FORBID, ""},
      {"a/b.jpg", BTA_OP_OPER_PUSH, BTA_OP_ACCESS_FORBID, ""},
      {"a\\b.jpg", BTA_OP_OPER_PUSH, BTA_OP_ACCESS_FORBID, ""},
      {"..", BTA_OP_OPER_PUSH, BTA_OP_ACCESS_FORBID, ""},
      {"", BTA_OP_OPER_PUSH, BTA_OP_ACCESS_FORBID, ""},
      {"card.vcf", BTA_OP_OPER_PULL, BTA_OP_ACCESS_FORBID, ""},
  };
  for (const Case& c : cases) {
    tBTA_OPS_ACCESS a{};
    a.p_name = c.name;
    a.oper = c.oper;
    tBTA_OPS d{};
    d.p_access = &a;
    // Clears the answer of the row before. Nothing is pumped after the event, so the module has to
    // answer from inside the callback.
    bafake::g_access = -1;
    bafake::g_ops_cb(BTA_OPS_ACCESS_EVT, &d);
    EXPECT_EQ(bafake::g_access, c.access) << c.name;
    EXPECT_EQ(bafake::g_access_path, c.path) << c.name;
  }
  // A root ending with "/" gives the same path.
  BTA_BusAppDeregister(kApp);
  bafake::Pump();
  ASSERT_EQ(BTA_BusAppRegister(kApp, cback, kName, "/sdcard/zorbe/", 0), 0);
  // The second registration is refused with 1, and the first one keeps working, as the search and
  // the push below show.
  ASSERT_EQ(BTA_BusAppRegister(kApp, cback, kName, "/sdcard/zorbe/", 0), 1) << "a second registration";
  // Drops the events of the first registration, because StartActive expects the start event to be
  // the only one.
  g_ev.clear();
  ASSERT_NO_FATAL_FAILURE(StartActive());
  tBTA_OPS_ACCESS a{};
  a.p_name = "x.jpg";
  a.oper = BTA_OP_OPER_PUSH;
  tBTA_OPS d{};
  d.p_access = &a;
  bafake::g_ops_cb(BTA_OPS_ACCESS_EVT, &d);
  EXPECT_EQ(bafake::g_access_path, "/sdcard/zorbe/x.jpg");
}

}  // namespace
