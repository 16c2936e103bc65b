/*
 * Keeps the images of a prompt on disk and makes the prompt's markers agree with their numbers in
 * the registry. store_prompt_images picks a folder, persists each image under its digest, records
 * an entry for it, and then returns the text with markers appended or renumbered. The registry is
 * shared, so its mutex is taken for each access and released while files are written.
 */
#include "core/agent/workspace/prompt_images.h"

#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/agent/workspace/log_target.h"
#include "core/base/utf8.h"
#include "core/platform/atomic_write.h"
#include "core/platform/paths.h"
#include "core/session/writer.h"

namespace tevra::agent::workspace {

namespace {

constexpr std::string_view kMarkerOpen = "[ image #";
constexpr std::string_view kMarkerClose = " ]";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::expected<fs::path, std::string> persist(const fs::path& folder, const prompt::PreparedImage& image) {
  // The digest becomes a file name, so its form is checked before any path is built from it.
  if (!is_sha256_hex(image.sha256)) return std::unexpected(std::string("invalid sha256 digest"));
  if (folder.empty()) return std::unexpected(std::string("no folder to keep it in"));
  std::error_code ec;
  // create_directories returns true only when it made the folder, so one that was already there
  // keeps its permissions.
  if (fs::create_directories(folder, ec) && !ec) {
    // Prompt images are private like the session log beside them.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
    ec.clear();
  }
  if (ec) return std::unexpected(ec.message());
  const fs::path path = folder / fmt::format("{}.{}", image.sha256, image_extension(image.media_type));
  // The name is the digest, so a file already present under it is reused instead of written again.
  if (fs::exists(path, ec)) return path;
  // Written whole or not at all: a half-written file would be taken as stored by the next task.
  if (auto w = platform::atomic_write(path, image.data); !w) return std::unexpected(w.error().to_string());
  return path;
}

}  // namespace

std::string_view image_extension(std::string_view media_type) {
  if (media_type == "image/png") return "png";
  if (media_type == "image/jpeg") return "jpg";
  if (media_type == "image/gif") return "gif";
  if (media_type == "image/webp") return "webp";
  return "bin";
}

// Only lowercase digits are accepted; the same digest in uppercase is refused.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::string image_marker(std::uint64_t number) { return fmt::format("[ image #{} ]", number); }

std::vector<MarkerMatch> find_image_markers(std::string_view text) {
  std::vector<MarkerMatch> out;
  std::size_t from = 0;
  while ((from = text.find(kMarkerOpen, from)) != std::string_view::npos) {
    std::size_t p = from + kMarkerOpen.size();
    // In "[ image #12 ]" the digits start at offset 9 and p stops at 11; with the two closing
    // characters the match is 13 long.
    const std::size_t digits_at = p;
    while (p < text.size() && is_digit(text[p])) ++p;
    // A marker without digits or without its exact closing is plain text; the search resumes one
    // character further on.
    if (p == digits_at || text.substr(p, kMarkerClose.size()) != kMarkerClose) {
      ++from;
      continue;
    }
    MarkerMatch m;
    m.pos = from;
    m.len = p + kMarkerClose.size() - from;
    const auto r = std::from_chars(text.data() + digits_at, text.data() + p, m.number);
    // A number too large for the field still counts as a marker, but is flagged so that callers do
    // not use its value.
    m.valid_number = r.ec == std::errc();
    if (!m.valid_number) m.number = 0;
    out.push_back(m);
    from += m.len;
  }
  return out;
}

std::string store_prompt_images(std::string_view prompt_text, std::span<const prompt::PreparedImage> images,
                                const fs::path& session_log, ImageRegistry& registry,
                                const protocol::EventSender& events) {
  fs::path folder = session::session_dir_of(session_log) / "attachments";
  if (session::session_log_disabled(session_log)) {
    // The scratch folder is made once and remembered in the registry, so later prompts use it too.
    // If it cannot be made, the empty folder makes persist report an error for each image.
    std::lock_guard lock(registry.mu);
    if (registry.scratch.empty()) {
      if (auto made = platform::make_private_temp_dir("pavix-images-")) registry.scratch = *made;
    }
    folder = registry.scratch.empty() ? fs::path() : registry.scratch / "attachments";
  }
  std::uint64_t base = 0;
  {
    std::lock_guard lock(registry.mu);
    // Numbers start at 1 and continue across prompts: with two entries registered, the next image
    // is number 3.
    base = registry.entries.size() + 1;
  }
  std::vector<std::uint64_t> numbers;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const auto& image = images[i];
    auto stored = persist(folder, image);
    // A failed image is reported and gets neither an entry nor a number; the rest are still
    // stored.
    if (!stored) {
      (void)protocol::agent_event_send(
          events, protocol::ev::Error{fmt::format("describe_image: failed to persist attachment `{}`: {}",
                                                  image.display_name, stored.error())});
      continue;
    }
    ImageEntry entry{image.display_name, image.sha256, image.media_type, *stored,
                     base + i,           image.bytes,  image.width,      image.height};
    {
      std::lock_guard lock(registry.mu);
      registry.entries.push_back(std::move(entry));
    }
    numbers.push_back(base + i);
  }

  const auto markers = find_image_markers(prompt_text);
  // The typed markers cannot be paired with the images, so the text is left alone and new markers
  // follow it: "look" with images 1 and 2 becomes "look [ image #1 ] [ image #2 ]".
  if (markers.size() != numbers.size() && !numbers.empty()) {
    std::string joined;
    for (auto n : numbers) {
      if (!joined.empty()) joined += ' ';
      joined += image_marker(n);
    }
    if (base::trim_ws(prompt_text).empty()) return joined;
    return std::string(prompt_text) + " " + joined;
  }
  if (markers.size() == numbers.size() && !markers.empty()) {
    std::string out;
    std::size_t at = 0;
    for (const auto& m : markers) {
      out.append(prompt_text.substr(at, m.pos - at));
      // Typed numbers count within this prompt. With base 3 and two markers, 2 becomes 3 + 2 - 1 =
      // 4, while 7 is out of range and stays as typed.
      if (m.valid_number && m.number >= 1 && m.number <= markers.size()) {
        out += image_marker(base + m.number - 1);
      } else {
        out.append(prompt_text.substr(m.pos, m.len));
      }
      at = m.pos + m.len;
    }
    out.append(prompt_text.substr(at));
    return out;
  }
  // Reached only when no image was stored; markers in the text are then left as they are.
  return std::string(prompt_text);
}

}  // namespace tevra::agent::workspace
