#include "core/permissions/bash_split.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/base/utf8.h"
#include "core/permissions/bash_expansions.h"
#include "core/permissions/bash_syntax.h"
#include "core/permissions/shell_text.h"

namespace tevra::permissions {
namespace {

// Nesting beyond this is not scanned further (and the line counts as uncertain), so a line of
// many thousand "(" cannot exhaust the stack.
constexpr int kMaxNesting = 64;

constexpr std::size_t npos = std::string_view::npos;

// What a scan reports. Without `out` it only finds where constructs end.
struct Sink {
  std::vector<std::string>* out = nullptr;
  bool uncertain = false;
  // Here-documents whose bodies have not been read yet, over all nesting levels.
  std::size_t heredocs_waiting = 0;
  // A substitution inside a word stays in its simple command (bash_split_whole).
  bool whole = false;
  // ${...} expansions that evaluate a value as code, and variables ${name=..} assigns.
  std::vector<std::string> evaluating;
  std::vector<std::string> assigned;
  // Commands whose standard input may be a pipe, and whether the piece being read is one.
  std::vector<std::string>* piped_out = nullptr;
  bool piped = false;
};

// How a command list ends: at the end of the text, at the ")" of a substitution or subshell, or
// at the "]" of an old-style $[..] arithmetic expansion.
enum class Stop { kEnd, kParen, kBracket };

struct Heredoc {
  std::string delimiter;
  bool strip_tabs = false;  // <<-
  bool quoted = false;      // the body is taken literally
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_line_break(char c) { return c == '\n' || c == '\r'; }
// Ends a word outside quotes.
bool is_word_end(char c) {
  return is_blank(c) || is_line_break(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

std::size_t scan_list(std::string_view s, std::size_t i, Stop stop, bool arithmetic, int depth, Sink& sink);
std::size_t scan_double(std::string_view s, std::size_t i, int depth, Sink& sink);
std::size_t scan_brace(std::string_view s, std::size_t i, int depth, Sink& sink);
std::size_t scan_backquoted(std::string_view s, std::size_t i, bool in_double, int depth, Sink& sink);

void append_trimmed(std::string_view piece, Sink& sink) {
  piece = base::trim_ws(piece);
  if (sink.out != nullptr && !piece.empty()) {
    sink.out->emplace_back(piece);
    if (sink.piped && sink.piped_out != nullptr) sink.piped_out->emplace_back(piece);
  }
}

// How many compound commands a piece opens (if, while, until, for, select, case and "{" where a
// command starts, or "{" anywhere: a function's body) less those it closes (fi, done, esac, "}"),
// for telling whether a separator after a pipe still lies inside the command the pipe feeds.
int compound_balance(std::string_view piece) {
  int balance = 0;
  bool command_start = true;
  for (std::string_view word : ws_words(piece)) {
    if (word == "{") {
      ++balance;
    } else if (command_start && (word == "if" || word == "while" || word == "until" || word == "for" ||
                                 word == "select" || word == "case")) {
      ++balance;
    } else if (command_start && (word == "}" || word == "fi" || word == "done" || word == "esac")) {
      --balance;
    }
    command_start = command_start && (word == "!" || word == "{" || word == "}" || word == "then" || word == "else" ||
                                      word == "do" || word == "time");
  }
  return balance;
}

// `i` is just after the opening quote; returns the position after the closing one.
std::size_t skip_single_quoted(std::string_view s, std::size_t i, Sink& sink) {
  std::size_t close = s.find('\'', i);
  if (close == npos) {
    sink.uncertain = true;
    return s.size();
  }
  return close + 1;
}

// $'..': a backslash escapes the next character, the quote included. `i` is after "$'".
std::size_t skip_ansi_c_quoted(std::string_view s, std::size_t i, Sink& sink) {
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '\'') return i + 1;
    ++i;
  }
  sink.uncertain = true;
  return s.size();
}

// The expansions a "$" at `i` starts wherever expansions happen ($(..), $((..)), ${..}, $[..]),
// with what they run reported; the position after them (after the "$" when it starts none).
std::size_t scan_dollar(std::string_view s, std::size_t i, int depth, Sink& sink) {
  if (i + 1 >= s.size()) return i + 1;
  switch (s[i + 1]) {
    case '(': return scan_list(s, i + 2, Stop::kParen, false, depth + 1, sink);
    case '[': return scan_list(s, i + 2, Stop::kBracket, true, depth + 1, sink);
    case '{': return scan_brace(s, i + 2, depth + 1, sink);
    default: return i + 1;
  }
}

// Text in which only expansions are live: an unquoted here-document body, or a single-quoted
// part inside ${..} (which bash expands in some places; finding too much only makes a call ask).
void scan_expansions(std::string_view s, int depth, Sink& sink) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '$') {
      i = scan_dollar(s, i, depth, sink);
    } else if (c == '`') {
      i = scan_backquoted(s, i + 1, true, depth, sink);
    } else {
      ++i;
    }
  }
}

