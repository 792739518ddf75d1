// The message access adaptation at the host-bridge edge: the exact bytes of
// every event and call-out message, the framework's answers turned into the
// module's call-ins, the instance and session tables, the private spool of
// pushed messages, and a hostile framework (short and lying lengths, unknown
// sessions, answers to no question) that changes nothing. The module's API
// and call-ins are played and recorded here.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "adaptation/btapp/btapp_mse.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/common/hvpif_mse.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "runtime/gki/byte_io.h"
#include "tests/adaptation/btapp/btapp_mse_fakes.h"
#include "tests/profiles/mse/mse_fakes.h"  // linked first: the fakes take the real ones' place
#include "profiles/sys/bta_fs_api.h"
#include "tests/support/temp_root.h"

namespace {

constexpr uint16_t kSess = 0x0105;
constexpr const char* kBmsg =
    "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:UNREAD\r\nTYPE:SMS_GSM\r\nFOLDER:telecom/msg/outbox\r\nBEGIN:BENV\r\n"
    "BEGIN:VCARD\r\nVERSION:2.1\r\nN:Doe;Jane\r\nTEL:+15550100\r\nEND:VCARD\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\n"
    "LENGTH:32\r\nBEGIN:MSG\r\nHello there\r\nEND:MSG\r\nEND:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";

std::vector<uint8_t> session_hdr(uint16_t sess, size_t total) {
  std::vector<uint8_t> b(total, 0);
  if (total >= 2) {
    b[0] = static_cast<uint8_t>(sess);
    b[1] = static_cast<uint8_t>(sess >> 8);
  }
  return b;
}

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
  hvp::ByteReader r(b.data() + at, b.size() - at);
  return r.u32le();
}
std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t n) {
  const char* p = reinterpret_cast<const char*>(b.data() + at);
  return std::string(p, strnlen(p, n));
}

class BtappMse : public hvp::test::TempRootTest {
 protected:
  BtappMse() : TempRootTest("btapp-mse") {}
  void SetUp() override {
    TempRootTest::SetUp();
    GKI_init();
    g_sent.clear();
    g_calls.clear();
    g_send_result = 0;
    btapp_mse_init();
  }
  void TearDown() override {
    bta_ma_co_install(nullptr);
    bta_mse_co_install(nullptr);
    TempRootTest::TearDown();
  }
  void cmd(uint16_t id, const std::vector<uint8_t>& p) {
    hvp_if_mse_ctrl_callback(SUB_MSE, id, p.data(), static_cast<uint16_t>(p.size()));
  }
  void open_session(uint16_t sess, uint8_t inst = 1, uint8_t peer = 0x66) {
    tBTA_MSE e{};
    e.ma_open.mas_inst_id = inst;
    e.ma_open.mas_session_id = sess;
    std::snprintf(e.ma_open.dev_name, sizeof e.ma_open.dev_name, "Car Kit");
    const uint8_t a[6] = {0x00, 0x1B, 0xDC, 0x0F, 0x11, peer};
    std::memcpy(e.ma_open.bd_addr, a, 6);
    btapp_mse_callback(BTA_MSE_MA_OPEN_EVT, &e);
  }
  const Sent* last(uint16_t id) const {
    for (auto it = g_sent.rbegin(); it != g_sent.rend(); ++it) {
      if (it->id == id) return &*it;
    }
    return nullptr;
  }
  std::vector<std::string> spool() const {
    std::vector<std::string> names;
    DIR* d = opendir((root_ + "/data/bmsg").c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(d);
    return names;
  }
  // One push of `text` in packets of `part` bytes; the call-ins it got.
  void push(uint16_t sess, const std::string& text, size_t part, uint16_t evt = 40) {
    char folder[] = "outbox";
    tBTA_MSE_PUSH_MSG_PARAM prm{folder, 0, 1, BTA_MA_CHARSET_UTF_8};
    for (size_t at = 0; at < text.size() || at == 0; at += part) {
      const size_t n = std::min(part, text.size() - at);
      bta_mse_co_funcs.push_msg(sess, &prm, static_cast<uint16_t>(n), reinterpret_cast<const uint8_t*>(text.data() + at),
                                at == 0, at + n >= text.size(), evt, 0);
      if (text.empty()) break;
    }
  }
};

// Instance start-up: start before enable reserves, the enable starts it, a
// second start of the same name and type is answered at once with the same
// id, a sixth is refused; events carry their exact layouts.
TEST_F(BtappMse, InstancesStartOnceAndReportTheirExactLayouts) {
  auto start = [&](const char* name, uint8_t type) {
    std::vector<uint8_t> p(HVPIF_MSE_START_LEN, 0);
    std::memcpy(p.data(), name, std::strlen(name));
    std::memcpy(p.data() + 50, "/data/msgs", 10);
    p[562] = static_cast<uint8_t>(type | 0xF0);  // only the low four bits count
    cmd(HVPIF_MSE_START, p);
  };
  start("MAP SMS", 0x0A);
  ASSERT_EQ(g_calls, std::vector<std::string>{"enable 0"});
  EXPECT_TRUE(g_sent.empty());
  tBTA_MSE e{};
  e.enable.status = 0;
  btapp_mse_callback(BTA_MSE_ENABLE_EVT, &e);
  EXPECT_EQ(g_calls.back(), "start 0 sec=1 name=MAP SMS root=/data/msgs type=10");
  e.start = {0, 0};
  btapp_mse_callback(BTA_MSE_START_EVT, &e);
  const Sent* s = last(HVPIF_MSE_STARTED_EVT);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->p.size(), 57u);
  EXPECT_EQ(text_at(s->p, 0, 50), "MAP SMS");
  EXPECT_EQ(s->p[50], 0x0A);
  EXPECT_EQ(s->p[51], 0);
  EXPECT_EQ(s->p[52], 0);
  EXPECT_EQ(u32_at(s->p, 53), 0u);

