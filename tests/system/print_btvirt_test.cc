// Printing between a daemon driven through `hvpctl print` and printers over
// the emulated controller: B's object push server (B offers nothing else),
// and an imaging responder. A reads each printer's capabilities, then prints
// to it; what B stores is compared byte for byte.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "adaptation/hvp-if/client/hvpif_client.h"
#include "tests/runtime/main/daemon_child.h"
#include "tools/hvpctl_print.h"
#include "tests/support/obex_raw.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::CtlDaemon;
using hvp::test::Node;
using hvp::test::Process;
using hvp::test::run_ctl;
using hvpd_test::read_file;
namespace fs = std::filesystem;

// Ends in a slash because the tests append a bare file name to it, as in kFolder + "letter.txt".
constexpr const char* kFolder = "/data/data/com.quillmor.bt.app.opp/";
// Handed to start_ctl_daemon for each daemon these tests start; the scripted peers do not get it.
const std::vector<std::pair<std::string, std::string>> kOn = {{"service.qlmr.bt.activation", "1"}};

// "00aa01000042" as hvpctl takes it.
std::string colons(const std::string& hex) {
  // Puts a colon before each pair of digits but the first: "00aa01000042" becomes
  // "00:aa:01:00:00:42". The digits keep their case, and the length is taken to be even.
  std::string s;
  for (size_t i = 0; i < hex.size(); i += 2) s += (i ? ":" : "") + hex.substr(i, 2);
  return s;
}

// The newline ties the match to the end of a line but not to its start: "closed status 1" is not
// found in "closed status 12", yet it would be after a prefix on the same line. A last line
// without its newline does not count.
bool has(const std::string& out, const std::string& line) { return out.find(line + "\n") != std::string::npos; }

// A framework sending the printing sub-system commands whose items lie:
// lengths past the message, short and empty parameters, unknown ids.
// A framework client of the printing sub-system, which takes one client at
// a time: the one before may still be leaving.
std::unique_ptr<hvpif::Client> attach_pr(Node* n) {
  // A hundred tries with 200 ms between them, so the pauses alone give the earlier client 20 s to
  // leave. Each try starts from a new client, and a failed one is destroyed with its unique_ptr
  // before the next.
  for (int i = 0; i < 100; ++i) {
    auto c = std::make_unique<hvpif::Client>();
    bool up = false;
    // The connect runs inside in_net, so its result comes back through the captured flag. Both
    // in_net and the connect must succeed before the attach is tried.
    if (n->in_net([&] { up = c->connect(); }) && up && c->attach(SUB_PR, 20000) == HVPIF_REG_OK) return c;
    usleep(200 * 1000);
  }
  // Null means that no try attached; callers must check for it before they use the client.
  return nullptr;
}

