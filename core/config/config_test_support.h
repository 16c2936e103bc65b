// Test helpers of the configuration area: a private temporary HOME, Python's tomllib run as a
// real child process, a JSON view of a Config in its TOML shape, and random Config values.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/config.h"

namespace tevra::config::testing {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in this buffer with a unique suffix and creates the
    // folder, so the template must be a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "pavix-config-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // When mkdtemp fails it returns null and path_ stays empty.
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing, which would end the process if it
    // happened inside a destructor. An empty path_ removes nothing.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would hold the same path, and whichever object died first would delete the folder under
  // the other. Deleting the copy operations also leaves the class without a move.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points HOME at a fresh temporary folder for the life of the object.
class ScopedHome {
 public:
  // dir_ is already built when this body runs, so its path can be used here. HOME belongs to the
  // whole process, so every thread sees the change, and nested objects must end in reverse order
  // to restore the right value.
  ScopedHome() {
    // The old value is copied before setenv, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = ::getenv("HOME")) old_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // HOME is put back in the body, before the destructor of dir_ removes the folder, so it does not
  // point at a deleted folder in between.
  ~ScopedHome() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  // Only builds the path. Neither the .pavix folder nor the file is created here.
  std::filesystem::path config_path() const { return dir_.path() / ".pavix" / "config.toml"; }

 private:
  TempDir dir_;
  // Empty means HOME was not set at all, which the destructor answers with unsetenv. A HOME set to
  // an empty string is restored as an empty string.
  std::optional<std::string> old_;
};

// Returns the bytes exactly as stored. A file that cannot be opened gives an empty string, the
// same result as an empty file.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces any earlier content. The parent folder must exist already, since ofstream creates only
// the file. The text is flushed when the stream closes at the end of the function.
inline void write_file(const std::filesystem::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  // Looks at one level only and throws if the folder cannot be opened. Names that start with a dot
  // are included.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  // The iterator gives entries in an unspecified order, so sorting is what lets a test compare
  // against a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Each file parsed by Python's tomllib and dumped as JSON, in order; a file tomllib refuses
// gives {"error": message}. nullopt when the child could not be run.
inline std::optional<std::vector<nlohmann::json>> tomllib_parse(const std::vector<std::filesystem::path>& files) {
  // The Python source sits inside single quotes for the shell, so it must itself use only double
  // quotes. Opening and parsing are both inside its try block, so a missing file also yields an
  // error object and the remaining files are still handled.
  std::string cmd =
      "python3 -c 'import sys, json, tomllib\n"
      "for p in sys.argv[1:]:\n"
      "    try:\n"
      "        print(json.dumps(tomllib.load(open(p, \"rb\"))))\n"
      "    except Exception as e:\n"
      "        print(json.dumps({\"error\": str(e)}))\n'";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  // The "e" in the mode makes the pipe close-on-exec, so other child processes do not inherit it.
  FILE* pipe = ::popen(cmd.c_str(), "re");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  // The pipe is read to its end before this call. Closing it earlier could cut off a child that
  // still has output to write.
  const int status = ::pclose(pipe);
  // Errors of a single file are caught in the script, so a non-zero exit points to the run itself,
  // such as no python3 on the path or a Python without tomllib.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::vector<nlohmann::json> docs;
  // json.dumps escapes line feeds inside strings, so one output line is exactly one document,
  // whatever the values hold.
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) docs.push_back(nlohmann::json::parse(line));
  // The results are matched to the files by position, so a differing count makes them unusable. An
  // empty file list gives an empty vector, not nullopt.
  if (docs.size() != files.size()) return std::nullopt;
  return docs;
}

// The Config as the TOML document the writer should produce, keyed as in the file.
inline nlohmann::json config_to_json(const Config& c) {
  using nlohmann::json;
  // Starting from json::array() makes an empty vector come out as [] and not as null.
  auto strings = [](const std::vector<std::string>& v) {
    json a = json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
  };
  json root = json::object();
  root["default"] = c.default_profile;
  // An unset optional adds no key, just as the writer leaves out its line. A null here would make
  // the comparison fail.
  if (c.vision_fallback_profile) root["vision_fallback_profile"] = *c.vision_fallback_profile;
  if (c.approval_policy) root["approval_policy"] = std::string(to_string(*c.approval_policy));
  // Stays an empty object when there are no profiles, which matches the bare [profiles] header of
  // the writer.
  json profiles = json::object();
  for (const auto& [name, p] : c.profiles) {
    json j = json::object();
    j["provider"] = std::string(to_string(p.provider));
    j["model"] = p.model;
    j["api_key_env"] = p.api_key_env;
    if (p.api_key) j["api_key"] = *p.api_key;
    if (p.base_url) j["base_url"] = *p.base_url;
    j["max_tokens"] = p.max_tokens;
    j["context_window_tokens"] = p.context_window_tokens;
    j["context_compact_soft_threshold_pct"] = p.context_compact_soft_threshold_pct;
    j["context_compact_hard_threshold_pct"] = p.context_compact_hard_threshold_pct;
    j["context_compact_keep_recent_turns"] = p.context_compact_keep_recent_turns;
    j["context_compact_decline_dead_zone_pct"] = p.context_compact_decline_dead_zone_pct;
    j["auth_mode"] = std::string(to_string(p.auth_mode));
    j["supports_vision"] = p.supports_vision;
    if (p.reasoning_effort) j["reasoning_effort"] = std::string(to_string(*p.reasoning_effort));
    profiles[name] = j;
  }
  root["profiles"] = profiles;
  // A brace list whose items are all pairs starting with a string becomes a JSON object. That is
  // why even a table with one key needs the double braces: {"mode", x} alone would be a
  // two-element array.
  root["skills"] = {{"enabled", c.skills.enabled}, {"disabled", strings(c.skills.disabled)}};
  root["agents"] = {{"enabled", c.agents.enabled}, {"disabled", strings(c.agents.disabled)}};
  // The table exists even without excludes, because the writer prints its header in any case.
  root["memory"] = json::object();
  if (!c.memory.excludes.empty()) root["memory"]["excludes"] = strings(c.memory.excludes);
  const auto& r = c.repo_search;
  root["repo_search"] = {
      {"artifact_guard", r.artifact_guard},
      {"repo_root_fail_fast", r.repo_root_fail_fast},
      {"walk", {{"max_entries", r.walk.max_entries}, {"deadline_ms", r.walk.deadline_ms}}},
      {"grep",
       {{"max_result_bytes", r.grep.max_result_bytes},
        {"max_results", r.grep.max_results},
        {"max_files", r.grep.max_files},
        {"max_line_bytes", r.grep.max_line_bytes}}},
      {"read", {{"max_result_bytes", r.read.max_result_bytes}}},
      {"glob", {{"max_result_bytes", r.glob.max_result_bytes}, {"max_paths", r.glob.max_paths}}},
      {"list_dir", {{"max_result_bytes", r.list_dir.max_result_bytes}}},
  };
  root["index"] = {{"enabled", c.index.enabled},
                   {"mode", c.index.mode},
                   {"budget_tokens", c.index.budget_tokens},
                   {"languages", strings(c.index.languages)},
                   {"startup_sync", c.index.startup_sync},
                   {"max_files", c.index.max_files},
                   {"exclude_globs", strings(c.index.exclude_globs)}};
  root["discovery"] = {{"enabled", c.discovery.enabled},
                       {"always_on", strings(c.discovery.always_on)},
                       {"always_on_skills", strings(c.discovery.always_on_skills)},
                       {"always_on_skill_prefixes", strings(c.discovery.always_on_skill_prefixes)},
                       {"top_k", c.discovery.top_k}};
  root["sandbox"] = {{"mode", std::string(to_string(c.sandbox.mode))}};
  // An empty list has no key at all here, unlike the disabled lists above, which appear as [].
  // Both follow the writer.
  if (!c.sandbox.writable_roots.empty()) {
    json a = json::array();
    for (const auto& p : c.sandbox.writable_roots) a.push_back(p.string());
    root["sandbox"]["writable_roots"] = a;
  }
  if (c.active) {
    root["active"] = {{"source", std::string(to_string(c.active->source))}, {"model", c.active->model}};
    if (c.active->reasoning_effort) {
      root["active"]["reasoning_effort"] = std::string(to_string(*c.active->reasoning_effort));
    }
  }
  // Without entries no [[custom]] header is written, so the parsed file has no such key and none
  // may be added here.
  if (!c.custom.empty()) {
    json a = json::array();
    for (const auto& m : c.custom) {
      json j = {{"model", m.model}, {"base_url", m.base_url}, {"apikey", m.apikey}};
      if (m.provider) j["provider"] = std::string(to_string(*m.provider));
      if (m.auth_mode) j["auth_mode"] = std::string(to_string(*m.auth_mode));
      if (m.context_window_tokens) j["context_window_tokens"] = *m.context_window_tokens;
      if (m.supports_vision) j["supports_vision"] = *m.supports_vision;
      if (m.reasoning_effort) j["reasoning_effort"] = std::string(to_string(*m.reasoning_effort));
      a.push_back(j);
    }
    root["custom"] = a;
  }
  return root;
}

// Random Config values whose strings mix every character class the writer must handle.
class RandomConfig {
 public:
  // Equal seeds give equal sequences with the same standard library. Each draw advances the one
  // generator, so adding or moving a draw changes the values that follow for a given seed.
  explicit RandomConfig(std::uint64_t seed) : rng_(seed) {}

