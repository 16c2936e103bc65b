/*
 * Installs skills from a source string the model supplies and reports what was placed and what was
 * passed over. call() checks the input and picks the skill root; run() sorts the source into a
 * local path, an HTTPS archive or a GitHub repository, brings its content into a folder, finds the
 * candidates there and places them one by one. Trouble with the source or the root ends the call
 * with an error, while trouble with a single skill only adds a line to the report. Fetched or
 * unpacked content lives in a temporary folder that run() holds until it returns.
 */
#include "core/tools/install_skill/install_skill.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/ids.h"
#include "core/base/strings.h"
#include "core/json/json.h"
#include "core/platform/os_error.h"
#include "core/platform/paths.h"
#include "core/skills/front_matter.h"
#include "core/skills/install/archive.h"
#include "core/skills/install/fetch.h"
#include "core/skills/install/place.h"
#include "core/skills/loader.h"
#include "core/skills/text_file.h"
#include "core/tools/builtin_specs.h"

namespace tevra::tools {
namespace {

struct InstallSkillInput {
  std::string source;
  std::optional<std::string> scope;
  bool force = false;
};

}  // namespace
}  // namespace tevra::tools

// Only source must be given: a missing scope counts as the user's, and force falls back to false.
// The specialisation belongs to tevra::json, which is why the tools namespace closes before it and
// opens again after it.
template <>
struct tevra::json::Describe<tevra::tools::InstallSkillInput> {
  using In = tevra::tools::InstallSkillInput;
  static constexpr std::string_view name = "InstallSkillInput";
  static inline const auto fields = std::tuple{field("source", &In::source), field("scope", &In::scope, omit_if_none),
                                               field("force", &In::force, defaulted)};
};

