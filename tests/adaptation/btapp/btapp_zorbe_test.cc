// The quick-transfer adaptation over the real peer finder (the modules
// around it played): the framework's requests, and the exact layouts of the
// four event messages the finder's callback events become.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptation/btapp/btapp_zorbe.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "profiles/dm/bta_dm_link.h"
#include "tests/profiles/busapp/busapp_fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;
// One message captured from the code under test. The payload is copied, so it can be checked after
// the sender's buffer is gone.
struct Sent {
  uint16_t id;
  Bytes p;
};
std::vector<Sent> g_sent;

}  // namespace

int HVP_IF_ServerInit() { return 0; }
// The handle given back is the subsystem number itself. Both callbacks are dropped, so nothing
// arrives through them and the fixture calls btapp_zorbe_on_rx_ctrl directly.
int HVP_IF_RegisterSubSystem(int* p_handle, int sub, tHVPIF_DATA_CBACK*, tHVPIF_CTRL_CBACK*) {
  EXPECT_EQ(sub, SUB_ZORBE);
  *p_handle = SUB_ZORBE;
  return 0;
}
int HVP_IF_CtrlSend(int, int sub, uint16_t id, const uint8_t* p, int len) {
  EXPECT_EQ(sub, SUB_ZORBE);
  // A null payload becomes an empty vector, which is how the tests recognise an event without
  // parameters, whatever length came with it.
  g_sent.push_back({id, p != nullptr ? Bytes(p, p + len) : Bytes{}});
  return 0;
}

