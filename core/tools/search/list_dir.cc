// list_dir: one folder as an indented tree, sorted by name, at most 300 lines. It reads no ignore
// files; a fixed set of bulky folders is always left out.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/base/utf8.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "core/log/targets.h"
#include "core/platform/model_path.h"
#include "core/tools/file/guard_output.h"
#include "core/tools/search/search_support.h"
#include "core/tools/search/search_tools.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {

// The defaults here are repeated in the field description below; the two must agree.
struct ListDirInput {
  std::string path;
  std::uint64_t max_depth = 2;
  bool show_hidden = false;
};

}  // namespace tevra::tools

template <>
struct tevra::json::Describe<tevra::tools::ListDirInput> {
  using T = tevra::tools::ListDirInput;
  static constexpr std::string_view name = "ListDirInput";
  static inline const auto fields = std::tuple{field("path", &T::path),
                                               field("max_depth", &T::max_depth, with_default(std::uint64_t{2})),
                                               field("show_hidden", &T::show_hidden, with_default(false))};
};

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;

// Compared with the directories found while reading, not with the folder asked for, so listing
// "node_modules" itself shows its contents. A plain file named "target" is listed too.
constexpr std::array<std::string_view, 5> kListDirSkippedDirs{".git", "node_modules", "target", ".venv", "__pycache__"};
// Counts the heading line, which leaves room for 299 entries; the truncation note is added past
// the limit.
constexpr std::size_t kListingLineLimit = 300;

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

struct Listing {
  std::vector<std::string> lines;
  bool truncated = false;

  // False when the listing is full (the line is dropped).
  bool push(std::string line) {
    // The flag is set when a 301st line arrives, so a listing of exactly 300 lines is not marked
    // as cut.
    if (lines.size() >= kListingLineLimit) {
      truncated = true;
      return false;
    }
    lines.push_back(std::move(line));
    return true;
  }
};

// Two forms of the name are kept because the replaced one may no longer open the file: paths are
// built from raw, while display and sorting use name.
struct Entry {
  std::string raw;   // the name as the file system holds it
  std::string name;  // shown: invalid UTF-8 replaced
  bool dir = false;
};

// Anything but kGoOn unwinds the whole recursion at once. kFull is not an error: list still
// returns the lines gathered so far.
enum class Walk : std::uint8_t { kGoOn, kFull, kFailed, kCancelled };

class ListDirTool final : public BuiltinTool {
 public:
  explicit ListDirTool(SearchToolsOptions options)
      : BuiltinTool(BuiltinToolId::kListDir), options_(std::move(options)) {}

