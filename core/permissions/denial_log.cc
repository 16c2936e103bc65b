/*
 * Builds a record of each refused tool call, with text to display and, where possible, a rule that
 * would allow it, and holds the newest records in memory. Recording goes through denial_entry_for,
 * which picks the input member by the tool's rule family and falls back to a redacted JSON
 * summary. Readers get a copy of the shared vector, so they hold no lock while using it. Session
 * rule suggestions share the rule-building helper but leave the log alone.
 */
#include "core/permissions/denial_log.h"

#include <chrono>
#include <mutex>

#include "core/base/known_secrets.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/subject.h"
#include "core/tool_traits/tool_traits.h"

namespace tevra::permissions {
namespace {

std::mutex g_mutex;  // guards g_log only; no other lock is taken while it is held
std::vector<DenialEntry> g_log;

// Gives the same nullopt for an input that is no object, a missing member and a member of another
// type; an empty string still counts as a value.
std::optional<std::string> string_member_if_any(const nlohmann::json& input, std::string_view name) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(name);
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// The text goes into the rule unescaped, so a literal with a wildcard is turned away here: "npm
// publish" gives "Bash(npm publish)", "rm -rf *" gives nothing.
std::optional<std::string> rule_for(std::string_view tool_part, const std::optional<std::string>& literal) {
  if (!literal || has_wildcard(*literal)) return std::nullopt;
  return std::string(tool_part) + "(" + *literal + ")";
}

// Counts decoded characters while pos advances in bytes, so the cut falls between characters: 200
// two-byte characters keep 400 bytes.
std::string cut_chars(std::string text, std::size_t max_chars) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < max_chars; ++count) {
    pos += base::utf8_decode_at(text, pos).length;
  }
  text.resize(pos);
  return text;
}

