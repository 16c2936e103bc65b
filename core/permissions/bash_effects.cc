#include "core/permissions/bash_effects.h"

#include <glob.h>

#include <algorithm>
#include <filesystem>

#include "core/permissions/bash_forms.h"
#include "core/permissions/bash_known.h"
#include "core/permissions/bash_split.h"
#include "core/permissions/path_check.h"
#include "core/permissions/shell_text.h"
#include "core/permissions/subject.h"
#include "core/platform/model_path.h"
#include "core/platform/paths.h"

namespace tevra::permissions {
namespace {

constexpr std::size_t kMaxExpansions = 256;

bool word_in(std::string_view list, std::string_view word) {
  std::size_t pos = 0;
  while (pos < list.size()) {
    std::size_t end = list.find(' ', pos);
    if (end == std::string_view::npos) end = list.size();
    if (list.substr(pos, end - pos) == word) return true;
    pos = end + 1;
  }
  return false;
}

// Brace expansion as bash does it, alternatives ("a{b,c}") and sequences ("{1..3}") at any depth;
// nullopt when it would give too many words.
std::optional<std::vector<std::string>> expand_braces(const std::string& text, int depth = 0) {
  if (depth > 8) return std::nullopt;
  std::size_t open = std::string::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '{') {
      open = i;
      break;
    }
  }
  if (open == std::string::npos) return std::vector<std::string>{text};
  int level = 0;
  std::size_t close = std::string::npos;
  std::vector<std::size_t> commas;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == '{') ++level;
    if (text[i] == '}' && --level == 0) {
      close = i;
      break;
    }
    if (text[i] == ',' && level == 1) commas.push_back(i);
  }
  if (close == std::string::npos) return std::vector<std::string>{text};
  const std::string head = text.substr(0, open);
  const std::string tail = text.substr(close + 1);
  std::vector<std::string> parts;
  if (commas.empty()) {
    // {a..b}: a sequence; anything else is no brace expansion (the rest may still hold one).
    const std::string inner = text.substr(open + 1, close - open - 1);
    const std::size_t dots = inner.find("..");
    if (dots == std::string::npos) {
      auto rest = expand_braces(tail, depth + 1);
      if (!rest) return std::nullopt;
      std::vector<std::string> out;
      for (const std::string& r : *rest) out.push_back(text.substr(0, close + 1) + r);
      return out;
    }
    const std::string a = inner.substr(0, dots);
    const std::string b = inner.substr(dots + 2);
    if (all_digits(a) && all_digits(b) && a.size() < 6 && b.size() < 6) {
      int x = std::stoi(a);
      int y = std::stoi(b);
      if (std::abs(y - x) > static_cast<int>(kMaxExpansions)) return std::nullopt;
      for (int v = x;; v += x <= y ? 1 : -1) {
        parts.push_back(std::to_string(v));
        if (v == y) break;
      }
    } else if (a.size() == 1 && b.size() == 1) {
      for (char c = a[0];; c = static_cast<char>(c + (a[0] <= b[0] ? 1 : -1))) {
        parts.emplace_back(1, c);
        if (c == b[0]) break;
      }
    } else {
      return std::nullopt;
    }
  } else {
    std::size_t from = open + 1;
    for (std::size_t c : commas) {
      parts.push_back(text.substr(from, c - from));
      from = c + 1;
    }
    parts.push_back(text.substr(from, close - from));
  }
  std::vector<std::string> out;
  for (const std::string& p : parts) {
    auto expanded = expand_braces(head + p + tail, depth + 1);
    if (!expanded) return std::nullopt;
    for (std::string& e : *expanded) {
      out.push_back(std::move(e));
      if (out.size() > kMaxExpansions) return std::nullopt;
    }
  }
  return out;
}

