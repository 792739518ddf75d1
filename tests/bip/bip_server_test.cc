// The imaging server roles at the OBEX edge: the responder takes a pushed
// image into a real file byte for byte, the referenced-objects server serves
// partial images and only its initiator's peer, GetStatus follows the
// secondary connection, and hostile requests leave both serving.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/bip/bip_fakes.h"
#include "tests/obex/obx_test_env.h"

namespace {

using bipfake::g_req;
using obxtest::Bytes;
using obxtest::Hdr;
using obxtest::operator+;

// One call of the user callback, without its data pointer: the tests look at the data inside
// g_user, while the call runs.
struct Ev {
  uint8_t event;
  uint8_t status;
};
// Holds the events since SetUp, or since the last clear when a test runs several cases on one
// connection.
std::vector<Ev> g_ev;
// What the user answers for each event (the test sets it).
std::function<void(uint8_t, void*)> g_user;

// Both server roles get this callback. The event is recorded before g_user runs, so it is in g_ev
// even when no g_user is set, and it stands ahead of whatever the answer given in g_user sets off.
void Cback(uint8_t event, void* p, uint8_t status) {
  g_ev.push_back({event, status});
  if (g_user) g_user(event, p);
}

// A file that cannot be opened reads as an empty string, so comparing it with a non-empty image
// fails the test without a separate check. Binary mode keeps the bytes as they are.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
// An OBEX Type value includes its terminating NUL, hence strlen + 1 bytes.
Bytes Type(const char* t) { return Hdr(OBX_HI_TYPE, std::string(t, std::strlen(t) + 1)); }
// Builds the big-endian UTF-16 of an OBEX Name with its two-byte terminator: "x" becomes 00 78 00
// 00. One byte of input gives one character, so this serves ASCII names and not UTF-8 ones.
Bytes Name(const char* n) {
  std::string u;
  for (const char* p = n; *p; ++p) u += std::string{'\0', *p};
  u += std::string(2, '\0');
  return Hdr(OBX_HI_NAME, u);
}
const Bytes kPushTarget = obxtest::Hex("E33D9545 83744AD7 9EC5C16B E31EDE8E");
const Bytes kPullTarget = obxtest::Hex("8EE9B3D0 460811D5 841A0002 A5325B4E");
const BD_ADDR kPeer = {1, 2, 3, 4, 5, 6};

// Drives the two servers through their OBEX callback and reads the answers from g_req. The tests
// use session 1 for the responder and session 2 for the referenced-objects server. The user's
// answers take another number: 7 for the responder and 5 for the referenced-objects server, which
// are not their scn values 5 and 7.
class BipServer : public obxtest::ObxTest {
 protected:
  void SetUp() override {
    ObxTest::SetUp();
    BIP_Init();
    bipfake::Reset();
    bipfake::InstallFs();
    // Work that the layer posts goes to the fake, so the helpers call Pump after a step to have it
    // carried out before the test looks at the result.
    bip_set_post_hook(bipfake::Post);
    g_ev.clear();
    g_user = nullptr;
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/hvpd-bipsr-XXXXXX";
    dir_ = mkdtemp(dir);
  }
  void TearDown() override {
    bipfake::Pump();
    // The lambdas in g_user refer to locals of the test body, which have ended by now. Dropping
    // the hook here means that an event raised while the servers stop is recorded by Cback and
    // goes no further.
    g_user = nullptr;
    BIP_StopResponder();
    BIP_StopRefService();
    bipfake::Pump();
    bipfake::Reset();
    bip_set_post_hook(nullptr);
    std::string out;
    std::system(("rm -rf " + dir_).c_str());
    ObxTest::TearDown();
  }
  std::string Path(const char* name) { return dir_ + "/" + name; }
  // ASSERT_EQ leaves this helper and not the test that called it, so tests check bip_cb.rp.state
  // themselves where they depend on it.
  void StartResponder(uint16_t sup_ft, uint32_t sup_fns) {
    tBIP_RP_START s{};
    s.p_cback = Cback;
    s.scn = 5;
    s.sup_ft = sup_ft;
    s.sup_fns = sup_fns;
    ASSERT_EQ(BIP_StartResponder(&s), BIP_SUCCESS);
    bipfake::Pump();
  }
  void StartRefService() {
    tBIP_IS_START s{};
    s.p_cback = Cback;
    s.scn = 7;
    s.service = BIP_SERVICE_REF_OBJ;
    s.sup_fns = 0xFFFFFFFF;
    ASSERT_EQ(BIP_StartRefService(&s), BIP_SUCCESS);
    bipfake::Pump();
  }
  // A request to a server session.
  void Send(tOBX_HANDLE h, tOBX_EVT event, const Bytes& hdrs, bool final = true, uint8_t put_type = 0,
            const BD_ADDR peer = kPeer) {
    // Zeroed, so that a field which does not belong to the event reads as 0. The peer address goes
    // in for a CONNECT only; later requests belong to the session it opened.
    tOBX_EVT_PARAM param{};
    if (event == OBX_CONNECT_REQ_EVT) std::memcpy(param.conn.peer_addr, peer, sizeof(BD_ADDR));
    if (event == OBX_PUT_REQ_EVT) {
      param.put.final = final;
      param.put.type = put_type;
    }
    if (event == OBX_GET_REQ_EVT) param.get.final = final;
    // CONNECT has its final bit built in; for PUT and GET the bit 0x80 is added below, so a PUT
    // goes out as 0x02 or, when final, as 0x82. The other events sent here, DISCONNECT and ABORT,
    // share the GET value, and for them the event argument tells the server what came.
    const uint8_t code = event == OBX_CONNECT_REQ_EVT ? 0x80 : event == OBX_PUT_REQ_EVT ? 0x02 : 0x03;
    // A CONNECT carries version, flags and its packet size before its headers.
    const Bytes all = event == OBX_CONNECT_REQ_EVT ? obxtest::Hex("10 00 1F 81") + hdrs : hdrs;
    // Enters the server where OBEX would call it. Since Pump follows, the answer is in g_req when
    // Send returns, provided the user answers from within the callback.
    bip_obx_sr_cback(h, event, param, obxtest::CodePkt(static_cast<uint8_t>(code | (final ? 0x80 : 0)), all, event));
    bipfake::Pump();
  }
  std::string dir_;
};

// The accepted connection comes first and is taken down again inside the loop, because the refused
// cases after it need a responder that is listening.
TEST_F(BipServer, TheResponderAnswersOnlyTheServicesItOffers) {
  StartResponder(0x21, 0x10803);
  ASSERT_EQ(bip_cb.rp.state, BIP_SS_LISTEN);
  EXPECT_EQ(bipfake::g_target_len, 0);  // any Target: the layer checks it
  struct Case {
    const char* name;
    Bytes target;
    uint8_t code;
  } const cases[] = {
      {"push", kPushTarget, OBX_RSP_OK},
      {"pull, not offered", kPullTarget, OBX_RSP_SERVICE_UNAVAILABLE},
      {"short target", obxtest::Hex("E33D9545"), OBX_RSP_SERVICE_UNAVAILABLE},
      {"no target", {}, OBX_RSP_SERVICE_UNAVAILABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_req.clear();
    // An empty target stands for a CONNECT with no Target header at all, not for a header without
    // a value.
    const Bytes hdrs = c.target.empty() ? Bytes{} : Hdr(OBX_HI_TARGET, std::string(c.target.begin(), c.target.end()));
    Send(1, OBX_CONNECT_REQ_EVT, hdrs);
    ASSERT_EQ(g_req.size(), 1u);
    EXPECT_EQ(g_req[0].op, 'c');
    EXPECT_EQ(g_req[0].final_or_code, c.code);
    if (c.code == OBX_RSP_OK) {
      std::vector<uint8_t> who;
      // The answer to an accepted CONNECT names the service in a Who header, which repeats the
      // Target the peer asked for.
      EXPECT_TRUE(bipfake::Find(g_req[0].hdrs, OBX_HI_WHO, &who));
      EXPECT_EQ(obxtest::ToHex(who), obxtest::ToHex(kPushTarget));
      EXPECT_EQ(bip_cb.rp.state, BIP_SS_CONN);
      Send(1, OBX_DISCONNECT_REQ_EVT, {});
      // The close has no packet, so it goes to the callback directly instead of through Send. It
      // brings the responder back to listening.
      bip_obx_sr_cback(1, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
      bipfake::Pump();
    }
    // Holds for the refused cases too: a CONNECT that is turned down must not take the responder
    // out of its listening state.
    EXPECT_EQ(bip_cb.rp.state, BIP_SS_LISTEN);
  }
  // Feature sets the responder must refuse to start with.
  const uint32_t bad[][2] = {{0x3, 0x3}, {0x1, 0x1}, {0x1, 0x13}, {0x200, 0x3}};
  for (const auto& b : bad) {
    EXPECT_EQ(bip_validate_features(b[1], 0, static_cast<uint16_t>(b[0])), 0) << b[0] << "/" << b[1];
  }
  EXPECT_EQ(bip_validate_features(0x10803, 0, 0x21), 2);
}

// Both cases run over one connection, so the second one also shows that the first left no
// operation or open file behind.
TEST_F(BipServer, APushedImageIsStoredByteForByteAndAFailedWriteIsNoPutDone) {
  struct Case {
    const char* name;
    int fail_at;
  } const cases[] = {{"stored", -1}, {"second write fails", 1}};
  StartResponder(0x1, 0x3);
  Send(1, OBX_CONNECT_REQ_EVT, Hdr(OBX_HI_TARGET, std::string(kPushTarget.begin(), kPushTarget.end())));
  ASSERT_EQ(bip_cb.rp.state, BIP_SS_CONN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_ev.clear();
    g_req.clear();
    bipfake::g_writes = 0;
    // Counts from 0: the value 1 makes the second write fail, and -1 lets them all pass. g_writes
    // is set back first because the count would otherwise run on from the case before.
    bipfake::g_write_fail_at = c.fail_at;
    const std::string path = Path(c.name[0] == 's' ? "a.jpg" : "b.jpg");
    std::string got_name;
    // The user takes part twice: at the start it names the file to write, and after the last byte
    // it gives the handle of the stored image. Only the second answer lets the final PUT be
    // answered.
    g_user = [&](uint8_t event, void* p) {
      if (event == BIP_SR_PUT_IMG_EVT) {
        got_name = static_cast<tBIP_SR_PUT_IMG_REQ*>(p)->name;
        BIP_PutResponse(7, BIP_OP_PUT_FILE, path.c_str());
      }
      if (event == BIP_SR_PUT_DONE_EVT) {
        tBIP_HDL_RSP rsp{"1000001", OBX_RSP_OK};
        BIP_PutResponse(7, BIP_OP_PUT_IMG, &rsp);
      }
    };
    std::string jpeg;
    // The step 7 is odd, so the bytes run through all 256 values, NUL and line ends included,
    // before they repeat. Pieces of 2000 bytes start at different places of that pattern, so a
    // lost, doubled or swapped piece changes the file.
    for (int i = 0; i < 5000; ++i) jpeg += static_cast<char>((i * 7 + 3) & 0xFF);
    const std::string desc = "<image-descriptor version=\"1.0\"><image encoding=\"JPEG\" pixel=\"640*480\" size=\"5000\"/></image-descriptor>";
    // The 5000 bytes go out as 2000, 2000 and 1000. The first two packets are not final, and the
    // last one carries the end-of-body header.
    Send(1, OBX_PUT_REQ_EVT,
         Type("x-bt/img-img") + Name("holiday.jpg") + Hdr(BIP_HI_IMG_DESCR, desc) + Hdr(OBX_HI_BODY, jpeg.substr(0, 2000)),
         false);
    Send(1, OBX_PUT_REQ_EVT, Hdr(OBX_HI_BODY, jpeg.substr(2000, 2000)), false);
    Send(1, OBX_PUT_REQ_EVT, Hdr(OBX_HI_BODY_END, jpeg.substr(4000)), true);
    EXPECT_EQ(got_name, "holiday.jpg");
    std::string codes;
    // The codes are in decimal: p16 is Continue (0x10), p32 is OK (0x20), p80 is 0x50, an internal
    // error, and p64 is 0x40, a bad request.
    for (const auto& r : g_req) codes += std::string(1, r.op) + std::to_string(r.final_or_code) + " ";
    bool done = false;
    for (const Ev& e : g_ev) done = done || e.event == BIP_SR_PUT_DONE_EVT;
    if (c.fail_at < 0) {
      EXPECT_EQ(codes, "p16 p16 p32 ");
      EXPECT_TRUE(done);
      std::vector<uint8_t> h;
      EXPECT_TRUE(bipfake::Find(g_req.back().hdrs, BIP_HI_IMG_HANDLE, &h));
      EXPECT_EQ(ReadFile(path), jpeg);
    } else {
      EXPECT_EQ(codes, "p16 p80 p64 ");  // the last body comes after the failure and is refused
      EXPECT_FALSE(done);
    }
    // However the PUT ended, the operation is closed and the file descriptor given back.
    EXPECT_EQ(bip_cb.rp.b_op, 0);
    EXPECT_EQ(bip_cb.rp.fd, -1);
  }
}

// The answer is cut by the smaller of the wanted length and what the file has left: 1000 bytes
// from 4500 give 500. An offset past the end gives an empty part. The end flag is 1 once the part
// reaches byte 5000, also when it ends there exactly.
TEST_F(BipServer, PartialImagesAreCutAtTheLengthAndTheFileEnd) {
  std::string file;
  for (int i = 0; i < 5000; ++i) file += static_cast<char>(i & 0xFF);
  const std::string path = Path("p.jpg");
  std::ofstream(path, std::ios::binary) << file;
  struct Case {
    uint32_t len, off;
    uint32_t want_len;
    uint8_t end_flag;
  } const cases[] = {{1000, 0, 1000, 0}, {1000, 4500, 500, 1}, {1000, 6000, 0, 1}, {5000, 0, 5000, 1}};
  // Smaller than most of the parts, so a part of 1000 bytes needs several GET rounds.
  bipfake::g_mtu = 300;
  StartRefService();
  ASSERT_EQ(bip_cb.is.state, BIP_SS_LISTEN);
  // This server registers a Target of 16 bytes, where the responder registers none and checks it
  // itself. The CONNECT below therefore comes without a Target header.
  EXPECT_EQ(bipfake::g_target_len, 16);
  // The server accepts a peer only while the initiator is connected to that same address, so the
  // test sets up both by hand.
  bip_cb.ip.state = BIP_CS_CONN;
  std::memcpy(bip_cb.ip.bd_addr, kPeer, sizeof(BD_ADDR));
  Send(2, OBX_CONNECT_REQ_EVT, {});
  ASSERT_EQ(bip_cb.is.state, BIP_SS_CONN);
  g_user = [&](uint8_t event, void* p) {
    if (event != BIP_SR_GET_PART_EVT) return;
    EXPECT_STREQ(static_cast<tBIP_SR_PART_REQ*>(p)->name, "1000001");
    tBIP_FILE_RSP rsp{};
    std::strcpy(rsp.local, path.c_str());
    rsp.rsp_code = OBX_RSP_OK;
    BIP_GetResponse(5, BIP_OP_GET_PART, &rsp);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    g_req.clear();
    // Two application parameters, each a tag, the length 4 and a big-endian number: tag 4 is the
    // wanted length and tag 5 the offset. The offset 4500 is sent as 05 04 00 00 11 94.
    const uint8_t aph[] = {4, 4, static_cast<uint8_t>(c.len >> 24), static_cast<uint8_t>(c.len >> 16),
                           static_cast<uint8_t>(c.len >> 8), static_cast<uint8_t>(c.len),
                           5, 4, static_cast<uint8_t>(c.off >> 24), static_cast<uint8_t>(c.off >> 16),
                           static_cast<uint8_t>(c.off >> 8), static_cast<uint8_t>(c.off)};
    Send(2, OBX_GET_REQ_EVT,
         Type("x-bt/img-partial") + Name("1000001") + Hdr(OBX_HI_APP_PARMS, std::string(aph, aph + sizeof aph)));
    std::string body;
    bool end = false;
    // Looks at the newest answer, collects its body and asks again until the end-of-body header
    // shows up. The limit of 100 rounds stops a server that would not finish.
    for (int n = 0; n < 100 && !end; ++n) {
      ASSERT_FALSE(g_req.empty());
      const bipfake::Req r = g_req.back();
      ASSERT_EQ(r.op, 'g');
      if (n == 0) {
        std::vector<uint8_t> v;
        // The Length header gives the size of this part, not of the file.
        ASSERT_TRUE(bipfake::Find(r.hdrs, OBX_HI_LENGTH, &v));
        EXPECT_EQ(obxtest::ToHex(v), obxtest::ToHex(Bytes{static_cast<uint8_t>(c.want_len >> 24),
                                                         static_cast<uint8_t>(c.want_len >> 16),
                                                         static_cast<uint8_t>(c.want_len >> 8),
                                                         static_cast<uint8_t>(c.want_len)}));
        ASSERT_TRUE(bipfake::Find(r.hdrs, OBX_HI_APP_PARMS, &v));
        // Tag 6 carries the size of the whole file, 0x1388 = 5000, and tag 7 the end flag.
        EXPECT_EQ(obxtest::ToHex(v), obxtest::ToHex(Bytes{6, 4, 0, 0, 0x13, 0x88, 7, 1, c.end_flag}));
      }
      body += bipfake::Bodies(r.hdrs, &end);
      EXPECT_EQ(r.final_or_code, end ? OBX_RSP_OK : OBX_RSP_CONTINUE);
      if (!end) Send(2, OBX_GET_REQ_EVT, {});
    }
    EXPECT_TRUE(end);
    // substr throws for a start beyond the end, so the offset 6000 is brought down to 5000, which
    // gives the empty string.
    EXPECT_EQ(body, file.substr(std::min<size_t>(c.off, file.size()), c.want_len));
    EXPECT_EQ(bip_cb.is.b_op, 0);
    EXPECT_EQ(bip_cb.is.fd, -1);
  }
}

// A type the server does not know is a bad request, while a known one that the connected service
// does not offer is forbidden. The bytes 30 00 05 00 00 are a five-byte header whose text is just
// its terminator.
TEST_F(BipServer, RequestsThePeerMayNotMakeAreAnsweredAtOnce) {
  StartResponder(0x21, 0x10803);
  Send(1, OBX_CONNECT_REQ_EVT, Hdr(OBX_HI_TARGET, std::string(kPushTarget.begin(), kPushTarget.end())));
  ASSERT_EQ(bip_cb.rp.state, BIP_SS_CONN);
  struct Case {
    const char* name;
    Bytes hdrs;
    uint8_t code;
  } const cases[] = {
      {"unknown type", Type("x-bt/img-nothing"), OBX_RSP_BAD_REQUEST},
      {"no type", {}, OBX_RSP_BAD_REQUEST},
      {"image not offered on push", Type("x-bt/img-img") + obxtest::Hex("30 00 05 00 00"), OBX_RSP_FORBIDDEN},
      {"a type that only starts like one", Type("x-bt/img-capabilities-and-more"), OBX_RSP_BAD_REQUEST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_req.clear();
    Send(1, OBX_GET_REQ_EVT, c.hdrs);
    ASSERT_EQ(g_req.size(), 1u);
    EXPECT_EQ(g_req[0].op, 'g');
    EXPECT_EQ(g_req[0].final_or_code, c.code);
    // The request was turned down without opening an operation, so the next case can send a fresh
    // GET on the same connection.
    EXPECT_EQ(bip_cb.rp.b_op, 0);
  }
}

// The user agrees and names a file that is not there. The OK in its answer must not reach the
// peer; the failed open turns it into Not Found and ends the operation.
TEST_F(BipServer, AnImageThatCannotBeOpenedIsAnsweredAtOnce) {
  StartRefService();
  bip_cb.ip.state = BIP_CS_CONN;
  std::memcpy(bip_cb.ip.bd_addr, kPeer, sizeof(BD_ADDR));
  Send(2, OBX_CONNECT_REQ_EVT, {});
  g_user = [&](uint8_t event, void*) {
    if (event != BIP_SR_GET_PART_EVT) return;
    tBIP_FILE_RSP rsp{};
    std::strcpy(rsp.local, Path("missing.jpg").c_str());
    rsp.rsp_code = OBX_RSP_OK;
    BIP_GetResponse(5, BIP_OP_GET_PART, &rsp);
  };
  g_req.clear();
  const uint8_t aph[] = {4, 4, 0, 0, 1, 0, 5, 4, 0, 0, 0, 0};
  Send(2, OBX_GET_REQ_EVT, Type("x-bt/img-partial") + Name("x") + Hdr(OBX_HI_APP_PARMS, std::string(aph, aph + 12)));
  ASSERT_EQ(g_req.size(), 1u);
  EXPECT_EQ(g_req[0].op, 'g');
  EXPECT_EQ(g_req[0].final_or_code, OBX_RSP_NOT_FOUND);
  EXPECT_EQ(bip_cb.is.b_op, 0);
}

// The address in bip_cb.ip is the same throughout, so the first case differs from the accepted one
// by the state alone and the second by the peer alone. The accepted case is last since it leaves
// the server connected.
TEST_F(BipServer, TheReferencedObjectsServerServesOnlyItsInitiatorsPeer) {
  StartRefService();
  const BD_ADDR other = {9, 9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    bool ip_connected;
    const uint8_t* peer;
    uint8_t code;
  } const cases[] = {
      {"no initiator connection", false, kPeer, OBX_RSP_SERVICE_UNAVAILABLE},
      {"another device", true, other, OBX_RSP_SERVICE_UNAVAILABLE},
      {"the initiator's peer", true, kPeer, OBX_RSP_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_req.clear();
    bip_cb.ip.state = c.ip_connected ? BIP_CS_CONN : 0;
    std::memcpy(bip_cb.ip.bd_addr, kPeer, sizeof(BD_ADDR));
    Send(2, OBX_CONNECT_REQ_EVT, {}, true, 0, c.peer);
    ASSERT_EQ(g_req.size(), 1u);
    EXPECT_EQ(g_req[0].final_or_code, c.code);
    EXPECT_EQ(bip_cb.is.state, c.code == OBX_RSP_OK ? BIP_SS_CONN : BIP_SS_LISTEN);
  }
  bip_cb.ip.state = 0;
}

// The user gives 0 each time, and the code the peer sees is chosen from ref_obj_st: 1 means go on
// asking and stays 1, while 2 means done and is used up, falling to 0. With 0 there is nothing to
// report on.
TEST_F(BipServer, GetStatusFollowsTheSecondaryConnection) {
  StartResponder(0x21, 0x10803);
  const Bytes print = obxtest::Hex("92353350 460811D5 841A0002 A5325B4E");
  Send(1, OBX_CONNECT_REQ_EVT, Hdr(OBX_HI_TARGET, std::string(print.begin(), print.end())));
  ASSERT_EQ(bip_cb.rp.state, BIP_SS_CONN);
  g_user = [&](uint8_t event, void*) {
    if (event != BIP_SR_GET_STATUS_EVT) return;
    const uint8_t zero = 0;
    BIP_GetResponse(7, BIP_OP_GET_STATUS, &zero);
  };
  struct Case {
    uint8_t ref_obj_st;
    uint8_t code;
    uint8_t after;
  } const cases[] = {{1, OBX_RSP_CONTINUE, 1}, {2, OBX_RSP_OK, 0}, {0, OBX_RSP_PRECONDITION_FAILED, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref_obj_st);
    g_req.clear();
    bip_cb.ref_obj_st = c.ref_obj_st;
    Send(1, OBX_GET_REQ_EVT, Type("x-bt/img-status"));
    ASSERT_EQ(g_req.size(), 1u);
    EXPECT_EQ(g_req[0].op, 'g');
    EXPECT_EQ(g_req[0].final_or_code, c.code);
    EXPECT_EQ(bip_cb.ref_obj_st, c.after);
    if (c.code == OBX_RSP_CONTINUE) {
      // The peer asks again: the user is asked again.
      g_req.clear();
      bip_cb.ref_obj_st = 0;
      // A GET without a Type continues the open operation. With ref_obj_st now 0 it fails, which
      // also closes the operation before the next case sends its own Type.
      Send(1, OBX_GET_REQ_EVT, {});
      ASSERT_EQ(g_req.size(), 1u);
      EXPECT_EQ(g_req[0].final_or_code, OBX_RSP_PRECONDITION_FAILED);
    }
  }
}

TEST_F(BipServer, HostilePeersLeaveTheResponderServing) {
  StartResponder(0x1, 0x3);
  Send(1, OBX_CONNECT_REQ_EVT, Hdr(OBX_HI_TARGET, std::string(kPushTarget.begin(), kPushTarget.end())));
  const std::string path = Path("h.jpg");
  g_user = [&](uint8_t event, void*) {
    if (event == BIP_SR_PUT_IMG_EVT) BIP_PutResponse(7, BIP_OP_PUT_FILE, path.c_str());
  };
  const Bytes body = Hdr(OBX_HI_BODY, std::string(100, 'x'));
  // The third case has a parameter header of 10 bytes in which tag 08 claims 64 bytes where 5 are
  // left; the last 01 lies outside that header, where the next header id is expected. In the
  // second case the length FF FF claims 65535 bytes and two follow.
  struct Case {
    const char* name;
    Bytes first;
  } const cases[] = {
      {"a descriptor of 40 kB", Type("x-bt/img-img") + Name("a") + Hdr(BIP_HI_IMG_DESCR, std::string(40000, '<')) + body},
      {"a lying descriptor length", Type("x-bt/img-img") + Name("a") + obxtest::Hex("71 FF FF 3C 69")},
      {"TLVs in any order and lying", Type("x-bt/img-img") + obxtest::Hex("4C 00 0A 08 40 01 09 01 07 03 01") + body},
      {"both body headers", Type("x-bt/img-img") + Name("a") + body + Hdr(OBX_HI_BODY_END, "y")},
      {"a name without terminator", Type("x-bt/img-img") + Hdr(OBX_HI_NAME, std::string(300, 'A')) + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_req.clear();
    // Not final, so a PUT that the server accepts stays open with its file until the ABORTs
    // arrive.
    Send(1, OBX_PUT_REQ_EVT, c.first, false);
    // An ABORT storm in the middle of the operation.
    for (int i = 0; i < 50; ++i) Send(1, OBX_ABORT_REQ_EVT, {});
    // Whether the PUT was refused or cut off, the operation is closed, the descriptor given back
    // and the connection kept.
    EXPECT_EQ(bip_cb.rp.b_op, 0);
    EXPECT_EQ(bip_cb.rp.fd, -1);
    EXPECT_EQ(bip_cb.rp.state, BIP_SS_CONN);
  }
  // Serves on: a whole image still goes through.
  g_req.clear();
  // Unlike the hook above, this one also answers the finished PUT, without which the final packet
  // would get no handle and no OK.
  g_user = [&](uint8_t event, void*) {
    if (event == BIP_SR_PUT_IMG_EVT) BIP_PutResponse(7, BIP_OP_PUT_FILE, path.c_str());
    if (event == BIP_SR_PUT_DONE_EVT) {
      tBIP_HDL_RSP rsp{"1000002", OBX_RSP_OK};
      BIP_PutResponse(7, BIP_OP_PUT_IMG, &rsp);
    }
  };
  Send(1, OBX_PUT_REQ_EVT, Type("x-bt/img-img") + Name("ok.jpg") + Hdr(OBX_HI_BODY_END, "JPEG"), true);
  ASSERT_FALSE(g_req.empty());
  EXPECT_EQ(g_req.back().final_or_code, OBX_RSP_OK);
  // The path is the one the broken-off operations were given, so the exact match also shows that
  // none of their bytes are left in the file.
  EXPECT_EQ(ReadFile(path), "JPEG");
}

}  // namespace