// `i` is after the opening double quote; returns the position after the closing one.
std::size_t scan_double(std::string_view s, std::size_t i, int depth, Sink& sink) {
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '"') {
      return i + 1;
    } else if (c == '$') {
      i = scan_dollar(s, i, depth, sink);
    } else if (c == '`') {
      i = scan_backquoted(s, i + 1, true, depth, sink);
    } else {
      ++i;
    }
  }
  sink.uncertain = true;
  return s.size();
}

// What one ${...} (its text between the braces) evaluates or assigns.
void note_expansion(std::string_view inner, Sink& sink) {
  ExpansionFindings found = parameter_expansion_findings(inner);
  if (found.evaluates) sink.evaluating.push_back("${" + std::string(inner) + "}");
  for (std::string& name : found.assigned) {
    if (std::find(sink.assigned.begin(), sink.assigned.end(), name) == sink.assigned.end()) {
      sink.assigned.push_back(std::move(name));
    }
  }
}

// `i` is after "${"; returns the position after the matching "}". Quotes inside count for the
// matching as bash counts them; what single quotes hold is searched for expansions too.
std::size_t scan_brace(std::string_view s, std::size_t i, int depth, Sink& sink) {
  if (depth > kMaxNesting) {
    sink.uncertain = true;
    return s.size();
  }
  const std::size_t begin = i;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '}') {
      note_expansion(s.substr(begin, i - begin), sink);
      return i + 1;
    } else if (c == '\'') {
      std::size_t close = s.find('\'', i + 1);
      if (close == npos) break;
      scan_expansions(s.substr(i + 1, close - i - 1), depth + 1, sink);
      i = close + 1;
    } else if (c == '"') {
      i = scan_double(s, i + 1, depth + 1, sink);
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
      i = skip_ansi_c_quoted(s, i + 2, sink);
    } else if (c == '$') {
      i = scan_dollar(s, i, depth, sink);
    } else if (c == '`') {
      i = scan_backquoted(s, i + 1, false, depth, sink);
    } else {
      ++i;
    }
  }
  sink.uncertain = true;
  return s.size();
}

// `i` is after the opening backquote. The text runs to the next unescaped backquote (quotes do
// not count, as in bash); with \$ \` \\ (and \" inside double quotes) unescaped it is a command
// line of its own. Returns the position after the closing backquote.
std::size_t scan_backquoted(std::string_view s, std::size_t i, bool in_double, int depth, Sink& sink) {
  std::size_t j = i;
  while (j < s.size() && s[j] != '`') j += s[j] == '\\' ? 2 : 1;
  const bool closed = j < s.size();
  if (!closed) sink.uncertain = true;
  std::string_view raw = s.substr(std::min(i, s.size()), std::min(j, s.size()) - std::min(i, s.size()));
  std::string inner;
  inner.reserve(raw.size());
  for (std::size_t k = 0; k < raw.size(); ++k) {
    const bool escape = raw[k] == '\\' && k + 1 < raw.size() &&
                        (raw[k + 1] == '$' || raw[k + 1] == '`' || raw[k + 1] == '\\' ||
                         (in_double && raw[k + 1] == '"'));
    if (escape) ++k;
    inner.push_back(raw[k]);
  }
  if (!base::trim_ws(inner).empty()) scan_list(inner, 0, Stop::kEnd, false, depth + 1, sink);
  return closed ? j + 1 : s.size();
}

// The words a simple command may start with that are not its program: bash's reserved words
// that come before a command.
bool is_leading_reserved_word(std::string_view w) {
  return w == "!" || w == "{" || w == "if" || w == "then" || w == "elif" || w == "else" || w == "do" || w == "while" ||
         w == "until" || w == "time" || w == "coproc";
}

// A piece whose command is `case`: inside a substitution, patterns the scan did not read as such
// would end it early at their ")", so such a substitution cannot be followed.
bool starts_case(std::string_view piece) {
  std::size_t i = 0;
  for (;;) {
    while (i < piece.size() && (is_blank(piece[i]) || is_line_break(piece[i]))) ++i;
    std::size_t end = i;
    while (end < piece.size() && !is_blank(piece[end]) && !is_line_break(piece[end])) ++end;
    std::string_view word = piece.substr(i, end - i);
    if (word == "case") return true;
    if (word.empty() || !is_leading_reserved_word(word)) return false;
    i = end;
  }
}

