// Device ID (PnP Information) records: the local ones in the server
// database, the reading of discovered ones, and the extension record.
#include <cstring>

#include "sdp/sdp_int.h"

namespace {

// The maker's Bluetooth SIG company identifier and its source (1: SIG).
constexpr uint16_t SDP_DI_BUILTIN_VENDOR = 0x000F;
// Together with the vendor id, this is used only for the records that TNB_ExtCreateRecord and
// tnb_sdp_show_ext build themselves.
constexpr uint16_t SDP_DI_BUILTIN_VENDOR_SOURCE = 1;
constexpr uint16_t SDP_DI_SPEC_ID = 0x0103;
constexpr uint16_t ATTR_ID_EXT_VERSION = 0x8001;
constexpr uint16_t ATTR_ID_EXT_PIN_CODE = 0x8002;

// The text's length with its terminator, 1 for an empty text, 0 when it has
// no terminator within its 100 bytes (too long).
size_t text_len(const char* s) {
  // The bounded scan never reads past the array. 99 characters give 100, while 100 characters
  // without a terminator give 0.
  const size_t n = strnlen(s, SDP_MAX_DI_TEXT);
  return n >= SDP_MAX_DI_TEXT ? 0 : n + 1;
}

// Splits the value by hand so that it is stored big-endian on every host: 0x0103 becomes 01 03.
// local_u16 reverses this.
bool add_u16(uint32_t h, uint16_t id, uint16_t v) {
  const uint8_t be[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return SDP_AddAttribute(h, id, UINT_DESC_TYPE, 2, be) == TRUE;
}

bool set_text(uint32_t h, uint16_t id, uint8_t type, const char* s) {
  // The terminator is counted and stored with the text. A length of 0, for a text that is too
  // long, is not handled here; SDP_SetLocalDiRecord rules it out beforehand.
  const size_t n = text_len(s);
  if (n == 1) {
    // The result is ignored because the attribute may well be absent already. When the primary
    // record is reused, this removes its previous text.
    SDP_DeleteAttribute(h, id);  // an empty text leaves the record without it
    return true;
  }
  return SDP_AddAttribute(h, id, type, static_cast<uint32_t>(n), reinterpret_cast<const uint8_t*>(s)) == TRUE;
}

uint16_t local_u16(tSDP_RECORD* r, uint16_t id) {
  tSDP_ATTRIBUTE* a = sdp_db_find_attr_in_rec(r, id, id);
  // A missing or too short value reads as 0, which a caller cannot tell from a stored 0.
  if (a == nullptr || a->len < 2) return 0;
  return static_cast<uint16_t>((a->value_ptr[0] << 8) | a->value_ptr[1]);
}

void local_text(tSDP_RECORD* r, uint16_t id, char* out) {
  tSDP_ATTRIBUTE* a = sdp_db_find_attr_in_rec(r, id, id);
  // Leaves out unchanged, so the caller has to clear it first, as SDP_GetLocalDiRecord does.
  if (a == nullptr) return;
  // A stored text of 100 bytes ends in its terminator, so copying 99 and adding a new one loses no
  // characters.
  const size_t n = a->len < SDP_MAX_DI_TEXT ? a->len : SDP_MAX_DI_TEXT - 1;
  std::memcpy(out, a->value_ptr, n);
  out[n] = '\0';
}

// A discovered 16-bit value; FALSE when absent.
bool disc_u16(tSDP_DISC_REC* r, uint16_t id, uint16_t* out) {
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(r, id);
  // A value of another length counts as absent too, and *out then keeps what it held.
  if (a == nullptr || SDP_DISC_ATTR_LEN(a->attr_len_type) != 2) return false;
  *out = a->attr_value.v.u16;
  return true;
}

void disc_text(tSDP_DISC_REC* r, uint16_t id, char* out) {
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(r, id);
  // Cleared before the checks, so an absent attribute or one of another type yields an empty text.
  out[0] = '\0';
  if (a == nullptr) return;
  const uint8_t type = SDP_DISC_ATTR_TYPE(a->attr_len_type);
  if (type != TEXT_STR_DESC_TYPE && type != URL_DESC_TYPE) return;
  // Room is kept for the terminator, which the peer may not have sent.
  const size_t len = SDP_DISC_ATTR_LEN(a->attr_len_type);
  const size_t n = len < SDP_MAX_DI_TEXT ? len : SDP_MAX_DI_TEXT - 1;
  std::memcpy(out, sdp_attr_bytes(a), n);
  out[n] = '\0';
}

}  // namespace

uint16_t SDP_SetLocalDiRecord(const tSDP_DI_RECORD* p_device_info, uint32_t* p_handle) {
  // Cleared before anything can fail, so a caller that passes a handle pointer sees 0 after each
  // error.
  if (p_handle != nullptr) *p_handle = 0;
  if (p_device_info == nullptr || p_handle == nullptr) return SDP_ILLEGAL_PARAMETER;
  const tSDP_DI_RECORD& d = *p_device_info;
  // Texts are judged first, so that a bad one changes no record.
  if (text_len(d.client_executable_url) == 0 || text_len(d.service_description) == 0 ||
      text_len(d.documentation_url) == 0) {
    SDP_TRACE(TRACE_TYPE_ERROR, "SDP_SetLocalDiRecord: a text is too long");
    return SDP_DI_REG_FAILED;
  }
  uint32_t h = 0;
  bool created = false;
  // There is at most one primary record: setting it again rewrites the same record and keeps its
  // handle. A record that is not primary gets a new slot on each call. SDP_DeleteRecord resets the
  // primary handle, so a nonzero one still names a record.
  if (d.primary_record && sdp_cb.server_db.di_primary_handle != 0) {
    h = sdp_cb.server_db.di_primary_handle;
  } else {
    h = SDP_CreateRecord();
    if (h == 0) return SDP_NO_RESOURCES;
    created = true;
  }
  const uint16_t cls = UUID_SERVCLASS_PNP_INFORMATION;
  const uint8_t primary = d.primary_record ? 1 : 0;
  // The chain stops at the first attribute that is refused. The order of the calls does not affect
  // the record's layout, as SDP_AddAttribute sorts by id. Attributes not named here, such as those
  // of the extension, stay in a reused record.
  bool ok = SDP_AddServiceClassIdList(h, 1, &cls) == TRUE && add_u16(h, ATTR_ID_SPECIFICATION_ID, SDP_DI_SPEC_ID) &&
            set_text(h, ATTR_ID_CLIENT_EXE_URL, URL_DESC_TYPE, d.client_executable_url) &&
            set_text(h, ATTR_ID_SERVICE_DESCRIPTION, TEXT_STR_DESC_TYPE, d.service_description) &&
            set_text(h, ATTR_ID_DOCUMENTATION_URL, URL_DESC_TYPE, d.documentation_url) &&
            add_u16(h, ATTR_ID_VENDOR_ID, d.vendor) && add_u16(h, ATTR_ID_PRODUCT_ID, d.product) &&
            add_u16(h, ATTR_ID_PRODUCT_VERSION, d.version) &&
            SDP_AddAttribute(h, ATTR_ID_PRIMARY_RECORD, BOOLEAN_DESC_TYPE, 1, &primary) == TRUE &&
            add_u16(h, ATTR_ID_VENDOR_ID_SOURCE, d.vendor_id_source);
  if (!ok) {
    // Only a record made by this call is removed; an existing primary record stays in the
    // database.
    if (created) SDP_DeleteRecord(h);
    return SDP_DI_REG_FAILED;
  }
  // Recorded only now, so that a failed registration never becomes the primary one.
  if (d.primary_record) sdp_cb.server_db.di_primary_handle = h;
  *p_handle = h;
  return SDP_SUCCESS;
}

uint16_t SDP_GetLocalDiRecord(tSDP_DI_GET_RECORD* p_device_info, uint32_t* p_handle) {
  if (p_device_info == nullptr || p_handle == nullptr) return SDP_ILLEGAL_PARAMETER;
  // Supplies the defaults for whatever the record lacks: numbers read as 0 and texts as empty.
  std::memset(p_device_info, 0, sizeof(*p_device_info));
  // Without a primary record this is still 0, and the lookup is skipped in favour of the not-found
  // result.
  if (*p_handle == 0) *p_handle = sdp_cb.server_db.di_primary_handle;
  tSDP_RECORD* r = *p_handle != 0 ? sdp_db_find_record(*p_handle) : nullptr;
  if (r == nullptr) {
    *p_handle = 0;
    return SDP_NO_DI_RECORD_FOUND;
  }
  tSDP_DI_RECORD& d = p_device_info->rec;
  p_device_info->spec_id = local_u16(r, ATTR_ID_SPECIFICATION_ID);
  d.vendor = local_u16(r, ATTR_ID_VENDOR_ID);
  d.product = local_u16(r, ATTR_ID_PRODUCT_ID);
  d.version = local_u16(r, ATTR_ID_PRODUCT_VERSION);
  d.vendor_id_source = local_u16(r, ATTR_ID_VENDOR_ID_SOURCE);
  tSDP_ATTRIBUTE* p = sdp_db_find_attr_in_rec(r, ATTR_ID_PRIMARY_RECORD, ATTR_ID_PRIMARY_RECORD);
  if (p != nullptr && p->len >= 1) d.primary_record = p->value_ptr[0];
  local_text(r, ATTR_ID_CLIENT_EXE_URL, d.client_executable_url);
  local_text(r, ATTR_ID_SERVICE_DESCRIPTION, d.service_description);
  local_text(r, ATTR_ID_DOCUMENTATION_URL, d.documentation_url);
  return SDP_SUCCESS;
}

uint16_t SDP_DiDiscover(const BD_ADDR remote_device, tSDP_DISCOVERY_DB* p_db, uint32_t len,
                        tSDP_DISC_CMPL_CBACK* p_cb) {
  tSDP_UUID u{};
  // The length tells which member of the UUID is in use, so it has to agree with uuid16.
  u.len = 2;
  u.uu.uuid16 = UUID_SERVCLASS_PNP_INFORMATION;
  // Sets one UUID filter and no attribute filter. It wipes p_db, so any earlier results in it are
  // lost even if the request then fails. It also refuses a null or too small database.
  if (!SDP_InitDiscoveryDb(p_db, len, 1, &u, 0, nullptr)) return SDP_DI_DISC_FAILED;
  if (!SDP_ServiceSearchRequest(remote_device, p_db, p_cb)) return SDP_DI_DISC_FAILED;
  return SDP_SUCCESS;
}

uint8_t SDP_GetNumDiRecords(tSDP_DISCOVERY_DB* p_db) {
  uint8_t n = 0;
  // Each hit is the starting point for the next lookup. The bound of 255 keeps the 8-bit count
  // from wrapping to 0.
  for (tSDP_DISC_REC* r = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, nullptr); r != nullptr && n < 255;
       r = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, r)) {
    n++;
  }
  return n;
}

