// The A/V module's API, the remote-version read and the tunnel's signal
// sending, played by the test: a program including this header defines
// them here, and these definitions (linked first) take the place of the real
// ones. Each call is recorded with the kernel task it was made in; signals
// keep their bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "devmgr/btm_api.h"
#include "profiles/av/bta_av_api.h"
#include "runtime/gki/gki.h"

namespace avfake {

// Turns each faked call into a line of text or a byte copy that a test can compare later. The
// fakes run in whichever task calls them while the test thread reads, so the shared lists, the
// last codec bytes and the version answer are guarded by this one mutex. It is not recursive: a
// fake that locks it must let go before calling note().
inline std::mutex mu;
using Lock = std::lock_guard<std::mutex>;

struct Call {
  std::string what;
  uint8_t task;
};
struct Sig {
  uint16_t id;
  std::vector<uint8_t> p;
};
inline std::vector<Call> calls;
inline std::vector<Sig> sigs;
inline std::vector<uint8_t> last_reconfig;
// What BTM_ReadRemoteVersion answers.
inline uint8_t ver = 0;
inline uint16_t mfr = 0, subver = 0;
inline bool ver_ok = false;

// Leaves ver, mfr and subver as they were, which is harmless because they are read only while
// ver_ok is set. A test sets ver_ok after the reset, not before.
inline void reset() {
  Lock l(mu);
  calls.clear();
  sigs.clear();
  last_reconfig.clear();
  ver_ok = false;
}
// The task id is taken in the caller's own context, which lets a test check where the call was
// made.
inline void note(const std::string& what) {
  Lock l(mu);
  calls.push_back({what, GKI_get_taskid()});
}
inline std::vector<Call> get_calls() {
  Lock l(mu);
  return calls;
}
inline std::vector<Sig> get_sigs() {
  Lock l(mu);
  return sigs;
}
// Matches the whole text, arguments included: "start" does not count "stop 0", and an open must be
// spelled out with its address, handle and flags.
inline int count(const std::string& what) {
  Lock l(mu);
  int n = 0;
  for (const Call& c : calls) n += c.what == what;
  return n;
}
inline std::string addr(const BD_ADDR a) {
  char s[20];
  std::snprintf(s, sizeof s, "%02x%02x%02x%02x%02x%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

}  // namespace avfake

// Not inline, unlike the helpers above, so only one source file of a program can include this
// header.
void BTA_AvEnable(uint8_t sec_mask, uint16_t features, tBTA_AV_CBACK*) {
  avfake::note("enable " + std::to_string(sec_mask) + " " + std::to_string(features));
}
void BTA_AvDisable() { avfake::note("disable"); }
void BTA_AvRegister(tBTA_AV_CHNL chnl, const char* name, uint8_t) {
  avfake::note("register " + std::to_string(chnl) + " " + name);
}
void BTA_AvOpen(const BD_ADDR bd_addr, tBTA_AV_HNDL handle, BOOLEAN use_rc, uint8_t sec_mask) {
  avfake::note("open " + avfake::addr(bd_addr) + " h=" + std::to_string(handle) + " rc=" + std::to_string(use_rc) +
               " sec=" + std::to_string(sec_mask));
}
void BTA_AvClose(tBTA_AV_HNDL handle) { avfake::note("close h=" + std::to_string(handle)); }
void BTA_AvStart() { avfake::note("start"); }
void BTA_AvStop(BOOLEAN suspend) { avfake::note("stop " + std::to_string(suspend)); }
void BTA_AvReconfig(tBTA_AV_HNDL hndl, BOOLEAN suspend, uint8_t, const uint8_t* p_codec_info, uint8_t, const uint8_t*) {
  {
    // The inner scope frees the mutex before note() takes it again. Storing the bytes first means
    // that whoever sees the call counted also finds its codec bytes.
    avfake::Lock l(avfake::mu);
    avfake::last_reconfig.assign(p_codec_info, p_codec_info + AVDT_CODEC_SIZE);
  }
  avfake::note("reconfig h=" + std::to_string(hndl) + " suspend=" + std::to_string(suspend));
}
void BTA_AvProtectRsp(tBTA_AV_HNDL hndl, uint8_t err, const uint8_t*, uint16_t len) {
  avfake::note("protect_rsp h=" + std::to_string(hndl) + " err=" + std::to_string(err) + " len=" + std::to_string(len));
}
void BTA_AvVendorRsp(uint8_t rc_handle, uint8_t label, uint8_t rsp_code, const uint8_t* p_data, uint16_t len,
                     uint32_t company_id) {
  std::string d;
  // Every byte is followed by a comma, so 1, 2, 3 gives "1,2,3,"; a zero length leaves the text
  // empty.
  for (uint16_t i = 0; i < len; ++i) d += std::to_string(p_data[i]) + ",";
  avfake::note("vendor_rsp rc=" + std::to_string(rc_handle) + " label=" + std::to_string(label) + " code=" +
               std::to_string(rsp_code) + " co=" + std::to_string(company_id) + " data=" + d);
}
tBTM_STATUS BTM_ReadRemoteVersion(const BD_ADDR, uint8_t* lmp_version, uint16_t* manufacturer,
                                  uint16_t* lmp_sub_version) {
  avfake::Lock l(avfake::mu);
  // On this path the three outputs stay unwritten.
  if (!avfake::ver_ok) return BTM_UNKNOWN_ADDR;
  *lmp_version = avfake::ver;
  *manufacturer = avfake::mfr;
  *lmp_sub_version = avfake::subver;
  return BTM_SUCCESS;
}
void dtun_server_send_signal(uint16_t id, const uint8_t* p, uint16_t len) {
  avfake::Lock l(avfake::mu);
  avfake::sigs.push_back({id, std::vector<uint8_t>(p, p + len)});
}