namespace {

// Comparing the whole id sequence checks order and count together, so an extra or repeated event
// fails as well as a missing one.
std::vector<uint16_t> ids() {
  std::vector<uint16_t> v;
  for (const Sent& s : g_sent) v.push_back(s.id);
  return v;
}

// Least significant byte first: 20000 is 0x4E20 and becomes 20 4E 00 00.
Bytes u32le(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The record of 0x1224 as the framework reads it.
Bytes status_rec(uint32_t done, uint32_t size, uint8_t kind, uint8_t status, const std::string& path, size_t len) {
  // The counts take bytes 0 to 7, the kind byte 8, the status byte 9, and the path starts at byte
  // 10.
  Bytes r = u32le(done);
  const Bytes s = u32le(size);
  r.insert(r.end(), s.begin(), s.end());
  r.push_back(kind);
  r.push_back(status);
  r.insert(r.end(), path.begin(), path.end());
  // Zeros fill the record to its full length, which also ends the path. 266 is 10 bytes plus a
  // 256-byte path field; 11 is 10 bytes plus one zero for an empty path.
  r.resize(len, 0);
  return r;
}

TEST(ZorbeLayout, TheStatusRecordByKind) {
  struct Case {
    uint8_t kind;
    uint32_t done, size;
    uint8_t status;
    const char* path;
    Bytes want;
  };
  // Kinds 0 and 1 carry the counts. The others must send zeros even when counts are passed in, as
  // the 5, 5 rows show. Only kind 3 carries a path: kind 5 is given one and must still yield the
  // short 11-byte record.
  const std::vector<Case> cases = {
      {0, 1000, 1048576, 0, nullptr, status_rec(1000, 1048576, 0, 0, "", 266)},
      {1, 7, 9, 0, nullptr, status_rec(7, 9, 1, 0, "", 266)},
      {2, 5, 5, 3, nullptr, status_rec(0, 0, 2, 3, "", 11)},
      {3, 5, 5, 'x', "/sdcard/zorbe/x.jpg", status_rec(0, 0, 3, 'x', "/sdcard/zorbe/x.jpg", 266)},
      {4, 0, 0, 6, nullptr, status_rec(0, 0, 4, 6, "", 11)},
      {5, 0, 0, 1, "/ignored", status_rec(0, 0, 5, 1, "", 11)},
  };
  for (const Case& c : cases) {
    uint8_t out[HVPIF_ZORBE_STATUS_LONG_LEN];
    // The filler makes a byte the builder forgets to write differ from the zero padding expected.
    std::memset(out, 0xEE, sizeof out);
    const size_t n = btapp_zorbe_build_status(c.kind, c.done, c.size, c.status, c.path, out);
    EXPECT_EQ(Bytes(out, out + n), c.want) << "kind " << int(c.kind);
  }
  // A path of 300 characters is cut to 255 and its NUL.
  uint8_t out[HVPIF_ZORBE_STATUS_LONG_LEN];
  const std::string longp(300, 'p');
  // 10 header bytes, 255 characters and the NUL make 266, so the last 'p' is at index 264 and the
  // NUL at 265.
  ASSERT_EQ(btapp_zorbe_build_status(3, 0, 0, 'p', longp.c_str(), out), 266u);
  EXPECT_EQ(out[10 + 254], 'p');
  EXPECT_EQ(out[10 + 255], 0);

  const BD_ADDR a = {1, 2, 3, 4, 5, 6};
  uint8_t c[HVPIF_ZORBE_CONNECTED_LEN];
  // 254 is the 6 address bytes plus a name field of 248 bytes, zero filled after the name.
  ASSERT_EQ(btapp_zorbe_build_connected(a, "Phone B", c), 254u);
  Bytes want = {1, 2, 3, 4, 5, 6, 'P', 'h', 'o', 'n', 'e', ' ', 'B'};
  want.resize(254, 0);
  EXPECT_EQ(Bytes(c, c + 254), want);

  char path[256];
  EXPECT_TRUE(btapp_zorbe_rcvd_path("/sdcard/zorbe", "x.jpg", path, sizeof path));
  EXPECT_STREQ(path, "/sdcard/zorbe/x.jpg");
  EXPECT_TRUE(btapp_zorbe_rcvd_path("/sdcard/zorbe/", "x.jpg", path, sizeof path));
  EXPECT_STREQ(path, "/sdcard/zorbe/x.jpg");
  // 250 characters, a slash, "x.jpg" and the NUL need 257 bytes, one more than the buffer holds.
  // The result must then be refused and left empty.
  EXPECT_FALSE(btapp_zorbe_rcvd_path(std::string(250, 'r').c_str(), "x.jpg", path, sizeof path));
  EXPECT_STREQ(path, "") << "a cut path would name another file";
}

// These two do nothing. They stand for the callbacks registered before the finder takes over, and
// their addresses let a test see that the finder has put them back.
void orig_opc(tBTA_OPC_EVT, tBTA_OPC*) {}
void orig_ops(tBTA_OPS_EVT, tBTA_OPS*) {}

// Runs the adaptation and the finder against the busapp fakes, with each test starting from closed
// push modules that already have an owner. Requests go in through Req, module events through the
// fake callbacks, and results are read from g_sent.
class Zorbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static initialiser runs GKI_init once for the whole process, while the fakes and g_sent
    // are reset for each test.
    static bool once = [] {
      GKI_init();
      return true;
    }();
    (void)once;
    bafake::Reset();
    bafake::g_opc = 1;
    bafake::g_opc_cb = orig_opc;
    bafake::g_ops = 1;
    bafake::g_ops_cb = orig_ops;
    bafake::g_ops_name = "OBEX Object Push";
    g_sent.clear();
    btapp_zorbe_init();
    // The simulated peer has to present this same hash, both in its advertisement and in its
    // reply, for Connect to succeed.
    hash_ = bta_busapp_calculate_hash(BTAPP_ZORBE_APP_NAME);
  }
  void TearDown() override {
    // A test that stops at a failed assertion can leave the finder running, so it is shut down
    // while the fakes still hold the state it was using.
    if (bta_busapp_state() != 0) bta_busapp_disable();
    bafake::Reset();
  }
  void Req(uint16_t id, const Bytes& p = {}) {
    // An empty parameter list is passed as a null pointer with length 0. The pump follows at once,
    // so callers can look at g_sent right after Req.
    btapp_zorbe_on_rx_ctrl(SUB_ZORBE, id, p.empty() ? nullptr : p.data(), static_cast<uint16_t>(p.size()));
    bafake::Pump();
  }
  // Takes the finder from ENABLE to state 7: search result, channel opened, hash exchange, then
  // both push modules open. A failed ASSERT only leaves this helper, so callers must wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Connect() {
    Req(HVPIF_ZORBE_ENABLE_REQ);
    ASSERT_EQ(ids(), (std::vector<uint16_t>{HVPIF_ZORBE_SEARCH_STARTED_EVT}));
    ASSERT_TRUE(g_sent[0].p.empty());
    // Each field starts with a length that counts its type byte: 8 is the type plus the 7
    // characters of "Phone B", and 9 is the type, 2 company bytes, 2 further bytes and the 4 hash
    // bytes. Company id and hash are least significant byte first.
    Bytes eir = {8, 0x09, 'P', 'h', 'o', 'n', 'e', ' ', 'B', 9, 0xFF,
                 static_cast<uint8_t>(bta_dm_eir_company_id), static_cast<uint8_t>(bta_dm_eir_company_id >> 8), 0, 4,
                 static_cast<uint8_t>(hash_), static_cast<uint8_t>(hash_ >> 8), static_cast<uint8_t>(hash_ >> 16),
                 static_cast<uint8_t>(hash_ >> 24)};
    // A zero length byte ends the advertisement's field list, so the padding adds no fields.
    eir.resize(240, 0);
    tBTA_DM_SEARCH d{};
    const BD_ADDR peer = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    std::memcpy(d.inq_res.bd_addr, peer, 6);
    d.inq_res.p_eir = eir.data();
    bafake::g_search_cb(BTA_DM_INQ_RES_EVT, &d);
    bafake::Pump();
    // The newest channel in the fake is taken as the one the search result caused to be opened,
    // and its index serves as the handle.
    const uint16_t ini = static_cast<uint16_t>(bafake::g_chans.size() - 1);
    bafake::g_gap_cb(ini, GAP_EVT_CONN_OPENED);
    bafake::Pump();
    // The hash message carries the application data "BT Zorbe" widened.
    ASSERT_EQ(bafake::g_chans[ini].tx.size(), 1u);
    const Bytes& m = bafake::g_chans[ini].tx[0];
    // 13 bytes precede the application data, whose 8 characters take two bytes each: 13 + 16 = 29.
    ASSERT_EQ(m.size(), 29u);
    EXPECT_EQ(Bytes(m.begin() + 13, m.end()),
              (Bytes{'B', 0, 'T', 0, ' ', 0, 'Z', 0, 'o', 0, 'r', 0, 'b', 0, 'e', 0}));
    // The hash goes most significant byte first here, the reverse of its order in the
    // advertisement. The 7 matches the number of bytes after it and the 4 the number of hash
    // bytes.
    bafake::g_chans[ini].rx.push_back({0x80, 0, 7, 6, 0, 4, static_cast<uint8_t>(hash_ >> 24),
                                       static_cast<uint8_t>(hash_ >> 16), static_cast<uint8_t>(hash_ >> 8),
                                       static_cast<uint8_t>(hash_)});
    bafake::g_gap_cb(ini, GAP_EVT_CONN_DATA_AVAIL);
    bafake::Pump();
    // Each module's state is changed before its event is delivered, so a callback that looks at
    // the state finds it agreeing with the event.
    bafake::g_opc = 3;
    bafake::g_opc_cb(BTA_OPC_OPEN_EVT, nullptr);
    tBTA_OPS o{};
    bafake::g_ops = 3;
    bafake::g_ops_cb(BTA_OPS_OPEN_EVT, &o);
    bafake::Pump();
    ASSERT_EQ(bta_busapp_state(), 7);
  }
  uint32_t hash_ = 0;
};

