// The command-line parser on arbitrary arguments (the input split at NUL
// bytes): every option and value is either taken or refused with its error
// line, never read past, and the nice value stays in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/gki/gki.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "runtime/main/ksn_main.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool init = [] {
    GKI_init();
    return true;
  }();
  (void)init;
  std::vector<std::string> args{"hvpd"};
  std::string cur;
  for (size_t i = 0; i < size && args.size() < 40; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  if (!cur.empty()) args.push_back(cur);
  // Each argument in its own exact-size allocation.
  std::vector<char*> argv;
  for (const std::string& a : args) {
    char* p = static_cast<char*>(std::malloc(a.size() + 1));
    std::memcpy(p, a.c_str(), a.size() + 1);
    argv.push_back(p);
  }
  const tKSN_CMDLINE_RESULT r = ksn_main_parse_cmdline(static_cast<int>(argv.size()), argv.data());
  if (r.nice_incr < -19 || r.nice_incr > 19) abort();
  if (!r.ok && std::memchr(r.err_text, '\0', sizeof r.err_text) == nullptr) abort();
  if (std::memchr(ksn_appl_cfg.patchfile, '\0', sizeof ksn_appl_cfg.patchfile) == nullptr) abort();
  for (char* p : argv) std::free(p);
  ksn_appl_cfg = tKSN_APPL_CFG{};
  return 0;
}
