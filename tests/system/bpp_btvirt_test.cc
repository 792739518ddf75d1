// Printing between two real daemons on the emulated air, B the printer
// (started by its test entry): A asks B's attributes, creates a job, watches
// it on the status channel, sends a 200 kB document that B's folder holds
// byte for byte, serves B a referenced object, and cancels a second job.
// Every SOAP body either side wrote is pulled out of A's capture with tshark
// and is well-formed by xmllint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer_daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/sbc_tools.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Sandbox;
using hvpd_test::read_file;

struct Peer : hvp::test::ScriptedPeer {
  bool wait(const std::string& s, std::chrono::milliseconds limit = 120s) const { return wait_for(s, limit); }
};

void start_peer(Sandbox& sbx, const std::string& name, Peer* p, const std::string& program = "bpp_peer") {
  Node* n = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  ASSERT_NE(n, nullptr) << sbx.error();
  std::filesystem::create_directories(n->path("/data/property"));
  std::filesystem::create_directories(n->path("/data/print"));
  std::filesystem::create_directories(n->path("/data/docs"));
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_OBEX")) << "5";
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BPP")) << "5";
  const std::string bin = hvp::test::built_program("tests/support/" + program);
  ASSERT_FALSE(bin.empty()) << program << " not built";
  const std::string var = program == "bpp_peer" ? "BPP_PEER" : "OBX_PEER";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(n, bin, name, var + "_OUT", var + "_CMD", {}, "up", p,
                                                    hvp::test::Line::kTunnel));
}

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

// Every SOAP body of a capture: the byte-sequence headers of the OBEX
// packets (bodies, and targets and parameters that fall outside any
// envelope) in frame order, joined per direction, cut from each
// "CONTENT-LENGTH:" to the end of its envelope.
std::vector<std::string> soap_bodies(const std::string& cap, std::string* err) {
  std::vector<std::string> as;
  for (int dlci = 2; dlci < 64; ++dlci) {
    as.push_back("-d");
    as.push_back("btrfcomm.dlci==" + std::to_string(dlci) + ",obex");
  }
  const auto rows =
      hvp::test::capture_fields(cap, {"hci_h4.direction", "obex.header.value.byte_sequence"}, "obex", err, as);
  std::string stream[2];
  for (const auto& r : rows) {
    if (r.size() < 2 || r[1].empty()) continue;
    const int dir = r[0] == "0x01" ? 1 : 0;
    size_t a = 0;
    for (;;) {
      const size_t b = r[1].find(',', a);
      const std::string v = r[1].substr(a, b == std::string::npos ? std::string::npos : b - a);
      if (v != "<MISSING>") stream[dir] += unhex(v);
      if (b == std::string::npos) break;
      a = b + 1;
    }
  }
  std::vector<std::string> out;
  for (const std::string& s : stream) {
    for (size_t at = s.find("CONTENT-LENGTH:"); at != std::string::npos; at = s.find("CONTENT-LENGTH:", at + 1)) {
      const size_t end = s.find("</s:Envelope>", at);
      if (end == std::string::npos) break;
      out.push_back(s.substr(at, end + 13 - at));
    }
  }
  return out;
}

