#include "core/tools/file/read_window.h"

#include <algorithm>
#include <limits>

#include "core/base/utf8.h"
#include "core/tools/file/read_format.h"

namespace tevra::tools {

namespace {

// Enough raw bytes of a line to decide its clipped form: every character that starts before
// byte 2000 is complete, and a decoded text never shrinks below its raw length.
constexpr std::size_t kLineKeepBytes = kClipLineBytes + 8;

}  // namespace

std::expected<WindowRead, FileIoError> read_window(const std::filesystem::path& path, std::uint64_t offset,
                                                   std::uint64_t limit, std::uint64_t keep_bytes, bool count_all) {
  auto file = RegularFile::open(path);
  if (!file) return std::unexpected(std::move(file.error()));
  WindowRead out;
  out.meta = file->meta();

  std::string buf(65536, '\0');
  // The probe first: the stamp hashes the first 4096 bytes, the binary test looks at 1024.
  std::string pending;
  while (pending.size() < 4096) {
    auto n = file->read(buf.data(), 4096 - pending.size());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    pending.append(buf.data(), *n);
  }
  out.first_bytes = pending;
  if (looks_binary(pending)) {
    out.binary = true;
    return out;
  }

  const std::uint64_t last_wanted = offset > std::numeric_limits<std::uint64_t>::max() - (limit - 1)
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : offset + limit - 1;
  std::uint64_t line_no = 1;
  std::string line;
  bool done = false;
  auto finish_line = [&] {
    if (line_no >= offset && line_no <= last_wanted) {
      std::string rendered = number_line(line_no, base::utf8_lossy(line));
      if (out.lines_shown > 0) {
        if (out.text.size() < keep_bytes) out.text += '\n';
        ++out.text_bytes;
      }
      if (out.text.size() < keep_bytes) {
        out.text.append(
            rendered, 0,
            static_cast<std::size_t>(std::min<std::uint64_t>(rendered.size(), keep_bytes - out.text.size())));
      }
      out.text_bytes += rendered.size();
      ++out.lines_shown;
    }
    if (line_no >= last_wanted && !count_all) done = true;
    ++line_no;
    line.clear();
  };
  auto feed = [&](std::string_view chunk) {
    while (!chunk.empty() && !done) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      const bool in_window = line_no >= offset && line_no <= last_wanted;
      if (in_window && line.size() < kLineKeepBytes) {
        line.append(part.substr(0, kLineKeepBytes - line.size()));
      }
      if (nl == std::string_view::npos) return;
      finish_line();
      chunk.remove_prefix(nl + 1);
    }
  };
  feed(pending);
  while (!done) {
    auto n = file->read(buf.data(), buf.size());
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    feed(std::string_view(buf.data(), *n));
  }
  if (!done) finish_line();  // the last piece, empty when the file ends with "\n"
  out.total_lines = line_no - 1;
  return out;
}

}  // namespace tevra::tools
