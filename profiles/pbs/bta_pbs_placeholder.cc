#include "profiles/pbs/bta_pbs_placeholder.h"

void pbs_sql_task(void*) {
  // Nothing to do yet but end on shutdown.
  while ((GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) == 0) {
  }
}
