// Test-only log capture: the first use installs the process-wide dispatcher with one output, a
// temporary file removed at exit, under the default filter, so a test can see exactly which
// warnings a call logged. Binaries that include this link pavix_log (every area's library does).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/dispatcher.h"
#include "core/log/filter.h"
#include "core/log/output.h"
#include "tests/support/testing/testing.h"

namespace tevra::testing {

inline const std::filesystem::path& captured_log_path() {
  static std::filesystem::path path;
  static const bool installed = [] {
    path = std::filesystem::temp_directory_path() / ("pavix-test-" + std::to_string(::getpid()) + ".log");
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    });
    auto out = log::LogOutput::open_append(path, log::Filter::default_filter());
    if (!out) return false;
    std::vector<std::unique_ptr<log::LogOutput>> outputs;
    outputs.push_back(std::move(*out));
    return log::install_dispatcher(std::make_unique<log::Dispatcher>(std::move(outputs)));
  }();
  (void)installed;
  return path;
}

// What the log gained while `f` ran.
template <class F>
std::string logged_during(F&& f) {
  const auto& p = captured_log_path();
  const std::size_t before = read_file(p).size();
  f();
  return read_file(p).substr(before);
}

// How often `needle` occurs in `text` (occurrences may overlap).
inline std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace tevra::testing
