/*
 * Turns image references in prompt text into image data that has been checked and, where needed,
 * scaled down. Parsing and loading are separate stages with no shared state: parsing touches no
 * file or network and collects problems as strings, so one bad reference doesn't stop the rest.
 * Loading takes one source at a time, gets its bytes from disk, a URL or memory, and hands them to
 * a single preparation step. Type, pixel count and dimensions are therefore judged the same way
 * for each origin, and failures travel back as an error kind with a detail or a size.
 */
#include "core/prompt/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/async/clock.h"
#include "core/base/sha256.h"
#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/http/http_client.h"

namespace tevra::prompt {

std::string ImageFetchError::to_string() const {
  switch (kind) {
    case Kind::kNotFound: return fmt::format("not found: {}", detail);
    case Kind::kUnsupportedMime: return fmt::format("unsupported mime: {}", detail);
    case Kind::kDecodeFailed: return fmt::format("decode failed: {}", detail);
    case Kind::kFetchFailed: return fmt::format("fetch failed: {}", detail);
    case Kind::kTooLarge: return fmt::format("too large: {} bytes", size);
    case Kind::kTimeout: return "timeout";
    case Kind::kIo: return fmt::format("io: {}", detail);
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return "io: unknown";
}

namespace {

using Kind = ImageFetchError::Kind;

// Shortens the failure returns below. The size matters only for kTooLarge, whose text prints it in
// place of the detail.
std::unexpected<ImageFetchError> err(Kind kind, std::string detail = {}, std::uint64_t size = 0) {
  return std::unexpected(ImageFetchError{kind, std::move(detail), size});
}

// The length test comes first so that a shorter string fails instead of being compared with a
// clipped prefix. Case folding covers ASCII only.
bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool is_label(std::string_view s) {
  return base::ascii_iequals(s, "image attachment") || base::ascii_iequals(s, "image attachments");
}

// The target of an image-attachment line (possibly empty), or none for another line.
std::optional<std::string> image_attachment_target(std::string_view line) {
  std::string_view s = base::trim_ws(line);
  // Decoration is peeled in a fixed order, bullet then bracketed tag, so "- [1] Image attachment:
  // a.png" is reduced to "Image attachment: a.png". An opening bracket with no closing one is left
  // in place and the label test then fails.
  if (s.starts_with("- ") || s.starts_with("* ")) s = base::trim_ws_start(s.substr(2));
  if (s.starts_with("[")) {
    auto close = s.find(']');
    if (close != std::string_view::npos) s = base::trim_ws_start(s.substr(close + 1));
  }
  auto colon = s.find(':');
  if (colon != std::string_view::npos) {
    if (!is_label(base::trim_ws(s.substr(0, colon)))) return std::nullopt;
    return std::string(base::trim_ws(s.substr(colon + 1)));
  }
  // A bare label without a colon counts as a label with an empty target, which callers must tell
  // apart from nullopt.
  if (is_label(s)) return std::string();
  return std::nullopt;
}

bool is_url(std::string_view s) { return s.starts_with("http://") || s.starts_with("https://"); }

// Sorts a trimmed target into URL or path by its scheme. An empty one becomes an error entry and
// adds no attachment.
void add_target(ParsedPrompt& out, std::string target) {
  if (target.empty()) {
    out.errors.push_back("image attachment missing target");
  } else if (is_url(target)) {
    out.attachments.push_back(AttachmentUrl{std::move(target)});
  } else {
    out.attachments.push_back(AttachmentPath{std::move(target)});
  }
}

// Expects lower-case input; the caller folds the case before the call.
bool is_image_extension_path(std::string_view base_lower) {
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif", ".webp"}) {
    if (base_lower.ends_with(ext)) return true;
  }
  return false;
}

}  // namespace

// Makes two passes. The first goes line by line, taking out attachment blocks and labelled lines;
// the second scans what is left for mentions. Attachments from the first pass therefore come
// before those from mentions, wherever they stood in the prompt.
ParsedPrompt parse_prompt_attachments(std::string_view prompt) {
  ParsedPrompt out;
  std::vector<std::string_view> lines = base::split(prompt, "\n");
  std::vector<std::string_view> kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (base::ascii_iequals(base::trim_ws(line), "User attachments:")) {
      std::size_t j = i + 1;
      for (; j < lines.size(); ++j) {
        std::string_view l = lines[j];
        // An empty line ends the block but is not swallowed: j stays on it, so it is kept in the
        // text by the outer loop.
        if (l.empty()) break;
        // Inside a block a label with no target is an error at once; the following line is not
        // taken as its target, as it would be outside a block.
        if (auto target = image_attachment_target(l)) {
          add_target(out, std::move(*target));
          continue;
        }
        std::string_view t = base::trim_ws_start(l);
        if (istarts_with(t, "image:")) {
          out.attachments.push_back(AttachmentPath{std::string(base::trim_ws(t.substr(6)))});
          continue;
        }
        if (istarts_with(t, "file:")) {
          out.errors.push_back("file: attachments not supported yet");
          continue;
        }
        break;
      }
      i = j - 1;  // the line that ended the block is handled as an ordinary line
      continue;
    }
    if (auto target = image_attachment_target(line)) {
      if (target->empty()) {
        // The target may stand on the line after the label. That line is consumed whatever it
        // holds, and a blank one is reported as a missing target.
        if (i + 1 < lines.size()) {
          ++i;
          add_target(out, std::string(base::trim_ws(lines[i])));
        } else {
          out.errors.push_back("image attachment missing target");
        }
      } else {
        add_target(out, std::move(*target));
      }
      continue;
    }
    kept.push_back(line);
  }
  // Only kept lines are rejoined, so an "@" inside a target already taken above is not scanned a
  // second time.
  const std::string joined = base::join(kept, "\n");

