// The scripted fake controller, driven from the host side of a real pty with
// raw H4 bytes; pass-through against a private btvirt; the helper program.
#include "tests/support/fake_controller.h"
#include "tests/support/hci_bytes.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "runtime/gki/byte_io.h"

namespace hvp::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

Bytes cmd(uint16_t opcode, Bytes params = {}) {
  Bytes b{h4::kCommand, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8),
          static_cast<uint8_t>(params.size())};
  hvp::test::Append(b, params);
  return b;
}

// The event bytes (code, length, parameters) of a Command Complete.
Bytes cc(uint8_t credits, uint16_t opcode, Bytes ret) {
  Bytes b{0x0E, static_cast<uint8_t>(3 + ret.size()), credits, static_cast<uint8_t>(opcode),
          static_cast<uint8_t>(opcode >> 8)};
  hvp::test::Append(b, ret);
  return b;
}

Bytes cs(uint8_t st, uint8_t credits, uint16_t opcode) {
  return {0x0F, 0x04, st, credits, static_cast<uint8_t>(opcode), static_cast<uint8_t>(opcode >> 8)};
}


class FakeControllerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(FakeControllerOptions opt) {
    host_.close();
    fc_.reset();
    fc_ = std::make_unique<FakeController>(std::move(opt));
    ASSERT_TRUE(fc_->ok()) << fc_->error();
    ASSERT_TRUE(host_.open(fc_->port_path())) << fc_->port_path();
  }

  void send(const Bytes& b) { ASSERT_TRUE(host_.write(b)); }

  // The next event's bytes (code, length, parameters), or empty.
  Bytes next_event(milliseconds timeout = 2000ms) {
    auto p = host_.read_event(timeout);
    return p ? p->data : Bytes{};
  }

  std::unique_ptr<FakeController> fc_;
  H4HostPort host_;
};

TEST_F(FakeControllerTest, CompleteCarriesTheScriptedCredit) {
  for (uint8_t credits : {0, 1, 3, 255}) {
    SCOPED_TRACE(credits);
    fc_->clear_rules();
    fc_->on(0x0C03, {complete({0x00}, credits)});
    send(cmd(0x0C03));
    EXPECT_EQ(next_event(), cc(credits, 0x0C03, {0x00})) << fc_->describe();
  }
  fc_->clear_rules();
  fc_->on(0x0401, {status(0x0C, 3)});
  send(cmd(0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00}));
  EXPECT_EQ(next_event(), cs(0x0C, 3, 0x0401));
}

TEST_F(FakeControllerTest, StatusAndCompleteComeInTheScriptedOrder) {
  // One command, several answers: status first, then the completing event,
  // then a credit-only Command Complete (opcode 0).
  fc_->on(0x0406, {status(0x00, 0), event(0x05, {0x00, 0x01, 0x00, 0x13}).after(30ms),
                   complete({}, 2).for_opcode(0x0000)});
  send(cmd(0x0406, {0x01, 0x00, 0x13}));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(next_event(), cs(0x00, 0, 0x0406));
  EXPECT_EQ(next_event(), (Bytes{0x05, 0x04, 0x00, 0x01, 0x00, 0x13}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 25ms);
  EXPECT_EQ(next_event(), cc(2, 0x0000, {}));

  // Two commands in flight: a delayed Command Status for the first is
  // overtaken by the second's immediate Command Complete.
  fc_->on(0x0401, {status(0x00, 1).after(300ms)});
  fc_->on(0x0C13, {complete({0x00}, 1)});
  send(cmd(0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00}));
  send(cmd(0x0C13, Bytes(248, 'a')));
  EXPECT_EQ(next_event(), cc(1, 0x0C13, {0x00}));
  EXPECT_EQ(next_event(), cs(0x00, 1, 0x0401));
  EXPECT_TRUE(fc_->wait_idle(1000ms));
}

TEST_F(FakeControllerTest, SilentRuleAndCountedRules) {
  // First Reset answered, every later one left unanswered.
  fc_->on(0x0C03, {complete({0x00}, 1)}, 1);
  fc_->silent(0x0C03);
  send(cmd(0x0C03));
  EXPECT_EQ(next_event(), cc(1, 0x0C03, {0x00}));
  send(cmd(0x0C03));
  EXPECT_EQ(next_event(300ms), Bytes{});
  // The unanswered command was still received and recorded.
  auto second = fc_->wait_command(0x0C03, 1000ms, 2);
  ASSERT_TRUE(second.has_value()) << fc_->describe();
  EXPECT_EQ(second->wire(), cmd(0x0C03));

  // A controller that answers nothing at all.
  fc_->clear_rules();
  fc_->silent_all();
  send(cmd(0x1001));
  EXPECT_EQ(next_event(200ms), Bytes{});
  // An answer that cannot be framed is not sent, but counted.
  fc_->clear_rules();
  fc_->on(0x1001, {event(0x0E, Bytes(256, 0)), complete(Bytes(253, 0)), complete({0x00})});
  send(cmd(0x1001));
  EXPECT_EQ(next_event(), cc(1, 0x1001, {0x00}));
  EXPECT_EQ(fc_->dropped(), 2u);

  // A wait for something that never comes ends at its bound.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(fc_->wait_command(0x1009, 200ms).has_value());
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 190ms);
  EXPECT_LT(took, 2000ms);
}

