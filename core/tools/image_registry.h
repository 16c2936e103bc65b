// The session's numbered prompt images: prompt intake adds an entry for every image it stores
// for a model without image input; describe_image reads them through the tool context.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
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
};

}  // namespace tevra::tools