  // Mentions: "@token" at the start or after white space naming an image file.
  std::string text;
  text.reserve(joined.size());
  std::size_t pos = 0;
  bool after_space = true;
  while (pos < joined.size()) {
    auto step = base::utf8_decode_at(joined, pos);
    const char32_t c = step.scalar;
    // At least one byte is consumed per step, so the scan moves forward even if the decoder
    // reports a length of zero.
    const std::size_t len = std::max<std::size_t>(step.length, 1);
    if (c == U'@' && after_space) {
      std::size_t end = pos + 1;
      while (end < joined.size()) {
        auto s = base::utf8_decode_at(joined, end);
        if (base::is_unicode_white_space(s.scalar)) break;
        end += std::max<std::size_t>(s.length, 1);
      }
      std::string_view token = std::string_view(joined).substr(pos + 1, end - pos - 1);
      std::string_view base_part = token.substr(0, token.find('?'));
      base_part = base_part.substr(0, base_part.find('#'));
      if (is_image_extension_path(base::ascii_lowercase(base_part))) {
        if (is_url(token)) {
          out.attachments.push_back(AttachmentUrl{std::string(token)});
        } else {
          out.attachments.push_back(AttachmentPath{std::string(token)});
        }
        // A single space stands in for the mention, and the white space around it is kept too: "at
        // @a.png now" becomes "at", three spaces, "now".
        text += ' ';
        pos = end;
        after_space = true;
        continue;
      }
    }
    // Copies the original bytes rather than re-encoding the decoded character, so the rest of the
    // prompt comes through byte for byte. A token that is not an image also ends up here, one
    // character at a time.
    text.append(joined, pos, len);
    after_space = base::is_unicode_white_space(c);
    pos += len;
  }
  out.text = std::move(text);
  return out;
}

// Trailing slashes are dropped first, so "a/b/" yields "b". A path of "/" alone keeps its slash,
// leaves nothing after it, and gets the fallback name, as do "." and "..".
std::string attachment_display_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.ends_with('/')) p.remove_suffix(1);
  auto slash = p.rfind('/');
  std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == ".." || last == "/") return "attachment";
  return std::string(last);
}

std::string attachment_name_from_url(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "attachment";
  std::string_view rest = url.substr(scheme_end + 3);
  auto path_start = rest.find_first_of("/?#");
  if (path_start == std::string_view::npos || rest[path_start] != '/') return "attachment";
  std::string_view path = rest.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  std::string_view last;
  // Keeps the last segment that is not empty, so a trailing slash does not hide the name. Percent
  // escapes are left as written.
  for (auto seg : base::split(path, "/")) {
    if (!seg.empty()) last = seg;
  }
  return last.empty() ? "attachment" : std::string(last);
}

