// Opening files the daemon reads or creates, the one way every layer does it.
// Readers must never stall on a FIFO or device planted where a file belongs;
// writers must never follow a link or reuse a file someone else prepared.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace hvp {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens `path` (a host path, already resolved) for reading. The open itself is
// non-blocking, so a FIFO cannot hold the caller; anything but a regular file
// is refused with errno EINVAL. The descriptor returned is blocking again.
// Returns -1 with errno set on failure.
int open_regular_read(const char* path);

// Creates `path` new: O_EXCL|O_NOFOLLOW, so an existing file or a planted link
// is never written through. `flags` adds to O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|
// O_CLOEXEC. Returns -1 with errno set (EEXIST when the name is taken).
int create_exclusive(const char* path, mode_t mode = 0600, int flags = 0);

// True when the open file is owned by root or `owner_uid` and neither its group
// nor others may write it: the test for files that can switch on traces or
// captures.
bool file_is_trusted(int fd, uid_t owner_uid);

// Reads a whole regular file of at most `max_bytes` into `out`. Fails (false)
// for a non-regular file, a read error, or a file larger than `max_bytes`.
bool read_regular_file(const char* path, size_t max_bytes, std::string& out);

}  // namespace hvp