// The paths a word names once bash has expanded "~", braces and globs (against the disk: a glob
// that matches nothing stays as written); nullopt when that cannot be told.
std::optional<std::vector<std::string>> expand_word(const ShellWord& w, std::string_view working_dir) {
  if (w.expands) return std::nullopt;
  std::vector<std::string> texts{w.text};
  if (w.braces) {
    auto b = expand_braces(w.text);
    if (!b) return std::nullopt;
    texts = std::move(*b);
  }
  std::vector<std::string> out;
  const auto home = platform::home_dir();
  for (std::string t : texts) {
    if (w.tilde && (t == "~" || t.starts_with("~/"))) {
      if (!home) return std::nullopt;
      t = home->string() + t.substr(1);
    } else if (w.tilde && t.starts_with("~")) {
      return std::nullopt;  // another user's home folder
    }
    const std::string absolute = resolve_against_base(t, working_dir);
    if (w.globs) {
      glob_t matches{};
      const int rc = ::glob(absolute.c_str(), GLOB_NOSORT, nullptr, &matches);
      if (rc == 0) {
        if (matches.gl_pathc > kMaxExpansions) {
          ::globfree(&matches);
          return std::nullopt;
        }
        for (std::size_t k = 0; k < matches.gl_pathc; ++k) out.emplace_back(matches.gl_pathv[k]);
      } else {
        out.push_back(absolute);
      }
      ::globfree(&matches);
    } else {
      out.push_back(absolute);
    }
  }
  return out;
}

bool sensitive_place(const std::string& absolute) {
  if (classify_sensitive_path(absolute) != SensitivePathKind::kNeither) return true;
  const std::string real = platform::resolve_links_allow_missing(absolute).string();
  return classify_sensitive_path(real) != SensitivePathKind::kNeither;
}

// Programs that write files whose names come from their input, and when they do.
bool writes_named_by_input(std::string_view name, std::span<const ShellWord> args) {
  auto has = [&](std::string_view list) {
    return std::any_of(args.begin(), args.end(), [&](const ShellWord& a) {
      const std::string n = a.text.substr(0, a.text.find('='));
      return word_in(list, n);
    });
  };
  auto short_letter = [&](char letter) {
    return std::any_of(args.begin(), args.end(), [&](const ShellWord& a) {
      return a.text.size() >= 2 && a.text[0] == '-' && a.text[1] != '-' && a.text.find(letter) != std::string::npos;
    });
  };
  if (name == "tar" || name == "bsdtar" || name == "gtar") {
    const bool bundle_x = !args.empty() && !args[0].text.starts_with("-") &&
                          args[0].text.find('x') != std::string::npos;
    const bool extract = bundle_x || short_letter('x') || has("--extract --get");
    return extract && !has("-O --to-stdout");
  }
  if (name == "unzip") return !has("-l -t -v -Z -p -c -z -Z1");
  if (name == "cpio") return short_letter('i') || has("--extract");
  if (name == "patch") return !has("--dry-run");
  if (name == "7z" || name == "7za" || name == "7zr")
    return !args.empty() && (args[0].text == "x" || args[0].text == "e");
  if (name == "ar") return !args.empty() && args[0].text.find('x') != std::string::npos;
  if (word_in("gunzip unxz unzstd bunzip2 uncompress unlzma lzcat", name))
    return !has("-c --stdout -t --test -l --list");
  if (word_in("gzip xz zstd bzip2 lz4", name))
    return (short_letter('d') || has("--decompress")) && !has("-c --stdout -t --test -l --list");
  if (name == "curl") return has("-O --remote-name --remote-name-all -J --remote-header-name") || short_letter('O');
  if (name == "wget") return !has("-O --output-document --spider") && !short_letter('O');
  if (name == "git" && !args.empty()) {
    std::size_t k = 0;
    while (k < args.size() && args[k].text.starts_with("-"))
      k += (args[k].text == "-C" || args[k].text == "-c") ? 2 : 1;
    if (k >= args.size()) return false;
    const std::string& sub = args[k].text;
    if (sub == "am") return true;
    if (sub == "apply") {
      const std::span<const ShellWord> rest = args.subspan(k + 1);
      auto rest_has = [&](std::string_view list) {
        return std::any_of(rest.begin(), rest.end(), [&](const ShellWord& a) { return word_in(list, a.text); });
      };
      return rest_has("--apply") || !rest_has("--check --stat --numstat --summary");
    }
  }
  return false;
}

