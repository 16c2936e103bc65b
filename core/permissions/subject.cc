/*
 * Turns one tool call (tool name, JSON input, working folder) into the texts that permission rules
 * are matched against, and reports inputs whose paths or command cannot be read dependably. The
 * tool's traits pick which member is the subject, and path subjects are resolved lexically before
 * being written relative to the working folder. The plural functions build on this: one gives a
 * written subject per file, the other widens each into a list of forms by also reading links from
 * disk. Two separate checks return an error text or nullopt and look only at the input's shape,
 * not at the disk. No state is kept between calls.
 */
#include "core/permissions/subject.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <system_error>

#include "core/base/utf8.h"
#include "core/platform/model_path.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::permissions {
namespace {

// Gives the empty text alike for an input that is no object, a missing member and a member that is
// not a string, so callers that must tell these apart need has_member or their own lookup.
std::string string_member(const nlohmann::json& input, std::string_view name) {
  if (!input.is_object()) return {};
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Tests presence only: a member that is null or of another type still counts.
bool has_member(const nlohmann::json& input, std::string_view name) {
  return input.is_object() && input.find(name) != input.end();
}

std::string summary_of(const nlohmann::json& input) {
  std::string text;
  try {
    // The replace handler swaps invalid UTF-8 for a replacement character, where the default
    // handler would throw.
    text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
  constexpr std::size_t kMaxChars = 200;
  std::size_t pos = 0;
  // Counts decoded characters, not bytes, so the cut at 200 falls between characters and a text of
  // multi-byte characters may be longer than 200 bytes.
  for (std::size_t count = 0; pos < text.size() && count < kMaxChars; ++count) {
    pos += base::utf8_decode_at(text, pos).length;
  }
  text.resize(pos);
  return text;
}

}  // namespace

// Purely textual once the path is resolved: links are not followed here. With working folder
// "/w/app", "src/../a.c" gives "a.c", "/w/app" gives "." and "/etc/x" stays "/etc/x".
std::string relative_to_working_dir(std::string_view path, std::string_view working_dir) {
  if (path.empty()) return {};
  const std::string resolved = platform::resolve_tool_path(std::filesystem::path(working_dir), path).string();
  const std::string cwd = platform::normalize_lexically(working_dir);
  if (resolved == cwd) return ".";
  // The root already ends in its slash, so the prefix test below would look for a second one and
  // miss; here "/etc/x" becomes "etc/x".
  if (cwd == "/") return resolved.starts_with("/") ? resolved.substr(1) : resolved;
  // The slash after the prefix must be there, or "/w/app2/x" would pass as lying inside "/w/app".
  if (resolved.size() > cwd.size() && resolved.starts_with(cwd) && resolved[cwd.size()] == '/') {
    return resolved.substr(cwd.size() + 1);
  }
  return resolved;
}

std::vector<std::string> permission_subjects_of_call(std::string_view tool_name, const nlohmann::json& input,
                                                     std::string_view working_dir) {
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  switch (traits.rule_subject) {
    case tools::RuleSubject::kCommand: return {string_member(input, traits.command_member)};
    case tools::RuleSubject::kWriteTarget: {
      // `file_path` wins over `path` when both are present; permission_subject_forms_of_call makes
      // the same choice and must stay in step.
      std::string path = has_member(input, "file_path") ? string_member(input, "file_path")
                                                        : string_member(input, "path");
      return {relative_to_working_dir(path, working_dir)};
    }
    case tools::RuleSubject::kPath: return {relative_to_working_dir(string_member(input, "path"), working_dir)};
    case tools::RuleSubject::kPattern: return {string_member(input, "pattern")};
    case tools::RuleSubject::kFileList: {
      // Every file is judged: one allowed first file must not carry a denied second one along.
      std::vector<std::string> out;
      if (input.is_object()) {
        auto files = input.find(traits.path_list_member);
        // The first entry decides whether the list is used at all; if it has no text `path`, the
        // top-level `path` is the single subject. Once the list is used, each entry yields one
        // subject, so positions match the entries.
        if (files != input.end() && files->is_array() && !files->empty() && (*files)[0].is_object() &&
            (*files)[0].contains("path") && (*files)[0]["path"].is_string()) {
          for (const auto& f : *files) {
            out.push_back(relative_to_working_dir(string_member(f, "path"), working_dir));
          }
          return out;
        }
      }
      return {relative_to_working_dir(string_member(input, "path"), working_dir)};
    }
    case tools::RuleSubject::kSummary: break;
  }
  return {summary_of(input)};
}

// Walks the path part by part: `pending` holds the parts still to visit and `done` the link-free
// path so far. For "/a/l/f" with l linking to "../b", `done` is "/a" when the link is met, the
// queue becomes "..", "b", "f", and the result is "/b/f".
std::string resolve_link_target(std::string_view path) {
  namespace fs = std::filesystem;
  const std::string start = platform::normalize_lexically(path);
  if (start.empty() || start.front() != '/') return start;
  std::deque<std::string> pending;
  auto push_front_parts = [&](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    // Running to pos == size is harmless: no part is added and the loop ends. Empty parts from
    // doubled or trailing slashes are dropped.
    while (pos <= text.size()) {
      std::size_t next = text.find('/', pos);
      if (next == std::string_view::npos) next = text.size();
      if (next > pos) parts.emplace_back(text.substr(pos, next - pos));
      pos = next + 1;
    }
    // Inserted at the front in their own order, so a link's target is walked before the parts that
    // followed the link.
    pending.insert(pending.begin(), parts.begin(), parts.end());
  };
  push_front_parts(start);
  std::string done = "/";
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      std::size_t slash = done.rfind('/');
      // ".." at the root stays at the root. Since `done` has its links already followed, cutting
      // its last part gives the real parent.
      done = slash == 0 ? "/" : done.substr(0, slash);
      continue;
    }
    std::string next = done == "/" ? "/" + part : done + "/" + part;
    std::error_code ec;
    // After 40 followed links, further ones are taken as plain names, which is what ends a loop. A
    // part that does not exist is no symlink and is likewise kept as written.
    if (hops < 40 && fs::is_symlink(fs::symlink_status(next, ec))) {
      fs::path target = fs::read_symlink(next, ec);
      if (!ec) {
        ++hops;
        // A relative target continues from `done`, the folder that holds the link, because `done`
        // has not yet taken in the link's own name.
        if (target.is_absolute()) done = "/";
        push_front_parts(target.string());
        continue;
      }
    }
    done = std::move(next);
  }
  return done;
}

