// The sender's client channels (job and status) and the printer's object
// clients: one table-driven machine.
#include "bpp/bpp_int.h"

tBPP_CL_PR_HOOKS bpp_cl_pr_hooks{};

void bpp_job_clt_start(tBPP_CL_CB*, tBPP_MSG*) {}
void bpp_sts_clt_start(tBPP_CL_CB*, tBPP_MSG*) {}
void bpp_cl_sm_execute(tBPP_CL_CB*, uint16_t, tBPP_MSG*) {}
void bpp_pr_proc_sdp(uint8_t, uint16_t) {}
void bpp_pr_sdp_cback4(uint16_t status) { bpp_pr_proc_sdp(3, status); }
void bpp_cl_reset_op(tBPP_CL_CB*) {}