  Config next() {
    Config c;
    c.default_profile = text();
    if (coin()) c.vision_fallback_profile = text();
    // A name can be drawn twice, for example as two empty strings. The later profile then replaces
    // the earlier one, so the map may hold fewer entries than were drawn.
    for (int i = pick(0, 3); i > 0; --i) c.profiles[text()] = profile();
    c.skills.enabled = coin();
    c.skills.disabled = texts();
    c.agents.enabled = coin();
    c.agents.disabled = texts();
    c.memory.excludes = texts();
    auto& r = c.repo_search;
    r.artifact_guard = coin();
    r.repo_root_fail_fast = coin();
    // These fields go through u63 because the writer refuses a value above the signed 64-bit
    // maximum.
    for (std::uint64_t* v : {&r.walk.max_entries, &r.walk.deadline_ms, &r.grep.max_result_bytes, &r.grep.max_results,
                             &r.grep.max_files, &r.grep.max_line_bytes, &r.read.max_result_bytes,
                             &r.glob.max_result_bytes, &r.glob.max_paths, &r.list_dir.max_result_bytes}) {
      *v = u63();
    }
    c.index.enabled = coin();
    c.index.mode = text();
    c.index.budget_tokens = u63();
    c.index.languages = texts();
    c.index.startup_sync = text();
    c.index.max_files = u63();
    c.index.exclude_globs = texts();
    c.discovery.enabled = coin();
    c.discovery.always_on = texts();
    c.discovery.always_on_skills = texts();
    c.discovery.always_on_skill_prefixes = texts();
    c.discovery.top_k = u63();
    // The bound of pick has to follow the enum: an enumerator with a value above 2 is not drawn
    // until it is raised. The same holds for the other enum casts in this class.
    c.sandbox.mode = static_cast<SandboxMode>(pick(0, 2));
    for (int i = pick(0, 3); i > 0; --i) c.sandbox.writable_roots.emplace_back(text());
    if (coin()) c.approval_policy = static_cast<ApprovalPolicy>(pick(0, 1));
    if (coin()) {
      // Inside braces the arguments are evaluated from left to right, so the draws keep a fixed
      // order.
      c.active = Active{static_cast<ActiveSource>(pick(0, 1)), text(), effort()};
    }
    for (int i = pick(0, 3); i > 0; --i) {
      CustomModel m;
      m.model = text();
      m.base_url = text();
      m.apikey = text();
      if (coin()) m.provider = static_cast<ProviderKind>(pick(0, 1));
      if (coin()) m.auth_mode = static_cast<AuthMode>(pick(0, 2));
      if (coin()) m.context_window_tokens = u63();
      // The first coin decides whether the value is present and the second what it is: unset half
      // the time, false and true a quarter each.
      if (coin()) m.supports_vision = coin();
      m.reasoning_effort = effort();
      c.custom.push_back(m);
    }
    return c;
  }

