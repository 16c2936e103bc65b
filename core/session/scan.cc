/*
 * Reads a session log with several workers, keeping the wanted record kinds, and finds the current
 * governance snapshot by reading backward. For each line Sniffer walks the top-level members to
 * learn the kind cheaply; scan_session_log then drops, checks or fully parses the line and stores
 * the outcome in the Piece for that part of the file. The pieces are joined in file order once
 * run_pieces returns. No lock is needed because each piece of work writes to its own Piece.
 */
#include "core/session/scan.h"

#include <algorithm>
#include <cstring>

#include "core/base/utf8.h"
#include "core/session/lines.h"

namespace tevra::session {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Sniffer {
 public:
  explicit Sniffer(std::string_view s) : s_(s) {}

  // For {"at":1,"type":"cleared"} it skips the value 1, reads the tag and answers at the closing
  // brace. Having to reach that brace is what makes a torn line give nullopt instead of a kind.
  std::optional<std::size_t> kind() {
    skip_space();
    if (!eat('{')) return std::nullopt;
    std::optional<std::string_view> tag;
    int tags = 0;
    skip_space();
    if (peek() == '}') return std::nullopt;
    for (;;) {
      skip_space();
      auto key = plain_string();
      if (!key) return std::nullopt;
      skip_space();
      if (!eat(':')) return std::nullopt;
      skip_space();
      if (*key == "type") {
        tag = plain_string();
        if (!tag) return std::nullopt;
        ++tags;
      } else if (!skip_value()) {
        return std::nullopt;
      }
      skip_space();
      if (eat(',')) continue;
      if (eat('}')) break;
      return std::nullopt;
    }
    // With a repeated "type" it is the parser's rule which one counts, so no kind is told.
    if (tags != 1) return std::nullopt;
    auto it = std::find(kSessionRecordTags.begin(), kSessionRecordTags.end(), *tag);
    if (it == kSessionRecordTags.end()) return std::nullopt;
    // The position in the tag table serves as the index in SessionRecord, so both must keep the
    // same order.
    return static_cast<std::size_t>(it - kSessionRecordTags.begin());
  }

