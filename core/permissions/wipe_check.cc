#include "core/permissions/wipe_check.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/permissions/bash_forms.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

// The home folder of user `name`, when there is such a user.
std::optional<std::string> home_of(const std::string& name) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
}

// `text` with each "${HOME}" or "$HOME" (not the start of a longer name) replaced by `to`.
std::string expand_home_variable(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    const std::size_t end = at + from.size();
    // "$HOME" must not be the start of a longer name ("$HOMEDIR").
    if (from == "$HOME" && end < text.size() &&
        (std::isalnum(static_cast<unsigned char>(text[end])) != 0 || text[end] == '_')) {
      continue;
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

// One level of brace alternatives: "a{b,c}d" gives "abd" and "acd".
std::vector<std::string> brace_alternatives(const std::string& text) {
  const std::size_t open = text.find('{');
  const std::size_t close = open == std::string::npos ? open : text.find('}', open);
  if (close == std::string::npos) return {text};
  std::vector<std::string> out;
  const std::string inner = text.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = inner.find(',', start);
    out.push_back(text.substr(0, open) + inner.substr(start, comma - start) + text.substr(close + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

class Targets {
 public:
  Targets() {
    if (auto home = platform::home_dir()) home_ = platform::normalize_lexically(home->string());
  }

  // Whether removing what `word` names, recursively, removes a protected folder.
  bool protected_target(const ShellWord& word) const {
    std::vector<std::string> texts = word.braces ? brace_alternatives(word.text) : std::vector<std::string>{word.text};
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) { return protected_text(t, word); });
  }

 private:
  bool protected_text(std::string text, const ShellWord& word) const {
    std::string other_home;  // "~name": that user's home folder is protected as well
    if (word.tilde && text.starts_with("~")) {
      const std::size_t slash = text.find('/');
      const std::string user = text.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
      const std::optional<std::string> dir = user.empty() ? std::optional<std::string>(home_) : home_of(user);
      if (!dir || dir->empty()) return false;
      if (!user.empty()) other_home = platform::normalize_lexically(*dir);
      text = *dir + (slash == std::string::npos ? std::string() : text.substr(slash));
    }
    if (word.expands && !home_.empty()) text = expand_home_variable(expand_home_variable(text, "${HOME}", home_), "$HOME", home_);
    if (text.find('$') != std::string::npos || !text.starts_with("/")) return false;
    // Everything a last component of only wildcards and dots names ("*", ".*", ".??*") lies in
    // the folder above it: removing all of them empties that folder.
    if (word.globs) {
      const std::size_t slash = text.rfind('/');
      const std::string last = text.substr(slash + 1);
      if (!last.empty() && last.find_first_not_of("*?.") == std::string::npos) text = text.substr(0, slash + 1);
    }
    const std::string norm = platform::normalize_lexically(text);
    if (norm == "/" || norm == "/home" || norm == "/Users") return true;
    return covers(norm, home_) || covers(norm, other_home);
  }

  // `folder` is `dir` or a folder above it.
  static bool covers(const std::string& folder, const std::string& dir) {
    return !dir.empty() && (folder == dir || dir.starts_with(folder + "/"));
  }

  std::string home_;
};

bool recursive_flag(std::string_view a) {
  if (a == "--recursive") return true;
  return a.size() >= 2 && a[0] == '-' && a[1] != '-' && a.find_first_of("rR", 1) != std::string_view::npos;
}

bool rm_wipes(std::span<const ShellWord> args, const Targets& targets) {
  bool recursive = false;
  bool operands_only = false;
  std::vector<const ShellWord*> operands;
  for (const ShellWord& a : args) {
    if (!operands_only && a.text == "--") {
      operands_only = true;
    } else if (!operands_only && a.text.size() > 1 && a.text[0] == '-') {
      recursive = recursive || recursive_flag(a.text);
    } else {
      operands.push_back(&a);
    }
  }
  return recursive && std::any_of(operands.begin(), operands.end(), [&](const ShellWord* w) { return targets.protected_target(*w); });
}

bool find_wipes(std::span<const ShellWord> args, const Targets& targets) {
  std::size_t i = 0;
  while (i < args.size() && (args[i].text == "-H" || args[i].text == "-L" || args[i].text == "-P" ||
                             args[i].text.starts_with("-O") || args[i].text == "-D")) {
    i += args[i].text == "-D" ? 2 : 1;
  }
  std::vector<const ShellWord*> roots;
  for (; i < args.size(); ++i) {
    const std::string& t = args[i].text;
    if ((t.size() > 1 && t[0] == '-') || t == "(" || t == "!" || t == ",") break;
    roots.push_back(&args[i]);
  }
  bool deletes = false;
  for (std::size_t k = i; k < args.size(); ++k) {
    const std::string& t = args[k].text;
    if (t == "-delete") deletes = true;
    if ((t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") && k + 1 < args.size()) {
      const std::string_view payload = bash_program_name(args[k + 1].text);
      deletes = deletes || payload == "rm" || payload == "rmdir" || payload == "shred" || payload == "unlink";
    }
  }
  return deletes && std::any_of(roots.begin(), roots.end(), [&](const ShellWord* w) { return targets.protected_target(*w); });
}

bool rsync_wipes(std::span<const ShellWord> args, const Targets& targets) {
  bool deletes = false;
  const ShellWord* destination = nullptr;
  for (const ShellWord& a : args) {
    if (a.text.starts_with("--delete")) deletes = true;
    else if (!a.text.starts_with("-")) destination = &a;
  }
  return deletes && destination != nullptr && targets.protected_target(*destination);
}

}  // namespace

bool wipes_home_or_root(std::string_view command_line) {
  const Targets targets;
  for (const std::string& simple : bash_split_both(command_line)) {
    for (const ShellRun& run : bash_analyze_command(simple).runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      const std::span<const ShellWord> args = std::span(run.words).subspan(1);
      if (name == "rm" && rm_wipes(args, targets)) return true;
      if (name == "find" && find_wipes(args, targets)) return true;
      if (name == "rsync" && rsync_wipes(args, targets)) return true;
    }
  }
  return false;
}

}  // namespace tevra::permissions
