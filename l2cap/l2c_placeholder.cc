#include "l2cap/l2c_placeholder.h"

void l2c_init() {}
void l2c_process_timeout(tGKI_TIMER_LIST_ENTRY*) {}
void l2c_rcv_acl_data(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
void l2c_link_segments_xmitted(BT_HDR* p_msg) { GKI_freebuf(p_msg); }
BOOLEAN l2c_link_acl_bufs_all_free() { return TRUE; }
