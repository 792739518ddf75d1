// Imaging between two real daemons on the emulated air: A's imaging client
// module finds B's responder (started by its test entry through the imaging
// server module) by SDP, pushes a JPEG that B stores byte for byte, and asks
// for capabilities long enough to come in several responses, which reach A's
// user as one event. tshark decodes both captures as OBEX without a
// malformed packet. Beside it: advanced printing, a hostile client, the pull
// service, and the file transfer client's imaging bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/runtime/main/daemon_child.h"
#include "tests/support/peer_daemon.h"
#include "tests/support/sandbox.h"
#include "tests/support/system_util.h"
#include "tests/support/tshark_check.h"

namespace {

using namespace std::chrono_literals;
using hvp::test::Node;
using hvp::test::Sandbox;
using hvpd_test::read_file;

constexpr int kScn = 5;

struct Peer : hvp::test::ScriptedPeer {
  bool wait(const std::string& s, std::chrono::milliseconds limit = 90s) const { return wait_for(s, limit); }
};

void start_peer(Sandbox& sbx, const std::string& name, Peer* p, const char* program = "bip_peer") {
  Node* n = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  ASSERT_NE(n, nullptr) << sbx.error();
  std::filesystem::create_directories(n->path("/data/property"));
  std::filesystem::create_directories(n->path("/data/images"));
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_OBEX")) << "5";
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BIP")) << "5";
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "5";
  const std::string bin = hvp::test::built_program(std::string("tests/support/") + program);
  ASSERT_FALSE(bin.empty()) << program << " not built";
  const std::string var = std::string(program) == "bip_peer" ? "BIP_PEER" : "OBX_PEER";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(n, bin, name, var + "_OUT", var + "_CMD", {}, "up", p,
                                                    hvp::test::Line::kTunnel));
}

// Stops A and B, each one's capture clean; A's capture into *cap_a.
void stop_pair(const hvp::test::ScriptedPeer& a, const hvp::test::ScriptedPeer& b, std::string* cap_a) {
  std::string cap_b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(a, cap_a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
  EXPECT_TRUE(hvp::test::CaptureIsClean(*cap_a));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_b));
}

// OBEX requests and responses in a capture: opcode (without the final bit) and response codes.
struct Obex {
  std::vector<int> ops;
  std::vector<int> codes;
  int malformed = 0;
};
Obex decode(const std::string& cap) {
  Obex o;
  std::string err;
  const std::vector<std::string> as = {"-d", "btrfcomm.dlci==10,obex", "-d", "btrfcomm.dlci==11,obex"};
  const auto rows = hvp::test::capture_fields(cap, {"obex.opcode", "obex.resp_code", "_ws.malformed"},
                                              "obex || _ws.malformed", &err, as);
  EXPECT_EQ(err, "");
  for (const auto& r : rows) {
    if (r.size() > 2 && !r[2].empty()) o.malformed++;
    if (!r.empty() && !r[0].empty()) o.ops.push_back(static_cast<int>(std::stol(r[0], nullptr, 0) & 0x7F));
    if (r.size() > 1 && !r[1].empty()) o.codes.push_back(static_cast<int>(std::stol(r[1], nullptr, 0) & 0x7F));
  }
  return o;
}

TEST(BipPair, AnImageIsPushedByteForByteAndTheCapabilitiesArriveAsOneEvent) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bip");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_client", &a));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_responder", &b));
  b.cmd("responder " + std::to_string(kScn) + " /data/images formats=255");
  ASSERT_TRUE(b.wait("rp enabled h=4 n=2")) << b.dump();
  // A JPEG of 30 kB: many PUT packets.
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 30000; ++i) jpeg += static_cast<char>((i * 13 + (i >> 8)) & 0xFF);
  jpeg += "\xFF\xD9";
  std::ofstream(a.node->path("/data/images/holiday.jpg"), std::ios::binary) << jpeg;
  a.cmd("push " + b.addr + " 0 /data/images/holiday.jpg");
  ASSERT_TRUE(a.wait("cl sdp scn=" + std::to_string(kScn))) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait("cl open")) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait("cl put rsp=0x20 handle=1000001", 120s)) << a.dump() << b.dump();
  ASSERT_TRUE(b.wait("rp stored holiday.jpg n=" + std::to_string(jpeg.size()))) << b.dump();
  EXPECT_EQ(read_file(b.node->path("/data/images/holiday.jpg")), jpeg);
  // 255 formats: one event, all of them, in order.
  ASSERT_TRUE(a.wait("cl caps n=255 first=1000 last=1254", 120s)) << a.dump() << b.dump();
  EXPECT_EQ(hvp::test::count_of(a.text(), "cl caps"), 1u);
  ASSERT_TRUE(a.wait("cl closed status=0")) << a.dump();
  ASSERT_TRUE(b.wait("rp close")) << b.dump();
  std::string cap_a;
  ASSERT_NO_FATAL_FAILURE(stop_pair(a, b, &cap_a));
  const Obex o = decode(cap_a);
  EXPECT_EQ(o.malformed, 0);
  int gets = 0, puts = 0;
  for (int op : o.ops) {
    gets += op == 0x03 ? 1 : 0;
    puts += op == 0x02 ? 1 : 0;
  }
  EXPECT_GE(puts, 4);   // 30 kB in packets of at most 8 kB
  EXPECT_GE(gets, 3);   // the capabilities in three responses or more
  EXPECT_NE(std::find(o.ops.begin(), o.ops.end(), 0x00), o.ops.end());  // CONNECT
}

