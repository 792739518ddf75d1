// The message access server module's instance life cycle: enable, start
// with its record and OBEX server, the start's failures, stop, disable, and
// requests that no session takes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "runtime/gki/gki.h"
#include "tests/profiles/mse/mse_fakes.h"
#include "tests/support/sbc_tools.h"

namespace {

// The part of an event that the tests compare. The callbacks reduce the event's data to these
// three values and g_ev keeps them in order, so one comparison checks both the number and the
// sequence of events.
struct Ev {
  tBTA_MSE_EVT evt;
  uint8_t status;
  uint8_t id;  // instance id or application id
};
std::vector<Ev> g_ev;
// The status is read through p->start for all events, which counts on the other members of
// tBTA_MSE keeping theirs in the same place. The id does not have that luck: close, enable and
// disable take it from their own member.
void cback(tBTA_MSE_EVT evt, tBTA_MSE* p) {
  Ev e{evt, p->start.status, p->start.mas_inst_id};
  if (evt == BTA_MSE_MA_CLOSE_EVT) e.id = p->ma_close.mas_inst_id;
  if (evt == BTA_MSE_ENABLE_EVT || evt == BTA_MSE_DISABLE_EVT) e.id = p->enable.app_id;
  g_ev.push_back(e);
}
std::vector<Ev> g_ev2;
// A second application callback. Enabling twice with different callbacks shows which of them gets
// the second answer, without mixing it into g_ev.
void cback2(tBTA_MSE_EVT evt, tBTA_MSE* p) { g_ev2.push_back({evt, p->enable.status, p->enable.app_id}); }

// Needed for EXPECT_EQ on single events and, through std::vector's own comparison, on whole lists
// of them.
bool operator==(const Ev& a, const Ev& b) { return a.evt == b.evt && a.status == b.status && a.id == b.id; }

// Runs the real module over the fakes. API calls only queue their work, so a test calls
// msefake::Pump before it looks at events or at the fakes' tables.
class Mse : public ::testing::Test {
 protected:
  // The order matters: the fakes and the event lists are emptied first, then the module's control
  // block is zeroed, and only then is the module enabled. Nothing of an earlier test can then show
  // up in the enable event checked below.
  void SetUp() override {
    static const bool once = [] {
      GKI_init();
      return true;
    }();
    (void)once;
    msefake::Reset();
    g_ev.clear();
    g_ev2.clear();
    memset(&bta_mse_cb, 0, sizeof bta_mse_cb);
    BTA_MseEnable(cback, 7);
    msefake::Pump();
    // Status 0 with the application id 7 given above. As an ASSERT it ends the set-up, and gtest
    // then skips the test body, so no test runs on a module that is not enabled.
    ASSERT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_ENABLE_EVT, 0, 7}}));
    g_ev.clear();
  }
  // Runs also after tests that have disabled the module themselves; the second disable then just
  // reports a failure.
  void TearDown() override {
    BTA_MseDisable();
    msefake::Pump();
  }
  // Drops the events collected so far and expects exactly one new one, the answer to this start. A
  // test that still needs earlier events must check them before calling this. Without an answer it
  // returns a zeroed Ev, which then fails the caller's comparison.
  Ev start(uint8_t id, uint8_t types = 0x0F) {
    g_ev.clear();
    BTA_MseStart(id, 0x01, "MAP SMS/MMS", "/data/msg", types);
    msefake::Pump();
    EXPECT_EQ(g_ev.size(), 1u);
    return g_ev.empty() ? Ev{} : g_ev.back();
  }
  // Nothing of any instance remains below the module.
  void expect_nothing_left() {
    EXPECT_TRUE(msefake::g_records.empty());
    EXPECT_TRUE(msefake::g_servers.empty());
    EXPECT_TRUE(msefake::g_scns.empty());
    EXPECT_EQ(msefake::g_uuids.count(0x1132), 0u);
    EXPECT_EQ(msefake::g_sec.count(44), 0u);
  }
};

// Follows one instance from start to stop: what the start puts into the fakes, how requests
// without a session are answered, and that the stop takes all of it away again.
TEST_F(Mse, AStartPublishesTheRecordAndTheServer) {
  EXPECT_EQ(start(3, 0x0A), (Ev{BTA_MSE_START_EVT, 0, 3}));
  ASSERT_EQ(msefake::g_records.size(), 1u);
  const msefake::Record& r = msefake::g_records.begin()->second;
  EXPECT_EQ(r.name, "MAP SMS/MMS");
  EXPECT_EQ(r.uuid, 0x1132);
  EXPECT_EQ(r.profile, 0x1134);
  EXPECT_EQ(r.version, 0x0100);
  // The id and the message types passed to BTA_MseStart end up as one-byte attributes of the
  // record. The types are given as 0x0A here, not the default, so that a fixed value would be
  // noticed.
  EXPECT_EQ(r.attrs.at(0x0315), std::vector<uint8_t>{3});
  EXPECT_EQ(r.attrs.at(0x0316), std::vector<uint8_t>{0x0A});
  ASSERT_EQ(msefake::g_servers.size(), 1u);
  const msefake::Server& s = msefake::g_servers.begin()->second;
  EXPECT_EQ(s.target, (std::vector<uint8_t>{0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C, 0x11, 0xDB, 0xB0, 0xDE, 0x08, 0x00,
                                            0x20, 0x0C, 0x9A, 0x66}));
  // Peers learn the channel from the record, so it must be the one that the server listens on.
  EXPECT_EQ(s.scn, r.scn);
  EXPECT_EQ(s.max_sessions, 4);
  EXPECT_EQ(s.mtu, 8065);
  EXPECT_EQ(msefake::g_sec.at(44), 0x37);
  EXPECT_EQ(msefake::g_uuids.count(0x1132), 1u);
  EXPECT_EQ(msefake::g_cod_service & 0x1000, 0x1000);

  // Requests of no session are answered, none left waiting.
  const tOBX_HANDLE h = msefake::g_servers.begin()->first;
  for (tOBX_EVT e : {OBX_GET_REQ_EVT, OBX_PUT_REQ_EVT, OBX_SETPATH_REQ_EVT}) {
    tOBX_EVT_PARAM param{};
    // Session 0x0901 was never connected. Each request brings a buffer of its own, and the test
    // does not free it: the module takes the packet over with the call.
    s.cback(0x0901, e, param, static_cast<BT_HDR*>(GKI_getbuf(64)));
  }
  tOBX_EVT_PARAM param{};
  param.conn.handle = static_cast<tOBX_HANDLE>(h + 1);  // another server's connect
  s.cback(0x0902, OBX_CONNECT_REQ_EVT, param, static_cast<BT_HDR*>(GKI_getbuf(64)));
  msefake::Pump();
  // The answers come in the order of the requests. The three operations of the unknown session are
  // bad requests, while the connect for another server's handle is refused as unavailable.
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{
                                {0x0901, OBX_RSP_BAD_REQUEST}, {0x0901, OBX_RSP_BAD_REQUEST},
                                {0x0901, OBX_RSP_BAD_REQUEST}, {0x0902, OBX_RSP_SERVICE_UNAVAILABLE}}));

  g_ev.clear();
  // Both stops are queued before the module runs. The first ends the instance with status 0; the
  // second then finds no instance 3 and gets status 1.
  BTA_MseStop(3);
  BTA_MseStop(3);
  msefake::Pump();
  EXPECT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_STOP_EVT, 0, 3}, {BTA_MSE_STOP_EVT, 1, 3}}));
  expect_nothing_left();
}

// Makes a start fail at each stage and checks that the earlier stages are undone. The second row
// is the awkward one: the fake reports an error but has already left a record, which must be
// removed all the same.
TEST_F(Mse, StartsThatCannotRunLeaveNothingBehind) {
  struct Case {
    const char* what;
    tGOEP_STATUS goep;
    bool goep_record;
    tOBX_STATUS obx;
    // 1 when the record cannot be made, 3 when the OBEX server cannot be started.
    uint8_t status;
  } cases[] = {
      {"record refused", GOEP_ERROR, false, OBX_SUCCESS, 1},
      {"record half made", GOEP_RESOURCES, true, OBX_SUCCESS, 1},
      {"server refused", GOEP_SUCCESS, false, OBX_NO_RESOURCES, 3},
  };
  for (const Case& c : cases) {
    msefake::g_goep_result = c.goep;
    msefake::g_goep_leaves_record = c.goep_record;
    msefake::g_start_result = c.obx;
    EXPECT_EQ(start(1), (Ev{BTA_MSE_START_EVT, c.status, 1})) << c.what;
    expect_nothing_left();
    // The slot and the id are free again.
    msefake::g_goep_result = GOEP_SUCCESS;
    msefake::g_start_result = OBX_SUCCESS;
    // The same id starts now, which it could not if the failed start had kept it: a second start
    // with an id in use gets status 9, as the next test shows.
    EXPECT_EQ(start(1), (Ev{BTA_MSE_START_EVT, 0, 1})) << c.what;
    g_ev.clear();
    BTA_MseStop(1);
    msefake::Pump();
    expect_nothing_left();
  }
}

// Fills the table of four instances and goes on from there to the limits: an id used twice, a
// fifth instance, a stop in the middle, closes of several kinds, a second enable and the disable.
TEST_F(Mse, FourInstancesWithTheirOwnIds) {
  EXPECT_EQ(start(0), (Ev{BTA_MSE_START_EVT, 0, 0}));
  EXPECT_EQ(start(0), (Ev{BTA_MSE_START_EVT, 9, 0}));  // id in use
  EXPECT_EQ(start(1), (Ev{BTA_MSE_START_EVT, 0, 1}));
  EXPECT_EQ(start(2), (Ev{BTA_MSE_START_EVT, 0, 2}));
  EXPECT_EQ(start(3), (Ev{BTA_MSE_START_EVT, 0, 3}));
  // The refused second start of id 0 took no slot, so ids 0 to 3 fill the table and id 4 is the
  // first to find none: status 3, not the 9 of a duplicate.
  EXPECT_EQ(start(4), (Ev{BTA_MSE_START_EVT, 3, 4}));  // a fifth
  EXPECT_EQ(msefake::g_records.size(), 4u);
  EXPECT_EQ(msefake::g_uuids.count(0x1132), 1u);
  // The UUID stays while any instance runs.
  g_ev.clear();
  BTA_MseStop(0);
  msefake::Pump();
  EXPECT_EQ(msefake::g_uuids.count(0x1132), 1u);
  EXPECT_EQ(start(0), (Ev{BTA_MSE_START_EVT, 0, 0}));
  g_ev.clear();
  // Three closes with different outcomes: a running instance without sessions succeeds, an unknown
  // instance fails, and so does a peer that is not connected to a running instance.
  BTA_MseClose(2);
  BTA_MseClose(9);
  const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
  BTA_MseMaClose(peer, 2);
  msefake::Pump();
  EXPECT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_MA_CLOSE_EVT, 0, 2}, {BTA_MSE_MA_CLOSE_EVT, 1, 9},
                                   {BTA_MSE_MA_CLOSE_EVT, 1, 2}}));
  // Enabling again leaves the running module alone.
  g_ev.clear();
  // The answer, status 1 with the id 8, goes to the new callback. The old callback stays in place,
  // as the events of the disable below arrive in g_ev.
  BTA_MseEnable(cback2, 8);
  msefake::Pump();
  EXPECT_EQ(g_ev2, std::vector<Ev>({{BTA_MSE_ENABLE_EVT, 1, 8}}));
  EXPECT_EQ(msefake::g_servers.size(), 4u);
  // Disable stops each instance, then reports.
  BTA_MseDisable();
  msefake::Pump();
  EXPECT_EQ(g_ev, std::vector<Ev>({{BTA_MSE_STOP_EVT, 0, 0}, {BTA_MSE_STOP_EVT, 0, 1}, {BTA_MSE_STOP_EVT, 0, 2},
                                   {BTA_MSE_STOP_EVT, 0, 3}, {BTA_MSE_DISABLE_EVT, 0, 7}}));
  expect_nothing_left();
  g_ev.clear();
  EXPECT_EQ(start(5), (Ev{BTA_MSE_START_EVT, 9, 5}));  // not enabled
  // Even now the answer reaches the first callback with the id 7: both outlive the disable.
  BTA_MseDisable();
  msefake::Pump();
  EXPECT_EQ(g_ev.back(), (Ev{BTA_MSE_DISABLE_EVT, 1, 7}));
}

// A received request packet: opcode, length, the opcode's fixed part and a
// Name header when the name is not null.
BT_HDR* request(tOBX_EVT evt, uint8_t opcode, std::vector<uint8_t> fixed, const char* name,
                const std::vector<uint8_t>& more = {}) {
  // The two zeros hold the place of the packet length, which is known only once all headers are
  // in.
  std::vector<uint8_t> b = {opcode, 0, 0};
  b.insert(b.end(), fixed.begin(), fixed.end());
  b.insert(b.end(), more.begin(), more.end());
  if (name != nullptr) {
    // The name is sent as two bytes per character with a terminating zero character. "msg" gives
    // (3 + 1) * 2 + 3 = 11 bytes. An empty name still makes a header, of 5 bytes, which differs
    // from a null name that makes none.
    const size_t n = (strlen(name) + 1) * 2 + 3;
    b.insert(b.end(), {0x01, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    // The terminator is written before the test for the end, so the loop leaves only after the
    // zero character is in the packet.
    for (const char* c = name;; ++c) {
      b.insert(b.end(), {0, static_cast<uint8_t>(*c)});
      if (*c == '\0') break;
    }
  }
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(b.size());
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(sizeof(BT_HDR) + b.size())));
  p->event = evt;
  p->offset = 0;
  p->len = static_cast<uint16_t>(b.size());
  p->layer_specific = 0;
  // With an offset of 0 the packet starts directly behind the BT_HDR.
  memcpy(p + 1, b.data(), b.size());
  return p;
}

// One question of the module to the application, whether a session may do an operation. The module
// waits for the answer, so a test records the question here and then calls BTA_MseAccessRsp.
struct Access {
  uint16_t sess;
  tBTA_MSE_OPER oper;
  std::string path;
};
std::vector<Access> g_access;
std::vector<std::string> g_folders;
// Keeps the questions apart from the plain events, which go on to cback. A test can thus check
// that nothing was asked without looking through g_ev. A question without a path is recorded with
// an empty one.
void access_cback(tBTA_MSE_EVT evt, tBTA_MSE* p) {
  if (evt == BTA_MSE_ACCESS_EVT) {
    g_access.push_back({p->access.mas_session_id, p->access.oper, p->access.p_path ? p->access.p_path : ""});
  } else {
    cback(evt, p);
  }
}
// Notes each folder the module reports as set, so that a test can compare the list with the
// changes it allowed.
void co_set_folder(uint16_t, const char* p_path, uint8_t) { g_folders.push_back(p_path); }

