/*
 * Two GKI task loops that discard events and return upon the shutdown event.
 */
#include "profiles/av/av_src_placeholder.h"

void sbc_encode_task(void*) {
  while ((GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) == 0) {
  }
}

void av_src_read_task(void*) {
  while ((GKI_wait(GKI_ALL_EVT_MASK, 0) & GKI_SHUTDOWN_EVT) == 0) {
  }
}
