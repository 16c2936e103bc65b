/*
 * Turns a Config into TOML text by appending to one string in a fixed order. The keys of the root
 * table come first, because TOML gives every key to the last header above it. A Writer carries the
 * growing text and the first error; its methods do not stop the run, so the serializer walks the
 * whole Config and checks once at the end whether to return the text or the error. Each string
 * value is scanned first and then written in the first quoting form that can hold it, while names
 * in headers have their own, smaller choice.
 */
#include "core/config/config_writer.h"

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/base/utf8.h"

namespace tevra::config {
namespace {

// A control character as TOML strings see it; tab and line feed are handled by each caller.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// The empty name is refused here, which makes append_key write it as "". Only ASCII letters and
// digits count, so a name with any byte of 0x80 or above is quoted.
bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void append_hex4(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u00";
  out += kHex[c >> 4];
  out += kHex[c & 0xf];
}

// The body of a basic string with everything escaped that must be; line feeds stay raw in a
// multi-line string.
void append_escaped(std::string& out, std::string_view s, bool multiline) {
  // Reading the bytes as unsigned matters: as negative chars, the bytes of non-ASCII text would
  // compare below 0x20 and be taken for control characters.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += multiline ? "\n" : "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (is_control(c)) {
          append_hex4(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// Tabs are always written as an escape inside basic strings, even where no other escape is
// needed, so that the text stays readable.
void append_tabs_escaped(std::string& out, std::string_view s) {
  // Escapes nothing but tabs, so the caller must have ruled out backslashes, control characters
  // and any quote that would close the string.
  for (char c : s) {
    if (c == '\t') {
      out += "\\t";
    } else {
      out += c;
    }
  }
}

// What append_string needs to know about a value to choose its form. The triple flags are set by
// three quotes of one kind in a row, anywhere in the text.
struct Scan {
  bool dquote = false, squote = false, backslash = false, lf = false, control = false;
  bool triple_d = false, triple_s = false;
};

Scan scan(std::string_view s) {
  Scan r;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') r.dquote = true;
    if (c == '\'') r.squote = true;
    if (c == '\\') r.backslash = true;
    if (c == '\n') r.lf = true;
    // A carriage return counts as control, so a text with \r\n ends up in an escaped form and
    // keeps its \r.
    if (is_control(c) && c != '\t' && c != '\n') r.control = true;
  }
  r.triple_d = s.find("\"\"\"") != std::string_view::npos;
  r.triple_s = s.find("'''") != std::string_view::npos;
  return r;
}

void append_string(std::string& out, std::string_view s) {
  const Scan sc = scan(s);
  // TOML drops a line feed that directly follows an opening triple quote. Adding one keeps the
  // value unchanged even when it starts with a line feed itself.
  const char* lead = sc.lf ? "\n" : "";
  if (!sc.dquote && !sc.backslash && !sc.lf && !sc.control) {
    out += '"';
    append_tabs_escaped(out, s);
    out += '"';
  } else if (!sc.squote && !sc.lf && !sc.control) {
    // Literal strings have no escapes, so a backslash or double quote stands as it is: C:\dir
    // becomes 'C:\dir'. The price is that a single quote cannot appear.
    out += '\'';
    out += s;
    out += '\'';
  } else if (!sc.backslash && !sc.control && !sc.triple_d) {
    // Reached with both kinds of quote or with a line feed. One or two double quotes may stand
    // right before the closing three, so it's "x" ends in four quotes.
    out += "\"\"\"";
    out += lead;
    append_tabs_escaped(out, s);
    out += "\"\"\"";
  } else if (!sc.control && !sc.triple_s) {
    // Takes the texts with a backslash or three double quotes that the forms above could not hold,
    // such as a\'" on one line.
    out += "'''";
    out += lead;
    out += s;
    out += "'''";
  } else if (sc.lf) {
    // Last resort for text with line feeds. Every double quote is escaped, so no run of three can
    // close the string early.
    out += "\"\"\"\n";
    append_escaped(out, s, true);
    out += "\"\"\"";
  } else {
    out += '"';
    append_escaped(out, s, false);
    out += '"';
  }
}

void append_key(std::string& out, std::string_view k) {
  if (is_bare_key(k)) {
    out += k;
    return;
  }
  bool squote = false, bs_or_dq = false, bad_control = false;
  for (unsigned char c : k) {
    if (c == '\'') squote = true;
    if (c == '\\' || c == '"') bs_or_dq = true;
    if (is_control(c) && c != '\t') bad_control = true;
  }
  // Keys must stay on one line, so there is no triple-quoted form, and a line feed counts as a bad
  // control. A tab beside a double quote stays raw in the literal form, while a name with only a
  // tab gets \t in the basic form.
  if (bs_or_dq && !squote && !bad_control) {
    out += '\'';
    out += k;
    out += '\'';
  } else {
    out += '"';
    append_escaped(out, k, false);
    out += '"';
  }
}

class Writer {
 public:
  // Goes on growing after a failure and may then hold a half-written line, so it is usable only
  // while ok() is true.
  std::string out;
  std::string error;

  bool ok() const { return error.empty(); }

  // Each path part is quoted by itself, so a profile called dot.ted gives [profiles."dot.ted"] and
  // not a table nested one level deeper. The leading line feed makes the blank line between
  // tables.
  void header(std::initializer_list<std::string_view> path, bool array_table = false) {
    out += array_table ? "\n[[" : "\n[";
    bool first = true;
    for (std::string_view k : path) {
      if (!check_utf8(k)) return;
      if (!first) out += '.';
      append_key(out, k);
      first = false;
    }
    out += array_table ? "]]\n" : "]\n";
  }

  void str(std::string_view key, std::string_view v) {
    if (!check_utf8(v)) return;
    begin(key);
    append_string(out, v);
    out += '\n';
  }

  // Unset writes no line, but a set empty string is written as "".
  void opt_str(std::string_view key, const std::optional<std::string>& v) {
    if (v) str(key, *v);
  }

  void boolean(std::string_view key, bool v) {
    begin(key);
    out += v ? "true\n" : "false\n";
  }

  void u64(std::string_view key, std::uint64_t v) {
    // TOML integers are signed 64-bit here: 9223372036854775807 passes and the next number fails.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      fail("out-of-range value for u64 type");
      return;
    }
    begin(key);
    out += std::to_string(v);
    out += '\n';
  }

  // Needs no range check, since every 32-bit value fits.
  void u32(std::string_view key, std::uint32_t v) {
    begin(key);
    out += std::to_string(v);
    out += '\n';
  }

  void u8(std::string_view key, std::uint8_t v) { u32(key, v); }

  template <typename E>
  void enumeration(std::string_view key, E v) {
    str(key, to_string(v));
  }

  template <typename E>
  void opt_enum(std::string_view key, const std::optional<E>& v) {
    if (v) enumeration(key, *v);
  }

  void strings(std::string_view key, const std::vector<std::string>& items) {
    // All items are checked before the key is written, so the error appears without a partly
    // written array.
    for (const auto& s : items) {
      if (!check_utf8(s)) return;
    }
    begin(key);
    // Lists of no or one item stay on one line, as in ["x"]. Longer ones get a line per item with
    // a comma after the last too, which TOML allows in arrays.
    if (items.size() < 2) {
      out += '[';
      if (!items.empty()) append_string(out, items[0]);
      out += "]\n";
      return;
    }
    out += "[\n";
    for (const auto& s : items) {
      out += "    ";
      append_string(out, s);
      out += ",\n";
    }
    out += "]\n";
  }

  void paths(std::string_view key, const std::vector<std::filesystem::path>& items) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const auto& p : items) {
      // Checked here before strings() does the same, so that a bad path is reported with its own
      // message.
      if (!base::utf8_is_valid(p.native())) {
        fail("path contains invalid UTF-8 characters");
        return;
      }
      texts.push_back(p.native());
    }
    strings(key, texts);
  }