// Advanced printing: A sends a DPOF job to B's printing responder; B's
// secondary client connects back to A's referenced-objects server and fetches
// 1000 bytes of a 5000-byte image from offset 0, then from past its end; A's
// status requests are answered Continue while B prints, OK once after B's
// secondary connection ended, and Precondition Failed after that.
TEST(BipPair, APrinterFetchesPartsOfTheImagesAndTheStatusFollowsIt) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bip-print");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_sender", &a));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_printer", &b));
  b.cmd("responder " + std::to_string(kScn) + " /data/images print");
  ASSERT_TRUE(b.wait("rp enabled h=4 n=2")) << b.dump();
  std::string image;
  for (int i = 0; i < 5000; ++i) image += static_cast<char>((i * 11 + 5) & 0xFF);
  std::ofstream(a.node->path("/data/images/holiday.jpg"), std::ios::binary) << image;
  const std::string dpof = "[HDR]\nGEN REV = 01.00\n[JOB]\nPRT PID = 001\nIMG SRC = \"holiday.jpg\"\n";
  std::ofstream(a.node->path("/data/job.dpof"), std::ios::binary) << dpof;
  a.cmd("print " + b.addr + " /data/job.dpof /data/images");
  ASSERT_TRUE(a.wait("is enabled")) << a.dump();
  ASSERT_TRUE(a.wait("cl open")) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait("cl put rsp=0x20", 120s)) << a.dump() << b.dump();
  EXPECT_EQ(read_file(b.node->path("/data/images/job.dpof")), dpof);
  ASSERT_TRUE(a.wait("cl status 0x10")) << a.dump() << b.dump();
  ASSERT_TRUE(b.wait("rs part len=1000 total=5000 end=0 status=0", 120s)) << b.dump() << a.dump();
  ASSERT_TRUE(b.wait("rs part len=0 total=5000 end=1 status=0", 120s)) << b.dump() << a.dump();
  ASSERT_TRUE(b.wait("rs closed")) << b.dump();
  EXPECT_EQ(read_file(b.node->path("/data/images/part0")), image.substr(0, 1000));
  EXPECT_EQ(read_file(b.node->path("/data/images/part6000")), "");
  EXPECT_TRUE(a.has("is get holiday.jpg len=1000 off=0")) << a.dump();
  a.cmd("status");
  ASSERT_TRUE(a.wait("cl status 0x20")) << a.dump() << b.dump();
  a.cmd("status");
  ASSERT_TRUE(a.wait("cl status 0x4c")) << a.dump() << b.dump();
  std::string cap_a;
  ASSERT_NO_FATAL_FAILURE(stop_pair(a, b, &cap_a));
}