TEST_F(Zorbe, EveryEventMessageInItsLayout) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_EQ(g_sent.back().id, HVPIF_ZORBE_CONNECTED_EVT);
  // The name differs from the "Phone B" in the advertisement, so a match shows which of the two
  // sources was used.
  Bytes want = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 'p', 'e', 'e', 'r', ' ', 'p', 'h', 'o', 'n', 'e'};
  want.resize(254, 0);
  EXPECT_EQ(g_sent.back().p, want) << "the device manager's name of the peer";

  // SEND without parameters does nothing; with a path it pushes the file.
  Req(HVPIF_ZORBE_SEND_REQ);
  EXPECT_FALSE(bafake::called("opc push 255 "));
  const std::string path = "/sdcard/DCIM/a.jpg";
  Bytes p(path.begin(), path.end());
  p.push_back(0);
  p.push_back('z');  // nothing after the NUL counts
  Req(HVPIF_ZORBE_SEND_REQ, p);
  EXPECT_TRUE(bafake::called("opc push 255 /sdcard/DCIM/a.jpg"));

  g_sent.clear();
  struct Step {
    std::function<void()> run;
    Bytes want;
  };
  // The event data is taken by value, so the callback gets a pointer to a writable copy that lives
  // for the whole call.
  auto opc = [](tBTA_OPC_EVT e, tBTA_OPC d) { bafake::g_opc_cb(e, &d); };
  auto ops = [](tBTA_OPS_EVT e, tBTA_OPS d) { bafake::g_ops_cb(e, &d); };
  // The steps share one connection and their order counts. Sent progress adds up: two events of
  // 8000 each report 8000 and then 16000 of 20000. Byte 9 holds the push status, the switch state
  // or, for the received x.jpg, the 'x'.
  const std::vector<Step> steps = {
      {[&] { tBTA_OPC d{}; d.prog = {20000, 8000, 1}; opc(BTA_OPC_PROGRESS_EVT, d); },
       status_rec(8000, 20000, 0, 0, "", 266)},
      {[&] { tBTA_OPC d{}; d.prog = {20000, 8000, 1}; opc(BTA_OPC_PROGRESS_EVT, d); },
       status_rec(16000, 20000, 0, 0, "", 266)},
      {[&] { tBTA_OPC d{}; d.amp_state = 6; opc(BTA_OPC_AMP_SWITCH_EVT, d); }, status_rec(0, 0, 4, 6, "", 11)},
      {[&] { tBTA_OPC d{}; d.object = {"a.jpg", 0}; opc(BTA_OPC_OBJECT_PUSHED_EVT, d); },
       status_rec(0, 0, 2, 0, "", 11)},
      {[&] { tBTA_OPC d{}; d.object = {"a.jpg", 3}; opc(BTA_OPC_OBJECT_PUSHED_EVT, d); },
       status_rec(0, 0, 2, 3, "", 11)},
      {[&] { tBTA_OPS d{}; d.prog = {300, 300, 1}; ops(BTA_OPS_PROGRESS_EVT, d); },
       status_rec(300, 300, 1, 0, "", 266)},
      {[&] { tBTA_OPS d{}; d.amp_state = 1; ops(BTA_OPS_AMP_SWITCH_EVT, d); }, status_rec(0, 0, 5, 1, "", 11)},
      {[&] { tBTA_OPS d{}; d.object = {"x.jpg", 0}; ops(BTA_OPS_OBJECT_EVT, d); },
       status_rec(0, 0, 3, 'x', "/data/data/com.quillmor.bt.app.opp/x.jpg", 266)},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    // Clearing before each step lets the check below demand exactly one message from it.
    g_sent.clear();
    steps[i].run();
    ASSERT_EQ(ids(), (std::vector<uint16_t>{HVPIF_ZORBE_TXRX_STATUS_EVT})) << "step " << i;
    EXPECT_EQ(g_sent[0].p, steps[i].want) << "step " << i;
  }

  // The peer leaves: FINISHED, and the finder is deregistered.
  g_sent.clear();
  // The server side closes first and the client side second. FINISHED is expected once over the
  // two, not once for each.
  bafake::g_ops = 1;
  tBTA_OPS d{};
  bafake::g_ops_cb(BTA_OPS_CLOSE_EVT, &d);
  bafake::Pump();
  bafake::g_opc = 1;
  tBTA_OPC_STATUS st = 0;
  tBTA_OPC c{};
  // The event carries a pointer to the status, so st has to stay alive until the pump is done.
  c.p_status = &st;
  bafake::g_opc_cb(BTA_OPC_CLOSE_EVT, &c);
  bafake::Pump();
  EXPECT_EQ(ids(), (std::vector<uint16_t>{HVPIF_ZORBE_FINISHED_EVT}));
  EXPECT_EQ(bta_busapp_state(), 0);
  EXPECT_EQ(bafake::g_ops_cb, &orig_ops);
}

