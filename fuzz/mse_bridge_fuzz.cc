// The message access adaptation's bridge commands on arbitrary bytes, from a
// framework that lies: each input is a series of {id low byte, length,
// bytes} commands of sub-system MSE, given while a session has every kind
// of question outstanding. The module's API and call-ins are played here; a
// call-in is posted at most once per question, and the records outside the
// module's own stay untouched.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/btapp_mse.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/common/hvpif_mse.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "runtime/gki/gki.h"

namespace {
int g_answers = 0;
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

int HVP_IF_ServerInit() { return 0; }
int HVP_IF_RegisterSubSystem(int* p_handle, int, tHVPIF_DATA_CBACK*, tHVPIF_CTRL_CBACK*) {
  *p_handle = SUB_MSE;
  return 0;
}
int HVP_IF_CtrlSend(int, int, uint16_t, const uint8_t*, int len) {
  check(len >= 0 && len <= 4110);
  return 0;
}
void BTA_MseEnable(tBTA_MSE_CBACK*, uint8_t) {}
void BTA_MseStart(uint8_t, uint8_t, const char* name, const char* root, uint8_t) {
  check(std::strlen(name) < 50 && std::strlen(root) < 512);
}
void BTA_MseStop(uint8_t) {}
void BTA_MseMaClose(const BD_ADDR, uint8_t) {}
void BTA_MseAccessRsp(uint16_t, tBTA_MSE_OPER, uint8_t, const char*) {}
void BTA_MseUpdateInboxRsp(uint16_t, uint8_t) {}
void BTA_MseSetNotifRegRsp(uint16_t, uint8_t) {}
void BTA_MseSendNotif(uint8_t, tBTA_MA_EVT_TYPE, const tBTA_MA_MSG_HANDLE, const char* folder, const char* old,
                      tBTA_MA_MSG_TYPE, const BD_ADDR) {
  check(std::strlen(folder) < 512 && std::strlen(old) < 512);
}
uint8_t bta_mse_ci_get_folder_entry(uint16_t, tBTA_MA_STATUS, uint16_t) { return static_cast<uint8_t>(++g_answers); }
uint8_t bta_mse_ci_get_msg_list_info(uint16_t, tBTA_MA_STATUS, uint16_t) { return static_cast<uint8_t>(++g_answers); }
uint8_t bta_mse_ci_get_msg_list_entry(uint16_t, tBTA_MA_STATUS, uint16_t) { return static_cast<uint8_t>(++g_answers); }
uint8_t bta_mse_ci_set_msg_delete_status(uint16_t, tBTA_MA_STATUS, uint16_t) {
  return static_cast<uint8_t>(++g_answers);
}
uint8_t bta_mse_ci_get_msg(uint16_t, tBTA_MA_STATUS, uint16_t, uint8_t, uint8_t, uint16_t) {
  return static_cast<uint8_t>(++g_answers);
}
uint8_t bta_mse_ci_push_msg(uint16_t, tBTA_MA_STATUS, BOOLEAN, const tBTA_MA_MSG_HANDLE, uint16_t) {
  return static_cast<uint8_t>(++g_answers);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    setenv("HVPD_ROOT", "/tmp/hvpd-mse-bridge-fuzz", 1);
    GKI_init();
    return true;
  }();
  (void)once;
  btapp_mse_init();
  constexpr uint16_t kSess = 0x0105;
  tBTA_MSE e{};
  e.ma_open = {1, kSess, "fuzz", {0, 0, 0, 0, 0, 1}};
  btapp_mse_callback(BTA_MSE_MA_OPEN_EVT, &e);
  // Every question outstanding, on records guarded on both sides.
  struct Guarded {
    uint8_t before[16];
    tBTA_MSE_CO_FOLDER_ENTRY fe;
    char name[300];
    tBTA_MSE_MSG_LIST_INFO info;
    tBTA_MSE_MSG_LISTING_ENTRY le;
    uint8_t buf[64];
    uint8_t after[16];
  } g{};
  std::memset(g.before, 0x5A, sizeof g.before);
  std::memset(g.after, 0x5A, sizeof g.after);
  g.fe.p_name = g.name;
  tBTA_MSE_GET_MSG_PARAM gp{0, {}, 1, 2};
  tBTA_MA_MSG_HANDLE h{};
  g_answers = 0;
  bta_mse_co_funcs.get_folder_entry(kSess, "telecom/msg", TRUE, &g.fe, 1, 0);
  bta_mse_co_funcs.get_msg_list_info(kSess, "inbox", nullptr, &g.info, 2, 0);
  bta_mse_co_funcs.get_msg_list_entry(kSess, "inbox", nullptr, TRUE, &g.le, 3, 0);
  bta_mse_co_funcs.get_msg(kSess, &gp, TRUE, sizeof g.buf, g.buf, 4, 0);
  bta_mse_co_funcs.set_msg_delete_status(kSess, h, 1, 5, 0);
  size_t at = 0;
  while (at + 3 <= size) {
    const uint16_t id = static_cast<uint16_t>(HVPIF_MSE_START + data[at] % 16);
    size_t len = static_cast<size_t>(data[at + 1]) << 8 | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    hvp_if_mse_ctrl_callback(SUB_MSE, id, len != 0 ? data + at : nullptr, static_cast<uint16_t>(len));
    at += len;
  }
  // Five questions: at most five answers; nothing written past the records.
  check(g_answers <= 5);
  for (uint8_t b : g.before) check(b == 0x5A);
  for (uint8_t b : g.after) check(b == 0x5A);
  check(strnlen(g.name, sizeof g.name) < sizeof g.name);
  e.ma_close = {0, kSess, 1};
  btapp_mse_callback(BTA_MSE_MA_CLOSE_EVT, &e);
  return 0;
}
