// The framework side of the host bridge: one control connection attached to
// one sub-system, sending methods and receiving signals.
#pragma once

#include <cstddef>
#include <cstdint>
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

  // Connects to the daemon's control port; false (errno set) when it is not there.
  bool connect(int port = HVPIF_CTRL_PORT);
  // Sends the registration request and waits for the answer: the result
  // (0 attached), or -1 when the daemon closed or did not answer in time.
  int attach(uint16_t sub, int timeout_ms = 3000);
  bool send(uint16_t id, uint16_t sub, std::span<const uint8_t> params);
  bool send_raw(std::span<const uint8_t> bytes);
  // One method call through the tunnel.
  bool dtun_call(uint16_t method, std::span<const uint8_t> params = {});
  // 1 with a message, 0 on time-out (timeout_ms < 0 waits for ever), -1 when closed.
  int recv(Message* out, int timeout_ms);
  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
  std::vector<uint8_t> in_;
};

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

std::string format_addr(const uint8_t* a);
// Name of a tunnel id, "DTUN id N" when out of range.
std::string dtun_name(uint16_t id);
std::string msg_name(uint16_t id);

}  // namespace hvpif
