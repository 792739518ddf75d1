// Kernel serial-port redirection: the DUN connection and serial-port
// application 4 carried through the serial-port driver's nodes
// /dev/BtPort0 and /dev/BtPort1, with their modem lines.
#pragma once

#include <cstdint>

constexpr int BTPORT_KIND_SPP = 1;
constexpr int BTPORT_KIND_DUN = 2;

void BTPORT_Init();
int BTPORT_IsEnabled();
// 0 started, -1 not (the device cannot be opened, or another kind).
int BTPORT_StartRedirection(int bridge_handle, int kind, uint8_t app_id, uint16_t port_handle, int sub_port);
int BTPORT_StopRedirection(int kind, int fd);
uint16_t get_dg_handle(int fd);
uint8_t get_dg_app_id(int fd);
int get_btport_fd_by_app_id(uint8_t app_id);
// Sends the remote DTE's lines to the driver (0x1003): 0, or -1 with errno set.
int btport_set_lines(int fd, uint8_t mask, uint8_t values);
// The driver's major number from /proc/devices ("BtPort"), or -1. Exposed for tests.
int get_major_number(const char* proc_devices_path);
// Serves one change notification of a node: what the signal handler's
// thread does. Exposed for tests.
void btport_port_status(int fd);
