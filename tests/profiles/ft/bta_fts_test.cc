// The file transfer server module between OBEX request bytes and a real
// folder tree: listings checked by xmllint, gets and puts byte for byte, the
// SetPath and Action codes, and a hostile peer's names and lengths, with
// nothing read or written outside the served root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "adaptation/bta_co/bta_fs_co.h"
#include "runtime/gki/byte_io.h"
#include "tests/obex/obx_test_env.h"
#include "tests/profiles/ft/fts_fakes.h"
#include "tests/support/temp_root.h"

namespace {

using obxtest::Bytes;
using ftsfake::g_rsp;

// A path as the server sees it; Host() puts the temporary root in front to get the real one.
constexpr char kRoot[] = "/sdcard/ft";

// The operation is filled for access requests only, the status for completed ones only; otherwise
// both stay 0. The path is copied, so it does not depend on the server's buffer.
struct Ev {
  tBTA_FTS_EVT evt;
  tBTA_FT_OPER oper;
  std::string path;
  uint8_t status;
};
std::vector<Ev> g_ev;
int g_allow = 1;  // 1 allow every access, 0 refuse, -1 leave unanswered

// Plays the application and answers an access request at once, from inside the callback, as
// g_allow says. With -1 the request stays open.
void cback(tBTA_FTS_EVT e, tBTA_FTS* p) {
  Ev ev{e, 0, "", 0};
  if (e == BTA_FTS_ACCESS_EVT) {
    ev.oper = p->p_access->oper;
    ev.path = p->p_access->p_name;
    if (g_allow >= 0) {
      // A listing is answered through the directory call-in instead of the access response.
      // Refusing it means reporting the end of the directory, which is why a refused listing comes
      // out empty but complete and not as an error code.
      if (ev.oper == BTA_FT_OPER_GET_LIST) {
        bta_fs_ci_direntry(g_allow ? BTA_FS_CO_OK : BTA_FS_CO_EODIR, 0xFFFF);
      } else {
        BTA_FtsAccessRsp(ev.oper, g_allow ? BTA_FT_ACCESS_ALLOW : BTA_FT_ACCESS_FORBID, ev.path.c_str());
      }
    }
  } else if (e == BTA_FTS_PUT_CMPL_EVT || e == BTA_FTS_GET_CMPL_EVT || e == BTA_FTS_DEL_CMPL_EVT) {
    ev.path = p->obj.p_name;
    ev.status = p->obj.status;
  }
  g_ev.push_back(ev);
}

// ---- request bytes ---------------------------------------------------------------------------

Bytes Unicode(uint8_t id, const std::u16string& s, bool terminate = true) {
  // Builds a name header: text in 16-bit units, high byte first, with a length that includes its
  // own three bytes. "ab" with its terminator gives 6 + 3 = 9. An empty name still has length 5,
  // so it differs from sending no name header at all.
  Bytes v;
  for (char16_t c : s) {
    v.push_back(static_cast<uint8_t>(c >> 8));
    v.push_back(static_cast<uint8_t>(c));
  }
  if (terminate) v.insert(v.end(), {0, 0});
  const size_t n = v.size() + 3;
  v.insert(v.begin(), {id, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  return v;
}
// Each char becomes one 16-bit unit, which is right for ASCII names only.
Bytes Name(const std::string& s, uint8_t id = OBX_HI_NAME) { return Unicode(id, std::u16string(s.begin(), s.end())); }
// The two length bytes count the identifier and themselves, hence the 3 added.
Bytes Seq(uint8_t id, const Bytes& val) {
  Bytes v{id, static_cast<uint8_t>((val.size() + 3) >> 8), static_cast<uint8_t>(val.size() + 3)};
  v.insert(v.end(), val.begin(), val.end());
  return v;
}
Bytes Type(const std::string& t) {
  Bytes b(t.begin(), t.end());
  // The type string carries its terminating zero, which the length includes.
  b.push_back(0);
  return Seq(OBX_HI_TYPE, b);
}
Bytes Body(const std::string& s, bool end) { return Seq(end ? OBX_HI_BODY_END : OBX_HI_BODY, Bytes(s.begin(), s.end())); }
// A four-byte number header has no length field; its size follows from the identifier.
Bytes Len(uint32_t n) {
  return {OBX_HI_LENGTH, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes v;
  for (const Bytes& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// ---- answers -----------------------------------------------------------------------------------

// The Body and End-of-Body contents of a built response.
std::string BodyOf(const Bytes& h, bool* p_end = nullptr) {
  // The top two bits of a header identifier tell its form: 0xC0 is followed by four bytes, 0x80 by
  // one, and the other two by a 16-bit length and that much data. Headers that are not a body are
  // stepped over on this basis. *p_end is only ever set to true, so the caller must start it at
  // false.
  std::string out;
  hvp::ByteReader r(h.data(), h.size());
  while (r.remaining() > 0 && r.ok()) {
    const uint8_t id = r.u8();
    if ((id & 0xC0) == 0xC0) {
      r.skip(4);
    } else if ((id & 0xC0) == 0x80) {
      r.skip(1);
    } else {
      const uint16_t n = r.u16be();
      // The length includes the three header bytes. One below 3 is taken as an empty value, as the
      // subtraction would otherwise go negative.
      auto v = r.view(n >= 3 ? n - 3 : 0);
      if (id == OBX_HI_BODY || id == OBX_HI_BODY_END) out.append(v.begin(), v.end());
      if (id == OBX_HI_BODY_END && p_end != nullptr) *p_end = true;
    }
  }
  return out;
}

// The server and the real file call-outs work on a temporary directory tree, while OBEX below them
// is faked: requests enter through bta_fts_obx_cback(), the messages they cause wait in g_msgs
// until Pump() runs them, and answers gather in g_rsp. Since nothing moves without Pump(), a test
// can decide the order of events.
class Fts : public hvp::test::TempRootTest {
 protected:
  Fts() : TempRootTest("fts") {}
  void SetUp() override {
    TempRootTest::SetUp();
    // The call-outs grant writes by the others' bits to files not the Bluetooth user's.
    old_umask_ = umask(0);
    GKI_init();
    ftsfake::g_msgs.clear();
    g_rsp.clear();
    g_ev.clear();
    g_allow = 1;
    ftsfake::g_mtu = 8065;
    // Installed before the server is enabled, since all its file access goes through this table.
    bta_fs_co_install(&bta_fs_co_funcs);
    Mkdir("/sdcard");
    Mkdir(kRoot);
    BTA_FtsEnable(0x37, "OBEX File Transfer", kRoot, FALSE, 0, nullptr, cback, 4);
    ftsfake::Pump();
    ASSERT_EQ(bta_fts_cb.state, BTA_FTS_LISTEN_ST);
    // Tests start connected, with packets large enough that small answers fit into one.
    Connect(8065);
  }
  void TearDown() override {
    // The server shuts down and is seen idle while the call-outs are still there for it to use.
    // The umask goes back afterwards, because it applies to the whole process.
    BTA_FtsDisable();
    ftsfake::Pump();
    EXPECT_EQ(bta_fts_cb.state, BTA_FTS_IDLE_ST);
    bta_fs_co_install(nullptr);
    umask(old_umask_);
    TempRootTest::TearDown();
  }
  mode_t old_umask_ = 022;
  // The server must be listening, so a test that is already connected closes the link first. The
  // fake's MTU is set to the same value, as List() measures packets against it, and the answer to
  // the connect is dropped.
  void Connect(uint16_t mtu) {
    tOBX_EVT_PARAM prm{};
    prm.conn.mtu = mtu;
    ftsfake::g_mtu = mtu;
    bta_fts_obx_cback(1, OBX_CONNECT_REQ_EVT, prm, nullptr);
    ftsfake::Pump();
    ASSERT_EQ(bta_fts_cb.state, BTA_FTS_CONN_ST);
    g_rsp.clear();
  }
  std::string Host(const std::string& dev) const { return root_ + dev; }
  void Mkdir(const std::string& dev) const { ASSERT_EQ(mkdir(Host(dev).c_str(), 0777), 0) << dev; }
  void Write(const std::string& dev, const std::string& text) const {
    // The stream is a temporary and closes at the end of the statement, so the file is complete on
    // disk before the next request.
    std::ofstream(Host(dev), std::ios::binary) << text;
  }
  std::string Read(const std::string& dev) const {
    std::ifstream f(Host(dev), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& dev) const {
    struct stat st {};
    // lstat() looks at the entry itself, so a symbolic link counts as present even if its target
    // is missing.
    return lstat(Host(dev).c_str(), &st) == 0;
  }
  // Files are listed when the browse list names them.
  void BrowseList(const std::vector<std::string>& names) const {
    // Results are ignored because the directories may already exist; Write() fills the list with
    // one name per line. Folders need no entry: the listing test sees "sub" without naming it.
    mkdir(Host("/data").c_str(), 0777);
    mkdir(Host("/data/misc").c_str(), 0777);
    mkdir(Host("/data/misc/bluetoothd").c_str(), 0777);
    std::string text;
    for (const auto& n : names) text += n + "\n";
    Write("/data/misc/bluetoothd/browselist.txt", text);
  }

  // One request in, its last answer out.
  ftsfake::Rsp Send(tOBX_EVT evt, uint8_t opcode, const Bytes& hdrs, tOBX_EVT_PARAM prm = {}, Bytes pre = {}) {
    // Lays out opcode, length, any fixed bytes and then the headers. The length covers the whole
    // packet, so it is filled in last.
    Bytes b{opcode, 0, 0};
    b.insert(b.end(), pre.begin(), pre.end());
    b.insert(b.end(), hdrs.begin(), hdrs.end());
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    b[2] = static_cast<uint8_t>(b.size());
    // Emptied so that an answer found afterwards belongs to this request.
    g_rsp.clear();
    bta_fts_obx_cback(1, evt, prm, obxtest::RxPkt(b, evt));
    ftsfake::Pump();
    // An operation of '-' with code 0 marks a request that got no answer. If there were several,
    // only the last is returned, so a test that cares about their number has to look at g_rsp
    // itself.
    return g_rsp.empty() ? ftsfake::Rsp{'-', 0, {}} : g_rsp.back();
  }
  // The final flag is given twice, as the top bit of opcode 0x83 and in the parsed parameters,
  // because the server gets both the packet and the parameters. Put() and SetPath() do the same
  // with theirs.
  ftsfake::Rsp Get(const Bytes& hdrs) {
    tOBX_EVT_PARAM prm{};
    prm.get.final = 1;
    return Send(OBX_GET_REQ_EVT, 0x83, hdrs, prm);
  }
  // Type 1 makes the request a delete, which carries a name and no body.
  ftsfake::Rsp Put(const Bytes& hdrs, bool final, uint8_t type = 0) {
    tOBX_EVT_PARAM prm{};
    prm.put.final = final;
    prm.put.type = type;
    return Send(OBX_PUT_REQ_EVT, final ? 0x82 : 0x02, hdrs, prm);
  }
  // Bit 0 of the flags asks for the parent folder and bit 1 forbids creating: 0x03 goes up, 0x02
  // enters an existing folder, 0x00 creates if needed and enters. The second fixed byte is 0.
  ftsfake::Rsp SetPath(uint8_t flags, const Bytes& hdrs) {
    tOBX_EVT_PARAM prm{};
    prm.sp.flag = flags;
    return Send(OBX_SETPATH_REQ_EVT, 0x85, hdrs, prm, {flags, 0});
  }
  // Action 0 copies and 1 moves.
  ftsfake::Rsp Action(uint8_t id, const Bytes& hdrs) {
    return Send(OBX_ACTION_REQ_EVT, 0x86, Cat({{OBX_HI_ACTION_ID, id}, hdrs}));
  }
  ftsfake::Rsp Abort() { return Send(OBX_ABORT_REQ_EVT, 0xFF, {}); }
  // A whole listing: every packet's body joined, each packet within the MTU.
  std::string List(const Bytes& name_hdr, int* p_packets = nullptr) {
    std::string xml;
    int packets = 0;
    ftsfake::Rsp r = Get(Cat({Type("x-obex/folder-listing"), name_hdr}));
    // The bound ends the loop if the server never stops continuing; the code is then still
    // CONTINUE and the check for OK below fails. Only the first request carries type and name, the
    // later ones are empty.
    for (int i = 0; i < 2000; ++i) {
      ++packets;
      // The 3 stands for the response code and the packet length in front of the headers.
      EXPECT_LE(r.hdrs.size() + 3, ftsfake::g_mtu);
      xml += BodyOf(r.hdrs);
      if (r.code != OBX_RSP_CONTINUE) break;
      r = Get({});
    }
    EXPECT_EQ(r.code, OBX_RSP_OK);
    if (p_packets != nullptr) *p_packets = packets;
    return xml;
  }
  // xmllint's verdict on a listing.
  bool WellFormed(const std::string& xml) const {
    // Put at the top of the temporary root, outside the served folder, so that it never shows up
    // in a later listing.
    const std::string f = root_ + "/listing.xml";
    std::ofstream(f) << xml;
    // True only for exit status 0, so a missing xmllint fails the test too. Without a validation
    // option it checks the form of the XML, not the DTD.
    return std::system(("xmllint --noout '" + f + "' 2>/dev/null").c_str()) == 0;
  }
};

// ---- listing ---------------------------------------------------------------------------------

TEST_F(Fts, ListingIsWellFormedEscapedAndHasTheParentOnlyBelowTheRoot) {
  Mkdir("/sdcard/ft/sub");
  // Holds all five characters that XML has escapes for.
  const std::string odd = "a&b<c>\"d'.txt";
  Write("/sdcard/ft/plain.txt", "12345");
  Write("/sdcard/ft/" + odd, "x");
  Write("/sdcard/ft/sub/inner.txt", "y");
  BrowseList({"plain.txt", odd, "inner.txt"});
  const std::string root = List({});
  EXPECT_TRUE(root.starts_with(
      "<?xml version=\"1.0\"?>\n<!DOCTYPE folder-listing SYSTEM \"obex-folder-listing.dtd\">\n"
      "<folder-listing version=\"1.0\">\n"));
  EXPECT_TRUE(root.ends_with("</folder-listing>"));
  EXPECT_TRUE(WellFormed(root)) << root;
  EXPECT_EQ(root.find("parent-folder"), std::string::npos);
  EXPECT_NE(root.find(" <folder name=\"sub\"/>\n"), std::string::npos);
  EXPECT_NE(root.find("name=\"plain.txt\" size=\"5\" user-perm=\"R\""), std::string::npos);
  EXPECT_NE(root.find("name=\"a&amp;b&lt;c&gt;&quot;d&apos;.txt\""), std::string::npos) << root;
  EXPECT_EQ(root.find("name=\".\""), std::string::npos);
  EXPECT_EQ(root.find("name=\"..\""), std::string::npos);

  // Lists a child folder by name from the root; the current folder does not change for this.
  const std::string sub = List(Name("sub"));
  EXPECT_TRUE(WellFormed(sub)) << sub;
  EXPECT_NE(sub.find("<folder-listing version=\"1.0\">\n <parent-folder/>\n"), std::string::npos);
  EXPECT_NE(sub.find("inner.txt"), std::string::npos);
}

// Unlike the other refusals, which answer UNAUTHORIZED, a refused listing answers OK with a valid
// document that has no entries.
TEST_F(Fts, ListingRefusedByTheApplicationIsEmptyAndWhole) {
  Mkdir("/sdcard/ft/sub");
  g_allow = 0;
  const ftsfake::Rsp r = Get(Type("x-obex/folder-listing"));
  EXPECT_EQ(r.code, OBX_RSP_OK);
  const std::string xml = BodyOf(r.hdrs);
  EXPECT_TRUE(WellFormed(xml)) << xml;
  EXPECT_EQ(xml.find("sub"), std::string::npos);
}

// A small packet and many entries: continuation packets, none over the MTU,
// every entry once, and a name too long for any packet left out rather than
// sent for ever.
TEST_F(Fts, LargeListingContinuesWithinThePeersPacket) {
  ASSERT_EQ(bta_fts_cb.state, BTA_FTS_CONN_ST);
  // The packet size is agreed at connect time, so the fixture's connection has to be closed before
  // one with 255 bytes can be made.
  BTA_FtsClose();
  ftsfake::Pump();
  bta_fts_obx_cback(1, OBX_CLOSE_IND_EVT, {}, nullptr);
  ftsfake::Pump();
  Connect(255);
  constexpr int kN = 5000;
  // Folders rather than files, since they are listed without a browse list.
  for (int i = 0; i < kN; ++i) Mkdir("/sdcard/ft/d" + std::to_string(i));
  // Its entry would take 250 + 19 = 269 characters, more than a whole packet of 255.
  Mkdir("/sdcard/ft/" + std::string(250, 'L'));
  int packets = 0;
  const std::string xml = List({}, &packets);
  EXPECT_TRUE(WellFormed(xml));
  // The 5000 entries take 21 to 24 characters each, about 119,000 in all. At no more than 249 body
  // bytes a packet that needs over 470 packets, still well below the 2000 that List() allows.
  EXPECT_GT(packets, 100);
  for (int i : {0, 1234, kN - 1}) EXPECT_NE(xml.find("\"d" + std::to_string(i) + "\""), std::string::npos) << i;
  size_t count = 0;
  for (size_t at = xml.find("<folder name="); at != std::string::npos; at = xml.find("<folder name=", at + 1)) ++count;
  // An exact count shows that no entry was repeated at a packet boundary and that the over-long
  // one was left out.
  EXPECT_EQ(count, static_cast<size_t>(kN));
}

// ---- get and put -------------------------------------------------------------------------------

TEST_F(Fts, GetReturnsTheFileAndAnEmptyFileInOneAnswer) {
  std::string big;
  for (int i = 0; i < 30000; ++i) big += static_cast<char>('a' + i % 26);
  Write("/sdcard/ft/big.bin", big);
  Write("/sdcard/ft/empty.bin", "");
  ftsfake::Rsp r = Get(Name("big.bin"));
  // The body of this first answer is not collected, yet the result must equal the whole file: the
  // data only starts with the second request. The loop is bounded in case the server never
  // finishes.
  ASSERT_EQ(r.code, OBX_RSP_CONTINUE);
  std::string got;
  for (int i = 0; i < 100 && r.code == OBX_RSP_CONTINUE; ++i) {
    r = Get({});
    got += BodyOf(r.hdrs);
  }
  EXPECT_EQ(r.code, OBX_RSP_OK);
  EXPECT_EQ(got, big);
  r = Get(Name("empty.bin"));
  bool end = false;
  EXPECT_EQ(r.code, OBX_RSP_OK);
  EXPECT_EQ(BodyOf(r.hdrs, &end), "");
  // An empty file still needs its End-of-Body header, or the peer could not tell that the object
  // is complete.
  EXPECT_TRUE(end);
  r = Get(Name("missing.bin"));
  EXPECT_EQ(r.code, OBX_RSP_NOT_FOUND);
}

// A put goes to a partial file and takes the target name only when whole:
// the old file stays until then, and an abort leaves neither name.
TEST_F(Fts, PutReplacesOnlyWhenWholeAndAbortLeavesNothing) {
  Write("/sdcard/ft/doc.txt", "old");
  // Five of ten bytes: they go to .hvpd-part-doc.txt, so the target still reads "old" after this
  // packet.
  EXPECT_EQ(Put(Cat({Name("doc.txt"), Len(10), Body("01234", false)}), false).code, OBX_RSP_CONTINUE);
  EXPECT_EQ(Read("/sdcard/ft/doc.txt"), "old");
  EXPECT_EQ(Put(Body("56789", true), true).code, OBX_RSP_OK);
  EXPECT_EQ(Read("/sdcard/ft/doc.txt"), "0123456789");
  EXPECT_FALSE(Exists("/sdcard/ft/.hvpd-part-doc.txt"));

  // Sent without a length header, which a put does not need.
  EXPECT_EQ(Put(Cat({Name("new.txt"), Body("half", false)}), false).code, OBX_RSP_CONTINUE);
  EXPECT_EQ(Abort().code, OBX_RSP_OK);
  EXPECT_FALSE(Exists("/sdcard/ft/new.txt"));
  EXPECT_FALSE(Exists("/sdcard/ft/.hvpd-part-new.txt"));

  // A dropped link in the middle of a put: the same.
  EXPECT_EQ(Put(Cat({Name("drop.txt"), Body("half", false)}), false).code, OBX_RSP_CONTINUE);
  bta_fts_obx_cback(1, OBX_CLOSE_IND_EVT, {}, nullptr);
  ftsfake::Pump();
  EXPECT_EQ(bta_fts_cb.state, BTA_FTS_LISTEN_ST);
  EXPECT_FALSE(Exists("/sdcard/ft/drop.txt"));
  EXPECT_FALSE(Exists("/sdcard/ft/.hvpd-part-drop.txt"));
  // The dropped link left the server listening, so the next request needs a new connection.
  Connect(8065);

  // Bodies past the Length the peer gave: refused, nothing kept.
  EXPECT_EQ(Put(Cat({Name("lie.txt"), Len(4), Body("0123456789", false)}), false).code, OBX_RSP_BAD_REQUEST);
  // Ten bytes arrived against a stated length of 4. The excess is noticed on this packet, without
  // waiting for the final one.
  EXPECT_FALSE(Exists("/sdcard/ft/lie.txt"));
  EXPECT_FALSE(Exists("/sdcard/ft/.hvpd-part-lie.txt"));
}

// An abort that arrives while a whole put is being renamed into place: one
// answer (the abort's), and nothing else sent for the put.
TEST_F(Fts, AbortDuringTheFinalRenameGetsOneAnswer) {
  // Built by hand because Send() would pump every message and the rename would be over before the
  // abort. The packet is 31 bytes long, so the low length byte is enough.
  Bytes b = Cat({{0x82, 0, 0}, Name("late.txt"), Body("data", true)});
  b[2] = static_cast<uint8_t>(b.size());
  tOBX_EVT_PARAM prm{};
  prm.put.final = 1;
  g_rsp.clear();
  bta_fts_obx_cback(1, OBX_PUT_REQ_EVT, prm, obxtest::RxPkt(b, OBX_PUT_REQ_EVT));
  // The put, its access answer, its open and its write: the rename's answer is next.
  for (int i = 0; i < 4 && !ftsfake::g_msgs.empty(); ++i) {
    BT_HDR* p = ftsfake::g_msgs.front();
    ftsfake::g_msgs.pop_front();
    // A true result leaves the buffer to the caller, which must free it; on false it is not the
    // caller's to free.
    if (bta_fts_hdl_event(p)) GKI_freebuf(p);
  }
  // Confirms the stop was at the right point: the rename has been asked for and its answer is not
  // yet handled. If the number of steps in a put changes, the loop above must change with it.
  ASSERT_TRUE(bta_fts_cb.committing);
  bta_fts_obx_cback(1, OBX_ABORT_REQ_EVT, {}, obxtest::RxPkt({0xFF, 0, 3}, OBX_ABORT_REQ_EVT));
  // The abort is handled before the rename's answer.
  ftsfake::g_msgs.push_front(ftsfake::g_msgs.back());
  // The abort was the newest message; it has been moved to the front and its old place at the back
  // is removed here, so that it is not handled twice.
  ftsfake::g_msgs.pop_back();
  ftsfake::Pump();
  std::string ops;
  for (const auto& r : g_rsp) ops += r.op;
  // One letter for each answer sent, so a late answer to the put would make the string longer.
  EXPECT_EQ(ops, "B");
  // Whether late.txt itself exists is not checked, since the rename was already on its way. The
  // next put shows that the server takes requests again.
  EXPECT_FALSE(Exists("/sdcard/ft/.hvpd-part-late.txt"));
  EXPECT_EQ(Put(Cat({Name("next.txt"), Body("n", true)}), true).code, OBX_RSP_OK);
}

TEST_F(Fts, RefusedAccessAnswersUnauthorizedAndTouchesNothing) {
  Write("/sdcard/ft/keep.txt", "k");
  Mkdir("/sdcard/ft/sub");
  g_allow = 0;
  // Every kind of request that asks for access is tried: put, delete, get, create folder, enter
  // folder and move. Afterwards the files and the current folder must be as they were.
  EXPECT_EQ(Put(Cat({Name("keep.txt"), Body("new", true)}), true).code, OBX_RSP_UNAUTHORIZED);
  EXPECT_EQ(Put(Name("keep.txt"), true, 1).code, OBX_RSP_UNAUTHORIZED);
  EXPECT_EQ(Get(Name("keep.txt")).code, OBX_RSP_UNAUTHORIZED);
  EXPECT_EQ(SetPath(0x00, Name("made")).code, OBX_RSP_UNAUTHORIZED);
  EXPECT_EQ(SetPath(0x02, Name("sub")).code, OBX_RSP_UNAUTHORIZED);
  EXPECT_EQ(Action(1, Cat({Name("keep.txt"), Name("moved.txt", OBX_HI_DEST_NAME)})).code, OBX_RSP_UNAUTHORIZED);
  EXPECT_EQ(Read("/sdcard/ft/keep.txt"), "k");
  EXPECT_FALSE(Exists("/sdcard/ft/made"));
  EXPECT_FALSE(Exists("/sdcard/ft/moved.txt"));
  EXPECT_EQ(std::string(bta_fts_cb.p_workdir), kRoot);
}

// ---- setpath, delete, action -----------------------------------------------------------------

TEST_F(Fts, SetPathDeleteAndActionAnswerTheirCodes) {
  Mkdir("/sdcard/ft/sub");
  Write("/sdcard/ft/f.txt", "f");
  struct Case {
    const char* what;
    // A function and not a result, so that each request is sent in the loop, after the cases
    // before it have done their work.
    std::function<ftsfake::Rsp()> req;
    uint8_t code;
    const char* workdir;  // after the request
  };
  // The order matters, as each case starts from the folder and files left by the one before. The
  // copy creates g.txt, so the second copy is refused; the move then takes g.txt to sub/h.txt, its
  // leading slash meaning the served root; f.txt is deleted once with OK and the second time is
  // not found.
  const std::vector<Case> cases = {
      {"back up at the root", [&] { return SetPath(0x03, {}); }, OBX_RSP_NOT_FOUND, kRoot},
      {"back up without don't-create", [&] { return SetPath(0x01, {}); }, OBX_RSP_BAD_REQUEST, kRoot},
      {"create without a name", [&] { return SetPath(0x00, {}); }, OBX_RSP_BAD_REQUEST, kRoot},
      {"forward to a missing folder", [&] { return SetPath(0x02, Name("none")); }, OBX_RSP_NOT_FOUND, kRoot},
      {"forward", [&] { return SetPath(0x02, Name("sub")); }, OBX_RSP_OK, "/sdcard/ft/sub"},
      {"up", [&] { return SetPath(0x03, {}); }, OBX_RSP_OK, kRoot},
      {"make and enter", [&] { return SetPath(0x00, Name("new")); }, OBX_RSP_OK, "/sdcard/ft/new"},
      {"to the root by no name", [&] { return SetPath(0x02, {}); }, OBX_RSP_OK, kRoot},
      {"enter an existing one by create", [&] { return SetPath(0x00, Name("sub")); }, OBX_RSP_OK, "/sdcard/ft/sub"},
      {"up with an empty name goes to the root", [&] { return SetPath(0x03, Name("")); }, OBX_RSP_OK, kRoot},
      {"copy", [&] { return Action(0, Cat({Name("f.txt"), Name("g.txt", OBX_HI_DEST_NAME)})); }, OBX_RSP_OK, kRoot},
      {"copy over an existing file", [&] { return Action(0, Cat({Name("f.txt"), Name("g.txt", OBX_HI_DEST_NAME)})); },
       OBX_RSP_BAD_REQUEST, kRoot},
      {"move into a folder from the root",
       [&] { return Action(1, Cat({Name("g.txt"), Name("/sub/h.txt", OBX_HI_DEST_NAME)})); }, OBX_RSP_OK, kRoot},
      {"action on a missing source", [&] { return Action(1, Cat({Name("zz"), Name("y", OBX_HI_DEST_NAME)})); },
       OBX_RSP_NOT_FOUND, kRoot},
      {"action without a destination", [&] { return Action(0, Name("f.txt")); }, OBX_RSP_BAD_REQUEST, kRoot},
      {"unknown action", [&] { return Action(7, Name("f.txt")); }, OBX_RSP_BAD_REQUEST, kRoot},
      {"delete a file", [&] { return Put(Name("f.txt"), true, 1); }, OBX_RSP_OK, kRoot},
      {"delete a folder", [&] { return Put(Name("new"), true, 1); }, OBX_RSP_OK, kRoot},
      {"delete a missing file", [&] { return Put(Name("f.txt"), true, 1); }, OBX_RSP_NOT_FOUND, kRoot},
      {"put without a name", [&] { return Put(Body("x", true), true); }, OBX_RSP_BAD_REQUEST, kRoot},
  };
  for (const Case& c : cases) {
    const ftsfake::Rsp r = c.req();
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(std::string(bta_fts_cb.p_workdir), c.workdir) << c.what;
  }
  EXPECT_FALSE(Exists("/sdcard/ft/f.txt"));
  EXPECT_FALSE(Exists("/sdcard/ft/g.txt"));
  // The content went from f.txt through the copy g.txt to its place in sub, and it outlives the
  // deletion of f.txt.
  EXPECT_EQ(Read("/sdcard/ft/sub/h.txt"), "f");
  EXPECT_FALSE(Exists("/sdcard/ft/new"));
}

// ---- a hostile peer ----------------------------------------------------------------------------

TEST_F(Fts, EveryNameThatCouldLeaveTheRootIsRefused) {
  Mkdir("/sdcard/ft/a");
  // Lies inside the temporary root but beside the served folder, so a request that got out would
  // leave a trace the test can see.
  Mkdir("/outside");
  Write("/outside/secret", "secret");
  ASSERT_EQ(symlink(Host("/outside").c_str(), Host("/sdcard/ft/out").c_str()), 0);
  ASSERT_EQ(symlink(Host("/outside/secret").c_str(), Host("/sdcard/ft/secret").c_str()), 0);
  // Parent steps, absolute paths, both kinds of slash, a control character and a name of 300
  // characters. In the one with an embedded zero, a check that stops at the zero would see only
  // "ok", so the explicit length of 8 is needed to keep the rest.
  const std::vector<Bytes> names = {
      Name("../x"), Name("a/../../x"), Name("/etc/passwd"), Name(".."), Name("."), Name("a\\..\\x"),
      Name(std::string("x\x01y")), Unicode(OBX_HI_NAME, std::u16string(u"ok\0/../x", 8)), Name(std::string(300, 'n')),
  };
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(Get(names[i]).code, OBX_RSP_BAD_REQUEST) << i;
    EXPECT_EQ(Put(Cat({names[i], Body("evil", true)}), true).code, OBX_RSP_BAD_REQUEST) << i;
    EXPECT_EQ(Put(names[i], true, 1).code, OBX_RSP_BAD_REQUEST) << i;
    // Only success is ruled out here, as the refusal code of SetPath is not fixed by this test.
    EXPECT_NE(SetPath(0x02, names[i]).code, OBX_RSP_OK) << i;
    EXPECT_NE(SetPath(0x00, names[i]).code, OBX_RSP_OK) << i;
    // A good source with a bad destination, so both names of an action are shown to be checked,
    // the source by the next line.
    EXPECT_EQ(Action(0, Cat({Name("a"), Unicode(OBX_HI_DEST_NAME, u"../stolen")})).code, OBX_RSP_BAD_REQUEST) << i;
    EXPECT_EQ(Action(0, Cat({names[i], Name("b", OBX_HI_DEST_NAME)})).code, OBX_RSP_BAD_REQUEST) << i;
    EXPECT_EQ(std::string(bta_fts_cb.p_workdir), kRoot) << i;
  }
  // Links inside the root are never followed out of it.
  EXPECT_EQ(Get(Name("secret")).code, OBX_RSP_NOT_FOUND);
  // The names are well formed, so these are not bad requests: they fail when the link would have
  // to be followed.
  EXPECT_EQ(SetPath(0x02, Name("out")).code, OBX_RSP_NOT_FOUND);
  // The code is left open except that the put may not go on; what counts is that the file behind
  // the link keeps its content.
  EXPECT_NE(Put(Cat({Name("secret"), Body("overwrite", true)}), true).code, OBX_RSP_CONTINUE);
  EXPECT_EQ(Read("/outside/secret"), "secret");
  EXPECT_EQ(std::string(bta_fts_cb.p_workdir), kRoot);
  EXPECT_EQ(Get(Cat({Type("x-obex/folder-listing"), Name("out")})).code, OBX_RSP_NOT_FOUND);
  // The places the names above would have reached: "../x" from the served root is /sdcard/x, and
  // "../stolen" is /sdcard/stolen.
  EXPECT_FALSE(Exists("/sdcard/x"));
  EXPECT_FALSE(Exists("/x"));
  EXPECT_FALSE(Exists("/stolen"));
  EXPECT_FALSE(Exists("/sdcard/stolen"));
}

// SetPath chains and abort storms, bounded: the server keeps its folder
// inside the root and serves on.
TEST_F(Fts, SetPathChainsAndAbortStormsLeaveTheServerServing) {
  // Deeper and deeper until the path is full, then back up past the root.
  int made = 0;
  // Each success adds the two characters "/n" to the 10 of the root. Once the path is full the
  // server answers with an internal error and stays where it is, so made counts the depth reached.
  for (int i = 0; i < 300; ++i) {
    const uint8_t code = SetPath(0x00, Name("n")).code;
    ASSERT_TRUE(code == OBX_RSP_OK || code == OBX_RSP_INTERNAL_SERVER_ERROR) << i;
    made += code == OBX_RSP_OK;
    ASSERT_TRUE(std::string(bta_fts_cb.p_workdir).starts_with(kRoot));
    ASSERT_LE(std::strlen(bta_fts_cb.p_workdir), p_bta_fs_cfg->max_path_len);
  }
  EXPECT_GT(made, 100);
  EXPECT_LT(made, 300);
  for (int i = 0; i < 300; ++i) {
    // Going up must succeed exactly as often as going down did and then find nothing above the
    // root, which shows that no failed step changed the current folder.
    EXPECT_EQ(SetPath(0x03, {}).code, i < made ? OBX_RSP_OK : OBX_RSP_NOT_FOUND) << i;
  }
  EXPECT_EQ(std::string(bta_fts_cb.p_workdir), kRoot);
  for (int i = 0; i < 500; ++i) {
    // Every third abort has an open put to undo, the others have nothing under way.
    if (i % 3 == 0) Put(Cat({Name("s.txt"), Body("abc", false)}), false);
    Abort();
  }
  EXPECT_FALSE(Exists("/sdcard/ft/s.txt"));
  EXPECT_FALSE(Exists("/sdcard/ft/.hvpd-part-s.txt"));
  Write("/sdcard/ft/f.txt", "f");
  const ftsfake::Rsp r = Get(Name("f.txt"));
  EXPECT_EQ(r.code, OBX_RSP_CONTINUE);
  // Even a one-byte file takes two requests: the first answer is CONTINUE and the data comes with
  // the second.
  EXPECT_EQ(BodyOf(Get({}).hdrs), "f");
}

TEST_F(Fts, NameCheckTable) {
  // Only the exact names "." and ".." are refused, so "..a" is allowed. Names with the prefix of
  // partial files are refused, which keeps a peer from naming a put in progress.
  struct Case {
    const char* name;
    bool ok;
  } const cases[] = {{"a.txt", true}, {"..a", true}, {"a b", true}, {"", false}, {".", false}, {"..", false},
                     {"a/b", false}, {"a\\b", false}, {"a\nb", false}, {"\x7f", false}, {".hvpd-part-x", false}};
  for (const Case& c : cases) EXPECT_EQ(bta_fts_name_is_element(c.name), c.ok) << c.name;
}


// ---- reliable sessions -------------------------------------------------------------------------

// A resumed session's first GET can come before the call-outs hand back the
// reopened file (its call-in still queued behind the request): the GET waits
// for the file and is answered from where the file stood, never from no file.
std::string g_resume_host;
// Globals, because the replaced call-outs are plain function pointers and their lambdas cannot
// capture anything.
uint32_t g_resume_size = 0;
bool g_resume_fails = false;

TEST_F(Fts, AResumedGetThatComesBeforeItsReopenedFileWaitsForIt) {
  for (const bool fails : {false, true}) {
  SCOPED_TRACE(fails ? "the file cannot be reopened" : "reopened");
  g_resume_fails = fails;
  std::string data(20000, '\0');
  // The pattern repeats every 256 bytes: offset 0 holds 3 and offset 8000 holds 195, so an answer
  // starting from the beginning of the file would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  Write("/sdcard/ft/big.bin", data);
  g_resume_host = Host("/sdcard/ft/big.bin");
  g_resume_size = static_cast<uint32_t>(data.size());
  // The stored session's operation is a get of big.bin, reopened at its offset.
  static tBTA_FS_CO_IF co;
  // Starts from the real call-outs in each round and replaces two of them; the rest still work on
  // the real files.
  co = bta_fs_co_funcs;
  co.session_info = [](const BD_ADDR, const uint8_t*, uint8_t, BOOLEAN open, uint8_t* p_oper, uint8_t) {
    if (open && p_oper != nullptr) *p_oper = FTS_OP_GET_FILE;
  };
  co.resume_op = [](uint32_t offset, uint16_t evt, uint8_t) {
    // A failed reopening hands back no descriptor and a failure status, and the waiting get has to
    // be answered from that.
    if (g_resume_fails) {
      bta_fs_ci_resume_op(-1, offset, BTA_FS_CO_FAIL, "/sdcard/ft/big.bin", 0, g_resume_size, offset, evt);
      return;
    }
    const int fd = open(g_resume_host.c_str(), O_RDONLY);
    // Moves the descriptor to the stored offset, so that the next read continues where the session
    // stopped.
    lseek(fd, offset, SEEK_SET);
    bta_fs_ci_resume_op(fd, offset, BTA_FS_CO_OK, "/sdcard/ft/big.bin", g_resume_size, g_resume_size, offset, evt);
  };
  bta_fs_co_install(&co);
  // The resume has to arrive at a listening server, so the fixture's connection is closed first.
  bta_fts_obx_cback(1, OBX_CLOSE_IND_EVT, {}, nullptr);
  ftsfake::Pump();
  ASSERT_EQ(bta_fts_cb.state, BTA_FTS_LISTEN_ST);

  uint8_t info[OBX_SESSION_INFO_SIZE] = {};
  tOBX_EVT_PARAM sess{};
  sess.sess.sess_op = 3;
  sess.sess.ssn = 5;
  sess.sess.obj_offset = 8000;
  sess.sess.p_sess_info = info;
  // There is no Pump() between the session request, the connect and the get. That leaves the
  // reopened file's call-in in the queue when the get arrives, which is the order under test;
  // pumping in between would hide it.
  bta_fts_obx_cback(1, OBX_SESSION_REQ_EVT, sess, nullptr);
  tOBX_EVT_PARAM conn{};
  conn.conn.mtu = 8065;
  bta_fts_obx_cback(1, OBX_CONNECT_REQ_EVT, conn, nullptr);
  tOBX_EVT_PARAM get{};
  get.get.final = 1;
  // The same sequence number as in the session request above.
  get.get.ssn = 5;
  g_rsp.clear();
  // The get that single response mode goes on with after a resume carries no packet.
  bta_fts_obx_cback(1, OBX_GET_REQ_EVT, get, nullptr);
  ftsfake::Pump();
  ASSERT_FALSE(g_rsp.empty());
  EXPECT_EQ(g_rsp.back().op, 'G');
  if (fails) {
    EXPECT_EQ(g_rsp.back().code, OBX_RSP_INTERNAL_SERVER_ERROR) << "refused, not left unanswered";
  } else {
    EXPECT_EQ(g_rsp.back().code, OBX_RSP_CONTINUE);
    const std::string body = BodyOf(g_rsp.back().hdrs);
    ASSERT_FALSE(body.empty());
    // Compares as many bytes as the answer carried, starting at the stored offset of 8000.
    EXPECT_TRUE(body == data.substr(8000, body.size())) << "answered from where the file stood";
  }
  // Returns to what SetUp() made, the real call-outs and an open connection, for the second round
  // and for TearDown().
  bta_fts_obx_cback(1, OBX_CLOSE_IND_EVT, {}, nullptr);
  ftsfake::Pump();
  bta_fs_co_install(&bta_fs_co_funcs);
  Connect(8065);
  }
}

}  // namespace