// "case WORD in" (after reserved words): a piece whose next words are the patterns of a clause.
bool opens_case_patterns(std::string_view piece) {
  const std::vector<ShellWord> words = bash_shell_words(piece).words;
  std::size_t k = 0;
  while (k < words.size() && !words[k].quoted && is_leading_reserved_word(words[k].text)) ++k;
  return words.size() == k + 3 && !words[k].quoted && words[k].text == "case" && !words[k + 2].quoted &&
         words[k + 2].text == "in";
}

// Whether `s` holds the word `word` at `i` (followed by the end or a character that ends a word).
bool word_at(std::string_view s, std::size_t i, std::string_view word) {
  return s.substr(i, word.size()) == word && (i + word.size() >= s.size() || is_word_end(s[i + word.size()]));
}

// The delimiter word of a here-document; `j` is at its first character and moves past it.
std::optional<Heredoc> read_heredoc_delimiter(std::string_view s, std::size_t& j, bool strip_tabs) {
  Heredoc h;
  h.strip_tabs = strip_tabs;
  const std::size_t n = s.size();
  while (j < n && !is_word_end(s[j])) {
    const char d = s[j];
    if (d == '\'') {
      std::size_t close = s.find('\'', j + 1);
      if (close == npos) return std::nullopt;
      h.delimiter.append(s.substr(j + 1, close - j - 1));
      h.quoted = true;
      j = close + 1;
    } else if (d == '"') {
      h.quoted = true;
      ++j;
      while (j < n && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < n) ++j;
        h.delimiter.push_back(s[j++]);
      }
      if (j >= n) return std::nullopt;
      ++j;
    } else if (d == '\\') {
      h.quoted = true;
      if (j + 1 < n) h.delimiter.push_back(s[j + 1]);
      j += 2;
    } else if (d == '`' ||
               (d == '$' && j + 1 < n && (s[j + 1] == '(' || s[j + 1] == '{' || s[j + 1] == '\'' || s[j + 1] == '"'))) {
      return std::nullopt;  // a delimiter made by an expansion
    } else {
      h.delimiter.push_back(d);
      ++j;
    }
  }
  if (h.delimiter.empty() && !h.quoted) return std::nullopt;
  return h;
}

// The bodies of the waiting here-documents, which start at `i` (after a line break); the
// position after the last delimiter line. Unquoted bodies are searched for expansions.
std::size_t read_heredoc_bodies(std::string_view s, std::size_t i, std::vector<Heredoc>& heredocs, int depth,
                                Sink& sink) {
  for (const Heredoc& h : heredocs) {
    const std::size_t body_begin = i;
    std::size_t body_end = npos;
    while (i < s.size()) {
      const std::size_t eol = s.find('\n', i);
      const std::size_t line_end = eol == npos ? s.size() : eol;
      std::string_view line = s.substr(i, line_end - i);
      if (h.strip_tabs) {
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      }
      const std::size_t next = eol == npos ? s.size() : eol + 1;
      if (line == h.delimiter) {
        body_end = i;
        i = next;
        break;
      }
      i = next;
    }
    if (body_end == npos) {
      // bash ends such a body at the end of the input, with a warning.
      sink.uncertain = true;
      body_end = s.size();
    }
    if (!h.quoted) scan_expansions(s.substr(body_begin, body_end - body_begin), depth + 1, sink);
  }
  sink.heredocs_waiting -= heredocs.size();
  heredocs.clear();
  return i;
}

