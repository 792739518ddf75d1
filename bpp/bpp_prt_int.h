// The printer role inside the layer: what fills the setup and server
// action tables, and what its actions share.
#pragma once

#include "bpp/bpp_int.h"

// Fills the printer's setup actions and its job and status server tables;
// run by BPP_Init.
void bpp_prt_init();
void bpp_pr_conn_auth(tBPP_SR_CB* p_cb, tBPP_MSG* p_msg);
// Writes the body of the PUT packet waiting on the job server.
void bpp_pr_write_body(tBPP_SR_CB* p_cb);
// Sends the next part of the answer being handed out.
void bpp_pr_send_more_soap(tBPP_SR_CB* p_cb);
// The OBEX server callback of the printer's job and status servers.
void bpp_pr_obx_sr_cback(tOBX_HANDLE handle, tOBX_EVT event, tOBX_EVT_PARAM param, BT_HDR* p_pkt);
