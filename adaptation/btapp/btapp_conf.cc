#include "adaptation/btapp/btapp_conf.h"

void btapp_conf_set_local_did() {}