// Sends 212 malformed or odd messages in a row without reading any answer, then a plain 4399, and
// looks for a 4533 among whatever comes back. The daemon passes by still taking messages and
// answering, not by any particular reply to the bad ones.
void send_hostile_commands(Node* n) {
  const std::unique_ptr<hvpif::Client> pc = attach_pr(n);
  ASSERT_NE(pc, nullptr);
  hvpif::Client& c = *pc;
  // Four bytes, lowest first, whatever the byte order of the machine: le(4000) gives A0 0F 00 00.
  auto le = [](uint32_t v) {
    return std::vector<uint8_t>{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)};
  };
  // A well-formed address item: the length 6 in four bytes, then the six address bytes. The longer
  // 4403 messages below start with it, so that their fault lies further in.
  std::vector<uint8_t> addr = le(6);
  for (uint8_t b : {0x00, 0xAA, 0x01, 0x01, 0x00, 0x42}) addr.push_back(b);
  // Several of these break off early: the second 4402 begins with 16 as a little-endian number but
  // has just two bytes after it, and 4401 comes empty, with the largest 32-bit value, and with a 7
  // that nothing follows.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> msgs = {
      {4401, {}},
      {4401, le(0xFFFFFFFF)},
      {4401, le(7)},
      {4402, le(0x7FFFFFFF)},
      {4402, {0x10, 0, 0, 0, 'p', 'w'}},
      {4404, le(4000)},
      {4405, {}},
      {4403, {}},
      {4499, le(1)},
      {4408, le(3)},
  };
  // The part that both long 4403 messages share: the good address, 0x80 in little-endian order,
  // and one more byte. 0x80 is also the services value that the capabilities of an object push
  // printer show.
  std::vector<uint8_t> p = addr;
  for (uint8_t b : {0x80, 0, 0, 0, 6}) p.push_back(b);
  // Announces 4096 bytes where the message holds two, "/x", so a reader that believed the length
  // would run far past the end.
  std::vector<uint8_t> lying_name = p;
  for (auto b : le(0)) lying_name.push_back(b);
  for (auto b : le(4096)) lying_name.push_back(b);
  lying_name.insert(lying_name.end(), {'/', 'x'});
  msgs.push_back({4403, lying_name});
  std::vector<uint8_t> no_desc = p;
  for (auto b : le(0)) no_desc.push_back(b);
  for (auto b : le(0)) no_desc.push_back(b);
  for (auto b : le(0)) no_desc.push_back(b);
  for (auto b : le(1)) no_desc.push_back(b);  // a descriptor announced, none follows
  msgs.push_back({4403, no_desc});
  // Runs through the ids 4399 to 4410 again and again with values from 0xFFFFFF00 to 0xFFFFFFC7,
  // large enough to wrap a 32-bit sum of offset and length. The run includes 4400, which disables
  // the printer client, and its last 4400 comes after its last 4399; hence the 4399 sent once more
  // below.
  for (int i = 0; i < 200; ++i) msgs.push_back({static_cast<uint16_t>(4399 + i % 12), le(0xFFFFFF00u + i)});
  for (const auto& [id, params] : msgs) ASSERT_TRUE(c.send(id, SUB_PR, params));
  // The last message still reaches a serving daemon, which answers it.
  ASSERT_TRUE(c.send(4399, SUB_PR, {}));
  bool enabled = false;
  // Other messages may come before the 4533, so up to 400 are read and skipped. Unlike the loops
  // further down, this one also stops on a zero result from recv.
  for (int i = 0; i < 400 && !enabled; ++i) {
    hvpif::Message m;
    if (c.recv(&m, 20000) <= 0) break;
    enabled = m.id == 4533;
  }
  EXPECT_TRUE(enabled);
}

// The framework's abort of a print still searching for the printer's
// services: the print ends with its closed event once the search is over.
void abort_during_search(Node* n, const std::string& addr, const std::function<std::string()>& logs) {
  const std::unique_ptr<hvpif::Client> pc = attach_pr(n);
  ASSERT_NE(pc, nullptr);
  hvpif::Client& c = *pc;
  hvpctl_print::Request r;
  ASSERT_TRUE(hvpif::parse_addr(addr, r.addr));
  r.file = "/data/out/letter.txt";
  // The printer client is enabled before the print is asked for, all on this one connection, so
  // the daemon gets the three commands in this order.
  ASSERT_TRUE(c.send(4399, SUB_PR, {}));
  ASSERT_TRUE(c.send(4403, SUB_PR, hvpctl_print::build_print(r)));
  // Sent straight after the print, without waiting for an event, so that the abort comes while the
  // search is still running.
  ASSERT_TRUE(c.send(4406, SUB_PR, {}));
  // Stays at -1 until a closed event brings its status, whose success value is 0. The check for
  // more than 0 at the end therefore fails both for a missing event and for a print that went
  // through.
  int closed = -1;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (closed < 0 && std::chrono::steady_clock::now() < until) {
    hvpif::Message m;
    // Just a negative result gives up; a zero goes round again until the 120 s are over, since a
    // search can be silent for longer than one 5 s wait.
    if (c.recv(&m, 5000) < 0) break;
    if (m.id == 4536 && !m.params.empty()) closed = m.params[0];
  }
  EXPECT_GT(closed, 0) << "no closed event for the aborted print" << logs();
}

