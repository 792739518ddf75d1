// The message access server between two daemons on the emulated air: B runs
// one instance with a test application behind its call-outs (an inbox of
// three messages, one with an attachment); A, a client on the project's OBEX
// client, finds the record, connects with the server's target, walks to the
// inbox, lists folders and messages, gets messages whole, without their
// attachment and as a first fraction, pushes a message in three packets and
// sets a message read and deleted. Listings are well-formed XML and tshark
// decodes the record and every OBEX packet of A's capture.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/sandbox.h"
#include "tests/support/sbc_tools.h"
#include "tests/support/system_util.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvpd_test::read_file;
using hvpd_test::wait_until;

constexpr const char* kMasTarget = "BB582B40420C11DBB0DE0800200C9A66";
constexpr const char* kMnsTarget = "BB582B41420C11DBB0DE0800200C9A66";
template <typename T, size_t N>
constexpr size_t cases_size(const T (&)[N]) { return N; }

struct Peer : hvp::test::ScriptedPeer {
  bool wait(const std::string& s, std::chrono::milliseconds limit = 60s) const { return wait_for(s, limit); }
  // Waits for the nth line starting with `prefix`; that line ("" when none came).
  std::string nth(const std::string& prefix, size_t n, std::chrono::milliseconds limit = 60s) const {
    wait_until([&] { return lines(prefix).size() >= n; }, limit);
    const auto ls = lines(prefix);
    return ls.size() >= n ? ls[n - 1] : std::string();
  }
};

Node* start_on(hvp::test::Sandbox& sbx, const std::string& prog, const std::string& name, const std::string& prefix,
               const std::vector<std::pair<std::string, std::string>>& env, Peer* p) {
  Node* n = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  EXPECT_NE(n, nullptr) << sbx.error();
  if (n == nullptr) return nullptr;
  const std::string bin = hvp::test::built_program("tests/support/" + prog);
  EXPECT_FALSE(bin.empty()) << prog << " not built";
  if (bin.empty()) return nullptr;
  hvp::test::start_peer_on(n, bin, name, prefix + "_OUT", prefix + "_CMD", env, "up", p, hvp::test::Line::kTunnel);
  return n;
}

int xmllint_noout(const std::string& file, std::string* out) {
  return hvp::test::run_tool("xmllint --noout '" + file + "' 2>&1", out);
}

