// The adaptation's side of the device-management call-outs: pairing
// questions answered from btui_cb, the device database and the framework's
// out-of-band data, and the call-out signals to the framework.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"

// Tunnel signals the call-outs send.
constexpr uint16_t BTAPP_SIG_DM_IO_CAP_REQ = 52;         // peer, IO capability, OOB flag, auth req (9)
constexpr uint16_t BTAPP_SIG_DM_IO_CAP_RSP = 53;         // peer, IO capability, auth req (8)
constexpr uint16_t BTAPP_SIG_DM_LOCAL_OOB_KEYS = 62;     // hash, randomizer (32)
constexpr uint16_t BTAPP_SIG_DM_AMP_STATE_CHANGED = 63;  // peer, app id u32, state u32 (14)

// Registers the adaptation's answers with the call-outs.
void btapp_dm_co_init();

void btapp_dm_proc_io_req(const BD_ADDR bd_addr, uint8_t* p_io_cap, uint8_t* p_oob_data, uint8_t* p_auth_req,
                          BOOLEAN is_orig);
void btapp_dm_proc_io_rsp(const BD_ADDR bd_addr, uint8_t io_cap, uint8_t auth_req);
void btapp_dm_return_loc_oob(BOOLEAN valid, const BT_OCTET16 c, const BT_OCTET16 r);
