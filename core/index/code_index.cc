/*
 * Supplies the code index interface with an engine that holds nothing, together with the text
 * forms of its errors and symbol kinds and the folders where index data belongs. code_index_open()
 * hands out one shared DisabledIndex, so callers need no null check. The path helpers work apart
 * from that engine: index_project_dir() builds on index_root_dir().
 */
#include "core/index/code_index.h"

#include <system_error>

#include "core/platform/paths.h"
#include "core/session/writer.h"

namespace tevra::index {
namespace {

namespace fs = std::filesystem;

// Lookups answer with empty results, as if nothing matched. Only build() reports kDisabled, so a
// caller learns there that no index exists; refresh() succeeds because there is nothing to update.
class DisabledIndex final : public CodeIndex {
 public:
  std::optional<std::string> skeleton(std::uint64_t, const std::vector<std::string>&) const override {
    return std::nullopt;
  }
  std::vector<IndexSymbolHit> find_definitions(const std::string&) const override { return {}; }
  std::vector<IndexReferenceHit> find_callers(const std::string&) const override { return {}; }
  std::vector<IndexSymbolHit> search_symbols(const std::string&, std::optional<SymbolKind>,
                                             const std::optional<std::string>&, std::size_t) const override {
    return {};
  }
  std::vector<IndexSymbolHit> outline(const fs::path&) const override { return {}; }
  std::vector<std::string> file_dependencies(const fs::path&) const override { return {}; }
  std::expected<IndexBuildStats, IndexError> build(const fs::path&) const override {
    return std::unexpected(IndexError{IndexError::Kind::kDisabled, {}});
  }
  std::expected<void, IndexError> refresh() const override { return {}; }
};

}  // namespace

std::string IndexError::to_string() const {
  switch (kind) {
    case Kind::kDisabled: return "index disabled (feature off or config disabled)";
    case Kind::kIo: return "io: " + message;
    case Kind::kOther: return message;
  }
  // Reached only if `kind` holds a value outside the enumerators above.
  return message;
}

std::string_view symbol_kind_label(SymbolKind kind) {
  // Indexed by the enumerator's value, so the order must match SymbolKind, and a new kind needs
  // its label at the same position.
  static constexpr std::string_view kLabels[] = {"fn",     "method", "struct", "trait",     "impl", "enum",  "const",
                                                 "static", "mod",    "class",  "interface", "type", "macro", "other"};
  return kLabels[static_cast<std::size_t>(kind)];
}

std::shared_ptr<const CodeIndex> code_index_open() {
  // A working engine would read its switches here; this one has none.
  (void)platform::env_nonempty("TEVRA_INDEX");
  static const auto engine = std::make_shared<const DisabledIndex>();
  return engine;
}

fs::path index_root_dir() {
  // An empty TEVRA_HOME counts as unset, as everywhere else: it must not turn the index root
  // into a relative folder inside whatever project the command runs in.
  if (auto env = platform::env_nonempty("TEVRA_HOME")) return fs::path(*env) / "index";
  const fs::path home = platform::home_dir().value_or(fs::path("/tmp"));
  return home / ".pavix" / "index";
}

fs::path index_project_dir(const fs::path& project) {
  std::error_code ec;
  // Resolves symbolic links and "..", so different paths to one project share a folder. If that
  // fails, for example because the path does not exist, the path is hashed as given.
  fs::path canonical = fs::canonical(project, ec);
  if (ec) canonical = project;
  return index_root_dir() / session::session_cwd_hash(canonical.string());
}

}  // namespace tevra::index
