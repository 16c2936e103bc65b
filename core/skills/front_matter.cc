/*
 * Turns the text of a skill file into a checked ParsedSkillFile, or into an error that says which
 * step failed. The text is first split into YAML and body as views, the YAML is parsed and must be
 * a mapping, the mapping is read into a struct of optional strings, and the values are then
 * trimmed and checked one by one. The first failure ends the work. The functions share no mutable
 * state, and the final result owns its strings.
 */
#include "core/skills/front_matter.h"

#include "core/base/utf8.h"
#include "core/json/json.h"

namespace tevra::skills {

namespace {

// The front matter as read: every key optional text, null and empty reading as absent.
struct SkillFrontmatter {
  // Required keys are optional here too, so that their absence is reported by parse_front_matter
  // as a missing field and not by the reader as a YAML error.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> context;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

FrontMatterError yaml_error(std::string message) {
  return FrontMatterError{FrontMatterError::Kind::kYaml, std::move(message), {}, 0};
}
FrontMatterError missing(std::string_view key) {
  return FrontMatterError{FrontMatterError::Kind::kMissingField, std::string(key), {}, 0};
}
FrontMatterError unrecognised(std::string_view key, std::string_view value) {
  return FrontMatterError{FrontMatterError::Kind::kUnrecognised, std::string(key), std::string(value), 0};
}

// The view points into the string held by v, so v must outlive it; in parse_front_matter that is
// fm, which lives to the end of the function.
std::optional<std::string_view> trimmed(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  return base::trim_ws(*v);
}

}  // namespace
}  // namespace tevra::skills

// A specialization has to be declared in a namespace that encloses its template, hence the break
// in tevra::skills, and before read_value first uses it below.
template <>
struct tevra::json::Describe<tevra::skills::SkillFrontmatter> {
  using F = tevra::skills::SkillFrontmatter;
  static constexpr std::string_view name = "SkillFrontmatter";
  static inline const auto fields = std::tuple{
      field("name", &F::name, omit_if_none), field("description", &F::description, omit_if_none),
      field("context", &F::context, omit_if_none), field("model", &F::model, omit_if_none),
      field("effort", &F::effort, omit_if_none)};
};

namespace tevra::skills {

std::string FrontMatterError::to_string() const {
  switch (kind) {
    case Kind::kMalformed: return "missing or malformed frontmatter";
    case Kind::kYaml: return "invalid frontmatter yaml: " + message;
    case Kind::kMissingField: return "missing required field: " + message;
    // The limit is spelled out in the text, so it must be changed together with kMaxBodyBytes.
    case Kind::kBodyTooLarge: return "body too large: " + std::to_string(length) + " bytes (max 65536)";
    case Kind::kUnrecognised: return "unrecognised value for `" + message + "`: " + value;
  }
  return {};
}

// For "---\nname: x\n---\nbody" the rest starts at "name", the closing line is found at 7, and the
// body starts at 7 + 5 = 12. The opening line must be the very first bytes of the text.
std::optional<FrontMatterSplit> split_front_matter_any_length(std::string_view text) {
  std::string_view rest;
  if (text.starts_with("---\n")) {
    rest = text.substr(4);
  } else if (text.starts_with("---\r\n")) {
    rest = text.substr(5);
  } else {
    return std::nullopt;
  }
  // The LF closing line anywhere wins over an earlier CRLF one.
  std::size_t close = rest.find("\n---\n");
  std::size_t delimiter = 5;
  if (close == std::string_view::npos) {
    // The match starts at the line feed, so in a CRLF file the YAML slice keeps the carriage
    // return of its last line.
    close = rest.find("\n---\r\n");
    delimiter = 6;
  }
  // The closing hyphens need a line break on both sides within the rest. An empty block
  // ("---\n---\n") and a closing line that ends the text without a line feed therefore both count
  // as no front matter.
  if (close == std::string_view::npos) return std::nullopt;
  return FrontMatterSplit{rest.substr(0, close), rest.substr(close + delimiter)};
}

std::expected<FrontMatterSplit, FrontMatterError> split_front_matter(std::string_view text) {
  auto split = split_front_matter_any_length(text);
  if (!split) return std::unexpected(FrontMatterError{});
  // Counted in bytes; a body of exactly 65536 still passes. This runs before the YAML is parsed,
  // so an oversized body is reported even when the YAML is bad as well.
  if (split->body.size() > kMaxBodyBytes) {
    return std::unexpected(FrontMatterError{FrontMatterError::Kind::kBodyTooLarge, {}, {}, split->body.size()});
  }
  return *split;
}

std::expected<json::Value, FrontMatterError> front_matter_mapping(std::string_view yaml, std::string_view record) {
  auto doc = json::parse_yaml_text(yaml);
  if (!doc) return std::unexpected(yaml_error(doc.error().to_string()));
  if (!doc->is_object()) {
    // The record reader would take a sequence as the record's fields in order.
    json::ReadError e;
    e.family = json::Family::kYaml;
    e.message = json::invalid_type_text(*doc, "struct " + std::string(record), json::Family::kYaml);
    // The position is passed on only if the parsed document carries one.
    if (doc->has_position) e.position = doc->begin;
    return std::unexpected(yaml_error(e.to_string()));
  }
  return std::move(*doc);
}

std::expected<ParsedSkillFile, FrontMatterError> parse_front_matter(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return std::unexpected(split.error());
  auto doc = front_matter_mapping(split->yaml, "SkillFrontmatter");
  if (!doc) return std::unexpected(doc.error());
  auto fm = json::read_value<SkillFrontmatter>(*doc, json::Family::kYaml);
  if (!fm) return std::unexpected(yaml_error(fm.error().to_string()));

  // Absence of both keys is checked before blankness of either: a file with a blank name and no
  // description is reported as missing its description.
  if (!fm->name) return std::unexpected(missing("name"));
  if (!fm->description) return std::unexpected(missing("description"));
  ParsedSkillFile out;
  out.name = std::string(base::trim_ws(*fm->name));
  out.description = std::string(base::trim_ws(*fm->description));
  if (out.name.empty()) return std::unexpected(missing("name"));
  if (out.description.empty()) return std::unexpected(missing("description"));

  // An absent and a blank value both become "", which keeps the default kInline. The comparison is
  // exact, so "Fork" is refused.
  const auto context = trimmed(fm->context).value_or("");
  if (context == "fork") {
    out.context = SkillContext::kFork;
  } else if (!context.empty() && context != "inline") {
    return std::unexpected(unrecognised("context", context));
  }

  const auto effort = trimmed(fm->effort).value_or("");
  if (!effort.empty()) {
    static constexpr std::pair<std::string_view, EffortSetting> kEfforts[] = {{"inherit", EffortSetting::kInherit},
                                                                              {"off", EffortSetting::kOff},
                                                                              {"low", EffortSetting::kLow},
                                                                              {"medium", EffortSetting::kMedium},
                                                                              {"high", EffortSetting::kHigh}};
    for (const auto& [word, setting] : kEfforts) {
      if (effort == word) out.effort = setting;
    }
    // Still empty after the loop means that no word matched. An absent effort skips this block and
    // stays unset, which differs from an explicit "inherit".
    if (!out.effort) return std::unexpected(unrecognised("effort", effort));
  }

  // Any model text that is not blank is accepted as it is; a blank one counts as absent.
  if (const auto model = trimmed(fm->model); model && !model->empty()) out.model = std::string(*model);
  // Copied untrimmed, since the split holds views into the caller's text.
  out.body = std::string(split->body);
  return out;
}

}  // namespace tevra::skills
