// The peer finder's pure functions: the name hash, the maker record of the
// extended inquiry response, the hash message and the address race.
#include <cstring>

#include "profiles/busapp/bta_busapp_api.h"
#include "profiles/dm/bta_dm_link.h"
#include "runtime/gki/byte_io.h"

namespace {

constexpr uint8_t kEirShortName = 0x08;
constexpr uint8_t kEirFullName = 0x09;
constexpr uint8_t kEirMaker = 0xFF;
// Both tags are written by bta_busapp_build_msg and checked by bta_busapp_parse_msg, so a change
// must reach both.
constexpr uint8_t kTagHash = 6;
constexpr uint8_t kTagAppData = 7;

// Each step works on values the steps before it changed, and unsigned wraparound is part of the
// result, so nothing here can be reordered or widened.
inline void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
  a -= b; a -= c; a ^= (c >> 13);
  b -= c; b -= a; b ^= (a << 8);
  c -= a; c -= b; c ^= (b >> 13);
  a -= b; a -= c; a ^= (c >> 12);
  b -= c; b -= a; b ^= (a << 16);
  c -= a; c -= b; c ^= (b >> 5);
  a -= b; a -= c; a ^= (c >> 3);
  b -= c; b -= a; b ^= (a << 10);
  c -= a; c -= b; c ^= (b >> 15);
}

// Built from shifts, low byte first, so the hash is the same on either byte order and k needs no
// alignment.
uint32_t word(const uint8_t* k) {
  return k[0] | (static_cast<uint32_t>(k[1]) << 8) | (static_cast<uint32_t>(k[2]) << 16) |
         (static_cast<uint32_t>(k[3]) << 24);
}

}  // namespace

uint32_t bta_busapp_lookup2(const uint8_t* k, uint32_t length, uint32_t initval) {
  uint32_t a = 0x9e3779b9u, b = 0x9e3779b9u, c = initval;
  uint32_t len = length;
  while (len >= 12) {
    a += word(k);
    b += word(k + 4);
    c += word(k + 8);
    mix(a, b, c);
    k += 12;
    len -= 12;
  }
  // The whole length goes in, not what is left in len. For 26 bytes the loop runs twice, 26 is
  // added to c and the switch enters at case 2.
  c += length;
  // The last bytes; the low byte of c is kept for the length.
  switch (len) {
    case 11: c += static_cast<uint32_t>(k[10]) << 24; [[fallthrough]];
    case 10: c += static_cast<uint32_t>(k[9]) << 16; [[fallthrough]];
    case 9: c += static_cast<uint32_t>(k[8]) << 8; [[fallthrough]];
    case 8: b += static_cast<uint32_t>(k[7]) << 24; [[fallthrough]];
    case 7: b += static_cast<uint32_t>(k[6]) << 16; [[fallthrough]];
    case 6: b += static_cast<uint32_t>(k[5]) << 8; [[fallthrough]];
    case 5: b += k[4]; [[fallthrough]];
    case 4: a += static_cast<uint32_t>(k[3]) << 24; [[fallthrough]];
    case 3: a += static_cast<uint32_t>(k[2]) << 16; [[fallthrough]];
    case 2: a += static_cast<uint32_t>(k[1]) << 8; [[fallthrough]];
    case 1: a += k[0]; break;
    default: break;
  }
  mix(a, b, c);
  return c;
}

// Hashes each character as two bytes, the second zero: "AB" goes in as 41 00 42 00 with length 4.
// A null or empty name gives BTA_BUSAPP_HASH_INIT unhashed, and characters past
// BTA_BUSAPP_NAME_LEN do not count.
uint32_t bta_busapp_calculate_hash(const char* p_name) {
  if (p_name == nullptr || p_name[0] == '\0') return BTA_BUSAPP_HASH_INIT;
  uint8_t wide[2 * BTA_BUSAPP_NAME_LEN];
  size_t n = 0;
  for (; n < BTA_BUSAPP_NAME_LEN && p_name[n] != '\0'; ++n) {
    wide[2 * n] = static_cast<uint8_t>(p_name[n]);
    wide[2 * n + 1] = 0;
  }
  return bta_busapp_lookup2(wide, static_cast<uint32_t>(2 * n), BTA_BUSAPP_HASH_INIT);
}