 private:
  void begin(std::string_view key) {
    append_key(out, key);
    out += " = ";
  }

  bool check_utf8(std::string_view s) {
    if (base::utf8_is_valid(s)) return true;
    fail("string contains invalid UTF-8 characters");
    return false;
  }

  void fail(std::string message) {
    // Only the first message is kept, so the error returned is that of the earliest bad value in
    // writing order.
    if (error.empty()) error = std::move(message);
  }
};

void write_profile(Writer& w, const std::string& name, const Profile& p) {
  w.header({"profiles", name});
  w.enumeration("provider", p.provider);
  w.str("model", p.model);
  w.str("api_key_env", p.api_key_env);
  w.opt_str("api_key", p.api_key);
  w.opt_str("base_url", p.base_url);
  w.u32("max_tokens", p.max_tokens);
  w.u64("context_window_tokens", p.context_window_tokens);
  w.u8("context_compact_soft_threshold_pct", p.context_compact_soft_threshold_pct);
  w.u8("context_compact_hard_threshold_pct", p.context_compact_hard_threshold_pct);
  w.u64("context_compact_keep_recent_turns", p.context_compact_keep_recent_turns);
  w.u8("context_compact_decline_dead_zone_pct", p.context_compact_decline_dead_zone_pct);
  w.enumeration("auth_mode", p.auth_mode);
  // Always written: leaving it out would turn a user's `true` into `false` on every rewrite.
  w.boolean("supports_vision", p.supports_vision);
  w.opt_enum("reasoning_effort", p.reasoning_effort);
}

