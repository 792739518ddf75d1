// PLACEHOLDER until L2CAP exists: the least the runtime calls, so the
// daemon links and runs. The layer's own work replaces this file.
#pragma once

#include <cstdint>

#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"

void l2c_init();
// Timer types 2, 3, 4, 78, 79 (main list) and 3, 78 (quick list).
void l2c_process_timeout(tGKI_TIMER_LIST_ENTRY* p_tle);
// Received ACL data (class 0x11): owns the buffer.
void l2c_rcv_acl_data(BT_HDR* p_msg);
// A part-sent ACL packet handed back (class 0x19): owns the buffer.
void l2c_link_segments_xmitted(BT_HDR* p_msg);
// TRUE when every controller ACL buffer is free (nothing unacknowledged).
BOOLEAN l2c_link_acl_bufs_all_free();
// Least link layer: an ACL Connection Complete (status 0) and a Disconnection
// Complete of an ACL handle are reported to the device manager. The role is
// taken as master. TRUE when the handle was an ACL link.
void l2c_link_hci_conn_comp(uint8_t status, uint16_t handle, const uint8_t* bda);
BOOLEAN l2c_link_hci_disc_comp(uint16_t handle, uint8_t reason);
