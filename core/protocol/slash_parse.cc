/*
 * Turns one typed line into a ParsedSlashCommand by trimming it, cutting it at the first white
 * space into a name and an argument text, and testing the name against the built-in commands in
 * turn. Each command then decides how strictly to read its arguments: some ignore them, some
 * reject what they don't know as Invalid, and some hand the whole line on as SkillOrUnknown. Name
 * and arguments are views into the caller's line, so the results that keep text copy it into
 * strings.
 */
#include "core/protocol/slash_parse.h"

#include <utility>

#include "core/base/utf8.h"

namespace tevra::protocol::slash {
namespace {

// The byte offset of the first Unicode white-space character, or npos.
std::size_t find_ws(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    base::Utf8Step step = base::utf8_decode_at(s, pos);
    if (step.valid && base::is_unicode_white_space(step.scalar)) return pos;
    // Steps over whole characters, and over invalid bytes as if they were part of a word. A zero
    // length still advances one byte, otherwise the loop would never end.
    pos += step.length == 0 ? 1 : step.length;
  }
  return std::string_view::npos;
}

// Splits at runs of white space and yields no empty words: " a  b " gives "a" and "b". There is no
// quoting, so a path with a blank in it becomes two words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> out;
  s = base::trim_ws(s);
  while (!s.empty()) {
    std::size_t cut = find_ws(s);
    out.emplace_back(s.substr(0, cut));
    if (cut == std::string_view::npos) break;
    s = base::trim_ws_start(s.substr(cut));
  }
  return out;
}

std::optional<std::string> opt_text(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

ParsedSlashCommand skill(std::string_view name, std::string_view args) {
  return parsed::SkillOrUnknown{std::string(name), opt_text(args)};
}

// Flags and the path may come in any order, and the first bad word decides the error. The "--"
// test comes before the path is taken, so a path cannot begin with two dashes, while "-x" counts
// as one.
ParsedSlashCommand parse_export(std::string_view args) {
  parsed::Export out;
  for (std::string& word : split_words(args)) {
    if (word == "--no-tools") {
      out.include_tools = false;
    } else if (word == "--no-diffs") {
      out.include_diffs = false;
    } else if (word.starts_with("--")) {
      return parsed::Invalid{"export: unknown flag " + word};
    } else if (out.path) {
      return parsed::Invalid{"export: too many path args"};
    } else {
      out.path = std::move(word);
    }
  }
  return out;
}

// The argument text is compared whole instead of being split into words, which lets a folder name
// contain blanks. It also means that "--list x" is reported as an unknown flag.
ParsedSlashCommand parse_add_dir(std::string_view args) {
  if (args.empty()) return parsed::AddDirPrompt{};
  using Kind = AddDirAction::Kind;
  if (args == "--list") return parsed::AddDir{{Kind::kList, {}}};
  if (args == "--clear") return parsed::AddDir{{Kind::kClear, {}}};
  // The prefix is nine bytes with its blank, hence the 9 below. The caller has trimmed the
  // arguments, so something always follows that blank; a bare "--remove" fails this test and ends
  // as an unknown flag.
  if (args.starts_with("--remove ")) {
    return parsed::AddDir{{Kind::kRemove, std::string(base::trim_ws(args.substr(9)))}};
  }
  if (args.starts_with("--")) return parsed::Invalid{"add-dir: unknown flag " + std::string(args)};
  return parsed::AddDir{{Kind::kAdd, std::string(args)}};
}

}  // namespace

std::optional<EffortOverride> effort_from_name(std::string_view name) {
  using E = EffortOverride;
  if (name == "low") return E::kLow;
  if (name == "medium") return E::kMedium;
  if (name == "high") return E::kHigh;
  if (name == "inherit") return E::kInherit;
  if (name == "off") return E::kOff;
  return std::nullopt;
}