// The framework stops a print under way, once by abort and once by
// disabling the printer client: each ends with its closed event, not success.
void stop_mid_transfer(Node* n, const std::string& addr, const std::string& file,
                       const std::function<std::string()>& logs) {
  // Two rounds, 4406 for the abort and 4400 for the disabling. Each has its own client, which is
  // gone at the end of the round; attach_pr's retries cover the time the daemon needs to let the
  // next one in.
  for (const uint16_t stop : {uint16_t{4406}, uint16_t{4400}}) {
    SCOPED_TRACE(stop);
    const std::unique_ptr<hvpif::Client> pc = attach_pr(n);
    ASSERT_NE(pc, nullptr);
    hvpif::Client& c = *pc;
    hvpctl_print::Request r;
    ASSERT_TRUE(hvpif::parse_addr(addr, r.addr));
    r.file = file;
    // Needed in both rounds, as a new client does not count on the printer client having been left
    // enabled.
    ASSERT_TRUE(c.send(4399, SUB_PR, {}));
    ASSERT_TRUE(c.send(4403, SUB_PR, hvpctl_print::build_print(r)));
    int closed = -1, progress = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (closed < 0 && std::chrono::steady_clock::now() < until) {
      hvpif::Message m;
      if (c.recv(&m, 5000) < 0) break;
      // The counter goes up for progress events alone, and the stop is sent once, on the second of
      // them: by then data is moving. Later progress events may still arrive and are counted
      // without sending it again.
      if (m.id == 4535 && ++progress == 2) {
        ASSERT_TRUE(c.send(stop, SUB_PR, {}));
      }
      if (m.id == 4536 && !m.params.empty()) closed = m.params[0];
    }
    // Shows that the stop was really sent. Without this, a print that failed by itself before any
    // transfer would satisfy the check on the closed status.
    EXPECT_GE(progress, 2) << logs();
    EXPECT_GT(closed, 0) << "the stopped print reported as " << closed << logs();
  }
}

// A's framework answers pairing questions.
void start_agent(Node* n, const std::string& ctl) {
  hvp::test::SpawnOptions o;
  o.name = "agent";
  Process* agent = n->spawn({ctl, "agent", "--yes", "--pin", "0000"}, o);
  ASSERT_NE(agent, nullptr) << n->error();
  // Returning before the agent answers would let a print reach pairing with nobody to reply. The
  // agent is left running for the rest of the test.
  ASSERT_TRUE(hvp::test::wait_log(agent, "agent: answering", 20000ms)) << agent->log();
}