  g_sent.clear();
  g_calls.clear();
  start("MAP SMS", 0x0A);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].p[51], 0);
  EXPECT_EQ(u32_at(g_sent[0].p, 53), 0u);
  EXPECT_TRUE(g_calls.empty()) << g_calls[0];

  // Four more fill the table (the module is enabled: each starts at once).
  for (int i = 1; i < 5; ++i) {
    start(("MAP " + std::to_string(i)).c_str(), 0x02);
    EXPECT_EQ(g_calls.back().rfind("start " + std::to_string(i) + " ", 0), 0u) << g_calls.back();
  }
  g_sent.clear();
  start("MAP 6", 0x02);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].p[51], 1);
  EXPECT_EQ(text_at(g_sent[0].p, 0, 50), "");

  // Stopped: the instance id u32 and the status u16, and the entry is free.
  cmd(HVPIF_MSE_STOP, {0});
  EXPECT_EQ(g_calls.back(), "stop 0");
  e.stop = {0, 0};
  btapp_mse_callback(BTA_MSE_STOP_EVT, &e);
  s = last(HVPIF_MSE_STOPPED_EVT);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->p, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
  std::lock_guard<std::mutex> lk(btapp_mse_mu);
  EXPECT_EQ(btapp_mse_cb.instances[0].state, BTAPP_MSE_FREE);
  EXPECT_EQ(btapp_mse_cb.instances[0].name[0], '\0');
}

// Two instances asked for before the module is enabled: one enable, and
// both start once it is done (none is left reserved for ever).
TEST_F(BtappMse, StartsBeforeTheEnableAllStartOnceItIsDone) {
  for (const char* name : {"MAP SMS", "MAP MMS"}) {
    std::vector<uint8_t> p(HVPIF_MSE_START_LEN, 0);
    std::memcpy(p.data(), name, std::strlen(name));
    p[562] = 0x02;
    cmd(HVPIF_MSE_START, p);
  }
  EXPECT_EQ(g_calls, std::vector<std::string>{"enable 0"});
  tBTA_MSE e{};
  e.enable.status = 0;
  btapp_mse_callback(BTA_MSE_ENABLE_EVT, &e);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"enable 0", "start 0 sec=1 name=MAP SMS root= type=2",
                                               "start 1 sec=1 name=MAP MMS root= type=2"}));
  EXPECT_TRUE(g_sent.empty());
}

// An enable that fails refuses every instance waiting for it and frees them.
TEST_F(BtappMse, AFailedEnableRefusesTheWaitingInstancesAndFreesThem) {
  auto start = [&](const char* name) {
    std::vector<uint8_t> p(HVPIF_MSE_START_LEN, 0);
    std::memcpy(p.data(), name, std::strlen(name));
    p[562] = 0x02;
    cmd(HVPIF_MSE_START, p);
  };
  start("MAP SMS");
  start("MAP MMS");
  tBTA_MSE e{};
  e.enable.status = 1;
  btapp_mse_callback(BTA_MSE_ENABLE_EVT, &e);
  ASSERT_EQ(g_sent.size(), 2u);
  for (const Sent& s : g_sent) EXPECT_EQ(s.p[51], 1);
  {
    std::lock_guard<std::mutex> lk(btapp_mse_mu);
    for (const tBTAPP_MSE_INSTANCE& i : btapp_mse_cb.instances) EXPECT_EQ(i.state, BTAPP_MSE_FREE);
  }
  g_calls.clear();
  start("MAP SMS");
  EXPECT_EQ(g_calls, std::vector<std::string>{"enable 0"});
}

