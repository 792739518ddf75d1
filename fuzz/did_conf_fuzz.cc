// The Device ID file on arbitrary contents: every section parsed keeps each
// value terminated within its field, and a record built from it carries
// terminated texts that fit the service record's fields.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "adaptation/btapp/btapp_conf.h"
#include "fuzz/fuzz_root.h"
#include "platform/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = fuzz_root::make({"/etc/bluetooth"});
  static const bool quiet = [] {
    setenv("HVPD_LOG_FILE", "/dev/null", 1);
    hvp_log_reopen();
    return true;
  }();
  (void)quiet;
  const std::string path = root + BTAPP_DID_CONF_PATH;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
  for (unsigned i = 1; i <= BTAPP_DID_MAX_RECORDS; ++i) {
    auto pairs = did_conf_pairs;
    for (auto& p : pairs) p.value[0] = '\0';
    const int found = hvp_cfg_parse_conf_file(BTAPP_DID_CONF_PATH, pairs.data(), pairs.size(), i);
    for (const auto& p : pairs) {
      if (std::memchr(p.value, '\0', sizeof p.value) == nullptr) abort();
    }
    tSDP_DI_RECORD rec{};
    if (found == 1 && btapp_conf_build_did(pairs.data(), i, &rec)) {
      for (const char* t : {rec.client_executable_url, rec.service_description, rec.documentation_url}) {
        if (std::memchr(t, '\0', SDP_MAX_DI_TEXT) == nullptr) abort();
      }
      if (rec.vendor_id_source != 1 && rec.vendor_id_source != 2) abort();
    }
  }
  return 0;
}