TEST(Print, ATextFileToAnObjectPushOnlyPrinterArrivesWhole) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  ASSERT_FALSE(bin.empty() || ctl.empty()) << "hvpd or hvpctl not built";
  hvp::test::Sandbox sbx("print-opp");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* a = sbx.add_node();
  Node* b = sbx.add_node();
  ASSERT_TRUE(a != nullptr && b != nullptr) << sbx.error();
  for (Node* n : {a, b}) fs::create_directories(n->path(kFolder));
  // Many PUT packets, and bytes that a text cut or re-encoded would change.
  std::string doc;
  // Printable characters with a line break at each multiple of 97. The shift by i >> 6 moves the
  // pattern on after every 64 bytes, so a lost, repeated or swapped block changes the text. For i
  // = 1 the sum is ' ' + 7, an apostrophe; the highest possible is ' ' + 94, a tilde.
  for (int i = 0; i < 40000; ++i) doc += static_cast<char>(i % 97 == 0 ? '\n' : ' ' + (i * 7 + (i >> 6)) % 95);
  fs::create_directories(a->path("/data/out"));
  std::ofstream(a->path("/data/out/letter.txt"), std::ios::binary) << doc;

  CtlDaemon da, db;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, kOn, "Registered IFS"));
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(b, bin, ctl, "b", &db, kOn, "OPS Supported Formats"));
  // Both daemons' logs whole, for a step that fails (the sandbox keeps only their ends).
  const auto logs = [&] { return "\n--- A:\n" + da.d->log() + "--- printer:\n" + db.d->log(); };
  auto r = run_ctl(b, {ctl, "discoverable", "on"}, "discoverable");
  ASSERT_EQ(r.first, 0) << r.second;
  hvp::test::SpawnOptions o;
  o.name = "serve";
  // The server has to be up before A prints, because its log is also what tells below that a file
  // has arrived.
  Process* s = b->spawn({ctl, "opp", "serve", "--yes", "--pin", "0000"}, o);
  ASSERT_TRUE(s != nullptr && hvp::test::wait_log(s, "opp serving", 20000ms)) << (s ? s->log() : b->error());
  ASSERT_NO_FATAL_FAILURE(start_agent(a, ctl));

  // What B's records say: object push alone, announcing any format.
  r = run_ctl(a, {ctl, "-t", "60000", "print", "caps", db.addr}, "caps", 120000ms);
  ASSERT_EQ(r.first, 0) << r.second << logs();
  EXPECT_TRUE(has(r.second, "enabled")) << r.second;
  EXPECT_TRUE(has(r.second, "caps services 0x80 bpp 0x0 opp 0xffffffff bip 0x0")) << r.second;

  r = run_ctl(a, {ctl, "-t", "60000", "print", db.addr, "/data/out/letter.txt"}, "print", 120000ms);
  EXPECT_EQ(r.first, 0) << r.second << logs();
  EXPECT_TRUE(has(r.second, "connected OPP")) << r.second;
  EXPECT_NE(r.second.find("progress "), std::string::npos) << r.second;
  EXPECT_TRUE(has(r.second, "closed status 0")) << r.second;
  // If the closed line were missing, find would give npos, the largest value, and this comparison
  // would hold; the checks before it are what prove that both lines are there.
  EXPECT_LT(r.second.find("connected OPP"), r.second.find("closed status 0")) << r.second;
  // A's closed event does not say that B has finished with its file, so the file is read after the
  // server has reported it.
  ASSERT_TRUE(hvp::test::wait_log(s, std::string("opp received ") + kFolder + "letter.txt", 30000ms)) << s->log();
  EXPECT_EQ(read_file(b->path(std::string(kFolder) + "letter.txt")), doc);

  ASSERT_NO_FATAL_FAILURE(send_hostile_commands(a));
  ASSERT_NO_FATAL_FAILURE(abort_during_search(a, db.addr, logs));
  // Larger than the letter by more than seven times, to leave time for a stop or a kill after the
  // first progress events.
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(' ' + i % 90);
  std::ofstream(a->path("/data/out/big.txt"), std::ios::binary) << big;
  ASSERT_NO_FATAL_FAILURE(stop_mid_transfer(a, db.addr, "/data/out/big.txt", logs));
  // A file that cannot be read is said at once, and the next print still works.
  r = run_ctl(a, {ctl, "-t", "60000", "print", db.addr, "/data/out/missing.txt"}, "print-missing", 120000ms);
  // The tool must fail by itself here, with exit code 1 and the system's reason for the file it
  // could not open.
  EXPECT_EQ(r.first, 1) << r.second;
  EXPECT_TRUE(has(r.second, "cannot print /data/out/missing.txt: No such file or directory")) << r.second;
  r = run_ctl(a, {ctl, "-t", "60000", "print", db.addr, "/data/out/letter.txt"}, "print-again", 120000ms);
  EXPECT_TRUE(has(r.second, "closed status 0")) << r.second << logs();
  // The framework's print killed in the middle: it goes on alone, and the next
  // print is either served whole or refused, never told the killed one's end.
  const std::string closed_line = "Printer Client DISCONNECTED (status";
  // The daemon's log already holds the ends of earlier prints, so later steps compare counts with
  // this one instead of searching for the line.
  const size_t closed_before = hvp::test::count_of(da.d->log(), closed_line);
  const std::string letter_in = std::string("opp received ") + kFolder + "letter.txt";
  const size_t letters_before = hvp::test::count_of(s->log(), letter_in);
  // Removing the earlier copy makes the folder tell the two outcomes apart: a served print has to
  // write the file anew, and after a refused one it has to be absent.
  fs::remove(b->path(std::string(kFolder) + "letter.txt"));
  hvp::test::SpawnOptions ko;
  ko.name = "print-killed";
  Process* killed = a->spawn({ctl, "-t", "60000", "print", db.addr, "/data/out/big.txt"}, ko);
  ASSERT_NE(killed, nullptr) << a->error();
  // Killed only after a progress line, so that the daemon has a transfer under way when its client
  // disappears.
  ASSERT_TRUE(hvp::test::wait_log(killed, "progress ", 60000ms))
      << killed->log() << logs();
  killed->signal(SIGKILL);
  killed->wait(10000ms);
  r = run_ctl(a, {ctl, "-t", "60000", "print", db.addr, "/data/out/letter.txt"}, "print-after-kill", 120000ms);
  // Both outcomes are allowed, since it depends on timing whether the killed print has ended by
  // now. The exit code decides which set of checks applies.
  const bool served = r.first == 0;
  if (served) {
    EXPECT_TRUE(has(r.second, "closed status 0")) << r.second << logs();
    ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(s->log(), letter_in) > letters_before; },
                                      30000ms))
        << s->log();
    EXPECT_EQ(read_file(b->path(std::string(kFolder) + "letter.txt")), doc);
  } else {
    EXPECT_EQ(r.first, 1) << r.second;
    EXPECT_TRUE(has(r.second, "closed status 1")) << r.second << logs();
    // A refused print moves no data, so a progress line here would belong to the killed one.
    EXPECT_EQ(r.second.find("progress "), std::string::npos) << r.second;
    EXPECT_FALSE(fs::exists(b->path(std::string(kFolder) + "letter.txt")));
  }
  const auto killed_ended = [&] {
    // A served print adds an end of its own to that of the killed one. With 5 ends counted before,
    // 7 are awaited if the print was served and 6 if it was refused.
    return hvp::test::count_of(da.d->log(), closed_line) >= closed_before + (served ? 2 : 1);
  };
  {
    // A client attached meanwhile hears none of the killed print's events.
    const std::unique_ptr<hvpif::Client> pc = attach_pr(a);
    ASSERT_NE(pc, nullptr);
    ASSERT_TRUE(pc->send(4399, SUB_PR, {}));
    int heard = 0;
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!killed_ended() && std::chrono::steady_clock::now() < until) {
      hvpif::Message m;
      // The short wait lets the loop look at the daemon's log again about five times a second
      // while nothing arrives.
      if (pc->recv(&m, 200) < 0) break;
      // Adds 1 for a progress or closed event and 0 for anything else; this client asked for no
      // print, so the sum has to stay 0.
      heard += m.id == 4535 || m.id == 4536;
    }
    EXPECT_EQ(heard, 0) << logs();
  }
  // The killed print's end, before the next print.
  ASSERT_TRUE(hvpd_test::wait_until(killed_ended, 120000ms)) << logs();
  // SIGTERM ends both daemons in the middle of a print, their marks cleared.
  hvp::test::SpawnOptions po;
  po.name = "print-cut";
  // Left running on purpose: the daemons are stopped below while this print still has data to
  // send.
  Process* cut = a->spawn({ctl, "-t", "60000", "print", db.addr, "/data/out/big.txt"}, po);
  ASSERT_NE(cut, nullptr) << a->error();
  ASSERT_TRUE(hvp::test::wait_log(cut, "progress ", 60000ms))
      << cut->log() << logs();
  // A, the sending side, goes first, so B sees its peer leave in the middle of an object before it
  // is stopped itself.
  for (CtlDaemon* d : {&da, &db}) {
    std::string cap;
    ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(d->d, d->node, &cap));
    EXPECT_EQ(read_file(d->node->path("/data/property/service.qlmr.bt.hvpd")), "0") << d->d->log();
    EXPECT_EQ(read_file(d->node->path("/data/property/service.qlmr.bt.hvpd_pid")), "0");
    // Text that the address and undefined behaviour sanitizers print in their reports, which would
    // land in the daemon's log.
    for (const char* bad : {"AddressSanitizer", "runtime error:"}) EXPECT_EQ(d->d->log().find(bad), std::string::npos);
  }
  s->signal(SIGTERM);
  s->wait(60000ms);
}

