// The imaging client module (profile module 13): up to three users, one
// initiator connection at a time, multi-packet XML answers gathered into one
// record, and the file glue through which the imaging layer reaches files.
#pragma once

#include <cstdint>

#include "bip/bip_api.h"
#include "runtime/gki/bt_types.h"

constexpr uint8_t BTA_ID_BIC = 13;
constexpr int BTA_BIC_NUM_USERS = 3;
constexpr uint8_t BTA_BIC_NO_HANDLE = 3;

// Module events.
enum : uint16_t {
  BTA_BIC_API_REGISTER_EVT = 0x0D00,
  BTA_BIC_API_DEREGISTER_EVT = 0x0D01,
  BTA_BIC_CI_WRITE_EVT = 0x0D02,
  BTA_BIC_CI_READ_EVT = 0x0D03,
  BTA_BIC_CI_OPEN_EVT = 0x0D04,
  BTA_BIC_API_REQ_EVT = 0x0D05,
  BTA_BIC_API_CLOSE_EVT = 0x0D06,
  BTA_BIC_BI_EVT = 0x0D07,
  BTA_BIC_CONN_EVT = 0x0D08,
  BTA_BIC_BI_CLOSE_EVT = 0x0D09,
};

// User events.
enum : uint8_t {
  BTA_BCI_REGISTER_EVT = 0,
  BTA_BIC_OPEN_EVT = 1,
  BTA_BIC_AUTH_EVT = 2,
  BTA_BIC_CLOSE_EVT = 3,
  BTA_BIC_PROGRESS_EVT = 4,
  BTA_BIC_PUT_RSP_EVT = 5,
  BTA_BIC_SDP_RESULT_EVT = 6,
  BTA_BIC_THUMBNAIL_EVT = 7,
  BTA_BIC_CAPABILITIES_EVT = 8,
  BTA_BIC_IMG_LIST_EVT = 9,
  BTA_BIC_IMG_PROPS_EVT = 10,
  BTA_BIC_GET_IMG_EVT = 11,
  BTA_BIC_GET_THM_EVT = 12,
  BTA_BIC_MONITOR_EVT = 13,
  BTA_BIC_STATUS_EVT = 14,
  BTA_BIC_ABORT_EVT = 15,
};
constexpr uint8_t BTA_BIC_EVT_NONE = 0xFF;

struct tBTA_BIC_PROGRESS {
  uint32_t total;  // 0xFFFFFFFF: unknown
  uint16_t bytes;
};
struct tBTA_BIC_PUT_RSP {
  char* p_handle;
  uint8_t rsp_code;  // 8: refused by the module
};
struct tBTA_BIC_SDP_RESULT {
  tBIP_SDP_RESULT* p_result;
};
// Events 8-10: a user that keeps the record sets p_rec to null during the
// call and frees it later with BTA_BicFreeXmlData.
struct tBTA_BIC_XML_HOLDER {
  void* p_rec;
};
struct tBTA_BIC_GET_IMG {
  uint32_t length;
  uint8_t rsp_code;
};
struct tBTA_BIC_ABORT {
  char* p_name;
  uint8_t status;
};
struct tBTA_BIC_IMAGE {
  uint16_t width;
  uint16_t height;
  const char* p_encoding;
};

using tBTA_BIC_CBACK = void (*)(uint8_t event, void* p_data);

// The imaging server module's referenced-objects server (handle 3).
constexpr uint8_t BTA_BIS_HANDLE_IS = 3;
enum : uint8_t {
  BTA_BIS_ENABLE_EVT = 16,
  BTA_BIS_OPEN_EVT = 17,
  BTA_BIS_CLOSE_EVT = 18,
  BTA_BIS_PROGRESS_EVT = 19,
  BTA_BIS_GET_PART_EVT = 20,
  BTA_BIS_GET_LIST_EVT = 21,
  BTA_BIS_GET_PROPS_EVT = 22,
  BTA_BIS_GET_IMG_EVT = 23,
  BTA_BIS_GET_THM_EVT = 24,
  BTA_BIS_GET_ATT_EVT = 25,
  BTA_BIS_GET_MONITOR_EVT = 26,
  BTA_BIS_DELETE_EVT = 27,
  BTA_BIS_PUT_IMG_EVT = 28,
  BTA_BIS_PUT_THM_EVT = 29,
  BTA_BIS_PUT_ATT_EVT = 30,
};
struct tBTA_BIS_OPEN {
  BD_ADDR bd_addr;
  uint8_t service;
};
using tBTA_BIS_CBACK = void (*)(uint8_t event, void* p_data);