namespace tevra::tools {
namespace {

namespace fs = std::filesystem;
using skills::install::InstallError;
using skills::install::InstallTempDir;

constexpr std::string_view kPrefix = "install_skill: ";

AgentError tool_error(std::string message) {
  AgentError e;
  e.kind = AgentError::Kind::kTool;
  e.message = std::string(kPrefix) + std::move(message);
  return e;
}

// Cancellation keeps its own kind instead of becoming a tool error, so the caller can tell a
// stopped call from a failed one.
AgentError from_install_error(const InstallError& e) {
  if (e.kind == InstallError::Kind::kCancelled) return AgentError::cancelled();
  return tool_error(e.to_string());
}

std::string os_text(const std::error_code& ec) { return platform::OsError{ec.value(), {}}.os_text(); }

struct LocalSource {
  fs::path path;
};
struct HttpArchiveSource {
  std::string url;
};
struct GitSource {
  std::string url;
};
using SkillSource = std::variant<LocalSource, HttpArchiveSource, GitSource>;

std::expected<SkillSource, InstallError> classify_source(const std::string& s) {
  if (s.starts_with("git+")) return GitSource{s.substr(4)};
  if (s.starts_with("https://")) {
    if (s.ends_with(".git")) return GitSource{s};
    if (s.ends_with(".zip") || s.ends_with(".tar.gz") || s.ends_with(".tgz")) return HttpArchiveSource{s};
    return std::unexpected(InstallError::invalid_source(
        "ambiguous https source: use git+https://... or a URL ending in .zip/.tar.gz/.tgz"));
  }
  if (s.starts_with("http://")) {
    return std::unexpected(InstallError::invalid_source(
        "http:// sources are not supported; use https://... for archives or git+https://... for git repositories"));
  }
  if (s.starts_with("ssh://")) {
    return std::unexpected(
        InstallError::invalid_source("ssh:// git sources are not supported; use git+https://host/path.git instead"));
  }
  if (s.starts_with("file://")) {
    return std::unexpected(InstallError::invalid_source(
        "file:// URLs are not supported; pass a local filesystem path like ./skills/foo instead"));
  }
  if (s.starts_with("git@")) {
    return std::unexpected(InstallError::invalid_source(
        "git@ scp-style sources are not supported; use git+https://host/path.git instead"));
  }
  return LocalSource{fs::path(s)};
}

struct ParsedAddress {
  std::string scheme;  // lower case
  std::string host;    // lower case
  std::string port;    // as written; empty when none
  std::string path;
};

// Scheme, host and path of an absolute address; the error says what is missing.
std::expected<ParsedAddress, std::string> parse_address(std::string_view url) {
  // The scheme is what stands before the first colon: a letter, then letters, digits, "+", "-" or
  // ".". "nothing" has no colon and is refused; ":x" has an empty scheme and is refused too.
  const std::size_t colon = url.find(':');
  auto scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  bool scheme_ok = colon != std::string_view::npos && colon > 0 &&
                   ((url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z'));
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) scheme_ok = scheme_char(url[i]);
  if (!scheme_ok) return std::unexpected("relative URL without a base");
  ParsedAddress out;
  out.scheme = base::ascii_lowercase(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // User information is dropped up to the last "@": "github.com@other" names the host "other",
    // and the host comparison must see that one.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // The port as a URL parser takes it: digits only, at most 65535 (an empty one is the default).
    std::string_view port;
    // A bracketed IPv6 host has colons of its own, so the port is looked for after the bracket:
    // "[::1]:8443" gives host "[::1]" and port "8443", while "[::1]x" is an error.
    if (const std::size_t close = authority.find(']'); close != std::string_view::npos) {
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty() && !after.starts_with(':')) return std::unexpected("invalid port number");
      if (!after.empty()) port = after.substr(1);
      authority = authority.substr(0, close + 1);
    } else if (const std::size_t colon_at = authority.rfind(':'); colon_at != std::string_view::npos) {
      port = authority.substr(colon_at + 1);
      authority = authority.substr(0, colon_at);
    }
    for (char c : port) {
      if (c < '0' || c > '9') return std::unexpected("invalid port number");
    }
    // The length is tested before the conversion, so std::stoul sees at most 99999 and cannot
    // throw for its range; an empty port skips it, as there is nothing to convert.
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) {
      return std::unexpected("invalid port number");
    }
    if (authority.empty()) return std::unexpected("empty host");
    out.host = base::ascii_lowercase(authority);
    out.port = std::string(port);
  }
  out.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// The repository download of a git+https source: github.com/<owner>/<repo>[.git] only.
std::expected<std::string, InstallError> github_tarball_for(const std::string& url) {
  const std::string shape = "https://" + std::string(skills::install::kGithubHost) + "/<owner>/<repo>[.git]";
  auto parsed = parse_address(url);
  if (!parsed) {
    return std::unexpected(
        InstallError::invalid_source("invalid git+https source: expected " + shape + " (" + parsed.error() + ")"));
  }
  // The download goes to the repository host's own address: a source naming another port names
  // another server.
  const bool default_port = parsed->port.empty() || std::stoul(parsed->port) == 443;
  if (parsed->host != skills::install::kGithubHost || parsed->scheme != "https" || !default_port) {
    return std::unexpected(InstallError::invalid_source("git+https only supports " +
                                                        std::string(skills::install::kGithubHost) +
                                                        "; use direct .tar.gz URL via HttpArchive"));
  }
  // Empty parts are dropped, so "/o/r/" gives the two segments o and r. "/o/r/tree/main" gives
  // four, which leaves owner and repo empty and is refused below.
  std::vector<std::string> segments;
  for (auto part : base::split(parsed->path, "/")) {
    if (!part.empty()) segments.emplace_back(part);
  }
  std::string owner = segments.size() == 2 ? segments[0] : std::string();
  std::string repo = segments.size() == 2 ? segments[1] : std::string();
  while (repo.ends_with(".git")) repo.resize(repo.size() - 4);
  if (owner.empty() || repo.empty()) {
    return std::unexpected(InstallError::invalid_source("invalid git+https source: expected " + shape));
  }
  // Only owner and repo travel on; user information, query and fragment of the source do not reach
  // the download address.
  return skills::install::skill_tarball_url(skills::install::github_tarball_base(), owner, repo);
}

// A repository tarball holds one top folder; its content becomes the staging folder itself.
std::expected<void, InstallError> unwrap_github_top_folder(const fs::path& staging) {
  auto failed = [](const std::error_code& ec) { return std::unexpected(InstallError::extract_failed(os_text(ec))); };
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return failed(ec);
  // symlink_status does not follow links, so a lone symlink to a folder does not pass as the top
  // folder.
  if (entries.size() != 1 || !fs::is_directory(fs::symlink_status(entries[0], ec))) {
    return std::unexpected(InstallError::extract_failed("expected a single top-level directory in GitHub tarball"));
  }
  if (!staging.has_parent_path())
    return std::unexpected(InstallError::extract_failed("staging directory has no parent"));
  // A folder cannot be renamed onto the parent that holds it, so it first moves out beside
  // staging, then the emptied staging goes, then it takes the staging name:
  // staging/r-0abc/SKILL.md ends as staging/SKILL.md. The caller's path stays valid.
  const fs::path sibling = staging.parent_path() / "staging-unwrapped";
  if (fs::exists(fs::symlink_status(sibling, ec))) {
    fs::remove_all(sibling, ec);
    if (ec) return failed(ec);
  }
  fs::rename(entries[0], sibling, ec);
  if (ec) return failed(ec);
  fs::remove(staging, ec);
  if (ec) return failed(ec);
  fs::rename(sibling, staging, ec);
  if (ec) return failed(ec);
  return {};
}

// The candidate's last two components and SKILL.md, e.g. "src/a/SKILL.md".
std::string origin_of(const fs::path& candidate) {
  std::vector<fs::path> parts;
  for (const auto& p : candidate) {
    if (!p.empty()) parts.push_back(p);
  }
  fs::path out;
  // A candidate with a single component starts at index 0; subtracting 2 there would wrap around
  // in std::size_t.
  for (std::size_t i = parts.size() >= 2 ? parts.size() - 2 : 0; i < parts.size(); ++i) out /= parts[i];
  return (out / "SKILL.md").string();
}

class InstallSkillTool final : public BuiltinTool {
 public:
  explicit InstallSkillTool(InstallSkillOptions options)
      : BuiltinTool(BuiltinToolId::kInstallSkill), options_(std::move(options)) {
    // An empty std::function throws when called, so call() relies on home being set here.
    if (!options_.home) options_.home = [] { return platform::home_dir(); };
  }

