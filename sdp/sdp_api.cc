// The client's entry points and the lookups over a filled discovery database.
#include <cstring>

#include "sdp/sdp_int.h"

namespace {

// The length is tested before the value, because u16 is meaningful only for a 2-byte UUID. A
// longer form of the same UUID does not match here; SDP_FindServiceUUIDInDb uses
// sdpu_compare_uuid_with_attr instead.
bool is_uuid16(const tSDP_DISC_ATTR* a, uint16_t uuid) {
  return SDP_DISC_ATTR_TYPE(a->attr_len_type) == UUID_DESC_TYPE && SDP_DISC_ATTR_LEN(a->attr_len_type) == 2 &&
         a->attr_value.v.u16 == uuid;
}
bool is_seq(const tSDP_DISC_ATTR* a) { return SDP_DISC_ATTR_TYPE(a->attr_len_type) == DATA_ELE_SEQ_DESC_TYPE; }
bool is_uint(const tSDP_DISC_ATTR* a) { return SDP_DISC_ATTR_TYPE(a->attr_len_type) == UINT_DESC_TYPE; }

uint16_t param_of(const tSDP_DISC_ATTR* a) {
  switch (SDP_DISC_ATTR_LEN(a->attr_len_type)) {
    case 2: return a->attr_value.v.u16;
    case 1: return a->attr_value.v.u8;
    case 4: return static_cast<uint16_t>(a->attr_value.v.u32 >> 24);
    default: return sdp_attr_bytes(a)[0];
  }
}

// Searches the protocol descriptor sequences of a list for the protocol.
bool find_proto_in_list(const tSDP_DISC_ATTR* p_list, uint16_t layer_uuid, tSDP_PROTOCOL_ELEM* p_elem) {
  for (const tSDP_DISC_ATTR* d = p_list->attr_value.v.p_sub_attr; d != nullptr; d = d->p_next_attr) {
    // A member that is not a sequence ends the whole search, so descriptors behind it are not
    // looked at. SDP_FindProfileVersionInRec skips such members instead.
    if (!is_seq(d)) break;
    for (const tSDP_DISC_ATTR* e = d->attr_value.v.p_sub_attr; e != nullptr; e = e->p_next_attr) {
      if (!is_uuid16(e, layer_uuid)) continue;
      p_elem->protocol_uuid = layer_uuid;
      // The result is written only after a match, so a failed search leaves *p_elem untouched. For
      // {L2CAP}, {RFCOMM, 5} and a search for RFCOMM, the first sequence gives nothing and the
      // second gives num_params 1 and params[0] 5.
      p_elem->num_params = 0;
      for (const tSDP_DISC_ATTR* p = e->p_next_attr; p != nullptr && p_elem->num_params < SDP_MAX_PROTOCOL_PARAMS;
           p = p->p_next_attr) {
        // The first element that is not an unsigned integer ends the parameters; those gathered so
        // far are kept and the search still succeeds.
        if (!is_uint(p)) break;
        p_elem->params[p_elem->num_params++] = param_of(p);
      }
      return true;
    }
  }
  return false;
}

// Walks the records and returns the first whose class ID list, or else whose service ID, satisfies
// match. The matcher is a template argument so that the 16-bit and the general UUID lookups share
// one walk.
template <typename Match>
tSDP_DISC_REC* find_service(tSDP_DISCOVERY_DB* p_db, tSDP_DISC_REC* p_start_rec, Match match) {
  if (p_db == nullptr) return nullptr;
  // The start record itself is skipped, so a caller passes back the last hit to get the next one,
  // and null to begin again. The start record must belong to this database, as its own link is
  // followed.
  tSDP_DISC_REC* rec = p_start_rec == nullptr ? p_db->p_first_rec : p_start_rec->p_next_rec;
  for (; rec != nullptr; rec = rec->p_next_rec) {
    for (const tSDP_DISC_ATTR* a = rec->p_first_attr; a != nullptr; a = a->p_next_attr) {
      if (a->attr_id == ATTR_ID_SERVICE_CLASS_ID_LIST && is_seq(a)) {
        bool found = false;
        for (const tSDP_DISC_ATTR* e = a->attr_value.v.p_sub_attr; e != nullptr && !found; e = e->p_next_attr) {
          // The type is checked first, so match is called only with UUID elements.
          found = SDP_DISC_ATTR_TYPE(e->attr_len_type) == UUID_DESC_TYPE && match(e);
        }
        if (found) return rec;
        break;  // the class list rules it out
      }
      // Reached only while no class ID sequence has been met in this record: once one is seen, it
      // alone decides. A service ID thus counts when it comes earlier in the list or when there is
      // no class list.
      if (a->attr_id == ATTR_ID_SERVICE_ID && SDP_DISC_ATTR_TYPE(a->attr_len_type) == UUID_DESC_TYPE && match(a)) {
        return rec;
      }
    }
  }
  return nullptr;
}

// Shared by both search requests. On FALSE nothing has been stored, so p_cb is not tied to any
// connection by this call. On success the connection keeps the pointer to p_db, which must
// therefore outlive the search.
BOOLEAN start(const BD_ADDR p_bd_addr, tSDP_DISCOVERY_DB* p_db, tSDP_DISC_CMPL_CBACK* p_cb, BOOLEAN attr_search) {
  if (p_db == nullptr) return FALSE;
  tCONN_CB* p_ccb = sdp_conn_originate(p_bd_addr);
  if (p_ccb == nullptr) return FALSE;
  p_ccb->disc_state = SDP_DISC_WAIT_CONN;
  p_ccb->p_db = p_db;
  p_ccb->p_cb = p_cb;
  p_ccb->is_attr_search = attr_search;
  return TRUE;
}

}  // namespace

