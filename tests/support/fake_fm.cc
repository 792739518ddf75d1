/*
 * Simulates an FM tuner behind one HCI command that reads or writes its registers. on_command
 * stores each accepted write in regs_, and a write to register 0x09 starts a tune, search, stop or
 * jump that takes its parameters from registers written earlier, so those must come first. The
 * outcome is decided at once but shows later: next_freq_ and late_flags_ hold it until its time,
 * and register reads bring it in. Interrupts go back as events behind the command's completion.
 * mu_ guards the state, since commands and test calls may come from different threads.
 */
#include "tests/support/fake_fm.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/gki/byte_io.h"

namespace hvp::test {

namespace {
// Bits of the flag word read from register 0x12; the mask in register 0x10 uses the same bits.
constexpr uint16_t kFlagDone = 0x0001;
constexpr uint16_t kFlagFail = 0x0002;
constexpr uint16_t kFlagStereo = 0x0020;
constexpr uint16_t kFlagRdsWline = 0x0200;
constexpr int kStormMax = 500;  // a storm stays bounded
}  // namespace

// Builds RDS blocks of three bytes: an id with the block number in its high nibble, then the
// value, high byte first. ps must have at least 8 characters, as four pairs are read from it
// without a length check.
std::vector<std::array<uint8_t, 3>> fm_rds_groups(uint16_t pi, const char* ps, const std::string& rt,
                                                  const std::vector<uint16_t>& af) {
  std::vector<std::array<uint8_t, 3>> out;
  auto group = [&](int type, uint8_t low5, uint16_t c, uint16_t d) {
    // For example, type 0 with segment 1 gives 0x0400 | 0x0140 | 1 = 0x0541.
    const uint16_t b = static_cast<uint16_t>((type << 12) | 0x0400 | (10 << 5) | low5);
    for (auto [id, v] : {std::pair<uint8_t, uint16_t>{0x00, pi}, {0x10, b}, {0x20, c}, {0x30, d}})
      out.push_back({id, static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)});
  };
  auto two = [](const char* p) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
  };
  for (int s = 0; s < 4; ++s)
    group(0, static_cast<uint8_t>(s), af.empty() ? 0xCDCD : af[static_cast<size_t>(s) % af.size()], two(ps + 2 * s));
  // Only whole pieces of four characters are sent, 16 at most, so a shorter tail is dropped; pad
  // the text to a multiple of four. A text of 32 characters gives 8 groups.
  for (size_t s = 0; s + 4 <= rt.size() && s / 4 < 16; s += 4)
    group(2, static_cast<uint8_t>(s / 4), two(rt.c_str() + s), two(rt.c_str() + s + 2));
  return out;
}

FakeFmOptions fake_fm_band() {
  FakeFmOptions o;
  // 88.1 MHz is code 36: an AF list of method B naming 101.7 MHz (code 131)
  // and 89.3 MHz (code 28, no station).
  const std::vector<uint16_t> af = {(229 << 8) | 36, (36 << 8) | 131, (36 << 8) | 28};
  // The first and last stations share PI 0x5A01, so a jump between them can succeed. A larger rssi
  // is a weaker signal: a search with threshold 85 leaves out 9500, whose rssi is 90.
  o.stations = {{8810, 40, 20, true, fm_rds_groups(0x5A01, "HVP FM  ", "Welcome to the HVP demo radio!  ", af), 0x5A01},
                {9030, 50, 12, false, {}},
                {9500, 90, 3, false, {}},
                {10170, 30, 25, true, {}, 0x5A01}};
  return o;
}

FakeFmCore::FakeFmCore(FakeFmOptions opt) : opt_(std::move(opt)) {}

void FakeFmCore::set_hostile(const FmHostile& h) {
  std::lock_guard<std::mutex> lk(mu_);
  hostile_ = h;
}

void FakeFmCore::set_search_delay(milliseconds d) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.search_delay = d;
}

std::vector<uint8_t> FakeFmCore::written(uint8_t reg) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = regs_.find(reg);
  return it == regs_.end() ? std::vector<uint8_t>{} : it->second;
}

// Low byte first; a single byte counts as the value and an unwritten register as 0. It takes no
// lock itself because written() does, and mu_ is not recursive.
uint16_t FakeFmCore::written16(uint8_t reg) const {
  auto v = written(reg);
  return v.size() >= 2 ? static_cast<uint16_t>(v[0] | (v[1] << 8)) : (v.empty() ? 0 : v[0]);
}

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> FakeFmCore::writes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writes_;
}

uint16_t FakeFmCore::freq() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Works out the frequency without storing it, as the method is const; settle_freq() does the
  // storing.
  return std::chrono::steady_clock::now() >= freq_at_ ? next_freq_ : freq_;
}