// NAME=, NAME+= (or NAME[subscript]=): a word whose "(" opens an array's values.
bool opens_array_values(std::string_view word) {
  if (!word.ends_with('=')) return false;
  word.remove_suffix(1);
  if (word.ends_with('+')) word.remove_suffix(1);
  if (word.ends_with(']')) {
    const std::size_t open = word.find('[');
    if (open == npos) return false;
    word = word.substr(0, open);
  }
  if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// An array's values, `i` after the "(": words, not commands, though the substitutions in them
// run. Returns the position after the closing ")".
std::size_t scan_array_values(std::string_view s, std::size_t i, int depth, Sink& sink) {
  if (depth > kMaxNesting) {
    sink.uncertain = true;
    return s.size();
  }
  bool word_start = true;
  while (i < s.size()) {
    const char c = s[i];
    const bool at_word_start = word_start;
    word_start = is_blank(c) || is_line_break(c);
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      i = skip_single_quoted(s, i + 1, sink);
    } else if (c == '"') {
      i = scan_double(s, i + 1, depth + 1, sink);
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '\'') {
      i = skip_ansi_c_quoted(s, i + 2, sink);
    } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '"') {
      i = scan_double(s, i + 2, depth + 1, sink);
    } else if (c == '$') {
      i = scan_dollar(s, i, depth, sink);
    } else if (c == '`') {
      i = scan_backquoted(s, i + 1, false, depth + 1, sink);
    } else if ((c == '<' || c == '>') && i + 1 < s.size() && s[i + 1] == '(') {
      i = scan_list(s, i + 2, Stop::kParen, false, depth + 1, sink);  // a process substitution
    } else if (c == '(') {
      sink.uncertain = true;  // bash refuses it; what it holds is read as commands
      i = scan_list(s, i + 1, Stop::kParen, false, depth + 1, sink);
    } else if (c == ')') {
      return i + 1;
    } else if (c == '#' && at_word_start) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else {
      ++i;
    }
  }
  sink.uncertain = true;
  return s.size();
}

