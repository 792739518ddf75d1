// The Wi-Fi driver's side of the AMP controller: its ethtool driver name, its
// private request that takes AMP HCI commands and data, and the interface
// switch. The driver is not on this machine: when $HVPD_ROOT/dev/wl_drv is a
// datagram socket, each private request goes there as one datagram instead
// (the interface name, 16 bytes NUL-padded, then the buffer handed over),
// which is where tests put a fake controller; like the driver's request it
// returns once the node took the frame, waiting up to 2 seconds for room.
// Otherwise the real ioctls run.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest interface name, NUL included (the kernel's IFNAMSIZ).
constexpr size_t WIFI_DRV_IFNAMSIZ = 16;

// The driver's private request: command 3, a "set" request tagged "DID".
constexpr unsigned long WIFI_DRV_PRIV_IOCTL = 0x89F0;
constexpr uint32_t WIFI_DRV_PRIV_CMD = 3;
constexpr uint32_t WIFI_DRV_PRIV_TAG = 0x00444944;
// The stand-in node of the driver's request, under HVPD_ROOT.
constexpr const char* WIFI_DRV_NODE = "/dev/wl_drv";

// Result of a driver-name request.
struct tWIFI_DRV_NAME_RESULT {
  int err = 0;               // 0, or the errno of the failed step
  bool socket_failed = false;  // the request's socket could not be made
};

// The calls, replaceable as one table (tests fill it).
struct tWIFI_DRV_OPS {
  // The driver's name of the interface (ethtool driver information), NUL
  // terminated in name[n].
  tWIFI_DRV_NAME_RESULT (*get_driver_name)(const char* ifname, char* name, size_t n);
  // Hands `len` bytes of `buf` to the driver; 0 or an errno.
  int (*priv_request)(const char* ifname, uint8_t* buf, uint32_t len);
  // Brings the interface up when it exists and is down; 0 or an errno.
  int (*iface_up)(const char* ifname);
};

// The real calls.
extern const tWIFI_DRV_OPS wifi_drv_linux_ops;
// Null restores the real calls.
void wifi_drv_set_ops(const tWIFI_DRV_OPS* p_ops);

tWIFI_DRV_NAME_RESULT wifi_drv_get_driver_name(const char* ifname, char* name, size_t n);
int wifi_drv_priv_request(const char* ifname, uint8_t* buf, uint32_t len);
int wifi_drv_iface_up(const char* ifname);
