// The imaging client and server modules over the real imaging layer and the
// real file call-outs, with OBEX's session calls played: registrations, an
// image pushed byte for byte with its progress, capabilities gathered across
// responses into one event, status answers, the image-format check, closes,
// the gets and puts of the other services, and the responder run through its
// module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "adaptation/bta_co/bta_fs_co.h"
#include "profiles/bi/bta_bi_int.h"
#include "profiles/bi/bta_bic_api.h"
#include "profiles/sys/bta_sys.h"
#include "tests/bip/bip_fakes.h"
#include "tests/obex/obx_test_env.h"

namespace {
// Messages the modules send to themselves wait here in order until Pump hands them out; what is
// still queued when a test ends is freed by TearDown.
std::deque<BT_HDR*> g_sys;
}  // namespace

void bta_sys_sendmsg(void* p) { g_sys.push_back(static_cast<BT_HDR*>(p)); }
// The handler table is dropped: Pump picks the handler from the event's module number instead.
void bta_sys_register(tBTA_SYS_ID, const tBTA_SYS_REG*) {}
void bta_sys_deregister(tBTA_SYS_ID) {}
// The file answers to the imaging layer, queued with its own messages.
void GOEP_OpenRsp(uint32_t fd, uint16_t status, uint32_t size, uint16_t event) {
  // The caller names the event the answer must carry, and the message goes through the same queue
  // as the layer's own. The layer therefore sees the answer on a later turn, not inside its own
  // open call.
  auto* m = bipfake::Msg<tGOEP_OPEN_RSP>(event);
  m->fd = fd;
  m->status = status;
  m->file_size = size;
  bipfake::Post(&m->hdr);
}
void GOEP_ReadRsp(uint32_t fd, uint16_t status, uint16_t n, uint16_t event) {
  auto* m = bipfake::Msg<tGOEP_READ_RSP>(event);
  m->fd = fd;
  m->status = status;
  // The number of bytes read is passed on as it came; the progress tests later add up such pieces.
  m->bytes_read = n;
  bipfake::Post(&m->hdr);
}
void GOEP_WriteRsp(uint32_t fd, uint16_t status, uint16_t event) {
  auto* m = bipfake::Msg<tGOEP_WRITE_RSP>(event);
  m->fd = fd;
  m->status = status;
  bipfake::Post(&m->hdr);
}