// The responder (module 15, BIS handle 4). A put's end reaches its user as
// BTA_BIS_PUT_DONE_EVT without data (the number GetPartialImage has on the
// referenced-objects server); its answers are BTA_BisGetObjRsp (4, op, code,
// name), the name carrying the image handle for PutImage.
constexpr uint8_t BTA_ID_BIS = 15;
constexpr uint8_t BTA_BIS_HANDLE_RP = 4;
constexpr uint8_t BTA_BIS_PUT_DONE_EVT = BTA_BIS_GET_PART_EVT;
struct tBTA_BIS_RP_START {
  tBTA_BIS_CBACK p_cback;
  tBIP_CBACK p_other;  // optional: the layer's events no user event reports (print, status...)
  uint32_t sup_fns;
  uint32_t features;  // low half: the features; high half: the kind; bit 23: object transfer in the class of device
  uint8_t sup_caps;
  uint8_t capacity[8];
  char service_name[22];
  uint8_t scn;  // 0: allocated by the module
  uint8_t sec_mask;
  uint8_t authenticate;
  uint8_t app_id;
};
void BTA_BisStartResponder(const tBTA_BIS_RP_START* p_start);

// The imaging server module's configuration.
struct tBTA_BI_CFG {
  const tBIP_IMAGING_CAPS* p_is_caps;  // answered by the referenced-objects server
  const tBIP_IMAGING_CAPS* p_rp_caps;  // answered by the responder
  const uint8_t* p_print_service_id;
  const uint8_t* p_archive_service_id;
};
extern const tBTA_BI_CFG* p_bta_bi_cfg;

void BTA_BisGetObjRsp(uint8_t handle, uint8_t op, uint8_t rsp_code, const char* p_name);
void BTA_BisPartialImageRsp(uint8_t handle, uint8_t rsp_code, const char* p_name);

void BTA_BicInit();
void BTA_BicRegister(tBTA_BIC_CBACK p_cback, uint8_t app_id);
void BTA_BicDeRegister(uint8_t handle);
void BTA_BicImagePush(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn);
void BTA_BicPutImage(uint8_t handle, const char* p_path, const tBIP_IMG_DESC* p_desc);
void BTA_BicPutThumbnail(uint8_t handle, const char* p_path, const char* p_img_handle);
// Advanced printing: the referenced-objects server runs for the connection.
void BTA_BicAdvancedPrint(uint8_t handle, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn,
                          tBTA_BIS_CBACK p_bis_cback);
void BTA_BicPrintDpof(uint8_t handle, const char* p_dpof_path);
void BTA_BicImagingCapabilities(uint8_t handle);
// A connection for another service (2 pull, 5 remote camera, 6 remote
// display, or 1 push), and the requests those services take. Gets answer
// with events 9-13; RemoteDisplay and DeleteImage with BTA_BIC_PUT_RSP_EVT.
void BTA_BicOpen(uint8_t handle, uint8_t service, uint8_t sec_mask, const BD_ADDR bd_addr, uint8_t scn);
void BTA_BicGetImagesList(uint8_t handle, uint16_t nb_returned, uint16_t start_offset, uint8_t latest,
                          const tBIP_IMG_HDL_DESC* p_filter);
void BTA_BicGetImageProperties(uint8_t handle, const char* p_img_handle);
void BTA_BicGetImage(uint8_t handle, const char* p_img_handle, const tBIP_IMG_DESC* p_desc, const char* p_path);
void BTA_BicGetLinkedThumbnail(uint8_t handle, const char* p_img_handle, const char* p_path);
void BTA_BicGetMonitoringImage(uint8_t handle, uint8_t store, const char* p_path);
void BTA_BicRemoteDisplay(uint8_t handle, const char* p_img_handle, uint8_t tag);
void BTA_BicDeleteImage(uint8_t handle, const char* p_img_handle);
void BTA_BicGetStatus(uint8_t handle);
void BTA_BicAuthRsp(uint8_t handle, const char* p_password, const char* p_userid);
void BTA_BicAbort(uint8_t handle);
void BTA_BicClose(uint8_t handle);
void BTA_BicFreeXmlData(uint8_t kind, void** pp_rec);
BOOLEAN BTA_BicCheckImageFormat(const tBIP_IMAGING_CAPS* p_caps, const tBTA_BIC_IMAGE* p_image);

// The registered handler; the framework frees the message when it returns TRUE.
BOOLEAN bta_bic_hdl_event(BT_HDR* p_msg);
