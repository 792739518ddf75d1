// Reads the records of a btsnoop file with the H4 datalink (1002).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/gki/byte_io.h"

namespace hvp::test {

struct SnoopRecord {
  uint8_t type = 0;       // H4 packet type: 1 command, 2 ACL, 3 SCO, 4 event
  bool received = false;  // controller -> host
  std::vector<uint8_t> pkt;  // the HCI packet after the type byte
};

// False on a damaged file; the records read so far are kept.
inline bool read_btsnoop(const std::string& path, std::vector<SnoopRecord>* out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ByteReader r(all.data(), all.size());
  uint8_t magic[8];
  r.bytes(magic, 8);
  r.u32be();
  if (!r.ok() || r.u32be() != 1002) return false;
  while (r.has(24)) {
    r.u32be();
    uint32_t incl = r.u32be();
    uint32_t flags = r.u32be();
    r.skip(12);
    auto d = r.view(incl);
    if (!r.ok() || d.empty()) return false;
    SnoopRecord rec;
    rec.type = d[0];
    rec.received = (flags & 1) != 0;
    rec.pkt.assign(d.begin() + 1, d.end());
    out->push_back(std::move(rec));
  }
  return r.empty();
}

}  // namespace hvp::test
