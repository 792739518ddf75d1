// The server channel machine: the sender's referenced-object server and the
// printer's job and status servers.
#include "bpp/bpp_int.h"

tBPP_SR_ACT bpp_sr_job_act_tbl[BPP_SR_NUM_ACTS] = {};
tBPP_SR_ACT bpp_sr_stat_act_tbl[BPP_SR_NUM_ACTS] = {};
const tBPP_SR_ACT bpp_sr_obj_act_tbl[BPP_SR_NUM_ACTS] = {};

void bpp_sr_sm_execute(tBPP_SR_CB*, uint16_t, tBPP_MSG*) {}
void bpp_start_object_chnl(tBPP_MSG*) {}
