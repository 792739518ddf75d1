// The printing sender at the OBEX edge: its job and status channels find the
// printer by SDP and connect with their targets, SOAP requests go out as GETs
// in packets and the printer's answers are read into their records, a real
// file is put in Body packets, and a hostile printer (lying lengths, huge
// lists, answers that never end) leaves the sender bounded and serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <vector>

#include "bpp/bpp_int.h"
#include "bpp/bpp_trace.h"
#include "platform/log.h"
#include "tests/bip/bip_fakes.h"
#include "tests/obex/obx_test_env.h"
#include "tests/support/xml_lint.h"

// What the channels need of SDP and the device manager beyond the shared fakes.
BOOLEAN SDP_FindAddProtoListsElemInRec(tSDP_DISC_REC* r, uint16_t uuid, tSDP_PROTOCOL_ELEM* e) {
  // Both lookups end in the same fake, so a record planted in bipfake::g_recs gives the same
  // protocol element whichever protocol list the sender searches.
  return SDP_FindProtocolListElemInRec(r, uuid, e);
}
namespace bppfake {
// Counts the service records made so far. No fixture sets it back, so the handles of
// SDP_CreateRecord keep rising from test to test and must not be compared with fixed numbers.
inline int g_sdp_records = 0;
inline uint8_t g_next_scn = 9;
}  // namespace bppfake
// The counter is raised before it is added, so the first handle is 0x10011 and the next 0x10012.
uint32_t SDP_CreateRecord() { return 0x10010 + static_cast<uint32_t>(++bppfake::g_sdp_records); }
BOOLEAN SDP_AddServiceClassIdList(uint32_t, uint16_t, const uint16_t*) { return TRUE; }
BOOLEAN SDP_AddProtocolList(uint32_t, uint16_t, const tSDP_PROTOCOL_ELEM*) { return TRUE; }
BOOLEAN SDP_AddProfileDescriptorList(uint32_t, uint16_t, uint16_t) { return TRUE; }
// Hands out the same server channel, 9, on each call and reserves nothing, which is why
// BTM_FreeSCN has nothing to do.
uint8_t BTM_AllocateSCN() { return bppfake::g_next_scn; }
BOOLEAN BTM_FreeSCN(uint8_t) { return TRUE; }
BOOLEAN BTM_SetSecurityLevel(BOOLEAN, const char*, uint8_t, uint16_t, uint16_t, uint32_t, uint32_t) { return TRUE; }

namespace {

using bipfake::g_req;
using obxtest::Bytes;

// Client handles of the job and status channels, then the server handle of the object channel.
// Connect sets bipfake::g_conn_handle to kStsH before the status channel connects, because Rsp
// picks the channel it answers by handle alone.
constexpr tOBX_HANDLE kJobH = 0x81, kStsH = 0x82, kObjH = 1;
// The address Connect gives to BPP_StartSender, and the one Rsp and Req report as the peer unless
// a test passes another. The object server compares it with the connecting peer, so the three
// places have to agree.
const BD_ADDR kPrinter = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};

// One call of the sender's callback. The status is filled in only for the START, DOC_CMPL and
// ERROR events; in the others it stays 0 and says nothing about success.
struct Ev {
  uint8_t handle, channel, event;
  uint8_t status;
};
// What the callback saw since the last reset. The records are plain struct copies, so what they
// reach through pointers still belongs to the sender; the format list and the object's name are
// therefore copied into formats and ref_name while the callback runs, and tests read those
// afterwards.
struct Seen {
  std::vector<Ev> ev;
  tBPP_JOB_RSP job{};
  tBPP_EVENT_RSP event{};
  tBPP_JOB_ATTRS job_attrs{};
  tBPP_PR_ATTRS attrs{};
  std::vector<std::string> formats;
  // Sum of the bytes of the PROGRESS events. It starts at 0 only when g is replaced, since
  // clearing g.ev leaves it alone.
  uint64_t progress = 0;
  std::string ref_name;
  tBPP_REF_OBJ_REQ ref{};
  int count(uint8_t e) const {
    int n = 0;
    for (const Ev& x : ev) n += x.event == e;
    return n;
  }
  // The newest event of this kind, or nullptr, so tests assert on it before they read the status.
  // It points into ev, and a later callback may move the vector's storage: look it up again after
  // each Pump.
  const Ev* last(uint8_t e) const {
    for (auto it = ev.rbegin(); it != ev.rend(); ++it)
      if (it->event == e) return &*it;
    return nullptr;
  }
};
Seen g;
// Optional reaction of the user, run inside the sender's callback. A test uses it to answer an
// event at once, as a real user calling back into the API would; one that captures locals has to
// be cleared before they go.
std::function<void(uint8_t, void*)> g_user;

// The event decides what p points to: a bare status byte for START, DOC_CMPL and ERROR, a record
// of its own type for the others listed here. An event that falls to the default is still
// recorded, but its p is not read.
void Cback(uint8_t handle, uint8_t channel, tBPP_SND_EVT event, void* p) {
  uint8_t st = 0;
  switch (event) {
    case BPP_SND_START_EVT:
    case BPP_SND_DOC_CMPL_EVT:
    case BPP_SND_ERROR_EVT: st = *static_cast<uint8_t*>(p); break;
    case BPP_SND_PROGRESS_EVT: g.progress += static_cast<tBPP_PROGRESS*>(p)->bytes; break;
    case BPP_SND_CREATE_JOB_EVT:
    case BPP_SND_CANCEL_JOB_EVT: g.job = *static_cast<tBPP_JOB_RSP*>(p); break;
    case BPP_SND_GET_EVENT_EVT: g.event = *static_cast<tBPP_EVENT_RSP*>(p); break;
    case BPP_SND_GET_JOB_ATTR_EVT: g.job_attrs = *static_cast<tBPP_JOB_ATTRS*>(p); break;
    case BPP_SND_GET_PR_ATTR_EVT: {
      g.attrs = *static_cast<tBPP_PR_ATTRS*>(p);
      // Emptied first so that a second answer replaces the formats of the one before instead of
      // adding to them.
      g.formats.clear();
      for (auto* n = g.attrs.p_doc_formats; n != nullptr; n = n->p_next) g.formats.push_back(n->p_text);
      break;
    }
    case BPP_SND_GET_REF_OBJ_EVT:
      g.ref = *static_cast<tBPP_REF_OBJ_REQ*>(p);
      g.ref_name = g.ref.p_name;
      break;
    default: break;
  }
  g.ev.push_back({handle, channel, event, st});
  // Runs last, so the hook finds the event and its record already in g.
  if (g_user) g_user(event, p);
}

// Plays the task loop: hands the queued messages to their handlers until the queue is empty. The
// API calls and the file and SDP answers take effect only here, so a test pumps after each API
// call before it looks at g or g_req.
void Pump() {
  // The limit ends the loop even if a handler keeps posting messages to itself; whatever is left
  // then stays queued.
  for (int n = 0; n < 100000 && !bipfake::g_msgs.empty(); ++n) {
    BT_HDR* p = bipfake::g_msgs.front();
    // Taken off the queue before it is handled, because the handler may post further messages to
    // the same queue.
    bipfake::g_msgs.pop_front();
    // The high byte of the event names the side: 0x6201 gives 0x62 and goes to the sender, all
    // others go to the printer. The handle and channel bits of a call-in lie in the low byte and
    // do not disturb this.
    if ((p->event >> 8) == 0x62) {
      bpp_snd_proc_event(p);
    } else {
      bpp_pr_proc_event(p);
    }
    // Pump owns the buffer once it is off the queue and frees it after the handler returns, so the
    // handlers must leave the message itself alone.
    GKI_freebuf(p);
  }
}

// Fits the fake's open to the callback type in tBPP_SND_START by narrowing the flags from int to
// 16 bits.
void Open(const char* p, int f, uint32_t s, uint16_t e, uint8_t a) {
  bipfake::FsOpen(p, static_cast<uint16_t>(f), s, e, a);
}