// Caller holds mu_. Must run before freq_ is used, or a tune whose time has passed still reads as
// the old frequency.
void FakeFmCore::settle_freq() {
  if (std::chrono::steady_clock::now() >= freq_at_) freq_ = next_freq_;
}

size_t FakeFmCore::interrupts() const {
  std::lock_guard<std::mutex> lk(mu_);
  return irqs_;
}

// Register 0xFB holds the upper limit in bytes 0-1 and the lower in bytes 2-3, low byte first. A
// limit of zero, or a short write, falls back to the band chosen by bit 0 of register 0x01.
uint16_t FakeFmCore::band_low() const {
  auto it = regs_.find(0xFB);
  if (it != regs_.end() && it->second.size() >= 4) {
    const uint16_t lo = static_cast<uint16_t>(it->second[2] | (it->second[3] << 8));
    if (lo != 0) return lo;
  }
  auto c = regs_.find(0x01);
  return (c != regs_.end() && !c->second.empty() && (c->second[0] & 1)) ? 12000 : 23500;
}

uint16_t FakeFmCore::band_high() const {
  auto it = regs_.find(0xFB);
  if (it != regs_.end() && it->second.size() >= 4) {
    const uint16_t hi = static_cast<uint16_t>(it->second[0] | (it->second[1] << 8));
    if (hi != 0) return hi;
  }
  auto c = regs_.find(0x01);
  return (c != regs_.end() && !c->second.empty() && (c->second[0] & 1)) ? 26000 : 44000;
}

const FmStation* FakeFmCore::station_at(uint16_t reg_freq) const {
  for (const auto& s : opt_.stations)
    if (to_reg(s.freq) == reg_freq) return &s;
  return nullptr;
}

uint8_t FakeFmCore::mag_at(uint16_t reg_freq) const {
  const FmStation* s = station_at(reg_freq);
  return s != nullptr ? s->rssi : opt_.floor_rssi;
}

// Caller holds mu_. The flags are recorded even when the mask in register 0x10 blocks the
// interrupt, so a host that polls register 0x12 still sees them.
void FakeFmCore::raise(uint16_t flags, milliseconds delay, std::vector<Action>* out) {
  // The flags are set when the operation ends, as the interrupt says.
  if (delay.count() > 0)
    late_flags_.emplace_back(std::chrono::steady_clock::now() + delay, flags);
  else
    flags_ |= flags;
  auto m = regs_.find(0x10);
  const uint16_t mask = (m != regs_.end() && m->second.size() >= 2) ? static_cast<uint16_t>(m->second[0] | (m->second[1] << 8)) : 0;
  if ((flags & mask) == 0) return;
  const int n = 1 + (hostile_.irq_storm < kStormMax ? hostile_.irq_storm : kStormMax);
  for (int i = 0; i < n; ++i) {
    // Delays count from the previous action, so only the first event waits and a storm follows it
    // back to back. irqs_ counts events when queued, not when sent.
    out->push_back(event(0xFF, {0x08}).after(i == 0 ? delay : milliseconds(0)));
    ++irqs_;
  }
}

