// The FM core of the scripted fake controller: answers the FM register
// command 0xFC15 from a register file, holds a band of stations from a small
// table, moves its frequency on tune and seek as a tuner does, fills the
// station list and the RSSI sweep, raises the FM interrupt as the vendor
// event {0x08} when a flag it sets is in the mask, and serves the current
// station's RDS blocks from the RDS buffer. Hostile knobs make it lie.
//
//   auto fm = std::make_shared<FakeFmCore>(FakeFmOptions{.stations = {...}});
//   rig.vendor().attach_fm(fm);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_controller.h"

namespace hvp::test {

struct FmStation {
  uint16_t freq = 0;   // 10 kHz units (8750 = 87.5 MHz)
  uint8_t rssi = 40;   // magnitude, larger is weaker
  int8_t snr = 20;
  bool stereo = true;
  std::vector<std::array<uint8_t, 3>> rds;  // RDS blocks as the buffer holds them
  uint16_t pi = 0;     // programme identification an AF jump matches
};

struct FakeFmOptions {
  std::vector<FmStation> stations;
  uint8_t floor_rssi = 95;                 // magnitude of a channel without a station
  milliseconds tune_delay{20};             // from the start command to the interrupt
  milliseconds search_delay{40};
  // Nonzero: the controller reports this LMP subversion. 0x2222 has no step
  // register: its searches stop only on the start's 100 kHz grid.
  uint16_t lmp_subversion = 0;
};

// What the core can be made to do wrong.
struct FmHostile {
  size_t short_completion = 0;  // cut every completion to this many bytes (0: off)
  bool sticky_flags = false;    // reading the flag register does not clear it
  int irq_storm = 0;            // extra interrupt events sent with each interrupt
  bool lying_list = false;      // station list: more records than asked, cut mid-record
  uint8_t fail_write = 0;       // writes of this register are refused (status 0x0C); 0: none
  std::optional<std::vector<uint8_t>> list;  // register 0xFF reads return these bytes
};

// A small band: four stations of 87.5-108 MHz, one too weak for a strict
// threshold, two in stereo; 88.1 MHz sends RDS: PS "HVP FM", a radiotext and
// alternate frequencies (101.7 MHz, the same programme, among them).
FakeFmOptions fake_fm_band();

// RDS blocks of a station: the PS (8 characters) in four 0A groups whose
// block C carries `af` (AF code pairs, taken in turn), then the radiotext
// (a multiple of 4 characters) in 2A groups, each block A holding pi.
std::vector<std::array<uint8_t, 3>> fm_rds_groups(uint16_t pi, const char* ps, const std::string& rt,
                                                  const std::vector<uint16_t>& af);

class FakeFmCore {
 public:
  explicit FakeFmCore(FakeFmOptions opt = {});

  // The answer to one 0xFC15 command.
  std::vector<Action> on_command(const FakePacket& cmd);

  void set_hostile(const FmHostile& h);
  void set_search_delay(milliseconds d);
  // The register's bytes as last written (LSB first), empty when never written.
  std::vector<uint8_t> written(uint8_t reg) const;
  uint16_t written16(uint8_t reg) const;
  // Every write, in order: {register, bytes}.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes() const;
  uint16_t freq() const;  // current frequency, register units
  // Changes a station's signal while the test runs (10 kHz units).
  void set_signal(uint16_t f10k, uint8_t rssi, int8_t snr);
  size_t interrupts() const;
  uint16_t lmp_subversion() const { return opt_.lmp_subversion; }

  static uint16_t to_reg(uint16_t f10k) { return static_cast<uint16_t>(f10k * 10 - 64000); }

 private:
  uint16_t band_low() const;
  uint16_t band_high() const;
  uint8_t mag_at(uint16_t reg_freq) const;
  const FmStation* station_at(uint16_t reg_freq) const;
  void jump(std::vector<Action>* out);
  std::vector<uint8_t> read_reg(uint8_t reg, uint8_t count);
  void start(uint8_t op, std::vector<Action>* out);
  void raise(uint16_t flags, milliseconds delay, std::vector<Action>* out);
  void rds_waterline(std::vector<Action>* out);

  mutable std::mutex mu_;
  FakeFmOptions opt_;
  FmHostile hostile_;
  std::map<uint8_t, std::vector<uint8_t>> regs_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> writes_;
  uint16_t freq_ = 23500;
  // A tuner reaches its new frequency when its operation ends, not when it starts.
  uint16_t next_freq_ = 23500;
  std::chrono::steady_clock::time_point freq_at_{};
  void settle_freq();
  uint16_t flags_ = 0;
  std::vector<std::pair<std::chrono::steady_clock::time_point, uint16_t>> late_flags_;
  std::vector<uint8_t> list_;  // station list or RSSI samples (register 0xFF)
  size_t irqs_ = 0;
};

}  // namespace hvp::test
