/*
 * Plays the vendor side of a scripted controller and turns recorded traffic back into download
 * data. The constructor installs one handler on the fake; for each command it consults a shared
 * state block under a lock, where silence comes first, then an attached FM core, then the list of
 * known opcodes, then any status set by the test. The setters change that state, so a test can
 * alter the answers while the fake is running. The two free functions at the end need no fake,
 * only its recorded packets.
 */
#include "tests/support/fake_vendor.h"

#include "runtime/gki/byte_io.h"

namespace hvp::test {

namespace {

constexpr uint16_t kUpdateBaud = 0xFC18;
constexpr uint16_t kMinidrv = 0xFC2E;
constexpr uint16_t kWriteRam = 0xFC4C;
constexpr uint16_t kLaunchRam = 0xFC4E;
constexpr uint16_t kRxTest = 0xFC52;
constexpr uint16_t kFmReg = 0xFC15;
constexpr uint16_t kFmTxReg = 0xFC82;
// Opcodes the fake knows; others get 0x01.
// 0xFC14, 0xFC51 and 0xFC52 are the carrier, transmitter and receiver tests.
constexpr uint16_t kKnown[] = {0xFC01, 0xFC14, 0xFC18, 0xFC27, 0xFC2E, 0xFC45, 0xFC4C, 0xFC4E, 0xFC51, 0xFC52};

// 0xFC15 and 0xFC82 are not in the list, so without an attached core they get 0x01.
bool known(uint16_t op) {
  for (uint16_t k : kKnown)
    if (k == op) return true;
  return false;
}

}  // namespace

FakeVendor::FakeVendor(FakeController& fc, uint32_t default_speed) : fc_(&fc), st_(std::make_shared<State>()) {
  st_->default_speed = default_speed;
  // The handler holds only a weak reference, so it doesn't keep the state alive; once this object
  // is gone, vendor commands get 0x01.
  std::weak_ptr<State> weak = st_;
  fc.handle(0xFC00, 0xFC00, [weak](const FakePacket& cmd) -> std::vector<Action> {
    auto st = weak.lock();
    const uint16_t op = cmd.opcode();
    if (!st) return {complete({0x01})};
    uint8_t status = 0;
    uint32_t restart_speed;
    std::shared_ptr<FakeFmCore> fm;
    std::shared_ptr<FakeFmTx> tx;
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (st->silent.count(op) != 0) return {};
      if (op == kFmReg && st->fm && st->status.count(op) == 0) fm = st->fm;
      if (op == kFmTxReg && st->fmtx && st->status.count(op) == 0) tx = st->fmtx;
    }
    // The core is called with the lock released, and the copied shared_ptr keeps it alive even if
    // another one is attached meanwhile.
    if (fm) return fm->on_command(cmd);
    if (tx) return tx->on_command(cmd);
    {
      std::lock_guard<std::mutex> lk(st->mu);
      if (!known(op)) return {complete({0x01})};
      if (auto it = st->status.find(op); it != st->status.end()) status = it->second;
      restart_speed = st->default_speed;
    }
    std::vector<Action> out{complete({status})};
    if (status != 0) return out;
    if (op == kUpdateBaud) {
      // Two bytes are skipped, then the rate is read low byte first: 00 00 C0 C6 2D 00 gives
      // 3000000. A shorter payload is still answered with success, but the rate stays.
      ByteReader r(cmd.payload());
      r.skip(2);
      const uint32_t bps = r.u32le();
      // The controller answers at the old rate, then moves.
      if (r.ok()) out.push_back(set_speed(bps));
    } else if (op == kLaunchRam) {
      out.push_back(set_speed(restart_speed));  // the patched controller restarts
    } else if (op == kRxTest) {
      // A running receiver test reports: event 0xFF, report code 7, then
      // packets received and packets in error (u32 each).
      out.push_back(event(0xFF, {0x07, 0x64, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}).after(milliseconds(300)));
    }
    return out;
  });
}

void FakeVendor::set_status(uint16_t opcode, uint8_t status) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->status[opcode] = status;
}

void FakeVendor::attach_fm(std::shared_ptr<FakeFmCore> fm) {
  if (fm && fm->lmp_subversion() != 0) {
    // The version record as the default answer has it, with the core's chip.
    const uint16_t sub = fm->lmp_subversion();
    // The subversion goes low byte first, so 0x1234 ends the record as 34 12.
    fc_->on(0x1001, {complete({0x00, 0x04, 0x00, 0x00, 0x04, 0xF1, 0x05, static_cast<uint8_t>(sub),
                               static_cast<uint8_t>(sub >> 8)})});
  }
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->fm = std::move(fm);
}

void FakeVendor::attach_fmtx(std::shared_ptr<FakeFmTx> tx) {
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->fmtx = std::move(tx);
}

void FakeVendor::set_silent(uint16_t opcode, bool silent) {
  std::lock_guard<std::mutex> lk(st_->mu);
  if (silent) {
    st_->silent.insert(opcode);
  } else {
    st_->silent.erase(opcode);
  }
}

std::optional<std::vector<uint8_t>> ram_image(const std::vector<FakePacket>& packets, uint32_t* p_base) {
  // The map sorts the pieces by address, so the order of the writes doesn't matter. A second write
  // to the same address is refused, even with equal data.
  std::map<uint32_t, std::vector<uint8_t>> pieces;
  for (const auto& p : packets) {
    if (!p.to_controller || p.type != h4::kCommand || p.opcode() != kWriteRam) continue;
    ByteReader r(p.payload());
    const uint32_t addr = r.u32le();
    if (!r.ok()) return std::nullopt;
    auto data = r.rest();
    if (!pieces.emplace(addr, std::vector<uint8_t>(data.begin(), data.end())).second) return std::nullopt;
  }
  std::vector<uint8_t> image;
  if (pieces.empty()) return image;
  const uint32_t base = pieces.begin()->first;
  for (const auto& [addr, data] : pieces) {
    // Each piece must start where the image ends: after 4 bytes at 0x1000 only 0x1004 fits, 0x1003
    // overlaps and 0x1005 leaves a gap.
    if (addr != base + image.size()) return std::nullopt;
    image.insert(image.end(), data.begin(), data.end());
  }
  if (p_base != nullptr) *p_base = base;
  return image;
}

std::vector<uint8_t> hcd_records(const std::vector<FakePacket>& packets) {
  std::vector<uint8_t> out;
  bool started = false;
  for (const auto& p : packets) {
    if (!p.to_controller || p.type != h4::kCommand) continue;
    const uint16_t op = p.opcode();
    // The top six bits mark a vendor command, so other HCI commands sent during the download are
    // left out.
    if ((op & 0xFC00) != 0xFC00) continue;
    if (!started) {
      started = op == kMinidrv;
      continue;
    }
    out.insert(out.end(), p.data.begin(), p.data.end());  // opcode, length, parameters
    if (op == kLaunchRam) break;  // the download ends here
  }
  return out;
}

}  // namespace hvp::test
