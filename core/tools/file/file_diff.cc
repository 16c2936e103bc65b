/*
 * Compares two versions of a text line by line and produces a unified diff and the structured
 * record built from it. Lines become integer ids, Differ marks which ids are deleted or inserted,
 * and myers_line_diff turns the marks into an ordered edit script. unified_diff groups the script
 * into hunks with context, and file_diff_from_contents parses that text back into hunks and
 * counts. Lines are passed along as views, so the texts must outlive the script built from them.
 * Binary and oversized input is answered before any comparison.
 */
#include "core/tools/file/file_diff.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>

#include "core/base/utf8.h"
#include "core/tools/file/file_io.h"

namespace tevra::tools {

namespace {

// Linear-space Myers: each level finds where a shortest path crosses the middle diagonal band
// and recurses on the two halves; the V arrays are the only scratch, O(N + M) of them.
class Differ {
 public:
  // Keeps references to both sequences, so they must outlive the object. A flag left false means
  // the line is kept.
  Differ(const std::vector<int>& a, const std::vector<int>& b)
      : a_(a), b_(b), deleted_(a.size(), false), inserted_(b.size(), false) {}

  void run() { diff(0, a_.size(), 0, b_.size()); }
  const std::vector<bool>& deleted() const { return deleted_; }
  const std::vector<bool>& inserted() const { return inserted_; }

 private:
  // Works on half-open ranges. Equal lines at either end are trimmed first and stay unmarked; once
  // one side is used up, what remains of the other is pure insertion or deletion.
  void diff(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) {
    while (true) {
      while (a_lo < a_hi && b_lo < b_hi && a_[a_lo] == b_[b_lo]) ++a_lo, ++b_lo;
      while (a_lo < a_hi && b_lo < b_hi && a_[a_hi - 1] == b_[b_hi - 1]) --a_hi, --b_hi;
      if (a_lo == a_hi) {
        for (std::size_t j = b_lo; j < b_hi; ++j) inserted_[j] = true;
        return;
      }
      if (b_lo == b_hi) {
        for (std::size_t i = a_lo; i < a_hi; ++i) deleted_[i] = true;
        return;
      }
      std::size_t x = 0, y = 0;
      if (!bisect(a_lo, a_hi, b_lo, b_hi, x, y)) {
        for (std::size_t i = a_lo; i < a_hi; ++i) deleted_[i] = true;
        for (std::size_t j = b_lo; j < b_hi; ++j) inserted_[j] = true;
        return;
      }
      // Recurse on the smaller half, loop on the larger, so the stack stays shallow.
      if ((x - a_lo) + (y - b_lo) < (a_hi - x) + (b_hi - y)) {
        // The part recursed into holds at most half of the remaining lines of both sides, so the
        // depth grows only with the logarithm of the input. The inner call overwrites the scratch
        // arrays, which is fine because only x and y are needed afterwards.
        diff(a_lo, x, b_lo, y);
        a_lo = x;
        b_lo = y;
      } else {
        diff(x, a_hi, y, b_hi);
        a_hi = x;
        b_hi = y;
      }
    }
  }

