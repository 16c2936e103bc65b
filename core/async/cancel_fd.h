// A descriptor that becomes readable when a cancellation token fires, so a poll() over pipes and
// sockets wakes at once on a cancel. Used by the hook runner and the host channel.
#pragma once

#include "core/async/cancel_token.h"

namespace tevra::async {

class CancelFd {
 public:
  // -1 from fd() when no eventfd could be made; callers then look at the token themselves.
  explicit CancelFd(const CancelToken& cancel);
  ~CancelFd();
  CancelFd(const CancelFd&) = delete;
  CancelFd& operator=(const CancelFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  CancelRegistration registration_;
};

}  // namespace tevra::async
