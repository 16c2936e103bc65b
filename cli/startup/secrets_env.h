// secrets.env: NAME=value lines in the user's settings folder. Loaded into the process
// environment once at start-up (the environment always wins), and read afresh into a
// read-only SecretStore whenever MCP servers start, to resolve ${secret:NAME} placeholders.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevra::cli {

// Entries by name, in byte order; a later line with the same name replaces an earlier one.
using SecretsMap = std::map<std::string, std::string>;

struct SecretsError {
  std::filesystem::path path;
  std::string reason;  // the OS error's text, or "stream did not contain valid UTF-8"

  // "<path>: <reason>". Never holds a value from the file.
  std::string to_string() const;
};

// `<home>/.pavix/secrets.env`.
std::filesystem::path secrets_env_path(const std::filesystem::path& home);

// Reads the file. A missing file gives an empty map; any other open or read failure, and text
// that is not valid UTF-8 anywhere, gives an error and no entries at all. Lines are trimmed of
// Unicode white space (a byte-order mark is not white space); blank lines, lines starting with
// "#" and lines without "=" are skipped; otherwise the trimmed text before the first "=" is the
// name and the trimmed text after it the value, taken literally (quotes and all).
std::expected<SecretsMap, SecretsError> secrets_env_parse(const std::filesystem::path& path);

// The map of a successful parse, else an empty map.
SecretsMap secrets_env_or_empty(std::expected<SecretsMap, SecretsError> parsed);

// Sets each entry whose variable is not in the environment (a variable set to "" counts as
// present). Entries the environment cannot hold are skipped: an empty name, or a NUL in the
// name or the value (setting it would silently cut the text). Returns how many were set; their
// names go to `applied` when given.
std::size_t apply_secrets_env(const SecretsMap& entries, std::vector<std::string>* applied = nullptr);

// The names among `entries` that make programs run code: a variable a program runs as a command
// line, or reads code, options, or where to look for programs, libraries or their settings from
// (permissions::assigned_variable_use, and a few more programs' own), in byte order. Names shaped
// as credentials (ending in _TOKEN, _KEY, _SECRET or _PASSWORD) are data to the programs that
// read them, and so are the plain settings of the families the shell analysis takes whole
// (npm's registry, cargo's colours, git's certificates ...).
std::vector<std::string> secrets_env_code_names(const SecretsMap& entries);

// The start-up warning about them: "" for none.
std::string secrets_env_code_warning(const std::filesystem::path& path, const std::vector<std::string>& names);

// The start-up step: parses secrets.env under the home folder and applies it, and records the
// names it set (platform::set_secret_env_names) so that children a repository configured do not
// inherit them. Without a home folder, or when the file cannot be read as a whole, nothing is
// applied. Never fails. Every command pavix runs gets these variables, so one that makes programs
// run code is named on standard error (and in the log) at every start.
void load_secrets_env();

// The secrets behind ${secret:NAME}: immutable once built, shared by the tasks that start MCP
// servers.
class SecretStore {
 public:
  SecretStore() = default;
  explicit SecretStore(SecretsMap entries) : entries_(std::move(entries)) {}

  // A copy of the value, or nothing when the name is absent (names compare exactly).
  std::optional<std::string> lookup(std::string_view name) const;
  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  SecretsMap entries_;
};

// A store of the file at `path`; empty when it cannot be read.
std::shared_ptr<const SecretStore> secret_store_from_file(const std::filesystem::path& path);
// A store of secrets.env under the home folder, read now; empty without a home folder.
std::shared_ptr<const SecretStore> load_secret_store();

}  // namespace tevra::cli