TEST_F(FakeControllerTest, HardwareErrorAndInjections) {
  fc_->inject({hardware_error(0x22)});
  EXPECT_EQ(next_event(), (Bytes{0x10, 0x01, 0x22}));

  // At a time: nothing before it, the packets right after, in order. Timed
  // from the injection, which a loaded machine may leave long before the
  // test's next step.
  const auto t0 = std::chrono::steady_clock::now();
  fc_->inject({acl(0x2001, {0x01, 0x02}).after(150ms), hardware_error(0x01)});
  auto a = host_.read(10000ms);
  ASSERT_TRUE(a.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms) << "sent before its time";
  EXPECT_EQ(a->wire(), (Bytes{h4::kAcl, 0x01, 0x20, 0x02, 0x00, 0x01, 0x02}));
  EXPECT_EQ(next_event(), (Bytes{0x10, 0x01, 0x01}));

  // After a given command: its answer, then a hardware error.
  fc_->on(0x1009, {complete({0x00, 1, 2, 3, 4, 5, 6}), hardware_error(0x03).after(10ms)});
  send(cmd(0x1009));
  EXPECT_EQ(next_event(), cc(1, 0x1009, {0x00, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(next_event(), (Bytes{0x10, 0x01, 0x03}));
  // SCO and raw bytes go out exactly as given.
  fc_->inject({sco(0x0006, {0xAA, 0xBB, 0xCC}), raw({h4::kEvent, 0xFF, 0x01, 0x10})});
  auto s = host_.read(1000ms);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->wire(), (Bytes{h4::kSco, 0x06, 0x00, 0x03, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(next_event(), (Bytes{0xFF, 0x01, 0x10}));
}

TEST_F(FakeControllerTest, ReassemblesPacketsHoweverTheBytesAreCut) {
  Bytes name_cmd = cmd(0x0C13, Bytes(248, 'x'));
  Bytes acl_pkt{h4::kAcl, 0x01, 0x20, 0x05, 0x00, 'h', 'e', 'l', 'l', 'o'};
  Bytes sco_pkt{h4::kSco, 0x06, 0x00, 0x02, 0x11, 0x22};
  Bytes empty_cmd = cmd(0x0C03);
  // Two stray bytes that are no H4 type lead the stream.
  Bytes stream{0x00, 0xFF};
  for (const Bytes* b : {&name_cmd, &acl_pkt, &sco_pkt, &empty_cmd}) stream.insert(stream.end(), b->begin(), b->end());

  struct Cut {
    const char* name;
    std::vector<size_t> sizes;  // chunk sizes, repeated until the stream ends
  };
  const Cut cuts[] = {
      {"byte by byte", {1}},
      {"header split", {3, 2, 7, 1}},
      {"odd chunks", {5, 64, 13}},
      {"all at once", {100000}},
  };
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.name);
    start({});
    fc_->silent(0x0C13);
    fc_->silent(0x0C03);
    size_t off = 0, i = 0;
    while (off < stream.size()) {
      size_t n = std::min(c.sizes[i++ % c.sizes.size()], stream.size() - off);
      send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(off),
                 stream.begin() + static_cast<std::ptrdiff_t>(off + n)));
      off += n;
      if (n < 16) std::this_thread::sleep_for(1ms);  // separate reads on the fake side
    }
    ASSERT_TRUE(fc_->wait_command(0x0C03, 3000ms).has_value()) << fc_->describe();
    auto got = fc_->received();
    ASSERT_EQ(got.size(), 4u) << fc_->describe();
    EXPECT_EQ(got[0].wire(), name_cmd);
    EXPECT_EQ(got[0].opcode(), 0x0C13);
    EXPECT_EQ(got[0].payload().size(), 248u);
    EXPECT_EQ(got[1].wire(), acl_pkt);
    EXPECT_EQ(got[1].handle(), 0x2001);
    EXPECT_EQ(got[2].wire(), sco_pkt);
    EXPECT_EQ(got[3].wire(), empty_cmd);
    EXPECT_EQ(fc_->stray_bytes(), 2u);
    for (size_t k = 1; k < got.size(); ++k) EXPECT_GE(got[k].at, got[k - 1].at);
  }
}

TEST_F(FakeControllerTest, DefaultAnswersForStandardCommands) {
  FakeControllerOptions opt;
  opt.acl_mtu = 1021;
  opt.acl_buffers = 12;
  opt.credits = 3;
  opt.name = "fake-one";
  start(std::move(opt));
  struct Case {
    uint16_t opcode;
    Bytes params;
    Bytes event;  // expected, empty: no answer at all
  };
  Bytes name_ret(249, 0);
  std::memcpy(name_ret.data() + 1, "fake-one", 8);
  const Case cases[] = {
      {0x0C03, {}, cc(3, 0x0C03, {0x00})},
      {0x1005, {}, cc(3, 0x1005, {0x00, 0xFD, 0x03, 64, 12, 0x00, 8, 0x00})},
      {0x1009, {}, cc(3, 0x1009, {0x00, 0x01, 0x71, 0xDA, 0x7D, 0x1A, 0x00})},
      {0x1003, {}, cc(3, 0x1003, {0x00, 0xFF, 0xFF, 0x8F, 0xFE, 0xDB, 0xFF, 0x5B, 0x87})},
      {0x1001, {}, cc(3, 0x1001, {0x00, 0x04, 0x00, 0x00, 0x04, 0xF1, 0x05, 0x01, 0x00})},
      {0x0C14, {}, cc(3, 0x0C14, name_ret)},
      {0x0C1A, {0x03}, cc(3, 0x0C1A, {0x00})},                          // a Write
      {0x040B, {1, 2, 3, 4, 5, 6, 7}, cc(3, 0x040B, {0x00, 1, 2, 3, 4, 5, 6})},  // a reply
      {0x0401, {0x33, 0x8B, 0x9E, 0x08, 0x00}, cs(0x00, 3, 0x0401)},    // answered by status
      {0xFC18, {0, 0, 0, 0xC2, 0x01, 0}, cc(3, 0xFC18, {0x01})},         // unknown vendor command
      {0x0C35, {0x01, 0x01, 0x00, 0x01, 0x00}, {}},                      // never answered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.opcode);
    send(cmd(c.opcode, c.params));
    EXPECT_EQ(next_event(c.event.empty() ? 200ms : 2000ms), c.event);
  }
  auto rsc = fc_->commands(0x1002);
  EXPECT_TRUE(rsc.empty());
  send(cmd(0x1002));
  Bytes e = next_event();
  ASSERT_EQ(e.size(), 2u + 3 + 65);
  EXPECT_EQ(e[5], 0x00);
}

TEST_F(FakeControllerTest, NoDefaultsMeansSilence) {
  FakeControllerOptions opt;
  opt.defaults = false;
  start(std::move(opt));
  send(cmd(0x0C03));
  EXPECT_EQ(next_event(200ms), Bytes{});
  EXPECT_TRUE(fc_->wait_command(0x0C03, 1000ms).has_value());
}

TEST_F(FakeControllerTest, VendorHandlerChangesTheLineRate) {
  // A baud-rate change as a later vendor behaviour would script it: answer
  // at the old rate, then switch to the rate the command carries.
  fc_->handle(0xFC18, [](const FakePacket& c) -> std::vector<Action> {
    ByteReader r(c.payload());
    r.skip(2);
    uint32_t rate = r.u32le();
    if (!r.ok()) return {complete({0x12})};
    return {complete({0x00}), set_speed(rate)};
  });
  // Every other vendor command: its opcode's low byte echoed after status 0.
  fc_->handle(0xFC00, 0xFC00, [](const FakePacket& c) -> std::vector<Action> {
    return {complete({0x00, static_cast<uint8_t>(c.opcode())})};
  });
  EXPECT_EQ(fc_->controller_speed(), 115200u);
  send(cmd(0xFC18, {0x00, 0x00, 0xC0, 0xC6, 0x2D, 0x00}));
  EXPECT_EQ(next_event(), cc(1, 0xFC18, {0x00}));
  ASSERT_TRUE(fc_->wait_idle(1000ms));
  EXPECT_EQ(fc_->controller_speed(), 3000000u);
  EXPECT_EQ(fc_->speed_mismatches(), 0u);

  // A host that did not switch: its next packet is counted as garbled.
  send(cmd(0xFC6E));
  EXPECT_EQ(next_event(), cc(1, 0xFC6E, {0x00, 0x6E}));
  EXPECT_EQ(fc_->speed_mismatches(), 1u);
  auto last = fc_->wait_command(0xFC6E, 1000ms);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->host_speed, 115200u);

  // After the host switches too, packets match again.
  ASSERT_TRUE(host_.set_speed(3000000));
  EXPECT_EQ(fc_->host_speed(), 3000000u);
  send(cmd(0xFC79));
  EXPECT_EQ(next_event(), cc(1, 0xFC79, {0x00, 0x79}));
  EXPECT_EQ(fc_->speed_mismatches(), 1u);

  // Parameters too short for the handler: its error answer.
  send(cmd(0xFC18, {0x00}));
  EXPECT_EQ(next_event(), cc(1, 0xFC18, {0x12}));
}

