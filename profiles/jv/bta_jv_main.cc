// The generic socket API's control block, request dispatch and shared helpers.
#include <cstring>

#include "devmgr/btm_api.h"
#include "profiles/jv/bta_jv_co.h"
#include "profiles/jv/bta_jv_int.h"

// Each request message carries an event number whose sub-event part picks an action from a fixed
// table, and the actions work on the single control block defined here. The shared helpers hand
// out security ids from that block, turn an RFCOMM session handle into its block and port entry,
// and decide whether a PSM may be taken. The call-out table is reached through an atomic pointer
// that is never null, so it can be replaced while the module runs.
tBTA_JV_CB bta_jv_cb;

const char* const jv_evt[BTA_JV_NUM_EVT_NAMES] = {
    "BTA_JV_ENABLE_EVT",
    "BTA_JV_SET_DISCOVER_EVT",
    "BTA_JV_LOCAL_ADDR_EVT",
    "BTA_JV_LOCAL_NAME_EVT",
    "BTA_JV_REMOTE_NAME_EVT",
    "BTA_JV_SET_ENCRYPTION_EVT",
    "BTA_JV_GET_SCN_EVT",
    "BTA_JV_GET_PSM_EVT",
    "BTA_JV_DISCOVERY_COMP_EVT",
    "BTA_JV_SERVICES_LEN_EVT",
    "BTA_JV_SERVICE_SEL_EVT",
    "BTA_JV_CREATE_RECORD_EVT",
    "BTA_JV_UPDATE_RECORD_EVT",
    "BTA_JV_ADD_ATTR_EVT",
    "BTA_JV_DELETE_ATTR_EVT",
    "BTA_JV_CANCEL_DISCVRY_EVT",
    "BTA_JV_L2CAP_OPEN_EVT",
    "BTA_JV_L2CAP_CLOSE_EVT",
    "BTA_JV_L2CAP_START_EVT",
    "BTA_JV_L2CAP_CL_INIT_EVT",
    "BTA_JV_L2CAP_DATA_IND_EVT",
    "BTA_JV_L2CAP_CONG_EVT",
    "BTA_JV_L2CAP_READ_EVT",
    "BTA_JV_L2CAP_RECEIVE_EVT",
    "BTA_JV_L2CAP_WRITE_EVT",
    "BTA_JV_RFCOMM_OPEN_EVT",
    "BTA_JV_RFCOMM_CLOSE_EVT",
    "BTA_JV_RFCOMM_START_EVT",
    "BTA_JV_RFCOMM_CL_INIT_EVT",
    "BTA_JV_RFCOMM_DATA_IND_EVT",
    "BTA_JV_RFCOMM_CONG_EVT",
    "BTA_JV_RFCOMM_READ_EVT",
    "BTA_JV_RFCOMM_WRITE_EVT",
    "BTA_JV_MAX_EVT",
};

namespace {
using tBTA_JV_ACTION = void (*)(tBTA_JV_MSG* p_data);
// Position is the only link to the request enum: event 0x1A17 gives index 23, bta_jv_l2cap_read. A
// new request needs its action at the same place here.
constexpr tBTA_JV_ACTION bta_jv_action[BTA_JV_NUM_ACTIONS] = {
    bta_jv_enable,                  // 0
    bta_jv_disable,                 // 1
    bta_jv_set_discoverability,     // 2
    bta_jv_get_local_device_addr,   // 3
    bta_jv_get_local_device_name,   // 4
    bta_jv_get_remote_device_name,  // 5
    bta_jv_set_service_class,       // 6
    bta_jv_set_encryption,          // 7
    bta_jv_get_scn,                 // 8
    bta_jv_free_scn,                // 9
    bta_jv_start_discovery,         // 10
    bta_jv_cancel_discovery,        // 11
    bta_jv_get_services_length,     // 12
    bta_jv_service_select,          // 13
    bta_jv_create_record,           // 14
    bta_jv_update_record,           // 15
    bta_jv_add_attribute,           // 16
    bta_jv_delete_attribute,        // 17
    bta_jv_delete_record,           // 18
    bta_jv_l2cap_connect,           // 19
    bta_jv_l2cap_close,             // 20
    bta_jv_l2cap_start_server,      // 21
    bta_jv_l2cap_stop_server,       // 22
    bta_jv_l2cap_read,              // 23
    bta_jv_l2cap_write,             // 24
    bta_jv_rfcomm_connect,          // 25
    bta_jv_rfcomm_close,            // 26
    bta_jv_rfcomm_start_server,     // 27
    bta_jv_rfcomm_stop_server,      // 28
    bta_jv_rfcomm_read,             // 29
    bta_jv_rfcomm_write,            // 30
};
// Stops the build when the enum's count changes, since a table with too few entries would still
// compile, with null pointers at its end.
static_assert(BTA_JV_NUM_ACTIONS == 31);
}  // namespace