// Builds an OBEX header whose value has a two-byte length. That length is big-endian and counts
// the id and itself: a 16-byte target gives 19, sent as 00 13. A value above 65532 bytes would not
// fit the field.
Bytes Hdr(uint8_t id, const std::string& v) {
  const size_t n = v.size() + 3;
  Bytes b;
  b.reserve(n);
  b.push_back(id);
  b.push_back(static_cast<uint8_t>(n >> 8));
  b.push_back(static_cast<uint8_t>(n));
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// An OBEX type is sent with its terminating zero, hence the extra byte: "text/plain" makes a value
// of 11 bytes.
Bytes Type(const char* t) { return Hdr(OBX_HI_TYPE, std::string(t, std::strlen(t) + 1)); }
// An OBEX name is big-endian UTF-16 with a two-byte zero at the end. Putting a zero before each
// char does this for ASCII only: "img.jpg" becomes 16 bytes, beginning 00 69.
Bytes Name(const std::string& n) {
  std::string u;
  for (char c : n) u += std::string{'\0', c};
  u += std::string(2, '\0');
  return Hdr(OBX_HI_NAME, u);
}
Bytes Body(const std::string& b, bool end) { return Hdr(end ? OBX_HI_BODY_END : OBX_HI_BODY, b); }
// Four bytes with the highest first, as the application parameters carry their numbers: 100
// becomes 00 00 00 64.
std::string U32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}
// The two length bytes are reserved as zeros and filled in once the headers are appended, as the
// length covers the whole packet, code and length bytes included.
BT_HDR* Pkt(uint8_t code, const Bytes& hdrs, uint8_t event) {
  Bytes b = {code, 0, 0};
  b.insert(b.end(), hdrs.begin(), hdrs.end());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(b.size());
  return obxtest::RxPkt(b, event);
}
// A response of the printer to a client channel.
void Rsp(tOBX_HANDLE h, tOBX_EVT event, uint8_t code, const Bytes& hdrs = {}) {
  tOBX_EVT_PARAM param{};
  // The peer's address is part of the connect response only; other events leave the parameter
  // zeroed.
  if (event == OBX_CONNECT_RSP_EVT) std::memcpy(param.conn.peer_addr, kPrinter, sizeof(BD_ADDR));
  // A GET response gets a packet even without headers, while other responses without headers pass
  // nullptr. The packet's code carries the OBEX final bit, 0x80; the code handed to the callback
  // does not.
  BT_HDR* p = (hdrs.empty() && event != OBX_GET_RSP_EVT) ? nullptr : Pkt(code | 0x80, hdrs, event);
  bpp_obx_cl_cback(h, event, code, param, p);
  // Pumped here so that everything the response sets off has happened on return, and g_req.back()
  // is the sender's reaction to it.
  Pump();
}
// A request of the printer to the object server.
void Req(tOBX_EVT event, const Bytes& hdrs, const BD_ADDR peer = kPrinter) {
  tOBX_EVT_PARAM param{};
  if (event == OBX_CONNECT_REQ_EVT) std::memcpy(param.conn.peer_addr, peer, sizeof(BD_ADDR));
  // Each GET made by this helper is a complete request, so the server may answer it at once.
  if (event == OBX_GET_REQ_EVT) param.get.final = 1;
  // A CONNECT packet has four bytes before its headers: version 1.0 as 10, flags 00, and the
  // largest packet the peer takes, 1F81, which is 8065 bytes.
  const Bytes all = event == OBX_CONNECT_REQ_EVT ? obxtest::Hex("10 00 1F 81") + hdrs : hdrs;
  // Opcodes with the final bit set: 0x80 CONNECT, 0x83 GET, and 0x81 DISCONNECT for any other
  // event. A test that wants another request has to extend this choice first.
  const uint8_t code = event == OBX_CONNECT_REQ_EVT ? 0x80 : event == OBX_GET_REQ_EVT ? 0x83 : 0x81;
  bpp_obx_sr_cback(kObjH, event, param, Pkt(code, all, event));
  Pump();
}

// Builds a printer's whole answer: two header lines, a blank line and the SOAP envelope for op. A
// negative content_length means the true size of the envelope, without the header lines; any other
// value is sent as it is, so that a test can lie about it.
std::string answer(const std::string& op, const std::string& content, int content_length = -1) {
  const std::string env = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                          "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n<s:Body>\n<u:" +
                          op + " xmlns:u=\"urn:schemas-bluetooth-org:service:Printer:1\">\n" + content + "</u:" + op +
                          ">\n</s:Body>\n</s:Envelope>\n";
  char cl[16];
  // The number is padded on the right to five places, so 10 is sent as "10" with three spaces
  // after it and a parser has to stop at the first space.
  std::snprintf(cl, sizeof cl, "%-5d", content_length < 0 ? static_cast<int>(env.size()) : content_length);
  return std::string("CONTENT-LENGTH: ") + cl + "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n\r\n" + env;
}

::testing::AssertionResult WellFormed(const std::string& body) {
  // Only the part after the blank line is XML, so the check starts four bytes past its position; a
  // request without a header block fails here instead of being parsed.
  const size_t at = body.find("\r\n\r\n");
  if (at == std::string::npos) return ::testing::AssertionFailure() << "no header block";
  return hvp::test::xml_well_formed(body.substr(at + 4));
}

class BppSender : public obxtest::ObxTest {
 protected:
  void SetUp() override {
    ObxTest::SetUp();
    BPP_Init();
    bipfake::Reset();
    bipfake::g_write_fail_at = -1;
    bpp_set_post_hook(bipfake::Post);
    g = Seen{};
    g_user = nullptr;
    char dir[] = "/tmp/hvpd-bppsnd-XXXXXX";
    dir_ = mkdtemp(dir);
    // Taken at the end of the set-up, so the buffers used by the set-up itself do not count
    // against the test.
    base_ = InUse();
  }
  void TearDown() override {
    // Messages still waiting are handled and freed before BPP_Init and Reset wipe the state they
    // refer to.
    Pump();
    g_user = nullptr;
    BPP_Init();
    bipfake::Reset();
    bpp_set_post_hook(nullptr);
    std::system(("rm -rf " + dir_).c_str());
    ObxTest::TearDown();
  }

