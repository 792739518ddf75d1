// A scripted RFCOMM port layer for the generic socket API's tests: the port
// calls the module makes, recorded, with ports that the test opens, closes,
// fills and congests by calling the callbacks the module installed. Include
// in exactly one test program (see jv_port_fake.cmake).
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "rfcomm/port_api.h"
#include "runtime/gki/scrutil.h"

namespace jv_fake {

// One port slot. A slot keeps its received and written bytes after a client port closes, so a test
// can still inspect them until the slot is handed out again.
struct Port {
  bool used = false;
  bool is_server = false;
  uint16_t uuid = 0;
  uint8_t scn = 0;
  uint16_t mtu = 0;
  BD_ADDR peer = {};
  bool connected = false;
  tPORT_MGMT_CBACK* mgmt = nullptr;
  tPORT_EVENT_CBACK* event = nullptr;
  tPORT_DATA_CBACK* data = nullptr;
  // Starts at 0, so no event is delivered until the module sets a mask.
  uint32_t mask = 0;
  tPORT_STATE state{};
  std::vector<uint8_t> rx;       // queued received bytes
  std::vector<uint8_t> written;  // what PORT_WriteData took
};

// Shared by the test thread and the protocol task; the functions here take the mutex around their
// access.
struct State {
  // Not recursive: module callbacks must run with it released, because a callback may call port
  // functions that lock it again.
  std::mutex mu;
  // Slot 0 is never handed out, since handles start at 1.
  Port ports[MAX_RFC_PORTS + 1];  // by handle
  std::vector<std::string> calls;  // "create 3", "remove_conn 3", "remove_server 3", "write 3"
  // Any other value makes the next creations fail with it, before a slot is taken or a call
  // recorded.
  int create_result = PORT_SUCCESS;
  // What RFCOMM_RemoveConnection answers for a port in use.
  int remove_result = PORT_SUCCESS;
  long write_room = -1;  // bytes PORT_WriteData still takes (-1: no limit), as a peer that stops reading
  std::vector<std::string> flow;  // "flow H 0|1" for each PORT_FlowControl
};
// The local static gives a single instance, constructed at first use.
inline State& st() {
  static State s;
  return s;
}

// Resets field by field because the mutex makes the whole struct unassignable. Installed callbacks
// are forgotten as well.
inline void reset() {
  std::lock_guard<std::mutex> lk(st().mu);
  for (Port& p : st().ports) p = Port{};
  st().calls.clear();
  st().create_result = PORT_SUCCESS;
  st().remove_result = PORT_SUCCESS;
  st().write_room = -1;
  st().flow.clear();
}
inline std::vector<std::string> calls() {
  std::lock_guard<std::mutex> lk(st().mu);
  return st().calls;
}
// Counts entries that begin with the prefix, so "write 1" would also count a "write 10".
inline size_t count_calls(const std::string& prefix) {
  size_t n = 0;
  for (const std::string& c : calls()) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}
// Returns a snapshot, which later activity does not change. A handle beyond the table gives an
// empty port.
inline Port port(uint16_t h) {
  std::lock_guard<std::mutex> lk(st().mu);
  return h <= MAX_RFC_PORTS ? st().ports[h] : Port{};
}
inline std::vector<uint16_t> used_ports() {
  std::lock_guard<std::mutex> lk(st().mu);
  std::vector<uint16_t> v;
  for (uint16_t h = 1; h <= MAX_RFC_PORTS; h++)
    if (st().ports[h].used) v.push_back(h);
  return v;
}

// The port becomes connected to the peer (or closes) and its management
// callback is told; call in the protocol task.
inline void open(uint16_t h, const BD_ADDR peer) {
  // The callback pointer is copied under the lock and called after the inner scope has released
  // it; calling it inside would deadlock as soon as the callback used the port API.
  tPORT_MGMT_CBACK* cb;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    Port& p = st().ports[h];
    p.connected = true;
    bdcpy(p.peer, peer);
    cb = p.mgmt;
  }
  if (cb != nullptr) cb(PORT_SUCCESS, h);
}
// The slot is updated before the callback runs, so during the callback a client's handle is
// already refused as bad. A server's slot stays in use and can be opened again.
inline void close(uint16_t h, uint32_t code) {
  tPORT_MGMT_CBACK* cb;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    Port& p = st().ports[h];
    p.connected = false;
    cb = p.mgmt;
    if (!p.is_server) p.used = false;  // a client port ends with its connection
  }
  if (cb != nullptr) cb(code, h);
}
// Delivers just the bits that the mask also has, and makes no call when none remain.
inline void event(uint16_t h, uint32_t events) {
  tPORT_EVENT_CBACK* cb;
  uint32_t mask;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    cb = st().ports[h].event;
    mask = st().ports[h].mask;
  }
  if (cb != nullptr && (events & mask) != 0) cb(events & mask, h);
}
// Received bytes: to the data callback when one is set, else queued and announced.
inline void receive(uint16_t h, std::vector<uint8_t> bytes) {
  // A data callback takes the bytes directly and the queue stays untouched. Without one they wait
  // for PORT_ReadData, and the module hears of them only if its mask includes PORT_EVT_RX_DATA.
  tPORT_DATA_CBACK* data;
  {
    std::lock_guard<std::mutex> lk(st().mu);
    data = st().ports[h].data;
    if (data == nullptr) st().ports[h].rx.insert(st().ports[h].rx.end(), bytes.begin(), bytes.end());
  }
  if (data != nullptr) {
    data(h, bytes.data(), static_cast<uint16_t>(bytes.size()));
  } else {
    // This takes the mutex itself, so the scope above must have ended.
    event(h, PORT_EVT_RX_DATA);
  }
}