BOOLEAN SDP_InitDiscoveryDb(tSDP_DISCOVERY_DB* p_db, uint32_t len, uint16_t num_uuid, const tSDP_UUID* p_uuid_list,
                            uint16_t num_attr, const uint16_t* p_attr_list) {
  // These limits protect the two copy loops below, whose targets are fixed arrays in the database.
  // A null list is accepted only together with a count of zero.
  if (p_db == nullptr || len < sizeof(tSDP_DISCOVERY_DB) || num_uuid > SDP_MAX_UUID_FILTERS ||
      num_attr > SDP_MAX_ATTR_FILTERS || (num_uuid != 0 && p_uuid_list == nullptr) ||
      (num_attr != 0 && p_attr_list == nullptr)) {
    SDP_TRACE(TRACE_TYPE_ERROR, "SDP_InitDiscoveryDb Illegal param: p_db 0x%x, len %d, num_uuid %d, num_attr %d",
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(p_db)), len, num_uuid, num_attr);
    return FALSE;
  }
  // The whole buffer is cleared, not just the header, so the results of an earlier search vanish
  // and record pointers taken from it must no longer be used.
  std::memset(p_db, 0, len);
  // The caller's buffer is the header followed by a pool for results. With len equal to the header
  // size plus 1000, mem_size and mem_free are 1000 and p_free_mem points at the first byte behind
  // the header.
  p_db->mem_size = static_cast<uint32_t>(len - sizeof(tSDP_DISCOVERY_DB));
  p_db->mem_free = p_db->mem_size;
  p_db->p_free_mem = reinterpret_cast<uint8_t*>(p_db + 1);
  p_db->num_uuid_filters = num_uuid;
  for (uint16_t i = 0; i < num_uuid; ++i) p_db->uuid_filters[i] = p_uuid_list[i];
  p_db->num_attr_filters = num_attr;
  for (uint16_t i = 0; i < num_attr; ++i) p_db->attr_filters[i] = p_attr_list[i];
  // Must follow the copy, since it works on the filters already held in p_db.
  sdpu_sort_attr_list(num_attr, p_db);
  return TRUE;
}

BOOLEAN SDP_ServiceSearchRequest(const BD_ADDR p_bd_addr, tSDP_DISCOVERY_DB* p_db, tSDP_DISC_CMPL_CBACK* p_cb) {
  return start(p_bd_addr, p_db, p_cb, FALSE);
}

// Differs from SDP_ServiceSearchRequest only in the is_attr_search flag left on the connection;
// the filters come from SDP_InitDiscoveryDb in both cases.
BOOLEAN SDP_ServiceSearchAttributeRequest(const BD_ADDR p_bd_addr, tSDP_DISCOVERY_DB* p_db,
                                          tSDP_DISC_CMPL_CBACK* p_cb) {
  return start(p_bd_addr, p_db, p_cb, TRUE);
}

BOOLEAN SDP_CancelServiceSearch(tSDP_DISCOVERY_DB* p_db) {
  // The database pointer identifies the search, so the caller passes the one it started with.
  tCONN_CB* p_ccb = sdpu_find_ccb_by_db(p_db);
  if (p_ccb == nullptr) return FALSE;
  sdp_disconnect(p_ccb, SDP_CANCEL);
  p_ccb->disc_state = SDP_DISC_WAIT_CANCEL;
  return TRUE;
}