uint16_t SDP_GetDiRecord(uint8_t get_record_index, tSDP_DI_GET_RECORD* p_device_info, tSDP_DISCOVERY_DB* p_db) {
  if (p_device_info == nullptr) return SDP_ILLEGAL_PARAMETER;
  std::memset(p_device_info, 0, sizeof(*p_device_info));
  tSDP_DISC_REC* r = nullptr;
  // Takes one lookup per index step, so index 1 is the first Device ID record and index 3 the
  // third. The loop does not run for index 0, which leaves r null.
  for (uint8_t i = 0; i < get_record_index; ++i) {
    r = SDP_FindServiceInDb(p_db, UUID_SERVCLASS_PNP_INFORMATION, r);
    if (r == nullptr) return SDP_NO_DI_RECORD_FOUND;
  }
  if (r == nullptr) return SDP_NO_DI_RECORD_FOUND;  // index 0
  tSDP_DI_RECORD& d = p_device_info->rec;
  disc_text(r, ATTR_ID_CLIENT_EXE_URL, d.client_executable_url);
  disc_text(r, ATTR_ID_SERVICE_DESCRIPTION, d.service_description);
  disc_text(r, ATTR_ID_DOCUMENTATION_URL, d.documentation_url);
  bool all = disc_u16(r, ATTR_ID_SPECIFICATION_ID, &p_device_info->spec_id);
  // The read stands to the left of && so that it takes place even after an earlier value was
  // missing. The caller thus gets everything that is present, along with SDP_ERR_ATTR_NOT_PRESENT
  // if something is not.
  all = disc_u16(r, ATTR_ID_VENDOR_ID, &d.vendor) && all;
  all = disc_u16(r, ATTR_ID_VENDOR_ID_SOURCE, &d.vendor_id_source) && all;
  all = disc_u16(r, ATTR_ID_PRODUCT_ID, &d.product) && all;
  all = disc_u16(r, ATTR_ID_PRODUCT_VERSION, &d.version) && all;
  const tSDP_DISC_ATTR* p = SDP_FindAttributeInRec(r, ATTR_ID_PRIMARY_RECORD);
  if (p != nullptr) {
    d.primary_record = p->attr_value.v.u8;
  } else {
    all = false;
  }
  return all ? SDP_SUCCESS : SDP_ERR_ATTR_NOT_PRESENT;
}