TEST_F(Zorbe, EnableTwiceNoPeerAndDisable) {
  Req(HVPIF_ZORBE_ENABLE_REQ);
  Req(HVPIF_ZORBE_ENABLE_REQ);
  EXPECT_EQ(ids(), (std::vector<uint16_t>{HVPIF_ZORBE_SEARCH_STARTED_EVT})) << "the second is refused, nothing sent";
  // No peer within the search: SEARCH_STARTED, then FINISHED.
  bafake::g_search_cb(BTA_DM_INQ_CMPL_EVT, nullptr);
  bafake::Pump();
  // g_sent was not cleared, so the list still starts with the event of the first ENABLE.
  EXPECT_EQ(ids(), (std::vector<uint16_t>{HVPIF_ZORBE_SEARCH_STARTED_EVT, HVPIF_ZORBE_FINISHED_EVT}));
  EXPECT_EQ(bta_busapp_state(), 0);
  EXPECT_EQ(bafake::g_ops_cb, &orig_ops);
  // DISABLE after ENABLE: FINISHED.
  g_sent.clear();
  // This also shows that a search which ended by itself leaves the finder ready to be enabled
  // again.
  Req(HVPIF_ZORBE_ENABLE_REQ);
  Req(HVPIF_ZORBE_DISABLE_REQ);
  EXPECT_EQ(ids(), (std::vector<uint16_t>{HVPIF_ZORBE_SEARCH_STARTED_EVT, HVPIF_ZORBE_FINISHED_EVT}));
  EXPECT_EQ(bta_busapp_state(), 0);
  Req(0x11B0);  // unknown: ignored
  // Still the two messages of the ENABLE and DISABLE above.
  EXPECT_EQ(g_sent.size(), 2u);
}

}  // namespace