 private:
  // Both ends are included, so pick(0, 3) can return four values.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool coin() { return pick(0, 1) == 1; }

  // Mixes the edges with the middle: a quarter of the draws are 0 to 3, a quarter are the largest
  // value allowed, and the rest are spread over the whole range.
  std::uint64_t u63() {
    switch (pick(0, 3)) {
      case 0: return static_cast<std::uint64_t>(pick(0, 3));
      case 1: return 9223372036854775807ull;
      // The shift clears the top bit, so the result cannot exceed 9223372036854775807.
      default: return rng_() >> 1;
    }
  }

  std::optional<ReasoningEffort> effort() {
    if (coin()) return std::nullopt;
    return static_cast<ReasoningEffort>(pick(0, 2));
  }

  // Joins up to eight pieces; zero pieces give the empty string. Non-ASCII characters are added as
  // whole sequences, so the result is valid UTF-8. Neighbouring pieces can form new cases, such as
  // three single quotes in a row making a triple quote.
  std::string text() {
    using namespace std::string_view_literals;
    // The first piece needs the sv suffix. As a plain literal its length would be found by looking
    // for the terminator, and the NUL byte would be lost.
    static constexpr std::string_view kPieces[] = {
        "\0"sv,
        "a",
        "Z",
        "0",
        "-",
        "_",
        " ",
        ".",
        "\"",
        "'",
        "\\",
        "\t",
        "\n",
        "\r",
        "\x01",
        "\x1f",
        "\x7f",
        "\"\"\"",
        "'''",
        "\xc3\xa9",
        "\xe4\xb8\xad",
        "\xf0\x9f\x98\x80",
        "=",
        "[",
        "]",
        "#",
        "$",
        "${x}",
        "C:\\dir",
    };
    constexpr int kCount = sizeof kPieces / sizeof kPieces[0];
    std::string s;
    for (int i = pick(0, 8); i > 0; --i) s += kPieces[pick(0, kCount - 1)];
    return s;
  }

