// The AG's service records and the discovery of a peer's headset or
// hands-free service.
#include <cstring>

#include "profiles/ag/bta_ag_int.h"
#include "sdp/sdp_api.h"

namespace {

// Publishes the local service records and reads the peer's. Records live in the shared profile
// table: the first scb to register a service creates its record and the last one to leave deletes
// it. A discovery starts in bta_ag_do_disc, which gives the scb its own database; the callback
// built for that scb posts the result, and bta_ag_sdp_find_attr then copies channel, version and
// features into the scb. The database is freed before the outcome is acted on. When this side
// opens the connection, a miss leads to further searches before failure is reported.
template <uint16_t N>
void bta_ag_sdp_cback(uint16_t status) {
  AG_DEBUG("bta_ag_sdp_cback status:0x%x", status);
  tBTA_AG_SCB* p_scb = bta_ag_scb_by_idx(N);
  if (p_scb == nullptr) return;
  bta_ag_post_word(p_scb->role == BTA_AG_INT ? BTA_AG_DISC_INT_RES_EVT : BTA_AG_DISC_ACP_RES_EVT, N, status);
}
tSDP_DISC_CMPL_CBACK* const bta_ag_sdp_cback_tbl[] = {bta_ag_sdp_cback<1>, bta_ag_sdp_cback<2>, bta_ag_sdp_cback<3>};


}  // namespace

BOOLEAN bta_ag_add_record(uint16_t service_uuid, const char* p_service_name, uint8_t scn, tBTA_AG_FEAT features,
                          uint32_t sdp_handle) {
  AG_DEBUG("bta_ag_add_record uuid: %x", service_uuid);
  // Each step is combined into the result, so one failure makes the whole FALSE but the remaining
  // attributes are still added.
  BOOLEAN result = TRUE;
  tSDP_PROTOCOL_ELEM proto[2]{};
  proto[0].protocol_uuid = UUID_PROTOCOL_L2CAP;
  proto[0].num_params = 0;
  proto[1].protocol_uuid = UUID_PROTOCOL_RFCOMM;
  proto[1].num_params = 1;
  // The RFCOMM channel is the parameter a connecting peer reads from the record, so it must be the
  // channel the server listens on.
  proto[1].params[0] = scn;
  result &= SDP_AddProtocolList(sdp_handle, 2, proto);

  const uint16_t svc_class[2] = {service_uuid, UUID_SERVCLASS_GENERIC_AUDIO};
  result &= SDP_AddServiceClassIdList(sdp_handle, 2, svc_class);

  if (service_uuid == UUID_SERVCLASS_AG_HANDSFREE) {
    // The descriptor names the profile, which is identified by the hands-free unit's UUID even in
    // a gateway's record.
    result &= SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_HF_HANDSFREE, HFP_VERSION_1_5);
  } else {
    result &= SDP_AddProfileDescriptorList(sdp_handle, UUID_SERVCLASS_HEADSET, HSP_VERSION_1_2);
  }

  if (p_service_name != nullptr && p_service_name[0] != '\0') {
    result &= SDP_AddAttribute(sdp_handle, ATTR_ID_SERVICE_NAME, TEXT_STR_DESC_TYPE,
                               static_cast<uint32_t>(std::strlen(p_service_name) + 1),
                               reinterpret_cast<const uint8_t*>(p_service_name));
  }

  if (service_uuid == UUID_SERVCLASS_AG_HANDSFREE) {
    // In a hands-free gateway record, 1 tells the peer that calls can be rejected.
    const uint8_t network = (features & BTA_AG_FEAT_REJECT) ? 1 : 0;
    result &= SDP_AddAttribute(sdp_handle, ATTR_ID_NETWORK, UINT_DESC_TYPE, 1, &network);
    // Only the low five feature bits are published as they are, and codec support is moved to bit
    // 0x20. All five bits plus codec give 0x3F.
    uint16_t feat = static_cast<uint16_t>(features & 0x1F);
    if (features & BTA_AG_FEAT_CODEC) feat |= 0x20;
    // SDP integers go high byte first, so 0x003F becomes 0x00, 0x3F.
    const uint8_t be[2] = {static_cast<uint8_t>(feat >> 8), static_cast<uint8_t>(feat)};
    result &= SDP_AddAttribute(sdp_handle, ATTR_ID_SUPPORTED_FEATURES, UINT_DESC_TYPE, 2, be);
  }

  const uint16_t browse = UUID_SERVCLASS_PUBLIC_BROWSE_GROUP;
  result &= SDP_AddUuidSequence(sdp_handle, ATTR_ID_BROWSE_GROUP_LIST, 1, &browse);
  return result;
}

