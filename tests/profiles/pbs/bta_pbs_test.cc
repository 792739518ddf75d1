// The phonebook access server module between OBEX request bytes and the
// answers it builds: the state table, GET of phonebooks, cards and listings
// (checked by xmllint) with their application parameters, SETPATH through the
// folder tree, access answers and the database task's answers, played here by
// a scripted call-out table. The OBEX server calls and the framework below are
// the file transfer tests' fakes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/bta_co/bta_fs_co.h"
#include "adaptation/btapp/btapp_pbs.h"
#include "profiles/pbs/bta_pbs_int.h"
#include "runtime/gki/byte_io.h"
#include "tests/obex/obx_test_env.h"
#include "tests/profiles/ft/fts_fakes.h"

namespace {

using obxtest::Bytes;
using ftsfake::g_rsp;

// The messages of both modules' queue go to the phonebook server.
void Pump() {
  // The bound ends the loop if handlers keep posting messages to each other, so a test fails
  // instead of hanging.
  for (int n = 0; n < 100000 && !ftsfake::g_msgs.empty(); ++n) {
    BT_HDR* p = ftsfake::g_msgs.front();
    // Taken off the queue before it is handled, since handling it may append further messages.
    ftsfake::g_msgs.pop_front();
    // A true return hands the buffer back to be freed here; on false the module has kept it, and
    // freeing it would leave the module with a dead pointer.
    if (bta_pbs_hdl_event(p)) GKI_freebuf(p);
  }
}

// One callback event in flat form. The path is a copy, so it can be checked after the callback has
// returned. What status holds depends on the event: the enable status, the user id flag of a
// challenge, or the result of an operation.
struct Ev {
  tBTA_PBS_EVT evt;
  tBTA_PBS_OPER oper;
  std::string path;
  uint8_t status;
};
std::vector<Ev> g_ev;
int g_allow = 1;  // 1 allow, 0 forbid, -1 leave unanswered

// Plays the application: records each event and, unless g_allow is negative, answers an access
// request from inside the callback. That answer is posted before the event itself is recorded in
// g_ev.
void cback(tBTA_PBS_EVT e, tBTA_PBS* p) {
  Ev ev{e, 0, "", 0};
  if (e == BTA_PBS_ACCESS_EVT) {
    ev.oper = p->access.oper;
    ev.path = p->access.p_name;
    if (g_allow >= 0)
      BTA_PbsAccessRsp(ev.oper, g_allow ? BTA_PBS_ACCESS_ALLOW : BTA_PBS_ACCESS_FORBID, ev.path.c_str());
  } else if (e == BTA_PBS_ENABLE_EVT) {
    // 0xEE marks an enable event that came without data; it matches neither the 0 nor the 1 the
    // tests expect.
    ev.status = p != nullptr ? p->enable.status : 0xEE;
  } else if (e == BTA_PBS_AUTH_EVT) {
    ev.status = p->auth.userid_required;
  } else if (e == BTA_PBS_OPER_CMPL_EVT) {
    ev.oper = p->obj.operation;
    ev.path = p->obj.p_name;
    ev.status = p->obj.status;
  }
  g_ev.push_back(ev);
}

// ---- the database task, scripted ----
struct Db {
  std::string object;  // what a pull reads
  uint16_t open_status = 0;
  // The data is still copied and pos still moves on; only the call that reports the read is left
  // out.
  bool hold_reads = false;  // a read is answered only by Answer()
  std::vector<std::pair<std::string, std::string>> entries;
  uint16_t vlist_status = 0;
  uint16_t size = 0, missed = 0;
  // pos is the byte offset of the next read in object, next the index of the next listing entry.
  // An open resets the first, a listing call with first set resets the second.
  size_t pos = 0, next = 0;
  std::string open_path;
  tBTA_PBS_GET_PARAMS params{};
  tBTA_PBS_VLIST_PARAMS vparams{};
  int closes = 0;
  uint16_t held_n = 0;
  bool held_final = false;
};
Db g_db;

// Answers from within the call. Descriptor 1 needs both a zero open_status and a non-empty object;
// otherwise the answer carries -1 along with the status.
void co_open(const char* p_path, tBTA_PBS_OPER, const tBTA_PBS_GET_PARAMS* p) {
  g_db.open_path = p_path;
  g_db.params = *p;
  g_db.pos = 0;
  bta_pbs_ci_open(g_db.open_status == 0 && !g_db.object.empty() ? 1 : -1, g_db.open_status,
                  static_cast<uint32_t>(g_db.object.size()));
}
void co_read(int32_t fd, tBTA_PBS_OPER, uint8_t* p_buf, uint16_t n) {
  // A read is cut to what is left, so the last one may be short. It is final as soon as pos
  // reaches the end, without an extra empty read.
  const size_t k = std::min<size_t>(n, g_db.object.size() - g_db.pos);
  std::memcpy(p_buf, g_db.object.data() + g_db.pos, k);
  g_db.pos += k;
  const bool final = g_db.pos == g_db.object.size();
  if (g_db.hold_reads) {
    g_db.held_n = static_cast<uint16_t>(k);
    g_db.held_final = final;
    return;
  }
  bta_pbs_ci_read(fd, static_cast<uint16_t>(k), 0, final);
}
uint16_t co_close(int32_t) {
  g_db.closes++;
  return 0;
}
// Hands out one entry per call. The last entry and the final flag travel together: with four
// entries the fourth call is final. An empty list is final on its first call, with an empty
// handle.
void co_getvlist(const char*, tBTA_PBS_VLIST_PARAMS* p, BOOLEAN first, tBTA_PBS_VLIST_ENTRY* e) {
  if (first) {
    g_db.next = 0;
    g_db.vparams = *p;
  }
  // Cleared first, so a call that has no entry to give cannot leave the handle of an earlier one
  // in the buffer.
  e->handle[0] = '\0';
  if (g_db.vlist_status != 0) {
    bta_pbs_ci_getvlist(g_db.vlist_status, FALSE);
    return;
  }
  if (g_db.next < g_db.entries.size()) {
    std::snprintf(e->handle, sizeof e->handle, "%s", g_db.entries[g_db.next].first.c_str());
    std::snprintf(e->name, sizeof e->name, "%s", g_db.entries[g_db.next].second.c_str());
    g_db.next++;
  }
  bta_pbs_ci_getvlist(0, g_db.next >= g_db.entries.size());
}
// Gives the same two scripted numbers for whatever object is asked about, so any difference
// between answers comes from the module.
uint8_t co_getpbinfo(tBTA_PBS_OPER, tBTA_PBS_OBJ_TYPE, uint16_t* p_size, uint16_t* p_missed) {
  *p_size = g_db.size;
  *p_missed = g_db.missed;
  return 0;
}
const tBTA_PBS_CO_IF kDb{co_open, co_read, co_close, co_getvlist, co_getpbinfo};

// ---- request bytes ----
Bytes Seq(uint8_t id, const Bytes& val) {
  // The length is high byte first and counts the id and the two length bytes too: a value of 5
  // bytes is sent with length 8.
  Bytes v{id, static_cast<uint8_t>((val.size() + 3) >> 8), static_cast<uint8_t>(val.size() + 3)};
  v.insert(v.end(), val.begin(), val.end());
  return v;
}
// Widens each character to two bytes, high byte zero, so it suits ASCII names only. "pb" becomes
// 00 70 00 62 00 00. An empty string still yields a header, holding just the terminator, which
// differs from sending no Name at all.
Bytes Name(const std::string& s) {
  Bytes v;
  for (char c : s) v.insert(v.end(), {0, static_cast<uint8_t>(c)});
  v.insert(v.end(), {0, 0});
  return Seq(OBX_HI_NAME, v);
}
// The type string goes out with its terminating zero, counted in the header length.
Bytes Type(const std::string& t) {
  Bytes b(t.begin(), t.end());
  b.push_back(0);
  return Seq(OBX_HI_TYPE, b);
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}
// Tag, one length byte, value. Unlike a header's, this length counts the value alone, and values
// above 255 bytes do not fit it.
Bytes Param(uint8_t tag, const Bytes& v) {
  Bytes b{tag, static_cast<uint8_t>(v.size())};
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
Bytes Params(const Bytes& triplets) { return Seq(OBX_HI_APP_PARMS, triplets); }

// Headers of a built response: id -> value of the first such header, bodies joined.
struct Parsed {
  std::string body;
  bool end = false;
  Bytes app;
};
// The top two bits of a header id give its encoding: 11 is a four-byte value, 10 a single byte,
// and the other two carry a 16-bit length that includes the three bytes before the value.
Parsed Parse(const Bytes& h) {
  Parsed out;
  hvp::ByteReader r(h.data(), h.size());
  while (r.remaining() > 0 && r.ok()) {
    const uint8_t id = r.u8();
    if ((id & 0xC0) == 0xC0) {
      r.skip(4);
    } else if ((id & 0xC0) == 0x80) {
      r.skip(1);
    } else {
      const uint16_t n = r.u16be();
      // A length below 3 would wrap around in the subtraction, so it is read as an empty value.
      auto v = r.view(n >= 3 ? n - 3 : 0);
      if (id == OBX_HI_BODY || id == OBX_HI_BODY_END) out.body.append(v.begin(), v.end());
      if (id == OBX_HI_BODY_END) out.end = true;
      if (id == OBX_HI_APP_PARMS) out.app.assign(v.begin(), v.end());
    }
  }
  return out;
}

// Runs the module against scripted neighbours. Nothing happens between posting a message and
// Pump(), which lets a test act while a message is still waiting.
class Pbs : public ::testing::Test {
 protected:
  void SetUp() override {
    GKI_init();
    ftsfake::g_msgs.clear();
    g_rsp.clear();
    g_ev.clear();
    g_allow = 1;
    g_db = Db{};
    bta_fs_co_install(&bta_fs_co_funcs);
    bta_pbs_co_install(&kDb);
    // Must follow the installs only in the sense of a fresh start: the zeroed control block is the
    // idle state, so no test inherits a folder or an open object.
    std::memset(static_cast<void*>(&bta_pbs_cb), 0, sizeof bta_pbs_cb);
  }
  void TearDown() override {
    // Works from whichever state the test ended in. The call-out tables are removed only after the
    // pump, because a disable during a pull still closes the object through them.
    BTA_PbsDisable();
    Pump();
    EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_IDLE_ST);
    bta_pbs_co_install(nullptr);
    bta_fs_co_install(nullptr);
  }
  // Brings the server up and connects a client, then drops the answers and events this caused, so
  // a test sees only its own. A failed ASSERT here leaves this helper only; the test body goes on.
  void Enable() {
    BTA_PbsEnable(1, "Phonebook Access PSE", "", FALSE, 5, reinterpret_cast<const uint8_t*>("guest"), cback, 18);
    Pump();
    ASSERT_EQ(bta_pbs_cb.state, BTA_PBS_LISTEN_ST);
    tOBX_EVT_PARAM prm{};
    // The packet size offered by the client. Objects of 20000 or 30000 bytes exceed it and need
    // several GETs.
    prm.conn.mtu = 8065;
    bta_pbs_obx_cback(1, OBX_CONNECT_REQ_EVT, prm, nullptr);
    Pump();
    ASSERT_EQ(bta_pbs_cb.state, BTA_PBS_CONN_ST);
    g_rsp.clear();
    g_ev.clear();
  }
  // Builds the raw packet, runs it through the module and returns the last answer, or op '-' if
  // none came. pre holds the fixed bytes that stand between the length and the headers.
  ftsfake::Rsp Send(tOBX_EVT evt, uint8_t opcode, const Bytes& hdrs, tOBX_EVT_PARAM prm = {}, Bytes pre = {}) {
    Bytes b{opcode, 0, 0};
    b.insert(b.end(), pre.begin(), pre.end());
    b.insert(b.end(), hdrs.begin(), hdrs.end());
    // Filled in last, since the packet length covers the opcode and length bytes as well as
    // everything appended.
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    b[2] = static_cast<uint8_t>(b.size());
    g_rsp.clear();
    bta_pbs_obx_cback(1, evt, prm, obxtest::RxPkt(b, evt));
    Pump();
    return g_rsp.empty() ? ftsfake::Rsp{'-', 0, {}} : g_rsp.back();
  }
  ftsfake::Rsp Get(const Bytes& hdrs) {
    tOBX_EVT_PARAM prm{};
    prm.get.final = 1;
    return Send(OBX_GET_REQ_EVT, 0x83, hdrs, prm);
  }
  // The flags are passed twice, as the parsed parameter and in the raw packet, where a zero
  // constants byte follows them.
  ftsfake::Rsp SetPath(uint8_t flags, const Bytes& hdrs) {
    tOBX_EVT_PARAM prm{};
    prm.sp.flag = flags;
    return Send(OBX_SETPATH_REQ_EVT, 0x85, hdrs, prm, {flags, 0});
  }
  // A whole GET: continued while the answer is Continue; codes of each packet.
  Parsed GetAll(const Bytes& hdrs, std::vector<uint8_t>* codes) {
    // Bodies are joined in order, and the last non-empty parameter header wins. codes is appended
    // to, never cleared, so a caller that checks it again must clear it first.
    Parsed all;
    ftsfake::Rsp r = Get(hdrs);
    for (int i = 0; i < 1000; i++) {
      codes->push_back(r.code);
      const Parsed p = Parse(r.hdrs);
      all.body += p.body;
      all.end = all.end || p.end;
      if (!p.app.empty()) all.app = p.app;
      if (r.code != OBX_RSP_CONTINUE) break;
      // A continuation carries no headers; the module has to remember which object it is sending.
      r = Get({});
    }
    return all;
  }
  static bool WellFormed(const std::string& xml) {
    // The process id keeps test processes running side by side from overwriting each other's file.
    const std::string f = "/tmp/pbs-listing-" + std::to_string(getpid()) + ".xml";
    // The stream is a temporary, so the file is closed and complete at the end of this statement,
    // before xmllint reads it.
    std::ofstream(f, std::ios::binary) << xml;
    // A missing xmllint also gives a nonzero result and so counts as malformed.
    const bool ok = std::system(("xmllint --noout '" + f + "' 2>/dev/null").c_str()) == 0;
    std::remove(f.c_str());
    return ok;
  }
};

// Before an enable took, nothing reaches a state that would act on it.
TEST_F(Pbs, IdleIgnoresEveryEvent) {
  for (uint16_t ev = 0x1800; ev <= 0x1811; ev++) {
    auto* p = static_cast<tBTA_PBS_OBX_EVENT*>(GKI_getbuf(sizeof(tBTA_PBS_OBX_EVENT)));
    // Zeroed so that a handler reading past the message header finds null pointers and zeros
    // rather than leftovers of an earlier buffer.
    std::memset(static_cast<void*>(p), 0, sizeof *p);
    p->hdr.event = ev;
    bta_sys_sendmsg(p);
    Pump();
    EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_IDLE_ST) << std::hex << ev;
  }
  EXPECT_TRUE(g_rsp.empty());
  EXPECT_TRUE(g_ev.empty());
}