 private:
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  bool eat(char c) {
    if (peek() != c || p_ >= s_.size()) return false;
    ++p_;
    return true;
  }
  void skip_space() {
    while (p_ < s_.size() && is_space(s_[p_])) ++p_;
  }
  // A string without escapes; nullopt for anything else.
  std::optional<std::string_view> plain_string() {
    if (!eat('"')) return std::nullopt;
    const std::size_t first = p_;
    for (; p_ < s_.size(); ++p_) {
      if (s_[p_] == '\\') return std::nullopt;
      if (s_[p_] == '"') return s_.substr(first, p_++ - first);
    }
    return std::nullopt;
  }
  bool skip_string() {
    ++p_;  // the opening quote
    while (p_ < s_.size()) {
      const void* hit = std::memchr(s_.data() + p_, '"', s_.size() - p_);
      if (hit == nullptr) return false;
      std::size_t q = static_cast<std::size_t>(static_cast<const char*>(hit) - s_.data());
      // The quote ends the string unless an odd run of backslashes stands before it.
      std::size_t backslashes = 0;
      while (q - backslashes > p_ && s_[q - backslashes - 1] == '\\') ++backslashes;
      // Steps past the quote even when it is escaped. In a\"b" the first quote has one backslash
      // before it, so the search resumes at b; in a\\" the two backslashes pair up and the string
      // ends.
      p_ = q + 1;
      if (backslashes % 2 == 0) return true;
    }
    return false;
  }
  // Finds the end of a value without validating it. For [1,{"y":"]"}] the depth goes 1, 2, 1, 0,
  // and the bracket inside the string is not counted because skip_string jumps over it. A number
  // or literal runs up to the comma or brace, which is left for kind() to eat.
  bool skip_value() {
    int depth = 0;
    while (p_ < s_.size()) {
      const char c = s_[p_];
      if (c == '"') {
        if (!skip_string()) return false;
      } else if (c == '{' || c == '[') {
        ++depth;
        ++p_;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;  // the end of the enclosing object
        --depth;
        ++p_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else {
        ++p_;
      }
      if (depth == 0 && (c == '"' || c == '}' || c == ']')) return true;
    }
    return false;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

struct Piece {
  std::vector<SessionRecord> records;
  std::vector<std::string> corrupt;
  std::size_t parsed = 0;
  std::uint64_t end = 0;
  std::optional<SessionError> failure;
};

}  // namespace

std::optional<std::size_t> session_record_sniff_kind(std::string_view line) { return Sniffer(line).kind(); }

RecordKinds replay_record_kinds() {
  return record_kinds<rec::UserMessage, rec::AssistantText, rec::Thinking, rec::RedactedThinking, rec::ToolCallRecord,
                      rec::ToolResultRecord, rec::Cleared>();
}

ScannedLog scan_session_log(const std::filesystem::path& path, const ScanOptions& options) {
  ScannedLog out;
  // Set before anything can fail, so a failed open leaves the caller at the offset it came with.
  out.end = options.from;
  auto file = LineFile::open(path);
  if (!file) {
    out.failure = std::move(file.error());
    return out;
  }
  // The sizes are unsigned: with a 100-byte file and from at 150 the plain difference would wrap
  // to a huge number, so it is taken as 0.
  auto cuts = file->cut(options.from, line_pieces_for(file->size() > options.from ? file->size() - options.from : 0));
  if (!cuts) {
    out.failure = std::move(cuts.error());
    return out;
  }
  const std::size_t count = cuts->size() - 1;
  std::vector<Piece> pieces(count);
  run_pieces(count, [&](std::size_t i) {
    Piece& piece = pieces[i];
    piece.end = (*cuts)[i];
    // The last piece reads on to the end of the file as it is then.
    const std::uint64_t end = i + 1 == count ? LineFile::kUntilEof : (*cuts)[i + 1];
    auto st = file->for_each_line((*cuts)[i], end, [&](std::string_view line, std::uint64_t offset, bool terminated) {
      // Must come before piece.end moves, so that the torn line stays beyond end and a later scan
      // from there reads it whole.
      if (!terminated && options.complete_lines_only) return false;
      // Skipped and corrupt lines count as taken too. A terminated line of 5 bytes at offset 10
      // gives 10 + 5 + 1 = 16.
      piece.end = offset + line.size() + (terminated ? 1 : 0);
      const std::optional<std::size_t> kind = session_record_sniff_kind(line);
      const bool unused = kind && !options.keep.test(*kind);
      if (unused && !options.report_corrupt) return true;
      // A line of a kind not kept is only checked; its large opaque member is not even copied.
      auto r = unused ? session_record_check_line(line) : session_record_parse_line(line);
      if (!r) {
        // A line that is not UTF-8 never parses, and is passed over silently.
        if (options.report_corrupt && base::utf8_is_valid(line)) piece.corrupt.push_back(r.error().to_string());
        return true;
      }
      ++piece.parsed;
      // Tested again because the sniffer may have given no answer, and because unused lines that
      // were only checked arrive here as well.
      if (options.keep.test(r->index())) piece.records.push_back(std::move(*r));
      return true;
    });
    if (!st) piece.failure = std::move(st.error());
  });
  std::size_t total = 0;
  for (const Piece& p : pieces) total += p.records.size();
  out.records.reserve(total);
  // Joined in file order; a piece that failed ends what was read, as a failure part-way
  // through a sequential read would.
  for (Piece& p : pieces) {
    std::move(p.records.begin(), p.records.end(), std::back_inserter(out.records));
    std::move(p.corrupt.begin(), p.corrupt.end(), std::back_inserter(out.corrupt));
    out.end = p.end;
    out.parsed += p.parsed;
    std::optional<SessionError> failure = std::move(p.failure);
    // Frees this piece before the next one is joined. The failure is moved out first, as this
    // would wipe it.
    p = Piece{};
    if (failure) {
      out.failure = std::move(failure);
      break;
    }
  }
  return out;
}

std::optional<std::string> session_load_governance_snapshot(const std::filesystem::path& path) {
  auto file = LineFile::open(path);
  if (!file) return std::nullopt;
  // Cleared is wanted because it ends the search: snapshots before it no longer count.
  static const RecordKinds wanted = record_kinds<rec::GovernanceSnapshot, rec::Cleared>();
  std::optional<std::string> found;
  auto st = file->for_each_line_backward([&](std::string_view line) {
    if (auto kind = session_record_sniff_kind(line); kind && !wanted.test(*kind)) return true;
    auto r = session_record_parse_line(line);
    if (!r) return true;  // lines that are not UTF-8 never parse
    if (std::holds_alternative<rec::Cleared>(*r)) return false;
    if (auto* g = std::get_if<rec::GovernanceSnapshot>(&*r)) {
      found = std::move(g->snapshot_json);
      return false;
    }
    return true;
  });
  // A read failure before the answer was found fails the whole read, as a forward read would.
  if (!st) return std::nullopt;
  return found;
}

}  // namespace tevra::session