::testing::AssertionResult WellFormed(const std::string& body, const std::string& dir) {
  const size_t blank = body.find("\r\n\r\n");
  if (blank == std::string::npos) return ::testing::AssertionFailure() << "no header block:\n" << body;
  const std::string path = dir + "/soap.xml";
  std::ofstream(path, std::ios::binary) << body.substr(blank + 4);
  std::string out;
  if (hvp::test::run_tool("xmllint --noout '" + path + "' 2>&1", &out) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << out << "\n" << body;
}

TEST(BppPair, APrinterDaemonTakesAJobWatchedToItsEndAndFetchesAReferencedObject) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bpp");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bpp_sender", &a));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bpp_printer", &b));
  b.cmd("printer /data/print formats=150");  // an answer of two packets
  ASSERT_TRUE(b.wait("pr started n=1")) << b.dump();

  // 200 kB of text without the SOAP header's words, and an image it refers to.
  std::string doc;
  for (int i = 0; doc.size() < 200 * 1024; ++i) doc += "line " + std::to_string(i * 7919 % 100003) + " of the report\n";
  std::ofstream(a.node->path("/data/docs/report.txt"), std::ios::binary) << doc;
  std::string logo;
  for (int i = 0; i < 12000; ++i) logo += static_cast<char>((i * 29 + (i >> 6)) & 0xFF);
  std::ofstream(a.node->path("/data/docs/logo.jpg"), std::ios::binary) << logo;

  a.cmd("sender " + b.addr);
  ASSERT_TRUE(a.wait("snd con ch=1")) << a.dump() << b.dump();
  ASSERT_TRUE(b.wait("pr con h=1 ch=1")) << b.dump();
  // The printer's attributes, escaped on the way, read into the record.
  a.cmd("attrs");
  ASSERT_TRUE(a.wait("snd attrs ")) << a.dump() << b.dump();
  std::string formats = "text/plain,application/vnd.pwg-xhtml-print+xml:1.0,image/jpeg";
  for (int i = 0; i < 150; ++i) formats += ",application/x-f" + std::to_string(i);
  EXPECT_TRUE(a.has("snd attrs name=Office & <Lab> location=Room 2 state=1 color=1 copies=9 sides=0x30 loaded=1 "
                    "formats=" + formats + " sizes=iso_a4_210x297mm,na_letter_8.5x11in status=0x0"))
      << a.dump();
  a.cmd("job monthly_report");
  ASSERT_TRUE(a.wait("snd job id=256 status=0x0")) << a.dump() << b.dump();
  EXPECT_TRUE(b.has("pr req op=8 entries=4 name=monthly_report job=256")) << b.dump();
  // Watched on the status channel from waiting to completed.
  a.cmd("status");
  ASSERT_TRUE(a.wait("snd con ch=2")) << a.dump() << b.dump();
  a.cmd("event");
  ASSERT_TRUE(a.wait("snd event job=256 state=2")) << a.dump() << b.dump();
  a.cmd("doc /data/docs/report.txt text/plain 1");
  ASSERT_TRUE(b.wait("pr put h=1 name=report.txt type=text/plain job=256")) << b.dump() << a.dump();
  ASSERT_TRUE(b.wait("pr doc stored=report.txt", 240s)) << b.dump() << a.dump();
  EXPECT_EQ(read_file(b.node->path("/data/print/report.txt")), doc);
  ASSERT_TRUE(a.wait("snd event job=256 state=1")) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait("snd event job=256 state=4")) << a.dump() << b.dump();
  // B fetches the referenced object from A's server; the document is A's
  // complete once B lets the object channel go.
  b.cmd("fetch 1 logo.jpg");
  ASSERT_TRUE(a.wait("snd ref get logo.jpg off=0 count=0")) << a.dump() << b.dump();
  ASSERT_TRUE(b.wait("pr obj cmpl rsp=0x20 stored=ref-logo.jpg")) << b.dump() << a.dump();
  EXPECT_EQ(read_file(b.node->path("/data/print/ref-logo.jpg")), logo);
  EXPECT_FALSE(a.has("snd doc cmpl")) << a.dump();
  b.cmd("release 1");
  ASSERT_TRUE(a.wait("snd doc cmpl ch=3 status=0")) << a.dump() << b.dump();
  // A second job, cancelled: the printer answers with its id and the event
  // watch sees it cancelled.
  a.cmd("job second");
  ASSERT_TRUE(a.wait("snd job id=257 status=0x0")) << a.dump() << b.dump();
  a.cmd("event");
  ASSERT_TRUE(a.wait("snd event job=257 state=2")) << a.dump() << b.dump();
  a.cmd("cancel");
  ASSERT_TRUE(a.wait("snd cancel job=257 status=0x0")) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait("snd event job=257 state=6")) << a.dump() << b.dump();
  a.cmd("stop");
  ASSERT_TRUE(a.wait("snd close ch=1")) << a.dump();
  ASSERT_TRUE(b.wait("pr close h=1 ch=1")) << b.dump();

  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_a));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_b));
  std::string err;
  const std::vector<std::string> bodies = soap_bodies(cap_a, &err);
  EXPECT_EQ(err, "");
  // Requests and answers of: attributes, two jobs, a cancel, the events.
  EXPECT_GE(bodies.size(), 10u);
  size_t answers = 0;
  for (const std::string& body : bodies) {
    answers += body.find("Response xmlns:u=") != std::string::npos ? 1 : 0;
    EXPECT_TRUE(WellFormed(body, a.node->path("/data")));
  }
  EXPECT_GE(answers, 5u);
}

