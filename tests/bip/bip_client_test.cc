// The imaging client roles at the OBEX edge: what the initiator finds by SDP,
// the requests it builds (headers as OBEX would send them), bodies to and from
// real files, and what the user hears for each response a peer gives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bip/bip_fakes.h"
#include "tests/obex/obx_test_env.h"
#include "tests/support/sbc_tools.h"

namespace {

using bipfake::g_req;
using obxtest::Bytes;
using obxtest::Hdr;
using obxtest::operator+;

// One call-back as Cback recorded it. Which of text and value is filled depends on the event;
// whatever Cback has no case for keeps an empty text and value 0.
struct Ev {
  uint8_t event;
  uint8_t status;
  std::string text;     // API_ERR and SDP failure texts, PUT handle
  uint32_t value = 0;   // codes, lengths
};
std::vector<Ev> g_ev;

// Copies what the tests need out of p while the call runs, so nothing in g_ev depends on how long
// p stays valid. Tests read g_ev after Pump has returned and can therefore check the number and
// order of events as well as their contents.
void Cback(uint8_t event, void* p, uint8_t status) {
  Ev e{event, status, {}};
  if (p != nullptr) {
    switch (event) {
      case BIP_IP_API_ERR_EVT:
        e.text = static_cast<const char*>(p);
        break;
      case BIP_IP_SDP_RESULT_EVT:
        // The type behind p depends on the status here: a text when the search failed, a result
        // record when it succeeded. Casting before looking at the status would read one as the
        // other.
        if (status != 0) {
          e.text = static_cast<const char*>(p);
        } else {
          e.value = static_cast<tBIP_SDP_RESULT*>(p)->scn;
        }
        break;
      case BIP_IP_PUT_RSP_EVT: {
        auto* r = static_cast<tBIP_IP_PUT_RSP*>(p);
        e.value = r->rsp_code;
        if (r->p_handle != nullptr) e.text = r->p_handle;
        break;
      }
      case BIP_IP_STATUS_EVT:
      case BIP_IP_GET_DONE_EVT:
        e.value = *static_cast<uint8_t*>(p);
        break;
      case BIP_IP_IMG_EVT:
        // The length arrives as four bytes in host order. Copying them asks nothing of p's
        // alignment; the image test's 00 00 07 08 from the wire comes out as 1800.
        std::memcpy(&e.value, p, 4);
        break;
      case BIP_IP_CAPS_EVT:
        e.value = static_cast<tBIP_IMAGING_CAPS*>(p)->num_image_fmt;
        break;
      default:
        break;
    }
  }
  g_ev.push_back(e);
}

// mkstemp writes the chosen name into the array itself, so path has to be a writable array and not
// a pointer to a literal. The empty file stays on disk after the close, ready to be opened by
// name; whoever takes the name has to unlink it.
std::string TempPath() {
  char path[] = "/tmp/hvpd-bipcl-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  return path;
}
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A response packet: code, length, headers.
class BipClient : public obxtest::ObxTest {
 protected:
  // The layer is initialised before the hook and file call-backs are put in, and the fakes are
  // cleared of what an earlier test left. InstallFs also sets the write counters back, which Reset
  // does not do.
  void SetUp() override {
    ObxTest::SetUp();
    BIP_Init();
    bipfake::Reset();
    bipfake::InstallFs();
    // With this hook the layer's messages wait in g_msgs until Pump runs them. A test can thus
    // look at the state between an API call and its handling.
    bip_set_post_hook(bipfake::Post);
    g_ev.clear();
  }
  void TearDown() override {
    bipfake::Pump();
    // Whatever the test left open is released.
    if (bip_cb.ip.state != 0) {
      // No peer answers during the tear-down, so the handle is cleared before the stop. The search
      // test takes the same two steps and expects state 0 after them without playing any
      // disconnect response.
      bip_cb.ip.obx_handle = 0;
      BIP_StopInitiator();
      bipfake::Pump();
    }
    bipfake::Reset();
    bip_set_post_hook(nullptr);
    for (const std::string& p : files_) unlink(p.c_str());
    ObxTest::TearDown();
  }
  // Makes a temporary file with the given content and notes it for deletion in TearDown. The
  // stream is a temporary that closes at the end of its statement, so the bytes are on disk when
  // the name is returned.
  std::string File(const std::string& content = "") {
    const std::string p = TempPath();
    std::ofstream(p, std::ios::binary) << content;
    files_.push_back(p);
    return p;
  }
  // Channel 0 makes the initiator search by SDP first; another channel is connected to directly. A
  // failing ASSERT in here leaves this helper but not the calling test, which is why callers check
  // the outcome again.
  void Start(tBIP_SERVICE service, uint8_t scn) {
    tBIP_IP_START s{};
    s.service = service;
    s.p_cback = Cback;
    s.scn = scn;
    ASSERT_EQ(BIP_StartInitiator(&s), BIP_SUCCESS);
    bipfake::Pump();
  }
  // Started on a known channel and connected.
  void Connect(tBIP_SERVICE service) {
    Start(service, 5);
    ASSERT_FALSE(g_req.empty());
    ASSERT_EQ(g_req.back().op, 'C');
    tOBX_EVT_PARAM param{};
    // 0x81 is the handle the fake CONNECT hands out after Reset. It has to match, because an event
    // for a handle that no role holds is dropped.
    bip_obx_cl_cback(0x81, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, param, nullptr);
    bipfake::Pump();
    ASSERT_EQ(bip_cb.ip.state, BIP_CS_CONN);
    // The start, the connect request and their events are forgotten here, so that a test counts
    // from zero what its own calls cause.
    g_req.clear();
    g_ev.clear();
  }
  // Plays one response from the peer: builds the packet, gives it to the OBEX client call-back and
  // pumps until the layer is at rest. Any follow-up request is in g_req on return, behind those
  // not yet cleared.
  void Answer(tOBX_EVT event, uint8_t code, const Bytes& hdrs = {}) {
    tOBX_EVT_PARAM param{};
    bip_obx_cl_cback(0x81, event, code, param, obxtest::RspPkt(code, hdrs, event));
    bipfake::Pump();
  }
  std::vector<std::string> files_;
};

// One fixture runs through all the cases, so each pass has to bring the initiator back to state 0
// before the next can start it.
TEST_F(BipClient, TheSearchTakesTheFirstRecordWhoseFeaturesOfferTheService) {
  struct Case {
    const char* name;
    // The fields are RFCOMM present, channel, supported functions and features, with -1 for an
    // absent attribute. With 0x7E1 and features 0x10 the record on channel 8 is passed over, and
    // the next one, with features 0x3, gives channel 11.
    std::vector<bipfake::SdpRec> recs;
    int scn;  // 0: not found
    uint32_t sup_fns;
  } const cases[] = {
      {"push offered", {{true, 9, 0xF, 0x1}}, 9, 0xF},
      {"only pull offered", {{true, 9, 0x7E1, 0x10}}, 0, 0},
      {"no features: taken", {{true, 9, 0x3, -1}}, 9, 0x3},
      {"no RFCOMM", {{false, 9, 0xF, 0x1}}, 0, 0},
      {"second record fits", {{true, 8, 0x7E1, 0x10}, {true, 11, 0x2, 0x3}}, 11, 0x2},
      {"no functions: none allowed", {{true, 9, -1, 0x1}}, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    g_req.clear();
    Start(BIP_SERVICE_PUSH, 0);
    ASSERT_NE(bipfake::g_sdp_cb, nullptr);
    // The records have to be in place before the search result is delivered, since the layer walks
    // g_recs from there on.
    bipfake::g_recs = c.recs;
    bipfake::g_sdp_cb(0);
    // Cleared so that the check at the top of the next pass proves a new search was begun and does
    // not see the old pointer.
    bipfake::g_sdp_cb = nullptr;
    bipfake::Pump();
    ASSERT_GE(g_ev.size(), 2u);
    EXPECT_EQ(g_ev[0].event, BIP_IP_START_EVT);
    EXPECT_EQ(g_ev[1].event, BIP_IP_SDP_RESULT_EVT);
    if (c.scn == 0) {
      EXPECT_EQ(g_ev[1].status, BIP_FAIL);
      EXPECT_EQ(g_ev[1].text, "Service not found");
      EXPECT_TRUE(g_req.empty());
      EXPECT_EQ(bip_cb.ip.state, 0);
      continue;
    }
    EXPECT_EQ(g_ev[1].status, 0);
    EXPECT_EQ(g_ev[1].value, static_cast<uint32_t>(c.scn));
    ASSERT_EQ(g_req.size(), 1u);
    EXPECT_EQ(g_req[0].op, 'C');
    // For a connect the fake keeps the RFCOMM channel in this field.
    EXPECT_EQ(g_req[0].final_or_code, c.scn);
    std::vector<uint8_t> target;
    ASSERT_TRUE(bipfake::Find(g_req[0].hdrs, OBX_HI_TARGET, &target));
    EXPECT_EQ(obxtest::ToHex(target), obxtest::ToHex(obxtest::Hex("E33D9545 83744AD7 9EC5C16B E31EDE8E")));
    tOBX_EVT_PARAM param{};
    bip_obx_cl_cback(0x81, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, param, nullptr);
    bipfake::Pump();
    EXPECT_EQ(bip_cb.ip.sup_fns, c.sup_fns);
    // What the peer does not offer the API refuses.
    tBIP_PUT_IMG_REQ put{};
    // Bit 0x2 decides: 0xF, 0x3 and 0x2 let the PUT through, while the record without functions
    // counts as 0 and is refused.
    EXPECT_EQ(BIP_PutRequest(4, BIP_OP_PUT_IMG, &put), (c.sup_fns & 0x2) ? BIP_SUCCESS : BIP_BAD_PARAM);
    bip_cb.ip.obx_handle = 0;
    // The accepted PUT was posted just to learn the API's answer. It is freed without being run,
    // as the Pump below would otherwise start it.
    for (BT_HDR* p : bipfake::g_msgs) GKI_freebuf(p);
    bipfake::g_msgs.clear();
    BIP_StopInitiator();
    bipfake::Pump();
    EXPECT_EQ(bip_cb.ip.state, 0);
  }
}

TEST_F(BipClient, StopDuringTheSearchClosesAtOnceAndTheLateResultIsDropped) {
  Start(BIP_SERVICE_PUSH, 0);
  // Kept by the test so that it can deliver the result after the stop, as a slow search would.
  tSDP_DISC_CMPL_CBACK* late = bipfake::g_sdp_cb;
  ASSERT_NE(late, nullptr);
  BIP_StopInitiator();
  bipfake::Pump();
  ASSERT_EQ(g_ev.size(), 2u);
  EXPECT_EQ(g_ev[1].event, BIP_IP_CLOSE_EVT);
  // This record would be taken if the search still counted, so an empty g_req shows that the stop
  // is what prevents the connect.
  bipfake::g_recs = {{true, 9, 0xF, 0x1}};
  late(0);
  bipfake::Pump();
  EXPECT_EQ(g_ev.size(), 2u);
  EXPECT_TRUE(g_req.empty());
  // A new start searches again.
  bipfake::g_sdp_cb = nullptr;
  Start(BIP_SERVICE_PUSH, 0);
  EXPECT_NE(bipfake::g_sdp_cb, nullptr);
  bipfake::g_sdp_cb(0);
  bipfake::Pump();
  ASSERT_EQ(g_req.size(), 1u);
  EXPECT_EQ(g_req[0].op, 'C');
}

TEST_F(BipClient, PutImageSendsTheFileByteForByteAndHearsTheHandle) {
  // Small packets make the image span many of them: 20 packets of 1000 bytes could not hold its
  // 20000 bytes, as the headers take room too.
  bipfake::g_mtu = 1000;
  Connect(BIP_SERVICE_PUSH);
  std::string jpeg(20000, 0);
  // 131 is odd, so the bytes run through all 256 values before they repeat (7, 138, 13 and so on).
  // Zero bytes are among them, which would show up any handling of the body as a C string.
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  const std::string path = File(jpeg);
  tBIP_PUT_IMG_REQ req{};
  req.desc.size = 20000;
  req.desc.pixel = {640, 480, 0, 0};
  std::strcpy(req.desc.encoding, "JPEG");
  std::strcpy(req.name, "holiday.jpg");
  std::strcpy(req.local, path.c_str());
  ASSERT_EQ(BIP_PutRequest(4, BIP_OP_PUT_IMG, &req), BIP_SUCCESS);
  bipfake::Pump();
  std::string sent;
  bool end = false;
  // The bound ends the loop if End-of-Body never comes; the check of end after the loop then
  // reports it.
  for (int n = 0; n < 100 && !end; ++n) {
    ASSERT_EQ(g_req.size(), 1u);
    ASSERT_EQ(g_req[0].op, 'P');
    // Copied, because the queue is cleared before the headers are looked at. Clearing it lets the
    // next pass insist on exactly one new request for each Continue.
    const bipfake::Req r = g_req[0];
    g_req.clear();
    sent += bipfake::Bodies(r.hdrs, &end);
    // The final bit and End-of-Body have to appear in the same packet, and in no earlier one.
    EXPECT_EQ(r.final_or_code, end ? 1 : 0);
    if (n == 0) {
      std::vector<uint8_t> v;
      ASSERT_TRUE(bipfake::Find(r.hdrs, OBX_HI_TYPE, &v));
      // Length 13 takes in the terminator: the type has 12 characters and is sent with its zero
      // byte.
      EXPECT_EQ(std::string(v.begin(), v.end()), std::string("x-bt/img-img", 13));
      ASSERT_TRUE(bipfake::Find(r.hdrs, OBX_HI_NAME, &v));
      ASSERT_TRUE(bipfake::Find(r.hdrs, BIP_HI_IMG_DESCR, &v));
      const std::string desc(v.begin(), v.end());
      EXPECT_NE(desc.find("encoding=\"JPEG\""), std::string::npos) << desc;
      EXPECT_NE(desc.find("pixel=\"640*480\""), std::string::npos) << desc;
      const std::string dp = File(desc);
      std::string out;
      EXPECT_EQ(hvp::test::run_tool("xmllint --noout " + dp, &out), 0) << desc;
    }
    if (!end) Answer(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
  }
  EXPECT_TRUE(end);
  EXPECT_EQ(sent, jpeg);
  // Partial content with a handle counts as success.
  Answer(OBX_PUT_RSP_EVT, OBX_RSP_PARTIAL_CONTENT, obxtest::Hex("30 00 13 00 31 00 30 00 30 00 30 00 30 00 34 00 32 00 00"));
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0].event, BIP_IP_PUT_RSP_EVT);
  EXPECT_EQ(g_ev[0].status, 0);
  EXPECT_EQ(g_ev[0].value, OBX_RSP_PARTIAL_CONTENT);
  // The header's length 0x13 is 19: three bytes of header and eight two-byte units, which are the
  // seven digits and the terminator.
  EXPECT_EQ(g_ev[0].text, "1000042");
  EXPECT_EQ(bip_cb.ip.b_op, 0);
  EXPECT_EQ(bip_cb.ip.fd, -1);
}

TEST_F(BipClient, GetStatusIsReportedForEachAnswerAndContinueAsksNoMore) {
  struct Case {
    uint8_t code;
    uint8_t status;
    bool done;
  } const cases[] = {{0x10, 0, false}, {0x20, 0, true}, {0x4C, 5, false}};
  Connect(BIP_SERVICE_PRINT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    g_ev.clear();
    g_req.clear();
    ASSERT_EQ(BIP_GetRequest(4, BIP_OP_GET_STATUS, nullptr), BIP_SUCCESS);
    bipfake::Pump();
    ASSERT_EQ(g_req.size(), 1u);
    EXPECT_EQ(g_req[0].op, 'G');
    g_req.clear();
    Answer(OBX_GET_RSP_EVT, c.code);
    EXPECT_TRUE(g_req.empty());  // no further GET
    ASSERT_GE(g_ev.size(), 1u);
    EXPECT_EQ(g_ev[0].event, BIP_IP_STATUS_EVT);
    EXPECT_EQ(g_ev[0].value, c.code);
    EXPECT_EQ(g_ev[0].status, c.status);
    EXPECT_EQ(g_ev.size(), c.done ? 2u : 1u);
    if (c.done) {
      EXPECT_EQ(g_ev[1].event, BIP_IP_GET_DONE_EVT);
    }
    // 0x10 leaves the operation outstanding, so the next pass also shows that a new status request
    // is accepted in that state.
    EXPECT_EQ(bip_cb.ip.b_op, c.code == 0x10 ? BIP_OP_GET_STATUS : 0);
  }
}

TEST_F(BipClient, GetImageStoresTheBodiesAndAFailedWriteIsNoGetDone) {
  Connect(BIP_SERVICE_PULL);
  struct Case {
    const char* name;
    int fail_at;
  } const cases[] = {{"all written", -1}, {"second write fails", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    g_req.clear();
    // The write count goes on across cases unless it is set back, and fail_at counts from 0: 1 is
    // the second write.
    bipfake::g_writes = 0;
    bipfake::g_write_fail_at = c.fail_at;
    const std::string path = File();
    tBIP_GET_IMG_REQ req{};
    std::strcpy(req.handle, "1000001");
    std::strcpy(req.local, path.c_str());
    ASSERT_EQ(BIP_GetRequest(4, BIP_OP_GET_IMG, &req), BIP_SUCCESS);
    bipfake::Pump();
    ASSERT_EQ(g_req.size(), 1u);
    // 700 + 800 + 300 is 1800, or 0x0708, the value of the length header sent with the first part.
    const std::string parts[3] = {std::string(700, 'a'), std::string(800, 'b'), std::string(300, 'c')};
    Answer(OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, obxtest::Hex("C3 00 00 07 08") + Hdr(OBX_HI_BODY, parts[0]));
    ASSERT_GE(g_ev.size(), 1u);
    EXPECT_EQ(g_ev[0].event, BIP_IP_IMG_EVT);
    EXPECT_EQ(g_ev[0].value, 1800u);
    Answer(OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Hdr(OBX_HI_BODY, parts[1]));
    // The failed write ends the operation at once: the error is reported, an ABORT goes out and
    // b_op is 0 even before the peer has answered the ABORT.
    if (c.fail_at == 1) {
      ASSERT_EQ(g_ev.size(), 2u);
      EXPECT_EQ(g_ev[1].event, BIP_IP_API_ERR_EVT);
      EXPECT_EQ(g_ev[1].status, BIP_FAIL);
      EXPECT_EQ(g_req.back().op, 'A');
      EXPECT_EQ(bip_cb.ip.b_op, 0);
      Answer(OBX_ABORT_RSP_EVT, OBX_RSP_OK);
      continue;
    }
    Answer(OBX_GET_RSP_EVT, OBX_RSP_OK, Hdr(OBX_HI_BODY_END, parts[2]));
    ASSERT_EQ(g_ev.size(), 2u);
    EXPECT_EQ(g_ev[1].event, BIP_IP_GET_DONE_EVT);
    EXPECT_EQ(ReadFile(path), parts[0] + parts[1] + parts[2]);
    EXPECT_EQ(bip_cb.ip.fd, -1);
  }
}

TEST_F(BipClient, AbortWhileAGetIsOutstanding) {
  struct Case {
    uint8_t code;
    // After Continue the GET is still open at the peer, so an ABORT is sent. After OK nothing is
    // left to abort: the user hears BIP_NOT_ALLOWED as the one event, with no separate GET_DONE.
    bool abort_sent;
  } const cases[] = {{OBX_RSP_CONTINUE, true}, {OBX_RSP_OK, false}};
  Connect(BIP_SERVICE_PRINT);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    g_ev.clear();
    g_req.clear();
    ASSERT_EQ(BIP_GetRequest(4, BIP_OP_GET_CAPS, nullptr), BIP_SUCCESS);
    bipfake::Pump();
    ASSERT_EQ(BIP_AbortRequest(4), BIP_SUCCESS);
    bipfake::Pump();
    ASSERT_EQ(g_req.size(), 1u);  // the GET only: the abort waits
    Answer(OBX_GET_RSP_EVT, c.code);
    if (c.abort_sent) {
      ASSERT_EQ(g_req.size(), 2u);
      EXPECT_EQ(g_req[1].op, 'A');
      Answer(OBX_ABORT_RSP_EVT, OBX_RSP_OK);
      ASSERT_EQ(g_ev.size(), 1u);
      EXPECT_EQ(g_ev[0].event, BIP_IP_ABORT_EVT);
      EXPECT_EQ(g_ev[0].status, 0);
    } else {
      EXPECT_EQ(g_req.size(), 1u);
      ASSERT_EQ(g_ev.size(), 1u);
      EXPECT_EQ(g_ev[0].event, BIP_IP_ABORT_EVT);
      EXPECT_EQ(g_ev[0].status, BIP_NOT_ALLOWED);
    }
    EXPECT_EQ(bip_cb.ip.b_op, 0);
  }
  // A new request is accepted afterwards.
  g_req.clear();
  EXPECT_EQ(BIP_GetRequest(4, BIP_OP_GET_CAPS, nullptr), BIP_SUCCESS);
  bipfake::Pump();
  EXPECT_EQ(g_req.size(), 1u);
}

TEST_F(BipClient, HostileResponsesLeaveTheClientServing) {
  Connect(BIP_SERVICE_PRINT);
  const std::string caps =
      "<imaging-capabilities version=\"1.0\"><image-formats encoding=\"JPEG\" pixel=\"0*0-1280*960\"/>"
      "<image-formats encoding=\"GIF\" pixel=\"0*0-640*480\"/></imaging-capabilities>";
  struct Case {
    const char* name;
    // The cuts at 40 and 100 both fall inside an image-formats tag name, so the parser has to
    // carry a half-read name over. The lying length claims 65535 bytes in a header of five.
    std::vector<Bytes> rsps;  // all but the last Continue
  } const cases[] = {
      {"one body", {Hdr(OBX_HI_BODY_END, caps)}},
      {"three pieces", {Hdr(OBX_HI_BODY, caps.substr(0, 40)), Hdr(OBX_HI_BODY, caps.substr(40, 60)),
                        Hdr(OBX_HI_BODY_END, caps.substr(100))}},
      {"lying body length", {obxtest::Hex("48 FF FF 3C 69")}},
      {"garbage", {Hdr(OBX_HI_BODY_END, std::string(5000, '<'))}},
      {"unknown application parameters", {obxtest::Hex("4C 00 09 20 04 01 02 03 04") + Hdr(OBX_HI_BODY_END, caps)}},
      {"a large descriptor of noise", {Hdr(BIP_HI_IMG_DESCR, std::string(6000, 'x')) + Hdr(OBX_HI_BODY_END, caps)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    g_req.clear();
    ASSERT_EQ(BIP_GetRequest(4, BIP_OP_GET_CAPS, nullptr), BIP_SUCCESS);
    bipfake::Pump();
    for (size_t i = 0; i < c.rsps.size(); ++i) {
      Answer(OBX_GET_RSP_EVT, i + 1 < c.rsps.size() ? OBX_RSP_CONTINUE : OBX_RSP_OK, c.rsps[i]);
    }
    ASSERT_FALSE(g_ev.empty());
    // Just the end event is asked for, whatever its status: broken documents have to finish the
    // operation too, and leave the client ready for the next case.
    EXPECT_EQ(g_ev.back().event, BIP_IP_GET_DONE_EVT);
    EXPECT_EQ(bip_cb.ip.b_op, 0);
  }
  // An ABORT storm with nothing running: each is answered, nothing is sent.
  g_ev.clear();
  g_req.clear();
  // All 200 are posted before the first is handled, so they stand in the queue together.
  for (int i = 0; i < 200; ++i) BIP_AbortRequest(4);
  bipfake::Pump();
  EXPECT_EQ(g_ev.size(), 200u);
  EXPECT_TRUE(g_req.empty());
  EXPECT_EQ(bip_cb.ip.state, BIP_CS_CONN);
}

}  // namespace
