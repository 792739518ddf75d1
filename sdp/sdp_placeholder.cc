#include "sdp/sdp_placeholder.h"

void sdp_init() {}
void sdp_conn_timeout(tCONN_CB*) {}
