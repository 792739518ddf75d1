// A private HVPD_ROOT for fuzz targets that read or write the daemon's files.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_root {

// Makes the root once (with the given folders under it) and returns it;
// it is removed when the process ends.
inline const std::string& make(std::initializer_list<const char*> dirs) {
  static const std::string root = [&] {
    char tmpl[] = "/tmp/hvpd-fuzz-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    setenv("HVPD_ROOT", tmpl, 1);
    for (const char* d : dirs) {
      std::string path = tmpl;
      std::string rest = d;
      size_t pos = 0;
      while (pos != std::string::npos) {
        pos = rest.find('/', pos + 1);
        mkdir((path + rest.substr(0, pos)).c_str(), 0700);
      }
    }
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(getenv("HVPD_ROOT"), ec);
    });
    return std::string(tmpl);
  }();
  return root;
}

}  // namespace fuzz_root