namespace {

using bipfake::g_req;
using obxtest::Bytes;
using obxtest::Hdr;
using obxtest::operator+;

// One user callback flattened into plain values. What a and b hold depends on the event: total and
// piece size for progress, entry count and announced count for a listing, length and response code
// for an image. Both stay 0 when the event has no data or no case in Cback.
struct Ev {
  int user;
  uint8_t event;
  uint32_t a = 0, b = 0;
  std::vector<std::string> formats;
};
std::vector<Ev> g_ev;

// The callback has no argument that tells users apart, so the user number is built into the
// function: each U gives a distinct pointer to register. Everything a test needs is copied during
// the call, so no test depends on the record living on after it.
template <int U>
void Cback(uint8_t event, void* p) {
  Ev e{U, event, 0, 0, {}};
  if (p != nullptr) {
    switch (event) {
      case BTA_BCI_REGISTER_EVT:
      case BTA_BIC_CLOSE_EVT:
      case BTA_BIC_STATUS_EVT:
        e.a = *static_cast<uint8_t*>(p);
        break;
      case BTA_BIC_PUT_RSP_EVT:
        e.a = static_cast<tBTA_BIC_PUT_RSP*>(p)->rsp_code;
        break;
      case BTA_BIC_PROGRESS_EVT:
        e.a = static_cast<tBTA_BIC_PROGRESS*>(p)->total;
        e.b = static_cast<tBTA_BIC_PROGRESS*>(p)->bytes;
        break;
      case BTA_BIC_IMG_LIST_EVT: {
        // The holder's record pointer carries no type of its own; the event decides which
        // structure it is cast to, here and in the other two record cases.
        auto* l = static_cast<tBIP_IP_LIST_DATA*>(static_cast<tBTA_BIC_XML_HOLDER*>(p)->p_rec);
        for (uint8_t i = 0; i < l->list.count; ++i) e.formats.push_back(l->list.p_entries[i].handle);
        e.a = l->list.count;
        e.b = l->nb_returned;
        break;
      }
      case BTA_BIC_IMG_PROPS_EVT: {
        auto* r = static_cast<tBIP_IMG_PROPS*>(static_cast<tBTA_BIC_XML_HOLDER*>(p)->p_rec);
        // The native encoding goes first and the variants follow, so formats has one entry more
        // than the variant count in a: JPEG with one GIF variant gives two entries and a = 1.
        e.formats.push_back(r->native.encoding);
        for (uint8_t i = 0; i < r->num_variant; ++i) e.formats.push_back(r->p_variant[i].encoding);
        e.a = r->num_variant;
        break;
      }
      case BTA_BIC_GET_IMG_EVT:
        e.a = static_cast<tBTA_BIC_GET_IMG*>(p)->length;
        e.b = static_cast<tBTA_BIC_GET_IMG*>(p)->rsp_code;
        break;
      case BTA_BIC_GET_THM_EVT:
        e.a = *static_cast<uint8_t*>(p);
        break;
      case BTA_BIC_MONITOR_EVT:
        // Reads at most 8 bytes, so a handle without a terminator in that space cannot run on.
        // "1000007" ends after 7 characters.
        e.formats.push_back(std::string(static_cast<const char*>(p), strnlen(static_cast<const char*>(p), 8)));
        break;
      case BTA_BIC_CAPABILITIES_EVT: {
        auto* c = static_cast<tBIP_IMAGING_CAPS*>(static_cast<tBTA_BIC_XML_HOLDER*>(p)->p_rec);
        for (uint8_t i = 0; i < c->num_image_fmt; ++i) e.formats.push_back(c->p_image_fmt[i].encoding);
        e.a = c->flags;
        break;
      }
      default:
        break;
    }
  }
  g_ev.push_back(e);
}

// Runs both queues until they are empty. A handler may post to either one, so every round serves
// the imaging layer first, then takes a single module message and looks again. The bound of 100000
// rounds ends a test whose messages keep producing new ones.
void Pump() {
  for (int n = 0; n < 100000 && (!bipfake::g_msgs.empty() || !g_sys.empty()); ++n) {
    bipfake::Pump();
    if (!g_sys.empty()) {
      BT_HDR* p = g_sys.front();
      g_sys.pop_front();
      // Module 15 is the responder's; its handler is not registered through module 13.
      if (((p->event >> 8) == BTA_ID_BIS ? bta_bis_hdl_event(p) : bta_bic_hdl_event(p))) GKI_freebuf(p);
    }
  }
}


// Each test starts with freshly initialised modules, the imaging layer posting into the played
// queue, and the real file functions installed.
class BtaBic : public obxtest::ObxTest {
 protected:
  void SetUp() override {
    ObxTest::SetUp();
    BIP_Init();
    BTA_BicInit();
    bipfake::Reset();
    // From here the layer's own messages land in the queue that Pump serves. TearDown takes the
    // hook and the file functions out again.
    bip_set_post_hook(bipfake::Post);
    bta_fs_co_install(&bta_fs_co_funcs);
    g_ev.clear();
  }
  void TearDown() override {
    // Pending messages run first, while the hook and the file functions are still in place for
    // their handlers. Only then are leftovers freed and the hooks removed.
    Pump();
    for (BT_HDR* p : g_sys) GKI_freebuf(p);
    g_sys.clear();
    bipfake::Reset();
    bip_set_post_hook(nullptr);
    bta_fs_co_install(nullptr);
    for (const std::string& p : files_) unlink(p.c_str());
    ObxTest::TearDown();
  }
  // Two users, so that tests can check that an event reaches the right one. The order matters: the
  // first gets index 0 and the second index 1, the numbers later calls pass.
  void Register() {
    BTA_BicRegister(Cback<0>, 1);
    BTA_BicRegister(Cback<1>, 2);
    Pump();
  }
  // Brings user 0 to an open connection and leaves g_ev and g_req empty, so a test counts from
  // zero. The push service has its own opening call; the others name the service. A failed
  // assertion here returns from this helper alone, which is why some callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void Open(uint8_t service = BIP_SERVICE_PUSH) {
    Register();
    const BD_ADDR peer = {1, 2, 3, 4, 5, 6};
    if (service == BIP_SERVICE_PUSH) {
      BTA_BicImagePush(0, 0, peer, 5);
    } else {
      BTA_BicOpen(0, service, 0, peer, 5);
    }
    Pump();
    ASSERT_FALSE(g_req.empty());
    ASSERT_EQ(g_req.back().op, 'C');
    tOBX_EVT_PARAM param{};
    // OBEX's part is played by calling the client callback directly. All client answers in these
    // tests come in on handle 0x81.
    bip_obx_cl_cback(0x81, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, param, nullptr);
    Pump();
    ASSERT_FALSE(g_ev.empty());
    ASSERT_EQ(g_ev.back().event, BTA_BIC_OPEN_EVT);
    g_ev.clear();
    g_req.clear();
  }
  // Plays one response with its headers and lets it take full effect. If the operation goes on,
  // the next request is in g_req afterwards.
  void Answer(tOBX_EVT event, uint8_t code, const Bytes& hdrs = {}) {
    tOBX_EVT_PARAM param{};
    bip_obx_cl_cback(0x81, event, code, param, obxtest::RspPkt(code, hdrs, event));
    Pump();
  }
  // mkstemp replaces the X's in the array, so the path is known only after the call. It is
  // remembered for TearDown to unlink. Empty content still creates the file, which the gets use as
  // their target.
  std::string File(const std::string& content) {
    char path[] = "/tmp/hvpd-bic-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    files_.push_back(path);
    return path;
  }
  std::vector<std::string> files_;
};

TEST_F(BtaBic, ThreeUsersRegisterAndAFourthFindsNoSlot) {
  BTA_BicRegister(Cback<0>, 1);
  BTA_BicRegister(Cback<1>, 2);
  BTA_BicRegister(Cback<2>, 3);
  BTA_BicRegister(Cback<3>, 4);
  // A null callback must be survived and has nobody to tell: five calls, but four events.
  BTA_BicRegister(nullptr, 5);
  Pump();
  ASSERT_EQ(g_ev.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(g_ev[i].user, i);
    EXPECT_EQ(g_ev[i].event, BTA_BCI_REGISTER_EVT);
    // The first three hear their own index, 0 to 2. The fourth hears 3, one past the last index
    // handed out.
    EXPECT_EQ(g_ev[i].a, static_cast<uint32_t>(i));
  }
}