// A hostile printer on the OBEX server calls, paired for real before the
// sender's channel opens: an answer whose CONTENT-LENGTH lies about a cut
// envelope, an attribute list that never ends, and no answer at all. The
// sender ends each request within a bound and serves on: a real printer
// afterwards answers it whole.
TEST(BppPair, AHostilePrinterLeavesTheSenderBoundedAndServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bpp-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  // One link only: the hostile daemon turns into a real printer at the end.
  Peer a, h;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bpp_sender", &a));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bpp_hostile", &h));
  struct Case {
    const char* mode;
    const char* ends_with;  // the sender's line once it gave the request up
  };
  const Case cases[] = {
      // Cut short, with no status of their own: never read as a success.
      {"lie", "loaded=0 formats= sizes= status=0x500"},
      {"endless", "status=0x500"},
      {"mute", "snd timeout ch=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const size_t started = hvp::test::count_of(h.text(), "hx started rc=0");
    h.cmd(std::string("hostile ") + c.mode);
    ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(h.text(), "hx started rc=0") > started; }, 60s))
        << h.dump();
    const size_t before = hvp::test::count_of(a.text(), c.ends_with);
    const size_t cons = hvp::test::count_of(a.text(), "snd con ch=1");
    a.cmd("sender " + h.addr);
    ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.text(), "snd con ch=1") > cons; }, 120s))
        << a.dump() << h.dump();
    a.cmd("attrs");
    ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.text(), c.ends_with) > before; }, 240s))
        << a.dump() << h.dump();
    const size_t closes = hvp::test::count_of(a.text(), "snd close ch=1");
    a.cmd("stop");
    ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.text(), "snd close ch=1") > closes; }, 120s))
        << a.dump();
    h.cmd("hostile off");
    ASSERT_TRUE(h.wait("hx stopped after")) << h.dump();
  }
  // Bounded: the sender gives up after 2 MB, some 300 GETs of 7 kB.
  for (const std::string& l : h.lines("hx stopped after ")) EXPECT_LT(std::stoul(l.substr(17)), 400u) << h.dump();
  // Serves on.
  h.cmd("printer /data/print");
  ASSERT_TRUE(h.wait("pr started n=1")) << h.dump();
  const size_t cons = hvp::test::count_of(a.text(), "snd con ch=1");
  a.cmd("sender " + h.addr);
  ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.text(), "snd con ch=1") > cons; }, 120s))
      << a.dump() << h.dump();
  a.cmd("attrs");
  ASSERT_TRUE(a.wait("snd attrs name=Office & <Lab>")) << a.dump() << h.dump();
  std::string cap_a, cap_h;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(h, &cap_h));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(a, &cap_a));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_a));
}

