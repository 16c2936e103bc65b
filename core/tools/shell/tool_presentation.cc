/*
 * Turns a tool's row in the built-in table and the JSON input of a call into the text shown for
 * that call. The table is built on first use and then shared: lookups hand out pointers into it,
 * and PresentedTool keeps such a pointer beside the tool it wraps. The summary code branches on
 * the entry's rule, and a branch that cannot use the input mostly breaks out of the switch to the
 * general tool_input_summary. Assembling the registry walks the same table, which therefore sets
 * the order of the result.
 */
#include "core/tools/shell/tool_presentation.h"

#include <optional>

#include <fmt/format.h>

#include "core/tools/builtin_specs.h"

namespace tevra::tools::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using R = SummaryRule;

// Ids outside the registry are skipped, so an entry's index is its position among the registry
// tools, not the value of its id.
std::vector<ToolPresentation> make_table() {
  std::vector<ToolPresentation> out;
  for (BuiltinToolId id : kAllBuiltinToolIds) {
    if (!in_tool_registry(id)) continue;
    const BuiltinToolSpec& row = builtin_tool_row(id);
    out.push_back(ToolPresentation{builtin_tool_name(id), row.shown_summary, row.shown_members, row.display_label,
                                   row.result_label, row.verbs});
  }
  return out;
}

// The pointer leads into `input` and is valid only as long as that object. A member that is
// present but null gives a pointer to a JSON null, so callers still check the type.
const json* member(const json& input, std::string_view key) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(std::string(key));
  return it == input.end() ? nullptr : &*it;
}

const std::string* string_member(const json& input, std::string_view key) {
  const json* v = member(input, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// The sign test is needed because the JSON library keeps an integer built from a plain int as
// signed: 10 passes either way, -1 is refused, and 10.0 is refused as a float. `out` is left
// untouched on failure.
bool unsigned_member(const json& input, std::string_view key, std::uint64_t& out) {
  const json* v = member(input, key);
  if (v == nullptr || !v->is_number_integer() || (!v->is_number_unsigned() && v->get<std::int64_t>() < 0)) return false;
  out = v->get<std::uint64_t>();
  return true;
}

}  // namespace

const std::vector<ToolPresentation>& builtin_tool_presentations() {
  // Never rebuilt or changed after the first call, so the entry addresses that
  // find_tool_presentation returns and PresentedTool stores stay valid.
  static const std::vector<ToolPresentation> table = make_table();
  return table;
}

const ToolPresentation* find_tool_presentation(std::string_view name) {
  for (const auto& e : builtin_tool_presentations()) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

std::string relative_display_path(std::string_view path, const fs::path& cwd) {
  // Trailing slashes come off so that "/w/proj/" and "/w/proj" behave alike. For the root folder
  // this leaves an empty base, and "/etc" is shown as "etc".
  std::string_view base = cwd.native();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string_view bare = path;
  while (bare.size() > 1 && bare.back() == '/') bare.remove_suffix(1);
  if (path == base || bare == base) return ".";
  // The character after the prefix must be a slash: with "/w/proj" as the folder, "/w/project/x"
  // has an 'e' there and is shown whole.
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    return std::string(path.substr(base.size() + 1));
  }
  return std::string(path);
}

std::string presentation_input_summary(const ToolPresentation& e, const json& input, const fs::path& cwd) {
  switch (e.summary) {
    case R::kGeneric: break;
    case R::kMemberShort:
      if (const auto* s = string_member(input, e.members[0])) return truncate_80_chars_ellipsis(*s);
      break;
    case R::kMemberWhole:
      if (const auto* s = string_member(input, e.members[0])) return *s;
      break;
    // The order of the entry's members is their priority; one that is missing or not a string is
    // passed over for the next.
    case R::kFirstMemberShort:
    case R::kFirstMemberWhole:
      for (std::string_view m : e.members) {
        if (const auto* s = string_member(input, m)) {
          return e.summary == R::kFirstMemberShort ? truncate_80_chars_ellipsis(*s) : *s;
        }
      }
      break;
    // Unlike the other member rules, a missing member gives an empty summary here instead of the
    // general one.
    case R::kMemberOrEmpty:
      if (const auto* s = string_member(input, e.members[0])) return *s;
      return "";
    case R::kEmpty: return "";
    case R::kSeconds:
      if (const json* v = member(input, "seconds"); v != nullptr && v->is_number()) {
        // Read as a double, so whole and fractional numbers share one format: 30 gives "30s", 1.5
        // gives "1.5s".
        return fmt::format("{}s", v->get<double>());
      }
      break;
    case R::kPid:
      if (const json* v = member(input, "pid"); v != nullptr && !v->is_null()) {
        // A string is taken as it is, since dump would put quotes around it. The replace handler
        // keeps dump from throwing on invalid UTF-8.
        return v->is_string() ? v->get<std::string>() : v->dump(-1, ' ', false, json::error_handler_t::replace);
      }
      break;
    case R::kAskUser:
      if (const json* qs = member(input, "questions"); qs != nullptr && qs->is_array() && !qs->empty()) {
        if (const auto* q = string_member((*qs)[0], "question")) return truncate_80_chars_ellipsis(*q);
      }
      break;
    case R::kCount:
      // The rule needs three members: the array's key, the singular noun and the plural. One
      // element gives "1 item", three give "3 updates", and zero takes the plural.
      if (const json* v = member(input, e.members[0]); v != nullptr && v->is_array()) {
        return v->size() == 1 ? "1 " + std::string(e.members[1]) : fmt::format("{} {}", v->size(), e.members[2]);
      }
      break;
    case R::kReadFile:
      if (const auto* p = string_member(input, "path")) {
        std::string shown = relative_display_path(*p, cwd);
        std::uint64_t offset = 0;
        std::uint64_t limit = 0;
        if (unsigned_member(input, "offset", offset)) {
          // The range includes its last line: offset 10 with limit 5 shows 10-14. A limit of 0
          // would put the end before the start, so only the offset is shown; a limit without an
          // offset is ignored.
          if (unsigned_member(input, "limit", limit) && limit != 0) {
            return fmt::format("{}:{}-{}", shown, offset, offset + limit - 1);
          }
          return fmt::format("{}:{}", shown, offset);
        }
        return shown;
      }
      break;
    case R::kReadFiles:
      if (const json* files = member(input, "files"); files != nullptr && files->is_array()) {
        std::vector<std::string> paths;
        for (const auto& f : *files) {
          // Elements without a string path are left out of the count too, so five usable paths
          // among six elements end in "+2 more".
          if (const auto* p = string_member(f, "path")) paths.push_back(relative_display_path(*p, cwd));
        }
        if (!paths.empty()) {
          std::string out;
          for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
            if (i > 0) out += ", ";
            out += paths[i];
          }
          if (paths.size() > 3) out += fmt::format(", +{} more", paths.size() - 3);
          return out;
        }
      }
      break;
    case R::kRelativePath:
      if (const auto* p = string_member(input, "path")) return relative_display_path(*p, cwd);
      break;
    case R::kMultiEdit:
      if (const auto* p = string_member(input, "path")) {
        const json* edits = member(input, "edits");
        std::size_t n = edits != nullptr && edits->is_array() ? edits->size() : 0;
        return fmt::format("{} \u00b7 {} \u5904", relative_display_path(*p, cwd), n);
      }
      break;
    case R::kListDir:
      if (const auto* p = string_member(input, "path")) {
        std::string shown = relative_display_path(*p, cwd);
        // The slash is added after shortening, so the current folder becomes "./" and a path that
        // kept its own slash does not get a second.
        if (!shown.ends_with('/')) shown += '/';
        return shown;
      }
      break;
    case R::kQuotedPatternIn:
    case R::kQuotedPattern:
      if (const auto* pattern = string_member(input, "pattern")) {
        std::string out = "\"" + *pattern + "\"";
        if (e.summary == R::kQuotedPatternIn) {
          if (const auto* p = string_member(input, "path")) out += " in " + relative_display_path(*p, cwd);
        }
        return out;
      }
      break;
  }
  return tool_input_summary(input);
}

