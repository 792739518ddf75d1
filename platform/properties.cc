#include "platform/properties.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/root.h"
#include "platform/safe_file.h"

namespace {

std::string store_dir() { return hvp::root_path("/data/property"); }

// Creates every missing folder of path (like mkdir -p).
bool make_dirs(const std::string& path) {
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    cur = path.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

void copy_out(char* value, const char* src, size_t n) {
  n = std::min(n, PROP_VALUE_MAX - 1);
  std::memcpy(value, src, n);
  value[n] = '\0';
}

// Reads a stored value; false when the key has no file. Anything but a
// regular file (a FIFO would hold the caller for ever) is refused and logged.
bool read_value(const std::string& key, std::string& out) {
  const std::string path = store_dir() + "/" + key;
  hvp::UniqueFd fd(hvp::open_regular_read(path.c_str()));
  if (!fd.valid()) {
    if (errno == EINVAL) {
      HVP_LOG_LIMITED(HVP_LOG_ERROR, "HVPD", "property %s: not a regular file, ignored", key.c_str());
    }
    return false;
  }
  char buf[PROP_VALUE_MAX];
  ssize_t n;
  do {
    n = read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  // A value written by hand or by a script keeps its line break in the
  // file; every reader takes the value without trailing white space.
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ' || buf[n - 1] == '\t')) --n;
  out.assign(buf, static_cast<size_t>(n));
  return true;
}

}  // namespace

bool property_key_valid(const char* key) {
  if (key == nullptr) return false;
  size_t len = std::strlen(key);
  if (len == 0 || len >= PROP_NAME_MAX || key[0] == '.') return false;
  if (std::strstr(key, "..") != nullptr) return false;
  for (size_t i = 0; i < len; ++i) {
    char c = key[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-' || c == '@' || c == ':';
    if (!ok) return false;
  }
  return true;
}

int property_get(const char* key, char* value, const char* default_value) {
  std::string stored;
  if (property_key_valid(key) && read_value(key, stored)) {
    copy_out(value, stored.data(), stored.size());
    return static_cast<int>(std::strlen(value));
  }
  if (default_value != nullptr) {
    copy_out(value, default_value, std::strlen(default_value));
    return static_cast<int>(std::strlen(value));
  }
  value[0] = '\0';
  return 0;
}

int property_set(const char* key, const char* value) {
  if (!property_key_valid(key)) return -1;
  if (value == nullptr) value = "";
  size_t len = std::strlen(value);
  if (len >= PROP_VALUE_MAX) return -1;
  std::string dir = store_dir();
  if (!make_dirs(dir)) return -1;
  // Write a private temporary file, then rename: readers see the old or the new value.
  char tmp_name[PROP_NAME_MAX + 48];
  std::snprintf(tmp_name, sizeof tmp_name, "/.tmp.%d.%ld.%s", static_cast<int>(getpid()),
                static_cast<long>(gettid()), key);
  std::string tmp = dir + tmp_name;
  // Created new, never through a link planted at the name; a leftover of
  // this name (ours or planted) is removed first: unlink never follows.
  int fd = hvp::create_exclusive(tmp.c_str(), 0644);
  if (fd < 0 && errno == EEXIST && unlink(tmp.c_str()) == 0) fd = hvp::create_exclusive(tmp.c_str(), 0644);
  if (fd < 0) return -1;
  bool ok = write(fd, value, len) == static_cast<ssize_t>(len);
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), (dir + "/" + key).c_str()) != 0) {
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

int property_list(void (*fn)(const char* key, const char* value, void* cookie), void* cookie) {
  DIR* d = opendir(store_dir().c_str());
  if (d == nullptr) return 0;
  std::vector<std::string> keys;
  while (struct dirent* e = readdir(d)) {
    if (property_key_valid(e->d_name)) keys.emplace_back(e->d_name);
  }
  closedir(d);
  std::sort(keys.begin(), keys.end());
  int count = 0;
  for (const auto& k : keys) {
    std::string v;
    if (!read_value(k, v)) continue;
    fn(k.c_str(), v.c_str(), cookie);
    ++count;
  }
  return count;
}
