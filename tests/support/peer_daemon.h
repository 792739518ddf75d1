// Pieces the scripted daemons of tests/support/bin share: hvpd's own start-up
// with a script that runs in the protocol task once the device is up.
#pragma once

#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <thread>

#include "devmgr/btm_api.h"
#include "devmgr/btm_int.h"
#include "runtime/btu/btu.h"
#include "runtime/gki/gki.h"
#include "runtime/hci/hcimsgs.h"
#include "tests/support/cmd_fifo.h"

int hvpd_main(int argc, char** argv);

namespace hvp::test {

// Appends one line to the progress file the tests read (opened each time, so
// that what is there survives a crash).
inline void append_line(const char* path, const char* fmt, va_list ap) {
  FILE* f = std::fopen(path, "a");
  if (f == nullptr) return;
  std::vfprintf(f, fmt, ap);
  std::fputc('\n', f);
  std::fclose(f);
}

// Bytes as hex pairs parted by spaces, as the progress lines show them.
inline std::string hex_spaced(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    s += b;
  }
  return s;
}

// One line on standard output, flushed at once: the tests read it as it comes.
inline void print_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void print_line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  std::fflush(stdout);
}

// Byte i of the test stream the connecting (c=1) or listening (c=0) side
// sends: varies within and across 512-byte blocks, so a lost, repeated or
// reordered block shows.
inline uint8_t stream_byte(uint32_t i, int c) { return static_cast<uint8_t>((i * 7 + (i >> 9) + c * 0x55) & 0xFF); }

// A peer's address from 12 hex digits, first byte first; false when the text
// is missing or not 12 long.
inline bool parse_peer_addr(const char* hex12, BD_ADDR out) {
  if (hex12 == nullptr || std::strlen(hex12) != 12) return false;
  for (int i = 0; i < 6; ++i) {
    char hex[3] = {hex12[2 * i], hex12[2 * i + 1], 0};
    out[i] = static_cast<uint8_t>(std::strtoul(hex, nullptr, 16));
  }
  return true;
}

// Once the device is up and its reset sequence over, runs `fn` in the
// protocol task through the user-function timer `tle` (gives up after 30 s).
inline void start_when_up(tGKI_TIMER_LIST_ENTRY* tle, void (*fn)(tGKI_TIMER_LIST_ENTRY*)) {
  std::thread([tle, fn] {
    for (int i = 0; i < 300 && !BTM_IsDeviceUp(); ++i) usleep(100 * 1000);
    usleep(500 * 1000);  // the end of the reset sequence
    tle->param = reinterpret_cast<uintptr_t>(fn);
    btu_start_timer(tle, BTU_TTYPE_USER_FUNC, 1);
  }).detach();
}

// Pairing answered as a user with a display and yes/no buttons who says yes
// to every numeric comparison: btvirt's pairing then gives an authenticated
// key, one a service asking for protection against a man in the middle takes.
inline uint8_t confirm_every_pairing(uint8_t event, void* p_data) {
  if (event == BTM_SP_CFM_REQ_EVT) BTM_ConfirmReqReply(BTM_SUCCESS, static_cast<tBTM_SP_EVT_DATA*>(p_data)->cfm_req.bd_addr);
  return 0;
}
inline void pair_as_display_yes_no() {
  static const tBTM_APPL_INFO user = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, confirm_every_pairing};
  btm_cb.devcb.loc_io_caps = BTM_IO_CAP_IO;
  BTM_SecRegister(&user);
}

// The end of a FIFO-driven peer's start-up, in the protocol task: its command
// class registered, the device connectable and discoverable, "addr ..." and
// "up" written through `note` (the peer's progress lines), the FIFO read.
inline void fifo_peer_ready(uint16_t cls, tBTU_EVENT_CALLBACK run, const char* fifo, void (*note)(const char*, ...)) {
  btu_register_event_range(cls, run);
  btsnd_hcic_write_scan_enable(0x02);
  BD_ADDR a;
  BTM_GetLocalDeviceAddr(a);
  note("addr %02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  if (!start_cmd_fifo(fifo, cls)) note("no command fifo");
  note("up");
}

// main() of a FIFO-driven peer: its progress file and FIFO from PREFIX_OUT
// and PREFIX_CMD, then the daemon, running on_up once the device is up.
inline int fifo_peer_main(int argc, char** argv, const char* name, const char* prefix, const char** out,
                          const char** cmd, tGKI_TIMER_LIST_ENTRY* tle, void (*on_up)(tGKI_TIMER_LIST_ENTRY*)) {
  const std::string out_var = std::string(prefix) + "_OUT";
  const std::string cmd_var = std::string(prefix) + "_CMD";
  *out = std::getenv(out_var.c_str());
  *cmd = std::getenv(cmd_var.c_str());
  if (*out == nullptr || *cmd == nullptr) {
    std::fprintf(stderr, "%s: %s and %s are needed\n", name, out_var.c_str(), cmd_var.c_str());
    return 2;
  }
  start_when_up(tle, on_up);
  return hvpd_main(argc, argv);
}

// The one FIFO-driven peer a program is: its progress file and FIFO (set by
// fifo_peer_main) and the timer that starts its script.
struct FifoPeer {
  const char* out = nullptr;
  const char* cmd = nullptr;
  tGKI_TIMER_LIST_ENTRY up_tle{};
};
inline FifoPeer g_fifo_peer;

// One progress line of the peer (named as the peers call it).
inline void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  append_line(g_fifo_peer.out, fmt, ap);
  va_end(ap);
}

// fifo_peer_ready and fifo_peer_main for the program's own peer.
inline void fifo_peer_ready(uint16_t cls, tBTU_EVENT_CALLBACK run) { fifo_peer_ready(cls, run, g_fifo_peer.cmd, Note); }
inline int fifo_peer_main(int argc, char** argv, const char* name, const char* prefix,
                          void (*on_up)(tGKI_TIMER_LIST_ENTRY*)) {
  return fifo_peer_main(argc, argv, name, prefix, &g_fifo_peer.out, &g_fifo_peer.cmd, &g_fifo_peer.up_tle, on_up);
}

// A buffer for BTM_WriteEIR whose first field lists the 16-bit service UUIDs
// (at most 10; *complete says whether all fitted); *end is where a next field
// goes. Null when no buffer is free.
inline BT_HDR* eir_with_services(std::span<const uint16_t> uuids, uint8_t** end, uint8_t* num, bool* complete) {
  auto* p = static_cast<BT_HDR*>(GKI_getbuf(sizeof(BT_HDR) + HCIC_PREAMBLE_SIZE + HCIC_PARAM_SIZE_WRITE_EXT_INQ_RESP));
  if (p == nullptr) return nullptr;
  *p = BT_HDR{};
  uint8_t* eir = bt_hdr_data(p) + HCIC_EXT_INQ_RESP_DATA_OFFSET;
  std::memset(eir, 0, BTM_EIR_LEN);
  uint32_t mask[BTM_EIR_SERVICE_ARRAY_SIZE] = {};
  for (uint16_t u : uuids) BTM_AddEirService(mask, u);
  *end = eir + 2;
  *num = 0;
  const uint8_t type = BTM_GetEirSupportedServices(mask, end, 10, num);
  *complete = type == BTM_EIR_COMPLETE_16BITS_UUID;
  eir[0] = static_cast<uint8_t>(1 + 2 * *num);
  eir[1] = *complete ? BTM_EIR_COMPLETE_16BITS_UUID_TYPE : BTM_EIR_MORE_16BITS_UUID_TYPE;
  return p;
}

}  // namespace hvp::test
