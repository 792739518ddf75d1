// The OBEX header walk and every reader on a received packet: byte 0 picks
// the packet's event (which sets where the headers start), the rest is the
// packet. No reader may look past the packet, a value it returns must lie
// inside it, and every conversion must stay within its output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "obex/obx_api.h"
#include "obex/obx_int.h"
#include "runtime/gki/gki.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Built once, as a function-local static, so pools and OBEX state carry over from one input to the
// next; GKI comes up before OBX.
struct Init {
  Init() {
    GKI_init();
    OBX_Init();
  }
};

// The caller caps size at 8999, so the casts to 16 bits keep the length whole. The returned buffer
// is the caller's to free.
BT_HDR* packet(const uint8_t* data, size_t size, uint8_t event) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(static_cast<uint16_t>(size + OBX_HDR_OFFSET + 8)));
  if (p == nullptr) return nullptr;
  p->offset = OBX_HDR_OFFSET;
  p->len = static_cast<uint16_t>(size);
  p->event = event;
  if (size != 0) std::memcpy(bt_hdr_data(p), data, size);
  p->layer_specific = obx_pkt_room(p);
  return p;
}

// The end is exclusive: an empty value sitting exactly at the packet's end passes, one byte more
// does not.
bool inside(const BT_HDR* p, const uint8_t* v, size_t n) {
  const uint8_t* b = bt_hdr_data(p);
  return v >= b && v + n <= b + p->len;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Init init;
  if (size < 1 || size > 9000) return 0;
  const uint8_t event = data[0] % 17;
  BT_HDR* p = packet(data + 1, size - 1, event);
  if (p == nullptr) return 0;

  uint8_t nb = 0;
  OBX_ReadNumHdrs(p, &nb);
  static const uint8_t ids[] = {0x01, 0x05, 0x15, 0x42, 0x46, 0x48, 0x49, 0x4A, 0x4C, 0x4D, 0x4E,
                                0x52, 0x93, 0x94, 0x97, 0x98, 0xC3, 0xCB, 0xD6};
  for (uint8_t id : ids) {
    if (uint8_t* h = OBX_CheckHdr(p, id)) {
      check(inside(p, h, 1));
      const uint16_t len = OBX_ReadHdrLen(p, id);
      // 0xFFFF counts as failure here, since the header was just found. The length is measured
      // from h, the same pointer the search starting at h must return.
      check(len != 0xFFFF && inside(p, h, len));
      check(OBX_CheckNext(p, h, id) == h);
    }
    for (uint8_t next : {0, 1, 2, 255}) {
      uint8_t* v = nullptr;
      uint16_t n = 0;
      if (OBX_ReadByteStrHdr(p, id, &v, &n, next)) check(inside(p, v, n));
    }
    tOBX_TRIPLET t[8];
    // In: the room in t; out: the triplets stored. Declared inside the loop so each id starts
    // again from 8.
    uint8_t nt = 8;
    if (OBX_ReadTriplet(p, id, t, &nt)) {
      check(nt <= 8);
      for (uint8_t i = 0; i < nt; ++i) check(inside(p, t[i].p_array, t[i].len));
    }
    uint16_t units[64];
    uint16_t nu = 64;
    if (OBX_ReadUnicodeHdr(p, id, units, &nu)) check(nu <= 64);
    uint8_t v1 = 0;
    uint32_t v4 = 0;
    OBX_Read1ByteHdr(p, id, &v1);
    OBX_Read4ByteHdr(p, id, &v4);
  }
  uint8_t text[40];
  for (auto* rd : {OBX_ReadUtf8NameHdr, OBX_ReadUtf8DescrHdr, OBX_ReadUtf8DestNameHdr}) {
    // The refill removes the previous reader's terminator, so each reader must write its own
    // within 33 bytes, even when its header is absent. Byte 33 is the guard just past the limit.
    std::memset(text, 0xAA, sizeof(text));
    rd(p, text, 33);
    check(std::memchr(text, 0, 33) != nullptr && text[33] == 0xAA);
  }
  uint8_t* v = nullptr;
  uint16_t n = 0;
  BOOLEAN end = FALSE;
  if (OBX_ReadBodyHdr(p, &v, &n, &end) != 0) check(inside(p, v, n));
  uint8_t tag = 0, alen = 0, opt = 0, cs = 0;
  for (uint8_t i = 0; i < 4; ++i) {
    if (OBX_ReadAppParamHdr(p, &tag, &v, &alen, i)) check(inside(p, v, alen));
  }
  if (OBX_ReadChallenge(p, &cs, &v, &alen, &opt) && v != nullptr) check(inside(p, v, alen));
  BOOLEAN chal = FALSE;
  if (OBX_ReadAuthParams(p, &v, &alen, &chal, &opt) && v != nullptr) check(inside(p, v, alen));
  uint8_t u = 0, g = 0, o = 0;
  OBX_ReadPermissionHdr(p, &u, &g, &o);
  OBX_ReadActionIdHdr(p, &u);

  // Copying without the authentication headers keeps within the copy's room.
  if (BT_HDR* d = OBX_HdrInit(0, 255)) {
    static const uint8_t drop[] = {OBX_HI_CHALLENGE, OBX_HI_AUTH_RSP, 0};
    obx_copy_and_rm_auth_hdrs(p, d, drop);
    // Measured against the buffer's real size, not the 255 asked for.
    check(BT_HDR_SIZE + d->offset + d->len <= GKI_get_buf_size(d));
    GKI_freebuf(d);
  }

  // The raw bytes as UTF-8 and as UTF-16 units.
  {
    // Exactly size - 1 bytes plus the terminator, so a read past the zero leaves the allocation.
    char* s = static_cast<char*>(std::malloc(size));
    std::memcpy(s, data + 1, size - 1);
    s[size - 1] = 0;
    uint16_t w[80];
    const uint16_t k = utfc_8_to_16(w, 80, reinterpret_cast<const uint8_t*>(s));
    // k counts the terminating zero, so empty text gives 1; m below leaves it out.
    check(k >= 1 && k <= 80 && w[k - 1] == 0);
    uint8_t back[200];
    // 79 units of three bytes each would need 237, so the 200 bytes can run out and the result
    // must still end in a zero.
    const uint16_t m = utfc_16_to_8(back, sizeof(back), w, k);
    check(m < sizeof(back) && back[m] == 0);
    std::free(s);
    uint16_t raw[64];
    // An odd last byte is dropped: size 12 leaves 11 bytes, hence 5 units. These units need not
    // end in a zero, so nr alone bounds the read.
    const size_t nr = std::min<size_t>((size - 1) / 2, 64);
    std::memcpy(raw, data + 1, nr * 2);
    uint8_t out[64];
    const uint16_t m2 = utfc_16_to_8(out, sizeof(out), raw, static_cast<uint16_t>(nr));
    check(m2 < sizeof(out) && out[m2] == 0);
  }
  GKI_freebuf(p);
  return 0;
}