// The test application's folders: path -> entries (name, attribute bits).
std::map<std::string, std::vector<std::pair<std::string, uint8_t>>> g_tree;
// The position in the listing, kept between calls because the module asks for one entry at a time.
// A call with first set starts over.
size_t g_next_entry = 0;
bool g_hold = false;  // keep the next answer back
uint8_t g_fail_status = 0;  // non-zero: answer with it
// What a late answer needs: the session and the event code of the call-out that was kept back. It
// holds one call-out, so a test that holds two must copy the first.
struct Held {
  uint16_t sess;
  uint16_t evt;
} g_held{};
// Plays the application's side of a folder listing. It fills in one entry and then answers through
// the call-in, with EOL once the entries are used up. A failure set in g_fail_status wins over
// both.
void co_get_folder_entry(uint16_t sess, const char* p_path, BOOLEAN first, tBTA_MSE_CO_FOLDER_ENTRY* p_e,
                         uint16_t evt, uint8_t) {
  if (first) g_next_entry = 0;
  // operator[] creates an empty list for a path the test has not set, so an unknown folder reads
  // as an empty one.
  const auto& entries = g_tree[p_path];
  tBTA_MA_STATUS st = BTA_MA_STATUS_EOL;
  if (g_fail_status != 0) {
    st = g_fail_status;
  } else if (g_next_entry < entries.size()) {
    // The buffer is taken to hold 256 characters and the zero. The longest name in the tests has
    // exactly 256 and comes through uncut.
    snprintf(p_e->p_name, 257, "%s", entries[g_next_entry].first.c_str());
    p_e->mode = entries[g_next_entry].second;
    ++g_next_entry;
    st = BTA_MA_STATUS_OK;
  }
  // The entry has been filled in by now; only the answer is kept back, and its status is dropped.
  // The test chooses the status when it makes the call-in. The flag clears itself, so just one
  // call-out is held.
  if (g_hold) {
    g_held = {sess, evt};
    g_hold = false;
    return;
  }
  bta_mse_ci_get_folder_entry(sess, st, evt);
}
struct StatusCall {
  uint8_t kind;  // 'r' read, 'd' delete
  std::vector<uint8_t> handle;
  uint8_t value;
};
std::vector<StatusCall> g_status_calls;
tBTA_MA_STATUS g_read_result = 0;
tBTA_MA_STATUS g_del_result = 0;
// Unlike co_read_status, which returns its result at once, a delete is answered by a call-in. It
// can therefore be held open to test what arrives meanwhile.
void co_delete(uint16_t sess, const tBTA_MA_MSG_HANDLE h, uint8_t v, uint16_t evt, uint8_t) {
  g_status_calls.push_back({'d', std::vector<uint8_t>(h, h + 8), v});
  if (g_hold) {
    g_held = {sess, evt};
    g_hold = false;
    return;
  }
  bta_mse_ci_set_msg_delete_status(sess, g_del_result, evt);
}
tBTA_MA_STATUS co_read_status(uint16_t, const tBTA_MA_MSG_HANDLE h, uint8_t v, uint8_t) {
  g_status_calls.push_back({'r', std::vector<uint8_t>(h, h + 8), v});
  return g_read_result;
}
// One piece of a pushed message. The bytes are copied out during the call, since the module's
// buffer need not outlive it.
struct PushCall {
  std::string folder;
  uint8_t charset;
  std::string bytes;
  bool first, last;
};
std::vector<PushCall> g_push_calls;
tBTA_MA_STATUS g_push_result = 0;
tBTA_MA_MSG_HANDLE g_new_handle = {0, 0, 0, 0, 0, 0, 0x01, 0x2A};
// Passes last back in the call-in together with the handle of the stored message. The handle goes
// along with every piece, though the tests read it from the final answer.
void co_push(uint16_t sess, const tBTA_MSE_PUSH_MSG_PARAM* p, uint16_t len, const uint8_t* buf, BOOLEAN first,
             BOOLEAN last, uint16_t evt, uint8_t) {
  g_push_calls.push_back({p->p_folder, p->charset, std::string(reinterpret_cast<const char*>(buf), len),
                          first != 0, last != 0});
  if (g_hold) {
    g_held = {sess, evt};
    g_hold = false;
    return;
  }
  bta_mse_ci_push_msg(sess, g_push_result, last, g_new_handle, evt);
}
std::string g_msg_text;
size_t g_msg_pos = 0;
std::vector<tBTA_MSE_GET_MSG_PARAM> g_get_calls;
tBTA_MA_STATUS g_get_result = 0;
int g_get_lie = 0;  // added to the byte count the call-in reports
// Hands out g_msg_text in pieces of at most room bytes and marks the last piece when nothing is
// left. With g_get_lie set, the reported count is larger than what was copied, while the copying
// itself stays inside the room.
void co_get_msg(uint16_t sess, const tBTA_MSE_GET_MSG_PARAM* p, BOOLEAN first, uint16_t room, uint8_t* buf,
                uint16_t evt, uint8_t) {
  g_get_calls.push_back(*p);
  if (first) g_msg_pos = 0;
  const size_t n = std::min<size_t>(room, g_msg_text.size() - g_msg_pos);
  memcpy(buf, g_msg_text.data() + g_msg_pos, n);
  g_msg_pos += n;
  const uint8_t last = g_msg_pos == g_msg_text.size() ? 1 : 0;
  bta_mse_ci_get_msg(sess, g_get_result, static_cast<uint16_t>(n + g_get_lie), last, last, evt);
}
std::vector<tBTA_MSE_MSG_LISTING_ENTRY> g_ml;  // the listing the application gives
size_t g_ml_next = 0;
tBTA_MSE_MSG_LIST_FILTER_PARAM g_filter{};
std::string g_ml_folder;
tBTA_MA_STATUS g_ml_entry_result = 0;
// The first of the two listing call-outs. It records the filter and the folder as the module
// passes them, which lets the test check how the request's parameters were read.
void co_ml_info(uint16_t sess, const char* folder, const tBTA_MSE_MSG_LIST_FILTER_PARAM* f,
                tBTA_MSE_MSG_LIST_INFO* p_info, uint16_t evt, uint8_t) {
  g_filter = *f;
  g_ml_folder = folder;
  p_info->msg_list_size = static_cast<uint16_t>(g_ml.size());
  p_info->new_msg = 1;
  // Fifteen characters without the terminating zero; the length is handed over beside them.
  memcpy(p_info->mse_time, "20261228T030000", 15);
  p_info->mse_time_len = 15;
  bta_mse_ci_get_msg_list_info(sess, BTA_MA_STATUS_OK, evt);
}
void co_ml_entry(uint16_t sess, const char*, const tBTA_MSE_MSG_LIST_FILTER_PARAM* f, BOOLEAN first,
                 tBTA_MSE_MSG_LISTING_ENTRY* p_e, uint16_t evt, uint8_t) {
  if (first) g_ml_next = 0;
  if (g_ml_entry_result != 0) {
    bta_mse_ci_get_msg_list_entry(sess, g_ml_entry_result, evt);
    return;
  }
  // The application side respects the maximum count itself and reports the end there, even if more
  // entries exist. The module's part is only to ask until EOL.
  if (g_ml_next >= g_ml.size() || g_ml_next >= f->max_list_cnt) {
    bta_mse_ci_get_msg_list_entry(sess, BTA_MA_STATUS_EOL, evt);
    return;
  }
  *p_e = g_ml[g_ml_next++];
  // The mask of the request is copied into the entry, where it decides which attributes the module
  // writes.
  p_e->parameter_mask = f->parameter_mask;
  bta_mse_ci_get_msg_list_entry(sess, BTA_MA_STATUS_OK, evt);
}
int g_inbox_updates = 0;
void co_update_inbox(uint16_t, uint8_t) { ++g_inbox_updates; }
// The members are given by position, so this order must follow the declaration of tBTA_MSE_CO_IF.
constexpr tBTA_MSE_CO_IF kCo = {co_set_folder, co_get_folder_entry, co_delete, co_read_status, co_ml_info,
                                co_ml_entry, co_get_msg, co_update_inbox, co_push};

// Makes entry number i recognisable in all of its texts, so that a lost or swapped entry shows.
// The number is also the low end of the handle: 300 gives 01 2C in the last two bytes.
tBTA_MSE_MSG_LISTING_ENTRY ml_entry(int i) {
  tBTA_MSE_MSG_LISTING_ENTRY e{};
  e.msg_handle[6] = static_cast<uint8_t>(i >> 8);
  e.msg_handle[7] = static_cast<uint8_t>(i);
  // A non-zero first byte makes the handle use its full 16 digits; entry 0 is written as
  // 1000000000000000.
  e.msg_handle[0] = 0x10;
  e.type = BTA_MA_MSG_TYPE_SMS_GSM;
  e.org_msg_size = static_cast<uint32_t>(100 + i);
  snprintf(e.subject, sizeof e.subject, "Tom & Jerry's \"<%d>\"", i);
  // The remainder keeps the seconds at two digits below 60, however large i gets.
  snprintf(e.date_time, sizeof e.date_time, "20261228T0300%02d", i % 60);
  snprintf(e.sender_name, sizeof e.sender_name, "O'Brien <%d>", i);
  snprintf(e.sender_addressing, sizeof e.sender_addressing, "+44%07d", i);
  return e;
}

// The bodies and application parameters of an answer's headers.
struct Parsed {
  std::string type;
  std::string name;
  std::string body;
  bool end = false;
  std::vector<uint8_t> app;
};
// Walks the headers by their lengths and collects the parts the tests look at. Body pieces are
// appended, so this also serves an answer with several; a repeated Application Parameters header
// replaces the one before.
Parsed parse_hdrs(const std::vector<uint8_t>& h) {
  Parsed out;
  size_t i = 0;
  while (i < h.size()) {
    const uint8_t id = h[i];
    // In OBEX the top two bits of the identifier tell how a header is coded: 00 and 01 carry a
    // two-byte length, 10 has a single byte of value, and 11 has four.
    if ((id & 0xC0) == 0x00 || (id & 0xC0) == 0x40) {
      if (i + 3 > h.size()) break;
      const size_t len = (h[i + 1] << 8) | h[i + 2];
      // A length below 3 could not cover the header's own first bytes, and zero would leave i
      // where it is for ever. A header that reaches past the end stops the walk too.
      if (len < 3 || i + len > h.size()) break;
      if (id == 0x48 || id == 0x49) {
        out.body.append(reinterpret_cast<const char*>(&h[i + 3]), len - 3);
        out.end = id == 0x49;
      }
      if (id == 0x4C) out.app.assign(h.begin() + i + 3, h.begin() + i + len);
      if (id == 0x42) out.type.assign(reinterpret_cast<const char*>(&h[i + 3]), len - 3);
      if (id == 0x01) {
        for (size_t k = i + 3; k + 1 < i + len; k += 2) {
          // Takes the low byte of each two-byte character and drops the terminator. This is enough
          // for the names used here, which are plain ASCII.
          if (h[k + 1] != 0) out.name += static_cast<char>(h[k + 1]);
        }
      }
      i += len;
    } else {
      // No length field here: identifier plus one byte, or identifier plus four.
      i += (id & 0xC0) == 0x80 ? 2 : 5;
    }
  }
  return out;
}

// Adds one started instance and an application that answers call-outs. connect, event and put_evt
// play the OBEX layer: they call the server's callback as it would and then pump the module, so
// that on return the reaction is complete unless the application still owes an answer.
class MseSession : public Mse {
 protected:
  void SetUp() override {
    // Has to come first, as it zeroes the control block and enables the module with cback. The
    // callback is exchanged directly afterwards, so the tests also see the access questions.
    Mse::SetUp();
    bta_mse_cb.p_cback = access_cback;
    bta_mse_co_install(&kCo);
    g_access.clear();
    g_folders.clear();
    g_tree.clear();
    g_hold = false;
    g_fail_status = 0;
    g_status_calls.clear();
    g_push_calls.clear();
    g_push_result = 0;
    g_get_calls.clear();
    g_get_result = 0;
    g_ml.clear();
    g_ml_entry_result = 0;
    g_inbox_updates = 0;
    g_get_lie = 0;
    g_read_result = 0;
    g_del_result = 0;
    // The event of this start stays in g_ev. Tests that count events must allow for it or clear
    // the list.
    ASSERT_EQ(start(1), (Ev{BTA_MSE_START_EVT, 0, 1}));
    server_ = msefake::g_servers.begin()->first;
    cback_ = msefake::g_servers.begin()->second.cback;
  }
  void TearDown() override {
    // Removes the application's call-outs before the base class disables the module.
    bta_mse_co_install(nullptr);
    Mse::TearDown();
  }
  void connect(tOBX_HANDLE sess, uint8_t peer = 0) {
    tOBX_EVT_PARAM param{};
    param.conn.handle = static_cast<tOBX_HANDLE>(server_ & 0xFF);
    param.conn.mtu = 1000;
    // Unless told otherwise the peer is the low byte of the session handle: 0x0101 and 0x0201
    // belong to the same peer 1, 0x0102 to peer 2.
    param.conn.peer_addr[5] = peer != 0 ? peer : static_cast<uint8_t>(sess);
    // Tells the fake that the transport is up. Tests erase the handle again before they send the
    // close indication.
    msefake::g_connected.insert(sess);
    cback_(sess, OBX_CONNECT_REQ_EVT, param, request(OBX_CONNECT_REQ_EVT, 0x80, {0x10, 0, 0x1F, 0x40}, nullptr));
    msefake::Pump();
  }
  void event(tOBX_HANDLE sess, tOBX_EVT e, BT_HDR* p, uint8_t flag = 0) {
    tOBX_EVT_PARAM param{};
    param.sp.flag = flag;
    cback_(sess, e, param, p);
    msefake::Pump();
  }
  // Sets the final flag in the event's parameters, which event leaves alone. Tests whose outcome
  // depends on that flag have to send their PUT through this.
  void put_evt(tOBX_HANDLE sess, BT_HDR* p, bool final) {
    tOBX_EVT_PARAM param{};
    param.put.final = final ? 1 : 0;
    cback_(sess, OBX_PUT_REQ_EVT, param, p);
    msefake::Pump();
  }
  // The flags go both into the packet and into the event's parameters.
  void setpath(tOBX_HANDLE sess, uint8_t flags, const char* name) {
    event(sess, OBX_SETPATH_REQ_EVT, request(OBX_SETPATH_REQ_EVT, 0x85, {flags, 0}, name), flags);
  }
  uint8_t last_rsp() { return msefake::g_rsp.empty() ? 0 : msefake::g_rsp.back().second; }
  // A folder-listing GET, with the listing parameters given.
  void get_listing(tOBX_HANDLE sess, int max_count = -1, int offset = -1) {
    // The length is 25: three bytes of header, 21 characters and the terminating zero, which is
    // why 22 bytes of the text are copied.
    std::vector<uint8_t> h = {0x42, 0, 25};
    const char* type = "x-obex/folder-listing";
    h.insert(h.end(), type, type + 22);
    std::vector<uint8_t> ap;
    // A negative value leaves the parameter out, which is not the same as sending zero: a count of
    // 0 asks for the number of folders.
    if (max_count >= 0) ap.insert(ap.end(), {0x01, 2, static_cast<uint8_t>(max_count >> 8), static_cast<uint8_t>(max_count)});
    if (offset >= 0) ap.insert(ap.end(), {0x02, 2, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)});
    if (!ap.empty()) {
      h.insert(h.end(), {0x4C, 0, static_cast<uint8_t>(3 + ap.size())});
      h.insert(h.end(), ap.begin(), ap.end());
    }
    event(sess, OBX_GET_REQ_EVT, request(OBX_GET_REQ_EVT, 0x83, {}, nullptr, h));
  }
  // GETs until the listing ends: its whole body, the answers' codes.
  std::string whole_listing(tOBX_HANDLE sess, std::vector<uint8_t>* codes, int max_count = -1, int offset = -1) {
    // The answers are cleared before the request, because rest_of_get gathers everything received
    // since then. The codes are appended to the caller's vector, so the caller clears that one.
    msefake::g_rsp.clear();
    msefake::g_rsp_hdrs.clear();
    get_listing(sess, max_count, offset);
    return rest_of_get(sess, codes, 200);
  }
  // GETs while the answer is Continue (at most `most`), then the body of
  // every answer since g_rsp was cleared and their codes.
  std::string rest_of_get(tOBX_HANDLE sess, std::vector<uint8_t>* codes, int most) {
    // The limit keeps a listing that would go on for ever from hanging the test; its last code is
    // then still Continue and fails the caller's check.
    for (int n = 0; n < most && last_rsp() == OBX_RSP_CONTINUE; ++n) {
      event(sess, OBX_GET_REQ_EVT, request(OBX_GET_REQ_EVT, 0x83, {}, nullptr));
    }
    std::string body;
    for (size_t i = 0; i < msefake::g_rsp.size(); ++i) {
      codes->push_back(msefake::g_rsp[i].second);
      body += parse_hdrs(msefake::g_rsp_hdrs[i]).body;
    }
    return body;
  }
  tOBX_HANDLE server_ = 0;
  tOBX_SR_CBACK cback_ = nullptr;
};