// The plain keys of [repo_search] must come before its subtables. After the walk header they would
// belong to that table.
void write_repo_search(Writer& w, const RepoSearchConfig& r) {
  w.header({"repo_search"});
  w.boolean("artifact_guard", r.artifact_guard);
  w.boolean("repo_root_fail_fast", r.repo_root_fail_fast);
  w.header({"repo_search", "walk"});
  w.u64("max_entries", r.walk.max_entries);
  w.u64("deadline_ms", r.walk.deadline_ms);
  w.header({"repo_search", "grep"});
  w.u64("max_result_bytes", r.grep.max_result_bytes);
  w.u64("max_results", r.grep.max_results);
  w.u64("max_files", r.grep.max_files);
  w.u64("max_line_bytes", r.grep.max_line_bytes);
  w.header({"repo_search", "read"});
  w.u64("max_result_bytes", r.read.max_result_bytes);
  w.header({"repo_search", "glob"});
  w.u64("max_result_bytes", r.glob.max_result_bytes);
  w.u64("max_paths", r.glob.max_paths);
  w.header({"repo_search", "list_dir"});
  w.u64("max_result_bytes", r.list_dir.max_result_bytes);
}

// Each call adds one element to the custom array. The first three keys are written even when
// empty; the others only when set, so a supports_vision of false differs from an unset one.
void write_custom(Writer& w, const CustomModel& c) {
  w.header({"custom"}, /*array_table=*/true);
  w.str("model", c.model);
  w.str("base_url", c.base_url);
  w.str("apikey", c.apikey);
  w.opt_enum("provider", c.provider);
  w.opt_enum("auth_mode", c.auth_mode);
  if (c.context_window_tokens) w.u64("context_window_tokens", *c.context_window_tokens);
  if (c.supports_vision) w.boolean("supports_vision", *c.supports_vision);
  w.opt_enum("reasoning_effort", c.reasoning_effort);
}

}  // namespace

std::expected<std::string, std::string> config_serialize_toml(const Config& c) {
  Writer w;
  w.str("default", c.default_profile);
  w.opt_str("vision_fallback_profile", c.vision_fallback_profile);
  w.opt_enum("approval_policy", c.approval_policy);

  // A [profiles.x] header creates its parent table by itself, so the bare header is needed only
  // when there are no profiles.
  if (c.profiles.empty()) w.header({"profiles"});
  for (const auto& [name, profile] : c.profiles) write_profile(w, name, profile);

  w.header({"skills"});
  w.boolean("enabled", c.skills.enabled);
  w.strings("disabled", c.skills.disabled);

  w.header({"agents"});
  w.boolean("enabled", c.agents.enabled);
  w.strings("disabled", c.agents.disabled);

  w.header({"memory"});
  if (!c.memory.excludes.empty()) w.strings("excludes", c.memory.excludes);

  write_repo_search(w, c.repo_search);

  w.header({"index"});
  w.boolean("enabled", c.index.enabled);
  w.str("mode", c.index.mode);
  w.u64("budget_tokens", c.index.budget_tokens);
  w.strings("languages", c.index.languages);
  w.str("startup_sync", c.index.startup_sync);
  w.u64("max_files", c.index.max_files);
  w.strings("exclude_globs", c.index.exclude_globs);

  w.header({"discovery"});
  w.boolean("enabled", c.discovery.enabled);
  w.strings("always_on", c.discovery.always_on);
  w.strings("always_on_skills", c.discovery.always_on_skills);
  w.strings("always_on_skill_prefixes", c.discovery.always_on_skill_prefixes);
  w.u64("top_k", c.discovery.top_k);

  w.header({"sandbox"});
  w.enumeration("mode", c.sandbox.mode);
  if (!c.sandbox.writable_roots.empty()) w.paths("writable_roots", c.sandbox.writable_roots);

  // The header appears only if at least one of its keys will follow.
  if (c.turn.max_answers || c.turn.answer_seconds) {
    w.header({"turn"});
    if (c.turn.max_answers) w.u64("max_answers", *c.turn.max_answers);
    if (c.turn.answer_seconds) w.u64("answer_seconds", *c.turn.answer_seconds);
  }

  if (c.active) {
    w.header({"active"});
    w.enumeration("source", c.active->source);
    w.str("model", c.active->model);
    w.opt_enum("reasoning_effort", c.active->reasoning_effort);
  }

  for (const auto& entry : c.custom) write_custom(w, entry);

  if (!w.ok()) return std::unexpected(std::move(w.error));
  // The text is a member of a local object, so without std::move it would be copied into the
  // result.
  return std::move(w.out);
}

}  // namespace tevra::config
