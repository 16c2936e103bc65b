#include "core/platform/git_own_settings.h"

#include <pwd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <set>

namespace tevra::platform {
namespace {

// A key cut at its dots: section, the subsection when there is one (it may hold dots itself),
// variable.
struct KeyParts {
  std::string_view section;
  std::optional<std::string_view> subsection;
  std::string_view variable;
};

KeyParts key_parts(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == std::string_view::npos) return {key, std::nullopt, {}};
  if (first == last) return {key.substr(0, first), std::nullopt, key.substr(last + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

enum class Subsection { kNone, kAny, kNoneOrAny };

// The user's settings a run of our own keeps: none names a program, a hook or a filter; they
// change what git reports (ignore files, line endings, how paths are shown), whom it takes the
// repository to belong to, and how it reaches a server (URL rewrites, proxy, certificates).
struct CarriedSetting {
  std::string_view section;
  std::string_view variable;
  Subsection subsection;
  bool list;  // every value counts (the repository's own add to them rather than replace them)
};

constexpr std::array<CarriedSetting, 43> kCarried{{
    {"user", "name", Subsection::kNone, false},
    {"user", "email", Subsection::kNone, false},
    {"author", "name", Subsection::kNone, false},
    {"author", "email", Subsection::kNone, false},
    {"committer", "name", Subsection::kNone, false},
    {"committer", "email", Subsection::kNone, false},
    {"safe", "directory", Subsection::kNone, true},
    {"core", "excludesfile", Subsection::kNone, false},
    {"core", "autocrlf", Subsection::kNone, false},
    {"core", "eol", Subsection::kNone, false},
    {"core", "safecrlf", Subsection::kNone, false},
    {"core", "quotepath", Subsection::kNone, false},
    {"core", "ignorecase", Subsection::kNone, false},
    {"core", "precomposeunicode", Subsection::kNone, false},
    {"core", "filemode", Subsection::kNone, false},
    {"core", "symlinks", Subsection::kNone, false},
    {"core", "trustctime", Subsection::kNone, false},
    {"core", "checkstat", Subsection::kNone, false},
    {"core", "untrackedcache", Subsection::kNone, false},
    {"core", "longpaths", Subsection::kNone, false},
    {"core", "protectntfs", Subsection::kNone, false},
    {"core", "protecthfs", Subsection::kNone, false},
    {"init", "defaultbranch", Subsection::kNone, false},
    {"status", "showuntrackedfiles", Subsection::kNone, false},
    {"protocol", "version", Subsection::kNone, false},
    {"url", "insteadof", Subsection::kAny, true},
    {"url", "pushinsteadof", Subsection::kAny, true},
    {"http", "proxy", Subsection::kNoneOrAny, false},
    {"http", "proxyauthmethod", Subsection::kNoneOrAny, false},
    {"http", "sslcainfo", Subsection::kNoneOrAny, false},
    {"http", "sslcapath", Subsection::kNoneOrAny, false},
    {"http", "sslverify", Subsection::kNoneOrAny, false},
    {"http", "sslbackend", Subsection::kNoneOrAny, false},
    {"http", "sslversion", Subsection::kNoneOrAny, false},
    {"http", "sslcert", Subsection::kNoneOrAny, false},
    {"http", "sslkey", Subsection::kNoneOrAny, false},
    {"http", "sslcertpasswordprotected", Subsection::kNoneOrAny, false},
    {"http", "version", Subsection::kNoneOrAny, false},
    {"http", "postbuffer", Subsection::kNoneOrAny, false},
    {"http", "lowspeedlimit", Subsection::kNoneOrAny, false},
    {"http", "lowspeedtime", Subsection::kNoneOrAny, false},
    {"http", "useragent", Subsection::kNoneOrAny, false},
    {"http", "extraheader", Subsection::kNoneOrAny, true},
}};

const CarriedSetting* carried(std::string_view key) {
  const KeyParts parts = key_parts(key);
  for (const CarriedSetting& c : kCarried) {
    if (c.section != parts.section || c.variable != parts.variable) continue;
    const bool fits = c.subsection == Subsection::kNoneOrAny ||
                      (c.subsection == Subsection::kAny) == parts.subsection.has_value();
    if (fits) return &c;
  }
  return nullptr;
}

bool repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// The subsections of `section` (filter names, remote names) that any of `settings` names, once
// each, in the order first named.
std::vector<std::string> subsection_names(const std::vector<GitSetting>& settings, std::string_view section) {
  std::vector<std::string> names;
  for (const GitSetting& s : settings) {
    const KeyParts parts = key_parts(s.key);
    if (parts.section != section || !parts.subsection) continue;
    const std::string name(*parts.subsection);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<GitSetting> parse_git_settings(std::string_view listing, bool scoped) {
  std::vector<GitSetting> settings;
  std::size_t at = 0;
  // The next field up to its NUL; none when the listing ends first.
  auto field = [&]() -> std::optional<std::string_view> {
    const std::size_t end = listing.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view out = listing.substr(at, end - at);
    at = end + 1;
    return out;
  };
  while (at < listing.size()) {
    GitSetting s;
    s.scope = "local";
    if (scoped) {
      auto scope = field();
      if (!scope) break;
      s.scope = std::string(*scope);
    }
    auto origin = field();
    if (!origin) break;
    s.origin = std::string(*origin);
    const std::size_t entry_end = std::min(listing.find('\0', at), listing.size());
    const std::string_view entry = listing.substr(at, entry_end - at);
    at = entry_end + 1;
    const std::size_t newline = entry.find('\n');
    s.key = std::string(entry.substr(0, newline));
    if (newline != std::string_view::npos) s.value = std::string(entry.substr(newline + 1));
    settings.push_back(std::move(s));
  }
  return settings;
}

std::optional<std::filesystem::path> include_target(const GitSetting& setting, const std::filesystem::path& base) {
  namespace fs = std::filesystem;
  const KeyParts parts = key_parts(setting.key);
  const bool directive = parts.variable == "path" && ((parts.section == "include" && !parts.subsection) ||
                                                      (parts.section == "includeif" && parts.subsection.has_value()));
  if (!directive) return std::nullopt;
  const std::string& value = setting.value;
  if (value.empty()) return fs::path();
  if (value.starts_with("~")) {
    const std::size_t slash = value.find('/');
    const std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : value.substr(slash + 1);
    std::optional<fs::path> home;
    if (user.empty()) {
      if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') home = fs::path(h);
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::string buffer(16384, '\0');
      if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        home = fs::path(found->pw_dir);
      }
    }
    if (!home) return fs::path();
    return rest.empty() ? *home : *home / rest;
  }
  if (value.starts_with("%(prefix)/")) return fs::path();
  if (value.front() == '/') return fs::path(value);
  // A relative path is relative to the file holding the directive.
  constexpr std::string_view kFile = "file:";
  if (!setting.origin.starts_with(kFile)) return fs::path();
  fs::path holder(setting.origin.substr(kFile.size()));
  if (holder.is_relative()) holder = base / holder;
  return holder.parent_path() / value;
}

std::vector<std::pair<std::string, std::string>> own_git_config_entries(const std::vector<GitSetting>& settings) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string, std::less<>> repository_keys;
  for (const GitSetting& s : settings) {
    if (repository_scope(s.scope)) repository_keys.insert(s.key);
  }
  for (const GitSetting& s : settings) {
    if (repository_scope(s.scope)) continue;  // git reads the repository's own settings itself
    const CarriedSetting* c = carried(s.key);
    if (c == nullptr || (!c->list && repository_keys.contains(s.key))) continue;
    out.emplace_back(s.key, s.value);
  }
  // The names of every scope, though the run reads only the repository's files: what an emptied
  // filter costs is one entry.
  for (const std::string& name : subsection_names(settings, "filter")) {
    for (const char* variable : {"clean", "smudge", "process"}) out.emplace_back("filter." + name + "." + variable, "");
    out.emplace_back("filter." + name + ".required", "false");
  }
  return out;
}

std::string own_git_reaching_settings(const std::vector<GitSetting>& settings) {
  std::string out;
  for (const std::string& name : subsection_names(settings, "remote")) {
    // A subsection is written in quotes, with its quotes and backslashes escaped.
    std::string quoted;
    for (char c : name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    out += "[remote \"" + quoted + "\"]\n\tuploadpack = git-upload-pack\n\treceivepack = git-receive-pack\n";
  }
  return out;
}

}  // namespace tevra::platform