// Session events and every call-out message, byte for byte.
TEST_F(BtappMse, SessionEventsAndCallOutsHaveTheirExactLayouts) {
  open_session(kSess, 2);
  const Sent* s = last(HVPIF_MSE_OPEN_EVT);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->p.size(), 256u);
  EXPECT_EQ(u32_at(s->p, 0), 2u);
  EXPECT_EQ(u32_at(s->p, 4), kSess);
  EXPECT_EQ(text_at(s->p, 8, 248), "0x00:0x1b:0xdc:0x0f:0x11:0x66");

  tBTA_MA_MSG_HANDLE h = {0, 0, 0, 0, 0, 0, 0x12, 0x34};
  tBTA_MSE_CO_FOLDER_ENTRY fe{};
  char fname[300] = {};
  fe.p_name = fname;
  fe.refdata = 0xA1B2C3D4;
  tBTA_MSE_MSG_LIST_INFO info{};
  tBTA_MSE_MSG_LISTING_ENTRY le{};
  le.app_word = 0x01020304;
  tBTA_MSE_MSG_LIST_FILTER_PARAM f{};
  f.parameter_mask = 0x0000FFFF;
  f.max_list_cnt = 0x0102;
  f.list_start_offset = 0x0304;
  f.subject_length = 30;
  f.msg_mask = 0x05;
  std::snprintf(f.period_begin, sizeof f.period_begin, "20260101T000000");
  std::snprintf(f.period_end, sizeof f.period_end, "20261231T235959");
  f.read_status = 2;
  std::snprintf(f.recipient, sizeof f.recipient, "Jane");
  std::snprintf(f.originator, sizeof f.originator, "+1555");
  f.pri_status = 1;
  tBTA_MSE_GET_MSG_PARAM gp{1, {0, 0, 0, 0, 0, 0, 0, 9}, BTA_MA_CHARSET_UTF_8, 2};
  uint8_t buf[64];

  struct Case {
    const char* what;
    std::function<void()> run;
    uint16_t id;
    size_t len;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> bytes;  // offset, expected bytes
  };
  auto le32 = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)};
  };
  auto txt = [](const char* t) { return std::vector<uint8_t>(t, t + std::strlen(t) + 1); };
  const std::vector<uint8_t> sess = le32(kSess);
  const Case cases[] = {
      {"update inbox", [&] { bta_mse_co_funcs.update_inbox(kSess, 0); }, HVPIF_MSE_UPDATE_INBOX_EVT, 4, {{0, sess}}},
      {"set folder", [&] { bta_mse_co_funcs.set_folder(kSess, "telecom/msg/inbox", 0); }, HVPIF_MSE_SET_FOLDER_EVT,
       516, {{0, sess}, {4, txt("telecom/msg/inbox")}}},
      {"folder entry", [&] { bta_mse_co_funcs.get_folder_entry(kSess, "telecom/msg", TRUE, &fe, 11, 0); },
       HVPIF_MSE_GET_FOLDER_ENTRY_EVT, 524, {{0, sess}, {4, txt("telecom/msg")}, {516, le32(1)}, {520, le32(0xA1B2C3D4)}}},
      {"listing info", [&] { bta_mse_co_funcs.get_msg_list_info(kSess, "inbox", &f, &info, 12, 0); },
       HVPIF_MSE_GET_MSG_LIST_INFO_EVT, 1078,
       {{0, sess}, {4, txt("inbox")}, {516, le32(0xFFFF)}, {520, {0x02, 0x01, 0x04, 0x03, 30, 5}},
        {526, txt("20260101T000000")}, {544, txt("20261231T235959")}, {562, {2, 0}}, {564, txt("Jane")},
        {820, {0}}, {821, txt("+1555")}, {1077, {1}}}},
      {"listing entry", [&] { bta_mse_co_funcs.get_msg_list_entry(kSess, "inbox", &f, FALSE, &le, 13, 0); },
       HVPIF_MSE_GET_MSG_LIST_ENTRY_EVT, 521, {{0, sess}, {4, txt("inbox")}, {516, {0, 4, 3, 2, 1}}}},
      {"get message", [&] { bta_mse_co_funcs.get_msg(kSess, &gp, TRUE, sizeof buf, buf, 14, 0); },
       HVPIF_MSE_GET_MSG_EVT, 14, {{0, sess}, {4, {1, 0, 0, 0, 0, 0, 0, 0, 9, 1}}}},
      {"read status", [&] { EXPECT_EQ(bta_mse_co_funcs.set_msg_read_status(kSess, h, 1, 0), 0); },
       HVPIF_MSE_SET_MSG_STATUS_EVT, 14, {{0, sess}, {4, {0, 0, 0, 0, 0, 0, 0x12, 0x34, 1, 1}}}},
      {"delete status", [&] { bta_mse_co_funcs.set_msg_delete_status(kSess, h, 1, 15, 0); },
       HVPIF_MSE_SET_MSG_STATUS_EVT, 14, {{0, sess}, {4, {0, 0, 0, 0, 0, 0, 0x12, 0x34, 2, 1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_sent.clear();
    c.run();
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].id, c.id);
    EXPECT_EQ(g_sent[0].p.size(), c.len);
    for (const auto& [at, want] : c.bytes) {
      ASSERT_LE(at + want.size(), g_sent[0].p.size());
      EXPECT_EQ(std::vector<uint8_t>(g_sent[0].p.begin() + at, g_sent[0].p.begin() + at + want.size()), want)
          << "at " << at;
    }
  }
  EXPECT_TRUE(g_calls.empty()) << g_calls[0];

  // Access and inbox-update questions, and the close.
  tBTA_MSE e{};
  e.access.mas_session_id = kSess;
  e.access.oper = BTA_MSE_OPER_DEL_MSG;
  std::memcpy(e.access.handle, h, 8);
  e.access.delete_sts = 1;
  e.access.bd_addr[5] = 0x66;
  e.access.p_path = "telecom/msg/inbox";
  g_sent.clear();
  btapp_mse_callback(BTA_MSE_ACCESS_EVT, &e);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0].id, HVPIF_MSE_ACCESS_EVT);
  ASSERT_EQ(g_sent[0].p.size(), HVPIF_MSE_ACCESS_EVT_LEN);
  EXPECT_EQ(u32_at(g_sent[0].p, 0), kSess);
  EXPECT_EQ(g_sent[0].p[4], BTA_MSE_OPER_DEL_MSG);
  EXPECT_EQ(g_sent[0].p[12], 0x34);
  EXPECT_EQ(g_sent[0].p[13], 1);
  EXPECT_EQ(g_sent[0].p[19], 0x66);
  EXPECT_EQ(text_at(g_sent[0].p, 20, 512), "telecom/msg/inbox");
  e.upd_ibx.mas_session_id = kSess;
  btapp_mse_callback(BTA_MSE_UPDATE_INBOX_EVT, &e);
  ASSERT_NE(last(HVPIF_MSE_UPDATE_INBOX_REQ_EVT), nullptr);
  EXPECT_EQ(last(HVPIF_MSE_UPDATE_INBOX_REQ_EVT)->p, sess);
  // Notification registration: the question, its answer, the outcome.
  e.set_notif_reg = {kSess, 2, 1, {}};
  btapp_mse_callback(BTA_MSE_SET_NOTIF_REG_EVT, &e);
  ASSERT_NE(last(HVPIF_MSE_NOTIF_REG_REQ_EVT), nullptr);
  EXPECT_EQ(last(HVPIF_MSE_NOTIF_REG_REQ_EVT)->p, (std::vector<uint8_t>{5, 1, 0, 0, 1}));
  cmd(HVPIF_MSE_NOTIF_REG_RSP, {5, 1, 0, 0, 0});
  EXPECT_EQ(g_calls.back(), "notif_reg_rsp 261 0");
  e.notif_reg = {0, kSess, 2, 1, {}};
  btapp_mse_callback(BTA_MSE_NOTIF_REG_EVT, &e);
  ASSERT_NE(last(HVPIF_MSE_NOTIF_REG_EVT), nullptr);
  EXPECT_EQ(last(HVPIF_MSE_NOTIF_REG_EVT)->p, (std::vector<uint8_t>{5, 1, 0, 0, 1}));
  // An event report for the instance's registered clients.
  std::vector<uint8_t> n(HVPIF_MSE_SEND_NOTIF_LEN, 0);
  n[0] = 2;
  n[4] = BTA_MA_EVT_TYPE_MSG_SHIFT;
  n[12] = 0x2A;
  std::memcpy(n.data() + 13, "telecom/msg/sent", 16);
  std::memcpy(n.data() + 525, "telecom/msg/outbox", 18);
  n[1037] = BTA_MA_MSG_TYPE_SMS_GSM;
  cmd(HVPIF_MSE_SEND_NOTIF, n);
  EXPECT_EQ(g_calls.back(), "send_notif 2 type=8 h=42 folder=telecom/msg/sent old=telecom/msg/outbox msg_type=2 ex=0");
  e.ma_close = {0, kSess, 2};
  btapp_mse_callback(BTA_MSE_MA_CLOSE_EVT, &e);
  ASSERT_NE(last(HVPIF_MSE_CLOSE_EVT), nullptr);
  EXPECT_EQ(last(HVPIF_MSE_CLOSE_EVT)->p, (std::vector<uint8_t>{2, 0, 0, 0, 5, 1, 0, 0}));
}

