// Extended inquiry response: finding a field, listing service UUIDs, the
// 64-bit service mask of the well-known services, and writing the local EIR.
// EIR blocks come from peers: every field is read through the byte reader
// and bounded by the 240-byte block.
#include <cstdio>
#include <cstring>

#include "devmgr/btm_int.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"
#include "runtime/hci/hcimsgs.h"

// Walks the length-type-data fields of an extended inquiry response and turns the service UUIDs
// found there into a bit mask. btm_eir_find does the walking; uuid_field picks the list to use and
// feeds both the raw list reader and btm_set_eir_uuid, which fills an inquiry result. The position
// of a UUID in this table is its bit number in the mask, so the order here fixes the mask layout
// and the order in which BTM_GetEirSupportedServices writes UUIDs. BTM_WriteEIR stands apart and
// passes a prepared buffer to the controller.
const uint16_t BTM_EIR_UUID_LKUP_TBL[BTM_EIR_MAX_SERVICES] = {
    0x1000, 0x1101, 0x1102, 0x1103, 0x1104, 0x1105, 0x1106, 0x1107, 0x1108, 0x1109, 0x110A, 0x110B,
    0x110C, 0x110E, 0x1110, 0x1111, 0x1112, 0x1115, 0x1116, 0x1117, 0x1118, 0x111A, 0x111B, 0x111C,
    0x111D, 0x111E, 0x111F, 0x1120, 0x1122, 0x1123, 0x1124, 0x1125, 0x1126, 0x1127, 0x112D, 0x112E,
    0x112F, 0x1130, 0x1131, 0x1200, 0x1303, 0x1304, 0x1132, 0x1133, 0x1401, 0x1402,
};

namespace {

constexpr tBT_TRACE_TYPE kBtmWarning = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_WARNING);
constexpr tBT_TRACE_TYPE kBtmApi = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_API);
constexpr tBT_TRACE_TYPE kBtmDebug = bt_trace_type(TRACE_LAYER_BTM, TRACE_ORG_STACK, TRACE_TYPE_DEBUG);

// The Bluetooth base UUID, bytes 0 to 11 in EIR (little-endian) order.
constexpr uint8_t base_uuid[12] = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00};

bool level_above(uint8_t n) { return btm_cb.trace_level > n; }

int service_id_of(uint16_t uuid16) {
  // The table is not sorted (0x1132 follows 0x1304), so the search is linear.
  for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i) {
    if (BTM_EIR_UUID_LKUP_TBL[i] == uuid16) return i;
  }
  return -1;
}

// Id 39, UUID 0x1200, lands in word 1 at bit 7.
void set_service(uint32_t* mask, int id) { mask[id / 32] |= 1u << (id % 32); }
bool has_service(const uint32_t* mask, int id) { return (mask[id / 32] >> (id % 32)) & 1u; }

std::span<const uint8_t> block_of(const uint8_t* p_eir) {
  // A non-null pointer must have BTM_EIR_LEN readable bytes behind it, because the length is
  // assumed here. Null gives an empty block, in which no field is found.
  return p_eir != nullptr ? std::span<const uint8_t>(p_eir, BTM_EIR_LEN) : std::span<const uint8_t>();
}

// The complete field of that UUID size, else the incomplete one; sets the
// type used (0 when neither).
std::span<const uint8_t> uuid_field(std::span<const uint8_t> eir, uint8_t uuid_size, uint8_t* p_type) {
  uint8_t complete, more;
  switch (uuid_size) {
    case LEN_UUID_16:
      complete = BTM_EIR_COMPLETE_16BITS_UUID_TYPE, more = BTM_EIR_MORE_16BITS_UUID_TYPE;
      break;
    case LEN_UUID_32:
      complete = BTM_EIR_COMPLETE_32BITS_UUID_TYPE, more = BTM_EIR_MORE_32BITS_UUID_TYPE;
      break;
    case LEN_UUID_128:
      complete = BTM_EIR_COMPLETE_128BITS_UUID_TYPE, more = BTM_EIR_MORE_128BITS_UUID_TYPE;
      break;
    default:
      *p_type = 0;
      return {};
  }
  std::span<const uint8_t> f = btm_eir_find(eir, complete);
  // The test is on the pointer, not the size: a complete list that is present but empty still wins
  // over an incomplete one.
  if (f.data() != nullptr) {
    *p_type = complete;
    return f;
  }
  f = btm_eir_find(eir, more);
  *p_type = f.data() != nullptr ? more : 0;
  return f;
}

}  // namespace

