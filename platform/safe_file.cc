/*
 * Opens, creates, checks and reads files by descriptor. The type and owner checks use fstat on the
 * open descriptor and not on the path, so what was checked is what is read afterwards. The reading
 * side keeps its descriptor in UniqueFd, which closes it on each early return.
 */
#include "platform/safe_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hvp {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int open_regular_read(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return -1;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  // Clears O_NONBLOCK alone and keeps the other status flags. release() comes last, so a failure
  // here still closes the descriptor.
  const int fl = fcntl(fd.get(), F_GETFL);
  if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  return fd.release();
}

int create_exclusive(const char* path, mode_t mode, int flags) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, mode);
  if (fd < 0) return -1;
  // The umask may have narrowed the mode; never widen past what was asked.
  (void)fchmod(fd, mode);
  return fd;
}

bool file_is_trusted(int fd, uid_t owner_uid) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != owner_uid) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool read_regular_file(const char* path, size_t max_bytes, std::string& out) {
  UniqueFd fd(open_regular_read(path));
  if (!fd.valid()) return false;
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    // Tested before the append: with max_bytes 5000, a read of 4096 passes and 1000 more make
    // 5096, which fails. out is assigned only after the loop, so a failure leaves it unchanged.
    if (data.size() + static_cast<size_t>(n) > max_bytes) {
      errno = EFBIG;
      return false;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  out = std::move(data);
  return true;
}

}  // namespace hvp
