/*
 * Turns a token's cancellation into a readable eventfd, and unregisters the callback before
 * closing so that it cannot write to a closed descriptor.
 */
#include "core/async/cancel_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tevra::async {

CancelFd::CancelFd(const CancelToken& cancel) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fd_ >= 0) {
    registration_ = cancel.on_cancel([fd = fd_] {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    });
  }
}

CancelFd::~CancelFd() {
  registration_.reset();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tevra::async
