// The decoders over a whole btsnoop file, as one command, to time against
// `tshark -V -r FILE` (bench/decode_vs_tshark.sh): every HCI packet through
// the HCI decoders, L2CAP signalling through its decoder, and the payload of
// channels opened for SDP, RFCOMM, AVDTP signalling, AVCTP and BNEP through
// theirs. The trace lines go to OUT (default /dev/null) through the log in
// buffered mode, as in the daemon.
//   btsnoop_decode_bench FILE [OUT]
// With --make FILE ROUNDS it writes a capture instead: per round an SDP
// search, an RFCOMM session carrying OBEX, AVDTP stream set-up, their L2CAP
// signalling and completed-packet events (the same bytes each round but the
// transaction ids and payload).
//   btsnoop_decode_bench --make FILE ROUNDS
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include "decoders/disp.h"
#include "decoders/hci_disp.h"
#include "decoders/upper_disp.h"
#include "platform/log.h"
#include "tests/decoders/btsnoop_read.h"
#include "tests/support/rfc_frames.h"

namespace {

// One BT_HDR-framed copy of the bytes, reused between packets.
struct Buf {
  std::vector<uint8_t> mem;
  BT_HDR* fill(const uint8_t* p, size_t n) {
    mem.assign(sizeof(BT_HDR) + n, 0);
    auto* h = reinterpret_cast<BT_HDR*>(mem.data());
    h->len = static_cast<uint16_t>(n);
    if (n != 0) std::memcpy(bt_hdr_data(h), p, n);
    return h;
  }
};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Channel -> PSM, keyed by (handle, direction, CID as carried in that direction).
using Key = std::tuple<uint16_t, bool, uint16_t>;
std::map<Key, uint16_t> g_psm;
// Pending connection requests: (handle, requester sent?, requester's CID) -> PSM.
std::map<Key, uint16_t> g_req;

void learn_signalling(uint16_t handle, bool recv, const uint8_t* p, size_t n) {
  size_t pos = 0;
  while (pos + 4 <= n) {
    uint8_t code = p[pos];
    uint16_t len = le16(p + pos + 2);
    const uint8_t* d = p + pos + 4;
    if (pos + 4 + len > n) break;
    if (code == 0x02 && len >= 4) {  // connection request: PSM, source CID
      uint16_t psm = le16(d);
      uint16_t scid = le16(d + 2);
      g_req[{handle, recv, scid}] = psm;
      g_psm[{handle, !recv, scid}] = psm;  // the requester receives on its own CID
    } else if (code == 0x03 && len >= 8) {  // response: destination CID, source CID
      uint16_t dcid = le16(d);
      uint16_t scid = le16(d + 2);
      auto it = g_req.find({handle, !recv, scid});
      if (it != g_req.end() && dcid != 0) {
        g_psm[{handle, !recv, dcid}] = it->second;  // the responder receives on dcid
      }
    }
    pos += 4u + len;
  }
}

// OBEX over an RFCOMM data channel: the UIH information field, with the
// message type the OBEX layer would give it.
uint8_t g_last_req = 0;
void decode_obex(bool recv, const uint8_t* f, size_t n, Buf& buf) {
  if (n < 4 || (f[1] & ~0x10) != 0xEF || (f[0] >> 2) == 0) return;
  size_t pos = 2;
  size_t len = f[pos] >> 1;
  if ((f[pos++] & 1) == 0) {
    if (pos >= n) return;
    len |= static_cast<size_t>(f[pos++]) << 7;
  }
  if ((f[1] & 0x10) != 0) ++pos;  // credits
  if (len == 0 || pos + len + 1 > n) return;
  uint8_t op = f[pos] & 0x7F;
  uint8_t type;
  if (!recv) {
    static constexpr uint8_t kReq[8] = {1, 3, 4, 5, 0, 6, 8, 0};
    type = op < 8 ? kReq[op] : (op == 0x7F ? 7 : 0);
    if (type == 0) return;
    g_last_req = type;
  } else {
    type = g_last_req == 1 ? 9 : 12;
  }
  RPC_DispObxMsg(buf.fill(f + pos, len), static_cast<uint8_t>(type | (recv ? 0x80 : 0)));
}

void decode_l2cap(uint16_t handle, bool recv, const std::vector<uint8_t>& acl, Buf& buf) {
  // acl: a whole start fragment, header included.
  if (acl.size() < 8) return;
  uint16_t cid = le16(acl.data() + 6);
  const uint8_t* pay = acl.data() + 8;
  size_t n = acl.size() - 8;
  if (cid == 1) {
    learn_signalling(handle, recv, pay, n);
    RPC_DispL2CCmd(buf.fill(acl.data(), acl.size()), recv);
    return;
  }
  auto it = g_psm.find({handle, recv, cid});
  if (it == g_psm.end()) return;
  BT_HDR* b = buf.fill(pay, n);
  switch (it->second) {
    case 0x0001: RPC_DispSdp(b, recv, 0); break;
    case 0x0003:
      RPC_DispRFCOMMFrame(b, recv);
      decode_obex(recv, pay, n, buf);
      break;
    case 0x000F: RPC_DispBnep(b, recv); break;
    case 0x0017: RPC_DispAvct(b, recv); break;
    case 0x0019:
      b->layer_specific = 0;
      RPC_DispAvdtMsg(b, recv);
      break;
    default: break;
  }
}


using Bytes = std::vector<uint8_t>;

struct Writer {
  FILE* f = nullptr;
  uint64_t ts = 0x00E03AB44A676000ull;
  void be32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    std::fwrite(b, 1, 4, f);
  }
  void rec(uint8_t type, bool recv, const Bytes& pkt) {
    uint32_t n = static_cast<uint32_t>(pkt.size() + 1);
    be32(n);
    be32(n);
    be32((recv ? 1u : 0u) | (type == 1 || type == 4 ? 2u : 0u));
    be32(0);
    ts += 1000;
    be32(static_cast<uint32_t>(ts >> 32));
    be32(static_cast<uint32_t>(ts));
    std::fputc(type, f);
    std::fwrite(pkt.data(), 1, pkt.size(), f);
  }
  void l2cap(bool recv, uint16_t cid, const Bytes& pay) {
    uint16_t n = static_cast<uint16_t>(pay.size());
    uint16_t a = static_cast<uint16_t>(n + 4);
    Bytes b = {0x0B, 0x20, static_cast<uint8_t>(a), static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(n),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8)};
    b.insert(b.end(), pay.begin(), pay.end());
    rec(2, recv, b);
    if (!recv) rec(4, true, {0x13, 0x05, 0x01, 0x0B, 0x00, 0x01, 0x00});
  }
};

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Connection request from us (scid) and the peer's response (dcid).
void open_channel(Writer& w, uint8_t id, uint16_t psm, uint16_t scid, uint16_t dcid) {
  w.l2cap(false, 1, {0x02, id, 0x04, 0x00, static_cast<uint8_t>(psm), static_cast<uint8_t>(psm >> 8),
                     static_cast<uint8_t>(scid), static_cast<uint8_t>(scid >> 8)});
  w.l2cap(true, 1, {0x03, id, 0x08, 0x00, static_cast<uint8_t>(dcid), static_cast<uint8_t>(dcid >> 8),
                    static_cast<uint8_t>(scid), static_cast<uint8_t>(scid >> 8), 0, 0, 0, 0});
  w.l2cap(false, 1, {0x04, static_cast<uint8_t>(id + 1), 0x08, 0x00, static_cast<uint8_t>(dcid),
                     static_cast<uint8_t>(dcid >> 8), 0, 0, 0x01, 0x02, 0x9B, 0x02});
  w.l2cap(true, 1, {0x05, static_cast<uint8_t>(id + 1), 0x0A, 0x00, static_cast<uint8_t>(scid),
                    static_cast<uint8_t>(scid >> 8), 0, 0, 0, 0, 0x01, 0x02, 0x9B, 0x02});
}

