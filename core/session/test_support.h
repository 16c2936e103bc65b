// Helpers for this folder's tests: a self-removing temporary folder, file helpers and a log
// capture that collects warnings for assertions.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "core/session/record.h"
#include "tests/support/testing/testing.h"

namespace tevra::session::testing {

using tevra::testing::read_file;
using tevra::testing::TempDir;
using tevra::testing::write_file;

// Builds a log file record by record (and raw lines) for fixtures.
class LogBuilder {
 public:
  LogBuilder& add(const SessionRecord& r) {
    text_ += session_record_serialize_to_vec(r).value();
    text_ += '\n';
    return *this;
  }
  LogBuilder& raw(const std::string& line) {
    text_ += line;
    text_ += '\n';
    return *this;
  }
  const std::string& text() const { return text_; }
  void write(const std::filesystem::path& p) const { write_file(p, text_); }

 private:
  std::string text_;
};

inline base::Instant test_time(int seconds) {
  return base::Instant{} + std::chrono::seconds(1741939000 + seconds);
}

}  // namespace tevra::session::testing

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"

namespace tevra::session::testing {

// Every warning of this test binary goes to one file, installed once and removed at exit.
inline const std::filesystem::path& test_log_path() {
  static std::filesystem::path stored;
  static const std::filesystem::path& path = [] () -> const std::filesystem::path& {
    stored = std::filesystem::temp_directory_path() /
             ("pavix-session-test-" + std::to_string(::getpid()) + ".log");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(stored, ec);
    });
    auto out = log::LogOutput::open_append(stored, log::Filter::default_filter());
    if (out) {
      std::vector<std::unique_ptr<log::LogOutput>> outputs;
      outputs.push_back(std::move(*out));
      log::install_dispatcher(std::make_unique<log::Dispatcher>(std::move(outputs)));
    }
    return stored;
  }();
  return path;
}

// What the log gained while `f` ran.
template <class F>
std::string logged_during(F&& f) {
  const auto& p = test_log_path();
  const std::size_t before = read_file(p).size();
  f();
  return read_file(p).substr(before);
}

inline std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace tevra::session::testing
