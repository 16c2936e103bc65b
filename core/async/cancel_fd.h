// A descriptor that becomes readable when a token is cancelled, so a poll() over sockets or
// pipes wakes at once instead of noticing the cancellation at its next time-out. Used by the hook
// runner and the sign-in's callback listener.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "core/async/cancel_token.h"

namespace tevra::async {

class CancelFd {
 public:
  explicit CancelFd(const CancelToken& cancel) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ >= 0) {
      registration_ = cancel.on_cancel([fd = fd_] {
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~CancelFd() {
    registration_.reset();
    if (fd_ >= 0) ::close(fd_);
  }
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  // -1 when no eventfd could be made; callers then poll with short time-outs.
  int fd() const { return fd_; }

 private:
  int fd_;
  CancelRegistration registration_;
};

}  // namespace tevra::async