// The framework's answers become the module's call-ins with the records filled.
TEST_F(BtappMse, AnswersFillTheRecordsAndPostTheCallIns) {
  open_session(kSess);
  // Folder entries: 0 an entry (the record filled), 2 the end, other a failure.
  tBTA_MSE_CO_FOLDER_ENTRY fe{};
  char fname[300] = {};
  fe.p_name = fname;
  struct FolderCase {
    uint8_t status;
    const char* ci;
  };
  for (const FolderCase& c : {FolderCase{0, "ci_fentry 261 st=0 evt=11"}, FolderCase{2, "ci_fentry 261 st=7 evt=11"},
                              FolderCase{5, "ci_fentry 261 st=1 evt=11"}}) {
    bta_mse_co_funcs.get_folder_entry(kSess, "telecom/msg", TRUE, &fe, 11, 0);
    auto p = session_hdr(kSess, HVPIF_MSE_FOLDER_ENTRY_RSP_LEN);
    p[4] = c.status;
    p[5] = 7;
    p[9] = 0x10;
    std::memcpy(p.data() + 13, "inbox", 5);
    std::memcpy(p.data() + 525, "20261228T050000Z", 16);
    p[543] = 1;
    cmd(HVPIF_MSE_FOLDER_ENTRY_RSP, p);
    EXPECT_EQ(g_calls.back(), c.ci);
  }
  EXPECT_STREQ(fname, "inbox");
  EXPECT_EQ(fe.refdata, 7u);
  EXPECT_EQ(fe.filesize, 0x10u);
  EXPECT_EQ(fe.mode, BTA_MA_A_DIR | 1);
  EXPECT_EQ(std::string(fe.crtime, 16), "20261228T050000Z");

  // Listing information: 2 is an empty listing answered OK.
  tBTA_MSE_MSG_LIST_INFO info{};
  for (uint8_t st : {0, 2, 9}) {
    bta_mse_co_funcs.get_msg_list_info(kSess, "inbox", nullptr, &info, 12, 0);
    auto p = session_hdr(kSess, HVPIF_MSE_MSG_LIST_INFO_RSP_LEN);
    p[4] = st;
    std::memcpy(p.data() + 5, "20261228T050000", 15);
    p[22] = 1;
    p[23] = 30;
    cmd(HVPIF_MSE_MSG_LIST_INFO_RSP, p);
    EXPECT_EQ(g_calls.back(), std::string("ci_info 261 st=") + (st == 9 ? "1" : "0") + " evt=12");
    if (st == 0) {
      EXPECT_EQ(info.msg_list_size, 30);
      EXPECT_EQ(info.mse_time_len, 15);
      EXPECT_EQ(info.new_msg, 1);
    } else {
      EXPECT_EQ(info.msg_list_size, 0);
    }
  }

  // A listing entry, every field in its place.
  tBTA_MSE_MSG_LISTING_ENTRY le{};
  bta_mse_co_funcs.get_msg_list_entry(kSess, "inbox", nullptr, TRUE, &le, 13, 0);
  auto p = session_hdr(kSess, HVPIF_MSE_MSG_LIST_ENTRY_RSP_LEN);
  p[5] = 3;
  p[9] = 0xFF;
  p[13] = 100;
  p[17] = 20;
  p[21] = 1;
  p[23] = 1;
  p[33] = 0x2A;
  p[34] = BTA_MA_MSG_TYPE_MMS;
  p[35] = 1;
  std::memcpy(p.data() + 36, "Tom & Jerry", 11);
  std::memcpy(p.data() + 292, "20261228T050000", 15);
  std::memcpy(p.data() + 309, "Jane", 4);
  std::memcpy(p.data() + 565, "+15550100", 9);
  std::memcpy(p.data() + 821, "Me", 2);
  std::memcpy(p.data() + 1077, "+15550199", 9);
  std::memcpy(p.data() + 1333, "jane@example.org", 16);
  cmd(HVPIF_MSE_MSG_LIST_ENTRY_RSP, p);
  EXPECT_EQ(g_calls.back(), "ci_entry 261 st=0 evt=13");
  EXPECT_EQ(le.app_word, 3u);
  EXPECT_EQ(le.parameter_mask, 0xFFu);
  EXPECT_EQ(le.org_msg_size, 100u);
  EXPECT_EQ(le.attachment_size, 20u);
  EXPECT_EQ(le.text, 1);
  EXPECT_EQ(le.read, 1);
  EXPECT_EQ(le.msg_handle[7], 0x2A);
  EXPECT_EQ(le.type, BTA_MA_MSG_TYPE_MMS);
  EXPECT_EQ(le.reception_status, 1);
  EXPECT_STREQ(le.subject, "Tom & Jerry");
  EXPECT_STREQ(le.date_time, "20261228T050000");
  EXPECT_STREQ(le.sender_name, "Jane");
  EXPECT_STREQ(le.sender_addressing, "+15550100");
  EXPECT_STREQ(le.recipient_name, "Me");
  EXPECT_STREQ(le.recipient_addressing, "+15550199");
  EXPECT_STREQ(le.replyto_addressing, "jane@example.org");

  // Get message: a short file completes at once; a long one continues in
  // the call-out; the framework's file is never removed by the daemon.
  mkdir((root_ + "/data").c_str(), 0755);
  const std::string text(100, 'x');
  std::ofstream(root_ + "/data/m.bmsg") << text;
  struct GetCase {
    uint16_t room;
    uint8_t frac_req;
    std::vector<std::string> cis;
  };
  const GetCase gets[] = {
      {200, 2, {"ci_get 261 st=0 n=100 last=1 frac=2 evt=14"}},
      {64, 0, {"ci_get 261 st=0 n=64 last=0 frac=1 evt=14", "ci_get 261 st=0 n=36 last=1 frac=1 evt=14"}},
  };
  for (const GetCase& c : gets) {
    std::vector<uint8_t> buf(c.room);
    tBTA_MSE_GET_MSG_PARAM gp{0, {}, 1, c.frac_req};
    g_calls.clear();
    bta_mse_co_funcs.get_msg(kSess, &gp, TRUE, c.room, buf.data(), 14, 0);
    auto g = session_hdr(kSess, 13 + 20);
    std::memcpy(g.data() + 13, "/data/m.bmsg", 12);
    cmd(HVPIF_MSE_GET_MSG_RSP, g);
    if (c.cis.size() > 1) bta_mse_co_funcs.get_msg(kSess, &gp, FALSE, c.room, buf.data(), 14, 0);
    EXPECT_EQ(g_calls, c.cis);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), c.cis.size() > 1 ? 36 : 100),
              text.substr(0, c.cis.size() > 1 ? 36 : 100));
  }
  EXPECT_EQ(access((root_ + "/data/m.bmsg").c_str(), F_OK), 0);
  // Not found, and a path that is no regular file: failure, complete.
  for (const char* path : {"", "/data"}) {
    uint8_t buf[8];
    tBTA_MSE_GET_MSG_PARAM gp{0, {}, 1, 2};
    bta_mse_co_funcs.get_msg(kSess, &gp, TRUE, sizeof buf, buf, 14, 0);
    auto g = session_hdr(kSess, 13 + 20);
    g[4] = *path == '\0' ? 2 : 0;
    std::memcpy(g.data() + 13, path, std::strlen(path));
    cmd(HVPIF_MSE_GET_MSG_RSP, g);
    EXPECT_EQ(g_calls.back(), "ci_get 261 st=1 n=0 last=1 frac=2 evt=14") << path;
  }

  // Status: a read answer changes nothing; a delete answer posts its call-in.
  tBTA_MA_MSG_HANDLE h{};
  bta_mse_co_funcs.set_msg_delete_status(kSess, h, 1, 15, 0);
  g_calls.clear();
  cmd(HVPIF_MSE_SET_MSG_STATUS_RSP, {5, 1, 0, 0, 1, 0});
  EXPECT_TRUE(g_calls.empty());
  cmd(HVPIF_MSE_SET_MSG_STATUS_RSP, {5, 1, 0, 0, 2, 0});
  EXPECT_EQ(g_calls, std::vector<std::string>{"ci_delete 261 st=0 evt=15"});

  // Access and inbox-update answers: 0 allows.
  cmd(HVPIF_MSE_ACCESS_RSP, {5, 1, 0, 0, BTA_MSE_OPER_PUSH_MSG, 0});
  EXPECT_EQ(g_calls.back(), "access_rsp 261 op=7 0");
  cmd(HVPIF_MSE_ACCESS_RSP, {5, 1, 0, 0, BTA_MSE_OPER_PUSH_MSG, 3});
  EXPECT_EQ(g_calls.back(), "access_rsp 261 op=7 1");
  cmd(HVPIF_MSE_UPDATE_INBOX_RSP, {5, 1, 0, 0, 0});
  EXPECT_EQ(g_calls.back(), "inbox_rsp 261 0");
}