// Does not lock: the caller must hold the mutex for as long as it uses the returned pointer.
// Handle 0, a handle out of range and a free slot all give null.
inline Port* live(uint16_t h) {
  if (h < 1 || h > MAX_RFC_PORTS || !st().ports[h].used) return nullptr;
  return &st().ports[h];
}

}  // namespace jv_fake

int RFCOMM_CreateConnection(uint16_t uuid, uint8_t scn, BOOLEAN is_server, uint16_t mtu, const BD_ADDR bd_addr,
                            uint16_t* p_handle, tPORT_MGMT_CBACK* p_mgmt_cb) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  if (jv_fake::st().create_result != PORT_SUCCESS) return jv_fake::st().create_result;
  // The lowest free handle wins, so handles are predictable and reused. The port starts
  // unconnected and its callback stays silent until the test calls open().
  for (uint16_t h = 1; h <= MAX_RFC_PORTS; h++) {
    jv_fake::Port& p = jv_fake::st().ports[h];
    if (p.used) continue;
    p = jv_fake::Port{};
    p.used = true;
    p.is_server = is_server;
    p.uuid = uuid;
    p.scn = scn;
    p.mtu = mtu;
    bdcpy(p.peer, bd_addr);
    p.mgmt = p_mgmt_cb;
    *p_handle = h;
    jv_fake::st().calls.push_back("create " + std::to_string(h));
    return PORT_SUCCESS;
  }
  return PORT_RES_NO_PORT;
}

// Recorded even for a bad handle. The port itself is left as it was: the test ends the connection
// with close(), which reports it to the module.
int RFCOMM_RemoveConnection(uint16_t handle) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::st().calls.push_back("remove_conn " + std::to_string(handle));
  if (jv_fake::live(handle) == nullptr) return PORT_RES_BAD_HANDLE;
  return jv_fake::st().remove_result;
}

// Unlike removing a connection, this frees the slot at once and calls no callback.
int RFCOMM_RemoveServer(uint16_t handle) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::st().calls.push_back("remove_server " + std::to_string(handle));
  jv_fake::Port* p = jv_fake::live(handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  *p = jv_fake::Port{};
  return PORT_SUCCESS;
}