TEST(FakeControllerScript, ParsesRulesAndRejectsBadLines) {
  struct Good {
    const char* line;
    uint16_t opcode, mask;
    int times;
    std::vector<Action::Kind> kinds;
  };
  using K = Action::Kind;
  const Good good[] = {
      {"on 0C03 : complete credits=0 00", 0x0C03, 0xFFFF, -1, {K::kComplete}},
      {"on 0xfc18 times=2: complete 00 ; speed 3000000  # baud", 0xFC18, 0xFFFF, 2, {K::kComplete, K::kSetSpeed}},
      {"on FC00/FC00 : status 01 credits=1 delay=5", 0xFC00, 0xFC00, -1, {K::kStatus}},
      {"on 1005 : silent", 0x1005, 0xFFFF, -1, {}},
      {"on 0406: status 00; event 05 00 0100 13 delay=10; complete opcode=0 credits=2", 0x0406, 0xFFFF, -1,
       {K::kStatus, K::kSend, K::kComplete}},
      {"on 0C03 : forward ; hwerror 01", 0x0C03, 0xFFFF, -1, {K::kForward, K::kSend}},
      {"on 0C03 : acl 2001 0102 ; sco 0006 aa ; raw 04 10 01 00", 0x0C03, 0xFFFF, -1, {K::kSend, K::kSend, K::kSend}},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.line);
    ScriptLine sl;
    std::string err;
    ASSERT_TRUE(parse_script_line(g.line, &sl, &err)) << err;
    ASSERT_TRUE(sl.rule.has_value());
    EXPECT_EQ(sl.rule->opcode, g.opcode);
    EXPECT_EQ(sl.rule->mask, g.mask);
    EXPECT_EQ(sl.rule->times, g.times);
    std::vector<K> kinds;
    for (const auto& a : sl.rule->actions) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, g.kinds);
  }
  {
    ScriptLine sl;
    std::string err;
    ASSERT_TRUE(parse_script_line("on 0406: status 00; event 05 00 0100 13 delay=10; complete opcode=0 credits=2",
                                  &sl, &err));
    const auto& a = sl.rule->actions;
    EXPECT_EQ(a[1].bytes, (Bytes{h4::kEvent, 0x05, 0x04, 0x00, 0x01, 0x00, 0x13}));
    EXPECT_EQ(a[1].delay, 10ms);
    EXPECT_EQ(a[2].opcode, std::optional<uint16_t>(0));
    EXPECT_EQ(a[2].credits, 2);
    ASSERT_TRUE(parse_script_line("at 250 : hwerror 22", &sl, &err)) << err;
    EXPECT_EQ(sl.at, std::optional<milliseconds>(250ms));
    ASSERT_EQ(sl.inject.size(), 1u);
    EXPECT_EQ(sl.inject[0].bytes, (Bytes{h4::kEvent, 0x10, 0x01, 0x22}));
    ASSERT_TRUE(parse_script_line("   # only a comment", &sl, &err));
    EXPECT_FALSE(sl.rule || sl.at);
  }
  const char* bad[] = {
      "0C03 : complete 00",             // no 'on'
      "on 0C03 complete 00",            // no ':'
      "on 10000 : complete 00",         // opcode too wide
      "on 0C03 : complete 0",           // odd hex
      "on 0C03 : complete zz",          // not hex
      "on 0C03 : complete credits=256", // credit too large
      "on 0C03 : status",               // no status
      "on 0C03 : bogus 01",             // unknown action
      "on 0C03 : silent ; complete 00", // silent with others
      "on 0C03 :",                      // nothing to do
      "on 0C03 times=0 : silent",       // a rule that never applies
      "on 0C03 : complete wait=5 00",   // unknown option
      "at soon : hwerror",              // bad time
      "on 0C03 : speed fast",           // bad rate
  };
  for (const char* line : bad) {
    ScriptLine sl;
    std::string err;
    EXPECT_FALSE(parse_script_line(line, &sl, &err)) << line;
    EXPECT_FALSE(err.empty()) << line;
  }
  std::vector<ScriptLine> all;
  std::string err;
  EXPECT_FALSE(parse_script("on 0C03 : complete 00\n\non 0C03 : nope\n", &all, &err));
  EXPECT_NE(err.find("line 3"), std::string::npos) << err;
}