// Pushed messages are spooled in a private folder, one fresh 0600 file per
// push (two in the same second both kept), parsed before the framework hears
// of them, and removed once the framework answered.
TEST_F(BtappMse, PushesAreSpooledPrivatelyParsedAndRemovedAfterTheAnswer) {
  open_session(kSess);
  open_session(0x0206, 1, 0x67);
  g_sent.clear();
  push(kSess, kBmsg, 50);
  push(0x0206, kBmsg, 1000);
  ASSERT_EQ(g_sent.size(), 2u);
  std::vector<std::string> files;
  for (const Sent& s : g_sent) {
    EXPECT_EQ(s.id, HVPIF_MSE_PUSH_MSG_EVT);
    ASSERT_EQ(s.p.size(), HVPIF_MSE_PUSH_MSG_EVT_LEN);
    const std::string path = text_at(s.p, 4, 512);
    EXPECT_EQ(path.rfind("/data/bmsg/bmsg_", 0), 0u) << path;
    EXPECT_EQ(text_at(s.p, 516, 512), "outbox");
    EXPECT_EQ(s.p[1028], 0);
    EXPECT_EQ(s.p[1029], 1);
    EXPECT_EQ(s.p[1030], BTA_MA_CHARSET_UTF_8);
    struct stat st{};
    ASSERT_EQ(lstat((root_ + path).c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(root_ + path, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), kBmsg);
    files.push_back(path);
  }
  EXPECT_NE(files[0], files[1]);
  struct stat d{};
  ASSERT_EQ(lstat((root_ + "/data/bmsg").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 0777, 0700u);
  // Every packet but the last asked for more; nothing final yet.
  const size_t parts = (std::strlen(kBmsg) + 49) / 50;
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), "ci_push 261 st=0 last=0 h=0 evt=40"),
            static_cast<long>(parts - 1));
  // The framework's answer: the handle goes to the module, the file goes.
  g_calls.clear();
  auto a = session_hdr(kSess, HVPIF_MSE_PUSH_MSG_RSP_LEN);
  a[11] = 0x21;
  cmd(HVPIF_MSE_PUSH_MSG_RSP, a);
  EXPECT_EQ(g_calls, std::vector<std::string>{"ci_push 261 st=0 last=1 h=33 evt=40"});
  EXPECT_NE(access((root_ + files[0]).c_str(), F_OK), 0);
  EXPECT_EQ(access((root_ + files[1]).c_str(), F_OK), 0);
  // A second answer to the same push is one to no question.
  cmd(HVPIF_MSE_PUSH_MSG_RSP, a);
  EXPECT_EQ(g_calls.size(), 1u);
  // The other session closes before its answer: its spool file goes too.
  tBTA_MSE e{};
  e.ma_close = {0, 0x0206, 1};
  btapp_mse_callback(BTA_MSE_MA_CLOSE_EVT, &e);
  EXPECT_TRUE(spool().empty()) << spool()[0];
}