  std::string input_summary(const nlohmann::json& input) const override {
    if (input.is_object()) {
      // "name" wins over "source" when both are strings; a value of another type is passed over,
      // and without either the general summary is used.
      for (const char* key : {"name", "source"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string()) return truncate_80_chars_ellipsis(it->get_ref<const std::string&>());
      }
    }
    return tool_input_summary(input);
  }

  ToolCallText call(nlohmann::json input, const ToolContext& context) const override {
    auto read = json::read_json_value<InstallSkillInput>(input);
    if (!read) return std::unexpected(tool_error("invalid input: " + read.error().to_string()));
    const InstallSkillInput& in = *read;
    const bool project = in.scope && *in.scope == "project";
    if (in.scope && *in.scope != "user" && !project) {
      return std::unexpected(tool_error("invalid scope '" + *in.scope + "', expected 'user' or 'project'"));
    }
    const auto home = options_.home();
    // The home folder is required for both scopes: a project install without one ends here too.
    if (!home) return std::unexpected(tool_error("no home dir"));
    const fs::path user_root = *home / ".pavix" / "skills";
    const fs::path project_root = context.working_dir / ".pavix" / "skills";
    const fs::path& root = project ? project_root : user_root;

    auto done = run(in, root, context.cancel);
    if (!done) return std::unexpected(from_install_error(done.error()));
    return *done;
  }