// One byte outside the set, such as a space or a dot, makes the whole string ordinary text, which
// the caller then hands to mask_known_secrets.
bool token_like(const std::string& s) {
  if (s.size() < 32) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
              c == '/' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Programs that run another command given in their arguments. A two-word prefix would be too wide
// for them: "sudo apt update" would become "Bash(sudo apt*)", so suggest_session_rules offers the
// full text instead.
bool is_launcher(std::string_view w) {
  static constexpr std::string_view kLaunchers[] = {"sh",     "bash",  "zsh",        "fish", "csh",  "tcsh",  "ksh",
                                                    "dash",   "cmd",   "powershell", "pwsh", "env",  "xargs", "nice",
                                                    "stdbuf", "nohup", "timeout",    "time", "sudo", "doas",  "pkexec"};
  for (std::string_view l : kLaunchers) {
    if (l == w) return true;
  }
  return false;
}

// Checks only the name before the first "=": "FOO=1" passes with eq at 3, while "=1", "1A=2" and
// "A+=2" do not.
bool starts_with_assignment(std::string_view w) {
  std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  char c0 = w[0];
  if (!((c0 >= 'a' && c0 <= 'z') || (c0 >= 'A' && c0 <= 'Z') || c0 == '_')) return false;
  for (std::size_t i = 1; i < eq; ++i) {
    char c = w[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

nlohmann::json redact_token_like_values(const nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    if (token_like(s)) return "<redacted:" + std::to_string(s.size()) + " chars>";
    // A value known to be secret, wherever it stands in the text.
    return base::mask_known_secrets(s);
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(redact_token_like_values(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = redact_token_like_values(it.value());
    return out;
  }
  return value;
}

std::string permission_summary(const nlohmann::json& input) {
  std::string text;
  try {
    // Redaction comes before the cut, because a token cut below 32 bytes would no longer be
    // recognised. The replace handler turns invalid UTF-8 into U+FFFD where dump would otherwise
    // throw.
    text = redact_token_like_values(input).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return {};
  }
  return cut_chars(std::move(text), 200);
}

DenialEntry denial_entry_for(std::string_view tool_name, const nlohmann::json& input, std::string_view reason) {
  DenialEntry e;
  e.tool_name = std::string(tool_name);
  e.reason = std::string(reason);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 gives a negative count, which the unsigned cast alone would turn into
  // a huge time.
  e.timestamp_secs = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  const tools::ToolTraits& traits = tools::tool_traits(tool_name);
  switch (traits.rule_family) {
    case tools::RuleFamily::kBash: {
      auto command = string_member_if_any(input, traits.command_member);
      e.display = command.value_or("");
      e.suggested_rule = rule_for("Bash", command);
      break;
    }
    case tools::RuleFamily::kWrite: {
      auto file_path = string_member_if_any(input, "file_path");
      auto path = string_member_if_any(input, "path");
      // Display and rule prefer opposite members: with file_path "a" and path "b" the display is
      // "a" and the rule "Write(b)".
      e.display = file_path ? *file_path : path.value_or("");
      e.suggested_rule = rule_for("Write", path ? path : file_path);
      break;
    }
    case tools::RuleFamily::kRead: {
      auto path = string_member_if_any(input, "path");
      e.display = path.value_or("");
      e.suggested_rule = rule_for("Read", path);
      break;
    }
    case tools::RuleFamily::kWebFetch: {
      auto url = string_member_if_any(input, "url");
      e.display = url.value_or("");
      e.suggested_rule = rule_for("WebFetch", url);
      break;
    }
    case tools::RuleFamily::kWebSearch: {
      auto query = string_member_if_any(input, "query");
      e.display = query.value_or("");
      e.suggested_rule = rule_for("WebSearch", query);
      break;
    }
    case tools::RuleFamily::kNone:
      e.display = permission_summary(input);
      e.suggested_rule = std::string(tool_name);
      break;
  }
  return e;
}

void denial_log_record(std::string_view tool_name, const nlohmann::json& input, std::string_view reason) {
  // Built before locking, so the tool lookup and JSON work run without g_mutex.
  DenialEntry entry = denial_entry_for(tool_name, input, reason);
  std::lock_guard lock(g_mutex);
  g_log.insert(g_log.begin(), std::move(entry));
  if (g_log.size() > kDenialLogCapacity) g_log.resize(kDenialLogCapacity);
}

std::vector<DenialEntry> denial_log_snapshot() {
  std::lock_guard lock(g_mutex);
  return g_log;
}

void denial_log_forget_suggestion(std::string_view rule_text) {
  std::lock_guard lock(g_mutex);
  std::erase_if(g_log, [&](const DenialEntry& e) { return e.suggested_rule && *e.suggested_rule == rule_text; });
}

void denial_log_clear() {
  std::lock_guard lock(g_mutex);
  g_log.clear();
}

bool is_kebab_name(std::string_view word) {
  if (word.empty() || word[0] < 'a' || word[0] > 'z' || word.back() == '-') return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c == '-') {
      // Reading i - 1 stays in range: the first character is known to be a letter, so i is at
      // least 1 here.
      if (word[i - 1] == '-') return false;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::vector<std::string> suggest_session_rules(std::string_view command, std::string_view working_dir,
                                               std::span<const PermissionRule> allow_rules) {
  const std::string cd_self = "cd " + std::string(working_dir);
  std::vector<std::string> out;
  for (const std::string& simple : bash_split_commands(command)) {
    // Changing into the working folder itself needs no rule; only this exact spelling is skipped.
    if (simple == cd_self) continue;
    bool allowed = false;
    for (const PermissionRule& r : allow_rules) {
      if (permission_rule_matches(r, "run_bash", simple, false)) {
        allowed = true;
        break;
      }
    }
    if (allowed) continue;
    std::string_view t = base::trim_ws(simple);
    std::vector<std::string_view> words = ws_words(t);
    std::optional<std::string> suggestion;
    if (!words.empty() && starts_with_assignment(words[0])) {
      suggestion = rule_for("Bash", std::string(t));
    } else if (words.size() >= 2 && !is_launcher(words[0]) && is_kebab_name(words[0]) && is_kebab_name(words[1])) {
      // Two plain words are taken as program and subcommand, and the rest is left open: "npm run
      // build" becomes "Bash(npm run*)". A second word such as "-la" fails is_kebab_name, so that
      // command keeps its full text.
      suggestion = "Bash(" + std::string(words[0]) + " " + std::string(words[1]) + "*)";
    } else {
      suggestion = rule_for("Bash", std::string(t));
    }
    if (!suggestion) continue;
    // Different commands can lead to one rule, as "npm run build" and "npm run lint" do; the first
    // position is kept.
    bool seen = false;
    for (const auto& s : out) seen = seen || s == *suggestion;
    if (!seen) out.push_back(std::move(*suggestion));
  }
  return out;
}

}  // namespace tevra::permissions