struct Peer : hvp::test::ScriptedPeer {
  // Gives waits a default limit of 90 s, so that the steps below need to name just the text they
  // expect.
  bool wait(const std::string& s, std::chrono::milliseconds limit = 90s) const { return wait_for(s, limit); }
};

// The responder offers more formats than fit, so the capabilities must come back cut at a whole
// format with a matching count. Then a photo is printed to it, and the stored file is compared
// with what was sent.
TEST(Print, AJpegToAnImagingResponderAndItsCapabilitiesBounded) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string peer = hvp::test::built_program("tests/support/bip_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || peer.empty()) << "hvpd, hvpctl or bip_peer not built";
  hvp::test::Sandbox sbx("print-bip");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* a = sbx.add_node();
  ASSERT_NE(a, nullptr) << sbx.error();
  Node* nb = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  ASSERT_NE(nb, nullptr) << sbx.error();
  fs::create_directories(nb->path("/data/property"));
  fs::create_directories(nb->path("/data/images"));
  Peer b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(nb, peer, "bip_responder", "BIP_PEER_OUT", "BIP_PEER_CMD", {},
                                                   "up", &b, hvp::test::Line::kTunnel));
  // 255 image formats: more than one message can carry.
  b.cmd("pairable");
  ASSERT_TRUE(b.wait("pairable")) << b.dump();
  // The responder has to be enabled before A asks for capabilities, and its 255 formats are what
  // pushes the answer over the size of one message.
  b.cmd("responder 5 /data/images formats=255");
  ASSERT_TRUE(b.wait("rp enabled h=4 n=2")) << b.dump();
  // The peer gives its address as bare hex digits, while hvpctl takes it with colons.
  const std::string baddr = colons(b.addr);
  // A JPEG start marker, 20,000 made-up bytes and the end marker, 20,006 bytes in all. The middle
  // holds every kind of byte, zeros included, and is no real picture: it is only carried and
  // compared.
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 20000; ++i) jpeg += static_cast<char>((i * 13 + (i >> 8)) & 0xFF);
  jpeg += "\xFF\xD9";
  fs::create_directories(a->path("/data/out"));
  std::ofstream(a->path("/data/out/photo.jpg"), std::ios::binary) << jpeg;

  CtlDaemon da;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, kOn, "Registered IFS"));
  ASSERT_NO_FATAL_FAILURE(start_agent(a, ctl));
  auto r = run_ctl(a, {ctl, "-t", "60000", "print", "caps", baddr}, "caps", 120000ms);
  ASSERT_EQ(r.first, 0) << r.second << da.d->log() << b.dump();
  EXPECT_TRUE(has(r.second, "connected BIP")) << r.second;
  EXPECT_NE(r.second.find("caps services 0x2000 bpp 0x0 opp 0x0 bip 0x"), std::string::npos) << r.second;
  // The formats that fit one message, each whole; the count says how many.
  const size_t at = r.second.find("image-formats ");
  ASSERT_NE(at, std::string::npos) << r.second;
  // 14 is the length of "image-formats " with its space, so the number starts there, and stoi
  // stops at the first character after the digits.
  const int n = std::stoi(r.second.substr(at + 14));
  EXPECT_GT(n, 100) << r.second;
  EXPECT_LT(n, 255) << r.second;
  // The announced count has to equal the formats actually listed, so none was counted and then
  // dropped.
  EXPECT_EQ(hvp::test::count_of(r.second, "bip format "), static_cast<size_t>(n)) << r.second;

  r = run_ctl(a, {ctl, "-t", "60000", "print", baddr, "/data/out/photo.jpg"}, "print", 120000ms);
  EXPECT_EQ(r.first, 0) << r.second << da.d->log() << b.dump();
  EXPECT_TRUE(has(r.second, "connected BIP")) << r.second;
  EXPECT_TRUE(has(r.second, "closed status 0")) << r.second;
  // The responder names the size it stored, here n=20006; waiting for that line keeps the
  // comparison below from reading a half-written file.
  ASSERT_TRUE(b.wait("rp stored photo.jpg n=" + std::to_string(jpeg.size()))) << b.dump();
  EXPECT_EQ(read_file(nb->path("/data/images/photo.jpg")), jpeg);
  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(da.d, a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
}