BOOLEAN bta_jv_sm_execute(BT_HDR* p_msg) {
  const uint16_t n = p_msg->event & BT_SUB_EVT_MASK;
  if (n >= BTA_JV_NUM_ACTIONS) {
    // Nobody else keeps a request of this module: the framework frees it.
    BTA_JV_ERROR_TRACE("bta_jv_sm_execute: unknown request 0x%x", p_msg->event);
    return TRUE;
  }
  // The cast works because every request struct starts with its BT_HDR; the action then reads the
  // union member that belongs to its event.
  bta_jv_action[n](reinterpret_cast<tBTA_JV_MSG*>(p_msg));
  return TRUE;
}

const tBTA_SYS_REG bta_jv_reg = {bta_jv_sm_execute, nullptr};

// ---- Security ids ----

uint8_t bta_jv_alloc_sec_id() {
  // The lowest free slot wins: with slots 0 and 1 taken, the caller gets 54.
  for (int i = 0; i < BTA_JV_NUM_SERVICE_ID; i++) {
    if (bta_jv_cb.sec_id[i] == 0) {
      bta_jv_cb.sec_id[i] = static_cast<uint8_t>(BTA_JV_FIRST_SERVICE_ID + i);
      return bta_jv_cb.sec_id[i];
    }
  }
  return 0;
}

// The caller's copy is zeroed first, so freeing the same variable twice does nothing the second
// time.
void bta_jv_free_sec_id(uint8_t* p_sec_id) {
  const uint8_t sec_id = *p_sec_id;
  *p_sec_id = 0;
  if (sec_id >= BTA_JV_FIRST_SERVICE_ID && sec_id < BTA_JV_FIRST_SERVICE_ID + BTA_JV_NUM_SERVICE_ID) {
    BTM_SecClrService(sec_id);
    bta_jv_cb.sec_id[sec_id - BTA_JV_FIRST_SERVICE_ID] = 0;
  }
}

// ---- Handles ----

BOOLEAN bta_jv_rfc_find(uint32_t handle, tBTA_JV_RFC_CB** pp_cb, tBTA_JV_PCB** pp_pcb) {
  // A low byte of 0 wraps to 0xFFFFFFFF here and fails the range check below.
  const uint32_t hi = (handle & 0xFF) - 1;
  const uint32_t si = (handle >> 8) & 0xFF;
  // Must come before the array accesses: below 0x200 the session index is 0 or 1. Handle 0x0103
  // means block index 2, session 1.
  if (hi >= static_cast<uint32_t>(BTA_JV_MAX_RFC_CONN) || handle >= 0x200) return FALSE;
  tBTA_JV_RFC_CB* p_cb = &bta_jv_cb.rfc_cb[hi];
  if (jv_get(p_cb->p_cback) == nullptr) return FALSE;
  // Read once into a local, so the value checked is the one used as index even if the protocol
  // task changes the field meanwhile.
  const uint16_t port = jv_get(p_cb->rfc_hdl[si]);
  if (port == 0 || port > BTA_JV_MAX_RFC_CONN) return FALSE;
  *pp_cb = p_cb;
  *pp_pcb = &bta_jv_cb.port_cb[port - 1];
  return TRUE;
}

// ---- PSM check ----

namespace {
// The fixed PSMs below 26 that the module may take, and the two modules
// whose registration keeps each from it (0: none).
struct tBTA_JV_PSM_OWNERS {
  uint16_t psm;
  tBTA_SYS_ID owner[2];
};
constexpr tBTA_JV_PSM_OWNERS bta_jv_psm_owners[] = {
    {5, {9, 21}},   {7, {9, 21}},   {9, {0, 0}},    {11, {0, 0}},   {13, {0, 0}},   {15, {14, 0}},
    {17, {20, 23}}, {19, {20, 23}}, {21, {0, 0}},   {23, {18, 19}}, {25, {18, 19}},
};
}  // namespace

BOOLEAN bta_jv_check_psm(uint16_t psm) {
  // The low byte must be odd and the high byte even: 0x1001 passes, 0x0101 does not.
  if ((psm & 0x0101) != 0x0001) return FALSE;
  if (psm > 25) return TRUE;
  for (const tBTA_JV_PSM_OWNERS& row : bta_jv_psm_owners) {
    if (row.psm != psm) continue;
    for (tBTA_SYS_ID id : row.owner) {
      // One registered owner is enough to refuse the PSM; rows with two zeros always pass.
      if (id != 0 && bta_sys_is_register(id)) return FALSE;
    }
    return TRUE;
  }
  return FALSE;  // 1 (SDP) and 3 (RFCOMM)
}

// ---- Call-out table ----

namespace {
// Without an adaptation the data of a call-out port is dropped.
int no_rfc_data(uint32_t, uint8_t*, uint16_t) { return 0; }
constexpr tBTA_JV_CO_IF kNoCo = {no_rfc_data};
std::atomic<const tBTA_JV_CO_IF*> g_co_if{&kNoCo};
}  // namespace

// Only the pointer is kept, so the installed table must outlive its use.
void bta_jv_co_install(const tBTA_JV_CO_IF* p_if) { g_co_if.store(p_if != nullptr ? p_if : &kNoCo); }
const tBTA_JV_CO_IF* bta_jv_co_if() { return g_co_if.load(); }
