// The customisation file and its setters on arbitrary file contents: the
// reader keeps to its 31-entry block (exactly that size here, so ASan sees
// any step past it), every entry names a known option and holds a terminated
// value, and each setter takes what was read, whatever it is.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "adaptation/btapp/hvp_cfg.h"
#include "fuzz/fuzz_root.h"
#include "runtime/gki/bt_trace.h"
#include "runtime/gki/gki.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_root::make({"/etc/bluetooth"});
  static const bool init = [] {
    GKI_init();
    appl_trace_level.store(0);
    return true;
  }();
  (void)init;
  const std::string path = root + "/etc/bluetooth/qmx_cust.conf";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);

  std::vector<tHVP_CONF_PARAM> block(HVP_CONF_MAX_PARAMS + 1);
  const int n = hvp_cfg_read_conf("/etc/bluetooth/qmx_cust.conf", conf_table.data(), block.data(),
                                  HVP_CONF_MAX_PARAMS);
  if (n < 0 || n > HVP_CONF_MAX_PARAMS || block[static_cast<size_t>(n)].opt_idx != 0) abort();
  for (int i = 0; i < n; ++i) {
    const tHVP_CONF_PARAM& p = block[static_cast<size_t>(i)];
    if (p.opt_idx == 0 || p.opt_idx >= conf_table.size()) abort();
    if (std::memchr(p.value, '\0', sizeof p.value) == nullptr) abort();
  }
  // The capture switch stays off: there is no card folder here.
  static const uint32_t kIgnore[] = {HVP_CONF_OPT_BTSNOOP, 0};
  hvp_cfg_set_conf(conf_table.data(), block.data(), kIgnore);
  for (uint32_t idx = HVP_CONF_OPT_AFH_FIRST; idx <= HVP_CONF_OPT_TRACE; ++idx) {
    hvp_cfg_set_by_idx_conf(conf_table.data(), block.data(), idx);
  }
  // Each setter straight on the input as one value.
  std::vector<char> value(data, data + size);
  value.push_back('\0');
  for (uint32_t idx = HVP_CONF_OPT_AFH_FIRST; idx <= HVP_CONF_OPT_TRACE; ++idx) {
    const tHVP_CONF_OPT& opt = conf_table[idx - 1];
    const int r = opt.setter(idx, opt.name, value.data(), nullptr);
    if (r != 1 && r != -1) abort();
  }
  return 0;
}