// A handle other than 0 means the record exists already. A second scb registering the same service
// shares it, and the name and features it passes do not alter the record.
void bta_ag_create_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if ((p_scb->reg_services & bta_ag_svc_mask[i]) == 0 || bta_ag_cb.profile[i].sdp_handle != 0) continue;
    bta_ag_cb.profile[i].sdp_handle = SDP_CreateRecord();
    // The hands-free service takes the fixed channel 1; other services are given a free one.
    bta_ag_cb.profile[i].scn = i == BTA_AG_HFP ? 1 : BTM_AllocateSCN();
    bta_ag_add_record(bta_ag_uuid[i], p_data->api_register.p_name[i], bta_ag_cb.profile[i].scn,
                      p_data->api_register.features, bta_ag_cb.profile[i].sdp_handle);
    bta_sys_add_uuid(bta_ag_uuid[i]);
  }
  p_scb->hsp_version = HSP_VERSION_1_2;
}

void bta_ag_del_records(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  // Collects the services that other scbs still offer. One that is being deallocated does not
  // count, or it would keep a record alive that nobody serves.
  uint32_t others = 0;
  for (const auto& scb : bta_ag_cb.scb) {
    if (&scb != p_scb && scb.in_use && !scb.dealloc) others |= scb.reg_services;
  }
  for (int i = 0; i < BTA_AG_NUM_IDX; ++i) {
    if ((p_scb->reg_services & bta_ag_svc_mask[i]) == 0 || (others & bta_ag_svc_mask[i]) != 0) continue;
    AG_DEBUG("bta_ag_del_records %d", i);
    if (bta_ag_cb.profile[i].sdp_handle != 0) {
      SDP_DeleteRecord(bta_ag_cb.profile[i].sdp_handle);
      // Lets a later registration create the record again.
      bta_ag_cb.profile[i].sdp_handle = 0;
    }
    BTM_FreeSCN(bta_ag_cb.profile[i].scn);
    BTM_SecClrService(bta_ag_sec_id[i]);
    bta_sys_remove_uuid(bta_ag_uuid[i]);
  }
}

// Fills in the peer's data from the finished search and returns FALSE if no usable record was
// found. Hands-free wins when both services are asked for. The versions set first are the lowest
// assumption and stand if the record names none.
BOOLEAN bta_ag_sdp_find_attr(tBTA_AG_SCB* p_scb, uint32_t service) {
  uint16_t uuid;
  if (service & BTA_HFP_SERVICE_MASK) {
    uuid = UUID_SERVCLASS_HF_HANDSFREE;
    p_scb->peer_version = HFP_VERSION_1_1;
  } else if ((service & BTA_HSP_SERVICE_MASK) && p_scb->role == BTA_AG_INT) {
    uuid = UUID_SERVCLASS_HEADSET_HS;
    p_scb->peer_version = HSP_VERSION_1_0;
  } else {
    return FALSE;
  }
  tSDP_DISC_REC* p_rec = nullptr;
  for (;;) {
    p_rec = SDP_FindServiceInDb(p_scb->p_disc_db, uuid, p_rec);
    if (p_rec == nullptr) {
      // Falls back once to the general headset class. The record pointer is null here, so the
      // second search starts from the beginning of the database; a miss there returns FALSE.
      if (uuid == UUID_SERVCLASS_HEADSET_HS) {
        uuid = UUID_SERVCLASS_HEADSET;
        continue;
      }
      return FALSE;
    }
    // The peer has already connected to us, so its channel is not needed and the first record will
    // do.
    if (p_scb->role == BTA_AG_ACP) break;
    tSDP_PROTOCOL_ELEM pe{};
    // A record without an RFCOMM channel cannot be connected to, so the loop moves on to the next
    // one.
    if (SDP_FindProtocolListElemInRec(p_rec, UUID_PROTOCOL_RFCOMM, &pe) && pe.num_params > 0) {
      p_scb->peer_scn = static_cast<uint8_t>(pe.params[0]);
      break;
    }
  }
  uint16_t version = 0;
  if (SDP_FindProfileVersionInRec(p_rec, uuid, &version)) p_scb->peer_version = version;
  if (service & BTA_HFP_SERVICE_MASK) {
    tSDP_DISC_ATTR* p_attr = SDP_FindAttributeInRec(p_rec, ATTR_ID_SUPPORTED_FEATURES);
    if (p_attr != nullptr && p_scb->peer_features == 0) p_scb->peer_features = p_attr->attr_value.v.u16;
  } else {
    tSDP_DISC_ATTR* p_attr = SDP_FindAttributeInRec(p_rec, ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL);
    if (p_attr != nullptr) {
      if (p_attr->attr_value.v.u8) {
        p_scb->peer_features |= BTA_AG_PEER_FEAT_VOL;
      } else {
        p_scb->peer_features &= static_cast<uint16_t>(~BTA_AG_PEER_FEAT_VOL);
      }
    }
  }
  return TRUE;
}

