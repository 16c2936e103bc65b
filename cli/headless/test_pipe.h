// What the headless tests share: a pipe that closes its ends when it goes, and the bound on
// every wait.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "core/async/clock.h"

namespace tevra::cli::headless::test_io {

inline async::Deadline bound() { return async::real_clock().after(std::chrono::seconds(10)); }

struct Pipe {
  int r = -1;
  int w = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      r = fds[0];
      w = fds[1];
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  void write(std::string_view s) const { ASSERT_EQ(::write(w, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void close_write() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void close_read() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  // Everything until every writer has closed.
  std::string read_all() const {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(r, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

}  // namespace tevra::cli::headless::test_io
