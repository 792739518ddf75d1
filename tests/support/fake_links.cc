/*
 * Plays the remote devices and the link layer behind a fake controller: it takes over the
 * connection, link policy and SCO commands and answers each with the events a host expects.
 * on_command() usually returns a Command Status at once and a delayed event that carries the
 * outcome. ACL and synchronous links live in two maps from handle to peer, which later commands
 * look up or erase. Tests steer the outcome beforehand by refusing a peer, or by arming a failure
 * or a collision for the next SCO setup. One mutex guards all of this state.
 */
#include "tests/support/fake_links.h"

#include <algorithm>

namespace hvp::test {

namespace {

// Commands handled here, and the events they end in.
constexpr uint16_t kCreateConn = 0x0405, kDisconnect = 0x0406, kAcceptConn = 0x0409, kRejectConn = 0x040A, kChangePktType = 0x040F, kSetEncrypt = 0x0413,
                   kChangeLinkKey = 0x0415, kRmtFeatures = 0x041B, kRmtExtFeatures = 0x041C, kRmtVersion = 0x041D,
                   kClockOffset = 0x041F, kSetupSync = 0x0428, kAcceptSync = 0x0429, kRejectSync = 0x042A,
                   kHold = 0x0801, kSniff = 0x0803, kExitSniff = 0x0804, kPark = 0x0805, kExitPark = 0x0806,
                   kSwitchRole = 0x080B, kWriteLsto = 0x0C37;
constexpr uint8_t kEvConnComp = 0x03, kEvConnReq = 0x04, kEvDiscComp = 0x05, kEvEncChange = 0x08,
                  kEvLinkKeyChange = 0x09, kEvFeatures = 0x0B, kEvVersion = 0x0C, kEvRoleChange = 0x12,
                  kEvModeChange = 0x14, kEvClockOffset = 0x1C, kEvPktTypeChanged = 0x1D, kEvExtFeatures = 0x23,
                  kEvSyncComp = 0x2C, kEvSyncChanged = 0x2D;

void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Bounds-checked reads of the command parameters (zero past the end).
uint16_t u16_at(std::span<const uint8_t> p, size_t off) {
  return off + 1 < p.size() ? static_cast<uint16_t>(p[off] | (p[off + 1] << 8)) : 0;
}
uint8_t u8_at(std::span<const uint8_t> p, size_t off) { return off < p.size() ? p[off] : 0; }
Bda bda_at(std::span<const uint8_t> p, size_t off) {
  Bda b{};
  // Addresses travel lowest byte first, while Bda keeps the highest byte at index 0: 55 44 33 22
  // 11 00 becomes 00:11:22:33:44:55. wire() is the reverse.
  for (size_t i = 0; i < 6; ++i) b[5 - i] = u8_at(p, off + i);
  return b;
}

}  // namespace

std::vector<uint8_t> FakeLinks::wire(const Bda& bda) { return {bda.rbegin(), bda.rend()}; }

FakeLinks::FakeLinks(FakeController& fc, FakeLinksOptions opt) : fc_(fc), opt_(opt) {
  // An opcode needs both an entry here and a case in on_command(); with the entry alone it would
  // get a bare success status and no event. The handlers hold a plain pointer to this object, so
  // it has to live as long as commands can arrive.
  for (uint16_t op : {kCreateConn, kDisconnect, kAcceptConn, kRejectConn, kChangePktType, kSetEncrypt, kChangeLinkKey, kRmtFeatures,
                      kRmtExtFeatures, kRmtVersion, kClockOffset, kSetupSync, kAcceptSync, kRejectSync, kHold,
                      kSniff, kExitSniff, kPark, kExitPark, kSwitchRole, kWriteLsto}) {
    fc_.handle(op, [this](const FakePacket& cmd) { return on_command(cmd); });
  }
}

void FakeLinks::reject(const Bda& peer) {
  std::lock_guard<std::mutex> lk(mu_);
  rejected_.insert(peer);
}

void FakeLinks::collide_next_sco() {
  std::lock_guard<std::mutex> lk(mu_);
  collide_ = true;
}

void FakeLinks::fail_next_sco(uint8_t status) {
  std::lock_guard<std::mutex> lk(mu_);
  // Used up by the next setup that reaches the check in on_command(); a status of 0 disarms it.
  fail_sco_ = status;
}

std::optional<uint16_t> FakeLinks::handle_of(const Bda& peer) const {
  std::lock_guard<std::mutex> lk(mu_);
  // Searches ACL links only; the handle of a synchronous link is not found here.
  for (const auto& [h, b] : acl_) {
    if (b == peer) return h;
  }
  return std::nullopt;
}

Action FakeLinks::later(uint8_t code, std::vector<uint8_t> params) const {
  return event(code, std::move(params)).after(opt_.delay);
}

std::vector<Action> FakeLinks::on_command(const FakePacket& cmd) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto p = cmd.payload();
  // The handle is the low 12 bits and the flags above it are dropped: 0x2003 becomes 0x0003.
  // Commands that start with a device address also get a number here, but their cases do not use
  // it.
  const uint16_t h = static_cast<uint16_t>(u16_at(p, 0) & 0x0FFF);
  // The default answer is a success status followed by whatever the case appends. Two cases
  // replace it instead of adding to it: a SCO setup on an unknown ACL handle, and the supervision
  // timeout write, which ends in a Command Complete.
  std::vector<Action> out{status(0x00, opt_.credits)};
  auto with_handle = [&](uint8_t st, uint16_t handle) {
    std::vector<uint8_t> v{st};
    put16(v, handle);
    return v;
  };
  auto mode_change = [&](uint8_t mode, uint16_t interval) {
    std::vector<uint8_t> v = with_handle(0, h);
    v.push_back(mode);
    put16(v, interval);
    return later(kEvModeChange, v);
  };
  auto sync_complete = [&](uint8_t st, uint16_t handle, const Bda& peer) {
    std::vector<uint8_t> v = with_handle(st, handle);
    const auto w = wire(peer);
    v.insert(v.end(), w.begin(), w.end());
    v.insert(v.end(), {0x02, 0x0C, 0x02});  // eSCO, interval, window
    put16(v, 60);
    put16(v, 60);
    v.push_back(0x02);  // CVSD
    return later(kEvSyncComp, v);
  };