namespace {

// The project a worktree pavix made works for ("<project>/.pavix/worktrees/<name>", or a folder
// below it), or empty.
std::string worktree_project(std::string_view working_dir) {
  const std::string dir = platform::normalize_lexically(working_dir);
  constexpr std::string_view kWorktrees = "/.pavix/worktrees/";
  // The last match is taken, so a worktree made inside another worktree maps to the inner project:
  // "/p/.pavix/worktrees/a/src" gives "/p".
  const std::size_t at = dir.rfind(kWorktrees);
  if (at == std::string::npos || at == 0 || dir.size() == at + kWorktrees.size()) return {};
  return dir.substr(0, at);
}

}  // namespace

// The written relative form is placed first and later ones are added only if new, so callers may
// treat element 0 as the plain subject. An empty path has just the empty form.
std::vector<std::string> path_subject_forms(std::string_view path, std::string_view working_dir) {
  std::vector<std::string> forms{relative_to_working_dir(path, working_dir)};
  if (path.empty()) return forms;
  auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  const std::string absolute = platform::resolve_tool_path(std::filesystem::path(working_dir), path).string();
  // A rule written with the whole path ("Write(/home/me/proj/.env)") means the file below the
  // working folder too.
  add(absolute);
  // In a worktree, the project's rules also meet the project's own files by their paths there.
  const std::string project = worktree_project(working_dir);
  if (!project.empty()) add(relative_to_working_dir(absolute, project));
  const std::string target = resolve_link_target(absolute);
  if (target == absolute) return forms;
  // Both sides are resolved here. If "/w" links to "/data/w", then "/w/src/a" leads to
  // "/data/w/src/a", which only becomes "src/a" when measured from "/data/w".
  add(relative_to_working_dir(target, resolve_link_target(platform::normalize_lexically(working_dir))));
  add(relative_to_working_dir(target, working_dir));
  if (!project.empty()) add(relative_to_working_dir(target, project));
  add(target);
  return forms;
}