// What cannot be a message, or cannot be answered, fails at once and
// reaches neither the framework nor the spool.
TEST_F(BtappMse, BadPushesAndCallOutsWithoutASessionFailAtOnce) {
  open_session(kSess);
  struct Case {
    const char* what;
    uint16_t sess;
    std::string text;
  };
  const Case cases[] = {
      {"not a bMessage", kSess, "hello, this is no message\r\n"},
      {"cut short", kSess, std::string(kBmsg).substr(0, 120)},
      {"empty", kSess, ""},
      {"no session", 0x0777, kBmsg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_sent.clear();
    g_calls.clear();
    push(c.sess, c.text, 4000);
    EXPECT_TRUE(g_sent.empty());
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls.back(), "ci_push " + std::to_string(c.sess) + " st=1 last=1 h=0 evt=40");
    EXPECT_TRUE(spool().empty()) << spool()[0];
  }
  // Every call-out without a session answers its call-in with failure.
  g_calls.clear();
  tBTA_MSE_CO_FOLDER_ENTRY fe{};
  tBTA_MSE_MSG_LIST_INFO info{};
  tBTA_MSE_MSG_LISTING_ENTRY le{};
  tBTA_MSE_GET_MSG_PARAM gp{0, {}, 1, 2};
  tBTA_MA_MSG_HANDLE h{};
  uint8_t buf[8];
  bta_mse_co_funcs.get_folder_entry(9, "x", TRUE, &fe, 1, 0);
  bta_mse_co_funcs.get_msg_list_info(9, "x", nullptr, &info, 2, 0);
  bta_mse_co_funcs.get_msg_list_entry(9, "x", nullptr, TRUE, &le, 3, 0);
  bta_mse_co_funcs.get_msg(9, &gp, TRUE, sizeof buf, buf, 4, 0);
  bta_mse_co_funcs.set_msg_delete_status(9, h, 1, 5, 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"ci_fentry 9 st=1 evt=1", "ci_info 9 st=1 evt=2", "ci_entry 9 st=1 evt=3",
                                               "ci_get 9 st=1 n=0 last=1 frac=2 evt=4", "ci_delete 9 st=1 evt=5"}));
  // A bridge that refuses the push's message: failure, and no file left.
  g_send_result = 1;
  g_calls.clear();
  push(kSess, kBmsg, 4000);
  EXPECT_EQ(g_calls.back(), "ci_push 261 st=1 last=1 h=0 evt=40");
  EXPECT_TRUE(spool().empty());
  // Only the daemon's own spool files are ever removed.
  mkdir((root_ + "/data").c_str(), 0755);
  std::ofstream(root_ + "/data/keep") << "x";
  for (const char* p : {"/data/keep", "/data/bmsg/../keep", "/data/bmsg/bmsg_/../../keep", "/data/bmsg/"}) {
    EXPECT_FALSE(bta_mse_co_spool_remove(p)) << p;
  }
  EXPECT_EQ(access((root_ + "/data/keep").c_str(), F_OK), 0);
}