  std::string input_summary(const nlohmann::json& input) const override {
    if (input.is_object()) {
      auto p = input.find("path");
      if (p != input.end() && p->is_string()) {
        const std::string& given = p->get_ref<const std::string&>();
        std::string shown = options_.working_dir
                                ? platform::relative_display_path(given, options_.working_dir().native())
                                : given;
        if (!shown.ends_with('/')) shown += '/';
        return shown;
      }
    }
    return tool_input_summary(input);
  }

  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    return list(std::move(input), context, nullptr);
  }

  // As `call`; a listing of nothing (an empty folder, or one left out whole) is marked as having
  // gone nowhere, the model reading the same text.
  ToolCallResult call_output(nlohmann::json input, const ToolContext& context) const override {
    bool nothing = false;
    ToolCallText text = list(std::move(input), context, &nothing);
    return output_of(std::move(text), nothing);
  }

  // Does the work for both entry points. nothing may be null, and is written just when the listing
  // gets as far as a result, so the caller sets it beforehand.
  ToolCallText list(nlohmann::json input, const ToolContext& context, bool* nothing) const {
    auto fail = [](std::string msg) { return std::unexpected(search_tool_error(std::move(msg))); };
    auto parsed = json::read_json_value<ListDirInput>(input);
    if (!parsed) return fail("list_dir: invalid input: " + parsed.error().to_string());
    if (parsed->max_depth == 0) return fail("list_dir: invalid input: max_depth must be >= 1");
    const fs::path folder = platform::resolve_tool_path(context.working_dir, parsed->path);
    std::string error;
    auto cancelled = [&]() -> ToolCallText {
      TEVRA_DEBUG(log::targets::kCoreToolsListDir, "tool list_dir: cancel observed, exiting");
      return std::unexpected(AgentError::cancelled());
    };
    if (context.cancel.is_cancelled()) return cancelled();
    // The refusal comes before stat, so the answer for a refused folder does not depend on whether
    // it exists.
    if (auto why = settings_access_refusal(context, folder)) return fail("list_dir: " + *why);
    struct stat st {};
    // stat follows links, so the folder asked for may be a symbolic link to a directory, unlike
    // the entries below it.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return fail("list_dir: not a directory: " + folder.native());
    }
    WalkFilter filter(context);
    filter.begin_root(folder);
    if (filter.leaves_out(folder, true)) {
      if (nothing != nullptr) *nothing = true;
      return guard_finish_output(context, "list_dir", filter.with_note(""),
                                 context.repo_search.list_dir.max_result_bytes, false);
    }
    Listing listing;
    listing.push(folder.native() + "/");
    Walk w = walk_level(folder.native(), 1, *parsed, listing, filter, context.cancel, error);
    if (w == Walk::kCancelled) return cancelled();
    // One line means that no entry was shown; a folder holding just hidden or skipped entries
    // counts as nothing too.
    if (w == Walk::kFailed) return fail(std::move(error));
    // The first line is the folder itself.
    if (nothing != nullptr) *nothing = listing.lines.size() <= 1;
    if (listing.truncated) listing.lines.emplace_back("... (truncated)");
    std::string text;
    for (std::size_t i = 0; i < listing.lines.size(); ++i) {
      if (i) text += '\n';
      text += listing.lines[i];
    }
    return guard_finish_output(context, "list_dir", filter.with_note(std::move(text)),
                               context.repo_search.list_dir.max_result_bytes, false);
  }

 private:
  // Reads one folder completely and closes it before returning, so the recursion in walk_level
  // holds no directory open while it goes deeper.
  static Walk entries(const std::string& folder, bool show_hidden, const async::CancelToken& cancel,
                      std::vector<Entry>& out, std::string& error) {
    if (cancel.is_cancelled()) return Walk::kCancelled;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error = "list_dir: " + os_text(errno);
      return Walk::kFailed;
    }
    DIR* d = ::fdopendir(fd);
    if (!d) {
      // The message is built before close, which may change errno. On success the stream owns the
      // descriptor, and closedir releases both.
      error = "list_dir: " + os_text(errno);
      ::close(fd);
      return Walk::kFailed;
    }
    while (true) {
      if (cancel.is_cancelled()) {
        ::closedir(d);
        return Walk::kCancelled;
      }
      // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the
      // two apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (!e) {
        const int err = errno;
        ::closedir(d);
        if (err != 0) {
          error = "list_dir: " + os_text(err);
          return Walk::kFailed;
        }
        break;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool dir = e->d_type == DT_DIR;
      // Some file systems do not report a type. The lookup does not follow links, matching DT_LNK
      // above: a link to a directory is listed as a plain entry and not entered, so links cannot
      // lead the walk in circles.
      if (e->d_type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          error = "list_dir: " + os_text(errno);
          ::closedir(d);
          return Walk::kFailed;
        }
        dir = S_ISDIR(st.st_mode);
      }
      // Comes before the hidden test, so ".git" and ".venv" stay out even when show_hidden is set.
      if (dir && std::find(kListDirSkippedDirs.begin(), kListDirSkippedDirs.end(), name) != kListDirSkippedDirs.end()) {
        continue;
      }
      if (!show_hidden && name.starts_with('.')) continue;
      out.push_back(Entry{std::string(name), base::utf8_lossy(name), dir});
    }
    // readdir gives no useful order, hence the sort. It compares bytes and does not group
    // directories: "Zeta" comes before "alpha".
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return Walk::kGoOn;
  }

  // Goes depth first, so a directory's entries follow its own line. depth is 1 for entries of the
  // folder asked for and sets the indent: with max_depth 2, "src/" has two spaces, "main.cc"
  // inside it has four, and a directory beside "main.cc" is shown but not opened.
  static Walk walk_level(const std::string& folder, std::uint64_t depth, const ListDirInput& in, Listing& listing,
                         WalkFilter& filter, const async::CancelToken& cancel, std::string& error) {
    if (cancel.is_cancelled()) return Walk::kCancelled;
    std::vector<Entry> list;
    Walk w = entries(folder, in.show_hidden, cancel, list, error);
    if (w != Walk::kGoOn) return w;
    for (const Entry& e : list) {
      if (cancel.is_cancelled()) return Walk::kCancelled;
      // The root already ends in a slash; without this case its children would become "//etc".
      const std::string child = folder == "/" ? "/" + e.raw : folder + "/" + e.raw;
      if (filter.leaves_out(child, e.dir)) continue;
      std::string line(static_cast<std::size_t>(2 * depth), ' ');
      line += "- ";
      line += e.name;
      if (e.dir) line += '/';
      if (!listing.push(std::move(line))) return Walk::kFull;
      if (depth < in.max_depth && e.dir) {
        // A failure below is passed up as well, so one unreadable subfolder makes the whole call
        // return an error instead of a partial tree.
        Walk sub = walk_level(child, depth + 1, in, listing, filter, cancel, error);
        if (sub != Walk::kGoOn) return sub;
      }
    }
    return Walk::kGoOn;
  }

  // Used for the input summary; the listing itself resolves paths against the context's working
  // directory.
  SearchToolsOptions options_;
};

}  // namespace

ToolHandle make_list_dir_tool(const SearchToolsOptions& options) { return std::make_shared<ListDirTool>(options); }

}  // namespace tevra::tools
