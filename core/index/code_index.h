// The code index: the engine interface that the index subcommand, the /index command, the tool
// context and the prompt pipeline's sync share, where each project's index folder lives, and the
// engine this build ships, which indexes nothing (every query is empty and building is refused
// as disabled), so a working engine can later take its place behind the same interface.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tevra::index {

struct IndexError {
  enum class Kind : std::uint8_t { kDisabled, kIo, kOther };
  Kind kind = Kind::kDisabled;
  std::string message;  // the I/O error (kIo) or the whole text (kOther)
  // "index disabled (feature off or config disabled)", "io: …", or the message.
  std::string to_string() const;
};

struct IndexBuildStats {
  std::uint64_t files_scanned = 0;
  std::uint64_t files_indexed = 0;
  std::uint64_t symbols_indexed = 0;
  std::uint64_t elapsed_ms = 0;
};

enum class SymbolKind : std::uint8_t {
  kFn,
  kMethod,
  kStruct,
  kTrait,
  kImpl,
  kEnum,
  kConst,
  kStatic,
  kMod,
  kClass,
  kInterface,
  kType,
  kMacro,
  kOther
};
// "fn", "method", "struct", "trait", "impl", "enum", "const", "static", "mod", "class",
// "interface", "type", "macro", "other".
std::string_view symbol_kind_label(SymbolKind kind);

// A definition or an outline entry.
struct IndexSymbolHit {
  std::string path;
  std::string detail;  // the signature line
  std::string name;
  std::uint32_t line = 0;
  SymbolKind kind = SymbolKind::kOther;
};

// A place that refers to a symbol.
struct IndexReferenceHit {
  std::string path;
  std::string text;  // the referring line
  std::uint32_t line = 0;
};

class CodeIndex {
 public:
  virtual ~CodeIndex() = default;
  // A summary of the project within `token_budget` tokens, favouring `focus_paths`.
  virtual std::optional<std::string> skeleton(std::uint64_t token_budget,
                                              const std::vector<std::string>& focus_paths) const = 0;
  virtual std::vector<IndexSymbolHit> find_definitions(const std::string& name) const = 0;
  virtual std::vector<IndexReferenceHit> find_callers(const std::string& name) const = 0;
  // Symbols whose names contain `query`, optionally of one kind and below a path prefix.
  virtual std::vector<IndexSymbolHit> search_symbols(const std::string& query, std::optional<SymbolKind> kind,
                                                     const std::optional<std::string>& path_prefix,
                                                     std::size_t limit) const = 0;
  virtual std::vector<IndexSymbolHit> outline(const std::filesystem::path& file) const = 0;
  // The project files that `file` depends on.
  virtual std::vector<std::string> file_dependencies(const std::filesystem::path& file) const = 0;
  virtual std::expected<IndexBuildStats, IndexError> build(const std::filesystem::path& project_root) const = 0;
  // Re-reads the files changed since the last build or sync.
  virtual std::expected<void, IndexError> refresh() const = 0;
};

// The engine of this build (TEVRA_INDEX is read, its value not used): shared and stateless.
std::shared_ptr<const CodeIndex> code_index_open();

// <TEVRA_HOME>/index when TEVRA_HOME is set and not empty, else <home>/.pavix/index, with /tmp
// in place of a missing home folder.
std::filesystem::path index_root_dir();
// The root joined with session_cwd_hash of the project's canonical path (the path as given when
// it cannot be resolved).
std::filesystem::path index_project_dir(const std::filesystem::path& project);

}  // namespace tevra::index

namespace tevra::tools {

// What a tool call reaches the code index through (the tool context's `code_index`).
struct CodeIndexEngine {
  std::shared_ptr<const index::CodeIndex> index;
};

}  // namespace tevra::tools
