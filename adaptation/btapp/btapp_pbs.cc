/*
 * Links the phone book access server module with the framework, over the PBS sub-system of the
 * host bridge. Control messages enter at btapp_pbs_on_rx_ctrl, which enables or disables the
 * server and passes on the framework's answers; module events enter at btui_pbs_cback and leave as
 * bridge messages through send. Authentication and access events wait for an answer message from
 * the framework, except for access requests that can't be presented to it, which are refused here.
 * btapp_pbs_init has to register the sub-system first, as that supplies the handle used for
 * sending.
 */
#include "adaptation/btapp/btapp_pbs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "adaptation/bta_co/bta_pbs_co.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "adaptation/hvp-if/common/hvpif_msg.h"
#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"
#include "platform/properties.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/byte_io.h"

// Its state is 0 when disabled, 1 when the server runs without a connection and 2 while a client
// is connected.
tBTUI_PBS_CB btui_pbs_cb;
// It is -1 until registration, and each control message received replaces it with the handle it
// came in on.
std::atomic<int> hvp_if_pbs_handle{-1};

namespace {

constexpr const char* kTag = "BTAPP_PBS:";
constexpr tBT_TRACE_TYPE kDebug = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG);
constexpr tBT_TRACE_TYPE kEvent = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_EVENT);
constexpr tBT_TRACE_TYPE kWarn = bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_WARNING);

// Events without content pass a null pointer with length 0.
void send(uint16_t id, const uint8_t* p, uint16_t len) {
  HVP_IF_CtrlSend(hvp_if_pbs_handle.load(), SUB_PBS, id, p, len);
}

// Reads at most max bytes, so a field without a NUL can be passed. At four output characters a
// byte, the 294 bytes of a path that are logged need 1176 plus the NUL, which fits in the buffer.
std::string escaped(const char* s, size_t max) {
  char out[1200];
  hvp_log_escape(s, strnlen(s, max), out, sizeof out);
  return out;
}

const char* oper_text(tBTA_PBS_OPER op) {
  switch (op) {
    case BTA_PBS_OPER_PULL_PB: return "PBS: Pull PB ";
    case BTA_PBS_OPER_SET_PB: return "PBS: Set Path ";
    case BTA_PBS_OPER_PULL_VCARD_LIST: return "PBS: Pull Vcard List ";
    case BTA_PBS_OPER_PULL_VCARD_ENTRY: return "PBS: Pull Vcard Entry ";
    default: return "PBS: ";
  }
}

}  // namespace

void btapp_pbs_password(char out[BTA_PBS_PASSWORD_LEN + 1]) {
  char value[PROP_VALUE_MAX] = "";
  property_get(BTAPP_PBS_PASSWORD_PROP, value, "");
  // Only a value of exactly four decimal digits is taken: "0042" passes, while "42" and "12a4"
  // fall back to the default. An unset property reads as an empty text and falls back too.
  bool ok = std::strlen(value) == 4;
  for (int i = 0; ok && i < 4; i++) ok = value[i] >= '0' && value[i] <= '9';
  std::memcpy(out, ok ? value : BTAPP_PBS_DEFAULT_PASSWORD, 4);
  out[4] = '\0';
}

// Registers the receive callback and does nothing with the server itself, which starts when the
// framework sends HVPIF_PBS_ENABLE.
void btapp_pbs_init() {
  const int rc = HVP_IF_ServerInit();
  LogMsg(kDebug, "%s IFS init result = %d", "btapp_pbs_init", rc);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "%s IFS init result = %d", "btapp_pbs_init", rc);
  int h = -1;
  const int r = HVP_IF_RegisterSubSystem(&h, SUB_PBS, nullptr, btapp_pbs_on_rx_ctrl);
  hvp_if_pbs_handle = h;
  LogMsg(kDebug, "HVP_IF_RegisterSubSystem result = %d hvp_if_pbs_handle = %d", r, h);
  hvp_log_print(HVP_LOG_DEBUG, kTag, "HVP_IF_RegisterSubSystem result = %d hvp_if_pbs_handle = %d", r, h);
}

void btapp_pbs_disable() {
  BTA_PbsDisable();
  btui_pbs_cb.state = 0;
}

