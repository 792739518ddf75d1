// Peers for the search tests, played by the scripted fake controller: they
// answer an inquiry with Extended Inquiry Results (class, EIR with their
// 16-bit service list and name), answer name requests, and on their ACL link
// speak L2CAP signalling and an SDP server with a few records. Every SDP
// search the host makes is recorded with the UUID it asked for, so tests can
// tell which services went to SDP. Links themselves come from FakeLinks.
//
//   SearchPeers peers(fc, links);
//   peers.add({.addr = ..., .name = "B", .eir_uuids = {0x1101}, .records = {{{0x1101}, 5}}});
//   opt.on_packet = SearchPeers::tap;   // set before the fake is made
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_controller.h"
#include "tests/support/fake_links.h"
#include "tests/support/hci_bytes.h"

namespace dmtest {

using hvp::test::Action;
using hvp::test::Bda;
using hvp::test::FakeController;
using hvp::test::FakeLinks;
using hvp::test::FakePacket;
using hvp::test::milliseconds;

struct SdpRecord {
  std::vector<uint16_t> classes;  // service class ids
  uint8_t rfcomm = 0;             // RFCOMM channel in the protocol list, 0 none
  bool attr_8001 = false;         // carries attribute 0x8001
  std::vector<uint8_t> uuid128;   // a 128-bit service class id as well (16 bytes), or none
};

struct SearchPeer {
  Bda addr{};
  std::array<uint8_t, 3> dev_class{0x5A, 0x02, 0x0C};  // most significant first
  std::string name;
  std::vector<uint16_t> eir_uuids;
  bool eir_complete = true;  // complete (0x03) or partial (0x02) list
  std::vector<SdpRecord> records;
  bool discoverable = true;  // answers an inquiry
};

struct SdpQuery {
  Bda peer;
  uint16_t uuid;                 // 0 for a 128-bit UUID
  std::vector<uint8_t> uuid128;  // the 128-bit UUID asked for, or empty
};

class SearchPeers {
 public:
  SearchPeers(FakeController& fc, FakeLinks& links) : fc_(fc), links_(links) {
    fc_.handle(0x0401, [this](const FakePacket& c) { return on_inquiry(c); });
    fc_.handle(0x0419, [this](const FakePacket& c) { return on_name(c); });
    instance().store(this);
  }
  ~SearchPeers() { instance().store(nullptr); }
  SearchPeers(const SearchPeers&) = delete;
  SearchPeers& operator=(const SearchPeers&) = delete;

  void add(SearchPeer p) {
    std::lock_guard<std::mutex> lk(mu_);
    peers_.push_back(std::move(p));
  }
  // The inquiry reports its devices but never completes (until cancelled).
  void hold_inquiry(bool hold) {
    std::lock_guard<std::mutex> lk(mu_);
    hold_ = hold;
  }
  std::vector<SdpQuery> queries() const {
    std::lock_guard<std::mutex> lk(mu_);
    return queries_;
  }
  int name_requests() const {
    std::lock_guard<std::mutex> lk(mu_);
    return names_;
  }

  // FakeControllerOptions::on_packet: the fake's thread, no lock of the fake held.
  static void tap(const FakePacket& p) {
    SearchPeers* s = instance().load();
    if (s != nullptr && p.to_controller && p.type == hvp::test::h4::kAcl) s->on_acl(p);
  }

 private:
  static std::atomic<SearchPeers*>& instance() {
    static std::atomic<SearchPeers*> p{nullptr};
    return p;
  }
  static void put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  }
  static void put16be(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
  }
  static uint16_t le16(const std::vector<uint8_t>& v, size_t off) {
    return off + 1 < v.size() ? static_cast<uint16_t>(v[off] | v[off + 1] << 8) : 0;
  }
  static uint16_t be16(const std::vector<uint8_t>& v, size_t off) {
    return off + 1 < v.size() ? static_cast<uint16_t>(v[off] << 8 | v[off + 1]) : 0;
  }
  static Bda bda_at(std::span<const uint8_t> p) {
    Bda b{};
    for (size_t i = 0; i < 6 && i < p.size(); ++i) b[5 - i] = p[i];
    return b;
  }

