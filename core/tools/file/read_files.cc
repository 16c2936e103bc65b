// read_files: up to 20 files read at once, one section each, sharing one output cap; a file that
// fails becomes an error section and never fails the call.
#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "core/base/utf8.h"
#include "core/platform/model_path.h"
#include "core/tools/file/file_tools.h"
#include "core/tools/file/guard_output.h"
#include "core/tools/file/read_format.h"
#include "core/tools/file/read_tracker.h"
#include "core/tools/file/read_window.h"
#include "core/tools/file/settings_guard.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

// Also bounds the threads of one call, as each file gets its own reader. The number is written out
// again in the error message in ReadFilesTool::read.
constexpr std::size_t kMaxFiles = 20;
// Going over this fails only the one section, in read_one, whereas too many files fail the whole
// call. The message there repeats the number.
constexpr std::uint64_t kMaxLimit = 5000;

// Starts with a full stop because it is appended directly to the parser's error text.
constexpr std::string_view kParseHelp =
    ". read_files expects {\"files\": [{\"path\": \"...\", \"offset\"?: int, \"limit\"?: int}]}. `path` is "
    "required; `offset`/`limit` are optional integers. Unrecognized fields are ignored (reported as a warning), "
    "but `path` must be present and a string. It has no `-n`/grep-style options; to search for a line number "
    "use the grep tool first, then read with offset/limit.";

// header_of and read_one each replace an absent offset with 1 and an absent limit with 2000. The
// two must agree, or the header would name a window other than the one read.
struct FileSpec {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
};
struct ReadFilesInput {
  std::vector<FileSpec> files;
};

}  // namespace
}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::FileSpec> {
  using T = tevra::tools::FileSpec;
  static constexpr std::string_view name = "FileSpec";
  static inline const auto fields = std::tuple{field("path", &T::path), field("offset", &T::offset, omit_if_none),
                                               field("limit", &T::limit, omit_if_none)};
};
template <>
struct tevra::json::Describe<tevra::tools::ReadFilesInput> {
  using T = tevra::tools::ReadFilesInput;
  static constexpr std::string_view name = "ReadFilesInput";
  static inline const auto fields = std::tuple{field("files", &T::files)};
};