  switch (cmd.opcode()) {
    case kCreateConn: {
      const Bda peer = bda_at(p, 0);
      std::vector<uint8_t> v;
      // A refused peer gets handle 0 and no entry in acl_, and stays refused for later attempts.
      // Otherwise the link is entered now, so handle_of() finds it before the host has seen its
      // Connection Complete.
      if (rejected_.count(peer) != 0) {
        v = with_handle(opt_.reject_status, 0);
      } else {
        const uint16_t nh = next_acl_++;
        acl_[nh] = peer;
        v = with_handle(0, nh);
      }
      const auto w = wire(peer);
      v.insert(v.end(), w.begin(), w.end());
      v.insert(v.end(), {0x01, 0x00});  // ACL, no encryption
      out.push_back(event(kEvConnComp, v).after(opt_.delay * 4));
      break;
    }
    case kAcceptConn:
    case kRejectConn: {
      // The answer to a peer's Connection Request: its link comes up, or the
      // peer hears the refusal and the host its Connection Complete.
      const Bda peer = bda_at(p, 0);
      std::vector<uint8_t> v;
      if (cmd.opcode() == kAcceptConn) {
        const uint16_t nh = next_acl_++;
        acl_[nh] = peer;
        v = with_handle(0, nh);
      } else {
        // Byte 6 follows the six address bytes. The reason the host gave for refusing comes back
        // as the status of its own Connection Complete.
        v = with_handle(u8_at(p, 6), 0);
      }
      const auto w = wire(peer);
      v.insert(v.end(), w.begin(), w.end());
      v.insert(v.end(), {0x01, 0x00});  // ACL, no encryption
      out.push_back(event(kEvConnComp, v).after(opt_.delay * 4));
      break;
    }
    case kDisconnect: {
      // The handle may belong to either kind of link, so both maps are tried; an unknown one is
      // still answered with success. Dropping an ACL link leaves the peer's synchronous entries in
      // place, since those have handles of their own.
      acl_.erase(h);
      sync_.erase(h);
      std::vector<uint8_t> v = with_handle(0, h);
      v.push_back(0x16);  // terminated by the local host
      out.push_back(later(kEvDiscComp, v));
      break;
    }
    case kChangePktType: {
      std::vector<uint8_t> v = with_handle(0, h);
      put16(v, u16_at(p, 2));
      out.push_back(later(kEvPktTypeChanged, v));
      break;
    }
    case kSetEncrypt: {
      std::vector<uint8_t> v = with_handle(0, h);
      v.push_back(u8_at(p, 2));
      out.push_back(later(kEvEncChange, v));
      break;
    }
    case kChangeLinkKey:
      out.push_back(later(kEvLinkKeyChange, with_handle(0, h)));
      break;
    case kRmtFeatures: {
      std::vector<uint8_t> v = with_handle(0, h);
      v.insert(v.end(), opt_.peer_features.begin(), opt_.peer_features.end());
      out.push_back(later(kEvFeatures, v));
      break;
    }
    case kRmtExtFeatures: {
      std::vector<uint8_t> v = with_handle(0, h);
      const uint8_t page = u8_at(p, 2);
      v.push_back(page);
      v.push_back(opt_.max_page);
      // Only page 1 has configured content. Other pages come back as eight zero bytes, which keeps
      // the event at its full length.
      if (page == 1) {
        v.insert(v.end(), opt_.peer_ext_features.begin(), opt_.peer_ext_features.end());
      } else {
        v.insert(v.end(), 8, 0);
      }
      out.push_back(later(kEvExtFeatures, v));
      break;
    }
    case kRmtVersion: {
      std::vector<uint8_t> v = with_handle(0, h);
      v.push_back(opt_.lmp_version);
      put16(v, opt_.manufacturer);
      put16(v, opt_.lmp_subversion);
      out.push_back(later(kEvVersion, v));
      break;
    }
    case kClockOffset: {
      std::vector<uint8_t> v = with_handle(0, h);
      put16(v, 0x1234);
      out.push_back(later(kEvClockOffset, v));
      break;
    }
    case kSetupSync: {
      // The same command either opens a link or alters one, and the handle decides: one found in
      // sync_ means a change, which keeps its handle. Anything else has to name an ACL link.
      if (sync_.count(h) != 0) {  // a change on an existing link
        std::vector<uint8_t> v = with_handle(0, h);
        v.insert(v.end(), {0x0C, 0x02});
        put16(v, 60);
        put16(v, 60);
        out.push_back(later(kEvSyncChanged, v));
        break;
      }
      auto it = acl_.find(h);
      if (it == acl_.end()) {
        out = {status(0x02, opt_.credits)};  // no such connection
        break;
      }
      const Bda peer = it->second;
      // Tested before the collision, so with both armed the first setup fails and the second
      // collides. No handle is used up and no link is entered.
      if (fail_sco_ != 0) {
        out.push_back(sync_complete(fail_sco_, 0, peer));
        fail_sco_ = 0;
        break;
      }
      if (collide_) {
        collide_ = false;
        // The host's own attempt ends in an error with handle 0, then the peer's request for the
        // same link arrives. The link comes up only when the host answers that request with an
        // accept, which takes the handle in the accept case.
        out.push_back(sync_complete(0x23, 0, peer));
        std::vector<uint8_t> v = wire(peer);
        v.insert(v.end(), {0x04, 0x02, 0x5A, 0x02});  // class, eSCO
        out.push_back(later(kEvConnReq, v));
        break;
      }
      const uint16_t nh = next_sync_++;
      sync_[nh] = peer;
      out.push_back(sync_complete(0, nh, peer));
      break;
    }
    case kAcceptSync: {
      const Bda peer = bda_at(p, 0);
      const uint16_t nh = next_sync_++;
      sync_[nh] = peer;
      out.push_back(sync_complete(0, nh, peer));
      break;
    }
    case kRejectSync:
      out.push_back(sync_complete(u8_at(p, 6), 0, bda_at(p, 0)));
      break;
    case kHold:
      out.push_back(mode_change(1, u16_at(p, 2)));
      // Back to active mode after a fixed 50 ms, whatever interval the command asked for.
      out.push_back(event(kEvModeChange, [&] {
                      std::vector<uint8_t> v = with_handle(0, h);
                      v.push_back(0);
                      put16(v, 0);
                      return v;
                    }()).after(milliseconds(50)));  // the hold ends by itself
      break;
    case kSniff:
      // The interval in bytes 2 and 3 is granted unchanged; no negotiation is played out.
      out.push_back(mode_change(2, u16_at(p, 2)));
      break;
    case kPark:
      out.push_back(mode_change(3, u16_at(p, 2)));
      break;
    case kExitSniff:
    case kExitPark:
      out.push_back(mode_change(0, 0));
      break;
    case kSwitchRole: {
      std::vector<uint8_t> v{0x00};
      const auto w = wire(bda_at(p, 0));
      v.insert(v.end(), w.begin(), w.end());
      // The role asked for is reported as taken, without checking that the peer has a link.
      v.push_back(u8_at(p, 6));
      out.push_back(later(kEvRoleChange, v));
      break;
    }
    case kWriteLsto: {
      std::vector<uint8_t> v = with_handle(0, h);
      out = {complete(v, opt_.credits)};
      break;
    }
    default:
      break;
  }
  return out;
}

}  // namespace hvp::test
