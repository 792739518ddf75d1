// The hand-over of one adaptation job to its task, on its own so that tests
// which play the tasks can put theirs in its place.
#include "adaptation/btapp/btapp_dm.h"

void btapp_dm_send_job(uint8_t task, BT_HDR* p_msg) { GKI_send_msg(task, TASK_MBOX_0, p_msg); }
