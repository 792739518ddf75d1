// The file transfer server adaptation: sub-system FTPS of the host bridge.
// The framework enables the server, decides every access request and
// answers the client's authentication challenges.
#pragma once

#include <atomic>
#include <cstdint>

#include "profiles/ft/bta_ft_api.h"
#include "runtime/gki/bt_types.h"

enum : uint16_t {
  HVPIF_FTPS_ENABLE = 4419,
  HVPIF_FTPS_DISABLE = 4420,
  HVPIF_FTPS_CLOSE = 4421,
  HVPIF_FTPS_AUTH_RSP = 4422,
  HVPIF_FTPS_ACCESS_RSP = 4423,
  HVPIF_FTPS_ENABLE_EVT = 4554,
  HVPIF_FTPS_DISABLE_EVT = 4555,
  HVPIF_FTPS_OPEN_EVT = 4556,
  HVPIF_FTPS_CLOSE_EVT = 4557,
  HVPIF_FTPS_AUTH_EVT = 4558,
  HVPIF_FTPS_ACCESS_EVT = 4559,
  HVPIF_FTPS_FILE_TRANSFER_IN_PRGS_CMPL_EVT = 4560,
  HVPIF_FTPS_OPER_PUT_CMPL_EVT = 4561,
  HVPIF_FTPS_OPER_GET_CMPL_EVT = 4562,
  HVPIF_FTPS_OPER_DEL_CMPL_EVT = 4563,
};

// Layouts: the access event and response carry the path from this offset;
// completions are a fixed 552 bytes. The authentication event is the
// user-id-required flag, the realm length and 30 realm bytes; its answer the
// password length, 16 password bytes, the user id length and 30 user id bytes.
constexpr uint16_t HVPIF_FTPS_PATH_OFFSET = 44;
constexpr uint16_t HVPIF_FTPS_CMPL_LEN = 552;
constexpr uint16_t HVPIF_FTPS_AUTH_EVT_LEN = 32;
constexpr uint16_t HVPIF_FTPS_AUTH_RSP_LEN = 48;

constexpr const char* BTAPP_FTS_ROOT_PROP = "service.qlmr.bt.FTS_ROOT_FOLDER";
// "1" switches on the server's reliable sessions (one suspended session
// kept); anything else, or unset, leaves them off.
constexpr const char* BTAPP_FTS_RELIABLE_PROP = "service.qlmr.bt.FTS_RELIABLE";
constexpr uint8_t BTAPP_FTS_APP_ID = 4;

struct tBTUI_FTS_CFG {
  char service_name[BTA_FTS_SERVICE_NAME_LEN + 1];
  uint8_t sec_mask;
  uint8_t auth_enabled;
  uint8_t realm_len;
  uint8_t realm[BTA_FTS_REALM_LEN];
  char password[BTA_FTS_PASSWORD_LEN + 1];  // no built-in value
  char userid[BTA_FTS_USERID_LEN + 1];      // used when the framework gives none
  uint32_t spare[2];
};
extern tBTUI_FTS_CFG btui_fts_cfg;

struct tBTUI_FTS_CB {
  uint32_t bytes;
  uint32_t ref_ticks;
  uint32_t ref_bytes;
  uint8_t state;
};
extern tBTUI_FTS_CB btui_fts_cb;
extern std::atomic<int> hvp_if_fts_handle;

void btapp_fts_init();
void btapp_fts_disable();
void btapp_fts_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btapp_fts_on_rx_enable();
void btui_fts_cback(tBTA_FTS_EVT event, tBTA_FTS* p_data);
int BTAPP_FtsHandleEvents(BT_HDR* p_msg);  // 0x0208
