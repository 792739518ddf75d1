// The GOEP helpers: the SDP record and RFCOMM security of an OBEX service,
// posting to the protocol task, and the file-system replies the imaging and
// printing layers get there. No state but the trace level.
#pragma once

#include <cstdint>

#include "obex/goep_trace.h"
#include "runtime/gki/bt_types.h"

using tGOEP_STATUS = uint8_t;
enum : tGOEP_STATUS { GOEP_SUCCESS = 0, GOEP_ERROR = 1, GOEP_RESOURCES = 2, GOEP_INVALID_PARAM = 3 };

// The longest service name passed to the device manager, without its terminator.
constexpr int GOEP_MAX_SEC_NAME = 21;

void GOEP_Init();
tGOEP_STATUS GOEP_Register(const char* p_service_name, uint32_t* p_sdp_handle, uint8_t scn, uint8_t num_uuids,
                           const uint16_t* p_uuid_list, uint16_t profile_uuid, uint16_t version);
tGOEP_STATUS GOEP_Register2(const char* p_service_name, uint32_t* p_sdp_handle, uint16_t psm, uint8_t num_uuids,
                            const uint16_t* p_uuid_list, uint16_t profile_uuid, uint16_t version);
tGOEP_STATUS GOEP_AddProtoLists(uint32_t sdp_handle, uint8_t scn);
BOOLEAN GOEP_SetSecurityLevel(BOOLEAN is_originator, const char* p_service_name, uint8_t service_id,
                              uint16_t sec_level, uint8_t scn);
void GOEP_SendMsg(void* p_msg);
void GOEP_FreeBuf(void** p_buf);
const char* GOEP_ErrorName(tGOEP_STATUS status);

// File-system replies posted to the protocol task (the BT_HDR event is the caller's).
struct tGOEP_OPEN_RSP {
  BT_HDR hdr;
  uint32_t fd;
  uint16_t status;
  uint16_t pad;
  uint32_t file_size;
};
struct tGOEP_READ_RSP {
  BT_HDR hdr;
  uint32_t fd;
  uint16_t status;
  uint16_t bytes_read;
};
struct tGOEP_WRITE_RSP {
  BT_HDR hdr;
  uint32_t fd;
  uint16_t status;
};
struct tGOEP_DIRENTRY_RSP {
  BT_HDR hdr;
  uint16_t status;
};
void GOEP_OpenRsp(uint32_t fd, uint16_t status, uint32_t file_size, uint16_t event);
void GOEP_ReadRsp(uint32_t fd, uint16_t status, uint16_t bytes_read, uint16_t event);
void GOEP_WriteRsp(uint32_t fd, uint16_t status, uint16_t event);
void GOEP_DirentryRsp(uint16_t status, uint16_t event);
