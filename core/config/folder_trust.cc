/*
 * Keeps a JSON map from folder path to the digest its project files had when trusted, and builds
 * the text of the trust question. Store access goes through one reader, which treats a missing
 * file as an empty map and an unreadable one as an error. Lookups take no lock; recording takes
 * one, reads the map again, changes one entry and writes the whole file. The caller supplies the
 * digest to record.
 */
#include "core/config/folder_trust.h"

#include <chrono>
#include <map>

#include "core/base/sha256.h"
#include "core/base/time.h"
#include "core/base/utf8.h"
#include "core/config/config_file.h"
#include "core/json/json.h"
#include "core/platform/atomic_write.h"
#include "core/platform/lock_file.h"
#include "core/platform/paths.h"

namespace tevra::config {

namespace fs = std::filesystem;

namespace {

struct TrustedFolder {
  std::string digest;
  std::string trusted_at;
  bool operator==(const TrustedFolder&) const = default;
};

struct TrustStore {
  std::map<std::string, TrustedFolder> folders;
  bool operator==(const TrustStore&) const = default;
};

// Two starts answering at once must not lose each other's entry.
constexpr std::chrono::milliseconds kLockWait{5000};

}  // namespace

}  // namespace tevra::config

namespace tevra::json {

// These field tables must be declared before read_store makes the JSON reader use them, and in the
// json namespace, so the config namespace is closed here and opened again below.
template <>
struct Describe<config::TrustedFolder> {
  using T = config::TrustedFolder;
  static constexpr std::string_view name = "TrustedFolder";
  static inline const auto fields = std::tuple{field("digest", &T::digest),
                                               field("trusted_at", &T::trusted_at, defaulted)};
};

template <>
struct Describe<config::TrustStore> {
  using T = config::TrustStore;
  static constexpr std::string_view name = "TrustStore";
  static inline const auto fields = std::tuple{field("folders", &T::folders, defaulted)};
};

}  // namespace tevra::json

namespace tevra::config {

namespace {

std::expected<TrustStore, std::string> read_store(const fs::path& store) {
  auto text = detail::read_config_text(store);
  if (!text) return std::unexpected(text.error().to_string());
  // The outer expected carries a read failure; the inner optional is empty when there is no file,
  // so a first start sees an empty map.
  if (!*text) return TrustStore{};
  auto parsed = json::read_json_text<TrustStore>(**text);
  if (!parsed) return std::unexpected("invalid " + store.string() + ": " + parsed.error().to_string());
  return std::move(*parsed);
}

}  // namespace

std::string folder_trust_status_line(const FolderTrustQuestion& question) {
  return std::string(question.changed ? "此文件夹的项目设置自上次信任后已更改：" : "此文件夹尚未被信任：") +
         question.folder;
}

std::vector<FolderTrustLine> folder_trust_lines(const ProjectAdditions& additions) {
  std::vector<FolderTrustLine> out;
  // Hooks, servers and plain strings have different types, so each call passes its own way to turn
  // an item into text. An empty list adds no heading.
  auto section = [&](std::string_view heading, const auto& items, auto text_of) {
    if (items.empty()) return;
    out.push_back({true, std::string(heading)});
    for (const auto& item : items) out.push_back({false, text_of(item)});
  };
  section("钩子", additions.hooks, [](const ProjectAdditions::Hook& h) { return h.event + ": " + h.command; });
  section("MCP 服务器", additions.servers, [](const ProjectAdditions::Server& s) { return s.name + ": " + s.command; });
  section("允许规则", additions.allow_rules, [](const std::string& r) { return r; });
  section("附加目录", additions.directories, [](const std::string& d) { return d; });
  return out;
}

fs::path folder_trust_store_path(const fs::path& home) { return home / ".pavix" / "trusted_folders.json"; }

std::optional<std::string> folder_trust_store_problem(const fs::path& store) {
  auto read = read_store(store);
  if (read) return std::nullopt;
  return read.error();
}

std::string project_files_digest(std::span<const std::pair<std::string, std::optional<std::string>>> files) {
  std::string bytes;
  for (const auto& [name, text] : files) {
    bytes += name;
    bytes.push_back('\0');
    if (text) {
      bytes += "present ";
      // The byte count keeps apart texts that hold NULs themselves. A settings.json of {} adds its
      // name, NUL, present 2, NUL, {}, NUL; an absent file adds its name, NUL, absent, NUL.
      // Changing this layout would make digests already stored stop matching.
      bytes += std::to_string(text->size());
      bytes.push_back('\0');
      bytes += *text;
    } else {
      bytes += "absent";
    }
    bytes.push_back('\0');
  }
  return base::sha256_hex(bytes);
}

std::expected<std::optional<std::string>, std::string> folder_trust_lookup(const fs::path& store,
                                                                           std::string_view folder) {
  auto read = read_store(store);
  if (!read) return std::unexpected(read.error());
  // Matches the exact path text: trust in /work/a says nothing about /work/a/sub.
  auto it = read->folders.find(std::string(folder));
  if (it == read->folders.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second.digest);
}

std::expected<void, std::string> folder_trust_remember(const fs::path& store, std::string_view folder,
                                                       std::string_view digest) {
  if (!base::utf8_is_valid(folder)) return std::unexpected("path contains invalid UTF-8 characters");
  // The folder has to exist before the lock is taken, because the lock file lies in it.
  if (auto made = platform::ensure_private_dir(store.parent_path()); !made) {
    return std::unexpected(store.parent_path().string() + ": " + made.error().os_text());
  }
  fs::path lock_path = store;
  // Appends to the file name, giving trusted_folders.json.lock; the / operator would add a path
  // component instead.
  lock_path += ".lock";
  auto lock = platform::LockFile::acquire(lock_path, kLockWait);
  if (!lock) return std::unexpected(lock_path.string() + ": " + lock.error().to_string());

  // Read only once the lock is held: if two starts both read first, the later write would drop the
  // other's folder. The lock lives until the function returns, so it covers the write too.
  auto current = read_store(store);
  if (!current) return std::unexpected(current.error());
  current->folders[std::string(folder)] = TrustedFolder{std::string(digest), base::format_rfc3339_utc(base::now())};
  std::string text;
  if (auto written = json::append_json(text, *current); !written) {
    return std::unexpected("serialize " + store.string() + ": " + written.error().to_string());
  }
  text += '\n';
  if (auto written = platform::atomic_write(store, text); !written) {
    return std::unexpected(store.string() + ": " + written.error().os_text());
  }
  return {};
}

}  // namespace tevra::config
