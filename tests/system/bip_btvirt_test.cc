// Imaging between two real daemons on the emulated air: A's imaging client
// module finds B's responder (started by its test entry) by SDP, pushes a
// JPEG that B stores byte for byte, and asks for capabilities long enough to
// come in several responses, which reach A's user as one event. tshark
// decodes both captures as OBEX without a malformed packet.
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

void start_peer(Sandbox& sbx, const std::string& name, Peer* p) {
  Node* n = sbx.add_node(hvp::test::node_on(hvp::test::Line::kTunnel));
  ASSERT_NE(n, nullptr) << sbx.error();
  std::filesystem::create_directories(n->path("/data/property"));
  std::filesystem::create_directories(n->path("/data/images"));
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_OBEX")) << "5";
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BIP")) << "5";
  std::ofstream(n->path("/data/property/service.qlmr.bt.TRC_BTAPP")) << "5";
  const std::string bin = hvp::test::built_program("tests/support/bip_peer");
  ASSERT_FALSE(bin.empty()) << "bip_peer not built";
  ASSERT_NO_FATAL_FAILURE(hvp::test::start_peer_on(n, bin, name, "BIP_PEER_OUT", "BIP_PEER_CMD", {}, "up", p,
                                                    hvp::test::Line::kTunnel));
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
  ASSERT_TRUE(b.wait("rp started 7")) << b.dump();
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
  std::string cap_a, cap_b;
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(a, &cap_a));
  ASSERT_NO_FATAL_FAILURE(hvp::test::stop_clean(b, &cap_b));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_a));
  EXPECT_TRUE(hvp::test::CaptureIsClean(cap_b));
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

}  // namespace
