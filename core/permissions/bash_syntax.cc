/*
 * Turns a bash command text into a syntax tree: a list holds and-or chains, these hold pipelines,
 * and those hold commands whose words are split into parts by quoting and expansion. parse_bash
 * runs one recursive-descent Parser, in which each method reads from a shared cursor and leaves it
 * behind what it took. Command substitutions and here-documents go into flat tables of the result,
 * and the tree refers to them by index. Text that cannot be followed gives no exception: it sets a
 * flag with the first reason, and the tree built so far is then only partial. The functions at the
 * end decode `$'...'` strings, and Parser uses them too.
 */
#include "core/permissions/bash_syntax.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace tevra::permissions {
namespace {

// Substitutions and compound commands nested deeper than this are not followed.
constexpr int kMaxParseDepth = 48;

bool blank(char c) { return c == ' ' || c == '\t'; }
// The characters that end an unquoted word. Quotes, `$` and the backquote are not among them, so
// `a"b c"d` goes on as one word through its quotes.
bool meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }

// The reserved words that end a list inside a compound command.
constexpr std::array<std::string_view, 8> kClosers{"then", "elif", "else", "fi", "do", "done", "esac", "}"};

// Extends the last part only when it is text with the same two flags; otherwise a new part starts.
// So `a"b"c` gives three parts and `abc` one, and a part's border shows where the quoting changed.
void append_text(SyntaxWord& w, char c, bool quoted, bool ansi = false) {
  if (w.parts.empty() || w.parts.back().kind != SyntaxPart::Kind::kText || w.parts.back().quoted != quoted ||
      w.parts.back().ansi != ansi) {
    SyntaxPart p;
    p.quoted = quoted;
    p.ansi = ansi;
    w.parts.push_back(std::move(p));
  }
  w.parts.back().text.push_back(c);
}

// Holds a view of its text, so that text must outlive the parser. Backquoted commands and
// expanding_text run a second Parser over other text; it has its own cursor and pending
// here-documents but writes to the same out_.
class Parser {
 public:
  Parser(std::string_view src, ShellSyntax& out, int depth, bool time_program)
      : s_(src), out_(out), depth_(depth), time_program_(time_program) {}

  // The whole text as one list.
  SyntaxList top() {
    SyntaxList list = parse_list(false);
    skip_blanks();
    if (i_ < s_.size()) fail("unexpected `" + std::string(1, s_[i_]) + "`");
    return list;
  }

  // A list up to its closing ")" (consumed), for $( ... ) and ( ... ).
  SyntaxList until_paren() {
    SyntaxList list = parse_list(true);
    skip_blanks();
    if (!eat(')')) fail("a `(` without its `)`");
    return list;
  }

  std::size_t position() const { return i_; }
  void seek(std::size_t at) { i_ = at; }

 private:
  std::string_view s_;
  // Must not lie past s_.size() when starts or at_word is called, because substr throws for a
  // start beyond the end.
  std::size_t i_ = 0;
  // Shared with inner parsers. A failure in one of them sets `uncertain` here but does not move
  // this parser's cursor, so loops that can meet an inner parser test the flag as well as the
  // cursor.
  ShellSyntax& out_;
  int depth_;
  bool time_program_ = false;
  std::vector<std::pair<int, std::pair<std::string, bool>>> pending_;  // here-documents: index, delimiter, strip tabs

  // Keeps the first reason, since later failures are mostly its consequences. Moving the cursor to
  // the end makes at() return NUL and stops the loops that run on i_, so callers may return
  // without unwinding anything. The flag is not cleared again.
  void fail(std::string why) {
    if (!out_.uncertain) out_.why = std::move(why);
    out_.uncertain = true;
    i_ = s_.size();
  }