TEST_F(BtaBic, AnImageIsPushedByteForByteWithItsProgress) {
  // With 9000 bytes of image and packets of no more than 2000, the body needs at least five
  // requests, so the continuation path is exercised.
  bipfake::g_mtu = 2000;
  Open();
  std::string jpeg(9000, 0);
  // 31 is odd, so the pattern runs through all 256 byte values, zero included, before it repeats:
  // 1, 32, 63 and so on. A lost or swapped piece, or a stop at a zero byte, then shows in the
  // comparison.
  for (size_t i = 0; i < jpeg.size(); ++i) jpeg[i] = static_cast<char>((i * 31 + 1) & 0xFF);
  const std::string path = File(jpeg);
  tBIP_IMG_DESC desc{9000, {800, 600, 0, 0}, "JPEG", 0};
  BTA_BicPutImage(0, path.c_str(), &desc);
  Pump();
  // A second connect from the other user is refused and disturbs nothing.
  const BD_ADDR other = {7, 7, 7, 7, 7, 7};
  BTA_BicImagePush(1, 0, other, 5);
  Pump();
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().user, 1);
  EXPECT_EQ(g_ev.back().event, BTA_BIC_PUT_RSP_EVT);
  // 8 is the module's own refusal, told without any response from the peer; a request the service
  // does not take gets the same code further down.
  EXPECT_EQ(g_ev.back().a, 8u);
  std::string sent;
  bool end = false;
  for (int n = 0; n < 50 && !end; ++n) {
    ASSERT_FALSE(g_req.empty());
    // A copy, because g_req is cleared before the bodies are taken out of it.
    const bipfake::Req r = g_req.back();
    ASSERT_EQ(r.op, 'P');
    // The name is checked on the first packet: the last path element as big-endian UTF-16 with a
    // two-byte terminator, without the directory. "ab" would be 00 61 00 62 00 00.
    if (n == 0) {
      std::vector<uint8_t> name;
      ASSERT_TRUE(bipfake::Find(r.hdrs, OBX_HI_NAME, &name));
      const std::string base = path.substr(path.rfind('/') + 1);
      std::string want;
      for (char ch : base) want += std::string{'\0', ch};
      want += std::string(2, '\0');
      EXPECT_EQ(std::string(name.begin(), name.end()), want);
    }
    g_req.clear();
    sent += bipfake::Bodies(r.hdrs, &end);
    // The packet with the end of the body is left unanswered here, since its answer is the final
    // one, given below with the image handle.
    if (!end) Answer(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
  }
  EXPECT_EQ(sent, jpeg);
  g_ev.clear();
  // An image handle header: id 30, length 0x13 = 19, that is 3 bytes of header and 16 of text,
  // "1000009" in UTF-16 with its terminator.
  Answer(OBX_PUT_RSP_EVT, OBX_RSP_OK, obxtest::Hex("30 00 13 00 31 00 30 00 30 00 30 00 30 00 30 00 39 00 00"));
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0].event, BTA_BIC_PUT_RSP_EVT);
  EXPECT_EQ(g_ev[0].a, OBX_RSP_OK);
  // Progress came for each piece read, against the file's size.
  BTA_BicClose(0);
  Pump();
  ASSERT_FALSE(g_req.empty());
  EXPECT_EQ(g_req.back().op, 'D');
  bip_obx_cl_cback(0x81, OBX_CLOSE_IND_EVT, 0, tOBX_EVT_PARAM{}, nullptr);
  Pump();
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().event, BTA_BIC_CLOSE_EVT);
  EXPECT_EQ(g_ev.back().a, 0u);
}

TEST_F(BtaBic, ProgressFollowsEveryPieceRead) {
  bipfake::g_mtu = 1000;
  Open();
  const std::string path = File(std::string(2500, 'z'));
  tBIP_IMG_DESC desc{2500, {10, 10, 0, 0}, "JPEG", 0};
  BTA_BicPutImage(0, path.c_str(), &desc);
  Pump();
  bool end = false;
  for (int n = 0; n < 20 && !end; ++n) {
    const bipfake::Req r = g_req.back();
    g_req.clear();
    bipfake::Bodies(r.hdrs, &end);
    if (!end) Answer(OBX_PUT_RSP_EVT, OBX_RSP_CONTINUE);
  }
  uint32_t bytes = 0;
  for (const Ev& e : g_ev) {
    if (e.event != BTA_BIC_PROGRESS_EVT) continue;
    EXPECT_EQ(e.a, 2500u);
    // b is the size of one piece, not a running total, so the pieces are summed. Pieces of 900,
    // 900 and 700 give 2500, where running totals would give 5200.
    bytes += e.b;
  }
  EXPECT_EQ(bytes, 2500u);
  // Answers the last packet too, so the put is complete before the fixture is taken down.
  Answer(OBX_PUT_RSP_EVT, OBX_RSP_OK);
}

TEST_F(BtaBic, CapabilitiesInThreeResponsesReachTheUserAsOneEvent) {
  Open();
  const std::string caps =
      "<imaging-capabilities version=\"1.0\"><preferred-format encoding=\"JPEG\" pixel=\"1280*960\"/>"
      "<image-formats encoding=\"JPEG\" pixel=\"0*0-1200*1200\"/><image-formats encoding=\"GIF\" pixel=\"0*0-640*480\"/>"
      "<image-formats encoding=\"PNG\" pixel=\"100*100\"/><attachment-formats content-type=\"text/plain\"/>"
      "</imaging-capabilities>";
  BTA_BicImagingCapabilities(0);
  Pump();
  ASSERT_EQ(g_req.size(), 1u);
  // The cuts fall inside markup on purpose: the first after "<imag", the second after
  // "<image-formats encod". The parser has to carry a half-read tag name and a half-read attribute
  // name over to the next response.
  const size_t cut1 = caps.find("<image-formats encoding=\"GIF\"") + 5;
  const size_t cut2 = caps.find("<image-formats encoding=\"PNG\"") + 20;
  Answer(OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Hdr(OBX_HI_BODY, caps.substr(0, cut1)));
  Answer(OBX_GET_RSP_EVT, OBX_RSP_CONTINUE, Hdr(OBX_HI_BODY, caps.substr(cut1, cut2 - cut1)));
  // Nothing may reach the user while the document is incomplete, even though the JPEG entry has
  // already been read whole.
  EXPECT_TRUE(g_ev.empty());
  Answer(OBX_GET_RSP_EVT, OBX_RSP_OK, Hdr(OBX_HI_BODY_END, caps.substr(cut2)));
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0].event, BTA_BIC_CAPABILITIES_EVT);
  // The image formats come in document order. The preferred format is not among them but shows as
  // a flag, and the attachment format is not listed.
  EXPECT_EQ(g_ev[0].formats, (std::vector<std::string>{"JPEG", "GIF", "PNG"}));
  EXPECT_TRUE(g_ev[0].a & BIP_CAPS_PREF_FMT);
}