void btapp_pbs_on_rx_ctrl(int handle, uint16_t msg_id, const uint8_t* p_params, uint16_t len) {
  hvp_if_pbs_handle = handle;
  hvp::ByteReader r(p_params, len);
  switch (msg_id) {
    case HVPIF_PBS_ENABLE:
      btapp_pbs_on_rx_enable();
      break;
    case HVPIF_PBS_DISABLE:
      LogMsg(kDebug, "%s HVPIF_PBS_DISABLE", "btapp_pbs_on_rx_ctrl");
      btapp_pbs_disable();
      LogMsg(kDebug, "#### Finish btapp_pbs_disable() ####");
      break;
    case HVPIF_PBS_AUTH_RSP: {
      // The framework's answer to the client's challenge; the password
      // setting only when the framework asks for it.
      char password[BTA_PBS_PASSWORD_LEN + 1] = {};
      char userid[BTA_PBS_USERID_LEN + 1] = {};
      // Both texts travel in fields of fixed width with a length byte before them. The whole field
      // is read whatever the length says, so the next length and the closing flag are found at
      // their places.
      uint8_t plen = r.u8();
      const auto pv = r.view(BTA_PBS_PASSWORD_LEN);
      uint8_t ulen = r.u8();
      const auto uv = r.view(BTA_PBS_USERID_LEN);
      const uint8_t use_setting = r.u8();
      // One test after all the reads covers every field, and it must come before the copies: a
      // record that is too short is dropped.
      if (!r.ok()) break;
      // The length bytes come from the message and may exceed the fields. Cutting them keeps the
      // copies inside the buffers, whose extra zeroed byte ends the text.
      if (plen > BTA_PBS_PASSWORD_LEN) plen = BTA_PBS_PASSWORD_LEN;
      if (ulen > BTA_PBS_USERID_LEN) ulen = BTA_PBS_USERID_LEN;
      std::memcpy(password, pv.data(), plen);
      std::memcpy(userid, uv.data(), ulen);
      // The setting writes four digits and a NUL over the start of the buffer, so nothing of a
      // longer password from the message stays in use.
      if (use_setting == 1) btapp_pbs_password(password);
      // An empty user id is passed as null, meaning that none was given.
      BTA_PbsAuthRsp(password, userid[0] != '\0' ? userid : nullptr);
      break;
    }
    case HVPIF_PBS_ACCESS_RSP: {
      const uint8_t oper = r.u8();
      const uint8_t answer = r.u8();
      if (!r.ok()) break;
      std::string path;
      // The path is optional: a message that ends at or before its offset gives an empty one.
      // Otherwise the scan stops at a NUL, the message's end or the field's width, whichever comes
      // first.
      if (len > HVPIF_PBS_PATH_OFFSET) {
        const char* p = reinterpret_cast<const char*>(p_params + HVPIF_PBS_PATH_OFFSET);
        const size_t n = len - HVPIF_PBS_PATH_OFFSET;
        path.assign(p, strnlen(p, n < HVPIF_PBS_PATH_LEN ? n : HVPIF_PBS_PATH_LEN));
      }
      hvp_log_print(HVP_LOG_DEBUG, kTag, "#### %s op_code = %d access = %d file name %s ####\n",
                    "btapp_pbs_on_rx_ctrl", oper, answer, escaped(path.c_str(), HVPIF_PBS_PATH_LEN).c_str());
      const tBTA_PBS_ACCESS_TYPE access =
          answer == 0 ? BTA_PBS_ACCESS_FORBID : BTA_PBS_ACCESS_ALLOW;  // 1 - answer for 0 and 1, allow above
      BTA_PbsAccessRsp(oper, access, path.c_str());
      break;
    }
    default:
      LogMsg(kDebug, "%s unknow command %d", "btapp_pbs_on_rx_ctrl", msg_id);
      break;
  }
}

// Sets the contacts database before enabling, so the path is in place when the first request
// comes. The outcome of the enabling arrives later as BTA_PBS_ENABLE_EVT.
void btapp_pbs_on_rx_enable() {
  LogMsg(kDebug, "btapp_pbs_on_rx_enable");
  btui_pbs_cb.access_flag = 0;
  bta_pbs_co_set_db_path(ksn_appl_cfg.contacts_db);
  BTA_PbsEnable(1, "Phonebook Access PSE", "", FALSE, 5, reinterpret_cast<const uint8_t*>("guest"), btui_pbs_cback,
                BTAPP_PBS_APP_ID);
  LogMsg(kEvent, "PBS SERVER enabled with Root Path [%s]", "");
}