// Files an awk program writes with print > "file" or printf >> "file"; nullopt when a target is
// not a literal string.
std::optional<std::vector<std::string>> awk_writes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t statement = 0;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '"') {
      for (++k; k < text.size() && text[k] != '"'; ++k) {
        if (text[k] == '\\') ++k;
      }
      continue;
    }
    if (c == ';' || c == '{' || c == '}' || c == '\n') {
      statement = k + 1;
      continue;
    }
    if (c != '>') continue;
    std::string_view head = text.substr(statement, k - statement);
    while (!head.empty() && is_space(head.front())) head.remove_prefix(1);
    if (!head.starts_with("print")) continue;
    std::size_t j = k + 1;
    if (j < text.size() && text[j] == '>') ++j;
    while (j < text.size() && is_space(text[j])) ++j;
    if (j >= text.size() || text[j] != '"') return std::nullopt;
    const std::size_t close = text.find('"', j + 1);
    if (close == std::string_view::npos) return std::nullopt;
    out.emplace_back(text.substr(j + 1, close - j - 1));
    k = close;
  }
  return out;
}

// Programs that write the files their operands name.
constexpr std::string_view kOperandWriters = "cp mv tee ln install touch truncate mkdir dd chmod chown chgrp link";

}  // namespace

ShellWriteReport shell_write_report(std::string_view command_line, std::string_view working_dir) {
  ShellWriteReport report;
  auto note_sensitive = [&](const std::string& path) {
    if (std::find(report.sensitive.begin(), report.sensitive.end(), path) == report.sensitive.end()) {
      report.sensitive.push_back(path);
    }
  };
  auto unknown = [&](const std::string& part) {
    if (!report.unknown_target) report.unknown_target = part;
  };
  // A word that names places only once expanded: each place it names is judged.
  auto judge_expanded = [&](const ShellWord& w, const std::string& part, bool writes) {
    if (!(w.braces || w.globs || w.expands)) return;  // "~" alone is judged by the path analysis
    auto places = expand_word(w, working_dir);
    if (!places) {
      if (writes) unknown(part);
      return;
    }
    for (const std::string& p : *places) {
      if (sensitive_place(p)) note_sensitive(p);
    }
  };
  for (const std::string& simple : bash_split_both(command_line)) {
    const ShellCommandAnalysis analysis = bash_analyze_command(simple);
    for (const ShellRedirection& r : analysis.redirections) {
      const bool writes = r.op.find('>') != std::string::npos && r.op != ">&" && r.op != "<&";
      if (r.op == "<<" || r.op == "<<-" || r.op == "<<<" || r.target.text == "/dev/null") continue;
      if ((r.op == ">&" || r.op == "<&") && (all_digits(r.target.text) || r.target.text == "-")) continue;
      judge_expanded(r.target, simple, writes);
    }
    for (const ShellRun& run : analysis.runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      const std::span<const ShellWord> args = std::span(run.words).subspan(1);
      const bool operand_writer = word_in(kOperandWriters, name);
      for (const ShellWord& a : args) judge_expanded(a, simple, operand_writer);
      if (writes_named_by_input(name, args)) unknown(simple);
      if (name == "sed") {
        for (const ShellWord& a : args) {
          for (const std::string& file : sed_script_effects(a.text).writes) {
            if (file == "/dev/stdout" || file == "/dev/stderr") continue;
            const std::string p = normalize_path_lexically(resolve_against_base(file, working_dir));
            if (sensitive_place(p)) note_sensitive(p);
          }
        }
      }
      if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk") {
        for (const ShellWord& a : args) {
          if (a.text.starts_with("-")) continue;
          auto files = awk_writes(a.text);
          if (!files) {
            unknown(simple);
            continue;
          }
          for (const std::string& file : *files) {
            const std::string p = normalize_path_lexically(resolve_against_base(file, working_dir));
            if (sensitive_place(p)) note_sensitive(p);
          }
        }
      }
    }
  }
  return report;
}

