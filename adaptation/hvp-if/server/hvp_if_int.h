// What the server, the data channels and the tunnel share inside the bridge.
#pragma once

#include <cstdint>
#include <mutex>

#include "adaptation/hvp-if/server/hvp_if.h"
#include "platform/log.h"

inline constexpr const char* HVPIF_TAG = "HVP-IF";

#define HVPIF_LOG(fmt, ...) hvp_log_print(HVP_LOG_INFO, HVPIF_TAG, "%s: " fmt, __func__, ##__VA_ARGS__)
#define HVPIF_ERR(fmt, ...) \
  hvp_log_print(HVP_LOG_ERROR, HVPIF_TAG, "##### ERROR : %s:  " fmt " #####", __func__, ##__VA_ARGS__)
// Lines that a client's bytes can cause, progress and errors.
#define HVPIF_LOG_LIMITED(fmt, ...) \
  HVP_LOG_LIMITED(HVP_LOG_INFO, HVPIF_TAG, "%s: " fmt, __func__, ##__VA_ARGS__)
#define HVPIF_ERR_LIMITED(fmt, ...) \
  HVP_LOG_LIMITED(HVP_LOG_ERROR, HVPIF_TAG, "##### ERROR : %s:  " fmt " #####", __func__, ##__VA_ARGS__)

// Guards the registry, the control connections and the data-channel blocks.
extern std::mutex activeset_mutex;

struct tHVPIF_SUB_CB {
  int ctrl_fd;
  int clnt_fds[HVPIF_MAX_CLIENTS];
  uint8_t flags;  // bit 0: multi-client
  uint8_t reg_id;
  bool registered;
  tHVPIF_DATA_CBACK* data_cb;
  tHVPIF_CTRL_CBACK* ctrl_cb;
};
inline constexpr uint8_t HVPIF_FLAG_MULTI = 0x01;
extern tHVPIF_SUB_CB sub_cb[SUB_MAX];

// Writes the wake-up byte.
void hvp_if_wakeup();
// Delivers a local event to a sub-system's control callback (caller holds no lock).
void hvp_if_notify_local_event(int handle, int sub, uint16_t msg_id, const uint8_t* p_params, uint16_t len);
// Handle a sub-system's callbacks get for fd.
int hvp_if_handle_of(int sub, int fd);

// Data channels, for the server thread.
void wrp_sock_init();
struct pollfd;
// Appends the descriptors to watch; tags[i] = block index. Caller holds the lock.
int wrp_add_poll_fds(pollfd* fds, int* tags, int room);
// Serves one ready block (caller holds no lock).
void wrp_serve_block(int tag, short revents);
// Closes every listener of a sub-system, or only those of one client's
// control handle when handle >= 0 (caller holds the lock).
void wrp_close_listeners_locked(int sub, int handle = -1);
// Takes the connections already waiting on the client's listeners (their
// bytes are the client's last), as the server loop would. No lock held.
void wrp_serve_pending_listeners(int sub, int handle);
void wrp_close_all();