// The name is written whether or not the hash is found, so only the return value tells of a match.
bool bta_busapp_eir_match(const uint8_t* p_eir, uint16_t len, uint32_t hash, char* p_name, uint16_t name_size) {
  bool found = false;
  hvp::ByteReader r(p_eir, len);
  std::span<const uint8_t> full, shortened;
  while (r.has(1)) {
    const uint8_t flen = r.u8();
    if (flen == 0) break;  // the rest is padding
    hvp::ByteReader f = r.sub(flen);
    if (!r.ok()) break;  // a field longer than the data is not read
    const uint8_t type = f.u8();
    if (type == kEirFullName) full = f.rest();
    if (type == kEirShortName) shortened = f.rest();
    // Eight bytes hold the smallest record that can match: company id 2, tag 1, length 1, hash 4.
    // The size is tested before the id is read.
    if (type != kEirMaker || f.remaining() < 8 || f.u16le() != bta_dm_eir_company_id) continue;
    while (f.has(2)) {
      const uint8_t tag = f.u8();
      const uint8_t elen = f.u8();
      hvp::ByteReader v = f.sub(elen);
      if (!f.ok()) break;
      if (tag == 0 && elen == 4 && v.u32le() == hash) found = true;
    }
  }
  if (p_name != nullptr && name_size > 0) {
    const std::span<const uint8_t> n = !full.empty() ? full : shortened;
    // One byte is kept for the terminator, so a 16-byte buffer takes at most 15 characters.
    // Without a name field cut is 0 and p_name becomes empty.
    const size_t cut = std::min<size_t>(n.size(), std::min<size_t>(name_size - 1u, BTA_BUSAPP_PEER_NAME_LEN - 1u));
    if (cut != 0) std::memcpy(p_name, n.data(), cut);
    p_name[cut] = '\0';
  }
  return found;
}

uint16_t bta_busapp_build_msg(uint8_t type, uint32_t hash, const uint8_t* p_app, uint16_t app_len, uint8_t* p_out,
                              uint16_t out_size) {
  if (app_len > BTA_BUSAPP_APP_DATA_LEN || (app_len != 0 && p_app == nullptr)) return 0;
  hvp::ByteWriter w(p_out, out_size);
  w.u8(type);
  // Counts what follows the length field: 7 for the hash element, and 3 more plus the data for the
  // application element. Five data bytes give 15 here and a message of 18 bytes.
  w.u16be(static_cast<uint16_t>(app_len != 0 ? 10 + app_len : 7));
  w.u8(kTagHash);
  w.u16be(4);
  w.u32be(hash);
  if (app_len != 0) {
    w.u8(kTagAppData);
    w.u16be(app_len);
    w.bytes(p_app, app_len);
  }
  return w.ok() ? static_cast<uint16_t>(w.pos()) : 0;
}

tBTA_BUSAPP_MSG bta_busapp_parse_msg(const uint8_t* p, uint16_t len, uint8_t want_type, uint32_t hash) {
  tBTA_BUSAPP_MSG m{};
  if (p == nullptr || len < 10 || len > BTA_BUSAPP_MSG_MAX) return m;
  hvp::ByteReader r(p, len);
  if (r.u8() != want_type) return m;
  const uint16_t body_len = r.u16be();
  // The length field must lie within what arrived before anything is read by it.
  if (body_len < 7 || body_len > r.remaining()) return m;
  hvp::ByteReader body = r.sub(body_len);
  m.header_ok = true;
  const uint8_t tag = body.u8();
  const uint16_t hlen = body.u16be();
  const uint32_t h = body.u32be();
  // The hash and the application data are judged separately, so p_app can be set while hash_ok is
  // false.
  m.hash_ok = body.ok() && tag == kTagHash && hlen == 4 && h == hash;
  // More than 10 means at least one data byte after the 7-byte hash element and the 3-byte header
  // of the next one.
  if (body_len > 10 && body.u8() == kTagAppData) {
    const uint16_t alen = body.u16be();
    std::span<const uint8_t> v = body.view(alen);
    if (body.ok() && alen != 0 && alen <= BTA_BUSAPP_APP_DATA_LEN) {
      // Nothing is copied, so the received buffer must outlive the use of p_app.
      m.p_app = v.data();
      m.app_len = alen;
    }
  }
  return m;
}

// When both sides run this on two different addresses, exactly one of them gets true.
bool bta_busapp_local_wins(const BD_ADDR local, const BD_ADDR peer) {
  // Memory order is most significant byte first; equal counts as the peer's win.
  return std::memcmp(local, peer, BD_ADDR_LEN) > 0;
}