TEST_F(Pbs, GetsThatCannotBeServedGetOneAnswer) {
  Enable();
  struct Case {
    const char* what;
    Bytes hdrs;
    uint8_t code;
  };
  // In the last case the first triplet claims 255 bytes. The 2000 that follow cover this, so it is
  // a whole triplet whose value is too long, not one running past the header.
  const std::vector<Case> cases = {
      {"no type", Name("telecom/pb.vcf"), OBX_RSP_BAD_REQUEST},
      {"phonebook without a name", Type("x-bt/phonebook"), OBX_RSP_BAD_REQUEST},
      {"unknown type", Cat({Name("x"), Type("x-bt/other")}), OBX_RSP_BAD_REQUEST},
      {"listing type cut", Cat({Name("pb"), Type("x-bt/vcard-list")}), OBX_RSP_BAD_REQUEST},
      {"search value of 65 bytes",
       Cat({Name("pb"), Type("x-bt/vcard-listing"), Params(Param(2, Bytes(65, 'a')))}), OBX_RSP_BAD_REQUEST},
      {"search value of 2000 bytes in lying triplets",
       Cat({Name("pb"), Type("x-bt/vcard-listing"), Params(Cat({{2, 0xFF}, Bytes(2000, 'a')}))}), OBX_RSP_BAD_REQUEST},
  };
  for (const Case& c : cases) {
    g_rsp.clear();
    const ftsfake::Rsp r = Get(c.hdrs);
    // The count matters as much as the code: a second answer to one request would put client and
    // server out of step.
    EXPECT_EQ(g_rsp.size(), 1u) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
  // After a folder change into telecom a listing without a name is Not Found.
  EXPECT_EQ(SetPath(0x02, Name("telecom")).code, OBX_RSP_OK);
  EXPECT_EQ(Get(Type("x-bt/vcard-listing")).code, OBX_RSP_NOT_FOUND);
}

TEST_F(Pbs, ListingsAreWellFormedEscapedAndSplitAcrossPackets) {
  Enable();
  // The final flag arrives with the entry that has no handle. That entry is left out, yet the
  // closing tag must still be written. An empty name, by contrast, keeps its card.
  g_db.entries = {{"0.vcf", "My Number"}, {"1.vcf", "Tom & \"Jerry\" <O'Neil>"}, {"2.vcf", ""}, {"", "skipped"}};
  std::vector<uint8_t> codes;
  Parsed p = GetAll(Cat({Name("telecom/pb"), Type("x-bt/vcard-listing")}), &codes);
  EXPECT_EQ(codes, (std::vector<uint8_t>{OBX_RSP_OK}));
  EXPECT_TRUE(WellFormed(p.body)) << p.body;
  EXPECT_EQ(p.body,
            "<?xml version=\"1.0\"?>\n<!DOCTYPE vcard-listing SYSTEM \"vcard-listing.dtd\">\n"
            "<vCard-listing version=\"1.0\">\n"
            " <card handle = \"0.vcf\" name = \"My Number\"/>\n"
            " <card handle = \"1.vcf\" name = \"Tom &amp; &quot;Jerry&quot; &lt;O&#039;Neil&gt;\"/>\n"
            " <card handle = \"2.vcf\" name = \"\"/>\n"
            "</vCard-listing>");
  // A listing is built from the entry call-out alone; the object open is not used.
  EXPECT_EQ(g_db.open_path, "");
  ASSERT_FALSE(g_ev.empty());
  // The application is asked about the full path from the root, not the name as the client sent
  // it.
  EXPECT_EQ(g_ev.front().path, "/telecom/pb");
  // Parameters reach the database task; a lying length leaves the rest absent.
  codes.clear();
  GetAll(Cat({Name("pb"), Type("x-bt/vcard-listing"),
              Params(Cat({Param(1, {1}), Param(3, {1}), Param(2, {'5', '5'}), Param(4, {0, 7}), Param(5, {0, 2}),
                          {6, 9, 1}}))}),
         &codes);
  // The last triplet, tag 6, claims 9 bytes with one left. It is dropped, while the whole ones
  // before it keep their values; two-byte values are high byte first, so {0, 7} is 7.
  EXPECT_EQ(g_db.vparams.order, 1);
  EXPECT_EQ(g_db.vparams.attribute, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(g_db.vparams.value), g_db.vparams.value_len), "55");
  EXPECT_EQ(g_db.vparams.max_count, 7);
  EXPECT_EQ(g_db.vparams.start_offset, 2);
  GetAll(Cat({Name("pb"), Type("x-bt/vcard-listing"), Params({4, 9, 0, 7})}), &codes);
  EXPECT_EQ(g_db.vparams.max_count, 65535) << "a triplet running past the header is absent";
  // Many entries: Body parts with Continue, the last with the closing tag.
  g_db.entries.clear();
  // Each card line takes nearly 100 bytes, so 300 of them make about 29000, well over three
  // packets of 8065.
  for (int i = 0; i < 300; i++) g_db.entries.emplace_back(std::to_string(i) + ".vcf", std::string(60, 'a' + i % 26));
  codes.clear();
  p = GetAll(Cat({Name("pb"), Type("x-bt/vcard-listing")}), &codes);
  EXPECT_GT(codes.size(), 2u);
  EXPECT_EQ(codes.back(), OBX_RSP_OK);
  EXPECT_TRUE(p.end);
  EXPECT_TRUE(WellFormed(p.body));
  size_t n = 0;
  for (size_t pos = p.body.find("<card "); pos != std::string::npos; pos = p.body.find("<card ", pos + 1)) n++;
  // Counted over the joined bodies, so an entry lost or repeated where one packet ends and the
  // next begins would show.
  EXPECT_EQ(n, 300u);
}