  // Finds a split point (x, y) on a shortest edit path; false when none (cannot happen for
  // non-empty ranges, kept as a safe fallback).
  bool bisect(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi, std::size_t& out_x,
              std::size_t& out_y) {
    const std::int64_t n = static_cast<std::int64_t>(a_hi - a_lo);
    const std::int64_t m = static_cast<std::int64_t>(b_hi - b_lo);
    // Half the largest possible edit count, rounded up: searching from both ends, the two paths
    // must have met by then. For n = 3 and m = 2 that is 3.
    const std::int64_t max_d = (n + m + 1) / 2;
    // Shifts diagonal k, which can be as low as -max_d, to a non-negative index.
    const std::int64_t off = max_d;
    const std::int64_t len = 2 * max_d + 2;
    // -1 marks a diagonal not reached yet, which the meeting tests below check for.
    v1_.assign(static_cast<std::size_t>(len), -1);
    v2_.assign(static_cast<std::size_t>(len), -1);
    // Seeds the neighbour that the d = 0 step reads, so both searches start at 0.
    v1_[static_cast<std::size_t>(off + 1)] = 0;
    v2_[static_cast<std::size_t>(off + 1)] = 0;
    const std::int64_t delta = n - m;
    // The parity of the shortest edit count equals that of delta. When it is odd the paths meet
    // during a forward step, otherwise during a backward step, so each loop tests for a meeting
    // only in its own case.
    const bool front = (delta % 2) != 0;
    // These narrow the diagonal range once a path has left the grid. They move by 2 because the
    // diagonals of one round are 2 apart.
    std::int64_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto A = [&](std::int64_t i) { return a_[a_lo + static_cast<std::size_t>(i)]; };
    auto B = [&](std::int64_t j) { return b_[b_lo + static_cast<std::size_t>(j)]; };
    auto v1 = [&](std::int64_t i) -> std::int64_t& { return v1_[static_cast<std::size_t>(i)]; };
    auto v2 = [&](std::int64_t i) -> std::int64_t& { return v2_[static_cast<std::size_t>(i)]; };
    for (std::int64_t d = 0; d < max_d + 1; ++d) {
      for (std::int64_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const std::int64_t k1o = off + k1;
        std::int64_t x1;
        // Picks the neighbour that got further: from k + 1 the step is an insertion and x stays,
        // from k - 1 it is a deletion and x grows by one. The outermost diagonals have only one
        // neighbour to come from.
        if (k1 == -d || (k1 != d && v1(k1o - 1) < v1(k1o + 1))) {
          x1 = v1(k1o + 1);
        } else {
          x1 = v1(k1o - 1) + 1;
        }
        // A diagonal is defined by k = x - y, so y need not be stored.
        std::int64_t y1 = x1 - k1;
        while (x1 < n && y1 < m && A(x1) == B(y1)) ++x1, ++y1;
        v1(k1o) = x1;
        if (x1 > n) {
          k1end += 2;
        } else if (y1 > m) {
          k1start += 2;
        } else if (front) {
          // The same diagonal as numbered by the backward search, which counts from the far end.
          // With n = 3 and m = 2, delta is 1 and forward diagonal 1 is backward diagonal 0.
          const std::int64_t k2o = off + delta - k1;
          if (k2o >= 0 && k2o < len && v2(k2o) != -1) {
            // Turns the backward distance into a forward position. Once x1 has reached it the two
            // paths overlap, and the forward point is the split.
            const std::int64_t x2 = n - v2(k2o);
            if (x1 >= x2) {
              out_x = a_lo + static_cast<std::size_t>(x1);
              out_y = b_lo + static_cast<std::size_t>(y1);
              return true;
            }
          }
        }
      }
      // The same search from the far end: x2 and y2 count lines back from the ends of the ranges,
      // hence the mirrored indices in the comparison.
      for (std::int64_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const std::int64_t k2o = off + k2;
        std::int64_t x2;
        if (k2 == -d || (k2 != d && v2(k2o - 1) < v2(k2o + 1))) {
          x2 = v2(k2o + 1);
        } else {
          x2 = v2(k2o - 1) + 1;
        }
        std::int64_t y2 = x2 - k2;
        while (x2 < n && y2 < m && A(n - x2 - 1) == B(m - y2 - 1)) ++x2, ++y2;
        v2(k2o) = x2;
        if (x2 > n) {
          k2end += 2;
        } else if (y2 > m) {
          k2start += 2;
        } else if (!front) {
          const std::int64_t k1o = off + delta - k2;
          if (k1o >= 0 && k1o < len && v1(k1o) != -1) {
            const std::int64_t x1 = v1(k1o);
            // Recovers y from the stored x and the shifted diagonal. The split is again the
            // forward point, so both loops report it in the same coordinates.
            const std::int64_t y1 = off + x1 - k1o;
            if (x1 >= n - x2) {
              out_x = a_lo + static_cast<std::size_t>(x1);
              out_y = b_lo + static_cast<std::size_t>(y1);
              return true;
            }
          }
        }
      }
    }
    return false;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<bool> deleted_;
  std::vector<bool> inserted_;
  // Members rather than locals, so their storage is reused from one bisect call to the next.
  std::vector<std::int64_t> v1_;
  std::vector<std::int64_t> v2_;
};

// Takes a zero-based start and writes it one-based, leaving out a count of 1. Start 4 gives "5,3"
// for three lines, "5" for one and "4,0" for none.
void append_range(std::string& out, std::size_t start, std::size_t count) {
  // An empty range names the line before it.
  out += std::to_string(count == 0 ? start : start + 1);
  if (count != 1) {
    out += ',';
    out += std::to_string(count);
  }
}

void append_line(std::string& out, char mark, std::string_view line) {
  out += mark;
  out += line;
  // Lines carry their own "\n", so nothing is added for a normal line; only a last line without
  // one gets the marker.
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

// Accepts "7" as (7, 1) and "7,0" as (7, 0). The number must fill its whole field, so trailing
// characters, an empty field or a value beyond 32 bits reject the range.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_hunk_range(std::string_view s) {
  auto num = [](std::string_view t) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    if (t.empty()) return std::nullopt;
    auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
    return v;
  };
  std::size_t comma = s.find(',');
  if (comma == std::string_view::npos) {
    auto start = num(s);
    if (!start) return std::nullopt;
    return std::pair{*start, 1u};
  }
  auto start = num(s.substr(0, comma));
  auto count = num(s.substr(comma + 1));
  if (!start || !count) return std::nullopt;
  return std::pair{*start, *count};
}

bool contains_nul(const std::optional<std::string_view>& s) { return s && s->find('\0') != std::string_view::npos; }

}  // namespace

// Joining the pieces gives back the text exactly. Because endings are kept, "a" and "a\n" are
// different lines and a change in the final newline shows up in the diff.
std::vector<std::string_view> split_lines_keep_ends(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

std::vector<DiffEdit> myers_line_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::unordered_map<std::string_view, int> ids;
  ids.reserve(a.size() + b.size());
  auto intern = [&](const std::vector<std::string_view>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    // A new line gets the current map size as its id and a repeated one gets its earlier id, so x,
    // y, x becomes 0, 1, 0. Both sides share the map, which makes equal ids mean equal lines.
    for (auto line : lines) out.push_back(ids.try_emplace(line, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> ia = intern(a);
  const std::vector<int> ib = intern(b);

  // A line that occurs on one side only can never be kept, so it is marked changed up front and
  // left out of the search; the edit count stays minimal, and unrelated texts cost nothing.
  std::vector<std::uint8_t> in_a(ids.size(), 0), in_b(ids.size(), 0);
  for (int id : ia) in_a[static_cast<std::size_t>(id)] = 1;
  for (int id : ib) in_b[static_cast<std::size_t>(id)] = 1;
  std::vector<int> fa, fb;
  std::vector<std::size_t> map_a, map_b;
  for (std::size_t i = 0; i < ia.size(); ++i) {
    // map_a remembers where each retained line stood, since Differ's flags are indexed by the
    // filtered sequence.
    if (in_b[static_cast<std::size_t>(ia[i])]) fa.push_back(ia[i]), map_a.push_back(i);
  }
  for (std::size_t j = 0; j < ib.size(); ++j) {
    if (in_a[static_cast<std::size_t>(ib[j])]) fb.push_back(ib[j]), map_b.push_back(j);
  }
  // Everything starts as changed. The loops below overwrite only the lines that were searched, so
  // those found on one side alone keep their mark.
  std::vector<bool> deleted(a.size(), true), inserted(b.size(), true);
  {
    Differ differ(fa, fb);
    differ.run();
    for (std::size_t i = 0; i < fa.size(); ++i) deleted[map_a[i]] = differ.deleted()[i];
    for (std::size_t j = 0; j < fb.size(); ++j) inserted[map_b[j]] = differ.inserted()[j];
  }

  std::vector<DiffEdit> script;
  script.reserve(std::max(a.size(), b.size()));
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    // Within a run of changes, deletions come before insertions. Each edit records both positions:
    // for x, y against x, z the script is equal (0, 0), delete (1, 1), insert (2, 1).
    if (i < a.size() && deleted[i]) {
      script.push_back({DiffOp::kDelete, i++, j});
    } else if (j < b.size() && inserted[j]) {
      script.push_back({DiffOp::kInsert, i, j++});
    } else {
      // Unmarked lines are equal in number and order on both sides, so here both indices are still
      // in range.
      script.push_back({DiffOp::kEqual, i++, j++});
    }
  }
  return script;
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view name) {
  if (old_text == new_text) return {};
  const auto a = split_lines_keep_ends(old_text);
  const auto b = split_lines_keep_ends(new_text);
  const auto script = myers_line_diff(a, b);
  constexpr std::size_t kContext = 3;

  // Indices into the script of each change run's first and one-past-last edit.
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t s = 0; s < script.size();) {
    if (script[s].op == DiffOp::kEqual) {
      ++s;
      continue;
    }
    std::size_t e = s;
    while (e < script.size() && script[e].op != DiffOp::kEqual) ++e;
    runs.emplace_back(s, e);
    s = e;
  }
  if (runs.empty()) return {};

  std::string out = "--- a/" + std::string(name) + "\n+++ b/" + std::string(name) + "\n";
  std::size_t r = 0;
  while (r < runs.size()) {
    // Runs whose gap of equal lines is at most twice the context share a hunk.
    std::size_t last = r;
    while (last + 1 < runs.size() && runs[last + 1].first - runs[last].second <= 2 * kContext) ++last;
    // Clamped because the subtraction is unsigned. It cannot reach into the previous hunk:
    // separate hunks have at least 7 equal lines between their runs, and the two contexts use 6 of
    // them.
    const std::size_t from = runs[r].first >= kContext ? runs[r].first - kContext : 0;
    const std::size_t lead = runs[r].first - from;
    const std::size_t to = std::min(script.size(), runs[last].second + kContext);
    // Leading context is equal lines, so both sides step back alike.
    const std::size_t old_start = script[runs[r].first].old_index - lead;
    const std::size_t new_start = script[runs[r].first].new_index - lead;
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t s = from; s < to; ++s) {
      if (script[s].op != DiffOp::kInsert) ++old_count;
      if (script[s].op != DiffOp::kDelete) ++new_count;
    }
    out += "@@ -";
    append_range(out, old_start, old_count);
    out += " +";
    append_range(out, new_start, new_count);
    out += " @@\n";
    for (std::size_t s = from; s < to; ++s) {
      const DiffEdit& e = script[s];
      switch (e.op) {
        case DiffOp::kEqual: append_line(out, ' ', a[e.old_index]); break;
        case DiffOp::kDelete: append_line(out, '-', a[e.old_index]); break;
        case DiffOp::kInsert: append_line(out, '+', b[e.new_index]); break;
      }
    }
    r = last + 1;
  }
  return out;
}

// An absent side means the file did not exist, which is different from an empty string. The pair
// decides the change type, and two absent sides give no record.
std::optional<protocol::FileDiff> file_diff_from_contents(std::optional<std::string_view> old_bytes,
                                                          std::optional<std::string_view> new_bytes,
                                                          std::string_view display_path,
                                                          std::string_view tool_call_id) {
  protocol::FileDiff d;
  d.tool_call_id = std::string(tool_call_id);
  d.path = std::filesystem::path(std::string(display_path));
  if (!old_bytes && new_bytes) {
    d.change_type = protocol::FileChangeType::kCreated;
  } else if (old_bytes && new_bytes) {
    d.change_type = protocol::FileChangeType::kModified;
  } else if (old_bytes && !new_bytes) {
    d.change_type = protocol::FileChangeType::kDeleted;
  } else {
    return std::nullopt;
  }
  // Tested before size, so large binary content is reported as binary and not as truncated. In
  // both early returns the hunks and counts stay empty.
  if (contains_nul(old_bytes) || contains_nul(new_bytes)) {
    d.is_binary = true;
    return d;
  }
  if ((old_bytes && old_bytes->size() > kDiffMaxSideBytes) || (new_bytes && new_bytes->size() > kDiffMaxSideBytes)) {
    d.truncated = true;
    return d;
  }
  // An absent side becomes empty text, so a creation shows up as insertions only and a deletion as
  // removals only.
  const std::string old_text = old_bytes ? base::utf8_lossy(*old_bytes) : std::string();
  const std::string new_text = new_bytes ? base::utf8_lossy(*new_bytes) : std::string();
  const std::string unified = unified_diff(old_text, new_text, display_path);

  // The record is read back from the unified text, so what the front end draws is exactly what
  // the text says.
  std::optional<protocol::DiffHunk> hunk;
  std::uint64_t total_lines = 0;
  bool capped = false;
  // Files the finished hunk, whole or not at all. The first one to push the total past the limit
  // is dropped along with every later one, however small, so the kept hunks are an unbroken run
  // from the start.
  auto close_hunk = [&] {
    if (!hunk) return;
    total_lines += hunk->lines.size();
    if (!capped && total_lines <= kDiffMaxHunkLines) {
      d.hunks.push_back(std::move(*hunk));
    } else {
      capped = true;
    }
    hunk.reset();
  };
  bool any_hunk = false;
  std::size_t pos = 0;
  while (pos < unified.size()) {
    std::size_t nl = unified.find('\n', pos);
    std::size_t end = nl == std::string::npos ? unified.size() : nl;
    std::string_view line(unified.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Text from the files always follows a mark character inside a hunk, so a source line that
    // itself starts with "@@ -" is not taken for a header.
    if (line.starts_with("@@ -")) {
      std::string_view rest = line.substr(4);
      std::size_t close = rest.find(" @@");
      if (close != std::string_view::npos) {
        std::string_view ranges = rest.substr(0, close);
        std::size_t plus = ranges.find(" +");
        if (plus != std::string_view::npos) {
          auto o = parse_hunk_range(ranges.substr(0, plus));
          auto n = parse_hunk_range(ranges.substr(plus + 2));
          if (o && n) {
            close_hunk();
            hunk.emplace();
            hunk->old_start = o->first;
            hunk->old_lines = o->second;
            hunk->new_start = n->first;
            hunk->new_lines = n->second;
            // Set even if the hunk is later dropped by the limit, so a capped diff still yields a
            // record.
            any_hunk = true;
            continue;
          }
        }
      }
    }
    // The "---" and "+++" name lines come before any hunk is open and are skipped here; otherwise
    // they would count as a removed and an added line. Inside a hunk, a removed line that begins
    // with "--" is still counted properly.
    if (!hunk || line == "\\ No newline at end of file" || line.empty()) continue;
    switch (line.front()) {
      case ' ': hunk->lines.emplace_back(line); break;
      case '+':
        hunk->lines.emplace_back(line);
        // Counted while reading, before the limit applies, so the totals include lines of dropped
        // hunks.
        ++d.stats.lines_added;
        break;
      case '-':
        hunk->lines.emplace_back(line);
        ++d.stats.lines_removed;
        break;
      default: break;
    }
  }
  // No header follows the last hunk, so it has to be closed here.
  close_hunk();
  // Without a hunk there is nothing to show, which covers equal contents and also the creation or
  // deletion of an empty file.
  if (!any_hunk) return std::nullopt;
  if (capped) {
    d.truncated = true;
    // The cut is made at a byte count and may split a multi-byte character, so the prefix goes
    // through utf8_lossy once more.
    d.raw_unified = base::utf8_lossy(
        std::string_view(unified).substr(0, std::min(kDiffRawUnifiedBytes, unified.size())));
  }
  return d;
}

}  // namespace tevra::tools
