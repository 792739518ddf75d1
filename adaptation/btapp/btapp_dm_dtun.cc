#include "adaptation/btapp/btapp_dm_dtun.h"

#include "adaptation/btapp/btapp_av.h"
#include "adaptation/btapp/btapp_dm.h"
#include "adaptation/btapp/btapp_op.h"
#include "runtime/gki/bt_trace.h"

// Entry n - 1 serves method n. Every device-management method goes to the
// application task, which owns the adaptation's state; the minimum is the
// parameter bytes the handler reads. The A/V methods hand their work to the
// protocol task.
const tDTUN_METHOD_ENTRY dtun_method_tbl[DTUN_METHOD_COUNT] = {
    {btapp_dm_post_method, 0},   // 1 GET_LOCAL_INFO
    {btapp_dm_post_method, 0},   // 2 START_DISCOVERY
    {btapp_dm_post_method, 0},   // 3 CANCEL_DISCOVERY
    {btapp_dm_post_method, 24},  // 4 GET_REMOTE_SERVICE_CHANNEL: kind, UUID (16), peer
    {btapp_dm_post_method, 6},   // 5 GET_REMOTE_SERVICES: peer
    {btapp_dm_post_method, 6},   // 6 GET_ALL_REMOTE_SERVICES: peer
    {btapp_dm_post_method, 9},   // 7 CREATE_BONDING: peer, unused, class (low 16 bits at least)
    {btapp_dm_post_method, 9},   // 8 REMOVE_BONDING: as 7
    {btapp_dm_post_method, 23},  // 9 PIN_REPLY: peer, length, PIN (16)
    {btapp_dm_post_method, 6},   // 10 PIN_NEG_REPLY: peer
    {btapp_dm_post_method, 8},   // 11 AUTHORIZE_RSP: peer, service, response
    {btapp_dm_post_method, 1},   // 12 SET_MODE: mode
    {btapp_dm_post_method, 1},   // 13 SET_NAME: name, NUL-terminated
    {btapp_dm_post_method, 6},   // 14 RESOLVE_NAME: peer
    {btapp_dm_post_method, 23},  // 15 ADD_DEV: peer, key (16), key type
    {btapp_dm_post_method, 7},   // 16 SSP_CONFIRM_REPLY: peer, accept
    {btapp_dm_post_method, 6},   // 17 DISC_RMT_DEV: peer
    {btapp_dm_post_method, 22},  // 18 ADD_SDP_REC: channel, key, UUID (16), name
    {btapp_dm_post_method, 4},   // 19 DEL_SDP_REC: handle
    {btapp_dm_post_method, 4},   // 20 SET_TESTMODE: mode
    {btapp_dm_post_method, 6},   // 21 FETCH_REMOTE_DI_INFO: peer
    {btapp_dm_post_method, 7},   // 22 BLOCK_DEV: peer, block
    {btapp_dm_post_method, 0},   // 23 READ_LOCAL_OOB_DATA
    {btapp_am_AvOpen, 6},        // 24 AM_AV_OPEN: peer
    {btapp_am_AvDisc, 6},        // 25 AM_AV_DISC: peer
    {btapp_am_AvStartStop, 4},   // 26 AM_AV_STARTSTOP: command
    {btapp_opc_enable, 0},       // 27 OPC_ENABLE
    {btapp_opc_close, 0},        // 28 OPC_CLOSE
    {btapp_ops_close, 0},        // 29 OPS_CLOSE
    {btapp_opc_push_object, 7},  // 30 OPC_PUSH_OBJECT: peer, path
    {btapp_opc_pull_vcard, 6},   // 31 OPC_PULL_VCARD: peer
    {btapp_opc_exch_vcard, 6},   // 32 OPC_EXCH_VCARD: peer
    {btapp_op_grant_access, 3},  // 33 OP_GRANT_ACCESS: operation, access, path
    {btapp_op_set_owner_vcard, 1},      // 34 OP_SET_OWNER_VCARD: path or name
    {btapp_op_set_exchange_folder, 1},  // 35 OP_SET_EXCHANGE_FOLDER: folder
    {btapp_op_create_vcard, 51},  // 36 OP_CREATE_VCARD: reference char[50], target path
    {btapp_op_store_vcard, 515},  // 37 OP_STORE_VCARD: path char[513], policy u16
    {btapp_dm_post_method, 0},   // 38 SDP_ADD_RECORD: attribute entries
    {btapp_dm_post_method, 4},   // 39 SDP_REMOVE_RECORD: handle
};

void btapp_dm_dtun_start() {
  if (appl_trace_level > 3) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG), "Starting DTUN [DM] Interface");
  }
  dtun_server_register_interface(0, dtun_method_tbl);
  dtun_server_start();
}

void btapp_dm_dtun_stop() {
  if (appl_trace_level > 3) {
    LogMsg(bt_trace_type(TRACE_LAYER_NONE, TRACE_ORG_APPL, TRACE_TYPE_DEBUG), "Stopping DTUN [DM] Interface");
  }
  dtun_server_stop();
}