namespace {

// Compares the JSON values, not the places they name: "a" and "./a" count as different, while
// equal values under both keys are no conflict.
std::optional<std::string> keys_differ(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  auto path = object.find("path");
  auto file_path = object.find("file_path");
  if (path == object.end() || file_path == object.end() || *path == *file_path) return std::nullopt;
  auto shown = [](const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return shown(*path) + " and " + shown(*file_path);
}

}  // namespace

std::optional<std::string> path_key_conflict(std::string_view tool_name, const nlohmann::json& input) {
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  if (!traits.takes_path_keys() || !input.is_object()) return std::nullopt;
  auto which = keys_differ(input);
  // The top level is checked first, then the entries in order; the first conflict found is the one
  // reported.
  if (!which && !traits.path_list_member.empty()) {
    auto files = input.find(traits.path_list_member);
    if (files != input.end() && files->is_array()) {
      for (const auto& f : *files) {
        if ((which = keys_differ(f))) break;
      }
    }
  }
  if (!which) return std::nullopt;
  return std::string(tool_name) + ": invalid input: `path` and `file_path` name two different paths (" + *which +
         "); give the path once, under `path`";
}

// Returns the first problem found as a phrase starting with "its" or "it", or with "entry" for a
// list entry. The object test must come first, since the lookups below rely on it.
std::optional<std::string> unread_call_input(std::string_view tool_name, const nlohmann::json& input) {
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  const bool write = traits.writes_files;
  if (!traits.names_what_it_opens()) return std::nullopt;
  if (!input.is_object()) {
    return "its input is " + std::string(input.type_name()) + ", not an object whose members name what it opens";
  }
  // A member the tool reads as a path (or URL): absent or null (read as none) is fine for the
  // tools that default it; anything but a text is read by position or not at all by the checks.
  auto not_text = [](const nlohmann::json& object, std::string_view key) -> std::optional<std::string> {
    auto it = object.find(key);
    if (it == object.end() || it->is_null() || it->is_string()) return std::nullopt;
    return "its `" + std::string(key) + "` is " + std::string(it->type_name()) + ", not a text";
  };
  if (traits.runs_command()) {
    // The line every check reads: it must be there, as a text.
    auto it = input.find(traits.command_member);
    if (it == input.end() || !it->is_string()) {
      return "it names no command line under `" + std::string(traits.command_member) + "`";
    }
  }
  for (std::string_view key : traits.opened_members) {
    // An empty name marks the end of the used slots in the member list.
    if (key.empty()) break;
    if (auto why = not_text(input, key)) return why;
  }
  if (write) {
    bool named = false;
    // One non-empty text under either key is enough to name the target.
    for (const char* key : {"path", "file_path"}) {
      auto it = input.find(key);
      if (it != input.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) named = true;
    }
    if (!named) return std::string("it names no target under `path`");
  }
  if (!traits.path_list_member.empty()) {
    auto files = input.find(traits.path_list_member);
    if (files != input.end() && !files->is_null()) {
      if (!files->is_array()) return "its `files` is " + std::string(files->type_name()) + ", not a list";
      for (std::size_t i = 0; i < files->size(); ++i) {
        const nlohmann::json& entry = (*files)[i];
        const std::string which = "entry " + std::to_string(i + 1) + " of its `files`";
        if (!entry.is_object()) return which + " is " + std::string(entry.type_name()) + ", not an object";
        for (const char* key : {"path", "file_path"}) {
          // Drops the leading "its " so the phrase reads on after the entry: "entry 2 of its
          // `files`: `path` is number, not a text".
          if (auto why = not_text(entry, key)) return which + ": " + why->substr(4);
        }
        // Stricter than the test above, which lets an absent or null member pass: an entry must
        // have `path` itself as a text, and `file_path` alone does not do.
        auto path = entry.find("path");
        if (path == entry.end() || !path->is_string()) return which + " names no `path`";
      }
    }
  }
  return std::nullopt;
}

// Lists line up with permission_subjects_of_call: the list at position i starts with the subject
// at position i. Both functions choose members and fall back in the same way, so a change to one
// needs the other changed too.
std::vector<std::vector<std::string>> permission_subject_forms_of_call(std::string_view tool_name,
                                                                       const nlohmann::json& input,
                                                                       std::string_view working_dir) {
  std::vector<std::vector<std::string>> out;
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  if (traits.rule_subject == tools::RuleSubject::kWriteTarget || traits.rule_subject == tools::RuleSubject::kPath) {
    const bool write = traits.rule_subject == tools::RuleSubject::kWriteTarget;
    std::string first = write && has_member(input, "file_path") ? string_member(input, "file_path")
                                                                : string_member(input, "path");
    std::vector<std::string> forms = path_subject_forms(first, working_dir);
    // Visits both keys, including the one already used for `first`; its forms come up again and
    // are dropped as duplicates, so the order set by `first` holds.
    for (std::string_view key : {"path", "file_path"}) {
      if (!has_member(input, key)) continue;
      for (std::string& f : path_subject_forms(string_member(input, key), working_dir)) {
        if (std::find(forms.begin(), forms.end(), f) == forms.end()) forms.push_back(std::move(f));
      }
    }
    out.push_back(std::move(forms));
    return out;
  }
  if (traits.rule_subject == tools::RuleSubject::kFileList) {
    std::vector<std::string> raw;
    if (input.is_object()) {
      auto files = input.find(traits.path_list_member);
      if (files != input.end() && files->is_array() && !files->empty() && (*files)[0].is_object() &&
          (*files)[0].contains("path") && (*files)[0]["path"].is_string()) {
        for (const auto& f : *files) raw.push_back(string_member(f, "path"));
      }
    }
    // Keeps at least one list in the result, as the single-subject fallback does.
    if (raw.empty()) raw.push_back(string_member(input, "path"));
    for (const std::string& r : raw) out.push_back(path_subject_forms(r, working_dir));
    return out;
  }
  // Commands, patterns and summaries have no links to follow, so each gets a list of one form.
  for (std::string& s : permission_subjects_of_call(tool_name, input, working_dir)) out.push_back({std::move(s)});
  return out;
}

std::string permission_subject_of_call(std::string_view tool_name, const nlohmann::json& input,
                                       std::string_view working_dir) {
  std::vector<std::string> subjects = permission_subjects_of_call(tool_name, input, working_dir);
  return subjects.empty() ? std::string() : std::move(subjects.front());
}

}  // namespace tevra::permissions
