// The module's API and call-ins and the host bridge's sends, played and
// recorded for the message access adaptation's tests. Include from one test
// source only (it defines them, in place of the real ones).
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "profiles/mse/bta_mse_api.h"
#include "tests/profiles/mse/mse_fakes.h"

namespace {

// Stands in for the module's API, its call-ins and the bridge's send, so a test can check what the
// adaptation emits. Messages to the framework land in g_sent as raw bytes, while calls into the
// module become text lines in g_calls. No fake calls back, so a test must deliver the follow-up
// events and answers itself. Both lists keep arrival order and grow until a test clears them.
struct Sent {
  uint16_t id;
  std::vector<uint8_t> p;
};
std::vector<Sent> g_sent;
std::vector<std::string> g_calls;
// Any nonzero value makes HVP_IF_CtrlSend fail with it and record nothing.
int g_send_result = 0;
std::mutex g_fake_mu;  // the records above, for tests with two threads

void call(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Tests compare these lines whole, so changing a format string breaks their expectations. Text
// beyond 299 characters is cut.
void call(const char* fmt, ...) {
  char b[300];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  // Taken here, so a caller already holding g_fake_mu would deadlock: the mutex is not recursive.
  std::lock_guard<std::mutex> lk(g_fake_mu);
  g_calls.emplace_back(b);
}

}  // namespace

int HVP_IF_ServerInit() { return 0; }
// Both callbacks are dropped; tests call hvp_if_mse_ctrl_callback directly instead.
int HVP_IF_RegisterSubSystem(int* p_handle, int, tHVPIF_DATA_CBACK*, tHVPIF_CTRL_CBACK*) {
  *p_handle = SUB_MSE;
  return 0;
}
int HVP_IF_CtrlSend(int, int sub, uint16_t id, const uint8_t* p, int len) {
  EXPECT_EQ(sub, SUB_MSE);
  std::lock_guard<std::mutex> lk(g_fake_mu);
  // The bytes are copied, so the record outlives the sender's buffer; a null p gives an empty
  // payload whatever len says.
  if (g_send_result == 0) g_sent.push_back({id, p != nullptr ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>{}});
  return g_send_result;
}

void BTA_MseEnable(tBTA_MSE_CBACK*, uint8_t app_id) { call("enable %u", app_id); }
void BTA_MseStart(uint8_t id, uint8_t sec, const char* name, const char* root, uint8_t type) {
  call("start %u sec=%u name=%s root=%s type=%u", id, sec, name, root, type);
}
void BTA_MseStop(uint8_t id) { call("stop %u", id); }
void BTA_MseMaClose(const BD_ADDR a, uint8_t id) { call("ma_close %u peer=%u", id, a[5]); }
void BTA_MseAccessRsp(uint16_t sess, tBTA_MSE_OPER oper, uint8_t access, const char*) {
  call("access_rsp %u op=%u %u", sess, oper, access);
}
void BTA_MseUpdateInboxRsp(uint16_t sess, uint8_t st) { call("inbox_rsp %u %u", sess, st); }
void BTA_MseSetNotifRegRsp(uint16_t sess, uint8_t st) { call("notif_reg_rsp %u %u", sess, st); }
void BTA_MseSendNotif(uint8_t inst, tBTA_MA_EVT_TYPE type, const tBTA_MA_MSG_HANDLE h, const char* folder,
                      const char* old_folder, tBTA_MA_MSG_TYPE msg_type, const BD_ADDR ex) {
  // Only the handle's last byte is shown, so 0x2A there prints h=42. A null ex prints 99, while an
  // all-zero address prints 0.
  call("send_notif %u type=%u h=%u folder=%s old=%s msg_type=%u ex=%u", inst, type, h[7], folder, old_folder,
       msg_type, ex != nullptr ? ex[0] | ex[5] : 99);
}
// Session ids print in decimal: 0x0105 appears as 261.
uint8_t bta_mse_ci_get_folder_entry(uint16_t sess, tBTA_MA_STATUS st, uint16_t evt) {
  call("ci_fentry %u st=%u evt=%u", sess, st, evt);
  return 1;
}
uint8_t bta_mse_ci_get_msg_list_info(uint16_t sess, tBTA_MA_STATUS st, uint16_t evt) {
  call("ci_info %u st=%u evt=%u", sess, st, evt);
  return 1;
}
uint8_t bta_mse_ci_get_msg_list_entry(uint16_t sess, tBTA_MA_STATUS st, uint16_t evt) {
  call("ci_entry %u st=%u evt=%u", sess, st, evt);
  return 1;
}
uint8_t bta_mse_ci_set_msg_delete_status(uint16_t sess, tBTA_MA_STATUS st, uint16_t evt) {
  call("ci_delete %u st=%u evt=%u", sess, st, evt);
  return 1;
}
// A 100-byte file read into a 64-byte buffer shows as n=64 last=0, then n=36 last=1.
uint8_t bta_mse_ci_get_msg(uint16_t sess, tBTA_MA_STATUS st, uint16_t filled, uint8_t last, uint8_t frac,
                           uint16_t evt) {
  call("ci_get %u st=%u n=%u last=%u frac=%u evt=%u", sess, st, filled, last, frac, evt);
  return 1;
}
// h is read unconditionally, so failed pushes need a handle too.
uint8_t bta_mse_ci_push_msg(uint16_t sess, tBTA_MA_STATUS st, BOOLEAN last, const tBTA_MA_MSG_HANDLE h,
                            uint16_t evt) {
  call("ci_push %u st=%u last=%u h=%u evt=%u", sess, st, last ? 1 : 0, h[7], evt);
  return 1;
}