 private:
  std::expected<std::string, InstallError> run(const InstallSkillInput& in, const fs::path& root,
                                               const async::CancelToken& cancel) const {
    auto source = classify_source(in.source);
    if (!source) return std::unexpected(source.error());

    // Held to the end of the call: the fetched or unpacked content lives in it.
    std::optional<InstallTempDir> temp;
    fs::path content;
    // content is only a path into the temporary folder; moving the folder's owner into temp keeps
    // it on disk after staged goes out of scope.
    if (const auto* archive = std::get_if<HttpArchiveSource>(&*source)) {
      auto staged = skills::install::fetch_source_to_staging(archive->url, skills::install::kDownloadByteLimit, cancel,
                                                             options_.client);
      if (!staged) return std::unexpected(staged.error());
      content = staged->staging;
      temp.emplace(std::move(staged->temp));
    } else if (const auto* git = std::get_if<GitSource>(&*source)) {
      auto url = github_tarball_for(git->url);
      if (!url) return std::unexpected(url.error());
      auto staged = skills::install::fetch_source_to_staging(*url, skills::install::kDownloadByteLimit, cancel,
                                                             options_.client);
      if (!staged) return std::unexpected(staged.error());
      content = staged->staging;
      temp.emplace(std::move(staged->temp));
      // Only repository downloads are unwrapped; an archive from elsewhere may have several top
      // folders, each a skill.
      if (auto unwrapped = unwrap_github_top_folder(content); !unwrapped) return std::unexpected(unwrapped.error());
    } else {
      const fs::path& path = std::get<LocalSource>(*source).path;
      std::error_code ec;
      if (!fs::exists(path, ec)) return std::unexpected(InstallError::source_not_found(path));
      // A folder is read where it lies, without a copy. Anything else goes to the extractor
      // whatever its name, so a pipe or a plain text file is turned down there.
      if (fs::is_directory(path, ec)) {
        content = path;
      } else {
        auto made = skills::install::make_install_temp_dir();
        if (!made) return std::unexpected(made.error());
        // Owned before extraction starts, so a failed unpacking leaves no folder behind.
        temp.emplace(std::move(*made));
        if (auto r = skills::install::extract_skill_archive(path, temp->path()); !r) return std::unexpected(r.error());
        content = temp->path();
      }
    }
    if (cancel.is_cancelled()) return std::unexpected(InstallError::cancelled());

    std::error_code ec;
    // A root that cannot be made fails the whole call once; left to place(), it would be reported
    // again for each skill.
    fs::create_directories(root, ec);
    if (ec) return std::unexpected(InstallError::place_failed("<root>", os_text(ec)));

    std::vector<fs::path> candidates;
    // A SKILL.md at the top makes the source one skill, and folders below it are not searched.
    // Otherwise each path found is the file itself, hence parent_path().
    if (skills::is_regular_file_followed(content / "SKILL.md")) {
      candidates.push_back(content);
    } else {
      for (const auto& found : skills::discover_skill_dirs(content)) candidates.push_back(found.path.parent_path());
    }
    if (candidates.empty()) return std::unexpected(InstallError::no_skill_found(content));

    std::vector<std::pair<std::string, std::string>> installed;
    std::vector<std::pair<std::string, std::string>> skipped;
    // One bad candidate is noted and passed over. Cancellation alone ends the loop early, and
    // skills placed before it stay installed. Two candidates of one name meet in place(): the
    // second is skipped as already installed or, with force, replaces the first.
    for (const auto& candidate : candidates) {
      if (cancel.is_cancelled()) return std::unexpected(InstallError::cancelled());
      auto text = skills::read_regular_text_file(candidate / "SKILL.md");
      if (!text) {
        // No name is known yet, so the folder path labels the entry; later entries use the name.
        skipped.emplace_back(candidate.string(), "malformed SKILL.md: " + text.error());
        continue;
      }
      auto parsed = skills::parse_front_matter(*text);
      if (!parsed) {
        skipped.emplace_back(candidate.string(), "malformed SKILL.md: " + parsed.error().to_string());
        continue;
      }
      const std::string& name = parsed->name;
      // The name becomes a folder under the skill root and a line of the report: "~", a blank
      // or an escape sequence would make a folder no one meant or a line that rewrites the screen.
      if (!skills::install::is_identifier(name)) {
        skipped.emplace_back(name, "illegal skill name");
        continue;
      }
      auto placed = place(candidate, root, name, in.force);
      if (!placed) {
        skipped.emplace_back(name, placed.error());
        continue;
      }
      installed.emplace_back(name, origin_of(candidate));
    }

    // Nothing installed is still a successful call: the report then says 0 and lists the reasons.
    std::string report = "Installed " + std::to_string(installed.size()) + " skill(s) to " + root.string() + ":\n";
    for (const auto& [name, origin] : installed) report += "  - " + name + " (from " + origin + ")\n";
    if (!skipped.empty()) {
      report += "\nSkipped " + std::to_string(skipped.size()) + ":\n";
      for (const auto& [label, reason] : skipped) report += "  - " + label + ": " + reason + "\n";
    }
    report += "\nRestart pavix to pick up newly installed skills.\n";
    return report;
  }

  // One skill into `root/name`; the error is the skipped entry's reason.
  static std::expected<void, std::string> place(const fs::path& candidate, const fs::path& root,
                                                const std::string& name, bool force) {
    auto place_failed = [&](const std::string& message) {
      return std::unexpected("place failed: " + InstallError::place_failed(name, message).message);
    };
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return place_failed(os_text(ec));
    const fs::path target = root / name;
    // The link itself is looked at, so even a dangling symlink counts as taken.
    if (fs::exists(fs::symlink_status(target, ec)) && !force) {
      return std::unexpected(std::string("already installed, pass force=true to overwrite"));
    }
    // One random tag serves both side names, so that two calls working on the same skill do not
    // share them: with tag t, "a" gives "a.tmp.t" and ".a.old.t".
    const std::string tag = base::uuid_v4().short_hex();
    auto replaced = skills::install::replace_with_staged_copy(candidate, target, root / (name + ".tmp." + tag),
                                                              root / ("." + name + ".old." + tag));
    if (!replaced) return place_failed(replaced.error());
    return {};
  }

  InstallSkillOptions options_;
};

}  // namespace

ToolHandle make_install_skill_tool(InstallSkillOptions options) {
  return std::make_shared<InstallSkillTool>(std::move(options));
}

}  // namespace tevra::tools
