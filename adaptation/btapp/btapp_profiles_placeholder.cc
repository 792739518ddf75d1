/*
 * Logs the event code of mail for two application handlers at trace levels above warning, then
 * returns 1 so that the caller frees the buffer.
 */
#include "adaptation/btapp/btapp_profiles_placeholder.h"

#include "runtime/gki/bt_trace.h"

namespace {
int unhandled(const char* who, const BT_HDR* p_msg) {
  if (appl_trace_level > BT_TRACE_LEVEL_WARNING) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_API), "%s: unhandled event x%x", who,
           p_msg->event);
  }
  return 1;
}
}  // namespace


int BTAPP_OpcHandleEvents(BT_HDR* p_msg) { return unhandled(__func__, p_msg); }
int BTAPP_OpsHandleEvents(BT_HDR* p_msg) { return unhandled(__func__, p_msg); }