  // Gives NUL past the end, so a comparison with a real character needs no bounds check. Tests for
  // the end itself compare i_ with the size, because the text could hold a NUL.
  char at(std::size_t k = 0) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }
  bool eat(char c) {
    if (at() != c) return false;
    ++i_;
    return true;
  }
  bool starts(std::string_view t) const { return s_.substr(i_).starts_with(t); }

  // Blanks, escaped line breaks and a comment (to the end of its line).
  void skip_blanks() {
    // A `#` opens a comment here because callers stand between words; in `a#b` read_word has
    // already taken it as text. The loop stops before the line break, which newline must see to
    // read the here-documents.
    while (i_ < s_.size()) {
      if (blank(s_[i_])) {
        ++i_;
      } else if (s_[i_] == '\\' && at(1) == '\n') {
        i_ += 2;
      } else if (s_[i_] == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else {
        break;
      }
    }
  }

  // A line break, and the here-documents it opens.
  bool newline() {
    if (at() != '\n') return false;
    ++i_;
    // A here-document's text starts right after the line with its operator, so it has to be taken
    // before anything else on the next line, or it would be parsed as commands.
    read_heredocs();
    return true;
  }

  void skip_newlines() {
    for (;;) {
      skip_blanks();
      if (!newline()) break;
    }
  }

  void read_heredocs() {
    // Texts follow each other in the order of their operators: for `cat <<A <<B` the text of A
    // comes first. A moved-from vector has no promised content, hence the clear; an entry left
    // behind would be read again at the next line break.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [index, spec] : pending) {
      const auto& [delimiter, strip] = spec;
      std::string text;
      bool ended = false;
      while (i_ < s_.size()) {
        std::size_t end = s_.find('\n', i_);
        // A last line without a line break counts too, so a delimiter at the very end of the text
        // still closes the here-document.
        if (end == std::string_view::npos) end = s_.size();
        std::string_view line = s_.substr(i_, end - i_);
        // Steps past the line before it is compared, so the delimiter line is consumed as well and
        // parsing resumes on the line after it.
        i_ = end < s_.size() ? end + 1 : end;
        std::string_view compared = line;
        if (strip) {
          while (!compared.empty() && compared.front() == '\t') compared.remove_prefix(1);
        }
        if (compared == delimiter) {
          ended = true;
          break;
        }
        // `<<-` drops the leading tabs from the stored text as well as for the comparison. Leading
        // spaces stay in both.
        if (strip) line = compared;
        text += line;
        text += '\n';
      }
      (void)ended;  // bash takes the rest of the line as the text, with a warning
      const auto slot = static_cast<std::size_t>(index);
      out_.heredocs[slot].text = text;
      if (out_.heredocs[slot].expands) {
        // Built before its slot is looked up again: a substitution in the text can hold a
        // here-document of its own, which adds to out_.heredocs, so a reference taken earlier
        // might no longer hold.
        SyntaxWord body = expanding_text(text);
        out_.heredocs[slot].body = std::move(body);
      }
    }
  }

  // `time` here, then (past `-p`) a word that starts a simple command: a program's name, not a
  // reserved word, an assignment, a redirection or the end.
  bool time_before_simple_command() const {
    // Looks ahead with its own index and leaves the cursor alone. The 4 steps over `time`, which
    // the caller has already matched.
    std::size_t j = i_ + 4;
    auto blanks = [&] {
      while (j < s_.size() && blank(s_[j])) ++j;
    };
    blanks();
    // Only a whole `-p` is the option. In `time -px` the word looked at below is `-px`.
    if (s_.substr(j).starts_with("-p") && (j + 2 >= s_.size() || meta(s_[j + 2]))) {
      j += 2;
      blanks();
    }
    if (j >= s_.size() || meta(s_[j]) || s_[j] == '!' || s_[j] == '#') return false;
    // `{` and `}` alone are reserved words; `{rm,}` is a word.
    if ((s_[j] == '{' || s_[j] == '}') && (j + 1 >= s_.size() || meta(s_[j + 1]))) return false;
    if (s_[j] >= '0' && s_[j] <= '9') return false;  // maybe a descriptor's redirection
    std::size_t e = j;
    while (e < s_.size() && !meta(s_[e])) ++e;
    const std::string_view word = s_.substr(j, e - j);
    for (std::string_view reserved : {"if", "for", "while", "until", "case", "select", "function", "coproc", "time",
                                      "[[", "then", "do", "done", "fi", "esac", "elif", "else", "in"}) {
      if (word == reserved) return false;
    }
    std::size_t n = 0;
    while (n < word.size() && name_char(word[n])) ++n;
    // n is the length of the leading name. `A=1`, `a[0]=x` and `x+=1` all stop at n = 1 and count
    // as assignments; `./a=1` has n = 0 and counts as a program.
    if (n > 0 && n < word.size() && (word[n] == '=' || word[n] == '[' || word.substr(n).starts_with("+="))) {
      return false;  // an assignment, which bash's `time` keeps for the command
    }
    return true;
  }

  // An unquoted word equal to `w` here, followed by what ends a word.
  bool at_word(std::string_view w) const {
    // Compares the raw text, so a quoted or escaped word does not match. `done;` matches `done`,
    // while `done2` and `done"x"` do not, since the next character does not end a word.
    if (!s_.substr(i_).starts_with(w)) return false;
    const std::size_t after = i_ + w.size();
    return after >= s_.size() || meta(s_[after]);
  }
  bool at_closer() const {
    // Asked only where a command could start. simple does not ask it, so in `echo done` the second
    // word stays an argument.
    return std::any_of(kClosers.begin(), kClosers.end(), [&](std::string_view c) { return at_word(c); });
  }
  bool expect_word(std::string_view w) {
    // The word may stand on a later line, as `then` often does. After a mismatch the cursor is at
    // the end, so a caller that goes on parsing gets only empty lists.
    skip_newlines();
    if (!at_word(w)) {
      fail("`" + std::string(w) + "` expected");
      return false;
    }
    i_ += w.size();
    return true;
  }

  // A list: and-or lists joined by ; & and line breaks, up to what closes it (a reserved word of
  // kClosers, ")" when `paren`, ";;" and its kin, or the end).
  SyntaxList parse_list(bool paren) {
    SyntaxList list;
    // Lists and commands each count a level. A `( )` costs two, so 23 nested subshells around a
    // simple command reach 48 and a 24th fails; a `$( )` costs three, as nested_paren counts one
    // more. The early return leaves the count raised, which no longer matters once parsing has
    // failed.
    if (++depth_ > kMaxParseDepth) {
      fail("nested too deep");
      return list;
    }
    for (;;) {
      skip_newlines();
      // What closes the list is left unread, and the caller checks that it is the right one: `{ a;
      // fi` stops at `fi`, and then expect_word fails for want of `}`. With `paren` false a `)`
      // does not end the list but fails just below.
      if (i_ >= s_.size() || (paren && at() == ')') || at_closer() || starts(";;") || starts(";&")) break;
      // The separator after an item is consumed below, so one found here has no command before it,
      // as in `a & ; b`.
      if (at() == ';' || at() == '&' || at() == '|' || at() == ')') {
        fail("unexpected `" + std::string(1, at()) + "`");
        break;
      }
      SyntaxAndOr item = parse_and_or();
      // An item that failed is dropped; the items before it stay in the list.
      if (out_.uncertain) break;
      skip_blanks();
      bool background = false;
      // The `&` belongs to the whole and-or chain before it: in `a && b &` both commands are in
      // the background.
      if (at() == '&' && at(1) != '&') {
        ++i_;
        // `;;` and `;&` are left alone, since they end an arm of a `case` and must reach its loop.
        background = true;
      } else if (at() == ';' && at(1) != ';' && at(1) != '&') {
        ++i_;
      }
      list.items.push_back(std::move(item));
      // Runs parallel to items, one entry for each. `a & b; c` gives true, false, false.
      list.background.push_back(background);
    }
    --depth_;
    return list;
  }

  SyntaxAndOr parse_and_or() {
    SyntaxAndOr out;
    // The chain is kept flat, in the order bash runs it, with no precedence between the operators.
    // or_next[k] joins pipelines k and k + 1: `a && b || c` gives three pipelines and false, true.
    out.pipelines.push_back(parse_pipeline());
    for (;;) {
      skip_blanks();
      if (out_.uncertain) break;
      bool is_or = false;
      if (starts("&&")) {
        is_or = false;
      } else if (starts("||")) {
        is_or = true;
      } else {
        break;
      }
      i_ += 2;
      // Line breaks may follow the operator but not come before it: the loop skips only blanks
      // ahead of `&&`, so a line break there ends the chain.
      skip_newlines();
      out.or_next.push_back(is_or);
      out.pipelines.push_back(parse_pipeline());
      // parse_pipeline accepts an empty pipeline, for `!` or `time` alone, so `a && ;` has to be
      // caught here.
      if (out.pipelines.back().commands.empty()) fail("a command is missing after `&&` or `||`");
    }
    return out;
  }

  SyntaxPipeline parse_pipeline() {
    SyntaxPipeline p;
    skip_blanks();
    for (;;) {
      // Each `!` flips the flag, so `! ! a` is not negated. It must be a word by itself; `!a` goes
      // on to the command.
      if (at_word("!")) {
        ++i_;
        p.negated = !p.negated;
        skip_blanks();
        continue;
      }
      // Taken as the keyword, `time` leaves no trace in the tree: `time -p ls` gives the pipeline
      // `ls`. The loop lets `!` and `time` mix in either order.
      if (at_word("time")) {
        // In a line another shell runs, `time` before a simple command stays its first word: sh
        // and dash have no such keyword and start /usr/bin/time, which runs the rest as a wrapper
        // does.
        if (time_program_ && time_before_simple_command()) break;
        i_ += 4;
        skip_blanks();
        if (at_word("-p")) i_ += 2;
        skip_blanks();
        continue;
      }
      break;
    }
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size() || at() == ';' || at() == '&' || at() == '|' || at() == ')' || at() == '\n' || at_closer()) {
        // `time` or `!` alone: bash runs nothing.
        if (p.commands.empty()) {
          // The empty pipeline stands only at the end, a line break, `;` or `&`. `! | a` and `! )`
          // fail.
          if (i_ < s_.size() && at() != '\n' && at() != ';' && at() != '&') fail("a command is missing");
          break;
        }
        // Commands are present here only after a `|` sent the loop round again, so the pipe has
        // nothing on its right.
        fail("a command is missing after `|`");
        break;
      }
      p.commands.push_back(parse_command());
      if (out_.uncertain) break;
      skip_blanks();
      if (at() == '|' && at(1) != '|') {
        ++i_;
        // `|&` is read as `|`; the tree does not keep the difference.
        eat('&');
        skip_newlines();
        continue;
      }
      break;
    }
    return p;
  }

  // A word that names a compound command's start, here.
  SyntaxCommand parse_command() {
    // The order of the tests below matters: `((` comes before `(`, the reserved words before a
    // function definition, and a simple command takes what is left. `start` lets each branch copy
    // its source text at the end.
    const std::size_t start = i_;
    SyntaxCommand c;
    if (++depth_ > kMaxParseDepth) {
      fail("nested too deep");
      return c;
    }
    if (starts("((")) {
      // When this gives nullopt the cursor has not moved, so `((a); (b))` is read again as a
      // subshell: one `(` is skipped here and the list inside finds `(a)` and `(b)`.
      if (auto a = arithmetic_command()) {
        c.kind = SyntaxCommand::Kind::kArithmetic;
        c.arithmetic.push_back(std::move(*a));
      } else {
        ++i_;
        c.kind = SyntaxCommand::Kind::kSubshell;
        c.bodies.push_back(until_paren());
      }
    } else if (at() == '(') {
      ++i_;
      c.kind = SyntaxCommand::Kind::kSubshell;
      c.bodies.push_back(until_paren());
    } else if (at_word("{")) {
      ++i_;
      c.kind = SyntaxCommand::Kind::kGroup;
      c.bodies.push_back(parse_list(false));
      expect_word("}");
    } else if (at_word("if")) {
      i_ += 2;
      // Bodies alternate between a condition and what it guards, and a last odd one is the `else`:
      // `if a; then b; elif c; then d; else e; fi` gives the five lists a, b, c, d, e.
      c.kind = SyntaxCommand::Kind::kIf;
      c.bodies.push_back(parse_list(false));
      expect_word("then");
      c.bodies.push_back(parse_list(false));
      for (;;) {
        skip_newlines();
        if (at_word("elif")) {
          i_ += 4;
          c.bodies.push_back(parse_list(false));
          expect_word("then");
          c.bodies.push_back(parse_list(false));
          continue;
        }
        if (at_word("else")) {
          i_ += 4;
          c.bodies.push_back(parse_list(false));
        }
        break;
      }
      expect_word("fi");
    } else if (at_word("while") || at_word("until")) {
      c.kind = at_word("while") ? SyntaxCommand::Kind::kWhile : SyntaxCommand::Kind::kUntil;
      i_ += 5;
      // The condition becomes bodies[0], and do_group adds the loop's body as bodies[1].
      c.bodies.push_back(parse_list(false));
      do_group(c);
    } else if (at_word("for") || at_word("select")) {
      const bool is_for = at_word("for");
      i_ += is_for ? 3 : 6;
      skip_blanks();
      if (is_for && starts("((")) {
        c.kind = SyntaxCommand::Kind::kArithFor;
        std::optional<SyntaxWord> all = arithmetic_command();
        if (!all) {
          fail("for (( without its ))");
          return c;
        }
        // The three expressions, split at the ";" of the text (quotes do not hold one).
        std::string_view text(all->written);
        // These pieces are views into `all`, which must stay alive until expanding_text has gone
        // over them. arithmetic_command already parsed the text once, so a `$( )` in it has an
        // entry in out_.lines from that pass and gets another from its piece.
        std::vector<std::string_view> exprs;
        std::size_t from = 0;
        // Runs one step past the last character so that the final piece is added too.
        // `i=0;i<3;i++` gives three pieces, and `;;` gives three empty ones, as an endless loop
        // needs.
        for (std::size_t k = 0; k <= text.size(); ++k) {
          if (k == text.size() || text[k] == ';') {
            exprs.push_back(text.substr(from, k - from));
            from = k + 1;
          }
        }
        if (exprs.size() != 3) {
          fail("for (( without three expressions");
          return c;
        }
        for (std::string_view e : exprs) c.arithmetic.push_back(expanding_text(e));
        skip_blanks();
        eat(';');
        skip_newlines();
        if (at_word("{")) {
          ++i_;
          c.bodies.push_back(parse_list(false));
          expect_word("}");
        } else {
          do_group(c);
        }
      } else {
        c.kind = is_for ? SyntaxCommand::Kind::kFor : SyntaxCommand::Kind::kSelect;
        std::optional<SyntaxWord> name = read_word(false);
        // The name must be one piece of plain text: `for $x in` and `for "x" in` both fail, and so
        // does `for a-b in`.
        if (!name || name->parts.size() != 1 || name->parts[0].kind != SyntaxPart::Kind::kText ||
            name->parts[0].quoted || !bash_variable_name(name->parts[0].text)) {
          fail("`for` without a name");
          return c;
        }
        c.name = name->parts[0].text;
        skip_blanks();
        eat(';');
        skip_newlines();
        if (at_word("in")) {
          i_ += 2;
          // Tells `for x in ; do`, which has no words, from `for x; do`, which goes over the
          // positional parameters. Both leave c.words empty.
          c.in_list = true;
          for (;;) {
            skip_blanks();
            // Only `;`, a line break or the end closes the words. A `do` among them is just a
            // word, so `for x in a do` still needs its separator.
            if (at() == ';' || at() == '\n' || i_ >= s_.size()) break;
            std::optional<SyntaxWord> w = read_word(false);
            if (!w) {
              fail("unexpected `" + std::string(1, at()) + "` in a `for` list");
              return c;
            }
            c.words.push_back(std::move(*w));
          }
          eat(';');
          skip_newlines();
        }
        if (at_word("{")) {
          ++i_;
          c.bodies.push_back(parse_list(false));
          expect_word("}");
        } else {
          do_group(c);
        }
      }
    } else if (at_word("case")) {
      i_ += 4;
      c.kind = SyntaxCommand::Kind::kCase;
      skip_blanks();
      std::optional<SyntaxWord> subject = read_word(false);
      if (!subject) {
        fail("`case` without a word");
        return c;
      }
      // The subject is words[0]. For the arms, patterns[k] belongs to bodies[k], so the two must
      // be filled together.
      c.words.push_back(std::move(*subject));
      if (!expect_word("in")) return c;
      for (;;) {
        skip_newlines();
        if (at_word("esac")) {
          i_ += 4;
          break;
        }
        if (i_ >= s_.size() || out_.uncertain) {
          fail("`case` without `esac`");
          return c;
        }
        // The leading `(` is optional. `esac` is tested before it, so `(esac)` can still be a
        // pattern.
        eat('(');
        std::vector<SyntaxWord> patterns;
        for (;;) {
          skip_blanks();
          std::optional<SyntaxWord> p = read_word(false);
          if (!p) {
            fail("a `case` pattern is missing");
            return c;
          }
          // One arm may have several patterns: `a|b)` stores two words here, as read_word stops at
          // both `|` and `)`.
          patterns.push_back(std::move(*p));
          skip_blanks();
          if (eat('|')) continue;
          if (eat(')')) break;
          fail("a `case` pattern without its `)`");
          return c;
        }
        c.patterns.push_back(std::move(patterns));
        c.bodies.push_back(parse_list(false));
        skip_blanks();
        // The longer `;;&` is tried first; otherwise `;;` would match and leave the `&` to be read
        // as part of the next pattern. Which ending an arm had is not stored, and the last arm may
        // have none.
        if (starts(";;&")) {
          i_ += 3;
        } else if (starts(";;") || starts(";&")) {
          i_ += 2;
        }
      }
    } else if (at_word("[[")) {
      i_ += 2;
      c.kind = SyntaxCommand::Kind::kCondition;
      condition(c);
    } else if (at_word("function")) {
      i_ += 8;
      skip_blanks();
      std::optional<SyntaxWord> name = read_word(false);
      if (!name || name->written.empty()) {
        fail("`function` without a name");
        return c;
      }
      c.kind = SyntaxCommand::Kind::kFunction;
      c.name = name->written;
      skip_blanks();
      // After `function` the parentheses may be left out: `function f { a; }` reaches
      // function_body directly.
      if (at() == '(') {
        ++i_;
        skip_blanks();
        if (!eat(')')) {
          fail("`function` with a `(` but no `)`");
          return c;
        }
      }
      function_body(c);
    } else if (at_word("coproc")) {
      i_ += 6;
      skip_blanks();
      c.kind = SyntaxCommand::Kind::kCoproc;
      // coproc NAME followed by a compound command names it; otherwise the command follows.
      const std::size_t mark = i_;
      // A trial read: for `coproc cat file` the word is not a name, and the cursor goes back to
      // it. Only the cursor goes back, so substitutions in that word are added to out_.lines again
      // when parse_command reads it.
      std::optional<SyntaxWord> name = read_word(false);
      skip_blanks();
      if (name && name->parts.size() == 1 && !name->parts[0].quoted && bash_variable_name(name->written) &&
          (at() == '(' || at_word("{") || at_word("if") || at_word("while") || at_word("until") || at_word("for") ||
           at_word("case") || at_word("[[") || at_word("select"))) {
        c.name = name->written;
      } else {
        i_ = mark;
      }
      SyntaxList body;
      SyntaxAndOr item;
      SyntaxPipeline p;
      p.commands.push_back(parse_command());
      item.pipelines.push_back(std::move(p));
      body.items.push_back(std::move(item));
      body.background.push_back(false);
      c.bodies.push_back(std::move(body));
      // The inner parse_command has already taken the redirections, so this branch gives back its
      // level and returns without the loop below.
      --depth_;
      c.written = std::string(s_.substr(start, i_ - start));
      return c;
    } else if (function_definition_here()) {
      std::optional<SyntaxWord> name = read_word(false);
      c.kind = SyntaxCommand::Kind::kFunction;
      c.name = name ? name->written : std::string();
      skip_blanks();
      eat('(');
      skip_blanks();
      eat(')');
      function_body(c);
    } else {
      simple(c);
      --depth_;
      c.written = trimmed(start, i_);
      return c;
    }
    // Redirections after a compound command.
    for (;;) {
      // In `{ a; } >log 2>&1` both redirections belong to the group. Those behind a function's
      // body are taken earlier, by the parse_command that reads the body.
      skip_blanks();
      if (!redirection_here()) break;
      c.redirects.push_back(redirection());
      if (out_.uncertain) break;
    }
    --depth_;
    c.written = trimmed(start, i_);
    return c;
  }

  std::string trimmed(std::size_t from, std::size_t to) const {
    // The loops that look for more to read skip blanks first, so the range can end in blanks. A
    // comment passed that way stays in the text: `ls # x` is kept whole.
    std::string_view t = s_.substr(from, to - from);
    while (!t.empty() && (blank(t.back()) || t.back() == '\n')) t.remove_suffix(1);
    while (!t.empty() && (blank(t.front()) || t.front() == '\n')) t.remove_prefix(1);
    return std::string(t);
  }

  void do_group(SyntaxCommand& c) {
    if (!expect_word("do")) return;
    c.bodies.push_back(parse_list(false));
    expect_word("done");
  }

  void function_body(SyntaxCommand& c) {
    skip_newlines();
    SyntaxList body;
    SyntaxAndOr item;
    SyntaxPipeline p;
    if (!(at() == '(' || at_word("{") || at_word("if") || at_word("while") || at_word("until") || at_word("for") ||
          at_word("case") || at_word("[[") || at_word("select") || starts("(("))) {
      fail("a function without a compound body");
      return;
    }
    // The single command is wrapped in a pipeline, a chain and a list, so that `bodies` holds
    // lists for functions too.
    p.commands.push_back(parse_command());
    item.pipelines.push_back(std::move(p));
    body.items.push_back(std::move(item));
    body.background.push_back(false);
    c.bodies.push_back(std::move(body));
  }

  // NAME ( ) here, a function definition.
  bool function_definition_here() const {
    // Looks ahead without moving the cursor. A quote, backslash, `$` or backquote ends the name,
    // and since no `(` follows directly, such a word is not taken for a definition.
    std::size_t k = i_;
    while (k < s_.size() && !meta(s_[k]) && s_[k] != '\'' && s_[k] != '"' && s_[k] != '\\' && s_[k] != '$' &&
           s_[k] != '`')
      ++k;
    if (k == i_) return false;
    std::size_t j = k;
    while (j < s_.size() && blank(s_[j])) ++j;
    if (j >= s_.size() || s_[j] != '(') return false;
    ++j;
    while (j < s_.size() && blank(s_[j])) ++j;
    return j < s_.size() && s_[j] == ')';
  }

  // (( ... )) here: the expression as a word of its parts, the closing "))" consumed; nullopt
  // (nothing consumed) when what follows "((" is not one (two subshells instead).
  std::optional<SyntaxWord> arithmetic_command() {
    std::size_t k = i_ + 2;
    int level = 0;
    char quote = 0;
    for (; k < s_.size(); ++k) {
      const char ch = s_[k];
      if (quote != 0) {
        // A backslash hides the next character in double quotes but is plain text in single ones.
        if (ch == '\\' && quote == '"') {
          ++k;
        } else if (ch == quote) {
          quote = 0;
        }
        continue;
      }
      if (ch == '\\') {
        ++k;
      } else if (ch == '\'' || ch == '"' || ch == '`') {
        quote = ch;
      } else if (ch == '(') {
        ++level;
      } else if (ch == ')') {
        // At level 0 the `)` must have its partner right behind it. In `((x + (1)))` the first `)`
        // only brings the level back to 0, the second ends the scan, and the text is `x + (1)`. In
        // `((a); (b))` a `;` follows, so this is no expression.
        if (level == 0) {
          if (k + 1 < s_.size() && s_[k + 1] == ')') break;
          return std::nullopt;
        }
        --level;
      }
    }
    if (k >= s_.size()) return std::nullopt;
    const std::string_view text = s_.substr(i_ + 2, k - i_ - 2);
    // The cursor moves only here, once the end is known, which keeps the promise that a nullopt
    // has consumed nothing.
    i_ = k + 2;
    return expanding_text(text);
  }

  // [[ ... ]]: its words, operators among them, up to "]]".
  void condition(SyntaxCommand& c) {
    bool regex = false;
    for (;;) {
      skip_newlines();
      if (i_ >= s_.size()) {
        fail("`[[` without `]]`");
        return;
      }
      if (at_word("]]")) {
        i_ += 2;
        return;
      }
      SyntaxWord op;
      for (std::string_view o : {"&&", "||", "(", ")", "!", "<", ">"}) {
        if (starts(o)) {
          op.written = std::string(o);
          append_text(op, o[0], false);
          if (o.size() > 1) append_text(op, o[1], false);
          break;
        }
      }
      // `!` is an operator only as a word by itself. In `a != b` the loop above finds `!`, but `=`
      // follows, so read_word takes `!=` whole.
      if (!op.written.empty() && !(op.written == "!" && !at_word("!"))) {
        i_ += op.written.size();
        c.words.push_back(std::move(op));
        continue;
      }
      std::optional<SyntaxWord> w = read_word(regex);
      if (!w) {
        fail("unexpected `" + std::string(1, at()) + "` in `[[`");
        return;
      }
      // Set for the one word after `=~` and cleared by the next word read.
      regex = w->written == "=~";
      c.words.push_back(std::move(*w));
    }
  }

  bool redirection_here() const {
    std::size_t k = i_;
    if (k < s_.size() && s_[k] == '{') {
      std::size_t j = k + 1;
      while (j < s_.size() && name_char(s_[j])) ++j;
      // Accepts `{fd}>log`, where bash picks a descriptor and stores it in the variable. A brace
      // word such as `{a,b}` falls through and stays a word.
      if (j > k + 1 && j < s_.size() && s_[j] == '}' && j + 1 < s_.size() && (s_[j + 1] == '<' || s_[j + 1] == '>')) {
        return true;
      }
    }
    while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
    if (k < s_.size() && (s_[k] == '<' || s_[k] == '>')) {
      // <( and >( open a process substitution, a word.
      return !(k == i_ && k + 1 < s_.size() && s_[k + 1] == '(');
    }
    return k == i_ && s_.substr(k).starts_with("&>");
  }

  SyntaxRedirect redirection() {
    // Call only after redirection_here has said yes: the `{` branch relies on the closing brace
    // being there. r.fd holds `2` or `{fd}` as written and stays empty when none is given.
    SyntaxRedirect r;
    if (at() == '{') {
      const std::size_t close = s_.find('}', i_);
      r.fd = std::string(s_.substr(i_, close - i_ + 1));
      i_ = close + 1;
    } else {
      while (at() >= '0' && at() <= '9') r.fd.push_back(s_[i_++]);
    }
    // Longer operators come before those they start with. With `<` ahead of `<<`, `<<EOF` would be
    // read as an input from `<EOF`.
    static constexpr std::array<std::string_view, 12> kOps{"<<<", "<<-", "&>>", "<<", ">>", ">|",
                                                           "<>",  "&>",  ">&",  "<&", "<",  ">"};
    for (std::string_view op : kOps) {
      if (starts(op)) {
        r.op = std::string(op);
        i_ += op.size();
        break;
      }
    }
    skip_blanks();
    // For `2>&1` the operator is `>&` and the target the word `1`; a target can hold expansions
    // like other words.
    std::optional<SyntaxWord> target = read_word(false);
    if (!target) {
      fail("a redirection without its target");
      return r;
    }
    r.target = std::move(*target);
    if (r.op == "<<" || r.op == "<<-") {
      // The delimiter is the word with its quotes removed, expansions as written; any quoting
      // keeps the text from being expanded.
      std::string delimiter;
      bool quoted = false;
      for (const SyntaxPart& p : r.target.parts) {
        quoted = quoted || p.quoted;
        delimiter += p.text;
      }
      quoted = quoted || r.target.written.find_first_of("'\"\\") != std::string::npos;
      SyntaxHeredoc h;
      h.expands = !quoted;
      out_.heredocs.push_back(std::move(h));
      r.heredoc = static_cast<int>(out_.heredocs.size() - 1);
      // Only the operator is read now. The text is filled in at the next line break; if the input
      // ends before one, none is read for this entry.
      pending_.push_back({r.heredoc, {delimiter, r.op == "<<-"}});
    }
    return r;
  }

  void simple(SyntaxCommand& c) {
    bool command_seen = false;
    bool declaration = false;  // declare and its kin take NAME=(...) as words
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) break;
      if (redirection_here()) {
        // Redirections may stand before, between or after the words; they are collected apart, so
        // `>f ls a` still has `ls` as its first word.
        c.redirects.push_back(redirection());
        if (out_.uncertain) return;
        continue;
      }
      const char ch = at();
      if (ch == '\n' || ch == ';' || ch == '&' || ch == '|' || ch == ')') break;
      if (ch == '(') {
        fail("unexpected `(`");
        return;
      }
      // `a=(1 2)` may be an array only before the command's name or after a word such as
      // `declare`. Elsewhere the `(` ends the word and fails above.
      std::optional<SyntaxWord> w = read_word(false, !command_seen || declaration);
      if (!w) break;
      // Only leading words count: `A=1 B=2 cmd C=3` has two assignments, and `C=3` is an argument
      // of `cmd`.
      if (!command_seen && w->assignment > 0) {
        c.assignments.push_back(std::move(*w));
        continue;
      }
      if (!command_seen) {
        static constexpr std::string_view kDeclarations[] = {"declare", "typeset", "local", "export", "readonly"};
        declaration = std::find(std::begin(kDeclarations), std::end(kDeclarations), w->written) !=
                      std::end(kDeclarations);
      }
      command_seen = true;
      c.words.push_back(std::move(*w));
    }
    // A redirection alone, `>f`, is a complete command, and so is an assignment alone.
    if (c.words.empty() && c.assignments.empty() && c.redirects.empty()) fail("a command is missing");
  }

  // One word here; nullopt at a metacharacter. `regex`: the right side of =~ in [[ ]], where
  // parentheses and "|" belong to the word. `assignment`: the word may be NAME=value (NAME=(...)).
  std::optional<SyntaxWord> read_word(bool regex, bool assignment = false) {
    // `written` gets the source text with its quotes, while the parts hold the text with quotes
    // removed. After a failure a partly read word can come back, so callers have to look at
    // out_.uncertain.
    SyntaxWord w;
    const std::size_t start = i_;
    int parens = 0;  // regex: open parentheses
    while (i_ < s_.size() && !out_.uncertain) {
      const char ch = s_[i_];
      if (regex && (ch == '(' || (ch == '|' && parens > 0) || (ch == ')' && parens > 0))) {
        // In `^(a|b)$` the `(` raises the count to 1, so the `|` is kept as text, and `)` brings
        // it back to 0. A `|` outside parentheses ends the word.
        parens += ch == '(' ? 1 : ch == ')' ? -1 : 0;
        append_text(w, ch, false);
        ++i_;
        continue;
      }
      if (regex && parens > 0 && blank(ch)) {
        append_text(w, ch, false);
        ++i_;
        continue;
      }
      // Must come before the test for metacharacters, which would end the word at the `<` or `>`.
      if ((ch == '<' || ch == '>') && at(1) == '(') {
        // A process substitution inside a word (`--file=<(...)`).
        SyntaxPart p;
        p.kind = SyntaxPart::Kind::kProcess;
        const std::size_t from = i_;
        i_ += 2;
        p.lines.push_back(nested_paren());
        p.text = std::string(s_.substr(from, i_ - from));
        w.parts.push_back(std::move(p));
        continue;
      }
      if (meta(ch)) {
        // An extended glob: ?( *( +( @( !( hold a pattern list.
        if (ch == '(' && !w.parts.empty() && w.parts.back().kind == SyntaxPart::Kind::kText && !w.parts.back().quoted &&
            !w.parts.back().text.empty() &&
            std::string_view("?*+@!").find(w.parts.back().text.back()) != std::string_view::npos) {
          // The character before the `(` is already in the word and must be unquoted text:
          // `@(a|b)` is a pattern, but `"@"(` is not.
          extglob(w);
          continue;
        }
        // NAME=( ... ): an array.
        if (ch == '(' && assignment && w.parts.size() == 1 && w.parts[0].kind == SyntaxPart::Kind::kText &&
            !w.parts[0].quoted && assignment_length(w.parts[0].text) > 0 && w.parts[0].text.back() == '=') {
          ++i_;
          w.array = true;
          for (;;) {
            // Elements may be spread over lines, with comments between them.
            skip_newlines();
            if (eat(')')) break;
            if (i_ >= s_.size()) {
              fail("an array without its `)`");
              return std::nullopt;
            }
            std::optional<SyntaxWord> e = read_word(false);
            if (!e) {
              fail("unexpected `" + std::string(1, at()) + "` in an array");
              return std::nullopt;
            }
            w.elements.push_back(std::move(*e));
          }
          continue;
        }
        break;
      }
      if (ch == '\\') {
        if (at(1) == '\n') {
          // An escaped line break joins the lines: nothing is added and the word goes on.
          i_ += 2;
          continue;
        }
        if (i_ + 1 >= s_.size()) {
          append_text(w, '\\', false);
          ++i_;
          continue;
        }
        // The escaped character is marked as quoted, so that `\*` can be told from the pattern
        // `*`.
        append_text(w, s_[i_ + 1], true);
        i_ += 2;
        continue;
      }
      if (ch == '\'') {
        const std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          fail("a `'` without its end");
          return std::nullopt;
        }
        // An empty quoted part still makes a word.
        SyntaxPart p;
        p.quoted = true;
        p.text = std::string(s_.substr(i_ + 1, close - i_ - 1));
        // Joins a quoted part just before it, whichever quotes made that one: `"a"'b'` is one
        // part, `ab`.
        if (!w.parts.empty() && w.parts.back().kind == SyntaxPart::Kind::kText && w.parts.back().quoted &&
            !w.parts.back().ansi) {
          w.parts.back().text += p.text;
        } else {
          w.parts.push_back(std::move(p));
        }
        i_ = close + 1;
        continue;
      }
      if (ch == '"') {
        ++i_;
        double_quoted(w);
        continue;
      }
      if (ch == '$' && at(1) == '\'') {
        i_ += 2;
        ansi_c(w);
        continue;
      }
      if (ch == '$' && at(1) == '"') {
        // A translated string: the text itself where no catalogue translates it.
        i_ += 2;
        double_quoted(w);
        continue;
      }
      if (ch == '$' || ch == '`') {
        // A `$` that starts nothing, as in `a$`, is text. The step must come with it, since
        // expansion left the cursor there and the loop would not end.
        if (!expansion(w, false)) append_text(w, ch, false), ++i_;
        continue;
      }
      append_text(w, ch, false);
      ++i_;
    }
    // Nothing consumed means no word. `''` has moved the cursor and so comes back as a word with
    // an empty part.
    if (i_ == start) return std::nullopt;
    w.written = std::string(s_.substr(start, i_ - start));
    if (w.parts.empty()) w.parts.push_back(SyntaxPart{});  // "" alone: an empty word
    // Only the first, unquoted part is looked at: `A="x"` gives 1, the length of the name, and
    // `"A"=x` gives 0.
    if (!w.parts.empty() && w.parts[0].kind == SyntaxPart::Kind::kText && !w.parts[0].quoted) {
      w.assignment = assignment_length(w.parts[0].text);
    }
    return w;
  }

  // NAME=, NAME+=, NAME[...]= at the start of unquoted text: the length of NAME.
  static std::size_t assignment_length(std::string_view t) {
    // Zero means no assignment. `PATH+=x` gives 4, `a[b[0]]=1` gives 1 because the brackets are
    // counted until they balance, and `a+b` gives 0 for want of a `=`.
    if (t.empty() || !name_start(t[0])) return 0;
    std::size_t k = 1;
    while (k < t.size() && name_char(t[k])) ++k;
    const std::size_t name = k;
    if (k < t.size() && t[k] == '[') {
      int level = 0;
      for (; k < t.size(); ++k) {
        if (t[k] == '[') ++level;
        if (t[k] == ']' && --level == 0) break;
      }
      if (k >= t.size()) return 0;
      ++k;
    }
    if (k < t.size() && t[k] == '+') ++k;
    return k < t.size() && t[k] == '=' ? name : 0;
  }

  void extglob(SyntaxWord& w) {
    // Starts on the `(`, which raises the level to 1, and returns behind its partner. Blanks and
    // `|` inside are text, so `@(a|+(b c))` stays one word. Quoted parentheses do not change the
    // level.
    int level = 0;
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '\\' && i_ + 1 < s_.size()) {
        append_text(w, s_[i_ + 1], true);
        i_ += 2;
        continue;
      }
      if (ch == '\'' || ch == '"' || ch == '$' || ch == '`') {
        if (ch == '\'') {
          const std::size_t close = s_.find('\'', i_ + 1);
          if (close == std::string_view::npos) {
            fail("a `'` without its end");
            return;
          }
          for (char q : s_.substr(i_ + 1, close - i_ - 1)) append_text(w, q, true);
          i_ = close + 1;
        } else if (ch == '"') {
          ++i_;
          double_quoted(w);
        } else if (!expansion(w, false)) {
          append_text(w, ch, false);
          ++i_;
        }
        continue;
      }
      if (ch == '\n') {
        fail("a line break inside a pattern");
        return;
      }
      append_text(w, ch, false);
      ++i_;
      if (ch == '(') ++level;
      if (ch == ')' && --level == 0) return;
    }
    fail("a pattern without its `)`");
  }

  void double_quoted(SyntaxWord& w) {
    // An empty "" still makes the word.
    if (w.parts.empty() || w.parts.back().kind != SyntaxPart::Kind::kText || !w.parts.back().quoted ||
        w.parts.back().ansi) {
      SyntaxPart p;
      p.quoted = true;
      w.parts.push_back(std::move(p));
    }
    // Starts behind the opening quote and consumes the closing one.
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '"') {
        ++i_;
        return;
      }
      if (ch == '\\') {
        const char next = at(1);
        if (next == '\n') {
          i_ += 2;
          continue;
        }
        if (next == '$' || next == '`' || next == '"' || next == '\\') {
          append_text(w, next, true);
          i_ += 2;
          continue;
        }
        // Before other characters the backslash stays: `"\n"` gives a backslash and, on the next
        // turn, an `n`.
        append_text(w, '\\', true);
        ++i_;
        continue;
      }
      if (ch == '$' || ch == '`') {
        if (!expansion(w, true)) append_text(w, ch, true), ++i_;
        continue;
      }
      append_text(w, ch, true);
      ++i_;
    }
    fail("a `\"` without its end");
  }

  void ansi_c(SyntaxWord& w) {
    SyntaxPart start;
    start.quoted = true;
    start.ansi = true;
    // Added before decoding so that `$''` still makes a word.
    w.parts.push_back(std::move(start));
    // The end is sought in the source, where `\'` does not close the string. Decoding can give
    // less text than it reads, so its length could not move the cursor.
    const std::size_t end = ansi_c_end(s_, i_);
    for (char c : ansi_c_text(s_.substr(i_, end - i_))) append_text(w, c, true, true);
    i_ = end;
    if (!eat('\'')) fail("a `$'` without its end");
  }

  // A line inside "(" ... ")" (the "(" consumed), parsed where it stands; its index.
  int nested_paren() {
    // The slot is reserved before parsing, so an outer substitution gets a lower index than those
    // inside it: in `echo $(a $(b))` they are 1 and 2. The result is stored by index because the
    // table grows meanwhile.
    const int index = static_cast<int>(out_.lines.size());
    out_.lines.emplace_back();
    ++depth_;
    if (depth_ > kMaxParseDepth) {
      fail("nested too deep");
      return index;
    }
    SyntaxList list = until_paren();
    --depth_;
    out_.lines[static_cast<std::size_t>(index)] = std::move(list);
    return index;
  }

  // A backquoted command (the opening "`" consumed): its text with the escapes bash removes,
  // parsed apart; its index.
  int backquoted(bool in_double_quotes) {
    // One layer of escapes is removed before the inner parse, so in `` `echo \`date\`` `` the
    // escaped backquotes become plain ones and the inner parser finds the nested command.
    std::string text;
    while (i_ < s_.size() && s_[i_] != '`') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) {
        const char n = s_[i_ + 1];
        if (n == '\\' || n == '`' || n == '$' || (in_double_quotes && n == '"')) {
          text.push_back(n);
          i_ += 2;
          continue;
        }
        if (n == '\n') {
          i_ += 2;
          continue;
        }
      }
      text.push_back(s_[i_++]);
    }
    if (!eat('`')) {
      fail("a backquote without its end");
      // expansion puts this -1 among a part's lines like an index, so those must not be used once
      // the result is uncertain.
      return -1;
    }
    const int index = static_cast<int>(out_.lines.size());
    out_.lines.emplace_back();
    if (depth_ + 1 > kMaxParseDepth) {
      fail("nested too deep");
      return index;
    }
    // The depth is handed on, so nesting through backquotes counts towards the same limit.
    Parser inner(text, out_, depth_ + 1, time_program_);
    SyntaxList list = inner.top();
    out_.lines[static_cast<std::size_t>(index)] = std::move(list);
    return index;
  }

  // An expansion at "$" or "`": appended to `w`; false when "$" starts none (a lone "$").
  bool expansion(SyntaxWord& w, bool quoted) {
    const std::size_t start = i_;
    // The cases go from the longest opening to the shortest. `$((a); b)` fails the look ahead for
    // `))` and is read as `$(` with a subshell inside. After an error in a nested expression the
    // answer is still true, so callers do not add the `$` as text.
    SyntaxPart p;
    p.quoted = quoted;
    if (s_[i_] == '`') {
      ++i_;
      p.kind = SyntaxPart::Kind::kCommand;
      p.lines.push_back(backquoted(quoted));
    } else if (starts("$((") && arithmetic_expansion_here()) {
      p.kind = SyntaxPart::Kind::kArithmetic;
      i_ += 3;
      if (!arithmetic_until(p, "))")) return true;
    } else if (starts("$(")) {
      i_ += 2;
      p.kind = SyntaxPart::Kind::kCommand;
      p.lines.push_back(nested_paren());
    } else if (starts("$[")) {
      i_ += 2;
      p.kind = SyntaxPart::Kind::kArithmetic;
      if (!arithmetic_until(p, "]")) return true;
    } else if (starts("${")) {
      i_ += 2;
      p.kind = SyntaxPart::Kind::kParameter;
      if (!skip_braced(p, quoted)) return true;
    } else {
      const char n = at(1);
      p.kind = SyntaxPart::Kind::kParameter;
      if (name_start(n)) {
        // Takes the longest name: `$foo-bar` is `$foo` followed by text.
        i_ += 1;
        while (i_ < s_.size() && name_char(s_[i_])) ++i_;
      } else if ((n >= '0' && n <= '9') || std::string_view("@*#?-$!").find(n) != std::string_view::npos) {
        if (n == '\0') return false;
        // One character only, so `$10` is `$1` followed by the text `0`.
        i_ += 2;
      } else {
        return false;
      }
    }
    p.text = std::string(s_.substr(start, i_ - start));
    w.parts.push_back(std::move(p));
    return true;
  }

  // "$((" here opens an arithmetic expansion (and not a command substitution of a subshell):
  // its parentheses close with "))".
  bool arithmetic_expansion_here() const {
    int level = 0;
    char quote = 0;
    for (std::size_t k = i_ + 3; k < s_.size(); ++k) {
      const char ch = s_[k];
      if (quote != 0) {
        if (ch == '\\') {
          ++k;
        } else if (ch == quote) {
          quote = 0;
        }
        continue;
      }
      if (ch == '\\') {
        ++k;
      } else if (ch == '\'' || ch == '"' || ch == '`') {
        quote = ch;
      } else if (ch == '(') {
        ++level;
      } else if (ch == ')') {
        // The first `)` at level 0 decides: `$((1+(2)))` meets it with another `)` behind and is
        // arithmetic.
        if (level == 0) return k + 1 < s_.size() && s_[k + 1] == ')';
        --level;
      }
    }
    return false;
  }

  // The expression of $(( ... )) or $[ ... ] up to and past `closer`: its text and the
  // substitutions it holds, as a word of its own; the lines of those substitutions.
  bool arithmetic_until(SyntaxPart& p, std::string_view closer) {
    SyntaxWord expr;
    const std::size_t from = i_;
    int level = 0;
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      // The closer counts only outside nested brackets: in `$[a[0]]` the first `]` closes the
      // index and the second the expression.
      if (level == 0 && starts(closer)) {
        expr.written = std::string(s_.substr(from, i_ - from));
        i_ += closer.size();
        if (expr.parts.empty()) expr.parts.push_back(SyntaxPart{});
        // Copies the indexes up to the outer part, so a reader finds the substitutions there
        // without going into the expression.
        gather_lines(expr, p.lines);
        p.expression.push_back(std::move(expr));
        return true;
      }
      if (ch == '\\' && i_ + 1 < s_.size()) {
        if (s_[i_ + 1] != '\n') append_text(expr, s_[i_ + 1], true);
        i_ += 2;
        continue;
      }
      // When a lone `$` is no expansion, control goes on and adds it as text below.
      if ((ch == '$' || ch == '`') && expansion(expr, true)) continue;
      if (ch == '\'' || ch == '"') {
        // Quotes in arithmetic: bash removes them; their text stays the expression's.
        const std::size_t close = s_.find(ch, i_ + 1);
        if (close == std::string_view::npos) {
          fail("a quote without its end in arithmetic");
          return false;
        }
        for (char c : s_.substr(i_ + 1, close - i_ - 1)) append_text(expr, c, true);
        i_ = close + 1;
        continue;
      }
      if (ch == '(' || ch == '[') ++level;
      if ((ch == ')' || ch == ']') && level > 0) --level;
      append_text(expr, ch, true);
      ++i_;
    }
    fail("an arithmetic expansion without its end");
    return false;
  }

  static void gather_lines(const SyntaxWord& w, std::vector<int>& out) {
    for (const SyntaxPart& q : w.parts) {
      out.insert(out.end(), q.lines.begin(), q.lines.end());
    }
  }

  // The text of ${ ... } past its "}", with the substitutions it holds.
  bool skip_braced(SyntaxPart& p, bool in_double_quotes) {
    // Builds no parts for what is inside: expansion keeps the source text, and only the indexes of
    // substitutions are collected. For `${a:-$(b)}` the word `inner` is thrown away after its
    // lines are copied. A bare `{` raises the level, so its `}` does not end the expansion.
    int level = 0;
    while (i_ < s_.size()) {
      const char ch = s_[i_];
      if (ch == '\\') {
        // A backslash as the last character puts the cursor one past the end; the loop then stops
        // and fail sets it back.
        i_ += 2;
        continue;
      }
      if (ch == '\'') {
        const std::size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          fail("a `'` without its end");
          return false;
        }
        // In double quotes these quotes are text, and bash expands what they hold.
        if (in_double_quotes) {
          ++i_;
          while (i_ < close) {
            if (s_[i_] == '$' || s_[i_] == '`') {
              SyntaxWord inner;
              if (expansion(inner, true)) {
                for (auto& ip : inner.parts) p.lines.insert(p.lines.end(), ip.lines.begin(), ip.lines.end());
                continue;
              }
            }
            ++i_;
          }
          // A substitution between the quotes can hold a `'` of its own and end beyond `close`;
          // the maximum keeps the cursor from going back into it.
          i_ = std::max(i_, close + 1);
          continue;
        }
        i_ = close + 1;
        continue;
      }
      if (ch == '"') {
        ++i_;
        SyntaxWord inner;
        double_quoted(inner);
        for (auto& ip : inner.parts) p.lines.insert(p.lines.end(), ip.lines.begin(), ip.lines.end());
        continue;
      }
      if (ch == '$' || ch == '`') {
        SyntaxWord inner;
        if (expansion(inner, true)) {
          for (auto& ip : inner.parts) p.lines.insert(p.lines.end(), ip.lines.begin(), ip.lines.end());
          continue;
        }
      }
      if (ch == '{') ++level;
      if (ch == '}') {
        if (level == 0) {
          ++i_;
          return true;
        }
        --level;
      }
      ++i_;
    }
    fail("a `${` without its `}`");
    return false;
  }

 public:
  // Text bash expands as a here-document's or an arithmetic expression's: "$" and backquotes are
  // expansions, a backslash escapes only "$", "`", "\" and a line break; every other character is
  // text (double quotes included).
  SyntaxWord expanding_text(std::string_view text) {
    SyntaxWord w;
    w.written = std::string(text);
    // Only the inner cursor moves, so this parser stays where it was. The inner one is needed
    // because expansion reads from its own text.
    Parser inner(text, out_, depth_ + 1, time_program_);
    while (inner.i_ < text.size() && !out_.uncertain) {
      const char ch = text[inner.i_];
      if (ch == '\\' && inner.i_ + 1 < text.size() &&
          std::string_view("$`\\\n").find(text[inner.i_ + 1]) != std::string_view::npos) {
        if (text[inner.i_ + 1] != '\n') append_text(w, text[inner.i_ + 1], true);
        inner.i_ += 2;
        continue;
      }
      if ((ch == '$' || ch == '`') && inner.expansion(w, true)) continue;
      append_text(w, ch, true);
      ++inner.i_;
    }
    // Keeps at least one part even for an empty text, as read_word does for a word.
    if (w.parts.empty()) w.parts.push_back(SyntaxPart{});
    return w;
  }
};

}  // namespace