// A BPP printer (the printing layer's test entry on B): its attributes,
// then a text file printed through a job, the events in order, the document
// in B's folder byte for byte.
TEST(Print, ATextFileThroughABppJobLandsInThePrintersFolder) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string peer = hvp::test::built_program("tests/support/bpp_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || peer.empty()) << "hvpd, hvpctl or bpp_peer not built";
  hvp::test::Sandbox sbx("print-bpp");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* a = sbx.add_node();
  ASSERT_NE(a, nullptr) << sbx.error();
  Node* nb = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  ASSERT_NE(nb, nullptr) << sbx.error();
  fs::create_directories(nb->path("/data/property"));
  fs::create_directories(nb->path("/data/spool"));
  Peer b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(nb, peer, "bpp_printer", "BPP_PEER_OUT", "BPP_PEER_CMD", {}, "up",
                                                   &b, hvp::test::Line::kTunnel));
  // Nothing can be found on B until this printer runs, so the step comes before A's daemon asks
  // for capabilities.
  b.cmd("printer /data/spool");
  ASSERT_TRUE(b.wait("pr started")) << b.dump();
  const std::string baddr = colons(b.addr);
  std::string doc;
  for (int i = 0; i < 30000; ++i) doc += static_cast<char>(i % 71 == 0 ? '\n' : 'a' + (i * 7) % 26);
  fs::create_directories(a->path("/data/out"));
  std::ofstream(a->path("/data/out/report.txt"), std::ios::binary) << doc;

  CtlDaemon da;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, kOn, "Registered IFS"));
  ASSERT_NO_FATAL_FAILURE(start_agent(a, ctl));
  auto r = run_ctl(a, {ctl, "-t", "60000", "print", "caps", baddr}, "caps", 120000ms);
  ASSERT_EQ(r.first, 0) << r.second << da.d->log() << b.dump();
  EXPECT_NE(r.second.find("caps services 0x1000 bpp 0x"), std::string::npos) << r.second;
  // The ampersand and angle brackets have to be escaped in XML, so this line shows that they come
  // out as plain characters again and not as &amp; or &lt;.
  EXPECT_TRUE(has(r.second, "bpp name Office & <Lab>")) << r.second;
  EXPECT_TRUE(has(r.second, "bpp location Room 2")) << r.second;
  EXPECT_TRUE(has(r.second, "bpp document-format text/plain")) << r.second;

  r = run_ctl(a, {ctl, "-t", "60000", "print", baddr, "/data/out/report.txt", "--copies", "2"}, "print", 120000ms);
  EXPECT_EQ(r.first, 0) << r.second << da.d->log() << b.dump();
  // Positions in the tool's output, compared below to prove the order of events. The newline in
  // three of the texts keeps a longer status, such as 01 or 10, from matching.
  const size_t open = r.second.find("connected BPP\n"), prog = r.second.find("progress "),
               done = r.second.find("document complete 0\n"), closed = r.second.find("closed status 0\n");
  ASSERT_NE(open, std::string::npos) << r.second;
  ASSERT_NE(prog, std::string::npos) << r.second;
  ASSERT_NE(closed, std::string::npos) << r.second << da.d->log() << b.dump();
  EXPECT_LT(open, prog) << r.second;
  EXPECT_LT(prog, closed) << r.second;
  // The position of the document's end has no check of its own for npos: the closed line is known
  // to be there, and npos would not be less than its position.
  EXPECT_LT(done, closed) << r.second;
  // The printer's events while the job is watched.
  const size_t job = r.second.find("job status ");
  EXPECT_NE(job, std::string::npos) << r.second;
  EXPECT_LT(job, closed) << r.second;
  // The last progress covers the whole document once, 30000/30000, although two copies are asked
  // for.
  EXPECT_TRUE(has(r.second, "progress " + std::to_string(doc.size()) + "/" + std::to_string(doc.size()))) << r.second;
  ASSERT_TRUE(b.wait("pr doc stored=")) << b.dump();
  const std::string text = b.text();
  // The printer picks the name of the stored file, so it is cut out of its log: 14 is the length
  // of "pr doc stored=", and the name runs to the end of that line.
  const size_t at = text.find("pr doc stored=") + 14;
  const std::string stored = text.substr(at, text.find('\n', at) - at);
  EXPECT_EQ(read_file(nb->path("/data/spool/" + stored)), doc) << stored;
  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(da.d, a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
}