// A sender that does not speak the profile, on the printer's job service:
// a wrong target is refused, a connection without target may still send a
// document, one named to climb out of the folder is stored inside it, and a
// proper connection is served afterwards.
TEST(BppPair, AStraySenderIsRefusedAndThePrinterServesOn) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bpp-stray");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer b, h;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bpp_printer", &b));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "obx_stray", &h, "obx_peer"));
  b.cmd("printer /data/print");
  ASSERT_TRUE(b.wait("pr started n=1")) << b.dump();
  h.cmd("esdp " + b.addr + " 1118");
  ASSERT_TRUE(h.wait("esdp rc=0 scn=")) << h.dump() << b.dump();
  const std::string scn = h.after("esdp rc=0 scn=").substr(0, h.after("esdp rc=0 scn=").find(' '));
  const std::string job = "0000111800001000800000805f9b34fb", status = "0000112300001000800000805f9b34fb";
  struct Step {
    const char* what;
    std::string cmd;
    std::string answer;
  };
  const Step steps[] = {
      {"the status target on the job service", "econnect " + b.addr + " " + scn + " target=" + status,
       "ecl connected rsp=0x53"},
      {"no target", "econnect " + b.addr + " " + scn, "ecl connected rsp=0x20"},
      {"a climbing name", "eput 5000 name=../../evil.txt type=text/plain", "ecl put done rsp=0x20"},
      {"disconnect", "edisconnect", "ecl disconnected rsp=0x20"},
      {"the job target", "econnect " + b.addr + " " + scn + " target=" + job, "ecl connected rsp=0x20"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    const size_t before = hvp::test::count_of(h.text(), st.answer);
    // A connection asked for while the last one's channel is still being
    // taken down fails at once (the channel is busy): it is asked again.
    const bool connect = st.cmd.rfind("econnect ", 0) == 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    bool answered = false;
    const auto refused = [&](const std::string& t) {
      return hvp::test::count_of(t, "econnect rc=") - hvp::test::count_of(t, "econnect rc=0 ");
    };
    if (connect) {
      // Each session opened so far has ended (a bound, not a check).
      hvpd_test::wait_until(
          [&] {
            const std::string t = h.text();
            return hvp::test::count_of(t, "ecl closed") >= hvp::test::count_of(t, "econnect rc=0 ");
          },
          10s);
    }
    while (!answered && std::chrono::steady_clock::now() < until) {
      const std::string t0 = h.text();
      const size_t closed = hvp::test::count_of(t0, "ecl closed"), no = refused(t0);
      h.cmd(st.cmd);
      bool failed = false;
      hvpd_test::wait_until(
          [&] {
            const std::string t = h.text();
            answered = hvp::test::count_of(t, st.answer) > before;
            failed = connect && !answered && (hvp::test::count_of(t, "ecl closed") > closed || refused(t) > no);
            return answered || failed;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!connect) break;
      if (failed) std::this_thread::sleep_for(500ms);
    }
    ASSERT_TRUE(answered) << h.dump() << b.dump();
  }
  ASSERT_TRUE(b.wait("pr doc stored=document")) << b.dump();
  std::string bytes;
  for (uint32_t i = 0; i < 5000; ++i) bytes += static_cast<char>(hvp::test::stream_byte(i, 1));
  EXPECT_EQ(read_file(b.node->path("/data/print/document")), bytes);
  EXPECT_FALSE(std::filesystem::exists(b.node->path("/evil.txt")));
  EXPECT_FALSE(std::filesystem::exists(b.node->path("/data/evil.txt")));
  // Stopped, the printer is gone from its record and its channel.
  h.cmd("edisconnect");
  ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(h.text(), "ecl disconnected") == 2; }, 60s))
      << h.dump();
  b.cmd("stopprinter");
  // The stop is posted: asked until it has run.
  ASSERT_TRUE(hvpd_test::wait_until([&] {
    b.cmd("printers");
    return b.wait_for("pr stopped n=0", 1s);
  }, 60s)) << b.dump();
  h.cmd("esdp " + b.addr + " 1118");
  ASSERT_TRUE(h.wait("esdp rc=0 none")) << h.dump() << b.dump();
  std::string cap_b, cap_h;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(h, &cap_h));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_b));
}

// A sender whose SOAP request never ends: the printer's daemon refuses it
// within a few packets (the OBEX server gathers a request's packets up to
// one large buffer), long before the sender would stop, and the printer is
// never handed it.
TEST(BppPair, AnEndlessRequestIsRefusedEarly) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bpp-flood");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer b, f;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bpp_printer", &b));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bpp_flood", &f));
  b.cmd("printer /data/print");
  ASSERT_TRUE(b.wait("pr started n=1")) << b.dump();
  const std::string scn = b.after("pr started n=1 scn=");
  f.cmd("flood " + b.addr + " " + scn);
  ASSERT_TRUE(f.wait("fl connected rsp=0x20")) << f.dump() << b.dump();
  ASSERT_TRUE(f.wait("fl rsp=0x40 after ")) << f.dump() << b.dump();
  EXPECT_LE(std::stoul(f.after("fl rsp=0x40 after ")), 8u) << f.dump();
  EXPECT_FALSE(b.has("pr req ")) << b.dump();
  std::string cap_b, cap_f;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(f, &cap_f));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_b));
}

}  // namespace
