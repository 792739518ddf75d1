// The patch file chosen from the controller's local name: any name (up to
// the 248 bytes of the field, in an exact-size buffer) picks either no file
// or a "/system/bin/" file that starts with the name and ends ".hcd", and the
// stored path always ends within its field.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_root.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/bt_types.h"
#include "runtime/gki/gki.h"
#include "adaptation/btapp/ksn_appl_cfg.h"
#include "runtime/main/ksn_bringup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_root::make({"/system/bin"});
  static const bool init = [] {
    GKI_init();
    appl_trace_level.store(0);
    const char* files[] = {"QMX7731B1_v3.hcd", "qmx7731b1.hcd", "patchfile.hcd", "QMX.txt", "Q.hcd"};
    for (const char* f : files) {
      const int fd = open((root + "/system/bin/" + f).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) close(fd);
    }
    const std::string long_name = root + "/system/bin/QMXL" + std::string(120, 'x') + ".hcd";
    const int fd = open(long_name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
    return true;
  }();
  (void)init;
  const size_t n = std::min(size, BD_NAME_LEN);
  std::vector<char> name(data, data + n);  // not terminated when it fills the field
  if (n < BD_NAME_LEN) name.push_back('\0');
  ksn_appl_cfg.patchfile[0] = '\0';
  const uint8_t found = ksn_main_findpatch(name.data());
  const char* pf = ksn_appl_cfg.patchfile;
  if (std::memchr(pf, '\0', sizeof ksn_appl_cfg.patchfile) == nullptr) abort();
  if (found) {
    const std::string p = pf;
    const std::string chip(name.data(), strnlen(name.data(), n));
    if (p.rfind(KSN_PATCHFILE_DIR, 0) != 0 || p.size() < 4 || p.compare(p.size() - 4, 4, ".hcd") != 0) abort();
    if (p.compare(sizeof(KSN_PATCHFILE_DIR) - 1, chip.size(), chip) != 0) abort();
  }
  return 0;
}
