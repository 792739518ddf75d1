// The controller's vendor commands for the scripted fake controller: rate
// change (the fake's own line rate follows), UART clock, local address,
// minidriver, Write RAM, Launch RAM (the controller restarts at its default
// rate), sleep mode. Each can be given another status or made silent.
// Helpers rebuild what a download wrote from the fake's recorded packets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tests/support/fake_controller.h"
#include "tests/support/fake_fm.h"
#include "tests/support/fake_fmtx.h"

namespace hvp::test {

class FakeVendor {
 public:
  // Installs one handler for every vendor opcode (0xFCxx) on fc. Opcodes it
  // does not know get status 0x01 (unknown command), as btvirt answers.
  explicit FakeVendor(FakeController& fc, uint32_t default_speed = 115200);

  // Status of the Command Complete for opcode from now on (0 by default).
  void set_status(uint16_t opcode, uint8_t status);
  // No answer at all for opcode.
  void set_silent(uint16_t opcode, bool silent = true);
  // The FM core that answers the FM register command; without one it is an
  // unknown command (0x01), as btvirt answers.
  void attach_fm(std::shared_ptr<FakeFmCore> fm);
  // The FM transmitter core that answers 0xFC82, likewise.
  void attach_fmtx(std::shared_ptr<FakeFmTx> tx);

 private:
  struct State {
    std::mutex mu;
    std::map<uint16_t, uint8_t> status;
    std::set<uint16_t> silent;
    uint32_t default_speed = 115200;
    std::shared_ptr<FakeFmCore> fm;
    std::shared_ptr<FakeFmTx> fmtx;
  };
  FakeController* fc_;
  std::shared_ptr<State> st_;
};

// Bytes written by the Write RAM commands among packets, as one image from
// the lowest address; nullopt when the pieces leave a gap or overlap, or a
// command is malformed. *p_base gets the lowest address.
std::optional<std::vector<uint8_t>> ram_image(const std::vector<FakePacket>& packets, uint32_t* p_base = nullptr);

// Every vendor command after the first Download Minidriver up to the first
// Launch RAM, as HCD records (opcode LE, length, parameters) back to back.
std::vector<uint8_t> hcd_records(const std::vector<FakePacket>& packets);

}  // namespace hvp::test