std::vector<std::string> shell_read_subjects_beyond(std::string_view command_line, std::string_view working_dir) {
  std::vector<std::string> out;
  const std::string unknown(1, kUnknownText);
  auto add = [&](std::string s) {
    if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  for (const std::string& simple : bash_split_both(command_line)) {
    const ShellCommandAnalysis analysis = bash_analyze_command(simple);
    if (analysis.any_program) add(unknown);
    for (const ShellRun& run : analysis.runs) {
      const std::string_view name = bash_program_name(run.words[0].text);
      const std::span<const ShellWord> args = std::span(run.words).subspan(1);
      // Where links among the operands lead.
      for (const ShellWord& a : args) {
        if (a.expands || a.text.starts_with("-")) continue;
        for (std::string& form : path_subject_forms(resolve_against_base(a.text, working_dir), working_dir))
          add(std::move(form));
      }
      if (name == "grep" || name == "egrep" || name == "fgrep") {
        bool recurse = false;
        for (std::size_t k = 0; k < args.size(); ++k) {
          const std::string& t = args[k].text;
          if (t == "--") break;
          const std::string n = t.substr(0, t.find('='));
          if (t.starts_with("--")) {
            const bool value_form = n.size() >= 4 && std::string_view("--directories").starts_with(n);
            const std::string value = t.find('=') != std::string::npos ? t.substr(t.find('=') + 1)
                                                                       : (k + 1 < args.size() ? args[k + 1].text : "");
            recurse = recurse || (value_form && std::string_view("recurse").starts_with(value) && !value.empty()) ||
                      (n.size() >= 5 && (std::string_view("--recursive").starts_with(n) ||
                                         std::string_view("--dereference-recursive").starts_with(n)));
          } else if (t.size() >= 2 && t[0] == '-') {
            const std::size_t d = t.find('d');
            if (t.find_first_of("rR") != std::string::npos) recurse = true;
            if (d != std::string::npos) {
              const std::string value = d + 1 < t.size() ? t.substr(d + 1)
                                                         : (k + 1 < args.size() ? args[k + 1].text : "");
              if (!value.empty() && std::string_view("recurse").starts_with(value)) recurse = true;
            }
          }
        }
        if (recurse) {
          bool folder = false;
          for (const ShellWord& a : args) {
            if (a.text.starts_with("-")) continue;
            std::error_code ec;
            if (std::filesystem::is_directory(resolve_against_base(a.text, working_dir), ec)) {
              folder = true;
              const std::string rel = relative_to_working_dir(a.text, working_dir);
              add(rel == "." ? unknown : rel + "/" + unknown);
            }
          }
          if (!folder) add(unknown);
        }
      }
      if (name == "git") {
        std::size_t k = 0;
        while (k < args.size() && args[k].text.starts_with("-"))
          k += (args[k].text == "-C" || args[k].text == "-c") ? 2 : 1;
        if (k >= args.size()) continue;
        const std::string& sub = args[k].text;
        const std::span<const ShellWord> rest = args.subspan(k + 1);
        if (sub == "show") {
          // git show REV:path prints that file; a bare revision prints its changes.
          bool named = false;
          for (const ShellWord& a : rest) {
            if (a.text.starts_with("-")) continue;
            const std::size_t colon = a.text.find(':');
            if (colon != std::string::npos) {
              add(relative_to_working_dir(a.text.substr(colon + 1), working_dir));
              named = true;
            } else {
              add(unknown);
            }
          }
          if (!named) add(unknown);
        } else if (word_in("cat-file grep archive format-patch", sub)) {
          add(unknown);
        } else if (word_in("log whatchanged reflog stash diff", sub)) {
          // Changes are printed with their content unless only names or counts are asked for.
          bool content = sub == "diff";
          for (const ShellWord& a : rest) {
            const std::string& t = a.text;
            if (word_in("--stat --numstat --shortstat --name-only --name-status --quiet --exit-code --no-patch -s",
                        t)) {
              content = false;
              break;
            }
            if (t.starts_with("-p") || t.starts_with("-U") || t.starts_with("-L") || t == "-u" ||
                t.starts_with("--patch") || t.starts_with("--word-diff") || t == "--color-words" || t == "--cc" ||
                t == "--full-diff") {
              content = true;
            }
          }
          if (content) add(unknown);
        }
      }
    }
  }
  return out;
}

}  // namespace tevra::permissions