// An object push printer whose record lists 10,000 formats, and which stops
// answering once the print is under way: A reads its record without harm,
// ends the print with status 1 when the OBEX response time runs out, and
// serves on.
TEST(Print, AHostilePrinterRecordAndAPrinterThatStopsAnswering) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  const std::string bin = hvpd_test::hvpd_binary();
  const std::string ctl = hvp::test::built_program("tools/hvpctl");
  const std::string peer = hvp::test::built_program("tests/support/obx_peer");
  ASSERT_FALSE(bin.empty() || ctl.empty() || peer.empty()) << "hvpd, hvpctl or obx_peer not built";
  hvp::test::Sandbox sbx("print-mute");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Node* a = sbx.add_node();
  ASSERT_NE(a, nullptr) << sbx.error();
  Node* nb = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  ASSERT_NE(nb, nullptr) << sbx.error();
  fs::create_directories(nb->path("/data/property"));
  Peer b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(nb, peer, "obx_printer", "OBX_PEER_OUT", "OBX_PEER_CMD", {}, "up",
                                                   &b, hvp::test::Line::kTunnel));
  // 0x1105 is the service class of OBEX object push, so A takes this peer for such a printer. It
  // has the oversized format list, and mute makes it leave the print unanswered.
  b.cmd("server 9 0 record=0x1105 formats=10000 mute");
  ASSERT_TRUE(b.wait("server h=")) << b.dump();
  // Waiting for this makes sure that the long list is in the record before A searches it.
  ASSERT_TRUE(b.wait("formats 10000 ok")) << b.dump();
  const std::string baddr = colons(b.addr);
  fs::create_directories(a->path("/data/out"));
  std::ofstream(a->path("/data/out/memo.txt"), std::ios::binary) << std::string(20000, 'm');

  CtlDaemon da;
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_ctl_daemon(a, bin, ctl, "a", &da, kOn, "Registered IFS"));
  ASSERT_NO_FATAL_FAILURE(start_agent(a, ctl));
  // The formats that reach A's search: any of them (0xFF) comes first.
  auto r = run_ctl(a, {ctl, "-t", "60000", "print", "caps", baddr}, "caps", 120000ms);
  ASSERT_EQ(r.first, 0) << r.second << da.d->log() << b.dump();
  EXPECT_TRUE(has(r.second, "caps services 0x80 bpp 0x0 opp 0xffffffff bip 0x0")) << r.second << b.dump();

  const auto t0 = std::chrono::steady_clock::now();
  // Both limits are far above those of the other prints, because this one has to outlast the
  // response time; a tool that gave up first would hide the daemon's own closed event.
  r = run_ctl(a, {ctl, "-t", "200000", "print", baddr, "/data/out/memo.txt"}, "print", 280000ms);
  EXPECT_EQ(r.first, 1) << r.second << da.d->log() << b.dump();
  EXPECT_TRUE(has(r.second, "connected OPP")) << r.second;
  EXPECT_TRUE(has(r.second, "closed status 1")) << r.second << da.d->log();
  // A refused connection or an early error could also end with status 1. At least 50 s shows that
  // the print ended by waiting.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50s) << "ended before the response time ran out";
  // The peer's side of the same fact: the PUT did reach it, so the silence came after the
  // connection was made.
  EXPECT_TRUE(b.wait("sr put unanswered")) << b.dump();
  // Still serving: the printer's record once more.
  r = run_ctl(a, {ctl, "-t", "60000", "print", "caps", baddr}, "caps-again", 120000ms);
  // Succeeds only if the daemon has let go of the failed print and can connect to the same printer
  // again.
  EXPECT_EQ(r.first, 0) << r.second << da.d->log();
  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::obex_raw::stop_and_check_obex_capture(da.d, a, &cap_a));
  for (const char* bad : {"AddressSanitizer", "runtime error:"}) EXPECT_EQ(da.d->log().find(bad), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
}

}  // namespace