TEST_F(FakeControllerTest, ScriptDrivesThePty) {
  std::vector<ScriptLine> script;
  std::string err;
  ASSERT_TRUE(parse_script("on 0C03 : complete credits=0 00\n"
                           "on 1005 : silent\n"
                           "at 400 : hwerror 05\n",
                           &script, &err))
      << err;
  fc_->apply(script);
  send(cmd(0x0C03));
  EXPECT_EQ(next_event(), cc(0, 0x0C03, {0x00}));
  EXPECT_EQ(next_event(), (Bytes{0x10, 0x01, 0x05}));
  send(cmd(0x1005));
  EXPECT_EQ(next_event(200ms), Bytes{});
}

TEST(FakeControllerLink, SymlinkIsMadeAndRemoved) {
  char dir[] = "/tmp/fc-link.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string link = std::string(dir) + "/ttyHS0";
  ASSERT_EQ(symlink("/nonexistent", link.c_str()), 0);  // a stale link is replaced
  {
    FakeControllerOptions opt;
    opt.link = link;
    FakeController fc(opt);
    ASSERT_TRUE(fc.ok()) << fc.error();
    EXPECT_EQ(fc.port_path(), link);
    H4HostPort host;
    ASSERT_TRUE(host.open(link));
    ASSERT_TRUE(host.write(cmd(0x0C03)));
    auto e = host.read_event(2000ms);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->data, cc(1, 0x0C03, {0x00}));
  }
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);
  // A regular file at the link path is not clobbered.
  { std::ofstream(link) << "keep"; }
  {
    FakeControllerOptions opt;
    opt.link = link;
    FakeController fc(opt);
    EXPECT_FALSE(fc.ok());
  }
  EXPECT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  unlink(link.c_str());
  rmdir(dir);
}