// A field present but empty comes back as a zero-length span with a data
// pointer; an absent one as a null span.
std::span<const uint8_t> btm_eir_find(std::span<const uint8_t> eir, uint8_t type) {
  if (eir.size() > BTM_EIR_LEN) eir = eir.first(BTM_EIR_LEN);
  hvp::ByteReader r(eir);
  while (r.has(1)) {
    const uint8_t len = r.u8();
    // A zero length ends the walk, which also stops it at zero padding after the last field.
    if (len == 0) break;
    // A field claiming more than the block holds is dropped, and the walk ends.
    hvp::ByteReader field = r.sub(len);
    if (!r.ok()) break;
    // The length counts the type byte, so 03 03 0B 11 is type 0x03 with the two data bytes 0B 11.
    const uint8_t field_type = field.u8();
    if (field_type == type) {
      const auto data = field.rest();
      // A length of 1 leaves no data after the type. The pointer into the block lets callers tell
      // this from an absent field.
      return data.empty() ? std::span<const uint8_t>(eir.data() + r.pos(), 0) : data;
    }
  }
  return {};
}

const uint8_t* BTM_CheckEirData(const uint8_t* p_eir, uint8_t type, uint8_t* p_length) {
  if (level_above(2)) LogMsg(kBtmApi, "BTM_CheckEirData type=0x%02X", type);
  const auto f = btm_eir_find(block_of(p_eir), type);
  if (p_length != nullptr) *p_length = static_cast<uint8_t>(f.size());
  return f.data();
}

uint8_t BTM_GetEirUuidList(const uint8_t* p_eir, uint8_t uuid_size, uint8_t* p_num_uuid, uint8_t* p_uuid_list,
                           uint8_t max_num_uuid) {
  uint8_t type = 0;
  const auto f = uuid_field(block_of(p_eir), uuid_size, &type);
  if (p_num_uuid != nullptr) *p_num_uuid = 0;
  // An unsupported uuid_size also ends here with type 0, so the division below sees only the three
  // UUID sizes.
  if (type == 0) return 0;
  // A partial UUID at the end is ignored: 5 bytes of 16-bit UUIDs give 2.
  uint8_t num = static_cast<uint8_t>(f.size() / uuid_size);
  if (num > max_num_uuid) {
    if (level_above(1)) {
      LogMsg(kBtmWarning, "BTM_GetEirUuidList number of uuid in EIR = %d, size of uuid list = %d", num,
             max_num_uuid);
    }
    num = max_num_uuid;
  }
  if (level_above(4)) LogMsg(kBtmDebug, "BTM_GetEirUuidList type = %02X, number of uuid = %d", type, num);
  hvp::ByteReader r(f);
  for (uint8_t i = 0; i < num && p_uuid_list != nullptr; ++i) {
    uint8_t* out = p_uuid_list + static_cast<size_t>(i) * uuid_size;
    if (uuid_size == LEN_UUID_16) {
      const uint16_t u = r.u16le();
      // Values of 16 and 32 bits are stored in host byte order, and copying them puts no alignment
      // demand on the caller's byte list.
      std::memcpy(out, &u, sizeof(u));
    } else if (uuid_size == LEN_UUID_32) {
      const uint32_t u = r.u32le();
      std::memcpy(out, &u, sizeof(u));
    } else {
      r.bytes_reversed(out, LEN_UUID_128);
      if (level_above(4)) {
        char hex[2 * LEN_UUID_128 + 1];
        for (size_t k = 0; k < LEN_UUID_128; ++k) std::snprintf(hex + 2 * k, 3, "%02X", out[k]);
        LogMsg(kBtmDebug, "                     0x%s", hex);
      }
    }
  }
  if (p_num_uuid != nullptr) *p_num_uuid = num;
  return type;
}

uint8_t BTM_GetEirSupportedServices(const uint32_t* p_eir_uuid, uint8_t** p, uint8_t max_num_uuid16,
                                    uint8_t* p_num_uuid16) {
  *p_num_uuid16 = 0;
  for (int i = 0; i < BTM_EIR_MAX_SERVICES; ++i) {
    if (!has_service(p_eir_uuid, i)) continue;
    // Checked only on meeting a further set bit, so a mask with exactly max_num_uuid16 services
    // still returns the complete type. With a maximum of 2 and three bits set, 4 bytes are written
    // and the incomplete type is returned.
    if (*p_num_uuid16 >= max_num_uuid16) return BTM_EIR_MORE_16BITS_UUID;
    hvp::ByteWriter w(*p, LEN_UUID_16);
    w.u16le(BTM_EIR_UUID_LKUP_TBL[i]);
    *p += LEN_UUID_16;
    (*p_num_uuid16)++;
  }
  return BTM_EIR_COMPLETE_16BITS_UUID;
}