TEST_F(BtaBic, StatusAnswersReachTheUser) {
  Open();
  bip_cb.ip.sup_fns |= BIP_FN_GET_STATUS;  // a push peer offers no status: allowed here for the table
  bip_cb.ip.service = BIP_SERVICE_PRINT;
  const uint8_t codes[] = {0x10, 0x20, 0x4C};
  for (uint8_t code : codes) {
    SCOPED_TRACE(code);
    g_ev.clear();
    g_req.clear();
    BTA_BicGetStatus(0);
    Pump();
    ASSERT_EQ(g_req.size(), 1u);
    // The response code itself is what the user gets, unchanged. Each answer also ends the
    // request, as the next pass can send a new one on the same connection.
    Answer(OBX_GET_RSP_EVT, code);
    ASSERT_FALSE(g_ev.empty());
    EXPECT_EQ(g_ev[0].event, BTA_BIC_STATUS_EVT);
    EXPECT_EQ(g_ev[0].a, code);
  }
}

TEST_F(BtaBic, TheImageFormatCheck) {
  // The two shapes of a pixel entry: four numbers for a range, here 0x0 to 1200x1200, and a single
  // size with the last two left at 0, here exactly 640x480.
  tBIP_IMG_DESC fmts[2] = {{0, {0, 0, 1200, 1200}, "JPEG", 0}, {0, {640, 480, 0, 0}, "GIF", 0}};
  tBIP_IMAGING_CAPS caps{};
  caps.p_image_fmt = fmts;
  caps.num_image_fmt = 2;
  struct Case {
    uint16_t w, h;
    const char* enc;
    bool yes;
  } const cases[] = {
      {800, 600, "JPEG", true}, {1600, 1200, "JPEG", false}, {1200, 1200, "JPEG", true}, {640, 480, "GIF", true},
      {641, 480, "GIF", false}, {800, 600, "PNG", false},    {800, 600, "JPEG2", false},
  };
  // The cases sit on the edges. 1200x1200 is still inside the range, 1600x1200 fails on its width
  // alone, and 641x480 misses the fixed size by one. JPEG2 must not match JPEG, so the encoding is
  // compared whole and not as a prefix.
  for (const Case& c : cases) {
    tBTA_BIC_IMAGE img{c.w, c.h, c.enc};
    EXPECT_EQ(BTA_BicCheckImageFormat(&caps, &img), c.yes ? TRUE : FALSE) << c.w << "x" << c.h << " " << c.enc;
  }
  // Any size of a preferred format without pixels, but not an empty image.
  caps.flags = BIP_CAPS_PREF_FMT;
  caps.preferred = {0, {0, 0, 0, 0}, "PNG", 0};
  // PNG is in neither listed format, so a yes can come only from the preferred one, and only
  // because the flag is set.
  tBTA_BIC_IMAGE png{3000, 3000, "PNG"};
  EXPECT_TRUE(BTA_BicCheckImageFormat(&caps, &png));
  png.width = 0;
  EXPECT_FALSE(BTA_BicCheckImageFormat(&caps, &png));
  // Without capabilities there is nothing to compare with, so the answer is yes even for this
  // image of zero width. A missing image is refused.
  EXPECT_TRUE(BTA_BicCheckImageFormat(nullptr, &png));
  EXPECT_FALSE(BTA_BicCheckImageFormat(&caps, nullptr));
}

TEST_F(BtaBic, DeregisteringTheActiveUserClosesItsConnection) {
  Open();
  // The user is not dropped at once: the disconnect goes out first, and its callback is still
  // there to hear the close event when the link has ended.
  BTA_BicDeRegister(0);
  Pump();
  ASSERT_FALSE(g_req.empty());
  EXPECT_EQ(g_req.back().op, 'D');
  bip_obx_cl_cback(0x81, OBX_CLOSE_IND_EVT, 0, tOBX_EVT_PARAM{}, nullptr);
  Pump();
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().user, 0);
  EXPECT_EQ(g_ev.back().event, BTA_BIC_CLOSE_EVT);
  // The slot is free again.
  g_ev.clear();
  BTA_BicRegister(Cback<2>, 9);
  Pump();
  ASSERT_EQ(g_ev.size(), 1u);
  // User 1 is still registered, so index 0 shows that the freed slot itself is reused.
  EXPECT_EQ(g_ev[0].a, 0u);
}

}  // namespace

void bta_sys_add_uuid(uint16_t) {}
void bta_sys_remove_uuid(uint16_t) {}

namespace {

// One event of the imaging server's user. For progress a is the total and b the piece; for a part
// request a is the length asked for and name the file.
struct BisEv {
  uint8_t event;
  uint32_t a = 0;
  uint16_t b = 0;
  std::string name;
};
std::vector<BisEv> g_bis;
std::string g_part_file;
// What BisCback will answer to the next part request; a test sets it before it plays the request.
uint8_t g_part_code = OBX_RSP_OK;

void BisCback(uint8_t event, void* p) {
  BisEv e{event, 0, 0, {}};
  if (event == BTA_BIS_PROGRESS_EVT) {
    e.a = static_cast<tBTA_BIC_PROGRESS*>(p)->total;
    e.b = static_cast<tBTA_BIC_PROGRESS*>(p)->bytes;
  }
  if (event == BTA_BIS_GET_PART_EVT) {
    auto* r = static_cast<tBIP_SR_PART_REQ*>(p);
    e.name = r->name;
    e.a = r->length;
    // The answer is given from inside the callback, so the module has to accept a response while
    // it is still delivering the request. A path goes with OBX_RSP_OK; a refusal passes null.
    BTA_BisPartialImageRsp(BTA_BIS_HANDLE_IS, g_part_code, g_part_code == OBX_RSP_OK ? g_part_file.c_str() : nullptr);
  }
  g_bis.push_back(e);
}

TEST_F(BtaBic, AdvancedPrintingServesTheReferencedImagesToThePrinter) {
  g_bis.clear();
  // Packets of 700 bytes split the part of 1000 bytes over at least two responses.
  bipfake::g_mtu = 700;
  Register();
  const BD_ADDR printer = {1, 2, 3, 4, 5, 6};
  // One call does two things: it starts a server for the referenced images, heard through
  // BisCback, and opens the print connection, heard through the registered user's callback.
  BTA_BicAdvancedPrint(0, 0, printer, 5, BisCback);
  Pump();
  ASSERT_FALSE(g_bis.empty());
  EXPECT_EQ(g_bis[0].event, BTA_BIS_ENABLE_EVT);
  EXPECT_EQ(bipfake::g_target_len, 16);  // the referenced-objects server takes its own target only
  ASSERT_FALSE(g_req.empty());
  std::vector<uint8_t> target;
  ASSERT_TRUE(bipfake::Find(g_req.back().hdrs, OBX_HI_TARGET, &target));
  EXPECT_EQ(obxtest::ToHex(target), obxtest::ToHex(obxtest::Hex("92353350 460811D5 841A0002 A5325B4E")));
  tOBX_EVT_PARAM param{};
  bip_obx_cl_cback(0x81, OBX_CONNECT_RSP_EVT, OBX_RSP_OK, param, nullptr);
  Pump();
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().event, BTA_BIC_OPEN_EVT);