TEST_F(Pbs, SizesAndMissedCallsInTheParameters) {
  Enable();
  g_db.entries = {{"0.vcf", "a"}, {"", "dropped"}, {"2.vcf", "b"}, {"3.vcf", "c"}};
  g_db.size = 21;
  g_db.missed = 2;
  std::vector<uint8_t> codes;
  // A maximum count of zero asks for the size alone: the answer has the parameter and no body.
  Parsed p = GetAll(Cat({Name("pb"), Type("x-bt/vcard-listing"), Params(Param(4, {0, 0}))}), &codes);
  EXPECT_EQ(codes, (std::vector<uint8_t>{OBX_RSP_OK}));
  // Tag 8, length 2, value 3. A listing's size comes from walking the four entries and leaving out
  // the one without a handle, not from the 21 of the size call-out.
  EXPECT_EQ(p.app, (Bytes{8, 2, 0, 3})) << "the entries with a handle";
  EXPECT_TRUE(p.body.empty());
  p = GetAll(Cat({Name("mch"), Type("x-bt/vcard-listing")}), &codes);
  EXPECT_EQ(p.app, (Bytes{9, 1, 2}));
  EXPECT_TRUE(WellFormed(p.body));
  g_db.object = "BEGIN:VCARD\r\nEND:VCARD\r\n";
  p = GetAll(Cat({Name("telecom/pb.vcf"), Type("x-bt/phonebook"), Params(Param(4, {0, 0}))}), &codes);
  // For a whole phonebook the size does come from the call-out: 0, 21.
  EXPECT_EQ(p.app, (Bytes{8, 2, 0, 21}));
  EXPECT_TRUE(p.body.empty());
  p = GetAll(Cat({Name("telecom/mch.vcf"), Type("x-bt/phonebook")}), &codes);
  // Missed calls, tag 9 with one byte, go with the mch object even though the client sent no
  // parameters.
  EXPECT_EQ(p.app, (Bytes{9, 1, 2}));
  EXPECT_EQ(p.body, g_db.object);
  EXPECT_EQ(g_db.params.max_list_count, 65535);
}