// One session from connect to close. The SetPath steps build on each other, as each starts in the
// folder that the last allowed step left.
TEST_F(MseSession, ConnectSetPathAndClose) {
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  EXPECT_EQ(msefake::g_rsp.back(), (std::pair<tOBX_HANDLE, uint8_t>{sess, OBX_RSP_OK}));
  // The start from the set-up and the open of this session.
  ASSERT_EQ(g_ev.size(), 2u);
  EXPECT_EQ(g_ev.back().evt, BTA_MSE_MA_OPEN_EVT);

  struct Step {
    const char* what;
    uint8_t flags;
    const char* name;
    // Three kinds of step: refused or trivially true without a question, asked and allowed, asked
    // and forbidden.
    int answer;       // -1: no access question, the SetPath is answered at once with `rsp`
    uint8_t rsp;
    const char* asked;  // the path the question carries
  } steps[] = {
      {"flags 0", 0, nullptr, -1, OBX_RSP_BAD_REQUEST, ""},
      {"root at the root", 2, nullptr, -1, OBX_RSP_OK, ""},
      {"up from the root", 3, nullptr, -1, OBX_RSP_NOT_FOUND, ""},
      {"down, allowed", 2, "telecom", 0, OBX_RSP_OK, "/data/msg/telecom"},
      {"down, forbidden", 2, "msg", 1, OBX_RSP_UNAUTHORIZED, "/data/msg/telecom/msg"},
      {"down, allowed", 2, "msg", 0, OBX_RSP_OK, "/data/msg/telecom/msg"},
      {"a name that climbs", 2, "..", -1, OBX_RSP_BAD_REQUEST, ""},
      {"a name that is a path", 2, "inbox/../../..", -1, OBX_RSP_BAD_REQUEST, ""},
      {"a name with a backslash", 2, "a\\b", -1, OBX_RSP_BAD_REQUEST, ""},
      {"up then down", 3, "inbox", 0, OBX_RSP_OK, "/data/msg/telecom/inbox"},
      {"up", 3, nullptr, 0, OBX_RSP_OK, "/data/msg/telecom"},
      {"to the root", 2, "", 0, OBX_RSP_OK, "/data/msg"},
  };
  std::vector<std::string> set;
  for (const Step& st : steps) {
    g_access.clear();
    setpath(sess, st.flags, st.name);
    // Steps that change nothing or carry an unusable name must be settled without troubling the
    // application.
    if (st.answer < 0) {
      EXPECT_TRUE(g_access.empty()) << st.what;
      EXPECT_EQ(last_rsp(), st.rsp) << st.what;
      continue;
    }
    ASSERT_EQ(g_access.size(), 1u) << st.what;
    EXPECT_EQ(g_access[0].oper, BTA_MSE_OPER_SETPATH) << st.what;
    EXPECT_EQ(g_access[0].path, st.asked) << st.what;
    // Cleared before the answer is given, so that the code read below can only be a response to
    // that answer; last_rsp gives 0 if there is none.
    msefake::g_rsp.clear();
    BTA_MseAccessRsp(sess, BTA_MSE_OPER_SETPATH, static_cast<uint8_t>(st.answer), nullptr);
    msefake::Pump();
    EXPECT_EQ(last_rsp(), st.rsp) << st.what;
    // Only allowed steps may reach the folder call-out. The forbidden "msg" leaves the session in
    // telecom, which the next step proves by asking for the same path again.
    if (st.answer == 0) set.push_back(st.asked);
  }
  EXPECT_EQ(g_folders, set);
  // An answer for no running question does nothing.
  msefake::g_rsp.clear();
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_SETPATH, 0, nullptr);
  msefake::Pump();
  EXPECT_TRUE(msefake::g_rsp.empty());

  // A GET of no type and an ABORT of nothing are answered, not left waiting.
  event(sess, OBX_GET_REQ_EVT, request(OBX_GET_REQ_EVT, 0x83, {}, nullptr));
  EXPECT_EQ(last_rsp(), OBX_RSP_BAD_REQUEST);
  event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
  EXPECT_EQ(last_rsp(), OBX_RSP_BAD_REQUEST);

  g_ev.clear();
  // The disconnect is answered, but the session counts as closed only with the close indication
  // that follows.
  event(sess, OBX_DISCONNECT_REQ_EVT, request(OBX_DISCONNECT_REQ_EVT, 0x81, {}, nullptr));
  EXPECT_EQ(msefake::g_rsp.back(), (std::pair<tOBX_HANDLE, uint8_t>{sess, OBX_RSP_OK}));
  msefake::g_connected.erase(sess);
  event(sess, OBX_CLOSE_IND_EVT, nullptr);
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0], (Ev{BTA_MSE_MA_CLOSE_EVT, 0, 1}));
  // The slot listens again.
  msefake::g_rsp.clear();
  connect(0x0102);
  EXPECT_EQ(msefake::g_rsp.back(), (std::pair<tOBX_HANDLE, uint8_t>{0x0102, OBX_RSP_OK}));
}

// Fills the four session slots and then stops the instance under them, with one access question
// still unanswered.
TEST_F(MseSession, FourSessionsThenAStopClosesThemAll) {
  for (tOBX_HANDLE sess : {0x0101, 0x0201, 0x0301, 0x0401}) connect(sess);
  EXPECT_EQ(msefake::g_rsp.size(), 4u);
  connect(0x0501);  // a fifth
  EXPECT_EQ(msefake::g_rsp.back(), (std::pair<tOBX_HANDLE, uint8_t>{0x0501, OBX_RSP_SERVICE_UNAVAILABLE}));
  msefake::g_connected.erase(0x0501);
  // One question left open when the stop comes.
  setpath(0x0201, 2, "telecom");
  ASSERT_EQ(g_access.size(), 1u);
  g_ev.clear();
  msefake::g_rsp.clear();
  BTA_MseStop(1);
  msefake::Pump();
  // All four answers tell the peers that the service is unavailable, the one to the open SetPath
  // among them. The stop itself must wait for the transports.
  EXPECT_EQ(msefake::g_rsp.size(), 4u);
  for (const auto& r : msefake::g_rsp) EXPECT_EQ(r.second, OBX_RSP_SERVICE_UNAVAILABLE);
  EXPECT_TRUE(g_ev.empty());  // nothing closed yet: the transports are up
  for (tOBX_HANDLE sess : {0x0101, 0x0201, 0x0301, 0x0401}) {
    msefake::g_connected.erase(sess);
    event(sess, OBX_CLOSE_IND_EVT, nullptr);
  }
  // One close for each session and then the stop, which can complete only after the last of them.
  ASSERT_EQ(g_ev.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g_ev[i].evt, BTA_MSE_MA_CLOSE_EVT);
  EXPECT_EQ(g_ev[4], (Ev{BTA_MSE_STOP_EVT, 0, 1}));
  expect_nothing_left();
}

// Checks that the document is well formed and, if wanted, reads the first folder's name as a
// parser sees it. A document that fails the first check is not queried, and the name comes back
// with xmllint's newline.
int xmllint_ok(const std::string& doc, std::string* name_of_first = nullptr) {
  char dir[] = "/tmp/mse-fl-XXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string file = std::string(dir) + "/l.xml";
  std::ofstream(file, std::ios::binary) << doc;
  int st = hvp::test::run_tool("xmllint --noout '" + file + "'", nullptr);
  if (st == 0 && name_of_first != nullptr) {
    st = hvp::test::run_tool("xmllint --xpath 'string(/folder-listing/folder[1]/@name)' '" + file + "'",
                             name_of_first);
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return st;
}

const std::string kPrologue =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
    "<folder-listing version=\"1.0\">\n";

TEST_F(MseSession, FolderListingsCountFoldersOnly) {
  // Four entries but one folder to list: the two dot names and the plain file must not appear.
  g_tree["/data/msg"] = {{"telecom", BTA_MA_A_DIR}, {".", BTA_MA_A_DIR}, {"..", BTA_MA_A_DIR}, {"readme", 0}};
  g_tree["/data/msg/telecom"] = {{"msg", BTA_MA_A_DIR}};
  g_tree["/data/msg/telecom/msg"] = {{"inbox", BTA_MA_A_DIR}, {"outbox", BTA_MA_A_DIR}, {"note.txt", 0},
                                     {"sent", BTA_MA_A_DIR}, {"deleted", BTA_MA_A_DIR}};
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  std::vector<uint8_t> codes;
  std::string body = whole_listing(sess, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
  EXPECT_EQ(body, kPrologue + " <folder name=\"telecom\"/>\n</folder-listing>");
  EXPECT_EQ(xmllint_ok(body), 0) << body;

  setpath(sess, 2, "telecom");
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_SETPATH, 0, nullptr);
  msefake::Pump();
  codes.clear();
  body = whole_listing(sess, &codes);
  // Below the root the listing starts with the parent folder line, which the root's own listing
  // above does not have.
  EXPECT_EQ(body, kPrologue + " <parent-folder/>\n <folder name=\"msg\"/>\n</folder-listing>");
  setpath(sess, 2, "msg");
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_SETPATH, 0, nullptr);
  msefake::Pump();

  // MaxListCount 0: the number of folders, no body.
  codes.clear();
  body = whole_listing(sess, &codes, 0);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
  EXPECT_EQ(body, "");
  // Four of the five entries are folders. The value is two bytes, high byte first.
  EXPECT_EQ(parse_hdrs(msefake::g_rsp_hdrs.back()).app, (std::vector<uint8_t>{0x11, 2, 0, 4}));
  // MaxListCount 2 from offset 1: the second and third folders.
  codes.clear();
  body = whole_listing(sess, &codes, 2, 1);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
  // Offset and count go by folders: inbox is skipped by the offset, note.txt does not use up a
  // place, and outbox and sent make the two.
  EXPECT_EQ(body, kPrologue + " <parent-folder/>\n <folder name=\"outbox\"/>\n <folder name=\"sent\"/>\n"
                              "</folder-listing>");
  // A failing application: 0x44, and the next listing runs.
  g_fail_status = BTA_MA_STATUS_FAIL;
  codes.clear();
  whole_listing(sess, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_NOT_FOUND});
  g_fail_status = 0;
  codes.clear();
  body = whole_listing(sess, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
  EXPECT_EQ(xmllint_ok(body), 0) << body;
}

// Compares one long listing in a few large packets with the same listing in many small ones, and
// then looks at an entry that fits in no packet at all.
TEST_F(MseSession, FolderNamesAreEscapedAndSplitAcrossPackets) {
  // Names the application gives verbatim: escaped in the document.
  std::vector<std::pair<std::string, uint8_t>> many = {{"Tom & Jerry's \"<box>\"", BTA_MA_A_DIR}};
  for (int i = 0; i < 40; ++i) many.push_back({"folder-" + std::string(60, static_cast<char>('a' + i % 26)), BTA_MA_A_DIR});
  g_tree["/data/msg"] = many;
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  std::vector<uint8_t> codes;
  const std::string whole = whole_listing(sess, &codes);
  ASSERT_EQ(codes.back(), OBX_RSP_OK);
  std::string first;
  EXPECT_EQ(xmllint_ok(whole, &first), 0) << whole;
  EXPECT_EQ(first, "Tom & Jerry's \"<box>\"\n");
  // The same listing in packets of a small peer: 0x10s, then 0x20, the same text.
  msefake::g_mtu = 255;
  codes.clear();
  const std::string split = whole_listing(sess, &codes);
  EXPECT_GT(codes.size(), 5u);
  // All answers but the last must be Continue, or the client would stop reading early.
  for (size_t i = 0; i + 1 < codes.size(); ++i) EXPECT_EQ(codes[i], OBX_RSP_CONTINUE) << i;
  EXPECT_EQ(codes.back(), OBX_RSP_OK);
  // Equal texts mean that no entry was lost, repeated or cut where one packet ended and the next
  // began.
  EXPECT_EQ(split, whole);
  msefake::g_mtu = 8065;
  codes.clear();
  whole_listing(sess, &codes, 0);
  // The escaped name and the 40 generated ones.
  EXPECT_EQ(parse_hdrs(msefake::g_rsp_hdrs.back()).app, (std::vector<uint8_t>{0x11, 2, 0, 41}));
  // A name whose escaped line no packet of this peer can hold ends the
  // listing with 0x50, not with continues for ever.
  g_tree["/data/msg"] = {{std::string(256, '&'), BTA_MA_A_DIR}};
  msefake::g_mtu = 255;
  codes.clear();
  whole_listing(sess, &codes);
  // Each ampersand becomes five characters, so the name alone takes 256 * 5 = 1280 bytes against a
  // packet of 255. The prologue still goes out with one Continue; then the listing must give up.
  EXPECT_EQ(codes, (std::vector<uint8_t>{OBX_RSP_CONTINUE, OBX_RSP_INTERNAL_SERVER_ERROR}));
}

// While a call-out is open the application may still write into the session's buffers, so neither
// an abort nor a close may finish before the answer is in, or before a timer gives up on it.
TEST_F(MseSession, AbortAndCloseWaitForThePendingCallIn) {
  g_tree["/data/msg"] = {{"telecom", BTA_MA_A_DIR}};
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  // ABORT with nothing running.
  event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
  EXPECT_EQ(last_rsp(), OBX_RSP_BAD_REQUEST);
  // ABORT while the application holds its answer: answered when it comes.
  g_hold = true;
  msefake::g_rsp.clear();
  // co_get_folder_entry keeps its answer back here, so the listing has sent nothing when the abort
  // arrives.
  get_listing(sess);
  event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
  EXPECT_TRUE(msefake::g_rsp.empty());
  bta_mse_ci_get_folder_entry(g_held.sess, BTA_MA_STATUS_OK, g_held.evt);
  msefake::Pump();
  // A single answer for two requests: it belongs to the abort, and the listing that was dropped
  // gets none.
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_OK}}));
  // The next listing runs whole.
  std::vector<uint8_t> codes;
  EXPECT_EQ(xmllint_ok(whole_listing(sess, &codes)), 0);
  // The transport closes while the application holds its answer.
  g_hold = true;
  get_listing(sess);
  g_ev.clear();
  msefake::g_connected.erase(sess);
  event(sess, OBX_CLOSE_IND_EVT, nullptr);
  // The close is not reported while the application may still answer.
  EXPECT_TRUE(g_ev.empty());
  bta_mse_ci_get_folder_entry(g_held.sess, BTA_MA_STATUS_OK, g_held.evt);
  msefake::Pump();
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0], (Ev{BTA_MSE_MA_CLOSE_EVT, 0, 1}));
  msefake::g_rsp.clear();
  connect(0x0102);
  EXPECT_EQ(msefake::g_rsp.back(), (std::pair<tOBX_HANDLE, uint8_t>{0x0102, OBX_RSP_OK}));
  // The application never answers: the close completes within its bound,
  // the slot serves again, and the late answer changes nothing.
  g_hold = true;
  get_listing(0x0102);
  g_ev.clear();
  msefake::g_connected.erase(0x0102);
  event(0x0102, OBX_CLOSE_IND_EVT, nullptr);
  EXPECT_TRUE(g_ev.empty());
  // The timer was started by the close; nothing else runs one here. Firing it stands for the
  // application's time running out.
  ASSERT_EQ(msefake::g_timers.size(), 1u);
  msefake::FireTimers();
  msefake::Pump();
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0], (Ev{BTA_MSE_MA_CLOSE_EVT, 0, 1}));
  connect(0x0103);
  // The answer carries the session handle and event code from before the close. By now another
  // session is open, and it must not be touched.
  bta_mse_ci_get_folder_entry(g_held.sess, BTA_MA_STATUS_OK, g_held.evt);
  msefake::Pump();
  EXPECT_EQ(g_ev.size(), 2u);  // the open, nothing else
  std::vector<uint8_t> codes2;
  EXPECT_EQ(xmllint_ok(whole_listing(0x0103, &codes2)), 0);
  EXPECT_EQ(codes2, std::vector<uint8_t>{OBX_RSP_OK});
  EXPECT_TRUE(msefake::g_timers.empty());
}

// A message-status PUT: Type, Name (when given), the parameters given
// (tag, value), and End-of-Body when `end`.
BT_HDR* status_put(const char* handle, std::vector<std::pair<uint8_t, uint8_t>> params, bool end = true,
                   bool type = true) {
  // The handle travels in the Name header, which request adds behind these. A later packet of the
  // same PUT has no Type and no Name.
  std::vector<uint8_t> h;
  if (type) {
    const char* t = "x-bt/messageStatus";
    h = {0x42, 0, static_cast<uint8_t>(3 + strlen(t) + 1)};
    h.insert(h.end(), t, t + strlen(t) + 1);
  }
  if (!params.empty()) {
    // Every parameter here is a triplet of three bytes: tag, a length of 1 and the value.
    h.insert(h.end(), {0x4C, 0, static_cast<uint8_t>(3 + 3 * params.size())});
    for (auto [tag, v] : params) h.insert(h.end(), {tag, 1, v});
  }
  // The body is a single filler character. Its identifier, 0x49 or 0x48, tells End-of-Body from
  // Body, and the opcode's final bit below goes with it.
  h.insert(h.end(), {static_cast<uint8_t>(end ? 0x49 : 0x48), 0, 4, '0'});
  return request(OBX_PUT_REQ_EVT, static_cast<uint8_t>(end ? 0x82 : 0x02), {}, handle, h);
}