  std::vector<Action> on_inquiry(const FakePacket&) {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<Action> out{hvp::test::status(0x00)};
    for (const SearchPeer& p : peers_) {
      if (!p.discoverable) continue;
      std::vector<uint8_t> ev{0x01};
      ev.insert(ev.end(), p.addr.rbegin(), p.addr.rend());
      ev.push_back(0x01);  // page scan repetition mode R1
      ev.push_back(0x00);
      ev.insert(ev.end(), p.dev_class.rbegin(), p.dev_class.rend());
      put16(ev, 0x1234);
      ev.push_back(0xCE);  // -50 dBm
      std::vector<uint8_t> eir;
      if (!p.eir_uuids.empty()) {
        eir.push_back(static_cast<uint8_t>(1 + 2 * p.eir_uuids.size()));
        eir.push_back(p.eir_complete ? 0x03 : 0x02);
        for (uint16_t u : p.eir_uuids) put16(eir, u);
      }
      eir.push_back(static_cast<uint8_t>(1 + p.name.size()));
      eir.push_back(0x09);
      eir.insert(eir.end(), p.name.begin(), p.name.end());
      eir.resize(240, 0);
      ev.insert(ev.end(), eir.begin(), eir.end());
      out.push_back(hvp::test::event(0x2F, ev).after(milliseconds(10)));
    }
    if (!hold_) out.push_back(hvp::test::event(0x01, {0x00}).after(milliseconds(10)));
    return out;
  }