TEST_F(Pbs, PullsCardsAndRefusals) {
  Enable();
  g_db.object = std::string(20000, 'x');
  std::vector<uint8_t> codes;
  Parsed p = GetAll(Cat({Name("telecom/pb.vcf"), Type("x-bt/phonebook"),
                         Params(Cat({Param(6, {0, 0, 0, 0, 0, 0, 0, 0x85}), Param(7, {1}), Param(5, {0, 3})}))}),
                    &codes);
  EXPECT_EQ(p.body, g_db.object);
  EXPECT_EQ(codes.back(), OBX_RSP_OK);
  EXPECT_EQ(g_db.open_path, "/telecom/pb.vcf");
  // The filter is eight bytes, high byte first, so a last byte of 0x85 reads as 0x85.
  EXPECT_EQ(g_db.params.filter, 0x85u);
  EXPECT_EQ(g_db.params.format, 1);
  EXPECT_EQ(g_db.params.start_offset, 3);
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().evt, BTA_PBS_OPER_CMPL_EVT);
  EXPECT_EQ(g_ev.back().status, 0);
  struct Case {
    const char* what;
    uint16_t open_status;
    int allow;
    uint8_t code;
  };
  for (const Case& c : std::vector<Case>{{"refused", 0, 0, OBX_RSP_UNAUTHORIZED},
                                         {"no permission", 2, 1, OBX_RSP_UNAUTHORIZED},
                                         {"no such card", 1, 1, OBX_RSP_NOT_FOUND},
                                         {"no folder", 5, 1, OBX_RSP_NOT_FOUND}}) {
    // Open status 2 becomes Unauthorized, 1 and 5 become Not Found. In the first case the status
    // is 0, so the refusal can only come from the application. Each GET also shows that the
    // failure before it left the session usable.
    g_db.open_status = c.open_status;
    g_allow = c.allow;
    EXPECT_EQ(Get(Cat({Name("7.vcf"), Type("x-bt/vcard")})).code, c.code) << c.what;
  }
  // A listing answer naming no folder still answers the waiting GET.
  g_db.open_status = 0;
  g_allow = 1;
  g_db.vlist_status = 5;
  EXPECT_EQ(Get(Cat({Name("nothing"), Type("x-bt/vcard-listing")})).code, OBX_RSP_NOT_FOUND);
  g_db.vlist_status = 0;
  g_allow = 0;
  EXPECT_EQ(Get(Cat({Name("pb"), Type("x-bt/vcard-listing")})).code, OBX_RSP_UNAUTHORIZED);
}