TEST(MapServer, AClientListsGetsPushesAndSetsStatusOverTheAir) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("map-server");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer b, a;
  ASSERT_NO_FATAL_FAILURE(start_on(sbx, "mas_peer", "mas_server", "MAS_PEER", {}, &b));
  ASSERT_TRUE(b.wait("mas start status=0 inst=1")) << b.dump();
  Node* an = nullptr;
  ASSERT_NO_FATAL_FAILURE(an = start_on(sbx, "obx_peer", "map_client", "OBX_PEER", {{"OBX_PEER_SECURE", "1"}}, &a));
  ASSERT_NE(an, nullptr);

  // The record: instance 1, SMS GSM and MMS (0x02 | 0x08), and its channel.
  ASSERT_NO_FATAL_FAILURE(a.cmd("esdp " + b.addr + " 1132"));
  const std::string rec = a.nth("esdp ", 1);
  ASSERT_NE(rec.find(" 0x0315=1 0x0316=10"), std::string::npos) << a.dump();
  const size_t s = rec.find("scn=") + 4;
  const std::string scn = rec.substr(s, rec.find(' ', s) - s);
  ASSERT_NE(scn, "0") << rec;

  ASSERT_NO_FATAL_FAILURE(a.cmd("econnect " + b.addr + " " + scn + " target=" + kMasTarget));
  ASSERT_NE(a.nth("ecl connected", 1).find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
  ASSERT_TRUE(b.wait("mas open inst=1")) << b.dump();
  size_t setpaths = 0, gets = 0, puts = 0;
  auto setpath = [&](const std::string& args) {
    a.cmd("esetpath " + args);
    return a.nth("ecl setpath", ++setpaths);
  };
  auto get = [&](const std::string& args) {
    a.cmd("eget " + args);
    return a.nth("ecl get done", ++gets);
  };
  auto put = [&](const std::string& args) {
    a.cmd("eput " + args);
    return a.nth("ecl put done", ++puts);
  };
  EXPECT_NE(setpath("name=telecom").find("rsp=0x20"), std::string::npos) << a.dump();
  EXPECT_NE(setpath("name=msg").find("rsp=0x20"), std::string::npos) << a.dump();
  // A way out of the root is refused.
  EXPECT_NE(setpath("name=..").find("rsp=0x40"), std::string::npos) << a.dump();

  // The folder listing of telecom/msg: the four folders, well-formed.
  const std::string fl = an->path("/data/folders.xml");
  EXPECT_NE(get("type=x-obex/folder-listing out=" + fl).find("rsp=0x20"), std::string::npos) << a.dump();
  std::string lint;
  EXPECT_EQ(xmllint_noout(fl, &lint), 0) << lint << read_file(fl);
  for (const char* f : {"\"inbox\"", "\"outbox\"", "\"sent\"", "\"deleted\""}) {
    EXPECT_NE(read_file(fl).find(f), std::string::npos) << f << "\n" << read_file(fl);
  }
  EXPECT_NE(setpath("name=inbox").find("rsp=0x20"), std::string::npos) << a.dump();
  ASSERT_TRUE(b.wait("mas folder telecom/msg/inbox")) << b.dump();

  // Message listings: offset and count as asked, the whole size in the answer.
  struct ListCase {
    const char* app;  // MaxListCount, ListStartOffset, [ParameterMask]
    std::vector<const char*> handles, absent;
  };
  const ListCase lists[] = {
      {"0102000A020200001004000014C7", {"handle = \"01\"", "handle = \"02\"", "handle = \"03\""}, {}},
      {"0102000202020001", {"handle = \"02\"", "handle = \"03\""}, {"handle = \"01\""}},
      {"0102000102020002", {"handle = \"03\""}, {"handle = \"01\"", "handle = \"02\""}},
  };
  int nlist = 0;
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.app);
    const std::string ml = an->path("/data/list" + std::to_string(++nlist) + ".xml");
    const std::string done = get(std::string("name= type=x-bt/MAP-msg-listing app=") + c.app + " out=" + ml);
    EXPECT_NE(done.find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
    // MessagesListingSize (0x12) is the whole listing's.
    EXPECT_NE(done.find("12020003"), std::string::npos) << done;
    const std::string doc = read_file(ml);
    EXPECT_EQ(xmllint_noout(ml, &lint), 0) << lint << doc;
    for (const char* h : c.handles) EXPECT_NE(doc.find(h), std::string::npos) << h << "\n" << doc;
    for (const char* h : c.absent) EXPECT_EQ(doc.find(h), std::string::npos) << h << "\n" << doc;
  }
  // The mask asked for subject, time, sender name, type, sizes and read:
  // the subject chosen by a sender comes escaped.
  const std::string l1 = read_file(an->path("/data/list1.xml"));
  EXPECT_NE(l1.find("Tom &amp; Jerry&apos;s &quot;&lt;quote&gt;&quot;"), std::string::npos) << l1;
  EXPECT_NE(l1.find("attachment_size = \"101\""), std::string::npos) << l1;
  EXPECT_NE(l1.find("type = \"MMS\""), std::string::npos) << l1;

  // Messages: whole with the attachment, without it, and a first fraction.
  struct GetCase {
    const char* handle;
    const char* app;  // Attachment, Charset, [FractionRequest]
    const char* has;
    const char* lacks;
    const char* app_rsp;  // in the answer's parameters ("" none asked)
  };
  const GetCase msgs[] = {
      {"0000000000000002", "0A0101140101", "filename=photo.jpg", nullptr, ""},
      {"0000000000000002", "0A0100140101", "See the photo", "photo.jpg", ""},
      {"0000000000000003", "0A0100140101150100", "first fraction is this sentence.", "the rest of it", "160101"},
      {"0000000000000003", "0A0100140101", "the rest of it", nullptr, ""},
  };
  int nmsg = 0;
  for (const GetCase& c : msgs) {
    SCOPED_TRACE(std::string(c.handle) + " " + c.app);
    const std::string f = an->path("/data/msg" + std::to_string(++nmsg) + ".txt");
    const std::string done =
        get(std::string("name=") + c.handle + " type=x-bt/message app=" + c.app + " out=" + f);
    EXPECT_NE(done.find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
    const std::string m = read_file(f);
    EXPECT_EQ(m.rfind("BEGIN:BMSG\r\n", 0), 0u) << m;
    EXPECT_NE(m.find("END:BMSG\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find(c.has), std::string::npos) << m;
    if (c.lacks != nullptr) {
      EXPECT_EQ(m.find(c.lacks), std::string::npos) << m;
    }
    if (*c.app_rsp != '\0') {
      EXPECT_NE(done.find(std::string("app=") + c.app_rsp), std::string::npos) << done;
    }
  }
  // An unknown handle is not found.
  EXPECT_NE(get("name=0000000000000009 type=x-bt/message app=0A0100140101").find("rsp=0x44"), std::string::npos)
      << a.dump();

  // A push into the outbox in three packets: continue, continue, success
  // with the new message's handle (hexadecimal, without leading zeros).
  EXPECT_NE(setpath("up name=").find("rsp=0x20"), std::string::npos) << a.dump();
  const std::string pushed = an->path("/data/push.bmsg");
  const std::string body = "BEGIN:MSG\r\nHello from the client\r\nEND:MSG\r\n";
  std::ofstream(pushed, std::ios::binary)
      << "BEGIN:BMSG\r\nVERSION:1.0\r\nSTATUS:READ\r\nTYPE:SMS_GSM\r\nFOLDER:\r\nBEGIN:BENV\r\nBEGIN:VCARD\r\n"
         "VERSION:2.1\r\nN:Doe;Jane\r\nTEL:+15550100\r\nEND:VCARD\r\nBEGIN:BBODY\r\nCHARSET:UTF-8\r\nLENGTH:"
      << body.size() << "\r\n" << body << "END:BBODY\r\nEND:BENV\r\nEND:BMSG\r\n";
  const std::string pdone = put("0 name=outbox type=x-bt/message app=140101 parts=16,16 file=" + pushed);
  EXPECT_NE(pdone.find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
  EXPECT_EQ(pdone.substr(pdone.rfind(" name=") + 1), "name=21") << pdone;
  EXPECT_EQ(hvp::test::count_of(a.text(), "ecl put continue"), 2u) << a.dump();
  ASSERT_TRUE(b.wait("mas pushed")) << b.dump();
  const auto parts = b.lines("mas push ");
  ASSERT_EQ(parts.size(), 3u) << b.dump();
  EXPECT_NE(parts[0].find("n=16 first=1 last=0 folder=outbox charset=1"), std::string::npos) << parts[0];
  EXPECT_NE(parts[1].find("n=16 first=0 last=0"), std::string::npos) << parts[1];
  EXPECT_NE(parts[2].find("first=0 last=1"), std::string::npos) << parts[2];
  EXPECT_NE(b.last("mas pushed").find("n=" + std::to_string(std::filesystem::file_size(pushed)) + " end=1"),
            std::string::npos) << b.dump();

  // Status: message 1 read, then deleted; it leaves the inbox's listing.
  const std::string filler = an->path("/data/filler");
  std::ofstream(filler, std::ios::binary) << "0";
  EXPECT_NE(put("0 name=0000000000000001 type=x-bt/messageStatus app=170100180101 file=" + filler).find("rsp=0x20"),
            std::string::npos) << a.dump() << b.dump();
  EXPECT_TRUE(b.wait("mas read h=0000000000000001 v=1")) << b.dump();
  EXPECT_NE(put("0 name=0000000000000001 type=x-bt/messageStatus app=170101180101 file=" + filler).find("rsp=0x20"),
            std::string::npos) << a.dump() << b.dump();
  EXPECT_TRUE(b.wait("mas delete h=0000000000000001 v=1")) << b.dump();
  EXPECT_NE(setpath("name=inbox").find("rsp=0x20"), std::string::npos) << a.dump();
  const std::string after = an->path("/data/after.xml");
  EXPECT_NE(get("name= type=x-bt/MAP-msg-listing app=0102000A out=" + after).find("12020002"), std::string::npos)
      << a.dump();
  EXPECT_EQ(read_file(after).find("handle = \"01\""), std::string::npos) << read_file(after);
  EXPECT_NE(read_file(after).find("handle = \"02\""), std::string::npos) << read_file(after);

  ASSERT_NO_FATAL_FAILURE(a.cmd("edisconnect"));
  EXPECT_TRUE(a.wait("ecl disconnected rsp=0x20")) << a.dump();
  EXPECT_TRUE(b.wait("mas close")) << b.dump();

  // A's capture: the record and every OBEX packet decode.
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(a, &cap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  std::string err;
  const auto sdp = hvp::test::capture_fields(
      cap, {"btsdp.map.mas.instance_id", "btsdp.map.mas.supported_message_types.sms_gsm",
            "btsdp.map.mas.supported_message_types.mms", "btsdp.map.mas.supported_message_types.email"},
      "btsdp.map.mas.instance_id", &err);
  EXPECT_EQ(err, "");
  ASSERT_FALSE(sdp.empty()) << "no record decoded";
  EXPECT_EQ(sdp[0][0], "1");
  EXPECT_EQ(sdp[0][1], "1");
  EXPECT_EQ(sdp[0][2], "1");
  EXPECT_EQ(sdp[0][3], "0");
  const int dlci = std::stoi(scn) * 2;
  const auto obex = hvp::test::capture_fields(cap, {"obex.opcode", "obex.resp_code", "obex.type"}, "obex", &err,
                                              {"-d", "btrfcomm.dlci==" + std::to_string(dlci) + ",obex"});
  EXPECT_EQ(err, "");
  std::string rows;
  for (const auto& r : obex) {
    for (const auto& f : r) rows += f + " ";
    rows += "\n";
  }
  for (const char* t : {"x-obex/folder-listing", "x-bt/MAP-msg-listing", "x-bt/message", "x-bt/messageStatus"}) {
    EXPECT_NE(rows.find(t), std::string::npos) << t << "\n" << rows;
  }
  std::string bcap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &bcap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(bcap));
}

// Notifications over the air: A, a client of B's instance, runs a
// notification server with a record and a 255-byte packet size, and
// registers; B finds the server and connects back with the notification target.
class MapNotif : public ::testing::Test {
 protected:
  void SetUp() override {
    HVPD_SKIP_WITHOUT_SANDBOX();
    ASSERT_TRUE(sbx_.ok()) << sbx_.error();
    ASSERT_NO_FATAL_FAILURE(start_on(sbx_, "mas_peer", "mas_server", "MAS_PEER", {}, &b));
    ASSERT_TRUE(b.wait("mas start status=0 inst=1")) << b.dump();
    ASSERT_NO_FATAL_FAILURE(an = start_on(sbx_, "obx_peer", "map_client", "OBX_PEER",
                                          {{"OBX_PEER_SECURE", "1"}, {"OBX_PEER_IOCAP", std::to_string(iocap_)}}, &a));
    ASSERT_NE(an, nullptr);
    rpt = an->path("/data/rpt");
    ASSERT_NO_FATAL_FAILURE(a.cmd(std::string("eserver 9 0 target=") + kMnsTarget +
                                  " mtu=255 record=0x1133 outeach=" + rpt));
    ASSERT_TRUE(a.wait("eserver rc=0")) << a.dump();
    ASSERT_TRUE(a.wait("record ok")) << a.dump();
    ASSERT_NO_FATAL_FAILURE(a.cmd("esdp " + b.addr + " 1132"));
    const std::string rec = a.nth("esdp ", 1);
    const size_t s = rec.find("scn=") + 4;
    const std::string scn = rec.substr(s, rec.find(' ', s) - s);
    ASSERT_NE(scn, "0") << rec;
    ASSERT_NO_FATAL_FAILURE(a.cmd("econnect " + b.addr + " " + scn + " target=" + kMasTarget));
    ASSERT_NE(a.nth("ecl connected", 1).find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
    filler_ = an->path("/data/filler");
    std::ofstream(filler_, std::ios::binary) << "0";
    EXPECT_NE(reg(1).find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
    ASSERT_TRUE(b.wait("mas notif reg status=0 inst=1 on=1")) << b.dump();
    ASSERT_TRUE(b.wait("mas mn open inst=1")) << b.dump() << a.dump();
    ASSERT_TRUE(a.wait("esr connect")) << a.dump();
  }
  // The registration PUT, on or off; the answer's line.
  std::string reg(int on) {
    a.cmd(std::string("eput 0 type=x-bt/MAP-NotificationRegistration app=0E010") + std::to_string(on) +
          " file=" + filler_);
    return a.nth("ecl put done", ++puts_);
  }
  int iocap_ = 1;  // A's IO capabilities: display yes/no
  hvp::test::Sandbox sbx_{"map-notif"};
  Peer b, a;
  Node* an = nullptr;
  std::string rpt, filler_;
  size_t puts_ = 0;
};

// A paired with display yes/no, keyboard only, and no input and no output
// (an unauthenticated key, which B's way back accepts). Display only (0) is
// left out: btvirt (bluez-test-tools 5.66) cannot pair a display-only
// initiator with a display yes/no responder. After B's IO Capability
// Response it sends A a second IO Capability Request (event 0x31) where a
// User Confirmation Request (0x33) is due, with or without the MITM bit on
// either side; A's host, already pairing, refuses it "host busy pairing"
// (0x38) as it must, and both sides get Simple Pairing Complete with
// Authentication Failure (0x05), so A's RFCOMM channel never opens. The
// daemon's side of that pairing is tested at the HCI edge instead
// (PairTest.DisplayOnlyInitiatorConfirmsByItselfAndGetsAnUnauthenticatedKey).
class MapNotifIo : public MapNotif, public ::testing::WithParamInterface<int> {
 protected:
  MapNotifIo() { iocap_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(IoCaps, MapNotifIo, ::testing::Values(1, 2, 3));

// Each event report asked of B arrives, in order, each well-formed, a long
// one split over several packets; turning the registration off closes B's client.
TEST_P(MapNotifIo, ARegisteredClientGetsEventReportsInOrder) {
  const std::string long_folder = "telecom/msg/inbox/" + std::string(120, 'l');
  struct Case {
    std::string cmd;
    std::vector<std::string> has;
  } cases[] = {
      {"notify new 20000001 telecom/msg/inbox", {"type = \"NewMessage\"", "handle = \"20000001\"",
                                                  "folder = \"telecom/msg/inbox\""}},
      {"notify deleted 3 telecom/msg/deleted", {"type = \"MessageDeleted\"", "handle = \"03\""}},
      {"notify shift 21 telecom/msg/sent telecom/msg/outbox", {"type = \"MessageShift\"", "handle = \"21\"",
                                                                "old_folder = \"telecom/msg/outbox\""}},
      {"notify new 22 " + long_folder, {"type = \"NewMessage\"", long_folder}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    ASSERT_NO_FATAL_FAILURE(b.cmd(c.cmd));
    EXPECT_NE(b.nth("mas notif sent", ++n).find("status=0 inst=1"), std::string::npos) << b.dump() << a.dump();
    ASSERT_NE(a.nth("esr put done", n), "") << a.dump();
    const std::string f = rpt + "." + std::to_string(n);
    const std::string doc = read_file(f);
    std::string lint;
    EXPECT_EQ(xmllint_noout(f, &lint), 0) << lint << doc;
    for (const std::string& h : c.has) EXPECT_NE(doc.find(h), std::string::npos) << h << "\n" << doc;
  }
  // Each report: its type and instance first, with no body; then the body.
  EXPECT_EQ(a.lines("esr put type=x-bt/MAP-event-report app=0f0101").size(), cases_size(cases)) << a.dump();
  const auto packets = a.lines("esr put packet");
  size_t firsts = 0, bodies = 0;
  for (const std::string& l : packets) {
    firsts += l.find("final=0 body=-1") != std::string::npos;
    bodies += l.find("body=-1") == std::string::npos;
  }
  EXPECT_EQ(firsts, 4u) << a.dump();
  EXPECT_GE(bodies, 5u) << a.dump();  // the long one takes two
  EXPECT_EQ(hvp::test::count_of(a.text(), "final=1"), 4u) << a.dump();

  // Off: B's client disconnects and is reported closed.
  EXPECT_NE(reg(0).find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
  EXPECT_TRUE(b.wait("mas notif reg status=0 inst=1 on=0")) << b.dump();
  EXPECT_TRUE(b.wait("mas mn close")) << b.dump();
  EXPECT_TRUE(a.wait("esr disconnect")) << a.dump();
  EXPECT_TRUE(a.wait("esr close")) << a.dump();
  // A report now finds nobody.
  ASSERT_NO_FATAL_FAILURE(b.cmd("notify new 23 telecom/msg/inbox"));
  EXPECT_NE(b.nth("mas notif sent", cases_size(cases) + 1).find("status=1"), std::string::npos) << b.dump();

  ASSERT_NO_FATAL_FAILURE(a.cmd("edisconnect"));
  EXPECT_TRUE(a.wait("ecl disconnected rsp=0x20")) << a.dump();
  EXPECT_TRUE(b.wait("mas close")) << b.dump();

  // Both captures decode; A's shows B's event reports and A's answers.
  std::string cap, err;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(a, &cap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap));
  const auto obex = hvp::test::capture_fields(cap, {"obex.opcode", "obex.resp_code", "obex.type"}, "obex", &err,
                                              {"-d", "btrfcomm.dlci==18,obex", "-d", "btrfcomm.dlci==19,obex"});
  EXPECT_EQ(err, "");
  size_t reports = 0;
  for (const auto& r : obex) {
    for (const auto& f : r) reports += f == "x-bt/MAP-event-report";
  }
  EXPECT_EQ(reports, 4u);
  std::string bcap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &bcap));
  EXPECT_TRUE(hvp::test::CaptureIsClean(bcap));
}

// A notification server that refuses a report, then one that never answers:
// each report ends failed, B's client closes within the OBEX response bound
// plus its own, and B serves on (a new registration gets a new client).
TEST_F(MapNotif, ANotificationServerThatRefusesOrNeverAnswersIsLeftWithinABound) {
  size_t sent = 0;
  auto notify = [&](const std::string& handle) {
    b.cmd("notify new " + handle + " telecom/msg/inbox");
    return b.nth("mas notif sent", ++sent, 180s);
  };
  ASSERT_NO_FATAL_FAILURE(a.cmd("eputrsp 0x43"));
  ASSERT_TRUE(a.wait("eputrsp 67")) << a.dump();
  EXPECT_NE(notify("1").find("status=1"), std::string::npos) << b.dump() << a.dump();
  ASSERT_NO_FATAL_FAILURE(a.cmd("eputrsp normal"));
  ASSERT_TRUE(a.wait("eputrsp -1")) << a.dump();
  EXPECT_NE(notify("2").find("status=0"), std::string::npos) << b.dump() << a.dump();  // the refusal left it open

  ASSERT_NO_FATAL_FAILURE(a.cmd("eputrsp none"));
  ASSERT_TRUE(a.wait("eputrsp -2")) << a.dump();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_NE(notify("3").find("status=1"), std::string::npos) << b.dump() << a.dump();
  EXPECT_TRUE(b.wait("mas mn close", 60s)) << b.dump();
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(took.count(), 150) << b.dump();
  EXPECT_TRUE(a.has("esr put unanswered")) << a.dump();

  // B serves on: the session answers, and a new registration opens a client.
  ASSERT_NO_FATAL_FAILURE(a.cmd("esetpath name=telecom"));
  EXPECT_NE(a.nth("ecl setpath", 1).find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
  ASSERT_NO_FATAL_FAILURE(a.cmd("eputrsp normal"));
  EXPECT_NE(reg(1).find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
  EXPECT_EQ(b.nth("mas mn open", 2), "mas mn open inst=1") << b.dump() << a.dump();
}

// OBEX bytes: an opcode, its length, and the rest.
std::string packet(const std::string& op, const std::string& rest) {
  char len[5];
  std::snprintf(len, sizeof len, "%04X", static_cast<unsigned>(op.size() / 2 + 2 + rest.size() / 2));
  return op + len + rest;
}
// A Unicode Name header (the text without a terminator when `bare`).
std::string name_hdr(const std::string& n) {
  std::string v;
  char b[5];
  for (char c : n) {
    std::snprintf(b, sizeof b, "00%02X", static_cast<unsigned char>(c));
    v += b;
  }
  if (!n.empty()) v += "0000";
  std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(3 + v.size() / 2));
  return "01" + std::string(b) + v;
}
std::string type_hdr(const std::string& t) {
  std::string v;
  char b[5];
  for (char c : t) {
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(c));
    v += b;
  }
  v += "00";
  std::snprintf(b, sizeof b, "%04X", static_cast<unsigned>(3 + v.size() / 2));
  return "42" + std::string(b) + v;
}

// A client that lies: lengths past the packet or header, parameters whose
// lengths run out of their header, a handle of 17 digits, a push without a
// character set, an ABORT storm. Each is answered or dropped, the server's
// buffers come back, and a well-behaved client is served in full after it.
TEST(MapServer, AHostileClientLeavesTheServerServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  hvp::test::Sandbox sbx("map-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer b, h;
  ASSERT_NO_FATAL_FAILURE(start_on(sbx, "mas_peer", "mas_server", "MAS_PEER", {}, &b));
  ASSERT_TRUE(b.wait("mas start status=0 inst=1")) << b.dump();
  ASSERT_NO_FATAL_FAILURE(start_on(sbx, "obx_peer", "hostile", "OBX_PEER", {{"OBX_PEER_SECURE", "1"}}, &h));
  ASSERT_NO_FATAL_FAILURE(h.cmd("esdp " + b.addr + " 1132"));
  const std::string rec = h.nth("esdp ", 1);
  const size_t s = rec.find("scn=") + 4;
  const std::string scn = rec.substr(s, rec.find(' ', s) - s);
  ASSERT_NE(scn, "0") << rec;
  ASSERT_NO_FATAL_FAILURE(b.cmd("stats"));
  const std::string before = b.nth("stats", 1);
  ASSERT_FALSE(before.empty()) << b.dump();

  ASSERT_NO_FATAL_FAILURE(h.cmd("rawrfc " + b.addr + " " + scn));
  ASSERT_TRUE(h.wait("raw open")) << h.dump() << b.dump();
  size_t rx = 0;
  auto send = [&](const std::string& hex, int times = 1) {
    h.cmd("raw " + hex + " " + std::to_string(times));
  };
  send(packet("80", std::string("10001000") + "460013" + kMasTarget));
  const std::string conn = h.nth("raw rx", ++rx);
  ASSERT_EQ(conn.rfind("raw rx a0", 0), 0u) << h.dump() << b.dump();
  const size_t at = conn.find("cb", 14);
  ASSERT_NE(at, std::string::npos) << conn;
  const std::string cid = "CB" + conn.substr(at + 2, 8);
  const std::string listing = type_hdr("x-bt/MAP-msg-listing");
  const std::string message = type_hdr("x-bt/message");
  // Each request that is answered: the answer's code, first byte.
  struct Case {
    const char* what;
    std::string bytes;
    const char* rsp;  // the answer's first byte
  };
  const Case cases[] = {
      // Parameters that do not fit are not read: the listing comes with the defaults.
      {"parameters running past their header", packet("83", cid + name_hdr("") + listing + "4C000701FF000A"), "a0"},
      {"a parameter of length zero", packet("83", cid + name_hdr("") + listing + "4C0005010000"), "a0"},
      {"a handle of 17 digits", packet("83", cid + name_hdr("00000000000000001") + message + "4C00090A0100140101"), "c0"},
      {"a name header longer than its packet", packet("83", cid + "01FFFF0061"), "c0"},
      {"a header of length one", packet("83", cid + "010001"), "c0"},
      {"a push without a character set", packet("82", cid + name_hdr("") + message + "490008" + "68656C6C6F"), "c0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    send(c.bytes);
    const std::string got = h.nth("raw rx", ++rx);
    EXPECT_EQ(got.rfind(std::string("raw rx ") + c.rsp, 0), 0u) << got << "\n" << h.dump();
    if (h.has("raw closed")) break;
  }
  // An ABORT storm: two hundred at once, with nothing to abort (0xD3).
  send(packet("FF", cid), 200);
  ASSERT_TRUE(wait_until([&] { return h.lines("raw rx").size() >= rx + 1 || h.has("raw closed"); }, 60s)) << h.dump();
  EXPECT_EQ(h.nth("raw rx", rx + 1).rfind("raw rx d30008", 0), 0u) << h.dump();
  const size_t closed = hvp::test::count_of(h.text(), "raw closed");
  ASSERT_NO_FATAL_FAILURE(h.cmd("rawclose"));
  ASSERT_TRUE(b.wait("mas close")) << b.dump();
  // The peer's own port must have ended too before it asks for the channel again.
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(h.text(), "raw closed") > closed; }, 60s)) << h.dump();

  // A packet length past what comes, then the link gone with it half read.
  ASSERT_NO_FATAL_FAILURE(h.cmd("rawrfc " + b.addr + " " + scn));
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(h.text(), "raw open") >= 2; }, 60s)) << h.dump();
  send(packet("80", std::string("10001000") + "460013" + kMasTarget));
  send("83FFF0" + cid);
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(b.text(), "mas open") >= 2; }, 60s)) << b.dump();
  ASSERT_NO_FATAL_FAILURE(h.cmd("rawclose"));
  ASSERT_TRUE(wait_until([&] { return hvp::test::count_of(b.text(), "mas close") >= 2; }, 60s)) << b.dump();

  // The buffers are back, and a client is served in full.
  size_t nstats = 1;
  EXPECT_TRUE(wait_until(
      [&] {
        b.cmd("stats");
        return b.nth("stats", ++nstats) == before;
      },
      30s))
      << before << "\n" << b.dump();
  // The same device, now well-behaved on the project's client.
  Peer& a = h;
  ASSERT_NO_FATAL_FAILURE(a.cmd("econnect " + b.addr + " " + scn + " target=" + kMasTarget));
  ASSERT_NE(a.nth("ecl connected", 1).find("rsp=0x20"), std::string::npos) << a.dump() << b.dump();
  a.cmd("esetpath name=telecom");
  ASSERT_NE(a.nth("ecl setpath", 1).find("rsp=0x20"), std::string::npos) << a.dump();
  a.cmd("esetpath name=msg");
  ASSERT_NE(a.nth("ecl setpath", 2).find("rsp=0x20"), std::string::npos) << a.dump();
  a.cmd("eget name=inbox type=x-bt/MAP-msg-listing app=0102000A");
  const std::string done = a.nth("ecl get done", 1);
  EXPECT_NE(done.find("rsp=0x20"), std::string::npos) << a.dump();
  EXPECT_NE(done.find("12020003"), std::string::npos) << done;
  std::string cap;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap));
}

}  // namespace
