// The session's numbered prompt images: prompt intake adds an entry for every image it stores
// for a model without image input; describe_image reads them through the tool context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace tevra::tools {

struct ImageEntry {
  std::string display_name;
  std::string sha256;
  std::string media_type;
  // The stored blob. Absolute, so that joined to the session folder it still names the same
  // file after the session moved.
  std::filesystem::path path;
  std::uint64_t number = 0;
  std::uint64_t bytes = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Shared by prompt intake and the tools of one session; entries stay in the order they came.
struct ImageRegistry {
  std::mutex mu;
  std::vector<ImageEntry> entries;
  // Where the images of a run without a session log are kept (a private temporary folder made
  // on first use), never the project folder; it goes with the registry.
  std::filesystem::path scratch;

  ImageRegistry() = default;
  ImageRegistry(const ImageRegistry&) = delete;
  ImageRegistry& operator=(const ImageRegistry&) = delete;
  ~ImageRegistry() {
    std::error_code ignored;
    if (!scratch.empty()) std::filesystem::remove_all(scratch, ignored);
  }
};

}  // namespace tevra::tools
