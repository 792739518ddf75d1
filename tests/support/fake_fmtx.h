// The FM transmitter core of the scripted fake controller: answers the
// transmitter's register command 0xFC82 from a register file, tunes to the
// channel written, reads the noise of each channel of a scan (a table per
// channel, quiet where it has no entry), raises the transmitter interrupt as
// the vendor event {0x08} for the flags in its mask, and records every RDS
// byte it was given.
//
//   auto tx = std::make_shared<FakeFmTx>(FakeFmTxOptions{.noise = {{8870, 20}}});
//   rig.vendor().attach_fmtx(tx);
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "tests/support/fake_controller.h"

namespace hvp::test {

struct FakeFmTxOptions {
  // Noise magnitude by channel (10 kHz units): larger is quieter.
  std::map<uint16_t, uint8_t> noise;
  uint8_t quiet = 100;           // magnitude of a channel without an entry
  milliseconds irq_delay{20};    // from the start of an operation to its interrupt
  bool no_tune_irq = false;      // a tune never raises its interrupt
  uint8_t fail_write = 0;        // writes of this register are refused (0x0C); 0: none
};

// The noise of a small band: the stations of the receiver's band are loud,
// a few channels quieter than the rest.
FakeFmTxOptions fake_fmtx_band();

class FakeFmTx {
 public:
  explicit FakeFmTx(FakeFmTxOptions opt = {});

  std::vector<Action> on_command(const FakePacket& cmd);

  // The register's bytes as last written, empty when never written.
  std::vector<uint8_t> written(uint8_t reg) const;
  uint16_t written16(uint8_t reg) const;
  // Every write, in order: {register, bytes}.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes() const;
  // The pieces written to the RDS data register, in order.
  std::vector<std::vector<uint8_t>> rds_pieces() const;
  void set_noise(uint16_t freq, uint8_t magnitude);
  // Raises the audio-detect flag, as a microphone in front of the radio would.
  std::vector<Action> audio_detected();

 private:
  uint8_t region() const;
  uint16_t spacing() const;
  uint8_t noise_at(uint16_t freq) const;
  void raise(uint16_t flags, std::vector<Action>* out);

  mutable std::mutex mu_;
  FakeFmTxOptions opt_;
  std::map<uint8_t, std::vector<uint8_t>> regs_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes_;
  uint16_t flags_ = 0;
  std::vector<uint8_t> scan_;  // the noise table of the last scan (register 0xFF)
};

}  // namespace hvp::test