// Marking as read is done at once, deleting needs the application's permission first. The rows
// cover both ways, the failures of each and the requests refused before any call-out.
TEST_F(MseSession, MessageStatusIsSetAndEveryFailureAnsweredAsOne) {
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  // The handle "012a" as bytes: the digits are aligned to the right and the rest is filled with
  // zeros.
  const std::vector<uint8_t> h12a = {0, 0, 0, 0, 0, 0, 0x01, 0x2A};
  struct Case {
    const char* what;
    const char* handle;
    std::vector<std::pair<uint8_t, uint8_t>> params;
    int access;                 // -1 no question; else the answer
    tBTA_MA_STATUS co_result;   // read result or delete call-in status
    uint8_t rsp;
    char call;                  // the call-out made: 'r', 'd' or 0
  } cases[] = {
      {"read, done", "012a", {{0x17, 0}, {0x18, 1}}, -1, 0, OBX_RSP_OK, 'r'},
      {"read, refused", "012a", {{0x17, 0}, {0x18, 0}}, -1, 1, OBX_RSP_FORBIDDEN, 'r'},
      {"delete, forbidden", "012a", {{0x17, 1}, {0x18, 1}}, 1, 0, OBX_RSP_UNAUTHORIZED, 0},
      {"delete, done", "012a", {{0x17, 1}, {0x18, 1}}, 0, 0, OBX_RSP_OK, 'd'},
      {"delete, failed", "012a", {{0x17, 1}, {0x18, 1}}, 0, 1, OBX_RSP_FORBIDDEN, 'd'},
      {"delete, failed otherwise", "012a", {{0x17, 1}, {0x18, 1}}, 0, 3, OBX_RSP_INTERNAL_SERVER_ERROR, 'd'},
      {"no value", "012a", {{0x17, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"no indicator", "012a", {{0x18, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"an unknown indicator", "012a", {{0x17, 5}, {0x18, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"no handle", nullptr, {{0x17, 0}, {0x18, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"17 digits", "1234567890abcdef0", {{0x17, 0}, {0x18, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"not hexadecimal", "12zz", {{0x17, 0}, {0x18, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
  };
  for (const Case& c : cases) {
    g_status_calls.clear();
    g_access.clear();
    // Both results are set from the same column, as a row calls at most one of the two.
    g_read_result = c.co_result;
    g_del_result = c.co_result;
    msefake::g_rsp.clear();
    event(sess, OBX_PUT_REQ_EVT, status_put(c.handle, c.params));
    if (c.access >= 0) {
      ASSERT_EQ(g_access.size(), 1u) << c.what;
      EXPECT_EQ(g_access[0].oper, BTA_MSE_OPER_DEL_MSG) << c.what;
      // While the question is open the PUT must stay unanswered.
      EXPECT_TRUE(msefake::g_rsp.empty()) << c.what;
      BTA_MseAccessRsp(sess, BTA_MSE_OPER_DEL_MSG, static_cast<uint8_t>(c.access), nullptr);
      msefake::Pump();
    } else {
      EXPECT_TRUE(g_access.empty()) << c.what;
    }
    // Exactly one answer for each request, whichever way it ends. For a delete the status 1
    // becomes Forbidden and 3 an internal error.
    EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, c.rsp}})) << c.what;
    if (c.call == 0) {
      EXPECT_TRUE(g_status_calls.empty()) << c.what;
    } else {
      ASSERT_EQ(g_status_calls.size(), 1u) << c.what;
      EXPECT_EQ(g_status_calls[0].kind, c.call) << c.what;
      EXPECT_EQ(g_status_calls[0].handle, h12a) << c.what;
    }
  }
  // The session serves a listing right after a refused status change.
  std::vector<uint8_t> codes;
  whole_listing(sess, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});

  // In two packets: the first without End-of-Body is continued.
  msefake::g_rsp.clear();
  event(sess, OBX_PUT_REQ_EVT, status_put("012a", {{0x17, 0}}, false));
  // The indicator and the handle came with the first packet, the value comes with this one, so the
  // parameters must be collected across packets before they are judged.
  event(sess, OBX_PUT_REQ_EVT, status_put(nullptr, {{0x18, 1}}, true, false));
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_CONTINUE}, {sess, OBX_RSP_OK}}));

  // ABORT while the delete call-out is pending: too late, answered 0x43,
  // and the PUT gets its answer.
  g_hold = true;
  event(sess, OBX_PUT_REQ_EVT, status_put("012a", {{0x17, 1}, {0x18, 1}}));
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_DEL_MSG, 0, nullptr);
  // With the permission given, the delete call-out is made and held, so the message may already be
  // gone when the abort arrives.
  msefake::Pump();
  msefake::g_rsp.clear();
  event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
  EXPECT_TRUE(msefake::g_rsp.empty());
  bta_mse_ci_set_msg_delete_status(g_held.sess, BTA_MA_STATUS_OK, g_held.evt);
  msefake::Pump();
  // Two answers this time, the abort's first. This differs from an aborted listing or push, where
  // the operation is dropped and only the abort is answered.
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_FORBIDDEN}, {sess, OBX_RSP_OK}}));
}

// A push PUT packet: Type on the first, then the Name and parameters given
// and a body (End-of-Body when `end`), or no body when `body` is null.
BT_HDR* push_put(bool first, const char* folder, std::vector<std::pair<uint8_t, uint8_t>> params, const char* body,
                 bool end) {
  std::vector<uint8_t> h;
  if (first) {
    const char* t = "x-bt/message";
    h = {0x42, 0, static_cast<uint8_t>(3 + strlen(t) + 1)};
    h.insert(h.end(), t, t + strlen(t) + 1);
  }
  if (!params.empty()) {
    h.insert(h.end(), {0x4C, 0, static_cast<uint8_t>(3 + 3 * params.size())});
    for (auto [tag, v] : params) h.insert(h.end(), {tag, 1, v});
  }
  if (body != nullptr) {
    // Identifier, two length bytes and the text. The length has two bytes here because message
    // parts may be longer than a triplet's single byte could say.
    const size_t n = strlen(body) + 3;
    h.insert(h.end(), {static_cast<uint8_t>(end ? 0x49 : 0x48), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    h.insert(h.end(), body, body + strlen(body));
  }
  return request(OBX_PUT_REQ_EVT, static_cast<uint8_t>(end ? 0x82 : 0x02), {}, folder, h);
}

// Sends a message in three packets, then runs single-packet pushes through their failures, and at
// last aborts a push that the application is working on.
TEST_F(MseSession, APushInThreePacketsGetsItsHandle) {
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  const std::string part1 = "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\n";
  const std::string part2 = "FOLDER:\r\nBEGIN:BENV\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:2\r\n";
  const std::string part3 = "BEGIN:MSG\r\nhi\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG";
  msefake::g_rsp.clear();
  msefake::g_rsp_hdrs.clear();
  g_ev.clear();
  event(sess, OBX_PUT_REQ_EVT, push_put(true, "outbox", {{0x14, 1}, {0x0B, 0}}, part1.c_str(), false));
  ASSERT_EQ(g_access.size(), 1u);
  EXPECT_EQ(g_access[0].oper, BTA_MSE_OPER_PUSH_MSG);
  // The question carries the folder name as the peer sent it, not a full path as for SetPath.
  EXPECT_EQ(g_access[0].path, "outbox");
  // The first packet is answered only when the application has allowed the push and taken the
  // bytes.
  EXPECT_TRUE(msefake::g_rsp.empty());
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_PUSH_MSG, 0, nullptr);
  msefake::Pump();
  event(sess, OBX_PUT_REQ_EVT, push_put(false, nullptr, {}, part2.c_str(), false));
  event(sess, OBX_PUT_REQ_EVT, push_put(false, nullptr, {}, part3.c_str(), true));
  EXPECT_EQ(g_access.size(), 1u);  // asked once
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{
                                {sess, OBX_RSP_CONTINUE}, {sess, OBX_RSP_CONTINUE}, {sess, OBX_RSP_OK}}));
  // The last answer names the stored message: the bytes 01 2A of g_new_handle, without the leading
  // zeros.
  EXPECT_EQ(parse_hdrs(msefake::g_rsp_hdrs.back()).name, "012a");
  ASSERT_EQ(g_push_calls.size(), 3u);
  EXPECT_EQ(g_push_calls[0].folder, "outbox");
  EXPECT_EQ(g_push_calls[0].charset, 1);
  EXPECT_TRUE(g_push_calls[0].first && !g_push_calls[1].first && !g_push_calls[2].first);
  EXPECT_TRUE(!g_push_calls[0].last && !g_push_calls[1].last && g_push_calls[2].last);
  // Joined in order, the pieces must be the message that was sent, with nothing missing at the
  // packet bounds.
  EXPECT_EQ(g_push_calls[0].bytes + g_push_calls[1].bytes + g_push_calls[2].bytes, part1 + part2 + part3);
  // Two progress reports, then the completion with every byte.
  ASSERT_GE(g_ev.size(), 1u);
  EXPECT_EQ(g_ev.back().evt, BTA_MSE_OPER_CMPL_EVT);

  struct Case {
    const char* what;
    const char* folder;
    std::vector<std::pair<uint8_t, uint8_t>> params;
    int access;  // -1: not asked
    tBTA_MA_STATUS result;
    uint8_t rsp;
    // The number of push call-outs. It is 0 where the request is refused before the application's
    // store sees anything, and 1 where the store itself decides.
    size_t calls;
  } cases[] = {
      {"no charset", "outbox", {}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"no folder", nullptr, {{0x14, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"a folder that climbs", "..", {{0x14, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"a folder path", "../../sent", {{0x14, 1}}, -1, 0, OBX_RSP_BAD_REQUEST, 0},
      {"forbidden", "outbox", {{0x14, 1}}, 1, 0, OBX_RSP_UNAUTHORIZED, 0},
      {"store refuses", "outbox", {{0x14, 0}}, 0, 1, OBX_RSP_UNAUTHORIZED, 1},
      {"store fails", "", {{0x14, 1}}, 0, 3, OBX_RSP_INTERNAL_SERVER_ERROR, 1},
      {"the current folder", "", {{0x14, 1}}, 0, 0, OBX_RSP_OK, 1},
  };
  for (const Case& c : cases) {
    g_access.clear();
    g_push_calls.clear();
    g_push_result = c.result;
    msefake::g_rsp.clear();
    // Each row is a whole message in a single packet, so the first piece is also the last one.
    event(sess, OBX_PUT_REQ_EVT, push_put(true, c.folder, c.params, part3.c_str(), true));
    if (c.access >= 0) {
      ASSERT_EQ(g_access.size(), 1u) << c.what;
      BTA_MseAccessRsp(sess, BTA_MSE_OPER_PUSH_MSG, static_cast<uint8_t>(c.access), nullptr);
      msefake::Pump();
    } else {
      EXPECT_TRUE(g_access.empty()) << c.what;
    }
    EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, c.rsp}})) << c.what;
    EXPECT_EQ(g_push_calls.size(), c.calls) << c.what;
  }
  // A first packet without a body is continued; the body then goes on.
  msefake::g_rsp.clear();
  g_push_result = 0;
  // Without a body there is nothing to store yet, so the packet is continued without a question.
  // The question comes with the second packet, and one answer from the application is enough for
  // both.
  event(sess, OBX_PUT_REQ_EVT, push_put(true, "outbox", {{0x14, 1}}, nullptr, false));
  event(sess, OBX_PUT_REQ_EVT, push_put(false, nullptr, {}, part3.c_str(), true));
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_PUSH_MSG, 0, nullptr);
  msefake::Pump();
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_CONTINUE}, {sess, OBX_RSP_OK}}));

  // ABORT while the push call-out is pending: answered when it answers.
  g_hold = true;
  msefake::g_rsp.clear();
  event(sess, OBX_PUT_REQ_EVT, push_put(true, "outbox", {{0x14, 1}}, part1.c_str(), false));
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_PUSH_MSG, 0, nullptr);
  msefake::Pump();
  event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
  EXPECT_TRUE(msefake::g_rsp.empty());
  // The late answer says that the piece was stored and was not the last. It ends the operation,
  // because the abort has been waiting for it.
  bta_mse_ci_push_msg(g_held.sess, BTA_MA_STATUS_OK, FALSE, g_new_handle, g_held.evt);
  msefake::Pump();
  // The abort's answer alone; the aborted PUT gets none.
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_OK}}));
  // And the session pushes again.
  msefake::g_rsp.clear();
  event(sess, OBX_PUT_REQ_EVT, push_put(true, "outbox", {{0x14, 1}}, part3.c_str(), true));
  BTA_MseAccessRsp(sess, BTA_MSE_OPER_PUSH_MSG, 0, nullptr);
  msefake::Pump();
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_OK}}));
}

// A message GET: Type, the handle in Name, the parameters given.
BT_HDR* msg_get(const char* handle, std::vector<std::pair<uint8_t, uint8_t>> params) {
  // The type is the one a push uses; the opcode of the request makes the difference between
  // fetching and storing.
  const char* t = "x-bt/message";
  std::vector<uint8_t> h = {0x42, 0, static_cast<uint8_t>(3 + strlen(t) + 1)};
  h.insert(h.end(), t, t + strlen(t) + 1);
  if (!params.empty()) {
    h.insert(h.end(), {0x4C, 0, static_cast<uint8_t>(3 + 3 * params.size())});
    for (auto [tag, v] : params) h.insert(h.end(), {tag, 1, v});
  }
  return request(OBX_GET_REQ_EVT, 0x83, {}, handle, h);
}

// Fetches a message that is longer than one packet and puts it together again, then lets the
// application fail or report an impossible size.
TEST_F(MseSession, AMessageInPartsWithAttachmentAndFraction) {
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  g_msg_text = "BEGIN:BMSG\r\nVERSION:1.0\r\n";
  // About 11000 bytes, more than any packet in this test holds, so at least one Continue is
  // needed.
  for (int i = 0; i < 400; ++i) g_msg_text += "line " + std::to_string(i) + " of a long message\r\n";
  g_msg_text += "END:BMSG";
  struct Case {
    const char* what;
    const char* handle;
    std::vector<std::pair<uint8_t, uint8_t>> params;
    int access;  // -1 not asked
    uint8_t last_rsp;
    bool whole;
    int frac;  // the FractionDeliver expected on the first answer, -1 none
    uint8_t attachment;
  } cases[] = {
      {"without attachments", "20000001", {{0x14, 1}}, 0, OBX_RSP_OK, true, -1, 0},
      {"with attachments", "20000001", {{0x14, 1}, {0x0A, 1}}, 0, OBX_RSP_OK, true, -1, 1},
      {"a fraction", "20000001", {{0x14, 0}, {0x15, 0}}, 0, OBX_RSP_OK, true, 0, 0},
      {"no charset", "20000001", {{0x0A, 1}}, -1, OBX_RSP_BAD_REQUEST, false, -1, 0},
      {"no handle", nullptr, {{0x14, 1}}, -1, OBX_RSP_BAD_REQUEST, false, -1, 0},
      {"a handle of 17 digits", "12345678901234567", {{0x14, 1}}, -1, OBX_RSP_BAD_REQUEST, false, -1, 0},
      {"forbidden", "20000001", {{0x14, 1}}, 1, OBX_RSP_UNAUTHORIZED, false, -1, 0},
  };
  for (const Case& c : cases) {
    g_access.clear();
    g_get_calls.clear();
    msefake::g_rsp.clear();
    msefake::g_rsp_hdrs.clear();
    event(sess, OBX_GET_REQ_EVT, msg_get(c.handle, c.params));
    if (c.access >= 0) {
      ASSERT_EQ(g_access.size(), 1u) << c.what;
      EXPECT_EQ(g_access[0].oper, BTA_MSE_OPER_GET_MSG) << c.what;
      BTA_MseAccessRsp(sess, BTA_MSE_OPER_GET_MSG, static_cast<uint8_t>(c.access), nullptr);
      msefake::Pump();
    } else {
      EXPECT_TRUE(g_access.empty()) << c.what;
    }
    // The limit of 100 ends the loop if the module never finishes; the last code is then wrong and
    // the row fails.
    for (int n = 0; n < 100 && last_rsp() == OBX_RSP_CONTINUE; ++n) {
      event(sess, OBX_GET_REQ_EVT, request(OBX_GET_REQ_EVT, 0x83, {}, nullptr));
    }
    EXPECT_EQ(last_rsp(), c.last_rsp) << c.what;
    std::string body;
    for (const auto& h : msefake::g_rsp_hdrs) body += parse_hdrs(h).body;
    if (c.whole) {
      EXPECT_GT(msefake::g_rsp.size(), 1u) << c.what;
      EXPECT_EQ(body, g_msg_text) << c.what;
      ASSERT_FALSE(g_get_calls.empty()) << c.what;
      EXPECT_EQ(g_get_calls[0].attachment, c.attachment) << c.what;
      // The digits 20000001 fill the last four of the eight bytes, so the first pair lands at
      // index 4.
      EXPECT_EQ(g_get_calls[0].handle[4], 0x20) << c.what;
      // The answer to a requested fraction belongs in the first packet, where the peer reads it
      // before the body.
      const std::vector<uint8_t> app = parse_hdrs(msefake::g_rsp_hdrs[0]).app;
      if (c.frac < 0) {
        EXPECT_TRUE(app.empty()) << c.what;
      } else {
        EXPECT_EQ(app, (std::vector<uint8_t>{0x16, 1, static_cast<uint8_t>(c.frac)})) << c.what;
      }
    } else {
      // A refused or malformed request must end before the application is asked for any bytes.
      EXPECT_TRUE(g_get_calls.empty()) << c.what;
    }
  }
  // A store that fails: 0x44. One that claims more bytes than its room: 0x50.
  for (auto [result, lie, rsp] : {std::tuple<uint8_t, int, uint8_t>{1, 0, OBX_RSP_NOT_FOUND},
                                  std::tuple<uint8_t, int, uint8_t>{0, 5000, OBX_RSP_INTERNAL_SERVER_ERROR}}) {
    g_get_result = result;
    g_get_lie = lie;
    msefake::g_rsp.clear();
    // A handle of a single digit is accepted. The text does not fit in one packet, so the call-out
    // fills its room completely, and adding 5000 to the count goes past it.
    event(sess, OBX_GET_REQ_EVT, msg_get("1", {{0x14, 1}}));
    BTA_MseAccessRsp(sess, BTA_MSE_OPER_GET_MSG, 0, nullptr);
    msefake::Pump();
    EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, rsp}}));
  }
}