// The file primitives of the bMessage streams: only regular files, never
// through a link, a missing file created private; a failed open gives the
// invalid handle and the stream reports it instead of writing.
TEST_F(BtappMse, FilePrimitivesOpenOnlyRegularFilesAndNeverFollowALink) {
  mkdir((root_ + "/data").c_str(), 0755);
  std::ofstream(root_ + "/data/msg") << "hello";
  std::ofstream(root_ + "/data/secret") << "secret";
  ASSERT_EQ(symlink((root_ + "/data/secret").c_str(), (root_ + "/data/link").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ + "/data/fifo").c_str(), 0600), 0);
  struct Case {
    const char* path;
    int flags;
    bool opens;
  };
  const Case cases[] = {
      {"/data/msg", BTA_FS_O_RDONLY, true},
      {"/data/none", BTA_FS_O_RDONLY, false},
      {"/data", BTA_FS_O_RDONLY, false},
      {"/data/fifo", BTA_FS_O_RDONLY, false},
      {"/data/link", BTA_FS_O_RDWR | BTA_FS_O_TRUNC, false},
      {"/data/link", BTA_FS_O_WRONLY, false},
      {"/data/fifo", BTA_FS_O_WRONLY, false},
      {"/data/new", BTA_FS_O_RDWR | BTA_FS_O_TRUNC, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.flags));
    tBTA_MA_STREAM st{};
    EXPECT_EQ(BTA_MaInitFileStream(&st, c.path, c.flags) == TRUE, c.opens);
    if (!c.opens) {
      EXPECT_EQ(st.file_handle, -1);
      EXPECT_FALSE(bta_ma_stream_str(&st, "x"));
    }
    BTA_MaCloseStream(&st);
  }
  std::ifstream in(root_ + "/data/secret");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "secret");
  struct stat st{};
  ASSERT_EQ(stat((root_ + "/data/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a push cut off by the daemon's end left in the spool goes at the next
// start; nothing else there is touched.
TEST_F(BtappMse, TheNextStartClearsWhatACutPushLeftInTheSpool) {
  open_session(kSess);
  char folder[] = "outbox";
  tBTA_MSE_PUSH_MSG_PARAM prm{folder, 0, 0, 1};
  bta_mse_co_funcs.push_msg(kSess, &prm, 20, reinterpret_cast<const uint8_t*>(kBmsg), TRUE, FALSE, 40, 0);
  ASSERT_EQ(spool().size(), 1u);
  std::ofstream(root_ + "/data/bmsg/keep.txt") << "x";
  btapp_mse_init();
  EXPECT_EQ(spool(), std::vector<std::string>{"keep.txt"});
}

// Ten sessions fit; an eleventh is closed, never reported.
TEST_F(BtappMse, ASessionOpenedWhenTheTableIsFullIsClosed) {
  for (uint16_t i = 0; i < 10; ++i) open_session(static_cast<uint16_t>(0x100 + i), 1, static_cast<uint8_t>(i));
  EXPECT_EQ(std::count_if(g_sent.begin(), g_sent.end(), [](const Sent& s) { return s.id == HVPIF_MSE_OPEN_EVT; }), 10);
  g_sent.clear();
  open_session(0x200, 3, 0x77);
  EXPECT_TRUE(g_sent.empty());
  EXPECT_EQ(g_calls, std::vector<std::string>{"ma_close 3 peer=119"});
  // The refused session's questions fail at once.
  g_calls.clear();
  tBTA_MSE_CO_FOLDER_ENTRY fe{};
  bta_mse_co_funcs.get_folder_entry(0x200, "x", TRUE, &fe, 1, 0);
  EXPECT_EQ(g_calls, std::vector<std::string>{"ci_fentry 512 st=1 evt=1"});
}

// A hostile framework: every command short, cut by one byte, for an unknown
// session, or answering no question, leaves records and module untouched.
TEST_F(BtappMse, AHostileFrameworkChangesNothing) {
  open_session(kSess);
  tBTA_MSE_CO_FOLDER_ENTRY fe{};
  char fname[300] = "untouched";
  fe.p_name = fname;
  tBTA_MSE_MSG_LIST_INFO info{};
  info.msg_list_size = 77;
  tBTA_MSE_MSG_LISTING_ENTRY le{};
  std::snprintf(le.subject, sizeof le.subject, "untouched");
  uint8_t gbuf[16] = {};
  tBTA_MSE_GET_MSG_PARAM gp{0, {}, 1, 2};
  tBTA_MA_MSG_HANDLE h{};
  auto ask_all = [&] {
    bta_mse_co_funcs.get_folder_entry(kSess, "x", TRUE, &fe, 1, 0);
    bta_mse_co_funcs.get_msg_list_info(kSess, "x", nullptr, &info, 2, 0);
    bta_mse_co_funcs.get_msg_list_entry(kSess, "x", nullptr, TRUE, &le, 3, 0);
    bta_mse_co_funcs.get_msg(kSess, &gp, TRUE, sizeof gbuf, gbuf, 4, 0);
    bta_mse_co_funcs.set_msg_delete_status(kSess, h, 1, 5, 0);
  };
  struct Cmd {
    uint16_t id;
    size_t len;
  };
  const Cmd cmds[] = {
      {HVPIF_MSE_START, HVPIF_MSE_START_LEN},
      {HVPIF_MSE_STOP, 1},
      {HVPIF_MSE_FOLDER_ENTRY_RSP, HVPIF_MSE_FOLDER_ENTRY_RSP_LEN},
      {HVPIF_MSE_MSG_LIST_INFO_RSP, HVPIF_MSE_MSG_LIST_INFO_RSP_LEN},
      {HVPIF_MSE_MSG_LIST_ENTRY_RSP, HVPIF_MSE_MSG_LIST_ENTRY_RSP_LEN},
      {HVPIF_MSE_GET_MSG_RSP, HVPIF_MSE_GET_MSG_PATH_AT},
      {HVPIF_MSE_PUSH_MSG_RSP, HVPIF_MSE_PUSH_MSG_RSP_LEN},
      {HVPIF_MSE_SET_MSG_STATUS_RSP, HVPIF_MSE_SET_MSG_STATUS_RSP_LEN},
      {HVPIF_MSE_ACCESS_RSP, HVPIF_MSE_ACCESS_RSP_LEN},
      {HVPIF_MSE_UPDATE_INBOX_RSP, HVPIF_MSE_UPDATE_INBOX_RSP_LEN},
      {HVPIF_MSE_NOTIF_REG_RSP, HVPIF_MSE_NOTIF_REG_RSP_LEN},
      {HVPIF_MSE_SEND_NOTIF, HVPIF_MSE_SEND_NOTIF_LEN},
      {0x1234, 8},
  };
  ask_all();
  g_sent.clear();
  g_calls.clear();
  for (const Cmd& c : cmds) {
    SCOPED_TRACE(c.id);
    // Short, cut by one, and whole but for a session nobody has.
    for (size_t len : {size_t{0}, size_t{3}, c.len - 1}) {
      if (len >= c.len) continue;
      std::vector<uint8_t> p = session_hdr(kSess, len);
      if (len > 4) p[4] = 0;  // an answer that would fill the record
      hvp_if_mse_ctrl_callback(SUB_MSE, c.id, len == 0 ? nullptr : p.data(), static_cast<uint16_t>(len));
    }
    if (c.id == HVPIF_MSE_START || c.id == HVPIF_MSE_STOP || c.id == HVPIF_MSE_SEND_NOTIF || c.id == 0x1234) {
      continue;
    }
    cmd(c.id, session_hdr(0x0999, c.len + 600));
  }
  // Nothing reached the module but the start's refusal; no record changed.
  for (const std::string& s : g_calls) ADD_FAILURE() << s;
  EXPECT_STREQ(fname, "untouched");
  EXPECT_EQ(info.msg_list_size, 77);
  EXPECT_STREQ(le.subject, "untouched");
  for (const Sent& s : g_sent) {
    EXPECT_EQ(s.id, HVPIF_MSE_STARTED_EVT);
    EXPECT_EQ(s.p[51], 1);
  }
  // The questions still stand and are answered once each; then answers to
  // no question are dropped.
  g_calls.clear();
  for (int round = 0; round < 2; ++round) {
    cmd(HVPIF_MSE_FOLDER_ENTRY_RSP, session_hdr(kSess, HVPIF_MSE_FOLDER_ENTRY_RSP_LEN));
    cmd(HVPIF_MSE_MSG_LIST_INFO_RSP, session_hdr(kSess, HVPIF_MSE_MSG_LIST_INFO_RSP_LEN));
    cmd(HVPIF_MSE_MSG_LIST_ENTRY_RSP, session_hdr(kSess, HVPIF_MSE_MSG_LIST_ENTRY_RSP_LEN));
    auto g = session_hdr(kSess, 14);
    g[4] = 2;
    cmd(HVPIF_MSE_GET_MSG_RSP, g);
    cmd(HVPIF_MSE_SET_MSG_STATUS_RSP, {5, 1, 0, 0, 2, 0});
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"ci_fentry 261 st=0 evt=1", "ci_info 261 st=0 evt=2",
                                               "ci_entry 261 st=0 evt=3", "ci_get 261 st=1 n=0 last=1 frac=2 evt=4",
                                               "ci_delete 261 st=0 evt=5"}));
  // A path with no terminator within the message is cut, not overread.
  std::vector<uint8_t> g = session_hdr(kSess, 13 + 300);
  std::memset(g.data() + 13, 'a', 300);
  bta_mse_co_funcs.get_msg(kSess, &gp, TRUE, sizeof gbuf, gbuf, 4, 0);
  cmd(HVPIF_MSE_GET_MSG_RSP, g);
  EXPECT_EQ(g_calls.back(), "ci_get 261 st=1 n=0 last=1 frac=2 evt=4");
}

}  // namespace
