// The framework side of the host bridge: one control connection attached to
// one sub-system, sending methods and receiving signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "adaptation/hvp-if/common/hvpif_msg.h"

namespace hvpif {

struct Message {
  uint16_t id = 0;
  uint16_t sub = 0;
  std::vector<uint8_t> params;
};

class Client {
 public:
  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Connects to the daemon's control port; false (errno set, error() says
  // why) when it is not there, or when whoever holds the name is not an
  // allowed user (errno EACCES): then nothing is sent to it.
  bool connect(int port = HVPIF_CTRL_PORT);
  const std::string& error() const { return error_; }
  // Sends the registration request and waits for the answer: the result
  // (0 attached), or -1 when the daemon closed or did not answer in time.
  int attach(uint16_t sub, int timeout_ms = 3000);
  // After a busy answer: the pid of the process holding the sub-system, 0 unknown.
  uint32_t holder_pid() const { return holder_pid_; }
  bool send(uint16_t id, uint16_t sub, std::span<const uint8_t> params);
  bool send_raw(std::span<const uint8_t> bytes);
  // One method call through the tunnel.
  bool dtun_call(uint16_t method, std::span<const uint8_t> params = {});
  // 1 with a message, 0 on time-out (timeout_ms < 0 waits for ever), -1 when closed.
  int recv(Message* out, int timeout_ms);
  int fd() const { return fd_; }
  // A whole message already read from the socket (with an earlier one):
  // recv returns it without waiting, and a poll on fd() would not wake for it.
  bool buffered() const {
    return in_.size() >= HVPIF_HDR_LEN && in_.size() >= HVPIF_HDR_LEN + (in_[2] | in_[3] << 8);
  }
  void close();

 private:
  int fd_ = -1;
  std::vector<uint8_t> in_;
  std::string error_;
  uint32_t holder_pid_ = 0;
};

// The socket name of a port: "qlmr.bt.hvpif.PORT".
std::string socket_name(int port);
// The framework side's data sockets, each checking the other end as the
// daemon does: only root, this user or an allowed user is talked to.
// A listener for the daemon's data connection; -1 and *why (naming who
// holds the name when it is taken).
int listen_data(const std::string& name, std::string* why);
// Waits up to timeout_ms for the daemon's connection on lfd: its fd, or -1
// and *why. Connections of other users are closed, each told to `refused`.
int accept_data(int lfd, int timeout_ms, std::string* why, const std::function<void(const std::string&)>& refused);
// Connects to the daemon's data listener; -1 and *why when it is not there
// or was made by a user who is not allowed.
int connect_data(const std::string& name, std::string* why);

// Little-endian reads that stop at the end (zeros past it).
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t left() const { return b_.size() - pos_; }
  uint16_t u16();
  uint32_t u32();
  std::span<const uint8_t> take(size_t n);

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// A tunnel record carried by a signal message.
struct Signal {
  uint16_t id = 0;
  std::span<const uint8_t> params;
};
bool parse_signal(const Message& m, Signal* out);

struct LocalInfo {
  uint8_t addr[6] = {};
  std::string name;
  uint32_t dev_class = 0;
};
bool parse_local_info(std::span<const uint8_t> params, LocalInfo* out);

// Device-management signals, as the framework reads them.
struct DeviceFound {
  uint8_t addr[6] = {};
  int16_t rssi = 0;
  uint32_t dev_class = 0;
  bool has_eir = false;
  std::vector<uint8_t> eir;
};
bool parse_device_found(std::span<const uint8_t> params, DeviceFound* out);

struct RemoteName {
  uint8_t addr[6] = {};
  std::string name;
};
bool parse_rmt_name(std::span<const uint8_t> params, RemoteName* out);

struct AuthComplete {
  uint8_t status = 0;
  bool key_present = false;
  uint8_t key_type = 0;
  uint8_t addr[6] = {};
};
// The key itself is read past and not kept: a tool never shows it.
bool parse_auth_comp(std::span<const uint8_t> params, AuthComplete* out);

// DTUN_SIG_DM_PIN_REQ, DTUN_SIG_DM_SSP_CFM_REQ and DTUN_SIG_DM_SSP_KEY_NOTIF.
struct PairingRequest {
  uint16_t id = 0;
  uint8_t addr[6] = {};
  uint32_t dev_class = 0;
  uint32_t value = 0;  // numeric value or passkey
  bool just_works = false;
};
bool parse_pairing_request(uint16_t id, std::span<const uint8_t> params, PairingRequest* out);

// DTUN_SIG_DM_LINK_UP / DTUN_SIG_DM_LINK_DOWN.
struct LinkEvent {
  uint8_t addr[6] = {};
  uint8_t reason = 0;
};
bool parse_link(uint16_t id, std::span<const uint8_t> params, LinkEvent* out);

// DTUN_SIG_DM_RMT_SERVICES (48) and DTUN_SIG_DM_RMT_SERVICE_CHANNEL (47).
struct RemoteServices {
  uint8_t success = 0;  // 48: 1 found; 47: the result byte
  uint8_t busy = 0;
  uint32_t services = 0;
  std::vector<uint8_t> raw;
};
bool parse_rmt_services(uint16_t id, std::span<const uint8_t> params, RemoteServices* out);

// One service record of raw SDP attribute data: its service class UUIDs
// (16-bit forms, or the first 4 bytes of longer ones), its name, and the
// RFCOMM channel and L2CAP PSM of its protocol list (0 when absent).
struct SdpRecord {
  uint32_t handle = 0;
  std::vector<uint32_t> classes;
  std::string name;
  uint8_t rfcomm_channel = 0;
  uint16_t psm = 0;
  uint16_t goep_psm = 0;  // an OBEX service's L2CAP PSM (attribute 0x0200)
};
// Walks a sequence of attribute lists (the form of an SDP search-attribute
// answer); false when the data is not well formed (records read so far kept).
bool parse_sdp_records(std::span<const uint8_t> raw, std::vector<SdpRecord>* out);
// Name of a device-management service id's bit (0..27), "" when none.
const char* service_name(int id);

// "AA:BB:CC:DD:EE:FF" (either case) into 6 bytes.
bool parse_addr(const std::string& text, uint8_t out[6]);

std::string format_addr(const uint8_t* a);
// Name of a tunnel id, "DTUN id N" when out of range.
std::string dtun_name(uint16_t id);
std::string msg_name(uint16_t id);

}  // namespace hvpif