// A message-listing GET: Type, Name (when given) and raw triplets.
BT_HDR* ml_get(const char* folder, const std::vector<uint8_t>& triplets) {
  // Takes the triplets raw, unlike the other builders, because these parameters have values of
  // different lengths and some tests need false ones.
  const char* t = "x-bt/MAP-msg-listing";
  std::vector<uint8_t> h = {0x42, 0, static_cast<uint8_t>(3 + strlen(t) + 1)};
  h.insert(h.end(), t, t + strlen(t) + 1);
  if (!triplets.empty()) {
    const size_t n = 3 + triplets.size();
    h.insert(h.end(), {0x4C, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    h.insert(h.end(), triplets.begin(), triplets.end());
  }
  return request(OBX_GET_REQ_EVT, 0x83, {}, folder, h);
}

// Like xmllint_ok, but with any XPath. An empty one checks only that the document is well formed,
// and then out is left alone.
int xmllint_xpath(const std::string& doc, const std::string& xpath, std::string* out) {
  char dir[] = "/tmp/mse-ml-XXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string file = std::string(dir) + "/l.xml";
  std::ofstream(file, std::ios::binary) << doc;
  int st = hvp::test::run_tool("xmllint --noout '" + file + "'", nullptr);
  if (st == 0 && !xpath.empty()) st = hvp::test::run_tool("xmllint --xpath '" + xpath + "' '" + file + "'", out);
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
  return st;
}

// Adds the whole round of a message listing: request, permission and the GETs that fetch the rest.
class MseListing : public MseSession {
 protected:
  // One listing request through to its last answer: the whole body.
  std::string listing(tOBX_HANDLE sess, const char* folder, const std::vector<uint8_t>& triplets, int access,
                      std::vector<uint8_t>* codes) {
    g_access.clear();
    msefake::g_rsp.clear();
    msefake::g_rsp_hdrs.clear();
    event(sess, OBX_GET_REQ_EVT, ml_get(folder, triplets));
    // Requests that are refused early raise no question, and there is then nothing to answer, even
    // if the caller passes a permission.
    if (access >= 0 && !g_access.empty()) {
      BTA_MseAccessRsp(sess, BTA_MSE_OPER_GET_MSG_LIST, static_cast<uint8_t>(access), nullptr);
      msefake::Pump();
    }
    // The limit is high because one test lists ten thousand messages over many packets.
    return rest_of_get(sess, codes, 20000);
  }
};

// Follows the request's parameters into the filter, the application's figures into the answer's
// headers and the entries into the document, first in one packet and later in many.
TEST_F(MseListing, MessageListingsWithParametersFiltersAndSplits) {
  for (int i = 0; i < 3; ++i) g_ml.push_back(ml_entry(i));
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  // MaxListCount 10, offset 0, mask subject|datetime|sender_name|type|size, filters.
  const std::vector<uint8_t> params = {0x01, 2, 0, 10, 0x02, 2, 0, 0, 0x10, 4, 0, 0, 0x00, 0xC7, 0x03, 1, 0x01,
                                       0x04, 16, '2', '0', '2', '6', '1', '2', '0', '1', 'T', '0', '0', '0', '0',
                                       '0', '0', 'Z', 0x07, 3, 'B', 'o', 'b', 0x06, 1, 2, 0x13, 1, 40};
  std::vector<uint8_t> codes;
  std::string body = listing(sess, "inbox", params, 0, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
  EXPECT_EQ(g_access.size(), 1u);
  // The permission is asked for the full path, while the call-out gets the folder name as it was
  // requested.
  EXPECT_EQ(g_access[0].path, "/data/msg/inbox");
  EXPECT_EQ(g_ml_folder, "inbox");
  EXPECT_EQ(g_filter.max_list_cnt, 10);
  EXPECT_EQ(g_filter.parameter_mask, 0xC7u);
  EXPECT_EQ(g_filter.msg_mask, 1);
  // The request has 16 characters with a Z at the end. The filter keeps the first 15.
  EXPECT_STREQ(g_filter.period_begin, "20261201T000000");
  EXPECT_STREQ(g_filter.period_end, "");
  EXPECT_STREQ(g_filter.recipient, "Bob");
  EXPECT_EQ(g_filter.read_status, 2);
  EXPECT_EQ(g_filter.subject_length, 40);
  // The figures from co_ml_info: new messages 1, a size of 3 in two bytes and the time of 15
  // characters.
  EXPECT_EQ(parse_hdrs(msefake::g_rsp_hdrs[0]).app,
            (std::vector<uint8_t>{0x0D, 1, 1, 0x12, 2, 0, 3, 0x19, 15, '2', '0', '2', '6', '1', '2', '2', '8', 'T',
                                  '0', '3', '0', '0', '0', '0'}));
  // rfind with position 0 can match only at the very start, so this tests a prefix without
  // searching the whole body.
  EXPECT_EQ(body.rfind("<MAP-msg-listing version=\"1.0\">\n<msg handle = \"1000000000000000\" subject = ", 0), 0u)
      << body;
  std::string out;
  ASSERT_EQ(xmllint_xpath(body, "string(/MAP-msg-listing/msg[2]/@subject)", &out), 0) << body;
  EXPECT_EQ(out, "Tom & Jerry's \"<1>\"\n");
  out.clear();
  ASSERT_EQ(xmllint_xpath(body, "string(/MAP-msg-listing/msg[3]/@sender_name)", &out), 0);
  EXPECT_EQ(out, "O'Brien <2>\n");

  // MaxListCount 0: the parameters alone.
  codes.clear();
  body = listing(sess, "", {0x01, 2, 0, 0}, 0, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
  EXPECT_EQ(body, "");
  // 3 bytes for the new-message flag, 4 for the size and 17 for the time make 24. They are sent
  // even though no entries are.
  EXPECT_EQ(parse_hdrs(msefake::g_rsp_hdrs[0]).app.size(), 24u);
  EXPECT_EQ(g_access[0].path, "/data/msg");

  // Refusals.
  struct Refusal {
    const char* what;
    const char* folder;
    int access;
    uint8_t rsp;
  } refusals[] = {{"no Name", nullptr, -1, OBX_RSP_BAD_REQUEST},
                  {"a Name that climbs", "..", -1, OBX_RSP_BAD_REQUEST},
                  {"a Name that is a path", "inbox/../..", -1, OBX_RSP_BAD_REQUEST},
                  {"forbidden", "inbox", 1, OBX_RSP_UNAUTHORIZED}};
  for (const Refusal& r : refusals) {
    codes.clear();
    listing(sess, r.folder, {}, r.access, &codes);
    EXPECT_EQ(codes, std::vector<uint8_t>{r.rsp}) << r.what;
    // Only the last refusal comes from the application; the names before it must be turned down
    // without a question.
    EXPECT_EQ(g_access.size(), r.access >= 0 ? 1u : 0u) << r.what;
  }
  g_ml_entry_result = BTA_MA_STATUS_FAIL;
  codes.clear();
  // The permission and the list information succeed here, so the failure comes from the first
  // entry.
  listing(sess, "inbox", {}, 0, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_NOT_FOUND});
  g_ml_entry_result = 0;

  // A small peer: entries split at packet bounds, the same document.
  const std::vector<uint8_t> all_mask = {0x10, 4, 0, 0, 0xFF, 0xFF};
  codes.clear();
  const std::string whole = listing(sess, "inbox", all_mask, 0, &codes);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
  msefake::g_mtu = 255;
  codes.clear();
  const std::string split = listing(sess, "inbox", all_mask, 0, &codes);
  EXPECT_GT(codes.size(), 4u);
  EXPECT_EQ(codes.back(), OBX_RSP_OK);
  EXPECT_EQ(split, whole);
  EXPECT_EQ(xmllint_xpath(split, "", nullptr), 0) << split;
}

// Runs a listing that is far larger than the buffer pools could hold at once, which works only if
// the entries are made as the packets go out.
TEST_F(MseListing, TenThousandMessagesInBoundedMemory) {
  for (int i = 0; i < 10000; ++i) g_ml.push_back(ml_entry(i));
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  std::vector<uint8_t> codes;
  const std::string body = listing(sess, "", {0x01, 2, 0xFF, 0xFF, 0x10, 4, 0, 0, 0x00, 0x03}, 0, &codes);
  // Shows that the document really was spread over many answers.
  EXPECT_GT(codes.size(), 100u);
  EXPECT_EQ(codes.back(), OBX_RSP_OK);
  std::string out;
  ASSERT_EQ(xmllint_xpath(body, "count(/MAP-msg-listing/msg)", &out), 0);
  EXPECT_EQ(out, "10000\n");
  // Nothing of the listing is left held: the pools serve as before.
  std::vector<void*> got;
  // Forty buffers are held together before any is freed, so this counts what the pools can give
  // and not the same buffer forty times.
  for (int i = 0; i < 40; ++i) {
    if (void* p = GKI_getbuf(4112)) got.push_back(p);
  }
  EXPECT_EQ(got.size(), 40u);
  for (void* p : got) GKI_freebuf(p);
}

TEST_F(MseSession, InboxUpdateAfterTheApplicationAllows) {
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  // Builds the PUT itself because the three marks vary independently here: whether it has a Type,
  // whether the packet is final, and whether it ends the body.
  auto put = [&](bool type, bool final, bool eob) {
    std::vector<uint8_t> h;
    if (type) {
      const char* t = "x-bt/MAP-messageUpdate";
      h = {0x42, 0, static_cast<uint8_t>(3 + strlen(t) + 1)};
      h.insert(h.end(), t, t + strlen(t) + 1);
    }
    if (eob) h.insert(h.end(), {0x49, 0, 4, '0'});
    tOBX_EVT_PARAM param{};
    param.put.final = final ? 1 : 0;
    cback_(sess, OBX_PUT_REQ_EVT, param, request(OBX_PUT_REQ_EVT, final ? 0x82 : 0x02, {}, nullptr, h));
    msefake::Pump();
  };
  struct Case {
    const char* what;
    int answer;  // -1: not asked
    uint8_t rsp;
    int updates;
  } cases[] = {{"allowed", 0, OBX_RSP_OK, 1}, {"refused", 1, OBX_RSP_UNAUTHORIZED, 0}};
  for (const Case& c : cases) {
    g_ev.clear();
    g_inbox_updates = 0;
    msefake::g_rsp.clear();
    put(true, true, true);
    ASSERT_EQ(g_ev.size(), 1u) << c.what;
    EXPECT_EQ(g_ev[0].evt, BTA_MSE_UPDATE_INBOX_EVT) << c.what;
    // The update is left unanswered until the application has decided.
    EXPECT_TRUE(msefake::g_rsp.empty()) << c.what;
    BTA_MseUpdateInboxRsp(sess, static_cast<uint8_t>(c.answer));
    msefake::Pump();
    EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, c.rsp}})) << c.what;
    // The update call-out must follow the permission, so a refusal leaves the count at 0.
    EXPECT_EQ(g_inbox_updates, c.updates) << c.what;
  }
  // Continued, then a final packet without End-of-Body: a bad request.
  msefake::g_rsp.clear();
  put(true, false, false);
  put(false, true, false);
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_CONTINUE},
                                                                          {sess, OBX_RSP_BAD_REQUEST}}));
  // An answer for no update does nothing.
  msefake::g_rsp.clear();
  BTA_MseUpdateInboxRsp(sess, 0);
  msefake::Pump();
  EXPECT_TRUE(msefake::g_rsp.empty());
  EXPECT_EQ(g_inbox_updates, 0);
}

// The peer is open while a session is connected and busy while any of its
// sessions runs an operation.
TEST_F(MseSession, APeerIsBusyWhileAnOperationRuns) {
  g_tree["/data/msg"] = {{"telecom", BTA_MA_A_DIR}};
  // The peer is given explicitly. The default would take it from the low byte of the handles,
  // which here is 1 for both.
  connect(0x0101, 7);
  connect(0x0201, 7);  // a second session of the same peer
  // One report, although two sessions are open: the connection state belongs to the peer and not
  // to the session.
  EXPECT_EQ(msefake::g_pm, std::vector<std::string>{"open 7"});
  g_hold = true;
  get_listing(0x0101);
  // The second listing overwrites g_held, so the first call-out is copied before it starts.
  const Held a = g_held;
  g_hold = true;
  get_listing(0x0201);
  const Held b = g_held;
  EXPECT_EQ(msefake::g_pm, (std::vector<std::string>{"open 7", "busy 7"}));
  // EOL ends the first listing. The peer stays busy, because its other session still waits for an
  // entry.
  bta_mse_ci_get_folder_entry(a.sess, BTA_MA_STATUS_EOL, a.evt);
  msefake::Pump();
  EXPECT_EQ(msefake::g_pm.back(), "busy 7");  // the other still runs
  bta_mse_ci_get_folder_entry(b.sess, BTA_MA_STATUS_EOL, b.evt);
  msefake::Pump();
  EXPECT_EQ(msefake::g_pm.back(), "idle 7");
  for (tOBX_HANDLE sess : {0x0101, 0x0201}) {
    msefake::g_connected.erase(sess);
    event(sess, OBX_CLOSE_IND_EVT, nullptr);
  }
  // The close is reported once, after the second of the two sessions has gone.
  EXPECT_EQ(msefake::g_pm, (std::vector<std::string>{"open 7", "busy 7", "idle 7", "close 7"}));
}