// Runs a tune (1), search (2) or stop (0) as the tuner would.
void FakeFmCore::start(uint8_t op, std::vector<Action>* out) {
  const uint16_t lo = band_low(), hi = band_high();
  const uint16_t from = static_cast<uint16_t>(regs_[0x0A].size() >= 2 ? regs_[0x0A][0] | (regs_[0x0A][1] << 8) : freq_);
  settle_freq();
  if (op == 0) {
    next_freq_ = freq_;  // stops where it is
    freq_at_ = std::chrono::steady_clock::now();
    raise(kFlagDone, milliseconds(0), out);
    return;
  }
  if (op == 3) {
    jump(out);
    return;
  }
  if (op == 1) {
    // Taken before raise() reads the clock, so the new frequency is due no later than the done
    // flag: a host that sees the flag reads the new frequency.
    freq_at_ = std::chrono::steady_clock::now() + opt_.tune_delay;
    next_freq_ = from;
    const FmStation* s = station_at(next_freq_);
    raise(static_cast<uint16_t>(kFlagDone | ((s != nullptr && s->stereo) ? kFlagStereo : 0)), opt_.tune_delay, out);
    return;
  }
  const uint8_t method = regs_[0xFC].empty() ? 0 : regs_[0xFC][0];
  const uint8_t ctl = regs_[0x07].empty() ? 0 : regs_[0x07][0];
  const bool up = (ctl & 0x80) != 0;
  const uint8_t thresh = ctl & 0x7F;
  list_.clear();
  freq_at_ = std::chrono::steady_clock::now() + opt_.search_delay;
  if (method == 2) {
    // The RSSI sweep: 200 samples from the start, 100 kHz apart, wrapping in the band.
    uint16_t f = from;
    for (int i = 0; i < 200; ++i) {
      list_.push_back(static_cast<uint8_t>(128 - mag_at(f)));
      // From 23500 in the default band, the 200 samples end at 43400 and the tuner is left at
      // 43500, where a next sweep can go on.
      f = static_cast<uint16_t>(f + 100 > hi ? lo : f + 100);
    }
    next_freq_ = f;
    raise(kFlagDone, opt_.search_delay, out);
    return;
  }
  // Stations the RSSI rule lets through, in search order from the start.
  std::vector<const FmStation*> found;
  for (const auto& s : opt_.stations) {
    const uint16_t r = to_reg(s.freq);
    // A station passes only when its rssi is below the threshold, since larger means weaker.
    if (r < lo || r > hi || s.rssi >= thresh) continue;
    // With this subversion the search steps by 100 from its start, so a station 50 off that grid
    // is never met.
    if (opt_.lmp_subversion == 0x2222 && std::abs(r - from) % 100 != 0) continue;
    // The start itself counts: a host looking for the next station must start past the current
    // one, or it finds that one again.
    if (up ? r >= from : r <= from) found.push_back(&s);
  }
  std::sort(found.begin(), found.end(), [up](const FmStation* a, const FmStation* b) {
    return up ? a->freq < b->freq : a->freq > b->freq;
  });
  if (method == 1 || method == 3) {
    const size_t max = regs_[0xFE].empty() ? 1 : regs_[0xFE][0];
    const size_t rec = method == 3 ? 5 : 4;
    for (size_t i = 0; i < found.size() && i < max; ++i) {
      const uint16_t r = to_reg(found[i]->freq);
      // A record is the frequency, low byte first, then 128 - rssi and a zero; method 3 adds the
      // snr. An rssi of 40 is reported as 88.
      std::vector<uint8_t> one{static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8),
                               static_cast<uint8_t>(128 - found[i]->rssi), 0};
      if (rec == 5) one.push_back(static_cast<uint8_t>(found[i]->snr));
      list_.insert(list_.end(), one.begin(), one.end());
    }
    // When the list is full the tuner stays on the last station reported, so the host can continue
    // from there.
    next_freq_ = found.size() > max ? to_reg(found[max - 1]->freq) : hi;
    raise(found.empty() ? kFlagFail : kFlagDone, opt_.search_delay, out);
    return;
  }
  if (found.empty()) {
    next_freq_ = up ? hi : lo;
    raise(kFlagFail, opt_.search_delay, out);
    return;
  }
  next_freq_ = to_reg(found[0]->freq);
  raise(static_cast<uint16_t>(kFlagDone | (found[0]->stereo ? kFlagStereo : 0)), opt_.search_delay, out);
}

// An AF jump: retunes only to a station of the same PI whose signal passes
// the threshold; otherwise stays and gives the reason in register 0x90
// (1: too weak, 2: another programme).
void FakeFmCore::jump(std::vector<Action>* out) {
  auto u16 = [this](uint8_t reg) {
    const auto& v = regs_[reg];
    return static_cast<uint16_t>(v.size() >= 2 ? v[0] | (v[1] << 8) : 0);
  };
  const uint16_t target = u16(0x0C), pi = u16(0x1A), mask = u16(0x1C);
  const uint8_t thresh = regs_[0x07].empty() ? 0 : regs_[0x07][0] & 0x7F;
  const FmStation* s = station_at(target);
  uint8_t reason = 0;
  if (s == nullptr || s->rssi >= thresh)
    reason = 1;
  else if ((s->pi & mask) != (pi & mask))
    reason = 2;
  freq_at_ = std::chrono::steady_clock::now() + opt_.tune_delay;
  if (reason != 0) {
    // The reason sits in the high nibble: 0x10 or 0x20. Success clears the register, so an old
    // reason does not linger.
    regs_[0x90] = {static_cast<uint8_t>(reason << 4)};
    next_freq_ = freq_;
    raise(kFlagFail, opt_.tune_delay, out);
    return;
  }
  regs_[0x90] = {0};
  next_freq_ = target;
  raise(static_cast<uint16_t>(kFlagDone | (s->stereo ? kFlagStereo : 0)), opt_.tune_delay, out);
}

// Affects later reads and operations; the result of a search already started stays as it was.
void FakeFmCore::set_signal(uint16_t f10k, uint8_t rssi, int8_t snr) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& s : opt_.stations)
    if (s.freq == f10k) {
      s.rssi = rssi;
      s.snr = snr;
    }
}

