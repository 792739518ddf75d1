/*
 * Defines the one shared configuration record, starting with the header's defaults.
 */
#include "adaptation/btapp/ksn_appl_cfg.h"

tKSN_APPL_CFG ksn_appl_cfg;
