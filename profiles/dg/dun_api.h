// The dial-up networking profile layer: service records, discovery and the
// RFCOMM ports of the serial services (serial port, dial-up networking, fax,
// LAN access) with their security registration. Runs in the protocol task.
#pragma once

#include <cstdint>

#include "profiles/dg/dun_trace.h"
#include "rfcomm/port_api.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/sdp_types.h"

enum : uint16_t {
  UUID_SERVCLASS_SERIAL_PORT = 0x1101,
  UUID_SERVCLASS_LAN_ACCESS_USING_PPP = 0x1102,
  UUID_SERVCLASS_DIALUP_NETWORKING = 0x1103,
  UUID_SERVCLASS_FAX = 0x1111,
};

// Features word of a record.
enum : uint16_t {
  DUN_FEATURE_AUDIO_FEEDBACK = 0x0001,
  DUN_FEATURE_FAX_CLASS1 = 0x0002,
  DUN_FEATURE_FAX_CLASS20 = 0x0004,
  DUN_FEATURE_FAX_CLASS2 = 0x0008,
};
enum : uint16_t {
  ATTR_ID_AUDIO_FEEDBACK_SUPPORT = 0x0305,
  ATTR_ID_FAX_CLASS_1_SUPPORT = 0x0302,
  ATTR_ID_FAX_CLASS_2_0_SUPPORT = 0x0303,
  ATTR_ID_FAX_CLASS_2_SUPPORT = 0x0304,
};
enum : uint8_t { DUN_SUCCESS = 0, DUN_FAIL = 1 };

// (found, SCN, service name (not terminated), its length, features)
using tDUN_FIND_CBACK = void(BOOLEAN found, uint8_t scn, const char* p_name, uint16_t name_len, uint16_t features);

struct tDUN_CB {
  tDUN_FIND_CBACK* p_cback;
  tSDP_DISCOVERY_DB* p_db;
  uint16_t find_service_uuid;
};
extern tDUN_CB dun_cb;

void DUN_Init();
// The security service id of a service class: 3 dial-up networking, 11 fax, else 1.
uint8_t dun_sec_id(uint16_t service_uuid);
uint8_t DUN_AddRecord(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t features,
                      uint32_t sdp_handle);
uint8_t DUN_FindService(uint16_t service_uuid, const BD_ADDR bd_addr, tSDP_DISCOVERY_DB* p_db, uint32_t db_len,
                        tDUN_FIND_CBACK* p_cback);
uint8_t DUN_Connect(uint16_t service_uuid, const BD_ADDR bd_addr, uint8_t scn, uint16_t mtu, uint8_t sec_mask,
                    uint16_t* p_handle, tPORT_MGMT_CBACK* p_mgmt_cback);
uint8_t DUN_Listen(uint16_t service_uuid, const char* p_service_name, uint8_t scn, uint16_t mtu, uint8_t sec_mask,
                   uint16_t* p_handle, tPORT_MGMT_CBACK* p_mgmt_cback);
uint8_t DUN_Close(uint16_t handle);
uint8_t DUN_Shutdown(uint16_t handle);