int PORT_SetEventCallback(uint16_t port_handle, tPORT_EVENT_CBACK* p_port_cb) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::Port* p = jv_fake::live(port_handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  p->event = p_port_cb;
  return PORT_SUCCESS;
}

int PORT_SetEventMask(uint16_t port_handle, uint32_t mask) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::Port* p = jv_fake::live(port_handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  p->mask = mask;
  return PORT_SUCCESS;
}

// Bytes already queued stay in the queue; the new callback gets those received from now on.
int PORT_SetDataCallback(uint16_t port_handle, tPORT_DATA_CBACK* p_port_cb) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::Port* p = jv_fake::live(port_handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  p->data = p_port_cb;
  return PORT_SUCCESS;
}

int PORT_GetState(uint16_t handle, tPORT_STATE* p_settings) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::Port* p = jv_fake::live(handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  *p_settings = p->state;
  return PORT_SUCCESS;
}

int PORT_SetState(uint16_t handle, const tPORT_STATE* p_settings) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::Port* p = jv_fake::live(handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  p->state = *p_settings;
  return PORT_SUCCESS;
}

int PORT_CheckConnection(uint16_t handle, BD_ADDR bd_addr, uint16_t* p_lcid) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::Port* p = jv_fake::live(handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  // A server that is still waiting has a valid handle but no peer, which is a different answer
  // from a bad handle.
  if (!p->connected) return PORT_RES_NOT_OPEN;
  bdcpy(bd_addr, p->peer);
  if (p_lcid != nullptr) *p_lcid = 0x40;
  return PORT_SUCCESS;
}

int PORT_GetRxQueueCnt(uint16_t handle, uint16_t* p_rx_queue_count) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  jv_fake::Port* p = jv_fake::live(handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  *p_rx_queue_count = static_cast<uint16_t>(p->rx.size());
  return PORT_SUCCESS;
}

int PORT_ReadData(uint16_t handle, uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  *p_len = 0;
  jv_fake::Port* p = jv_fake::live(handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  if (!p->connected) return PORT_RES_NOT_OPEN;
  // A read takes at most what is queued: with 5 bytes waiting and room for 3, two reads give 3 and
  // then 2. An empty queue is a success with length 0.
  const size_t n = std::min<size_t>(max_len, p->rx.size());
  if (n > 0) std::memcpy(p_data, p->rx.data(), n);
  p->rx.erase(p->rx.begin(), p->rx.begin() + static_cast<long>(n));
  *p_len = static_cast<uint16_t>(n);
  return PORT_SUCCESS;
}

int PORT_WriteData(uint16_t handle, const uint8_t* p_data, uint16_t max_len, uint16_t* p_len) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  *p_len = 0;
  // Recorded before the checks, so refused writes count too.
  jv_fake::st().calls.push_back("write " + std::to_string(handle));
  jv_fake::Port* p = jv_fake::live(handle);
  if (p == nullptr) return PORT_RES_BAD_HANDLE;
  if (!p->connected) return PORT_RES_NOT_OPEN;
  uint16_t n = max_len;
  // The room is shared by all ports. With room for 10, a write of 8 takes 8, the next takes 2, and
  // a third takes 0 and still returns success.
  if (jv_fake::st().write_room >= 0) {
    n = static_cast<uint16_t>(std::min<long>(n, jv_fake::st().write_room));
    jv_fake::st().write_room -= n;
  }
  p->written.insert(p->written.end(), p_data, p_data + n);
  *p_len = n;
  return PORT_SUCCESS;
}

int PORT_FlowControl(uint16_t handle, BOOLEAN enable) {
  std::lock_guard<std::mutex> lk(jv_fake::st().mu);
  if (jv_fake::live(handle) == nullptr) return PORT_RES_BAD_HANDLE;
  // Only logged: receive() goes on delivering whatever the flow state is.
  jv_fake::st().flow.push_back("flow " + std::to_string(handle) + " " + std::to_string(enable ? 1 : 0));
  return PORT_SUCCESS;
}
