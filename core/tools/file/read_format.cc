/*
 * Turns raw file content into the text the read tools show, and words their refusals and the stub
 * for a repeated window. read_window passes each line it shows through number_line, which clips
 * the text but not the number, and tests the file's first bytes with looks_binary. When that test
 * holds, the read tools call binary_refusal, which picks its message by image signature. The
 * functions share no mutable state, so read_files can use them from several threads.
 */
#include "core/tools/file/read_format.h"

#include <limits>

#include "core/base/utf8.h"
#include "core/platform/model_path.h"

namespace tevra::tools {

std::string clip_line(std::string_view text) {
  if (text.size() <= kClipLineBytes) return std::string(text);
  // `text[cut]` is the first byte dropped. While it is a UTF-8 continuation byte the cut moves
  // back, so a three-byte character at bytes 1999 to 2001 is left out whole and 1999 bytes remain.
  std::size_t cut = kClipLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  std::string out(text.substr(0, cut));
  out += " [truncated]";
  return out;
}

std::string number_line(std::uint64_t n, std::string_view text) {
  std::string num = std::to_string(n);
  std::string out;
  if (num.size() < 4) out.append(4 - num.size(), ' ');
  out += num;
  out += "  ";
  out += clip_line(text);
  return out;
}

bool looks_binary(std::string_view bytes) {
  return bytes.substr(0, kBinaryProbeBytes).find('\0') != std::string_view::npos;
}

std::optional<std::string> detect_image_mime(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return "image/gif";
  if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp";
  return std::nullopt;
}

std::string binary_refusal(std::string_view bytes, std::string_view path_as_given) {
  if (auto mime = detect_image_mime(bytes)) {
    std::string p(path_as_given);
    return "read_file: " + p + " is an image (" + *mime +
           "); the read tool can't render images. Call describe_image with file_path=\"" + p + "\" to read it.";
  }
  return "read_file: binary file rejected";
}

std::string unchanged_stub(std::string_view display, std::uint64_t offset, std::uint64_t limit) {
  std::uint64_t end = offset + limit - 1;
  // The sum above may have wrapped, in which case the end is set to the maximum. The test for a
  // zero limit keeps `limit - 1` from wrapping.
  if (limit > 0 && offset > std::numeric_limits<std::uint64_t>::max() - (limit - 1)) {
    end = std::numeric_limits<std::uint64_t>::max();
  }
  return "File " + std::string(display) + " unchanged since last read at lines " + std::to_string(offset) + "-" +
         std::to_string(end) +
         ". The earlier read_files/read_file tool_result in this conversation is still current — refer to "
         "that instead of re-reading. Pass force=true to read_file (or change offset/limit) to bypass.";
}

std::string display_path(const std::filesystem::path& resolved, const std::filesystem::path& working_dir) {
  const std::string cwd = platform::normalize_lexically(working_dir.native());
  const std::string& p = resolved.native();
  std::string out = platform::path_within(p, cwd) ? platform::relative_display_path(p, cwd) : p;
  return base::utf8_lossy(out);
}

}  // namespace tevra::tools
