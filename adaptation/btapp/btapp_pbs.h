// The phonebook access server adaptation: sub-system PBS of the host bridge.
// The framework enables the server, decides every access request and answers
// the client's authentication challenges.
#pragma once

#include <atomic>
#include <cstdint>

#include "profiles/pbs/bta_pbs_api.h"
#include "runtime/gki/bt_types.h"

enum : uint16_t {
  HVPIF_PBS_ENABLE = 0x113D,
  HVPIF_PBS_DISABLE = 0x113E,
  HVPIF_PBS_AUTH_RSP = 0x113F,
  HVPIF_PBS_ACCESS_RSP = 0x1140,
  HVPIF_PBS_ENABLE_EVT = 0x11C2,
  HVPIF_PBS_OPEN_EVT = 0x11C3,
  HVPIF_PBS_CLOSE_EVT = 0x11C4,
  HVPIF_PBS_AUTH_EVT = 0x11C5,
  HVPIF_PBS_ACCESS_EVT = 0x11C6,
  HVPIF_PBS_OPER_CMPL_EVT = 0x11C7,
};

// Layouts. The access record: operation, answer, address text (20 bytes),
// device name (248), path (256). The enable event: 0 started, 1 failed. The
// authentication event: user-id-required, the user id's length and 30 bytes;
// its answer: the password's length, 16 password bytes, the user id's length,
// 30 user id bytes, and 1 to answer with the phonebook password setting.
constexpr uint16_t HVPIF_PBS_ACCESS_LEN = 526;
constexpr uint16_t HVPIF_PBS_ADDR_OFFSET = 2;
constexpr uint16_t HVPIF_PBS_NAME_OFFSET = 22;
constexpr uint16_t HVPIF_PBS_PATH_OFFSET = 270;
constexpr uint16_t HVPIF_PBS_PATH_LEN = 256;
constexpr uint16_t HVPIF_PBS_AUTH_EVT_LEN = 32;
constexpr uint16_t HVPIF_PBS_AUTH_RSP_LEN = 49;

constexpr const char* BTAPP_PBS_PASSWORD_PROP = "service.qlmr.bt.PBS_PASSWORD";
constexpr const char* BTAPP_PBS_DEFAULT_PASSWORD = "5817";
constexpr uint8_t BTAPP_PBS_APP_ID = 18;

struct tBTUI_PBS_CB {
  std::atomic<uint8_t> state{0};  // 0 disabled, 1 enabled, 2 a client is connected
  uint8_t access_flag = 0;
};
extern tBTUI_PBS_CB btui_pbs_cb;
extern std::atomic<int> hvp_if_pbs_handle;

void btapp_pbs_init();
void btapp_pbs_disable();
void btapp_pbs_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
void btapp_pbs_on_rx_enable();
void btui_pbs_cback(tBTA_PBS_EVT event, tBTA_PBS* p_data);
// The phonebook password setting: four digits, the default when unset or malformed.
void btapp_pbs_password(char out[BTA_PBS_PASSWORD_LEN + 1]);
