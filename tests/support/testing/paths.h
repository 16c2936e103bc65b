// Where a test finds the source tree and the programs it runs, found at run time rather than
// compiled in, so that a test object is the same in every clone and the compiler cache serves it.
// ctest names the source tree in PAVIX_SOURCE_DIR (pavix_test in cmake/pavix.cmake); the pavix
// executable is the one of the build folder the test binary sits in, unless PAVIX_BIN names
// another. A test binary started by hand finds both from its own place in the build folder.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace tevra::testing {

namespace paths_detail {

// The build folder holding this test binary: the nearest folder above it with a CMakeCache.txt.
inline std::filesystem::path build_dir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  while (!ec && !dir.empty()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir;
    if (dir == dir.root_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

// A value of the build folder's CMakeCache.txt ("CMAKE_HOME_DIRECTORY" and the like).
inline std::string cache_value(std::string_view key) {
  std::ifstream in(build_dir() / "CMakeCache.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      std::size_t eq = line.find('=');
      if (eq != std::string::npos) return line.substr(eq + 1);
    }
  }
  return {};
}

inline std::string from_env_or(const char* name, std::string (*fallback)()) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') return value;
  return fallback();
}

}  // namespace paths_detail

// The root of the source tree.
inline const std::filesystem::path& source_dir() {
  static const std::filesystem::path dir = paths_detail::from_env_or(
      "PAVIX_SOURCE_DIR", [] { return paths_detail::cache_value("CMAKE_HOME_DIRECTORY"); });
  return dir;
}

// A file of the source tree, by its path from the root ("tests/support/fake_helpers").
inline std::filesystem::path source_path(std::string_view relative) { return source_dir() / relative; }

// A program of the build folder this binary sits in, by its path from that folder's root
// ("tests/support/fake_host/fake_host").
inline std::string build_path(std::string_view relative) {
  static const std::filesystem::path dir = paths_detail::build_dir();
  return (dir / relative).string();
}

// The pavix executable under test.
inline const char* pavix_bin() {
  static const std::string bin = paths_detail::from_env_or(
      "PAVIX_BIN", [] { return (paths_detail::build_dir() / "cli" / "pavix").string(); });
  return bin.c_str();
}

}  // namespace tevra::testing

// The end-to-end tests name the executable they run as PAVIX_BIN.
#ifndef PAVIX_BIN
#define PAVIX_BIN (::tevra::testing::pavix_bin())
#endif