// With RDS on, a station whose buffered blocks reach the waterline raises it.
void FakeFmCore::rds_waterline(std::vector<Action>* out) {
  settle_freq();
  const auto& sys = regs_[0x00];
  const FmStation* s = station_at(freq_);
  const uint8_t wline = regs_[0x14].empty() ? 8 : regs_[0x14][0];
  if (sys.empty() || sys[0] != 3 || s == nullptr || s->rds.empty() || s->rds.size() < wline) return;
  raise(kFlagRdsWline, opt_.tune_delay, out);
}

std::vector<uint8_t> FakeFmCore::read_reg(uint8_t reg, uint8_t count) {
  std::vector<uint8_t> v;
  settle_freq();
  switch (reg) {
    case 0x0A: v = {static_cast<uint8_t>(freq_), static_cast<uint8_t>(freq_ >> 8)}; break;
    case 0x0F: v = {static_cast<uint8_t>(128 - mag_at(freq_))}; break;
    case 0xDF: {
      const FmStation* s = station_at(freq_);
      v = {static_cast<uint8_t>(s != nullptr ? s->snr : 0)};
      break;
    }
    case 0x12: {
      const auto now = std::chrono::steady_clock::now();
      // Flags whose time has come join flags_ here, before the read clears it; those still due
      // later are kept for a later read.
      std::erase_if(late_flags_, [&](const auto& f) {
        if (f.first > now) return false;
        flags_ |= f.second;
        return true;
      });
      // Stereo is a state of the reception, not an event: it reads while it lasts.
      const FmStation* s = station_at(freq_);
      const uint16_t f = static_cast<uint16_t>(flags_ | ((s != nullptr && s->stereo) ? kFlagStereo : 0));
      v = {static_cast<uint8_t>(f), static_cast<uint8_t>(f >> 8)};
      if (!hostile_.sticky_flags) flags_ = 0;
      break;
    }
    // Blocks are not used up: each read starts again from the station's first block. Filler blocks
    // take the room left, and the final resize cuts what exceeds count.
    case 0x80: {
      const FmStation* s = station_at(freq_);
      if (s != nullptr)
        for (const auto& b : s->rds) v.insert(v.end(), b.begin(), b.end());
      while (v.size() + 3 <= count) v.insert(v.end(), {0x7C, 0xFF, 0xFF});
      break;
    }
    // The hostile answers return directly, past the resize below, so their length need not match
    // the count asked for.
    case 0xFF:
      if (hostile_.list.has_value()) return *hostile_.list;  // whatever was asked for
      v = list_;
      if (hostile_.lying_list) {
        // Far more records than asked for, the last one cut short.
        while (v.size() < 250) v.insert(v.end(), {0x10, 0x60, 0x50, 0x01});
        v.resize(250 - 2);
        return v;
      }
      break;
    default: v = regs_[reg]; break;
  }
  v.resize(count, 0);
  return v;
}

// Any rw other than 1 is a write. A write refused by fail_write is neither stored nor listed in
// writes(), and starts nothing.
std::vector<Action> FakeFmCore::on_command(const FakePacket& cmd) {
  std::lock_guard<std::mutex> lk(mu_);
  ByteReader r(cmd.payload());
  const uint8_t reg = r.u8();
  const uint8_t rw = r.u8();
  if (!r.ok()) return {complete({0x12})};  // invalid parameters
  std::vector<Action> out;
  std::vector<uint8_t> ret{0x00, reg, rw};
  std::vector<Action> after;
  if (rw == 1) {
    const uint8_t count = r.u8();
    auto data = read_reg(reg, count);
    ret.insert(ret.end(), data.begin(), data.end());
  } else if (hostile_.fail_write != 0 && reg == hostile_.fail_write) {
    ret[0] = 0x0C;  // command disallowed
  } else {
    auto rest = r.rest();
    std::vector<uint8_t> data(rest.begin(), rest.end());
    regs_[reg] = data;
    writes_.emplace_back(reg, data);
    // The register is stored first, because start() and rds_waterline() read their settings from
    // regs_.
    if (reg == 0x09 && !data.empty()) start(data[0], &after);
    if (reg == 0x10 || reg == 0x00) rds_waterline(&after);
  }
  // Cuts the whole return, status byte included; 0 turns this off.
  if (hostile_.short_completion != 0 && ret.size() > hostile_.short_completion) ret.resize(hostile_.short_completion);
  out.push_back(complete(ret));
  // The completion must come first: actions run in order, so the interrupt's delay counts from it
  // and the host never gets the interrupt before the answer.
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

}  // namespace hvp::test