tSDP_DISC_ATTR* SDP_FindAttributeInRec(tSDP_DISC_REC* p_rec, uint16_t attr_id) {
  // Accepting null here lets the protocol and profile lookups pass their record on unchecked and
  // simply report FALSE.
  if (p_rec == nullptr) return nullptr;
  for (tSDP_DISC_ATTR* a = p_rec->p_first_attr; a != nullptr; a = a->p_next_attr) {
    if (a->attr_id == attr_id) return a;
  }
  return nullptr;
}

// Resumes behind p_start_rec in the same way as find_service, but returns the record rather than
// the attribute; SDP_FindAttributeInRec then gets the value.
tSDP_DISC_REC* SDP_FindAttributeInDb(tSDP_DISCOVERY_DB* p_db, uint16_t attr_id, tSDP_DISC_REC* p_start_rec) {
  if (p_db == nullptr) return nullptr;
  tSDP_DISC_REC* rec = p_start_rec == nullptr ? p_db->p_first_rec : p_start_rec->p_next_rec;
  for (; rec != nullptr; rec = rec->p_next_rec) {
    if (SDP_FindAttributeInRec(rec, attr_id) != nullptr) return rec;
  }
  return nullptr;
}

tSDP_DISC_REC* SDP_FindServiceInDb(tSDP_DISCOVERY_DB* p_db, uint16_t service_uuid, tSDP_DISC_REC* p_start_rec) {
  return find_service(p_db, p_start_rec, [&](const tSDP_DISC_ATTR* a) { return is_uuid16(a, service_uuid); });
}

tSDP_DISC_REC* SDP_FindServiceUUIDInDb(tSDP_DISCOVERY_DB* p_db, const tSDP_UUID* p_uuid, tSDP_DISC_REC* p_start_rec) {
  if (p_uuid == nullptr) return nullptr;
  return find_service(p_db, p_start_rec,
                      [&](const tSDP_DISC_ATTR* a) { return sdpu_compare_uuid_with_attr(p_uuid, a) == TRUE; });
}

BOOLEAN SDP_FindProtocolListElemInRec(tSDP_DISC_REC* p_rec, uint16_t layer_uuid, tSDP_PROTOCOL_ELEM* p_elem) {
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(p_rec, ATTR_ID_PROTOCOL_DESC_LIST);
  if (a == nullptr || !is_seq(a) || p_elem == nullptr) return FALSE;
  return find_proto_in_list(a, layer_uuid, p_elem) ? TRUE : FALSE;
}

BOOLEAN SDP_FindAddProtoListsElemInRec(tSDP_DISC_REC* p_rec, uint16_t layer_uuid, tSDP_PROTOCOL_ELEM* p_elem) {
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(p_rec, ATTR_ID_ADDITION_PROTO_DESC_LISTS);
  if (a == nullptr || !is_seq(a) || p_elem == nullptr) return FALSE;
  // This attribute is nested one level deeper than the plain protocol list: each member is itself
  // a protocol list. Members that are not sequences are skipped, and the first list holding the
  // protocol wins.
  for (const tSDP_DISC_ATTR* l = a->attr_value.v.p_sub_attr; l != nullptr; l = l->p_next_attr) {
    if (is_seq(l) && find_proto_in_list(l, layer_uuid, p_elem)) return TRUE;
  }
  return FALSE;
}

BOOLEAN SDP_FindProfileVersionInRec(tSDP_DISC_REC* p_rec, uint16_t profile_uuid, uint16_t* p_version) {
  const tSDP_DISC_ATTR* a = SDP_FindAttributeInRec(p_rec, ATTR_ID_BT_PROFILE_DESC_LIST);
  if (a == nullptr || !is_seq(a) || p_version == nullptr) return FALSE;
  for (const tSDP_DISC_ATTR* d = a->attr_value.v.p_sub_attr; d != nullptr; d = d->p_next_attr) {
    if (!is_seq(d)) continue;
    for (const tSDP_DISC_ATTR* e = d->attr_value.v.p_sub_attr; e != nullptr; e = e->p_next_attr) {
      if (!is_uuid16(e, profile_uuid)) continue;
      const tSDP_DISC_ATTR* v = e->p_next_attr;
      // The version has to be the element right after the UUID. If it is absent or not a 2-byte
      // unsigned integer, the search stops with FALSE and *p_version unchanged, even if a later
      // descriptor names the profile again.
      if (v == nullptr || !is_uint(v) || SDP_DISC_ATTR_LEN(v->attr_len_type) != 2) return FALSE;
      *p_version = v->attr_value.v.u16;
      return TRUE;
    }
  }
  return FALSE;
}
