/*
 * Checks folder names, copies trees and swaps a finished copy into place.
 * replace_with_staged_copy() does the slow copying into the staging folder first, through
 * copy_folder_tree(), so the target is touched only by renames. Errors come back as the system's
 * text, while cleanup failures are ignored.
 */
#include "core/skills/install/place.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/platform/os_error.h"

namespace tevra::skills::install {

bool is_identifier(std::string_view text) {
  // Explicit ranges keep the test to ASCII whatever the locale.
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (text.empty() || !alnum(text.front())) return false;
  for (char c : text) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}
namespace fs = std::filesystem;
namespace {

std::string text_of(const std::error_code& ec) { return platform::OsError{ec.value(), {}}.os_text(); }

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove_all(p, ignored);
}

}  // namespace

std::expected<void, std::string> copy_folder_tree(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(text_of(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(text_of(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path& from = it->path();
    // symlink_status() describes the link itself, so a link is neither a directory nor a regular
    // file here and matches no branch below.
    const fs::file_status st = fs::symlink_status(from, ec);
    if (ec) return std::unexpected(text_of(ec));
    const fs::path to = destination / from.filename();
    if (fs::is_directory(st)) {
      if (auto r = copy_folder_tree(from, to); !r) return r;
    } else if (fs::is_regular_file(st)) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(text_of(ec));
    }
  }
  // A failed increment turns the iterator into the end iterator, which ends the loop like a normal
  // finish; only ec tells the two apart.
  if (ec) return std::unexpected(text_of(ec));
  return {};
}

std::expected<void, std::string> replace_with_staged_copy(const fs::path& source, const fs::path& target,
                                                          const fs::path& staging, const fs::path& aside) {
  if (auto copied = copy_folder_tree(source, staging); !copied) {
    remove_quietly(staging);
    return copied;
  }
  std::error_code ec;
  // Looking at the link itself makes a dangling link count as an existing target, so it is moved
  // aside too.
  const bool had_target = fs::exists(fs::symlink_status(target, ec));
  if (had_target && std::rename(target.c_str(), aside.c_str()) != 0) {
    // Saved before the cleanup, whose own system calls can overwrite errno.
    const int code = errno;
    remove_quietly(staging);
    return std::unexpected(platform::OsError{code, {}}.os_text());
  }
  if (std::rename(staging.c_str(), target.c_str()) != 0) {
    const int code = errno;
    if (had_target) std::rename(aside.c_str(), target.c_str());
    remove_quietly(staging);
    return std::unexpected(platform::OsError{code, {}}.os_text());
  }
  if (had_target) remove_quietly(aside);
  return {};
}

}  // namespace tevra::skills::install