// Reads a btsnoop file back: (flags, h4 bytes) per record.
std::vector<std::pair<uint32_t, Bytes>> read_btsnoop(const std::string& path, std::string* err) {
  std::ifstream f(path, std::ios::binary);
  Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ByteReader r(all);
  std::vector<std::pair<uint32_t, Bytes>> out;
  Bytes magic(8);
  r.bytes(magic.data(), 8);
  if (std::memcmp(magic.data(), "btsnoop\0", 8) != 0 || r.u32be() != 1 || r.u32be() != 1002) {
    *err = "bad header";
    return out;
  }
  while (r.ok() && !r.empty()) {
    uint32_t orig = r.u32be(), incl = r.u32be(), flags = r.u32be();
    r.skip(4 + 8);
    auto v = r.view(incl);
    if (!r.ok() || orig != incl) {
      *err = "bad record";
      break;
    }
    out.emplace_back(flags, Bytes(v.begin(), v.end()));
  }
  return out;
}

TEST_F(FakeControllerTest, BtsnoopHoldsBothDirections) {
  char path[] = "/tmp/fc-snoop.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string stream_path = std::string(path) + ".live";
  FakeControllerOptions opt;
  opt.btsnoop = stream_path;
  start(std::move(opt));
  send(cmd(0x0C03));
  EXPECT_EQ(next_event(), cc(1, 0x0C03, {0x00}));
  // A whole L2CAP frame (length 1, channel 0x0040), so tshark has nothing to flag.
  const Bytes acl_pkt{h4::kAcl, 0x01, 0x20, 0x05, 0x00, 0x01, 0x00, 0x40, 0x00, 0x99};
  send(acl_pkt);
  ASSERT_TRUE(fc_->wait_received([](const FakePacket& p) { return p.type == h4::kAcl; }, 2000ms));
  std::string err;
  ASSERT_TRUE(fc_->write_btsnoop(path, &err)) << err;
  fc_.reset();  // closes the live capture
  for (const std::string& file : {std::string(path), stream_path}) {
    SCOPED_TRACE(file);
    auto recs = read_btsnoop(file, &err);
    EXPECT_TRUE(err.empty()) << err;
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0], std::make_pair(2u, cmd(0x0C03)));
    Bytes ev{h4::kEvent};
    Bytes c = cc(1, 0x0C03, {0x00});
    ev.insert(ev.end(), c.begin(), c.end());
    EXPECT_EQ(recs[1], std::make_pair(3u, ev));
    EXPECT_EQ(recs[2], std::make_pair(0u, acl_pkt));
    if (access("/usr/bin/tshark", X_OK) == 0) {
      std::string out;
      std::string cmdline = "tshark -r " + file + " 2>&1";
      if (FILE* p = popen(cmdline.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        EXPECT_EQ(pclose(p), 0) << out;
      }
      EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
      EXPECT_NE(out.find("HCI_CMD"), std::string::npos) << out;
    }
  }
  unlink(path);
  unlink(stream_path.c_str());
}