void close_channel(Writer& w, uint8_t id, uint16_t scid, uint16_t dcid) {
  Bytes d = {static_cast<uint8_t>(dcid), static_cast<uint8_t>(dcid >> 8), static_cast<uint8_t>(scid),
             static_cast<uint8_t>(scid >> 8)};
  w.l2cap(false, 1, Bytes{0x06, id, 0x04, 0x00} + d);
  w.l2cap(true, 1, Bytes{0x07, id, 0x04, 0x00} + d);
}

int make_capture(const char* path, int rounds) {
  namespace rfc = hvp::test::rfc;
  Writer w;
  w.f = std::fopen(path, "wb");
  if (w.f == nullptr) return 1;
  std::fwrite("btsnoop\0", 1, 8, w.f);
  w.be32(1);
  w.be32(1002);
  const Bytes name = {'O', 'B', 'E', 'X', ' ', 'O', 'b', 'j', 'e', 'c', 't', ' ', 'P', 'u', 's', 'h'};
  for (int i = 0; i < rounds; ++i) {
    const uint8_t t = static_cast<uint8_t>(i);
    // SDP: a service search attribute request and its answer.
    open_channel(w, 0x10, 0x0001, 0x0040, 0x0050);
    w.l2cap(false, 0x0050, {0x06, 0x00, t, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x11, 0x05, 0xFF, 0xFF, 0x35, 0x05, 0x0A,
                            0x00, 0x00, 0xFF, 0xFF, 0x00});
    Bytes attrs = Bytes{0x09, 0x00, 0x00, 0x0A, 0x00, 0x01, 0x00, 0x05, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11,
                        0x05, 0x09, 0x00, 0x04, 0x35, 0x11, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,
                        0x03, 0x08, 0x02, 0x35, 0x03, 0x19, 0x00, 0x08, 0x09, 0x01, 0x00, 0x25,
                        static_cast<uint8_t>(name.size())} +
                  name;
    Bytes list = Bytes{0x35, static_cast<uint8_t>(attrs.size() + 2), 0x35, static_cast<uint8_t>(attrs.size())} + attrs;
    uint16_t pl = static_cast<uint16_t>(list.size() + 3);
    w.l2cap(true, 0x0040,
            Bytes{0x07, 0x00, t, static_cast<uint8_t>(pl >> 8), static_cast<uint8_t>(pl),
                  static_cast<uint8_t>(list.size() >> 8), static_cast<uint8_t>(list.size())} +
                list + Bytes{0x00});
    close_channel(w, 0x12, 0x0040, 0x0050);
    // RFCOMM: the multiplexer, one data channel, OBEX connect and a put.
    open_channel(w, 0x20, 0x0003, 0x0041, 0x0051);
    w.l2cap(false, 0x0051, rfc::Frame(rfc::Address(0, true), rfc::kSabm | rfc::kPf, {}));
    w.l2cap(true, 0x0041, rfc::Frame(rfc::Address(0, true), rfc::kUa | rfc::kPf, {}));
    w.l2cap(false, 0x0051,
            rfc::Frame(rfc::Address(0, true), rfc::kUih, rfc::Mcc(rfc::kPn, true, rfc::PnValue(4, 0xF0, 990, 7))));
    w.l2cap(true, 0x0041,
            rfc::Frame(rfc::Address(0, false), rfc::kUih, rfc::Mcc(rfc::kPn, false, rfc::PnValue(4, 0xE0, 990, 7))));
    w.l2cap(false, 0x0051, rfc::Frame(rfc::Address(4, true), rfc::kSabm | rfc::kPf, {}));
    w.l2cap(true, 0x0041, rfc::Frame(rfc::Address(4, true), rfc::kUa | rfc::kPf, {}));
    w.l2cap(false, 0x0051, rfc::Frame(rfc::Address(0, true), rfc::kUih, rfc::Mcc(rfc::kMsc, true, {0x13, 0x8D})));
    w.l2cap(true, 0x0041, rfc::Frame(rfc::Address(0, false), rfc::kUih, rfc::Mcc(rfc::kMsc, false, {0x13, 0x8D})));
    w.l2cap(false, 0x0051,
            rfc::Frame(rfc::Address(4, true), rfc::kUih | rfc::kPf, {0x80, 0x00, 0x07, 0x10, 0x00, 0x10, 0x00}, 7));
    w.l2cap(true, 0x0041, rfc::Frame(rfc::Address(4, false), rfc::kUih, {0xA0, 0x00, 0x07, 0x10, 0x00, 0x10, 0x00}));
    for (int k = 0; k < 4; ++k) {
      Bytes body = {0x02, 0x00, 0x00, 0x48, 0x00, 0xCB};
      body.resize(0xCB + 3);
      for (size_t b = 6; b < body.size(); ++b) body[b] = static_cast<uint8_t>(b * 13 + i + k);
      body[2] = static_cast<uint8_t>(body.size());
      w.l2cap(false, 0x0051, rfc::Frame(rfc::Address(4, true), rfc::kUih, body));
      w.l2cap(true, 0x0041, rfc::Frame(rfc::Address(4, false), rfc::kUih, {0x90, 0x00, 0x03}));
    }
    w.l2cap(false, 0x0051, rfc::Frame(rfc::Address(4, true), rfc::kDisc | rfc::kPf, {}));
    w.l2cap(true, 0x0041, rfc::Frame(rfc::Address(4, true), rfc::kUa | rfc::kPf, {}));
    close_channel(w, 0x22, 0x0041, 0x0051);
    // AVDTP: discover, capabilities, configuration.
    open_channel(w, 0x30, 0x0019, 0x0042, 0x0052);
    const uint8_t tl = static_cast<uint8_t>((i & 0x0F) << 4);
    const Bytes sbc = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x3F, 0xFF, 0x02, 0x35};
    w.l2cap(false, 0x0052, {tl, 0x01});
    w.l2cap(true, 0x0042, {static_cast<uint8_t>(tl | 2), 0x01, 0x04, 0x08});
    w.l2cap(false, 0x0052, {tl, 0x02, 0x04});
    w.l2cap(true, 0x0042, Bytes{static_cast<uint8_t>(tl | 2), 0x02} + sbc);
    w.l2cap(false, 0x0052, Bytes{tl, 0x03, 0x04, 0x04} + sbc);
    w.l2cap(true, 0x0042, {static_cast<uint8_t>(tl | 2), 0x03});
    close_channel(w, 0x32, 0x0042, 0x0052);
  }
  return std::fclose(w.f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--make") == 0) return make_capture(argv[2], std::atoi(argv[3]));
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [OUT]\n", argv[0]);
    return 2;
  }
  std::vector<hvp::test::SnoopRecord> records;
  if (!hvp::test::read_btsnoop(argv[1], &records)) {
    std::fprintf(stderr, "%s: not a btsnoop HCI capture\n", argv[1]);
    return 1;
  }
  const char* out = argc > 2 ? argv[2] : "/dev/null";
  // The log appends; each run starts from an empty file.
  if (FILE* t = std::fopen(out, "w")) std::fclose(t);
  setenv("HVPD_LOG_FILE", out, 1);
  hvp_log_reopen();
  hvp_log_set_buffered(true);
  Buf buf;
  // Per handle and direction: the L2CAP frame being put together.
  std::map<std::pair<uint16_t, bool>, std::vector<uint8_t>> partial;
  for (const auto& r : records) {
    BT_HDR* h = buf.fill(r.pkt.data(), r.pkt.size());
    switch (r.type) {
      case 1: RPC_DispHciCmd(h); break;
      case 2: RPC_DispHciAclData(h, r.received); break;
      case 3: RPC_DispHciScoData(h, r.received); break;
      case 4: RPC_DispHciEvt(h); break;
      default: break;
    }
    if (r.type != 2 || r.pkt.size() < 4) continue;
    uint16_t hf = le16(r.pkt.data());
    uint16_t handle = hf & 0x0FFF;
    uint8_t pb = (hf >> 12) & 3;
    auto& cur = partial[{handle, r.received}];
    if (pb == 1) {
      if (cur.empty()) continue;
      cur.insert(cur.end(), r.pkt.begin() + 4, r.pkt.end());
    } else {
      cur.assign(r.pkt.begin(), r.pkt.end());
    }
    if (cur.size() < 8) continue;
    size_t want = 8u + le16(cur.data() + 4);
    if (cur.size() < want) continue;
    cur.resize(want);
    // The HCI header of the whole frame, as the signalling decoder reads it.
    cur[0] = static_cast<uint8_t>(handle);
    cur[1] = static_cast<uint8_t>((handle >> 8) | 0x20);
    cur[2] = static_cast<uint8_t>(want - 4);
    cur[3] = static_cast<uint8_t>((want - 4) >> 8);
    decode_l2cap(handle, r.received, cur, buf);
    cur.clear();
  }
  hvp_log_flush();
  std::printf("%zu packets\n", records.size());
  return 0;
}