// A hostile client on B's responder: application parameters in other orders,
// unknown tags and lying lengths, a descriptor of 7 kB of noise, a name that
// is no file name, and a storm of ABORTs; the responder answers each and then
// takes a real client's image whole.
TEST(BipPair, AHostileClientLeavesTheResponderServing) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bip-hostile");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer h, b, a;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "obx_hostile", &h, "obx_peer"));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_responder", &b));
  b.cmd("responder " + std::to_string(kScn) + " /data/images");
  ASSERT_TRUE(b.wait("rp enabled h=4 n=2")) << b.dump();
  auto send = [&](const std::string& hex, int times) {
    const size_t before = hvp::test::count_of(h.text(), "raw sent");
    h.cmd("raw " + hex + " " + std::to_string(times));
    ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(h.text(), "raw sent") > before; }, 30s))
        << h.dump();
  };
  h.cmd("rawrfc " + b.addr + " " + std::to_string(kScn));
  ASSERT_TRUE(h.wait("raw open", 60s)) << h.dump() << b.dump();
  // CONNECT to the push service.
  ASSERT_NO_FATAL_FAILURE(send("80001a10001f81460013e33d954583744ad79ec5c16be31ede8e", 1));
  ASSERT_TRUE(h.wait("raw rx a0")) << h.dump() << b.dump();
  // Every request names the connection the CONNECT response gave.
  const std::string type = "cb00000002420010782d62742f696d672d696d6700";
  // Triplets in another order, an unknown tag, a length past the header; no name.
  ASSERT_NO_FATAL_FAILURE(send("02002b" + type + "4c000b0840010901070301" + "4800086162636465", 1));
  ASSERT_TRUE(b.wait("rp put ")) << b.dump() << h.dump();
  ASSERT_TRUE(h.wait("raw rx c00003")) << h.dump();  // refused: no name to store it under
  // An ABORT storm.
  ASSERT_NO_FATAL_FAILURE(send("ff0008cb00000002", 200));
  // A descriptor of 6950 bytes of noise, sent in pieces.
  ASSERT_NO_FATAL_FAILURE(send("021b41" + type + "711b29", 1));
  std::string noise;
  for (int i = 0; i < 50; ++i) noise += "3c";
  ASSERT_NO_FATAL_FAILURE(send(noise, 139));
  ASSERT_NO_FATAL_FAILURE(send("ff0008cb00000002", 50));
  h.cmd("rawclose");
  ASSERT_TRUE(h.wait("raw closed", 60s)) << h.dump();
  ASSERT_TRUE(b.wait("rp close")) << b.dump();
  // Serves on: a real client's image is stored whole.
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_client", &a));
  std::string jpeg = "\xFF\xD8";
  for (int i = 0; i < 12000; ++i) jpeg += static_cast<char>(i * 5 & 0xFF);
  std::ofstream(a.node->path("/data/images/after.jpg"), std::ios::binary) << jpeg;
  a.cmd("push " + b.addr + " " + std::to_string(kScn) + " /data/images/after.jpg");
  ASSERT_TRUE(a.wait("cl put rsp=0x20", 120s)) << a.dump() << b.dump();
  EXPECT_EQ(read_file(b.node->path("/data/images/after.jpg")), jpeg);
  EXPECT_FALSE(b.has("rp stored  ")) << b.dump();  // the nameless object was never stored
  std::string cap_h, cap_b, cap_a;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(h, &cap_h));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_b));
}

// The pull service: A's imaging client module lists B's images, fetches the
// one listed byte for byte, and hears Not Found for one that is not there.
TEST(BipPair, AClientListsAndFetchesTheResponderImages) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bip-pull");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer a, b;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_puller", &a));
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_camera", &b));
  std::string jpeg = "\xFF\xD8";
  for (int i = 0; i < 20000; ++i) jpeg += static_cast<char>((i * 17 + 3) & 0xFF);
  std::ofstream(b.node->path("/data/images/holiday.jpg"), std::ios::binary) << jpeg;
  b.cmd("responder " + std::to_string(kScn) + " /data/images pull");
  ASSERT_TRUE(b.wait("rp enabled h=4 n=2")) << b.dump();
  a.cmd("pull " + b.addr + " " + std::to_string(kScn) + " /data/images");
  ASSERT_TRUE(a.wait("cl list n=1 first=1000001", 120s)) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait("cl image len=" + std::to_string(jpeg.size()) + " rsp=0x20", 120s)) << a.dump() << b.dump();
  EXPECT_EQ(read_file(a.node->path("/data/images/pulled.jpg")), jpeg);
  ASSERT_TRUE(a.wait("cl image len=0 rsp=0x44", 120s)) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait("cl closed status=0")) << a.dump();
  std::string cap_a;
  ASSERT_NO_FATAL_FAILURE(stop_pair(a, b, &cap_a));
  const Obex o = decode(cap_a);
  EXPECT_EQ(o.malformed, 0);
  EXPECT_NE(std::find(o.codes.begin(), o.codes.end(), 0x44), o.codes.end());
}

// A JPEG of the given pixel size: SOI, a JFIF segment, a baseline frame
// header, some data, EOI.
std::string Jpeg(uint16_t w, uint16_t h, size_t body) {
  std::string j = "\xFF\xD8\xFF\xE0";
  j += std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 16);
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  j += {static_cast<char>(h >> 8), static_cast<char>(h), static_cast<char>(w >> 8), static_cast<char>(w)};
  j += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  for (size_t i = 0; i < body; ++i) j += static_cast<char>((i * 29 + 7) & 0x7F);
  return j + "\xFF\xD9";
}

