// The out-of-band data block the application hands to a peer outside
// Bluetooth, and the reader of a block that came from one. The reader is fed
// outside bytes: it never reads past the length it is given.
#include <cstring>
#include <span>

#include "devmgr/btm_int.h"
#include "runtime/gki/byte_io.h"

uint16_t BTM_BuildOobData(uint8_t* p_data, uint16_t max_len, const BT_OCTET16 c, const BT_OCTET16 r,
                          uint8_t name_len) {
  if (p_data == nullptr || max_len < BTM_OOB_MANDATORY_SIZE) return 0;
  hvp::ByteWriter w(p_data, max_len);
  w.u16le(0);  // the total, written last
  w.bytes_reversed(btm_cb.devcb.local_addr, BD_ADDR_LEN);

  auto field = [&w](uint8_t type, const uint8_t* data, size_t n) {
    w.u8(static_cast<uint8_t>(n + 1));
    w.u8(type);
    w.bytes(data, n);
  };
  if (c != nullptr && w.remaining() > BTM_OOB_HASH_LEN + 1) field(BTM_OOB_HASH_C_TYPE, c, BTM_OOB_HASH_LEN);
  if (r != nullptr && w.remaining() > BTM_OOB_RAND_LEN + 1) field(BTM_OOB_RAND_R_TYPE, r, BTM_OOB_RAND_LEN);
  if (w.remaining() >= DEV_CLASS_LEN + 2) {
    w.u8(DEV_CLASS_LEN + 1);
    w.u8(BTM_OOB_COD_TYPE);
    w.bytes_reversed(btm_cb.devcb.dev_class, DEV_CLASS_LEN);
  }
  const size_t whole = strnlen(btm_cb.local_name, BTM_MAX_LOC_BD_NAME_LEN);
  const size_t cut = whole < name_len ? whole : name_len;
  if (cut > 0 && w.remaining() >= cut + 2) {
    const uint8_t type = whole < name_len ? BTM_OOB_NAME_COMPLETE_TYPE : BTM_OOB_NAME_SHORT_TYPE;
    field(type, reinterpret_cast<const uint8_t*>(btm_cb.local_name), cut);
  }
  const uint16_t total = static_cast<uint16_t>(w.pos());
  hvp::ByteWriter head(p_data, 2);
  head.u16le(total);
  return total;
}

const uint8_t* BTM_ReadOobData(const uint8_t* p_data, uint16_t data_len, uint8_t eir_tag, uint8_t* p_len) {
  if (p_len != nullptr) *p_len = 0;
  hvp::ByteReader head(p_data, data_len);
  const uint16_t total = head.u16le();
  if (!head.ok() || total < BTM_OOB_MANDATORY_SIZE || total > data_len) return nullptr;
  hvp::ByteReader r(p_data, total);
  r.skip(2);
  const std::span<const uint8_t> addr = r.view(BD_ADDR_LEN);
  if (eir_tag == BTM_OOB_BD_ADDR_TYPE) {
    if (p_len != nullptr) *p_len = BD_ADDR_LEN;
    return addr.data();
  }
  while (!r.empty()) {
    const uint8_t len = r.u8();
    if (len == 0) return nullptr;
    hvp::ByteReader f = r.sub(len);
    if (!r.ok()) return nullptr;  // cut short by the block's end
    const uint8_t type = f.u8();
    if (type == eir_tag) {
      if (p_len != nullptr) *p_len = static_cast<uint8_t>(len - 1);
      return f.rest().data();
    }
  }
  return nullptr;
}
