// The printer's document store.
#include "bpp/bpp_prt_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keeps a small table of documents being received, each written to a temporary file in one folder
// and later linked to its real name. Opening claims a slot and returns the descriptor by which
// writes and the close find it; completion and dropping find it by path. Close and completion may
// come in either order, and the second of them gives the name and frees the slot. Initialising
// comes first, since opening fails while no folder is set.
constexpr char kTmpPrefix[] = ".bpp-part-";

struct Doc {
  int fd;            // -1 once closed
  bool used;
  bool closed;
  bool complete;
  bool failed;       // a write failed: never given its name
  char path[BPP_STORE_PATH];  // the name it is to take
  char tmp[BPP_STORE_PATH];
  char stored[BPP_STORE_PATH];
};

struct Store {
  char dir[256];  // leaves room for one element under it
  Doc docs[BPP_STORE_MAX];
  char last_path[BPP_STORE_PATH];
  char last_stored[BPP_STORE_PATH];
};
Store g_store;

bool safe_element(const char* s) {
  // At most 201 bytes are looked at, so a name of 200 bytes passes and a longer one fails without
  // being read to its end. Bytes from 0x80 up pass, so UTF-8 names are kept.
  const size_t n = strnlen(s, 201);
  if (n == 0 || n > 200 || std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return s[0] != '.';  // no hidden names, so none can meet the temporary ones
}

// Links the complete document to its name, or to "name.N" when that is
// taken: an existing file is never replaced or truncated.
void give_name(Doc* d) {
  d->stored[0] = '\0';
  if (!d->failed) {
    // link fails with EEXIST when the name exists, so testing and taking the name are one step.
    // With a.txt and a.txt.1 present, k = 2 gives a.txt.2. After .99, or on another error, stored
    // stays empty.
    for (int k = 0; k < 100 && d->stored[0] == '\0'; ++k) {
      char name[BPP_STORE_PATH];
      if (k == 0) std::snprintf(name, sizeof name, "%s", d->path);
      else if (std::snprintf(name, sizeof name, "%s.%d", d->path, k) >= static_cast<int>(sizeof name)) break;
      if (link(d->tmp, name) == 0) std::snprintf(d->stored, sizeof d->stored, "%s", name);
      else if (errno != EEXIST) break;
    }
  }
  // After a successful link the contents live on under the new name; otherwise this removes them.
  unlink(d->tmp);
  std::snprintf(g_store.last_path, sizeof g_store.last_path, "%s", d->path);
  std::snprintf(g_store.last_stored, sizeof g_store.last_stored, "%s", d->stored);
  *d = Doc{};
  // 0 is a valid descriptor, so a free slot holds -1.
  d->fd = -1;
}

Doc* by_fd(int fd) {
  // Closed documents are passed over because the system may reuse their descriptor number.
  for (Doc& d : g_store.docs)
    if (d.used && !d.closed && d.fd == fd) return &d;
  return nullptr;
}
Doc* by_path(const char* p_path) {
  for (Doc& d : g_store.docs)
    if (d.used && p_path != nullptr && std::strcmp(d.path, p_path) == 0) return &d;
  return nullptr;
}

}  // namespace

bool bpp_prt_store_init(const char* p_dir) {
  for (Doc& d : g_store.docs)
    if (d.used) bpp_prt_store_drop(d.path);
  g_store = Store{};
  for (Doc& d : g_store.docs) d.fd = -1;
  struct stat st;
  // lstat does not follow links, so a link to a folder is refused. The stored folder is still
  // empty here, which keeps opening shut off after a failure.
  if (p_dir == nullptr || lstat(p_dir, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (std::snprintf(g_store.dir, sizeof g_store.dir, "%s", p_dir) >= static_cast<int>(sizeof g_store.dir)) {
    g_store.dir[0] = '\0';
    return false;
  }
  if (DIR* dir = opendir(p_dir)) {
    while (dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, kTmpPrefix, sizeof kTmpPrefix - 1) != 0) continue;
      char p[BPP_STORE_PATH];
      if (std::snprintf(p, sizeof p, "%s/%s", p_dir, e->d_name) < static_cast<int>(sizeof p)) unlink(p);
    }
    closedir(dir);
  }
  return true;
}

void bpp_prt_store_path(const char* p_name, char* p_out, size_t out_len) {
  const char* element = p_name != nullptr && safe_element(p_name) ? p_name : "document";
  if (std::snprintf(p_out, out_len, "%s/%s", g_store.dir, element) >= static_cast<int>(out_len))
    std::snprintf(p_out, out_len, "%s/document", g_store.dir);
}

int bpp_prt_store_open(const char* p_path) {
  if (g_store.dir[0] == '\0' || p_path == nullptr) return -1;
  // Only names this store gave out: one element under its folder.
  const size_t dl = std::strlen(g_store.dir);
  // With the folder /srv/p, the path /srv/p2/a fails the slash test and /srv/p/a/b fails the
  // element test.
  if (std::strncmp(p_path, g_store.dir, dl) != 0 || p_path[dl] != '/' || !safe_element(p_path + dl + 1)) return -1;
  Doc* d = nullptr;
  for (Doc& x : g_store.docs)
    if (!x.used && d == nullptr) d = &x;
  // A path still in the table cannot be opened again, so a lookup by path has one answer.
  if (d == nullptr || by_path(p_path) != nullptr) return -1;
  std::snprintf(d->tmp, sizeof d->tmp, "%s/%sXXXXXX", g_store.dir, kTmpPrefix);
  // mkstemp creates with O_EXCL and mode 0600: never an existing file or a link.
  const int fd = mkostemp(d->tmp, O_CLOEXEC);
  if (fd < 0) return -1;
  d->used = true;
  d->fd = fd;
  std::snprintf(d->path, sizeof d->path, "%s", p_path);
  return fd;
}

bool bpp_prt_store_write(int fd, const uint8_t* p, uint16_t len) {
  Doc* d = by_fd(fd);
  if (d == nullptr) return false;
  size_t done = 0;
  while (done < len) {
    const ssize_t n = write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The mark stays set, so later successful writes cannot earn a partial document its name.
      // The descriptor stays open until close or drop.
      d->failed = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void bpp_prt_store_close(int fd) {
  Doc* d = by_fd(fd);
  if (d == nullptr) return;
  // Flushed before the name is given; a flush error counts like a failed write.
  if (fsync(fd) != 0) d->failed = true;
  close(fd);
  d->fd = -1;
  d->closed = true;
  if (d->complete) give_name(d);
}

void bpp_prt_store_complete(const char* p_path) {
  Doc* d = by_path(p_path);
  if (d == nullptr) return;
  d->complete = true;
  if (d->closed) give_name(d);
}

void bpp_prt_store_drop(const char* p_path) {
  Doc* d = by_path(p_path);
  if (d == nullptr) return;
  if (d->fd >= 0) close(d->fd);
  unlink(d->tmp);
  *d = Doc{};
  d->fd = -1;
}

const char* bpp_prt_store_stored(const char* p_path) {
  // Only the latest finished document is remembered. One that got no name is remembered too, with
  // an empty text.
  return p_path != nullptr && std::strcmp(p_path, g_store.last_path) == 0 ? g_store.last_stored : "";
}