void BTM_AddEirService(uint32_t* p_eir_uuid, uint16_t uuid16) {
  const int id = service_id_of(uuid16);
  if (id >= 0) set_service(p_eir_uuid, id);
}

void BTM_RemoveEirService(uint32_t* p_eir_uuid, uint16_t uuid16) {
  const int id = service_id_of(uuid16);
  if (id >= 0) p_eir_uuid[id / 32] &= ~(1u << (id % 32));
}

BOOLEAN BTM_HasEirService(const uint32_t* p_eir_uuid, uint16_t uuid16) {
  const int id = service_id_of(uuid16);
  return id >= 0 && has_service(p_eir_uuid, id) ? TRUE : FALSE;
}

tBTM_EIR_SEARCH_RESULT BTM_HasInquiryEirService(const tBTM_INQ_RESULTS* p_results, uint16_t uuid16) {
  if (BTM_HasEirService(p_results->eir_uuid, uuid16)) return BTM_EIR_FOUND;
  // A missing bit proves absence only when the peer sent its complete 16-bit list; otherwise the
  // service may simply have been left out.
  return p_results->eir_complete_list ? BTM_EIR_NOT_FOUND : BTM_EIR_UNKNOWN;
}

tBTM_STATUS BTM_WriteEIR(BT_HDR* p_buff) {
  if (p_buff == nullptr) return BTM_ILLEGAL_VALUE;
  if (!((btm_cb.devcb.local_features[6] >> 0) & 1)) {
    // The buffer is used up on every path past the null check: freed here on refusal or a failed
    // send, handed over on success. The caller must not touch it afterwards.
    GKI_freebuf(p_buff);
    return BTM_MODE_UNSUPPORTED;
  }
  if (level_above(2)) LogMsg(kBtmApi, "Write Extended Inquiry Response to controller");
  if (!btsnd_hcic_write_ext_inquiry_response(p_buff, 1)) {
    GKI_freebuf(p_buff);
    return BTM_NO_RESOURCES;
  }
  return BTM_SUCCESS;
}

void btm_set_eir_uuid(const uint8_t* p_eir, tBTM_INQ_RESULTS* p_results) {
  const auto eir = block_of(p_eir);
  uint8_t type = 0;

  auto f = uuid_field(eir, LEN_UUID_16, &type);
  // Taken before the lookups below reuse type, so only the 16-bit list decides whether the result
  // counts as complete.
  p_results->eir_complete_list = type == BTM_EIR_COMPLETE_16BITS_UUID_TYPE ? TRUE : FALSE;
  if (level_above(2)) LogMsg(kBtmApi, "btm_set_eir_uuid eir_complete_list=0x%02X", p_results->eir_complete_list);
  for (hvp::ByteReader r(f); r.has(LEN_UUID_16);) BTM_AddEirService(p_results->eir_uuid, r.u16le());

  f = uuid_field(eir, LEN_UUID_32, &type);
  for (hvp::ByteReader r(f); r.has(LEN_UUID_32);) {
    const uint32_t u = r.u32le();
    // 0x0000110B is taken as 0x110B; zero and values above 0xFFFF have no 16-bit form and are
    // skipped.
    if (u >= 1 && u <= 0xFFFF) BTM_AddEirService(p_results->eir_uuid, static_cast<uint16_t>(u));
  }

  f = uuid_field(eir, LEN_UUID_128, &type);
  for (hvp::ByteReader r(f); r.has(LEN_UUID_128);) {
    hvp::ByteReader u = r.sub(LEN_UUID_128);
    const auto base = u.view(sizeof(base_uuid));
    const uint16_t uuid16 = u.u16le();
    const uint16_t high = u.u16le();
    // In EIR order the 16-bit value sits in bytes 12 and 13, after the base. Bytes 14 and 15 must
    // be zero, or it is a longer UUID that merely shares the base.
    if (std::memcmp(base.data(), base_uuid, sizeof(base_uuid)) == 0 && high == 0 && uuid16 != 0) {
      BTM_AddEirService(p_results->eir_uuid, uuid16);
    }
  }
  if (level_above(4)) {
    LogMsg(kBtmDebug, "btm_set_eir_uuid eir_uuid=0x%08X %08X", p_results->eir_uuid[1], p_results->eir_uuid[0]);
  }
}