// The file transfer client reaches the imaging service through its bridge:
// it finds B's responder by SDP, opens as the imaging service with the
// responder's capabilities, pushes a JPEG those capabilities take (stored byte
// for byte), refuses one they do not take without sending it, sends the
// linked thumbnail the responder asks for, and closes.
TEST(BipPair, TheFileTransferClientPushesThroughTheImagingBridge) {
  HVPD_SKIP_WITHOUT_SANDBOX();
  Sandbox sbx("bip-ftc");
  ASSERT_TRUE(sbx.ok()) << sbx.error();
  Peer b;
  hvp::test::ScriptedPeer a;
  ASSERT_NO_FATAL_FAILURE(start_peer(sbx, "bip_responder", &b));
  {
    Node* n = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
    ASSERT_NE(n, nullptr) << sbx.error();
    std::filesystem::create_directories(n->path("/data/property"));
    std::filesystem::create_directories(n->path("/data/images"));
    const std::string bin = hvp::test::built_program("tests/support/ftc_peer");
    ASSERT_FALSE(bin.empty()) << "ftc_peer not built";
    ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(n, bin, "ftc_imaging", "FTC_PEER_OUT", "FTC_PEER_CMD", {},
                                                      "enabled", &a, hvp::test::Line::kTunnel));
  }
  b.cmd("responder " + std::to_string(kScn) + " /data/images thm");
  ASSERT_TRUE(b.wait("rp enabled h=4 n=2")) << b.dump();
  a.cmd("open " + b.addr + " bip");
  ASSERT_TRUE(a.wait_for("open service=13", 90s)) << a.dump() << b.dump();
  ASSERT_TRUE(a.wait_for("caps document", 90s)) << a.dump() << b.dump();
  struct Case {
    const char* name;
    uint16_t w, h;
    int status;
    bool stored;
  } const cases[] = {{"small.jpg", 640, 480, 0, true}, {"large.jpg", 1600, 1200, 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jpeg = Jpeg(c.w, c.h, 9000);
    std::ofstream(a.node->path(std::string("/data/images/") + c.name), std::ios::binary) << jpeg;
    const size_t before = hvp::test::count_of(a.text(), "put status=");
    a.cmd(std::string("put /data/images/") + c.name);
    ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.text(), "put status=") > before; }, 120s))
        << a.dump() << b.dump();
    const std::string t = a.text();
    EXPECT_EQ(t.substr(t.rfind("put status=") + 11, 1), std::to_string(c.status)) << a.dump();
    if (c.stored) {
      ASSERT_TRUE(b.wait(std::string("rp stored ") + c.name + " n=" + std::to_string(jpeg.size()))) << b.dump();
      EXPECT_EQ(read_file(b.node->path(std::string("/data/images/") + c.name)), jpeg);
    } else {
      EXPECT_FALSE(b.has(std::string("rp put ") + c.name)) << b.dump();
    }
  }
  // The responder asks for the linked thumbnail; the client's user sends it.
  b.cmd("thumbs");
  const std::string photo = Jpeg(320, 240, 4000), thumb = Jpeg(160, 120, 700);
  std::ofstream(a.node->path("/data/images/photo.jpg"), std::ios::binary) << photo;
  std::ofstream(a.node->path("/data/images/thumb.jpg"), std::ios::binary) << thumb;
  a.cmd("put /data/images/photo.jpg");
  ASSERT_TRUE(a.wait_for("thumbnail handle=1000001", 120s)) << a.dump() << b.dump();
  const size_t puts = hvp::test::count_of(a.text(), "put status=0");
  a.cmd("put /data/images/thumb.jpg");
  ASSERT_TRUE(hvpd_test::wait_until([&] { return hvp::test::count_of(a.text(), "put status=0") > puts; }, 120s))
      << a.dump() << b.dump();
  ASSERT_TRUE(b.wait("rp stored thumb1000001.jpg n=" + std::to_string(thumb.size()))) << b.dump();
  EXPECT_EQ(read_file(b.node->path("/data/images/photo.jpg")), photo);
  EXPECT_EQ(read_file(b.node->path("/data/images/thumb1000001.jpg")), thumb);
  a.cmd("close");
  ASSERT_TRUE(a.wait_for("close status=0", 90s)) << a.dump() << b.dump();
  ASSERT_TRUE(b.wait("rp close")) << b.dump();
  std::string cap_a;
  ASSERT_NO_FATAL_FAILURE(stop_pair(a, b, &cap_a));
}

}  // namespace