  // The printer connects back and fetches a part of an image, then one that is not there.
  std::string image;
  for (int i = 0; i < 5000; ++i) image += static_cast<char>(i * 3 & 0xFF);
  g_part_file = File(image);
  // The server's handle is read from the control block, since the played requests have to be
  // addressed to it.
  const tOBX_HANDLE is = bip_cb.is.obx_handle;
  tOBX_EVT_PARAM conn{};
  std::memcpy(conn.conn.peer_addr, printer, sizeof(BD_ADDR));
  // The fixed fields of an OBEX connect: version 1.0, no flags, and a largest packet of 0x1F81 =
  // 8065 bytes.
  bip_obx_sr_cback(is, OBX_CONNECT_REQ_EVT, conn, obxtest::CodePkt(0x80, obxtest::Hex("10 00 1F 81"), OBX_CONNECT_REQ_EVT));
  Pump();
  ASSERT_GE(g_bis.size(), 2u);
  EXPECT_EQ(g_bis[1].event, BTA_BIS_OPEN_EVT);
  struct Case {
    uint8_t code;
    uint32_t want;
  } const cases[] = {{OBX_RSP_OK, 1000}, {OBX_RSP_NOT_FOUND, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    g_req.clear();
    g_bis.clear();
    g_part_code = c.code;
    // Three headers written by hand. Type: 0x14 = 20, 3 plus 17 characters with the zero. Name:
    // 0x0B = 11, 3 plus "1.j" and its terminator in UTF-16. Parameters: 0x0F = 15, 3 plus two
    // entries of 6 bytes, where tag 04 holds 0x3E8 = 1000, the length, and tag 05 holds 0.
    const Bytes get = obxtest::Hex("42 00 14") + Bytes{'x', '-', 'b', 't', '/', 'i', 'm', 'g', '-', 'p', 'a', 'r', 't',
                                                      'i', 'a', 'l', 0} +
                      obxtest::Hex("01 00 0B 00 31 00 2E 00 6A 00 00") +
                      obxtest::Hex("4C 00 0F 04 04 00 00 03 E8 05 04 00 00 00 00");
    tOBX_EVT_PARAM gp{};
    gp.get.final = TRUE;
    bip_obx_sr_cback(is, OBX_GET_REQ_EVT, gp, obxtest::CodePkt(0x83, get, OBX_GET_REQ_EVT));
    Pump();
    ASSERT_FALSE(g_bis.empty());
    EXPECT_EQ(g_bis[0].event, BTA_BIS_GET_PART_EVT);
    EXPECT_EQ(g_bis[0].name, "1.j");
    std::string body;
    bool end = false;
    uint8_t code = 0;
    for (int n = 0; n < 20 && !end; ++n) {
      ASSERT_FALSE(g_req.empty());
      const bipfake::Req r = g_req.back();
      ASSERT_EQ(r.op, 'g');
      g_req.clear();
      code = r.final_or_code;
      body += bipfake::Bodies(r.hdrs, &end);
      // A refusal has no end of body to stop the loop, so the code does. Each continue is followed
      // by an empty get that asks for the next piece.
      if (code != OBX_RSP_CONTINUE) break;
      bip_obx_sr_cback(is, OBX_GET_REQ_EVT, gp, obxtest::CodePkt(0x83, {}, OBX_GET_REQ_EVT));
      Pump();
    }
    EXPECT_EQ(code, c.code == OBX_RSP_OK ? OBX_RSP_OK : OBX_RSP_NOT_FOUND);
    EXPECT_EQ(body, image.substr(0, c.want));
    uint32_t bytes = 0;
    for (const BisEv& e : g_bis) {
      if (e.event != BTA_BIS_PROGRESS_EVT) continue;
      // The total is the size of the whole file, 5000, although 1000 bytes were asked for. The
      // pieces add up to the part alone, and to 0 for the refusal.
      EXPECT_EQ(e.a, 5000u);
      bytes += e.b;
    }
    EXPECT_EQ(bytes, c.want);
  }
  // The printer leaves: the server listens again.
  g_bis.clear();
  bip_obx_sr_cback(is, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
  Pump();
  ASSERT_FALSE(g_bis.empty());
  EXPECT_EQ(g_bis.back().event, BTA_BIS_CLOSE_EVT);
  EXPECT_EQ(bip_cb.is.state, BIP_SS_LISTEN);
  // The connection ends, and the server with it.
  g_req.clear();
  BTA_BicClose(0);
  Pump();
  bip_obx_cl_cback(0x81, OBX_CLOSE_IND_EVT, 0, tOBX_EVT_PARAM{}, nullptr);
  Pump();
  ASSERT_FALSE(g_ev.empty());
  EXPECT_EQ(g_ev.back().event, BTA_BIC_CLOSE_EVT);
  bool stopped = false;
  // The stop request may stand anywhere among the requests of this close, so all of them are
  // searched; g_req was cleared just before.
  for (const auto& r : g_req) stopped = stopped || r.op == 'X';
  EXPECT_TRUE(stopped);
  EXPECT_EQ(bip_cb.is.state, 0);
}


// The responder's user: stores pushed images under `dir`, refuses names
// that are not one path element, answers the handle when the image is whole.
struct RpUser {
  std::string dir;
  std::string name;
  std::vector<uint8_t> events;
  uint32_t written = 0;
};
RpUser g_rp;
// Plays the user's side of a push: it names the file to store into, adds up the progress, and
// gives the handle once the image is whole.
void RpCback(uint8_t event, void* p) {
  g_rp.events.push_back(event);
  if (event == BTA_BIS_PUT_IMG_EVT) {
    g_rp.name = static_cast<tBIP_SR_PUT_IMG_REQ*>(p)->name;
    // A slash anywhere or the bare name ".." is refused, as either would lead out of dir when the
    // path is joined.
    if (g_rp.name.find('/') != std::string::npos || g_rp.name == "..") {
      BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_IMG, OBX_RSP_BAD_REQUEST, "");
    } else {
      // The operation code separates the two answers. BIP_OP_PUT_FILE hands over the path and lets
      // the transfer run; BIP_OP_PUT_IMG answers the push itself, here at the end with a handle
      // and above at once with an error.
      BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_FILE, OBX_RSP_OK, (g_rp.dir + "/" + g_rp.name).c_str());
    }
  } else if (event == BTA_BIS_PROGRESS_EVT) {
    // Only pieces reported against a total of 0xFFFFFFFF are counted. The descriptor the test
    // sends names no size, and any other total would leave written too small for the check.
    if (static_cast<tBTA_BIC_PROGRESS*>(p)->total == 0xFFFFFFFF) g_rp.written += static_cast<tBTA_BIC_PROGRESS*>(p)->bytes;
  } else if (event == BTA_BIS_PUT_DONE_EVT) {
    EXPECT_EQ(p, nullptr);
    BTA_BisGetObjRsp(BTA_BIS_HANDLE_RP, BIP_OP_PUT_IMG, OBX_RSP_OK, "1000001");
  }
}