namespace tevra::tools {
namespace {

// What one reader thread hands back. It has three outcomes: an error (`failed`), a stub (neither
// `ok` nor `failed`) and a real read (`ok`). The stamp and window travel with the text because the
// reader records nothing itself; ReadFilesTool::read does that after it has decided how much of
// the output fits.
struct Section {
  // The section's text, or (when `complete` is false) at least its first `cap` bytes.
  std::string text;
  // The size of the full section, which is larger than `text.size()` when `complete` is false. The
  // cap is checked against this, not against the stored text.
  std::uint64_t length = 0;
  bool complete = true;
  bool ok = false;      // read successfully and not answered by the stub
  bool failed = false;  // an error section
  bool empty = false;   // read, and its window held no line (an empty file, an offset past its end)
  std::filesystem::path resolved;
  FileStamp stamp;
  // Set only when the file's modification time is known, as a cache entry is of no use without
  // one.
  std::optional<ReadWindowKey> window;
  FileTime modified = 0;
};

Section error_section(std::string_view path, std::string_view message) {
  Section s;
  s.text = "=== " + std::string(path) + " (ERROR) ===\n" + std::string(message);
  s.length = s.text.size();
  s.failed = true;
  return s;
}

// The inclusive last line, held at the maximum instead of wrapping. Offset 10 with limit 5 gives
// 14. The limit must be at least 1, which ReadFilesTool::read checks before any reader starts.
std::uint64_t requested_last_of(std::uint64_t offset, std::uint64_t limit) {
  return offset > UINT64_MAX - (limit - 1) ? UINT64_MAX : offset + limit - 1;
}

std::string header_of(const FileSpec& spec) {
  const std::uint64_t o = spec.offset.value_or(1);
  const std::uint64_t l = spec.limit.value_or(2000);
  if (o == 1 && l == 2000) return "=== " + spec.path + " ===";
  return "=== " + spec.path + " (lines " + std::to_string(o) + "-" + std::to_string(requested_last_of(o, l)) + ") ===";
}

// Runs on a reader thread, so it takes its shared inputs by const reference and leaves the tracker
// and the live cache alone. Problems it detects come back as an error section; exceptions are
// turned into one by the caller.
Section read_one(const FileSpec& spec, const ToolContext& context, const ReadWindowCache::Map& cache,
                 std::uint64_t cap) {
  const std::uint64_t offset = spec.offset.value_or(1);
  const std::uint64_t limit = spec.limit.value_or(2000);
  const std::filesystem::path path = platform::resolve_tool_path(context.working_dir, spec.path);
  if (limit > kMaxLimit) return error_section(spec.path, "limit 5000 max; you passed " + std::to_string(limit));
  if (auto why = settings_access_refusal(context, path)) return error_section(spec.path, "read_file: " + *why);
  auto meta = file_metadata(path);
  if (!meta) return error_section(spec.path, meta.error().for_tool("read_file", path));
  if (!meta->regular && !meta->directory)
    return error_section(spec.path, "read_file: not a regular file: " + path.string());
  const std::string header = header_of(spec);
  const ReadWindowKey key = read_window_key(path, offset, limit);
  if (meta->modified) {
    // `ok` stays false on this path, so a stub does not record the file as read again.
    if (auto it = cache.find(key); it != cache.end() && it->second == *meta->modified) {
      Section s;
      s.text = header + "\n" + unchanged_stub(display_path(path, context.working_dir), offset, limit);
      s.length = s.text.size();
      return s;
    }
  }
  // Keeps one byte more than the cap. A body that is still incomplete is then longer than the cap
  // by itself, so the merge can never append its section as a whole. All lines are counted, not
  // just the window's, because the notes below need the file's total.
  auto window = read_window(path, offset, limit, cap + 1, true);
  if (!window) return error_section(spec.path, window.error().for_tool("read_file", path));
  if (window->binary) return error_section(spec.path, binary_refusal(window->first_bytes, spec.path));

  Section s;
  s.ok = true;
  s.empty = window->lines_shown == 0;
  s.resolved = path;
  s.stamp = file_stamp(window->meta.size, window->meta.modified, window->first_bytes);
  if (window->meta.modified) {
    s.window = key;
    s.modified = *window->meta.modified;
  }
  // Counts the piece after a final newline as a line: "a\nb\n" has 3 lines, so offset 4 is the
  // first one past the end.
  const std::uint64_t total = window->total_lines;
  std::string body;
  std::uint64_t body_len = 0;
  bool body_complete = true;
  if (offset > total) {
    body = "(offset " + std::to_string(offset) + " exceeds file's " + std::to_string(total) + " lines)";
    body_len = body.size();
  } else {
    const std::uint64_t requested_last = requested_last_of(offset, limit);
    const std::uint64_t last = std::min(requested_last, total);
    body = std::move(window->text);
    body_len = window->text_bytes;
    body_complete = body_len == body.size();
    std::string tail;
    // With 120 lines, offset 1 and limit 50, this reports "read 1-50" and "pass offset=51". Here
    // `last` equals `requested_last`, which is below `total`, so adding 1 cannot overflow.
    if (requested_last < total) {
      tail = "\n--- (file has " + std::to_string(total) + " lines; read " + std::to_string(offset) + "-" +
             std::to_string(last) + "; pass offset=" + std::to_string(last + 1) + " to continue) ---";
    }
    // On a shortened body the note would follow a gap in the text, so only its length is counted.
    // The hint below is handled the same way.
    if (body_complete) body += tail;
    body_len += tail.size();
  }
  if (body_len >= 8192) {
    char thousands[32];
    // Estimates one token for every four bytes: a body of 10000 bytes gives 2500 tokens, shown as
    // "2.5K".
    std::snprintf(thousands, sizeof thousands, "%.1f", static_cast<double>(body_len / 4) / 1000.0);
    std::string hint = "\n[hint: this section is large (~" + std::string(thousands) + "K tokens, " +
                       std::to_string(body_len) +
                       " bytes). For future reads of files of this size, consider `grep -n` to locate the specific "
                       "region first, then read with a narrow offset+limit instead of the whole file.]";
    if (body_complete) body += hint;
    body_len += hint.size();
  }
  s.text = header + "\n" + body;
  // The 1 is the newline between header and body. For a complete body this equals `s.text.size()`.
  s.length = header.size() + 1 + body_len;
  s.complete = body_complete;
  return s;
}

class ReadFilesTool final : public BuiltinTool {
 public:
  explicit ReadFilesTool(FileToolsOptions options)
      : BuiltinTool(BuiltinToolId::kReadFiles), options_(std::move(options)) {}