 public:
  // Kernel buffers taken, over every pool (as fewer free ones).
  static int InUse() {
    // Counts downwards from zero, so the result is negative and only differences mean something:
    // 40 free buffers give -40, two taken give -38, and the difference is 2.
    int n = 0;
    for (uint8_t pool = 0; pool < GKI_NUM_FIXED_BUF_POOLS; ++pool) n -= GKI_poolfreecount(pool);
    return n;
  }
  int base_ = 0;
  std::string File(const char* name, const std::string& data) {
    const std::string p = dir_ + "/" + name;
    // The stream is a temporary and closes at the end of the statement, so the data is in the file
    // before the sender opens it.
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  // Starts the job channel through SDP and connects it; with status, the
  // status channel too.
  void Connect(bool status, uint8_t known_scn = 0, tBPP_FS_READ p_read = bipfake::FsRead) {
    // Plants the service record that the fake search will find, with channel 5. It stays there, so
    // a status channel connected later, here or by the test itself, finds its service through the
    // same record.
    bipfake::g_recs.emplace_back(true, 5, -1, -1);
    tBPP_SND_START s{};
    // A channel of 0 means unknown and makes the sender search by SDP; any other value is
    // connected to directly, which the two branches below check.
    s.scn = known_scn;
    s.p_open = Open;
    s.p_close = bipfake::FsClose;
    s.p_read = p_read;
    s.p_seek = bipfake::FsSeek;
    s.p_cback = Cback;
    std::memcpy(s.bd_addr, kPrinter, sizeof(BD_ADDR));
    s.app_id = 7;
    BPP_StartSender(&s);
    Pump();
    if (known_scn == 0) {
      ASSERT_NE(bipfake::g_sdp_cb, nullptr) << "the job service is searched for";
      // The fake only keeps the callback; calling it plays the end of the search, and the pump
      // after it lets the sender read the result and connect.
      bipfake::g_sdp_cb(SDP_SUCCESS);
      Pump();
    } else {
      EXPECT_EQ(bipfake::g_sdp_cb, nullptr) << "a known channel needs no search";
    }
    ASSERT_FALSE(g_req.empty());
    // The fake notes each OBEX call of the sender under a letter: C connect, G get, P put, A
    // abort, D disconnect. For C the field final_or_code holds the channel number, for G and P
    // whether the packet is the final one.
    ASSERT_EQ(g_req.back().op, 'C');
    EXPECT_EQ(g_req.back().final_or_code, known_scn != 0 ? known_scn : 5);
    std::vector<uint8_t> t;
    ASSERT_TRUE(bipfake::Find(g_req.back().hdrs, OBX_HI_TARGET, &t));
    // The 16-byte target is the Bluetooth base UUID with 0x1118 in its first field; the status
    // channel below differs only there, with 0x1123.
    EXPECT_EQ(obxtest::ToHex(t), obxtest::ToHex(obxtest::Hex("00001118 00001000 80000080 5F9B34FB")));
    ASSERT_NE(g.last(BPP_SND_START_EVT), nullptr);
    // START reports that the connection was begun and comes before the printer has answered; CON
    // follows only after the CONNECT response.
    EXPECT_EQ(g.last(BPP_SND_START_EVT)->status, BPP_SUCCESS);
    Rsp(kJobH, OBX_CONNECT_RSP_EVT, OBX_RSP_OK);
    ASSERT_EQ(g.count(BPP_SND_CON_EVT), 1);
    if (!status) return;
    bipfake::g_conn_handle = kStsH;
    // Forgets the callback of the first search, so that the check below proves a new search was
    // started for the status service.
    bipfake::g_sdp_cb = nullptr;
    BPP_ConnStatusService();
    Pump();
    ASSERT_NE(bipfake::g_sdp_cb, nullptr);
    bipfake::g_sdp_cb(SDP_SUCCESS);
    Pump();
    ASSERT_EQ(g_req.back().op, 'C');
    ASSERT_TRUE(bipfake::Find(g_req.back().hdrs, OBX_HI_TARGET, &t));
    EXPECT_EQ(obxtest::ToHex(t), obxtest::ToHex(obxtest::Hex("00001123 00001000 80000080 5F9B34FB")));
    Rsp(kStsH, OBX_CONNECT_RSP_EVT, OBX_RSP_OK);
    ASSERT_EQ(g.count(BPP_SND_CON_EVT), 2);
  }
  // Takes a SOAP request handed out in GETs (answering CONTINUE until its
  // final one) and returns its text.
  std::string TakeRequest(tOBX_HANDLE h) {
    // Returns with the final GET still unanswered, so the channel keeps waiting until the test
    // calls Answer. Some tests rely on this to hold the channel busy.
    std::string text;
    for (int n = 0; n < 100; ++n) {
      if (g_req.empty() || g_req.back().op != 'G') {
        ADD_FAILURE() << "no GET";
        return text;
      }
      // Copied, because the Rsp further down makes the sender add to g_req and a reference into it
      // could go stale.
      const bipfake::Req r = g_req.back();
      if (n == 0) {
        std::vector<uint8_t> type;
        EXPECT_TRUE(bipfake::Find(r.hdrs, OBX_HI_TYPE, &type));
        // The type belongs to the first GET only. The length 15 is the 14 characters and their
        // terminating zero.
        EXPECT_EQ(std::string(type.begin(), type.end()), std::string("x-obex/bt-SOAP", 15));
      }
      bool end = false;
      text += bipfake::Bodies(r.hdrs, &end);
      if (r.final_or_code) {
        EXPECT_TRUE(end) << "the final GET ends the body";
        return text;
      }
      Rsp(h, OBX_GET_RSP_EVT, OBX_RSP_CONTINUE);
    }
    return text;
  }
  // Answers the request in packets of `piece` bytes, the last one OK.
  void Answer(tOBX_HANDLE h, const std::string& text, size_t piece) {
    // With 100 bytes and pieces of 37 the parts are 37, 37 and 26; only the last goes as
    // End-of-Body with OK. An empty text sends nothing at all.
    for (size_t at = 0; at < text.size(); at += piece) {
      const size_t n = std::min(piece, text.size() - at);
      const bool last = at + n >= text.size();
      const size_t before = g_req.size();
      Rsp(h, OBX_GET_RSP_EVT, last ? OBX_RSP_OK : OBX_RSP_CONTINUE, Body(text.substr(at, n), last));
      if (!last) {
        // Each part answered with CONTINUE must bring exactly one further GET, otherwise the
        // transfer would stall or run ahead.
        ASSERT_EQ(g_req.size(), before + 1);
        EXPECT_EQ(g_req.back().op, 'G') << "the next part is asked for";
      }
    }
  }
  std::string dir_;
};

TEST_F(BppSender, CreateJobSendDocumentInPacketsGetJobAttributesAndCancel) {
  ASSERT_NO_FATAL_FAILURE(Connect(true));
  // CreateJob: escaped values, spaces as underscores, in GETs, then its answer in pieces.
  tBPP_JOB_PARAMS jp{};
  jp.job_name = "Report <Q4> & notes";
  jp.user_name = "Ann";
  jp.doc_format = "text/plain";
  jp.copies = 2;
  jp.cancel_on_lost = 1;
  ASSERT_EQ(BPP_CreateJob(&jp, false), BPP_SUCCESS);
  Pump();
  const std::string req = TakeRequest(kJobH);
  EXPECT_TRUE(WellFormed(req));
  EXPECT_NE(req.find("<JobName>Report_&lt;Q4&gt;_&amp;_notes</JobName>"), std::string::npos) << req;
  EXPECT_NE(req.find("<Copies>2</Copies>"), std::string::npos);
  // Pieces of 40 bytes cut through tags and values, so the sender has to carry its parsing over
  // from one packet to the next.
  ASSERT_NO_FATAL_FAILURE(Answer(
      kJobH, answer("CreateJobResponse", "<JobId>77</JobId>\n<OperationStatus>0x0000</OperationStatus>\n"), 40));
  ASSERT_EQ(g.count(BPP_SND_CREATE_JOB_EVT), 1);
  EXPECT_EQ(g.job.job_id, 77u);

  // The document: Type, the job id, Name and the file's bytes in Body packets.
  std::string doc;
  // Grows to just over 20000 bytes of numbered lines, so a packet lost, repeated or swapped shows
  // up when the text is compared.
  for (int i = 0; doc.size() < 20000; ++i) doc += "line " + std::to_string(i) + " of the printed report\n";
  const std::string path = File("report.txt", doc);
  ASSERT_EQ(BPP_SendDoc(77, path.c_str(), "text/plain", 0), BPP_SUCCESS);
  Pump();
  std::string got;
  bool end = false;
  int puts = 0;
  for (; puts < 100 && !g_req.empty() && g_req.back().op == 'P'; ++puts) {
    const bipfake::Req r = g_req.back();
    if (puts == 0) {
      std::vector<uint8_t> v;
      ASSERT_TRUE(bipfake::Find(r.hdrs, OBX_HI_APP_PARMS, &v));
      // One application parameter: tag 3, length 4, and the job id 77 as 00 00 00 4D.
      EXPECT_EQ(obxtest::ToHex(v), obxtest::ToHex(obxtest::Hex("03 04 00 00 00 4D")));
      ASSERT_TRUE(bipfake::Find(r.hdrs, OBX_HI_TYPE, &v));
      EXPECT_EQ(std::string(v.begin(), v.end()), std::string("text/plain", 11));
      EXPECT_TRUE(bipfake::Find(r.hdrs, OBX_HI_NAME, nullptr));
    }
    got += bipfake::Bodies(r.hdrs, &end);
    // Leaves before answering the final PUT, because that one is owed an OK and not a CONTINUE;
    // the OK follows after the loop.
    if (r.final_or_code) break;
    Rsp(kJobH, OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
  }
  ASSERT_TRUE(end);
  EXPECT_GT(puts, 1) << "the document goes in several packets";
  Rsp(kJobH, OBX_PUT_RSP_EVT, OBX_RSP_OK);
  EXPECT_EQ(got, doc);
  EXPECT_EQ(g.progress, doc.size());
  ASSERT_NE(g.last(BPP_SND_DOC_CMPL_EVT), nullptr);
  EXPECT_EQ(g.last(BPP_SND_DOC_CMPL_EVT)->status, BPP_SUCCESS);

  // The job's attributes, and an event on the status channel.
  ASSERT_EQ(BPP_GetJobAttrs(0xFFFFFFFF, 77, BPP_JOB_CHANNEL), BPP_SUCCESS);
  Pump();
  EXPECT_TRUE(WellFormed(TakeRequest(kJobH)));
  ASSERT_NO_FATAL_FAILURE(Answer(kJobH,
                                 answer("GetJobAttributesResponse",
                                        "<JobId>77</JobId>\n<JobState>printing</JobState>\n<JobName>Report</JobName>\n"
                                        "<JobMediaSheetsCompleted>3</JobMediaSheetsCompleted>\n"
                                        "<OperationStatus>0x0000</OperationStatus>\n"),
                                 1000));
  ASSERT_EQ(g.count(BPP_SND_GET_JOB_ATTR_EVT), 1);
  EXPECT_EQ(g.job_attrs.job_id, 77u);
  EXPECT_STREQ(g.job_attrs.job_name, "Report");
  EXPECT_EQ(g.job_attrs.sheets_completed, 3u);
  ASSERT_EQ(BPP_GetEvent(77), BPP_SUCCESS);
  Pump();
  EXPECT_TRUE(WellFormed(TakeRequest(kStsH)));
  const size_t before = g_req.size();
  // The event arrives with CONTINUE and in a plain Body, so neither the code nor the header marks
  // its end. The sender has to see from the XML that the event is whole.
  Rsp(kStsH, OBX_GET_RSP_EVT, OBX_RSP_CONTINUE,
      Body(answer("GetEventResponse",
                  "<JobId>77</JobId>\n<JobState>printing</JobState>\n<PrinterState>processing</PrinterState>\n"
                  "<PrinterStateReasons>none</PrinterStateReasons>\n<OperationStatus>0x0000</OperationStatus>\n"),
           false));
  ASSERT_EQ(g.count(BPP_SND_GET_EVENT_EVT), 1);
  EXPECT_EQ(g.event.job_id, 77u);
  EXPECT_EQ(g.event.pr_state, 2);
  EXPECT_EQ(g_req.size(), before) << "a whole event asks for nothing more";

  // Cancel: a CancelJob request, answered.
  ASSERT_EQ(BPP_AbortDoc(77, BPP_JOB_CHANNEL), BPP_SUCCESS);
  Pump();
  const std::string cancel = TakeRequest(kJobH);
  EXPECT_TRUE(WellFormed(cancel));
  EXPECT_NE(cancel.find("<JobId>77</JobId>"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(Answer(
      kJobH, answer("CancelJobResponse", "<JobId>77</JobId>\n<OperationStatus>0x0000</OperationStatus>\n"), 64));
  ASSERT_EQ(g.count(BPP_SND_CANCEL_JOB_EVT), 1);

  // Stopping the sender disconnects both channels.
  BPP_StopSender();
  Pump();
  int disconnects = 0;
  for (const auto& r : g_req) disconnects += r.op == 'D';
  EXPECT_EQ(disconnects, 2);
  // The channels are checked only after the close indications, which is when the user has had both
  // CLOSE events and the states are back to NULL.
  Rsp(kStsH, OBX_CLOSE_IND_EVT, 0);
  Rsp(kJobH, OBX_CLOSE_IND_EVT, 0);
  EXPECT_EQ(g.count(BPP_SND_CLOSE_EVT), 2);
  EXPECT_EQ(bpp_snd_cb.job.state, BPP_CS_NULL);
  EXPECT_EQ(bpp_snd_cb.sts.state, BPP_CS_NULL);
  EXPECT_EQ(InUse(), base_) << "every buffer of the job is given back";
}

TEST_F(BppSender, PrinterAttributesAnswersFillTheRecordsAndHostileAnswersStayBounded) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  const std::string content =
      "<PrinterName>Office &amp; Lab</PrinterName>\n<PrinterState>idle</PrinterState>\n"
      "<DocumentFormatsSupported><DocumentFormat>text/plain</DocumentFormat>\n"
      "<DocumentFormat>image/jpeg</DocumentFormat>\n</DocumentFormatsSupported>\n"
      "<ColorSupported>true</ColorSupported>\n<MaxCopiesSupported>9</MaxCopiesSupported>\n"
      "<OperationStatus>0x0000</OperationStatus>\n";
  // The same content sent in five ways, all of which must fill the same record. A CONTENT-LENGTH
  // of 10 or 99999 changes nothing, so the end of the answer has to be found in the XML and not
  // taken from the header.
  struct Case {
    const char* what;
    std::string text;
    size_t piece;
    bool more_after;  // the printer says CONTINUE after its whole answer
  } const cases[] = {
      {"whole", answer("GetPrinterAttributesResponse", content), 5000, false},
      {"in pieces", answer("GetPrinterAttributesResponse", content), 37, false},
      {"CONTENT-LENGTH too small", answer("GetPrinterAttributesResponse", content, 10), 100, false},
      {"CONTENT-LENGTH too large", answer("GetPrinterAttributesResponse", content, 99999), 100, false},
      {"more after the answer", answer("GetPrinterAttributesResponse", content), 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the events are cleared, so g.attrs still holds the previous case's values; the count of
    // exactly one event below shows that this answer has overwritten them.
    g.ev.clear();
    ASSERT_EQ(BPP_GetPrAttrs(0x3F, BPP_JOB_CHANNEL), BPP_SUCCESS);
    Pump();
    EXPECT_TRUE(WellFormed(TakeRequest(kJobH)));
    if (c.more_after) {
      // The whole answer arrives with CONTINUE: nothing past it is asked for.
      Rsp(kJobH, OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Body(c.text, false));
      ASSERT_FALSE(g_req.empty());
      EXPECT_EQ(g_req.back().op, 'A') << "the rest is refused, not read";
      Rsp(kJobH, OBX_ABORT_RSP_EVT, OBX_RSP_OK);
      // The abort is over, so a GET response coming late must be dropped without a new request and
      // without a second event.
      const size_t before = g_req.size();
      Rsp(kJobH, OBX_GET_RSP_EVT, OBX_RSP_OK, Body("<junk/>", true));
      EXPECT_EQ(g_req.size(), before);
    } else {
      ASSERT_NO_FATAL_FAILURE(Answer(kJobH, c.text, c.piece));
    }
    ASSERT_EQ(g.count(BPP_SND_GET_PR_ATTR_EVT), 1);
    EXPECT_STREQ(g.attrs.name, "Office & Lab");
    EXPECT_EQ(g.attrs.state, 1);
    EXPECT_EQ(g.attrs.color, 1);
    EXPECT_EQ(g.attrs.max_copies, 9u);
    EXPECT_EQ(g.formats, (std::vector<std::string>{"text/plain", "image/jpeg"}));
    EXPECT_EQ(g.count(BPP_SND_ERROR_EVT), 0);
  }

  // A 1 MB list of formats: read through, the pool stays bounded.
  {
    g.ev.clear();
    ASSERT_EQ(BPP_GetPrAttrs(0x3F, BPP_JOB_CHANNEL), BPP_SUCCESS);
    Pump();
    TakeRequest(kJobH);
    // The @ marks where the list goes: the answer is cut there and chunks of any number can be
    // sent between head and tail. Its CONTENT-LENGTH covers just the short envelope, so it is far
    // too small for what follows.
    std::string head = answer("GetPrinterAttributesResponse", "@");
    const size_t at = head.find('@');
    const std::string tail = head.substr(at + 1);
    head = head.substr(0, at) + "<DocumentFormatsSupported>";
    Rsp(kJobH, OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Body(head, false));
    std::string chunk;
    // 120 entries make 6130 bytes, so the loop below sends 172 chunks before it has passed 1048576
    // bytes.
    for (int i = 0; i < 120; ++i) chunk += "<DocumentFormat>application/x-f" + std::to_string(i) + "</DocumentFormat>\n";
    size_t sent = 0;
    for (int n = 0; sent < (1u << 20); ++n, sent += chunk.size())
      Rsp(kJobH, OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Body(chunk, false));
    Rsp(kJobH, OBX_GET_RSP_EVT, OBX_RSP_OK, Body("</DocumentFormatsSupported>\n" + tail, true));
    ASSERT_EQ(g.count(BPP_SND_GET_PR_ATTR_EVT), 1);
    EXPECT_GT(g.formats.size(), 100u);
    EXPECT_LT(g.formats.size() * 20, sent) << "not all of a megabyte is kept";
  }
  // A GetEvent that never ends, on a channel that stays usable.
  {
    // Connect(false) left the status channel closed, so it is brought up here by the same steps,
    // with its own handle set first.
    bipfake::g_conn_handle = kStsH;
    BPP_ConnStatusService();
    Pump();
    bipfake::g_sdp_cb(SDP_SUCCESS);
    Pump();
    Rsp(kStsH, OBX_CONNECT_RSP_EVT, OBX_RSP_OK);
    ASSERT_EQ(BPP_GetEvent(5), BPP_SUCCESS);
    Pump();
    TakeRequest(kStsH);
    std::string head = answer("GetEventResponse", "@");
    // Cut before any JobId, so what follows is an event that cannot be identified, however much of
    // it arrives.
    head = head.substr(0, head.find('@'));
    Rsp(kStsH, OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Body(head, false));
    const std::string noise(4000, ' ');
    for (int i = 0; i < 300; ++i) Rsp(kStsH, OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Body("<Unknown>" + noise + "</Unknown>", false));
    EXPECT_EQ(g.count(BPP_SND_GET_EVENT_EVT), 0) << "an event cut before its job id is not refused";
    // The job channel still answers.
    g.ev.clear();
    // The GetEvent on the status channel is still open at this point; each channel keeps its own
    // request, so the job channel must work as before.
    ASSERT_EQ(BPP_GetPrAttrs(0x3F, BPP_JOB_CHANNEL), BPP_SUCCESS);
    Pump();
    TakeRequest(kJobH);
    ASSERT_NO_FATAL_FAILURE(Answer(kJobH, answer("GetPrinterAttributesResponse", content), 500));
    EXPECT_EQ(g.count(BPP_SND_GET_PR_ATTR_EVT), 1);
  }
}

// The referenced-object server: started by a document that refers to
// objects, it serves only the job's printer, reads offset and count by tag,
// sends the size only to the request that asked for it, and refuses names
// that would lead out of the user's folder and lengths that do not add up.
TEST_F(BppSender, ReferencedObjectServerServesWhatWasAskedForAndRefusesTheRest) {
  ASSERT_NO_FATAL_FAILURE(Connect(false));
  std::string obj;
  // The repeating alphabet makes the bytes at different offsets differ, so a range that starts a
  // few bytes off is noticed.
  for (int i = 0; i < 3000; ++i) obj += static_cast<char>('a' + i % 26);
  const std::string obj_path = File("img.jpg", obj);
  const std::string doc_path = File("doc.xhtml", "<html><img src=\"img.jpg\"/></html>");
  // The last argument, 1, says that the document refers to objects, and that is what starts the
  // object server; the calls with 0 leave it off.
  ASSERT_EQ(BPP_SendDoc(0, doc_path.c_str(), "application/vnd.pwg-xhtml-print+xml", 1), BPP_SUCCESS);
  Pump();
  ASSERT_EQ(bpp_snd_cb.obj.state, BPP_SS_LISTEN);
  EXPECT_TRUE(bpp_snd_cb.obj_started);
  // The length is given because the target contains zero bytes, at which a plain C string would
  // end. Its first field is 0x1120, the rest the Bluetooth base UUID.
  const Bytes target = Hdr(OBX_HI_TARGET, std::string("\x00\x00\x11\x20\x00\x00\x10\x00\x80\x00\x00\x80\x5F\x9B\x34\xFB", 16));
  const BD_ADDR other = {9, 9, 9, 9, 9, 9};
  g_req.clear();
  Req(OBX_CONNECT_REQ_EVT, target, other);
  ASSERT_EQ(g_req.size(), 1u);
  EXPECT_EQ(g_req[0].final_or_code, OBX_RSP_SERVICE_UNAVAILABLE) << "only the job's printer";
  Req(OBX_CONNECT_REQ_EVT, target);
  // Small letters in g_req are the server's responses, c to CONNECT, g to GET, d to DISCONNECT,
  // and their final_or_code is the response code.
  ASSERT_EQ(g_req.back().op, 'c');
  ASSERT_EQ(g_req.back().final_or_code, OBX_RSP_OK);
  ASSERT_EQ(bpp_snd_cb.obj.state, BPP_SS_CONN);

  auto aph = [](const std::string& t) { return Hdr(OBX_HI_APP_PARMS, t); };
  // One application parameter: a tag byte, a length byte and the value. tlv(1, U32(10)) gives 01
  // 04 00 00 00 0A.
  auto tlv = [](uint8_t tag, const std::string& v) { return std::string{static_cast<char>(tag), static_cast<char>(v.size())} + v; };
  const Bytes kType = Type("x-obex/referencedobject");
  struct Case {
    const char* what;
    Bytes hdrs;
    const char* answer_path;  // what the user answers, none: refuses
    uint8_t first_code;       // the first response
    int64_t length;           // its Length header, -1 none
    int64_t size;             // its size parameter, -1 none
    std::string data;         // what the printer receives in all
  } const cases[] = {
      {"offset and count", kType + Name("img.jpg") + aph(tlv(1, U32(10)) + tlv(2, U32(100))), "img", OBX_RSP_CONTINUE,
       100, -1, obj.substr(10, 100)},
      {"count first, read by its tag", kType + Name("img.jpg") + aph(tlv(2, U32(100)) + tlv(1, U32(10))), "img",
       OBX_RSP_CONTINUE, 100, -1, obj.substr(10, 100)},
      {"size asked for", kType + Name("img.jpg") + aph(tlv(1, U32(0)) + tlv(2, U32(0)) + tlv(4, U32(0))), "img",
       OBX_RSP_CONTINUE, 3000, 3000, obj},
      {"the size belongs to one request", kType + Name("img.jpg") + aph(tlv(1, U32(2990)) + tlv(2, U32(0))), "img",
       OBX_RSP_CONTINUE, 10, -1, obj.substr(2990)},
      {"count 0 is the rest", kType + Name("img.jpg") + aph(tlv(1, U32(2000))), "img", OBX_RSP_CONTINUE, 1000, -1,
       obj.substr(2000)},
      {"offset past the end", kType + Name("img.jpg") + aph(tlv(1, U32(5000)) + tlv(2, U32(10))), "img",
       OBX_RSP_CONTINUE, 0, -1, ""},
      {"a value of the wrong length", kType + Name("img.jpg") + aph(tlv(1, std::string(2, '\0')) + tlv(2, U32(9))),
       "img", OBX_RSP_BAD_REQUEST, -1, -1, ""},
      {"a length past the header", kType + Name("img.jpg") + aph(std::string("\x01\x09\x00\x00", 4)), "img",
       OBX_RSP_BAD_REQUEST, -1, -1, ""},
      {"no name", kType, "img", OBX_RSP_FORBIDDEN, -1, -1, ""},
      {"a name out of the folder", kType + Name("../secret.txt"), "img", OBX_RSP_FORBIDDEN, -1, -1, ""},
      {"a name with a folder", kType + Name("sub/img.jpg"), "img", OBX_RSP_FORBIDDEN, -1, -1, ""},
      {"another type", Type("x-obex/folder-listing") + Name("img.jpg"), "img", OBX_RSP_BAD_REQUEST, -1, -1, ""},
      {"the user refuses", kType + Name("img.jpg"), nullptr, OBX_RSP_NOT_FOUND, -1, -1, ""},
  };
  // Tag 1 is the offset, tag 2 the count and tag 4 asks for the size. Of 3000 bytes, offset 2990
  // with count 0 leaves 10, while offset 5000 gives a Length of 0 and an empty body rather than an
  // error. The bytes 01 09 00 00 claim a nine-byte value where two follow and are refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g.ev.clear();
    g.ref_name.clear();
    // Answers from inside the callback, which the server has to cope with. It holds c by reference
    // and is cleared again in the same round. The case's answer_path only says whether to answer;
    // the path given is that of the real file.
    g_user = [&](uint8_t event, void*) {
      if (event == BPP_SND_GET_REF_OBJ_EVT) BPP_GetRefObjRsp(c.answer_path ? obj_path.c_str() : nullptr);
    };
    g_req.clear();
    Req(OBX_GET_REQ_EVT, c.hdrs);
    Pump();
    g_user = nullptr;
    ASSERT_FALSE(g_req.empty());
    const bipfake::Req first = g_req[0];
    ASSERT_EQ(first.op, 'g');
    EXPECT_EQ(first.final_or_code, c.first_code);
    if (c.first_code != OBX_RSP_CONTINUE) {
      // Bad types, names and parameters are refused before the user hears of them, so the event
      // count is 0. NOT_FOUND is the user's own refusal, so there the event has been sent once.
      EXPECT_EQ(g.count(BPP_SND_GET_REF_OBJ_EVT), c.first_code == OBX_RSP_NOT_FOUND ? 1 : 0);
      continue;
    }
    EXPECT_EQ(g.ref_name, "img.jpg");
    std::vector<uint8_t> v;
    EXPECT_EQ(bipfake::Find(first.hdrs, OBX_HI_LENGTH, &v), c.length >= 0);
    if (c.length >= 0 && v.size() == 4) {
      EXPECT_EQ(static_cast<int64_t>(v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3]), c.length);
    }
    const bool sized = bipfake::Find(first.hdrs, OBX_HI_APP_PARMS, &v);
    EXPECT_EQ(sized, c.size >= 0);
    if (sized && c.size >= 0) {
      // Tag 4, length 4 and 00 00 0B B8, which is 3000: the size of the whole object, not of the
      // part asked for.
      EXPECT_EQ(obxtest::ToHex(v), obxtest::ToHex(obxtest::Hex("04 04") + Bytes{0, 0, 0x0B, 0xB8}));
    }
    std::string got;
    bool end = false;
    // The first response carries the headers only, and the data comes with the GETs that follow.
    // They have no headers of their own, so the server must remember name, offset and count
    // between them.
    for (int n = 0; n < 50 && !end; ++n) {
      g_req.clear();
      Req(OBX_GET_REQ_EVT, {});
      ASSERT_EQ(g_req.size(), 1u);
      got += bipfake::Bodies(g_req[0].hdrs, &end);
      if (g_req[0].final_or_code == OBX_RSP_OK) break;
      ASSERT_EQ(g_req[0].final_or_code, OBX_RSP_CONTINUE);
    }
    EXPECT_EQ(got, c.data);
  }

  // One request at a time; an answer nobody asked for does nothing.
  {
    // No g_user is set here, so the request stays with the user until BPP_GetRefObjRsp is called.
    // The second GET is turned away meanwhile without disturbing the first, which then gets the
    // user's NOT_FOUND.
    g_req.clear();
    Req(OBX_GET_REQ_EVT, kType + Name("img.jpg"));
    EXPECT_TRUE(g_req.empty()) << "the user is asked first";
    Req(OBX_GET_REQ_EVT, kType + Name("other.jpg"));
    ASSERT_EQ(g_req.size(), 1u);
    EXPECT_EQ(g_req[0].final_or_code, OBX_RSP_SERVICE_UNAVAILABLE);
    BPP_GetRefObjRsp(nullptr);
    Pump();
    ASSERT_EQ(g_req.size(), 2u);
    EXPECT_EQ(g_req[1].final_or_code, OBX_RSP_NOT_FOUND);
    BPP_GetRefObjRsp(obj_path.c_str());
    Pump();
    EXPECT_EQ(g_req.size(), 2u) << "a stray answer is not sent";
  }

  // The printer disconnects: the document is done, the channel closed and the server gone.
  g.ev.clear();
  Req(OBX_DISCONNECT_REQ_EVT, {});
  // Called directly, as a close indication comes without a packet and Req would build one.
  bpp_obx_sr_cback(kObjH, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
  Pump();
  ASSERT_NE(g.last(BPP_SND_DOC_CMPL_EVT), nullptr);
  EXPECT_EQ(g.last(BPP_SND_DOC_CMPL_EVT)->channel, BPP_OBJECT_CHANNEL);
  EXPECT_EQ(g.count(BPP_SND_CLOSE_EVT), 1);
  // After a disconnect by the printer the server ends too, whereas after a timeout, tested further
  // down, it goes back to listening.
  EXPECT_EQ(bpp_snd_cb.obj.state, BPP_SS_NULL);
  EXPECT_FALSE(bpp_snd_cb.obj_started);
  EXPECT_EQ(InUse(), base_) << "no buffer is kept for what the printer asked";
}


// Reads made through FailingRead. It has to be set to 0 before a sender is started with that
// function, or the failure comes at the wrong read or not at all.
int g_reads = 0;
// Reads as the shared fake does, but the second read fails.
void FailingRead(int fd, uint8_t* p, uint16_t len, uint16_t event, uint8_t app) {
  if (++g_reads != 2) return bipfake::FsRead(fd, p, len, event, app);
  // The failure is posted as a message like a normal read result, with the same event and
  // descriptor, so it reaches the sender through Pump and not from within the call. The queue owns
  // the buffer from then on.
  auto* m = bipfake::Msg<tGOEP_READ_RSP>(event);
  m->fd = static_cast<uint32_t>(fd);
  m->status = 1;
  bipfake::Post(&m->hdr);
}

int Count(char op) {
  int n = 0;
  for (const auto& r : g_req) n += r.op == op;
  return n;
}

TEST_F(BppSender, ChannelsStartStopAbortAndFailAsTheirUsersExpect) {
  // Too long for one packet, so after the first PUT the transfer is still open and can be
  // cancelled, broken or answered wrongly.
  const std::string doc = File("doc.txt", std::string(30000, 'x'));
  // Each case is a function, so a failed ASSERT leaves only that case and the rest still run. They
  // get the fixture as a parameter for its helpers and share its folder.
  struct Case {
    const char* what;
    std::function<void(BppSender*)> run;
  } const cases[] = {
      {"a second start changes nothing",
       [](BppSender* t) {
         ASSERT_NO_FATAL_FAILURE(t->Connect(false, 4));
         const size_t before = g_req.size();
         // A start with nearly nothing filled in: if the sender took it over, the address and file
         // functions of the running job would be lost. It must report FAIL and leave the connected
         // channel as it is.
         tBPP_SND_START s{};
         s.p_cback = Cback;
         BPP_StartSender(&s);
         Pump();
         EXPECT_EQ(g_req.size(), before);
         ASSERT_NE(g.last(BPP_SND_START_EVT), nullptr);
         EXPECT_EQ(g.last(BPP_SND_START_EVT)->status, BPP_FAIL);
         EXPECT_EQ(bpp_snd_cb.job.state, BPP_CS_CONN);
       }},
      {"the status channel waits for the job channel",
       [](BppSender*) {
         BPP_ConnStatusService();
         Pump();
         EXPECT_EQ(bpp_snd_cb.sts.state, BPP_CS_NULL);
         EXPECT_TRUE(g_req.empty());
         EXPECT_EQ(bipfake::g_sdp_cb, nullptr);
       }},
      {"a refused CONNECT closes the channel",
       [](BppSender*) {
         tBPP_SND_START s{};
         s.p_cback = Cback;
         s.scn = 4;
         BPP_StartSender(&s);
         Pump();
         Rsp(kJobH, OBX_CONNECT_RSP_EVT, OBX_RSP_FORBIDDEN);
         // The sender itself disconnects after the refusal; CLOSE reaches the user with the close
         // indication, and no CON was ever reported.
         EXPECT_EQ(Count('D'), 1);
         Rsp(kJobH, OBX_CLOSE_IND_EVT, 0);
         EXPECT_EQ(g.count(BPP_SND_CON_EVT), 0);
         EXPECT_EQ(g.count(BPP_SND_CLOSE_EVT), 1);
         EXPECT_EQ(bpp_snd_cb.job.state, BPP_CS_NULL);
       }},
      {"no service found",
       [](BppSender*) {
         tBPP_SND_START s{};
         s.p_cback = Cback;
         BPP_StartSender(&s);
         Pump();
         ASSERT_NE(bipfake::g_sdp_cb, nullptr);
         bipfake::g_sdp_cb(SDP_SUCCESS);  // no record
         Pump();
         EXPECT_EQ(Count('C'), 0);
         ASSERT_NE(g.last(BPP_SND_START_EVT), nullptr);
         // A search that succeeds without a matching record is told to the user twice, as a START
         // with NO_SERVICE and then as a CLOSE, and the channel is free for another start.
         EXPECT_EQ(g.last(BPP_SND_START_EVT)->status, BPP_NO_SERVICE);
         EXPECT_EQ(g.count(BPP_SND_CLOSE_EVT), 1);
         EXPECT_EQ(bpp_snd_cb.job.state, BPP_CS_NULL);
       }},
      {"a stop while the printer is searched for",
       [](BppSender*) {
         const int base = BppSender::InUse();
         tBPP_SND_START s{};
         s.p_cback = Cback;
         BPP_StartSender(&s);
         Pump();
         ASSERT_NE(bipfake::g_sdp_cb, nullptr);
         // Includes the search database. Stopping must not lower this figure, because the search
         // is still running and its results are written into that buffer.
         const int searching = BppSender::InUse();
         BPP_StopSender();
         Pump();
         EXPECT_EQ(g.count(BPP_SND_CLOSE_EVT), 1);
         EXPECT_EQ(bpp_snd_cb.job.state, BPP_CS_NULL);
         EXPECT_EQ(BppSender::InUse(), searching) << "SDP still fills the database: it is kept";
         // Gives the late search something to find, so that the missing CONNECT is due to the stop
         // and not to an empty result.
         bipfake::g_recs.emplace_back(true, 5, -1, -1);
         bipfake::g_sdp_cb(SDP_SUCCESS);
         Pump();
         EXPECT_EQ(Count('C'), 0) << "a late answer connects nothing";
         EXPECT_EQ(BppSender::InUse(), base) << "and gives the database back";
         // A new start searches anew.
         bipfake::g_sdp_cb = nullptr;
         BPP_StartSender(&s);
         Pump();
         ASSERT_NE(bipfake::g_sdp_cb, nullptr);
         bipfake::g_sdp_cb(SDP_SUCCESS);
         Pump();
         EXPECT_EQ(Count('C'), 1);
       }},
      {"requests that cannot be built are reported, and the channel serves on",
       [](BppSender* t) {
         ASSERT_NO_FATAL_FAILURE(t->Connect(false, 4));
         const int base = BppSender::InUse();
         struct Bad {
           std::function<tBPP_STATUS()> call;
           uint8_t status;
         } const bad[] = {
             {[] { return BPP_GetMargin(nullptr, 1); }, BPP_MISSING_PARAM},
             {[] { return BPP_GetMargin("iso_a4_210x297mm", 200); }, BPP_INVALID},
             {[] { return BPP_GetJobAttrs(0xFFFFFFFF, 0, BPP_JOB_CHANNEL); }, BPP_INVALID},
             {[] { return BPP_GetPrAttrs(0xF, BPP_JOB_CHANNEL); }, BPP_INVALID},
             {[] { return BPP_SendDoc(1, "/nonexistent", nullptr, 0); }, BPP_MISSING_PARAM},
             {[] { return BPP_SendDoc(1, nullptr, "text/plain", 0); }, BPP_NO_FILE_NAME},
         };
         for (const Bad& b : bad) {
           SCOPED_TRACE(&b - bad);
           g.ev.clear();
           const size_t before = g_req.size();
           // The call only queues the request and so returns SUCCESS even for bad parameters; the
           // real outcome arrives as an ERROR event once the queue is pumped.
           ASSERT_EQ(b.call(), BPP_SUCCESS);
           Pump();
           ASSERT_NE(g.last(BPP_SND_ERROR_EVT), nullptr);
           EXPECT_EQ(g.last(BPP_SND_ERROR_EVT)->status, b.status);
           EXPECT_EQ(g_req.size(), before) << "nothing goes out";
           EXPECT_EQ(BppSender::InUse(), base);
         }
         ASSERT_EQ(BPP_GetPrAttrs(0x3F, BPP_JOB_CHANNEL), BPP_SUCCESS);
         Pump();
         EXPECT_EQ(g_req.back().op, 'G');
         // While its answer is awaited, a document waits its turn.
         t->TakeRequest(kJobH);
         g.ev.clear();
         const size_t before = g_req.size();
         ASSERT_EQ(BPP_SendDoc(1, "/nonexistent", "text/plain", 0), BPP_SUCCESS);
         Pump();
         ASSERT_NE(g.last(BPP_SND_ERROR_EVT), nullptr);
         EXPECT_EQ(g.last(BPP_SND_ERROR_EVT)->status, BPP_BUSY);
         EXPECT_EQ(g_req.size(), before);
       }},
      {"a read error in the middle of a PUT",
       [&doc](BppSender* t) {
         g_reads = 0;
         ASSERT_NO_FATAL_FAILURE(t->Connect(false, 4, FailingRead));
         ASSERT_EQ(BPP_SendDoc(3, doc.c_str(), "text/plain", 0), BPP_SUCCESS);
         Pump();
         ASSERT_EQ(g_req.back().op, 'P');
         Rsp(kJobH, OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
         // The first read filled the first PUT. The second fails, so there is nothing to continue
         // with: once the printer has answered, an ABORT goes out in place of the next PUT, and
         // the file is closed.
         EXPECT_EQ(g_req.back().op, 'A');
         ASSERT_NE(g.last(BPP_SND_DOC_CMPL_EVT), nullptr);
         EXPECT_EQ(g.last(BPP_SND_DOC_CMPL_EVT)->status, 4);
         EXPECT_EQ(bpp_snd_cb.job.fd, -1);
       }},
      {"a cancel during the PUT aborts it first",
       [&doc](BppSender* t) {
         ASSERT_NO_FATAL_FAILURE(t->Connect(false, 4));
         ASSERT_EQ(BPP_SendDoc(3, doc.c_str(), "text/plain", 0), BPP_SUCCESS);
         Pump();
         ASSERT_EQ(g_req.back().op, 'P');
         ASSERT_EQ(BPP_AbortDoc(3, BPP_JOB_CHANNEL), BPP_SUCCESS);
         Pump();
         EXPECT_EQ(g_req.back().op, 'P') << "the PUT's answer is awaited";
         // Only one OBEX request may be open at a time, so the steps are tied to the printer's
         // answers: the PUT's response lets the ABORT out, and the ABORT's response lets the
         // CancelJob out.
         Rsp(kJobH, OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
         EXPECT_EQ(g_req.back().op, 'A');
         Rsp(kJobH, OBX_ABORT_RSP_EVT, OBX_RSP_OK);
         ASSERT_EQ(g_req.back().op, 'G');
         const std::string req = t->TakeRequest(kJobH);
         EXPECT_NE(req.find("<u:CancelJob "), std::string::npos) << req;
         // A cancel with a job id ends in CANCEL_JOB alone; the ABORT on the way is an inner step
         // and is not reported.
         EXPECT_EQ(g.count(BPP_SND_ABORT_EVT), 0);
         EXPECT_EQ(bpp_snd_cb.job.fd, -1);
         ASSERT_NO_FATAL_FAILURE(t->Answer(
             kJobH, answer("CancelJobResponse", "<JobId>3</JobId>\n<OperationStatus>0x0000</OperationStatus>\n"), 500));
         EXPECT_EQ(g.count(BPP_SND_CANCEL_JOB_EVT), 1);
       }},
      {"an OK before the last packet is no document done",
       [&doc](BppSender* t) {
         ASSERT_NO_FATAL_FAILURE(t->Connect(false, 4));
         ASSERT_EQ(BPP_SendDoc(3, doc.c_str(), "text/plain", 0), BPP_SUCCESS);
         Pump();
         ASSERT_EQ(g_req.back().op, 'P');
         // Zero means that this PUT is not the final one, so the OK that follows comes too early
         // and must end the document as failed.
         ASSERT_EQ(g_req.back().final_or_code, 0);
         Rsp(kJobH, OBX_PUT_RSP_EVT, OBX_RSP_OK);
         ASSERT_NE(g.last(BPP_SND_DOC_CMPL_EVT), nullptr);
         EXPECT_EQ(g.last(BPP_SND_DOC_CMPL_EVT)->status, BPP_FAIL) << "most of the document was never sent";
         EXPECT_EQ(bpp_snd_cb.job.fd, -1);
       }},
      {"an abort without job ends the PUT",
       [&doc](BppSender* t) {
         ASSERT_NO_FATAL_FAILURE(t->Connect(false, 4));
         ASSERT_EQ(BPP_SendDoc(3, doc.c_str(), "text/plain", 0), BPP_SUCCESS);
         Pump();
         // Job id 0 names no job, so no CancelJob follows the ABORT. The user gets an ABORT event
         // instead, and the operation goes back to 0, which leaves the channel idle.
         ASSERT_EQ(BPP_AbortDoc(0, BPP_JOB_CHANNEL), BPP_SUCCESS);
         Pump();
         Rsp(kJobH, OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
         EXPECT_EQ(g_req.back().op, 'A');
         Rsp(kJobH, OBX_ABORT_RSP_EVT, OBX_RSP_OK);
         EXPECT_EQ(g.count(BPP_SND_ABORT_EVT), 1);
         EXPECT_EQ(bpp_snd_cb.job.fd, -1);
         EXPECT_EQ(bpp_snd_cb.job.operation, 0);
       }},
      {"stopping takes the status channel and the object server along",
       [&doc](BppSender* t) {
         ASSERT_NO_FATAL_FAILURE(t->Connect(true));
         ASSERT_EQ(BPP_SendDoc(0, doc.c_str(), "text/plain", 1), BPP_SUCCESS);
         Pump();
         ASSERT_EQ(bpp_snd_cb.obj.state, BPP_SS_LISTEN);
         Req(OBX_CONNECT_REQ_EVT, Hdr(OBX_HI_TARGET, std::string("\x00\x00\x11\x20\x00\x00\x10\x00\x80\x00\x00\x80\x5F\x9B\x34\xFB", 16)));
         ASSERT_EQ(bpp_snd_cb.obj.state, BPP_SS_CONN);
         g_req.clear();
         g.ev.clear();
         BPP_StopSender();
         Pump();
         // One disconnect each for the job and status channels, which are clients; the object
         // channel is a server and is counted apart as d.
         EXPECT_EQ(Count('D'), 2);
         EXPECT_EQ(Count('d'), 1) << "the printer is disconnected from the object server";
         bpp_obx_sr_cback(kObjH, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
         Pump();
         EXPECT_EQ(bpp_snd_cb.obj.state, BPP_SS_NULL);
         EXPECT_EQ(Count('X'), 1) << "its OBEX server is stopped";
         Rsp(kStsH, OBX_CLOSE_IND_EVT, 0);
         Rsp(kJobH, OBX_CLOSE_IND_EVT, 0);
         EXPECT_EQ(bpp_snd_cb.job.state, BPP_CS_NULL);
         EXPECT_EQ(bpp_snd_cb.sts.state, BPP_CS_NULL);
       }},
      {"an OBEX timeout on the object channel",
       [&doc](BppSender* t) {
         ASSERT_NO_FATAL_FAILURE(t->Connect(false, 4));
         ASSERT_EQ(BPP_SendDoc(0, doc.c_str(), "text/plain", 1), BPP_SUCCESS);
         Pump();
         Req(OBX_CONNECT_REQ_EVT, Hdr(OBX_HI_TARGET, std::string("\x00\x00\x11\x20\x00\x00\x10\x00\x80\x00\x00\x80\x5F\x9B\x34\xFB", 16)));
         g_req.clear();
         g.ev.clear();
         bpp_obx_sr_cback(kObjH, OBX_TIMEOUT_EVT, tOBX_EVT_PARAM{}, nullptr);
         Pump();
         EXPECT_EQ(Count('d'), 1);
         // The timeout tells the user at once that the channel is closed, so the close indication
         // after it must not do so again.
         EXPECT_EQ(g.count(BPP_SND_CLOSE_EVT), 1);
         bpp_obx_sr_cback(kObjH, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
         Pump();
         EXPECT_EQ(g.count(BPP_SND_DOC_CMPL_EVT), 1);
         EXPECT_EQ(g.count(BPP_SND_CLOSE_EVT), 1) << "no second close";
         EXPECT_EQ(bpp_snd_cb.obj.state, BPP_SS_LISTEN) << "the server keeps listening";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh sender, empty fakes and an empty record, so that handles,
    // planted records and events do not carry over from the one before.
    BPP_Init();
    bipfake::Reset();
    g = Seen{};
    c.run(this);
    Pump();
  }
}

// A call-in's event carries its block: handle in bits 3-5, channel in bits 6-7.
TEST_F(BppSender, CallInsReachTheirChannel) {
  // 0x6201 with handle 1 and channel 3 becomes 0x62C9: 1 << 3 adds 0x08 and 3 << 6 adds 0xC0. The
  // high byte is untouched, so Pump still sends it to the sender.
  EXPECT_EQ(BPP_CL_CI_OPEN_EVT | bpp_ci_event_id(1, BPP_OBJECT_CHANNEL), 0x6201 | 1 << 3 | 3 << 6);
  ASSERT_NO_FATAL_FAILURE(Connect(false, 4));
  const std::string doc = File("one.txt", "hello");
  ASSERT_EQ(BPP_SendDoc(0, doc.c_str(), "text/plain", 0), BPP_SUCCESS);
  Pump();
  ASSERT_EQ(g_req.back().op, 'P');
  bool end = false;
  // The file fits one packet, so the PUT is there only if the answers to both open and read were
  // led back to the job channel.
  EXPECT_EQ(bipfake::Bodies(g_req.back().hdrs, &end), "hello") << "the job channel's call-ins came back to it";
  EXPECT_TRUE(end);
}


// The SOAP trace logs a text line by line: CR LF is one break, the last line
// is logged without a break after it, and the text is left as it was.
TEST(BppTrace, SoapTextIsLoggedLineByLine) {
  char tmpl[] = "/tmp/hvpd-bpptrc-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  // Only the name is needed: the log opens the file itself through the environment variable.
  close(fd);
  setenv("HVPD_LOG_FILE", tmpl, 1);
  // The log is reopened after the variable is set so that it moves to the file, and again after it
  // is removed, before the file is read.
  hvp_log_reopen();
  const uint8_t was = BPP_SetTraceLevel(5);
  // One case for each kind of break. The second ends in a break, which must not log an empty third
  // line.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } const cases[] = {
      {"first line\r\nsecond line", {"first line", "second line"}},
      {"one\ntwo\n", {"one", "two"}},
      {"lone\rcr", {"lone", "cr"}},
  };
  for (const Case& c : cases) {
    // A copy, because the trace takes a pointer to changeable text; comparing it with the original
    // afterwards shows that nothing was left altered.
    std::string text = c.text;
    bpp_int_trace_soap(text.data(), static_cast<uint16_t>(text.size()));
    EXPECT_EQ(text, c.text);
  }
  BPP_SetTraceLevel(was);
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::ifstream f(tmpl);
  std::vector<std::string> got;
  for (std::string l; std::getline(f, l);) {
    // The logged text starts after the first colon and space of a line. Lines that name the trace
    // function are its own remarks about the text and are left out.
    const size_t at = l.find(": ");
    if (at != std::string::npos && l.find("bpp_int_trace_soap") == std::string::npos) got.push_back(l.substr(at + 2));
  }
  unlink(tmpl);
  std::vector<std::string> want;
  // All cases go into one list in order, so a line too many, such as an empty one from a CR LF
  // counted twice, makes the comparison fail.
  for (const Case& c : cases) want.insert(want.end(), c.lines.begin(), c.lines.end());
  EXPECT_EQ(got, want);
}

}  // namespace