TEST_F(Pbs, SetPathThroughTheTree) {
  Enable();
  struct Case {
    uint8_t flags;
    const char* name;  // null: no Name header
    uint8_t code;
    const char* folder;
  };
  // The cases run in order, each starting in the folder the one before left. Flag bit 0 goes up a
  // level and bit 1 forbids creating a folder; going up without bit 1 is a Bad Request. A name
  // such as "etc" is a Bad Request too, while "SIM1" below telecom is Not Found.
  const std::vector<Case> cases = {
      {0x02, nullptr, OBX_RSP_OK, ""},
      {0x03, nullptr, OBX_RSP_NOT_FOUND, ""},  // back up at the root
      {0x01, nullptr, OBX_RSP_BAD_REQUEST, ""},
      {0x02, "telecom", OBX_RSP_OK, "/telecom"},
      {0x00, "pb", OBX_RSP_OK, "/telecom/pb"},
      {0x03, nullptr, OBX_RSP_OK, "/telecom"},
      {0x02, "etc", OBX_RSP_BAD_REQUEST, "/telecom"},
      {0x02, "..", OBX_RSP_BAD_REQUEST, "/telecom"},
      {0x02, "SIM1", OBX_RSP_NOT_FOUND, "/telecom"},
      {0x02, "", OBX_RSP_OK, ""},
  };
  for (const Case& c : cases) {
    // A null name sends no header and "" sends an empty one. Both lead to the root when bit 1
    // alone is set.
    const ftsfake::Rsp r = SetPath(c.flags, c.name != nullptr ? Name(c.name) : Bytes{});
    EXPECT_EQ(r.code, c.code) << int(c.flags) << " " << (c.name ? c.name : "-");
    EXPECT_STREQ(bta_pbs_cb.p_workdir, c.folder) << (c.name ? c.name : "-");
  }
  // A refused change keeps the folder.
  g_allow = 0;
  EXPECT_EQ(SetPath(0x02, Name("telecom")).code, OBX_RSP_UNAUTHORIZED);
  EXPECT_STREQ(bta_pbs_cb.p_workdir, "");
  // An answer for another operation changes nothing.
  g_allow = -1;
  SetPath(0x02, Name("telecom"));
  EXPECT_TRUE(g_rsp.empty());
  // The pending request is a folder change, so an answer for a pull must neither complete it nor
  // discard it.
  BTA_PbsAccessRsp(BTA_PBS_OPER_PULL_PB, BTA_PBS_ACCESS_ALLOW, "");
  Pump();
  EXPECT_TRUE(g_rsp.empty());
  BTA_PbsAccessRsp(BTA_PBS_OPER_SET_PB, BTA_PBS_ACCESS_ALLOW, "");
  Pump();
  ASSERT_EQ(g_rsp.size(), 1u);
  EXPECT_EQ(g_rsp[0].code, OBX_RSP_OK);
  // The answer named no path, so the new folder comes from the request the module kept while
  // waiting.
  EXPECT_STREQ(bta_pbs_cb.p_workdir, "/telecom");
}

