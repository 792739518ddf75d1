#include "profiles/av/bta_av_placeholder.h"

void sbc_encode_task(void*) {
  // Nothing to do yet but end on shutdown.
  while ((GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) == 0) {
  }
}

void av_src_read_task(void*) {
  // Nothing to do yet but end on shutdown.
  while ((GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) == 0) {
  }
}