ParsedSlashCommand parse_slash_command(std::string_view line) {
  std::string_view text = base::trim_ws(line);
  // A line without a slash comes back as Invalid with its own trimmed text as the message, so
  // "help" gives Invalid{"help"}.
  if (!text.starts_with('/')) return parsed::Invalid{std::string(text)};
  text.remove_prefix(1);
  // With no white space cut is npos: substr then takes the rest as the name, and the arguments
  // stay empty. For "/ help" cut is 0, so the name is empty and "help" is the argument.
  std::size_t cut = find_ws(text);
  std::string_view name = text.substr(0, cut);
  std::string_view args = cut == std::string_view::npos ? std::string_view() : base::trim_ws(text.substr(cut));

  if (name == "exit") return parsed::Exit{};
  if (name == "clear" || name == "reset" || name == "new") return parsed::Clear{};
  if (name == "rewind") return args.empty() ? ParsedSlashCommand(parsed::Rewind{}) : skill(name, args);
  if (name == "cost") return parsed::Cost{};
  if (name == "context") {
    return args.empty() ? ParsedSlashCommand(parsed::Context{}) : parsed::Invalid{"context: unexpected args"};
  }
  if (name == "compact") {
    // Exactly one of run and reset is set. Text other than exactly "--reset" is ignored and the
    // command runs, so "--reset now" compacts and does not reset.
    bool reset = args == "--reset";
    return parsed::Compact{!reset, reset};
  }
  if (name == "resume") {
    if (args.empty()) return parsed::ResumePicker{};
    return parsed::ResumeSession{std::string(args)};
  }
  if (name == "space") {
    if (args.empty()) return parsed::SpacePicker{};
    return parsed::SpaceSwitchTo{std::string(args)};
  }
  if (name == "branch") return parsed::BranchSession{opt_text(args)};
  if (name == "effort") {
    if (args.empty() || args == "show") return parsed::EffortShow{};
    if (auto e = effort_from_name(args)) return parsed::EffortSet{*e};
    return parsed::Invalid{"effort"};
  }
  if (name == "btw") {
    if (args.empty()) return parsed::SideQuestionUsage{};
    return parsed::SideQuestion{std::string(args)};
  }
  if (name == "export") return parse_export(args);
  if (name == "memory") {
    if (args.empty()) return parsed::MemoryPicker{};
    if (args == "--show") return parsed::MemoryShow{};
    if (args == "--reload") return parsed::MemoryReload{};
    if (args == "--validate") return parsed::MemoryValidate{};
    return skill(name, args);
  }
  if (name == "skills") return args.empty() ? ParsedSlashCommand(parsed::Skills{}) : skill(name, args);
  if (name == "hooks") {
    if (args.empty()) return parsed::Hooks{};
    // Only the first word is split off; the rest stays one text with its inner blanks, as in "show
    // Stop", which gives "show" and "Stop".
    std::size_t split = find_ws(args);
    if (split == std::string_view::npos) return parsed::Hooks{std::string(args), std::nullopt};
    return parsed::Hooks{std::string(args.substr(0, split)), opt_text(base::trim_ws(args.substr(split)))};
  }
  if (name == "add-dir") return parse_add_dir(args);
  if (name == "index") {
    if (args.empty()) return parsed::Index{"status"};
    // The blank after "sync-mode" is part of the test, so the bare word falls through to skill.
    // The mode itself is not checked here and is passed on as typed.
    if (args == "status" || args == "off" || args == "on" || args == "sync" || args.starts_with("sync-mode ")) {
      return parsed::Index{std::string(args)};
    }
    return skill(name, args);
  }
  if (name == "diff") return parsed::Diff{split_words(args)};
  if (name == "help") return parsed::Help{};
  if (name == "doctor") return parsed::Doctor{};
  if (name == "init") return parsed::Init{};
  if (name == "mcp" || name == "permissions" || name == "allowed-tools") {
    if (!args.empty()) return parsed::Invalid{std::string(name) + ": unexpected args"};
    if (name == "mcp") return parsed::Mcp{};
    return parsed::Permissions{};
  }
  if (name == "rename") return parsed::Rename{opt_text(args)};
  return skill(name, args);
}

}  // namespace tevra::protocol::slash
