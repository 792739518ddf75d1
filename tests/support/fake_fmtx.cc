/*
 * Plays the register side of an FM transmitter: one command reads or writes a register, and a few
 * registers do more. A write that starts a tune, a scan or an RDS transfer goes through raise(),
 * which stores a flag and, if the mask in 0xBB lets it, queues the interrupt event behind the
 * command's completion. The host then reads 0xBF for the flags and 0xFF for the scan result. The
 * private helpers take no lock and rely on their caller holding mu_.
 */
#include "tests/support/fake_fmtx.h"

#include "runtime/gki/byte_io.h"

namespace hvp::test {

namespace {
constexpr uint16_t kTune = 0x08, kAudio = 0x10, kScan = 0x20, kRds = 0x100;
constexpr uint16_t kLow[3] = {8810, 7600, 8750};
constexpr uint16_t kBw[3] = {5, 10, 20};
uint16_t le16(const std::vector<uint8_t>& v) { return v.size() >= 2 ? static_cast<uint16_t>(v[0] | v[1] << 8) : 0; }
}  // namespace

FakeFmTxOptions fake_fmtx_band() {
  FakeFmTxOptions o;
  o.noise = {{8810, 40}, {9030, 50}, {9500, 90}, {10170, 30}, {8870, 124}, {9910, 122}, {10550, 120}};
  return o;
}

FakeFmTx::FakeFmTx(FakeFmTxOptions opt) : opt_(std::move(opt)) {}

std::vector<uint8_t> FakeFmTx::written(uint8_t reg) const {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = regs_.find(reg);
  return it == regs_.end() ? std::vector<uint8_t>{} : it->second;
}

uint16_t FakeFmTx::written16(uint8_t reg) const {
  // Must not lock mu_ here: written() does, and the mutex is not recursive.
  auto v = written(reg);
  return v.size() >= 2 ? le16(v) : (v.empty() ? 0 : v[0]);
}

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> FakeFmTx::writes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return writes_;
}

std::vector<std::vector<uint8_t>> FakeFmTx::rds_pieces() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::vector<uint8_t>> v;
  for (const auto& [reg, data] : writes_)
    if (reg == 0x80) v.push_back(data);
  return v;
}

void FakeFmTx::set_noise(uint16_t freq, uint8_t magnitude) {
  std::lock_guard<std::mutex> lk(mu_);
  opt_.noise[freq] = magnitude;
}

std::vector<Action> FakeFmTx::audio_detected() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<Action> out;
  raise(kAudio, &out);
  return out;
}

uint8_t FakeFmTx::region() const {
  auto it = regs_.find(0xA3);
  // The region sits in the top two bits, so 0x80 gives 2. The value 3 and an unwritten register
  // count as region 0.
  const uint8_t r = (it != regs_.end() && !it->second.empty()) ? static_cast<uint8_t>(it->second[0] >> 6) : 0;
  return r <= 2 ? r : 0;
}

uint16_t FakeFmTx::spacing() const {
  // Region 0 keeps the 200 kHz grid whatever 0x6D holds; in the others a missing or too large
  // index falls back to it.
  if (region() == 0) return kBw[2];
  auto it = regs_.find(0x6D);
  const uint8_t i = (it != regs_.end() && !it->second.empty()) ? it->second[0] : 2;
  return kBw[i <= 2 ? i : 2];
}

uint8_t FakeFmTx::noise_at(uint16_t freq) const {
  auto it = opt_.noise.find(freq);
  return it != opt_.noise.end() ? it->second : opt_.quiet;
}

void FakeFmTx::raise(uint16_t flags, std::vector<Action>* out) {
  // The flag is stored before the mask is looked at, so a masked operation still shows in 0xBF.
  // Until 0xBB holds two bytes the mask is 0 and no event goes out.
  flags_ |= flags;
  auto m = regs_.find(0xBB);
  const uint16_t mask = m != regs_.end() ? le16(m->second) : 0;
  if ((flags & mask) == 0) return;
  out->push_back(event(0xFF, {0x08}).after(opt_.irq_delay));
}

std::vector<Action> FakeFmTx::on_command(const FakePacket& cmd) {
  std::lock_guard<std::mutex> lk(mu_);
  ByteReader r(cmd.payload());
  const uint8_t reg = r.u8();
  const uint8_t rw = r.u8();
  if (!r.ok()) return {complete({0x12})};
  std::vector<uint8_t> ret{0x00, reg, rw};
  std::vector<Action> after;
  if (rw == 1) {
    const uint8_t count = r.u8();
    std::vector<uint8_t> v;
    switch (reg) {
      case 0xBF:
        v = {static_cast<uint8_t>(flags_), static_cast<uint8_t>(flags_ >> 8)};
        flags_ = 0;
        break;
      case 0x77: {
        // The reading of a one-channel scan: the noise there.
        v = {static_cast<uint8_t>(128 - noise_at(le16(regs_[0x77])))};
        break;
      }
      case 0xFF: v = scan_; break;
      default: v = regs_[reg]; break;
    }
    v.resize(count, 0);
    ret.insert(ret.end(), v.begin(), v.end());
  } else if (opt_.fail_write != 0 && reg == opt_.fail_write) {
    // A refused write leaves the register, the write log and the flags as they were.
    ret[0] = 0x0C;
  } else {
    auto rest = r.rest();
    std::vector<uint8_t> data(rest.begin(), rest.end());
    regs_[reg] = data;
    writes_.emplace_back(reg, data);
    if (reg == 0x6B && !opt_.no_tune_irq) raise(kTune, &after);
    if (reg == 0x79) {
      // A scan from 0x77 to 0x79 on the grid: each channel's noise, as bytes.
      scan_.clear();
      // With fake_fmtx_band() in region 0, a scan from 8810 to 8870 visits 8810, 8830, 8850 and
      // 8870 and stores 88, 28, 28 and 4. The 32-bit counter cannot wrap when the end lies near
      // 65535.
      const uint16_t from = le16(regs_[0x77]), to = le16(data), sp = spacing();
      for (uint32_t f = from; f <= to && scan_.size() < 242; f += sp)
        scan_.push_back(static_cast<uint8_t>(128 - noise_at(static_cast<uint16_t>(f))));
      raise(kScan, &after);
    }
    if (reg == 0xB1) raise(kRds, &after);
  }
  std::vector<Action> out{complete(ret)};
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

}  // namespace hvp::test