// A hostile client: requests that lie, ABORT storms in every operation,
// registrations not served yet; every request is answered once and the
// session serves on, with the pools as they were.
TEST_F(MseListing, HostileRequestsAreAnsweredAndTheSessionServesOn) {
  // Repeats a round of aborted and malformed requests fifty times on one session. A buffer lost or
  // an operation left open in any round would add up, or block the rounds after it.
  g_tree["/data/msg"] = {{"telecom", BTA_MA_A_DIR}};
  for (int i = 0; i < 5; ++i) g_ml.push_back(ml_entry(i));
  g_msg_text = std::string(30000, 'm');
  const tOBX_HANDLE sess = 0x0101;
  connect(sess);
  // Counts how many of 30 buffers the pools can give at the same moment and returns them all. The
  // figures before and after the rounds are compared, so their absolute value does not matter.
  auto pools_free = [&] {
    std::vector<void*> got;
    for (int i = 0; i < 30; ++i) {
      if (void* p = GKI_getbuf(4112)) got.push_back(p);
    }
    const size_t n = got.size();
    for (void* p : got) GKI_freebuf(p);
    return n;
  };
  const size_t before = pools_free();
  for (int round = 0; round < 50; ++round) {
    // A listing, a message and a push, each aborted after its first answer.
    msefake::g_rsp.clear();
    msefake::g_mtu = 255;
    get_listing(sess);
    event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
    event(sess, OBX_GET_REQ_EVT, ml_get("", {}));
    BTA_MseAccessRsp(sess, BTA_MSE_OPER_GET_MSG_LIST, 0, nullptr);
    msefake::Pump();
    event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
    event(sess, OBX_GET_REQ_EVT, msg_get("1", {{0x14, 1}}));
    BTA_MseAccessRsp(sess, BTA_MSE_OPER_GET_MSG, 0, nullptr);
    msefake::Pump();
    event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
    event(sess, OBX_PUT_REQ_EVT, push_put(true, "outbox", {{0x14, 1}}, "BEGIN:BMSG", false));
    BTA_MseAccessRsp(sess, BTA_MSE_OPER_PUSH_MSG, 0, nullptr);
    msefake::Pump();
    event(sess, OBX_ABORT_REQ_EVT, request(OBX_ABORT_REQ_EVT, 0xFF, {}, nullptr));
    // Application parameters that lie about their lengths, a Name of 300
    // digits, a registration off from a peer that has no client.
    event(sess, OBX_GET_REQ_EVT, ml_get("", {0x01, 200, 0, 1}));
    BTA_MseAccessRsp(sess, BTA_MSE_OPER_GET_MSG_LIST, 0, nullptr);
    msefake::Pump();
    // Whatever the module makes of the false length, the request must come to an end before the
    // next one is sent.
    for (int n = 0; n < 100 && last_rsp() == OBX_RSP_CONTINUE; ++n) {
      event(sess, OBX_GET_REQ_EVT, request(OBX_GET_REQ_EVT, 0x83, {}, nullptr));
    }
    event(sess, OBX_GET_REQ_EVT, msg_get(std::string(300, '1').c_str(), {{0x14, 1}}));
    const std::string t("x-bt/MAP-NotificationRegistration");
    std::vector<uint8_t> h = {0x42, 0, static_cast<uint8_t>(3 + t.size() + 1)};
    for (char c : t) h.push_back(static_cast<uint8_t>(c));
    // The first zero ends the type string, for which the length above allowed one byte more. The
    // Application Parameters and End-of-Body headers follow.
    for (uint8_t b : {0, 0x4C, 0, 6, 0x0E, 1, 0, 0x49, 0, 4, 0x30}) h.push_back(b);
    put_evt(sess, request(OBX_PUT_REQ_EVT, 0x82, {}, nullptr, h), true);
    EXPECT_EQ(last_rsp(), OBX_RSP_BAD_REQUEST) << round;
    // Each ABORT had its answer; nothing is left running.
    size_t aborts_ok = 0;
    for (const auto& r : msefake::g_rsp) aborts_ok += r.second == OBX_RSP_OK;
    // The sum counts OK answers to any of the round's requests, so it is checked as a lower bound
    // and not for an exact number.
    EXPECT_GE(aborts_ok, 4u) << round;
    // Looks into the control block directly: after each round the session must have no operation
    // running.
    EXPECT_EQ(bta_mse_cb.scb[0].sess_cb[0].oper, BTA_MSE_OPER_NONE) << round;
  }
  msefake::g_mtu = 8065;
  EXPECT_EQ(pools_free(), before);
  std::vector<uint8_t> codes;
  EXPECT_EQ(xmllint_ok(whole_listing(sess, &codes)), 0);
  EXPECT_EQ(codes, std::vector<uint8_t>{OBX_RSP_OK});
}

// The look-ups over hand-set tables: no match, full tables, duplicate ids,
// and the states each one skips.
TEST_F(Mse, LookUpsOverTheTables) {
  const BD_ADDR a = {1, 2, 3, 4, 5, 6}, b = {6, 5, 4, 3, 2, 1};
  // Values that no look-up returns, so that an index which was not written would stand out.
  uint8_t i = 0xEE, j = 0xEE;
  EXPECT_TRUE(bta_mse_find_avail_mas_inst_cb_idx(&i));
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(bta_mse_is_a_duplicate_id(0));  // free slots hold id 0 but are not in use
  EXPECT_FALSE(bta_mse_find_handle_match_mas_inst_cb_idx(0, &i));
  EXPECT_FALSE(bta_mse_find_sess_id_match_ma_cb_indexes(0, &i, &j));
  // Gives every slot its own id and handle and marks all sessions as connected, so that the tables
  // are full and each match is unambiguous.
  for (uint8_t k = 0; k < BTA_MSE_NUM_INST; ++k) {
    tBTA_MSE_MA_CB& s = bta_mse_cb.scb[k];
    s.in_use = TRUE;
    s.mas_inst_id = static_cast<uint8_t>(10 + k);
    s.obx_handle = static_cast<tOBX_HANDLE>(0x100 + k + 1);  // connects carry the low byte
    for (tBTA_MSE_MA_SESS_CB& c : s.sess_cb) c.state = BTA_MSE_MA_CONN_ST;
  }
  EXPECT_FALSE(bta_mse_find_avail_mas_inst_cb_idx(&i));
  EXPECT_TRUE(bta_mse_is_a_duplicate_id(12));
  EXPECT_FALSE(bta_mse_is_a_duplicate_id(14));
  EXPECT_TRUE(bta_mse_find_mas_inst_id_match_cb_idx(13, &i));
  EXPECT_EQ(i, 3);
  // Handle 3 is the low byte of 0x103, which belongs to the third slot, index 2.
  EXPECT_TRUE(bta_mse_find_handle_match_mas_inst_cb_idx(3, &i));
  EXPECT_EQ(i, 2);
  bta_mse_cb.scb[1].in_use = FALSE;
  // Slot 1 still holds the id 11 and its handle. Once it is not in use, neither may be found any
  // more.
  EXPECT_FALSE(bta_mse_find_mas_inst_id_match_cb_idx(11, &i));
  EXPECT_FALSE(bta_mse_find_handle_match_mas_inst_cb_idx(2, &i));
  EXPECT_TRUE(bta_mse_find_avail_mas_inst_cb_idx(&i));
  EXPECT_EQ(i, 1);

  // Sessions of instance 2: listening, connected to a, closing to a, connected to b.
  tBTA_MSE_MA_CB* p_scb = &bta_mse_cb.scb[2];
  const struct {
    uint8_t state;
    tOBX_HANDLE id;
    const uint8_t* addr;
  } sess[] = {{BTA_MSE_MA_LISTEN_ST, 0x21, a}, {BTA_MSE_MA_CLOSING_ST, 0x22, a}, {BTA_MSE_MA_CONN_ST, 0x23, a},
              {BTA_MSE_MA_CONN_ST, 0x24, b}};
  // The four states are set side by side because the look-ups below differ in which of them they
  // skip.
  for (uint8_t k = 0; k < BTA_MSE_NUM_SESS; ++k) {
    p_scb->sess_cb[k].state = sess[k].state;
    p_scb->sess_cb[k].obx_handle = sess[k].id;
    memcpy(p_scb->sess_cb[k].bd_addr, sess[k].addr, BD_ADDR_LEN);
  }
  EXPECT_FALSE(bta_mse_find_mas_sess_cb_idx(p_scb, 0x21, &j));  // listening
  EXPECT_TRUE(bta_mse_find_mas_sess_cb_idx(p_scb, 0x22, &j));
  EXPECT_EQ(j, 1);
  EXPECT_FALSE(bta_mse_find_mas_sess_cb_idx(p_scb, 0x25, &j));
  EXPECT_TRUE(bta_mse_find_sess_id_match_ma_cb_indexes(0x21, &i, &j));  // any state
  EXPECT_EQ(std::make_tuple(i, j), std::make_tuple(uint8_t{2}, uint8_t{0}));
  EXPECT_TRUE(bta_mse_find_bd_addr_match_sess_cb_idx(a, p_scb, &j));  // connected only
  // Session 1 has the same address but is closing, so the search goes on to session 2.
  EXPECT_EQ(j, 2);
  EXPECT_FALSE(bta_mse_find_bd_addr_match_sess_cb_idx(a, &bta_mse_cb.scb[3], &j));
  ASSERT_TRUE(bta_mse_find_avail_mas_sess_cb_idx(p_scb, &j));
  EXPECT_EQ(j, 0);
  EXPECT_NE(p_scb->sess_cb[0].p_path, nullptr);  // the path comes with the session
  // Instance 3 still has all its sessions connected, so none is free there.
  EXPECT_FALSE(bta_mse_find_avail_mas_sess_cb_idx(&bta_mse_cb.scb[3], &j));

  // Power entries and the notification client of a session's peer.
  EXPECT_FALSE(bta_mse_find_pm_cb_index(a, &i));
  for (uint8_t k = 0; k < BTA_MSE_NUM_MN; ++k) bta_mse_cb.pcb[k].in_use = TRUE;
  EXPECT_FALSE(bta_mse_find_avail_pm_cb_idx(&i));
  bta_mse_cb.pcb[5].in_use = FALSE;
  memcpy(bta_mse_cb.pcb[5].bd_addr, a, BD_ADDR_LEN);
  memcpy(bta_mse_cb.pcb[6].bd_addr, a, BD_ADDR_LEN);
  EXPECT_TRUE(bta_mse_find_avail_pm_cb_idx(&i));
  EXPECT_EQ(i, 5);
  EXPECT_TRUE(bta_mse_find_pm_cb_index(a, &i));
  // Entries 5 and 6 hold the same address. Entry 5 is not in use and is passed over.
  EXPECT_EQ(i, 6);
  EXPECT_FALSE(bta_mse_find_sess_id_match_mn_cb_index(0x24, &i));
  // The look-up takes two steps: the session handle 0x24 leads to its peer's address, and that
  // address to the client entry which is in use.
  bta_mse_cb.ccb[4].in_use = TRUE;
  memcpy(bta_mse_cb.ccb[4].bd_addr, b, BD_ADDR_LEN);
  EXPECT_TRUE(bta_mse_find_sess_id_match_mn_cb_index(0x24, &i));
  EXPECT_EQ(i, 4);
  EXPECT_FALSE(bta_mse_find_sess_id_match_mn_cb_index(0x99, &i));

  // The path was allocated by the look-up above. It has to be freed before the table is zeroed, or
  // its only pointer would be lost.
  GKI_freebuf(p_scb->sess_cb[0].p_path);
  // The instances were written in by hand and have no server or record. Zeroed tables keep the
  // disable in TearDown from trying to stop them.
  memset(bta_mse_cb.scb, 0, sizeof bta_mse_cb.scb);
  memset(bta_mse_cb.pcb, 0, sizeof bta_mse_cb.pcb);
  memset(bta_mse_cb.ccb, 0, sizeof bta_mse_cb.ccb);
}

// Events nobody takes: the packets of OBEX events are released, others left alone.
TEST_F(Mse, UntakenEventsReleaseTheirObexPackets) {
  const struct {
    uint16_t event;
    bool mn;        // a notification-client event
    bool released;
  } cases[] = {{BTA_MSE_MA_OBX_CONN_EVT, false, true},   {BTA_MSE_MA_OBX_SETPATH_EVT, false, true},
               {BTA_MSE_CLOSE_CMPL_EVT, false, false},   {BTA_MSE_CI_GET_MSG_EVT, false, false},
               {BTA_MSE_MN_OBX_PUT_RSP_EVT, true, true}, {BTA_MSE_MN_OBX_ABORT_RSP_EVT, true, true},
               {BTA_MSE_MN_SDP_OK_EVT, true, false}};
  for (const auto& c : cases) {
    for (int way = 0; way < 2; ++way) {
      SCOPED_TRACE(testing::Message() << std::hex << c.event << " way " << way);
      BT_HDR* pkt = static_cast<BT_HDR*>(GKI_getbuf(64));
      ASSERT_NE(pkt, nullptr);
      tBTA_MSE_OBX_EVT ma{};
      tBTA_MSE_MN_OBX_EVT mn{};
      // The two event structures hold their packet in different types, so the check below works
      // through a pointer to whichever member is in play.
      BT_HDR** slot = c.mn ? &mn.p_pkt : &ma.p_pkt;
      *slot = pkt;
      BT_HDR* msg = c.mn ? &mn.hdr : &ma.hdr;
      msg->event = c.event;
      if (c.mn) {
        if (way == 1) continue;
        bta_mse_mn_cleanup(msg);
      } else if (way == 0) {
        bta_mse_discard_data(c.event, msg);
      } else {
        bta_mse_ignore_obx(1, 2, msg);
      }
      // A released packet shows as a cleared pointer. Where the event is not an OBEX one the
      // pointer must be untouched, as the field then belongs to something else.
      EXPECT_EQ(*slot == nullptr, c.released);
      if (*slot != nullptr) GKI_freebuf(*slot);
    }
  }
}

// The codes have gaps: 0x1C1F directly follows a named code, and 0x1C28 lies between two. The
// values on both sides of a gap show that the names are not shifted.
TEST(MseNames, EventCodes) {
  EXPECT_STREQ(bta_mse_evt_code(0x1C0B), "BTA_MSE_MA_OBX_CONN_EVT");
  EXPECT_STREQ(bta_mse_evt_code(0x1C1E), "BTA_MSE_MN_OBX_ABORT_RSP_EVT");
  EXPECT_STREQ(bta_mse_evt_code(0x1C1F), "Unknown MSE event code");
  EXPECT_STREQ(bta_mse_evt_code(0x1C27), "BTA_MSE_API_ENABLE_EVT");
  EXPECT_STREQ(bta_mse_evt_code(0x1C28), "Unknown MSE event code");
  EXPECT_STREQ(bta_mse_evt_code(0x1C2D), "BTA_MSE_API_MN_CLOSE_EVT");
}

}  // namespace

// ---- notification registration and the notification client ----

struct NEv {
  // The counterpart of Ev for the notification events, which also need the peer. The tests' peer
  // addresses differ in their last byte only, so that byte identifies them.
  tBTA_MSE_EVT evt;
  uint8_t status;
  uint8_t inst;
  uint8_t peer;  // last address byte
};
bool operator==(const NEv& a, const NEv& b) {
  return a.evt == b.evt && a.status == b.status && a.inst == b.inst && a.peer == b.peer;
}
// gtest uses this to print a mismatch. The casts matter, as uint8_t values would otherwise be
// printed as characters.
std::ostream& operator<<(std::ostream& o, const NEv& e) {
  return o << "{" << int(e.evt) << "," << int(e.status) << "," << int(e.inst) << "," << int(e.peer) << "}";
}
std::vector<NEv> g_nev;
std::vector<tBTA_MSE_SET_NOTIF_REG> g_reg_asked;
// The third callback in a chain: it takes the notification events and passes the rest to
// access_cback, which in turn passes plain events to cback. Fields that an event does not carry
// are recorded as 0.
void notif_cback(tBTA_MSE_EVT evt, tBTA_MSE* p) {
  switch (evt) {
    case BTA_MSE_SET_NOTIF_REG_EVT: g_reg_asked.push_back(p->set_notif_reg); break;
    case BTA_MSE_NOTIF_REG_EVT:
      g_nev.push_back({evt, p->notif_reg.status, p->notif_reg.mas_inst_id, p->notif_reg.bd_addr[5]});
      break;
    case BTA_MSE_SEND_NOTIF_EVT:
      g_nev.push_back({evt, p->send_notif.status, p->send_notif.mas_inst_id, p->send_notif.bd_addr[5]});
      break;
    case BTA_MSE_MN_OPEN_EVT: g_nev.push_back({evt, 0, p->mn_open.first_mas_instance_id, p->mn_open.bd_addr[5]}); break;
    case BTA_MSE_MN_CLOSE_EVT: g_nev.push_back({evt, 0, 0, p->mn_close.bd_addr[5]}); break;
    default: access_cback(evt, p);
  }
}

// Free buffers in each of the pools 0 to 7. Compared before and after a test, they show a lost
// buffer together with the pool it came from.
std::vector<uint16_t> pool_free_counts() {
  std::vector<uint16_t> v;
  for (uint8_t id = 0; id <= 7; ++id) v.push_back(GKI_poolfreecount(id));
  return v;
}

