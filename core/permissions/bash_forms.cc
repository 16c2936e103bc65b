#include "core/permissions/bash_forms.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "core/base/strings.h"
#include "core/base/utf8.h"
#include "core/permissions/bash_split.h"

namespace tevra::permissions {
namespace {

// Lines run by eval or `sh -c` may hold more of the same; this many levels are followed.
constexpr int kMaxDepth = 8;

struct Wrapper {
  std::string_view name;
  std::string_view value_options;  // space-separated options that take the next word as value
  bool duration = false;           // a duration comes before the command (timeout)
};

constexpr std::array<Wrapper, 9> kWrappers{{
    {"command", ""},
    {"env", "-u --unset -C --chdir -S --split-string"},
    {"exec", "-a"},
    {"nice", "-n --adjustment"},
    {"nohup", ""},
    {"time", "-f --format -o --output"},
    {"xargs",
     "-a --arg-file -d --delimiter -E -I -L --max-lines -n --max-args -P --max-procs -s --max-chars "
     "--process-slot-var"},
    {"sudo",
     "-u --user -g --group -h --host -p --prompt -C --close-from -D --chdir -r --role -t --type -T "
     "--command-timeout -U --other-user -R --chroot"},
    {"timeout", "-s --signal -k --kill-after", true},
}};

constexpr std::array<std::string_view, 10> kReservedWords{"!",     "{",  "if",    "then",  "elif",
                                                          "else",  "do", "while", "until", "coproc"};
constexpr std::array<std::string_view, 6> kShells{"sh", "bash", "dash", "zsh", "ksh", "mksh"};

bool listed(std::string_view list, std::string_view word) {
  const auto words = base::split(list, " ");
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string_view program_name(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos || slash + 1 == word.size() ? word : word.substr(slash + 1);
}

// NAME=, NAME+= or NAME[subscript]= in front of the value.
bool is_assignment(std::string_view w) {
  std::size_t k = 0;
  while (k < w.size() && ((w[k] >= 'a' && w[k] <= 'z') || (w[k] >= 'A' && w[k] <= 'Z') ||
                          (w[k] >= '0' && w[k] <= '9') || w[k] == '_')) {
    ++k;
  }
  if (k == 0) return false;
  if (k < w.size() && w[k] == '[') {
    k = w.find(']', k);
    if (k == std::string_view::npos) return false;
    ++k;
  }
  if (k < w.size() && w[k] == '+') ++k;
  return k < w.size() && w[k] == '=';
}

void add(std::vector<std::string>& forms, std::string form) {
  if (!form.empty() && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
}

std::vector<std::string> split_blanks(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::split(text, " ")) {
    for (std::string_view w : base::split(piece, "\t")) {
      if (!w.empty()) out.emplace_back(w);
    }
  }
  return out;
}

// env -S "a b": the value is split into words that take the option's place.
std::size_t splice_split_string(std::vector<std::string>& words, std::size_t at, std::size_t used,
                                std::string_view value) {
  std::vector<std::string> spliced = split_blanks(value);
  const std::size_t end = std::min(words.size(), at + used);
  words.erase(words.begin() + static_cast<std::ptrdiff_t>(at), words.begin() + static_cast<std::ptrdiff_t>(end));
  words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), spliced.begin(), spliced.end());
  return at;
}

// The position after a wrapper's options, starting at `i` (after the wrapper's name).
std::size_t skip_options(const Wrapper& w, std::vector<std::string>& words, std::size_t i) {
  const bool env = w.name == "env";
  while (i < words.size()) {
    const std::string a = words[i];
    if (a == "--") return i + 1;
    if (env && a == "-") {
      ++i;
      continue;
    }
    if (a.size() < 2 || a[0] != '-') return i;
    if (a.starts_with("--")) {
      const std::size_t eq = a.find('=');
      const std::string name = a.substr(0, eq);
      const bool takes_next = eq == std::string::npos && listed(w.value_options, name);
      if (env && name == "--split-string") {
        if (eq != std::string::npos) return splice_split_string(words, i, 1, a.substr(eq + 1));
        return splice_split_string(words, i, 2, i + 1 < words.size() ? words[i + 1] : std::string());
      }
      i += takes_next ? 2 : 1;
      continue;
    }
    std::size_t used = 1;
    for (std::size_t k = 1; k < a.size(); ++k) {
      const char flag[2] = {'-', a[k]};
      if (!listed(w.value_options, std::string_view(flag, 2))) continue;
      const bool attached = k + 1 < a.size();
      if (env && a[k] == 'S') {
        if (attached) return splice_split_string(words, i, 1, std::string_view(a).substr(k + 1));
        return splice_split_string(words, i, 2, i + 1 < words.size() ? words[i + 1] : std::string());
      }
      used = attached ? 1 : 2;
      break;
    }
    i += used;
  }
  return i;
}

// The command line of `sh -c LINE` (and bash, dash ...); `i` is after the shell's name.
std::optional<std::string> shell_command_line(std::span<const std::string> words, std::size_t i) {
  bool c = false;
  while (i < words.size()) {
    const std::string& a = words[i];
    if (a == "--" || a == "-") {
      ++i;
      break;
    }
    if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
    if (a == "-o" || a == "+o" || a == "-O" || a == "+O" || a == "--rcfile" || a == "--init-file") {
      i += 2;
      continue;
    }
    if (!a.starts_with("--") && a.find('c') != std::string::npos) c = true;
    ++i;
  }
  if (c && i < words.size()) return words[i];
  return std::nullopt;
}

void add_word_forms(std::vector<std::string> words, int depth, std::vector<std::string>& forms);

void add_line_forms(std::string_view line, int depth, std::vector<std::string>& forms) {
  if (depth > kMaxDepth) return;
  for (const std::string& simple : bash_split(line).commands) {
    add(forms, simple);
    add_word_forms(bash_command_words(simple), depth + 1, forms);
  }
}

void add_word_forms(std::vector<std::string> words, int depth, std::vector<std::string>& forms) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    const std::string_view name = program_name(w);
    if (is_assignment(w) || std::find(kReservedWords.begin(), kReservedWords.end(), w) != kReservedWords.end()) {
      ++i;
      continue;
    }
    if (w == "function") {
      i += 2;  // and the function's name; its body follows
      continue;
    }
    if (name == "eval") {
      std::vector<std::string> rest(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      add_line_forms(base::join(rest, " "), depth + 1, forms);
      return;
    }
    if (std::find(kShells.begin(), kShells.end(), name) != kShells.end()) {
      if (auto line = shell_command_line(words, i + 1)) add_line_forms(*line, depth + 1, forms);
      break;
    }
    auto wrapper = std::find_if(kWrappers.begin(), kWrappers.end(), [&](const Wrapper& x) { return x.name == name; });
    if (wrapper == kWrappers.end()) break;
    i = skip_options(*wrapper, words, i + 1);
    if (wrapper->duration && i < words.size()) ++i;
  }
  if (i >= words.size()) return;
  std::string form(program_name(words[i]));
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    form.push_back(' ');
    form += words[k];
  }
  add(forms, std::move(form));
}

}  // namespace

std::vector<std::string> bash_command_forms(std::string_view simple_command) {
  std::vector<std::string> forms;
  add(forms, std::string(base::trim_ws(simple_command)));
  add_word_forms(bash_command_words(simple_command), 0, forms);
  return forms;
}

}  // namespace tevra::permissions
