// Link behaviour for the scripted fake controller, for what btvirt does not
// emulate: a peer that is paged and answers its features, version and clock
// offset; role switch (Role Change), sniff, hold and park (Mode Change),
// encryption on and off, link-key change, synchronous links (Synchronous
// Connection Complete, and a set-up that collides with the peer's own
// request), disconnection, a connection the peer rejects, reported to the
// initiator, and the answer to a peer's own Connection Request (accepted:
// its link comes up; rejected: Connection Complete with the reason).
//
//   hvp::test::FakeController fc(opt);
//   hvp::test::FakeLinks links(fc);            // installs its rules
//   links.reject({0x00, 0x1B, ...});           // this peer refuses pages
//   links.collide_next_sco();                  // next set-up meets the peer's
//
// Handles are given from 0x0040 up, synchronous ones from 0x0100 up. The
// rules run on the fake's thread; the state here has its own lock and no
// rule waits for the fake. Addresses are most significant byte first.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tests/support/fake_controller.h"

namespace hvp::test {

using Bda = std::array<uint8_t, 6>;

struct FakeLinksOptions {
  std::array<uint8_t, 8> peer_features{0xFF, 0xFF, 0x8F, 0xFE, 0xDB, 0xFF, 0x5B, 0x87};
  std::array<uint8_t, 8> peer_ext_features{0x01, 0, 0, 0, 0, 0, 0, 0};  // page 1: host SSP
  uint8_t max_page = 1;
  uint8_t lmp_version = 6;
  uint16_t manufacturer = 0x000F;
  uint16_t lmp_subversion = 0x1234;
  uint8_t reject_status = 0x04;  // page timeout
  milliseconds delay{5};         // before each completing event
  uint8_t credits = 1;           // of each Command Status
};

class FakeLinks {
 public:
  explicit FakeLinks(FakeController& fc, FakeLinksOptions opt = {});
  FakeLinks(const FakeLinks&) = delete;
  FakeLinks& operator=(const FakeLinks&) = delete;

  // Pages to this peer end in a Connection Complete with reject_status.
  void reject(const Bda& peer);
  // The next Setup Synchronous Connection gets status 0x23 (collision) and
  // the peer's own request (Connection Request, eSCO) follows.
  void collide_next_sco();
  // The next Setup Synchronous Connection fails with this status (a peer
  // that takes no eSCO, say).
  void fail_next_sco(uint8_t status);
  // The ACL handle of a peer's link, when up.
  std::optional<uint16_t> handle_of(const Bda& peer) const;

  // Wire helpers (address in HCI order inside).
  static std::vector<uint8_t> wire(const Bda& bda);

 private:
  std::vector<Action> on_command(const FakePacket& cmd);
  Action later(uint8_t code, std::vector<uint8_t> params) const;

  FakeController& fc_;
  FakeLinksOptions opt_;
  mutable std::mutex mu_;
  std::set<Bda> rejected_;
  std::map<uint16_t, Bda> acl_;   // handle -> peer
  std::map<uint16_t, Bda> sync_;  // synchronous handle -> peer
  uint16_t next_acl_ = 0x0040;
  uint16_t next_sync_ = 0x0100;
  bool collide_ = false;
  uint8_t fail_sco_ = 0;
};

}  // namespace hvp::test
