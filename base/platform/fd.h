#pragma once
// UniqueFd: the one owner of an open descriptor, closed when the owner goes (or is reset).
// Moving hands the descriptor on and leaves the source empty (-1). The platform types that
// hold an open file (FileLock, InstanceLock, SharedMemory) keep theirs in one.
//
// Thread-safety: a UniqueFd belongs to one thread at a time.

namespace base::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  // The descriptor, -1 when empty; it stays owned here.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1) noexcept;
  // Gives the descriptor up without closing it; the caller owns it then.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace base::platform
