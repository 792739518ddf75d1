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

// Asked between the slices (at most 100 ms) of every tunnel wait: true ends
// the wait (the daemon is shutting down). Null restores "never".
using tBTHWTUN_STOP_CBACK = bool (*)();
void bthw_register_stop_cback(tBTHWTUN_STOP_CBACK p_cback);

// True for a dotted IPv4 address (the only tunnel host form).
bool bthw_valid_host(const char* host);

// A host that is no address: retrying cannot help.
constexpr int BTHWTUN_BAD_ADDR = -2;

// Connects (or, for host "0.0.0.0", waits for the peer), then writes the
// rate. The socket (non-blocking), or a negative value on failure
// (BTHWTUN_BAD_ADDR for a bad host, -1 otherwise).
int bthw_client_open(const char* host, uint16_t port, uint32_t rate);
// Connects to host:port, retrying once a second until it succeeds or a stop
// is asked for (-1); BTHWTUN_BAD_ADDR for a bad host.
int wsock_connect(const char* host, uint16_t port);
// Listens (creating the listener when there is none), accepts one peer and
// closes the listener, so that further clients are refused while the peer
// is connected; -1 on failure or a stop.
int wsock_listen(uint16_t port);
// Closes the listener (tests, shutdown).
void wsock_close_listener();
