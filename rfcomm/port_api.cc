// The port API. Least definitions until the port layer lands.
#include "rfcomm/port_api.h"

#include "rfcomm/port_int.h"
#include "runtime/gki/gki.h"

int RFCOMM_CreateConnection(uint16_t, uint8_t, BOOLEAN, uint16_t, const BD_ADDR, uint16_t* p_handle,
                            tPORT_MGMT_CBACK*) {
  if (p_handle != nullptr) *p_handle = 0;
  return PORT_RES_NO_PORT;
}
int RFCOMM_RemoveConnection(uint16_t) { return PORT_RES_BAD_HANDLE; }
int RFCOMM_RemoveServer(uint16_t) { return PORT_RES_BAD_HANDLE; }
int PORT_SetEventCallback(uint16_t, tPORT_EVENT_CBACK*) { return PORT_RES_BAD_HANDLE; }
int PORT_SetEventMask(uint16_t, uint32_t) { return PORT_RES_BAD_HANDLE; }
int PORT_SetDataCallback(uint16_t, tPORT_DATA_CBACK*) { return PORT_RES_BAD_HANDLE; }
int PORT_GetState(uint16_t, tPORT_STATE*) { return PORT_RES_BAD_HANDLE; }
int PORT_SetState(uint16_t, const tPORT_STATE*) { return PORT_RES_BAD_HANDLE; }
int PORT_GetQueueStatus(uint16_t, tPORT_QUEUE_STATUS*) { return PORT_RES_BAD_HANDLE; }
int PORT_ClearError(uint16_t, uint16_t*, tPORT_QUEUE_STATUS*) { return PORT_RES_BAD_HANDLE; }
int PORT_GetModemStatus(uint16_t, uint8_t*) { return PORT_RES_BAD_HANDLE; }
int PORT_GetRxQueueCnt(uint16_t, uint16_t*) { return PORT_RES_BAD_HANDLE; }
int PORT_CheckConnection(uint16_t, BD_ADDR, uint16_t*) { return PORT_RES_BAD_HANDLE; }
int PORT_Write(uint16_t, BT_HDR* p_buf) {
  if (p_buf != nullptr) GKI_freebuf(p_buf);
  return PORT_SUCCESS;
}
int PORT_WriteData(uint16_t, const uint8_t*, uint16_t, uint16_t* p_len) {
  if (p_len != nullptr) *p_len = 0;
  return PORT_RES_BAD_HANDLE;
}
int PORT_Read(uint16_t, BT_HDR** pp_buf) {
  if (pp_buf != nullptr) *pp_buf = nullptr;
  return PORT_RES_BAD_HANDLE;
}
int PORT_ReadData(uint16_t, uint8_t*, uint16_t, uint16_t* p_len) {
  if (p_len != nullptr) *p_len = 0;
  return PORT_RES_BAD_HANDLE;
}
int PORT_Purge(uint16_t, uint8_t) { return PORT_RES_BAD_HANDLE; }
int PORT_FlowControl(uint16_t, BOOLEAN) { return PORT_RES_BAD_HANDLE; }
int PORT_Control(uint16_t, uint8_t) { return PORT_RES_BAD_HANDLE; }
int PORT_SendError(uint16_t, uint8_t) { return PORT_RES_BAD_HANDLE; }
int PORT_Test(uint16_t, const uint8_t*, uint16_t) { return PORT_RES_BAD_HANDLE; }