// Only the address of `entry` is kept, so it must outlive this tool, as entries of the shared
// table do.
PresentedTool::PresentedTool(ToolHandle base, const ToolPresentation& entry, PresentationCwd cwd)
    : base_(std::move(base)), entry_(&entry), cwd_(std::move(cwd)) {}

std::string PresentedTool::input_summary(const json& input) const {
  fs::path cwd;
  // The folder is asked for at each summary, so a later change of folder is followed. Without a
  // function, the error_code overload keeps a failed lookup from throwing.
  if (cwd_) {
    cwd = cwd_();
  } else {
    std::error_code ec;
    cwd = fs::current_path(ec);
  }
  return presentation_input_summary(*entry_, input, cwd);
}

std::vector<ToolHandle> registry_tools_with_presentation(std::span<const ToolHandle> tools,
                                                         const std::function<ToolHandle(std::string_view)>& fallback,
                                                         PresentationCwd cwd) {
  std::vector<ToolHandle> out;
  for (const auto& entry : builtin_tool_presentations()) {
    ToolHandle found;
    for (const auto& t : tools) {
      if (t && t->name() == entry.name) {
        found = t;
        break;
      }
    }
    // The fallback is asked only for names that `tools` lacks. If it is empty or returns null, the
    // name is left out, and later tools then sit at a lower index than their table entries.
    if (!found && fallback) {
      if (ToolHandle base = fallback(entry.name)) found = std::make_shared<PresentedTool>(std::move(base), entry, cwd);
    }
    if (found) out.push_back(std::move(found));
  }
  return out;
}

}  // namespace tevra::tools::shell