std::string detect_media_type(std::string_view b) {
  // substr clamps its length, so input shorter than a signature compares unequal instead of
  // reading past the end.
  auto starts = [&](std::string_view sig) { return b.substr(0, sig.size()) == sig; };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF is a container shared with other formats, so the form type at bytes 8 to 11 has to match
  // as well. The size test must precede substr(8, 4), which throws when the start lies past the
  // end.
  if (b.size() >= 12 && starts("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  if (starts("II*\0") || starts(std::string_view("MM\0*", 4))) return "image/tiff";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1f\x8b")) return "application/gzip";
  return "application/octet-stream";
}

// The checks run from cheap to costly: signature, header dimensions, pixel count, then a full
// decode. The type comes from the bytes alone, so a file name or HTTP header cannot change the
// outcome.
std::expected<PreparedImage, ImageFetchError> prepare_image_attachment(std::string_view bytes,
                                                                       std::string_view display_name) {
  const std::string media = detect_media_type(bytes);
  if (media != "image/png" && media != "image/jpeg" && media != "image/gif" && media != "image/webp") {
    return err(Kind::kUnsupportedMime, media);
  }
  // The header first: a small file can claim a huge canvas.
  auto dims = image_dimensions(bytes, media);
  if (!dims) return err(Kind::kDecodeFailed, dims.error());
  // Widened before multiplying, because a 32-bit product can wrap: 65536 by 65536 would come out
  // as 0 and pass the limit.
  const std::uint64_t pixels = static_cast<std::uint64_t>(dims->first) * dims->second;
  if (pixels > kMaxImagePixels) {
    return err(Kind::kDecodeFailed, fmt::format("image is {}x{} pixels, more than the {} megapixel limit", dims->first,
                                                dims->second, kMaxImagePixels / 1'000'000));
  }
  PreparedImage out;
  out.display_name = std::string(display_name);
  const std::uint32_t longest = std::max(dims->first, dims->second);
  // Either limit leads to JPEG output. An image within 2000 pixels a side but above 4 MiB is
  // re-encoded at its own dimensions, without resizing.
  if (longest > kMaxImageSide || bytes.size() > kKeepUnchangedBytes) {
    auto img = decode_image_rgb(bytes, media);
    if (!img) return err(Kind::kDecodeFailed, img.error());
    const std::uint32_t w = img->width, h = img->height;
    if (std::max(w, h) > kMaxImageSide) {
      std::uint32_t nw, nh;
      if (w >= h) {
        nw = kMaxImageSide;
        // Multiplying before dividing keeps the ratio: 4000x1000 gives 1000 * 2000 / 4000 = 500.
        // For 3000x1 the division gives 0, and the lower bound of 1 keeps the image from losing
        // its only row.
        nh = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(h) * kMaxImageSide / w));
      } else {
        nh = kMaxImageSide;
        nw = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<std::uint64_t>(w) * kMaxImageSide / h));
      }
      *img = resize_lanczos3(*img, nw, nh);
    }
    out.data = encode_jpeg(*img, 85);
    // An empty string is how a failed encode shows itself here.
    if (out.data.empty()) return err(Kind::kDecodeFailed, "JPEG encoding failed");
    out.media_type = "image/jpeg";
    out.width = img->width;
    out.height = img->height;
  } else {
    // Unchanged bytes still have to decode; the header alone does not prove that.
    auto img = decode_image_rgb(bytes, media);
    if (!img) return err(Kind::kDecodeFailed, img.error());
    out.data = std::string(bytes);
    out.media_type = media;
    out.width = img->width;
    out.height = img->height;
  }
  out.bytes = out.data.size();
  // The digest covers the bytes in data, so a re-encoded image is identified by its JPEG and not
  // by the file it came from.
  out.sha256 = base::sha256_hex(out.data);
  return out;
}