BOOLEAN TNB_ExtCreateRecord() {
  // An existing primary record is extended as it is. Otherwise a minimal one is registered first,
  // with product and version 0 and without texts, and h receives its handle.
  uint32_t h = sdp_cb.server_db.di_primary_handle;
  if (h == 0) {
    tSDP_DI_RECORD d{};
    d.vendor = SDP_DI_BUILTIN_VENDOR;
    d.vendor_id_source = SDP_DI_BUILTIN_VENDOR_SOURCE;
    d.primary_record = TRUE;
    if (SDP_SetLocalDiRecord(&d, &h) != SDP_SUCCESS) return FALSE;
  }
  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  // Adding replaces by id, so calling this function again does not pile up attributes.
  SDP_AddUuidSequence(h, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  add_u16(h, ATTR_ID_EXT_VERSION, 1);
  return TRUE;
}

BOOLEAN TNB_ExtAddPinCode() {
  const uint32_t h = sdp_cb.server_db.di_primary_handle;
  if (h == 0) return FALSE;
  // Stores a 4-byte unsigned zero; a later call sets the attribute back to that.
  const uint8_t zero[4] = {};
  return SDP_AddAttribute(h, ATTR_ID_EXT_PIN_CODE, UINT_DESC_TYPE, 4, zero);
}

uint32_t tnb_sdp_show_ext(uint32_t, const char* p_service_description) {
  tSDP_DI_RECORD d{};
  d.vendor = SDP_DI_BUILTIN_VENDOR;
  d.vendor_id_source = SDP_DI_BUILTIN_VENDOR_SOURCE;
  d.product = 0x1234;
  d.version = 1;
  // As a primary record, this overwrites the values of an existing primary one instead of creating
  // a second.
  d.primary_record = TRUE;
  if (p_service_description != nullptr) {
    // Copies at most 99 characters. The structure starts out zeroed, so the last byte remains the
    // terminator and a longer description is cut rather than refused.
    std::strncpy(d.service_description, p_service_description, SDP_MAX_DI_TEXT - 1);
  }
  uint32_t h = 0;
  return SDP_SetLocalDiRecord(&d, &h) == SDP_SUCCESS ? h : 0;
}