// A command list from `i` to its `stop`; returns the position after the stop. `arithmetic`: the
// text is an arithmetic expression, where "<<" shifts and "#" is no comment.
std::size_t scan_list(std::string_view s, std::size_t i, Stop stop, bool arithmetic, int depth, Sink& sink) {
  if (depth > kMaxNesting) {
    sink.uncertain = true;
    return s.size();
  }
  const std::size_t n = s.size();
  std::size_t start = i;           // of the current piece
  std::size_t word_begin = i;      // of the current word
  std::size_t redirect_at = npos;  // position of the last unescaped "<" or ">"
  bool word_start = true;
  bool saw_case = false;
  bool saw_shift = false;
  int brackets = 0;
  std::vector<Heredoc> heredocs;
  // A case command's clauses: its patterns (up to their ")") are words, not commands.
  int cases_open = 0;
  bool in_patterns = false;
  int pattern_parens = 0;  // open "(" of an extended pattern
  // Pipes: the list's commands read what the list itself reads, until a "|" feeds the commands
  // after it; a separator ends that, unless it lies inside a compound command the pipe feeds.
  const bool entry_piped = sink.piped;
  int compounds_open = 0;
  int pipe_open = -1;  // compounds_open at the last "|", or -1
  auto flush = [&](std::size_t pos) {
    if (pos > start) {
      std::string_view piece = s.substr(start, pos - start);
      // A case command whose patterns were not read as such ("case x" with "in" on a line of its
      // own): its patterns' ")" may have ended a substitution early.
      saw_case = saw_case || (starts_case(piece) && !opens_case_patterns(piece));
      if (cases_open > 0 && word_at(base::trim_ws(piece), 0, "esac")) --cases_open;
      append_trimmed(piece, sink);
      compounds_open = std::max(0, compounds_open + compound_balance(piece));
    }
    start = pos;
  };
  auto separated = [&] {
    if (pipe_open >= 0 && compounds_open <= pipe_open) {
      sink.piped = entry_piped;
      pipe_open = -1;
    }
  };
  // The end of this list: what is still open cannot be followed.
  auto close = [&](std::size_t pos) {
    const std::string_view rest = s.substr(start, pos - start);
    if (stop == Stop::kParen && (saw_case || (starts_case(rest) && !opens_case_patterns(rest)))) {
      sink.uncertain = true;
    }
    flush(pos);
    if (!heredocs.empty()) {
      sink.uncertain = true;
      sink.heredocs_waiting -= heredocs.size();
    }
    sink.piped = entry_piped;
  };
  while (i < n) {
    const char c = s[i];
    const bool at_word_start = word_start;
    word_start = false;
    if (at_word_start) word_begin = i;
    // "case WORD in" read: the patterns of the first clause follow.
    if (!arithmetic && !in_patterns && (is_blank(c) || is_line_break(c)) && i >= 2 && s.substr(i - 2, 2) == "in" &&
        (i == 2 || is_blank(s[i - 3])) && opens_case_patterns(s.substr(start, i - start))) {
      flush(i);
      ++cases_open;
      in_patterns = true;
      pattern_parens = 0;
    }
    if (in_patterns) {
      if (at_word_start && word_at(s, i, "esac")) {
        in_patterns = false;  // the case ends; "esac" is a piece of its own
      } else if (c == '(' || c == ')' || c == '|' || is_blank(c) || is_line_break(c)) {
        // A here-document's body starts on the next line, whatever the line holds: patterns read
        // past it would put its lines and the commands after it out of step.
        if (is_line_break(c) && (!heredocs.empty() || sink.heredocs_waiting > heredocs.size())) sink.uncertain = true;
        if (c == '(') {
          // A "(" in front of the patterns, or an extended pattern's.
          if (!base::trim_ws(s.substr(start, i - start)).empty()) ++pattern_parens;
        } else if (c == ')') {
          if (pattern_parens > 0) {
            --pattern_parens;
          } else {
            in_patterns = false;  // the clause's commands follow
            start = i + 1;
          }
        }
        if (is_blank(c) || is_line_break(c)) word_start = true;
        ++i;
        if (!in_patterns && c == ')') word_start = true;
        continue;
      } else if (c == '$' || c == '`') {
        // A substitution in a pattern runs, but does not cut the pattern into commands.
        i = c == '$' ? scan_dollar(s, i, depth, sink) : scan_backquoted(s, i + 1, false, depth + 1, sink);
        continue;
      } else if (c == ';' || c == '&' || c == '<' || c == '>') {
        sink.uncertain = true;  // bash refuses it; read on as commands
        in_patterns = false;
      }
    }
    switch (c) {
      case '\\':
        if (i + 1 < n && s[i + 1] == '\n') word_start = at_word_start;  // a continued line
        i += 2;
        break;
      case '\'': i = skip_single_quoted(s, i + 1, sink); break;
      case '"': i = scan_double(s, i + 1, depth + 1, sink); break;
      case '`':
        if (sink.whole) {
          i = scan_backquoted(s, i + 1, false, depth + 1, sink);
          break;
        }
        flush(i);
        start = i = scan_backquoted(s, i + 1, false, depth + 1, sink);
        break;
      case '$':
        if (i + 1 < n && (s[i + 1] == '(' || s[i + 1] == '[') && sink.whole) {
          i = scan_dollar(s, i, depth, sink);
        } else if (i + 1 < n && (s[i + 1] == '(' || s[i + 1] == '[')) {
          flush(i);
          start = i = scan_dollar(s, i, depth, sink);
        } else if (i + 1 < n && s[i + 1] == '\'') {
          i = skip_ansi_c_quoted(s, i + 2, sink);
        } else if (i + 1 < n && s[i + 1] == '"') {
          i = scan_double(s, i + 2, depth + 1, sink);
        } else {
          i = scan_dollar(s, i, depth, sink);
        }
        break;
      case '(': {
        if (!at_word_start && !arithmetic && opens_array_values(s.substr(word_begin, i - word_begin))) {
          i = scan_array_values(s, i + 1, depth + 1, sink);
          break;
        }
        // What a process substitution written to (>(..)) runs reads what is written there.
        const bool outer_piped = sink.piped;
        if (!at_word_start && i > 0 && s[i - 1] == '>') sink.piped = true;
        if (sink.whole && !at_word_start) {
          // A process substitution or an array's values: part of the word it stands in.
          i = scan_list(s, i + 1, Stop::kParen, arithmetic, depth + 1, sink);
          sink.piped = outer_piped;
          break;
        }
        flush(i);
        // "((" and "$((" hold arithmetic.
        const bool inner_arithmetic = arithmetic || (i > 0 && s[i - 1] == '(');
        start = i = scan_list(s, i + 1, Stop::kParen, inner_arithmetic, depth + 1, sink);
        sink.piped = outer_piped;
        word_start = true;
        break;
      }
      case ')':
        if (stop == Stop::kParen) {
          close(i);
          return i + 1;
        }
        if (stop == Stop::kEnd) {
          // A ")" that closes nothing (a case pattern, or a syntax error) ends a command.
          flush(i);
          start = ++i;
          word_start = true;
        } else {
          ++i;
        }
        break;
      case '[':
        if (stop == Stop::kBracket) ++brackets;
        ++i;
        break;
      case ']':
        if (stop == Stop::kBracket && brackets-- == 0) {
          close(i);
          return i + 1;
        }
        ++i;
        break;
      case ';':
      case '|':
        if (c == '|' && redirect_at != npos && redirect_at + 1 == i && s[redirect_at] == '>') {
          ++i;  // >| is a redirection
          break;
        }
        flush(i);
        ++i;
        if (c == ';' && cases_open > 0 && i < n && (s[i] == ';' || s[i] == '&')) {
          // ";;", ";&" or ";;&" ends a clause: the next clause's patterns follow.
          if (s[i] == ';') ++i;
          if (i < n && s[i] == '&') ++i;
          in_patterns = true;
          pattern_parens = 0;
          separated();
        } else if (i < n && s[i] == c) {
          ++i;
          separated();  // "||" or ";;"
        } else if (c == '|') {
          sink.piped = true;
          pipe_open = compounds_open;
        } else {
          separated();
        }
        start = i;
        word_start = true;
        break;
      case '&':
        if ((i + 1 < n && s[i + 1] == '>') || (redirect_at != npos && redirect_at + 1 == i)) {
          ++i;  // &> >& <& are redirections
          break;
        }
        flush(i);
        ++i;
        if (i < n && s[i] == '&') ++i;
        // "|&" pipes both streams: the "|" before it fed what follows.
        if (!(i >= 2 && s[i - 1] == '&' && s[i - 2] == '|')) separated();
        start = i;
        word_start = true;
        break;
      case '\n':
      case '\r':
        flush(i);
        separated();
        if (sink.heredocs_waiting > heredocs.size()) sink.uncertain = true;  // an outer body is waiting
        if (arithmetic && saw_shift) sink.uncertain = true;
        ++i;
        if (c == '\n' && !heredocs.empty()) i = read_heredoc_bodies(s, i, heredocs, depth, sink);
        start = i;
        word_start = true;
        break;
      case '<':
        redirect_at = i;
        if (i + 2 < n && s[i + 1] == '<' && s[i + 2] == '<') {
          i += 3;  // a here-string: its word is scanned as any other
          redirect_at = i - 1;
          break;
        }
        if (i + 1 < n && s[i + 1] == '<') {
          redirect_at = i + 1;
          if (arithmetic) {
            saw_shift = true;
            i += 2;
            break;
          }
          // "<<" inside an array subscript (a[1<<2]=x) is a shift, elsewhere a here-document.
          std::string_view word = s.substr(word_begin, i - word_begin);
          if (std::count(word.begin(), word.end(), '[') > std::count(word.begin(), word.end(), ']')) {
            sink.uncertain = true;
          }
          std::size_t j = i + 2;
          const bool strip_tabs = j < n && s[j] == '-';
          if (strip_tabs) ++j;
          while (j < n && is_blank(s[j])) ++j;
          if (auto h = read_heredoc_delimiter(s, j, strip_tabs)) {
            heredocs.push_back(std::move(*h));
            ++sink.heredocs_waiting;
          } else {
            sink.uncertain = true;
          }
          i = j;
          break;
        }
        ++i;
        break;
      case '>':
        redirect_at = i;
        ++i;
        break;
      case '#':
        if (at_word_start && !arithmetic) {
          while (i < n && s[i] != '\n') ++i;  // a comment
        } else {
          ++i;
        }
        break;
      case ' ':
      case '\t':
        word_start = true;
        ++i;
        break;
      default: ++i; break;
    }
  }
  if (stop != Stop::kEnd) sink.uncertain = true;  // never closed
  close(n);
  return n;
}