TEST_F(Pbs, AbortDuringAReadIsAnsweredByTheReadsAnswer) {
  Enable();
  g_db.object = std::string(30000, 'y');
  g_db.hold_reads = true;
  // The read is now outstanding: the database task has the buffer, and the GET stays unanswered.
  Get(Cat({Name("telecom/pb.vcf"), Type("x-bt/phonebook")}));
  EXPECT_TRUE(g_rsp.empty());
  EXPECT_TRUE(Send(OBX_ABORT_REQ_EVT, 0xFF, {}).op == '-') << "no answer while the read runs";
  // The descriptor is the 1 that co_open gave. Not final, so it is the abort and not the end of
  // the object that finishes the operation.
  bta_pbs_ci_read(1, g_db.held_n, 0, FALSE);
  Pump();
  ASSERT_EQ(g_rsp.size(), 1u);
  // The single answer is the abort's; the data just read is not sent as a GET answer.
  EXPECT_EQ(g_rsp[0].op, 'B');
  EXPECT_EQ(g_rsp[0].code, OBX_RSP_OK);
  EXPECT_EQ(g_db.closes, 1);
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().evt, BTA_PBS_OPER_CMPL_EVT);
  EXPECT_EQ(g_ev.back().status, 1);
}

// The enable event says whether the server runs.
TEST_F(Pbs, EnableSaysWhetherTheServerRuns) {
  BTA_PbsEnable(1, "Phonebook Access PSE", "", FALSE, 0, nullptr, cback, 18);
  // The enable message is already queued, so it has its buffer. Taking the rest before the pump
  // makes the allocation fail inside the handler.
  std::vector<void*> held;
  while (void* b = GKI_getbuf(590)) held.push_back(b);
  Pump();
  // Given back before the second enable, which has to succeed from the state the failed one left.
  for (void* b : held) GKI_freebuf(b);
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0].evt, BTA_PBS_ENABLE_EVT);
  EXPECT_EQ(g_ev[0].status, 1) << "no folder buffer: not started";
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_IDLE_ST);
  g_ev.clear();
  BTA_PbsEnable(1, "Phonebook Access PSE", "", FALSE, 0, nullptr, cback, 18);
  Pump();
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0].status, 0);
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_LISTEN_ST);
}