// ---- pass-through to a private btvirt ---------------------------------------

// `btvirt -s` in its own mount namespace with its own /tmp; its socket is
// reached from here through /proc/PID/root.
class PrivateBtvirt {
 public:
  bool start(std::string* why) {
    if (geteuid() != 0) return *why = "needs root for a private mount namespace", false;
    if (access("/usr/bin/btvirt", X_OK) != 0) return *why = "btvirt not installed", false;
    pid_ = fork();
    if (pid_ < 0) return *why = "fork failed", false;
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("tmpfs", "/tmp", "tmpfs", 0, "size=8m") != 0)
        _exit(111);
      execl("/usr/bin/btvirt", "btvirt", "-s", static_cast<char*>(nullptr));
      _exit(112);
    }
    socket_ = "/proc/" + std::to_string(pid_) + "/root/tmp/bt-server-bredr";
    for (int i = 0; i < 250; ++i) {
      struct stat st {};
      if (stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return *why = "btvirt exited (status " + std::to_string(status) + ")", false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return *why = "btvirt socket did not appear", false;
  }
  ~PrivateBtvirt() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
    }
  }
  const std::string& socket() const { return socket_; }

 private:
  pid_t pid_ = -1;
  std::string socket_;
};

TEST(FakeControllerPassThrough, ForwardsAllButWhatTheScriptOverrides) {
  PrivateBtvirt bv;
  std::string why;
  if (!bv.start(&why)) GTEST_SKIP() << why;
  FakeControllerOptions opt;
  opt.btvirt = bv.socket();
  FakeController fc(opt);
  ASSERT_TRUE(fc.ok()) << fc.error();
  EXPECT_TRUE(fc.btvirt_connected());
  // Overridden: a larger ACL buffer count than btvirt reports.
  fc.on(0x1005, {complete({0x00, 0xFD, 0x03, 0x40, 0x0A, 0x00, 0x08, 0x00})});
  // Overridden vendor command, then forwarded as well so btvirt's own answer follows.
  fc.on(0xFC01, {complete({0x00}), forward()});
  H4HostPort host;
  ASSERT_TRUE(host.open(fc.port_path()));

  auto ask = [&](uint16_t op, Bytes params = {}) {
    EXPECT_TRUE(host.write(cmd(op, params)));
    auto e = host.read_event(3000ms);
    return e ? e->data : Bytes{};
  };
  Bytes reset = ask(0x0C03);
  ASSERT_EQ(reset.size(), 6u) << hvp::test::ToHex(reset) << fc.describe();
  EXPECT_EQ(Bytes(reset.begin(), reset.begin() + 2), (Bytes{0x0E, 0x04}));
  EXPECT_EQ(reset[5], 0x00);  // btvirt's Reset succeeded

  // btvirt's address, not the fake's default.
  Bytes addr = ask(0x1009);
  ASSERT_EQ(addr.size(), 2u + 3 + 7) << hvp::test::ToHex(addr);
  EXPECT_EQ(addr[5], 0x00);
  EXPECT_NE(Bytes(addr.begin() + 6, addr.end()), (Bytes{0x01, 0x71, 0xDA, 0x7D, 0x1A, 0x00}));

  EXPECT_EQ(ask(0x1005), cc(1, 0x1005, {0x00, 0xFD, 0x03, 0x40, 0x0A, 0x00, 0x08, 0x00}));
  // btvirt never saw it: nothing else arrives.
  EXPECT_FALSE(host.read(300ms).has_value());

  // Unruled vendor command: btvirt refuses it (Command Status 0x01).
  EXPECT_EQ(ask(0xFC6E), cs(0x01, 1, 0xFC6E));

  // The scripted answer first, btvirt's own after it.
  EXPECT_EQ(ask(0xFC01, {1, 2, 3, 4, 5, 6}), cc(1, 0xFC01, {0x00}));
  auto second = host.read_event(3000ms);
  ASSERT_TRUE(second.has_value()) << fc.describe();
  EXPECT_EQ(second->data, cs(0x01, 1, 0xFC01));

  // Every packet both ways is on the record.
  auto all = fc.packets();
  size_t from_btvirt = 0;
  for (const auto& p : all)
    if (!p.to_controller) ++from_btvirt;
  EXPECT_GE(from_btvirt, 6u) << fc.describe();
  EXPECT_EQ(fc.commands(0xFC01).size(), 1u);
}