// {name} or {name[subscript]} before a redirection names the descriptor variable.
bool is_fd_variable(std::string_view s) {
  if (s.size() < 3 || s.front() != '{' || s.back() != '}') return false;
  const std::string_view inner = s.substr(1, s.size() - 2);
  const std::size_t name_end = std::min(inner.find('['), inner.size());
  if (name_end == 0 || (name_end < inner.size() && !inner.ends_with("]"))) return false;
  return std::all_of(inner.begin(), inner.begin() + static_cast<std::ptrdiff_t>(name_end), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The end of the expansion a "$" at `i` starts ($name, ${..}, $(..), $((..)), $[..], $1, $@ ...),
// or `i` itself when the "$" is a plain character.
std::size_t expansion_end(std::string_view s, std::size_t i, Sink& sink) {
  if (i + 1 >= s.size()) return i;
  const char c = s[i + 1];
  if (c == '(' || c == '[' || c == '{') return scan_dollar(s, i, 0, sink);
  if (is_name_start(c)) {
    std::size_t j = i + 1;
    while (j < s.size() && (is_name_start(s[j]) || (s[j] >= '0' && s[j] <= '9'))) ++j;
    return j;
  }
  if ((c >= '0' && c <= '9') || c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' || c == '-') {
    return i + 2;
  }
  return i;
}

BashSplit split_line(std::string_view command_line, bool whole) {
  BashSplit result;
  std::string_view trimmed = base::trim_ws(command_line);
  if (trimmed.empty()) return result;
  Sink sink;
  sink.out = &result.commands;
  sink.piped_out = &result.piped;
  sink.whole = whole;
  scan_list(trimmed, 0, Stop::kEnd, false, 0, sink);
  result.uncertain = sink.uncertain;
  result.evaluating = std::move(sink.evaluating);
  result.assigned = std::move(sink.assigned);
  if (result.commands.empty()) result.commands.emplace_back(trimmed);
  return result;
}

}  // namespace

BashSplit bash_split(std::string_view command_line) { return split_line(command_line, false); }

BashSplit bash_split_whole(std::string_view command_line) { return split_line(command_line, true); }

std::vector<std::string> bash_split_both(std::string_view command_line) {
  std::vector<std::string> out = bash_split(command_line).commands;
  for (std::string& whole : bash_split_whole(command_line).commands) {
    if (std::find(out.begin(), out.end(), whole) == out.end()) out.push_back(std::move(whole));
  }
  return out;
}

std::vector<std::string> bash_split_commands(std::string_view command_line) {
  return bash_split(command_line).commands;
}

ShellWords bash_shell_words(std::string_view s) {
  Sink sink;  // finds where constructs end; what they run is the splitter's business
  ShellWords out;
  ShellWord cur;
  bool in_word = false;
  std::optional<std::string> target_of;  // the next word is the target of this redirection
  std::string fd_variable;               // of that redirection
  int brace_depth = 0;                   // unquoted "{" still open in the current word
  bool brace_list = false;               // a "," or ".." inside them
  bool bracket_open = false;             // an unquoted "[" that a "]" may close into a glob
  auto end_word = [&] {
    if (in_word) {
      if (target_of) {
        out.redirections.push_back(ShellRedirection{std::move(*target_of), std::move(cur), std::move(fd_variable)});
        target_of.reset();
        fd_variable.clear();
      } else {
        out.words.push_back(std::move(cur));
      }
    }
    cur = ShellWord{};
    in_word = false;
    brace_depth = 0;
    brace_list = false;
    bracket_open = false;
  };
  auto literal = [&](std::string_view t, bool quoted) {
    cur.text.append(t);
    cur.shape.append(t);
    cur.quoting.append(t.size(), quoted ? 'q' : 'u');
    cur.quoted = cur.quoted || quoted;
    in_word = true;
  };
  auto expansion = [&](std::string_view t, bool quoted) {
    cur.text.append(t);
    cur.quoting.append(t.size(), quoted ? 'E' : 'e');
    cur.shape.push_back(kUnknownText);
    cur.expands = true;
    cur.expansions.emplace_back(t);
    in_word = true;
  };
  // The "$" at `at` and what it expands, if anything; the position after them.
  auto dollar = [&](std::size_t at, bool quoted) {
    const std::size_t end = expansion_end(s, at, sink);
    if (end == at) {
      literal("$", quoted);
      return at + 1;
    }
    expansion(s.substr(at, end - at), quoted);
    return end;
  };
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (is_blank(c) || is_line_break(c)) {
      end_word();
      ++i;
    } else if (c == '#' && !in_word) {
      while (i < n && s[i] != '\n') ++i;
    } else if (c == '\\') {
      if (i + 1 < n && s[i + 1] != '\n') literal(s.substr(i + 1, 1), true);
      i += 2;
    } else if (c == '\'') {
      std::size_t close = s.find('\'', i + 1);
      std::size_t end = close == npos ? n : close;
      literal(s.substr(i + 1, end - i - 1), true);
      i = close == npos ? n : close + 1;
    } else if (c == '"' || (c == '$' && i + 1 < n && s[i + 1] == '"')) {
      std::size_t j = i + (c == '$' ? 2 : 1);
      literal("", true);
      while (j < n && s[j] != '"') {
        if (s[j] == '\\' && j + 1 < n) {
          const char e = s[j + 1];
          if (e != '\n') {
            if (e != '$' && e != '`' && e != '"' && e != '\\') literal("\\", true);
            literal(s.substr(j + 1, 1), true);
          }
          j += 2;
        } else if (s[j] == '$') {
          j = dollar(j, true);
        } else if (s[j] == '`') {
          std::size_t k = scan_backquoted(s, j + 1, true, 0, sink);
          expansion(s.substr(j, k - j), true);
          j = k;
        } else {
          literal(s.substr(j, 1), true);
          ++j;
        }
      }
      i = std::min(j + 1, n);
    } else if (c == '$' && i + 1 < n && s[i + 1] == '\'') {
      const std::size_t end = ansi_c_end(s, i + 2);
      literal(ansi_c_text(s.substr(i + 2, end - i - 2)), true);
      i = std::min(end + 1, n);
    } else if (c == '$') {
      i = dollar(i, false);
    } else if (c == '`') {
      std::size_t k = scan_backquoted(s, i + 1, false, 0, sink);
      expansion(s.substr(i, k - i), false);
      i = k;
    } else if (c == '(' && in_word && !cur.quoted && !cur.expands && opens_array_values(cur.text)) {
      // An array's values belong to the assignment word.
      const std::size_t k = scan_array_values(s, i + 1, 1, sink);
      const std::string_view values = s.substr(i, k - i);
      if (values.find_first_of("$`") == std::string_view::npos) {
        literal(values, false);
      } else {
        expansion(values, false);
      }
      i = k;
    } else if ((c == '<' || c == '>') && i + 1 < n && s[i + 1] == '(') {
      std::size_t k = scan_list(s, i + 2, Stop::kParen, false, 1, sink);  // a process substitution
      expansion(s.substr(i, k - i), false);
      i = k;
    } else if (c == '<' || c == '>' || (c == '&' && i + 1 < n && s[i + 1] == '>')) {
      // A descriptor number or {name} right before the operator belongs to it; so does
      // {name[subscript]}, whose subscript bash evaluates.
      if (in_word && !cur.quoted && !cur.expands && all_digits(cur.text)) {
        cur = ShellWord{};
        in_word = false;
      } else if (in_word && !cur.quoted && is_fd_variable(cur.text)) {
        fd_variable = cur.text.substr(1, cur.text.size() - 2);
        cur = ShellWord{};
        in_word = false;
      } else {
        end_word();
      }
      std::size_t j = i + 1;
      if (c == '&') {
        ++j;
        if (j < n && s[j] == '>') ++j;
      } else if (c == '<' && j < n && s[j] == '<') {
        ++j;
        if (j < n && (s[j] == '<' || s[j] == '-')) ++j;
      } else if (j < n && (s[j] == '>' || s[j] == '&' || s[j] == '|' || (c == '<' && s[j] == '>'))) {
        ++j;
      }
      target_of = std::string(s.substr(i, j - i));
      i = j;
    } else {
      if (c == '*' || c == '?' || (c == ']' && bracket_open)) cur.globs = true;
      if (c == '[') bracket_open = true;
      if (c == '~' && !in_word) cur.tilde = true;
      if (c == '{') ++brace_depth;
      if (brace_depth > 0 && (c == ',' || (c == '.' && i + 1 < n && s[i + 1] == '.'))) brace_list = true;
      if (c == '}' && brace_depth > 0) {
        --brace_depth;
        cur.braces = cur.braces || brace_list;
      }
      literal(s.substr(i, 1), false);
      ++i;
    }
  }
  end_word();
  return out;
}