// Asks only for the attributes that the role needs: the protocol list, which holds the channel, is
// left out when the peer made the connection. On success the result arrives later through the
// callback.
void bta_ag_do_disc(tBTA_AG_SCB* p_scb, uint32_t service) {
  tSDP_UUID uuid{};
  uuid.len = 2;
  uint16_t attrs[4];
  uint16_t num_attr;
  if (service & BTA_HFP_SERVICE_MASK) {
    uuid.uu.uuid16 = UUID_SERVCLASS_HF_HANDSFREE;
    if (p_scb->role == BTA_AG_INT) {
      const uint16_t a[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST, ATTR_ID_BT_PROFILE_DESC_LIST,
                            ATTR_ID_SUPPORTED_FEATURES};
      std::memcpy(attrs, a, sizeof(a));
      num_attr = 4;
    } else {
      const uint16_t a[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_BT_PROFILE_DESC_LIST, ATTR_ID_SUPPORTED_FEATURES};
      std::memcpy(attrs, a, sizeof(a));
      num_attr = 3;
    }
  } else if ((service & BTA_HSP_SERVICE_MASK) && p_scb->role == BTA_AG_INT) {
    // Version 1.2 searches for the headset's own class; bta_ag_disc_int_res lowers the version to
    // search for the older, general class.
    uuid.uu.uuid16 = p_scb->hsp_version == HSP_VERSION_1_2 ? UUID_SERVCLASS_HEADSET_HS : UUID_SERVCLASS_HEADSET;
    const uint16_t a[] = {ATTR_ID_SERVICE_CLASS_ID_LIST, ATTR_ID_PROTOCOL_DESC_LIST, ATTR_ID_BT_PROFILE_DESC_LIST,
                          ATTR_ID_REMOTE_AUDIO_VOLUME_CONTROL};
    std::memcpy(attrs, a, sizeof(a));
    num_attr = 4;
  } else {
    return;  // a headset that connected to us: nothing to learn
  }
  if (p_scb->p_disc_db != nullptr) GKI_freebuf(p_scb->p_disc_db);
  p_scb->p_disc_db = static_cast<tSDP_DISCOVERY_DB*>(GKI_getbuf(BTA_AG_DISC_BUF_SIZE));
  if (p_scb->p_disc_db != nullptr &&
      SDP_InitDiscoveryDb(p_scb->p_disc_db, BTA_AG_DISC_BUF_SIZE, 1, &uuid, num_attr, attrs) &&
      SDP_ServiceSearchAttributeRequest(p_scb->peer_addr, p_scb->p_disc_db,
                                        bta_ag_sdp_cback_tbl[bta_ag_scb_to_idx(p_scb) - 1])) {
    return;
  }
  // Reached when there is no buffer, the database cannot be set up or the request is refused. No
  // callback will come, so the failure event is run from here.
  bta_ag_free_db(p_scb, nullptr);
  bta_ag_sm_execute(p_scb, BTA_AG_DISC_FAIL_EVT, nullptr);
}

void bta_ag_free_db(tBTA_AG_SCB* p_scb, tBTA_AG_DATA*) {
  if (p_scb->p_disc_db != nullptr) {
    GKI_freebuf(p_scb->p_disc_db);
    // The null pointer marks that no database is held, so a repeated call does nothing.
    p_scb->p_disc_db = nullptr;
  }
}

void bta_ag_disc_int_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  const uint16_t status = p_data->disc_result.status;
  AG_DEBUG("bta_ag_disc_int_res: Status: %d", status);
  // A full database may still hold the wanted record, so it is searched like a complete one.
  if ((status == SDP_SUCCESS || status == SDP_DB_FULL) && bta_ag_sdp_find_attr(p_scb, p_scb->open_services)) {
    p_scb->conn_service = bta_ag_service_to_idx(p_scb->open_services);
    bta_ag_free_db(p_scb, nullptr);
    bta_ag_sm_execute(p_scb, BTA_AG_DISC_OK_EVT, p_data);
    return;
  }
  bta_ag_free_db(p_scb, nullptr);
  if (status == SDP_SUCCESS || status == SDP_DB_FULL || status == SDP_NO_RECS_MATCH) {
    // With both services asked for, the searches run in turn: hands-free, headset at 1.2, headset
    // at 1.0, then failure. Each step removes its own condition, so the chain ends.
    if ((p_scb->open_services & BTA_HFP_SERVICE_MASK) && (p_scb->open_services & BTA_HSP_SERVICE_MASK)) {
      p_scb->open_services &= ~BTA_HFP_SERVICE_MASK;
      bta_ag_do_disc(p_scb, p_scb->open_services);
      return;
    }
    if ((p_scb->open_services & BTA_HSP_SERVICE_MASK) && p_scb->hsp_version == HSP_VERSION_1_2) {
      p_scb->hsp_version = HSP_VERSION_1_0;
      bta_ag_do_disc(p_scb, p_scb->open_services);
      return;
    }
  }
  bta_ag_sm_execute(p_scb, BTA_AG_DISC_FAIL_EVT, p_data);
}

// The connection is up whatever the search finds, so no event follows and a miss merely leaves the
// peer's details unfilled.
void bta_ag_disc_acp_res(tBTA_AG_SCB* p_scb, tBTA_AG_DATA* p_data) {
  if (p_data->disc_result.status == SDP_SUCCESS || p_data->disc_result.status == SDP_DB_FULL) {
    bta_ag_sdp_find_attr(p_scb, bta_ag_svc_mask[p_scb->conn_service]);
  }
  bta_ag_free_db(p_scb, nullptr);
}