  // Names at most three files and counts the rest: five paths give "a, b, c, +2 more". Entries
  // without a string path are skipped, and when none is left the generic summary is used.
  std::string input_summary(const nlohmann::json& input) const override {
    std::vector<std::string> paths;
    if (input.is_object()) {
      if (auto files = input.find("files"); files != input.end() && files->is_array()) {
        for (const auto& f : *files) {
          if (f.is_object() && f.contains("path") && f["path"].is_string()) {
            paths.push_back(file_path_summary(options_.working_dir, nlohmann::json{{"path", f["path"]}}));
          }
        }
      }
    }
    if (paths.empty()) return tool_input_summary(input);
    std::string out;
    for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
      if (i > 0) out += ", ";
      out += paths[i];
    }
    if (paths.size() > 3) out += ", +" + std::to_string(paths.size() - 3) + " more";
    return out;
  }

  ToolCallText call(nlohmann::json raw, const ToolContext& context) const override {
    return read(std::move(raw), context, nullptr);
  }

  // The call succeeds whatever its files gave; a read whose every file failed is marked as
  // having gone nowhere, so that a model reading missing files again and again is stopped.
  ToolCallResult call_output(nlohmann::json raw, const ToolContext& context) const override {
    bool all_failed = false;
    ToolCallText text = read(std::move(raw), context, &all_failed);
    if (!text) return std::unexpected(std::move(text.error()));
    ToolOutput out{std::move(*text), std::nullopt};
    out.went_nowhere = all_failed;
    return out;
  }

 private:
  // Checks the input, reads the files in parallel, joins the sections in the order requested under
  // the cap, and only then updates the tracker and the cache. `all_failed` may be null and is
  // written only when the call succeeds.
  ToolCallText read(nlohmann::json raw, const ToolContext& context, bool* all_failed) const {
    auto fail = [](std::string msg) -> ToolCallText { return std::unexpected(file_tool_error(std::move(msg))); };
    auto parsed = json::read_json_value<ReadFilesInput>(raw);
    if (!parsed) return fail("read_files: invalid input: " + parsed.error().to_string() + std::string(kParseHelp));
    const auto& files = parsed->files;
    if (files.empty()) return fail("read_files: invalid input: files must contain at least 1 entry");
    if (files.size() > kMaxFiles) return fail("read_files: invalid input: files may contain at most 20 entries");
    // A zero in any entry fails the whole call before a file is opened. The range arithmetic in
    // the readers relies on this, as it subtracts 1 from the limit.
    for (const auto& f : files) {
      if (f.offset && *f.offset == 0) return fail("read_files: invalid input: offset must be >= 1");
      if (f.limit && *f.limit == 0) return fail("read_files: invalid input: limit must be >= 1");
    }
    // A set, so that a field repeated across files is named once and the names come out sorted.
    std::set<std::string> unknown;
    if (raw.is_object()) {
      for (const auto& [k, v] : raw.items()) {
        if (k != "files") unknown.insert(k);
      }
      for (const auto& f : raw["files"]) {
        if (!f.is_object()) continue;
        for (const auto& [k, v] : f.items()) {
          if (k != "path" && k != "offset" && k != "limit") unknown.insert(k);
        }
      }
    }

    const std::uint64_t cap = context.repo_search.read.max_result_bytes;
    const auto& cache = context.shared.read_window_cache;
    // The readers look windows up in this copy without taking the cache's lock. As it is made
    // before any of them starts, a window listed twice in one call gets its content both times,
    // not a stub the second time.
    const ReadWindowCache::Map seen = cache ? cache->snapshot() : ReadWindowCache::Map{};
    // Sized before the threads start and not resized while they run. Each reader writes only its
    // own element, so no lock is needed.
    std::vector<Section> sections(files.size());
    {
      // One reader per file, all joined before the sections are used.
      std::vector<std::jthread> readers;
      readers.reserve(files.size());
      for (std::size_t i = 0; i < files.size(); ++i) {
        // `i` is captured by value because the loop changes it while earlier readers are still
        // running.
        readers.emplace_back([&, i] {
          ::pthread_setname_np(::pthread_self(), "read_files");
          // An exception that left the thread's function would terminate the process, so it
          // becomes this file's error section.
          try {
            sections[i] = read_one(files[i], context, seen, cap);
          } catch (const std::exception& e) {
            sections[i] = error_section(files[i].path, std::string("read_file: ") + e.what());
          } catch (...) {
            sections[i] = error_section(files[i].path, "read_file: unknown failure");
          }
        });
      }
    }

    // The size the output would have with no cap, including the two newlines between sections. It
    // is used only for the report.
    std::uint64_t all_bytes = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) all_bytes += sections[i].length + (i > 0 ? 2 : 0);