std::expected<std::string, ImageFetchError> fetch_attachment_url(const http::Client& client, std::string_view url,
                                                                 const async::CancelToken& cancel) {
  // One deadline spans the head and all body chunks, so a server that sends slowly cannot gain
  // time with each chunk.
  const auto deadline = async::Deadline::after(async::real_clock(), kUrlFetchLimit);
  http::Request req("GET", std::string(url));
  req.timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kUrlFetchLimit));
  auto transfer = client.start(std::move(req));
  auto head = transfer->head(&deadline, cancel);
  if (!head) {
    if (head.error().kind == http::HttpError::Kind::kHeadTimeout ||
        head.error().kind == http::HttpError::Kind::kDeadline) {
      return err(Kind::kTimeout);
    }
    return err(Kind::kFetchFailed, head.error().message);
  }
  if (head->status < 200 || head->status > 299) return err(Kind::kFetchFailed, fmt::format("status {}", head->status));
  if (auto ct = head->header("content-type")) {
    std::string_view v = *ct;
    v = base::trim_ws(v.substr(0, v.find(';')));
    // A missing or empty type is let through, since the signature check during preparation still
    // decides. Parameters are cut first, so "text/html; charset=utf-8" is reported as "text/html".
    if (!v.empty() && v != "image/png" && v != "image/jpeg" && v != "image/gif" && v != "image/webp") {
      return err(Kind::kUnsupportedMime, std::string(v));
    }
  }
  // A declared length over the limit is refused before any of the body is collected. The running
  // check in the loop covers responses that declare none.
  if (auto len = head->content_length(); len && *len > kMaxUrlBytes) return err(Kind::kTooLarge, {}, *len);
  std::string body;
  while (true) {
    auto chunk = transfer->next_chunk(&deadline, &cancel);
    if (!chunk) {
      // A normal end of body also arrives through the error side, so kEnd is the success exit that
      // returns what was gathered.
      switch (chunk.error().kind) {
        case http::BodyEnd::Kind::kEnd: return body;
        case http::BodyEnd::Kind::kTimedOut: return err(Kind::kTimeout);
        case http::BodyEnd::Kind::kCancelled: return err(Kind::kFetchFailed, "cancelled");
        case http::BodyEnd::Kind::kError: return err(Kind::kFetchFailed, chunk.error().message);
      }
    }
    body += *chunk;
    // Checked after appending, so the buffer can pass the limit by up to one chunk before the
    // transfer is given up.
    if (body.size() > kMaxUrlBytes) return err(Kind::kTooLarge, {}, body.size());
  }
}

namespace {

std::expected<std::string, ImageFetchError> read_attachment_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular file test
  // below then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return err(Kind::kNotFound, path);
    return err(Kind::kIo, std::strerror(errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the type and size belong to the file that will be
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return err(Kind::kIo, std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(Kind::kIo, fmt::format("{} is not a regular file", path));
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentFileBytes) {
    ::close(fd);
    return err(Kind::kTooLarge, {}, static_cast<std::uint64_t>(st.st_size));
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal has transferred nothing and is simply tried again.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(Kind::kIo, std::strerror(e));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kMaxAttachmentFileBytes) {  // the file grew while we read it
      ::close(fd);
      return err(Kind::kTooLarge, {}, bytes.size());
    }
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// Picks the byte source by variant alternative, then joins the common preparation. The cancel
// token reaches only the URL branch; a file read runs to its end.
std::expected<PreparedImage, ImageFetchError> load_prompt_attachments(const AttachmentSource& source,
                                                                      const http::Client& client,
                                                                      const async::CancelToken& cancel) {
  if (auto* p = std::get_if<AttachmentPath>(&source)) {
    auto bytes = read_attachment_file(p->path);
    if (!bytes) return std::unexpected(bytes.error());
    return prepare_image_attachment(*bytes, attachment_display_name(p->path));
  }
  if (auto* u = std::get_if<AttachmentUrl>(&source)) {
    auto bytes = fetch_attachment_url(client, u->url, cancel);
    if (!bytes) return std::unexpected(bytes.error());
    return prepare_image_attachment(*bytes, attachment_name_from_url(u->url));
  }
  const auto& b = std::get<AttachmentBytes>(source);
  return prepare_image_attachment(b.bytes, b.display_name);
}

}  // namespace tevra::prompt
