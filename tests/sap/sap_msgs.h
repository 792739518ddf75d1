// SAP messages for tests, built from the message layout independently of
// the layer.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "sap/sap_api.h"

namespace saptest {

using Bytes = std::vector<uint8_t>;

// Message builders, written from the message layout: id, count, two
// reserved bytes; each parameter id, reserved, 16-bit length, value, padding.
inline Bytes Msg(uint8_t id, std::vector<std::pair<uint8_t, Bytes>> params = {}) {
  Bytes m = {id, static_cast<uint8_t>(params.size()), 0, 0};
  for (auto& [pid, v] : params) {
    m.push_back(pid);
    m.push_back(0);
    m.push_back(static_cast<uint8_t>(v.size() >> 8));
    m.push_back(static_cast<uint8_t>(v.size()));
    m.insert(m.end(), v.begin(), v.end());
    while (m.size() % 4 != 0) m.push_back(0);
  }
  return m;
}
inline Bytes Connect(uint16_t size) { return Msg(SAP_CONNECT_REQ, {{SAP_PARAM_MAX_MSG_SIZE, {uint8_t(size >> 8), uint8_t(size)}}}); }
inline Bytes Result(uint8_t id, uint8_t code) { return Msg(id, {{SAP_PARAM_RESULT_CODE, {code}}}); }
inline Bytes Cat(std::initializer_list<Bytes> l) {
  Bytes r;
  for (const Bytes& b : l) r.insert(r.end(), b.begin(), b.end());
  return r;
}
}  // namespace saptest
