// Test-only: every warning of the hooks test binary goes to one temporary file, so tests can
// see exactly which warnings a call logged.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"
#include "tests/support/testing/testing.h"

namespace tevra::hooks::test {

inline std::filesystem::path g_log_path;

inline const std::filesystem::path& log_path() {
  static const std::filesystem::path path = [] {
    auto p = std::filesystem::temp_directory_path() / ("pavix-hooks-test-" + std::to_string(::getpid()) + ".log");
    g_log_path = p;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(g_log_path, ec);
    });
    auto out = log::LogOutput::open_append(p, log::Filter::default_filter());
    if (out) {
      std::vector<std::unique_ptr<log::LogOutput>> outputs;
      outputs.push_back(std::move(*out));
      log::install_dispatcher(std::make_unique<log::Dispatcher>(std::move(outputs)));
    }
    return p;
  }();
  return path;
}

// What the log gained while `f` ran.
template <class F>
std::string logged_during(F&& f) {
  const auto& p = log_path();
  const std::size_t before = testing::read_file(p).size();
  f();
  return testing::read_file(p).substr(before);
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace tevra::hooks::test