// The realistic buffer set: the host sees 8 x 1021, btvirt gets its own
// 192-byte pieces within its one credit, the peer gets every byte in order
// and the host the completions of its own packets, a burst's together.
TEST(FakeControllerPassThrough, OwnBufferSetCarriesWholePacketsInBtvirtsPieces) {
  PrivateBtvirt bv;
  std::string why;
  if (!bv.start(&why)) GTEST_SKIP() << why;
  FakeControllerOptions oa;
  oa.btvirt = bv.socket();
  oa.own_acl_buffers = true;
  FakeController fa(oa);
  FakeControllerOptions ob;
  ob.btvirt = bv.socket();
  FakeController fb(ob);
  ASSERT_TRUE(fa.ok() && fb.ok()) << fa.error() << fb.error();
  H4HostPort a, b;
  ASSERT_TRUE(a.open(fa.port_path()) && b.open(fb.port_path()));
  auto ask = [](H4HostPort& h, uint16_t op, Bytes params = {}) {
    EXPECT_TRUE(h.write(cmd(op, params)));
    auto e = h.read_event(5000ms);
    return e ? e->data : Bytes{};
  };
  auto wait_event = [](H4HostPort& h, uint8_t code) -> Bytes {
    for (int i = 0; i < 20; ++i) {
      auto e = h.read_event(5000ms);
      if (!e) break;
      if (e->event_code() == code) return e->data;
    }
    return {};
  };
  for (H4HostPort* h : {&a, &b}) ASSERT_EQ(ask(*h, 0x0C03), cc(1, 0x0C03, {0x00}));
  // A's Read Buffer Size: the set, with btvirt's SCO figures; B's: btvirt's.
  const Bytes rb_a = ask(a, 0x1005), rb_b = ask(b, 0x1005);
  ASSERT_EQ(rb_a.size(), 13u) << hvp::test::ToHex(rb_a);
  ASSERT_EQ(rb_b.size(), 13u) << hvp::test::ToHex(rb_b);
  EXPECT_EQ(Bytes(rb_a.begin() + 6, rb_a.begin() + 8), (Bytes{0xFD, 0x03}));
  EXPECT_EQ(Bytes(rb_a.begin() + 9, rb_a.begin() + 11), (Bytes{0x08, 0x00}));
  EXPECT_EQ(rb_a[8], rb_b[8]);
  EXPECT_EQ(Bytes(rb_a.begin() + 11, rb_a.end()), Bytes(rb_b.begin() + 11, rb_b.end()));
  const uint16_t piece = static_cast<uint16_t>(rb_b[6] | rb_b[7] << 8);
  ASSERT_LT(piece, 1021);
  const Bytes addr_b = ask(b, 0x1009);
  ASSERT_EQ(addr_b.size(), 12u);
  ASSERT_EQ(ask(b, 0x0C1A, {0x02}), cc(1, 0x0C1A, {0x00}));  // page scan
  // A pages B; B accepts.
  Bytes create(addr_b.begin() + 6, addr_b.end());
  Append(create, Bytes{0x18, 0xCC, 0x01, 0x00, 0x00, 0x00, 0x01});
  ASSERT_TRUE(a.write(cmd(0x0405, create)));
  const Bytes req = wait_event(b, 0x04);
  ASSERT_GE(req.size(), 8u) << fb.describe();
  Bytes accept(req.begin() + 2, req.begin() + 8);
  accept.push_back(0x01);
  ASSERT_TRUE(b.write(cmd(0x0409, accept)));
  const Bytes ca = wait_event(a, 0x03), cb = wait_event(b, 0x03);
  ASSERT_TRUE(ca.size() >= 5 && cb.size() >= 5) << fa.describe() << fb.describe();
  ASSERT_EQ(ca[2], 0x00);
  const uint16_t ha = static_cast<uint16_t>(ca[3] | ca[4] << 8), hb = static_cast<uint16_t>(cb[3] | cb[4] << 8);
  // Three whole packets of 1021 at once: more than btvirt holds.
  Bytes sent, burst;
  for (int k = 0; k < 3; ++k) {
    Bytes payload(1021);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + k);
    Append(sent, payload);
    Append(burst, Bytes{h4::kAcl, static_cast<uint8_t>(ha), static_cast<uint8_t>((ha >> 8) | 0x20), 0xFD, 0x03});
    Append(burst, payload);
  }
  ASSERT_TRUE(a.write(burst));
  Bytes got;
  size_t pieces = 0, starts = 0;
  while (got.size() < sent.size()) {
    auto p = b.read(5000ms);
    ASSERT_TRUE(p.has_value()) << "got " << got.size() << "\n" << fb.describe();
    if (p->type != h4::kAcl) continue;
    EXPECT_EQ(p->handle() & 0x0FFF, hb);
    const auto pl = p->payload();
    EXPECT_LE(pl.size(), piece);
    ++pieces;
    if ((p->handle() & 0x3000) == 0x2000) ++starts;
    got.insert(got.end(), pl.begin(), pl.end());
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(starts, 3u);
  EXPECT_EQ(pieces, 3 * ((1021 + piece - 1) / piece));
  // A hears the completions of its own three packets, none of btvirt's
  // pieces, the burst's together (in fewer events than packets: a packet
  // that drained before the next one was read may be told alone).
  size_t done = 0, events = 0;
  while (done < 3) {
    const Bytes e = wait_event(a, 0x13);
    ASSERT_GE(e.size(), 7u) << fa.describe();
    ASSERT_EQ(e[2], 1);
    EXPECT_EQ(e[3] | e[4] << 8, ha);
    done += static_cast<size_t>(e[5] | e[6] << 8);
    ++events;
  }
  EXPECT_EQ(done, 3u);
  EXPECT_LT(events, 3u);
  EXPECT_FALSE(a.read(300ms).has_value()) << fa.describe();
}