void btui_pbs_cback(tBTA_PBS_EVT event, tBTA_PBS* p_data) {
  LogMsg(kEvent, "btui_pbs_cback : events %d received ...", event);
  switch (event) {
    case BTA_PBS_ENABLE_EVT: {
      // The framework hears whether the server really started.
      const uint8_t status = p_data != nullptr ? p_data->enable.status : 1;
      LogMsg(kEvent, "PBS : Server Enabled...");
      if (status == 0) btui_pbs_cb.state = 1;
      send(HVPIF_PBS_ENABLE_EVT, &status, 1);
      break;
    }
    case BTA_PBS_OPEN_EVT: {
      btui_pbs_cb.state = 2;
      send(HVPIF_PBS_OPEN_EVT, nullptr, 0);
      const uint8_t* a = p_data->open.bd_addr;
      char addr[18];
      std::snprintf(addr, sizeof addr, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", a[0], a[1], a[2], a[3], a[4], a[5]);
      LogMsg(kEvent, "PBS: Connection Opened, peer BD %s", addr);
      break;
    }
    case BTA_PBS_CLOSE_EVT:
      // Only an open connection falls back to 1. A close that arrives after btapp_pbs_disable
      // leaves the state at 0, where it would otherwise look enabled again.
      if (btui_pbs_cb.state == 2) btui_pbs_cb.state = 1;
      send(HVPIF_PBS_CLOSE_EVT, nullptr, 0);
      LogMsg(kEvent, "PBS: Connection Closed...");
      break;
    case BTA_PBS_AUTH_EVT: {
      // The challenge goes to the framework, which answers it.
      const tBTA_PBS_AUTH& a = p_data->auth;
      // A missing user id, or one too long for the record, is treated as none: the length becomes
      // 0 and the field stays zero.
      const uint8_t n = a.p_userid != nullptr && a.userid_len <= BTA_PBS_USERID_LEN ? a.userid_len : 0;
      if (n != 0) {
        char user[BTA_PBS_USERID_LEN * 4 + 1];
        hvp_log_escape(reinterpret_cast<const char*>(a.p_userid), n, user, sizeof user);
        LogMsg(kEvent, "PBS: Authentication Processed for User ID [%s]...", user);
      } else {
        LogMsg(kEvent, "PBS: Authentication Processed without client user id...");
      }
      if (a.userid_required) LogMsg(kEvent, "               *** Client Requests User ID ***");
      uint8_t rec[HVPIF_PBS_AUTH_EVT_LEN] = {};
      rec[0] = a.userid_required ? 1 : 0;
      rec[1] = n;
      if (n != 0) std::memcpy(rec + 2, a.p_userid, n);
      send(HVPIF_PBS_AUTH_EVT, rec, sizeof rec);
      break;
    }
    case BTA_PBS_ACCESS_EVT: {
      const tBTA_PBS_ACCESS& acc = p_data->access;
      // The module may give no name, and an empty text stands in for it from here on.
      const char* path = acc.p_name != nullptr ? acc.p_name : "";
      LogMsg(kEvent, "  Name [%s], Device [%s]", escaped(path, 294).c_str(),
             escaped(acc.dev_name, sizeof acc.dev_name).c_str());
      const size_t plen = std::strlen(path);
      if (plen > HVPIF_PBS_PATH_LEN) {
        // The framework could not see what it would allow.
        LogMsg(kWarn, "PBS: path too long for the access record, refused");
        BTA_PbsAccessRsp(acc.oper, BTA_PBS_ACCESS_FORBID, "");
        break;
      }
      // The zeroed memory supplies the NULs and the padding, so the texts below are copied without
      // their terminators.
      auto* rec = static_cast<uint8_t*>(std::calloc(1, HVPIF_PBS_ACCESS_LEN));
      if (rec == nullptr) {
        hvp_log_print(HVP_LOG_ERROR, kTag, "Can not allocate memory for hvp_params\n");
        // The client must get an answer even when the framework can't be asked, so the request is
        // refused.
        BTA_PbsAccessRsp(acc.oper, BTA_PBS_ACCESS_FORBID, "");
        break;
      }
      const uint8_t* a = acc.bd_addr;
      char addr[21] = {};
      std::snprintf(addr, sizeof addr, "%2.2X:%2.2X:%2.2X:%2.2X:%2.2X:%2.2X", a[0], a[1], a[2], a[3], a[4], a[5]);
      const size_t nlen = strnlen(acc.dev_name, sizeof acc.dev_name);
      rec[0] = acc.oper;
      rec[1] = 0;
      std::memcpy(rec + HVPIF_PBS_ADDR_OFFSET, addr, std::strlen(addr));
      std::memcpy(rec + HVPIF_PBS_NAME_OFFSET, acc.dev_name, nlen <= 32 ? nlen : 31);
      std::memcpy(rec + HVPIF_PBS_PATH_OFFSET, path, plen);
      LogMsg(kDebug, " %s Send ACCESS_RSP  %d \n", "btui_pbs_cback", btui_pbs_cb.access_flag);
      hvp_log_print(HVP_LOG_DEBUG, kTag, "#### PBS Access %s %s %s %d ####\n", escaped(path, 294).c_str(), addr,
                    escaped(acc.dev_name, sizeof acc.dev_name).c_str(), acc.oper);
      // The module's request stays open until the framework replies with HVPIF_PBS_ACCESS_RSP.
      send(HVPIF_PBS_ACCESS_EVT, rec, HVPIF_PBS_ACCESS_LEN);
      std::free(rec);
      break;
    }
    // A finished operation is only logged; the framework gets no message for it.
    case BTA_PBS_OPER_CMPL_EVT: {
      const tBTA_PBS_OBJECT& o = p_data->obj;
      LogMsg(kEvent, "%s%s%.400s", oper_text(o.operation), o.status == 0 ? "Successed for:" : "Failed for:",
             escaped(o.p_name != nullptr ? o.p_name : "", 400).c_str());
      break;
    }
    default:
      LogMsg(kEvent, "PBS: Unknown Event (0x%02x)...", event);
      break;
  }
}