// A client's challenge is the application's to answer: nothing answers it
// in its place, and the password setting goes only when the application asks.
TEST_F(Pbs, AChallengeWaitsForTheApplicationsAnswer) {
  BTA_PbsEnable(1, "Phonebook Access PSE", "", FALSE, 0, nullptr, cback, 18);
  Pump();
  ftsfake::g_passwords = 0;
  tOBX_EVT_PARAM prm{};
  bta_pbs_obx_cback(1, OBX_PASSWORD_EVT, prm, nullptr);
  Pump();
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().evt, BTA_PBS_AUTH_EVT);
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_W4_AUTH_ST);
  // The adaptation relays the event to the framework and answers nothing.
  tBTA_PBS auth{};
  // Called directly, because the enable above registered the test's own callback instead.
  btui_pbs_cback(BTA_PBS_AUTH_EVT, &auth);
  Pump();
  EXPECT_EQ(ftsfake::g_passwords, 0);
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_W4_AUTH_ST);
  struct Case {
    std::string pw;
    uint8_t use_setting;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"4321", 0, "4321"}, {"", 1, "5817"}}) {
    // Byte 0 is the password length, the password starts at byte 1, and byte 48 asks for the
    // stored setting. The second case sends no password, so the wanted one can only come from the
    // setting.
    std::vector<uint8_t> rsp(HVPIF_PBS_AUTH_RSP_LEN, 0);
    rsp[0] = static_cast<uint8_t>(c.pw.size());
    std::memcpy(rsp.data() + 1, c.pw.data(), c.pw.size());
    rsp[48] = c.use_setting;
    btapp_pbs_on_rx_ctrl(1, HVPIF_PBS_AUTH_RSP, rsp.data(), static_cast<uint16_t>(rsp.size()));
    // Looked at before the pump, which hands the message to the module and may free it.
    ASSERT_EQ(ftsfake::g_msgs.size(), 1u);
    auto* m = reinterpret_cast<tBTA_PBS_API_AUTHRSP*>(ftsfake::g_msgs.front());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m->key), m->key_len), c.want);
    Pump();
  }
  EXPECT_GE(ftsfake::g_passwords, 1);
}