// ---- the helper program -------------------------------------------------------

TEST(FakeControllerProgram, RunsRulesFromTheCommandLine) {
  const std::string bin = std::string(HVPD_BINARY_DIR) + "/tests/support/fake_controller";
  ASSERT_EQ(access(bin.c_str(), X_OK), 0) << bin;
  char dir[] = "/tmp/fc-prog.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir, link = d + "/tty", log = d + "/log", snoop = d + "/snoop", script = d + "/script",
                    control = d + "/control";
  { std::ofstream(script) << "# script file\non 1005 : complete 00 FD03 40 1000 0800\n"; }

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(out[1], 1);
    close(out[0]);
    execl(bin.c_str(), "fake_controller", "--link", link.c_str(), "--log", log.c_str(), "--btsnoop", snoop.c_str(),
          "--script", script.c_str(), "--rule", "on 0C03 : complete credits=3 00 ; hwerror 07", "--control",
          control.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  // "pty /dev/pts/N" announces readiness.
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1) line += c;
  close(out[0]);
  EXPECT_EQ(line.rfind("pty /dev/pts/", 0), 0u) << line;

  H4HostPort host;
  ASSERT_TRUE(host.open(link));
  ASSERT_TRUE(host.write(cmd(0x0C03)));
  auto e1 = host.read_event(2000ms);
  ASSERT_TRUE(e1.has_value());
  EXPECT_EQ(e1->data, cc(3, 0x0C03, {0x00}));
  auto e2 = host.read_event(2000ms);
  ASSERT_TRUE(e2.has_value());
  EXPECT_EQ(e2->data, (Bytes{0x10, 0x01, 0x07}));
  ASSERT_TRUE(host.write(cmd(0x1005)));
  auto e3 = host.read_event(2000ms);
  ASSERT_TRUE(e3.has_value());
  EXPECT_EQ(e3->data, cc(1, 0x1005, {0x00, 0xFD, 0x03, 0x40, 0x10, 0x00, 0x08, 0x00}));
  // On demand through the control FIFO; a bad line there is refused alone.
  {
    int cfd = open(control.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(cfd, 0);
    const char lines[] = "on zz : silent\nat 0 : hwerror 09\n";
    EXPECT_EQ(write(cfd, lines, sizeof lines - 1), static_cast<ssize_t>(sizeof lines - 1));
    close(cfd);
  }
  auto e4 = host.read_event(2000ms);
  ASSERT_TRUE(e4.has_value());
  EXPECT_EQ(e4->data, (Bytes{0x10, 0x01, 0x09}));
  host.close();

  kill(pid, SIGTERM);
  int status = -1;
  for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
  if (!WIFEXITED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  std::ifstream lf(log);
  std::vector<std::string> lines;
  for (std::string l; std::getline(lf, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(" H>C 01 03 0c 00"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" C>H 04 0e 04 03 03 0c 00"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" C>H 04 10 01 07"), std::string::npos) << lines[2];
  std::string err;
  EXPECT_EQ(read_btsnoop(snoop, &err).size(), 6u) << err;
  struct stat st {};
  EXPECT_NE(lstat(link.c_str(), &st), 0);  // the link and the FIFO went with the program
  EXPECT_NE(lstat(control.c_str(), &st), 0);

  // A bad rule is refused with a message and exit status 2.
  std::string bad = bin + " --rule 'on 0C03 : complete zz' 2>&1";
  FILE* p = popen(bad.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string msg;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) msg += buf;
  int rc = pclose(p);
  EXPECT_EQ(WEXITSTATUS(rc), 2) << msg;
  EXPECT_NE(msg.find("bad bytes"), std::string::npos) << msg;

  for (const std::string& f : {log, snoop, script}) unlink(f.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace hvp::test