// Adds the client side, where this module connects back to the peer and sends it reports. A client
// comes up in steps that the helpers play one by one: registration allowed, service search done,
// connect answered.
class MseNotif : public MseListing {
 protected:
  // The callback is replaced after the base class set-up, which has just installed its own.
  void SetUp() override {
    MseListing::SetUp();
    bta_mse_cb.p_cback = notif_cback;
    g_nev.clear();
    g_reg_asked.clear();
  }
  void TearDown() override {
    bta_mse_cb.p_cback = access_cback;
    MseListing::TearDown();
  }
  // A registration PUT: status < 0 leaves NotificationStatus out.
  // app: the Application Parameters header's value instead of the status's.
  void reg_put(tOBX_HANDLE sess, int status, bool typed = true, bool final = true, bool eob = true,
               const std::vector<uint8_t>& app = {}) {
    std::vector<uint8_t> h;
    if (typed) {
      const std::string t("x-bt/MAP-NotificationRegistration");
      h = {0x42, 0, static_cast<uint8_t>(3 + t.size() + 1)};
      h.insert(h.end(), t.begin(), t.end());
      h.push_back(0);
    }
    // Raw parameters take precedence over the status, so a row can send a triplet that the plain
    // form could not express.
    if (!app.empty()) {
      h.insert(h.end(), {0x4C, 0, static_cast<uint8_t>(3 + app.size())});
      h.insert(h.end(), app.begin(), app.end());
    } else if (status >= 0) {
      h.insert(h.end(), {0x4C, 0, 6, 0x0E, 1, static_cast<uint8_t>(status)});
    }
    if (eob) h.insert(h.end(), {0x49, 0, 4, 0x30});
    put_evt(sess, request(OBX_PUT_REQ_EVT, final ? 0x82 : 0x02, {}, nullptr, h), final);
  }
  // Answers for the application straight away. If the request was refused and nothing was asked,
  // the extra answer has no effect.
  void reg(tOBX_HANDLE sess, int status, int answer) {
    reg_put(sess, status);
    BTA_MseSetNotifRegRsp(sess, static_cast<uint8_t>(answer));
    msefake::Pump();
  }
  // Ends the latest service search. The channels are stored first, because the module reads them
  // while it handles the result.
  void sdp_done(tSDP_STATUS st, std::vector<uint8_t> scns = {5}) {
    ASSERT_FALSE(msefake::g_sdp_reqs.empty());
    msefake::g_sdp_scns = scns;
    msefake::g_sdp_reqs.back().second(st);
    msefake::Pump();
  }
  // The fake hands out its handles in rising order, so this is the client opened last. With
  // several clients a test has to note each handle when it is made.
  tOBX_HANDLE client() { return msefake::g_next_client - 1; }
  // junk: the answer carries a packet whose headers lie about their lengths.
  void cl_evt(tOBX_EVT e, uint8_t code, uint16_t mtu = 0, uint8_t peer = 0, bool junk = false,
              tOBX_HANDLE h = 0) {
    if (h == 0) h = client();
    tOBX_EVT_PARAM param{};
    param.conn.mtu = mtu;
    param.conn.peer_addr[5] = peer;
    param.conn.handle = h;
    msefake::g_cl_cback(h, e, code, param,
                        junk ? request(e, static_cast<uint8_t>(code | 0x80), {}, nullptr, {0x48, 0xFF, 0xF0, 0x4C, 0, 1, 0xC3}) : nullptr);
    msefake::Pump();
  }
  // A session of the peer on the instance, registered, its client connected.
  void open_client(tOBX_HANDLE sess, uint8_t peer, uint16_t mtu) {
    // The order is fixed: the registration starts the search, the result of the search starts the
    // connect, and the connect's answer opens the client.
    connect(sess, peer);
    reg(sess, 1, 0);
    sdp_done(SDP_SUCCESS);
    cl_evt(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, mtu, peer);
  }
  void notify(tBTA_MA_EVT_TYPE type, const char* folder = "telecom/msg/inbox", const char* old = nullptr,
              const BD_ADDR except = nullptr) {
    const tBTA_MA_MSG_HANDLE h = {0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
    BTA_MseSendNotif(1, type, h, folder, old, BTA_MA_MSG_TYPE_SMS_GSM, except);
    msefake::Pump();
  }
  char last_req() { return msefake::g_cl_reqs.empty() ? 0 : msefake::g_cl_reqs.back().kind; }
  // Continues every packet until the final one is out; the body sent.
  std::string continue_report(size_t* packets) {
    std::string body;
    for (int n = 0; n < 100; ++n) {
      // A copy and not a reference, as the answer sent below makes the module append the next
      // request, which may move the vector's elements.
      const msefake::ClReq r = msefake::g_cl_reqs.back();
      body += parse_hdrs(r.hdrs).body;
      ++*packets;
      // Stops with the final packet still unanswered, so the caller decides how the report ends.
      if (r.final || r.kind != 'P') break;
      cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
    }
    return body;
  }
};

// What a peer's registration PUT is answered, and when the application is asked.
TEST_F(MseNotif, RegistrationsAreAnsweredAsTheRequestAndTheApplicationSay) {
  // The rows run on one session, and the order counts: the allowed one is last because it gives
  // the peer a client, and switching off would then no longer be a bad request.
  const tOBX_HANDLE sess = 0x0101;
  connect(sess, 5);
  struct Case {
    const char* what;
    int status;  // -1: none
    bool eob;
    int answer;  // -1: the application is not asked
    uint8_t rsp;
    bool searched;  // the client started looking for the peer's server
    std::vector<uint8_t> app;  // raw parameters instead of the status
  } cases[] = {
      {"off, the peer has no client", 0, true, -1, OBX_RSP_BAD_REQUEST, false, {}},
      {"no NotificationStatus", -1, true, -1, OBX_RSP_BAD_REQUEST, false, {}},
      {"a status that is neither on nor off", 2, true, -1, OBX_RSP_BAD_REQUEST, false, {}},
      {"a status two bytes long", -1, true, -1, OBX_RSP_BAD_REQUEST, false, {0x0E, 2, 1, 1}},
      {"a status longer than its header", -1, true, -1, OBX_RSP_BAD_REQUEST, false, {0x0E, 9, 1}},
      {"a final packet without End-of-Body", 1, false, -1, OBX_RSP_BAD_REQUEST, false, {}},
      {"refused by the application", 1, true, 1, OBX_RSP_SERVICE_UNAVAILABLE, false, {}},
      {"allowed", 1, true, 0, OBX_RSP_OK, true, {}},
  };
  for (const Case& c : cases) {
    g_reg_asked.clear();
    g_nev.clear();
    msefake::g_rsp.clear();
    reg_put(sess, c.status, true, true, c.eob, c.app);
    // Malformed requests, and switching off without a client, are settled by the module alone.
    ASSERT_EQ(g_reg_asked.size(), c.answer < 0 ? 0u : 1u) << c.what;
    if (c.answer >= 0) {
      EXPECT_EQ(g_reg_asked[0].mas_session_id, sess) << c.what;
      EXPECT_EQ(g_reg_asked[0].mas_inst_id, 1) << c.what;
      EXPECT_EQ(g_reg_asked[0].notif_status, 1) << c.what;
      EXPECT_TRUE(msefake::g_rsp.empty()) << c.what;  // the answer waits for the application
      BTA_MseSetNotifRegRsp(sess, static_cast<uint8_t>(c.answer));
      msefake::Pump();
    }
    EXPECT_EQ(last_rsp(), c.rsp) << c.what;
    EXPECT_EQ(msefake::g_sdp_reqs.size(), c.searched ? 1u : 0u) << c.what;
    // The registration is reported to the application only if it took effect.
    const std::vector<NEv> want = c.searched ? std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 0, 1, 5}} : std::vector<NEv>{};
    EXPECT_EQ(g_nev, want) << c.what;
    EXPECT_EQ(bta_mse_cb.scb[0].sess_cb[0].oper, BTA_MSE_OPER_NONE) << c.what;
  }
  // Continued packets, the status in the first: answered 0x10, then asked.
  msefake::g_rsp.clear();
  g_reg_asked.clear();
  // Switching off is now put to the application, as the row above has given the peer a client.
  reg_put(sess, 0, true, false, false);
  reg_put(sess, -1, false, true, true);
  EXPECT_EQ(msefake::g_rsp, (std::vector<std::pair<tOBX_HANDLE, uint8_t>>{{sess, OBX_RSP_CONTINUE}}));
  ASSERT_EQ(g_reg_asked.size(), 1u);
  EXPECT_EQ(g_reg_asked[0].notif_status, 0);
  // An answer for no registration does nothing.
  BTA_MseSetNotifRegRsp(sess, 0);
  // The first answer completes the registration and brings the second response. The repeated one
  // below finds nothing to answer, so the count stays at two.
  msefake::Pump();
  BTA_MseSetNotifRegRsp(sess, 0);
  msefake::Pump();
  EXPECT_EQ(msefake::g_rsp.size(), 2u);
}

// A peer registered on two instances has one client; it closes with the
// last registration, or with the peer's last session on the instance.
TEST_F(MseNotif, OneClientPerPeerThatClosesWithItsLastRegistration) {
  ASSERT_EQ(start(2), (Ev{BTA_MSE_START_EVT, 0, 2}));
  tOBX_HANDLE server2 = 0;
  // The fake lists both servers. The one that is not the fixture's belongs to instance 2.
  for (const auto& [h, sv] : msefake::g_servers) {
    if (h != server_) server2 = h;
  }
  const tOBX_HANDLE s1 = 0x0101, s2 = 0x0102;
  // The same as connect, but through the second instance's server and its callback.
  auto connect2 = [&](tOBX_HANDLE sess, uint8_t peer) {
    tOBX_EVT_PARAM param{};
    param.conn.handle = static_cast<tOBX_HANDLE>(server2 & 0xFF);
    param.conn.mtu = 1000;
    param.conn.peer_addr[5] = peer;
    msefake::g_connected.insert(sess);
    msefake::g_servers[server2].cback(sess, OBX_CONNECT_REQ_EVT, param,
                                      request(OBX_CONNECT_REQ_EVT, 0x80, {0x10, 0, 0x1F, 0x40}, nullptr));
    msefake::Pump();
  };
  open_client(s1, 5, 8065);
  connect2(s2, 5);
  // This request goes in through the first server's callback. The session handle alone must lead
  // to instance 2, which the event's instance number confirms below.
  reg(s2, 1, 0);
  EXPECT_EQ(msefake::g_sdp_reqs.size(), 1u);  // the same client
  // The open is reported with the first instance, and the second registration causes no search and
  // no second open.
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 0, 1, 5}, {BTA_MSE_MN_OPEN_EVT, 0, 1, 5},
                                     {BTA_MSE_NOTIF_REG_EVT, 0, 2, 5}}));
  EXPECT_EQ(msefake::g_cl_reqs.size(), 1u);
  const msefake::ClReq& c = msefake::g_cl_reqs[0];
  EXPECT_EQ(c.kind, 'C');
  EXPECT_EQ(c.scn, 5);
  const std::vector<uint8_t> target = {0x46, 0, 19, 0xBB, 0x58, 0x2B, 0x41, 0x42, 0x0C, 0x11, 0xDB,
                                       0xB0, 0xDE, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
  EXPECT_EQ(c.hdrs, target);
  // A report for instance 2 reaches it too.
  const tBTA_MA_MSG_HANDLE h1 = {1};
  BTA_MseSendNotif(2, BTA_MA_EVT_TYPE_NEW_MSG, h1, "telecom/msg/inbox", nullptr,
                   BTA_MA_MSG_TYPE_SMS_GSM, nullptr);
  msefake::Pump();
  ASSERT_EQ(last_req(), 'P');
  // The instance number in the report's parameters tells the peer which of its registrations the
  // report is for.
  EXPECT_EQ(parse_hdrs(msefake::g_cl_reqs.back().hdrs).app, (std::vector<uint8_t>{0x0F, 1, 2}));
  // Continue for the packet with the headers, then OK for the final one with the body.
  cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
  cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_OK);
  EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_SEND_NOTIF_EVT, 0, 2, 5}));

  g_nev.clear();
  msefake::g_cl_reqs.clear();
  reg(s1, 0, 0);  // off on the first: the client stays
  EXPECT_EQ(last_rsp(), OBX_RSP_OK);
  EXPECT_TRUE(msefake::g_cl_reqs.empty());
  reg(s2, 0, 0);  // off on the last: it disconnects
  EXPECT_EQ(last_req(), 'D');
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 0, 1, 5}, {BTA_MSE_NOTIF_REG_EVT, 0, 2, 5}}));
  // The disconnect was only a request. The client's entry is given back when the transport closes.
  cl_evt(OBX_CLOSE_IND_EVT, 0);
  EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_MN_CLOSE_EVT, 0, 0, 5}));
  EXPECT_FALSE(bta_mse_cb.ccb[0].in_use);
  EXPECT_TRUE(msefake::g_timers.empty());

  // Registered again: the session's close takes the registration and the client with it.
  msefake::g_sdp_reqs.clear();
  reg(s1, 1, 0);
  sdp_done(SDP_SUCCESS);
  cl_evt(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, 8065, 5);
  msefake::g_cl_reqs.clear();
  for (tOBX_HANDLE sess : {s1, s2}) {
    msefake::g_connected.erase(sess);
    tOBX_EVT_PARAM param{};
    (sess == s1 ? cback_ : msefake::g_servers[server2].cback)(sess, OBX_CLOSE_IND_EVT, param, nullptr);
    msefake::Pump();
  }
  // No registration was switched off this time. The close of the session took it away, and the
  // client follows.
  EXPECT_EQ(last_req(), 'D');
  cl_evt(OBX_CLOSE_IND_EVT, 0);
  EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_MN_CLOSE_EVT, 0, 0, 5}));
  // The peer's connection is reported closed only once the client is gone too.
  EXPECT_EQ(msefake::g_pm.back(), "close 5");
}

// Event reports of every kind, in packets of the peer's size: the first with
// the type and the instance only, then body pieces, the last one final.
TEST_F(MseNotif, ReportsAreSentInPacketsOfThePeersSize) {
  open_client(0x0101, 5, 255);
  struct Case {
    tBTA_MA_EVT_TYPE type;
    const char* folder;
    const char* old_folder;
    const char* want;  // in the report
  } cases[] = {
      {BTA_MA_EVT_TYPE_NEW_MSG, "telecom/msg/inbox", nullptr, "NewMessage"},
      {BTA_MA_EVT_TYPE_MSG_DELETED, "telecom/msg/deleted", nullptr, "MessageDeleted"},
      {BTA_MA_EVT_TYPE_MSG_SHIFT, "telecom/msg/sent", "telecom/msg/outbox", "old_folder = \"telecom/msg/outbox\""},
      {BTA_MA_EVT_TYPE_NEW_MSG, std::string(200, 'f').c_str(), nullptr, "NewMessage"},
  };
  // The string in the table is a temporary that is gone once the table is built. The row is
  // pointed to one that lives as long as the test.
  std::string long_folder(200, 'f');
  cases[3].folder = long_folder.c_str();
  for (uint16_t mtu : {255, 8065}) {
    // Changes the size for the open client directly, so both packet sizes are tested without a new
    // connection.
    bta_mse_cb.ccb[0].peer_mtu = mtu;
    for (const Case& c : cases) {
      msefake::g_mtu = mtu;
      msefake::g_cl_reqs.clear();
      g_nev.clear();
      notify(c.type, c.folder, c.old_folder);
      ASSERT_EQ(last_req(), 'P') << c.want;
      const Parsed first = parse_hdrs(msefake::g_cl_reqs[0].hdrs);
      EXPECT_EQ(first.type, std::string("x-bt/MAP-event-report") + '\0');
      EXPECT_EQ(first.app, (std::vector<uint8_t>{0x0F, 1, 1}));
      // The first packet carries no body even when there would be room, and it is therefore never
      // the final one.
      EXPECT_TRUE(first.body.empty());
      EXPECT_FALSE(msefake::g_cl_reqs[0].final);
      size_t packets = 0;
      const std::string body = continue_report(&packets);
      EXPECT_TRUE(msefake::g_cl_reqs.back().final) << c.want;
      EXPECT_TRUE(parse_hdrs(msefake::g_cl_reqs.back().hdrs).end) << c.want;
      for (const msefake::ClReq& r : msefake::g_cl_reqs) EXPECT_LE(r.hdrs.size() + 8, mtu);
      // With the large size every report takes two packets. With the small one it takes more only
      // if the body is longer than 230 bytes.
      EXPECT_EQ(packets > 2, mtu == 255 && body.size() > 230) << body.size();
      EXPECT_EQ(xmllint_ok(body), 0) << body;
      EXPECT_NE(body.find(c.want), std::string::npos) << body;
      EXPECT_NE(body.find("handle = \"12345678\""), std::string::npos) << body;
      cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_OK);
      EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, 0, 1, 5}})) << c.want;
    }
  }
  // The peer is busy while a report goes out.
  EXPECT_NE(std::find(msefake::g_pm.begin(), msefake::g_pm.end(), "busy 5"), msefake::g_pm.end());
  EXPECT_EQ(msefake::g_pm.back(), "idle 5");
  // No peer but the one left out: nobody takes the report.
  g_nev.clear();
  msefake::g_cl_reqs.clear();
  const BD_ADDR five = {0, 0, 0, 0, 0, 5};
  notify(BTA_MA_EVT_TYPE_NEW_MSG, "telecom/msg/inbox", nullptr, five);
  EXPECT_TRUE(msefake::g_cl_reqs.empty());
  // Nobody was sent the report, so it is reported once as failed, without a peer address.
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, 1, 1, 0}}));
}