bool bash_variable_name(std::string_view name) {
  return !name.empty() && name_start(name[0]) && std::all_of(name.begin(), name.end(), name_char);
}

ShellSyntax parse_bash(std::string_view text, bool time_program) {
  ShellSyntax out;
  // Slot 0 is taken for the whole text before parsing starts, so substitutions are numbered from
  // 1. Callers must check `uncertain` before they rely on the tree.
  out.lines.emplace_back();
  Parser p(text, out, 0, time_program);
  SyntaxList list = p.top();
  out.lines[0] = std::move(list);
  return out;
}

std::size_t ansi_c_end(std::string_view s, std::size_t from) {
  std::size_t i = from;
  while (i < s.size() && s[i] != '\'') i += s[i] == '\\' ? 2 : 1;
  // `from` is the position behind the opening quote. For `a\'b'` the steps are 0, 1, 3, 4, and 4
  // is the closing quote. Without one the size is returned; the minimum is needed because a
  // backslash at the end steps one too far.
  return std::min(i, s.size());
}

std::string ansi_c_text(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  // Up to `max` digits of `base` from i on: their value and how many there were.
  auto digits = [&](std::size_t max, std::uint32_t base) {
    std::uint32_t v = 0;
    std::size_t k = 0;
    for (; k < max && i < s.size(); ++k, ++i) {
      const char d = s[i];
      // Starting at `base` makes every other character fail the test below, which also stops octal
      // at an 8. Eight hex digits just fill the 32 bits, so the value cannot overflow.
      std::uint32_t x = base;
      if (d >= '0' && d <= '9')
        x = static_cast<std::uint32_t>(d - '0');
      else if (base == 16 && d >= 'a' && d <= 'f')
        x = static_cast<std::uint32_t>(d - 'a' + 10);
      else if (base == 16 && d >= 'A' && d <= 'F')
        x = static_cast<std::uint32_t>(d - 'A' + 10);
      if (x >= base) break;
      v = v * base + x;
    }
    return std::pair{v, k};
  };
  // The two strings are matched by position and must stay equally long. In kTo a letter from a to
  // f or a digit put straight after `\x1b` would become part of that escape.
  static constexpr std::string_view kFrom = "abeEfnrtv\\'\"?";
  static constexpr std::string_view kTo = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i++]);
      continue;
    }
    const char e = s[i + 1];
    i += 2;
    std::uint32_t v = 0;
    if (const std::size_t k = kFrom.find(e); k != std::string_view::npos) {
      v = static_cast<unsigned char>(kTo[k]);
    } else if (e >= '0' && e <= '7') {
      // Steps back so that the first digit counts among the three. `\101` gives 65, an `A`; `\777`
      // is 511, which the mask cuts to 255.
      --i;
      v = digits(3, 8).first & 0xFF;
    } else if (e == 'x' || e == 'u' || e == 'U') {
      const auto [value, n] = digits(e == 'x' ? 2 : e == 'u' ? 4 : 8, 16);
      // Without digits the escape stays as written, so the count is needed to tell `\x` from
      // `\x0`.
      if (n == 0) {
        out.push_back('\\');
        out.push_back(e);
        continue;
      }
      // A zero ends the whole text, not just the escape: `a\x00b` gives `a`. The test near the end
      // of the loop does the same for octal and control escapes.
      if (value == 0) break;
      if (e == 'x' || value < 0x80) {
        out.push_back(static_cast<char>(value));
        continue;
      }
      // As bash writes it in a UTF-8 locale: in up to six bytes, surrogates included; a value
      // past 31 bits gives nothing.
      std::size_t more = 0;
      while (more < 5 && value >= (more == 0 ? 0x800u : 1u << (5 * more + 11))) ++more;
      if (value >= 0x80000000u) continue;
      static constexpr std::array<unsigned char, 6> kLead{0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
      out.push_back(static_cast<char>(kLead[more] | (value >> (6 * (more + 1)))));
      for (std::size_t k = more + 1; k-- > 0;) out.push_back(static_cast<char>(0x80 | ((value >> (6 * k)) & 0x3F)));
      continue;
    } else if (e == 'c' && i < s.size()) {
      // \cX is control-X; \c? is DEL; a backslash after \c takes a second one with it.
      const char x = s[i++];
      if (x == '\\' && i < s.size() && s[i] == '\\') ++i;
      // The mask makes case irrelevant: `\cA` and `\ca` both give 1. `\c@` gives 0 and so ends the
      // text.
      v = x == '?' ? 0x7F : static_cast<std::uint32_t>(x & 0x1F);
    } else {
      // An unknown escape keeps its backslash, and so does a `\c` with nothing behind it.
      out.push_back('\\');
      out.push_back(e);
      continue;
    }
    if (v == 0) break;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

}  // namespace tevra::permissions