    std::string text;
    std::size_t whole = 0;
    bool stopped = false;
    // Stops at the first section that does not fit, even if a later, smaller one would. With a cap
    // of 100 and sections of 40, 50 and 30 bytes, the total goes from 40 to 92, the third would
    // make 124, and `whole` ends at 2.
    for (const Section& s : sections) {
      const std::uint64_t add = s.length + (whole > 0 ? 2 : 0);
      if (text.size() + add > cap) {
        stopped = true;
        break;
      }
      if (whole > 0) text += "\n\n";
      text += s.text;
      ++whole;
    }
    bool first_cut = false;
    if (stopped) {
      std::string notice = "\n\n... (output truncated, requested " + std::to_string(files.size()) +
                           " files, returned " + std::to_string(whole) + ")";
      if (notice.size() > cap) notice = std::string(base::utf8_cut(notice, static_cast<std::size_t>(cap)));
      if (notice.size() < cap) {
        // The notice counts against the cap, so the sections get only what it leaves. Text that
        // fitted before may have to be trimmed for it, at a character boundary.
        const std::size_t room = static_cast<std::size_t>(cap - notice.size());
        // Not even the first section fits, so its beginning is returned instead of the notice
        // alone.
        if (whole == 0) {
          text = std::string(base::utf8_cut(sections[0].text, room));
          first_cut = !text.empty();
        } else if (text.size() > room) {
          text = std::string(base::utf8_cut(text, room));
        }
      }
      text += notice;
    }
    // Sections that lie whole within the final text, or the first one alone when it was cut.
    std::size_t recorded = whole;
    if (stopped && whole > 0) {
      std::size_t within = 0, used = 0;
      for (std::size_t i = 0; i < whole; ++i) {
        used += sections[i].length + (i > 0 ? 2 : 0);
        if (used <= text.size()) within = i + 1;
      }
      recorded = within;
    }
    // A first section that was cut still counts as a read for the tracker.
    const std::size_t tracked = first_cut ? 1 : recorded;

    // Added after the truncation, so the cut cannot remove this note.
    if (!unknown.empty()) {
      std::string names;
      for (const auto& n : unknown) {
        if (!names.empty()) names += ", ";
        names += n;
      }
      text += "\n\nnote: ignored unknown field(s): " + names +
              " (read_files only accepts files[].path/offset/limit; use grep for line-number search)";
    }

    auto tracker = tracker_of(context);
    for (std::size_t i = 0; i < tracked; ++i) {
      // Error sections and stubs are passed over, as neither carries a fresh stamp.
      if (sections[i].ok) tracker->record_read(sections[i].resolved, sections[i].stamp);
    }
    if (cache) {
      // Runs to `recorded`, not `tracked`: a first section that was cut stays out of the cache, so
      // asking for it again returns content and not the stub.
      for (std::size_t i = 0; i < recorded; ++i) {
        if (sections[i].ok && sections[i].window) cache->insert(*sections[i].window, sections[i].modified);
      }
    }
    guard_record_report(context, "read_files", all_bytes, text.size(), cap, whole < sections.size());
    // A window past the end of its file counts like a failure here. A stub counts as neither, so a
    // single one makes the result false. There is at least one section, since an empty list was
    // refused above.
    if (all_failed) {
      *all_failed = std::all_of(sections.begin(), sections.end(), [](const Section& s) { return s.failed || s.empty; });
    }
    return text;
  }

  // Serves input_summary only; the readers resolve paths against the context's working folder.
  FileToolsOptions options_;
};

}  // namespace

ToolHandle make_read_files_tool(const FileToolsOptions& options) { return std::make_shared<ReadFilesTool>(options); }

}  // namespace tevra::tools
