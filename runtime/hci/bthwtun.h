// TCP hardware tunnel: the controller's byte stream over TCP. The client
// first sends the line rate as a 4-byte little-endian integer; after that the
// connection carries exactly the bytes of the UART, both ways.
#pragma once

#include <cstddef>
#include <cstdint>

// Tunnel host (option "hwtun"); "0.0.0.0" waits for the peer to connect.
constexpr size_t BTHWTUN_ADDR_MAX = 63;
extern char bthwtun_addr[BTHWTUN_ADDR_MAX + 1];
// Address the listener binds; loopback unless one is configured.
extern char bthwtun_listen_addr[BTHWTUN_ADDR_MAX + 1];
// Tunnel TCP port (option "hwtport").
extern uint16_t bthwtun_port;

// Where the tunnel port is read on every connection attempt; the host
// bridge's configuration registers its reader. Null restores the default,
// which answers bthwtun_port.
using tBTHWTUN_PORT_CBACK = uint16_t (*)();
void bthw_register_port_cback(tBTHWTUN_PORT_CBACK p_cback);
uint16_t bthw_get_port();

// Connects (or, for host "0.0.0.0", waits for the peer), then writes the
// rate. The socket, or a negative value on failure.
int bthw_client_open(const char* host, uint16_t port, uint32_t rate);
// Connects to host:port, retrying once a second until it succeeds.
int wsock_connect(const char* host, uint16_t port);
// Accepts one connection on the (once created) listener; -1 on failure.
int wsock_listen(uint16_t port);
// Closes the listener (tests, shutdown).
void wsock_close_listener();
