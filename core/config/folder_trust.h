// Folder trust: the project folders whose own files the user let add hooks, MCP servers, allow
// rules and extra folders to an interactive session, kept per canonical folder path with a digest
// of the project files the user was shown, so that a changed file asks again; and what the
// question shows. Used by the interactive start, `pavix config`, the UI's trust box and the REPL.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tevra::config {

// What a project's own files would add to a session. Every text is one line, already cleaned of
// control characters by whoever filled it.
struct ProjectAdditions {
  struct Hook {
    std::string event;
    std::string command;  // the command text, or "http <url>", "mcp_tool <server>/<tool>", ...
    bool operator==(const Hook&) const = default;
  };
  struct Server {
    std::string name;
    std::string command;  // command and arguments, or the URL
    bool operator==(const Server&) const = default;
  };
  std::vector<Hook> hooks;
  std::vector<Server> servers;
  std::vector<std::string> allow_rules;
  std::vector<std::string> directories;
  bool empty() const { return hooks.empty() && servers.empty() && allow_rules.empty() && directories.empty(); }
  bool operator==(const ProjectAdditions&) const = default;
};

// The question an interactive start puts before anything of the project takes effect.
struct FolderTrustQuestion {
  std::string folder;    // the canonical folder, as shown
  bool changed = false;  // trusted once, but the project's files changed since
  ProjectAdditions additions;
};

// The question's fixed texts, shared by the UI's box and the REPL.
inline constexpr std::string_view kFolderTrustTitle = "文件夹信任";
inline constexpr std::string_view kFolderTrustIntro = "它的项目设置会添加：";
inline constexpr std::string_view kFolderTrustAsk = "是否信任此文件夹？";
inline constexpr std::string_view kFolderTrustYes = "信任此文件夹";
inline constexpr std::string_view kFolderTrustNo = "不信任（本次会话不加载以上项目设置）";
// "此文件夹尚未被信任：{folder}", or for a changed one "此文件夹的项目设置自上次信任后已更改：{folder}".
std::string folder_trust_status_line(const FolderTrustQuestion& question);

enum class FolderTrustAnswer : std::uint8_t {
  kTrust,    // remembered; the project's entries take effect
  kDecline,  // this session goes on without them; asked again at the next start
  kQuit,     // the user ended the start instead
};

// One line of the question's list: a heading ("钩子", "MCP 服务器", "允许规则", "附加目录") or an
// item under it ("SessionStart: ./setup.sh", "evil: sh -c …", "Bash(*)", "/").
struct FolderTrustLine {
  bool heading = false;
  std::string text;
  bool operator==(const FolderTrustLine&) const = default;
};
std::vector<FolderTrustLine> folder_trust_lines(const ProjectAdditions& additions);

// `<home>/.pavix/trusted_folders.json`.
std::filesystem::path folder_trust_store_path(const std::filesystem::path& home);

// What is wrong with the store when it exists and cannot be read (its folders then count as not
// trusted); none when it reads or does not exist.
std::optional<std::string> folder_trust_store_problem(const std::filesystem::path& store);

// SHA-256 (lowercase hex) over the files in order: each name, then its text or a mark that it is
// absent, so adding, removing or changing any of them changes the digest.
std::string project_files_digest(std::span<const std::pair<std::string, std::optional<std::string>>> files);

// The digest the folder was trusted with; none when it never was. A store that cannot be read is
// an error, and then nothing counts as trusted.
std::expected<std::optional<std::string>, std::string> folder_trust_lookup(const std::filesystem::path& store,
                                                                           std::string_view folder);

// Records the folder as trusted with `digest`, replacing its earlier entry: under a lock beside
// the store, written whole and atomically, mode 0600 in a 0700 folder. A store that does not read
// is left as it is and the error returned.
std::expected<void, std::string> folder_trust_remember(const std::filesystem::path& store, std::string_view folder,
                                                       std::string_view digest);

}  // namespace tevra::config