std::vector<std::string> bash_command_words(std::string_view s) {
  std::vector<std::string> words;
  for (ShellWord& w : bash_shell_words(s).words) words.push_back(std::move(w.text));
  return words;
}

std::vector<std::string> bash_words(std::string_view simple_command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t word_start = std::string_view::npos;
  auto finish = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    std::string_view w = simple_command.substr(word_start, end - word_start);
    word_start = std::string_view::npos;
    for (;;) {
      if (w.size() >= 2 && w.front() == '"' && w.back() == '"') {
        w = w.substr(1, w.size() - 2);
      } else if (w.size() >= 2 && w.front() == '\'' && w.back() == '\'') {
        w = w.substr(1, w.size() - 2);
      } else {
        break;
      }
    }
    words.emplace_back(w);
  };
  while (i < simple_command.size()) {
    base::Utf8Step step = base::utf8_decode_at(simple_command, i);
    if (step.valid && base::is_unicode_white_space(step.scalar)) {
      finish(i);
    } else if (word_start == std::string_view::npos) {
      word_start = i;
    }
    i += step.length == 0 ? 1 : step.length;
  }
  finish(simple_command.size());
  return words;
}

bool is_env_assignment(std::string_view word) {
  if (word.empty() || word.front() == '-') return false;
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (std::size_t k = 0; k < eq; ++k) {
    char c = word[k];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::span<const std::string> bash_skip_wrappers(std::span<const std::string> words) {
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (is_env_assignment(w)) {
      ++i;
    } else if (w == "sudo" || w == "nohup" || w == "nice" || w == "time") {
      ++i;
    } else if (w == "timeout") {
      if (i + 1 >= words.size() || words[i + 1].starts_with("-")) break;
      i += 2;
    } else if (w == "env") {
      ++i;
      while (i < words.size() && is_env_assignment(words[i])) ++i;
    } else {
      break;
    }
  }
  return words.subspan(i);
}

}  // namespace tevra::permissions