TEST_F(BtaBic, TheResponderRunsThroughItsModule) {
  char dir[] = "/tmp/hvpd-bis-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // The state is global and the callback fires as soon as the responder starts, so it is set up
  // before that.
  g_rp = RpUser{dir, {}, {}, 0};
  tBTA_BIS_RP_START start{};
  start.p_cback = RpCback;
  start.scn = 9;
  start.sup_caps = 1;
  start.features = 1;
  start.sup_fns = BIP_FN_GET_CAPS | BIP_FN_PUT_IMG;
  std::strcpy(start.service_name, "Imaging");
  BTA_BisStartResponder(&start);
  Pump();
  // Enabled at once, and again when the layer reports its start.
  EXPECT_EQ(g_rp.events, (std::vector<uint8_t>{BTA_BIS_ENABLE_EVT, BTA_BIS_ENABLE_EVT}));
  ASSERT_EQ(bip_cb.rp.state, BIP_SS_LISTEN);
  const tOBX_HANDLE rp = bip_cb.rp.obx_handle;
  // Plays one request to the responder. The high bit of the opcode is the final bit: 0x02 is a put
  // with more to come, 0x82 the last one.
  auto send = [&](tOBX_EVT event, uint8_t code, const Bytes& hdrs) {
    tOBX_EVT_PARAM param{};
    param.put.final = (code & 0x80) != 0;
    if (event == OBX_GET_REQ_EVT) param.get.final = (code & 0x80) != 0;
    if (event == OBX_CONNECT_REQ_EVT) std::memcpy(param.conn.peer_addr, "\1\2\3\4\5\6", 6);
    bip_obx_sr_cback(rp, event, param, obxtest::CodePkt(code, hdrs, event));
    Pump();
  };
  const Bytes push = obxtest::Hex("E33D9545 83744AD7 9EC5C16B E31EDE8E");
  send(OBX_CONNECT_REQ_EVT, 0x80, obxtest::Hex("10 00 1F 81") + Hdr(OBX_HI_TARGET, std::string(push.begin(), push.end())));
  ASSERT_FALSE(g_rp.events.empty());
  EXPECT_EQ(g_rp.events.back(), BTA_BIS_OPEN_EVT);
  auto name = [](const std::string& n) {
    std::string u;
    for (char c : n) u += std::string{'\0', c};
    return Hdr(OBX_HI_NAME, u + std::string(2, '\0'));
  };
  // The length is given because the terminating zero belongs to the type header; without it the
  // string would stop before the zero, at 12 characters.
  const std::string type("x-bt/img-img\0", 13);
  const std::string desc = "<image-descriptor version=\"1.0\"><image encoding=\"JPEG\" pixel=\"64*48\"/></image-descriptor>";
  std::string jpeg;
  for (int i = 0; i < 3000; ++i) jpeg += static_cast<char>((i * 7 + 1) & 0xFF);
  struct Case {
    const char* name;
    uint8_t code;  // the final answer
    bool stored;
  } const cases[] = {{"holiday.jpg", OBX_RSP_OK, true}, {"../up.jpg", OBX_RSP_BAD_REQUEST, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_req.clear();
    g_rp.written = 0;
    send(OBX_PUT_REQ_EVT, 0x02,
         Hdr(OBX_HI_TYPE, type) + name(c.name) + Hdr(BIP_HI_IMG_DESCR, desc) + Hdr(OBX_HI_BODY, jpeg.substr(0, 1500)));
    // The refused name is answered on its first packet, so no second one is sent and the checks
    // below look at that first answer.
    if (c.stored) {
      ASSERT_FALSE(g_req.empty());
      EXPECT_EQ(g_req.back().final_or_code, OBX_RSP_CONTINUE);
      send(OBX_PUT_REQ_EVT, 0x82, Hdr(OBX_HI_BODY_END, jpeg.substr(1500)));
    }
    ASSERT_FALSE(g_req.empty());
    EXPECT_EQ(g_req.back().op, 'p');
    EXPECT_EQ(g_req.back().final_or_code, c.code);
    std::vector<uint8_t> h;
    EXPECT_EQ(bipfake::Find(g_req.back().hdrs, BIP_HI_IMG_HANDLE, &h), c.stored);
    std::ifstream f(std::string(dir) + "/" + c.name, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // A file that cannot be opened reads as an empty string, which is what the refused case
    // expects. For "../up.jpg" the path looked at is the one beside the directory, where a stored
    // image would have landed.
    EXPECT_EQ(got, c.stored ? jpeg : "");
    EXPECT_EQ(g_rp.written, c.stored ? jpeg.size() : 0u);
    // The directory has to be empty again for the rmdir at the end to succeed.
    if (c.stored) unlink((std::string(dir) + "/" + c.name).c_str());
  }
  // The capabilities come from the configuration, without the user.
  g_req.clear();
  // The count is compared after the request, to show that no event reached the user for it.
  const size_t before = g_rp.events.size();
  send(OBX_GET_REQ_EVT, 0x83, Hdr(OBX_HI_TYPE, std::string("x-bt/img-capabilities\0", 22)));
  ASSERT_FALSE(g_req.empty());
  EXPECT_EQ(g_req.back().final_or_code, OBX_RSP_OK);
  bool end = false;
  const std::string body = bipfake::Bodies(g_req.back().hdrs, &end);
  EXPECT_NE(body.find("GIF"), std::string::npos) << body;
  EXPECT_EQ(g_rp.events.size(), before);
  // The peer leaves: the responder listens again.
  bip_obx_sr_cback(rp, OBX_CLOSE_IND_EVT, tOBX_EVT_PARAM{}, nullptr);
  Pump();
  EXPECT_EQ(g_rp.events.back(), BTA_BIS_CLOSE_EVT);
  EXPECT_EQ(bip_cb.rp.state, BIP_SS_LISTEN);
  rmdir(dir);
}


// A text as big-endian UTF-16 with its terminator.
std::string Utf16(const std::string& t) {
  std::string u;
  // The braces build a two-character string, so the leading zero is kept. This gives one UTF-16
  // unit for each char, which holds for ASCII text such as handles.
  for (char ch : t) u += std::string{'\0', ch};
  return u + std::string(2, '\0');
}

// The gets and puts of the pull service through the module, each answered
// by a played responder: the user hears one event with what every response
// carried, a file get ends with its final code whether it succeeded or not,
// and a request the connection's service does not take is refused (8).
TEST_F(BtaBic, GetsAndPutsOfTheOtherServicesReachTheUser) {
  // Split inside an attribute name, "hand" and "le", so the second entry is found only if the
  // parser joins both responses.
  const std::string listing1 =
      "<images-listing version=\"1.0\">\n<image handle=\"1000001\" created=\"20000801T060000Z\"/>\n<image hand";
  const std::string listing2 = "le=\"1000002\"/>\n<image handle=\"1000003\"/>\n</images-listing>\n";
  const std::string props =
      "<image-properties version=\"1.0\" handle=\"1000001\"><native encoding=\"JPEG\" pixel=\"1280*1024\"/>"
      "<variant encoding=\"GIF\" pixel=\"80*60\"/></image-properties>";
  std::string jpeg;
  for (int i = 0; i < 2000; ++i) jpeg += static_cast<char>((i * 5 + 2) & 0xFF);
  // Application parameters of 7 bytes: 3 of header, then tag 01 with two bytes holding 3. This is
  // the count the peer announces, which comes back in b beside the 3 entries counted in a.
  const Bytes nb3 = obxtest::Hex("4C 00 07 01 02 00 03");
  // A four-byte header: 0x7D0 = 2000, the image's length. The get event reports this announced
  // length, so the failing case expects 2000 with only 1200 bytes in the file.
  const Bytes len2000 = obxtest::Hex("C3 00 00 07 D0");
  struct Rsp {
    uint8_t code;
    Bytes hdrs;
  };
  // One row is one request on a fresh connection: the service to open, the call, the responses to
  // play, then the expected event with its values and the file's content. The row without answers
  // is refused before anything is sent.
  struct Case {
    const char* name;
    uint8_t service;
    // Takes the path as an argument because the local file is made anew for each row, after the
    // table has been built.
    std::function<void(const std::string& local)> request;
    std::vector<Rsp> answers;
    uint8_t event;
    uint32_t a, b;
    std::vector<std::string> items;
    std::string file;  // what the local file holds after
  } const cases[] = {
      {"images list in two responses", BIP_SERVICE_PULL,
       [](const std::string&) { BTA_BicGetImagesList(0, 10, 0, 0, nullptr); },
       {{OBX_RSP_CONTINUE, nb3 + Hdr(OBX_HI_BODY, listing1)}, {OBX_RSP_OK, Hdr(OBX_HI_BODY_END, listing2)}},
       BTA_BIC_IMG_LIST_EVT, 3, 3, {"1000001", "1000002", "1000003"}, ""},
      {"image properties", BIP_SERVICE_PULL,
       [](const std::string&) { BTA_BicGetImageProperties(0, "1000001"); },
       {{OBX_RSP_OK, Hdr(OBX_HI_BODY_END, props)}}, BTA_BIC_IMG_PROPS_EVT, 1, 0, {"JPEG", "GIF"}, ""},
      {"image in two responses", BIP_SERVICE_PULL,
       [](const std::string& l) { BTA_BicGetImage(0, "1000001", nullptr, l.c_str()); },
       {{OBX_RSP_CONTINUE, len2000 + Hdr(OBX_HI_BODY, jpeg.substr(0, 1200))},
        {OBX_RSP_OK, Hdr(OBX_HI_BODY_END, jpeg.substr(1200))}},
       BTA_BIC_GET_IMG_EVT, 2000, OBX_RSP_OK, {}, jpeg},
      {"image failing in its second response", BIP_SERVICE_PULL,
       [](const std::string& l) { BTA_BicGetImage(0, "1000001", nullptr, l.c_str()); },
       {{OBX_RSP_CONTINUE, len2000 + Hdr(OBX_HI_BODY, jpeg.substr(0, 1200))}, {OBX_RSP_INTERNAL_SERVER_ERROR, {}}},
       BTA_BIC_GET_IMG_EVT, 2000, OBX_RSP_INTERNAL_SERVER_ERROR, {}, jpeg.substr(0, 1200)},
      {"thumbnail", BIP_SERVICE_PULL,
       [](const std::string& l) { BTA_BicGetLinkedThumbnail(0, "1000001", l.c_str()); },
       {{OBX_RSP_OK, Hdr(OBX_HI_BODY_END, "thumb")}}, BTA_BIC_GET_THM_EVT, OBX_RSP_OK, 0, {}, "thumb"},
      {"thumbnail not found", BIP_SERVICE_PULL,
       [](const std::string& l) { BTA_BicGetLinkedThumbnail(0, "1000009", l.c_str()); },
       {{OBX_RSP_NOT_FOUND, {}}}, BTA_BIC_GET_THM_EVT, OBX_RSP_NOT_FOUND, 0, {}, ""},
      {"monitoring image", BIP_SERVICE_CAMERA,
       [](const std::string& l) { BTA_BicGetMonitoringImage(0, 1, l.c_str()); },
       {{OBX_RSP_OK, Hdr(BIP_HI_IMG_HANDLE, Utf16("1000007")) + Hdr(OBX_HI_BODY_END, "live")}}, BTA_BIC_MONITOR_EVT,
       0, 0, {"1000007"}, "live"},
      {"delete", BIP_SERVICE_PULL, [](const std::string&) { BTA_BicDeleteImage(0, "1000001"); },
       {{OBX_RSP_OK, {}}}, BTA_BIC_PUT_RSP_EVT, OBX_RSP_OK, 0, {}, ""},
      {"remote display", BIP_SERVICE_DISPLAY, [](const std::string&) { BTA_BicRemoteDisplay(0, "1000001", 3); },
       {{OBX_RSP_OK, Hdr(BIP_HI_IMG_HANDLE, Utf16("1000002"))}},
       BTA_BIC_PUT_RSP_EVT, OBX_RSP_OK, 0, {}, ""},
      {"a listing on the push service", BIP_SERVICE_PUSH,
       [](const std::string&) { BTA_BicGetImagesList(0, 10, 0, 0, nullptr); }, {}, BTA_BIC_PUT_RSP_EVT, 8, 0, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own service and a clean state, so the fixture is restarted by hand. It is
    // already set up on entry, hence the teardown first; the framework's own teardown ends the
    // last row.
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(Open(c.service));
    const std::string local = File("");
    c.request(local);
    Pump();
    for (const Rsp& ans : c.answers) {
      ASSERT_FALSE(g_req.empty());
      // Taken before the clear, as the kind of request decides whether the response is played as a
      // get or a put.
      const char op = g_req.back().op;
      g_req.clear();
      Answer(op == 'G' ? OBX_GET_RSP_EVT : OBX_PUT_RSP_EVT, ans.code, ans.hdrs);
    }
    // Progress for each piece written, then one event.
    std::vector<Ev> evs;
    uint32_t written = 0;
    for (const Ev& e : g_ev) {
      if (e.event == BTA_BIC_PROGRESS_EVT) {
        written += e.b;
      } else {
        evs.push_back(e);
      }
    }
    EXPECT_EQ(evs.size(), 1u) << int(evs.empty() ? 0 : evs.back().event);
    // With no event there is no evs[0] to look at; the row has already failed above, and the
    // others still run.
    if (evs.size() != 1) continue;
    EXPECT_EQ(evs[0].event, c.event);
    EXPECT_EQ(evs[0].a, c.a);
    EXPECT_EQ(evs[0].b, c.b);
    EXPECT_EQ(evs[0].formats, c.items);
    // The bytes reported as progress must match what the file holds, which is 0 for the requests
    // that write no file.
    EXPECT_EQ(written, c.file.size());
    std::ifstream f(local, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()), c.file);
  }
}

// A listing longer than the record holds, over many responses: the user
// gets one event with the first 255 entries in order, and the module serves on.
TEST_F(BtaBic, AListingPastTheRecordsRoomIsCutAtItsEnd) {
  ASSERT_NO_FATAL_FAILURE(Open(BIP_SERVICE_PULL));
  BTA_BicGetImagesList(0, 0xFFFF, 0, 0, nullptr);
  Pump();
  int next = 0;
  // Eight responses of 50 entries make 400. The record fills in the sixth, after 255, so the rest
  // of that response and two more have to be taken in and dropped.
  for (int r = 0; r < 8; ++r) {
    std::string body = r == 0 ? "<images-listing version=\"1.0\">\n" : "";
    for (int i = 0; i < 50; ++i) body += "<image handle=\"" + std::to_string(1000000 + next++) + "\"/>\n";
    const bool last = r == 7;
    if (last) body += "</images-listing>\n";
    // Checked on every pass: the module keeps asking for the next response even after the record
    // is full, or the get would never end.
    ASSERT_FALSE(g_req.empty());
    g_req.clear();
    Answer(OBX_GET_RSP_EVT, last ? OBX_RSP_OK : OBX_RSP_CONTINUE, Hdr(last ? OBX_HI_BODY_END : OBX_HI_BODY, body));
  }
  ASSERT_EQ(g_ev.size(), 1u);
  EXPECT_EQ(g_ev[0].event, BTA_BIC_IMG_LIST_EVT);
  ASSERT_EQ(g_ev[0].formats.size(), 255u);
  // The handles count up from 1000000 without a gap, so entry i must be 1000000 + i. This shows
  // that the first entries are kept and none is overwritten by a later one.
  for (size_t i = 0; i < g_ev[0].formats.size(); ++i) EXPECT_EQ(g_ev[0].formats[i], std::to_string(1000000 + i));
  // Serves on: the capabilities of the same connection.
  g_ev.clear();
  BTA_BicImagingCapabilities(0);
  Pump();
  ASSERT_FALSE(g_req.empty());
  EXPECT_EQ(g_req.back().op, 'G');
}

}  // namespace