// A notification server that refuses, lies, or never answers: each report
// ends with a failure, and a client whose peer stops answering closes within
// the response bound.
TEST_F(MseNotif, AHostileNotificationServerEndsReportsAndClientsWithinABound) {
  // Taken before the client is opened, so the comparison at the end also covers the buffers of the
  // client itself.
  const auto before = pool_free_counts();
  open_client(0x0101, 5, 255);
  struct Case {
    const char* what;
    std::vector<uint8_t> answers;  // to the packets in turn; 0: the OBEX timeout instead
    uint8_t status;
    // The row that closes the client comes last, because all rows share the one client.
    bool closes;
  } cases[] = {
      {"continue to the final packet", {0x10, 0x10, 0x10, 0x10}, 1, false},
      {"the first packet refused", {0x43}, 1, false},
      {"OK before the report was all sent", {0x20}, 1, false},
      {"continue, then service unavailable", {0x10, 0xD3}, 1, false},
      {"never answered", {0x10, 0}, 1, true},
  };
  for (const Case& c : cases) {
    g_nev.clear();
    msefake::g_cl_reqs.clear();
    notify(BTA_MA_EVT_TYPE_MSG_SHIFT, std::string(150, 'n').c_str(), "telecom/msg/outbox");
    for (uint8_t a : c.answers) {
      if (a == 0) {
        cl_evt(OBX_TIMEOUT_EVT, 0);
      } else {
        // The listed codes may carry the final bit, which the event's code does not: 0xD3 is
        // passed on as 0x53.
        cl_evt(OBX_PUT_RSP_EVT, a & 0x7F, 0, 0, true);
      }
      // The remaining answers of a row are unused once the report has ended.
      if (!g_nev.empty()) break;
    }
    ASSERT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, c.status, 1, 5}})) << c.what;
    EXPECT_EQ(bta_mse_cb.ccb[0].oper, BTA_MSE_MN_OP_NONE) << c.what;
    // An answer to no request changes nothing.
    cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_OK);
    EXPECT_EQ(g_nev.size(), 1u) << c.what;
    EXPECT_EQ(last_req() == 'D', c.closes) << c.what;
  }
  // The disconnect is not answered either: the client closes by itself.
  msefake::FireTimers();
  msefake::Pump();
  EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_MN_CLOSE_EVT, 0, 0, 5}));
  EXPECT_FALSE(bta_mse_cb.ccb[0].in_use);

  // Clients that never get connected: each ends, reported closed.
  struct Open {
    const char* what;
    bool sdp_starts;
    tSDP_STATUS sdp;
    std::vector<uint8_t> scns;
    // -2 marks the row in which the pools are emptied, so that the search cannot even get its
    // memory.
    int conn_rsp;  // -1 no connect expected; 0 the OBEX timeout; else the response code
  } opens[] = {
      {"no room for the search", true, SDP_SUCCESS, {}, -2},
      {"the search cannot start", false, SDP_SUCCESS, {}, -1},
      {"no record", true, SDP_SUCCESS, {}, -1},
      {"a record without RFCOMM", true, SDP_SUCCESS, {0}, -1},
      {"the search failed", true, SDP_CONN_FAILED, {5}, -1},
      {"the connect refused", true, SDP_DB_FULL, {0, 9}, OBX_RSP_FORBIDDEN},
      {"the connect never answered", true, SDP_SUCCESS, {9}, 0},
  };
  uint8_t peer = 20;
  for (const Open& o : opens) {
    // A new peer and session for each row, so no registration of an earlier row can play a part.
    ++peer;
    const tOBX_HANDLE sess = static_cast<tOBX_HANDLE>(0x0100 + peer);
    msefake::g_sdp_starts = o.sdp_starts;
    msefake::g_sdp_reqs.clear();
    msefake::g_cl_reqs.clear();
    connect(sess, peer);
    g_nev.clear();
    std::vector<void*> held;  // every buffer the search database could come from
    for (uint8_t id = 2; o.conn_rsp == -2 && id <= 4; ++id) {
      while (void* b = GKI_getpoolbuf(id)) held.push_back(b);
    }
    reg(sess, 1, 0);
    for (void* b : held) GKI_freebuf(b);
    if (o.conn_rsp == -2) {
      EXPECT_TRUE(msefake::g_sdp_reqs.empty()) << o.what;
    }
    if (o.sdp_starts && o.conn_rsp != -2) sdp_done(o.sdp, o.scns);
    if (o.conn_rsp < 0) {
      EXPECT_TRUE(msefake::g_cl_reqs.empty()) << o.what;
    } else {
      ASSERT_EQ(last_req(), 'C') << o.what;
      // The two records in the list have the channels 0 and 9. The first has no usable channel and
      // must be skipped, and a search whose database was full still counts with what it found.
      EXPECT_EQ(msefake::g_cl_reqs.back().scn, 9) << o.what;
      if (o.conn_rsp == 0) {
        cl_evt(OBX_TIMEOUT_EVT, 0);
      } else {
        cl_evt(OBX_CONNECT_RSP_EVT, static_cast<uint8_t>(o.conn_rsp), 0, peer);
      }
      // Refused or unanswered, the client ends the same way, with a disconnect that a timer
      // completes if nobody answers.
      EXPECT_EQ(last_req(), 'D') << o.what;
      msefake::FireTimers();
      msefake::Pump();
    }
    // The registration itself was accepted, so each row shows a successful registration followed
    // by a close and no open in between.
    EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 0, 1, peer}, {BTA_MSE_MN_CLOSE_EVT, 0, 0, peer}}))
        << o.what;
    for (const tBTA_MSE_MN_CB& c : bta_mse_cb.ccb) EXPECT_FALSE(c.in_use) << o.what;
    // Closes the session to free its slot. With the first session still open there would otherwise
    // be no room for all the rows.
    msefake::g_connected.erase(sess);
    event(sess, OBX_CLOSE_IND_EVT, nullptr);
  }
  msefake::g_connected.erase(0x0101);
  event(0x0101, OBX_CLOSE_IND_EVT, nullptr);
  EXPECT_TRUE(msefake::g_timers.empty());
  EXPECT_EQ(pool_free_counts(), before);
}

// One report at a time per peer, and an abort that waits for the answer to
// the packet that is out.
TEST_F(MseNotif, ABusyClientRefusesASecondReportAndAnAbortWaitsItsTurn) {
  open_client(0x0101, 5, 255);
  notify(BTA_MA_EVT_TYPE_NEW_MSG);
  // The first report has one packet out and no answer yet, so the client cannot take another.
  notify(BTA_MA_EVT_TYPE_MSG_DELETED);
  // Status 3 tells a busy client from the failures with status 1.
  EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_SEND_NOTIF_EVT, 3, 1, 5}));
  size_t packets = 0;
  const std::string body = continue_report(&packets);
  cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_OK);
  EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_SEND_NOTIF_EVT, 0, 1, 5}));
  // The refused report must not have replaced the text of the one in progress.
  EXPECT_NE(body.find("NewMessage"), std::string::npos);

  struct Case {
    const char* what;
    int answer;  // to the abort; -1 none
  } cases[] = {{"answered", OBX_RSP_OK}, {"refused", OBX_RSP_FORBIDDEN}, {"never answered", -1}};
  for (const Case& c : cases) {
    g_nev.clear();
    msefake::g_cl_reqs.clear();
    notify(BTA_MA_EVT_TYPE_MSG_SHIFT, std::string(150, 's').c_str(), "telecom/msg/outbox");
    BTA_MseMnAbort(1);
    msefake::Pump();
    // OBEX allows one request at a time, so the abort has to wait for the answer to the PUT.
    EXPECT_EQ(last_req(), 'P') << c.what;  // the PUT is out: the abort waits
    cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
    EXPECT_EQ(last_req(), 'A') << c.what;
    // The PUT and the abort. The Continue would normally have brought the next packet of the
    // report; the abort went out in its place.
    EXPECT_EQ(msefake::g_cl_reqs.size(), 2u) << c.what;
    if (c.answer >= 0) {
      // Even a refused abort ends the report, and the client stays open for the next row.
      cl_evt(OBX_ABORT_RSP_EVT, static_cast<uint8_t>(c.answer), 0, 0, true);
      EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, 1, 1, 5}})) << c.what;
      EXPECT_TRUE(msefake::g_timers.empty()) << c.what;
      // An abort answer to no abort, an abort of nothing: nothing happens.
      cl_evt(OBX_ABORT_RSP_EVT, OBX_RSP_OK, 0, 0, true);
      BTA_MseMnAbort(1);
      msefake::Pump();
      EXPECT_EQ(g_nev.size(), 1u) << c.what;
      EXPECT_EQ(last_req(), 'A') << c.what;
      continue;
    }
    msefake::FireTimers();  // no abort response: a disconnect
    msefake::Pump();
    EXPECT_EQ(last_req(), 'D') << c.what;
    // A second timer is running by now, started by the disconnect.
    msefake::FireTimers();  // no disconnect response: closed
    msefake::Pump();
    EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, 1, 1, 5}, {BTA_MSE_MN_CLOSE_EVT, 0, 0, 5}}))
        << c.what;
  }
  // No client: a report nobody takes.
  g_nev.clear();
  // The last row closed the client, so the report finds no one to go to.
  notify(BTA_MA_EVT_TYPE_NEW_MSG);
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, 1, 1, 0}}));
}

// Seven peers get seven clients, the last ones served like the first; an
// eighth registration finds none free and fails.
TEST_F(MseNotif, SevenClientsAndAnEighthRegistrationRefused) {
  // An instance takes four sessions, so seven or eight peers need two instances.
  ASSERT_EQ(start(2), (Ev{BTA_MSE_START_EVT, 0, 2}));
  tOBX_HANDLE server2 = 0;
  for (const auto& [h, sv] : msefake::g_servers) {
    if (h != server_) server2 = h;
  }
  std::map<uint8_t, tOBX_HANDLE> client_of;  // peer -> its client's OBEX handle
  for (uint8_t peer = 1; peer <= 8; ++peer) {
    const tOBX_HANDLE sess = static_cast<tOBX_HANDLE>(0x0100 + peer);
    // Peers 1 to 4 go to instance 1, the others to instance 2.
    if (peer <= 4) {
      connect(sess, peer);
    } else {
      tOBX_EVT_PARAM param{};
      param.conn.handle = static_cast<tOBX_HANDLE>(server2 & 0xFF);
      param.conn.mtu = 1000;
      param.conn.peer_addr[5] = peer;
      msefake::g_connected.insert(sess);
      msefake::g_servers[server2].cback(sess, OBX_CONNECT_REQ_EVT, param,
                                        request(OBX_CONNECT_REQ_EVT, 0x80, {0x10, 0, 0x1F, 0x40}, nullptr));
      msefake::Pump();
    }
    g_nev.clear();
    msefake::g_rsp.clear();
    reg(sess, 1, 0);
    // All seven entries are taken. The registration fails, and there is no client whose search or
    // connect could be played.
    if (peer == 8) {
      EXPECT_EQ(last_rsp(), OBX_RSP_INTERNAL_SERVER_ERROR);
      EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 1, 2, 8}}));
      break;
    }
    EXPECT_EQ(last_rsp(), OBX_RSP_OK) << int(peer);
    sdp_done(SDP_SUCCESS);
    // client() gives just the latest handle, so each one is noted here for the answers further
    // down.
    client_of[peer] = client();
    cl_evt(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, 8065, peer);
    EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_MN_OPEN_EVT, 0, static_cast<uint8_t>(peer <= 4 ? 1 : 2), peer}));
  }
  // A report on instance 2 goes to peers 5-7 (clients 4-6), each answered on its own handle.
  g_nev.clear();
  msefake::g_cl_reqs.clear();
  const tBTA_MA_MSG_HANDLE h = {0, 0, 0, 0, 0, 0, 0, 9};
  BTA_MseSendNotif(2, BTA_MA_EVT_TYPE_NEW_MSG, h, "telecom/msg/inbox", nullptr, BTA_MA_MSG_TYPE_SMS_GSM, nullptr);
  msefake::Pump();
  // Peers 1 to 4 are registered on instance 1 only and get nothing.
  ASSERT_EQ(msefake::g_cl_reqs.size(), 3u);
  for (uint8_t peer = 5; peer <= 7; ++peer) {
    cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE, 0, 0, false, client_of[peer]);
    // The answers for each client are given in full before those for the next, although all three
    // reports are under way together.
    cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_OK, 0, 0, false, client_of[peer]);
  }
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, 0, 2, 5}, {BTA_MSE_SEND_NOTIF_EVT, 0, 2, 6},
                                     {BTA_MSE_SEND_NOTIF_EVT, 0, 2, 7}}));
  // The last client: an OBEX timeout on a report, a disconnect nobody answers, closed.
  g_nev.clear();
  BTA_MseSendNotif(2, BTA_MA_EVT_TYPE_NEW_MSG, h, "telecom/msg/inbox", nullptr, BTA_MA_MSG_TYPE_SMS_GSM, nullptr);
  msefake::Pump();
  for (uint8_t peer = 5; peer <= 6; ++peer) {
    cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE, 0, 0, false, client_of[peer]);
    cl_evt(OBX_PUT_RSP_EVT, OBX_RSP_OK, 0, 0, false, client_of[peer]);
  }
  // Peer 7 still waits for the answer to its first packet, so the timeout ends its report with a
  // failure and starts the disconnect.
  cl_evt(OBX_TIMEOUT_EVT, 0, 0, 0, false, client_of[7]);
  msefake::FireTimers();
  msefake::Pump();
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_SEND_NOTIF_EVT, 0, 2, 5}, {BTA_MSE_SEND_NOTIF_EVT, 0, 2, 6},
                                     {BTA_MSE_SEND_NOTIF_EVT, 1, 2, 7}, {BTA_MSE_MN_CLOSE_EVT, 0, 0, 7}}));
  EXPECT_FALSE(bta_mse_cb.ccb[6].in_use);
  // Its slot is free again: the eighth peer registers now.
  g_nev.clear();
  // Peer 8 kept its session after the refusal, so it can simply ask again.
  reg(0x0108, 1, 0);
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 0, 2, 8}}));
  EXPECT_TRUE(bta_mse_cb.ccb[6].in_use);
  // Disable closes every client.
  g_nev.clear();
  // Brings peer 8's client to the open state, so that the disable finds seven connected clients.
  sdp_done(SDP_SUCCESS);
  cl_evt(OBX_CONNECT_RSP_EVT, OBX_RSP_OK, 8065, 8);
  msefake::g_cl_reqs.clear();
  BTA_MseDisable();
  msefake::Pump();
  size_t discs = 0;
  for (const msefake::ClReq& r : msefake::g_cl_reqs) discs += r.kind == 'D';
  EXPECT_EQ(discs, 7u);
}

// A registration that arrives while the peer's client is closing is not
// answered as success for a client about to go; once it is gone, it is.
TEST_F(MseNotif, ARegistrationWhileTheClientClosesFailsUntilItHasClosed) {
  // Looks at the time between the disconnect request and the close, when the client's entry is
  // still in use but can no longer send reports.
  const tOBX_HANDLE sess = 0x0101;
  open_client(sess, 5, 8065);
  // Switching off sends the disconnect. No close indication follows yet, so the client stays in
  // its closing state.
  reg(sess, 0, 0);
  ASSERT_EQ(last_req(), 'D');
  g_nev.clear();
  reg(sess, 1, 0);
  // The peer is told of the failure and can try again, instead of waiting for reports that would
  // not come.
  EXPECT_EQ(last_rsp(), OBX_RSP_INTERNAL_SERVER_ERROR);
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 1, 1, 5}}));
  cl_evt(OBX_CLOSE_IND_EVT, 0);
  EXPECT_EQ(g_nev.back(), (NEv{BTA_MSE_MN_CLOSE_EVT, 0, 0, 5}));
  g_nev.clear();
  msefake::g_sdp_reqs.clear();
  reg(sess, 1, 0);
  EXPECT_EQ(last_rsp(), OBX_RSP_OK);
  EXPECT_EQ(g_nev, (std::vector<NEv>{{BTA_MSE_NOTIF_REG_EVT, 0, 1, 5}}));
  // A new search shows that a fresh client was started and the old one was not reused.
  EXPECT_EQ(msefake::g_sdp_reqs.size(), 1u);
}