TEST_F(Pbs, SessionEdges) {
  Enable();
  // A second CONNECT is refused and the session stays.
  tOBX_EVT_PARAM prm{};
  bta_pbs_obx_cback(1, OBX_CONNECT_REQ_EVT, prm, nullptr);
  Pump();
  ASSERT_EQ(g_rsp.size(), 1u);
  EXPECT_EQ(g_rsp[0].op, 'C');
  EXPECT_EQ(g_rsp[0].code, OBX_RSP_BAD_REQUEST);
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_CONN_ST);
  // A PUT is refused.
  EXPECT_EQ(Send(OBX_PUT_REQ_EVT, 0x82, Name("x")).code, OBX_RSP_BAD_REQUEST);
  // Disable during a pull closes the object and reports the pull failed.
  g_db.object = std::string(30000, 'z');
  g_db.hold_reads = true;
  g_ev.clear();
  // Leaves a read outstanding, so the disable meets an open object and an unfinished operation.
  Get(Cat({Name("telecom/pb.vcf"), Type("x-bt/phonebook")}));
  BTA_PbsDisable();
  Pump();
  EXPECT_EQ(g_db.closes, 1);
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().evt, BTA_PBS_OPER_CMPL_EVT);
  EXPECT_EQ(g_ev.back().status, 1);
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_IDLE_ST);
  // The answer that comes after changes nothing.
  bta_pbs_ci_read(1, g_db.held_n, 0, FALSE);
  // The late read answer reaches the idle state, where the object it belongs to is already closed.
  Pump();
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_IDLE_ST);
  // A close without a connected client is reported at once.
  BTA_PbsEnable(1, "Phonebook Access PSE", "", FALSE, 0, nullptr, cback, 18);
  Pump();
  g_ev.clear();
  // With no client there is no disconnect to wait for, so the module has to report the close
  // itself; it goes on listening.
  ftsfake::g_connected = false;
  BTA_PbsClose();
  Pump();
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().evt, BTA_PBS_CLOSE_EVT);
  EXPECT_EQ(bta_pbs_cb.state, BTA_PBS_LISTEN_ST);
}

TEST(PbsAppParams, TheFirstWholeTripletOfTheTagWins) {
  struct Case {
    Bytes hdr;
    uint8_t tag;
    int len;  // -1 absent
  };
  // Lookup steps over a triplet by its length plus 2. In {1, 5, 0, 4, 2, 0, 5} tag 1 takes all
  // five remaining bytes, so the 4 among them is data and not a tag. In {9, 0, 4, 0} both triplets
  // are empty but whole, so tag 4 is found with length 0.
  const std::vector<Case> cases = {
      {{4, 2, 0, 5}, 4, 2},
      {{1, 1, 0, 4, 2, 0, 5}, 4, 2},
      {{4, 2, 0, 5, 4, 2, 0, 6}, 4, 2},
      {{4, 3, 0, 5}, 4, -1},
      {{1, 1}, 1, -1},
      {{1, 5, 0, 4, 2, 0, 5}, 4, -1},
      {{}, 4, -1},
      {{4}, 4, -1},
      {{9, 0, 4, 0}, 4, 0},
  };
  for (const Case& c : cases) {
    uint16_t len = 0;
    const uint8_t* v = bta_pbs_find_app_param(c.hdr.data(), static_cast<uint16_t>(c.hdr.size()), c.tag, &len);
    // A null result means absent, kept apart here from a triplet that is present with length 0.
    EXPECT_EQ(v == nullptr ? -1 : int(len), c.len) << obxtest::ToHex(c.hdr);
  }
}

}  // namespace