  std::vector<Action> on_name(const FakePacket& c) {
    std::lock_guard<std::mutex> lk(mu_);
    ++names_;
    const auto params = c.payload();
    const Bda who = bda_at(params);
    std::vector<uint8_t> ev{0x04};  // page timeout unless we know the peer
    hvp::test::Append(ev, std::vector<uint8_t>(who.rbegin(), who.rend()));
    std::string name;
    for (const SearchPeer& p : peers_) {
      if (p.addr == who) {
        ev[0] = 0x00;
        name = p.name;
      }
    }
    hvp::test::Append(ev, std::span(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    ev.resize(1 + 6 + 248, 0);
    return {hvp::test::status(0x00), hvp::test::event(0x07, ev).after(milliseconds(10))};
  }

  // One L2CAP frame to the host on a link.
  void send_l2cap(uint16_t handle, uint16_t cid, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    put16(f, static_cast<uint16_t>(payload.size()));
    put16(f, cid);
    f.insert(f.end(), payload.begin(), payload.end());
    fc_.inject({hvp::test::acl(static_cast<uint16_t>(handle | 0x2000), f).after(milliseconds(1))});
  }

  void on_acl(const FakePacket& p) {
    const std::vector<uint8_t>& d = p.data;
    const uint16_t handle = static_cast<uint16_t>(le16(d, 0) & 0x0FFF);
    // Every packet frees its controller buffer at once.
    std::vector<uint8_t> done{0x01};
    put16(done, handle);
    put16(done, 1);
    fc_.inject({hvp::test::event(0x13, done)});
    if (d.size() < 8) return;
    const uint16_t len = le16(d, 4);
    const uint16_t cid = le16(d, 6);
    std::vector<uint8_t> body(d.begin() + 8, d.end());
    if (body.size() < len) return;
    body.resize(len);
    if (cid == 0x0001) {
      on_signal(handle, body);
      return;
    }
    std::lock_guard<std::mutex> lk(mu_);
    for (const Chan& ch : chans_) {
      if (ch.handle == handle && ch.peer_cid == cid) {
        std::vector<uint8_t> rsp = sdp_answer(ch, body);
        if (!rsp.empty()) send_l2cap_locked(handle, ch.host_cid, rsp);
        return;
      }
    }
  }
  void send_l2cap_locked(uint16_t handle, uint16_t cid, const std::vector<uint8_t>& payload) {
    // inject takes only the fake's lock; ours may be held.
    send_l2cap(handle, cid, payload);
  }

  void on_signal(uint16_t handle, const std::vector<uint8_t>& b) {
    std::lock_guard<std::mutex> lk(mu_);
    size_t off = 0;
    while (off + 4 <= b.size()) {
      const uint8_t code = b[off];
      const uint8_t id = b[off + 1];
      const uint16_t len = le16(b, off + 2);
      std::vector<uint8_t> c(b.begin() + static_cast<long>(off) + 4,
                             b.begin() + static_cast<long>(std::min(b.size(), off + 4 + len)));
      off += 4 + len;
      std::vector<uint8_t> rsp;
      switch (code) {
        case 0x02: {  // connection request: accept, then configure our side
          const uint16_t psm = le16(c, 0), scid = le16(c, 2);
          const uint16_t mine = next_cid_++;
          chans_.push_back({handle, scid, mine, psm, peer_of(handle)});
          rsp = {0x03, id, 8, 0};
          put16(rsp, mine);
          put16(rsp, scid);
          put16(rsp, 0);
          put16(rsp, 0);
          send_l2cap_locked(handle, 1, rsp);
          std::vector<uint8_t> cfg{0x04, next_id_++, 4, 0};
          put16(cfg, scid);
          put16(cfg, 0);
          send_l2cap_locked(handle, 1, cfg);
          break;
        }
        case 0x04: {  // configuration request: accepted as asked
          const uint16_t dcid = le16(c, 0);
          uint16_t host = 0;
          for (const Chan& ch : chans_) {
            if (ch.handle == handle && ch.peer_cid == dcid) host = ch.host_cid;
          }
          rsp = {0x05, id, 6, 0};
          put16(rsp, host);
          put16(rsp, 0);
          put16(rsp, 0);
          send_l2cap_locked(handle, 1, rsp);
          break;
        }
        case 0x06: {  // disconnection request
          rsp = {0x07, id, 4, 0};
          rsp.insert(rsp.end(), c.begin(), c.begin() + std::min<size_t>(4, c.size()));
          send_l2cap_locked(handle, 1, rsp);
          const uint16_t dcid = le16(c, 0);
          for (auto it = chans_.begin(); it != chans_.end(); ++it) {
            if (it->handle == handle && it->peer_cid == dcid) {
              chans_.erase(it);
              break;
            }
          }
          break;
        }
        case 0x08:  // echo
          rsp = {0x09, id, 0, 0};
          send_l2cap_locked(handle, 1, rsp);
          break;
        case 0x0A: {  // information request: not supported
          rsp = {0x0B, id, 4, 0};
          put16(rsp, le16(c, 0));
          put16(rsp, 1);
          send_l2cap_locked(handle, 1, rsp);
          break;
        }
        default:
          break;
      }
    }
  }

  struct Chan {
    uint16_t handle;
    uint16_t host_cid;
    uint16_t peer_cid;
    uint16_t psm;
    const SearchPeer* peer;
  };

  const SearchPeer* peer_of(uint16_t handle) const {
    for (const SearchPeer& p : peers_) {
      auto h = links_.handle_of(p.addr);
      if (h && *h == handle) return &p;
    }
    return nullptr;
  }

  static std::vector<uint8_t> record_bytes(const SdpRecord& r, uint32_t handle) {
    std::vector<uint8_t> a{0x09, 0x00, 0x00, 0x0A};
    for (int s = 24; s >= 0; s -= 8) a.push_back(static_cast<uint8_t>(handle >> s));
    a.insert(a.end(), {0x09, 0x00, 0x01, 0x35,
                       static_cast<uint8_t>(3 * r.classes.size() + (r.uuid128.empty() ? 0 : 17))});
    for (uint16_t u : r.classes) {
      a.push_back(0x19);
      put16be(a, u);
    }
    if (!r.uuid128.empty()) {
      a.push_back(0x1C);
      a.insert(a.end(), r.uuid128.begin(), r.uuid128.end());
    }
    if (r.rfcomm != 0) {
      a.insert(a.end(), {0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03,
                         0x08, r.rfcomm});
    } else {
      a.insert(a.end(), {0x09, 0x00, 0x04, 0x35, 0x05, 0x35, 0x03, 0x19, 0x01, 0x00});
    }
    if (r.attr_8001) a.insert(a.end(), {0x09, 0x80, 0x01, 0x09, 0x00, 0x01});
    std::vector<uint8_t> rec{0x35, static_cast<uint8_t>(a.size())};
    hvp::test::Append(rec, a);
    return rec;
  }

  static bool matches(const SdpRecord& r, uint16_t uuid, const std::vector<uint8_t>& uuid128) {
    if (!uuid128.empty()) return !r.uuid128.empty() && r.uuid128 == uuid128;
    if (uuid == 0x0100) return true;  // every record runs on L2CAP
    if (uuid == 0x0003) return r.rfcomm != 0;
    for (uint16_t c : r.classes) {
      if (c == uuid) return true;
    }
    return false;
  }

  // An attribute response (pdu 0x05 or 0x07) carrying `lists` whole: byte
  // count, the bytes, no continuation.
  static std::vector<uint8_t> attr_rsp(uint8_t pdu, uint16_t tid, const std::vector<uint8_t>& lists) {
    std::vector<uint8_t> rsp{pdu};
    put16be(rsp, tid);
    put16be(rsp, static_cast<uint16_t>(2 + lists.size() + 1));
    put16be(rsp, static_cast<uint16_t>(lists.size()));
    rsp.insert(rsp.end(), lists.begin(), lists.end());
    rsp.push_back(0x00);
    return rsp;
  }

  // Requests with one UUID, answered whole: ServiceSearchAttribute, and
  // ServiceSearch followed by ServiceAttribute for each handle.
  std::vector<uint8_t> sdp_answer(const Chan& ch, const std::vector<uint8_t>& req) {
    if (req.size() < 5) return {};
    const uint16_t tid = be16(req, 1);
    if (req[0] == 0x04 && req.size() >= 9 && ch.peer != nullptr) {
      const uint32_t h = static_cast<uint32_t>(be16(req, 5)) << 16 | be16(req, 7);
      std::vector<uint8_t> rec;
      if (h > 0x00010000 && h - 0x00010000 <= ch.peer->records.size()) {
        rec = record_bytes(ch.peer->records[h - 0x00010001], h);
      }
      return attr_rsp(0x05, tid, rec);
    }
    if (req[0] != 0x06 && req[0] != 0x02) return {};
    uint16_t uuid = 0;
    std::vector<uint8_t> uuid128;
    // 35 LL 19 UU UU ...  or  35 LL 1C (16 bytes) ...
    if (req.size() >= 10 && req[5] == 0x35 && req[7] == 0x19) uuid = be16(req, 8);
    if (req.size() >= 24 && req[5] == 0x35 && req[7] == 0x1C) uuid128.assign(req.begin() + 8, req.begin() + 24);
    if (ch.peer != nullptr) queries_.push_back({ch.peer->addr, uuid, uuid128});
    if (req[0] == 0x02) {
      std::vector<uint32_t> handles;
      if (ch.peer != nullptr) {
        for (size_t i = 0; i < ch.peer->records.size(); ++i) {
          if (matches(ch.peer->records[i], uuid, uuid128)) handles.push_back(static_cast<uint32_t>(0x00010001 + i));
        }
      }
      std::vector<uint8_t> rsp{0x03};
      put16be(rsp, tid);
      put16be(rsp, static_cast<uint16_t>(4 + 4 * handles.size() + 1));
      put16be(rsp, static_cast<uint16_t>(handles.size()));
      put16be(rsp, static_cast<uint16_t>(handles.size()));
      for (uint32_t h : handles) {
        put16be(rsp, static_cast<uint16_t>(h >> 16));
        put16be(rsp, static_cast<uint16_t>(h));
      }
      rsp.push_back(0x00);
      return rsp;
    }
    std::vector<uint8_t> lists;
    if (ch.peer != nullptr) {
      uint32_t h = 0x00010000;
      for (const SdpRecord& r : ch.peer->records) {
        ++h;
        if (!matches(r, uuid, uuid128)) continue;
        auto rb = record_bytes(r, h);
        lists.insert(lists.end(), rb.begin(), rb.end());
      }
    }
    std::vector<uint8_t> seq{0x36};
    put16be(seq, static_cast<uint16_t>(lists.size()));
    seq.insert(seq.end(), lists.begin(), lists.end());
    return attr_rsp(0x07, tid, seq);
  }

  FakeController& fc_;
  FakeLinks& links_;
  mutable std::mutex mu_;
  std::vector<SearchPeer> peers_;
  std::vector<Chan> chans_;
  std::vector<SdpQuery> queries_;
  bool hold_ = false;
  int names_ = 0;
  uint16_t next_cid_ = 0x0050;
  uint8_t next_id_ = 0x60;
};

}  // namespace dmtest