  std::vector<std::string> texts() {
    std::vector<std::string> v;
    for (int i = pick(0, 3); i > 0; --i) v.push_back(text());
    return v;
  }

  Profile profile() {
    Profile p;
    p.provider = static_cast<ProviderKind>(pick(0, 1));
    p.model = text();
    p.api_key_env = text();
    if (coin()) p.api_key = text();
    if (coin()) p.base_url = text();
    // Keeps the low 32 bits, so the whole range of the field can occur.
    p.max_tokens = static_cast<std::uint32_t>(rng_());
    p.context_window_tokens = u63();
    // Any value from 0 to 255 may come up, so a percentage can exceed 100 and the soft threshold
    // can lie above the hard one. The writer prints them without judging them.
    p.context_compact_soft_threshold_pct = static_cast<std::uint8_t>(rng_());
    p.context_compact_hard_threshold_pct = static_cast<std::uint8_t>(rng_());
    p.context_compact_keep_recent_turns = u63();
    p.context_compact_decline_dead_zone_pct = static_cast<std::uint8_t>(rng_());
    p.auth_mode = static_cast<AuthMode>(pick(0, 2));
    p.supports_vision = coin();
    p.reasoning_effort = effort();
    return p;
  }

  std::mt19937_64 rng_;
};

}  // namespace tevra::config::testing
