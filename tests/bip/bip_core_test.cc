// The imaging layer's core: what the API posts (checks, copies behind the
// head), the application parameters and image handles read from received
// OBEX packets, the OBEX call-backs' routing, and body documents built across
// packets as xmllint reads them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bip/bip_int.h"
#include "platform/log.h"
#include "runtime/gki/byte_io.h"
#include "tests/obex/obx_test_env.h"
#include "tests/support/sbc_tools.h"

namespace obxtest {
// Counts occurrences and not lines: two on one line count twice. The search goes on one character
// past each hit, so overlapping matches count as well.
inline size_t count_lines(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}
}  // namespace obxtest

namespace {

using obxtest::Bytes;
using obxtest::Hex;

// Holds the messages the layer posted, unhandled, and owns them: TearDown frees what is still
// listed. A test that frees one itself has to take it off the list first.
std::vector<BT_HDR*> g_posted;
// The free buffers of pools 0 to 4 added up. Equal sums before and after a piece of work show that
// it gave back as many buffers as it took from these pools.
int FreeBuffers() {
  int n = 0;
  for (uint8_t id = GKI_POOL_ID_0; id <= GKI_POOL_ID_4; ++id) n += GKI_poolfreecount(id);
  return n;
}
void Capture(BT_HDR* p) { g_posted.push_back(p); }

class BipCore : public obxtest::ObxTest {
 protected:
  // The hook is put in after BIP_Init. From then on posted messages are collected and not run, so
  // a test sees exactly what the API built.
  void SetUp() override {
    ObxTest::SetUp();
    BIP_Init();
    bip_set_post_hook(Capture);
  }
  void TearDown() override {
    for (BT_HDR* p : g_posted) GKI_freebuf(p);
    g_posted.clear();
    bip_set_post_hook(nullptr);
    ObxTest::TearDown();
  }
  // The initiator connected to a service whose peer offers these functions.
  static void Connected(tBIP_SERVICE service, uint32_t sup_fns) {
    // Sets just the two fields these API checks are tested against. There is no OBEX session
    // behind them and the state is left alone.
    bip_cb.ip.service = service;
    bip_cb.ip.sup_fns = sup_fns;
  }
};

// A received GET carrying these header bytes.
BT_HDR* Get(const std::string& hdrs) {
  Bytes b = Hex("83 00 00");
  const Bytes h = Hex(hdrs.c_str());
  b.insert(b.end(), h.begin(), h.end());
  // The packet length is big-endian and counts its own three leading bytes: with the header C3 00
  // 00 00 10 the packet is 8 bytes long and begins 83 00 08.
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  b[2] = static_cast<uint8_t>(b.size());
  return obxtest::RxPkt(b, OBX_GET_REQ_EVT);
}

struct AphCase {
  const char* name;
  const char* hdrs;
  uint8_t count;
  int32_t nb, offset, latest;  // -1: not found
};

TEST_F(BipCore, ApplicationParametersAreMatchedByTagAndStayInsideTheHeader) {
  // The header holds triplets of tag, length and value. In the row with the wrong length, 01 03 is
  // stepped over with its three bytes, and tags 02 and 03 are still found: count 2. Where a length
  // of 0x40 runs past the header the walk ends, and the one value found before it stays.
  const AphCase cases[] = {
      {"in table order", "4C 00 0E 01 02 00 05 02 02 01 00 03 01 01", 3, 5, 256, 1},
      {"reversed", "4C 00 0E 03 01 01 02 02 01 00 01 02 00 05", 3, 5, 256, 1},
      {"unknown tags between", "4C 00 13 20 01 FF 01 02 00 05 00 00 02 02 01 00 03 01 01", 3, 5, 256, 1},
      {"only two of three", "4C 00 0B 01 02 00 05 02 02 01 00", 2, 5, 256, -1},
      {"wrong length is skipped by its length", "4C 00 0F 01 03 00 05 00 02 02 01 00 03 01 01", 2, -1, 256, 1},
      {"length past the header", "4C 00 0B 01 02 00 05 02 40 01 00", 1, 5, -1, -1},
      {"header shorter than its first triplet", "4C 00 05 01 02", 0, -1, -1, -1},
      {"tag repeated: the first counts", "4C 00 0B 01 02 00 05 01 02 00 07", 1, 5, -1, -1},
      {"empty header", "4C 00 03", 0, -1, -1, -1},
      {"no header", "C3 00 00 00 10", 0, -1, -1, -1},
  };
  // The position of a tag here is the position of its value in v, whatever order the packet has
  // them in.
  const uint8_t tags[] = {BIP_APH_NB_RET_HANDLES, BIP_APH_LIST_START_OFFSET, BIP_APH_LATEST_IMGS};
  for (const AphCase& c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR* p = Get(c.hdrs);
    // The slots start as null, so one that is left untouched reads as not found.
    uint8_t* v[3] = {};
    EXPECT_EQ(bip_int_read_app_params(p, tags, 3, v), c.count);
    const int32_t want[3] = {c.nb, c.offset, c.latest};
    const uint8_t sizes[3] = {2, 2, 1};
    // The values are pointers into the packet and not copies. Each has to lie with its whole size
    // between lo and hi, and the packet may be freed only after the last of them has been read.
    const uint8_t* lo = bt_hdr_data(p);
    const uint8_t* hi = lo + p->len;
    for (int i = 0; i < 3; ++i) {
      if (want[i] < 0) {
        EXPECT_EQ(v[i], nullptr) << i;
        continue;
      }
      ASSERT_NE(v[i], nullptr) << i;
      EXPECT_TRUE(v[i] >= lo && v[i] + sizes[i] <= hi) << i;
      // Values are big-endian: 01 00 read with size 2 gives 256.
      EXPECT_EQ(bip_int_aph_value(v[i], sizes[i]), static_cast<uint32_t>(want[i])) << i;
    }
    GKI_freebuf(p);
  }
}

TEST_F(BipCore, ImageHandleHeaderIsReadAsAtMostSevenCharacters) {
  struct Case {
    const char* name;
    const char* hdrs;
    const char* want;
  } const cases[] = {
      {"ten characters", "30 00 19 00 31 00 32 00 33 00 34 00 35 00 36 00 37 00 38 00 39 00 30 00 00", "1234567"},
      {"short", "30 00 09 00 31 00 32 00 00", "12"},
      {"a unit above 0xFF stops", "30 00 09 00 31 01 32 00 00", "1"},
      {"terminator alone", "30 00 05 00 00", ""},
      {"absent", "C3 00 00 00 10", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BT_HDR* p = Get(c.hdrs);
    char h[BIP_HANDLE_LEN];
    // Filled with a visible character, so that a terminator the reader failed to write shows in
    // the comparison, also in the rows where no character is expected.
    std::memset(h, 'x', sizeof h);
    bip_int_read_img_hdl_hdr(p, h);
    EXPECT_STREQ(h, c.want);
    GKI_freebuf(p);
  }
  // Written: at most seven characters and the terminator; none gives the terminator alone.
  BT_HDR* p = OBX_HdrInit(0, 255);
  ASSERT_TRUE(bip_int_add_img_hdl_hdr(p, "123456789"));
  ASSERT_TRUE(bip_int_add_img_hdl_hdr(p, nullptr));
  // The first length, 0x13, is 3 + 8 * 2: seven characters cut from nine, and the terminator. The
  // second, 0x05, is 3 + 2 for the terminator alone.
  EXPECT_EQ(obxtest::ToHex(obxtest::Data(p)),
            obxtest::ToHex(Hex("30 00 13 00 31 00 32 00 33 00 34 00 35 00 36 00 37 00 00 30 00 05 00 00")));
  GKI_freebuf(p);
}

TEST_F(BipCore, RequestsAreCheckedAgainstTheConnectedServiceBeforeAnythingIsPosted) {
  char hdl[BIP_HANDLE_LEN] = "1000001";
  tBIP_REMOTE_DISP_REQ disp{hdl, 0};
  // Nothing connected: nothing is allowed.
  EXPECT_EQ(BIP_GetRequest(4, BIP_OP_GET_CAPS, nullptr), BIP_BAD_PARAM);
  Connected(BIP_SERVICE_DISPLAY, 0);
  EXPECT_EQ(BIP_GetRequest(4, BIP_OP_GET_CAPS, nullptr), BIP_BAD_PARAM);  // no SupportedFunctions
  // With all function bits set a refusal below has to come from the operation, its tag, the
  // service or the role, and not from a function the peer lacks.
  Connected(BIP_SERVICE_DISPLAY, 0xFFFFFFFF);
  // The rows hold results and not calls: the API runs while the array is filled, from top to
  // bottom, and the comma expressions set the tag just before their call. By the loop below,
  // everything has been posted that will be.
  struct Case {
    const char* name;
    tBIP_STATUS got;
    tBIP_STATUS want;
  } const cases[] = {
      {"display tag 0", (disp.tag = 0, BIP_PutRequest(4, BIP_OP_REMOTE_DISP, &disp)), BIP_BAD_PARAM},
      {"display tag 5", (disp.tag = 5, BIP_PutRequest(4, BIP_OP_REMOTE_DISP, &disp)), BIP_BAD_PARAM},
      {"get op 10", BIP_GetRequest(4, 10, nullptr), BIP_BAD_PARAM},
      {"put op 0x7F", BIP_PutRequest(4, 0x7F, nullptr), BIP_BAD_PARAM},
      {"not allowed on the service", BIP_GetRequest(4, BIP_OP_GET_IMG, nullptr), BIP_BAD_PARAM},
      {"record missing", BIP_PutRequest(4, BIP_OP_PUT_IMG, nullptr), BIP_BAD_PARAM},
      {"abort on a server", BIP_AbortRequest(5), BIP_NOT_ALLOWED},
      {"abort on the responder", BIP_AbortRequest(7), BIP_NOT_ALLOWED},
      {"close a client", BIP_Close(4), BIP_BAD_PARAM},
      {"start without record", BIP_StartInitiator(nullptr), BIP_BAD_PARAM},
      {"check service 8", BIP_CheckService(8), 0},
      {"caps with no record", BIP_GetRequest(4, BIP_OP_GET_CAPS, nullptr), BIP_SUCCESS},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // One message for the one accepted request: a refused call must leave nothing behind in the
  // queue.
  ASSERT_EQ(g_posted.size(), 1u);
  // The event is the base 0x6300, the role in bits 6 and 7, and the number of the event. The roles
  // are 0 for ip, 1 for is, 2 for rs and 3 for rp, so a client's request has no role bits set.
  EXPECT_EQ(g_posted[0]->event, 0x6300 | BIP_API_GET_EVT);
  EXPECT_EQ(g_posted[0]->layer_specific, BIP_OP_GET_CAPS);
}

TEST_F(BipCore, PostedRecordsAndTheirListsAreCopiedBehindTheHead) {
  Connected(BIP_SERVICE_DISPLAY, 0xFFFFFFFF);
  for (uint8_t tag = 1; tag <= 4; ++tag) {
    char hdl[BIP_HANDLE_LEN] = "1000007";
    tBIP_REMOTE_DISP_REQ disp{hdl, tag};
    ASSERT_EQ(BIP_PutRequest(4, BIP_OP_REMOTE_DISP, &disp), BIP_SUCCESS);
    // Had the message kept the caller's pointer, the handle would now read as empty.
    std::memset(hdl, 0, sizeof hdl);  // the caller's copy goes away
    BT_HDR* p = g_posted.back();
    const auto* m = reinterpret_cast<tBIP_API_MSG*>(p);
    const auto* r = static_cast<const tBIP_REMOTE_DISP_REQ*>(m->p_data);
    const uint8_t* lo = reinterpret_cast<uint8_t*>(p);
    // The end of the whole GKI buffer, which bounds the record and the handle copied behind it.
    const uint8_t* hi = lo + GKI_get_buf_size(p);
    EXPECT_EQ(r->tag, tag);
    ASSERT_TRUE(reinterpret_cast<const uint8_t*>(r->p_handle) > reinterpret_cast<const uint8_t*>(r) &&
                reinterpret_cast<const uint8_t*>(r->p_handle) + BIP_HANDLE_LEN <= hi);
    EXPECT_STREQ(r->p_handle, "1000007");
    EXPECT_EQ(p->event, 0x6300 | BIP_API_PUT_EVT);
  }
  // A server's capabilities answer carries its two lists.
  bip_cb.is.service = BIP_SERVICE_REF_OBJ;
  // Even with all function bits set the request is refused, so the service has its own say besides
  // the functions.
  bip_cb.is.sup_fns = 0xFFFFFFFF;
  EXPECT_EQ(BIP_GetResponse(5, BIP_OP_GET_CAPS, nullptr), BIP_BAD_PARAM);  // not allowed on referenced objects
  bip_cb.sup_fns = BIP_FN_GET_CAPS;  // the responder's
  tBIP_IMG_DESC fmts[3] = {};
  // Each entry gets its own text, JPEG0 to JPEG2, so that a copy of the wrong entry can be told
  // from the right one.
  for (int i = 0; i < 3; ++i) std::snprintf(fmts[i].encoding, sizeof fmts[i].encoding, "JPEG%d", i);
  tBIP_ATT_FMT att[2] = {{"text/plain", "UTF-8"}, {"text/x-vcard", ""}};
  tBIP_IMAGING_CAPS caps{};
  caps.p_image_fmt = fmts;
  caps.num_image_fmt = 3;
  caps.p_att_fmt = att;
  caps.num_att_fmt = 2;
  ASSERT_EQ(BIP_GetResponse(7, BIP_OP_GET_CAPS, &caps), BIP_SUCCESS);
  std::memset(fmts, 0, sizeof fmts);
  std::memset(att, 0, sizeof att);
  BT_HDR* p = g_posted.back();
  // Application 7 posts with role 3, where application 4 posted with role 0.
  EXPECT_EQ(p->event, 0x6300 | 3 << 6 | BIP_API_GET_EVT);
  const auto* c = static_cast<const tBIP_IMAGING_CAPS*>(reinterpret_cast<tBIP_API_MSG*>(p)->p_data);
  const uint8_t* hi = reinterpret_cast<uint8_t*>(p) + GKI_get_buf_size(p);
  ASSERT_TRUE(reinterpret_cast<const uint8_t*>(c->p_att_fmt + 2) <= hi);
  // The attachment list may begin no earlier than the end of the third image format, or the two
  // copies would overlap.
  EXPECT_GE(reinterpret_cast<const uint8_t*>(c->p_att_fmt), reinterpret_cast<const uint8_t*>(c->p_image_fmt + 3));
  // The last entry of each list is looked at, as a copy that was cut short would miss it first.
  EXPECT_STREQ(c->p_image_fmt[2].encoding, "JPEG2");
  EXPECT_STREQ(c->p_att_fmt[1].content_type, "text/x-vcard");
  // Authentication strings follow the head, without terminators.
  const uint8_t pw[] = {'s', 'e', 'c'};
  tBIP_AUTH auth{pw, 3, nullptr, 5};
  EXPECT_EQ(BIP_Auth(3, &auth), BIP_NO_RESOURCES);
  ASSERT_EQ(BIP_Auth(4, &auth), BIP_SUCCESS);
  const auto* a = reinterpret_cast<tBIP_AUTH_MSG*>(g_posted.back());
  EXPECT_EQ(a->password_len, 3);
  EXPECT_EQ(std::memcmp(a->p_password, "sec", 3), 0);
  EXPECT_EQ(a->p_userid, nullptr);
  // The user id was null with a length of 5. The length is set to 0 with it, so that nobody reads
  // five bytes from a null pointer.
  EXPECT_EQ(a->userid_len, 0);
}

TEST_F(BipCore, ObexEventsReachTheRoleHoldingTheHandleOrAreDroppedWithTheirPacket) {
  // The handles are set but no role is started. The call-backs therefore find their role, and the
  // message is dropped later, when it is handled.
  bip_cb.ip.obx_handle = 0x81;
  bip_cb.rs.obx_handle = 0x82;
  bip_cb.rp.obx_handle = 0x0101;
  bip_cb.is.obx_handle = 0x0102;
  struct Case {
    bool client;
    tOBX_HANDLE handle;
    tOBX_EVT event;
    // The client rows look up ip and rs, the server rows rp and is. The role found goes into bits
    // 6 and 7: handle 0x82 belongs to rs, which gives 2 << 6.
    int want;  // message event, -1 none
  } const cases[] = {
      {true, 0x81, OBX_CONNECT_RSP_EVT, 0x6300 | BIP_OBX_CONN_EVT},
      {true, 0x82, OBX_GET_RSP_EVT, 0x6300 | 2 << 6 | BIP_OBX_EVT},
      {true, 0x81, OBX_CLOSE_IND_EVT, 0x6300 | BIP_OBX_CLOSE_EVT},
      {true, 0x81, OBX_PASSWORD_EVT, 0x6300 | BIP_OBX_PSWD_EVT},
      {true, 0x81, OBX_TIMEOUT_EVT, 0x6300 | BIP_OBX_EVT},
      {true, 0x99, OBX_PUT_RSP_EVT, -1},
      {false, 0x0101, OBX_CONNECT_REQ_EVT, 0x6300 | 3 << 6 | BIP_OBX_CONN_EVT},
      {false, 0x0102, OBX_PUT_REQ_EVT, 0x6300 | 1 << 6 | BIP_OBX_EVT},
      {false, 0x0103, OBX_PUT_REQ_EVT, -1},
      {false, 0, OBX_PUT_REQ_EVT, -1},
  };
  // Taken before the first packet is made, so that a packet lost in any of the cases shows in the
  // sum at the end.
  const int free_before = FreeBuffers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    g_posted.clear();
    BT_HDR* pkt = Get("C3 00 00 00 10");
    tOBX_EVT_PARAM param{};
    if (c.client) {
      bip_obx_cl_cback(c.handle, c.event, 0x20, param, pkt);
    } else {
      bip_obx_sr_cback(c.handle, c.event, param, pkt);
    }
    if (c.want < 0) {
      // Nothing is posted, so the call-back itself has to free the packet. The buffer count after
      // the loop checks that it did.
      EXPECT_TRUE(g_posted.empty());
      continue;
    }
    ASSERT_EQ(g_posted.size(), 1u);
    EXPECT_EQ(g_posted[0]->event, c.want);
    auto* m = reinterpret_cast<tBIP_OBX_MSG*>(g_posted[0]);
    // The same pointer, so the packet changes owner and is not copied.
    EXPECT_EQ(m->p_pkt, pkt);
    EXPECT_EQ(m->obx_event, c.event);
    // The role is not started: the message is dropped with its packet.
    bip_proc_btu_event(g_posted[0]);
    EXPECT_EQ(m->p_pkt, nullptr);
    // Handling a message frees the packet it carries but not the message, which stays with the
    // caller, just as in the Pump of the client tests.
    GKI_freebuf(g_posted[0]);
  }
  // The messages were freed one by one in the loop; leaving the last pointer listed would make
  // TearDown free it again.
  g_posted.clear();
  EXPECT_EQ(FreeBuffers(), free_before);
}

TEST_F(BipCore, EventAndStateNames) {
  EXPECT_STREQ(bip_sm_evt_name(0x6311), "");
  EXPECT_STREQ(bip_sm_evt_name(0x6306), "OBX_CLOSE");
  // 0x63D0 is the base with role bits 0xC0 and event 0x10; the expected name is that of the event
  // without its role.
  EXPECT_STREQ(bip_sm_evt_name(0x63D0), "SDP_RESULT");
  EXPECT_STREQ(bip_cs_state_name(4), "CS_CLOSING");
  // A state outside the table gives a fixed text, so the result can go straight into a log line.
  EXPECT_STREQ(bip_cs_state_name(5), "BAD BIP CS!");
  EXPECT_STREQ(bip_ss_state_name(1), "SS_LISTEN");
  EXPECT_STREQ(bip_ss_state_name(9), "UNKNOWN BIP S STATE!");
}

TEST_F(BipCore, EachPieceTheParserIsGivenIsTracedLineByLineAndLeftAsItWas) {
  char path[] = "/tmp/hvpd-biptrace-XXXXXX";
  close(mkstemp(path));
  setenv("HVPD_LOG_FILE", path, 1);
  // The logger is reopened after the variable is set, so that it writes to this file. It is
  // reopened once more after the variable is removed, before the file is read and deleted.
  hvp_log_reopen();
  std::string doc = "<images-listing version=\"1.0\">\n<image handle=\"1000001\"/>\n</images-listing>";
  // The parser is handed a writable copy; doc stays as the text to compare it with afterwards.
  std::string copy = doc;
  void* wa = nullptr;
  tBIP_XP_CB* xp = bip_xp_init(&wa);
  ASSERT_NE(xp, nullptr);
  std::vector<tBIP_XP_ITEM> items(86);
  std::vector<uint8_t> out(4112);
  // The same text is parsed at both levels into one log. A single trace line in total means that
  // level 4 wrote none.
  const int levels[] = {4, 5};
  for (int lvl : levels) {
    BIP_SetTraceLevel(static_cast<uint8_t>(lvl));
    bip_xp_parse(xp, reinterpret_cast<uint8_t*>(copy.data()), static_cast<uint16_t>(copy.size()), items.data(), 86,
                 out.data(), out.size());
    // Each pass needs a parser in its starting state. The work area is reused through wa and is
    // freed once, after the loop.
    xp = bip_xp_init(&wa);
  }
  BIP_SetTraceLevel(2);
  GOEP_FreeBuf(&wa);
  unsetenv("HVPD_LOG_FILE");
  hvp_log_reopen();
  std::string log;
  hvp::test::run_tool(std::string("cat ") + path, &log);
  unlink(path);
  EXPECT_EQ(copy, doc);  // the text is left as it was
  // Only at level 5, once, each line on its own.
  EXPECT_EQ(obxtest::count_lines(log, "bip_int_trace_xml x"), 1u) << log;
  EXPECT_NE(log.find(": <image handle=\"1000001\"/>\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": </images-listing>\n"), std::string::npos) << log;
}

// The body bytes of a built packet: each Body/End-of-Body header's value.
std::string Bodies(BT_HDR* p, bool* p_final) {
  std::string out;
  hvp::ByteReader r(bt_hdr_data(p), p->len);
  while (r.has(3)) {
    const uint8_t id = r.u8();
    const uint16_t n = r.u16be();
    // The length counts the three bytes of id and length; a smaller one is taken as an empty
    // value, as the subtraction would go below zero.
    auto v = r.view(n >= 3 ? n - 3 : 0);
    if (id == OBX_HI_BODY || id == OBX_HI_BODY_END) out.append(reinterpret_cast<const char*>(v.data()), v.size());
    // Set but not cleared here, so the caller starts with false and can keep one flag over many
    // packets.
    if (id == OBX_HI_BODY_END) *p_final = true;
  }
  return out;
}

TEST_F(BipCore, ABodyDocumentContinuesAcrossPacketsFromItsSavedCopy) {
  std::vector<tBIP_IMG_ENTRY> entries(300);
  for (size_t i = 0; i < entries.size(); ++i) {
    // The remainder keeps the number within seven digits, the longest handle the layer carries.
    std::snprintf(entries[i].handle, sizeof entries[i].handle, "%07u", static_cast<unsigned>(i % 10000000));
    std::snprintf(entries[i].created, sizeof entries[i].created, "20260101T0000%02uZ", static_cast<unsigned>(i % 60));
  }
  tBIP_IMG_LIST list{};
  list.count = static_cast<uint16_t>(entries.size());
  list.p_entries = entries.data();
  void* wa = nullptr;
  std::string doc;
  bool final = false;
  int packets = 0;
  uint8_t res = 0;
  // The list is given on the first pass only. After that a null record means go on from what wa
  // holds, and the limit of 200 ends a document that does not finish.
  for (const tBIP_IMG_LIST* rec = &list; packets < 200 && !final; rec = nullptr, ++packets) {
    tBIP_PKT_DESC obx{OBX_HdrInit(0, 1000), nullptr, 0};
    ASSERT_NE(obx.p_pkt, nullptr);
    res = bip_bld_img_list(&obx, &wa, rec);
    // Wiped after the first packet, so handles in the later ones can come from the saved copy
    // alone.
    if (rec != nullptr) std::memset(entries.data(), 0, entries.size() * sizeof entries[0]);  // caller's goes
    ASSERT_TRUE(res == BIP_RSP_OK || res == BIP_RSP_CONTINUE) << int(res);
    doc += Bodies(obx.p_pkt, &final);
    // End-of-Body has to be in the packet for which the builder returns OK, and in none that
    // returns Continue.
    EXPECT_EQ(final, res == BIP_RSP_OK);
    bip_free_obx_pkt(&obx);
  }
  EXPECT_EQ(res, BIP_RSP_OK);
  EXPECT_GT(packets, 5);
  // The builder gives up its saved copy with the last packet and clears the pointer, which also
  // sets up the failing call below.
  EXPECT_EQ(wa, nullptr);
  char path[] = "/tmp/hvpd-bipcore-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, doc.data(), doc.size()), static_cast<ssize_t>(doc.size()));
  close(fd);
  std::string out;
  EXPECT_EQ(hvp::test::run_tool(std::string("xmllint --xpath 'count(//image)' ") + path, &out), 0);
  unlink(path);
  // Counting the image elements needs a document that parses as a whole, so a piece lost or
  // doubled between two packets shows up here.
  EXPECT_EQ(out.substr(0, 3), "300") << doc.substr(0, 200);
  // Continuing with nothing saved fails.
  tBIP_PKT_DESC obx{OBX_HdrInit(0, 1000), nullptr, 0};
  EXPECT_EQ(bip_bld_img_list(&obx, &wa, nullptr), BIP_BLD_FAIL);
  bip_free_obx_pkt(&obx);
}

}  // namespace
